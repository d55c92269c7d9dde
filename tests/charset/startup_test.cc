// startup_test.cc - starting and ending the character-set database: the
// once-only load, the size options and their failure texts, the record
// sizes for the image writer, and a failed load that leaves nothing behind.
#include <unistd.h>

#include <string>

#include "charset/charset_fixture.h"
#include "vorl/charset/database.h"

namespace {

using vorl::test::CharsetDatabase;

class Startup : public CharsetDatabase {
  protected:
    // Replaces the charset option file and reads from the table files.
    rp_replyval load_with_options(const std::string &options) {
        // The option file is found through the tailor setting, so it has to be written and set
        // before ch_init runs.
        inst().set_tailor("VORL_CHARSET_OPTION_FILE", write_table("test_option.dat", options));
        ch_environment.force_config_read = TRUE;
        return ch_init();
    }
    // The committed option file, if any.
    std::string committed_options() {
        // Looks through the source tables for a file with "option" in its name. If several match,
        // the last one read is returned. The result is empty when the directory cannot be opened
        // or nothing matches, and callers take that as no options.
        DIR *d = opendir(source_tables().c_str());
        std::string text;
        if (d == nullptr) return text;
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).find("option") != std::string::npos)
                text = vorl::test::read_file(source_tables() + "/" + e->d_name);
        closedir(d);
        return text;
    }
};

TEST_F(Startup, SecondInitSaysNineWithoutReading) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_EQ(load(), RP_OK) << reply_text();
    ch_master_record *first = ch_master_table;
    // The state depends on how the first load ran, mapped from an image or read from tables, so it
    // is saved and compared after the second call.
    const config_states state = ch_environment.config_status;
    EXPECT_EQ(state, image_mode() ? config_mapped : config_read);
    // Nothing is read again: with the files gone the answer is still 9.
    unlink((inst().table() + "/charnames.txt").c_str());
    unlink(image_path().c_str());
    EXPECT_EQ(ch_init(), RP_OK);
    // The same pointer shows that the table was kept and not built again.
    EXPECT_EQ(ch_master_table, first);
    EXPECT_EQ(ch_environment.config_status, state);
    // The length is given explicitly because the field has a fixed size, so the check needs no
    // terminating null.
    EXPECT_EQ(std::string(ch_master_table->version_string, CH_VERSION_LENGTH), CH_VERSION_STRING);
}

TEST_F(Startup, SizeOptionFailuresKeepTheLastText) {
    VORL_CHARSET_TABLES_ONLY();
    // ch_init returns RP_FOPN for all of these; value is the separate reply value left beside the
    // text. Sizes such as 10000001 and 1025 are one past the limit, so a changed maximum shows up
    // here.
    struct Case {
        const char *options;
        rp_replyval value;
        const char *text;
    } cases[] = {
        {"CHARS_SIZE=10000001\n", RP_NO, "CHARS_SIZE value exceeds maximum"},
        {"CHARSET_DEF_SIZE=1025\n", RP_NO, "CHARSET_DEF_SIZE value exceeds maximum"},
        {"COUNTRY_HASH_SIZE=1025\n", RP_NO, "COUNTRY_HASH_SIZE value 1025 exceeds maximum of 1024"},
        {"LANGUAGE_HASH_SIZE=5000\n", RP_NO, "LANGUAGE_HASH_SIZE value 5000 exceeds maximum of 4096"},
        // Every option is examined; the last failure in table order stands.
        {"OID_TABLE_SIZE=70001\nCHARS_SIZE=10000001\nCOUNTRY_HASH_SIZE=2000\n", RP_NO,
         "OID_TABLE_SIZE value exceeds maximum"},
        // Ignored values do not fail; the one bad value does.
        {"CHARS_SIZE=0\nCHARSET_DEF_SIZE=-4\nCHARDUP_DEF_SIZE=many\nMAGIC_ENTRY_SIZE=1025\n", RP_NO,
         "MAGIC_ENTRY_SIZE value exceeds maximum"},
        {"a line without an equals sign\n", RP_NO, "incorrect charset option file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        // The result tells which step failed: 1 for the return of ch_init, 2 for the reply value
        // or text, 3 for a table or state left behind after the failure. 0 means all held.
        EXPECT_EQ(vorl::test::in_child([&] {
                      if (load_with_options(c.options) != RP_FOPN) return 1;
                      if (reply_value() != c.value || reply_text() != c.text) return 2;
                      return ch_master_table == nullptr && ch_environment.config_status == config_unread ? 0 : 3;
                  }),
                  0)
            << reply_text();
    }
}

TEST_F(Startup, OptionFilesThatCannotBeRead) {
    VORL_CHARSET_TABLES_ONLY();
    ch_environment.force_config_read = TRUE;
    // The maximum file must exist, then read as an option file.
    ch_environment.maximum_options = TRUE;
    EXPECT_EQ(ch_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), "missing MAXIMUM charset option file");
    write_table("maximum_charset.dat", "no equals sign\n");
    EXPECT_EQ(ch_init(), RP_FOPN);
    EXPECT_EQ(reply_value(), RP_NO);
    EXPECT_EQ(reply_text(), "incorrect MAXIMUM charset option file");
    // An include that cannot be opened makes the whole option file incorrect.
    write_table("maximum_charset.dat", "<missing_include.dat\n");
    EXPECT_EQ(ch_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), "incorrect MAXIMUM charset option file");
    // A well-formed maximum file still goes through the size checks and gets the same texts as an
    // ordinary option file.
    write_table("maximum_charset.dat", "CHARS_SIZE=10000001\n");
    EXPECT_EQ(ch_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), "CHARS_SIZE value exceeds maximum");
    EXPECT_EQ(ch_master_table, nullptr);
}

TEST_F(Startup, IgnoredSizesKeepTheDefaultAndOneOidBecomesTwo) {
    VORL_CHARSET_TABLES_ONLY();
    VORL_CHARSET_NEED_TABLES();
    // A size the committed options leave alone, given as 0: the default.
    const std::string committed = committed_options();
    // Pointers to members let one loop pair an option name with the field it sets.
    struct Default {
        const char *name;
        int32_t ch_master_record::*field;
        int32_t value;
    } defaults[] = {{"CHARSET_DEF_SIZE", &ch_master_record::charset_def_size, 256},
                    {"NAME_CONTENT_SIZE", &ch_master_record::name_content_size, 64},
                    {"MAGIC_ENTRY_SIZE", &ch_master_record::magic_entry_size, 64},
                    {"CHARSUB_DEF_SIZE", &ch_master_record::charsub_def_size, 1024}};
    const Default *free_size = nullptr;
    // Picks the last option whose name appears nowhere in the committed text, so a committed value
    // cannot override the 0 given below. If all four appear, free_size stays null and only the OID
    // size is checked.
    for (const Default &d : defaults)
        if (committed.find(d.name) == std::string::npos) free_size = &d;
    unlink((inst().table() + "/oids.dat").c_str());
    std::string options = "OID_TABLE_SIZE=1\n";
    if (free_size != nullptr) options += std::string(free_size->name) + "=0\n";
    // The test file takes the place of the committed one, so the committed options are appended to
    // keep their sizes in force for the tables being loaded.
    ASSERT_EQ(load_with_options(options + committed), RP_OK) << reply_text();
    EXPECT_EQ(ch_master_table->oid_table_size, 2);
    if (free_size != nullptr) {
        EXPECT_EQ(ch_master_table->*free_size->field, free_size->value);
    }
}

TEST_F(Startup, FailedLoadLeavesNothingAndCanBeRetried) {
    VORL_CHARSET_TABLES_ONLY();
    ch_environment.force_config_read = TRUE;
    const std::string names = inst().table() + "/charnames.txt";
    const std::string kept = vorl::test::read_file(names);
    unlink(names.c_str());
    EXPECT_EQ(ch_init(), RP_FOPN);
    EXPECT_EQ(ch_master_table, nullptr);
    EXPECT_EQ(ch_environment.config_status, config_unread);
    // Ending a database that never came up is not an error.
    EXPECT_EQ(ch_end(), RP_OK);
    // Not stuck: the next call reads again.
    EXPECT_EQ(ch_init(), RP_FOPN);
    // A successful retry needs the committed tables; without them only the failing half can be
    // checked.
    if (!tables_available()) return;
    write_table("charnames.txt", kept);
    ASSERT_EQ(ch_init(), RP_OK) << reply_text();
    EXPECT_EQ(ch_environment.config_status, config_read);
    EXPECT_EQ(ch_end(), RP_OK);
    EXPECT_EQ(ch_master_table, nullptr);
    EXPECT_EQ(ch_environment.config_status, config_unread);
}

TEST(CharsetSizes, SizeArrayHoldsTheRecordSizesAndLeavesTheDeltas) {
    ch_size_array a;
    // 77 is a marker: if ch_set_size_array wrote to any delta, the last loop would see another
    // value.
    for (int32_t &d : a.sz_deltas) d = 77;
    ch_set_size_array(&a);
    const int32_t expected[16] = {8932, 28, 136, 716, 8, 12, 20, 28, 32, 176, 36, 9316, 42900, 76, 40, 10096};
    // Reads the sixteen sizes as one run of int32_t starting at sz_os_environment, so the order of
    // the fields must match the order of expected. A change in a record's layout that alters its
    // size fails here.
    const int32_t *got = &a.sz_os_environment;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], expected[i]) << "size " << i;
    for (int32_t d : a.sz_deltas) EXPECT_EQ(d, 77);
}

}  // namespace
