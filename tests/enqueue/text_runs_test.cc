// text_runs_test.cc - the piece calls take ordinary bytes a run (and a
// word of eight) at a time: a top-bit byte, an ESC, a NUL or a CR at every
// place of a body line, against the word boundaries, still sets the body
// flags and leaves the line as the byte-by-byte rules make it.
#include <gtest/gtest.h>

#include <string>

#include "enqueue/text_internal.h"
#include "support/testkit.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

class TextRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        ASSERT_TRUE(vorl::test::start_configuration());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
    }
    void TearDown() override { mmc_sbend(&c_); }

    // The body of one message with the fixed header, fed in pieces of
    // `piece` bytes; the body read back, a line feed after each line.
    std::string take(const std::string &body, size_t piece) {
        vstring ret = vorl::test::vs("sender@site-a.example"), envid{};
        char name[33];
        snprintf(name, sizeof name, "%-32s", "l");
        EXPECT_EQ(mmc_winit(c_, name, &ret, &envid), RP_OK);
        const std::string text = "Subject: runs\n\n" + body;
        for (size_t at = 0; at < text.size(); at += piece) {
            bigvstring b = vorl::test::big(text.substr(at, piece));
            EXPECT_EQ(mmc_bigwtxt(c_, &b, 0), RP_OK);
        }
        vorl::enqueue::finish_text(c_);
        std::string out;
        EXPECT_EQ(mmc_reset_line(c_), RP_OK);
        bigvstring line;
        da_flags flags = 0;
        while (mmc_read_line(c_, &line, &flags) == RP_OK) {
            out.append(line.body, static_cast<size_t>(line.length));
            if (flags == 0) out += '\n';
        }
        return out;
    }

    vorl::test::Installation inst_;
    mm_context *c_ = nullptr;
};

TEST_F(TextRuns, EveryPlaceOfAByteThatCountsIsSeen) {
    const std::string plain = "the quick brown fox jumps over the lazy dog";
    const struct {
        char byte;
        bool eight, esc, kept;
    } bytes[] = {
        {'\xe9', true, false, true},
        {'\x1b', false, true, true},
        {'\0', false, false, false},
        {'\r', false, false, false},
        {'\t', false, false, true},  // below 32 but ordinary
    };
    for (const auto &b : bytes) {
        for (size_t at = 0; at <= plain.size(); ++at) {
            for (size_t piece : {size_t{3}, size_t{BIGVSTRING_CAPACITY}}) {
                SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(b.byte)) + " at " +
                             std::to_string(at) + " pieces of " + std::to_string(piece));
                std::string line = plain;
                line.insert(at, 1, b.byte);
                const std::string got = take("first line\n" + line + "\nlast line\n", piece);
                EXPECT_EQ(c_->mm_8bit != FALSE, b.eight);
                EXPECT_EQ(c_->mm_esc != FALSE, b.esc);
                EXPECT_EQ(got, "first line\n" + (b.kept ? line : plain) + "\nlast line\n");
                mmc_wkill(c_);
            }
        }
    }
}

// A line at the line buffer's length and beyond comes in pieces of it,
// the top-bit byte noted wherever it falls.
TEST_F(TextRuns, LongLinesComeInPiecesOfTheBuffer) {
    for (size_t n : {size_t{8189}, size_t{8190}, size_t{8191}, size_t{20000}}) {
        SCOPED_TRACE(n);
        std::string line(n, 'x');
        line[n - 1] = '\xe9';
        const std::string got = take(line + "\n", BIGVSTRING_CAPACITY);
        EXPECT_TRUE(c_->mm_8bit);
        EXPECT_EQ(got, line + "\n");
        mmc_wkill(c_);
    }
}

}  // namespace
