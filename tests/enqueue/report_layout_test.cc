// report_layout_test.cc - the message a notification carries, read by
// Python's email package and checked field by field against RFC 3464
// (tests/peers/dsn_check.py): the report header in the header writer's
// order, the multipart/report with its three parts, the delivery-status
// fields, the returned content by return type, and the plain vacation
// notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "enqueue/notify_kit.h"
#include "vorl/wkt.h"

namespace {

using vorl::test::Notice;
using vorl::test::str;
using vorl::test::vs;

class ReportLayout : public vorl::test::NotifyTest {
  public:
    void SetUp() override {
        NotifyTest::SetUp();
        channels_.get("l")->sendpost = never_send;
        channels_.get("l")->warnpost = never_send;
    }
    // The one notification the submission wrote.
    Notice only_notice() {
        const std::vector<Notice> n = notices();
        EXPECT_EQ(n.size(), 1u);
        return n.empty() ? Notice{} : n.front();
    }
    // The report header's labels up to the given count.
    static std::vector<std::string> header_names(const Notice &n) {
        std::vector<std::string> names;
        const int count = std::stoi(n.get("header_names.count"));
        for (int i = 0; i < count; ++i) names.push_back(n.get("header_names." + std::to_string(i)));
        return names;
    }
    static bigvstringl *detail_line(const std::string &text, intptr_t tag, bigvstringl *after = nullptr) {
        bigvstringl *l = nullptr;
        new_bigvstringl_cache(&l);
        l->link = nullptr;
        l->prev = after;
        l->index = reinterpret_cast<void *>(tag);
        l->val = vorl::test::big(text);
        if (after != nullptr) after->link = l;
        return l;
    }
};

// Every field of the delivery-status part, and the report's frame: the
// header in the writer's order, two empty lines (the header's end and
// the preamble), then "--" and the marker of the Content-type.
TEST_F(ReportLayout, TheDeliveryStatusFieldsFieldByField) {
    begin();
    vstring envid = vs("ENV+1 x");
    copyvstring(&c_->mm_original_envelope_id, &envid);
    note(mm_action_failed, "bob@remote.example", 0, "", {5, 1, 1}, "no (such) user\\ here",
         "rfc822;Bob+x@Remote.example", "dns;mx.remote.example", "smtp;550 5.1.1 no such user");
    text(std::string("Content-identifier: cid-77\nPriority: urgent\n") + vorl::test::kNotifyMessage);
    submit();
    const Notice n = only_notice();
    EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
    EXPECT_EQ(n.get("content_type"), "multipart/report");
    EXPECT_EQ(n.get("report_type"), "delivery-status");
    EXPECT_EQ(n.get("boundary").rfind("Boundary_(ID_", 0), 0u) << n.get("boundary");
    EXPECT_EQ(n.get("after_header.0"), "");
    EXPECT_EQ(n.get("after_header.1"), "--" + n.get("boundary"));
    EXPECT_EQ(header_names(n), (std::vector<std::string>{"Received", "Date", "From", "Subject", "To", "Message-id",
                                                         "MIME-version", "Content-type", "Priority"}));
    // This system's Received line with the built-in version when
    // RECEIVED_VERSION is empty, and the session's identifier.
    const std::string received = n.get("received");
    EXPECT_EQ(received.rfind("from ", 0), 0u) << received;
    if (mm_master_table->received_version.length == 0) {
        EXPECT_NE(received.find(" (VORL "), std::string::npos) << received;
    }
    EXPECT_NE(received.find(" id <" + str(c_->mm_session_unique_id) + "@"), std::string::npos) << received;
    EXPECT_NE(n.get("from").find("<" + vorl::test::postmaster_address() + ">"), std::string::npos) << n.get("from");
    EXPECT_EQ(n.get("parts.count"), "3");
    EXPECT_EQ(n.get("parts.0"), "text/plain");
    EXPECT_EQ(n.get("parts.1"), "message/delivery-status");
    EXPECT_EQ(n.get("parts.2"), "message/rfc822");

    char host[254] = {};
    ASSERT_EQ(wkt_gethostname(host, sizeof host), 0);
    EXPECT_EQ(n.get("per_message.reporting-mta"),
              "dns;" + std::string(host) + " (" + str(channels_.get("l")->official_hostname) + ")");
    EXPECT_EQ(n.get("per_message.original-envelope-id"), "ENV+2B1+20x");
    EXPECT_EQ(n.get("per_message.x400-content-identifier"), "cid-77");
    EXPECT_EQ(n.get("per_recipient.count"), "1");
    EXPECT_EQ(n.get("per_recipient.0.action"), "failed");
    EXPECT_EQ(n.get("per_recipient.0.status"), "5.1.1 (no such user here)");
    EXPECT_EQ(n.get("per_recipient.0.original-recipient"), "rfc822;Bob+2Bx@Remote.example");
    EXPECT_EQ(n.get("per_recipient.0.final-recipient"), "rfc822;bob@remote.example");
    EXPECT_EQ(n.get("per_recipient.0.remote-mta"), "dns;mx.remote.example");
    EXPECT_EQ(n.get("per_recipient.0.diagnostic-code"), "smtp;550 5.1.1 no such user");
    EXPECT_EQ(n.get("returned.body_lines"), std::to_string(vorl::test::kNotifyBodyLines));
}

// The text part of a failure report comes from site-a's templates: the
// prefix with its own header (its charset), the failure template with the
// recipient block and the original header, then the suffix with the
// doubled per-cent sign made one and the boundary marker filled in; the
// Subject is the one the kinds choose.
TEST_F(ReportLayout, TheTextPartComesFromTheSitesTemplates) {
    begin();
    note(mm_action_failed, "bob@remote.example", 0, "", {5, 1, 1}, "no such user", "rfc822;bob@remote.example");
    text(vorl::test::kNotifyMessage);
    submit();
    const Notice n = only_notice();
    EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
    EXPECT_EQ(n.get("subject"), "Delivery Notification: Delivery has failed");
    EXPECT_EQ(n.get("text_part.charset"), "us-ascii");
    // The checker writes line ends and backslashes escaped.
    std::string t;
    const std::string flat = n.get("text_part.text");
    for (size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] == '\\' && i + 1 < flat.size()) {
            t += flat[i + 1] == 'n' ? '\n' : flat[i + 1];
            ++i;
        } else {
            t += flat[i];
        }
    }
    const std::vector<std::string> in_order = {
        "This is a report from the mail system about a message you sent.",
        "Your message could not be delivered to the following recipients:",
        "  Recipient address: bob@remote.example\n  Reason: no such user\n",
        "The message you sent began with these header lines:\n",
        "  Subject: the original\n",
        "after the line holding " + n.get("boundary") + ", are the same report",
        "in the form other mail systems read (100% of it, nothing left out)."};
    size_t at = 0;
    for (const std::string &piece : in_order) {
        const size_t found = t.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << t;
        if (found != std::string::npos) at = found;
    }
    // The two addresses are the same one: no original-address line.
    EXPECT_EQ(t.find("Original address:"), std::string::npos) << t;
}

// suppressfinal on the source channel: Final-recipient repeats the
// Original-recipient value.
TEST_F(ReportLayout, SuppressFinalRepeatsTheOriginalRecipient) {
    channels_.get("l")->suppressfinal = TRUE;
    begin();
    note(mm_action_failed, "bob@remote.example", 0, "", {5, 1, 1}, "", "rfc822;robert@site-a.example");
    text(vorl::test::kNotifyMessage);
    submit();
    const Notice n = only_notice();
    EXPECT_EQ(n.get("per_recipient.0.original-recipient"), "rfc822;robert@site-a.example");
    EXPECT_EQ(n.get("per_recipient.0.final-recipient"), "rfc822;robert@site-a.example");
}

// The Action word of each kind; a vacation notice in the multipart form
// (VACATION_NOTICE_FORMAT not 0) is "delayed".
TEST_F(ReportLayout, TheActionOfEachKind) {
    mm_master_table->vacation_notice_format = 1;
    channels_.get("l")->sendpost = always_send;
    const struct {
        mm_action_types kind;
        const char *action;
    } rows[] = {
        {mm_action_failed, "failed"},       {mm_action_bounced, "failed"},    {mm_action_timedout, "failed"},
        {mm_action_security, "failed"},     {mm_action_delayed, "delayed"},   {mm_action_deferred, "delayed"},
        {mm_action_vacation, "delayed"},    {mm_action_delivered, "delivered"}, {mm_action_forwarded, "expanded"},
        {mm_action_monitor, "monitor"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.action + std::string(" kind ") + std::to_string(row.kind));
        clear_queue();
        begin();
        note(row.kind, "someone@remote.example", 0, "", {row.kind == mm_action_delivered ? 2 : 5, 0, 0});
        text(vorl::test::kNotifyMessage);
        submit();
        const Notice n = only_notice();
        EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
        EXPECT_EQ(n.get("per_recipient.0.action"), row.action);
    }
}

// The returned part by return type: the whole message; the header and
// LINES_TO_RETURN body lines; the header alone, without its Content-type
// and Content-transfer-encoding lines (also when LINES_TO_RETURN is 0).
TEST_F(ReportLayout, TheReturnedContentByReturnType) {
    const struct {
        mm_return_types type;
        int32_t lines_to_return;
        const char *part;
        int body_lines;
        bool content_lines;
    } rows[] = {
        {2, 20, "message/rfc822", vorl::test::kNotifyBodyLines, true},
        {3, 2, "text/plain", 2, true},
        {3, 20, "text/plain", vorl::test::kNotifyBodyLines, true},
        {1, 20, "text/rfc822-headers", 0, false},
        {3, 0, "text/rfc822-headers", 0, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " with " + std::to_string(row.lines_to_return));
        clear_queue();
        mm_master_table->lines_to_return = row.lines_to_return;
        begin();
        note(mm_action_failed, "bob@remote.example", row.type);
        text(vorl::test::kNotifyMessage);
        submit();
        const Notice n = only_notice();
        EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
        EXPECT_EQ(n.get("returned.type"), row.part);
        EXPECT_EQ(n.get("returned.body_lines"), std::to_string(row.body_lines));
        std::vector<std::string> names;
        for (int i = 0; i < std::stoi(n.get("returned.header_names.count")); ++i) {
            std::string name = n.get("returned.header_names." + std::to_string(i));
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            names.push_back(name);
        }
        const bool type = std::count(names.begin(), names.end(), "content-type") > 0;
        const bool encoding = std::count(names.begin(), names.end(), "content-transfer-encoding") > 0;
        EXPECT_EQ(type, row.content_lines) << ::testing::PrintToString(names);
        EXPECT_EQ(encoding, row.content_lines) << ::testing::PrintToString(names);
        // This system's Received line and the Return-path to the sender
        // travel with the returned header.
        EXPECT_GT(std::count(names.begin(), names.end(), "received"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "return-path"), 1);
    }
}

// A header-only notification puts the detached lines back: the next
// group's notification (the whole message) returns them.
TEST_F(ReportLayout, TheDetachedContentLinesArePutBack) {
    begin();
    note(mm_action_failed, "one@remote.example", 1);
    note(mm_action_failed, "two@remote.example", 2, "other@remote.example");
    text(vorl::test::kNotifyMessage);
    submit();
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].get("returned.type"), "text/rfc822-headers");
    EXPECT_EQ(n[1].get("returned.type"), "message/rfc822");
    std::string names;
    for (int i = 0; i < std::stoi(n[1].get("returned.header_names.count")); ++i)
        names += n[1].get("returned.header_names." + std::to_string(i)) + ",";
    EXPECT_NE(names.find("Content-type,"), std::string::npos) << names;
    EXPECT_NE(names.find("Content-transfer-encoding,"), std::string::npos) << names;
}

// A vacation notice with VACATION_NOTICE_FORMAT 0 is a plain message:
// TEXT/PLAIN, From the vacation address, In-reply-to the original's
// Message-id, the body an empty line and the notice's lines; with tag 4
// (the notice's own header lines) no empty line is put first.
TEST_F(ReportLayout, APlainVacationNotice) {
    mm_master_table->vacation_notice_format = 0;
    for (const bool headed : {false, true}) {
        SCOPED_TRACE(headed ? "with its own header lines" : "plain text");
        clear_queue();
        begin();
        bigvstringl *first = detail_line(headed ? "X-Vacation: yes" : "I am away.", headed ? 4 : 3);
        detail_line(headed ? "" : "Back on Monday.", 3, first);
        if (headed) detail_line("I am away.", 3, first->link);
        note(mm_action_vacation, "alice@site-a.example", 0, "", {2, 0, 0}, "Away", "", "", "", first);
        text(vorl::test::kNotifyMessage);
        submit();
        const Notice n = only_notice();
        EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
        EXPECT_EQ(n.get("content_type"), "text/plain");
        EXPECT_EQ(n.get("from"), "alice@site-a.example");
        EXPECT_EQ(n.summary(), std::string("plain to ") + vorl::test::kSubmissionSender);
        const std::vector<std::string> names = header_names(n);
        EXPECT_NE(std::find(names.begin(), names.end(), "In-reply-to"), names.end()) << ::testing::PrintToString(names);
        if (headed) {
            EXPECT_EQ(n.get("text"), "I am away.\\n") << n.dump();
            EXPECT_NE(std::find(names.begin(), names.end(), "X-Vacation"), names.end());
        } else {
            EXPECT_EQ(n.get("text"), "I am away.\\nBack on Monday.\\n") << n.dump();
        }
    }
}

}  // namespace
