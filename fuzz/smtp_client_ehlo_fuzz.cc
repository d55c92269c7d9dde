// smtp_client_ehlo_fuzz.cc - the SMTP client's EHLO reply reader on
// random reply streams.
//
// The first byte picks the session (packet size, batch mode, the TLS
// requirement); the rest becomes reply lines: keyword lines with blank
// runs, last lines, lines with other codes, short and empty lines, long
// runs of keywords, runs past the bound on a reply's lines, and now and
// then a read failure.  The lines hold no line ends, so where the reply
// ends is known: the first line whose fourth character (after padding)
// is a blank.  The stream goes out in packets from a scripted read
// callback; EHLO is sent and its reply read, then the TLS requirement
// and the extension flags run.  Properties: the result is one of the
// documented ones for the reply's class; a refused or temporary reply
// and a failure leave their reply value; at most 199 keywords are kept,
// each a word of 1 to 80 characters with a value free of outer and
// doubled blanks; the reader stops exactly at the reply's last line (the
// next line read is the one after it); and it makes at most one callback
// call per packet (plus one).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_pieces.h"
#include "fuzz_reply_script.h"
#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;
using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;

using Script = vorl::fuzz::reply_script;

// Input text without line ends or NUL bytes, which would end or vanish
// from a line and hide where the reply ends.
std::string clean(std::string s) {
    for (char &ch : s)
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = 'x';
    return s;
}

std::string code(vorl::fuzz::ByteReader &in) {
    const uint8_t b = in.byte();
    return {static_cast<char>('0' + b % 7), static_cast<char>('0' + (b >> 3) % 10),
            static_cast<char>('0' + (b >> 5) % 10)};
}

// The reply lines the input describes, and where a read fails (a line
// index, or lines.size() for none).
void script_lines(vorl::fuzz::ByteReader &in, std::vector<std::string> &lines, size_t *fail_line) {
    static const char *const kWords[] = {"PIPELINING", "DSN", "SIZE", "AUTH", "STARTTLS", "ENHANCEDSTATUSCODES",
                                         "8BITMIME", "XLOOP", "TLS", "ETRN"};
    *fail_line = std::string::npos;
    lines.push_back(code(in) + (in.byte() & 1 ? "-" : " ") + clean(in.text(60)));
    while (in.n > 0 && lines.size() < 4000) {
        const uint8_t kind = in.byte();
        const std::string blanks(kind % 5, ' ');
        switch (kind % 8) {
            case 0:
            case 1:  // a keyword line, blank runs around and inside
                lines.push_back("250-" + blanks + kWords[in.byte() % 10] + blanks + " " + blanks +
                                clean(in.text(40)) + blanks);
                break;
            case 2:  // a last line
                lines.push_back(code(in) + " " + clean(in.text(60)));
                break;
            case 3:  // a line as the input has it
                lines.push_back(clean(in.text(200)));
                break;
            case 4: {  // a run of keywords, often past the 199 kept
                const int n = 150 + in.byte();
                for (int i = 0; i < n; ++i) lines.push_back("250-K" + std::to_string(i % 230) + " v");
                break;
            }
            case 5: {  // a run past the bound on a reply's lines
                const int n = 990 + in.byte() % 20;
                for (int i = 0; i < n; ++i) lines.push_back("250-x");
                break;
            }
            case 6:
                if (*fail_line == std::string::npos) *fail_line = lines.size();
                break;
            default:  // a short line, padded by the reader
                lines.push_back(std::string(kind % 4, '2'));
        }
    }
    if (*fail_line == std::string::npos) *fail_line = lines.size();
}

// The index of the reply's last line, or lines.size() when the lines end
// (or pass the bound) first.
size_t reply_end(const std::vector<std::string> &lines) {
    for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(vorl::smtp::kMaxReplyLines); ++i) {
        if (lines[i].size() < 4 || lines[i][3] == ' ') return i;
    }
    return lines.size();
}

void check_keywords(const smtp_context *c) {
    int n = 0;
    for (const option *o = c->smtp_ehlo_options; o != nullptr; o = o->link) {
        if (o->optname.length <= 0) continue;
        ++n;
        check(o->optname.length <= 80);
        check(memchr(o->optname.body, ' ', static_cast<size_t>(o->optname.length)) == nullptr);
        option *head = c->smtp_ehlo_options;
        vstring name{}, value{};
        initstring(&name, o->optname.body, o->optname.length);
        check(get_option_string(&head, &name, &value) != FALSE);
        if (value.length > 0) {
            check(value.body[0] != ' ' && value.body[value.length - 1] != ' ');
            check(strstr(value.body, "  ") == nullptr);
        }
    }
    check(n <= 199);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::ByteReader in{data, size};
    static mm_channel channel{};
    const uint8_t mode = in.byte();
    channel.smtp = (mode >> 6) == 3 ? 6 : 1;
    channel.tls = (mode & 4) ? MM_TLS_MUST_CLIENT : 0;
    channel.sasl = 0;
    channel.loopcheck = FALSE;
    smtp_context *c = static_cast<smtp_context *>(calloc(1, sizeof(smtp_context)));
    if (c == nullptr) return 0;
    auto call = std::make_unique<smtp_client_call>();
    Script script;
    vorl::fuzz::start_scripted_call(&c, call.get(), &script);
    c->smtp_tls_context = -1;
    c->smtp_channel = &channel;
    c->smtp_try_notary = (mode & 8) ? YNM_MAYBE : YNM_NO;
    mmc_wrply(c->smtp_mmc_context, RP_OK, "", 0, 0, 0);
    call->batch_mode = (mode & 2) ? 1 : 0;
    script.packet = 1 + ((mode >> 4) & 3) * 97u;

    std::vector<std::string> lines;
    size_t fail_line = 0;
    script_lines(in, lines, &fail_line);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == fail_line) script.failures.push_back({script.stream.size(), (mode & 1) ? RP_TIME : RP_NET});
        script.stream += lines[i] + "\r\n";
    }
    const size_t end = reply_end(lines);
    const char kind = lines.front().empty() ? ' ' : lines.front()[0];
    const bool accepted = kind == '2' || kind == '3';
    // The read fails inside the reply when the failure comes before its
    // end (or the lines run out or past the bound first).
    const bool broken = fail_line <= end || end == lines.size();

    vstring own{};
    initstrings(&own, "mx.fuzz.example");
    const size_t before = script.left();
    int result = -9;
    bool exited = false;
    try {
        result = vorl::smtp::client_send_ehlo(call.get(), &own, channel.smtp >= 5);
    } catch (const client_exit &e) {
        check(e.kind == client_exit::smtp);
        exited = true;
    }
    check(script.calls <= static_cast<int>(before) + 1);
    const rp_replyval value = c->smtp_mmc_context->mm_local_reply.rp_val;
    if (call->batch_mode != 0) {
        check(result == 1 && script.calls == 0);
    } else if (broken) {
        // A failure before the first line, or inside a refusal, is a
        // missing reply; elsewhere an error exit with its reason.
        if (fail_line == 0 || kind == '5')
            check(result == -1);
        else
            check(exited && rp_isbad(value));
    } else if (accepted) {
        check(result == 1);
    } else if (kind == '5') {
        check(result == 0 && c->smtp_ehlo_options == nullptr);
    } else {
        check(exited && value == 224);
    }
    check_keywords(c);
    check(call->why.length >= 0 && call->why.length <= BIGVSTRING_CAPACITY);
    check(call->read_index >= 1 && call->read_buffer.length >= 0 &&
          call->read_buffer.length <= HUGEVSTRING_CAPACITY);

    // The reader stopped at the reply's last line: the next line read is
    // the one after it.
    if (call->batch_mode == 0 && !broken && end + 1 < lines.size() && end + 1 < fail_line) {
        vstring next{};
        const rp_replyval r = smtp_read(c, &next, &call->read_buffer, &call->read_index, 1, status_data,
                                        &c->smtp_write_buffer, Script::read, Script::write);
        check(rp_isgood(r));
        check(std::string(next.body, static_cast<size_t>(next.length)) == lines[end + 1].substr(0, 252));
    }

    if (result == 1) {
        // Without a socket TLS never starts, so a requirement fails
        // before the flags are set.
        try {
            check(vorl::smtp::client_tls_auth_extensions(call.get()) == 1);
            check(channel.tls == 0);
            check(c->smtp_try_notary != YNM_MAYBE);
        } catch (const client_exit &e) {
            check(e.kind == client_exit::smtp && channel.tls != 0);
        }
        check(c->smtp_streaming_allowed == 0 || c->smtp_streaming_allowed == 4);
    }
    dispose_options(&c->smtp_ehlo_options);
    free(c);
    return 0;
}
