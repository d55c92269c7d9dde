// logging_test.cc - the interface's debugging and log calls: the debug
// levels each name form hands the engines, and a caller's line on the
// debug output stream with and without a time stamp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "support/debug_capture.h"
#include "vorl/api/logging.h"
#include "vorl/config/master.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"

namespace {

// The rows pair each form with what it stores. Given 7 and 5, VORL_debug keeps both, while
// VORLdebug keeps 7 but turns the dequeue level into 1. A lambda without captures converts to the
// plain function pointer that call holds.
TEST(ApiDebug, EachFormHandsTheLevelsOn) {
    struct Case {
        int32_t (*call)(int32_t, int32_t);
        int32_t enqueue, dequeue;
        int32_t enqueue_set, dequeue_set;
    } const cases[] = {
        {VORL_debug, 7, 5, 7, 5},
        {[](int32_t e, int32_t d) { return VORLdebug(e, d); }, 7, 5, 7, 1},
        {[](int32_t e, int32_t d) { return VORLdebug(e, d); }, 0, 0, 0, 0},
        {VORL_debug, -1, 0, -1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(c.enqueue, c.dequeue), VORL__OK);
        // Both levels are globals that outlive a call, so row order matters: the zeros of the
        // third row must overwrite the 7 and 1 left by the second.
        EXPECT_EQ(mm_environment.debug, c.enqueue_set);
        EXPECT_EQ(qu_debug, c.dequeue_set);
    }
}

// Matches a stamp such as " 5-Jan-2031 09:08:07.06: ", the closing colon and blank included, so
// that replacing it leaves just the caller's text.
const std::regex kStamp("[ 0-9][0-9]-[A-Z][a-z][a-z]-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}: ");

TEST(ApiLog, LinesWithAndWithoutAStamp) {
    vorl::test::debug_capture capture;
    ASSERT_NE(capture.file, nullptr);
    std::string text = "a caller's line";
    api_descriptor d{text.data(), 0x10000u + 8};  // 16 bits of length: "a caller"
    EXPECT_EQ(VORL_log(&d, 0), VORL__OK);
    EXPECT_EQ(VORLlog(text.data(), static_cast<int>(text.size()), 0), VORL__OK);
    // A negative length counts as an empty line, which gives the last bare newline in the expected
    // text.
    EXPECT_EQ(VORLlog(text.data(), -3, 0), VORL__OK);
    EXPECT_EQ(capture.text(), "a caller\na caller's line\n\n");

    vorl::test::debug_capture stamped;
    EXPECT_EQ(VORLlog("flushed", 7, -1), VORL__OK);
    char head[64];
    // pread goes past the stdio buffer and sees only bytes already flushed. "flushed" and its
    // newline make 8 bytes, so more than 8 means the stamp is there too.
    EXPECT_GT(pread(fileno(stamped.file), head, sizeof head, 0), 8) << "a negative stamp flushes the stream";
    EXPECT_EQ(VORL_log(&d, 1), VORL__OK);
    const std::string out = stamped.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kStamp)) << out;
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(std::regex_replace(out, kStamp, "<stamp>"), "<stamp>flushed\n<stamp>a caller\n");
}

TEST(ApiLog, AnInvalidDescriptorWritesNothing) {
    vorl::test::debug_capture capture;
    api_descriptor none{nullptr, 5};
    EXPECT_EQ(VORL_log(&none, -1), VORL__INVSTRDES);
    EXPECT_EQ(VORL_log(nullptr, 0), VORL__INVSTRDES);
    EXPECT_EQ(capture.text(), "");
}

TEST(ApiLog, ClosingWhatIsNotOpenSucceeds) {
    EXPECT_EQ(VORL_close_log_file(), VORL__OK);
    EXPECT_EQ(VORLcloseLogFile(), VORL__OK);
    EXPECT_EQ(VORL_close_queue_cache(), VORL__OK);
    EXPECT_EQ(VORLcloseQueueCache(), VORL__OK);
}

}  // namespace
