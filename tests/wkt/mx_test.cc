// mx_test.cc - MX and TXT lookups against a real name server (nsd) and a
// scripted faulty one, each on 127.0.0.1:53 inside a network namespace of
// the test's own; the exchangers found are judged against dig's answer
// from the same server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_capture.h"
#include "support/dns_namespace.h"
#include "support/testkit.h"
#include "vorl/wkt.h"
#include "wkt/dns_query.h"

namespace {

using vorl::test::dig;
using vorl::test::in_dns_namespace;
using vorl::test::Peer;
using vorl::test::TempDir;
using Report = vorl::test::DnsReport;
using Put = vorl::test::DnsPut;

// ---- lookups as text ----

// "result code host host ..." of one MX lookup.
std::string mx(const std::string &domain, std::vector<const char *> local = {}, int32_t max_hosts = 16,
               int32_t buffer_size = 2048) {
    std::vector<char *> hosts(static_cast<size_t>(max_hosts), nullptr);
    std::vector<char> buffer(static_cast<size_t>(buffer_size), '\0');
    int32_t code = 0;
    const int32_t n = wkt_getmxrr(domain.c_str(), hosts.data(), max_hosts, local.data(),
                                  static_cast<int32_t>(local.size()), buffer.data(), buffer_size, &code);
    std::string s = std::to_string(n) + " " + std::to_string(code);
    for (int32_t i = 0; i < n; i++) s += std::string(" ") + hosts[static_cast<size_t>(i)];
    return s;
}

std::string txt(const std::string &name, int32_t size = 64) {
    std::vector<char> text(static_cast<size_t>(size), 'X');
    text.back() = '\0';
    const int32_t r = wkt_gettxt(name.c_str(), text.data(), size);
    return std::to_string(r) + " " + text.data();
}

// The exchangers dig finds, best first, without those at or above the
// best local one, as the MX lookup should hand them back ("1 0 ..." form).
std::string expected_mx(const std::vector<std::string> &dig_lines, const std::set<std::string> &local,
                        size_t first = 1000) {
    std::vector<std::pair<int, std::string>> all;
    for (const auto &line : dig_lines) {
        std::istringstream in(line);
        int pref = 0;
        std::string host;
        in >> pref >> host;
        if (!host.empty() && host.back() == '.') host.pop_back();
        all.emplace_back(pref, host);
    }
    if (all.size() > first) all.resize(first);
    int local_pref = 1 << 30;
    for (const auto &[pref, host] : all)
        if (local.count(host)) local_pref = std::min(local_pref, pref);
    std::vector<std::pair<int, std::string>> kept;
    for (const auto &e : all)
        if (e.first < local_pref && !local.count(e.second)) kept.push_back(e);
    std::stable_sort(kept.begin(), kept.end(), [](auto &a, auto &b) { return a.first < b.first; });
    std::string s = std::to_string(kept.size()) + " 0";
    for (const auto &e : kept) s += " " + e.second;
    return s;
}

// ---- nsd and its zones ----

const char kZoneT[] = R"($ORIGIN t.
$TTL 300
@ SOA ns.t. admin.t. 1 3600 600 86400 300
@ NS ns.t.
ns A 127.0.0.1
cut MX 10 local.t.
cut MX 20 far.t.
cut MX 5 best.t.
cut MX 5 second.t.
localbest MX 5 local.t.
localbest MX 10 other.t.
nodata A 127.0.0.2
eq MX 10 a.eq.t.
eq MX 10 b.eq.t.
eq MX 10 c.eq.t.
full MX 40 h1.t.
full MX 30 h2.t.
full MX 70 h3.t.
full MX 10 h4.t.
full MX 60 h5.t.
full MX 20 h6.t.
full MX 80 h7.t.
full MX 50 h8.t.
txt TXT "tab\009here"
txt MX 10 mail.t.
txtalias CNAME txt.t.
)";

class Nsd : public ::testing::Test {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(vorl::test::have_nsd(), "nsd and dig (Debian nsd, dnsutils)");
        std::string conf = vorl::test::nsd_server_config(dir_);
        // Forty exchangers make an answer longer than 512 bytes: the name
        // server truncates it over UDP and sends it whole over TCP.
        std::string zone_t = kZoneT;
        for (int i = 0; i < 40; i++) zone_t += "many MX " + std::to_string((i * 7) % 40) + " m" + std::to_string(i) + ".t.\n";
        dir_.write("t.zone", zone_t);
        conf += "zone:\n  name: t\n  zonefile: t.zone\n";
        // A chain of seven CNAMEs, each link in a zone of its own: x.z0 ->
        // x.z1 -> ... -> x.z7, which has the MX record.
        for (int i = 0; i <= 7; i++) {
            const std::string z = "z" + std::to_string(i);
            std::string zone = "$ORIGIN " + z + ".\n$TTL 300\n@ SOA ns.t. admin.t. 1 3600 600 86400 300\n@ NS ns.t.\n";
            zone += i < 7 ? "x CNAME x.z" + std::to_string(i + 1) + ".\n" : "x MX 10 end.t.\n";
            dir_.write(z + ".zone", zone);
            conf += "zone:\n  name: " + z + "\n  zonefile: " + z + ".zone\n";
        }
        conf_ = dir_.write("nsd.conf", conf);
    }

    Report run(const std::function<void(const Put &)> &body) {
        Report r = vorl::test::with_nsd(dir_, conf_, "t", body);
        EXPECT_EQ(r.count("setup"), 0u) << r["setup"] << "\n" << vorl::test::read_file(dir_.file("nsd.log"));
        return r;
    }

    TempDir dir_;
    std::string conf_;
};

// The exchangers and their order are dig's, cut at the best local one;
// a local best exchanger gives the domain itself, and so do a name
// without MX records and one that does not exist, unless in verify mode.
TEST_F(Nsd, MxSetsFollowTheServersAnswer) {
    Report r = run([](const Put &put) {
        wkt_domain_mx(1);
        put("cut", mx("cut.t", {"LOCAL.t"}));
        put("cut.dig", expected_mx(dig("cut.t", "MX"), {"local.t"}));
        put("all", mx("cut.t"));
        put("all.dig", expected_mx(dig("cut.t", "MX"), {}));
        put("localbest", mx("localbest.t", {"local.t"}));
        put("full", mx("full.t", {}, 3));
        put("full.dig", expected_mx(dig("full.t", "MX"), {}, 3));
        put("many", mx("many.t", {}, 64));
        put("many.dig", expected_mx(dig("many.t", "MX"), {}));
        put("nxdomain", mx("nosuch.t"));
        put("nodata", mx("nodata.t"));
        wkt_dns_verify_mx(1);
        put("v.nxdomain", mx("nosuch.t"));
        put("v.nodata", mx("nodata.t"));
        put("v.cut", mx("cut.t", {"local.t"}));
        wkt_dns_verify_mx(0);
    });
    EXPECT_EQ(r["cut"], r["cut.dig"]);
    EXPECT_EQ(r["cut.dig"], "2 0 best.t second.t");
    EXPECT_EQ(r["all"], r["all.dig"]);
    EXPECT_EQ(r["localbest"], "1 0 localbest.t");
    EXPECT_EQ(r["full"], r["full.dig"]);  // the first three of the answer, sorted
    EXPECT_EQ(r["many"], r["many.dig"]);
    EXPECT_EQ(r["many"].rfind("40 0 ", 0), 0u) << r["many"];
    EXPECT_EQ(r["nxdomain"], "1 0 nosuch.t");
    EXPECT_EQ(r["nodata"], "1 0 nodata.t");
    EXPECT_EQ(r["v.nxdomain"], "-3 1");
    EXPECT_EQ(r["v.nodata"], "0 0");
    EXPECT_EQ(r["v.cut"], r["cut.dig"]);
}

// Mode 2 shuffles exchangers of equal preference, mode 1 never does; each
// order holds dig's set.
TEST_F(Nsd, EqualPreferencesShuffleOnlyInMode2) {
    Report r = run([](const Put &put) {
        for (int mode : {1, 2}) {
            wkt_domain_mx(mode);
            std::set<std::string> orders;
            for (int i = 0; i < 50; i++) orders.insert(mx("eq.t"));
            std::string all;
            for (const auto &o : orders) all += o + ";";
            put("mode" + std::to_string(mode), std::to_string(orders.size()));
            put("orders" + std::to_string(mode), all);
        }
        put("dig", expected_mx(dig("eq.t", "MX"), {}));
        wkt_domain_mx(1);
    });
    EXPECT_EQ(r["mode1"], "1");
    EXPECT_EQ(r["orders1"], r["dig"] + ";");
    EXPECT_GT(std::stoi(r["mode2"].empty() ? "0" : r["mode2"]), 1) << r["orders2"];
    std::istringstream orders(r["orders2"]);
    std::vector<std::string> want;
    {
        std::istringstream d(r["dig"]);
        for (std::string w; d >> w;) want.push_back(w);
        std::sort(want.begin() + 2, want.end());
    }
    for (std::string o; std::getline(orders, o, ';');) {
        std::vector<std::string> got;
        std::istringstream g(o);
        for (std::string w; g >> w;) got.push_back(w);
        ASSERT_GE(got.size(), 2u);
        std::sort(got.begin() + 2, got.end());
        EXPECT_EQ(got, want) << o;
    }
}

// nsd chases the chain and answers the seven CNAMEs and the end's MX in
// one answer: six restarts follow the links, the seventh CNAME record is
// skipped and the MX record behind it is the end's, as dig sees it.
TEST_F(Nsd, ALongCnameChainStopsRestartingAfterSix) {
    Report r = run([](const Put &put) {
        put("chain", mx("x.z0"));
        put("dig", expected_mx(dig("x.z7", "MX"), {}));
        put("dig.chain", std::to_string(dig("x.z0", "MX").size()));
    });
    EXPECT_EQ(r["dig.chain"], "8");
    EXPECT_EQ(r["chain"], r["dig"]);
    EXPECT_EQ(r["dig"], "1 0 end.t");
}

// TXT: the tab becomes a blank, a CNAME is followed, the text is cut to
// the buffer less 2; a name without TXT records, one without any records
// and one that does not exist.
TEST_F(Nsd, TxtTexts) {
    Report r = run([](const Put &put) {
        put("txt", txt("txt.t"));
        put("alias", txt("txtalias.t"));
        put("cut", txt("txt.t", 6));
        put("nodata", txt("nodata.t"));
        put("nxdomain", txt("nosuch.t"));
        put("dig", dig("txt.t", "TXT").empty() ? "" : dig("txt.t", "TXT")[0]);
    });
    EXPECT_EQ(r["dig"], "\"tab\\009here\"");
    EXPECT_EQ(r["txt"], "0 tab here");
    EXPECT_EQ(r["alias"], "0 tab here");
    EXPECT_EQ(r["cut"], "0 tab ");
    EXPECT_EQ(r["nodata"], "0 XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
    EXPECT_EQ(r["nxdomain"], "1 XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
}

// ---- the faulty server ----

class FaultyServer : public ::testing::Test {
  protected:
    void SetUp() override { VORL_REQUIRE_PEER(vorl::test::have_dnslib(), "python3-dnslib"); }

    Report run(const std::function<void(const Put &)> &body) {
        Report r = vorl::test::with_script_server(dir_, VORL_SOURCE_DIR "/tests/wkt/dns_fault_server.py", body);
        EXPECT_EQ(r.count("setup"), 0u) << r["setup"] << "\n" << vorl::test::read_file(dir_.file("server.out"));
        return r;
    }

    TempDir dir_;
};

// Every fault gives a result and a code, never a crash or a read past the
// answer (the sanitizer build watches the reads).
TEST_F(FaultyServer, FaultsGiveResultCodes) {
    Report r = run([](const Put &put) {
        for (const char *name : {"servfail", "refused", "trunc", "garbage", "loop", "rdlen", "counts"}) {
            const std::string domain = std::string(name) + ".f";
            wkt_dns_verify_mx(0);
            put(name, mx(domain));
            wkt_dns_verify_mx(1);
            put(std::string("v.") + name, mx(domain));
            put(std::string("txt.") + name, txt(domain));
        }
        wkt_dns_verify_mx(0);
    });
    struct Row {
        const char *name, *mx, *verify, *txt;
    };
    const Row rows[] = {
        {"servfail", "-1 2", "-1 2", "2 "},
        // The system resolver tries the next server after a refusal and
        // fails the send when none is left.
        {"refused", "-1 2", "-1 2", "2 "},
        {"trunc", "-1 2", "-1 2", "2 "},  // the retry over TCP finds no server
        {"loop", "1 0 loop.f", "0 0", "-1 "},
        {"rdlen", "1 0 rdlen.f", "0 0", "-1 "},
        {"counts", "1 0 mx1.counts.f", "1 0 mx1.counts.f", "-1 "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(r[row.name], row.mx);
        EXPECT_EQ(r[std::string("v.") + row.name], row.verify);
        EXPECT_EQ(r[std::string("txt.") + row.name].substr(0, strlen(row.txt)), row.txt);
    }
    // Random bytes: whatever the walk makes of them, a listed result.
    const std::string g = r["garbage"];
    EXPECT_TRUE(g == "1 0 garbage.f" || g.rfind("1 0 ", 0) == 0 || g == "-1 2") << g;
}

// A server that does not chase: six links are followed, the seventh CNAME
// is skipped and the lookup falls back to the domain (verify mode: none).
TEST_F(FaultyServer, TheSeventhCnameIsNotFollowed) {
    Report r = run([](const Put &put) {
        put("six", mx("c0-6.chain"));
        put("seven", mx("c0-7.chain"));
        wkt_dns_verify_mx(1);
        put("v.seven", mx("c0-7.chain"));
        wkt_dns_verify_mx(0);
        put("txt", txt("txt.f"));
    });
    EXPECT_EQ(r["six"], "1 0 end6.chain");
    EXPECT_EQ(r["seven"], "1 0 c0-7.chain");
    EXPECT_EQ(r["v.seven"], "0 0");
    EXPECT_EQ(r["txt"], "0 tab here");
}

// ---- without a server ----

int sends = 0;
int counting_sender(const unsigned char *, int, unsigned char *, int) {
    sends++;
    return -1;
}

// Mode 0 sends nothing and gives the domain; verify mode looks up anyway.
TEST(MxLookup, Mode0SendsNoQuery) {
    vorl::wkt::set_dns_sender(counting_sender);
    wkt_domain_mx(0);
    EXPECT_EQ(mx("Example.T"), "1 0 Example.T");
    EXPECT_EQ(sends, 0);
    wkt_dns_verify_mx(1);
    EXPECT_EQ(mx("example.t"), "-1 2");
    EXPECT_EQ(sends, 1);
    wkt_dns_verify_mx(0);
    wkt_domain_mx(1);
    vorl::wkt::set_dns_sender(nullptr);
}

// The answers a sender hands back: the query itself turned into a
// response with the code, the authority bit and no records.
int answer_rcode = 0;
bool answer_aa = false;
int rcode_sender(const unsigned char *query, int length, unsigned char *answer, int size) {
    return vorl::test::rcode_answer(query, length, answer, size, answer_rcode, answer_aa);
}

// Each response code without records, in both modes, as the MX and TXT
// results and the resolver's code.
TEST(MxLookup, ResponseCodesWithoutRecords) {
    vorl::wkt::set_dns_sender(rcode_sender);
    struct Row {
        int rcode;
        bool aa;
        const char *mx, *verify, *txt;
    };
    const Row rows[] = {
        {0, false, "1 0 d.t", "0 0", "0"},    {1, false, "1 0 d.t", "0 0", "3"},
        {2, false, "-1 2", "-1 2", "2"},      {3, true, "1 0 d.t", "-3 1", "1"},
        {3, false, "1 0 d.t", "-1 2", "1"},   {4, false, "-2 3", "-2 3", "3"},
        {5, false, "-2 3", "-2 3", "3"},      {6, false, "-1 2", "-1 2", "2"},
        {15, false, "-1 2", "-1 2", "2"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rcode);
        answer_rcode = row.rcode;
        answer_aa = row.aa;
        EXPECT_EQ(mx("d.t"), row.mx);
        wkt_dns_verify_mx(1);
        EXPECT_EQ(mx("d.t"), row.verify);
        wkt_dns_verify_mx(0);
        EXPECT_EQ(txt("d.t").substr(0, strlen(row.txt) + 1), std::string(row.txt) + " ");
    }
    vorl::wkt::set_dns_sender(nullptr);
}

// An answer said to be longer than the buffer (as a TCP answer that was
// cut is) is read no further than the buffer.
int long_sender(const unsigned char *query, int length, unsigned char *answer, int size) {
    memset(answer, 0, static_cast<size_t>(size));
    memcpy(answer, query, static_cast<size_t>(length));
    answer[2] = 0x84;
    answer[7] = 200;  // ancount 200, records of zeros to the end
    return size + 4000;
}

TEST(MxLookup, AnAnswerIsReadOnlyInsideTheBuffer) {
    vorl::wkt::set_dns_sender(long_sender);
    EXPECT_EQ(mx("d.t"), "1 0 d.t");
    EXPECT_EQ(txt("d.t").substr(0, 3), "-1 ");
    vorl::wkt::set_dns_sender(nullptr);
}

// Verify mode belongs to the thread that set it.
TEST(MxLookup, VerifyModeIsPerThread) {
    vorl::wkt::set_dns_sender(rcode_sender);
    answer_rcode = 3;
    answer_aa = true;
    wkt_dns_verify_mx(1);
    std::string other;
    std::thread t([&] { other = mx("d.t"); });
    t.join();
    EXPECT_EQ(mx("d.t"), "-3 1");
    EXPECT_EQ(other, "1 0 d.t");
    wkt_dns_verify_mx(0);
    vorl::wkt::set_dns_sender(nullptr);
}

// An answer of MX records (preference, exchanger) built on the query.
std::vector<std::pair<int, std::string>> mx_records;
int mx_sender(const unsigned char *query, int length, unsigned char *answer, int size) {
    std::vector<unsigned char> a(query, query + length);
    a[2] = 0x84;
    a[3] = 0;
    a[7] = static_cast<unsigned char>(mx_records.size());
    for (const auto &[pref, host] : mx_records) {
        std::vector<unsigned char> rdata = {static_cast<unsigned char>(pref >> 8), static_cast<unsigned char>(pref)};
        std::istringstream labels(host);
        for (std::string label; std::getline(labels, label, '.');) {
            rdata.push_back(static_cast<unsigned char>(label.size()));
            rdata.insert(rdata.end(), label.begin(), label.end());
        }
        rdata.push_back(0);
        const unsigned char head[] = {0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 1, 0, 0, static_cast<unsigned char>(rdata.size())};
        a.insert(a.end(), head, head + sizeof head);
        a.insert(a.end(), rdata.begin(), rdata.end());
    }
    if (static_cast<int>(a.size()) > size) return -1;
    memcpy(answer, a.data(), a.size());
    return static_cast<int>(a.size());
}

// With os_debug_mx set the steps show on the debug output; without it
// nothing is written.
TEST(MxLookup, DebugLinesShowTheSteps) {
    vorl::wkt::set_dns_sender(mx_sender);
    mx_records = {{5, "mx.local.t"}, {10, "far.t"}};
    {
        vorl::test::debug_capture quiet;
        EXPECT_EQ(mx("d.t", {"mx.local.t"}), "1 0 d.t");
        EXPECT_EQ(quiet.text(), "");
    }
    vorl::test::debug_capture capture;
    wkt_debug_mx(1);
    EXPECT_EQ(mx("d.t", {"mx.local.t"}), "1 0 d.t");
    mx_records = {{20, "mx.local.t"}, {10, "far.t"}, {30, "farther.t"}};
    EXPECT_EQ(mx("d.t", {"mx.local.t"}), "1 0 far.t");
    wkt_debug_mx(0);
    const std::string text = capture.text();
    size_t at = 0;
    for (const char *line : {"MX lookup: Looking up MX records for d.t", "MX lookup: ancount = 2,",
                             "MX lookup: Expanded to MX host mx.local.t, preference 5",
                             "MX lookup: Matched in local host name table", "MX lookup: retained 1 MX records",
                             "MX lookup: Localhost is first MX -- attempting direct delivery",
                             "MX lookup: Expanded to MX host far.t, preference 10",
                             "MX lookup: calling mm_is_local_host for far.t",
                             "MX lookup: returning from wkt_getmxrr with 1"}) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    vorl::wkt::set_dns_sender(nullptr);
}

// The name servers set: up to three, blanks, tabs and commas between.
TEST(MxLookup, NameServersAreCountedUpToThree) {
    EXPECT_EQ(wkt_res_set_nameservers("127.0.0.1, 127.0.0.2\t127.0.0.3 127.0.0.4"), 3);
    EXPECT_EQ(wkt_res_set_nameservers("nonsense"), 0);
    EXPECT_EQ(wkt_res_set_nameservers(""), 0);
}

}  // namespace
