// mm_received.cc - the Received line of this hop, at the top of the header
// of each copy a submission writes.
//
// Interface (enqueue/wtend_internal.h): build_received (header, state).
//
// The line says where the message came from, which host took it, with
// which version and protocol, under which identifier, for which recipient
// and when:
//   from SOURCE by HOST (VERSION) with PROTOCOL id <UNIQUE@IDHOST>
//     (original mail from RETURN-ADDRESS) for RECIPIENT (ORCPT XTEXT); DATE
// HOST is RECEIVED_DOMAIN, else the local channel's official host name;
// IDHOST is ID_DOMAIN, else the same; VERSION is RECEIVED_VERSION, else
// the library's own banner.  "with" needs a protocol; the original sender
// needs recipients that carry an envelope From of their own, their
// Received-from setting and a return address, whose parentheses and
// backslashes are escaped inside its comment.  The recipient and its
// original recipient are named only when the test channel (the
// destination channel, or the reprocess channel without one) has
// receivedfor and the copy's recipients allow it: the recipient, when the
// copy has exactly one, without its source route and with a host added to
// a bare local part; the original recipient the copy's recipients share,
// when it differs from the recipient, as xtext.  Every byte with the top bit set is written as "$",
// the hexadecimal digit of its low four bits, then that of its high four.
//
// The line is one field of at most 8192 characters, marked with lvalu 0 so
// that the next copy of the same run finds and replaces it; lines that
// came with the message keep another value and stay below it.  A context
// that keeps its recipients' order, or has no source system, gets no line.
//
// Diagnostics: none.  Nothing fails: missing values leave their pieces
// out, an original recipient that does not parse leaves out its comment,
// and over-long values are cut.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/wtend_internal.h"
#include "vorl/address/parse.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/os/eight_bit.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"
#include "vorl/util/xtext.h"

namespace {

// The banner that stands for the version when RECEIVED_VERSION is empty.
constexpr std::string_view kBanner = "VORL " VORL_VERSION_TEXT;

constexpr std::string_view kRfc822 = "rfc822;";

// The margins that leave room for what follows the recipient and the
// original recipient ("; " and the date always comes last).
constexpr int32_t kForRoom = 8186;
constexpr int32_t kOrcptRoom = 8182;

// The text of a counted string (its body holds the capacity and two more).
template <class S>
std::string_view view(const S &s) {
    const int32_t capacity = static_cast<int32_t>(sizeof s.body) - 2;
    return std::string_view(s.body, static_cast<size_t>(std::clamp<int32_t>(s.length, 0, capacity)));
}

// Appends text, stopping silently at the capacity.
void add(bigvstring *value, std::string_view text) {
    const int32_t room = BIGVSTRING_CAPACITY - value->length;
    const int32_t n = std::min<int32_t>(room, static_cast<int32_t>(text.size()));
    std::memcpy(value->body + value->length, text.data(), static_cast<size_t>(n));
    value->length += n;
    value->body[value->length] = '\0';
}

// Appends text inside a comment, each parenthesis and backslash escaped
// with a backslash, so that an address whose quoted local part holds one
// cannot end the comment early.
void add_commented(bigvstring *value, std::string_view text) {
    for (char ch : text) {
        if (ch == '(' || ch == ')' || ch == '\\') add(value, "\\");
        add(value, std::string_view(&ch, 1));
    }
}

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_case(static_cast<unsigned char>(a[i])) != lower_case(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view local_host() {
    return mm_local_channel != nullptr ? view(mm_local_channel->official_hostname) : std::string_view();
}

// An option's text, or the local channel's official host name when empty.
std::string_view host_or_local(const vstring &option) {
    return option.length > 0 ? view(option) : local_host();
}

// The channel whose receivedfor keyword decides whether the recipient is
// named.
const mm_channel *test_channel(const mm_context *context) {
    if (context->mm_destination_channel != nullptr) return context->mm_destination_channel;
    return channel_index_to_ptr(mm_master_table->reprocess_channel_index);
}

// The recipient as the line names it: a leading source route ("@a,@b:")
// left out, and a bare local part given an at sign and a host (the test
// channel's when its official host name holds a dot, else the local one).
std::string named_recipient(std::string_view to, const mm_channel *test) {
    if (!to.empty() && to.front() == '@') {
        const size_t stop = to.find_first_of(":\"");
        if (stop != std::string_view::npos && to[stop] == ':') to.remove_prefix(stop + 1);
    }
    std::string out(to);
    if (out.find('@') == std::string::npos) {
        const std::string_view own = view(test->official_hostname);
        out += '@';
        out += own.find('.') != std::string_view::npos ? own : local_host();
    }
    return out;
}

// The text of the ORCPT comment before its encoding, with whether there is
// one: of an rfc822 original recipient (*rfc822 set) only its mailbox's
// local part and domain, and only when they name another mailbox than the
// recipient; any other type as it stands.
bool orcpt_text(const wtend_state &state, vstring *text, bool *rfc822) {
    const std::string_view orig = view(state.current_orig_to);
    *rfc822 = same_nocase(orig.substr(0, kRfc822.size()), kRfc822);
    if (!*rfc822) {
        copyvstring(text, &state.current_orig_to);
        return true;
    }
    const std::string_view rest = orig.substr(kRfc822.size());
    bigvstring list_text;
    biginitstring(&list_text, rest.data(), static_cast<int32_t>(rest.size()));
    ap_address_list *list = ap_parse(&list_text, nullptr);
    const ap_mailbox *mbox = ap_addr_list_ref_to_mbox_ref(list);
    bool differs = false;
    if (mbox != nullptr) {
        ap_mailbox_ref_to_vstring(text, mbox, FALSE, AP_PART_LOCAL | AP_PART_DOMAIN);
        differs = !same_nocase(view(*text), view(state.current_to));
    }
    ap_dispose_address_list(list);
    return differs;
}

// The ORCPT comment's xtext ("rfc822;" and the encoded mailbox, or the
// encoded text of another type), or false when there is none.  The whole
// stays within the 252 characters of the encoding.
bool orcpt_xtext(const wtend_state &state, vstring *xtext) {
    if (state.current_orig_to.length <= 0) return false;
    vstring text;
    bool rfc822 = false;
    if (!orcpt_text(state, &text, &rfc822)) return false;
    if (!rfc822) return encode_xtext(xtext, &text, VSTRING_CAPACITY, 1) != FALSE;
    vstring encoded;
    if (!encode_xtext(&encoded, &text, VSTRING_CAPACITY - static_cast<int32_t>(kRfc822.size()), 1)) return false;
    initstring(xtext, kRfc822.data(), static_cast<int32_t>(kRfc822.size()));
    catvstring(xtext, &encoded);
    return true;
}

// Where the message came from: source, host, version, protocol,
// identifier and the original sender.
void add_origin(const wtend_state &state, bigvstring *value) {
    const mm_context &c = *state.context;
    const mm_master_record &m = *mm_master_table;
    add(value, "from ");
    add(value, view(c.mm_source_system));
    add(value, " by ");
    add(value, host_or_local(m.received_domain));
    add(value, " (");
    add(value, m.received_version.length > 0 ? view(m.received_version) : kBanner);
    add(value, ")");
    if (c.mm_source_protocol.length > 0) {
        add(value, " with ");
        add(value, view(c.mm_source_protocol));
    }
    add(value, " id <");
    add(value, view(c.mm_session_unique_id));
    add(value, "@");
    add(value, host_or_local(m.id_domain));
    add(value, ">");
    if (state.previous_envelope_from != nullptr && state.current_receivedfrom && c.mm_return_address.length > 0) {
        add(value, " (original mail from ");
        add_commented(value, view(c.mm_return_address));
        add(value, ")");
    }
}

// For whom: the recipient of a copy of one recipient, and the original
// recipient the copy's recipients share, each only when it leaves room for
// the date.
void add_recipient(const wtend_state &state, int32_t date_piece, bigvstring *value) {
    const mm_channel *test = test_channel(state.context);
    if (test == nullptr || !test->receivedfor || !state.current_receivedfor) return;
    if (state.current_to.length > 0) {
        const std::string to = named_recipient(view(state.current_to), test);
        if (value->length + static_cast<int32_t>(to.size()) + date_piece <= kForRoom) {
            add(value, " for ");
            add(value, to);
        }
    }
    vstring xtext;
    if (orcpt_xtext(state, &xtext) && value->length + xtext.length + date_piece <= kOrcptRoom) {
        add(value, " (ORCPT ");
        add(value, view(xtext));
        add(value, ")");
    }
}

// Takes this run's line of an earlier copy off the top of the header.
void drop_own_line(he_header header) {
    he_line_buffer *first = header[he_received];
    if (first == nullptr || first->lvalu != 0) return;
    he_unweave_line(first, header);
    he_dispose_line(&header[he_received]);
}

}  // namespace

namespace vorl::enqueue {

void build_received(he_header header, wtend_state *state) {
    if (state == nullptr || state->context == nullptr || mm_master_table == nullptr) return;
    const mm_context &c = *state->context;
    if (c.mm_keep_order || c.mm_source_system.length <= 0) return;
    drop_own_line(header);

    vstring date;
    initstrings(&date, "");
    os_catdatetime(&date);
    const int32_t date_piece = 2 + date.length;

    bigvstring value;
    biginitstrings(&value, "");
    add_origin(*state, &value);
    add_recipient(*state, date_piece, &value);
    add(&value, "; ");
    add(&value, view(date));
    bigcheck_for_8bit(&value, nullptr, '$');

    he_line_buffer *before = header[he_received];
    he_add_bigvstring_header(&value, he_received, he_received, FALSE, nullptr, header);
    if (header[he_received] != before) header[he_received]->lvalu = 0;
}

}  // namespace vorl::enqueue
