// message_log_test.cc - the message log's lines: prefix, entry fields in
// the three formats, the header lines, the system log copies, injected
// control bytes and the failures of opening and writing.  Every file the
// cases write is read back by the line grammar of tests/peers.
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/log_kit.h"
#include "support/debug_capture.h"
#include "support/operator_catcher.h"
#include "vorl/os/debug.h"

namespace {

using logkit::Call;
using logkit::LogFileCase;
using logkit::Ops;
using logkit::Record;
using logkit::Settings;
using vorl::test::str;

struct MessageLog : LogFileCase {};

std::string process_text() {
    vstring p{};
    os_my_process(&p);
    return str(p);
}

// The stamp of the prefix of a file line, and the rest.
std::string after_stamp(const std::string &line) {
    // Matches 24 characters including the final blank, as in "07-Mar-2006 14:05:09.31 ". Other
    // cases use that 24 as a fixed offset.
    static const std::regex stamp(R"(^\d\d-[A-Z][a-z][a-z]-\d{4} \d\d:\d\d:\d\d\.\d\d )");
    std::smatch m;
    // The function returns a value, so a fatal assertion cannot be used here. On a mismatch the
    // line comes back whole and the caller's comparison shows it.
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
    return m.empty() ? line : line.substr(static_cast<size_t>(m.length(0)));
}

TEST_F(MessageLog, AnEmptyDiagnosticEndsTheLineInABlank) {
    Ops ops;
    // An empty diagnostic is still present, unlike one of length -1, which leaves the field out.
    // It therefore costs a separating blank before the line end.
    ops.diag(ops.add("tcp_local", "l", 'E', "a@x.example", "b@y.example", "rfc822;b@y.example"), "");
    Call call;
    EXPECT_TRUE(call.make(ops));
    // log_make_entries takes both lists over, frees them and leaves the caller's pointers null.
    EXPECT_EQ(ops.entries, nullptr);
    EXPECT_EQ(ops.strings, nullptr);
    const std::string t = text();
    // Channels are padded to 12 and followed by a blank: "tcp_local" gets 3 + 1 blanks and "l"
    // gets 11 + 1. The 2 after the action is the message size.
    EXPECT_EQ(after_stamp(t), "tcp_local    l            E 2 a@x.example rfc822;b@y.example b@y.example \n");
    // The caller gets back the very stamp that heads the line, not one taken a moment later.
    EXPECT_EQ(t.substr(0, 24), str(call.time_stamp));
    const auto r = logkit::grammar(path, Settings{});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].at("diag"), "");
}

TEST(MessageLogPrefix, SecondsOnlyUpTo60AndHundredthsOnlyAfterThem) {
    // Second 60 is a valid leap second, while 61 drops the seconds and the hundredths with them.
    // Hundredths of 100 drop alone, month 13 shows as question marks and an invalid time gives
    // nothing. The question marks are escaped because two of them before a dash would form a
    // trigraph.
    struct Case {
        uint16_t month, second, hundredths;
        bool valid;
        const char *stamp;
    } cases[] = {
        {3, 9, 31, true, "07-Mar-2006 14:05:09.31 "}, {3, 60, 0, true, "07-Mar-2006 14:05:60.00 "},
        {3, 9, 100, true, "07-Mar-2006 14:05:09 "},   {3, 61, 31, true, "07-Mar-2006 14:05 "},
        {13, 9, 31, true, "07-\?\?\?-2006 14:05:09.31 "}, {3, 9, 31, false, ""},
    };
    for (const Case &c : cases) {
        time_vector tv{};
        tv.year = 2006, tv.month = c.month, tv.day = 7, tv.hour = 14, tv.minute = 5;
        tv.second = c.second, tv.hundredths = c.hundredths, tv.valid = c.valid;
        vstring s{};
        // The stamp is appended, so the string has to start out empty for the comparison to hold.
        log_cat_time_stamp(&s, &tv);
        EXPECT_EQ(str(s), c.stamp);
    }
}

TEST_F(MessageLog, OnePrefixPerCallNodeFieldEvenWhenEmptyAndProcessSequence) {
    Settings s;
    s.node = s.process = true;
    s.apply();
    // Earlier cases in the same process may have moved the sequence, so everything below is
    // measured from its present value.
    const int32_t first = log_sequence;
    for (int call_no = 0; call_no < 2; ++call_no) {
        Ops ops;
        for (int i = 0; i < 3; ++i) ops.add("tcp_local", "l", 'E', "a@x.example", "b@y.example", "");
        Call call;
        ASSERT_TRUE(call.make(ops));
    }
    // Nothing written, no prefix built: the sequence does not move.
    Ops unsaved;
    unsaved.add("tcp_local", "l", 'E', "a@x.example", "b@y.example", "");
    Call quiet;
    // An old stamp is put in to show that a call which writes nothing clears it instead of leaving
    // it for the caller to misread.
    initstrings(&quiet.time_stamp, "old");
    quiet.save = false;
    EXPECT_TRUE(quiet.make(unsaved));
    EXPECT_EQ(quiet.time_stamp.length, 0);
    EXPECT_EQ(log_sequence, first + 2);

    const auto r = logkit::grammar(path, s);
    ASSERT_EQ(r.size(), 6u);
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].at("node"), "");
        EXPECT_EQ(r[i].at("process"), process_text());
        // Three entries share one call and thus one number: records 0 to 2 have first, records 3
        // to 5 have first + 1.
        EXPECT_EQ(r[i].at("sequence"), std::to_string(first + static_cast<int32_t>(i / 3)));
        EXPECT_EQ(r[i].at("seconds"), "yes");
        EXPECT_EQ(r[i].at("hundredths"), "yes");
    }
    // The empty node shows as two blanks after the stamp.
    EXPECT_EQ(text().substr(23, 2), "  ");
}

TEST_F(MessageLog, ChannelsPaddedTo12NeverCutAndTheActionUpperCasedWithSaslAndTls) {
    Ops ops;
    // 20 characters are more than the padded width of 12. The name must appear whole and push the
    // rest of the line to the right.
    ops.add("abcde", std::string(20, 'c'), 'q', "a@x", "b@y", "");
    ops.add(std::string(32, 'd'), "", 'e', "a@x", "b@y", "");
    Call call;
    // With both flags on, the action gets "AS" added: "q" becomes "QAS" and "e" becomes "EAS".
    call.misc.sasl_used = TRUE;
    call.misc.tls_used = TRUE;
    ASSERT_TRUE(call.make(ops));
    const auto r = logkit::grammar(path, Settings{});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].at("source_channel"), "abcde");
    EXPECT_EQ(r[0].at("dest_channel"), std::string(20, 'c'));
    EXPECT_EQ(r[0].at("action"), "QAS");
    EXPECT_EQ(r[1].at("source_channel"), std::string(32, 'd'));
    EXPECT_EQ(r[1].at("dest_channel"), "");
    EXPECT_EQ(r[1].at("action"), "EAS");
    // "abcde" is followed by 7 blanks of padding and the separator, 8 in all.
    EXPECT_NE(text().find(" abcde        " + std::string(20, 'c') + " QAS 2 "), std::string::npos) << text();
    // The empty channel leaves 12 blanks between two separators, hence 14 before the action.
    EXPECT_NE(text().find(std::string(32, 'd') + "              EAS 2 "), std::string::npos) << text();
}

// Formats 1 to 3 with each optional field on and off: the grammar reads
// every field back where the settings put it.
TEST_F(MessageLog, EveryFormatWithEachOptionalFieldOnAndOff) {
    // Ten settings per format, 30 in all: no optional field, all of them, and each of the eight
    // alone, so that a field which appears or moves because of another one is noticed.
    std::vector<Settings> table;
    for (int format = 1; format <= 3; ++format) {
        Settings none;
        none.format = format;
        table.push_back(none);
        Settings all = none;
        all.notary = all.filename = all.message_id = all.username = all.sensitivity = true;
        all.connection = 1 | 32 | 64;
        table.push_back(all);
        for (int field = 0; field < 8; ++field) {
            Settings one = none;
            // The pointers lead into this turn's one, which is copied into the table only after
            // the flag is set. Fields 0 to 4 are flags; 5, 6 and 7 are the connection bits 1, 32
            // and 64.
            bool *flags[] = {&one.notary, &one.filename, &one.message_id, &one.username, &one.sensitivity};
            if (field < 5) *flags[field] = true;
            else one.connection = field == 5 ? 1 : (field == 6 ? 32 : 64);
            table.push_back(one);
        }
    }
    for (const Settings &s : table) {
        SCOPED_TRACE(s.grammar_args());
        // Each setting starts from an empty log. Before the first write the file may not exist
        // yet, which is as good as empty.
        ASSERT_EQ(truncate(path.c_str(), 0) == 0 || errno == ENOENT, true);
        s.apply();
        Ops ops;
        log_entry_type *with_diag = ops.add("tcp_local", "l", 'E', "a@x.example", "", "RFC822;B@y.example");
        with_diag->delivery_receipts = 6;
        ops.diag(with_diag, "550 5.1.1 no such user");
        // A length of -1 stands for no diagnostic at all. The second record must then lack the
        // field, not hold an empty one.
        ops.add("tcp_local", "l", 'D', "", "c@y.example", "c@y.example")->diag.length = -1;
        Call call;
        call.sensitivity = 3;
        call.message_id = "";
        initstrings(&call.misc.transportinfo, "TCP|1.2.3.4|25");
        initstrings(&call.misc.applicationinfo, "SMTP");
        ASSERT_TRUE(call.make(ops));
        const auto r = logkit::grammar(path, s);
        ASSERT_EQ(r.size(), 2u);
        // Format 2 writes an empty address as "<>", while the other formats leave it empty.
        const char *empty = s.format == 2 ? "<>" : "";
        EXPECT_EQ(r[0].at("from"), "a@x.example");
        EXPECT_EQ(r[0].at("to"), empty);
        // Only the type before the semicolon is folded to lower case; the capital B of the address
        // stays.
        EXPECT_EQ(r[0].at("original_to"), "rfc822;B@y.example");
        EXPECT_EQ(r[0].at("diag"), "550 5.1.1 no such user");
        EXPECT_EQ(r[1].at("from"), empty);
        EXPECT_EQ(r[1].count("diag"), 0u);
        EXPECT_EQ(r[1].at("original_to"), "rfc822;c@y.example");
        for (const Record &rec : r) {
            auto expect = [&](bool on, const char *name, const std::string &value) {
                // A missing field is compared as "(none)", which reports it by name. Calling at()
                // on it would throw and end the case.
                if (on) EXPECT_EQ(rec.count(name) ? rec.at(name) : "(none)", value) << name;
                else EXPECT_EQ(rec.count(name), 0u) << name;
            };
            // The first record is recognised by its address, so the loop must go by reference. The
            // second entry never had its receipts set, and -1 is what it shows.
            expect(s.notary, "notary", &rec == &r[0] ? "6" : "-1");
            expect(s.filename, "filename", call.filename);
            expect(s.message_id, "message_id", "");
            expect(s.username, "username", "alice");
            expect(s.connection & 1, "source_system", "mx.x.example");
            expect(s.sensitivity, "sensitivity", "3");
            expect(s.connection & 32, "transport", "TCP|1.2.3.4|25");
            expect(s.connection & 64, "application", "SMTP");
        }
    }
    // Format 3 counts the texts and nothing else.
    Settings counted;
    counted.format = 3;
    counted.notary = counted.sensitivity = true;
    counted.apply();
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    Ops ops;
    ops.add("tcp_local", "l", 'E', "a@x.example", "", "")->delivery_receipts = 6;
    Call call;
    call.sensitivity = 3;
    ASSERT_TRUE(call.make(ops));
    EXPECT_EQ(after_stamp(text()),
              "tcp_local    l            E 2 11:a@x.example 7:rfc822; 0: 6 3 0:\n");
}

TEST_F(MessageLog, TheOriginalRecipientAndTheLocalHost) {
    Settings s;
    s.format = 1;
    s.apply();
    vstring host = vorl::test::vs("here.example");
    log_local_control(&host);
    // An untyped address gets "rfc822;" in front, and one without a domain gets the local host.
    // Quotes and plus signs become xtext: +22 for the quote, +2B for the plus. "rfc822;" with
    // nothing behind it is not taken as a type, so it is treated as a name and gets both
    // additions.
    struct Case {
        std::string orig, logged;
    } cases[] = {
        {"", "rfc822;"},
        {"RFC822;B@y.example", "rfc822;B@y.example"},
        {"b@y.example", "rfc822;b@y.example"},
        {"bob", "rfc822;bob@here.example"},
        {"\"x;y\"@y.example", "rfc822;+22x;y+22@y.example"},
        {"X400;a+b@y.example", "x400;a+2Bb@y.example"},
        {"rfc822;", "rfc822;rfc822;@here.example"},
    };
    Ops ops;
    for (const Case &c : cases) ops.add("tcp_local", "l", 'E', "", "c@y.example", c.orig);
    Call call;
    ASSERT_TRUE(call.make(ops));
    const auto r = logkit::grammar(path, s);
    ASSERT_EQ(r.size(), std::size(cases));
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].at("original_to"), cases[i].logged) << cases[i].orig;
        // The empty sender also gets the local host, which leaves a bare "@here.example".
        EXPECT_EQ(r[i].at("from"), "@here.example");
    }
    // The type is folded in the caller's own string.
    vstring orig = vorl::test::vs("RFC822;Mixed@y.example");
    vstring from = vorl::test::vs("a@x"), to = vorl::test::vs("b@y");
    char ch[32] = {};
    log_entry_type *entries = nullptr;
    vstringl *strings = nullptr;
    log_queue_entry(ch, ch, 'E', &from, &to, &orig, TRUE, &entries, &strings);
    EXPECT_EQ(str(orig), "rfc822;Mixed@y.example");
    // These entries are never handed to log_make_entries, which would have freed them, so the case
    // does it.
    log_dispose_entries(&entries, &strings);
}

TEST_F(MessageLog, ControlBytesInFieldsAreBlankedOneForOne) {
    for (int format : {1, 3}) {
        Settings s;
        s.format = format;
        s.connection = 1;
        // Priority 6 arrives as "<22>": the mail facility 2 times 8, plus 6. The other cases
        // follow the same sum: 3 gives 19, 4 gives 20 and 5 gives 21.
        s.messages_syslog = 6;
        s.apply();
        ASSERT_EQ(truncate(path.c_str(), 0) == 0 || errno == ENOENT, true);
        vorl::test::OperatorCatcher syslog;
        Ops ops;
        // Each control byte becomes one blank, so the carriage return and line feed turn "a" into
        // "a" and two blanks. The lengths that format 3 counts stay the same.
        log_entry_type *e = ops.add("tcp_local", "l", 'E', "a\r\n@x", "b\t@y", "c\x7f@y");
        // The line feed is followed by text that looks like a new stamp. If it reached the file,
        // the rest would pass for a second record.
        ops.diag(e, "250 ok\n01-Jan-2026 00:00:00.00 forged\x01");
        Call call;
        call.source_system = "mx\r\n";
        ASSERT_TRUE(call.make(ops));
        const auto r = logkit::grammar(path, s);
        ASSERT_EQ(r.size(), 1u);
        // In format 1 the blanks put in cannot be told from the separators. The single fields are
        // therefore compared only in format 3, where the counts mark their ends.
        if (format == 3) {
            EXPECT_EQ(r[0].at("from"), "a  @x");
            EXPECT_EQ(r[0].at("to"), "b @y");
            EXPECT_EQ(r[0].at("original_to"), "rfc822;c+7F@y");  // xtext already
            EXPECT_EQ(r[0].at("source_system"), "mx  ");
            EXPECT_EQ(r[0].at("diag"), "250 ok 01-Jan-2026 00:00:00.00 forged ");
        }
        const auto copy = syslog.next();
        ASSERT_TRUE(copy.has_value());
        // The copy is the file line without its line end, after the priority in angle brackets.
        EXPECT_EQ(*copy, "<22>" + text().substr(0, text().size() - 1));
    }
}

TEST_F(MessageLog, SyslogCopiesKeepTheFileLineAndShowThePercentAsTheSystemLogWould) {
    Settings s;
    s.messages_syslog = 6;
    s.apply();
    vorl::test::OperatorCatcher syslog;
    Ops ops;
    // Conversions such as %s and %n must arrive as plain text, both in the file and through a
    // system log call that takes a format.
    ops.diag(ops.add("tcp_local", "l", 'E', "a@x", "b@y", ""), "100% done %s%n");
    Call call;
    ASSERT_TRUE(call.make(ops));
    const std::string line = text();
    EXPECT_NE(line.find(" 100% done %s%n\n"), std::string::npos) << line;
    const auto copy = syslog.next();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, "<22>" + line.substr(0, line.size() - 1));
    EXPECT_EQ(logkit::grammar(path, s).size(), 1u);
}

// A header line of the given length (prefix, "> ", label and text) with
// that many "%" in it.
std::string subject_for(size_t line_length, size_t percents) {
    // Takes off the stamp of 24, the "> " of 2 and the label of 9. A line of 8092 leaves 8057
    // characters of text, of which 100 percent signs leave 7957 of "s".
    const size_t text = line_length - 24 - 2 - 9;
    return "Subject: " + std::string(percents, '%') + std::string(text - percents, 's') + "\n";
}

TEST_F(MessageLog, SyslogOnlyWritesNothingToTheFileAndCountsTheDoubledPercent) {
    Settings s;
    // A negative value sends the lines to the system log only, here with priority 3.
    s.messages_syslog = -3;
    s.apply();
    vorl::test::OperatorCatcher syslog;
    TestHeader h;
    // 8092 characters and 100 more for the doubled percent signs come to exactly 8192, the longest
    // line that is still copied.
    logkit::push_header(h, subject_for(8192 - 100, 100) + "X-Long: " + std::string(7000, 'x') + "\n");
    Ops ops;
    ops.add("tcp_local", "l", 'E', "a@x", "b@y", "");
    Call call;
    call.header = h;
    ASSERT_TRUE(call.make(ops));
    EXPECT_EQ(text(), "");
    const auto got = syslog.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].substr(0, 4), "<19>");
    size_t subjects = 0, longs = 0;
    // The first message is the entry. The two header lines are counted without assuming their
    // order; 4 + 24 skips the priority and the stamp.
    for (size_t i = 1; i < got.size(); ++i) {
        if (got[i].substr(4 + 24, 11) == "> Subject: ") {
            ++subjects;
            // The doubling is undone on the way, so the message has the 8092 characters of the
            // line and the 4 of the priority.
            EXPECT_EQ(got[i].size(), 4 + 8192 - 100);
            EXPECT_EQ(std::count(got[i].begin(), got[i].end(), '%'), 100);
        }
        if (got[i].substr(4 + 24, 10) == "> X-Long: ") ++longs;
    }
    EXPECT_EQ(subjects, 1u);
    EXPECT_EQ(longs, 1u);

    // One character more with the doubling: no copy.
    TestHeader over;
    // 8093 and 100 make 8193, one over the limit. The copy is dropped without a message, and the
    // call still succeeds.
    logkit::push_header(over, subject_for(8192 - 100 + 1, 100));
    Call header_only;
    header_only.header = over;
    Ops none;
    ASSERT_TRUE(header_only.make(none));
    EXPECT_TRUE(syslog.drain().empty());
}

TEST_F(MessageLog, HeaderLinesFollowTheEntriesUnderTheSamePrefix) {
    Settings s;
    s.process = true;
    s.apply();
    TestHeader h;
    // The subject comes first here but last in the log, and the Comments line is left out, so the
    // log follows its header options rather than the order given.
    logkit::push_header(h, "Subject: " + std::string(8000, 'w') + "\nComments: dropped\nFrom: a@x.example\n");
    Ops ops;
    ops.add("tcp_local", "l", 'E', "a@x", "b@y", "");
    Call call;
    call.header = h;
    ASSERT_TRUE(call.make(ops));
    const auto r = logkit::grammar(path, s);
    ASSERT_EQ(r.size(), 3u) << text();
    EXPECT_EQ(r[0].at("kind"), "entry");
    EXPECT_EQ(r[1].at("kind"), "header");
    EXPECT_EQ(r[2].at("kind"), "header");
    EXPECT_EQ(r[1].at("text"), "From: a@x.example");
    EXPECT_EQ(r[2].at("text"), "Subject: " + std::string(8000, 'w'));
    // The header lines reuse the prefix built for the entries, so one call keeps a single sequence
    // number over all its lines.
    for (const Record &rec : r) EXPECT_EQ(rec.at("sequence"), r[0].at("sequence"));

    // The options were read once: a changed file has no effect.
    logkit::installation().write_table("log_header.opt", "Comments: MAXIMUM=0\nFrom: MAXIMUM=0\n");
    Call again;
    again.header = h;
    Ops none;
    ASSERT_TRUE(again.make(none));
    const auto more = logkit::grammar(path, s);
    // Two lines are added to the three from before. Had the new options been read, From would be
    // missing.
    ASSERT_EQ(more.size(), 5u);
    EXPECT_EQ(more[3].at("text"), "From: a@x.example");
    // Puts the option file back, as later cases in this installation expect Comments alone to be
    // dropped.
    logkit::installation().write_table("log_header.opt", "Comments: MAXIMUM=0\n");
}

TEST_F(MessageLog, AnUnopenableLogFailsFreesTheEntriesAndTheNextCallRetries) {
    Settings s;
    s.sndopr = true;
    s.sndopr_priority = 4;
    s.apply();
    log_debug_control(TRUE);
    // The directory does not exist yet, so the open fails with ENOENT even though opening would
    // create the file itself.
    const std::string missing = dir.file("not_yet/mail.log");
    setenv("VORL_PRIMARY_LOG", missing.c_str(), 1);
    vorl::test::OperatorCatcher operators;
    vorl::test::debug_capture debug;
    Ops ops;
    ops.add("tcp_local", "l", 'E', "a@x", "b@y", "");
    ops.add("tcp_local", "l", 'E', "a@x", "c@y", "");
    Call call;
    EXPECT_FALSE(call.make(ops));
    // The entries are gone after a failure too. A caller must not free them again or retry with
    // the same list.
    EXPECT_EQ(ops.entries, nullptr);
    EXPECT_EQ(ops.strings, nullptr);
    const auto sent = operators.drain();
    // One failure gives two messages: the open reports its own, then the operation reports that
    // its entries were not made.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "<20>%VORL-W-LOGOPENFAIL, Cannot open VORL log file: No such file or directory");
    EXPECT_EQ(sent[1], "<20>%VORL-W-ERRMAKELOG, Error making log entries: No such file or directory");
    const std::string d = debug.text();
    EXPECT_NE(d.find("\aUnable to open log file: No such file or directory\n"), std::string::npos) << d;
    EXPECT_NE(d.find("\aNot logging.\n"), std::string::npos) << d;

    // Once the directory exists the next call succeeds, which shows that a failed open is not
    // remembered.
    ASSERT_EQ(mkdir(dir.file("not_yet").c_str(), 0700), 0);
    Ops again;
    again.add("tcp_local", "l", 'E', "a@x", "b@y", "");
    Call retry;
    EXPECT_TRUE(retry.make(again));
    EXPECT_EQ(logkit::grammar(missing, Settings{}).size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    // The log is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MessageLog, AFailedWriteStopsTheEntriesAndTheHeaderAndIsReported) {
    Settings s;
    s.sndopr = true;
    s.apply();
    // /dev/full opens normally and fails each write with ENOSPC, so the case gets past the opening
    // and fails in the write.
    setenv("VORL_PRIMARY_LOG", "/dev/full", 1);
    vorl::test::OperatorCatcher operators;
    TestHeader h;
    logkit::push_header(h, "Subject: one line\n");
    Ops ops;
    ops.add("tcp_local", "l", 'E', "a@x", "b@y", "");
    Call call;
    call.header = h;
    EXPECT_FALSE(call.make(ops));
    EXPECT_EQ(ops.entries, nullptr);
    const auto sent = operators.drain();
    // A single report, although both an entry and a header were waiting: the first failed write
    // ends the whole operation.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "<21>%VORL-W-ERRMAKELOG, Error making log entries: No space left on device");
    // A header whose only (last) line fails is a failure too.
    Call header_only;
    header_only.header = h;
    Ops none;
    // Without entries the header line is the only write, so its failure alone must decide the
    // result.
    EXPECT_FALSE(header_only.make(none));
}

TEST(MessageLogLine, ALineCutAtTheCapacityKeepsItsLineEnd) {
    auto *line = new hugevstring{};
    // 100 bytes more than a line can hold, so the append has to cut.
    const std::string big(HUGEVSTRING_CAPACITY + 100, 'z');
    log_line_append(line, big.data(), static_cast<int32_t>(big.size()), TRUE);
    // One byte of the capacity stays reserved for the line end. Filled completely, the cut line
    // would run into the next one.
    EXPECT_EQ(line->length, HUGEVSTRING_CAPACITY - 1);
    vorl::test::TempDir dir;
    FILE *f = fopen(dir.file("cut").c_str(), "a");
    int32_t err = 0;
    ASSERT_TRUE(log_write_line(f, line, &err));
    fclose(f);
    const std::string written = vorl::test::read_file(dir.file("cut"));
    // The capacity less one of text plus the newline added on writing fill the capacity exactly.
    EXPECT_EQ(written.size(), static_cast<size_t>(HUGEVSTRING_CAPACITY));
    EXPECT_EQ(written.back(), '\n');
    delete line;
}

}  // namespace
