// wadr_checks_test.cc - the checks a routed recipient passes on site-a
// before it is filed: every flag of an access answer on each of the four
// access mappings (a table of cases, run once per mapping), the probes
// byte for byte through entries that echo them, the detail file of a
// refusal and its unsafe names, the channel's own conditions, the
// per-user filters, SEND and SAML, and the existence of local users.
//
// The checks are called directly on a mailbox the case fills in, as
// routing leaves it, and a few refusals go through mmc_wadr to show the
// reply, the deferral and the notification entry; the installation's
// mapping file gets the entries the cases need in SetUp.  Sleeps go through a plugged sleep routine and
// operator messages to a catcher, so nothing waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "enqueue/wadr_checks_internal.h"
#include "enqueue/wadr_internal.h"
#include "support/msgfile_check.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/start.h"
#include "vorl/header/model.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"

namespace {

using vorl::enqueue::wadr_checks;
using vorl::enqueue::wadr_mailbox;
using vorl::test::str;
using vorl::test::vs;

// Each requested sleep lands here in hundredths of a second, in call order. run_flag clears it
// before a case, so what it copies out afterwards belongs to that case alone.
std::vector<unsigned int> slept;
void record_sleep(unsigned int hundredths) { slept.push_back(hundredths); }

// mmc_winit is handed the channel name as a blank-padded field of 32 characters. The name must not
// be longer than that: the subtraction is unsigned, and a longer name would ask for an enormous
// string.
std::string padded(const std::string &name) { return name + std::string(32 - name.size(), ' '); }

// The four mappings in their order: the name, the suffix of the case
// addresses, and whether the probe carries the original address.
struct Mapping {
    const char *name;
    const char *suffix;
    // When true, run_flag puts the case address in the original address and a neutral one in the
    // mailbox; when false, the other way round.
    bool original;
};
// GoogleTest finds this by argument lookup and prints the mapping's name for the parameter instead
// of its raw bytes.
void PrintTo(const Mapping &m, std::ostream *o) { *o << m.name; }
const Mapping kMappings[] = {{"ORIG_SEND_ACCESS", "os", true},
                             {"SEND_ACCESS", "s", false},
                             {"ORIG_MAIL_ACCESS", "om", true},
                             {"MAIL_ACCESS", "m", false}};

// What an answer left behind; the defaults are the state each case starts
// from.
struct Effects {
    // 1 is the state of a recipient that passed and 0 that of a refused one. The defaults below
    // must agree with what run_flag sets before its call to check, or every case would report a
    // difference.
    int32_t state = 1;
    std::string return_address = "given@site-a.example";
    std::string forced_sender;
    int32_t handling = 0;
    bool bitbucket = false;
    int32_t protocol_delay = 7;
    int32_t holdit = 0;
    std::string access_tag = "tag0";
    std::vector<std::string> header_lines;
    bool in_header = false;
    std::vector<unsigned int> sleeps;
    std::vector<std::string> operator_messages;
    // Counts the filters chained to the recipient, not the channel's filters in general.
    int filters = 0;
    // reply, text and status are filled from the call state only when this is set, so a passing
    // case keeps their empty defaults.
    error_types error = no_errors_yet;
    rp_replyval reply = 0;
    std::string text;
    std::string status;

    // All members are compared, so a case also fails on a side effect it did not list, such as a
    // delay that changed along with the access tag.
    bool operator==(const Effects &) const = default;
};

// GoogleTest uses this to show both sides when a case differs; without it the mismatch would
// appear as raw bytes.
std::ostream &operator<<(std::ostream &o, const Effects &e) {
    o << "{state=" << e.state << " ret=" << e.return_address << " forced=" << e.forced_sender
      << " handling=" << e.handling << " bitbucket=" << e.bitbucket << " delay=" << e.protocol_delay
      << " hold=" << e.holdit << " tag=" << e.access_tag << " in_header=" << e.in_header << " header=[";
    for (const auto &l : e.header_lines) o << "'" << l << "' ";
    o << "] sleeps=[";
    for (auto s : e.sleeps) o << s << " ";
    o << "] operator=[";
    for (const auto &m : e.operator_messages) o << "'" << m << "' ";
    return o << "] filters=" << e.filters << " error=" << e.error << " reply=" << e.reply << " '" << e.text << "' "
             << e.status << "}";
}

// Only the state and the four error fields move from their defaults. A refusal that also touched
// the return address, the tag or the channel therefore still fails the comparison.
Effects refused(error_types code, rp_replyval reply, const std::string &text, const std::string &status) {
    Effects e;
    e.state = 0;
    e.error = code;
    e.reply = reply;
    e.text = text;
    e.status = status;
    return e;
}

// Flag cases: an entry "*|<name>.<suffix>@flags.test  <answer>" in each
// mapping, and what it leaves behind.  @T@ is the installation's table
// directory.
struct FlagCase {
    const char *name;
    // Written as it stands in the mapping file: "|" parts the elements that the flags consume in
    // turn, and "$ " stands for a space, since a bare one would not belong to the answer.
    const char *answer;
    Effects expected;
};

// Builds an expectation as a difference from the starting state, so a case names just the fields
// its answer changes.
Effects with(std::function<void(Effects &)> f) {
    Effects e;
    f(e);
    return e;
}

// access_tables writes the mapping entries from this same list and the parameterised test reads
// its expectations from it, so an added case needs no second edit. The list is built once, on the
// first call.
const std::vector<FlagCase> &flag_cases() {
    static const std::vector<FlagCase> cases = {
        {"v", "$V", with([](Effects &e) { e.handling = 1; })},
        {"j", "new-ret@j.example$J", with([](Effects &e) { e.return_address = "new-ret@j.example"; })},
        {"k", "forced@k.example$K", with([](Effects &e) { e.forced_sender = "forced@k.example"; })},
        // J takes element 0 although the answer has none, so T reads 1.
        {"jt", "$J$T", with([](Effects &e) { e.access_tag = ""; })},
        {"jt2", "r@j.example|tag-b$j$t", with([](Effects &e) {
             e.return_address = "r@j.example";
             e.access_tag = "tag-b";
         })},
        {"ipass", "|root$I", {}},
        {"ifail", "no-such-group-q9|root$I", refused(permanent_failure, RP_NAUTH, "unknown host or domain", "5.7.1")},
        {"lt", "hello$ operator$<", with([](Effects &e) { e.operator_messages = {"hello operator"}; })},
        {"gtpass", "quiet|tag-g$>$T", with([](Effects &e) { e.access_tag = "tag-g"; })},
        {"gtfail", "loud$>$N", with([](Effects &e) {
             // The assignment replaces the whole record, so it has to come before the operator
             // message is added.
             e = refused(permanent_failure, RP_NAUTH, "unknown host or domain", "5.7.1");
             e.operator_messages = {"loud"};
         })},
        {"b", "$B", with([](Effects &e) { e.bitbucket = true; })},
        {"dneg", "-150$D", with([](Effects &e) { e.sleeps = {150}; })},
        {"dpos", "200$d", with([](Effects &e) {
             // A positive number both sleeps and becomes the protocol delay. The negative one in
             // the case above sleeps for its magnitude, 150, and leaves the delay at 7.
             e.sleeps = {200};
             e.protocol_delay = 200;
         })},
        // The number reader refuses the most negative number: nothing sleeps.
        {"dmin", "-2147483648$D", {}},
        {"h", "$H", with([](Effects &e) { e.holdit = 1; })},
        {"p", "$p", with([](Effects &e) { e.holdit = 2; })},
        {"q", "$Q", with([](Effects &e) { e.holdit = 6; })},
        {"t", "tag-t$T", with([](Effects &e) { e.access_tag = "tag-t"; })},
        {"a", "X-Access:$ yes$A", with([](Effects &e) {
             // The "$ " in the answer has become a plain space in the header line.
             e.header_lines = {"X-Access: yes"};
             e.in_header = true;
         })},
        // A takes its element also when it is empty.
        {"aempty", "|deny$ text$A$N", refused(permanent_failure, RP_NAUTH, "deny text", "5.7.1")},
        {"n", "$N", refused(permanent_failure, RP_NAUTH, "unknown host or domain", "5.7.1")},
        {"f", "$f", refused(permanent_failure, RP_NAUTH, "unknown host or domain", "5.7.1")},
        {"nx", "4.2.1|busy$ now$X$N", refused(temporary_failure, RP_AGN, "busy now", "4.2.1")},
        {"nxbad", "nonsense|text$ here$X$N", refused(permanent_failure, RP_NAUTH, "text here", "5.7.1")},
        // X is upper case only: the status stays 5.7.1 and the text is element 0.
        {"nxlow", "4.2.1|lower$ x$x$N", refused(permanent_failure, RP_NAUTH, "4.2.1", "5.7.1")},
        {"paren", "5.7.1|see$ the$ reasons|@T@/reasons.txt$X$N$(",
         refused(permanent_failure, RP_NAUTH, "see the reasons", "5.7.1")},
        {"s", "file:@T@/channel.filter$S", with([](Effects &e) { e.filters = 1; })},
        {"sbad", "file:@T@/bad.filter$s", refused(sieve_syntax, RP_AGN, "Filter syntax error", "4.7.1")},
        // A store URL names the filter beside the user's profile file.
        {"sstore", "mailcrib:joe$S", with([](Effects &e) { e.filters = 1; })},
        // A link that names itself cannot be opened: an access error always
        // takes the failure path, which defers it.
        {"sloop", "file:@T@/loop.filter$S", with([](Effects &e) {
             // refused sets the state to 0, so the deferred state must be assigned after it.
             e = refused(sieve_access, RP_AGN, "Filter access error", "4.7.1");
             e.state = vorl::enqueue::kWadrDeferredGood;
         })},
    };
    return cases;
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty, because find would then match at every
// position and the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The echo entries: each field of the probe comes back in the error text,
// joined by "/" (a "|" would end the text).
std::string echo_entries(const Mapping &m) {
    // For suffix "s" the second entry comes out as "*|*|*|echo.s*  $N$0/$1/$2/echo.s$3": three
    // leading fields, then the address, whose tail after the key is wildcard 3.
    const std::string s = m.suffix;
    // The two mail mappings have six fields before the address and the two send mappings three,
    // which sets both the number of wildcards and the numbering of the last one.
    const bool mail = s == "om" || s == "m";
    std::string fields = mail ? "*|*|*|*|*|*|" : "*|*|*|";
    const int n = mail ? 6 : 3;
    std::string joined;
    for (int i = 0; i < n; ++i) joined += "$" + std::to_string(i) + "/";
    const std::string key = "echo." + s;
    // With ACCESS_ORCPT the probe has one field more.
    const std::string last = "$" + std::to_string(n);
    // The entry with the additional field stands first. A "*" can match across a "|", so the
    // shorter pattern would also accept the longer probe, and the "|" it brought along would then
    // end the error text early.
    return "  " + fields + key + "*|*  $N" + joined + key + last + "/$" + std::to_string(n + 1) + "\n" + "  " + fields +
           key + "*  $N" + joined + key + last + "\n";
}

std::string access_tables(const std::string &table_dir) {
    std::string out;
    for (const Mapping &m : kMappings) {
        out += std::string(m.name) + "\n" + echo_entries(m);
        // Wildcard 0 is everything before the address and wildcard 1 the text between "hdr" and
        // ".s", so the sender's own characters end up in the header line.
        if (std::string(m.suffix) == "s") out += "  *|hdr*.s@flags.test  X-Access:$ $1$A\n";
        for (const FlagCase &f : flag_cases())
            out += "  *|" + std::string(f.name) + "." + m.suffix + "@flags.test  " +
                   replace_all(f.answer, "@T@", table_dir) + "\n";
        out += "\n";
    }
    return out;
}

// Shares one installation, one open context and one set of call structures among the helpers. A
// case calls route, adjusts what route filled in, calls check and then reads the result from
// state_, m_, cur_ and c_.
class Checks : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        // The site's file is edited rather than replaced, so mappings other than the access ones
        // stay as the installation has them.
        std::string mappings = vorl::test::read_file(inst_.table() + "/mappings");
        // The newlines on both sides make these whole-line matches; otherwise a search for
        // SEND_ACCESS would also hit a heading like ORIG_SEND_ACCESS.
        const size_t from = mappings.find("\nSEND_ACCESS\n"), to = mappings.find("\nPORT_ACCESS\n");
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        // Starts behind the newline at from and runs through the one at to, so PORT_ACCESS still
        // begins a line of its own.
        mappings.erase(from + 1, to - from);
        const size_t mail = mappings.find("\nMAIL_ACCESS\n");
        ASSERT_NE(mail, std::string::npos);
        // Takes out the existing heading, so that the MAIL_ACCESS appended by access_tables does
        // not make the name appear twice.
        mappings.erase(mail + 1, std::strlen("MAIL_ACCESS\n"));
        mappings += "\n" + access_tables(inst_.table());
        inst_.write_table("mappings", mappings);
        // The block is never closed and the test has no arguments, which gives the "sbad" case its
        // syntax error.
        inst_.write_table("bad.filter", "if header :is {\n");
        inst_.write_table("reasons.txt", "You are not on the list.\nAsk the list owner.\n");
        // The link's target is its own name, so opening it fails however often it is followed.
        // This is the access error of the "sloop" case, as opposed to a file that is merely
        // absent.
        ASSERT_EQ(symlink("loop.filter", (inst_.table() + "/loop.filter").c_str()), 0);
        // The directories are the first letters of the user name, j/o/e, and the filter takes the
        // user's name with the ending .filter. The "sstore" case reaches it through mailcrib:joe.
        const std::string store_filter = inst_.profiles() + "/default/j/o/e/joe.filter";
        std::filesystem::create_directories(inst_.profiles() + "/default/j/o/e");
        std::filesystem::copy_file(inst_.table() + "/channel.filter", store_filter);
        ASSERT_TRUE(vorl::test::start_configuration());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        vstring r = vs("a@site-a.example"), none{};
        // Opens a message from a@site-a.example with tcp_local as its source channel, which is why
        // the echoed probes name tcp_local.
        ASSERT_EQ(mmc_winit(c_, padded("tcp_local").c_str(), &r, &none), RP_OK);
        // The size limits are looked at only when an envelope is being added, as the
        // NoEnvelopeNoChannelChecks row shows.
        c_->mm_add_envelope = 1;
        // Copied after the configuration has started, so TearDown puts back the site's own
        // settings and not an empty record.
        saved_master_ = *mm_master_table;
        os_environment.centi_sleep_routine = record_sleep;
        slept.clear();
        state_.context = c_;
    }
    void TearDown() override {
        os_environment.centi_sleep_routine = nullptr;
        // Channel records and the master record outlive a single case's changes, so they are put
        // back from the copies before the context is closed.
        for (auto &[ch, record] : saved_channels_) *ch = record;
        *mm_master_table = saved_master_;
        mmc_sbend(&c_);
    }

    // A channel record the case may change.
    mm_channel *channel(const char *name) {
        mm_channel *ch = mm_lookup_channel(name);
        EXPECT_NE(ch, nullptr) << name;
        // try_emplace keeps the first copy. Later calls for the same channel may find it already
        // changed, and saving it again would lose the original values.
        if (ch != nullptr) saved_channels_.try_emplace(ch, *ch);
        return ch;
    }
    // local_channel_index counts from 1 while the table is indexed from 0.
    mm_channel *local() { return &mm_master_table->channel_table[mm_master_table->local_channel_index - 1]; }

    // A fresh call state, parse state, characteristics and mailbox: the
    // address routed to the channel, vouched for by the source channel.
    void route(const std::string &address, const char *to, const std::string &orig = "orig@o.example") {
        state_ = wadr_state{};
        // The line above wiped the context pointer too, so it has to be set again.
        state_.context = c_;
        initstrings(&state_.orig_address, orig.c_str());
        state_.orig_channel = mm_lookup_channel("tcp_intranet");
        parse_ = wadr_parse_state{};
        // Read from the context on each call, so a case that changes the source channel first gets
        // the new channel as the one vouching for the address.
        parse_.auth_channel = c_->mm_source_channel;
        parse_.auth_level = 1;
        memset(&cur_, 0, sizeof cur_);
        // The type is a fixed-width, blank-filled field and not a terminated string. All blanks
        // mean no type, and the zeros left by memset would not be the same thing.
        memset(cur_.orig_adr_type, ' ', sizeof cur_.orig_adr_type);
        cur_.delivery_receipt = MM_RECEIPT_DEFAULT;
        m_ = wadr_mailbox{};
        m_.channel = mm_lookup_channel(to);
        ASSERT_NE(m_.channel, nullptr) << to;
        // The mailbox has its own copy, so a case may switch it after route without touching the
        // channel record.
        m_.localbehavior = m_.channel->localbehavior;
        // Passed with its length because one case has a NUL inside the address, where a C string
        // would stop.
        initstring(&m_.address, address.data(), static_cast<int32_t>(address.size()));
        // The last "@" divides the address, so one inside a local part stays there. With no "@"
        // the whole address becomes the mailbox and the host is empty.
        const std::string mailbox = address.substr(0, address.rfind('@'));
        initstring(&m_.mailbox, mailbox.data(), static_cast<int32_t>(mailbox.size()));
        const std::string host = address.rfind('@') == std::string::npos ? "" : address.substr(address.rfind('@') + 1);
        initstrings(&m_.route1, host.c_str());
        initstrings(&m_.route2, host.c_str());
    }
    void check() { wadr_checks(&state_, &parse_, &m_, &cur_); }

    // The failure left in the call state: code, reply, text, status.
    std::string failure() const {
        if (state_.error_type == no_errors_yet) return "passed";
        const mm_status_value &s = state_.error_status_value;
        return std::to_string(state_.error_type) + " " + std::to_string(state_.error_value) + " " +
               str(state_.error_status_comment) + " " + std::to_string(s.class_) + "." + std::to_string(s.subject) +
               "." + std::to_string(s.detail);
    }
    // Must build the same layout as failure, since the two strings are compared directly: error
    // code, reply value, text and dotted status, parted by single spaces.
    static std::string failure_of(error_types code, rp_replyval reply, const std::string &text,
                                  const std::string &status) {
        return std::to_string(code) + " " + std::to_string(reply) + " " + text + " " + status;
    }

    std::vector<std::string> header_lines() const {
        std::vector<std::string> lines;
        // The context holds two headers; mm_writewhich tells which is being written, and any value
        // but 1 selects the first.
        const int32_t w = c_->mm_writewhich == 1 ? 1 : 0;
        for (const he_line_buffer *l = c_->mm_message_header[w][he_weave_first]; l != nullptr; l = l->lwnex)
            if (l->ltext.length > 0) lines.push_back(str(l->ltext));
        return lines;
    }

    // One flag case on one mapping.
    Effects run_flag(const Mapping &map, const char *name) {
        const std::string address = std::string(name) + "." + map.suffix + "@flags.test";
        if (map.original) route("dest@flags.test", "tcp_relay", address);
        else route(address, "tcp_relay");
        initstrings(&c_->mm_return_address, "given@site-a.example");
        c_->mm_forced_sender.length = 0;
        c_->mm_handling = 0;
        c_->mm_protocol_delay = 7;
        initstrings(&c_->mm_access_tag, "tag0");
        const int32_t w = c_->mm_writewhich == 1 ? 1 : 0;
        // Cleared so that a 1 afterwards can only come from the answer under test.
        c_->mm_in_place[w] = 0;
        // Header lines pile up in the shared context, so the ones already present are noted and
        // left out of the result later.
        const std::vector<std::string> before = header_lines();
        slept.clear();
        // Throws away operator messages of earlier cases; the drain after the checks then returns
        // this case's alone.
        catcher_.drain();
        check();
        Effects e;
        e.state = m_.processing_state;
        e.return_address = str(c_->mm_return_address);
        e.forced_sender = str(c_->mm_forced_sender);
        e.handling = c_->mm_handling;
        // The bit bucket is the first record of the channel table, and an answer with B moves the
        // mailbox to it.
        e.bitbucket = m_.channel == &mm_master_table->channel_table[0];
        e.protocol_delay = c_->mm_protocol_delay;
        e.holdit = cur_.holdit;
        e.access_tag = str(c_->mm_access_tag);
        const std::vector<std::string> after = header_lines();
        // Drops as many lines from the front as were there before. The min keeps the iterator
        // inside the list should it have become shorter.
        e.header_lines.assign(after.begin() + static_cast<long>(std::min(before.size(), after.size())), after.end());
        e.in_header = c_->mm_in_place[w] == 1;
        e.sleeps = slept;
        for (const std::string &d : catcher_.drain()) {
            const std::string prefix = "%VORL-W-";
            // Cuts off everything through the first ">". If there is none, npos + 1 wraps to 0 and
            // the whole message is kept.
            const std::string t = d.substr(d.find('>') + 1);
            // A message without the expected prefix is marked instead of dropped, so it shows up
            // in the failed comparison.
            e.operator_messages.push_back(t.rfind(prefix, 0) == 0 ? t.substr(prefix.size()) : "unprefixed: " + t);
        }
        // cur_ was zeroed by route, so the chain holds just the filters this recipient was given.
        for (const mm_sieve *s = cur_.sieve; s != nullptr; s = s->next) ++e.filters;
        e.error = state_.error_type;
        if (e.error != no_errors_yet) {
            e.reply = state_.error_value;
            e.text = str(state_.error_status_comment);
            const mm_status_value &s = state_.error_status_value;
            e.status = std::to_string(s.class_) + "." + std::to_string(s.subject) + "." + std::to_string(s.detail);
        }
        return e;
    }

    // The error text an echo entry gives for the mailbox.
    std::string echo(const std::string &address, const char *to = "l") {
        route(address, to, address);
        check();
        EXPECT_EQ(m_.processing_state, 0) << address;
        return str(state_.error_status_comment);
    }

    vorl::test::Installation inst_;
    vorl::test::OperatorCatcher catcher_;
    mm_context *c_ = nullptr;
    mm_master_record saved_master_{};
    // The original record of each channel obtained through channel(), keyed by its address in the
    // table. Tests driven by rows copy these back before every row, and TearDown does so at the
    // end.
    std::map<mm_channel *, mm_channel> saved_channels_;
    wadr_state state_{};
    wadr_parse_state parse_{};
    mm_wadr_characteristics cur_{};
    wadr_mailbox m_{};
};

// ---- the access answers ----

class AccessFlags : public Checks, public ::testing::WithParamInterface<Mapping> {};

// Runs the whole list for one mapping. The trace names mapping and case, because a failed
// comparison does not end the loop.
TEST_P(AccessFlags, EachFlagTakesItsElementsInTheTableOrder) {
    const Mapping &map = GetParam();
    for (const FlagCase &k : flag_cases()) {
        SCOPED_TRACE(std::string(map.name) + " " + k.name);
        EXPECT_EQ(run_flag(map, k.name), k.expected);
    }
}

// The suffix becomes the last part of the test name, as in
// FourMappings/AccessFlags.EachFlagTakesItsElementsInTheTableOrder/os.
INSTANTIATE_TEST_SUITE_P(FourMappings, AccessFlags, ::testing::ValuesIn(kMappings),
                         [](const auto &info) { return std::string(info.param.suffix); });

TEST_F(Checks, DelayOnANonSmtpSourceSetsTheDelayWithoutSleeping) {
    // Set before run_flag, whose call to route copies the source channel into the parse state. The
    // same answer does sleep for 200 when the source is tcp_local.
    c_->mm_source_channel = mm_lookup_channel("l");
    Effects e = run_flag(kMappings[1], "dpos");
    EXPECT_TRUE(e.sleeps.empty());
    EXPECT_EQ(e.protocol_delay, 200);
}

TEST_F(Checks, AHeaderLineFromTheProbeStaysOneLine) {
    // The element carries text from the address, as a sender may choose it.
    const std::string address = std::string("hdr\rX-Bad: 1\nX-Worse: 2") + '\0' + "z.s@flags.test";
    route(address, "tcp_relay");
    check();
    EXPECT_EQ(m_.processing_state, 1);
    // The space after the colon and the CR come out as one space, and the LF and the NUL as one
    // space each, so X-Bad and X-Worse remain text inside X-Access.
    EXPECT_EQ(header_lines(), std::vector<std::string>({"X-Access: X-Bad: 1 X-Worse: 2 z"}));
}

// Both return addresses, the tag and the log fields get distinct values, so an echo shows which
// one the probe took. The tag stands directly before the first field with no separator, hence
// "tag1tcp_local" and "tag1tr".
TEST_F(Checks, ProbesByteForByte) {
    initstrings(&c_->mm_access_tag, "tag1");
    initstrings(&c_->mm_log_misc.transportinfo, "tr");
    initstrings(&c_->mm_log_misc.applicationinfo, "ap");
    initstrings(&c_->mm_return_address, "given@r.example");
    initstrings(&c_->mm_mapped_return_address, "mapped@r.example");
    c_->mm_submit_type = mm_submit_saml;
    struct Row {
        int32_t use_orig_return;
        int32_t orcpt;
        // An empty type leaves the field blank and the probe ends in the bare address; "rfc822"
        // puts "rfc822;" before it.
        const char *type;
        const char *address;
        std::string expected;
    };
    const Row rows[] = {
        {0, 0, "", "echo.os@x.example", "tag1tcp_local/mapped@r.example/tcp_intranet/echo.os@x.example"},
        {1, 0, "", "echo.os@x.example", "tag1tcp_local/given@r.example/tcp_intranet/echo.os@x.example"},
        {1, 0, "", "echo.s@x.example", "tag1tcp_local/mapped@r.example/l/echo.s@x.example"},
        {2, 0, "", "echo.s@x.example", "tag1tcp_local/given@r.example/l/echo.s@x.example"},
        {3, 0, "", "echo.om@x.example", "tag1tr/ap/SAML/tcp_local/mapped@r.example/tcp_intranet/echo.om@x.example"},
        {4, 0, "", "echo.om@x.example", "tag1tr/ap/SAML/tcp_local/given@r.example/tcp_intranet/echo.om@x.example"},
        {7, 0, "", "echo.m@x.example", "tag1tr/ap/SAML/tcp_local/mapped@r.example/l/echo.m@x.example"},
        {8, 0, "", "echo.m@x.example", "tag1tr/ap/SAML/tcp_local/given@r.example/l/echo.m@x.example"},
        {0, 1, "", "echo.s@x.example", "tag1tcp_local/mapped@r.example/l/echo.s@x.example/orcpt@o.example"},
        {0, 1, "rfc822", "echo.s@x.example",
         "tag1tcp_local/mapped@r.example/l/echo.s@x.example/rfc822;orcpt@o.example"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.expected);
        mm_master_table->use_orig_return = r.use_orig_return;
        mm_master_table->access_orcpt = r.orcpt;
        // The address is both mailbox and original address, and its suffix decides which mapping
        // answers. The channel field tells them apart: the original mappings report tcp_intranet,
        // the others l.
        route(r.address, "l", r.address);
        // Written over the blanks without a terminator, so the rest of the field stays
        // blank-filled. It must follow route, which clears cur_.
        memcpy(cur_.orig_adr_type, r.type, strlen(r.type));
        initstrings(&cur_.original_address, "orcpt@o.example");
        // SAML to the local channel is refused after the mappings: keep it
        // out of the way.
        channel("l")->validatelocal = 0;
        check();
        EXPECT_EQ(m_.processing_state, 0);
        EXPECT_EQ(str(state_.error_status_comment), r.expected);
    }
}

TEST_F(Checks, EachProbeCountsOneLookupAndASpentBudgetFails) {
    route("nothing@flags.test", "tcp_relay");
    check();
    // No entry matches this address, so each of the four mappings is asked once.
    EXPECT_EQ(state_.lookups, 4);
    EXPECT_EQ(m_.processing_state, 1);
    route("nothing@flags.test", "tcp_relay");
    // Set after route, which zeroes the counter. With the budget already used up, the recipient
    // gets a temporary failure instead of passing unchecked.
    state_.lookups = vorl::enqueue::kWadrLookupBudget;
    check();
    EXPECT_EQ(m_.processing_state, 0);
    EXPECT_EQ(failure(), failure_of(alias_temp, RP_AGN, "temporary error returned by alias expansion", "4.0.0"));
}

TEST_F(Checks, KeepOrderModeAsksNoMapping) {
    c_->mm_keep_order = TRUE;
    // SEND_ACCESS would refuse this address through the "n" case, so passing proves that the
    // mapping was not consulted.
    route("n.s@flags.test", "tcp_relay");
    check();
    EXPECT_EQ(m_.processing_state, 1);
    EXPECT_EQ(state_.lookups, 0);
}

TEST_F(Checks, AForcedBitBucketIsTheProbedChannel) {
    c_->mm_force_bitbucket = TRUE;
    initstrings(&c_->mm_mapped_return_address, "mapped@r.example");
    route("echo.s@x.example", "tcp_relay");
    check();
    // The mailbox was routed to tcp_relay, yet the probe names bitbucket. No access tag is set
    // here, so the text starts with the source channel.
    EXPECT_EQ(str(state_.error_status_comment), "tcp_local/mapped@r.example/bitbucket/echo.s@x.example");
}

// ---- the detail file of a refusal ----

std::vector<std::string> lines_of(bigvstringl *chain) {
    std::vector<std::string> out;
    for (const bigvstringl *n = chain; n != nullptr; n = n->link) {
        EXPECT_EQ(n->index, nullptr);
        out.push_back(str(n->val));
    }
    dispose_bigvstringl_list(&chain);
    return out;
}

// A name that is refused or cannot be read gives an empty list and no error, so each such case
// expects no lines at all.
TEST_F(Checks, DetailFilesAreReadOnlyWhenSafe) {
    const vorl::test::TempDir d;
    // Mixes a CR LF ending, a plain LF and a last line with no ending; all three must come back
    // without their line ends.
    const std::string good = d.write("reasons.txt", "first line\r\nsecond line\nno line end");
    ASSERT_EQ(symlink(good.c_str(), d.file("link.txt").c_str()), 0);
    d.write("sub/other.txt", "other\n");
    // Nothing ever writes to this pipe, so a reader that opened it in the ordinary blocking way
    // would hang the test.
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    std::string many;
    // Goes 50 lines past the limit, so that the cut can be seen.
    for (int i = 1; i <= vorl::enqueue::kAccessDetailLines + 50; ++i) many += "line " + std::to_string(i) + "\n";
    d.write("many.txt", many);
    inst_.write_table("table_reasons.txt", "from the table\n");
    auto lines = [](const std::string &name) {
        vstring v = vs(name);
        return lines_of(vorl::enqueue::access_detail_lines(&v));
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(lines(good), L({"first line", "second line", "no line end"}));
    EXPECT_EQ(lines("VORL_TABLE:table_reasons.txt"), L({"from the table"}));
    EXPECT_EQ(lines(d.file("link.txt")), L());
    EXPECT_EQ(lines(d.file("sub")), L());
    EXPECT_EQ(lines(d.file("fifo")), L());
    // Resolves to the very file that was read above; it is the ".." in the name that gets it
    // refused.
    EXPECT_EQ(lines(d.file("sub/../reasons.txt")), L());
    EXPECT_EQ(lines(d.file("missing.txt")), L());
    EXPECT_EQ(lines(""), L());
    d.write("long.txt", std::string(20000, 'x') + "\nafter\n");
    // The long line is cut at the capacity and its remainder dropped, not carried over into a
    // second line, so "after" comes next.
    EXPECT_EQ(lines(d.file("long.txt")), L({std::string(BIGVSTRING_CAPACITY, 'x'), "after"}));
    const L bounded = lines(d.file("many.txt"));
    ASSERT_EQ(bounded.size(), static_cast<size_t>(vorl::enqueue::kAccessDetailLines));
    EXPECT_EQ(bounded.back(), "line " + std::to_string(vorl::enqueue::kAccessDetailLines));
}

// ---- the channel's own conditions ----

struct ChannelRow {
    const char *name;
    const char *channel;
    std::string address;
    // Runs after route, so it may change the mailbox and parse state as well as the channel; null
    // when the row needs no changes.
    std::function<void()> setup;
    std::string expected;  // "passed" or the failure
};

// Each refusal is paired with a neighbouring row that differs in one condition and passes, which
// pins down where the check applies.
TEST_F(Checks, ChannelConditions) {
    const std::string alias = failure_of(unknown_alias, 218, "unknown or illegal alias", "5.1.1");
    const std::string eight =
        failure_of(syntax_8bit, 197, "syntax error; address cannot contain 8bit characters", "5.1.3");
    const std::string blocks = failure_of(block_over, 216, "channel size limit exceeded", "5.2.3");
    const std::string lines = failure_of(line_over, 216, "channel line limit exceeded", "5.2.3");
    const std::string illegal = failure_of(local_illegal, 197, "invalid material in localpart of address", "5.1.3");
    // Bit 1 forbids a "|" in the local part and bit 4 a leading "-". The rows use 5 to set both
    // and either bit alone to show that the other test is then off.
    auto restrict = [](int32_t bits) { mm_master_table->mailer_configuration.format_restrictions = bits; };
    // The format restrictions apply only to a mailbox with this set; BarWithoutLocalPartSemantics
    // leaves it alone and passes with both bits on.
    auto local_part = [this] { m_.localbehavior = 1; };
    // Level 1 lifts the "|" restriction and level 0 does not, while a leading "-" is accepted from
    // the local channel even at level 0.
    auto vouched_by_local = [this](int32_t level) {
        parse_.auth_channel = local();
        parse_.auth_level = level;
    };
    const ChannelRow rows[] = {
        {"ViaAliasReachedDirectly", "tcp_relay", "x@relay.site-a.example",
         [this] { channel("tcp_relay")->via_alias = TRUE; }, alias},
        {"ViaAliasThroughAnAlias", "tcp_relay", "x@relay.site-a.example",
         [this] {
             channel("tcp_relay")->via_alias = TRUE;
             // The same channel setting as in the row above; only having come through an alias
             // makes the difference.
             parse_.via_alias = TRUE;
         },
         "passed"},
        {"EightBitToSmtp", "tcp_relay", "j\xe9@relay.site-a.example", nullptr, eight},
        {"EightBitElsewhere", "tcp_relay", "j\xe9@relay.site-a.example",
         [this] { channel("tcp_relay")->smtp = 0; }, "passed"},
        {"BlockLimitBelowTheSize", "tcp_relay", "x@relay.site-a.example",
         [this] {
             channel("tcp_relay")->blocklimit = 10;
             c_->mm_expectedblocks = 11;
         },
         blocks},
        {"BlockLimitAtTheSize", "tcp_relay", "x@relay.site-a.example",
         [this] {
             // The limit itself is allowed: 11 blocks against 11 pass, and 11 against 10 in the
             // row above are refused.
             channel("tcp_relay")->blocklimit = 11;
             c_->mm_expectedblocks = 11;
         },
         "passed"},
        {"LineLimitBelowTheSize", "tcp_relay", "x@relay.site-a.example",
         [this] {
             channel("tcp_relay")->linelimit = 5;
             c_->mm_expectedlines = 6;
         },
         lines},
        {"NoEnvelopeNoChannelChecks", "tcp_relay", "x@relay.site-a.example",
         [this] {
             channel("tcp_relay")->blocklimit = 10;
             c_->mm_expectedblocks = 11;
             c_->mm_add_envelope = 0;
         },
         "passed"},
        {"BarFromTheSource", "tcp_relay", "a|b@relay.site-a.example",
         [=] {
             restrict(1);
             local_part();
         },
         illegal},
        {"BarVouchedByTheLocalChannel", "tcp_relay", "a|b@relay.site-a.example",
         [=] {
             restrict(1);
             local_part();
             vouched_by_local(1);
         },
         "passed"},
        {"BarFromAFileOfTheLocalChannel", "tcp_relay", "a|b@relay.site-a.example",
         [=] {
             restrict(1);
             local_part();
             vouched_by_local(0);
         },
         illegal},
        {"BarUnrestricted", "tcp_relay", "a|b@relay.site-a.example",
         [=] {
             restrict(4);
             local_part();
         },
         "passed"},
        {"BarWithoutLocalPartSemantics", "tcp_relay", "a|b@relay.site-a.example", [=] { restrict(5); },
         "passed"},
        {"LeadingSubaddress", "tcp_relay", "-sub@relay.site-a.example",
         [=] {
             restrict(4);
             local_part();
         },
         illegal},
        {"LeadingSubaddressAfterAQuote", "tcp_relay", "\"-sub\"@relay.site-a.example",
         [=] {
             // The opening quote does not hide the "-", which still counts as leading.
             restrict(4);
             local_part();
         },
         illegal},
        {"LeadingSubaddressFromALocalFile", "tcp_relay", "-sub@relay.site-a.example",
         [=] {
             restrict(4);
             local_part();
             vouched_by_local(0);
         },
         "passed"},
        {"InnerSubaddress", "tcp_relay", "a-sub@relay.site-a.example",
         [=] {
             // Both restrictions are on, yet a "-" that is not at the start is accepted.
             restrict(5);
             local_part();
         },
         "passed"},
        {"LeadingSubaddressUnrestricted", "tcp_relay", "-sub@relay.site-a.example",
         [=] {
             restrict(1);
             local_part();
         },
         "passed"},
    };
    for (const ChannelRow &r : rows) {
        SCOPED_TRACE(r.name);
        mm_master_table->mailer_configuration.format_restrictions = 0;
        c_->mm_expectedblocks = c_->mm_expectedlines = 0;
        c_->mm_add_envelope = 1;
        // Channel records go back before route, because route copies localbehavior from the record
        // into the mailbox.
        for (auto &[ch, record] : saved_channels_) *ch = record;
        route(r.address, r.channel);
        // Comes last before the checks: route has just rebuilt the state that some rows change
        // here.
        if (r.setup) r.setup();
        check();
        EXPECT_EQ(failure(), r.expected);
        EXPECT_EQ(m_.processing_state, r.expected == "passed" ? 1 : 0);
    }
}

// ---- per-user filters ----

TEST_F(Checks, UserFiltersOfTheDestinationChannel) {
    // Lies where tcp_filtered finds the filter of the user "broken".
    inst_.write_table("filters/broken.filter", "if header :is {\n");
    auto filters = [&](const std::string &address) {
        route(address, "tcp_filtered");
        check();
        int n = 0;
        for (const mm_sieve *s = cur_.sieve; s != nullptr; s = s->next) ++n;
        return n;
    };
    EXPECT_EQ(filters("joe@filtered.site-a.example"), 2);     // the channel's and joe's
    EXPECT_EQ(failure(), "passed");
    EXPECT_EQ(filters("nobody@filtered.site-a.example"), 1);  // no file of the user's
    EXPECT_EQ(failure(), "passed");
    // The channel's own filter is already in the chain; the user's fails to parse and is not
    // added, and the recipient gets a temporary failure.
    EXPECT_EQ(filters("broken@filtered.site-a.example"), 1);
    EXPECT_EQ(failure(), failure_of(sieve_syntax, RP_AGN, "Filter syntax error", "4.7.1"));
    EXPECT_EQ(m_.processing_state, 0);
    c_->mm_keep_order = TRUE;
    // In keep-order mode not even the channel's filter is attached, although joe had two above.
    EXPECT_EQ(filters("joe@filtered.site-a.example"), 0);
}

// ---- SEND and SAML ----

TEST_F(Checks, SendAndSamlNeedAChannelThatCanTakeThem) {
    const std::string refused = failure_of(send_unknown_error, 195, "do not know how to SEND/SAML", "5.5.5");
    struct Row {
        int32_t submit_type;
        const char *channel;
        int32_t smtp;          // -1: the channel's own
        // The marker is -2 and not -1, so that a row could still set -1 as a real value.
        int32_t validatelocal; // -2: the channel's own
        std::string expected;
    };
    const Row rows[] = {
        {mm_submit_send, "tcp_relay", -1, -2, "passed"},
        {mm_submit_send, "tcp_relay", 0, -2, refused},
        {mm_submit_saml, "tcp_relay", 0, -2, refused},
        {mm_submit_soml, "tcp_relay", 0, -2, "passed"},
        {mm_submit_mail, "tcp_relay", 0, -2, "passed"},
        {mm_submit_send, "tcp_relay", 5, -2, refused},
        {mm_submit_send, "tcp_relay", 8, -2, refused},
        {mm_submit_send, "tcp_relay", 4, -2, "passed"},
        {mm_submit_send, "l", -1, 2, refused},
        {mm_submit_saml, "l", -1, 1, "passed"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.channel) + " " + std::to_string(r.submit_type) + " " + std::to_string(r.smtp) + " " +
                     std::to_string(r.validatelocal));
        // Rows override the same channel in turn. Without this, a row marked as keeping the
        // channel's own value would inherit the previous row's.
        for (auto &[ch, record] : saved_channels_) *ch = record;
        mm_channel *ch = channel(r.channel);
        if (r.smtp >= 0) ch->smtp = r.smtp;
        if (r.validatelocal >= -1) ch->validatelocal = r.validatelocal;
        c_->mm_submit_type = r.submit_type;
        route("root@somewhere.example", r.channel);
        check();
        EXPECT_EQ(failure(), r.expected);
    }
}

// ---- user existence ----

TEST_F(Checks, LocalUsersByTheChannelsMode) {
    const std::string unknown = failure_of(unknown_user, 218, "unknown or illegal user", "5.1.1");
    struct Row {
        // "root-detail" passes because the part after the "-" is not counted as the user's name.
        // The "no-such-user" name must not exist on the machine running the test.
        const char *mailbox;
        const char *channel;
        int32_t validatelocal;
        bool check_local;
        int32_t picky;
        int32_t submit_type;
        std::string expected;
    };
    const Row rows[] = {
        {"root", "l", 1, true, 0, mm_submit_mail, "passed"},
        {"root-detail", "l", 1, true, 0, mm_submit_mail, "passed"},
        {"no-such-user-q7", "l", 1, true, 0, mm_submit_mail, unknown},
        {"no-such-user-q7", "l", 1, false, 0, mm_submit_mail, "passed"},
        {"no-such-user-q7", "l", 1, false, 1, mm_submit_mail, unknown},
        {"no-such-user-q7", "l", 1, false, 0, mm_submit_send, unknown},
        {"no-such-user-q7", "l", 0, true, 0, mm_submit_mail, "passed"},
        {"no-such-user-q7", "tcp_relay", 1, false, 0, mm_submit_mail, unknown},
        // The store's check: no such store account either.
        {"no-such-user-q7", "l", 3, true, 0, mm_submit_mail, unknown},
        {"no-such-user-q7", "l", 4, true, 0, mm_submit_mail, unknown},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.mailbox) + " " + r.channel + " " + std::to_string(r.validatelocal) + " " +
                     std::to_string(r.check_local) + " " + std::to_string(r.picky) + " " +
                     std::to_string(r.submit_type));
        channel(r.channel)->validatelocal = r.validatelocal;
        c_->mm_wadr_picky = r.picky;
        c_->mm_submit_type = r.submit_type;
        route(std::string(r.mailbox) + "@site-a.example", r.channel);
        // Has to follow route, which zeroes cur_.
        cur_.check_local = r.check_local;
        check();
        EXPECT_EQ(failure(), r.expected);
    }
}

// Store accounts written from the profile format (tests/peers/
// store_writer.py): one that may receive, one flagged against new mail,
// one at its quota (site-a refuses over-quota users).
TEST_F(Checks, StoreUsersFlaggedOverQuotaOrDefault) {
    ASSERT_EQ(MAILCRIB_init(0, nullptr, "test", 4), MAILCRIB_OK);
    std::string json = "{\"profiles\": [";
    for (const auto &[user, extra] : std::vector<std::pair<std::string, std::string>>{
             {"john", ""},
             {"dis", ", \"flags\": 2"},
             {"full", ", \"quota\": 100, \"refs\": [{\"size\": 100, \"created\": 1000, \"flags\": 0, "
                      "\"uidl\": \"AAAA\", \"filename\": \"M000000001abc000001\"}]"}}) {
        vstring path{};
        // The library itself works out where each user's profile belongs, so the files written by
        // the script are the ones the checks will look up.
        ASSERT_EQ(MAILCRIB_user_to_file(nullptr, 0, user.data(), static_cast<int32_t>(user.size()), &path, nullptr),
                  MAILCRIB_OK);
        // The comma is left out only for the first entry, when the text still ends in the opening
        // bracket.
        json += std::string(json.back() == '[' ? "" : ", ") + "{\"path\": \"" + str(path) +
                "\", \"username\": \"" + user + "\"" + extra + "}";
    }
    vorl::test::TempDir dir;
    const std::string spec = dir.write("profiles.json", json + "]}");
    int status = -1;
    const std::string out = vorl::test::run_command(
        "/usr/bin/python3 " + vorl::test::shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/store_writer.py") +
            " profile " + vorl::test::shell_quote(spec) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    const std::string unknown = failure_of(unknown_user, 218, "unknown or illegal user", "5.1.1");
    const struct {
        const char *mailbox;
        // "default" is expected to be an unknown user like "nobody", even though the store uses
        // that word in its paths.
        std::string expected;  // the failure, or its code alone
    } rows[] = {
        {"john", "passed"},
        {"john+tag", "passed"},
        {"dis", std::to_string(disabled_user)},
        {"full", std::to_string(over_quota)},
        {"default", unknown},
        {"nobody", unknown},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mailbox);
        channel("l")->validatelocal = 3;
        route(std::string(r.mailbox) + "@site-a.example", "l");
        cur_.check_local = true;
        check();
        const std::string got = failure();
        // An expectation without a space is just an error code, so only the first word of the
        // failure is compared; "passed" also has no space and must be matched whole.
        if (r.expected.find(' ') == std::string::npos && r.expected != "passed")
            EXPECT_EQ(got.substr(0, got.find(' ')), r.expected) << got;
        else
            EXPECT_EQ(got, r.expected);
    }
    MAILCRIB_end();
}

// ---- through the recipient intake ----

struct Reply {
    rp_replyval value;
    std::string text;
    // The status packed into one number, the class times 1000000 plus the subject times 1000 plus
    // the detail: 5.7.1 becomes 5007001.
    int32_t os_val1;
    bool operator==(const Reply &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Reply &r) {
    return o << r.value << " '" << r.text << "' " << r.os_val1;
}

class ChecksThroughIntake : public Checks {
  protected:
    Reply add(const std::string &address) {
        vstring a = vs(address), none{};
        // mmc_wadr returns RP_OK even for a recipient that is refused. The verdict has to be
        // fetched with mmc_rrply, which is where the returned fields come from.
        EXPECT_EQ(mmc_wadr(c_, &none, &a), RP_OK);
        rp_bufstruct r{};
        mmc_rrply(c_, &r);
        return {r.rp_val, str(r.rp_line), r.os_val1};
    }
    int deferred() const {
        int n = 0;
        for (const mm_address *a = c_->mm_wadr_deferred; a != nullptr; a = a->link) ++n;
        return n;
    }
};

TEST_F(ChecksThroughIntake, RefusalsReplyOrDeferByThePickyBits) {
    // With no picky bits set the refusal goes straight into the reply, with the address appended
    // to the text, and nothing is deferred.
    EXPECT_EQ(add("n.s@flags.test"), (Reply{RP_NAUTH, "unknown host or domain: n.s@flags.test", 5007001}));
    EXPECT_EQ(add("nx.s@flags.test"), (Reply{RP_AGN, "busy now: nx.s@flags.test", 4002001}));
    EXPECT_EQ(deferred(), 0);
    // Either bit alone is enough to defer a temporary failure. Each pass compares with its own
    // earlier count, as the deferred list grows from one pass to the next.
    for (int32_t picky : {2, 4}) {
        SCOPED_TRACE(picky);
        c_->mm_wadr_picky = picky;
        const int before = deferred();
        add("nx.s@flags.test");
        EXPECT_EQ(deferred(), before + 1);
    }
    // A deferred recipient is not reported as failed, so no notification entry may have been made.
    EXPECT_EQ(c_->mm_notary_recipients, nullptr);
}

TEST_F(ChecksThroughIntake, ANotificationCarriesTheDetailLines) {
    // The same value that deferred a temporary failure above turns this permanent one into a
    // notification entry.
    c_->mm_wadr_picky = 2;
    add("paren.s@flags.test");
    const mm_notary *n = c_->mm_notary_recipients;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(str(n->val), "paren.s@flags.test");
    EXPECT_EQ(str(n->status_comment->val), "see the reasons");
    EXPECT_EQ(n->return_, 0);
    std::vector<std::string> lines;
    for (const bigvstringl *l = n->detail; l != nullptr; l = l->link) lines.push_back(str(l->val));
    // The text comes from reasons.txt, named by the third element of the "paren" answer.
    EXPECT_EQ(lines, std::vector<std::string>({"You are not on the list.", "Ask the list owner."}));
}

TEST_F(ChecksThroughIntake, SizeLimitEntriesReturnTheHeaderOnly) {
    c_->mm_wadr_picky = 2;
    // far.example is routed to tcp_local, so the limit is set on that channel: 11 expected blocks
    // exceed 10.
    channel("tcp_local")->blocklimit = 10;
    c_->mm_expectedblocks = 11;
    add("someone@far.example");
    const mm_notary *n = c_->mm_notary_recipients;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(str(n->status_comment->val), "channel size limit exceeded");
    // The access refusal in the test above leaves 0 here. A message refused for its size gets 1,
    // so that the notification does not carry the oversized content back.
    EXPECT_EQ(n->return_, 1);
}

}  // namespace
