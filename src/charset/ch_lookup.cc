// ch_lookup.cc - the small questions asked of the loaded character-set
// database: charset names to indexes and back, names compared through
// aliases, mnemonics to codes and back, the file-name content rules and
// the country tables.
//
// Interface (lookup.h): ch_find_charset, ch_index_to_name,
// ch_streq_charset, ch_vstringequal_charset, ch_mnemonic_to_char,
// ch_char_to_mnemonic, ch_find_name, ch_find_type, ch_get_name_info,
// ch_country_code_to_name, ch_country_name_to_code.
//
// Everything read from the database is checked against the tables' used
// parts before use: a damaged index or count finds nothing rather than
// reading outside a table.  Nothing here fails or reports; with no
// database loaded every lookup finds nothing.
#include <algorithm>
#include <string_view>

#include "charset/ch_internal.h"
#include "vorl/charset/lookup.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::charset {
namespace {

// The result borrows the body of v, so it must not outlive v or be read after v is rewritten. A
// null pointer and a zero or negative length both give an empty view, and a length above the
// capacity is cut to it, so callers can pass their optional arguments straight in.
std::string_view view(const vstring *v) {
    if (v == nullptr || v->length <= 0) return {};
    return {v->body, static_cast<size_t>(std::min<int32_t>(v->length, VSTRING_CAPACITY))};
}

// A null out is ignored, which lets callers pass optional outputs without testing them. Text
// longer than a vstring holds is cut at the capacity.
void set_vstring(vstring *out, std::string_view text) {
    if (out != nullptr) initstring(out, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
}

// The entry of name in a symbol table, 0 when absent.
int32_t entry_of(std::string_view name, sy_tableentry *table, int32_t size) {
    // Entries count from 1 and must stay below size, so a table of size 0 or 1 cannot hold a valid
    // one.
    if (table == nullptr || size < 2) return 0;
    vstring v;
    initstring(&v, name.data(), static_cast<int32_t>(name.size()));
    int32_t entry = 1;
    if (sy_find(&v, table, size, sy_oldsym, &entry, size) != sy_success) return 0;
    // The range is checked again after a successful search because callers index arrays with entry
    // - 1. With size 100, entries 1 to 99 pass and anything else becomes 0, which callers take as
    // absent.
    return entry >= 1 && entry < size ? entry : 0;
}

// Rule numbers count from 1 to name_content_use. The null returned past the end, or when no
// database is loaded, is also what stops the loop in first_match.
const ch_name_content *rule_of(const ch_master_record *m, int32_t number) {
    if (m == nullptr || m->name_content == nullptr || number < 1 || number > m->name_content_use) return nullptr;
    return &m->name_content[number - 1];
}

// The charset index of a name in any case; -1 unknown.
int find_index(std::string_view name) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->charset_ref == nullptr) return -1;
    const int32_t entry = entry_of(name, m->charset_name, m->charset_name_size);
    // charset_ref runs parallel to charset_name: the slot that holds the name also holds its
    // charset index, so aliases are names whose slots carry the same index.
    return entry == 0 ? -1 : m->charset_ref[entry - 1];
}

bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_case(static_cast<unsigned char>(a[i])) != lower_case(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool names_equal(std::string_view adr, std::string_view name) {
    const int a = find_index(adr);
    // Once adr is known, only the index decides: two aliases compare equal however they are
    // spelled, and an unknown name gives -1, which cannot equal a. The text is compared only when
    // adr itself is unknown.
    if (a >= 0) return find_index(name) == a;
    return equal_folded(adr, name);
}

// Position of the first rule whose pattern (a string index picked by
// field) matches target without regard to case; 0 none.
// Most rules are "*.ext": a pattern whose only wildcard is a leading run
// of "*" is a suffix test, done without compiling it.  Every other pattern
// goes to the wildcard matcher.
enum class quick { no_match, match, unknown };
quick quick_match(std::string_view pattern, std::string_view target) {
    size_t stars = 0;
    while (stars < pattern.size() && pattern[stars] == '*') ++stars;
    const std::string_view tail = pattern.substr(stars);
    // A wildcard left after the leading stars cannot be settled by a suffix test, so "a*.txt" or
    // "*.t%t" is handed back as unknown.
    if (tail.find_first_of("*%") != std::string_view::npos) return quick::unknown;
    // Without a leading star the whole target must match, so the lengths must be equal. With one,
    // the tail may be shorter, but never longer, or the subtraction in the next step would wrap.
    // For "*.txt" against "A.TXT" the tail is ".txt", four characters, and is compared with the
    // last four of the target.
    if (stars == 0 ? tail.size() != target.size() : tail.size() > target.size()) return quick::no_match;
    const std::string_view end = target.substr(target.size() - tail.size());
    for (size_t i = 0; i < tail.size(); ++i)
        if (convert_to_lowercase[static_cast<unsigned char>(tail[i])] !=
            convert_to_lowercase[static_cast<unsigned char>(end[i])])
            return quick::no_match;
    return quick::match;
}

int32_t first_match(int32_t ch_name_content::*field, const vstring &target) {
    const ch_master_record *m = ch_master_table;
    const std::string_view wanted = view(&target);
    // Rules are tried in ascending order and the first match wins, so the order of the table sets
    // the priority. A null m ends the loop before its body can use it.
    for (int32_t r = 1; rule_of(m, r) != nullptr; ++r) {
        const int32_t index = m->name_content[r - 1].*field;
        // A zero index means the rule has no pattern in this field, so it is skipped rather than
        // matched as empty text.
        if (index == 0) continue;
        const std::string_view text = ch_string(m, index);
        const quick q = quick_match(text, wanted);
        if (q == quick::match) return r;
        if (q == quick::no_match) continue;
        vstring pattern;
        set_vstring(&pattern, text);
        vstringl *saved = nullptr;
        if (match_wild(&pattern, &target, TRUE, FALSE, -1, &saved)) return r;
    }
    return 0;
}

bool country_lookup(const vstring *text, vstring *out, bool from_code) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr) return false;
    sy_tableentry *from = from_code ? m->country_code_hash : m->country_name_hash;
    sy_tableentry *to = from_code ? m->country_name_hash : m->country_code_hash;
    const int32_t entry = entry_of(view(text), from, m->country_hash_size);
    if (entry == 0 || to == nullptr) return false;
    // The code and name tables are parallel: the slot found in one is read in the other, which
    // serves both directions. When nothing is found, out is left as it was.
    const sy_vstring &found = to[entry - 1].un.name;
    set_vstring(out, {found.body, static_cast<size_t>(std::clamp<int32_t>(found.length, 0, SY_NAME_CAPACITY))});
    return true;
}

}  // namespace

}  // namespace vorl::charset

using namespace vorl::charset;

extern "C" int ch_find_charset(const vstring *name) { return find_index(view(name)); }

extern "C" void ch_index_to_name(int char_index, shortvstring *char_name) {
    if (char_name == nullptr) return;
    char_name->length = 0;
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->charset_name == nullptr || m->charset_ref == nullptr) return;
    int32_t next1 = 0, next2 = 0, best = 0;
    vstring name;
    while (sy_get(m->charset_name, m->charset_name_size, &next1, &next2, &name)) {
        // Several names may refer to one charset, and the walk need not meet them in slot order,
        // so the lowest slot is kept: with matches at 7 and then 3, best ends as 3. Zero means
        // none yet, as slots count from 1.
        if (next2 >= 1 && next2 < m->charset_name_size && m->charset_ref[next2 - 1] == char_index &&
            (best == 0 || next2 < best))
            best = next2;
    }
    if (best == 0) return;
    const sy_vstring &found = m->charset_name[best - 1].un.name;
    const int32_t len = std::clamp<int32_t>(found.length, 0, 40);
    std::copy_n(found.body, len, char_name->body);
    char_name->length = len;
}

extern "C" boolean ch_streq_charset(const vstring *adr, const shortvstring *name) {
    std::string_view n;
    if (name != nullptr && name->length > 0)
        n = {name->body, static_cast<size_t>(std::min<int32_t>(name->length, SHORTVSTRING_CAPACITY))};
    return names_equal(view(adr), n) ? TRUE : FALSE;
}

extern "C" boolean ch_vstringequal_charset(const vstring *adr, const vstring *name) {
    return names_equal(view(adr), view(name)) ? TRUE : FALSE;
}

extern "C" int ch_mnemonic_to_char(const vstring *pattern, int charset_index) {
    const ch_master_record *m = ch_master_table;
    const ch_charset_def *d = charset_of_index(m, charset_index);
    if (d == nullptr) return -1;
    const std::string_view want = view(pattern);
    int32_t index = d->offset;
    // Mnemonics are consecutive strings, one for each code from d->code up, so the position gives
    // the code: with code 32, a match on the third string returns 34. The comparison is exact,
    // case included.
    for (int32_t i = 0; i < d->count && index != 0; ++i, index = ch_next_string(m, index)) {
        if (ch_string(m, index) == want) return d->code + i;
    }
    if (m->chardup_def == nullptr || d->duplicate_offset < 1) return -1;
    // The sum is formed in 64 bits so that large stored values cannot overflow, then capped at the
    // used part of the table. Offset 5 and count 3 cover records 5 to 7.
    const int32_t last = std::min<int64_t>(int64_t{d->duplicate_offset} + d->duplicate_count - 1, m->chardup_def_use);
    for (int32_t r = d->duplicate_offset; r <= last; ++r) {
        if (ch_string(m, m->chardup_def[r - 1].cvalue) == want) return m->chardup_def[r - 1].position;
    }
    return -1;
}

extern "C" void ch_char_to_mnemonic(int ch, int charset_index, vstring *pattern) {
    if (pattern == nullptr) return;
    pattern->length = 0;
    const ch_master_record *m = ch_master_table;
    const ch_charset_def *d = charset_of_index(m, charset_index);
    if (d == nullptr || ch < 0 || ch >= d->count) return;
    int32_t index = d->offset;
    // Strings are reached only by stepping from the first one, so the cost grows with ch; 0 takes
    // no step.
    for (int i = 0; i < ch && index != 0; ++i) index = ch_next_string(m, index);
    set_vstring(pattern, ch_string(m, index));
}

extern "C" int ch_find_name(const vstring *target) {
    if (target == nullptr) return 0;
    return first_match(&ch_name_content::name, *target);
}

extern "C" int ch_find_type(const vstring *ctype, const vstring *csubtype) {
    vstring target;
    set_vstring(&target, view(ctype));
    // Type rules are matched against the joined form, such as "text/plain", so one pattern covers
    // type and subtype together.
    catchar(&target, '/');
    const std::string_view subtype = view(csubtype);
    catnchar(&target, subtype.data(), static_cast<int32_t>(subtype.size()));
    return first_match(&ch_name_content::ctype, target);
}

extern "C" void ch_get_name_info(int name_index, content_modes *omode, vstring *oseparator, vstring *otype,
                                 vstring *osubtype, option ** /*cparameters*/, content_encodings *oencoding) {
    const ch_master_record *m = ch_master_table;
    // INT32_MIN is refused because its negation below would overflow. On this return, and when no
    // rule has the number, the outputs are left untouched.
    if (name_index == 0 || name_index == INT32_MIN) return;
    const ch_name_content *rule = rule_of(m, name_index < 0 ? -name_index : name_index);
    if (rule == nullptr) return;
    if (omode != nullptr) *omode = static_cast<content_modes>(rule->mode);
    // The sign of name_index selects what oseparator receives: the rule's separator for a positive
    // number, its name pattern for a negative one.
    set_vstring(oseparator, ch_string(m, name_index > 0 ? rule->separator : rule->name));
    if (otype != nullptr) otype->length = 0;
    if (osubtype != nullptr) osubtype->length = 0;
    if (rule->ctype != 0) {
        const std::string_view type = ch_string(m, rule->ctype);
        const size_t slash = type.find('/');
        set_vstring(otype, type.substr(0, slash));
        // "text/plain" splits into "text" and "plain". Without a slash the whole string is the
        // type and the subtype is empty.
        set_vstring(osubtype, slash == std::string_view::npos ? std::string_view{} : type.substr(slash + 1));
    }
    if (oencoding != nullptr) *oencoding = static_cast<content_encodings>(rule->encoding);
}

extern "C" boolean ch_country_code_to_name(const vstring *code, vstring *name) {
    return country_lookup(code, name, true) ? TRUE : FALSE;
}

extern "C" boolean ch_country_name_to_code(const vstring *name, vstring *code) {
    return country_lookup(name, code, false) ? TRUE : FALSE;
}
