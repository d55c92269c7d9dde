// site_messages.h - messages submitted and taken on site-a through the
// interface, for the header handle and message return tests.
//
// SiteMessages lays site-a out, starts the library as a channel program of
// channel l (whose queue it takes), and offers: submit (envelope, header
// through a routine of the test, body lines), fetch (the first message of
// channel l's queue on a dequeue handle), the queue files of a channel,
// and the operator messages the library sends.
#ifndef VORL_TESTS_API_SITE_MESSAGES_H
#define VORL_TESTS_API_SITE_MESSAGES_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/msgfile_check.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/channel.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace vorl::test {

inline constexpr char kSiteSender[] = "sender@site-a.example";
inline constexpr char kSiteUser[] = "root@site-a.example";  // channel l, no alias

class SiteMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        std::filesystem::remove(inst_.table() + "/vorl.filter");  // site-a's own rules are not looked at here
        setenv("VORL_CHANNEL", "l", 1);
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
        os_environment.queue_cache_mode = 1;  // the directory scan finds the files
        mm_channel *l = mm_lookup_channel("l");
        ASSERT_NE(l, nullptr);
        l->validatelocal = 0;  // the test's users need no accounts
    }
    void TearDown() override {
        if (ctx_ != nullptr) VORL_abort_message(&ctx_);
        if (h_ != nullptr) VORL_dequeue_end(&h_);
        VORL_done();
        unsetenv("VORL_CHANNEL");
    }

    // Submits a message from sender to the recipients; header writes the
    // header on the open submission (after the recipients); then the body
    // lines.
    void submit(const std::vector<std::string> &to, const std::function<void(mm_context **)> &header,
                const std::vector<std::string> &body, const std::string &sender = kSiteSender) {
        ASSERT_EQ(VORLstartMessageEnvelope(&ctx_, "", 0, sender.data(), static_cast<int>(sender.size())), VORL__OK);
        for (const std::string &a : to)
            ASSERT_EQ(VORLaddRecipient(&ctx_, a.data(), static_cast<int>(a.size()), nullptr, 0), VORL__OK) << a;
        ASSERT_EQ(VORL_start_message_header(&ctx_), VORL__OK);
        header(&ctx_);
        ASSERT_EQ(VORL_start_message_body(&ctx_), VORL__OK);
        for (const std::string &line : body)
            ASSERT_EQ(VORLwriteLine(&ctx_, line.data(), static_cast<int>(line.size())), VORL__OK);
        ASSERT_EQ(VORL_enqueue_message(&ctx_), VORL__OK);
    }
    // Header lines written as they stand.
    static std::function<void(mm_context **)> lines(std::vector<std::string> header) {
        return [header](mm_context **c) {
            for (const std::string &line : header)
                ASSERT_EQ(VORLwriteLine(c, line.data(), static_cast<int>(line.size())), VORL__OK);
        };
    }

    // The first message of channel l's queue on a new handle; its file.
    std::string fetch() {
        if (h_ != nullptr) VORL_dequeue_end(&h_);
        EXPECT_EQ(VORL_dequeue_initialize(&h_), VORL__OK);
        char file[253], from[253];
        int file_length = 252, from_length = 252;
        EXPECT_EQ(VORLgetMessage(&h_, file, &file_length, from, &from_length), VORL__OK);
        return file;
    }

    std::vector<std::string> queued(const std::string &channel = "l") const {
        return msgfile_names(inst_.queue() + "/" + channel);
    }

    Installation inst_;
    OperatorCatcher operator_;
    mm_context *ctx_ = nullptr;
    api_qu_context *h_ = nullptr;
};

}  // namespace vorl::test

#endif
