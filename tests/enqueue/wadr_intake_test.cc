// wadr_intake_test.cc - taking recipients on site-a: the original
// recipient's forms, the reply of a recipient (only failures, a rule's
// status, good and failed together, the picky bits, a temporary refusal
// deferred), receipt keywords in comments, the list expansion notice, the
// To list over several recipients and presence_check's whole entries, a
// few rows routed and expanded, forward targets leading back, and the
// bounds of the work: two aliases that list each other, a list of 100,000
// members, a chain of 5,000 levels and a spent lookup budget.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "enqueue/wadr_machine_internal.h"
#include "enqueue/saved_channels.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/submit.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

constexpr int kRing = 20;
// What one ordinary address costs besides its alias lookups: the forward
// probe and the probes of the four access mappings.
constexpr int64_t kProbesPerAddress = 5;
constexpr int kChain = 5000;

struct Reply {
    rp_replyval value;
    std::string text;
    int32_t os_val1;
};

struct Record {
    std::string address, original, type;
    int32_t delivery_receipt;
};

std::string padded(const std::string &name) { return name + std::string(32 - name.size(), ' '); }

std::string segtext(const segstring &s) {
    return s.link == nullptr ? std::string() : std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}

std::string trimmed(const char *field, size_t n) {
    std::string t(field, n);
    const size_t end = t.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : t.substr(0, end + 1);
}

// Forward targets that lead back: to the address itself, and through a
// second address to the first.
constexpr char kForwards[] =
    "  self@site-a.example        self@site-a.example$Y$D\n"
    "  fwda@site-a.example        fwdb@site-a.example$Y$D\n"
    "  fwdb@site-a.example        fwda@site-a.example$Y$D\n";

// The extra aliases the cases need beside site-a's own.
std::string extra_aliases(const std::string &root) {
    std::string a = "! intake cases\n";
    for (const char *name : {"ringa20", "ringb20"}) {
        a += std::string(name) + ": ";
        const char *other = std::strcmp(name, "ringa20") == 0 ? "ringb20" : "ringa20";
        for (int i = 0; i < kRing; ++i) a += std::string(other) + (i + 1 < kRing ? ", \\\n  " : "\n");
    }
    a += "biglist: <" + root + "/table/list_big\n";
    for (int i = 0; i < kChain; ++i) a += "deep" + std::to_string(i) + ": deep" + std::to_string(i + 1) + "\n";
    a += "deep" + std::to_string(kChain) + ": deep-end@partner.example\n";
    return a;
}

class WadrIntake : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        std::string aliases = vorl::test::read_file(inst_.table() + "/aliases");
        aliases += extra_aliases(inst_.root());
        inst_.write_table("aliases", aliases);
        std::string options = vorl::test::read_file(inst_.table() + "/option.dat");
        options += "MAX_ALIAS_LEVELS=20000\n";
        inst_.write_table("option.dat", options);
        std::string big;
        big.reserve(30 * kBig);
        for (int i = 0; i < kBig; ++i) big += "m" + std::to_string(i) + "@partner.example\n";
        inst_.write_table("list_big", big);
        std::string mappings = vorl::test::read_file(inst_.table() + "/mappings");
        const size_t at = mappings.find("FORWARD\n");
        ASSERT_NE(at, std::string::npos);
        mappings.insert(at + std::strlen("FORWARD\n"), kForwards);
        inst_.write_table("mappings", mappings);
        std::string rules = vorl::test::read_file(inst_.table() + "/site_rules.cnf");
        const size_t rule = rules.find("usererr.example");
        ASSERT_NE(rule, std::string::npos);
        rules.insert(rule, "later.example                  $4002001?try again later\n");
        inst_.write_table("site_rules.cnf", rules);
        ASSERT_TRUE(vorl::test::start_configuration());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        // The test users are no accounts of this machine.
        channel("l")->validatelocal = 0;
        start_message();
    }
    void TearDown() override {
        vorl::enqueue::wadr_set_lookup_budget(0);
        mmc_sbend(&c_);
        channels_.restore();
    }

    void start_message(const char *source = "l") {
        vstring ret = vs("sender@site-a.example"), envid{};
        const std::string name = padded(source);
        ASSERT_EQ(mmc_winit(c_, name.c_str(), &ret, &envid), RP_OK);
        rp_bufstruct r{};
        mmc_rrply(c_, &r);
        ASSERT_LT(r.rp_val, 128) << str(r.rp_line);
    }

    mm_channel *channel(const char *name) { return channels_.get(name); }

    Reply add(const std::string &address, const std::string &orig = "") {
        vstring a = vs(address), o = vs(orig);
        EXPECT_EQ(mmc_wadr(c_, &o, &a), RP_OK);
        rp_bufstruct r{};
        mmc_rrply(c_, &r);
        return {r.rp_val, str(r.rp_line), r.os_val1};
    }

    std::vector<Record> records(const char *name) {
        std::vector<Record> out;
        const mm_channel *ch = mm_lookup_channel(name);
        if (ch == nullptr) return out;
        const mm_address *head = c_->mm_channel_addresses[channel_ptr_to_index(ch)];
        if (head == nullptr) return out;
        // In order, without recursion: the trees of the big cases are large.
        std::vector<const mm_address *> stack;
        const mm_address *n = head->right;
        while (!stack.empty() || (n != nullptr && n != c_->mm_zero_address)) {
            while (n != nullptr && n != c_->mm_zero_address) {
                stack.push_back(n);
                n = n->left;
            }
            n = stack.back();
            stack.pop_back();
            Record r;
            r.address = segtext(n->val);
            r.original = n->original_address != nullptr ? str(n->original_address->val) : "";
            r.type = trimmed(n->original_address_type, sizeof(shortalfa));
            r.delivery_receipt = n->delivery_receipt;
            out.push_back(r);
            n = n->right;
        }
        return out;
    }
    std::vector<std::string> addresses(const char *name) {
        std::vector<std::string> out;
        for (const Record &r : records(name)) out.push_back(r.address);
        return out;
    }

    static std::string list_text(const bigvstringl *first) {
        std::string t;
        for (; first != nullptr; first = first->link) t += str(first->val);
        return t;
    }

    int notifications() const {
        int n = 0;
        for (const mm_notary *e = c_->mm_notary_recipients; e != nullptr; e = e->link) ++n;
        return n;
    }

    static constexpr int kBig = 100000;
    vorl::test::Installation inst_;
    mm_context *c_ = nullptr;
    SavedChannels channels_;
};

// ---- the original recipient ----

TEST_F(WadrIntake, OriginalRecipientForms) {
    struct Row {
        const char *orig, *address, *want_original, *want_type;
    } rows[] = {
        {"rfc822;carol@site-a.example", "alice@site-a.example", "carol@site-a.example", "rfc822"},
        // Parsed when it is one mailbox: the canonical text of what parses.
        {"x400;/G=Carol/", "bob@site-a.example", "/G=Carol/@site-a.example", "x400"},
        {";odd@site-a.example", "dave@site-a.example", "\";odd\"@site-a.example", "rfc822"},
        {"site-a.example", "erin@site-a.example", "erin@site-a.example", "rfc822"},
        {"", "frank@site-a.example", "frank@site-a.example", "rfc822"},
    };
    for (const Row &row : rows) {
        const Reply r = add(row.address, row.orig);
        EXPECT_EQ(r.value, RP_AOK) << row.address << " " << r.text;
    }
    std::map<std::string, Record> got;
    for (const Record &r : records("l")) got[r.address] = r;
    for (const Row &row : rows) {
        ASSERT_TRUE(got.count(row.address)) << row.address;
        EXPECT_EQ(got[row.address].original, row.want_original) << row.orig;
        EXPECT_EQ(got[row.address].type, row.want_type) << row.orig;
    }
}

// ---- the reply ----

TEST_F(WadrIntake, OnlyFailuresReplyWithTheLastFailure) {
    const Reply r = add("x@nosuch.example");
    EXPECT_EQ(r.value, RP_HOST);
    EXPECT_EQ(r.text, "no such domain nosuch.example: x@nosuch.example");
    EXPECT_EQ(r.os_val1, 5001002);
    EXPECT_EQ(notifications(), 0);

    const Reply none = add("undisclosed: ;");
    EXPECT_EQ(none.value, RP_NOOP);
    EXPECT_EQ(none.text, "no addressees: undisclosed: ;");

    const Reply syntax = add("<<<");
    EXPECT_EQ(syntax.value, RP_PARSE);
    EXPECT_EQ(syntax.text, "bad address syntax: <<<");
    EXPECT_EQ(syntax.os_val1, 5001003);
}

TEST_F(WadrIntake, RuleStatusIsUnpackedIntoTheReply) {
    // usererr.example's rule refuses with status 1.5.0 packed as 150: a
    // permanent failure with the rule's text.
    const Reply r = add("x@usererr.example");
    EXPECT_GE(r.value, 128);
    EXPECT_NE(r.text.find("user error"), std::string::npos) << r.text;
}

TEST_F(WadrIntake, TemporaryRefusalIsDeferredWhenTheSiteAsks) {
    auto deferred = [this] {
        std::vector<std::string> out;
        for (const mm_address *a = c_->mm_wadr_deferred; a != nullptr; a = a->link) out.push_back(segtext(a->val));
        return out;
    };
    const Reply plain = add("x@later.example");
    EXPECT_EQ(plain.value, RP_AGN);
    EXPECT_EQ(plain.text, "try again later: x@later.example");
    EXPECT_EQ(plain.os_val1, 4002001);
    EXPECT_TRUE(deferred().empty());

    // Bit 4: deferred, counted as bad, so the recipient still fails.
    c_->mm_wadr_picky = vorl::enqueue::kPickyTemporaryBad;
    EXPECT_EQ(add("y@later.example").value, RP_AGN);
    EXPECT_EQ(deferred(), std::vector<std::string>{"y@later.example"});

    // Bit 2: deferred as good.
    c_->mm_wadr_picky = vorl::enqueue::kPickyNotify;
    EXPECT_EQ(add("z@later.example").value, RP_AOK);
    EXPECT_EQ(deferred(), (std::vector<std::string>{"z@later.example", "y@later.example"}));
    EXPECT_EQ(notifications(), 0);
}

TEST_F(WadrIntake, GoodAndFailedTogether) {
    const Reply r = add("alice@site-a.example, x@nosuch.example");
    EXPECT_EQ(r.value, RP_AOK);
    EXPECT_EQ(r.text, "address accepted in spite of processing errors: alice@site-a.example, x@nosuch.example");
    EXPECT_EQ(addresses("l"), std::vector<std::string>{"alice@site-a.example"});

    c_->mm_wadr_picky = vorl::enqueue::kPickyFailAll;
    const Reply picky = add("bob@site-a.example, y@nosuch.example");
    EXPECT_EQ(picky.value, RP_HOST);
    EXPECT_EQ(picky.text, "no such domain nosuch.example: bob@site-a.example, y@nosuch.example");
}

TEST_F(WadrIntake, PickyNotifyTurnsFailuresIntoNotifications) {
    c_->mm_wadr_picky = vorl::enqueue::kPickyNotify;
    const Reply only = add("x@nosuch.example");
    EXPECT_EQ(only.value, RP_OK);
    EXPECT_EQ(only.text, "address accepted in spite of processing errors: x@nosuch.example");
    ASSERT_EQ(notifications(), 1);
    const mm_notary *e = c_->mm_notary_recipients;
    EXPECT_EQ(str(e->val), "x@nosuch.example");
    EXPECT_EQ(e->action, mm_action_failed);
    EXPECT_EQ(e->status_value.class_, 5);
    EXPECT_EQ(str(e->status_comment->val), "no such domain nosuch.example");

    const Reply mixed = add("alice@site-a.example, y@nosuch.example");
    EXPECT_EQ(mixed.value, RP_AOK);
    EXPECT_EQ(notifications(), 2);
}

TEST_F(WadrIntake, PickySingleRefusesSeveralAddresses) {
    c_->mm_wadr_picky = vorl::enqueue::kPickySingle;
    const Reply r = add("alice@site-a.example, bob@site-a.example");
    EXPECT_EQ(r.value, RP_PARSE);
    EXPECT_EQ(r.text, "multiple addresses not allowed: alice@site-a.example, bob@site-a.example");
    EXPECT_TRUE(addresses("l").empty());
    // Alias members are not the recipient: a list still expands.
    EXPECT_EQ(add("staff@site-a.example").value, RP_AOK);
}

TEST_F(WadrIntake, DeliveryReceiptCommentForThatRecipientOnly) {
    channel("l")->dreceipts = 1;  // NOTARY receipts
    c_->mm_delivery_comment_control = TRUE;
    EXPECT_EQ(add("alice@site-a.example (delivery-receipt), bob@site-a.example").value, RP_AOK);
    std::map<std::string, int32_t> receipts;
    for (const Record &r : records("l")) receipts[r.address] = r.delivery_receipt;
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_NE(receipts["alice@site-a.example"] & 8, 0);
    EXPECT_EQ(receipts["bob@site-a.example"] & 8, 0);
    EXPECT_EQ(receipts["bob@site-a.example"], c_->mm_delivery_receipts);
}

// ---- routing and expansion: smoke rows ----

TEST_F(WadrIntake, RoutesFilesAndExpands) {
    EXPECT_EQ(add("bob@partner.example").value, RP_AOK);
    EXPECT_EQ(add("staff@site-a.example").value, RP_AOK);
    EXPECT_EQ(addresses("l"), (std::vector<std::string>{"\"Dave Smith\"@site-a.example", "alice@site-a.example"}));
    EXPECT_EQ(addresses("tcp_local"), (std::vector<std::string>{"bob@partner.example", "carol@partner.example"}));
    // The alias file's entries show their own address in the headers.
    EXPECT_EQ(list_text(c_->mm_to_line_first), "bob@partner.example, staff@site-a.example");
}

TEST_F(WadrIntake, ListExpansionNoticeWhenAskedFor) {
    c_->mm_delivery_receipts |= 32;
    EXPECT_EQ(add("staff@site-a.example").value, RP_AOK);
    ASSERT_EQ(notifications(), 1);
    const mm_notary *e = c_->mm_notary_recipients;
    EXPECT_EQ(e->action, mm_action_forwarded);
    EXPECT_EQ(str(e->val), "staff@site-a.example");
    EXPECT_EQ(str(e->status_comment->val), "message accepted for list expansion processing");
    for (const Record &r : records("l")) EXPECT_EQ(r.delivery_receipt & 32, 0) << r.address;
}

TEST_F(WadrIntake, SelfListingAliasIsRoutedAsAnOrdinaryAddress) {
    EXPECT_EQ(add("selfish@site-a.example").value, RP_AOK);
    EXPECT_EQ(addresses("l"), (std::vector<std::string>{"alice@site-a.example", "selfish@site-a.example"}));
}

// ---- the header lists ----

TEST_F(WadrIntake, ToListTakesEachAddressOnce) {
    EXPECT_EQ(add("bob@partner.example").value, RP_AOK);
    EXPECT_EQ(add("b@partner.example").value, RP_AOK);      // a suffix of an entry is no entry
    EXPECT_EQ(add("BOB@Partner.Example").value, RP_AOK);    // the same entry in other case
    EXPECT_EQ(add("\"Bob B\" <bob@partner.example>").value, RP_AOK);
    EXPECT_EQ(list_text(c_->mm_to_line_first), "bob@partner.example, b@partner.example, Bob B <bob@partner.example>");
}

// Many entries, each given again in another case: the list keeps the
// first of each, in order.
TEST_F(WadrIntake, ToListOfManyEntriesTakesEachOnce) {
    std::string want;
    for (int i = 0; i < 300; ++i) {
        const std::string a = "u" + std::to_string(i) + "@partner.example";
        ASSERT_EQ(add(a).value, RP_AOK);
        std::string upper = a;
        for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        ASSERT_EQ(add(upper).value, RP_AOK);
        want += (i ? ", " : "") + a;
    }
    EXPECT_EQ(list_text(c_->mm_to_line_first), want);
}

TEST_F(WadrIntake, ForwardTargetsLeadingBackAreFiledOnce) {
    EXPECT_EQ(add("self@site-a.example").value, RP_AOK);
    EXPECT_EQ(add("fwda@site-a.example").value, RP_AOK);
    // fwda goes to fwdb, whose target is the original recipient again: the
    // forward step is off for that level and fwda is filed.
    EXPECT_EQ(addresses("l"), (std::vector<std::string>{"fwda@site-a.example", "self@site-a.example"}));
    EXPECT_LE(vorl::enqueue::wadr_last_lookups(), 3 * 4 * 10 + 3 * kProbesPerAddress);
}

TEST(PresenceCheck, WholeEntriesOnly) {
    auto chain = [](const std::vector<std::string> &nodes) {
        std::vector<bigvstringl> v(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            v[i] = bigvstringl{};
            biginitstring(&v[i].val, nodes[i].data(), static_cast<int32_t>(nodes[i].size()));
            if (i > 0) v[i - 1].link = &v[i];
        }
        return v;
    };
    struct Row {
        std::vector<std::string> nodes;
        const char *address;
        bool present;
    } rows[] = {
        {{"ab@x"}, "b@x", false},
        {{"ab@x, b@x"}, "b@x", true},
        {{"A@X"}, "a@x", true},
        {{"a@x, c@y"}, "c@y", true},
        {{"a@x, c@yz"}, "c@y", false},
        {{"a@x,c@y"}, "c@y", false},
        {{"c@y, a@x"}, "c@y", true},
        {{"a@x", ", d@z"}, "d@z", true},
        {{"a@x, d", "@z"}, "d@z", true},
        {{""}, "a@x", false},
        {{"a@x"}, "", false},
    };
    for (const Row &row : rows) {
        auto nodes = chain(row.nodes);
        const vstring a = vs(row.address);
        EXPECT_EQ(presence_check(&nodes[0], &a) != FALSE, row.present) << row.nodes[0] << " / " << row.address;
    }
    const vstring a = vs("a@x");
    EXPECT_FALSE(presence_check(nullptr, &a));
}

// ---- bounded work ----

TEST_F(WadrIntake, TwoAliasesListingEachOtherCostLinearWork) {
    EXPECT_EQ(add("ringa20@site-a.example").value, RP_AOK);
    // ringa20 is looked up once, each of its 20 members ringb20 once; the
    // 400 members ringa20 below are on the path and only probed by the
    // forward step.  Each lookup tries at most 4 sources under at most 10
    // name variants.
    const int64_t lookups = vorl::enqueue::wadr_last_lookups();
    EXPECT_LE(lookups, (1 + kRing) * 4 * 10 + kRing * kRing * kProbesPerAddress);
    EXPECT_EQ(addresses("l"), std::vector<std::string>{"ringa20@site-a.example"});
}

TEST_F(WadrIntake, ListOfAHundredThousandMembers) {
    EXPECT_EQ(add("biglist@site-a.example").value, RP_AOK);
    EXPECT_EQ(records("tcp_local").size(), static_cast<size_t>(kBig));
    // The probes of each member, and the lookups of the list itself.
    EXPECT_LE(vorl::enqueue::wadr_last_lookups(), kBig * kProbesPerAddress + 4 * 10);
}

TEST_F(WadrIntake, DeepChainNeedsNoStack) {
    EXPECT_EQ(add("deep0@site-a.example").value, RP_AOK);
    EXPECT_EQ(addresses("tcp_local"), std::vector<std::string>{"deep-end@partner.example"});
}

TEST_F(WadrIntake, SpentBudgetIsATemporaryFailure) {
    vorl::enqueue::wadr_set_lookup_budget(100);
    // The members filed before the budget ran out stay; the rest is given up.
    const Reply partial = add("biglist@site-a.example");
    EXPECT_EQ(partial.value, RP_AOK);
    EXPECT_EQ(partial.text, "address accepted in spite of processing errors: biglist@site-a.example");
    const size_t filed = records("tcp_local").size();
    EXPECT_GT(filed, 0u);
    EXPECT_LT(filed, 100u);
    EXPECT_LE(vorl::enqueue::wadr_last_lookups(), 101);

    c_->mm_wadr_picky = vorl::enqueue::kPickyFailAll;
    const Reply r = add("ringa20@site-a.example");
    EXPECT_EQ(r.value, RP_AGN);
    EXPECT_EQ(r.text, "temporary error returned by alias expansion: ringa20@site-a.example");
    EXPECT_EQ(r.os_val1, 4000000);
    // The next recipient has a budget of its own.
    EXPECT_EQ(add("alice@site-a.example").value, RP_AOK);
}

TEST(WadrDefault, WithoutAContextNothingIsAdded) {
    mm_context *saved = mm_context_default;
    mm_context_default = nullptr;
    vstring a = vs("alice@site-a.example"), o{};
    EXPECT_EQ(mm_wadr(&o, &a), RP_OK);
    mm_context_default = saved;
}

}  // namespace
