// mm_header_instance.cc - the header of one copy: the message header as
// read, changed by the characteristics the copy's recipients carry
// (aliases and lists give them), the Received line of this hop, rewritten
// for the destination, with the missing-recipient policy and the
// envelope recipients as X-Envelope-to.
//
// Interface (enqueue/wtend_internal.h): build_header_instance.
//
// A characteristic's text of two characters or more may end in a marker
// that tells how it meets a field the header already has: "*" keeps the
// field (the value only fills a gap), "&" merges the value into it, "^"
// replaces it, a backslash removes it and adds nothing; without a marker
// the value is added as a further field.  The marker is never part of the
// value.  Errors-to and Warnings-to merge comma-separated and otherwise
// replace; a sequence number and list tags go in front of the Subject
// (a negative sequence number behind it); Comments, Priority, Sensitivity,
// Importance, Precedence, Expiry-date and Reply-to follow the markers by
// their own rules (a Reply-to added beside an existing one becomes a
// Resent-reply-to).  The copy's priority, sensitivity and expiry time are
// decided from the header as it stands then and left in the run's state.
//
// The header is rewritten for the destination whenever the operation
// type asks for it or the copy changed anything; the rewritten header
// must still have a To, Cc or Bcc field, else the missing-recipient
// policy of the source channel adds one, forces blind copies, or refuses
// the message (reply 200 and mm_fixup_result cleared, which the write-out
// turns into the refusal of the whole submission).  The collected To and
// Cc lists are copied into the header, so that every copy gets them
// whole.
//
// Diagnostics: debug lines at the context's level: above 0 the start and
// the end, above 1 every step taken.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/address/alias.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/fixup.h"
#include "vorl/enqueue/rewrite.h"
#include "vorl/header/dates.h"
#include "vorl/header/values.h"
#include "vorl/os/time.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr int64_t kSequenceModulus = 10000000;
constexpr int32_t kAddDeliveryReceipt = 1;   // previous_delivery_receipt bits
constexpr int32_t kDropDeliveryReceipts = 2;

// A characteristic's value and its marker (0 when it has none).
struct characteristic {
    vstring value{};
    char marker = 0;
};

characteristic split_marker(const vstringl *node, std::string_view markers) {
    characteristic ch;
    const int32_t n = std::clamp<int32_t>(node->val.length, 0, VSTRING_CAPACITY);
    int32_t used = n;
    if (n >= 2 && markers.find(node->val.body[n - 1]) != std::string_view::npos) {
        ch.marker = node->val.body[n - 1];
        used = n - 1;
    }
    initstring(&ch.value, node->val.body, used);
    ch.value.body[used] = '\0';
    return ch;
}

constexpr std::string_view kAllMarkers = "*&^\\";

bool has(he_line_buffer **header, he_line_types type) { return header[type] != nullptr; }

void remove_type(he_line_buffer **header, he_line_types type) { he_unweave_header(type, header); }

void add_field(he_line_buffer **header, he_line_types type, const vstring &value, bool split = false) {
    he_add_vstring_header(&value, type, type, split ? HE_ADD_SPLIT : 0, header);
}

void add_text(he_line_buffer **header, he_line_types type, std::string_view text) {
    vstring v{};
    initstring(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    add_field(header, type, v);
}

// The lines of one type become lines of another that has none; their
// place among the header's lines stays.
void retype(he_line_buffer **header, he_line_types from, he_line_types to) {
    he_line_buffer *lines = header[from];
    if (lines == nullptr || header[to] != nullptr) return;
    header[from] = nullptr;
    header[to] = lines;
    for (he_line_buffer *l = lines; l != nullptr; l = l->lnext) l->ltype = to;
}

std::string whole_text(const he_line_buffer *line) {
    std::string text(line->ltext.body, static_cast<size_t>(std::clamp<int32_t>(line->ltext.length, 0, BIGVSTRING_CAPACITY)));
    for (const bigvstringl *n = line->lover; n != nullptr; n = n->link)
        text.append(n->val.body, static_cast<size_t>(std::clamp<int32_t>(n->val.length, 0, BIGVSTRING_CAPACITY)));
    return text;
}

// Puts text in front of a line's value; when the value would pass its
// capacity, the old value moves to a new first overflow node.
void prepend(he_line_buffer *line, std::string_view text) {
    const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), BIGVSTRING_CAPACITY));
    bigvstring &v = line->ltext;
    v.length = std::clamp<int32_t>(v.length, 0, BIGVSTRING_CAPACITY);
    if (v.length + n <= BIGVSTRING_CAPACITY) {
        std::memmove(v.body + n, v.body, static_cast<size_t>(v.length));
        std::memcpy(v.body, text.data(), static_cast<size_t>(n));
        v.length += n;
        v.body[v.length] = '\0';
        return;
    }
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    if (node == nullptr) return;
    node->index = nullptr;
    node->prev = nullptr;
    node->link = line->lover;
    if (line->lover != nullptr) line->lover->prev = node;
    copybigvstring(&node->val, &v);
    line->lover = node;
    biginitstring(&v, text.data(), n);
    v.body[n] = '\0';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &ch : out) ch = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(ch)]);
    return out;
}

// ---- the steps ----

// The envelope From the copy carries instead of the message's; true when
// there is one (its value in *from).
bool override_envelope_from(mm_context *c, he_line_buffer **header, wtend_state *s, vstring *from) {
    if (s->previous_envelope_from == nullptr) return false;
    *from = split_marker(s->previous_envelope_from, "^&*").value;
    mm_debug(c, 1, "    Overriding envelope from: %.*s\n", from->length, from->body);
    remove_type(header, he_x400_mts_identifier);
    if (has(header, he_to) && has(header, he_resent_to) && c->mm_replace_to == 2) {
        mm_debug(c, 1, "    Removing bogus Resent-To: field.\n");
        remove_type(header, he_resent_to);
    }
    return true;
}

// Errors-to or Warnings-to; true when a value went into the header.
bool return_field(mm_context *c, he_line_buffer **header, const vstringl *node, he_line_types type,
                  const char *label) {
    if (node == nullptr) return false;
    mm_debug(c, 1, "    Adding %s field.\n", label);
    const characteristic ch = split_marker(node, kAllMarkers);
    if (ch.marker == '\\') {
        remove_type(header, type);
        return false;
    }
    if (ch.marker != '*' && ch.marker != '&') remove_type(header, type);
    if (ch.marker == '*' && has(header, type)) return false;
    he_append_vstring_header(&ch.value, nullptr, TRUE, type, header);
    return true;
}

void sequence_number(mm_context *c, he_line_buffer **header, wtend_state *s) {
    const int32_t number = s->previous_sequence_number;
    if (number == 0) return;
    mm_debug(c, 1, "    Adding sequence number.\n");
    const int64_t magnitude = number < 0 ? -int64_t{number} : int64_t{number};
    const int64_t n = magnitude % kSequenceModulus;
    std::string tag;
    if (n != 0) tag.append("[").append(std::to_string(n)).append("]");
    he_line_buffer *subject = header[he_subject];
    if (subject == nullptr) {
        if (!tag.empty()) add_text(header, he_subject, tag);
        return;
    }
    if ((magnitude / kSequenceModulus) % 2 == 1)
        bigcompress_sequence_numbers(&subject->ltext, subject->lover, &subject->ltext, &subject->lover, s);
    if (tag.empty()) return;
    if (number < 0) {
        vstring v{};
        initstring(&v, tag.data(), static_cast<int32_t>(tag.size()));
        he_append_vstring_header(&v, nullptr, FALSE, he_subject, header);
    } else {
        prepend(subject, tag + " ");
    }
}

void list_tag(mm_context *c, he_line_buffer **header, wtend_state *s) {
    if (s->previous_list_tag == nullptr) return;
    mm_debug(c, 1, "    Adding list tag.\n");
    const vstring &tag = s->previous_list_tag->val;
    const std::string_view text(tag.body, static_cast<size_t>(std::clamp<int32_t>(tag.length, 0, VSTRING_CAPACITY)));
    he_line_buffer *subject = header[he_subject];
    if (subject == nullptr) {
        add_text(header, he_subject, text);
        return;
    }
    const std::string folded = lower(whole_text(subject));
    std::string missing;
    for (size_t start = 0; start <= text.size();) {
        size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) bar = text.size();
        const std::string_view element = text.substr(start, bar - start);
        if (!element.empty() && folded.find(lower(element)) == std::string::npos) {
            if (!missing.empty()) missing += ' ';
            missing.append(element);
        }
        start = bar + 1;
    }
    if (!missing.empty()) prepend(subject, missing + " ");
}

// How an "&" value meets an existing field, and how a value without a
// marker does.
enum class merge_rule { blank, comma, front };
enum class add_rule { front, resent, replace };

struct field_rule {
    he_line_types type, resent;
    const char *label;
    merge_rule merge;
    add_rule add;
    bool split;  // new fields are split at the value's line breaks
};

constexpr field_rule kComments{he_comments, he_comments, "Comments:", merge_rule::blank, add_rule::front, true};
constexpr field_rule kPriority{he_priority, he_priority, "Priority:", merge_rule::blank, add_rule::front, false};
constexpr field_rule kSensitivity{he_sensitivity, he_sensitivity, "Sensitivity:", merge_rule::blank,
                                  add_rule::front, false};
constexpr field_rule kImportance{he_importance, he_importance, "Importance:", merge_rule::blank, add_rule::front,
                                 false};
constexpr field_rule kPrecedence{he_precedence, he_precedence, "Precedence:", merge_rule::comma, add_rule::front,
                                 false};
constexpr field_rule kExpiry{he_expiry_date, he_expiry_date, "Expiry-Date:", merge_rule::front, add_rule::replace,
                             false};
constexpr field_rule kReplyTo{he_reply_to, he_resent_reply_to, "Reply-to:", merge_rule::comma, add_rule::resent,
                              false};

// One of the characteristics with their own field rules; true when the
// copy carries it without a backslash.
bool characteristic_field(mm_context *c, he_line_buffer **header, const vstringl *node, const field_rule &rule) {
    if (node == nullptr) return false;
    mm_debug(c, 1, "    Adding %s field.\n", rule.label);
    const characteristic ch = split_marker(node, kAllMarkers);
    const bool exists = has(header, rule.type);
    switch (ch.marker) {
        case '\\':
            remove_type(header, rule.type);
            return false;
        case '^':
            remove_type(header, rule.type);
            add_field(header, rule.type, ch.value, rule.split);
            return true;
        case '*':
            if (!exists) add_field(header, rule.type, ch.value, rule.split);
            return true;
        case '&':
            if (!exists || rule.merge == merge_rule::front)
                add_field(header, rule.type, ch.value, rule.split);
            else
                he_append_vstring_header(&ch.value, nullptr, rule.merge == merge_rule::comma ? TRUE : FALSE,
                                         rule.type, header);
            return true;
        default:
            if (exists && rule.add == add_rule::resent) {
                he_add_vstring_header(&ch.value, rule.type, rule.resent, 0, header);
                return true;
            }
            if (exists && rule.add == add_rule::replace) remove_type(header, rule.type);
            add_field(header, rule.type, ch.value, rule.split);
            return true;
    }
}

void decide_priority(mm_context *c, he_line_buffer **header, wtend_state *s) {
    s->priority = he_get_priority(header);
    fix_priority(c->mm_destination_channel, s);
    if (c->mm_real_channel != nullptr) fix_priority(c->mm_real_channel, s);
    mm_debug(c, 1, "    Message priority value determined to be: %d\n", s->priority);
}

void decide_sensitivity(mm_context *c, he_line_buffer **header, wtend_state *s) {
    if (mm_master_table == nullptr || !mm_master_table->log_sensitivity) {
        s->sensitivity = -1;
        return;
    }
    s->sensitivity = he_get_sensitivity(header);
    mm_debug(c, 1, "    Sensitivity value determined to be: %d\n", s->sensitivity);
}

void decide_expiry(he_line_buffer **header, wtend_state *s) {
    std::memset(s->expiry_date, ' ', sizeof s->expiry_date);
    const he_line_buffer *line = header[he_expiry_date];
    if (line == nullptr || line->lover != nullptr) return;
    time_vector when{};
    char stamp[64];
    if (he_decode_datetime(&line->ltext, &when) && he_adjust_datetime(&when, 1) &&
        os_time_vector_to_timestr(&when, stamp))
        std::memcpy(s->expiry_date, stamp, sizeof s->expiry_date);
}

constexpr he_line_types kReceiptFields[] = {he_delivery_receipt_to,
                                            he_return_receipt_to,
                                            he_read_receipt_to,
                                            he_registered_mail_rep_req_by,
                                            he_x_pmrqc,
                                            he_x_confirm_reading_to,
                                            he_disposition_notification_to,
                                            he_disp_notification_options};
constexpr he_line_types kReadReceiptFields[] = {he_read_receipt_to,
                                                he_registered_mail_rep_req_by,
                                                he_x_pmrqc,
                                                he_x_confirm_reading_to,
                                                he_disposition_notification_to,
                                                he_disp_notification_options};

const vstring &address_or_return(const mm_context *c, const vstring &address) {
    return address.length > 0 ? address : c->mm_return_address;
}

// Receipt requests; true when one was added.
bool receipts(mm_context *c, he_line_buffer **header, wtend_state *s) {
    if (c->mm_suppress_receipts) {
        for (he_line_types t : kReceiptFields) remove_type(header, t);
    } else {
        retype(header, he_return_receipt_to, he_delivery_receipt_to);
        retype(header, he_registered_mail_rep_req_by, he_read_receipt_to);
    }
    bool added = false;
    if ((s->previous_delivery_receipt & kDropDeliveryReceipts) != 0) {
        remove_type(header, he_delivery_receipt_to);
        remove_type(header, he_return_receipt_to);
    }
    if ((s->previous_delivery_receipt & kAddDeliveryReceipt) != 0 && !has(header, he_delivery_receipt_to)) {
        add_field(header, he_delivery_receipt_to, address_or_return(c, c->mm_delivery_receipt_address));
        added = true;
    }
    switch (s->previous_read_receipt) {
        case 1:
            if (has(header, he_read_receipt_to)) break;
            remove_type(header, he_disposition_notification_to);
            remove_type(header, he_disp_notification_options);
            add_field(header, he_disposition_notification_to, c->mm_return_address);
            added = true;
            break;
        case 2:
            if (has(header, he_read_receipt_to)) break;
            add_field(header, he_read_receipt_to, address_or_return(c, c->mm_read_receipt_address));
            added = true;
            break;
        case -1:
            for (he_line_types t : kReadReceiptFields) remove_type(header, t);
            break;
        default: break;
    }
    return added;
}

// One field holding a collected list: its first node's text, a copy of
// the rest as overflow chain (the context keeps its list for the next
// copy).
void add_list(he_line_buffer **header, he_line_types type, const bigvstringl *list) {
    bigvstringl *rest = nullptr;
    (void)copy_over(&rest, list->link, FALSE);
    const he_line_buffer *before = header[type];
    he_add_bigvstring_header(&list->val, type, type, FALSE, rest, header);
    if (header[type] == before) dispose_bigvstringl_list(&rest);
}

// Bcc; true when a Bcc field was replaced.
bool bcc(mm_context *c, he_line_buffer **header, wtend_state *s) {
    const he_line_types type = c->mm_replace_bcc && has(header, he_bcc) ? he_resent_bcc : he_bcc;
    if (s->previous_full_bcc && c->mm_bcc_line_first != nullptr) {
        remove_type(header, type);
        add_list(header, type, c->mm_bcc_line_first);
        return true;
    }
    if (s->previous_bcc == nullptr) return false;
    remove_type(header, type);
    add_field(header, type, s->previous_bcc->val);
    return true;
}

constexpr char kEmptyGroup[] = "Recipients removed: ;";

void missing_recipients(mm_context *c, he_line_buffer **header) {
    if (has(header, he_to) || has(header, he_cc) || has(header, he_bcc)) return;
    const int32_t policy = missing_recipient_policy(c);
    if (c->mm_source_channel == nullptr || !c->mm_source_channel->mrplast) {
        if (policy == 1) return;
        if (policy == 4) {
            mm_debug(c, 1, "    Adding empty group To:\n");
            add_text(header, he_to, kEmptyGroup);
            return;
        }
        mm_debug(c, 1, "    Adding empty Bcc:\n");
        add_text(header, he_bcc, "");
        return;
    }
    // Every copy's header is disposed and later copies need the lists
    // whole: they are copied, not handed over.
    apply_missing_recipient_policy(c, header, policy, kEmptyGroup, false);
}

void rewrite_for_destination(mm_context *c, he_line_buffer **header) {
    const mm_channel *dest = c->mm_destination_channel;
    if (dest != nullptr && dest->local_alias > 0)
        mm_get_pool_string(&c->mm_local_alias, dest->local_alias);
    else
        c->mm_local_alias.length = 0;
    mmc_rewrite_header(c, header, c->mm_convert_charset, TRUE);
    missing_recipients(c, header);
    c->mm_local_alias.length = 0;
    c->mm_local_alias.body[0] = '\0';
}

void add_envelope_to(mm_context *c, he_line_buffer **header) {
    bigvstringl *over = nullptr;
    (void)copy_over(&over, c->mm_envelope_to_over, FALSE);
    const he_line_buffer *before = header[he_x_envelope_to];
    he_add_bigvstring_header(&c->mm_envelope_to_text, he_x_envelope_to, he_x_envelope_to, FALSE, over, header);
    if (header[he_x_envelope_to] == before) dispose_bigvstringl_list(&over);
}

}  // namespace

void build_header_instance(he_header header, bool do_x_env_to, bool add_received, wtend_state *s) {
    mm_context *c = s->context;
    mm_debug(c, 0, "  Building header instance.\n");
    he_copy_header(header, c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0]);
    mm_debug(c, 1, "    Header copied.\n");
    bool changed = false;  // the copy carries something the header did not
    if (s->previous_header_addition != nullptr) {
        mm_debug(c, 1, "    Appending header addition.\n");
        he_header addition;
        he_copy_header(addition, s->previous_header_addition->header);
        he_append_header(header, addition);
        changed = true;
    }
    vstring from{};
    const bool overridden = override_envelope_from(c, header, s, &from);
    const int32_t operation = operation_type(c);
    if (operation != 2 && operation != 3 && !has(header, he_from)) {
        mm_debug(c, 1, "    Adding From: field.\n");
        add_field(header, he_from, overridden ? from : c->mm_return_address);
    }
    changed |= return_field(c, header, s->previous_errors_to, he_errors_to, "Errors-to:");
    changed |= return_field(c, header, s->previous_warnings_to, he_warnings_to, "Warnings-to:");
    sequence_number(c, header, s);
    list_tag(c, header, s);
    changed |= s->previous_sequence_number != 0 || s->previous_list_tag != nullptr;
    changed |= characteristic_field(c, header, s->previous_comments, kComments);
    changed |= characteristic_field(c, header, s->previous_priority, kPriority);
    decide_priority(c, header, s);
    changed |= characteristic_field(c, header, s->previous_sensitivity, kSensitivity);
    decide_sensitivity(c, header, s);
    changed |= characteristic_field(c, header, s->previous_importance, kImportance);
    changed |= characteristic_field(c, header, s->previous_precedence, kPrecedence);
    changed |= characteristic_field(c, header, s->previous_expiry, kExpiry);
    decide_expiry(header, s);
    changed |= characteristic_field(c, header, s->previous_reply_to, kReplyTo);
    changed |= receipts(c, header, s);
    changed |= bcc(c, header, s);
    if (add_received) build_received(header, s);
    if (operation != 3) {
        const mm_channel *dest = c->mm_destination_channel;
        if (dest != nullptr && dest->smtp != 0) {
            retype(header, he_delivery_receipt_to, he_return_receipt_to);
            retype(header, he_read_receipt_to, he_registered_mail_rep_req_by);
        }
        if (operation != 2 || changed) rewrite_for_destination(c, header);
        remove_type(header, he_x_envelope_to);
    }
    if (do_x_env_to) add_envelope_to(c, header);
    mm_debug(c, 0, "  Header instance built.\n");
}

}  // namespace vorl::enqueue
