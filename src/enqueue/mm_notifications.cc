// mm_notifications.cc - the notifications of a submission: the entries
// it collected (failures, delays, deliveries, relays, vacation notices,
// monitor copies, security warnings) become notification messages in the
// queue of the process channel, addressed to the senders of the entries
// and, by the source channel's settings, to postmaster.
//
// Interface (enqueue/notify_internal.h): write_notifications.
//
// The entries, sorted by sender, kind and address, form groups of one
// sender; a vacation notice with its own subject and a monitor copy
// always start a group of their own.  Each entry asks for a return type
// (how much of the original message goes back: 1 the header, 2 the whole
// message, 3 the header and the first LINES_TO_RETURN body lines, 4 the
// header for postmaster alone) or takes its kind's default; each group
// gets one notification per return type its own entries asked for, the
// lowest first, and each later notification of the group leaves out the
// kinds an earlier one reported.  A read receipt that names no type
// returns the header.
//
// Recipients of one notification: the Warnings-to or Errors-to address
// (with USE_WARNINGS_TO or USE_ERRORS_TO and exactly one such line of at
// most 252 characters, reduced to its one mailbox as the entries' senders
// are), else the group's sender, for delays and failures: a line that is
// no single mailbox (a list, a name without an address, text that is no
// address) leaves the report to the sender; the sender for successes; postmaster by the source channel's
// warnpost and sendpost values, or always for security warnings.  No
// notification goes to "<>", none to the sender of a message that is
// itself a report, and postmaster gets none when it is one of the failed
// or delayed addresses it would be told about.  With postheadonly the
// postmaster copy is a header-only notification of its own, the group's
// last.  A notification without recipients is deleted unwritten.
//
// Every notification file joins the submission's two phases: closed
// under its temporary name and kept as a pending file, it is named,
// announced (without recipient system), logged (action E to "process",
// from the notification's own empty or RETURN_ADDRESS sender) and its
// channel woken only with every other file of the submission.  A file
// that cannot be created ends the run with "error creating notification
// queue entry ..."; one that cannot be written is never named, announced
// or logged, and fails the submission the same way.
//
// Diagnostics: debug lines at the context's level, as the texts show.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/notary_internal.h"
#include "enqueue/notify_internal.h"
#include "enqueue/report_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/header/values.h"
#include "vorl/os/names.h"
#include "vorl/queue/log.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr uint32_t kEveryReturnType = 30;      // return types 1 to 4
constexpr int32_t kPostmasterCopy = 4;         // the header-only copy for postmaster
constexpr int32_t kNotificationFlags = 512;    // delivery flags of a notification file
constexpr int32_t kNoticeReceipts = 276;       // the notification flags of its log entries
constexpr int32_t kSlaveOnly = 2;              // a channel's direction: never woken
constexpr int32_t kEnvelopeReturnAddress = 1;  // returnenvelope: "m;" carries RETURN_ADDRESS

std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))}; }
std::string_view view(const bigvstring &v) {
    return {v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))};
}

void set_text(vstring *v, std::string_view text) {
    v->length = 0;
    catnchar(v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
}

bool holds(uint32_t set, int32_t type) { return type >= 0 && type < 32 && ((set >> type) & 1u) != 0; }

int32_t lowest_type(uint32_t set) {
    for (int32_t t = 1; t < 32; ++t)
        if (holds(set, t)) return t;
    return 0;
}

// The return type a kind takes when its entry names none.
int32_t default_return(mm_action_types kind) {
    switch (kind) {
    case mm_action_delayed:
    case mm_action_deferred: return 3;
    case mm_action_failed:
    case mm_action_bounced:
    case mm_action_timedout:
    case mm_action_monitor:
    case mm_action_security: return 2;
    default: return 1;  // vacation, delivered, forwarded
    }
}

// The return type an entry adds to its kind's set; an entry that named
// none keeps it.  Past BOUNCE_BLOCK_LIMIT every entry but a monitor copy
// returns the header only.
int32_t settle_return_type(const wtend_state *s, mm_notary *e) {
    const mm_context *c = s->context;
    const mm_master_record *m = mm_master_table;
    if (s->rough_size > m->bounce_global_blocklimit && e->action != mm_action_monitor) e->return_ = 1;
    int32_t r = e->return_;
    if (r == 0 || r == kPostmasterCopy) {
        if (c->mm_content_return > 0) r = c->mm_content_return;
        else if (s->rough_size > m->min_channel_blocklimit) r = 1;
        else if (e->action != mm_action_read) r = default_return(e->action);
        else if (r == 0) r = 1;  // a read receipt that names no type returns the header
    }
    if (r < 1 || r > kPostmasterCopy) r = 1;
    if (e->return_ == 0) e->return_ = r;
    return r;
}

// The sender an entry stands for.
const vstring &sender_of(const mm_context *c, const mm_notary *e) {
    return e->envelope_from != nullptr ? e->envelope_from->val : c->mm_return_address;
}

// The first entry after the group that starts at first.
mm_notary *group_end(const mm_context *c, const mm_notary *first) {
    mm_notary *e = first->link;
    while (e != nullptr && e->action != mm_action_vacation && e->action != mm_action_monitor &&
           first->subject == nullptr &&
           (e->envelope_from == first->envelope_from || vaddressequal(&sender_of(c, e), &sender_of(c, first))))
        e = e->link;
    return e;
}

// The return-type sets of the group's own entries.
void form_return_sets(const wtend_state *s, notary_run *run) {
    std::fill(std::begin(run->notary_returns), std::end(run->notary_returns), 0u);
    run->notary_returns[mm_action_prefix] = run->notary_returns[mm_action_suffix] = kEveryReturnType;
    run->notary_cumulative = 0;
    for (mm_notary *e = run->recipient_first; e != run->recipient_last; e = e->link) {
        const uint32_t bit = 1u << settle_return_type(s, e);
        if (e->action > mm_action_prefix && e->action < mm_action_suffix) run->notary_returns[e->action] |= bit;
        run->notary_cumulative |= bit;
    }
}

// The kinds of the current notification: whether any of them is
// reported with return_this.
bool reports(const notary_run *run, std::initializer_list<mm_action_types> kinds) {
    for (mm_action_types k : kinds)
        if (holds(run->notary_returns[k], run->return_this)) return true;
    return false;
}

std::string id_domain() {
    const mm_master_record *m = mm_master_table;
    if (m->id_domain.length > 0) return std::string(view(m->id_domain));
    return mm_local_channel != nullptr ? std::string(view(mm_local_channel->official_hostname)) : std::string();
}

std::string unique_string() {
    vstring u{};
    catuniquestring(&u);
    return std::string(view(u));
}

// What one notification is being built with.
struct notification {
    wtend_state *s;
    notary_run *run;
    vstring sender{};      // the "m;" value, the sender of its log entries
    std::string to;        // the report's To line
    vstring first{};       // its first recipient
};

// One recipient: its three lines, the To line, and its log entry.
void write_recipient(notification *n, std::string_view address) {
    mm_context *c = n->s->context;
    envelope_option(c, 'j', "rfc822");
    envelope_line(c, "f;", address);
    vstring line{};
    set_text(&line, address);
    blank_line_breaks(line.body, line.length);
    envelope_line(c, {}, view(line), VSTRING_CAPACITY);
    if (!n->to.empty()) n->to += ", ";
    n->to += address;
    if (n->run->file_address_count++ == 0) set_text(&n->first, address);
    mm_debug(c, 0, "  Report being sent to %.*s.\n", static_cast<int>(address.size()), address.data());

    vstring logged{}, original{};
    set_text(&logged, address);
    set_text(&original, address);
    const mm_channel *source = c->mm_source_channel;
    log_entry_type *e = log_queue_entry(source != nullptr ? source->chancode : nullptr, "process", 'E', &n->sender,
                                        &logged, &original, c->mm_real_channel->logging, &c->mm_log_entries,
                                        &c->mm_log_vstrings);
    if (e == nullptr) return;
    if (c->mm_diagnostic.length > 0) copysegstring(&e->diag, &c->mm_log_vstrings, &c->mm_diagnostic);
    e->delivery_receipts = kNoticeReceipts;
}

// The one mailbox of the original header's single Errors-to (failure)
// or Warnings-to line of at most 252 characters ("<>" as it stands);
// empty when there is no such line or its text is not one mailbox.
std::string header_recipient(const mm_context *c, bool failure) {
    const he_line_buffer *l = c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0][failure ? he_errors_to
                                                                                         : he_warnings_to];
    if (l == nullptr || l->lnext != nullptr || l->lover != nullptr || l->ltext.length > VSTRING_CAPACITY) return {};
    std::string_view text = view(l->ltext);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text == "<>") return "<>";  // asks for no report at all
    vstring address{};
    set_text(&address, text);
    if (!reduce_to_mailbox(&address)) return {};
    return std::string(view(address));
}

// The warning rule (Warnings-to, warnpost) or the failure rule
// (Errors-to, sendpost).
void sender_rule(notification *n, bool failure) {
    wtend_state *s = n->s;
    const mm_context *c = s->context;
    const mm_master_record *m = mm_master_table;
    std::string address;
    bool refused = false;
    if (c->mm_report_type == 0) {
        if (failure ? m->use_errors_to : m->use_warnings_to) address = header_recipient(c, failure);
        if (address.empty()) address = view(n->run->current_return_address);
        refused = address == "<>";
    }
    const bool written = !address.empty() && !refused;
    if (written) write_recipient(n, address);
    const mm_channel *source = c->mm_source_channel;
    const int32_t post = source == nullptr ? never_send : failure ? source->sendpost : source->warnpost;
    switch (post) {
    case error_send: n->run->return_post |= address.empty(); break;
    case copy_send: n->run->return_post |= written; break;
    case controlled_send: n->run->return_post |= !refused; break;
    case always_send: n->run->return_post = true; break;
    default: break;
    }
}

// Postmaster, once a rule asked for it: a header-only notification of its
// own with postheadonly, none when postmaster is one of the failed or
// delayed addresses of the group.
void postmaster_rule(notification *n) {
    notary_run *run = n->run;
    const mm_context *c = n->s->context;
    if (!run->return_post) return;
    const mm_channel *source = c->mm_source_channel;
    if (source != nullptr && source->sendhead && c->mm_report_type == 0 && run->return_this <= 3) {
        run->notary_cumulative |= 1u << kPostmasterCopy;
        return;
    }
    const std::string postmaster = postmaster_address(c);
    bool invalid = postmaster.empty();
    for (const mm_notary *e = run->recipient_first; e != run->recipient_last && !invalid; e = e->link) {
        if (e->action > mm_action_deferred || e->action == mm_action_vacation) continue;
        for (const vstring *v : {&e->orig_val, &e->val})
            if (v->length == static_cast<int32_t>(postmaster.size()) &&
                strncasecmp(v->body, postmaster.data(), postmaster.size()) == 0)
                invalid = true;
    }
    run->return_post = false;
    if (invalid) {
        mm_debug(c, 0, "  Report not being sent to postmaster, postmaster address is invalid.\n");
        return;
    }
    write_recipient(n, postmaster);
}

void choose_recipients(notification *n) {
    notary_run *run = n->run;
    if (reports(run, {mm_action_delayed, mm_action_deferred})) sender_rule(n, false);
    if (reports(run, {mm_action_security})) run->return_post = true;
    if (reports(run, {mm_action_failed, mm_action_bounced, mm_action_timedout})) sender_rule(n, true);
    const std::string_view sender = view(run->current_return_address);
    if (reports(run, {mm_action_delivered, mm_action_vacation, mm_action_monitor, mm_action_forwarded}) &&
        !sender.empty() && n->s->context->mm_report_type == 0 && sender != "<>")
        write_recipient(n, sender);
    postmaster_rule(n);
}

// The Return-path line the returned message carries: the group's sender
// in angle brackets, unless the header already names it.
void settle_return_path(wtend_state *s, notary_run *run) {
    mm_context *c = s->context;
    he_line_buffer **header = c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0];
    if (s->return_path && header[he_return_path] != nullptr) {
        he_unweave_line(header[he_return_path], header);
        he_dispose_line(&header[he_return_path]);
        if (header[he_return_path] != nullptr) header[he_return_path]->lprev = nullptr;
    }
    const mm_notary *first = run->recipient_first;
    copyvstring(&run->current_return_address, first->envelope_from != nullptr ? &first->envelope_from->val
                                                                               : &c->mm_return_address);
    const std::string_view sender = view(run->current_return_address);
    const he_line_buffer *present = header[he_return_path];
    bool add = true;
    if (present != nullptr && present->lover == nullptr &&
        present->ltext.length == static_cast<int32_t>(sender.size()) &&
        strncasecmp(present->ltext.body, sender.data(), sender.size()) == 0)
        add = false;
    else if (sender == "<>")
        add = false;
    else if (present != nullptr && std::string_view(present->ltext.body, std::max<int32_t>(present->ltext.length, 0)) ==
                                       "<>")
        he_unweave_header(he_return_path, header);
    s->return_path = add;
    if (!add) return;
    mm_debug(c, 0, "  Adding Return-path:.\n");
    std::string line(sender);
    if (line.empty() || line.front() != '<') line.insert(0, "<");
    if (line.back() != '>') line += '>';
    vstring value{};
    set_text(&value, line);
    he_add_vstring_header(&value, he_return_path, he_return_path, 0, header);
}

// The size the new file is announced with, in 512-byte blocks.
int32_t notification_estimate(const mm_context *c, int32_t return_this) {
    const bool whole = return_this == 2;
    const double bytes = c->mm_header_size.bytes + (whole ? c->mm_message_size.bytes + 2.0 : 0.0);
    const int32_t block_size = mm_master_table->block_size;
    if (block_size > 1) {
        const double blocks = c->mm_header_size.blocks + (whole ? c->mm_message_size.blocks : 0);
        return static_cast<int32_t>(std::floor(blocks * (block_size / 512.0) + bytes / 512.0)) + 1;
    }
    return static_cast<int32_t>(bytes) / 512 + 1;
}

// "error creating notification queue entry" and the file, with the
// system's text when it is not the one named last; the run ends.
void notification_failure(wtend_state *s, int32_t error, int32_t error2) {
    mm_context *c = s->context;
    std::string text = "error creating notification queue entry ";
    text += view(c->mm_filename);
    add_failure(s, file_error, text);
    if (error != 0 && error != c->mm_local_reply.os_val1) {
        std::string why = " (";
        why += std::strerror(error);
        why += ")";
        const int32_t room = VSTRING_CAPACITY - s->error_adr.length;
        catnchar(&s->error_adr, why.data(), std::min<int32_t>(static_cast<int32_t>(why.size()), std::max(room, 0)));
        c->mm_local_reply.os_val1 = error;
        c->mm_local_reply.os_val2 = error2;
    }
}

// The notification's envelope; its message identifier in message_id.
void write_envelope(notification *n, vstring *message_id) {
    mm_context *c = n->s->context;
    const int32_t flags = c->mm_delivery_flags;
    c->mm_delivery_flags = kNotificationFlags;
    envelope_time_and_flags(c);
    c->mm_delivery_flags = flags;
    if (c->mm_8bit) envelope_option(c, '8', {});
    envelope_option(c, 'u', view(c->mm_username));
    if (c->mm_source_auth.length > 0) envelope_option(c, 'j', view(c->mm_source_auth));
    if (c->mm_source_system.length > 0) envelope_option(c, 's', view(c->mm_source_system));
    const std::string domain = id_domain();
    if (n->s->message_sent) {
        set_text(&c->mm_new_envelope_id, unique_string() + "@" + domain);
        mm_debug(c, 0, "  New envelope ID %.*s constructed.\n", c->mm_new_envelope_id.length,
                 c->mm_new_envelope_id.body);
    }
    envelope_option(c, 'i', view(c->mm_new_envelope_id));
    set_text(message_id, "<" + unique_string() + "@" + domain + ">");
    envelope_option(c, 'h', view(*message_id));
    const mm_channel *source = c->mm_source_channel;
    n->sender.length = 0;
    if (source != nullptr && (source->returnenvelope & kEnvelopeReturnAddress) != 0)
        copyvstring(&n->sender, &mm_master_table->return_address);
    envelope_option(c, 'm', view(n->sender));
}

// The file written and closed, kept to be named with the others.
void keep_file(notification *n, int32_t subdirectory, const vstring &message_id) {
    wtend_state *s = n->s;
    mm_context *c = s->context;
    const mm_channel *process = c->mm_real_channel;
    pending_file f = written_file(c, process, false, subdirectory);
    f.cache = true;
    copyvstring(&f.first_address, &n->first);
    copyvstring(&f.username, &c->mm_username);
    f.recipients = n->run->file_address_count;
    f.priority = s->priority;
    f.size = size_in_units(c->mm_part_size, c->mm_header_size, 2);
    f.sensitivity = s->sensitivity;
    std::memset(f.expiry, ' ', sizeof f.expiry);
    std::memset(f.deferred, ' ', sizeof f.deferred);
    f.logging = process->logging;
    copyvstring(&f.message_id, &message_id);
    catchar(&f.message_id, ',');
    catvstring(&f.message_id, &c->mm_message_id);
    s->pending->files.push_back(f);
    if (process->direction != kSlaveOnly && process->immediate < s->priority)
        s->pending->wakes.push_back({process, n->run->file_address_count, 1, s->priority});
}

// One notification of the group for return_this; false when the run
// must end (the file could not be created or written).
bool write_notification(wtend_state *s, notary_run *run) {
    mm_context *c = s->context;
    settle_return_path(s, run);
    std::memset(s->expiry_date, ' ', sizeof s->expiry_date);
    int32_t subdirectory = -1, e1 = 0, e2 = 0;
    if (!mmc_create_message(c, c->mm_real_channel, FALSE, notification_estimate(c, run->return_this), &subdirectory,
                            &e1, &e2)) {
        notification_failure(s, e1, e2);
        return false;
    }
    mm_debug(c, 0, "  Message file %.*s created.\n", c->mm_filename.length, c->mm_filename.body);
    c->mm_line_buffer_flags = 0;
    notification n{s, run, {}, {}, {}};
    vstring message_id{};
    write_envelope(&n, &message_id);

    he_header report;
    if (c->mm_notary_header != nullptr) he_copy_header(report, c->mm_notary_header);
    else he_init_header(report);
    run->file_address_count = 0;
    choose_recipients(&n);
    if (run->file_address_count == 0) {
        mmc_delete_line(c);
        log_dispose_entries(&c->mm_log_entries, &c->mm_log_vstrings);
        he_dispose_header(report);
        return true;
    }
    if (report[he_to] == nullptr) {
        bigvstring to{};
        const size_t length = std::min<size_t>(n.to.size(), BIGVSTRING_CAPACITY);
        std::memcpy(to.body, n.to.data(), length);
        to.length = static_cast<int32_t>(length);
        he_add_bigvstring_header(&to, he_to, he_to, FALSE, nullptr, report);
    }
    write_report(s, run, report, message_id);
    mmc_close_line(c, MM_FILE_BUFFER);
    if (c->mm_output_error) {
        // Closing removed the file: nothing of it is named or logged.
        log_dispose_entries(&c->mm_log_entries, &c->mm_log_vstrings);
        notification_failure(s, c->mm_local_reply.os_val1 != 0 ? c->mm_local_reply.os_val1 : EIO, 0);
        return false;
    }
    s->message_sent = TRUE;
    keep_file(&n, subdirectory, message_id);
    return true;
}

// Each group's notifications, lowest return type first; false when the
// run ended early.
bool write_group(wtend_state *s, notary_run *run) {
    form_return_sets(s, run);
    run->return_this = lowest_type(run->notary_cumulative);
    while (run->return_this > 0) {
        if (!write_notification(s, run)) return false;
        run->notary_cumulative &= ~(1u << run->return_this);
        if (run->notary_cumulative == 0) break;
        for (int32_t kind = mm_action_failed; kind <= mm_action_security; ++kind)
            if (holds(run->notary_returns[kind], run->return_this)) run->notary_returns[kind] = 0;
        run->return_this = lowest_type(run->notary_cumulative);
    }
    return true;
}

// DISABLE_DELIVERY_RECEIPT: the delivered entries go; the kind bit stays.
void drop_delivered(mm_context *c) {
    forget_notary_index(c);
    for (mm_notary **at = &c->mm_notary_recipients; *at != nullptr;) {
        mm_notary *e = *at;
        if (e->action != mm_action_delivered) {
            at = &e->link;
            continue;
        }
        *at = e->link;
        dispose_notary(e);
    }
}

// The chosen channel's pool string, else the option.
std::string chosen_text(const mm_context *c, int32_t mm_channel::*field, const vstring &option) {
    const mm_channel *chosen = (c->mm_original_flags & 2) != 0 && c->mm_original_channel != nullptr
                                   ? c->mm_original_channel
                                   : c->mm_source_channel;
    vstring text{};
    if (chosen != nullptr && chosen->*field > 0) mm_get_pool_string(&text, chosen->*field);
    if (text.length <= 0) copyvstring(&text, &option);
    return std::string(view(text));
}

}  // namespace

std::string postmaster_address(const mm_context *c) {
    return chosen_text(c, &mm_channel::returnaddress, mm_master_table->return_address);
}

std::string postmaster_personal(const mm_context *c) {
    return chosen_text(c, &mm_channel::returnpersonal, mm_master_table->return_personal);
}

void write_notifications(wtend_state *s) {
    mm_context *c = s->context;
    const mm_master_record *m = mm_master_table;
    if (c->mm_notary_recipients == nullptr || m == nullptr) return;
    mm_debug(c, 0, "  Writing notifications.\n");
    c->mm_line_buffer_flags = 0;
    s->current_to.length = 0;
    s->current_orig_to.length = 0;
    s->current_receivedfor = TRUE;
    s->current_receivedfrom = TRUE;
    if (s->rough_size > 0) s->rough_size += std::max<int32_t>(1, 1024 / std::max<int32_t>(m->block_size, 1));

    mm_channel *process = channel_index_to_ptr(m->process_channel_index);
    if (process == nullptr) {
        add_failure(s, file_error, "error creating notification queue entry (no process channel)");
        return;
    }
    c->mm_real_channel = process;
    c->mm_real_channel_index = static_cast<int16_t>(m->process_channel_index);
    he_line_buffer **header = c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0];
    s->priority = he_get_priority(header);
    fix_priority(process, s);
    mm_debug(c, 1, "  Notary priority value determined to be: %d\n", s->priority);
    s->sensitivity = -1;
    if (m->log_sensitivity) {
        s->sensitivity = he_get_sensitivity(header);
        mm_debug(c, 0, "  Notary sensitivity value determined to be: %d\n", s->sensitivity);
    }
    if (m->disable_delivery_receipt) drop_delivered(c);
    if (c->mm_notary_recipients == nullptr) return;
    build_received(header, s);

    notary_run run;
    for (run.recipient_first = c->mm_notary_recipients; run.recipient_first != nullptr;
         run.recipient_first = run.recipient_last) {
        run.recipient_last = group_end(c, run.recipient_first);
        run.return_post = false;
        if (!write_group(s, &run)) return;
    }
}

}  // namespace vorl::enqueue
