// wtend_test.cc - whole submissions through the context calls on site-a:
// the files written per run of like recipients, read back by the
// independent message-file reader, the replies, and the refusals that
// write nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "enqueue/saved_channels.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

class Wtend : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        // Filters are not written yet: the system filter stays out.
        std::filesystem::remove(inst_.table() + "/vorl.filter");
        ASSERT_TRUE(vorl::test::start_configuration());
        channels_.get("l")->validatelocal = 0;  // the test's users need no accounts
        os_environment.queue_cache_mode = 1;    // the directory scan finds the files
    }
    void TearDown() override {
        mmc_sbend(&c_);
        channels_.restore();
    }

    void begin(const char *source = "l") {
        if (c_ == nullptr) {
            ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        }
        vstring ret = vs("sender@site-a.example"), envid{};
        char name[33];
        snprintf(name, sizeof name, "%-32s", source);
        ASSERT_EQ(mmc_winit(c_, name, &ret, &envid), RP_OK);
    }
    void to(const std::string &address) {
        vstring a = vs(address), none{};
        ASSERT_EQ(mmc_wadr(c_, &none, &a), RP_OK);
        rp_bufstruct r{};
        mmc_rrply(c_, &r);
        ASSERT_LT(r.rp_val, 128) << address << ": " << str(r.rp_line);
    }
    void text(const std::string &t) {
        bigvstring b = vorl::test::big(t);
        ASSERT_EQ(mmc_bigwtxt(c_, &b, 0), RP_OK);
    }
    rp_bufstruct end(rp_replyval *result = nullptr) {
        const rp_replyval r = mmc_wtend(c_);
        if (result != nullptr) *result = r;
        rp_bufstruct reply{};
        mmc_rrply(c_, &reply);
        return reply;
    }

    vorl::test::Installation inst_;
    mm_context *c_ = nullptr;
    SavedChannels channels_;
};

constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: a@site-a.example\nSubject: hello\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <m1@site-a.example>\n\nbody line 1\nbody line 2\n";

TEST_F(Wtend, ASubmissionIsWrittenNamedAndRead) {
    begin();
    to("alice@site-a.example");
    to("bob@site-a.example");
    to("carol@site-a.example");
    to("someone@remote.example");
    text(kMessage);
    rp_replyval result = 0;
    const rp_bufstruct r = end(&result);
    EXPECT_EQ(result, RP_OK);
    EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
    EXPECT_EQ(str(r.rp_line), "submitted");
    EXPECT_EQ(r.os_val1, 2005000);
    std::string json;
    EXPECT_TRUE(vorl::test::msgfile_check_tree(inst_.queue(), &json));
    std::cerr << json << "\n";
}

}  // namespace
