// alias_bench.cc - expanding aliases and mailing lists, and checking an
// originator against a posting list, beside the same work done by an LMDB
// table, by postalias and by GMime.
//
// The installation is site-a (tests/support/site_a.h) with generated
// entries appended to its alias file:
//  - "blistN: <ROOT/table/bench_listN", a list kept in a file of N
//    addresses (N 1,000, 10,000, 100,000), one "mNNNNNNN@lists.example" a
//    line; no member is itself an alias;
//  - a 3-level tree of fan-out F (F 10, 20): "tF" lists F aliases, each of
//    them F aliases, each of those F final addresses
//    ("tFaIIbJJmKK@tree.example"): F^3 final addresses, 1 + F + F^2 + F^3
//    lookups.
// Site-a sets no ALIAS_MAGIC, so its start-up leaves the default.
//
// Cases (ours, then each peer beside it):
//  - expand_list/vorl/N, expand_tree/vorl/F: mmc_expand_alias without a
//    context (no reparse, no host variants) with ALIAS_MAGIC=4, the alias
//    file alone, and a callback that counts; items are final addresses.
//  - expand_list/vorl_default/N, expand_tree/vorl_default/F: the same with
//    the default ALIAS_MAGIC (98764321): every name is also looked up in
//    the personal and the system alias databases, which site-a does not
//    have, before the alias file.
//  - expand_list/lmdb/N, expand_tree/lmdb/F: a small recursive expander
//    over one LMDB table (liblmdb, linked into this program alone) that
//    holds the same aliases, key the name, value the members separated by
//    commas, in one read transaction a pass: each name is looked up; found,
//    its members are expanded one level down (at most 10 levels), else it
//    is handed to the same counting callback.  The list's value is "<" and
//    the list file's path, as in our alias file, and the expander reads
//    that file line by line with getline and splits the lines at commas,
//    so both sides read the same file and look every member up once.
//  - expand_list/postalias/N, expand_tree/postalias/F: postalias
//    (Debian's postfix package, found at run time) resolving the
//    same names level by level, one process per level (real time, fork to
//    waitpid of each): the names of a level go to "postalias -q -" on its
//    standard input, the values it prints give the names of the next
//    level, and a name it does not print is a final address.  Its hash
//    table is built once at set-up; a list's members are written into its
//    value (the peer has no list files at query time).  Reported, no goal.
//  - auth_list/vorl/N: mm_alias_keyword with "[auth_list] bench_listN" and
//    an originator that is not on the list, so the whole list is read:
//    each member parsed and rendered as local part and domain, compared
//    without regard to case.
//  - auth_list/gmime/N: the same list file read line by line with getline,
//    each line parsed with internet_address_list_parse and its mailbox
//    compared with the originator without regard to case (strcasecmp).
// The in-process rows are compared on CPU time (Google Benchmark's
// default); their wall time also holds what the system does for us, such
// as the flush to disk when FSYNC is set and a list file is closed.
// Counters: addresses (what one pass handed out or compared) and
// per_address (seconds per address, "164n" for 164 ns), which stays flat
// when the cost is linear in the members.
//
// Diagnostics: a case whose installation cannot be laid out or whose
// start-up fails (with mm_global_reply's text), or whose pass hands out a
// different number of addresses than the generator wrote, stops with
// SkipWithError; a missing postalias skips its rows naming the package.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <lmdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_files.h"
#include "bench_process.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/address/alias.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using bench_files::spill;

constexpr int kListSizes[] = {1000, 10000, 100000};
constexpr int kFanOuts[] = {10, 20};
constexpr int kMaxLevels = 10;  // the default MAX_ALIAS_LEVELS
constexpr const char *kOutsider = "outsider@elsewhere.example";

// ---- the generated aliases ---------------------------------------------------------

std::string two(int i) {
    char b[16];
    snprintf(b, sizeof b, "%02d", i);
    return b;
}

std::string list_member(int i) {
    char b[40];
    snprintf(b, sizeof b, "m%07d@lists.example", i);
    return b;
}

std::string list_name(int n) { return "blist" + std::to_string(n); }
std::string tree_name(int f) { return "t" + std::to_string(f); }

struct Alias {
    std::string name;
    std::vector<std::string> members;  // for a list: the one member "<path"
};

// The aliases of one tree, top first.
std::vector<Alias> tree_aliases(int f) {
    std::vector<Alias> out;
    const std::string top = tree_name(f);
    out.push_back({top, {}});
    for (int i = 1; i <= f; ++i) {
        const std::string mid = top + "a" + two(i);
        out[0].members.push_back(mid);
        Alias m{mid, {}};
        std::vector<Alias> leaves;
        for (int j = 1; j <= f; ++j) {
            const std::string leaf = mid + "b" + two(j);
            m.members.push_back(leaf);
            Alias l{leaf, {}};
            for (int k = 1; k <= f; ++k) l.members.push_back(leaf + "m" + two(k) + "@tree.example");
            leaves.push_back(std::move(l));
        }
        out.push_back(std::move(m));
        for (Alias &l : leaves) out.push_back(std::move(l));
    }
    return out;
}

// Our alias file's syntax: "name: m, m, m, m, \" and four more a line.
std::string alias_file_text(const std::vector<Alias> &aliases) {
    std::string s;
    for (const Alias &a : aliases) {
        s += a.name + ":";
        for (size_t i = 0; i < a.members.size(); ++i) {
            if (i > 0) s += i % 4 == 0 ? ", \\\n   " : ",";
            s += " " + a.members[i];
        }
        s += "\n";
    }
    return s;
}

// The peer's syntax: continuation lines begin with blanks.
std::string postalias_text(const std::vector<Alias> &aliases) {
    std::string s;
    for (const Alias &a : aliases) {
        s += a.name + ":";
        for (size_t i = 0; i < a.members.size(); ++i) {
            if (i > 0) s += i % 8 == 0 ? ",\n   " : ",";
            s += " " + a.members[i];
        }
        s += "\n";
    }
    return s;
}

// ---- the installation ------------------------------------------------------------------

struct World {
    std::string root, table, lmdb_path, peer_dir, error;
    int32_t default_magic = 0;
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    ~World() {
        if (env != nullptr) mdb_env_close(env);
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    std::string list_path(int n) const { return table + "/bench_list" + std::to_string(n); }
};

bool write_lmdb(World *w, const std::vector<Alias> &aliases) {
    if (mdb_env_create(&w->env) != 0 || mdb_env_set_mapsize(w->env, size_t(256) << 20) != 0) return false;
    if (mdb_env_open(w->env, w->lmdb_path.c_str(), MDB_NOSUBDIR, 0644) != 0) return false;
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(w->env, nullptr, 0, &txn) != 0) return false;
    if (mdb_dbi_open(txn, nullptr, 0, &w->dbi) != 0) {
        mdb_txn_abort(txn);
        return false;
    }
    for (const Alias &a : aliases) {
        std::string value;
        for (const std::string &m : a.members) value += (value.empty() ? "" : ", ") + m;
        MDB_val k{a.name.size(), const_cast<char *>(a.name.data())};
        MDB_val v{value.size(), value.data()};
        if (mdb_put(txn, w->dbi, &k, &v, 0) != 0) {
            mdb_txn_abort(txn);
            return false;
        }
    }
    return mdb_txn_commit(txn) == 0;
}

// Dates a file a minute back, so that the peer never sees a table older
// than its source.
void date_back(const std::string &path) {
    const timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

const std::string &postalias_path() {
    static const std::string path = bench_process::find_program({"/usr/sbin/postalias", "/usr/bin/postalias"});
    return path;
}

std::string peer_table(const World &w) { return "hash:" + w.peer_dir + "/aliases"; }

void lay_out(World *w) {
    char templ[] = "/tmp/vorl-alias-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        w->error = "mkdtemp failed";
        return;
    }
    w->root = templ;
    const vorl::test::SiteA site = vorl::test::write_site_a(w->root + "/site");
    if (site.tailor_file.empty()) {
        w->error = "write_site_a failed";
        return;
    }
    w->table = w->root + "/site/table";
    // Ours: the lists as "<path" entries; the LMDB table the same; the
    // peer's aliases the lists' members inline.
    std::vector<Alias> ours, peer;
    for (int n : kListSizes) {
        std::string text;
        Alias inline_list{list_name(n), {}};
        for (int i = 0; i < n; ++i) {
            text += list_member(i) + "\n";
            inline_list.members.push_back(list_member(i));
        }
        spill(w->list_path(n), text);
        ours.push_back({list_name(n), {"<" + w->list_path(n)}});
        peer.push_back(std::move(inline_list));
    }
    for (int f : kFanOuts)
        for (Alias &a : tree_aliases(f)) {
            peer.push_back(a);
            ours.push_back(std::move(a));
        }
    {
        if (!bench_files::append(w->table + "/aliases",
                                 "! Generated by the alias benchmark.\n" + alias_file_text(ours))) {
            w->error = "site-a's alias file cannot be appended to";
            return;
        }
    }
    w->error = bench_files::start_configuration(site.tailor_file);
    if (!w->error.empty()) return;
    w->default_magic = mm_master_table->alias_magic;
    w->lmdb_path = w->root + "/aliases.mdb";
    if (!write_lmdb(w, ours)) {
        w->error = "the LMDB table could not be written";
        return;
    }
    w->peer_dir = w->root + "/postalias";
    fs::create_directories(w->peer_dir);
    spill(w->peer_dir + "/main.cf", "");
    spill(w->peer_dir + "/aliases", postalias_text(peer));
    date_back(w->peer_dir + "/main.cf");
    date_back(w->peer_dir + "/aliases");
    // A peer that is missing only skips its rows; one that fails does too.
    if (!postalias_path().empty() &&
        !bench_process::run_quiet(postalias_path(), {"postalias", "-c", w->peer_dir, peer_table(*w)}))
        w->peer_dir.clear();
}

World &world() {
    static World w;
    static const bool done = [] {
        lay_out(&w);
        return true;
    }();
    (void)done;
    return w;
}

bool ready(benchmark::State &state) {
    if (!world().error.empty()) state.SkipWithError(world().error.c_str());
    return world().error.empty();
}

void set_counters(benchmark::State &state, int64_t addresses) {
    state.SetItemsProcessed(state.iterations() * addresses);
    state.counters["addresses"] = static_cast<double>(addresses);
    state.counters["per_address"] = benchmark::Counter(
        static_cast<double>(addresses), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- ours: the expansion ------------------------------------------------------------------

struct Count {
    int64_t n = 0;
    int64_t chars = 0;
};

void count_expansion(void *pcontext, const vstring *expansion) {
    Count *c = static_cast<Count *>(pcontext);
    ++c->n;
    c->chars += expansion->length;
}

int64_t expand_ours(const std::string &name) {
    vstring mbox;
    initstring(&mbox, name.data(), static_cast<int32_t>(name.size()));
    Count c;
    const int32_t r = mmc_expand_alias(nullptr, &mbox, &c, count_expansion);
    benchmark::DoNotOptimize(c.chars);
    return r == c.n ? c.n : -1;
}

void expand_vorl(benchmark::State &state, const std::string &name, int64_t expected, bool default_magic) {
    if (!ready(state)) return;
    mm_master_table->alias_magic = default_magic ? world().default_magic : 4;
    const int64_t got = expand_ours(name);
    if (got != expected) {
        state.SkipWithError(("mmc_expand_alias handed out " + std::to_string(got) + " addresses, not " +
                             std::to_string(expected))
                                .c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(expand_ours(name));
    set_counters(state, expected);
}

// ---- the LMDB expander ----------------------------------------------------------------------

struct LmdbExpander {
    MDB_txn *txn = nullptr;
    MDB_dbi dbi = 0;
    Count *count = nullptr;

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
        return s;
    }
    template <class Each>
    static void split(std::string_view value, Each each) {
        while (!value.empty()) {
            const size_t comma = value.find(',');
            const std::string_view item = trim(value.substr(0, comma));
            if (!item.empty()) each(item);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    void hand_out(std::string_view address) {
        vstring v;
        initstring(&v, address.data(), static_cast<int32_t>(std::min<size_t>(address.size(), VSTRING_CAPACITY)));
        count_expansion(count, &v);
    }
    void expand(std::string_view name, int level) {
        MDB_val k{name.size(), const_cast<char *>(name.data())}, v{};
        if (level >= kMaxLevels || mdb_get(txn, dbi, &k, &v) != 0) {
            if (level > 1) hand_out(name);
            return;
        }
        const std::string_view value(static_cast<const char *>(v.mv_data), v.mv_size);
        if (value.size() > 1 && value[0] == '<') {
            FILE *f = fopen(std::string(value.substr(1)).c_str(), "re");
            if (f == nullptr) return;
            char *line = nullptr;
            size_t cap = 0;
            while (getline(&line, &cap, f) >= 0) split(line, [&](std::string_view m) { expand(m, level + 1); });
            free(line);
            fclose(f);
            return;
        }
        split(value, [&](std::string_view m) { expand(m, level + 1); });
    }
};

int64_t expand_lmdb(const std::string &name) {
    Count c;
    LmdbExpander e;
    if (mdb_txn_begin(world().env, nullptr, MDB_RDONLY, &e.txn) != 0) return -1;
    e.dbi = world().dbi;
    e.count = &c;
    e.expand(name, 1);
    mdb_txn_abort(e.txn);
    benchmark::DoNotOptimize(c.chars);
    return c.n;
}

void expand_lmdb_case(benchmark::State &state, const std::string &name, int64_t expected) {
    if (!ready(state)) return;
    const int64_t got = expand_lmdb(name);
    if (got != expected) {
        state.SkipWithError(("the LMDB expander handed out " + std::to_string(got) + " addresses").c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(expand_lmdb(name));
    set_counters(state, expected);
}

// ---- postalias, level by level --------------------------------------------------------------

// Runs "postalias -c DIR -q - TABLE" with the file input on its standard
// input; its standard output, or false when it could not run.
bool query_postalias(const World &w, const std::string &input, std::string *out) {
    const int status = bench_process::run_capture(
        postalias_path(), {"postalias", "-c", w.peer_dir, "-q", "-", peer_table(w)}, out, input);
    // Exit 1 only says that some name was not found.
    return status == 0 || status == 1;
}

// One expansion through postalias: the names of each level on its
// standard input, the values it prints the next level's names.
int64_t expand_postalias(const World &w, const std::string &name) {
    const std::string input = w.peer_dir + "/names";
    std::vector<std::string> names{name};
    int64_t handed_out = 0;
    std::string out;
    for (int level = 1; !names.empty(); ++level) {
        if (level >= kMaxLevels) {
            handed_out += static_cast<int64_t>(names.size());
            break;
        }
        std::string text;
        for (const std::string &n : names) text += n + "\n";
        spill(input, text);
        if (!query_postalias(w, input, &out)) return -1;
        std::unordered_set<std::string_view> found;
        std::vector<std::string> next;
        for (std::string_view rest = out; !rest.empty();) {
            const size_t nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            const size_t tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            std::string_view key = line.substr(0, tab);
            if (!key.empty() && key.back() == ':') key.remove_suffix(1);
            found.insert(key);
            LmdbExpander::split(line.substr(tab + 1), [&](std::string_view m) { next.emplace_back(m); });
        }
        if (level > 1)
            for (const std::string &n : names) handed_out += found.count(n) == 0 ? 1 : 0;
        names = std::move(next);
    }
    return handed_out;
}

void expand_postalias_case(benchmark::State &state, const std::string &name, int64_t expected) {
    if (!ready(state)) return;
    if (postalias_path().empty()) {
        state.SkipWithError("postalias not installed (Debian package postfix, scripts/setup-packages)");
        return;
    }
    if (world().peer_dir.empty()) {
        state.SkipWithError("postalias could not build its hash table");
        return;
    }
    const int64_t got = expand_postalias(world(), name);
    if (got != expected) {
        state.SkipWithError(("postalias resolved " + std::to_string(got) + " final addresses").c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(expand_postalias(world(), name));
    set_counters(state, expected);
}

int64_t tree_size(int f) { return static_cast<int64_t>(f) * f * f; }

void BM_list_vorl(benchmark::State &s) {
    expand_vorl(s, list_name(int(s.range(0))), s.range(0), false);
}
void BM_list_vorl_default(benchmark::State &s) {
    expand_vorl(s, list_name(int(s.range(0))), s.range(0), true);
}
void BM_list_lmdb(benchmark::State &s) { expand_lmdb_case(s, list_name(int(s.range(0))), s.range(0)); }
void BM_list_postalias(benchmark::State &s) {
    expand_postalias_case(s, list_name(int(s.range(0))), s.range(0));
}
void BM_tree_vorl(benchmark::State &s) {
    expand_vorl(s, tree_name(int(s.range(0))), tree_size(int(s.range(0))), false);
}
void BM_tree_vorl_default(benchmark::State &s) {
    expand_vorl(s, tree_name(int(s.range(0))), tree_size(int(s.range(0))), true);
}
void BM_tree_lmdb(benchmark::State &s) {
    expand_lmdb_case(s, tree_name(int(s.range(0))), tree_size(int(s.range(0))));
}
void BM_tree_postalias(benchmark::State &s) {
    expand_postalias_case(s, tree_name(int(s.range(0))), tree_size(int(s.range(0))));
}

// ---- auth_list --------------------------------------------------------------------------------

// The values a lookup keeps for one alias, as mm_alias_keyword changes them.
struct KeywordValues {
    boolean receivedfor = TRUE, receivedfrom = FALSE;
    vstring sequence_file_name{};
    boolean sequence_prefix = FALSE, sequence_strip = FALSE;
    int32_t status_bits = MM_ALIAS_STATUS_PUBLIC;
    boolean originator_reply = FALSE;
    int32_t suppress_delivery = 0, suppress_read = 0;
    vstring private_name{}, moderator_address{}, username{}, list_tag{}, list_name{}, digest_delta{},
        envelope_from{};
    int32_t holdit = 0, delivery_receipt = 0;
    mm_sieve *sieve = nullptr;
    mm_header_addition_record *header_addition = nullptr;
    mm_alias_arguments arguments{};
};

struct AuthContext {
    std::unique_ptr<mm_context> context = std::make_unique<mm_context>();
    mm_channel channel{};
    char name[MM_ALIAS_KEYWORD_WIDTH + 1] = {};
    AuthContext() {
        memset(channel.chancode, ' ', sizeof channel.chancode);
        memcpy(channel.chancode, "tcp_local", 9);
        context->mm_source_channel = &channel;
        const char keyword[] = "auth_list";
        mm_alias_keyword_name(keyword, static_cast<int32_t>(sizeof keyword - 1), name);
    }
    int32_t check(const std::string &list, const char *originator) {
        initstrings(&context->mm_mapped_return_address, originator);
        vstring argument;
        initstring(&argument, list.data(), static_cast<int32_t>(list.size()));
        KeywordValues v;
        return mm_alias_keyword(context.get(), name, &argument, FALSE, &v.receivedfor, &v.receivedfrom,
                                &v.sequence_file_name, &v.sequence_prefix, &v.sequence_strip, &v.status_bits,
                                &v.originator_reply, &v.suppress_delivery, &v.suppress_read, &v.private_name,
                                &v.moderator_address, &v.username, &v.list_tag, &v.list_name, &v.digest_delta,
                                &v.envelope_from, &v.holdit, &v.delivery_receipt, &v.sieve, &v.header_addition,
                                FALSE, &v.arguments);
    }
};

void BM_auth_vorl(benchmark::State &state) {
    if (!ready(state)) return;
    const int n = int(state.range(0));
    const std::string list = world().list_path(n);
    AuthContext a;
    // The last member is found after the whole list; an outsider is not.
    if (a.check(list, list_member(n - 1).c_str()) != MM_KEYWORD_APPLIED ||
        a.check(list, kOutsider) != MM_KEYWORD_REFUSED) {
        state.SkipWithError("auth_list did not find the last member, or found the outsider");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(a.check(list, kOutsider));
    set_counters(state, n);
}

GMimeParserOptions *gmime_options() {
    static GMimeParserOptions *options = [] {
        g_mime_init();
        return g_mime_parser_options_new();
    }();
    return options;
}

// Whether the originator is on the list file, and how many lines were read.
bool gmime_on_list(const std::string &path, const char *originator, int64_t *lines) {
    *lines = 0;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    char *line = nullptr;
    size_t cap = 0;
    bool on = false;
    while (!on && getline(&line, &cap, f) >= 0) {
        ++*lines;
        InternetAddressList *list = internet_address_list_parse(gmime_options(), line);
        if (list == nullptr) continue;
        if (internet_address_list_length(list) > 0) {
            InternetAddress *a = internet_address_list_get_address(list, 0);
            if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
                const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
                on = addr != nullptr && strcasecmp(addr, originator) == 0;
            }
        }
        g_object_unref(list);
    }
    free(line);
    fclose(f);
    return on;
}

void BM_auth_gmime(benchmark::State &state) {
    if (!ready(state)) return;
    const int n = int(state.range(0));
    const std::string list = world().list_path(n);
    int64_t lines = 0;
    if (!gmime_on_list(list, list_member(n - 1).c_str(), &lines) || lines != n ||
        gmime_on_list(list, kOutsider, &lines)) {
        state.SkipWithError("GMime did not find the last member, or found the outsider");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(gmime_on_list(list, kOutsider, &lines));
    set_counters(state, n);
}

void list_args(benchmark::internal::Benchmark *b) {
    for (int n : kListSizes) b->Arg(n);
}
void tree_args(benchmark::internal::Benchmark *b) {
    for (int f : kFanOuts) b->Arg(f);
}

}  // namespace

#define ALIAS_ROW(fn, name, args, unit) BENCHMARK(fn)->Name(name)->Apply(args)->Unit(unit)
ALIAS_ROW(BM_list_vorl, "expand_list/vorl", list_args, benchmark::kMicrosecond);
ALIAS_ROW(BM_list_lmdb, "expand_list/lmdb", list_args, benchmark::kMicrosecond);
ALIAS_ROW(BM_list_vorl_default, "expand_list/vorl_default", list_args, benchmark::kMicrosecond);
ALIAS_ROW(BM_list_postalias, "expand_list/postalias", list_args, benchmark::kMillisecond)->UseRealTime();
ALIAS_ROW(BM_tree_vorl, "expand_tree/vorl", tree_args, benchmark::kMicrosecond);
ALIAS_ROW(BM_tree_lmdb, "expand_tree/lmdb", tree_args, benchmark::kMicrosecond);
ALIAS_ROW(BM_tree_vorl_default, "expand_tree/vorl_default", tree_args, benchmark::kMicrosecond);
ALIAS_ROW(BM_tree_postalias, "expand_tree/postalias", tree_args, benchmark::kMillisecond)->UseRealTime();
ALIAS_ROW(BM_auth_vorl, "auth_list/vorl", list_args, benchmark::kMicrosecond);
ALIAS_ROW(BM_auth_gmime, "auth_list/gmime", list_args, benchmark::kMicrosecond);
