// client_auth_test.cc - the SMTP client's AUTH against scripted replies:
// which mechanisms a connection without TLS may use, the CRAM-MD5 and
// DIGEST-MD5 exchanges (answers computed here with OpenSSL), a refused
// mechanism followed by the next one, the channel's demand for AUTH, the
// broken exchanges, an initial response too long for the command, the
// conditions that leave AUTH out, what the debug output shows, the line
// ends of the replies, and a DIGEST-MD5 exchange through the socket layer
// with a far end that computes the digests itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "smtp/line_script.h"
#include "smtp/smtp_client_session.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/status.h"
#include "vorl/util/options.h"

namespace {

using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;
using vorl::test::LineSession;
using vorl::test::vs;

const std::string kUser = "relay-user";
const std::string kPassword = "relay-secret";

// The client's mechanisms in this order, so that PLAIN would come first
// wherever it is allowed.
std::string security(const std::string &password = kPassword) {
    return "[RULESET=default]\nLOG_LEVEL=1\n[CLIENT_AUTH=default]\nMECHANISMS=PLAIN LOGIN CRAM-MD5 DIGEST-MD5\n"
           "USER=" + kUser + "\nPASSWORD=" + password + "\n";
}

std::string b64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unb64(const std::string &text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "<undecodable>";
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string hex_hmac_md5(const std::string &key, const std::string &data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), mac, &n);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

// A call on a new connection to mx.remote.example over a scripted
// session, with the SASL client side started on site-a and a security
// option file of the case's own.
class ClientAuth : public ::testing::Test {
  protected:
    void start(const std::string &options = security()) {
        inst_.lay_site_a();
        inst_.write_table("security.cnf", options);
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
        started_ = true;
        ASSERT_EQ(vorl_sasl_client_init(), SASL_OK);
        q_ = static_cast<qu_context *>(calloc(1, sizeof(qu_context)));
        smtp_context *c = s_.c;
        c->smtp_quc_context = q_;
        c->smtp_channel = &channel_;
        channel_.smtp = 4;
        channel_.sasl = 1;
        call_->context = &s_.c;
        call_->smtp_status_get = vorl::test::LineScript::read;
        call_->smtp_put = vorl::test::LineScript::write;
        call_->read_index = 1;
        call_->errorcode = RP_OK;
        c->smtp_actual_connection = vs("mx.remote.example");
        c->smtp_open_connection = vs("remote.example");
    }
    void TearDown() override {
        if (q_ != nullptr) {
            vorl::smtp::client_sasl_end(call_.get());
            dispose_options(&s_.c->smtp_ehlo_options);
            s_.c->smtp_quc_context = nullptr;
            free(q_);
        }
        sasl_done();
        if (started_) VORL_done();
    }

    void offer(const std::string &mechanisms) {
        vstring name = vs("AUTH"), value = vs(mechanisms);
        put_option_string(&s_.c->smtp_ehlo_options, &name, &value);
    }
    // Each line in packets of at most 8,192 bytes.
    void replies(const std::vector<std::string> &lines) {
        for (const std::string &l : lines) {
            const std::string line = l + "\r\n";
            for (size_t at = 0; at < line.size(); at += 8192) s_.feed(line.substr(at, 8192));
        }
    }
    // Runs the step: "smtp" when it took the SMTP error exit, else "".
    std::string run() {
        try {
            vorl::smtp::client_authenticate(call_.get());
        } catch (const client_exit &e) {
            return e.kind == client_exit::smtp ? "smtp" : "local";
        }
        return "";
    }
    // The lines written, without their CR LF.
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto &w : s_.script.writes) {
            std::string line = w.bytes;
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
            out.push_back(line);
        }
        return out;
    }
    bool authenticated() const { return s_.c->smtp_sasl_client_done != FALSE; }
    std::string reply_text() const { return s_.reply_text(); }
    rp_replyval reply_value() const { return s_.c->smtp_mmc_context->mm_local_reply.rp_val; }

    vorl::test::Installation inst_;
    bool started_ = false;
    LineSession s_;
    qu_context *q_ = nullptr;
    mm_channel channel_{};
    std::unique_ptr<smtp_client_call> call_ = std::make_unique<smtp_client_call>();
};

// ---- which mechanism goes out ----

struct ChoiceCase {
    const char *name;
    int32_t tls_done;
    std::string offered;
    std::string command;  // the AUTH command's mechanism, "" for none sent
};

// Without TLS, PLAIN and LOGIN are never chosen, even where the client
// would prefer them; with TLS the client's first choice goes out.
TEST_F(ClientAuth, ClearConnectionsNeverCarryPlainOrLogin) {
    const std::vector<ChoiceCase> cases = {
        {"clear, only plaintext offered", 0, "PLAIN LOGIN", ""},
        {"clear, CRAM-MD5 among them", 0, "PLAIN  LOGIN CRAM-MD5", "CRAM-MD5"},
        {"clear, DIGEST-MD5 among them", 0, "LOGIN DIGEST-MD5 PLAIN", "DIGEST-MD5"},
        {"TLS, plaintext offered", 1, "LOGIN PLAIN", "PLAIN"},
        {"STARTTLS failed earlier", -1, "PLAIN CRAM-MD5", "CRAM-MD5"},
    };
    start();
    for (const ChoiceCase &t : cases) {
        SCOPED_TRACE(t.name);
        vorl::smtp::client_sasl_end(call_.get());
        dispose_options(&s_.c->smtp_ehlo_options);
        s_.script.writes.clear();
        s_.script.reads.clear();
        call_->read_buffer.length = 0;
        call_->connection_lost = FALSE;
        s_.c->smtp_tls_done = t.tls_done;
        offer(t.offered);
        replies({"535 5.7.8 no", "535 5.7.8 no", "535 5.7.8 no"});
        EXPECT_EQ(run(), "");
        EXPECT_FALSE(authenticated());
        const std::vector<std::string> w = written();
        if (t.command.empty()) {
            EXPECT_TRUE(w.empty());
        } else {
            ASSERT_FALSE(w.empty());
            EXPECT_EQ(w[0].substr(0, 5 + t.command.size()), "AUTH " + t.command);
        }
        // Nor when the framework chooses again after a refusal.
        if (t.tls_done <= 0) {
            for (const std::string &line : w)
                EXPECT_TRUE(line.rfind("AUTH PLAIN", 0) != 0 && line.rfind("AUTH LOGIN", 0) != 0) << line;
        }
    }
}

// A channel that demands AUTH, against a server offering only PLAIN and
// LOGIN in the clear: nothing is tried, QUIT goes out, and the message
// is requeued with the reason.
TEST_F(ClientAuth, DemandedAuthWithOnlyPlaintextInTheClearGivesUp) {
    start();
    channel_.sasl = 3;
    offer("PLAIN LOGIN");
    replies({"221 2.0.0 bye"});
    EXPECT_EQ(run(), "smtp");
    EXPECT_EQ(written(), std::vector<std::string>{"QUIT"});
    EXPECT_EQ(reply_value(), 201);
    EXPECT_EQ(reply_text(), "SASL required for message transfer");
}

// ---- exchanges ----

// CRAM-MD5: the server's challenge answered with the user name and the
// HMAC-MD5 of the challenge under the password, in hexadecimal; the
// connection is authenticated and the delivery will say SASL was used.
// The callbacks saw the exchange marked for hidden dumps.
TEST_F(ClientAuth, CramMd5ExchangeAuthenticates) {
    start();
    offer("CRAM-MD5");
    const std::string challenge = "<1896.697170952@mx.remote.example>";
    replies({"334 " + b64(challenge), "235 2.7.0 Authentication successful"});
    EXPECT_EQ(run(), "");
    const std::vector<std::string> w = written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "AUTH CRAM-MD5");
    EXPECT_EQ(unb64(w[1]), kUser + " " + hex_hmac_md5(kPassword, challenge));
    EXPECT_TRUE(authenticated());
    EXPECT_TRUE(q_->qu_log_misc.sasl_used);
    EXPECT_FALSE(s_.c->smtp_auth_exchange);
    for (bool hidden : s_.script.hidden) EXPECT_TRUE(hidden);
}

// A temporary refusal of the first mechanism: the framework chooses the
// next one from the same list, which succeeds.
TEST_F(ClientAuth, RefusedMechanismIsFollowedByTheNext) {
    start();
    s_.c->smtp_tls_done = 1;
    offer("CRAM-MD5 PLAIN");
    const std::string challenge = "<7.1@mx.remote.example>";
    replies({"454 4.7.0 Temporary authentication failure", "334 " + b64(challenge), "235 2.7.0 ok"});
    EXPECT_EQ(run(), "");
    const std::vector<std::string> w = written();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "AUTH PLAIN " + b64(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword));
    EXPECT_EQ(w[1], "AUTH CRAM-MD5");
    EXPECT_EQ(unb64(w[2]), kUser + " " + hex_hmac_md5(kPassword, challenge));
    EXPECT_TRUE(authenticated());
}

// Every mechanism refused: the connection goes on unauthenticated, unless
// the channel demands AUTH, which gives the message up after QUIT.
TEST_F(ClientAuth, EveryMechanismRefused) {
    start();
    s_.c->smtp_tls_done = 1;
    offer("PLAIN CRAM-MD5");
    for (uint8_t sasl : {uint8_t(1), uint8_t(3)}) {
        SCOPED_TRACE(int(sasl));
        vorl::smtp::client_sasl_end(call_.get());
        s_.script.writes.clear();
        s_.script.reads.clear();
        call_->read_buffer.length = 0;
        mmc_wrply(s_.c->smtp_mmc_context, RP_OK, "", 0, 0, 0);
        channel_.sasl = sasl;
        replies({"535 5.7.8 bad", "535 5.7.8 bad", "221 bye"});
        const bool demanded = sasl == 3;
        EXPECT_EQ(run(), demanded ? "smtp" : "");
        const std::vector<std::string> w = written();
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[0].substr(0, 10), "AUTH PLAIN");
        EXPECT_EQ(w[1], "AUTH CRAM-MD5");
        EXPECT_EQ(w.size(), demanded ? 3u : 2u);
        if (demanded) {
            EXPECT_EQ(w[2], "QUIT");
            EXPECT_EQ(reply_text(), "SASL required for message transfer");
        }
        EXPECT_FALSE(authenticated());
        EXPECT_FALSE(q_->qu_log_misc.sasl_used);
    }
}

// DIGEST-MD5's challenge is far longer than an ordinary reply line, and
// comes here in two packets: it is read whole, so the answer carries the
// realm and the whole 44-character nonce, and its digest is right.
TEST_F(ClientAuth, LongDigestChallengeIsReadWhole) {
    start();
    offer("DIGEST-MD5");
    const std::string nonce = "OA6MG9tEQGm2hh3K8QtHn1Dc5vNbXk0aR7uYwZq2Pls=";
    ASSERT_EQ(nonce.size(), 44u);
    const std::string realm = "relay-partners.mail-exchangers.remote.example";
    const std::string challenge = "realm=\"" + realm + "\",nonce=\"" + nonce +
                                  "\",qop=\"auth\",charset=utf-8,algorithm=md5-sess,maxbuf=65536,"
                                  "cipher=\"3des,des,rc4-40,rc4,rc4-56\"";
    const std::string line = "334 " + b64(challenge);
    ASSERT_GT(line.size(), 252u);
    s_.feed(line.substr(0, 100));
    s_.feed(line.substr(100) + "\r\n");
    replies({"235 2.7.0 ok"});
    EXPECT_EQ(run(), "") << reply_text();
    const std::vector<std::string> w = written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "AUTH DIGEST-MD5");
    const std::string answer = unb64(w[1]);
    EXPECT_NE(answer.find("nonce=\"" + nonce + "\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("realm=\"" + realm + "\""), std::string::npos) << answer;
    // The response value (RFC 2831) from the answer's own cnonce.
    auto field = [&](const std::string &name) {
        const size_t at = answer.find(name + "=");
        if (at == std::string::npos) return std::string();
        size_t from = at + name.size() + 1;
        const bool quoted = answer[from] == '"';
        if (quoted) ++from;
        const size_t end = answer.find(quoted ? '"' : ',', from);
        return answer.substr(from, end == std::string::npos ? std::string::npos : end - from);
    };
    auto md5 = [](const std::string &data, bool hex) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
        std::string out;
        static const char kHex[] = "0123456789abcdef";
        for (unsigned i = 0; i < n; ++i) {
            if (hex) {
                out += kHex[d[i] >> 4];
                out += kHex[d[i] & 15];
            } else {
                out += static_cast<char>(d[i]);
            }
        }
        return out;
    };
    const std::string cnonce = field("cnonce"), nc = field("nc"), uri = field("digest-uri");
    EXPECT_EQ(uri, "smtp/mx.remote.example");
    const std::string a1 = md5(kUser + ":" + realm + ":" + kPassword, false) + ":" + nonce + ":" + cnonce;
    const std::string a2 = "AUTHENTICATE:" + uri;
    const std::string expected =
        md5(md5(a1, true) + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + md5(a2, true), true);
    EXPECT_EQ(field("response"), expected) << answer;
}

struct EndingCase {
    const char *name;
    bool cr_enough, lf_enough, records;
    std::string end;
};

// The replies of the exchange are cut into lines under the session's
// line-end switches, as every reply is; what follows a line in the same
// packet waits for the next read.
TEST_F(ClientAuth, RepliesFollowTheSessionsLineEnds) {
    const std::vector<EndingCase> cases = {
        {"CR LF", true, true, false, "\r\n"},
        {"CR CR LF", true, false, false, "\r\r\n"},
        {"CR alone", true, false, false, "\r"},
        {"LF alone", false, true, false, "\n"},
        {"CR LF, the CR not enough", false, false, false, "\r\n"},
        {"records", false, false, true, ""},
    };
    start();
    offer("CRAM-MD5");
    const std::string challenge = "<55.66@mx.remote.example>";
    for (const EndingCase &t : cases) {
        SCOPED_TRACE(t.name);
        vorl::smtp::client_sasl_end(call_.get());
        s_.script.writes.clear();
        s_.script.reads.clear();
        call_->read_buffer.length = 0;
        call_->read_index = 1;
        s_.c->smtp_sasl_client_done = FALSE;
        s_.c->smtp_waste_lf = FALSE;
        s_.c->smtp_cr_enough = t.cr_enough;
        s_.c->smtp_lf_enough = t.lf_enough;
        s_.c->smtp_max_local_packet_size = t.records ? 0 : HUGEVSTRING_CAPACITY;
        const std::string first = "334 " + b64(challenge) + t.end, last = std::string("235 2.7.0 o\0k") + t.end;
        if (t.records) {
            s_.feed(first);
            s_.feed(last);
        } else {
            s_.feed(first + last);
        }
        EXPECT_EQ(run(), "") << reply_text();
        EXPECT_TRUE(authenticated());
        const std::vector<std::string> w = written();
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(unb64(w[1]), kUser + " " + hex_hmac_md5(kPassword, challenge));
        EXPECT_EQ(s_.script.read_calls > 0, true);
    }
}

// The whole DIGEST-MD5 exchange through the socket layer's callbacks,
// against a far end that computes the response and its rspauth itself.
TEST_F(ClientAuth, DigestExchangeOverTheSocketLayer) {
    signal(SIGPIPE, SIG_IGN);
    start();
    vorl::test::TempDir dir;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(fcntl(pair[0], F_SETFD, FD_CLOEXEC), 0);  // the peer sees the end when this side closes
    const std::string log = dir.file("peer.log");
    vorl::test::Peer peer({"/usr/bin/python3", VORL_SOURCE_DIR "/tests/smtp/client_auth_peer.py", std::to_string(pair[1]),
                           kUser, kPassword, "relay-partners.mail-exchangers.remote.example"},
                          log);
    ::close(pair[1]);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
    s_.c->smtp_sd = pair[0];
    s_.c->smtp_scontext = reinterpret_cast<void *>(static_cast<intptr_t>(pair[0]));
    s_.c->smtp_integer_option_value_table[SMTP_STATUS_RECEIVE_TIME] = 1;
    call_->smtp_status_get = smtp_wkt_read;
    call_->smtp_put = smtp_wkt_write;
    offer("DIGEST-MD5");
    EXPECT_EQ(run(), "") << reply_text();
    EXPECT_TRUE(authenticated());
    vorl::smtp::send_quit(call_.get());
    ::close(pair[0]);
    auto peer_log = [&] {
        std::ifstream in(log);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    ASSERT_TRUE(vorl::test::wait_until([&] { return peer_log().find("end\n") != std::string::npos; }))
        << peer_log();
    EXPECT_EQ(peer_log(), "AUTH DIGEST-MD5\nresponse ok\nfinal: []\nQUIT\nend\n");
}

// An initial response too long for the AUTH command goes without it and
// answers the server's first (empty) challenge instead.
TEST_F(ClientAuth, LongInitialResponseAnswersTheFirstChallenge) {
    const std::string password(200, 'p');
    start(security(password));
    s_.c->smtp_tls_done = 1;
    offer("PLAIN");
    replies({"334 ", "235 2.7.0 ok"});
    vorl::test::debug_capture debug;
    call_->dequeue_debug = TRUE;
    EXPECT_EQ(run(), "");
    const std::vector<std::string> w = written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "AUTH PLAIN");
    EXPECT_EQ(unb64(w[1]), std::string(1, '\0') + kUser + std::string(1, '\0') + password);
    EXPECT_TRUE(authenticated());
    const std::string text = debug.text();
    EXPECT_EQ(text.find(w[1].substr(0, 40)), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos);
}

struct BrokenCase {
    const char *name;
    std::vector<std::string> replies;
    rp_replyval value;
    std::string text;
};

// Broken exchanges requeue the message with their reason; a missing reply
// loses the connection for the rest of the call.
TEST_F(ClientAuth, BrokenExchangesTakeTheErrorExit) {
    const std::vector<BrokenCase> cases = {
        {"334 without text", {"334"}, 201, "Invalid base64"},
        {"334 and a blank", {"334 "}, 201, "Invalid base64"},
        {"not base64", {"334 ***"}, 201, "Invalid base64"},
        {"past the line and challenge bounds", {"334 " + std::string(13000, 'Q')}, 201, "Invalid base64"},
        {"challenge the mechanism refuses", {"334 " + b64("more?")}, 201, "SASL protocol error"},
        {"unknown reply", {"600 what"}, 201, "Invalid response to AUTH command"},
        {"empty line", {""}, 201, "Zero length SMTP status line"},
        {"no reply", {}, RP_EOF, "Error reading SMTP packet; response to AUTH command expected"},
    };
    start();
    s_.c->smtp_tls_done = 1;
    offer("PLAIN");
    for (const BrokenCase &t : cases) {
        SCOPED_TRACE(t.name);
        vorl::smtp::client_sasl_end(call_.get());
        s_.script.reads.clear();
        call_->read_buffer.length = 0;
        call_->connection_lost = FALSE;
        replies(t.replies);
        EXPECT_EQ(run(), "smtp");
        EXPECT_EQ(reply_value(), t.value);
        EXPECT_EQ(reply_text(), t.text);
        EXPECT_FALSE(s_.c->smtp_auth_exchange);
        EXPECT_FALSE(authenticated());
        EXPECT_EQ(call_->connection_lost != FALSE, t.replies.empty());
    }
}

// A server that challenges without end is cut off.
TEST_F(ClientAuth, EndlessChallengesAreCutOff) {
    start();
    offer("CRAM-MD5");
    for (int i = 0; i < 100; ++i) replies({"334 " + b64("<1.2@x>")});
    EXPECT_EQ(run(), "smtp");
    EXPECT_EQ(reply_text(), "SASL protocol error");
    EXPECT_LT(s_.script.writes.size(), 100u);
}

// ---- when AUTH is left out ----

// Nothing is written where AUTH does not apply.
TEST_F(ClientAuth, ConditionsThatLeaveAuthOut) {
    start();
    struct Case {
        const char *name;
        std::function<void()> set;
    };
    const std::vector<Case> cases = {
        {"channel without sasl", [&] { channel_.sasl = 0; }},
        {"batch mode", [&] { call_->batch_mode = 1; }},
        {"already authenticated", [&] { s_.c->smtp_sasl_client_done = TRUE; }},
        {"NOSMTP channel", [&] { channel_.smtp = 0; }},
        {"result already a failure", [&] { call_->errorcode = 201; }},
        {"no AUTH keyword", [&] { dispose_options(&s_.c->smtp_ehlo_options); }},
        {"blank AUTH value", [&] { dispose_options(&s_.c->smtp_ehlo_options), offer("   "); }},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        channel_.sasl = 1;
        channel_.smtp = 4;
        call_->batch_mode = 0;
        call_->errorcode = RP_OK;
        s_.c->smtp_sasl_client_done = FALSE;
        dispose_options(&s_.c->smtp_ehlo_options);
        offer("CRAM-MD5");
        t.set();
        EXPECT_EQ(run(), "");
        EXPECT_TRUE(s_.script.writes.empty());
        EXPECT_EQ(s_.c->smtp_sasl_client_context, nullptr);
    }
}

// ---- the debug output ----

// The AUTH command shows its mechanism and asterisks, never the base64
// of the password; the steps show the SASL connection's names.
TEST_F(ClientAuth, DebugOutputHidesTheSecret) {
    start();
    channel_.smtp = 8;
    s_.c->smtp_tls_done = 1;
    offer("PLAIN");
    replies({"235 2.7.0 ok"});
    vorl::test::debug_capture debug;
    call_->dequeue_debug = TRUE;
    EXPECT_EQ(run(), "");
    ASSERT_EQ(written().size(), 1u);
    const std::string secret = written()[0].substr(11);
    const std::string text = debug.text();
    EXPECT_NE(text.find("Sending    : \"AUTH PLAIN ********\""), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(secret.substr(0, 12)), std::string::npos) << text;
    for (const char *line : {"SASL client authentication requested", "  service name = lmtp",
                             "  server FQDN = mx.remote.example", "  mechanisms supported by server: PLAIN",
                             "Got status : \"235 2.7.0 ok\"", "SASL succeeded with mechanism = PLAIN"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
