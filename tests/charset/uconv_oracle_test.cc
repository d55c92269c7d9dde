// uconv_oracle_test.cc - the single-byte sets of the loaded database against
// ICU's converters, through its uconv program: a second oracle beside glibc
// that shares no mapping data with the charmaps our tables come from.
//
// Every single-byte set whose first name ICU knows is converted, all 256
// bytes in one run, to UTF-32LE with undefined bytes substituted, so output
// position b is byte b.  ICU's substitutes (U+FFFD, or U+001A from a set's
// SUB byte) mean undefined; our U+FFFF does.  Both oracles are vendor
// tables of their own, so they differ in known ways: ICU fills bytes the
// charmaps leave undefined, and the charmaps a few that ICU leaves out
// (both counted); ICU's PC code pages rotate three controls (undone before
// comparing); and some sets are other variants of the table, listed below
// with the number of positions where both define a byte differently.  Any
// other position where both define a byte and the code points differ fails.

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "charset_fixture.h"

namespace vorl::test {
namespace {

// The sets whose ICU table differs from the charmap where both define a
// byte, with the number of such positions.  Three are other tables as a
// whole (ibm290, ibm868, ibm918); the rest are single vendor choices: the
// micro sign as Greek mu, an overline as macron, the Apple logo, the euro
// where the charmap has the currency sign, swapped letter pairs, and
// ibm856, whose charmap itself has the three controls rotated.
const std::map<std::string, int> kVariants = {
    {"cp1125", 2}, {"hp-roman8", 6}, {"ibm1026", 3}, {"ibm278", 2}, {"ibm285", 1},       {"ibm290", 63},
    {"ibm424", 3}, {"ibm437", 1},    {"ibm851", 3},  {"ibm856", 2}, {"ibm860", 1},       {"ibm861", 1},
    {"ibm862", 1}, {"ibm863", 1},    {"ibm864", 4},  {"ibm865", 1}, {"ibm868", 78},      {"ibm869", 2},
    {"ibm870", 1}, {"ibm871", 2},    {"ibm874", 1},  {"ibm875", 2}, {"ibm918", 42},      {"mac-cyrillic", 2},
    {"macintosh", 2},
};
// Of ICU 72's sets: how many it knows by our first name, how many have the
// PC control rotation, the bytes only ICU defines and those only the
// charmaps define.  A newer ICU may move these numbers.
constexpr int kKnown = 78, kRotated = 21, kIcuOnly = 272, kOursOnly = 13;

constexpr unsigned kUndefined = 0xFFFF;

class UconvOracle : public CharsetDatabase {
  protected:
    void SetUp() override {
        VORL_CHARSET_NEED_TABLES();
        VORL_REQUIRE_PEER(run_command("uconv --version >/dev/null 2>&1 && echo yes") == "yes\n",
                          "uconv (icu-devtools) not installed");
        CharsetDatabase::SetUp();
        ASSERT_EQ(load(), 9) << reply_text();
    }
    static std::string first_name(int index) {
        shortvstring n;
        ch_index_to_name(index, &n);
        return str(n);
    }
};

// ICU's code points for bytes 0..255 of a set; empty when ICU does not know
// it (or its output does not line up with the input bytes).
std::vector<unsigned> uconv_decode(const std::string &name, const std::string &bytes_file) {
    int status = -1;
    const std::string out = run_command("uconv -f '" + name + "' -t UTF-32LE --from-callback substitute '" +
                                            bytes_file + "' 2>/dev/null",
                                        &status);
    std::vector<unsigned> cps;
    if (status != 0 || out.size() != 256 * 4) return cps;
    const auto *u = reinterpret_cast<const unsigned char *>(out.data());
    for (size_t i = 0; i < out.size(); i += 4) cps.push_back(u[i] | u[i + 1] << 8 | u[i + 2] << 16 | u[i + 3] << 24);
    return cps;
}

// ICU's PC code pages rotate three controls (byte 0x1A to U+001C, 0x1C to
// U+007F, 0x7F to U+001A); the charmaps keep them in place.  Undoes the
// rotation where a set has it; true when it did.
bool unrotate_controls(std::vector<unsigned> &cps) {
    if (cps[0x1A] != 0x1C || cps[0x1C] != 0x7F || cps[0x7F] != 0x1A) return false;
    cps[0x1A] = 0x1A;
    cps[0x1C] = 0x1C;
    cps[0x7F] = 0x7F;
    return true;
}

TEST_F(UconvOracle, EverySingleByteSetIcuKnowsAgreesWhereBothDefineAByte) {
    const std::string bytes_file = inst().root() + "/all_bytes";
    {
        std::ofstream f(bytes_file, std::ios::binary);
        for (int b = 0; b < 256; ++b) f.put(static_cast<char>(b));
    }
    int known = 0, rotated = 0, icu_only = 0, ours_only = 0;
    std::map<std::string, int> differences;
    std::string listing;
    for (int index = 1; index <= ch_master_table->charset_def_use; ++index) {
        const ch_charset_def &cs = ch_master_table->charset_def[index - 1];
        if (cs.special != 0) continue;
        const std::string name = first_name(index);
        std::vector<unsigned> icu = uconv_decode(name, bytes_file);
        if (icu.empty()) continue;
        ++known;
        if (unrotate_controls(icu)) ++rotated;
        for (int b = 0; b < 256; ++b) {
            const unsigned ours = cs.unicode_values[b];
            const unsigned theirs = icu[b];
            const bool theirs_undefined = theirs == 0xFFFD || (theirs == 0x1A && ours != 0x1A);
            if (ours == kUndefined) {
                if (!theirs_undefined) ++icu_only;
            } else if (theirs_undefined) {
                ++ours_only;
            } else if (ours != theirs) {
                ++differences[name];
                char line[80];
                snprintf(line, sizeof line, "%s byte 0x%02X: ours U+%04X, ICU U+%04X\n", name.c_str(), b, ours,
                         theirs);
                listing += line;
            }
        }
    }
    EXPECT_EQ(known, kKnown);
    EXPECT_EQ(rotated, kRotated);
    EXPECT_EQ(differences, kVariants) << listing;
    EXPECT_EQ(icu_only, kIcuOnly);
    EXPECT_EQ(ours_only, kOursOnly);
}

}  // namespace
}  // namespace vorl::test
