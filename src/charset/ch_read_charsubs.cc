// ch_read_charsubs.cc - the substitutions file, "charsubs.txt": groups of
// equivalent character strings, one group a line (a backslash continues
// it), each string a construct "{MNEMONIC ...}".
//
// Interface (ch_internal.h): ch_read_charsubs builds the trie charsub_unit
// (unit 1 the root; a unit's next is its first child, link its next
// sibling, and next = -g where a string of group g ends) and charsub_def:
// group after group, the count of its strings and then the numbers of
// their last units.  A group's number g is the entry number of its count.
// The strings form a prefix-free set.
//
// Diagnostics (201, with the line position of the character set
// substitution file): construct not opened by "{", "{" inside a
// construct, mnemonic over 127 characters, unknown mnemonic, a string
// that is a prefix of another or already present ("charsub string
// ambiguity for string M"), full tables, a continuation at the end of the
// file; 170 when the file cannot be opened.
#include "charset/ch_read_common.h"

namespace vorl::charset {
namespace {

struct charsubs_reader {
    ch_master_record *m;
    ch_table_file file{"character set substitution"};
    int32_t group = 0;  // entry number of the open group's count

    ch_charsub_unit &unit(int32_t n) { return m->charsub_unit[n - 1]; }
    bool new_group();
    bool step(int32_t *current, std::string_view mnemonic, bool *added);
    bool end_string(int32_t current, bool added, std::string_view last);
    bool line(std::string_view text, bool *continued);
};

bool charsubs_reader::new_group() {
    if (m->charsub_def_use >= m->charsub_def_size) return file.fail("charsub definition table has overflowed");
    m->charsub_def[m->charsub_def_use++] = 0;
    group = m->charsub_def_use;
    return true;
}

// Moves from *current to its child of that mnemonic, adding the child
// when there is none.
bool charsubs_reader::step(int32_t *current, std::string_view mnemonic, bool *added) {
    if (mnemonic.size() > 127) return file.fail("mnemonic too long in charsub construct");
    if (unit(*current).next < 0) return file.fail("charsub string ambiguity for string " + std::string(mnemonic));
    // Sibling links are walked at most once round the table, so a damaged
    // chain cannot loop.
    int32_t steps = 0;
    for (int32_t child = unit(*current).next; child > 0 && child <= m->charsub_unit_use && steps <= m->charsub_unit_use;
         child = unit(child).link, ++steps) {
        if (ch_string(m, unit(child).offset) == mnemonic) {
            *current = child;
            return true;
        }
    }
    if (m->charsub_unit_use >= m->charsub_unit_size) return file.fail("charsub unit table has overflowed");
    vstring name = ch_vs(mnemonic);
    int32_t entry = 1;
    if (mnemonic.size() > SY_NAME_CAPACITY ||
        sy_find(&name, ch_mnemonic_table, kMnemonicTableSize, sy_oldsym, &entry, kMnemonicTableSize) != sy_success)
        return file.fail("unknown mnemonic found: " + std::string(mnemonic));
    const int32_t offset = ch_new_vstring(mnemonic);
    if (offset < 0) return file.fail_current();
    const int32_t n = ++m->charsub_unit_use;
    ch_charsub_unit &u = unit(n);
    u.offset = offset;
    u.unicode_value = ch_mnemonic_values[entry];
    u.prev = static_cast<int16_t>(*current);
    u.next = 0;
    u.link = unit(*current).next;
    unit(*current).next = static_cast<int16_t>(n);
    *current = n;
    *added = true;
    return true;
}

bool charsubs_reader::end_string(int32_t current, bool added, std::string_view last) {
    if (!added) return file.fail("charsub string ambiguity for string " + std::string(last));
    if (m->charsub_def_use >= m->charsub_def_size) return file.fail("charsub definition table has overflowed");
    ++m->charsub_def[group - 1];
    m->charsub_def[m->charsub_def_use++] = current;
    unit(current).next = static_cast<int16_t>(-group);
    return true;
}

// One line of a group; *continued tells whether it ended in a backslash.
bool charsubs_reader::line(std::string_view text, bool *continued) {
    *continued = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ' ' || c == '\t') {
            ++pos;
            continue;
        }
        if (c == '\\') {
            *continued = true;
            return true;
        }
        if (c != '{') return file.fail("charsub construct must begin with {");
        int32_t current = 1;
        bool added = false;
        std::string_view last;
        ++pos;
        for (;;) {
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
            if (pos >= text.size()) return true;  // abandoned: the next line starts a new group
            if (text[pos] == '{') return file.fail("{ inside of {} charsub construct illegal");
            if (text[pos] == '}') {
                ++pos;
                if (!end_string(current, added, last)) return false;
                break;
            }
            const size_t start = pos;
            while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t' && text[pos] != '{' && text[pos] != '}')
                ++pos;
            last = text.substr(start, pos - start);
            if (!step(&current, last, &added)) return false;
        }
    }
    return true;
}

}  // namespace

bool ch_read_charsubs(ch_master_record *m) {
    m->charsub_def_use = 0;
    m->charsub_unit_use = 1;
    m->charsub_unit[0] = ch_charsub_unit{};
    charsubs_reader reader{m};
    if (reader.file.open("VORL_TABLE:charsubs.txt", "cannot open charsub file") != 1) return false;
    std::string text;
    bool continued = false;
    for (ch_line_kind kind; (kind = reader.file.next(&text)) != ch_line_end;) {
        if (kind != ch_line_text || text.empty()) continue;
        if (!continued && !reader.new_group()) return false;
        if (!reader.line(text, &continued)) return false;
    }
    if (continued) return reader.file.fail("dangling continuation at end of charsubs");
    return true;
}

}  // namespace vorl::charset
