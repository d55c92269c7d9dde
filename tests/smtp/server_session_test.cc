// server_session_test.cc - the SMTP server's session on site-a: whole
// sessions through scripted read and write callbacks (greetings, the
// command loop's line rebuild, NOOP, RSET, QUIT, HELP, unknown words,
// batch mode, XREM with
// PORT_ACCESS, a failed write), the reply writer's blanking of CR, LF
// and NUL, the debug line of an AUTH command, and one session over a
// real loopback socket driven by python3's smtplib.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "smtp/server_kit.h"
#include "smtp/smtp_server_internal.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/queue/log.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_socket.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kHost = "mx.site-a.example";
const std::string kRelease = "VORL " VORL_VERSION_TEXT;
// The test of the greetings builds its two-line form from this text: it puts "220-" in front of
// what follows the first four characters.
const std::string kGreeting = "220 " + kHost + " -- Server ESMTP (" + kRelease + ")";

// The far end of a scripted session: input packets, one per read, then
// end of input; everything written, and the write that fails (0: none).
struct Script {
    Lines input;
    // Also tells the tests how far the session read: after a run it is the number of packets
    // handed out, so a value of 1 means that the second command was never fetched.
    size_t next = 0;
    rp_replyval read_result = RP_OK;  // of every read
    std::string output;
    Lines packets;  // each write
    int writes = 0;
    // Counted from 1, and the greeting is a write too: in a session that is not in batch mode, 2
    // fails the reply to the first command.
    int fail_write = 0;
};

// On entry *length is the room in the buffer, on return the number of bytes put there. The result
// is the script's read_result, so a test can let each successful read say that more input is
// waiting; the end of the input is RP_EOF whatever read_result holds.
rp_replyval script_read(void *scontext, char *buffer, int32_t *length, int32_t, read_type) {
    auto *s = static_cast<Script *>(scontext);
    if (s->next >= s->input.size()) return RP_EOF;
    const std::string &packet = s->input[s->next++];
    // A packet larger than the buffer is cut and its rest is lost, since next has already moved
    // past it. A test of long lines therefore depends on the session offering enough room.
    const size_t n = std::min<size_t>(packet.size(), static_cast<size_t>(*length));
    memcpy(buffer, packet.data(), n);
    *length = static_cast<int32_t>(n);
    return s->read_result;
}

rp_replyval script_write(void *scontext, const char *data, int32_t length, boolean, int32_t) {
    auto *s = static_cast<Script *>(scontext);
    // The count goes up before the comparison, so it is at least 1 here and a fail_write of 0
    // never matches. The failed write leaves no trace in output or packets.
    if (++s->writes == s->fail_write) return RP_NO;
    s->output.append(data, static_cast<size_t>(length));
    s->packets.emplace_back(data, static_cast<size_t>(length));
    return RP_OK;
}

// Splits at CR LF pairs alone; a lone CR or LF stays inside its line and makes the comparison
// fail.
Lines reply_lines(const std::string &output) {
    Lines lines;
    size_t at = 0;
    for (size_t end; (end = output.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(output.substr(at, end - at));
    // Text after the last CR LF is kept under a mark of its own, so that a reply sent without its
    // line end cannot pass for a complete one.
    if (at < output.size()) lines.push_back("unterminated: " + output.substr(at));
    return lines;
}

// Commands as packets, each ended with CR LF.
Lines commands(const Lines &lines) {
    Lines packets;
    // An element may itself hold CR LF: "NOOP\r\nRSET\r\nQUIT" becomes one packet with three
    // commands, the last ended here.
    for (const std::string &l : lines) packets.push_back(l + "\r\n");
    return packets;
}

// XREM's callback: the transport info of a connection from the address
// and port given, accepted by 127.0.0.1 on port 25.
int remote_name_calls = 0;
void set_remote(smtp_context *, void *, const char *address, uint16_t port, char *info, int32_t *info_length,
                char local[32], char remote[32]) {
    // Lets a test prove that a refused XREM never got as far as the callback. The counter is
    // global, so each test sets it to 0 before the run it checks.
    ++remote_name_calls;
    const std::string text = "TCP|127.0.0.1|25|" + std::string(address) + "|" + std::to_string(port);
    memcpy(info, text.data(), text.size());
    *info_length = static_cast<int32_t>(text.size());
    snprintf(local, 32, "127.0.0.1:25");
    snprintf(remote, 32, "%s:%u", address, static_cast<unsigned>(port));
}

class ServerSession : public vorl::test::SiteASession {
  protected:
    // One whole session; its result.
    rp_replyval run(Script &script, boolean batch = FALSE, smtp_set_remote_name_routine xrem = nullptr,
                    const char *remote = "127.0.0.1:4711") {
        // Agrees with the default remote. A test that passes another remote changes that text
        // alone, and the transport info still names port 4711.
        vstring transport = vorl::test::vs("TCP|127.0.0.1|25|127.0.0.1|4711");
        return smtpc_enqueue(&ctx_, &script, channel_, batch, TRUE, TRUE, nullptr, nullptr, script_read,
                             script_write, xrem, &transport, nullptr, "127.0.0.1:25", remote);
    }
};

TEST(ServerCommandTable, HoldsTheTwentyEightWordsInTheirOrder) {
    std::string words;
    for (const char *word : vorl::smtp::kCommandWords) words += std::string(word) + " ";
    EXPECT_EQ(words,
              "helo noop mail data rcpt help send quit saml soml vrfy expn rset tick verb xadr xgen xsta ehlo lhlo "
              "turn etrn auth star stls atrn xcir xrem ");
    // Numbers start at 1 and 0 means "not a command": "helo" is 1 and "xrem" is 28. The order of
    // the table is thus part of its meaning, and a word put in the middle would renumber those
    // after it.
    for (int i = 0; i < vorl::smtp::kCommandCount; ++i)
        EXPECT_EQ(vorl::smtp::command_number(vorl::smtp::kCommandWords[i]), i + 1);
    // The lookup wants the exact lower-case word: no upper case, no shortened word, no trailing
    // blank and nothing after the fourth letter.
    for (const char *key : {"hel ", "HELO", "mai", "", "noopx"}) EXPECT_EQ(vorl::smtp::command_number(key), 0) << key;
}

TEST_F(ServerSession, TheGreetingNamesHostProtocolAndVersion) {
    const std::string base = kGreeting;
    // The blank that joins the two is not counted in the 80. An addition that brings the sum to 79
    // stays on the greeting's line, one that brings it to 80 moves to a line of its own. The
    // subtraction is unsigned, so the plain greeting must not be longer than 79 characters here.
    const std::string to80(80 - base.size(), 'a');  // line plus addition reach 80
    const std::string to79(79 - base.size(), 'b');
    const std::string custom77(77, 'v');
    // Each row changes the channel or the context and names the whole greeting that must follow.
    // The limits are tried from both sides: a custom banner of 77 characters is used and one of 78
    // gives the standard text again. Bars in an addition split it into lines, and the empty piece
    // in "two||three" still gets its line, a bare "220-".
    const struct {
        const char *name;
        std::function<void(mm_channel *, smtp_context *)> change;
        Lines greeting;
    } rows[] = {
        {"plain", [](mm_channel *, smtp_context *) {}, {base}},
        {"LMTP", [](mm_channel *ch, smtp_context *) { ch->smtp = 8; },
         {"220 " + kHost + " -- Server LMTP (" + kRelease + ")"}},
        {"refuseehlo", [](mm_channel *ch, smtp_context *) { ch->ehlo = -2; },
         {"220 " + kHost + " -- Server SMTP (" + kRelease + ")"}},
        {"custom of 1", [](mm_channel *, smtp_context *c) { initstrings(&c->smtp_custom_banner, "x"); },
         {"220 " + kHost + " -- Server ESMTP (x)"}},
        {"custom of 77",
         [&](mm_channel *, smtp_context *c) { initstrings(&c->smtp_custom_banner, custom77.c_str()); },
         {"220 " + kHost + " -- Server ESMTP (" + custom77 + ")"}},
        {"custom of 78",
         [&](mm_channel *, smtp_context *c) { initstrings(&c->smtp_custom_banner, (custom77 + "w").c_str()); },
         {base}},
        {"short addition",
         [](mm_channel *, smtp_context *c) { initstrings(&c->smtp_banner_addition, "site-a mail"); },
         {base + " site-a mail"}},
        {"addition to 79", [&](mm_channel *, smtp_context *c) { initstrings(&c->smtp_banner_addition, to79.c_str()); },
         {base + " " + to79}},
        {"addition to 80", [&](mm_channel *, smtp_context *c) { initstrings(&c->smtp_banner_addition, to80.c_str()); },
         {"220-" + base.substr(4), "220 " + to80}},
        {"addition with bars",
         [](mm_channel *, smtp_context *c) { initstrings(&c->smtp_banner_addition, "one|two||three"); },
         {"220-" + base.substr(4), "220-one", "220-two", "220-", "220 three"}},
    };
    // The rows for LMTP and for refused EHLO write into the shared channel. Without this copy put
    // back before each row, the LMTP row would turn the later greetings into LMTP ones.
    const mm_channel original = *channel_;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        *channel_ = original;
        // A length of 0 takes away the banner and the addition left by the row before, so the rows
        // do not depend on their order.
        ctx_->smtp_custom_banner.length = ctx_->smtp_banner_addition.length = 0;
        row.change(channel_, ctx_);
        Script script;
        // With no input the first read meets the end at once: the greeting is all the output, and
        // a client that leaves without QUIT is still RP_OK.
        EXPECT_EQ(run(script), RP_OK);
        EXPECT_EQ(reply_lines(script.output), row.greeting);
    }
}

TEST_F(ServerSession, WithoutALocalAliasTheLocalChannelsHostIsAnnounced) {
    smtp_environment.local_alias.length = 0;
    Script script;
    EXPECT_EQ(run(script), RP_OK);
    EXPECT_EQ(reply_lines(script.output), Lines{"220 site-a.example -- Server ESMTP (" + kRelease + ")"});
}

// The rows for unknown words show how a line is rebuilt, since the reply quotes the result. Blanks
// and tabs before the word and at the end go away, and those after the word become one blank.
// Further on, a tab, a control character or a byte above 126 becomes "*": "   FOO \t  bar\tbaz  "
// is quoted as "FOO bar*baz". The quoted text is cut to 80 characters.
TEST_F(ServerSession, CommandsAreReadRebuiltAndAnswered) {
    const std::string long_word(100, 'Z');
    const struct {
        const char *name;
        Lines input;
        Lines replies;  // after the greeting
    } rows[] = {
        {"noop in any form", {"NOOP", "  noop   with words ", "\tNoOp"},
         {"250 2.0.0 OK.", "250 2.0.0 OK.", "250 2.0.0 OK."}},
        {"rset", {"RSET", "rset  \t ", "RSET now", " Rset\t\tall of it"},
         {"250 2.5.0 Ok.", "250 2.5.0 Ok.", "501 5.5.4 RSET does not accept parameters",
          "501 5.5.4 RSET does not accept parameters"}},
        {"unknown words",
         {"ATRN", "HEL", "HEL O", "   FOO \t  bar\tbaz  ", std::string("BAD\x01") + "x\x7f\xe9", long_word, ""},
         {"500 5.5.1 Unknown command \"ATRN\" specified", "500 5.5.1 Unknown command \"HEL\" specified",
          "500 5.5.1 Unknown command \"HEL O\" specified", "500 5.5.1 Unknown command \"FOO bar*baz\" specified",
          "500 5.5.1 Unknown command \"BAD*x**\" specified",
          "500 5.5.1 Unknown command \"" + long_word.substr(0, 80) + "\" specified",
          "500 5.5.1 Unknown command \"\" specified"}},
        {"help",
         {"HELP", "help me"},
         {"214-2.3.0 Available commands:", "214-2.3.0 ", "214-2.3.0 DATA, EHLO, EXPN, HELO, HELP, MAIL FROM",
          "214-2.3.0 NOOP, QUIT, RCPT TO, RSET, SAML FROM", "214-2.3.0 SEND FROM, SOML FROM, TICK, TURN",
          "214-2.3.0 VERB, VRFY, XADR, XSTA, XCIR, ETRN", "214-2.3.0 XGEN, LHLO, AUTH", "214 2.3.0",
          "214-2.3.0 Available commands:", "214-2.3.0 ", "214-2.3.0 DATA, EHLO, EXPN, HELO, HELP, MAIL FROM",
          "214-2.3.0 NOOP, QUIT, RCPT TO, RSET, SAML FROM", "214-2.3.0 SEND FROM, SOML FROM, TICK, TURN",
          "214-2.3.0 VERB, VRFY, XADR, XSTA, XCIR, ETRN", "214-2.3.0 XGEN, LHLO, AUTH", "214 2.3.0"}},
        {"quit ends the session", {"NOOP", "QUIT", "NOOP"}, {"250 2.0.0 OK.", "221 2.3.0 Bye received. Goodbye."}},
        {"several commands in one packet", {"NOOP\r\nRSET\r\nQUIT"},
         {"250 2.0.0 OK.", "250 2.5.0 Ok.", "221 2.3.0 Bye received. Goodbye."}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Script script;
        script.input = commands(row.input);
        // A row that ends with QUIT and one that just runs out of input must both give RP_OK.
        EXPECT_EQ(run(script), RP_OK);
        Lines expected{kGreeting};
        expected.insert(expected.end(), row.replies.begin(), row.replies.end());
        EXPECT_EQ(reply_lines(script.output), expected);
    }
}

TEST_F(ServerSession, ACommandPastTheLineBoundIsRefusedWhole) {
    // Cut at the bound, "RSET <8186 blanks>x..." would pass for a bare
    // RSET; it is refused and the next command is served.
    const std::string cut = "RSET" + std::string(8186, ' ') + "xyz";
    Script script;
    // "RSET", 8186 blanks and "xyz" make 8193 characters, three more than the 8190 that a line may
    // hold.
    script.input = commands({cut, "NOOP"});
    EXPECT_EQ(run(script), RP_OK);
    EXPECT_EQ(reply_lines(script.output), (Lines{kGreeting, "500 5.5.2 Line too long.", "250 2.0.0 OK."}));

    // In batch mode there is nobody to read the 500 reply, so the long line ends the session with
    // RP_PARM instead. The NOOP behind it stays unread, hence a next of 1.
    Script batch;
    batch.input = commands({cut, "NOOP"});
    EXPECT_EQ(run(batch, TRUE), RP_PARM);
    EXPECT_EQ(batch.next, 1u);

    // A line of exactly the bound is whole.
    Script full;
    // 4 + 8186 = 8190 characters, not counting CR LF.
    full.input = commands({"NOOP" + std::string(8186, 'y')});
    EXPECT_EQ(run(full), RP_OK);
    EXPECT_EQ(reply_lines(full.output), (Lines{kGreeting, "250 2.0.0 OK."}));
}

TEST_F(ServerSession, BatchModeWritesNothingAndAFailedWriteEndsTheSession) {
    Script batch;
    batch.input = commands({"NOOP", "HELP", "FOO", "RSET x", "QUIT", "NOOP"});
    EXPECT_EQ(run(batch, TRUE), RP_OK);
    EXPECT_EQ(batch.output, "");
    // QUIT is the fifth packet; batch mode obeys it although it writes no reply, and the last NOOP
    // is not read.
    EXPECT_EQ(batch.next, 5u);

    // The write of NOOP's reply fails: the session ends with that value
    // and reads nothing more.
    Script broken;
    broken.input = commands({"NOOP", "NOOP", "NOOP"});
    // Write 1 is the greeting and write 2 the reply to the first NOOP.
    broken.fail_write = 2;
    EXPECT_EQ(run(broken), RP_NO);
    EXPECT_EQ(broken.next, 1u);
    EXPECT_EQ(reply_lines(broken.output), Lines{kGreeting});
}

TEST_F(ServerSession, RsetRepliesWaitWhileMoreCommandsAreComing) {
    // A read answering 32 says that more input is waiting: RSET's reply
    // stays behind and leaves with the next flushed one.
    Script script;
    script.input = commands({"RSET", "RSET", "NOOP", "HELP"});
    // Holds for each of the four reads, so HELP too is answered while more input is announced; the
    // end of the script then comes as RP_EOF.
    script.read_result = RP_MOK;
    EXPECT_EQ(run(script), RP_OK);
    // Four commands but three writes: the greeting, the two RSET replies together with NOOP's, and
    // HELP's lines as one packet. NOOP and HELP flush even though more input is waiting.
    ASSERT_EQ(script.packets.size(), 3u);
    EXPECT_EQ(script.packets[1], "250 2.5.0 Ok.\r\n250 2.5.0 Ok.\r\n250 2.0.0 OK.\r\n");
    EXPECT_EQ(reply_lines(script.packets[2]).back(), "214 2.3.0");
}

// The script of a session on the default context, whose callbacks get
// no handle of the test's ((void *)-1).
Script *default_script = nullptr;
// The handle is no pointer to a Script here, and script_read would follow it, so the script comes
// from default_script. A test must set that before it calls smtp_enqueue.
rp_replyval default_read(void *scontext, char *buffer, int32_t *length, int32_t timeout, read_type what) {
    EXPECT_EQ(scontext, reinterpret_cast<void *>(-1));
    return script_read(default_script, buffer, length, timeout, what);
}
rp_replyval default_write(void *scontext, const char *data, int32_t length, boolean flush, int32_t timeout) {
    EXPECT_EQ(scontext, reinterpret_cast<void *>(-1));
    return script_write(default_script, data, length, flush, timeout);
}

TEST_F(ServerSession, ChannelProgramsServeOnTheDefaultContextWithoutXrem) {
    // The test has to see smtp_enqueue set up the default context by itself, so none may be left
    // from earlier.
    ASSERT_EQ(smtp_context_default, nullptr);
    Script first;
    default_script = &first;
    first.input = commands({"QUIT"});
    EXPECT_EQ(smtp_enqueue(channel_, FALSE, TRUE, nullptr, nullptr, default_read, default_write, nullptr, nullptr),
              RP_OK);
    ASSERT_NE(smtp_context_default, nullptr);
    EXPECT_EQ(smtp_context_default->smtp_channel, channel_);
    EXPECT_EQ(reply_lines(first.output), (Lines{kGreeting, "221 2.3.0 Bye received. Goodbye."}));

    // The same context again; XREM stays unknown even where it is enabled.
    initstrings(&smtp_context_default->enable_xrem, "127.0.0.1");
    Script second;
    default_script = &second;
    second.input = commands({"XREM 192.0.2.7:25"});
    EXPECT_EQ(smtp_enqueue(channel_, FALSE, TRUE, nullptr, nullptr, default_read, default_write, nullptr, nullptr),
              RP_OK);
    EXPECT_EQ(reply_lines(second.output),
              (Lines{kGreeting, "500 5.5.1 Unknown command \"XREM 192.0.2.7:25\" specified"}));
    // Comes after both sessions, because the second must run on the context that the first one
    // left, with enable_xrem set on it.
    smtp_end();
}

TEST_F(ServerSession, XremIsHonouredOnlyFromAListedFrontEndBeforeAnyGreeting) {
    const std::string unknown = "500 5.5.1 Unknown command \"XREM 192.0.2.7:25\" specified";
    const struct {
        const char *name;
        const char *enable;
        bool callback;
        const char *remote;
        Lines replies;
        rp_replyval result;
    } rows[] = {
        {"no callback", "127.0.0.1", false, "127.0.0.1:4711", {unknown}, RP_OK},
        {"not enabled", "", true, "127.0.0.1:4711", {unknown}, RP_OK},
        {"not listed", "10.0.0.1, 127.0.0.2", true, "127.0.0.1:4711", {unknown}, RP_OK},
        {"listed", "10.0.0.1, 127.0.0.1 ,x", true, "127.0.0.1:4711", {"250 2.5.0 Ok."}, RP_OK},
        {"listed without port", "127.0.0.1", true, "127.0.0.1", {"250 2.5.0 Ok."}, RP_OK},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        initstrings(&ctx_->enable_xrem, row.enable);
        remote_name_calls = 0;
        Script script;
        script.input = commands({"XREM 192.0.2.7:25"});
        EXPECT_EQ(run(script, FALSE, row.callback ? set_remote : nullptr, row.remote), row.result);
        Lines expected{kGreeting};
        expected.insert(expected.end(), row.replies.begin(), row.replies.end());
        EXPECT_EQ(reply_lines(script.output), expected);
        // rfind with position 0 asks whether the reply begins with "250": the callback runs once
        // for an accepted XREM and not at all for a refused one.
        EXPECT_EQ(remote_name_calls, row.replies[0].rfind("250", 0) == 0 ? 1 : 0);
    }
}

// The rows follow the parts of the line: the blank after the word, the colon, the port, then the
// four-part address. Ports run from 1 to 65535. The callback takes a 16-bit port, in which 65536
// would turn into 0 and 65537 into 1, so the range has to be checked on the wider number; the port
// of twenty nines does not fit even 64 bits and must be refused as well.
TEST_F(ServerSession, XremChecksItsArgumentAndThePortAccessMapping) {
    initstrings(&ctx_->enable_xrem, "127.0.0.1");
    const struct {
        const char *line;
        const char *reply;
    } rows[] = {
        {"XREMX 192.0.2.7:25", "501 5.5.1 No space after XREM in command."},
        {"XREM", "501 5.5.1 No space after XREM in command."},
        {"XREM 192.0.2.7", "501 5.5.4 Invalid argument given in XREM command."},
        {"XREM 192.0.2.7:0", "501 5.5.5 Invalid port given in XREM command."},
        {"XREM 192.0.2.7:65536", "501 5.5.5 Invalid port given in XREM command."},
        {"XREM 192.0.2.7:65537", "501 5.5.5 Invalid port given in XREM command."},
        {"XREM 192.0.2.7:99999999999999999999", "501 5.5.5 Invalid port given in XREM command."},
        {"XREM 192.0.2.7:25x", "501 5.5.5 Invalid port given in XREM command."},
        {"XREM 192.0.2.7:", "501 5.5.5 Invalid port given in XREM command."},
        {"XREM 192.0.2.7:-25", "501 5.5.5 Invalid port given in XREM command."},
        {"XREM 192.0.2:25", "501 5.5.6 Invalid IP address given in XREM command."},
        {"XREM abc.defghij:25", "501 5.5.6 Invalid IP address given in XREM command."},
        {"XREM 192.0.2.777:25", "501 5.5.6 Invalid IP address given in XREM command."},
        {"XREM 1.2.3.4.5:25", "501 5.5.6 Invalid IP address given in XREM command."},
        {"XREM :25", "501 5.5.6 Invalid IP address given in XREM command."},
        {"XREM 192.0.2.7:65535", "250 2.5.0 Ok."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        remote_name_calls = 0;
        Script script;
        script.input = commands({row.line});
        EXPECT_EQ(run(script, FALSE, set_remote), RP_OK);
        EXPECT_EQ(reply_lines(script.output), (Lines{kGreeting, row.reply}));
        EXPECT_EQ(remote_name_calls, std::string(row.reply).rfind("250", 0) == 0 ? 1 : 0);
    }

    // After a good XREM the connection comes from the client it named,
    // which ENABLE_XREM does not list.
    Script twice;
    twice.input = commands({"XREM 192.0.2.7:25", "XREM 192.0.2.8:25"});
    EXPECT_EQ(run(twice, FALSE, set_remote), RP_OK);
    EXPECT_EQ(reply_lines(twice.output),
              (Lines{kGreeting, "250 2.5.0 Ok.", "500 5.5.1 Unknown command \"XREM 192.0.2.8:25\" specified"}));

    // A client that PORT_ACCESS refuses ends the session with 201.
    Script refused;
    refused.input = commands({"XREM 10.1.2.3:1025", "NOOP"});
    EXPECT_EQ(run(refused, FALSE, set_remote), RP_NO);
    EXPECT_EQ(reply_lines(refused.output), (Lines{kGreeting, "501 5.5.7 Connection rejected by PORT_ACCESS: "}));
    EXPECT_EQ(refused.next, 1u);
}

// The log lines of the installation's message and connection logs that
// hold text.
Lines log_lines_with(const vorl::test::Installation &inst, const std::string &text) {
    // The log is closed first, so that the files are read when the server no longer has them open.
    log_close_log();
    Lines found;
    for (const char *name : {"/mail.log", "/connection.log"}) {
        const std::string all = vorl::test::read_file(inst.log() + name);
        size_t at = 0;
        // Text after the last newline is not looked at. Lines come in file order, those of
        // mail.log before those of connection.log, so the result is in order of time only within
        // one file.
        for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            if (all.substr(at, end - at).find(text) != std::string::npos) found.push_back(all.substr(at, end - at));
    }
    return found;
}

TEST_F(ServerSession, TheConnectionLogShowsOpenXremAndCloseOrRefusal) {
    log_close_log();  // a log still open belongs to an installation before this one
    initstrings(&ctx_->enable_xrem, "127.0.0.1");
    Script good;
    good.input = commands({"XREM 192.0.2.7:25", "QUIT"});
    EXPECT_EQ(run(good, FALSE, set_remote), RP_OK);
    Script refused;
    refused.input = commands({"XREM 10.1.2.3:1025"});
    EXPECT_EQ(run(refused, FALSE, set_remote), RP_NO);
    // Collects the action letter of each line, the character just before " TCP|". A line without
    // that mark, or with nothing in front of it, adds no letter.
    const auto action = [](const Lines &lines) {
        std::string letters;
        for (const std::string &l : lines) {
            const size_t at = l.find(" TCP|");
            if (at != std::string::npos && at > 0) letters += l[at - 1];
        }
        return letters;
    };
    EXPECT_EQ(action(log_lines_with(inst_, "TCP|127.0.0.1|25|127.0.0.1|4711")), "OO");
    EXPECT_EQ(action(log_lines_with(inst_, "TCP|127.0.0.1|25|192.0.2.7|25")), "PC");
    EXPECT_EQ(action(log_lines_with(inst_, "TCP|127.0.0.1|25|10.1.2.3|1025")), "PX");
}

// A session record made by hand, for the procedures and the writer
// without a whole session.
class SessionRecord : public ServerSession {
  protected:
    // The base comes first because the record points at its ctx_ and channel_.
    void SetUp() override {
        ServerSession::SetUp();
        // calloc leaves the fields that are not set below at zero, so a procedure that needs
        // another field has to have it set by its test.
        s_ = static_cast<smtp_server_session *>(calloc(1, sizeof(smtp_server_session)));
        s_->context = &ctx_;
        // The script is given both in the record and in the context, as the handle that
        // script_write gets back and casts to Script.
        s_->scontext = &script_;
        ctx_->smtp_scontext = &script_;
        ctx_->smtp_channel = channel_;
        s_->smtp_status_put = script_write;
        s_->set_remote_name = set_remote;
        // At verb_none smtp_reply writes nothing, and the tests below would see no output.
        s_->verbosity = verb_statuses;
        s_->access_channel = channel_;
        s_->read_index = 1;
    }
    void TearDown() override {
        free(s_);
        ServerSession::TearDown();
    }
    void set_line(const std::string &text) {
        // The length is passed along, so a line may hold a NUL.
        biginitstring(&s_->line, text.data(), static_cast<int32_t>(text.size()));
    }

    Script script_;
    smtp_server_session *s_ = nullptr;
};

TEST_F(SessionRecord, CrLfAndNulInAReplyTextBecomeBlanks) {
    // The explicit length of 24 is needed because the text holds a NUL, at which a plain C string
    // would end after "250 b". CR and LF become one blank each, so "a\r\n250 b" is sent as "a  250
    // b": text inside a reply cannot start a reply line of its own.
    smtp_reply(s_, std::string_view("250 2.1.5 a\r\n250 b\0c\rd\ne", 24), status_flush);
    smtp_reply(s_, "214-first", no_flush);
    // The unflushed "214-first" is held back, so the output still has just the first reply. The
    // next flushed reply takes it along, in order.
    EXPECT_EQ(script_.output, "250 2.1.5 a  250 b c d e\r\n");
    smtp_reply(s_, "214 last", status_flush);
    EXPECT_EQ(reply_lines(script_.output), (Lines{"250 2.1.5 a  250 b c d e", "214-first", "214 last"}));
    script_.output.clear();
    // smtp_reply obeys the verbosity and smtp_reply_always does not. The suppressed reply is not
    // kept for later either, since the flush that follows sends one line.
    s_->verbosity = verb_none;
    smtp_reply(s_, "250 unseen", status_flush);
    smtp_reply_always(s_, "220 2.5.0 Go ahead", status_flush);
    EXPECT_EQ(script_.output, "220 2.5.0 Go ahead\r\n");
}

TEST_F(SessionRecord, XremAfterAGreetingIsAnUnknownWord) {
    initstrings(&ctx_->enable_xrem, "127.0.0.1");
    // The address is a listed one and the callback is set, so the session's state is the one
    // reason left for the refusal.
    initstrings(&s_->ipremoteport, "127.0.0.1:4711");
    s_->enqueue_debug = TRUE;
    vorl::test::debug_capture debug;
    remote_name_calls = 0;
    for (const smtp_enqueue_states state : {startsbinit, initreset, initialized, submitting}) {
        s_->state = state;
        set_line("XREM 192.0.2.7:25");
        script_.output.clear();
        // Called without the command loop, which is why the test sets both the state and the line
        // itself.
        vorl::smtp::remote_ip_port(s_);
        EXPECT_EQ(script_.output, "500 5.5.1 Unknown command \"XREM 192.0.2.7:25\" specified\r\n") << state;
    }
    EXPECT_EQ(remote_name_calls, 0);
    EXPECT_NE(debug.text().find("  Connection in wrong state, rejecting command."), std::string::npos);
}

TEST_F(ServerSession, TheDebugLineOfAnAuthCommandHidesItsResponse) {
    channel_->slave_debug = 1;
    vorl::test::debug_capture debug;
    Script script;
    script.input = commands({"  auth PLAIN AGFsaWNlAHNlY3JldA==", "AUTH LOGIN", "NOOP"});
    // The response is hidden whatever the letter case of the word and the blanks before it, and
    // the stars appear even when no response was given, as after "AUTH LOGIN". Other commands are
    // shown as they came.
    EXPECT_EQ(run(script), RP_OK);
    const std::string text = debug.text();
    EXPECT_EQ(text.find("AGFsaWNlAHNlY3JldA"), std::string::npos) << text;
    EXPECT_NE(text.find("Received   : \"auth PLAIN ********\""), std::string::npos) << text;
    EXPECT_NE(text.find("Received   : \"AUTH LOGIN ********\""), std::string::npos) << text;
    EXPECT_NE(text.find("Received   : \"NOOP\""), std::string::npos) << text;
    EXPECT_NE(text.find("smtpc_enqueue returning a status of 9"), std::string::npos) << text;
}

// ---- over a real socket ----

TEST_F(ServerSession, PythonSmtplibTalksToTheServerOverLoopback) {
    const std::string python = vorl::test::find_program("python3");
    VORL_REQUIRE_PEER(!python.empty(), "python3");
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    ASSERT_GT(server.port(), 0);
    // Starts at a value that is not success, so the check for 0 below needs run_command to have
    // set it.
    int status = -1;
    const std::string out = vorl::test::run_command(python + " " VORL_SOURCE_DIR "/tests/smtp/server_session_client.py " +
                                                        std::to_string(server.port()),
                                                    &status);
    server.finish();
    EXPECT_EQ(status, 0) << out;
    // Exactly one entry: the client made one connection, and its session ended normally with QUIT.
    EXPECT_EQ(server.results, std::vector<rp_replyval>{RP_OK});
    // smtplib takes the code off each line and trims the blanks, so HELP's second line, "214-2.3.0
    // " on the wire, is a bare "2.3.0" here. The bars stand between the lines of one reply.
    EXPECT_EQ(out,
              "connect 220 " + kHost + " -- Server ESMTP (" + kRelease +
                  ")\n"
                  "NOOP 250 2.0.0 OK.\n"
                  "HELP 214 2.3.0 Available commands:|2.3.0|2.3.0 DATA, EHLO, EXPN, HELO, HELP, MAIL FROM|"
                  "2.3.0 NOOP, QUIT, RCPT TO, RSET, SAML FROM|2.3.0 SEND FROM, SOML FROM, TICK, TURN|"
                  "2.3.0 VERB, VRFY, XADR, XSTA, XCIR, ETRN|2.3.0 XGEN, LHLO, AUTH|2.3.0\n"
                  "RSET 250 2.5.0 Ok.\n"
                  "RSET now 501 5.5.4 RSET does not accept parameters\n"
                  "XYZZY 500 5.5.1 Unknown command \"XYZZY\" specified\n"
                  "quit 221 2.3.0 Bye received. Goodbye.\n");
}

}  // namespace
