// option_lookup.cc - finding options and option groups in a list.
//
// Interface: hash_options, get_option_string, get_option_bigstring,
// get_option_int, get_option_real, get_option_chars, get_option_group,
// get_option_group_handle, option_log.
//
// Lookups by name compare without regard to case and see only the records
// before the first group header with a non-empty name; records with an
// empty name (deleted) never match.  The hash index lives in the first
// record of a hashed list: OPTION_HASH_SIZE buckets by sy_hash of the
// lower-cased name, each chained through hash_chain in list order.  A
// negative name length asks for repeated options: the scan starts at the
// head and moves it past the match.  Nothing here reports errors.
#include <cstdlib>
#include <cstring>

#include "util/charset.h"
#include "util/option_debug.h"
#include "util/option_store.h"
#include "vorl/util/scan.h"
#include "vorl/util/search.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

namespace vorl::opt {
std::atomic<int32_t> logging_mask{0};
}

namespace {

using namespace vorl::opt;

const charset blank_tab = vorl::charset_of(" \t");

constexpr int32_t hash_bits = 7;  // 2^7 = OPTION_HASH_SIZE buckets
static_assert((1 << hash_bits) == OPTION_HASH_SIZE);

bool ends_ungrouped_part(const option *o) { return o->groupname && o->optname.length > 0; }

// 0-based bucket of a name of 1 to 80 characters.
int32_t bucket_of(const char *name, int32_t len) {
    vstring lower;
    lower.length = len;
    for (int32_t i = 0; i < len; ++i) lower.body[i] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(name[i])]);
    lower.body[len] = '\0';
    return static_cast<int32_t>((sy_hash(&lower, hash_bits) - 1) & (OPTION_HASH_SIZE - 1));
}

bool name_equals(const option *o, const vstring *opt, int32_t len) {
    if (o->optname.length != len) return false;
    for (int32_t i = 0; i < len; ++i)
        if (convert_to_lowercase[static_cast<unsigned char>(o->optname.body[i])] !=
            convert_to_lowercase[static_cast<unsigned char>(opt->body[i])])
            return false;
    return true;
}

const option *find_hashed(const option *first, const vstring *opt, int32_t len) {
    for (const option *o = first->hash_table[bucket_of(opt->body, len)]; o != nullptr; o = o->hash_chain)
        if (name_equals(o, opt, len)) return o;
    return nullptr;
}

option *find_scanned(option *from, const vstring *opt, int32_t len) {
    for (option *o = from; o != nullptr && !ends_ungrouped_part(o); o = o->link)
        if (name_equals(o, opt, len)) return o;
    return nullptr;
}

// The record a lookup finds.  use_hash_for_repeats: a negative length on a
// hashed list goes through the index (and leaves the head) too.
const option *find_option(option **options, const vstring *opt, bool use_hash_for_repeats) {
    if (options == nullptr || *options == nullptr || opt == nullptr) return nullptr;
    const int32_t raw = opt->length;
    if (raw == 0 || raw < -name_max || raw > name_max) return nullptr;
    const int32_t len = std::abs(raw);
    option *head = *options;
    if (head->hash_table != nullptr && (raw > 0 || use_hash_for_repeats)) return find_hashed(head, opt, len);
    option *found = find_scanned(head, opt, len);
    if (found != nullptr && raw < 0) *options = found->link;
    return found;
}

// Reads one code of a character list: a number of 0 to 255 with at least
// one digit, ended by blank, tab, ',', ':' or the end.  *term is the
// character that ended it ('\0' for the end).
bool next_code(const vstring *v, int32_t *pos, int32_t *code, char *term) {
    static const charset terms = vorl::charset_of(" \t,:");
    int32_t at = *pos;
    while (at <= v->length && (v->body[at - 1] == ' ' || v->body[at - 1] == '\t')) ++at;
    const int32_t start = at;
    int32_t value = 0;
    if (!getnum(v, pos, &value, &terms)) return false;
    const int32_t stop = *pos;  // just past the terminator, or length + 1
    *term = '\0';
    if (stop >= 2 && stop - 2 < v->length) {
        const char c = v->body[stop - 2];
        if (c == ' ' || c == '\t' || c == ',' || c == ':') *term = c;
    }
    const int32_t digits_end = *term != '\0' ? stop - 1 : stop;
    bool any_digit = false;
    for (int32_t i = start; i < digits_end; ++i)
        if (v->body[i - 1] >= '0' && v->body[i - 1] <= '9') any_digit = true;
    if (!any_digit || value < 0 || value > 255) return false;
    *code = value;
    return true;
}

bool parse_codes(const vstring *v, vstring *out) {
    int32_t pos = 1, range_start = -1;
    for (;;) {
        int32_t code = 0;
        char term = '\0';
        if (!next_code(v, &pos, &code, &term)) return false;
        if (term == ':') {
            if (range_start >= 0) return false;
            range_start = code;
        } else if (range_start >= 0) {
            for (int32_t c = range_start; c <= code; ++c) catchar(out, static_cast<char>(c));
            range_start = -1;
        } else {
            catchar(out, static_cast<char>(code));
        }
        while (pos <= v->length && (v->body[pos - 1] == ' ' || v->body[pos - 1] == '\t')) ++pos;
        if (pos > v->length) return range_start < 0;
        if (term != ',' && term != ':') return false;
    }
}

bool group_matches(const option *o, const vstring *pattern) {
    if (!o->groupname) return false;
    if (pattern == nullptr || pattern->length <= 0) return true;
    vstring name;
    initstring(&name, o->optname.body, std::clamp(o->optname.length, 0, name_max));
    vstringl *saved = nullptr;
    return match_wild(pattern, &name, TRUE, FALSE, '$', &saved) != 0;
}

void copy_group(const option *o, vstring *name, vstring *value) {
    if (name != nullptr) initstring(name, o->optname.body, std::clamp(o->optname.length, 0, name_max));
    if (value != nullptr) copy_value(o, value);
}

}  // namespace

extern "C" {

int32_t option_log(int32_t log) { return logging_mask.exchange(log); }

void hash_options(option *options) {
    if (options == nullptr) return;
    if (options->hash_table == nullptr) {
        options->hash_table = static_cast<option **>(calloc(OPTION_HASH_SIZE, sizeof(option *)));
        if (options->hash_table == nullptr) return;
    } else {
        std::memset(options->hash_table, 0, OPTION_HASH_SIZE * sizeof(option *));
    }
    option *tails[OPTION_HASH_SIZE] = {};
    for (option *o = options; o != nullptr && !ends_ungrouped_part(o); o = o->link) {
        o->hash_chain = nullptr;
        if (o->optname.length <= 0 || o->optname.length > name_max) continue;
        const int32_t b = bucket_of(o->optname.body, o->optname.length);
        if (tails[b] == nullptr)
            options->hash_table[b] = o;
        else
            tails[b]->hash_chain = o;
        tails[b] = o;
    }
}

boolean get_option_string(option **options, const vstring *opt, vstring *val) {
    const option *o = find_option(options, opt, true);
    if (o == nullptr) return FALSE;
    if (val != nullptr) copy_value(o, val);
    return TRUE;
}

boolean get_option_bigstring(option **options, const vstring *opt, bigvstring *val) {
    const option *o = find_option(options, opt, false);
    if (o == nullptr) return FALSE;
    if (val != nullptr) copy_value(o, val);
    return TRUE;
}

boolean get_option_int(option **options, const vstring *opt, int32_t *optint) {
    vstring v;
    if (!get_option_string(options, opt, &v)) return FALSE;
    int32_t pos = 1, n = 0;
    if (!getnum(&v, &pos, &n, &blank_tab)) return FALSE;
    if (optint != nullptr) *optint = n;
    return TRUE;
}

boolean get_option_real(option **options, const vstring *opt, double *optreal) {
    vstring v;
    if (!get_option_string(options, opt, &v)) return FALSE;
    int32_t pos = 1;
    double d = 0;
    if (!getreal(&v, &pos, &d, &blank_tab)) return FALSE;
    if (optreal != nullptr) *optreal = d;
    return TRUE;
}

boolean get_option_chars(option **options, const vstring *opt, vstring *optchars) {
    vstring v;
    if (optchars == nullptr || !get_option_string(options, opt, &v)) return FALSE;
    optchars->length = 0;
    optchars->body[0] = '\0';
    return parse_codes(&v, optchars);
}

void get_option_group(option *options, const vstring *groupname_pattern, void *icontext1,
                      option_put_group put_group) {
    if (put_group == nullptr) return;
    for (option *o = options; o != nullptr; o = o->link) {
        if (!group_matches(o, groupname_pattern)) continue;
        vstring name, value;
        copy_group(o, &name, &value);
        if (put_group(icontext1, &name, &value, o->link) < 0) return;
    }
}

void get_option_group_handle(option *options, const vstring *groupname_pattern, vstring *groupname_result,
                             vstring *group_value, option **group_options) {
    if (groupname_result != nullptr) initstring(groupname_result, "", 0);
    if (group_value != nullptr) initstring(group_value, "", 0);
    if (group_options != nullptr) *group_options = nullptr;
    for (option *o = options; o != nullptr; o = o->link) {
        if (!group_matches(o, groupname_pattern)) continue;
        copy_group(o, groupname_result, group_value);
        if (group_options != nullptr) *group_options = o->link;
        return;
    }
}

}  // extern "C"
