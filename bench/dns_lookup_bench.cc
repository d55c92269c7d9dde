// dns_lookup_bench.cc - host name lookups through a name server, ours
// beside glibc's gethostbyname_r, both asking the same server.
//
// Set-up, before any case: the process enters a network and a mount
// namespace of its own (root only; otherwise every case is skipped with
// the reason), brings the loopback up and starts nsd on 127.0.0.1:53 with
// one zone "b.t" of 1,024 names hostI.b.t, each with one A record
// 10.0.A.B (I = A x 256 + B) and every eighth with a second one; a
// resolv.conf naming 127.0.0.1, an nsswitch.conf of "hosts: dns" and an
// empty hosts file are bind-mounted over the system's, and our lookup is
// pointed at the same two files.  nsd is stopped by its pid at the end.
// Cases (CASE/vorl beside CASE/PEER, as scripts/bench_ratios.py reads them):
//  - dns_lookup/vorl: qel_gethostbyname over the names in turn;
//  - dns_lookup/glibc: gethostbyname_r over the same names.
// Each lookup is one query and its answer over UDP on the loopback, so
// both sides spend most of their time in the same system calls and in the
// server; items_per_second is lookups per second.  Before the timed runs
// both sides must find every name with its addresses; a side that does
// not is reported as an error.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "vorl/qel.h"

namespace {

constexpr int kNames = 1024;

struct Name {
    std::string name;
    std::string addresses;  // dotted, blank-separated, answer order
};

std::vector<Name> names() {
    std::vector<Name> v;
    for (int i = 0; i < kNames; i++) {
        std::string a = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        if (i % 8 == 0) a += " 10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        v.push_back({"host" + std::to_string(i) + ".b.t", a});
    }
    return v;
}

std::string write(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

struct Setup {
    std::string dir;
    std::string why;  // empty when ready
    pid_t nsd = -1;
};

bool loopback_up() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

std::string zone() {
    std::string z = "$ORIGIN b.t.\n$TTL 300\n@ SOA ns.b.t. admin.b.t. 1 3600 600 86400 300\n@ NS ns.b.t.\n"
                    "ns A 127.0.0.1\n";
    for (const Name &n : names()) {
        const std::string label = n.name.substr(0, n.name.find('.'));
        size_t start = 0;
        while (start < n.addresses.size()) {
            size_t end = n.addresses.find(' ', start);
            if (end == std::string::npos) end = n.addresses.size();
            z += label + " A " + n.addresses.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    return z;
}

std::string entry_addresses(const hostent *h) {
    std::string s;
    if (h == nullptr || h->h_length != 4) return "none";
    for (char **a = h->h_addr_list; *a != nullptr; ++a) {
        char text[INET_ADDRSTRLEN];
        s += (s.empty() ? "" : " ") + std::string(inet_ntop(AF_INET, *a, text, sizeof text));
    }
    return s;
}

std::string bind_over(const std::string &from, const char *to) {
    if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0) return "";
    return std::string("bind ") + to + ": " + std::strerror(errno);
}

Setup &setup() {
    static Setup s = [] {
        Setup r;
        char path[] = "/tmp/dns-bench-XXXXXX";
        if (mkdtemp(path) == nullptr) std::abort();
        r.dir = path;
        if (geteuid() != 0) return r.why = "not root: no private namespaces", r;
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return r.why = std::string("unshare: ") + std::strerror(errno), r;
        if (!loopback_up()) return r.why = "loopback not up", r;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return r.why = "mounts not private", r;
        const std::string nsswitch = write(r.dir + "/nsswitch.conf", "hosts: dns\n");
        const std::string hosts = write(r.dir + "/hosts", "");
        for (const std::string &why : {bind_over(write(r.dir + "/resolv.conf", "nameserver 127.0.0.1\n"),
                                                   "/etc/resolv.conf"),
                                       bind_over(nsswitch, "/etc/nsswitch.conf"), bind_over(hosts, "/etc/hosts")})
            if (!why.empty()) return r.why = why, r;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::nsswitch_file, nsswitch.c_str());
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::hosts_file, hosts.c_str());
        write(r.dir + "/b.zone", zone());
        const std::string d = r.dir;
        const std::string conf = write(
            d + "/nsd.conf",
            "server:\n  ip-address: 127.0.0.1\n  port: 53\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" + d +
                "\"\n  database: \"\"\n  pidfile: \"" + d + "/nsd.pid\"\n  logfile: \"" + d +
                "/nsd.log\"\n  xfrdfile: \"" + d + "/xfrd.state\"\n  zonelistfile: \"" + d +
                "/zone.list\"\n  xfrdir: \"" + d + "\"\n  server-count: 1\n  do-ip6: no\nremote-control:\n"
                "  control-enable: no\nzone:\n  name: b.t\n  zonefile: b.zone\n");
        r.nsd = fork();
        if (r.nsd == 0) {
            execl("/usr/sbin/nsd", "nsd", "-d", "-c", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Ready once the last name answers (a bounded poll).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const std::string last = names().back().name;
        while (qel_gethostbyname(last.c_str()) == nullptr) {
            if (std::chrono::steady_clock::now() > until || waitpid(r.nsd, nullptr, WNOHANG) != 0)
                return r.why = "nsd did not answer (is Debian's nsd installed?)", r;
            usleep(20000);
        }
        return r;
    }();
    return s;
}

void teardown() {
    Setup &s = setup();
    if (s.nsd > 0) {
        kill(s.nsd, SIGTERM);
        waitpid(s.nsd, nullptr, 0);
    }
    for (const char *f : {"nsswitch.conf", "hosts", "resolv.conf", "b.zone", "nsd.conf", "nsd.pid", "nsd.log",
                          "xfrd.state", "zone.list"})
        std::remove((s.dir + "/" + f).c_str());
    rmdir(s.dir.c_str());
}

template <class Lookup>
void run(benchmark::State &state, Lookup lookup) {
    if (!setup().why.empty()) {
        state.SkipWithError(setup().why.c_str());
        return;
    }
    const std::vector<Name> all = names();
    for (const Name &n : all)
        if (entry_addresses(lookup(n.name.c_str())) != n.addresses) {
            state.SkipWithError(("wrong answer for " + n.name).c_str());
            return;
        }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(all[i].name.c_str()));
        i = (i + 1) % all.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void vorl_lookup(benchmark::State &state) { run(state, [](const char *name) { return qel_gethostbyname(name); }); }

void glibc_lookup(benchmark::State &state) {
    hostent entry;
    std::vector<char> buffer(8192);
    run(state, [&](const char *name) {
        hostent *result = nullptr;
        int error = 0;
        gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &result, &error);
        return result;
    });
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("dns_lookup/vorl", vorl_lookup)->UseRealTime();
    benchmark::RegisterBenchmark("dns_lookup/glibc", glibc_lookup)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    teardown();
    return 0;
}
