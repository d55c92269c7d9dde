// wadr_model_test.cc - the recipients a submission files for generated
// alias installations, checked against the alias expansion model written
// apart from the library (tests/address/alias_expansion_model.py).
//
// The installations are the seeded ones of the alias expansion model test
// (tests/address/alias_model_cases.h): an alias file and the two alias
// databases holding trees, shared sub-lists, cycles of one to four aliases
// across the sources, subaddressed names, names with the host, list
// files, the wildcard, MAIL_OFF members and members that list their own
// alias, under varied ALIAS_MAGIC, ALIAS_DOMAINS, MAX_ALIAS_LEVELS,
// USE_PERSONAL_ALIASES, mm_aliases_allowed and subaddresstransfer; and two
// hand-made ones: a self-listing alias in every source, and two aliases
// listing each other twenty times.  Each name is the recipient of a
// message of its own from the local channel (whose user check is off, so
// that every name is a deliverable address); the records filed on every
// channel and on the deferred list are the model's addresses, each routed
// (a name without a domain is at the local host), once each: equal
// records merge, and a tree's order is its ranking, so both sides are
// compared as sorted sets without regard to case.  The model's rules for
// a failing source are not a router's (it hands the name out, a router
// reports the failure), so no list file here is missing or locked; the
// top name found nowhere is filed, as the model's file_unfound_top says.
#include <sys/types.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address/alias_model_cases.h"
#include "enqueue/wadr_dump.h"
#include "support/testkit.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/util/strings.h"

namespace {

using namespace vorl::test::alias_model;
using vorl::test::Installation;
using vorl::test::vs;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(tolower(ch)); });
    return s;
}

// A routed form of a name: without a domain it is at the local host.
std::string routed(const std::string &name) {
    return lower(name.find('@') == std::string::npos ? name + "@" + kHost : name);
}

// The case as a submission meets it: a context always, the names always
// handed out, no failing list, the unfound top filed.
Case for_submission(Case c) {
    c.context = true;
    c.file_unfound_top = true;
    for (Query &q : c.queries) q.pcontext = true;
    c.locked.clear();
    std::set<std::string> lists;
    for (const auto &[name, lines] : c.lists) lists.insert(name);
    for (const Entries *e : {&c.alias_file, &c.system, &c.personal})
        for (const auto &[name, members] : *e)
            for (const std::string &m : members)
                if (m.size() > 1 && m[0] == '<' && lists.insert(m.substr(1)).second)
                    c.lists.emplace_back(m.substr(1), std::vector<std::string>{m.substr(1) + "-gone@ext.example"});
    return c;
}

// One block per query: "Q <case> <query> <name>", then "A <address>" per
// record, sorted, and "X <reply>" when the reply is neither acceptance nor
// "no addressees", or a notification entry was made.
bool submit_case(const Case &c, size_t index, Installation &inst, std::string *out) {
    if (!lay_out_case(c, inst, out, " validatelocalnone")) return false;
    mm_context *context = nullptr;
    if (mmc_sbinit(&context) != RP_OK) {
        *out = "no submission context";
        return false;
    }
    out->clear();
    for (size_t q = 0; q < c.queries.size(); ++q) {
        const vstring sender = vs("sender@ext.example");
        vstring envelope_id{};
        char source[32];
        std::fill(std::begin(source), std::end(source), ' ');
        source[0] = 'l';
        *out += "Q " + std::to_string(index) + " " + std::to_string(q) + " " + c.queries[q].name + "\n";
        if (mmc_winit(context, source, &sender, &envelope_id) != RP_OK) {
            *out += "X the message does not start: " + vorl::test::dump_reply(context) + "\n";
            continue;
        }
        context->mm_aliases_allowed = c.allowed;
        const vstring none{}, address = vs(c.queries[q].name + "@" + kHost);
        mmc_wadr(context, &none, &address);
        const std::string reply = vorl::test::dump_reply(context);
        mmc_waend(context);
        std::set<std::string> filed;
        for (int32_t i = 1; i < context->mm_channel_addresses_count; ++i)
            for (const mm_address *a : vorl::test::records(context, i))
                filed.insert(lower(vorl::test::slice_text(a->val)));
        for (const mm_address *a : vorl::test::deferred(context)) filed.insert(lower(vorl::test::slice_text(a->val)));
        for (const std::string &a : filed) *out += "A " + a + "\n";
        // Nothing filed answers "no addressees" (138), as the model's empty
        // answer; anything else but acceptance is not what the model says.
        const bool answered = reply.rfind("reply 96 ''", 0) == 0 || reply.rfind("reply 138 'no addressees", 0) == 0;
        if (!answered || context->mm_notary_recipients != nullptr) *out += "X " + reply + "\n";
        mmc_wkill(context);
    }
    mmc_sbend(&context);
    return true;
}

// The model's blocks turned into the submission's: addresses routed,
// sorted, once each.
// stats receives how often the model saw each of its rules decide.
std::vector<std::string> expected_blocks(const std::vector<Case> &cases, const std::string &dir,
                                         std::map<std::string, long> *stats) {
    std::vector<std::string> model;
    const ::testing::AssertionResult ran = run_model(cases, dir, &model, stats);
    EXPECT_TRUE(ran);
    std::vector<std::string> out(cases.size());
    size_t next = 0;
    for (size_t i = 0; i < cases.size(); ++i)
        for (size_t q = 0; q < cases[i].queries.size() && next < model.size(); ++q) {
            std::istringstream lines(model[next++]);
            std::string line;
            std::set<std::string> addresses;
            while (std::getline(lines, line)) {
                if (line.rfind("Q ", 0) == 0) out[i] += line + "\n";
                if (line.rfind("A ", 0) == 0) addresses.insert(routed(line.substr(2)));
                // A spent budget or a failure is not what these cases are for.
                if (line.rfind("R -", 0) == 0) out[i] += "X the model's result " + line.substr(2) + "\n";
            }
            for (const std::string &a : addresses) out[i] += "A " + a + "\n";
        }
    return out;
}

void expect_submissions_match(const std::vector<Case> &given, std::map<std::string, long> *stats = nullptr) {
    std::vector<Case> cases;
    for (const Case &c : given) cases.push_back(for_submission(c));
    vorl::test::TempDir dir;
    std::map<std::string, long> seen;
    const std::vector<std::string> want = expected_blocks(cases, dir.path(), stats != nullptr ? stats : &seen);
    const std::vector<std::string> got = blocks_in_children(cases, submit_case);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], want[i]) << "case " << i << ": " << describe(cases[i]);
}

TEST(WadrModel, GeneratedInstallationsFileWhatTheModelExpands) {
    Generator g(20261229);
    std::vector<Case> cases;
    for (size_t i = 0; i < 36; ++i) cases.push_back(g.make(i));
    std::map<std::string, long> stats;
    expect_submissions_match(cases, &stats);
    // The cases reach the rules of the expansion that a submission shares.
    for (const char *event : {"found_in_1", "found_in_3", "found_in_4", "wildcard", "self_listing", "path_cut",
                              "depth_cut", "mail_off", "list_file", "subaddress_inserted", "mark_dropped",
                              "variant_address", "variant_address_host", "variant_star", "variant_base",
                              "variant_tilde"})
        EXPECT_GT(stats[event], 0) << "no generated case reaches " << event;
}

// A self-listing alias in every source (each member naming its own alias
// is looked up in the next source only), and two personal aliases listing
// each other twenty times: each name is filed once.
TEST(WadrModel, SelfListingAndMutualAliasesFileEachAddressOnce) {
    std::vector<Case> cases;
    {
        Case c;
        c.alias_file = {{"self", {"self", "x@ext.example"}}};
        c.system = {{"self", {"self", "y@ext.example"}}};
        c.personal = {{"self", {"self", "z@ext.example"}}};
        c.queries = {{"self", true}};
        cases.push_back(c);
    }
    {
        Case c;
        c.personal = {{"ping", Members(20, "pong")}, {"pong", Members(20, "ping")}};
        c.alias_file = {{"pong", {"pong-file@ext.example"}}};
        c.queries = {{"ping", true}, {"pong-x", true}};
        cases.push_back(c);
    }
    expect_submissions_match(cases);
}

}  // namespace
