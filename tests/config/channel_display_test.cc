// channel_display_test.cc - a channel record shown as display lines: the
// calling protocol, every line in its state order, every word of the ten
// flag groups, and the lines shown only when their field is set.
//
// Expected lines are written out by hand, 25-column labels included.  A
// round trip reads random channel lines through the channel phase, turns
// what each display shows back into channel keywords and reads those: the
// two displays must agree.
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel_block_reading.h"
#include "pool_record.h"
#include "vorl/config/channel.h"
#include "vorl/util/strings.h"

namespace {

using Lines = std::vector<std::string>;

// Turns text into the value the channel's string fields hold, so that a test can assign the result
// straight to a field such as description or daemon.
int32_t pooled(const char *text) {
    vstring v;
    initstrings(&v, text);
    return mm_put_pool_string(&v, FALSE, FALSE);
}

// Fills a fixed-width code the way the record holds it: blanks to the full width and no
// terminating NUL. The array parameter is really a pointer to the caller's field, so the size must
// come from the type, as sizeof(field) would give the size of a pointer. Nothing checks the
// length, so text must not be longer than ch_chancode.
void set_code(ch_chancode field, const char *text) {
    // Blanking comes first so that a shorter code leaves nothing of an earlier, longer one behind
    // it.
    memset(field, ' ', sizeof(ch_chancode));
    memcpy(field, text, strlen(text));
}

// Gives each test its own c_ with base settings, a name and an official host. Tests either change
// c_ itself or, for tables of cases, a copy of it, and read the result back through show or
// line_of.
class ChannelDisplay : public vorl::test::PoolRecord {
  protected:
    void SetUp() override {
        PoolRecord::SetUp();
        // c_ has no initialiser, so this call gives it its first defined contents. The name and
        // host are set afterwards so that they stand whatever the base settings put there.
        mm_channel_base(&c_);
        set_code(c_.chancode, "tcp_local");
        initstrings(&c_.official_hostname, "mx.example.com");
    }
    // Every line of a display, in order, with the states reached.
    static Lines show(const mm_channel *c, int32_t format, std::vector<int32_t> *states = nullptr) {
        // Runs the display protocol to its end: the state starts at 0, each call writes one line
        // and moves the state on to the next one to try, and a state of 0 after a call means that
        // no line was written and the display is over.
        Lines lines;
        int32_t state = 0;
        vstring buffer;
        // The limit of 100 lines stops the loop should the state never come back to 0; the longest
        // display expected in these tests has 41 lines.
        do {
            // A known text goes into the buffer before each call, so that the last call can be
            // seen to leave the buffer alone.
            initstrings(&buffer, "unchanged");
            int32_t *r = mm_display_channel(&state, c, format, &buffer);
            EXPECT_EQ(r, &state);
            // The ending call is recorded too, so states comes out one entry longer than the
            // lines.
            if (states) states->push_back(state);
            if (state != 0) lines.emplace_back(buffer.body, size_t(buffer.length));
            else EXPECT_EQ(std::string(buffer.body, size_t(buffer.length)), "unchanged");
        } while (state != 0 && lines.size() < 100);
        return lines;
    }
    // The line of c whose label starts with label, or "(none)".
    static std::string line_of(const mm_channel &c, const std::string &label) {
        // Format 3 leaves out the line with the channel's name, so that line can't be asked for
        // here. The label is compared from the first column, so "urgentnotices" does not match the
        // line for "nonurgentnotices".
        for (const std::string &l : show(&c, 3))
            if (l.compare(0, label.size(), label) == 0) return l;
        return "(none)";
    }
    mm_channel c_;
};

// Shows which lines appear even with nothing to say: a line such as the description comes with its
// label and an empty value, while one such as the daemon name is left out altogether.
TEST_F(ChannelDisplay, BaseChannelShowsTheLinesThatAlwaysAppear) {
    c_.linelength = 0;  // no line length: its line goes as well
    // The comparison is exact to the last blank. Most flag groups end each word with a blank,
    // while groups 0, 1 and 9 end here without one, so trailing blanks in these strings must be
    // kept.
    const Lines expected = {
        "channel                = tcp_local",
        "channel description    = ",
        "channel user filter    = ",
        "dest channel filter    = ",
        "source channel filter  = ",
        "channel flags #0       = BIDIRECTIONAL MULTIPLE IMMNORMAL NOSERVICEALL",
        "channel flags #1       = NOSMTP DEFAULT",
        "channel flags #2       = POSTHEADBODY HEADERINC NOEXPROUTE ",
        "channel flags #3       = NOLOGGING NOGREY NORESTRICTED ",
        "channel flags #4       = EIGHTNEGOTIATE NOHEADERTRIM NOHEADERREAD RULES NOINLINE ",
        "channel flags #5       = ",
        "channel flags #6       = LOCALUSER NOBANGOVERPERCENT REPORTHEADER ",
        "channel flags #7       = ALLOWSWITCHCHANNEL DATEFOUR DAYOFWEEK ",
        "channel flags #8       = NODEFRAGMENT EXQUOTA REVERSE NOCONVERT_OCTET_STREAM ",
        "channel flags #9       = NOBRINDLE INTERPRETENCODING INCLUDEFINAL RECEIVEDFROM NOLOGICALDISK NOTURN",
        "channel env addr type  = SOURCEROUTE ",
        "channel hdr addr type  = SOURCEROUTE ",
        "channel official host  = mx.example.com",
        "channel after param    = ",
        "channel user name      = ",
        "urgentnotices          = ",
        "normalnotices          = ",
        "nonurgentnotices       = ",
        "channel rightslist ids = ",
    };
    std::vector<int32_t> states;
    EXPECT_EQ(show(&c_, 0, &states), expected);
    // The state after each line is the next one to try; the rights list is
    // state 39, and the call after it finds nothing (no interface address).
    ASSERT_EQ(states.size(), expected.size() + 1);
    // Starting from state 0, the first line leaves state 1.
    EXPECT_EQ(states[0], 1);
    // With 24 lines shown, this is states[23], the state left by the rights list. It is 40 and not
    // 24 because states whose line is left out are passed over within a single call, so a state
    // number is not a line count.
    EXPECT_EQ(states[expected.size() - 1], 40);
    EXPECT_EQ(states.back(), 0);
}

// Sets the optional fields as well, so that each state yields a line: 41 lines for states 0 to 40.
// The order of the assignments doesn't matter; the order of the expected lines does.
TEST_F(ChannelDisplay, EverySettingShowsInItsStateOrder) {
    c_.description = pooled("Fax gateway");
    c_.sieve = pooled("file:///u.filter");
    c_.destinationsieve = pooled("file:///d.filter");
    c_.sourcesieve = pooled("file:///s.filter");
    // This field carries its own text and length instead of a pool string. The length 11 is the 9
    // characters of a.example plus the two quotes, which are part of the value and are shown; the
    // copy takes 12 bytes to bring the NUL along.
    c_.sendetrn.length = 11;
    memcpy(c_.sendetrn.body, "\"a.example\"", 12);
    c_.defaulthost = pooled("example.com");
    c_.returnaddress = pooled("postmaster@example.com");
    c_.returnpersonal = pooled("Mail System");
    // The 7-bit and 8-bit defaults share one line, marked (7) and (8), each a name followed by its
    // number. Giving both the same value shows that neither is dropped as a repeat.
    c_.charset7 = {pooled("ISO-2022-JIS"), 42};
    c_.charset8 = {pooled("ISO-2022-JIS"), 42};
    c_.lastresort = pooled("relay.example.com");
    c_.addrsperjob = 10;
    c_.filesperjob = 2;
    c_.addrsperfile = 127;
    c_.envelope_address_type = percents;
    c_.header_address_type = bangstyle;
    c_.local_alias = pooled("mailhub");
    // Five names are stored but lines are expected for queues 0 to 3 alone; q4 must not show up.
    for (int i = 0; i < 5; ++i) c_.queue[i] = pooled(("q" + std::to_string(i)).c_str());
    // Like sendetrn, this has its text in the record: length 3 without the NUL, 4 bytes copied
    // with it.
    c_.after.length = 3;
    memcpy(c_.after.body, "600", 4);
    c_.daemon = pooled("fax.example.com");
    set_code(c_.user, "faxuser");
    // A row ends at its first 0 or after five values. The urgent row has no 0 and shows whole,
    // while the normal row shows "3 6 " and the 9 behind the 0 stays hidden.
    const int32_t urgent[5] = {1, 2, 3, 4, 5}, normal[5] = {3, 6, 0, 9, 0};
    memcpy(c_.notices[MM_URGENT_ROW], urgent, sizeof urgent);
    memcpy(c_.notices[MM_NORMAL_ROW], normal, sizeof normal);
    // Unlike the notice rows, a gap does not end this list: entry 1 is left unset, yet entries 0
    // and 2 both show, as "staff wheel ". The granted list is filled to prove that it is not
    // shown.
    set_code(c_.ids[required_list][0], "staff");
    set_code(c_.ids[required_list][2], "wheel");
    set_code(c_.ids[granted_list][0], "granted");
    // The last line of the display, at state 40, where the base channel's display ends instead.
    c_.interfaceaddress = pooled("192.0.2.1");

    const Lines expected = {
        "forward channel        = tcp_local",
        "channel description    = Fax gateway",
        "channel user filter    = file:///u.filter",
        "dest channel filter    = file:///d.filter",
        "source channel filter  = file:///s.filter",
        "channel flags #0       = BIDIRECTIONAL MULTIPLE IMMNORMAL NOSERVICEALL",
        "channel flags #1       = NOSMTP DEFAULT",
        "channel flags #2       = POSTHEADBODY HEADERINC NOEXPROUTE ",
        "channel flags #3       = NOLOGGING NOGREY NORESTRICTED ",
        "channel flags #4       = EIGHTNEGOTIATE NOHEADERTRIM NOHEADERREAD RULES NOINLINE ",
        "channel flags #5       = ",
        "channel flags #6       = LOCALUSER NOBANGOVERPERCENT REPORTHEADER ",
        "channel flags #7       = ALLOWSWITCHCHANNEL DATEFOUR DAYOFWEEK ",
        "channel flags #8       = NODEFRAGMENT EXQUOTA REVERSE NOCONVERT_OCTET_STREAM ",
        "channel flags #9       = NOBRINDLE INTERPRETENCODING INCLUDEFINAL RECEIVEDFROM NOLOGICALDISK NOTURN",
        "etrn to send           = \"a.example\"",
        "defaulthost            = example.com",
        "returnaddress          = postmaster@example.com",
        "returnpersonal         = Mail System",
        "text/plain charset def = (7) ISO-2022-JIS 42 (8) ISO-2022-JIS 42 ",
        "last resort host       = relay.example.com",
        "linelength             = 8000",
        "addrsperjob            = 10",
        "filesperjob            = 2",
        "addrsperfile           = 127",
        "channel env addr type  = PERCENTS ",
        "channel hdr addr type  = BANGSTYLE ",
        "channel official host  = mx.example.com",
        "channel local alias    = mailhub",
        "channel queue 0 name   = q0",
        "channel queue 1 name   = q1",
        "channel queue 2 name   = q2",
        "channel queue 3 name   = q3",
        "channel after param    = 600",
        "channel daemon name    = fax.example.com",
        "channel user name      = faxuser",
        "urgentnotices          = 1 2 3 4 5 ",
        "normalnotices          = 3 6 ",
        "nonurgentnotices       = ",
        "channel rightslist ids = staff wheel ",
        "interface address      = 192.0.2.1",
    };
    const Lines shown = show(&c_, 1);
    EXPECT_EQ(shown, expected);
    // Counting from 0, the equals sign stands in column 23 and the value begins in column 25. The
    // other tests and the round trip cut lines at that column, so a label of another width would
    // break them.
    for (const std::string &l : shown) EXPECT_EQ(l.substr(23, 2), "= ") << l;
}

// Makes just the first call of a display for each format. The low two bits choose the wording: 4 &
// 3 is 0, the plain "channel" line, and 7 & 3 is 3, which has no name line.
TEST_F(ChannelDisplay, FormatChoosesTheFirstLine) {
    struct {
        int32_t format;
        const char *first;
    } cases[] = {
        {0, "channel                = tcp_local"},
        {1, "forward channel        = tcp_local"},
        {2, "backward channel       = tcp_local"},
        {3, "channel description    = "},
        {4, "channel                = tcp_local"},  // only the two low bits count
        {7, "channel description    = "},
    };
    for (const auto &c : cases) {
        int32_t state = 0;
        vstring buffer;
        mm_display_channel(&state, &c_, c.format, &buffer);
        EXPECT_EQ(std::string(buffer.body, size_t(buffer.length)), c.first) << c.format;
        // With format 3 the first call finds nothing to show at state 0 and goes on to the
        // description at state 1, so it leaves 2 where the other formats leave 1.
        EXPECT_EQ(state, (c.format & 3) == 3 ? 2 : 1) << c.format;
    }
}

// Starts in the middle of a display, at state 17, to show that a null channel ends it from any
// point a caller may have reached: the state goes to 0 and the buffer keeps its text, so a loop
// like the one in show stops without adding a line.
TEST_F(ChannelDisplay, NullChannelOnlyEndsTheDisplay) {
    int32_t state = 17;
    vstring buffer;
    initstrings(&buffer, "kept");
    EXPECT_EQ(mm_display_channel(&state, nullptr, 0, &buffer), &state);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(std::string(buffer.body, size_t(buffer.length)), "kept");
}

// Each row: a change to the base channel, the label of the line it shows
// in, and that whole line.
struct FlagCase {
    // Called on a copy of c_ while the test runs, not when the table is built, so pooled strings
    // are stored at that moment.
    std::function<void(mm_channel &)> set;
    // The first 25 characters serve as the label to search for and must match to the blank. This
    // matters most for a row ending in "(none)", which passes whenever no line has its label.
    const char *line;
};

// Each row sets a few fields and leaves the other words of its line at their base values. Fields
// with no word for a value add nothing: direction 3 and multiplicity 3 leave just "PERIODIC
// NOSERVICEALL".
TEST_F(ChannelDisplay, EveryWordOfTheFlagGroups) {
    // In group 1 the LMTP values are the SMTP ones plus 4, so 2 is SMTP_CR and 6 is LMTP_CR. Ident
    // values go in threes, none, TCP and MIB for each form: 5 is 3 * 1 + 2, IDENTMIBNUMERIC, and
    // 11 is 3 * 3 + 2, IDENTMIBLIMITED. An smtp of 0 also hides the mx, ident and ehlo words,
    // which leaves "NOSMTP RELAY".
    const FlagCase cases[] = {
        // group 0
        {[](mm_channel &c) { c.direction = master_only, c.multiplicity = single_, c.immediate = 0; },
         "channel flags #0       = MASTER_ONLY SINGLE IMMEDIATE NOSERVICEALL"},
        {[](mm_channel &c) { c.direction = slave_only, c.multiplicity = single_system, c.immediate = 1; },
         "channel flags #0       = SLAVE_ONLY SINGLE_SYSTEM IMMNONURGENT NOSERVICEALL"},
        {[](mm_channel &c) { c.immediate = 3, c.service_all = 1; },
         "channel flags #0       = BIDIRECTIONAL MULTIPLE IMMURGENT SERVICEALL"},
        {[](mm_channel &c) { c.immediate = 4, c.direction = 3, c.multiplicity = 3; },
         "channel flags #0       = PERIODIC NOSERVICEALL"},
        // group 1
        {[](mm_channel &c) { c.smtp = 1, c.mx = 0, c.ident = 0, c.ehlo = 1, c.opertype = 1; },
         "channel flags #1       = SMTP_CRLF DEFAULTMX IDENTNONESYMBOLIC EHLO SUBMIT"},
        {[](mm_channel &c) { c.smtp = 2, c.mx = 1, c.ident = 2, c.ehlo = 2, c.opertype = 2; },
         "channel flags #1       = SMTP_CR MX IDENTMIBSYMBOLIC CHECKEHLO RELAY"},
        {[](mm_channel &c) { c.smtp = 3, c.mx = 2, c.ident = 3, c.ehlo = -2, c.opertype = 3; },
         "channel flags #1       = SMTP_LF NOMX IDENTNONENUMERIC REFUSEEHLO PASSTHROUGH"},
        {[](mm_channel &c) { c.smtp = 4, c.mx = 3, c.ident = 5, c.ehlo = -1; },
         "channel flags #1       = SMTP RANDOMMX IDENTMIBNUMERIC NOEHLO DEFAULT"},
        {[](mm_channel &c) { c.smtp = 5, c.mx = 4, c.ident = 6; },
         "channel flags #1       = LMTP_CRLF NODNS IDENTNONE DEFAULT"},
        {[](mm_channel &c) { c.smtp = 6, c.ident = 8; }, "channel flags #1       = LMTP_CR DEFAULTMX IDENTMIB DEFAULT"},
        {[](mm_channel &c) { c.smtp = 7, c.ident = 9; },
         "channel flags #1       = LMTP_LF DEFAULTMX IDENTNONELIMITED DEFAULT"},
        {[](mm_channel &c) { c.smtp = 8, c.ident = 11; },
         "channel flags #1       = LMTP DEFAULTMX IDENTMIBLIMITED DEFAULT"},
        // the TCP ident forms write nothing; a protocol value of 9 no word
        {[](mm_channel &c) { c.smtp = 9, c.mx = 1, c.ident = 1, c.ehlo = 1; },
         "channel flags #1       = MX EHLO DEFAULT"},
        {[](mm_channel &c) { c.smtp = 4, c.ident = 4; }, "channel flags #1       = SMTP DEFAULTMX DEFAULT"},
        {[](mm_channel &c) { c.smtp = 4, c.ident = 7; }, "channel flags #1       = SMTP DEFAULTMX DEFAULT"},
        {[](mm_channel &c) { c.smtp = 4, c.ident = 10; }, "channel flags #1       = SMTP DEFAULTMX DEFAULT"},
        {[](mm_channel &c) { c.smtp = 0, c.mx = 1, c.ident = 0, c.ehlo = 1, c.opertype = 2; },
         "channel flags #1       = NOSMTP RELAY"},
        // group 2
        {[](mm_channel &c) { c.sendpost = 0, c.warnpost = 0, c.sendhead = 1, c.headerinc = 1, c.exproute = 1; },
         "channel flags #2       = NOSENDPOST NOWARNPOST POSTHEADONLY HEADERBOTTOM EXPROUTE "},
        {[](mm_channel &c) { c.sendpost = 1, c.warnpost = 1, c.headerinc = 2; },
         "channel flags #2       = ERRSENDPOST ERRWARNPOST POSTHEADBODY HEADEROMIT NOEXPROUTE "},
        {[](mm_channel &c) { c.sendpost = 2, c.warnpost = 2; },
         "channel flags #2       = COPYSENDPOST COPYWARNPOST POSTHEADBODY HEADERINC NOEXPROUTE "},
        {[](mm_channel &c) { c.sendpost = 4, c.warnpost = 4; },
         "channel flags #2       = SENDPOST WARNPOST POSTHEADBODY HEADERINC NOEXPROUTE "},
        // group 3
        {[](mm_channel &c) { c.logging = 1, c.grey = 1, c.restricted_encoding = 1; },
         "channel flags #3       = LOGGING GREY RESTRICTED "},
        {[](mm_channel &c) { c.restricted_encoding = 2; }, "channel flags #3       = NOLOGGING NOGREY UNRESTRICTED "},
        // group 4
        {[](mm_channel &c) { c.eightbit = 0, c.headertrim = 1, c.headerread = 1, c.rules = 0, c.in_line = 1; },
         "channel flags #4       = SEVENBIT HEADERTRIM HEADERREAD NORULES INLINE "},
        {[](mm_channel &c) { c.eightbit = 1; },
         "channel flags #4       = EIGHTBIT NOHEADERTRIM NOHEADERREAD RULES NOINLINE "},
        {[](mm_channel &c) { c.eightbit = 3; },
         "channel flags #4       = EIGHTSTRICT NOHEADERTRIM NOHEADERREAD RULES NOINLINE "},
        // group 5
        {[](mm_channel &c) { c.multigate = 1, c.master_debug = 1, c.slave_debug = 1, c.period = 12; },
         "channel flags #5       = MULTIGATE MASTER_DEBUG SLAVE_DEBUG PERIOD 12"},
        {[](mm_channel &c) { c.period = 0; }, "channel flags #5       = PERIOD 0"},
        // group 6: bangoverpercent by the keyword that stores each value
        {[](mm_channel &c) { c.nolocaluser = 1, c.x_env_to = 1, c.bangoverpercent = 0, c.dreceipts = 1; },
         "channel flags #6       = NOLOCALUSER X_ENV_TO NOBANGORPERCENT REPORTNOTARY "},
        {[](mm_channel &c) { c.bangoverpercent = 3, c.dreceipts = 2; },
         "channel flags #6       = LOCALUSER PERCENTONLY REPORTSUPPRESS "},
        {[](mm_channel &c) { c.bangoverpercent = 4, c.dreceipts = 3; },
         "channel flags #6       = LOCALUSER BANGONLY REPORTBOTH "},
        {[](mm_channel &c) { c.bangoverpercent = 28, c.expandlimit = 50; },
         "channel flags #6       = LOCALUSER BANGOVERPERCENT REPORTHEADER EXPANDLIMIT 50"},
        {[](mm_channel &c) { c.bangoverpercent = 1; }, "channel flags #6       = LOCALUSER REPORTHEADER "},
        {[](mm_channel &c) { c.bangoverpercent = 6; }, "channel flags #6       = LOCALUSER REPORTHEADER "},
        // group 7
        {[](mm_channel &c) { c.switch_ = 0, c.remhost = 1, c.datefour = 0, c.dayofweek = 0; },
         "channel flags #7       = NOSWITCHCHANNEL REMOTEHOST DATETWO NODAYOFWEEK "},
        {[](mm_channel &c) { c.switch_ = 2, c.remhost = -1; },
         "channel flags #7       = SWITCHCHANNEL NOREMOTEHOST DATEFOUR DAYOFWEEK "},
        // group 8
        {[](mm_channel &c) { c.defragment = 1, c.exquota = 0, c.reverse = 0, c.convert_octet_stream = 1; },
         "channel flags #8       = DEFRAGMENT NOEXQUOTA NOREVERSE CONVERT_OCTET_STREAM "},
        {[](mm_channel &c) { c.exquota = 1; },
         "channel flags #8       = NODEFRAGMENT HOLDEXQUOTA REVERSE NOCONVERT_OCTET_STREAM "},
        // group 9
        {[](mm_channel &c) {
             c.brindle = 1, c.interpret_encoding = 6, c.suppressfinal = 1, c.receivedfrom = 0, c.logicaldisk = 1;
             // For validatelocal, 0 is a real setting with its own word; the base channel shows no
             // such word. Setting etrn and turn as well checks that the three optional words at
             // the end of the group come in this order.
             c.validatelocal = 0, c.etrn = 1, c.turn = 1;
         },
         "channel flags #9       = BRINDLE IGNOREENCODING SUPPRESSFINAL NORECEIVEDFROM LOGICALDISK "
         "VALIDATELOCALNONE BLOCKETRN TURN_IN"},
        {[](mm_channel &c) { c.validatelocal = 1, c.etrn = 2, c.turn = 2; },
         "channel flags #9       = NOBRINDLE INTERPRETENCODING INCLUDEFINAL RECEIVEDFROM NOLOGICALDISK "
         "VALIDATELOCALSYSTEM SILENTETRN TURN_OUT"},
        {[](mm_channel &c) { c.validatelocal = 2, c.etrn = 3, c.turn = 3; },
         "channel flags #9       = NOBRINDLE INTERPRETENCODING INCLUDEFINAL RECEIVEDFROM NOLOGICALDISK "
         "VALIDATELOCALPROFILE ALLOWETRN TURN"},
        {[](mm_channel &c) { c.validatelocal = 3, c.etrn = 4; },
         "channel flags #9       = NOBRINDLE INTERPRETENCODING INCLUDEFINAL RECEIVEDFROM NOLOGICALDISK "
         "VALIDATELOCALMAILCRIB DOMAINETRN NOTURN"},
        {[](mm_channel &c) { c.validatelocal = 4, c.etrn = 5; },
         "channel flags #9       = NOBRINDLE INTERPRETENCODING INCLUDEFINAL RECEIVEDFROM NOLOGICALDISK "
         "VALIDATELOCALDROVENEX DISABLEETRN NOTURN"},
        {[](mm_channel &c) { c.validatelocal = 5, c.turn = 4; },
         "channel flags #9       = NOBRINDLE INTERPRETENCODING INCLUDEFINAL RECEIVEDFROM NOLOGICALDISK "
         "VALIDATELOCALEXTERNAL "},
    };
    for (const FlagCase &fc : cases) {
        // Each row starts from a fresh copy, so that no setting carries over to the next.
        mm_channel c = c_;
        fc.set(c);
        const std::string line = fc.line;
        // A line that is missing altogether fails too, since line_of then gives "(none)".
        EXPECT_EQ(line_of(c, line.substr(0, 25)), line);
    }
}

// The lines shown only when their field is set, and the values shown.
TEST_F(ChannelDisplay, ConditionalLinesAndTheirValues) {
    // Pairs of rows mark the limits: linelength shows from 1 up but not at 0 or -5, while
    // addrsperfile shows even at -1. A charset needs its name, as a number alone shows nothing.
    // The user code "fax user" shows as "fax", since a code ends at its first blank.
    const FlagCase cases[] = {
        {[](mm_channel &) {}, "etrn to send           = (none)"},
        {[](mm_channel &) {}, "defaulthost            = (none)"},
        {[](mm_channel &) {}, "returnaddress          = (none)"},
        {[](mm_channel &) {}, "returnpersonal         = (none)"},
        {[](mm_channel &) {}, "text/plain charset def = (none)"},
        {[](mm_channel &c) { c.charset8 = {pooled("UTF-8"), 5}; }, "text/plain charset def = (8) UTF-8 5 "},
        {[](mm_channel &c) { c.charset7 = {pooled("US-ASCII"), -1}; }, "text/plain charset def = (7) US-ASCII -1 "},
        {[](mm_channel &c) { c.charset7.index = 3; }, "text/plain charset def = (none)"},  // a number, no name
        {[](mm_channel &) {}, "last resort host       = (none)"},
        {[](mm_channel &c) { c.linelength = 1; }, "linelength             = 1"},
        {[](mm_channel &c) { c.linelength = 0; }, "linelength             = (none)"},
        {[](mm_channel &c) { c.linelength = -5; }, "linelength             = (none)"},
        {[](mm_channel &c) { c.addrsperjob = 1; }, "addrsperjob            = 1"},
        {[](mm_channel &) {}, "addrsperjob            = (none)"},
        {[](mm_channel &c) { c.filesperjob = 2147483647; }, "filesperjob            = 2147483647"},
        {[](mm_channel &) {}, "filesperjob            = (none)"},
        {[](mm_channel &c) { c.addrsperfile = -1; }, "addrsperfile           = -1"},
        {[](mm_channel &) {}, "addrsperfile           = (none)"},
        {[](mm_channel &c) { c.envelope_address_type = 1; }, "channel env addr type  = PERCENTS "},
        {[](mm_channel &c) { c.envelope_address_type = 1; }, "channel hdr addr type  = SOURCEROUTE "},
        {[](mm_channel &c) { c.header_address_type = 2; }, "channel hdr addr type  = BANGSTYLE "},
        {[](mm_channel &c) { c.header_address_type = 3; }, "channel hdr addr type  = "},
        {[](mm_channel &) {}, "channel local alias    = (none)"},
        {[](mm_channel &c) { c.queue[3] = pooled("normal"); }, "channel queue 3 name   = normal"},
        {[](mm_channel &c) { c.queue[3] = pooled("normal"); }, "channel queue 2 name   = (none)"},
        {[](mm_channel &c) { c.queue[4] = pooled("urgent"); }, "channel queue 4 name   = (none)"},
        {[](mm_channel &) {}, "channel daemon name    = (none)"},
        {[](mm_channel &c) { set_code(c.user, "fax user"); }, "channel user name      = fax"},
        {[](mm_channel &c) {
             // The 0 in third place ends the row, so the 5 after it is not shown.
             const int32_t row[5] = {1, 2, 0, 5, 0};
             memcpy(c.notices[MM_NON_URGENT_ROW], row, sizeof row);
         },
         "nonurgentnotices       = 1 2 "},
        {[](mm_channel &c) {
             // Entries 0 and 2 are left unset, so the list starts with a gap and has another
             // inside; the ids on either side still show, and the granted one does not.
             set_code(c.ids[required_list][1], "b");
             set_code(c.ids[required_list][3], "d");
             set_code(c.ids[granted_list][0], "g");
         },
         "channel rightslist ids = b d "},
        {[](mm_channel &) {}, "interface address      = (none)"},
    };
    for (const FlagCase &fc : cases) {
        mm_channel c = c_;
        fc.set(c);
        const std::string line = fc.line;
        const std::string label = line.substr(0, 25);
        const std::string got = line_of(c, label);
        // For a missing line line_of returns the bare word without a label, so such a row can't be
        // compared with its whole text as the others are.
        if (line.substr(25) == "(none)") EXPECT_EQ(got, "(none)") << label;
        else EXPECT_EQ(got, line);
    }
}

// The label takes 25 characters and the host 252, together 277, more than the display buffer
// holds. The end of the value is what gets lost.
TEST_F(ChannelDisplay, LongValuesAreCutAtTheBuffersCapacity) {
    initstrings(&c_.official_hostname, std::string(252, 'h').c_str());
    const std::string line = line_of(c_, "channel official host  = ");
    EXPECT_EQ(line.size(), size_t(VSTRING_CAPACITY));
    // Of the 252 letters 227 are left, and 25 + 227 = 252 fills the buffer exactly.
    EXPECT_EQ(line, "channel official host  = " + std::string(252 - 25, 'h'));
    // A 32-letter name has no blank of its own to end it and must still come out whole.
    set_code(c_.chancode, std::string(32, 'n').c_str());
    EXPECT_EQ(show(&c_, 0).front(), "channel                = " + std::string(32, 'n'));
}

// ---- the round trip: shown words read back as keywords ----

// Shown words that are not themselves the keyword storing the value; every
// other shown word is its keyword in upper case.  An empty keyword stands
// for a value no keyword writes (the base value).
const std::map<std::string, std::string> kShownAsKeyword = {
    {"MASTER_ONLY", "master"},
    {"SLAVE_ONLY", "slave"},
    {"SINGLE_SYSTEM", "single_sys"},
    {"DEFAULT", ""},
};
// The header address type is shown in the words of the envelope's.
const std::map<std::string, std::string> kHeaderTypeKeyword = {
    {"SOURCEROUTE", "header_822"},
    {"PERCENTS", "header_733"},
    {"BANGSTYLE", "header_uucp"},
};

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char &ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Splits at white space, so the blank at the end of a flag line gives no empty word and an empty
// value gives an empty vector. Applied to a label, the first word is the keyword, as the equals
// sign comes out as a word of its own.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The channel keywords that set what the display lines show.
std::string keywords_from_display(const Lines &lines) {
    // Three parts are gathered apart because their order in the result differs from the display's:
    // plain keywords, then notice lists, then rights list ids.
    std::string out, lists, ids;
    // Each keyword gets a blank in front, so the result can follow a channel name directly. An
    // empty text, as DEFAULT maps to, adds nothing.
    auto add = [&out](const std::string &text) {
        if (!text.empty()) out += " " + text;
    };
    // Lines without a branch below are passed over. The channel name and official host need none,
    // since displays_of writes both from the block's number and so gives them alike in both
    // rounds.
    for (const std::string &line : lines) {
        // Splits at the fixed label width. A line shorter than 25 characters would make substr
        // throw.
        const std::string label = line.substr(0, 25), value = line.substr(25);
        const std::vector<std::string> words = words_of(value);
        // Compares the 15 characters before the group number, so one branch serves the ten groups.
        if (label.compare(0, 15, "channel flags #") == 0) {
            for (size_t i = 0; i < words.size(); ++i) {
                // These two words are followed by a number that belongs to them: "PERIOD 12"
                // becomes "period 12", and the extra step of i keeps the 12 from being taken for a
                // word of its own.
                if ((words[i] == "PERIOD" || words[i] == "EXPANDLIMIT") && i + 1 < words.size()) {
                    add(lower(words[i]) + " " + words[i + 1]);
                    ++i;
                } else if (auto k = kShownAsKeyword.find(words[i]); k != kShownAsKeyword.end()) {
                    // Must come before the general case: MASTER_ONLY would otherwise be written as
                    // "master_only" instead of "master".
                    add(k->second);
                } else {
                    add(lower(words[i]));
                }
            }
        } else if (label == "channel description    = " && !value.empty()) {
            // The quotes keep a value of several words together as one. An empty description is
            // what the base channel shows, so no keyword is written for it.
            add("description \"" + value + "\"");
        } else if (label == "channel daemon name    = ") {
            // No test for an empty value is needed here, as this line appears just when a daemon
            // is set.
            add("daemon \"" + value + "\"");
        } else if (label == "channel user name      = " && !value.empty()) {
            add("user \"" + value + "\"");
        } else if (label == "channel after param    = " && !value.empty()) {
            add("after " + value);
        } else if (label == "linelength             = " || label == "addrsperjob            = " ||
                   label == "filesperjob            = " || label == "addrsperfile           = ") {
            add(words_of(label)[0] + " " + value);
        } else if (label == "channel env addr type  = ") {
            for (const std::string &w : words) add(lower(w));
        } else if (label == "channel hdr addr type  = ") {
            // at() throws on a word missing from the table, so a new address type must be added
            // there before it can pass through here.
            for (const std::string &w : words) add(kHeaderTypeKeyword.at(w));
        } else if (label == "urgentnotices          = " || label == "normalnotices          = " ||
                   label == "nonurgentnotices       = ") {
            // An empty row is left out, since the list keyword would have no values to follow it.
            if (!words.empty()) lists += " " + words_of(label)[0] + " " + value;
        } else if (label == "channel rightslist ids = ") {
            // The ids have no keyword in front; they go back as bare words in the order shown.
            ids = value;
        }
    }
    // Lists last: a word after their values must not read as one.
    return out + lists + " " + ids;
}

// Random channel keywords: each group at most once, in random order, the
// notice lists at the end.  The TCP ident forms are left out: the display
// shows nothing for them.
std::string random_keywords(std::mt19937 &rng) {
    // The entries of one group are alternatives, some of them different spellings for the same
    // setting. A % stands for a number put in when the entry is picked.
    static const std::vector<std::vector<std::string>> groups = {
        {"bidirectional", "master_slave", "master", "slave"},
        {"single", "multiple", "single_sys"},
        {"immediate", "immnonurgent", "immnormal", "immurgent", "periodic"},
        {"serviceall", "noserviceall"},
        {"nosmtp", "smtp", "smtp_cr", "smtp_crlf", "smtp_lf", "smtp_crorlf", "lmtp", "lmtp_cr", "lmtp_crlf",
         "lmtp_lf", "lmtp_crorlf"},
        {"defaultmx", "mx", "nonrandommx", "nomx", "randommx", "nodns"},
        {"identnonesymbolic", "identmibsymbolic", "identnonenumeric", "identmibnumeric", "identnone", "identmib",
         "identnonelimited", "identmiblimited"},
        {"ehlo", "checkehlo", "refuseehlo", "noehlo"},
        {"submit", "relay", "passthrough"},
        {"nosendpost", "errsendpost", "copysendpost", "sendpost"},
        {"nowarnpost", "errwarnpost", "copywarnpost", "warnpost"},
        {"postheadonly", "postheadbody", "sendhead", "nosendhead"},
        {"headerinc", "headerbottom", "headeromit"},
        {"exproute", "noexproute"},
        {"logging", "nologging"},
        {"grey", "nogrey"},
        {"norestricted", "restricted", "unrestricted"},
        {"sevenbit", "eightbit", "eightnegotiate", "eightstrict"},
        {"headertrim", "noheadertrim"},
        {"headerread", "noheaderread"},
        {"rules", "norules"},
        {"inline", "noinline"},
        {"multigate", "nomultigate"},
        {"master_debug", "nomaster_debug"},
        {"slave_debug", "noslave_debug"},
        {"localuser", "nolocaluser"},
        {"x_env_to", "nox_env_to"},
        {"nobangorpercent", "percentonly", "bangonly", "nobangoverpercent", "bangoverpercent"},
        {"reportheader", "reportnotary", "reportsuppress", "reportboth"},
        {"noswitchchannel", "allowswitchchannel", "switchchannel"},
        {"remotehost", "noremotehost"},
        {"datefour", "datetwo"},
        {"dayofweek", "nodayofweek"},
        {"defragment", "nodefragment"},
        {"noexquota", "holdexquota", "exquota"},
        {"reverse", "noreverse"},
        {"convert_octet_stream", "noconvert_octet_stream"},
        {"brindle", "nobrindle"},
        {"interpretencoding", "ignoreencoding"},
        {"suppressfinal", "includefinal"},
        {"receivedfrom", "noreceivedfrom"},
        {"logicaldisk", "nologicaldisk"},
        {"validatelocalnone", "validatelocalsystem", "validatelocalprofile", "validatelocalmailcrib",
         "validatelocaldrovenex", "validatelocalexternal"},
        {"blocketrn", "silentetrn", "allowetrn", "domainetrn", "disableetrn"},
        {"noturn", "turn_in", "turn_out", "turn"},
        {"sourceroute", "822", "percents", "733", "bangstyle", "uucp"},
        {"header_822", "header_733", "header_uucp"},
        {"period %", "expandlimit %", "linelength %", "addrsperjob %", "filesperjob %", "addrsperfile %",
         "after %"},
        {"description \"Mail Gate\"", "description Fax", "daemon \"Mail Host\"", "daemon Relay.Example",
         "user \"Ab Cd\"", "user ROOT"},
    };
    // Gives a number from 0 to n - 1. n must be at least 1, because 0 - 1 would wrap round to the
    // largest size_t.
    auto below = [&rng](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
    std::vector<std::string> picked;
    // Each group gets two draws, each taken one time in three, so a line has no keyword of a given
    // group 4 times in 9 and two of them 1 time in 9. Two picks may repeat or contradict each
    // other; the round trip then compares what the display made of the pair.
    for (const auto &g : groups)
        for (int twice = 0; twice < 2; ++twice)
            if (below(3) == 0) {
                std::string k = g[below(g.size())];
                // The number runs from 1 to 9000 and is never 0, which for linelength would take
                // the line out of the display.
                if (size_t at = k.find('%'); at != std::string::npos)
                    k.replace(at, 1, std::to_string(1 + below(9000)));
                picked.push_back(k);
            }
    // Shuffled before the ids and lists are added, so that those stay at the end of the line.
    std::shuffle(picked.begin(), picked.end(), rng);
    static const char *const ids[] = {"zqa", "zqb", "Zqc", "zqd"};
    // Adds 0 to 4 ids, drawn independently, so the same id can come twice in one line. The count
    // is drawn once, in the loop's initialiser, not again at each step.
    for (size_t n = below(5), i = 0; i < n; ++i) picked.push_back(ids[below(4)]);
    // Each list keyword at most once and "notices" first, so that no row
    // takes more than five values (a priority keyword clears its row).
    static const char *const lists[] = {"notices", "urgentnotices", "normalnotices", "nonurgentnotices"};
    for (const char *list : lists)
        if (below(3) == 0) {
            std::string words = list;
            // One to five values from 1 to 99. A 0 is never written, as the display would end the
            // row there.
            for (size_t v = 0, count = 1 + below(5); v < count; ++v) words += " " + std::to_string(1 + below(99));
            picked.push_back(words);
        }
    std::string line;
    // The blank before each keyword separates the first one from the channel name that displays_of
    // puts in front. With nothing picked the line is empty, and the channel has just its name.
    for (const std::string &k : picked) line += " " + k;
    return line;
}

// Reads whole batches of channels through the real reader, so that displays come from parsed text
// and not from fields set by hand.
class ChannelDisplayRoundTrip : public vorl::test::ChannelBlockReading {
  protected:
    // Reads one channel block per line, dbsync_<n> with host hn.example
    // (a channel type that changes nothing the display shows, beyond
    // validatelocal -1 becoming 0), and returns the display of each.
    std::vector<Lines> displays_of(const std::vector<std::string> &keywords) {
        // Starts from an empty master record, so the second batch, which uses the same channel
        // names and hosts as the first, doesn't meet them there, and its channels land at the same
        // table positions.
        renew();
        std::string text;
        // Each block is the channel line, the host line and a blank line that ends it: for n = 0,
        // "dbsync_0" with its keywords, then "h0.example".
        for (size_t n = 0; n < keywords.size(); ++n)
            text += "dbsync_" + std::to_string(n) + keywords[n] + "\nh" + std::to_string(n) + ".example\n\n";
        read(text + "\n");
        // A keyword the reader refuses is reported here with the reader's own message, before the
        // displays are compared.
        EXPECT_FALSE(reader_.error) << reply();
        std::vector<Lines> shown;
        // The first block read stands at table position 3, counted from 1. Stopping at the number
        // of entries in use means that a batch read in part returns fewer displays, which the
        // caller's size check catches.
        for (size_t n = 0; n < keywords.size() && 3 + n <= size_t(m_->channel_table_use); ++n) {
            Lines lines;
            int32_t state = 0;
            vstring buffer;
            do {
                // The same protocol as in show. The buffer is not set beforehand, which is fine
                // because it is read just when the state says that a line was written.
                mm_display_channel(&state, &at(int32_t(3 + n)), 0, &buffer);
                if (state != 0) lines.emplace_back(buffer.body, size_t(buffer.length));
            } while (state != 0 && lines.size() < 100);
            shown.push_back(lines);
        }
        return shown;
    }
};

// Compares displays, not keyword lines, since the two lines differ as a rule: a channel read with
// no keywords at all still shows BIDIRECTIONAL, so its second line says "bidirectional". Equal
// displays mean that the words shown were enough to restore the settings they stand for.
TEST_F(ChannelDisplayRoundTrip, ShownWordsReadBackAsTheSameSettings) {
    // The fixed seed makes a failure repeatable with the same standard library; another library
    // may turn the same generator output into other lines, as its distributions and shuffle can
    // differ.
    std::mt19937 rng(20);
    std::vector<std::string> first;
    for (int n = 0; n < 300; ++n) first.push_back(random_keywords(rng));
    const std::vector<Lines> shown = displays_of(first);
    // Stops the test if a block is missing, because the loop at the end uses one index for the two
    // sets of displays and the keyword lines.
    ASSERT_EQ(shown.size(), first.size());
    std::vector<std::string> again;
    for (const Lines &lines : shown) again.push_back(keywords_from_display(lines));
    const std::vector<Lines> reshown = displays_of(again);
    ASSERT_EQ(reshown.size(), first.size());
    for (size_t n = 0; n < first.size(); ++n) {
        // On a failure both keyword lines are printed, the random one and the one rebuilt from its
        // display, so the setting that got lost can be found by comparing them.
        EXPECT_EQ(reshown[n], shown[n]) << "line:" << first[n] << "\nread back as:" << again[n];
    }
}

}  // namespace
