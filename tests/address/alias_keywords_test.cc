// alias_keywords_test.cc - the keyword members of aliases and lists on
// site-a: name folding, every action with its result and its effect on the
// values the lookup keeps, the mapping answers, connection information,
// header additions, filters, limits and the times the keywords set (the
// recurrences checked against python3-dateutil).
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/address/alias.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/dates.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::debug_capture;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// Every value a keyword may change, as the calling lookup keeps them.
struct Values {
    // The starting values are picked so that a keyword's change shows against them. receivedfor
    // starts TRUE and receivedfrom FALSE, so noreceivedfor and receivedfrom alter the state, while
    // receivedfor and noreceivedfrom must leave it as it is.
    boolean receivedfor = TRUE, receivedfrom = FALSE;
    vstring sequence_file_name = vs("");
    boolean sequence_prefix = TRUE, sequence_strip = FALSE;
    int32_t status_bits = MM_ALIAS_STATUS_PUBLIC;
    boolean originator_reply = TRUE;
    // envelope_from turns a suppress_delivery of 0 into 1 but must leave a value that is already
    // set, which is why suppress_read starts at 2: an unwanted write to it would show in
    // describe().
    int32_t suppress_delivery = 0, suppress_read = 2;
    // private_name starts with a text so that a test can tell "kept" from "cleared": [private]
    // with an empty argument must leave "old name" in place.
    vstring private_name = vs("old name"), moderator_address = vs(""), username = vs(""), list_tag = vs(""),
            list_name = vs(""), digest_delta = vs(""), envelope_from = vs("");
    int32_t holdit = 0, delivery_receipt = 1;
    mm_sieve *sieve = nullptr;
    mm_header_addition_record *header_addition = nullptr;
    mm_alias_arguments arguments{};

    // The seven argument strings are set one by one to vs(""), so that describe() reads properly
    // built strings and a keyword that sets nothing compares equal to a fresh Values.
    Values() {
        for (vstring *v : {&arguments.precedence, &arguments.sensitivity, &arguments.importance,
                           &arguments.deferred, &arguments.expiry, &arguments.priority, &arguments.conversion_tag})
            *v = vs("");
    }
    // One line per value, for comparing whole states.
    std::string describe() const {
        // Two states are equal when these texts are equal, so a value added to Values must be
        // added here too, or a keyword that changes it by mistake goes unnoticed. The trailing
        // newline of each line keeps neighbouring values apart, and gtest prints the lines when a
        // comparison fails.
        std::string s;
        auto b = [&](const char *n, boolean v) { s += std::string(n) + "=" + std::to_string(int(v)) + "\n"; };
        auto i = [&](const char *n, int32_t v) { s += std::string(n) + "=" + std::to_string(v) + "\n"; };
        auto t = [&](const char *n, const vstring &v) { s += std::string(n) + "=\"" + str(v) + "\"\n"; };
        b("receivedfor", receivedfor), b("receivedfrom", receivedfrom), t("sequence_file_name", sequence_file_name);
        b("sequence_prefix", sequence_prefix), b("sequence_strip", sequence_strip), i("status_bits", status_bits);
        b("originator_reply", originator_reply), i("suppress_delivery", suppress_delivery);
        i("suppress_read", suppress_read), t("private_name", private_name);
        t("moderator_address", moderator_address), t("username", username), t("list_tag", list_tag);
        t("list_name", list_name), t("digest_delta", digest_delta), t("envelope_from", envelope_from);
        i("holdit", holdit), i("delivery_receipt", delivery_receipt);
        // The two pointers are reduced to set or null, because their addresses differ from run to
        // run. A test that cares which record was set has to compare the pointer itself.
        s += std::string("sieve=") + (sieve ? "set" : "null") + "\n";
        s += std::string("header_addition=") + (header_addition ? "set" : "null") + "\n";
        t("precedence", arguments.precedence), t("sensitivity", arguments.sensitivity);
        t("importance", arguments.importance), t("deferred", arguments.deferred), t("expiry", arguments.expiry);
        t("priority", arguments.priority), t("conversion_tag", arguments.conversion_tag);
        return s;
    }
};

// The padded name of a keyword as written in a member.
std::string folded(const std::string &name) {
    // One byte more than the width leaves room for the terminator that mm_alias_keyword_name
    // writes after the padding. The returned string is cut to the width, so "Tag" comes back as
    // "tag" and 29 blanks, without the terminator.
    char out[MM_ALIAS_KEYWORD_WIDTH + 1];
    mm_alias_keyword_name(name.data(), static_cast<int32_t>(name.size()), out);
    return std::string(out, MM_ALIAS_KEYWORD_WIDTH);
}

// Runs python3 with a program; its output, or a failure naming what is missing.
::testing::AssertionResult python(const std::string &program, std::string *out) {
    // The quoted 'PYEOF' stops the shell from expanding anything inside the program, so quotes,
    // dollars and backslashes reach python3 as written. The 2>&1 sends a traceback into the same
    // pipe, which puts the reason for a failure, such as a module that cannot be imported, into
    // the assertion message.
    const std::string cmd = "python3 - 2>&1 <<'PYEOF'\n" + program + "\nPYEOF\n";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return ::testing::AssertionFailure() << "python3 cannot be started";
    char buf[512];
    out->clear();
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
    // pclose gives the wait status, which is nonzero when python3 exits with an error, is killed
    // or is not found by the shell. Trailing newlines are removed only after a success, so that a
    // caller can compare the output with a plain "ok".
    const int status = pclose(p);
    if (status != 0)
        return ::testing::AssertionFailure() << "python3 failed (python3 and python3-dateutil are needed): " << *out;
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return ::testing::AssertionSuccess();
}

// Fixture that runs the keywords in the test process itself: start() brings up site-a and fills a
// submission context, from() changes the originator, and apply() runs one keyword against a
// Values. The context lasts for the whole test, so limits lowered by one apply() call are still
// lowered for the next one, while a fresh Values starts again from the defaults.
class AliasKeywords : public ::testing::Test {
  protected:
    // The zone is fixed before the configuration starts, and tzset makes the C library take it up,
    // so that the times the keywords write do not depend on the zone of the machine.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        start();
    }
    // Header additions, sieves and evaluation state gathered by apply() hang off the context and
    // have to be released while it still exists; the unique_ptr frees just the context itself
    // afterwards.
    void TearDown() override {
        mm_dispose_header_additions(context_.get());
        mm_dispose_sieve_state(context_.get());
        mm_dispose_eval_context(&context_->mm_int_eval_context);
    }
    // Starts site-a, with INCLUDE_CONNECTIONINFO when conninfo is not negative.
    void start(int conninfo = -1) {
        // The option can be set only by way of the file: site-a is laid out first, the line is
        // appended to option.dat, and then the configuration is started. The last assertion makes
        // sure that the value arrived in the master table, since otherwise the connection
        // information tests would compare the wrong setting.
        if (conninfo < 0) {
            ASSERT_TRUE(inst_.start_site_a());
        } else {
            inst_.lay_site_a();
            FILE *f = fopen((inst_.table() + "/option.dat").c_str(), "a");
            ASSERT_NE(f, nullptr);
            fprintf(f, "INCLUDE_CONNECTIONINFO=%d\n", conninfo);
            fclose(f);
            ASSERT_TRUE(vorl::test::start_configuration());
            ASSERT_EQ(mm_master_table->include_connectioninfo, conninfo);
        }
        // The defaults that the tests build on: the originator is alice, the user name is admin,
        // and the message is expected to take 20 blocks and 10 lines under limits of 100 and 1000.
        // A blocklimit of 10 is therefore too small for the message, while a linelimit of 50 still
        // fits it.
        context_ = std::make_unique<mm_context>();
        from("Alice Example <alice@site-a.example>");
        context_->mm_username = vs("admin");
        // The channel code is a fixed-width field padded with blanks, not a terminated string, so
        // the whole field is blanked before the nine characters of "tcp_local" are copied in.
        memset(channel_.chancode, ' ', sizeof channel_.chancode);
        memcpy(channel_.chancode, "tcp_local", 9);
        context_->mm_source_channel = &channel_;
        context_->mm_blocklimit = 100;
        context_->mm_linelimit = 1000;
        context_->mm_expectedblocks = 20;
        context_->mm_expectedlines = 10;
    }
    void from(const std::string &address) { context_->mm_mapped_return_address = vs(address); }
    // A list or file of site-a's table directory.
    std::string table(const std::string &name) const { return inst_.table() + "/" + name; }
    // Applies "[keyword] argument" to v.
    int32_t apply(const std::string &keyword, const std::string &argument, Values &v, boolean expanding = FALSE,
                  boolean private_list = FALSE, bool with_context = true) {
        // The folded name is held in a local because its c_str() has to stay valid through the
        // call. The argument is built afresh for each call, so nothing the library might do to it
        // can reach the next one.
        const std::string name = folded(keyword);
        vstring a = vs(argument);
        return mm_alias_keyword(with_context ? context_.get() : nullptr, name.c_str(), &a, expanding,
                                &v.receivedfor, &v.receivedfrom, &v.sequence_file_name, &v.sequence_prefix,
                                &v.sequence_strip, &v.status_bits, &v.originator_reply, &v.suppress_delivery,
                                &v.suppress_read, &v.private_name, &v.moderator_address, &v.username, &v.list_tag,
                                &v.list_name, &v.digest_delta, &v.envelope_from, &v.holdit, &v.delivery_receipt,
                                &v.sieve, &v.header_addition, private_list, &v.arguments);
    }
    Installation inst_;
    std::unique_ptr<mm_context> context_;
    // The context points at this member, so it has to stay in place for as long as a test uses the
    // context.
    mm_channel channel_{};
};

// ---- names ----

TEST_F(AliasKeywords, NamesFoldToLowerCaseWithoutBlanksAndAHyphenIsUnknown) {
    // For a member that is not a keyword member, action and argument are not looked at. An unknown
    // name is a different case: "[auth-list] list" is still a keyword member, but its action is 0.
    struct Case {
        std::string member;
        bool keyword;
        int action;
        std::string argument;
    };
    // Blanks and tabs inside the brackets are dropped, and so are those that follow the "]", while
    // blanks within the argument stay: "[Auth_List]\t  list  x" gives "list  x". The first "]"
    // ends the name, so "[a]]b" has the name "a" and the argument "]b".
    const Case cases[] = {
        {"[auth_list] list", true, 1, "list"},
        {"[Auth_List]\t  list  x", true, 1, "list  x"},
        {"[ auth _list ]list", true, 1, "list"},
        {"[\tUSERNAME_MODERATOR_LIST\t] l", true, 53, "l"},
        {"[auth-list] list", true, 0, "list"},
        {"[auth_lists] list", true, 0, "list"},
        {"[tag]", true, 47, ""},
        {"[x]", false, 0, ""},          // three characters: not a keyword member
        {"[auth_list list", false, 0, ""},  // no "]"
        {"auth_list] list", false, 0, ""},
        {"[a]]b", true, 0, "]b"},
    };
    for (const Case &c : cases) {
        char name[MM_ALIAS_KEYWORD_WIDTH + 1];
        // The marker text proves that the argument is written even when it is empty: for "[tag]"
        // it has to become "" and not stay "unchanged".
        vstring arg = vs("unchanged");
        const vstring m = vs(c.member);
        ASSERT_EQ(mm_alias_keyword_member(&m, name, &arg) != FALSE, c.keyword) << c.member;
        if (!c.keyword) continue;
        EXPECT_EQ(name[MM_ALIAS_KEYWORD_WIDTH], '\0');
        // Together with the terminator at position 32, a length of 32 shows that no earlier NUL
        // cuts the name short, so the rest is padded with blanks.
        EXPECT_EQ(std::string(name).size(), 32u);
        EXPECT_EQ(mm_alias_keyword_action(name), c.action) << c.member;
        EXPECT_EQ(str(arg), c.argument) << c.member;
    }
    // Only 32 characters count: a longer name is cut, then looked up.
    EXPECT_EQ(folded("abcdefghijklmnopqrstuvwxyz0123456789"), "abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_EQ(folded("Tag"), "tag" + std::string(29, ' '));

    // An unknown keyword is ignored: result 1, nothing changes.
    context_->mm_context_debug = 2;
    Values v;
    const std::string before = v.describe();
    // The capture has to exist before apply() runs, and the debug level has to be raised, for the
    // two dispatch messages to be caught.
    debug_capture dbg;
    EXPECT_EQ(apply("reprocess-later", "x", v), MM_KEYWORD_APPLIED);
    EXPECT_EQ(v.describe(), before);
    EXPECT_NE(dbg.text().find("  Unknown keyword ignored.\n"), std::string::npos) << dbg.text();
    EXPECT_NE(dbg.text().find("  Keyword dispatch: 0\n"), std::string::npos);
}

// ---- every keyword once ----

TEST_F(AliasKeywords, EachKeywordGivesItsResultAndChangesOnlyItsValues) {
    // One row per keyword. The effect turns a default Values into the state expected after the
    // call; it also receives the actual state, because some results depend on the clock or are
    // pointers and cannot be written down beforehand.
    struct Row {
        const char *keyword;
        std::string argument;
        int32_t result;
        std::function<void(Values &want, const Values &got)> effect;
    };
    auto none = [](Values &, const Values &) {};
    auto time_set = [](const vstring &got) {
        bigvstring b = vorl::test::big(str(got));
        time_vector t{};
        // The decoded time counts only if the decoding succeeded and the result is marked valid;
        // the order matters because t is meaningful only after a success.
        return he_decode_datetime(&b, &t) != FALSE && t.valid;
    };
    const std::string senders = table("list_senders"), moderators = table("list_moderators");
    // The rows share one context, so their order can matter: the blocklimit row leaves the limit
    // at 10 for the rows after it, which is what the check at the end of the test looks at. The
    // Values, by contrast, are new for each row.
    const Row rows[] = {
        {"auth_channel", "smtp_* tcp_l*", 1, none},
        {"auth_list", senders, 1, none},
        {"auth_mapping", "ALIAS_POSTERS", 1, none},
        {"auth_username", "adm*", 1, none},
        {"blocklimit", "10", MM_KEYWORD_BLOCKLIMIT, none},
        {"cant_channel", "tcp_*", MM_KEYWORD_REFUSED, none},
        {"cant_list", senders, MM_KEYWORD_REFUSED, none},
        {"cant_mapping", "ALIAS_POSTERS", 1, none},
        {"cant_username", "adm*", MM_KEYWORD_REFUSED, none},
        {"conversion_tag", "  plain   text ", 1, [](Values &w, const Values &) { w.arguments.conversion_tag = vs("plain text"); }},
        {"deferred", "PT2H", 1, [&](Values &w, const Values &g) {
             // The due time moves with the clock, so only its form is checked here. It is then
             // copied into want, which lets the comparison of the whole state still catch a change
             // to any other value.
             EXPECT_TRUE(time_set(g.arguments.deferred)) << str(g.arguments.deferred);
             w.arguments.deferred = g.arguments.deferred;
         }},
        {"deferred_list", senders + " W1 MO", 1, [&](Values &w, const Values &g) {
             EXPECT_TRUE(time_set(g.arguments.deferred)) << str(g.arguments.deferred);
             w.arguments.deferred = g.arguments.deferred;
         }},
        {"deferred_mapping", "ALIAS_POSTERS W1 MO", 1, [&](Values &w, const Values &g) {
             EXPECT_TRUE(time_set(g.arguments.deferred)) << str(g.arguments.deferred);
             w.arguments.deferred = g.arguments.deferred;
         }},
        {"delay_notifications", "", 1, [](Values &w, const Values &) { w.delivery_receipt = 1 + MM_RECEIPT_DELAY; }},
        {"digest_recurrence", "20200106T090000Z W1 MO #5", 1, [](Values &w, const Values &g) {
             // The date of the next Monday is not known beforehand, but the layout is: eight
             // digits of date, "T090000Z" taken from the start, and "-5" from "#5", which makes 8
             // + 8 + 2 = 18 characters.
             const std::string d = str(g.digest_delta);
             EXPECT_EQ(d.size(), 18u) << d;
             EXPECT_EQ(d.substr(8, 8), "T090000Z") << d;
             EXPECT_EQ(d.substr(16), "-5") << d;
             w.digest_delta = g.digest_delta;
         }},
        {"direct_list", moderators + " W1 MO", 1, [&](Values &w, const Values &g) {
             // The direct keywords work the other way round from the deferred ones: a deferral is
             // set for an originator who does not match. alice is not on list_moderators, so a
             // time is set here, while she is on list_senders and gets her deferral from
             // deferred_list.
             EXPECT_TRUE(time_set(g.arguments.deferred)) << str(g.arguments.deferred);
             w.arguments.deferred = g.arguments.deferred;
         }},
        {"direct_mapping", "ALIAS_POSTERS W1 MO", 1, none},  // a yes-answer: no deferral
        {"envelope_from", "owner-posters@site-a.example", 1, [](Values &w, const Values &) {
             w.envelope_from = vs("owner-posters@site-a.example");
             w.suppress_delivery = 1;  // was 0; suppress_read was 2 and stays
         }},
        {"expandable", "", MM_KEYWORD_EXPANDABLE, none},
        {"expiry", "P1D*", 1, [&](Values &w, const Values &g) {
             const std::string e = str(g.arguments.expiry);
             // The emptiness check has to come first, because back() and size() - 1 are not usable
             // on an empty string. The assertion leaves only this lambda, yet the failure is still
             // recorded for the test. The trailing "*" is the marker from the argument and has to
             // be removed before the date is decoded.
             ASSERT_FALSE(e.empty());
             EXPECT_EQ(e.back(), '*');
             EXPECT_TRUE(time_set(vs(e.substr(0, e.size() - 1)))) << e;
             w.arguments.expiry = g.arguments.expiry;
         }},
        {"filter", "file:" + table("channel.filter"), 1, [](Values &w, const Values &g) {
             // The assertion keeps the two checks below from reading through a null pointer. The
             // pointer is copied into want merely so that both states print "sieve=set".
             ASSERT_NE(g.sieve, nullptr);
             EXPECT_NE(g.sieve->exp, nullptr);
             EXPECT_TRUE(g.sieve->system);
             w.sieve = g.sieve;
         }},
        {"header_addition", table("list_headers"), 1, [&](Values &w, const Values &g) {
             EXPECT_NE(g.header_addition, nullptr);
             EXPECT_EQ(context_->mm_last_header_addition, g.header_addition);
             w.header_addition = g.header_addition;
         }},
        {"header_alias", "", 1, none},  // the header-expansion value was not set
        {"header_expansion", "", 1, [](Values &w, const Values &) { w.status_bits |= MM_ALIAS_STATUS_HEADER_EXPANSION; }},
        {"hold_list", senders, 1, [](Values &w, const Values &) { w.holdit = MM_HOLD_ADDRESSES; }},
        {"hold_mapping", "ALIAS_POSTERS", 1, [](Values &w, const Values &) { w.holdit = MM_HOLD_ADDRESSES; }},
        {"importance", "high", 1, [](Values &w, const Values &) { w.arguments.importance = vs("high"); }},
        {"keep_delivery", "", 1, [](Values &w, const Values &) { w.suppress_delivery = -1; }},
        {"keep_read", "", 1, [](Values &w, const Values &) { w.suppress_read = -1; }},
        {"linelimit", "50", 1, [&](Values &, const Values &) { EXPECT_EQ(context_->mm_linelimit, 50); }},
        {"list_name", "Site-A  Posters", 1, [](Values &w, const Values &) { w.list_name = vs("Site-A Posters"); }},
        {"moderator_address", "mod@site-a.example", 1, [](Values &w, const Values &) { w.moderator_address = vs("mod@site-a.example"); }},
        {"moderator_list", moderators, MM_KEYWORD_TO_MODERATOR, none},
        {"moderator_mapping", "ALIAS_POSTERS", MM_KEYWORD_MODERATOR, none},
        {"nodelay_notifications", "", 1, none},  // 16 was not set
        {"nohold_list", senders, 1, none},
        {"nohold_mapping", "ALIAS_POSTERS", 1, none},
        {"nonexpandable", "", 1, none},
        {"nooriginator_reply", "", 1, [](Values &w, const Values &) { w.originator_reply = FALSE; }},
        {"noreceivedfor", "", 1, [](Values &w, const Values &) { w.receivedfor = FALSE; }},
        {"noreceivedfrom", "", 1, none},
        {"originator_reply", senders, 1, [](Values &w, const Values &) { w.originator_reply = FALSE; }},
        {"precedence", "bulk", 1, [](Values &w, const Values &) { w.arguments.precedence = vs("bulk"); }},
        {"priority", "urgent", 1, [](Values &w, const Values &) { w.arguments.priority = vs("urgent"); }},
        {"private", "Posters", 1, [](Values &w, const Values &) { w.status_bits = 0; w.private_name = vs("Posters"); }},
        {"public", "", 1, [](Values &w, const Values &) { w.status_bits |= MM_ALIAS_STATUS_HEADER_EXPANSION; }},
        {"receivedfor", "", 1, none},
        {"receivedfrom", "", 1, [](Values &w, const Values &) { w.receivedfrom = TRUE; }},
        {"reprocess", "", MM_KEYWORD_REPROCESS, [](Values &w, const Values &) { w.holdit = MM_HOLD_REPROCESS; }},
        {"sensitivity", "personal", 1, [](Values &w, const Values &) { w.arguments.sensitivity = vs("personal"); }},
        {"sequence_prefix", "VORL_TABLE:site_a.seq", 1, [](Values &w, const Values &) { w.sequence_file_name = vs("VORL_TABLE:site_a.seq"); }},
        {"sequence_strip", "", 1, [](Values &w, const Values &) { w.sequence_strip = TRUE; }},
        {"sequence_suffix", "VORL_TABLE:site_a.seq", 1, [](Values &w, const Values &) {
             // The same file name as for sequence_prefix is stored; the cleared sequence_prefix
             // flag is all that tells the two keywords apart.
             w.sequence_file_name = vs("VORL_TABLE:site_a.seq");
             w.sequence_prefix = FALSE;
         }},
        {"tag", "[posters]", 1, [](Values &w, const Values &) { w.list_tag = vs("[posters]"); }},
        {"username", "Posting   Robot", 1, [](Values &w, const Values &) { w.username = vs("Posting Robot"); }},
        {"username_auth_list", table("list_usernames"), 1, none},
        {"username_cant_list", table("list_usernames"), MM_KEYWORD_REFUSED, none},
        {"username_moderator_list", table("list_usernames"), MM_KEYWORD_MODERATOR, none},
    };
    ASSERT_EQ(std::size(rows), 58u);
    // The actions run from 1 to 58 and serve as indexes, so the vector has 59 places and place 0
    // stays unused. With exactly 58 rows, a keyword listed twice would leave another action at 0
    // and fail the final loop. A new keyword needs a row here and both numbers raised.
    std::vector<int> seen(59, 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.keyword);
        const int action = mm_alias_keyword_action(folded(r.keyword).c_str());
        ASSERT_GE(action, 1);
        ++seen[action];
        // The order counts: apply() fills got, the effect then reads got and edits want, and the
        // last comparison covers every value, so that a keyword which touches something besides
        // its own value fails its row.
        Values got, want;
        EXPECT_EQ(apply(r.keyword, r.argument, got), r.result);
        r.effect(want, got);
        EXPECT_EQ(got.describe(), want.describe());
    }
    for (int a = 1; a <= 58; ++a) EXPECT_EQ(seen[a], 1) << a;
    EXPECT_EQ(context_->mm_blocklimit, 10);  // lowered by blocklimit
}

// Results that depend on the state rather than the argument.
TEST_F(AliasKeywords, ExpandingReprocessingAndMissingContexts) {
    Values v;
    // The row for nonexpandable in the previous test returns 1 because there expanding is FALSE;
    // the refusal comes from the expanding flag alone.
    EXPECT_EQ(apply("nonexpandable", "", v, TRUE), MM_KEYWORD_REFUSED);
    EXPECT_EQ(apply("reprocess", "", v, TRUE), MM_KEYWORD_APPLIED);
    // When the message is already being reprocessed, the keyword no longer asks for another round:
    // the result is MM_KEYWORD_APPLIED in place of MM_KEYWORD_REPROCESS. holdit is still set, so a
    // caller cannot conclude from the result that nothing changed.
    context_->mm_reprocessing = TRUE;
    Values r;
    EXPECT_EQ(apply("reprocess", "", r), MM_KEYWORD_APPLIED);
    EXPECT_EQ(r.holdit, MM_HOLD_REPROCESS);
    // Sequence numbering is for delivery only.
    Values e;
    EXPECT_EQ(apply("sequence_prefix", "VORL_TABLE:site_a.seq", e, TRUE), 1);
    EXPECT_EQ(apply("sequence_strip", "", e, TRUE), 1);
    EXPECT_EQ(e.describe(), Values().describe());

    struct NoContext {
        const char *keyword;
        std::string argument;
        int32_t result;
    };
    // Without a context there is no originator and no user name. Every keyword here that decides
    // about posting, cant_list and cant_mapping included, then refuses with -2 instead of letting
    // the message pass. The limit and hold keywords go on with 1.
    const NoContext cases[] = {
        {"auth_list", table("list_senders"), -2},      {"cant_list", table("list_senders"), -2},
        {"moderator_list", table("list_senders"), -2}, {"auth_mapping", "ALIAS_POSTERS", -2},
        {"cant_mapping", "ALIAS_POSTERS", -2},         {"moderator_mapping", "ALIAS_POSTERS", -2},
        {"auth_username", "*", -2},                    {"username_auth_list", table("list_usernames"), -2},
        {"blocklimit", "1", 1},                        {"hold_list", table("list_senders"), 1},
        {"nohold_list", table("list_senders"), 1},
    };
    for (const NoContext &c : cases) {
        Values n;
        EXPECT_EQ(apply(c.keyword, c.argument, n, FALSE, FALSE, false), c.result) << c.keyword;
    }
    Values n;
    EXPECT_EQ(apply("nohold_list", table("list_senders"), n, FALSE, FALSE, false), 1);
    EXPECT_EQ(n.holdit, MM_HOLD_ADDRESSES);  // no originator: not on the list
}

TEST_F(AliasKeywords, ListsLockedMissingIncludedAndCompared) {
    struct Case {
        std::string originator, keyword, list;
        int32_t result;
    };
    // The results tell apart why a list did not match: 1 or 2 is a match, -2 means not on the
    // list, -1 a locked list and 0 a list that cannot be opened. An originator field with two
    // addresses counts as not on the list, even though alice alone would be accepted.
    const Case cases[] = {
        {"carol@partner.example", "auth_list", table("list_senders"), 1},     // from the include file
        {"CAROL@Partner.Example", "auth_list", table("list_senders"), 1},     // case ignored
        {"Mallory <mallory@partner.example>", "auth_list", table("list_senders"), -2},
        {"alice@site-a.example", "auth_list", table("list_closed"), -1},      // locked
        {"alice@site-a.example", "moderator_list", table("list_closed"), -1},
        {"alice@site-a.example", "auth_list", table("no_such_list"), 0},
        {"editor@partner.example", "moderator_list", table("list_moderators"), 2},  // member with a phrase
        {"", "auth_list", table("list_senders"), -2},
        {"alice@site-a.example, bob@partner.example", "auth_list", table("list_senders"), -2},
    };
    for (const Case &c : cases) {
        from(c.originator);
        Values v;
        EXPECT_EQ(apply(c.keyword, c.list, v), c.result) << c.originator << " " << c.keyword << " " << c.list;
    }
    // A locked or missing list counts as "not on it" for the hold keywords.
    from("alice@site-a.example");
    // Both calls still return 1, so holdit is what shows the outcome: hold_list leaves it at 0 and
    // nohold_list sets it. Two separate Values are needed because both keywords write the same
    // field.
    Values held, nohold;
    EXPECT_EQ(apply("hold_list", table("list_closed"), held), 1);
    EXPECT_EQ(held.holdit, 0);
    EXPECT_EQ(apply("nohold_list", table("list_closed"), nohold), 1);
    EXPECT_EQ(nohold.holdit, MM_HOLD_ADDRESSES);
    // originator_reply: true when the list cannot be opened, false without an originator.
    Values reply;
    // The default is TRUE, so the flag is cleared first; otherwise the TRUE expected below could
    // not be told from a keyword that did nothing.
    reply.originator_reply = FALSE;
    EXPECT_EQ(apply("originator_reply", table("no_such_list"), reply), 1);
    EXPECT_EQ(reply.originator_reply, TRUE);
    from("");
    EXPECT_EQ(apply("originator_reply", table("list_moderators"), reply), 1);
    EXPECT_EQ(reply.originator_reply, FALSE);
    // The user-name lists: no user name, and a locked list.
    context_->mm_username = vs("ops");
    // ops is on the user-name list and guest is not. For guest the same lookup therefore gives 1
    // with username_cant_list but -3 with username_moderator_list, and an empty user name is
    // refused with -2.
    Values u;
    EXPECT_EQ(apply("username_auth_list", table("list_usernames"), u), 1);
    EXPECT_EQ(apply("username_auth_list", table("list_closed"), u), -1);
    context_->mm_username = vs("guest");
    EXPECT_EQ(apply("username_cant_list", table("list_usernames"), u), 1);
    EXPECT_EQ(apply("username_moderator_list", table("list_usernames"), u), -3);
    context_->mm_username = vs("");
    EXPECT_EQ(apply("username_auth_list", table("list_usernames"), u), -2);
}

// An originator whose rendering must be cut is no originator: a bare local
// part of 245 characters gets the local host name and no longer fits, and
// its cut form (the local part alone) must not match a member written so.
TEST_F(AliasKeywords, ACutOriginatorIsNoOriginator) {
    const std::string local(245, 'a');
    // The list holds just the 245 characters without a host, so it can match only if the cut
    // rendering were compared after all.
    inst_.write_table("list_long", local + "\n");
    from(local);
    Values v;
    EXPECT_EQ(apply("auth_list", table("list_long"), v), MM_KEYWORD_REFUSED);
    // cant_list has to refuse as well. An originator that cannot be written out in full is treated
    // as none, not as one who is absent from the list and so allowed to post.
    EXPECT_EQ(apply("cant_list", table("list_long"), v), MM_KEYWORD_REFUSED);
    EXPECT_EQ(apply("moderator_list", table("list_long"), v), MM_KEYWORD_REFUSED);
    // A short bare local part is completed and compared as usual.
    inst_.write_table("list_short", "postmaster\n");
    // The same shape of originator, a bare local part, is accepted when it is short, which shows
    // that the three refusals above come from the length and not from the lacking host.
    from("postmaster");
    EXPECT_EQ(apply("auth_list", table("list_short"), v), 1);
}

// ---- mapping answers ----

TEST_F(AliasKeywords, MappingYesAnswersDifferBetweenAuthorisationAndTheOthers) {
    // ALIAS_POSTERS: alice "yes", bob empty, carol "no", dave empty with
    // $N, vip|erin "true", frank no entry.
    struct Case {
        std::string originator, argument;
        int32_t auth, moderator, cant;
        bool strict_yes;  // deferred, hold: yes; direct, nohold: not yes
    };
    // An empty answer is a yes for auth_mapping and moderator_mapping but not for the others, so
    // bob gets 1 and 2 there and strict_yes false. cant_mapping lets through a "yes" and an
    // originator without an entry (frank, 1) and refuses other answers (carol, -2). The text after
    // the bar goes in front of the address in the probe: with "ALIAS_POSTERS|vip" erin reaches the
    // vip|erin entry and gets 1, without it she has no entry and gets -2.
    const Case cases[] = {
        {"alice@site-a.example", "ALIAS_POSTERS", 1, 2, 1, true},
        {"bob@partner.example", "ALIAS_POSTERS", 1, 2, -2, false},
        {"carol@partner.example", "ALIAS_POSTERS", -2, -3, -2, false},
        {"dave@partner.example", "ALIAS_POSTERS", -2, -3, -2, false},
        {"erin@partner.example", "ALIAS_POSTERS|vip", 1, 2, 1, true},
        {"erin@partner.example", "ALIAS_POSTERS", -2, -3, 1, false},
        {"frank@partner.example", "ALIAS_POSTERS", -2, -3, 1, false},
        {"someone@closed.example", "ALIAS_POSTERS", -2, -3, -2, false},
        {"alice@site-a.example", "NO_SUCH_MAPPING", -2, -2, -2, false},
        {"", "ALIAS_POSTERS", -2, -2, -2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.originator + " " + c.argument);
        from(c.originator);
        Values v;
        EXPECT_EQ(apply("auth_mapping", c.argument, v), c.auth);
        EXPECT_EQ(apply("moderator_mapping", c.argument, v), c.moderator);
        EXPECT_EQ(apply("cant_mapping", c.argument, v), c.cant);
        // Each keyword gets its own state, since the hold pair writes the same holdit and the
        // deferral pair the same deferred string. Within a pair the outcomes must be opposite:
        // bob's empty answer leaves hold_mapping at 0 but makes nohold_mapping hold and
        // direct_mapping defer.
        Values hold, nohold, deferred, direct;
        EXPECT_EQ(apply("hold_mapping", c.argument, hold), 1);
        EXPECT_EQ(apply("nohold_mapping", c.argument, nohold), 1);
        EXPECT_EQ(hold.holdit, c.strict_yes ? MM_HOLD_ADDRESSES : 0);
        EXPECT_EQ(nohold.holdit, c.strict_yes ? 0 : MM_HOLD_ADDRESSES);
        EXPECT_EQ(apply("deferred_mapping", c.argument + " W1 MO", deferred), 1);
        EXPECT_EQ(apply("direct_mapping", c.argument + " W1 MO", direct), 1);
        EXPECT_EQ(deferred.arguments.deferred.length > 0, c.strict_yes);
        EXPECT_EQ(direct.arguments.deferred.length > 0, !c.strict_yes);
    }
}

// Each mapping keyword has its own bit of INCLUDE_CONNECTIONINFO: with it
// set the probe starts with the connection information, and
// ALIAS_CONNECTIONS says yes; with every other bit set it does not.
struct ConnInfoCase {
    const char *keyword;
    int bit;
    int32_t yes, no;                // results with and without the information
    int32_t hold_yes, hold_no;      // holdit afterwards
    bool defer_yes, defer_no;       // a deferral was set
};
// The parameter range of the suite below is the index into this table, so a new row also needs a
// wider range and a new value for the mask of all bits in SetUp. For the deferral and hold
// keywords the result is 1 either way; their rows differ in holdit or in the deferral.
const ConnInfoCase kConnInfo[] = {
    {"auth_mapping", 1, 1, -2, 0, 0, false, false},
    {"moderator_mapping", 2, 2, -3, 0, 0, false, false},
    {"cant_mapping", 4, 1, -2, 0, 0, false, false},
    {"deferred_mapping", 8, 1, 1, 0, 0, true, false},
    {"direct_mapping", 16, 1, 1, 0, 0, false, true},
    {"hold_mapping", 32, 1, 1, 1, 0, false, false},
    {"nohold_mapping", 64, 1, 1, 0, 1, false, false},
};

// The parameter is a row of kConnInfo and whether that row's bit is the one set. Seven rows with
// both settings make 14 tests.
class AliasKeywordConnInfo : public AliasKeywords, public ::testing::WithParamInterface<std::tuple<int, bool>> {
  protected:
    // The base SetUp is not called, because it would start site-a without the option; its time
    // zone steps are repeated here instead.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        const ConnInfoCase &c = kConnInfo[std::get<0>(GetParam())];
        // The second setting is every bit but the row's own: for deferred_mapping, 127 & ~8 = 119.
        // A keyword that looked at another keyword's bit would then add the information and fail,
        // which a plain 0 would not reveal.
        start(std::get<1>(GetParam()) ? c.bit : 127 & ~c.bit);
        // These are set after start(), which replaces the context.
        context_->mm_log_misc.transportinfo = vs("TCP|192.0.2.7");
        context_->mm_log_misc.applicationinfo = vs("SMTP");
    }
};

TEST_P(AliasKeywordConnInfo, TheKeywordsBitAddsTheConnectionInformation) {
    const ConnInfoCase &c = kConnInfo[std::get<0>(GetParam())];
    const bool on = std::get<1>(GetParam());
    SCOPED_TRACE(std::string(c.keyword) + (on ? " with its bit" : " without its bit"));
    // The two deferral keywords read a recurrence after the mapping name and set nothing without
    // one, so "W1 MO" is added for them alone.
    const bool defers = std::string(c.keyword) == "deferred_mapping" || std::string(c.keyword) == "direct_mapping";
    const std::string arg = std::string("ALIAS_CONNECTIONS") + (defers ? " W1 MO" : "");
    Values v;
    EXPECT_EQ(apply(c.keyword, arg, v), on ? c.yes : c.no);
    EXPECT_EQ(v.holdit, on ? c.hold_yes : c.hold_no);
    EXPECT_EQ(v.arguments.deferred.length > 0, on ? c.defer_yes : c.defer_no);
    // Reprocessing never adds the information.
    context_->mm_reprocessing = TRUE;
    Values r;
    EXPECT_EQ(apply(c.keyword, arg, r), c.no);
}

INSTANTIATE_TEST_SUITE_P(EachMappingKeyword, AliasKeywordConnInfo,
                         ::testing::Combine(::testing::Range(0, 7), ::testing::Bool()));

// ---- header additions and filters ----

std::vector<std::string> header_lines(const mm_header_addition_record *rec) {
    std::vector<std::string> out;
    // One header slot is read, by following its chain of line buffers; lines kept in another slot
    // do not appear. Each text is taken by its stored length and not up to a terminator. An empty
    // slot gives an empty vector.
    for (const he_line_buffer *l = rec->header[HE_HEADER_SLOTS - 2]; l != nullptr; l = l->lwnex)
        out.push_back(std::string(l->ltext.body, static_cast<size_t>(l->ltext.length)));
    return out;
}

TEST_F(AliasKeywords, HeaderAdditionsAreReadForSystemAndPersonalAliases) {
    // Both rounds use the same context, so the second one also shows that records are chained: the
    // newest becomes mm_last_header_addition and links to the one before it. That is why the old
    // value has to be read before apply() runs.
    for (boolean personal : {FALSE, TRUE}) {
        SCOPED_TRACE(personal ? "personal (open mode 0)" : "system (open mode 13)");
        Values v;
        mm_header_addition_record *before = context_->mm_last_header_addition;
        ASSERT_EQ(apply("header_addition", table("list_headers"), v, FALSE, personal), 1);
        ASSERT_NE(v.header_addition, nullptr);
        EXPECT_EQ(v.header_addition->link, before);
        EXPECT_EQ(context_->mm_last_header_addition, v.header_addition);
        EXPECT_EQ(context_->mm_option_file, nullptr);  // closed again
        const std::vector<std::string> lines = header_lines(v.header_addition);
        // This has to stop the test when it fails, because the two checks below index the lines.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("site-a posters"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("replies go to the list"), std::string::npos) << lines[1];
    }
    // A missing file adds nothing and goes on; a directory opens but cannot
    // be read, which is a read failure, not an empty header.
    Values missing;
    EXPECT_EQ(apply("header_addition", table("no_such_headers"), missing), 1);
    EXPECT_EQ(missing.header_addition, nullptr);
    Values dir;
    // fopen can open a directory for reading, but the first read fails. That gives 0, while a file
    // that cannot be found gives 1 and the alias carries on.
    EXPECT_EQ(apply("header_addition", inst_.table(), dir), 0);
    EXPECT_EQ(dir.header_addition, nullptr);
    Values none;
    EXPECT_EQ(apply("header_addition", table("list_headers"), none, FALSE, FALSE, false), 0);
}

// While the process runs with raised privileges, the files a personal
// alias names are not read: they count as files that cannot be opened.
TEST_F(AliasKeywords, PersonalFilesAreRefusedUnderRaisedPrivileges) {
    // Only the effective id is changed; the real one stays 0, so the two differ until the id is
    // switched back. Root is needed for both switches.
    ASSERT_EQ(geteuid(), 0u) << "this test switches its effective user id and needs to run as root";
    ASSERT_EQ(seteuid(65534), 0);
    Values h, l, f, sys;
    // The results are kept in variables and checked only after the id is restored: a failing
    // assertion in between would leave the test with the changed id still in force for whatever
    // runs next in this process.
    const int32_t header = apply("header_addition", table("list_headers"), h, FALSE, TRUE);
    const int32_t list = apply("auth_list", table("list_senders"), l, FALSE, TRUE);
    const int32_t filter = apply("filter", "file:" + table("channel.filter"), f, FALSE, TRUE);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(header, 0);
    EXPECT_EQ(h.header_addition, nullptr);
    EXPECT_EQ(list, 0);
    // The filter keyword has a result of its own for a file it may not read, -8, where the list
    // and the header file give 0.
    EXPECT_EQ(filter, -8);
    EXPECT_EQ(f.sieve, nullptr);
    // The same personal alias is read normally otherwise.
    EXPECT_EQ(apply("header_addition", table("list_headers"), sys, FALSE, TRUE), 1);
    EXPECT_EQ(apply("auth_list", table("list_senders"), sys, FALSE, TRUE), 1);
}

TEST_F(AliasKeywords, FiltersAreLoadedAsSystemOrPersonalFilters) {
    inst_.write_table("broken.filter", "if header :contains {\n");
    Values sys, personal, missing, broken;
    ASSERT_EQ(apply("filter", "file:" + table("channel.filter"), sys), 1);
    ASSERT_NE(sys.sieve, nullptr);
    // The private_list argument of apply() decides this flag: the same file gives a system filter
    // here and a personal one below.
    EXPECT_TRUE(sys.sieve->system);
    EXPECT_EQ(sys.sieve->next, nullptr);
    ASSERT_EQ(apply("filter", "file:" + table("channel.filter"), personal, FALSE, TRUE), 1);
    ASSERT_NE(personal.sieve, nullptr);
    EXPECT_FALSE(personal.sieve->system);
    EXPECT_EQ(apply("filter", "file:" + table("no_such.filter"), missing), 1);
    EXPECT_EQ(missing.sieve, nullptr);
    // A filter that is there but cannot be parsed is an error, -9, unlike a missing one, which
    // gives 1. In both cases no sieve is left behind.
    EXPECT_EQ(apply("filter", "file:" + table("broken.filter"), broken), -9);
    EXPECT_EQ(broken.sieve, nullptr);
    // A store URL names the filter beside the user's profile file: none
    // there yet, then the file put there.
    Values store, stored;
    EXPECT_EQ(apply("filter", "mailcrib:joe", store), 1);
    EXPECT_EQ(store.sieve, nullptr);
    // The file of joe lies under one directory for each of the first letters of the name, j/o/e.
    // The lookup further down asks for "Joe" and still has to find it, so the user name is folded
    // to lower case.
    std::filesystem::create_directories(inst_.profiles() + "/default/j/o/e");
    std::filesystem::copy_file(table("channel.filter"), inst_.profiles() + "/default/j/o/e/joe.filter");
    EXPECT_EQ(apply("filter", "mailcrib:Joe", stored), 1);
    EXPECT_NE(stored.sieve, nullptr);
}

// ---- limits and times ----

TEST_F(AliasKeywords, BlockAndLineLimits) {
    struct Case {
        const char *keyword, *argument;
        int32_t limit_before, expected, result, limit_after;
    };
    // A limit can only be lowered: "50" against 40 leaves 40. Arguments that give no positive
    // number ("0", "abc", "-5") change nothing, and text after the number is ignored, so "30
    // blocks" means 30. The refusal compares the expected size with the new limit: 20 blocks
    // against 10 give -6, and 10 lines against 5 give -7. The limit is lowered even then.
    const Case cases[] = {
        {"blocklimit", "0", 100, 20, 1, 100},   {"blocklimit", "abc", 100, 20, 1, 100},
        {"blocklimit", "10", 100, 20, -6, 10},  {"blocklimit", "50", 40, 20, 1, 40},
        {"blocklimit", "30 blocks", 100, 20, 1, 30}, {"blocklimit", "-5", 100, 20, 1, 100},
        {"linelimit", "5", 1000, 10, -7, 5},    {"linelimit", "0", 1000, 10, 1, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " " + c.argument);
        // References, so that the assignments below reach the context and the check after apply()
        // sees what the keyword left there.
        int32_t &limit = std::string(c.keyword) == "blocklimit" ? context_->mm_blocklimit : context_->mm_linelimit;
        int32_t &expected = std::string(c.keyword) == "blocklimit" ? context_->mm_expectedblocks : context_->mm_expectedlines;
        limit = c.limit_before;
        expected = c.expected;
        Values v;
        EXPECT_EQ(apply(c.keyword, c.argument, v), c.result);
        EXPECT_EQ(limit, c.limit_after);
    }
}

// The moment an RFC 822 date-time names (seconds since the epoch).
long long moment_of(const std::string &text) {
    bigvstring b = vorl::test::big(text);
    time_vector t{};
    if (!he_decode_datetime(&b, &t) || !t.valid) return -1;
    struct tm tm {};
    tm.tm_year = t.year - 1900, tm.tm_mon = t.month - 1, tm.tm_mday = t.day;
    // A second above 59 is taken as 0, since timegm would otherwise carry it into the next minute.
    tm.tm_hour = t.hour, tm.tm_min = t.minute, tm.tm_sec = t.second > 59 ? 0 : t.second;
    // timegm reads the fields as UTC, so the zone, in minutes east, is taken off: 10:00 with a
    // zone of +60 is 09:00 UTC. The result for an undecodable text is -1, which fails the range
    // checks of the callers.
    return static_cast<long long>(timegm(&tm)) - t.zone * 60LL;
}

TEST_F(AliasKeywords, ExpiryAndDeferralPeriods) {
    Values v;
    v.arguments.expiry = vs("kept");
    // The clock is read before the keyword runs and again in the upper bound, so the tested range
    // covers however long the call takes.
    const long long now = time(nullptr);
    EXPECT_EQ(apply("expiry", "P1D*", v), 1);
    std::string e = str(v.arguments.expiry);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back(), '*');
    const long long at = moment_of(e.substr(0, e.size() - 1));
    // time(2) reads the clock as of the last tick, which can still name the
    // second before the one the library read: a second of slack each way.
    EXPECT_GE(at, now + 86400 - 1) << e;
    EXPECT_LE(at, time(nullptr) + 86400 + 1) << e;
    for (const char *marker : {"^", "&"}) {
        EXPECT_EQ(apply("expiry", std::string("PT1H") + marker, v), 1);
        EXPECT_EQ(str(v.arguments.expiry).back(), marker[0]);
    }
    // For expiry a lone backslash is stored as it stands, while for deferred further down it
    // empties the value.
    EXPECT_EQ(apply("expiry", "\\", v), 1);
    EXPECT_EQ(str(v.arguments.expiry), "\\");
    EXPECT_EQ(apply("expiry", "P1Xfoo", v), 1);
    EXPECT_EQ(str(v.arguments.expiry), "\\");  // undecodable: unchanged

    // deferred "\" clears a deferral set by an enclosing list.
    Values d;
    EXPECT_EQ(apply("deferred", "PT30M", d), 1);
    const long long due = moment_of(str(d.arguments.deferred));
    EXPECT_GE(due, now + 1800 - 1);
    EXPECT_LE(due, time(nullptr) + 1800 + 1);
    // A period that cannot be decoded leaves the earlier deferral in place, down to the second.
    EXPECT_EQ(apply("deferred", "nonsense", d), 1);
    EXPECT_EQ(moment_of(str(d.arguments.deferred)), due);
    EXPECT_EQ(apply("deferred", "\\", d), 1);
    EXPECT_EQ(str(d.arguments.deferred), "");
}

// The next occurrence of a rule: python3-dateutil's rrule for the same
// start and rule, after the moment the keyword ran.
TEST_F(AliasKeywords, RecurrencesMatchDateutil) {
    struct Case {
        std::string keyword, argument;  // the rule as the keyword reads it
        std::string rrule;              // the same rule for dateutil
    };
    const std::string list = table("list_senders");
    const Case cases[] = {
        {"deferred_list", list + " 20200106T090000Z W1 MO WE", "rrule(WEEKLY, byweekday=(MO, WE), dtstart=S)"},
        {"deferred_mapping", "ALIAS_POSTERS 20200107T183000Z W2 TU", "rrule(WEEKLY, interval=2, byweekday=TU, dtstart=S)"},
        {"direct_list", table("list_moderators") + " 20200115T083000Z MD1", "rrule(MONTHLY, dtstart=S)"},
        {"digest_recurrence", "20200106T090000Z W1 MO TH #7", "rrule(WEEKLY, byweekday=(MO, TH), dtstart=S)"},
        {"digest_recurrence", "20191231T235900Z YM1 6 12 #0", "rrule(YEARLY, bymonth=(6, 12), dtstart=S)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyword + " " + c.argument);
        Values v;
        // An occurrence may fall due while the keyword runs. The rule is therefore evaluated after
        // both clock readings, and either answer is accepted.
        const long long before = time(nullptr);
        ASSERT_EQ(apply(c.keyword, c.argument, v), 1);
        const long long after = time(nullptr);
        // The start is 16 characters long: eight digits of date, the T, six digits of time and the
        // Z.
        const std::string start = c.argument.substr(c.argument.find("20"), 16);
        std::string got = c.keyword == "digest_recurrence" ? str(v.digest_delta) : str(v.arguments.deferred);
        ASSERT_FALSE(got.empty());
        // The digest keyword writes its time in the compact form, which begins with a digit, and
        // the deferral keywords write a mail date, which begins with the weekday. The program
        // picks the parser by that first character.
        std::string program =
            "import sys\n"
            "from datetime import datetime, timezone\n"
            "from email.utils import parsedate_to_datetime\n"
            "from dateutil.rrule import *\n"
            "S = datetime.strptime('" + start + "', '%Y%m%dT%H%M%SZ').replace(tzinfo=timezone.utc)\n"
            "r = " + c.rrule + "\n"
            "a = r.after(datetime.fromtimestamp(" + std::to_string(before) + ", timezone.utc))\n"
            "b = r.after(datetime.fromtimestamp(" + std::to_string(after) + ", timezone.utc))\n"
            "got = '" + got + "'\n"
            "if got[:1].isdigit():\n"
            "    g = datetime.strptime(got[:16], '%Y%m%dT%H%M%SZ').replace(tzinfo=timezone.utc)\n"
            "else:\n"
            "    g = parsedate_to_datetime(got)\n"
            "print('ok' if g in (a, b) else 'got %s want %s' % (g.isoformat(), a.isoformat()))\n";
        std::string out;
        ASSERT_TRUE(python(program, &out));
        EXPECT_EQ(out, "ok") << got;
        if (c.keyword == "digest_recurrence") {
            const std::string count = c.argument.substr(c.argument.rfind('#') + 1);
            EXPECT_EQ(got.substr(16), "-" + count) << got;
        }
    }
    // Without a start the digest counts from 1970; a rule with no count ends "-0".
    Values v;
    ASSERT_EQ(apply("digest_recurrence", "D1", v), 1);
    EXPECT_EQ(str(v.digest_delta).substr(8, 8), "T000000Z") << str(v.digest_delta);
    EXPECT_EQ(str(v.digest_delta).substr(16), "-0");
    // Nothing after the list or mapping: nothing is set; a bad rule leaves it.
    Values n;
    EXPECT_EQ(apply("deferred_list", list, n), 1);
    EXPECT_EQ(apply("deferred_list", list + " NOT-A-RULE", n), 1);
    EXPECT_EQ(apply("digest_recurrence", "20200106T090000Z", n), 1);
    // All three calls share one state, so a value set by any of them would show here. A start
    // without a rule is no recurrence and sets no digest either.
    EXPECT_EQ(n.describe(), Values().describe());
}

TEST_F(AliasKeywords, StatusValuesReceiptsAndTheHeaderReader) {
    Values v;
    v.status_bits = MM_ALIAS_STATUS_PUBLIC | MM_ALIAS_STATUS_HEADER_EXPANSION;
    EXPECT_EQ(apply("header_alias", "", v), 1);
    // header_alias removes just the header-expansion bit, whereas private, the next call, clears
    // both. The steps of this test build on each other's state, so their order matters.
    EXPECT_EQ(v.status_bits, MM_ALIAS_STATUS_PUBLIC);
    EXPECT_EQ(apply("private", "", v), 1);
    EXPECT_EQ(v.status_bits, 0);
    EXPECT_EQ(str(v.private_name), "old name");  // an empty argument keeps it
    EXPECT_EQ(apply("public", "", v), 1);       // sets header expansion, not public
    EXPECT_EQ(v.status_bits, MM_ALIAS_STATUS_HEADER_EXPANSION);
    // The bit is already set here. It must be set and cleared as a bit, not added and subtracted,
    // or a second delay_notifications would disturb the rest; the 4 beside it has to survive both
    // keywords.
    v.delivery_receipt = MM_RECEIPT_DELAY | 4;
    EXPECT_EQ(apply("delay_notifications", "", v), 1);
    EXPECT_EQ(v.delivery_receipt, MM_RECEIPT_DELAY | 4);
    EXPECT_EQ(apply("nodelay_notifications", "", v), 1);
    EXPECT_EQ(v.delivery_receipt, 4);
    EXPECT_EQ(apply("moderator_address", "", v), 1);
    EXPECT_EQ(str(v.moderator_address), "");
    // -1 is what keep_delivery stores. envelope_from may replace a 0 but must not override that
    // choice.
    v.suppress_delivery = -1;
    EXPECT_EQ(apply("envelope_from", "o@site-a.example", v), 1);
    EXPECT_EQ(v.suppress_delivery, -1);

    // The line reader: 9 per line, 139 at the end, flags cleared.
    const std::string path = inst_.write_table("two_lines", "A: 1\nB: 2\n");
    context_->mm_option_file = fopen(path.c_str(), "r");
    ASSERT_NE(context_->mm_option_file, nullptr);
    auto line = std::make_unique<bigvstring>();
    // Starting from 7 makes the clearing of the flags visible.
    da_flags flags = 7;
    EXPECT_EQ(mm_he_read_line(context_.get(), line.get(), &flags), 9);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(std::string(line->body, line->length).substr(0, 4), "A: 1");
    EXPECT_EQ(mm_he_read_line(context_.get(), line.get(), &flags), 9);
    EXPECT_EQ(mm_he_read_line(context_.get(), line.get(), &flags), 139);
    fclose(context_->mm_option_file);
    // The file was opened by the test and is closed by it, so the pointer is reset to keep the
    // context from holding a closed stream when TearDown runs.
    context_->mm_option_file = nullptr;
}

}  // namespace
