// notice_text_test.cc - the text part of a notification on a site-a
// context with a started message: the templates' directives, the prefix
// template's own header and the charset the returned header is shown
// in, the recipient blocks, the "notification_language" mapping (probe,
// template prefix, Subject and labels), the Subject the context's kinds
// choose, missing templates and a missing return_header.opt, and site-a's
// own templates.  Each template's lines are caught by a line writer of
// the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "enqueue/notify_internal.h"
#include "enqueue/submission_kit.h"
#include "support/debug_capture.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/header/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::read_file;
using vorl::test::str;
using vorl::test::vs;
namespace fs = std::filesystem;
namespace en = vorl::enqueue;

constexpr char kBoundary[] = "Boundary_(ID_test)";

// The language table of the tests: German with a template prefix, a
// Subject and two of the five labels; French asks for a Subject it does
// not give.
constexpr char kLanguageTable[] =
    "\nNOTIFICATION_LANGUAGE\n"
    "  *|*|de|*|*  VORL_LANG:de_|Nicht$ zugestellt|$ $ Empfaenger:$ ||$ $ Grund:$ $I$T$H\n"
    "  *|*|fr|*|*  x$T\n";

// A message from sender@site-a.example whose Subject holds a UTF-8 and
// an ISO-8859-1 word, with the language lines given.
std::string message(const std::string &language_lines = "", const std::string &subject = "") {
    return "From: sender@site-a.example\nTo: user@remote.example\n" +
           (subject.empty() ? std::string("Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= and =?ISO-8859-1?Q?caf=E9?=\n")
                            : subject) +
           language_lines + "Message-ID: <n1@site-a.example>\n\nbody line\n";
}

// The lines a template wrote, each without the line end the header
// writer gives it (the message file's writer drops it too); a piece
// without line end joins the next.
struct Capture {
    std::vector<std::string> lines;
    std::string piece;
};
extern "C" rp_replyval capture_line(void *sink, const bigvstring *line, da_flags flags) {
    auto *c = static_cast<Capture *>(sink);
    c->piece += str(*line);
    if (flags == 0) {
        if (!c->piece.empty() && c->piece.back() == '\n') c->piece.pop_back();
        c->lines.push_back(c->piece);
        c->piece.clear();
    }
    return RP_OK;
}

bool holds_line(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bigvstringl *detail_line(const std::string &text, intptr_t tag, bigvstringl *after = nullptr) {
    bigvstringl *d = nullptr;
    new_bigvstringl_cache(&d);
    memset(d, 0, sizeof *d);
    biginitstring(&d->val, text.data(), static_cast<int32_t>(text.size()));
    d->index = reinterpret_cast<void *>(tag);
    if (after != nullptr) {
        after->link = d;
        d->prev = after;
    }
    return d;
}

// One entry as mmc_wnadr takes it (a vacation entry's comment is its
// subject).
struct Entry {
    std::string adr = "user@remote.example";
    mm_action_types action = mm_action_failed;
    std::string orig = "", comment = "", mta = "", diagnostic = "";
    bigvstringl *detail = nullptr;
};

class NoticeText : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        inst_.write_table("mappings", read_file(inst_.table() + "/mappings") + kLanguageTable);
        start_site();
        saved_quote_ = mm_master_table->notary_quote;
        saved_units_ = mm_master_table->return_units;
        begin();
        state_.context = c_;
        initstrings(&state_.boundary_marker_raw, kBoundary);
    }
    void TearDown() override {
        en::dispose_notice_text(&text_);
        mm_master_table->notary_quote = saved_quote_;
        mm_master_table->return_units = saved_units_;
        SubmissionTest::TearDown();
    }

    void entry(const Entry &e) {
        vstring from{}, orig = vs(e.orig), adr = vs(e.adr), comment = vs(e.comment), mta = vs(e.mta),
                diagnostic = vs(e.diagnostic);
        const std::string blanks(40, ' ');
        const mm_status_value status = {5, 1, 1};
        ASSERT_EQ(mmc_wnadr(c_, &from, blanks.data(), &orig, blanks.data(), &adr, e.action, 0, &status, &comment,
                            &mta, &diagnostic, e.detail, nullptr, nullptr),
                  RP_OK);
    }
    // The group of every entry, the kinds given asking for return type 2.
    void group(std::initializer_list<int32_t> kinds, int32_t return_this = 2) {
        run_ = notary_run{};
        run_.notary_returns[mm_action_prefix] = run_.notary_returns[mm_action_suffix] = 30;
        for (int32_t k : kinds) run_.notary_returns[k] |= 1u << return_this;
        run_.return_this = return_this;
        run_.recipient_first = c_->mm_notary_recipients;
        initstrings(&run_.current_return_address, vorl::test::kSubmissionSender);
    }
    void lang(const std::string &name, const std::string &text) const {
        FILE *f = fopen((inst_.root() + "/lang/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // The lines of one slot's template; opened says whether it was.
    std::vector<std::string> slot(int32_t s, bool *opened = nullptr) {
        Capture out;
        const bool ok = en::write_notice_template(&state_, &run_, s, &text_, capture_line, &out);
        if (opened != nullptr) *opened = ok;
        return out.lines;
    }
    std::vector<std::string> collected() const {
        std::vector<std::string> out;
        for (const bigvstringl *l = text_.collected_first; l != nullptr; l = l->link) out.push_back(str(l->val));
        return out;
    }

    wtend_state state_{};
    notary_run run_{};
    notice_text_state text_{};
    int32_t saved_quote_ = 37, saved_units_ = 0;
};

// Every directive of the default quote, in one template; the last number
// counts as plural before any C, F or L and keeps its value into the
// next template.
TEST_F(NoticeText, DirectivesOfTheDefaultQuote) {
    text(message());
    entry({});
    group({mm_action_failed});
    c_->mm_daysqueued = 3;
    c_->mm_lastnotice = 5;
    lang("return_failed.txt",
         "before any number: %S%s\n"
         "100%% sure, %x%Q nothing\n"
         "marker %B/%b end\n"
         "queued %C %u%s, %U%S; %c\n"
         "first %F, left %l; %f %L\n"
         "ends in %\n"
         "one %C%C%F%L%R%H\n");
    const std::vector<std::string> lines = slot(mm_action_failed);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "before any number: Ss");
    EXPECT_EQ(lines[1], "100% sure,  nothing");
    EXPECT_EQ(lines[2], "marker Boundary_(ID_test)/Boundary_(ID_test) end");
    EXPECT_EQ(lines[3], "queued 3 days, DayS; 3");
    EXPECT_EQ(lines[4], "first 5, left 2; 5 2");
    EXPECT_EQ(lines[5], "ends in ");
    EXPECT_EQ(lines[6], "one 3352");
    // H and R on one line: the header, then the recipient block.
    EXPECT_TRUE(holds_line(lines, "  Message-id: <n1@site-a.example>"));
    EXPECT_EQ(lines.back(), "  Recipient address: user@remote.example");
    EXPECT_EQ(text_.last_number, 2);

    lang("return_delayed.txt", "%s|%S\n");
    group({mm_action_failed, mm_action_delayed});
    EXPECT_EQ(slot(mm_action_delayed), std::vector<std::string>{"s|S"});
}

// A line the boundary markers make longer than a long string arrives
// whole, in pieces.
TEST_F(NoticeText, ALongLineGoesInPieces) {
    text(message());
    entry({});
    group({mm_action_failed});
    const std::string marker(200, 'm');
    initstring(&state_.boundary_marker_raw, marker.data(), static_cast<int32_t>(marker.size()));
    std::string line;
    for (int i = 0; i < 100; ++i) line += "%B";
    lang("return_failed.txt", line + "\nnext\n");
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += marker;
    EXPECT_EQ(slot(mm_action_failed), (std::vector<std::string>{expected, "next"}));
}

// C, the word day and s: singular at 1, plural at 3; U and u give hours
// with RETURN_UNITS 1 (site-a's timed-out and delay templates).
TEST_F(NoticeText, DayAndHourWordsFollowTheNumber) {
    text(message());
    entry({.action = mm_action_timedout});
    entry({.action = mm_action_delayed});
    const struct {
        int32_t days, units;
        const char *waited, *unit;
    } cases[] = {{1, 0, "1 day", "Day"}, {3, 0, "3 days", "Day"}, {1, 1, "1 hour", "Hour"}, {3, 1, "3 hours", "Hour"}};
    for (const auto &k : cases) {
        c_->mm_daysqueued = k.days;
        c_->mm_lastnotice = 5;
        mm_master_table->return_units = k.units;
        group({mm_action_timedout, mm_action_delayed});
        const std::vector<std::string> waited = slot(mm_action_timedout);
        ASSERT_FALSE(waited.empty());
        EXPECT_EQ(waited[0],
                  std::string("Your message waited ") + k.waited + " for delivery to the following recipients.");
        const std::vector<std::string> delayed = slot(mm_action_delayed);
        ASSERT_FALSE(delayed.empty());
        EXPECT_EQ(delayed.back(), std::string("No notice follows after ") + k.unit + " 5.");
        EXPECT_TRUE(holds_line(delayed, "If it still has not been delivered in " + std::to_string(5 - k.days) + " " +
                                            (k.units == 1 ? "hours" : "days") + ", you will be told again."));
    }
}

// Another quote character: the per-cent sign is plain text.
TEST_F(NoticeText, AnotherQuoteCharacter) {
    text(message());
    entry({});
    group({mm_action_failed});
    mm_master_table->notary_quote = '#';
    lang("return_failed.txt", "100% sure, %u%% #u ## #\n");
    EXPECT_EQ(slot(mm_action_failed), std::vector<std::string>{"100% sure, %u%% day # "});
}

// The recipient blocks of the template's kind alone, in list order: the
// original address when it differs (the domain compared without regard
// to case), reason, diagnostic code, remote system, tag-1 lines; then
// tag 0 and 2 lines written, tag-3 lines kept for the end.  With
// suppressfinal the block names the original address.
TEST_F(NoticeText, RecipientBlocksOfTheKind) {
    text(message());
    bigvstringl *d = detail_line("inside the block", 1);
    detail_line("kept for the end", 3, detail_line("after the list (2)", 2, detail_line("after the list (0)", 0, d)));
    entry({.adr = "a@remote.example", .orig = "a@Remote.Example", .comment = "no such user", .mta = "dns;mx.remote",
           .diagnostic = "smtp;550 5.1.1 unknown", .detail = d});
    entry({.adr = "b@remote.example", .orig = "list@site-a.example"});
    entry({.adr = "c@remote.example", .action = mm_action_delayed, .comment = "later"});
    group({mm_action_failed, mm_action_delayed});
    lang("return_failed.txt", "List:%R\nEnd.\n");
    const std::vector<std::string> expected = {"List:",
                                               "  Recipient address: a@remote.example",
                                               "  Reason: no such user",
                                               "  Diagnostic code: smtp;550 5.1.1 unknown",
                                               "  Remote system: dns;mx.remote",
                                               "inside the block",
                                               "  Recipient address: b@remote.example",
                                               "  Original address: list@site-a.example",
                                               "after the list (0)",
                                               "after the list (2)",
                                               "End."};
    EXPECT_EQ(slot(mm_action_failed), expected);
    EXPECT_EQ(collected(), std::vector<std::string>{"kept for the end"});

    channels_.get("l")->suppressfinal = TRUE;
    const std::vector<std::string> lines = slot(mm_action_failed);
    EXPECT_TRUE(holds_line(lines, "  Recipient address: list@site-a.example"));
    EXPECT_TRUE(holds_line(lines, "  Recipient address: a@Remote.Example"));
}

// The prefix template's header is written with an empty line after it;
// its charset decides how the returned header's words are shown: UTF-8
// words decoded under charset=utf-8 (words of other sets stay, nothing
// is converted), every word as written without a prefix header.
TEST_F(NoticeText, PrefixHeaderAndTheReturnedHeadersCharset) {
    text(message());
    entry({});
    group({mm_action_failed});
    lang("return_prefix.txt", "Content-type: text/plain; CharSet=utf-8\n\nIntro %u\n");
    lang("return_failed.txt", "Header:%H\n");
    const std::vector<std::string> prefix = {"Content-type: text/plain; CharSet=utf-8", "", "Intro day"};
    EXPECT_EQ(slot(mm_action_prefix), prefix);
    EXPECT_EQ(str(text_.template_charset), "utf-8");
    const std::vector<std::string> decoded = slot(mm_action_failed);
    EXPECT_TRUE(holds_line(decoded, "  Subject: Gr\xc3\xbc\xc3\x9f" "e and =?ISO-8859-1?Q?caf=E9?="))
        << testing::PrintToString(decoded);
    EXPECT_TRUE(holds_line(decoded, "  From: sender@site-a.example"));

    // site-a's prefix names US-ASCII: the UTF-8 word stays.
    fs::remove(inst_.root() + "/lang/return_prefix.txt");
    bool opened = true;
    EXPECT_TRUE(slot(mm_action_prefix, &opened).empty());
    EXPECT_FALSE(opened);
    EXPECT_EQ(text_.template_charset.length, 0);
    EXPECT_TRUE(holds_line(slot(mm_action_failed),
                           "  Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= and =?ISO-8859-1?Q?caf=E9?="));
}

// A template that cannot be opened is skipped with its debug lines; the
// vacation slot has no file; prefix and suffix are left out around a
// vacation notice with header lines of its own.
TEST_F(NoticeText, MissingTemplatesAreSkipped) {
    text(message());
    entry({.action = mm_action_read});
    group({mm_action_read});
    fs::remove(inst_.root() + "/lang/return_read.txt");
    vorl::test::debug_capture debug;
    c_->mm_context_debug = 1;
    bool opened = true;
    EXPECT_TRUE(slot(mm_action_read, &opened).empty());
    EXPECT_FALSE(opened);
    const std::string d = debug.text();
    EXPECT_NE(d.find("  Opening notification file: VORL_LANG:return_read.txt.\n"), std::string::npos) << d;
    EXPECT_NE(d.find("     File open failed (2,"), std::string::npos) << d;
    EXPECT_EQ(c_->mm_local_reply.os_val1, 2);
    EXPECT_FALSE(en::write_notice_template(&state_, &run_, mm_action_vacation, &text_, capture_line, nullptr));

    // The suffix is there, but not for a notice that brings its own header.
    EXPECT_FALSE(slot(mm_action_suffix).empty());
    entry({.adr = "away@site-a.example", .action = mm_action_vacation, .comment = "Away",
           .detail = detail_line("Subject: away", 4)});
    group({mm_action_vacation});
    run_.recipient_first = c_->mm_notary_recipients;
    while (run_.recipient_first->action != mm_action_vacation) run_.recipient_first = run_.recipient_first->link;
    EXPECT_FALSE(en::write_notice_template(&state_, &run_, mm_action_suffix, &text_, capture_line, nullptr));
    EXPECT_FALSE(en::write_notice_template(&state_, &run_, mm_action_prefix, &text_, capture_line, nullptr));
    en::collect_vacation_lines(&run_, &text_);
    EXPECT_EQ(collected(), std::vector<std::string>{"Subject: away"});
}

// The return header options: their initial values when the file is
// missing (nothing differs from the defaults), else read once per
// context and applied to the header shown.
TEST_F(NoticeText, ReturnHeaderOptions) {
    text(message());
    entry({});
    group({mm_action_failed});
    lang("return_failed.txt", "%H\n");
    ASSERT_EQ(c_->mm_return_header_options, nullptr);
    EXPECT_TRUE(holds_line(slot(mm_action_failed), "  Message-id: <n1@site-a.example>"));
    ASSERT_NE(c_->mm_return_header_options, nullptr);
    FILE *f = std::tmpfile();
    EXPECT_FALSE(he_write_options(f, c_->mm_return_header_options));
    fclose(f);

    // A file written now is not read again by this context; a new one reads it.
    inst_.write_table("return_header.opt", "Message-id: MAXIMUM=0\n");
    EXPECT_TRUE(holds_line(slot(mm_action_failed), "  Message-id: <n1@site-a.example>"));
    he_dispose_options(&c_->mm_return_header_options);
    const std::vector<std::string> trimmed = slot(mm_action_failed);
    EXPECT_FALSE(holds_line(trimmed, "  Message-id: <n1@site-a.example>"));
    EXPECT_TRUE(holds_line(trimmed, "  From: sender@site-a.example"));
}

// The probe: the kinds whose set holds the return type (security as
// "bounced"), the source channel, the first Preferred-Language, the
// sender and the first address.  The German result brings its template
// prefix (I), its Subject (T) and two labels (H); French a Subject it
// does not give.
TEST_F(NoticeText, NotificationLanguage) {
    text(message("X-Accept-Language: fr\nPreferred-Language: de\nPreferred-Language: en\n"));
    entry({.comment = "no such user", .diagnostic = "smtp;550"});
    entry({.adr = "z@remote.example", .action = mm_action_security});
    group({mm_action_failed, mm_action_security});
    run_.notary_returns[mm_action_delayed] = 1u << 3;  // another return type: not in the probe
    {
        vorl::test::debug_capture debug;
        c_->mm_context_debug = 1;
        en::probe_notification_language(&state_, &run_, &text_);
        const std::string d = debug.text();
        EXPECT_NE(d.find("  Notification language probe: "
                         "failed,bounced|l|de|sender@site-a.example|user@remote.example.\n"),
                  std::string::npos)
            << d;
        EXPECT_NE(d.find("  Notification language result: VORL_LANG:de_|Nicht zugestellt|"), std::string::npos) << d;
        c_->mm_context_debug = 0;
    }
    EXPECT_TRUE(text_.language_probed);
    EXPECT_EQ(en::notification_subject(&state_, &run_, &text_), "Nicht zugestellt");

    lang("de_return_failed.txt", "Nicht zustellbar:%R\n");
    const std::vector<std::string> expected = {"Nicht zustellbar:", "  Empfaenger: user@remote.example",
                                               "  Grund: no such user", "  Diagnostic code: smtp;550"};
    EXPECT_EQ(slot(mm_action_failed), expected);
}

TEST_F(NoticeText, LanguageWithoutTheSubjectItAsksFor) {
    text(message("X-Accept-Language: fr\n"));
    entry({});
    group({mm_action_failed});
    en::probe_notification_language(&state_, &run_, &text_);
    EXPECT_EQ(str(text_.language), "x");
    EXPECT_EQ(en::notification_subject(&state_, &run_, &text_), "");
    // No I flag: site-a's own template.
    EXPECT_EQ(slot(mm_action_failed)[0], "Your message could not be delivered to the following recipients:");
}

TEST_F(NoticeText, WithoutTheMappingNothingIsProbed) {
    text(message("Preferred-Language: de\n"));
    entry({});
    group({mm_action_failed});
    mm_master_table->notification_lang_map_index = -1;
    vorl::test::debug_capture debug;
    c_->mm_context_debug = 1;
    en::probe_notification_language(&state_, &run_, &text_);
    EXPECT_EQ(debug.text().find("Notification language"), std::string::npos);
    EXPECT_EQ(text_.language.length, 0);
    EXPECT_EQ(en::notification_subject(&state_, &run_, &text_), "Delivery Notification: Delivery has failed");
}

// The Subject by the kinds of the whole context, rows in order; a
// vacation entry's own subject comes first.
TEST_F(NoticeText, SubjectTable) {
    text(message("", "Subject: \t Re: re:RE:\tre: hello Re: there\n"));
    entry({});
    group({mm_action_failed});
    const auto b = [](int32_t kind) { return mm_action_set{1} << kind; };
    const std::string plain = "Delivery Notification";
    const struct {
        mm_action_set kinds;
        std::string subject;
    } rows[] = {
        {b(mm_action_vacation), "Re: hello Re: there"},
        {b(mm_action_vacation) | b(mm_action_prefix) | b(mm_action_suffix), "Re: hello Re: there"},
        {b(mm_action_monitor), "Message Monitor Copy"},
        {b(mm_action_bounced), plain + ": Delivery has been intentionally aborted"},
        {b(mm_action_timedout), plain + ": Delivery has timed out and failed"},
        {b(mm_action_failed), plain + ": Delivery has failed"},
        {b(mm_action_failed) | b(mm_action_bounced) | b(mm_action_timedout), plain + ": Delivery has failed"},
        {0, plain + ": Delivery has failed"},
        {b(mm_action_deferred), plain + ": Delivery has been deferred"},
        {b(mm_action_delayed), plain + ": Delivery has been delayed"},
        {b(mm_action_delayed) | b(mm_action_deferred), plain + ": Delivery has been delayed"},
        {b(mm_action_delivered), plain + ": Delivery has been successful"},
        {b(mm_action_forwarded), plain + ": Message successfully forwarded"},
        {b(mm_action_security), plain + ": Potential security problem found"},
        {b(mm_action_failed) | b(mm_action_delivered), plain},
        {b(mm_action_vacation) | b(mm_action_failed), plain},
        {b(mm_action_read), plain},
    };
    for (const auto &row : rows) {
        c_->mm_notary_actions = row.kinds;
        EXPECT_EQ(en::notification_subject(&state_, &run_, &text_), row.subject) << row.kinds;
    }
    entry({.adr = "away@site-a.example", .action = mm_action_vacation, .comment = "Gone fishing"});
    run_.recipient_first = c_->mm_notary_recipients;
    while (run_.recipient_first->action != mm_action_vacation) run_.recipient_first = run_.recipient_first->link;
    EXPECT_EQ(en::notification_subject(&state_, &run_, &text_), "Gone fishing");
}

TEST_F(NoticeText, VacationSubjectWithoutAnOriginalSubject) {
    text("From: sender@site-a.example\nTo: user@remote.example\n\nbody\n");
    entry({});
    group({mm_action_failed});
    c_->mm_notary_actions = mm_action_set{1} << mm_action_vacation;
    EXPECT_EQ(en::notification_subject(&state_, &run_, &text_), "Re: ");
}

// site-a's templates: each opens, expands every directive it holds, and
// the kind templates list the group's recipient.
TEST_F(NoticeText, SiteTemplates) {
    text(message());
    const int32_t kinds[] = {mm_action_failed,    mm_action_bounced, mm_action_timedout, mm_action_delayed,
                             mm_action_deferred,  mm_action_delivered, mm_action_read,   mm_action_forwarded,
                             mm_action_monitor,   mm_action_security};
    for (int32_t k : kinds) entry({.adr = "kind" + std::to_string(k) + "@remote.example",
                                   .action = static_cast<mm_action_types>(k)});
    group({mm_action_failed, mm_action_bounced, mm_action_timedout, mm_action_delayed, mm_action_deferred,
           mm_action_delivered, mm_action_read, mm_action_forwarded, mm_action_monitor, mm_action_security});
    const std::vector<std::string> prefix = slot(mm_action_prefix);
    ASSERT_GE(prefix.size(), 2u);
    EXPECT_EQ(prefix[0], "Content-type: text/plain; charset=us-ascii");
    EXPECT_EQ(prefix[1], "");
    EXPECT_EQ(str(text_.template_charset), "us-ascii");
    for (int32_t k : kinds) {
        bool opened = false;
        const std::vector<std::string> lines = slot(k, &opened);
        EXPECT_TRUE(opened) << k;
        EXPECT_TRUE(holds_line(lines, "  Recipient address: kind" + std::to_string(k) + "@remote.example")) << k;
        for (const std::string &l : lines) EXPECT_EQ(l.find('%'), std::string::npos) << k << ": " << l;
    }
    const std::vector<std::string> suffix = slot(mm_action_suffix);
    ASSERT_FALSE(suffix.empty());
    bool boundary = false, per_cent = false;
    for (const std::string &l : suffix) {
        boundary = boundary || l.find(kBoundary) != std::string::npos;
        per_cent = per_cent || l.find("100% of it") != std::string::npos;
    }
    EXPECT_TRUE(boundary);
    EXPECT_TRUE(per_cent);
    EXPECT_TRUE(holds_line(slot(mm_action_failed), "  Message-id: <n1@site-a.example>"));
}

}  // namespace
