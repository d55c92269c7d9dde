// mm_options_read.cc - reading the option file into the master record.
//
// mm_read_options_file sets every option field of mm_master_table to its
// default, reads "VORL_TABLE:maximum.dat" (when mm_environment.
// maximum_options is set) and then VORL_OPTION_FILE into one option list,
// so that a value of the maximum file wins over the same option in the
// option file, and stores each option of the vocabulary (kOptionFields,
// in its order) after checking it by its kind.  It then prepares the LDAP
// attribute table and enters the six attribute lists, given or default.
// The table sizes' defaults are start-up's; only given sizes change them.
//
// Interface (vorl/config/option_file.h): mm_read_options_file.
// Diagnostics, in mm_global_reply, the last one standing:
//   170 "missing MAXIMUM option file" (with the os values);
//   201 "incorrect MAXIMUM option file";
//   170 "cannot open existing VORL option file (check file protection)";
//   201 "incorrect VORL option file";
//   201 "<SIZE OPTION> exceeds maximum" (the value is stored all the same
//       and the remaining options are still read);
//   a bin element that is not a number fails without a text;
//   the LDAP attribute texts of mm_ldap_hash.cc.
// Option values are never written to the debug output.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "config/config_internal.h"
#include "util/charset.h"
#include "vorl/config/option_file.h"
#include "vorl/config/pool.h"
#include "vorl/os/files.h"
#include "vorl/util/number.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::config {
namespace {

// maximum.dat: a failing include fails, include lines and group headers
// are not recognised.  The option file: a failing include fails, include
// files open as configuration files, no group headers.
constexpr int32_t kMaximumFlags = OPTION_READ_REPORT | OPTION_READ_NOINCLUDE | OPTION_READ_NOGROUPS;
constexpr int32_t kOptionFileFlags = OPTION_READ_REPORT | OPTION_READ_READCONFIG | OPTION_READ_NOGROUPS;
static_assert(kMaximumFlags == 37 && kOptionFileFlags == 41);

constexpr int32_t kNoLimit = 2147483647;
// Texts that carry a NUL after them keep one character of the 252 for it.
constexpr int32_t kNulTextCapacity = VSTRING_CAPACITY - 1;

vstring text_vs(std::string_view text) {
    vstring v;
    initstring(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    return v;
}

void set_text(vstring *field, std::string_view text, int32_t capacity = VSTRING_CAPACITY) {
    const size_t n = std::min<size_t>(text.size(), size_t(capacity));
    memcpy(field->body, text.data(), n);
    field->body[n] = '\0';
    field->length = static_cast<int32_t>(n);
}

std::string_view text_of(const vstring &v) { return {v.body, size_t(std::clamp(v.length, 0, VSTRING_CAPACITY))}; }

// One option of the list by its vocabulary name.
class Lookup {
  public:
    explicit Lookup(option *list) : list_(list) {}
    bool text(const option_field &f, vstring *v) const {
        option *head = list_;
        const vstring name = text_vs(f.name);
        return list_ != nullptr && get_option_string(&head, &name, v);
    }
    bool number(const option_field &f, int32_t *v) const {
        option *head = list_;
        const vstring name = text_vs(f.name);
        return list_ != nullptr && get_option_int(&head, &name, v);
    }
    bool real(const option_field &f, double *v) const {
        option *head = list_;
        const vstring name = text_vs(f.name);
        return list_ != nullptr && get_option_real(&head, &name, v);
    }
    bool chars(const option_field &f, vstring *v) const {
        option *head = list_;
        const vstring name = text_vs(f.name);
        return list_ != nullptr && get_option_chars(&head, &name, v);
    }

  private:
    option *list_;
};

// Fills bins from a comma-separated list: at most count elements, each a
// number with nothing after it; bins without an element keep their value.
// False at the first element that is not such a number.
bool parse_bins(const vstring &value, int32_t *bins, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        vstring element;
        element.length = 0;
        element.body[0] = '\0';
        if (!catelement(&element, i, ',', &value)) return true;
        const charset none{};
        int32_t pos = 1, number = 0;
        if (!getnum(&element, &pos, &number, &none) || pos <= element.length) return false;
        bins[i] = number;
    }
    return true;
}

// ---- defaults ----

void default_special(mm_master_record *m, const option_field &f) {
    if (f.text_default != nullptr) {
        set_text(field_of<vstring>(m, f), f.text_default);
    } else if (std::string_view(f.name) == "SUBADDRESS_CHAR") {
        char *sub = field_of<char>(m, f);
        sub[0] = static_cast<char>(f.int_default);
        sub[1] = sub[2] = sub[3] = ' ';
    } else {
        *field_of<int32_t>(m, f) = static_cast<int32_t>(f.int_default);
    }
}

void set_default(mm_master_record *m, const option_field &f) {
    switch (f.kind) {
    case option_kind::INT:
    case option_kind::BOOL: *field_of<int32_t>(m, f) = static_cast<int32_t>(f.int_default); break;
    case option_kind::REAL: *field_of<double>(m, f) = f.real_default; break;
    case option_kind::TEXT:
    case option_kind::TEXTDEF:
    case option_kind::TEXTEMPTY: set_text(field_of<vstring>(m, f), f.text_default ? f.text_default : ""); break;
    case option_kind::TEXTNUL: {
        vstring *v = field_of<vstring>(m, f);
        v->length = -1;
        v->body[0] = '\0';
        break;
    }
    case option_kind::LIST: {
        const vstring list = text_vs(f.text_default ? f.text_default : "");
        parse_bins(list, field_of<int32_t>(m, f), static_cast<int32_t>(f.high));
        break;
    }
    case option_kind::CHARS:
        *field_of<charset>(m, f) = vorl::charset_of(f.text_default ? f.text_default : "");
        break;
    case option_kind::SPECIAL: default_special(m, f); break;
    case option_kind::SIZE:
    case option_kind::SIZEADD:
    case option_kind::SIZECAP:
    case option_kind::LDAP: break;  // sizes are start-up's; lists go to the LDAP table
    }
}

void set_defaults(mm_master_record *m) {
    for (size_t i = 0; i < kOptionFieldCount; ++i) set_default(m, kOptionFields[i]);
    m->queue_cache_mode = 2;
    m->min_channel_blocklimit = kNoLimit;
    m->priority_limits = FALSE;
    m->discard_nocache = FALSE;
    m->vac_exceptions = nullptr;
}

// ---- storing one option ----

bool in_range(const option_field &f, int64_t v) { return v >= f.low && v <= f.high; }

// A table size: 0 or less ignored; above the maximum stored all the same
// (capped where the option has a cap) with an error.
bool read_size(mm_master_record *m, const option_field &f, const Lookup &in) {
    int32_t v = 0;
    if (!in.number(f, &v) || v <= 0) return true;
    int32_t *field = field_of<int32_t>(m, f);
    switch (f.kind) {
    case option_kind::SIZEADD: *field = static_cast<int32_t>(std::min<int64_t>(int64_t(v) + f.low, f.high)); break;
    case option_kind::SIZECAP: *field = static_cast<int32_t>(std::min<int64_t>(v, f.high)); return true;
    default: *field = v; break;
    }
    if (v <= f.high) return true;
    set_global_reply(RP_NO, std::string(f.name) + " exceeds maximum");
    return false;
}

void read_special(mm_master_record *m, const option_field &f, const Lookup &in) {
    const std::string_view name = f.name;
    if (name == "RETURN_DELTA") {
        vstring v;
        if (in.text(f, &v))
            set_text(&m->return_delta, text_of(v));
        else
            set_text(&m->return_delta, (m->return_units & 1) != 0 ? "+01:00:00" : f.text_default);
        return;
    }
    int32_t v = 0;
    const bool given = in.number(f, &v);
    if (name == "SECOND_CLASS_BLOCK_LIMIT") {
        if (given) m->second_class_global_blocklimit = v;
        m->priority_limits = m->urgent_global_blocklimit != kNoLimit || m->normal_global_blocklimit != kNoLimit ||
                             m->non_urgent_global_blocklimit != kNoLimit ||
                             m->second_class_global_blocklimit != kNoLimit;
        return;
    }
    if (!given) return;
    if (name == "LOG_DEQ") {
        if (!in_range(f, v)) return;
        m->log_deq = v;
        m->log_alq = 2 * v;
    } else if (name == "FILTER_DISCARD") {
        if (!in_range(f, v)) return;
        m->sieve_discard = v == 1 ? 1 : 2;
        m->discard_nocache = v == 3;
    } else if (name == "SUBADDRESS_CHAR") {
        if (in_range(f, v)) field_of<char>(m, f)[0] = static_cast<char>(v);
    } else if (name == "MAX_URLS") {
        if (v >= f.low) m->max_urls = static_cast<int32_t>(std::min<int64_t>(v, f.high));
    } else if (name == "ACCESS_ERRORS") {
        if ((v & 1) != 0) m->explicit_access_error = TRUE;
    }
}

// Stores one option of the list; false when its value fails the read.
bool read_option(mm_master_record *m, const option_field &f, const Lookup &in) {
    vstring text;
    int32_t number = 0;
    switch (f.kind) {
    case option_kind::INT:
        if (in.number(f, &number) && in_range(f, number)) *field_of<int32_t>(m, f) = number;
        return true;
    case option_kind::BOOL:
        if (in.number(f, &number)) *field_of<int32_t>(m, f) = number != 0 ? 1 : 0;
        return true;
    case option_kind::TEXT:
    case option_kind::TEXTDEF:
        if (in.text(f, &text)) set_text(field_of<vstring>(m, f), text_of(text));
        return true;
    case option_kind::TEXTEMPTY:
        if (in.text(f, &text) && text.length > 0) set_text(field_of<vstring>(m, f), text_of(text));
        return true;
    case option_kind::TEXTNUL:
        if (in.text(f, &text)) set_text(field_of<vstring>(m, f), text_of(text), kNulTextCapacity);
        return true;
    case option_kind::REAL: {
        double d = 0;
        if (in.real(f, &d) && d > double(f.low) && d < double(f.high)) *field_of<double>(m, f) = d;
        return true;
    }
    case option_kind::LIST:
        return !in.text(f, &text) || parse_bins(text, field_of<int32_t>(m, f), static_cast<int32_t>(f.high));
    case option_kind::CHARS:
        if (in.chars(f, &text))
            *field_of<charset>(m, f) = vorl::charset_of(text_of(text));
        else if (in.text(f, &text) && text_of(text).find_first_not_of(" \t") == std::string_view::npos)
            *field_of<charset>(m, f) = charset{};  // given empty: the empty set, as the writer writes it
        return true;
    case option_kind::SIZE:
    case option_kind::SIZEADD:
    case option_kind::SIZECAP: return read_size(m, f, in);
    case option_kind::SPECIAL: read_special(m, f, in); return true;
    case option_kind::LDAP: return true;
    }
    return true;
}

// Every option of the vocabulary, in its order; every one is read even
// after a failure.
bool read_all_options(mm_master_record *m, const Lookup &in) {
    bool ok = true;
    for (size_t i = 0; i < kOptionFieldCount; ++i)
        if (!read_option(m, kOptionFields[i], in)) ok = false;
    return ok;
}

// ---- the files ----

enum class file_read { read, absent, unopened, bad };

file_read append_option_file(const char *logical, option **list, int32_t flags, int32_t *e1, int32_t *e2) {
    vstring name = text_vs(logical);
    FILE *f = nullptr;
    const int32_t opened = os_open_file(&f, &name, readconfig, 0, e1, e2);
    if (opened == 0) return file_read::absent;
    if (opened != 1 || f == nullptr) return file_read::unopened;
    const bool ok = read_options(f, list, flags) != 0;
    os_close_file(f);
    return ok ? file_read::read : file_read::bad;
}

bool read_maximum_file(option **list) {
    int32_t e1 = 0, e2 = 0;
    switch (append_option_file("VORL_TABLE:maximum.dat", list, kMaximumFlags, &e1, &e2)) {
    case file_read::read: return true;
    case file_read::bad: set_global_reply(RP_NO, "incorrect MAXIMUM option file"); return false;
    default: set_global_reply(RP_FOPN, "missing MAXIMUM option file", e1, e2); return false;
    }
}

bool read_option_file(option **list) {
    static const char kLogical[] = "VORL_OPTION_FILE";
    const vstring name = text_vs(kLogical);
    int32_t e1 = 0, e2 = 0;
    switch (append_option_file(kLogical, list, kOptionFileFlags, &e1, &e2)) {
    case file_read::absent: mm_add_file_member(&name, 0); return true;
    case file_read::read: mm_add_file_member(&name, e1); return true;
    case file_read::bad:
        mm_add_file_member(&name, e1);
        set_global_reply(RP_NO, "incorrect VORL option file");
        return false;
    case file_read::unopened:
        set_global_reply(RP_FOPN, "cannot open existing VORL option file (check file protection)", e1, e2);
        return false;
    }
    return false;
}

// ---- the LDAP attribute table ----

// An empty table of ldap_hash_size entries with as many role slots.  A
// size above what a symbol table can hold was already refused as a size
// error; then no table is made, so that error's text stays the reply.
bool prepare_ldap_table(mm_master_record *m) {
    m->ldap_hash = nullptr;
    m->ldap_reference = nullptr;
    m->ldap_hash_use = 0;
    if (m->ldap_hash_size > SY_MAX_TABLESIZE) return false;
    const size_t n = size_t(std::max(m->ldap_hash_size, 1));
    m->ldap_hash = static_cast<sy_tableentry *>(calloc(n, sizeof(sy_tableentry)));
    m->ldap_reference = static_cast<int32_t *>(calloc(n, sizeof(int32_t)));
    if (m->ldap_hash == nullptr || m->ldap_reference == nullptr) {
        set_global_reply(RP_NO, "Unable to expand LDAP hash table");
        return false;
    }
    sy_initialize(m->ldap_hash, m->ldap_hash_size, 0);
    return true;
}

bool enter_ldap_lists(const Lookup &in) {
    for (size_t i = 0; i < kOptionFieldCount; ++i) {
        const option_field &f = kOptionFields[i];
        if (f.kind != option_kind::LDAP) continue;
        vstring names;
        if (!in.text(f, &names)) names = text_vs(f.text_default ? f.text_default : "");
        if (!mm_add_ldap_hash(&names, static_cast<int32_t>(f.low))) return false;
    }
    return true;
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

boolean mm_read_options_file(void) {
    mm_master_record *m = mm_master_table;
    if (m == nullptr) {
        set_global_reply(RP_NO, "option file read before the master record exists");
        return FALSE;
    }
    set_defaults(m);

    option *list = nullptr;
    bool ok = !mm_environment.maximum_options || read_maximum_file(&list);
    if (ok) ok = read_option_file(&list);
    // After a failing file the options read so far stay out of the record.
    const Lookup values(ok ? list : nullptr);
    if (ok && list != nullptr) {
        hash_options(list);
        ok = read_all_options(m, values);
    }
    const bool ldap_ok = prepare_ldap_table(m) && enter_ldap_lists(values);
    dispose_options(&list);
    return ok && ldap_ok ? TRUE : FALSE;
}
