// host_lookup_test.cc - a routing system name finds its channel on site-a:
// alias host entries route to the official name, the required identifiers
// of tcp_staff (staff-id, desk-id, vorlworld, night-id) are granted by the
// context or held as group membership, and channel names match with blank
// or NUL padding in any case.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "address/site_trace.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/address/hosts.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/util/symtab.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

using Declared = std::vector<std::pair<std::string, bool>>;

// Runs mm_lookup_host on small contexts built for one purpose and compares the channel and the
// route it leaves behind as a single value. look makes the call, and the fixture turns the debug
// trace back into the list of refused identifiers, so a test that checks refusals has to run at
// debug level 2. The trace accumulates in one file, which is emptied wherever a test judges a
// lookup's lines separately. Lookups read the global mm_master_table, which the last test takes
// away and puts back. The order of the names below matters, because they are compared with the
// refusals in trace order.
const std::vector<std::string> kStaffIds = {"staff-id", "desk-id", "vorlworld", "night-id"};

std::string name_of(const mm_channel *c) {
    if (c == nullptr) return "(null)";
    std::string n(c->chancode, sizeof c->chancode);
    // The explicit length 2 puts the NUL into the search set; a plain literal would end before it.
    // A code that fills its whole field has neither character, so the find gives npos and the full
    // field is kept.
    return n.substr(0, n.find_first_of(std::string(" \0", 2)));
}

// A context whose identifier table holds the declared identifiers.
std::unique_ptr<mm_context> context_with(const Declared &declared, int32_t debug = 0) {
    // The context must outlive the lookups made with it, so the caller holds the returned pointer.
    auto c = std::make_unique<mm_context>();
    sy_initialize(c->mm_id_hash, MM_ID_HASH_SIZE, 0);
    for (const auto &[id, held] : declared) {
        const vstring name = vs(id);
        int32_t entry = 1;
        EXPECT_EQ(sy_find(&name, c->mm_id_hash, MM_ID_HASH_SIZE, sy_newsym, &entry, MM_ID_HASH_SIZE), sy_success);
        // The symbol table numbers its entries from 1 and the flags are indexed from 0, hence the
        // minus one. An identifier entered with FALSE is declared but not held, which differs from
        // one that was never entered.
        c->mm_id_set[entry - 1] = held ? TRUE : FALSE;
    }
    c->mm_context_debug = debug;
    return c;
}

// Channel and route are compared together, so a refused lookup that still changed the route would
// fail the test.
struct Found {
    std::string channel, route;
    bool operator==(const Found &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Found &f) { return o << f.channel << " / " << f.route; }

// The default route is a marker: finding it again afterwards shows that the lookup wrote no route.
Found look(mm_context *context, const std::string &host, const std::string &route = "given.route") {
    const vstring h = vs(host);
    vstring r = vs(route);
    // The members of a braced list are evaluated from left to right, so the lookup has already
    // rewritten r when str reads it. With the two swapped, or passed as ordinary function
    // arguments, the old route could be reported.
    return {name_of(mm_lookup_host(context, &h, &r)), str(r)};
}

class HostLookup : public vorl::test::SiteTrace {
  protected:
    // The identifiers named by rejection lines, in order.
    std::vector<std::string> rejected() const {
        // The mark includes the opening quote, so the identifier starts right after it and runs to
        // the next quote.
        const std::string mark = "  Rejected because of identifier \"";
        std::vector<std::string> ids;
        for (const std::string &line : trace()) {
            const size_t at = line.find(mark);
            if (at == std::string::npos) continue;
            const size_t from = at + mark.size();
            ids.push_back(line.substr(from, line.find('"', from) - from));
        }
        return ids;
    }
    // Whether some debug line ends with text.
    bool traced(const std::string &text) const {
        for (const std::string &line : trace())
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }
};

// Whether the test's own account is a listed member of the group.
bool listed_in(const char *group) {
    // A group that does not exist counts as not listed. Only the group's member list is read, so
    // an account that has it merely as its primary group is not seen here.
    const struct group *g = getgrnam(group);
    const std::string me = vorl::test::shell_line("id -un");
    if (g == nullptr) return false;
    for (char **m = g->gr_mem; *m != nullptr; ++m)
        if (me == *m) return true;
    return false;
}

TEST_F(HostLookup, AliasEntriesRouteToTheOfficialNameAndMainEntriesKeepTheRoute) {
    // With all four identifiers declared and held, no case depends on the groups of the account
    // running the test.
    const auto granted = context_with({{"staff-id", true}, {"desk-id", true}, {"vorlworld", true}, {"night-id", true}});
    const struct {
        const char *host;
        Found found;
    } cases[] = {
        {"site-a.example", {"l", "given.route"}},
        {"MAIL.Site-A.Example", {"l", "site-a.example"}},
        {"localhost", {"l", "Localhost.Site-A.Example"}},
        {"tcp-local-daemon.site-a.example", {"tcp_local", "given.route"}},
        {"tcp-out.site-a.example", {"tcp_local", "Gateway.Site-A.Example"}},
        {"fax-gateway.site-a.example", {"p_fax", "fax-daemon.site-a.example"}},
        {"tcp-staff-daemon.site-a.example", {"tcp_staff", "given.route"}},
        {"staff-gateway.site-a.example", {"tcp_staff", "Staff.Site-A.Example"}},
        {"staff-relay.site-a.example", {"tcp_staff", "tcp-staff-daemon.site-a.example"}},
        {"nowhere.site-a.example", {"(null)", "given.route"}},
        {"site-a.example.", {"(null)", "given.route"}},
        {"", {"(null)", "given.route"}},
    };
    // One context serves every case, so the access failure flag is also checked after lookups that
    // find nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(look(granted.get(), c.host), c.found);
        EXPECT_FALSE(granted->mm_access_failure);
    }
    // Without a context a channel that demands no identifier is found alike.
    EXPECT_EQ(look(nullptr, "tcp-out.site-a.example"), (Found{"tcp_local", "Gateway.Site-A.Example"}));
    // A null route is left alone.
    const vstring h = vs("mail.site-a.example");
    EXPECT_EQ(name_of(mm_lookup_host(nullptr, &h, nullptr)), "l");
}

// Each case lists the identifiers rejected, in the channel's order: every
// one of the four is checked after the first refusal; a declared one is
// never checked against the system, so only an undeclared one can set the
// access failure.  The test's own account is not in vorlworld.
TEST_F(HostLookup, DeclaredIdentifiersMustBeHeldAndTheOthersAreGroupMemberships) {
    // Membership would let the undeclared vorlworld pass, and the refusal lists below would no
    // longer hold.
    ASSERT_FALSE(listed_in("vorlworld")) << "run the test from an account outside vorlworld";
    const struct {
        const char *what;
        Declared declared;
        bool failure;
        std::vector<std::string> rejected;
    } cases[] = {
        {"declared, not held", {{"staff-id", false}, {"desk-id", true}, {"vorlworld", true}, {"night-id", true}},
         false, {"staff-id"}},
        {"vorlworld undeclared", {{"staff-id", true}, {"desk-id", true}, {"night-id", true}}, true, {"vorlworld"}},
        {"all four after a refusal", {{"staff-id", false}, {"desk-id", false}}, true, kStaffIds},
        {"nothing declared", {}, true, kStaffIds},
        {"all held", {{"staff-id", true}, {"desk-id", true}, {"vorlworld", true}, {"night-id", true}}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Rewinding first flushes what is buffered and moves the offset to 0; only then is the
        // file cut. The other way round, a late flush could put old lines back into the emptied
        // file.
        std::rewind(trace_);
        ASSERT_EQ(ftruncate(fileno(trace_), 0), 0);
        // Take the case with staff-id and desk-id declared as not held: both are refused by their
        // flags, then vorlworld and night-id are refused as group memberships. That gives four
        // refusals in order, and the last two set the access failure.
        const auto context = context_with(c.declared, 2);
        context->mm_access_failure = TRUE;  // cleared by the lookup
        const Found found = look(context.get(), "staff-gateway.site-a.example");
        if (c.rejected.empty())
            EXPECT_EQ(found, (Found{"tcp_staff", "Staff.Site-A.Example"}));
        else
            EXPECT_EQ(found, (Found{"(null)", "given.route"}));
        EXPECT_EQ(context->mm_access_failure != FALSE, c.failure);
        EXPECT_EQ(rejected(), c.rejected);
    }
}

TEST_F(HostLookup, WithoutAContextOnlyGroupMembershipsCount) {
    // There is no context to carry a debug level here, so the environment's level brings out the
    // refusal lines.
    mm_environment.debug = 2;
    EXPECT_EQ(look(nullptr, "tcp-staff-daemon.site-a.example"), (Found{"(null)", "given.route"}));
    EXPECT_EQ(rejected(), kStaffIds);
}

// vorltest is a listed member of vorlworld: in a child running as vorltest
// the undeclared identifier passes, for the test's own account it fails.
TEST_F(HostLookup, AnUndeclaredIdentifierPassesForAMemberOfItsGroup) {
    VORL_REQUIRE_PEER(geteuid() == 0 && getgrnam("vorlworld") != nullptr &&
                          !vorl::test::shell_line("id -u vorltest 2>/dev/null").empty(),
                      "root and the account vorltest in group vorlworld (scripts/setup-accounts)");
    const Declared others = {{"staff-id", true}, {"desk-id", true}, {"night-id", true}};
    // The identity change is permanent for a process, so it happens in a child and the parent
    // stays root for the second half. Expectations failing in the child would not reach the
    // parent's results, so the outcome travels as a status: 2 for a failed switch of account, 3
    // for a wrong result, 4 for an access failure.
    const int status = vorl::test::in_child([&] {
        const struct passwd *pw = getpwnam("vorltest");
        // Groups are set before the user, since a process that has given up root may no longer
        // change them. initgroups loads the supplementary groups, which is where the vorlworld
        // membership comes from.
        if (pw == nullptr || initgroups("vorltest", pw->pw_gid) != 0 || setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
            return 2;
        const auto context = context_with(others);
        const Found found = look(context.get(), "staff-gateway.site-a.example");
        if (!(found == Found{"tcp_staff", "Staff.Site-A.Example"})) return 3;
        return context->mm_access_failure ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
    // Same identifiers, but in the parent: only the account differs from the lookup in the child.
    const auto context = context_with(others);
    EXPECT_EQ(look(context.get(), "staff-gateway.site-a.example"), (Found{"(null)", "given.route"}));
    EXPECT_TRUE(context->mm_access_failure);
}

TEST_F(HostLookup, DebugLinesFollowTheLookup) {
    const auto granted = context_with({{"staff-id", true}, {"desk-id", true}, {"vorlworld", true}, {"night-id", true}}, 2);
    look(granted.get(), "Staff-Gateway.site-a.example");
    look(granted.get(), "nowhere.example");
    EXPECT_TRUE(traced("Looking up host \"Staff-Gateway.site-a.example\".\n"));
    // The channel is printed at its full width: 9 characters of tcp_staff and 23 blanks make 32.
    EXPECT_TRUE(traced("  - found on channel " + std::string("tcp_staff") + std::string(23, ' ') + "\n"));
    EXPECT_TRUE(traced("  New routing system \"Staff.Site-A.Example\"\n"));
    EXPECT_TRUE(traced("Looking up host \"nowhere.example\".\n"));
    EXPECT_TRUE(traced("  - Not found\n"));
    // The found host writes three lines (lookup, channel, new route) and the missing one two, so 5
    // also shows that nothing was refused.
    EXPECT_EQ(trace().size(), 5u);
    // Level 1 writes nothing.
    std::rewind(trace_);
    ASSERT_EQ(ftruncate(fileno(trace_), 0), 0);
    granted->mm_context_debug = 1;
    look(granted.get(), "staff-gateway.site-a.example");
    EXPECT_TRUE(trace().empty());
}

TEST_F(HostLookup, ChannelNamesMatchWithBlankOrNulPaddingInAnyCase) {
    auto padded = [](const std::string &name, char pad) {
        // Starts from 32 pad characters and overwrites the front, so the code keeps its fixed
        // width: "l" leaves 31 pads, and a name of 32 leaves none.
        std::string code(32, pad);
        code.replace(0, std::min<size_t>(name.size(), 32), name.substr(0, 32));
        return code;
    };
    const struct {
        std::string code;
        const char *channel;
    } cases[] = {
        {padded("tcp_staff", ' '), "tcp_staff"},
        {padded("tcp_staff", '\0'), "tcp_staff"},
        {padded("TCP_Staff", ' '), "tcp_staff"},
        {padded("P_FAX", '\0'), "p_fax"},
        {padded("l", ' '), "l"},
        {padded("tcp_staff x", ' '), "tcp_staff"},  // the name ends at the first blank
        {padded("process", ' '), "process"},
        {padded("tcp_staf", ' '), "(null)"},
        {padded("tcp_staffs", ' '), "(null)"},
        {padded("", ' '), "(null)"},
        {padded("", '\0'), "(null)"},
        {padded(std::string(32, 'x'), ' '), "(null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(name_of(mm_lookup_channel(c.code.data())), c.channel);
    }
    EXPECT_EQ(mm_lookup_channel(nullptr), nullptr);
}

TEST(HostLookupUnloaded, NothingIsFoundBeforeAConfigurationIsRead) {
    // The table is global, so it is restored at the end. The checks in between are EXPECT, not
    // ASSERT, because an early return would leave later tests without a configuration.
    mm_master_record *const saved = mm_master_table;
    mm_master_table = nullptr;
    auto context = std::make_unique<mm_context>();
    context->mm_access_failure = TRUE;
    EXPECT_EQ(look(context.get(), "site-a.example"), (Found{"(null)", "given.route"}));
    // The flag is cleared even when there is no table to search, so a stale failure from an
    // earlier lookup is not reported again.
    EXPECT_FALSE(context->mm_access_failure);
    EXPECT_EQ(mm_lookup_channel("l"), nullptr);
    mm_master_table = saved;
}

}  // namespace
