// server_kit.h - what the SMTP server's tests share: a fixture on
// site-a and the test server, the caller under test of smtpc_enqueue
// over a real loopback socket.
//
// SiteASession: site-a started (after change_site, which a test's
// fixture may use to change its copy of the tables), the announced host
// set to host_ (the environment restored after), channel_ tcp_local and
// ctx_ a context made for it.
//
// SmtpTestServer (ctx, channel) listens on a free loopback port and
// serves each connection it accepts with smtpc_enqueue on a thread of
// its own: the socket callbacks, endpoint texts, the greeting, and a
// copy of the test's context (smtpc_copy) made for that connection.
// finish() stops accepting and waits for the sessions started so far;
// results then holds each session's result in the order they were
// accepted.  The destructor finishes too.
//
// load_tls_certificate: the process's TLS set up with a certificate for
// host made by the openssl command in dir; false when it cannot be.
//
// Given a NameCheck, the server also gives the sessions a name check (the
// callback a server program hands to smtpc_enqueue): the peer's reverse
// name from the check's table, else its address in brackets, followed by
// a blank and the address in brackets; with ident, the user the peer's
// identification service (RFC 1413, port 113 of the peer's address)
// names for the connection, read by rfc1413_parse, stands before it with
// an "@".  A service that is not there, does not answer in time or names
// no user leaves the user out.
#ifndef VORL_TESTS_SMTP_SERVER_KIT_H
#define VORL_TESTS_SMTP_SERVER_KIT_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/util/strings.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/ident.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace vorl::test {

inline bool load_tls_certificate(const TempDir &dir, const std::string &host) {
    const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    int status = -1;
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + host + " -keyout " + key +
                    " -out " + cert + " 2>&1",
                &status);
    if (status != 0 || wkt_tls_init() != 0) return false;
    char c[256], k[256];
    snprintf(c, sizeof c, "%s", cert.c_str());
    snprintf(k, sizeof k, "%s", key.c_str());
    return wkt_tls_load_cert(c, k, TRUE) == 0;
}

class SiteASession : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = smtp_environment;
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a();
        change_site();
        ASSERT_TRUE(start_configuration());
        initstrings(&smtp_environment.local_alias, host_.c_str());
        channel_ = mm_lookup_channel("tcp_local");
        ASSERT_NE(channel_, nullptr);
        smtpc_init(&ctx_, "tcp_local");
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        smtpc_end(&ctx_);
        smtp_environment = saved_;
    }

    virtual void change_site() {}

    const std::string host_ = "mx.site-a.example";
    Installation inst_;
    smtp_environment_record saved_;
    mm_channel *channel_ = nullptr;
    smtp_context *ctx_ = nullptr;
};

struct NameCheck {
    std::map<std::string, std::string> names;  // address -> reverse name
    bool ident = false;
    std::chrono::milliseconds ident_wait{3000};  // for the whole query
};

// What the identification service at peer's address names as the owner
// of the connection from peer to local, or "" (one query, one reply line,
// all within wait).
inline std::string ident_user(const sockaddr_in &peer, const sockaddr_in &local, std::chrono::milliseconds wait) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s < 0) return "";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto ready = [s, deadline](short events) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{s, events, 0};
        return left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & events) != 0;
    };
    sockaddr_in service = peer;
    service.sin_port = htons(113);
    int error = 0;
    socklen_t size = sizeof error;
    bool ok = connect(s, reinterpret_cast<const sockaddr *>(&service), sizeof service) == 0 ||
              (errno == EINPROGRESS && ready(POLLOUT) && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
               error == 0);
    const std::string query =
        std::to_string(ntohs(peer.sin_port)) + " , " + std::to_string(ntohs(local.sin_port)) + "\r\n";
    ok = ok && send(s, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size());
    // One line, at most the 1000 characters a reply may have.
    std::string line;
    char buffer[1000];
    while (ok && line.find('\n') == line.npos && line.size() < sizeof buffer && ready(POLLIN)) {
        const ssize_t n = recv(s, buffer, sizeof buffer - line.size(), 0);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    if (const size_t end = line.find('\n'); end != line.npos) line.resize(end + 1);
    vstring reply = vs(line);
    char user[VSTRING_CAPACITY];
    int32_t length = 0;
    rfc1413_parse(&reply, user, &length);
    return std::string(user, static_cast<size_t>(length));
}

// The name check's text for the connection on sd.
inline std::string identify_peer(const NameCheck &check, int sd) {
    sockaddr_in peer{}, local{};
    socklen_t size = sizeof peer;
    if (getpeername(sd, reinterpret_cast<sockaddr *>(&peer), &size) != 0) return "";
    size = sizeof local;
    if (getsockname(sd, reinterpret_cast<sockaddr *>(&local), &size) != 0) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    const std::string address = "[" + std::string(text) + "]";
    const auto name = check.names.find(text);
    std::string result = (name != check.names.end() ? name->second : address) + " " + address;
    const std::string user = check.ident ? ident_user(peer, local, check.ident_wait) : "";
    return user.empty() ? result : user + "@" + result;
}

class SmtpTestServer {
  public:
    SmtpTestServer(smtp_context *const *ctx, mm_channel *channel, const NameCheck *check = nullptr)
        : ctx_(ctx), channel_(channel), check_(check) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &size) != 0)
            return;
        port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~SmtpTestServer() {
        finish();
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }
    void finish() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread &t : sessions_) t.join();
        sessions_.clear();
    }
    std::vector<rp_replyval> results;

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int sd = wkt_assign(accept(listener_, nullptr, nullptr));
            if (sd < 0) continue;
            results.push_back(-1);
            sessions_.emplace_back([this, sd, slot = results.size() - 1] { serve(sd, slot); });
        }
    }
    void serve(int sd, size_t slot) {
        smtp_context *copy = nullptr;
        smtpc_copy(&copy, ctx_);
        copy->smtp_sd = sd;
        const std::string local = "127.0.0.1:" + std::to_string(port_);
        vstring transport = vs("TCP|127.0.0.1|" + std::to_string(port_) + "|127.0.0.1|0");
        vstring application = vs("SMTP");
        session_check_ = check_;
        results[slot] = smtpc_enqueue(&copy, reinterpret_cast<void *>(static_cast<intptr_t>(sd)), channel_, FALSE,
                                      TRUE, TRUE, nullptr, check_ != nullptr ? check_name : nullptr, smtp_wkt_read,
                                      smtp_wkt_write, nullptr,
                                      &transport, &application, local.c_str(), "127.0.0.1:0");
        wkt_close(sd);
        smtpc_end(&copy);
    }

    // The callback: scontext is the session's socket, and each session runs
    // on a thread of its own that knows its server's check.
    static rp_replyval check_name(void *scontext, const vstring *, vstring *result, const mm_channel *) {
        const std::string text = identify_peer(*session_check_, static_cast<int>(reinterpret_cast<intptr_t>(scontext)));
        initstring(result, text.data(), static_cast<int32_t>(text.size()));
        return RP_OK;
    }
    static inline thread_local const NameCheck *session_check_ = nullptr;

    smtp_context *const *ctx_;
    mm_channel *channel_;
    const NameCheck *check_;
    int listener_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
};

}  // namespace vorl::test

#endif
