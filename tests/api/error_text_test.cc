// error_text_test.cc - the detailed text behind a failing submission step,
// in both name forms: a context on site-a after a start naming an unknown
// channel, cut to the caller's size, and the engine's module-wide reply
// when the context pointer is null.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/testkit.h"
#include "vorl/api/descriptor.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace {

// The channel appears here without the blanks that fail_a_step adds to its name.
constexpr char kUnknownChannel[] = "cannot find the channel \"no_such_chan\" in the channel table";

// Works on the engine's context directly, without starting the interface. The configuration has to
// be loaded from the laid site before the context is made.
class ErrorText : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        ASSERT_TRUE(vorl::test::start_configuration());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
    }
    void TearDown() override { mmc_sbend(&c_); }

    // A start on a channel the configuration does not know fails.
    void fail_a_step() {
        vstring r = vorl::test::vs("a@site-a.example"), none{};
        // The 12 characters of the name and 20 blanks make a blank-filled field of 32.
        const std::string name = std::string("no_such_chan") + std::string(20, ' ');
        ASSERT_EQ(mmc_winit(c_, name.c_str(), &r, &none), RP_NO);
    }

    vorl::test::Installation inst_;
    mm_context *c_ = nullptr;
};

TEST_F(ErrorText, AfterAFailingStepInBothForms) {
    fail_a_step();
    const std::string text = kUnknownChannel;
    // The text is 59 characters long. A capacity of exactly 59 is therefore no truncation, while
    // 10 delivers "cannot fin" and 0 delivers nothing, both with VORL__STRTRU.
    struct Case {
        int capacity;
        int32_t status;
        size_t delivered;
    } const cases[] = {
        {252, VORL__OK, text.size()},
        {static_cast<int>(text.size()), VORL__OK, text.size()},
        {10, VORL__STRTRU, 10},
        {0, VORL__STRTRU, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        char buffer[300];
        // The filling shows where writing stopped: the byte after the delivered text must still be
        // "#" in the descriptor form.
        memset(buffer, '#', sizeof buffer);
        api_descriptor d{buffer, static_cast<uint32_t>(c.capacity)};
        // A value that no case expects, so a call that left the length alone would be noticed.
        os_uword length = 999;
        EXPECT_EQ(VORL_get_error_text(&c_, &d, &length), c.status);
        EXPECT_EQ(length, c.delivered);
        EXPECT_EQ(std::string(buffer, length), text.substr(0, c.delivered));
        EXPECT_EQ(buffer[c.delivered], '#') << "no terminator in a descriptor";

        // This form uses one variable for the capacity going in and the length coming out, so it
        // gets a copy. It also adds a terminator after the text, outside the capacity, so the
        // buffer must hold one byte more than it is told.
        int capacity = c.capacity;
        EXPECT_EQ(VORLgetErrorText(&c_, buffer, &capacity), c.status);
        EXPECT_EQ(capacity, static_cast<int>(c.delivered));
        EXPECT_STREQ(buffer, text.substr(0, c.delivered).c_str());
    }
}

TEST_F(ErrorText, ANullContextGivesTheModuleWideReply) {
    fail_a_step();  // the context's reply is not the module's
    const char module_text[] = "module-wide reply text";
    // With a null context the reply is stored for the module, apart from the one the context
    // already holds.
    mmc_wrply(nullptr, RP_NO, module_text, static_cast<int32_t>(strlen(module_text)), 0, 0);
    mm_context *none = nullptr;
    char buffer[64];
    api_descriptor d{buffer, sizeof buffer};
    os_uword length = 0;
    EXPECT_EQ(VORL_get_error_text(&none, &d, &length), VORL__OK);
    EXPECT_EQ(std::string(buffer, length), module_text);
    int capacity = sizeof buffer - 1;
    EXPECT_EQ(VORLgetErrorText(&none, buffer, &capacity), VORL__OK);
    EXPECT_STREQ(buffer, module_text);
    // The call before replaced the capacity with the length of the text, so it is set again for
    // the next one.
    capacity = sizeof buffer - 1;
    EXPECT_EQ(VORLgetErrorText(nullptr, buffer, &capacity), VORL__OK) << "no context address at all";
    EXPECT_STREQ(buffer, module_text);
    // The context still holds its own reply.
    capacity = sizeof buffer - 1;
    EXPECT_EQ(VORLgetErrorText(&c_, buffer, &capacity), VORL__OK);
    EXPECT_STREQ(buffer, kUnknownChannel);
}

TEST_F(ErrorText, AnInvalidDescriptorWritesNothing) {
    fail_a_step();
    api_descriptor none{nullptr, 100};
    // The 77 must become 0: the length is cleared even when the call is refused.
    os_uword length = 77;
    EXPECT_EQ(VORL_get_error_text(&c_, &none, &length), VORL__INVSTRDES);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(VORL_get_error_text(&c_, nullptr, &length), VORL__INVSTRDES);
    int capacity = 10;
    // The other form has no descriptor, and a null buffer with a capacity is refused in the same
    // way.
    EXPECT_EQ(VORLgetErrorText(&c_, nullptr, &capacity), VORL__INVSTRDES);
}

}  // namespace
