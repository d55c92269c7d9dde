// channel_line_test.cc - channel lines, channel blocks, channel types and
// the automatic special channels, where a toy reader goes wrong.
//
// Lines are fed to the channel line parser alone, blocks to the channel
// phase through the reader's file stack over text in memory.
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/channel_block_reading.h"
#include "config/channel_internal.h"
#include "config/config_file.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::test {
namespace {

using namespace vorl::config;

// Text of length 32 or less comes back filled with blanks on the right, the form of the fixed
// 32-byte name fields, so it can be compared whole with field32. Longer text would be cut by
// resize. The empty string gives 32 blanks, which is how an unset field is expected.
std::string padded(const std::string &s, size_t width = 32) {
    std::string w = s;
    w.resize(width, ' ');
    return w;
}

// Takes exactly 32 bytes and looks for no terminator, because a full name leaves no room for one.
// The pointer must have 32 readable bytes behind it.
std::string field32(const char *f) { return std::string(f, 32); }

// The stored length decides where the text ends, not a terminating zero, so a wrong length shows
// up in a comparison even when the body looks right.
std::string text_of(const shortvstring &s) { return std::string(s.body, size_t(s.length)); }
std::string text_of(const vstring &s) { return std::string(s.body, size_t(s.length)); }

// Small tables, so that reading grows them, and the two global option
// values the base record takes left at 0.
class ChannelReading : public ChannelBlockReading {
  protected:
    // Tests that need other sizes call free_record first and then make_record again, because this
    // record already exists when their body starts.
    void SetUp() override { make_record(64, 16, false); }

    // Reads text through the channel phase, and with automatic the
    // creation of the special channels.
    void read(const std::string &text, bool automatic = false) {
        ChannelBlockReading::read(text);
        // A fatal assertion inside a helper leaves just that helper, so without this check the
        // special channels would be created from tables that were read halfway.
        if (automatic && !HasFatalFailure()) create_automatic_channels(&reader_);
    }

    // Processes one channel line into a base record.
    mm_channel line(const std::string &text) {
        // The record and the line state start afresh on each call, so two lines in one test share
        // no fields or identifiers. reader_.error, the reply and the master record m_ are not
        // reset: a test that provokes a failure clears the error itself before the next line, and
        // limits gathered in m_ add up.
        mm_channel c;
        mm_channel_base(&c);
        state_ = channel_line_state{};
        start_channel_line(&state_);
        bigvstring b;
        // The extra blank gives the last word a blank behind it like the words before it. The
        // string is a named local so that its bytes are still there while biginitstring takes them
        // from the pointer.
        const std::string t = text + " ";
        biginitstring(&b, t.data(), int32_t(t.size()));
        process_channel_line(&reader_, &b, &c, &state_);
        return c;
    }

    // An argument that was not given leaves index 0 in its field, and the tests rely on that index
    // reading as empty text.
    static std::string pool(int32_t index) {
        vstring v;
        mm_get_pool_string(&v, index);
        return text_of(v);
    }
    std::string host_of(int p) const { return text_of(at(p).official_hostname); }
    // Positions count from 1, which leaves 0 free to mean that the name is not in the table.
    // Letter case does not matter: TCP_LOCAL finds the channel stored as tcp_local.
    int32_t channel_position(const std::string &name) const {
        vstring v;
        initstrings(&v, name.c_str());
        // Passed by address: sy_find leaves the position of the name it found here, and this is
        // what the function returns.
        int32_t first = 1;
        if (sy_find(&v, m_->channame_hash, m_->channel_table_size, sy_oldsym, &first, m_->channel_table_size) !=
            sy_success)
            return 0;
        return first;
    }

    // Kept as a member so that a test can look at the identifiers and their counts after line()
    // has returned.
    channel_line_state state_{};
};

// ---- words, quotes and arguments ----

TEST_F(ChannelReading, QuotesOnlyForDaemonUserDescriptionAndSendetrn) {
    // An empty string in a row means that the field must still be unset after the line, so each
    // row also checks that its keyword touches none of the others.
    struct row {
        const char *line;
        const char *daemon, *user, *description, *language, *returnaddress, *sendetrn;
        const char *first_id;
    };
    // Quoted daemon and user text keeps its case and its blank, while the same arguments without
    // quotes are lower-cased: Host becomes host and ROOT becomes root. The quotes are dropped from
    // the stored text except for sendetrn, which stores them as part of its value.
    const row rows[] = {
        {"tcp_x daemon \"Mail Host\"", "Mail Host", "", "", "", "", "", ""},
        {"tcp_x daemon Host", "host", "", "", "", "", "", ""},
        {"tcp_x user \"Ab Cd\"", "", "Ab Cd", "", "", "", "", ""},
        {"tcp_x user ROOT", "", "root", "", "", "", "", ""},
        {"tcp_x description \"two Words\" logging", "", "", "two Words", "", "", "", ""},
        {"tcp_x language \"en\" x", "", "", "", "en", "", "", "x"},
        {"tcp_x sendetrn \"a B\"", "", "", "", "", "", "\"a B\"", ""},
        {"tcp_x language EN", "", "", "", "EN", "", "", ""},
    };
    for (const row &r : rows) {
        // Neither the reply nor the error flag is cleared by line(), so a failing row would
        // otherwise make the rows after it fail too.
        mm_global_reply = {};
        reader_.error = false;
        const mm_channel c = line(r.line);
        EXPECT_FALSE(reader_.error) << r.line << ": " << reply();
        EXPECT_EQ(pool(c.daemon), r.daemon) << r.line;
        EXPECT_EQ(field32(c.user), padded(r.user)) << r.line;
        EXPECT_EQ(pool(c.description), r.description) << r.line;
        EXPECT_EQ(pool(c.language), r.language) << r.line;
        EXPECT_EQ(text_of(c.sendetrn), r.sendetrn) << r.line;
        // Group 0 holds the identifiers given before any grantid or revokeid. In the language row
        // the x after the closing quote lands here, which shows where the argument ended.
        EXPECT_EQ(std::string(state_.current_ids[0][0], 32), padded(r.first_id)) << r.line;
    }
    // Elsewhere a double quote is an ordinary character: the second half of
    // the quoted text is a keyword position and fails the character check.
    reader_.error = false;
    // The argument ends at the blank, so returnaddress stores a quote followed by a, and the
    // remaining b with its quote is taken as the next keyword.
    const mm_channel c = line("tcp_x returnaddress \"a b\"");
    EXPECT_EQ(pool(c.returnaddress), "\"a");
    EXPECT_EQ(message(), "illegal character \"\"\" in channel name or channel keyword");
}

// A quote that is still open at the end of the line swallows the rest, and the keyword before it
// gets no argument. That is no error: the words before it keep their effect and daemon stays 0.
TEST_F(ChannelReading, LineEndingInsideQuotesLosesItsLastWord) {
    mm_channel c = line("tcp_x logging daemon \"Mail Host");
    EXPECT_EQ(c.daemon, 0);
    EXPECT_EQ(c.logging, 1);
    // Here one quoted argument is closed and the next is not, so the loss is shown to stop at the
    // open one.
    c = line("tcp_x description \"a b\" daemon \"c d");
    EXPECT_EQ(pool(c.description), "a b");
    EXPECT_EQ(c.daemon, 0);
    EXPECT_FALSE(reader_.error);
}

// List keywords take values until a word comes that is not one, and that word is then read as a
// keyword. The logging and mx at the end of these lines prove that the ending word is not lost.
TEST_F(ChannelReading, ListContinuationOfNoticesBackoffAndNameservers) {
    // Without a priority in the keyword the list goes into all three rows. The fourth slot must
    // stay 0, the mark of an unused notices slot.
    mm_channel c = line("tcp_x notices 1 2 3 logging");
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(c.notices[r][0], 1);
        EXPECT_EQ(c.notices[r][2], 3);
        EXPECT_EQ(c.notices[r][3], 0);
    }
    EXPECT_EQ(c.logging, 1);
    // The urgent form fills row 2 alone. For backoff, delay.valid tells a used slot from an unused
    // one, so slot 2 after two values and the first slot of row 0 must both have it at 0.
    c = line("tcp_x urgentbackoff P1D P2D logging");
    EXPECT_EQ(c.backoff[2][0].delay.day, 1);
    EXPECT_EQ(c.backoff[2][0].delay.valid, 1);
    EXPECT_EQ(c.backoff[2][1].delay.day, 2);
    EXPECT_EQ(c.backoff[2][2].delay.valid, 0);
    EXPECT_EQ(c.backoff[0][0].delay.valid, 0);
    EXPECT_EQ(c.logging, 1);
    // Unquoted, PT30M is no value: its second character is no digit.
    c = line("tcp_x backoff PT30M");
    EXPECT_EQ(c.backoff[0][0].delay.valid, 0);
    // Since the list ended before its first value, the word became an ordinary identifier,
    // lower-cased on the way.
    EXPECT_EQ(std::string(state_.current_ids[0][0], 32), padded("pt30m"));
    // Quoted, it is a value and decodes without its quotes.
    c = line("tcp_x backoff \"PT30M\" P1D");
    EXPECT_FALSE(reader_.error) << reply();
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(c.backoff[r][0].delay.minute, 30);
        EXPECT_EQ(c.backoff[r][1].delay.day, 1);
    }
    // The quotes make this a value whatever its text is, so it reaches the period decoder and
    // fails there instead of turning into an identifier.
    c = line("tcp_x backoff \"P\"");
    EXPECT_EQ(message(), "Invalid backoff value");
    reader_.error = false;
    // The addresses are joined with single blanks into one pool string, so the field needs a
    // single index however many servers are given.
    c = line("tcp_x nameservers 10.0.0.1 10.0.0.2 mx");
    EXPECT_EQ(pool(c.nameservers), "10.0.0.1 10.0.0.2");
    EXPECT_EQ(c.mx, 1);
    // A row holds five values. The sixth raises the message, but the five before it are already
    // stored and stay.
    c = line("tcp_x notices 1 2 3 4 5 6");
    EXPECT_EQ(message(), "too many notices values specified");
    EXPECT_EQ(c.notices[0][4], 5);
    reader_.error = false;
    // Zero is refused as a value; it is also what an unused slot holds, so the two could not be
    // told apart in the row.
    c = line("tcp_x notices 0");
    EXPECT_EQ(message(), "notices values must be positive");
    reader_.error = false;
    // The later keyword starts its rows over. Appending would have given 1 and 2 in the urgent
    // row, but 2 must stand in the first slot and 0 in the second.
    c = line("tcp_x urgentnotices 1 notices 2");
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(c.notices[r][0], 2) << r;
        EXPECT_EQ(c.notices[r][1], 0) << r;
    }
    // Nine periods are more than a backoff row can hold.
    c = line("tcp_x backoff P1D P1D P1D P1D P1D P1D P1D P1D P1D");
    EXPECT_EQ(message(), "too many backoff values specified");
}

TEST_F(ChannelReading, ShortArgumentsUpperCasedAndLimited) {
    // after keeps its argument as upper-cased text, without working out the number, while sendetrn
    // on the next line keeps the case it was given.
    mm_channel c = line("tcp_x after 16%ff");
    EXPECT_EQ(text_of(c.after), "16%FF");
    c = line("tcp_x sendetrn Host.Example");
    EXPECT_EQ(text_of(c.sendetrn), "Host.Example");
    c = line("tcp_x port SMTPS expandchannel TCP_Out");
    EXPECT_EQ(field32(c.port), padded("smtps"));
    EXPECT_EQ(field32(c.expandchannel), padded("tcp_out"));
    // For subdirs the same notation is evaluated: base 16 with the digits 20 gives 2 * 16 + 0 =
    // 32.
    c = line("tcp_x subdirs 16%20");
    EXPECT_EQ(c.subdirs, 32);
    // One character over the limit of 40 that holds for the short arguments.
    c = line("tcp_x sendetrn " + std::string(41, 's'));
    EXPECT_EQ(message(), "keyword arguments are limited to 40 characters");
    reader_.error = false;
    // The long arguments have a limit of 252. The text is cut to that length and stored even
    // though the line reports an error.
    c = line("tcp_x description " + std::string(253, 'd'));
    EXPECT_EQ(message(), "keyword arguments are limited to 252 characters");
    EXPECT_EQ(pool(c.description), std::string(252, 'd'));
}

TEST_F(ChannelReading, MisspeltKeywordIsAnIdentifierAndAFifthFails) {
    // A word that is no keyword raises no error, so smtpx takes an identifier slot. The keywords
    // after it still work in any letter case.
    mm_channel c = line("tcp_x smtpx SMTP MX single_sys");
    EXPECT_FALSE(reader_.error);
    EXPECT_EQ(std::string(state_.current_ids[0][0], 32), padded("smtpx"));
    EXPECT_EQ(c.smtp, 4);
    EXPECT_EQ(c.mx, 1);
    EXPECT_EQ(c.multiplicity, 2);
    // grantid and revokeid switch the group for the identifiers that follow: a b go to group 0, c
    // d e f to group 1 and g to group 2. Four in one group is still accepted.
    c = line("tcp_x a b grantid c d e f revokeid g");
    EXPECT_FALSE(reader_.error);
    EXPECT_EQ(state_.current_id_counts[0], 2);
    EXPECT_EQ(state_.current_id_counts[1], 4);
    EXPECT_EQ(state_.current_id_counts[2], 1);
    c = line("tcp_x grantid a b c d e");
    EXPECT_TRUE(reader_.error);
    EXPECT_EQ(message(), "too many identifiers on tcp_x");
    reader_.error = false;
    // The dot in the channel name fails the character check, yet the line is read on, and logging
    // is set.
    c = line("tcp.x logging");
    EXPECT_EQ(message(), "illegal character \".\" in channel name or channel keyword");
    EXPECT_EQ(c.logging, 1);
}

TEST_F(ChannelReading, SideEffectsOfSmtpAndSendpost) {
    struct row {
        const char *line;
        int32_t smtp, headerinc, addrsperfile, linelength, sendpost, warnpost;
    };
    // The SMTP keywords lower linelength 9000 to 8000, turn 0 into 8000 and leave 500 alone; an
    // unlimited addrsperfile becomes 127 and a given 5 stays. LMTP keywords leave both as they
    // are. 8000 is also the base value, so just the rows with their own linelength say something
    // about it. A sendpost keyword copies its value into warnpost, and a later warn keyword
    // replaces that: copysendpost nowarnpost ends with 2 and 0.
    const row rows[] = {
        {"tcp_x headerbottom linelength 9000 smtp", 4, 0, 127, 8000, 3, 3},
        {"tcp_x linelength 500 addrsperfile 5 smtp_cr", 2, 0, 5, 500, 3, 3},
        {"tcp_x linelength 0 smtp_lf", 3, 0, 127, 8000, 3, 3},
        {"tcp_x headeromit linelength 9000 lmtp", 8, 0, MM_NO_LIMIT, 9000, 3, 3},
        {"tcp_x lmtp_crlf", 5, 0, MM_NO_LIMIT, 8000, 3, 3},
        {"tcp_x sendpost", 0, 0, MM_NO_LIMIT, 8000, 4, 4},
        {"tcp_x errsendpost", 0, 0, MM_NO_LIMIT, 8000, 1, 1},
        {"tcp_x copysendpost nowarnpost", 0, 0, MM_NO_LIMIT, 8000, 2, 0},
        {"tcp_x warnpost nosendpost", 0, 0, MM_NO_LIMIT, 8000, 0, 0},
    };
    for (const row &r : rows) {
        const mm_channel c = line(r.line);
        EXPECT_EQ(c.smtp, r.smtp) << r.line;
        EXPECT_EQ(c.headerinc, r.headerinc) << r.line;
        EXPECT_EQ(c.addrsperfile, r.addrsperfile) << r.line;
        EXPECT_EQ(c.linelength, r.linelength) << r.line;
        EXPECT_EQ(c.sendpost, r.sendpost) << r.line;
        EXPECT_EQ(c.warnpost, r.warnpost) << r.line;
    }
}

TEST_F(ChannelReading, BlockLimitsReachTheMasterRecord) {
    // The master record keeps the smallest limit seen across lines. From 100, a limit of 200
    // changes nothing, 50 lowers it to 50, and sourceblocklimit 20 lowers it further to 20.
    m_->min_channel_blocklimit = 100;
    line("tcp_x blocklimit 200");
    EXPECT_EQ(m_->min_channel_blocklimit, 100);
    mm_channel c = line("tcp_x blocklimit 50");
    EXPECT_EQ(c.blocklimit, 50);
    EXPECT_EQ(m_->min_channel_blocklimit, 50);
    line("tcp_x sourceblocklimit 20");
    EXPECT_EQ(m_->min_channel_blocklimit, 20);
    // The largest 32-bit integer does not count as a limit, so priority_limits stays 0; the real
    // limit of 5 below sets it to 1.
    c = line("tcp_x urgentblocklimit 2147483647");
    EXPECT_EQ(m_->priority_limits, 0);
    c = line("tcp_x normalblocklimit 5");
    EXPECT_EQ(c.normal_blocklimit, 5);
    EXPECT_EQ(m_->priority_limits, 1);
    c = line("tcp_x secondclassblocklimit x");
    EXPECT_EQ(message(), "noninteger second_class_blocklimit value");
}

TEST_F(ChannelReading, IntegerChecksAndLastMessageOnTheLine) {
    // The message doubles as the expected error flag: a row with an empty one must leave
    // reader_.error unset.
    struct row {
        const char *line;
        const char *message;  // empty: no failure
    };
    // A keyword without its argument is accepted and keeps the base value. pendingignore -5 and
    // missingrecipientpolicy 7 are passed over without a message. In the last row both keywords
    // fail and the message of the second replaces that of the first.
    const row rows[] = {
        {"tcp_x maxjobs", ""},
        {"tcp_x maxjobs x", "maxjobs value must be an integer"},
        {"tcp_x subdirs 1000", "subdirs value outside of legal range"},
        {"tcp_x period 0", "period values must be greater than zero"},
        {"tcp_x contchar 256", "contchar value is outside of char range"},
        {"tcp_x headerlinelength 9", "headerlinelength value is out of range"},
        {"tcp_x threaddepth y", "threaddepth must be an integer"},
        {"tcp_x pendingignore -5 missingrecipientpolicy 7", ""},
        {"tcp_x maxjobs x period 0", "period values must be greater than zero"},
    };
    for (const row &r : rows) {
        reader_.error = false;
        mm_global_reply = {};
        const mm_channel c = line(r.line);
        EXPECT_EQ(reader_.error, r.message[0] != '\0') << r.line;
        EXPECT_EQ(message(), r.message) << r.line;
        // 100 is the base value of maxjobs, which must survive a missing argument, a wrong one and
        // failures of other keywords.
        EXPECT_EQ(c.maxjobs, 100) << r.line;
        EXPECT_EQ(c.pendingignore, 0) << r.line;
    }
    // The stored value is the argument plus one, so 0 becomes 1 and differs from the base value 0.
    // The word maybe is no keyword and simply becomes an identifier.
    const mm_channel c = line("tcp_x pendingignore 0 maybe kanji_jis");
    EXPECT_EQ(c.pendingignore, 1);
    EXPECT_EQ(pool(c.charset7.name), "ISO-2022-JIS");
    // Compares pool indexes, not texts: both character sets must refer to the same pool entry.
    EXPECT_EQ(c.charset8.name, c.charset7.name);
}

TEST_F(ChannelReading, BitSetsChangeOnlyTheirBits) {
    // musttlsclient sets bits 1 and 2; maytls then drops the must bit 2 and adds the server bit 4,
    // which leaves 5.
    mm_channel c = line("tcp_x musttlsclient maytls");
    EXPECT_EQ(c.tls, 1 | 4);
    // nolocalbehavior clears the bits of localbehavior and routelocal but leaves the two alias
    // bits 8 and 16, which do not belong to it.
    c = line("tcp_x aliaspostmaster aliaswild localbehavior routelocal nolocalbehavior");
    EXPECT_EQ(c.localbehavior, 8 | 16);
    // mustsasl sets client and server bits, nosaslserver takes the server's away again, and
    // saslpassauth adds its own: 1 + 2 + 4 = 7.
    c = line("tcp_x mustsasl nosaslserver saslpassauth");
    EXPECT_EQ(c.sasl, 1 | 2 | 4);
    // ignoreencoding clears bit 1 of the base value 7, and virusscan sets bit 8 in a field that
    // was 0.
    c = line("tcp_x ignoreencoding virusscan");
    EXPECT_EQ(c.interpret_encoding, 6);
    EXPECT_EQ(c.deliveryflags, 8);
}

// ---- blocks ----

TEST_F(ChannelReading, ChannelsFromPositionThreeInFileOrder) {
    // Positions 1 and 2 are set aside for bitbucket and filter_discard. The bitbucket block
    // therefore goes to 1 although it comes third, and tcp_b directly follows tcp_local at 5. The
    // table use of 5 counts the reserved positions, also the unfilled one.
    read("l\nlocal.example\n\n"
         "tcp_local smtp mx single_sys\nmx.example\nalias1.example Proper.Name\nalias2.example\n\n"
         "bitbucket\nbb.example\n\n"
         "tcp_b\nb.example\n\n");
    EXPECT_FALSE(reader_.error) << reply();
    EXPECT_EQ(m_->channel_table_use, 5);
    EXPECT_EQ(channel_position("l"), 3);
    EXPECT_EQ(channel_position("TCP_LOCAL"), 4);
    EXPECT_EQ(channel_position("bitbucket"), 1);
    EXPECT_EQ(channel_position("tcp_b"), 5);
    EXPECT_EQ(m_->local_channel_index, 3);
    EXPECT_EQ(at(4).smtp, 4);
    EXPECT_EQ(at(4).mx, 1);
    EXPECT_EQ(at(4).multiplicity, 2);
    EXPECT_EQ(host_of(4), "mx.example");
    // Host entries are numbered from 1 in file order: l has entry 1 and the three host lines of
    // tcp_local have 2 to 4.
    EXPECT_EQ(at(4).official_first, 2);
    EXPECT_EQ(at(4).official_last, 4);
    // The host arrays count from 0, so index 2 is entry 3. That alias has a proper name of its
    // own; entry 4 has none and takes the official host of its channel.
    EXPECT_EQ(text_of(m_->host_official[2]), "Proper.Name");
    EXPECT_EQ(text_of(m_->host_official[3]), "mx.example");
    // Marks the first host line of a channel as its main entry and an alias as none.
    EXPECT_EQ(m_->host_main_entry[1], 1);
    EXPECT_EQ(m_->host_main_entry[2], 0);
}

TEST_F(ChannelReading, NonEmptyLastLineIsNotProcessed) {
    // A block is finished by an empty line. Whether or not the last line has a newline, the
    // channel on it is dropped without an error, which is why the other texts here end with an
    // empty line.
    for (const char *tail : {"tcp_last smtp", "tcp_last smtp\n"}) {
        renew();
        read(std::string("l\nlocal.example\n\n") + tail);
        EXPECT_FALSE(reader_.error) << reply();
        EXPECT_EQ(m_->channel_table_use, 3) << tail;
        EXPECT_EQ(channel_position("tcp_last"), 0) << tail;
    }
}

TEST_F(ChannelReading, DefaultsInheritedAndClearedPerPriorityRow) {
    // Neither defaults nor nodefaults takes a position, so four channels follow the two reserved
    // ones and the table use is 6. The line below defaults is skipped up to the empty line.
    read("defaults notices 1 2 logging localbehavior a b grantid g\nignored line\n\n"
         "tcp_a smtp\na.example\n\n"
         "tcp_b urgentnotices 3 grantid h\nb.example\n\n"
         "tcp_c notices 3 x\nc.example\n\n"
         "nodefaults\n\n"
         "tcp_d\nd.example\n\n");
    EXPECT_FALSE(reader_.error) << reply();
    ASSERT_EQ(m_->channel_table_use, 6);
    const int a = 3, b = 4, c = 5, d = 6;
    EXPECT_EQ(at(a).logging, 1);
    // The defaults line names localbehavior, yet tcp_a must not have it.
    EXPECT_EQ(at(a).localbehavior, 0);
    // tcp_c gives one value for all rows, and the inherited second value 2 must be gone. tcp_d
    // comes after nodefaults and starts from the base record again.
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(at(a).notices[r][0], 1);
        EXPECT_EQ(at(a).notices[r][1], 2);
        EXPECT_EQ(at(c).notices[r][0], 3);
        EXPECT_EQ(at(c).notices[r][1], 0);
        EXPECT_EQ(at(d).notices[r][0], 0);
    }
    // urgentnotices clears and refills row 2 alone; rows 0 and 1 keep the inherited 1 and 2.
    EXPECT_EQ(at(b).notices[0][1], 2);
    EXPECT_EQ(at(b).notices[1][1], 2);
    EXPECT_EQ(at(b).notices[2][0], 3);
    EXPECT_EQ(at(b).notices[2][1], 0);
    EXPECT_EQ(at(d).logging, 0);
    // Identifiers: a group the line names replaces the inherited entries.
    EXPECT_EQ(field32(at(b).ids[0][0]), padded("a"));
    EXPECT_EQ(field32(at(b).ids[0][1]), padded("b"));
    EXPECT_EQ(field32(at(b).ids[1][0]), padded("h"));
    // A blank in the first byte marks a free identifier slot.
    EXPECT_EQ(at(b).ids[1][1][0], ' ');
    EXPECT_EQ(field32(at(c).ids[0][0]), padded("x"));
    EXPECT_EQ(at(c).ids[0][1][0], ' ');
    EXPECT_EQ(field32(at(c).ids[1][0]), padded("g"));
}

TEST_F(ChannelReading, ChannelTypesByPrefixAndNameRule) {
    struct row {
        const char *name;
        channel_type type;
    };
    // Some types need an underscore after the prefix (tcp_local but not tcp), some match the whole
    // name alone (l, digest), and others accept both (p, mailcrib). The prefix must match exactly
    // up to the underscore, so tcpx_a has no type.
    const row rows[] = {
        {"tcp", ct_none},         {"tcp_local", ct_tcp},       {"wtcp_a", ct_tcp},       {"tcpx_a", ct_none},
        {"l", ct_local},          {"l_x", ct_none},            {"p", ct_p},              {"p_fax", ct_p},
        {"px25", ct_none},        {"px25_a", ct_p},            {"dn_a", ct_p},           {"mrif_b", ct_p},
        {"dsmtp_out", ct_dsmtp},  {"xsmtp", ct_none},          {"dbsync", ct_sync},      {"ldapsync_x", ct_sync},
        {"mailcrib", ct_mailcrib}, {"mailcrib_b", ct_mailcrib}, {"drovenex_a", ct_drovenex},
        {"digest", ct_digest},    {"digest_a", ct_none},       {"defragment", ct_defragment},
        {"process", ct_process},  {"reprocess", ct_reprocess}, {"bitbucket", ct_bitbucket},
        {"disclaimer_x", ct_disclaimer}, {"script", ct_script}, {"conversion_a", ct_conversion},
        {"filter_discard", ct_filter}, {"filter", ct_filter},  {"foo", ct_none},         {"_x", ct_none},
        {"pp", ct_none},          {"ll", ct_none},
    };
    // The name is passed filled with blanks to 32 characters, the form in which a channel record
    // stores it.
    for (const row &r : rows) EXPECT_EQ(find_channel_type(padded(r.name).c_str()), r.type) << r.name;

    read("l\nlocal.example\n\n"
         "conversion_x\ncx.example\n\n"
         "conversion\nconv.example\n\n"
         "mailcrib\nmc.example\n\n"
         "drovenex_a\ndx.example\n\n"
         "tcp_y\ny.example\n\n"
         "filter_discard\nfd.example\n\n"
         "p_fax deliveryflags 7\nfax.example\n\n"
         "foo_bar\nfoo.example\n\n");
    EXPECT_FALSE(reader_.error) << reply();
    // filter_discard goes to its reserved position 2 and uses up none here, so p_fax follows tcp_y
    // directly at 9.
    const int l = 3, cx = 4, conv = 5, mc = 6, dx = 7, tcp = 8, fax = 9, foo = 10;
    EXPECT_EQ(at(l).validatelocal, 1);
    EXPECT_EQ(at(l).eightbit, 1);
    EXPECT_EQ(at(l).deliveryflags, 7);
    EXPECT_EQ(at(cx).deliveryflags, 0);
    // conversion_x has the same type but must not be recorded: the index belongs to the channel
    // named exactly conversion.
    EXPECT_EQ(m_->conversion_channel_index, conv);
    EXPECT_EQ(at(mc).validatelocal, 3);
    EXPECT_EQ(at(dx).validatelocal, 4);
    EXPECT_EQ(at(tcp).validatelocal, 0);
    // No keyword on the line asked for SMTP; the channel type supplies it when the block is
    // stored. A line fed to the parser alone gets no such adjustment.
    EXPECT_EQ(at(tcp).smtp, 4);
    EXPECT_EQ(at(2).direction, 2);
    EXPECT_EQ(at(fax).deliveryflags, 0);
    EXPECT_EQ(at(foo).sortdirection, -3);
}

// The types of these channels would set 1 and 3. The given 2 and 0 must win, and the 0 shows that
// it is not mistaken for a value that was left out.
TEST_F(ChannelReading, ValidatelocalGivenIsKept) {
    read("l validatelocalprofile\nlocal.example\n\nmailcrib validatelocalnone\nmc.example\n\n\n");
    EXPECT_EQ(at(3).validatelocal, 2);
    EXPECT_EQ(at(4).validatelocal, 0);
}

TEST_F(ChannelReading, LastMessageOfABlockStands) {
    // The bad maxjobs value fails first, but the duplicate name is found later in the same block,
    // so its message is the one left. The failed block has taken position 4, and reading stops
    // before tcp_z.
    read("tcp_a\na.example\n\nTCP_A maxjobs x\nb.example\n\ntcp_z\nz.example\n\n");
    EXPECT_TRUE(reader_.error);
    EXPECT_EQ(message(), "duplicate channel in channel table: tcp_a");
    EXPECT_EQ(m_->channel_table_use, 4);
    EXPECT_EQ(channel_position("tcp_z"), 0);
    renew();
    read("tcp_a maxjobs x\n\ntcp_z\nz.example\n\n");
    EXPECT_EQ(message(), "no official host name for channel tcp_a");
    renew();
    // A host name of 41 characters is stored cut to 40, although the block fails.
    read("tcp_a maxjobs x\n" + std::string(41, 'h') + "\n\n\n");
    EXPECT_EQ(message(), "official host is too long -- tcp_a");
    EXPECT_EQ(host_of(3), std::string(40, 'h'));
    renew();
    read("tcp_a\na.example\nb.example " + std::string(41, 'n') + "\n\n\n");
    EXPECT_EQ(message(), "local host alias or proper name too long for system b.example");
}

TEST_F(ChannelReading, ChannelTableGrowsKeepingPositions) {
    free_record();
    // Room for 6 channels, while 12 channels and the 2 reserved positions need 14, so the table
    // has to grow during the reading. Names must still lead to the same positions and host names
    // afterwards.
    make_record(64, 6, false);
    std::string text;
    for (int i = 0; i < 12; ++i) text += "tcp_" + std::to_string(i) + "\nh" + std::to_string(i) + ".example\n\n";
    read(text + "\n");
    EXPECT_FALSE(reader_.error) << reply();
    EXPECT_EQ(m_->channel_table_use, 14);
    EXPECT_GT(m_->channel_table_size, 14);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(channel_position("tcp_" + std::to_string(i)), 3 + i) << i;
        EXPECT_EQ(host_of(3 + i), "h" + std::to_string(i) + ".example") << i;
    }
}

// ---- automatic special channels ----

TEST_F(ChannelReading, AutomaticChannelsAtTheirPositions) {
    read("l\nexample.com\n\ntcp_a\na.example\n\n\n", true);
    EXPECT_FALSE(reader_.error) << reply();
    EXPECT_EQ(host_of(1), "bitbucket-garbage.example.com");
    EXPECT_EQ(host_of(2), "filter-discard-garbage.example.com");
    EXPECT_EQ(field32(at(1).chancode), padded("bitbucket"));
    EXPECT_EQ(channel_position("filter_discard"), 2);
    // reprocess and process have no reserved position and are appended after the last channel
    // read, here at 5 and 6 after tcp_a at 4.
    EXPECT_EQ(m_->reprocess_channel_index, 5);
    EXPECT_EQ(m_->process_channel_index, 6);
    EXPECT_EQ(host_of(5), "reprocessing.example.com");
    EXPECT_EQ(host_of(6), "processing.example.com");
    EXPECT_EQ(at(1).deliveryflags, 0);
    // An automatic channel has a single host entry, so first and last are equal, and host_channel
    // leads from that entry back to the channel's position.
    EXPECT_EQ(at(1).official_first, at(1).official_last);
    EXPECT_EQ(m_->host_channel[at(2).official_first - 1], 2);
}

TEST_F(ChannelReading, AutomaticNamesCutTo40Or39) {
    // With the 13 characters of "reprocessing." the name has 41, one too many for the limit of 40.
    const std::string local28 = "abcdefghijklmnopqrstuvwx.com";
    ASSERT_EQ(local28.size(), 28u);
    read("l\n" + local28 + "\n\n\n", true);
    EXPECT_EQ(host_of(3 + 1), ("reprocessing." + local28).substr(0, 40));
    renew();
    const std::string local = "abcdefghijklmnopqrstu.example";
    read("l\n" + local + "\n\n\n", true);
    const std::string whole = "bitbucket-garbage." + local;
    // The 18 characters of "bitbucket-garbage." and the first 21 of the local host fill 39, so a
    // cut at 40 would leave a dot at the end. In that case the name is cut to 39.
    ASSERT_EQ(whole[39], '.');
    EXPECT_EQ(host_of(1), whole.substr(0, 39));
}

TEST_F(ChannelReading, AutomaticDuplicatesRetriedWithFourDigits) {
    // Local host of 11 characters: k = 39 - 11 = 28, lowered to 12, so the
    // digits take characters 9 to 12.
    std::string taken0 = "bitbucket-garbage.example.com";
    // Gives bitbucke0000rbage.example.com, the first form tried once the plain name is in use.
    taken0.replace(8, 4, "0000");
    // Both taken names are host lines of l, so the plain name and 0000 collide and 0001 is the
    // first free form.
    read("l\nexample.com\nbitbucket-garbage.example.com\n" + taken0 + "\n\n\n", true);
    EXPECT_FALSE(reader_.error) << reply();
    std::string want = "bitbucket-garbage.example.com";
    want.replace(8, 4, "0001");
    EXPECT_EQ(host_of(1), want);
}

TEST_F(ChannelReading, AutomaticNameStopsAfterAllFourDigitForms) {
    free_record();
    // Room for the 10001 host names entered below, together with those of the channels read.
    make_record(10100, 16, false);
    // The other three special channels are defined here, so bitbucket is the one left to create
    // and the failure must come from it.
    read("l\nexample.com\n\nreprocess\nr.example\n\nprocess\np.example\n\nfilter_discard\nfd.example\n\n\n");
    ASSERT_FALSE(reader_.error) << reply();
    std::vector<std::string> forms = {"bitbucket-garbage.example.com"};
    for (int i = 0; i < 10000; ++i) {
        char digits[5];
        snprintf(digits, sizeof digits, "%04d", i);
        std::string f = forms[0];
        f.replace(8, 4, digits);
        forms.push_back(f);
    }
    for (const std::string &f : forms) {
        vstring v;
        initstrings(&v, f.c_str());
        // The names go straight into the host name table, numbered on from the entries already
        // used, with no host lines read for them.
        int32_t entry = ++reader_.host_hash_use;
        ASSERT_EQ(sy_find(&v, m_->host_hash, m_->host_hash_size, sy_newsym, &entry, entry), sy_success);
    }
    create_automatic_channels(&reader_);
    EXPECT_TRUE(reader_.error);
    // rfind with position 0 matches at the start alone, which makes this a test for the beginning
    // of the reply; the name that follows is left open.
    EXPECT_EQ(reply().rfind("no room in channel host table for ", 0), 0u) << reply();
}

}  // namespace
}  // namespace vorl::test
