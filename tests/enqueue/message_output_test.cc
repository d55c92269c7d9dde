// message_output_test.cc - the message file writer: line ends and whole
// blocks, names in the channel queues, files that are never seen before
// they are whole (threads, kills at every step, write and sync failures,
// the system calls under FSYNC), and the recipient trees' print and
// flatten.
//
// The installation is site-a with a main configuration of its own (three
// channels, one with numbered subdirectories) and BUFFER_SIZE 512, so a
// small message already spans several blocks.  Files are read back
// byte for byte; the order of the system calls is what strace(1) shows.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "enqueue/context_internal.h"
#include "os/fixed_paths.h"
#include "support/debug_capture.h"
#include "support/msgfile_check.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "support/traced_child.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/os/environment.h"
#include "vorl/os/search.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::Installation;
using vorl::test::read_file;

// The expected sizes in the tests are computed from this value, so it must equal the default block
// of start_installation; SetUp checks that the library's own buffer size agrees.
constexpr int32_t kBlock = 512;

// ---- the installation ----

std::string main_configuration() {
    // The "\n" that opens a literal makes the blank line that ends the rewrite rule or the channel
    // block before it. Of the channels, beta alone has numbered subdirectories.
    return "out.test $U@out.test\n"
           "\nl\nout.test\n"
           "\nalpha\nalpha.out.test\n"
           "\nbeta subdirs 4\nbeta.out.test\n"
           "\ngamma\ngamma.out.test\n";
}

// Site-a with the channels above, laid out once per process: the queue
// directory's name is translated once and kept.
Installation &installation() {
    static Installation inst;
    // The initialiser of a function static runs once, at the first call, so later calls get the
    // same directories back. The test configuration is written after the site is laid out, so it
    // is the one that stands.
    static const bool laid = [] {
        unsetenv("VORL_CONFIG_DATA");
        inst.lay_site_a();
        inst.write_table("vorl.cnf", main_configuration());
        return true;
    }();
    (void)laid;
    return inst;
}

// Starts the configuration with BUFFER_SIZE (512 unless asked) and FSYNC
// as asked.
::testing::AssertionResult start_installation(bool fsync, int32_t block = 512) {
    Installation &inst = installation();
    // Being static, this keeps the text of option.dat as it was before the first append. A later
    // start builds on that text again, so its file holds one added BUFFER_SIZE and FSYNC pair
    // instead of one for each earlier start.
    static const std::string options = read_file(inst.table() + "/option.dat");
    inst.write_table("option.dat", options + "BUFFER_SIZE=" + std::to_string(block) + "\nFSYNC=" +
                                       (fsync ? "1" : "0") + "\n");
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    // Tailor options held from an earlier start are dropped and the pointer cleared once the new
    // path is set, so that no values from the former file are carried into this start.
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    return vorl::test::start_configuration();
}

// Table indexes run from 1 to channel_table_use inclusive. A channel code is blank-padded with no
// closing NUL, so it is cut at its first blank; a code that fills the field is compared whole. The
// result belongs to the current configuration, so look the channel up again after a restart.
const mm_channel *channel_named(const std::string &name) {
    for (int32_t i = 1; mm_master_table != nullptr && i <= mm_master_table->channel_table_use; ++i) {
        const mm_channel *ch = channel_index_to_ptr(i);
        const std::string code(ch->chancode, sizeof ch->chancode);
        if (code.substr(0, code.find(' ')) == name) return ch;
    }
    return nullptr;
}

// The length is counted, so NUL bytes survive; a negative length gives an empty string instead of
// a huge size.
std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(std::max(v.length, 0))); }

// lstat does not follow a symbolic link, so a dangling link counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Returns -1 when there is no such file, which keeps that case apart from an empty file's 0.
off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Every file below dir, as paths.
std::vector<std::string> files_below(const std::string &dir) {
    // The error code forms do not throw when the iterator is opened or advanced: a directory that
    // does not exist gives an empty list. The result is sorted because directory order is
    // unspecified.
    std::vector<std::string> all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_directory()) all.push_back(it->path().string());
    std::sort(all.begin(), all.end());
    return all;
}

// The readers' pattern: a name ending in "." and two characters.
bool message_name(const std::string &path) { return path.size() >= 3 && path[path.size() - 3] == '.'; }

// The length test comes first; without it the subtraction would wrap round for a string shorter
// than the tail.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- a little message file ----

// The boundary line of every test message: 0x01 0x01, "Boundary_(ID_",
// 22 base64 characters and ")", 38 bytes.
const std::string kBoundary = std::string("\x01\x01") + "Boundary_(ID_" + "q7Yd+2vLk0Rw9ZbXcE4/Tg" + ")";

// With flags 0 the writer ends the line with CR LF; with 1 it adds no line end, so the next line
// continues this one.
struct Line {
    std::string text;
    da_flags flags;
};

struct Message {
    std::vector<Line> lines;
    std::string bytes;  // what the file must hold
};

// Message number id: envelope, two recipients, boundary, header, empty
// line, a body of about body_bytes, boundary.  Its number is in the "h;"
// line, so a file tells which message it must be.
Message little_message(int id, size_t body_bytes) {
    // The result depends on the two arguments alone. A test can therefore read the number out of a
    // file, build the same message again and compare every byte, with no record of what the writer
    // was given. The flags are 0 throughout, hence the CR LF after each line in bytes.
    Message m;
    auto add = [&](const std::string &t) { m.lines.push_back({t, 0}); };
    add("t;1767225600");
    add("u;tester");
    add("c;alpha");
    add("h;<" + std::to_string(id) + "@out.test>");
    add("m;sender@out.test");
    add("first" + std::to_string(id) + "@out.test");
    add("second@out.test");
    add(kBoundary);
    add("Received: from out.test by alpha.out.test; Thu, 1 Jan 2026 00:00:00 +0000");
    add("Message-id: <" + std::to_string(id) + "@out.test>");
    add("Subject: message " + std::to_string(id));
    add("");
    for (size_t n = 0, k = 0; n < body_bytes; ++k) {
        std::string line = "line " + std::to_string(k) + " of message " + std::to_string(id) + " ";
        // Resizing pads the text with a letter or cuts it. For 300 body bytes, four lines of 70
        // characters count 72 each with their line ends, 288 together; 12 remain, so the last line
        // gets 13 characters and the body ends at 303. The body is thus up to three bytes longer
        // than asked, and the length is at least 2, so the loop ends.
        line.resize(std::min<size_t>(70, body_bytes - n + 1), static_cast<char>('a' + k % 26));
        n += line.size() + 2;
        add(line);
    }
    add(kBoundary);
    for (const Line &l : m.lines) m.bytes += l.text + "\r\n";
    return m;
}

// The number in a file's "h;" line; -1 when there is none.
int message_number(const std::string &bytes) {
    // The search includes the line end before "h;<", so the line must not be the first of the
    // file; little_message puts three lines before it. The 5 skips CR, LF and "h;<", and atoi
    // stops at the "@".
    const size_t at = bytes.find("\r\nh;<");
    return at == std::string::npos ? -1 : atoi(bytes.c_str() + at + 5);
}

void write_lines(mm_context *c, const std::vector<Line> &lines) {
    for (const Line &l : lines)
        mmc_write_line(c, MM_FILE_BUFFER, l.text.data(), static_cast<int32_t>(l.text.size()), l.flags);
}

// After a failed creation the name is empty and error holds the creation's error. After a failed
// naming the name is still filled in, so test named before using it.
struct Written {
    bool named = false;
    std::string name;
    int32_t error = 0;
};

// One whole submission of lines: create, write, close, name.
Written submit(mm_context *c, const mm_channel *ch, const std::vector<Line> &lines, bool held = false) {
    Written w;
    int32_t sub = 0, e1 = 0, e2 = 0;
    // The order matters: creation opens the temporary file, closing writes out what is left in the
    // block, and naming gives the finished file its final name. A failed creation returns before
    // any line is written.
    if (!mmc_create_message(c, ch, held, 4, &sub, &e1, &e2)) {
        w.error = e1;
        return w;
    }
    write_lines(c, lines);
    mmc_close_line(c, MM_FILE_BUFFER);
    w.named = mmc_name_message(c, ch, held, sub, &w.error);
    // Read after naming, because a clash makes mmc_name_message take another name than the one set
    // at creation.
    w.name = text(c->mm_filename);
    return w;
}

class MessageOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        // Plugged before the configuration and the context are made and unplugged last in
        // TearDown, so the same mutexes serve from the first use of the library to its end.
        vorl::test::posix_mutexes::plug();  // threads share the library's caches
        ASSERT_TRUE(start_installation(fsync_));
        // Proves that the options written to option.dat took effect; the block sizes expected by
        // the tests would mean nothing otherwise.
        ASSERT_EQ(vorl::enqueue::buffer_size(), kBlock);
        ASSERT_EQ(os_environment.mm_fsync, fsync_ ? TRUE : FALSE);
        for (const char *name : {"alpha", "beta", "gamma"}) ASSERT_NE(channel_named(name), nullptr) << name;
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        alpha_ = channel_named("alpha");
        // With its directory in place, alpha's first attempt succeeds and its names end in ".00".
        // The directories of beta and gamma are left out, for the tests in which an attempt must
        // make them.
        fs::create_directories(dir("alpha"));
    }
    void TearDown() override {
        // The context goes before the configuration it was used with.
        mmc_sbend(&c_);
        mm_end(TRUE);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
        // The installation is shared by the tests of this process, so the queues are emptied here;
        // the file counts and the ".01" endings depend on starting without leftovers.
        for (const char *name : {"alpha", "beta", "gamma"}) fs::remove_all(dir(name));
        vorl::test::posix_mutexes::unplug();
    }
    std::string dir(const std::string &channel) const { return inst_.queue() + "/" + channel; }

    bool fsync_ = false;
    Installation &inst_ = installation();
    mm_context *c_ = nullptr;
    const mm_channel *alpha_ = nullptr;
};

// ---- the line writer ----

TEST_F(MessageOutput, LineEndsAndTheDroppedLineFeed) {
    // The cases show that one trailing line feed is dropped whatever the flags, and that CR LF is
    // added only with flags 0. The NUL case gives explicit lengths, since a plain literal would
    // end at the NUL.
    struct Case {
        std::vector<Line> lines;
        std::string file;
    } cases[] = {
        {{{"abc\n", 0}}, "abc\r\n"},
        {{{"abc\n", 1}}, "abc"},
        {{{"", 0}}, "\r\n"},
        {{{"abc\n\n", 0}}, "abc\n\r\n"},  // one line feed only
        {{{"ab", 1}, {"cd", 0}, {"ef\n", 0}}, "abcd\r\nef\r\n"},
        {{{std::string("a\0b", 3), 0}}, std::string("a\0b\r\n", 5)},
    };
    for (const Case &k : cases) {
        const Written w = submit(c_, alpha_, k.lines);
        ASSERT_TRUE(w.named) << w.error;
        EXPECT_EQ(read_file(w.name), k.file) << w.name;
    }
}

// Bytes stay in the block until one more byte needs room: a line that
// exactly fills the block writes nothing, the next byte writes the whole
// block in one go.
TEST_F(MessageOutput, TheBlockIsWrittenWholeWhenTheNextByteNeedsRoom) {
    int32_t sub = 0, e1 = 0, e2 = 0;
    ASSERT_TRUE(mmc_create_message(c_, alpha_, FALSE, 1, &sub, &e1, &e2)) << e1;
    const std::string temporary = text(c_->mm_temporary_name);
    ASSERT_TRUE(ends_with(temporary, ".tmp")) << temporary;
    // The lengths leave no gap: 100 characters and CR LF make 102 bytes, 408 and CR LF make 410,
    // together 512. The single "y" then forces the first write and stays alone in the block; 511
    // more fill it, and "w" forces the second write at 1024 bytes.
    const std::string first(100, 'f'), fill(kBlock - 102 - 2, 'g'), more(kBlock - 1, 'z');
    struct Step {
        std::string line;
        da_flags flags;
        off_t on_disk;
    } steps[] = {
        {first, 0, 0}, {fill, 0, 0},  // 102 + 410 bytes: the block is full
        {"y", 1, kBlock},             // the next byte writes it
        {more, 1, kBlock},            // full again
        {"w", 1, 2 * kBlock},
    };
    std::string expected;
    for (const Step &s : steps) {
        mmc_write_line(c_, MM_FILE_BUFFER, s.line.data(), static_cast<int32_t>(s.line.size()), s.flags);
        expected += s.line + (s.flags == 0 ? "\r\n" : "");
        // The size is taken before closing, while it shows full blocks alone. The last byte
        // reaches the disk in mmc_close_line, which brings the file to 1025 bytes.
        EXPECT_EQ(size_of(temporary), s.on_disk) << s.line.size();
    }
    mmc_close_line(c_, MM_FILE_BUFFER);
    EXPECT_FALSE(c_->mm_output_error);
    EXPECT_EQ(read_file(temporary), expected);
    int32_t err = 0;
    ASSERT_TRUE(mmc_name_message(c_, alpha_, FALSE, sub, &err)) << err;
    EXPECT_EQ(read_file(text(c_->mm_filename)), expected);
    EXPECT_FALSE(exists(temporary));
}

// A context made under a smaller BUFFER_SIZE than the configuration
// started since: its block is never overrun, within a file nor after, and
// the next file gets a block of the new size.
TEST_F(MessageOutput, ABlockFromASmallerBufferSizeIsNeverOverrun) {
    const Message m = little_message(6, 6000);
    int32_t sub = 0, e1 = 0, e2 = 0;
    ASSERT_TRUE(mmc_create_message(c_, alpha_, FALSE, 4, &sub, &e1, &e2));
    // Ten lines take the message to its Message-id line, 243 bytes in all. That is less than one
    // block of 512, so they are still in memory when the configuration is ended and replaced.
    write_lines(c_, {m.lines.begin(), m.lines.begin() + 10});
    mm_end(TRUE);
    ASSERT_TRUE(start_installation(false, 2048));
    // mm_end ended the configuration the old pointer came from, so the channel is looked up again
    // before it is used for naming.
    alpha_ = channel_named("alpha");
    write_lines(c_, {m.lines.begin() + 10, m.lines.end()});
    mmc_close_line(c_, MM_FILE_BUFFER);
    int32_t err = 0;
    ASSERT_TRUE(mmc_name_message(c_, alpha_, FALSE, sub, &err)) << err;
    EXPECT_EQ(read_file(text(c_->mm_filename)), m.bytes);

    ASSERT_TRUE(mmc_create_message(c_, alpha_, FALSE, 4, &sub, &e1, &e2));
    const std::string temporary = text(c_->mm_temporary_name);
    const std::string line(2047, 'x');
    mmc_write_line(c_, MM_FILE_BUFFER, line.data(), static_cast<int32_t>(line.size()), 0);
    EXPECT_EQ(size_of(temporary), 2048) << "a block of the new size";
    mmc_delete_line(c_);
    EXPECT_FALSE(exists(temporary));
}

// ---- names ----

TEST_F(MessageOutput, NamesInTheChannelQueues) {
    const Message m = little_message(1, 300);
    const std::regex unique("ZZ[0-9A-Z]{14}");
    // An ASSERT inside this lambda leaves the lambda alone, so the later submissions still run.
    // The part before the suffix must be sixteen characters: "ZZ" and fourteen digits or capitals.
    auto check = [&](const Written &w, const std::string &directory, const std::string &suffix) {
        ASSERT_TRUE(w.named) << w.error;
        const fs::path p(w.name);
        EXPECT_EQ(p.parent_path().string(), directory);
        const std::string leaf = p.filename().string();
        EXPECT_TRUE(ends_with(leaf, suffix)) << leaf;
        EXPECT_TRUE(std::regex_match(leaf.substr(0, leaf.size() - suffix.size()), unique)) << leaf;
        EXPECT_EQ(read_file(w.name), m.bytes);
    };
    check(submit(c_, alpha_, m.lines), dir("alpha"), ".00");
    check(submit(c_, alpha_, m.lines, true), dir("alpha"), ".HELD");

    // No directory yet: the second attempt makes it.
    const mm_channel *gamma = channel_named("gamma");
    // A directory left by another test would let the first attempt succeed, and the name would end
    // in ".00" instead of ".01".
    ASSERT_FALSE(exists(dir("gamma")));
    check(submit(c_, gamma, m.lines), dir("gamma"), ".01");
    check(submit(c_, gamma, m.lines), dir("gamma"), ".00");

    // subdirs 4: numbered subdirectories 000 to 003, made when an attempt
    // finds its own missing (each attempt picks one by its new name).
    const mm_channel *beta = channel_named("beta");
    std::set<std::string> used;
    for (int i = 0; i < 40; ++i) {
        const Written w = submit(c_, beta, m.lines);
        ASSERT_TRUE(w.named) << w.error;
        const std::string sub = fs::path(w.name).parent_path().filename().string();
        EXPECT_TRUE(std::regex_match(sub, std::regex("00[0-3]"))) << w.name;
        used.insert(sub);
        // A name ends in ".01" when its first attempt found no subdirectory and in ".00"
        // otherwise; any further attempt would fail the check. Because the new name picks the
        // subdirectory, the test asks for more than one of the four in use, not for all of them.
        check(w, dir("beta") + "/" + sub, ends_with(w.name, ".01") ? ".01" : ".00");
    }
    EXPECT_GT(used.size(), 1u);
    EXPECT_TRUE(files_below(dir("beta")).size() == 40u);
    for (const std::string &f : files_below(inst_.queue())) EXPECT_FALSE(ends_with(f, ".tmp")) << f;
}

// Until it is named the file exists only as its temporary, which neither
// the readers' pattern nor the queue scan takes.
TEST_F(MessageOutput, NothingUnderTheFinalNameBeforeNaming) {
    const Message m = little_message(2, 2000);
    int32_t sub = 0, e1 = 0, e2 = 0;
    ASSERT_TRUE(mmc_create_message(c_, alpha_, FALSE, 4, &sub, &e1, &e2));
    const std::string final_name = text(c_->mm_filename), temporary = text(c_->mm_temporary_name);
    // The temporary lies in the same directory as the final name, so giving the name is a rename
    // within one file system.
    EXPECT_EQ(temporary, final_name + ".tmp");
    // Scans alpha's queue as a queue reader does. The channel code is filled with blanks to the
    // field's width first, and the scan is closed after the loop so that the second call starts
    // afresh.
    auto scanned = [] {
        std::vector<std::string> got;
        ch_chancode code;
        memset(code, ' ', sizeof code);
        memcpy(code, "alpha", 5);
        os_qu_init_dir(code);
        vstring name;
        os_system_time created, expires;
        while (os_qu_get_dir(nullptr, &name, &created, &expires, nullptr, nullptr) == 0) got.push_back(text(name));
        os_qu_close_dir();
        return got;
    };
    write_lines(c_, m.lines);
    EXPECT_FALSE(exists(final_name));
    mmc_close_line(c_, MM_FILE_BUFFER);
    EXPECT_FALSE(exists(final_name));
    EXPECT_EQ(read_file(temporary), m.bytes);
    EXPECT_TRUE(scanned().empty());
    int32_t err = 0;
    ASSERT_TRUE(mmc_name_message(c_, alpha_, FALSE, sub, &err)) << err;
    EXPECT_EQ(text(c_->mm_filename), final_name);
    EXPECT_FALSE(exists(temporary));
    EXPECT_EQ(scanned(), std::vector<std::string>{final_name});
}

// A file in the way of the final name is never replaced: the message
// takes the next name.
TEST_F(MessageOutput, AClashAtNamingTakesANewName) {
    const Message m = little_message(3, 700);
    int32_t sub = 0, e1 = 0, e2 = 0;
    ASSERT_TRUE(mmc_create_message(c_, alpha_, FALSE, 4, &sub, &e1, &e2));
    // The final name is known from creation on. The other file is put there after closing, so the
    // clash arises at the naming step and not when the temporary is made.
    const std::string taken = text(c_->mm_filename);
    write_lines(c_, m.lines);
    mmc_close_line(c_, MM_FILE_BUFFER);
    {
        std::ofstream other(taken, std::ios::binary);
        other << "another writer's file";
    }
    int32_t err = 0;
    ASSERT_TRUE(mmc_name_message(c_, alpha_, FALSE, sub, &err)) << err;
    const std::string name = text(c_->mm_filename);
    EXPECT_NE(name, taken);
    EXPECT_TRUE(ends_with(name, ".01")) << name;
    EXPECT_EQ(fs::path(name).parent_path(), fs::path(taken).parent_path());
    EXPECT_EQ(read_file(taken), "another writer's file");
    EXPECT_EQ(read_file(name), m.bytes);
    // The two files are the other writer's and the message; a temporary left behind would make
    // three.
    EXPECT_EQ(files_below(dir("alpha")).size(), 2u);
}

// ---- threads ----

TEST_F(MessageOutput, EightThreadsWriteAThousandFilesEach) {
    constexpr int kThreads = 8, kFiles = 1000;
    // The outer vector has its full size before a thread starts and each thread appends to its own
    // element, so no lock is needed. The results are checked after the joins, on the main thread.
    std::vector<std::vector<Written>> written(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            mm_context *c = nullptr;
            mmc_sbinit(&c);
            for (int i = 0; i < kFiles; ++i) {
                // The numbers run from 0 to 7999 without a repeat, and the body from 100 to 1499
                // bytes, so the messages span one to four blocks and a mix-up between threads
                // would show in the contents.
                const int id = t * kFiles + i;
                written[t].push_back(submit(c, alpha_, little_message(id, 100 + id % 1400).lines));
            }
            mmc_sbend(&c);
        });
    for (auto &th : threads) th.join();
    std::set<std::string> names;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; ++i) {
            const Written &w = written[t][i];
            ASSERT_TRUE(w.named) << t << "/" << i << ": " << w.error;
            // insert reports false for a name already present, which would mean that two
            // submissions were given the same one.
            EXPECT_TRUE(names.insert(w.name).second) << w.name;
            const int id = t * kFiles + i;
            EXPECT_EQ(read_file(w.name), little_message(id, 100 + id % 1400).bytes) << w.name;
        }
    EXPECT_EQ(files_below(dir("alpha")).size(), static_cast<size_t>(kThreads * kFiles));
    EXPECT_TRUE(vorl::test::msgfile_check_tree(dir("alpha")));
}

// ---- crash safety ----

// What a crash left in dir: every file under a message name is a whole
// message, and the independent reader takes each; a temporary holds at
// most the start of one.
void expect_only_whole_messages(const std::string &dir, size_t body_bytes, int *whole) {
    *whole = 0;
    // A kill during the first message can leave nothing named, so the independent reader is asked
    // only when there is something for it to read.
    if (!vorl::test::msgfile_names(dir).empty()) {
        EXPECT_TRUE(vorl::test::msgfile_check_tree(dir));
    }
    for (const std::string &f : files_below(dir)) {
        const std::string bytes = read_file(f);
        const int id = message_number(bytes);
        if (message_name(f)) {
            ASSERT_GE(id, 0) << f;
            // The body size must follow the same formula as in start_writer. The remainder is
            // taken before the sum: for message 30, 1110 % 800 is 310, added to body_bytes.
            EXPECT_EQ(bytes, little_message(id, body_bytes + id * 37 % 800).bytes) << f;
            EXPECT_TRUE(ends_with(bytes, kBoundary + "\r\n")) << f;
            ++*whole;
        } else {
            ASSERT_TRUE(ends_with(f, ".tmp")) << f;
            if (id < 0) continue;  // not even the envelope yet
            const std::string expected = little_message(id, body_bytes + id * 37 % 800).bytes;
            // Comparing with a prefix of the same length also accepts a complete temporary, left
            // by a kill between closing and naming. A file longer than its message fails, as
            // substr stops at the end of the expected text.
            EXPECT_EQ(bytes, expected.substr(0, bytes.size())) << f;
        }
    }
}

// A child that writes messages 0 to count - 1 (each of two to five
// blocks) and exits 0, or dies at the armed crash point.
pid_t start_writer(const mm_channel *ch, int count, size_t body_bytes, const char *point, int32_t at) {
    // The parent returns at once with the child's number, or -1 if fork failed, and must wait for
    // the child itself. What follows runs in the child, which makes its own context and arms the
    // crash point for itself alone.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    if (point != nullptr) vorl::enqueue::set_crash_point(point, at);
    for (int i = 0; i < count; ++i) {
        const Written w = submit(c, ch, little_message(i, body_bytes + i * 37 % 800).lines);
        // _exit skips the static destructors and exit handlers copied from the parent, among them
        // that of the shared installation. Status 2 tells a failed submission from a death by
        // signal.
        if (!w.named) _exit(2);
    }
    _exit(0);
}

TEST_F(MessageOutput, AKillAtAnyStepLeavesOnlyWholeMessagesNamed) {
    constexpr int kMessages = 12;
    constexpr size_t kBody = 1200;  // 2.5 to 4 blocks with the envelope
    struct Case {
        const char *point;
        int32_t at;
    };
    std::vector<Case> cases = {{"create", 1}, {"create", 5}, {"write", 1},  {"write", 2}, {"write", 3},
                               {"write", 4},  {"write", 9},  {"write", 20}, {"close", 1}, {"close", 7},
                               {"name", 1},   {"name", 6}};
    std::random_device seed_source;
    // The seed goes into the trace message, so that the random cases of a failed run can be
    // repeated.
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    // "write" stands three times among the six, so about half of the random cases fall there.
    const char *points[] = {"create", "write", "write", "write", "close", "name"};
    for (int i = 0; i < 8; ++i) {
        const char *p = points[random() % 6];
        // The counts must be within the child's reach, or it would finish and exit normally.
        // Message 0 is the shortest, with 1508 bytes or three blocks, so twelve messages give at
        // least 36 block writes, more than the limit of 30; the other steps are counted up to 12,
        // once per message.
        cases.push_back({p, static_cast<int32_t>(1 + random() % (strcmp(p, "write") == 0 ? 30 : kMessages))});
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.point) + " at " + std::to_string(k.at) + ", seed " + std::to_string(seed));
        fs::remove_all(dir("alpha"));
        fs::create_directories(dir("alpha"));
        const pid_t pid = start_writer(alpha_, kMessages, kBody, k.point, k.at);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // An exit with status 0 or 2 fails here: the first means the crash point was not reached,
        // the second that a submission failed.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        int whole = 0;
        expect_only_whole_messages(dir("alpha"), kBody, &whole);
        // Holds even for a count of 12, since the kill then comes before the twelfth message has
        // its name.
        EXPECT_LT(whole, kMessages);
    }
}

// Killed from outside at a moment of its own, once some files are named.
TEST_F(MessageOutput, AKillAtARandomMomentLeavesOnlyWholeMessagesNamed) {
    constexpr size_t kBody = 3000;
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    for (int round = 0; round < 6; ++round) {
        const size_t named = 1 + random() % 40;
        SCOPED_TRACE("after " + std::to_string(named) + " files, seed " + std::to_string(seed));
        fs::remove_all(dir("alpha"));
        fs::create_directories(dir("alpha"));
        // The count of 100000 is far above the 40 files waited for at most, so the child should
        // still be writing when it is killed.
        const pid_t pid = start_writer(alpha_, 100000, kBody, nullptr, 0);
        const bool reached = vorl::test::wait_until([&] {
            size_t n = 0;
            for (const std::string &f : files_below(dir("alpha"))) n += message_name(f);
            return n >= named;
        });
        // The child is killed and waited for before the result of the wait is tested; otherwise a
        // timeout would leave it running and writing into the queue.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(reached);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        int whole = 0;
        expect_only_whole_messages(dir("alpha"), kBody, &whole);
        // More files may be named between the last count and the kill, so the number waited for is
        // a lower bound.
        EXPECT_GE(whole, static_cast<int>(named));
    }
}

// ---- failures ----

// Child results: 0 as expected, else the number of the check that failed.
enum ChildCheck { kOk = 0, kNotCreated = 10, kNoOutputError, kNoErrorNumber, kNamed, kFilesLeft };

// Runs in a child process, so it reports through its return value instead of gtest assertions. The
// order of the checks gives the first step that went wrong.
int failed_submission(mm_context *c, const mm_channel *ch, const std::string &dir, int32_t expected_errno) {
    const Message m = little_message(4, 3000);
    int32_t sub = 0, e1 = 0, e2 = 0;
    if (!mmc_create_message(c, ch, FALSE, 8, &sub, &e1, &e2)) return kNotCreated;
    write_lines(c, m.lines);
    mmc_close_line(c, MM_FILE_BUFFER);
    // Tested after closing, since the last block is written there; the writing functions give no
    // result here, so the context's flag is what tells of a failure.
    if (!c->mm_output_error) return kNoOutputError;
    if (c->mm_local_reply.os_val1 != expected_errno) return kNoErrorNumber;
    int32_t err = 0;
    if (mmc_name_message(c, ch, FALSE, sub, &err)) return kNamed;
    if (!files_below(dir).empty()) return kFilesLeft;
    return kOk;
}

TEST_F(MessageOutput, AWriteErrorLeavesNoFile) {
    const int result = vorl::test::in_child([&] {
        // By default SIGXFSZ would end the process. With it ignored, the write beyond the limit
        // fails with EFBIG, the error the test expects.
        signal(SIGXFSZ, SIG_IGN);
        // The limit of 1024 bytes lets two blocks through, and the message of more than 3000 bytes
        // fails at its third. The hard limit is lowered too, which a process without privilege
        // cannot undo, so this is done in a child.
        const struct rlimit limit = {2 * kBlock, 2 * kBlock};
        setrlimit(RLIMIT_FSIZE, &limit);
        mm_context *c = nullptr;
        mmc_sbinit(&c);
        return failed_submission(c, alpha_, dir("alpha"), EFBIG);
    });
    EXPECT_EQ(result, kOk);
    EXPECT_TRUE(files_below(dir("alpha")).empty());
}

// Under FSYNC a file whose data the system could not synchronise is not
// whole on disk: it is deleted, never named.  The child's fsync fails by
// a system call filter.
TEST_F(MessageOutput, AFailedSynchronisationLeavesNoFile) {
    const int result = vorl::test::in_child([&] {
        // This fixture starts with FSYNC=0; the setting is switched on in the child's copy of the
        // environment and the parent keeps its own.
        os_environment.mm_fsync = TRUE;
        // The filter loads the architecture first, because system call numbers depend on it: on
        // anything but x86-64 it allows the call. Then it loads the number; for fsync it falls
        // through to the EIO result, and for other calls it jumps one further to the allow
        // statement.
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        // An unprivileged process must give up new privileges before it may install a filter. The
        // filter cannot be removed again, so it is confined to the child; 99 lies outside the
        // ChildCheck values and turns into a skipped test.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return 99;
        mm_context *c = nullptr;
        mmc_sbinit(&c);
        return failed_submission(c, alpha_, dir("alpha"), EIO);
    });
    if (result == 99) GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(result, kOk);
}

// ---- FSYNC: the order of the system calls ----

class MessageOutputFsync : public MessageOutput {
  protected:
    // gtest calls SetUp after the constructor, so the value set here is already in force when the
    // configuration starts.
    MessageOutputFsync() { fsync_ = true; }
};

struct Call {
    std::string name, args;
    long result;
};

// The calls of an strace log ("name(args) = result" lines).
std::vector<Call> calls_of(const std::string &log) {
    std::vector<Call> calls;
    // The pattern allows a process number in front and error text behind the result. Log lines
    // without a complete call and result, such as exit notices, do not match and are dropped.
    const std::regex line(R"(^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+).*$)");
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) calls.push_back({m[1], m[2], std::stol(m[3])});
    }
    return calls;
}

TEST_F(MessageOutputFsync, WritesSyncNameAndDirectorySyncBeforeSuccess) {
    const std::string strace = vorl::test::find_program("strace");
    VORL_REQUIRE_PEER(!strace.empty(), "strace (Debian package strace)");
    const Message m = little_message(5, 2000);
    const std::string log = inst_.tmp() + "/strace.log";
    int status = 0;
    const bool traced = vorl::test::run_traced(
        strace, "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,link", log,
        [&] {
            mm_context *c = nullptr;
            mmc_sbinit(&c);
            const Written w = submit(c, alpha_, m.lines);
            if (!w.named) return 2;
            // A write to /dev/null leaves a mark in the trace for the moment at which a caller
            // learns of the success; the directory's synchronisation must appear before it.
            const int marker = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (write(marker, "named", 5) != 5) return 4;  // the success the caller sees
            return 0;
        },
        &status);
    ASSERT_TRUE(traced);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::vector<Call> calls = calls_of(read_file(log));
    // Returns the number of calls when none fits, so each use is followed by a check that the
    // index is below that size.
    auto find = [&](size_t from, const std::function<bool(const Call &)> &what) {
        for (size_t i = from; i < calls.size(); ++i)
            if (what(calls[i])) return i;
        return calls.size();
    };
    // strace shows resolved paths, so symbolic links in the queue's path are resolved here too
    // before the comparison.
    const std::string queue = fs::canonical(dir("alpha")).string();
    const size_t rename = find(0, [](const Call &k) { return k.name == "renameat2" || k.name == "rename"; });
    ASSERT_LT(rename, calls.size()) << read_file(log);
    // With this flag the kernel refuses to rename over an existing file, so no separate test for a
    // clash, with its gap in time, is needed.
    EXPECT_NE(calls[rename].args.find("RENAME_NOREPLACE"), std::string::npos) << calls[rename].args;
    EXPECT_EQ(calls[rename].result, 0);
    const std::regex tmp_fd(R"(^(\d+)<([^>]*\.tmp)>)");
    std::vector<long> writes;
    size_t last_write = calls.size(), file_sync = calls.size();
    for (size_t i = 0; i < rename; ++i) {
        std::smatch mt;
        // Calls are kept only if their first argument is a descriptor of a temporary below this
        // queue; writes to other files would spoil the count of blocks.
        if (!std::regex_search(calls[i].args, mt, tmp_fd) || mt[2].str().rfind(queue, 0) != 0) continue;
        if (calls[i].name == "write") {
            writes.push_back(calls[i].result);
            last_write = i;
        } else if (calls[i].name == "fsync") {
            file_sync = i;
        }
    }
    // The number of writes is the size divided by the block, rounded up: this message has 2308
    // bytes, so (2308 + 511) / 512 gives 5.
    ASSERT_EQ(writes.size(), (m.bytes.size() + kBlock - 1) / kBlock) << read_file(log);
    for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], kBlock) << i;
    // Subtracting one first and adding it back makes an exact multiple give 512 and not 0. Here
    // 2307 % 512 + 1 is 260, what remains after four full blocks.
    EXPECT_EQ(writes.back(), static_cast<long>((m.bytes.size() - 1) % kBlock + 1));
    ASSERT_LT(file_sync, calls.size()) << "no fsync of the file";
    EXPECT_LT(last_write, file_sync);
    // The search starts at the rename, as a directory synchronised earlier would not cover the new
    // name: after a power loss the synchronised data could be there without its name.
    const size_t dir_sync = find(rename, [&](const Call &k) { return k.name == "fsync" && k.args.find("<" + queue + ">") != std::string::npos; });
    ASSERT_LT(dir_sync, calls.size()) << "no fsync of the directory " << queue << "\n" << read_file(log);
    const size_t success = find(rename, [](const Call &k) { return k.name == "write" && k.args.find("</dev/null>") != std::string::npos; });
    ASSERT_LT(success, calls.size());
    EXPECT_LT(dir_sync, success);
}

// ---- recipient trees ----

class RecipientTree : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mmc_sbinit(&c_), RP_OK); }
    void TearDown() override { mmc_sbend(&c_); }

    // A node for the address, both children empty.
    mm_address *node(const std::string &address) {
        // The vectors hold pointers, so nodes and strings keep their addresses while the vectors
        // grow and tree links stay valid. An empty child is the context's zero address, so the
        // context must exist before the first node.
        auto &s = strings_.emplace_back(std::make_unique<vstringl>());
        initstring(&s->val, address.data(), static_cast<int32_t>(address.size()));
        auto &n = nodes_.emplace_back(std::make_unique<mm_address>());
        *n = mm_address{};
        n->val = {s.get(), 0, s->val.length};
        n->left = n->right = c_->mm_zero_address;
        return n.get();
    }
    // The list from the head's link on.
    static std::vector<std::string> listed(const mm_address *head) {
        std::vector<std::string> got;
        // The limit of 100 ends the walk if the links form a circle; the comparison then fails
        // instead of the test hanging.
        for (const mm_address *a = head->link; a != nullptr && got.size() < 100; a = a->link)
            got.emplace_back(a->val.link->val.body + a->val.base, static_cast<size_t>(a->val.length));
        return got;
    }

    mm_context *c_ = nullptr;
    std::vector<std::unique_ptr<vstringl>> strings_;
    std::vector<std::unique_ptr<mm_address>> nodes_;
};

TEST_F(RecipientTree, FlatteningFollowsTheTreeOrder) {
    // The head is no recipient: the tree hangs from its right child, and the list starts at its
    // link. Here that child is still the zero address.
    mm_address *head = node("");
    head->link = head;  // whatever it held is replaced
    mmc_flatten_addresses(c_, head);
    EXPECT_EQ(head->link, nullptr) << "an empty tree";

    mm_address *one = node("one@out.test");
    // The stale link back to the head must be overwritten, or the list would run in a circle.
    one->link = head;
    head->right = one;
    mmc_flatten_addresses(c_, head);
    EXPECT_EQ(head->link, one);
    EXPECT_EQ(one->link, nullptr);

    //        d
    //      b   f
    //     a c e g   (c reached through a null child of a)
    mm_address *n[7];
    // The letters follow the order of the array, so visiting left child, node and right child
    // gives the addresses alphabetically.
    for (int i = 0; i < 7; ++i) n[i] = node(std::string(1, static_cast<char>('a' + i)) + "@out.test");
    head->right = n[3];
    n[3]->left = n[1], n[3]->right = n[5];
    n[1]->left = n[0], n[1]->right = n[2];
    n[5]->left = n[4], n[5]->right = n[6];
    // A null child must count as empty, just like the zero address that node sets.
    n[0]->left = nullptr;
    mmc_flatten_addresses(c_, head);
    EXPECT_EQ(listed(head), (std::vector<std::string>{"a@out.test", "b@out.test", "c@out.test", "d@out.test",
                                                      "e@out.test", "f@out.test", "g@out.test"}));
    EXPECT_EQ(n[6]->link, nullptr);
    EXPECT_EQ(head->right, n[3]);
    EXPECT_EQ(n[3]->left, n[1]);  // the tree stays as it was
}

std::string hex(const void *p) {
    char s[32];
    // At least eight digits are printed, so a null pointer gives 0x00000000, the form expected in
    // the printed tree; longer addresses take more digits.
    snprintf(s, sizeof s, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return s;
}

// Drops each line's time stamp ("dd-Mmm-yyyy hh:mm:ss.cc: ").
std::vector<std::string> unstamped(const std::string &out) {
    std::vector<std::string> lines;
    const std::regex stamp(R"(^[ 0-9]\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d\.\d\d: )");
    std::istringstream in(out);
    // A mark replaces the stamp, so the expected lines also show which of them carry one: the
    // heading and the zero address do, the node lines do not.
    for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, stamp, "<stamp>"));
    return lines;
}

TEST_F(RecipientTree, ThePrintedTree) {
    mm_address *head = node("");
    mm_address *b = node("b@out.test"), *a = node("a@out.test"), *c = node("c@out.test");
    head->right = b;
    b->left = a, b->right = c;
    // The null child is printed as zeros, while the empty children of a and c appear as the zero
    // address itself. Neither gets a line of its own. The head is level 0 and its empty address
    // leaves a trailing blank.
    head->left = nullptr;
    vorl::test::debug_capture capture;
    mmc_print_addresses(c_, head);
    const std::string zero = hex(c_->mm_zero_address);
    EXPECT_EQ(unstamped(capture.text()),
              (std::vector<std::string>{
                  "<stamp>Level/Node/Left/Right Address",
                  "0/" + hex(head) + "/0x00000000/" + hex(b) + " ",
                  "1/" + hex(b) + "/" + hex(a) + "/" + hex(c) + " b@out.test",
                  "2/" + hex(a) + "/" + zero + "/" + zero + " a@out.test",
                  "2/" + hex(c) + "/" + zero + "/" + zero + " c@out.test",
                  "<stamp>Zero address: " + zero,
              }));
}

TEST_F(RecipientTree, FlatteningTellsAndPrintsByDebugLevel) {
    mm_address *head = node("");
    head->right = node("x@out.test");
    struct Case {
        int32_t level;
        bool told, printed;
    } cases[] = {{0, false, false}, {1, true, false}, {5, true, false}, {6, true, true}};
    // The levels lie on both sides of the two thresholds: the message starts at 1, the printed
    // tree at 6. A new capture for each level keeps the output of the level before out of the
    // comparison.
    for (const Case &k : cases) {
        vorl::test::debug_capture capture;
        c_->mm_context_debug = k.level;
        mmc_flatten_addresses(c_, head);
        const std::string out = capture.text();
        EXPECT_EQ(out.find("mmc_flatten_address: Flattening address tree into a list.\n") != std::string::npos, k.told)
            << k.level;
        EXPECT_EQ(out.find("  Tree prior to flattening:\n") != std::string::npos, k.printed) << k.level;
        EXPECT_EQ(out.find("Level/Node/Left/Right Address\n") != std::string::npos, k.printed) << k.level;
        EXPECT_EQ(out.find(" x@out.test\n") != std::string::npos, k.printed) << k.level;
    }
}

}  // namespace
