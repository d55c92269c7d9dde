// return_address_test.cc - return-address mapping on site-a: the settings
// (REVERSE_ENVELOPE, the bits of USE_REVERSE_DATABASE, the destination
// channel and its reverse switch), the forms of a reverse database value,
// the result flags of the "reverse" mapping (site-a's entries on
// *.env.test show them), the destination's rewriting, the reverse and
// forward entries recorded (read back from the files by the checkers in
// tools/), the reverse URL on a file and on a directory server, and
// values that hold CR, LF or NUL, which are never taken.
//
// Every case names the settings, the address before and after, and the
// debug lines that must appear.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/debug_capture.h"
#include "support/keyed_entries.h"
#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/reply.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// The settings of one mapping.
struct Settings {
    int32_t bits = 0;                    // USE_REVERSE_DATABASE
    bool envelope = true;                // REVERSE_ENVELOPE
    const char *destination = nullptr;   // destination channel; null: none
    bool destination_reverse = true;     // its reverse switch
    const char *source = nullptr;        // source channel; null: none
    const char *source_rules = "tcp_local", *destination_rules = "l";
    bool table = true;                   // the "reverse" mapping is there
};

Settings bits(int32_t b) {
    Settings s;
    s.bits = b;
    return s;
}

Settings to(const char *destination, int32_t b = 0) {
    Settings s = bits(b);
    s.destination = destination;
    return s;
}

Settings off(Settings s) {
    s.envelope = false;
    return s;
}

Settings no_reverse(Settings s) {
    s.destination_reverse = false;
    return s;
}

Settings no_table(Settings s) {
    s.table = false;
    return s;
}

Settings from(const char *source, Settings s) {
    s.source = source;
    return s;
}

Settings rules(const char *source_rules, const char *destination_rules, Settings s) {
    s.source_rules = source_rules;
    s.destination_rules = destination_rules;
    return s;
}

struct Result {
    std::string address;
    rp_replyval reply = 0;
    std::string reply_text;
    std::string debug;
};

struct Case {
    const char *name;
    Settings settings;
    std::string address, expected;
    std::vector<std::string> debug{};  // lines that must appear
};

class ReturnAddress : public ::testing::Test {
  public:
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        start();
    }
    void TearDown() override { mmc_sbend(&context_); }

    // Starts site-a (its directory server on ldap_port) and a context.
    void start(int ldap_port = 389) {
        ASSERT_TRUE(inst_.start_site_a(1, ldap_port));
        ASSERT_EQ(mmc_sbinit(&context_), RP_OK);
        ASSERT_GT(mm_master_table->reverse_map_index, 0);
    }

    mm_channel *channel(const char *name) {
        if (name == nullptr) return nullptr;
        mm_channel *c = mm_lookup_channel(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }

    Result map(const Settings &s, const std::string &address) {
        mm_master_table->use_reverse_database = s.bits;
        mm_master_table->reverse_envelope = s.envelope;
        const int32_t table = mm_master_table->reverse_map_index;
        if (!s.table) mm_master_table->reverse_map_index = 0;
        mm_channel without_reverse{};
        mm_channel *destination = channel(s.destination);
        if (destination != nullptr && !s.destination_reverse) {
            without_reverse = *destination;
            without_reverse.reverse = FALSE;
            destination = &without_reverse;
        }
        context_->mm_destination_channel = destination;
        context_->mm_source_channel = channel(s.source);
        initstrings(&context_->mm_source_rules_channel, s.source_rules);
        initstrings(&context_->mm_destination_rules_channel, s.destination_rules);
        context_->mm_mapped_return_address = vs(address);
        context_->mm_context_debug = 2;
        mmc_wrply(context_, RP_OK, "", 0, 0, 0);
        Result r;
        {
            vorl::test::debug_capture capture;
            mmc_map_return_address(context_);
            r.debug = capture.text();
        }
        mm_master_table->reverse_map_index = table;
        context_->mm_destination_channel = nullptr;
        r.address = str(context_->mm_mapped_return_address);
        r.reply = context_->mm_local_reply.rp_val;
        r.reply_text = str(context_->mm_local_reply.rp_line);
        EXPECT_EQ(str(context_->mm_local_alias), local_alias_) << "the local alias outlived the call";
        return r;
    }

    void check(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const Result r = map(c.settings, c.address);
            EXPECT_EQ(r.address, c.expected);
            EXPECT_EQ(r.reply, RP_OK) << r.reply_text;
            for (const std::string &d : c.debug) EXPECT_NE(r.debug.find(d), std::string::npos) << d << "\n" << r.debug;
        }
    }

    std::map<std::string, std::string> entries(const char *name) {
        std::string failure;
        auto m = vorl::test::database_entries(inst_.table() + "/" + name, &failure);
        EXPECT_EQ(failure, "");
        return m;
    }

    // Adds an entry the fixture cannot hold (a value with CR, LF or NUL).
    void add_entry(os_databases db, const std::string &key, const std::string &value) {
        vstring k = vs(key), v = vs(value);
        ASSERT_EQ(os_make_database_entry(db, &k, &v, FALSE, 0, FALSE, 0), 1) << key;
    }

    Installation inst_;
    mm_context *context_ = nullptr;
    std::string local_alias_;  // the context's own local alias
};

// When the steps run: REVERSE_ENVELOPE, the bits for the envelope (1) and
// the destination (2), the destination and its reverse switch, and no
// "reverse" mapping.
TEST_F(ReturnAddress, WhenTheStepsRun) {
    const std::string db = "joe@rev-db.test", public_form = "joe@site-a.example";
    check({
        {"no bits", bits(0), db, db},
        {"bit 1: the database", bits(1), db, public_form, {"  Applying reverse database to: joe@rev-db.test"}},
        {"bit 1, REVERSE_ENVELOPE off", off(bits(1)), db, db},
        {"bit 2 needs a destination", bits(2), db, db},
        {"bit 2 for the destination", to("tcp_local", 2), db, public_form},
        {"bit 1 with a destination", to("tcp_local", 1), db, public_form},
        {"bit 2, destination without reverse", no_reverse(to("tcp_local", 2)), db, db},
        {"bit 1, destination without reverse", no_reverse(to("tcp_local", 1)), db, db},
        {"REVERSE_ENVELOPE off: only the rewriting", off(to("l", 3)), "joe@mail", "joe@site-a.example"},
        {"no table: only the database", no_table(bits(1)), db, public_form},
        {"no table: a mapping domain stays", no_table(bits(1)), "u@y.env.test", "u@y.env.test"},
        {"bits 1 and 2: both steps", to("tcp_local", 3), "again@env-db.test", "start@fwd-gt.env.test",
         {"Matched, result is: start@fgt.env.test"}},
    });
}

// What a database value gives: a single mailbox its address alone (route,
// local part, domain), anything else the value without its comments.
TEST_F(ReturnAddress, DatabaseValueForms) {
    check({
        {"mailbox with phrase and comment", bits(1), "phrase@env-db.test", "public@site-a.example"},
        {"the same for the destination", to("tcp_local", 2), "phrase@env-db.test", "public@site-a.example"},
        {"mailbox with a comment", bits(1), "joe@rev-db.test", "joe@site-a.example"},
        {"phrase and angle brackets", bits(1), "named@rev-db.test", "named@site-a.example"},
        {"not one mailbox", bits(1), "pair@env-db.test", "first@site-a.example, second@site-a.example"},
        {"an empty value: the null address", bits(1), "gone@rev-db.test", ""},
        {"no entry", bits(1), "nobody@env-db.test", "nobody@env-db.test", {"    No match -- no such entry."}},
    });
    // For the destination the rewriting that follows refuses a value that
    // is not one mailbox: it stays as the database gave it, with the reply.
    const Result r = map(to("tcp_local", 2), "pair@env-db.test");
    EXPECT_EQ(r.address, "first@site-a.example, second@site-a.example");
    EXPECT_EQ(r.reply, RP_HOST);
    EXPECT_EQ(r.reply_text, "multiple addresses found in: first@site-a.example, second@site-a.example");
}

// The result flags of the mapping: Y, y, T, t match; D looks the result up
// again; the mapping runs after a database match only with bit 32.
TEST_F(ReturnAddress, MappingResultFlags) {
    check({
        {"input flags E and R", bits(1), "u@flags.env.test", "u@given-e-r.env.test"},
        {"Y", bits(1), "u@y.env.test", "u@mapped.env.test", {"  Applying reverse mapping to: u@y.env.test"}},
        {"y", bits(1), "u@ylow.env.test", "u@mapped.env.test"},
        {"T", bits(1), "u@t.env.test", "u@mapped.env.test"},
        {"t", bits(1), "u@tlow.env.test", "u@mapped.env.test"},
        {"neither Y nor T", bits(1), "u@nomatch.env.test", "u@nomatch.env.test", {"    No match."}},
        {"for the destination", to("tcp_local", 2), "u@y.env.test", "u@mapped.env.test"},
        // D: the result's entry, parsed (a single mailbox's address).
        {"D, entry found", bits(1), "u@d.env.test", "d-found@site-a.example",
         {"Matched, result is: \"D Hit\" <d-found@site-a.example> (found again)"}},
        {"D, no entry", bits(1), "u@dmiss.env.test", "u@dmiss-result.env.test"},
        {"d for the destination", to("tcp_local", 2), "u@dlow.env.test", "d-found@site-a.example"},
        {"database match: no mapping", bits(1), "again@env-db.test", "start@fgt.env.test"},
        {"bit 32: the mapping after it", bits(1 | 32), "again@env-db.test", "start@fwd-gt.env.test"},
        {"bit 32 for the destination", to("tcp_local", 2 | 32), "again@env-db.test", "start@fwd-gt.env.test"},
    });
}

// The rules channels in front of database keys (16) and mapping probes
// (8), the source left out by 128 and 256.
TEST_F(ReturnAddress, ChannelPrefixes) {
    check({
        {"key without prefix", bits(1), "chan@rev-db.test", "chan-none@site-a.example"},
        {"key with both channels", bits(1 | 16), "chan@rev-db.test", "chan-both@site-a.example",
         {"  Applying reverse database to: tcp_local|l|chan@rev-db.test"}},
        {"key without the source", bits(1 | 16 | 128), "chan@rev-db.test", "chan-dest@site-a.example"},
        {"key: no source rules channel", rules("", "l", bits(1 | 16)), "chan@rev-db.test",
         "chan-dest@site-a.example"},
        {"key: 256 leaves the source in", bits(1 | 16 | 256), "chan@rev-db.test", "chan-both@site-a.example"},
        {"probe without prefix", bits(1), "u@chan.test", "u@chan-none.test"},
        {"probe with both channels", bits(1 | 8), "u@chan.test", "u@chan-both.test",
         {"  Applying reverse mapping to: tcp_local|l|u@chan.test"}},
        {"probe without the source", bits(1 | 8 | 256), "u@chan.test", "u@chan-dest.test"},
        {"probe: 128 leaves the source in", bits(1 | 8 | 128), "u@chan.test", "u@chan-both.test"},
        {"destination step: key prefix", to("tcp_local", 2 | 16), "chan@rev-db.test", "chan-both@site-a.example"},
    });
}

// The rewriting for the destination: the rules backward, the grey and
// restricted-encoding flags of both channels, the destination's local
// alias, and the reply of an address that is not one mailbox.
TEST_F(ReturnAddress, DestinationRewriting) {
    check({
        {"short form", to("tcp_local"), "u@mail", "u@site-a.example"},
        {"no destination: no rewriting", bits(0), "u@mail", "u@mail"},
        // tcp_grey is grey and restricted.
        {"grey source", from("tcp_grey", to("tcp_local")), "u@example.site-a", "u@site-a.example"},
        {"grey destination", to("tcp_grey"), "u@site-a.example", "u@example.site-a"},
        {"restricted source", from("tcp_grey", to("tcp_local")), "a_b@example.site-a", "\"a b\"@site-a.example"},
        {"restricted destination", to("tcp_grey"), "\"a b\"@site-a.example", "a_b@example.site-a"},
        {"both grey", from("tcp_grey", to("tcp_grey")), "u@example.site-a", "u@example.site-a"},
        {"the destination's local alias", to("lx"), "u@site-a.example", "u@Lx-Alias.Site-A.Example"},
        {"no local alias", to("tcp_local"), "u@site-a.example", "u@site-a.example"},
    });
    // For the call the destination's local alias (or none) stands in for
    // the context's own, which is back afterwards.
    local_alias_ = "own.site-a.example";
    initstrings(&context_->mm_local_alias, local_alias_.c_str());
    EXPECT_EQ(map(to("lx"), "u@site-a.example").address, "u@Lx-Alias.Site-A.Example");
    EXPECT_EQ(map(to("tcp_local"), "u@site-a.example").address, "u@site-a.example");
    local_alias_.clear();
    context_->mm_local_alias.length = 0;
    Result r = map(to("tcp_local"), "<<<");
    EXPECT_EQ(r.address, "<<<");
    EXPECT_EQ(r.reply, RP_HOST);
    EXPECT_EQ(r.reply_text, "illegal address syntax in: <<<");
    r = map(to("tcp_local"), "a@x.example, b@y.example");
    EXPECT_EQ(r.reply_text, "multiple addresses found in: a@x.example, b@y.example");
    // An address the rules refuse keeps its text (routing leaves none,
    // which would make the sender the null sender).
    r = map(to("tcp_local"), "u@nosuch.example");
    EXPECT_EQ(r.address, "u@nosuch.example");
    EXPECT_EQ(r.reply, RP_HOST);
    EXPECT_EQ(r.reply_text, "no such domain nosuch.example");
}

// Entries recorded by A and F: the reverse entry under the probe, dated
// up to 211 characters; the forward entry from the result to the address
// before the step (the mapping's input with ">"); nothing after a D hit;
// never an entry replaced.
TEST_F(ReturnAddress, RecordedEntries) {
    const std::string at211(193, 'k'), at212(194, 'm');  // "@recorded.env.test" adds 18
    check({
        {"A", bits(1), "u@a.env.test", "u@recorded.env.test",
         {"  Adding reverse database entry: u@a.env.test -> u@recorded.env.test (", "    Reverse database updated."}},
        {"a", bits(1), "v@alow.env.test", "v@recorded-low.env.test", {"    Reverse database updated."}},
        {"211 characters", bits(1), at211 + "@a.env.test", at211 + "@recorded.env.test"},
        {"212 characters", bits(1), at212 + "@a.env.test", at212 + "@recorded.env.test"},
        {"F", bits(1), "u@f.env.test", "u@fwd-result.env.test",
         {"  Adding forward database entry: u@fwd-result.env.test -> u@f.env.test\n",
          "    Forward database updated."}},
        {"f", bits(1), "u@flow.env.test", "u@fwd-low.env.test", {"    Forward database updated."}},
        {"A and F", bits(1), "w@af.env.test", "w@both.env.test"},
        {"F with >", bits(1 | 32), "again@env-db.test", "start@fwd-gt.env.test"},
        {"F without >", bits(1 | 32), "again2@env-db.test", "start@fwd-nogt.env.test"},
        {"D hit: nothing recorded", bits(1), "x@d.env.test", "d-found@site-a.example"},
        {"D miss: recorded", bits(1), "y@dmiss.env.test", "y@dmiss-result.env.test",
         {"    Reverse database updated."}},
        {"the destination step records nothing", to("tcp_local", 2), "z@af.env.test", "z@both.env.test"},
        {"prefixed probe as the key", rules("tcp_local", "l", bits(1 | 8)), "p@a.env.test",
         "tcp_local|l|p@recorded.env.test"},
    });
    const auto rev = entries("reverse");
    const auto fwd = entries("forward");
    const std::regex dated(R"((.*) \((\w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}.*)\))");
    std::smatch m;
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"u@a.env.test", "u@recorded.env.test"},
             {"v@alow.env.test", "v@recorded-low.env.test"},
             {at211 + "@a.env.test", at211 + "@recorded.env.test"},
             {"w@af.env.test", "w@both.env.test"},
             {"y@dmiss.env.test", "y@dmiss-result.env.test"},
             {"tcp_local|l|p@a.env.test", "tcp_local|l|p@recorded.env.test"}}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(rev.count(key), 1u);
        const std::string &stored = rev.at(key);
        ASSERT_TRUE(std::regex_match(stored, m, dated)) << stored;
        EXPECT_EQ(m[1].str(), value);
        // The date reads as RFC 822 date-time for Python's email package.
        int status = -1;
        const std::string parsed = vorl::test::run_command(
            "python3 -c 'import sys, email.utils; print(email.utils.parsedate_to_datetime(sys.argv[1]) is not None)' '" +
                m[2].str() + "' 2>&1",
            &status);
        EXPECT_EQ(parsed, "True\n") << m[2].str();
    }
    EXPECT_EQ(rev.at(at212 + "@a.env.test"), at212 + "@recorded.env.test");
    EXPECT_EQ(fwd, (std::map<std::string, std::string>{
                       {"kept@rev.test", "kept@addfwd.test"},
                       {"u@fwd-result.env.test", "u@f.env.test"},
                       {"u@fwd-low.env.test", "u@flow.env.test"},
                       {"w@both.env.test", "w@af.env.test"},
                       {"start@fwd-gt.env.test", "start@fgt.env.test"},
                       {"start@fwd-nogt.env.test", "again2@env-db.test"},
                   }));
    for (const char *none : {"x@d.env.test", "z@af.env.test", "u@flags.env.test"})
        EXPECT_EQ(rev.count(none), 0u) << none;
}

// A recording never replaces an entry: with bit 16 the lookup misses the
// unprefixed key, the mapping runs again and its entry is refused; the
// fixture's older entry under a probe stays too.
TEST_F(ReturnAddress, ExistingEntriesStay) {
    const Settings s = bits(1 | 16);
    ASSERT_EQ(map(s, "u@a.env.test").address, "u@recorded.env.test");
    const std::string first = entries("reverse").at("u@a.env.test");
    ASSERT_EQ(map(s, "u@f.env.test").address, "u@fwd-result.env.test");
    Result r = map(s, "u@a.env.test");
    EXPECT_EQ(r.address, "u@recorded.env.test");
    EXPECT_NE(r.debug.find("    No reverse update -- record already exists."), std::string::npos) << r.debug;
    r = map(s, "u@f.env.test");
    EXPECT_NE(r.debug.find("    No forward update -- record already exists."), std::string::npos) << r.debug;
    r = map(s, "kept@alow.env.test");
    EXPECT_EQ(r.address, "kept@recorded-low.env.test");
    EXPECT_NE(r.debug.find("    No reverse update -- record already exists."), std::string::npos) << r.debug;
    const auto rev = entries("reverse");
    EXPECT_EQ(rev.at("u@a.env.test"), first);
    EXPECT_EQ(rev.at("kept@alow.env.test"), "kept@site-a.example (recorded before)");
    EXPECT_EQ(entries("forward").at("u@fwd-result.env.test"), "u@f.env.test");
}

// A database that is not there: the address is still mapped, the entry
// is not made, and the debug output says why.
TEST_F(ReturnAddress, MissingForwardDatabase) {
    for (const char *ext : {".pbl", ".idx"}) std::filesystem::remove(inst_.table() + "/forward" + ext);
    const Result r = map(bits(1), "u@f.env.test");
    EXPECT_EQ(r.address, "u@fwd-result.env.test");
    EXPECT_NE(r.debug.find("    No forward update -- database does not exist."), std::string::npos) << r.debug;
    EXPECT_FALSE(std::filesystem::exists(inst_.table() + "/forward.pbl"));
}

// The reverse URL from a file: its first line becomes the address, cut
// at 252 characters; then the rewriting and the envelope step follow.
TEST_F(ReturnAddress, ReverseUrlFromAFile) {
    inst_.write_table("envurl_joe.txt", "joe@url-result.test\nsecond@line.test\n");
    inst_.write_table("envurl_chain.txt", "joe@rev-db.test\n");
    inst_.write_table("envurl_long.txt", std::string(300, 'l') + "\n");
    inst_.write_table("envurl_empty.txt", "");
    const std::string pattern = "file:" + inst_.table() + "/envurl_$U.txt";
    initstrings(&mm_master_table->reverse_url, pattern.c_str());
    check({
        {"resolved", to("tcp_local"), "joe@x.test", "joe@url-result.test",
         {"  Applying reverse URL pattern " + pattern + " to: joe@x.test\n",
          "  Resulting URL: file:" + inst_.table() + "/envurl_joe.txt\n",
          "  URL resolution returned: joe@url-result.test\n"}},
        {"then the envelope step", to("tcp_local", 1), "chain@x.test", "joe@site-a.example"},
        {"no destination: no URL", bits(0), "joe@x.test", "joe@x.test"},
        {"destination without reverse", no_reverse(to("tcp_local")), "joe@x.test", "joe@x.test"},
        {"REVERSE_ENVELOPE off", off(to("tcp_local")), "joe@x.test", "joe@x.test"},
        {"no such file", to("tcp_local"), "nobody@x.test", "nobody@x.test", {"  URL resolution failed\n"}},
        {"empty file", to("tcp_local"), "empty@x.test", "empty@x.test", {"  URL resolution failed\n"}},
        {"no URL for the address", to("tcp_local"), "a/b@x.test", "a/b@x.test", {"  URL generation failed\n"}},
    });
    // A long first line is cut at 252 characters; the rewriting then
    // refuses a result past 252 and leaves it as it is, with its reply.
    const Result r = map(to("tcp_local"), "long@x.test");
    EXPECT_EQ(r.address, std::string(252, 'l'));
    EXPECT_EQ(r.reply, RP_HOST);
    // An empty address asks no URL.
    EXPECT_EQ(map(to("tcp_local"), "").debug.find("Applying reverse URL"), std::string::npos);
}

// The reverse URL on site-a's directory server: the first mail value of
// the user's entry.
class ReturnAddressDirectory : public ReturnAddress {
  public:
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        servers_ = std::make_unique<vorl::test::SlapdServers>(inst_.root() + "/slapd.state");
        if (!servers_->state().unavailable.empty()) return;
        start(servers_->state().plain_port);
    }
    std::unique_ptr<vorl::test::SlapdServers> servers_;
};

TEST_F(ReturnAddressDirectory, ReverseUrl) {
    VORL_REQUIRE_PEER(servers_->state().unavailable.empty(), servers_->state().unavailable);
    initstrings(&mm_master_table->reverse_url, "ldap:///ou=people,o=site-a?mail?sub?(uid=$U)");
    check({
        {"found", to("tcp_local"), "bob@internal.test", "bob@site-a.example",
         {"  Resulting URL: ldap:///ou=people,o=site-a?mail?sub?(uid=bob)\n",
          "  URL resolution returned: bob@site-a.example\n"}},
        {"no such entry", to("tcp_local"), "nobody@internal.test", "nobody@internal.test",
         {"  URL resolution failed\n"}},
        {"a value cannot widen the filter", to("tcp_local"), "*@internal.test", "*@internal.test",
         {"  URL resolution failed\n"}},
    });
}

// A value that holds CR, LF or NUL would end the envelope line and forge
// the lines after it: from the database, the mapping or the URL it is
// ignored, and the address stays as it was.
TEST_F(ReturnAddress, ValuesThatWouldBreakTheLine) {
    add_entry(reverse_database, "lf@env-db.test", "evil@x.test\nm;forged@x.test");
    add_entry(reverse_database, "nul@env-db.test", std::string("evil@x.test\0more", 16));
    add_entry(reverse_database, "cr@dmiss-result.env.test", "evil@x.test\r");
    add_entry(general_database, "cr", "evil@x.test\rm;forged@x.test");
    inst_.write_table("envurl_cr.txt", "evil@x.test\rm;forged@x.test\n");
    inst_.write_table("envurl_nul.txt", std::string("evil@x.test\0m;x\n", 16));
    initstrings(&mm_master_table->reverse_url, ("file:" + inst_.table() + "/envurl_$U.txt").c_str());
    const std::string ignored = "    Result ignored -- it holds CR, LF or NUL.\n";
    check({
        {"database value with LF", bits(1), "lf@env-db.test", "lf@env-db.test", {ignored}},
        {"database value with NUL", bits(1), "nul@env-db.test", "nul@env-db.test", {ignored}},
        {"for the destination", to("tcp_local", 2), "lf@env-db.test", "lf@env-db.test", {ignored}},
        {"mapping result with CR", bits(1), "cr@gdb.env.test", "cr@gdb.env.test", {ignored}},
        {"URL value with CR", to("tcp_local"), "cr@x.test", "cr@x.test", {ignored}},
        {"URL value with NUL", to("tcp_local"), "nul@x.test", "nul@x.test", {ignored}},
    });
    // An ignored value counts as none found: a D lookup that finds one
    // leaves the mapping's result, which is then recorded.
    const Result r = map(bits(1), "cr@dmiss.env.test");
    EXPECT_EQ(r.address, "cr@dmiss-result.env.test");
    EXPECT_NE(r.debug.find(ignored), std::string::npos) << r.debug;
    EXPECT_NE(r.debug.find("    Reverse database updated."), std::string::npos) << r.debug;
    EXPECT_EQ(entries("reverse").count("cr@dmiss.env.test"), 1u);
}

}  // namespace
