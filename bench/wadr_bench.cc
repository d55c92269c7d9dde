// wadr_bench.cc - the recipients of one message taken through mmc_wadr, at
// 1,000, 10,000 and 100,000 recipients, beside the same lookups made by
// postalias and postmap (Debian's postfix package, found at run time).
//
// The installation is site-a (tests/support/site_a.h) with generated lists
// appended to its alias file: "wlistN: <ROOT/table/wadr_listN", a list
// kept in a file of N addresses "mNNNNNNN@lists.example", one a line; and
// its system and personal alias databases written from the fixture's
// entries, as the test kit writes them.  Site-a's own mappings stay as
// they are but for its refusal of relaying from tcp_local back out through
// it, which would refuse the list and remote mixes: its SEND_ACCESS and
// ORIG_SEND_ACCESS tables are the access table, its FORWARD table the
// forward mapping.  The tailor file names the
// domain database in the table directory, as an installation does, but
// none is made there; USE_DOMAIN_DATABASE keeps its default, so the
// rewrite rules look for it.  The generated local users are no accounts of this
// machine, so the local channel's validatelocal is set to 0 (no user
// check) after start-up.
//
// Mixes (N recipients of one message from tcp_local, the sender
// "bench-sender@site-a.example"):
//  - local: N addresses "uNNNNNNN@site-a.example", none of them an alias:
//    each is routed to the local channel, looked up in the alias file (the
//    alias databases switched off: USE_ALIAS_DATABASE 0 and
//    USE_PERSONAL_ALIASES 0) and not found, passed through the forward
//    mapping and the access mappings and filed.
//  - local_db: the same addresses with the alias databases on, as
//    ALIAS_MAGIC's default order has them: the personal alias database,
//    the system alias database, then the alias file.
//  - list: one address "wlistN@site-a.example", the list of N members
//    (found in the alias file; the databases off, as for local): the list
//    file is read and each member routed to tcp_local, passed through the
//    forward mapping and the access mappings and filed.
//  - remote: N addresses "rNNNNNNN@dNNN.remote.example" on 997 domains,
//    each routed to tcp_local, passed through the forward mapping and the
//    access mappings and filed.
//
// Cases (ours, then the peer beside it):
//  - MIX/vorl/N: on one submission context, mmc_winit, the recipients
//    through mmc_wadr (no original address; the context adds the To line,
//    as mmc_winit leaves it), mmc_waend; timed from before mmc_winit to
//    after mmc_waend (manual time; mmc_wkill, which frees the message,
//    afterwards and untimed).  Before timing, one pass checks the reply of
//    every recipient (96: accepted) and counts the records in the channel
//    trees and the entries of the To line: N records (the deferred list
//    empty) and N To entries (one for the list: its own address, which
//    the alias file's lists show in the header).
//  - MIX/postfix/N: the same lookups for Postfix's tables: the SEND_ACCESS
//    probe of every record our pass filed ("tcp_local|" mapped return
//    address "|" channel "|" address, taken from our records) to one
//    "postmap -q -" process on a hash: table built by postmap from site-a's
//    SEND_ACCESS and ORIG_SEND_ACCESS entries (the pattern the key, the
//    template the value); and the alias keys to one "postalias -q -"
//    process on a hash: table of the generated lists, their members
//    written inline: the local part of every local address (local mix),
//    the list's name (list mix; the answer prints its N members), nothing
//    for remote addresses (neither side looks them up as aliases).  Each
//    process is timed from fork to waitpid, fastest of five runs, less
//    the fastest of five runs of the same program on an empty input (its
//    start-up and table opening); the two differences added.  The peer
//    makes one lookup per kind where we make several, so it is timed for
//    less work than ours.
//  - MIX/postfix_all/N: the same, with as many keys as our engine counted
//    lookups in its pass (every alias source and name variant tried, the
//    forward probe and every access mapping probe; the rewrite rules'
//    probes are not counted): the alias keys as above, and the records'
//    access probes, cycled, for the rest.  The peer's cost per lookup
//    beside ours.
// The ratio (scripts/bench_ratios.py) is peer time over ours; goal at
// least 1.0.  Counters: recipients (records filed, or addresses given),
// per_recipient (seconds per record: "1.2u" for 1.2 microseconds), which
// stays flat across the sizes when the cost is linear in the recipients,
// and lookups_per_recipient (ours: the lookups the engine counted against
// its work budget, per record) or keys (the peer's).
//
// Diagnostics: a case whose installation cannot be laid out or whose
// start-up fails (with mm_global_reply's text), a message that cannot be
// started, a recipient not accepted (its reply), or a pass that files a
// different number of records or To entries than the mix gives stops with
// SkipWithError; a missing postmap or postalias skips the peer's row.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench_files.h"
#include "bench_process.h"
#include "enqueue/wadr_machine_internal.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using bench_files::slurp;
using bench_files::spill;

constexpr int kSizes[] = {1000, 10000, 100000};
constexpr const char *kSender = "bench-sender@site-a.example";
constexpr const char *kSourceChannel = "tcp_local";
constexpr int kRemoteDomains = 997;

enum Mix { kLocal = 0, kLocalDb = 1, kList = 2, kRemote = 3 };
constexpr int kMixes = 4;
constexpr const char *kMixNames[kMixes] = {"wadr_local", "wadr_local_db", "wadr_list", "wadr_remote"};

std::string numbered(const char *prefix, int i) {
    char b[32];
    snprintf(b, sizeof b, "%s%07d", prefix, i);
    return b;
}

std::string local_part(int i) { return numbered("u", i); }
std::string list_member(int i) { return numbered("m", i) + "@lists.example"; }
std::string list_name(int n) { return "wlist" + std::to_string(n); }
std::string remote_address(int i) {
    return numbered("r", i) + "@d" + std::to_string(i % kRemoteDomains) + ".remote.example";
}

// The addresses given to mmc_wadr for one mix and size.
std::vector<std::string> recipients(Mix mix, int n) {
    std::vector<std::string> out;
    if (mix == kList) {
        out.push_back(list_name(n) + "@site-a.example");
        return out;
    }
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        out.push_back(mix == kRemote ? remote_address(i) : local_part(i) + "@site-a.example");
    return out;
}

// ---- the installation ----------------------------------------------------------------------

struct World {
    std::string root, table, peer_dir, error, peer_error;
    int32_t use_alias_database = 0;
    boolean use_personal_aliases = FALSE;
    ~World() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    std::string list_path(int n) const { return table + "/wadr_list" + std::to_string(n); }
};

const std::string &postmap_path() {
    static const std::string path = bench_process::find_program({"/usr/sbin/postmap", "/usr/bin/postmap"});
    return path;
}
const std::string &postalias_path() {
    static const std::string path = bench_process::find_program({"/usr/sbin/postalias", "/usr/bin/postalias"});
    return path;
}

// The entries of one table of a mapping file: its indented "pattern
// template" lines up to the next line that is not indented.
std::vector<std::pair<std::string, std::string>> mapping_entries(const std::string &file, const std::string &name) {
    std::vector<std::pair<std::string, std::string>> out;
    const size_t at = file.find("\n" + name + "\n");
    if (at == std::string::npos) return out;
    std::string_view rest = std::string_view(file).substr(at + name.size() + 2);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
        const size_t key_at = line.find_first_not_of(" \t");
        const size_t key_end = line.find_first_of(" \t", key_at);
        if (key_end == std::string_view::npos) continue;
        const size_t value_at = line.find_first_not_of(" \t", key_end);
        out.emplace_back(std::string(line.substr(key_at, key_end - key_at)),
                         value_at == std::string_view::npos ? std::string("$Y") : std::string(line.substr(value_at)));
    }
    return out;
}

// Dates a file a minute back, so that the peer never sees a table older
// than its source.
void date_back(const std::string &path) {
    const timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The peer's tables: the access entries and the generated lists, each
// built by its own program.  An error text, empty when both were built.
std::string lay_out_peer(World *w) {
    if (postmap_path().empty() || postalias_path().empty())
        return "postmap or postalias not installed (Debian package postfix, scripts/setup-packages)";
    w->peer_dir = w->root + "/peer";
    fs::create_directories(w->peer_dir);
    spill(w->peer_dir + "/main.cf", "");
    const std::string mappings = slurp(w->table + "/mappings");
    std::string access;
    for (const char *name : {"SEND_ACCESS", "ORIG_SEND_ACCESS"})
        for (const auto &[key, value] : mapping_entries(mappings, name)) access += key + " " + value + "\n";
    if (access.empty()) return "site-a's mapping file has no SEND_ACCESS entries";
    spill(w->peer_dir + "/access", access);
    std::string aliases;
    for (int n : kSizes) {
        aliases += list_name(n) + ":";
        for (int i = 0; i < n; ++i) aliases += std::string(i == 0 ? " " : i % 8 == 0 ? ",\n   " : ", ") + list_member(i);
        aliases += "\n";
    }
    spill(w->peer_dir + "/aliases", aliases);
    spill(w->peer_dir + "/empty", "");
    for (const char *f : {"/main.cf", "/access", "/aliases"}) date_back(w->peer_dir + f);
    if (!bench_process::run_quiet(postmap_path(), {"postmap", "-c", w->peer_dir, "hash:" + w->peer_dir + "/access"}))
        return "postmap could not build its hash table";
    if (!bench_process::run_quiet(postalias_path(),
                                  {"postalias", "-c", w->peer_dir, "hash:" + w->peer_dir + "/aliases"}))
        return "postalias could not build its hash table";
    return "";
}

void lay_out(World *w) {
    char templ[] = "/tmp/vorl-wadr-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        w->error = "mkdtemp failed";
        return;
    }
    w->root = templ;
    vorl::test::SiteA site = vorl::test::write_site_a(w->root + "/site");
    if (site.tailor_file.empty()) {
        w->error = "write_site_a failed";
        return;
    }
    w->table = w->root + "/site/table";
    if (!vorl::test::drop_site_a_relay_refusal(w->table)) {
        w->error = "site-a's refusal of relaying cannot be dropped";
        return;
    }
    site.tailor.emplace_back("VORL_ALIAS_DATABASE", w->table + "/aliasesdb");
    site.tailor.emplace_back("VORL_PERSONAL_ALIAS_DATABASE", w->table + "/personal_aliasesdb");
    site.tailor.emplace_back("VORL_DOMAIN_DATABASE", w->table + "/domaindb");
    if (!vorl::test::write_tailor_file(site.tailor_file, site.tailor)) {
        w->error = "site-a's tailor file cannot be written";
        return;
    }
    std::string lists = "! Generated by the recipient intake benchmark.\n";
    for (int n : kSizes) {
        std::string text;
        text.reserve(static_cast<size_t>(n) * 24);
        for (int i = 0; i < n; ++i) text += list_member(i) + "\n";
        spill(w->list_path(n), text);
        lists += list_name(n) + ": <" + w->list_path(n) + "\n";
    }
    if (!bench_files::append(w->table + "/aliases", lists)) {
        w->error = "site-a's alias file cannot be appended to";
        return;
    }
    w->error = bench_files::start_configuration(site.tailor_file);
    if (!w->error.empty()) return;
    // The generated local users are no accounts of this machine: the local
    // channel does not check that its users exist.
    if (mm_local_channel == nullptr) {
        w->error = "site-a has no local channel";
        return;
    }
    mm_local_channel->validatelocal = 0;
    if (!vorl::test::fill_site_a_database("system_alias_entries", alias_database, false, w->root + "/site") ||
        !vorl::test::fill_site_a_database("personal_alias_entries", personal_alias_database, false, w->root + "/site")) {
        w->error = "site-a's alias databases cannot be written";
        return;
    }
    w->use_alias_database = mm_master_table->use_alias_database;
    w->use_personal_aliases = mm_master_table->use_personal_aliases;
    w->peer_error = lay_out_peer(w);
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

// The alias sources of a mix: the databases only for local_db.
void use_databases(Mix mix) {
    const bool on = mix == kLocalDb;
    mm_master_table->use_alias_database = on ? world().use_alias_database : 0;
    mm_master_table->use_personal_aliases = on ? world().use_personal_aliases : FALSE;
}

bool ready(benchmark::State &state) {
    if (!world().error.empty()) state.SkipWithError(world().error.c_str());
    return world().error.empty();
}

void set_counters(benchmark::State &state, int64_t recipients) {
    state.counters["recipients"] = static_cast<double>(recipients);
    state.counters["per_recipient"] = benchmark::Counter(
        static_cast<double>(recipients), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- ours ------------------------------------------------------------------------------------

std::string trimmed_channel_name(const mm_channel *ch) {
    std::string name(ch->chancode, sizeof ch->chancode);
    name.erase(name.find_last_not_of(' ') + 1);
    return name;
}

std::string segment(const segstring &s) {
    return s.link == nullptr ? std::string() : std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}

// What one checked pass filed: the records per channel (and the SEND_ACCESS
// probe of each, for the peer), the deferred records and the To entries.
struct Filed {
    int64_t records = 0, deferred = 0, to_entries = 0, refused = 0, lookups = 0;
    std::string first_refusal;
    std::vector<std::string> probes;
};

void walk(const mm_address *a, const mm_address *zero, const std::string &prefix, Filed *out) {
    // An explicit stack: the in-order walk of a red-black tree.
    std::vector<const mm_address *> stack;
    while (a != zero || !stack.empty()) {
        while (a != zero) {
            stack.push_back(a);
            a = a->left;
        }
        a = stack.back();
        stack.pop_back();
        ++out->records;
        out->probes.push_back(prefix + segment(a->val));
        a = a->right;
    }
}

void count_filed(const mm_context *c, Filed *out) {
    const std::string head = std::string(kSourceChannel) + "|" +
                             std::string(c->mm_mapped_return_address.body,
                                         static_cast<size_t>(c->mm_mapped_return_address.length)) +
                             "|";
    for (int32_t i = 1; i < c->mm_channel_addresses_count; ++i) {
        const mm_address *h = c->mm_channel_addresses[i];
        if (h == nullptr) continue;
        walk(h->right, c->mm_zero_address, head + trimmed_channel_name(channel_index_to_ptr(i)) + "|", out);
    }
    for (const mm_address *a = c->mm_wadr_deferred; a != nullptr; a = a->link) ++out->deferred;
    // Entries are separated by ", " within and across the nodes.
    bool any = false;
    for (const bigvstringl *n = c->mm_to_line_first; n != nullptr; n = n->link) {
        const std::string_view t(n->val.body, static_cast<size_t>(n->val.length));
        if (!t.empty()) any = true;
        for (size_t at = t.find(", "); at != std::string_view::npos; at = t.find(", ", at + 2)) ++out->to_entries;
    }
    if (any) ++out->to_entries;
}

struct Message {
    mm_context *c = nullptr;
    vstring ret{}, none{};
    char channel[33] = {};
    std::vector<vstring> rcpts;
    explicit Message(const std::vector<std::string> &addresses) {
        mmc_sbinit(&c);
        snprintf(channel, sizeof channel, "%-32s", kSourceChannel);
        initstrings(&ret, kSender);
        rcpts.resize(addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i)
            initstring(&rcpts[i], addresses[i].data(), static_cast<int32_t>(addresses[i].size()));
    }
    ~Message() { mmc_sbend(&c); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    // One message: start, recipients, end; the nanoseconds it took, -1
    // when it could not be started.  With filed, every reply is checked and
    // what was filed counted.  The message is discarded afterwards.
    int64_t pass(Filed *filed) {
        vstring envelope_id{};
        const int64_t t0 = bench_process::now_ns();
        if (mmc_winit(c, channel, &ret, &envelope_id) != RP_OK) return -1;
        for (const vstring &r : rcpts) {
            mmc_wadr(c, &none, &r);
            if (filed != nullptr) {
                filed->lookups += vorl::enqueue::wadr_last_lookups();
                rp_bufstruct reply{};
                mmc_rrply(c, &reply);
                if (reply.rp_val != RP_AOK && filed->refused++ == 0)
                    filed->first_refusal = std::string(r.body, static_cast<size_t>(r.length)) + ": " +
                                           std::to_string(reply.rp_val) + " " +
                                           std::string(reply.rp_line.body, static_cast<size_t>(reply.rp_line.length));
            }
        }
        mmc_waend(c);
        const int64_t t1 = bench_process::now_ns();
        if (filed != nullptr) count_filed(c, filed);
        mmc_wkill(c);
        return t1 - t0;
    }
};

// What the checked pass of each case leaves for the peer's rows beside it:
// the SEND_ACCESS probes of its records, and the lookups our engine
// counted (every alias source and name variant tried, the forward probe,
// every access mapping probe).
struct PassRecord {
    std::vector<std::string> probes;
    int64_t lookups = 0;
};

PassRecord &pass_record(Mix mix, int n) {
    static PassRecord records[kMixes][std::size(kSizes)];
    const size_t at = static_cast<size_t>(std::find(std::begin(kSizes), std::end(kSizes), n) - std::begin(kSizes));
    return records[mix][at];
}

void BM_vorl(benchmark::State &state, Mix mix) {
    if (!ready(state)) return;
    const int n = static_cast<int>(state.range(0));
    use_databases(mix);
    Message m(recipients(mix, n));
    Filed filed;
    if (m.pass(&filed) < 0) {
        state.SkipWithError(("mmc_winit failed: " + std::string(m.c->mm_local_reply.rp_line.body)).c_str());
        return;
    }
    const int64_t expected_to = mix == kList ? 1 : n;
    if (filed.refused > 0 || filed.records != n || filed.deferred != 0 || filed.to_entries != expected_to) {
        const std::string what = std::to_string(filed.records) + " records, " + std::to_string(filed.deferred) +
                                 " deferred, " + std::to_string(filed.to_entries) + " To entries, " +
                                 std::to_string(filed.refused) + " refused" +
                                 (filed.refused > 0 ? " (first " + filed.first_refusal + ")" : "");
        state.SkipWithError(what.c_str());
        return;
    }
    pass_record(mix, n) = {std::move(filed.probes), filed.lookups};
    for (auto _ : state) {
        const int64_t ns = m.pass(nullptr);
        if (ns < 0) {
            state.SkipWithError("mmc_winit failed");
            return;
        }
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
    }
    set_counters(state, n);
    state.counters["lookups_per_recipient"] = static_cast<double>(filed.lookups) / n;
}

// ---- the peer ----------------------------------------------------------------------------------

// The fastest of five runs of "PROGRAM -c DIR -q - TABLE" with the file on
// its standard input, in seconds; -1 when it could not run.
double fastest_query(const std::string &program, const std::string &table, const std::string &input) {
    const std::string name = program.substr(program.rfind('/') + 1);
    double best = -1;
    std::string out;
    for (int i = 0; i < 5; ++i) {
        const int64_t t0 = bench_process::now_ns();
        const int status =
            bench_process::run_capture(program, {name, "-c", world().peer_dir, "-q", "-", table}, &out, input);
        const int64_t t1 = bench_process::now_ns();
        // Exit 1 only says that some key was not found.
        if (status != 0 && status != 1) return -1;
        const double t = static_cast<double>(t1 - t0) * 1e-9;
        if (best < 0 || t < best) best = t;
    }
    return best;
}

// The lookups of one program on the keys, less its start-up: seconds, or
// -1 when it could not run.  No keys cost nothing.
double query_time(const std::string &program, const std::string &table, const std::vector<std::string> &keys,
                  const std::string &name) {
    if (keys.empty()) return 0;
    std::string text;
    for (const std::string &k : keys) text += k + "\n";
    const std::string input = world().peer_dir + "/" + name;
    spill(input, text);
    const double all = fastest_query(program, table, input);
    const double none = fastest_query(program, table, world().peer_dir + "/empty");
    if (all < 0 || none < 0) return -1;
    return std::max(all - none, 1e-9);
}

std::vector<std::string> alias_keys(Mix mix, int n) {
    std::vector<std::string> keys;
    if (mix == kList) keys.push_back(list_name(n));
    if (mix == kLocal || mix == kLocalDb)
        for (int i = 0; i < n; ++i) keys.push_back(local_part(i));
    return keys;
}

// The peer's access keys: the probes of our records, once each, or (all)
// cycled until the access and alias keys together are as many as the
// lookups our engine counted.
std::vector<std::string> access_keys(Mix mix, int n, size_t alias_keys, bool all) {
    const std::vector<std::string> &probes = pass_record(mix, n).probes;
    if (!all || probes.empty()) return probes;
    const int64_t want = std::max<int64_t>(pass_record(mix, n).lookups - static_cast<int64_t>(alias_keys),
                                           static_cast<int64_t>(probes.size()));
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(want));
    for (int64_t i = 0; i < want; ++i) keys.push_back(probes[static_cast<size_t>(i) % probes.size()]);
    return keys;
}

void BM_postfix(benchmark::State &state, Mix mix, bool all) {
    if (!ready(state)) return;
    if (!world().peer_error.empty()) {
        state.SkipWithError(world().peer_error.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    if (pass_record(mix, n).probes.size() != static_cast<size_t>(n)) {
        state.SkipWithError("our row beside this one did not run, so its probes are not known");
        return;
    }
    const std::vector<std::string> aliases = alias_keys(mix, n);
    const std::vector<std::string> probes = access_keys(mix, n, aliases.size(), all);
    for (auto _ : state) {
        const double access = query_time(postmap_path(), "hash:" + world().peer_dir + "/access", probes, "probes");
        const double alias =
            query_time(postalias_path(), "hash:" + world().peer_dir + "/aliases", aliases, "alias_keys");
        if (access < 0 || alias < 0) {
            state.SkipWithError("postmap -q - or postalias -q - failed");
            return;
        }
        state.SetIterationTime(access + alias);
    }
    state.counters["keys"] = static_cast<double>(probes.size() + aliases.size());
    set_counters(state, n);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int n : kSizes) b->Arg(n);
}

// Names MIX/vorl/N, MIX/postfix/N and MIX/postfix_all/N, ours first, so
// that each peer row finds the probes of ours.
const bool registered = [] {
    for (Mix mix : {kLocal, kLocalDb, kList, kRemote}) {
        const std::string name = kMixNames[mix];
        benchmark::RegisterBenchmark((name + "/vorl").c_str(), BM_vorl, mix)
            ->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);
        for (const bool all : {false, true})
            benchmark::RegisterBenchmark((name + (all ? "/postfix_all" : "/postfix")).c_str(), BM_postfix, mix, all)
                ->Apply(sizes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
