// route_test.cc - routing addresses to channels on site-a: the domain walk
// (parent suffixes, rescans and their one budget, pseudo-keys, literals),
// source routes through the local host, the local alias and the extra
// local channel, local-part routing by bangoverpercent, the three address
// types with explicit and implicit routes, reversed domains and RFC 1137
// output, nested reparsing to depth 100, the 252-character refusal, and
// what routing does to the submission context.
#include <grp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "address/site_trace.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/address/route.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::big;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

std::string name_of(const mm_channel *c) {
    if (c == nullptr) return "-";
    std::string n(c->chancode, sizeof c->chancode);
    return n.substr(0, n.find_first_of(std::string(" \0", 2)));
}

mm_channel *channel(const char *name) {
    mm_channel *c = mm_lookup_channel(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// What one routing gave.
struct Routed {
    std::string channel, mailbox, display, route1, route2, address;
    int reply = 0;
    std::string reply_text;
    bool operator==(const Routed &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Routed &r) {
    return o << "{" << r.channel << " | mbox " << r.mailbox << " | name " << r.display << " | r1 " << r.route1
             << " | r2 " << r.route2 << " | " << r.address << " | " << r.reply << " " << r.reply_text << "}";
}

// Parses text (the right default for header and backward addresses) and
// routes its single mailbox.
Routed route(mm_context *context, const std::string &text, bool envelope, bool backward, int32_t type = sourceroute,
             int32_t grey = 0, int32_t restricted = 0) {
    bigvstring t = big(text);
    ap_address_list *list =
        mmc_address_to_tree(context, &t, nullptr, grey, restricted, -1, (!envelope || backward) ? TRUE : FALSE);
    ap_mailbox *m = ap_addr_list_ref_to_mbox_ref(list);
    EXPECT_NE(m, nullptr) << text;
    Routed r;
    if (m == nullptr) return r;
    vstring a, d, mb, r1, r2;
    unsigned char flags[REWRITE_FLAG_COUNT];
    std::memset(flags, 1, sizeof flags);
    const mm_channel *c = mmc_tree_to_mailbox(context, m, &a, &d, &mb, &r1, &r2, flags, envelope, backward, type,
                                              grey, restricted);
    EXPECT_EQ(flags[0], 0) << "the flag set starts cleared";
    ap_dispose_address_list(list);
    const rp_bufstruct &reply = context != nullptr ? context->mm_local_reply : mm_global_reply;
    return {name_of(c), str(mb), str(d), str(r1), str(r2), str(a), reply.rp_val, str(reply.rp_line)};
}

class Route : public vorl::test::SiteTrace {
  protected:
    void TearDown() override {
        mm_extra_local_channel = nullptr;
        mm_environment.debug = 0;
        SiteTrace::TearDown();
    }
    int count(const std::string &text) const {
        int n = 0;
        for (const std::string &line : trace())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    std::unique_ptr<mm_context> context() const { return std::make_unique<mm_context>(); }
};

enum Setup { none, alias, extra, dest_imp, dest_exp, dest_bang };

struct Row {
    const char *text;
    bool envelope, backward;
    int32_t type, grey, restricted;
    Setup setup;
    Routed want;
};

constexpr const char *L = "site-a.example";
constexpr const char *RELAY = "tcp-relay-daemon.site-a.example";
constexpr const char *LOCALD = "tcp-local-daemon.site-a.example";
constexpr const char *EXPD = "tcp-exp-daemon.site-a.example";
constexpr const char *PCTD = "tcp-pct-daemon.site-a.example";
constexpr const char *BANGD = "uucp-bang-daemon.site-a.example";
constexpr const char *GREYD = "tcp-grey-daemon.site-a.example";
constexpr bool E = true, H = false, F = false, B = true;

// One table over site-a: per row the address, envelope or header, forward
// or backward, result type, grey and restricted bits, the context set-up,
// and channel, mailbox, display name, route 1, route 2, rendered text and
// reply.
TEST_F(Route, TheRoutingTableOfSiteA) {
    const Row rows[] = {
        // the local host, and a rule only on the parent suffix (labels a.b in inputhost)
        {"u@site-a.example", E, F, 0, 0, 0, none, {"l", "u", "", L, L, "u@site-a.example", 9, ""}},
        {"u@a.b.labels.example", E, F, 0, 0, 0, none, {"tcp_relay", "u", "", RELAY, RELAY, "u@a.b.labels.example", 9, ""}},
        // "%" templates rescan: hop1 -> hop2 -> the local host; a loop stops at the cap
        {"u@hop1.example", H, F, 0, 0, 0, none, {"l", "u", "", L, L, "u@site-a.example", 9, ""}},
        {"u@loop-a.example", E, F, 0, 0, 0, none, {"-", "u", "", "loop-a.example", "loop-a.example", "u@loop-a.example", 216, ""}},
        // literals: exact, and with octets dropped one by one ($L = the dropped ones)
        {"u@[127.0.0.1]", H, F, 0, 0, 0, none, {"l", "u", "", "[127.0.0.1]", L, "u@[127.0.0.1]", 9, ""}},
        {"u@[10.20.30.40]", E, F, 0, 0, 0, none, {"tcp_relay", "u", "", RELAY, RELAY, "u@host-30.40.example", 9, ""}},
        // the "." pseudo-key sends the rest to the internet
        {"u@example.com", E, F, 0, 0, 0, none, {"tcp_local", "u", "", LOCALD, LOCALD, "u@example.com", 9, ""}},
        // an alias host entry: route 2 is the official name
        {"u@out.example", E, F, 0, 0, 0, none, {"tcp_local", "u", "", "tcp-out.site-a.example", "Gateway.Site-A.Example", "u@out.example", 9, ""}},
        // refusals: an error text; a user error code (see the context test)
        {"u@nosuch.example", E, F, 0, 0, 0, none, {"-", "u", "", "", "", "", 216, "no such domain nosuch.example"}},
        {"u@usererr.example", H, F, 0, 0, 0, none, {"-", "u", "", "usererr.example", "usererr.example", "u@usererr.example", 216, "user error"}},
        // source routes: a hop through the local host is stripped, the next hop routed
        {"@site-a.example:u@example.com", E, F, 0, 0, 0, none, {"tcp_local", "u", "", LOCALD, LOCALD, "u@example.com", 9, ""}},
        {"@site-a.example,@relay.site-a.example:u@x.example", E, F, 0, 0, 0, none, {"tcp_relay", "u", "", RELAY, RELAY, "@relay.site-a.example:u@x.example", 9, ""}},
        {"@site-a.example,@relay.site-a.example:u@x.example", H, F, 0, 0, 0, none, {"tcp_relay", "u", "u", RELAY, RELAY, "<@relay.site-a.example:u@x.example>", 9, ""}},
        {"Ann <@site-a.example,@relay.site-a.example:u@x.example>", H, F, 0, 0, 0, none, {"tcp_relay", "u", "Ann", RELAY, RELAY, "<@relay.site-a.example:u@x.example>", 9, ""}},
        // the local alias replaces the local host name
        {"u@site-a.example", E, F, 0, 0, 0, alias, {"l", "u", "", L, L, "u@alias.site-a.example", 9, ""}},
        {"u@exp.example", H, B, 0, 0, 0, alias, {"tcp_exp", "u", "u", EXPD, EXPD, "<@alias.site-a.example:u@exp.example>", 9, ""}},
        // the extra local channel counts as local, with the local host name
        {"u@extra.site-a.example", E, F, 0, 0, 0, none, {"lx", "u", "", "lx-daemon.site-a.example", "lx-daemon.site-a.example", "u@lx-daemon.site-a.example", 9, ""}},
        {"u@extra.site-a.example", E, F, 0, 0, 0, extra, {"lx", "u", "", "lx-daemon.site-a.example", "lx-daemon.site-a.example", "u@site-a.example", 9, ""}},
        {"@lx-daemon.site-a.example:u@example.com", E, F, 0, 0, 0, extra, {"tcp_local", "u", "", LOCALD, LOCALD, "u@example.com", 9, ""}},
        // explicit routes (exproute): backward, or header addresses forward
        {"u@exp.example", E, F, 0, 0, 0, none, {"tcp_exp", "u", "", EXPD, EXPD, "u@exp.example", 9, ""}},
        {"u@exp.example", E, B, 0, 0, 0, none, {"tcp_exp", "u", "", EXPD, EXPD, "@site-a.example:u@exp.example", 9, ""}},
        {"u@exp.example", H, F, 0, 0, 0, none, {"tcp_exp", "u", "u", EXPD, EXPD, "<@site-a.example:u@exp.example>", 9, ""}},
        {"u@exp.example", H, B, 0, 0, 0, dest_exp, {"tcp_exp", "u", "", EXPD, EXPD, "u@exp.example", 9, ""}},
        {"@exp.example,@r2.example:u@d.example", H, B, 0, 0, 0, none, {"tcp_exp", "u", "u", EXPD, EXPD, "<@site-a.example,@exp.example,@r2.example:u@d.example>", 9, ""}},
        // implicit routes (improute of the destination channel)
        {"u@example.com", H, B, 0, 0, 0, dest_imp, {"tcp_local", "u", "u", LOCALD, LOCALD, "<@site-a.example:u@example.com>", 9, ""}},
        {"u@example.com", H, B, 0, 0, 0, none, {"tcp_local", "u", "", LOCALD, LOCALD, "u@example.com", 9, ""}},
        // a template that spells a route: route 1 becomes a leading hop
        {"u@via.example", E, F, 0, 0, 0, none, {"tcp_relay", "u", "", RELAY, RELAY, "@tcp-relay-daemon.site-a.example:u@via.example", 9, ""}},
        {"u@via.example", H, F, percents, 0, 0, none, {"tcp_relay", "u", "", RELAY, RELAY, "u%via.example@tcp-relay-daemon.site-a.example", 9, ""}},
        {"u@via.example", H, F, bangstyle, 0, 0, none, {"tcp_relay", "u", "", RELAY, RELAY, "tcp-relay-daemon.site-a.example!via.example!u", 9, ""}},
        {"u@viapct.example", E, B, 0, 0, 0, none, {"tcp_pct", "u", "", PCTD, PCTD, "u%viapct.example%tcp-pct-daemon.site-a.example@site-a.example", 9, ""}},
        {"u@viapct.example", H, B, 0, 0, 0, none, {"tcp_pct", "u", "u", PCTD, PCTD, "<@site-a.example,@tcp-pct-daemon.site-a.example:u@viapct.example>", 9, ""}},
        // the percent form: "%" hops, "@" before the first
        {"u@pct.example", E, F, 0, 0, 0, none, {"tcp_pct", "u", "", PCTD, PCTD, "u@pct.example", 9, ""}},
        {"u@pct.example", E, B, 0, 0, 0, none, {"tcp_pct", "u", "", PCTD, PCTD, "u%pct.example@site-a.example", 9, ""}},
        {"@pct.example,@r2.example,@r3.example:u@d.example", E, F, 0, 0, 0, none, {"tcp_pct", "u", "", PCTD, PCTD, "u%d.example%r3.example%r2.example@pct.example", 9, ""}},
        {"\"a b\"@pct.example", E, B, 0, 0, 0, none, {"tcp_pct", "\"a b\"", "", PCTD, PCTD, "\"a b%pct.example\"@site-a.example", 9, ""}},
        {"\"a b\"@pct.example", E, B, 0, 0, 2, none, {"tcp_pct", "a_b", "", PCTD, PCTD, "a_b%pct.example@site-a.example", 9, ""}},
        // the bang form
        {"u@bang.example", E, F, 0, 0, 0, none, {"uucp_bang", "u", "", BANGD, BANGD, "bang.example!u", 9, ""}},
        {"u@bang.example", E, B, 0, 0, 0, none, {"uucp_bang", "u", "", BANGD, BANGD, "site-a.example!bang.example!u", 9, ""}},
        {"@bang.example,@r2.example:u@d.example", E, F, 0, 0, 0, none, {"uucp_bang", "u", "", BANGD, BANGD, "bang.example!r2.example!d.example!u", 9, ""}},
        // backward envelope addresses take the destination channel's type
        {"u@example.com", E, B, 0, 0, 0, dest_bang, {"tcp_local", "u", "", LOCALD, LOCALD, "example.com!u", 9, ""}},
        // reversed domains: out by bit 2, by the channel's grey keyword with bit 4, in by bit 1
        {"u@grey.example", E, F, 0, 0, 0, none, {"tcp_grey", "u", "", GREYD, GREYD, "u@grey.example", 9, ""}},
        {"u@grey.example", E, F, 0, 4, 0, none, {"tcp_grey", "u", "", GREYD, GREYD, "u@example.grey", 9, ""}},
        {"u@example.com", E, F, 0, 4, 0, none, {"tcp_local", "u", "", LOCALD, LOCALD, "u@example.com", 9, ""}},
        {"u@example.com", E, F, 0, 2, 0, none, {"tcp_local", "u", "", LOCALD, LOCALD, "u@com.example", 9, ""}},
        {"u@example.grey", E, F, 0, 1 | 4, 0, none, {"tcp_grey", "u", "", GREYD, GREYD, "u@example.grey", 9, ""}},
        {"u@exp.example", E, B, 0, 2, 0, none, {"tcp_exp", "u", "", EXPD, EXPD, "@example.site-a:u@example.exp", 9, ""}},
        // RFC 1137 local parts: out by bit 2, by the channel's restricted keyword with bit 4, in by bit 1
        {"\"a b\"@grey.example", E, F, 0, 0, 4, none, {"tcp_grey", "a_b", "", GREYD, GREYD, "a_b@grey.example", 9, ""}},
        {"\"a b\"@example.com", E, F, 0, 0, 4, none, {"tcp_local", "\"a b\"", "", LOCALD, LOCALD, "\"a b\"@example.com", 9, ""}},
        {"\"a b\"@example.com", E, F, 0, 0, 2, none, {"tcp_local", "a_b", "", LOCALD, LOCALD, "a_b@example.com", 9, ""}},
        {"a_b@example.com", E, F, 0, 0, 1, none, {"tcp_local", "\"a b\"", "", LOCALD, LOCALD, "\"a b\"@example.com", 9, ""}},
        // display names: quoted as phrases
        {"Jo Bloggs <u@example.com>", H, F, 0, 0, 0, none, {"tcp_local", "u", "Jo Bloggs", LOCALD, LOCALD, "u@example.com", 9, ""}},
        {"\"J. Doe\" <u@example.com>", H, F, 0, 0, 0, none, {"tcp_local", "u", "\"J. Doe\"", LOCALD, LOCALD, "u@example.com", 9, ""}},
        // local-part routing on a routelocal channel (the local channel's bangoverpercent, 7)
        {"a%b@r", H, F, 0, 0, 0, none, {"tcp_local", "a", "", LOCALD, LOCALD, "a@b", 9, ""}},
        {"a!b%c@r", H, F, 0, 0, 0, none, {"tcp_local", "a!b", "", LOCALD, LOCALD, "a!b@c", 9, ""}},
        {"b!a@r", E, F, 0, 0, 0, none, {"uucp_bang", "a", "", BANGD, BANGD, "b!a", 9, ""}},  // the $* pseudo-key
        {"u@r", E, F, 0, 0, 0, none, {"tcp_rl", "u", "", "r", "rl-daemon.site-a.example", "u@rl-daemon.site-a.example", 9, ""}},
        {"u@r", H, F, 0, 0, 0, none, {"tcp_rl", "u", "", "r", "rl-daemon.site-a.example", "u@r", 9, ""}},
        // a host that is no host name stops the action; an unparsable one falls to $!
        {"\"x y!u\"@r", H, F, 0, 0, 0, none, {"tcp_rl", "\"x y!u\"", "", "r", "rl-daemon.site-a.example", "\"x y!u\"@r", 9, ""}},
        {"\"[x]!u\"@r", H, F, 0, 0, 0, none, {"tcp_rl", "\"[x]!u\"", "", "r", "rl-daemon.site-a.example", "\"[x]!u\"@r", 9, ""}},
        {"\"x..y!u\"@r", E, F, 0, 0, 0, none, {"uucp_bang", "\"x..y!u\"", "", BANGD, BANGD, "uucp-bang-daemon.site-a.example!\"x..y!u\"", 9, ""}},
        // a trailing "." of the host is dropped
        {"\"x.!u\"@r", E, F, 0, 0, 0, none, {"uucp_bang", "u", "", BANGD, BANGD, "x!u", 9, ""}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.text) + (row.envelope ? " envelope" : " header") +
                     (row.backward ? " backward" : " forward"));
        std::unique_ptr<mm_context> c;
        if (row.setup != none) c = context();
        if (row.setup == alias) initstrings(&c->mm_local_alias, "alias.site-a.example");
        if (row.setup == extra) mm_extra_local_channel = channel("lx");
        if (row.setup == dest_imp) c->mm_destination_channel = channel("tcp_imp");
        if (row.setup == dest_exp) c->mm_destination_channel = channel("tcp_exp");
        if (row.setup == dest_bang) c->mm_destination_channel = channel("uucp_bang");
        EXPECT_EQ(route(c.get(), row.text, row.envelope, row.backward, row.type, row.grey, row.restricted), row.want);
        mm_extra_local_channel = nullptr;
    }
}

// bangoverpercent, read bit by bit from the least significant: every bit
// advances the kind ("@", "%", "!", "@", ...), a 1 bit first acts with it,
// and the first action that finds its character ends the walk.  The stored
// values of the channel keywords (0, 3, 4, 7, 28) come from site-a's
// channels; 1, 2 and 6 from a source channel set by hand.  Routed as
// header addresses on tcp_rl, which routes local parts.
TEST_F(Route, BangOverPercentActsOnItsCharactersInItsOrder) {
    const struct {
        const char *source;
        int32_t value;
    } sources[] = {{"tcp_exp", 0},   {"tcp_pct", 3},   {"uucp_bang", 4}, {"l", 7},
                   {"tcp_grey", 28}, {nullptr, 1},     {nullptr, 2},     {nullptr, 6}};
    // Per local part the outcome of each kind acting first: "=" nothing
    // routed again (tcp_rl keeps the whole local part).
    const std::string at = "\"hc!u%hb@ha\"@r";  // all three
    const std::string pct = "u%hb@r";
    const std::string bang = "hc!u@r";
    const std::string example = "a!b%c@r";  // the kind order's example
    struct Want {
        std::string channel, address;
    };
    const Want stay_at{"tcp_rl", "\"hc!u%hb@ha\"@r"}, stay_pct{"tcp_rl", "u%hb@r"}, stay_bang{"tcp_rl", "hc!u@r"},
        stay_example{"tcp_rl", "a!b%c@r"};
    const Want at_at{"tcp_local", "hc!u%hb@ha"};            // user hc!u%hb at ha
    // host hc left of "!", through $* to the bang gateway, whose explicit
    // route puts the local host in front of a header address
    const Want at_bang{"uucp_bang", "<@site-a.example:\"u%hb@ha\"@hc>"};
    const Want pct_pct{"tcp_local", "u@hb"};
    const Want bang_bang{"uucp_bang", "<@site-a.example:u@hc>"};
    const Want ex_pct{"tcp_local", "a!b@c"}, ex_bang{"uucp_bang", "<@site-a.example:b%c@a>"};
    const struct {
        int32_t value;
        Want at, pct, bang, example;
    } cases[] = {
        {0, stay_at, stay_pct, stay_bang, stay_example},
        {1, at_at, stay_pct, stay_bang, stay_example},
        {2, stay_at, pct_pct, stay_bang, ex_pct},      // "%" finds hb@ha: "@" is no host character
        {3, at_at, pct_pct, stay_bang, ex_pct},
        {4, at_bang, stay_pct, bang_bang, ex_bang},
        {6, stay_at, pct_pct, bang_bang, ex_pct},      // "%" first ends the walk
        {7, at_at, pct_pct, bang_bang, ex_pct},
        {28, at_bang, pct_pct, bang_bang, ex_bang},
    };
    for (const auto &s : sources) {
        SCOPED_TRACE(s.value);
        auto c = context();
        mm_channel own{};
        if (s.source != nullptr) {
            c->mm_source_channel = channel(s.source);
            ASSERT_NE(c->mm_source_channel, nullptr);
            EXPECT_EQ(c->mm_source_channel->bangoverpercent, s.value) << s.source;
        } else {
            own.bangoverpercent = s.value;
            c->mm_source_channel = &own;
        }
        const auto *k = std::find_if(std::begin(cases), std::end(cases), [&](const auto &x) { return x.value == s.value; });
        ASSERT_NE(k, std::end(cases));
        const std::pair<std::string, Want> probes[] = {{at, k->at}, {pct, k->pct}, {bang, k->bang}, {example, k->example}};
        for (const auto &[text, want] : probes) {
            const Routed r = route(c.get(), text, H, F);
            EXPECT_EQ(r.channel, want.channel) << text;
            EXPECT_EQ(r.address, want.address) << text;
            EXPECT_EQ(r.reply, 9) << text;
        }
    }
}

// Without a source channel the local channel's value (7) applies.
TEST_F(Route, WithoutASourceChannelTheLocalChannelsValueApplies) {
    ASSERT_EQ(mm_local_channel->bangoverpercent, 7);
    auto c = context();
    EXPECT_EQ(route(c.get(), "hc!u@r", H, F).channel, "uucp_bang");
    EXPECT_EQ(route(nullptr, "u%hb@r", H, F).address, "u@hb");
}

// Reparsing nests once per "%": a hundred levels route, the hundred and
// first is refused, and the level that could not reparse keeps its local
// part on the local host.
TEST_F(Route, ReparsingNestsToDepthOneHundred) {
    auto local_part = [](int n, const char *hop) {
        std::string t = "u";
        for (int i = 0; i < n; ++i) t += hop;
        return t;
    };
    EXPECT_EQ(route(nullptr, local_part(100, "%r") + "@r", H, F),
              (Routed{"tcp_rl", "u", "", "r", "rl-daemon.site-a.example", "u@r", 9, ""}));
    auto c = context();
    c->mm_context_debug = 3;
    EXPECT_EQ(route(c.get(), local_part(101, "%r") + "@r", H, F),
              (Routed{"l", "u%r", "", "r", "rl-daemon.site-a.example", "u%r@site-a.example", 9, ""}));
    EXPECT_EQ(count("  Reparse refused beyond 100 levels: \"u@r\"."), 1);
    EXPECT_EQ(str(c->mm_host), L);
}

// One budget of 101 rescans serves every level: each level of u%q%q...@r
// rescans twice (q -> p -> r).  Fifty levels fit; with sixty the budget
// runs out at level 51, whose reparse of the rest then routes nowhere, so
// level 51 keeps its local part on the local host.
TEST_F(Route, OneRescanBudgetServesAllNestedLevels) {
    auto local_part = [](int n) {
        std::string t = "u";
        for (int i = 0; i < n; ++i) t += "%q";
        return t;
    };
    mm_environment.debug = 3;
    EXPECT_EQ(route(nullptr, local_part(50) + "@r", H, F).address, "u@r");
    EXPECT_EQ(count("  Rescanning on "), 100);
    const Routed r = route(nullptr, local_part(60) + "@r", H, F);
    EXPECT_EQ(r.channel, "l");
    EXPECT_EQ(r.address, local_part(9) + "@site-a.example");
    EXPECT_EQ(count("  Rescanning on "), 100 + 101);
    EXPECT_EQ(count("  Rescan limit reached"), 2);
}

// A chain of "%" templates that loops stops after 101 rescans.
TEST_F(Route, ALoopOfRescansStopsAfterOneHundredAndOne) {
    mm_environment.debug = 3;
    EXPECT_EQ(route(nullptr, "u@loop-a.example", E, F).channel, "-");
    EXPECT_EQ(count("  Rescanning on \"loop-b.example\"."), 51);
    EXPECT_EQ(count("  Rescanning on \"loop-a.example\"."), 50);
    EXPECT_EQ(count("  Rescan limit reached at \"loop-a.example\"."), 1);
    EXPECT_EQ(mm_global_reply.rp_val, 216);
}

// A result that would pass 252 characters is refused, not cut: the same
// local part fits without the leading hop.
TEST_F(Route, AResultPastTwoHundredAndFiftyTwoCharactersIsRefused) {
    const std::string user(236, 'x');  // x...x@exp.example: 248 characters
    EXPECT_EQ(route(nullptr, user + "@exp.example", E, F),
              (Routed{"tcp_exp", user, "", EXPD, EXPD, user + "@exp.example", 9, ""}));
    EXPECT_EQ(route(nullptr, user + "@exp.example", E, B),
              (Routed{"-", user, "", EXPD, EXPD, "", 216, "rewritten address would exceed 252 characters"}));
    // the quotes a local part needs count: 240 characters with a blank
    const std::string spaced = std::string(120, 'y') + " " + std::string(119, 'y');
    const Routed q = route(nullptr, "\"" + spaced + "\"@example.com", E, F);
    EXPECT_EQ(q.channel, "-");
    EXPECT_EQ(q.address, "");
    EXPECT_EQ(q.reply, 216);
    // a mailbox text that its own rendering had to cut
    const std::string words = "\"" + std::string(150, 'a') + "\"." + std::string(110, 'b');
    const Routed w = route(nullptr, words + "@example.com", E, F);
    EXPECT_EQ(w.channel, "-");
    EXPECT_EQ(w.reply_text, "rewritten address would exceed 252 characters");
}

// The debug trace: the engine's lines from level 2, the walk's from 3.
TEST_F(Route, TheDebugTraceFollowsTheContextsLevel) {
    auto c = context();
    c->mm_context_debug = 2;
    route(c.get(), "u@hop1.example", E, F);
    EXPECT_GT(count("Rewriting:  Mbox = \"u\", host = \"\", domain = \"hop1.example\""), 0);
    EXPECT_EQ(count("  Walking domain"), 0);
    c->mm_context_debug = 3;
    mm_environment.debug = 0;
    route(c.get(), "@site-a.example:u@hop1.example", E, F);
    for (const char *line : {"mmc_tree_to_mailbox: Routing an envelope address.", "  Routing mailbox \"u\".",
                             "  Source-route hop \"site-a.example\" through the local host removed.",
                             "  Walking domain \"hop1.example\".", "  Rescanning on \"hop2.example\".",
                             "  Rescanning on \"site-a.example\".",
                             "mmc_tree_to_mailbox: Returning channel l, address \"u@site-a.example\"."})
        EXPECT_EQ(count(line), 1) << line;
    EXPECT_EQ(count("  Walking domain \"site-a.example\"."), 2);  // the hop, then the end of the rescans
    // a literal loses its octets one by one, each try with its wildcard form
    c->mm_context_debug = 2;
    route(c.get(), "u@[10.20.30.40]", E, F);
    const std::vector<std::string> tries = {"\"[10.20.30.40]\", position 0, hash table -",
                                            "\"[10.20.30.*]\", position 0, hash table -",
                                            "\"[10.20.*.*]\", position 0, hash table -"};
    std::vector<std::string> seen;
    for (const std::string &line : trace())
        for (const std::string &t : tries)
            if (line.find("Rewrite: " + t) != std::string::npos) seen.push_back(t);
    EXPECT_EQ(seen, tries);
    EXPECT_EQ(count("Rewriting:  Mbox = \"u\", host = \"\", domain = \"[10.20.]\", literal = \"30.40\""), 1);
    c->mm_context_debug = 0;
    mm_environment.debug = 3;  // not read while a context is given
    const int before = static_cast<int>(trace().size());
    route(c.get(), "u@example.com", E, F);
    EXPECT_EQ(static_cast<int>(trace().size()), before);
}

}  // namespace

// One address from text: two addresses and unparsable text are refused
// with the text; a single one is routed as sourceroute, its tree freed.
TEST_F(Route, ParseAddressRoutesOneAddressAndRefusesTheRest) {
    auto c = context();
    const struct {
        const char *text;
        bool envelope;
        std::string channel, address;
        int reply;
        std::string reply_text;
    } cases[] = {
        {"a@b.example, c@d.example", E, "-", "a@b.example, c@d.example", 216,
         "multiple addresses found in: a@b.example, c@d.example"},
        {"Group: a@b.example, c@d.example;", H, "-", "Group: a@b.example, c@d.example;", 216,
         "multiple addresses found in: Group: a@b.example, c@d.example;"},
        {"<<<@>>>", E, "-", "<<<@>>>", 216, "illegal address syntax in: <<<@>>>"},
        {"u@hop1.example", E, "l", "u@site-a.example", 9, ""},
        {"Group: u@via.example;", H, "tcp_relay", "<@tcp-relay-daemon.site-a.example:u@via.example>", 9, ""},
        // the right default completes header addresses, the local host envelope ones
        {"postmaster", H, "tcp_local", "postmaster@alias-default.example", 9, ""},
        {"postmaster", E, "l", "postmaster@site-a.example", 9, ""},
    };
    initstrings(&c->mm_right_default, "alias-default.example");
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        vstring address = vs(k.text), display, mailbox, r1, r2;
        const mm_channel *ch = mmc_parse_address(c.get(), &address, &display, &mailbox, &r1, &r2, k.envelope, FALSE, 0, 0);
        EXPECT_EQ(name_of(ch), k.channel);
        EXPECT_EQ(str(address), k.address);
        EXPECT_EQ(c->mm_local_reply.rp_val, k.reply);
        EXPECT_EQ(str(c->mm_local_reply.rp_line), k.reply_text);
    }
    // the default context is none: the global reply
    vstring address = vs("x@y.example, z@w.example"), display, mailbox, r1, r2;
    EXPECT_EQ(mm_parse_address(&address, &display, &mailbox, &r1, &r2, TRUE, FALSE, 0, 0), nullptr);
    EXPECT_EQ(mm_global_reply.rp_val, 216);
    EXPECT_EQ(str(mm_global_reply.rp_line), "multiple addresses found in: x@y.example, z@w.example");
    address = vs("u@example.com");
    EXPECT_EQ(name_of(mm_parse_address(&address, &display, &mailbox, &r1, &r2, TRUE, FALSE, 0, 0)), "tcp_local");
    EXPECT_EQ(mm_global_reply.rp_val, 9);
    // and the tree form on the default context
    bigvstring t = big("u@nosuch.example");
    ap_address_list *list = mm_address_to_tree(&t, nullptr, 0, 0, -1, FALSE);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(mm_tree_to_mailbox(ap_addr_list_ref_to_mbox_ref(list), &address, &display, &mailbox, &r1, &r2, TRUE,
                                 FALSE, sourceroute, 0, 0),
              nullptr);
    ap_dispose_address_list(list);
    EXPECT_EQ(mm_global_reply.rp_val, 216);
    EXPECT_EQ(str(mm_global_reply.rp_line), "no such domain nosuch.example");
}

// The context: mm_host gets the routing host, mm_rewrite_user_error and
// mm_access_failure are cleared first and then hold what the routing set,
// and the reply goes to mm_local_reply, leaving mm_global_reply alone.
TEST_F(Route, RoutingReadsAndSetsTheContext) {
    auto c = context();
    mm_global_reply.rp_val = 1234;
    c->mm_rewrite_user_error = 7;
    c->mm_access_failure = TRUE;
    EXPECT_EQ(route(c.get(), "u@a.b.labels.example", E, F).reply, 9);
    EXPECT_EQ(str(c->mm_host), "a.b.labels.example");
    EXPECT_EQ(c->mm_rewrite_user_error, 0);
    EXPECT_FALSE(c->mm_access_failure);
    EXPECT_EQ(mm_global_reply.rp_val, 1234);

    EXPECT_EQ(route(c.get(), "u@usererr.example", H, F).reply_text, "user error");
    EXPECT_EQ(c->mm_rewrite_user_error, 150);
    EXPECT_EQ(str(c->mm_host), "usererr.example");

    // tcp_staff wants four identifiers; undeclared ones are system group
    // checks, which fail while no group of that name exists
    ASSERT_EQ(getgrnam("night-id"), nullptr) << "a group named night-id exists on this machine";
    const Routed staff = route(c.get(), "u@staff.example", E, F);
    EXPECT_EQ(staff.channel, "-");
    EXPECT_EQ(staff.reply, 216);
    EXPECT_TRUE(c->mm_access_failure);
    EXPECT_EQ(c->mm_rewrite_user_error, 0);
    EXPECT_EQ(route(c.get(), "u@example.com", E, F).reply, 9);
    EXPECT_FALSE(c->mm_access_failure);
    EXPECT_EQ(mm_global_reply.rp_val, 1234);
}

// A display name with 8-bit characters becomes an encoded word in the
// context's header character set and language ("UNKNOWN" without one);
// Python's email package decodes it back.
TEST_F(Route, EightBitDisplayNamesAreEncodedWords) {
    auto c = context();
    initstrings(&c->mm_header_charset8, "iso-8859-1");
    const std::string text = "J\xfcrgen M\xfcller <u@example.com>";
    const Routed with = route(c.get(), text, H, F);
    const Routed without = route(nullptr, text, H, F);
    EXPECT_EQ(with.address, "u@example.com");
    ASSERT_EQ(with.display.rfind("=?iso-8859-1?", 0), 0u) << with.display;
    ASSERT_EQ(without.display.rfind("=?UNKNOWN?", 0), 0u) << without.display;
    const std::string script =
        "import sys\n"
        "from email.header import decode_header\n"
        "for word, cs in decode_header(sys.argv[1]):\n"
        "    sys.stdout.write((cs or '-') + ' ' + (word.hex() if isinstance(word, bytes) else word.encode().hex()))\n";
    const std::string path = inst_.root() + "/decode.py";
    {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    int status = -1;
    const std::string out = vorl::test::run_command("/usr/bin/python3 " + path + " '" + with.display + "'", &status);
    ASSERT_EQ(status, 0) << out;
    std::string hex;
    for (unsigned char ch : std::string("J\xfcrgen M\xfcller")) {
        const char *digits = "0123456789abcdef";
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    EXPECT_EQ(out, "iso-8859-1 " + hex);
}
