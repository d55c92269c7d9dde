// auth_road_kit.h - what the authentication roads share: site-a's SMTP
// server on the submission channel under the service dispatcher, its SASL
// started from a security option file of the road's own, the clients that
// log in to it, and the queued messages as the independent reader sees
// them.
//
// AuthRoad (a SiteASession): site-a with tcp_submit offering STARTTLS and
// authrewrite 1, the system filter without its rule against backscatter
// (the returns of these roads come from the postmaster), the password
// database in the table directory, and the
// security option file below: the submission ruleset, which PORT_ACCESS
// gives clients at 127.0.0.5, enables PASSDB's mechanisms, SYSTEM's PLAIN
// and LOGIN (and POPPROXY's PLAIN when a case names a POP server), with
// PLAIN and LOGIN only once TLS gives 56 bits, and MAIL_DOMAIN
// site-a.example for the users' local addresses; the ruleset setpass
// enables PASSDB alone.  Before SetUp a case may add options to the
// submission ruleset (submission_options_), mechanisms to its ENABLE list
// (enable_more_, each after a comma), groups to the file
// (security_more_), a POP server's port (pop_server_), keywords to
// tcp_local's line (local_keywords_, each after a blank) and the channel
// the worker serves (server_channel_, tcp_submit unless told).
//
// start_worker(how) runs the SMTP server as a dispatcher worker in a
// forked child: the master peer (tests/peers/dispatcher_master.py) hands
// it the connections it accepts on a free loopback port, with a
// certificate made here for STARTTLS.  The child starts SASL
// (vorl_sasl_init), gives the users of passdb_users_ their passwords in
// the password database (sasl_setpass through the setpass ruleset) and
// serves until the master shuts it down; its output goes to worker_log().
// how.accounts: the child first binds private copies of /etc/passwd and
// /etc/shadow (written by private_accounts) over the system's in a mount
// namespace of its own.  how.user: the child runs as that account (its
// groups, real and effective ids), the installation handed over to it and
// the master run under it too.  stop_worker() shuts the worker down and
// gives its exit status (-1 when it had to be killed).
//
// swaks(mech, user, password, subject, more): one submission through
// swaks from 127.0.0.5 with STARTTLS and AUTH mech, its output; the exit
// status in *status.  expect_logins(user, logins, how): a worker started
// (start_worker(how)), such submissions in turn, each taken or refused as
// the case says, then the worker stopped and each taken one's message
// checked in the queue (expect_submitted).
// python(script, args): a python3 script of the case (/usr/bin/python3)
// run with the master's port as its first argument; python_session
// (script): a worker started for it and stopped after it.
//
// WithLdapSource<Road>: the road with the LDAP source after the others (a
// directory of site-a's own, slapd started before the road): the password
// database and the system accounts do not know dora of the directory, the
// LDAP source binds as her entry and decides her PLAIN (and LOGIN) logins.
//
// queued(): every message file below the queue, read by
// tools/msgfile_reader.py, with its channel, envelope From, subject,
// first Received and Sender fields (folding undone); a file the reader
// rejects fails the case.
#ifndef VORL_TESTS_E2E_AUTH_ROAD_KIT_H
#define VORL_TESTS_E2E_AUTH_ROAD_KIT_H

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../examples/smtp_connection.h"
#include "e2e/road_kit.h"
#include "smtp/server_kit.h"
#include "support/master_peer.h"
#include "support/msgfile_check.h"
#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/dispatcher.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/sasl/vorlsasl.h"

namespace vorl::test {

// The client address PORT_ACCESS gives the submission ruleset.
inline constexpr char kSubmitter[] = "127.0.0.5";

struct QueuedMessage {
    std::string path, channel, from, subject, received, sender;
};

// The reader's JSON as tab-separated lines, one per file.
inline constexpr char kQueuedMessages[] = R"PY(
import json, os, sys
files = json.load(open(sys.argv[1]))
for name in sorted(files):
    f = files[name]
    header = {}
    for n, v in f["text"]["header"]:
        header.setdefault(n.lower(), " ".join(v.split()))
    channel = os.path.relpath(name, sys.argv[2]).split("/")[0]
    print("\t".join([name, channel, f["envelope"].get("return_address", ""), header.get("subject", ""),
                     header.get("received", ""), header.get("sender", "")]))
)PY";

inline std::vector<QueuedMessage> queued_messages(const std::string &queue) {
    std::string json;
    if (!msgfile_read(msgfile_names(queue), &json)) {
        ADD_FAILURE() << "the reader rejects a queued file: " << json;
        return {};
    }
    TempDir scratch;
    int status = -1;
    const std::string out = run_command("/usr/bin/python3 " + shell_quote(scratch.write("q.py", kQueuedMessages)) +
                                            " " + shell_quote(scratch.write("q.json", json)) + " " +
                                            shell_quote(queue) + " 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<QueuedMessage> all;
    for (const std::string &line : split_on(out, '\n')) {
        const std::vector<std::string> f = split_on(line, '\t');
        if (f.size() == 6) all.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    return all;
}

// The worker's context and channel (the child serves with them).
inline smtp_context *auth_road_context = nullptr;
inline mm_channel *auth_road_channel = nullptr;

inline void auth_road_handler(DISPATCHER_Conn_t *conn) {
    (void)smtp_connection::session(DISPATCHER_get_socket(conn), auth_road_context, auth_road_channel, nullptr);
}

// The checks every authenticated submission of user passes: queued for
// root on l, from the user, with ESMTPSA; the session's first message
// carries the user's local address as Sender (the end of a message
// empties the forced sender, so later ones in the session go without).
inline void expect_submitted(const QueuedMessage &m, const std::string &user, bool first = true) {
    EXPECT_EQ(m.channel, "l") << m.path;
    EXPECT_EQ(m.from, user + "@site-a.example") << m.path;
    EXPECT_NE(m.received.find(" with ESMTPSA id "), std::string::npos) << m.received;
    EXPECT_EQ(m.sender, first ? user + "@site-a.example" : "") << m.path;
}

// One login through swaks and whether the server takes it.
struct Login {
    std::string mech, password, subject;
    bool taken;
};

struct WorkerSetup {
    bool accounts = false;  // private /etc/passwd and /etc/shadow
    std::string user;       // the account the worker runs as; empty: as is
};

class AuthRoad : public SiteASession {
  protected:
    void change_site() override {
        inst_.set_tailor("VORL_PASSWORD_DATABASE", inst_.table() + "/password");
        std::string config = read_file(inst_.table() + "/vorl.cnf");
        const size_t at = config.find("\ntcp_submit ");
        ASSERT_NE(at, std::string::npos);
        config.insert(config.find('\n', at + 1), " maytls authrewrite 1");
        const size_t local = config.find("\ntcp_local ");
        ASSERT_NE(local, std::string::npos);
        config.insert(config.find('\n', local + 1), local_keywords_);
        // Messages from the postmaster about undeliverable mail are the
        // returns of the roads here, not backscatter to throw away.
        std::string filter = read_file(inst_.table() + "/vorl.filter");
        const size_t rule = filter.find("\n# Bounces of mail the site never sent");
        ASSERT_NE(rule, std::string::npos);
        filter.erase(rule + 1, filter.find("\n}", rule) + 2 - rule);
        inst_.write_table("vorl.filter", filter);
        inst_.write_table("vorl.cnf", config);
        const bool pop = pop_server_ > 0;
        std::string security = "[RULESET=default]\nENABLE=PASSDB/*\n"
                               "[RULESET=setpass]\nENABLE=PASSDB/*\n"
                               "[RULESET=submission]\nENABLE=PASSDB/*,SYSTEM/PLAIN,LOGIN/LOGIN";
        security += (pop ? ",POPPROXY/PLAIN" : "") + enable_more_ + "\n";
        security += "RESTRICT=PLAIN:56,LOGIN:56\nMAIL_DOMAIN=site-a.example\n" + submission_options_;
        if (pop) security += "[AUTH_SOURCE=POPPROXY]\nSERVER=127.0.0.1:" + std::to_string(pop_server_) + "\n";
        security += security_more_;
        inst_.write_table("security.cnf", security);
    }
    void SetUp() override {
        site_started_ = true;
        SiteASession::SetUp();
        if (HasFatalFailure()) return;
        submit_ = mm_lookup_channel(server_channel_.c_str());
        ASSERT_NE(submit_, nullptr);
        smtpc_init(&submit_ctx_, server_channel_.c_str());
        ASSERT_NE(submit_ctx_, nullptr);
        smtpc_read_options(&submit_ctx_, server_channel_.c_str(), FALSE);
        auth_road_context = submit_ctx_;
        auth_road_channel = submit_;
    }
    void TearDown() override {
        if (worker_ > 0) stop_worker();
        if (submit_ctx_ != nullptr) smtpc_end(&submit_ctx_);
        if (site_started_) SiteASession::TearDown();
    }

    // Private account files holding the accounts given (name, password):
    // the system's passwd lines and those accounts, a shadow file of
    // those accounts with SHA-512 hashes made by openssl passwd.
    void private_accounts(const std::vector<std::pair<std::string, std::string>> &accounts) {
        std::string passwd = read_file("/etc/passwd"), shadow = "root:*:19000:0:99999:7:::\n";
        int uid = 42100;
        for (const auto &[name, password] : accounts) {
            const std::string hash = shell_line("openssl passwd -6 " + shell_quote(password));
            ASSERT_EQ(hash.substr(0, 3), "$6$");
            passwd += name + ":x:" + std::to_string(uid++) + ":100::/nonexistent:/usr/sbin/nologin\n";
            shadow += name + ":" + hash + ":19000:0:99999:7:::\n";
        }
        passwd_file_ = scratch_.write("passwd", passwd);
        shadow_file_ = scratch_.write("shadow", shadow);
        chmod(shadow_file_.c_str(), 0600);
    }

    void start_worker(const WorkerSetup &how = {}) {
        const passwd *account = how.user.empty() ? nullptr : getpwnam(how.user.c_str());
        if (!how.user.empty()) {
            ASSERT_NE(account, nullptr) << how.user;
            ASSERT_EQ(run_command("chown -R " + how.user + " " + shell_quote(inst_.root()) + " " +
                                  shell_quote(scratch_.path()) + " && chmod 755 " + shell_quote(inst_.root()) +
                                  " " + shell_quote(scratch_.path()) + "; echo $?"),
                      "0\n");
        }
        master_ = std::make_unique<MasterPeer>(inst_.locks(), account != nullptr ? int(account->pw_uid) : -1);
        VORL_REQUIRE_PEER(master_->started(), "dispatcher master peer (/usr/bin/python3)");
        const std::string cert = scratch_.file("road.crt"), key = scratch_.file("road.key");
        int made = -1;
        run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mx.site-a.example -keyout " + key +
                        " -out " + cert + " 2>&1",
                    &made);
        ASSERT_EQ(made, 0);
        if (account != nullptr) {
            ASSERT_EQ(chown(key.c_str(), account->pw_uid, account->pw_gid), 0);
        }
        const std::string log = worker_log();
        worker_ = fork();
        ASSERT_GE(worker_, 0);
        if (worker_ == 0) _exit(run_worker(how, account, log));
        ASSERT_TRUE(master_->wait_packets([](const auto &p) { return !p.empty() && p[0].command() == HELLO; },
                                          std::chrono::seconds(20)))
            << read_file(log);
        ASSERT_EQ(master_->command("cert " + cert + " " + key), "ok");
    }

    int stop_worker() {
        (void)master_->command("shutdown");
        int status = -1;
        const bool ended = wait_until([&] { return waitpid(worker_, &status, WNOHANG) == worker_; },
                                      std::chrono::seconds(20));
        if (!ended) {
            kill(worker_, SIGKILL);
            waitpid(worker_, &status, 0);
        }
        worker_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string worker_log() const { return scratch_.file("worker.log"); }

    std::string swaks(const std::string &mech, const std::string &user, const std::string &password,
                      const std::string &subject, int *status, const std::string &more = "") const {
        return run_command("timeout 60 swaks --server 127.0.0.1:" + std::to_string(master_->port()) +
                               " --local-interface " + kSubmitter +
                               " --ehlo client.site-a.example --tls --auth " + mech + " --auth-user " + user +
                               " --auth-password " + shell_quote(password) + " --from " + user +
                               "@site-a.example --to root@site-a.example --header " +
                               shell_quote("Subject: " + subject) + " " + more + " 2>&1",
                           status);
    }

    // A worker started as how says, then each login of user in turn, each
    // taken one with a message that is queued (the others refused with
    // 535); then the worker is stopped and the queue holds the taken ones'
    // messages alone.
    void expect_logins(const std::string &user, const std::vector<Login> &logins, const WorkerSetup &how = {}) {
        VORL_REQUIRE_PEER(!find_program("swaks").empty(), "swaks (Debian swaks with libauthen-sasl-perl)");
        start_worker(how);
        if (::testing::Test::HasFatalFailure()) return;
        size_t taken = 0;
        for (const Login &l : logins) {
            int status = -1;
            const std::string out = swaks(l.mech, user, l.password, l.subject, &status);
            const std::string reply = l.taken ? "<~  235 2.7.0 " + l.mech + " authentication successful." : "<~* 535 ";
            EXPECT_NE(out.find(reply), std::string::npos) << l.subject << "\n" << out;
            EXPECT_EQ(status == 0, l.taken) << l.subject << "\n" << out;
            taken += l.taken;
        }
        EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
        EXPECT_EQ(queued().size(), taken);
        for (const Login &l : logins) {
            if (!l.taken) continue;
            SCOPED_TRACE(l.subject);
            expect_submitted(queued(l.subject), user);
        }
    }

    // A worker for one python3 script of the case, stopped once the script
    // has run: the script's output (a script or worker that fails fails
    // the case).
    std::string python_session(const std::string &script) {
        start_worker();
        if (::testing::Test::HasFatalFailure()) return "";
        int status = -1;
        const std::string out = python(script, "", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
        return out;
    }

    std::string python(const std::string &script, const std::string &args, int *status) const {
        return run_command("timeout 60 /usr/bin/python3 " + shell_quote(scratch_.write("client.py", script)) + " " +
                               std::to_string(master_->port()) + " " + args + " 2>&1",
                           status);
    }

    std::vector<QueuedMessage> queued() const { return queued_messages(inst_.queue()); }
    // The one queued message with that subject (a failure when not one).
    QueuedMessage queued(const std::string &subject) const {
        std::vector<QueuedMessage> found;
        for (const QueuedMessage &m : queued())
            if (m.subject == subject) found.push_back(m);
        EXPECT_EQ(found.size(), 1u) << subject;
        return found.empty() ? QueuedMessage{} : found[0];
    }

    std::string submission_options_, enable_more_, security_more_, local_keywords_;
    std::string server_channel_ = "tcp_submit";  // the channel the worker serves
    int pop_server_ = -1;
    std::vector<std::pair<std::string, std::string>> passdb_users_ = {{"bob", "tanstaaf"}};
    TempDir scratch_;
    std::unique_ptr<MasterPeer> master_;
    mm_channel *submit_ = nullptr;
    smtp_context *submit_ctx_ = nullptr;
    pid_t worker_ = -1;
    std::string passwd_file_, shadow_file_;
    bool site_started_ = false;  // a case skipped before SetUp leaves the site alone

  private:
    // The child's life (start_worker); its exit status.
    int run_worker(const WorkerSetup &how, const passwd *account, const std::string &log) const {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (how.accounts &&
            (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(shadow_file_.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0 ||
             mount(passwd_file_.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)) {
            perror("private account files");
            return 5;
        }
        if (account != nullptr &&
            (setgroups(0, nullptr) != 0 || setresgid(account->pw_gid, account->pw_gid, account->pw_gid) != 0 ||
             setresuid(account->pw_uid, account->pw_uid, account->pw_uid) != 0)) {
            perror("becoming the worker's account");
            return 6;
        }
        if (vorl_sasl_init("smtp") != SASL_OK) {
            fputs("SASL does not start\n", stderr);
            return 2;
        }
        for (const auto &[user, password] : passdb_users_) {
            sasl_conn_t *conn = nullptr;
            int r = vorl_sasl_new("smtp", "setpass", 0, &conn);
            if (r == SASL_OK)
                r = sasl_setpass(conn, user.c_str(), password.c_str(), unsigned(password.size()), nullptr, 0,
                                 SASL_SET_CREATE);
            if (conn != nullptr) vorl_sasl_server_dispose(&conn);
            if (r != SASL_OK) {
                fprintf(stderr, "sasl_setpass %s: %d\n", user.c_str(), r);
                return 3;
            }
        }
        DISPATCHER_Service_t *service = nullptr;
        int status = DISPATCHER_init(&service);
        if (status == DISPATCHER_SUCCESS) status = DISPATCHER_set_service(service, "smtp");
        if (status == DISPATCHER_SUCCESS) status = DISPATCHER_set_handler_cb(service, auth_road_handler);
        if (status == DISPATCHER_SUCCESS) status = DISPATCHER_run(service);
        if (status != DISPATCHER_SUCCESS) fprintf(stderr, "worker: %s\n", DISPATCHER_error(status));
        return status == DISPATCHER_SUCCESS ? 0 : 4;
    }
};

template <class Road>
class WithLdapSource : public Road {
  protected:
    void SetUp() override {
        setenv("LDAPNOINIT", "1", 1);
        servers_ = std::make_unique<SlapdServers>(this->scratch_.file("slapd.state"));
        VORL_REQUIRE_PEER(servers_->state().unavailable.empty(), servers_->state().unavailable);
        this->enable_more_ = ",LDAP/PLAIN";
        this->security_more_ = "[AUTH_SOURCE=LDAP]\nSERVER=127.0.0.1:" +
                               std::to_string(servers_->state().plain_port) + "\nBASEDN=ou=accounts,o=site-a\n";
        Road::SetUp();
    }
    std::unique_ptr<SlapdServers> servers_;
};

}  // namespace vorl::test

#endif
