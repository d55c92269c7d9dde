// directory_test.cc - the directory channel of site-a with its keyed
// databases: names converted through their variants (quotes, "~", the
// subaddress tried with "*" and without), the "*%*", "*!*" and "*"
// fallbacks, a name two entries share listed as choices, INLINE_AMBIGUOUS
// 0, methods the channel does not run, the CCSO method outside the channel
// program, a missing database, the option file read once (and its
// errors), the subaddress put back into converted addresses, the debug
// trace, and the end of a context.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address/site_a_directory.h"
#include "support/debug_capture.h"
#include "support/slapd_servers.h"
#include "support/site_a.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/build_config.h"
#include "vorl/config/channel_options.h"
#include "vorl/config/readers.h"
#include "vorl/directory/directory.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/submit.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

struct Outcome {
    int32_t status = 99;
    std::string result, subaddress, reason, host;
    std::vector<std::string> lines;
};

class DirectoryChannel : public ::testing::Test {
  protected:
    void TearDown() override { dir_end(&context_); }

    std::string extra_rules_;  // rewrite rules put in front of site-a's gateway rules

    // Lays site-a out with the directory channel's option file (or the
    // given text in its place; absent: no option file) and databases, and
    // starts the configuration.
    void start(const std::string *option_text = nullptr, bool with_option_file = true, int ldap_port = 389) {
        inst_.lay_site_a(1, ldap_port);
        if (!extra_rules_.empty()) {
            std::string rules = vorl::test::read_file(inst_.table() + "/site_rules.cnf");
            inst_.write_table("site_rules.cnf", extra_rules_ + rules);
        }
        ASSERT_TRUE(vorl::test::lay_site_a_directory(inst_, ldap_port, ph_port_, option_text, with_option_file));
        ASSERT_TRUE(vorl::test::start_configuration());
        context_.dir_chan = mm_lookup_channel("directory");
        ASSERT_NE(context_.dir_chan, nullptr) << "site-a has no directory channel";
        context_.dir_chan_index = channel_ptr_to_index(context_.dir_chan);
    }
    static std::string fixture(const std::string &name) { return vorl::test::site_a_fixture(name); }
    static void forget_tailor() { vorl::test::forget_tailor_options(); }
    int32_t get_options(std::string *error = nullptr, boolean in_dir_chan = FALSE) {
        vstring e = vs("");
        const int32_t r = dir_get_options(&context_, &e, 0, in_dir_chan);
        if (error != nullptr) *error = str(e);
        return r;
    }
    Outcome convert(const std::string &address, int32_t debug = 0, boolean in_dir_chan = FALSE) {
        Outcome o;
        const vstring start = vs(address);
        vstring result = vs("old"), sub = vs("old"), reason = vs("old"), host = vs("old");
        bigvstringl *lines = nullptr;
        o.status = dir_convert_address(&context_, &start, &start, &result, &sub, &lines, &reason, &host, debug,
                                       in_dir_chan);
        o.result = str(result);
        o.subaddress = str(sub);
        o.reason = str(reason);
        o.host = str(host);
        for (const bigvstringl *l = lines; l != nullptr; l = l->link)
            o.lines.emplace_back(l->val.body, static_cast<size_t>(l->val.length));
        dispose_bigvstringl_list(&lines);
        return o;
    }

    Installation inst_;
    dir_context context_{};
    int ph_port_ = 1;
};

TEST_F(DirectoryChannel, TheOptionFileSetsTheContextsThreeSettings) {
    start();
    ASSERT_EQ(get_options(), 1);
    EXPECT_EQ(context_.default_method, 0);
    EXPECT_EQ(context_.local_treatment, 2);
    EXPECT_EQ(context_.inline_ambiguous, 1);
    EXPECT_NE(mm_channel_options_get(context_.dir_chan_index), nullptr);
}

TEST_F(DirectoryChannel, DatabaseNamesConvertThroughTheirVariantsAndFallbacks) {
    start();
    ASSERT_EQ(get_options(), 1);
    const struct {
        const char *address;
        int32_t status;
        const char *result, *subaddress, *reason;
    } cases[] = {
        {"jane.doe@people.site-a.example", 1, "jane.doe@mail.site-a.example", "", ""},
        // Keys and domains without regard to case.
        {"Jane.Doe@People.Site-A.Example", 1, "jane.doe@mail.site-a.example", "", ""},
        // Quotes removed, "~" dropped.
        {"\"sam jones\"@people.site-a.example", 1, "sam.jones@mail.site-a.example", "", ""},
        {"~ops@people.site-a.example", 1, "operations@mail.site-a.example", "", ""},
        // The subaddress through the "*" form, or the form without it.
        {"mary-work@people.site-a.example", 1, "mary+*@mail.site-a.example", "work", ""},
        {"bob-home@people.site-a.example", 1, "bob@mail.site-a.example", "home", ""},
        // A separator at the start or the end is no subaddress.
        {"-bob@people.site-a.example", 0, "", "", "Not found in directory"},
        {"bob-@people.site-a.example", 0, "", "", "Not found in directory"},
        {"nobody@people.site-a.example", 0, "", "", "Not found in directory"},
        // The fallback keys, each "*" of the value replaced by the name.
        {"alice%relay.example@gate.site-a.example", 1, "alice%relay.example@pct-gw.site-a.example", "", ""},
        {"relay.example!alice@gate.site-a.example", 1, "relay.example!alice@uucp-gw.site-a.example", "", ""},
        {"anyone@gate.site-a.example", 1, "anyone@catchall.site-a.example", "", ""},
        // "%" or "!" first or last is no route: the "*" key.
        {"%alice@gate.site-a.example", 1, "%alice@catchall.site-a.example", "", ""},
        {"alice!@gate.site-a.example", 1, "alice!@catchall.site-a.example", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        const Outcome o = convert(c.address);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.subaddress, c.subaddress);
        EXPECT_EQ(o.reason, c.reason);
        EXPECT_TRUE(o.lines.empty());
    }
    EXPECT_EQ(convert("jane.doe@people.site-a.example").host, "people.site-a.example");
}

TEST_F(DirectoryChannel, TheSubaddressGoesBackAfterTheSeparatorOfTheConvertedAddress) {
    start();
    ASSERT_EQ(get_options(), 1);
    for (const auto &[address, converted] :
         {std::pair<const char *, const char *>{"mary-work@people.site-a.example", "mary+work@mail.site-a.example"},
          {"bob-home@people.site-a.example", "bob@mail.site-a.example"}}) {
        SCOPED_TRACE(address);
        const Outcome o = convert(address);
        ASSERT_EQ(o.status, 1);
        vstring addr = vs(o.result);
        const vstring sub = vs(o.subaddress);
        dir_handle_subaddress(&addr, &sub);
        EXPECT_EQ(str(addr), converted);
    }
    // site-a's subaddress character ("-") separates like "+".
    vstring addr = vs("mary-*@mail.site-a.example");
    const vstring sub = vs("work");
    dir_handle_subaddress(&addr, &sub);
    EXPECT_EQ(str(addr), "mary-work@mail.site-a.example");
}

TEST_F(DirectoryChannel, TwoEntriesUnderOneNameAreAmbiguousWithBothAsChoices) {
    start();
    ASSERT_EQ(get_options(), 1);
    const Outcome o = convert("j.smith@people.site-a.example");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, "");
    EXPECT_EQ(o.reason, "Ambiguous, choose one of:\n");
    EXPECT_EQ(o.lines,
              (std::vector<std::string>{"john.smith@mail.site-a.example\n", "jsmith@intranet.site-a.example\n"}));
}

TEST_F(DirectoryChannel, InlineAmbiguousZeroReportsMinusThreeWithTheSameChoices) {
    const std::string text = fixture("directory_option") + "INLINE_AMBIGUOUS=0\n";
    // The first occurrence counts: put the override first.
    const std::string first = "INLINE_AMBIGUOUS=0\n" + text;
    start(&first);
    ASSERT_EQ(get_options(), 1);
    EXPECT_EQ(context_.inline_ambiguous, 0);
    const Outcome o = convert("j.smith@people.site-a.example");
    EXPECT_EQ(o.status, DIR_AMBIGUOUS);
    EXPECT_EQ(o.reason, "Ambiguous, choose one of:\n");
    EXPECT_EQ(o.lines.size(), 2u);
    // A unique name still converts.
    EXPECT_EQ(convert("jane.doe@people.site-a.example").status, 1);
}

TEST_F(DirectoryChannel, MethodsTheChannelDoesNotRunAreNeverAnEmptySuccess) {
    start();
    ASSERT_EQ(get_options(), 1);
    for (const char *address :
         {"x@legacy.site-a.example", "x@odd.site-a.example", "x@future.site-a.example"}) {
        SCOPED_TRACE(address);
        const Outcome o = convert(address);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.reason, "Unsupported directory method");
        EXPECT_EQ(o.result, "");
    }
}

TEST_F(DirectoryChannel, TheCcsoMethodIsRefusedOutsideTheDirectoryChannel) {
    start();
    ASSERT_EQ(get_options(), 1);
    const Outcome o = convert("jane.doe@ph.site-a.example");
    EXPECT_EQ(o.status, DIR_CCSO_OUTSIDE_CHANNEL);
    EXPECT_EQ(o.reason, "CCSO directory method only supported in directory channel");
    EXPECT_EQ(context_.open_dbs, nullptr);
}

TEST_F(DirectoryChannel, AMissingDatabaseIsATemporaryFailureTriedAgainNextTime) {
    start();
    ASSERT_EQ(get_options(), 1);
    // Method 0 by DEFAULT_METHOD, but no database for the domain.
    EXPECT_EQ(convert("x@nodb.site-a.example").status, DIR_TEMPORARY_FAILURE);
    EXPECT_EQ(convert("x@nodb.site-a.example").status, DIR_TEMPORARY_FAILURE);
    // The other domains are unaffected.
    EXPECT_EQ(convert("jane.doe@people.site-a.example").status, 1);
}

TEST_F(DirectoryChannel, WithoutVorlDirectoriesTheDatabasesLiveInTheBuildsFolder) {
    start();
    ASSERT_EQ(get_options(), 1);
    // The build's folder is shared by the test processes: a domain of this
    // process alone, removed afterwards.
    const std::string domain = "p" + std::to_string(getpid()) + ".site-a.example";
    const std::string folder = VORL_DIRECTORIES_DIR_DEFAULT;
    std::filesystem::create_directories(folder);
    inst_.set_tailor("VORL_DIRECTORIES", "");
    inst_.set_tailor("VORL_DIRECTORY_DATABASE", folder + domain);
    forget_tailor();
    // An empty value is no setting: drop the line altogether.
    {
        std::string tailor = vorl::test::read_file(inst_.tailor_file());
        const size_t at = tailor.find("VORL_DIRECTORIES=\n");
        ASSERT_NE(at, std::string::npos);
        tailor.erase(at, std::string("VORL_DIRECTORIES=\n").size());
        std::ofstream(inst_.tailor_file()) << tailor;
        forget_tailor();
    }
    const vstring key = vs("pat"), value = vs("pat@mail.site-a.example");
    ASSERT_EQ(os_make_database_entry(directory_database, &key, &value, TRUE, 0, FALSE, 0), 1);
    os_close_database(directory_database);
    const Outcome o = convert("pat@" + domain);
    dir_end(&context_);
    for (const char *suffix : {".pbl", ".idx", ".lck"}) std::filesystem::remove(folder + domain + suffix);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.result, "pat@mail.site-a.example");
}

TEST_F(DirectoryChannel, TheOptionFileIsReadOnceAndAMissingOneIsTriedAgain) {
    start(nullptr, false);
    ASSERT_EQ(get_options(), 1);
    EXPECT_EQ(mm_channel_options_get(context_.dir_chan_index), nullptr);
    EXPECT_EQ(context_.inline_ambiguous, 1);
    inst_.write_table("directory_option", "LOCAL_TREATMENT=5\n");
    ASSERT_EQ(get_options(), 1);
    EXPECT_EQ(context_.local_treatment, 5);
    // Read: a change of the file is not seen again.
    inst_.write_table("directory_option", "LOCAL_TREATMENT=6\n");
    vorl::test::debug_capture capture;
    vstring e = vs("");
    ASSERT_EQ(dir_get_options(&context_, &e, 1, FALSE), 1);
    EXPECT_EQ(context_.local_treatment, 5);
    EXPECT_NE(capture.text().find("options file already read in for channel directory"), std::string::npos);
}

TEST_F(DirectoryChannel, OptionFileErrorsAreReportedAsText) {
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"DEFAULT_METHOD=5\n", "Invalid DEFAULT_METHOD option value"},
        {"DEFAULT_METHOD=-1\n", "Invalid DEFAULT_METHOD option value"},
        {"DEFAULT_METHOD=ldap\n", "Invalid DEFAULT_METHOD option value"},
        {"DEFAULT_METHOD=0\nthis line has no equals sign\n", "Error reading options file"},
        {"<VORL_TABLE:no_such_include_file\n", "Error reading options file"},
    };
    start(nullptr, false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Each case on a fresh slot: the list is published once per process.
        dispose_options(&mm_channel_options[context_.dir_chan_index]);
        inst_.write_table("directory_option", c.text);
        std::string error;
        EXPECT_EQ(get_options(&error), 0);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(DirectoryChannel, AnOptionFileThatCannotBeOpenedIsAnError) {
    start(nullptr, false);
    // A link to itself: opening it fails, and not for want of the file.
    const std::string path = inst_.table() + "/directory_option";
    ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
    std::string error;
    EXPECT_EQ(get_options(&error), 0);
    EXPECT_EQ(error, "Error opening options file");
}

TEST_F(DirectoryChannel, TheDebugTraceFollowsTheConversion) {
    start();
    ASSERT_EQ(get_options(), 1);
    vorl::test::debug_capture capture;
    ASSERT_EQ(convert("mary-work@people.site-a.example", 1).status, 1);
    ASSERT_EQ(convert("anyone@gate.site-a.example", 1).status, 1);
    ASSERT_EQ(convert("jane.doe@people.site-a.example", 1).status, 1);
    const std::string t = capture.text();
    for (const char *line :
         {"Working with envelope address mary-work@people.site-a.example (original address "
          "mary-work@people.site-a.example)",
          "Directory for people.site-a.example not yet open", "Determined to be:", "database method.",
          "Looking up variant #0 = mary-work", "  - not found", "Looking up variant #1 = mary-*", "  - found",
          "  - see if there is more than one entry with the same name", "Looking up *\n",
          "Directory for people.site-a.example already open"}) {
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    }
    EXPECT_EQ(t.find("Looking up *%*"), std::string::npos);
    EXPECT_EQ(t.find("Looking up *!*"), std::string::npos);
    // A name holding both "%" and "!" is found under "*%*", the first key.
    ASSERT_EQ(convert("a%b!c@gate.site-a.example", 1).status, 1);
    const std::string u = capture.text().substr(t.size());
    const size_t pct = u.find("Looking up *%*\n"), bang = u.find("Looking up *!*\n"), star = u.find("Looking up *\n");
    EXPECT_NE(pct, std::string::npos) << u;
    EXPECT_EQ(bang, std::string::npos) << u;
    EXPECT_EQ(star, std::string::npos) << u;
}

TEST_F(DirectoryChannel, TheEndOfAContextClosesItsDirectories) {
    start();
    ASSERT_EQ(get_options(), 1);
    ASSERT_EQ(convert("jane.doe@people.site-a.example").status, 1);
    ASSERT_EQ(convert("anyone@gate.site-a.example").status, 1);
    ASSERT_NE(context_.open_dbs, nullptr);
    dir_end(&context_);
    EXPECT_EQ(context_.open_dbs, nullptr);
    EXPECT_EQ(context_.last_db, nullptr);
    dir_end(nullptr);
    // Opened afresh afterwards.
    EXPECT_EQ(convert("jane.doe@people.site-a.example").status, 1);
}

// The LDAP method on site-a's directory server (a slapd instance of this
// test's own, loaded with site-a's directory).
class DirectoryChannelLdap : public DirectoryChannel {
  protected:
    void SetUp() override {
        setenv("LDAPNOINIT", "1", 1);
        servers_ = std::make_unique<vorl::test::SlapdServers>(scratch_.file("slapd.state"));
        const vorl::test::SlapdState &s = servers_->state();
        VORL_REQUIRE_PEER(s.unavailable.empty(), s.unavailable);
        start(nullptr, true, s.plain_port);
        ASSERT_EQ(get_options(), 1);
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    vorl::test::TempDir scratch_;
    std::unique_ptr<vorl::test::SlapdServers> servers_;
};

TEST_F(DirectoryChannelLdap, NamesConvertOrListTheirChoices) {
    const struct {
        const char *address;
        int32_t status;
        const char *result, *reason;
        std::vector<std::string> lines;
    } cases[] = {
        {"dana.smith@staff.site-a.example", 1, "dana.smith@site-a.example", "", {}},
        // The first mail value of an entry with two.
        {"derek.smith@staff.site-a.example", 1, "derek.smith@site-a.example", "", {}},
        {"erin.nomail@staff.site-a.example", 0, "", "Found Erin Nomail but no mail address listed", {}},
        // Three Smiths, listed under the display tag with their hints.
        {"smith@staff.site-a.example",
         0,
         "",
         "Ambiguous, choose one of: \n",
         {"Dana Smith (Title: Sales lead) <dana.smith@site-a.example>\n",
          "Derek Smith (Title: Engineer) <derek.smith@site-a.example>\n",
          "Frank Smith <frank.smith@site-a.example>\n"}},
        // Nothing matches, but names like it do.
        {"jone@staff.site-a.example",
         0,
         "",
         "Not found in directory; possible choices are: \n",
         {"Gail Jones (Title: Account manager) <gail.jones@site-a.example>\n",
          "Hal Jones <hal.jones@site-a.example>\n"}},
        {"nobody@staff.site-a.example", 0, "", "Not found in directory", {}},
        // Filter characters of a name match only themselves.
        {"*@staff.site-a.example", 0, "", "Not found in directory", {}},
        {"\"Star*Quinn\"@staff.site-a.example", 1, "star.quinn@site-a.example", "", {}},
        // NO_MATCH_HOST: unknown names go on, no choices are listed.
        {"nobody@relay-dir.site-a.example", 1, "nobody@mail.site-a.example", "", {}},
        {"jone@relay-dir.site-a.example", 1, "jone@mail.site-a.example", "", {}},
        // A search that the size limit cut after one entry is no unique match.
        {"smith@tight.site-a.example", 0, "", "Ambiguous; more than one match found", {}},
        {"dana.smith@tight.site-a.example", 1, "dana.smith@site-a.example", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        const Outcome o = convert(c.address);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.reason, c.reason);
        EXPECT_EQ(sorted(o.lines), c.lines);
    }
}

TEST_F(DirectoryChannelLdap, TheBindPasswordNeverReachesTheDebugOutput) {
    vorl::test::debug_capture capture;
    EXPECT_EQ(convert("dana.smith@tight.site-a.example", 1).status, 1);
    const std::string t = capture.text();
    EXPECT_NE(t.find("ldap: bind success"), std::string::npos) << t;
    EXPECT_EQ(t.find("site-a-directory-secret"), std::string::npos) << t;
}

TEST_F(DirectoryChannelLdap, InlineAmbiguousZeroMakesTheSmithsMinusThree) {
    context_.inline_ambiguous = 0;
    const Outcome o = convert("smith@staff.site-a.example");
    EXPECT_EQ(o.status, DIR_AMBIGUOUS);
    EXPECT_EQ(o.lines.size(), 3u);
}

TEST_F(DirectoryChannelLdap, TheConnectionIsReusedAndAFailedOpenRetried) {
    vorl::test::debug_capture capture;
    EXPECT_EQ(convert("dana.smith@staff.site-a.example", 1).status, 1);
    EXPECT_EQ(convert("hal.jones@staff.site-a.example", 1).status, 1);
    EXPECT_EQ(convert("x@down.site-a.example", 1).status, DIR_TEMPORARY_FAILURE);
    EXPECT_EQ(convert("x@down.site-a.example", 1).status, DIR_TEMPORARY_FAILURE);
    const std::string t = capture.text();
    EXPECT_NE(t.find("Directory for staff.site-a.example already open"), std::string::npos) << t;
    size_t opens = 0;
    for (size_t at = 0; (at = t.find("Directory for down.site-a.example not yet open", at)) != std::string::npos; ++at)
        ++opens;
    EXPECT_EQ(opens, 2u) << t;
    EXPECT_NE(t.find("  lquery_init error."), std::string::npos) << t;
    // The one record of the failed domain is taken up again, not a new one.
    int records = 0;
    for (const dir_open_db *db = context_.open_dbs; db != nullptr; db = db->link) ++records;
    EXPECT_EQ(records, 2);
}

// The CCSO method, inside the directory channel program, on the ph server
// peer (tests/peers/ph_server.py with its own directory).
class DirectoryChannelCcso : public DirectoryChannel {
  protected:
    void start_peer(std::vector<std::string> knobs) {
        VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3 is not installed");
        ph_port_ = vorl::test::free_port();
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(VORL_SOURCE_DIR) + "/tests/peers/ph_server.py",
                                         "--port", std::to_string(ph_port_)};
        argv.insert(argv.end(), knobs.begin(), knobs.end());
        peer_ = std::make_unique<vorl::test::Peer>(argv, scratch_.file("peer.log"));
        ASSERT_TRUE(peer_->wait_port(ph_port_)) << vorl::test::read_file(scratch_.file("peer.log"));
        start();
        ASSERT_EQ(get_options(nullptr, TRUE), 1);
    }
    void TearDown() override {
        dir_end(&context_);
        if (peer_) peer_->stop();
    }
    vorl::test::TempDir scratch_;
    std::unique_ptr<vorl::test::Peer> peer_;
};

TEST_F(DirectoryChannelCcso, NamesConvertThroughTheNameserver) {
    start_peer({"--too-many", "5"});
    const struct {
        const char *address;
        int32_t status;
        const char *result, *reason;
        size_t lines;
    } cases[] = {
        {"jane.doe@ph.site-a.example", 1, "jane.doe@example.org", "", 0},
        {"bob_nomail@ph.site-a.example", 0, "", "Found Bob Nomail but no mail address listed", 0},
        {"doe@ph.site-a.example", 0, "", "Ambiguous, choose one of:", 2},
        {"nobody@ph.site-a.example", 0, "", "Not found in directory", 0},
        {"tester@ph.site-a.example", 0, "", " Too many matches found", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        const Outcome o = convert(c.address, 0, TRUE);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.reason, c.reason);
        EXPECT_EQ(o.lines.size(), c.lines);
    }
    // One CCSO record serves the context.
    int records = 0;
    for (const dir_open_db *db = context_.open_dbs; db != nullptr; db = db->link) ++records;
    EXPECT_EQ(records, 1);
    EXPECT_EQ(context_.last_ccso, context_.open_dbs);
}

TEST_F(DirectoryChannelCcso, OneEntryBeforeTooManyIsAChoiceNotAMatch) {
    start_peer({"--too-many", "1", "--502-entries", "1"});
    const Outcome o = convert("doe@ph.site-a.example", 0, TRUE);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, "");
    EXPECT_EQ(o.reason, "Ambiguous, choose one of:");
    EXPECT_EQ(o.lines.size(), 1u);
}

TEST(DirectoryStart, DirInitMakesTheDefaultContextOnce) {
    vstring e = vs("");
    ASSERT_TRUE(dir_init(&e));
    dir_context *first = dir_context_default;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(dir_init(&e));
    EXPECT_EQ(dir_context_default, first);
    EXPECT_EQ(first->open_dbs, nullptr);
}

TEST(DirectorySubaddress, TheSubaddressReplacesTheStarAfterASeparator) {
    const struct {
        const char *addr, *sub, *out;
    } cases[] = {
        {"mary+*@mail.example", "work", "mary+work@mail.example"},
        {"mary/*@mail.example", "work", "mary/work@mail.example"},
        {"mary=*@mail.example", "work", "mary=work@mail.example"},
        // No separator and "*": nothing to fill.
        {"mary@mail.example", "work", "mary@mail.example"},
        // A "*" without a separator before it is copied.
        {"ma*ry@mail.example", "work", "ma*ry@mail.example"},
        // "**" after a separator: the separator and a literal "*".
        {"mary+**@mail.example", "work", "mary+*@mail.example"},
        // Two places to fill.
        {"a+*.b+*@x.example", "s", "a+s.b+s@x.example"},
        // At the very end, and two separators in a row.
        {"mary+*", "work", "mary+work"},
        {"mary++*@x", "w", "mary++w@x"},
        // A separator without "*" stays as it was.
        {"mary+x@x", "w", "mary+x@x"},
        // An empty subaddress leaves the address alone, "*" and all.
        {"mary+*@mail.example", "", "mary+*@mail.example"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        vstring addr = vs(c.addr);
        const vstring sub = vs(c.sub);
        dir_handle_subaddress(&addr, &sub);
        EXPECT_EQ(str(addr), c.out);
    }
    // A result longer than a vstring is cut at its capacity.
    vstring addr = vs(std::string(200, 'a') + "+*");
    const vstring sub = vs(std::string(200, 'b'));
    dir_handle_subaddress(&addr, &sub);
    EXPECT_EQ(addr.length, VSTRING_CAPACITY);
}

// A converted address goes into the default submission context with its
// subaddress put back; a refused one gives the reply's text up to its last
// colon as the reason.
TEST_F(DirectoryChannel, ProcessingAConvertedAddressSubmitsIt) {
    start();
    // The test users are no accounts of this machine.
    mm_lookup_channel("l")->validatelocal = 0;
    ASSERT_EQ(mm_sbinit(), RP_OK);
    const std::string source = "l" + std::string(31, ' ');
    vstring ret = vs("sender@site-a.example"), envid{};
    ASSERT_EQ(mm_winit(source.c_str(), &ret, &envid), RP_OK);

    vstring orig = vs("info@directory-daemon.site-a.example"), addr = vs("alice-*@site-a.example"),
            sub = vs("box"), reason{};
    EXPECT_EQ(dir_process_address(&context_, &orig, &addr, &sub, &reason), 1);
    EXPECT_EQ(str(addr), "alice-box@site-a.example");
    const mm_address *head = mm_context_default->mm_channel_addresses[channel_ptr_to_index(mm_lookup_channel("l"))];
    ASSERT_NE(head, nullptr);
    const mm_address *r = head->right;
    ASSERT_NE(r, mm_context_default->mm_zero_address);
    EXPECT_EQ(std::string(r->val.link->val.body + r->val.base, static_cast<size_t>(r->val.length)),
              "alice-box@site-a.example");
    ASSERT_NE(r->original_address, nullptr);
    EXPECT_EQ(str(r->original_address->val), "info@directory-daemon.site-a.example");

    vstring bad = vs("x@nosuch.example"), none{};
    EXPECT_EQ(dir_process_address(&context_, &orig, &bad, &none, &reason), 0);
    EXPECT_EQ(str(reason), "no such domain nosuch.example");
    mm_sbend();
}

// A channel that converts in line: the submission engine looks the name up
// at once and files what it stands for; an unknown name and a name two
// people share fail for the sender.
TEST_F(DirectoryChannel, InlineLookupsRunInTheEngine) {
    extra_rules_ = "people.site-a.example          $U%people.site-a.example@directory-daemon.site-a.example\n";
    start();
    mm_lookup_channel("directory")->in_line = TRUE;
    mm_lookup_channel("l")->validatelocal = 0;
    ASSERT_EQ(mm_sbinit(), RP_OK);
    const std::string source = "l" + std::string(31, ' ');
    vstring ret = vs("sender@site-a.example"), envid{}, none{};
    ASSERT_EQ(mm_winit(source.c_str(), &ret, &envid), RP_OK);
    auto add = [&](const std::string &address) {
        vstring a = vs(address);
        EXPECT_EQ(mm_wadr(&none, &a), RP_OK);
        rp_bufstruct r{};
        mm_rrply(&r);
        return std::make_pair(r.rp_val, str(r.rp_line));
    };
    auto filed = [](const char *channel) {
        std::vector<std::string> out;
        const mm_address *head = mm_context_default->mm_channel_addresses[channel_ptr_to_index(mm_lookup_channel(channel))];
        if (head == nullptr) return out;
        std::vector<const mm_address *> todo{head->right};
        while (!todo.empty()) {
            const mm_address *n = todo.back();
            todo.pop_back();
            if (n == nullptr || n == mm_context_default->mm_zero_address) continue;
            out.push_back(std::string(n->val.link->val.body + n->val.base, static_cast<size_t>(n->val.length)));
            todo.push_back(n->left);
            todo.push_back(n->right);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(add("jane.doe@people.site-a.example").first, RP_AOK);
    EXPECT_EQ(filed("l"), std::vector<std::string>{"jane.doe@site-a.example"});
    const auto unknown = add("nobody@people.site-a.example");
    EXPECT_EQ(unknown.first, RP_USER);
    EXPECT_EQ(unknown.second, "unknown or illegal user: nobody@people.site-a.example");
    const auto shared = add("j.smith@people.site-a.example");
    EXPECT_EQ(shared.first, RP_USER);
    EXPECT_EQ(shared.second, "ambiguous user: j.smith@people.site-a.example");
    EXPECT_TRUE(filed("directory").empty());
    mm_sbend();
}

}  // namespace
