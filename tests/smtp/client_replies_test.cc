// client_replies_test.cc - the SMTP client's reply readers against a
// scripted read callback: how a reply's lines become its text and
// enhanced status code, how RCPT and VRFY replies move the oldest
// unchecked recipient (with its log entry), the readers of the other
// commands, a read failure while recipients have already failed, the
// bound on a reply's lines, and the flush of held commands before a
// reply is awaited.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "smtp/line_script.h"
#include "smtp/smtp_client_internal.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/queue/dequeue.h"

namespace {

using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;
using vorl::smtp::smtp_client_reply;
using vorl::test::LineScript;
using vorl::test::LineSession;
using vorl::test::str;
using vorl::test::vs;

std::string crlf(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &l : lines) all += l + "\r\n";
    return all;
}

// A call over a scripted session with a dequeue context of its own, so
// that the recipients' log entries can be read back.
class ClientReplies : public ::testing::Test {
  protected:
    void SetUp() override {
        q_ = static_cast<qu_context *>(calloc(1, sizeof(qu_context)));
        q_->qu_remote_mta = vs("dns;mx.remote.example");
        s_.c->smtp_quc_context = q_;
        call_->context = &s_.c;
        call_->smtp_status_get = read_logged;
        call_->smtp_put = write_logged;
        call_->read_index = 1;
        s_.c->smtp_scontext = this;
        s_.c->smtp_integer_option_value_table[SMTP_STATUS_RCPT_RECEIVE_TIME] = 7;
    }
    void TearDown() override {
        vorl::smtp::dispose_recipient_lists(call_.get());
        dispose_vstringl_list(&q_->qu_log_vstrings);
        s_.c->smtp_quc_context = nullptr;
        free(q_);
    }

    // The script's read, noting how many writes had gone out and the
    // time-out asked for.
    static rp_replyval read_logged(void *handle, char *buffer, int32_t *length, int32_t timeout, read_type what) {
        auto *self = static_cast<ClientReplies *>(handle);
        self->writes_at_read_.push_back(self->s_.script.writes.size());
        self->timeouts_.push_back(timeout);
        return LineScript::read(&self->s_.script, buffer, length, timeout, what);
    }
    static rp_replyval write_logged(void *handle, const char *data, int32_t length, boolean flush, int32_t t) {
        return LineScript::write(&static_cast<ClientReplies *>(handle)->s_.script, data, length, flush, t);
    }

    // A recipient read from the message file: its log entry queued, then
    // into the unchecked list.
    log_entry_type *unchecked(const std::string &address, int32_t flags = 0) {
        entries_.emplace_back();
        log_entry_type *e = &entries_.back();
        e->action = 'D';
        if (q_->qu_log_entries == nullptr)
            q_->qu_log_entries = e;
        else
            (q_->qu_log_entries->last != nullptr ? q_->qu_log_entries->last : q_->qu_log_entries)->next = e;
        if (e != q_->qu_log_entries) q_->qu_log_entries->last = e;
        q_->qu_delivery_receipts = flags;
        call_->to_address = vs(address);
        call_->orig_to_address = vs("rfc822;" + address);
        vorl::smtp::start_unchecked_address(call_.get());
        return e;
    }
    static std::string diag(const log_entry_type *e) {
        vstring d{};
        segcopystring(&d, &e->diag);
        return str(d);
    }
    void feed(const std::vector<std::string> &lines) { s_.feed(crlf(lines)); }
    std::string reply_text() const { return s_.reply_text(); }
    rp_replyval reply_value() const { return s_.c->smtp_mmc_context->mm_local_reply.rp_val; }

    // Runs a reader; "smtp" or "local" when it left through an error exit.
    template <class F>
    std::string exits(F f) {
        try {
            f();
        } catch (const client_exit &e) {
            return e.kind == client_exit::smtp ? "smtp" : "local";
        }
        return "";
    }

    static std::vector<std::string> list(const vstringl *l) {
        std::vector<std::string> out;
        for (; l != nullptr; l = l->link) out.push_back(str(l->val));
        return out;
    }

    LineSession s_;
    qu_context *q_ = nullptr;
    std::unique_ptr<smtp_client_call> call_ = std::make_unique<smtp_client_call>();
    std::deque<log_entry_type> entries_;
    std::vector<size_t> writes_at_read_;
    std::vector<int32_t> timeouts_;
};

// ---- one reply's text ----

struct TextCase {
    const char *name;
    std::vector<std::string> lines;
    bool smtp_text, enhanced;
    std::string text, code;
    int32_t line_count;
};

// Lines are joined by one blank after the first line's code; with
// enhanced codes blanks collapse and each later line loses its code too;
// a short line is padded and ends the reply.
TEST_F(ClientReplies, ReplyLinesBecomeOneText) {
    const std::vector<TextCase> cases = {
        {"multi-line", {"250-first", "250 second"}, true, false, "smtp;250-first second", "", 2},
        {"trailing blanks", {"250-first   ", "250 second"}, true, false, "smtp;250-first second", "", 2},
        {"collapsed", {"550  5.1.1   No  such user  "}, true, true, "smtp;550 5.1.1 No such user", "5.1.1", 1},
        {"code on each line", {"550-5.1.1 first", "550 5.1.1 second"}, true, true, "smtp;550-5.1.1 first second",
         "5.1.1", 2},
        {"no code", {"550 No such user"}, true, true, "smtp;550 No such user", "No", 1},
        {"codes unused", {"550  5.1.1 x"}, true, false, "smtp;550  5.1.1 x", "", 1},
        {"empty start", {"220-hello", "220 there"}, false, false, "220-hello there", "", 2},
        {"padded", {"250", "550 not read"}, true, false, "smtp;250 ", "", 1},
        {"short first line", {"250-", "25", "250 x"}, false, false, "250- ", "", 2},
    };
    for (const TextCase &t : cases) {
        SCOPED_TRACE(t.name);
        s_.c->smtp_enhanced_codes = TRUE;
        s_.script.reads.clear();
        call_->read_buffer.length = 0;
        call_->read_index = 1;
        feed(t.lines);
        smtp_client_reply r{};
        ASSERT_EQ(vorl::smtp::read_reply(call_.get(), 1, t.smtp_text, t.enhanced, &r), RP_OK);
        EXPECT_EQ(str(r.text), t.text);
        EXPECT_EQ(str(r.status_string), t.code);
        EXPECT_EQ(r.line_count, t.line_count);
        EXPECT_EQ(r.last_line.length >= 4, true);
    }
}

// ---- RCPT and VRFY replies ----

struct AddressCase {
    const char *name;
    std::string reply;
    bool rcpt, retry;
    int result;
    char moved;  // g good, b bad, u ugly, - still unchecked
    intptr_t status;
    std::string log;  // the diagnostic after the remote MTA text
};

// The oldest unchecked recipient moves by the reply's class; a bad one
// carries the status of its enhanced code (5.0.0 without one) and the
// reason; an RCPT 552 is a deferral; a 50x with the retry allowed moves
// nothing and asks for the command again.
TEST_F(ClientReplies, AddressRepliesMoveTheRecipient) {
    const std::vector<AddressCase> cases = {
        {"accepted", "250 2.1.5 Ok", true, false, 1, 'g', 0, "smtp;250 2.1.5 Ok"},
        {"refused", "550  5.1.1   No  such user", true, false, 1, 'b', 5001001, "smtp;550 5.1.1 No such user"},
        {"refused without code", "550 No such user", true, false, 1, 'b', 5000000, "smtp;550 No such user"},
        {"code out of range", "553 5.1003.2 odd", true, false, 1, 'b', 5000000, "smtp;553 5.1003.2 odd"},
        {"too many recipients", "552 Too many recipients", true, false, 1, 'u', 0, "smtp;552 Too many recipients"},
        {"temporary", "451 4.3.0 later", true, false, 1, 'u', 0, "smtp;451 4.3.0 later"},
        {"not a reply code", "xyz what", true, false, 1, 'u', 0, "smtp;xyz what"},
        {"retry asked", "501 5.5.4 bad ORCPT", true, true, 0, '-', 0, ""},
        {"retry not for 55x", "550 5.1.1 unknown", true, true, 1, 'b', 5001001, "smtp;550 5.1.1 unknown"},
        {"verify accepted", "250 ok", false, false, 1, '-', 0, ""},
        {"verify refused", "550 5.1.1 unknown", false, false, 0, 'b', 5001001, "smtp;550 5.1.1 unknown"},
        {"verify 552 is permanent", "552 5.2.2 full", false, false, 0, 'b', 5002002, "smtp;552 5.2.2 full"},
        {"verify deferred", "450 4.2.1 busy", false, false, 0, 'u', 0, "smtp;450 4.2.1 busy"},
    };
    s_.c->smtp_enhanced_codes = TRUE;
    for (const AddressCase &t : cases) {
        SCOPED_TRACE(t.name);
        vorl::smtp::dispose_recipient_lists(call_.get());
        call_->why.length = 0;
        log_entry_type *e = unchecked("bob@remote.example", 4);
        feed({t.reply});
        int result = -9;
        ASSERT_EQ(exits([&] { result = vorl::smtp::check_address(call_.get(), t.rcpt, t.retry); }), "");
        EXPECT_EQ(result, t.result);
        EXPECT_EQ(timeouts_.back(), 7);  // STATUS_RCPT_RECEIVE_TIME
        const std::vector<std::string> one = {"bob@remote.example"}, none;
        EXPECT_EQ(list(call_->good_addresses), t.moved == 'g' ? one : none);
        EXPECT_EQ(list(call_->bad_addresses), t.moved == 'b' ? one : none);
        EXPECT_EQ(list(call_->ugly_addresses), t.moved == 'u' ? one : none);
        EXPECT_EQ(list(call_->unchecked_addresses), t.moved == '-' ? one : none);
        EXPECT_EQ(call_->good_address_count, t.moved == 'g' ? 1 : 0);
        const std::vector<std::string> orig = {"rfc822;bob@remote.example"};
        const vstringl *twin = t.moved == 'g'   ? call_->good_orig_addresses
                               : t.moved == 'b' ? call_->bad_orig_addresses
                               : t.moved == 'u' ? call_->ugly_orig_addresses
                                                : call_->unchecked_orig_addresses;
        EXPECT_EQ(list(twin), orig);
        EXPECT_EQ(reinterpret_cast<intptr_t>(twin->index), 4);  // the notify flags travel with it
        EXPECT_EQ(e->action, t.moved == 'b' ? 'R' : t.moved == 'u' ? 'Z' : 'D');
        EXPECT_EQ(diag(e), t.log.empty() ? "" : "dns;mx.remote.example " + t.log);
        if (t.moved == 'b') {
            EXPECT_EQ(reinterpret_cast<intptr_t>(call_->bad_addresses->index), t.status);
            const std::string reason = "Remote SMTP server has rejected address ";
            EXPECT_EQ(str(call_->bad_reasons->val), reason + t.log);
            EXPECT_EQ(reinterpret_cast<intptr_t>(call_->bad_reasons->index), static_cast<intptr_t>(reason.size()));
        }
        EXPECT_EQ(str(call_->why), t.moved == 'u' ? "bob@remote.example: " + t.log + "\n" : "");
    }
}

// Recipients that fail or are accepted without a reply: a routing
// failure logs its reason with why (control characters shown as "|",
// cut to fit) and keeps the status given; a whole-message deferral moves
// every good recipient to the deferred list.
TEST_F(ClientReplies, TransitionsWithoutAReply) {
    entries_.emplace_back();
    log_entry_type *routed = &entries_.back();
    q_->qu_log_entries = routed;
    call_->to_address = vs("x@nowhere");
    call_->orig_to_address = vs("x@nowhere");
    const bigvstring why = vorl::test::big("line one\nline\ttwo" + std::string(300, 'w'));
    vorl::smtp::start_bad_address(call_.get(), &why, 5001002, "Cannot match address to %s", "channel");
    EXPECT_EQ(routed->action, 'R');
    const std::string d = diag(routed);
    EXPECT_EQ(d.rfind("Cannot match address to channel (line one|line|twowww", 0), 0u) << d;
    EXPECT_EQ(d.size(), 252u);
    EXPECT_EQ(d.back(), ')');
    EXPECT_EQ(reinterpret_cast<intptr_t>(call_->bad_addresses->index), 5001002);
    EXPECT_EQ(str(call_->bad_reasons->val), "Cannot match address to channel");
    EXPECT_EQ(reinterpret_cast<intptr_t>(call_->bad_reasons->index), 31);
    vorl::smtp::start_bad_address(call_.get(), nullptr, 5004004, nullptr);
    EXPECT_EQ(str(call_->bad_reasons->val), "");
    EXPECT_EQ(list(call_->bad_addresses), (std::vector<std::string>{"x@nowhere", "x@nowhere"}));

    log_entry_type *a = unchecked("a@remote.example");
    log_entry_type *b = unchecked("b@remote.example");
    feed({"250 ok", "250 ok"});
    vorl::smtp::check_address(call_.get(), true, false);
    vorl::smtp::check_address(call_.get(), true, false);
    ASSERT_EQ(list(call_->good_addresses), (std::vector<std::string>{"a@remote.example", "b@remote.example"}));
    vorl::smtp::good_to_ugly(call_.get());
    EXPECT_EQ(call_->good_address_count, 0);
    EXPECT_EQ(call_->good_addresses, nullptr);
    EXPECT_EQ(call_->good_orig_addresses, nullptr);
    EXPECT_EQ(list(call_->ugly_addresses), (std::vector<std::string>{"b@remote.example", "a@remote.example"}));
    EXPECT_EQ(list(call_->ugly_orig_addresses).size(), 2u);
    EXPECT_EQ(a->action, 'Z');
    EXPECT_EQ(b->action, 'Z');
}

// Batch mode reads nothing: an RCPT recipient is accepted with an empty
// text.
TEST_F(ClientReplies, BatchModeAcceptsWithoutReading) {
    call_->batch_mode = 1;
    unchecked("a@remote.example");
    EXPECT_EQ(vorl::smtp::check_address(call_.get(), true, false), 1);
    EXPECT_EQ(list(call_->good_addresses), std::vector<std::string>{"a@remote.example"});
    EXPECT_EQ(vorl::smtp::check_reply(call_.get(), true, "TICK"), 0);
    vorl::smtp::check_ignore(call_.get(), "ETRN");
    EXPECT_EQ(s_.script.read_calls, 0);
}

// After a read fails while recipients have already failed, the waiting
// recipient and every later one are deferred as "453 4.3.2 Remote system
// disconnected prematurely" without another read; without failures the
// message is requeued with the line layer's text.
TEST_F(ClientReplies, ALostConnectionDefersTheRest) {
    unchecked("bad@remote.example");
    unchecked("first@remote.example");
    unchecked("second@remote.example");
    feed({"550 5.1.1 unknown"});
    s_.script.reads.push_back({RP_TIME, ""});
    s_.c->smtp_enhanced_codes = TRUE;
    EXPECT_EQ(vorl::smtp::check_address(call_.get(), true, false), 1);
    EXPECT_EQ(vorl::smtp::check_address(call_.get(), true, false), 1);
    const int reads = s_.script.read_calls;
    EXPECT_EQ(vorl::smtp::check_address(call_.get(), true, false), 1);
    EXPECT_EQ(s_.script.read_calls, reads);  // nothing more was read
    EXPECT_TRUE(call_->connection_lost);
    EXPECT_EQ(list(call_->ugly_addresses), (std::vector<std::string>{"second@remote.example", "first@remote.example"}));
    const std::string text = "smtp;453 4.3.2 Remote system disconnected prematurely";
    EXPECT_EQ(diag(&entries_[1]), "dns;mx.remote.example " + text);
    EXPECT_EQ(str(call_->why), "first@remote.example: " + text + "\nsecond@remote.example: " + text + "\n");
    // Nor does any other reader touch the connection again.
    EXPECT_EQ(exits([&] { vorl::smtp::check_ignore(call_.get(), "RSET"); }), "smtp");
    EXPECT_EQ(vorl::smtp::check_reply(call_.get(), false, "QUIT"), -1);
    EXPECT_EQ(s_.script.read_calls, reads);
}

TEST_F(ClientReplies, AReadFailureWithoutFailuresRequeues) {
    unchecked("a@remote.example");
    s_.script.reads.push_back({RP_TIME, ""});
    EXPECT_EQ(exits([&] { vorl::smtp::check_address(call_.get(), true, false); }), "smtp");
    EXPECT_EQ(reply_value(), RP_TIME);
    EXPECT_EQ(reply_text(), "Timeout after 7 minutes trying to read SMTP packet; response to RCPT TO command expected");
    EXPECT_EQ(list(call_->unchecked_addresses), std::vector<std::string>{"a@remote.example"});
}

// A reply may have 1,000 lines; one more is a protocol error that
// requeues the message (even when a recipient has failed already), and
// the connection is not read again.
TEST_F(ClientReplies, AReplyHasAtMostAThousandLines) {
    unchecked("failed@remote.example");
    feed({"550 5.1.1 unknown"});
    ASSERT_EQ(vorl::smtp::check_address(call_.get(), true, false), 1);
    ASSERT_NE(call_->bad_addresses, nullptr);
    for (int lines : {1000, 1001}) {
        SCOPED_TRACE(lines);
        call_->connection_lost = FALSE;
        call_->read_buffer.length = 0;
        s_.script.reads.clear();
        for (int i = 1; i < lines; ++i) feed({"250-line " + std::to_string(i)});
        feed({"250 last", "250 next reply"});
        unchecked("a@remote.example");
        const std::string how = exits([&] { vorl::smtp::check_address(call_.get(), true, false); });
        if (lines == 1000) {
            EXPECT_EQ(how, "");
            EXPECT_EQ(list(call_->good_addresses), std::vector<std::string>{"a@remote.example"});
            dispose_vstringl_list(&call_->good_addresses);
            dispose_vstringl_list(&call_->good_orig_addresses);
        } else {
            EXPECT_EQ(how, "smtp");
            EXPECT_EQ(reply_value(), 201);
            EXPECT_EQ(reply_text().rfind("SMTP reply of more than 1000 lines", 0), 0u) << reply_text();
            EXPECT_TRUE(call_->connection_lost);
            EXPECT_EQ(call_->ugly_addresses, nullptr);
        }
    }
}

// ---- the other commands' readers ----

struct ReplyCase {
    std::vector<std::string> lines;
    int result;
    rp_replyval value;  // the submission context's reply after it (0: untouched)
    std::string text;
};

TEST_F(ClientReplies, CheckReplyClassifies) {
    const std::vector<ReplyCase> cases = {
        {{"250 2.0.0 ok"}, 1, 0, ""},
        {{"354-go", "354 ahead"}, 1, 0, ""},
        {{"550-no", "550 never"}, 0, 210, "Permanent error from SMTP partner: 550-no never"},
        {{"450 busy"}, 0, 224, "Temporary error from SMTP partner: 450 busy"},
        {{""}, 0, 201, "Zero length SMTP status line"},
    };
    for (const ReplyCase &t : cases) {
        SCOPED_TRACE(t.lines.front());
        mmc_wrply(s_.c->smtp_mmc_context, 0, "", 0, 0, 0);
        feed(t.lines);
        EXPECT_EQ(vorl::smtp::check_reply(call_.get(), false, "TICK"), t.result);
        EXPECT_EQ(reply_value(), t.value);
        EXPECT_EQ(reply_text(), t.text);
        feed(t.lines);
        EXPECT_EQ(exits([&] { vorl::smtp::check_reply(call_.get(), true, "TICK"); }), t.result == 1 ? "" : "smtp");
    }
    s_.script.reads.push_back({RP_EOF, ""});
    EXPECT_EQ(vorl::smtp::check_reply(call_.get(), false, "QUIT"), -1);
    EXPECT_EQ(reply_text(), "Error reading SMTP packet; response to QUIT command expected");
}

// check_ignore drops a whole reply, showing each line; a failed read
// requeues through the SMTP exit with the command it waited for.
TEST_F(ClientReplies, CheckIgnoreDropsAWholeReply) {
    feed({"250-one", "250 two", "250 next"});
    call_->dequeue_debug = TRUE;
    {
        vorl::test::debug_capture debug;
        EXPECT_EQ(exits([&] { vorl::smtp::check_ignore(call_.get(), "ETRN"); }), "");
        const std::string lines = debug.text();
        EXPECT_NE(lines.find("Ignoring   : \"250-one\"\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("Ignoring   : \"250 two\"\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Got status"), std::string::npos) << lines;
    }
    call_->dequeue_debug = FALSE;
    smtp_client_reply r{};
    ASSERT_EQ(vorl::smtp::read_reply(call_.get(), 1, false, false, &r), RP_OK);
    EXPECT_EQ(str(r.text), "250 next");
    s_.script.reads.push_back({RP_EOF, ""});
    EXPECT_EQ(exits([&] { vorl::smtp::check_ignore(call_.get(), "ETRN"); }), "smtp");
    EXPECT_EQ(reply_text(), "Error reading SMTP packet; response to ETRN command expected");
}

// Commands held back in the write buffer (pipelining) go out before the
// reply they are owed is awaited.
TEST_F(ClientReplies, HeldCommandsAreFlushedBeforeAReplyIsRead) {
    s_.c->smtp_scontext = this;
    vstring rset = vs("RSET");
    boolean done = FALSE;
    ASSERT_EQ(smtp_write(s_.c, &rset, command_no_flush, FALSE, &s_.c->smtp_write_buffer, 1, write_logged, &done),
              RP_OK);
    ASSERT_TRUE(s_.script.writes.empty());
    feed({"250 reset"});
    vorl::smtp::check_ignore(call_.get(), "RSET");
    ASSERT_EQ(s_.script.writes.size(), 1u);
    EXPECT_EQ(s_.script.writes[0].bytes, "RSET\r\n");
    EXPECT_TRUE(s_.script.writes[0].flush);
    EXPECT_EQ(writes_at_read_.front(), 1u);
    EXPECT_EQ(s_.c->smtp_write_buffer.length, s_.c->smtp_buffer_start);
}

}  // namespace
