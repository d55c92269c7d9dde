// smtp_lines.cc - the small pieces of the SMTP line layer: emptying the
// input when the transport changes, the TLS cipher in the connection's
// application text, and the line callbacks for listings and dumps.
//
// smtp_discard_input is called when TLS starts on a connection: bytes
// that arrived before the switch must never be read as if they came
// after it, so the caller's input buffer is emptied and the line state
// that spans reads (a CR waiting for its LF, a data line in pieces) is
// dropped with it.
//
// Interface (vorl/smtp/lines.h): smtp_discard_input, smtp_add_cipher,
// smtp_debug_write_line, smtp_debug_output_line.  Internal
// (smtp/smtp_lines_internal.h): debug_line, record_failure.
// Diagnostics: the two line callbacks write to the debug output; nothing
// else here reports.
#include <string.h>

#include <algorithm>

#include "smtp/dump_mark.h"
#include "smtp/smtp_lines_internal.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/debug.h"
#include "vorl/util/format.h"
#include "vorl/wkt_tls.h"

namespace vorl::smtp {

void debug_line(const smtp_context *context, const char *label, const char *text, int32_t length) {
    if (context != nullptr && context->smtp_auth_exchange) {
        debug_write_line("%s: \"%s\"\n", label, kHidden);
        return;
    }
    debug_write_line("%s: \"%.*s\"\n", label, static_cast<int>(std::max<int32_t>(length, 0)), text);
}

void record_failure(smtp_context *context, rp_replyval value, const char *text) {
    mmc_wrply(context != nullptr ? context->smtp_mmc_context : nullptr, value, text,
              static_cast<int32_t>(strlen(text)), 0, 0);
}

}  // namespace vorl::smtp

extern "C" {

boolean smtp_discard_input(smtp_context *context, hugevstring *read_buffer, int32_t *buffer_index) {
    boolean waiting = FALSE;
    if (read_buffer != nullptr) {
        const int32_t at = buffer_index != nullptr ? std::max<int32_t>(*buffer_index, 1) : 1;
        waiting = at <= read_buffer->length ? TRUE : FALSE;
        read_buffer->length = 0;
    }
    if (buffer_index != nullptr) *buffer_index = 1;
    if (context != nullptr) {
        context->smtp_waste_lf = FALSE;
        context->smtp_data_continued = FALSE;
        context->smtp_data_bare_end = FALSE;
    }
    return waiting;
}

void smtp_add_cipher(smtp_context *context) {
    if (context == nullptr) return;
    const char *name = wkt_tls_get_cipher(context->smtp_sd);
    // Without TLS the layer names the cipher "(NONE)": nothing to add.
    if (name == nullptr || *name == '\0' || strcmp(name, "(NONE)") == 0) return;
    strvcatf(&context->smtp_applicationinfo, "/TLS-%d-%s", wkt_tls_bit_strength(context->smtp_sd), name);
}

rp_replyval smtp_debug_write_line(void *, const vstring *line) {
    const int n = line != nullptr ? std::clamp<int32_t>(line->length, 0, VSTRING_CAPACITY) : 0;
    debug_write_line("%.*s\n", n, line != nullptr ? line->body : "");
    return RP_OK;
}

rp_replyval smtp_debug_output_line(void *, const bigvstring *line) {
    const int n = line != nullptr ? std::clamp<int32_t>(line->length, 0, BIGVSTRING_CAPACITY) : 0;
    debug_write_line("> %.*s\n", n, line != nullptr ? line->body : "");
    return RP_OK;
}

}  // extern "C"
