// startup_bench.cc - the library's start-up in a fresh process, beside
// postconf reading a main.cf of the same settings, and beside a getline
// floor over the files of a scaled installation.
//
// Cases:
//  - startup_options_10000/vorl beside /postconf: one process, timed from
//    fork to waitpid (real time).  Ours: a forked child points the tailor
//    file at a throwaway installation (the committed character-set tables
//    and an option file of 10,000 NAME=value lines, no main configuration
//    file), runs mm_init and exits.  Start-up reads the option file, loads
//    the character-set database from the tables and stops at the missing
//    main configuration file (170).  The peer: fork, exec postconf -n -c DIR
//    on a directory holding only a main.cf of the same 10,000 settings,
//    standard output and error to /dev/null.
//  - startup_option_file_10000/vorl beside /postconf: the same, but our
//    child only allocates the record, sets the default table sizes as
//    start-up does and runs mm_read_options_file: the option-file part
//    alone, without the character-set load.
//  - startup_site_a/vorl/SCALE beside /getline/SCALE (SCALE 1, 10, 100):
//    mm_init on site-a at that scale in a fresh child each iteration, timed
//    in the child from entry to return of mm_init (manual time, sent back
//    through a pipe); the floor reads every file of the installation's table
//    directory line by line with getline, in a child as well.  Start-up
//    reads the option file, the character-set tables and the main
//    configuration (300 x SCALE rewrite rules and 80 x SCALE channels, up
//    to 30,000 rules and 8,000 channels at 100) and stops at the first
//    reader not built yet.  Counters: lines (of the table directory),
//    option_lines, config_lines (the main configuration with its include
//    file), conversion_lines (the conversion file with its include file:
//    20 x SCALE entries, the table's 2,000 at 100) and ns_per_line, which stays flat when start-up is linear in
//    the lines.
//  - startup_site_a_config/vorl/SCALE beside /getline/SCALE: the main
//    configuration alone.  The child reads the option file and allocates
//    the reader's tables at its sizes (untimed), then times
//    mm_read_config_file; the floor reads the main configuration and its
//    include file with getline.  Counters: config_lines, ns_per_line.
//
// Both option files come from one list of settings: plausible names made of
// an area, an object and an attribute (none of them a name either program
// knows, so each line costs both the same kind of work) and values of the
// kind such a name takes.  postconf warns about each setting it does not
// use; that output goes to /dev/null with the rest.
//
// A child reports through a pipe: its elapsed nanoseconds, mm_init's value,
// mm_global_reply's value and text, and the lines it read.  A start-up that
// failed before the main configuration file (any 201, or 170 from the
// option file) stops the case with the reply text; the text of an accepted
// 170 is the case's label, so the output shows where start-up stopped.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_files.h"
#include "bench_process.h"
#include "config/config_internal.h"
#include "os/fixed_paths.h"
#include "vorl/charset/database.h"
#include "config/mm_startup.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/option_file.h"
#include "vorl/config/readers.h"
#include "vorl/util/symtab.h"

#ifdef STARTUP_BENCH_HAVE_SITE_A
#include "support/site_a.h"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kSettings = 10000;

using bench_files::spill;
using bench_process::in_child;
using bench_process::now_ns;


// ---------------------------------------------------------------------
// The peer


const std::string &postconf_path() {
    static const std::string path = bench_process::find_program({"/usr/sbin/postconf", "/usr/bin/postconf"});
    return path;
}

// The names postconf knows (its defaults), so that the generated ones stay
// clear of them.
std::set<std::string> postconf_names() {
    std::set<std::string> names;
    if (postconf_path().empty()) return names;
    const std::string cmd = postconf_path() + " -d 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return names;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, p) > 0) {
        const char *eq = strstr(line, " = ");
        if (eq != nullptr) names.emplace(line, static_cast<size_t>(eq - line));
    }
    free(line);
    pclose(p);
    return names;
}

// fork, exec postconf -n -c dir with its output to /dev/null; true on exit 0.
bool run_postconf(const std::string &dir) {
    return bench_process::run_quiet(postconf_path(), {"postconf", "-n", "-c", dir});
}

// ---------------------------------------------------------------------
// Children and their reports

struct ChildReport {
    int64_t ns = 0;          // elapsed, measured in the child
    int32_t rc = -1;         // mm_init's value (or 9/201 for other bodies)
    int32_t reply = 0;       // mm_global_reply.rp_val
    int32_t charset = 0;     // the character-set database was loaded
    int64_t lines = 0;       // lines read (getline floor)
    char text[256] = {};     // mm_global_reply's text
};

void take_reply(ChildReport *r) {
    r->reply = mm_global_reply.rp_val;
    const int32_t n = mm_global_reply.rp_line.length;
    const size_t len = n <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof r->text - 1);
    std::memcpy(r->text, mm_global_reply.rp_line.body, len);
    r->text[len] = '\0';
    r->charset = ch_master_table != nullptr;
}


// Where start-up stopped is acceptable: ready, or a configuration file after
// the option file (its reader, or its absence).  The option file's own
// failures name it, or (a bad bin list) set no text.
bool startup_reached_config(const ChildReport &r) {
    if (r.rc == 9) return true;
    if (r.rc != 170 || r.text[0] == '\0') return false;
    const std::string t = r.text;
    return t.find("option file") == std::string::npos && t.find("exceeds maximum") == std::string::npos;
}

std::string describe(const ChildReport &r) {
    return "mm_init " + std::to_string(r.rc) + ", reply " + std::to_string(r.reply) + ": " + r.text;
}

// Runs mm_init in the child with the tailor file at tailor_path.
ChildReport child_mm_init(const char *tailor_path) {
    ChildReport r;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_path);
    const int64_t t0 = now_ns();
    r.rc = mm_init();
    r.ns = now_ns() - t0;
    take_reply(&r);
    return r;
}

// Only the option file, as start-up reads it.
ChildReport child_option_file(const char *tailor_path) {
    ChildReport r;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_path);
    const int64_t t0 = now_ns();
    mm_master_table = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    vorl::config::set_default_table_sizes(mm_master_table);
    const boolean ok = mm_read_options_file();
    r.ns = now_ns() - t0;
    r.rc = ok ? 9 : 201;
    take_reply(&r);
    return r;
}

#ifdef STARTUP_BENCH_HAVE_SITE_A
template <class T>
T *zeroed(int32_t n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(T)));
}
sy_tableentry *folded_table(int32_t n) {
    sy_tableentry *t = zeroed<sy_tableentry>(n);
    sy_initialize(t, n, 0);
    return t;
}

// Only the main configuration file: the option file is read and the tables
// the reader fills are allocated at its sizes first, untimed.
ChildReport child_config_file(const char *tailor_path) {
    ChildReport r;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_path);
    mm_master_record *m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    mm_master_table = m;
    vorl::config::set_default_table_sizes(m);
    if (!mm_read_options_file()) {
        r.rc = 201;
        take_reply(&r);
        return r;
    }
    m->host_hash = folded_table(m->host_hash_size);
    m->host_channel = zeroed<int16_t>(m->host_hash_size);
    m->host_official = zeroed<shortvstring>(m->host_hash_size);
    m->host_main_entry = zeroed<boolean>(m->host_hash_size);
    m->domain_hash = folded_table(m->domain_hash_size);
    m->domain_template = zeroed<int32_t>(m->domain_hash_size);
    m->channel_table = zeroed<mm_channel>(m->channel_table_size);
    m->channame_hash = folded_table(m->channel_table_size);
    m->string_pool = zeroed<unsigned char>(m->string_pool_size);
    m->personal_string_pool = zeroed<unsigned char>(m->personal_string_pool_size);
    const int64_t t0 = now_ns();
    const boolean ok = mm_read_config_file();
    r.ns = now_ns() - t0;
    r.rc = ok ? 9 : 201;
    take_reply(&r);
    return r;
}

// The lines of the main configuration and its include file, with getline.
ChildReport child_getline_config(const char *table) {
    ChildReport r;
    const int64_t t0 = now_ns();
    char *line = nullptr;
    size_t cap = 0;
    for (const char *name : {"/vorl.cnf", "/site_rules.cnf"}) {
        FILE *f = fopen((std::string(table) + name).c_str(), "re");
        if (f == nullptr) continue;
        while (getline(&line, &cap, f) >= 0) ++r.lines;
        fclose(f);
    }
    free(line);
    r.ns = now_ns() - t0;
    r.rc = 9;
    return r;
}
#endif

// Every line of every file below dir, with getline.
int64_t getline_tree(const std::string &dir, char **line, size_t *cap) {
    int64_t lines = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        const std::string path = dir + "/" + e->d_name;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            lines += getline_tree(path, line, cap);
        } else if (type == DT_REG) {
            FILE *f = fopen(path.c_str(), "re");
            if (f == nullptr) continue;
            while (getline(line, cap, f) >= 0) ++lines;
            fclose(f);
        }
    }
    closedir(d);
    return lines;
}

[[maybe_unused]] ChildReport child_getline(const char *dir) {
    ChildReport r;
    const int64_t t0 = now_ns();
    char *line = nullptr;
    size_t cap = 0;
    r.lines = getline_tree(dir, &line, &cap);
    free(line);
    r.ns = now_ns() - t0;
    r.rc = 9;
    return r;
}

// ---------------------------------------------------------------------
// The 10,000 settings and the two installations

struct Setting {
    std::string name;  // lower case, words joined by '_'
    std::string value;
};

const char *const kAreas[] = {"smtp",     "lmtp",      "relay",     "queue",    "bounce",  "local",
                              "virtual",  "alias",     "header",    "body",     "tls",     "sasl",
                              "milter",   "transport", "delivery",  "content",  "address", "recipient",
                              "sender",   "notify",    "retry",     "cache",    "dns",     "proxy",
                              "archive",  "spam",      "quota",     "mailbox",  "route",   "policy"};
const char *const kObjects[] = {"client", "server",  "host",    "domain",  "map",     "table",   "session",
                                "connection", "message", "envelope", "lookup", "filter", "class", "rule",
                                "peer",   "gateway", "channel", "store",   "spool",   "batch"};
const char *const kAttributes[] = {"limit",    "timeout", "maps",  "list",      "default", "file",   "mode",
                                   "action",   "size",    "count", "delay",     "interval", "level", "threshold",
                                   "prefix",   "suffix",  "owner", "format",    "port",    "path"};
constexpr int kAreaCount = sizeof kAreas / sizeof kAreas[0];
constexpr int kObjectCount = sizeof kObjects / sizeof kObjects[0];
constexpr int kAttributeCount = sizeof kAttributes / sizeof kAttributes[0];
constexpr int kCombinations = kAreaCount * kObjectCount * kAttributeCount;  // 12,000
static_assert(kCombinations >= kSettings);

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

// A value of the kind the attribute takes; k varies it.
std::string value_for(const std::string &area, const std::string &object, int attribute, int k) {
    const std::string n = std::to_string(k);
    static const char *const words[] = {"reject", "defer", "permit", "strict", "relaxed", "warn", "discard", "hold"};
    static const char *const units[] = {"s", "m", "h", "d"};
    switch (attribute) {
        case 0: case 8: case 9: case 12: case 13:  // limit size count level threshold
            return std::to_string(10 + (k * 37) % 90000);
        case 1: case 10: case 11:  // timeout delay interval
            return std::to_string(1 + k % 600) + units[k % 4];
        case 2:  // maps
            return "hash:/var/lib/vorl/" + area + "/" + object + "_" + n + ".db, ldap:/etc/vorl/" + object + ".ldap";
        case 3:  // list
            return object + n + ".example.net, " + area + ".example.org, 192.0.2." + std::to_string(k % 250 + 1);
        case 4: case 6: case 7:  // default mode action
            return std::string(words[k % 8]) + " " + words[(k / 8) % 8];
        case 5: case 19:  // file path
            return "/var/lib/vorl/" + area + "/" + object + "/" + n + ".dat";
        case 14:  // prefix
            return area + "-" + n + "-";
        case 15:  // suffix
            return "." + object + n + ".example.com";
        case 16:  // owner
            return "postmaster@host" + std::to_string(k % 97) + ".example.com";
        case 17:  // format
            return "%s %d " + area + " " + object;
        default:  // port
            return std::to_string(1024 + (k * 131) % 64000);
    }
}

// kSettings distinct settings, walking the combinations in a scattered
// order and leaving out every name that our vocabulary or postconf knows.
std::vector<Setting> make_settings() {
    const std::set<std::string> known = postconf_names();
    std::vector<Setting> out;
    for (int k = 0; k < kCombinations && static_cast<int>(out.size()) < kSettings; ++k) {
        const int c = static_cast<int>((static_cast<int64_t>(k) * 7919) % kCombinations);
        const int area = c / (kObjectCount * kAttributeCount);
        const int object = (c / kAttributeCount) % kObjectCount;
        const int attribute = c % kAttributeCount;
        const std::string name = std::string(kAreas[area]) + "_" + kObjects[object] + "_" + kAttributes[attribute];
        if (known.count(name) != 0 || vorl::config::find_option_field(upper(name)) != nullptr) continue;
        out.push_back({name, value_for(kAreas[area], kObjects[object], attribute, k)});
    }
    return out;
}

// The two installations of the peer comparison: ours (tables, option file,
// tailor file; no main configuration file) and postconf's directory.
class PeerSite {
  public:
    static PeerSite &get() {
        static PeerSite site;
        return site;
    }
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const char *tailor() const { return tailor_.c_str(); }
    const std::string &postconf_dir() const { return postconf_dir_; }
    int settings() const { return settings_; }

    ~PeerSite() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

  private:
    PeerSite() {
        char templ[] = "/tmp/vorl-startup-XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            error_ = "mkdtemp failed";
            return;
        }
        root_ = templ;
        const std::string table = root_ + "/table";
        for (const char *d : {"/table", "/etc", "/tmp", "/log", "/queue", "/postconf"})
            fs::create_directories(root_ + d);
        postconf_dir_ = root_ + "/postconf";

        std::string tailor = "VORL_TABLE=" + table + "/\nVORL_TMP=" + root_ + "/tmp/\nVORL_SCRATCH=" + root_ +
                             "/tmp/\nVORL_LOG=" + root_ + "/log/\nVORL_QUEUE=" + root_ + "/queue/\n";
        if (!bench_files::copy_charset_tables(table, &tailor)) {
            error_ = "cannot list " VORL_SOURCE_TABLES;
            return;
        }
        tailor += "VORL_OPTION_FILE=" + table + "/vorl_option\n";
        tailor += "VORL_CONFIG_FILE=" + table + "/vorl.cnf\n";  // left missing
        tailor_ = root_ + "/etc/vorl_tailor";
        spill(tailor_, tailor);

        const std::vector<Setting> settings = make_settings();
        settings_ = static_cast<int>(settings.size());
        if (settings_ != kSettings) {
            error_ = "only " + std::to_string(settings_) + " distinct settings";
            return;
        }
        std::string ours, theirs;
        for (const Setting &s : settings) {
            ours += upper(s.name) + "=" + s.value + "\n";
            theirs += s.name + " = " + s.value + "\n";
        }
        spill(table + "/vorl_option", ours);
        spill(postconf_dir_ + "/main.cf", theirs);
        // postconf waits (0.3 s at a time) while main.cf looks freshly
        // written; both files are dated a minute back.
        for (const std::string &f : {table + "/vorl_option", postconf_dir_ + "/main.cf"}) {
            const timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
            utimensat(AT_FDCWD, f.c_str(), times, 0);
        }
    }

    std::string error_, root_, tailor_, postconf_dir_;
    int settings_ = 0;
};

bool peer_site_ready(benchmark::State &state) {
    const PeerSite &site = PeerSite::get();
    if (!site.ok()) state.SkipWithError(site.error().c_str());
    return site.ok();
}

// ---------------------------------------------------------------------
// Peer comparison

template <class Child>
void process_case(benchmark::State &state, Child child, bool full_startup) {
    if (!peer_site_ready(state)) return;
    const PeerSite &site = PeerSite::get();
    ChildReport first;
    bool have_first = false;
    for (auto _ : state) {
        ChildReport r;
        if (!in_child([&] { return child(site.tailor()); }, &r)) {
            state.SkipWithError("the start-up child did not report");
            return;
        }
        if (!have_first) {
            first = r;
            have_first = true;
            const bool good = full_startup ? startup_reached_config(r) : r.rc == 9;
            if (!good) {
                state.SkipWithError(describe(r).c_str());
                return;
            }
        }
    }
    if (have_first && first.rc != 9) state.SetLabel(describe(first));
    state.counters["lines"] = site.settings();
    state.counters["charset"] = first.charset;
}

void BM_options_vorl(benchmark::State &state) { process_case(state, child_mm_init, true); }
void BM_option_file_vorl(benchmark::State &state) { process_case(state, child_option_file, false); }

void BM_options_postconf(benchmark::State &state) {
    if (!peer_site_ready(state)) return;
    if (postconf_path().empty()) {
        state.SkipWithError("postconf not installed (scripts/setup-packages)");
        return;
    }
    const PeerSite &site = PeerSite::get();
    for (auto _ : state) {
        if (!run_postconf(site.postconf_dir())) {
            state.SkipWithError("postconf -n -c DIR failed");
            return;
        }
    }
    state.counters["lines"] = site.settings();
}

// ---------------------------------------------------------------------
// Site-a at three scales

#ifdef STARTUP_BENCH_HAVE_SITE_A
// One site-a installation per scale, laid once per run under /tmp.
struct ScaledSite {
    std::string root, tailor, table, error;
    int64_t option_lines = 0;
    int64_t config_lines = 0;
    int64_t conversion_lines = 0;
    ~ScaledSite() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

int64_t count_lines(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// The table directory the tailor file names (VORL_TABLE, without its
// closing slash).
std::string table_dir_of(const vorl::test::SiteA &a, const std::string &root) {
    for (const auto &kv : a.tailor)
        if (kv.first == "VORL_TABLE") {
            std::string t = kv.second;
            while (t.size() > 1 && t.back() == '/') t.pop_back();
            return t;
        }
    return root + "/table";
}

const ScaledSite &site_a(int scale) {
    static std::map<int, std::unique_ptr<ScaledSite>> sites;
    std::unique_ptr<ScaledSite> &s = sites[scale];
    if (s) return *s;
    s = std::make_unique<ScaledSite>();
    char templ[] = "/tmp/vorl-site-a-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        s->error = "mkdtemp failed";
        return *s;
    }
    s->root = templ;
    vorl::test::SiteAOptions options;
    options.scale = scale;
    const vorl::test::SiteA a = vorl::test::write_site_a(s->root, options);
    if (a.tailor_file.empty()) {
        s->error = "write_site_a failed at scale " + std::to_string(scale);
        return *s;
    }
    s->tailor = a.tailor_file;
    s->table = table_dir_of(a, s->root);
    for (const auto &kv : a.tailor)
        if (kv.first == "VORL_OPTION_FILE") s->option_lines = count_lines(kv.second);
    s->config_lines = count_lines(s->table + "/vorl.cnf") + count_lines(s->table + "/site_rules.cnf");
    s->conversion_lines = count_lines(s->table + "/conversions") + count_lines(s->table + "/conversions_more");
    return *s;
}

bool site_a_ready(benchmark::State &state, const ScaledSite &site) {
    if (!site.error.empty()) state.SkipWithError(site.error.c_str());
    return site.error.empty();
}

// Runs the child each iteration and takes its own time as the iteration's.
template <class Child>
void site_a_case(benchmark::State &state, Child child, bool full_startup) {
    const ScaledSite &site = site_a(static_cast<int>(state.range(0)));
    if (!site_a_ready(state, site)) return;
    ChildReport first;
    bool have_first = false;
    double total_ns = 0;
    for (auto _ : state) {
        ChildReport r;
        if (!in_child([&] { return child(site); }, &r)) {
            state.SkipWithError("the child did not report");
            return;
        }
        if (!have_first) {
            first = r;
            have_first = true;
            if (full_startup && !startup_reached_config(r)) {
                state.SkipWithError(describe(r).c_str());
                return;
            }
        }
        state.SetIterationTime(static_cast<double>(r.ns) / 1e9);
        total_ns += static_cast<double>(r.ns);
    }
    if (have_first && full_startup && first.rc != 9) state.SetLabel(describe(first));
    // The lines of the table directory, counted once by the floor's reader.
    ChildReport count;
    if (in_child([&] { return child_getline(site.table.c_str()); }, &count)) {
        state.counters["lines"] = static_cast<double>(count.lines);
        if (count.lines > 0 && state.iterations() > 0)
            state.counters["ns_per_line"] =
                total_ns / static_cast<double>(state.iterations()) / static_cast<double>(count.lines);
    }
    state.counters["option_lines"] = static_cast<double>(site.option_lines);
    state.counters["config_lines"] = static_cast<double>(site.config_lines);
    state.counters["conversion_lines"] = static_cast<double>(site.conversion_lines);
    if (full_startup) state.counters["charset"] = first.charset;
}

void BM_site_a_vorl(benchmark::State &state) {
    site_a_case(state, [](const ScaledSite &s) { return child_mm_init(s.tailor.c_str()); }, true);
}

// The main configuration alone: each iteration a child, timed around
// mm_read_config_file; ns_per_line over the configuration's lines.
template <class Child>
void config_case(benchmark::State &state, Child child) {
    const ScaledSite &site = site_a(static_cast<int>(state.range(0)));
    if (!site_a_ready(state, site)) return;
    double total_ns = 0;
    for (auto _ : state) {
        ChildReport r;
        if (!in_child([&] { return child(site); }, &r)) {
            state.SkipWithError("the child did not report");
            return;
        }
        if (r.rc != 9) {
            state.SkipWithError(describe(r).c_str());
            return;
        }
        state.SetIterationTime(static_cast<double>(r.ns) / 1e9);
        total_ns += static_cast<double>(r.ns);
    }
    state.counters["config_lines"] = static_cast<double>(site.config_lines);
    if (site.config_lines > 0 && state.iterations() > 0)
        state.counters["ns_per_line"] =
            total_ns / static_cast<double>(state.iterations()) / static_cast<double>(site.config_lines);
}
void BM_config_vorl(benchmark::State &state) {
    config_case(state, [](const ScaledSite &s) { return child_config_file(s.tailor.c_str()); });
}
void BM_config_getline(benchmark::State &state) {
    config_case(state, [](const ScaledSite &s) { return child_getline_config(s.table.c_str()); });
}
void BM_site_a_getline(benchmark::State &state) {
    site_a_case(state, [](const ScaledSite &s) { return child_getline(s.table.c_str()); }, false);
}
#else
void site_a_missing(benchmark::State &state) {
    state.SkipWithError("tests/support/site_a.cc was not there when the build was configured");
}
void BM_site_a_vorl(benchmark::State &state) { site_a_missing(state); }
void BM_site_a_getline(benchmark::State &state) { site_a_missing(state); }
void BM_config_vorl(benchmark::State &state) { site_a_missing(state); }
void BM_config_getline(benchmark::State &state) { site_a_missing(state); }
#endif

}  // namespace

BENCHMARK(BM_options_vorl)->Name("startup_options_10000/vorl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_options_postconf)->Name("startup_options_10000/postconf")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_option_file_vorl)->Name("startup_option_file_10000/vorl")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_options_postconf)
    ->Name("startup_option_file_10000/postconf")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_site_a_vorl)->Name("startup_site_a/vorl")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_site_a_getline)->Name("startup_site_a/getline")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_config_vorl)->Name("startup_site_a_config/vorl")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_config_getline)->Name("startup_site_a_config/getline")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(
    benchmark::kMillisecond);
