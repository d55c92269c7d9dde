// iconv_oracle_test.cc - the loaded character-set database against glibc's
// iconv, which shares its converters (not its charmap files) with nothing we
// generate: every byte of every single-byte set, every substitution group,
// and every mnemonic both ways through the lookups.

#include <errno.h>
#include <iconv.h>

#include <map>
#include <string>

#include "charset_fixture.h"

namespace vorl::test {
namespace {

// Positions where glibc's converter module and its own charmap disagree
// (the tables follow the charmap): TSCII bytes that stand for several code
// points, the IBM Thai and Lao sets' later additions, ISO-IR-90's spacing
// forms, two sets' lone-diacritic positions, and MAC-CYRILLIC's 0xA2.
const std::map<std::string, int> kKnownDifferences = {
    {"ibm1132", 1}, {"ibm1133", 1},     {"ibm1160", 4},   {"ibm1161", 4}, {"iso-ir-90", 4},
    {"iso_6937", 1}, {"mac-cyrillic", 1}, {"t.61-8bit", 1}, {"tscii", 1},
};

constexpr int kRefused = -1;     // iconv rejects the byte
constexpr int kIncomplete = -2;  // iconv waits for more: a non-spacing prefix

// The code point iconv decodes bytes to, or kRefused / kIncomplete.
int decode(iconv_t cd, const std::string &bytes) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char out[64];
    char *in = const_cast<char *>(bytes.data()), *op = out;
    size_t il = bytes.size(), ol = sizeof out;
    if (iconv(cd, &in, &il, &op, &ol) == static_cast<size_t>(-1)) return errno == EINVAL ? kIncomplete : kRefused;
    iconv(cd, nullptr, nullptr, &op, &ol);  // what a composing module held back
    if (op - out != 4) return kRefused;
    const auto *u = reinterpret_cast<const unsigned char *>(out);
    return u[0] | u[1] << 8 | u[2] << 16 | u[3] << 24;
}

class IconvOracle : public CharsetDatabase {
  protected:
    void SetUp() override {
        VORL_CHARSET_NEED_TABLES();
        CharsetDatabase::SetUp();
        ASSERT_EQ(load(), 9) << reply_text();
    }
    static std::string charset_name(int index) {
        shortvstring n;
        ch_index_to_name(index, &n);
        return str(n);
    }
    static const ch_charset_def &def(int index) { return ch_master_table->charset_def[index - 1]; }
    // The mnemonic at list position i of a set.
    static std::string mnemonic(int index, int i) {
        vstring m;
        ch_char_to_mnemonic(i, index, &m);
        return str(m);
    }
};

TEST_F(IconvOracle, EveryByteOfEverySingleByteSetDecodesAsIconvDoes) {
    int sets = 0, known = 0, positions = 0;
    std::map<std::string, int> differences;
    for (int index = 1; index <= ch_master_table->charset_def_use; ++index) {
        const ch_charset_def &cs = def(index);
        if (cs.special != 0 || cs.count < 256) continue;
        ++sets;
        const std::string name = charset_name(index);
        iconv_t cd = iconv_open("UTF-32LE", name.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) continue;
        ++known;
        for (int b = 0; b < 256; ++b) {
            const int want = decode(cd, std::string(1, static_cast<char>(b)));
            const unsigned got = cs.unicode_values[b];
            ++positions;
            const bool same = want == kIncomplete ? got >= 0xE000 && got <= 0xF8FF
                              : want == kRefused  ? got == 0xFFFF
                                                  : got == static_cast<unsigned>(want);
            if (!same) ++differences[name];
        }
        iconv_close(cd);
    }
    EXPECT_EQ(sets, 212);
    EXPECT_EQ(known, 188);
    EXPECT_EQ(positions, 188 * 256);
    EXPECT_EQ(differences, kKnownDifferences);
}

// Mail labels the Windows code pages by their registered names: each
// finds its code page, whose bytes decode as iconv decodes them under
// that name.
TEST_F(IconvOracle, TheRegisteredWindowsNamesFindTheirCodePages) {
    for (int page = 1250; page <= 1258; ++page) {
        const std::string name = "windows-" + std::to_string(page);
        SCOPED_TRACE(name);
        const int index = index_of(name.c_str());
        ASSERT_GT(index, 0);
        EXPECT_EQ(index, index_of(("CP" + std::to_string(page)).c_str()));
        iconv_t cd = iconv_open("UTF-32LE", name.c_str());
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
        int differences = 0;
        for (int b = 0; b < 256; ++b) {
            const int want = decode(cd, std::string(1, static_cast<char>(b)));
            const unsigned got = def(index).unicode_values[b];
            if (want >= 0 && got != static_cast<unsigned>(want)) ++differences;
        }
        iconv_close(cd);
        EXPECT_EQ(differences, 0);
    }
}

TEST_F(IconvOracle, EverySubstitutionGroupDecodesToItsPrecomposedCharacter) {
    const char *const maps[] = {"ISO_6937", "T.61-8BIT", "ANSI_X3.110-1983"};
    const ch_master_record &m = *ch_master_table;
    int groups = 0;
    for (int at = 0; at < m.charsub_def_use; at += 1 + m.charsub_def[at]) {
        ++groups;
        const int strings = m.charsub_def[at];
        ASSERT_EQ(strings, 2) << "group at " << at;
        const ch_charsub_unit &single = m.charsub_unit[m.charsub_def[at + 1] - 1];
        const ch_charsub_unit &base = m.charsub_unit[m.charsub_def[at + 2] - 1];
        ASSERT_EQ(single.prev, 1) << "the precomposed string is one mnemonic";
        const ch_charsub_unit &diacritic = m.charsub_unit[base.prev - 1];
        ASSERT_EQ(diacritic.prev, 1) << "the other string is a diacritic and a base";
        const vstring dm = vs(std::string(reinterpret_cast<const char *>(&m.chars[diacritic.offset - 1]),
                                          m.chars[diacritic.offset - 2]));
        const vstring bm = vs(std::string(reinterpret_cast<const char *>(&m.chars[base.offset - 1]),
                                          m.chars[base.offset - 2]));
        bool decoded = false;
        for (const char *map : maps) {
            const int index = index_of(map);
            ASSERT_GT(index, 0) << map;
            const int d = ch_mnemonic_to_char(&dm, index), b = ch_mnemonic_to_char(&bm, index);
            if (d < 0 || b < 0) continue;
            iconv_t cd = iconv_open("UTF-32LE", map);
            ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << map;
            const int u = decode(cd, std::string{static_cast<char>(d), static_cast<char>(b)});
            iconv_close(cd);
            if (u == single.unicode_value) decoded = true;
        }
        EXPECT_TRUE(decoded) << "precomposed U+" << std::hex << single.unicode_value;
    }
    EXPECT_EQ(groups, 165);
}

TEST_F(IconvOracle, EveryMnemonicGoesBothWaysThroughTheLookups) {
    const ch_master_record &m = *ch_master_table;
    int checked = 0;
    for (int index = 1; index <= m.charset_def_use; ++index) {
        const ch_charset_def &cs = def(index);
        std::map<std::string, int> first;
        for (int i = 0; i < cs.count; ++i) {
            const std::string mn = mnemonic(index, i);
            ASSERT_FALSE(mn.empty()) << charset_name(index) << " position " << i;
            first.emplace(mn, i);
            const vstring v = vs(mn);
            ASSERT_EQ(ch_mnemonic_to_char(&v, index), cs.code + first[mn]) << charset_name(index) << " " << mn;
            ++checked;
        }
        for (int k = 0; k < cs.duplicate_count; ++k) {
            const ch_chardup_def &dup = m.chardup_def[cs.duplicate_offset - 1 + k];
            const std::string mn(reinterpret_cast<const char *>(&m.chars[dup.cvalue - 1]), m.chars[dup.cvalue - 2]);
            const vstring v = vs(mn);
            const int want = first.count(mn) ? cs.code + first[mn] : dup.position;
            EXPECT_EQ(ch_mnemonic_to_char(&v, index), want) << charset_name(index) << " " << mn;
        }
    }
    EXPECT_GT(checked, 212 * 256 - 1);
}

}  // namespace
}  // namespace vorl::test
