// smtp_server_commands_fuzz.cc - the arguments of VRFY, EXPN, ETRN, VERB,
// TICK, XSTA and XADR from random input, through the server's own
// procedures in a session on site-a with a scripted read callback.
//
// site-a is laid out once (fuzz_site_engine.h) with the queue cache as
// the directory scan and the wake-ups of ETRN going to a socket nobody
// reads; the counter sections that XSTA reads have key files of the
// scratch installation and are removed at exit.  tcp_local's context has
// EXPN, XADR, XSTA and VERB allowed and no ETRN limit.
//
// Input: one control byte, then the argument's bytes.
//  byte 0: the command (bits 0-2, kCommands, taken modulo its size);
//    greet with EHLO first (8); open a transaction with MAIL first (16);
//    VERB ON first, so that every later line is echoed (32); the argument
//    cut at its first CR or LF (64), else any CR LF in it makes further
//    command lines; reads answer 32 while more input waits (128).
//
// Properties, besides no crash, leak or undefined behaviour: every packet
// written is whole lines ending in CR LF, with no CR, LF or NUL inside and
// at most 8192 bytes each; the session ends within a number of callback
// calls bounded by its input and returns 9 or a bad reply value.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_pieces.h"
#include "fuzz_site_engine.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/os/environment.h"
#include "vorl/queue/counters.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

using vorl::fuzz::check;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommands[] = {"VRFY ", "EXPN ", "ETRN ", "VERB ", "TICK ", "XSTA ", "XADR "};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];
constexpr size_t kArgumentMax = 4096;
constexpr size_t kLineMax = 8192;

std::string root, keys;
mm_context *engine_context = nullptr;
smtp_context *prepared = nullptr;
mm_channel *channel = nullptr;

void remove_sections() {
    int32_t status = 0;
    if (log_channel_data != nullptr || log_association_data != nullptr) (void)log_delete_sections(&status);
    for (const char *suffix : {".log", ".assoc"}) unlink((keys + suffix).c_str());
}

bool start() {
    static const bool ok = [] {
        const std::string wake = vorl::fuzz::wake_sink_service();
        if (wake.empty()) return false;
        keys = "/tmp/vorl-commands-fuzz-" + std::to_string(getpid());
        if (!vorl::fuzz::start_site_engine("smtp_server_commands_fuzz",
                                           {{"VORL_JBC_SERVICE", wake}, {"VORL_LOG_INFO_KEY", keys + ".log"},
                                            {"VORL_ASSOC_INFO_KEY", keys + ".assoc"}},
                                           true, &root))
            return false;
        for (const char *suffix : {".log", ".assoc"})
            if (FILE *f = fopen((keys + suffix).c_str(), "w")) fclose(f);
        atexit(remove_sections);
        os_environment.queue_cache_mode = 1;
        if (!vorl::fuzz::open_site_context(&engine_context, &root)) return false;
        smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
        initstrings(&smtp_environment.local_alias, "mx.site-a.example");
        channel = mm_lookup_channel("tcp_local");
        if (channel == nullptr) return false;
        channel->verb = 0;
        smtpc_init(&prepared, "tcp_local");
        if (prepared == nullptr) return false;
        prepared->smtp_disable_expand = prepared->smtp_disable_address = prepared->smtp_disable_status = FALSE;
        prepared->smtp_integer_option_value_table[SMTP_ALLOW_ETRNS_PER_SESSION] = SMTP_UNLIMITED;
        return true;
    }();
    return ok;
}

struct Far {
    std::string text;
    size_t at = 0;
    bool more_waiting = false;
    int calls = 0, call_cap = 0;
};

rp_replyval far_read(void *handle, char *buffer, int32_t *length, int32_t, read_type) {
    Far &f = *static_cast<Far *>(handle);
    check(++f.calls <= f.call_cap);
    check(*length >= 1 && *length <= HUGEVSTRING_CAPACITY);
    if (f.at >= f.text.size()) {
        *length = 0;
        return RP_EOF;
    }
    // One line per read, so that each command meets its procedure alone.
    const size_t end = f.text.find('\n', f.at);
    const size_t n = std::min({(end == std::string::npos ? f.text.size() : end + 1) - f.at, f.text.size() - f.at,
                               static_cast<size_t>(*length)});
    memcpy(buffer, f.text.data() + f.at, n);
    f.at += n;
    *length = static_cast<int32_t>(n);
    return f.more_waiting && f.at < f.text.size() ? RP_MOK : RP_OK;
}

rp_replyval far_write(void *handle, const char *data, int32_t length, boolean, int32_t) {
    Far &f = *static_cast<Far *>(handle);
    check(++f.calls <= f.call_cap);
    check(length >= 2 && length <= HUGEVSTRING_CAPACITY);
    const std::string_view packet(data, static_cast<size_t>(length));
    check(packet.substr(packet.size() - 2) == "\r\n");
    for (size_t at = 0; at < packet.size();) {
        const size_t end = packet.find("\r\n", at);
        const std::string_view line = packet.substr(at, end - at);
        check(line.size() <= kLineMax);
        check(line.find_first_of(std::string_view("\r\n\0", 3)) == line.npos);
        at = end + 2;
    }
    return RP_OK;
}

void clear_queue() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/queue", e); !e && it != fs::end(it); it.increment(e))
        if (it.depth() > 0 && it->is_regular_file(e)) fs::remove(it->path(), e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!start()) abort();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string argument(reinterpret_cast<const char *>(data + 1), std::min(size - 1, kArgumentMax));
    if (mode & 64) argument = argument.substr(0, argument.find_first_of("\r\n"));
    Far far;
    if (mode & 8) far.text += "EHLO client.example\r\n";
    if (mode & 16) far.text += "MAIL FROM:<alice@site-a.example>\r\n";
    if (mode & 32) far.text += "VERB ON\r\n";
    far.text += std::string(kCommands[(mode & 7) % kCommandCount]) + argument + "\r\nQUIT\r\n";
    far.more_waiting = (mode & 128) != 0;
    far.call_cap = static_cast<int>(4 * far.text.size() + 64);

    smtp_context *ctx = nullptr;
    smtpc_copy(&ctx, &prepared);
    check(ctx != nullptr);
    vstring transport, application;
    initstrings(&transport, "TCP|127.0.0.1|25|127.0.0.1|4711");
    initstrings(&application, "SMTP");
    const rp_replyval result =
        smtpc_enqueue(&ctx, &far, channel, FALSE, TRUE, TRUE, nullptr, nullptr, far_read, far_write, nullptr,
                      &transport, &application, "127.0.0.1:25", "127.0.0.1:4711");
    smtpc_end(&ctx);
    check(result == RP_OK || rp_isbad(result));
    clear_queue();
    return 0;
}
