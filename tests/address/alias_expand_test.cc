// alias_expand_test.cc - addresses expanded level by level on site-a: the
// name variants in their order under ALIAS_DOMAINS 1, 2 and 4 with every
// subaddress transfer and a leading "~" (read from the expansion trace and
// from which entry matched), the wildcard of the local host, the order of
// the sources that ALIAS_MAGIC gives, an alias that lists itself, the
// level limit, the worst failure when nothing was handed out, the top
// address that is not handed back, the reparse of an address with a host,
// an expansion without a context, databases that cannot be read, a cycle
// cut on the current path and the lookup budget.
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/address/alias.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::debug_capture;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

using Addresses = std::vector<std::string>;

// What a callback without a context of its own collects.
Addresses &unaddressed() {
    static Addresses a;
    return a;
}

void collect(void *pcontext, const vstring *expansion) {
    Addresses *into = pcontext != nullptr ? static_cast<Addresses *>(pcontext) : &unaddressed();
    into->push_back(str(*expansion));
}

class AliasExpand : public ::testing::Test {
  protected:
    void TearDown() override {
        if (context_) {
            mm_dispose_header_additions(context_.get());
            mm_dispose_sieve_state(context_.get());
        }
    }
    // Starts site-a, with extra alias file lines appended and prepare run
    // on the laid-out installation when given.
    void start(const std::string &extra_aliases = "", const std::function<void(Installation &)> &prepare = {}) {
        unsetenv("VORL_CONFIG_DATA");
        if (extra_aliases.empty() && !prepare) {
            ASSERT_TRUE(inst_.start_site_a());
        } else {
            inst_.lay_site_a();
            FILE *f = fopen((inst_.table() + "/aliases").c_str(), "a");
            ASSERT_NE(f, nullptr);
            fputs(extra_aliases.c_str(), f);
            fclose(f);
            if (prepare) prepare(inst_);
            ASSERT_TRUE(vorl::test::start_configuration());
        }
        ASSERT_NE(mm_local_channel, nullptr);
        context_ = std::make_unique<mm_context>();
        context_->mm_aliases_allowed =
            MM_ALIASES_PERSONAL | MM_ALIASES_SYSTEM | MM_ALIASES_FILE | MM_ALIASES_NAME_TABLE;
        context_->mm_mapped_return_address = vs("alice@site-a.example");
        context_->mm_return_address = vs("alice@site-a.example");
    }
    // Expands address; the addresses handed out in *out (with a context of
    // the callback's own unless bare), the result returned.
    int32_t expand(const std::string &address, Addresses *out, bool bare = false) {
        out->clear();
        unaddressed().clear();
        const vstring mbox = vs(address);
        const int32_t r = mmc_expand_alias(context_.get(), &mbox, bare ? nullptr : out, collect);
        if (bare) *out = unaddressed();
        return r;
    }
    // The result with its addresses, for one comparison.
    std::string expansion(const std::string &address, bool bare = false) {
        Addresses out;
        const int32_t r = expand(address, &out, bare);
        std::string s = std::to_string(r) + ":";
        for (const std::string &a : out) s += " " + a;
        return s;
    }

    Installation inst_;
    std::unique_ptr<mm_context> context_;
};

// "r: a b c" for result r and the addresses a, b and c.
std::string handed(int32_t r, const Addresses &a) {
    std::string s = std::to_string(r) + ":";
    for (const std::string &x : a) s += " " + x;
    return s;
}

// The variants of the top level in the trace ("  Variant #n = text").
Addresses top_variants(const std::string &trace) {
    Addresses out;
    std::istringstream in(trace);
    std::string line;
    int level_lines = 0;
    while (std::getline(in, line)) {
        if (line.find("Inner expand, level = ") != std::string::npos && ++level_lines > 1) break;
        const size_t at = line.find("Variant #");
        if (at == std::string::npos) continue;
        const size_t eq = line.find(" = ", at);
        if (eq != std::string::npos) out.push_back(line.substr(eq + 3));
    }
    return out;
}

// ---- name variants ----

// The variants tried for a name that is nowhere, in their order: with the
// local host (ALIAS_DOMAINS 2), the wildcard (4), the plain forms (1, and
// for the local host always); each with the subaddress, with "*" for it
// (transfer 1) and without it (transfer 2), and without a leading "~".
TEST_F(AliasExpand, TheVariantsComeInTheirOrder) {
    start();
    const std::string h = "@site-a.example";
    struct Case {
        int32_t domains, transfer;
        const char *address;
        Addresses want;
    } cases[] = {
        {1, 2, "nosuch-sales", {"nosuch-sales", "nosuch-*", "nosuch"}},
        {1, 1, "nosuch-sales", {"nosuch-sales", "nosuch-*"}},
        {1, 0, "nosuch-sales", {"nosuch-sales"}},
        {1, 2, "nosuch", {"nosuch"}},
        {1, 2, "nosuch-", {"nosuch-"}},  // a subaddress character at the end
        {1, 2, "-sales", {"-sales"}},    // ... or at the start
        {1, 2, "~nosuch-sales", {"~nosuch-sales", "nosuch-sales", "nosuch-*", "nosuch"}},
        {1, 2, "~-sales", {"~-sales", "-sales"}},  // after "~" the subaddress starts after the second
        {2, 2, "nosuch-sales",
         {"nosuch-sales" + h, "nosuch-*" + h, "nosuch" + h, "nosuch-sales", "nosuch-*", "nosuch"}},
        {4, 1, "nosuch-sales", {"*" + h, "nosuch-sales", "nosuch-*"}},
        {7, 2, "~nosuch-sales",
         {"~nosuch-sales" + h, "nosuch-sales" + h, "nosuch-*" + h, "nosuch" + h, "*" + h, "~nosuch-sales",
          "nosuch-sales", "nosuch-*", "nosuch"}},
        {6, 0, "nosuch-sales", {"nosuch-sales" + h, "*" + h, "nosuch-sales"}},
    };
    context_->mm_context_debug = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " ALIAS_DOMAINS=" + std::to_string(c.domains) + " transfer " +
                     std::to_string(c.transfer));
        mm_master_table->alias_domains = c.domains;
        mm_local_channel->subaddresstransfer = c.transfer;
        debug_capture capture;
        Addresses out;
        const int32_t r = expand(c.address, &out);
        if ((c.domains & 4) == 0) {
            EXPECT_EQ(handed(r, out), "0:");  // else the wildcard entry matches
        }
        EXPECT_EQ(top_variants(capture.text()), c.want) << capture.text();
    }
}

// Which entry matches: the name with its subaddress first, then its "*"
// form (whose "*" member takes the subaddress), then the bare name; the
// local host's forms before the plain ones, the wildcard (whose "*" takes
// the whole name) before them too.
TEST_F(AliasExpand, TheFirstVariantFoundGivesTheMembers) {
    start();
    struct Case {
        int32_t domains, transfer;
        const char *address;
        Addresses want;
    } cases[] = {
        {1, 2, "dept-sales", {"dept-exact@partner.example"}},
        {1, 2, "dept-other", {"dept-star+other@partner.example"}},
        {1, 1, "dept-other", {"dept-star+other@partner.example"}},
        {1, 0, "dept-other", {}},
        {1, 2, "team-x", {"team-bare@partner.example"}},
        {1, 1, "team-x", {}},
        {1, 2, "~dept-sales", {"dept-exact@partner.example"}},
        {2, 2, "team-x", {"team-host@partner.example"}},
        {2, 2, "dept-sales", {"dept-exact@partner.example"}},  // no host entry: the plain forms for the local host
        {4, 2, "nosuch", {"wild+nosuch@partner.example"}},
        {5, 2, "dept-sales", {"wild+dept-sales@partner.example"}},
        {1, 2, "news-sports", {"alice+sports@site-a.example", "bob+sports@partner.example", "carol@partner.example"}},
        // Without a subaddress the marks vanish; the member marked (NOMAIL) is passed over.
        {1, 2, "news", {"alice@site-a.example", "bob@partner.example", "carol@partner.example"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " ALIAS_DOMAINS=" + std::to_string(c.domains) + " transfer " +
                     std::to_string(c.transfer));
        mm_master_table->alias_domains = c.domains;
        mm_local_channel->subaddresstransfer = c.transfer;
        Addresses out;
        const int32_t r = expand(c.address, &out);
        EXPECT_EQ(handed(r, out), handed(static_cast<int32_t>(c.want.size()), c.want));
    }
}

// ---- sources ----

// The digits of ALIAS_MAGIC from the least significant: 1 personal
// database, 2 name table (finds nothing here), 3 system database, 4 alias
// file; 0 and 5 to 9 consult nothing.
TEST_F(AliasExpand, AliasMagicOrdersTheSources) {
    start();
    struct Case {
        int32_t magic;
        const char *address;
        Addresses want;
    } cases[] = {
        {98764321, "multi", {"personal-member@partner.example"}},
        {98764321, "pair", {"system-pair@partner.example"}},
        {98764321, "mine", {"alice@site-a.example", "bob@partner.example"}},
        {4, "multi", {"file-member@partner.example"}},
        {3, "multi", {"system-member@partner.example"}},
        {1234, "multi", {"file-member@partner.example"}},
        {34, "pair", {"file-pair@partner.example"}},
        {43, "pair", {"system-pair@partner.example"}},
        {21, "pair", {}},
        {0, "multi", {}},
        {5, "multi", {}},
        {9876, "multi", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " ALIAS_MAGIC=" + std::to_string(c.magic));
        mm_master_table->alias_magic = c.magic;
        Addresses out;
        const int32_t r = expand(c.address, &out);
        EXPECT_EQ(handed(r, out), handed(static_cast<int32_t>(c.want.size()), c.want));
    }
}

// A member naming its own alias is looked up in the other sources only and
// handed out; without a callback context the top address is not handed
// back to the caller.
TEST_F(AliasExpand, AnAliasThatListsItselfIsDelivered) {
    start();
    EXPECT_EQ(expansion("selfish"), "2: selfish alice@site-a.example");
    EXPECT_EQ(expansion("selfish", true), "1: alice@site-a.example");
}

// ---- levels and failures ----

// An address met at level MAX_ALIAS_LEVELS (the top being 1) is handed out
// as it is.
TEST_F(AliasExpand, TheLevelLimitHandsTheAddressOutUnexpanded) {
    start();
    struct Case {
        int32_t max;
        const char *want;
    } cases[] = {
        {1, "1: chain1"}, {2, "1: chain2"}, {3, "1: chain3"}, {4, "1: chain4"},
        {5, "1: chain-end@partner.example"}, {10, "1: chain-end@partner.example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max);
        mm_master_table->max_alias_levels = c.max;
        EXPECT_EQ(expansion("chain1"), c.want);
    }
}

// Nothing handed out: the lowest failure met, over every variant; a
// failure in one source ends the search; a member whose own lookup fails
// is handed out itself.
TEST_F(AliasExpand, TheWorstFailureIsReturnedWhenNothingWasHandedOut) {
    const std::string t = inst_.table() + "/";
    start("lockx-*: <" + t + "list_gone\nlockx: <" + t + "list_closed\n" +  //
          "locky-*: <" + t + "list_closed\nlocky: <" + t + "list_gone\n" +    //
          "outer: gone, bob@partner.example\nlockp: file-lockp@partner.example\n");
    mm_local_channel->subaddresstransfer = 2;
    // The personal database's lockp names a locked list: a failure there
    // ends the search before the alias file is asked.
    const vstring lockp = vs("lockp"), locked_list = vs("<" + t + "list_closed");
    ASSERT_EQ(os_make_database_entry(personal_alias_database, &lockp, &locked_list, FALSE, 1, FALSE, 0), 1);
    struct Case {
        const char *address, *want;
    } cases[] = {
        {"nosuch", "0:"},
        {"gone", "-4:"},
        {"closed", "-1:"},
        {"broken", "-5:"},  // expanding: an unopenable list is not handed to reprocessing
        {"badkeyword", "-5:"},
        {"noexpand", "-2:"},
        {"lockx-y", "-4:"},
        {"locky-y", "-4:"},
        {"outer", "2: gone bob@partner.example"},
        {"lockp", "-1:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(expansion(c.address), c.want);
    }
    mm_master_table->alias_magic = 4;
    EXPECT_EQ(expansion("lockp"), "1: file-lockp@partner.example");
}

// The top address is handed back only to a caller with a callback
// context: routed elsewhere (expansion off) or found nowhere below.
TEST_F(AliasExpand, TheTopAddressGoesBackOnlyWithACallbackContext) {
    start();
    EXPECT_EQ(expansion("bob@partner.example"), "1: bob@partner.example");
    EXPECT_EQ(expansion("bob@partner.example", true), "0:");
    EXPECT_EQ(expansion("ringb"), "2: ringb ringb-out@partner.example");
    EXPECT_EQ(expansion("ringb", true), "1: ringb-out@partner.example");
}

// An address with a host is parsed and routed first: for the local host on
// a channel whose addresses may be aliases (localbehavior 2) it is
// expanded, else handed out as it is.
TEST_F(AliasExpand, AnAddressWithAHostIsRoutedBeforeItIsLookedUp) {
    start();
    mm_local_channel->localbehavior &= ~2;
    EXPECT_EQ(expansion("team@site-a.example"), "1: team@site-a.example");
    mm_local_channel->localbehavior |= 2;
    // The routed mailbox is the local part, looked up alone and (ALIAS_DOMAINS
    // 2) with the local host.
    EXPECT_EQ(expansion("team@site-a.example"), "1: team-bare@partner.example");
    // Names keep their case (ALIAS_CASE 9): Team is nowhere, and the top
    // level hands out nothing that was looked up and not found.
    EXPECT_EQ(expansion("Team@Site-A.Example"), "0:");
    mm_master_table->alias_domains = 3;
    EXPECT_EQ(expansion("team@site-a.example"), "1: team-host@partner.example");
    EXPECT_EQ(expansion("team@partner.example"), "1: team@partner.example");
    EXPECT_EQ(str(context_->mm_host), "partner.example");
}

// Without a context (mm_context_default is null): no reparse and no host
// variants; the name is looked up exactly as written.
TEST_F(AliasExpand, WithoutAContextTheNameIsLookedUpAsWritten) {
    start();
    ASSERT_EQ(mm_context_default, nullptr);
    struct Case {
        const char *address, *want;
    } cases[] = {
        {"staff", "4: alice@site-a.example bob@partner.example carol@partner.example \"Dave Smith\"@site-a.example"},
        {"multi", "1: personal-member@partner.example"},
        {"team@site-a.example", "1: team-host@partner.example"},
        {"nosuch", "0:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        Addresses out;
        const vstring mbox = vs(c.address);
        const int32_t r = mm_expand_alias(&mbox, &out, collect);
        EXPECT_EQ(handed(r, out), c.want);
        EXPECT_GE(mm_expand_alias(&mbox, nullptr, mm_process_expansion), 0);
    }
}

// ---- cycles and the budget ----

// Two aliases that list each other: the one already being expanded higher
// up is handed out, not expanded again.
TEST_F(AliasExpand, AnAddressOnTheCurrentPathIsHandedOut) {
    start();
    EXPECT_EQ(expansion("ringa"), "2: ringa ringb-out@partner.example");
}

// A tree of fan-out 20 and seven levels, the second a list kept in a
// file, needs more lookups than the budget allows: the expansion stops and
// says so whatever it handed out, and closes the list it was reading.
TEST_F(AliasExpand, AnExpansionThatSpendsItsBudgetFails) {
    std::string tree, twenty;
    for (int k = 0; k < 20; ++k) twenty += std::string(k ? ", " : "") + "bud2";
    inst_.write_table("list_bud", twenty + "\n");
    for (int level = 0; level < 6; ++level) {
        tree += "bud" + std::to_string(level) + ":";
        if (level == 1) {
            tree += " <" + inst_.table() + "/list_bud\n";
            continue;
        }
        for (int k = 0; k < 20; ++k) tree += std::string(k ? "," : "") + " bud" + std::to_string(level + 1);
        tree += "\n";
    }
    tree += "bud6: leaf\n";
    start(tree, [](Installation &) {});
    mm_master_table->alias_magic = 4;
    auto free_contexts = [] {
        size_t n = 0;
        for (int32_t t = 0; t < MM_URL_LISTS; ++t) n += vorl::test::url_free_list(t).size();
        return n;
    };
    Addresses out;
    EXPECT_EQ(expand("bud3", &out), 20 * 20 * 20);  // within the budget: every leaf, found nowhere
    const size_t free_before = free_contexts();
    EXPECT_EQ(expand("bud0", &out), MM_ALIAS_BUDGET_SPENT);
    EXPECT_FALSE(out.empty());
    EXPECT_LT(out.size(), static_cast<size_t>(MM_ALIAS_LOOKUP_BUDGET));
    EXPECT_EQ(free_contexts(), free_before);
}

// Databases that cannot be read count as holding nothing: the alias file
// still answers, and a name found nowhere is not a failure.
TEST_F(AliasExpand, AnUnreadableDatabaseCountsAsNotFound) {
    start("", [](Installation &inst) {
        inst.set_tailor("VORL_ALIAS_DATABASE", inst.table() + "/missing/aliasesdb");
        inst.set_tailor("VORL_PERSONAL_ALIAS_DATABASE", inst.table() + "/missing/personal_aliasesdb");
    });
    for (int32_t use : {1, 2}) {
        SCOPED_TRACE(use);
        mm_master_table->use_alias_database = use;
        EXPECT_EQ(expansion("multi"), "1: file-member@partner.example");
        EXPECT_EQ(expansion("nosuch"), "0:");
    }
}

}  // namespace
