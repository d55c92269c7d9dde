// mm_deferred_entry.cc - the deferred entry: the recipients left for
// reprocessing (postponed expansions, a message held by recipient count)
// written together into one message file in the queue of the expansion
// channel, whose channel program submits it again.
//
// Interface (enqueue/wtend_internal.h): write_deferred_entry.
//
// The entry has an envelope of its own, ended by the return address as
// given (never mapped) on an "m;" line.  Each recipient carries only the
// characteristics that changed since the recipient before it, compared
// by the stored value itself: recipients sharing one stored value write
// it once, and an absent value after a present one is written with an
// empty text.  The header is the read header with this submission's
// Received line renewed, the body the stored text unchanged; no reason
// records follow.
//
// The file joins the submission's two phases like every other file: it
// is closed under its temporary name and kept as a pending file, named,
// announced (a queue cache entry unless the message is held), logged and
// its channel woken only when the whole submission is named.  A file that
// cannot be made fails the run with "error creating queue entry for ...";
// the recipients then stay on the list, unwritten.
//
// Diagnostics: debug lines at the context's level, as the texts show.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/values.h"
#include "vorl/header/writer.h"
#include "vorl/queue/log.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr int32_t kSlaveOnly = 2;  // a channel's direction: never woken
constexpr int32_t kNameInReceived = 1;
constexpr int32_t kSourceInReceived = 2;

std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))}; }

// The characteristics a recipient line may be preceded by, in the order
// they are written, with the letters that name them.
constexpr struct {
    char letter;
    vstringl *mm_address::*field;
} kCharacteristics[] = {
    {'m', &mm_address::envelope_from}, {'t', &mm_address::reply_to},   {'e', &mm_address::errors_to},
    {'w', &mm_address::warnings_to},   {'c', &mm_address::comments},   {'u', &mm_address::username},
    {'p', &mm_address::priority},      {'s', &mm_address::sensitivity}, {'i', &mm_address::importance},
    {'q', &mm_address::precedence},    {'k', &mm_address::deferred},   {'x', &mm_address::expiry},
    {'y', &mm_address::list_tag},      {'v', &mm_address::conversion_tag}, {'b', &mm_address::bcc},
};
constexpr size_t kCharacteristicCount = sizeof kCharacteristics / sizeof kCharacteristics[0];

// What the recipient before the next one carried.
struct previous_values {
    const vstringl *stored[kCharacteristicCount] = {};
    int32_t delivery_receipt = MM_RECEIPT_DEFAULT;
    int32_t read_receipt = 0;
    int32_t delivery_flags = 0;
    int32_t sequence_number = 0;
    boolean full_bcc = FALSE;
};

void write_envelope(mm_context *c) {
    envelope_option(c, 'l', {});
    envelope_time_and_flags(c);
    if (c->mm_8bit) envelope_option(c, '8', {});
    envelope_option(c, 'u', view(c->mm_username));
    if (c->mm_source_auth.length > 0) envelope_option(c, 'j', view(c->mm_source_auth));
    envelope_option(c, 'c', envelope_channel_name(c->mm_source_channel));
    if (c->mm_source_system.length > 0) envelope_option(c, 's', view(c->mm_source_system));
    const bool smtp_source = c->mm_source_channel != nullptr && c->mm_source_channel->smtp != 0;
    if (c->mm_original_envelope_id.length > 0)
        envelope_option(c, 'i', view(c->mm_original_envelope_id));
    else if (!smtp_source || operation_type(c) == 1)
        envelope_option(c, 'i', view(c->mm_new_envelope_id));
    if (c->mm_message_id.length > 0) envelope_option(c, 'h', view(c->mm_message_id));
    envelope_option(c, 'm', view(c->mm_return_address));
}

// The option lines of a recipient: what changed since the one before.
void write_changes(mm_context *c, const mm_address *a, previous_values *p) {
    for (size_t i = 0; i < kCharacteristicCount; ++i) {
        const vstringl *value = a->*kCharacteristics[i].field;
        if (value == p->stored[i]) continue;
        envelope_option(c, kCharacteristics[i].letter, value != nullptr ? view(value->val) : std::string_view{});
        p->stored[i] = value;
    }
    if (a->delivery_receipt != p->delivery_receipt) envelope_number(c, 'd', a->delivery_receipt);
    if (a->read_receipt != p->read_receipt) envelope_number(c, 'r', a->read_receipt);
    if (a->delivery_flags != p->delivery_flags) envelope_number(c, '*', a->delivery_flags);
    if (a->sequence_number != p->sequence_number) envelope_number(c, '#', a->sequence_number);
    p->delivery_receipt = a->delivery_receipt;
    p->read_receipt = a->read_receipt;
    p->delivery_flags = a->delivery_flags;
    p->sequence_number = a->sequence_number;
    p->full_bcc = a->full_bcc;  // kept with the others, never written
}

// One recipient: its changes, its original address, the bare address;
// the run's recipient summary and its "E" log entry.
void write_recipient(wtend_state *s, const mm_address *a, previous_values *p) {
    mm_context *c = s->context;
    write_changes(c, a, p);
    vstring original{};
    if (a->original_address != nullptr && a->original_address->val.length > 0) {
        const std::string_view type = original_address_type(a);
        envelope_option(c, 'j', type);
        envelope_line(c, "f;", view(a->original_address->val), VSTRING_CAPACITY);
        catnchar(&original, type.data(), static_cast<int32_t>(type.size()));
        catchar(&original, ';');
        catvstring(&original, &a->original_address->val);
    }
    vstring address{};
    segcopystring(&address, &a->val);
    // The line writer's rules for a value keep the address on its line,
    // and it never stands as a boundary line.
    vstring line = address;
    if (line.length >= 1 && line.body[0] == '\x01') line.body[0] = ' ';
    envelope_line(c, {}, view(line), VSTRING_CAPACITY);

    if (s->current_to.length == 0) copyvstring(&s->current_to, &address);
    else s->current_to.length = -1;
    if (s->current_orig_to.length == 0) {
        copyvstring(&s->current_orig_to, &original);
    } else if (s->current_orig_to.length > 0 &&
               (s->current_orig_to.length != original.length ||
                strncasecmp(s->current_orig_to.body, original.body, static_cast<size_t>(original.length)) != 0)) {
        s->current_orig_to.length = -1;
    }
    s->current_receivedfor = (a->logreceived & kNameInReceived) != 0;
    s->current_receivedfrom = (a->logreceived & kSourceInReceived) != 0;

    const mm_channel *real = c->mm_real_channel;
    log_entry_type *e = log_queue_entry(c->mm_source_channel != nullptr ? c->mm_source_channel->chancode : nullptr,
                                        real->chancode, 'E', &c->mm_return_address, &address, &original,
                                        real->logging, &c->mm_log_entries, &c->mm_log_vstrings);
    if (e == nullptr) return;
    if (c->mm_diagnostic.length > 0) copysegstring(&e->diag, &c->mm_log_vstrings, &c->mm_diagnostic);
    e->delivery_receipts = a->delivery_receipt;
}

// Every record of the list in order, each freed once written; the
// number of records.
int32_t write_recipients(wtend_state *s) {
    mm_context *c = s->context;
    previous_values previous;
    previous.delivery_flags = c->mm_delivery_flags;
    s->current_to.length = 0;
    s->current_orig_to.length = 0;
    int32_t count = 0;
    while (mm_address *a = c->mm_wadr_deferred) {
        ++count;
        if (a->processed == 0) write_recipient(s, a, &previous);
        c->mm_wadr_deferred = a->link;
        free(a);
    }
    return count;
}

// The read header with this submission's Received line, the empty line,
// the stored body and the closing boundary; the size as the limits count
// it.
int32_t write_message(wtend_state *s) {
    mm_context *c = s->context;
    he_line_buffer **header = c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0];
    build_received(header, s);
    mm_size_record header_size{};
    (void)he_write_aligned_header(header, 80, 20, 0, nullptr, &header_size, mm_count_line);
    (void)he_write_aligned_header(header, 80, 20, 0, nullptr, c, mmci_write_line);
    mmc_write_line(c, MM_FILE_BUFFER, "", 0, 0);
    mmc_reset_line(c);
    c->mm_part_size = mm_size_record{};
    bigvstring *line = nullptr;
    da_flags flags = 0;
    while (mmc_get_line(c, &line, &flags) == RP_OK) mmc_write_line(c, MM_FILE_BUFFER, line->body, line->length, flags);
    write_boundary(s);
    return size_in_units(c->mm_part_size, header_size, 2);
}

}  // namespace

void write_deferred_entry(wtend_state *s) {
    mm_context *c = s->context;
    if (c->mm_wadr_deferred == nullptr) return;
    mm_debug(c, 0, "  Writing deferred entry.\n");
    mm_channel *real = channel_index_to_ptr(c->mm_expand_channel_index);
    if (real == nullptr) {
        vstring first{};
        segcopystring(&first, &c->mm_wadr_deferred->val);
        add_failure(s, file_error,
                    "error creating queue entry for " + std::string(view(first)) + " (no expansion channel)");
        return;
    }
    c->mm_real_channel = real;
    c->mm_real_channel_index = static_cast<int16_t>(c->mm_expand_channel_index);
    const int32_t estimate = block_estimate(c);

    he_line_buffer **header = c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0];
    const mm_master_record *m = mm_master_table;
    s->sensitivity = -1;
    if (m != nullptr && m->log_sensitivity) {
        s->sensitivity = he_get_sensitivity(header);
        mm_debug(c, 1, "  Reprocessing sensitivity value determined to be: %d\n", s->sensitivity);
    }
    s->priority = he_get_priority(header);
    fix_priority(real, s);
    mm_debug(c, 0, "  Reprocessing priority value determined to be: %d\n", s->priority);

    int32_t subdirectory = -1, e1 = 0, e2 = 0;
    if (!mmc_create_message(c, real, c->mm_held, estimate, &subdirectory, &e1, &e2)) {
        vstring first{};
        segcopystring(&first, &c->mm_wadr_deferred->val);
        file_failure(s, std::string(view(first)), std::string(view(c->mm_filename)), e1);
        return;
    }
    c->mm_line_buffer_flags = 0;
    write_envelope(c);
    vstring first{};
    segcopystring(&first, &c->mm_wadr_deferred->val);
    const int32_t recipients = write_recipients(s);
    write_boundary(s);
    const int32_t size = write_message(s);
    mmc_close_line(c, MM_FILE_BUFFER);
    if (c->mm_output_error) {
        // Closing removed the file; its log entries go with it.
        log_dispose_entries(&c->mm_log_entries, &c->mm_log_vstrings);
        file_failure(s, std::string(view(first)), std::string(view(c->mm_filename)), c->mm_local_reply.os_val1);
        return;
    }
    s->message_sent = TRUE;

    pending_file f = written_file(c, real, c->mm_held, subdirectory);
    f.cache = !c->mm_held;
    copyvstring(&f.first_address, &first);
    copyvstring(&f.username, &c->mm_username);
    f.recipients = recipients;
    f.priority = s->priority;
    f.size = size;
    f.sensitivity = s->sensitivity;
    std::memset(f.expiry, ' ', sizeof f.expiry);
    std::memset(f.deferred, ' ', sizeof f.deferred);
    f.logging = real->logging;
    s->pending->files.push_back(f);
    if (real->direction != kSlaveOnly && real->immediate < s->priority)
        s->pending->wakes.push_back({real, recipients, 1, s->priority});
}

}  // namespace vorl::enqueue
