// submission_kit.h - the fixture of the whole-submission tests: a
// throwaway installation of site-a, the configuration started with l
// taking recipients that have no accounts and the directory scan finding
// the queued files, and one submission context driven through the
// context calls (start, recipients, envelope From, text, reasons, end).
//
// SubmissionTest<Base> is the base of a fixture (Base is ::testing::Test
// or a ::testing::TestWithParam<...>).  A fixture's SetUp calls
// lay_site() (site-a, its system filter removed unless asked to keep it),
// changes its own copy of the tables, then start_site().  The context is
// opened by the first begin(); TearDown ends it and puts back the channel
// records the test changed.  The try_ calls return what went wrong for
// callers that must not assert (a forked child); the others assert.  The
// submission_ calls under them drive a context of the caller's, for
// fixtures of another kind.
#ifndef VORL_TESTS_ENQUEUE_SUBMISSION_KIT_H
#define VORL_TESTS_ENQUEUE_SUBMISSION_KIT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "enqueue/saved_channels.h"
#include "support/log_grammar.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::test {

// Every regular file below dir, sorted; relative to dir when asked.
inline std::vector<std::string> files_below(const std::string &dir, bool relative = false) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.push_back(relative ? std::filesystem::relative(it->path(), dir).string() : it->path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The pieces text is handed over in: each fits a bigvstring and ends at
// a line end, but for a line longer than a piece, which is cut.
inline std::vector<std::string> text_pieces(const std::string &t) {
    std::vector<std::string> pieces;
    for (size_t start = 0; start < t.size();) {
        size_t end = t.size();
        if (end - start > BIGVSTRING_CAPACITY) {
            const size_t nl = t.rfind('\n', start + BIGVSTRING_CAPACITY - 1);
            end = nl != std::string::npos && nl >= start ? nl + 1 : start + BIGVSTRING_CAPACITY;
        }
        pieces.push_back(t.substr(start, end - start));
        start = end;
    }
    return pieces;
}

inline constexpr char kSubmissionSender[] = "sender@site-a.example";

// The calls of one submission on a context of the caller's, each
// returning what went wrong.  The context is opened the first time.
inline rp_replyval submission_begin(mm_context **c, const std::string &source = "l",
                                    const std::string &sender = kSubmissionSender) {
    if (*c == nullptr) {
        const rp_replyval r = mmc_sbinit(c);
        if (r != RP_OK) return r;
    }
    vstring ret = vs(sender), envid{};
    char name[33];
    snprintf(name, sizeof name, "%-32s", source.c_str());
    return mmc_winit(*c, name, &ret, &envid);
}
// A recipient; the reply to it in *reply.
inline rp_replyval submission_to(mm_context *c, const std::string &address, rp_bufstruct *reply) {
    vstring a = vs(address), none{};
    const rp_replyval r = mmc_wadr(c, &none, &a);
    mmc_rrply(c, reply);
    return r;
}
// The text, every piece handed over; the first failure.
inline rp_replyval submission_text(mm_context *c, const std::string &t) {
    rp_replyval first = RP_OK;
    for (const std::string &piece : text_pieces(t)) {
        bigvstring b = big(piece);
        const rp_replyval r = mmc_bigwtxt(c, &b, 0);
        if (first == RP_OK) first = r;
    }
    return first;
}
// Ends the submission: the reply, the result in *result.
inline rp_bufstruct submission_end(mm_context *c, rp_replyval *result = nullptr) {
    const rp_replyval r = mmc_wtend(c);
    if (result != nullptr) *result = r;
    rp_bufstruct reply{};
    mmc_rrply(c, &reply);
    return reply;
}

// The lines of the message log at path, each read by the log line
// grammar into its items (name=value, a bare name with ""), under the
// settings site-a's log options and LOG_FILENAME give.
inline std::vector<std::map<std::string, std::string>> log_records(const std::string &path) {
    int status = -1;
    const std::string out =
        run_command("python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/log_line_grammar.py") +
                        " --format 2 --filename --message-id --source-system " + shell_quote(path) + " 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << out;
    return grammar_records(out);
}

template <class Base = ::testing::Test>
class SubmissionTest : public Base {
  protected:
    void TearDown() override {
        mmc_sbend(&c_);
        channels_.restore();
    }

    // site-a laid out; its system filter stays out unless kept.
    void lay_site(bool keep_system_filter = false) {
        inst_.lay_site_a();
        if (!keep_system_filter) std::filesystem::remove(inst_.table() + "/vorl.filter");
    }
    // Option lines added to site-a's.
    void add_options(const std::string &lines) {
        inst_.write_table("option.dat", read_file(inst_.table() + "/option.dat") + lines);
    }
    void start_site() {
        ASSERT_TRUE(start_configuration());
        channels_.get("l")->validatelocal = 0;  // the test's users need no accounts
        os_environment.queue_cache_mode = 1;    // the directory scan finds the files
    }

    // The context, opened the first time.
    void open_context() {
        if (c_ == nullptr) {
            ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        }
    }
    // A submission from the source channel with the return address.
    rp_replyval try_begin(const std::string &source = "l", const std::string &sender = kSubmissionSender) {
        return submission_begin(&c_, source, sender);
    }
    void begin(const std::string &source = "l", const std::string &sender = kSubmissionSender) {
        ASSERT_EQ(try_begin(source, sender), RP_OK) << source;
    }
    rp_replyval try_to(const std::string &address, rp_bufstruct *reply) { return submission_to(c_, address, reply); }
    // A recipient, which must be taken.
    void to(const std::string &address) {
        rp_bufstruct r{};
        ASSERT_EQ(try_to(address, &r), RP_OK) << address;
        ASSERT_LT(r.rp_val, 128) << address << ": " << str(r.rp_line);
    }
    // The envelope From the recipients given next carry.
    void envelope_from(const std::string &address) {
        vstring from = vs(address), e{};
        mmc_set_list_char(c_, &from, &e, &e, &e, &e, &e, &e, &e, &e, &e, &e, &e, &e, &e, 0, c_->mm_delivery_flags);
    }
    rp_replyval try_text(const std::string &t) { return submission_text(c_, t); }
    void text(const std::string &t) { ASSERT_EQ(try_text(t), RP_OK); }
    void reason(const std::string &when, const std::string &why) {
        vstring w = vs(when);
        bigvstring y = big(why);
        ASSERT_EQ(mmc_wreason(c_, &w, &y), RP_OK);
    }
    // Ends the submission: the reply, the result in *result.
    rp_bufstruct end(rp_replyval *result = nullptr) { return submission_end(c_, result); }
    // Ends the submission, which must be accepted.
    void submit() {
        rp_replyval result = 0;
        const rp_bufstruct r = end(&result);
        EXPECT_EQ(result, RP_OK);
        EXPECT_EQ(r.rp_val, RP_MOK) << str(r.rp_line);
        EXPECT_EQ(str(r.rp_line), "submitted");
        EXPECT_EQ(r.os_val1, 2005000);
    }

    // The routed recipient with this address, on the named channel when
    // one is named.
    mm_address *recipient(const std::string &address, const std::string &channel = "") {
        for (int32_t i = 1; i < c_->mm_channel_addresses_count; ++i) {
            mm_address *head = c_->mm_channel_addresses[i];
            if (head == nullptr) continue;
            if (!channel.empty()) {
                const mm_channel *ch = channel_index_to_ptr(i);
                if (ch == nullptr) continue;
                std::string name(ch->chancode, strnlen(ch->chancode, 32));
                name.erase(name.find_last_not_of(' ') + 1);
                if (name != channel) continue;
            }
            mmc_flatten_addresses(c_, head);
            for (mm_address *a = head->link; a != nullptr; a = a->link) {
                vstring v{};
                segcopystring(&v, &a->val);
                if (str(v) == address) return a;
            }
        }
        return nullptr;
    }

    // Every regular file below the queue (message files and temporaries),
    // sorted; relative to the queue when asked.
    std::vector<std::string> queue_files(bool relative = false) const { return files_below(inst_.queue(), relative); }

    Installation inst_;
    mm_context *c_ = nullptr;
    SavedChannels channels_;
};

}  // namespace vorl::test

#endif
