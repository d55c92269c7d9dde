// smtp_server_fuzz.cc - whole SMTP and LMTP server sessions on site-a from
// random input, every reply checked as it is written.
//
// site-a (tests/support/site_a.h) is laid out once in /dev/shm, without
// its system filter, and the engine started on it; l takes any local part
// (its validatelocal is 0), the queue cache is the directory scan (mode
// 1), the wake-ups of queued messages go to a socket nobody reads.  For
// each of the four channels a session can run on (tcp_local, tcp_intranet,
// tcp_submit, tcp_relay) one context is made; each run serves its session
// on a copy of one (smtpc_copy, smtpc_end).  Whatever a session queued is
// removed after it (guard files of aborted transfers too), so no run sees
// what the one before left; the logs are emptied now and then.
//
// Input: four control bytes, then the client's text.
//  byte 0: the channel (bits 0-1); its SMTP keyword (bits 2-5: 0 to 8 set
//    the line-end rules and SMTP or LMTP, 9 and up keep the channel's);
//    batch mode (64); the text taken as it is (128), else each byte 0x80
//    to 0xbf stands for a word of the protocol (kTokens) and 0xff n for 32
//    (n + 1) copies of the byte before it (24 KiB of text at most), so
//    that short inputs reach commands, parameters, xtext, dots and lines
//    past every bound;
//  byte 1: the seed of the packet cuts;
//  byte 2: no greeting (1); reads answer 32 while more input waits, so the
//    server holds replies back as for a pipelining client (2); XREM
//    enabled for the client's address (4); LONG_LINE_MODE from byte 3 (8);
//    the write numbered byte 3 fails (16); the read numbered byte 3 times
//    out (32); the name check finds nothing (64); refuseehlo (128);
//  byte 3: the number those bits use.
//
// Properties, besides no crash, leak or undefined behaviour: every packet
// written is whole lines, each ending in CR LF, with no CR, LF or NUL
// inside, at most 1000 bytes; each line is three digits and a blank or
// "-", a "-" line is followed by one of the same code, and the session
// leaves none open; in batch mode nothing is written but the 220 of
// STARTTLS, the 334 of AUTH and the line layer's 421 after a time-out.  A session ends within a number of
// callback calls bounded by its input and makes none after a failed
// write; it returns 9 or a bad reply value, and a bad one after a failed
// write (other than the 421 of a time-out, after which the read ends the
// session).  No temporary file is left in the queue, and outside batch
// mode no message file at all unless a 354 was followed by a 2xx reply
// (or by the reply to a message the engine took in part).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "fuzz_pieces.h"
#include "fuzz_site_engine.h"
#include "fuzz_tokens.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/os/environment.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

using vorl::fuzz::check;

namespace {

namespace fs = std::filesystem;

constexpr const char *kChannels[] = {"tcp_local", "tcp_intranet", "tcp_submit", "tcp_relay"};
constexpr size_t kExpandedMax = 24 * 1024;  // past every line bound, yet quick
constexpr size_t kReplyLineMax = 1000;
constexpr int kLogEmptying = 256;  // runs between emptyings of the logs

// Words of the protocol that a tokenised input names by one byte each.
constexpr std::string_view kTokens[] = {
    "HELO ", "EHLO ", "LHLO ", "MAIL FROM:<", "RCPT TO:<", "DATA\r\n", "\r\n.\r\n", "\r\n", "QUIT\r\n",
    "RSET", "NOOP", "HELP", "VRFY ", "EXPN ", "XREM ", "127.0.0.1:25", "AUTH PLAIN ", "STARTTLS", "ETRN ",
    "TURN", "VERB", "SEND FROM:<", "SAML FROM:<", "SOML FROM:<", "@site-a.example>", "@spam.example>",
    "@elsewhere.example>", "postmaster", "<>", " SIZE=", " BODY=8BITMIME", " BODY=7BIT", " RET=HDRS",
    " RET=FULL", " ENVID=", " AUTH=", " NOTIFY=SUCCESS,FAILURE,DELAY", " NOTIFY=NEVER", " ORCPT=rfc822;",
    "+0D+0A", "+2B", "+", "..", "\r\n..\r\n", "Subject: fuzz\r\n\r\n", "@[127.0.0.1]>", "user", "\r\n.",
    "TICK ", "XADR ", "XSTA", "XCIR", "XGEN", "ATRN", "STLS", "@intranet.site-a.example>", "<@a.example:",
    "\"quoted local\"", "a%b@relay.site-a.example>", "=?utf-8?q?x?=", "\t", "\x01\x7f", "\r", "\n"};
static_assert(sizeof kTokens / sizeof kTokens[0] == 64);

std::string root;
mm_context *engine_context = nullptr;
smtp_context *prepared[4] = {};

bool start() {
    static const bool ok = [] {
        const std::string wake = vorl::fuzz::wake_sink_service();
        if (wake.empty() ||
            !vorl::fuzz::start_site_engine("smtp_server_fuzz", {{"VORL_JBC_SERVICE", wake}}, true, &root))
            return false;
        os_environment.queue_cache_mode = 1;
        mm_channel *l = mm_lookup_channel("l");
        if (l == nullptr) return false;
        l->validatelocal = 0;
        // The scratch directory goes at exit, with this context.
        if (!vorl::fuzz::open_site_context(&engine_context, &root)) return false;
        smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
        initstrings(&smtp_environment.local_alias, "mx.site-a.example");
        for (int k = 0; k < 4; ++k) {
            if (mm_lookup_channel(kChannels[k]) == nullptr) return false;
            smtpc_init(&prepared[k], kChannels[k]);
            if (prepared[k] == nullptr) return false;
        }
        return true;
    }();
    return ok;
}

// ---- the client's text ----

std::string client_text(const uint8_t *p, size_t n, bool raw) {
    return vorl::fuzz::token_text(p, n, raw, kTokens, kExpandedMax);
}

// ---- the far end: a scripted read callback and a checking write callback ----

struct Far {
    std::string text;
    size_t at = 0;
    std::minstd_rand cuts;
    bool more_waiting = false;  // reads answer 32 while input remains
    int reads = 0, writes = 0, calls = 0, call_cap = 0;
    int fail_write = 0, time_out_read = 0;  // 0: none
    bool write_failed = false, failed_was_timeout_reply = false;
    bool batch = false;
    bool open_continuation = false;
    char continued_code[3] = {};
    bool after_354 = false;  // a 354 went out and no reply since
    int data_taken = 0;      // 2xx replies right after a 354
};

// The length of the next packet: mostly short pieces, now and then all
// that is left.
size_t next_cut(Far &f) {
    const unsigned r = static_cast<unsigned>(f.cuts());
    switch (r % 4) {
        case 0: return 1 + (r >> 2) % 8;
        case 1: return 1 + (r >> 2) % 64;
        case 2: return 1 + (r >> 2) % 2048;
        default: return f.text.size();
    }
}

rp_replyval far_read(void *handle, char *buffer, int32_t *length, int32_t, read_type) {
    Far &f = *static_cast<Far *>(handle);
    check(++f.calls <= f.call_cap);
    check(!f.write_failed || f.failed_was_timeout_reply);
    check(*length >= 1 && *length <= HUGEVSTRING_CAPACITY);
    ++f.reads;
    if (f.reads == f.time_out_read) {
        *length = 0;
        return RP_TIME;
    }
    if (f.at >= f.text.size()) {
        *length = 0;
        return RP_EOF;
    }
    const size_t n = std::min({next_cut(f), f.text.size() - f.at, static_cast<size_t>(*length)});
    memcpy(buffer, f.text.data() + f.at, n);
    f.at += n;
    *length = static_cast<int32_t>(n);
    return f.more_waiting && f.at < f.text.size() ? RP_MOK : RP_OK;
}

// One reply line, without its CR LF.
void check_reply_line(Far &f, std::string_view line) {
    check(line.size() + 2 <= kReplyLineMax);
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == line.npos);
    check(line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
          isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2])));
    check(line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (f.open_continuation) check(memcmp(f.continued_code, line.data(), 3) == 0);
    if (f.batch)
        check(line.substr(0, 4) == "220 " || line.substr(0, 4) == "334 " || line.substr(0, 9) == "421 4.4.2");
    f.open_continuation = line.size() > 3 && line[3] == '-';
    memcpy(f.continued_code, line.data(), 3);
    // A SEND, SAML or SOML whose terminal delivery failed for one recipient
    // is answered "... Error writing message - ..." although the mail to
    // the others was queued, as the DATA reply rules have it.
    if (f.after_354 && (line[0] == '2' || line.find(" Error writing message - ") != line.npos)) ++f.data_taken;
    f.after_354 = line.substr(0, 3) == "354";
}

rp_replyval far_write(void *handle, const char *data, int32_t length, boolean, int32_t) {
    Far &f = *static_cast<Far *>(handle);
    check(++f.calls <= f.call_cap);
    check(!f.write_failed);
    check(length >= 0 && length <= HUGEVSTRING_CAPACITY);
    const std::string_view packet(data, static_cast<size_t>(length));
    check(packet.size() >= 2 && packet.substr(packet.size() - 2) == "\r\n");
    for (size_t at = 0; at < packet.size();) {
        const size_t end = packet.find("\r\n", at);
        check_reply_line(f, packet.substr(at, end - at));
        at = end + 2;
    }
    if (++f.writes == f.fail_write) {
        // The line layer's 421 after a time-out goes out last, after any
        // replies held back for a pipelining client.
        const size_t last = packet.rfind("\r\n", packet.size() - 3);
        f.write_failed = true;
        f.failed_was_timeout_reply = packet.substr(last == packet.npos ? 0 : last + 2, 9) == "421 4.4.2";
        return RP_NIO;
    }
    return RP_OK;
}

// The name check: a fixed host and address, or nothing.
bool name_found = true;
rp_replyval far_check_name(void *, const vstring *, vstring *result, const mm_channel *) {
    initstrings(result, name_found ? "client.example [127.0.0.1]" : "");
    return RP_OK;
}

void far_set_remote(smtp_context *, void *, const char *address, uint16_t port, char *info, int32_t *info_length,
                    char local[32], char remote[32]) {
    const int n = snprintf(info, 253, "TCP|127.0.0.1|25|%s|%u", address, static_cast<unsigned>(port));
    *info_length = std::clamp(n, 0, 252);
    snprintf(local, 32, "127.0.0.1:25");
    snprintf(remote, 32, "%.20s:%u", address, static_cast<unsigned>(port));
}

// ---- the installation between runs ----

// Every file a session left in a channel's queue directory (messages and
// guard files) removed; none may be a temporary.  The count of message
// files.
int clear_queue() {
    std::error_code e;
    int messages = 0;
    const fs::path queue = root + "/queue";
    for (auto it = fs::recursive_directory_iterator(queue, e); !e && it != fs::end(it); it.increment(e)) {
        if (it.depth() == 0 || !it->is_regular_file(e)) continue;
        check(it->path().extension() != ".tmp");
        if (it->path().extension() != ".data-failed") ++messages;
        fs::remove(it->path(), e);
    }
    return messages;
}

void empty_logs() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/log", e); !e && it != fs::end(it); it.increment(e))
        if (it->is_regular_file(e)) truncate(it->path().c_str(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!start()) abort();
    if (size < 4) return 0;
    const uint8_t mode = data[0], seed = data[1], flags = data[2], number = data[3];
    Far far;
    far.text = client_text(data + 4, size - 4, (mode & 128) != 0);
    far.cuts.seed(seed + 1u);
    far.more_waiting = (flags & 2) != 0;
    far.fail_write = (flags & 16) ? number + 1 : 0;
    far.time_out_read = (flags & 32) ? number + 1 : 0;
    far.batch = (mode & 64) != 0;
    // Each line read takes a byte or more and is answered by a write at
    // most (LMTP's DATA once per recipient, each of which took a line);
    // a read takes one packet; the greeting and the last read add a few.
    far.call_cap = static_cast<int>(4 * far.text.size() + 64);
    name_found = (flags & 64) == 0;

    const int k = mode & 3;
    mm_channel *channel = mm_lookup_channel(kChannels[k]);
    const mm_channel saved = *channel;
    if (const int smtp = (mode >> 2) & 15; smtp <= 8) channel->smtp = static_cast<decltype(channel->smtp)>(smtp);
    if (flags & 128) channel->ehlo = -2;

    smtp_context *ctx = nullptr;
    smtpc_copy(&ctx, &prepared[k]);
    check(ctx != nullptr);
    if (flags & 8) ctx->smtp_integer_option_value_table[SMTP_LONG_LINE_MODE] = number % 4;
    if (flags & 4) initstrings(&ctx->enable_xrem, " 10.0.0.9 , 127.0.0.1");
    vstring transport, application;
    initstrings(&transport, "TCP|127.0.0.1|25|127.0.0.1|4711");
    initstrings(&application, "SMTP");
    const rp_replyval result = smtpc_enqueue(
        &ctx, &far, channel, far.batch ? TRUE : FALSE, (flags & 1) ? FALSE : TRUE, TRUE, nullptr,
        far_check_name, far_read, far_write, (flags & 4) ? far_set_remote : nullptr, &transport, &application,
        "127.0.0.1:25", "127.0.0.1:4711");
    smtpc_end(&ctx);
    *channel = saved;

    check(result == RP_OK || rp_isbad(result));
    if (far.write_failed && !far.failed_was_timeout_reply) check(rp_isbad(result));
    if (!far.write_failed) check(!far.open_continuation);
    // A message the client was not told was taken (a text cut off by the
    // end of input, a refused one) is not in the queue.
    const int queued = clear_queue();
    if (!far.batch) check(queued == 0 || far.data_taken > 0);
    static int runs = 0;
    if (++runs % kLogEmptying == 0) empty_logs();
    return 0;
}
