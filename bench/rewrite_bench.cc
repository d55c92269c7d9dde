// rewrite_bench.cc - rewriting domains through the rewrite rules, beside
// the same key probes on an LMDB table and beside postmap -q on an lmdb:
// table of the same rules.
//
// The rule set of N rules (N 1,000 or 10,000) is generated: N/2 exact host
// rules "hIIIII.zJJJJ.bench.example", N/2 - 1 subdomain rules
// ".zJJJJ.bench.example" and one ".bench.example".  The 10,000 domains are
// the same at both sizes in shape: a quarter are exact hosts of the set
// (one probe), a quarter hosts of a zone (a miss, then the zone), a quarter
// one label deeper (two misses, then the zone) and a quarter in a zone no
// rule names (two misses, then ".bench.example"): 22,500 probes in all.
// Every tenth domain is written in upper case.  Each domain is rewritten
// as routing does: the domain itself, then each of its suffixes from a "."
// (".zJJJJ.bench.example", ".bench.example", ...), with the labels cut off
// as the host, until a rule applies.
//
// Cases (ours, then the peer, each beside the other):
//  - rewrite_config/vorl/N: the rules appended to site-a's rule include
//    file and loaded by mm_init (domain_hash and the string pool), with
//    USE_DOMAIN_DATABASE=0; rewrite_domain with nowild per probe, the
//    template expanded into mailbox, host and route.
//  - rewrite_config/lmdb/N: the same key sequence on an LMDB table (one
//    read transaction a pass) from the folded pattern plus the copy byte 0,
//    as domain_hash stores it, to the template; on a hit the template is
//    expanded trivially: $U, $H and $D substituted, every other character
//    copied.
//  - rewrite_database/vorl/N beside /lmdb/N: the same, with site-a's own
//    rules only in the configuration, the N rules in the domain database
//    and USE_DOMAIN_DATABASE=1: each probe misses domain_hash and reads
//    the database.
//  - rewrite_template/vorl/LEN beside /lmdb/LEN: 1,000 rules whose
//    templates are padded with literal text to LEN characters (32, 128,
//    240), to show the cost linear in the template's length.
//  - rewrite_process/vorl/N beside /postmap/N: one process, timed from
//    fork to waitpid (real time).  Ours: a forked child runs mm_init and
//    rewrites the 10,000 domains once.  The peer: fork, exec postmap -c DIR
//    -q - lmdb:DIR/rules (built at set-up with postmap -c DIR lmdb:...),
//    the same key sequence written to its standard input, its output to
//    /dev/null.
// The in-process cases run in a forked child each iteration: the child
// loads its table untimed, rewrites the domains once to warm up, then
// times kPasses passes and reports their mean (manual time).  Counters:
// rules, probes, ns_per_domain, ns_per_probe, template_chars.
//
// Diagnostics: a case whose installation cannot be laid out, whose
// start-up fails (with mm_global_reply's text) or whose pass applies a
// different number of rules or probes than the generator expects stops
// with SkipWithError; a missing postmap or lmdb map type skips its row.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "bench_process.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/address/rewrite.h"
#include "vorl/config/master.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

namespace fs = std::filesystem;
using bench_process::in_child;
using bench_process::now_ns;

constexpr int kDomains = 10000;
constexpr int kPasses = 5;
constexpr int kTemplateRules = 1000;

// ---------------------------------------------------------------------
// The workload

struct Rule {
    std::string pattern, tmpl;
};

struct Domain {
    std::string mbox, name;
};

// Pads the template with literal text after its "@" to len characters.
std::string padded(const std::string &t, size_t len) {
    if (len <= t.size()) return t;
    const size_t at = t.find('@') + 1;
    std::string pad;
    for (size_t i = 0; pad.size() < len - t.size(); ++i) pad += i % 8 == 7 ? '.' : static_cast<char>('a' + i % 8);
    return t.substr(0, at) + pad + t.substr(at);
}

std::string printed(const char *fmt, int a, int b = 0, int c = 0) {
    char buf[128];
    snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// The N rules; template_len 0 keeps the templates as generated.
std::vector<Rule> make_rules(int n, size_t template_len) {
    const int hosts = n / 2, zones = n / 2 - 1;
    std::vector<Rule> rules;
    for (int i = 0; i < hosts; ++i)
        rules.push_back({printed("h%05d.z%04d.bench.example", i, i % zones),
                         padded(printed("$U@mail-%05d.bench.example", i), template_len)});
    for (int j = 0; j < zones; ++j)
        rules.push_back({printed(".z%04d.bench.example", j),
                         padded(printed("$U%%$H@gw-%04d.bench.example", j), template_len)});
    rules.push_back({".bench.example", padded("$U%$H@relay.bench.example", template_len)});
    return rules;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string recased(std::string_view s, char (*to)(char)) {
    std::string out(s);
    for (char &c : out) c = to(c);
    return out;
}

// The 10,000 domains for a rule set of n rules (see the top of the file).
std::vector<Domain> make_domains(int n) {
    const int hosts = n / 2, zones = n / 2 - 1;
    std::mt19937 rng(25);
    std::vector<Domain> out;
    for (int k = 0; k < kDomains; ++k) {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(hosts));
        const int j = static_cast<int>(rng() % static_cast<unsigned>(zones));
        std::string name;
        switch (k % 4) {
        case 0: name = printed("h%05d.z%04d.bench.example", i, i % zones); break;
        case 1: name = printed("u%05d.z%04d.bench.example", k, j); break;
        case 2: name = printed("v%05d.u%05d.z%04d.bench.example", k, k, j); break;
        default: name = printed("w%05d.q%04d.bench.example", k, j); break;
        }
        out.push_back({printed("user%05d", k), k % 10 == 9 ? recased(name, upper) : name});
    }
    return out;
}

// Where the probes of a domain start: 0, then each ".".
template <class F>
bool for_each_suffix(const std::string &name, F probe) {
    for (size_t at = 0; at != std::string::npos; at = name.find('.', at + 1))
        if (probe(at)) return true;
    return false;
}

// The keys probed, in order, up to each domain's first rule: the oracle of
// every side's counts and the peer process's input.
std::vector<std::string> probe_sequence(const std::vector<Rule> &rules, const std::vector<Domain> &domains) {
    std::unordered_set<std::string> patterns;
    for (const Rule &r : rules) patterns.insert(r.pattern);
    std::vector<std::string> keys;
    for (const Domain &d : domains)
        for_each_suffix(d.name, [&](size_t at) {
            keys.push_back(d.name.substr(at));
            return patterns.count(recased(keys.back(), lower)) > 0;
        });
    return keys;
}

// ---------------------------------------------------------------------
// One pass of each side

struct PassResult {
    int64_t applied = 0, probes = 0, chars = 0;
};

// rewrite_domain on every domain, suffix after suffix.
PassResult vorl_pass(const std::vector<Domain> &domains) {
    PassResult r;
    rewrite_state st{};
    st.envelope = TRUE;
    st.location = from_right_side;
    vstring mbox, host, route, chan, err, ih, id, il{};
    for (const Domain &d : domains) {
        initstring(&mbox, d.mbox.data(), static_cast<int32_t>(d.mbox.size()));
        const bool hit = for_each_suffix(d.name, [&](size_t at) {
            ++r.probes;
            initstring(&ih, d.name.data(), static_cast<int32_t>(at));
            initstring(&id, d.name.data() + at, static_cast<int32_t>(d.name.size() - at));
            boolean rescan = FALSE, changed = FALSE;
            return rewrite_domain(&mbox, &host, &route, &chan, &err, &ih, &id, &il, &rescan, &changed, nowild,
                                  &st) != FALSE;
        });
        if (!hit) continue;
        ++r.applied;
        r.chars += mbox.length + host.length + route.length;
    }
    return r;
}

// The trivial expansion: $U, $H and $D substituted, the rest copied, cut
// at 252 characters as a counted string would be.
size_t expand_trivially(std::string_view t, std::string_view mbox, std::string_view host, std::string_view domain,
                        char *out) {
    size_t n = 0;
    auto put = [&](std::string_view s) {
        for (char c : s)
            if (n < VSTRING_CAPACITY) out[n++] = c;
    };
    for (size_t i = 0; i < t.size(); ++i) {
        const char next = i + 1 < t.size() ? t[i + 1] : '\0';
        if (t[i] == '$' && (next == 'U' || next == 'H' || next == 'D')) {
            put(next == 'U' ? mbox : next == 'H' ? host : domain);
            ++i;
        } else {
            put(t.substr(i, 1));
        }
    }
    return n;
}

struct Lmdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    ~Lmdb() {
        if (env != nullptr) mdb_env_close(env);
    }
    bool open(const std::string &path, unsigned flags) {
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t(256) << 20) != 0) return false;
        if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | flags, 0644) != 0) return false;
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(env, nullptr, flags & MDB_RDONLY, &txn) != 0) return false;
        const bool ok = mdb_dbi_open(txn, nullptr, 0, &dbi) == 0;
        return mdb_txn_commit(txn) == 0 && ok;
    }
};

// The same probes on the LMDB table: folded suffix plus byte 0.
PassResult lmdb_pass(const Lmdb &db, const std::vector<Domain> &domains) {
    PassResult r;
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn) != 0) return r;
    char key[VSTRING_CAPACITY + 2], out[VSTRING_CAPACITY];
    for (const Domain &d : domains) {
        const bool hit = for_each_suffix(d.name, [&](size_t at) {
            ++r.probes;
            const size_t len = d.name.size() - at;
            if (len >= VSTRING_CAPACITY) return false;
            for (size_t i = 0; i < len; ++i) key[i] = lower(d.name[at + i]);
            key[len] = '\0';
            MDB_val k{len + 1, key}, v{};
            if (mdb_get(txn, db.dbi, &k, &v) != 0) return false;
            const std::string_view name = d.name;
            r.chars += static_cast<int64_t>(expand_trivially({static_cast<const char *>(v.mv_data), v.mv_size}, d.mbox,
                                                             name.substr(0, at), name.substr(at), out));
            return true;
        });
        r.applied += hit;
    }
    mdb_txn_abort(txn);
    return r;
}

// ---------------------------------------------------------------------
// The installations

enum class Where { config, database };

struct Site {
    std::string root, tailor, lmdb_path, peer_dir, error;
    std::vector<Rule> rules;
    std::vector<Domain> domains;
    std::vector<std::string> keys;
    int64_t template_chars = 0;
    ~Site() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

void append(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string rule_lines(const std::vector<Rule> &rules) {
    std::string text;
    for (const Rule &r : rules) text += r.pattern + " " + r.tmpl + "\n";
    return text;
}

bool write_lmdb(const std::string &path, const std::vector<Rule> &rules) {
    Lmdb db;
    if (!db.open(path, 0)) return false;
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(db.env, nullptr, 0, &txn) != 0) return false;
    for (const Rule &r : rules) {
        std::string key = r.pattern + '\0';
        MDB_val k{key.size(), key.data()}, v{r.tmpl.size(), const_cast<char *>(r.tmpl.data())};
        if (mdb_put(txn, db.dbi, &k, &v, 0) != 0) {
            mdb_txn_abort(txn);
            return false;
        }
    }
    return mdb_txn_commit(txn) == 0;
}

// The rules stored in the domain database, in a child that reads the
// installation's tailor file.
bool fill_domain_database(const std::string &tailor, const std::vector<Rule> &rules) {
    int ok = 0;
    if (!in_child(
            [&] {
                vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
                for (const Rule &r : rules) {
                    vstring k, v;
                    initstring(&k, r.pattern.data(), static_cast<int32_t>(r.pattern.size()));
                    initstring(&v, r.tmpl.data(), static_cast<int32_t>(r.tmpl.size()));
                    if (os_make_database_entry(domain_database, &k, &v, TRUE, 0, FALSE, 0) != 1) return 0;
                }
                os_close_database(domain_database);
                return 1;
            },
            &ok))
        return false;
    return ok == 1;
}

const std::string &postmap_path() {
    static const std::string path = bench_process::find_program({"/usr/sbin/postmap", "/usr/bin/postmap"});
    return path;
}

// DIR/main.cf (empty) and DIR/rules, built into DIR/rules.lmdb; empty
// when done, else what failed.
std::string write_peer_table(const std::string &dir, const std::vector<Rule> &rules) {
    if (postmap_path().empty()) return "postmap not installed (scripts/setup-packages)";
    fs::create_directories(dir);
    append(dir + "/main.cf", "");
    append(dir + "/rules", rule_lines(rules));
    if (!bench_process::run_quiet(postmap_path(), {"postmap", "-c", dir, "lmdb:" + dir + "/rules"}))
        return "postmap -c DIR lmdb:DIR/rules failed (postfix-lmdb, scripts/setup-packages)";
    return "";
}

// Site-a with the generated rules where the case puts them.
void lay_out(Site &s, Where where, int n, size_t template_len) {
    char templ[] = "/tmp/vorl-rewrite-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        s.error = "mkdtemp failed";
        return;
    }
    s.root = templ;
    vorl::test::SiteA a = vorl::test::write_site_a(s.root + "/site");
    if (a.tailor_file.empty()) {
        s.error = "write_site_a failed";
        return;
    }
    s.rules = make_rules(n, template_len);
    s.domains = make_domains(n);
    s.keys = probe_sequence(s.rules, s.domains);
    for (const Rule &r : s.rules) s.template_chars += static_cast<int64_t>(r.tmpl.size());
    const std::string table = s.root + "/site/table";
    s.tailor = a.tailor_file;
    append(table + "/option.dat", where == Where::config ? "USE_DOMAIN_DATABASE=0\n" : "USE_DOMAIN_DATABASE=1\n");
    if (where == Where::config) {
        append(table + "/site_rules.cnf", rule_lines(s.rules));
    } else {
        a.tailor.emplace_back("VORL_DOMAIN_DATABASE", table + "/domain");
        if (!vorl::test::write_tailor_file(s.tailor, a.tailor) || !fill_domain_database(s.tailor, s.rules)) {
            s.error = "the domain database could not be written";
            return;
        }
    }
    s.lmdb_path = s.root + "/rules.mdb";
    if (!write_lmdb(s.lmdb_path, s.rules)) s.error = "the LMDB table could not be written";
    s.peer_dir = s.root + "/postmap";
}

const Site &site(Where where, int n, size_t template_len) {
    static std::map<std::tuple<Where, int, size_t>, std::unique_ptr<Site>> sites;
    std::unique_ptr<Site> &s = sites[{where, n, template_len}];
    if (!s) {
        s = std::make_unique<Site>();
        lay_out(*s, where, n, template_len);
    }
    return *s;
}

// ---------------------------------------------------------------------
// Children and the cases

struct ChildReport {
    int64_t ns = 0;  // mean of the timed passes
    PassResult pass;
    int32_t ok = 0;
    int32_t chain_max = 0;    // domain_hash's longest chain (ours)
    double chain_mean = 0;    // its names per non-empty bucket
    char text[256] = {};
};

void fail(ChildReport *r, const char *what) {
    snprintf(r->text, sizeof r->text, "%s: %.*s", what, mm_global_reply.rp_line.length, mm_global_reply.rp_line.body);
}

template <class Pass>
ChildReport timed_passes(Pass pass) {
    ChildReport r;
    r.pass = pass();
    const int64_t t0 = now_ns();
    for (int i = 0; i < kPasses; ++i) benchmark::DoNotOptimize(pass());
    r.ns = (now_ns() - t0) / kPasses;
    r.ok = 1;
    return r;
}

bool start_up(const Site &s, ChildReport *r) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, s.tailor.c_str());
    unsetenv("VORL_CONFIG_DATA");
    if (mm_init() == RP_OK) return true;
    fail(r, "mm_init failed");
    return false;
}

ChildReport child_vorl(const Site &s) {
    ChildReport r;
    if (!start_up(s, &r)) return r;
    r = timed_passes([&] { return vorl_pass(s.domains); });
    const mm_master_record *m = mm_master_table;
    int32_t names = 0;
    double full = 0, chained = 0;
    sy_statistics(m->domain_hash, m->domain_hash_size, &names, &full, &chained, &r.chain_mean, &r.chain_max);
    return r;
}

ChildReport child_lmdb(const Site &s) {
    ChildReport r;
    Lmdb db;
    if (!db.open(s.lmdb_path, MDB_RDONLY)) {
        snprintf(r.text, sizeof r.text, "the LMDB table did not open");
        return r;
    }
    return timed_passes([&] { return lmdb_pass(db, s.domains); });
}

bool site_ready(benchmark::State &state, const Site &s) {
    if (!s.error.empty()) state.SkipWithError(s.error.c_str());
    return s.error.empty();
}

// The counts a pass must reach: every domain applied, the oracle's probes.
bool check_pass(benchmark::State &state, const Site &s, const PassResult &p) {
    if (p.applied == kDomains && p.probes == static_cast<int64_t>(s.keys.size())) return true;
    const std::string why = "applied " + std::to_string(p.applied) + " of " + std::to_string(kDomains) + " with " +
                            std::to_string(p.probes) + " probes, expected " + std::to_string(s.keys.size());
    state.SkipWithError(why.c_str());
    return false;
}

void set_counters(benchmark::State &state, const Site &s, double total_ns) {
    state.counters["rules"] = static_cast<double>(s.rules.size());
    state.counters["probes"] = static_cast<double>(s.keys.size());
    state.counters["template_chars"] = static_cast<double>(s.template_chars) / static_cast<double>(s.rules.size());
    if (state.iterations() == 0 || total_ns <= 0) return;
    const double per_pass = total_ns / static_cast<double>(state.iterations());
    state.counters["ns_per_domain"] = per_pass / kDomains;
    state.counters["ns_per_probe"] = per_pass / static_cast<double>(s.keys.size());
}

// Each iteration a child that loads its table and times its passes.
template <class Child>
void in_process_case(benchmark::State &state, const Site &s, Child child) {
    if (!site_ready(state, s)) return;
    double total_ns = 0;
    for (auto _ : state) {
        ChildReport r;
        if (!in_child([&] { return child(s); }, &r) || !r.ok) {
            state.SkipWithError((std::string("the child failed: ") + r.text).c_str());
            return;
        }
        if (!check_pass(state, s, r.pass)) return;
        state.SetIterationTime(static_cast<double>(r.ns) / 1e9);
        total_ns += static_cast<double>(r.ns);
        if (r.chain_max > 0) {
            state.counters["chain_max"] = r.chain_max;
            state.counters["chain_mean"] = r.chain_mean;
        }
    }
    set_counters(state, s, total_ns);
}

int rules_arg(const benchmark::State &state) { return static_cast<int>(state.range(0)); }
size_t len_arg(const benchmark::State &state) { return static_cast<size_t>(state.range(0)); }

void BM_config_vorl(benchmark::State &state) {
    in_process_case(state, site(Where::config, rules_arg(state), 0), child_vorl);
}
void BM_config_lmdb(benchmark::State &state) {
    in_process_case(state, site(Where::config, rules_arg(state), 0), child_lmdb);
}
void BM_database_vorl(benchmark::State &state) {
    in_process_case(state, site(Where::database, rules_arg(state), 0), child_vorl);
}
void BM_database_lmdb(benchmark::State &state) {
    in_process_case(state, site(Where::database, rules_arg(state), 0), child_lmdb);
}
void BM_template_vorl(benchmark::State &state) {
    in_process_case(state, site(Where::config, kTemplateRules, len_arg(state)), child_vorl);
}
void BM_template_lmdb(benchmark::State &state) {
    in_process_case(state, site(Where::config, kTemplateRules, len_arg(state)), child_lmdb);
}

// Ours as one process: start-up and one pass.
void BM_process_vorl(benchmark::State &state) {
    const Site &s = site(Where::config, rules_arg(state), 0);
    if (!site_ready(state, s)) return;
    for (auto _ : state) {
        ChildReport r;
        const bool ran = in_child(
            [&] {
                ChildReport c;
                if (!start_up(s, &c)) return c;
                c.pass = vorl_pass(s.domains);
                c.ok = 1;
                return c;
            },
            &r);
        if (!ran || !r.ok) {
            state.SkipWithError((std::string("the child failed: ") + r.text).c_str());
            return;
        }
        if (!check_pass(state, s, r.pass)) return;
    }
    set_counters(state, s, 0);
}

void BM_process_postmap(benchmark::State &state) {
    const Site &s = site(Where::config, rules_arg(state), 0);
    if (!site_ready(state, s)) return;
    static std::map<int, std::string> prepared;  // the peer table's error, by size
    if (!prepared.count(rules_arg(state))) prepared[rules_arg(state)] = write_peer_table(s.peer_dir, s.rules);
    if (!prepared[rules_arg(state)].empty()) {
        state.SkipWithError(prepared[rules_arg(state)].c_str());
        return;
    }
    std::string input;
    for (const std::string &k : s.keys) input += k + "\n";
    const std::vector<std::string> argv = {"postmap", "-c", s.peer_dir, "-q", "-", "lmdb:" + s.peer_dir + "/rules"};
    for (auto _ : state)
        if (!bench_process::run_quiet(postmap_path(), argv, &input)) {
            state.SkipWithError("postmap -q - lmdb:FILE failed");
            return;
        }
    set_counters(state, s, 0);
}

}  // namespace

BENCHMARK(BM_config_vorl)->Name("rewrite_config/vorl")
    ->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_config_lmdb)->Name("rewrite_config/lmdb")
    ->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_database_vorl)->Name("rewrite_database/vorl")
    ->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_database_lmdb)->Name("rewrite_database/lmdb")
    ->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_template_vorl)->Name("rewrite_template/vorl")
    ->Arg(32)->Arg(128)->Arg(240)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_template_lmdb)->Name("rewrite_template/lmdb")
    ->Arg(32)->Arg(128)->Arg(240)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_process_vorl)->Name("rewrite_process/vorl")
    ->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_process_postmap)->Name("rewrite_process/postmap")
    ->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
