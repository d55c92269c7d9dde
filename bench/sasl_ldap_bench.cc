// sasl_ldap_bench.cc - PLAIN password checks per second through the LDAP
// password source beside saslauthd -a ldap, against the same directory.
//
// The program starts its own two slapd instances with site-a's directory
// (tests/support/slapd_fixture.sh through SlapdServers, as the LDAP tests
// do).  Both sides check the four accounts of ou=accounts,o=site-a (dora,
// "a*", "x)(uid=*" and hedda, whose entry only the search account sees)
// in turn, each finding the entry as site-a's search account and binding
// as it with the password; neither keeps a cache of answers.
// Load: S client threads at once (S 1 and 8), each running its share of N
// checks one after the other (N 512 for S 1, 2,048 for 8).
// Cases (CASE/vorl beside CASE/saslauthd and CASE/libldap, as
// scripts/bench_ratios.py reads them; CASE sasl_ldap_plain/sS on the
// instance without TLS, and sasl_ldap_starttls/sS on the one offering
// StartTLS, for information: there every check of ours makes two
// handshakes, one per connection):
//  - vorl: one server connection of the SASL framework per check
//    (sasl_server_new, sasl_server_start of PLAIN with the initial
//    response, sasl_dispose) over the source "LDAP" alone, with its
//    options from the program: SERVER, BASEDN, the search account and, for
//    StartTLS, LDAP_TLS_MODE 2 with the instance's certificate as
//    LDAP_CACERTFILE.  The source keeps its directory connections from
//    check to check: one still bound as the search account for the next
//    search, another for the users' binds (one bind per check once warm).
//  - saslauthd: Debian's saslauthd (sasl2-bin) with -a ldap, eight worker
//    processes and its socket in a directory of the program's own (-m),
//    its saslauthd.conf naming the same instance, base, search account
//    and, for StartTLS, ldap_start_tls with the certificate checked; no -c,
//    so its cache is off.  Run in the foreground (-d, its lines to a file
//    of the scratch directory), stopped by pid.  One check is one
//    connection to its socket carrying four counted strings (login,
//    password, service, realm: a two-byte length in network order before
//    each) and its answer, a counted string starting "OK" or "NO".  Its
//    workers keep their directory connections from check to check.
//  - libldap: the same directory work by hand with Debian's libldap, one
//    new connection for the search and another for the user's bind (in
//    StartTLS each with a TLS context of its own and the certificate
//    checked), the filters escaped beforehand: what fresh connections
//    per check would cost.
// Before the timed runs each side accepts all four accounts and refuses
// dora with a wrong password, so a side that does not check is reported
// as an error.  One iteration is one run of the N checks, timed by wall
// clock.  Counters: checks (N), per_check (seconds), checks_per_second,
// and from the instance's monitor database (cn=Monitor) binds_per_check
// and connections_per_check: the directory work of one check, which stays
// the same from S 1 to 8 and from run to run when the cost per check is
// constant.
// Goal: vorl at least 1.0x saslauthd on sasl_ldap_plain (its time over
// ours).  The servers share the machine with the clients, so on a busy
// machine compare medians: --benchmark_repetitions=5.
#include <ldap.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bench_process.h"
#include "os/fixed_paths.h"
#include "sasl/sasl_sources.h"
#include "support/slapd_servers.h"
#include "vorl/os/p_thread.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/saslplug.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kBase[] = "ou=accounts,o=site-a";
constexpr const char kAccount[] = "cn=vorl,ou=services,dc=site-a,dc=example";
constexpr const char kAccountPassword[] = "site-a-directory-secret";
constexpr int kWorkers = 8; // saslauthd's processes: one for each concurrent check

struct Login {
    const char *user, *password;
    const char *filter; // the search for the user's entry (RFC 4515)
};
constexpr std::array<Login, 4> kLogins = {{{"dora", "dora-secret", "(uid=dora)"},
                                           {"a*", "star-secret", "(uid=a\\2a)"},
                                           {"x)(uid=*", "paren-secret", "(uid=x\\29\\28uid=\\2a)"},
                                           {"hedda", "hidden-secret", "(uid=hedda)"}}};

int64_t checks_of(int64_t threads) { return threads == 1 ? 512 : 2048; }

// The two directory set-ups a case runs on.
enum Mode { kPlain = 0, kStartTls = 1 };

// ---- The directory -----------------------------------------------------------------------------

// The servers and a scratch directory of the program's own, removed at
// exit; error says what went wrong.
struct World {
    std::string root, error;
    std::unique_ptr<vorl::test::SlapdServers> servers;
    World() {
        char templ[] = "/tmp/vorl-sasl-ldap-XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        root = templ;
        chmod(root.c_str(), 0755);
        servers = std::make_unique<vorl::test::SlapdServers>(root + "/slapd.state");
        error = servers->state().unavailable;
        // An empty tailor file: the source's default CA file is then the
        // built-in one, never the machine's installation.
        const std::string tailor = root + "/vorl_tailor";
        std::ofstream(tailor).flush();
        static std::string kept;
        kept = tailor;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, kept.c_str());
    }
    ~World() {
        servers.reset();
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    int port(Mode m) const { return m == kStartTls ? servers->state().tls_port : servers->state().plain_port; }
    const std::string &ca_file() const { return servers->state().ca_file; }
};

World &world() {
    static World w;
    return w;
}

// What the instance's monitor has counted: binds served and connections
// taken.  Read over a handle of its own that never binds, so reading
// counts neither.
class Monitor {
  public:
    explicit Monitor(int port) {
        const std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
        if (ldap_initialize(&ld_, uri.c_str()) != LDAP_SUCCESS) ld_ = nullptr;
        const int version = LDAP_VERSION3;
        if (ld_) ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Monitor() {
        if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    double binds() { return counter("cn=Bind,cn=Operations,cn=Monitor", "monitorOpCompleted"); }
    double connections() { return counter("cn=Total,cn=Connections,cn=Monitor", "monitorCounter"); }

  private:
    // The attribute's value of the entry dn, or -1.
    double counter(const char *dn, const char *attribute) {
        if (!ld_) return -1;
        char attr[64];
        std::snprintf(attr, sizeof attr, "%s", attribute);
        char *attrs[] = {attr, nullptr};
        LDAPMessage *res = nullptr;
        double value = -1;
        if (ldap_search_ext_s(ld_, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, nullptr, 0,
                              &res) == LDAP_SUCCESS) {
            LDAPMessage *e = ldap_first_entry(ld_, res);
            berval **vals = e ? ldap_get_values_len(ld_, e, attribute) : nullptr;
            if (vals && vals[0]) value = std::stod(std::string(vals[0]->bv_val, vals[0]->bv_len));
            ldap_value_free_len(vals);
        }
        ldap_msgfree(res);
        return value;
    }
    LDAP *ld_ = nullptr;
};

// ---- The sides -----------------------------------------------------------------------------------

// One side: true when the password was taken, false when refused; fails
// (error set) when the side cannot answer.
struct Side {
    std::string error;
    virtual ~Side() = default;
    virtual bool check(const Login &login, std::string *why) = 0;
};

// The side accepts every account and refuses a wrong password; else why not.
std::string checks_passwords(Side &side) {
    std::string why;
    for (const Login &l : kLogins)
        if (!side.check(l, &why)) return std::string("the password of ") + l.user + " was not taken: " + why;
    if (side.check({"dora", "not-dora-secret", "(uid=dora)"}, &why)) return "a wrong password was taken";
    return {};
}

// ---- Ours: the SASL framework over the LDAP source ----

std::map<std::string, std::string> ours_options;

int ours_getopt(void *, const char *, const char *option, const char **result, unsigned *len) {
    const auto it = option ? ours_options.find(option) : ours_options.end();
    if (it == ours_options.end()) return SASL_FAIL;
    *result = it->second.c_str();
    if (len) *len = static_cast<unsigned>(it->second.size());
    return SASL_OK;
}

int ours_log(void *, int, const char *) { return SASL_OK; }

template <class F> sasl_callback_ft as_callback(F *f) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

const sasl_callback_t ours_callbacks[] = {{SASL_CB_GETOPT, as_callback(ours_getopt), nullptr},
                                          {SASL_CB_LOG, as_callback(ours_log), nullptr},
                                          {SASL_CB_LIST_END, nullptr, nullptr}};

struct Ours : Side {
    explicit Ours(Mode mode) {
        World &w = world();
        if (!(error = w.error).empty()) return;
        ours_options = {{"ENABLE", "LDAP/*"},
                        {"SERVER", "127.0.0.1:" + std::to_string(w.port(mode))},
                        {"BASEDN", kBase},
                        {"LDAP_SEARCHACCT_DN", kAccount},
                        {"LDAP_SEARCHACCT_PASSWORD", kAccountPassword}};
        if (mode == kStartTls) {
            ours_options.emplace("LDAP_TLS_MODE", "2");
            ours_options.emplace("LDAP_CACERTFILE", w.ca_file());
        }
        p_thread_set_mutex();
        if (sasl_server_init(ours_callbacks, "bench") != SASL_OK) {
            error = "sasl_server_init failed";
        } else if (sasl_server_add_plugin("LDAP", sasl_ldap_init) != SASL_OK) {
            error = "the LDAP source did not register";
            sasl_done();
        } else {
            error = checks_passwords(*this);
            if (!error.empty()) sasl_done();
        }
    }
    ~Ours() override {
        if (error.empty()) sasl_done();
    }
    bool check(const Login &login, std::string *why) override {
        const std::string msg = std::string(1, '\0') + login.user + '\0' + login.password;
        sasl_conn_t *conn = nullptr;
        int r = sasl_server_new("smtp", "mx.site-a.example", nullptr, nullptr, nullptr, ours_callbacks, 0, &conn);
        if (r == SASL_OK) {
            sasl_security_properties_t props{};
            props.max_ssf = 256; // PLAIN allowed without a security layer
            r = sasl_setprop(conn, SASL_SEC_PROPS, &props);
        }
        const char *out = nullptr;
        unsigned outlen = 0;
        if (r == SASL_OK) r = sasl_server_start(conn, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
        if (r != SASL_OK && why) *why = std::to_string(r) + " " + sasl_errdetail(conn);
        sasl_dispose(&conn);
        return r == SASL_OK;
    }
};

// ---- The peer: saslauthd -a ldap ----

struct Saslauthd : Side {
    explicit Saslauthd(Mode mode) {
        World &w = world();
        if (!(error = w.error).empty()) return;
        const std::string program = bench_process::find_program({"/usr/sbin/saslauthd"});
        if (program.empty()) {
            error = "saslauthd is not installed (Debian package sasl2-bin, scripts/setup-packages)";
            return;
        }
        dir_ = w.root + (mode == kStartTls ? "/saslauthd-tls" : "/saslauthd-plain");
        fs::create_directories(dir_ + "/run");
        std::ofstream conf(dir_ + "/saslauthd.conf");
        conf << "ldap_servers: ldap://127.0.0.1:" << w.port(mode) << "/\n"
             << "ldap_search_base: " << kBase << "\n"
             << "ldap_filter: (uid=%u)\n"
             << "ldap_bind_dn: " << kAccount << "\n"
             << "ldap_password: " << kAccountPassword << "\n"
             << "ldap_auth_method: bind\n"
             << "ldap_version: 3\n";
        if (mode == kStartTls)
            conf << "ldap_start_tls: yes\nldap_tls_check_peer: yes\nldap_tls_cacert_file: " << w.ca_file() << "\n";
        conf.close();
        mux_ = dir_ + "/run/mux";
        pid_ = fork();
        if (pid_ == 0) {
            // A session of its own: the master ends by signalling its
            // whole process group, which must not hold this program.
            setsid();
            const std::string log = dir_ + "/saslauthd.log";
            if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
            execl(program.c_str(), "saslauthd", "-a", "ldap", "-O", (dir_ + "/saslauthd.conf").c_str(), "-m",
                  (dir_ + "/run").c_str(), "-n", std::to_string(kWorkers).c_str(), "-d", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) {
            error = "fork failed";
            return;
        }
        // Ready once its socket takes a connection.
        bool up = false;
        for (int i = 0; i < 1000 && !up; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            const int fd = connect_mux();
            up = fd >= 0;
            if (up) close(fd);
            else usleep(10000);
        }
        if (!up) {
            error = "saslauthd did not start: " + tail_of_log();
            return;
        }
        error = checks_passwords(*this);
        if (!error.empty()) error += "; saslauthd's last lines: " + tail_of_log();
    }
    ~Saslauthd() override {
        // The master stops its workers when it is told to end; what is
        // left of its group after a few seconds is killed.
        if (pid_ <= 0 || kill(pid_, SIGTERM) != 0) return;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(10000);
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool check(const Login &login, std::string *why) override {
        std::string request;
        for (const char *field : {login.user, login.password, "smtp", ""}) {
            const size_t n = std::strlen(field);
            request += static_cast<char>(n >> 8);
            request += static_cast<char>(n & 0xff);
            request += field;
        }
        const int fd = connect_mux();
        if (fd < 0) {
            if (why) *why = "no connection to saslauthd";
            return false;
        }
        std::string answer;
        if (bench_process::write_all(fd, request)) {
            char buf[512];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        const bool ok = answer.size() >= 4 && answer.compare(2, 2, "OK") == 0;
        if (!ok && why) *why = answer.size() > 2 ? answer.substr(2) : "no answer";
        return ok;
    }

  private:
    int connect_mux() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (mux_.size() >= sizeof a.sun_path) return -1;
        std::memcpy(a.sun_path, mux_.c_str(), mux_.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    std::string tail_of_log() const {
        std::ifstream in(dir_ + "/saslauthd.log");
        std::stringstream s;
        s << in.rdbuf();
        const std::string all = s.str();
        return all.size() > 600 ? all.substr(all.size() - 600) : all;
    }
    std::string dir_, mux_;
    pid_t pid_ = -1;
};

// ---- The floor: libldap by hand ----

struct Libldap : Side {
    explicit Libldap(Mode mode) : mode_(mode) {
        World &w = world();
        if (!(error = w.error).empty()) return;
        uri_ = "ldap://127.0.0.1:" + std::to_string(w.port(mode));
        error = checks_passwords(*this);
    }
    bool check(const Login &login, std::string *why) override {
        LDAP *ld = open();
        char *dn = nullptr;
        if (ld && bind(ld, kAccount, kAccountPassword)) {
            char dn_attr[] = "dn";
            char *attrs[] = {dn_attr, nullptr};
            timeval limit{60, 0};
            LDAPMessage *res = nullptr;
            if (ldap_search_ext_s(ld, kBase, LDAP_SCOPE_SUBTREE, login.filter, attrs, 0, nullptr, nullptr, &limit, 0,
                                  &res) == LDAP_SUCCESS)
                if (LDAPMessage *e = ldap_first_entry(ld, res)) dn = ldap_get_dn(ld, e);
            ldap_msgfree(res);
        }
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
        bool ok = false;
        if (dn && (ld = open())) {
            ok = bind(ld, dn, login.password);
            ldap_unbind_ext_s(ld, nullptr, nullptr);
        }
        if (!ok && why) *why = dn ? "the user's bind failed" : "no entry found";
        ldap_memfree(dn);
        return ok;
    }

  private:
    LDAP *open() const {
        LDAP *ld = nullptr;
        if (ldap_initialize(&ld, uri_.c_str()) != LDAP_SUCCESS) return nullptr;
        const int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        if (mode_ == kStartTls) {
            const int demand = LDAP_OPT_X_TLS_DEMAND, client = 0;
            ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, world().ca_file().c_str());
            ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
            ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
            if (ldap_start_tls_s(ld, nullptr, nullptr) != LDAP_SUCCESS) {
                ldap_unbind_ext_s(ld, nullptr, nullptr);
                return nullptr;
            }
        }
        return ld;
    }
    static bool bind(LDAP *ld, const char *dn, const char *password) {
        berval cred{std::strlen(password), const_cast<char *>(password)};
        return ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) == LDAP_SUCCESS;
    }
    Mode mode_;
    std::string uri_;
};

// The side of a case, made when its first case runs; ours is started
// again for the other mode (the source takes its options at
// registration), the peers run side by side.
enum Which { kVorl, kSaslauthd, kLibldap };
constexpr const char *kSideNames[] = {"vorl", "saslauthd", "libldap"};

Side &side_of(Which which, Mode mode) {
    static std::unique_ptr<Ours> ours;
    static Mode ours_mode = kPlain;
    static std::unique_ptr<Saslauthd> peers[2];
    static std::unique_ptr<Libldap> floors[2];
    if (which == kLibldap) {
        if (!floors[mode]) floors[mode] = std::make_unique<Libldap>(mode);
        return *floors[mode];
    }
    if (which == kVorl) {
        if (!ours || ours_mode != mode) {
            ours.reset();
            ours = std::make_unique<Ours>(mode);
            ours_mode = mode;
        }
        return *ours;
    }
    if (!peers[mode]) peers[mode] = std::make_unique<Saslauthd>(mode);
    return *peers[mode];
}

// ---- The run ----

// The checks of one run over threads; the seconds, or -1 when one failed.
double one_run(Side &side, int64_t threads) {
    const int64_t t0 = bench_process::now_ns();
    const bool ok = bench_process::run_parallel(static_cast<int>(checks_of(threads)), static_cast<int>(threads),
                                                [&](int, int k) { return side.check(kLogins[k % 4], nullptr); });
    return ok ? static_cast<double>(bench_process::now_ns() - t0) * 1e-9 : -1;
}

void run(benchmark::State &state, Which which, Mode mode, int64_t threads) {
    Side &side = side_of(which, mode);
    if (!side.error.empty()) return state.SkipWithError(side.error.c_str());
    if (one_run(side, threads) < 0) return state.SkipWithError("a check failed");
    Monitor monitor(world().port(mode));
    const double binds0 = monitor.binds(), connections0 = monitor.connections();
    double total = 0;
    for (auto _ : state) {
        const double seconds = one_run(side, threads);
        if (seconds < 0) return state.SkipWithError("a check failed");
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double n = static_cast<double>(checks_of(threads));
    const double all = n * static_cast<double>(state.iterations());
    const double per_check = total / all;
    state.counters["checks"] = n;
    state.counters["per_check"] = per_check;
    state.counters["checks_per_second"] = 1 / per_check;
    if (binds0 >= 0 && connections0 >= 0) {
        state.counters["binds_per_check"] = (monitor.binds() - binds0) / all;
        state.counters["connections_per_check"] = (monitor.connections() - connections0) / all;
    }
}

[[maybe_unused]] const int registered = [] {
    signal(SIGPIPE, SIG_IGN);
    for (Mode mode : {kPlain, kStartTls})
        for (int64_t threads : {1, 8})
            for (Which which : {kVorl, kSaslauthd, kLibldap})
                benchmark::RegisterBenchmark((std::string(mode == kPlain ? "sasl_ldap_plain/" : "sasl_ldap_starttls/") +
                                              kSideNames[which] + "/s" + std::to_string(threads))
                                                 .c_str(),
                                             [=](benchmark::State &s) { run(s, which, mode, threads); })
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
    return 0;
}();

} // namespace
