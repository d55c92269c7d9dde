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
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/leak_check.h"

#include "support/testkit.h"
#include "vorl/address/alias.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::big;
using vorl::test::Installation;
using vorl::test::read_file;
using vorl::test::str;
using vorl::test::vs;

// The local channel's official host and subaddress character on site-a.
constexpr const char *kHost = "site-a.example";
constexpr char kSubChar = '-';

using Members = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, Members>>;

struct Query {
    std::string name;
    bool pcontext = true;
};

// One installation and the names expanded on it (see the model's header
// for the meaning of each field).
struct Case {
    long magic = 98764321;
    int domains = 1;
    int max_levels = 10;
    int transfer = 1;
    int use_personal = 1;
    bool context = true;
    int allowed = 111;
    long budget = MM_ALIAS_LOOKUP_BUDGET;
    bool count_only = false; // the library's blocks give "N <count>" for the addresses
    Entries alias_file, system, personal;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists; // name, lines
    std::vector<std::string> locked;
    std::vector<Query> queries;
};

// ---- the description the model reads ----

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

std::string json_list(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

std::string json(const Case &c) {
    std::ostringstream o;
    o << "{\"magic\":" << c.magic << ",\"domains\":" << c.domains << ",\"max_levels\":" << c.max_levels
      << ",\"transfer\":" << c.transfer << ",\"use_personal\":" << c.use_personal << ",\"sub_char\":\""
      << kSubChar << "\",\"mail_off\":\"(NOMAIL)\",\"host\":\"" << kHost
      << "\",\"context\":" << (c.context ? "true" : "false") << ",\"allowed\":" << c.allowed
      << ",\"budget\":" << c.budget << ",\"alias_file\":[";
    for (size_t i = 0; i < c.alias_file.size(); ++i)
        o << (i ? "," : "") << "[" << json_string(c.alias_file[i].first) << "," << json_list(c.alias_file[i].second)
          << "]";
    auto database = [&o](const char *label, const Entries &entries) {
        o << ",\"" << label << "\":{";
        for (size_t i = 0; i < entries.size(); ++i)
            o << (i ? "," : "") << json_string(entries[i].first) << ":" << json_list(entries[i].second);
        o << "}";
    };
    o << "]";
    database("system", c.system);
    database("personal", c.personal);
    o << ",\"lists\":{";
    for (size_t i = 0; i < c.lists.size(); ++i)
        o << (i ? "," : "") << json_string(c.lists[i].first) << ":" << json_list(c.lists[i].second);
    o << "},\"locked\":" << json_list(c.locked) << ",\"queries\":[";
    for (size_t i = 0; i < c.queries.size(); ++i)
        o << (i ? "," : "") << "{\"name\":" << json_string(c.queries[i].name)
          << ",\"pcontext\":" << (c.queries[i].pcontext ? "true" : "false") << "}";
    o << "]}";
    return o.str();
}

// The model's answer for the cases: one block "Q ..", "A ..", "R .." per
// query, in case and query order.
// stats (may be null) receives the model's "S <event> <count>" lines.
::testing::AssertionResult run_model(const std::vector<Case> &cases, const std::string &dir,
                                     std::vector<std::string> *blocks, std::map<std::string, long> *stats) {
    if (vorl::test::find_program("python3").empty())
        return ::testing::AssertionFailure() << "python3 is needed to run the expansion model (not on PATH)";
    std::string text = "[";
    for (size_t i = 0; i < cases.size(); ++i) text += (i ? ",\n" : "") + json(cases[i]);
    text += "]\n";
    const std::string in = dir + "/model_cases.json";
    std::ofstream(in) << text;
    int status = -1;
    const std::string out = vorl::test::run_command(
        std::string("python3 ") + VORL_SOURCE_DIR + "/tests/address/alias_expansion_model.py --stats < " + in + " 2>&1",
        &status);
    if (status != 0) return ::testing::AssertionFailure() << "the expansion model failed (" << status << "): " << out;
    blocks->clear();
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("S ", 0) == 0) {
            std::istringstream fields(line.substr(2));
            std::string event;
            long count = 0;
            fields >> event >> count;
            if (stats != nullptr) (*stats)[event] = count;
            continue;
        }
        if (line.rfind("Q ", 0) == 0) blocks->emplace_back();
        if (blocks->empty()) return ::testing::AssertionFailure() << "the model wrote: " << out;
        blocks->back() += line + "\n";
    }
    return ::testing::AssertionSuccess();
}

// ---- the case laid out and expanded by the library ----

std::vector<std::string> *g_collected = nullptr; // the callback's list when pcontext is null

void collect(void *pcontext, const vstring *expansion) {
    auto *into = pcontext != nullptr ? static_cast<std::vector<std::string> *>(pcontext) : g_collected;
    if (into != nullptr) into->push_back(str(*expansion));
}

std::string joined(const Members &members, const char *separator) {
    std::string out;
    for (size_t i = 0; i < members.size(); ++i) out += (i ? separator : "") + members[i];
    return out;
}

// A "<list" member names a list file of the table directory.
std::string with_paths(const std::string &member, const std::string &table) {
    return member.size() > 1 && member[0] == '<' ? "<" + table + "/" + member.substr(1) : member;
}

bool fill(os_databases database, const Entries &entries, const std::string &table) {
    bool ok = true;
    // One entry nobody asks for, so the database exists even when empty.
    Entries all = entries;
    all.emplace_back("zz-unused-entry", Members{"nobody@elsewhere.example"});
    for (const auto &[name, items] : all) {
        Members written;
        for (const std::string &item : items) written.push_back(with_paths(item, table));
        vstring key = vs(name);
        bigvstring value = big(joined(written, ","));
        ok = os_bigmake_database_entry(database, &key, &value, TRUE, 1, FALSE, 0) == 1 && ok;
    }
    os_close_database(database);
    return ok;
}

// Lays the case out over site-a, expands its queries and writes the blocks
// (as the model writes them) into out; false with a reason in out when the
// installation cannot be made.  Runs in a child process.
bool expand_case(const Case &c, size_t index, Installation &inst, std::string *out) {
    inst.lay_site_a();
    const std::string table = inst.table();
    // The options, ahead of site-a's own (the first occurrence counts).
    const std::string option_path = table + "/option.dat";
    std::string options = read_file(option_path);
    std::ostringstream head;
    head << "ALIAS_MAGIC=" << c.magic << "\nALIAS_DOMAINS=" << c.domains << "\nMAX_ALIAS_LEVELS=" << c.max_levels
         << "\nUSE_PERSONAL_ALIASES=" << c.use_personal << "\n";
    std::ofstream(option_path) << head.str() << options;
    // The local channel's subaddresstransfer.
    const std::string cnf_path = table + "/vorl.cnf";
    std::string cnf = read_file(cnf_path);
    const std::string channel_line = "l single_sys subaddresswild logging";
    const size_t at = cnf.find(channel_line);
    if (at == std::string::npos) {
        *out = "site-a's local channel line is not '" + channel_line + "'";
        return false;
    }
    static const char *const kTransfer[] = {"subaddressexact", "subaddresswild", "subaddressrelaxed"};
    cnf.replace(at, channel_line.size(), std::string("l single_sys ") + kTransfer[c.transfer] + " logging");
    std::ofstream(cnf_path) << cnf;
    // The alias file, the list files and the two databases.
    std::string aliases = "! generated aliases\n";
    for (const auto &[name, members] : c.alias_file) {
        Members written;
        for (const std::string &m : members) written.push_back(with_paths(m, table));
        aliases += name + ": " + joined(written, ", ") + "\n";
    }
    inst.write_table("generated_aliases", aliases);
    for (const auto &[name, lines] : c.lists) inst.write_table(name, joined(lines, "\n") + "\n");
    for (const std::string &name : c.locked) inst.write_table(name + "-LOCKED", "locked\n");
    inst.set_tailor("VORL_ALIAS_FILE", table + "/generated_aliases");
    inst.set_tailor("VORL_ALIAS_DATABASE", table + "/generated_system_aliases");
    inst.set_tailor("VORL_PERSONAL_ALIAS_DATABASE", table + "/generated_personal_aliases");
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    const ::testing::AssertionResult started = vorl::test::start_configuration();
    if (!started) {
        *out = started.message();
        return false;
    }
    if (mm_local_channel == nullptr || str(mm_local_channel->official_hostname) != kHost ||
        mm_local_channel->subaddresstransfer != c.transfer) {
        *out = "the local channel is not site-a's as the cases expect";
        return false;
    }
    if (!fill(alias_database, c.system, table) || !fill(personal_alias_database, c.personal, table)) {
        *out = "the alias databases cannot be written";
        return false;
    }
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

// The library's blocks for each case, from one child process per case
// (a few at a time: laying site-a out mostly waits for the disk).
std::vector<std::string> library_blocks(const std::vector<Case> &cases) {
    constexpr size_t kAtOnce = 6;
    std::vector<std::string> blocks(cases.size());
    for (size_t first = 0; first < cases.size(); first += kAtOnce) {
        const size_t end = std::min(cases.size(), first + kAtOnce);
        std::vector<std::unique_ptr<Installation>> installations;
        std::vector<pid_t> children;
        for (size_t i = first; i < end; ++i) {
            installations.push_back(std::make_unique<Installation>());
            Installation &inst = *installations.back();
            const pid_t pid = fork();
            if (pid == 0) {
                std::string out;
                const bool ok = expand_case(cases[i], i, inst, &out);
                std::ofstream(inst.root() + "/expansion_result") << (ok ? "" : "E ") << out << (ok ? "" : "\n");
                _exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        for (size_t i = first; i < end; ++i) {
            int status = 0;
            const bool exited = children[i - first] > 0 && waitpid(children[i - first], &status, 0) > 0 &&
                                WIFEXITED(status) && WEXITSTATUS(status) == 0;
            std::string text = read_file(installations[i - first]->root() + "/expansion_result");
            if (!exited && text.rfind("E ", 0) != 0)
                text = "E the child did not end normally (status " + std::to_string(status) + ")\n";
            blocks[i] = text;
        }
    }
    return blocks;
}

// ---- the generator ----

class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }
    template <class T>
    T one_of(const std::vector<T> &v) {
        return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
    }

    Case make(size_t index) {
        Case c;
        const std::string p = std::string(1, static_cast<char>('a' + index % 26)) + std::to_string(index / 26);
        c.context = !chance(25);
        c.magic = one_of<long>({98764321, 98764321, 4321, 4, 34, 43, 431, 314, 134, 413, 3, 1, 13, 41, 0, 5, 431});
        c.domains = one_of<int>({1, 1, 3, 5, 7, 2, 4, 6});
        c.max_levels = one_of<int>({10, 10, 10, 2, 3, 4, 6, 40});
        c.transfer = pick(3);
        c.use_personal = chance(80) ? 1 : 0;
        c.allowed = c.context ? one_of<int>({111, 111, 111, 109, 107, 110}) : 111;
        // Alias names: p + number, a few also as "name-*" and "name@host".
        const int n = 6 + pick(9);
        std::vector<std::string> names;
        for (int k = 0; k < n; ++k) names.push_back(p + "n" + std::to_string(k));
        auto member = [&](int self) -> std::string {
            switch (pick(12)) {
            case 0: return "u" + std::to_string(pick(50)) + "@ext.example";
            case 1: return p + "leaf" + std::to_string(pick(6));
            case 2: return one_of(names) + "+*";
            case 3: return "v" + std::to_string(pick(9)) + "+*@ext.example";
            case 4: return one_of(names) + "-*";
            case 5: return p + "off" + std::to_string(pick(4)) + "(NoMail)";
            case 6: return self >= 0 ? names[static_cast<size_t>(self)] : one_of(names);
            case 7: return "~" + one_of(names);
            default: return one_of(names);
            }
        };
        auto members = [&](int self) {
            Members m;
            const int count = 1 + pick(4);
            for (int j = 0; j < count; ++j) m.push_back(member(self));
            return m;
        };
        // Where each name is defined: the alias file, the system or the
        // personal database, sometimes two of them, sometimes nowhere.
        int list_number = 0;
        std::vector<std::string> targets; // names that some source defines
        for (int k = 0; k < n; ++k) {
            const int where = pick(10);
            std::string key = names[static_cast<size_t>(k)];
            targets.push_back(key);
            if (chance(15) && c.transfer >= 1) {
                key += "-*";
                targets.back() += std::string(1, kSubChar) + "t" + std::to_string(pick(3));
            } else if ((c.domains & 2) && c.context && chance(30)) {
                key += std::string("@") + kHost;
            }
            Members m = members(k);
            if (where >= 1 && chance(15)) {
                // A list kept in a list file: present, missing or locked.
                const std::string list = p + "list" + std::to_string(list_number++);
                const int kind = pick(5);
                if (kind != 0) {
                    std::vector<std::string> lines;
                    for (const std::string &x : members(k)) lines.push_back(chance(30) ? x + ", " + member(k) : x);
                    c.lists.emplace_back(list, lines);
                    if (kind == 1) c.locked.push_back(list);
                }
                m = {"<" + list};
            }
            if (where <= 3) c.alias_file.emplace_back(key, m);
            else if (where <= 6) c.personal.emplace_back(key, m);
            else c.system.emplace_back(key, m);
            if (chance(15)) c.system.emplace_back(names[static_cast<size_t>(k)], members(k));
        }
        dedupe(c);
        // A cycle of one to four aliases across the sources.
        const int length = 1 + pick(4);
        std::vector<std::string> cycle;
        for (int j = 0; j < length; ++j) cycle.push_back(p + "cy" + std::to_string(j));
        for (int j = 0; j < length; ++j) {
            Members m = {cycle[static_cast<size_t>((j + 1) % length)], member(-1)};
            if (chance(30)) m.push_back(cycle[static_cast<size_t>((j + 1) % length)]);
            Entries &into = *one_of<Entries *>({&c.alias_file, &c.system, &c.personal});
            into.emplace_back(cycle[static_cast<size_t>(j)], m);
        }
        // The wildcard, whose members carry the whole address.
        if ((c.domains & 4) && c.context && chance(60)) {
            Entries &into = *one_of<Entries *>({&c.alias_file, &c.system});
            into.emplace_back(std::string("*@") + kHost, Members{"*@fwd.example", "w+*@fwd.example"});
        }
        // The names expanded: plain, subaddressed, with "~".
        const int queries = 3 + pick(3);
        for (int q = 0; q < queries; ++q) {
            const int from = pick(10);
            std::string name = from < 6 ? one_of(targets) : from < 8 ? one_of(cycle) : one_of(names);
            if (chance(30)) name += std::string(1, kSubChar) + "s" + std::to_string(pick(5));
            if (chance(15)) name = "~" + name;
            c.queries.push_back({name, !chance(35)});
        }
        return c;
    }

  private:
    // A name may be defined once per source.
    static void dedupe(Case &c) {
        for (Entries *e : {&c.alias_file, &c.system, &c.personal}) {
            Entries kept;
            for (auto &entry : *e) {
                bool seen = false;
                for (const auto &k : kept) seen = seen || k.first == entry.first;
                if (!seen) kept.push_back(entry);
            }
            *e = kept;
        }
    }
    std::mt19937 rng_;
};

std::string describe(const Case &c) { return json(c); }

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
