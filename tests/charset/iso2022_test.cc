// iso2022_test.cc - the ISO 2022 decoder (maps from the ISO-2022 set to a
// single-byte or UTF-8 destination): designations, invocations and single
// shifts, controls, the state kept between calls, long runs, and the build
// failure of the G0 map.  glibc's iconv is the oracle: its ISO-2022-JP-2
// decoder for text with Latin-1 and Greek in G2, its ISO-8859-1 decoder
// for a 96-character set in GR.

#include <errno.h>
#include <iconv.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "charset_fixture.h"
#include "iconv_kit.h"
#include "vorl/charset/map.h"

namespace vorl::test {
namespace {

// Whole text through iconv; fails the case when iconv refuses it.
std::string iconv_text(const char *from, const char *to, const std::string &in) {
    auto out = convert_text(from, to, in);
    if (!out) ADD_FAILURE() << "iconv refused the text from " << from << " to " << to;
    return out.value_or(std::string());
}

// A map record (large) that disposes itself.
struct Map {
    std::unique_ptr<ch_map> m = std::make_unique<ch_map>();
    Map() { ch_init_map(m.get()); }
    ~Map() { ch_dispose_map(m.get()); }
    ch_map *operator->() { return m.get(); }
    ch_iso2022_state &st() { return m->un.iso2022; }
};

// The text of the ISO-2022-JP-2 cases: ASCII, Latin-1 through ESC . A and
// Greek through ESC . F, each G2 character after ESC N.
const std::vector<std::string> kG2Texts = {
    "plain ascii only",
    "Caf\x1b.A\x1bNi au lait, na\x1bNove",
    "\x1b.A\x1bN \x1bN!\x1bN\x7f\x1bNA end",  // the ends of the 96 positions
    "\x1b.F\x1bNa\x1bNb\x1bNc = abc\r\n\x1bN6 tail",  // G2 lasts past a line end
    "mix \x1b.A\x1bN_\x1b.F\x1bN_\x1b.A\x1bN\x7f\x1b.F\x1bNw!",
    "8-bit after SS2: \x1b.A\x1bN\xc9t\x1bN\xe9",  // the byte loses its high bit
};

// The same texts without Greek, for a Latin-1 destination.
const std::vector<std::string> kLatin1Texts = {kG2Texts[0], kG2Texts[1], kG2Texts[2], kG2Texts[5]};

class Iso2022 : public CharsetDatabase {
  protected:
    void SetUp() override {
        VORL_CHARSET_NEED_TABLES();
        CharsetDatabase::SetUp();
    }

    // Loads the committed tables.  They give the 96-character sets only
    // their G1 escapes (ESC - F); ISO-2022-JP-2 designates Latin-1 and
    // Greek into G2 (ESC . A, ESC . F), so those two escapes are added.
    // Without US-ASCII the set keeps no name "US-ASCII".
    void load_tables(bool with_us_ascii = true) {
        std::ifstream in(source_tables() + "/charsets.txt");
        std::ostringstream out;
        std::string line, current;
        while (std::getline(in, line)) {
            if (!with_us_ascii && line == "&alias US-ASCII") continue;
            out << line << '\n';
            if (line.rfind("&charset ", 0) == 0) current = line.substr(9);
            if (current == "ISO-8859-1" && line == "&g1esc 2D41") out << "&g2esc 2E41\n";
            if (current == "ISO-8859-7" && line == "&g1esc 2D46") out << "&g2esc 2E46\n";
        }
        write_table("charsets.txt", out.str());
        ASSERT_EQ(load(), 9) << reply_text();
        iso_ = index_of("ISO-2022");
        utf8_ = index_of("UTF-8");
        latin1_ = index_of("ISO-8859-1");
        ASSERT_GT(iso_, 0);
        ASSERT_GT(utf8_, 0);
        ASSERT_GT(latin1_, 0);
    }

    // A built map from the ISO-2022 set to a destination.
    void build(Map &map, int dst, uint32_t flags = 0) {
        ASSERT_EQ(ch_build_map(iso_, dst, map.m.get(), flags), 9) << str(map->reason);
        ASSERT_EQ(map->converter, ch_use_iso_2022_map);
    }

    // One call; a negative room restarts the decoder.
    static std::string apply(Map &map, const std::string &in, int32_t room = 65536) {
        std::string out(static_cast<size_t>(room < 0 ? -room : room), '\0');
        int32_t len = -1;
        ch_apply_map(in.data(), static_cast<int32_t>(in.size()), out.data(), &len, room, map.m.get());
        out.resize(static_cast<size_t>(len));
        return out;
    }

    int iso_ = 0, utf8_ = 0, latin1_ = 0;
};

TEST_F(Iso2022, BuildStartsWithUsAsciiInG0AndNothingElse) {
    load_tables();
    for (int dst : {utf8_, latin1_}) {
        Map map;
        build(map, dst);
        EXPECT_EQ(map.st().regions[ch_g0], ch_master_table->us_ascii_index);
        ASSERT_NE(map.st().maps[ch_g0], nullptr);
        EXPECT_EQ(map.st().maps[ch_g0]->srccs, ch_master_table->us_ascii_index);
        EXPECT_EQ(map.st().maps[ch_g0]->dstcs, dst);
        for (int r = ch_g1; r <= ch_g3; ++r) {
            EXPECT_EQ(map.st().regions[r], -1);
            EXPECT_EQ(map.st().maps[r], nullptr);
        }
        EXPECT_EQ(map.st().leftset, ch_g0);
        EXPECT_EQ(map.st().rightset, ch_g1);
        for (uint8_t byte : map.st().irfound) EXPECT_EQ(byte, 0);
    }
    Map latin1, utf8;
    build(latin1, latin1_);
    build(utf8, utf8_);
    EXPECT_TRUE(latin1->out8bit);  // 256 positions
    EXPECT_TRUE(utf8->out8bit);    // no list, but multi-byte text
}

TEST_F(Iso2022, G2Latin1AndGreekDecodeAsIconvDoes) {
    load_tables();
    Map to_utf8, to_latin1;
    build(to_utf8, utf8_);
    build(to_latin1, latin1_);
    for (const std::string &text : kG2Texts)
        EXPECT_EQ(apply(to_utf8, text, -65536), iconv_text("ISO-2022-JP-2", "UTF-8", text)) << text;
    for (const std::string &text : kLatin1Texts)
        EXPECT_EQ(apply(to_latin1, text, -65536), iconv_text("ISO-2022-JP-2", "ISO-8859-1", text)) << text;
}

// ESC - A puts Latin-1 into G1, which stands in GR: the model is the text
// without its escape sequences read as ISO-8859-1.
TEST_F(Iso2022, LatinOneInGrDecodesAsTheTextWithoutEscapes) {
    load_tables();
    struct Case {
        std::string text, model;
    } cases[] = {
        {"\x1b(Bab \x1b-A\xe9t\xe9 \xa0\xa1\xff!", "ab \xe9t\xe9 \xa0\xa1\xff!"},
        {"\x1b-A\xc0\xc1\xc2\r\nnext \xfe\xfd", "\xc0\xc1\xc2\r\nnext \xfe\xfd"},
    };
    Map to_utf8, to_latin1;
    build(to_utf8, utf8_);
    build(to_latin1, latin1_);
    for (const Case &c : cases) {
        EXPECT_EQ(apply(to_utf8, c.text, -65536), iconv_text("ISO-8859-1", "UTF-8", c.model)) << c.text;
        EXPECT_EQ(apply(to_latin1, c.text, -65536), c.model) << c.text;
    }
}

// Text fed in two pieces, split at every point (inside escape sequences
// and between a single shift and its character too), or byte by byte,
// comes out as from one call.
TEST_F(Iso2022, PiecesSplitAnywhereGiveTheOutputOfOneCall) {
    load_tables();
    std::vector<std::string> texts = kG2Texts;
    texts.push_back("\x1b-A\xe9t\xe9\x0e\x41\x0f\x41\x1b$B\x1b\x44z");
    Map map;
    build(map, utf8_);
    for (const std::string &text : texts) {
        const std::string whole = apply(map, text, -65536);
        for (size_t i = 0; i <= text.size(); ++i) {
            std::string pieces = apply(map, text.substr(0, i), -65536);
            pieces += apply(map, text.substr(i));
            EXPECT_EQ(pieces, whole) << "split at " << i << " of " << text;
        }
        std::string bytes = apply(map, "", -65536);
        for (char c : text) bytes += apply(map, std::string(1, c));
        EXPECT_EQ(bytes, whole) << text;
    }
}

TEST_F(Iso2022, DesignationsLastUntilARestart) {
    load_tables();
    Map map;
    build(map, latin1_);
    EXPECT_EQ(apply(map, "\x1b-A"), "");
    EXPECT_EQ(map.st().regions[ch_g1], latin1_);
    EXPECT_EQ(apply(map, "\xc1"), "\xc1");  // G1 still Latin-1
    EXPECT_EQ(apply(map, "\x0e\x41\x0f\x41"), "\xc1" "A");  // SO invokes G1 into GL, SI G0
    EXPECT_EQ(apply(map, "\x0e"), "");
    EXPECT_EQ(apply(map, "\x41"), "\xc1");  // the invocation lasts too
    // A negative room restarts: G1 holds no set, GL is G0 again, and a GR
    // byte without a set comes out as its 7-bit value.
    EXPECT_EQ(apply(map, "\xc1\x41", -64), "AA");
    EXPECT_EQ(map.st().regions[ch_g1], -1);
    EXPECT_EQ(map.st().leftset, ch_g0);
    EXPECT_EQ(map.st().rightset, ch_g1);
    EXPECT_EQ(map.st().regions[ch_g0], ch_master_table->us_ascii_index);
    // So does the flag, on every call.
    Map restarting;
    build(restarting, latin1_, CH_FLAG_ISO2022_RESTART);
    EXPECT_EQ(apply(restarting, "\x1b-A\xc1"), "\xc1");
    EXPECT_EQ(apply(restarting, "\xc1"), "A");
}

TEST_F(Iso2022, EscapesThatDesignateNothing) {
    load_tables();
    Map map;
    build(map, latin1_);
    // ESC $ B is no designation of ours: ESC, then "$" and "B" as text.
    EXPECT_EQ(apply(map, "a\x1b$Bc", -64), "a\x1b$Bc");
    // A tail the escape table lacks designates US-ASCII.
    EXPECT_EQ(apply(map, "\x1b-A\x1b-Z\xc1\xe2", -64), "Ab");
    EXPECT_EQ(map.st().regions[ch_g1], ch_master_table->us_ascii_index);
    EXPECT_EQ(ch_master_table->esc_table[0x2D5A - CH_ESC_TABLE_FIRST], -1);
}

// ESC Fe is the C1 control 0x80 + (F - 0x40): the destination's own
// position for it, else its name spelled in the destination.
TEST_F(Iso2022, EscFeIsAnOneControl) {
    load_tables();
    Map to_latin1, to_utf8;
    build(to_latin1, latin1_);
    build(to_utf8, utf8_);
    EXPECT_EQ(apply(to_latin1, "a\x1b" "Db", -64), "a\x84" "b");
    EXPECT_EQ(apply(to_latin1, "a\x1b_b\x1b@c", -64), "a\x9f" "b\x80" "c");
    EXPECT_EQ(apply(to_utf8, "a\x1b" "Db", -64), "aINb");  // U+0084 is IN
    // C0 controls stay; 0x8E and 0x8F vanish.
    EXPECT_EQ(apply(to_latin1, "a\tb\x8e\x8f\x85", -64), "a\tb\x85");
}

// A run longer than the decoder's pending run, in GR, expanding twice
// into UTF-8: only the caller's room cuts it.
TEST_F(Iso2022, LongRunsAreCutOnlyByTheRoom) {
    load_tables();
    std::string latin;
    for (int i = 0; i < 3 * CH_ISO2022_RUN / 2; ++i) latin += static_cast<char>(0xA0 + i % 96);
    const std::string text = "\x1b-A" + latin;
    const std::string want = iconv_text("ISO-8859-1", "UTF-8", latin);
    Map to_utf8, to_latin1;
    build(to_utf8, utf8_);
    build(to_latin1, latin1_);
    EXPECT_EQ(apply(to_utf8, text, -100000), want);
    EXPECT_EQ(apply(to_latin1, text, -100000), latin);
    // A room of an odd length ends before the character that would not fit.
    EXPECT_EQ(apply(to_utf8, text, -15001), want.substr(0, 15000));
}

TEST_F(Iso2022, DesignatedSetsAreNotedByTheirIsoIrNumbers) {
    load_tables();
    // The registration numbers that charsets.txt gives the sets.
    struct Case {
        std::string escapes;
        std::set<int> irnums;
    } cases[] = {
        {"\x1b-A", {100}},
        {"\x1b.F", {126}},
        {"\x1b(B", {6}},  // noted even though G0 already holds US-ASCII
        {"\x1b-A\x1b.F\x1b(B\x1b-A", {6, 100, 126}},
        {"\x1b-Z", {}},
    };
    for (const Case &c : cases) {
        Map map;
        build(map, latin1_);
        apply(map, c.escapes);
        for (int n = 0; n < 1000; ++n) {
            const bool bit = (map.st().irfound[n / 8] >> (7 - n % 8)) & 1;
            EXPECT_EQ(bit, c.irnums.count(n) == 1) << "ISO-IR " << n << " after " << c.escapes;
        }
    }
}

// Without a set named US-ASCII the G0 map cannot be built.
TEST_F(Iso2022, AFailedG0BuildNamesTheRecursiveCall) {
    load_tables(false);
    ASSERT_EQ(ch_master_table->us_ascii_index, -1);
    Map map;
    EXPECT_EQ(ch_build_map(iso_, latin1_, map.m.get(), 0), 201);
    EXPECT_EQ(str(map->reason), "illegal source character set - in recursive ch_build_map call");
    EXPECT_EQ(map->converter, ch_use_identity);
    EXPECT_EQ(map.st().maps[ch_g0], nullptr);
    EXPECT_EQ(apply(map, "a\x1b-A"), "a\x1b-A");  // identity
}

TEST_F(Iso2022, DisposeFreesTheRegionMaps) {
    load_tables();
    Map map;
    build(map, latin1_);
    apply(map, "\x1b-A\x1b.F\x1b/A");
    for (int r = ch_g0; r <= ch_g3; ++r) EXPECT_NE(map.st().maps[r], nullptr) << r;
    ch_dispose_map(map.m.get());
    EXPECT_EQ(map->converter, ch_use_identity);
    for (int r = ch_g0; r <= ch_g3; ++r) EXPECT_EQ(map.st().maps[r], nullptr) << r;
}

}  // namespace
}  // namespace vorl::test
