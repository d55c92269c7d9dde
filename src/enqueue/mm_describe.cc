// mm_describe.cc - the analysis of a message into the descriptions of its
// MIME parts at the end of a submission, and two line writers of the
// same run: the indented header writer of notifications and the
// collector of a short sample of the message.
//
// Interface (enqueue/wtend_internal.h): describe_it, mm_write_indented_line,
// mm_send_line.
//
// The analysis is made once for each pair of message and multipart
// handling: the list in describe_first .. describe_last stays while the
// pair it was made for (prev_da_message_handling,
// prev_da_multipart_handling) is the current one.  It reads a copy of the
// header of the temporary being read (the walk takes the copy over) and
// the body from its first line; every part is described.  A part or level
// limit given as a negative number and passed holds the message: its
// files are written held, and with held_sndopr the operator is told.
//
// Diagnostics: at the context's debug level above 0 "describe_it: calling
// da_gmessage" and, for a limit passed, "  Max MIME part/level limit
// exceeded; message held."; operator message HELDMSG.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/values.h"
#include "vorl/mime/describe.h"
#include "vorl/os/debug.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kPartDigests = 1;  // mm_miscellaneous_level: digest every part
constexpr rp_replyval kLimitPassed = 32;

bool built_for_current_pair(const wtend_state *s) {
    return s->describe_first != nullptr && s->prev_da_message_handling == s->use_da_message_handling &&
           s->prev_da_multipart_handling == s->use_da_multipart_handling;
}

void hold_message(mm_context *c) {
    mm_debug(c, 0, "  Max MIME part/level limit exceeded; message held.\n");
    const mm_master_record *m = mm_master_table;
    if (m != nullptr && m->held_sndopr) {
        vstring text{};
        initstrings(&text, "HELDMSG, Max MIME part/level limit exceeded; message has been marked .HELD automatically.");
        os_sndopr(&text, m->sndopr_priority);
    }
    c->mm_held = TRUE;
}

}  // namespace

void describe_it(wtend_state *s) {
    if (s == nullptr || s->context == nullptr) return;
    if (built_for_current_pair(s)) return;
    mm_context *c = s->context;
    da_dispose_describe_list(&s->describe_first);
    s->describe_last = nullptr;
    // The walk owns the copy and frees it with its first level.
    auto **header = static_cast<he_line_buffer **>(std::malloc(sizeof(he_header)));
    if (header == nullptr) return;
    he_copy_header(header, c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0]);
    (void)mmc_reset_line(c);
    mm_debug(c, 0, "describe_it: calling da_gmessage\n");
    const mm_master_record *m = mm_master_table;
    const vstring empty{};
    vstringl *digests = nullptr;
    const rp_replyval r = da_gmessage(
        &s->describe_first, &s->describe_last, &digests, FALSE, DA_SAVE_DESCRIBE_ALL, TRUE,
        (c->mm_miscellaneous_level & kPartDigests) != 0 ? DA_DIGEST_ALL : 0, 80, nullptr, &empty, &empty, &empty,
        &empty, &empty, &empty, &empty, &empty, s->use_da_message_handling, s->use_da_multipart_handling,
        m != nullptr ? m->max_mime_levels : 0, m != nullptr ? m->max_mime_parts : 0, s->da_brindle, 0, 0,
        c->mm_source_channel != nullptr ? c->mm_source_channel->interpret_encoding : 7,
        m != nullptr ? m->suppress_cdisp : 0, c, mmci_read_line, header,
        reinterpret_cast<da_unused_routine>(&mm_find_display_service),
        reinterpret_cast<da_unused_routine>(&mm_pumpvstring), c->mm_context_debug);
    dispose_vstringl_list(&digests);
    s->prev_da_message_handling = s->use_da_message_handling;
    s->prev_da_multipart_handling = s->use_da_multipart_handling;
    if (r == kLimitPassed) hold_message(c);
}

}  // namespace vorl::enqueue

extern "C" {

rp_replyval mm_write_indented_line(void *context, const bigvstring *line, da_flags flags) {
    auto *c = static_cast<mm_context *>(context);
    if (c == nullptr) return RP_OK;
    std::string text = "  ";
    if (line != nullptr && line->length > 0) text.append(line->body, static_cast<size_t>(line->length));
    mmc_write_line(c, MM_FILE_BUFFER, text.data(), static_cast<int32_t>(text.size()), flags);
    return RP_OK;
}

rp_replyval mm_send_line(void *context, const bigvstring *line, da_flags flags) {
    auto *c = static_cast<mm_context *>(context);
    if (c == nullptr) return RP_OK;
    int32_t length = line != nullptr ? std::max<int32_t>(line->length, 0) : 0;
    if (length > 0 && line->body[length - 1] == '\n') --length;
    if (length > 0 && line->body[length - 1] == '\r') --length;
    bigvstring &out = c->mm_body_line;
    if (out.length < 0) out.length = 0;
    auto append = [&out](const char *bytes, int32_t n) {
        const int32_t room = std::min<int32_t>(n, BIGVSTRING_CAPACITY - out.length);
        for (int32_t i = 0; i < room; ++i) out.body[out.length++] = bytes[i];
    };
    if (length > 0) append(line->body, length);
    c->mm_body_line_flags = flags;
    if (flags == 0) {
        append("\r\n", 2);
        ++c->mm_send_line_count;
    }
    return RP_OK;
}

}  // extern "C"
