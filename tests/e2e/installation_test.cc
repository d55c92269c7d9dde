// installation_test.cc - a program reads its installation end to end.
//
// In a throwaway installation: logical names translate through the
// environment and the tailor file; an option file with include files,
// tailor references, continuations, comments and groups loads through a
// logical name, answers every lookup form, is changed, written and read back
// equal.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::vs;
using vorl::test::str;

using vorl::test::Installation;

// Each test gets its own installation, but the tailor path override is set through a free function
// and outlives the fixture, so SetUp and TearDown must stay paired.
class InstallationRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three kinds of entry for the tests to look up: a plain value, a value under the home
        // directory, and a name stored in lower case.
        inst_.set_tailor("VORL_DEMO_NAME", "relay.example.com");
        inst_.set_tailor("VORL_HOMEFILE", "~/notes.txt");
        inst_.set_tailor("vorl_mixed_case", "found");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
    }
    // Runs before inst_ is destroyed, so the override never points at the tailor file of an
    // installation that is gone.
    void TearDown() override { vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr); }

    // Returns the output text even when the lookup reports failure, because a name that is not
    // found still yields text worth checking.
    std::string translate(const std::string &name, bool *found = nullptr) {
        vstring in = vs(name), out;
        boolean f = os_get_tailor(&in, &out);
        if (found) *found = f;
        return str(out);
    }

    Installation inst_;
};

TEST_F(InstallationRoad, LogicalNamesTranslateThroughTheTailorFile) {
    bool found = false;
    EXPECT_EQ(translate("VORL_TABLE:maximum.dat", &found), inst_.table() + "/maximum.dat");
    EXPECT_TRUE(found);
    // An unknown prefix is not an error in the text: the colon still becomes a slash, and only the
    // result flag tells the two cases apart.
    EXPECT_EQ(translate("NOSUCH:file", &found), "NOSUCH/file");
    EXPECT_FALSE(found);
    EXPECT_EQ(translate("VORL_MIXED_CASE", &found), "found");
    EXPECT_TRUE(found);
    const char *home = getenv("HOME");
    std::string expected_home = home ? home : "";
    int status = 0;
    // The account's home directory takes precedence over HOME. A pipeline's status is that of its
    // last command, tr, so a failed getent shows only as empty output, hence the second test
    // below.
    std::string pw_home = vorl::test::run_command("getent passwd $(id -u) | cut -d: -f6 | tr -d '\\n'", &status);
    if (status == 0 && !pw_home.empty()) expected_home = pw_home;
    EXPECT_EQ(translate("VORL_HOMEFILE"), expected_home + "/notes.txt");
}

TEST_F(InstallationRoad, EnvironmentWinsUntilAPrivilegedIdentityIsRecorded) {
    const std::string other = inst_.tmp() + "/elsewhere.opt";
    // The same name gets a different value in each source, so the result shows which one answered.
    setenv("VORL_DEMO_FILE", other.c_str(), 1);
    inst_.set_tailor("VORL_DEMO_FILE", inst_.table() + "/demo.opt");
    vstring name = vs("VORL_DEMO_FILE"), out;
    resolve(&out, &name, FALSE, FALSE);
    EXPECT_EQ(str(out), other);
    resolve(&out, &name, TRUE, FALSE);
    EXPECT_EQ(str(out), inst_.table() + "/demo.opt");
    // The environment belongs to the whole process, and later tests would see the variable.
    unsetenv("VORL_DEMO_FILE");
}

// The option file: includes, tailor references, "\" continuations, comments
// and a group.
void write_option_files(const Installation &inst) {
    inst.write_table("common.opt",
                     "! shared settings\n"
                     "POSTMASTER=postmaster@&/VORL_DEMO_NAME/\n"
                     "RETRY=16%1E\n");
    inst.write_table("main.opt",
                     "; main option file\n"
                     "# comment lines of every kind\n"
                     "<VORL_TABLE:common.opt\n"
                     "HOST=&/VORL_DEMO_NAME/\n"
                     "DEFAULT=&/NOSUCH:fallback/\n"
                     "BANNER=first part \\\n"
                     "second part\n"
                     "ALIAS=a\n"
                     "alias=b\n"
                     "CHARS=9, 32, 48:50\n"
                     "[service=smtp]\n"
                     "PORT=25\n");
}

TEST_F(InstallationRoad, OptionFileLoadsAnswersChangesAndRoundTrips) {
    write_option_files(inst_);
    option *opts = nullptr;
    vstring file = vs("VORL_TABLE:main.opt");
    ASSERT_TRUE(read_options_file(&file, &opts, 0));
    hash_options(opts);

    // Looks up through a copy of the head, so opts itself stays put. Capturing opts by reference
    // lets the same lambda see the list after put_option_string changes it.
    auto get = [&](const std::string &name) {
        vstring n = vs(name), v;
        option *head = opts;
        return get_option_string(&head, &n, &v) ? str(v) : std::string("<absent>");
    };
    EXPECT_EQ(get("host"), "relay.example.com");
    EXPECT_EQ(get("POSTMASTER"), "postmaster@relay.example.com");
    // NOSUCH is undefined, so the reference gives the text after its colon, unlike translate,
    // which gives NOSUCH/file.
    EXPECT_EQ(get("DEFAULT"), "fallback");
    EXPECT_EQ(get("BANNER"), "first part second part");
    // ALIAS and alias are one name, and a plain lookup gives the first occurrence.
    EXPECT_EQ(get("alias"), "a");
    // PORT stands below the [service=smtp] line, so it is reachable only through the group's own
    // list.
    EXPECT_EQ(get("PORT"), "<absent>");

    vstring n = vs("RETRY");
    int32_t retry = 0;
    option *head = opts;
    ASSERT_TRUE(get_option_int(&head, &n, &retry));
    // The value 16%1E is read as 1E in base 16: 1 * 16 + 14 = 30.
    EXPECT_EQ(retry, 30);
    n = vs("CHARS");
    vstring chars;
    ASSERT_TRUE(get_option_chars(&head, &n, &chars));
    // Codes 9 and 32 are tab and space, and the range 48:50 includes both ends, giving the digits
    // 0, 1 and 2.
    EXPECT_EQ(str(chars), std::string("\t 012"));

    vstring pattern = vs("serv*"), gname, gvalue;
    option *group = nullptr;
    get_option_group_handle(opts, &pattern, &gname, &gvalue, &group);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(str(gname), "service");
    EXPECT_EQ(str(gvalue), "smtp");
    vstring port_name = vs("PORT"), port;
    option *ghead = group;
    ASSERT_TRUE(get_option_string(&ghead, &port_name, &port));
    EXPECT_EQ(str(port), "25");

    // Repeated names on an unhashed copy: every occurrence, in order.
    option *plain = nullptr;
    cat_options(&plain, opts);
    std::vector<std::string> aliases;
    vstring rep = vs("ALIAS");
    // The negative length asks for a walk: each call moves the walk pointer past its match, which
    // is why the loop below needs no step and ends when no further ALIAS is found.
    rep.length = -rep.length;
    vstring val;
    for (option *walk = plain; get_option_string(&walk, &rep, &val);) aliases.push_back(str(val));
    EXPECT_EQ(aliases, (std::vector<std::string>{"a", "b"}));
    dispose_options(&plain);

    // Change, write, read back equal.
    vstring host = vs("HOST"), newhost = vs("mx.example.org");
    put_option_string(&opts, &host, &newhost);
    EXPECT_EQ(get("HOST"), "mx.example.org");
    const std::string out_path = inst_.tmp() + "/written.opt";
    FILE *out = fopen(out_path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    write_options(out, opts);
    // Closing flushes the buffered text; without it the read below could meet a short file.
    fclose(out);

    option *back = nullptr;
    FILE *in = fopen(out_path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(read_options(in, &back, 0));
    fclose(in);
    // Gives one row per entry in link order, so equal dumps mean the same order as well as the
    // same values. The bracket keeps a group apart from an option of the same name.
    auto dump = [](const option *list) {
        std::vector<std::string> rows;
        for (const option *o = list; o; o = o->link) {
            // Entries with neither name nor group give no row, so lists differing only in these
            // compare equal.
            if (o->optname.length == 0 && !o->groupname) continue;
            vstring name;
            initstring(&name, o->optname.body, o->optname.length);
            vstring v;
            // The search starts at this entry, so the second ALIAS row shows b rather than a
            // again.
            option *one = const_cast<option *>(o);
            vstring key = name;
            key.length = -key.length;
            std::string value = get_option_string(&one, &key, &v) ? str(v) : "";
            rows.push_back(std::string(o->groupname ? "[" : "") + str(name) + "=" + value);
        }
        return rows;
    };
    EXPECT_EQ(dump(back), dump(opts));
    dispose_options(&back);
    dispose_options(&opts);
}

}  // namespace
