// filter_tests_test.cc - the filter tests address, envelope, header (both
// forms), exists, body and bodycontains, compiled from filter text and run
// on messages read from their raw bytes: match types, comparators, parts,
// catch-all names, Return-path, long headers, body key numbers, the
// refusals of each test and the debug lines; and the truth of a table of
// tests against sieve-test of dovecot-sieve on the same message, with our
// deliberate differences recorded per row.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sieve/filter_run_kit.h"
#include "sieve/sieve_kit.h"
#include "sieve/sy_internal.h"
#include "support/filter_message.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/expr.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// A quick evaluation context on one message with the envelope recipient;
// run gives the value of the program's last statement as text, or "!" and
// the reason when it does not compile or run.
class Filter {
  public:
    // The message is used through its context and not copied here, so it must outlive the filter.
    explicit Filter(FilterMessage &message, const std::string &recipient = "")
        : quick_(message.context()), to_(vs(recipient)) {
        // The context keeps a pointer to the member to_. Filter cannot be copied, because
        // QuickFilter is not copyable, so the pointer stays valid as long as the object lives.
        // With the default recipient it points to an empty string and is not null.
        quick_.context()->envelope_to = &to_;
    }
    mm_eval_context *context() { return quick_.context(); }
    // All runs of one Filter share a single evaluation context. The "!" keeps a refusal apart from
    // a test that ran and gave "0", so the tables can hold both kinds of result in one column.
    std::string run(const std::string &text) {
        last_ = quick_.run(text);
        return last_.ok ? last_.value : "!" + last_.reason;
    }
    int32_t last_type() const { return last_.type; }
    // This is -1 unless the last run gave a list. It is needed because the text of a list joins
    // its elements with commas, which a value may contain itself.
    int32_t last_count() const { return last_.count; }

  private:
    QuickFilter quick_;
    vstring to_;
    FilterOutcome last_{false, "", ""};
};

struct Case {
    const char *filter;
    const char *value;
};

// Rows run in order on the same filter, and a mismatch does not stop the later ones. A refused row
// must therefore leave the context usable for the next.
void check_all(Filter &f, const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(f.run(c.filter), c.value) << c.filter;
}

// Most lines are here for a particular edge: Subject is folded, To holds a group, Cc has a source
// route without angle brackets, Sender does not parse as an address, X-Custom comes twice in
// different case, and X-Spam-Score is a prefix of X-Spam-Scorer. The oracle test feeds the same
// bytes to sieve-test, so a change here affects both sides.
const char kMessage[] =
    "Return-path: <bounce@lists.example.org>\r\n"
    "From: \"Ann Example\" <Ann.Example@Mail.EXAMPLE.com>\r\n"
    "To: team: bob@example.net, carol@Example.NET;, dave@other.example\r\n"
    "Cc: @relay.example:erin@example.com\r\n"
    "Subject: Hello world,\r\n"
    "  folded again\r\n"
    "X-Spam-Score:\t  7.5 points\r\n"
    "X-Spam-Scorer: filter two\r\n"
    "X-Custom: first\r\n"
    "x-custom: second\r\n"
    "Content-Language: en\r\n"
    "Sender: not an address @@\r\n"
    "\r\n"
    "The body's first line\r\n"
    "mentions Lunch and money.\r\n";

}  // namespace

TEST(FilterTests, HeaderMatchTypesAndComparators) {
    FilterMessage m(kMessage, "envelope@sender.example");
    Filter f(m);
    // Without a comparator, ASCII case is ignored, so "WORLD" is found in "Hello world"; with
    // i;octet it is not. A :matches key has to cover the whole value, which is why "hello" alone
    // fails where "hello*again" holds. With lists, one pair of name and key is enough:
    // content-language with "en" satisfies the test although "x" matches nothing. An empty
    // :contains key holds for any header that is present, but not for an absent one.
    check_all(f, {
                     {"header :contains \"subject\" \"WORLD\"", "1"},
                     {"header :contains :comparator \"i;octet\" \"subject\" \"WORLD\"", "0"},
                     {"header :contains :comparator \"i;octet\" \"subject\" \"world\"", "1"},
                     {"header :is \"subject\" \"hello world\"", "0"},
                     {"header :matches \"subject\" \"hello*again\"", "1"},
                     {"header :matches :comparator \"i;octet\" \"subject\" \"hello*\"", "0"},
                     {"header :matches \"subject\" \"hell? w%rld*\"", "1"},
                     {"header :matches \"subject\" \"hello\"", "0"},
                     {"header \"Content-Language\" \"EN\"", "1"},
                     {"header :is (\"to\", \"subject\") (\"x\", \"en\")", "0"},
                     {"header :is (\"cc\", \"content-language\") (\"x\", \"en\")", "1"},
                     {"header :contains \"subject\" \"\"", "1"},
                     {"header :contains \"x-absent\" \"\"", "0"},
                     // a list of names right after the test's name, as Sieve writes it
                     {"header [\"to\", \"subject\"] [\"x\", \"en\"]", "0"},
                     {"header [\"cc\", \"content-language\"] [\"x\", \"en\"]", "1"},
                     {"header [\"content-language\"] \"EN\"", "1"},
                 });
    // with nothing after the list it stays the value form
    EXPECT_EQ(f.run("header [\"x-custom\", \"content-language\"]"), "first,second,en");
    // Two names give three elements, because X-Custom occurs on two lines and each line adds its
    // own value.
    EXPECT_EQ(f.last_count(), 3);
}

TEST(FilterTests, CatchAllNamesArePrefixesWithTheirColon) {
    FilterMessage m(kMessage);
    Filter f(m);
    // A name is compared together with its colon. So "x-spam-score" does not reach the
    // X-Spam-Scorer line, whose value holds "two", and "x-cust" does not find X-Custom. Repeated
    // lines are all tried, which lets the second X-Custom value match.
    check_all(f, {
                     // the value starts after the colon and its blanks and tabs
                     {"header :is \"x-spam-score\" \"7.5 points\"", "1"},
                     {"header :is \"X-Spam-Scorer\" \"filter two\"", "1"},
                     {"header :contains \"x-spam-score\" \"two\"", "0"},
                     {"header :is \"x-custom\" \"second\"", "1"},
                     {"header :is \"x-cust\" \"first\"", "0"},
                     {"exists \"x-spam-score\"", "1"},
                     {"exists \"x-spam\"", "0"},
                 });
    EXPECT_EQ(f.run("header(\"x-custom\", (\"x-spam-score\", \"\"))"), "first,second,7.5 points");
    // Two values of x-custom and one of x-spam-score: the empty name in the inner list is skipped
    // and adds no element.
    EXPECT_EQ(f.last_count(), 3);
}

TEST(FilterTests, ReturnPathAlsoMeansTheEnvelopeReturnAddress) {
    FilterMessage with_line(kMessage, "envelope@sender.example");
    Filter f(with_line);
    // Both sources count: the line in the message and the sender given with the envelope can each
    // satisfy a test, for header and for address alike.
    check_all(f, {
                     {"header :contains \"return-path\" \"lists.example.org\"", "1"},
                     {"header :is \"return-path\" \"envelope@sender.example\"", "1"},
                     {"address :domain \"return-path\" \"sender.example\"", "1"},
                     {"address :domain \"return-path\" \"lists.example.org\"", "1"},
                 });
    // The envelope address comes first and bare, then the line's value with its angle brackets as
    // written.
    EXPECT_EQ(f.run("header(\"return-path\")"), "envelope@sender.example,<bounce@lists.example.org>");
    FilterMessage without("Subject: x\n\nbody\n", "only@envelope.example");
    Filter g(without);
    // With no such line in the message, header and address still see the envelope sender. Exists
    // gives 0, since it asks about the message's own lines only.
    check_all(g, {
                     {"header :is \"Return-Path\" \"only@envelope.example\"", "1"},
                     {"address :localpart \"return-path\" \"only\"", "1"},
                     {"exists \"return-path\"", "0"},
                 });
}

TEST(FilterTests, HeaderValueFormGivesListsOfValues) {
    FilterMessage m(kMessage);
    Filter f(m);
    EXPECT_EQ(f.run("header(\"subject\", \"x-custom\")"), "Hello world, folded again,first,second");
    EXPECT_EQ(f.last_type(), sy_list_type);
    // The text alone would mislead: the comma inside the subject makes three elements look like
    // four.
    EXPECT_EQ(f.last_count(), 3);
    EXPECT_EQ(f.run("header(\"x-absent\")"), "");
    // An absent header gives an empty list, not a list holding one empty string; the empty text
    // alone could not tell these apart.
    EXPECT_EQ(f.last_count(), 0);
    EXPECT_EQ(f.run("header(\"from\", \"x-absent\", \"content-language\")"),
              "\"Ann Example\" <Ann.Example@Mail.EXAMPLE.com>,en");
    EXPECT_EQ(f.last_count(), 2);
    EXPECT_EQ(f.run("header(3)"), "!Argument to header must be string or list");
}

TEST(FilterTests, HeaderComparatorNameIsCaseSensitiveAddressFoldsIt) {
    FilterMessage m(kMessage);
    Filter f(m, "rcpt@Dest.example");
    // Header refuses "I;OCTET" as unknown. Address accepts it, and the "ann.example" row shows
    // that it then really compares by octets: the value is "Ann.Example", so the lower-case key
    // fails. Envelope folds the name too.
    check_all(f, {
                     {"header :comparator \"I;OCTET\" \"subject\" \"x\"",
                      "!Unknown comparator I;OCTET given to header"},
                     {"address :comparator \"I;OCTET\" :localpart \"from\" \"Ann.Example\"", "1"},
                     {"address :comparator \"I;Octet\" :localpart \"from\" \"ann.example\"", "0"},
                     {"require \"envelope\"; envelope :comparator \"I;ASCII-CASEMAP\" :domain \"to\" \"dest.example\"",
                      "1"},
                 });
}

TEST(FilterTests, AddressPartsAndGroups) {
    FilterMessage m(kMessage);
    Filter f(m);
    check_all(f, {
                     {"address :domain :is \"from\" \"mail.example.com\"", "1"},
                     {"address :domain :is :comparator \"i;octet\" \"from\" \"mail.example.com\"", "0"},
                     {"address :localpart \"from\" \"ann.example\"", "1"},
                     {"address :all \"from\" \"ann.example@mail.example.com\"", "1"},
                     {"address \"from\" \"ann.example@mail.example.com\"", "1"},
                     {"address \"from\" \"Ann Example\"", "0"},
                     {"address :domain :contains \"from\" \"@\"", "0"},
                     {"address :all :contains \"from\" \"e@m\"", "1"},
                     {"address :matches \"from\" \"ANN.*@*.com\"", "1"},
                     {"address :matches :comparator \"i;octet\" \"from\" \"ann.*\"", "0"},
                     // group members are compared one by one
                     {"address :is \"to\" \"carol@example.net\"", "1"},
                     {"address :localpart \"to\" \"dave\"", "1"},
                     {"address :localpart \"to\" \"team\"", "0"},
                     // a source route is not part of the rendered mailbox
                     {"address \"cc\" \"erin@example.com\"", "1"},
                     // neither form parses: no key is satisfied
                     {"address :contains \"sender\" \"\"", "0"},
                     {"header :contains \"sender\" \"\"", "1"},
                     {"address [\"cc\", \"to\"] \"dave@other.example\"", "1"},
                     {"address [\"cc\", \"from\"] [\"x\", \"dave@other.example\"]", "0"},
                 });
}

TEST(FilterTests, ValueThatParsesOnlyInAngleBrackets) {
    FilterMessage m("From: @hop.example:who@where.example\nTo: <@a.example:b@c.example>\n\n");
    Filter f(m);
    // The From value is a source route without angle brackets, which parses only once brackets are
    // put around it. The To value has them already. Both end up as the plain mailbox without the
    // route.
    check_all(f, {
                     {"address \"from\" \"who@where.example\"", "1"},
                     {"address \"to\" \"b@c.example\"", "1"},
                 });
}

TEST(FilterTests, MatchesKeyThatDoesNotCompileNeverMatches) {
    FilterMessage m(kMessage);
    Filter f(m);
    // more wildcard elements than a compiled pattern holds
    const std::string huge(300, '*');
    // As a wildcard, a run of stars would match any subject, so the 0 shows that the pattern was
    // dropped and not applied.
    EXPECT_EQ(f.run("header :matches \"subject\" \"" + huge + "\""), "0");
    // A key that does not compile fails alone: the next key of the list is still tried and decides
    // the result.
    EXPECT_EQ(f.run("header :matches \"subject\" (\"" + huge + "\", \"*again\")"), "1");
    EXPECT_EQ(f.run("address :matches \"from\" (\"" + huge + "\", \"*@*\")"), "1");
}

TEST(FilterTests, EnvelopeParts) {
    FilterMessage m(kMessage, "Owner@Lists.Example.org");
    Filter f(m, "rcpt@dest.example");
    // Field names are taken in any case, and one matching pair of field and key is enough. An
    // empty field name is skipped, while another unknown one such as "cc" refuses the whole test.
    // A lone "from" gets past the argument count, since envelope requires only one, and fails when
    // the missing key is evaluated.
    check_all(f, {
                     {"require \"envelope\"; envelope :domain \"from\" \"lists.example.org\"", "1"},
                     {"require \"envelope\"; envelope :localpart \"FROM\" \"owner\"", "1"},
                     {"require \"envelope\"; envelope \"to\" \"rcpt@dest.example\"", "1"},
                     {"require \"envelope\"; envelope :all (\"to\", \"from\") \"owner@lists.example.org\"", "1"},
                     {"require \"envelope\"; envelope \"to\" \"owner@lists.example.org\"", "0"},
                     {"require \"envelope\"; envelope \"cc\" \"x\"", "!Field argument to envelope must be From or To"},
                     {"require \"envelope\"; envelope :is (\"\", \"to\") \"rcpt@dest.example\"", "1"},
                     {"require \"envelope\"; envelope \"from\"", "!Attempt to evaluate nonexistant function parameter"},
                     {"require \"envelope\"; envelope [\"from\", \"to\"] \"rcpt@dest.example\"", "1"},
                     {"require \"envelope\"; envelope :domain [\"to\"] \"lists.example.org\"", "0"},
                 });
    FilterMessage no_sender(kMessage);
    Filter g(no_sender);
    std::string written = debug_output_of([&] {
        // The level is raised inside the captured part, because the message was made without one
        // and the lines checked below need it.
        no_sender.context()->mm_context_debug = 2;
        EXPECT_EQ(g.run("require \"envelope\"; envelope \"to\" \"\""), "0");
        EXPECT_EQ(g.run("require \"envelope\"; envelope :contains \"from\" \"\""), "0");
        // the null return address is no address: not even :is "" matches it
        EXPECT_EQ(g.run("require \"envelope\"; envelope :is \"from\" \"\""), "0");
    });
    // A 0 could also come from an ordinary mismatch; these lines prove that the comparison was
    // never made.
    EXPECT_NE(written.find("  not performing test, envelope \"to\" not available\n"), std::string::npos) << written;
    EXPECT_NE(written.find("  not performing test, envelope \"from\" not available\n"), std::string::npos) << written;
    EXPECT_NE(written.find("  test failed\n"), std::string::npos) << written;
}

TEST(FilterTests, ExistsOnLists) {
    FilterMessage m(kMessage);
    Filter f(m);
    // Exists asks for every name in the list, so one absent name gives 0 wherever it stands, and
    // the empty list gives 1 as nothing is missing. In the if row the value is that of the branch
    // taken, here 2.
    check_all(f, {
                     {"exists \"subject\"", "1"},
                     {"exists ({\"Subject\", \"x-custom\", \"content-language\"})", "1"},
                     {"exists ({\"subject\", \"x-none\"})", "0"},
                     {"exists ({\"x-none\", \"subject\"})", "0"},
                     {"exists ({})", "1"},
                     {"exists [\"Subject\", \"x-custom\", \"content-language\"]", "1"},
                     {"exists [\"subject\", \"x-none\"]", "0"},
                     {"exists [\"x-custom\"]", "1"},
                     {"if exists [\"subject\", \"x-none\"] {1;} else {2;}", "2"},
                     {"exists 5", "!Field argument to exists must be string or list"},
                 });
}

TEST(FilterTests, EmptyNameOrKeyListsGiveZero) {
    FilterMessage m(kMessage, "a@b.example");
    Filter f(m, "c@d.example");
    // Header, address and envelope need some pair of name and key to match, so an empty list on
    // either side gives 0. This holds even with the key "", which :contains finds in any value,
    // and is the opposite of exists on an empty list.
    check_all(f, {
                     {"header :contains \"subject\" ()", "0"},
                     {"header :contains () \"\"", "0"},
                     {"address :contains \"from\" ()", "0"},
                     {"address :contains () \"\"", "0"},
                     {"require \"envelope\"; envelope :contains \"from\" ()", "0"},
                     {"require \"envelope\"; envelope :contains () \"\"", "0"},
                     // names of length 0 are skipped
                     {"header :contains \"\" \"\"", "0"},
                 });
}

TEST(FilterTests, BodyAndBodycontainsNumberTheKeys) {
    std::string raw = std::string("Subject: body\n\n") + "first line\nA Lunch meeting\n";
    // enough lines for a second chunk, which holds the last line
    std::string filler(200, 'x');
    // Each line is 201 bytes with its newline, so the filler comes to 34170 bytes and pushes the
    // tail line out of the first chunk.
    for (int k = 0; k < 170; ++k) raw += filler + "\n";
    raw += "tail WORD here\n";
    FilterMessage m(raw);
    Filter f(m);
    // The result is the position of the key found, counted from 1 through all arguments and lists:
    // "q0", then "q1" and "q2", then "q3" and "tail word" makes the last one 5. Chunks are
    // searched before keys. Of "absent", "word here" and "lunch" the answer is 3, because "lunch"
    // lies in the first chunk and "word here" only in the last. When two keys match in the same
    // chunk, as "LUNCH" and "lunch" do, the lower number wins.
    check_all(f, {
                     {"body \"lunch\"", "1"},
                     {"body :comparator \"i;octet\" \"lunch\"", "0"},
                     {"body :contains (\"absent\", \"meeting\")", "2"},
                     {"body ({\"absent\", \"word here\", \"lunch\"})", "3"},
                     {"body ({\"none\", \"other\"})", "0"},
                     {"bodycontains \"absent\" \"first line\"", "2"},
                     {"bodycontains \"tail word\" (\"q7\", \"z9\")", "1"},
                     // the earliest chunk holding any key decides: "a" lies in the first one
                     {"bodycontains \"tail word\" (\"a\", \"b\")", "2"},
                     {"bodycontains \"q0\" (\"q1\", \"q2\") (\"q3\", \"tail word\")", "5"},
                     {"bodycontains \"LUNCH\" \"lunch\"", "1"},
                     {"body :is \"lunch\"", "!Only :contains match supported for body"},
                     {"body :matches \"lunch\"", "!Only :contains match supported for body"},
                     {"body :domain \"lunch\"", "!Unknown tag domain given to body"},
                     {"body :contains \"a\" \"b\"", "!Too many arguments given to body"},
                     {"body :comparator \"x\" \"lunch\"", "!Unknown comparator x given to body"},
                     {"body 5", "!Content argument to body must be string or list"},
                     {"bodycontains \"a\" 5", "!Argument to bodycontains must be string or list"},
                 });
    FilterMessage empty("Subject: none\n");
    Filter g(empty);
    // A message with no body at all gives 0 and no refusal.
    EXPECT_EQ(g.run("body \"x\""), "0");
}

TEST(FilterTests, HeaderOverEightKilobytes) {
    std::string subject(8180, 'a');
    // The first 8192 characters end inside the phrase: 8180 letters and the 12 characters "needle
    // in th". The key "needle in the" is therefore found only if the comparison carries over from
    // one piece to the next.
    subject += "needle in the second piece" + std::string(2000, 'b') + " END";
    FilterMessage m("Subject: " + subject + "\nX-Long: " + subject + "\n\n");
    Filter f(m);
    // The :matches rows must see the end of the value too: "a*needle" fails because text follows
    // the word, and "a*needle*end" succeeds on the final "END", which lies in the second piece.
    check_all(f, {
                     {"header :contains \"subject\" \"needle in the\"", "1"},
                     {"header :contains \"subject\" \"aneedle\"", "1"},
                     {"header :matches \"subject\" \"a*needle*end\"", "1"},
                     {"header :matches \"subject\" \"a*needle\"", "0"},
                     {"header :contains \"x-long\" \"needle in the\"", "1"},
                     {"header :matches \"x-long\" \"*b end\"", "1"},
                 });
    // the value form gives the first piece alone
    std::string value = f.run("header(\"subject\")");
    // The full value has 10210 characters, of which the list element keeps the first 8192.
    EXPECT_EQ(value.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
    EXPECT_EQ(value, subject.substr(0, BIGVSTRING_CAPACITY));
}

TEST(FilterTests, RefusalsOfTheTags) {
    FilterMessage m(kMessage);
    Filter f(m);
    // A second tag of the same kind is refused even when it repeats the first, as with i;octet
    // twice or :all twice. A comparator's name belongs to its tag and is not counted as an
    // argument, so a comparator with one string after it is still too few. Header refuses a
    // surplus argument, while address ignores it and compares as usual, hence the 0.
    check_all(f, {
                     {"header :is :contains \"subject\" \"x\"", "!Multiple match arguments given to header"},
                     {"header :comparator \"i;octet\" :comparator \"i;octet\" \"subject\" \"x\"",
                      "!Multiple comparator arguments given to header"},
                     {"header :localpart \"subject\" \"x\"", "!Unknown tag localpart given to header"},
                     {"header :is \"subject\"", "!Too few arguments given to header"},
                     {"header \"subject\"", "!Too few arguments given to header"},
                     {"header :is \"subject\" \"x\" \"y\"", "!Too many arguments given to header"},
                     {"header :comparator 5 \"subject\" \"x\"", "!Comparator argument must be a string"},
                     {"header :comparator \"i;octet\" \"subject\"", "!Too few arguments given to header"},
                     {"header :is 5 \"x\"", "!Field argument to header must be string or list"},
                     {"header :is \"subject\" 5", "!Contents argument to header must be string or list"},
                     {"address :all :domain \"from\" \"x\"", "!Multiple address parts arguments given to address"},
                     {"address :matches :is \"from\" \"x\"", "!Multiple match arguments given to address"},
                     {"address :over \"from\" \"x\"", "!Unknown tag over given to address"},
                     {"address :is \"from\" \"x@y\" \"ignored\"", "0"},
                     {"address :is \"from\"", "!Too few arguments given to address"},
                     {"address :comparator \"i;other\" \"from\" \"x\"", "!Unknown comparator i;other given to address"},
                     {"address 1 \"x\"", "!Field argument to address must be string or list"},
                     {"address \"from\" 1", "!Contents argument to address must be string or list"},
                     {"require \"envelope\"; envelope :all :all \"from\" \"x\"",
                      "!Multiple address parts arguments given to envelope"},
                     {"require \"envelope\"; envelope :is \"from\"", "!Too few arguments given to envelope"},
                     {"require \"envelope\"; envelope 1 \"x\"", "!Field argument to envelope must be string or list"},
                 });
}

TEST(FilterTests, DebugLinesOfATest) {
    FilterMessage m(kMessage, "", 2);
    Filter f(m);
    // The four runs write into one capture, and each line is then looked for on its own, so the
    // order of the lines is not checked.
    std::string written = debug_output_of([&] {
        EXPECT_EQ(f.run("header :contains \"x-custom\" (\"none\", \"SEC\")"), "1");
        EXPECT_EQ(f.run("address :domain :is \"from\" \"x\""), "0");
        EXPECT_EQ(f.run("exists ({\"subject\", \"x-none\"})"), "0");
        EXPECT_EQ(f.run("bodycontains \"money\""), "1");
    });
    for (const char *line : {
             "Parsing sieve header test command\n",
             "Executing sieve header test command:\n",
             "  comparing (contains, ascii) \"none\" to \"first\"\n",
             "  comparing (contains, ascii) \"SEC\" to \"second\"\n",
             "  test passed\n",
             "Executing sieve address test command:\n",
             "  comparing (is, ascii) \"x\" to \"Mail.EXAMPLE.com\"\n",
             "  test failed\n",
             "Executing sieve exists test command:\n",
             "  checking for: subject\n",
             "  checking for: x-none\n",
             "  adding to list: money\n",
             "Executing sieve body test command:\n",
         })
        EXPECT_NE(written.find(line), std::string::npos) << line << "in:\n" << written;
    // the comparing line of a header value names every further piece
    std::string subject(8190, 's');
    // The subject has 8194 characters, 8190 times "s" and then "tail". The split at 8192 falls
    // inside that word, leaving "ta" at the end of the first piece and "il" as the second.
    FilterMessage longer("Subject: " + subject + "tail\n\n", "", 2);
    Filter g(longer);
    written = debug_output_of([&] { EXPECT_EQ(g.run("header :is \"subject\" \"x\""), "0"); });
    EXPECT_NE(written.find("\" to \"" + subject.substr(0, 100)), std::string::npos);
    // On failure only the last 200 characters are shown, since the line holds a whole piece of
    // more than eight thousand.
    EXPECT_NE(written.find("ssta\", \"il\"\n"), std::string::npos) << written.substr(written.size() - 200);
}

namespace {

// One test both ways: the Sieve text for sieve-test and ours (they differ
// where our language spells a list or a requirement otherwise), and our
// value where it differs on purpose.
struct OracleRow {
    const char *sieve;
    // Used where the Sieve text has a bracketed list and the row tries our form instead:
    // parentheses for header, envelope and body, and a list in braces as the single argument of
    // exists.
    const char *ours; // null: the same text
    // -1 can stand for agreement because a truth value is only ever 0 or 1.
    int ours_differs; // -1: same truth as sieve-test; else our value
};

const OracleRow kOracleRows[] = {
    {"header :contains \"subject\" \"WORLD\"", nullptr, -1},
    {"header :contains :comparator \"i;octet\" \"subject\" \"WORLD\"", nullptr, -1},
    {"header :matches \"subject\" \"hell? w*again\"", nullptr, -1},
    {"header :matches \"subject\" \"hello\"", nullptr, -1},
    {"header :is \"x-custom\" \"second\"", nullptr, -1},
    {"header :is \"X-Spam-Score\" \"7.5 points\"", nullptr, -1},
    {"header :is \"x-cust\" \"first\"", nullptr, -1},
    {"header :contains [\"to\", \"cc\"] \"erin\"", "header :contains (\"to\", \"cc\") \"erin\"", -1},
    {"header :contains \"return-path\" \"lists.example.org\"", nullptr, -1},
    {"header :contains \"subject\" \"\"", nullptr, -1},
    {"header :contains \"x-absent\" \"\"", nullptr, -1},
    {"address :domain :is \"from\" \"mail.example.com\"", nullptr, -1},
    {"address :domain :is :comparator \"i;octet\" \"from\" \"mail.example.com\"", nullptr, -1},
    {"address :localpart \"from\" \"ann.example\"", nullptr, -1},
    {"address :all :is \"from\" \"ann.example@mail.example.com\"", nullptr, -1},
    {"address :matches \"from\" \"ANN.*@*.com\"", nullptr, -1},
    {"address :contains \"from\" \"Ann Example\"", nullptr, -1},
    {"address :is \"to\" \"carol@example.net\"", nullptr, -1},
    {"address :localpart :is \"to\" \"dave\"", nullptr, -1},
    {"address :localpart :is \"to\" \"team\"", nullptr, -1},
    // a value that parses only inside angle brackets is compared as that address here
    {"address :is \"cc\" \"erin@example.com\"", nullptr, 1},
    // Return-path also stands for the envelope return address here
    {"header :contains \"return-path\" \"sender.example\"", nullptr, 1},
    {"envelope :domain \"from\" \"sender.example\"", nullptr, -1},
    {"envelope :localpart :is \"FROM\" \"env\"", nullptr, -1},
    {"envelope :is \"to\" \"rcpt@dest.example\"", nullptr, -1},
    {"envelope :matches [\"from\", \"to\"] \"rcpt@*\"", "envelope :matches (\"from\", \"to\") \"rcpt@*\"", -1},
    {"envelope :is \"to\" \"env@sender.example\"", nullptr, -1},
    {"exists \"x-custom\"", nullptr, -1},
    {"exists [\"subject\", \"x-none\"]", "exists ({\"subject\", \"x-none\"})", -1},
    {"exists [\"subject\", \"content-language\"]", "exists ({\"subject\", \"content-language\"})", -1},
    // Sieve's own spelling of the lists above
    {"exists [\"subject\", \"x-none\"]", nullptr, -1},
    {"exists [\"subject\", \"content-language\"]", nullptr, -1},
    {"header [\"to\", \"cc\"] \"erin\"", nullptr, -1},
    {"header :contains [\"to\", \"cc\"] \"erin\"", nullptr, -1},
    {"address :localpart [\"cc\", \"to\"] \"dave\"", nullptr, -1},
    {"address [\"cc\", \"to\"] \"dave@other.example\"", nullptr, -1},
    {"envelope [\"from\", \"to\"] \"rcpt@dest.example\"", nullptr, -1},
    {"envelope :matches [\"from\", \"to\"] \"rcpt@*\"", nullptr, -1},
    {"body :contains \"lunch\"", nullptr, -1},
    {"body :contains [\"absent\", \"MONEY\"]", "body :contains (\"absent\", \"MONEY\")", -1},
    {"body :contains :comparator \"i;octet\" \"lunch\"", nullptr, -1},
    {"body :contains \"absent\"", nullptr, -1},
    {"body :contains :comparator \"i;octet\" [\"Lunch\", \"absent\"]", nullptr, -1},
};

}  // namespace

// The truth of each test against sieve-test of dovecot-sieve on the same
// message and envelope: a test that holds makes its script discard.
TEST(FilterTestsOracle, SameTruthAsSieveTest) {
    const std::string sieve_test = find_program("sieve-test");
    VORL_REQUIRE_PEER(!sieve_test.empty(), "sieve-test (dovecot-sieve)");
    TempDir dir;
    // Everything sieve-test needs lives under the temporary directory. Its log goes to stderr,
    // which the command below merges into the captured output, so a failure shows the reason.
    std::string conf = "base_dir = " + dir.file("run") + "\nlog_path = /dev/stderr\nmail_location = maildir:" +
                       dir.file("mail") + "\n";
    if (geteuid() == 0) conf += "mail_uid = 65534\nmail_gid = 65534\n"; // mail access is refused to root
    const std::string conf_path = dir.write("dovecot.conf", conf);
    const std::string message = dir.write("message.eml", kMessage);
    // This comes after the configuration and the message are written, so that the recursive chmod
    // covers them: run as root, the tool works under the unprivileged id set above and could
    // otherwise be kept out. The capital X opens directories without making plain files
    // executable.
    run_command("mkdir -p " + dir.file("run") + " " + dir.file("mail") + " && chmod -R a+rwX " + dir.path());
    // The sender and recipient have to equal the -f and -r values given to sieve-test, or the
    // envelope rows would compare different inputs.
    FilterMessage m(kMessage, "env@sender.example");
    Filter f(m, "rcpt@dest.example");
    int k = 0;
    for (const OracleRow &row : kOracleRows) {
        const std::string script = dir.write("s" + std::to_string(k++) + ".sieve",
                                             "require [\"envelope\", \"body\"];\nif " + std::string(row.sieve) +
                                                 " { discard; }\n");
        // Each script is created after the recursive chmod and so needs its own read permission.
        run_command("chmod a+r " + script);
        int status = -1;
        const std::string out = run_command("timeout 60 " + sieve_test + " -c " + conf_path +
                                                " -f env@sender.example -r rcpt@dest.example " + script + " " +
                                                message + " 2>&1",
                                            &status);
        // A script that does not compile or a run cut off by the timeout has no truth to compare,
        // so the test ends here and does not read the missing discard as false.
        ASSERT_EQ(status, 0) << row.sieve << ": " << out;
        // The script's only action is discard, so its line in the listed actions means that the
        // test held.
        const std::string theirs = out.find(" * discard") != std::string::npos ? "1" : "0";
        // The require goes in front of every row, although only the envelope rows need it. Body
        // needs none in our language, unlike in the Sieve script above.
        std::string ours = f.run(std::string("require \"envelope\"; ") + (row.ours ? row.ours : row.sieve));
        // For example, body with "absent" and "MONEY" gives 2 and becomes "1". A refusal keeps its
        // "!" text, so it equals neither truth value and shows its reason in the failure.
        if (ours != "0" && ours.rfind('!', 0) != 0) ours = "1"; // the body tests give a key's number
        if (row.ours_differs < 0) {
            EXPECT_EQ(ours, theirs) << row.sieve;
        } else {
            EXPECT_EQ(ours, std::to_string(row.ours_differs)) << row.sieve;
            // A recorded difference is checked from both sides: our value must still be the
            // recorded one, and sieve-test must still disagree. A row that no longer differs fails
            // and does not stay in the table unnoticed.
            EXPECT_NE(ours, theirs) << row.sieve << ": recorded as a difference, but sieve-test agrees";
        }
    }
}

}  // namespace vorl::test
