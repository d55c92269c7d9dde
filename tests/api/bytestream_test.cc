// bytestream_test.cc - the byte-stream channels: line, record and binary
// reading over every kind of line end, the writers' line ends, push-back,
// channel numbers (exhaustion, sixteen threads), a locked file's retries,
// wildcard searches, the access methods that move no data, and the fatal
// exits of faults of use and of failed reads and writes, caught at a
// recovery point.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "afile/afile_probe.h"
#include "os/fatal_exit.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "util/vstring_impl.h"
#include "vorl/api/bytestream.h"
#include "vorl/os/environment.h"
#include "vorl/util/options.h"

namespace {

using vorl::test::TempDir;

// The size is handed over with the pointer, so a NUL inside s does not end the string early; the
// "NUL bytes kept" case relies on this.
vstring vs(const std::string &s) {
    vstring v;
    vorl::cs_set_bytes(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// The length field decides where the text ends, not a terminator, so NUL bytes in the body reach
// the comparison.
std::string str(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }
std::string str(const bigvstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

// The length is zeroed before the call because the message is added to what the string already
// holds. The result can then be compared with the whole message, and an empty result means there
// was none.
std::string error_text() {
    vstring t;
    t.length = 0;
    bs_caterrormessage(&t);
    return str(t);
}

// The settings from NAME=value pairs (read anew: the module forgets the
// earlier ones first).
// The list is held outside the call, since a refused setting leaves
// bs_access by the fatal exit; the next call disposes of it.
void settings(const std::vector<std::pair<std::string, std::string>> &pairs, int32_t debug = 0) {
    // Being static, the list is shared by every call, so settings() is for one thread at a time.
    static option *list = nullptr;
    dispose_options(&list);
    for (const auto &[name, value] : pairs) {
        vstring n = vs(name), v = vs(value);
        put_option_string(&list, &n, &v);
    }
    // Channels that are open live through this pair of calls, so a test may change settings midway
    // without losing its files; TheSeventeenthChannelIsRefused checks that.
    bs_deaccess();
    bs_access(list, debug);
    dispose_options(&list);
}

// A ch of 0 asks the open to pick a free channel. Since channel numbers run from 1 to 16, the 0
// returned here for a refused open cannot be mistaken for a channel.
int32_t open_read(const std::string &path, int32_t lock = 0) {
    int32_t ch = 0;
    vstring name = vs(path);
    return bs_open_read(&ch, &name, bs_term_LF, lock) == 1 ? ch : 0;
}

// Every line of the file through bs_rtxt.
std::vector<std::string> rtxt_lines(int32_t ch) {
    // The loop ends at the first answer other than 1. A failed read does not end it that way: it
    // leaves through the fatal exit, so a list that is returned was read up to the end of the
    // file.
    std::vector<std::string> lines;
    vstring line;
    while (bs_rtxt(ch, &line) == 1) lines.push_back(str(line));
    return lines;
}

// The debug text a body writes before its fatal exit, which must unwind to
// the recovery point here.
std::string fatal_text(const std::function<void()> &body) {
    // The capture has to exist before the body runs and until its text is taken, or the message
    // written on the way out would be missed.
    vorl::test::debug_capture capture;
    const int unwound = vorl::os::with_recovery_point(body);
    // EXPECT is used since an ASSERT, which returns without a value, does not compile in a
    // function returning a string. The text is returned even when the body came back normally.
    EXPECT_EQ(unwound, 1) << "no fatal exit";
    return capture.text();
}

// The size test comes first: with a tail longer than s the unsigned subtraction would wrap round
// and compare would throw. Only the end is compared because a fatal message starts with a time
// stamp that differs from run to run.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class ByteStream : public ::testing::Test {
  protected:
    void SetUp() override {
        vorl::test::process_installation();
        // Brings back the defaults before each test, so that settings such as ACCESS_METHOD 2 or
        // REPEAT_COUNT 0 do not carry over from a test run earlier in the same process.
        settings({});
    }
    TempDir dir_;
};

TEST_F(ByteStream, LineReadersOverEveryLineEnd) {
    const std::string l300(300, 'q');
    const std::string l250(250, 'w');
    // A CR LF split between two refills of the buffer, and a lone CR there.
    const std::string split_crlf = std::string(8191, 'a') + "\r\nb\n";
    // The 8191 letters take offsets 0 to 8190, so the CR is the last byte of an 8192-byte buffer
    // and its successor comes with the next refill. In split_crlf that successor is an LF that
    // belongs to the CR; here it is a "b" that must be kept as the start of the next line.
    const std::string split_cr = std::string(8191, 'a') + "\rb\n";
    struct Case {
        const char *what;
        std::string contents;
        // Line ends pair up from the left: "\n\r\n\r\n\r" is LF, CR LF, CR LF, CR, which makes
        // four empty lines. An LF followed by a CR is no pair, and a line end at the end of the
        // file adds no further empty line. What lies beyond 252 characters is dropped, not
        // returned as another line.
        std::vector<std::string> lines;
    } const cases[] = {
        {"LF, CR LF and lone CR, no final end", "a\r\nb\rc", {"a", "b", "c"}},
        {"empty lines of each kind", "\n\r\n\r\n\r", {"", "", "", ""}},
        {"a lone CR at the end", "x\r", {"x"}},
        {"an empty file", "", {}},
        {"300 characters kept to 252", l300 + "\nnext\n", {l300.substr(0, 252), "next"}},
        {"CR LF across refills", split_crlf, {std::string(252, 'a'), "b"}},
        {"lone CR across refills", split_cr, {std::string(252, 'a'), "b"}},
        {"NUL bytes kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t ch = open_read(dir_.write("lines", c.contents));
        ASSERT_NE(ch, 0) << error_text();
        EXPECT_EQ(rtxt_lines(ch), c.lines);
        vstring line;
        EXPECT_EQ(bs_rtxt(ch, &line), 0) << "the end stays the end";
        // The close sets the variable it is given to 0, so it gets a copy of the const ch.
        int32_t closing = ch;
        EXPECT_EQ(bs_close_read(&closing, 0), 1);
        EXPECT_EQ(closing, 0);
    }
}

TEST_F(ByteStream, BigLinesComeInPiecesWithTheLineFlag) {
    struct Case {
        const char *what;
        std::string contents;
        int32_t size;
        // Each piece is paired with its flag: 1 while the line goes on, 0 on its last piece. By
        // 100, a line of 250 gives 100, 100 and 50 with flags 1, 1, 0. A line of exactly 100 gives
        // one piece with flag 0, so the reader must look past the hundredth byte for the line end,
        // and no empty piece may follow.
        std::vector<std::pair<std::string, int32_t>> pieces;
    } const cases[] = {
        {"250 characters by 100", std::string(250, 'w') + "\n", 100,
         {{std::string(100, 'w'), 1}, {std::string(100, 'w'), 1}, {std::string(50, 'w'), 0}}},
        {"exactly the size, then LF", std::string(100, 'e') + "\nz", 100, {{std::string(100, 'e'), 0}, {"z", 0}}},
        {"exactly the size, then CR LF", std::string(100, 'e') + "\r\nz", 100, {{std::string(100, 'e'), 0}, {"z", 0}}},
        {"exactly the size at the end", std::string(100, 'e'), 100, {{std::string(100, 'e'), 0}}},
        {"size above 8192 is 8192", std::string(9000, 'm') + "\n", 20000,
         {{std::string(8192, 'm'), 1}, {std::string(808, 'm'), 0}}},
        {"size 0 still moves on", "ab\n", 0, {{"a", 1}, {"b", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t ch = open_read(dir_.write("big", c.contents));
        ASSERT_NE(ch, 0);
        std::vector<std::pair<std::string, int32_t>> pieces;
        bigvstring piece;
        // Starts at a value that is neither flag, so a call that does not set it shows up in the
        // comparison.
        int32_t more = -1;
        while (bs_bigrtxt(ch, &piece, c.size, &more) == 1) pieces.emplace_back(str(piece), more);
        EXPECT_EQ(pieces, c.pieces);
        int32_t closing = ch;
        bs_close_read(&closing, 0);
    }
}

TEST_F(ByteStream, RecordsBinaryPiecesAndPushBack) {
    int32_t ch = open_read(dir_.write("rec", "abcdefgh\nxy\r\n"));
    ASSERT_NE(ch, 0);
    char record[5];
    int32_t length = -1;
    // Five of the eight bytes are stored, which fills the array and leaves no room for a
    // terminator; only length tells where the record ends. The call still moves past "fgh" and the
    // line end, so the next record begins at "xy".
    EXPECT_EQ(bs_rrec(ch, 1, 5, record, &length), 1);
    EXPECT_EQ(std::string(record, static_cast<size_t>(length)), "abcde") << "bytes beyond the bound dropped";
    vstring pushed = vs("pushed");
    bs_push(ch, &pushed);
    EXPECT_EQ(bs_rrec(ch, 1, 5, record, &length), 1) << "records do not see the pushed line";
    EXPECT_EQ(std::string(record, static_cast<size_t>(length)), "xy");
    EXPECT_EQ(bs_rrec(ch, 1, 5, record, &length), 0);
    EXPECT_EQ(length, 0);
    // At the end of the file the pushed line still comes back, once.
    vstring line;
    EXPECT_EQ(bs_rtxt(ch, &line), 1);
    EXPECT_EQ(str(line), "pushed");
    EXPECT_EQ(bs_rtxt(ch, &line), 0);
    // A later push replaces an earlier one; the big reader hands it out
    // in pieces of its size.
    bs_push(ch, &pushed);
    vstring other = vs("second");
    // Had "pushed" been kept beneath "second", the last bs_bigrtxt below would return it instead
    // of 0.
    bs_push(ch, &other);
    bigvstring piece;
    int32_t more = -1;
    EXPECT_EQ(bs_bigrtxt(ch, &piece, 4, &more), 1);
    // Joining text and flag checks both at once: "second" by 4 is "seco" with 1, then "nd" with 0.
    EXPECT_EQ(str(piece) + std::to_string(more), "seco1");
    EXPECT_EQ(bs_bigrtxt(ch, &piece, 4, &more), 1);
    EXPECT_EQ(str(piece) + std::to_string(more), "nd0");
    EXPECT_EQ(bs_bigrtxt(ch, &piece, 4, &more), 0);
    bs_close_read(&ch, 0);

    // The file has 9004 bytes, which makes one full piece of 8192 and a rest of 812, even though
    // 10000 are asked for each time.
    ch = open_read(dir_.write("bin", std::string(9000, 'b') + "tail"));
    ASSERT_NE(ch, 0);
    std::vector<int32_t> sizes;
    bigvstring block;
    std::string all;
    while (bs_rbin(ch, &block, 10000) == 1) {
        sizes.push_back(block.length);
        all += str(block);
    }
    EXPECT_EQ(sizes, (std::vector<int32_t>{8192, 812})) << "pieces of at most 8192 bytes";
    EXPECT_EQ(all, std::string(9000, 'b') + "tail");
    bs_close_read(&ch, 1);
    EXPECT_NE(access(dir_.file("bin").c_str(), F_OK), 0) << "deleteit removes the file";
}

TEST_F(ByteStream, WritersEndLinesByTheChannelType) {
    // A final LF in the line is taken off before the channel's own end is added, so "x\n" on a CR
    // LF channel becomes "x\r\n" and not "x\n\r\n". An empty line writes the line end alone.
    struct Case {
        bs_term_types terms;
        std::string line;
        std::string written;
    } const cases[] = {
        {bs_term_CRLF, "x", "x\r\n"}, {bs_term_CR, "x", "x\r"},   {bs_term_LF, "x", "x\n"},
        {bs_term_none, "x", "x"},     {bs_term_CRLF, "x\n", "x\r\n"}, {bs_term_LF, "", "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        int32_t ch = 0;
        vstring name = vs(dir_.file("w"));
        EXPECT_EQ(bs_open_write(&ch, &name, c.terms, 0), 1);
        ASSERT_NE(ch, 0);
        vstring line = vs(c.line);
        bs_wtxt(ch, &line);
        if (c.line == "x\n") {
            EXPECT_EQ(line.length, 1) << "the caller's final LF goes";
        }
        EXPECT_EQ(bs_close_write(&ch), 1);
        EXPECT_EQ(ch, 0);
        EXPECT_EQ(vorl::test::read_file(dir_.file("w")), c.written);
        unlink(dir_.file("w").c_str());
    }
    // Bytes beyond many buffers, then appending: the open answers 0.
    std::string expected;
    int32_t ch = 0;
    vstring name = vs(dir_.file("big"));
    ASSERT_EQ(bs_open_write(&ch, &name, bs_term_CRLF, 0), 1);
    bigvstring chunk;
    // The parts grow from 1000 to 2443 bytes, 68860 in all, so they cross the 8192-byte buffer at
    // varying places. The channel is of type CR LF, yet the file must be the bare parts joined:
    // binary writes add no line ends.
    for (int i = 0; i < 40; ++i) {
        std::string part(static_cast<size_t>(1000 + i * 37), static_cast<char>('a' + i % 26));
        vorl::cs_set_bytes(&chunk, part.data(), static_cast<int32_t>(part.size()));
        EXPECT_EQ(bs_bigwbin(ch, &chunk), static_cast<int32_t>(part.size()));
        expected += part;
    }
    bs_close_write(&ch);
    ASSERT_EQ(bs_open_write(&ch, &name, bs_term_LF, 1), 0) << "an append open answers 0";
    // The answer of an append open does not tell success from refusal, as a refused open answers 0
    // too; the channel number does.
    ASSERT_NE(ch, 0) << "and still opens";
    bigvstring line;
    vorl::cs_set_bytes(&line, "end", 3);
    bs_bigwtxt(ch, &line);
    bs_close_write(&ch);
    EXPECT_EQ(vorl::test::read_file(dir_.file("big")), expected + "end\n");
}

TEST_F(ByteStream, TheSeventeenthChannelIsRefused) {
    const std::string path = dir_.write("f", "x\n");
    std::vector<int32_t> open;
    for (int i = 0; i < BS_CHANNEL_COUNT; ++i) open.push_back(open_read(path));
    // Sixteen different numbers with a least of 1 and a greatest of 16 can only be 1 to 16. An
    // open that failed would have put a 0 in the list and broken the minimum.
    EXPECT_EQ(std::set<int32_t>(open.begin(), open.end()).size(), 16u);
    EXPECT_EQ(*std::min_element(open.begin(), open.end()), 1);
    EXPECT_EQ(*std::max_element(open.begin(), open.end()), 16);
    int32_t ch = 0;
    vstring name = vs(path);
    // Called directly, not through open_read, so that ch itself can be seen to stay 0 after the
    // refusal.
    EXPECT_EQ(bs_open_read(&ch, &name, bs_term_LF, 0), 0);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(error_text(), "Byte stream channels exhausted");
    EXPECT_EQ(bs_new_channel(bs_state_wildcard), 0);
    // Preparing the module anew keeps the channels that are open.
    settings({});
    EXPECT_EQ(bs_new_channel(bs_state_wildcard), 0);
    vstring line;
    EXPECT_EQ(bs_rtxt(open[0], &line), 1);
    // A freed number is the next one handed out.
    int32_t seventh = 7;
    bs_close_read(&seventh, 0);
    EXPECT_EQ(open_read(path), 7);
}

TEST_F(ByteStream, SixteenThreadsNeverShareAChannel) {
    // Indexed by channel number, hence one entry more than there are channels. An entry of 0 means
    // nobody holds the channel, which is why the threads are numbered from 1.
    std::atomic<int> owner[BS_CHANNEL_COUNT + 1] = {};
    std::atomic<int> clashes{0}, wrong{0};
    std::vector<std::string> paths;
    for (int t = 1; t <= 16; ++t) paths.push_back(dir_.write("t" + std::to_string(t), "thread " + std::to_string(t) + "\n"));
    std::vector<std::thread> threads;
    for (int t = 1; t <= 16; ++t) {
        threads.emplace_back([&, t] {
            const std::string &path = paths[static_cast<size_t>(t - 1)];
            for (int round = 0; round < 300; ++round) {
                int32_t ch = open_read(path);
                if (ch == 0) continue;  // cannot happen with 16 threads
                int expected = 0;
                // The exchange succeeds only if the entry is 0. If two threads were given the same
                // channel, the second finds the first one's number there and counts a clash.
                if (!owner[ch].compare_exchange_strong(expected, t)) ++clashes;
                vstring line;
                // Each thread reads a file with its own number in it, so data from another
                // thread's channel is noticed even if the owner entries show no clash.
                if (bs_rtxt(ch, &line) != 1 || str(line) != "thread " + std::to_string(t)) ++wrong;
                // The entry is cleared before the close. Once the channel is closed another thread
                // may get the same number at once, and would find the old owner still entered and
                // count a false clash.
                owner[ch].store(0);
                bs_close_read(&ch, 0);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(error_text(), "") << "no thread ran out of channels";
}

using afile_test::LockHolder;

// The sleep routine is a plain function pointer and gets only the time to sleep, so its counter
// and the lock holder have to be reached through globals.
std::atomic<int> sleeps{0};
LockHolder *release_on_sleep = nullptr;
// Returns at once without sleeping, so the retries cost the test no time.
void counting_sleep(unsigned int) {
    ++sleeps;
    if (release_on_sleep != nullptr) release_on_sleep->release();
}

TEST_F(ByteStream, ALockedFileIsTriedRepeatCountTimes) {
    const std::string path = dir_.write("locked", "data\n");
    os_environment.centi_sleep_routine = counting_sleep;
    settings({{"REPEAT_COUNT", "3"}, {"SLEEP_TIME", "1"}});
    {
        LockHolder holder(path, F_WRLCK);
        ASSERT_TRUE(holder.ready());
        sleeps = 0;
        EXPECT_EQ(open_read(path, 1), 0);
        EXPECT_EQ(sleeps.load(), 2) << "three attempts, a sleep between each";
        const std::string text = error_text();
        // POSIX lets fcntl report a conflicting lock with either error, so both texts are
        // accepted.
        EXPECT_TRUE(text == std::string("OS_OPEN_FILE_READ failed - ") + strerror(EAGAIN) ||
                    text == std::string("OS_OPEN_FILE_READ failed - ") + strerror(EACCES))
            << text;
        // Getting number 1 also shows that the refused open gave its channel back.
        EXPECT_EQ(open_read(path, 0), 1) << "a shared open does not wait for the lock";
        int32_t one = 1;
        bs_close_read(&one, 0);
    }
    {
        // Let go during the first sleep: the second attempt opens the file.
        LockHolder holder(path, F_WRLCK);
        ASSERT_TRUE(holder.ready());
        // Set just for this one open and cleared straight after it, since holder is a local and
        // the pointer must not outlive it. The first attempt fails, the sleep lets the lock go and
        // the second attempt succeeds, which makes one sleep although three attempts are allowed.
        release_on_sleep = &holder;
        sleeps = 0;
        int32_t ch = open_read(path, 1);
        release_on_sleep = nullptr;
        EXPECT_NE(ch, 0) << error_text();
        EXPECT_EQ(sleeps.load(), 1);
        if (ch != 0) bs_close_read(&ch, 0);
    }
    {
        // REPEAT_COUNT 0 is one attempt; no sleep with SLEEP_TIME 0.
        settings({{"REPEAT_COUNT", "0"}, {"SLEEP_TIME", "0"}});
        LockHolder holder(path, F_WRLCK);
        ASSERT_TRUE(holder.ready());
        sleeps = 0;
        EXPECT_EQ(open_read(path, 1), 0);
        EXPECT_EQ(sleeps.load(), 0);
    }
    // Leaves the field null, so counting_sleep is not called by what runs after this test.
    os_environment.centi_sleep_routine = nullptr;
}

TEST_F(ByteStream, WildcardSearches) {
    for (const char *name : {"rep1.txt", "rep2.log", "Rep3.TXT", "other.txt"}) dir_.write(std::string("d/") + name, "x");
    auto search = [&](const std::string &start, const std::string &pattern) {
        // A set, because a directory yields its names in no fixed order.
        std::set<std::string> found;
        int32_t ch = 0;
        // The name goes in as the start of the search and comes back as the path found; ch carries
        // the search from one call to the next and starts at 0 for a new one.
        vstring name = vs(start), pat = vs(pattern);
        while (bs_wild(&ch, &name, &pat) == 1) {
            EXPECT_NE(ch, 0);
            // The 3 stands for "/d/", so what is left of the path is the bare file name.
            found.insert(str(name).substr(dir_.path().size() + 3));
        }
        EXPECT_EQ(ch, 0) << "the finished search frees its channel";
        return found;
    };
    const std::string d = dir_.path() + "/d/";
    // A start without a wildcard works as a prefix, and case counts here: "rep" does not find
    // Rep3.TXT.
    EXPECT_EQ(search(d + "rep", ""), (std::set<std::string>{"rep1.txt", "rep2.log"}));
    // A file has to fit both start and pattern: rep2.log fits the start but not "*.txt".
    EXPECT_EQ(search(d + "rep", "*.txt"), (std::set<std::string>{"rep1.txt"}));
    EXPECT_EQ(search(d + "*.txt", ""), (std::set<std::string>{"rep1.txt", "other.txt"}));
    EXPECT_EQ(search(d + "*", "*/rep*.TXT"), (std::set<std::string>{"rep1.txt", "Rep3.TXT"})) << "case ignored";
    EXPECT_EQ(search(d + "none", ""), std::set<std::string>{});
}

TEST_F(ByteStream, RenameDeleteAndDisplay) {
    const std::string from = dir_.write("old", "content");
    vstring a = vs(from), b = vs(dir_.file("new"));
    EXPECT_EQ(bs_rename(0, &a, &b), 1);
    EXPECT_EQ(vorl::test::read_file(dir_.file("new")), "content");
    EXPECT_EQ(bs_rename(0, &a, &b), 0) << "the old name is gone";
    EXPECT_EQ(bs_delete(0, &b), 1);
    EXPECT_NE(access(dir_.file("new").c_str(), F_OK), 0);
    vstring type, subtype;
    // A non-null value that is not dereferenced here; the null expected below can then come only
    // from the call.
    option *params = reinterpret_cast<option *>(1);
    EXPECT_EQ(bs_display(0, &type, &subtype, &params), 1);
    EXPECT_EQ(str(type) + "/" + str(subtype), "APPLICATION/OCTET-STREAM");
    EXPECT_EQ(params, nullptr);
}

TEST_F(ByteStream, OtherAccessMethodsRefuseWithTheReason) {
    settings({{"ACCESS_METHOD", "2"}});
    const std::string path = dir_.write("m", "data\n");
    int32_t ch = 0;
    vstring name = vs(path);
    EXPECT_EQ(bs_open_read(&ch, &name, bs_term_LF, 0), 0);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(error_text(), "Open for reading refused: access method 2 transfers no data");
    vstring out = vs(dir_.file("out"));
    EXPECT_EQ(bs_open_write(&ch, &out, bs_term_LF, 0), 0) << "never a success that discards the data";
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(error_text(), "Open for writing refused: access method 2 transfers no data");
    EXPECT_NE(access(dir_.file("out").c_str(), F_OK), 0);
    // Under this access method the delete answers 0 and returns, whereas a delete that fails under
    // the default one takes the fatal exit, as the next test shows.
    EXPECT_EQ(bs_delete(0, &name), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "nothing deleted";
    EXPECT_EQ(bs_wild(&ch, &name, nullptr), 0);
    EXPECT_EQ(bs_new_channel(bs_state_reading), 1) << "every channel was given back";
}

TEST_F(ByteStream, FaultsOfUseReachTheRecoveryPoint) {
    const std::string path = dir_.write("f", "line\n");
    // Stays open through all the cases as the busy channel. Its one line is left unread until the
    // end, where it proves that none of the faults disturbed the channel.
    const int32_t reading = open_read(path);
    ASSERT_EQ(reading, 1);
    vstring name = vs(path);
    vstring missing = vs(dir_.file("no/such/dir/file"));
    struct Case {
        const char *what;
        std::function<void()> body;
        // The fixed end of the message. Faults of use end in an empty line; failed system calls
        // give the error number and its text instead.
        std::string tail;
    } const cases[] = {
        {"reading on a busy channel",
         [&] {
             // A nonzero number asks for that very channel, which is in use; with 0 the open would
             // look for a free one. The copy keeps the call away from the const original.
             int32_t ch = reading;
             bs_open_read(&ch, &name, bs_term_LF, 0);
         },
         "Attempt to read file on open channel.\n\n"},
        {"writing on a busy channel",
         [&] {
             int32_t ch = reading;
             bs_open_write(&ch, &name, bs_term_LF, 0);
         },
         "Attempt to write file on open channel.\n\n"},
        {"closing an unopened channel",
         [&] {
             int32_t ch = 5;
             bs_close_read(&ch, 0);
         },
         "Attempt to close unopened file.\n\n"},
        {"closing a reader as a writer",
         [&] {
             int32_t ch = reading;
             bs_close_write(&ch);
         },
         "Attempt to close unopened file.\n\n"},
        {"searching on a reading channel",
         [&] {
             int32_t ch = reading;
             bs_wild(&ch, &name, nullptr);
         },
         "Attempt to wildcard on open channel.\n\n"},
        {"reading a channel not open",
         [&] {
             vstring line;
             bs_rtxt(9, &line);
         },
         "Attempt to read file on unopened channel.\n\n"},
        {"writing on a reader",
         [&] { bs_wbin(reading, &name); },
         "Attempt to write file on unopened channel.\n\n"},
        {"a number beyond 16",
         [&] {
             vstring line;
             bs_rtxt(17, &line);
         },
         "Invalid byte stream channel.\n\n"},
        {"a file that cannot be written",
         [&] {
             int32_t ch = 0;
             bs_open_write(&ch, &missing, bs_term_LF, 0);
         },
         std::string("OS_OPEN_FILE_WRITE failed (2) -- ") + strerror(ENOENT) + ".\n"},
        {"a delete that fails",
         [&] { bs_delete(0, &missing); },
         std::string("File delete failed (2) -- ") + strerror(ENOENT) + ".\n"},
        {"an access method out of range", [&] { settings({{"ACCESS_METHOD", "5"}}); },
         "Invalid ACCESS_METHOD specified.\n\n"},
        {"an access method that is no number", [&] { settings({{"ACCESS_METHOD", "two"}}); },
         "Invalid ACCESS_METHOD specified.\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = fatal_text(c.body);
        EXPECT_TRUE(ends_with(text, c.tail)) << text;
        EXPECT_EQ(text[0], '\n') << "a line feed and a time stamp first";
    }
    vstring line;
    EXPECT_EQ(bs_rtxt(reading, &line), 1) << "the busy channel is untouched";
    EXPECT_EQ(str(line), "line");
    // Number 1 is still held by reading, so 2 is the first free one. A failed open that kept its
    // channel would push this number up.
    EXPECT_EQ(bs_new_channel(bs_state_wildcard), 2) << "no channel was lost on the way";
}

TEST_F(ByteStream, AFailedReadIsNeverTheEnd) {
    // A directory opens but every read fails; /proc/self/mem fails its
    // first read with EIO.  Neither may read as an empty file.
    struct Case {
        // A directory can be opened for reading on Linux, but read gives EISDIR. Reading
        // /proc/self/mem starts at address 0, which is not mapped, and so gives EIO.
        std::string path;
        int err;
    } const cases[] = {{dir_.path(), EISDIR}, {"/proc/self/mem", EIO}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int32_t ch = open_read(c.path);
        ASSERT_NE(ch, 0) << error_text();
        const std::string text = fatal_text([&] {
            vstring line;
            bs_rtxt(ch, &line);
        });
        EXPECT_TRUE(ends_with(text, "OS_READ_FILE failed (" + std::to_string(c.err) + ") -- " + strerror(c.err) + ".\n"))
            << text;
        // The fatal exit of a failed read leaves the channel open, so it still has to be closed
        // here.
        bs_close_read(&ch, 0);
    }
}

TEST_F(ByteStream, AWriteFailingOnAFullFileSystemIsFatal) {
    // A 16 KiB tmpfs in a private mount namespace of a child process.
    int report[2];
    // A failed expectation in the child would not reach the parent's test result, so the child
    // sends its findings as text through this pipe and the parent judges them.
    ASSERT_EQ(pipe(report), 0);
    const std::string mnt = dir_.file("small");
    mkdir(mnt.c_str(), 0700);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        auto say = [&](const std::string &s) {
            (void)!write(report[1], s.data(), s.size());
            // Leaves without running the destructors and exit handlers the child has copied from
            // the parent.
            _exit(0);
        };
        // Needs a privilege the test may not have; the SKIP text makes the parent skip the test
        // instead of failing it.
        if (unshare(CLONE_NEWNS) != 0) say(std::string("SKIP unshare: ") + strerror(errno));
        // Making the mounts private has to come first, or the tmpfs could spread to the namespace
        // the parent lives in.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
            say(std::string("SKIP mount: ") + strerror(errno));
        vorl::test::debug_capture capture;
        std::string result;
        for (int closing = 0; closing < 2; ++closing) {
            // Mid-stream (a full buffer written out), then at the close: the
            // file ends on a page and the fill file takes the rest, so the
            // final write needs a page that is not there.
            int32_t ch = 0;
            vstring name = vs(mnt + "/f" + std::to_string(closing));
            // Gives back the space the first round used up; otherwise the second round would
            // already fail in mid-stream and not at its close.
            if (closing) unlink((mnt + "/f0").c_str());
            // ch is captured by reference, so the number it had when the fatal exit struck can
            // still be read afterwards.
            const int unwound = vorl::os::with_recovery_point([&] {
                bs_open_write(&ch, &name, bs_term_none, 0);
                bigvstring page;
                vorl::cs_set_bytes(&page, std::string(8192, 'z').data(), 8192);
                vstring tail = vs(std::string(100, 't'));
                // Ten pieces of 8192 are 81920 bytes, far above the 16384 there are, so the first
                // round fails inside this loop. The single piece of the second round fits, and the
                // 100 bytes of tail wait in the buffer for the close.
                for (int i = 0; i < (closing ? 1 : 10); ++i) bs_bigwbin(ch, &page);
                bs_wbin(ch, &tail);
                if (closing) {
                    int fill = open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
                    std::string block(4096, 'f');
                    // Ends when write returns -1 for want of space, so no page is left for the
                    // tail.
                    while (write(fill, block.data(), block.size()) > 0) {
                    }
                    close(fill);
                }
                bs_close_write(&ch);
            });
            // A failure mid-stream leaves the channel to its owner, who
            // closes it; a failure at the close has freed it already.
            result += std::to_string(unwound) + std::to_string(ch) + " ";
            if (ch != 0) bs_close_write(&ch);
            // Asking with bs_state_unused shows that 1 is free without holding it; the second
            // round expects to get 1 again.
            result += bs_new_channel(bs_state_unused) == 1 ? "free " : "held ";
        }
        say(result + capture.text());
    }
    // The parent's own copy of the write end must be closed first, or the read loop would never
    // see the end of the pipe.
    close(report[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(report[0]);
    // Waiting comes after the pipe is drained: a child with more text than the pipe holds would
    // block in write, and each would wait for the other.
    waitpid(pid, nullptr, 0);
    if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << out;
    // Each round gives eight characters: 1 for the fatal exit, the channel number after it, then
    // "free ". The first round still has channel 1, the second has 0 because the close freed it.
    EXPECT_EQ(out.substr(0, 16), "11 free 10 free ") << out;
    const std::string want = std::string("OS_WRITE_FILE failed (28) -- ") + strerror(ENOSPC) + ".\n";
    size_t first = out.find(want);
    ASSERT_NE(first, std::string::npos) << out;
    // The search goes on behind the first hit, as the message must appear twice, once for each
    // round.
    EXPECT_NE(out.find(want, first + 1), std::string::npos) << out;
}

TEST_F(ByteStream, DebugLines) {
    // Debugging is switched on before the capture begins, so what bs_access may write is not part
    // of the text.
    settings({}, 1);
    vorl::test::debug_capture capture;
    const std::string path = dir_.write("dbg", std::string(300, 'x') + "\n");
    int32_t ch = open_read(path);
    vstring line;
    bs_rtxt(ch, &line);
    bs_close_read(&ch, 0);
    vstring pattern = vs(dir_.path() + "/d");
    // The close has set ch back to 0, so the search takes a free channel and gets 1 again. The
    // "/d*" expected below shows the star put behind a start that has no wildcard.
    bs_wild(&ch, &pattern, nullptr);
    const std::string text = capture.text();
    for (const std::string &want :
         {"Opening file \"" + path + "\" for reading on channel 1\n", std::string("bs_rtxt: 252 reached, rest truncated.\n"),
          "Closing file \"" + path + "\" for reading on channel 1\n",
          "Search for file \"" + dir_.path() + "/d*\" on channel 1\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
}

}  // namespace
