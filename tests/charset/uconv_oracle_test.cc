// uconv_oracle_test.cc - the single-byte sets of the loaded database against
// ICU's converters, through its uconv program: a second oracle beside glibc
// that shares no mapping data with the charmaps our tables come from.
//
// Every single-byte set whose first name ICU knows is converted, all 256
// bytes in one run, to UTF-32LE with undefined bytes substituted, so output
// position b is byte b.  ICU's substitutes (U+FFFD, or U+001A from a set's
// SUB byte) mean undefined; our U+FFFF does.  Both oracles are vendor
// tables of their own, so they differ in two known ways: ICU fills bytes the
// charmaps leave undefined (counted, never failing), and a few sets are
// other variants of the table as a whole (listed below with the number of
// positions where both define a byte differently).  Any other position
// where both define a byte and the code points differ fails.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "charset_fixture.h"

namespace vorl::test {
namespace {

// Sets where ICU carries another vendor variant of the whole table: the
// number of positions both define differently.
const std::map<std::string, int> kVariants = {};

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

TEST_F(UconvOracle, EverySingleByteSetIcuKnowsAgreesWhereBothDefineAByte) {
    const std::string bytes_file = inst().root() + "/all_bytes";
    {
        std::ofstream f(bytes_file, std::ios::binary);
        for (int b = 0; b < 256; ++b) f.put(static_cast<char>(b));
    }
    int known = 0, agreeing = 0, icu_only = 0, ours_only = 0;
    std::map<std::string, int> differences;
    for (int index = 1; index <= ch_master_table->charset_def_use; ++index) {
        const ch_charset_def &cs = ch_master_table->charset_def[index - 1];
        if (cs.special != 0) continue;
        const std::string name = first_name(index);
        const std::vector<unsigned> icu = uconv_decode(name, bytes_file);
        if (icu.empty()) continue;
        ++known;
        for (int b = 0; b < 256; ++b) {
            const unsigned ours = cs.unicode_values[b];
            const unsigned theirs = icu[b];
            const bool theirs_undefined = theirs == 0xFFFD || (theirs == 0x1A && ours != 0x1A);
            if (ours == kUndefined && theirs_undefined) ++agreeing;
            else if (ours == kUndefined) ++icu_only;
            else if (theirs_undefined) ++ours_only;
            else if (ours == theirs) ++agreeing;
            else {
                ++differences[name];
                printf("%s %02x ours %04x icu %04x\n", name.c_str(), b, ours, theirs);
            }
        }
    }
    printf("known %d agreeing %d icu_only %d ours_only %d\n", known, agreeing, icu_only, ours_only);
    for (auto &[n, c] : differences) printf("  {\"%s\", %d},\n", n.c_str(), c);
    EXPECT_EQ(differences, kVariants);
}

}  // namespace
}  // namespace vorl::test
