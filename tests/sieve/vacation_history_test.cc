// vacation_history_test.cc - the vacation notice history of a filter.
//
// Every history file a case leaves behind is checked by tools/vnhf_check.py
// (python3, from the format alone, with its own Adler-32); the checksums of
// notices are compared with the checker's Adler-32, itself cross-checked
// against Python's zlib.  Time is never waited for: histories are written
// with lines of past or future times.  Concurrent deciders are forked
// processes of several threads; crashes are SIGKILLs at moments the child
// announces through a pipe.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sieve/filter_run_kit.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/vacation.h"

namespace {

using vorl::test::run_command;
using vorl::test::TempDir;

// The path stands in single quotes because run_command takes a whole command line, so a source
// directory with a space in its name stays one argument.
const std::string kChecker = std::string("/usr/bin/python3 '") + VORL_SOURCE_DIR + "/tools/vnhf_check.py'";
constexpr uint32_t kDay = 86400;

// Seconds cut to 32 bits, the same width as the times in a history line, so the cases can compare
// and subtract them directly.
uint32_t now() { return static_cast<uint32_t>(time(nullptr)); }

// A vacation notice: subject, text pieces and period.
struct Notice {
    // The mm_vacation handed to the library. Its atext points at the nodes owned below, so a
    // Notice has to outlive every call that gets &v.
    mm_vacation v{};
    std::string subject;
    std::vector<std::string> pieces;
    // Each node is its own heap object, so the link and prev pointers between nodes stay valid
    // when the vector grows and moves its elements.
    std::vector<std::unique_ptr<bigvstringl>> nodes;

    // Builds the linked text list the library walks from the members subject and pieces, not from
    // the moved-from parameters. A period of -1 day is accepted and serves the cases below as
    // "every entry has expired".
    Notice(std::string s, std::vector<std::string> p, int32_t days) : subject(std::move(s)), pieces(std::move(p)) {
        v.stext = vorl::test::vs(subject);
        v.days = days;
        for (const std::string &piece : pieces) {
            auto node = std::make_unique<bigvstringl>();
            // Zeroing the node first leaves link null in the last node and prev null in the first,
            // which ends the list in both directions.
            memset(node.get(), 0, sizeof(bigvstringl));
            node->val = vorl::test::big(piece);
            if (!nodes.empty()) {
                nodes.back()->link = node.get();
                node->prev = nodes.back().get();
            }
            // The node is added only after linking, because nodes.back() must still be its
            // predecessor in the lines above.
            nodes.push_back(std::move(node));
        }
        // A notice without text pieces has a null atext; the checksum case with only a subject
        // depends on this.
        v.atext = nodes.empty() ? nullptr : nodes.front().get();
    }
};

// Every byte as a \xNN escape, safe inside single quotes.
std::string escaped(const std::string &s) {
    std::string out;
    char buf[8];
    // Iterating as unsigned char keeps high bytes at two digits: 0xff gives \xff, where a signed
    // char would be widened to ffffffff and cut off by the buffer.
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out;
}

// The checker's Adler-32 of the subject (when non-empty) and the pieces.
uint32_t oracle_checksum(const Notice &n) {
    std::string cmd = kChecker + " --checksum";
    // An empty subject is left out altogether instead of being passed as an empty argument; the
    // checksum then starts with the first piece.
    if (!n.subject.empty()) cmd += " '" + escaped(n.subject) + "'";
    for (const std::string &p : n.pieces) cmd += " '" + escaped(p) + "'";
    int status = -1;
    std::string out = run_command(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    return static_cast<uint32_t>(strtoul(out.c_str(), nullptr, 10));
}

// Formats one history line. The part before the sender has a fixed width of 27 characters: 12 for
// the time in parentheses, a space, 12 for the checksum in brackets, a space and the opening angle
// bracket.
std::string entry(uint32_t t, uint32_t sum, const std::string &sender) {
    char head[40];
    snprintf(head, sizeof head, "(%010u) [%010u] <", t, sum);
    return head + sender + ">\n";
}

struct Line {
    uint32_t time;
    uint32_t sum;
    std::string sender;
};

// Splits a history into its fields by position alone, without checking the punctuation; validity
// is the checker's business. The time starts at offset 1, the checksum at 14 and the sender at 27.
std::vector<Line> lines_of(const std::string &content) {
    std::vector<Line> out;
    std::istringstream in(content);
    for (std::string l; std::getline(in, l);) {
        // 27 characters of prefix, at least one of sender and the closing bracket make 29. Shorter
        // lines are skipped, so a torn fragment does not count as an entry, and the substr calls
        // below stay in range.
        if (l.size() < 29) continue;
        // The sender's length is the line length less 28, for the prefix and the closing bracket.
        // For a@x the line has 31 characters, which leaves 3.
        out.push_back({static_cast<uint32_t>(strtoul(l.substr(1, 10).c_str(), nullptr, 10)),
                       static_cast<uint32_t>(strtoul(l.substr(14, 10).c_str(), nullptr, 10)),
                       l.substr(27, l.size() - 28)});
    }
    return out;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}


// Gives each case its own directory and runs the checker on what is left there. The members must
// keep their order, since filter is built from dir and history from filter. The filter file itself
// is never created; only its path matters, because it names the history.
class VacationHistory : public ::testing::Test {
  protected:
    TempDir dir;
    std::string filter = dir.file("user.filter");
    std::string history = filter + "-vnhf";
    Notice notice{"Away", {"I am away until Monday.\n", "Mail is not read.\n"}, 7};

    // Passes sender and path with explicit lengths, so a sender holding a NUL arrives whole. The
    // cases expect 0 when a notice is due and has been recorded, 1 when none is to be sent, -1
    // when the history cannot be used and -2 when the path cannot name one.
    int32_t decide(const std::string &sender, const Notice &n, int32_t debug = 0) const {
        return notified_already(sender.data(), static_cast<int32_t>(sender.size()), filter.data(),
                                static_cast<int32_t>(filter.size()), &n.v, debug);
    }
    int32_t decide(const std::string &sender) const { return decide(sender, notice); }

    // Writes a history file as the library would create it (mode 0600).
    void write_history(const std::string &content, const std::string &path = "") const {
        const std::string p = path.empty() ? history : path;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    std::string content() const { return vorl::test::read_file(history); }

    ::testing::AssertionResult checker_passes(const std::string &path, const std::string &opts = "--mode") const {
        // Starting from -1 means that a command which never reports a status counts as failed.
        int status = -1;
        std::string out = run_command(kChecker + " " + opts + " '" + path + "' 2>&1", &status);
        if (status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "checker status " << status << ": " << out;
    }

    // Runs body with the debug output going to a temporary file.
    template <class F>
    std::string debug_written(F body) const {
        return vorl::test::debug_output_of(body);
    }

    // Every history file left in the directory passes the checker.
    void TearDown() override {
        std::string listing = run_command("ls -1 '" + dir.path() + "'");
        std::istringstream in(listing);
        for (std::string name; std::getline(in, name);) {
            if (name.size() < 5 || name.compare(name.size() - 5, 5, "-vnhf") != 0) continue;
            EXPECT_TRUE(checker_passes(dir.file(name))) << name;
        }
    }
};

TEST(VacationHistoryChecker, SelfTestAgreesWithZlib) {
    int status = -1;
    std::string out = run_command(kChecker + " --self-test 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

// ---- one sender ----

TEST_F(VacationHistory, FirstDecisionCreatesTheFileWithOneLineThenTheSenderIsFound) {
    // The clock is read on both sides of the call, so the recorded time can be bounded without
    // assuming that both fall in the same second.
    const uint32_t before = now();
    EXPECT_EQ(decide("Alice@Example.COM"), 0);
    const uint32_t after = now();
    struct stat st;
    ASSERT_EQ(stat(history.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly 0600
    // and not merely contain it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string first = content();
    auto lines = lines_of(first);
    ASSERT_EQ(lines.size(), 1u) << first;
    EXPECT_GE(lines[0].time, before);
    EXPECT_LE(lines[0].time, after);
    // Comparing the whole file with a freshly formatted line checks widths, punctuation and final
    // newline together, and shows that the sender is stored in lower case.
    EXPECT_EQ(first, entry(lines[0].time, oracle_checksum(notice), "alice@example.com"));
    // Within the period, in any case of the letters: no notice, the file unchanged.
    EXPECT_EQ(decide("Alice@Example.COM"), 1);
    EXPECT_EQ(decide("alice@example.com"), 1);
    EXPECT_EQ(decide("ALICE@EXAMPLE.COM"), 1);
    EXPECT_EQ(content(), first);
    // Another sender is appended after it.
    EXPECT_EQ(decide("bob@example.com"), 0);
    EXPECT_EQ(content().substr(0, first.size()), first);
    EXPECT_EQ(lines_of(content()).size(), 2u);
}

// Each case uses a new sender, so its decision is an append and its line is the last one. The
// inputs cover an empty subject, no text, several short pieces, pieces of 8192 bytes, high bytes
// and a NUL inside a piece, whose explicit length of 10 keeps the bytes after the NUL.
TEST_F(VacationHistory, TheChecksumRunsOverTheSubjectThenEveryPiece) {
    const std::string big(8192, 'x');
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {"only the text\n"}},
        {"Subject", {}},
        {"S", {"a", "b", "c"}},
        {std::string(252, 's'), {big, big, "tail"}},
        {"\xc4\xe4\xff", {"\x80\x01", std::string("nul\0inside", 10)}},
    };
    int k = 0;
    for (const auto &[subject, pieces] : cases) {
        Notice n(subject, pieces, 7);
        const std::string sender = "s" + std::to_string(k++) + "@x";
        EXPECT_EQ(decide(sender, n), 0);
        auto lines = lines_of(content());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().sender, sender);
        // k has already been incremented here, so the message counts from 1 while the senders
        // count from 0: a failure for s0@x is reported as case 1.
        EXPECT_EQ(lines.back().sum, oracle_checksum(n)) << "case " << k;
    }
}

TEST_F(VacationHistory, AChangedSubjectOrTextIsANewNoticeAndTheOldLineStays) {
    Notice other_subject("Away again", notice.pieces, 7);
    Notice other_text("Away", {"I am away until Monday.\n", "Mail is read.\n"}, 7);
    EXPECT_EQ(decide("carol@x"), 0);
    EXPECT_EQ(decide("carol@x", other_subject), 0);
    EXPECT_EQ(decide("carol@x", other_text), 0);
    // The matching line is the second of three and a newer line for the same sender follows it.
    // The search therefore has to match checksum and sender together, not just look at the
    // sender's latest line.
    EXPECT_EQ(decide("carol@x", other_subject), 1);
    auto lines = lines_of(content());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].sum, oracle_checksum(notice));
    EXPECT_EQ(lines[1].sum, oracle_checksum(other_subject));
    EXPECT_EQ(lines[2].sum, oracle_checksum(other_text));
    EXPECT_NE(lines[0].sum, lines[1].sum);
    EXPECT_NE(lines[1].sum, lines[2].sum);
}

// Bytes above 0x7f are negative where char is signed, 0xff being -1, so a search that indexes a
// table by byte has to treat them as unsigned. The second decision shows that the stored line is
// found again.
TEST_F(VacationHistory, SendersWithHighBytesAreSearchedLikeAnyOther) {
    const std::string sender = "J\xc3\xb6rg\xff\x80@X.example";
    EXPECT_EQ(decide(sender), 0);
    EXPECT_EQ(decide(sender), 1);
    auto lines = lines_of(content());
    ASSERT_EQ(lines.size(), 1u);
    // Only ASCII letters are folded.
    EXPECT_EQ(lines[0].sender, "j\xc3\xb6rg\xff\x80@x.example");
}

// ---- time ----

TEST_F(VacationHistory, AnEntryExpiresAfterItsDaysAndTheRewriteKeepsTheOthersInOrder) {
    struct Case {
        int32_t days;
        uint32_t age;
        int32_t expected;
    };
    // The margins of 120 seconds around 7 days absorb the time that passes between reading the
    // clock and deciding. An entry one second past 2 days needs no margin, because it can only get
    // older.
    const Case cases[] = {
        {7, 7 * kDay - 120, 1}, {7, 7 * kDay + 120, 0}, {2, 2 * kDay + 1, 0},
        {1, 3600, 1},           {0, 120, 0},            {20, 19 * kDay, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("days " + std::to_string(c.days) + ", age " + std::to_string(c.age));
        Notice n("Away", {"text"}, c.days);
        const uint32_t sum = oracle_checksum(n);
        const uint32_t t = now();
        // a@x is 5 days old, past the periods of 2 and 0 days, yet must survive those rewrites:
        // the period applies to the sender being decided, not to the other lines.
        const std::string a = entry(t - 5 * kDay, sum, "a@x"), b = entry(t - c.age, sum, "dave@x"),
                          d = entry(t - 3600, sum, "d@x");
        write_history(a + b + d);
        EXPECT_EQ(decide("dave@x", n), c.expected);
        if (c.expected == 1) {
            EXPECT_EQ(content(), a + b + d);
            continue;
        }
        const std::string after = content();
        ASSERT_GT(after.size(), a.size() + d.size());
        // The expired line in the middle is gone, its neighbours have closed up in their old
        // order, and the renewed entry comes last.
        EXPECT_EQ(after.substr(0, a.size() + d.size()), a + d);
        auto lines = lines_of(after);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2].sender, "dave@x");
        EXPECT_GE(lines[2].time, t);
        EXPECT_TRUE(checker_passes(history));
    }
}

TEST_F(VacationHistory, EachRewriteDropsLinesOlderThanThirtyDaysWhateverThePeriod) {
    Notice long_period("Away", {"text"}, 60);
    Notice short_period("Away", {"text"}, 10);
    // One checksum serves both notices because the period is not part of it. That is why a line
    // can be judged by 60 days in one call and by 10 in the next.
    const uint32_t sum = oracle_checksum(long_period);
    const uint32_t t = now();
    const std::string old1 = entry(t - 45 * kDay, sum, "old1@x"), old2 = entry(t - 31 * kDay, sum, "old2@x");
    const std::string mid = entry(t - 20 * kDay, sum, "mid@x"), fresh = entry(t - kDay, sum, "fresh@x");
    write_history(old1 + old2 + mid + fresh);
    // old2 is within its 60 days: no notice, and no rewrite.
    EXPECT_EQ(decide("old2@x", long_period), 1);
    EXPECT_EQ(content(), old1 + old2 + mid + fresh);
    // mid has expired for 10 days: the rewrite drops both lines older than 30 days.
    EXPECT_EQ(decide("mid@x", short_period), 0);
    auto lines = lines_of(content());
    ASSERT_EQ(lines.size(), 2u) << content();
    EXPECT_EQ(content().substr(0, fresh.size()), fresh);
    EXPECT_EQ(lines[1].sender, "mid@x");
    // So old2 gets a notice again although its 60 days have not passed.
    EXPECT_EQ(decide("old2@x", long_period), 0);
    EXPECT_EQ(lines_of(content()).size(), 3u);
    // A rewrite that keeps no old line at all.
    write_history(old1 + old2 + entry(t - 40 * kDay, sum, "gone@x"));
    EXPECT_EQ(decide("gone@x", short_period), 0);
    lines = lines_of(content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].sender, "gone@x");
}

TEST_F(VacationHistory, AnInvalidFileIsDeletedAndTheDecisionMadeAgain) {
    const uint32_t sum = oracle_checksum(notice);
    const uint32_t t = now();
    char key[64];
    // The key is the part of a line from the checksum on, without the time. The cases put
    // different damage in front of it, so the search finds erin@x and then has to reject what
    // precedes the match.
    snprintf(key, sizeof key, "[%010u] <erin@x>\n", sum);
    const std::string other = entry(t - 60, sum, "other@x");
    // The limits are chosen closely: 4294967296 is one more than 32 bits can hold, and "(12) "
    // puts only 5 bytes before the key where a full time field takes 13. In the last two cases
    // erin@x is not in the file at all, so the damage must be noticed without a match.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no ( before the key", other + "X" + std::to_string(t - 60).insert(0, 10 - std::to_string(t - 60).size(), '0') +
                                    ") " + key},
        {"a time in the future", other + entry(t + 3600, sum, "erin@x")},
        {"a time beyond 32 bits", other + "(9999999999) " + key},
        {"digits overflowing by one", other + "(4294967296) " + key},
        {"a letter in the time", other + "(00000a0000) " + key},
        {"the key at the start of the file", std::string("(12) ") + key},
        {"a line break before the key", other + "(0000000001)\n " + key},
        {"a malformed line elsewhere", other + "garbage line\n"},
        {"a future line elsewhere", other + entry(t + 86400, sum, "later@x")},
    };
    for (const auto &[what, bad] : cases) {
        SCOPED_TRACE(what);
        write_history(bad);
        // Deletion costs the valid line of other@x too. The decision is then made again without a
        // history, so it returns 0 and leaves a single new line.
        std::string text = debug_written([&] { EXPECT_EQ(decide("erin@x"), 0); });
        EXPECT_NE(text.find("invalid format in VNHF file (" + history + ")"), std::string::npos) << text;
        EXPECT_NE(text.find("    - deleting file"), std::string::npos);
        auto lines = lines_of(content());
        ASSERT_EQ(lines.size(), 1u) << content();
        EXPECT_EQ(lines[0].sender, "erin@x");
        EXPECT_GE(lines[0].time, t);
    }
}

TEST_F(VacationHistory, AKeyInsideAnotherSendersLineIsNotAnEntry) {
    const uint32_t sum = oracle_checksum(notice);
    const uint32_t t = now();
    char forged[96];
    // A sender that carries a whole line for someone else, with a time in
    // the future: it must neither count for that sender nor wipe the file.
    snprintf(forged, sizeof forged, "zz(4294967295) [%010u] <victim@x", sum);
    EXPECT_EQ(decide(forged), 0);
    // This one starts where an entry should, but the text goes on after <victim@x>. A match must
    // therefore also end at the line break.
    const std::string prefix_holder = std::string("victim@x>tail");
    EXPECT_EQ(decide(prefix_holder), 0);
    EXPECT_EQ(decide("victim@x"), 0);
    EXPECT_EQ(decide("victim@x"), 1);
    auto lines = lines_of(content());
    ASSERT_EQ(lines.size(), 3u) << content();
    EXPECT_EQ(lines[2].sender, "victim@x");
    EXPECT_GE(lines[2].time, t);
}

TEST_F(VacationHistory, AnUnterminatedLastLineIsCutBeforeTheNextLine) {
    const uint32_t sum = oracle_checksum(notice);
    const uint32_t t = now();
    const std::string kept = entry(t - 100, sum, "kept@x");
    // The last tail is the instructive one: a full line for frank@x has 36 bytes, and 35 of them
    // lack only the newline. Even so it does not count as a record, the decision is 0, and the
    // fragment is replaced by a complete line.
    for (const std::string &tail : {std::string("(00000"), entry(t - 50, sum, "half@x").substr(0, 30),
                                    entry(t - 40, sum, "frank@x").substr(0, 35)}) {
        SCOPED_TRACE(tail);
        write_history(kept + tail);
        EXPECT_EQ(decide("frank@x"), 0);
        auto lines = lines_of(content());
        ASSERT_EQ(lines.size(), 2u) << content();
        EXPECT_EQ(content().substr(0, kept.size()), kept);
        EXPECT_EQ(lines[1].sender, "frank@x");
    }
    // A file holding nothing but the remains of a line.
    write_history("(000000");
    EXPECT_EQ(decide("frank@x"), 0);
    EXPECT_EQ(lines_of(content()).size(), 1u);
}

TEST_F(VacationHistory, AHistoryTooLargeToReadIsMappedAndSearchedWhole) {
    const uint32_t sum = oracle_checksum(notice);
    const uint32_t t = now();
    std::string text;
    // The lines have 49 to 53 bytes, about 620 KB in all, well above the 256 KB asserted next.
    for (int i = 0; i < 12000; ++i) text += entry(t - 7200, sum, "someone" + std::to_string(i) + "@example.org");
    ASSERT_GT(text.size(), 256u * 1024);
    write_history(text);
    // The last and the first line are looked up, so a search that covered only part of the file
    // would miss one of them.
    EXPECT_EQ(decide("someone11999@example.org"), 1);
    EXPECT_EQ(decide("someone0@example.org"), 1);
    EXPECT_EQ(content(), text);
    EXPECT_EQ(decide("newcomer@example.org"), 0);
    EXPECT_EQ(content().substr(0, text.size()), text);
    Notice expired(notice.subject, notice.pieces, -1);
    EXPECT_EQ(decide("someone5000@example.org", expired), 0);
    auto lines = lines_of(content());
    // 12000 lines plus the newcomer make 12001. The rewrite takes someone5000 out and adds it at
    // the end, so the count stays the same and index 5000 now holds someone5001.
    ASSERT_EQ(lines.size(), 12001u);
    EXPECT_EQ(lines.back().sender, "someone5000@example.org");
    EXPECT_EQ(lines[5000].sender, "someone5001@example.org");
}

TEST_F(VacationHistory, AnInvalidHistoryThatCannotBeDeletedGivesMinusOne) {
    // A read-only file system of our own (a private mount namespace) keeps
    // the invalid file from being deleted.
    const std::string ro = dir.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
    const std::string path = ro + "/user.filter";
    // The mounts are made in a child, so they vanish with it. Each check returns its own number,
    // which tells the parent which one failed; 2 means the setup was not permitted and leads to a
    // skip.
    int rc = vorl::test::in_child([&] {
        // Making the whole tree private keeps the mounts below from propagating back into the
        // namespace the test runs in.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", ro.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 2;
        const std::string bad = entry(now() + 7200, oracle_checksum(notice), "kim@x");
        write_history(bad, path + "-vnhf");
        // The remount has to follow the writing of the invalid file, which needs a writable file
        // system.
        if (mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
        int32_t r = 0;
        std::string text = debug_written([&] {
            r = notified_already("kim@x", 5, path.data(), static_cast<int32_t>(path.size()), &notice.v, 0);
        });
        if (r != -1) return 3;
        if (text.find("invalid format in VNHF file") == std::string::npos) return 4;
        if (text.find("error opening") != std::string::npos) return 5;
        if (vorl::test::read_file(path + "-vnhf") != bad) return 6;
        return 0;
    });
    if (rc == 2) GTEST_SKIP() << "no private mount namespace (needs root): the failed delete is not tried";
    EXPECT_EQ(rc, 0);
}

// ---- names and kinds of file ----

TEST_F(VacationHistory, AFilterPathOf1To246CharactersNamesTheHistory) {
    const std::string base = dir.path() + "/";
    // The fill depends on the length of the temporary directory's path, because the limit applies
    // to the whole path and not to the last component.
    const std::string p246 = base + std::string(246 - base.size(), 'f');
    const std::string p247 = base + std::string(247 - base.size(), 'g');
    ASSERT_EQ(p246.size(), 246u);
    auto at = [&](const char *path, int32_t len) { return notified_already("a@x", 3, path, len, &notice.v, 0); };
    EXPECT_EQ(at(p246.data(), 246), 0);
    EXPECT_TRUE(exists(p246 + "-vnhf"));
    // -2 marks a path that cannot name a history, whether one character too long, empty or null,
    // as opposed to -1 for a file that cannot be used.
    EXPECT_EQ(at(p247.data(), 247), -2);
    EXPECT_FALSE(exists(p247 + "-vnhf"));
    EXPECT_EQ(at(p246.data(), 0), -2);
    EXPECT_EQ(at(nullptr, 10), -2);
    // Deleting: a path that names no history is left alone.
    vstring v247 = vorl::test::vs(p247), v246 = vorl::test::vs(p246), none = vorl::test::vs("");
    EXPECT_EQ(vacation_vnhf_delete(&v247), 0);
    EXPECT_EQ(vacation_vnhf_delete(&none), 0);
    EXPECT_EQ(vacation_vnhf_delete(nullptr), 0);
    EXPECT_EQ(vacation_vnhf_delete(&v246), 0);
    EXPECT_FALSE(exists(p246 + "-vnhf"));
    // The file has just been deleted, so a valid path without a history gives -1, while the paths
    // above that name no history give 0.
    EXPECT_EQ(vacation_vnhf_delete(&v246), -1);
    // The debug line for a path that is too long.
    std::string text = debug_written([&] { at(p247.data(), 247); });
    EXPECT_NE(text.find("VNHF filename too long (for " + p247 + ")"), std::string::npos) << text;
}

TEST_F(VacationHistory, OnlyARegularFileIsOpenedAndNoSymbolicLinkFollowed) {
    const std::string target = dir.file("target");
    const std::string original = "precious\n";
    struct Case {
        const char *what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a link to a file", [&] { ASSERT_EQ(symlink(target.c_str(), history.c_str()), 0); }},
        {"a dangling link", [&] { ASSERT_EQ(symlink(dir.file("nowhere").c_str(), history.c_str()), 0); }},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(history.c_str(), 0600), 0); }},
        {"a directory", [&] { ASSERT_EQ(mkdir(history.c_str(), 0700), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_history(original, target);
        c.make();
        std::string text = debug_written([&] { EXPECT_EQ(decide("gina@x"), -1); });
        EXPECT_NE(text.find("error opening VNHF file: "), std::string::npos) << text;
        EXPECT_EQ(vorl::test::read_file(target), original);
        // Creating a file through the dangling link would make this path appear.
        EXPECT_FALSE(exists(dir.file("nowhere")));
        // rmdir succeeds only for the directory case; for the links and the pipe it fails and
        // unlink removes the entry itself, leaving the target alone. The name must be free for the
        // next case and for the check in TearDown.
        if (rmdir(history.c_str()) != 0) unlink(history.c_str());
    }
}

TEST_F(VacationHistory, ASenderWithALineBreakOrNulGetsNoNoticeAndNoLine) {
    EXPECT_EQ(decide("first@x"), 0);
    const std::string before = content();
    // The explicit length of 16 keeps the NUL and the 12 characters after it, which a plain
    // literal would lose.
    const std::string cases[] = {"a@x\nb", "a@x\r", std::string("a@x\0(9999999999)", 16), "\n", "x\r\n@y"};
    for (const std::string &sender : cases) {
        // The answer is 1, as for a sender already told, so the caller sends nothing, and the file
        // must not change.
        std::string text = debug_written([&] { EXPECT_EQ(decide(sender), 1); });
        EXPECT_NE(text.find("sender holds CR, LF or NUL, no vacation notice"), std::string::npos) << text;
        EXPECT_EQ(content(), before);
    }
    // Without a history the refusal must also come before the file is created.
    unlink(history.c_str());
    EXPECT_EQ(decide("late\n@x"), 1);
    EXPECT_FALSE(exists(history));
}

// ---- debug texts ----

TEST_F(VacationHistory, TheStepsAreTracedAtLevelTwoAndTheDetailsWithTheVariable) {
    std::string quiet = debug_written([&] { EXPECT_EQ(decide("hal@x", notice, 1), 0); });
    EXPECT_EQ(quiet, "");
    std::string text = debug_written([&] { EXPECT_EQ(decide("ian@x", notice, 2), 0); });
    for (const std::string &want :
         {"notified_already called; env_from = ian@x, sieve_fspec = " + filter, "VNHF file name is " + history,
          std::string("opening VNHF file for searching..."),
          std::string("no vacation notice sent yet, appending to VNHF file..."),
          std::string("opening VNHF file for updating..."), std::string("notified_already returning, status = 0")})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // Level 2 alone shows the steps; the checksum detail appears only once the variable is set.
    EXPECT_EQ(text.find("checksum is"), std::string::npos);
    text = debug_written([&] { EXPECT_EQ(decide("ian@x", notice, 2), 1); });
    EXPECT_NE(text.find("vacation notice already sent, VNHF file not updated"), std::string::npos) << text;
    EXPECT_NE(text.find("notified_already returning, status = 1"), std::string::npos);

    // An empty value is enough to switch the details on, even at debug level 0.
    setenv("VORL_VAC_NOTICE_DEBUG", "", 1);
    Notice n("Away", {"text"}, -1);  // every entry expired: a rewrite
    // This text has not been recorded for ian@x, so the call is a miss and traces "entry not
    // found". The next call finds the new line expired, as does the captured one further down,
    // which traces the rewrite.
    text = debug_written([&] { EXPECT_EQ(decide("ian@x", n, 0), 0); });
    EXPECT_EQ(decide("ian@x", n, 0), 0);
    unsetenv("VORL_VAC_NOTICE_DEBUG");
    for (const std::string &want :
         {"checksum is " + std::to_string(oracle_checksum(n)), std::string("potential history file entry line is: ("),
          std::string("building skip table..."), std::string("doing boyer_moore search..."),
          std::string("entry not found"), std::string("time now is "), std::string("  first 12 chars of map: ")})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    text = debug_written([&] {
        setenv("VORL_VAC_NOTICE_DEBUG", "1", 1);
        EXPECT_EQ(decide("ian@x", n, 0), 0);
        unsetenv("VORL_VAC_NOTICE_DEBUG");
    });
    for (const char *want : {"found in VNHF file (expired)", "old vacation notice has expired, updating VNHF file...",
                             "checking for expired entries...", "done checking for expired entries, first_unexpired = 0x",
                             "need to update VNHF file. found = 1, expired = 1", "adding unexpired entries...",
                             "adding new entry...", "writing out new file...", "entry found"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

// ---- several deciders ----

// Writes a whole record to the pipe (one write below PIPE_BUF is atomic).
void report(int fd, const std::string &rec) {
    ssize_t n = write(fd, rec.data(), rec.size());
    (void)n;
}

// Returns at end of file, which comes only when every write end is closed, so the caller has to
// close its own copy first. A read interrupted by a signal is tried again.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return out;
}

// 32 threads in 8 processes each decide all 48 pairs of sender and text, 1536 decisions in total.
// Exactly 48 may return 0, one for each pair, which requires search and append to be one step
// across both threads and processes.
TEST_F(VacationHistory, ConcurrentDecidersTellEachSenderOncePerText) {
    constexpr int kProcesses = 8, kThreads = 4, kSenders = 24;
    const Notice texts[] = {Notice("Away", {"one\n"}, 7), Notice("Away", {"two\n"}, 7)};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    std::vector<std::pair<int, int>> order;
                    for (int s = 0; s < kSenders; ++s)
                        for (int n = 0; n < 2; ++n) order.emplace_back(s, n);
                    // Seeds 0 to 31 give each thread its own order, the same in every run, so the
                    // deciders meet on different pairs at different moments.
                    std::mt19937 rng(static_cast<unsigned>(p * kThreads + t));
                    std::shuffle(order.begin(), order.end(), rng);
                    for (auto [s, n] : order) {
                        const std::string sender = "Sender" + std::to_string(s) + "@Example.org";
                        int32_t r = decide(sender, texts[n]);
                        // Only results other than 1 are sent, which keeps the pipe nearly empty
                        // and still brings every error to the parent.
                        if (r != 1) report(fds[1], std::to_string(r) + " " + std::to_string(s) + " " +
                                                       std::to_string(n) + "\n");
                    }
                });
            for (auto &th : threads) th.join();
            // _exit leaves the child without running destructors or exit handlers, so the
            // temporary directory shared with the parent is not removed early.
            _exit(0);
        }
        children.push_back(pid);
    }
    // Without this close read_all would never see end of file, because the parent itself would
    // still hold a write end.
    close(fds[1]);
    const std::string records = read_all(fds[0]);
    close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<std::pair<int, int>, int> due;
    std::istringstream in(records);
    for (int r, s, n; in >> r >> s >> n;) {
        EXPECT_EQ(r, 0) << "sender " << s << " text " << n;
        if (r == 0) ++due[{s, n}];
    }
    // Indexing the map creates a missing pair with 0, so a sender who was never told fails here
    // just like one told twice.
    for (int s = 0; s < kSenders; ++s)
        for (int n = 0; n < 2; ++n) EXPECT_EQ((due[{s, n}]), 1) << "sender " << s << " text " << n;
    EXPECT_EQ(lines_of(content()).size(), static_cast<size_t>(2 * kSenders));
    EXPECT_TRUE(checker_passes(history, "--mode --unique"));
}

// A child that decides for new senders (appends) and, every third time, for
// one of its earlier senders with an expired period (a rewrite), announcing
// "B" before each decision and "D sender" after each recorded one.
[[noreturn]] void crash_child(int fd, const std::string &filter, int round) {
    // Both notices have the same subject and text and hence the same checksum, so the rewrite
    // finds the lines the append wrote, and with a period of -1 it finds them expired.
    Notice append("Away", {"crash\n"}, 7), rewrite("Away", {"crash\n"}, -1);
    std::vector<std::string> mine;
    for (int k = 0; k < 100000; ++k) {
        // For k = 0 and 1 two senders are appended; k = 2 rewrites mine[2 % 2], the first of them.
        // At k = 5 four are known and mine[5 % 4], the second, is rewritten.
        const bool again = k % 3 == 2 && !mine.empty();
        const std::string sender =
            again ? mine[static_cast<size_t>(k) % mine.size()] : "c" + std::to_string(round) + "-" + std::to_string(k) + "@x";
        report(fd, "B\n");
        int32_t r = notified_already(sender.data(), static_cast<int32_t>(sender.size()), filter.data(),
                                     static_cast<int32_t>(filter.size()), again ? &rewrite.v : &append.v, 0);
        if (r == 0) {
            if (!again) mine.push_back(sender);
            // Sent only after the call has returned 0. From then on the parent treats the line as
            // recorded and expects it to survive any kill.
            report(fd, "D " + sender + "\n");
        } else {
            report(fd, "F " + std::to_string(r) + "\n");
        }
    }
    _exit(0);
}

TEST_F(VacationHistory, AChildKilledInAnAppendOrRewriteLosesNoReportedLine) {
    Notice n("Away", {"crash\n"}, 7);
    const uint32_t sum = oracle_checksum(n);
    const uint32_t t = now();
    std::string preload;
    // The 3000 extra lines make each rewrite copy more, and they are all under two hours old, so
    // no rewrite may drop them for age.
    for (int i = 0; i < 3000; ++i) preload += entry(t - 3600 - static_cast<uint32_t>(i), sum, "pre" + std::to_string(i) + "@x");
    write_history(preload);
    std::random_device rd;
    const unsigned seed = rd();
    // The seed repeats the choice of kill points, though not the exact timing of the kill.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::set<std::string> reported;
    int stale_copies = 0, torn_lines = 0;  // what the kills left, for the record
    for (int round = 0; round < 12; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            crash_child(fds[1], filter, round);
        }
        close(fds[1]);
        // Kill right after a random announcement: before a decision, or
        // after one, while the next is under way.
        const int target = std::uniform_int_distribution<int>(1, 80)(rng);
        FILE *in = fdopen(fds[0], "r");
        ASSERT_NE(in, nullptr);
        int seen = 0;
        bool killed = false;
        char buf[512];
        // The loop goes on after the kill until the pipe is empty, because lines the child
        // reported before it died must be held to the same promise.
        while (fgets(buf, sizeof buf, in) != nullptr) {
            std::string rec(buf);
            // Drops the leading "D " and the newline: "D c0-1@x" with its newline has 9
            // characters, and 6 of them are the sender.
            if (rec.rfind("D ", 0) == 0) reported.insert(rec.substr(2, rec.size() - 3));
            EXPECT_NE(rec.substr(0, 2), "F ") << rec;
            if (!killed && ++seen == target) {
                kill(pid, SIGKILL);
                killed = true;
            }
        }
        fclose(in);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that ended normally would mean that the kill never struck, and the round would
        // prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
        // Counted before the next writer runs, since that one is expected to clear both leftovers.
        // Neither is a failure in itself; the totals are only recorded as test properties.
        if (exists(history + ".NEW")) ++stale_copies;
        if (const std::string c = content(); !c.empty() && c.back() != '\n') ++torn_lines;
        // The next writer: a rewrite (an expired entry of a reported sender)
        // in a fresh process; a kill at the first announcement of the first
        // round leaves no reported sender yet.
        if (!reported.empty()) {
            const std::string some = *reported.begin();
            int rc = vorl::test::in_child([&] {
                Notice expired("Away", {"crash\n"}, -1);
                return notified_already(some.data(), static_cast<int32_t>(some.size()), filter.data(),
                                        static_cast<int32_t>(filter.size()), &expired.v, 0) == 0
                           ? 0
                           : 1;
            });
            EXPECT_EQ(rc, 0);
        }
        ASSERT_TRUE(checker_passes(history, "--mode --unique")) << "round " << round;
        EXPECT_FALSE(exists(history + ".NEW"));
        std::set<std::string> present;
        for (const Line &l : lines_of(content())) present.insert(l.sender);
        // The set of reported senders grows over the rounds, so a line from round 0 must still be
        // there after the last kill.
        for (const std::string &s : reported) EXPECT_TRUE(present.count(s)) << "lost " << s << " in round " << round;
        // Every 97th of the preloaded lines is looked up, 31 of them, spread over the whole block.
        for (int i = 0; i < 3000; i += 97) EXPECT_TRUE(present.count("pre" + std::to_string(i) + "@x"));
    }
    RecordProperty("stale_update_copies", stale_copies);
    RecordProperty("torn_last_lines", torn_lines);
}

}  // namespace
