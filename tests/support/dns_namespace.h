// dns_namespace.h - a name server on 127.0.0.1:53 for a test, inside a
// network namespace of the test's own.
//
// The resolver's port is fixed, so a test that asks DNS runs its body in a
// forked child that has entered a network namespace of its own (as root a
// plain one, otherwise inside a user namespace mapping us to root) with
// the loopback up, starts its server there, points the library's resolver
// at it (wkt_res_set_nameservers) and reports back through a pipe, one
// keyed text per put.  "setup" in the report holds why the set-up failed.
//
// nsd_server_config gives the server section of an nsd configuration that
// keeps all of nsd's files in dir; with_nsd runs a body beside nsd started
// on that configuration, ready once dig gets the SOA of ready_zone.
// rcode_answer makes the answer of a sender plugged into the resolver
// seam (src/wkt/dns_query.h) from the query and a response code.
#ifndef VORL_TESTS_DNS_NAMESPACE_H
#define VORL_TESTS_DNS_NAMESPACE_H

#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/wkt.h"

namespace vorl::test {

using DnsReport = std::map<std::string, std::string>;
using DnsPut = std::function<void(const std::string &, const std::string &)>;

inline bool write_proc_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

// A network namespace of the calling process's own with the loopback up.
inline bool enter_net_namespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        write_proc_file("/proc/self/setgroups", "deny");
        if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
        if (!write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

// What dig gets for name and type from the server, one answer per line.
inline std::vector<std::string> dig(const std::string &name, const std::string &type) {
    const std::string out = shell_line("dig +short +time=2 +tries=2 @127.0.0.1 " + name + " " + type + " 2>/dev/null");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Runs body in a forked child inside its own network namespace, with the
// server that start() starts (and ready() finds answering).
inline DnsReport in_dns_namespace(const std::function<Peer *()> &start, const std::function<bool()> &ready,
                                  const std::function<void(const DnsPut &)> &body) {
    int fds[2];
    if (pipe(fds) != 0) return {{"setup", "pipe"}};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE *out = fdopen(fds[1], "w");
        const DnsPut put = [out](const std::string &key, const std::string &value) {
            std::string v = value;
            std::replace(v.begin(), v.end(), '\n', '|');
            fprintf(out, "%s\t%s\n", key.c_str(), v.c_str());
            fflush(out);
        };
        if (!enter_net_namespace()) {
            put("setup", "no network namespace");
            _exit(0);
        }
        // Quick retries: a lost datagram must not hold a case for long.
        setenv("RES_OPTIONS", "timeout:1 attempts:2", 1);
        Peer *server = start();
        if (server == nullptr || !server->wait_ready(ready, std::chrono::seconds(20))) {
            put("setup", "the name server did not answer");
        } else {
            if (wkt_res_set_nameservers("127.0.0.1") != 1) put("setup", "name server not taken");
            body(put);
        }
        if (server != nullptr) server->stop();
        fclose(out);
        _exit(0);
    }
    close(fds[1]);
    DnsReport report;
    FILE *in = fdopen(fds[0], "r");
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        const size_t tab = l.find('\t');
        if (tab != std::string::npos) report[l.substr(0, tab)] = l.substr(tab + 1);
    }
    fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) report["setup"] = "the child did not finish";
    return report;
}

// The server section of an nsd configuration on 127.0.0.1:53 whose files
// all lie in dir; zone sections follow it.
inline std::string nsd_server_config(const TempDir &dir) {
    return "server:\n  ip-address: 127.0.0.1\n  port: 53\n  username: \"\"\n  chroot: \"\"\n"
           "  zonesdir: \"" + dir.path() + "\"\n  database: \"\"\n"
           "  pidfile: \"" + dir.file("nsd.pid") + "\"\n  logfile: \"" + dir.file("nsd.log") +
           "\"\n  xfrdfile: \"" + dir.file("xfrd.state") + "\"\n  zonelistfile: \"" + dir.file("zone.list") +
           "\"\n  xfrdir: \"" + dir.path() + "\"\n  server-count: 1\n  do-ip6: no\nremote-control:\n"
           "  control-enable: no\n";
}

// body beside nsd on the configuration conf (its files in dir).
inline DnsReport with_nsd(const TempDir &dir, const std::string &conf, const std::string &ready_zone,
                          const std::function<void(const DnsPut &)> &body) {
    return in_dns_namespace([&] { return new Peer({"/usr/sbin/nsd", "-d", "-c", conf}, dir.file("nsd.out")); },
                            [&] { return !dig(ready_zone, "SOA").empty(); }, body);
}

// An answer without records for a sender plugged into the resolver seam:
// the query itself turned into a response with rcode and, with aa, the
// authority bit.
inline int rcode_answer(const unsigned char *query, int length, unsigned char *answer, int size, int rcode,
                        bool aa) {
    if (length > size) return -1;
    memcpy(answer, query, static_cast<size_t>(length));
    answer[2] = static_cast<unsigned char>(0x80 | (aa ? 0x04 : 0));
    answer[3] = static_cast<unsigned char>(rcode & 0x0f);
    return length;
}

// nsd and dig are there (Debian nsd, dnsutils).
inline bool have_nsd() { return access("/usr/sbin/nsd", X_OK) == 0 && access("/usr/bin/dig", X_OK) == 0; }

}  // namespace vorl::test

#endif
