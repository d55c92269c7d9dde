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
// Every recipient's filters are run against the message before anything
// is written; what they ask for is acted on channel by channel, just
// before the channel's copies are written (mm_filter_results.cc).
//
// With service conversions on, the parts of the message are looked up in
// the conversion entries once at the source (relabel and service entries
// with the source channel on both sides); when any applies, the message
// is converted into the second temporary and the checks, the boundary
// marker and the filters run again on the converted text.  A conversion
// that fails fails the submission (169): a message cut short is never
// queued.
//
// The recipients left for reprocessing go into one deferred entry in the
// expansion channel's queue, and the notifications the submission
// produced into the process channel's, written last with the other files
// of the submission: a notification that cannot be written fails the
// submission (169) like any other file, and nothing is queued.
//
// Diagnostics: debug lines at the context's level, as the texts show.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "enqueue/context_internal.h"
#include "enqueue/notify_internal.h"
#include "enqueue/text_internal.h"
#include "enqueue/wtend_internal.h"
#include "config/conversion_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/mapping.h"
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
#include "vorl/mime/describe.h"
#include "vorl/mime/line_convert.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/queue/log.h"
#include "vorl/sieve/filter_file.h"
#include "sieve/mm_functions.h"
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
int32_t rough_size_of(const mm_context *c) { return size_in_units(c->mm_message_size, c->mm_header_size, 0); }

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
            // The types are blank-padded fields; null is none (rfc822).
            (void)mmc_wnadr(c, &sender, nullptr, &orig_address, nullptr, &address, mm_action_delivered, 1, &ok,
                            &comment, &empty, &empty, nullptr, nullptr, nullptr);
        }
        a->processed = 1;
    }
    if (s->rough_size < 0) s->rough_size = rough_size_of(c);
    f.size = s->rough_size;
    s->pending->files.push_back(f);
}

constexpr int32_t kFirstFiltered = 3;        // channels 1 and 2 (bitbucket, filter_discard) are not filtered
constexpr int32_t kSelectRelabel = MM_CONVERSION_NO_OUT_CHANNEL | MM_CONVERSION_PERSONAL | MM_CONVERSION_RELABEL;
constexpr int32_t kSelectService = MM_CONVERSION_NO_OUT_CHANNEL | MM_CONVERSION_PERSONAL | MM_CONVERSION_SERVICE;

// Runs every recipient's filters, channel by channel from the highest
// index down, and leaves each result on the recipient's filter link.
void evaluate_filters(wtend_state *s) {
    mm_context *c = s->context;
    if (c->mm_keep_order || c->mm_wadr_out_count <= 0 || c->mm_channel_addresses == nullptr) return;
    mm_debug(c, 0, "  Processing any active filters.\n");
    for (int32_t i = c->mm_channel_addresses_count - 1; i >= kFirstFiltered; --i) {
        mm_address *head = c->mm_channel_addresses[i];
        if (head == nullptr) continue;
        mmc_flatten_addresses(c, head);
        for (mm_address *a = head->link; a != nullptr; a = a->link) {
            if (a->sieve == nullptr) continue;
            const vstring address = filter_address(a);
            mm_debug(c, 1, "  Evaluating sieves for address: %.*s\n", address.length, address.body);
            for (mm_sieve *f = a->sieve; f != nullptr; f = f->next) {
                if (f->exp == nullptr) continue;
                evaluate_sieve(f->exp, s, &address);
                // A result of an earlier pass over the same recipient goes.
                if (f->mm_exp_eval_res != nullptr && f->mm_exp_eval_res != f->exp->mm_exp_eval_res)
                    vorl::sieve::mm_dispose_eval_results(&f->mm_exp_eval_res);
                f->mm_exp_eval_res = f->exp->mm_exp_eval_res;
                f->exp->mm_exp_eval_res = nullptr;
            }
        }
    }
}

// Every routed address of every channel, comma separated, as much as the
// text holds.
void envelope_recipients(mm_context *c, bigvstring *text) {
    text->length = 0;
    each_recipient(c, [&](mm_address *a) {
        vstring address{};
        segcopystring(&address, &a->val);
        const int32_t need = address.length + (text->length > 0 ? 2 : 0);
        if (address.length <= 0 || text->length + need > BIGVSTRING_CAPACITY) return;
        if (text->length > 0) bigcatvstrings(text, ", ");
        for (int32_t i = 0; i < address.length; ++i) text->body[text->length++] = address.body[i];
    });
}

bool write_piece(mm_context *c, const char *bytes, int32_t length) {
    bigvstring piece{};
    piece.length = std::min<int32_t>(std::max<int32_t>(length, 0), BIGVSTRING_CAPACITY);
    if (piece.length > 0) std::memcpy(piece.body, bytes, static_cast<size_t>(piece.length));
    return (mmc_bigwtxt(c, &piece, 0) & 0xff) < 128;
}

// The message converted into the second temporary: its header once the
// converter has made it final, an empty line, then the converted body.
// False when the conversion failed.
bool convert_into_second_temporary(wtend_state *s) {
    mm_context *c = s->context;
    c->mm_message_size = c->mm_header_size = c->mm_part_size = mm_size_record{};
    c->mm_line_buffer.length = 0;
    c->mm_line_buffer_flags = 0;
    c->mm_current_line_length = c->mm_maximum_line_length = 0;
    c->mm_8bit = FALSE;
    auto **header = static_cast<he_line_buffer **>(std::malloc(sizeof(he_header)));
    if (header == nullptr) return false;
    he_copy_header(header, read_header(c));
    (void)mmc_reset_line(c);
    auto line_context = std::make_unique<da_line_context>();
    da_line_context *lc = line_context.get();
    conversion_settings settings;
    settings.max_length = 1024;
    settings.describe = s->describe_first;
    settings.merge = s->describe_first != nullptr ? s->describe_first->merge : nullptr;
    rp_replyval r = start_conversion(s, lc, header, settings);
    bool ok = r == RP_OK;
    if (ok) {
        envelope_recipients(c, &lc->envelope_to_text);
        c->mm_writewhich = 1;
        bigvstring line{};
        for (;;) {
            da_flags flags = 0;
            r = next_converted_line(s, lc, settings, &line, &flags);
            if (r == RP_EOF) break;
            if ((r & 0xff) >= 128) {
                ok = false;
                break;
            }
            if (r == RP_AOK) {  // the header is final: it is ours to write
                ok = (he_write_aligned_header(header, 80, 20, 0, nullptr, c, mmci_bigwtxt) & 0xff) < 128 &&
                     write_piece(c, "\n", 1);
                if (!ok) break;
                continue;
            }
            ok = write_piece(c, line.body, line.length) && (flags != 0 || write_piece(c, "\n", 1));
            if (!ok) break;
        }
    }
    da_line_end(lc);
    he_dispose_header(header);
    std::free(header);
    return ok;
}

// The conversion pass at the source: true when the message was rewritten
// into the second temporary (the checks and filters then run again on
// it); a failed conversion fails the submission.
bool convert_at_source(wtend_state *s) {
    mm_context *c = s->context;
    const mm_channel *source = c->mm_source_channel;
    if (source == nullptr) return false;
    const char *why = nullptr;
    if (source->brindle) why = "brindle channel keyword found";
    else if (source->uma && c->mm_8bit) why = "uma channel keyword found and 8-bit characters in message";
    else if (source->uma && s->default_charset_name.length > 0) why = "uma channel keyword found with default character set";
    s->da_brindle = why != nullptr;
    mm_debug(c, 0, "Disassembling message because: service conversions are turned on.\n");
    if (why != nullptr) mm_debug(c, 0, "Disassembling message because: %s.\n", why);
    describe_it(s);
    if (!find_part_conversions(s, source->chancode, source->chancode, false, kSelectRelabel, kSelectService))
        return false;
    const bool ok = convert_into_second_temporary(s);
    da_dispose_describe_list(&s->describe_first);
    s->describe_last = nullptr;
    if (!ok) {
        add_failure(s, file_error, "error converting the message with the services it asks for");
        return false;
    }
    c->mm_readwhich = 1;
    return true;
}

// Every channel list from the highest index down.
void write_channels(wtend_state *s) {
    mm_context *c = s->context;
    for (int32_t i = c->mm_channel_addresses_count - 1; i >= 1 && c->mm_fixup_result; --i) {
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
        if (i >= kFirstFiltered) act_on_filter_results(s, head, i);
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
            // A copy refused by the missing-recipient policy keeps its
            // refusal as the reply.
            if (!c->mm_fixup_result) {
                c->mm_local_reply.os_val1 = status_number(5, 6, 0);
                c->mm_local_reply.os_val2 = 0;
                return;
            }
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

    s.default_charset_index = -1;
    bool stop = false, held_by_count = false;
    // A second pass runs the checks and the filters on the text the
    // source-side conversion made.
    for (int32_t pass = 1;; ++pass) {
        (void)finish_text(c);
        if (!check_message(&s, &result)) {
            early = true;
            break;
        }
        make_boundary_marker(&s);
        const mm_channel *source = c->mm_source_channel;
        // The second pass finds the recipients already held.
        if (!c->mm_reprocessing && !held_by_count) {
            const int32_t limit = std::min(source != nullptr ? source->holdlimit : INT32_MAX, c->mm_holdlimit);
            if (c->mm_wadr_out_count > limit) {
                mm_debug(c, 0, "  Max recipient count exceeded; message held.\n");
                if (mm_master_table != nullptr && mm_master_table->held_sndopr) {
                    vstring text{};
                    initstrings(&text, "HELDMSG, Max recipient count exceeded; message has been marked .HELD automatically.");
                    os_sndopr(&text, mm_master_table->sndopr_priority);
                }
                c->mm_held = TRUE;
                held_by_count = true;
                (void)mmc_good_to_reprocess(c);
            }
        }
        if (source != nullptr) {
            const bool escape = !c->mm_8bit && c->mm_esc && source->charsetesc.name > 0;
            const mm_charset &set = c->mm_8bit ? source->charset8 : escape ? source->charsetesc : source->charset7;
            vstring &name = s.default_charset_name;
            name.length = 0;
            if (set.name > 0) mm_get_pool_string(&name, set.name);
            s.default_charset_index = set.name > 0 ? set.index : -1;
            mm_debug(c, 1, c->mm_8bit ? "  Using default 8bit charset \"%.*s\"\n"
                           : escape   ? "  Using default escape charset \"%.*s\"\n"
                                      : "  Using default 7bit charset \"%.*s\"\n",
                     name.length, name.body);
        }
        const mm_master_record *m = mm_master_table;
        if (c->mm_content_return == 0 && m != nullptr && m->content_global_blocklimit < s.rough_size)
            c->mm_content_return = 1;
        evaluate_filters(&s);
        if (pass > 1) break;
        reread_header(c);
        if ((c->mm_miscellaneous_level & kServiceConversions) == 0) break;
        if (!convert_at_source(&s)) {
            stop = s.error_type == file_error;
            break;
        }
    }
    if (!early) {
        if (!stop) {
            mm_debug(c, 0, "  Set up for logging.\n");
            pending.log_switch = c->mm_logging_needed;
            s.message_sent = FALSE;
            s.error_type = no_errors_yet_;
            s.error_adr.length = 0;
            write_channels(&s);
            mm_debug(c, 0, "  Primary channel entries completed.\n");
            c->mm_destination_channel = nullptr;
            if (s.error_type != file_error && c->mm_wadr_deferred != nullptr) write_deferred_entry(&s);
            s.return_path = FALSE;
            if (s.error_type != file_error && c->mm_notary_recipients != nullptr) write_notifications(&s);
        }
        if (s.error_type == file_error) {
            discard_pending(&s);
        } else if (!commit_pending(&s)) {
            // commit_pending removed everything it had named
        }
        if (s.error_type == file_error) {
            s.message_sent = FALSE;
            result = c->mm_fixup_result ? RP_FCRT : RP_OK;  // a refusal is told by the reply
        }
    }
    da_dispose_describe_list(&s.describe_first);
    s.describe_last = nullptr;
    if (!early) set_outcome(&s);
    discard_pending(&s);
    (void)mmc_wkill(c);
    if (!os_environment.jacket_access) mm_close_log();
    mm_debug(c, 0, "mmc_wtend: returning.\n");
    return result;
}

rp_replyval mm_wtend(void) { return mmc_wtend(mm_context_default); }

}  // extern "C"
