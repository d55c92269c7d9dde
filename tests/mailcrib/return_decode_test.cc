// Returning stored messages through the enqueue engine on site-a (the
// notification read by tests/peers/dsn_check.py), and decoding stored
// messages part by part.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "enqueue/notify_kit.h"
#include "mailcrib/message_file_internal.h"
#include "mailcrib/message_fixture.h"
#include "vorl/enqueue/context.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"

namespace vorl::test {
namespace {

constexpr char kStored[] = "From: sender@site-a.example\nTo: a@site-a.example, b@site-a.example\n"
                           "Subject: unread\nMessage-ID: <r1@site-a.example>\n\n"
                           "first body line\n.a dotted line\n..two dots\nlast line\n";

class Returns : public NotifyTest {
  protected:
    std::string stored(const std::string &extra = "") {
        return files_.write("m",
                            "--channel mailcrib --env-from sender@site-a.example --env-id ENV77 "
                            "--msg-id '<r1@site-a.example>' --recipient a@mailcrib,a@site-a.example "
                            "--recipient b@mailcrib,b@site-a.example " +
                                extra,
                            kStored);
    }
    MessageFiles files_;
};

// Two failed recipients on one context make one notification that names
// both, with the reason (its line breaks and NUL made blanks) and the
// message as it was sent, less the store's CR LF and dot-stuffing.
TEST_F(Returns, TwoRecipientsOnOneContextGiveOneNotification) {
    const std::string path = stored();
    int fd = -1;
    bool gone = false;
    ASSERT_EQ(vorl::mailcrib::message_open_read(path.c_str(), &fd, {}, &gone), MAILCRIB_OK);
    rtxt_state reader{};
    reader.fd = fd;
    char channel[40] = "mailcrib";
    mm_context *m = nullptr;
    const std::string reason("not read\r\nin\0time", 17);
    ASSERT_EQ(MAILCRIB_message_bounce(&m, 0, channel, "sender@site-a.example", 21, "ENV77", 5, "a@site-a.example",
                                      16, "a@mailcrib", 10, nullptr, 0, reason.data(),
                                      static_cast<int32_t>(reason.size()), MAILCRIB_rtxt, &reader),
              0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(notices().empty());
    ASSERT_EQ(MAILCRIB_message_bounce(&m, 1, channel, "sender@site-a.example", 21, "ENV77", 5, "b@site-a.example",
                                      16, "b@mailcrib", 10, nullptr, 0, reason.data(),
                                      static_cast<int32_t>(reason.size()), MAILCRIB_rtxt, &reader),
              0);
    EXPECT_EQ(m, nullptr);
    close(fd);
    const auto all = notices();
    ASSERT_EQ(all.size(), 1u);
    const Notice &n = all[0];
    EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
    EXPECT_EQ(n.get("per_recipient.count"), "2") << n.dump();
    for (int i = 0; i < 2; ++i) {
        const std::string r = "per_recipient." + std::to_string(i) + ".";
        EXPECT_EQ(n.get(r + "status").substr(0, 5), "5.0.0") << n.dump();
        EXPECT_EQ(n.get(r + "action"), "failed") << n.dump();
        EXPECT_NE(n.dump().find("not read  in time"), std::string::npos) << n.dump();
    }
    const std::string d = n.dump();
    EXPECT_NE(d.find("a@site-a.example"), std::string::npos) << d;
    EXPECT_NE(d.find("b@site-a.example"), std::string::npos) << d;
    EXPECT_EQ(n.get("returned.type"), "message/rfc822") << d;
    EXPECT_EQ(n.get("returned.body_lines"), "4") << d;
    const std::string file = read_file(n.path);
    // The queue file ends its own lines in CR LF: one each, no stuffing.
    EXPECT_NE(file.find("\r\n.a dotted line\r\n..two dots\r\nlast line\r\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("\r\r"), std::string::npos);
}

TEST_F(Returns, AReaderThatEndsAtOnceReturnsAnEmptyMessage) {
    const std::string empty = files_.dir().write("empty", "");
    rtxt_state reader{};
    reader.fd = open(empty.c_str(), O_RDONLY);
    mm_context *m = nullptr;
    ASSERT_EQ(MAILCRIB_message_bounce(&m, 1, "mailcrib", "sender@site-a.example", 21, "", 0, "a@site-a.example", 16,
                                      "a@mailcrib", 10, nullptr, 0, "gone", 4, MAILCRIB_rtxt, &reader),
              0);
    close(reader.fd);
    const auto all = notices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].get("returned.body_lines"), "0") << all[0].dump();
}

// A return of a live slot by path submits the notification with the age
// as reason; a source channel the configuration lacks makes the return
// fail with the reference kept (not reported gone).
TEST_F(Returns, AReturnByPathSubmitsOrFailsWithoutDroppingTheReference) {
    const std::string path = stored("--created 1");
    int32_t gone = 1;
    ASSERT_EQ(MAILCRIB_message_return_file(path.c_str(), 1, nullptr, 0, &gone), MAILCRIB_OK);
    EXPECT_EQ(gone, 0);
    auto all = notices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].dump().find("recipient has not downloaded this message after"), std::string::npos)
        << all[0].dump();
    EXPECT_NE(all[0].dump().find("b@site-a.example"), std::string::npos) << all[0].dump();
    clear_queue();

    const std::string unknown = files_.write("u", "--channel no-such-channel --env-from s@x --recipient a", kStored);
    gone = 1;
    EXPECT_NE(MAILCRIB_message_return_file(unknown.c_str(), 0, "why", 3, &gone), MAILCRIB_OK);
    EXPECT_EQ(gone, 0);
    EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace vorl::test
