// client_commands_test.cc - the commands of the SMTP client's mail
// transaction as a recording write callback sees them: MAIL FROM and its
// parameters, RCPT with NOTIFY and ORCPT, VRFY, TICK and the pipelining
// flushes.
//
// Each case runs smtpc_dequeue on a message file written by hand into
// site-a's tcp_local queue, for recipients at a remote host without MX
// lookups, over an open callback that connects nowhere and hands out the
// test's line script.  The dialogue
// steps around the transaction (greeting, EHLO with the keywords the case
// names, the RSET and MAIL FROM replies, DATA and the text) are the
// test's: each reads one scripted reply where a reply is owed, and the
// DATA step records that it was reached and ends the call through the
// SMTP error exit, so the message is requeued.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "smtp/line_script.h"
#include "smtp/server_kit.h"
#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/text.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/client.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using namespace vorl::smtp;
using vorl::test::LineScript;
using vorl::test::vs;

const std::string kHost = "remote.example";  // routed to tcp_local; mx off, so no lookup
const std::string kBoundary = "\x01\x01" "Boundary_(ID_AbCdEfGhIjKlMnOpQrStUv)";

struct Rcpt {
    Rcpt(std::string a, int r = 276, std::string o = {}) : address(std::move(a)), receipts(r), orig(std::move(o)) {}
    std::string address;  // a local part at kHost, or a whole address (an at sign after any quotes)
    int receipts;         // the delivery-receipt word
    std::string orig;     // "type;address", empty for none
};

struct Message {
    Message(std::vector<Rcpt> r = {}, std::string f = "sender@site-a.example", char t = 'm', std::string e = {},
            std::string n = {}, std::string j = {}, bool eight = false)
        : rcpts(std::move(r)), from(std::move(f)), submit(t), envid(std::move(e)), ret(std::move(n)),
          auth(std::move(j)), eight_bit(eight) {}
    std::vector<Rcpt> rcpts;
    std::string from;
    char submit;
    std::string envid, ret, auth;  // "i;", "n;" and "j;" values, empty for none
    bool eight_bit;
};

class ClientCommands : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        if (HasFatalFailure()) return;
        self_ = this;
        saved_steps_ = client_dialogue_steps;
        client_dialogue_steps.read_greeting = [](smtp_client_call *) { return 1; };
        client_dialogue_steps.send_ehlo = fake_ehlo;
        client_dialogue_steps.send_helo = [](smtp_client_call *, const vstring *, bool) {
            self_->helos_.push_back(self_->opened_.size());
            return 1;
        };
        client_dialogue_steps.tls_auth_extensions = fake_extensions;
        client_dialogue_steps.check_rset = [](smtp_client_call *call, bool) {
            check_ignore(call, "RSET");
            return 1;
        };
        client_dialogue_steps.check_mail_from = [](smtp_client_call *call, bool, bool soml) {
            check_ignore(call, "MAIL FROM");
            return soml && self_->refuse_soml_ ? -1 : 1;
        };
        client_dialogue_steps.send_data = [](smtp_client_call *call) {
            self_->data_reached_ = true;
            if (self_->accept_data_) {
                // Taken: the accepted recipients are delivered when the
                // message file is finished.
                check_ignore(call, "DATA");
                return;
            }
            static const char kText[] = "test ends the message here";
            mmc_wrply((*call->context)->smtp_mmc_context, 201, kText, sizeof kText - 1, 0, 0);
            smtp_error_exit();
        };
        client_dialogue_steps.copy_text = [](smtp_client_call *call) {
            qu_context *q = (*call->context)->smtp_quc_context;
            ASSERT_EQ(quc_rbtxt(q), RP_OK);
            ASSERT_LT(mmc_wall((*call->context)->smtp_mmc_context, q, quci_rtxt), 128);
        };
        channel_->cache = 0;
        channel_->mx = mxno;
        channel_->notary = FALSE;
        channel_->streaming = 0;
        channel_->ovrfy = 0;
        channel_->tick = -1;
        channel_->verb = 0;
        channel_->sendetrn.length = 0;
        channel_->opertype = 0;
        channel_->sasl &= ~4;
    }
    void TearDown() override {
        client_dialogue_steps = saved_steps_;
        SiteASession::TearDown();
    }

    static int fake_ehlo(smtp_client_call *call, const vstring *, bool) {
        smtp_context *c = *call->context;
        dispose_options(&c->smtp_ehlo_options);
        if (self_->silent_ehlos_ > 0) {
            --self_->silent_ehlos_;
            return -1;  // no reply
        }
        if (self_->keywords_.empty()) return 0;  // refused: HELO follows
        struct Source {
            std::vector<std::string> lines;
            size_t next = 0;
        } source{self_->keywords_};
        auto line = [](void *s, bigvstring *out) -> rp_replyval {
            auto *src = static_cast<Source *>(s);
            if (src->next == src->lines.size()) return RP_EOF;
            biginitstrings(out, (src->lines[src->next++] + "=1").c_str());
            return RP_OK;
        };
        read_options_func(&source, line, &c->smtp_ehlo_options, 0);
        return 1;
    }
    static int fake_extensions(smtp_client_call *call) {
        smtp_context *c = *call->context;
        if (server_offers(call, "DSN")) c->smtp_try_notary = YNM_YES;
        if (server_offers(call, "PIPELINING") && c->smtp_streaming_allowed <= 3 && client_channel(call)->ovrfy == 0)
            c->smtp_streaming_allowed = 4;
        return 1;
    }
    static rp_replyval open(int32_t *scontext, int32_t *sd, vstring *host, const vstring *, const vstring *,
                            const vstring *, int32_t, bigvstring *, vstring *, vstring *, boolean, int32_t, int32_t) {
        self_->opened_.emplace_back(host->body, static_cast<size_t>(host->length));
        *scontext = static_cast<int32_t>(self_->opened_.size());
        *sd = -1;
        return RP_OK;
    }
    // The line script behind every connection handle.
    static rp_replyval read(void *, char *buffer, int32_t *length, int32_t timeout, read_type what) {
        return LineScript::read(&self_->script_, buffer, length, timeout, what);
    }
    static rp_replyval write(void *, const char *data, int32_t length, boolean flush, int32_t timeout) {
        return LineScript::write(&self_->script_, data, length, flush, timeout);
    }
    static rp_replyval close(void *) {
        ++self_->closed_;
        return RP_OK;
    }

    // The message file in tcp_local's queue.
    std::string place(const Message &m) {
        const std::string dir = inst_.queue() + "/tcp_local";
        std::filesystem::create_directories(dir);
        char unique[15];
        snprintf(unique, sizeof unique, "%014d", ++serial_);
        const std::string path = dir + "/ZZ" + unique + ".00";
        std::string f = "t;1798000000\r\n";
        if (m.eight_bit) f += "8;\r\n";
        f += "u;jdoe\r\n";
        if (!m.auth.empty()) f += "j;" + m.auth + "\r\n";
        f += "c;l\r\n";
        if (!m.envid.empty()) f += "i;" + m.envid + "\r\n";
        if (!m.ret.empty()) f += "n;" + m.ret + "\r\n";
        f += std::string(1, m.submit) + ";" + m.from + "\r\n";
        for (const Rcpt &r : m.rcpts) {
            f += "d;" + std::to_string(r.receipts) + "\r\n";
            if (!r.orig.empty()) {
                const size_t semi = r.orig.find(';');
                f += "j;" + r.orig.substr(0, semi) + "\r\nf;" + r.orig.substr(semi + 1) + "\r\n";
            }
            const size_t quote = r.address.rfind('"');
            const bool whole = r.address.find('@', quote == std::string::npos ? 0 : quote) != std::string::npos;
            f += r.address + (whole ? "" : "@" + kHost) + "\r\n";
        }
        f += kBoundary + "\r\nFrom: sender@site-a.example\r\nSubject: commands\r\n\r\nbody line\r\n";
        f += kBoundary + "\r\n";
        std::ofstream(path, std::ios::binary) << f;
        return path;
    }

    // Delivers m with replies of 250 for everything owed; the packets
    // written, one string per write call.
    std::vector<std::string> run(const Message &m, int replies = 64) {
        return run(m, std::vector<std::string>(static_cast<size_t>(replies), "250 2.0.0 ok"));
    }
    std::vector<std::string> run(const Message &m, const std::vector<std::string> &replies) {
        script_ = LineScript{};
        for (const std::string &r : replies) script_.reads.push_back({RP_OK, r + "\r\n"});
        data_reached_ = false;
        vstring file = vs(place(m));
        int32_t handle = -1;
        result_ = smtpc_dequeue(&ctx_, &handle, &channel_, &file, no_more_, 0, FALSE, TRUE, nullptr, open, close,
                                read, write);
        std::vector<std::string> packets;
        for (const auto &w : script_.writes) packets.push_back(w.bytes);
        return packets;
    }
    // Every command line written.
    std::vector<std::string> lines(const Message &m, const std::vector<std::string> *replies = nullptr) {
        std::vector<std::string> all;
        for (const std::string &p : replies != nullptr ? run(m, *replies) : run(m))
            for (size_t at = 0; at < p.size();) {
                const size_t end = p.find("\r\n", at);
                all.push_back(p.substr(at, end - at));
                at = end == std::string::npos ? p.size() : end + 2;
            }
        return all;
    }
    std::string first_with(const Message &m, const std::string &word) {
        for (const std::string &l : lines(m))
            if (l.rfind(word, 0) == 0) return l;
        return "(none)";
    }

    static ClientCommands *self_;
    client_dialogue saved_steps_{};
    LineScript script_;
    std::vector<std::string> keywords_;
    std::vector<std::string> opened_;
    bool data_reached_ = false;
    bool refuse_soml_ = false;
    bool accept_data_ = false;
    int closed_ = 0;
    int silent_ehlos_ = 0;
    std::vector<size_t> helos_;  // the connection (1, 2 ...) each HELO went on
    boolean no_more_ = TRUE;
    rp_replyval result_ = 0;
    int serial_ = 0;
};

ClientCommands *ClientCommands::self_ = nullptr;

Message one(const std::string &local = "rcpt") { return Message{{{local}}}; }

TEST_F(ClientCommands, MailFromAndItsParameters) {
    const std::string long_id(150, 'i');
    keywords_ = {"8BITMIME", "SIZE", "AUTH", "RELAY", "DSN"};
    channel_->notary = TRUE;
    channel_->sasl |= 4;
    channel_->opertype = 2;
    struct Case {
        const char *name;
        Message m;
        std::string expected;  // "SIZE=*" stands for the message's size
    } cases[] = {
        {"all", {{{"rcpt"}}, "a@b.example", 'm', "ENV+1", "h", "auth user", true},
         "MAIL FROM:<a@b.example> BODY=8BITMIME ENVID=ENV+2B1 RET=HDRS AUTH=auth+20user SIZE=* RELAY"},
        {"full", {{{"rcpt"}}, "a@b.example", 'm', "", "f"}, "MAIL FROM:<a@b.example> RET=FULL SIZE=* RELAY"},
        {"empty", {{{"rcpt"}}, ""}, "MAIL FROM:<> SIZE=* RELAY"},
        {"bracketed", {{{"rcpt"}}, "<a@b.example>"}, "MAIL FROM:<a@b.example> SIZE=* RELAY"},
        {"long xtext", {{{"rcpt"}}, "a@b.example", 'm', long_id, "", std::string(120, 'u')},
         "MAIL FROM:<a@b.example> SIZE=* RELAY"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = first_with(c.m, "MAIL");
        const size_t size = got.find(" SIZE=");
        ASSERT_NE(size, std::string::npos) << got;
        size_t digits = size + 6;
        while (digits < got.size() && isdigit(static_cast<unsigned char>(got[digits]))) ++digits;
        EXPECT_GT(digits, size + 6);
        got.replace(size + 6, digits - size - 6, "*");
        EXPECT_EQ(got, c.expected);
    }
    // Nothing is offered: no parameters, and an 8-bit message goes as 7 bits.
    keywords_.clear();
    EXPECT_EQ(first_with(Message{{{"rcpt"}}, "a@b.example", 'm', "ENV", "h", "auth", true}, "MAIL"),
              "MAIL FROM:<a@b.example>");
}

TEST_F(ClientCommands, SubmitTypes) {
    keywords_ = {"SOML"};
    EXPECT_EQ(first_with(Message{{{"r"}}, "a@b.example", 'o'}, "SOML"), "SOML FROM:<a@b.example>");
    keywords_ = {"ETRN"};
    EXPECT_EQ(first_with(Message{{{"r"}}, "a@b.example", 'o'}, "MAIL"), "MAIL FROM:<a@b.example>");
    // A refused SOML is sent again as MAIL.
    keywords_ = {"SOML"};
    refuse_soml_ = true;
    const std::vector<std::string> all = lines(Message{{{"r"}}, "a@b.example", 'o'});
    refuse_soml_ = false;
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], "SOML FROM:<a@b.example>");
    EXPECT_EQ(all[1], "MAIL FROM:<a@b.example>");
    // Without EHLO keywords SEND goes as it is; with them, unoffered, the
    // message returns to its sender without any command.
    keywords_.clear();
    EXPECT_EQ(first_with(Message{{{"r"}}, "a@b.example", 'e'}, "SEND"), "SEND FROM:<a@b.example>");
    keywords_ = {"SIZE"};
    EXPECT_EQ(lines(Message{{{"r"}}, "a@b.example", 'e'}), std::vector<std::string>{"QUIT"});
    EXPECT_FALSE(data_reached_);
    EXPECT_LT(result_, 128);
}

// A refused SEND on a reused connection still reads the reply owed to
// its held RSET, so the next message reads its own replies.
TEST_F(ClientCommands, RefusedSendReadsTheHeldRset) {
    keywords_ = {"PIPELINING"};
    channel_->streaming = 3;
    accept_data_ = true;
    no_more_ = FALSE;
    lines(one("a"));
    EXPECT_EQ(lines(Message{{{"r"}}, "a@b.example", 'e'}), std::vector<std::string>{"RSET"});
    EXPECT_EQ(script_.read_calls, 1);
    EXPECT_EQ(lines(one("b")), (std::vector<std::string>{"RSET", "MAIL FROM:<sender@site-a.example>",
                                                         "RCPT TO:<b@remote.example>", "DATA"}));
    EXPECT_EQ(result_, RP_OK);
}

TEST_F(ClientCommands, RecipientsWithNotifyAndOrcpt) {
    keywords_ = {"DSN"};
    channel_->notary = TRUE;
    const std::string local(230, 'l');
    Message m;
    m.rcpts = {
        {"never", 256},
        {"fd", 276},
        {"all", 284, "rfc822;Other@Host.Example"},
        {"same", 276, "rfc822;SAME@remote.example"},
        {"typed", 276, "x400;/C=xx/S=y/"},
        {local, 276, "rfc822;o@h.example"},
    };
    std::vector<std::string> rcpts;
    for (const std::string &l : lines(m))
        if (l.rfind("RCPT", 0) == 0) rcpts.push_back(l);
    EXPECT_EQ(rcpts, (std::vector<std::string>{
                         "RCPT TO:<never@remote.example> NOTIFY=NEVER",
                         "RCPT TO:<fd@remote.example> NOTIFY=FAILURE,DELAY",
                         "RCPT TO:<all@remote.example> NOTIFY=FAILURE,SUCCESS,DELAY ORCPT=rfc822;Other@Host.Example",
                         "RCPT TO:<same@remote.example> NOTIFY=FAILURE,DELAY ORCPT=rfc822;SAME@remote.example",
                         "RCPT TO:<typed@remote.example> NOTIFY=FAILURE,DELAY ORCPT=x400;/C+3Dxx/S+3Dy/",
                         // Sent whole; its parameters would pass 249 characters.
                         "RCPT TO:<" + local + "@remote.example>",
                     }));
    EXPECT_TRUE(data_reached_);
    // Pipelined, an ORCPT that only repeats the address is left out.
    keywords_ = {"DSN", "PIPELINING"};
    EXPECT_EQ(first_with(Message{{{"same", 276, "rfc822;SAME@remote.example"}}}, "RCPT"),
              "RCPT TO:<same@remote.example> NOTIFY=FAILURE,DELAY");
}

TEST_F(ClientCommands, VerifyBeforeRcpt) {
    struct Case {
        int ovrfy;
        std::string local, vrfy;
    } cases[] = {
        {1, "abcdef", "VRFY abcdef"},
        {1, "abcde", "VRFY abcde@remote.example"},
        {1, "\"a@bcdefg\"", "VRFY \"a@bcdefg\""},  // the at sign inside quotes does not count
        {-1, "abcdefgh", "VRFY abcdefgh@remote.example"},
        {0, "abcdef", "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.local);
        channel_->ovrfy = static_cast<int8_t>(c.ovrfy);
        const std::vector<std::string> all = lines(one(c.local));
        std::string vrfy = "(none)";
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].rfind("VRFY", 0) == 0) {
                vrfy = all[i];
                ASSERT_LT(i + 1, all.size());
                EXPECT_EQ(all[i + 1], "RCPT TO:<" + c.local + "@remote.example>");
            }
        EXPECT_EQ(vrfy, c.vrfy);
    }
}

TEST_F(ClientCommands, TickIdentifiers) {
    channel_->tick = 1;
    inst_.write_table("smtp-tick.sequence", "12344");
    EXPECT_EQ(first_with(one(), "TICK"), "TICK 2345");
    EXPECT_EQ(first_with(one(), "TICK"), "TICK 2346");
    channel_->tick = 0;
    EXPECT_EQ(first_with(one(), "TICK"), "(none)");
}

// Twenty recipients: at level 4 fifteen RCPTs are held, the sixteenth
// flushes them with MAIL FROM, and the last four go with DATA; at level 1
// MAIL FROM goes alone and the last RCPT is flushed.
TEST_F(ClientCommands, PipeliningFlushes) {
    Message m;
    for (int i = 1; i <= 20; i++) m.rcpts.push_back({"r" + std::to_string(i)});
    auto shape = [&](const std::vector<std::string> &packets) {
        std::vector<std::string> out;
        for (const std::string &p : packets) {
            int rcpts = 0;
            std::string kinds;
            for (size_t at = 0; (at = p.find("RCPT", at)) != std::string::npos; at += 4) ++rcpts;
            if (p.find("MAIL FROM") != std::string::npos) kinds += "MAIL+";
            kinds += std::to_string(rcpts);
            if (p.find("DATA") != std::string::npos) kinds += "+DATA";
            out.push_back(kinds);
        }
        return out;
    };
    keywords_ = {"PIPELINING"};
    channel_->streaming = 3;
    EXPECT_EQ(shape(run(m)), (std::vector<std::string>{"MAIL+16", "4+DATA"}));
    EXPECT_TRUE(data_reached_);
    keywords_.clear();
    channel_->streaming = 1;
    EXPECT_EQ(shape(run(m)), (std::vector<std::string>{"MAIL+0", "16", "4", "0+DATA"}));
    // VRFY in use turns pipelining off.
    channel_->ovrfy = -1;
    channel_->streaming = 3;
    std::vector<std::string> s = shape(run(Message{{{"a"}, {"b"}}}));
    EXPECT_EQ(s, (std::vector<std::string>{"MAIL+0", "0", "1", "0", "1", "0+DATA"}));
}

// The initial command, ETRN and VERB follow the greeting.
TEST_F(ClientCommands, CommandsAfterTheGreeting) {
    keywords_ = {"ETRN"};
    initstrings(&ctx_->smtp_initial_command, "XSTART now");
    const char queue_name[] = "site-a.example";
    memcpy(channel_->sendetrn.body, queue_name, sizeof queue_name);
    channel_->sendetrn.length = sizeof queue_name - 1;
    channel_->verb = 1;
    std::vector<std::string> all = lines(one());
    ASSERT_GE(all.size(), 4u);
    all.resize(4);
    EXPECT_EQ(all, (std::vector<std::string>{"XSTART now", "ETRN site-a.example", "VERB ON",
                                             "MAIL FROM:<sender@site-a.example>"}));
    keywords_ = {"SIZE"};  // ETRN not offered
    channel_->verb = -1;
    all = lines(one());
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[1], "VERB OFF");
}

// A second message to the same host reuses the connection with RSET;
// with one transaction per session it closes with QUIT and opens anew.
TEST_F(ClientCommands, ReuseAndTransactionsPerSession) {
    accept_data_ = true;
    no_more_ = FALSE;
    std::vector<std::string> first = lines(one("a")), second = lines(one("b"));
    EXPECT_EQ(first,
              (std::vector<std::string>{"MAIL FROM:<sender@site-a.example>", "RCPT TO:<a@remote.example>", "DATA"}));
    EXPECT_EQ(second, (std::vector<std::string>{"RSET", "MAIL FROM:<sender@site-a.example>",
                                                "RCPT TO:<b@remote.example>", "DATA"}));
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_EQ(result_, RP_OK);
    ctx_->smtp_integer_option_value_table[SMTP_ATTEMPT_TRANSACTIONS_PER_SESSION] = 1;
    EXPECT_EQ(lines(one("c")), (std::vector<std::string>{"QUIT", "MAIL FROM:<sender@site-a.example>",
                                                         "RCPT TO:<c@remote.example>", "DATA"}));
    EXPECT_EQ(opened_.size(), 2u);
}

// Once a reply is missing nothing more goes to the server: the failed
// recipient is reported, the rest are deferred into a new message file,
// no DATA is sent and the connection is closed.
TEST_F(ClientCommands, LostConnectionDefersTheRest) {
    const std::vector<std::string> replies = {"250 2.1.0 sender ok", "550 5.1.1 no such user"};
    const std::vector<std::string> all = lines(Message{{{"a"}, {"b"}, {"c"}}}, &replies);
    EXPECT_EQ(all, (std::vector<std::string>{"MAIL FROM:<sender@site-a.example>", "RCPT TO:<a@remote.example>",
                                             "RCPT TO:<b@remote.example>"}));
    EXPECT_FALSE(data_reached_);
    EXPECT_EQ(closed_, 1);
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
    EXPECT_LT(result_, 128);
    // The original file (a, b and c) is finished; one new file holds the
    // deferred two.
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(inst_.queue())) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string who;
        for (const char *r : {"a@", "b@", "c@"})
            if (text.find(std::string("\n") + r + "remote.example\r\n") != std::string::npos) who += r;
        if (!who.empty()) files.push_back(e.path().parent_path().filename().string() + ":" + who);
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].substr(files[0].find(':')), ":b@c@") << files[0];
}

// No reply to EHLO: the connection is closed and, after a pause, a new
// one is greeted with HELO.
TEST_F(ClientCommands, SilentEhloReconnectsWithHelo) {
    keywords_ = {"SIZE"};
    silent_ehlos_ = 1;
    EXPECT_EQ(first_with(one(), "MAIL"), "MAIL FROM:<sender@site-a.example>");
    EXPECT_EQ(opened_.size(), 2u);
    EXPECT_EQ(helos_, std::vector<size_t>{2});
    EXPECT_EQ(closed_, 2);  // the silent one, and the error exit after DATA
}

// A shut-down call closes an open connection only with no_more_messages.
TEST_F(ClientCommands, ShutDownClosesOnlyWhenAsked) {
    accept_data_ = true;
    no_more_ = FALSE;
    run(one());
    ASSERT_GT(ctx_->smtp_open_connection.length, 0);
    vstring shut{};
    shut.length = -1;
    int32_t handle = 1;
    for (boolean no_more : {FALSE, TRUE}) {
        script_ = LineScript{};
        script_.reads.push_back({RP_OK, "221 bye\r\n"});
        EXPECT_EQ(smtpc_dequeue(&ctx_, &handle, &channel_, &shut, no_more, 0, FALSE, TRUE, nullptr, open, close,
                                read, write),
                  216);
        EXPECT_EQ(closed_, no_more ? 1 : 0);
        EXPECT_EQ(script_.writes.size(), no_more ? 1u : 0u);
    }
    EXPECT_EQ(script_.writes.at(0).bytes, "QUIT\r\n");
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
}

// A message whose every recipient fails routing opens no connection; the
// failures are reported and the file is finished.
TEST_F(ClientCommands, UnroutableRecipientsAreReported) {
    EXPECT_TRUE(lines(Message{{{"a@x.example, b@y.example"}, {"us er@@host"}}}).empty());
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(result_, RP_OK);
    std::string all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(inst_.queue()))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    EXPECT_NE(all.find("Multiple addresses in a single envelope field"), std::string::npos);
    EXPECT_NE(all.find("Cannot parse; syntax error in us er@@host"), std::string::npos);
    EXPECT_EQ(all.find("\r\nus er@@host\r\n"), std::string::npos);  // the original file is gone
}

// The destination host is opened as it is, once per message here, since
// the DATA step ends each call through the error exit.
TEST_F(ClientCommands, OpensTheDestinationHost) {
    run(one());
    run(one());
    EXPECT_EQ(opened_, (std::vector<std::string>{kHost, kHost}));
    EXPECT_EQ(result_, 201);
}

}  // namespace
