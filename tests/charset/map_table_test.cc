// map_table_test.cc - the state tables of conversion maps between
// single-byte sets (and from a set with private-use characters to UTF-8),
// and the interpreter that runs them.
//
// glibc's iconv is the oracle for the characters: text made of characters
// two sets both hold converts to iconv's bytes, for every pair of the sets
// iconv knows; a character the destination lacks comes out as its mnemonic
// spelled with the destination's characters (each character as iconv
// writes it into the set).  The sets with non-spacing diacritics (T.61,
// ISO 6937, ANSI X3.110) compose and decompose as iconv does.  Lookahead
// over substitution groups of several mnemonics is checked against a
// reference interpreter written here (longest match over the groups, every
// byte after an unmatched first one read again).
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "map_kit.h"
#include "charset_fixture.h"
#include "iconv_kit.h"
#include "vorl/charset/map.h"

namespace vorl::test {
namespace {

std::string utf32(uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
                       static_cast<char>(v >> 24)};
}

bool is_private(uint32_t v) { return v >= 0xE000 && v <= 0xF8FF; }

// The substitution groups of the tests that write their own: plain text
// in the table file's format, each group a list of strings of mnemonics.
using Group = std::vector<std::vector<std::string>>;

std::string charsubs_text(const std::vector<Group> &groups) {
    std::string text;
    for (const Group &g : groups) {
        for (const auto &s : g) {
            text += "{";
            for (const auto &m : s) text += " " + m;
            text += " } ";
        }
        text += "\n";
    }
    return text;
}

class MapTable : public CharsetDatabase {
  protected:
    void SetUp() override {
        VORL_CHARSET_NEED_TABLES();
        CharsetDatabase::SetUp();
    }
    // Loads the database, with these substitution groups and extra set
    // definitions in place of (or after) the committed ones.
    void load_with(const std::optional<std::vector<Group>> &groups = std::nullopt, const std::string &sets = "",
                   const std::string &names = "") {
        if (groups) write_table("charsubs.txt", charsubs_text(*groups));
        if (!sets.empty()) write_table("charsets.txt", committed("charsets.txt") + "\n" + sets);
        if (!names.empty()) write_table("charnames.txt", committed("charnames.txt") + names);
        ASSERT_EQ(load(), 9) << reply_text();
    }
    static std::string committed(const std::string &file) {
        std::ifstream in(source_tables() + "/" + file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static const ch_charset_def &def(int index) { return ch_master_table->charset_def[index - 1]; }
    static std::string name_of(int index) {
        shortvstring n;
        ch_index_to_name(index, &n);
        return str(n);
    }
    static std::string mnemonic(int index, int i) {
        vstring m;
        ch_char_to_mnemonic(i, index, &m);
        return str(m);
    }
    int must_index(const char *name) {
        const int i = index_of(name);
        EXPECT_GT(i, 0) << name;
        return i;
    }
    static std::unique_ptr<ch_map> build(int src, int dst, uint32_t flags = 0, rp_replyval want = 9) {
        auto map = std::make_unique<ch_map>();
        ch_init_map(map.get());
        const rp_replyval r = ch_build_map(src, dst, map.get(), flags);
        EXPECT_EQ(r, want) << name_of(src) << " -> " << name_of(dst) << ": " << str(map->reason);
        return map;
    }
    static std::string apply(ch_map &map, const std::string &in, int room = 4096) {
        return map_kit::apply(map, in, room);
    }
    // A mnemonic spelled with a set's characters as iconv writes them
    // (letter-only mode cuts a letter+mark to the letter).
    static std::string spelled(const Iconv &to_set, std::string mn, bool letter_only = false) {
        if (letter_only && mn.size() == 2 && isalpha(static_cast<unsigned char>(mn[0])) &&
            std::string("'?;:,.!-/><)(").find(mn[1]) != std::string::npos)
            mn.resize(1);
        std::string out;
        for (char c : mn)
            if (auto one = to_set.convert(utf32(static_cast<unsigned char>(c)))) out += *one;
        return out;
    }
};

// ---------------------------------------------------------------------
// Every pair of sets against iconv.

// What the pair test needs of one set: iconv from UTF-32, the characters
// iconv and the tables agree on, where the set holds each value.
struct SetUnderTest {
    int index = 0;
    std::string name;
    std::unique_ptr<Iconv> from_u32;
    std::unordered_map<uint32_t, std::optional<std::string>> encoded;
    std::vector<std::pair<int, uint32_t>> chars;  // byte, value: iconv decodes the byte to the value
    std::vector<std::string> mnemonics;
    std::unordered_map<uint32_t, std::vector<int>> positions;

    const std::optional<std::string> &encode(uint32_t v) {
        auto it = encoded.find(v);
        if (it == encoded.end()) it = encoded.emplace(v, from_u32->convert(utf32(v))).first;
        return it->second;
    }
    bool holds(uint32_t v) const { return positions.count(v) != 0; }
    bool holds_at(uint32_t v, const std::string &out) const {
        auto it = positions.find(v);
        return out.size() == 1 && it != positions.end() &&
               std::find(it->second.begin(), it->second.end(), static_cast<unsigned char>(out[0])) != it->second.end();
    }
};

// The strings of the database's substitution groups, as mnemonics.
std::vector<Group> database_groups() {
    const ch_master_record &m = *ch_master_table;
    const auto text = [&](int32_t at) {
        return std::string(reinterpret_cast<const char *>(&m.chars[at - 1]), m.chars[at - 2]);
    };
    std::vector<Group> groups;
    for (int at = 0; at < m.charsub_def_use; at += 1 + m.charsub_def[at]) {
        Group g;
        for (int j = 1; j <= m.charsub_def[at]; ++j) {
            std::vector<std::string> s;
            for (int u = m.charsub_def[at + j]; u > 1; u = m.charsub_unit[u - 1].prev)
                s.insert(s.begin(), text(m.charsub_unit[u - 1].offset));
            g.push_back(s);
        }
        groups.push_back(g);
    }
    return groups;
}

TEST_F(MapTable, EveryPairOfSetsConvertsAsIconvDoes) {
    load_with();
    const std::vector<Group> groups = database_groups();
    // Mnemonics that start a longer substitution string: such a byte
    // composes with the next one, which the diacritic cases test.
    std::set<std::string> prefixes;
    std::map<std::string, const Group *> single;  // a one-mnemonic string's group
    for (const Group &g : groups)
        for (const auto &s : g) {
            if (s.size() > 1) prefixes.insert(s[0]);
            else single[s[0]] = &g;
        }
    std::vector<std::unique_ptr<SetUnderTest>> sets;
    for (int index = 1; index <= ch_master_table->charset_def_use; ++index) {
        const ch_charset_def &cs = def(index);
        if (cs.special != 0 || cs.count == 0) continue;
        auto s = std::make_unique<SetUnderTest>();
        s->index = index;
        s->name = name_of(index);
        Iconv to_u32("UTF-32LE", s->name);
        s->from_u32 = std::make_unique<Iconv>(s->name, "UTF-32LE");
        if (!to_u32.ok() || !s->from_u32->ok()) continue;
        for (int b = 0; b < cs.count && b < 256; ++b) {
            const uint32_t v = cs.unicode_values[b];
            s->mnemonics.push_back(mnemonic(index, b));
            if (v == 0xFFFF) continue;
            s->positions[v].push_back(b);
            if (is_private(v) || prefixes.count(s->mnemonics.back())) continue;
            const auto u = to_u32.convert(std::string(1, static_cast<char>(b)));
            if (u && utf32(v) == *u) s->chars.emplace_back(b, v);
        }
        sets.push_back(std::move(s));
    }
    ASSERT_EQ(sets.size(), 188u);
    // A character the destination lacks: the first other string of its
    // group that the destination holds whole, else its mnemonic spelled.
    const auto lacking_model = [&](SetUnderTest &dst, const std::string &mn, bool letter_only) {
        if (auto it = single.find(mn); it != single.end()) {
            for (const auto &s : *it->second) {
                if (s.size() == 1 && s[0] == mn) continue;
                std::string t;
                for (const auto &part : s) {
                    const auto at = std::find(dst.mnemonics.begin(), dst.mnemonics.end(), part);
                    if (at == dst.mnemonics.end()) {
                        t.clear();
                        break;
                    }
                    t += static_cast<char>(at - dst.mnemonics.begin());
                }
                if (!t.empty()) return t;
            }
        }
        return spelled(*dst.from_u32, mn, letter_only);
    };
    // The pairs: every set to and from each hub, and a fixed random sample
    // of the others (all 35,156 pairs take minutes).
    const std::set<std::string> hubs = {"ansi_x3.4-1968", "iso-8859-1", "koi8-r", "ibm037",
                                        "t.61-8bit", "iso_6937", "iso-ir-90"};
    std::mt19937 rng(61230);
    long pairs = 0, common = 0, lacking = 0, elsewhere = 0, hub_pairs = 0;
    std::map<std::string, int> bad;
    const auto report = [&](const SetUnderTest &src, const SetUnderTest &dst, const std::string &what) {
        if (bad[src.name + " -> " + dst.name]++ == 0) ADD_FAILURE() << src.name << " -> " << dst.name << ": " << what;
    };
    for (auto &src : sets) {
        for (auto &dst : sets) {
            if (src == dst) continue;
            const bool hub = hubs.count(src->name) || hubs.count(dst->name);
            if (rng() % 32 != 0 && !hub) continue;
            ++pairs;
            hub_pairs += hub;
            // Flags 0 and 1 differ only in the letter+mark mnemonics a set lacks.
            auto map = build(src->index, dst->index);
            auto letters = build(src->index, dst->index, CH_FLAG_LETTER_ONLY);
            std::string text, want, want_letters;
            for (const auto &[b, v] : src->chars) {
                const std::string &mn = src->mnemonics[static_cast<size_t>(b)];
                const std::string byte(1, static_cast<char>(b));
                const std::string got = apply(*map, byte, 64), got_letters = apply(*letters, byte, 64);
                std::string w, wl;
                if (dst->holds(v)) {
                    const auto &e = dst->encode(v);
                    if (!e) continue;  // iconv and the tables disagree on the destination
                    ++common;
                    // A set holding the character twice: iconv may take the other position.
                    if (got != *e && dst->holds_at(v, got)) ++elsewhere;
                    w = wl = dst->holds_at(v, got) ? got : *e;
                } else {
                    if (dst->encode(v)) continue;  // iconv composes it (the diacritic cases) or differs
                    ++lacking;
                    w = lacking_model(*dst, mn, false);
                    wl = lacking_model(*dst, mn, true);
                }
                if (got != w || got_letters != wl)
                    report(*src, *dst, mn + ": got " + hex(got) + "/ " + hex(got_letters) + " want " + hex(w) + "/ " + hex(wl));
                text += byte;
                want += w;
                want_letters += wl;
            }
            if (apply(*map, text, 8192) != want || apply(*letters, text, 8192) != want_letters)
                report(*src, *dst, "the whole text differs from its characters");
        }
    }
    EXPECT_GE(hub_pairs, 2L * 6 * 187);
    EXPECT_GT(pairs, hub_pairs + 800);
    EXPECT_GT(common, 500000);
    EXPECT_GT(lacking, 50000);
    EXPECT_LT(elsewhere, common / 100);
    EXPECT_TRUE(bad.empty()) << bad.size() << " pairs differ";
}

// ---------------------------------------------------------------------
// The sets with non-spacing diacritics, to and from Latin-1.

class DiacriticSets : public MapTable, public ::testing::WithParamInterface<const char *> {};

TEST_P(DiacriticSets, ComposeAndDecomposeAsIconvDoes) {
    load_with();
    const int set = must_index(GetParam()), latin1 = must_index("ISO-8859-1");
    ASSERT_GT(set, 0);
    Iconv to_latin1("ISO-8859-1", GetParam()), from_latin1(GetParam(), "ISO-8859-1");
    Iconv latin1_from_u32("ISO-8859-1", "UTF-32LE");
    ASSERT_TRUE(to_latin1.ok() && from_latin1.ok());
    auto into = build(latin1, set), back = build(set, latin1);
    const ch_charset_def &cs = def(set);
    // Latin-1 to the set: every character iconv writes, composed or not.
    int composed = 0;
    for (int b = 0x20; b < 0x100; ++b) {
        if (b >= 0x7F && b < 0xA0) continue;
        const std::string byte(1, static_cast<char>(b));
        if (auto want = from_latin1.convert(byte)) {
            EXPECT_EQ(hex(apply(*into, byte)), hex(*want)) << "Latin-1 " << std::hex << b;
            composed += want->size() == 2;
        }
    }
    EXPECT_GT(composed, 40);
    // The set to Latin-1: each diacritic before each letter, space and
    // digit; alone at the end.  iconv composes or refuses; a refused pair
    // is the diacritic's mnemonic spelled in Latin-1 and then the letter.
    int diacritics = 0, pairs = 0;
    for (int d = 0; d < cs.count && d < 256; ++d) {
        if (!is_private(cs.unicode_values[d]) || to_latin1.convert(std::string(1, static_cast<char>(d)))) continue;
        ++diacritics;
        const std::string lone(1, static_cast<char>(d)), name = spelled(latin1_from_u32, mnemonic(set, d));
        EXPECT_EQ(hex(apply(*back, lone)), hex(name)) << "lone diacritic " << std::hex << d;
        for (int c = 0x20; c < 0x7F; ++c) {
            const std::string base(1, static_cast<char>(c)), pair = lone + base;
            const auto base_alone = to_latin1.convert(base);
            if (!base_alone) continue;
            const auto iconv_pair = to_latin1.convert(pair);
            const std::string want = iconv_pair ? *iconv_pair : name + *base_alone;
            EXPECT_EQ(hex(apply(*back, pair)), hex(want)) << std::hex << d << " " << c;
            EXPECT_EQ(hex(apply(*back, pair + "x" + lone)), hex(want + "x" + name)) << std::hex << d << " " << c;
            pairs += iconv_pair.has_value();
        }
    }
    EXPECT_GE(diacritics, 12);
    EXPECT_GT(pairs, 50);
}

INSTANTIATE_TEST_SUITE_P(Sets, DiacriticSets, ::testing::Values("T.61-8BIT", "ISO_6937", "ANSI_X3.110-1983"));

TEST_F(MapTable, T61GraveAndAIsAGraveBothWays) {
    load_with();
    const int t61 = must_index("T.61-8BIT"), latin1 = must_index("ISO-8859-1");
    auto into = build(latin1, t61), back = build(t61, latin1);
    EXPECT_EQ(apply(*back, "\xC1\x41"), "\xC0");
    EXPECT_EQ(apply(*into, "\xC0"), "\xC1\x41");
    EXPECT_EQ(apply(*back, "x\xC1\x41y\xC1"), "x\xC0y\"!");  // a lone grave at the end: its mnemonic
    EXPECT_TRUE(back->out8bit);
}

// ---------------------------------------------------------------------
// Lookahead over groups of several mnemonics against a reference.

// The reference: at each input position the one group string that starts
// there (the strings are prefix-free) is taken when its group has another
// string the destination holds whole; otherwise the first character is
// converted alone (its own code, a one-character string's alternative, or
// its mnemonic spelled) and reading goes on at the next character.
class Reference {
  public:
    Reference(const std::vector<Group> &groups, std::function<int(const std::string &)> code, bool letter_only)
        : groups_(groups), code_(std::move(code)), letter_only_(letter_only) {}

    std::string convert(const std::vector<std::string> &in) const {
        std::string out;
        for (size_t p = 0; p < in.size();) {
            size_t used = 0;
            for (const Group &g : groups_)
                for (size_t s = 0; s < g.size() && !used; ++s)
                    if (g[s].size() > 1 && starts(in, p, g[s])) {
                        if (auto t = other(g, s)) {
                            out += *t;
                            used = g[s].size();
                        }
                    }
            if (used) {
                p += used;
                continue;
            }
            out += single(in[p]);
            ++p;
        }
        return out;
    }

  private:
    static bool starts(const std::vector<std::string> &in, size_t p, const std::vector<std::string> &s) {
        if (p + s.size() > in.size()) return false;
        for (size_t k = 0; k < s.size(); ++k)
            if (in[p + k] != s[k]) return false;
        return true;
    }
    std::optional<std::string> other(const Group &g, size_t skip) const {
        for (size_t s = 0; s < g.size(); ++s) {
            if (s == skip) continue;
            std::string t;
            bool whole = true;
            for (const auto &m : g[s]) {
                const int c = code_(m);
                if (c < 0) whole = false;
                else t += static_cast<char>(c);
            }
            if (whole) return t;
        }
        return std::nullopt;
    }
    std::string single(const std::string &m) const {
        if (const int c = code_(m); c >= 0) return std::string(1, static_cast<char>(c));
        for (const Group &g : groups_)
            for (size_t s = 0; s < g.size(); ++s)
                if (g[s].size() == 1 && g[s][0] == m)
                    if (auto t = other(g, s)) return *t;
        std::string mn = m, out;
        if (letter_only_ && mn.size() == 2 && isalpha(static_cast<unsigned char>(mn[0])) &&
            std::string("'?;:,.!-/><)(").find(mn[1]) != std::string::npos)
            mn.resize(1);
        for (char c : mn)
            if (const int k = code_(std::string(1, c)); k >= 0) out += static_cast<char>(k);
        return out;
    }

    std::vector<Group> groups_;
    std::function<int(const std::string &)> code_;
    bool letter_only_;
};

const std::vector<Group> kDeepGroups = {
    {{"a:"}, {"a", "e"}},
    {{"o:"}, {"o", "e", "y"}},
    {{"u:"}, {"u", "e", "y", "z"}},
    {{"ss"}, {"s", "z"}},
    {{"A:"}, {"A", "E"}},
    {{"e'"}, {"e", "'"}},
};

TEST_F(MapTable, DeepLookaheadAgreesWithTheReference) {
    load_with(kDeepGroups);
    const int ascii = must_index("US-ASCII"), latin1 = must_index("ISO-8859-1");
    // The alphabet: every mnemonic of the groups, and a few others.
    std::vector<std::string> alphabet = {"x", "SP", "E", "'"};
    for (const Group &g : kDeepGroups)
        for (const auto &s : g)
            for (const auto &mn : s)
                if (std::find(alphabet.begin(), alphabet.end(), mn) == alphabet.end()) alphabet.push_back(mn);
    std::mt19937 rng(20240611);
    for (const auto &[src, dst] : {std::pair{ascii, latin1}, {latin1, ascii}}) {
        for (uint32_t flags : {0u, 1u}) {
            auto map = build(src, dst, flags);
            const auto code = [dst](const std::string &mn) {
                const vstring v = vs(mn);
                return ch_mnemonic_to_char(&v, dst);
            };
            Reference ref(kDeepGroups, code, flags & 1);
            const auto byte_of = [src](const std::string &mn) {
                const vstring v = vs(mn);
                return ch_mnemonic_to_char(&v, src);
            };
            // Fixed cases: lookaheads failing at depth 1, 2 and 3, at the
            // end and in the middle, and completing.
            std::vector<std::vector<std::string>> cases = {
                {"o", "e", "y"}, {"o", "e", "x"}, {"o", "e"}, {"u", "e", "y", "z"}, {"u", "e", "y", "x"},
                {"u", "e", "y"}, {"u", "e", "y", "u", "e", "y", "z"}, {"o", "e", "o", "e", "y"},
                {"a", "e", "a", "a", "e"}, {"s", "s", "z"}, {"a:"}, {"e'"}, {"e", "'"}, {"u", "u", "e", "y", "z", "x"}};
            for (int n = 0; n < 3000; ++n) {
                std::vector<std::string> in;
                const int pieces = 1 + static_cast<int>(rng() % 4);
                for (int k = 0; k < pieces; ++k) {
                    // A piece of 1 to 3 mnemonics: a group string cut short, or random ones.
                    const Group &g = kDeepGroups[rng() % kDeepGroups.size()];
                    const auto &s = g[rng() % g.size()];
                    const size_t len = 1 + rng() % 3;
                    for (size_t j = 0; j < len; ++j)
                        in.push_back(rng() % 3 && j < s.size() ? s[j] : alphabet[rng() % alphabet.size()]);
                }
                cases.push_back(in);
            }
            int compared = 0;
            for (const auto &in : cases) {
                std::string bytes, shown;
                bool all = true;
                for (const auto &mn : in) {
                    const int b = byte_of(mn);
                    if (b < 0) all = false;
                    bytes += static_cast<char>(b);
                    shown += mn + " ";
                }
                if (!all) continue;
                ++compared;
                ASSERT_EQ(hex(apply(*map, bytes)), hex(ref.convert(in)))
                    << name_of(src) << " -> " << name_of(dst) << " flags " << flags << ": " << shown;
            }
            EXPECT_GT(compared, 500);
        }
    }
}

TEST_F(MapTable, FailedDeepLookaheadReadsEveryLaterByteAgain) {
    load_with(kDeepGroups);
    auto map = build(must_index("US-ASCII"), must_index("ISO-8859-1"));
    const struct {
        const char *in, *out;
    } cases[] = {
        {"oey", "\xF6"},     {"oex", "oex"},   {"ueyz", "\xFC"}, {"ueyx", "ueyx"},
        {"uey", "uey"},      {"ue", "ue"},     {"ae", "\xE4"},   {"aae", "a\xE4"},
        {"oeoey", "oe\xF6"}, {"sz", "\xDF"},   {"uueyz", "u\xFC"}, {"ueyuez", "ueyuez"},
    };
    for (const auto &c : cases) EXPECT_EQ(hex(apply(*map, c.in)), hex(c.out)) << c.in;
}

TEST_F(MapTable, OwnCodeWinsOverTheGroupsOtherString) {
    load_with(kDeepGroups);
    const int latin1 = must_index("ISO-8859-1");
    // Latin-2 holds a with diaeresis: it stays itself, not "ae".
    auto map = build(latin1, must_index("ISO-8859-2"));
    EXPECT_EQ(hex(apply(*map, "\xE4\xF6\xFC\xDF")), hex("\xE4\xF6\xFC\xDF"));
    // ASCII lacks it: the group's other string.
    auto ascii = build(latin1, must_index("US-ASCII"));
    EXPECT_EQ(apply(*ascii, "\xE4\xF6\xFC\xDF\xC4"), "aeoeyueyzszAE");
}

// ---------------------------------------------------------------------
// The state room.

TEST_F(MapTable, TablesAndSpareStatesKeepTheirPlaces) {
    load_with();
    auto map = build(must_index("T.61-8BIT"), must_index("ISO-8859-1"));
    const ch_trans *st = map->un.trans;
    EXPECT_EQ(st[256].op, ch_op_nop);
    // The grave accent starts a table whose entry for A writes A grave,
    // returns to table 0 and withdraws the re-read.
    ASSERT_EQ(st[0xC1].op, ch_op_base);
    const int t = st[0xC1].un.o1.table;
    ASSERT_GE(t, 1);
    ASSERT_LE(t, 14);
    EXPECT_EQ(st[t * 257 + 'A'].op, ch_op_out1_base_pop);
    EXPECT_EQ(st[t * 257 + 'A'].un.o1.c, 0xC0);
    EXPECT_EQ(st[t * 257 + 'A'].un.o1.table, 0);
    // A byte that continues nothing re-reads after the fail state; the
    // end of input only goes to it.
    ASSERT_EQ(st[t * 257 + '1'].op, ch_op_cont_push);
    EXPECT_EQ(st[t * 257 + 256].op, ch_op_cont);
    const int f = t * 257 + '1' + st[t * 257 + '1'].un.o1c.offset;
    EXPECT_EQ(f, t * 257 + 256 + st[t * 257 + 256].un.o1c.offset);
    // Every table the map switches to lies below every state a
    // continuation reaches outside the tables.
    int top_table = 0, lowest_spare = 4001;
    for (int s = 0; s < CH_TRANS_STATES; ++s) {
        if (st[s].op == ch_op_base || st[s].op == ch_op_base_push) top_table = std::max<int>(top_table, st[s].un.o1.table);
    }
    for (int s = 0; s <= top_table * 257 + 256; ++s) {
        const int op = st[s].op;
        if (op == ch_op_cont || op == ch_op_cont_push || op == ch_op_out1_cont) {
            const int target = s + st[s].un.o1c.offset;
            if (target > top_table * 257 + 256) lowest_spare = std::min(lowest_spare, target);
            else ADD_FAILURE() << "state " << s << " continues inside the tables at " << target;
        }
    }
    EXPECT_GT(lowest_spare, top_table * 257 + 256);
    EXPECT_LE(lowest_spare, 4000);
    EXPECT_GE(f, lowest_spare);
}

TEST_F(MapTable, LongResultsAreChainedThroughSpareStates) {
    load_with();
    const int braille = must_index("ISO_11548-1");
    auto map = build(braille, must_index("US-ASCII"));
    const ch_trans *st = map->un.trans;
    ASSERT_EQ(st[0x42].op, ch_op_out1_cont);
    EXPECT_EQ(st[0x42].un.o1c.c, 'U');
    const int first = 0x42 + st[0x42].un.o1c.offset;
    EXPECT_GT(first, 256);
    EXPECT_EQ(st[first].op, ch_op_out3_cont);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(st[first].un.o3.c), 3), "+28");
    EXPECT_EQ(st[first - 1].op, ch_op_out2_base);
    EXPECT_EQ(apply(*map, std::string("\x42\x00\xFF", 3)), "U+2842U+2800U+28FF");
    EXPECT_FALSE(map->out8bit);
}

// Fourteen braille characters that each start a table (an ASCII letter
// when followed by the last braille character), and braille to ASCII:
// each table's fail state spells the character's mnemonic "U+28XX" (three
// spare states), every later failed character takes two, and the room
// runs out at byte 66.
std::vector<Group> braille_groups(bool prefix_at_66) {
    std::vector<Group> groups;
    char name[8];
    for (int k = 0; k < 14; ++k) {
        snprintf(name, sizeof name, "U+28%02X", k);
        groups.push_back({{std::string(1, static_cast<char>('A' + k))}, {name, "U+28FF"}});
    }
    if (prefix_at_66) groups.push_back({{"Z"}, {"U+2842", "U+28FF"}});
    return groups;
}

struct RoomCase {
    const char *what;
    std::vector<Group> groups;
    const char *src, *dst;
    const char *reason;
};

void PrintTo(const RoomCase &c, std::ostream *os) { *os << c.what; }

class RunningOut : public MapTable, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(RunningOut, FailsWithItsTextAndLeavesIdentity) {
    load_with(GetParam().groups);
    auto map = build(must_index(GetParam().src), must_index(GetParam().dst), 0, 201);
    EXPECT_EQ(str(map->reason), GetParam().reason);
    EXPECT_EQ(map->converter, ch_use_identity);
    EXPECT_EQ(apply(*map, "abc"), "abc");
}

const std::vector<std::string> kSixteen = {"a", "b", "c", "d", "e", "f", "g", "h",
                                           "i", "j", "k", "l", "m", "n", "o", "p"};

INSTANTIATE_TEST_SUITE_P(
    Room, RunningOut,
    ::testing::Values(
        RoomCase{"result", braille_groups(false), "ISO_11548-1", "US-ASCII",
                 "not enough spare states to build mapping (do_result)"},
        RoomCase{"failstate", braille_groups(true), "ISO_11548-1", "US-ASCII",
                 "not enough spare states to build mapping (do_sub 1)"},
        RoomCase{"table", {{{"A:"}, kSixteen}}, "ISO-8859-1", "US-ASCII",
                 "not enough spare states to build mapping (do_sub 2)"},
        RoomCase{"unicodetable",
                 {{{"A!"}, [] {
                       std::vector<std::string> s = {"\"!"};
                       s.insert(s.end(), kSixteen.begin(), kSixteen.end());
                       return s;
                   }()}},
                 "T.61-8BIT", "UTF-8", "not enough spare states to build mapping (do_subu 2)"}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------
// Edge cases of single positions.

const char *const kEdgeSet =
    "&charset X-EDGE\n"
    "&duplicate 5 o\n"
    "&code 0\n"
    "a __ b ?? e' o: E'\n";

TEST_F(MapTable, SinglePositionsEdgeCases) {
    load_with(std::nullopt, kEdgeSet, "__ F8F0 a character that vanishes in table conversions\n");
    const int edge = must_index("X-EDGE"), ascii = must_index("US-ASCII");
    const struct {
        uint32_t flags;
        std::string in, out;
    } cases[] = {
        {0, std::string("\x00\x01\x02", 3), "ab"},  // "__" vanishes
        {0, "\x03", "??"},                          // "??" in the list
        {0, "\x07\xFF", "????"},                    // beyond the list
        {0, "\x04\x06", "e'E'"},                    // e and E acute spelled
        {1, "\x04\x06", "eE"},                      // letter-only mode
        {0, "\x05", "o"},                           // the extra position of an unconvertible character
        {1, "\x03\x01", "??"},
    };
    for (const auto &c : cases) {
        auto map = build(edge, ascii, c.flags);
        EXPECT_EQ(apply(*map, c.in), c.out) << hex(c.in) << " flags " << c.flags;
    }
}

TEST_F(MapTable, OutputStopsAtTheRoom) {
    load_with();
    auto map = build(must_index("ISO_11548-1"), must_index("US-ASCII"));
    EXPECT_EQ(apply(*map, "\x42\x42", 8), "U+2842U+");
    EXPECT_EQ(apply(*map, "\x42", 0), "");
}

// ---------------------------------------------------------------------
// A single-byte set with private-use characters to UTF-8.

TEST_F(MapTable, PrivateUseSourceToUtf8ComposesAsIconvDoes) {
    load_with();
    const int t61 = must_index("T.61-8BIT"), utf8 = must_index("UTF-8");
    Iconv to_utf8("UTF-8", "T.61-8BIT");
    auto map = build(t61, utf8);
    EXPECT_EQ(map->converter, ch_use_trans_map);
    EXPECT_TRUE(map->out8bit);
    EXPECT_EQ(apply(*map, "\xC1\x41"), "\xC3\x80");
    // A diacritic iconv cannot compose stays a private-use character.
    EXPECT_EQ(hex(apply(*map, "\xC1" "1")), hex("\xEE\x80\x82" "1"));
    int agreed = 0;
    for (int d = 0xC1; d <= 0xCF; ++d)
        for (int c = 'A'; c <= 'z'; ++c) {
            const std::string in{static_cast<char>(d), static_cast<char>(c)};
            if (auto want = to_utf8.convert(in)) {
                EXPECT_EQ(hex(apply(*map, in)), hex(*want)) << hex(in);
                ++agreed;
            }
        }
    EXPECT_GT(agreed, 150);
    for (int b = 0x20; b < 0x7F; ++b) {
        const std::string in(1, static_cast<char>(b));
        if (def(t61).unicode_values[b] == 0xFFFF) {  // the set's table leaves it out; iconv has it
            EXPECT_EQ(apply(*map, in), "??");
            continue;
        }
        EXPECT_EQ(apply(*map, in), *to_utf8.convert(in));
    }
}

// ---------------------------------------------------------------------
// The interpreter over code points (UTF-8 to a single-byte set).

class Utf8Run : public MapTable {
  protected:
    // A hand-made map into Latin-1: a to z themselves; U+01E4 and U+00E4
    // share bucket 0xE4, a chain of two value checks ending in a name;
    // every other bucket names its character.
    std::unique_ptr<ch_map> hand_made() {
        auto map = std::make_unique<ch_map>();
        ch_init_map(map.get());
        map->srccs = must_index("UTF-8");
        map->dstcs = must_index("ISO-8859-1");
        map->converter = ch_use_utf8_trans_map;
        ch_trans *st = map->un.trans;
        for (int s = 0; s < 256; ++s) st[s].op = ch_op_out_name;
        for (int s = 'a'; s <= 'z'; ++s) {
            st[s].op = ch_op_out1;
            st[s].un.o1.c = static_cast<uint8_t>(s);
        }
        const auto check = [&](int s, uint32_t v, int yes, int no) {
            st[s].op = ch_op_check_value;
            st[s].un.check.value = v;
            st[s].un.check.if_true = static_cast<uint16_t>(yes);
            st[s].un.check.if_false = static_cast<uint16_t>(no);
        };
        const auto out = [&](int s, uint8_t c) {
            st[s].op = ch_op_out1;
            st[s].un.o1.c = c;
        };
        check(0xE4, 0x1E4, 3990, 3999);  // U+01E4 is tested first
        check(3999, 0xE4, 4000, 3998);
        out(4000, 0xE4);
        out(3990, 'G');
        st[3998].op = ch_op_out_name;
        return map;
    }
};

TEST_F(Utf8Run, ValueChecksChainAndNamesFollow) {
    load_with();
    auto map = hand_made();
    const struct {
        const char *in, *out;
    } cases[] = {
        {"a\xC3\xA4z", "a\xE4z"},              // U+00E4 through two checks
        {"\xC7\xA4", "G"},                       // U+01E4 at the first check
        {"\xC4\xA4", "H>"},                      // U+0124 (bucket 0x24 holds no check): its mnemonic
        {"\xF0\x9F\x98\x80", "&1F600&"},         // above U+FFFF: every hex digit
        {"a\x80" "b", "a?b"},                    // a stray continuation byte
        {"a\xC3" "b", "a?b"},                    // a lead byte without its continuation
        {"a\xFF\xFE" "b", "a??b"},
        {"a\xE2\x82", "a??"},                    // cut off at the end
    };
    for (const auto &c : cases) EXPECT_EQ(hex(apply(*map, c.in)), hex(c.out)) << hex(c.in);
    // A value in the chain's bucket that no check takes and that has no
    // mnemonic: the ampersand form.
    uint32_t v = 0x2E4;
    while (ch_master_table->charnames[v] != 0) v += 0x100;
    char want[16];
    snprintf(want, sizeof want, "&%04X&", v);
    const std::string in = *Iconv("UTF-8", "UTF-32LE").convert(utf32(v));
    EXPECT_EQ(apply(*map, in), want);
}

TEST_F(Utf8Run, BuiltMapsRunAsIconvDoes) {
    load_with();
    const int latin1 = must_index("ISO-8859-1");
    auto map = std::make_unique<ch_map>();
    ch_init_map(map.get());
    if (ch_build_map(must_index("UTF-8"), latin1, map.get(), 0) != 9)
        GTEST_SKIP() << "the UTF-8 to single-byte builder is not in yet: " << str(map->reason);
    Iconv to_latin1("ISO-8859-1", "UTF-8");
    std::string text;
    for (uint32_t v = 0x20; v < 0x100; ++v)
        if (v < 0x7F || v >= 0xA0) text += *Iconv("UTF-8", "UTF-32LE").convert(utf32(v));
    EXPECT_EQ(hex(apply(*map, text)), hex(*to_latin1.convert(text)));
    EXPECT_EQ(apply(*map, "x\xE2\x82\xAC\xF0\x9F\x98\x80\x80y"), "xEu&1F600&?y");
}

}  // namespace
}  // namespace vorl::test
