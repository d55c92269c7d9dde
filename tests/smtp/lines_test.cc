// lines_test.cc - the SMTP line layer through scripted read and write
// callbacks: line ends under each switch, the bounds, dot-stuffing and the
// end of message data (also when a dot line hides behind another line
// end), packets and records on output, continuation, failures and their
// reply texts, emptying the input, and what an AUTH exchange hides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/line_script.h"
#include "support/debug_capture.h"
#include "vorl/util/reply.h"

namespace vorl::test {
namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

// One row of the table below. Each string in packets is handed over by its own read call, and
// lines is what the session gives until the script runs out and a read answers RP_EOF.
struct EndCase {
    const char *name;
    bool cr_enough, lf_enough;
    read_type what;
    Lines packets;
    Lines lines;
};

// Packet mode: what ends a line under each switch, for each kind.
TEST(SmtpLineEnds, PacketModeUnderEachSwitch) {
    // The two switches say whether a CR or an LF alone ends a line; one that does not is dropped
    // and the text around it joined. For a command "a\r\r\nb", the first CR ends "a" and the
    // second, with its LF, ends an empty line; a reply gives no such empty line. In the last row
    // the NUL parts the CR from the LF, so with both switches off neither ends the line and "ab"
    // comes out.
    const EndCase cases[] = {
        {"crlf", true, true, command_data, {"HELO a\r\n"}, {"HELO a"}},
        {"bare lf", true, true, command_data, {"HELO a\n"}, {"HELO a"}},
        {"cr at packet end, lf next", true, true, command_data, {"HELO a\r", "\nNOOP\r\n"}, {"HELO a", "NOOP"}},
        {"lone cr", true, true, command_data, {"a\rb\r\n"}, {"a", "b"}},
        {"strict: lone cr dropped", false, false, command_data, {"a\rb\r\n"}, {"ab"}},
        {"strict: bare lf dropped", false, false, command_data, {"a\nb\r\n"}, {"ab"}},
        {"strict: cr lf across packets", false, false, command_data, {"a\r", "\nb\r\n"}, {"a", "b"}},
        {"lf only: cr dropped", false, true, command_data, {"a\rb\nc\r\n"}, {"ab", "c"}},
        {"cr only: bare lf dropped", true, false, command_data, {"a\nb\rc\r\n"}, {"ab", "c"}},
        {"reply cr cr lf", true, true, status_data, {"250 ok\r\r\n250 next\r\n"}, {"250 ok", "250 next"}},
        {"command cr cr lf", true, true, command_data, {"a\r\r\nb\r\n"}, {"a", "", "b"}},
        {"nul in a command", true, true, command_data, {"HE\0LO\r\n"s}, {"HELO"}},
        {"nul in a reply", true, true, status_data, {"25\0" "0 ok\r\n"s}, {"250 ok"}},
        {"nul in data", true, true, dotstuffed_data, {"x\0y\r\n"s}, {"xy"}},
        {"strict: nul between cr and lf", false, false, command_data, {"a\r\0\nb\r\n"s}, {"ab"}},
    };
    // A new session for each row keeps a CR state or leftover bytes of one row from reaching the
    // next.
    for (const EndCase &k : cases) {
        LineSession s;
        s.c->smtp_cr_enough = k.cr_enough;
        s.c->smtp_lf_enough = k.lf_enough;
        for (const std::string &p : k.packets) s.feed(p);
        EXPECT_EQ(s.lines(k.what), k.lines) << k.name;
    }
}

// Record mode: a record is a line; CR, LF and NUL go from every kind.
TEST(SmtpLineEnds, RecordModeDropsLineBytesFromEveryKind) {
    // The length is given because the text holds a NUL, which would otherwise end the string after
    // "HE\rL\nO".
    const std::string raw("HE\rL\nO\0x", 8);
    for (read_type what : {command_data, status_data, dotstuffed_data}) {
        LineSession s(false);
        s.feed(raw);
        s.feed("next");
        EXPECT_EQ(s.lines(what), (Lines{"HELOx", "next"})) << what;
    }
}

// The rest of a packet stays in the input buffer, with the index marking where the next line
// starts. The first line carries the status of the read that brought it, RP_MOK; the second needs
// no read and reports RP_OK.
TEST(SmtpLineReads, TheSecondCommandOfAPacketComesWithoutACall) {
    LineSession s;
    s.feed("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n", RP_MOK);
    LineSession::Got first = s.big(command_data);
    EXPECT_EQ(first.status, RP_MOK);
    EXPECT_EQ(first.line, "MAIL FROM:<a@b>");
    LineSession::Got second = s.big(command_data);
    EXPECT_EQ(second.status, RP_OK);
    EXPECT_EQ(second.line, "RCPT TO:<c@d>");
    EXPECT_EQ(s.script.read_calls, 1);
    EXPECT_EQ(s.script.kinds, (std::vector<read_type>{command_data}));
}

// The callback is told regular_data although the caller asked for dotstuffed_data: dots are
// handled above the callback, which only delivers bytes.
TEST(SmtpLineReads, DataIsReadAsRegularData) {
    LineSession s;
    s.feed("text\r\n");
    EXPECT_EQ(s.big(dotstuffed_data).line, "text");
    EXPECT_EQ(s.script.kinds, (std::vector<read_type>{regular_data}));
}

TEST(SmtpLineBounds, RepliesAreCutSilentlyAndCommandsOf300ComeWhole) {
    for (bool packet : {true, false}) {
        LineSession s(packet);
        // 300 bytes pass the 252 that a reply gives back but stay far below the command bound, so
        // the same line is cut in one call and whole in the other.
        const std::string long_line(300, 'r');
        s.feed(packet ? long_line + "\r\n" : long_line);
        LineSession::Got r = s.reply();
        EXPECT_EQ(r.status, RP_OK);
        EXPECT_EQ(r.line, long_line.substr(0, 252));
        // The 48 bytes cut from the reply must be gone by now. Left in the buffer, they would come
        // out as a command ahead of this line.
        s.feed(packet ? long_line + "\r\n" : long_line);
        LineSession::Got cmd = s.big(command_data);
        EXPECT_EQ(cmd.line, long_line);
        EXPECT_EQ(cmd.flag, 0);
        EXPECT_FALSE(s.c->smtp_buffer_overflow);
    }
}

// An over-long command is cut at the bound and flagged; the rest of it
// never becomes a command.
TEST(SmtpLineBounds, AnOverlongCommandIsCutAndFlagged) {
    for (bool packet : {true, false}) {
        LineSession s(packet);
        const int32_t bound = packet ? 8190 : 8192;
        // 9000 bytes and the QUIT after them fit one 10,240-byte packet, so it is the line bound
        // that cuts here and not the size of a read.
        const std::string huge(9000, 'c');
        s.feed(packet ? huge + "\r\nQUIT\r\n" : huge);
        s.feed(packet ? "" : "QUIT");
        LineSession::Got cut = s.big(command_data);
        EXPECT_EQ(cut.line, huge.substr(0, static_cast<size_t>(bound)));
        EXPECT_EQ(cut.flag, 1);
        EXPECT_TRUE(s.c->smtp_buffer_overflow);
        LineSession::Got next = s.big(command_data);
        EXPECT_EQ(next.line, "QUIT");
        EXPECT_EQ(next.flag, 0);
    }
}

// A long data line comes in pieces, each but the last flagged; nothing is
// lost, and a piece's rest is never taken for a line's start: a dot there
// stays and cannot end the data.
TEST(SmtpLineBounds, ALongDataLineComesInPieces) {
    for (bool packet : {true, false}) {
        const size_t bound = packet ? 8190 : 8192;
        // The letter changes exactly at the bound, so a byte lost or repeated where the pieces
        // meet shows in the comparison. In packet mode the split at 5000 also makes the first
        // piece span two reads.
        const std::string body = std::string(bound, 'd') + std::string(810, 'e');
        for (const std::string &tail : {std::string(), std::string(".")}) {
            LineSession s(packet);
            const std::string line = body + tail;
            if (packet) {
                s.feed(line.substr(0, 5000));
                s.feed(line.substr(5000) + "\r\n.\r\n");
            } else {
                s.feed_all({line, "."});
            }
            LineSession::Got first = s.big(dotstuffed_data);
            EXPECT_EQ(first.line, line.substr(0, bound));
            EXPECT_EQ(first.flag, 1);
            EXPECT_TRUE(s.c->smtp_buffer_overflow);
            // In record mode the whole line is already in the buffer. A further read for its rest
            // would take the "." record that must end the data.
            const int calls = s.script.read_calls;
            LineSession::Got rest = s.big(dotstuffed_data);
            EXPECT_EQ(rest.line, line.substr(bound)) << packet;
            EXPECT_EQ(rest.flag, 0);
            if (!packet) {
                EXPECT_EQ(s.script.read_calls, calls) << "the record's rest is read from the buffer";
            }
            EXPECT_TRUE(s.big(dotstuffed_data).end());
        }
    }
    // A piece that is only a dot, after exactly the bound.
    LineSession s;
    // The second piece is ".\r\n", the very bytes of an end marker, but it continues a line and so
    // is text. The next ".\r\n" follows a CR LF and does end the data.
    s.feed(std::string(8190, 'x') + ".\r\n.\r\n");
    EXPECT_EQ(s.big(dotstuffed_data).flag, 1);
    LineSession::Got dot = s.big(dotstuffed_data);
    EXPECT_EQ(dot.line, ".");
    EXPECT_TRUE(s.big(dotstuffed_data).end());
}

struct DotCase {
    const char *raw;
    const char *line;  // "<end>" for the end of the data
    // Whether bit 4 of mm_delivery_flags, set when the session is made, is still there after the
    // read. In these rows it goes only when the raw line begins with two dots.
    bool flag_bit_kept;
};

TEST(SmtpLineData, DotStuffingAndTheEndMarker) {
    const DotCase cases[] = {
        {"..", ".", false}, {".", "<end>", true}, {". x", " x", true}, {"x.", "x.", true},
        {"...", "..", false}, {"", "", true},
    };
    for (bool packet : {true, false}) {
        for (const DotCase &k : cases) {
            // The first data line of a new session counts as following a CR LF, so "." ends the
            // data here with no command read before it.
            LineSession s(packet);
            s.feed(packet ? std::string(k.raw) + "\r\n" : std::string(k.raw));
            LineSession::Got g = s.big(dotstuffed_data);
            EXPECT_EQ(g.line, k.line) << k.raw << " packet " << packet;
            EXPECT_EQ((s.c->smtp_mmc_context->mm_delivery_flags & 4) != 0, k.flag_bit_kept) << k.raw;
        }
    }
}

TEST(SmtpLineData, EscapeAndEightBitMarkTheSubmission) {
    for (bool packet : {true, false}) {
        LineSession s(packet);
        mm_context *mm = s.c->smtp_mmc_context;
        // The marks are checked after each line to tell them apart: ESC is a 7-bit byte, so it
        // sets mm_esc and leaves mm_8bit alone, while the two bytes above 127 set mm_8bit.
        s.feed(packet ? "plain\r\n" : "plain");
        s.big(dotstuffed_data);
        EXPECT_FALSE(mm->mm_esc);
        EXPECT_FALSE(mm->mm_8bit);
        s.feed(packet ? "a\x1b$B\r\n" : "a\x1b$B");
        s.big(dotstuffed_data);
        EXPECT_TRUE(mm->mm_esc);
        EXPECT_FALSE(mm->mm_8bit);
        s.feed(packet ? "caf\xc3\xa9\r\n" : "caf\xc3\xa9");
        s.big(dotstuffed_data);
        EXPECT_TRUE(mm->mm_8bit);
    }
    // Commands do not mark the message.
    LineSession s;
    s.feed("MAIL FROM:<\xc3\xa9\x1b@x>\r\n");
    s.big(command_data);
    EXPECT_FALSE(s.c->smtp_mmc_context->mm_esc);
    EXPECT_FALSE(s.c->smtp_mmc_context->mm_8bit);
}

// A dot line behind any line end but CR LF, or with any byte beside its
// CR LF, is message text: the data ends only at CR LF "." CR LF, however
// the bytes are cut into packets.
TEST(SmtpLineData, OnlyCrLfDotCrLfEndsTheData) {
    // The bytes stand between "Mail" and the next line of the message. With strict, both line-end
    // switches are off, so a line needs its CR and LF.
    struct Form {
        const char *name;
        std::string bytes;
        bool strict;
    };
    const Form forms[] = {
        {"LF . LF", "\n.\n", false},
        {"CR LF . LF", "\r\n.\n", false},
        {"LF . CR LF", "\n.\r\n", false},
        {"CR . CR LF", "\r.\r\n", false},
        {"CR LF NUL . CR LF", std::string("\r\n\0.\r\n", 6), false},
        {"CR LF CR . CR LF", "\r\n\r.\r\n", true},
        {"CR LF CR . LF", "\r\n\r.\n", true},
    };
    for (const Form &f : forms) {
        // In the row "LF . LF", the LF ends "Mail", the dot is removed as a stuffed one and leaves
        // an empty line, and "MAIL FROM" stays message text. Were that dot line taken as the end,
        // "MAIL FROM" would be read as a command.
        const std::string stream = "DATA\r\nMail" + f.bytes + "MAIL FROM:<x@y>\r\n.\r\nQUIT\r\n";
        // Whole, split once at every byte, and one byte per packet.
        std::vector<Lines> cuts{{stream}};
        // Some of these cuts fall between a CR and its LF, or just after the dot, where what the
        // bytes mean depends on a packet not yet read.
        for (size_t k = 1; k < stream.size(); ++k) cuts.push_back({stream.substr(0, k), stream.substr(k)});
        Lines bytes;
        for (char ch : stream) bytes.emplace_back(1, ch);
        cuts.push_back(bytes);
        for (const Lines &packets : cuts) {
            LineSession s;
            s.c->smtp_cr_enough = s.c->smtp_lf_enough = f.strict ? FALSE : TRUE;
            s.feed_all(packets);
            ASSERT_EQ(s.big(command_data).line, "DATA");
            Lines text;
            // The status is tested as well as the marker, so a missed end stops at the RP_EOF of
            // the spent script instead of looping forever.
            for (LineSession::Got g = s.big(dotstuffed_data); rp_isgood(g.status) && !g.end();
                 g = s.big(dotstuffed_data))
                text.push_back(g.line);
            ASSERT_EQ(text, (Lines{"Mail", "", "MAIL FROM:<x@y>"})) << f.name << " in " << packets.size();
            // QUIT must come next with no empty line before it, which shows that the end marker
            // took its own CR LF with it.
            ASSERT_EQ(s.big(command_data).line, "QUIT") << f.name;
        }
    }
}

TEST(SmtpLineData, InRecordModeOnlyTheDotAloneEndsTheData) {
    // The marker is the raw record "." and nothing else. ".\r" loses its CR as a line byte and its
    // dot as a stuffed one, and so gives an empty text line. The lengths are spelled out where a
    // record holds a NUL.
    for (const std::string &record : {std::string(".\r"), std::string(".\n"), std::string("\0.", 2),
                                      std::string(".\0", 2), std::string("\r.\r\n")}) {
        LineSession s(false);
        s.feed_all({"Mail", record, "MAIL FROM:<x@y>", "."});
        Lines text;
        for (LineSession::Got g = s.big(dotstuffed_data); rp_isgood(g.status) && !g.end(); g = s.big(dotstuffed_data))
            text.push_back(g.line);
        EXPECT_EQ(text, (Lines{"Mail", "", "MAIL FROM:<x@y>"})) << record.size();
    }
}

// A line is sent with at most 250 bytes of text, so that it makes 252 with its CR LF. Both lengths
// therefore give packets of 100, 100 and 52 bytes, and only the last asks for a flush.
TEST(SmtpLineWrites, PacketsOfOneHundredBytes) {
    for (size_t length : {250u, 300u}) {
        LineSession s;
        s.c->smtp_max_local_packet_size = 100;
        const std::string line(length, 'w');
        boolean done = FALSE;
        EXPECT_EQ(s.write(line, regular_flush, &done), RP_OK);
        EXPECT_TRUE(done);
        ASSERT_EQ(s.script.writes.size(), 3u) << length;
        EXPECT_EQ(s.script.writes[0].bytes, std::string(100, 'w'));
        EXPECT_FALSE(s.script.writes[0].flush);
        EXPECT_EQ(s.script.writes[1].bytes, std::string(100, 'w'));
        EXPECT_EQ(s.script.writes[2].bytes, std::string(50, 'w') + "\r\n");
        EXPECT_TRUE(s.script.writes[2].flush);
        EXPECT_EQ(s.out->length, 0);
    }
}

TEST(SmtpLineWrites, CommandNoFlushKeepsWhatFitsAndFlushesWhatDoesNot) {
    LineSession s;
    s.c->smtp_max_local_packet_size = 100;
    boolean done = FALSE;
    EXPECT_EQ(s.write("MAIL FROM:<a@b>", command_no_flush, &done), RP_OK);
    EXPECT_FALSE(done);
    EXPECT_TRUE(s.script.writes.empty());
    // 15 bytes of command and the CR LF wait in the output buffer for a later flush.
    EXPECT_EQ(s.out->length, 17);
    // A line that does not fit sends a full packet, then the rest as a flush.
    const std::string rcpt = "RCPT TO:<" + std::string(90, 'r') + ">";
    // The 17 bytes kept and the 102 of this line make 119: 100 go out unflushed and the other 19
    // with a flush. The caller learns from done that its lines have left although it asked for
    // none to be sent.
    EXPECT_EQ(s.write(rcpt, command_no_flush, &done), RP_OK);
    EXPECT_TRUE(done);
    ASSERT_EQ(s.script.writes.size(), 2u);
    EXPECT_EQ(s.script.writes[0].bytes.size(), 100u);
    EXPECT_FALSE(s.script.writes[0].flush);
    EXPECT_EQ(s.script.writes[0].bytes + s.script.writes[1].bytes, "MAIL FROM:<a@b>\r\n" + rcpt + "\r\n");
    EXPECT_TRUE(s.script.writes[1].flush);
    // no_flush keeps lines; the next flush sends them together.
    s.write("A", no_flush);
    s.write("B", status_flush);
    ASSERT_EQ(s.script.writes.size(), 3u);
    EXPECT_EQ(s.script.writes[2].bytes, "A\r\nB\r\n");
}

TEST(SmtpLineWrites, AFailedPacketStopsTheCallsAndIsRecorded) {
    LineSession s;
    s.c->smtp_max_local_packet_size = 100;
    // Only the first call fails; the script answers RP_OK afterwards. A layer that went on writing
    // would show three calls here instead of one.
    s.script.write_status = {RP_NET};
    boolean done = FALSE;
    EXPECT_EQ(s.write(std::string(250, 'w'), regular_flush, &done), RP_NET);
    EXPECT_TRUE(done);
    EXPECT_EQ(s.script.writes.size(), 1u);
    EXPECT_EQ(s.out->length, 0) << "the buffer is reset by the flush";
    EXPECT_EQ(s.c->smtp_mmc_context->mm_local_reply.rp_val, 201);
    EXPECT_EQ(s.reply_text(), "Error writing SMTP packet");
}

TEST(SmtpLineWrites, RecordsAndContinuation) {
    LineSession s(false);
    s.c->smtp_cont_position = 80;
    s.c->smtp_cont_out_char = '-';
    // The set is a bit map: '-' is character 45, which is bit 13 of the word for characters 32 to
    // 63.
    s.c->smtp_cont_in_charset.count = 2;
    s.c->smtp_cont_in_charset.bits[1] = 1u << ('-' - 32);
    std::string command = "XCMD ";
    while (command.size() < 200) command += static_cast<char>('a' + command.size() % 26);
    // A continued record is exactly 80 bytes, 79 of text and the '-'. The 200 bytes therefore go
    // out as 79, 79 and 42, the last without a '-' since nothing follows it.
    EXPECT_EQ(s.write(command, command_flush), RP_OK);
    ASSERT_EQ(s.script.writes.size(), 3u);
    EXPECT_EQ(s.script.writes[0].bytes, command.substr(0, 79) + "-");
    EXPECT_EQ(s.script.writes[1].bytes, command.substr(79, 79) + "-");
    EXPECT_EQ(s.script.writes[2].bytes, command.substr(158));
    for (const auto &w : s.script.writes) EXPECT_TRUE(w.flush);
    // Replies are not continued; no_flush records are written unflushed.
    s.write(std::string(200, 'r'), status_flush);
    s.write("x", no_flush);
    ASSERT_EQ(s.script.writes.size(), 5u);
    EXPECT_EQ(s.script.writes[3].bytes, std::string(200, 'r'));
    EXPECT_FALSE(s.script.writes[4].flush);
    // Read back, the records give the command again.
    for (int i = 0; i < 3; ++i) s.feed(s.script.writes[static_cast<size_t>(i)].bytes);
    // The first two records are joined to what follows because they are 80 bytes long and end in
    // '-'; the third, of 42 bytes, closes the command. The '-' characters added on output are
    // removed again.
    LineSession::Got back = s.big(command_data);
    EXPECT_EQ(back.line, command);
    EXPECT_EQ(s.script.read_calls, 3);
}

TEST(SmtpLineFailures, TimeOutsAndReadErrorsAreRecorded) {
    {  // waiting for a command: the 421 reply goes out first
        LineSession s;
        s.feed("", RP_TIME);
        LineSession::Got g = s.big(command_data, FALSE, 7);
        EXPECT_EQ(g.status, RP_TIME);
        ASSERT_EQ(s.script.writes.size(), 1u);
        EXPECT_EQ(s.script.writes[0].bytes, "421 4.4.2 Timeout while waiting for command.\r\n");
        EXPECT_TRUE(s.script.writes[0].flush);
        EXPECT_EQ(s.c->smtp_mmc_context->mm_local_reply.rp_val, RP_TIME);
        EXPECT_EQ(s.reply_text(), "Timeout after 7 minutes trying to read SMTP packet");
        EXPECT_EQ(s.c->smtp_mmc_context->mm_local_reply.os_val1, 0);
    }
    {  // a failing 421 does not change the outcome
        LineSession s(false);
        // A failed write records a reply text of its own, so the time-out must be recorded last
        // for its text to be the one that remains.
        s.feed("", RP_TIME);
        s.script.write_status = {RP_NET};
        EXPECT_EQ(s.big(dotstuffed_data, FALSE, 3).status, RP_TIME);
        EXPECT_EQ(s.script.writes.size(), 1u);
        EXPECT_EQ(s.reply_text(), "Timeout after 3 minutes trying to read SMTP packet");
    }
    {  // waiting for a reply: nothing is sent
        LineSession s;
        s.feed("", RP_TIME);
        EXPECT_EQ(s.reply(2).status, RP_TIME);
        EXPECT_TRUE(s.script.writes.empty());
        EXPECT_EQ(s.reply_text(), "Timeout after 2 minutes trying to read SMTP packet");
    }
    {  // any other failure; a half line and its CR state go with the buffer
        LineSession s;
        // The CR at the end of the packet already ends the line, and smtp_waste_lf remembers to
        // drop an LF that may open the next packet.
        s.feed("HELO a\r");
        EXPECT_EQ(s.big(command_data).line, "HELO a");
        // "par" has no line end, so the same call reads again and meets the failure. The half line
        // is not given to the caller and does not stay in the buffer.
        s.feed("par", RP_OK);
        s.feed("", RP_NET);
        EXPECT_EQ(s.big(command_data).status, RP_NET);
        EXPECT_FALSE(s.c->smtp_waste_lf);
        EXPECT_EQ(s.in->length, 0);
        EXPECT_EQ(s.c->smtp_mmc_context->mm_local_reply.rp_val, RP_NET);
        EXPECT_EQ(s.reply_text(), "Error reading SMTP packet");
        EXPECT_TRUE(s.script.writes.empty());
    }
}

// STARTTLS: what came with the command before the switch is thrown away.
TEST(SmtpLineInput, DiscardEmptiesTheBufferAndItsState) {
    LineSession s;
    s.feed("STARTTLS\r\nMAIL FROM:<evil@x>\r\n");
    EXPECT_EQ(s.big(command_data).line, "STARTTLS");
    // The answer tells whether there were bytes to throw away, so a second call gives FALSE. Kept,
    // the MAIL command sent in the clear would pass for one sent under TLS.
    EXPECT_TRUE(smtp_discard_input(s.c, s.in.get(), &s.index));
    EXPECT_EQ(s.in->length, 0);
    EXPECT_EQ(s.index, 1);
    EXPECT_FALSE(smtp_discard_input(s.c, s.in.get(), &s.index));
    s.feed("EHLO a\r");
    EXPECT_EQ(s.big(command_data).line, "EHLO a");
    EXPECT_TRUE(s.c->smtp_waste_lf);
    // Nothing is buffered, hence FALSE, but the state left by the CR must still be cleared. The LF
    // that comes next is then no longer dropped as the other half of that CR and gives an empty
    // line of its own.
    EXPECT_FALSE(smtp_discard_input(s.c, s.in.get(), &s.index));
    EXPECT_FALSE(s.c->smtp_waste_lf);
    s.feed("\nNOOP\r\n");
    EXPECT_EQ(s.big(command_data).line, "");
    EXPECT_EQ(s.big(command_data).line, "NOOP");
}

TEST(SmtpLineDebug, LinesShowAndAuthExchangesHide) {
    // The capture is made before the calls whose debug output it has to hold.
    debug_capture cap;
    LineSession s;
    s.feed_all({"AUTH PLAIN\r\n", "c2VjcmV0\r\n"});
    s.big(command_data, TRUE);
    vstring v;
    initstrings(&v, "334 ");
    smtp_write(s.c, &v, status_flush, TRUE, s.out.get(), 5, LineScript::write, nullptr);
    // The caller sets this flag; reading the AUTH command does not hide anything by itself. While
    // it is set, lines show as asterisks and the dump mark is up during the callbacks.
    s.c->smtp_auth_exchange = TRUE;
    s.big(command_data, TRUE);
    initstrings(&v, "334 c2VjcmV0Mg==");
    smtp_write(s.c, &v, status_flush, TRUE, s.out.get(), 5, LineScript::write, nullptr);
    s.c->smtp_auth_exchange = FALSE;
    const std::string text = cap.text();
    EXPECT_NE(text.find("Received   : \"AUTH PLAIN\""), std::string::npos) << text;
    EXPECT_NE(text.find("Sending    : \"334 \""), std::string::npos) << text;
    // The second challenge begins with the same characters as the client's line, so this one
    // search covers both directions.
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
    EXPECT_NE(text.find("Received   : \"********\""), std::string::npos) << text;
    EXPECT_NE(text.find("Sending    : \"********\""), std::string::npos) << text;
    // The callbacks were marked during the exchange, and only then.
    EXPECT_EQ(s.script.hidden, (std::vector<bool>{false, false, true, true}));
}

TEST(SmtpLineDebug, TheEndMarkerShowsAsAnEmptyLine) {
    debug_capture cap;
    LineSession s;
    s.feed(".\r\n");
    // The end is told by a negative length, which the debug line must not use as a count of bytes;
    // it prints empty quotes.
    EXPECT_TRUE(s.big(dotstuffed_data, TRUE).end());
    EXPECT_NE(cap.text().find("Received   : \"\"\n"), std::string::npos);
}

TEST(SmtpLineDebug, LineCallbacks) {
    debug_capture cap;
    vstring v;
    initstrings(&v, "listing line");
    bigvstring b;
    biginitstrings(&b, "0000 dump");
    EXPECT_EQ(smtp_debug_write_line(nullptr, &v), RP_OK);
    EXPECT_EQ(smtp_debug_output_line(nullptr, &b), RP_OK);
    const std::string text = cap.text();
    EXPECT_NE(text.find("listing line\n"), std::string::npos);
    EXPECT_NE(text.find("> 0000 dump\n"), std::string::npos);
}

TEST(SmtpLineCipher, NothingIsAddedWithoutTls) {
    LineSession s;
    initstrings(&s.c->smtp_applicationinfo, "SMTP");
    smtp_add_cipher(s.c);
    EXPECT_EQ(std::string(s.c->smtp_applicationinfo.body, 4), "SMTP");
    // The length is checked too, because the four bytes compared above would still match if text
    // had been added behind them.
    EXPECT_EQ(s.c->smtp_applicationinfo.length, 4);
}

}  // namespace
}  // namespace vorl::test
