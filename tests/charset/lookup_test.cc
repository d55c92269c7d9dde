// lookup_test.cc - questions asked of a loaded database: charset names,
// aliases and indexes, mnemonics and codes, name-content rules, countries.
// Every case runs from the tables and through an image.
#include <string>

#include "charset/charset_fixture.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// Every test starts from the same small database, so the numbers in the tests are positions in the
// two files written here: charsets 1 to 3 and name-content rules 1 to 3, both counted from 1.
class Lookups : public vorl::test::CharsetDatabase {
  protected:
    void SetUp() override {
        CharsetDatabase::SetUp();
        // The skip returns from SetUp before anything is loaded, and the test body does not run.
        if (!tables_available()) GTEST_SKIP() << "the generated tables are not in src/charset/tables/ yet";
        // Alpha-Set counts from 64, so SP, a and e are 64, 65 and 66. The mnemonic e also stands
        // at 201, which gives the lookup two codes to choose from. The second name has 50 letters
        // to show how long names are cut.
        write_table("charsets.txt",
                    "&charset Alpha-Set\n&alias ALPHA\n&code 64\nSP a e\n&duplicate 200 a:\n&duplicate 201 e\n\n"
                    "&charset " + std::string(50, 'L') + "\n&code 0\na\n\n"
                    "&charset US-ASCII\n&alias ascii\n&code 0\nSP\n");
        // The name report.txt fits both of the first two patterns, so the order of these lines
        // matters to NameContentRules. The third rule holds a backslash and an n, which must come
        // back as a real line end.
        const std::string rules = write_table("rules.txt", "*.txt TEXT text/plain 7BIT\n"
                                                           "report.* BLOCK application/x-report\n"
                                                           "*.DAT RECORD/\\n text/* QUOTED-PRINTABLE\n");
        inst().set_tailor("VORL_NAME_CONTENT_FILE", rules);
        ASSERT_EQ(load(), 9) << reply_text();
    }
    std::string name_of(int index) {
        shortvstring out;
        ch_index_to_name(index, &out);
        return std::string(out.body, static_cast<size_t>(out.length));
    }
};

TEST_F(Lookups, CharsetNamesAndIndexes) {
    EXPECT_EQ(index_of("alpha-set"), 1);
    EXPECT_EQ(index_of("ALPHA"), 1);
    EXPECT_EQ(index_of("Us-Ascii"), 3);
    EXPECT_EQ(index_of("no-such-set"), -1);
    EXPECT_EQ(name_of(1), "alpha-set");  // the first name given, in lower case
    // Only the first 40 of the 50 letters are kept.
    EXPECT_EQ(name_of(2), std::string(40, 'l'));
    EXPECT_EQ(name_of(3), "us-ascii");
    // 0 and 4 lie just outside the three charsets, and a negative index is answered in the same
    // way, with an empty name.
    EXPECT_EQ(name_of(0), "");
    EXPECT_EQ(name_of(4), "");
    EXPECT_EQ(name_of(-7), "");
}

TEST_F(Lookups, NamesComparedThroughAliases) {
    // Foo-8 is not in the database, yet equals FOO-8: unknown names are still compared as text
    // without regard to case. A common beginning, as in foo and foobar, is not enough.
    struct Case {
        const char *adr, *name;
        bool same;
    } cases[] = {
        {"alpha", "ALPHA-SET", true}, {"ascii", "us-ascii", true}, {"ascii", "alpha", false},
        {"ascii", "unknown", false},  {"Foo-8", "FOO-8", true},    {"foo", "foobar", false},
    };
    for (const Case &c : cases) {
        vstring adr = vs(c.adr), name = vs(c.name);
        shortvstring shortname;
        shortname.length = static_cast<int32_t>(std::string(c.name).size());
        // copy() writes no terminating null, so the length set above is what marks the end of the
        // name.
        std::string(c.name).copy(shortname.body, sizeof shortname.body);
        EXPECT_EQ(ch_streq_charset(&adr, &shortname) != 0, c.same) << c.adr << " " << c.name;
        EXPECT_EQ(ch_vstringequal_charset(&adr, &name) != 0, c.same) << c.adr << " " << c.name;
    }
}

TEST_F(Lookups, MnemonicsAndCodes) {
    // Case counts for mnemonics, so E is not found although e is. Of the two codes for e, the
    // listed 66 wins over the duplicate 201. Indexes 9 and 0 name no charset and give -1.
    struct Case {
        const char *mnemonic;
        int index, code;
    } cases[] = {
        {"SP", 1, 64}, {"e", 1, 66}, {"a:", 1, 200}, {"E", 1, -1}, {"a", 2, 0}, {"a", 9, -1}, {"a", 0, -1},
    };
    for (const Case &c : cases) {
        vstring m = vs(c.mnemonic);
        EXPECT_EQ(ch_mnemonic_to_char(&m, c.index), c.code) << c.mnemonic << " in " << c.index;
    }
    vstring out = vs("junk");
    ch_char_to_mnemonic(1, 1, &out);  // a list position: the code 64 is not subtracted
    EXPECT_EQ(str(out), "a");
    // The list has positions 0 to 2, so 3 is the first past its end; the duplicates do not
    // lengthen it.
    ch_char_to_mnemonic(3, 1, &out);
    EXPECT_EQ(str(out), "");
    ch_char_to_mnemonic(-1, 1, &out);
    EXPECT_EQ(str(out), "");
    ch_char_to_mnemonic(0, 42, &out);
    EXPECT_EQ(str(out), "");
}

TEST_F(Lookups, NameContentRules) {
    struct Case {
        const char *target;
        int rule;
    } names[] = {{"notes.TXT", 1}, {"report.txt", 1}, {"report.pdf", 2}, {"x.dat", 3}, {"nothing", 0}};
    // Patterns match in either case, and the first matching rule wins: report.txt gives 1, not 2.
    // 0 means no rule.
    for (const Case &c : names) {
        vstring t = vs(c.target);
        EXPECT_EQ(ch_find_name(&t), c.rule) << c.target;
    }
    vstring text = vs("TEXT"), plain = vs("plain"), app = vs("application"), other = vs("x-other");
    EXPECT_EQ(ch_find_type(&text, &plain), 1);
    EXPECT_EQ(ch_find_type(&app, &other), 0);

    content_modes mode = -1;
    content_encodings enc = -1;
    vstring sep = vs("old"), type = vs("old"), subtype = vs("old");
    // The address of mode serves only as a recognisable non-null value, which is compared later
    // and never followed.
    option *params = reinterpret_cast<option *>(&mode);
    ch_get_name_info(3, &mode, &sep, &type, &subtype, &params, &enc);
    EXPECT_EQ(mode, content_mode_record);
    EXPECT_EQ(str(sep), "\n");
    EXPECT_EQ(str(type), "text");
    EXPECT_EQ(str(subtype), "*");
    EXPECT_EQ(enc, content_encoding_quoted_printable);
    EXPECT_EQ(params, reinterpret_cast<option *>(&mode));  // left alone
    // A negative number asks for the pattern of that rule, returned through the separator
    // argument; the other results may be null.
    ch_get_name_info(-3, nullptr, &sep, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(str(sep), "*.DAT");
    // Rule 2 has no separator, so the pattern left in sep by the call before must be replaced by
    // an empty string.
    ch_get_name_info(2, &mode, &sep, &type, &subtype, nullptr, &enc);
    EXPECT_EQ(str(sep), "");
    EXPECT_EQ(str(subtype), "x-report");
    // Out of range: nothing written.
    sep = vs("kept");
    // With three rules, 4 and -4 are the first numbers past either end, and 0 is what ch_find_name
    // gives for no match.
    for (int r : {0, 4, -4}) {
        ch_get_name_info(r, &mode, &sep, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(str(sep), "kept") << r;
    }
}

TEST_F(Lookups, Countries) {
    vstring out;
    vstring code = vs("Ad"), name = vs("ANDORRA"), unknown = vs("Atlantis");
    ASSERT_TRUE(ch_country_code_to_name(&code, &out));
    EXPECT_EQ(str(out), "andorra");
    ASSERT_TRUE(ch_country_name_to_code(&name, &out));
    EXPECT_EQ(str(out), "ad");
    // The same unknown text is tried in both directions, once as a name and once as a code.
    EXPECT_FALSE(ch_country_name_to_code(&unknown, &out));
    EXPECT_FALSE(ch_country_code_to_name(&unknown, &out));
}

}  // namespace
