// map_unicode_test.cc - conversion maps between the single-byte sets and
// UTF-8, a set's identity with itself and PostScript encoding vectors.
//
// glibc's iconv is the oracle for the characters: every byte of every set
// it knows to UTF-8, and every character such a set holds back from UTF-8.
// A character the destination lacks comes out as its name from the
// database's charnames (its mnemonic, else "&XXXX&"), spelled with the
// destination's characters, which iconv reads back.
// Ghostscript reads the encoding vectors.

#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map_kit.h"
#include "charset_fixture.h"
#include "iconv_kit.h"
#include "vorl/charset/map.h"

namespace vorl::test {
namespace {

constexpr uint16_t kUndefined = 0xFFFF;
const std::string kReplacement = "\xEF\xBF\xBD";

class MapUnicode : public CharsetDatabase {
  protected:
    void SetUp() override {
        VORL_CHARSET_NEED_TABLES();
        CharsetDatabase::SetUp();
        if (!extra_sets_.empty()) {
            std::ifstream in(source_tables() + "/charsets.txt", std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            write_table("charsets.txt", text + "\n" + extra_sets_);
        }
        ASSERT_EQ(load(), 9) << reply_text();
        utf8_ = index_of("UTF-8");
        ASSERT_GT(utf8_, 0);
    }

    static const ch_charset_def &def(int index) { return ch_master_table->charset_def[index - 1]; }
    static std::string name_of(int index) {
        shortvstring n;
        ch_index_to_name(index, &n);
        return str(n);
    }
    // The ordinary single-byte sets that iconv knows by their first name.
    static std::vector<int> iconv_sets() {
        std::vector<int> sets;
        for (int index = 1; index <= ch_master_table->charset_def_use; ++index) {
            if (def(index).special != 0 || def(index).count == 0) continue;
            if (Iconv("UTF-8", name_of(index)).ok()) sets.push_back(index);
        }
        return sets;
    }
    static std::unique_ptr<ch_map> build(int src, int dst, rp_replyval want = 9) {
        auto map = std::make_unique<ch_map>();
        ch_init_map(map.get());
        const rp_replyval r = ch_build_map(src, dst, map.get(), 0);
        EXPECT_EQ(r, want) << name_of(src) << " -> " << name_of(dst) << ": " << str(map->reason);
        return map;
    }
    static std::string apply(ch_map &map, const std::string &in, int room = 4096) {
        return map_kit::apply(map, in, room);
    }
    // The name a character comes out as in a set that lacks it, as UTF-8:
    // its mnemonic from charnames, else "&XXXX&"; characters the set does
    // not hold (iconv refuses them) left out.
    static std::string name_of_character(const Iconv &to_set, uint32_t v) {
        const ch_master_record &m = *ch_master_table;
        std::string name;
        if (const int32_t at = m.charnames[v]; at > 0) {
            name.assign(reinterpret_cast<const char *>(&m.chars[at - 1]), m.chars[at - 2]);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "&%04X&", static_cast<unsigned>(v));
            name = hex;
        }
        std::string held, one;
        for (char c : name)
            if (to_set.convert(std::string(1, c), &one)) held += c;
        return held;
    }

    int utf8_ = 0;
    std::string extra_sets_;  // definitions appended to charsets.txt before the load
};

TEST_F(MapUnicode, EveryByteOfEverySetGoesToUtf8AsIconvSays) {
    int sets = 0;
    std::map<std::string, int> differences;
    for (int index : iconv_sets()) {
        if (def(index).private_use) continue;  // a state table, not the Unicode table
        ++sets;
        const std::string name = name_of(index);
        auto map = build(index, utf8_);
        ASSERT_EQ(map->converter, ch_use_unicode_table) << name;
        Iconv oracle("UTF-8", name);
        std::string all, whole_in;
        bool high = false;
        for (int b = 0; b < 256; ++b) {
            const std::string in(1, static_cast<char>(b));
            whole_in += in;
            const std::string got = apply(*map, in);
            std::string want;
            if (!oracle.convert(in, &want)) want = kReplacement;  // iconv refuses: no character
            if (got != want) ++differences[name];
            for (unsigned char c : got) high = high || c >= 0x80;
            all += got;
        }
        EXPECT_EQ(apply(*map, whole_in), all) << name << ": bytes convert independently";
        EXPECT_EQ(map->out8bit != 0, high) << name;
    }
    EXPECT_GT(sets, 150);
    // glibc's converter modules and the charmaps disagree on these; the
    // TSCII bytes that stand for several code points are undefined in the
    // tables (U+FFFD here, the sequence from iconv).
    const std::map<std::string, int> known = {
        {"ibm1132", 1}, {"ibm1133", 1}, {"ibm1160", 4}, {"ibm1161", 4}, {"mac-cyrillic", 1}, {"tscii", 64},
    };
    EXPECT_EQ(differences, known);
}

TEST_F(MapUnicode, EveryCharacterASetHoldsComesBackFromUtf8AsIconvSays) {
    int sets = 0, characters = 0;
    std::map<std::string, int> differences;
    for (int index : iconv_sets()) {
        ++sets;
        const ch_charset_def &cs = def(index);
        const std::string name = name_of(index);
        auto map = build(utf8_, index);
        ASSERT_EQ(map->converter, ch_use_utf8_trans_map) << name;
        Iconv to_set(name, "UTF-8"), from_set("UTF-8", name);
        bool high = false;
        for (int i = 0; i < cs.count && i < 256; ++i) {
            const uint16_t v = cs.unicode_values[i];
            if (v == kUndefined) continue;
            high = high || i >= 128;
            ++characters;
            const std::string got = apply(*map, utf8(v));
            ASSERT_EQ(got.size(), 1u) << name << " U+" << std::hex << v;
            EXPECT_EQ(cs.unicode_values[static_cast<uint8_t>(got[0])], v) << name << " U+" << std::hex << v;
            if (v >= 0xE000 && v <= 0xF8FF) continue;  // private use: iconv has no such character
            std::string want, back;
            const bool same = to_set.convert(utf8(v), &want) && want == got;
            const bool round_trip = from_set.convert(got, &back) && back == utf8(v);
            if (!same || !round_trip) ++differences[name];
        }
        EXPECT_EQ(map->out8bit != 0, high) << name;
    }
    EXPECT_GT(sets, 150);
    EXPECT_GT(characters, 150 * 200);
    // Sets where glibc's module and the charmap disagree.  (ARMSCII-8 and
    // ISIRI-3342 repeat 7-bit characters in their upper half; the 7-bit
    // position is written, as iconv writes it.)
    const std::map<std::string, int> known = {
        {"iso-ir-90", 3}, {"mac-cyrillic", 1},
    };
    EXPECT_EQ(differences, known);
}

TEST_F(MapUnicode, CharactersASetLacksComeOutByName) {
    // Every character with a name, and a few without, into every set that
    // lacks it.
    std::vector<uint32_t> sample = {0x4E00, 0x2603, 0xAC00, 0x0F00};
    for (uint32_t v = 1; v < 0xFFFF; ++v)
        if (ch_master_table->charnames[v] > 0) sample.push_back(v);
    int checked = 0;
    for (int index : iconv_sets()) {
        const ch_charset_def &cs = def(index);
        const std::string name = name_of(index);
        std::set<uint32_t> held(cs.unicode_values, cs.unicode_values + 256);
        auto map = build(utf8_, index);
        Iconv to_set(name, "UTF-8"), from_set("UTF-8", name);
        int wrong = 0;
        for (uint32_t v : sample) {
            if (held.count(v)) continue;
            ++checked;
            // What the set's bytes say, read back by iconv.
            const std::string got = apply(*map, utf8(v)), want = name_of_character(to_set, v);
            std::string read;
            if ((!from_set.convert(got, &read) || read != want) && wrong++ < 3)
                ADD_FAILURE() << name << " U+" << std::hex << v << ": " << hex(got) << "reads as '" << read
                              << "', not '" << want << "'";
        }
    }
    EXPECT_GT(checked, 150 * 1000);
}

TEST_F(MapUnicode, NamesAreSpelledWithTheDestinationsCharacters) {
    struct Case {
        const char *set;
        uint32_t v;
        std::string want;
    };
    const Case cases[] = {
        {"ISO-8859-1", 0x20AC, "Eu"},        // euro sign: its mnemonic
        {"US-ASCII", 0x00E4, "a:"},          // a with diaeresis
        {"ISO-8859-1", 0x4E00, "&4E00&"},    // no position and no name: four hex digits
        {"IBM037", 0x20AC, "\xC5\xA4"},      // E and u in EBCDIC
        {"IBM037", 0x4E00, "\x50\xF4\xC5\xF0\xF0\x50"},
    };
    for (const Case &c : cases) {
        auto map = build(utf8_, index_of(c.set));
        EXPECT_EQ(hex(apply(*map, "x" + utf8(c.v))), hex(apply(*map, "x") + c.want)) << c.set;
    }
}

TEST_F(MapUnicode, ASevenBitCharacterAtItsOwnPositionIsTestedBeforeItsCopies) {
    const int armscii = index_of("ARMSCII-8");
    ASSERT_GT(armscii, 0);
    const ch_charset_def &cs = def(armscii);
    // Left parenthesis stands at 0x28 and at 0xA5 (iconv agrees).
    ASSERT_EQ(cs.unicode_values[0x28], 0x28);
    ASSERT_EQ(cs.unicode_values[0xA5], 0x28);
    Iconv from_set("UTF-8", "ARMSCII-8");
    std::string a, b;
    ASSERT_TRUE(from_set.convert("\x28", &a) && from_set.convert("\xA5", &b));
    ASSERT_EQ(a, "(");
    ASSERT_EQ(b, "(");

    auto map = build(utf8_, armscii);
    EXPECT_EQ(hex(apply(*map, "(")), "28 ");
    // The bucket of 0x28 tests the value and emits the byte at its own
    // position; its false branch leads to the test of the copy at 0xA5,
    // and the chain ends with the character's name.
    const ch_trans *t = map->un.trans;
    const ch_trans &bucket = t[0x28];
    ASSERT_EQ(bucket.op, ch_op_check_value);
    EXPECT_EQ(bucket.un.check.value, 0x28u);
    ASSERT_GT(bucket.un.check.if_true, 256);
    EXPECT_EQ(t[bucket.un.check.if_true].op, ch_op_out1);
    EXPECT_EQ(t[bucket.un.check.if_true].un.o1.c, 0x28);
    int state = bucket.un.check.if_false, tests = 1;
    std::vector<int> bytes;
    while (t[state].op == ch_op_check_value && tests < 300) {
        ++tests;
        if (t[state].un.check.value == 0x28) bytes.push_back(t[t[state].un.check.if_true].un.o1.c);
        state = t[state].un.check.if_false;
    }
    EXPECT_EQ(t[state].op, ch_op_out_name);
    EXPECT_EQ(bytes, std::vector<int>{0xA5});
}

TEST_F(MapUnicode, RestrictedIdentityWritesTwoQuestionMarksForUndefinedBytes) {
    struct Case {
        const char *set;
        std::string in;
        int room;
        std::string want;
    };
    const Case cases[] = {
        {"ISO-8859-3", "a\xA5" "b", 100, "a??b"},   // 0xA5 is undefined in Latin-3
        {"US-ASCII", "\x80x\xFF", 100, "??x??"},
        {"EBCDIC-US", "\xC1\x41", 100, "\xC1\x6F\x6F"},  // EBCDIC's question mark is 0x6F
        {"INIS", "A!B", 100, "AB"},                 // a set without a question mark drops it
        {"ISO-8859-3", "\xA5\xA5", 3, "???"},        // the room holds
        {"ISO-8859-1", "abcde", 3, "abc"},
    };
    for (const Case &c : cases) {
        const int index = index_of(c.set);
        ASSERT_GT(index, 0) << c.set;
        auto map = build(index, index);
        EXPECT_EQ(map->converter, ch_use_restricted_identity) << c.set;
        EXPECT_EQ(map->out8bit != 0, def(index).count > 128) << c.set;
        EXPECT_EQ(hex(apply(*map, c.in, c.room)), hex(c.want)) << c.set;
    }
}

TEST_F(MapUnicode, UnicodeTableWritesReplacementForUndefinedBytesAndKeepsRealNul) {
    struct Case {
        const char *set;
        std::string in;
        int room;
        std::string want;
    };
    const Case cases[] = {
        {"US-ASCII", std::string("\x00" "A\x80", 3), 100, std::string("\x00" "A", 2) + kReplacement},
        // ISIRI-3342 carries NUL at 0x80 as well as at 0 (iconv agrees).
        {"ISIRI-3342", std::string("\x80\x00", 2), 100, std::string("\x00\x00", 2)},
        {"ISO-8859-3", "\xA5", 100, kReplacement},
        {"ISO-8859-1", "\xE9\xE9\xE9", 5, "\xC3\xA9\xC3\xA9"},  // only whole characters
        {"ISO-8859-1", "abcde", 3, "abc"},
    };
    for (const Case &c : cases) {
        auto map = build(index_of(c.set), utf8_);
        ASSERT_EQ(map->converter, ch_use_unicode_table) << c.set;
        EXPECT_EQ(hex(apply(*map, c.in, c.room)), hex(c.want)) << c.set;
    }
    Iconv isiri("UTF-8", "ISIRI-3342");
    std::string nul;
    ASSERT_TRUE(isiri.convert("\x80", &nul));
    EXPECT_EQ(nul, std::string(1, '\0'));
}

// Every room from nothing to more than the whole output: a character goes
// in only whole, so a form that no longer fits is left out (a later,
// shorter one may still fit), wherever the cut falls: inside a 2- or
// 3-byte form, or where a fast path over several characters would run.
TEST_F(MapUnicode, EveryRoomTakesOnlyWholeCharacters) {
    struct Case {
        const char *from, *to;
        std::string in;
    };
    std::string latin1;
    for (int i = 0; i < 40; ++i) latin1 += (i % 3 == 0) ? "\xE9" : (i % 5 == 0 ? "\xA4" : "ab");
    std::string utf8;
    ASSERT_TRUE(Iconv("UTF-8", "ISO-8859-1").convert(latin1, &utf8));
    const Case cases[] = {{"ISO-8859-1", "UTF-8", latin1}, {"UTF-8", "ISO-8859-2", utf8},
                          {"ISO-8859-1", "ISO-8859-2", latin1}};
    for (const Case &c : cases) {
        auto map = build(index_of(c.from), index_of(c.to));
        const std::string whole = apply(*map, c.in);
        const bool to_utf8 = std::string(c.to) == "UTF-8";
        std::vector<std::string> characters;
        for (unsigned char b : whole)
            if (characters.empty() || !to_utf8 || (b & 0xC0) != 0x80) characters.emplace_back(1, static_cast<char>(b));
            else characters.back() += static_cast<char>(b);
        for (int room = 0; room <= static_cast<int>(whole.size()) + 2; ++room) {
            std::string want;
            for (const std::string &ch : characters)
                if (want.size() + ch.size() <= static_cast<size_t>(room)) want += ch;
            EXPECT_EQ(hex(apply(*map, c.in, room)), hex(want)) << c.from << " -> " << c.to << " room " << room;
        }
    }
}

TEST_F(MapUnicode, Out8bitFollowsTheBytesAMapCanWrite) {
    struct Case {
        const char *src, *dst;
        bool out8bit;
    };
    const Case cases[] = {
        {"ISO-8859-1", "UTF-8", true},
        {"US-ASCII", "UTF-8", true},  // its undefined upper half becomes U+FFFD
        {"UTF-8", "US-ASCII", false},
        {"UTF-8", "ISO-8859-1", true},
        {"US-ASCII", "US-ASCII", true},  // a list of 256 positions
    };
    for (const Case &c : cases) {
        auto map = build(index_of(c.src), index_of(c.dst));
        EXPECT_EQ(map->out8bit != 0, c.out8bit) << c.src << " -> " << c.dst;
    }
}

TEST_F(MapUnicode, BuildFailuresLeaveAnIdentityMapAndAReason) {
    const int ascii = index_of("US-ASCII"), unknown8 = index_of("UNKNOWN-8BIT");
    ASSERT_GT(unknown8, 0);
    ASSERT_EQ(def(unknown8).special, 8);
    const int beyond = ch_master_table->charset_def_use + 1;
    struct Case {
        int src, dst;
        const char *reason;
    };
    const Case cases[] = {
        {unknown8, ascii, "unable to build map between these two charsets"},  // key 800
        {0, ascii, "illegal source character set"},
        {-1, ascii, "illegal source character set"},
        {beyond, ascii, "illegal source character set"},
        {ascii, 0, "illegal destination character set"},
        {utf8_, beyond, "illegal destination character set"},
    };
    for (const Case &c : cases) {
        auto map = build(c.src, c.dst, RP_NO);
        EXPECT_EQ(str(map->reason), c.reason) << c.src << " -> " << c.dst;
        EXPECT_EQ(map->converter, ch_use_identity);
        EXPECT_TRUE(map->out8bit);
        EXPECT_EQ(apply(*map, "abcde", 3), "abc");
    }
    // UTF-8 to itself is the plain identity: the room holds.
    auto same = build(utf8_, utf8_);
    EXPECT_EQ(same->converter, ch_use_identity);
    EXPECT_EQ(apply(*same, "abcde", 3), "abc");
}

// ---- encoding vectors ----

struct Lines {
    std::vector<std::string> lines;
    size_t stop_after = 0;  // 0: never
};

rp_replyval collect_line(void *context1, const bigvstring *line, int32_t flags) {
    auto *c = static_cast<Lines *>(context1);
    EXPECT_EQ(flags, 0);
    c->lines.emplace_back(line->body, static_cast<size_t>(line->length));
    return c->stop_after != 0 && c->lines.size() >= c->stop_after ? RP_NO : RP_OK;
}

std::vector<std::string> vector_lines(int index, const char *encoding_name) {
    Lines c;
    const vstring name = vs(encoding_name);
    EXPECT_EQ(ch_build_encoding_vector(index, &name, &c, collect_line), RP_OK);
    return c.lines;
}

class EncodingVector : public MapUnicode {
  protected:
    void SetUp() override {
        // A small set: three characters from code 65, the third without a glyph.
        extra_sets_ = "&charset VECTEST-SMALL\n&code 65\nA B ??\n";
        MapUnicode::SetUp();
    }
};

TEST_F(EncodingVector, SmallSetGivesExactLines) {
    const int index = index_of("VECTEST-SMALL");
    ASSERT_GT(index, 0);
    const std::vector<std::string> lines = vector_lines(index, "Vec");
    ASSERT_EQ(lines.size(), 256u);
    for (int code = 0; code < 256; ++code) {
        const char *glyph = code == 65 ? " /A put\n" : code == 66 ? " /B put\n" : code == 67 ? " /questiondown put\n"
                                                                                               : " /.notdef put\n";
        EXPECT_EQ(lines[static_cast<size_t>(code)], "Vec " + std::to_string(code) + glyph);
    }
}

TEST_F(EncodingVector, StopsAtTheWritersFirstBadReply) {
    Lines c;
    c.stop_after = 3;
    const vstring name = vs("Vec");
    EXPECT_EQ(ch_build_encoding_vector(index_of("ISO-8859-1"), &name, &c, collect_line), RP_NO);
    EXPECT_EQ(c.lines.size(), 3u);
    EXPECT_EQ(ch_build_encoding_vector(0, &name, &c, collect_line), RP_NO);
    EXPECT_EQ(c.lines.size(), 3u);
}

TEST_F(EncodingVector, GhostscriptDefinesEveryVector) {
    VORL_REQUIRE_PEER(run_command("gs --version >/dev/null 2>&1 && echo yes") == "yes\n",
                      "ghostscript (gs) not installed");
    std::string ps, all;
    for (int index = 1; index <= ch_master_table->charset_def_use; ++index) {
        if (def(index).special != 0) continue;
        const std::string vec = "V" + std::to_string(index);
        ps += "/" + vec + " 256 array def\n";
        for (const std::string &line : vector_lines(index, vec.c_str())) ps += line;
        all += vec + " ";
    }
    // Every entry of every vector is a name; a few glyphs printed.
    ps += "[ " + all + "] { { type /nametype ne { (not a name) = quit } if } forall } forall\n";
    const int latin1 = index_of("ISO-8859-1"), small = index_of("VECTEST-SMALL");
    for (const char *code : {"233", "65", "32"}) ps += "V" + std::to_string(latin1) + " " + code + " get ==\n";
    for (const char *code : {"64", "65", "66", "67"}) ps += "V" + std::to_string(small) + " " + code + " get ==\n";
    const std::string path = inst().root() + "/vectors.ps";
    {
        std::ofstream f(path);
        f << ps;
    }
    int status = -1;
    const std::string out = run_command("gs -q -dNOSAFER -dBATCH -dNODISPLAY '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "/eacute\n/A\n/space\n/.notdef\n/A\n/B\n/questiondown\n");
}

}  // namespace
}  // namespace vorl::test
