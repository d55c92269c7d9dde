// mm_wtend.cc - the end of a submission: the message is checked against
// its limits, the boundary marker made, and every destination channel's
// recipients written into message files, which are named, announced,
// logged and woken only once all of them are whole.
//
// Interface (vorl/enqueue/wtend.h): mmc_wtend, mm_wtend.
//
// The checks come first and refuse the whole message (or, when the
// caller asked for failures per recipient, fail every recipient) before
// anything is written: text the intake could not store, unnegotiated
// 8-bit text, a sensitivity above the paths' limit, the size and line
// limits, the disk space, a failed header fix-up.  A message with more
// recipients than the hold limit is held whole.  The channels are then
// visited from the highest index down; the bitbucket channel (1) takes
// its recipients as delivered at once, logged to the null device.
//
// What this engine cannot do yet fails explicitly, never as if done:
// filters attached to recipients, the source-side service conversions,
// the deferred entry for recipients left for reprocessing and the
// notifications a submission produced answer 169 with a text naming
// what is missing, and nothing is queued.
//
// Diagnostics: debug lines at the context's level, as the texts show.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "enqueue/context_internal.h"
#include "enqueue/text_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/header/reader.h"
#include "vorl/header/values.h"
#include "vorl/header/writer.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/queue/log.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kPickyPerRecipient = 2;   // mm_wadr_picky: fail recipients, not the message
constexpr int32_t kPickyQuietEmpty = 32;    // mm_wadr_picky: no addressees is not a failure
constexpr int32_t kServiceConversions = 2;  // mm_miscellaneous_level
constexpr int32_t kBitbucket = 1;
constexpr int32_t kDeliveredNotice = 8;     // delivery-receipt flag: notify on delivery

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))); }

void reply(mm_context *c, rp_replyval value, const std::string &text, int32_t status) {
    mmc_wrply(c, value, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)), status, 0);
}

int32_t status_number(int32_t cls, int32_t subject, int32_t detail) { return cls * 1000000 + subject * 1000 + detail; }

he_line_buffer **read_header(mm_context *c) { return c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0]; }

bool no_limit(int32_t v) { return v == INT32_MAX; }

// The walk over the recipients of every channel list (flattened) and the
// deferred list.
template <class F>
void each_recipient(mm_context *c, F f) {
    for (int32_t i = 1; c->mm_channel_addresses != nullptr && i < c->mm_channel_addresses_count; ++i) {
        mm_address *head = c->mm_channel_addresses[i];
        if (head == nullptr) continue;
        mmc_flatten_addresses(c, head);
        for (mm_address *a = head->link; a != nullptr; a = a->link) f(a);
    }
}

// The message-wide failure with status 5.s.d: true when the whole
// message is refused (the reply set), else every recipient still waiting
// has failed and the run goes on.
bool fail_message(wtend_state *s, int32_t subject, int32_t detail, bool notices_return_header) {
    mm_context *c = s->context;
    if ((c->mm_wadr_picky & kPickyPerRecipient) == 0 && c->mm_wadr_out_count > 0) {
        c->mm_local_reply.os_val1 = status_number(5, subject, detail);
        return true;
    }
    if (notices_return_header)
        for (mm_notary *n = c->mm_notary_recipients; n != nullptr; n = n->link) n->return_ = 1;
    (void)good_to_bad(subject, detail, s);
    return false;
}

// The size compared with the limits: bytes of body and header, or blocks.
int32_t rough_size_of(const mm_context *c) {
    const mm_master_record *m = mm_master_table;
    const int64_t bytes = int64_t{c->mm_message_size.bytes} + c->mm_header_size.bytes;
    int64_t size = bytes;
    if (m != nullptr && m->block_size > 1)
        size = int64_t{c->mm_message_size.blocks} + c->mm_header_size.blocks + (bytes + m->block_size - 1) / m->block_size;
    return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

enum class Verdict { go_on, exit_now };

Verdict check_size(wtend_state *s) {
    mm_context *c = s->context;
    const mm_master_record *m = mm_master_table;
    const bool checked = (m != nullptr && (m->priority_limits || !no_limit(m->bounce_global_blocklimit) ||
                                           !no_limit(m->content_global_blocklimit) ||
                                           !no_limit(m->min_channel_blocklimit))) ||
                         !no_limit(c->mm_disklimit) || !no_limit(c->mm_blocklimit) || !no_limit(c->mm_linelimit);
    if (!checked) {
        s->rough_size = -1;
        return Verdict::go_on;
    }
    mm_debug(c, 0, "  Checking size limits.\n");
    s->rough_size = rough_size_of(c);
    mm_debug(c, 0, "    Rough message size is %d\n", s->rough_size);
    const int64_t lines = int64_t{c->mm_message_size.lines} + c->mm_header_size.lines;
    if (c->mm_blocklimit < s->rough_size) {
        mm_debug(c, 0, "  Message exceeds size limit of %d.\n", c->mm_blocklimit);
        vstring text{};
        initstrings(&text, ("message size exceeds the size limit of " + std::to_string(c->mm_blocklimit)).c_str());
        bbw(&text);
        catvstrings(&text, " computed for this transaction");
        reply(c, RP_NDEL, text_of(text), status_number(5, 3, 4));
        return fail_message(s, 3, 4, true) ? Verdict::exit_now : Verdict::go_on;
    }
    if (c->mm_linelimit < lines) {
        mm_debug(c, 0, "  Message exceeds length limit of %d.\n", c->mm_linelimit);
        reply(c, RP_NDEL,
              "a message exceeds the line limit of " + std::to_string(c->mm_linelimit) +
                  " lines computed for this transaction",
              status_number(5, 3, 4));
        return fail_message(s, 3, 4, true) ? Verdict::exit_now : Verdict::go_on;
    }
    if (c->mm_disklimit < s->rough_size) {
        mm_debug(c, 0, "  Message exceeds available disk space.\n");
        reply(c, RP_NDEL, "message exceeds disk space available at this time", status_number(4, 3, 4));
        return Verdict::exit_now;
    }
    mm_debug(c, 0, "  Message size is OK\n");
    return Verdict::go_on;
}

// The source channel's read-header options rewrite the header once.
void reread_header(mm_context *c) {
    he_header_options *options = channel_read_options(c->mm_source_channel);
    if (options == nullptr) return;
    auto *fresh = static_cast<he_line_buffer **>(calloc(HE_HEADER_SLOTS, sizeof(he_line_buffer *)));
    if (fresh == nullptr) return;
    he_line_buffer **old = read_header(c);
    c->mm_state_and_header = he_state_and_header{nullptr, fresh};
    const rp_replyval r = he_write_aligned_header(old, 80, 20, 0, options, c, mm_push_line);
    he_push_header(&c->mm_state_and_header.state, fresh, "\n", 1);
    free(c->mm_state_and_header.state);
    c->mm_state_and_header = he_state_and_header{nullptr, nullptr};
    if (rp_isgood(r)) {
        he_dispose_header(old);
        std::memcpy(old, fresh, sizeof(he_line_buffer *) * HE_HEADER_SLOTS);
    } else {
        he_dispose_header(fresh);
    }
    free(fresh);
}

std::string trimmed_type(const shortalfa type) {
    std::string t(type, sizeof(shortalfa));
    t.erase(t.find_last_not_of(std::string(" \0", 2)) + 1);
    return t;
}

// The recipients of the bitbucket channel count as delivered at once.
void deliver_to_bitbucket(wtend_state *s, const mm_channel *bitbucket, mm_address *head) {
    mm_context *c = s->context;
    s->message_sent = TRUE;
    pending_file f;
    f.log_only = true;
    f.logging = bitbucket->logging;
    f.sensitivity = 0;
    copyvstring(&f.username, &c->mm_username);
    for (mm_address *a = head->link; a != nullptr; a = a->link) {
        if (a->processed != 0) continue;
        vstring sender{}, address{}, original{};
        if (a->envelope_from != nullptr)
            copyvstring(&sender, &a->envelope_from->val);
        else
            copyvstring(&sender, &c->mm_return_address);
        segcopystring(&address, &a->val);
        if (a->original_address != nullptr) {
            initstrings(&original, (trimmed_type(a->original_address_type) + ";").c_str());
            catvstring(&original, &a->original_address->val);
        }
        const char *source = c->mm_source_channel != nullptr ? c->mm_source_channel->chancode : nullptr;
        for (const char action : {'E', 'D'}) {
            vstring orig = original;
            log_entry_type *e =
                log_queue_entry(action == 'E' ? source : bitbucket->chancode, action == 'E' ? bitbucket->chancode : nullptr,
                                action, &sender, &address, &orig, bitbucket->logging, &f.entries, &f.strings);
            if (e == nullptr) continue;
            if (c->mm_diagnostic.length > 0) copysegstring(&e->diag, &f.strings, &c->mm_diagnostic);
            e->delivery_receipts = a->delivery_receipt;
        }
        if ((a->delivery_receipt & kDeliveredNotice) != 0) {
            const mm_status_value ok{2, 0, 0};
            vstring comment{}, empty{}, orig_address{};
            initstrings(&comment, "Message successfully delivered.");
            if (a->original_address != nullptr) copyvstring(&orig_address, &a->original_address->val);
            (void)mmc_wnadr(c, &sender, "", &orig_address, "rfc822", &address, mm_action_delivered, 1, &ok, &comment,
                            &empty, &empty, nullptr, nullptr, nullptr);
        }
        a->processed = 1;
    }
    if (s->rough_size < 0) s->rough_size = rough_size_of(c);
    f.size = s->rough_size;
    s->pending->files.push_back(f);
}

// What the engine cannot write yet ends the submission here.
bool missing(wtend_state *s, const char *what) {
    add_failure(s, file_error, std::string(what) + " not available in this version");
    return true;
}

bool has_filters(mm_context *c) {
    bool found = false;
    each_recipient(c, [&](mm_address *a) {
        if (a->sieve != nullptr) found = true;
    });
    return found;
}

// Every channel list from the highest index down.
void write_channels(wtend_state *s) {
    mm_context *c = s->context;
    for (int32_t i = c->mm_channel_addresses_count - 1; i >= 1; --i) {
        mm_address *head = c->mm_channel_addresses != nullptr ? c->mm_channel_addresses[i] : nullptr;
        if (head == nullptr) continue;
        mmc_flatten_addresses(c, head);
        if (head->link == nullptr) continue;
        mm_channel *channel = channel_index_to_ptr(i);
        if (channel == nullptr) continue;
        mm_debug(c, 0, "  Addresses found on channel %.32s\n", channel->chancode);
        c->mm_destination_channel = channel;
        c->mm_real_channel = channel;
        c->mm_real_channel_index = static_cast<int16_t>(i);
        if (i == kBitbucket) deliver_to_bitbucket(s, channel, head);
        else write_destination(s, head);  // filter_discard (2) gets no filter results
        c->mm_destination_rules_channel.length = 0;
        c->mm_dest_charset7.length = 0;
        c->mm_dest_charset8.length = 0;
    }
}

void set_outcome(wtend_state *s) {
    mm_context *c = s->context;
    switch (s->error_type) {
        case file_error:
            reply(c, RP_FCRT, text_of(s->error_adr), c->mm_local_reply.os_val1);
            return;
        case send_remote_error_:
            reply(c, RP_PROT, text_of(s->error_adr), status_number(5, 5, 0));
            return;
        case send_unavailable_error:
        case send_system_error:
            reply(c, RP_USER, text_of(s->error_adr), status_number(5, 5, 0));
            return;
        default: break;
    }
    if (s->message_sent) reply(c, RP_MOK, "submitted", status_number(2, 5, 0));
    else if ((c->mm_wadr_picky & kPickyQuietEmpty) != 0) reply(c, RP_OK, "no addressees", status_number(2, 0, 0));
    else reply(c, RP_NOOP, "no addressees", status_number(5, 5, 0));
}

// Steps up to the write-out; false when the run ends early with the
// reply already set (or an intake failure).
bool check_message(wtend_state *s, rp_replyval *result) {
    mm_context *c = s->context;
    const mm_channel *source = c->mm_source_channel;
    if (mm_intake_failure(c)) {
        // The text is incomplete: never queue what was kept of it.
        if (c->mm_local_reply.rp_val != RP_FCRT || c->mm_local_reply.rp_line.length <= 0)
            reply(c, RP_FCRT, "cannot write temporary message file", c->mm_local_reply.os_val1);
        *result = RP_FCRT;
        return false;
    }
    if (source != nullptr && source->eightbit == eight_strict) {
        mm_debug(c, 0, "  Checking 8bit limits.\n");
        if (c->mm_8bit && !c->mm_8bitok) {
            reply(c, RP_MECH, "message contains unnegotiated 8bit", status_number(5, 6, 0));
            if (fail_message(s, 6, 0, false)) return false;
        }
    }
    c->mm_sensitivityused = std::max<int32_t>(c->mm_sensitivityused, he_get_sensitivity(read_header(c)));
    if (c->mm_sensitivitylimit < c->mm_sensitivityused) {
        mm_debug(c, 0, "  Message doesn't conform to sensitivity restrictions.\n");
        reply(c, RP_NAUTH, "message too sensitive for one or more paths used", status_number(5, 7, 1));
        if (fail_message(s, 7, 1, true)) return false;
    }
    if (check_size(s) == Verdict::exit_now) {
        if (c->mm_local_reply.os_val1 == status_number(4, 3, 4)) *result = RP_NDEL;
        return false;
    }
    if (!c->mm_fixup_result) {
        mm_debug(c, 0, "  Message failing due to previous fixup problem.\n");
        if (fail_message(s, 6, 0, false)) return false;
    }
    return true;
}

}  // namespace

}  // namespace vorl::enqueue

using vorl::enqueue::mm_debug;

extern "C" {

rp_replyval mmc_wtend(struct mm_context *c) {
    using namespace vorl::enqueue;
    if (c == nullptr) return RP_NOOP;
    c->mm_line_buffer_flags = 0;
    mm_debug(c, 0, "mmc_wtend(0x%08lx) called.\n", context_address(c));
    wtend_pending pending;
    wtend_state s{};
    s.context = c;
    s.rough_size = -1;
    s.partial_maxblocks = s.partial_maxlines = INT32_MAX;
    s.priority = -1;
    s.previous_delivery_receipt = MM_RECEIPT_DEFAULT;
    s.sensitivity = -1;
    s.previous_sequence_number = -1;
    std::memset(s.expiry_date, ' ', sizeof s.expiry_date);
    s.pending = &pending;
    rp_replyval result = RP_OK;
    bool early = false;

    (void)finish_text(c);
    if (!check_message(&s, &result)) {
        early = true;
    } else {
        make_boundary_marker(&s);
        const mm_channel *source = c->mm_source_channel;
        if (!c->mm_reprocessing) {
            const int32_t limit = std::min(source != nullptr ? source->holdlimit : INT32_MAX, c->mm_holdlimit);
            if (c->mm_wadr_out_count > limit) {
                mm_debug(c, 0, "  Max recipient count exceeded; message held.\n");
                if (mm_master_table != nullptr && mm_master_table->held_sndopr) {
                    vstring text{};
                    initstrings(&text, "HELDMSG, Max recipient count exceeded; message has been marked .HELD automatically.");
                    os_sndopr(&text, mm_master_table->sndopr_priority);
                }
                c->mm_held = TRUE;
                (void)mmc_good_to_reprocess(c);
            }
        }
        if (source != nullptr) {
            vstring name{};
            const mm_charset &set = c->mm_8bit ? source->charset8
                                    : (c->mm_esc && source->charsetesc.name > 0) ? source->charsetesc
                                                                                 : source->charset7;
            if (set.name > 0) mm_get_pool_string(&name, set.name);
            mm_debug(c, 1, "  Using default charset \"%.*s\"\n", name.length, name.body);
        }
        const mm_master_record *m = mm_master_table;
        if (c->mm_content_return == 0 && m != nullptr && m->content_global_blocklimit < s.rough_size)
            c->mm_content_return = 1;
        bool stop = false;
        if (!c->mm_keep_order && c->mm_wadr_out_count > 0) {
            mm_debug(c, 0, "  Processing any active filters.\n");
            if (has_filters(c)) stop = missing(&s, "filters are");
        }
        if (!stop) reread_header(c);
        if (!stop && (c->mm_miscellaneous_level & kServiceConversions) != 0)
            stop = missing(&s, "service conversions are");
        if (!stop) {
            mm_debug(c, 0, "  Set up for logging.\n");
            pending.log_switch = c->mm_logging_needed;
            s.message_sent = FALSE;
            s.error_type = no_errors_yet_;
            s.error_adr.length = 0;
            write_channels(&s);
            mm_debug(c, 0, "  Primary channel entries completed.\n");
            c->mm_destination_channel = nullptr;
            if (s.error_type != file_error && c->mm_wadr_deferred != nullptr)
                (void)missing(&s, "deferred entries are");
            s.return_path = FALSE;
            if (s.error_type != file_error && c->mm_notary_recipients != nullptr)
                (void)missing(&s, "notifications are");
        }
        if (s.error_type == file_error) {
            discard_pending(&s);
        } else if (!commit_pending(&s)) {
            // commit_pending removed everything it had named
        }
        if (s.error_type == file_error) {
            s.message_sent = FALSE;
            result = RP_FCRT;
        }
    }
    if (!early) set_outcome(&s);
    discard_pending(&s);
    (void)mmc_wkill(c);
    if (!os_environment.jacket_access) mm_close_log();
    mm_debug(c, 0, "mmc_wtend: returning.\n");
    return result;
}

rp_replyval mm_wtend(void) { return mmc_wtend(mm_context_default); }

}  // extern "C"
