// mm_conversion_file.cc - the system and personal conversion files: reading
// their entries into the conversion tables of the master record.
//
// The file is configuration text read through the include-file reader:
// trailing blanks and tabs dropped, comment lines skipped, include lines
// followed up to five files deep.  An entry is a run of KEYWORD=value items
// separated by ";" (the inline option parser: quotes and backslashes
// protect, parenthesised comments vanish, unquoted blanks, tabs and
// ", : < > )" vanish).  A line ending with ";", inside quotes or inside a
// comment goes on with the next line, joined with nothing between; any
// other line, an empty line and the end of the file end the entry.
// Keywords compare without regard to case, the first occurrence counts,
// unknown ones are ignored.  The record and its keywords are described in
// vorl/config/conversion.h; the table below maps each keyword to its field.
//
// A numbered list STEM-k is read with a lower bound m (the count of the
// matching name list for the IN- value and default lists, else 0): present
// numbers are stored with an empty text for each number skipped before
// them; an absent number below m is skipped, the first absent one at or
// above m ends the list.  A list's texts lie one after another in one pool.
//
// The system file opens in configuration mode and every file it opens
// (or its absence, with time 0) goes on the files-read list; the personal
// file opens in plain read mode, is not read at all by channel programs,
// records nothing, stores its texts in the personal pool, and treats any
// failure to open it, or one of its include files, as absence.
//
// Interface: mm_read_conversion_file (vorl/config/readers.h).
//
// Diagnostics (mm_global_reply; the first failure ends the reading, entries
// appended before it stay):
//   170 "cannot open existing conversion file (check file protection)"
//   170 "cannot open conversion include file NAME" (the open entry is kept)
//   201 "no room in conversion table for conversion rule -- line #N in file F"
//   201 "no room in pool for conversion data -- line #N in file F" (the entry
//       being filled is removed)
#include <cstddef>
#include <cstring>
#include <string>

#include "config/config_internal.h"
#include "vorl/config/conversion.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr const char *kSystemFile = "VORL_CONVERSION_FILE";
constexpr const char *kPersonalFile = "VORL_PERSONAL_CONVERSION_FILE";
constexpr int16_t kNoBound = -1;

enum class field_kind : uint8_t { text, integer, list, channel, mode, encoding };

// One keyword of an entry: where its value goes and how it is read.
struct conversion_field {
    const char *keyword;    // the keyword, or the stem of a numbered list
    const char *alternate;  // channel: the longer keyword read when the first is absent
    uint16_t offset;        // the field in mm_conversion_type
    field_kind kind;
    int32_t fallback;       // integer: value when absent or malformed
    int16_t bound_of;       // list: offset of the name list whose count bounds it, or kNoBound
};

#define AT(f) static_cast<uint16_t>(offsetof(mm_conversion_type, f))
#define LIST(k, f) {k, nullptr, AT(f), field_kind::list, 0, kNoBound}
#define BOUND_LIST(k, f, n) {k, nullptr, AT(f), field_kind::list, 0, static_cast<int16_t>(AT(n))}
#define TEXT(k, f) {k, nullptr, AT(f), field_kind::text, -1, kNoBound}
#define INTEGER(k, f, d) {k, nullptr, AT(f), field_kind::integer, d, kNoBound}
#define CHANNEL(k, a, f) {k, a, AT(f), field_kind::channel, -1, kNoBound}

// In record order, so that a name list is read before the lists it bounds.
constexpr conversion_field kFields[] = {
    LIST("IN-PARAMETER-NAME-", in_parameter_name),
    BOUND_LIST("IN-PARAMETER-VALUE-", in_parameter_value, in_parameter_name),
    BOUND_LIST("IN-PARAMETER-DEFAULT-", in_parameter_default, in_parameter_name),
    LIST("IN-DPARAMETER-NAME-", in_dparameter_name),
    BOUND_LIST("IN-DPARAMETER-VALUE-", in_dparameter_value, in_dparameter_name),
    BOUND_LIST("IN-DPARAMETER-DEFAULT-", in_dparameter_default, in_dparameter_name),
    LIST("OUT-PARAMETER-NAME-", out_parameter_name),
    LIST("OUT-PARAMETER-VALUE-", out_parameter_value),
    LIST("OUT-DPARAMETER-NAME-", out_dparameter_name),
    LIST("OUT-DPARAMETER-VALUE-", out_dparameter_value),
    LIST("PARAMETER-SYMBOL-", parameter_symbol),
    LIST("DPARAMETER-SYMBOL-", dparameter_symbol),
    LIST("PARAMETER-COPY-", parameter_copy),
    LIST("DPARAMETER-COPY-", dparameter_copy),
    TEXT("IN-TYPE", in_type),
    TEXT("IN-SUBTYPE", in_subtype),
    CHANNEL("IN-CHAN", "IN-CHANNEL", in_channel),
    TEXT("OUT-TYPE", out_type),
    TEXT("OUT-SUBTYPE", out_subtype),
    CHANNEL("OUT-CHAN", "OUT-CHANNEL", out_channel),
    TEXT("OUT-A1-TYPE", out_a1_type),
    TEXT("OUT-A1-FORMAT", out_a1_format),
    TEXT("OUT-A1-FUNCTION", out_a1_function),
    TEXT("OUT-DISPOSITION", out_disposition),
    TEXT("OUT-DESCRIPTION", out_description),
    TEXT("COMMAND", command),
    TEXT("CALL", call),
    INTEGER("RELABEL", relabel, -1),
    INTEGER("DELETE", delete_part, -1),
    INTEGER("FDL-OVERRIDE", fdl_override, 0),
    TEXT("IN-A1-FUNCTION", in_a1_function),
    TEXT("FDL-STRING", fdl_string),
    TEXT("IN-SUBJECT", in_subject),
    TEXT("IN-DESCRIPTION", in_description),
    TEXT("IN-DISPOSITION", in_disposition),
    TEXT("IN-A1-TYPE", in_a1_type),
    TEXT("IN-A1-FORMAT", in_a1_format),
    INTEGER("ORIGINAL-HEADER-FILE", original_header_file, 0),
    INTEGER("OVERRIDE-HEADER-FILE", override_header_file, 0),
    INTEGER("OVERRIDE-OPTION-FILE", override_option_file, 0),
    TEXT("SERVICE", service),
    TEXT("SERVICE-CALL", service_call),
    TEXT("SERVICE-COMMAND", service_command),
    INTEGER("MESSAGE-HEADER-FILE", message_header_file, 0),
    TEXT("ATTACHMENT-NUMBER", attachment_number),
    {"OUT-MODE", nullptr, AT(out_mode), field_kind::mode, -1, kNoBound},
    {"OUT-ENCODING", nullptr, AT(out_encoding), field_kind::encoding, -1, kNoBound},
    TEXT("IN-LANGUAGE", in_language),
    TEXT("OUT-LANGUAGE", out_language),
    TEXT("PART-NUMBER", part_number),
    TEXT("TAG", tag),
};

#undef CHANNEL
#undef INTEGER
#undef TEXT
#undef BOUND_LIST
#undef LIST

// One call of mm_read_conversion_file.
struct conversion_reader {
    bool personal = false;
    indirect_file_stack stack{};
    mm_conversion_type **table = nullptr;
    int32_t *size = nullptr;
    int32_t *use = nullptr;
    option *items = nullptr;  // the option list of the open entry
    vstring_option_state state{};
    bool open = false;  // the open entry goes on with the next line
    bool error = false;
};

int32_t &field_at(mm_conversion_type *e, uint16_t offset) {
    return *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(e) + offset);
}

void fail_here(conversion_reader *r, const char *text) {
    set_global_reply(RP_NO, text);
    mm_add_position(&r->stack);
    r->error = true;
}

bool lookup(option **items, const char *keyword, vstring *value) {
    vstring name;
    initstrings(&name, keyword);
    return get_option_string(items, &name, value) != FALSE;
}

// Stores a value; false when the pool is full.
bool store(conversion_reader *r, const vstring &value, bool sequence, int32_t *index) {
    *index = mm_put_pool_string(&value, r->personal ? TRUE : FALSE, sequence ? TRUE : FALSE);
    return *index >= 0;
}

bool read_list(conversion_reader *r, const conversion_field &f, mm_conversion_type *e) {
    auto &list = *reinterpret_cast<mm_conversion_multiples *>(reinterpret_cast<char *>(e) + f.offset);
    list.first = 0;
    list.count = 0;
    const int32_t bound = f.bound_of == kNoBound ? 0 : field_at(e, static_cast<uint16_t>(f.bound_of + 4));
    vstring value, empty;
    initstrings(&empty, "");
    const std::string stem = f.keyword;
    int32_t skipped = 0;
    for (int32_t k = 0;; ++k) {
        if (!lookup(&r->items, (stem + std::to_string(k)).c_str(), &value)) {
            if (k >= bound) return true;
            ++skipped;
            continue;
        }
        for (int32_t n = 0; n <= skipped; ++n) {
            int32_t index = 0;
            if (!store(r, n < skipped ? empty : value, true, &index)) return false;
            if (list.count++ == 0) list.first = index;
        }
        skipped = 0;
    }
}

bool read_mode(conversion_reader *r, mm_conversion_type *e) {
    vstring value, separator;
    e->out_mode = e->out_separator = -1;
    if (!lookup(&r->items, "OUT-MODE", &value)) return true;
    separator.length = 0;
    e->out_mode = get_content_mode(&value, &separator);
    return store(r, separator, false, &e->out_separator);
}

void read_encoding(conversion_reader *r, mm_conversion_type *e) {
    vstring name;
    initstrings(&name, "OUT-ENCODING");
    bigvstring value;
    e->out_encoding = get_option_bigstring(&r->items, &name, &value) ? get_content_encoding(&value) : -1;
}

// Fills every field of e from the open entry's items; false when a pool
// is full.
bool fill_entry(conversion_reader *r, mm_conversion_type *e) {
    memset(e, 0, sizeof *e);
    vstring value;
    for (const conversion_field &f : kFields) {
        int32_t &field = field_at(e, f.offset);
        switch (f.kind) {
        case field_kind::list:
            if (!read_list(r, f, e)) return false;
            break;
        case field_kind::channel:
        case field_kind::text:
            field = -1;
            if ((lookup(&r->items, f.keyword, &value) ||
                 (f.alternate != nullptr && lookup(&r->items, f.alternate, &value))) &&
                !store(r, value, false, &field))
                return false;
            break;
        case field_kind::integer: {
            vstring name;
            initstrings(&name, f.keyword);
            int32_t number = 0;
            field = get_option_int(&r->items, &name, &number) ? number : f.fallback;
            break;
        }
        case field_kind::mode:
            if (!read_mode(r, e)) return false;
            break;
        case field_kind::encoding: read_encoding(r, e); break;
        }
    }
    return true;
}

// Ends the open entry: appends it to the table when it holds an item.
void end_entry(conversion_reader *r) {
    r->open = false;
    if (r->items == nullptr) return;
    hash_options(r->items);
    if (*r->table == nullptr) *r->size = 0;
    void *array = *r->table;
    if (!mm_check_array_size(*r->use, MM_MAX_CONVERSIONS, 1, MM_CONVERSION_TYPE_BYTES, r->size, &array)) {
        fail_here(r, "no room in conversion table for conversion rule");
    } else {
        *r->table = static_cast<mm_conversion_type *>(array);
        if (fill_entry(r, *r->table + *r->use)) ++*r->use;
        else fail_here(r, "no room in pool for conversion data");
    }
    dispose_options(&r->items);
    r->items = nullptr;
}

// Whether the entry goes on after this line.
bool continues(const conversion_reader &r, const bigvstring &line) {
    return line.body[line.length - 1] == ';' || r.state.quoted || r.state.comment_index > 0;
}

void take_line(conversion_reader *r, const bigvstring &line) {
    if (line.length == 0) {
        end_entry(r);
        return;
    }
    bigvstring_options(&line, r->open ? FALSE : TRUE, &r->items, &r->state);
    r->open = continues(*r, line);
    if (!r->open) end_entry(r);
}

void include_failed(conversion_reader *r, const bigvstring &line, int32_t e1, int32_t e2) {
    end_entry(r);
    if (r->error) return;
    set_global_reply(RP_FOPN, "cannot open conversion include file " + std::string(line.body, size_t(line.length)),
                     e1, e2);
    r->error = true;
}

void read_entries(conversion_reader *r) {
    indirect_file_stack &fs = r->stack;
    const charset *comments = &mm_master_table->comment_chars;
    bigvstring line;
    while (!r->error) {
        int32_t e1 = 0, e2 = 0;
        const int32_t got = bigread_file_stack(&fs, comments, &line, &e1, &e2);
        if (got == 0) break;
        if (got == 2) mm_add_file_member(&fs.names[fs.index - 1], e1);
        else if (got == -1) include_failed(r, line, e1, e2);
        else take_line(r, line);
    }
    if (!r->error) end_entry(r);
}

// Opens the file; 1 opened, 0 absent (accepted), -1 failure (reported).
int open_conversion_file(conversion_reader *r) {
    indirect_file_stack &fs = r->stack;
    initstrings(&fs.names[0], r->personal ? kPersonalFile : kSystemFile);
    vstring open_name = fs.names[0];  // the opener may translate its argument in place
    int32_t e1 = 0, e2 = 0;
    const int32_t opened =
        os_open_file(&fs.files[0], &open_name, r->personal ? read_only : readconfig, 0, &e1, &e2);
    if (opened != 1 || fs.files[0] == nullptr) {
        fs.files[0] = nullptr;
        if (r->personal || opened == 0) {
            if (!r->personal) mm_add_file_member(&fs.names[0], 0);
            return 0;
        }
        set_global_reply(RP_FOPN, "cannot open existing conversion file (check file protection)", e1, e2);
        return -1;
    }
    if (!r->personal) mm_add_file_member(&fs.names[0], e1);
    fs.first_ptr = nullptr;
    fs.index = 1;
    fs.line_count[0] = 0;
    fs.report = r->personal ? FALSE : TRUE;
    fs.report_names = r->personal ? FALSE : TRUE;
    fs.trim = FILE_STACK_TRIM_TRAILING;
    fs.maxind = INDIRECT_FILE_STACK_DEPTH;
    fs.flags = r->personal ? 0 : FILE_STACK_READCONFIG;
    return 1;
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

boolean mm_read_conversion_file(boolean personal, struct mm_conversion_type **conversion, int32_t *conversion_size,
                                int32_t *conversion_use) {
    if (conversion == nullptr || conversion_size == nullptr || conversion_use == nullptr ||
        mm_master_table == nullptr) {
        set_global_reply(RP_NO, "no configuration tables to read the conversion file into");
        return FALSE;
    }
    *conversion_use = 0;
    if (personal && os_environment.jacket_access) return TRUE;
    conversion_reader reader;
    reader.personal = personal != FALSE;
    reader.table = conversion;
    reader.size = conversion_size;
    reader.use = conversion_use;
    const int opened = open_conversion_file(&reader);
    if (opened <= 0) return opened == 0 ? TRUE : FALSE;
    read_entries(&reader);
    dispose_options(&reader.items);
    close_file_stack(&reader.stack);
    return reader.error ? FALSE : TRUE;
}
