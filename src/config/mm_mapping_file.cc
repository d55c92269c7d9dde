// mm_mapping_file.cc - the mapping file: reading it into named tables of
// compiled patterns, and finding a table by name.
//
// The file (logical name VORL_MAPPING_FILE) holds tables one after the
// other: a line that does not begin with a blank or tab names a table
// (blanks compressed), the indented lines after it are its entries, each
// "pattern template" (later fields dropped).  Logical lines:
//   - a physical line holds at most 8191 characters (the rest is dropped);
//     tailor references are expanded in it, trailing blanks and tabs go;
//   - a line of 2 or more characters ending in a backslash not preceded by
//     "$" goes on with the next physical line of the same file, written
//     over the backslash, neither expanded nor trimmed at the front;
//   - "<name" or "@name" (2 to 252 characters) opens the include file name;
//     at most five files are open, the mapping file and four nested ones;
//   - a line beginning with a comment character, and an empty line, are
//     skipped.
// In an entry "$" quotes the next character (the "$" is kept), so a quoted
// blank does not end a field; a "$" ending the line quotes a blank.  The
// storage of an entry is described once in mapping_internal.h.
//
// Interface: mm_read_mapping_file, mm_find_mapping (vorl/config/mapping.h).
//
// Diagnostics (mm_global_reply; all but the first followed by " -- line #N
// in file F" for the file being read):
//   170 "cannot open existing mapping file (check file protection)"
//   170 "cannot open included mapping file NAME" (position of the include line)
//   201 "bad continuation at end of mapping file"
//   201 "mapping includes nested too deeply"
//   201 "mapping name missing before first entry"
//   201 "invalid mapping table entry syntax"
//   201 "no room in wild pool for map entry TEMPLATE"
//   201 "internal error: wild pool overflow on map entry TEMPLATE"
//   201 "no room in string pool for map entry PATTERN" (or + TEMPLATE)
//   201 "duplicate mapping name found -- NAME"
//   201 "mapping name is too long -- NAME"
//   201 "no room in table for mapping named NAME"
// The first failure ends the reading; what was stored before it stays.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_internal.h"
#include "config/mapping_internal.h"
#include "vorl/config/mapping.h"
#include "vorl/config/pool.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

namespace vorl::config {
namespace {

constexpr const char *kMappingFile = "VORL_MAPPING_FILE";
constexpr int32_t kLineLimit = BIGVSTRING_CAPACITY - 1;
constexpr int32_t kIncludeLineLimit = 252;
constexpr int32_t kNameLimit = 252;
constexpr int32_t kFoldedNames = 0;
constexpr int32_t kQuote = '$';

// One call of mm_read_mapping_file.
struct mapping_reader {
    indirect_file_stack stack{};
    bool error = false;
    int32_t table = 0;  // the number of the current table, 0 before the first
};

std::string text_of(const vstring &v) { return std::string(v.body, size_t(v.length > 0 ? v.length : 0)); }

void fail(mapping_reader *r, rp_replyval value, const std::string &text, int32_t os1 = 0, int32_t os2 = 0) {
    set_global_reply(value, text, os1, os2);
    mm_add_position(&r->stack);
    r->error = true;
}

FILE *innermost(const mapping_reader *r) { return r->stack.files[r->stack.index - 1]; }

bool at_end(FILE *f) {
    if (f == nullptr) return true;
    const int c = getc(f);
    if (c == EOF) return true;
    ungetc(c, f);
    return false;
}

void trim_trailing(bigvstring *line) {
    while (line->length > 0 && (line->body[line->length - 1] == ' ' || line->body[line->length - 1] == '\t'))
        --line->length;
    line->body[line->length] = '\0';
}

// One physical line of the innermost file into line from position inilen
// (0-based) on; the part beyond the capacity is read and dropped.  Not
// counted, not trimmed.  False at the end of the file.
bool read_physical(mapping_reader *r, bigvstring *line, int32_t inilen) {
    FILE *f = innermost(r);
    if (f == nullptr || !readbigvstring(f, line, inilen)) return false;
    if (line->length >= kLineLimit) {
        int c;
        while ((c = getc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

void count_and_trim(mapping_reader *r, bigvstring *line) {
    ++r->stack.line_count[r->stack.index - 1];
    trim_trailing(line);
}

void close_innermost(mapping_reader *r) {
    indirect_file_stack &fs = r->stack;
    if (fs.files[fs.index - 1] != nullptr) os_close_file(fs.files[fs.index - 1]);
    fs.files[fs.index - 1] = nullptr;
    --fs.index;
}

void close_all(mapping_reader *r) {
    while (r->stack.index >= 1) close_innermost(r);
    r->stack.index = 0;
}

bool continues(const bigvstring &line) {
    return line.length >= 2 && line.body[line.length - 1] == '\\' && line.body[line.length - 2] != '$';
}

bool is_comment_char(unsigned char c) {
    const charset &cc = mm_master_table->comment_chars;
    return c / 32 < unsigned(cc.count) && ((cc.bits[c / 32] >> (c % 32)) & 1u) != 0;
}

// Opens the include file named by the rest of line.
void open_include(mapping_reader *r, const bigvstring &line) {
    indirect_file_stack &fs = r->stack;
    if (fs.index >= INDIRECT_FILE_STACK_DEPTH) {
        fail(r, RP_NO, "mapping includes nested too deeply");
        return;
    }
    vstring name;
    initstring(&name, line.body + 1, line.length - 1);
    vstring open_name = name;
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    const int32_t opened = os_open_file(&f, &open_name, readconfig, 0, &e1, &e2);
    if (opened != 1 || f == nullptr) {
        fail(r, RP_FOPN, "cannot open included mapping file " + text_of(name), e1, e2);
        return;
    }
    mm_add_file_member(&name, e1);
    fs.names[fs.index] = name;
    fs.files[fs.index] = f;
    fs.line_count[fs.index] = 0;
    ++fs.index;
}

// The next logical line that is neither a comment nor empty into line;
// false at the end of the reading or after a failure (error set).
bool read_logical(mapping_reader *r, bigvstring *line) {
    while (!r->error && r->stack.index >= 1) {
        if (!read_physical(r, line, 0)) {
            if (r->stack.index == 1) return false;
            close_innermost(r);
            continue;
        }
        pumpbigvstring(line, line);
        count_and_trim(r, line);
        while (continues(*line)) {
            const int32_t at = line->length - 1;
            if (at_end(innermost(r)) || !read_physical(r, line, at)) {
                fail(r, RP_NO, "bad continuation at end of mapping file");
                return false;
            }
            count_and_trim(r, line);
        }
        if (line->length >= 2 && line->length <= kIncludeLineLimit && (line->body[0] == '<' || line->body[0] == '@')) {
            open_include(r, *line);
            continue;
        }
        if (line->length == 0 || is_comment_char(static_cast<unsigned char>(line->body[0]))) continue;
        return true;
    }
    return false;
}

// ---- table names ----

// Grows map_names and the three arrays by one needed entry; false when
// either cannot grow (nothing lost: the old arrays stay in place).
bool grow_tables(mm_master_record *m) {
    const int32_t old_size = m->map_names_size;
    int32_t new_size = old_size;
    if (!sy_resize_calc(&new_size, SY_MAX_TABLESIZE, 1)) return false;
    int32_t *arrays[3] = {};
    for (auto &a : arrays) a = static_cast<int32_t *>(calloc(static_cast<size_t>(new_size), sizeof(int32_t)));
    int32_t size = old_size;
    if (arrays[0] == nullptr || arrays[1] == nullptr || arrays[2] == nullptr ||
        !sy_resize(&size, SY_MAX_TABLESIZE, 1, &m->map_names) || size != new_size) {
        for (auto *a : arrays) free(a);
        return false;
    }
    int32_t **olds[3] = {&m->map_string_pool, &m->map_wild_pool, &m->map_count};
    for (int i = 0; i < 3; ++i) {
        if (*olds[i] != nullptr) memcpy(arrays[i], *olds[i], sizeof(int32_t) * static_cast<size_t>(old_size));
        free(*olds[i]);
        *olds[i] = arrays[i];
    }
    m->map_names_size = new_size;
    return true;
}

void start_table(mapping_reader *r, mm_master_record *m, bigvstring *line) {
    bigcompress_blanks(line, line);
    const std::string name_text(line->body, static_cast<size_t>(line->length));
    if (line->length > kNameLimit) {
        fail(r, RP_NO, "mapping name is too long -- " + name_text);
        return;
    }
    const int32_t number = r->table + 1;
    if (number >= m->map_names_size) grow_tables(m);
    if (number >= m->map_names_size) {
        fail(r, RP_NO, "no room in table for mapping named " + name_text);
        return;
    }
    vstring name;
    initstring(&name, line->body, line->length);
    int32_t first = number;
    switch (sy_find(&name, m->map_names, m->map_names_size, sy_newsym, &first, number)) {
    case sy_success: break;
    case sy_duplicate: fail(r, RP_NO, "duplicate mapping name found -- " + name_text); return;
    case sy_toolong: fail(r, RP_NO, "mapping name is too long -- " + name_text); return;
    default: fail(r, RP_NO, "no room in table for mapping named " + name_text); return;
    }
    r->table = number;
    m->map_count[number - 1] = 0;
    m->map_string_pool[number - 1] = m->string_pool_use + 1;
    m->map_wild_pool[number - 1] = m->wild_pool_use + 1;
}

// ---- entries ----

void add_char(vstring *field, char c) {
    if (field->length >= VSTRING_CAPACITY) return;  // a field keeps at most 252 characters
    field->body[field->length++] = c;
    field->body[field->length] = '\0';
}

// Splits the entry line (from its second character) into pattern and
// template; later fields are dropped.
void split_entry(const bigvstring &line, vstring *pattern, vstring *tmpl) {
    pattern->length = tmpl->length = 0;
    pattern->body[0] = tmpl->body[0] = '\0';
    int32_t field = 0;  // 0 before the first field, n inside or after field n
    bool in_field = false;
    auto current = [&]() -> vstring * { return field == 1 ? pattern : field == 2 ? tmpl : nullptr; };
    auto put = [&](char c) {
        if (!in_field) {
            ++field;
            in_field = true;
        }
        if (vstring *f = current()) add_char(f, c);
    };
    for (int32_t i = 1; i < line.length; ++i) {
        const char c = line.body[i];
        if (c == kQuote) {
            put(c);
            if (i + 1 < line.length) put(line.body[++i]);
            else put(' ');  // an unpaired "$" at the end quotes a blank
        } else if (c == ' ' || c == '\t') {
            in_field = false;
        } else {
            put(c);
        }
    }
}

void store_entry(mapping_reader *r, mm_master_record *m, const bigvstring &line) {
    if (r->table < 1) {
        fail(r, RP_NO, "mapping name missing before first entry");
        return;
    }
    vstring pattern, tmpl;
    split_entry(line, &pattern, &tmpl);
    if (pattern.length == 0 || tmpl.length == 0) {
        fail(r, RP_NO, "invalid mapping table entry syntax");
        return;
    }
    void *wild = m->wild_pool;
    if (!mm_check_array_size(m->wild_pool_use, kMapWildPoolMaximum, pattern.length,
                             static_cast<int32_t>(sizeof(match_wild_element)), &m->wild_pool_size, &wild)) {
        fail(r, RP_NO, "no room in wild pool for map entry " + text_of(tmpl));
        return;
    }
    m->wild_pool = static_cast<match_wild_element *>(wild);
    int32_t position = m->wild_pool_use;
    if (!build_wild_pattern(pattern.body, pattern.length, m->wild_pool, &position, m->wild_pool_size, TRUE, kQuote)) {
        fail(r, RP_NO, "internal error: wild pool overflow on map entry " + text_of(tmpl));
        return;
    }
    const int32_t count = position - m->wild_pool_use;
    m->wild_pool_use = position;
    void *bytes = m->string_pool;
    if (!mm_check_array_size(m->string_pool_use, kMapStringPoolMaximum, pattern.length + tmpl.length + 3, 1,
                             &m->string_pool_size, &bytes)) {
        fail(r, RP_NO, "no room in string pool for map entry " + text_of(pattern));
        return;
    }
    m->string_pool = static_cast<unsigned char *>(bytes);
    m->string_pool[m->string_pool_use++] = static_cast<unsigned char>(count);
    if (mm_put_pool_string(&pattern, FALSE, FALSE) < 0) {
        fail(r, RP_NO, "no room in string pool for map entry " + text_of(pattern));
        return;
    }
    if (mm_put_pool_string(&tmpl, FALSE, FALSE) < 0) {
        fail(r, RP_NO, "no room in string pool for map entry " + text_of(tmpl));
        return;
    }
    ++m->map_count[r->table - 1];
}

// Opens the mapping file; 1 opened, 0 no such file (accepted), -1 failure.
int open_mapping_file(mapping_reader *r) {
    indirect_file_stack &fs = r->stack;
    initstrings(&fs.names[0], kMappingFile);
    vstring open_name = fs.names[0];
    int32_t e1 = 0, e2 = 0;
    const int32_t opened = os_open_file(&fs.files[0], &open_name, readconfig, 0, &e1, &e2);
    if (opened == 0) {
        fs.files[0] = nullptr;
        mm_add_file_member(&fs.names[0], 0);
        return 0;
    }
    if (opened != 1 || fs.files[0] == nullptr) {
        fs.files[0] = nullptr;
        set_global_reply(RP_FOPN, "cannot open existing mapping file (check file protection)", e1, e2);
        return -1;
    }
    mm_add_file_member(&fs.names[0], e1);
    fs.index = 1;
    fs.line_count[0] = 0;
    fs.first_ptr = nullptr;
    return 1;
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

extern "C" {

boolean mm_read_mapping_file(void) {
    mm_master_record *m = mm_master_table;
    if (m == nullptr || m->map_names == nullptr || m->map_string_pool == nullptr || m->map_wild_pool == nullptr ||
        m->map_count == nullptr) {
        set_global_reply(RP_NO, "no configuration tables to read the mapping file into");
        return FALSE;
    }
    sy_initialize(m->map_names, m->map_names_size, kFoldedNames);
    mapping_reader reader;
    const int opened = open_mapping_file(&reader);
    if (opened <= 0) return opened == 0 ? TRUE : FALSE;
    bigvstring line;
    while (read_logical(&reader, &line)) {
        const char first = line.body[0];
        if (first != ' ' && first != '\t') start_table(&reader, m, &line);
        else store_entry(&reader, m, line);
        if (reader.error) break;
    }
    close_all(&reader);
    return reader.error ? FALSE : TRUE;
}

int32_t mm_find_mapping(const vstring *mapping_name) {
    mm_master_record *m = mm_master_table;
    if (m == nullptr || m->map_names == nullptr || mapping_name == nullptr || mapping_name->length < 0 ||
        mapping_name->length > VSTRING_CAPACITY)
        return -1;
    int32_t first = 1;
    if (sy_find(mapping_name, m->map_names, m->map_names_size, sy_oldsym, &first, m->map_names_size) != sy_success)
        return -1;
    return first >= 1 && first < m->map_names_size ? first : -1;
}

}  // extern "C"
