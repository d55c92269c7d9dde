// mm_map_return_address.cc - return-address mapping: the envelope return
// address of a submission context (mm_mapped_return_address) replaced in
// place by its public form before it is written into a message file.
//
// Interface (vorl/enqueue/message_file.h): mmc_map_return_address.
//
// The steps, in this order, each only under its settings (REVERSE_ENVELOPE
// on, the destination channel's reverse switch, the bits of
// USE_REVERSE_DATABASE):
//   1. the reverse URL (REVERSE_URL) on a non-empty address, for a
//      destination channel: its first value becomes the address;
//   2. bit 2, for a destination channel: the reverse database, then the
//      "reverse" mapping (always with bit 32); a result flagged D is looked
//      up in the reverse database again;
//   3. for a destination channel: the rewrite rules, backward, as an
//      envelope address, with the grey and restricted-encoding flags of
//      the source and destination channels and the destination channel's
//      local alias standing as the context's for the call; an address the
//      rewriting refuses stays as it was (routing leaves no address then,
//      and an empty one would make the message's sender the null sender),
//      with the rewriting's reply left in the context;
//   4. bit 1, with no destination channel or one with reverse: the reverse
//      database and the mapping as in step 2; a mapping result flagged A
//      is recorded in the reverse database (key: the mapping probe; the
//      value dated when it has at most 211 characters) and one flagged F in
//      the forward database (key: the result; value: the address as it was
//      before this step, or the mapping's input with ">"), never replacing
//      an entry, unless the D lookup found the result.
// Database keys (bit 16) and mapping probes (bit 8) carry the rules
// channels in front, "source|destination|", the source left out with bit
// 128 (keys) or 256 (probes).  A single mailbox found in the database
// gives its route, local part and domain; any other value, and the value
// of step 2's D lookup, loses its parenthesised comments.  The prefix, the lookup, the entry writer and
// the reverse URL are those of header rewriting (src/address).
//
// The address goes into the message file's return-address line as it
// stands, so a value from the database, the mapping or the URL that holds
// CR, LF or NUL would end that line and forge the lines after it: such a
// value is ignored as if nothing had been found, with a debug line.
//
// Diagnostics: debug lines at the context's level above 1.  Nothing fails:
// whatever cannot be read, matched or stored leaves the address as it is;
// the rewriting of step 3 leaves its reply in the context.
#include <cstring>

#include "address/sender_rewrite_internal.h"
#include "enqueue/context_internal.h"
#include "util/charset.h"
#include "vorl/address/parse.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/os/time.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

using vorl::address::header_line_settings;
using vorl::enqueue::mm_debug;

int32_t len(const vstring &v) { return v.length < 0 ? 0 : v.length; }

bool has(const charset &flags, char c) { return vorl::charset_has(&flags, static_cast<unsigned char>(c)); }

bool has_either(const charset &flags, char c) { return has(flags, c) || has(flags, static_cast<char>(c + 32)); }

// False, with a debug line, when a found value holds CR, LF or NUL.
bool fit_for_envelope(const mm_context *context, const vstring &value) {
    const int32_t n = len(value);
    if (std::memchr(value.body, '\r', n) == nullptr && std::memchr(value.body, '\n', n) == nullptr &&
        std::memchr(value.body, '\0', n) == nullptr)
        return true;
    mm_debug(context, 1, "    Result ignored -- it holds CR, LF or NUL.\n");
    return false;
}

// The settings under which the shared routines of header rewriting work
// for the envelope: reverse translation asked for, backward, no
// identifier line.
header_line_settings settings_of(mm_context *context) {
    header_line_settings s{};
    s.context = context;
    s.debug = context->mm_context_debug;
    s.ids = false;
    s.reverse = true;
    s.backward = true;
    s.bits = mm_master_table->use_reverse_database;
    return s;
}

// The prefix of a database key (db true) or a mapping probe, then text.
void prefixed(const header_line_settings &s, bool db, const vstring &text, vstring *out) {
    vorl::address::channel_prefix(s, db, out);
    catvstring(out, &text);
}

// Looks key up in the reverse database: true with a value fit for the
// envelope in *value.
bool lookup(const header_line_settings &s, const vstring &key, vstring *value) {
    return vorl::address::reverse_lookup(s, key, value) == 1 && fit_for_envelope(s.context, *value);
}

// A database value as an address: the route, local part and domain of a
// single mailbox (when parse), else the value without its comments.
void value_address(const vstring &value, bool parse, vstring *address) {
    if (parse) {
        bigvstring text;
        biginitstring(&text, value.body, len(value));
        ap_address_list *list = ap_parse(&text, nullptr);
        const ap_mailbox *mbox = ap_addr_list_ref_to_mbox_ref(list);
        const bool single = mbox != nullptr;
        if (single) ap_mailbox_ref_to_vstring(address, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
        ap_dispose_address_list(list);
        if (single) return;
    }
    vstring comments;
    vorl::address::extract_comments(&value, address, &comments);
}

// The reverse database for *address (key: prefix with bit 16 + address);
// true when it gave a value, which replaces *address.
bool reverse_database_step(const header_line_settings &s, vstring *address) {
    vstring key, value;
    prefixed(s, true, *address, &key);
    if (!lookup(s, key, &value)) return false;
    value_address(value, true, address);
    return true;
}

bool have_reverse_mapping() { return mm_master_table->reverse_map_index > 0; }

// Applies the "reverse" mapping to probe with the input flags E and R:
// true when the result matched and is fit for the envelope (result and its
// flags out).
bool apply_reverse_mapping(mm_context *context, const vstring &probe, vstring *result, charset *flags) {
    mm_debug(context, 1, "  Applying reverse mapping to: %.*s\n", len(probe), probe.body);
    *flags = vorl::charset_of("ER");
    result->length = 0;
    mmc_apply_mapping(context, &probe, mm_master_table->reverse_map_index, result, flags);
    if (!vorl::address::mapping_matched(*flags)) {
        mm_debug(context, 1, "    No match.\n");
        return false;
    }
    return fit_for_envelope(context, *result);
}

// Step 1: the reverse URL.
void url_step(const header_line_settings &s, vstring *address) {
    vstring found;
    copyvstring(&found, address);
    vorl::address::reverse_url(s, &found);
    if (found.length != address->length || std::memcmp(found.body, address->body, len(found)) != 0) {
        if (fit_for_envelope(s.context, found)) copyvstring(address, &found);
    }
}

// Step 2: the reverse database and mapping for the destination.
void destination_step(const header_line_settings &s, vstring *address) {
    const bool found = reverse_database_step(s, address);
    if ((found && !(s.bits & MM_REVERSE_MAP_ALWAYS)) || !have_reverse_mapping()) return;
    vstring probe, result, value;
    charset flags;
    prefixed(s, false, *address, &probe);
    if (!apply_reverse_mapping(s.context, probe, &result, &flags)) return;
    copyvstring(address, &result);
    if (has_either(flags, 'D') && lookup(s, *address, &value)) value_address(value, false, address);
}

// Step 3: the rewrite rules for the destination.
void rewrite_step(mm_context *context, vstring *address) {
    const mm_channel *source = context->mm_source_channel;
    const mm_channel *destination = context->mm_destination_channel;
    const int32_t grey = (source != nullptr ? source->grey : 0) + 2 * destination->grey;
    const int32_t restricted = (source != nullptr && source->restricted_encoding == 1 ? 1 : 0) +
                               (destination->restricted_encoding == 1 ? 2 : 0);
    vstring saved_alias;
    copyvstring(&saved_alias, &context->mm_local_alias);
    mm_get_pool_string(&context->mm_local_alias, destination->local_alias);
    vstring rewritten, name, mailbox, route1, route2;
    copyvstring(&rewritten, address);
    if (mmc_parse_address(context, &rewritten, &name, &mailbox, &route1, &route2, TRUE, TRUE, grey, restricted) !=
        nullptr)
        copyvstring(address, &rewritten);
    copyvstring(&context->mm_local_alias, &saved_alias);
}

// Step 4: the reverse database and mapping for the envelope, with the
// entries the mapping asks for.
void envelope_step(const header_line_settings &s, vstring *address) {
    vstring before, forward;
    copyvstring(&before, address);
    const bool found = reverse_database_step(s, address);
    if ((found && !(s.bits & MM_REVERSE_MAP_ALWAYS)) || !have_reverse_mapping()) return;
    copyvstring(&forward, address);
    vstring probe, result, value;
    charset flags;
    prefixed(s, false, *address, &probe);
    if (!apply_reverse_mapping(s.context, probe, &result, &flags)) return;
    copyvstring(address, &result);
    if (!has(flags, '>')) copyvstring(&forward, &before);
    if (has_either(flags, 'D') && lookup(s, *address, &value)) {
        value_address(value, true, address);
        return;
    }
    if (has_either(flags, 'A')) {
        vstring date;
        date.length = 0;
        date.body[0] = '\0';
        os_catdatetime(&date);
        vorl::address::add_database_entry(s, reverse_database, probe, *address, date);
    }
    if (has_either(flags, 'F')) {
        vstring undated;
        undated.length = 0;
        vorl::address::add_database_entry(s, forward_database, *address, forward, undated);
    }
}

}  // namespace

void mmc_map_return_address(struct mm_context *context) {
    if (context == nullptr || mm_master_table == nullptr) return;
    vstring *address = &context->mm_mapped_return_address;
    const mm_channel *destination = context->mm_destination_channel;
    const header_line_settings s = settings_of(context);
    const bool reverse_envelope = mm_master_table->reverse_envelope != 0;
    const bool for_destination = destination != nullptr && destination->reverse && reverse_envelope;
    if (for_destination && address->length > 0 && mm_master_table->reverse_url.length > 0) url_step(s, address);
    if (for_destination && (s.bits & MM_REVERSE_BEFORE)) destination_step(s, address);
    if (destination != nullptr) rewrite_step(context, address);
    if ((destination == nullptr || destination->reverse) && reverse_envelope && (s.bits & MM_REVERSE_AFTER))
        envelope_step(s, address);
}
