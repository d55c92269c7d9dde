// from_access_test.cc - what the from_access answer does to the message
// being started: each flag taking its elements in the fixed order, the
// operator messages (read back at the catcher), the sleep of an SMTP
// source (through a plugged sleep routine: nothing waits), the header line
// an A element adds (always exactly one), and the refusals with and
// without a status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "util/charset.h"
#include "vorl/address/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/header/model.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// Kept at namespace scope because the plugged routine is a plain function that takes only the
// duration and has no way to reach the fixture. SetUp empties it, so one case never sees the
// sleeps of another.
std::vector<unsigned int> slept;

void record_sleep(unsigned int hundredths) { slept.push_back(hundredths); }

// What a walk left behind.  The defaults are the context as each case
// starts it.
struct Effects {
    std::string return_address = "given@site-a.example";
    // Stays empty unless K is among the flags: J alone replaces only the return address, K alone
    // only this field.
    std::string forced_sender = "";
    int32_t handling = 0;
    bool bitbucket = false;
    int32_t protocol_delay = 0;
    int32_t holdit = 0;
    // walk() starts the context with this same 4, so the two must change together. The Q case
    // expects 12, which shows the flag being added to the bits already there (4 + 8) and not
    // replacing them.
    int32_t delivery_flags = 4;
    std::string access_tag = "";
    std::vector<std::string> header_lines = {};
    std::vector<unsigned int> sleeps = {};
    std::vector<std::string> operator_messages = {};
    // A refusal comes back as RP_AOK; its actual code, text and status are in the reply fields
    // below.
    rp_replyval result = RP_OK;
    rp_replyval reply = RP_OK;  // with the text and status below, when refused
    std::string reply_text = "";
    // The three-part status packed into one number, major * 1000000 + middle * 1000 + last: 5.7.9
    // gives 5007009 and 4.2.1 gives 4002001. Refusals without a usable status expect 5007001.
    int32_t os_val1 = 0;

    // Comparing all members means a case also checks the effects it does not name: a field left at
    // its default asserts that the walk did not touch it.
    bool operator==(const Effects &) const = default;
};

// GoogleTest finds this through the argument's namespace and prints both sides of a failed
// comparison with it, so a field added to Effects should be added here too.
std::ostream &operator<<(std::ostream &o, const Effects &e) {
    o << "{ret=" << e.return_address << " forced=" << e.forced_sender << " handling=" << e.handling
      << " bitbucket=" << e.bitbucket << " delay=" << e.protocol_delay << " hold=" << e.holdit
      << " dflags=" << e.delivery_flags << " tag=" << e.access_tag << " header=[";
    for (const auto &l : e.header_lines) o << "'" << l << "' ";
    o << "] sleeps=[";
    for (auto s : e.sleeps) o << s << " ";
    o << "] operator=[";
    for (const auto &m : e.operator_messages) o << "'" << m << "' ";
    return o << "] result=" << e.result << " reply=" << e.reply << " '" << e.reply_text << "' " << e.os_val1 << "}";
}

struct Case {
    const char *name;
    // A std::string and not a const char *, because one case has a NUL inside its text and passes
    // the length, 43, explicitly. There CR, LF and NUL each become one space, which is why two
    // spaces follow "X-Access: a".
    std::string result;  // the answer's text
    // X counts only in upper case: with "FX" the element 4.2.1 is taken as the status, with "fx"
    // it becomes the reply text.
    const char *flags;
    // Decides whether D sleeps: 250 from tcp_local sleeps and sets the delay, while from l it only
    // sets the delay.
    const char *source;  // the source channel
    Effects expected;
};

class FromAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.start_site_a());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        os_environment.centi_sleep_routine = record_sleep;
        slept.clear();
    }
    void TearDown() override {
        // os_environment outlives the fixture, so the recorder has to be unplugged or later tests
        // would go on using it.
        os_environment.centi_sleep_routine = nullptr;
        mmc_sbend(&c_);
    }

    // Puts the context into the state the Effects defaults describe, runs the answer once, then
    // copies out everything the cases compare.
    Effects walk(const Case &k) {
        c_->mm_source_channel = mm_lookup_channel(k.source);
        initstrings(&c_->mm_return_address, "given@site-a.example");
        c_->mm_delivery_flags = 4;
        vstring result = vs(k.result);
        const charset flags = vorl::charset_of(k.flags);
        Effects e;
        e.result = mmc_from_access_result(c_, &result, &flags);
        e.return_address = str(c_->mm_return_address);
        e.forced_sender = str(c_->mm_forced_sender);
        e.handling = c_->mm_handling;
        e.bitbucket = c_->mm_force_bitbucket != FALSE;
        e.protocol_delay = c_->mm_protocol_delay;
        e.holdit = c_->mm_holdit;
        e.delivery_flags = c_->mm_delivery_flags;
        e.access_tag = str(c_->mm_access_tag);
        // A parse opens with one empty line in front of its lines.
        for (const he_line_buffer *l = c_->mm_message_header[0][he_weave_first]; l != nullptr; l = l->lwnex)
            if (l->ltext.length > 0) e.header_lines.push_back(str(l->ltext));
        e.sleeps = slept;
        // "<PRI>", the operator prefix, the text.
        for (const std::string &d : catcher_.drain()) {
            const std::string prefix = "%VORL-W-";
            // Without a '>' find gives npos, and npos + 1 wraps to 0, so the whole datagram is
            // kept.
            const std::string t = d.substr(d.find('>') + 1);
            // A message lacking the prefix is kept and marked, so it shows up as a mismatch
            // instead of being dropped.
            e.operator_messages.push_back(t.rfind(prefix, 0) == 0 ? t.substr(prefix.size()) : "unprefixed: " + t);
        }
        // Only a refusal leaves a reply to read; on a pass the reply fields keep their defaults.
        if (e.result != RP_OK) {
            rp_bufstruct r{};
            mmc_rrply(c_, &r);
            e.reply = r.rp_val;
            e.reply_text = str(r.rp_line);
            e.os_val1 = r.os_val1;
        }
        return e;
    }

    vorl::test::Installation inst_;
    vorl::test::OperatorCatcher catcher_;
    mm_context *c_ = nullptr;
};

const Case kCases[] = {
    {"JAndKShareOneElement", "new@x.example|tag-1", "JKT", "tcp_local",
     {.return_address = "new@x.example", .forced_sender = "new@x.example", .access_tag = "tag-1"}},
    {"JOnAMissingElement", "", "jt", "tcp_local", {}},
    {"KAloneLeavesTheReturnAddress", "boss@x.example", "K", "tcp_local", {.forced_sender = "boss@x.example"}},
    {"IWithBothPassesAndTakesTwo", "someone||hello", "I<", "tcp_local", {.operator_messages = {"hello"}}},
    {"IWithOneElementTakesNone", "someone", "I<", "tcp_local", {.operator_messages = {"someone"}}},
    {"IUnknownGroupRefuses", "someone|no_such_group_q2|group refused", "I>", "tcp_local",
     {.operator_messages = {"group refused"},
      .result = RP_AOK,
      .reply = RP_NAUTH,
      .reply_text = "Initial access check failure",
      .os_val1 = 5007001}},
    {"GreaterThanOnAPassIsSilentButTakesItsElement", "quiet|tag-2", ">T", "tcp_local", {.access_tag = "tag-2"}},
    {"GreaterThanOnARefusal", "told", ">F", "tcp_local",
     {.operator_messages = {"told"},
      .result = RP_AOK,
      .reply = RP_NAUTH,
      .reply_text = "Initial access check failure",
      .os_val1 = 5007001}},
    {"VAndB", "", "vB", "tcp_local", {.handling = 1, .bitbucket = true}},
    {"DOnSmtpSleepsAndSetsTheDelay", "250", "D", "tcp_local", {.protocol_delay = 250, .sleeps = {250}}},
    {"DNegativeOnlySleeps", "-30", "d", "tcp_local", {.sleeps = {30}}},
    {"DOnAnotherSourceOnlySetsTheDelay", "250", "D", "l", {.protocol_delay = 250}},
    {"DZeroNeitherSleeps", "0|tag-3", "DT", "tcp_local", {.access_tag = "tag-3"}},
    {"DNotANumberStillTakesItsElement", "soon|tag-4", "DT", "tcp_local", {.access_tag = "tag-4"}},
    {"AAddsOneHeaderLine", "X-Access: checked", "A", "tcp_local", {.header_lines = {"X-Access: checked"}}},
    {"AWithLineEndsStaysOneLine", std::string("X-Access: a\r\nBcc: evil@x.example\nX-Two: b\0c", 43), "a",
     "tcp_local", {.header_lines = {"X-Access: a  Bcc: evil@x.example X-Two: b c"}}},
    {"AEmptyAddsNothing", "|tag-5", "AT", "tcp_local", {.access_tag = "tag-5"}},
    {"HoldFlags", "", "HP", "tcp_local", {.holdit = 3}},
    {"QHoldsAndSetsTheDeliveryFlag", "", "q", "tcp_local", {.holdit = 2, .delivery_flags = 12}},
    {"TMissingEmptiesTheTag", "", "T", "tcp_local", {}},
    {"FWithoutX", "", "F", "tcp_local",
     {.result = RP_AOK, .reply = RP_NAUTH, .reply_text = "Initial access check failure", .os_val1 = 5007001}},
    {"FWithXTemporary", "4.2.1", "FX", "tcp_local",
     {.result = RP_AOK, .reply = RP_AGN, .reply_text = "Initial access check failure", .os_val1 = 4002001}},
    {"NWithXAndText", "5.7.9|Go away", "nX", "tcp_local",
     {.result = RP_AOK, .reply = RP_NAUTH, .reply_text = "Go away", .os_val1 = 5007009}},
    {"LowerXIsNoStatus", "4.2.1", "fx", "tcp_local",
     {.result = RP_AOK, .reply = RP_NAUTH, .reply_text = "4.2.1", .os_val1 = 5007001}},
    {"XWithAMalformedStatus", "4.2|Nope", "FX", "tcp_local",
     {.result = RP_AOK, .reply = RP_NAUTH, .reply_text = "Nope", .os_val1 = 5007001}},
    {"EveryFlagInOrder", "a@x.example|someone||note|7|X-Seen: yes|tag-6|4.7.0|Later", "JI<DATFX", "tcp_local",
     {.return_address = "a@x.example",
      .protocol_delay = 7,
      .access_tag = "tag-6",
      .header_lines = {"X-Seen: yes"},
      .sleeps = {7},
      .operator_messages = {"note"},
      .result = RP_AOK,
      .reply = RP_AGN,
      .reply_text = "Later",
      .os_val1 = 4007000}},
};

class FromAccessCases : public FromAccess, public ::testing::WithParamInterface<Case> {};

TEST_P(FromAccessCases, Walk) {
    // Stops here if the catcher did not come up, since every expected operator message would
    // otherwise be reported as a mismatch.
    ASSERT_TRUE(catcher_.ok());
    const Case &k = GetParam();
    EXPECT_EQ(walk(k), k.expected);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Elements, FromAccessCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
