// dns_namespace.h - a name server on 127.0.0.1:53 for a test, inside a
// network namespace of the test's own.
//
// The resolver's port is fixed, so a test that asks DNS runs its body in a
// forked child inside a network namespace of its own (support/
// net_namespace.h), starts its server there, points the library's
// resolver at it (wkt_res_set_nameservers) and reports back through a
// pipe, one keyed text per put.  "setup" in the report holds why the
// set-up failed.
//
// nsd_server_config gives the server section of an nsd configuration that
// keeps all of nsd's files in dir; with_nsd runs a body beside nsd started
// on that configuration, ready once dig gets the SOA of ready_zone.
// with_script_server runs a body beside a scripted name server of ours
// (a python3-dnslib program that writes the file named by its argument
// once it listens), its output in dir; have_dnslib says whether Debian's
// python3 can run one.
// rcode_answer makes the answer of a sender plugged into the resolver
// seam (src/wkt/dns_query.h) from the query and a response code.
#ifndef VORL_TESTS_DNS_NAMESPACE_H
#define VORL_TESTS_DNS_NAMESPACE_H

#include <arpa/nameser.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/net_namespace.h"
#include "support/testkit.h"
#include "vorl/wkt.h"
#include "wkt/dns_query.h"

namespace vorl::test {

using DnsReport = NetReport;
using DnsPut = NetPut;

// What dig gets for name and type from the server, one answer per line.
inline std::vector<std::string> dig(const std::string &name, const std::string &type) {
    const std::string out = shell_line("dig +short +time=2 +tries=2 @127.0.0.1 " + name + " " + type + " 2>/dev/null");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The library's own resolver gets an answer for name's SOA.
inline bool library_answers(const std::string &name) {
    unsigned char query[512];
    std::vector<unsigned char> answer(vorl::wkt::kAnswerSize);
    const int n = vorl::wkt::make_query(name.c_str(), ns_t_soa, query, sizeof query);
    return n > 0 && vorl::wkt::dns_send(query, n, answer.data(), static_cast<int>(answer.size())) > 0;
}

// Runs body in a forked child inside its own network namespace, with the
// server that start() starts (and ready() finds answering).  With a probe
// name the body waits, too, until the library's own resolver is answered
// for that name's SOA: a server that answered dig once may still refuse the
// first queries after it.
inline DnsReport in_dns_namespace(const std::function<Peer *()> &start, const std::function<bool()> &ready,
                                  const std::function<void(const DnsPut &)> &body, const std::string &probe = "") {
    return in_net_namespace([&](const DnsPut &put) {
        // Quick retries: a lost datagram must not hold a case for long.
        setenv("RES_OPTIONS", "timeout:1 attempts:2", 1);
        Peer *server = start();
        if (server == nullptr || !server->wait_ready(ready, std::chrono::seconds(20))) {
            put("setup", "the name server did not answer");
        } else if (wkt_res_set_nameservers("127.0.0.1") != 1) {
            put("setup", "name server not taken");
        } else if (!probe.empty() &&
                   !server->wait_ready([&] { return library_answers(probe); }, std::chrono::seconds(20))) {
            put("setup", "the name server did not answer the library's resolver");
        } else {
            body(put);
        }
        if (server != nullptr) server->stop();
    });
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
                            [&] { return !dig(ready_zone, "SOA").empty(); }, body, ready_zone);
}

// body beside the scripted name server script (a path below the source tree).
inline DnsReport with_script_server(const TempDir &dir, const std::string &script,
                                    const std::function<void(const DnsPut &)> &body) {
    const std::string ready = dir.file("ready");
    return in_dns_namespace(
        [&] { return new Peer({"/usr/bin/python3", script, ready}, dir.file("server.out")); },
        [&] { return access(ready.c_str(), F_OK) == 0; }, body);
}

inline bool have_dnslib() {
    return access("/usr/bin/python3", X_OK) == 0 && system("/usr/bin/python3 -c 'import dnslib' 2>/dev/null") == 0;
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
