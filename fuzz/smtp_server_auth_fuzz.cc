// smtp_server_auth_fuzz.cc - the SMTP server's greetings and AUTH
// exchanges from random input, on a socket pair, with SASL started from
// site-a's security option file; and the ruleset layer's reading of
// transport texts and PORT_ACCESS answers.
//
// site-a (tests/support/site_a.h) is laid out once in /dev/shm, without
// its system filter, the test password source (tests/plugins, built as a
// module) in its lib directory, where the AUTH_SOURCE groups of its
// security option file load it from, and four entries put first in its
// PORT_ACCESS mapping that answer with the transport text after its
// first field: a text beginning "N|" or "F|" with the $N or $F flag, "G|"
// with $<, "R|" with $Y (any other meets site-a's own entries).  So the transport text names
// the ruleset, the domain and the addition to the application info; it is
// "R|smtp" unless the input gives one (the ruleset smtp without a domain:
// the test store serves none, so its mechanisms are offered).  The engine
// and SASL (vorl_sasl_init) are started once; for each of tcp_local,
// tcp_submit, tcp_intranet and tcp_relay one context is made, each run
// serving its session on a copy of one (smtpc_copy, smtpc_end).
//
// Input: two control bytes, then the text.
//  byte 0: the channel (bits 0-1); its SASL server keyword (bits 2-3: 0
//    the channel's own, 1 maysaslserver, 2 mustsaslserver, 3 none); the
//    text taken as it is (16), else each byte 0x80 to 0xbf stands for a
//    word of the protocol (kTokens) and 0xff n for 32 (n + 1) copies of
//    the byte before it (16 KiB of text at most);
//  byte 1: the text's first line (without a CR at its end) is the
//    transport text (1); its next line the two endpoint texts, split at
//    the first blank (2); the transport text also goes as the local
//    endpoint, without a remote one, straight to vorl_sasl_new_d with the
//    ruleset and domain of its first two fields (4); no greeting (8).
//
// The client side of the socket pair writes the rest of the text and shuts
// its sending side; a thread reads the replies until the server closes.
// Properties, besides no crash, leak or undefined behaviour: the session
// ends (its input is finite, every read ends at the end of it) and returns
// 9 or a bad reply value; every reply line ends in CR LF with no CR, LF or
// NUL inside and is three digits and a blank or "-", at most 1000 bytes
// but a 334 challenge; a "-" line is followed by one of the same code, and
// none is left open; at most one exchange succeeds (235) in a session; no
// reply carries a password of the test store that the client did not send
// in clear (the base64 of one it may).  A direct connection is made
// or refused with a SASL code and is disposed of.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_pieces.h"
#include "fuzz_site_engine.h"
#include "fuzz_tokens.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/util/strings.h"

using vorl::fuzz::check;

namespace {

namespace fs = std::filesystem;

constexpr const char *kChannels[] = {"tcp_local", "tcp_submit", "tcp_intranet", "tcp_relay"};
constexpr uint8_t kSaslKeyword[] = {0, MM_SASL_MAY_SERVER, MM_SASL_MAY_SERVER | MM_SASL_MUST_SERVER, 0};
constexpr size_t kExpandedMax = 16 * 1024;
constexpr size_t kReplyLineMax = 1000;
constexpr size_t kTransportMax = 252;
constexpr size_t kRepliesKept = 1 << 20;

// Words of the protocol that a tokenised input names by one byte each: the
// greetings and AUTH with its mechanisms, PLAIN messages in base64 (alice's
// password, without and with an authorisation identity, a wrong one, an
// empty one, another store's user, a cut one), the other answers of a 334
// and the commands around them.
constexpr std::string_view kTokens[] = {
    "EHLO ", "HELO ", "LHLO ", "AUTH ", "AUTH PLAIN ", "AUTH PLAIN\r\n", "AUTH CRAM-MD5\r\n", "AUTH LOGIN\r\n",
    "AUTH DIGEST-MD5\r\n", "AUTH EXTERNAL", "AGFsaWNlAGFsaWNlLXNlY3JldC0x", "YWxpY2UAYWxpY2UAYWxpY2Utc2VjcmV0LTE=",
    "Ym9iAGFsaWNlAGFsaWNlLXNlY3JldC0x", "AGFsaWNlAHdyb25n", "AGFsaWNlAA==", "AGNhcm9sAGNhcm9sLXNlY3JldC0z",
    "AGRhdmUAeA==", "AGFsaWNl", "YWxpY2U=", "alice ", "*\r\n", "=\r\n", "=", "==", "\r\n", "\n", "\r",
    "STARTTLS\r\n", "NOOP\r\n", "RSET\r\n", "QUIT\r\n", "MAIL FROM:<alice@site-a.example>",
    " AUTH=<>", " AUTH=alice@site-a.example", " AUTH=+2B", "RCPT TO:<postmaster@site-a.example>\r\n",
    "DATA\r\n", "\r\n.\r\n", "client.example", "[127.0.0.1]", "mx.site-a.example", "@", ".",
    "\t", " ", "\x01", std::string_view("\0", 1), "\x7f", "\xc3\xa9", "smtp|", "submission|", "default|",
    "site-a.example|", "submit.site-a.example|", "N|", "F|", "G|", "R|", "TCP|127.0.0.1|25|127.0.0.1|4711",
    "127.0.0.1:25", "127.0.0.1:4711", "|", ":", "$"};
static_assert(sizeof kTokens / sizeof kTokens[0] == 64);

// Passwords of the test store that no reply may show.
constexpr std::string_view kSecrets[] = {"alice-secret-1", "bob-secret-2", "carol-secret-3"};

std::string root;
mm_context *engine_context = nullptr;
smtp_context *prepared[4] = {};

// The test source in lib/, and the PORT_ACCESS entries that answer with
// the transport text, put first.
bool prepare(const vorl::test::SiteA &) {
    std::error_code ec;
    fs::create_directories(root + "/lib", ec);
    fs::copy_file(SMTP_AUTH_FUZZ_SOURCE, root + "/lib/sasl_test_source.so", fs::copy_options::overwrite_existing,
                  ec);
    if (ec) return false;
    const std::string path = root + "/table/mappings", table = "\nPORT_ACCESS\n";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find(table);
    if (at == std::string::npos) return false;
    text.insert(at + table.size(), "  N|*  $0$N\n  F|*  $0$F\n  G|*  $0$<\n  R|*  $0$Y\n");
    std::ofstream(path, std::ios::trunc) << text;
    return true;
}

bool start() {
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        const std::string wake = vorl::fuzz::wake_sink_service();
        // root is known before prepare runs: lay_site_engine sets it first.
        if (wake.empty() ||
            !vorl::fuzz::start_site_engine("smtp_server_auth_fuzz", {{"VORL_JBC_SERVICE", wake}}, true, &root,
                                           prepare))
            return false;
        if (vorl_sasl_init("smtp_server_auth_fuzz") != SASL_OK) return false;
        if (!vorl::fuzz::open_site_context(&engine_context, &root)) return false;
        smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
        for (int k = 0; k < 4; ++k) {
            if (mm_lookup_channel(kChannels[k]) == nullptr) return false;
            smtpc_init(&prepared[k], kChannels[k]);
            if (prepared[k] == nullptr) return false;
        }
        return true;
    }();
    return ok;
}

std::string client_text(const uint8_t *p, size_t n, bool raw) {
    return vorl::fuzz::token_text(p, n, raw, kTokens, kExpandedMax);
}

// The first line of text, taken off it (without its LF).
std::string take_line(std::string &text) {
    const size_t nl = std::min(text.find('\n'), text.size());
    std::string line = text.substr(0, nl);
    text.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// ---- the replies ----

void check_replies(const std::string &out, const std::string &sent) {
    bool open = false;
    char code[3] = {};
    int successes = 0;
    for (const std::string_view secret : kSecrets)
        check(sent.find(secret) != std::string::npos || out.find(secret) == std::string::npos);
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find("\r\n", at);
        check(end != std::string::npos);
        const std::string_view line(out.data() + at, end - at);
        at = end + 2;
        check(line.find_first_of(std::string_view("\r\n\0", 3)) == line.npos);
        check(line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
              isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2])));
        check(line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (line.substr(0, 3) != "334") check(line.size() + 2 <= kReplyLineMax);
        if (open) check(memcmp(code, line.data(), 3) == 0);
        open = line.size() > 3 && line[3] == '-';
        memcpy(code, line.data(), 3);
        if (line.substr(0, 4) == "235 ") ++successes;
    }
    check(!open);
    check(successes <= 1);
}

// ---- a session on a socket pair ----

rp_replyval check_name(void *, const vstring *, vstring *result, const mm_channel *) {
    initstrings(result, "client.example [127.0.0.1]");
    return RP_OK;
}

// The session's replies; its result in *result.
std::string serve(int k, mm_channel *channel, const std::string &text, bool greeting, const std::string &transport_text,
                  const std::string &local, const std::string &remote, rp_replyval *result) {
    int sv[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    std::string out;
    std::thread writer([&] {
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = write(sv[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        shutdown(sv[1], SHUT_WR);
    });
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
            if (out.size() < kRepliesKept) out.append(buf, static_cast<size_t>(n));
    });
    smtp_context *ctx = nullptr;
    smtpc_copy(&ctx, &prepared[k]);
    check(ctx != nullptr);
    void *scontext = reinterpret_cast<void *>(static_cast<intptr_t>(sv[0]));
    ctx->smtp_sd = sv[0];
    ctx->smtp_scontext = scontext;
    vstring transport, application;
    initstrings(&transport, transport_text.c_str());
    initstrings(&application, "SMTP");
    *result = smtpc_enqueue(&ctx, scontext, channel, FALSE, greeting ? TRUE : FALSE, TRUE, nullptr, check_name,
                            smtp_wkt_read, smtp_wkt_write, nullptr, &transport, &application, local.c_str(),
                            remote.c_str());
    smtpc_end(&ctx);
    smtp_wkt_close(scontext);
    writer.join();
    reader.join();
    close(sv[1]);
    return out;
}

// The ruleset layer straight: the transport text as the local endpoint,
// its first two fields the ruleset and the domain.
void direct_connection(const std::string &transport_text) {
    std::string rest = transport_text;
    const auto field = [&rest] {
        const size_t bar = std::min(rest.find('|'), rest.size());
        std::string f = rest.substr(0, bar);
        rest.erase(0, bar + 1);
        return f;
    };
    const std::string ruleset = field(), domain = field();
    sasl_conn_t *conn = nullptr;
    const int r = vorl_sasl_new_d("smtp", domain.empty() ? nullptr : domain.c_str(), 0,
                                  ruleset.empty() ? nullptr : ruleset.c_str(), transport_text.c_str(), nullptr, 0, 0,
                                  &conn);
    check(r >= -28 && r <= 2);
    check((r == SASL_OK) == (conn != nullptr));
    if (conn != nullptr) {
        const char *list = nullptr;
        unsigned len = 0;
        int count = 0;
        if (sasl_listmech(conn, nullptr, "", " ", "", &list, &len, &count) == SASL_OK)
            check(list != nullptr && strlen(list) == len);
        vorl_sasl_server_dispose(&conn);
    }
    check(conn == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!start()) abort();
    if (size < 2) return 0;
    const uint8_t mode = data[0], flags = data[1];
    std::string text = client_text(data + 2, size - 2, (mode & 16) != 0);
    std::string transport_text = "R|smtp", local = "127.0.0.1:25", remote = "127.0.0.1:4711";
    if (flags & 1) transport_text = take_line(text).substr(0, kTransportMax);
    if (flags & 2) {
        const std::string ends = take_line(text);
        const size_t blank = std::min(ends.find(' '), ends.size());
        local = ends.substr(0, std::min<size_t>(blank, 31));
        remote = ends.substr(std::min(blank + 1, ends.size()), 31);
    }
    if (flags & 4) direct_connection(transport_text);

    const int k = mode & 3;
    mm_channel *channel = mm_lookup_channel(kChannels[k]);
    const mm_channel saved = *channel;
    if (const int keyword = (mode >> 2) & 3; keyword != 0)
        channel->sasl = static_cast<uint8_t>((channel->sasl & ~(MM_SASL_MAY_SERVER | MM_SASL_MUST_SERVER)) |
                                             kSaslKeyword[keyword]);
    rp_replyval result = 0;
    const std::string out = serve(k, channel, text, (flags & 8) == 0, transport_text, local, remote, &result);
    *channel = saved;
    check(result == RP_OK || rp_isbad(result));
    check_replies(out, text);
    return 0;
}
