// params_test.cc - the server's word reader and the MAIL FROM and RCPT TO
// parameter lists: the reader's states as a table of lines, every
// parameter row with its exact reply, and the guards on the fields: long
// addresses and values refused rather than cut, xtext values that decode
// to bytes outside printable US-ASCII refused (every byte value, encoded
// by the test's own xtext writer), the size check with an unset block
// size, and AUTH= from a client that did not authenticate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "smtp/smtp_params.h"
#include "vorl/config/master.h"
#include "vorl/util/strings.h"

namespace {

using namespace vorl::smtp;

std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

// The length is passed explicitly, so control bytes in the text stay part of the line.
bigvstring line_of(const std::string &s) {
    bigvstring line;
    biginitstring(&line, s.data(), static_cast<int32_t>(s.size()));
    return line;
}

// xtext as RFC 3461 writes it: "+" and two upper-case digits for every
// byte outside "!" to "~" and for "+" and "=", and for the backslash, the
// double quote and "(", which the command line's reader gives a meaning.
std::string xtext(const std::string &raw) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so a byte above 0x7F gives an index from 8 to 15 in c >> 4 and not a negative one.
    for (unsigned char c : raw) {
        if (c < 0x21 || c > 0x7E || c == '+' || c == '=' || c == '\\' || c == '"' || c == '(') {
            out += '+';
            // For '=' (0x3D) the high half is 3 and the low half 13, which gives "+3D".
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---- The word reader ----

struct word_case {
    const char *line;
    // Positions count from 1, here and in the parsers.
    int32_t start;
    const char *terminators;
    // What a backslash outside quotes does: -1 keeps it and shields the next character, 0 makes it
    // an ordinary character, 1 drops it and shields the next character. Inside quotes mode 1 keeps
    // it too.
    int32_t mode;
    // When true, the outer angle brackets are taken off and a blank between them does not end the
    // word; when false, "<A>" is plain text.
    bool brackets;
    // False when no word was found. An empty pair "<>" still counts as found, which keeps the null
    // sender apart from a missing address.
    bool result;
    const char *word;
    // The terminator itself, not the character behind it: in "<a@b> SIZE=1" the blank is at 6. At
    // the end of the line it is the length plus 1, so 3 for "<a" and 1 for an empty line.
    int32_t after;  // the position afterwards
};

// Grouped by the three ways the parsers call the reader. In the address rows a terminator inside
// quotes, parentheses or brackets does not count: "(x (y) z)a c" ends at the blank at 11, after
// both levels have closed.
constexpr word_case kWordCases[] = {
    // Addresses: blank ends, backslash kept, brackets counted.
    {"<a@b> SIZE=1", 1, " ", -1, true, true, "a@b", 6},
    {"  <a@b>", 1, " ", -1, true, true, "a@b", 8},
    {"<>", 1, " ", -1, true, true, "", 3},
    {"<> BODY=7BIT", 1, " ", -1, true, true, "", 3},
    {"a@b c", 1, " ", -1, true, true, "a@b", 4},
    {"<<a@b>>", 1, " ", -1, true, true, "<a@b>", 8},
    {"<a b@c>", 1, " ", -1, true, true, "a b@c", 8},
    {"<\"a b\"@c>", 1, " ", -1, true, true, "\"a b\"@c", 10},
    {"\"a>b c\"@d e", 1, " ", -1, true, true, "\"a>b c\"@d", 10},
    {"(x y)a@b c", 1, " ", -1, true, true, "(x y)a@b", 9},
    {"(x (y) z)a c", 1, " ", -1, true, true, "(x (y) z)a", 11},
    {"(x \\) y)a c", 1, " ", -1, true, true, "(x \\) y)a", 10},
    {"\"a\\\" b\"@c d", 1, " ", -1, true, true, "\"a\\\" b\"@c", 10},
    {"a\\ b c", 1, " ", -1, true, true, "a\\ b", 5},
    {"a>b c", 1, " ", -1, true, true, "a>b", 4},
    {"<a", 1, " ", -1, true, true, "a", 3},
    {"<", 1, " ", -1, true, false, "", 2},
    {"   ", 1, " ", -1, true, false, "", 4},
    {"", 1, " ", -1, true, false, "", 1},
    {"xx<a> b", 3, " ", -1, true, true, "a", 6},
    // Keywords: "=", blank or tab ends, backslash plain, no brackets.
    {"SIZE=10", 1, "= \t", 0, false, true, "SIZE", 5},
    {"\tBODY =8BITMIME", 1, "= \t", 0, false, true, "BODY", 6},
    {"=10", 1, "= \t", 0, false, false, "", 1},
    {"A\\=B=1", 1, "= \t", 0, false, true, "A\\", 3},
    {"<A>=1", 1, "= \t", 0, false, true, "<A>", 4},
    // Values: blank or tab ends, backslash dropped.
    {"a\\ b\\\\c d", 1, " \t", 1, false, true, "a b\\c", 8},
    {"x\ty", 1, " \t", 1, false, true, "x", 2},
    {"\"q r\" s", 1, " \t", 1, false, true, "\"q r\"", 6},
    {"\"q\\\" r\" s", 1, " \t", 1, false, true, "\"q\\\" r\"", 8},
    {"a\\", 1, " \t", 1, false, true, "a", 3},
};

TEST(SmtpParams, WordReaderStates) {
    for (const auto &c : kWordCases) {
        const bigvstring line = line_of(c.line);
        int32_t pos = c.start;
        vstring word;
        // Starts out true, so the last check shows that the reader clears it.
        boolean too_long = 1;
        const boolean got = parameter_get(&pos, &word, c.terminators, c.mode, c.brackets, &line, &too_long);
        EXPECT_EQ(got != 0, c.result) << c.line;
        // Checked after failed reads too: the word must then be empty.
        EXPECT_EQ(text(word), c.word) << c.line;
        EXPECT_EQ(pos, c.after) << c.line;
        EXPECT_FALSE(too_long) << c.line;
    }
}

TEST(SmtpParams, WordReaderKeepsPrefixOfLongWordAndReadsToItsEnd) {
    // 300 characters against a field of 252: the word is cut there and flagged, but reading goes
    // on to the blank at 301. The caller can refuse the value and still knows where the word
    // ended.
    const std::string long_word(300, 'x');
    const bigvstring line = line_of(long_word + " next");
    int32_t pos = 1;
    vstring word;
    boolean too_long = 0;
    EXPECT_TRUE(parameter_get(&pos, &word, " ", -1, true, &line, &too_long));
    EXPECT_TRUE(too_long);
    EXPECT_EQ(text(word), long_word.substr(0, 252));
    EXPECT_EQ(pos, 301);

    // A line whose length word lies is read no further than its capacity.
    bigvstring bad = line_of("abc");
    bad.length = -5;
    pos = 1;
    EXPECT_FALSE(parameter_get(&pos, &word, " ", -1, true, &bad));
    // The word still held 252 characters from the read above, so length 0 shows that a failed read
    // empties it.
    EXPECT_EQ(word.length, 0);
}

// ---- MAIL FROM ----

smtp_mail_limits open_limits() { return {0, INT32_MAX, INT32_MAX, 1024, 1}; }

// Outcome of one MAIL FROM parse. The result is -1 for a refusal, 0 for an address alone and 1
// when parameters followed it.
struct mail_run {
    int32_t result;
    std::string reply;
    std::string address;
    smtp_mail_transaction t;
};

// Parses one command line; rest is what follows the colon. The default limits leave the size
// practically open and treat the client as authenticated, so a test changes just the limit it is
// about.
mail_run run_mail(const std::string &rest, const smtp_mail_limits &limits = open_limits()) {
    const bigvstring line = line_of("MAIL FROM:" + rest);
    mail_run r{};
    vstring address, reply;
    // Seeded so that a test can tell that a successful parse leaves the reply alone.
    initstrings(&reply, "untouched");
    // "MAIL FROM:" has ten characters, so the text to parse starts at 11.
    int32_t pos = 11;
    r.t.operation_type = 7;  // the parse resets the record itself
    r.result = parse_mail_from_parameters(&pos, &address, &reply, &r.t, limits, &line);
    r.reply = text(reply);
    r.address = text(address);
    return r;
}

// One refused command: the text after the colon and the reply, which has to match in full.
struct refusal {
    const char *rest;
    const char *reply;
};

// Every refusal of the MAIL FROM list, with the reply the client reads.
constexpr refusal kMailErrors[] = {
    {"", "501 5.5.4 No command argument found."},
    {"   ", "501 5.5.4 No command argument found."},
    {"<a@b> BODY=", "555 5.5.4 Mandatory BODY parameter is missing."},
    {"<a@b> BODY", "555 5.5.4 Mandatory BODY parameter is missing."},
    {"<a@b> BODY=7BIT BODY=7BIT", "501 5.5.4 BODY parameter cannot appear twice."},
    {"<a@b> BODY=BINARYMIME", "555 5.5.4 Unrecognized BODY parameter value \"BINARYMIME\"."},
    {"<a@b> AUTH=<> AUTH=<>", "501 5.5.4 AUTH parameter cannot appear twice."},
    {"<a@b> AUTH=x+4", "501 5.5.4 Invalid authorization parameter value \"x+4\"."},
    {"<a@b> AUTH=x+G1", "501 5.5.4 Invalid authorization parameter value \"x+G1\"."},
    {"<a@b> SIZE=", "555 5.5.4 Mandatory SIZE parameter is missing."},
    {"<a@b> SIZE=1 SIZE=1", "501 5.5.4 SIZE parameter cannot appear twice."},
    {"<a@b> SIZE=12k", "555 5.5.4 Unrecognized SIZE parameter value 12k."},
    {"<a@b> SIZE=2147483648", "555 5.5.4 Unrecognized SIZE parameter value 2147483648."},
    {"<a@b> SIZE=-1", "501 5.5.4 Negative SIZE is illegal."},
    {"<a@b> ENVID=x ENVID=y", "501 5.5.4 Envelope id cannot appear twice."},
    {"<a@b> ENVID=", "555 5.5.4 Mandatory ENVID parameter value missing."},
    {"<a@b> ENVID=id+", "501 5.5.4 Invalid envelope id parameter value \"id+\"."},
    {"<a@b> RET=FULL RET=HDRS", "501 5.5.4 Return of content specified twice."},
    {"<a@b> RET=", "555 5.5.4 Mandatory RET parameter is missing."},
    {"<a@b> RET=NONE", "501 5.5.4 Invalid return of content value NONE"},
    {"<a@b> RELAY RELAY", "501 5.5.4 Operation type already specified."},
    {"<a@b> SMTPUTF8", "555 5.5.4 Unknown MAIL FROM parameter SMTPUTF8."},
    {"<a@b> =x", "555 5.5.4 Unknown MAIL FROM parameter ."},
    // The first error ends the list.
    {"<a@b> FOO=1 SIZE=-1", "555 5.5.4 Unknown MAIL FROM parameter FOO."},
    {"<a@b> SIZE=-1 FOO=1", "501 5.5.4 Negative SIZE is illegal."},
};

// Each line of the table must be refused with its reply.
template <size_t N, class Run>
void expect_refusals(const refusal (&table)[N], Run run) {
    // Works for both commands because mail_run and rcpt_run each have a result and a reply. The
    // table size is deduced, so new rows need no count.
    for (const auto &c : table) {
        const auto r = run(c.rest);
        EXPECT_EQ(r.result, -1) << c.rest;
        EXPECT_EQ(r.reply, c.reply) << c.rest;
    }
}

// The lambda lets run_mail use its default limits; a plain function pointer would not carry the
// default argument.
TEST(SmtpParams, MailFromRefusals) { expect_refusals(kMailErrors, [](const char *rest) { return run_mail(rest); }); }

TEST(SmtpParams, MailFromValuesAndDefaults) {
    mail_run r = run_mail("<a@b>");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.reply, "untouched");
    EXPECT_EQ(r.address, "a@b");
    // -1 means that the parameter was not given, since 0 is a real value here (7BIT) and for the
    // size below.
    EXPECT_EQ(r.t.ok_8bit, -1);
    EXPECT_EQ(r.t.size_value, -1);
    EXPECT_EQ(r.t.envelope_id.length, 0);
    EXPECT_EQ(r.t.content_return, 0);
    EXPECT_FALSE(r.t.auth_seen);
    // run_mail stored 7 here before the parse, so 0 shows that the record was reset.
    EXPECT_EQ(r.t.operation_type, 0);

    // Blanks after the address are not a parameter, hence 0 and not 1.
    r = run_mail("<>  ");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.address, "");

    r = run_mail(" <a@b> body=8bitmime SIZE=4096 envid=QQ+2Bx ret=hdrs RELAY auth=u+40h");
    EXPECT_EQ(r.result, 1) << r.reply;
    EXPECT_EQ(r.t.ok_8bit, 1);
    // The field counts blocks, not bytes: 4096 / 1024 = 4.
    EXPECT_EQ(r.t.size_value, 4);
    EXPECT_EQ(text(r.t.envelope_id), "QQ+x");
    // HDRS gives 1 and FULL gives 2; 0 is left for a command without RET.
    EXPECT_EQ(r.t.content_return, 1);
    // RELAY gives 2. A submit channel gives 1, and an ordinary command without RELAY 0.
    EXPECT_EQ(r.t.operation_type, 2);
    EXPECT_TRUE(r.t.auth_seen);
    EXPECT_EQ(text(r.t.source_auth), "u@h");

    // Keywords and values are known by their leading characters.
    r = run_mail("<a@b> BODYX=7BITS RETURN=FULLY SIZE =  0");
    EXPECT_EQ(r.result, 1) << r.reply;
    EXPECT_EQ(r.t.ok_8bit, 0);
    EXPECT_EQ(r.t.content_return, 2);
    EXPECT_EQ(r.t.size_value, 0);

    // The number syntax of the library: "_" between digits, radix form.
    r = run_mail("<a@b> SIZE=1_048_576");
    EXPECT_EQ(r.t.size_value, 1024);
    // 800 in base 16 is 2048, so two blocks.
    r = run_mail("<a@b> SIZE=16%800");
    EXPECT_EQ(r.t.size_value, 2);

    // An empty AUTH value is allowed.
    r = run_mail("<a@b> AUTH");
    EXPECT_EQ(r.result, 1) << r.reply;
    EXPECT_TRUE(r.t.auth_seen);
    EXPECT_EQ(r.t.source_auth.length, 0);
}

TEST(SmtpParams, MailFromSubmitChannel) {
    smtp_mail_limits limits = open_limits();
    limits.submit_channel = 1;
    mail_run r = run_mail("<a@b>", limits);
    EXPECT_EQ(r.result, 0);
    // The channel alone sets the type, so the result is still 0. RELAY would set it a second time,
    // which the next command shows to be refused.
    EXPECT_EQ(r.t.operation_type, 1);
    r = run_mail("<a@b> RELAY", limits);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.reply, "504 5.5.4 RELAY cannot be used on SUBMIT port.");
}

TEST(SmtpParams, MailFromSizeAgainstTheSmallerLimit) {
    struct size_case {
        // The smaller of global and source decides; the rows swap the two so that neither can be
        // ignored.
        int32_t block_size, global, source;
        const char *size;
        int32_t blocks;  // -1: refused
    };
    // Division rounds down. With blocks of 1024 and a limit of 10, 11263 bytes give 10 and pass,
    // while 11264 give 11 and are refused. A count equal to the limit is allowed.
    constexpr size_case cases[] = {
        {1024, 10, 20, "10240", 10}, {1024, 10, 20, "11264", -1}, {1024, 20, 10, "11263", 10},
        {1024, 20, 10, "11264", -1}, {1, 100, 100, "100", 100},   {1, 100, 100, "101", -1},
        // A block size that was never set divides by the default, 1024.
        {0, 2, 2, "3071", 2},        {0, 2, 2, "3072", -1},       {-4, 2, 2, "2048", 2},
    };
    for (const auto &c : cases) {
        smtp_mail_limits limits = open_limits();
        limits.block_size = c.block_size;
        limits.global_block_limit = c.global;
        limits.source_block_limit = c.source;
        const mail_run r = run_mail(std::string("<a@b> SIZE=") + c.size, limits);
        if (c.blocks < 0) {
            EXPECT_EQ(r.result, -1) << c.size;
            EXPECT_EQ(r.reply, "552 5.2.3 Message exceeds local size limit.") << c.size;
        } else {
            EXPECT_EQ(r.result, 1) << c.size << " " << r.reply;
            EXPECT_EQ(r.t.size_value, c.blocks) << c.size;
        }
    }
}

TEST(SmtpParams, EngineBlockSizeFallsBackToTheDefault) {
    // The table pointer is global, so it is put back at the end. The checks are EXPECT, which do
    // not leave the function, so that line is reached.
    mm_master_record *const saved = mm_master_table;
    mm_master_table = nullptr;
    EXPECT_EQ(engine_block_size(), 1024);
    auto record = std::make_unique<mm_master_record>();
    mm_master_table = record.get();
    // Zero in an existing record counts as not set, just like having no record.
    record->block_size = 0;
    EXPECT_EQ(engine_block_size(), 1024);
    record->block_size = 512;
    EXPECT_EQ(engine_block_size(), 512);
    // Restored while the record is still alive; it is freed on return, and the global must not
    // point at it then.
    mm_master_table = saved;
}

TEST(SmtpParams, AuthValueKeptOnlyForAnAuthenticatedClient) {
    smtp_mail_limits limits = open_limits();
    limits.authenticated = 0;
    mail_run r = run_mail("<a@b> AUTH=boss+40example.com", limits);
    EXPECT_EQ(r.result, 1);
    // The parameter is accepted and noted, but its value is dropped, so an unauthenticated client
    // cannot name a source identity.
    EXPECT_TRUE(r.t.auth_seen);
    EXPECT_EQ(r.t.source_auth.length, 0);
    // A malformed value is refused all the same.
    r = run_mail("<a@b> AUTH=boss+4", limits);
    EXPECT_EQ(r.reply, "501 5.5.4 Invalid authorization parameter value \"boss+4\".");

    limits.authenticated = 1;
    r = run_mail("<a@b> AUTH=boss+40example.com", limits);
    EXPECT_EQ(text(r.t.source_auth), "boss@example.com");
}

// ---- RCPT TO ----

struct rcpt_run {
    // Same meaning as in mail_run: -1 refused, 0 address alone, 1 with parameters.
    int32_t result;
    std::string reply;
    std::string address;
    // A bit mask: 4 for FAILURE, 8 for SUCCESS, 16 for DELAY, 64 for NEVER, and 256 when the
    // client gave NOTIFY itself.
    int32_t receipt;
    std::string orcpt;
};

rcpt_run run_rcpt(const std::string &rest) {
    const bigvstring line = line_of("RCPT TO:" + rest);
    vstring address, reply, orcpt;
    initstrings(&reply, "untouched");
    // This text and the 99 below are leftovers the parse has to replace: without parameters the
    // tests expect an empty orcpt and a receipt of 20.
    initstrings(&orcpt, "left over");
    int32_t receipt = 99;
    // "RCPT TO:" has eight characters, so the text to parse starts at 9.
    int32_t pos = 9;
    rcpt_run r{};
    r.result = parse_rcpt_to_parameters(&pos, &address, &reply, &receipt, &orcpt, &line);
    r.reply = text(reply);
    r.address = text(address);
    r.receipt = receipt;
    r.orcpt = text(orcpt);
    return r;
}

constexpr refusal kRcptErrors[] = {
    {"", "501 5.5.4 No command argument found."},
    {"<a@b> NOTIFY=", "501 5.5.4 NOTIFY= must have an argument."},
    {"<a@b> NOTIFY=,,", "501 5.5.4 NOTIFY= must have an argument."},
    {"<a@b> NOTIFY", "501 5.5.4 NOTIFY= must have an argument."},
    {"<a@b> NOTIFY=FAILURE,failure", "501 5.5.4 NOTIFY=FAILURE cannot appear twice."},
    {"<a@b> NOTIFY=SUCCESS,DELAY,SUCCESS", "501 5.5.4 NOTIFY=SUCCESS cannot appear twice."},
    {"<a@b> NOTIFY=DELAY,DELAY", "501 5.5.4 NOTIFY=DELAY cannot appear twice."},
    {"<a@b> NOTIFY=NEVER,FAILURE", "501 5.5.4 NOTIFY=NEVER cannot be combined."},
    {"<a@b> NOTIFY=FAILURE,NEVER", "501 5.5.4 NOTIFY=NEVER cannot be combined."},
    {"<a@b> NOTIFY=FAILURE NOTIFY=NEVER", "501 5.5.4 NOTIFY=NEVER cannot be combined."},
    {"<a@b> NOTIFY=DELAY NOTIFY=DELAY", "501 5.5.4 NOTIFY=DELAY cannot appear twice."},
    {"<a@b> NOTIFY=SUCCESS,SOMETIMES", "501 5.5.4 Unrecognized NOTIFY argument keyword SOMETIMES."},
    {"<a@b> ORCPT=rfc822;x ORCPT=rfc822;y", "501 5.5.4 Original recipient cannot appear twice."},
    {"<a@b> ORCPT=", "555 5.5.4 Mandatory ORCPT parameter value missing."},
    {"<a@b> ORCPT=rfc822;x+4", "501 5.5.4 Invalid original recipient address \"rfc822;x+4\"."},
    {"<a@b> RET=FULL", "555 5.5.4 Unknown RCPT TO parameter \"RET\"."},
};

TEST(SmtpParams, RcptToRefusals) { expect_refusals(kRcptErrors, [](const char *rest) { return run_rcpt(rest); }); }

TEST(SmtpParams, RcptToValuesAndDefaults) {
    rcpt_run r = run_rcpt("<a@b>");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.reply, "untouched");
    EXPECT_EQ(r.address, "a@b");
    // The default is 16 + 4, delay and failure, without the 256. The list ",DELAY,,FAILURE," asks
    // for the same two and gives 276, so an explicit request stays distinguishable.
    EXPECT_EQ(r.receipt, 20);
    EXPECT_EQ(r.orcpt, "");

    struct notify_case {
        const char *list;
        int32_t receipt;
    };
    // Empty elements are skipped, and blanks around a keyword are ignored; they carry a backslash
    // because a bare blank would end the value. NEVER may be repeated, although the other three
    // may not.
    constexpr notify_case cases[] = {
        {"NEVER", 256 + 64},          {"failure", 256 + 4},  {"SUCCESS,DELAY", 256 + 8 + 16},
        {",DELAY,,FAILURE,", 256 + 20}, {"Success\\ ,\\ delay", 256 + 24}, {"NEVER,NEVER", 256 + 64},
    };
    for (const auto &c : cases) {
        r = run_rcpt(std::string("<a@b> NOTIFY=") + c.list);
        EXPECT_EQ(r.result, 1) << c.list << " " << r.reply;
        EXPECT_EQ(r.receipt, c.receipt) << c.list;
    }

    r = run_rcpt("<<a@b>> notify=SUCCESS orcpt=rfc822;A+2BB+3Dc@x");
    EXPECT_EQ(r.result, 1) << r.reply;
    // One pair of brackets is taken off; the inner pair belongs to the address.
    EXPECT_EQ(r.address, "<a@b>");
    EXPECT_EQ(r.receipt, 256 + 8);
    // "+2B" becomes "+" and "+3D" becomes "="; the type before the semicolon is kept in the stored
    // value.
    EXPECT_EQ(r.orcpt, "rfc822;A+B=c@x");
}

// ---- The fields ----

TEST(SmtpParams, LongAddressesAreRefusedNotCut) {
    // 248 + 4 = 252, the longest address a field holds. The brackets around it are not counted.
    const std::string at_limit = std::string(248, 'a') + "@b.c";
    ASSERT_EQ(at_limit.size(), 252u);
    mail_run m = run_mail("<" + at_limit + "> SIZE=1");
    EXPECT_EQ(m.result, 1) << m.reply;
    EXPECT_EQ(m.address, at_limit);
    // One more character makes 253. The status differs by command: 5.1.7 for the sender here,
    // 5.1.3 for the recipient below.
    m = run_mail("<a" + at_limit + "> SIZE=1");
    EXPECT_EQ(m.result, -1);
    EXPECT_EQ(m.reply, "501 5.1.7 Address too long.");

    rcpt_run r = run_rcpt("<" + at_limit + ">");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.address, at_limit);
    r = run_rcpt("<a" + at_limit + ">");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.reply, "501 5.1.3 Address too long.");
}

TEST(SmtpParams, LongValuesAreRefusedNotCut) {
    const std::string id252(252, 'i');
    mail_run m = run_mail("<a@b> ENVID=" + id252);
    EXPECT_EQ(m.result, 1) << m.reply;
    EXPECT_EQ(text(m.t.envelope_id), id252);

    constexpr const char *kTooLong = "501 5.5.4 Parameter value too long.";
    // Too long as written, and too long once decoded: every backslash
    // takes three characters in the stored form.
    const std::vector<std::string> refused = {
        "ENVID=i" + id252,
        "ENVID=" + std::string(3 * 252 + 1, 'i'),
        "ENVID=" + xtext(std::string(85, '\\')),
        "AUTH=" + std::string(2 * 90, '\\'),
        "SIZE=" + std::string(252, '0') + "1",
        "BODY=8BITMIME" + std::string(245, 'X'),
    };
    // Some of these would pass if they were cut at 252: the SIZE digits would read as 0, and the
    // BODY value still begins with 8BITMIME. In the AUTH row the reader turns 180 backslashes into
    // 90, which would need 270 characters when stored.
    for (const auto &p : refused) {
        m = run_mail("<a@b> " + p);
        EXPECT_EQ(m.result, -1) << p.substr(0, 20);
        EXPECT_EQ(m.reply, kTooLong) << p.substr(0, 20);
    }
    // Escapes shrink: 300 characters of xtext decode to 100.
    m = run_mail("<a@b> ENVID=" + xtext(std::string(100, '=')));
    EXPECT_EQ(m.result, 1) << m.reply;
    EXPECT_EQ(text(m.t.envelope_id), std::string(100, '='));
    // A backslash is printable and kept in the display form.
    m = run_mail("<a@b> ENVID=x+5Cy");
    EXPECT_EQ(text(m.t.envelope_id), "x\\5Cy");

    // "rfc822;" adds 7 to the 246, so the value is 253 long, one over the limit.
    rcpt_run r = run_rcpt("<a@b> ORCPT=rfc822;" + std::string(246, 'o'));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.reply, kTooLong);
    // 250 commas and 7 letters make 257. The empty elements would be skipped, but the length of
    // the whole value counts.
    r = run_rcpt("<a@b> NOTIFY=" + std::string(250, ',') + "SUCCESS");
    EXPECT_EQ(r.reply, kTooLong);
}

// Every byte value as the middle of an xtext value: only "!" to "~" may
// reach the envelope.
TEST(SmtpParams, XtextValuesHoldOnlyPrintableAscii) {
    // An int counter, because an unsigned char would wrap to 0 and never reach 256.
    for (int b = 0; b < 256; ++b) {
        const std::string value = xtext(std::string("a") + static_cast<char>(b) + "z");
        const bool printable = b >= 0x21 && b <= 0x7E;
        // ENVID comes first, so for a bad byte its refusal ends the list; AUTH therefore needs the
        // separate run below.
        const mail_run m = run_mail("<a@b> ENVID=" + value + " AUTH=" + value);
        const rcpt_run r = run_rcpt("<a@b> ORCPT=rfc822;" + value);
        if (printable) {
            EXPECT_EQ(m.result, 1) << b << " " << m.reply;
            // A decoded backslash is stored as three characters, a backslash and its code 5C;
            // other printable bytes are stored as they are.
            const std::string shown = b == '\\' ? "\\5C" : std::string(1, static_cast<char>(b));
            EXPECT_EQ(text(m.t.envelope_id), "a" + shown + "z") << b;
            EXPECT_EQ(r.orcpt, "rfc822;a" + shown + "z") << b;
            EXPECT_EQ(r.result, 1) << b << " " << r.reply;
        } else {
            // The reply quotes the value as it was sent, still encoded, so the decoded byte does
            // not appear in it.
            EXPECT_EQ(m.reply, "501 5.5.4 Invalid envelope id parameter value \"" + value + "\".") << b;
            EXPECT_EQ(r.reply, "501 5.5.4 Invalid original recipient address \"rfc822;" + value + "\".") << b;
            const mail_run a = run_mail("<a@b> AUTH=" + value);
            EXPECT_EQ(a.reply, "501 5.5.4 Invalid authorization parameter value \"" + value + "\".") << b;
        }
    }
    // Raw control bytes in the line (not escaped) are judged the same, and
    // the reply shows them as blanks.
    const mail_run m = run_mail(std::string("<a@b> ENVID=x\x01y\x7F"));
    EXPECT_EQ(m.reply, "501 5.5.4 Invalid envelope id parameter value \"x y \".");
    // The backslash lets the blank into the value, but 0x20 lies just below the permitted range,
    // so the value is refused.
    const mail_run n = run_mail(std::string("<a@b> ENVID=x\\ y"));
    EXPECT_EQ(n.reply, "501 5.5.4 Invalid envelope id parameter value \"x y\".");
}

TEST(SmtpParams, EchoedTextKeepsTheReplyWhole) {
    // 251 characters still fit the word field, so the refusal is for an unknown keyword and not
    // for its length.
    const std::string keyword = "X" + std::string(250, 'k');
    const mail_run m = run_mail("<a@b> " + keyword);
    // 38 characters of text, 251 of keyword and the period would make 290. The echoed keyword is
    // cut to 213, so the reply fits 252 and keeps its ending.
    EXPECT_EQ(m.reply.size(), 252u);
    EXPECT_EQ(m.reply.substr(0, 39), "555 5.5.4 Unknown MAIL FROM parameter X");
    EXPECT_EQ(m.reply.back(), '.');
    const rcpt_run r = run_rcpt("<a@b> " + keyword);
    EXPECT_EQ(r.reply.size(), 252u);
    // Here the ending is a quote and a period, and both must survive the cut.
    EXPECT_EQ(r.reply.substr(r.reply.size() - 3), "k\".");
    // The value has 242 characters, so it is judged as an unknown BODY value. A CR or LF echoed as
    // it came would break the reply into several lines for the client.
    const mail_run b = run_mail("<a@b> BODY=\r\n" + std::string(240, 'b'));
    EXPECT_EQ(b.reply.size(), 252u);
    EXPECT_EQ(b.reply.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(b.reply.substr(b.reply.size() - 2), "\".");
}

}  // namespace
