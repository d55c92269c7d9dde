// vacation_decision_test.cc - the vacation notice decision on site-a: the
// refusals in their order with their debug lines, the test of whether the
// message names the user (To, Cc, Bcc, subaddresses, other domains,
// groups, :addresses) against a model of RFC 5230's rule for personal
// messages written here, with the dialect's differences recorded per row;
// and the exceptions file: value patterns without regard to case,
// existence entries, contradictory files, Return-path against the
// envelope sender, include files and comments, long values, a file that
// appears after the first decision, and the table shared by threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sieve/filter_run_kit.h"
#include "sieve/vac_exceptions.h"
#include "support/filter_message.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

namespace fs = std::filesystem;

// ---- an independent model of RFC 5230 section 4.5 (and the List-*
// header rule of section 4.6) ----

std::string lower(std::string s) {
    // tolower is defined only for EOF and values of unsigned char, so a byte above 0x7F in a
    // signed char has to pass through the cast first.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    // Both searches fail together on an empty or all-blank string, so testing a alone is enough.
    // For "  a b " a is 2 and b is 4, and substr(2, 3) gives "a b".
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The header fields of a raw message, unfolded: (lower-case name, value).
std::vector<std::pair<std::string, std::string>> fields_of(const std::string &raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    // Lines are cut at a bare LF and a CR is not stripped, so the raw texts given to the model
    // must end their lines in "\n" alone. Otherwise the empty line before the body would hold a CR
    // and not end the loop.
    while (at < raw.size()) {
        size_t eol = raw.find('\n', at);
        std::string line = raw.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? raw.size() : eol + 1;
        if (line.empty()) break;
        // A folded line joins the value before it with one blank, so an address list spread over
        // lines is parsed as a whole. With no field before it, the line goes on to the colon test
        // like any other.
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().second += " " + trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    return out;
}

// The addr-specs of an address-list value (RFC 5322 section 3.4):
// comments dropped, groups opened by ':' and closed by ';', items split
// at commas outside quotes and angle brackets, a bracketed address taken
// without its route.
std::vector<std::string> addr_specs(const std::string &value) {
    std::vector<std::string> out;
    std::string item;
    bool quoted = false, angle = false;
    int comment = 0;
    // Closes the item gathered so far. Clearing it here lets each separator start afresh, and an
    // empty item, as after a trailing comma or a group's ';', adds nothing.
    auto finish = [&] {
        std::string t = trim(item);
        item.clear();
        size_t lt = t.find('<');
        if (lt != std::string::npos) {
            size_t gt = t.find('>', lt);
            t = t.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
            size_t route = t.find(':');
            if (route != std::string::npos) t = t.substr(route + 1);
        }
        t = trim(t);
        if (!t.empty()) out.push_back(t);
    };
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (comment > 0) {
            // Parentheses nest, so a depth is kept and not a flag: "(a(b)c)" goes through 1, 2, 1
            // and 0, and only at 0 is text gathered again.
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
            continue;
        }
        if (quoted) {
            // Inside quotes separators are plain text. A backslash takes the next character along
            // with it, so that an escaped quote does not end the string.
            item += c;
            if (c == '\\' && i + 1 < value.size()) item += value[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        // There is no continue here: the opening quote falls through to the end of the loop and is
        // kept in the item, as the closing one is.
        if (c == '"') quoted = true;
        if (c == '(') { ++comment; continue; }
        if (c == '<') angle = true;
        if (c == '>') angle = false;
        if (!angle && c == ':') { item.clear(); continue; }  // a group's phrase
        if (!angle && (c == ',' || c == ';')) { finish(); continue; }
        item += c;
    }
    // The last address has no separator after it and would be lost without this call.
    finish();
    return out;
}

// A recipient's addresses as an implementation knows them: the address
// itself and its subaddressed forms (RFC 5233: local-part "-" detail), and
// the :addresses values.
struct RfcRecipient {
    std::string address;  // "user@site-a.example"
    std::vector<std::string> addresses;

    // An :addresses value must equal the whole address apart from case, with no subaddress cut
    // off. Only the user's own address is compared after the detail is removed.
    bool owns(const std::string &spec) const {
        std::string s = lower(spec);
        for (const auto &a : addresses)
            if (s == lower(a)) return true;
        // The domain is split off before the hyphen is looked for, since "site-a.example" has one
        // itself. "user-travel@site-a.example" becomes "user" plus "@site-a.example"; domain keeps
        // its '@', so the two parts join directly.
        size_t at = s.rfind('@');
        if (at == std::string::npos) return false;
        std::string local = s.substr(0, at), domain = s.substr(at);
        size_t detail = local.find('-');
        // The cut is at the first hyphen, so address must have none in its local part, or no spec
        // could equal it.
        if (detail != std::string::npos) local = local.substr(0, detail);
        return local + domain == lower(address);
    }
    // Section 4.5: respond only when a To, Cc, Bcc, Resent-To, Resent-Cc
    // or Resent-Bcc line holds an address of the user; section 4.6: not
    // to messages with List-* header fields.
    bool would_respond(const std::string &raw) const {
        static const std::vector<std::string> kFields = {"to", "cc", "bcc", "resent-to", "resent-cc", "resent-bcc"};
        static const std::vector<std::string> kLists = {"list-id", "list-help", "list-subscribe", "list-unsubscribe",
                                                        "list-post", "list-owner", "list-archive"};
        // A match does not end the loop, because a List- field further down still has to turn the
        // answer into false, wherever it stands among the header lines.
        bool named = false;
        for (const auto &[name, value] : fields_of(raw)) {
            if (std::find(kLists.begin(), kLists.end(), name) != kLists.end()) return false;
            if (std::find(kFields.begin(), kFields.end(), name) == kFields.end()) continue;
            for (const auto &spec : addr_specs(value)) named = named || owns(spec);
        }
        return named;
    }
};

// ---- the decision on site-a ----

// A vacation action with a subject, a text and :addresses values.
class Vacation {
  public:
    // The defaults matter to the history: two decisions made with Vacation() carry the same
    // subject and text, so the second counts as a repeat of the first.
    explicit Vacation(const std::vector<std::string> &addresses = {}, const std::string &subject = "Away") {
        vac_.atext = nullptr;
        vac_.stext = vs(subject);
        vac_.days = 7;
        vac_.addresses = nullptr;
        vac_.mime = FALSE;
        for (const auto &a : addresses) {
            // Each node goes in at the head, so the finished list holds the addresses in the
            // reverse of the order given.
            vstringl *node = nullptr;
            new_vstringl_cache(&node);
            node->link = vac_.addresses;
            node->prev = nullptr;
            node->index = nullptr;
            node->val = vs(a);
            vac_.addresses = node;
        }
        text_ = big("I am away until Monday.");
        new_bigvstringl_cache(&vac_.atext);
        vac_.atext->link = nullptr;
        vac_.atext->prev = nullptr;
        vac_.atext->index = nullptr;
        vac_.atext->val = text_;
    }
    ~Vacation() {
        dispose_vstringl_list(&vac_.addresses);
        dispose_bigvstringl_list(&vac_.atext);
    }
    // The destructor disposes both lists, so a copy would dispose the same nodes a second time.
    Vacation(const Vacation &) = delete;
    Vacation &operator=(const Vacation &) = delete;
    const mm_vacation *get() const { return &vac_; }

  private:
    mm_vacation vac_{};
    bigvstring text_;
};

// One decision's arguments beside the message.
struct Ask {
    std::string sender = "friend@elsewhere.example";
    std::string filter;  // the filter path; a fresh one per decision when empty
    bool system_filter = false;
    int32_t nflags = 0;
    std::string mailbox = "user";
};

// Each test starts and ends its own configuration. The loaded exceptions table hangs on
// mm_master_table and outlives a single decision, so a test that changes the file in midcourse has
// to go through exceptions() to have it read.
class VacationDecision : public ::testing::Test {
  protected:
    void SetUp() override {
        // Values inherited from the environment the tests run in must not reach the configuration,
        // so both variables go before anything is laid out.
        unsetenv("VORL_CONFIG_DATA");
        unsetenv("VORL_VACATION_EXCEPTIONS_FILE");
        // Threads share the string, header and address caches.
        posix_mutexes::plug();
        inst_.lay_site_a();
        // SetUp only names this file and makes its directory. The content comes from the tests,
        // and a decision made with no file there goes on as if there were no exceptions.
        exceptions_ = inst_.root() + "/vacation/exceptions";
        fs::create_directories(inst_.root() + "/vacation");
        fs::create_directories(inst_.root() + "/filters");  // where the history files lie
        // The tailor setting has to be in place before the configuration starts two lines below.
        inst_.set_tailor("VORL_VACATION_EXCEPTIONS_FILE", exceptions_);
        ASSERT_TRUE(start_configuration());
    }
    void TearDown() override {
        // The reverse of SetUp: the mutexes stay plugged until mm_end has finished with what they
        // guard.
        mm_end(TRUE);
        posix_mutexes::unplug();
    }

    // Writes the exceptions file and forgets a table loaded from an
    // earlier one.
    void exceptions(const std::string &text) {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // any decision can read it. Opening it also truncates, so nothing of an earlier file
        // remains.
        std::ofstream(exceptions_) << text;
        // Disposing sets the pointer to null, and a null table is what makes the next decision
        // read the file.
        vorl::sieve::vac_dispose_exceptions(&mm_master_table->vac_exceptions);
    }

    // A decision; *debug receives the debug lines when given.
    int32_t decide(const std::string &raw, const Ask &ask = {}, const Vacation &vac = Vacation(),
                   std::vector<std::string> *debug = nullptr, const std::string &return_address = "") {
        FilterMessage message(raw, return_address);
        // The history remembers by filter path who was told. A new path for each call, f1, f2 and
        // so on, keeps an earlier notice from turning an expected 1 into 0; tests of the history
        // itself set ask.filter to a fixed path.
        const std::string filter = ask.filter.empty() ? inst_.root() + "/filters/f" + std::to_string(++count_) : ask.filter;
        const vstring mailbox = vs(ask.mailbox);
        // No test expects -100, so a result that was not set by the call shows up as a failure.
        int32_t result = -100;
        std::string text = debug_output_of([&] {
            result = vacation_notice_required(message.context(), ask.sender.data(),
                                              static_cast<int32_t>(ask.sender.size()), filter.data(),
                                              static_cast<int32_t>(filter.size()), ask.system_filter ? TRUE : FALSE,
                                              ask.nflags, vac.get(), &mailbox, 2);
        });
        // Empty lines at the end are dropped so that debug.back() is the last line with text,
        // which the tests of refusals compare. The vector is replaced on each call, not added to.
        if (debug != nullptr) {
            *debug = unstamped_lines(text);
            while (!debug->empty() && debug->back().empty()) debug->pop_back();
        }
        return result;
    }

    Installation inst_;
    std::string exceptions_;
    int count_ = 0;
};

const std::string kToUser = "From: friend@elsewhere.example\nTo: user@site-a.example\nSubject: hi\n\nbody\n";

// site-a's own exceptions file: list and bulk mail, automatic replies and
// the mailer daemon get no notice; a plain message does.
TEST_F(VacationDecision, SiteAExceptionsFile) {
    // The file is read from site-a's table directory and written out again as the test's own, so
    // its real entries are tried through the same path as the made-up ones.
    const std::string site = read_file(inst_.table() + "/vacation_exceptions");
    ASSERT_FALSE(site.empty());
    exceptions(site);
    const std::string head = "From: friend@elsewhere.example\nTo: user@site-a.example\n";
    struct Row {
        std::string extra, return_address;
        int32_t expected;
    } rows[] = {
        {"", "", 1},
        {"Precedence: Bulk\n", "", 0},
        {"Precedence: first-class\n", "", 1},
        {"List-Id: <dev.lists.example>\n", "", 0},
        {"Auto-Submitted: auto-replied\n", "", 0},
        {"Auto-Submitted: no\n", "", 1},
        {"", "MAILER-DAEMON@relay.example", 0},
    };
    // The default Ask gives each row a path of its own, so the rows that expect 1 do not depend on
    // the ones before them, though sender and text are the same throughout.
    for (const Row &r : rows)
        EXPECT_EQ(decide(head + r.extra + "Subject: hi\n\nbody\n", Ask(), Vacation(), nullptr, r.return_address),
                  r.expected)
            << r.extra << r.return_address;
}
// Used both as a whole line, when the history refuses, and as the start of a line that goes on
// with ": " and a reason. The two leading blanks are part of the debug line.
const std::string kNotSending = "  not sending vacation notice";

TEST_F(VacationDecision, SiteAGivesTheSubaddressCharacterAndTheLocalHost) {
    // The address tests below rest on these values: the model cuts the detail at '-' and takes
    // "user@site-a.example" for the user's address.
    ASSERT_NE(mm_local_channel, nullptr);
    EXPECT_EQ(mm_master_table->mailer_configuration.subaddress_char[0], '-');
    EXPECT_EQ(str(mm_local_channel->official_hostname), "site-a.example");
}

TEST_F(VacationDecision, RefusalsComeInTheirOrderWithTheirDebugLines) {
    exceptions("Precedence: bulk\n");
    const std::string bulk = "To: user@site-a.example\nPrecedence: Bulk\n\n";
    const std::string other = "To: someone@site-a.example\n\n";
    // The early rows meet several refusals at once, which is what shows the order. The first is a
    // system filter with MM_NOTIFY_NEVER, an empty sender and a message to someone else, yet only
    // the system filter line may appear; each of the next two takes the leading reason away.
    struct Row {
        bool system_filter;
        int32_t nflags;
        std::string sender;
        std::string raw;
        std::string line;
    } rows[] = {
        {true, MM_NOTIFY_NEVER, "<>", other, kNotSending + ": this is a system filter file"},
        {false, MM_NOTIFY_NEVER | 1, "<>", other, kNotSending + ": NOTIFY=NEVER was specified"},
        {false, 63, "<>", other, kNotSending + ": empty envelope from address"},
        {false, 0, "", other, kNotSending + ": empty envelope from address"},
        {false, 0, "<a@b.example>", other, kNotSending + ": not addressed directly to user user"},
        {false, 0, "<a@b.example>", bulk, kNotSending + ": contains header in vacation exceptions file"},
    };
    for (const Row &r : rows) {
        Ask ask;
        ask.system_filter = r.system_filter;
        ask.nflags = r.nflags;
        ask.sender = r.sender;
        std::vector<std::string> debug;
        EXPECT_EQ(decide(r.raw, ask, Vacation(), &debug), 0) << r.line;
        ASSERT_FALSE(debug.empty()) << r.line;
        EXPECT_EQ(debug.back(), r.line);
        // Exactly one refusal line means that the decision stopped at the first reason and did not
        // go on to report the later ones.
        EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                                [](const std::string &l) { return l.rfind(kNotSending, 0) == 0; }),
                  1)
            << r.line;
    }
}

TEST_F(VacationDecision, TheHistoryDecidesLastAndItsAnswersComeBack) {
    exceptions("Precedence: bulk\n");
    Ask ask;
    // All decisions up to the last one share this path and so one history, which is why their
    // order matters: each 0 below depends on a 1 before it.
    ask.filter = inst_.root() + "/filters/user.filter";
    std::vector<std::string> debug;
    EXPECT_EQ(decide(kToUser, ask, Vacation(), &debug), 1);
    // The decision's own lines are indented; the history writes its own.
    std::vector<std::string> own;
    for (const std::string &l : debug)
        if (l.rfind("  ", 0) == 0) own.push_back(l);
    // The extra parentheses keep the preprocessor from taking the comma between the braces for one
    // between macro arguments.
    EXPECT_EQ(own, (std::vector<std::string>{"  found local user user in To header line",
                                             "  passed vacation exceptions list"}));
    EXPECT_EQ(decide(kToUser, ask, Vacation(), &debug), 0);
    // A refusal by the history gives no reason after the words, unlike the other refusals.
    EXPECT_EQ(debug.back(), kNotSending);
    // The sender in other letters is the same sender; a new text is a new
    // notice.
    ask.sender = "Friend@Elsewhere.Example";
    EXPECT_EQ(decide(kToUser, ask), 0);
    EXPECT_EQ(decide(kToUser, ask, Vacation({}, "Back soon")), 1);
    // Any sender other than "<>", bracketed or not, goes on to the history.
    ask.sender = "<>x";
    // The sender begins with "<>" but is not equal to it, so it is not taken as empty, and being
    // new to the history it gets a notice.
    EXPECT_EQ(decide(kToUser, ask), 1);
    ask.sender = "<friend@elsewhere.example>";
    // The same address was answered above without brackets. The brackets count as part of the
    // sender, so this is a first notice again.
    EXPECT_EQ(decide(kToUser, ask), 1);
    // A filter path that cannot name a history file.
    ask.filter = "/" + std::string(246, 'p');
    EXPECT_EQ(decide(kToUser, ask), -2);
}

// Whether the message names the user, for ours and the RFC's rule.
struct AddressRow {
    const char *what;
    std::string header;                  // header lines before "Subject:"
    std::vector<std::string> addresses;  // the action's :addresses
    std::string mailbox;                 // the user's mailbox
    bool ours;
    const char *difference;  // null where the model agrees
};

// Each message goes both to the real decision and to the model. The model is given
// "user@site-a.example" whatever the row's mailbox, so the row with mailbox "user-vacation" shows
// that the decision drops the detail from the mailbox as well.
TEST_F(VacationDecision, AddressedDirectlyAgainstTheRfcModel) {
    const AddressRow rows[] = {
        {"plain To", "To: user@site-a.example\n", {}, "user", true, nullptr},
        {"case of the address", "To: The User <USER@Site-A.Example>\n", {}, "user", true, nullptr},
        {"subaddressed To", "To: user-travel@site-a.example\n", {}, "user", true, nullptr},
        {"subaddressed mailbox", "To: user@site-a.example\n", {}, "user-vacation", true, nullptr},
        {"Cc among others", "To: a@x.example\nCc: b@x.example, User@site-a.example\n", {}, "user", true, nullptr},
        {"Bcc", "To: a@x.example\nBcc: user@site-a.example\n", {}, "user", true, nullptr},
        {"group member", "To: team: a@x.example, user@site-a.example;\n", {}, "user", true, nullptr},
        {"second To line", "To: a@x.example\nTo: user@site-a.example\n", {}, "user", true, nullptr},
        {"nobody", "To: a@x.example\nCc: b@x.example\n", {}, "user", false, nullptr},
        {"Sender only", "To: a@x.example\nSender: user@site-a.example\n", {}, "user", false, nullptr},
        {"other user with the name as prefix", "To: username@site-a.example\n", {}, "user", false, nullptr},
        {":addresses entry", "To: vacationers@lists.example\n", {"Other@x.example", "VACATIONERS@Lists.Example"},
         "user", true, nullptr},
        {":addresses entry, other domain", "To: vacationers@other.example\n", {"vacationers@lists.example"}, "user",
         false, nullptr},
        {"other domain", "To: user@other.example\n", {}, "user", true, "the domain is not compared"},
        {"Resent-To only", "To: a@x.example\nResent-To: user@site-a.example\n", {}, "user", false,
         "Resent- lines are not looked at"},
        {"mailing list", "To: user@site-a.example\nList-Id: <news.lists.example>\n", {}, "user", true,
         "List- headers are left to the exceptions file"},
    };
    for (const AddressRow &r : rows) {
        const std::string raw = "From: friend@elsewhere.example\n" + r.header + "Subject: hi\n\nbody\n";
        Ask ask;
        ask.mailbox = r.mailbox;
        Vacation vac(r.addresses);
        // Only 1 means that a notice is due; 0 and error results alike count as no answer here.
        const bool ours = decide(raw, ask, vac) == 1;
        EXPECT_EQ(ours, r.ours) << r.what;
        const bool model = RfcRecipient{"user@site-a.example", r.addresses}.would_respond(raw);
        // A row with a difference must really differ: for "Resent-To only" the model says yes and
        // the decision no, for "mailing list" it is the other way round. If the two came to agree,
        // the row would fail and its note would have to go.
        if (r.difference == nullptr)
            EXPECT_EQ(ours, model) << r.what;
        else
            EXPECT_NE(ours, model) << r.what << ": " << r.difference;
    }
}

TEST_F(VacationDecision, ListHeadersInTheExceptionsFileBringTheModelsTogether) {
    // An entry with no value matches whenever the header exists. That turns the "mailing list"
    // case above from 1 into 0, which is the model's answer.
    exceptions("List-Id:\nList-Post:\n");
    const std::string raw = "To: user@site-a.example\nList-Id: <news.lists.example>\n\n";
    EXPECT_EQ(decide(raw), 0);
    EXPECT_FALSE((RfcRecipient{"user@site-a.example", {}}.would_respond(raw)));
}

TEST_F(VacationDecision, FoundLinesNameTheHeaderAndALineThatDoesNotParseIsPassedOver) {
    std::vector<std::string> debug;
    EXPECT_EQ(decide("To: a@x.example\nCc: vacationers@lists.example\n\n", Ask(),
                     Vacation({"vacationers@lists.example"}), &debug),
              1);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "  found :addresses value vacationers@lists.example in Cc header line"),
              debug.end());
    // "<<<" cannot be parsed as an address list. The error is reported and the search goes on, so
    // the Bcc line still earns the notice.
    EXPECT_EQ(decide("To: <<<\nBcc: user@site-a.example\n\n", Ask(), Vacation(), &debug), 1);
    EXPECT_EQ(debug.front(), "  error: cannot parse To header line");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "  found local user user in Bcc header line"), debug.end());
}

// ---- the exceptions file ----

struct ExceptionRow {
    const char *what;
    std::string file;
    std::string header;          // the message's header lines besides To
    std::string return_address;  // the envelope return address
    bool excepted;
};

// Patterns have to cover the whole value, and Return-path is tried on the envelope address as well
// as on a line of the message. In the row "value and exists: discarded" the List-Id entry is lost
// too, so a contradiction about one label throws away the whole table.
TEST_F(VacationDecision, ExceptionsFileEntries) {
    const std::string include = inst_.root() + "/vacation/included";
    std::ofstream(include) << "Auto-Submitted: auto-*\n";
    // The value is 9012 characters long and its marker stands at the very end, so "*tail-marker"
    // can match only if the text past 8192 is seen as part of the same value.
    const std::string long_value = std::string(9000, 'x') + " tail-marker";
    const ExceptionRow rows[] = {
        {"value ignoring case", "Precedence: bulk\n", "Precedence: BULK\n", "", true},
        {"pattern in capitals", "Precedence: BULK\n", "Precedence: bulk\n", "", true},
        {"another value", "Precedence: bulk\n", "Precedence: first-class\n", "", false},
        {"the whole value", "Precedence: bulk\n", "Precedence: bulk mail\n", "", false},
        {"glob and one-character wildcards", "Precedence: b?lk*\n", "Precedence: Bulk-Mail\n", "", true},
        {"several values, one matches", "Precedence: junk\nPrecedence: list\n", "Precedence: LIST\n", "", true},
        {"one of several lines matches", "Precedence: list\n", "Precedence: normal\nPrecedence: list\n", "", true},
        {"quoted wildcard", "Subject: \\*urgent\\*\n", "Subject: *URGENT*\n", "", true},
        {"quoted wildcard is literal", "Subject: \\*urgent\\*\n", "Subject: xurgentx\n", "", false},
        {"empty value: the header exists", "List-Id:\n", "List-Id: <anything.example>\n", "", true},
        {"empty value, header absent", "List-Id:\n", "Precedence: bulk\n", "", false},
        {"exists and value: discarded", "Precedence:\nPrecedence: bulk\n", "Precedence: bulk\n", "", false},
        {"value and exists: discarded", "Precedence: bulk\nList-Id:\nPrecedence:\n", "List-Id: <x>\n", "", false},
        {"Return-path against the envelope", "Return-path: *@lists.example\n", "", "Owner@Lists.Example", true},
        {"Return-path, other sender", "Return-path: *@lists.example\n", "", "owner@other.example", false},
        {"Return-path line of the message, whole value", "Return-path: <*@lists.example>\n",
         "Return-path: <x@lists.example>\n", "owner@other.example", true},
        {"Return-path line, brackets not in the pattern", "Return-path: *@lists.example\n",
         "Return-path: <x@lists.example>\n", "owner@other.example", false},
        {"comments, empty lines and an include",
         "; comment\n# comment\n! comment\n\n   \n<" + include + "\n", "Auto-Submitted: auto-replied\n", "", true},
        {"a commented-out entry", "! Precedence: bulk\n", "Precedence: bulk\n", "", false},
        {"a value longer than 252 characters is passed over",
         "Precedence: " + std::string(253, 'b') + "\nList-Id:\n", "Precedence: " + std::string(253, 'b') + "\n", "",
         false},
        {"an unknown label takes no part", "X-Vorl-Unknown-Label: yes\n", "X-Vorl-Unknown-Label: yes\n", "", false},
        {"a value continued beyond 8192 characters", "Comments: *tail-marker\n", "Comments: " + long_value + "\n", "",
         true},
    };
    for (const ExceptionRow &r : rows) {
        exceptions(r.file);
        const std::string raw = "To: user@site-a.example\n" + r.header + "\nbody\n";
        std::vector<std::string> debug;
        const int32_t result = decide(raw, Ask(), Vacation(), &debug, r.return_address);
        EXPECT_EQ(result, r.excepted ? 0 : 1) << r.what;
        // The result alone would not do: the history or the address test can give 0 as well. The
        // line proves that the exceptions file was the reason, and its absence that it was not.
        const bool said = std::find(debug.begin(), debug.end(),
                                    kNotSending + ": contains header in vacation exceptions file") != debug.end();
        EXPECT_EQ(said, r.excepted) << r.what;
    }
}

// Only the lines are checked here, not the results. The rows with a faulty file send no matching
// header, since those lines come from reading the file and not from a match.
TEST_F(VacationDecision, ExceptionsDebugLines) {
    struct Row {
        std::string file;
        std::string header;
        std::string return_address;
        std::string line;
    } rows[] = {
        {"Precedence: b*\n", "Precedence: bulk\n", "", "  found header Precedence with value b*"},
        {"List-Id:\n", "List-Id: <x>\n", "", "  found header List-Id"},
        {"Return-path: *@lists.example\n", "", "a@lists.example", "  found header Return-path with value *@lists.example"},
        {"Precedence:\nPrecedence: bulk\n", "", "",
         "  error reading vacation exceptions file: Precedence has both exists and value entries"},
        {"Precedence: " + std::string(300, 'b') + "\n", "", "",
         "  ignoring value for Precedence in vacation exceptions file: too big"},
        {"<" + inst_.root() + "/vacation/nowhere\n", "", "", "  error reading vacation exceptions file, status = 201"},
    };
    for (const Row &r : rows) {
        exceptions(r.file);
        std::vector<std::string> debug;
        decide("To: user@site-a.example\n" + r.header + "\n", Ask(), Vacation(), &debug, r.return_address);
        EXPECT_NE(std::find(debug.begin(), debug.end(), r.line), debug.end()) << r.line;
    }
}

TEST_F(VacationDecision, IncludeFilesNestFourLevelsBelowTheFile) {
    // exceptions -> i1 -> i2 -> i3 -> i4 is read; a fifth level fails the file.
    const std::string dir = inst_.root() + "/vacation/";
    // Each file holds one Keywords entry and then includes the next, except i5, which ends the
    // chain.
    for (int depth = 1; depth <= 5; ++depth)
        std::ofstream(dir + "i" + std::to_string(depth))
            << "Keywords: level" << depth << "\n"
            << (depth < 5 ? "<" + dir + "i" + std::to_string(depth + 1) + "\n" : "");
    exceptions("<" + dir + "i1\n");
    std::vector<std::string> debug;
    // The level1 entry stands in the first include and was read without trouble, yet it does not
    // count: the failure five levels down discards everything read so far.
    EXPECT_EQ(decide("To: user@site-a.example\nKeywords: level1\n\n", Ask(), Vacation(), &debug), 1);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "  error reading vacation exceptions file, status = 201"),
              debug.end());
    // Without the fifth level the file is read.
    std::ofstream(dir + "i4") << "Keywords: level4\n";
    // Rewriting i4 is not enough. The call also drops what the failed attempt left, so that the
    // whole chain is read again, now ending at level 4.
    exceptions("<" + dir + "i1\n");
    EXPECT_EQ(decide("To: user@site-a.example\nKeywords: level4\n\n"), 0);
}

TEST_F(VacationDecision, AMissingFileIsTriedAgainAtTheNextDecision) {
    fs::remove(exceptions_);
    const std::string raw = "To: user@site-a.example\nPrecedence: bulk\n\n";
    std::vector<std::string> debug;
    EXPECT_EQ(decide(raw, Ask(), Vacation(), &debug), 1);
    // The error number depends on the system, so only the start of the line is compared.
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string &l) {
                                return l.rfind("  cannot open vacation exceptions file, errno1 = ", 0) == 0;
                            }),
              1);
    // The pointer stays null after a failed open, and this is what makes the next decision try
    // again.
    EXPECT_EQ(mm_master_table->vac_exceptions, nullptr);
    // Written directly and not through exceptions(), so that no disposal helps: the new file has
    // to be found by the decision alone.
    std::ofstream(exceptions_) << "Precedence: bulk\n";
    EXPECT_EQ(decide(raw), 0);
    EXPECT_NE(mm_master_table->vac_exceptions, nullptr);
    // Once loaded, the table stays: a changed file counts in a new process.
    std::ofstream(exceptions_) << "Precedence: junk\n";
    // The file now says junk, but the message with bulk is still refused, which shows that the
    // answer comes from the table in memory.
    EXPECT_EQ(decide(raw), 0);
}

TEST_F(VacationDecision, ThreadsShareTheTableLoadedOnce) {
    // The table is null when the threads start, so their first decisions may all try to load it at
    // the same moment.
    exceptions("Precedence: bulk\nList-Id:\n");
    std::atomic<int> excepted{0}, due{0};
    std::vector<std::thread> threads;
    const vstring mailbox = vs("user");
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, so the threads must be joined before this scope ends.
        threads.emplace_back([&, t] {
            FilterMessage bulk("To: user@site-a.example\nPrecedence: bulk\n\n");
            FilterMessage plain("To: user@site-a.example\n\n");
            Vacation vac;
            // A sender and a history path for each thread keep the histories apart, so each
            // thread's single plain message is a first one and must give 1.
            const std::string sender = "s" + std::to_string(t) + "@x.example";
            const std::string filter = inst_.root() + "/filters/t" + std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                // Refusals by the exceptions table come before the history and leave nothing in
                // it: after 20 of them the plain message is still due.
                if (vacation_notice_required(bulk.context(), sender.data(), static_cast<int32_t>(sender.size()),
                                             filter.data(), static_cast<int32_t>(filter.size()), FALSE, 0, vac.get(),
                                             &mailbox, 0) == 0)
                    ++excepted;
            }
            if (vacation_notice_required(plain.context(), sender.data(), static_cast<int32_t>(sender.size()),
                                         filter.data(), static_cast<int32_t>(filter.size()), FALSE, 0, vac.get(),
                                         &mailbox, 0) == 1)
                ++due;
        });
    }
    for (auto &th : threads) th.join();
    // 8 threads with 20 refused messages each make 160, and one plain message each makes 8.
    // Reading the counters after the join means that no thread is still adding.
    EXPECT_EQ(excepted.load(), 160);
    EXPECT_EQ(due.load(), 8);
}

TEST_F(VacationDecision, DisposingTheTableFreesEveryEntry) {
    exceptions("Precedence: bulk\nPrecedence: junk\nList-Id:\nReturn-path: *@x.example\n");
    // The table is loaded by a decision and not by exceptions(), so one has to be made before
    // there are entries to look at.
    EXPECT_EQ(decide("To: user@site-a.example\nPrecedence: junk\n\n"), 0);
    ASSERT_NE(mm_master_table->vac_exceptions, nullptr);
    // Slots run newest first; an existence entry has an empty text.
    const mm_vac_exc_type *p = mm_master_table->vac_exceptions[he_precedence];
    // The file lists bulk before junk, so junk heads the chain and bulk is its last link.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(str(p->str), "junk");
    ASSERT_NE(p->link, nullptr);
    EXPECT_EQ(str(p->link->str), "bulk");
    EXPECT_EQ(p->link->link, nullptr);
    EXPECT_EQ(mm_master_table->vac_exceptions[he_list_id]->str.length, 0);
    // p points into this table and must not be used after the call.
    vorl::sieve::vac_dispose_exceptions(&mm_master_table->vac_exceptions);
    EXPECT_EQ(mm_master_table->vac_exceptions, nullptr);
    vorl::sieve::vac_dispose_exceptions(&mm_master_table->vac_exceptions);  // null is left alone
}

}  // namespace
}  // namespace vorl::test
