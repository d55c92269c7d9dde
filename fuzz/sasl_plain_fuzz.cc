// sasl_plain_fuzz.cc - PLAIN client messages through the shared PLAIN
// step, and POP3 server replies through the POP proxy source's password
// check.
//
// The first byte chooses.  Even: the rest is a PLAIN message, stepped on a
// fresh context of a server connection with a check that accepts every
// password; the result is a SASL code, and a check is made only for a
// message of at most 768 bytes whose identity (1 to 255 bytes) and
// password (1 to 255 bytes, no NUL) it then sees whole.  Odd: a server on
// a loopback port answers the source's connection with the rest of the
// input (written in pieces whose sizes the second byte sets, then the end
// of the stream); the exchange's result is one of those a check may give,
// and its error detail holds no control character.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_pieces.h"
#include "sasl/sasl_internal.h"
#include "sasl/sasl_plain.h"
#include "sasl/sasl_sources.h"
#include "vorl/sasl/sasl.h"

namespace {

using vorl::fuzz::check;

// The source's server (the scripted one below) and the list enabling it.
std::string server_option;
const std::string enable_option = "POPPROXY/*";

int getopt_cb(void *, const char *, const char *option, const char **result, unsigned *len) {
    const std::string *value = nullptr;
    if (option != nullptr && std::strcmp(option, "SERVER") == 0) value = &server_option;
    if (option != nullptr && std::strcmp(option, "ENABLE") == 0) value = &enable_option;
    if (value == nullptr) return SASL_FAIL;
    *result = value->c_str();
    if (len != nullptr) *len = static_cast<unsigned>(value->size());
    return SASL_OK;
}

template <class F> sasl_callback_ft as_callback(F *f) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

const sasl_callback_t callbacks[] = {{SASL_CB_GETOPT, as_callback(getopt_cb), nullptr}, {SASL_CB_LIST_END, nullptr, nullptr}};

// ---- The scripted POP server --------------------------------------------------------------

std::mutex reply_mutex;
std::string reply;    // what the next connection is answered with
size_t piece_size = 1;
int listener = -1;

void serve() {
    for (;;) {
        const int s = accept(listener, nullptr, nullptr);
        if (s < 0) continue;
        std::string data;
        size_t step;
        {
            std::lock_guard<std::mutex> lock(reply_mutex);
            data = reply;
            step = piece_size;
        }
        for (size_t at = 0; at < data.size(); at += step)
            if (send(s, data.data() + at, std::min(step, data.size() - at), MSG_NOSIGNAL) < 0) break;
        shutdown(s, SHUT_WR);
        char buf[512];
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, 5000) == 1 && recv(s, buf, sizeof buf, 0) > 0) {
        }
        close(s);
    }
}

int start_server() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        abort();
    std::thread(serve).detach();
    return ntohs(a.sin_port);
}

sasl_conn_t *setup() {
    server_option = "127.0.0.1:" + std::to_string(start_server());
    check(sasl_server_init(callbacks, "fuzz") == SASL_OK);
    check(sasl_server_add_plugin("POPPROXY", sasl_popproxy_init) == SASL_OK);
    sasl_conn_t *conn = nullptr;
    check(sasl_server_new("pop", "mx.example.org", nullptr, nullptr, nullptr, callbacks, 0, &conn) == SASL_OK);
    return conn;
}

// ---- The PLAIN step --------------------------------------------------------------------

struct Seen {
    int calls = 0;
    std::string authid, pass;
};

int accept_all(void *context, const sasl_utils_t *, const char *, const char *authid, const char *pass,
               unsigned passlen) {
    auto *seen = static_cast<Seen *>(context);
    seen->calls++;
    seen->authid = authid;
    seen->pass.assign(pass, passlen);
    return SASL_OK;
}

void plain_step(sasl_conn_t *conn, const char *in, size_t n) {
    sasl_server_params_t sp = conn->sparams;
    sp.transition = nullptr;
    void *ctx = nullptr;
    check(sasl_plain_new(nullptr, &sp, nullptr, 0, &ctx) == SASL_OK);
    Seen seen;
    const char *out = nullptr;
    unsigned outlen = 0;
    const int r = sasl_plain_step(ctx, &sp, in, static_cast<unsigned>(n), &out, &outlen, &conn->oparams, &seen,
                                  accept_all);
    sasl_plain_dispose(ctx, sp.utils);
    check(r == SASL_OK || r == SASL_CONTINUE || r == SASL_BADPROT || r == SASL_BUFOVER || r == SASL_NOAUTHZ);
    check(r != SASL_CONTINUE || (n == 0 && outlen == 0));
    check(seen.calls == (r == SASL_OK ? 1 : 0));
    if (r == SASL_OK) {
        check(n <= 768);
        check(!seen.authid.empty() && seen.authid.size() <= 255);
        check(!seen.pass.empty() && seen.pass.size() <= 255 && seen.pass.find('\0') == std::string::npos);
        check(std::string(in, n).find(seen.pass) != std::string::npos);
    }
}

// ---- The POP check ---------------------------------------------------------------------

void pop_check(sasl_conn_t *conn, const char *in, size_t n, size_t step) {
    {
        std::lock_guard<std::mutex> lock(reply_mutex);
        reply.assign(in, n);
        piece_size = step;
    }
    sasl_security_properties_t props{};
    props.max_ssf = 256;
    sasl_setprop(conn, SASL_SEC_PROPS, &props);
    static const char msg[] = "\0alice\0secret";
    const char *out = nullptr;
    unsigned outlen = 0;
    const int r = sasl_server_start(conn, "PLAIN", msg, sizeof msg - 1, &out, &outlen);
    check(r == SASL_OK || r == SASL_FAIL || r == SASL_BADAUTH);
    const char *detail = sasl_errdetail(conn);
    check(std::strlen(detail) <= 511);
    for (const char *p = detail; *p; ++p) check(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static sasl_conn_t *conn = setup();
    if (size == 0) return 0;
    const char *in = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    if (data[0] % 2 == 0) {
        plain_step(conn, in, n);
    } else if (n > 0) {
        pop_check(conn, in + 1, n - 1, 1 + static_cast<size_t>(in[0] & 0x3f) * 8);
    }
    return 0;
}
