// rewrite_test.cc - the rewrite-rule engine on site-a's configuration with
// a block of test rules appended to its rule include file: the order of
// the rule search, the template metacharacters, the end-of-template checks
// and the results of an applied rule.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/address/rewrite.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;

// Appended to site_rules.cnf; every pattern is new to site-a.
constexpr const char *kRules =
    "meta.test          $U@$D\n"
    "*.wild.test        $U@wild-$H\n"
    ".wild.test         $U@exact-$H\n"
    "[1.2.*.*]          $U@lit-$L\n"
    "copy.test          $U@envelope.test$E\n"
    "copy.test          $U@header.test\n"
    "elem.test          $U@$!0.$!2.$&1.$*0.$#2\n"
    "case.test          $^$U$_@$\\MiXeD$H\n"
    "err.test           $?no such host\n"
    "usererr.test       $U@u.test$150?code\n"
    "cmp.test           $U@cmp.test$2\"GL\n"
    "hash.test          $U@h$10<$U>.test\n"
    "open.test          $U@open.test$<abc\n"
    "tag.test           $U@tag.test$Tnewtag\n"
    "flag.test          $U@flag.test$3J$4K\n"
    "route.test         $U@a.test@b.test\n"
    "pct.test           $U%pct2.test\n"
    "loc.test           $U@loc.test$A$P\n"
    "neg.test           $U@neg.test$Mtcp_*$Ntcp_local\n"
    "two.test           $U@two.test$Mtcp_relay$Ml\n"
    "dest.test          $U@dest.test$Qtcp_*\n"
    "list.test          $U@list.test$Iboard*\n"
    "domlabels.test     $U@$1D\n"
    "dangle.test        $U@dangle.test$\n"
    "rand.test          $U@rand.test$100?\n"
    "half.test          $U@half.test$50?\n"
    "fwd.test           $U@fwd.test$F\n"
    "back.test          $U@back.test$R\n"
    "msg.test           $U@msg.test$B\n"
    "dollar.test        $U$$x@dollar.test\n"
    "lookup.test        $U@lookup.test$`1+1'\n"
    "ti.test            $U@$Y.$2Y.$21Y.$1Y\n"
    "tinone.test        $U@$5Y\n"
    "sub.test           $0U.$1U@sub.test\n"
    "rd.test            $U@$G.$1G.$-2G\n"
    "uniq.test          $U@$W.test\n"
    "gen.test           $U@$(alias1).test\n"
    "genmiss.test       $U@$(no-such-key).test\n"
    "opener.test        $U@x$(opener)\n"
    "srcroute.test      $U@srcroute.test$S\n"
    "bang.test          $U@bang.test$X\n"
    "envonly.test       $U@envonly.test$E\n"
    "notdest.test       $U@notdest.test$Ctcp_*\n"
    "notlist.test       $U@notlist.test$Oboard*\n"
    "chpct.test         $U$Mtcp_*%x%chpct.test\n"
    "chpcthost.test     $U@h.test$Mtcp_*%x\n"
    "chat.test          $U@a.test$Mtcp_*@b.test\n"
    "chatmbox.test      $U$Mtcp_*@x@h.test\n"
    "chathost.test      $U%p.test$Mtcp_*@r.test\n"
    "chchan.test        $U@h.test@r.test@$Mtcp_*@c\n"
    "chfail.test        $U$Ml%x@h.test$Mtcp_*\n"
    "flagfail.test      $U@flagfail.test$7K$R\n"
    "flagboth.test      $U@flagboth.test$5J$5K\n"
    "rdsign.test        $U@$+1G.$-1G.$-0G.$+G\n"
    "caseback.test      $^$U$_$U@caseback.test\n"
    "litpct.test        $U$%x$@y@litpct.test\n";

// Rules naming files of the installation: site routines of the test kit's
// plugin (ROOT/plugins/site_routines.so), and the expression, mapping, URL
// and sequence lookups, whose files lie in the table directory.
std::string site_rules(const std::string &root) {
    const std::string lib = root + "/plugins/site_routines.so";
    const std::string table = root + "/table/";
    std::string r;
    // The paths depend on the root of the running test's installation, so these rules are put
    // together at run time instead of standing in kRules. Each pair is a pattern and its template;
    // C++ escapes are gone by the time the text reaches the file, so the exprstr.test template is
    // written there as $U@x$`"$U"'.test.
    for (const auto &[pattern, body] : std::vector<std::pair<std::string, std::string>>{
             {"site.test", "$U@$[" + lib + ",site_upper,$U].test"},
             {"sitelong.test", "$U@$[" + lib + ",site_long,x]"},
             {"siteerr.test", "$U@x.test$[" + lib + ",site_error,x]"},
             {"sitecode.test", "$U@$[" + lib + ",site_code,abc].test"},
             {"siteminint.test", "$U@x.test$[" + lib + ",site_minint,x]"},
             {"siterefuse.test", "$U@x.test$[" + lib + ",site_refuse,x]"},
             {"sitenolib.test", "$U@x.test$[" + root + "/plugins/none.so,site_upper,x]"},
             {"sitenosym.test", "$U@x.test$[" + lib + ",no_such_routine,x]"},
             {"sitelibsub.test", "$U@x.test$[$U,site_upper,x]"},
             {"sitesymsub.test", "$U@x.test$[" + lib + ",site_$U,x]"},
             {"sitenoarg.test", "$U@x.test$[" + lib + "]"},
             {"exprstr.test", "$U@x$`\"$U\"'.test"},
             {"exprbad.test", "$U@x$`1+'.test"},
             {"exprbool.test", "$U@x$`1=1'.test"},
             {"exprmail.test", "$U@x$`size()'.test"},
             {"map.test", "${REVERSE,$U@h.site-a.example}"},
             {"mapnone.test", "$U@x.test${NO_SUCH_TABLE,x}"},
             {"mapfail.test", "$U@x.test${REVERSE,nomatch}"},
             {"mapnoarg.test", "$U@x.test${REVERSE}"},
             {"mapenv.test", "$U@${ENVELOPE_FORWARD,h}"},
             {"maphdr.test", "$U@${HEADER_BACKWARD,h}"},
             {"url.test", "$U@$]file:" + table + "urlhost.txt["},
             {"urlsub.test", "$U@x$]file:" + table + "$U[.test"},
             {"urlmiss.test", "$U@x$]file:" + table + "missing.txt[.test"},
             {"seq.test", "$U@s$)" + table + "site_a.seq|16|4(.test"},
             {"seqmod.test", "$U@s$3)" + table + "site_a.seq(.test"},
             {"seqsub.test", "$U@s$)" + table + "$U|10(.test"},
             {"seqradix.test", "$U@s$)" + table + "site_a.seq|x(.test"},
         })
        r += pattern + " " + body + "\n";
    return r;
}

// Fixture that lays a fresh site-a for each test and runs single rewrites against it. The rewrite
// state st_ is shared by the run() calls of one test: flags, tag, user_error and add_route written
// by one call are still there at the next, so a test either relies on that or resets the field
// itself.
class Rewrite : public ::testing::Test {
  protected:
    // The order matters: the tailoring and the appended rules have to be on disk before
    // start_configuration(), and the state is set last. Tests start as a forward envelope rewrite
    // with no context, from the right side of the "@"; those wanting something else change st_
    // first.
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a();
        inst_.set_tailor("VORL_DOMAIN_DATABASE", inst_.table() + "/domain");
        // Append mode keeps site-a's own rules, which the partner.example test needs. The stream
        // is a temporary, so it is flushed and closed at the end of this statement, before the
        // configuration is started.
        std::ofstream(inst_.table() + "/site_rules.cnf", std::ios::app) << kRules << site_rules(inst_.root());
        ASSERT_TRUE(vorl::test::start_configuration());
        st_ = rewrite_state{};
        st_.envelope = TRUE;
        st_.location = from_right_side;
    }

    // Results of one rewrite copied into std::string, so that they outlive the vstring locals of
    // run() and two results can be compared side by side.
    struct Out {
        bool applied;
        std::string mbox, host, route, channel, error;
        bool rescan;
    };
    // Runs rewrite_domain once with fresh output strings. The outputs start with telltale values:
    // the host is "old-host", so a test can see that a refused rule left it alone, and rescan is
    // TRUE, so a false result proves that the rewrite cleared it. inhost is the host text a
    // template picks up through $H.
    Out run(const std::string &mbox, const std::string &inhost, const std::string &domain,
            wildactions wild = nowild, const std::string &literal = "") {
        vstring mb{}, h{}, r{}, c{}, e{}, ih{}, id{}, il{};
        initstrings(&mb, mbox.c_str());
        initstrings(&h, "old-host");
        initstrings(&ih, inhost.c_str());
        // The domain goes in with an explicit length; the other inputs are passed as C strings and
        // end at their first NUL.
        initstring(&id, domain.data(), static_cast<int32_t>(domain.size()));
        initstrings(&il, literal.c_str());
        boolean rescan = TRUE, changed = FALSE;
        // st_ goes in by pointer and is changed by the call. The changed flag is required by the
        // signature but not handed back to the tests.
        const bool ok = rewrite_domain(&mb, &h, &r, &c, &e, &ih, &id, &il, &rescan, &changed, wild, &st_);
        return {ok, str(mb), str(h), str(r), str(c), str(e), rescan != 0};
    }
    // Gives the state a context with these channels and list. Nothing in the fixture turns
    // has_context off again, so a check that a rule fails without a context has to come before the
    // first call of this in its test.
    void context(const char *source, const char *dest = "tcp_local", const char *list = "") {
        st_.has_context = TRUE;
        st_.source_channel = source;
        st_.destination_channel = dest;
        st_.destination_list = list;
    }

    Installation inst_;
    rewrite_state st_{};
};

// One row of the template test. For a row that is not applied, host and new_mbox are not looked at
// and stand empty.
struct Case {
    const char *name, *mbox, *inhost, *domain;
    bool applied;
    const char *host;  // expected new host (route and channel system follow it)
    const char *new_mbox;
};

TEST_F(Rewrite, TemplatesExpandTheirMetacharacters) {
    const std::vector<Case> cases = {
        {"domain", "joe", "x", "meta.test", true, "meta.test", "joe"},
        {"elements by $! $& $* $#", "joe", "a.b.c", "elem.test", true, "b.c.b.elem.test", "joe"},
        {"case switches", "joe", "h.x", "case.test", true, "mixedh.x", "JOE"},
        {"domain less one label", "joe", "", "domlabels.test", true, "test", "joe"},
        {"dollar taken literally", "joe", "", "dollar.test", true, "dollar.test", "joe$x"},
        {"copy 0 applies to an envelope", "joe", "", "copy.test", true, "envelope.test", "joe"},
        {"100 percent random", "joe", "", "rand.test", true, "rand.test", "joe"},
        {"forward", "joe", "", "fwd.test", true, "fwd.test", "joe"},
        {"as-is after upper case", "joe", "", "caseback.test", true, "caseback.test", "JOEjoe"},
        {"escaped percent and at", "joe", "", "litpct.test", true, "litpct.test", "joe%x@y"},
        {"backward fails forward", "joe", "", "back.test", false, "", ""},
        {"header test fails an envelope", "joe", "", "msg.test", false, "", ""},
        {"open construct at the end", "joe", "", "open.test", false, "", ""},
        {"dangling dollar", "joe", "", "dangle.test", false, "", ""},
        {"expression result read as template text", "joe", "", "lookup.test", true, "lookup.test2", "joe"},
        {"no rule", "joe", "", "none.test", false, "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Out o = run(k.mbox, k.inhost, k.domain);
        ASSERT_EQ(o.applied, k.applied);
        if (!k.applied) {
            // The value run() put in before the call: a refused rule must not write to the host.
            EXPECT_EQ(o.host, "old-host");
            continue;
        }
        EXPECT_EQ(o.mbox, k.new_mbox);
        EXPECT_EQ(o.host, k.host);
        // These templates have a single unescaped "@", so no route or channel system is given and
        // both take the value of the host.
        EXPECT_EQ(o.route, k.host);
        EXPECT_EQ(o.channel, k.host);
        EXPECT_FALSE(o.rescan);
    }
}

TEST_F(Rewrite, SecondCopyOfAPatternIsTriedWhenTheFirstFails) {
    // The first copy.test rule ends in $E and holds for envelopes only. As a header address it
    // fails, and the search must go on to the second rule with the same pattern instead of giving
    // up.
    st_.envelope = FALSE;
    EXPECT_EQ(run("joe", "", "copy.test").host, "header.test");
}

TEST_F(Rewrite, WildcardKeyBeforeExactSuffix) {
    // With hostwilddomain one star stands for each label of the host: "x" gives the key
    // "*.wild.test", which has a rule. The two labels of "x.y" give a key without one, and the
    // search falls back to the plain ".wild.test". With nowild the starred key is not tried at
    // all.
    EXPECT_EQ(run("joe", "x", ".wild.test", hostwilddomain).host, "wild-x");
    EXPECT_EQ(run("joe", "x.y", ".wild.test", hostwilddomain).host, "exact-x.y");  // "*.*.wild.test" has no rule
    EXPECT_EQ(run("joe", "x", ".wild.test", nowild).host, "exact-x");
}

TEST_F(Rewrite, LiteralFormTurnsDroppedOctetsIntoStars) {
    // The domain holds the octets kept and the last argument those dropped. Two dropped octets,
    // 3.4, turn "[1.2.]" into the key "[1.2.*.*]", and $L puts them back into the host. Three
    // dropped octets make a longer key that no rule has.
    const Out o = run("joe", "", "[1.2.]", hostliteral, "3.4");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.host, "lit-3.4");
    EXPECT_FALSE(run("joe", "", "[1.2.]", hostliteral, "3.4.5").applied);
}

TEST_F(Rewrite, OverlongDomainsApplyNoRule) {
    // 252 characters never looks up; a 70-character key is over the table's.
    std::string d(248, 'a');
    EXPECT_FALSE(run("joe", "", d + ".com").applied);
    EXPECT_FALSE(run("joe", "", std::string(62, 'b') + ".example").applied);
    // An ordinary lookup afterwards shows that the two refusals did not disturb the search.
    EXPECT_TRUE(run("joe", "", "meta.test").applied);
}

// A rule that yields an error still counts as applied: the caller gets true and finds the text in
// the error string. Mailbox and host then come from the input, so the host is "in.host" and not
// the "old-host" the output started with.
TEST_F(Rewrite, ErrorMessageTurnsRescanningOffAndKeepsTheHost) {
    const Out o = run("joe", "in.host", "err.test");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.error, "no such host");
    EXPECT_EQ(o.mbox, "joe");
    EXPECT_EQ(o.host, "in.host");
    EXPECT_FALSE(o.rescan);
    // The number before "?" decides its meaning. In rand.test and half.test, 100 and 50 are
    // chances in percent; the 150 here is a user error code, stored in the state, with the rest of
    // the template as the message.
    const Out u = run("joe", "", "usererr.test");
    ASSERT_TRUE(u.applied);
    EXPECT_EQ(u.error, "code");
    EXPECT_EQ(st_.user_error, 150);
}

// A "%" between mailbox and host asks for another round of rewriting, so rescan stays on. In
// route.test the first "@" ends the mailbox and the second ends the host: a.test is the host,
// b.test the route, and the channel system follows the route since the template names none.
TEST_F(Rewrite, PercentLeavesRescanningOnAndSourceRouteSetsRoute) {
    const Out p = run("joe", "", "pct.test");
    ASSERT_TRUE(p.applied);
    EXPECT_EQ(p.host, "pct2.test");
    EXPECT_TRUE(p.rescan);
    const Out r = run("joe", "", "route.test");
    ASSERT_TRUE(r.applied);
    EXPECT_EQ(r.host, "a.test");
    EXPECT_EQ(r.route, "b.test");
    EXPECT_EQ(r.channel, "b.test");
    EXPECT_TRUE(st_.add_route);
}

TEST_F(Rewrite, TagAndFlags) {
    // Both flags are raised beforehand so that a clearing can be seen: $4K must lower flag 4,
    // while the $7K of flagfail.test must have no effect because the $R behind it fails a forward
    // rewrite.
    st_.flags[4] = 1;
    st_.flags[7] = 1;
    ASSERT_TRUE(run("joe", "", "tag.test").applied);
    EXPECT_EQ(str(st_.tag), "newtag");
    // The state still holds the tag of the previous rule; it is emptied before the flag rules run.
    st_.tag = vstring{};
    ASSERT_TRUE(run("joe", "", "flag.test").applied);
    EXPECT_EQ(st_.flags[3], 1);
    EXPECT_EQ(st_.flags[4], 0);  // set on entry, cleared by $4K
    EXPECT_FALSE(run("joe", "", "flagfail.test").applied);
    EXPECT_EQ(st_.flags[7], 1);  // a failed rule changes no flag
    // The template says $5J$5K, set and then clear, yet the flag ends up set. The order in the
    // template does not count, as the clearings are carried out first.
    ASSERT_TRUE(run("joe", "", "flagboth.test").applied);
    EXPECT_EQ(st_.flags[5], 1);  // clearing comes before setting
}

// If $A and $P both had to hold, loc.test could not apply anywhere, since an address has one
// location at a time. Its two true columns show that either one is enough.
TEST_F(Rewrite, HostLocationTestsAreAlternatives) {
    // Rows: the rules; columns: source route, right of "@", "%", bang path.
    struct C {
        const char *domain;
        bool applies[4];
    };
    for (const C &c : std::vector<C>{{"loc.test", {false, true, true, false}},   // $A$P
                                     {"srcroute.test", {true, false, false, false}},
                                     {"bang.test", {false, false, false, true}}}) {
        for (host_locations where : {from_source_route, from_right_side, from_percent_hack, from_bang_path}) {
            SCOPED_TRACE(std::string(c.domain) + " location " + std::to_string(where));
            st_.location = where;
            // The location's enum value is the column index, so the columns of the table have to
            // stay in the order of those values.
            EXPECT_EQ(run("joe", "", c.domain).applied, c.applies[where]);
        }
    }
}

// $E lets a rule apply to envelope addresses only and $B to header addresses only; each is tried
// with both kinds, and the state is set anew for every row.
TEST_F(Rewrite, EnvelopeAndHeaderTests) {
    struct C {
        const char *domain;
        bool envelope, applied;
    };
    for (const C &c : std::vector<C>{{"envonly.test", true, true},
                                     {"envonly.test", false, false},
                                     {"msg.test", true, false},
                                     {"msg.test", false, true}}) {
        SCOPED_TRACE(std::string(c.domain) + (c.envelope ? " envelope" : " header"));
        st_.envelope = c.envelope ? TRUE : FALSE;
        const Out o = run("joe", "", c.domain);
        EXPECT_EQ(o.applied, c.applied);
        if (c.applied) {
            EXPECT_EQ(o.host, c.domain);
        }
    }
}

// The template's test is $2"GL, which holds when more than two lines are expected: 2 fails and 3
// passes. It also needs a context, which is why the first call comes before context().
TEST_F(Rewrite, ComparisonOfExpectedLines) {
    EXPECT_FALSE(run("joe", "", "cmp.test").applied);  // no context
    context("l");
    st_.expected_lines = 2;
    EXPECT_FALSE(run("joe", "", "cmp.test").applied);
    st_.expected_lines = 3;
    EXPECT_TRUE(run("joe", "", "cmp.test").applied);
}

// Several $M patterns are alternatives, but one matching $N overrules them. For neg.test with
// source tcp_local, "tcp_*" matches first and $N then fails the rule; with tcp_relay only the $M
// matches and the rule applies.
TEST_F(Rewrite, ChannelPatterns) {
    struct C {
        const char *source, *dest, *list, *domain;
        bool applied;
    };
    const std::vector<C> cases = {
        {"tcp_local", "l", "", "neg.test", false},   // $N matches although $M matched too
        {"tcp_relay", "l", "", "neg.test", true},
        {"l", "l", "", "two.test", true},            // either $M suffices
        {"tcp_relay", "l", "", "two.test", true},
        {"tcp_intranet", "l", "", "two.test", false},
        {"l", "TCP_Relay", "", "dest.test", true},   // without regard to case
        {"l", "l", "", "dest.test", false},
        {"l", "l", "board-1", "list.test", true},
        {"l", "l", "other", "list.test", false},
        {"l", "tcp_local", "", "notdest.test", false},  // $C: the destination must not match
        {"l", "TCP_LOCAL", "", "notdest.test", false},
        {"l", "l", "", "notdest.test", true},
        {"l", "l", "board-1", "notlist.test", false},   // $O: the list must not match
        {"l", "l", "other", "notlist.test", true},
        {"l", "l", "", "notlist.test", true},           // no list: the test is not made
    };
    for (const C &k : cases) {
        SCOPED_TRACE(std::string(k.domain) + " " + k.source + " " + k.dest);
        // Channels and list are replaced for each row, so no value carries over from the row
        // before.
        context(k.source, k.dest, k.list);
        EXPECT_EQ(run("joe", "", k.domain).applied, k.applied);
    }
}

// The first index tells a pattern that must match (0) from one that must not (1), the second
// whether it matched, the third the state before. For two.test with source "l", tcp_relay misses
// and gives failpending, then "l" matches and gives succeeded. For neg.test with tcp_local,
// succeeded turns into failed. Failed is final: its column holds nothing else.
TEST_F(Rewrite, ChannelTransitionTable) {
    const channelmatchstatustype expected[2][2][4] = {
        {{failpending, succeeded, failpending, failed}, {succeeded, succeeded, succeeded, failed}},
        {{notchecked, succeeded, failpending, failed}, {failed, failed, failed, failed}}};
    for (int c = 0; c < 2; ++c)
        for (int m = 0; m < 2; ++m)
            for (int o = 0; o < 4; ++o) EXPECT_EQ(mm_checktransitions[c][m][o], expected[c][m][o]);
}

TEST_F(Rewrite, HashOfTheMailboxModuloTheArgument) {
    vstring joe{};
    initstrings(&joe, "joe");
    // The expected digit comes from the same sy_hash the library offers, so this checks what is
    // hashed (the mailbox alone) and the reduction modulo 10, not the hash values themselves.
    const std::string want = "h" + std::to_string(sy_hash(&joe, 30) % 10) + ".test";
    const Out o = run("joe", "", "hash.test");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.host, want);
}

TEST_F(Rewrite, FiftyPercentRandomTestIsSeeded) {
    int32_t seed = 12345;
    // The state holds a pointer to the seed, which therefore has to live as long as the runs
    // below.
    st_.random_seed = &seed;
    int passed = 0;
    for (int i = 0; i < 200; ++i) passed += run("joe", "", "half.test").applied ? 1 : 0;
    // With 200 tries at one half, about 100 should pass with a standard deviation near 7. The
    // bounds lie more than five deviations away, so they catch a test that is stuck or badly
    // skewed without hanging on the exact sequence.
    EXPECT_GT(passed, 60);
    EXPECT_LT(passed, 140);
}

// partner.example is not among the appended rules but comes from site-a's own rule file, so this
// shows that the original rules still work with the test block behind them.
TEST_F(Rewrite, SiteARuleAppliesWithAChannelTest) {
    context("tcp_relay");
    const Out o = run("joe", "", "partner.example");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.host, "partner.example");
    context("l");
    EXPECT_FALSE(run("joe", "", "partner.example").applied);
}

TEST_F(Rewrite, TransportInformationFieldsAndElements) {
    EXPECT_FALSE(run("joe", "", "ti.test").applied);  // no context
    context("l");
    st_.transport_info = "TCP|192.0.2.1|25|198.51.100.7|4000";
    const Out o = run("joe", "", "ti.test");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.host, "192.0.2.1.25.0.192.0.2.1");
    EXPECT_FALSE(run("joe", "", "tinone.test").applied);  // no field 5
}

TEST_F(Rewrite, MailboxAroundTheSubaddressCharacter) {
    // The separator is read from the configuration, so the test holds for whichever character is
    // set. $0U is the part before it and $1U the rest with the separator still in front, as the
    // expected mailbox shows.
    const char sub = mm_master_table->mailer_configuration.subaddress_char[0];
    const std::string box = std::string("joe") + sub + "tag";
    const Out o = run(box, "", "sub.test");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.mbox, std::string("joe.") + sub + "tag");
}

TEST_F(Rewrite, DebugLevelTwoTracesTheSearchAndTheChannelCheck) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    os_environment.output_file = f;
    st_.debug = 2;
    // Source "l" misses the first pattern of two.test and matches the second, so the trace must
    // show the state going from not checked to fail pending and then to succeeded.
    context("l");
    ASSERT_TRUE(run("joe", "", "two.test").applied);
    fflush(f);
    rewind(f);
    std::string log;
    for (int c; (c = fgetc(f)) != EOF;) log += static_cast<char>(c);
    // The trace output is detached before the file is closed, so that nothing is written to a
    // closed stream later.
    os_environment.output_file = nullptr;
    fclose(f);
    for (const char *want : {"Rewriting:  Mbox = \"joe\", host = \"\", domain = \"two.test\"",
                             "position 0, hash table -", "Found: \"$U@two.test$Mtcp_relay$Ml\"",
                             "Channel match, pattern = \"tcp_relay\", current channel = \"l\"",
                             "old state = not checked.", "new state = fail pending.", "new state = succeeded.",
                             "New host: \"two.test\".", "New channel system: \"two.test\"."})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
}

TEST_F(Rewrite, RightDefaultAndItsElements) {
    EXPECT_FALSE(run("joe", "", "rd.test").applied);  // no context
    context("l");
    EXPECT_FALSE(run("joe", "", "rd.test").applied);  // no right default
    vstring rd{};
    initstrings(&rd, "a.b.c");
    // Only the address of rd is stored, so rd must stay in scope for both runs that follow. For
    // rd.test, $G gives all of a.b.c, $1G the label b and $-2G the label c.
    st_.right_default = &rd;
    EXPECT_EQ(run("joe", "", "rd.test").host, "a.b.c.b.c");
    // $+1G the second from the left, $-1G the first, $-0G the second, $+G all.
    EXPECT_EQ(run("joe", "", "rdsign.test").host, "b.a.b.a.b.c");
}

TEST_F(Rewrite, UniqueStringsDiffer) {
    const Out a = run("joe", "", "uniq.test"), b = run("joe", "", "uniq.test");
    ASSERT_TRUE(a.applied);
    // Fourteen characters of unique text and the five of ".test".
    EXPECT_EQ(a.host.size(), 14u + 5u);
    EXPECT_NE(a.host, b.host);
}

TEST_F(Rewrite, GeneralDatabaseResultIsReadAsTemplateText) {
    const Out g = run("joe", "", "gen.test");
    ASSERT_TRUE(g.applied);
    EXPECT_EQ(g.host, "first-value.test");
    EXPECT_FALSE(run("joe", "", "genmiss.test").applied);
    // A construct opener in looked-up text is taken literally.
    vstring k{}, v{};
    initstrings(&k, "opener");
    initstrings(&v, "$<abc>");
    // The value starts with "$<", which in a rule's own text opens a construct, as open.test
    // shows. Coming out of the database it must lose the dollar and stay plain text, giving
    // "x<abc>".
    ASSERT_EQ(os_make_database_entry(general_database, &k, &v, TRUE, 0, FALSE, 0), 1);
    const Out o = run("joe", "", "opener.test");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.host, "x<abc>");
    os_close_database(general_database);
}

TEST_F(Rewrite, DomainDatabaseIsTheLastPhaseAndReadsEveryEntry) {
    vstring k{}, v{};
    initstrings(&k, "dbonly.test");
    // Two entries under one key. The first fails because $R wants a backward rewrite, so
    // "second.test" can only come out if the lookup goes on to the next entry of the same key.
    for (const char *t : {"$U@first.test$R", "$U@second.test"}) {
        initstrings(&v, t);
        ASSERT_EQ(os_make_database_entry(domain_database, &k, &v, TRUE, 0, FALSE, 0), 1);
    }
    // meta.test now has a rule in the table and an entry in the database with a different host, so
    // the result tells which of the two was asked first.
    initstrings(&k, "meta.test");
    initstrings(&v, "$U@from-database.test");
    ASSERT_EQ(os_make_database_entry(domain_database, &k, &v, TRUE, 0, FALSE, 0), 1);
    mm_master_table->use_domain_database = FALSE;
    EXPECT_FALSE(run("joe", "", "dbonly.test").applied);  // not consulted unless asked for
    mm_master_table->use_domain_database = TRUE;
    EXPECT_EQ(run("joe", "", "dbonly.test").host, "second.test");
    EXPECT_EQ(run("joe", "", "meta.test").host, "meta.test");  // the rule table comes first
    os_close_database(domain_database);
}

// Returns the whole log from the beginning. Reading up to end of file also matters for the next
// case: C allows a stream to go from reading to writing only after end of file or a repositioning,
// and the next trace lines are then added at the end. Callers keep the earlier length to find the
// new part.
std::string capture(FILE *f) {
    fflush(f);
    rewind(f);
    std::string log;
    for (int c; (c = fgetc(f)) != EOF;) log += static_cast<char>(c);
    return log;
}

TEST_F(Rewrite, SiteRoutineResultsErrorsAndUserError) {
    Out o = run("joe", "", "site.test");
    ASSERT_TRUE(o.applied) << o.error;
    EXPECT_EQ(o.host, "JOE.test");
    o = run("joe", "", "sitelong.test");  // a claimed 400 is clamped to 252
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.host, std::string(252, 'L'));
    o = run("joe", "", "siteerr.test");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.error, "no such user");
    o = run("joe", "", "siterefuse.test");  // FALSE with a positive length: no error text
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(o.error, "");
    // The state keeps user_error between runs, so it is cleared before each routine that should
    // set it; otherwise an earlier code could pass for the new one.
    st_.user_error = 0;
    o = run("joe", "", "sitecode.test");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.host, "abc.test");
    EXPECT_EQ(st_.user_error, 150);
    st_.user_error = 0;
    o = run("joe", "", "siteminint.test");
    EXPECT_FALSE(o.applied);
    EXPECT_EQ(st_.user_error, 252);
    EXPECT_EQ(o.error.size(), 252u);
}

// The library path and routine name must be written out in the rule. The substituted values are
// picked so that they would work if accepted: the mailbox is the real library path, or "upper",
// which completes site_upper. Being refused therefore shows that the substitution itself is the
// reason, not a failed load.
TEST_F(Rewrite, SiteRoutineNamesComeOnlyFromTheRule) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    os_environment.output_file = f;
    st_.debug = 2;
    const std::string lib = inst_.root() + "/plugins/site_routines.so";
    struct C {
        const char *domain;
        std::string mbox, want;
    };
    size_t seen = 0;  // each case's lines follow the earlier ones
    for (const C &c : std::vector<C>{
             {"sitenolib.test", "joe", "Failed; routine not found: " + std::string(strerror(2))},
             {"sitenosym.test", "joe", "Failed; routine not found: " + std::string(strerror(4))},
             {"sitelibsub.test", lib, "Routine name substituted in"},
             {"sitesymsub.test", "upper", "Routine name substituted in"},
             {"sitesymsub.test", "", "Routine name substituted in"},  // even when it adds nothing
             {"sitenoarg.test", "joe", "Cannot extract filename from"},
         }) {
        EXPECT_FALSE(run(c.mbox, "", c.domain).applied) << c.domain;
        const std::string log = capture(f);
        // Three cases expect the same message, so the search starts where the previous log ended;
        // an earlier line cannot satisfy a later case.
        EXPECT_NE(log.find(c.want, seen), std::string::npos) << c.domain << "\n" << log;
        seen = log.size();
    }
    os_environment.output_file = nullptr;
    fclose(f);
}

// Traced for chpct.test: the first "%" only closes the pattern tcp_*, so x joins the mailbox and
// gives "joex"; the second "%" then separates the host and leaves rescan on. In chat.test the "@"
// closes the pattern and also moves from the host a.test to the route b.test.
TEST_F(Rewrite, ChannelPatternEndedByPercentOrAt) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    os_environment.output_file = f;
    st_.debug = 2;
    struct C {
        const char *domain, *source;
        bool applied;
        const char *mbox, *host, *route, *channel;
        bool rescan, add_route;
    };
    // "%" ends the pattern and is dropped; "@" ends it and moves on from
    // the host or the route only, a source route when the mailbox's "@"
    // was passed.
    const std::vector<C> cases = {
        {"chpct.test", "tcp_local", true, "joex", "chpct.test", "chpct.test", "chpct.test", true, false},
        {"chpct.test", "l", false, "", "", "", "", false, false},
        {"chpcthost.test", "tcp_local", true, "joe", "h.testx", "h.testx", "h.testx", false, false},
        {"chat.test", "tcp_local", true, "joe", "a.test", "b.test", "b.test", false, true},
        {"chatmbox.test", "tcp_local", true, "joex", "h.test", "h.test", "h.test", false, false},
        {"chathost.test", "tcp_local", true, "joe", "p.test", "r.test", "r.test", false, false},
        {"chchan.test", "tcp_local", true, "joe", "h.test", "r.test", "c", false, true},
        // failed at "%": the later $M cannot rescue it
        {"chfail.test", "tcp_local", false, "", "", "", "", false, false},
    };
    size_t seen = 0;
    for (const C &c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " " + c.source);
        context(c.source);
        // chat.test leaves add_route set in the shared state, so it is cleared before each row to
        // show only what that row's rule did.
        st_.add_route = FALSE;
        const Out o = run("joe", "", c.domain);
        const std::string log = capture(f);
        ASSERT_EQ(o.applied, c.applied) << log.substr(seen);
        if (!c.applied) {
            EXPECT_NE(log.find("Rewrite failed due to prechannel mismatch.", seen), std::string::npos);
        } else {
            EXPECT_EQ(o.mbox, c.mbox);
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.route, c.route);
            EXPECT_EQ(o.channel, c.channel);
            EXPECT_EQ(o.rescan, c.rescan);
            EXPECT_EQ(st_.add_route != 0, c.add_route);
        }
        seen = log.size();
    }
    os_environment.output_file = nullptr;
    fclose(f);
}

}  // namespace

// The mailbox is placed inside a quoted string of the expression. If it were pasted in unchanged,
// a"+"b would close the string and join two others, giving "xab.test", and a trailing backslash
// would swallow the closing quote. Both must come back as they went in.
TEST_F(Rewrite, ExpressionsKeepSubstitutedTextInsideTheRulesString) {
    struct {
        const char *mbox, *domain;
        bool applied;
        const char *host;
    } cases[] = {
        {"joe", "exprstr.test", true, "xjoe.test"},
        {"a\"+\"b", "exprstr.test", true, "xa\"+\"b.test"},  // not the two strings joined
        {"a\\", "exprstr.test", true, "xa\\.test"},
        {"joe", "exprbad.test", false, ""},                   // parse failure fails the rule
        {"joe", "exprbool.test", false, ""},                  // assigning to a constant fails evaluation
        {"joe", "exprmail.test", false, ""},                  // a mail function has no message to read here
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mbox) + " " + c.domain);
        const Out o = run(c.mbox, "", c.domain);
        ASSERT_EQ(o.applied, c.applied);
        if (c.applied) {
            EXPECT_EQ(o.host, c.host);
        }
    }
}

TEST_F(Rewrite, MappingCallsApplySiteATables) {
    // The whole template is one mapping call, so mailbox and host both come out of its result: the
    // "@" in the mapped text is read as template text and separates them.
    const Out o = run("joe", "", "map.test");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.mbox, "joe");
    EXPECT_EQ(o.host, "site-a.example");
    // Three ways to fail the rule: a table that does not exist, a text no entry matches, and a
    // call without an argument.
    for (const char *d : {"mapnone.test", "mapfail.test", "mapnoarg.test"}) EXPECT_FALSE(run("joe", "", d).applied) << d;
    // The table sees the direction and the kind of address.
    EXPECT_EQ(run("joe", "", "mapenv.test").host, "h.envelope-forward");
    EXPECT_FALSE(run("joe", "", "maphdr.test").applied);
    // The header table entry needs a header address and a backward rewrite, so both fields are
    // switched; the envelope rule that worked a moment ago must then fail.
    st_.envelope = FALSE;
    st_.backward = TRUE;
    EXPECT_EQ(run("joe", "", "maphdr.test").host, "h.header-backward");
    EXPECT_FALSE(run("joe", "", "mapenv.test").applied);
}

TEST_F(Rewrite, UrlLookupsReadTheFirstLineAndEscapeSubstitutions) {
    inst_.write_table("urlhost.txt", "first.example\nsecond.example\n");
    EXPECT_EQ(run("joe", "", "url.test").host, "first.example");
    // A substituted value is percent-encoded: it names a file of the
    // directory or none, never a path elsewhere.
    inst_.write_table("a b", "spaced.example\n");
    // Both names exist, so the result tells which was opened. The mailbox "a b" becomes "a%20b"
    // and is used in that form as the file name, hence "encoded.example" and not "spaced.example".
    inst_.write_table("a%20b", "encoded.example\n");
    EXPECT_EQ(run("a b", "", "urlsub.test").host, "xencoded.example.test");
    EXPECT_EQ(run("urlhost.txt", "", "urlsub.test").host, "xfirst.example.test");
    // Taken as a path this would lead back to the existing urlhost.txt. With its slashes encoded
    // it is merely an odd file name that does not exist, and the rule fails.
    EXPECT_FALSE(run("../table/urlhost.txt", "", "urlsub.test").applied);
    EXPECT_FALSE(run("joe", "", "urlmiss.test").applied);
}

TEST_F(Rewrite, SequenceNumbersInRadixWidthAndRange) {
    // The two initializers run in order, a before b, so b must hold the next number. The rule asks
    // for radix 16 and width 4, hence the four hexadecimal digits read behind the "s".
    const Out a = run("joe", "", "seq.test"), b = run("joe", "", "seq.test");
    ASSERT_TRUE(a.applied && b.applied);
    ASSERT_EQ(a.host.size(), std::string("s0000.test").size()) << a.host;
    const long first = std::stol(a.host.substr(1, 4), nullptr, 16);
    EXPECT_EQ(std::stol(b.host.substr(1, 4), nullptr, 16), first + 1);
    const Out m = run("joe", "", "seqmod.test");
    ASSERT_TRUE(m.applied);
    // Each run draws one number from the shared sequence file, so this third draw is first + 2,
    // reduced modulo 3 by the "$3)" form. Another run added in between would shift the expected
    // digit.
    EXPECT_EQ(m.host, "s" + std::to_string((first + 2) % 3) + ".test");
    // "x" is not a number that could serve as a radix, so the rule fails.
    EXPECT_FALSE(run("joe", "", "seqradix.test").applied);
    // A sequence name substituted from the address creates no file.
    EXPECT_FALSE(run("other.seq", "", "seqsub.test").applied);
    EXPECT_FALSE(std::ifstream(inst_.table() + "/other.seq").good());
}
