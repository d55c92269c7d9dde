// mm_fixup_header.cc - the primary header fix-ups: once the header of a
// submitted message has been read, it is checked and repaired before any
// copy of the message is made.
//
// Interface (vorl/enqueue/fixup.h): mmc_fixup_header, mmc_good_force_bcc.
//
// The fix-ups, in this order:
//   - loop counts: the Received lines (plus the value of a one-line
//     Hop-count line), those naming the local host, the MR-Received and
//     the X400-Received lines against their MAX_*_RECEIVED_LINES options;
//     a message past any limit is held, and the operator hears of it when
//     HELD_SNDOPR is set;
//   - the language of the source channel, "*" standing for the first
//     element of the Preferred-Language or X-Accept-Language line;
//   - the forced sender as Sender (or Resent-sender in a resent message);
//   - content return: the context's request applied to the header, or
//     read from it when the caller gave none;
//   - unless the operation type is 3: the transport fields removed, the
//     identifier, the Date (and Date-warning) and the fruit warning added;
//   - the identifier and the deferral time recorded in the context;
//   - To, Cc and Bcc dropped or replaced by the context's switches, and
//     the source channel's missing-recipient policy;
//   - a Defragment-failed line kept only when it names the local host;
//   - delivery reports and message fragments recognised from the
//     Content-type, and a transfer encoding other than 7bit, 8bit or
//     binary dropped from a multipart or message entity.
//
// Lines are added at the front of their type's list and of the woven
// list.  Every text added passes the header model's byte rule (control
// bytes become blanks), so no value can end its line.
//
// Diagnostics: debug lines at the context's debug level (the thresholds
// are those of each step); the operator message HELDMSG.  A refusal is
// reply 200 with its reason and mm_fixup_result false.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "util/charset.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/fixup.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/header/dates.h"
#include "vorl/header/values.h"
#include "vorl/os/debug.h"
#include "vorl/os/time.h"
#include "vorl/util/encodings.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/scan.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr rp_replyval kRefused = 200;

template <class S>
int32_t text_length(const S &s, int32_t capacity) {
    return s.length < 0 ? 0 : std::min(s.length, capacity);
}

std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(text_length(v, VSTRING_CAPACITY))}; }

std::string_view view(const bigvstring &v) {
    return {v.body, static_cast<size_t>(text_length(v, BIGVSTRING_CAPACITY))};
}

void set_vstring(vstring *to, std::string_view text) {
    initstring(to, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
}

void set_bigvstring(bigvstring *to, std::string_view text) {
    biginitstring(to, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), BIGVSTRING_CAPACITY)));
}

unsigned char fold(char c) { return convert_to_lowercase[static_cast<unsigned char>(c)]; }

bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool contains_folded(std::string_view text, std::string_view part) {
    if (part.empty() || part.size() > text.size()) return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (equal_folded(text.substr(i, part.size()), part)) return true;
    return false;
}

// -1, 0 or 1 without regard to case, a proper prefix first.
int compare_folded(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ---- the header ----

// A line's whole text: its value and every overflow node.
std::string whole_text(const he_line_buffer *line) {
    std::string text(view(line->ltext));
    for (const bigvstringl *o = line->lover; o != nullptr; o = o->link) text += view(o->val);
    return text;
}

bool one_line(const he_line_buffer *line) { return line->lover == nullptr; }

bool empty_line(const he_line_buffer *line) {
    return text_length(line->ltext, BIGVSTRING_CAPACITY) == 0 && one_line(line);
}

int32_t count_lines(he_line_buffer **header, he_line_types type) {
    int32_t n = 0;
    for (const he_line_buffer *l = header[type]; l != nullptr; l = l->lnext) ++n;
    return n;
}

bool has(he_line_buffer **header, he_line_types type) { return header[type] != nullptr; }

void remove_type(he_line_buffer **header, he_line_types type) { he_unweave_header(type, header); }

// Takes one line out of its type list and the woven list and frees it.
void remove_line(he_line_buffer **header, he_line_buffer *line) {
    he_unweave_line(line, header);
    if (line->lprev != nullptr)
        line->lprev->lnext = line->lnext;
    else
        header[line->ltype] = line->lnext;
    if (line->lnext != nullptr) line->lnext->lprev = line->lprev;
    line->lnext = nullptr;
    he_dispose_line(&line);
}

void remove_empty_lines(he_line_buffer **header, he_line_types type) {
    for (he_line_buffer *l = header[type]; l != nullptr;) {
        he_line_buffer *next = l->lnext;
        if (empty_line(l)) remove_line(header, l);
        l = next;
    }
}

// Adds one line of a type holding text.
void add_line(he_line_buffer **header, he_line_types type, std::string_view text) {
    bigvstring value;
    set_bigvstring(&value, text);
    he_add_bigvstring_header(&value, type, type, FALSE, nullptr, header);
}

// Adds the context's collected address line (first node of *first) as a
// line of type; the nodes behind the first pass to the header as the
// line's overflow chain and the context keeps the first node alone.
void add_collected(he_line_buffer **header, he_line_types type, bigvstringl **first, bigvstringl **last) {
    bigvstringl *node = *first;
    bigvstringl *rest = node->link;
    node->link = nullptr;
    if (rest != nullptr) rest->prev = nullptr;
    *last = node;
    const he_line_buffer *before = header[type];
    he_add_bigvstring_header(&node->val, type, type, FALSE, rest, header);
    // A line the heap could not give leaves the chain with nobody.
    if (header[type] == before) dispose_bigvstringl_list(&rest);
}

// ---- context and configuration ----

int32_t operation_type(const mm_context *c) {
    if (c->mm_operation_type != 0) return c->mm_operation_type;
    return c->mm_source_channel != nullptr ? c->mm_source_channel->opertype : 0;
}

std::string_view local_host() {
    return mm_local_channel != nullptr ? view(mm_local_channel->official_hostname) : std::string_view();
}

// An option text, or the local host's official name when it is empty.
std::string_view option_or_local(const vstring *option) {
    if (option != nullptr && option->length > 0) return view(*option);
    return local_host();
}

// ---- the steps ----

// The value of a one-line Hop-count line: its first 252 characters, comments
// removed, read as a number ending at a blank; 0 when there is none.
int64_t hop_count(he_line_buffer **header) {
    const he_line_buffer *line = header[he_hop_count];
    if (line == nullptr || !one_line(line)) return 0;
    vstring value;
    set_vstring(&value, view(line->ltext));
    compress_comments(&value, &value);
    const charset blank = scan_terms(" ");
    int32_t position = 1, number = 0;
    if (!getnum(&value, &position, &number, &blank) || number <= 0) return 0;
    return number;
}

void count_received(mm_context *c, he_line_buffer **header) {
    const std::string_view host = local_host();
    int64_t received = 0, local = 0;
    for (const he_line_buffer *l = header[he_received]; l != nullptr; l = l->lnext) {
        ++received;
        if (contains_folded(whole_text(l), host)) ++local;
    }
    received += hop_count(header);
    const int64_t mr = count_lines(header, he_mr_received);
    const int64_t x400 = count_lines(header, he_x400_received);
    const mm_master_record *m = mm_master_table;
    c->mm_held = m != nullptr && (local > m->max_local_received_lines || mr > m->max_mr_received_lines ||
                                  x400 > m->max_x400_received_lines || received > m->max_received_lines ||
                                  received + mr + x400 > m->max_total_received_lines);
    if (!c->mm_held) return;
    mm_debug(c, 0, "  Received: count exceeded; message held.\n");
    if (!m->held_sndopr) return;
    vstring message;
    initstrings(&message, "HELDMSG, Header count exceeded; message has been marked .HELD automatically.");
    os_sndopr(&message, m->sndopr_priority);
}

// The first comma-separated element of a line's text.
std::string_view first_element(const he_line_buffer *line) {
    std::string_view text = view(line->ltext);
    const size_t comma = text.find(',');
    return comma == std::string_view::npos ? text : text.substr(0, comma);
}

void take_language(mm_context *c, he_line_buffer **header) {
    c->mm_language.length = 0;
    c->mm_language.body[0] = 0;
    if (c->mm_source_channel != nullptr) mm_get_pool_string(&c->mm_language, c->mm_source_channel->language);
    std::string_view language = view(c->mm_language);
    if (!language.empty() && language.front() == '*') {
        const he_line_buffer *line =
            has(header, he_preferred_language) ? header[he_preferred_language] : header[he_x_accept_language];
        vstring chosen;
        set_vstring(&chosen, line != nullptr ? first_element(line) : language.substr(1));
        copyvstring(&c->mm_language, &chosen);
    }
    compress_blanks(&c->mm_language, &c->mm_language);
}

void force_sender(mm_context *c, he_line_buffer **header) {
    const std::string_view sender = view(c->mm_forced_sender);
    const int32_t authrewrite = c->mm_source_channel != nullptr ? c->mm_source_channel->authrewrite : 0;
    if (sender.empty() || (authrewrite != 1 && authrewrite != 2)) return;
    mm_debug(c, 1, "    Adding forced Sender: field:%.*s\n", static_cast<int>(sender.size()), sender.data());
    const bool resent = has(header, he_resent_from) || has(header, he_resent_sender);
    const he_line_types target = !resent || authrewrite == 2 ? he_sender : he_resent_sender;
    remove_type(header, target);
    add_line(header, target, sender);
}

void content_return(mm_context *c, he_line_buffer **header, int32_t operation) {
    const int32_t request = c->mm_content_return;
    if (request == 0) {
        int value = header[he_x400_content_return] != nullptr ? he_get_prohibition(header[he_x400_content_return]) : -1;
        if (value == -1 && header[he_content_return] != nullptr) value = he_get_prohibition(header[he_content_return]);
        if (value != -1) c->mm_content_return = value + 1;
        return;
    }
    if (operation == 3 || request < 1 || request > 3) return;
    remove_type(header, he_content_return);
    remove_type(header, he_x400_content_return);
    if (request == 1) add_line(header, he_content_return, "prohibited");
    if (request == 2) add_line(header, he_content_return, "allowed");
}

bool resent_message(he_line_buffer **header) {
    return has(header, he_resent_from) || has(header, he_resent_sender) || has(header, he_resent_to) ||
           has(header, he_resent_cc) || has(header, he_resent_reply_to);
}

void add_identifier(mm_context *c, he_line_buffer **header) {
    const he_line_types type = resent_message(header) ? he_resent_message_id : he_message_id;
    if (has(header, type)) return;
    std::string id = "<";
    id += view(c->mm_deliver_unique_id);
    id += '@';
    id += option_or_local(mm_master_table != nullptr ? &mm_master_table->id_domain : nullptr);
    id += '>';
    add_line(header, type, id);
    if (type == he_resent_message_id && !has(header, he_message_id)) add_line(header, he_message_id, id);
    set_vstring(&c->mm_message_id, id);
}

void add_date(mm_context *c, he_line_buffer **header, int32_t operation) {
    if (has(header, he_date)) return;
    if (operation == 2) {
        static constexpr char kText[] = "message is missing required Date: header field";
        mmc_wrply(c, kRefused, kText, static_cast<int32_t>(sizeof kText - 1), 0, 0);
        c->mm_fixup_result = FALSE;
        return;
    }
    vstring now;
    now.length = 0;
    os_catdatetime(&now);
    add_line(header, he_date, view(now));
    if (operation == 1) return;
    std::string warning = "Date header was inserted by ";
    warning += option_or_local(mm_master_table != nullptr ? &mm_master_table->received_domain : nullptr);
    add_line(header, he_date_warning, warning);
}

// The fruit of an entry of the configuration's fruits list.
void fruit_at(int32_t i, vstring *fruit) {
    fruit->length = 0;
    mm_get_pool_string(fruit, mm_master_table->fruits[i]);
}

bool known_fruit(std::string_view text) {
    int32_t low = 0, high = mm_master_table->fruits_use - 1;
    vstring fruit;
    while (low <= high) {
        const int32_t middle = low + (high - low) / 2;
        fruit_at(middle, &fruit);
        const int order = compare_folded(text, view(fruit));
        if (order == 0) return true;
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return false;
}

void check_fruit(he_line_buffer **header) {
    const mm_master_record *m = mm_master_table;
    const he_line_buffer *line = header[he_fruit_of_the_day];
    if (line == nullptr || has(header, he_fruit_of_the_day_warning) || m == nullptr || m->fruits == nullptr ||
        m->fruits_use <= 0)
        return;
    bigvstring text;
    bigcompress_blanks(&line->ltext, &text);
    if (known_fruit(view(text))) return;
    std::string warning = "Fruit is not valid";
    int32_t best = INT32_MAX, second = INT32_MAX;
    vstring fruit, closest;
    closest.length = 0;
    for (int32_t i = 0; i < m->fruits_use; ++i) {
        fruit_at(i, &fruit);
        const int32_t distance = bigstrdist(&text, &fruit);
        if (distance < best) {
            second = best;
            best = distance;
            copyvstring(&closest, &fruit);
        } else if (distance < second) {
            second = distance;
        }
    }
    if (best < second - 1 && text_length(text, BIGVSTRING_CAPACITY) >= best) {
        warning += "; closest valid fruit is ";
        warning += view(closest);
    }
    add_line(header, he_fruit_of_the_day_warning, warning);
}

void complete_header(mm_context *c, he_line_buffer **header, int32_t operation) {
    mm_debug(c, 2, "  Removing Content-Length, Status, X-UID, and Original-Recipient fields\n");
    for (he_line_types type : {he_content_length, he_status, he_x_uid, he_original_recipient})
        remove_type(header, type);
    if (operation == 1) remove_type(header, he_return_path);
    add_identifier(c, header);
    add_date(c, header, operation);
    if (operation != 2) check_fruit(header);
}

void record_identifier(mm_context *c, he_line_buffer **header) {
    if (c->mm_message_id.length > 0) return;
    const he_line_buffer *line = has(header, he_message_id) ? header[he_message_id] : header[he_resent_message_id];
    if (line != nullptr) set_vstring(&c->mm_message_id, view(line->ltext));
}

void record_deferral(mm_context *c, he_line_buffer **header) {
    std::memset(c->mm_header_deferred_delivery, ' ', sizeof c->mm_header_deferred_delivery);
    const he_line_buffer *line = header[he_deferred_delivery];
    if (line == nullptr || !one_line(line)) return;
    time_vector when{};
    char stamp[64];
    if (!he_decode_datetime(&line->ltext, &when) || !he_adjust_datetime(&when, 0) ||
        !os_time_vector_to_timestr(&when, stamp))
        return;
    std::memcpy(c->mm_header_deferred_delivery, stamp, sizeof c->mm_header_deferred_delivery);
}

void drop_recipient_lines(mm_context *c, he_line_buffer **header) {
    const bool dropblank = c->mm_source_channel != nullptr && c->mm_source_channel->dropblank;
    struct Pair {
        boolean remove;
        he_line_types regular, resent;
    };
    for (const Pair &p : {Pair{c->mm_delete_to, he_to, he_resent_to}, Pair{c->mm_delete_cc, he_cc, he_resent_cc}}) {
        if (p.remove) {
            remove_type(header, p.regular);
            remove_type(header, p.resent);
        } else if (dropblank) {
            remove_empty_lines(header, p.regular);
            remove_empty_lines(header, p.resent);
        }
    }
    if (c->mm_delete_bcc) {
        remove_type(header, he_bcc);
        remove_type(header, he_resent_bcc);
    }
}

void replace_recipient_lines(mm_context *c, he_line_buffer **header) {
    if (c->mm_to_line_first != nullptr && c->mm_replace_to) {
        he_line_types target = he_to;
        if (has(header, he_to)) {
            c->mm_replace_to = 2;
            target = he_resent_to;
        }
        remove_type(header, target);
        add_collected(header, target, &c->mm_to_line_first, &c->mm_to_line_last);
    }
    if (c->mm_cc_line_first != nullptr && c->mm_replace_cc) {
        const he_line_types target = has(header, he_cc) ? he_resent_cc : he_cc;
        remove_type(header, target);
        add_collected(header, target, &c->mm_cc_line_first, &c->mm_cc_line_last);
    }
}

void missing_recipients(mm_context *c, he_line_buffer **header) {
    if (has(header, he_to) || has(header, he_cc) || has(header, he_bcc)) return;
    // The collected lists pass to the header: the fix-up runs once.
    apply_missing_recipient_policy(c, header, missing_recipient_policy(c), "Recipients not specified: ;", true);
}

void check_defragment_failed(he_line_buffer **header) {
    he_line_buffer *line = header[he_defragment_failed];
    if (line == nullptr) return;
    bigvstring text;
    bigcompress_blanks(&line->ltext, &text);
    if (one_line(line) && equal_folded(view(text), local_host())) return;
    remove_line(header, line);
}

// A parameter of a Content-type value; empty when not given.
std::string parameter(option **parameters, const char *name) {
    vstring key;
    initstrings(&key, name);
    bigvstring value;
    value.length = 0;
    if (!get_option_bigstring(parameters, &key, &value)) return {};
    return std::string(view(value));
}

bool fit_encoding(const he_line_buffer *line) {
    if (!one_line(line)) return false;
    const content_encodings e = get_content_encoding(&line->ltext);
    return e == content_encoding_7bit || e == content_encoding_8bit || e == content_encoding_binary;
}

void recognise_content(mm_context *c, he_line_buffer **header) {
    c->mm_report_type = 0;
    c->mm_partial_message = FALSE;
    const he_line_buffer *line = header[he_content_type];
    if (line == nullptr) return;
    vstring type, subtype;
    option *parameters = nullptr;
    get_content_type(&line->ltext, line->lover, &type, &subtype, &parameters);
    const bool multipart = equal_folded(view(type), "multipart");
    const bool message = equal_folded(view(type), "message");
    if (multipart && equal_folded(view(subtype), "report") &&
        equal_folded(parameter(&parameters, "report-type"), "delivery-status")) {
        c->mm_report_type = 1;
    } else if (mm_master_table != nullptr && mm_master_table->defragment_channel_index > 0 &&
               !has(header, he_defragment_failed) && message && equal_folded(view(subtype), "partial") &&
               parameter(&parameters, "id").size() > 1 && !parameter(&parameters, "number").empty()) {
        c->mm_partial_message = TRUE;
    }
    dispose_options(&parameters);
    if (!multipart && !message) return;
    for (he_line_buffer *l = header[he_content_transfer_encoding]; l != nullptr;) {
        he_line_buffer *next = l->lnext;
        if (!fit_encoding(l)) {
            mm_debug(c, 2, "  Removing invalid Content-Transfer-Encoding field\n");
            remove_line(header, l);
        }
        l = next;
    }
}

// ---- forced blind copies ----

// The address's own text interned as a Bcc value: the last Bcc value when
// it names the same mailbox, else a new node at the head of the context's
// chain of Bcc values (which owns its nodes; its head is the latest).
vstringl *bcc_value(mm_context *c, const mm_address *a) {
    vstring address;
    segcopystring(&address, &a->val);
    if (c->mm_last_bcc != nullptr && vaddressequal(&c->mm_last_bcc->val, &address)) return c->mm_last_bcc;
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return nullptr;
    node->prev = nullptr;
    node->index = nullptr;
    copyvstring(&node->val, &address);
    node->link = c->mm_last_bcc;
    c->mm_last_bcc = node;
    return node;
}

void own_bcc(mm_context *c, mm_address *a) {
    if (a->bcc == nullptr || a->bcc->val.length <= 0) a->bcc = bcc_value(c, a);
}

// Every recipient of one channel's tree made its own blind copy; unless
// the context is reprocessing, the tree's recipients go in front of the
// reprocessing list and the tree goes.
void force_tree(mm_context *c, int32_t index) {
    mm_address *head = c->mm_channel_addresses[index];
    mmc_flatten_addresses(c, head);
    mm_address *last = nullptr;
    for (mm_address *a = head->link; a != nullptr; a = a->link) {
        own_bcc(c, a);
        last = a;
    }
    if (c->mm_reprocessing) return;
    if (last != nullptr) {
        last->link = c->mm_wadr_deferred;
        c->mm_wadr_deferred = head->link;
    }
    free(head);
    c->mm_channel_addresses[index] = nullptr;
}

}  // namespace
}  // namespace vorl::enqueue

extern "C" {

void mmc_fixup_header(struct mm_context *c, he_line_buffer **header) {
    using namespace vorl::enqueue;
    if (c == nullptr || header == nullptr) return;
    c->mm_fixup_result = TRUE;
    mm_debug(c, 0, "mmc_fixup_header: Fixing up primary header.\n");
    const int32_t operation = operation_type(c);
    count_received(c, header);
    take_language(c, header);
    force_sender(c, header);
    content_return(c, header, operation);
    c->mm_message_id.length = 0;
    c->mm_message_id.body[0] = 0;
    if (operation != 3) complete_header(c, header, operation);
    record_identifier(c, header);
    record_deferral(c, header);
    drop_recipient_lines(c, header);
    replace_recipient_lines(c, header);
    missing_recipients(c, header);
    check_defragment_failed(header);
    recognise_content(c, header);
}

void mmc_good_force_bcc(struct mm_context *c) {
    using namespace vorl::enqueue;
    if (c == nullptr) return;
    for (mm_address *a = c->mm_wadr_deferred; a != nullptr; a = a->link) own_bcc(c, a);
    // The tree heads are 1-based with one entry per channel: every entry is
    // visited, so the last channel's tree is never left behind.
    for (int32_t i = 0; c->mm_channel_addresses != nullptr && i < c->mm_channel_addresses_count; ++i)
        if (c->mm_channel_addresses[i] != nullptr) force_tree(c, i);
}

}  // extern "C"
