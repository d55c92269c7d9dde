// alias_load_bench.cc - loading site-a's alias file at three scales, beside
// postalias building its hash table from an equivalent aliases file, and
// beside a getline floor over the same files.
//
// Site-a is laid out at scale 1, 10 and 100 (tests/support/site_a.h): the
// alias file with its include file holds 52, 3,999 and 39,999 members.
// Cases (SCALE 1, 10, 100):
//  - alias_load/vorl/SCALE beside /getline/SCALE: each iteration a forked
//    child reads the option file and allocates the alias tables at its
//    sizes as start-up does (untimed), then times mm_read_alias_file; the
//    floor reads the alias file and its include file line by line with
//    getline, in a child as well (manual time, sent back through a pipe).
//    Counters: members, aliases, ns_per_member, which stays flat when the
//    load is linear in the members.
//  - alias_process/vorl/SCALE beside /postalias/SCALE: one process, timed
//    from fork to waitpid (real time).  Ours: the child reads the option
//    file, allocates the tables and loads the alias file.  The peer: fork,
//    exec postalias -c DIR hash:DIR/aliases, where DIR holds an empty
//    main.cf and an aliases file of the same names and members in its own
//    syntax (continuation lines begin with a blank), written from the
//    tables our reader filled; postalias writes DIR/aliases.db.
//
// A child reports through a pipe: its elapsed nanoseconds, whether the
// file was read, mm_global_reply's text, the member and alias counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "config/mm_startup.h"
#include "os/fixed_paths.h"
#include "vorl/config/master.h"
#include "vorl/config/option_file.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/util/symtab.h"

#include "bench_process.h"

#ifdef ALIAS_BENCH_HAVE_SITE_A
#include "support/site_a.h"
#endif

namespace {

namespace fs = std::filesystem;
using bench_process::in_child;
using bench_process::now_ns;

void spill(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}


struct ChildReport {
    int64_t ns = 0;
    int32_t ok = 0;
    int32_t members = 0;
    int32_t aliases = 0;
    char text[256] = {};
};



const std::string &postalias_path() {
    static const std::string path = bench_process::find_program({"/usr/sbin/postalias", "/usr/bin/postalias"});
    return path;
}

// fork, exec postalias -c dir hash:file with its output to /dev/null;
// true on exit 0.
bool run_postalias(const std::string &dir, const std::string &file) {
    return bench_process::run_quiet(postalias_path(), {"postalias", "-c", dir, "hash:" + file});
}

template <class T>
T *zeroed(int32_t n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(T)));
}

// The option file read and the alias tables allocated as start-up does;
// false with the reply's text in r when the option file failed.
bool prepare_record(const char *tailor_path, ChildReport *r) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_path);
    mm_master_record *m = zeroed<mm_master_record>(1);
    mm_master_table = m;
    vorl::config::set_default_table_sizes(m);
    if (!mm_read_options_file()) {
        snprintf(r->text, sizeof r->text, "%.*s", mm_global_reply.rp_line.length, mm_global_reply.rp_line.body);
        return false;
    }
    m->alias_hash = zeroed<sy_tableentry>(m->alias_hash_size);
    sy_initialize(m->alias_hash, m->alias_hash_size, m->alias_case % 8);
    m->alias_map = zeroed<uint16_t>(m->alias_hash_size);
    m->alias_member = zeroed<int32_t>(m->alias_member_size);
    m->string_pool = zeroed<unsigned char>(m->string_pool_size);
    return true;
}

void take_result(bool ok, ChildReport *r) {
    const mm_master_record *m = mm_master_table;
    r->ok = ok;
    r->members = m->alias_member_use;
    int32_t next1 = 0, entry = 0;
    vstring name;
    while (sy_get(m->alias_hash, m->alias_hash_size, &next1, &entry, &name)) ++r->aliases;
    if (!ok)
        snprintf(r->text, sizeof r->text, "%.*s", mm_global_reply.rp_line.length, mm_global_reply.rp_line.body);
}

// Ours, the reader alone timed.
ChildReport child_alias_load(const char *tailor_path) {
    ChildReport r;
    if (!prepare_record(tailor_path, &r)) return r;
    const int64_t t0 = now_ns();
    const bool ok = mm_read_alias_file() != FALSE;
    r.ns = now_ns() - t0;
    take_result(ok, &r);
    return r;
}

// The lines of the alias file and its include file, with getline.
ChildReport child_getline(const std::string &table) {
    ChildReport r;
    const int64_t t0 = now_ns();
    char *line = nullptr;
    size_t cap = 0;
    for (const char *name : {"/aliases", "/aliases_more"}) {
        FILE *f = fopen((table + name).c_str(), "re");
        if (f == nullptr) continue;
        while (getline(&line, &cap, f) >= 0) ++r.members;  // lines, here
        fclose(f);
    }
    free(line);
    r.ns = now_ns() - t0;
    r.ok = 1;
    return r;
}

#ifdef ALIAS_BENCH_HAVE_SITE_A
// One site-a installation per scale, with the peer's directory beside it.
struct ScaledSite {
    std::string root, tailor, table, peer_dir, peer_file, error;
    int32_t members = 0;
    int32_t aliases = 0;
    ~ScaledSite() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

std::string pool_text(int32_t index) {
    vstring v;
    mm_get_pool_string(&v, index);
    return std::string(v.body, static_cast<size_t>(v.length));
}

// Writes the tables our reader filled as an aliases file in the peer's
// syntax: "name: m, m, m, m," and the rest four to a line, each
// continuation line beginning with blanks.
ChildReport child_write_peer_file(const char *tailor_path, const std::string &path) {
    ChildReport r;
    if (!prepare_record(tailor_path, &r)) return r;
    const bool ok = mm_read_alias_file() != FALSE;
    take_result(ok, &r);
    if (!ok) return r;
    const mm_master_record *m = mm_master_table;
    std::string out;
    for (int32_t k = 1; k <= r.aliases; ++k) {
        const sy_vstring &name = m->alias_hash[k - 1].un.name;
        out.append(name.body, static_cast<size_t>(name.length));
        out += ":";
        for (int32_t n = m->alias_map[k - 1], i = 0; n < m->alias_map[k]; ++n, ++i) {
            if (i > 0) out += i % 4 == 0 ? ",\n   " : ",";
            out += " " + pool_text(m->alias_member[n - 1]);
        }
        out += "\n";
    }
    spill(path, out);
    return r;
}

// Dates a file a minute back, so that the peer never waits for a file that
// looks freshly written.
void date_back(const std::string &path) {
    const timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

const ScaledSite &site_a(int scale) {
    static std::map<int, std::unique_ptr<ScaledSite>> sites;
    std::unique_ptr<ScaledSite> &s = sites[scale];
    if (s) return *s;
    s = std::make_unique<ScaledSite>();
    char templ[] = "/tmp/vorl-alias-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        s->error = "mkdtemp failed";
        return *s;
    }
    s->root = templ;
    vorl::test::SiteAOptions options;
    options.scale = scale;
    const vorl::test::SiteA a = vorl::test::write_site_a(s->root + "/site", options);
    if (a.tailor_file.empty()) {
        s->error = "write_site_a failed at scale " + std::to_string(scale);
        return *s;
    }
    s->tailor = a.tailor_file;
    s->table = s->root + "/site/table";
    s->peer_dir = s->root + "/postalias";
    s->peer_file = s->peer_dir + "/aliases";
    fs::create_directories(s->peer_dir);
    spill(s->peer_dir + "/main.cf", "");
    ChildReport r;
    if (!in_child([&] { return child_write_peer_file(s->tailor.c_str(), s->peer_file); }, &r) || !r.ok) {
        s->error = std::string("the alias file did not load: ") + r.text;
        return *s;
    }
    if (r.members != vorl::test::site_a_alias_members(scale)) {
        s->error = "site-a holds " + std::to_string(r.members) + " members at scale " + std::to_string(scale);
        return *s;
    }
    s->members = r.members;
    s->aliases = r.aliases;
    date_back(s->peer_dir + "/main.cf");
    date_back(s->peer_file);
    return *s;
}

bool site_ready(benchmark::State &state, const ScaledSite &site) {
    if (!site.error.empty()) state.SkipWithError(site.error.c_str());
    return site.error.empty();
}

void set_counters(benchmark::State &state, const ScaledSite &site, double total_ns) {
    state.counters["members"] = site.members;
    state.counters["aliases"] = site.aliases;
    if (site.members > 0 && state.iterations() > 0)
        state.counters["ns_per_member"] =
            total_ns / static_cast<double>(state.iterations()) / static_cast<double>(site.members);
}

// Each iteration a child, timed by itself.
template <class Child>
void manual_case(benchmark::State &state, Child child) {
    const ScaledSite &site = site_a(static_cast<int>(state.range(0)));
    if (!site_ready(state, site)) return;
    double total_ns = 0;
    for (auto _ : state) {
        ChildReport r;
        if (!in_child([&] { return child(site); }, &r) || !r.ok) {
            state.SkipWithError((std::string("the child failed: ") + r.text).c_str());
            return;
        }
        state.SetIterationTime(static_cast<double>(r.ns) / 1e9);
        total_ns += static_cast<double>(r.ns);
    }
    set_counters(state, site, total_ns);
}

void BM_load_vorl(benchmark::State &state) {
    manual_case(state, [](const ScaledSite &s) { return child_alias_load(s.tailor.c_str()); });
}
void BM_load_getline(benchmark::State &state) {
    manual_case(state, [](const ScaledSite &s) { return child_getline(s.table); });
}

void BM_process_vorl(benchmark::State &state) {
    const ScaledSite &site = site_a(static_cast<int>(state.range(0)));
    if (!site_ready(state, site)) return;
    for (auto _ : state) {
        ChildReport r;
        if (!in_child([&] { return child_alias_load(site.tailor.c_str()); }, &r) || !r.ok) {
            state.SkipWithError((std::string("the child failed: ") + r.text).c_str());
            return;
        }
    }
    set_counters(state, site, 0);
}

void BM_process_postalias(benchmark::State &state) {
    const ScaledSite &site = site_a(static_cast<int>(state.range(0)));
    if (!site_ready(state, site)) return;
    if (postalias_path().empty()) {
        state.SkipWithError("postalias not installed (scripts/setup-packages)");
        return;
    }
    for (auto _ : state) {
        if (!run_postalias(site.peer_dir, site.peer_file)) {
            state.SkipWithError("postalias -c DIR hash:FILE failed");
            return;
        }
    }
    set_counters(state, site, 0);
}
#else
void site_a_missing(benchmark::State &state) {
    state.SkipWithError("tests/support/site_a.cc was not there when the build was configured");
}
void BM_load_vorl(benchmark::State &state) { site_a_missing(state); }
void BM_load_getline(benchmark::State &state) { site_a_missing(state); }
void BM_process_vorl(benchmark::State &state) { site_a_missing(state); }
void BM_process_postalias(benchmark::State &state) { site_a_missing(state); }
#endif

}  // namespace

BENCHMARK(BM_load_vorl)->Name("alias_load/vorl")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_load_getline)->Name("alias_load/getline")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_process_vorl)->Name("alias_process/vorl")->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_process_postalias)->Name("alias_process/postalias")->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(
    benchmark::kMillisecond);
