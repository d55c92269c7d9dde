// kanji_test.cc - the Japanese and Korean converters against glibc's
// iconv: every JIS X 0208 character iconv maps and the whole KS X 1001
// range, in lines, through each map between ISO-2022-JP, Shift_JIS and
// EUC-JP and between EUC-KR and ISO-2022-KR, and through two maps in a
// row; the small cases as one table, run both by direct call and through
// a map; and where Shift_JIS text may be broken.
//
// Our ISO-2022-JP closes Kanji runs with ESC ( J where iconv writes
// ESC ( B, and our ISO-2022-KR keeps spaces inside an SO run, so those
// outputs are compared as the text iconv decodes from them; the test text
// keeps 0x5C and 0x7E (which differ between ASCII and JIS Roman) out.

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "charset_fixture.h"
#include "iconv_kit.h"
#include "vorl/charset/map.h"

namespace vorl::test {
namespace {

bool seven_bit(const std::string &s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string two(int a, int b) { return {static_cast<char>(a), static_cast<char>(b)}; }

// The characters of a 94 x 94 set that iconv decodes from its 8-bit form
// (both bytes 0xA1-0xFE), row by row.
std::vector<std::vector<std::string>> rows_of(const char *euc) {
    std::vector<std::vector<std::string>> rows;
    for (int r = 0xA1; r <= 0xFE; ++r) {
        std::vector<std::string> row;
        for (int c = 0xA1; c <= 0xFE; ++c)
            if (convert_text(euc, "UTF-8", two(r, c))) row.push_back(two(r, c));
        rows.push_back(row);
    }
    return rows;
}

// The set as text: one line per row that has characters, "row NN " and
// the row's characters.
std::string lines_of(const std::vector<std::vector<std::string>> &rows) {
    std::string text;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].empty()) continue;
        text += "row " + std::to_string(r + 1) + " ";
        for (const std::string &ch : rows[r]) text += ch;
        text += "\n";
    }
    return text;
}

size_t count_of(const std::vector<std::vector<std::string>> &rows) {
    size_t n = 0;
    for (const auto &row : rows) n += row.size();
    return n;
}

// Shift_JIS bytes: half-width katakana, then Kanji, katakana and ASCII in
// turn, so that the JIS output changes sets within a line.
std::string kana_text() {
    std::string text = "kana ";
    for (int c = 0xA1; c <= 0xDF; ++c) text += static_cast<char>(c);
    text += " mixed \x88\x9f\xb1x\x88\xa0\n\xb2\x88\x9f\n";
    return text;
}

class KanjiMaps : public CharsetDatabase {
  protected:
    void SetUp() override {
        VORL_CHARSET_NEED_TABLES();
        CharsetDatabase::SetUp();
        ASSERT_EQ(load(), 9) << reply_text();
    }

    // A map between two sets of the database, built with flags 0.
    std::unique_ptr<ch_map> map(const char *from, const char *to, rp_replyval *reply = nullptr) {
        auto m = std::make_unique<ch_map>();
        ch_init_map(m.get());
        const rp_replyval r = ch_build_map(index_of(from), index_of(to), m.get(), 0);
        if (reply != nullptr) {
            *reply = r;
        } else {
            EXPECT_EQ(r, 9) << from << " to " << to << ": " << str(m->reason);
        }
        return m;
    }
    std::string apply(const char *from, const char *to, const std::string &text, int32_t room = -1) {
        auto m = map(from, to);
        if (room < 0) room = static_cast<int32_t>(text.size() * 4 + 64);
        std::string out(static_cast<size_t>(room) + 1, '\0');
        int32_t length = -1;
        ch_apply_map(text.data(), static_cast<int32_t>(text.size()), out.data(), &length, room, m.get());
        out.resize(static_cast<size_t>(length));
        return out;
    }
};

TEST_F(KanjiMaps, EachPairOfKindsBuildsItsConverter) {
    const struct {
        const char *from, *to;
        rp_replyval reply;
        int converter;
        bool out8bit;
    } cases[] = {
        {"ISO-2022-JP", "Shift_JIS", 9, ch_use_kanji_jis_to_dec, true},
        {"Shift_JIS", "ISO-2022-JP", 9, ch_use_kanji_dec_to_jis, false},
        {"EUC-JP", "Shift_JIS", 9, ch_use_kanji_euc_to_dec, true},
        {"Shift_JIS", "EUC-JP", 9, ch_use_kanji_dec_to_euc, true},
        {"ISO-2022-KR", "EUC-KR", 9, ch_use_hangul_2022_to_dec, true},
        {"EUC-KR", "ISO-2022-KR", 9, ch_use_hangul_dec_to_2022, false},
        // no direct converter: two maps go through Shift_JIS
        {"ISO-2022-JP", "EUC-JP", 201, ch_use_identity, true},
        {"Shift_JIS", "UTF-8", 201, ch_use_identity, true},
    };
    for (const auto &c : cases) {
        rp_replyval reply = 0;
        auto m = map(c.from, c.to, &reply);
        EXPECT_EQ(reply, c.reply) << c.from << " to " << c.to;
        EXPECT_EQ(m->converter, c.converter) << c.from << " to " << c.to;
        EXPECT_EQ(m->out8bit != FALSE, c.out8bit) << c.from << " to " << c.to;
        if (c.reply != 9) {
            EXPECT_EQ(str(m->reason), "unable to build map between these two charsets");
        }
    }
}

TEST_F(KanjiMaps, RowAndCellArithmeticMatchesIconvOnEveryJisX0208Character) {
    const auto rows = rows_of("EUC-JP");
    EXPECT_EQ(count_of(rows), 6879u);
    for (const auto &row : rows) {
        for (const std::string &euc : row) {
            const auto sjis = convert_text("EUC-JP", "SHIFT_JIS", euc);
            ASSERT_TRUE(sjis) << std::hex << int(static_cast<unsigned char>(euc[0]));
            unsigned char c1 = euc[0] & 0x7F, c2 = euc[1] & 0x7F;
            jis2sjis(&c1, &c2);
            EXPECT_EQ(two(c1, c2), *sjis);
            sjis2jis(&c1, &c2);
            EXPECT_EQ(two(c1 | 0x80, c2 | 0x80), euc);
        }
    }
}

TEST_F(KanjiMaps, JisX0208TextGoesThroughEveryJapaneseMapAsIconvConvertsIt) {
    const std::string euc = lines_of(rows_of("EUC-JP"));
    const auto utf8 = convert_text("EUC-JP", "UTF-8", euc);
    ASSERT_TRUE(utf8);
    const auto jis = convert_text("UTF-8", "ISO-2022-JP", *utf8), sjis = convert_text("UTF-8", "SHIFT_JIS", *utf8);
    ASSERT_TRUE(jis && sjis);

    EXPECT_EQ(apply("ISO-2022-JP", "Shift_JIS", *jis), *sjis);
    EXPECT_EQ(apply("EUC-JP", "Shift_JIS", euc), *sjis);
    EXPECT_EQ(apply("Shift_JIS", "EUC-JP", *sjis), euc);
    const std::string ours = apply("Shift_JIS", "ISO-2022-JP", *sjis);
    EXPECT_TRUE(seven_bit(ours));
    EXPECT_EQ(convert_text("ISO-2022-JP", "UTF-8", ours), utf8);

    // two maps in a row, through Shift_JIS
    EXPECT_EQ(apply("Shift_JIS", "EUC-JP", apply("ISO-2022-JP", "Shift_JIS", *jis)), euc);
    EXPECT_EQ(convert_text("ISO-2022-JP", "UTF-8", apply("Shift_JIS", "ISO-2022-JP", apply("EUC-JP", "Shift_JIS", euc))),
              utf8);
    EXPECT_EQ(apply("ISO-2022-JP", "Shift_JIS", ours), *sjis);
}

TEST_F(KanjiMaps, HalfWidthKatakanaGoesThroughEveryJapaneseMapAsIconvConvertsIt) {
    const std::string sjis = kana_text();
    const auto utf8 = convert_text("SHIFT_JIS", "UTF-8", sjis);
    ASSERT_TRUE(utf8);
    // iconv's ISO-2022-JP has no katakana set; its ISO-2022-JP-3 writes
    // them as we do, after ESC ( I.
    const auto jis = convert_text("UTF-8", "ISO-2022-JP-3", *utf8), euc = convert_text("UTF-8", "EUC-JP", *utf8);
    ASSERT_TRUE(jis && euc);

    const std::string ours = apply("Shift_JIS", "ISO-2022-JP", sjis);
    EXPECT_TRUE(seven_bit(ours));
    EXPECT_EQ(convert_text("ISO-2022-JP-3", "UTF-8", ours), utf8);
    EXPECT_EQ(apply("ISO-2022-JP", "Shift_JIS", *jis), sjis);
    EXPECT_EQ(apply("ISO-2022-JP", "Shift_JIS", ours), sjis);
    EXPECT_EQ(apply("Shift_JIS", "EUC-JP", sjis), *euc);
    EXPECT_EQ(apply("EUC-JP", "Shift_JIS", *euc), sjis);
}

TEST_F(KanjiMaps, KsX1001TextGoesBothWaysBetweenEucKrAndIso2022Kr) {
    const auto rows = rows_of("EUC-KR");
    EXPECT_GE(count_of(rows), 8224u);  // 2,350 Hangul, 4,888 Hanja, 986 others
    const std::string euc = lines_of(rows);
    const auto utf8 = convert_text("EUC-KR", "UTF-8", euc);
    ASSERT_TRUE(utf8);
    const auto iso = convert_text("UTF-8", "ISO-2022-KR", *utf8);
    ASSERT_TRUE(iso);

    EXPECT_EQ(apply("ISO-2022-KR", "EUC-KR", *iso), euc);
    const std::string ours = apply("EUC-KR", "ISO-2022-KR", euc);
    EXPECT_TRUE(seven_bit(ours));
    EXPECT_EQ(apply("ISO-2022-KR", "EUC-KR", ours), euc);
    // iconv refuses the line end inside an SO run that we keep there, so
    // each line is converted and decoded on its own.
    size_t lines = 0;
    for (size_t at = 0; at < euc.size(); ++lines) {
        const size_t end = euc.find('\n', at);
        const std::string line = euc.substr(at, end - at);
        at = end + 1;
        const std::string line_ours = apply("EUC-KR", "ISO-2022-KR", line);
        EXPECT_EQ(line_ours.substr(0, 4), "\x1b$)C");
        EXPECT_EQ(convert_text("ISO-2022-KR", "UTF-8", line_ours), convert_text("EUC-KR", "UTF-8", line)) << line.substr(0, 8);
    }
    EXPECT_GT(lines, 80u);
}

// The small cases: each runs by direct call and through the map of its pair.
using routine = void (*)(const char *, int32_t, char *, int32_t *, int32_t);
struct Way {
    routine fn;
    const char *from, *to;
};
const Way kJisToSjis{ch_jis_to_kanji_dec, "ISO-2022-JP", "Shift_JIS"};
const Way kSjisToJis{ch_kanji_dec_to_jis, "Shift_JIS", "ISO-2022-JP"};
const Way kEucToSjis{ch_kanji_euc_to_dec, "EUC-JP", "Shift_JIS"};
const Way kSjisToEuc{ch_kanji_dec_to_euc, "Shift_JIS", "EUC-JP"};
const Way kKrToEuc{ch_hangul_2022_to_dec, "ISO-2022-KR", "EUC-KR"};
const Way kEucToKr{ch_hangul_dec_to_2022, "EUC-KR", "ISO-2022-KR"};

TEST_F(KanjiMaps, SmallCases) {
    const struct {
        Way way;
        std::string in;
        int32_t room;
        std::string want;
    } cases[] = {
        // Kanji pairs go through the Shift_JIS arithmetic both ways
        // (0x30 0x21 is 0x88 0x9F); ESC ( J closes a run
        {kJisToSjis, "\x1b$B\x30\x21\x1b(B", 100, "\x88\x9f"},
        {kSjisToJis, "\x88\x9f" "a", 100, "\x1b$B\x30\x21\x1b(Ja"},
        {kJisToSjis, "\x1b$@\x30\x21\x1b(J" "a", 100, "\x88\x9f" "a"},
        {kSjisToEuc, "\x88\x9f", 100, "\xb0\xa1"},
        {kEucToSjis, "\xb0\xa1", 100, "\x88\x9f"},
        // half-width katakana
        {kEucToSjis, "\x8e\xb1", 100, "\xb1"},
        {kSjisToEuc, "\xb1", 100, "\x8e\xb1"},
        {kSjisToJis, "\xb1\xdf", 100, "\x1b(I\x31\x5f\x1b(J"},
        {kJisToSjis, "\x1b(I\x31\x5f\x1b(B" "a", 100, "\xb1\xdf" "a"},
        // controls pass through a Kanji run; an unknown escape is copied
        {kJisToSjis, "\x1b$B\x30\x21\n\x30\x22\x1b(B", 100, "\x88\x9f\n\x88\xa0"},
        {kJisToSjis, "\x1b$A\x1b(B" "a", 100, "\x1b$A" "a"},
        {kSjisToJis, "\x88\n", 100, "\x1b$B\x22\x2e\x1b(J\n"},  // a lead byte without its trail
        {kSjisToJis, "\xf0\x40" "a\xa0", 100, "\x1b$B\x22\x2e\x1b(Ja\x1b$B\x22\x2e\x1b(J"},  // user-defined, none
        {kEucToSjis, "\x8e" "a", 100, "\x8e" "a"},
        // the room
        {kJisToSjis, "\x1b$B\x30\x21\x30\x22\x30\x23\x1b(B", 2, "\x88\x9f"},
        {kEucToKr, "\xb0\xa1", 5, "\x1b$)C\x0e"},
        {kEucToKr, "abc", 0, ""},
        // input that ends inside a character or an escape
        {kJisToSjis, "\x1b$B\x30", 100, "\x30"},
        {kJisToSjis, "a\x1b$", 100, "a\x1b$"},
        {kSjisToJis, "a\x88", 100, "a\x1b$B\x22\x2e\x1b(J"},
        {kEucToSjis, "a\xb0", 100, "a\xb0"},
        {kSjisToEuc, "a\x88", 100, "a\x88"},
        {kKrToEuc, "\x0e\x30", 100, "\xb0"},
        {kKrToEuc, "a\x1b$)", 100, "a\x1b$)"},
        {kEucToKr, "\xb0", 100, "\x1b$)C\x0e\x30\x0f"},
        // Korean: the designation, SO and SI; space stays inside a run
        {kKrToEuc, "\x1b$)C\x0e\x30\x21\x0f" "a", 100, "\xb0\xa1" "a"},
        {kEucToKr, "\xb0\xa1" "a", 100, "\x1b$)C\x0e\x30\x21\x0f" "a"},
        {kEucToKr, "\xb0\xa1 \xb0\xa1", 100, "\x1b$)C\x0e\x30\x21 \x30\x21\x0f"},
        {kKrToEuc, "\x1b$)C\x0e\x30\x21 \x30\x21\x0f", 100, "\xb0\xa1 \xb0\xa1"},
        {kKrToEuc, "\x1b$)X\x1b$Y", 100, "\x1b$)X\x1b$Y"},
        {kEucToKr, "plain 7-bit text", 100, "plain 7-bit text"},
    };
    for (const auto &c : cases) {
        const std::string label = std::string(c.way.from) + " to " + c.way.to + " of \"" + c.in + "\"";
        std::string out(static_cast<size_t>(c.room) + 8, '\0');
        int32_t length = -1;
        c.way.fn(c.in.data(), static_cast<int32_t>(c.in.size()), out.data(), &length, c.room);
        ASSERT_GE(length, 0) << label;
        EXPECT_EQ(out.substr(0, static_cast<size_t>(length)), c.want) << label;
        EXPECT_EQ(out.find_first_not_of('\0', static_cast<size_t>(length)), std::string::npos) << label;
        EXPECT_EQ(apply(c.way.from, c.way.to, c.in, c.room), c.want) << label << " through the map";
    }
}

TEST_F(KanjiMaps, ShiftJisTextBreaksOnlyBetweenCharacters) {
    const int sjis = index_of("Shift_JIS"), euckr = index_of("EUC-KR");
    ASSERT_GT(sjis, 0);
    ASSERT_GT(euckr, 0);
    const struct {
        int charset;
        const char *text;
        bool ok;
    } cases[] = {
        {sjis, "a\x88\x9f", true},
        {sjis, "a\x88", false},
        {sjis, "\xb1\x88", false},  // an even run of 8-bit bytes that ends in a lead byte
        {sjis, "\xb1\x88\x9f", true},
        {sjis, "\xb1", true},
        {sjis, "\x88\x5c", true},   // trail bytes lie in the ASCII range too
        {sjis, "\x88\x5c\x88", false},
        {sjis, "\xfc\xfc", true},
        {euckr, "\xb0\xa1", true},
        {euckr, "\xb1\xb0\xa1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ch_break_ok(c.text, static_cast<int>(strlen(c.text)), 'x', c.charset) != FALSE, c.ok)
            << c.charset << " " << c.text;

    // Every prefix of a text made of iconv's characters: only the ends of
    // characters allow a break.
    std::vector<std::string> chars;
    const auto rows = rows_of("EUC-JP");
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = r % 7; c < rows[r].size(); c += 7) chars.push_back(*convert_text("EUC-JP", "SHIFT_JIS", rows[r][c]));
    for (int k = 0xA1; k <= 0xDF; k += 3) chars.insert(chars.begin() + k, std::string(1, static_cast<char>(k)));
    chars.insert(chars.begin() + 500, {"a", " ", "\n"});
    std::string text;
    std::vector<bool> boundary{true};
    for (const std::string &ch : chars) {
        text += ch;
        boundary.resize(text.size(), false);
        boundary.push_back(true);
    }
    ASSERT_EQ(convert_text("SHIFT_JIS", "UTF-8", text).has_value(), true);
    for (size_t n = 1; n <= text.size(); ++n)
        ASSERT_EQ(ch_break_ok(text.data(), static_cast<int>(n), 'x', sjis) != FALSE, boundary[n]) << "prefix " << n;
}

}  // namespace
}  // namespace vorl::test
