// translate_test.cc - translate in filter code: the conversion map kept in
// the submission context, the pieces a string is converted in, and the
// result against iconv's conversion of the same text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "charset/iconv_kit.h"
#include "sieve/filter_run_kit.h"
#include "support/filter_message.h"
#include "support/testkit.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/config/master.h"
#include "vorl/sieve/filter.h"

using vorl::test::FilterMessage;
using vorl::test::FilterOutcome;
using vorl::test::hex;
using vorl::test::str;

namespace {

// Texts the filter code reads as the external variables "text0", "text1"
// and so on, any bytes included; they stay the test's.
class Inputs {
  public:
    ~Inputs() {
        for (auto &[name, v] : values_) sy_dispose_value(&v);
        values_.clear();
    }
    void set(const std::string &name, const std::string &text) {
        auto it = values_.find(name);
        if (it != values_.end()) sy_dispose_value(&it->second);
        sy_value v;
        vorl::sieve::sy_set_string(&v, text);
        values_[name] = v;
    }
    void set_list(const std::string &name, const std::vector<std::string> &elements) {
        auto it = values_.find(name);
        if (it != values_.end()) sy_dispose_value(&it->second);
        sy_value v{};
        v.tvalue = sy_list_type;
        v.un.lvalue = nullptr;
        v.un.llength = 0;
        v.un.lattr = ' ';
        for (const std::string &e : elements) vorl::sieve::sy_list_append(&v, e);
        values_[name] = v;
    }
    static int32_t lookup(sy_eval_context *, const vstring *name, sy_value *value, vstring *) {
        auto it = current->values_.find(str(*name));
        if (it == current->values_.end()) return 0;
        *value = it->second;
        return 1;
    }
    static Inputs *current;

  private:
    std::map<std::string, sy_value> values_;
};
Inputs *Inputs::current = nullptr;

class Translate : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.start_site_a());
        Inputs::current = &inputs_;
        filter_ = mm_init_eval_context(64, 3, Inputs::lookup, message_.context());
        ASSERT_NE(filter_, nullptr);
    }
    void TearDown() override {
        mm_dispose_eval_context(&filter_);
        Inputs::current = nullptr;
        mm_end(TRUE);
    }
    // translate of text from one charset into another, through filter code.
    FilterOutcome translate(const std::string &text, const std::string &from, const std::string &to) {
        inputs_.set("text0", text);
        return run("translate(text0, \"" + from + "\", \"" + to + "\");");
    }
    FilterOutcome run(const std::string &code) { return vorl::test::QuickFilter::run_in(&filter_, code); }
    ch_map *map() { return message_.context()->mm_charset_map; }
    static int32_t index(const char *name) {
        vstring n = vorl::test::vs(name);
        return ch_find_charset(&n);
    }

    vorl::test::Installation inst_;
    FilterMessage message_{"Subject: translate\r\n\r\nbody\r\n"};
    Inputs inputs_;
    mm_eval_context *filter_ = nullptr;
};

std::string latin1_sample() {
    std::string s = "Caf\xE9 cr\xE8me, na\xEFve, ";
    for (int c = 0xA0; c <= 0xFF; ++c) s += static_cast<char>(c);
    return s + " end.";
}

TEST_F(Translate, TheMapIsBuiltOncePerPair) {
    EXPECT_EQ(map(), nullptr);
    FilterOutcome first = translate("Caf\xE9", "ISO-8859-1", "UTF-8");
    ASSERT_TRUE(first.ok) << first;
    EXPECT_EQ(first.value, "Caf\xC3\xA9");
    ch_map *kept = map();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->srccs, index("ISO-8859-1"));
    EXPECT_EQ(kept->dstcs, index("UTF-8"));
    // A build would clear the map's reason: mark it and see it stay.
    initstrings(&kept->reason, "built once");
    FilterOutcome second = translate("na\xEFve", "iso_8859-1", "utf8"); // other names, same pair
    ASSERT_TRUE(second.ok) << second;
    EXPECT_EQ(second.value, "na\xC3\xAFve");
    EXPECT_EQ(map(), kept);
    EXPECT_EQ(str(kept->reason), "built once");
    // Another pair builds again, into the same map.
    FilterOutcome third = translate("na\xC3\xAFve", "UTF-8", "ISO-8859-1");
    ASSERT_TRUE(third.ok) << third;
    EXPECT_EQ(third.value, "na\xEFve");
    EXPECT_EQ(map(), kept);
    EXPECT_EQ(kept->srccs, index("UTF-8"));
    EXPECT_EQ(kept->dstcs, index("ISO-8859-1"));
    EXPECT_EQ(str(kept->reason), "");
}

TEST_F(Translate, NumbersConvertTheirText) {
    FilterOutcome n = run("translate(42, \"ISO-8859-1\", \"UTF-8\");");
    ASSERT_TRUE(n.ok) << n;
    EXPECT_EQ(n.value, "42");
    FilterOutcome typed = run("x = translate(-7, \"UTF-8\", \"ISO-8859-15\"); x + \"!\";");
    ASSERT_TRUE(typed.ok) << typed;
    EXPECT_EQ(typed.value, "-7!"); // a string: + appends
}

TEST_F(Translate, ListsConvertElementByElement) {
    inputs_.set_list("list0", {"Caf\xE9", "", "\xFC" "ber"});
    FilterOutcome o = run("translate(list0, \"ISO-8859-1\", \"UTF-8\");");
    ASSERT_TRUE(o.ok) << o;
    EXPECT_EQ(o.value, "Caf\xC3\xA9,,\xC3\xBC" "ber");
}

// The result is iconv's conversion of the whole text, long texts with
// many pieces included.
TEST_F(Translate, AgreesWithIconv) {
    std::string latin1;
    for (int k = 0; k < 6; ++k) latin1 += latin1_sample();
    std::string latin9 = latin1;
    for (char &c : latin9)
        if (c == '\xA4' || c == '\xA6' || c == '\xA8' || c == '\xB4' || c == '\xB8' || c == '\xBC' || c == '\xBD' ||
            c == '\xBE')
            c = 'x'; // keep to the characters both sets share ... and add the euro sign
    latin9 += " 5 \xA4";
    const std::string utf8 = *vorl::test::convert_text("ISO-8859-1", "UTF-8", latin1);
    struct Case { const char *from, *to; std::string text; } cases[] = {
        {"ISO-8859-1", "UTF-8", latin1},
        {"UTF-8", "ISO-8859-1", utf8},
        {"ISO-8859-15", "UTF-8", latin9},
        {"UTF-8", "ISO-8859-15", *vorl::test::convert_text("ISO-8859-15", "UTF-8", latin9)},
        {"ISO-8859-1", "ISO-8859-15", latin9.substr(0, latin9.size() - 2)},
    };
    for (const Case &k : cases) {
        auto expected = vorl::test::convert_text(k.from, k.to, k.text);
        ASSERT_TRUE(expected.has_value()) << k.from << " -> " << k.to;
        FilterOutcome o = translate(k.text, k.from, k.to);
        ASSERT_TRUE(o.ok) << k.from << " -> " << k.to << ": " << o.reason;
        EXPECT_TRUE(o.value == *expected) << k.from << " -> " << k.to << "\n ours   " << hex(o.value.substr(0, 200))
                                          << "\n iconv  " << hex(expected->substr(0, 200));
    }
}

TEST_F(Translate, JapaneseAgreesWithIconv) {
    // Kanji and kana (JIS X 0208) with ASCII between, in EUC-JP.
    std::string kanji_utf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0";
    std::string utf8;
    // Units of 16 bytes in EUC-JP, so that byte 86 falls inside a Kanji.
    for (int k = 0; k < 12; ++k) utf8 += kanji_utf8 + " x" + static_cast<char>('a' + k) + " ";
    const std::string euc = *vorl::test::convert_text("UTF-8", "EUC-JP", utf8);
    const std::string sjis = *vorl::test::convert_text("UTF-8", "SHIFT_JIS", utf8);
    const std::string short_sjis = *vorl::test::convert_text("UTF-8", "SHIFT_JIS", kanji_utf8 + " ab");
    struct Case { const char *from, *to, *iconv_from, *iconv_to; std::string text; } cases[] = {
        {"EUC-JP", "Shift_JIS", "EUC-JP", "SHIFT_JIS", euc},
        {"Shift_JIS", "EUC-JP", "SHIFT_JIS", "EUC-JP", sjis},
        {"ISO-2022-JP", "Shift_JIS", "ISO-2022-JP", "SHIFT_JIS",
         *vorl::test::convert_text("UTF-8", "ISO-2022-JP", utf8)},
    };
    for (const Case &k : cases) {
        auto expected = vorl::test::convert_text(k.iconv_from, k.iconv_to, k.text);
        ASSERT_TRUE(expected.has_value()) << k.from << " -> " << k.to;
        FilterOutcome o = translate(k.text, k.from, k.to);
        ASSERT_TRUE(o.ok) << k.from << " -> " << k.to << ": " << o.reason;
        EXPECT_TRUE(o.value == *expected) << k.from << " -> " << k.to << "\n ours   " << hex(o.value.substr(0, 120))
                                          << "\n iconv  " << hex(expected->substr(0, 120));
    }
    // Into ISO-2022-JP (one piece, so one shift into Kanji): the writer
    // shifts back to JIS-Roman (ESC ( J) where iconv shifts to ASCII
    // (ESC ( B); both are allowed in the encoding and read back the same.
    FilterOutcome jis = translate(short_sjis, "Shift_JIS", "ISO-2022-JP");
    ASSERT_TRUE(jis.ok) << jis;
    std::string iconv_jis = *vorl::test::convert_text("SHIFT_JIS", "ISO-2022-JP", short_sjis);
    EXPECT_EQ(hex(jis.value), hex(iconv_jis.replace(iconv_jis.find("\x1B(B"), 3, "\x1B(J")));
    EXPECT_EQ(vorl::test::convert_text("ISO-2022-JP", "UTF-8", jis.value), kanji_utf8 + " ab");
}

// Text that may break anywhere goes in pieces of 85 characters: the
// ISO-2022-KR writer opens every piece that holds Hangul with its
// designation, so the output shows where each piece began.
TEST_F(Translate, TextThatMayBreakAnywhereGoesInPiecesOf85) {
    const std::string hangul = "\xB0\xA1"; // one KS X 1001 syllable in EUC-KR
    std::string unit = hangul + std::string(83, 'x');
    ASSERT_EQ(unit.size(), 85u);
    std::string text = unit + unit + unit;
    std::string expected;
    for (size_t at = 0; at < text.size(); at += 85)
        expected += *vorl::test::convert_text("EUC-KR", "ISO-2022-KR", text.substr(at, 85));
    FilterOutcome o = translate(text, "EUC-KR", "ISO-2022-KR");
    ASSERT_TRUE(o.ok) << o;
    EXPECT_TRUE(o.value == expected) << "\n ours     " << hex(o.value) << "\n expected " << hex(expected);
    // Three designations: one per piece, where one conversion of the whole has one.
    size_t designations = 0;
    for (size_t at = o.value.find("\x1B$)C"); at != std::string::npos; at = o.value.find("\x1B$)C", at + 1))
        ++designations;
    EXPECT_EQ(designations, 3u);
    EXPECT_NE(o.value, *vorl::test::convert_text("EUC-KR", "ISO-2022-KR", text));
    // Pure ASCII breaks anywhere and comes through unchanged.
    std::string ascii(1000, 'a');
    FilterOutcome plain = translate(ascii, "EUC-KR", "ISO-2022-KR");
    ASSERT_TRUE(plain.ok) << plain;
    EXPECT_TRUE(plain.value == ascii);
}

// A run with no break point longer than the gathering buffer is converted
// where the buffer is full; nothing is lost or written past it.
TEST_F(Translate, ARunWithoutBreakPointsIsConvertedWhenTheBufferIsFull) {
    // ISO-2022-JP allows no break inside Kanji: "A", ESC $ B and 124 Kanji
    // fill the 252 characters exactly, the rest follows in a new piece.
    std::string kanji;
    for (int k = 0; k < 150; ++k) kanji += "\x30\x21";
    std::string text = "A\x1B$B" + kanji + "\x1B(B";
    FilterOutcome o = translate(text, "ISO-2022-JP", "Shift_JIS");
    ASSERT_TRUE(o.ok) << o;
    std::string first = *vorl::test::convert_text("ISO-2022-JP", "SHIFT_JIS", text.substr(0, 252) + "\x1B(B");
    ASSERT_EQ(first.size(), 1u + 248u);
    EXPECT_TRUE(o.value.compare(0, first.size(), first) == 0) << hex(o.value.substr(0, 40));
    EXPECT_GT(o.value.size(), first.size());
}

// The same for a single-byte set: no break after a non-spacing diacritic,
// so a run of them fills the buffer; its conversion takes more room than
// the 252 characters it came from, and all of it is kept.
TEST_F(Translate, AFullBufferKeepsAllItsConversion) {
    const std::string acute(300, '\xC2'); // non-spacing acute accents of ANSI_X3.110-1983
    FilterOutcome whole = translate(acute, "ANSI_X3.110-1983", "UTF-8");
    FilterOutcome first = translate(acute.substr(0, 252), "ANSI_X3.110-1983", "UTF-8");
    FilterOutcome rest = translate(acute.substr(252), "ANSI_X3.110-1983", "UTF-8");
    ASSERT_TRUE(whole.ok && first.ok && rest.ok) << whole << first << rest;
    EXPECT_GT(first.value.size(), 252u);
    EXPECT_TRUE(whole.value == first.value + rest.value) << hex(whole.value.substr(0, 24));
}

TEST_F(Translate, BadCharsetNames) {
    struct Case { const char *code; const char *reason; } cases[] = {
        {"translate(\"x\", 5, \"UTF-8\");", "Source charset name must be a string"},
        {"translate(\"x\", \"\", \"UTF-8\");", "Source charset name cannot be blank"},
        {"translate(\"x\", \"NO-SUCH-SET\", \"UTF-8\");", "Invalid source charset name NO-SUCH-SET"},
        {"translate(\"x\", \"UTF-8\", 5);", "Destination charset name must be a string"},
        {"translate(\"x\", \"UTF-8\", \"\");", "Invalid destination charset name "},
        {"translate(\"x\", \"UTF-8\", \"NO-SUCH-SET\");", "Invalid destination charset name NO-SUCH-SET"},
    };
    for (const Case &k : cases) {
        FilterOutcome o = run(k.code);
        EXPECT_FALSE(o.ok) << k.code;
        EXPECT_EQ(o.reason, k.reason) << k.code;
    }
    EXPECT_EQ(map(), nullptr); // no name was good enough to make a map
}

}  // namespace
