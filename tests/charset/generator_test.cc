// generator_test.cc - the committed character-set tables are what
// tools/chtables.py writes from the installed Debian sources: the generator
// runs again into a temporary directory and every file must match byte for
// byte.

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"

namespace vorl::test {
namespace {

// Only names listed here are compared, so a file the generator writes under another name passes
// unnoticed.
const char *const kGenerated[] = {
    "charnames.txt", "charsets.txt",  "charsets_ps.txt", "charsubs.txt",       "countries.txt",
    "languages.txt", "hangul.dat",    "namecontent.txt", "charset_option.dat",
};

const char *const kSources[] = {
    "/usr/share/i18n/charmaps/ISO-8859-1.gz",   "/usr/share/vim/vim90/doc/digraph.txt",
    "/usr/share/iso-codes/json/iso_3166-1.json", "/usr/share/iso-codes/json/iso_639-2.json",
    "/etc/mime.types",                           "/usr/share/aglfn/aglfn.txt",
};

// Any stat failure counts as absent, an unreadable parent directory included; a directory at the
// path counts as present.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(CharsetTables, GeneratorWritesTheCommittedFiles) {
    VORL_REQUIRE_PEER(!find_program("python3").empty(), "python3");
    VORL_REQUIRE_PEER(!find_program("recode").empty(), "recode (package recode)");
    for (const char *src : kSources) VORL_REQUIRE_PEER(exists(src), src);

    TempDir out;
    // Starts non-zero so that a status left unset fails the assertion below; 2>&1 puts the
    // script's error output in the log shown there.
    int status = -1;
    const std::string log = run_command("python3 " VORL_SOURCE_DIR "/tools/chtables.py --out '" + out.path() +
                                            "' 2>&1",
                                        &status);
    ASSERT_EQ(status, 0) << log;
    for (const char *name : kGenerated) {
        SCOPED_TRACE(name);
        const std::string committed = VORL_SOURCE_DIR "/src/charset/tables/" + std::string(name);
        // A missing file ends the whole test here, whereas differing contents are only recorded
        // below and the loop goes on to the next name.
        ASSERT_TRUE(exists(committed));
        ASSERT_TRUE(exists(out.file(name)));
        const std::string want = read_file(committed), got = read_file(out.file(name));
        if (want == got) continue;
        // Stops at the first differing byte, or at the shorter length when one file is a prefix of
        // the other.
        size_t at = 0;
        while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
        const size_t line = 1 + std::count(want.begin(), want.begin() + static_cast<long>(at), '\n');
        ADD_FAILURE() << "differs from the generator's output first at line " << line
                      << "; rerun python3 tools/chtables.py";
    }
}

}  // namespace
}  // namespace vorl::test
