// lower_case_test.cc - the store's lower-case tables byte by byte against
// Python's codecs (/usr/bin/python3): every byte folds as the character
// set's own lower-case mapping says, except for the differences the store
// keeps on purpose, which are listed here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "mailcrib/naming_tables.h"
#include "mailcrib/store_fixture.h"
#include "vorl/mailcrib/naming.h"

namespace {

using vorl::mailcrib::lower_case_table;

// The codec each USERNAME_CHARSET is compared with.  Python has no DEC
// Multinational codec: its table is compared with ISO 8859-1, which it
// matches except where the two sets differ.
const char *const kCodecs[] = {"iso8859_1", "iso8859_1", "iso8859_2", "iso8859_3", "iso8859_4",
                               "iso8859_5", "iso8859_6", "iso8859_7", "iso8859_8", "iso8859_9"};

// What Python's codec folds each byte to: a byte whose lower-case form is
// one byte of the same set goes there, every other byte stays.
const char kScript[] = R"(import sys
codec = sys.argv[1]
out = []
for b in range(256):
    to = b
    try:
        low = bytes([b]).decode(codec).lower().encode(codec)
        if len(low) == 1:
            to = low[0]
    except (UnicodeDecodeError, UnicodeEncodeError):
        pass
    out.append(str(to))
print(" ".join(out))
)";

// The differences the store keeps: byte -> what the store folds it to.
using Differences = std::map<int, int>;

Differences kept(int charset) {
    // Tab and no-break space become blanks in every set.
    Differences d = {{0x09, 0x20}, {0xA0, 0x20}};
    switch (charset) {
    case 0:  // DEC Multinational: D0 and DE are unassigned, D7 is a capital
        d[0xD0] = 0xD0;
        d[0xD7] = 0xF7;
        d[0xDE] = 0xDE;
        break;
    case 2:  // C0-CF by 0x10, as profile files named under style 1 rely on
        for (int b = 0xC0; b <= 0xCF; ++b) d[b] = b + 0x10;
        break;
    case 3:  // the dotted capital I folds to the dotless small i
        d[0xA9] = 0xB9;
        break;
    case 9:  // E, I and I with diaeresis stay, the dotted capital I folds to the dotless i
        d[0xCA] = 0xCA;
        d[0xCC] = 0xCC;
        d[0xCF] = 0xCF;
        d[0xDD] = 0xFD;
        break;
    default:
        break;
    }
    return d;
}

TEST(StoreLowerCase, TablesFoldAsTheCharacterSetsDoSaveTheKeptDifferences) {
    VORL_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "/usr/bin/python3");
    vorl::test::TempDir dir;
    const std::string script = dir.write("fold.py", kScript);
    for (int charset = 0; charset <= 9; ++charset) {
        SCOPED_TRACE(charset);
        int status = -1;
        std::istringstream in(vorl::test::run_command("/usr/bin/python3 " + script + " " + kCodecs[charset], &status));
        ASSERT_EQ(status, 0);
        const auto *table = lower_case_table(charset);
        ASSERT_NE(table, nullptr);
        Differences found;
        for (int b = 0; b < 256; ++b) {
            int python = -1;
            ASSERT_TRUE(in >> python) << b;
            if ((*table)[b] != python) found[b] = (*table)[b];
        }
        EXPECT_EQ(found, kept(charset));
    }
    EXPECT_EQ(lower_case_table(10), nullptr);
    EXPECT_EQ(lower_case_table(-1), nullptr);
}

TEST(StoreLowerCase, TheConfiguredTableFoldsNames) {
    vorl::test::StoreInstallation store;
    store.options("CHARSET=5\n");  // USERNAME_CHARSET falls back to CHARSET
    ASSERT_EQ(MAILCRIB_naming_init(nullptr, TRUE, FALSE), 0);
    char out[5];
    MAILCRIB_to_lower(out, "Z\xb0\xa1\xcf\t", 5);  // Cyrillic capitals to small letters
    EXPECT_EQ(std::string(out, 5), "z\xd0\xf1\xef ");
}

}  // namespace
