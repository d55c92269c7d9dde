// The dispatcher configuration file: the defaults and what each service
// inherits and overrides, the value rules (limits, ports, addresses, host
// name in log file names, block lists, certificate pairs, cut texts), the
// walk over the services, and the process exits on a file that cannot be
// read.  Every case reads its files through the dump program
// (config_dump.cc), which runs in namespaces of its own with a host name
// the case chooses; a generated set of files is also held against the
// model of the rules in tests/peers/dispatcher_config_model.py.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/build_config.h"
#include "vorl/dispatcher_config.h"

namespace {

using vorl::test::TempDir;

constexpr const char *kHost = "relay7.site-a.example";

struct Dump {
    int status = -1;
    std::vector<std::string> results;                        // walk and lookup lines
    std::vector<std::map<std::string, std::string>> records; // in the order printed
    std::string out, err;
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Dump parse_dump(const std::string &out) {
    Dump d;
    d.out = out;
    for (const auto &line : lines_of(out)) {
        if (line.rfind("walk ", 0) == 0 || line.rfind("lookup ", 0) == 0) {
            d.results.push_back(line);
        } else if (!line.empty() && line[0] == '[') {
            d.records.emplace_back();
        } else if (!d.records.empty()) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) d.records.back()[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return d;
}

// Runs the dump program with the arguments over the files.
Dump run_dump(const TempDir &dir, const std::string &args, const std::vector<std::string> &files) {
    std::string command = std::string(VORL_CONFIG_DUMP) + " -h " + kHost + " " + args;
    for (const auto &f : files) command += " " + f;
    const std::string err_file = dir.file("dump.err");
    int status = -1;
    const std::string out = vorl::test::run_command(command + " 2>" + err_file, &status);
    Dump d = parse_dump(out);
    d.status = status;
    d.err = vorl::test::read_file(err_file);
    return d;
}

Dump dump_text(const TempDir &dir, const std::string &text, const std::string &args = "") {
    return run_dump(dir, args, {dir.write("dispatcher.cnf", text)});
}

// One expected field of record number `record` (in the dump's order: the
// services walked, then the defaults; or the records looked up).
struct Field {
    int record;
    const char *name;
    std::string value;
};

struct Case {
    const char *what;
    std::string file;
    std::string args;
    std::vector<std::string> results;
    std::vector<Field> fields;
    std::vector<std::string> err_has;
    std::vector<std::string> err_lacks;
};

const std::string k300(300, 'i');

std::vector<Case> cases() {
    return {
        {"max_conns above 50 is reduced, with its line; a service inherits the reduced value",
         "max_conns=80\n[SERVICE=web]\nmax_conns=90\n[SERVICE=pop]\n",
         "",
         {"walk 0 1 WEB", "walk 1 1 POP", "walk 2 0 *"},
         {{0, "max_conns", "50"}, {1, "max_conns", "50"}, {2, "max_conns", "50"}, {2, "short_name", "DEFAULT"},
          {2, "num_certs", "1"}, {2, "cert_public.0", "VORL_TLS_CERT_PUBLIC"},
          {2, "cert_private.0", "VORL_TLS_CERT_PRIVATE"}, {2, "ciphers", "DEFAULT"}, {2, "backlog", "5"}},
         {"config_load: default max_conns of 80 for exceeds maximum allowable value and has been reduced to 50",
          "config_load: max_conns of 90 for service WEB exceeds maximum allowable value and has been reduced to 50"},
         {"for service POP"}},
        {"a lower-case service is stored in upper case and found only so",
         "[Service=smtp]\nport=25\n",
         "-s SMTP -s smtp",
         {"lookup SMTP 1 SMTP", "lookup smtp 0 DEFAULT"},
         {{0, "short_name", "SMTP"}, {0, "num_ports", "1"}, {1, "short_name", "DEFAULT"}, {1, "num_ports", "0"}},
         {},
         {}},
        {"a service's backlog is at least max_procs times max_conns unless it gives one",
         "max_procs=4\n[SERVICE=a]\nmax_conns=20\n[SERVICE=b]\nmax_conns=20\nbacklog=7\n[SERVICE=c]\n",
         "",
         {"walk 0 1 A", "walk 1 1 B", "walk 2 1 C", "walk 3 0 *"},
         {{0, "backlog", "80"}, {1, "backlog", "7"}, {2, "backlog", "40"}, {3, "backlog", "5"}},
         {},
         {}},
        {"ports are a comma list of at most 10, ending at the first item that is not a port",
         "port=99\n[SERVICE=a]\nport=25,587, 2525\ntls_port=465\n[SERVICE=b]\nport=25;587\n"
         "[SERVICE=c]\nport=1,2,3,4,5,6,7,8,9,10,11\ntls_port=x\n",
         "",
         {"walk 0 1 A", "walk 1 1 B", "walk 2 1 C", "walk 3 0 *"},
         {{0, "num_ports", "3"}, {0, "tcp_port", "25,587,2525,0,0,0,0,0,0,0"}, {0, "num_tls_ports", "1"},
          {0, "tls_port", "465,0,0,0,0,0,0,0,0,0"}, {1, "num_ports", "1"}, {1, "tcp_port", "25,0,0,0,0,0,0,0,0,0"},
          {2, "num_ports", "10"}, {2, "tcp_port", "1,2,3,4,5,6,7,8,9,10"}, {2, "num_tls_ports", "0"},
          {3, "num_ports", "0"}},
         {},
         {}},
        {"log file names get the short host name for ?, %s and %S and keep every other %",
         "logfile=/global/?.log\n[SERVICE=a]\nlogfile=/var/log/disp_?.log\n[SERVICE=b]\n"
         "logfile=/log/%s-%S-%n-%d-%%s.log\n[SERVICE=c]\n",
         "-d 2",
         {"walk 0 1 A", "walk 1 1 B", "walk 2 1 C", "walk 3 0 *"},
         {{0, "logfile_name", "/var/log/disp_relay7.log"},
          {1, "logfile_name", "/log/relay7-relay7-%n-%d-%relay7.log"},
          {2, "logfile_name", ""},
          {3, "logfile_name", ""}},
         {"gethostname returned: \"relay7.site-a.example\"", "Using short-form hostname of \"relay7\""},
         {}},
        {"the walk gives the services in file order and 0 after the last; other groups are no services",
         "[SERVICE=smtp]\n[SERVICE=pop]\n[OTHER=x]\nport=1\n[SERVICES=y]\n[SERVICE=imap]\n",
         "",
         {"walk 0 1 SMTP", "walk 1 1 POP", "walk 2 1 IMAP", "walk 3 0 *"},
         {{0, "num_ports", "0"}, {1, "num_ports", "0"}, {2, "num_ports", "0"}},
         {},
         {}},
        {"certificate lines need both names; a service's own lines replace the inherited pairs",
         "tls_certificate=g1.pem,g1.key\ntls_certificate=nokey.pem\ntls_certificate= g2.pem , g2.key\n"
         "[SERVICE=a]\n[SERVICE=b]\ntls_certificate=b.pem,b.key\n[SERVICE=c]\ntls_certificate=bad\n"
         "tls_certificate=,c.key\n",
         "",
         {"walk 0 1 A", "walk 1 1 B", "walk 2 1 C", "walk 3 0 *"},
         {{3, "num_certs", "2"}, {3, "cert_public.0", "g1.pem"}, {3, "cert_private.0", "g1.key"},
          {3, "cert_public.1", "g2.pem"}, {3, "cert_private.1", "g2.key"}, {0, "num_certs", "2"},
          {0, "cert_public.1", "g2.pem"}, {1, "num_certs", "1"}, {1, "cert_public.0", "b.pem"},
          {1, "cert_private.0", "b.key"}, {1, "cert_public.1", ""}, {1, "cert_private.1", ""},
          {2, "num_certs", "2"}, {2, "cert_private.1", "g2.key"}},
         {"config_load: improper certificate specification: nokey.pem",
          "config_load: improper certificate specification: bad",
          "config_load: improper certificate specification: ,c.key"},
         {}},
        {"block lists: the built-in zone first, five at most, an empty line ends them, global lines not inherited",
         "enable_rbl=1\ndns_verify_domain=g.example\n[SERVICE=a]\n[SERVICE=b]\ndns_verify_domain=b1.example\n"
         "dns_verify_domain=\ndns_verify_domain=b3.example\n[SERVICE=c]\nenable_rbl=0\ndns_verify_domain=c1.example\n"
         "[SERVICE=d]\ndns_verify_domain=d1\ndns_verify_domain=d2\ndns_verify_domain=d3\ndns_verify_domain=d4\n"
         "dns_verify_domain=d5\n",
         "",
         {"walk 0 1 A", "walk 1 1 B", "walk 2 1 C", "walk 3 1 D", "walk 4 0 *"},
         {{4, "rbl_verify", "1"}, {4, "dns_verify_domains.0", VORL_DISPATCHER_RBL_ZONE},
          {4, "dns_verify_domains.1", "g.example"}, {4, "dns_verify_domains.2", ""},
          {0, "dns_verify_domains.0", VORL_DISPATCHER_RBL_ZONE}, {0, "dns_verify_domains.1", ""},
          {1, "dns_verify_domains.1", "b1.example"}, {1, "dns_verify_domains.2", ""},
          {2, "rbl_verify", "0"}, {2, "dns_verify_domains.0", "c1.example"}, {2, "dns_verify_domains.1", ""},
          {3, "dns_verify_domains.0", VORL_DISPATCHER_RBL_ZONE}, {3, "dns_verify_domains.4", "d4"}},
         {},
         {}},
        {"an interface address other than 15 digits and dots, or not an address, is ignored; bind is global only",
         "bind=10.1.2.3\n[SERVICE=a]\ninterface_address=10.0.0.3x\n[SERVICE=b]\ninterface_address=1.2.3.4.5.6.7.8.9\n"
         "[SERVICE=c]\ninterface_address=192.168.1.20\n[SERVICE=d]\nbind=10.9.9.9\n"
         "[SERVICE=e]\ninterface_address=10.0.0.300\n",
         "",
         {"walk 0 1 A", "walk 1 1 B", "walk 2 1 C", "walk 3 1 D", "walk 4 1 E", "walk 5 0 *"},
         {{5, "bind_addr", "10.1.2.3"}, {0, "bind_addr", "10.1.2.3"}, {1, "bind_addr", "10.1.2.3"},
          {2, "bind_addr", "192.168.1.20"}, {3, "bind_addr", "10.1.2.3"}, {4, "bind_addr", "10.1.2.3"}},
         {},
         {}},
        {"texts are cut at 255 characters, the account, group and service names at 15",
         "image=" + k300 + "\nparameter=" + k300 + "\nuser=postmaster-account\n[SERVICE=submission-service-x]\n"
         "image=" + k300 + "\ngroup=mailgroup-of-the-site\n",
         "",
         {"walk 0 1 SUBMISSION-SERV", "walk 1 0 *"},
         {{0, "image_name", std::string(255, 'i')}, {0, "parameter", std::string(255, 'i')},
          {0, "user", "postmaster-acco"}, {0, "group", "mailgroup-of-th"}, {1, "image_name", ""},
          {1, "user", "postmaster-acco"}},
         {},
         {}},
        {"integers in the option reader's syntax; a value that does not parse keeps the one before",
         "max_procs=12x\npriority=16%a\nmin_procs= 7 spare\ndebug=0x10\n[SERVICE=a]\nwp_timeout=12\nmax_procs=-3\n",
         "-w 45",
         {"walk 0 1 A", "walk 1 0 *"},
         {{1, "max_procs", "5"}, {1, "priority", "10"}, {1, "min_procs", "7"}, {1, "debug", "0"},
          {1, "wp_timeout", "45"}, {0, "wp_timeout", "12"}, {0, "max_procs", "-3"}, {0, "backlog", "5"}},
         {},
         {}},
        {"with debug mask 4 the reading is traced, and a name not found says so",
         "[SERVICE=a]\nport=25\n",
         "-d 4 -s NOPE",
         {"lookup NOPE 0 DEFAULT"},
         {{0, "short_name", "DEFAULT"}},
         {"config_load: reading configuration options from VORL_DISPATCHER_CONFIG_MAIN", "input: port=25",
          "config_load: finished reading configuration options from "},
         {"Using short-form hostname"}},
    };
}

TEST(DispatcherConfig, FilesGiveTheRecordsOfTheirRules) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const Dump d = dump_text(dir, c.file, c.args);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.results, c.results) << d.out;
        for (const Field &f : c.fields) {
            ASSERT_LT(static_cast<size_t>(f.record), d.records.size()) << d.out;
            const auto &r = d.records[static_cast<size_t>(f.record)];
            ASSERT_TRUE(r.count(f.name)) << f.name;
            EXPECT_EQ(r.at(f.name), f.value) << "record " << f.record << " field " << f.name;
        }
        for (const auto &text : c.err_has) EXPECT_NE(d.err.find(text), std::string::npos) << text << "\n" << d.err;
        for (const auto &text : c.err_lacks) EXPECT_EQ(d.err.find(text), std::string::npos) << text << "\n" << d.err;
    }
}

TEST(DispatcherConfig, AFileThatCannotBeReadEndsTheProcessWithStatus1) {
    TempDir dir;
    const Dump missing = run_dump(dir, "", {dir.file("absent.cnf")});
    EXPECT_EQ(missing.status, 1);
    const auto lines = lines_of(missing.err);
    ASSERT_EQ(lines.size(), 3u) << missing.err;
    EXPECT_EQ(lines[0].rfind("dispatcher: Error opening Dispatcher configuration (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" 2)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "dispatcher: VORL__FILNOTFOU, file not found");
    EXPECT_EQ(lines[2], "dispatcher: No such file or directory");
    EXPECT_TRUE(missing.results.empty()) << missing.out;

    const Dump broken = dump_text(dir, "max_procs=3\nthis line has no equals sign\n[SERVICE=a]\n");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "dispatcher: Error reading option file\n");
    EXPECT_TRUE(broken.results.empty()) << broken.out;
}

// A walk reads the file at index 0 only; any other call reads it again.
// Runs in a child with namespaces of its own (no host lookup leaves it).
TEST(DispatcherConfig, AWalkReadsTheFileOnceAndALookupAgain) {
    TempDir dir;
    const std::string file = dir.write("dispatcher.cnf", "[SERVICE=one]\n[SERVICE=two]\n");
    const int status = vorl::test::in_child([&]() -> int {
        if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0 || sethostname("h", 1) != 0) return 90;
        setenv("VORL_DISPATCHER_CONFIG_MAIN", file.c_str(), 1);
        char name[APP_NAME_SIZE] = "*";
        app_struct app;
        if (config_load(name, 0, &app) != 1 || strcmp(name, "ONE") != 0) return 1;
        dir.write("dispatcher.cnf", "[SERVICE=three]\n");
        strcpy(name, "*");
        if (config_load(name, 1, &app) != 1 || strcmp(app.short_name, "TWO") != 0) return 2;
        strcpy(name, "TWO");
        if (config_load(name, 0, &app) != 0 || strcmp(name, "DEFAULT") != 0 || num_apps != 1) return 3;
        strcpy(name, "*");
        if (config_load(name, 0, &app) != 1 || strcmp(name, "THREE") != 0) return 4;
        strcpy(name, "*");
        return config_load(name, 1, &app) == 0 && strcmp(name, "*") == 0 ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
}

// site-a's dispatcher configuration, which the demo prints.
TEST(DispatcherConfig, SiteAConfigurationHoldsItsServices) {
    TempDir dir;
    const Dump d = run_dump(dir, "", {VORL_SOURCE_DIR "/tests/fixtures/site-a/dispatcher.cnf"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.results, (std::vector<std::string>{"walk 0 1 SMTP", "walk 1 1 POP", "walk 2 0 *"}));
    ASSERT_EQ(d.records.size(), 3u);
    EXPECT_EQ(d.records[0].at("tcp_port"), "25,587,0,0,0,0,0,0,0,0");
    EXPECT_EQ(d.records[0].at("num_certs"), "2");
    EXPECT_EQ(d.records[0].at("logfile_name"), "VORL_LOG:dispatcher/smtp_relay7.log");
    EXPECT_EQ(d.records[1].at("tcp_port"), "110,0,0,0,0,0,0,0,0,0");
    EXPECT_EQ(d.records[1].at("tls_port"), "995,0,0,0,0,0,0,0,0,0");
    EXPECT_EQ(d.err.find("config_load:"), std::string::npos) << d.err;
}

// ---- generated files against the model ----

class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::string file() {
        std::string text;
        lines(text, false);
        const int groups = pick(5);
        for (int g = 0; g < groups; ++g) {
            text += group_header();
            lines(text, true);
        }
        return text;
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }
    template <size_t N>
    const char *one(const char *const (&list)[N]) {
        return list[pick(static_cast<int>(N))];
    }

    std::string spelled(const std::string &name) {
        std::string s = name;
        for (char &c : s)
            if (chance(30)) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (chance(10)) s = " " + s + "  ";
        return s;
    }

    std::string group_header() {
        static const char *const names[] = {"smtp", "SMTP", "pop3", "Imap", "submission", "web_mail",
                                            "a-very-long-service-name", "x", "smtp"};
        if (chance(10)) return std::string("[") + one({"OTHER", "SERVICES", "listener"}) + "=z]\n";
        if (chance(5)) return "[SERVICE]\n";
        return "[" + spelled("service") + "=" + one(names) + "]\n";
    }

    std::string text(int longest) {
        std::string s;
        const int n = pick(longest + 1);
        for (int i = 0; i < n; ++i) {
            char c = static_cast<char>(' ' + pick(95));
            if (c == '&' || c == '\\') c = '.';
            s += c;
        }
        return s;
    }

    std::string integer() {
        char buf[64];
        switch (pick(12)) {
        case 0: snprintf(buf, sizeof buf, "%d", pick(200) - 5); break;
        case 1: snprintf(buf, sizeof buf, "%d", pick(100000)); break;
        case 2: snprintf(buf, sizeof buf, "%d", 40 + pick(60)); break;
        case 3: snprintf(buf, sizeof buf, "  %d", pick(30)); break;
        case 4: snprintf(buf, sizeof buf, "%d spare", pick(30)); break;
        case 5: snprintf(buf, sizeof buf, "%dx", pick(30)); break;
        case 6: return one({"abc", "", "1_0", "16%1f", "8%17", "+-4", "99999999999", "2%102", "0x10", " "});
        default: snprintf(buf, sizeof buf, "%d", pick(12)); break;
        }
        return buf;
    }

    std::string ports() {
        static const char *const separators[] = {",", ", ", " ,", ";", " ", ",,"};
        std::string s;
        const int n = pick(13);
        for (int i = 0; i < n; ++i) {
            if (i > 0) s += chance(85) ? "," : one(separators);
            s += chance(5) ? "abc" : std::to_string(chance(5) ? 70000 : pick(65536));
        }
        return s;
    }

    std::string logfile() {
        static const char *const pieces[] = {"?", "%s", "%S", "%n", "%%s", "/var/log/", "x", "%", "disp_", ".log"};
        std::string s;
        const int n = pick(chance(20) ? 80 : 8);
        for (int i = 0; i < n; ++i) s += one(pieces);
        return s;
    }

    std::string certificate() {
        static const char *const pairs[] = {"a.pem,a.key", "b.pem", " c.pem , c.key ", ",d.key", "e.pem,", "f,g,h",
                                            "VORL_TABLE:tls/mx.pem,VORL_TABLE:tls/mx.key"};
        return chance(10) ? text(300) + "," + text(300) : std::string(one(pairs));
    }

    // A value for the option by its kind.
    std::string value(const std::string &name) {
        if (name == "port" || name == "tls_port") return ports();
        if (name == "bind" || name == "interface_address")
            return one({"10.1.2.3", "192.168.100.200", "1.2", "010.0.0.1", "10.0.0.256", "1.2.3.4.5",
                        "255.255.255.255", "10.0.0.1x", "", "123.123.123.123.1", " 10.1.1.1", "0.0.0.0"});
        if (name == "logfile") return logfile();
        if (name == "tls_certificate") return certificate();
        if (name == "dns_verify_domain") return chance(15) ? "" : chance(10) ? text(300) : "bl" + std::to_string(pick(9)) + ".example";
        if (name == "enable_rbl") return one({"0", "1", "2", "x", ""});
        for (const char *t : {"unix_domain", "image", "parameter", "user", "group", "tls_ciphers", "tls_bits_reject_msg"})
            if (name == t) return text(chance(20) ? 300 : 20);
        return integer();
    }

    void lines(std::string &out, bool in_group) {
        static const char *const names[] = {
            "port", "tls_port", "bind", "interface_address", "unix_domain", "image", "logfile", "min_procs",
            "max_procs", "min_conns", "max_conns", "max_shutdown", "max_life_time", "max_life_conns",
            "max_idle_time", "debug", "ucx_hold", "historical_time", "ident", "backlog", "astlm", "biolm", "bytlm",
            "cpulm", "diolm", "enqlm", "fillm", "jtquota", "pgflquota", "prclm", "tqelm", "wsdefault", "wsextent",
            "wsquota", "trace_total_buffer_size", "trace_per_conn_buffer_size", "priority", "parameter",
            "stacksize", "max_handoffs", "needs_dcl", "set_network", "new_features", "wp_timeout", "user",
            "group", "enable_rbl", "dns_verify_domain", "tls_certificate", "tls_ciphers", "tls_min_bits",
            "tls_bits_reject_msg", "unknown_option"};
        static const char *const repeated[] = {"dns_verify_domain", "tls_certificate", "max_conns", "port"};
        const int n = pick(in_group ? 12 : 16);
        for (int i = 0; i < n; ++i) {
            if (chance(8)) {
                out += std::string(one({"! a comment", "# another", "; and a third", ""})) + "\n";
                continue;
            }
            const std::string name = chance(25) ? one(repeated) : one(names);
            // Now and then a run of one repeated option, past its limit.
            const int times = chance(6) ? 3 + pick(5) : 1;
            for (int t = 0; t < times; ++t) out += spelled(name) + "=" + value(name) + "\n";
        }
    }

    std::mt19937 rng_;
};

TEST(DispatcherConfig, GeneratedFilesAgreeWithTheModel) {
    constexpr int kFiles = 300;
    TempDir dir;
    std::vector<std::string> files, texts;
    for (int k = 0; k < kFiles; ++k) {
        Generator g(static_cast<uint32_t>(1000 + k));
        texts.push_back(g.file());
        files.push_back(dir.write("gen" + std::to_string(k) + ".cnf", texts.back()));
    }
    const Dump ours = run_dump(dir, "", files);
    ASSERT_EQ(ours.status, 0) << ours.err;
    std::string command = std::string("/usr/bin/python3 ") + VORL_CONFIG_MODEL + " --host " + kHost + " --zone " +
                          VORL_DISPATCHER_RBL_ZONE;
    for (const auto &f : files) command += " " + f;
    int status = -1;
    const std::string model = vorl::test::run_command(command, &status);
    ASSERT_EQ(status, 0) << model;
    const auto a = lines_of(ours.out), b = lines_of(model);
    int file = -1, services = 0;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "<end>", y = i < b.size() ? b[i] : "<end>";
        if (x.rfind("== ", 0) == 0) file = std::stoi(x.substr(3));
        if (x.rfind("walk ", 0) == 0 && x.find(" 1 ") != std::string::npos) ++services;
        ASSERT_EQ(x, y) << "line " << i + 1 << " of file " << file << ":\n" << (file >= 0 ? texts[size_t(file)] : "");
    }
    // The set reaches services as well as the defaults.
    EXPECT_GT(services, kFiles);
}

}  // namespace
