// destination_test.cc - the decisions for each destination channel on
// site-a: the keywords of conversion and charset-conversion results, the
// probes and their texts, which queue receives the copy (conversion,
// script, disclaimer, defragmentation channel or the destination), the
// precedence of the three channels, the character sets the parts are
// converted to, the reasons a message is taken apart, and the
// MAXLINES / MAXBLOCKS limits of the script channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "enqueue/wtend_internal.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

namespace {

using vorl::test::str;
using vorl::test::vs;
using Texts = std::vector<std::string>;

// The tables the tests probe, in place of site-a's own conversion and
// charset-conversion tables.  Each case has a source channel of its own.
constexpr char kTables[] = R"(
CONVERSIONS
  IN-CHAN=tcp_local;OUT-CHAN=l;CONVERT      YES$Y
  IN-CHAN=tcp_intranet;OUT-CHAN=l;CONVERT   YES,C=nosuch$Y
  IN-CHAN=tcp_relay;OUT-CHAN=l;CONVERT      NO$Y
  IN-CHAN=tcp_submit;OUT-CHAN=l;CONVERT     C=disclaimer$Y
  IN-CHAN=conversion;OUT-CHAN=l;CONVERT     YES$Y
  IN-CHAN=lx;OUT-CHAN=l;CONVERT             YES$Y
  IN-CHAN=tcp_grey;OUT-CHAN=l;CONVERT       YES$Y
  IN-CHAN=tcp_exp;OUT-CHAN=lx;CONVERT       YES$Y

CHARSET-CONVERSION
  IN-CHAN=tcp_exp;OUT-CHAN=l;CONVERT        YES$Y
  IN-CHAN=tcp_imp;OUT-CHAN=l;CONVERT        $Y
  IN-CHAN=tcp_exp;OUT-CHAN=l;IN-CHARSET=iso-8859-1  OUT-CHARSET=utf-8;OUT-ENCODING=base64$Y
  IN-CHAN=tcp_exp;OUT-CHAN=l;IN-CHARSET=us-ascii    OUT-CHARSET=iso-8859-1$Y
  IN-CHAN=tcp_exp;OUT-CHAN=l;IN-CHARSET=koi8-r      OUT-CHARSET=x-no-such-set$Y

SCRIPT
  IN-CHAN=mailcrib;OUT-CHAN=l;SCRIPT        YES$Y
  IN-CHAN=p_fax;OUT-CHAN=l;SCRIPT           YES,MAXLINES=2$Y
  IN-CHAN=dsmtp_out;OUT-CHAN=l;SCRIPT       YES,MAXLINES=100000,MAXBLOCKS=100000$Y
  IN-CHAN=tcp_staff;OUT-CHAN=l;SCRIPT       YES,MAXBLOCKS=0$Y
  IN-CHAN=tcp_pct;OUT-CHAN=l;SCRIPT         C=nosuch,MAXLINES=x,MAXLINES,MAX,ZOO$Y
  IN-CHAN=lx;OUT-CHAN=l;SCRIPT              YES$Y
  IN-CHAN=tcp_grey;OUT-CHAN=l;SCRIPT        YES$Y

DISCLAIMER
  IN-CHAN=uucp_bang;OUT-CHAN=l;DISCLAIMER   YES$Y
  IN-CHAN=tcp_rl;OUT-CHAN=l;DISCLAIMER      C=script,MAXLINES=3$Y
  IN-CHAN=lx;OUT-CHAN=l;DISCLAIMER          YES$Y
)";

// The mapping file without the named tables (a table runs from its name
// line to the next line that does not begin with a blank).
std::string without_tables(const std::string &text, const Texts &names) {
    // Skipping starts off, so whatever stands before the first name line is kept; after that the
    // flag holds from one name line to the next.
    std::string out;
    bool skipping = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // The newline stays with its line, so kept lines are copied unchanged. A last line without
        // a newline ends at the end of the text, and either way start moves forward and the loop
        // ends.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        // A comment line beginning with ! or an empty line is no name line, so it shares the fate
        // of the table above it: inside a skipped table it goes too.
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '!' && line[0] != '\n') {
            std::string name = line.substr(0, line.find_first_of(" \t\n"));
            // The name must match exactly, case included. This runs for each name line, so two
            // unwanted tables in a row are both dropped and the next wanted one switches copying
            // on again.
            skipping = std::find(names.begin(), names.end(), name) != names.end();
        }
        if (!skipping) out += line;
    }
    return out;
}

// Pure 7-bit text with short lines and no MIME header, so nothing in it gives a reason to take it
// apart. Its body has two lines, yet the p_fax case expects it to be over MAXLINES=2.
constexpr char kPlain[] =
    "From: sender@site-a.example\nTo: a@site-a.example\nSubject: hello\n\nline one\nline two\n";
// One 8-bit character and no MIME header to declare a character set. The blank after \xe9 also
// ends the hex escape, which would otherwise run on into a following hex digit.
constexpr char kEightBit[] =
    "From: sender@site-a.example\nTo: a@site-a.example\nSubject: hello\n\ncaf\xe9 au lait\n";
// The body line has 62 characters. That matters when the destination's linelength has been set to
// 20, as the long-line case does.
constexpr char kLongLine[] =
    "From: sender@site-a.example\nTo: a@site-a.example\nSubject: hello\n\n"
    "a line longer than the twenty characters the destination takes\n";
// The first of two fragments, addressed to remote.example, which the cases here see routed to
// tcp_local and not to l.
constexpr char kPartial[] =
    "From: sender@site-a.example\nTo: someone@remote.example\nSubject: part\n"
    "MIME-Version: 1.0\nContent-Type: message/partial; id=\"p1@site-a.example\"; number=1; total=2\n\n"
    "Subject: whole\n\nfirst half\n";
// Five parts inside one multipart, so the describe list has six entries. They cover a set with a
// row in kTables, no set at all, a set whose row names an unknown target, and two types that are
// not plain text.
constexpr char kMultipart[] =
    "From: sender@site-a.example\nTo: a@site-a.example\nSubject: parts\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
    "--b\nContent-Type: text/plain; charset=iso-8859-1\n\ncaf\xe9\n"
    "--b\nContent-Type: text/plain\n\nplain\n"
    "--b\nContent-Type: text/plain; charset=koi8-r\n\nkoi\n"
    "--b\nContent-Type: text/html\n\n<p>x</p>\n"
    "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAEC\n"
    "--b--\n";

// Runs the destination decisions in two ways over an installation whose tables are replaced by
// kTables. submit sends a whole message and looks at the queue directories; decide calls
// decide_destination directly and leaves its outcome in state_, plan_ and the context for the test
// to inspect. After decide, forget_decision has to release the describe list and the message
// before the next one begins.
class Destination : public vorl::test::SubmissionTest<> {
  protected:
    // Both files are rewritten between lay_site and start_site, so the site starts with the
    // changed tables and channels.
    void SetUp() override {
        lay_site();  // filters have their own tests
        const std::string mappings = vorl::test::read_file(inst_.table() + "/mappings");
        // The two site tables are removed first so that their rows cannot answer a probe ahead of
        // those in kTables. kTables begins with a newline, so its first table name starts a line
        // even if the file does not end with one.
        inst_.write_table("mappings", without_tables(mappings, {"CONVERSIONS", "CHARSET-CONVERSION"}) + kTables);
        const std::string config = vorl::test::read_file(inst_.table() + "/vorl.cnf");
        // The added text starts with a newline, and each channel block is set off by an empty
        // line. The conversion and disclaimer channels are not added here, although the tests look
        // them up too.
        inst_.write_table("vorl.cnf", config +
                                          "\nscript\nscript-daemon.site-a.example\n"
                                          "\ndefragment\ndefragment-daemon.site-a.example\n");
        start_site();
        // A member-by-member copy of the global master record, taken once the site is up. Tests
        // may then change fields such as defragment_host, and TearDown writes the copy back.
        master_ = *mm_master_table;
    }
    void TearDown() override {
        SubmissionTest::TearDown();
        *mm_master_table = master_;
    }

    // A whole submission from source to one recipient; the debug output
    // of its end and the channels whose queues received a file.
    std::string submit(const std::string &source, const std::string &address, const std::string &message,
                       Texts *queues, int32_t miscellaneous = 0) {
        // Several cases run in one test, so the queue area is emptied first; files left by the
        // previous case would otherwise be counted as this one's.
        std::filesystem::remove_all(inst_.queue());
        std::filesystem::create_directories(inst_.queue());
        begin(source);
        to(address);
        text(message);
        // Set after the text is taken in and before end, because the decisions this level
        // influences are made during end.
        c_->mm_miscellaneous_level = miscellaneous;
        c_->mm_context_debug = 1;
        // The capture starts after begin, to and text, so the returned output holds what end wrote
        // and nothing from the intake.
        vorl::test::debug_capture capture;
        rp_replyval result = 0;
        const rp_bufstruct r = end(&result);
        EXPECT_EQ(result, RP_OK) << source;
        EXPECT_EQ(r.rp_val, RP_MOK) << source << ": " << str(r.rp_line);
        c_->mm_context_debug = 0;
        queues->clear();
        // The first component of each path is taken as the channel name. There is one entry per
        // file, not per channel, so comparing with a single-element list also proves that exactly
        // one file was written.
        for (const std::string &f : queue_files(true)) queues->push_back(std::filesystem::path(f).begin()->string());
        return capture.text();
    }

    // The decisions alone, for destination after the message was taken in
    // from source; the debug output.
    std::string decide(const std::string &source, const std::string &address, const std::string &message,
                       const char *destination, int32_t index = 0) {
        // The message is taken in but not ended here, so the decision runs on an open message that
        // forget_decision has to abandon.
        begin(source);
        to(address);
        text(message);
        // Channel and flag are set together, since the original channel replaces the source in the
        // probe when the flag is set. This comes after begin so that the values apply to the
        // message just started.
        if (original_ != nullptr) {
            c_->mm_original_channel = original_;
            c_->mm_original_flags = 1;
        }
        // state_ is overwritten without releasing the describe list it may hold, so a test that
        // calls decide again has to call forget_decision first.
        state_ = wtend_state{};
        state_.context = c_;
        state_.rough_size = -1;
        // The largest int32_t is a limit that no int32_t count can exceed, so these two do not
        // restrict the cases.
        state_.partial_maxblocks = state_.partial_maxlines = INT32_MAX;
        initstrings(&state_.default_charset_name, "us-ascii");
        plan_ = destination_plan{};
        // A fixed size estimate stands in for the one a full submission would have worked out, as
        // decide runs without the steps before the decision.
        plan_.estimate = 100;
        state_.plan = &plan_;
        mm_channel *dest = channels_.get(destination);
        c_->mm_destination_channel = dest;
        c_->mm_context_debug = 2;
        vorl::test::debug_capture capture;
        // An index above 0 is passed as it is, so a test can pair the channel record with an index
        // that is not its own; otherwise the index is derived from the pointer.
        vorl::enqueue::decide_destination(&state_, dest, index > 0 ? index : channel_ptr_to_index(dest));
        c_->mm_context_debug = 0;
        return capture.text();
    }
    // The list is released through its head. describe_last has to be cleared separately, or it
    // would go on pointing into the released list. mmc_wkill then drops the open message.
    void forget_decision() {
        da_dispose_describe_list(&state_.describe_first);
        state_.describe_last = nullptr;
        mmc_wkill(c_);
    }

    mm_master_record master_{};
    wtend_state state_{};
    destination_plan plan_{};
    // Stays set for each later decide call in the same test; null leaves the context's original
    // channel alone.
    mm_channel *original_ = nullptr;  // the original channel decide sets
};

// Neither order nor number of occurrences is checked, and an empty list is satisfied. missing gets
// the first text not found and is left untouched on success.
bool has_all(const std::string &out, const Texts &want, std::string *missing) {
    for (const std::string &w : want)
        if (out.find(w) == std::string::npos) {
            *missing = w;
            return false;
        }
    return true;
}

// What one keyword asks for, from a state whose every setting differs
// from what any keyword sets (7: a format and a handling no keyword
// names).
TEST_F(Destination, KeywordsOfConversionResults) {
    struct Case {
        const char *text;
        bool charset;
        bool whole;  // read as a whole result
        // The loop starts enable at 0, so a row expecting 0 shows that the keyword neither
        // switched the conversion off (-1) nor forced it on (1); it cannot tell YES from a keyword
        // that leaves enable alone.
        int32_t enable;
        // 99 is the value the loop puts in beforehand, so a row that leaves the default asserts
        // that the keyword did not touch the encoding.
        int32_t encoding = 99;
        // Compared as a whole set, so a row fails if the keyword sets a mode beyond the one
        // listed.
        content_modes_set modes = 0;
        int32_t format = 7;
        int32_t handling = 7;
        bool brindle = false;
        int32_t wrap = 0;
        bool merge = false;
        // An empty string means that no channel is left: the pointer must be null and the index 0.
        // That is what C=nosuch does, replacing the disclaimer channel set beforehand and not
        // keeping it.
        const char *channel = "disclaimer";  // the conversion channel afterwards
    } cases[] = {
        {"0", false, false, -1},
        {"N", true, false, -1},
        {"no", false, false, -1},
        {"1", false, false, 0},
        {"Y", true, false, 0},
        {"ALL", false, false, 1},
        {"all", true, false, 1},
        {"A", false, false, 0},                                        // beyond its end nothing matches
        {"APPLESINGLE", false, false, 0, 99, 1 << content_mode_applesingle},
        {"appledouble", true, false, 0, 99, 1 << content_mode_appledouble},
        {"APPLE", false, false, 0},                                    // no sixth character
        {"BASE64", false, false, 0, content_encoding_base64},          // by its name
        {"BAS", false, false, 0, content_encoding_base64},             // by its letters
        {"B1", false, false, 0},                                       // an unlisted second character
        {"BINHEX", false, false, 0, 99, 1 << content_mode_binhex},
        {"BLOCK", false, false, 0, 99, 1 << content_mode_block},
        {"BOTTOM", false, false, 0, 99, 0, 7, da_message_bottom},
        {"QUOTED-PRINTABLE", false, false, 0, content_encoding_quoted_printable},
        {"7BIT", false, false, -1},                                    // not an output encoding: a bad keyword
        {"C=conversion", false, false, 0, 99, 0, 7, 7, false, 0, false, "conversion"},
        {"C = script", false, false, 0, 99, 0, 7, 7, false, 0, false, "script"},
        {"C=nosuch", false, false, 0, 99, 0, 7, 7, false, 0, false, ""},
        {"CHANNEL", false, false, -1},
        {"C=conversion", true, false, -1},
        {"DELETE", false, false, 0, 99, 0, 7, da_message_delete},
        {"DOUBLE", false, false, 0, 99, 1 << content_mode_appledouble},
        {"E", false, false, 0, 99, 0, 7, da_message_bottom},
        {"FALSE", true, false, -1},
        {"FLOWED", false, false, 0, 99, 1 << content_mode_flowed},
        {"HTML", false, false, 0, 99, 1 << content_mode_html},
        {"HEADER", false, false, 0, 99, 1 << content_mode_appledouble, da_format_mime_header_set},
        {"K", false, false, 0, 99, 0, 7, da_message_keep},
        {"L", false, false, 0, 99, 0, 7, 7, false, 0, true},
        {"MACBINARY", false, false, 0, 99, 1 << content_mode_macbinary},
        {"MAILWORKS", false, false, 0, 99, 0, da_format_mailworks},
        {"MA", false, false, 0},
        {"MERGE", false, false, 0, 99, 0, 7, da_message_merge},
        {"MIME", false, false, 0, 99, 0, da_format_mime},
        {"PATHWORKS", false, false, 0, content_encoding_pathworks},
        {"PLAIN", false, false, 0, 99, 1 << content_mode_text},
        {"Q", false, false, 0, content_encoding_quoted_printable},
        {"RFC1154", false, false, 0, 99, 0, da_format_rfc1154},
        {"RECORD", false, false, 0, 99, 1 << content_mode_record},
        {"S", false, false, 0, 99, 1 << content_mode_applesingle},
        {"TEXT=72", false, false, 0, 99, 1 << content_mode_text, 7, 7, false, 72},
        {"TEXT", false, false, 0, 99, 1 << content_mode_text, 7, 7, false, 80},
        {"TEXT=wide", false, false, 0, 99, 1 << content_mode_text, 7, 7, false, 80},
        {"THROUGH", true, false, 0, 99, 0, 7, 7, true},
        {"TOP", false, false, 0, 99, 0, 7, da_message_top},
        {"U", false, false, 0, content_encoding_uuencode},
        {"X", false, false, -1},
        {"?", true, false, -1},
        // Whole results: elements at commas, blanks compressed, empty ones
        // skipped; N appended to a charset-conversion result.
        {"", true, true, -1},
        {"", false, true, 0},
        {"YES", true, true, 0},
        {"ALL", true, true, 1},
        {" all , ,  base64 ,  L", false, true, 1, content_encoding_base64, 0, 7, 7, false, 0, true},
        {"Y,C=nosuch", false, true, 0, 99, 0, 7, 7, false, 0, false, ""},
        {"Q,N", false, true, -1, content_encoding_quoted_printable},
    };
    // One message is opened for the whole table because the state needs a context; state and plan
    // themselves are new for each row, so no keyword affects the next row.
    begin("l");
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.text) + (k.charset ? " (charset)" : ""));
        wtend_state s{};
        s.context = c_;
        destination_plan p{};
        s.plan = &p;
        p.output_encoding = 99;
        p.output_format = static_cast<da_format>(7);
        p.wrap_length = 0;
        p.conversion_channel = channels_.get("disclaimer");
        p.conversion_channel_index = channel_ptr_to_index(p.conversion_channel);
        s.use_da_message_handling = static_cast<da_message_handling>(7);
        int32_t enable = 0;
        const vstring t = vs(k.text);
        // Whole results show how elements combine. \"Q,N\" keeps the encoding from Q and still
        // ends at -1 through N, while \"Y,C=nosuch\" stays at 0 but loses its channel. With
        // charset set, the appended N decides the empty result (-1), whereas YES and ALL still
        // give 0 and 1.
        if (k.whole) vorl::enqueue::read_conversion_result(&s, t, k.charset, &enable);
        else vorl::enqueue::read_conversion_element(&s, t, k.charset, &enable);
        EXPECT_EQ(enable, k.enable);
        EXPECT_EQ(p.output_encoding, k.encoding);
        EXPECT_EQ(p.output_modes, k.modes);
        EXPECT_EQ(p.output_format, k.format);
        EXPECT_EQ(s.use_da_message_handling, k.handling);
        EXPECT_EQ(s.da_brindle != 0, k.brindle);
        EXPECT_EQ(p.wrap_length, k.wrap);
        EXPECT_EQ(p.merge, k.merge);
        const mm_channel *want = *k.channel != '\0' ? channels_.get(k.channel) : nullptr;
        EXPECT_EQ(p.conversion_channel, want);
        // Pointer and index describe the same channel and have to change together.
        EXPECT_EQ(p.conversion_channel_index, want != nullptr ? channel_ptr_to_index(want) : 0);
    }
}

// Which queue receives the copy, and the probes and their readings on the
// way, over site-a's tables as the cases' source channels find them.
TEST_F(Destination, ProbesAndTheQueueThatReceivesTheCopy) {
    const int32_t conversions = mm_master_table->conversion_map_index, script = mm_master_table->script_map_index,
                  disclaimer = mm_master_table->disclaimer_map_index;
    // The expected winners below are worked out from these three indexes, so each table must
    // really be present; otherwise the comparison would name a channel for no reason.
    ASSERT_GT(conversions, 0);
    ASSERT_GT(script, 0);
    ASSERT_GT(disclaimer, 0);
    // All three on: the lowest index wins (conversion first, then script,
    // on equal indexes); conversion and script: script only when lower.
    const char *all_three = conversions <= script && conversions <= disclaimer ? "conversion"
                            : script <= disclaimer                            ? "script"
                                                                              : "disclaimer";
    // Conversion wins a tie here, so script needs a strictly lower index; with 5 and 5 the copy
    // goes to conversion, with script at 4 it goes to script.
    const char *pair = script < conversions ? "script" : "conversion";
    // A row's queue is l when no channel takes the copy. For tcp_intranet the result YES,C=nosuch
    // names a channel that does not exist, so conversion is disabled despite the YES. For the
    // source conversion the YES is also without effect, and the copy goes on to l and not back
    // into the conversion queue.
    struct Case {
        const char *source;
        const char *queue;
        Texts want;
    } cases[] = {
        {"tcp_local", "conversion",
         {"  Conversion mapping probe: IN-CHAN=tcp_local;OUT-CHAN=l;CONVERT\n",
          "    Probe matched and enabled conversion.\n", "    Conversion enabled; charset conversion disabled.\n",
          "  Script mapping probe: IN-CHAN=tcp_local;OUT-CHAN=l;SCRIPT\n",
          "  Disclaimer mapping probe: IN-CHAN=tcp_local;OUT-CHAN=l;DISCLAIMER\n"}},
        {"tcp_intranet", "l", {"    Probe matched and disabled conversion.\n"}},
        {"tcp_relay", "l",
         {"    Probe matched and disabled conversion.\n",
          "  Charset conversion mapping probe: IN-CHAN=tcp_relay;OUT-CHAN=l;CONVERT\n", "    Probe did not match.\n"}},
        {"tcp_submit", "disclaimer", {"    Probe matched and enabled conversion.\n"}},
        {"conversion", "l", {"    Probe matched and disabled conversion.\n"}},
        {"tcp_exp", "l",
         {"  Charset conversion mapping probe: IN-CHAN=tcp_exp;OUT-CHAN=l;CONVERT\n",
          "    Probe matched, charset conversion enabled.\n",
          "Disassembling message because: charset conversion turned on\n"}},
        {"tcp_imp", "l", {"    Probe matched, charset conversion disabled.\n"}},
        {"mailcrib", "script", {"    Probe matched and enabled the script channel.\n"}},
        {"p_fax", "l",
         {"    Message lines > MAXLINES (2).\n", "    MAXLINES or MAXBLOCKS exceeded, disabling script processing.\n",
          "    Probe matched and disabled the script channel.\n"}},
        {"dsmtp_out", "script", {"    Message lines < MAXLINES (100000).\n", "< MAXBLOCKS (100000).\n"}},
        {"tcp_staff", "l", {"> MAXBLOCKS (0).\n", "    MAXLINES or MAXBLOCKS exceeded, disabling script processing.\n"}},
        {"tcp_pct", "l",
         {"    Error: Script channel nosuch not found.\n", "    Warning: Invalid MAXLINES value (x), ignoring.\n",
          "    Warning: No value for MAXLINES keyword, ignoring.\n",
          "    Warning: Invalid SCRIPT mapping table keyword (MAX), ignoring.\n",
          "    Warning: Invalid SCRIPT mapping table keyword (ZOO), ignoring.\n",
          "    Probe matched and disabled the script channel.\n"}},
        {"uucp_bang", "disclaimer", {"    Probe matched and enabled the disclaimer channel.\n"}},
        {"tcp_rl", "script",
         {"    Disclaimer channel set to script.\n",
          "    Warning: Invalid DISCLAIMER mapping table keyword (MAXLINES=3), ignoring.\n",
          "    Probe matched and enabled the disclaimer channel.\n"}},
        {"lx", all_three, {"Conversion and script and disclaimer channels are enabled.\n"}},
        {"tcp_grey", pair, {"Both conversion and script channels are enabled.\n"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.source);
        Texts queues;
        // The address has to route to l, since all but one of the rows in kTables are written for
        // OUT-CHAN=l; the source channel alone then selects the row under test.
        const std::string out = submit(k.source, "a@site-a.example", kPlain, &queues);
        EXPECT_EQ(queues, Texts{k.queue}) << out;
        std::string missing;
        EXPECT_TRUE(has_all(out, k.want, &missing)) << "missing " << missing << " in\n" << out;
    }
}

// The reasons a message is taken apart for its destination, each in turn;
// the brindle mode takes it apart without a reason of its own.
TEST_F(Destination, ReasonsForTakingTheMessageApart) {
    // reason and analysed are separate because they can differ: the brindle row has no reason text
    // and is taken apart all the same, while the last row has neither and shows that a plain
    // message is left whole.
    struct Case {
        const char *message;
        void (*change)(mm_channel *l);
        int32_t miscellaneous;
        const char *reason;
        bool analysed;
    } cases[] = {
        {kEightBit, nullptr, 0, "8-bit characters in message", true},
        {kPlain, nullptr, 2, "service conversions turned on ", true},
        {kPlain, [](mm_channel *l) { l->rewriteinner = TRUE; }, 0, "inner channel keyword found", true},
        {kPlain, [](mm_channel *l) { l->innertrim = TRUE; }, 0, "innertrim channel keyword found", true},
        {kLongLine, [](mm_channel *l) { l->linelength = 20; }, 0, "message lines too long for destination channel", true},
        {kPlain, [](mm_channel *l) { l->brindle = TRUE; }, 0, nullptr, true},
        {kPlain, nullptr, 0, nullptr, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reason != nullptr ? k.reason : k.analysed ? "brindle" : "none");
        // The change is made on the live channel record before the submission, so the decision
        // during end sees it.
        if (k.change != nullptr) k.change(channels_.get("l"));
        Texts queues;
        const std::string out = submit("l", "a@site-a.example", k.message, &queues, k.miscellaneous);
        EXPECT_EQ(queues, Texts{"l"});
        if (k.reason == nullptr) {
            EXPECT_EQ(out.find("Disassembling message because: "), std::string::npos) << out;
        } else {
            // The newline is part of the match, so the reason must be the complete rest of the
            // line. This is why the text for service conversions carries its trailing blank.
            EXPECT_NE(out.find(std::string("Disassembling message because: ") + k.reason + "\n"), std::string::npos)
                << out;
        }
        // The analysis is recognised by its own debug line, not by the reason, which is what makes
        // the brindle row testable.
        EXPECT_EQ(out.find("describe_it: calling da_gmessage") != std::string::npos, k.analysed) << out;
        // Undoes this row's change so that the next row meets one reason at a time. validatelocal
        // is cleared after the restore, which could otherwise put its old value back.
        channels_.restore();
        channels_.get("l")->validatelocal = 0;
    }
}

// A message/partial part for a defragmenting destination goes to the
// defragmentation channel on the defragmentation host (or when none is
// named), and is decided like any other copy elsewhere.
TEST_F(Destination, PartialMessagesAndTheDefragmentationHost) {
    // remote.example is reached through tcp_local, so this is the destination that has to ask for
    // defragmentation.
    channels_.get("tcp_local")->defragment = TRUE;
    char host[255]{};
    // The buffer is zero-filled and one byte longer than the length passed, so the name is
    // terminated even if it fills all 254 characters.
    ASSERT_EQ(wkt_gethostname(host, 254), 0);
    std::string upper(host);
    // The upper-case name must count as this host, so the comparison has to ignore case. The cast
    // is needed because toupper is undefined for a negative char.
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string host;
        const char *queue;
        const char *want;
    } cases[] = {
        {"", "defragment", "  Partial message; conversions and scanning disabled.\n"},
        {upper, "defragment", "  Partial message; conversions and scanning disabled.\n"},
        {"elsewhere.invalid", "tcp_local", "  Conversion mapping probe: IN-CHAN=l;OUT-CHAN=tcp_local;CONVERT\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.host);
        // The master record is shared by the whole process; TearDown puts the field back after the
        // test.
        initstrings(&mm_master_table->defragment_host, k.host.c_str());
        Texts queues;
        const std::string out = submit("l", "someone@remote.example", kPartial, &queues);
        EXPECT_EQ(queues, Texts{k.queue});
        EXPECT_NE(out.find(k.want), std::string::npos) << out;
        // A fragment bound for the defragmentation channel must not be probed in any of the
        // mapping tables. In the third case the host does not match, and the ordinary probe for l
        // to tcp_local appears instead.
        if (std::string(k.queue) == "defragment") {
            EXPECT_EQ(out.find("mapping probe"), std::string::npos) << out;
        }
    }
}

// The discard channel and a SEND to the local channel are never probed;
// the original channel stands for the source in the probe when its flag
// is set.
TEST_F(Destination, DiscardLocalSendAndTheOriginalChannel) {
    // Index 2 is passed together with the record of l, and it is the index that leads to the
    // discard decision.
    std::string out = decide("tcp_local", "a@site-a.example", kPlain, "l", 2);
    EXPECT_NE(out.find("  Discarding message; conversions and scanning disabled.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("probe"), std::string::npos) << out;
    // The same source and destination go to the conversion channel in an ordinary submission, so
    // finding l here shows that the YES row was not consulted.
    EXPECT_EQ(c_->mm_real_channel, channels_.get("l"));
    EXPECT_FALSE(plan_.use_da_line_convert);
    forget_decision();

    // Set on the context before decide, and it has to survive the begin inside it. It stays in
    // force until it is set back to mail below.
    c_->mm_submit_type = mm_submit_send;
    out = decide("tcp_local", "a@site-a.example", kPlain, "l");
    EXPECT_NE(out.find("  Conversions mapping not checked; local send or no conversion channel.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  Script mapping not checked; local send or no script channel.\n"), std::string::npos);
    EXPECT_NE(out.find("  Disclaimer mapping not checked; local send or no disclaimer channel.\n"), std::string::npos);
    EXPECT_EQ(c_->mm_real_channel, channels_.get("l"));
    forget_decision();

    c_->mm_submit_type = mm_submit_mail;
    // kTables has no conversion row from l to l, so the conversion channel can be chosen here
    // solely because tcp_local takes the place of the source.
    original_ = channels_.get("tcp_local");
    out = decide("l", "a@site-a.example", kPlain, "l");
    EXPECT_NE(out.find("  Conversion mapping probe: IN-CHAN=tcp_local;OUT-CHAN=l;CONVERT\n"), std::string::npos) << out;
    EXPECT_EQ(c_->mm_real_channel, channels_.get("conversion"));
    EXPECT_EQ(c_->mm_real_channel_index, channel_ptr_to_index(channels_.get("conversion")));
    forget_decision();
}

// Per part, with charset conversion on: the new character set and
// encoding from the ";IN-CHARSET=" probe, the default character set for
// a plain text without one, none for a set this system does not know;
// no probe for other types.
TEST_F(Destination, CharacterSetsOfTheParts) {
    const std::string out = decide("tcp_exp", "a@site-a.example", kMultipart, "l");
    EXPECT_TRUE(c_->mm_convert_charset);
    EXPECT_TRUE(plan_.use_da_line_convert);
    EXPECT_TRUE(plan_.analysed);
    // Charset conversion is done on the way to the destination itself. With no CONVERSIONS row
    // from tcp_exp to l, the real channel stays l.
    EXPECT_EQ(c_->mm_real_channel, channels_.get("l"));
    EXPECT_NE(out.find("Checking CONVERSIONS file for (possible personal) RELABEL entries.\n"), std::string::npos);
    EXPECT_NE(out.find("Checking CONVERSIONS file for (possible personal) SERVICE entries.\n"), std::string::npos);
    std::vector<std::string> parts;
    // Each entry becomes one string, with an empty name where no set was chosen; that accounts for
    // the two blanks in \"text/html  - -1\". An index above 0 means the set is known.
    for (const da_describe *d = state_.describe_first; d != nullptr; d = d->next)
        parts.push_back(str(d->ctype) + "/" + str(d->csubtype) + " " + str(d->new_charset_name) + " " +
                        (d->new_charset_index > 0 ? "known" : "-") + " " + std::to_string(d->new_encoding));
    const std::string b64 = std::to_string(content_encoding_base64);
    // The iso-8859-1 part gets utf-8 and base64 from its row. The part without a set is probed as
    // us-ascii, the default given in decide, and gets iso-8859-1 with no encoding (-1). The koi8-r
    // part does match, but its target is unknown, so its name stays empty.
    EXPECT_EQ(parts, (Texts{"multipart/mixed  - -1", "text/plain utf-8 known " + b64, "text/plain iso-8859-1 known -1",
                            "text/plain  - -1", "text/html  - -1", "application/octet-stream  - -1"}))
        << out;

    // The next destination takes nothing of those targets: its copy goes
    // to the conversion channel, the 8-bit text analysed again without
    // charset conversion.
    mm_channel *lx = channels_.get("lx");
    // No forget_decision comes before this: the same state, plan and describe list are used again,
    // as for a second recipient channel of one message. The context's destination is set to match
    // the argument.
    c_->mm_destination_channel = lx;
    vorl::enqueue::decide_destination(&state_, lx, channel_ptr_to_index(lx));
    EXPECT_FALSE(c_->mm_convert_charset);
    EXPECT_TRUE(plan_.analysed);
    EXPECT_EQ(c_->mm_real_channel, channels_.get("conversion"));
    // utf-8, iso-8859-1 and base64 were set on these entries for l. If they survived, the copy for
    // lx would be converted by another destination's rules.
    for (const da_describe *d = state_.describe_first; d != nullptr; d = d->next) {
        EXPECT_EQ(d->new_charset_name.length, 0) << str(d->ctype);
        EXPECT_EQ(d->new_encoding, -1) << str(d->ctype);
    }
    forget_decision();
}

// The precedence on equal and different indexes of the mapping tables.
TEST_F(Destination, PrecedenceOfConversionScriptAndDisclaimer) {
    struct Case {
        // 1 means on, while 0 and -1 both mean not on. The last row shows that a channel which is
        // not on does not compete: script wins with index 9 although the other two have index 1.
        int32_t conversion, script, disclaimer;  // switches before
        // With all three on, 5, 5, 5 goes to conversion, 5, 4, 4 to script and 5, 6, 4 to
        // disclaimer: the lowest index wins, and a tie goes to the earlier of conversion, script
        // and disclaimer.
        int32_t ci, si, di;                      // table indexes
        const char *winner;
    } cases[] = {
        {1, 1, 1, 5, 5, 5, "conversion"}, {1, 1, 1, 5, 4, 4, "script"},   {1, 1, 1, 5, 6, 4, "disclaimer"},
        {1, 1, -1, 5, 5, 0, "conversion"}, {1, 1, -1, 5, 4, 0, "script"}, {1, -1, 1, 5, 0, 5, "conversion"},
        {1, -1, 1, 5, 0, 4, "disclaimer"}, {-1, 1, 1, 0, 5, 5, "script"}, {-1, 1, 1, 0, 5, 4, "disclaimer"},
        {0, 1, 0, 1, 9, 1, "script"},
    };
    begin("l");
    for (const Case &k : cases) {
        destination_plan p{};
        p.do_conversion = k.conversion, p.do_script = k.script, p.do_disclaimer = k.disclaimer;
        vorl::enqueue::settle_precedence(c_, &p, k.ci, k.si, k.di);
        // This picks the first switch still on and falls back to disclaimer, so it would hide a
        // second one left on, or none at all; the count below rules out both.
        const std::string got = p.do_conversion == 1 ? "conversion" : p.do_script == 1 ? "script" : "disclaimer";
        EXPECT_EQ(got, k.winner) << k.ci << " " << k.si << " " << k.di;
        EXPECT_EQ((p.do_conversion == 1) + (p.do_script == 1) + (p.do_disclaimer == 1), 1);
    }
}

}  // namespace
