// alias_expansion_model_test.cc - alias expansion checked against a model
// written apart from the library (alias_expansion_model.py, python3 with its
// standard library only).
//
// Random installations from a seeded generator: an alias file and the
// system and personal alias databases holding trees, shared sub-lists,
// cycles of one to four aliases across the sources, subaddressed names
// ("name-*"), names with the host appended, lists kept in list files (one
// missing, one locked by its "-LOCKED" companion), the wildcard "*@host",
// MAIL_OFF members and members that list their own alias, under varied
// ALIAS_MAGIC, ALIAS_DOMAINS, MAX_ALIAS_LEVELS, USE_PERSONAL_ALIASES and
// subaddresstransfer, with and without a submission context, with and
// without a callback argument.  Each installation is laid out over site-a
// in a child process, a few names are expanded there, and the addresses
// handed out (order and count) and the result must be the model's for the
// same description; the model also counts how often each of its rules
// decided, and every rule must be reached.  Hand-made cases add
// self-listing in each source, chains cut by MAX_ALIAS_LEVELS (and one of
// 3,000 levels under a far larger one), case in keys, in the path and in the
// self-listing rule, a failing source ending the search, ALIAS_MAGIC 4, 0,
// 5, 98764321 and 321, and two aliases listing each other twenty times (the
// model's 400, not 20^9).  Without a context half the names go through
// mm_expand_alias (the default context is not set).  After each expansion
// every URL context is back on its free list, and under AddressSanitizer
// nothing is left unreachable.  A lookup budget ends a DAG of shared
// sub-lists that would need a hundred million lookups.
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address/alias_model_cases.h"
#include "support/leak_check.h"
#include "support/testkit.h"
#include "vorl/address/alias.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/strings.h"

namespace {

using namespace vorl::test::alias_model;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// ---- the case laid out and expanded by the library ----

std::vector<std::string> *g_collected = nullptr; // the callback's list when pcontext is null

void collect(void *pcontext, const vstring *expansion) {
    auto *into = pcontext != nullptr ? static_cast<std::vector<std::string> *>(pcontext) : g_collected;
    if (into != nullptr) into->push_back(str(*expansion));
}

// Lays the case out over site-a, expands its queries and writes the blocks
// (as the model writes them) into out; false with a reason in out when the
// installation cannot be made.  Runs in a child process.
bool expand_case(const Case &c, size_t index, Installation &inst, std::string *out) {
    if (!lay_out_case(c, inst, out)) return false;
    if (mm_context_default != nullptr) {
        *out = "the default context is set";
        return false;
    }
    std::unique_ptr<mm_context> context;
    if (c.context) {
        context = std::make_unique<mm_context>();
        context->mm_aliases_allowed = c.allowed;
        context->mm_host = vs(kHost);
    }
    // The URL contexts on the free lists: an expansion gives back every
    // one it took.
    auto free_contexts = [] {
        size_t n = 0;
        for (int32_t type = 0; type < MM_URL_LISTS; ++type) n += vorl::test::url_free_list(type).size();
        return n;
    };
    const size_t free_before = free_contexts();
    out->clear();
    for (size_t q = 0; q < c.queries.size(); ++q) {
        std::vector<std::string> handed;
        g_collected = &handed;
        const vstring name = vs(c.queries[q].name);
        void *pcontext = c.queries[q].pcontext ? &handed : nullptr;
        // Without a context every other query goes through the default
        // context, which nothing has set.
        const int32_t result = !c.context && q % 2 == 1 ? mm_expand_alias(&name, pcontext, collect)
                                                        : mmc_expand_alias(context.get(), &name, pcontext, collect);
        g_collected = nullptr;
        *out += "Q " + std::to_string(index) + " " + std::to_string(q) + " " + c.queries[q].name + "\n";
        if (c.count_only) *out += "N " + std::to_string(handed.size()) + "\n";
        else for (const std::string &a : handed) *out += "A " + a + "\n";
        *out += "R " + std::to_string(result) + "\n";
        if (free_contexts() != free_before) *out += "U URL contexts left taken\n";
    }
#ifdef VORL_TEST_LEAK_CHECK
    // The expansions left nothing unreachable.
    if (__lsan_do_recoverable_leak_check() != 0) *out += "L leaks\n";
#endif
    return true;
}

// The library's blocks for each case.
std::vector<std::string> library_blocks(const std::vector<Case> &cases) {
    return blocks_in_children(cases, expand_case);
}

// Compares the library's blocks for each case with the model's.
// stats (may be null) receives how often the model saw each rule decide.
void expect_cases_match(const std::vector<Case> &cases, std::map<std::string, long> *stats = nullptr) {
    vorl::test::TempDir dir;
    std::vector<std::string> model;
    ASSERT_TRUE(run_model(cases, dir.path(), &model, stats));
    const std::vector<std::string> library = library_blocks(cases);
    size_t next = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string want;
        for (size_t q = 0; q < cases[i].queries.size() && next < model.size(); ++q) want += model[next++];
        EXPECT_EQ(library[i], want) << "case " << i << ": " << describe(cases[i]);
    }
}

TEST(AliasExpansionModel, GeneratedInstallationsExpandAsTheModelSays) {
    Generator g(20261228);
    std::vector<Case> cases;
    for (size_t i = 0; i < 48; ++i) cases.push_back(g.make(i));
    std::map<std::string, long> stats;
    expect_cases_match(cases, &stats);
    // The cases reach every rule of the expansion.
    for (const char *event :
         {"found_in_1", "found_in_3", "found_in_4", "context", "no_context", "wildcard", "self_listing", "path_cut",
          "depth_cut", "expansion_off", "mail_off", "list_file", "list_missing", "list_locked", "result_1", "result_4",
          "subaddress_inserted", "mark_dropped", "top_level_exception", "variant_address", "variant_address_host",
          "variant_star", "variant_base", "variant_base_host", "variant_tilde"})
        EXPECT_GT(stats[event], 0) << "no generated case reaches " << event;
}

// Hand-made cases: a self-listing alias in every source, chains cut by
// MAX_ALIAS_LEVELS, a very deep chain, the top-level exception, cycles in
// mixed case, case in keys and in the self-listing rule, the wildcard and
// the subaddress forms, failing sources and variants, ALIAS_MAGIC's
// sources and their order.
TEST(AliasExpansionModel, CyclesDepthAndTheTopLevelExceptionAsTheModelSays) {
    std::vector<Case> cases;
    {
        Case c; // self-listing in each source, looked up in the next
        c.alias_file = {{"self", {"self", "x@ext.example"}}};
        c.system = {{"self", {"self", "y@ext.example"}}};
        c.personal = {{"self", {"self", "z@ext.example"}}};
        c.queries = {{"self", true}, {"self", false}};
        cases.push_back(c);
    }
    for (int levels : {1, 2, 5, 10, 60}) {
        Case c; // a chain of 70 across the sources
        c.max_levels = levels;
        c.transfer = 2;
        for (int k = 0; k < 70; ++k) {
            Entries &into = k % 3 == 0 ? c.alias_file : k % 3 == 1 ? c.system : c.personal;
            into.emplace_back("ch" + std::to_string(k), Members{"ch" + std::to_string(k + 1), "e" + std::to_string(k)});
        }
        c.queries = {{"ch0", true}, {"ch0-x", false}};
        cases.push_back(c);
    }
    {
        Case c; // a chain of 3,000 under a MAX_ALIAS_LEVELS far beyond it
        c.magic = 4;
        c.max_levels = 100000;
        for (int k = 0; k < 3000; ++k)
            c.alias_file.emplace_back("deep" + std::to_string(k),
                                      Members{"deep" + std::to_string(k + 1), "e" + std::to_string(k % 7)});
        c.queries = {{"deep0", true}};
        cases.push_back(c);
    }
    {
        Case c; // the mutual cycle of personal aliases, twenty times each
        c.personal = {{"ping", Members(20, "pong")}, {"pong", Members(20, "ping")}};
        c.queries = {{"ping", true}, {"ping", false}, {"pong-x", true}};
        cases.push_back(c);
    }
    {
        Case c; // the same cycle in mixed case: the path and the top-level
                // exception ignore case, the personal keys are folded
        c.personal = {{"ping", Members(20, "Pong")}, {"pong", Members(20, "PING")}};
        c.queries = {{"Ping", true}, {"Ping", false}};
        cases.push_back(c);
    }
    {
        Case c; // case in the alias file and the system database, and in
                // the self-listing rule
        c.magic = 34;
        c.alias_file = {{"mixed", {"Mixed", "mixed"}}, {"Mixed", {"from-file-upper"}}, {"Solo", {"solo"}}};
        c.system = {{"Mixed", {"from-system-upper"}}, {"mixed", {"from-system"}}, {"solo", {"from-system-solo"}}};
        c.queries = {{"mixed", true}, {"Mixed", true}, {"MIXED", true}, {"Solo", true}};
        cases.push_back(c);
    }
    {
        Case c; // a cycle of four across the sources back to the top
        c.alias_file = {{"r0", {"r1"}}, {"r3", {"r0", "r0-tail"}}};
        c.system = {{"r1", {"r2", "R0"}}};
        c.personal = {{"r2", {"r3"}}};
        c.queries = {{"r0", true}, {"r0", false}, {"r2", false}};
        cases.push_back(c);
    }
    {
        Case c; // the wildcard and subaddresses, relaxed
        c.domains = 7;
        c.transfer = 2;
        c.alias_file = {{std::string("*@") + kHost, {"*@fwd.example", "w+*"}}, {"team-*", {"lead+*", "team-*"}}};
        c.system = {{std::string("team@") + kHost, {"host-form"}}, {std::string("ops@") + kHost, {"ops-desk@ext.example"}}};
        c.queries = {{"team-dev", true}, {"team", true}, {"~team-ops", false}, {"anyone", true}, {"~ops", true}};
        cases.push_back(c);
    }
    {
        Case c; // a member that is the matched "name-*" form as written
        c.magic = 34;
        c.alias_file = {{"crew-*", {"lead+*", "crew-*"}}};
        c.system = {{"crew-dev", {"dev-desk"}}};
        c.queries = {{"crew-dev", true}, {"crew-ops", true}};
        cases.push_back(c);
    }
    {
        Case c; // a failing source ends the search; a failing variant does not
        c.magic = 34;
        c.transfer = 2;
        c.alias_file = {{"broken", {"<gone"}}, {"shut", {"<closed"}}, {"part-*", {"<gone"}}, {"part", {"whole"}},
                        {"holder", {"broken", "shut", "fine"}}};
        c.system = {{"broken", {"from-system"}}, {"shut", {"from-system"}}};
        c.lists = {{"closed", {"a", "b"}}};
        c.locked = {"closed"};
        c.queries = {{"broken", true}, {"shut", true}, {"part-x", true}, {"holder", true}};
        cases.push_back(c);
    }
    for (long magic : {4L, 0L, 5L, 98764321L, 321L}) {
        Case c; // ALIAS_MAGIC picks the sources and their order
        c.magic = magic;
        c.alias_file = {{"who", {"from-file"}}};
        c.system = {{"who", {"from-system"}}};
        c.personal = {{"who", {"from-personal"}}};
        c.queries = {{"who", true}};
        cases.push_back(c);
    }
    expect_cases_match(cases);
}

// Eight levels of fan-out ten over shared sub-lists of the alias file would
// need a hundred million lookups: the budget ends the expansion.
TEST(AliasExpansionModel, TheLookupBudgetEndsADagOfSharedSubLists) {
    Case c;
    c.magic = 4;
    c.max_levels = 12;
    for (int level = 0; level < 9; ++level)
        for (int k = 0; k < 10; ++k) {
            Members m;
            for (int j = 0; j < 10; ++j)
                m.push_back("d" + std::to_string(level + 1) + "x" + std::to_string(j));
            c.alias_file.emplace_back("d" + std::to_string(level) + "x" + std::to_string(k), m);
        }
    // The first level is a list file, whose URL context is open while the
    // budget runs out.
    c.lists = {{"d0list", {c.alias_file[0].second[0] + ", " + joined(Members(c.alias_file[0].second.begin() + 1,
                                                                            c.alias_file[0].second.end()), ", ")}}};
    c.alias_file[0].second = {"<d0list"};
    c.queries = {{"d0x0", true}, {"d7x3", true}};
    c.count_only = true;
    const std::string got = library_blocks({c})[0];
    // Every address handed out cost a lookup (d9x.. are found nowhere).
    std::istringstream lines(got);
    std::string line;
    std::vector<std::string> results;
    std::vector<long> counts;
    while (std::getline(lines, line)) {
        if (line.rfind("R ", 0) == 0) results.push_back(line.substr(2));
        if (line.rfind("N ", 0) == 0) counts.push_back(std::stol(line.substr(2)));
    }
    ASSERT_EQ(results.size(), 2u) << got.substr(0, 2000);
    EXPECT_EQ(got.find("\nU "), std::string::npos) << got;
    EXPECT_EQ(got.find("\nL "), std::string::npos) << got;
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(results[0], std::to_string(MM_ALIAS_BUDGET_SPENT));
    EXPECT_GT(counts[0], 0);
    EXPECT_LT(counts[0], MM_ALIAS_LOOKUP_BUDGET);
    // Two levels above the leaves is well within the budget: 100 addresses.
    EXPECT_EQ(results[1], "100");
    EXPECT_EQ(counts[1], 100);
}

}  // namespace
