// mm_message_envelope.cc - the envelope and recipient lines of a message
// file, and the comparison of delivery-receipt words.
//
// A message file opens with its envelope: one line per item, a lower-case
// letter, ";" and the value, in this order: t (creation time), * (the
// message's delivery flags when nonzero), 8 (8-bit text for a channel that
// carries it), u (user name), j (authenticated sender), c (source
// channel), s (sending system), i (envelope identifier), n (content
// return), h (Message-id), d (destination channel when the file lies in
// another channel's queue), v (conversion tag), and last the return-address
// line, whose letter m, e, a or o gives the submit type.  Each recipient
// follows as its option lines (d delivery-receipt word, * delivery flags,
// j and f the original address) and one line holding the bare address.
// Every line is built in the context's mm_line_buffer and written to the
// message file through the line writer, which adds CR LF.
//
// A value is written as one line: a CR, LF or NUL inside it becomes a
// blank, so no value (a sending system, an ENVID or ORCPT, a mapped return
// address) can end its line early and forge envelope or recipient lines
// after it; an address line that would begin with the boundary's 0x01
// byte gets a blank there for the same reason.
//
// Interface (vorl/enqueue/message_file.h): mmc_message_envelope_begin,
// mmc_message_envelope_recipient, mm_receipt_compare; (enqueue/
// wtend_internal.h) envelope_line, envelope_option, envelope_number,
// envelope_time_and_flags, envelope_channel_name, operation_type,
// original_address_type for the deferred entry's lines, blank_line_breaks
// for the other lines made of outside text.
// Diagnostics: debug lines "Message time = ..." (level above 2),
// "  Message time =%d" (above 1), "  Envelope from: %.*s" and the original
// address of a recipient (above 0); output errors are left in
// mm_output_error by the line writer.
#include <string.h>

#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/os/time.h"
#include "vorl/queue/log.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

// The longest line: a letter, ";" and a value of a counted string.  The
// original-address line is cut to 252 characters in all.
constexpr int32_t kLineLimit = 2 + VSTRING_CAPACITY;
constexpr int32_t kOriginalLineLimit = VSTRING_CAPACITY;

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(v.length > 0 ? v.length : 0)};
}

std::string_view view(const vstringl *v) { return v != nullptr ? view(v->val) : std::string_view{}; }

// A value that may stand on a line: CR, LF and NUL become blanks.
void blank_line_ends(char *text, int32_t length) {
    for (int32_t i = 0; i < length; ++i)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') text[i] = ' ';
}

}  // namespace

void blank_line_breaks(char *text, int32_t length) {
    blank_line_ends(text, length);
    if (length >= 1 && text[0] == '\x01') text[0] = ' ';  // never a boundary line
}

// Builds one line in mm_line_buffer from its prefix and value, cut at
// limit characters, made safe, and writes it to the message file.
void envelope_line(mm_context *c, std::string_view prefix, std::string_view value, int32_t limit) {
    bigvstring &line = c->mm_line_buffer;
    line.length = 0;
    for (std::string_view part : {prefix, value})
        for (char ch : part)
            if (line.length < limit) line.body[line.length++] = ch;
    blank_line_ends(line.body, line.length);
    mmc_write_line(c, MM_FILE_BUFFER, line.body, line.length, c->mm_line_buffer_flags);
    line.length = 0;
}

void envelope_option(mm_context *c, char letter, std::string_view value) {
    const char prefix[2] = {letter, ';'};
    envelope_line(c, std::string_view(prefix, 2), value);
}

void envelope_number(mm_context *c, char letter, int64_t n) {
    char digits[24];
    const int k = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
    envelope_option(c, letter, std::string_view(digits, static_cast<size_t>(k)));
}

std::string_view envelope_channel_name(const mm_channel *channel) {
    if (channel == nullptr) return {};
    size_t n = 0;
    while (n < sizeof(ch_chancode) && channel->chancode[n] != ' ' && channel->chancode[n] != '\0') ++n;
    return {channel->chancode, n};
}

void envelope_time_and_flags(mm_context *c) {
    const int32_t created = c->mm_log_misc.message_start_time;
    if (c->mm_context_debug > 2) {
        vstring when{};
        os_catdatetime_time(&when, static_cast<os_system_time>(created), 0);
        mm_debug(c, 2, "Message time = %.*s\n", when.length, when.body);
    }
    mm_debug(c, 1, "  Message time =%d\n", created);
    envelope_number(c, 't', created);
    if (c->mm_delivery_flags != 0) envelope_number(c, '*', c->mm_delivery_flags);
}

int32_t operation_type(const mm_context *c) {
    if (c->mm_operation_type != 0) return c->mm_operation_type;
    return c->mm_source_channel != nullptr ? c->mm_source_channel->opertype : 0;
}

namespace {

// The envelope lines under their short names.
void put_line(mm_context *c, std::string_view prefix, std::string_view value, int32_t limit = kLineLimit) {
    envelope_line(c, prefix, value, limit);
}
void put_option(mm_context *c, char letter, std::string_view value) { envelope_option(c, letter, value); }
void put_number(mm_context *c, char letter, int64_t n) { envelope_number(c, letter, n); }
std::string_view channel_name(const mm_channel *channel) { return envelope_channel_name(channel); }

bool is_marker(char ch) { return ch == '^' || ch == '&' || ch == '*'; }

void set_vstring(vstring *to, std::string_view text) {
    initstring(to, text.data(), static_cast<int32_t>(text.size()));
}

// The envelope identifier rule: chooses the file's return address into
// mm_mapped_return_address and writes the "i;" line.
void envelope_identifier(mm_context *c, const mm_address *first) {
    const vstringl *from = first != nullptr ? first->envelope_from : nullptr;
    std::string_view own = view(from);
    const bool marked = !own.empty() && is_marker(own.back());
    if (marked) own.remove_suffix(1);  // the marker counts for this step only
    if (from != nullptr && (!marked || c->mm_return_address.length <= 0)) {
        set_vstring(&c->mm_mapped_return_address, own);
        put_option(c, 'i', view(c->mm_new_envelope_id));
        return;
    }
    copyvstring(&c->mm_mapped_return_address, &c->mm_return_address);
    if (c->mm_original_envelope_id.length > 0) {
        put_option(c, 'i', view(c->mm_original_envelope_id));
        return;
    }
    const bool smtp_source = c->mm_source_channel != nullptr && c->mm_source_channel->smtp != 0;
    if (!smtp_source || operation_type(c) == 1) put_option(c, 'i', view(c->mm_new_envelope_id));
}

char return_address_letter(int32_t submit_type) {
    switch (submit_type) {
        case mm_submit_send: return 'e';
        case mm_submit_saml: return 'a';
        case mm_submit_soml: return 'o';
        default: return 'm';
    }
}

}  // namespace

std::string_view original_address_type(const mm_address *a) {
    size_t n = sizeof(shortalfa);
    while (n > 0 && (a->original_address_type[n - 1] == ' ' || a->original_address_type[n - 1] == '\0')) --n;
    return {a->original_address_type, n};
}

namespace {

std::string_view original_type(const mm_address *a) { return original_address_type(a); }

// The message-log entry of one recipient written to the file.
void queue_log_entry(mm_context *c, const mm_address *a, const vstring &address, const vstring &summary) {
    const mm_channel *queue = c->mm_real_channel;
    vstring logged = address;
    if (queue != nullptr && (queue->localbehavior & 1) != 0 && view(address).find('@') == std::string_view::npos) {
        catchar(&logged, '@');
        catvstring(&logged, &queue->official_hostname);
    }
    vstring original = summary;  // log_queue_entry folds its type in place
    log_entry_type *e = log_queue_entry(c->mm_source_channel != nullptr ? c->mm_source_channel->chancode : nullptr,
                                        queue != nullptr ? queue->chancode : nullptr, 'E',
                                        &c->mm_mapped_return_address, &logged, &original,
                                        queue != nullptr ? queue->logging : FALSE, &c->mm_log_entries,
                                        &c->mm_log_vstrings);
    if (e == nullptr) return;
    if (c->mm_diagnostic.length > 0) copysegstring(&e->diag, &c->mm_log_vstrings, &c->mm_diagnostic);
    e->delivery_receipts = a->delivery_receipt;
}

}  // namespace
}  // namespace vorl::enqueue

using namespace vorl::enqueue;

extern "C" {

void mmc_message_envelope_begin(struct mm_context *c, mm_address *ptr) {
    if (c == nullptr) return;
    c->mm_line_buffer_flags = 0;
    envelope_time_and_flags(c);
    const mm_channel *dest = c->mm_destination_channel;
    if (c->mm_8bit && dest != nullptr && dest->eightbit != seven_only) put_option(c, '8', {});

    const vstringl *user = ptr != nullptr ? ptr->username : nullptr;
    put_option(c, 'u', user != nullptr ? view(user) : view(c->mm_username));
    if (c->mm_source_auth.length > 0) put_option(c, 'j', view(c->mm_source_auth));
    put_option(c, 'c', channel_name(c->mm_source_channel));
    if (c->mm_source_system.length > 0) put_option(c, 's', view(c->mm_source_system));

    envelope_identifier(c, ptr);

    static const char content_return[] = {'h', 'f', 's'};
    if (c->mm_content_return >= 1 && c->mm_content_return <= 3)
        put_option(c, 'n', std::string_view(&content_return[c->mm_content_return - 1], 1));
    if (c->mm_message_id.length > 0) put_option(c, 'h', view(c->mm_message_id));
    if (dest != nullptr && c->mm_real_channel != dest) put_option(c, 'd', channel_name(dest));
    if (ptr != nullptr && ptr->conversion_tag != nullptr) put_option(c, 'v', view(ptr->conversion_tag));

    mmc_map_return_address(c);
    mm_debug(c, 0, "  Envelope from: %.*s\n", c->mm_mapped_return_address.length, c->mm_mapped_return_address.body);
    put_option(c, return_address_letter(c->mm_submit_type), view(c->mm_mapped_return_address));
}

void mmc_message_envelope_recipient(struct mm_context *c, mm_address *ptr, int32_t previous_delivery_receipt,
                                    int32_t previous_delivery_flags, vstring *current_address, vstring *current_to,
                                    vstring *current_orig_to) {
    if (c == nullptr || ptr == nullptr) return;
    c->mm_line_buffer_flags = 0;
    if (mm_receipt_compare(previous_delivery_receipt, ptr->delivery_receipt, 0, FALSE) != 0)
        put_number(c, 'd', ptr->delivery_receipt / 4 * 4);
    if (previous_delivery_flags != ptr->delivery_flags) put_number(c, '*', ptr->delivery_flags);

    vstring summary{};
    if (ptr->original_address != nullptr) {
        const std::string_view original = view(ptr->original_address);
        const std::string_view type = original_type(ptr);
        mm_debug(c, 0, "  Original address: %.*s, type %.*s\n", static_cast<int>(original.size()), original.data(),
                 static_cast<int>(type.size()), type.data());
        if (!original.empty()) {
            put_option(c, 'j', type);
            put_line(c, "f;", original, kOriginalLineLimit);
        }
        catnchar(&summary, type.data(), static_cast<int32_t>(type.size()));
        if (!type.empty()) catchar(&summary, ';');
        catnchar(&summary, original.data(), static_cast<int32_t>(original.size()));
    }

    vstring address{};
    segcopystring(&address, &ptr->val);
    blank_line_breaks(address.body, address.length);
    put_line(c, {}, view(address));
    if (current_address != nullptr) copyvstring(current_address, &address);

    const bool first = current_to == nullptr || current_to->length == 0;
    if (current_to != nullptr) {
        if (first) copyvstring(current_to, &address);
        else current_to->length = -1;
    }
    if (current_orig_to != nullptr) {
        if (first) copyvstring(current_orig_to, &summary);
        else if (current_orig_to->length >= 0 && view(*current_orig_to) != view(summary)) current_orig_to->length = -1;
    }

    queue_log_entry(c, ptr, address, summary);
}

int32_t mm_receipt_compare(int32_t one, int32_t two, int32_t msg, boolean notaryseparate) {
    if (one == two) return 0;
    if (notaryseparate) msg = 3;
    int32_t a = one, b = two;
    switch (msg) {
        case 0: a = one / 4; b = two / 4; break;
        case 1: a = one & 3; b = two & 3; break;
        case 2: a = one & 1; b = two & 1; break;
        default: break;
    }
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // extern "C"
