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
#ifndef VORL_TESTS_SMTP_SERVER_KIT_H
#define VORL_TESTS_SMTP_SERVER_KIT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/util/strings.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/wkt_socket.h"

namespace vorl::test {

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

class SmtpTestServer {
  public:
    SmtpTestServer(smtp_context *const *ctx, mm_channel *channel) : ctx_(ctx), channel_(channel) {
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
        results[slot] = smtpc_enqueue(&copy, reinterpret_cast<void *>(static_cast<intptr_t>(sd)), channel_, FALSE,
                                      TRUE, TRUE, nullptr, nullptr, smtp_wkt_read, smtp_wkt_write, nullptr,
                                      &transport, &application, local.c_str(), "127.0.0.1:0");
        wkt_close(sd);
        smtpc_end(&copy);
    }

    smtp_context *const *ctx_;
    mm_channel *channel_;
    int listener_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
};

}  // namespace vorl::test

#endif
