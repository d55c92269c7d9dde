// system_fixture.h - what the system password cases share: a server
// connection whose log lines carry the effective user id they were
// written under, the check context of the system source over it, pieces
// of a case run in a forked child (as another account, or refused some
// effective user ids), and an outcome as one line of text.
//
// Outcome text: "<result> [<error detail>] <id>=<where>:<hex of value>
// ..." for each requested property, where is "buf" (the entry's own four
// bytes) or "mem" (connection memory), and "<id>=absent" for an entry
// without a value.
#ifndef VORL_TESTS_SASL_SYSTEM_FIXTURE_H
#define VORL_TESTS_SASL_SYSTEM_FIXTURE_H

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sasl/sasl_internal.h"
#include "sasl/sasl_system.h"
#include "sasl/test_sources.h"
#include "support/testkit.h"

namespace sasl_system_test {

inline uid_t uid_of(const std::string &name) {
    const passwd *pw = getpwnam(name.c_str());
    return pw ? pw->pw_uid : 0;
}

// Root, and the CI accounts of scripts/setup-accounts.
inline bool test_accounts() { return geteuid() == 0 && uid_of("vorltest") != 0 && uid_of("vorlother") != 0; }
#define REQUIRE_SYSTEM_ACCOUNTS() \
    VORL_REQUIRE_PEER(::sasl_system_test::test_accounts(), "root and the accounts vorltest, vorlother")

// Becomes the account for good (groups, real, effective and saved ids).
inline bool become(const std::string &name) {
    const passwd *pw = getpwnam(name.c_str());
    return pw && setgroups(0, nullptr) == 0 && setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) == 0 &&
           setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
}

// From here on, setting the effective user id to uid fails with EPERM
// (glibc's seteuid is setresuid(-1, uid, -1)).
inline bool refuse_seteuid_to(uid_t uid) {
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setresuid, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs body in a forked child and gives back the text it returned (its
// exit status, when it did not end normally, as "exit N").
inline std::string in_child(const std::function<std::string()> &body) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        const std::string out = body();
        (void)!write(p[1], out.data(), out.size());
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return out;
}

inline std::string hex(const char *p, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
        s += digits[static_cast<unsigned char>(p[i]) >> 4];
        s += digits[static_cast<unsigned char>(p[i]) & 15];
    }
    return s;
}

// A log line and the effective user id it was written under.
struct LogLine {
    int level;
    uid_t euid;
    std::string text;
};

class SystemConn {
  public:
    // A server connection of service "smtp" at log level 6, MAIL_DOMAIN
    // example.org, asking for the properties given; with a source init
    // routine, that source registered as SYSTEM before the connection.
    explicit SystemConn(const std::vector<uint32_t> &props = {}, sasl_server_plug_init_t *source = nullptr) {
        opts.values["MAIL_DOMAIN"] = "example.org";
        const sasl_callback_t *given = opts.callbacks();
        for (int i = 0; i < 4; i++) cbs_[i] = given[i];
        cbs_[1] = {SASL_CB_LOG, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(&record)), this};
        init_ = sasl_server_init(cbs_, "test");
        if (init_ == SASL_OK && source) init_ = sasl_server_add_plugin("SYSTEM", source);
        if (init_ == SASL_OK) init_ = sasl_server_new("smtp", "mx.example.org", nullptr, nullptr, nullptr, cbs_, 0, &conn);
        if (!conn) return;
        conn->sparams.log_level = 6;
        std::vector<uint32_t> ids = props;
        ids.push_back(0);
        sasl_auxprop_request(conn, ids.data());
        ctx = {"test", &conn->sparams, nullptr, nullptr};
    }
    ~SystemConn() {
        if (conn) sasl_dispose(&conn);
        sasl_done();
    }
    SystemConn(const SystemConn &) = delete;
    SystemConn &operator=(const SystemConn &) = delete;

    bool ready() const { return init_ == SASL_OK && conn; }
    const sasl_utils_t *utils() const { return conn->sparams.utils; }

    int check(const std::string &user, const std::string &pass) {
        return sasl_unix_checkpass(&ctx, utils(), "smtp", user.c_str(), pass.data(), static_cast<unsigned>(pass.size()));
    }

    // A PLAIN exchange of the server framework with user's password.
    int start_plain(const std::string &user, const std::string &pass) {
        const std::string msg = sasl_test::plain_message("", user, pass);
        const char *so = nullptr;
        unsigned solen = 0;
        return sasl_server_start(conn, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()), &so, &solen);
    }

    // The outcome of a result on this connection (see the top).
    std::string outcome(int result) const {
        std::string s = std::to_string(result) + " [" + conn->errinfo.text + "]";
        for (const sasl_auxprop_t *e = sasl_auxprop_get(conn); e && e->id; e++) {
            s += " " + std::to_string(e->id) + "=";
            if (!e->data) s += "absent";
            else s += std::string(e->data == e->databuf ? "buf:" : "mem:") + hex(e->data, e->len);
        }
        return s;
    }

    bool logged(const std::string &text) const {
        for (const LogLine &l : log)
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }
    // The effective user id of the first line holding text; -1 without one.
    long euid_at(const std::string &text) const {
        for (const LogLine &l : log)
            if (l.text.find(text) != std::string::npos) return static_cast<long>(l.euid);
        return -1;
    }
    std::string all_log() const {
        std::string s;
        for (const LogLine &l : log) s += l.text + "\n";
        return s;
    }

    sasl_test::Options opts;
    sasl_conn_t *conn = nullptr;
    sasl_ckpass_ctx ctx{};
    std::vector<LogLine> log;

  private:
    static int record(void *context, int level, const char *message) {
        static_cast<SystemConn *>(context)->log.push_back({level, geteuid(), message ? message : ""});
        return SASL_OK;
    }
    sasl_callback_t cbs_[4]{};
    int init_ = SASL_FAIL;
};

} // namespace sasl_system_test

#endif
