// directory_bench.cc - directory channel conversions per second: names
// turned into addresses through an LDAP directory beside libldap driven by
// hand, and through a CCSO nameserver beside Net::PH.
//
// The program lays out site-a (tests/support/site_a.h) with the directory
// channel's option file (tests/fixtures/site-a/directory_option) and
// filter file (ldap/ldapfilter.conf), starts its own slapd instances with
// site-a's directory (tests/support/slapd_fixture.sh, as the LDAP tests
// do; the instance without TLS serves the domains) and the ph server peer
// (tests/peers/ph_server.py with its own directory, on a free port), and
// keeps one directory context for the whole run.  One iteration is N
// conversions (N 10, 100, 1000), cycling through five names that each
// match one entry:
//  - dir_ldap/vorl/N: dir_convert_address on staff.site-a.example (no
//    bind, base ou=staffdir,o=site-a, site-a's vorl_dirchan filters, the
//    title as hint); each result is checked.
//  - dir_ldap/libldap/N: ldap_search_ext_s by hand on the same connection
//    (the one our context opened), with the base, the filter that the
//    filter file gives for the name (checked at set-up against our trace),
//    the attributes and the size limit of ours, then the entry's DN and
//    its first mail value read as ours reads them.  Goal: libldap's time
//    over ours at least 1.0 (no round trip beyond the search).
//  - dir_ph/vorl/N: dir_convert_address on ph.site-a.example inside the
//    directory channel program (one connection, opened by the first
//    conversion at set-up); each result is checked.
//  - dir_ph/netph/N: one perl process per iteration running Net::PH
//    (libnet-ph-perl) on the same peer: it connects, sends the query
//    commands our client sent for the same names (read back from the
//    peer's command log at set-up) and reads every response into its
//    result records; the time is the query loop's alone, measured inside
//    the process (Time::HiRes), so perl's start-up and the connection are
//    left out as ours are.  Goal: Net::PH's time over ours at least 2.0.
//  - dir_ph/socket/N: the floor: the same query commands written on a
//    plain socket, each response read up to its last line and its entry
//    count checked; no parsing beyond that.  What the peer itself costs,
//    which bounds both ratios of the ph rows.  Reported, no goal.
// Times are wall-clock (both sides mostly wait for the server).  Counters:
// conversions and per_conversion (seconds per conversion), which stays
// flat across N when the cost is linear.  The servers share the machine
// with the client: pin the client and compare medians,
//   taskset -c 3 build-bench/directory_bench --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true
//
// Diagnostics: a world that cannot be laid out or started (no slapd, no
// python3, a failed start-up), a conversion with an unexpected result or a
// peer that answers differently stops its rows with SkipWithError; a
// missing Net::PH skips its row naming libnet-ph-perl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "os/fixed_paths.h"
#include "support/debug_capture.h"
#include "support/site_a.h"
#include "support/slapd_servers.h"
#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/directory/directory.h"
#include "vorl/directory/lquery.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

// A name of the directory, the filter that site-a's filter file makes of
// it, and the address it converts to.
struct Name {
    const char *local;
    const char *filter;
    const char *address;
};

constexpr Name kLdapNames[] = {
    {"dana.smith", "(cn=dana smith)", "dana.smith@site-a.example"},
    {"derek.smith", "(cn=derek smith)", "derek.smith@site-a.example"},
    {"frank.smith", "(cn=frank smith)", "frank.smith@site-a.example"},
    {"gail.jones", "(cn=gail jones)", "gail.jones@site-a.example"},
    {"hal.jones", "(cn=hal jones)", "hal.jones@site-a.example"},
};
constexpr const char *kLdapDomain = "staff.site-a.example";
constexpr const char *kLdapBase = "ou=staffdir,o=site-a";
constexpr int kLdapSizeLimit = 50; // the option file sets none: the default
constexpr const char *kLdapMail = "mail";
constexpr const char *kLdapHint = "title";

constexpr Name kPhNames[] = {
    {"jane.doe", nullptr, "jane.doe@example.org"},
    {"john.doe", nullptr, "john.doe@example.org"},
    {"alice.smith", nullptr, "alice@example.org"},
    {"tester.one", nullptr, "tester1@example.org"},
    {"tester.two", nullptr, "tester2@example.org"},
};
constexpr const char *kPhDomain = "ph.site-a.example";
constexpr size_t kNames = sizeof kLdapNames / sizeof kLdapNames[0];
static_assert(kNames == sizeof kPhNames / sizeof kPhNames[0]);

const char *kNetPhScript = R"perl(
use strict;
use Net::PH;
use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC);
my ($port, $n, @queries) = @ARGV;
my $ph = Net::PH->new("127.0.0.1", Port => $port) or die "no connection\n";
my $found = 0;
my $t0 = clock_gettime(CLOCK_MONOTONIC);
for my $i (0 .. $n - 1) {
    my $r = $ph->query($queries[$i % @queries]);
    $found++ if $r && @$r == 1 && exists $r->[0]{email};
}
my $t1 = clock_gettime(CLOCK_MONOTONIC);
$ph->quit;
printf "%d %.0f\n", $found, ($t1 - $t0) * 1e9;
)perl";

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

void replace_all(std::string *text, const std::string &mark, const std::string &value) {
    for (size_t at; (at = text->find(mark)) != std::string::npos;) text->replace(at, mark.size(), value);
}

bool port_open(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string vtext(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0)); }

vstring vmake(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// The servers, site-a started with the directory channel's options, and
// the context that converts; error says what went wrong (ldap_error and
// ph_error for the LDAP and the CCSO rows alone).  Everything is stopped
// and removed at exit.
struct World {
    std::string root, error, ldap_error, ph_error, ph_log;
    std::unique_ptr<vorl::test::SlapdServers> servers;
    pid_t ph_pid = -1;
    int ph_port = 0;
    dir_context context{};
    LDAP *ld = nullptr;                // our context's LDAP connection
    std::vector<std::string> ph_queries; // our client's query commands, one per name
    ~World() {
        dir_end(&context);
        if (ph_pid > 0) {
            kill(ph_pid, SIGTERM);
            waitpid(ph_pid, nullptr, 0);
        }
        servers.reset();
        if (!root.empty()) system(("rm -rf '" + root + "'").c_str());
    }
};

// One conversion: the status and the result.
int32_t convert(World *w, const std::string &address, std::string *result, boolean in_dir_chan,
                int32_t debug = 0) {
    const vstring start = vmake(address);
    vstring out, sub, reason, host;
    initstring(&out, "", 0);
    initstring(&sub, "", 0);
    initstring(&reason, "", 0);
    initstring(&host, "", 0);
    bigvstringl *lines = nullptr;
    const int32_t st =
        dir_convert_address(&w->context, &start, &start, &out, &sub, &lines, &reason, &host, debug, in_dir_chan);
    dispose_bigvstringl_list(&lines);
    if (result != nullptr) *result = st == DIR_CONVERTED ? vtext(out) : vtext(reason);
    return st;
}

// Starts the ph server peer with a command log; false when python3 or the
// peer is missing or does not come up.
bool start_ph_peer(World *w) {
    if (access("/usr/bin/python3", X_OK) != 0) {
        w->ph_error = "python3 is not installed (package python3)";
        return false;
    }
    w->ph_port = vorl::test::free_port();
    w->ph_log = w->root + "/ph.log";
    const std::string script = std::string(VORL_SOURCE_DIR) + "/tests/peers/ph_server.py";
    const std::string port = std::to_string(w->ph_port);
    w->ph_pid = fork();
    if (w->ph_pid < 0) {
        w->ph_error = "fork failed";
        return false;
    }
    if (w->ph_pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/usr/bin/python3", "python3", script.c_str(), "--port", port.c_str(), "--log", w->ph_log.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
        if (port_open(w->ph_port)) return true;
        if (waitpid(w->ph_pid, nullptr, WNOHANG) == w->ph_pid) {
            w->ph_pid = -1;
            break;
        }
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    w->ph_error = "the ph server peer did not start (" + script + ")";
    return false;
}

// The lines of the peer's command log (Python reprs of each command).
std::vector<std::string> ph_log_lines(const World &w) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(w.ph_log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Undoes the repr of a plain command: 'query ...\n' -> query ...
std::string unrepr(const std::string &line) {
    if (line.size() < 2 || (line.front() != '\'' && line.front() != '"')) return "";
    std::string s = line.substr(1, line.size() - 2);
    for (const char *esc : {"\\n", "\\r"}) {
        const size_t at = s.rfind(esc);
        if (at != std::string::npos && at + 2 == s.size()) s.erase(at);
    }
    return s.find('\\') == std::string::npos ? s : "";
}

// What a traced conversion in a child showed; message empty when it
// converted with the one search the raw loop makes.
struct TraceReport {
    char message[1024];
};

// Converts each name once with the trace on, in a child process: the
// library's own trace, once on, stays on for the process, and would slow
// both rows.
TraceReport check_searches(World *w) {
    TraceReport r{};
    auto say = [&r](const std::string &text) { std::snprintf(r.message, sizeof r.message, "%s", text.c_str()); };
    for (const Name &n : kLdapNames) {
        std::string result;
        vorl::test::debug_capture capture;
        const int32_t st = convert(w, std::string(n.local) + "@" + kLdapDomain, &result, FALSE, 1);
        if (st != DIR_CONVERTED || result != n.address) {
            say(std::string("LDAP conversion of ") + n.local + " gave " + std::to_string(st) + " " + result);
            break;
        }
        const std::string trace = capture.text();
        const std::string mark = "ldap: Filter: ";
        size_t searches = 0;
        for (size_t at = 0; (at = trace.find(mark, at)) != std::string::npos; at += mark.size()) ++searches;
        if (searches != 1 || trace.find(mark + n.filter + " ") == std::string::npos) {
            say(std::string("our search for ") + n.local + " is not the one filter " + n.filter);
            break;
        }
    }
    dir_end(&w->context);
    return r;
}

void set_up_ldap(World *w) {
    TraceReport report{};
    if (!bench_process::in_child([w] { return check_searches(w); }, &report)) {
        w->ldap_error = "the traced conversions failed in their child process";
        return;
    }
    if (report.message[0] != '\0') {
        w->ldap_error = report.message;
        return;
    }
    // The connection our context keeps, opened by a first conversion.
    for (const Name &n : kLdapNames) {
        std::string result;
        const int32_t st = convert(w, std::string(n.local) + "@" + kLdapDomain, &result, FALSE);
        if (st != DIR_CONVERTED || result != n.address) {
            w->ldap_error = std::string("LDAP conversion of ") + n.local + " gave " + std::to_string(st) + " " + result;
            return;
        }
    }
    for (const dir_open_db *db = w->context.open_dbs; db != nullptr; db = db->link)
        if (db->lq != nullptr) w->ld = reinterpret_cast<LDAP *>(db->lq->ld);
    if (w->ld == nullptr) w->ldap_error = "our context has no open LDAP connection";
}

void set_up_ph(World *w) {
    for (const Name &n : kPhNames) {
        const size_t seen = ph_log_lines(*w).size();
        std::string result;
        const int32_t st = convert(w, std::string(n.local) + "@" + kPhDomain, &result, TRUE);
        if (st != DIR_CONVERTED || result != n.address) {
            w->ph_error = std::string("CCSO conversion of ") + n.local + " gave " + std::to_string(st) + " " + result;
            return;
        }
        // The commands of this conversion: after the first (which opens
        // the connection), one query.
        const std::vector<std::string> lines = ph_log_lines(*w);
        std::string query;
        int queries = 0;
        for (size_t i = seen; i < lines.size(); ++i) {
            const std::string cmd = unrepr(lines[i]);
            if (cmd.rfind("query ", 0) == 0) {
                query = cmd.substr(6);
                ++queries;
            }
        }
        if (queries != 1 || (&n != &kPhNames[0] && lines.size() - seen != 1)) {
            std::string all;
            for (size_t i = seen; i < lines.size(); ++i) all += lines[i] + "\n";
            w->ph_error = std::string("our conversion of ") + n.local + " did not send one query: " + all;
            return;
        }
        w->ph_queries.push_back(query);
    }
}

void set_up(World *w) {
    setenv("LDAPNOINIT", "1", 1);
    char templ[] = "/tmp/vorl-directory-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        w->error = "mkdtemp failed";
        return;
    }
    w->root = templ;
    w->servers = std::make_unique<vorl::test::SlapdServers>(w->root + "/slapd.state");
    const vorl::test::SlapdState &s = w->servers->state();
    if (!s.unavailable.empty()) {
        w->error = s.unavailable;
        return;
    }
    const bool have_ph = start_ph_peer(w);
    vorl::test::SiteAOptions options;
    options.ldap_port = s.plain_port;
    const std::string site_root = w->root + "/site";
    vorl::test::SiteA site = vorl::test::write_site_a(site_root, options);
    if (site.tailor_file.empty()) {
        w->error = "write_site_a failed";
        return;
    }
    const std::string table = site_root + "/table";
    const std::string source = vorl::test::site_a_source_dir();
    std::string option_text = read_text(source + "/directory_option");
    replace_all(&option_text, "@ROOT@", site_root);
    replace_all(&option_text, "@LDAP_PORT@", std::to_string(s.plain_port));
    replace_all(&option_text, "@DOWN_PORT@", std::to_string(vorl::test::free_port()));
    replace_all(&option_text, "@PH_PORT@", std::to_string(w->ph_port));
    const std::string filters = read_text(source + "/ldap/ldapfilter.conf");
    if (option_text.empty() || filters.empty() || !write_text(table + "/directory_option", option_text) ||
        !write_text(table + "/ldapfilter.conf", filters)) {
        w->error = "the directory channel's files could not be written";
        return;
    }
    // The directory channel program names its option file by this.
    site.tailor.emplace_back("VORL_CHANNEL_OPTION", table + "/directory_option");
    if (!vorl::test::write_tailor_file(site.tailor_file, site.tailor)) {
        w->error = "the tailor file could not be written";
        return;
    }
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, site.tailor_file.c_str());
    unsetenv("VORL_CONFIG_DATA");
    if (mm_init() != RP_OK) {
        w->error = std::string("mm_init failed: ") + mm_global_reply.rp_line.body;
        return;
    }
    w->context.dir_chan = mm_lookup_channel("directory");
    if (w->context.dir_chan == nullptr) {
        w->error = "site-a has no directory channel";
        return;
    }
    w->context.dir_chan_index = channel_ptr_to_index(w->context.dir_chan);
    vstring e;
    initstring(&e, "", 0);
    if (dir_get_options(&w->context, &e, 0, TRUE) != 1) {
        w->error = "dir_get_options failed: " + vtext(e);
        return;
    }
    set_up_ldap(w);
    if (have_ph) set_up_ph(w);
}

World &world() {
    static World w;
    static const bool done = (set_up(&w), true);
    (void)done;
    return w;
}

void count(benchmark::State &state, int64_t conversions) {
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(conversions);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["conversions"] = static_cast<double>(conversions);
    state.counters["per_conversion"] =
        benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// N conversions on a domain, each checked.
bool run_ours(benchmark::State &state, World &w, const Name (&names)[kNames], const char *domain,
              boolean in_dir_chan) {
    std::vector<std::string> addresses;
    for (const Name &n : names) addresses.push_back(std::string(n.local) + "@" + domain);
    const int64_t n = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i) % kNames;
            std::string result;
            if (convert(&w, addresses[k], &result, in_dir_chan) != DIR_CONVERTED || result != names[k].address) {
                state.SkipWithError(("conversion of " + addresses[k] + " gave " + result).c_str());
                return false;
            }
        }
    }
    count(state, n);
    return true;
}

bool ldap_ready(benchmark::State &state, World &w) {
    const std::string &why = !w.error.empty() ? w.error : w.ldap_error;
    if (!why.empty()) state.SkipWithError(why.c_str());
    return why.empty();
}

void BM_ldap_vorl(benchmark::State &state) {
    World &w = world();
    if (!ldap_ready(state, w)) return;
    run_ours(state, w, kLdapNames, kLdapDomain, FALSE);
}

// One search by hand as our layer makes it, and the entry read as ours
// reads a unique match: the DN's first component and the first mail
// value.  The address, or "" when the search does not find one entry.
std::string raw_search(LDAP *ld, const char *filter) {
    char *attrs[] = {const_cast<char *>(kLdapMail), const_cast<char *>(kLdapHint), nullptr};
    LDAPMessage *res = nullptr;
    const int rc = ldap_search_ext_s(ld, kLdapBase, LDAP_SCOPE_SUBTREE, filter, attrs, 0, nullptr, nullptr,
                                     nullptr, kLdapSizeLimit, &res);
    std::string address;
    if (rc == LDAP_SUCCESS && res != nullptr && ldap_count_entries(ld, res) == 1) {
        LDAPMessage *e = ldap_first_entry(ld, res);
        char *dn = ldap_get_dn(ld, e);
        if (dn != nullptr) {
            char **parts = ldap_explode_dn(dn, 1);
            std::string rdn = parts != nullptr && parts[0] != nullptr ? parts[0] : "";
            benchmark::DoNotOptimize(rdn);
            ldap_value_free(parts);
            ldap_memfree(dn);
        }
        berval **vals = ldap_get_values_len(ld, e, kLdapMail);
        if (vals != nullptr && vals[0] != nullptr) address.assign(vals[0]->bv_val, vals[0]->bv_len);
        ldap_value_free_len(vals);
    }
    if (res != nullptr) ldap_msgfree(res);
    return address;
}

void BM_ldap_libldap(benchmark::State &state) {
    World &w = world();
    if (!ldap_ready(state, w)) return;
    const int64_t n = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i) {
            const Name &name = kLdapNames[static_cast<size_t>(i) % kNames];
            if (raw_search(w.ld, name.filter) != name.address) {
                state.SkipWithError((std::string("libldap search ") + name.filter + " failed").c_str());
                return;
            }
        }
    }
    count(state, n);
}

bool ph_ready(benchmark::State &state, World &w) {
    const std::string &why = !w.error.empty() ? w.error : w.ph_error;
    if (!why.empty()) state.SkipWithError(why.c_str());
    return why.empty();
}

void BM_ph_vorl(benchmark::State &state) {
    World &w = world();
    if (!ph_ready(state, w)) return;
    run_ours(state, w, kPhNames, kPhDomain, TRUE);
}

// Runs the Net::PH script for n queries; its output line, or "".
std::string run_netph(const World &w, int64_t n) {
    std::vector<std::string> args = {"perl", "-e", kNetPhScript, "--", std::to_string(w.ph_port), std::to_string(n)};
    args.insert(args.end(), w.ph_queries.begin(), w.ph_queries.end());
    std::string out;
    return bench_process::run_capture("/usr/bin/perl", args, &out) == 0 ? out : "";
}

bool have_netph() {
    static const bool have =
        access("/usr/bin/perl", X_OK) == 0 &&
        bench_process::run_quiet("/usr/bin/perl", {"perl", "-MNet::PH", "-MTime::HiRes", "-e", "1"});
    return have;
}

void BM_ph_netph(benchmark::State &state) {
    World &w = world();
    if (!ph_ready(state, w)) return;
    if (!have_netph()) {
        state.SkipWithError("Net::PH is not installed (package libnet-ph-perl)");
        return;
    }
    const int64_t n = state.range(0);
    for (auto _ : state) {
        const std::string out = run_netph(w, n);
        long long found = -1;
        double ns = -1;
        if (std::sscanf(out.c_str(), "%lld %lf", &found, &ns) != 2 || found != n || ns < 0) {
            state.SkipWithError(("Net::PH did not find every name: " + out).c_str());
            return;
        }
        state.SetIterationTime(ns / 1e9);
    }
    count(state, n);
}

// A connection to the peer; -1 when it cannot be made.
int connect_peer(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Sends one query command and reads its response up to the last line;
// the entry count of its first line, or -1.
int raw_query(int fd, const std::string &command, std::string *buffer) {
    if (!bench_process::write_all(fd, command)) return -1;
    int entries = -1;
    for (;;) {
        size_t nl;
        while ((nl = buffer->find('\n')) == std::string::npos) {
            char chunk[4096];
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0) return -1;
            buffer->append(chunk, static_cast<size_t>(got));
        }
        const std::string line = buffer->substr(0, nl);
        buffer->erase(0, nl + 1);
        if (line.rfind("102:", 0) == 0) {
            // "102:There was 1 match to your request."
            const size_t digit = line.find_first_of("0123456789", 4);
            if (digit != std::string::npos) entries = std::atoi(line.c_str() + digit);
        }
        // The count line (1xx) precedes the entries; the last line has a
        // code of 200 or more and no "-".
        if (!line.empty() && line[0] != '-' && line[0] != '1') return line.rfind("200:", 0) == 0 ? entries : -1;
    }
}

void BM_ph_socket(benchmark::State &state) {
    World &w = world();
    if (!ph_ready(state, w)) return;
    const int fd = connect_peer(w.ph_port);
    if (fd < 0) {
        state.SkipWithError("no connection to the ph server peer");
        return;
    }
    std::vector<std::string> commands;
    for (const std::string &q : w.ph_queries) commands.push_back("query " + q + "\n");
    const int64_t n = state.range(0);
    std::string buffer;
    bool ok = true;
    for (auto _ : state) {
        for (int64_t i = 0; i < n && ok; ++i)
            ok = raw_query(fd, commands[static_cast<size_t>(i) % kNames], &buffer) == 1;
        if (!ok) break;
    }
    (void)bench_process::write_all(fd, "quit\n");
    close(fd);
    if (!ok) {
        state.SkipWithError("the ph server peer did not answer a query with one entry");
        return;
    }
    count(state, n);
}

void register_all() {
    for (int64_t n : {10, 100, 1000}) {
        benchmark::RegisterBenchmark("dir_ldap/vorl", BM_ldap_vorl)->Arg(n)->UseRealTime();
        benchmark::RegisterBenchmark("dir_ldap/libldap", BM_ldap_libldap)->Arg(n)->UseRealTime();
    }
    for (int64_t n : {10, 100, 1000}) {
        benchmark::RegisterBenchmark("dir_ph/vorl", BM_ph_vorl)->Arg(n)->UseRealTime();
        benchmark::RegisterBenchmark("dir_ph/netph", BM_ph_netph)->Arg(n)->UseManualTime();
        benchmark::RegisterBenchmark("dir_ph/socket", BM_ph_socket)->Arg(n)->UseRealTime();
    }
}

const int registered = (register_all(), 0);

}  // namespace
