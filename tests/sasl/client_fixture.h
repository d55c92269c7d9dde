// client_fixture.h - callbacks for client connections (names, password,
// options, log lines) and a driver that runs a client exchange against
// gsasl --server over base64 lines, for the SaslClient cases.
//
// ClientCallbacks answers USER, AUTHNAME and PASS from its fields (an
// unset optional leaves the id out of the list), GETOPT from options and
// keeps every LOG line.  pass_without_routine lists PASS with a null
// routine.
//
// run_gsasl() starts gsasl as a separate process, reads its lines (the
// first names the mechanism; each later one is server data in base64) and
// answers each with a line of client data: the start's initial response
// for an empty first line, else one client step.  Once the exchange is
// done, an empty server line is answered with an empty line without a
// step (gsasl asks once more after its success), and the input ends; so
// it does after the empty answer to the server's final data.  tamper may change
// a decoded server message (by its line number, from 1) before the step.
#ifndef VORL_TESTS_SASL_CLIENT_FIXTURE_H
#define VORL_TESTS_SASL_CLIENT_FIXTURE_H

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sasl/sasl_internal.h"

namespace sasl_client_test {

template <class F>
sasl_callback_ft as_callback(F *f) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

struct ClientCallbacks {
    std::optional<std::string> user;
    std::optional<std::string> authname;
    std::optional<std::string> pass;
    std::map<std::string, std::string> options;
    std::vector<std::string> logs;
    bool pass_without_routine = false;
    int pass_calls = 0;

    const sasl_callback_t *list() {
        cbs.clear();
        if (user) cbs.push_back({SASL_CB_USER, as_callback(&simple), this});
        if (authname) cbs.push_back({SASL_CB_AUTHNAME, as_callback(&simple), this});
        if (pass_without_routine)
            cbs.push_back({SASL_CB_PASS, nullptr, this});
        else if (pass)
            cbs.push_back({SASL_CB_PASS, as_callback(&secret), this});
        cbs.push_back({SASL_CB_GETOPT, as_callback(&getopt), this});
        cbs.push_back({SASL_CB_LOG, as_callback(&log), this});
        cbs.push_back({SASL_CB_LIST_END, nullptr, nullptr});
        return cbs.data();
    }

    static int simple(void *context, int id, const char **result, unsigned *len) {
        auto *self = static_cast<ClientCallbacks *>(context);
        const std::string &v = id == SASL_CB_USER ? *self->user : *self->authname;
        *result = v.c_str();
        *len = static_cast<unsigned>(v.size());
        return SASL_OK;
    }
    static int secret(sasl_conn_t *, void *context, int, sasl_secret_t **psecret) {
        auto *self = static_cast<ClientCallbacks *>(context);
        self->pass_calls++;
        self->store = make_secret(*self->pass);
        *psecret = reinterpret_cast<sasl_secret_t *>(self->store.data());
        return SASL_OK;
    }
    static int getopt(void *context, const char *, const char *option, const char **result, unsigned *len) {
        auto *self = static_cast<ClientCallbacks *>(context);
        auto it = self->options.find(option);
        if (it == self->options.end()) return SASL_FAIL;
        *result = it->second.c_str();
        if (len) *len = static_cast<unsigned>(it->second.size());
        return SASL_OK;
    }
    static int log(void *context, int, const char *message) {
        static_cast<ClientCallbacks *>(context)->logs.emplace_back(message);
        return SASL_OK;
    }
    // A sasl_secret_t's bytes: the length, the password and a NUL.
    static std::vector<unsigned char> make_secret(const std::string &pw) {
        std::vector<unsigned char> b(sizeof(sasl_secret_t) + pw.size());
        auto *s = reinterpret_cast<sasl_secret_t *>(b.data());
        s->len = static_cast<uint32_t>(pw.size());
        std::memcpy(s->data, pw.data(), pw.size());
        s->data[pw.size()] = '\0';
        return b;
    }

    std::vector<sasl_callback_t> cbs;
    std::vector<unsigned char> store;
};

// A client state and one connection to "mx.example.org" for service smtp.
struct ClientSide : ::testing::Test {
    ClientCallbacks cb;
    sasl_conn_t *conn = nullptr;

    void TearDown() override {
        sasl_dispose(&conn);
        sasl_done();
    }
    int connect(unsigned secflags = 0) {
        sasl_dispose(&conn);
        int r = sasl_client_init(nullptr);
        if (r != SASL_OK) return r;
        return sasl_client_new("smtp", "mx.example.org", cb.list(), secflags, &conn);
    }
    // Security flags the connection demands.
    void demand(unsigned flags) {
        sasl_security_properties_t props{};
        props.max_ssf = 256;
        props.security_flags = flags;
        ASSERT_EQ(sasl_setprop(conn, SASL_SEC_PROPS, &props), SASL_OK);
    }
};

inline std::string b64(const std::string &in) {
    std::string out(in.size() * 4 / 3 + 8, '\0');
    unsigned len = 0;
    EXPECT_EQ(
        sasl_encode64(in.data(), static_cast<unsigned>(in.size()), out.data(), static_cast<unsigned>(out.size()), &len),
        SASL_OK);
    out.resize(len);
    return out;
}

inline std::string unb64(const std::string &in) {
    std::string out(in.size() + 4, '\0');
    unsigned len = 0;
    if (sasl_decode64(in.data(), static_cast<unsigned>(in.size()), out.data(), static_cast<unsigned>(out.size()),
                      &len) != SASL_OK)
        return "<bad base64>";
    out.resize(len);
    return out;
}

struct GsaslRun {
    int start = SASL_FAIL;         // the result of sasl_client_start
    int last = SASL_FAIL;          // the result of the last client call
    int exit_status = -1;          // gsasl's exit status (0: authenticated)
    std::vector<std::string> sent; // the client data, decoded
};

using Tamper = std::function<void(int line, std::string &data)>;

inline bool gsasl_present() { return access("/usr/bin/gsasl", X_OK) == 0; }

// gsasl started with args (after its name) as a separate process, its
// standard input and output as streams; its error output goes nowhere.
inline pid_t spawn_gsasl(const std::vector<std::string> &args, FILE **from_gsasl, FILE **to_gsasl) {
    std::signal(SIGPIPE, SIG_IGN); // gsasl may end before the last line
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        FILE *devnull = std::fopen("/dev/null", "w");
        if (devnull) dup2(fileno(devnull), 2);
        close(to_child[1]);
        close(from_child[0]);
        std::vector<char *> argv{const_cast<char *>("gsasl")};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/usr/bin/gsasl", argv.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    *from_gsasl = fdopen(from_child[0], "r");
    *to_gsasl = fdopen(to_child[1], "w");
    return pid;
}

inline GsaslRun run_gsasl(sasl_conn_t *conn, const std::vector<std::string> &args, const Tamper &tamper = {}) {
    GsaslRun run;
    std::vector<std::string> all{"--server", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    FILE *in = nullptr, *out = nullptr;
    const pid_t pid = spawn_gsasl(all, &in, &out);
    if (pid < 0) return run;

    const char *mech = nullptr;
    const char *data = nullptr;
    unsigned len = 0;
    char *line = nullptr;
    size_t cap = 0;
    // The first line names the mechanism gsasl runs.
    std::string mechname;
    if (getline(&line, &cap, in) > 0) mechname.assign(line, std::strcspn(line, "\r\n"));
    run.start = run.last = sasl_client_start(conn, mechname.c_str(), nullptr, &data, &len, &mech);
    std::string pending = data ? std::string(data, len) : std::string();
    bool first = true, done = false;
    for (int n = 1; run.last == SASL_OK && getline(&line, &cap, in) > 0; ++n) {
        std::string server = unb64(std::string(line, std::strcspn(line, "\r\n")));
        std::string reply;
        if (first && server.empty()) {
            reply = pending;
            done = conn->oparams.doneflag;
        } else if (done && server.empty()) {
            reply.clear();
        } else {
            if (tamper) tamper(n, server);
            run.last =
                sasl_client_step(conn, server.data(), static_cast<unsigned>(server.size()), nullptr, &data, &len);
            if (run.last != SASL_OK) break;
            reply = data ? std::string(data, len) : std::string();
            // DIGEST-MD5 is done once the server's rspauth was checked.
            const bool digest = std::strcmp(conn->desc->mechname, "DIGEST-MD5") == 0;
            done = conn->oparams.doneflag && (!digest || reply.empty());
        }
        // The last line: our empty answer to gsasl's success, or to the
        // server's own final data (DIGEST-MD5's rspauth).
        const bool acknowledged = done && (server.empty() ? !first : reply.empty());
        first = false;
        run.sent.push_back(reply);
        std::fprintf(out, "%s\n", b64(reply).c_str());
        std::fflush(out);
        // gsasl then waits for the end of its input.
        if (acknowledged) break;
    }
    std::free(line);
    std::fclose(out);
    std::fclose(in);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

} // namespace sasl_client_test

#endif
