// mm_missing_recipients.cc - what a header without To, Cc and Bcc gets:
// the source channel's missing-recipient policy adds the recipient lists
// collected at submission, forces blind copies, adds an empty group or an
// empty Bcc, or refuses the message.  The header fix-up at the end of the
// header and the per-copy header of each destination both carry it out.
//
// Interface (enqueue/context_internal.h): missing_recipient_policy,
// apply_missing_recipient_policy.
//
// Diagnostics: debug lines at the context's level above 1.
#include <algorithm>
#include <cstring>

#include "enqueue/context_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/fixup.h"
#include "vorl/header/values.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr rp_replyval kRefused = 200;

void add_text(he_line_buffer **header, he_line_types type, const char *text) {
    vstring v{};
    initstring(&v, text, static_cast<int32_t>(std::min<size_t>(std::strlen(text), VSTRING_CAPACITY)));
    he_add_vstring_header(&v, type, type, 0, header);
}

// Adds a collected address list (its first node's text, the nodes behind
// it as the line's overflow chain) as a line of type.
void add_list(he_line_buffer **header, he_line_types type, bigvstringl **first, bigvstringl **last,
              bool hand_over) {
    bigvstringl *node = *first;
    bigvstringl *rest = nullptr;
    if (hand_over) {
        rest = node->link;
        node->link = nullptr;
        if (rest != nullptr) rest->prev = nullptr;
        *last = node;
    } else {
        (void)copy_over(&rest, node->link, FALSE);
    }
    const he_line_buffer *before = header[type];
    he_add_bigvstring_header(&node->val, type, type, FALSE, rest, header);
    // A line the heap could not give leaves the chain with nobody.
    if (header[type] == before) dispose_bigvstringl_list(&rest);
}

void add_collected(mm_context *c, he_line_buffer **header, he_line_types type, const char *format,
                   bigvstringl **first, bigvstringl **last, bool hand_over) {
    if (*first == nullptr) return;
    mm_debug(c, 1, format, std::clamp<int32_t>((*first)->val.length, 0, BIGVSTRING_CAPACITY), (*first)->val.body);
    add_list(header, type, first, last, hand_over);
}

}  // namespace

int32_t missing_recipient_policy(const mm_context *c) {
    if (c->mm_source_channel != nullptr) return c->mm_source_channel->missingrecipientpolicy;
    return mm_master_table != nullptr ? mm_master_table->global_missingrecipientpolicy : 0;
}

void apply_missing_recipient_policy(mm_context *c, he_line_buffer **header, int32_t policy, const char *empty_group,
                                    bool hand_over) {
    mm_debug(c, 1, "  Header is missing valid recipient list;  executing missing recipient policy %d\n", policy);
    switch (policy) {
        case 0:
        case 2:
            add_collected(c, header, he_to, "    Adding To: %.*s\n", &c->mm_to_line_first, &c->mm_to_line_last,
                          hand_over);
            add_collected(c, header, he_cc, "    Adding Cc: %.*s\n", &c->mm_cc_line_first, &c->mm_cc_line_last,
                          hand_over);
            break;
        case 3:
            mm_debug(c, 1, "    Forcing Bcc behavior.\n");
            mmc_good_force_bcc(c);
            break;
        case 4:
            mm_debug(c, 1, "    Adding empty group To:\n");
            add_text(header, he_to, empty_group);
            break;
        case 5:
            mm_debug(c, 1, "    Adding blank Bcc:\n");
            add_text(header, he_bcc, "");
            break;
        case 6: {
            mm_debug(c, 1, "    Rejecting message as illegal\n");
            static constexpr char kText[] = "message is missing required recipient header fields";
            mmc_wrply(c, kRefused, kText, static_cast<int32_t>(sizeof kText - 1), 0, 0);
            c->mm_fixup_result = FALSE;
            break;
        }
        default: break;
    }
}

}  // namespace vorl::enqueue
