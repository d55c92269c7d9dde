// smtp_client_auth_fuzz.cc - the SMTP client's AUTH exchange on random
// reply streams.
//
// site-a is laid out once and the library started on it, with the SASL
// client side from its security option file (the client group names a
// user and a password).  Input: byte 0 picks the session: TLS taken as
// active (1), AUTH demanded (2), the server's mechanism list (bits 2-4),
// the packet size (bits 5-7); byte 1 where a read fails (or none); the
// rest becomes reply lines: challenges of random bytes in base64 (bare
// and in the angle brackets CRAM-MD5 wants), of random text, of base64
// past the 12,288-octet line bound, successes,
// temporary and permanent refusals, continuation lines, empty lines and
// lines as the input has them.  Properties, besides no crash, leak or
// undefined behaviour: the step returns or takes the SMTP error exit;
// the exchange mark is off afterwards; without TLS neither PLAIN nor
// LOGIN is ever sent; a connection authenticated only where a 2xx line
// came; a demand for AUTH left unmet never returns; the number of lines
// written is bounded, each within the line layer's bound; at most one
// read call per packet (plus one); the input index stays within its
// buffer.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_pieces.h"
#include "fuzz_reply_script.h"
#include "fuzz_site_engine.h"
#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/smtp/context.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;
using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;
using Script = vorl::fuzz::reply_script;

constexpr const char *kOffers[] = {"CRAM-MD5", "PLAIN LOGIN",      "DIGEST-MD5", "CRAM-MD5  PLAIN",
                                   "LOGIN",    "DIGEST-MD5 CRAM-MD5 PLAIN LOGIN", "EXTERNAL", "X-NONE"};
// Mechanisms tried times (rounds of challenges + the command), and QUIT.
constexpr size_t kMaxWrites = 16 * 34 + 1;
constexpr size_t kWriteBound = 8192 + 2;

std::vector<std::string> written;

rp_replyval write(void *, const char *data, int32_t length, boolean, int32_t) {
    check(length >= 0 && static_cast<size_t>(length) <= kWriteBound);
    written.emplace_back(data, static_cast<size_t>(length));
    return RP_OK;
}

bool start() {
    static const bool ok = [] {
        static std::string root;
        if (!vorl::fuzz::start_interface_site("smtp_client_auth_fuzz", {}, 1, &root)) return false;
        return vorl_sasl_client_init() == SASL_OK;
    }();
    return ok;
}

std::string clean(std::string s) {
    for (char &ch : s)
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = 'x';
    return s;
}

std::string base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    unsigned n = 0;
    (void)sasl_encode64(bytes.data(), static_cast<unsigned>(bytes.size()), out.data(),
                        static_cast<unsigned>(out.size()), &n);
    out.resize(n);
    return out;
}

// The reply lines the input describes; *two_hundred: a 2xx line is among
// them.
std::vector<std::string> script_lines(vorl::fuzz::ByteReader &in, bool *two_hundred) {
    std::vector<std::string> lines;
    *two_hundred = false;
    while (in.n > 0 && lines.size() < 2000) {
        const uint8_t kind = in.byte();
        switch (kind % 9) {
            case 0: lines.push_back("334 " + base64(in.text(255))); break;
            case 1: lines.push_back("334 " + base64("<" + in.text(255) + ">")); break;  // as CRAM-MD5 wants
            case 2: lines.push_back("334 " + clean(in.text(200))); break;
            case 3: lines.push_back("334 " + std::string(8000 + (in.word() & 0x1fff), 'Q')); break;
            case 4:
                lines.push_back("235 2.7.0 ok");
                *two_hundred = true;
                break;
            case 5: lines.push_back((kind & 16) ? "454 4.7.0 later" : "535 5.7.8 no"); break;
            case 6: lines.push_back("334-" + clean(in.text(40))); break;
            case 7: lines.push_back(""); break;
            default: {
                std::string line = clean(in.text(80));
                if (line.size() > 0 && line[0] == '2') *two_hundred = true;
                lines.push_back(line);
            }
        }
    }
    return lines;
}

bool starts(const std::string &line, const char *prefix) { return line.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || !start()) return 0;
    vorl::fuzz::ByteReader in{data, size};
    const uint8_t mode = in.byte(), failure = in.byte();

    auto *c = static_cast<smtp_context *>(calloc(1, sizeof(smtp_context)));
    auto *q = static_cast<qu_context *>(calloc(1, sizeof(qu_context)));
    Script script;
    auto call = std::make_unique<smtp_client_call>();
    vorl::fuzz::start_scripted_call(&c, call.get(), &script);
    call->smtp_put = write;
    written.clear();
    mm_channel channel{};
    channel.smtp = 4;
    channel.sasl = (mode & 2) ? 3 : 1;
    c->smtp_channel = &channel;
    c->smtp_quc_context = q;
    c->smtp_tls_done = (mode & 1) ? 1 : 0;
    initstrings(&c->smtp_actual_connection, "mx.remote.example");
    initstrings(&c->smtp_open_connection, "remote.example");
    mmc_wrply(c->smtp_mmc_context, RP_OK, "", 0, 0, 0);
    vstring name{}, value{};
    initstrings(&name, "AUTH");
    initstrings(&value, kOffers[(mode >> 2) & 7]);
    put_option_string(&c->smtp_ehlo_options, &name, &value);
    script.packet = 1 + ((mode >> 5) & 7) * 613u;

    bool two_hundred = false;
    const std::vector<std::string> lines = script_lines(in, &two_hundred);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (failure != 0 && i == failure % (lines.size() + 1))
            script.failures.push_back({script.stream.size(), (failure & 1) ? RP_TIME : RP_NET});
        script.stream += lines[i] + "\r\n";
    }

    const size_t before = script.left();
    bool exited = false;
    try {
        vorl::smtp::client_authenticate(call.get());
    } catch (const client_exit &e) {
        check(e.kind == client_exit::smtp);
        exited = true;
    }
    check(script.calls <= static_cast<int>(before) + 1);
    check(!c->smtp_auth_exchange);
    check(written.size() <= kMaxWrites);
    for (const std::string &w : written) {
        if (c->smtp_tls_done <= 0) check(!starts(w, "AUTH PLAIN") && !starts(w, "AUTH LOGIN"));
    }
    if (c->smtp_sasl_client_done) check(two_hundred && q->qu_log_misc.sasl_used);
    if ((channel.sasl & 2) != 0 && !c->smtp_sasl_client_done) check(exited);
    check(call->read_index >= 1 && call->read_buffer.length >= 0 &&
          call->read_buffer.length <= HUGEVSTRING_CAPACITY && call->read_index <= call->read_buffer.length + 1);

    vorl::smtp::client_sasl_end(call.get());
    check(c->smtp_sasl_client_context == nullptr);
    dispose_options(&c->smtp_ehlo_options);
    free(q);
    free(c);
    return 0;
}
