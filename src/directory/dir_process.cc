// dir_process.cc - submitting a converted address from the directory
// channel program.
//
// Interface (vorl/directory/directory.h): dir_process_address.  The
// subaddress is put back, the address handed to the default submission
// context with mm_wadr and the reply read with mm_rrply; a reply value of
// 128 or more from either call, other than 139, is a failed submission
// and takes the fatal error exit.  Diagnostics: "Attempting to enqueue new
// address: ..." at the channel's master debug level; the abort text
// "Unexpected error in message submission.".
#include <string.h>

#include <string_view>

#include "directory/dir_internal.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/submit.h"
#include "vorl/util/debug.h"

namespace {

constexpr rp_replyval kEndOfFile = 139;
constexpr const char kAbortText[] = "Unexpected error in message submission.";

bool submission_failed(rp_replyval v) { return v >= 128 && v != kEndOfFile; }

}  // namespace

int32_t dir_process_address(dir_context *context, const vstring *orig_addr, vstring *addr, const vstring *subaddress,
                            vstring *reason) {
    dir_handle_subaddress(addr, subaddress);
    const bool debug = context != nullptr && context->dir_chan != nullptr && context->dir_chan->master_debug;
    if (debug)
        debug_write_line("Attempting to enqueue new address: %.*s (original address %.*s)\n", addr->length,
                         addr->body, orig_addr->length, orig_addr->body);
    const rp_replyval added = mm_wadr(orig_addr, addr);
    if (submission_failed(added)) mm_abort_program(nullptr, kAbortText, static_cast<int32_t>(strlen(kAbortText)), TRUE);
    rp_bufstruct reply;
    const rp_replyval got = mm_rrply(&reply);
    if (submission_failed(got)) mm_abort_program(nullptr, kAbortText, static_cast<int32_t>(strlen(kAbortText)), TRUE);
    if (reply.rp_val < 128) return 1;
    std::string_view text = vorl::directory::view(reply.rp_line);
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) text = text.substr(0, colon);
    vorl::directory::set_text(reason, text);
    return 0;
}
