// alias_model_cases.h - installations of generated aliases, the
// description the alias expansion model (alias_expansion_model.py) reads,
// and the model's answer, for the tests that compare an expansion with it.
//
// A Case is one installation over site-a: ALIAS_MAGIC, ALIAS_DOMAINS,
// MAX_ALIAS_LEVELS, USE_PERSONAL_ALIASES, the local channel's
// subaddresstransfer, the alias file, the system and personal alias
// databases, list files (some locked) and the names to expand.  json gives
// the model's description of it, run_model the model's blocks ("Q", "A",
// "R" lines per query).  lay_out_case lays a case out and starts the
// configuration on it; blocks_in_children runs a body per case in child
// processes and gathers what each wrote.  Generator makes seeded cases:
// trees, shared sub-lists, cycles of one to four aliases across the
// sources, subaddressed names, names with the host, list files, the
// wildcard, MAIL_OFF members and members that list their own alias.
#ifndef VORL_TESTS_ADDRESS_ALIAS_MODEL_CASES_H
#define VORL_TESTS_ADDRESS_ALIAS_MODEL_CASES_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/address/alias.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/strings.h"

namespace vorl::test::alias_model {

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
    bool file_unfound_top = false; // the top name found nowhere is handed out (a router files it)
    Entries alias_file, system, personal;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists; // name, lines
    std::vector<std::string> locked;
    std::vector<Query> queries;
};

// ---- the description the model reads ----

inline std::string json_string(const std::string &s) {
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

inline std::string json_list(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

inline std::string json(const Case &c) {
    std::ostringstream o;
    o << "{\"magic\":" << c.magic << ",\"domains\":" << c.domains << ",\"max_levels\":" << c.max_levels
      << ",\"transfer\":" << c.transfer << ",\"use_personal\":" << c.use_personal << ",\"sub_char\":\""
      << kSubChar << "\",\"mail_off\":\"(NOMAIL)\",\"host\":\"" << kHost
      << "\",\"context\":" << (c.context ? "true" : "false") << ",\"allowed\":" << c.allowed
      << ",\"budget\":" << c.budget << (c.file_unfound_top ? ",\"file_unfound_top\":true" : "")
      << ",\"alias_file\":[";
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
inline ::testing::AssertionResult run_model(const std::vector<Case> &cases, const std::string &dir,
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

// ---- the case laid out ----

inline std::string joined(const Members &members, const char *separator) {
    std::string out;
    for (size_t i = 0; i < members.size(); ++i) out += (i ? separator : "") + members[i];
    return out;
}

// A "<list" member names a list file of the table directory.
inline std::string with_paths(const std::string &member, const std::string &table) {
    return member.size() > 1 && member[0] == '<' ? "<" + table + "/" + member.substr(1) : member;
}

inline bool fill(os_databases database, const Entries &entries, const std::string &table) {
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

// Lays the case out over site-a in inst and starts the configuration on
// it: the options ahead of site-a's own, the local channel's
// subaddresstransfer (and local_extra, further keywords of its channel
// line), the alias file, the list files and the two alias databases;
// false with a reason in out when the installation cannot be made.
inline bool lay_out_case(const Case &c, Installation &inst, std::string *out, const std::string &local_extra = "") {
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
    cnf.replace(at, channel_line.size(),
                std::string("l single_sys ") + kTransfer[c.transfer] + " logging" + local_extra);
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
    return true;
}

// The blocks that body writes for each case (its index and a fresh
// installation given), from one child process per case (a few at a time:
// laying site-a out mostly waits for the disk).  A body that returns false
// gives "E " and its text; a child that does not end normally says so.
using CaseBody = std::function<bool(const Case &c, size_t index, Installation &inst, std::string *out)>;
inline std::vector<std::string> blocks_in_children(const std::vector<Case> &cases, const CaseBody &body) {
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
                const bool ok = body(cases[i], i, inst, &out);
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

// Seeded random installations (see alias_expansion_model_test.cc).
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

inline std::string describe(const Case &c) { return json(c); }

}  // namespace vorl::test::alias_model

#endif
