// mm_reverse_translate.cc - the reverse translations of header address
// rewriting: the reverse database, the REVERSE mapping and the reverse URL,
// before and after the rewrite rules, and the reverse and forward database
// entries that a mapping result asks for.
//
// Interface (sender_rewrite_internal.h): channel_prefix, mapping_matched,
// extract_comments, phrase_of, reverse_lookup, add_database_entry,
// reverse_before, reverse_url, reverse_after.  The envelope's
// return-address mapping (src/enqueue) uses the lookup, the entry writer,
// the prefix and the reverse URL as well.
//
// Mapping flags: B always, R backward or F forward, I on identifier lines,
// and the digits of the stages reached, added as each stage begins or
// succeeds (0 translation before rewriting begun, 1 its database match, 2
// its mapping applied, 3 that matched, 4 the database consulted with a
// mapping result, 5 that matched, 6 translation after rewriting begun, 7
// its database match, 8 its mapping applied).  A result matched when its
// flags hold Y or T in either case.
//
// Database entries are added without creating the database and without
// replacing an entry.  The value gets " (", the date and time in RFC 822
// form and ")" when it has at most 211 characters (header rewriting dates
// the reverse and the forward entries alike).  A write refused with
// "cannot be opened" on a database whose data file can still be read (a
// file the process may read but not write) is reported as a failed put,
// not as a missing database.
//
// Diagnostics: debug lines only (at the line's debug level 2 and up, the
// text before rewriting at 3); failures leave the address as it stood.
#include <cstring>
#include <ctime>
#include <string_view>

#include "address/ap_internal.h"
#include "address/sender_rewrite_internal.h"
#include "util/charset.h"
#include "vorl/address/route.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/dates.h"
#include "vorl/header/encoded_words.h"
#include "vorl/os/time.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace vorl::address {
namespace {

constexpr int32_t kDateSuffixLimit = 211;

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)};
}

int32_t len(const vstring &v) { return v.length < 0 ? 0 : v.length; }

bool has(const charset &f, char c) { return charset_has(&f, static_cast<unsigned char>(c)); }

void add(charset *f, char c) { charset_add(f, static_cast<unsigned char>(c)); }

// The prefixed text: prefix then text, cut at 252.
void prefixed(const header_line_settings &s, bool db, const vstring &text, vstring *out) {
    channel_prefix(s, db, out);
    catvstring(out, &text);
}

// Applies the REVERSE mapping to input with the mailbox's flags; true when
// the result matched (result and its flags out).
bool map_reverse(const header_line_settings &s, const vstring &input, const mailbox_state &state, vstring *result,
                 charset *result_flags) {
    *result_flags = state.flags;
    mmc_apply_mapping(s.context, &input, mm_master_table->reverse_map_index, result, result_flags);
    return mapping_matched(*result_flags);
}

bool have_reverse_mapping() { return mm_master_table != nullptr && mm_master_table->reverse_map_index > 0; }

// The current date and time in RFC 822 form (empty when the clock fails).
void current_date(vstring *out) {
    out->length = 0;
    out->body[0] = '\0';
    const time_t now = time(nullptr);
    struct tm tm{};
    if (localtime_r(&now, &tm) == nullptr) return;
    time_vector tv{};
    tv.year = static_cast<uint16_t>(tm.tm_year + 1900);
    tv.month = static_cast<uint16_t>(tm.tm_mon + 1);
    tv.day = static_cast<uint16_t>(tm.tm_mday);
    tv.hour = static_cast<uint16_t>(tm.tm_hour);
    tv.minute = static_cast<uint16_t>(tm.tm_min);
    tv.second = static_cast<uint16_t>(tm.tm_sec);
    tv.zone = static_cast<int16_t>(tm.tm_gmtoff / 60);
    tv.valid = TRUE;
    bigvstring text;
    text.length = 0;
    vstring none;
    none.length = 0;
    if (he_encode_datetime(&tv, &text, TRUE, TRUE, &none)) initstring(out, text.body, text.length);
}

// Adds one entry to the reverse or forward database, dated in RFC 822 form.
void add_entry(const header_line_settings &s, os_databases db, const vstring &key, const vstring &value) {
    vstring date;
    current_date(&date);
    add_database_entry(s, db, key, value, date);
}

// The display name of the first mailbox of a parsed text, and its
// rendered address; false when the text does not parse.
bool reparse(mm_context *context, const vstring &text, vstring *address, vstring *name) {
    bigvstring big;
    biginitstring(&big, text.body, len(text));
    ap_address_list *list = ap_parse(&big, nullptr);
    const ap_mailbox *mbox = ap_addr_list_ref_to_mbox_first(list);
    const bool ok = mbox != nullptr;
    if (ok) {
        ap_mailbox_ref_to_vstring(address, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
        phrase_of(context, mbox, name);
    }
    ap_dispose_address_list(list);
    return ok;
}

}  // namespace

int reverse_lookup(const header_line_settings &s, const vstring &key, vstring *result) {
    if (s.debug >= 2) ap_debug_line("  Applying reverse database to: %.*s\n", len(key), key.body);
    vstring name;
    copyvstring(&name, &key);
    os_status_bits bits = 0;
    os_search_context cursor;
    std::memset(cursor, '0', sizeof cursor);
    result->length = 0;
    const int rc = os_search_database(reverse_database, &name, result, &bits, search_first, cursor);
    if (s.debug >= 2) {
        if (rc == 1)
            ap_debug_line("    Matched, result is: %.*s\n", len(*result), result->body);
        else if (rc == 0)
            ap_debug_line("    No match -- no such entry.\n");
        else if (rc == -1)
            ap_debug_line("    No match -- reverse database does not exist.\n");
        else
            ap_debug_line("    No match -- reverse database access failure.\n");
    }
    return rc == 1 ? 1 : rc < 0 ? (rc == -1 ? -1 : -2) : 0;
}

void add_database_entry(const header_line_settings &s, os_databases db, const vstring &key, const vstring &value,
                        const vstring &date) {
    const bool reverse = db == reverse_database;
    vstring stored;
    copyvstring(&stored, &value);
    if (len(value) <= kDateSuffixLimit && date.length > 0) {
        catvstrings(&stored, " (");
        catvstring(&stored, &date);
        catvstrings(&stored, ")");
    }
    if (s.debug >= 2)
        ap_debug_line(reverse ? "  Adding reverse database entry: %.*s -> %.*s\n"
                              : "  Adding forward database entry: %.*s -> %.*s\n",
                      len(key), key.body, len(stored), stored.body);
    int rc = os_make_database_entry(db, &key, &stored, FALSE, 0, FALSE, 0);
    if (rc == -1) {
        // Cannot be opened for update: a database that can still be read
        // is there, and it is the write that failed.
        vstring name, found;
        copyvstring(&name, &key);
        os_status_bits bits = 0;
        os_search_context cursor;
        std::memset(cursor, '0', sizeof cursor);
        if (os_search_database(db, &name, &found, &bits, search_first, cursor) >= 0) rc = -3;
    }
    if (s.debug < 2) return;
    const char *what = reverse ? "reverse" : "forward";
    const char *title = reverse ? "Reverse" : "Forward";
    if (rc == 1)
        ap_debug_line("    %s database updated.\n", title);
    else if (rc == 0)
        ap_debug_line("    No %s update -- entry does not fit.\n", what);
    else if (rc == -2)
        ap_debug_line("    No %s update -- record already exists.\n", what);
    else if (rc == -1)
        ap_debug_line("    No %s update -- database does not exist.\n", what);
    else
        ap_debug_line("    No %s update -- put operation failed.\n", what);
}

void channel_prefix(const header_line_settings &s, bool db, vstring *prefix) {
    prefix->length = 0;
    prefix->body[0] = '\0';
    if (s.context == nullptr || !(s.bits & (db ? MM_REVERSE_DB_CHANNELS : MM_REVERSE_MAP_CHANNELS))) return;
    const bool no_source = s.bits & (db ? MM_REVERSE_DB_NO_SOURCE : MM_REVERSE_MAP_NO_SOURCE);
    if (!no_source && s.context->mm_source_rules_channel.length > 0) {
        catvstring(prefix, &s.context->mm_source_rules_channel);
        catchar(prefix, '|');
    }
    if (s.context->mm_destination_rules_channel.length > 0) {
        catvstring(prefix, &s.context->mm_destination_rules_channel);
        catchar(prefix, '|');
    }
}

bool mapping_matched(const charset &flags) {
    return has(flags, 'Y') || has(flags, 'y') || has(flags, 'T') || has(flags, 't');
}

void extract_comments(const vstring *result, vstring *address, vstring *comments) {
    vstring a, c;
    a.length = c.length = 0;
    const std::string_view t = view(*result);
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char ch = t[i];
        if (depth == 0 && !quoted && ch == '(') {
            if (c.length > 0) catchar(&c, ' ');
            depth = 1;
            catchar(&c, ch);
            continue;
        }
        if (depth > 0) {
            catchar(&c, ch);
            if (ch == '\\' && i + 1 < t.size()) catchar(&c, t[++i]);
            else if (ch == '(') ++depth;
            else if (ch == ')') --depth;
            continue;
        }
        catchar(&a, ch);
        if (ch == '\\' && i + 1 < t.size()) catchar(&a, t[++i]);
        else if (ch == '"') quoted = !quoted;
    }
    if (depth > 0) catchar(&c, ')');  // an unclosed comment is closed
    // Blanks around the address go.
    int32_t from = 0, to = a.length;
    while (from < to && (a.body[from] == ' ' || a.body[from] == '\t')) ++from;
    while (to > from && (a.body[to - 1] == ' ' || a.body[to - 1] == '\t')) --to;
    initstring(address, a.body + from, to - from);
    copyvstring(comments, &c);
}

void phrase_of(mm_context *context, const ap_mailbox *mbox, vstring *name) {
    name->length = 0;
    name->body[0] = '\0';
    if (mbox == nullptr || mbox->kind != ap_full_kind || mbox->un.name.length <= 0) return;
    vstring raw;
    segcopystring(&raw, &mbox->un.name);
    bool eight = false;
    for (char ch : view(raw)) eight = eight || (static_cast<unsigned char>(ch) & 0x80) != 0;
    if (eight) {
        vstring charset8, language;
        initstrings(&charset8, "UNKNOWN");
        language.length = 0;
        if (context != nullptr) {
            if (context->mm_header_charset8.length > 0) copyvstring(&charset8, &context->mm_header_charset8);
            copyvstring(&language, &context->mm_language);
        }
        he_encode_vstring(&raw, &raw, &charset8, &language, TRUE);
    }
    ap_make_quotedstring(name, &raw, 0);
}

translation reverse_before(const header_line_settings &s, const ap_mailbox *mbox, vstring *text,
                           mailbox_state *state) {
    if (s.ids || !s.reverse || !(s.bits & MM_REVERSE_BEFORE) || !(s.backward || (s.bits & MM_REVERSE_FORWARD)))
        return translation::unchanged;
    add(&state->flags, '0');
    vstring address;
    ap_mailbox_ref_to_vstring(&address, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
    if (s.debug >= 3) ap_debug_line("  Reverse before rewriting: %.*s\n", len(address), address.body);
    phrase_of(s.context, mbox, &state->incoming_name);
    state->have_incoming_name = state->incoming_name.length > 0;

    bool matched = false;
    vstring key, value, result;
    prefixed(s, true, address, &key);
    if (reverse_lookup(s, key, &value) == 1) {
        matched = true;
        add(&state->flags, '1');
        extract_comments(&value, &result, &state->comments);
        if (result.length == 0) return translation::removed;
    }
    if ((!matched || (s.bits & MM_REVERSE_MAP_ALWAYS)) && have_reverse_mapping()) {
        vstring input, mapped;
        prefixed(s, false, address, &input);
        if (s.debug >= 2) ap_debug_line("  Applying reverse mapping to: %.*s\n", len(input), input.body);
        add(&state->flags, '2');
        charset rf;
        if (map_reverse(s, input, *state, &mapped, &rf)) {
            add(&state->flags, '3');
            matched = true;
            if (mapped.length == 0) return translation::removed;
            copyvstring(&result, &mapped);
            state->comments.length = 0;
            if (has(rf, 'D')) {
                add(&state->flags, '4');
                prefixed(s, true, mapped, &key);
                if (reverse_lookup(s, key, &value) == 1) {
                    add(&state->flags, '5');
                    extract_comments(&value, &result, &state->comments);
                    if (result.length == 0) return translation::removed;
                }
            }
        } else if (s.debug >= 2) {
            ap_debug_line("    No match.\n");
        }
    }
    if (!matched) return translation::unchanged;
    copyvstring(text, &result);
    return translation::translated;
}

void reverse_url(const header_line_settings &s, vstring *address) {
    if (!s.reverse || (s.ids && !(s.bits & MM_REVERSE_IDS)) || !(s.backward || (s.bits & MM_REVERSE_FORWARD)) ||
        mm_master_table == nullptr || mm_master_table->reverse_url.length <= 0)
        return;
    const vstring &pattern = mm_master_table->reverse_url;
    if (s.debug >= 2)
        ap_debug_line("  Applying reverse URL pattern %.*s to: %.*s\n", len(pattern), pattern.body, len(*address),
                      address->body);
    vstring url, mbox, subaddress;
    copyvstring(&url, &pattern);
    mbox.length = subaddress.length = 0;
    const mm_channel *channel = s.context != nullptr ? s.context->mm_destination_channel : nullptr;
    if (mm_determine_url(channel, 3, address, &mbox, &subaddress, &url) != 1 || url.length <= 0) {
        if (s.debug >= 2) ap_debug_line("  URL generation failed\n");
        return;
    }
    if (s.debug >= 2) ap_debug_line("  Resulting URL: %.*s\n", len(url), url.body);
    int32_t uind = 0;
    bool resolved = false;
    bigvstring line;
    line.length = 0;
    if (mmc_open_url(s.context, &uind, &url, 0) == 1) {
        resolved = mmc_read_url(uind, &line) == 1 && line.length > 0;
        mmc_close_url(uind, mm_url_same);
    }
    if (!resolved) {
        if (s.debug >= 2) ap_debug_line("  URL resolution failed\n");
        return;
    }
    initstring(address, line.body, line.length > VSTRING_CAPACITY ? VSTRING_CAPACITY : line.length);
    if (s.debug >= 2) ap_debug_line("  URL resolution returned: %.*s\n", len(*address), address->body);
}

translation reverse_after(const header_line_settings &s, vstring *address, vstring *display_name,
                          mailbox_state *state) {
    if (!s.reverse || (s.ids && !(s.bits & MM_REVERSE_IDS)) || !(s.backward || (s.bits & MM_REVERSE_FORWARD)) ||
        !(s.bits & MM_REVERSE_AFTER))
        return translation::unchanged;
    add(&state->flags, '6');
    vstring before, db_key, value, result;
    copyvstring(&before, address);
    prefixed(s, true, *address, &db_key);
    bool matched = false;
    if (!s.ids && reverse_lookup(s, db_key, &value) == 1) {
        matched = true;
        add(&state->flags, '7');
        vstring name;
        name.length = 0;
        if ((s.bits & MM_REVERSE_REPARSE_NAME) && value.length > 0 && reparse(s.context, value, &result, &name)) {
            if (name.length > 0) copyvstring(display_name, &name);
        } else {
            extract_comments(&value, &result, &state->comments);
        }
        if (result.length == 0) return translation::removed;
    }
    bool map_matched = false;
    charset rf;
    charset_clear(&rf);
    vstring input;
    input.length = 0;
    if ((!matched || (s.bits & MM_REVERSE_MAP_ALWAYS)) && have_reverse_mapping()) {
        vstring mapped;
        prefixed(s, false, *address, &input);
        if (s.debug >= 2) ap_debug_line("  Applying reverse mapping to: %.*s\n", len(input), input.body);
        add(&state->flags, '8');
        if (map_reverse(s, input, *state, &mapped, &rf)) {
            map_matched = true;
            if (mapped.length == 0) return translation::removed;
            copyvstring(&result, &mapped);
            state->comments.length = 0;
        } else if (s.debug >= 2) {
            ap_debug_line("    No match.\n");
        }
    }
    if (!matched && !map_matched) return translation::unchanged;
    if (map_matched) {
        copyvstring(&state->forward, has(rf, '>') ? &input : &before);
        state->forward_comment = has(rf, '(');
        bool second = false;
        if (has(rf, 'D')) {
            add(&state->flags, '4');
            vstring key;
            prefixed(s, true, result, &key);
            if (reverse_lookup(s, key, &value) == 1) {
                add(&state->flags, '5');
                second = true;
                extract_comments(&value, &result, &state->comments);
                if (result.length == 0) return translation::removed;
            }
        }
        if (!second) {
            if (has(rf, 'A')) add_entry(s, reverse_database, db_key, result);
            if (has(rf, 'F')) add_entry(s, forward_database, result, state->forward);
        }
    }
    copyvstring(address, &result);
    return translation::translated;
}

}  // namespace vorl::address
