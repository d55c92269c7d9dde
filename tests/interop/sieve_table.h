// sieve_table.h - the table of filter scripts and messages that outside
// Sieve interpreter (Debian's sieve-test, dovecot-sieve) runs, with the
// reduction of both sides to one outcome line; shared by the tests that
// run our side through the quick interface and inside real submissions.
//
// A dozen messages, each with our envelope sender (sieve-test gets -f
// unless it is empty: it refuses an empty envelope sender, so for the
// message with a null Return-Path its sender comes from the header, and
// rows on that message read no envelope), and the rows: a script, the
// message it runs on, our script where ours needs another text.
//
// Both sides are reduced to one outcome line: the folders stored into
// (keep is INBOX), the redirects in the order made, a rejection text, a
// discard, a vacation notice (days, subject, text), or "error" for a script
// that fails to compile or to run.  Our handling bits go through the
// implicit keep of RFC 5228: a filter that takes none of keep, discard,
// fileinto, redirect and reject, or fails, keeps the message in INBOX; a
// failure keeps it and nothing else.
//
// Rows marked `recorded` are behaviour where we differ by design; each
// records both outcomes, so the difference is shown and any drift on
// either side fails the row.  Every other row must give the same outcome.
#ifndef VORL_TESTS_INTEROP_SIEVE_TABLE_H
#define VORL_TESTS_INTEROP_SIEVE_TABLE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/testkit.h"
#include "vorl/sieve/filter.h"

namespace vorl::test::sieve_table {

inline constexpr char kSender[] = "alice@example.com";
inline constexpr char kRecipient[] = "bob@example.net";

// ---- the messages ----

struct Message {
    const char *name;
    std::string raw;
    std::string sender; // our envelope sender; sieve-test gets -f unless empty
};

inline std::string filler_body(size_t bytes, const std::vector<std::pair<size_t, std::string>> &marks) {
    std::string body;
    int n = 0;
    size_t next = 0;
    while (body.size() < bytes) {
        if (next < marks.size() && body.size() >= marks[next].first) body += marks[next++].second + "\n";
        char line[96];
        std::snprintf(line, sizeof line, "line %06d of the filler text that carries the body along\n", n++);
        body += line;
    }
    return body;
}

inline std::string crlf(const std::string &lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline const std::vector<Message> &messages() {
    static const std::vector<Message> all = [] {
        std::vector<Message> m;
        m.push_back({"plain",
                     "From: Alice Example <alice@example.com>\n"
                     "To: Bob <bob@example.net>\n"
                     "Subject: Hello there\n"
                     "Date: Mon, 7 Dec 2026 10:00:00 +0000\n"
                     "Message-ID: <plain.1@example.com>\n"
                     "\n"
                     "Hi Bob,\n"
                     "the meeting is at noon.\n"
                     "foo\n"
                     "bar\n",
                     kSender});
        m.push_back({"folded",
                     "From: Alice Example\n <alice@example.com>\n"
                     "To: Bob <bob@example.net>,\n"
                     "\tCarl <carl@example.org>\n"
                     "Subject: Quarterly\n report 2026\n  for review\n"
                     "X-Folded: first part\n second part\n"
                     "\n"
                     "Numbers inside.\n",
                     kSender});
        m.push_back({"long-header",
                     "From: alice@example.com\n"
                     "To: bob@example.net\n"
                     "Subject: long header\n"
                     "X-Long: " + std::string(9000, 'a') + " needle\n"
                     "\n"
                     "short body\n",
                     kSender});
        m.push_back({"groups",
                     "From: alice@example.com\n"
                     "To: Friends: carol@example.org, Dave <dave@example.com>;\n"
                     "Cc: undisclosed-recipients:;\n"
                     "Subject: group mail\n"
                     "\n"
                     "to the group\n",
                     kSender});
        m.push_back({"return-path",
                     "Return-path: <bounces+123@lists.example.org>\n"
                     "From: Lists <owner@lists.example.org>\n"
                     "To: bob@example.net\n"
                     "Subject: with a return path\n"
                     "\n"
                     "body\n",
                     kSender});
        m.push_back({"empty-sender",
                     "Return-Path: <>\n"
                     "From: Mail Delivery System <mailer-daemon@example.com>\n"
                     "To: bob@example.net\n"
                     "Subject: Undelivered Mail Returned to Sender\n"
                     "\n"
                     "The message could not be delivered.\n",
                     ""});
        m.push_back({"big-body",
                     "From: alice@example.com\n"
                     "To: bob@example.net\n"
                     "Subject: a long body\n"
                     "\n" +
                         filler_body(100 * 1024, {{40 * 1024, "a Unicorn appears here"},
                                                  {90 * 1024, "and a dragon later"}}),
                     kSender});
        m.push_back({"crlf",
                     crlf("From: alice@example.com\n"
                          "To: bob@example.net\n"
                          "Subject: CRLF test\n"
                          "\n"
                          "first line\n"
                          "second line\n"),
                     kSender});
        m.push_back({"encoded-words",
                     "From: =?UTF-8?Q?Ren=C3=A9?= <rene@example.com>\n"
                     "To: bob@example.net\n"
                     "Subject: =?UTF-8?Q?caf=C3=A9_cr=C3=A8me?=\n"
                     "\n"
                     "encoded\n",
                     kSender});
        m.push_back({"list",
                     "From: dev-owner@lists.example.org\n"
                     "To: dev@lists.example.org\n"
                     "List-Id: Developers <dev.lists.example.org>\n"
                     "Precedence: list\n"
                     "Subject: [dev] build broken\n"
                     "\n"
                     "the build is broken again\n",
                     "dev-owner@lists.example.org"});
        m.push_back({"latin1-body",
                     "From: alice@example.com\n"
                     "To: bob@example.net\n"
                     "Subject: latin-1\n"
                     "MIME-Version: 1.0\n"
                     "Content-Type: text/plain; charset=iso-8859-1\n"
                     "Content-Transfer-Encoding: 8bit\n"
                     "\n"
                     "Un CAF\xC9 noir\n",
                     kSender});
        m.push_back({"addresses",
                     "From: \"Doe, John\" <john.doe@example.com> (work)\n"
                     "To: \"Doe, John\" <john.doe@example.com>, jane@EXAMPLE.COM\n"
                     "Cc: <eve@sub.example.net>\n"
                     "Subject: several addresses\n"
                     "\n"
                     "hello all\n",
                     "john.doe@example.com"});
        return m;
    }();
    return all;
}

inline const Message &message(const std::string &name) {
    for (const Message &m : messages())
        if (name == m.name) return m;
    ADD_FAILURE() << "no message " << name;
    return messages()[0];
}

// ---- the table ----

struct Row {
    const char *name;
    const char *message;
    std::string script;     // what sieve-test runs
    std::string ours;       // what we run; empty: the same script
    bool recorded;          // a difference by design
    std::string sieve_says; // recorded rows: sieve-test's outcome
    std::string ours_says;  // recorded rows: our outcome
    std::string because;    // recorded rows where we fail: a part of our failure text

    Row(const char *n, const char *m, std::string s, std::string o = "", bool rec = false, std::string ss = "",
        std::string os = "", std::string b = "")
        : name(n), message(m), script(std::move(s)), ours(std::move(o)), recorded(rec), sieve_says(std::move(ss)),
          ours_says(std::move(os)), because(std::move(b)) {}
};

inline void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

inline std::string repeat_redirects(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "redirect \"user" + std::to_string(i) + "@example.org\";\n";
    return s;
}

inline std::string redirect_outcome(int n) {
    std::string s = "redirect[";
    for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::string("user") + std::to_string(i) + "@example.org";
    return s + "]";
}

inline size_t size_of(const char *name) { return message(name).raw.size(); }

inline std::vector<Row> rows() {
    const std::string n = std::to_string(size_of("plain"));
    const std::string n_less = std::to_string(size_of("plain") - 1);
    const std::string n_more = std::to_string(size_of("plain") + 1);
    const std::string n_crlf_less = std::to_string(size_of("crlf") - 1);
    const std::string n_big_less = std::to_string(size_of("big-body") - 1);
    const std::string rb = "require \"body\";\n";
    std::vector<Row> r = {
        // ---- the actions ----
        {"Keep", "plain", "keep;\n"},
        {"NothingDone", "plain", "if header :is \"subject\" \"nope\" { discard; }\n"},
        {"Discard", "plain", "discard;\n"},
        {"FileintoOnSubject", "plain",
         "require \"fileinto\";\nif header :contains \"subject\" \"HELLO\" { fileinto \"Work\"; }\n"},
        {"FileintoRedirectKeep", "plain",
         "require \"fileinto\";\nfileinto \"Work\";\nredirect \"archive@example.org\";\nkeep;\n"},
        {"RedirectsInOrder", "plain", "redirect \"one@example.org\";\nredirect \"two@example.org\";\n"},
        {"FileintoAndDiscard", "plain", "require \"fileinto\";\nfileinto \"A\";\ndiscard;\n"},
        {"Reject", "plain", "require \"reject\";\nreject \"Not wanted here\";\n"},
        {"RejectThenDiscard", "plain", "require \"reject\";\nreject \"Not wanted\";\ndiscard;\n"},
        {"RejectAfterFileintoFails", "plain", "require [\"reject\", \"fileinto\"];\nfileinto \"A\";\nreject \"x\";\n"},
        {"KeepAfterRejectFails", "plain", "require \"reject\";\nreject \"x\";\nkeep;\n"},
        {"RedirectAfterRejectFails", "plain", "require \"reject\";\nreject \"x\";\nredirect \"a@example.org\";\n"},
        {"Vacation", "plain", "require \"vacation\";\nvacation :days 3 :subject \"Away\" \"I am away\";\n"},
        {"VacationDefaultDays", "plain", "require \"vacation\";\nvacation :subject \"Away\" \"Back soon\";\n"},
        {"VacationDaysZero", "plain", "require \"vacation\";\nvacation :days 0 :subject \"Away\" \"t\";\n"},
        {"VacationAndFileinto", "folded",
         "require [\"vacation\", \"fileinto\"];\nfileinto \"Later\";\n"
         "vacation :subject \"Out\" :addresses [\"bob@example.net\", \"b@example.net\"] \"Out of office\";\n"},
        {"ThirtyTwoRedirects", "plain", repeat_redirects(32)},
        // ---- control flow ----
        {"AllofNot", "plain",
         "require \"fileinto\";\n"
         "if allof (header :contains \"from\" \"alice\", not exists \"x-spam\") { fileinto \"Both\"; }\n"},
        {"AnyofElsifStop", "plain",
         "require \"fileinto\";\n"
         "if anyof (exists \"x-spam\", header :is \"subject\" \"no\") { discard; }\n"
         "elsif header :matches \"subject\" \"hel?o*\" { fileinto \"Matched\"; stop; }\n"
         "else { redirect \"x@example.org\"; }\nredirect \"never@example.org\";\n"},
        // ---- header ----
        {"HeaderIsCaseFolded", "plain", "if header :is \"subject\" \"hello THERE\" { discard; }\n"},
        {"HeaderOctetIsExact", "plain",
         "if header :comparator \"i;octet\" :is \"subject\" \"hello there\" { discard; }\n"},
        {"HeaderOctetMatches", "plain",
         "if header :comparator \"i;octet\" :matches \"subject\" \"Hello*\" { discard; }\n"},
        {"HeaderListOfNamesAndKeys", "plain",
         "if header :contains [\"x-none\", \"to\"] [\"nobody\", \"bob@\"] { discard; }\n"},
        {"HeaderFoldedContains", "folded", "if header :contains \"subject\" \"report 2026\" { discard; }\n"},
        {"HeaderFoldedMatches", "folded", "if header :matches \"x-folded\" \"first*second part\" { discard; }\n"},
        {"HeaderLongContains", "long-header", "if header :contains \"x-long\" \"needle\" { discard; }\n"},
        {"HeaderLongMatchesEnd", "long-header", "if header :matches \"x-long\" \"aaa*needle\" { discard; }\n"},
        {"HeaderListId", "list", "if header :contains \"list-id\" \"dev.lists\" { discard; }\n"},
        {"HeaderEmptyReturnPath", "empty-sender", "if header :is \"return-path\" \"<>\" { discard; }\n"},
        {"HeaderCrlf", "crlf", "if header :is \"subject\" \"CRLF test\" { discard; }\n"},
        {"HeaderWithDisplayComma", "addresses", "if header :contains \"to\" \"Doe, John\" { discard; }\n"},
        // ---- address and envelope ----
        {"AddressDomain", "plain",
         "if address :domain :is \"from\" \"EXAMPLE.com\" { redirect \"archive@example.org\"; }\n"},
        {"AddressLocalpart", "plain", "if address :localpart :is \"from\" \"alice\" { discard; }\n"},
        {"AddressAll", "plain", "if address :all :is \"from\" \"Alice@Example.com\" { discard; }\n"},
        {"AddressNoMatch", "plain", "if address :is \"from\" \"alice@example.org\" { discard; }\n"},
        {"AddressComparatorCapitals", "plain",
         "if address :comparator \"I;ASCII-CASEMAP\" :is \"from\" \"ALICE@example.com\" { discard; }\n"},
        {"AddressFoldedSecond", "folded", "if address :is \"to\" \"carl@example.org\" { discard; }\n"},
        {"AddressFoldedFrom", "folded", "if address :is \"from\" \"alice@example.com\" { discard; }\n"},
        {"AddressGroupMember", "groups", "if address :is \"to\" \"dave@example.com\" { discard; }\n"},
        {"AddressGroupMatches", "groups", "if address :matches :domain \"to\" \"*.org\" { discard; }\n"},
        {"HeaderReturnPath", "return-path", "if header :contains \"return-path\" \"lists.example.org\" { discard; }\n"},
        {"AddressQuotedDisplay", "addresses", "if address :all :is \"to\" \"jane@example.com\" { discard; }\n"},
        {"AddressCcLocalpart", "addresses", "if address :localpart :is \"cc\" \"eve\" { discard; }\n"},
        {"AddressDomainMatches", "addresses", "if address :domain :matches \"cc\" \"*.example.net\" { discard; }\n"},
        {"EnvelopeFrom", "plain", "require \"envelope\";\nif envelope :is \"from\" \"alice@example.com\" { discard; }\n"},
        {"EnvelopeToDomain", "plain",
         "require \"envelope\";\nif envelope :domain :is \"to\" \"example.net\" { discard; }\n"},
        {"EnvelopeFromLocalpart", "list",
         "require \"envelope\";\nif envelope :localpart :is \"from\" \"dev-owner\" { discard; }\n"},
        // ---- string lists right after the test's name ----
        {"HeaderListOfNames", "plain", "if header [\"Subject\", \"Comments\"] \"hello there\" { discard; }\n"},
        {"HeaderListsOfNamesAndKeys", "plain",
         "if header [\"Comments\", \"To\"] [\"x\", \"Bob <bob@example.net>\"] { discard; }\n"},
        {"AddressListOfNames", "addresses",
         "if address [\"from\", \"cc\"] \"eve@sub.example.net\" { discard; }\n"},
        {"AddressListNoMatch", "plain", "if address [\"to\", \"cc\"] \"alice@example.com\" { discard; }\n"},
        {"EnvelopeListOfParts", "plain",
         "require \"envelope\";\nif envelope [\"to\", \"from\"] \"alice@example.com\" { discard; }\n"},
        {"ExistsList", "plain", "if exists [\"From\", \"Date\"] { discard; }\n"},
        {"ExistsListOneMissing", "plain", "if exists [\"from\", \"x-nothere\"] { discard; }\n"},
        {"NotExistsList", "plain", "if not exists [\"x-spam\", \"date\"] { discard; }\n"},
        {"AnyofOfLists", "plain",
         "if anyof (exists [\"x-a\", \"x-b\"], header [\"to\", \"cc\"] \"Bob <bob@example.net>\")\n"
         "{ discard; }\n"},
        // ---- require of what is always there ----
        {"RequireComparators", "plain",
         "require [\"comparator-i;octet\", \"comparator-i;ascii-casemap\"];\n"
         "if header :comparator \"i;octet\" :is \"subject\" \"Hello there\" { discard; }\n"},
        {"RequireOctetComparatorExact", "plain",
         "require \"comparator-i;octet\";\n"
         "if header :comparator \"i;octet\" :is \"subject\" \"hello there\" { discard; }\n"},
        {"RequireBody", "plain", rb + "if body :contains \"noon\" { discard; }\n"},
        // ---- exists and size ----
        {"ExistsAll", "plain", "if allof (exists \"from\", exists \"date\") { discard; }\n"},
        {"ExistsOneMissing", "plain", "if allof (exists \"from\", exists \"x-nothere\") { discard; }\n"},
        {"ExistsMissing", "plain", "if exists \"x-nothere\" { discard; }\n"},
        {"ExistsListId", "list", "if exists \"list-id\" { discard; }\n"},
        {"SizeOverLess", "plain", "if size :over " + n_less + " { discard; }\n"},
        {"SizeOverEqual", "plain", "if size :over " + n + " { discard; }\n"},
        {"SizeUnderEqual", "plain", "if size :under " + n + " { discard; }\n"},
        {"SizeUnderMore", "plain", "if size :under " + n_more + " { discard; }\n"},
        {"SizeCountsCarriageReturns", "crlf", "if size :over " + n_crlf_less + " { discard; }\n"},
        {"SizeBigBody", "big-body", "if size :over " + n_big_less + " { discard; }\n"},
        {"SizeKilobytes", "big-body", "if size :over 99K { discard; }\n"},
    };
    // ---- body: sieve-test needs require "body", we need none ----
    auto body_row = [&](const char *name, const char *msg, const std::string &test) {
        r.push_back({name, msg, rb + test, test});
    };
    body_row("BodyContains", "plain", "if body :contains \"Meeting\" { discard; }\n");
    body_row("BodyOctet", "plain", "if body :comparator \"i;octet\" :contains \"NOON\" { discard; }\n");
    body_row("BodyKeyList", "plain", "if body :contains [\"absent\", \"noon\"] { discard; }\n");
    body_row("BodyMissing", "plain", "if body :contains \"absent\" { discard; }\n");
    body_row("BodyBeyondFirstChunk", "big-body", "if body :contains \"unicorn\" { discard; }\n");
    body_row("BodyFarDown", "big-body", "if body :contains [\"griffin\", \"DRAGON\"] { discard; }\n");
    body_row("BodyLastFillerLine", "big-body", "if body :contains \"line 001000 of\" { discard; }\n");
    body_row("BodyCrlf", "crlf", "if body :contains \"second line\" { discard; }\n");
    body_row("BodyEmptySender", "empty-sender", "if body :contains \"could not be delivered\" { discard; }\n");
    body_row("BodyContainsListOfKeys", "plain", "if body :contains [\"absent\", \"noon\"] { discard; }\n");

    // ---- recorded differences ----
    auto recorded = [&](const char *name, const char *msg, const std::string &script, const std::string &ours,
                        const std::string &sieve_says, const std::string &ours_says,
                        const std::string &because = "") {
        r.push_back({name, msg, script, ours, true, sieve_says, ours_says, because});
    };
    // \t is a tab for us, a plain t in Sieve.
    recorded("EscapeTabIsControl", "plain", "if header :contains \"subject\" \"\\there\" { discard; }\n", "",
             "discard", "store[INBOX]");
    recorded("EscapeNewlineIsControl", "plain", "require \"reject\";\nreject \"two\\nlines\";\n", "",
             "reject[twonlines]", "reject[two?lines]");
    // A text-block line starting with a single full stop loses it here.
    recorded("TextBlockSingleDot", "plain", "require \"reject\";\nreject text:\n.hidden line\n.\n;\n", "",
             "reject[.hidden line]", "reject[hidden line]");
    // In :matches, % is one character and \d a digit for us.
    recorded("MatchesPercent", "plain", "if header :matches \"subject\" \"Hello th%re\" { discard; }\n", "",
             "store[INBOX]", "discard");
    recorded("MatchesBackslashClass", "folded",
             "if header :matches \"subject\" \"*report \\\\d\\\\d\\\\d\\\\d *\" { discard; }\n", "", "store[INBOX]",
             "discard");
    // require names only envelope, fileinto, reject, vacation, body and the
    // two comparators.
    recorded("RequireOtherCapability", "plain", "require [\"fileinto\", \"copy\"];\nfileinto \"A\";\n", "",
             "store[A]", "error",
             "Unknown function required: copy");
    // Comparator names of header are taken as written.
    recorded("HeaderComparatorCapitals", "plain",
             "if header :comparator \"I;ASCII-CASEMAP\" :contains \"subject\" \"HELLO\" { discard; }\n", "",
             "discard", "error",
             "Unknown comparator I;ASCII-CASEMAP given to header");
    // The body is searched raw, folded as ISO 8859-1, control bytes dropped.
    recorded("BodyLatin1Folds", "latin1-body", rb + "if body :contains \"caf\xC3\xA9\" { discard; }\n",
             "if body :contains \"caf\xE9\" { discard; }\n", "store[INBOX]", "discard");
    recorded("BodyJoinsLines", "plain", rb + "if body :contains \"foobar\" { discard; }\n",
             "if body :contains \"foobar\" { discard; }\n", "store[INBOX]", "discard");
    // Without a match tag body means :contains here, :is in Sieve.
    recorded("BodyDefaultMatchContains", "plain", rb + "if body \"noon\" { discard; }\n",
             "if body \"noon\" { discard; }\n", "store[INBOX]", "discard");
    recorded("BodyNoTransforms", "plain", rb + "if body :raw :contains \"noon\" { discard; }\n",
             "if body :raw :contains \"noon\" { discard; }\n", "discard", "error",
             "Unknown tag raw given to body");
    // :days is held to 1 to 30; :from and :handle are refused.
    recorded("VacationDaysCapped", "plain", "require \"vacation\";\nvacation :days 45 :subject \"Away\" \"t\";\n", "",
             "store[INBOX] vacation[45,Away,t]", "store[INBOX] vacation[30,Away,t]");
    recorded("VacationFromRefused", "plain",
             "require \"vacation\";\nvacation :from \"bob@example.net\" :subject \"Away\" \"t\";\n", "",
             "store[INBOX] vacation[7,Away,t]", "error",
             "Unknown tag from given to vacation");
    recorded("VacationHandleRefused", "plain",
             "require \"vacation\";\nvacation :handle \"h1\" :subject \"Away\" \"t\";\n", "",
             "store[INBOX] vacation[7,Away,t]", "error",
             "Unknown tag handle given to vacation");
    // Duplicate actions stay.
    recorded("DuplicateFileinto", "plain", "require \"fileinto\";\nfileinto \"A\";\nfileinto \"A\";\n", "",
             "store[A]", "store[A,A]");
    recorded("DuplicateRedirect", "plain", "redirect \"a@example.org\";\nredirect \"a@example.org\";\n", "",
             "redirect[a@example.org]", "redirect[a@example.org,a@example.org]");
    // With a limit of 32, the 33rd redirect still passes here.
    recorded("ThirtyThreeRedirects", "plain", repeat_redirects(33), "", "error", redirect_outcome(33));
    // Encoded words are compared as written.
    recorded("EncodedWordsNotDecoded", "encoded-words",
             "if header :contains \"subject\" \"caf\xC3\xA9\" { discard; }\n", "", "discard", "store[INBOX]");
    recorded("EncodedWordsAsWritten", "encoded-words",
             "if header :contains \"subject\" \"=?UTF-8?Q?caf\" { discard; }\n", "", "store[INBOX]", "discard");
    // Return-path also matches the envelope return address.
    recorded("ReturnPathMatchesEnvelope", "return-path",
             "if header :contains \"return-path\" \"alice@example.com\" { discard; }\n", "", "store[INBOX]", "discard");
    return r;
}

// ---- outcomes ----

struct Outcome {
    bool error = false;
    std::vector<std::string> stores; // sorted, duplicates kept
    std::vector<std::string> redirects;
    bool reject = false;
    std::string reject_text;
    bool discard = false;
    bool vacation = false;
    int days = 0;
    std::string subject, text;

    std::string line() const {
        if (error) return "error";
        std::vector<std::string> s = stores;
        std::sort(s.begin(), s.end());
        std::ostringstream o;
        auto list = [&](const char *what, const std::vector<std::string> &v) {
            if (v.empty()) return;
            o << (o.tellp() > 0 ? " " : "") << what << "[";
            for (size_t i = 0; i < v.size(); ++i) o << (i ? "," : "") << v[i];
            o << "]";
        };
        list("store", s);
        list("redirect", redirects);
        if (reject) o << (o.tellp() > 0 ? " " : "") << "reject[" << reject_text << "]";
        if (discard) o << (o.tellp() > 0 ? " " : "") << "discard";
        if (vacation) o << (o.tellp() > 0 ? " " : "") << "vacation[" << days << "," << subject << "," << text << "]";
        return o.str();
    }
};

// Control characters shown as "?" (as sieve-test prints them), trailing
// ones dropped (a text block ends with a line end).
inline std::string printable(std::string t) {
    while (!t.empty() && (static_cast<unsigned char>(t.back()) < 0x20 || t.back() == '?')) t.pop_back();
    for (char &c : t)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return t;
}

inline std::string after(const std::string &line, const std::string &prefix) {
    size_t at = line.find(prefix);
    return at == std::string::npos ? std::string() : line.substr(at + prefix.size());
}

// sieve-test's report reduced to an outcome.
inline Outcome parse_sieve_test(const std::string &out) {
    Outcome o;
    if (out.find("Performed actions:") == std::string::npos ||
        out.find("final result: failed") != std::string::npos) {
        o.error = true;
        return o;
    }
    std::istringstream in(out);
    std::string line;
    bool in_message = false;
    while (std::getline(in, line)) {
        if (in_message) {
            if (line == "END MESSAGE") {
                in_message = false;
                o.text = printable(o.text);
            } else {
                o.text += (o.text.empty() ? "" : "\n") + line;
            }
        } else if (line.rfind(" * store message in folder: ", 0) == 0) {
            o.stores.push_back(after(line, "folder: "));
        } else if (line.rfind(" * redirect message to: ", 0) == 0) {
            std::string a = after(line, "to: ");
            if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
            o.redirects.push_back(a);
        } else if (line.rfind(" * reject message with reason: ", 0) == 0) {
            o.reject = true;
            o.reject_text = printable(after(line, "reason: "));
        } else if (line == " * discard") {
            o.discard = true;
        } else if (line.rfind(" * send vacation message:", 0) == 0) {
            o.vacation = true;
        } else if (line.rfind("    => seconds : ", 0) == 0) {
            o.days = std::stoi(after(line, ": ")) / 86400;
        } else if (line.rfind("    => subject : ", 0) == 0) {
            o.subject = after(line, "subject : ");
        } else if (line == "START MESSAGE") {
            in_message = true;
        }
    }
    return o;
}


// What one of our filter runs recorded, whichever way it was read: the
// handling bits, the folders and redirects in the order made, the
// rejection text and the vacation notice.
struct Evaluated {
    int32_t handling = 0;
    std::vector<std::string> folders, redirects;
    std::string reject;
    int days = 0;
    std::string subject, text;
};

// Our record through RFC 5228's implicit keep.
inline Outcome outcome_of(const Evaluated &e) {
    Outcome o;
    if ((e.handling & MM_HANDLING_ERROR) != 0) {
        o.error = true;
        return o;
    }
    if ((e.handling & MM_HANDLING_FILEINTO) != 0) o.stores = e.folders;
    if ((e.handling & MM_HANDLING_REDIRECT) != 0) o.redirects = e.redirects;
    const int32_t cancels = MM_HANDLING_DISCARD | MM_HANDLING_FILEINTO | MM_HANDLING_REDIRECT | MM_HANDLING_REJECT;
    if ((e.handling & MM_HANDLING_KEEP) != 0 || (e.handling & cancels) == 0) o.stores.push_back("INBOX");
    if ((e.handling & MM_HANDLING_REJECT) != 0) {
        o.reject = true;
        o.reject_text = printable(e.reject);
    }
    o.discard = (e.handling & MM_HANDLING_DISCARD) != 0;
    if ((e.handling & MM_HANDLING_VACATION) != 0) {
        o.vacation = true;
        o.days = e.days;
        o.subject = e.subject;
        o.text = printable(e.text);
    }
    return o;
}

// The throwaway tree sieve-test runs in: a configuration of our own, its
// own run directory, log and maildir, at most 32 redirects; as root it
// runs as the unprivileged account nobody, which is why the tree is
// opened to it.  The envelope recipient is kRecipient.
struct SieveTest {
    std::string program = vorl::test::find_program("sieve-test");
    vorl::test::TempDir dir;
    std::string conf;

    SieveTest() {
        const bool root = geteuid() == 0;
        // Root may not read mail: the account nobody does it in a tree it can enter.
        const std::string uid = root ? "65534" : std::to_string(getuid());
        const std::string gid = root ? "65534" : std::to_string(getgid());
        dir.write("mail/.keep", "");
        dir.write("run/.keep", "");
        conf = dir.write("dovecot.conf", "base_dir = " + dir.file("run") +
                                             "\nlog_path = /dev/stderr\n"
                                             "mail_location = maildir:" + dir.file("mail") +
                                             "\nmail_uid = " + uid + "\nmail_gid = " + gid +
                                             "\nprotocols =\n"
                                             "plugin {\n  sieve_max_redirects = 32\n}\n");
        if (root) vorl::test::run_command("chmod -R a+rwX " + dir.path());
    }

    // sieve-test's report of script on msg; status receives its exit status.
    std::string run(const Message &msg, const std::string &script, int *status) {
        const std::string s = dir.write("filter.sieve", script);
        const std::string m = dir.write("message.eml", msg.raw);
        if (geteuid() == 0) vorl::test::run_command("chmod -R a+rwX " + dir.path());
        std::string cmd = "timeout 60 " + program + " -c " + conf;
        if (!msg.sender.empty()) cmd += " -f " + msg.sender;
        cmd += std::string(" -r ") + kRecipient + " " + s + " " + m + " 2>&1";
        return vorl::test::run_command(cmd, status);
    }

    // sieve-test's outcome line of the row, and its report.
    std::string outcome(const Row &row, std::string *report) {
        int status = -1;
        *report = run(message(row.message), row.script, &status);
        EXPECT_NE(status, 124) << "sieve-test timed out";
        return parse_sieve_test(*report).line();
    }
};

// The row's verdict on the two outcome lines: the same outcome, or for a
// recorded row both recorded outcomes, still different, and our failure
// text where the row names one.
inline void expect_row(const Row &row, const std::string &theirs, const std::string &ours, const std::string &report,
                       const std::string &why) {
    if (!row.recorded) {
        EXPECT_EQ(ours, theirs) << "sieve-test said:\n" << report << "our failure: " << why;
        return;
    }
    EXPECT_EQ(theirs, row.sieve_says) << "sieve-test said:\n" << report;
    EXPECT_EQ(ours, row.ours_says) << "our failure: " << why;
    EXPECT_NE(ours, theirs) << "the recorded difference is gone";
    if (!row.because.empty()) {
        EXPECT_NE(why.find(row.because), std::string::npos) << "our failure: " << why;
    }
}

}  // namespace vorl::test::sieve_table

#endif
