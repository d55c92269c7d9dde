// mm_broadcast.cc - SEND, SAML and SOML submissions shown on the
// terminals of logged-in local users.
//
// Interface (enqueue/wtend_internal.h): broadcast.
//
// The local channel's recipients are taken in runs of like recipients
// (the file runs' comparison, hosts and hold flags left out).  For each
// run a short text is made once: the run's header instance (no Received
// line) written through the broadcast header options of
// VORL_TABLE:send_header.opt, an empty line, and the first body lines the
// streaming converter decodes (enclosed messages deleted), until 15 body
// lines are in or the text holds more than 799 characters.  Each logged-in
// recipient of the run gets "Message from <sender> <source system> at
// <date>" and that text on its terminals.  A SEND recipient is disposed of
// here whatever happens (sent, or failed into error_adr); SOML is disposed
// of when sent; SAML is always mailed as well.
//
// The sender's header and body go to a terminal: every control byte other
// than TAB, CR before LF, and LF is dropped from the text first (the C1
// controls too, in UTF-8 or as single bytes), so that no escape sequence
// of the sender reaches the terminal and no bare CR can write over the
// "Message from" line.
//
// Diagnostics: debug lines at the context's level; failures are the
// recipients' texts in error_adr with kinds send_system_error,
// send_unavailable_error and send_remote_error_.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/options.h"
#include "vorl/header/writer.h"
#include "vorl/os/time.h"
#include "vorl/os/user_notice.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kMostBodyLines = 15;
constexpr int32_t kMostCharacters = 799;
constexpr int32_t kLoggedIn = 1, kNotLocal = -2, kNoUser = 0;

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}
std::string_view view(const bigvstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, BIGVSTRING_CAPACITY))};
}

void set_text(vstring *v, std::string_view s) {
    const auto n = static_cast<int32_t>(std::min<size_t>(s.size(), VSTRING_CAPACITY));
    initstring(v, s.data(), n);
    v->body[n] = '\0';
}

std::string address_of(const mm_address *a) {
    vstring v{};
    segcopystring(&v, &a->val);
    return std::string(view(v));
}

// The local part of an address: the text before its last at sign outside
// quotes (the whole text when there is none).
std::string local_part(const std::string &address) {
    size_t at = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < address.size(); ++i) {
        if (address[i] == '\\' && quoted) ++i;
        else if (address[i] == '"') quoted = !quoted;
        else if (address[i] == '@' && !quoted) at = i;
    }
    return address.substr(0, at);
}

// The broadcast header options, read once per context (the defaults when
// the file cannot be read).
he_header_options *send_options(mm_context *c) {
    if (c->mm_send_header_options != nullptr) return c->mm_send_header_options;
    vstring file{};
    initstrings(&file, "VORL_TABLE:send_header.opt");
    if (he_read_options_file(&file, &c->mm_send_header_options) != RP_OK || c->mm_send_header_options == nullptr) {
        he_dispose_options(&c->mm_send_header_options);
        he_init_options(&c->mm_send_header_options);
    }
    return c->mm_send_header_options;
}

rp_replyval append_line(mm_context *c, const char *text, int32_t length, da_flags flags) {
    bigvstring line{};
    line.length = std::clamp<int32_t>(length, 0, BIGVSTRING_CAPACITY);
    if (line.length > 0) std::memcpy(line.body, text, static_cast<size_t>(line.length));
    return mm_send_line(c, &line, flags);
}

// Whether the channel's tree still stands: forcing blind copies, which
// the header instance may do, moves its recipients to the reprocessing
// list and frees the head.
bool tree_stands(const mm_context *c, const mm_address *head) {
    for (int32_t i = 1; i < c->mm_channel_addresses_count; ++i)
        if (c->mm_channel_addresses[i] == head) return true;
    return false;
}

// The text of one run into the context's body line: the header instance
// built from the run's first recipient, an empty line and the first
// decoded body lines.  False, nothing made, when the header instance
// refused the copy or took the channel's recipients away.
bool build_text(wtend_state *s, const mm_address *first, const mm_address *head) {
    mm_context *c = s->context;
    const mm_channel *dest = c->mm_destination_channel;
    (void)mmc_reset_line(c);
    c->mm_body_line.length = 0;
    c->mm_body_line_flags = 0;
    c->mm_send_line_count = 0;
    remember_characteristics(s, first);
    s->previous_delivery_flags = first->delivery_flags;
    he_header header;
    he_init_header(header);
    build_header_instance(header, false, false, s);
    if (!c->mm_fixup_result || !tree_stands(c, head)) {
        he_dispose_header(header);
        return false;
    }

    const bool analysed = s->plan != nullptr && s->plan->analysed;
    // Descriptions made for another walk of the message would be given
    // to the wrong parts: only those made with enclosed messages deleted.
    const bool same_walk = analysed && s->prev_da_message_handling == da_message_delete &&
                           s->prev_da_multipart_handling == s->use_da_multipart_handling;
    conversion_settings settings;
    settings.max_length = analysed ? dest->linelength : 0;
    settings.eightbit = dest->eightbit;
    settings.message_handling = da_message_delete;
    settings.multipart_handling = s->use_da_multipart_handling;
    settings.format = da_format_stream_decode;
    settings.describe = same_walk ? s->describe_first : nullptr;
    auto line_context = std::make_unique<da_line_context>();
    da_line_context *lc = line_context.get();
    const rp_replyval started = start_conversion(s, lc, header, settings);
    lc->hlinelength = dest->headerlinelength;
    lc->hlineincrement = dest->headerlineincrement;
    lc->hlabelalignment = dest->headerlabelalignment;

    bool header_written = false;
    const auto write_header = [&] {
        (void)he_write_aligned_header(header, 80, 20, 0, send_options(c), c, mm_send_line);
        (void)append_line(c, "", 0, 0);
        header_written = true;
    };
    int32_t body_lines = 0;
    for (rp_replyval r = started; r == RP_OK;) {
        bigvstring line{};
        da_flags flags = 0;
        r = next_converted_line(s, lc, settings, &line, &flags);
        if (r == RP_AOK) {
            if (!header_written) write_header();
            r = RP_OK;
            continue;
        }
        if (r != RP_OK) break;  // the end, or a failure: what was made is sent
        if (!header_written) write_header();
        if (body_lines >= kMostBodyLines || c->mm_body_line.length > kMostCharacters) break;
        const int32_t complete = c->mm_send_line_count;
        (void)mm_send_line(c, &line, flags);
        body_lines += c->mm_send_line_count - complete;
    }
    if (!header_written) write_header();
    da_line_end(lc);
    he_dispose_header(header);
    return true;
}

bool is_marker(char ch) { return ch == '^' || ch == '&' || ch == '*'; }

// The sender the terminal message names, into mm_mapped_return_address
// and mapped.
void map_sender(mm_context *c, const mm_address *a) {
    if (a->envelope_from == nullptr) {
        copyvstring(&c->mm_mapped_return_address, &c->mm_return_address);
    } else {
        std::string_view from = view(a->envelope_from->val);
        const bool marked = !from.empty() && is_marker(from.back());
        if (from.size() > 1 && marked && c->mm_return_address.length > 0) {
            copyvstring(&c->mm_mapped_return_address, &c->mm_return_address);
        } else {
            if (marked) from.remove_suffix(1);
            set_text(&c->mm_mapped_return_address, from);
        }
    }
    mmc_map_return_address(c);
}

// The length of the UTF-8 sequence at text[i] with its code point, 0 when
// none stands there.
size_t utf8_sequence(std::string_view text, size_t i, uint32_t *code) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    if (lead >= 0xc2 && lead <= 0xdf) n = 2;
    else if (lead >= 0xe0 && lead <= 0xef) n = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) n = 4;
    if (n == 0 || i + n > text.size()) return 0;
    uint32_t v = lead & (0x7fu >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return 0;
        v = v << 6 | (next & 0x3f);
    }
    const bool overlong = (n == 3 && v < 0x800) || (n == 4 && v < 0x10000);
    if (overlong || (v >= 0xd800 && v <= 0xdfff) || v > 0x10ffff) return 0;
    *code = v;
    return n;
}

// What a terminal may be given of a text: TAB, LF, CR before LF and the
// printable rest.  Left out: the other C0 controls and DEL, and the C1
// controls a terminal also acts on, as UTF-8 (U+0080 to U+009F) or as
// single bytes 0x80 to 0x9F outside a UTF-8 sequence.
std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch >= 0x80) {
            uint32_t code = 0;
            const size_t n = utf8_sequence(text, i, &code);
            if (n > 0) {
                if (code > 0x9f) out.append(text.substr(i, n));
                i += n - 1;
            } else if (ch > 0x9f) {
                out.push_back(static_cast<char>(ch));
            }
            continue;
        }
        const bool line_end = ch == '\n' || (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if ((ch < 0x20 && ch != '\t' && !line_end) || ch == 0x7f) continue;
        out.push_back(static_cast<char>(ch));
    }
    return out;
}

// "Message from ..." and the run's text on the recipient's terminals;
// the reason of a failure into reason.
bool send_to(wtend_state *s, const mm_address *a, const std::string &user, vstring *reason) {
    mm_context *c = s->context;
    // The message files' return address is the context's own.
    const vstring kept = c->mm_mapped_return_address;
    map_sender(c, a);
    std::string text = "Message from " + std::string(view(c->mm_mapped_return_address));
    c->mm_mapped_return_address = kept;
    if (c->mm_source_system.length > 0) text += " " + std::string(view(c->mm_source_system));
    vstring now{};
    os_catdatetime(&now);
    text += " at " + std::string(view(now)) + "\r\n";
    text += view(c->mm_body_line);
    const std::string safe = terminal_safe(text);
    auto message = std::make_unique<bigvstring>();
    message->length = static_cast<int32_t>(std::min<size_t>(safe.size(), BIGVSTRING_CAPACITY));
    std::memcpy(message->body, safe.data(), static_cast<size_t>(message->length));
    vstring name{};
    set_text(&name, user);
    return os_user_send(&name, message.get(), reason) != FALSE;
}

// A SEND recipient that could not be shown the message.
void fail_send(wtend_state *s, mm_address *a, wtend_error_t kind, const char *words, const std::string &tail) {
    const std::string address = address_of(a);
    const bool new_kind = kind != s->error_type || s->error_adr.length <= 0;
    add_failure(s, kind, (new_kind ? words : "") + address + tail);
    a->processed = 1;
}

void broadcast_to(wtend_state *s, mm_address *a) {
    mm_context *c = s->context;
    const bool send = c->mm_submit_type == mm_submit_send;
    const std::string user = local_part(address_of(a));
    vstring name{};
    set_text(&name, user);
    const int32_t on = os_user_logged_in(&name);
    mm_debug(c, 0, "  Broadcast to %.*s: %d\n", static_cast<int>(user.size()), user.data(), on);
    if (on == kLoggedIn) {
        vstring reason{};
        if (send_to(s, a, user, &reason)) {
            s->message_sent = TRUE;
            if (c->mm_submit_type != mm_submit_saml) a->processed = 1;
        } else if (send) {
            fail_send(s, a, send_unavailable_error, "unavailable user ", " (" + std::string(view(reason)) + ")");
        }
        return;
    }
    if (!send) return;  // SAML and SOML mail it
    if (on == kNotLocal) fail_send(s, a, send_remote_error_, "cannot broadcast to remote user ", "");
    else if (on == kNoUser) fail_send(s, a, send_unavailable_error, "unavailable user ", "");
    else fail_send(s, a, send_system_error, "system error locating user ", "");
}

mm_address *next_unprocessed(mm_address *a) {
    while (a != nullptr && a->processed != 0) a = a->link;
    return a;
}

}  // namespace

void broadcast(wtend_state *state, mm_address *head) {
    mm_context *c = state->context;
    if (head == nullptr || c->mm_destination_channel == nullptr) return;
    const mm_channel *real = c->mm_real_channel != nullptr ? c->mm_real_channel : c->mm_destination_channel;
    mm_address *first = next_unprocessed(head->link);
    while (first != nullptr) {
        mm_address *last = first;
        int32_t members = 1;
        for (mm_address *next = next_unprocessed(first->link);
             next != nullptr && joins_run(last, next, real, c->mm_destination_channel, members, false);
             next = next_unprocessed(next->link)) {
            last = next;
            ++members;
        }
        mm_address *after = last->link;
        mm_debug(c, 0, "  Broadcasting a run of %d recipients.\n", members);
        // A copy the header refuses is left to the write-out, which
        // fails it; recipients moved away are not this channel's now.
        if (!build_text(state, first, head)) break;
        for (mm_address *a = first; a != after; a = a->link)
            if (a->processed == 0) broadcast_to(state, a);
        first = next_unprocessed(after);
    }
    c->mm_body_line.length = 0;
}

}  // namespace vorl::enqueue
