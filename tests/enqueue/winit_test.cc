// winit_test.cc - starting a message on site-a: every answer of mmc_winit
// (unknown channel, source filter failures, a duplicate identifier, a full
// queue on a tmpfs of a few pages in a private mount namespace, the
// from_access refusals of the installation's table, the return-address
// checks), the queue-space arithmetic as a table, what a second message
// from the same channel keeps and what another channel reloads, and the
// reset of the message's state.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/debug_capture.h"
#include "support/dns_namespace.h"
#include "support/host_files.h"
#include "enqueue/saved_channels.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/reply.h"
#include "vorl/util/symtab.h"
#include "vorl/wkt.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// The installation's from_access entries: two senders are refused, one of
// them for now only.  A rewrite rule refusing with a temporary status goes
// beside site-a's refusing rules.
constexpr char kFromAccess[] =
    "FROM_ACCESS\n"
    "  *|*|*|*|refuse@site-a.example|*   $F\n"
    "  *|*|*|*|busy@site-a.example|*     4.2.1$X$F\n";

struct Answer {
    rp_replyval result;
    rp_replyval value;
    std::string text;
    int32_t os_val1;
};

std::ostream &operator<<(std::ostream &o, const Answer &a) {
    return o << a.result << "/" << a.value << " '" << a.text << "' " << a.os_val1;
}

std::string padded(const std::string &name) { return name + std::string(32 - name.size(), ' '); }

class Winit : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        std::string mappings = vorl::test::read_file(inst_.table() + "/mappings");
        const size_t at = mappings.find("FROM_ACCESS\n");
        ASSERT_NE(at, std::string::npos);
        mappings.replace(at, std::strlen("FROM_ACCESS\n"), kFromAccess);
        inst_.write_table("mappings", mappings);
        std::string rules = vorl::test::read_file(inst_.table() + "/site_rules.cnf");
        const size_t rule = rules.find("usererr.example");
        ASSERT_NE(rule, std::string::npos);
        rules.insert(rule, "later.example                  $4002001?try again later\n");
        inst_.write_table("site_rules.cnf", rules);
        ASSERT_TRUE(vorl::test::start_configuration());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
    }
    // The configuration lasts for the process: every channel record a case
    // changed is put back as it was.
    void TearDown() override {
        mmc_sbend(&c_);
        channels_.restore();
        if (saved_return_address_) mm_master_table->return_address = *saved_return_address_;
    }

    // A channel record the case may change.
    mm_channel *channel(const char *name) { return channels_.get(name); }

    void set_return_address_option(const char *address) {
        saved_return_address_ = mm_master_table->return_address;
        initstrings(&mm_master_table->return_address, address);
    }

    Answer start(const std::string &source, const std::string &ret, vstring *envelope_id = nullptr) {
        vstring r = vs(ret), none{};
        const std::string name = padded(source);
        Answer a{};
        a.result = mmc_winit(c_, name.c_str(), &r, envelope_id != nullptr ? envelope_id : &none);
        rp_bufstruct reply{};
        mmc_rrply(c_, &reply);
        a.value = reply.rp_val;
        a.text = str(reply.rp_line);
        a.os_val1 = reply.os_val1;
        return a;
    }

    // Gives the channel a source filter template.
    void source_filter(const char *name, const std::string &url) {
        vstring u = vs(url);
        channel(name)->sourcesieve = mm_put_pool_string(&u, FALSE, FALSE);
    }

    bool holds_identifier(const char *id) {
        vstring name = vs(id);
        int32_t entry = 1;
        return sy_find(&name, c_->mm_id_hash, MM_ID_HASH_SIZE, sy_oldsym, &entry, MM_ID_HASH_SIZE) == sy_success;
    }

    vorl::test::Installation inst_;
    mm_context *c_ = nullptr;
    SavedChannels channels_;
    std::optional<vstring> saved_return_address_;
};

void expect_answer(const Answer &got, rp_replyval result, rp_replyval value, const std::string &text,
                   int32_t os_val1 = 0) {
    EXPECT_EQ(got.result, result) << got;
    EXPECT_EQ(got.value, value) << got;
    EXPECT_EQ(got.text, text) << got;
    EXPECT_EQ(got.os_val1, os_val1) << got;
}

TEST_F(Winit, ANullContextStoresNoReply) {
    vstring r = vs("a@site-a.example"), none{};
    const rp_bufstruct before = mm_global_reply;
    EXPECT_EQ(mmc_winit(nullptr, padded("tcp_local").c_str(), &r, &none), RP_NO);
    EXPECT_EQ(mm_global_reply.rp_val, before.rp_val);
    EXPECT_EQ(str(mm_global_reply.rp_line), str(before.rp_line));
}

TEST_F(Winit, AnUnknownChannel) {
    expect_answer(start("no_such_chan", "a@site-a.example"), RP_NO, RP_NO,
                  "cannot find the channel \"no_such_chan\" in the channel table");
}

TEST_F(Winit, SourceFilterFailures) {
    const vorl::test::TempDir d;
    const std::string bad = d.write("bad.filter", "if exists {\n");
    const std::string loop = d.file("loop.filter");  // a link to itself: it never opens
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    struct Row {
        const char *name;
        std::string url;
        const char *text;
    } rows[] = {
        {"a template without its address", "file:/nowhere/$U.filter", "source channel filter syntax error"},
        {"a filter that does not compile", "file:" + bad, "source channel filter syntax error"},
        {"a filter that cannot be opened", "file:" + loop, "source channel filter access error"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        source_filter("tcp_intranet", row.url);
        expect_answer(start("tcp_intranet", "a@site-a.example"), RP_AGN, RP_AGN, row.text);
        // Nothing of the channel was taken: the next message tries again.
        EXPECT_EQ(c_->mm_source_channel, nullptr);
    }
    const std::string good = d.write("good.filter", "if exists \"x-q\" {\n    discard;\n}\n");
    source_filter("tcp_intranet", "file:" + good);
    EXPECT_EQ(start("tcp_intranet", "a@site-a.example").result, RP_OK);
    EXPECT_NE(c_->mm_source_sieve, c_->mm_master_sieve);
    ASSERT_NE(c_->mm_source_sieve, nullptr);
    EXPECT_EQ(c_->mm_source_sieve->next, c_->mm_master_sieve);
}

TEST_F(Winit, ADuplicateIdentifier) {
    mm_channel *ch = channel("tcp_local");
    std::memcpy(ch->ids[revoked_list][0], ch->ids[granted_list][1], sizeof(ch_chancode));
    expect_answer(start("tcp_local", "a@site-a.example"), RP_NO, RP_NO,
                  "duplicate identifier found -- outbound-id");
}

// The arithmetic of the queue-space step: free-space figures, BLOCK_SIZE,
// alternate queue directories, the disk limit before and after.
TEST_F(Winit, QueueSpaceArithmetic) {
    constexpr int32_t none = MM_NO_LIMIT_VALUE;
    struct Row {
        int32_t queue, tmp, block;
        bool alternate;
        int32_t before;
        rp_replyval result;
        int32_t after;
    } rows[] = {
        {9, 100000, 1024, false, none, RP_NDEL, none},    // too little room
        {0, -1, 1024, false, none, RP_NDEL, none},
        {10, 100000, 1024, false, none, RP_OK, 2},        // 10 / 1024 x 512 / 2 = 2.5
        {-1, -1, 1024, false, none, RP_OK, none},         // both unknown
        {-1, 10240, 1024, false, none, RP_OK, 5120},      // the scratch limit alone
        {100000, -1, 1024, false, none, RP_OK, 25000},    // the queue limit alone
        {100000, 30000, 1024, false, none, RP_OK, 15000}, // the smaller wins
        {5, 10, 1024, true, none, RP_OK, 5},              // alternate queues: no queue check
        {100000, 100000, 1024, false, 7, RP_OK, 7},       // a lower limit stays
        {100000, 100000, 0, false, none, RP_OK, none},    // no block size, no limit
        {2147483647, 2147483647, 1, false, none, RP_OK, none}, // more than a limit holds
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.queue << " " << row.tmp << " " << row.block << " " << row.alternate);
        c_->mm_disklimit = row.before;
        EXPECT_EQ(mmc_queue_space_check(c_, row.queue, row.tmp, row.block, row.alternate), row.result);
        EXPECT_EQ(c_->mm_disklimit, row.after);
        if (row.result == RP_NDEL) {
            rp_bufstruct r{};
            mmc_rrply(c_, &r);
            EXPECT_EQ(str(r.rp_line), "insufficent free queue space available");
        }
    }
}

// A tmpfs of a few pages as the queue, mounted in a private mount
// namespace of a child so nothing outside sees it.  Exit codes of the
// child: 0 as expected, 1 not as expected, 77 no namespace could be made.
int on_small_queue(const std::string &queue, const char *size, const std::function<bool()> &check) {
    return vorl::test::in_child([&] {
        if (unshare(CLONE_NEWNS) != 0) return 77;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", queue.c_str(), "tmpfs", 0, options.c_str()) != 0) return 77;
        return check() ? 0 : 1;
    });
}

TEST_F(Winit, AQueueOfOnePageIsFull) {
    const int status = on_small_queue(inst_.queue(), "4k", [&] {
        const Answer a = start("tcp_local", "a@site-a.example");
        return a.result == RP_NDEL && a.value == RP_NDEL && a.text == "insufficent free queue space available";
    });
    if (status == 77) GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(status, 0);
}

TEST_F(Winit, AQueueOfFewPagesLimitsTheMessage) {
    const int32_t block = mm_master_table->block_size;
    const int status = on_small_queue(inst_.queue(), "16k", [&] {
        struct statvfs s{};
        if (statvfs(inst_.queue().c_str(), &s) != 0) return false;
        const double units = static_cast<double>(s.f_bavail) * s.f_frsize / 512;
        const auto expected = static_cast<int32_t>(units / block * 512 / 2);
        const Answer a = start("tcp_local", "a@site-a.example");
        return a.result == RP_OK && c_->mm_disklimit == expected;
    });
    if (status == 77) GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(status, 0);
}

TEST_F(Winit, FromAccessRefusals) {
    expect_answer(start("tcp_local", "refuse@site-a.example"), RP_AOK, RP_NAUTH, "Initial access check failure",
                  5007001);
    expect_answer(start("tcp_local", "busy@site-a.example"), RP_AOK, RP_AGN, "Initial access check failure",
                  4002001);
    vorl::test::debug_capture debug;
    c_->mm_context_debug = 1;
    EXPECT_EQ(start("tcp_local", "fine@site-a.example").result, RP_OK);
    EXPECT_NE(debug.text().find("  from_access mapping check: ||MAIL|tcp_local|fine@site-a.example|\n"),
              std::string::npos)
        << debug.text();
    EXPECT_NE(debug.text().find("      - passed.\n"), std::string::npos);
}

// The return-address checks, by the bits of the source channel's
// returnenvelope.
TEST_F(Winit, ReturnAddressChecks) {
    struct Row {
        const char *name;
        int32_t bits;
        const char *address;
        Answer expected;
    } rows[] = {
        {"routed", 0, "root@site-a.example", {RP_OK, RP_OK, "return address and channel OK", 0}},
        {"empty", 4 | 8 | 16, "", {RP_OK, RP_OK, "return address and channel OK", 0}},
        {"unroutable, accepted", 0, "someone@nosuch.example",
         {RP_OK, RP_OK, "return address invalid/unroutable but accepted anyway", 0}},
        {"not one mailbox, accepted", 0, "a@site-a.example, b@site-a.example",
         {RP_OK, RP_OK, "return address invalid/unroutable but accepted anyway", 0}},
        {"unroutable, refused", 4, "someone@loop-a.example",
         {RP_AOK, RP_HOST, "invalid/unroutable return address not allowed", 5001007}},
        {"not one mailbox, refused", 4, "a@site-a.example, b@site-a.example",
         {RP_AOK, RP_HOST, "invalid/unroutable return address not allowed", 5001007}},
        {"a domain literal passes the name check", 8, "someone@[192.0.2.1]",
         {RP_OK, RP_OK, "return address and channel OK", 0}},
        {"an existing user", 16, "root@site-a.example", {RP_OK, RP_OK, "return address and channel OK", 0}},
        {"no such user", 16, "no_such_user_q2@site-a.example",
         {RP_AOK, RP_USER, "invalid/no-such-user return address", 5001008}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        channel("tcp_local")->returnenvelope = row.bits;
        const Answer a = start("tcp_local", row.address);
        expect_answer(a, row.expected.result, row.expected.value, row.expected.text, row.expected.os_val1);
    }
}

// A rule that refuses with a status: the status and the rule's text, the
// reply value temporary for a class 4 status.
TEST_F(Winit, ARefusingRuleGivesItsStatus) {
    channel("tcp_local")->returnenvelope = 4;
    expect_answer(start("tcp_local", "someone@usererr.example"), RP_AOK, RP_HOST, "user error", 150);
    expect_answer(start("tcp_local", "someone@later.example"), RP_AOK, RP_AGN, "try again later", 4002001);
}

constexpr char kDnsText[] = "Valid From address required. The specified computer name is not registered in DNS.";

TEST_F(Winit, NameChecksAskTheNameService) {
    channel("tcp_local")->returnenvelope = 8;
    vorl::test::HostFiles files("", "hosts: files dns\n");
    // Nothing answers on 127.0.0.2: the host and MX lookups fail for now,
    // whatever the machine's own resolver would say, and so does the
    // check: a temporary refusal, never a pass.
    ASSERT_EQ(wkt_res_set_nameservers("127.0.0.2"), 1);
    expect_answer(start("tcp_local", "someone@example.org"), RP_AOK, RP_AGN, kDnsText, 4001008);
    wkt_res_set_nameservers("");
    // A name server of the case's own: a name it says does not exist is
    // refused for good, one with an address passes.
    VORL_REQUIRE_PEER(vorl::test::have_nsd(), "nsd and dig (Debian nsd, dnsutils)");
    vorl::test::TempDir dir;
    dir.write("t.zone", "$ORIGIN t.\n$TTL 300\n@ SOA ns.t. admin.t. 1 3600 600 86400 300\n@ NS ns.t.\n"
                        "ns A 127.0.0.1\nexists A 192.0.2.1\n");
    const std::string conf =
        dir.write("nsd.conf", vorl::test::nsd_server_config(dir) + "zone:\n  name: t\n  zonefile: t.zone\n");
    const auto shown = [](const Answer &a) {
        return std::to_string(a.result) + " " + std::to_string(a.value) + " " + std::to_string(a.os_val1) + " " + a.text;
    };
    vorl::test::DnsReport r = vorl::test::with_nsd(dir, conf, "t", [&](const vorl::test::DnsPut &put) {
        put("nosuch", shown(start("tcp_local", "someone@nosuch.t")));
        put("exists", shown(start("tcp_local", "someone@exists.t")));
    });
    ASSERT_EQ(r.count("setup"), 0u) << r["setup"];
    EXPECT_EQ(r["nosuch"], shown({RP_AOK, RP_HOST, kDnsText, 5001008}));
    EXPECT_EQ(r["exists"], shown({RP_OK, RP_OK, "return address and channel OK", 0}));
}

TEST_F(Winit, TheConfiguredReturnAddressStandsForANullOne) {
    set_return_address_option("postmaster@site-a.example");
    channel("tcp_local")->returnenvelope = 2;
    EXPECT_EQ(start("tcp_local", "").result, RP_OK);
    EXPECT_EQ(str(c_->mm_return_address), "postmaster@site-a.example");
    EXPECT_EQ(str(c_->mm_mapped_return_address), "postmaster@site-a.example");
}

TEST_F(Winit, TheMessageStartsFresh) {
    c_->mm_delivery_receipts = 276;
    c_->mm_holdit = 3;
    c_->mm_disklimit = 5;
    vstring envelope_id{};
    ASSERT_EQ(start("l", "root@site-a.example  \t", &envelope_id).result, RP_OK);
    EXPECT_EQ(c_->mm_delivery_receipts, 20);
    EXPECT_EQ(c_->mm_holdit, 0);
    EXPECT_EQ(str(c_->mm_return_address), "root@site-a.example");
    const struct passwd *me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(str(c_->mm_username), me->pw_name);
    // A channel that is not SMTP gets the new envelope identifier back.
    EXPECT_EQ(str(envelope_id), str(c_->mm_new_envelope_id));
    EXPECT_NE(str(c_->mm_new_envelope_id).find(str(c_->mm_deliver_unique_id) + "@"), std::string::npos);
    EXPECT_EQ(c_->mm_delivery_flags & 4, 4);
    // An SMTP channel leaves an empty identifier empty.
    vstring smtp_id{};
    ASSERT_EQ(start("tcp_local", "root@site-a.example", &smtp_id).result, RP_OK);
    EXPECT_EQ(smtp_id.length, 0);
}

TEST_F(Winit, TheSameChannelKeepsAnotherReloads) {
    const vorl::test::TempDir d;
    source_filter("tcp_local", "file:" + d.write("in.filter", "if exists \"x-q\" {\n    discard;\n}\n"));
    ASSERT_EQ(start("tcp_local", "root@site-a.example").result, RP_OK);
    const mm_sieve *filter = c_->mm_source_sieve;
    const mm_expression *expression = c_->mm_source_expression;
    const std::string system = str(c_->mm_source_system);
    ASSERT_NE(filter, c_->mm_master_sieve);
    EXPECT_TRUE(holds_identifier("inbound-id"));
    EXPECT_FALSE(system.empty());

    ASSERT_EQ(start("tcp_local", "root@site-a.example").result, RP_OK);
    EXPECT_EQ(c_->mm_source_sieve, filter);
    EXPECT_EQ(c_->mm_source_expression, expression);
    EXPECT_TRUE(holds_identifier("inbound-id"));
    EXPECT_EQ(str(c_->mm_source_system), system);

    vstring nothing{};
    mmc_set_source_system(c_, &nothing);
    ASSERT_EQ(start("l", "root@site-a.example").result, RP_OK);
    EXPECT_EQ(c_->mm_source_sieve, c_->mm_master_sieve);
    EXPECT_EQ(c_->mm_source_expression, nullptr);
    EXPECT_FALSE(holds_identifier("inbound-id"));
    EXPECT_NE(str(c_->mm_source_system), system);
    EXPECT_FALSE(str(c_->mm_source_system).empty());
}

}  // namespace
