// host_lookup_dns_test.cc - host lookups through name servers on
// 127.0.0.1:53 inside a network namespace of the test's own: nsd with the
// test's zones, judged against the C library's lookups (getent and a
// gethostbyname_r program) over the same hosts file, name-service order
// and name server, bind-mounted over the system's files in a private mount
// namespace; a scripted faulty server; no server at all; and many threads.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dns_namespace.h"
#include "support/testkit.h"
#include "support/host_files.h"

namespace {

using vorl::test::by_address;
using vorl::test::by_name;
using vorl::test::HostFiles;
using vorl::test::Peer;
using vorl::test::shell_line;
using vorl::test::TempDir;
using Report = vorl::test::DnsReport;
using Put = vorl::test::DnsPut;

const char kZoneT[] = R"($ORIGIN t.
$TTL 300
@ SOA ns.t. admin.t. 1 3600 600 86400 300
@ NS ns.t.
ns A 127.0.0.1
www A 192.0.2.10
multi A 192.0.2.21
multi A 192.0.2.22
multi A 192.0.2.23
alias CNAME www.t.
chain1 CNAME chain2.t.
chain2 CNAME chain3.t.
chain3 A 192.0.2.30
Mixed A 192.0.2.40
mxonly MX 10 www.t.
)";

const char kZoneReverse[] = R"($ORIGIN 2.0.192.in-addr.arpa.
$TTL 300
@ SOA ns.t. admin.t. 1 3600 600 86400 300
@ NS ns.t.
10 PTR www.t.
21 PTR multi.t.
)";

// A zone named "3" makes "10.1.2.3." a name with an address.
const char kZoneThree[] = R"($ORIGIN 3.
$TTL 300
@ SOA ns.t. admin.t. 1 3600 600 86400 300
@ NS ns.t.
10.1.2 A 192.0.2.99
)";

const char kHosts[] =
    "127.0.0.1 localhost\n"
    "10.0.0.1 one.t one\n"
    "10.0.0.2 two.t\n"
    "10.0.0.3 two.t second.t\n"
    "192.0.2.200 www.t\n"
    "10.0.0.9 nosuch.t\n";

// The system's hosts file, order and resolver configuration replaced by
// the case's own in a private mount namespace of the calling process.
std::string private_etc(const HostFiles &files, const TempDir &dir) {
    const std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n");
    if (unshare(CLONE_NEWNS) != 0) return "no mount namespace";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts not private";
    const std::pair<std::string, const char *> binds[] = {
        {files.hosts(), "/etc/hosts"}, {files.nsswitch(), "/etc/nsswitch.conf"}, {resolv, "/etc/resolv.conf"}};
    for (const auto &[from, to] : binds)
        if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0) return std::string("cannot bind ") + to;
    return "";
}

std::string words(const std::string &text) {
    std::istringstream in(text);
    std::string s;
    for (std::string w; in >> w;) s += (s.empty() ? "" : " ") + w;
    return s;
}

// What the C library answers, in the form of entry_text.
std::string glibc(const char *kind, const std::string &key) {
    std::string out = shell_line(std::string(VORL_GLIBC_HOST_LOOKUP) + " " + kind + " '" + key + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// getent's lines ("ADDRESS NAME ALIAS...", one per address) as entry_text
// would give them; "none" when it finds nothing.
std::string getent(const std::string &key) {
    const std::string out = shell_line("getent hosts '" + key + "'");
    std::istringstream in(out);
    std::string name_part, addresses;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string address, rest;
        l >> address;
        std::getline(l, rest);
        name_part = words(rest);
        addresses += " " + address;
    }
    return name_part.empty() ? "none" : name_part + " =" + addresses;
}

// ours and getent's answer in entry_text's form without the error code.
std::string found_part(const std::string &entry) { return entry.rfind("null", 0) == 0 ? "none" : entry; }

class HostDns : public ::testing::Test {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(vorl::test::have_nsd(), "nsd and dig (Debian nsd, dnsutils)");
        std::string conf = vorl::test::nsd_server_config(dir_);
        dir_.write("t.zone", kZoneT);
        dir_.write("rev.zone", kZoneReverse);
        dir_.write("three.zone", kZoneThree);
        conf += "zone:\n  name: t\n  zonefile: t.zone\n";
        conf += "zone:\n  name: 2.0.192.in-addr.arpa\n  zonefile: rev.zone\n";
        conf += "zone:\n  name: 3\n  zonefile: three.zone\n";
        conf_ = dir_.write("nsd.conf", conf);
    }

  public:
    // body beside nsd, the system's files replaced by files' (put "mounts"
    // says why they could not be).
    Report run(const HostFiles &files, const std::function<void(const Put &)> &body) {
        Report r = vorl::test::with_nsd(dir_, conf_, "t", [&](const Put &put) {
            const std::string why = getuid() == 0 ? private_etc(files, dir_) : "not root";
            if (!why.empty()) {
                put("mounts", why);
                return;
            }
            body(put);
        });
        EXPECT_EQ(r.count("setup"), 0u) << r["setup"] << "\n" << vorl::test::read_file(dir_.file("nsd.log"));
        return r;
    }

  protected:
    TempDir dir_;
    std::string conf_;
};

struct Row {
    const char *key;
    bool reverse;
    const char *ours;  // our entry as text
    const char *glibc;  // the C library's, when it differs, with the reason beside
};

// Each key looked up by us, by the gethostbyname_r program and by getent.
Report compare(HostDns &fixture, const HostFiles &files, const std::vector<Row> &rows) {
    return fixture.run(files, [&](const Put &put) {
        for (const Row &row : rows) {
            const std::string k = row.key;
            put("ours." + k, row.reverse ? by_address(k) : by_name(k));
            put("glibc." + k, glibc(row.reverse ? "addr" : "name", k));
            put("getent." + k, row.reverse ? "" : getent(k));
        }
    });
}

void check(Report &r, const std::vector<Row> &rows) {
    if (r.count("mounts")) GTEST_SKIP() << r["mounts"];
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        const std::string k = row.key;
        EXPECT_EQ(r["ours." + k], row.ours);
        EXPECT_EQ(r["glibc." + k], row.glibc != nullptr ? row.glibc : row.ours);
        in_addr a{};
        // getent takes a dotted address for a reverse lookup.
        if (!row.reverse && row.glibc == nullptr && inet_pton(AF_INET, row.key, &a) != 1) {
            EXPECT_EQ(r["getent." + k], found_part(row.ours));
        }
    }
}

TEST_F(HostDns, FilesAloneAnswerAsTheCLibrary) {
    HostFiles files(kHosts, "hosts: files\n");
    const std::vector<Row> rows = {
        {"one.t", false, "one.t one = 10.0.0.1", nullptr},
        {"ONE", false, "one.t one = 10.0.0.1", nullptr},
        {"localhost", false, "localhost = 127.0.0.1", nullptr},
        // A name on two lines: both addresses, file order; the C library
        // also gathers the aliases of the later line.
        {"two.t", false, "two.t = 10.0.0.2 10.0.0.3", "two.t second.t = 10.0.0.2 10.0.0.3"},
        {"second.t", false, "two.t second.t = 10.0.0.3", nullptr},
        {"www.t", false, "www.t = 192.0.2.200", nullptr},
        {"multi.t", false, "null 1", nullptr},
        {"10.0.0.3", true, "two.t second.t = 10.0.0.3", nullptr},
        {"10.0.0.77", true, "null 1", nullptr},
    };
    Report r = compare(*this, files, rows);
    check(r, rows);
}

TEST_F(HostDns, FilesThenDnsAnswerAsTheCLibrary) {
    HostFiles files(kHosts, "hosts: files dns\n");
    const std::vector<Row> rows = {
        {"www.t", false, "www.t = 192.0.2.200", nullptr},  // files first
        {"multi.t", false, "multi.t = 192.0.2.21 192.0.2.22 192.0.2.23", nullptr},
        {"alias.t", false, "www.t alias.t = 192.0.2.10", nullptr},
        {"chain1.t", false, "chain3.t chain1.t chain2.t = 192.0.2.30", nullptr},
        {"MIXED.T", false, "MIXED.T = 192.0.2.40", nullptr},
        {"mixed.t", false, "mixed.t = 192.0.2.40", nullptr},
        {"chain3.t.", false, "chain3.t = 192.0.2.30", nullptr},
        {"10.1.2.3", false, "10.1.2.3 = 10.1.2.3", nullptr},
        // With the final dot the name goes to the name server as it stands.
        {"10.1.2.3.", false, "10.1.2.3 = 192.0.2.99", nullptr},
        {"absent.t", false, "null 1", nullptr},
        {"mxonly.t", false, "null 4", nullptr},
        {"192.0.2.10", true, "www.t = 192.0.2.10", nullptr},
        {"192.0.2.21", true, "multi.t = 192.0.2.21", nullptr},
        {"192.0.2.99", true, "null 1", nullptr},
    };
    Report r = compare(*this, files, rows);
    check(r, rows);
}

// The status rules beside the C library's.  Where they differ: a DNS
// answer that the name does not exist is a failed query here (the TRYAGAIN
// rule), for the C library NOTFOUND.
TEST_F(HostDns, RulesWhereTheyDifferFromTheCLibrary) {
    struct Case {
        const char *order;
        Row row;
    };
    const Case cases[] = {
        {"hosts: dns [NOTFOUND=return] files\n",
         {"nosuch.t", false, "nosuch.t = 10.0.0.9", "null 1"}},  // C library: NXDOMAIN is NOTFOUND
        {"hosts: dns [TRYAGAIN=return] files\n",
         {"nosuch.t", false, "null 1", "nosuch.t = 10.0.0.9"}},  // C library: not a try-again
        {"hosts: dns [NOTFOUND=return] files\n",
         {"1.2.3.4.5", false, "null 1", nullptr}},  // does not convert: not found
        // A result of files thrown away: dns's answer, or null when it has
        // none, as the C library gives them too.
        {"hosts: files [SUCCESS=continue] dns\n", {"one.t", false, "null 1", nullptr}},
        {"hosts: files [SUCCESS=continue] dns\n", {"www.t", false, "www.t = 192.0.2.10", nullptr}},
        {"hosts: files [SUCCESS=continue] dns\n", {"multi.t", false, "multi.t = 192.0.2.21 192.0.2.22 192.0.2.23", nullptr}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        HostFiles files(kHosts, c.order);
        const std::vector<Row> rows = {c.row};
        Report r = compare(*this, files, rows);
        check(r, rows);
        if (HasFatalFailure() || IsSkipped()) return;
    }
}

// ---- the scripted faulty server ----

class HostFaults : public ::testing::Test {
  protected:
    void SetUp() override { VORL_REQUIRE_PEER(vorl::test::have_dnslib(), "python3-dnslib"); }

    Report run(const std::function<void(const Put &)> &body) {
        Report r = vorl::test::with_script_server(dir_, VORL_SOURCE_DIR "/tests/wkt/host_fault_server.py", body);
        EXPECT_EQ(r.count("setup"), 0u) << r["setup"] << "\n" << vorl::test::read_file(dir_.file("server.out"));
        return r;
    }

    TempDir dir_;
};

TEST_F(HostFaults, FaultsGiveCodesAndBoundedEntries) {
    HostFiles files("10.0.0.200 servfail.f trunc.f nxdomain.f\n", "hosts: dns [TRYAGAIN=return] files\n");
    std::string many = "many.f =";
    for (int i = 1; i <= 34; i++) many += " 10.0.0." + std::to_string(i);
    const std::pair<const char *, std::string> rows[] = {
        {"ok.f", "ok.f = 10.0.0.99"},
        {"servfail.f", "null 2"},  // try again, and the rule stops the walk
        {"nxdomain.f", "null 1"},
        // The retry over TCP is refused: unavailable, which the TRYAGAIN
        // rule lets through to files.
        {"trunc.f", "servfail.f trunc.f nxdomain.f = 10.0.0.200"},
        {"malformed.f", "null 2"},
        {"many.f", many},
        {"long16.f", "long16.f = 10.0.0.16"},
        {"badptr.f", "null 2"},
        {"selfptr.f", "null 2"},
        {"cnloop.f", "null 2"},
        {"10.0.0.1", "10.0.0.1 = 10.0.0.1"},
    };
    Report r = run([&](const Put &put) {
        for (const auto &[name, entry] : rows) put(name, by_name(name));
        put("ptr", by_address("10.0.0.7"));
        put("ptr99", by_address("10.0.0.99"));
        files.rewrite("10.0.0.200 servfail.f trunc.f nxdomain.f\n", "hosts: dns files\n");
        put("on.servfail", by_name("servfail.f"));
        put("on.nxdomain", by_name("nxdomain.f"));
    });
    for (const auto &[name, entry] : rows) EXPECT_EQ(r[name], entry) << name;
    EXPECT_EQ(r["ptr"], "ptr7.t = 10.0.0.7");
    EXPECT_EQ(r["ptr99"], "null 1");
    EXPECT_EQ(r["on.servfail"], "servfail.f trunc.f nxdomain.f = 10.0.0.200");
    EXPECT_EQ(r["on.nxdomain"], "servfail.f trunc.f nxdomain.f = 10.0.0.200");
}

// Sixteen threads look names up through the dns source at once; every
// entry a thread gets is the one for its own name, and stays so until that
// thread's next lookup.
TEST_F(HostFaults, ThreadsKeepTheirOwnEntries) {
    HostFiles files("", "hosts: dns\n");
    Report r = run([&](const Put &put) {
        constexpr int kThreads = 16, kLookups = 40;
        std::vector<std::string> faults(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t, &faults] {
                for (int i = 0; i < kLookups && faults[t].empty(); i++) {
                    const bool numeric = (i + t) % 3 == 0;
                    const std::string name = numeric ? "10.0." + std::to_string(t) + "." + std::to_string(i)
                                                     : (i % 2 ? "ok.f" : "many.f");
                    const hostent *h = qel_gethostbyname(name.c_str());
                    const std::string first = vorl::test::entry_text(h, qel_get_h_errno());
                    const std::string want = numeric ? name + " = " + name
                                             : i % 2 ? "ok.f = 10.0.0.99"
                                                     : "many.f = 10.0.0.1";
                    if (first.compare(0, want.size(), want) != 0) faults[t] = name + ": " + first;
                    std::this_thread::yield();
                    if (vorl::test::entry_text(h, 0) != first) faults[t] = name + " changed under the thread";
                }
            });
        }
        for (auto &t : threads) t.join();
        std::string all;
        for (const auto &f : faults) all += f;
        put("faults", all);
    });
    EXPECT_EQ(r["faults"], "");
}

// No server at all: the refused query takes the UNAVAIL rule, not the
// TRYAGAIN one.
TEST(HostNoServer, ARefusedQueryIsUnavailable) {
    struct Case {
        const char *order, *entry;
    };
    const Case cases[] = {
        {"hosts: dns files\n", "there.t = 10.0.0.5"},
        {"hosts: dns [TRYAGAIN=return] files\n", "there.t = 10.0.0.5"},
        {"hosts: dns [UNAVAIL=return] files\n", "null 2"},
    };
    HostFiles files("10.0.0.5 there.t\n", "");
    Report r = vorl::test::in_net_namespace([&](const Put &put) {
        setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        wkt_res_set_nameservers("127.0.0.1");
        for (size_t i = 0; i < std::size(cases); i++) {
            files.rewrite("10.0.0.5 there.t\n", cases[i].order);
            put(std::to_string(i), by_name("there.t"));
        }
        errno = 0;
        qel_gethostbyname("there.t");
        put("errno", std::to_string(errno));
    });
    if (r["setup"] == vorl::test::kNoNetNamespace) GTEST_SKIP() << r["setup"];
    for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(r[std::to_string(i)], cases[i].entry) << cases[i].order;
    EXPECT_EQ(r["errno"], "2");  // the resolver's code, try again
}

}  // namespace
