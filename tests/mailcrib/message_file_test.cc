// Stored message files: dropping references (alone, from two processes at
// once, interrupted between its writes), the listing head, opening and
// mapping with every position held against the file, the text readers
// and the return reason.  The files are written by
// tests/peers/store_writer.py and read back by tools/store_check.py.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mailcrib/message_file_internal.h"
#include "mailcrib/message_fixture.h"
#include "mailcrib/store_fixture.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/profile.h"

namespace vorl::test {
namespace {

using vorl::mailcrib::message_map;
using vorl::mailcrib::message_open_read;
using vorl::mailcrib::WantedItems;

// In the store's form this text is 41 bytes: each of the 4 line ends gains a CR and the line that
// starts with a dot gains a second one, so 36 bytes become 41.
constexpr char kText[] = "Subject: stored\n\nfirst line\n.dotted\n";
// The options reach a shell command unquoted, so the message id carries its own single quotes;
// without them the shell would take < and > as redirections.
constexpr char kThree[] = "--recipient u0 --recipient u1 --recipient u2 --env-id ENV1 --msg-id '<m1@x>' "
                          "--env-from from@x";

class MessageFileTest : public ::testing::Test {
  protected:
    // The name is fixed, so a second call in one test writes the same path again and gives back a
    // file with all three references live.
    std::string three() { return files_.write("m", kThree, kText); }
    MessageFiles files_;
};

// A drop is idempotent: the second drop of slot 1 succeeds with deleted 0 and leaves count and
// bytes alone, and a drop on the removed file succeeds the same way. Only a drop that cleared a
// live byte gives deleted 1.
TEST_F(MessageFileTest, DropsLowerTheCountAndTheLastRemovesTheFile) {
    const std::string path = three();
    struct Step {
        int32_t slot, deleted;
        const char *count, *bytes;  // after the drop; count "gone" once removed
    } steps[] = {{1, 1, "2", "101"}, {1, 0, "2", "101"}, {0, 1, "1", "001"}, {2, 1, "gone", ""},
                 {2, 0, "gone", ""}};
    for (const Step &s : steps) {
        // Starting from -1 shows that the call sets the value even when nothing was dropped.
        int32_t deleted = -1;
        EXPECT_EQ(MAILCRIB_message_ref_decrement(path.c_str(), s.slot, &deleted), MAILCRIB_OK) << s.slot;
        EXPECT_EQ(deleted, s.deleted) << s.slot;
        auto f = MessageFiles::check(path);
        if (std::string(s.count) == "gone") {
            // Nothing else can be compared once the file is gone, so the remaining checks are
            // skipped.
            EXPECT_EQ(f["missing"], "1");
            continue;
        }
        EXPECT_EQ(f["reference_count"], s.count);
        EXPECT_EQ(f["refbytes.0"] + f["refbytes.1"] + f["refbytes.2"], s.bytes);
    }
}

// With three recipients the slots run from 0 to 2, so 3 and -1 lie just outside. The case with
// recipient_count=5 puts slot 4 inside the count, so the count alone cannot refuse it; the file,
// cut to 97 bytes, has to.
TEST_F(MessageFileTest, ABadSlotOrHeadWritesNothing) {
    struct Case {
        const char *options;
        int32_t slot;
    } cases[] = {{kThree, 3}, {kThree, -1}, {"--recipient u0 --truncate 60", 0},
                 {"--recipient u0 --set recipient_count=5 --truncate 97", 4},
                 {"--recipient u0 --set msg_data_pos=0x7fffffff", 0}};
    for (const Case &c : cases) {
        const std::string path = files_.write("bad", c.options, kText);
        // The whole file is compared before and after, so a byte cleared ahead of a later failed
        // check would show.
        const std::string before = read_file(path);
        int32_t deleted = -1;
        EXPECT_EQ(MAILCRIB_message_ref_decrement(path.c_str(), c.slot, &deleted), MAILCRIB_ERR_BADMSGFILE)
            << c.options << " slot " << c.slot;
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(read_file(path), before) << c.options;
    }
}

// Each child drops its own slot once both are ready; the count must show
// both drops, whatever their order.
TEST_F(MessageFileTest, TwoProcessesDroppingTwoSlotsLowerTheCountByTwo) {
    // Whether the two drops overlap depends on scheduling, so one round could pass by luck; the
    // file is written anew for each of the 20.
    for (int round = 0; round < 20; ++round) {
        const std::string path = three();
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                // A child must close its own copy of the write end, or its read would wait for
                // ever: end of file comes only when no process holds that end open.
                close(go[1]);
                char c;
                // Nothing is ever written to the pipe, so a read of 0 is the start signal. Exit
                // code 3 means the wait failed, 1 that the drop failed or found its byte already
                // clear.
                if (read(go[0], &c, 1) != 0) _exit(3);
                int32_t deleted = 0;
                // _exit leaves without running the exit handlers or flushing the stdio buffers
                // copied from the test process, which would otherwise print twice.
                _exit(MAILCRIB_message_ref_decrement(path.c_str(), i, &deleted) == 0 && deleted == 1 ? 0 : 1);
            }
        }
        close(go[0]);
        close(go[1]);  // both children start at the end of the pipe
        for (pid_t child : children) {
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // If both children read 3 before either wrote, both would write 2. A count of 1 shows that
        // neither drop was lost, and bytes 001 that each cleared its own slot.
        auto f = MessageFiles::check(path);
        ASSERT_EQ(f["reference_count"], "1") << "round " << round;
        EXPECT_EQ(f["refbytes.0"] + f["refbytes.1"] + f["refbytes.2"], "001");
    }
}

// A drop killed after clearing its byte leaves the count one too high (the
// file outlives its last reference, never the other way round), and the
// slot is not dropped twice; killed after the count, the file is whole.
TEST_F(MessageFileTest, ADropCutBetweenItsWritesNeverLosesALiveReference) {
    // Step 1 comes after the slot's byte is cleared, while the count still says 3; step 2 comes
    // after the count is lowered to 2.
    struct Case {
        int step;
        const char *count_after_cut;
    } cases[] = {{1, "3"}, {2, "2"}};
    for (const Case &c : cases) {
        const std::string path = three();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The hook is a lambda without captures, so the step to stop at has to be static for
            // it to be visible there. Both are set in the child alone, and the parent's later
            // drops run without a hook.
            static int stop_at;
            stop_at = c.step;
            vorl::mailcrib::drop_step_hook = [](int step) {
                if (step == stop_at) _exit(9);
            };
            int32_t deleted = 0;
            MAILCRIB_message_ref_decrement(path.c_str(), 0, &deleted);
            // This is reached only if the hook never stopped the drop; the status 0 then fails the
            // parent's check for 9.
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
        auto f = MessageFiles::check(path);
        EXPECT_EQ(f["reference_count"], c.count_after_cut) << c.step;
        EXPECT_EQ(f["refbytes.0"], "0");
        int32_t deleted = -1;
        // Slot 0 is already clear in both cases, so this repeat must not lower the count, even
        // where the cut left it too high.
        EXPECT_EQ(MAILCRIB_message_ref_decrement(path.c_str(), 0, &deleted), MAILCRIB_OK);
        EXPECT_EQ(deleted, 0);
        for (int32_t slot : {1, 2}) EXPECT_EQ(MAILCRIB_message_ref_decrement(path.c_str(), slot, &deleted), 0);
        // Dropping slots 1 and 2 takes a count of 3 down to 1, and the file stays without a live
        // reference; a count of 2 goes down to 0 and the file is removed.
        EXPECT_EQ(std::filesystem::exists(path), c.step == 1) << c.step;
    }
}

// The dump gives two things the caller must release: the head in memory, ended with free, and a
// descriptor standing at the first byte of the text, ended with MAILCRIB_message_end.
TEST_F(MessageFileTest, TheListingHeadIsTheFileUpToItsText) {
    const std::string path = three();
    char *info = nullptr;
    int fd = -1;
    ASSERT_EQ(MAILCRIB_message_dump(path.c_str(), static_cast<int32_t>(path.size()), &info, &fd), MAILCRIB_OK);
    const std::string file = read_file(path);
    // The position comes from the separate checker, not from the dumped head, so a wrong head
    // cannot confirm itself.
    const uint32_t data_pos = std::stoul(MessageFiles::check(path)["msg_data_pos"]);
    EXPECT_EQ(std::string(info, data_pos), file.substr(0, data_pos));
    char rest[256];
    int32_t got = 0;
    // The buffer is larger than the 41 bytes of text, so one read takes them all and reports the
    // end in the same call; got still counts the bytes delivered.
    EXPECT_EQ(MAILCRIB_message_read(fd, rest, sizeof rest, &got), MAILCRIB_ERR_EOF);
    EXPECT_EQ(std::string(rest, static_cast<size_t>(got)), "Subject: stored\r\n\r\nfirst line\r\n..dotted\r\n");
    free(info);
    MAILCRIB_message_end(fd);
}

TEST_F(MessageFileTest, TheListingHeadRefusesPositionsOutsideIt) {
    struct Case {
        const char *options;
        int32_t status;
    } cases[] = {
        {"--recipient u0 --set msg_data_pos=94", MAILCRIB_ERR_BADMSGFILE},      // below the reference bytes
        {"--recipient u0 --set msg_data_pos=100000", MAILCRIB_ERR_BADMSGFILE},  // beyond the file
        {"--recipient u0 --env-id E --set env_id_pos=0xffffffff", MAILCRIB_ERR_BADMSGFILE},
        {"--recipient u0 --set recipient_count=0x40000000", MAILCRIB_ERR_BADMSGFILE},
        {"--recipient u0 --set first_to_pos=0", MAILCRIB_ERR_BADMSGFILE},
        {"--recipient u0 --truncate 40", MAILCRIB_ERR_BADMSGFILE},
    };
    for (const Case &c : cases) {
        const std::string path = files_.write("bad", c.options, kText);
        // Both outputs start with values that look usable, which shows that a refused file resets
        // them to null and -1, so a caller has nothing to free or close.
        char *info = reinterpret_cast<char *>(1);
        int fd = 5;
        EXPECT_EQ(MAILCRIB_message_dump(path.c_str(), static_cast<int32_t>(path.size()), &info, &fd), c.status)
            << c.options;
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(fd, -1);
    }
    char *info;
    int fd;
    // Bad arguments have statuses of their own: a null path, a zero length and a file that cannot
    // be opened are each told apart from a damaged file.
    EXPECT_EQ(MAILCRIB_message_dump(nullptr, 3, &info, &fd), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(MAILCRIB_message_dump("x", 0, &info, &fd), MAILCRIB_ERR_BADLEN);
    const std::string none = files_.dir().file("none");
    EXPECT_EQ(MAILCRIB_message_dump(none.c_str(), static_cast<int32_t>(none.size()), &info, &fd), MAILCRIB_ERR_OPEN);
}

// Each length goes in as the room in the buffer, NUL included, and comes back as the length of the
// text without it: room for 10 gives 9 of the 255 characters and the length 9.
TEST_F(MessageFileTest, AnOpenCopiesTheItemsCutToTheCallersRoom) {
    const std::string long_id(255, 'e');
    const std::string path = files_.write("m", "--recipient u0 --env-id " + long_id + " --msg-id '<m1@x>'", kText);
    char env_id[10], msg_id[64], env_from[8] = "junk";
    int32_t env_id_len = sizeof env_id, msg_id_len = sizeof msg_id, env_from_len = sizeof env_from;
    int fd = -1;
    bool gone = true;
    WantedItems wanted{env_id, &env_id_len, msg_id, &msg_id_len, env_from, &env_from_len};
    ASSERT_EQ(message_open_read(path.c_str(), &fd, wanted, &gone), MAILCRIB_OK);
    EXPECT_FALSE(gone);
    EXPECT_EQ(std::string(env_id), std::string(9, 'e'));
    EXPECT_EQ(env_id_len, 9);
    EXPECT_EQ(std::string(msg_id), "<m1@x>");
    EXPECT_EQ(std::string(env_from), "");  // absent: the empty text
    EXPECT_EQ(env_from_len, 0);
    char text[5];
    int32_t got = 0;
    // The descriptor stands at the text after the open, so the first 5 bytes read are the start of
    // the subject line.
    EXPECT_EQ(MAILCRIB_message_read(fd, text, sizeof text, &got), MAILCRIB_OK);
    EXPECT_EQ(std::string(text, 5), "Subje");
    MAILCRIB_message_end(fd);

    const std::string none = files_.dir().file("gone/none");
    // A missing file and a damaged one give the same status; only gone separates them, true here
    // and false for the wild position below.
    EXPECT_EQ(message_open_read(none.c_str(), &fd, WantedItems{}, &gone), MAILCRIB_ERR_BADMSGFILE);
    EXPECT_TRUE(gone);
    const std::string wild = files_.write("w", "--recipient u0 --msg-id M --set msg_id_pos=100000", kText);
    EXPECT_EQ(message_open_read(wild.c_str(), &fd, wanted, &gone), MAILCRIB_ERR_BADMSGFILE);
    EXPECT_FALSE(gone);
    EXPECT_EQ(fd, -1);
}

// The context gives the full items from the file, whatever room the caller's own buffers have:
// env_from is whole in mc although the copy asked for beside it holds only a NUL.
TEST_F(MessageFileTest, AMappingHoldsTheTextAndRefusesShortOrWildFiles) {
    const std::string path = three();
    MAILCRIB_message_context mc;
    char env_from[1];
    int32_t env_from_len = 1;
    WantedItems wanted;
    wanted.env_from = env_from, wanted.env_from_len = &env_from_len;
    ASSERT_EQ(message_map(path.c_str(), &mc, wanted), MAILCRIB_OK);
    EXPECT_EQ(std::string(mc.msg_data, mc.msg_data_len), "Subject: stored\r\n\r\nfirst line\r\n..dotted\r\n");
    EXPECT_EQ(std::string(mc.env_id, mc.env_id_len), "ENV1");
    EXPECT_EQ(std::string(mc.env_from, mc.env_from_len), "from@x");
    EXPECT_EQ(env_from[0], '\0');  // capacity 1: the NUL alone
    EXPECT_EQ(MAILCRIB_message_end_map(&mc), MAILCRIB_OK);
    // A null file_handle marks a context with nothing mapped, both after the end and after a
    // refused map.
    EXPECT_EQ(mc.file_handle, nullptr);

    // The positions close to 0xffffffff would wrap to a small number if a length were added in 32
    // bits, and then seem to lie inside the file.
    for (const char *options : {"--recipient u0 --truncate 92", "--recipient u0 --set msg_data_len=1000",
                                "--recipient u0 --env-id E --set env_id_pos=0xfffffffe",
                                "--recipient u0 --set first_to_pos=0xffffff00",
                                "--recipient u0 --set msg_data_pos=0x10000"}) {
        const std::string bad = files_.write("bad", options, kText);
        EXPECT_EQ(message_map(bad.c_str(), &mc, WantedItems{}), MAILCRIB_ERR_BADMSGFILE) << options;
        EXPECT_EQ(mc.file_handle, nullptr);
    }
    const std::string none = files_.dir().file("none");
    // Unlike message_open_read, which gives MAILCRIB_ERR_BADMSGFILE for a missing file, the
    // mapping has a separate status for it.
    EXPECT_EQ(message_map(none.c_str(), &mc, WantedItems{}), MAILCRIB_ERR_MAP);
}

// The return's reader undoes what the store's text form added.
TEST_F(MessageFileTest, TheReturnReaderGivesTheMessageLessCarriageReturnsAndStuffing) {
    struct Case {
        std::string stored;
        std::vector<std::string> lines;  // the last is what came with the end
    } cases[] = {
        {"..x\r\n...x\r\n.\r\nplain\r\n", {"x\n", "..x\n", ".\n", "plain\n", ""}},
        {"a\r\nno end", {"a\n", "no end"}},
        {"a\r\nb\0c\r\n", {"a\n", "b"}},
        {"", {""}},
        {std::string(9000, 'y') + "\r\nz\r\n", {std::string(8192, 'y'), "z\n", ""}},
    };
    // The stored line ..x loses one dot and keeps the other, so this is the value compared.
    cases[0].lines[0] = ".x\n";
    // Built from the literal alone, the string would stop at the NUL; the explicit length 8 keeps
    // the bytes behind it.
    cases[2].stored = std::string("a\r\nb\0c\r\n", 8);
    for (const Case &c : cases) {
        const std::string path = files_.dir().write("t", c.stored);
        rtxt_state state{};
        state.fd = open(path.c_str(), O_RDONLY);
        std::vector<std::string> lines;
        bigvstring line;
        da_flags flags = 7;
        int32_t r;
        // The reader gives 0 with each line and 1 at the end, and the call that gives 1 can still
        // carry text, as with "no end". The limit of 10 stops a reader that never ends, and the
        // check on r then fails.
        do {
            r = MAILCRIB_rtxt(&state, &line, &flags);
            lines.emplace_back(line.body, static_cast<size_t>(line.length));
            EXPECT_EQ(flags, 0);
        } while (r == 0 && lines.size() < 10);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(lines, c.lines) << c.stored.substr(0, 40);
        close(state.fd);
    }
}

TEST_F(MessageFileTest, TheDefaultReasonGivesTheAgeInTheLargestUnit) {
    const std::string lead = "Unable to deliver: recipient has not downloaded this message after ";
    struct Case {
        int64_t age;
        const char *tail;
    } cases[] = {{36 * 3600, "2 days"}, {86400, "1 day"}, {59, "59 seconds"}, {-100, "0 days"}, {0, "0 days"},
                 {3600, "1 hour"},      {90, "2 minutes"}, {1, "1 second"},   {86399, "24 hours"}};
    for (const Case &c : cases) {
        char reason[MAILCRIB_REASON_MAX + 1];
        const int64_t stored = 1'700'000'000;
        const int32_t n = MAILCRIB_return_reason(static_cast<uint32_t>(stored), stored + c.age, reason);
        // The text is taken by the returned length, so that length is checked along with the
        // words.
        EXPECT_EQ(std::string(reason, static_cast<size_t>(n)), lead + c.tail) << c.age;
    }
}

// With nothing left to return the call succeeds and sets gone; a slot outside the file's three is
// an error and clears it. gone holds the opposite value before each call, so a call that left it
// alone would fail.
TEST_F(MessageFileTest, AReturnOfADroppedSlotOrAGoneFileSendsNothing) {
    const std::string path = files_.write("m", std::string(kThree) + " --refbytes 1,0,1", kText);
    int32_t gone = 0;
    EXPECT_EQ(MAILCRIB_message_return_file(path.c_str(), 1, nullptr, 0, &gone), MAILCRIB_OK);
    EXPECT_EQ(gone, 1);
    const std::string none = files_.dir().file("none");
    gone = 0;
    EXPECT_EQ(MAILCRIB_message_return_file(none.c_str(), 0, nullptr, 0, &gone), MAILCRIB_OK);
    EXPECT_EQ(gone, 1);
    gone = 1;
    EXPECT_EQ(MAILCRIB_message_return_file(path.c_str(), 3, nullptr, 0, &gone), MAILCRIB_ERR_BADMSGFILE);
    EXPECT_EQ(gone, 0);
}

// A filled buffer gives MAILCRIB_OK and a short one MAILCRIB_ERR_EOF, so a caller must use the
// bytes that come with the end: here the c after ab. A failed read sets got to 0.
TEST_F(MessageFileTest, ReadingGivesTheEndWhenTheBufferOutlastsTheText) {
    const std::string path = files_.dir().write("t", "abc");
    int fd = open(path.c_str(), O_RDONLY);
    char buffer[16];
    int32_t got = -1;
    EXPECT_EQ(MAILCRIB_message_read(fd, buffer, 2, &got), MAILCRIB_OK);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(MAILCRIB_message_read(fd, buffer, 16, &got), MAILCRIB_ERR_EOF);
    EXPECT_EQ(got, 1);
    close(fd);
    EXPECT_EQ(MAILCRIB_message_read(fd, buffer, 16, &got), MAILCRIB_ERR_READ);
    EXPECT_EQ(got, 0);
}

// ---- a session's messages ----

class SessionMessages : public MessageFileTest {
  protected:
    // The options come before MAILCRIB_naming_init, which starts the naming code that place relies
    // on for its paths. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        store_.options("");
        ASSERT_EQ(MAILCRIB_naming_init(nullptr, TRUE, TRUE), 0);
        // Message numbers are valid from 1 to this count, and message n is refs_[n - 1].
        profile_.counters.message_count = 3;
        const char *names[] = {"ZZ01234567ABCDEFGHI", "ZZ01234567ABCDEFGHJ", "ZZ0123456700CDEFGHI"};
        for (int i = 0; i < 3; ++i) {
            // Each name is 19 characters, copied without the literal's NUL.
            memcpy(refs_[i].filename, names[i], 19);
            // The number in the uidl is the recipient slot the reference stands for: slot 1 for
            // the first two messages and slot 0 for the third.
            MAILCRIB_int_to_uidl(i == 2 ? 0 : 1, refs_[i].uidl);
        }
        ctx_.profile = &profile_;
        ctx_.messages = refs_;
    }
    // Writes the file where the store itself looks for reference i, counted from 0. dir is the
    // length of the path's directory part, which must exist before the file can be written.
    std::string place(int i, const std::string &options) {
        vstring path;
        int32_t dir = 0;
        EXPECT_EQ(MAILCRIB_msg_to_file(refs_[i].filename, &path, &dir), 0);
        const std::string p(path.body, static_cast<size_t>(path.length));
        std::filesystem::create_directories(p.substr(0, static_cast<size_t>(dir)));
        return files_.write(p, options, kText);
    }
    StoreInstallation store_;
    MAILCRIB_user_data profile_{};
    MAILCRIB_message_ref refs_[3]{};
    MAILCRIB_user_context ctx_{};
};

TEST_F(SessionMessages, EveryRoutineChecksTheSessionAndTheNumber) {
    // no_profile lacks a list as well, so its status shows that the profile is checked first;
    // no_list has a valid number and fails on the list alone.
    MAILCRIB_user_context no_profile{}, no_list{};
    no_list.profile = &profile_;
    struct Case {
        MAILCRIB_user_context *ctx;
        int32_t id, status;
    } cases[] = {{nullptr, 1, MAILCRIB_ERR_NULLCONTEXT}, {&no_profile, 1, MAILCRIB_ERR_NULLPROFILE},
                 {&ctx_, 0, MAILCRIB_ERR_BADMSGNUM},     {&ctx_, 4, MAILCRIB_ERR_BADMSGNUM},
                 {&no_list, 1, MAILCRIB_ERR_NULLMSGLIST}};
    for (const Case &c : cases) {
        int fd;
        MAILCRIB_message_context mc;
        EXPECT_EQ(MAILCRIB_message_mark_delete(c.ctx, c.id), c.status);
        EXPECT_EQ(MAILCRIB_message_mark_noread(c.ctx, c.id), c.status);
        EXPECT_EQ(MAILCRIB_message_begin(c.ctx, c.id, &fd, nullptr, nullptr, nullptr, nullptr), c.status);
        EXPECT_EQ(MAILCRIB_message_begin_map(c.ctx, c.id, &mc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  c.status);
        EXPECT_EQ(MAILCRIB_message_return(c.ctx, c.id, nullptr, 0), c.status);
    }
    EXPECT_EQ(MAILCRIB_message_begin_map(&ctx_, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              MAILCRIB_ERR_NULLCONTEXT);
    // Deleting sets 0x2 and undoing it clears only that bit. Marking read sets 0x1 and 0x10;
    // marking unread clears 0x1 but sets 0x10 too, and leaves the deleted bit: 0x3 becomes 0x12.
    const struct {
        int32_t (*mark)(MAILCRIB_user_context *, int32_t);
        uint32_t before, after;
    } marks[] = {{MAILCRIB_message_mark_delete, 0x1, 0x3},   {MAILCRIB_message_mark_nodelete, 0x13, 0x11},
                 {MAILCRIB_message_mark_read, 0x0, 0x11},    {MAILCRIB_message_mark_noread, 0x3, 0x12}};
    for (const auto &m : marks) {
        refs_[1].flags = m.before;
        EXPECT_EQ(m.mark(&ctx_, 2), MAILCRIB_OK);
        EXPECT_EQ(refs_[1].flags, m.after);
    }
}

// A missing or damaged file marks the reference deleted on an open, never
// on a mapping; once marked, an open or a return gives 30.
TEST_F(SessionMessages, AnOpenMarksAGoneOrBadFileDeletedAndAMappingDoesNot) {
    // The first message is whole, the second has a position far beyond its file, and the third is
    // never written.
    place(0, kThree);
    place(1, "--recipient u0 --recipient u1 --msg-id M --set msg_id_pos=0x100000");
    int fd = -1;
    char msg_id[64];
    int32_t msg_id_len = sizeof msg_id;
    ASSERT_EQ(MAILCRIB_message_begin(&ctx_, 1, &fd, nullptr, nullptr, msg_id, &msg_id_len), MAILCRIB_OK);
    EXPECT_EQ(std::string(msg_id), "<m1@x>");
    MAILCRIB_message_end(fd);
    EXPECT_EQ(refs_[0].flags, 0u);

    MAILCRIB_message_context mc;
    // The mapping has to be tried before the open below, while the flags are still 0; afterwards
    // the mark could not be told from one made by the mapping.
    EXPECT_EQ(MAILCRIB_message_begin_map(&ctx_, 2, &mc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              MAILCRIB_ERR_BADMSGFILE);
    EXPECT_EQ(refs_[1].flags, 0u);
    for (int32_t id : {2, 3}) {
        EXPECT_EQ(MAILCRIB_message_begin(&ctx_, id, &fd, nullptr, nullptr, msg_id, &msg_id_len),
                  MAILCRIB_ERR_BADMSGFILE)
            << id;
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(refs_[id - 1].flags, static_cast<uint32_t>(MAILCRIB_MARK_DELETED)) << id;
        EXPECT_EQ(MAILCRIB_message_begin(&ctx_, id, &fd, nullptr, nullptr, nullptr, nullptr), MAILCRIB_ERR_DELETED);
        EXPECT_EQ(MAILCRIB_message_return(&ctx_, id, nullptr, 0), MAILCRIB_ERR_DELETED);
    }
}

// A return whose recipient is already dropped in the file is done (the
// reference marked); one that cannot be submitted (no configuration here)
// keeps the reference for a later try.
TEST_F(SessionMessages, AReturnMarksTheReferenceOnlyWhenItIsDone) {
    // The first reference stands for slot 1, whose byte is already 0 here, so there is nothing to
    // send.
    place(0, std::string(kThree) + " --refbytes 1,0,1");
    EXPECT_EQ(MAILCRIB_message_return(&ctx_, 1, "why", 3), MAILCRIB_OK);
    EXPECT_EQ(refs_[0].flags, static_cast<uint32_t>(MAILCRIB_MARK_DELETED));
    const std::string kept = place(2, kThree);
    EXPECT_NE(MAILCRIB_message_return(&ctx_, 3, "why", 3), MAILCRIB_OK);
    EXPECT_EQ(refs_[2].flags, 0u);
    // The slot's byte in the file must survive a failed return as well as the reference, or a
    // later try would find the recipient dropped.
    EXPECT_EQ(MessageFiles::check(kept)["refbytes.0"], "1");
}

// An open reports event 8 when the mask asks, handing the session its
// sub-id first; the sub-ids run on from the last one handed out, past
// 0xFFFFFFFF to 1.
TEST_F(SessionMessages, AnOpenReportsTheMessageWithTheSessionsSubId) {
    place(0, kThree);
    // Static, because the callback is a lambda without captures; cleared so that a repeated run in
    // one process starts empty.
    static std::vector<std::string> seen;
    seen.clear();
    mailcrib_info.log_activity = 0x20;
    // The first open takes 0xFFFFFFFF and the session keeps it for the second. The next number
    // would be 0, which stands for a session without a sub-id, so the third open gets 1.
    mailcrib_info.log_subid = 0xFFFFFFFEu;
    mailcrib_info.log_activity_proc = [](const char *, uint32_t subid, int32_t type, const void *record, int32_t) {
        const auto *r = static_cast<const MAILCRIB_message_log *>(record);
        seen.push_back(std::to_string(type) + " " + std::to_string(subid) + " [" + std::string(r->user, r->user_len) +
                       "] " + std::string(r->uidl, r->uidl_len) + " " +
                       (r->env_id ? std::string(r->env_id, r->env_id_len) : "-") + " " +
                       (r->msg_id ? std::string(r->msg_id, r->msg_id_len) : "-"));
    };
    char env_id[16];
    for (int i = 0; i < 3; ++i) {
        // The length is reset on each round because the open overwrites it with 4; used again as
        // the room, that would cut ENV1 to ENV.
        int32_t env_id_len = sizeof env_id;
        MAILCRIB_user_context other = ctx_;
        MAILCRIB_user_context &session = i < 2 ? ctx_ : other;
        // The copy already carries the sub-id of ctx_, so it is set to 0 to act as a new session.
        if (i == 2) session.log_subid = 0;
        int fd = -1;
        ASSERT_EQ(MAILCRIB_message_begin(&session, 1, &fd, env_id, &env_id_len, nullptr, nullptr), MAILCRIB_OK);
        MAILCRIB_message_end(fd);
    }
    // mailcrib_info is global, so the callback and mask are taken out again before other tests
    // open messages.
    mailcrib_info.log_activity_proc = nullptr;
    mailcrib_info.log_activity = 0;
    // The reported uidl is the 4 characters of the reference's uidl followed by the 19 of its file
    // name.
    std::string uidl(refs_[0].uidl, 4);
    uidl += std::string(refs_[0].filename, 19);
    EXPECT_EQ(seen, (std::vector<std::string>{"8 4294967295 [] " + uidl + " ENV1 -", "8 4294967295 [] " + uidl + " ENV1 -",
                                              "8 1 [] " + uidl + " ENV1 -"}));
}

}  // namespace
}  // namespace vorl::test
