// client_route_test.cc - where the SMTP client sends a message: the
// host of the first recipient on site-a, the host status cache over a
// run of failing messages, the MX list from a real name server (nsd in a
// network namespace of the test's own) and the TICK identifiers drawn
// from the sequence file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/server_kit.h"
#include "smtp/smtp_client_session.h"
#include "support/dns_namespace.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/smtp/lines.h"
#include "vorl/wkt.h"
#include "vorl/smtp/client.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::TempDir;
using vorl::test::vs;
using namespace vorl::smtp;

template <typename S>
std::string text(const S &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}

class ClientRoute : public vorl::test::SiteASession {
  protected:
    // "result host|mailbox" of one routing.
    std::string route(const std::string &address) {
        vstring to = vs(address), mailbox{}, system{};
        const rp_replyval r = smtpc_address_to_host(&ctx_, &channel_, &to, &mailbox, &system, FALSE);
        return std::to_string(r) + " " + text(system) + "|" + text(mailbox);
    }
    void set_routing(const std::string &host, bool negative = false) {
        ctx_->smtp_routing_system = vs(host);
        if (negative) ctx_->smtp_routing_system.length = -1;
    }
};

TEST_F(ClientRoute, FirstRecipientGivesTheHost) {
    struct Case {
        const char *routing;  // null: none; "-": through the rewrite rules
        bool canonical;       // the session's channel connects canonically
        const char *address, *expected;
    } cases[] = {
        {nullptr, false, "user@Host.Example", "96 Host.Example|user"},
        {nullptr, false, "Some One <user@host.example>", "96 host.example|user"},
        {nullptr, false, "\"a b\"@host.example", "96 host.example|\"a b\""},
        {nullptr, false, "<@hop1.example,@hop2.example:user@dest.example>", "96 hop1.example|user"},
        {nullptr, false, "user@[10.1.2.3]", "96 [10.1.2.3]|user"},
        {nullptr, false, "group: user@host.example;", "96 host.example|user"},
        // The channel-alias switch, only when connecting canonically.
        {nullptr, false, "user@TCP-OUT.site-a.example", "96 TCP-OUT.site-a.example|user"},
        {nullptr, true, "user@TCP-OUT.site-a.example", "96 Gateway.Site-A.Example|user"},
        {nullptr, true, "user@elsewhere.example", "96 elsewhere.example|user"},
        // Forced routing, also for an address that does not parse.
        {"relay.example", false, "user@host.example", "96 relay.example|user"},
        {"relay.example", false, "us er@@host", "96 relay.example|us er"},
        // Through the rewrite rules: the routing host as the rule gives it when
        // the channel connects canonically, else as the host table names it.
        {"-", false, "user@out.example", "96 Gateway.Site-A.Example|user"},
        {"-", true, "user@out.example", "96 tcp-out.site-a.example|user"},
        {"-", false, "user@far.example", "96 tcp-local-daemon.site-a.example|user"},
        {"-", false, "user@nosuch.example", "202 |user"},
        // Failures.
        {nullptr, false, "us er@@host", "216 |"},
        {nullptr, false, "a@x.example, b@y.example", "194 |"},
        {nullptr, false, "two: a@x.example, b@y.example;", "194 |"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        if (c.routing == nullptr)
            set_routing("");
        else if (std::string(c.routing) == "-")
            set_routing("", true);
        else
            set_routing(c.routing);
        channel_->connect_canonical = c.canonical ? TRUE : FALSE;
        EXPECT_EQ(route(c.address), c.expected);
    }
}

// The bad-recipient texts of a routing failure.
TEST_F(ClientRoute, RoutingFailuresGiveTheirStatusAndReason) {
    const std::string long_address(300, 'x');
    struct Case {
        rp_replyval result;
        std::string address;
        int32_t status;
        std::string reason;
    } cases[] = {
        {202, "a@b", 5001002, "Cannot match address to channel"},
        {194, "a@b, c@d", 5001003, "Multiple addresses in a single envelope field"},
        {216, "us er@@host", 5001003, "Cannot parse; syntax error in us er@@host"},
        {216, long_address, 5001003, "Cannot parse; syntax error in " + long_address.substr(0, 200)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        vstring address = vs(c.address), reason{};
        int32_t status = 0;
        routing_failure(c.result, &address, &status, &reason);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(text(reason), c.reason);
    }
}

// What the session does per message with failures cached and every
// connection failing: ask the cache, attempt when it says so, record
// the failure.
class ClientCache : public vorl::test::SiteASession {
  protected:
    std::string message(const std::string &host_name, int32_t cache = 3) {
        vstring host = vs(host_name);
        bigvstring why{};
        if (host_cache_check(ctx_, cache, &host, &why, FALSE) != RP_OK) return "skip";
        bigvstring failure{};
        biginitstrings(&failure, "connect failed");
        host_cache_failure(ctx_, cache, &host, 146, &failure);
        return "attempt";
    }
};

TEST_F(ClientCache, FailingHostIsSkippedForGrowingRuns) {
    std::vector<std::string> seen;
    for (int i = 0; i < 8; i++) seen.push_back(message("down.example"));
    EXPECT_EQ(seen, (std::vector<std::string>{"attempt", "attempt", "skip", "skip", "attempt", "skip", "skip",
                                              "skip"}));
    // The skip reason is the first failure's text.
    vstring host = vs("down.example");
    bigvstring why{};
    EXPECT_EQ(host_cache_check(ctx_, 3, &host, &why, FALSE), 146);
    EXPECT_EQ(text(why), "connect failed");
    // Names are compared as written; other hosts are untouched.
    EXPECT_EQ(message("DOWN.example"), "attempt");
    // Without failures cached, or without a cache, nothing is skipped.
    for (int i = 0; i < 4; i++) EXPECT_EQ(message("other.example", 1), "attempt");
    for (int i = 0; i < 4; i++) EXPECT_EQ(message("down.example", 0), "attempt");
}

TEST_F(ClientCache, SuccessResetsAndRemovalForgets) {
    vstring host = vs("down.example");
    bigvstring why{};
    for (int i = 0; i < 3; i++) message("down.example");  // limit now 3, skip 1
    host_cache_success(ctx_, 3, &host);                     // limit 1, skip 0
    EXPECT_EQ(message("down.example"), "attempt");         // limit 3 again
    EXPECT_EQ(message("down.example"), "skip");
    // A cached failure without a text of its own names the status.
    vstring quiet = vs("quiet.example");
    bigvstring none{};
    host_cache_failure(ctx_, 3, &quiet, 146, &none);
    host_cache_failure(ctx_, 3, &quiet, 146, &none);
    EXPECT_EQ(host_cache_check(ctx_, 3, &quiet, &why, FALSE), 146);
    EXPECT_EQ(text(why).rfind("Too many failures to this host during this run; skipping this host: ", 0), 0u)
        << text(why);
    // Caching only failures: no reset, no removal.
    EXPECT_FALSE(host_cache_remove(ctx_, 2, &host));
    EXPECT_TRUE(host_cache_remove(ctx_, 3, &host));
    EXPECT_FALSE(host_cache_remove(ctx_, 3, &host));
    EXPECT_EQ(message("down.example"), "attempt");
}

// The table holds 99 hosts; one more is not cached and displaces none.
TEST_F(ClientCache, FullCacheLeavesNewHostsUncached) {
    for (int i = 0; i < 99; i++) message("h" + std::to_string(i) + ".example");
    for (int i = 0; i < 3; i++) EXPECT_EQ(message("late.example"), "attempt");
    for (int i = 0; i < 99; i++) EXPECT_EQ(message("h" + std::to_string(i) + ".example"), "attempt") << i;
    for (int i = 0; i < 99; i++) EXPECT_EQ(message("h" + std::to_string(i) + ".example"), "skip") << i;
}

class ClientTick : public vorl::test::SiteASession {
  protected:
    std::string tick() {
        vstring id{};
        next_tick_id(ctx_, &id);
        return text(id);
    }
    std::string sequence() const { return vorl::test::read_file(inst_.table() + "/smtp-tick.sequence"); }
};

TEST_F(ClientTick, IdentifiersComeInBlocksOfTen) {
    inst_.write_table("smtp-tick.sequence", "12344");
    std::vector<std::string> ids;
    for (int i = 0; i < 11; i++) ids.push_back(tick());
    EXPECT_EQ(ids.front(), "2345");
    EXPECT_EQ(ids[9], "2354");
    EXPECT_EQ(ids[10], "2355");
    EXPECT_EQ(sequence(), "       12364");
}

TEST_F(ClientTick, SmallNumbersAndUnusableFile) {
    inst_.write_table("smtp-tick.sequence", "6");
    EXPECT_EQ(tick(), "0007");
    smtpc_end(&ctx_);
    smtpc_init(&ctx_, "tcp_local");
    inst_.write_table("smtp-tick.sequence", "abc");
    EXPECT_EQ(tick(), "0001");
    EXPECT_EQ(tick(), "0001");  // the block is asked for again
    inst_.write_table("smtp-tick.sequence", "41");
    EXPECT_EQ(tick(), "0042");
    EXPECT_EQ(tick(), "0043");
}

// ---- MX hosts from nsd ----

const char kZone[] = R"($ORIGIN t.
$TTL 300
@ SOA ns.t. admin.t. 1 3600 600 86400 300
@ NS ns.t.
ns A 127.0.0.1
lit MX 10 10.1.2.3.
lit MX 20 10.0.0.1.
lit MX 30 1.2.3.4.5.
lit MX 40 1.2.3.256.
five MX 10 h1.t.
five MX 20 h2.t.
five MX 30 h3.t.
five MX 40 h4.t.
five MX 50 h5.t.
)";

int getmx_calls = 0;
rp_replyval counting_getmx(const vstring *system, vstringl **mxlist, int32_t domain_mx) {
    ++getmx_calls;
    return smtp_wkt_getmx(system, mxlist, domain_mx);
}

// The hosts next_mx_host hands out for host, one attempt after another,
// as "result:host" words.
std::string attempts(const std::string &host, int32_t max_mx, int32_t mx_setting = 1) {
    smtp_context c{};
    c.smtp_max_mx_records = max_mx;
    vstring h = vs(host), tmpv{};
    bigvstring why{};
    vstringl *list = nullptr;
    std::string out;
    do {
        const rp_replyval r = next_mx_host(&c, mx_setting, counting_getmx, &h, &list, &tmpv, &why, FALSE);
        out += (out.empty() ? "" : " ") + std::to_string(r) + ":" + text(tmpv);
        if (r >= 128 && r != RP_NOOP) out += "(" + text(why) + ")";
    } while (list != nullptr);
    return out;
}

TEST(ClientMx, ExchangersFromTheNameServer) {
    VORL_REQUIRE_PEER(vorl::test::have_nsd(), "nsd and dig (Debian nsd, dnsutils)");
    TempDir dir;
    dir.write("t.zone", kZone);
    const std::string conf =
        dir.write("nsd.conf", vorl::test::nsd_server_config(dir) + "zone:\n  name: t\n  zonefile: t.zone\n");
    vorl::test::DnsReport r = vorl::test::with_nsd(dir, conf, "t", [](const vorl::test::DnsPut &put) {
        wkt_domain_mx(1);
        put("lit", attempts("lit.t", SMTP_UNLIMITED));
        put("five", attempts("five.t", 2));
        put("one", attempts("five.t", 0));
        put("none", attempts("nosuch.t", SMTP_UNLIMITED));
        getmx_calls = 0;
        put("literal", attempts("[127.0.0.1]", SMTP_UNLIMITED));
        put("mxno", attempts("five.t", SMTP_UNLIMITED, mxno));
        put("nodns", attempts("five.t", SMTP_UNLIMITED, nodns));
        put("calls", std::to_string(getmx_calls));
    });
    ASSERT_EQ(r.count("setup"), 0u) << r["setup"];
    EXPECT_EQ(r["lit"], "9:[10.1.2.3] 9:10.0.0.1 9:1.2.3.4.5 9:1.2.3.256");
    EXPECT_EQ(r["five"], "9:h1.t 9:h2.t");
    EXPECT_EQ(r["one"], "9:h1.t");
    EXPECT_EQ(r["literal"], "138:[127.0.0.1]");
    EXPECT_EQ(r["mxno"], "138:five.t");
    EXPECT_EQ(r["nodns"], "138:five.t");
    EXPECT_EQ(r["calls"], "0");
    EXPECT_FALSE(r["none"].empty());
}

}  // namespace
