// log_parse_test.cc - reading message log prefixes back: every position
// of the time stamp with its reason, the node and process fields under
// each setting (quotes, backslashes, tabs, empty fields, the length
// limit), and prefixes built by the writer's rules parsed back under the
// settings they were written with.  Every line is handed over in a heap
// buffer of exactly its length, so a sanitizer build catches a read past
// it.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorl/queue/log.h"
#include "vorl/queue/log_parse.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// The rest of a format-1 line after its prefix; the parser never reads it.
const std::string rest_of_line = "tcp_local    l            E 2 a@x.example rfc822;b@y.example b@y.example ";

// Sets the node and process switches for one test and restores them after.
class LogParse : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = log_settings; }
    void TearDown() override { log_settings = saved_; }
    static void fields(bool node, bool process) {
        log_settings.log_node = node ? TRUE : FALSE;
        log_settings.log_process = process ? TRUE : FALSE;
    }

  private:
    log_settings_record saved_{};
};

struct Parsed {
    int32_t result = 0;
    std::string reason;
    log_parse_data data{};
};

// Parses a line from a heap buffer of exactly its size.
Parsed parse(const std::string &line) {
    Parsed p;
    memset(&p.data, 0x5a, sizeof p.data);
    std::unique_ptr<char[]> bytes(new char[line.size() == 0 ? 1 : line.size()]);
    memcpy(bytes.get(), line.data(), line.size());
    vstring reason{};
    p.result = log_parse_entry(bytes.get(), static_cast<int32_t>(line.size()), &p.data, &reason);
    p.reason.assign(reason.body, static_cast<size_t>(reason.length));
    return p;
}

std::string slice(const std::string &line, const log_parse_desc &d) {
    return line.substr(static_cast<size_t>(d.offset), static_cast<size_t>(d.length));
}

std::string with(std::string line, size_t at, char c) {
    line[at] = c;
    return line;
}

// ---- the time stamp ----

TEST_F(LogParse, EachPositionOfTheTimeStampHasItsReason) {
    fields(false, false);
    const std::string good = "07-Mar-2006 14:05:09.31 " + rest_of_line;
    const std::string no_hundredths = "07-Mar-2006 14:05:09 " + rest_of_line;
    const std::string no_seconds = "07-Mar-2006 14:05 " + rest_of_line;
    struct Row {
        std::string line;
        const char *reason;
    } rows[] = {
        {"", "Record too short to contain timestamp"},
        {good.substr(0, 19), "Record too short to contain timestamp"},
        {good.substr(0, 20), "Record too short to contain timestamp"},
        {good.substr(0, 22), "Record too short to contain timestamp"},
        {good.substr(0, 23), "Record too short to contain timestamp"},
        {with(good, 0, 'x'), "Invalid day digit"},
        {with(good, 1, ' '), "Invalid day digit"},
        {with(good, 2, '/'), "Bad day-month separator"},
        {with(good, 3, 'm'), "Invalid month"},
        {"07-MAR-2006 14:05:09.31 " + rest_of_line, "Invalid month"},
        {"07-?\?\?-2006 14:05:09.31 " + rest_of_line, "Invalid month"},
        {with(good, 6, ' '), "Invalid month-year separator"},
        {with(good, 7, 'x'), "Invalid millenium digit"},
        {with(good, 8, 'x'), "Invalid century digit"},
        {with(good, 9, 'x'), "Invalid decade digit"},
        {with(good, 10, 'x'), "Invalid year digit"},
        {with(good, 11, 'T'), "Invalid date-time separator"},
        {with(good, 12, 'x'), "Invalid hour digit"},
        {with(good, 13, ' '), "Invalid hour digit"},
        {with(good, 14, '.'), "Invalid hour-minute separator"},
        {with(good, 15, 'x'), "Invalid minute digit"},
        {with(good, 16, ':'), "Invalid minute digit"},
        {with(good, 17, 'x'), "Invalid timestamp delimiter"},
        {with(good, 18, 'x'), "Invalid second digit"},
        {with(good, 19, ' '), "Invalid second digit"},
        {with(good, 21, 'x'), "Invalid hundredths digit"},
        {with(good, 22, ' '), "Invalid hundredths digit"},
        {with(good, 23, '\t'), "Invalid timestamp delimiter"},
        {with(no_hundredths, 20, ','), "Invalid timestamp delimiter"},
        {with(no_seconds, 17, '\t'), "Invalid timestamp delimiter"},
    };
    for (const Row &r : rows) {
        const Parsed p = parse(r.line);
        EXPECT_EQ(p.result, -1) << r.line;
        EXPECT_EQ(p.reason, r.reason) << r.line;
    }
}

TEST_F(LogParse, TheTimeStampGivesItsDateAndTime) {
    fields(false, false);
    struct Row {
        std::string line;
        uint16_t year, month, day, hour, minute, second, hundredths;
    } rows[] = {
        {"07-Mar-2006 14:05:09.31 " + rest_of_line, 2006, 3, 7, 14, 5, 9, 31},
        {"31-Dec-1999 23:59:60 " + rest_of_line, 1999, 12, 31, 23, 59, 60, 100},
        {"01-Jan-2038 00:00 " + rest_of_line, 2038, 1, 1, 0, 0, 61, 100},
        {" 9-Feb-2024 08:30:00.00 ", 2024, 2, 9, 8, 30, 0, 0},  // a blank for the day's zero
    };
    for (const Row &r : rows) {
        const Parsed p = parse(r.line);
        ASSERT_EQ(p.result, 1) << r.line << ": " << p.reason;
        const time_vector &t = p.data.timestamp;
        EXPECT_EQ(t.year, r.year) << r.line;
        EXPECT_EQ(t.month, r.month) << r.line;
        EXPECT_EQ(t.day, r.day) << r.line;
        EXPECT_EQ(t.hour, r.hour) << r.line;
        EXPECT_EQ(t.minute, r.minute) << r.line;
        EXPECT_EQ(t.second, r.second) << r.line;
        EXPECT_EQ(t.hundredths, r.hundredths) << r.line;
    }
    // A line of exactly 19 characters is too short even when its time
    // stamp, without seconds, would fit in it.
    EXPECT_EQ(parse("07-Mar-2006 14:05 x").reason, "Record too short to contain timestamp");
    EXPECT_EQ(parse("07-Mar-2006 14:05 xy").result, 1);
}

TEST_F(LogParse, OnlyTheTimeStampAndTheTwoFieldsAreWritten) {
    fields(true, true);
    const std::string line = "07-Mar-2006 14:05:09.31 mx1 4242.7 " + rest_of_line;
    log_parse_data got, want;
    memset(&got, 0x5a, sizeof got);
    memset(&want, 0x5a, sizeof want);
    ASSERT_EQ(log_parse_entry(line.data(), static_cast<int32_t>(line.size()), &got, nullptr), 1);
    want.timestamp.year = 2006;
    want.timestamp.month = 3;
    want.timestamp.day = 7;
    want.timestamp.hour = 14;
    want.timestamp.minute = 5;
    want.timestamp.second = 9;
    want.timestamp.hundredths = 31;
    want.node = {24, 3};
    want.pid = {28, 6};
    EXPECT_EQ(memcmp(&want, &got, sizeof want), 0);

    // A failure leaves what was filled before it and nothing after.
    fields(false, false);
    const Parsed bad = parse("07-Mar-2006 1x:05:09.31 " + rest_of_line);
    ASSERT_EQ(bad.result, -1);
    EXPECT_EQ(bad.data.timestamp.year, 2006);
    EXPECT_EQ(bad.data.timestamp.month, 3);
    EXPECT_EQ(bad.data.timestamp.day, 7);
    EXPECT_EQ(bad.data.timestamp.hour, 0x5a5a);
    EXPECT_EQ(bad.data.node.offset, 0x5a5a5a5a);
}

// ---- the node and process fields ----

TEST_F(LogParse, FieldsFollowTheSettings) {
    struct Row {
        bool node, process;
        std::string line;
        log_parse_desc want_node, want_pid;
    } rows[] = {
        {false, false, "07-Mar-2006 14:05:09.31 " + rest_of_line, {-1, 0}, {-1, 0}},
        {false, false, "07-Mar-2006 14:05:09.31 ", {-1, 0}, {-1, 0}},
        {true, false, "07-Mar-2006 14:05:09.31 mx1 " + rest_of_line, {24, 3}, {-1, 0}},
        {false, true, "07-Mar-2006 14:05:09.31 4242.7 " + rest_of_line, {-1, 0}, {24, 6}},
        {true, true, "07-Mar-2006 14:05:09.31 mx1 4242.7 " + rest_of_line, {24, 3}, {28, 6}},
        // An empty node name leaves two blanks; the process field follows
        // the second.
        {true, true, "07-Mar-2006 14:05:09.31  4242.7 " + rest_of_line, {24, 0}, {25, 6}},
        // Without seconds the node field starts at index 18.
        {true, true, "07-Mar-2006 14:05 mx1 4242.7 " + rest_of_line, {18, 3}, {22, 6}},
        {true, false, "07-Mar-2006 14:05:09 mx1 " + rest_of_line, {21, 3}, {-1, 0}},
        // The end of the line ends a field.
        {true, true, "07-Mar-2006 14:05:09.31 mx1 4242.7", {24, 3}, {28, 6}},
        // A tab ends a field as a blank does, and the next starts after it.
        {true, true, "07-Mar-2006 14:05:09.31 mx1\t4242.7\t" + rest_of_line, {24, 3}, {28, 6}},
        {true, true, "07-Mar-2006 14:05:09.31 \t4242.7 " + rest_of_line, {24, 0}, {25, 6}},
    };
    for (const Row &r : rows) {
        fields(r.node, r.process);
        const Parsed p = parse(r.line);
        ASSERT_EQ(p.result, 1) << r.line << ": " << p.reason;
        EXPECT_EQ(p.data.node.offset, r.want_node.offset) << r.line;
        EXPECT_EQ(p.data.node.length, r.want_node.length) << r.line;
        EXPECT_EQ(p.data.pid.offset, r.want_pid.offset) << r.line;
        EXPECT_EQ(p.data.pid.length, r.want_pid.length) << r.line;
    }
}

TEST_F(LogParse, QuotesAndBackslashesKeepBlanksInAField) {
    fields(true, true);
    const std::string stamp = "07-Mar-2006 14:05:09.31 ";
    struct Row {
        std::string fields;  // after the time stamp
        std::string node, pid;
    } rows[] = {
        {"\"mx 1\" 4242.7 tcp_local", "\"mx 1\"", "4242.7"},
        {"mx1 \"42 42\".7 tcp_local", "mx1", "\"42 42\".7"},
        {"m\"x 1\"a 4242.7 tcp_local", "m\"x 1\"a", "4242.7"},
        {"\"mx\t1\" 4242.7 tcp_local", "\"mx\t1\"", "4242.7"},
        {"mx\\ 1 4242.7 tcp_local", "mx\\ 1", "4242.7"},
        {"mx\\\t1 4242.7 tcp_local", "mx\\\t1", "4242.7"},
        {"\"mx\\\" 1\" 4242.7 tcp_local", "\"mx\\\" 1\"", "4242.7"},  // an escaped quote does not close
        {"mx\\\\ 4242.7 tcp_local", "mx\\\\", "4242.7"},              // an escaped backslash escapes nothing
        {"\"\" 4242.7", "\"\"", "4242.7"},
        {"mx1 4242.7\\", "mx1", "4242.7\\"},  // a backslash at the line's end
        {"mx1 \"4242.7", "mx1", "\"4242.7"},  // an open quote runs to the end
    };
    for (const Row &r : rows) {
        const std::string line = stamp + r.fields;
        const Parsed p = parse(line);
        ASSERT_EQ(p.result, 1) << line << ": " << p.reason;
        EXPECT_EQ(slice(line, p.data.node), r.node) << line;
        EXPECT_EQ(slice(line, p.data.pid), r.pid) << line;
    }
    // The process field in quotes with blanks, read whole, as the first
    // field when node logging is off.
    fields(false, true);
    const std::string line = stamp + "\"42 42.7\" tcp_local";
    const Parsed p = parse(line);
    ASSERT_EQ(p.result, 1) << p.reason;
    EXPECT_EQ(p.data.pid.offset, 24);
    EXPECT_EQ(slice(line, p.data.pid), "\"42 42.7\"");
}

TEST_F(LogParse, AMissingFieldIsRefused) {
    struct Row {
        bool node, process;
        std::string line;
    } rows[] = {
        {true, false, "07-Mar-2006 14:05:09.31 "},
        {false, true, "07-Mar-2006 14:05:09 "},
        {true, true, "07-Mar-2006 14:05:09.31 mx1"},
        {true, true, "07-Mar-2006 14:05:09.31 mx1 "},
        {true, true, "07-Mar-2006 14:05:09.31 \"mx1 4242.7 tcp_local"},  // the open quote took the rest
        {true, true, "07-Mar-2006 14:05:09.31 mx1\\ 4242.7"},
    };
    for (const Row &r : rows) {
        fields(r.node, r.process);
        const Parsed p = parse(r.line);
        EXPECT_EQ(p.result, -1) << r.line;
        EXPECT_EQ(p.reason, "Field missing from record") << r.line;
    }
}

TEST_F(LogParse, AFieldHoldsAtMost8192Characters) {
    const std::string stamp = "07-Mar-2006 14:05:09.31 ";
    const std::string full(8192, 'n');
    struct Row {
        bool node, process;
        std::string fields;
        int32_t result;
    } rows[] = {
        {true, true, full + " 4242.7 " + rest_of_line, 1},
        {true, false, full, 1},
        {true, false, full + "n " + rest_of_line, -1},
        {true, false, full + "n", -1},
        {true, true, "mx1 " + full + "7", -1},
        {true, true, "mx1 " + std::string(8190, 'p') + "\\ ", 1},        // 8192 with the escaped blank
        {true, true, "mx1 " + std::string(8191, 'p') + "\\ x", -1},      // the escaped blank is the 8193rd
        {true, true, "\"" + std::string(8190, ' ') + "\" 4242.7", 1},    // quoted blanks count
        {true, true, "\"" + std::string(8191, ' ') + "\" 4242.7", -1},
        {false, true, std::string(100000, 'p'), -1},
    };
    for (const Row &r : rows) {
        fields(r.node, r.process);
        const std::string line = stamp + r.fields;
        const Parsed p = parse(line);
        EXPECT_EQ(p.result, r.result) << r.fields.size() << " " << p.reason;
        if (r.result == -1) {
            EXPECT_EQ(p.reason, "Field is too long") << r.fields.size();
        }
    }
    fields(true, true);
    const std::string line = stamp + full + " 4242.7";
    const Parsed p = parse(line);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.data.node.length, 8192);
    EXPECT_EQ(p.data.pid.offset, 24 + 8192 + 1);
}

TEST_F(LogParse, NullRecordAndNullReasonAreTolerated) {
    fields(true, true);
    const std::string line = "07-Mar-2006 14:05:09.31 mx1 4242.7";
    EXPECT_EQ(log_parse_entry(line.data(), static_cast<int32_t>(line.size()), nullptr, nullptr), 1);
    log_parse_data d{};
    EXPECT_EQ(log_parse_entry(line.data(), 10, &d, nullptr), -1);
    EXPECT_EQ(log_parse_entry(nullptr, 100, &d, nullptr), -1);
    vstring reason{};
    EXPECT_EQ(log_parse_entry(line.data(), -5, &d, &reason), -1);
    EXPECT_EQ(std::string(reason.body, static_cast<size_t>(reason.length)),
              "Record too short to contain timestamp");
}

// ---- prefixes as the writer makes them ----

// The prefix a message log line opens with, by the writer's rules: the
// seconds only when at most 60, the hundredths only after seconds and only
// when at most 99; the node name and its blank whenever node logging is
// on, even when the name is empty; the process text, ".", the sequence
// and a blank when process logging is on and the text is non-empty.
struct WrittenPrefix {
    int day, month, year, hour, minute, second, hundredths;
    std::string node;     // os_my_node
    std::string process;  // os_my_process
    int sequence;

    std::string text(bool node_on, bool process_on) const {
        char stamp[64];
        int n = snprintf(stamp, sizeof stamp, "%02d-%s-%04d %02d:%02d", day, log_months[month - 1], year, hour,
                         minute);
        if (second <= 60) {
            n += snprintf(stamp + n, sizeof stamp - static_cast<size_t>(n), ":%02d", second);
            if (hundredths <= 99)
                n += snprintf(stamp + n, sizeof stamp - static_cast<size_t>(n), ".%02d", hundredths);
        }
        std::string out = std::string(stamp, static_cast<size_t>(n)) + " ";
        if (node_on) out += node + " ";
        if (process_on && !process.empty()) out += pid_text() + " ";
        return out;
    }
    std::string pid_text() const { return process + "." + std::to_string(sequence); }
};

// Parses a whole line under the given settings and checks that it gives
// back what its prefix was written from.  A writer's line (prefix and
// entry fields) can be handed in as it stands.
void expect_parses_back(const std::string &line, const WrittenPrefix &w, bool node_on, bool process_on) {
    log_settings.log_node = node_on ? TRUE : FALSE;
    log_settings.log_process = process_on ? TRUE : FALSE;
    const Parsed p = parse(line);
    ASSERT_EQ(p.result, 1) << line << ": " << p.reason;
    const time_vector &t = p.data.timestamp;
    EXPECT_EQ(t.day, w.day) << line;
    EXPECT_EQ(t.month, w.month) << line;
    EXPECT_EQ(t.year, w.year) << line;
    EXPECT_EQ(t.hour, w.hour) << line;
    EXPECT_EQ(t.minute, w.minute) << line;
    EXPECT_EQ(t.second, w.second <= 60 ? w.second : 61) << line;
    EXPECT_EQ(t.hundredths, w.second <= 60 && w.hundredths <= 99 ? w.hundredths : 100) << line;
    if (node_on)
        EXPECT_EQ(slice(line, p.data.node), w.node) << line;
    else
        EXPECT_EQ(p.data.node.offset, -1) << line;
    if (process_on)
        EXPECT_EQ(slice(line, p.data.pid), w.pid_text()) << line;
    else
        EXPECT_EQ(p.data.pid.offset, -1) << line;
}

TEST_F(LogParse, WrittenPrefixesParseBackUnderTheirSettings) {
    const WrittenPrefix stamps[] = {
        {7, 3, 2006, 14, 5, 9, 31, "mx1", "4242.1", 0},
        {1, 1, 1970, 0, 0, 0, 0, "", "1.1", 12},
        {31, 12, 2099, 23, 59, 60, 99, "host.example.com", "65535.17", 2147483647},
        {9, 2, 2024, 8, 30, 60, 100, "n", "77", 3},        // seconds, no hundredths
        {28, 11, 2030, 12, 0, 61, 42, "", "3.3", 4},       // no seconds, so no hundredths either
        {15, 6, 2001, 1, 2, 61, 100, "a.b", "0.9", 99999}, // neither
    };
    for (const WrittenPrefix &w : stamps)
        for (int node_on = 0; node_on < 2; ++node_on)
            for (int process_on = 0; process_on < 2; ++process_on) {
                const std::string prefix = w.text(node_on, process_on);
                expect_parses_back(prefix + rest_of_line, w, node_on, process_on);
                // The prefix alone, when long enough to be a line.
                if (prefix.size() > 19) expect_parses_back(prefix, w, node_on, process_on);
                for (int m = 1; m <= 12; ++m) {
                    WrittenPrefix month = w;
                    month.month = m;
                    expect_parses_back(month.text(node_on, process_on) + rest_of_line, month, node_on,
                                       process_on);
                }
            }
}

}  // namespace
}  // namespace vorl::test
