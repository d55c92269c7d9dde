// sender_rewrite_internal.h - what the two halves of header address
// rewriting share: the settings of one line, the state of one mailbox and
// the reverse translations (mm_reverse_translate.cc) that the line's
// mailbox walk (mm_sender_rewrite.cc) calls.  The envelope's return-address
// mapping (src/enqueue/mm_map_return_address.cc) uses the prefix, the
// lookup, the entry writer and the reverse URL with settings of its own.
#ifndef VORL_SRC_ADDRESS_SENDER_REWRITE_INTERNAL_H
#define VORL_SRC_ADDRESS_SENDER_REWRITE_INTERNAL_H

#include <cstdint>

#include "vorl/address/parse.h"
#include "vorl/base.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/types.h"

struct mm_context;

namespace vorl::address {

// The settings of one header line that the translations read.
struct header_line_settings {
    mm_context *context;  // may be null
    int32_t debug;
    bool ids;             // a line of message identifiers
    bool reverse;         // the reverse translations are asked for
    bool backward;        // rewriting toward the origin
    int32_t bits;         // use_reverse_database
};

// The state of one mailbox between the steps.
struct mailbox_state {
    charset flags{};          // mapping flags: B, R or F, I and the stage digits
    vstring incoming_name{};  // the display name kept before rewriting (empty: none)
    bool have_incoming_name = false;
    vstring comments{};       // comments split off a database result
    vstring forward{};        // the forward value
    bool forward_comment = false;  // write the forward value as a comment
    bool removed = false;     // an empty translation dropped the mailbox
};

// How a translation step ended.
enum class translation { unchanged, translated, removed };

// The channel prefix of a database key (db true) or of a mapping input.
void channel_prefix(const header_line_settings &s, bool db, vstring *prefix);

// Whether a mapping result's flags mean that it matched (Y or T, any case).
bool mapping_matched(const charset &flags);

// Splits a database result into its address and its comments (the
// parenthesised parts, with their parentheses, joined by blanks).
void extract_comments(const vstring *result, vstring *address, vstring *comments);

// One reverse database lookup of key with its debug lines: 1 matched
// (value in *result), 0 no entry, -1 no database, -2 the access failed.
int reverse_lookup(const header_line_settings &s, const vstring &key, vstring *result);

// Adds one entry to the reverse or forward database (db) without creating
// the database or replacing an entry, and reports the outcome in the debug
// output.  The value stored is value, followed by " (", date and ")" when
// value has at most 211 characters and date is not empty.
void add_database_entry(const header_line_settings &s, os_databases db, const vstring &key, const vstring &value,
                        const vstring &date);

// The display name text of a mailbox's phrase: RFC 2047 encoded words in
// the context's header character set when it holds 8-bit bytes, then
// quoted as a phrase; empty when the mailbox has none.
void phrase_of(mm_context *context, const ap_mailbox *mbox, vstring *name);

// The translation before rewriting: *text receives the translated address
// when the result is translated; state keeps the incoming name.
translation reverse_before(const header_line_settings &s, const ap_mailbox *mbox, vstring *text,
                           mailbox_state *state);

// The reverse URL on the rewritten address (changed in place).
void reverse_url(const header_line_settings &s, vstring *address);

// The translation after rewriting on the address (changed in place); a
// parsed match may give a display name.
translation reverse_after(const header_line_settings &s, vstring *address, vstring *display_name,
                          mailbox_state *state);

}  // namespace vorl::address

#endif
