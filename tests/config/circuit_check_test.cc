// circuit_check_test.cc - the circuit check: reading its configuration
// into the path table, the results file in its three open modes and
// written back, and the display lines.  The results lines written are
// checked by a reader written here from the file's format alone.
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/config/circuit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/os/environment.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// Both names are bare file names. The fixture puts the installation's table directory in front of
// them, while the error messages name the same place as VORL_TABLE:.
const std::string kConfig = "circuitcheck.cnf";
const std::string kResults = "circuitcheck_results.dat";

// A master record with the circuit-check tables as start-up allocates them.
class CircuitCheck : public ::testing::Test {
  protected:
    // The library calls made by these tests take no master record argument; they reach it through
    // mm_master_table. So the record is built by hand here, and the environment and both global
    // replies are cleared so that nothing carries over from an earlier test.
    void SetUp() override {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        m_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        ASSERT_NE(m_, nullptr);
        // The growth test counts on exactly ten slots: it expects the tenth path to enlarge the
        // table to 16. A change here changes that number too.
        allocate_paths(10);
        // The pool starts with 200 bytes, less than the 255 destinations of the growth test take
        // up, so that test makes the pool grow as well. TearDown frees whatever pointer the record
        // holds by then, not the one allocated here.
        m_->string_pool_size = 200;
        m_->string_pool = static_cast<unsigned char *>(calloc(200, 1));
        // The set holds one bit per character, 32 to a word. '!' is code 33 and so becomes bit 1
        // of word 1, and '#' is code 35 and becomes bit 3 of the same word.
        for (char c : {'!', '#'}) m_->comment_chars.bits[c / 32] |= 1u << (c % 32);
        m_->comment_chars.count = 8;
        // Upper limits of the eight completion-time bins, in seconds. The display heading gives
        // them in minutes, so 60 appears as 1 and 14400 as 240; the expected headings must change
        // with this list.
        const int32_t bins[8] = {60, 120, 300, 600, 1800, 3600, 7200, 14400};
        memcpy(m_->monitor_completed, bins, sizeof bins);
        mm_master_table = m_;
        mm_environment = {};
        mm_global_reply = {};
        mo_global_reply = {};
    }
    void TearDown() override {
        free(results_);
        if (file_ != nullptr) fclose(file_);
        dispose_vstringl_list(&mm_file_member_list);
        free(m_->monitor_paths);
        free(m_->monitor_names);
        free(m_->string_pool);
        free(m_);
        mm_master_table = nullptr;
        mm_environment = {};
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
    }
    // Replaces both arrays together, because a path and its name share one index and so need the
    // same number of slots. On the first call the pointers are still null from calloc, and freeing
    // null does nothing.
    void allocate_paths(int32_t size) {
        free(m_->monitor_paths);
        free(m_->monitor_names);
        m_->monitor_paths_size = size;
        m_->monitor_paths = static_cast<mo_monitor_path *>(calloc(size_t(size), sizeof(mo_monitor_path)));
        m_->monitor_names = static_cast<sy_tableentry *>(calloc(size_t(size), sizeof(sy_tableentry)));
        sy_initialize(m_->monitor_names, size, 0);
    }

    // May be called repeatedly in one test: the new text replaces the old configuration, and the
    // reading starts again from an empty path list. The arrays keep the size they have grown to.
    // After a failure reply_ holds the reason.
    bool read(const std::string &text) {
        inst_.write_table(kConfig, text);
        return mo_read_config_file(&reply_) != FALSE;
    }
    std::string reply_text() const { return str(reply_.rp_line); }
    // Paths are numbered from 1 here and in name(), so path(1) is monitor_paths[0]. The results
    // array is indexed directly from 0, which makes results_[0] the results of path(1).
    const mo_monitor_path &path(int32_t n) const { return m_->monitor_paths[n - 1]; }
    // A path keeps its strings as indexes into the shared pool, not as pointers, so they still
    // hold after the pool has been moved to grow. An index of -1 stands for an item that was not
    // given and 0 for one given empty.
    static std::string pool_text(int32_t index) {
        vstring v;
        mm_get_pool_string(&v, index);
        return str(v);
    }
    std::string name(int32_t n) const {
        const sy_vstring &s = m_->monitor_names[n - 1].un.name;
        // The text is taken by its stored length, so it does not need a terminating zero.
        return std::string(s.body, size_t(s.length));
    }
    // Opened in binary so that line ends are compared byte for byte. A file that is missing gives
    // the same empty string as one that is empty, so a test that cares about the difference has to
    // check the stream as well.
    std::string table_file(const std::string &file) const {
        std::ifstream in(inst_.table() + "/" + file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The display lines, the empty closing line left out.
    std::vector<std::string> display(int32_t flags) const {
        std::vector<std::string> lines;
        // The state carries the position from one call to the next. The caller starts it at 0, and
        // the library sets it back to 0 with the closing empty line, so it must not be changed in
        // between.
        int32_t state = 0;
        bigvstring line;
        // The bound makes a state that never returns to 0 end in a failed comparison instead of a
        // test that hangs.
        for (int guard = 0; guard < 1000; ++guard) {
            mo_display_results(results_, flags, &state, &line);
            if (state == 0) {
                EXPECT_EQ(line.length, 0);
                break;
            }
            lines.push_back(str(line));
        }
        return lines;
    }

    Installation inst_;
    mm_master_record *m_ = nullptr;
    rp_bufstruct reply_{};
    // Allocated by mo_read_results_file but owned by the test. A test that reads twice must free
    // it first, since the next call stores a new pointer over this one.
    mo_monitor_result *results_ = nullptr;
    // Set by the library in modes 0 and 1, and supplied by the test in mode 2. In each case the
    // test closes it.
    FILE *file_ = nullptr;
};

// ---- names and required keywords ----

struct FailureCase {
    const char *what;
    std::string text;
    std::string message;
};

TEST_F(CircuitCheck, FailuresStopTheReadingWithTheirMessageAndPosition) {
    const std::string ok = "DESTINATION=a@b; RECURRENCE=\"D1 #0\"";
    const std::string at = " -- line #3 in file VORL_TABLE:circuitcheck.cnf";
    // Several cases differ only in how far the reading gets. A recurrence of blanks counts as none
    // at all. One that begins with a digit is split first, so "2026XX01T000000Z D1 #0" fails on
    // its base time, while "20260101T000000Z" alone has a good base but leaves no rule. The period
    // 1D fails for want of the leading P.
    const FailureCase cases[] = {
        {"underscore", "NAME=x\n\nNAME=a_b; " + ok + "\n", "Circuitcheck path name a_b contains an illegal character"},
        {"dot", "NAME=x\n\nNAME=a.b; " + ok + "\n", "Circuitcheck path name a.b contains an illegal character"},
        {"unnamed", "NAME=x\n\n" + ok + "\n", "Circuitcheck paths must be named"},
        {"empty name", "NAME=x\n\nNAME=; " + ok + "\n", "Zero length circuitcheck path name"},
        {"no destination", "NAME=x\n\nNAME=p; RECURRENCE=\"D1 #0\"\n",
         "Circuitcheck path definition must contain a destination"},
        {"no recurrence", "NAME=x\n\nNAME=p; DESTINATION=a@b\n",
         "Circuitcheck path definition must contain a recurrence formula"},
        {"blank recurrence", "NAME=x\n\nNAME=p; DESTINATION=a@b; RECURRENCE=\"   \"\n",
         "Circuitcheck path definition must contain a recurrence formula"},
        {"bad base", "NAME=x\n\nNAME=p; DESTINATION=a@b; RECURRENCE=\"2026XX01T000000Z D1 #0\"\n",
         "Invalid base time in recurrence specification"},
        {"base without rule", "NAME=x\n\nNAME=p; DESTINATION=a@b; RECURRENCE=20260101T000000Z\n",
         "Invalid recurrence specification in circuitcheck path"},
        {"bad rule", "NAME=x\n\nNAME=p; DESTINATION=a@b; RECURRENCE=\"Q7 #0\"\n",
         "Invalid recurrence specification in circuitcheck path"},
        {"bad period", "NAME=x\n\nNAME=p; " + ok + "; EXPIRY=1D\n",
         "Invalid period specification in circuitcheck path"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The first entry lacks everything but its name: it fails first
        // unless the file is otherwise right, so a good first entry is used.
        std::string text = c.text;
        text.replace(0, 6, "NAME=x; " + ok);
        EXPECT_FALSE(read(text));
        EXPECT_EQ(reply_.rp_val, RP_NO);
        EXPECT_EQ(reply_text(), c.message + at);
        EXPECT_EQ(m_->monitor_paths_use, 1) << "the failing path is dropped";
    }
}

TEST_F(CircuitCheck, NamesDifferingOnlyInCaseAreDuplicates) {
    const std::string ok = "; DESTINATION=a@b; RECURRENCE=\"D1 #0\"\n";
    for (const char *second : {"Loop-1", "LOOP-1", "loop-1"}) {
        SCOPED_TRACE(second);
        EXPECT_FALSE(read("NAME=loop-1" + ok + "\nNAME=" + std::string(second) + ok));
        EXPECT_EQ(reply_text(), "Duplicate circuitcheck path name not allowed -- line #3 in file "
                                "VORL_TABLE:circuitcheck.cnf");
        EXPECT_EQ(m_->monitor_paths_use, 1);
    }
    // Names that differ in a character other than by case are accepted side by side. This keeps
    // the loop above from passing just because a second entry is refused.
    ASSERT_TRUE(read("NAME=Loop-1" + ok + "\nNAME=loop-2" + ok)) << reply_text();
    EXPECT_EQ(name(1), "loop-1") << "names are folded to lower case";
    EXPECT_EQ(name(2), "loop-2");
}

TEST_F(CircuitCheck, AMissingFileLeavesNoPathsAndTheHeadingAlone) {
    // A count left over from before makes the reset visible: a missing configuration file is a
    // success with no paths, not a reason to keep the old ones.
    m_->monitor_paths_use = 3;
    EXPECT_TRUE(mo_read_config_file(&reply_));
    EXPECT_EQ(m_->monitor_paths_use, 0);
    // Mode 2 reads a stream the caller has opened, and file_ is still null. The call fails, yet
    // the results can still be passed to the display, which the next line depends on.
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 2, &results_), RP_FCRT) << "no stream given";
    const std::vector<std::string> lines = display(1);
    ASSERT_EQ(lines.size(), 1u);
    // The heading is 32 blanks followed by eight columns of six characters: 32 + 8 * 6 = 80.
    EXPECT_EQ(lines[0].size(), 80u);
}

TEST_F(CircuitCheck, EntriesGoOnAfterSemicolonsQuotesAndComments) {
    // Four things keep an entry open across a line end: a trailing semicolon, a comment line in
    // its middle, an open quote and an open parenthesis. PRIORITY=1 has none of these after it, so
    // the first entry ends there and NAME=two starts another without a blank line between.
    ASSERT_TRUE(read("! a comment line\n"
                     "NAME=one;\n"
                     "! a comment inside the entry\n"
                     "DESTINATION=\"a b@c\n"
                     "d\"; RECURRENCE=\"D1 #0\" (a comment\n"
                     "going on) ; PRIORITY=1\n"
                     "NAME=two; DESTINATION=x@y; RECURRENCE=\"D1 #0\"; NAME=ignored; PRIORITY=0; priority=4\n"))
        << reply_text();
    ASSERT_EQ(m_->monitor_paths_use, 2);
    EXPECT_EQ(pool_text(path(1).destination_address), "a b@cd") << "lines are joined with nothing between";
    EXPECT_EQ(path(1).priority, 1);
    EXPECT_EQ(name(2), "two") << "the first occurrence counts";
    // 0 differs both from the default of 3 and from the later priority=4, so it can only come from
    // the first PRIORITY item.
    EXPECT_EQ(path(2).priority, 0);
}

// ---- recurrence, expiry, clamps ----

TEST_F(CircuitCheck, RecurrenceSplitsIntoBaseTimeAndRuleWhenItBeginsWithADigit) {
    // The first rule starts with a letter, so no base is split off and the base falls back to the
    // start of 1970. The second starts with a digit, so the text up to the blank becomes the base
    // time, and the run of blanks before D3 is skipped.
    ASSERT_TRUE(read("NAME=a; DESTINATION=d; RECURRENCE=\"W2 MO WE #0\"\n\n"
                     "NAME=b; DESTINATION=d; RECURRENCE=\"20260315T103000Z   D3 #10\"\n"))
        << reply_text();
    const time_vector &a = path(1).base;
    EXPECT_EQ(std::vector<int>({a.year, a.month, a.day, a.hour, a.minute, a.second}),
              std::vector<int>({1970, 1, 1, 0, 0, 0}));
    EXPECT_EQ(path(1).recurrence.rtype, he_recur_weekly);
    EXPECT_EQ(path(1).recurrence.rinterval, 2);
    const time_vector &b = path(2).base;
    EXPECT_EQ(std::vector<int>({b.year, b.month, b.day, b.hour, b.minute, b.second, b.zone}),
              std::vector<int>({2026, 3, 15, 10, 30, 0, 0}));
    EXPECT_EQ(path(2).recurrence.rtype, he_recur_daily);
    EXPECT_EQ(path(2).recurrence.rinterval, 3);
    EXPECT_EQ(path(2).recurrence.rtermination.ttype, he_recur_term_count);
}

TEST_F(CircuitCheck, ExpiryPeriodsInSeconds) {
    // The default of 604800 seconds is seven days, and a month counts as 31 days: 31 * 86400 =
    // 2678400. An M before the T is months and after it minutes, so p1y1m1dt1h1m1s uses both. 9999
    // years would be about 315 thousand million seconds, far past what 32 bits hold.
    const struct {
        const char *item;
        int32_t seconds;
    } cases[] = {
        {"", 604800},
        {"EXPIRY=PT2H30M15S", 2 * 3600 + 30 * 60 + 15},
        {"EXPIRY=P1D", 86400},
        {"EXPIRY=P1M", 2678400},
        {"EXPIRY=P1Y", 365 * 86400},  // a year counts 365 days
        {"EXPIRY=p1y1m1dt1h1m1s", 365 * 86400 + 2678400 + 86400 + 3600 + 60 + 1},
        {"EXPIRY=P9999Y", 2147483647},  // held at the largest
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        // With the empty item the entry ends in a semicolon with nothing after it. The end of the
        // file then closes the entry, and the path is still accepted.
        ASSERT_TRUE(read("NAME=a; DESTINATION=d; RECURRENCE=\"D1 #0\"; " + std::string(c.item) + "\n"))
            << reply_text();
        EXPECT_EQ(path(1).expiry, c.seconds);
    }
}

TEST_F(CircuitCheck, NumbersAreClampedOrDefaulted) {
    // A number out of range is moved to the nearest limit, while text that is not a number gives
    // the default. PRIORITY=-1 therefore becomes 0 but an empty PRIORITY becomes 3, and SIZE=1k is
    // refused as a whole and gives 0, not 1. The limits shown are 1 to 64 for OUTSTANDING_MAX, 0
    // to 4 for PRIORITY and 0 to 5000000 for SIZE.
    const struct {
        const char *items;
        int32_t outstanding, size, priority, max_threshold;
        double average;
    } cases[] = {
        {"", 5, 0, 3, 0, 0.0},
        {"OUTSTANDING_MAX=100; PRIORITY=7; SIZE=6000000", 64, 5000000, 4, 0, 0.0},
        {"OUTSTANDING_MAX=0; PRIORITY=-1; SIZE=-5; MAXIMUM_THRESHOLD=-3", 1, 0, 0, 0, 0.0},
        {"OUTSTANDING_MAX=x; PRIORITY=; SIZE=1k; MAXIMUM_THRESHOLD=2147483647", 5, 0, 3, 2147483647, 0.0},
        {"AVERAGE_THRESHOLD=1e35", 5, 0, 3, 0, 1e31},
        {"AVERAGE_THRESHOLD=1e40", 5, 0, 3, 0, 0.0},  // beyond a real number: the default,
        {"AVERAGE_THRESHOLD=12.5; OUTSTANDING_MAX=64", 64, 0, 3, 0, 12.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.items);
        ASSERT_TRUE(read("NAME=a; DESTINATION=d; RECURRENCE=\"D1 #0\"; " + std::string(c.items) + "\n"))
            << reply_text();
        EXPECT_EQ(path(1).outstanding_limit, c.outstanding);
        EXPECT_EQ(path(1).size, c.size);
        EXPECT_EQ(path(1).priority, c.priority);
        EXPECT_EQ(path(1).max_threshold, c.max_threshold);
        EXPECT_DOUBLE_EQ(path(1).average_threshold, c.average);
        // No command was configured, so the index is -1 and not 0, which is a valid pool index.
        EXPECT_EQ(path(1).outstanding_command, -1);
    }
}

// ---- growth ----

std::string paths_text(int count) {
    // Each entry takes one line and ends without a semicolon, so it closes at its line end. Path n
    // therefore stands on line n, which the expected "line #256" relies on.
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "NAME=p" + std::to_string(i) + "; DESTINATION=d" + std::to_string(i) + "@x; RECURRENCE=\"H1 #0\"\n";
    return text;
}

TEST_F(CircuitCheck, TablesGrowByHalfToHold255Paths) {
    ASSERT_TRUE(read(paths_text(10))) << reply_text();
    // One slot is kept spare, so the table grows as the last one is about to be taken. 10 slots
    // plus half is 15, and one more gives 16; the site-a test sees 2 become 4 in the same way.
    EXPECT_EQ(m_->monitor_paths_size, 16) << "the tenth path grew the table";
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(name(n), "p" + std::to_string(n));
        EXPECT_EQ(pool_text(path(n).destination_address), "d" + std::to_string(n) + "@x");
    }
    // Reading the longer list into the table already grown to 16 takes it through several more
    // steps up to the limit of 256 slots, which with the spare one leaves room for 255 paths.
    ASSERT_TRUE(read(paths_text(255))) << reply_text();
    EXPECT_EQ(m_->monitor_paths_size, 256);
    EXPECT_EQ(m_->monitor_paths_use, 255);
    EXPECT_EQ(pool_text(path(255).destination_address), "d255@x");
    // The path too many stops the reading, but the 255 before it stay in the table.
    EXPECT_FALSE(read(paths_text(256)));
    EXPECT_EQ(reply_text(), "Too many circuitcheck paths in paths file -- line #256 in file "
                            "VORL_TABLE:circuitcheck.cnf");
    EXPECT_EQ(m_->monitor_paths_use, 255);
}

// ---- results ----

const std::string kThreePaths =
    "NAME=alpha; DESTINATION=a@x; RECURRENCE=\"D1 #0\"\n\n"
    "NAME=beta; DESTINATION=b@x; RECURRENCE=\"20260101T060000Z H2 #0\"\n\n"
    "NAME=gamma; DESTINATION=c@x; RECURRENCE=\"20200101T000000Z D1 #1\"\n";

// One results line as the format gives it: 13 fields separated by ";",
// ended by ";" and a line feed, the bins separated by ",".
struct ResultLine {
    std::string name;
    // In order: sent, outstanding, completed, expired, completed seconds, failed, bogus, then
    // minimum seconds, maximum seconds and abandoned. Field 8 holds the bins and is kept apart, so
    // counts[7] is field 9, the minimum.
    std::vector<long> counts;  // fields 1 to 7, 9 to 11
    std::vector<long> bins;
    // Empty when the recurrence has no further run.
    std::string next;
};

// The checks here are not fatal. A line with the wrong number of fields is reported and left out,
// so the caller's check on the number of lines fails as well.
std::vector<ResultLine> parse_results(const std::string &text) {
    std::vector<ResultLine> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        EXPECT_EQ(line.back(), ';');
        std::vector<std::string> f;
        std::stringstream s(line);
        // std::getline yields no item after a final ';', so the closing one adds no fourteenth
        // field. An empty last field still counts: "4;;" at the end gives "4" and then "".
        for (std::string item; std::getline(s, item, ';');) f.push_back(item);
        EXPECT_EQ(f.size(), 13u) << line;
        if (f.size() != 13) continue;
        ResultLine r{f[0], {}, {}, f[12]};
        // std::stol throws on an empty field, so this reader insists that the writer puts a number
        // in each of these places, even though the library accepts blanks there when it reads.
        for (int i : {1, 2, 3, 4, 5, 6, 7, 9, 10, 11}) r.counts.push_back(std::stol(f[i]));
        std::stringstream b(f[8]);
        for (std::string item; std::getline(b, item, ',');) r.bins.push_back(std::stol(item));
        out.push_back(r);
    }
    return out;
}

TEST_F(CircuitCheck, ModeZeroCreatesAMissingFileAndWritesOneLinePerPath) {
    ASSERT_TRUE(read(kThreePaths)) << reply_text();
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 0, &results_), RP_OK) << str(mo_global_reply.rp_line);
    ASSERT_NE(file_, nullptr);
    EXPECT_EQ(table_file(kResults), "");
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(results_[p].sent, 0);
        // The largest 32-bit number stands for no minimum yet, so that any real time is smaller.
        // It is also written to the file in this form.
        EXPECT_EQ(results_[p].min_seconds, 2147483647);
    }
    EXPECT_TRUE(results_[0].next.valid);
    // gamma runs once, on 1 January 2020, because its rule ends in #1. alpha's #0 sets no such
    // end, and its next run is valid although its base lies in 1970.
    EXPECT_FALSE(results_[2].next.valid) << "a rule that ended has no next run";
    results_[0].sent = 4;
    // The last of the eight bins is set, so the comparison below fails if the writer stops short
    // or shifts the list.
    results_[0].completed_bins[7] = 9;
    ASSERT_EQ(mo_write_results_file(file_, nullptr, results_), RP_OK);
    // The stream is still open at this point, so the new lines can be read back only if the write
    // has already passed them on to the file.
    const std::vector<ResultLine> lines = parse_results(table_file(kResults));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "alpha");
    EXPECT_EQ(lines[0].counts, (std::vector<long>{4, 0, 0, 0, 0, 0, 0, 2147483647, 0, 0}));
    EXPECT_EQ(lines[0].bins, (std::vector<long>{0, 0, 0, 0, 0, 0, 0, 9}));
    EXPECT_TRUE(std::regex_match(lines[0].next, std::regex("[0-9]{8}T[0-9]{6}Z")));
    EXPECT_EQ(lines[0].next, str(results_[0].next_string));
    EXPECT_TRUE(std::regex_match(lines[1].next, std::regex("[0-9]{8}T[0-9]{4}00Z")));
    EXPECT_EQ(lines[2].next, "");
}

TEST_F(CircuitCheck, TheNextRunLiesAheadOnTheRulesSteps) {
    ASSERT_TRUE(read(kThreePaths)) << reply_text();
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 0, &results_), RP_OK);
    const time_vector &n = results_[1].next;
    ASSERT_TRUE(n.valid);
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0. timegm then takes the fields as UTC,
    // which is how the Z form states them.
    tm.tm_year = n.year - 1900;
    tm.tm_mon = n.month - 1;
    tm.tm_mday = n.day;
    tm.tm_hour = n.hour;
    tm.tm_min = n.minute;
    tm.tm_sec = n.second;
    const time_t next = timegm(&tm), now = time(nullptr);
    // The next run was worked out slightly before now was taken, so one second is allowed for the
    // clock moving on. The upper limit is two steps of two hours.
    EXPECT_GT(next, now - 1);
    EXPECT_LE(next, now + 2 * 7200);
    EXPECT_EQ((n.hour - 6 + 24) % 2, 0) << "every second hour from 06:00";
    EXPECT_EQ(n.minute, 0);
}

const std::string kOldResults =
    "alpha;10;3;6;1;600;0;2;1,2,3,0,0,0,0,0;30;200;4;20200101T000000Z;\n"
    "retired;5;5;0;0;0;0;0;0,0,0,0,0,0,0,0;;0;0;;\n"
    "damaged line without fields\n"
    "beta;7;x;7;;70;1;;7,0,0,0,0,0,0,0,5,6;;9;0;;\n";

TEST_F(CircuitCheck, ModeZeroTurnsOutstandingIntoAbandonedAndModeOneLeavesThem) {
    ASSERT_TRUE(read(kThreePaths)) << reply_text();
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // The file is put back before each mode, so that both read the same counts.
        inst_.write_table(kResults, kOldResults);
        free(results_);
        results_ = nullptr;
        if (file_ != nullptr) fclose(file_);
        file_ = nullptr;
        ASSERT_EQ(mo_read_results_file(&file_, nullptr, mode, &results_), RP_OK) << str(mo_global_reply.rp_line);
        const mo_monitor_result &a = results_[0];
        // In mode 0 alpha's 3 outstanding messages are added to its 4 abandoned ones, giving 7 and
        // leaving 0 outstanding. Mode 1 keeps 3 and 4. The other counts are the same in both.
        EXPECT_EQ(std::vector<int>({a.sent, a.outstanding, a.completed, a.expired, a.completed_seconds, a.failed_,
                                    a.bogus, a.min_seconds, a.max_seconds, a.abandoned}),
                  mode == 0 ? std::vector<int>({10, 0, 6, 1, 600, 0, 2, 30, 200, 7})
                            : std::vector<int>({10, 3, 6, 1, 600, 0, 2, 30, 200, 4}));
        EXPECT_EQ(std::vector<int>(a.completed_bins, a.completed_bins + 8), std::vector<int>({1, 2, 3, 0, 0, 0, 0, 0}));
        // beta's outstanding field is "x" and reads as 0, so it has nothing to abandon and both
        // modes give the same result. Its line also carries ten bin values, of which the last two
        // are ignored.
        const mo_monitor_result &b = results_[1];
        EXPECT_EQ(std::vector<int>({b.sent, b.outstanding, b.completed, b.expired, b.completed_seconds, b.failed_,
                                    b.bogus, b.min_seconds, b.max_seconds, b.abandoned}),
                  std::vector<int>({7, 0, 7, 0, 70, 1, 0, 2147483647, 9, 0}))
            << "malformed numbers read as 0, a missing minimum as none";
        EXPECT_EQ(std::vector<int>(b.completed_bins, b.completed_bins + 8), std::vector<int>({7, 0, 0, 0, 0, 0, 0, 0}));
        // gamma has no line in the file and starts from zero. The retired and damaged lines before
        // beta's are passed over without stopping the reading.
        EXPECT_EQ(results_[2].sent, 0);
    }
}

TEST_F(CircuitCheck, APathNoLongerConfiguredIsDroppedAtTheNextWrite) {
    ASSERT_TRUE(read(kThreePaths)) << reply_text();
    std::string old = kOldResults;
    // The tail is longer than all the new lines together, so merely writing over the start of the
    // file would leave part of it behind. The file has to be cut to its new length.
    old += std::string(3000, 'z') + "\n";  // a long damaged tail the new lines must not leave behind
    inst_.write_table(kResults, old);
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 0, &results_), RP_OK);
    ASSERT_EQ(mo_write_results_file(file_, nullptr, results_), RP_OK);
    const std::string text = table_file(kResults);
    const std::vector<ResultLine> lines = parse_results(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    // The lines follow the order of the configured paths, since the writer goes by the path table
    // and not by what the old file held.
    EXPECT_EQ(lines[0].name, "alpha");
    EXPECT_EQ(lines[1].name, "beta");
    EXPECT_EQ(lines[2].name, "gamma");
    EXPECT_EQ(lines[0].counts, (std::vector<long>{10, 0, 6, 1, 600, 0, 2, 30, 200, 7}));
    EXPECT_EQ(text.find("retired"), std::string::npos);
}

TEST_F(CircuitCheck, ModeOneNeedsTheFileModeTwoReadsTheCallersStream) {
    ASSERT_TRUE(read(kThreePaths)) << reply_text();
    // Unlike mode 0, mode 1 does not create a missing results file. The function returns the
    // general failure, and the exact reason is left in mo_global_reply.
    EXPECT_EQ(mo_read_results_file(&file_, nullptr, 1, &results_), RP_FCRT);
    EXPECT_EQ(mo_global_reply.rp_val, RP_FOPN);
    EXPECT_EQ(str(mo_global_reply.rp_line), "cannot open circuitcheck results file (check file protection)");
    EXPECT_EQ(file_, nullptr);
    // Freed after a failed call too, because the pointer may already have been set, and the next
    // call would overwrite it.
    free(results_);
    results_ = nullptr;
    EXPECT_EQ(mo_read_results_file(&file_, nullptr, 3, &results_), RP_FCRT) << "no such mode";
    free(results_);
    results_ = nullptr;

    file_ = tmpfile();
    ASSERT_NE(file_, nullptr);
    fputs(kOldResults.c_str(), file_);
    // Writing leaves the position at the end, so without this the read would find no lines.
    rewind(file_);
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 2, &results_), RP_OK);
    EXPECT_EQ(results_[0].outstanding, 3) << "the stream is read as it is";
    EXPECT_EQ(results_[0].abandoned, 4);
    ASSERT_EQ(mo_write_results_file(file_, nullptr, results_), RP_OK);
    // A stream must be repositioned between writing and reading, and the text has to be compared
    // from its start.
    rewind(file_);
    std::string text;
    // getc returns an int so that EOF stays distinct from a byte of value 255; the cast to char
    // must come after the test.
    for (int c; (c = getc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    const std::vector<ResultLine> lines = parse_results(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].counts, (std::vector<long>{10, 3, 6, 1, 600, 0, 2, 30, 200, 4}));
}

// ---- display ----

TEST_F(CircuitCheck, DisplayLinesExact) {
    ASSERT_TRUE(read(kThreePaths)) << reply_text();
    // Mode 1 is used below so that the outstanding counts reach the display unchanged. Counts of
    // zero get no line, apart from Completed, and Min/Ave/Max needs at least one completed
    // message, which is why gamma has none.
    inst_.write_table(kResults,
                      "alpha;48;2;45;1;5400;0;0;30,10,5,0,0,0,0,0;35;900;3;;\n"
                      "beta;7;0;7;0;2100;0;1;7,0,0,0,0,0,0,0;120;500;0;;\n"
                      "gamma;2;1;0;0;0;1;0;0,0,0,0,0,0,0,0;;0;0;;\n");
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 1, &results_), RP_OK);
    const std::string bins = "     1     2     5    10    30    60   120   240";
    const std::vector<std::string> expected = {
        std::string(32, ' ') + bins,
        "alpha (a@x)",
        " Sent         48",
        " Outstanding  2",
        " Completed    45                    30    10     5",
        " Min/Ave/Max  0.583333/2/15",
        " Abandoned    3",
        " Expired      1",
        "beta (b@x)",
        " Sent         7",
        " Completed    7                      7",
        " Min/Ave/Max  2/5/8.33333",
        " Obsolete     1",
        "gamma (c@x)",
        " Sent         2",
        " Outstanding  1",
        " Completed    0",
        " Failed       1",
    };
    // Flag 1 adds the destination in parentheses after the name. The times are minutes to six
    // significant digits: for alpha 35 / 60 = 0.583333, 5400 / 45 / 60 = 2 and 900 / 60 = 15, and
    // for beta the maximum is 500 / 60 = 8.33333.
    EXPECT_EQ(display(1), expected);
    const std::vector<std::string> plain = display(0);
    ASSERT_EQ(plain.size(), expected.size());
    EXPECT_EQ(plain[1], "alpha");
    EXPECT_EQ(plain[0].size(), 80u);
    EXPECT_EQ(expected[4].find("    30"), 32u) << "the bins start at column 32";
}

TEST_F(CircuitCheck, MissingMaximumShowsAStar) {
    ASSERT_TRUE(read(kThreePaths)) << reply_text();
    inst_.write_table(kResults, "alpha;1;0;1;0;90;0;0;1,0,0,0,0,0,0,0;x;0;0;;\n");
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 1, &results_), RP_OK);
    const std::vector<std::string> lines = display(0);
    ASSERT_GE(lines.size(), 5u);
    // The minimum "x" is not a number and counts as none, and a maximum of 0 counts as none too.
    // The average does not depend on them: 90 seconds over 1 message is 1.5 minutes.
    EXPECT_EQ(lines[4], " Min/Ave/Max  */1.5/*");
}

}  // namespace

// ---- site-a ----

class SiteACircuitCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.start_site_a());
        // Borrowed from the start-up code, so unlike the other fixture this one does not free it.
        m_ = mm_master_table;
    }
    void TearDown() override {
        free(results_);
        if (file_ != nullptr) fclose(file_);
    }
    static std::string pool_text(int32_t index) {
        vstring v;
        mm_get_pool_string(&v, index);
        return str(v);
    }
    std::vector<std::string> display() const {
        std::vector<std::string> lines;
        int32_t state = 0;
        bigvstring line;
        do {
            mo_display_results(results_, 1, &state, &line);
            if (state != 0) lines.push_back(str(line));
        } while (state != 0 && lines.size() < 100);
        return lines;
    }

    Installation inst_;
    mm_master_record *m_ = nullptr;
    mo_monitor_result *results_ = nullptr;
    FILE *file_ = nullptr;
};

TEST_F(SiteACircuitCheck, StartUpReadsThreePathsGrowingTheTable) {
    ASSERT_EQ(m_->monitor_paths_use, 3);
    // The second path takes the table from 2 slots to 4, and the third then fits with one slot
    // spare.
    EXPECT_EQ(m_->monitor_paths_size, 4) << "sized for two entries, grown by half";
    const std::string root = inst_.root();
    const mo_monitor_path &loop = m_->monitor_paths[0];
    EXPECT_EQ(pool_text(loop.destination_address), "circuit-loop@site-a.example");
    EXPECT_EQ(loop.recurrence.rtype, he_recur_minutely);
    EXPECT_EQ(loop.recurrence.rinterval, 30);
    EXPECT_EQ(loop.base.year, 1970);
    EXPECT_EQ(loop.expiry, 7200);
    EXPECT_EQ(loop.priority, 2);
    EXPECT_EQ(loop.outstanding_limit, 10);
    EXPECT_EQ(pool_text(loop.outstanding_command), root + "/bin/page-operator local-loop");
    EXPECT_EQ(loop.failed_command, -1);
    const mo_monitor_path &relay = m_->monitor_paths[1];
    EXPECT_EQ(std::vector<int>({relay.base.year, relay.base.month, relay.base.day, relay.base.hour}),
              std::vector<int>({2026, 1, 1, 6}));
    EXPECT_EQ(relay.expiry, 86400);
    EXPECT_EQ(relay.size, 20000);
    EXPECT_DOUBLE_EQ(relay.average_threshold, 600.5);
    EXPECT_EQ(relay.max_threshold, 3600);
    EXPECT_EQ(pool_text(relay.max_threshold_command), root + "/bin/page-operator relay-out slow");
    const mo_monitor_path &old = m_->monitor_paths[2];
    EXPECT_EQ(old.recurrence.rtype, he_recur_weekly);
    EXPECT_EQ(old.expiry, 2678400);
    EXPECT_EQ(old.bogus_command, 0) << "given empty";
    EXPECT_EQ(pool_text(old.expiry_command), root + "/bin/page-operator old-domain expired");
}

TEST_F(SiteACircuitCheck, ResultsShowAndWriteBack) {
    // The first reading uses mode 1 to show the file as it stands. Mode 0 would already have
    // turned the outstanding messages into abandoned ones.
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 1, &results_), RP_OK) << str(mo_global_reply.rp_line);
    const std::vector<std::string> expected = {
        std::string(32, ' ') + "     1     2     5    10    30    60   120   240",
        "local-loop (circuit-loop@site-a.example)",
        " Sent         48",
        " Outstanding  2",
        " Completed    45                    30    10     5",
        " Min/Ave/Max  0.583333/2/15",
        " Abandoned    3",
        " Expired      1",
        "relay-out (circuit-echo@relay.site-a.example)",
        " Sent         7",
        " Completed    7                      7",
        " Min/Ave/Max  2/5/8.33333",
        " Obsolete     1",
        "old-domain (circuit-echo@old.site-a.example)",
        " Sent         2",
        " Outstanding  1",
        " Completed    0",
        " Failed       1",
    };
    EXPECT_EQ(display(), expected);
    // Both the stream and the results are released before the second reading, which stores new
    // pointers in the same fields.
    fclose(file_);
    file_ = nullptr;
    free(results_);
    results_ = nullptr;
    ASSERT_EQ(mo_read_results_file(&file_, nullptr, 0, &results_), RP_OK);
    ASSERT_EQ(mo_write_results_file(file_, nullptr, results_), RP_OK);
    std::ifstream in(inst_.table() + "/" + kResults, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::vector<ResultLine> lines = parse_results(s.str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "local-loop");
    // The 2 outstanding messages have joined the 3 abandoned ones to make 5. For old-domain below,
    // 1 and 0 make 1, and its missing minimum is written as the largest number.
    EXPECT_EQ(lines[0].counts, (std::vector<long>{48, 0, 45, 1, 5400, 0, 0, 35, 900, 5}));
    EXPECT_EQ(lines[1].name, "relay-out");
    EXPECT_EQ(lines[2].name, "old-domain");
    EXPECT_EQ(lines[2].counts, (std::vector<long>{2, 0, 0, 0, 0, 1, 0, 2147483647, 0, 1}));
}

// ---- the fatal message ----

TEST(CircuitCheckAbort, WritesTheMessageWithTheReplyAndExits) {
    Installation inst;
    const std::string path = inst.tmp() + "/abort.txt";
    // mo_abort_program ends the process it runs in, so it is called in a child. Its text comes
    // back through a file and its result through the exit status.
    const int status = vorl::test::in_child([&] {
        FILE *f = fopen(path.c_str(), "w");
        mo_global_reply.rp_val = RP_FOPN;
        initstrings(&mo_global_reply.rp_line, "cannot open circuitcheck results file (check file protection)");
        mo_global_reply.os_val1 = 2;   // shown: even
        mo_global_reply.os_val2 = 3;   // left out: odd
        const char message[] = "circuit check stopped and more";
        // The length of 21 covers just "circuit check stopped". The words " and more" must not
        // appear, which shows that the message is taken by length and not up to its terminating
        // zero.
        mo_abort_program(f, message, 21, TRUE);
        // Coming this far would end the child with status 0, and the check for 1 would fail.
        return 0;  // not reached
    });
    EXPECT_EQ(status, 1);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text[0], '\n');
    const std::string tail = "circuit check stopped -- cannot open circuitcheck results file "
                             "(check file protection): " + std::string(strerror(2)) + " (2).\n\n";
    // Checked first because the sizes are unsigned: a shorter text would make the subtraction wrap
    // around. Between the leading line feed and this tail the text is not compared.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}
