// mm_wadr_route.cc - one mailbox of a recipient's expansion: its entry,
// the routing through the rewrite rules (digest mode included), postmaster,
// the names it may stand under as an alias, the alias sources in the order
// of ALIAS_MAGIC, the members of a found alias or list, the failure of a
// source and the failure to route; then the phases that follow (inline
// directory lookup, header lists, forwarding, checks and filing).
//
// Sources by digit, least significant first: 1 the personal alias
// database, 2 the name table, 3 the system alias database, 4 the alias
// file, 5 the special entries of the system alias database; other digits
// name nothing.  Each is tried only while its bit of mm_aliases_allowed is
// set.  A member naming the very variant its alias was found under is
// looked up with that source switched off; an address already being
// expanded further up the path is processed as an ordinary address.
//
// Interface (enqueue/wadr_machine_internal.h): mm_wadr2, wadr_file.
// Diagnostics (the context's debug level above 0, after the level prefix):
// "Routing mailbox %.*s", "  Routed to channel %.32s, address %.*s",
// "  Address requires local processing", "  Variant #%d = %.*s",
// "  Found in source %d as %.*s", "  Already being expanded: %.*s",
// "  Member: %.*s", "Temporary rewrite failure; reprocess later".
#include <string.h>

#include <string>

#include "enqueue/wadr_machine_internal.h"
#include "vorl/address/alias.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/notary.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"
#include "vorl/util/xtext.h"

namespace vorl::enqueue {
namespace {

// Bit of delivery_receipt that asks for a notice when a list is expanded. expand tests it, and
// receipt_notice clears it once the notice is sent.
constexpr int32_t kReceiptListExpanded = 32;
constexpr int32_t kLocalAliases = 2;        // localbehavior: aliases apply
constexpr int32_t kLocalPostmaster = 8;     // localbehavior: route postmaster to the local channel
constexpr int32_t kLocalWildcard = 16;      // localbehavior: add the wildcard variant
constexpr int32_t kDomainsPlain = 1;        // ALIAS_DOMAINS: search the variants without domain
constexpr int32_t kDomainsHost = 2;         // ALIAS_DOMAINS: the variants with the routed host
constexpr int32_t kDomainsWildcard = 4;     // ALIAS_DOMAINS: the wildcard variant
constexpr int32_t kStatusPersonal = MM_ALIAS_STATUS_PUBLIC;  // 0x40000000
constexpr int32_t kStatusInPlace = MM_ALIAS_STATUS_HEADER_EXPANSION;

// What a source search reports. With "nothing", sources goes on to the next digit, and the other
// four values end the search. "special" means a match without members to read, and "spent" means
// wadr_spend refused another lookup.
enum class found { nothing, found, special, failed, spent };

// A blank in the configuration stands for no subaddress character and comes back as NUL. Callers
// must test for NUL before they search for the character or append it.
char subaddress_char() {
    const char ch = mm_master_table->mailer_configuration.subaddress_char[0];
    return ch == ' ' ? '\0' : ch;
}

// Exact, case-sensitive comparison. The member loop test and the envelope sender test use it,
// while address comparisons elsewhere use same_nocase.
bool same(const vstring &a, const vstring &b) { return view(a) == view(b); }

// A digit without a source gives 0, so the mask test in sources skips it. next_member uses the
// same mapping to switch a single source off.
int32_t source_bit(int digit) {
    switch (digit) {
    case 1: return MM_ALIASES_PERSONAL;
    case 2: return MM_ALIASES_NAME_TABLE;
    case 3: return MM_ALIASES_SYSTEM;
    case 4: return MM_ALIASES_FILE;
    case 5: return kAliasesSpecial;
    default: return 0;
    }
}

// Turns a negative lookup result into the error reported for the recipient. A code not listed here
// falls to alias_auth. Name table results do not come through here, because route_and_expand
// reports alias_temp for source 2 itself.
error_types source_failure(int32_t r) {
    switch (r) {
    case MM_ALIAS_LOCKED: return alias_locked;
    case MM_ALIAS_NO_LIST: return alias_fileexist;
    case MM_ALIAS_UNREADABLE: return alias_fileerror;
    case MM_KEYWORD_BLOCKLIMIT: return list_block_over;
    case MM_KEYWORD_LINELIMIT: return list_line_over;
    case MM_KEYWORD_FILTER_STORE: return sieve_access;
    case MM_KEYWORD_FILTER_NAMING: return sieve_syntax;
    case MM_ALIAS_REPROCESS: return forced_reprocess;
    case MM_ALIAS_DATABASE_TEMPORARY: return alias_temp;
    default: return alias_auth;
    }
}

std::string indent(const wadr_machine &w) { return alias_level_indent(w.state()->alias_level); }

// ---- step 1: entry ----

void entry(wadr_machine &w, mailbox_frame &f) {
    wadr_state *st = w.state();
    mm_context *c = w.context();
    // Only the first level clears the original channel and address. Deeper levels keep what
    // mm_wadr1 restored before this mailbox, so members still carry the values of the address they
    // came from. route fills in whatever is still unset here, so a channel preset by the 0x100
    // flag survives.
    if (st->alias_level == 1) {
        st->orig_address.length = 0;
        st->orig_address.body[0] = '\0';
        st->orig_channel = (c->mm_delivery_flags & 0x100) != 0 ? mm_local_channel : nullptr;
    }
    // The text as it stood before routing is kept, since m.address is about to be overwritten.
    // route puts it back when no channel is found, and receipt_notice reports it.
    ap_mailbox_ref_to_vstring(&f.rendered, f.mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
    copyvstring(&f.m.address, &f.rendered);
    wadr_debug(c, 0, "%sRouting mailbox %.*s\n", indent(w).c_str(), f.rendered.length, f.rendered.body);
    vstring &from = f.current.envelope_from;
    if (from.length > 0) {
        vstring out{}, x{};
        int32_t start = 0;
        // A leading "*", "&" or "^" is copied ahead and kept out of the address given to
        // mm_catsubaddress, so it stays the first character of the new sender.
        if (strchr("*&^", from.body[0]) != nullptr) {
            catchar(&out, from.body[0]);
            start = 1;
        }
        // The sender is given this mailbox, xtext encoded, as a subaddress. The result is built in
        // a separate string because from is still being read while out grows.
        encode_xtext(&x, &f.rendered, 100, 5);
        mm_catsubaddress(&out, from.body + start, from.length - start, &x);
        copyvstring(&from, &out);
    }
}

// ---- step 2: routing ----

// The index of the last "@" outside square brackets, or npos.
size_t last_at(std::string_view a) {
    // Example: in "a@b@[x@y]" the result is 3, because the "@" at 6 lies inside brackets. A "]"
    // without an open "[" is ignored, so the depth cannot go below zero.
    size_t at = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == '[') ++depth;
        else if (a[i] == ']' && depth > 0) --depth;
        else if (a[i] == '@' && depth == 0) at = i;
    }
    return at;
}

bool dot_atom(std::string_view s) {
    // Refusing an empty text and a leading dot here also makes the s[i - 1] below valid, as a dot
    // can then only be met at index 1 or later.
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch == '.') {
            if (s[i - 1] == '.') return false;
        } else if (!ap_isatomchar(ch)) {
            return false;
        }
    }
    return true;
}

// The digest address: the routed address as a local part (its last "@"
// turned into "%", a quoted local part unquoted, quoted again where a dot
// atom does not do) at the digest host of the list.
void digest_address(mailbox_frame &f, const mm_channel *digest) {
    // Example: "john doe"@example.com, with the quotes part of the address, becomes "john
    // doe"%example.com, then john doe%example.com without quotes. The space is no atom character,
    // so the whole is quoted again as "john doe%example.com".
    std::string a(view(f.m.address));
    const size_t at = last_at(a);
    if (at != std::string::npos) a[at] = '%';
    if (!a.empty() && a.front() == '"') {
        std::string local;
        size_t i = 1;
        for (; i < a.size() && a[i] != '"'; ++i) {
            // A backslash is dropped and the character after it taken as it is, so an escaped
            // quote does not end the local part.
            if (a[i] == '\\' && i + 1 < a.size()) ++i;
            local += a[i];
        }
        // Without a closing quote the text stays as it was. It then fails dot_atom because of its
        // opening quote and is quoted as a whole, with its inner quotes and backslashes escaped.
        if (i < a.size()) a = local + a.substr(i + 1);
    }
    if (!dot_atom(a)) {
        std::string q = "\"";
        for (char ch : a) {
            if (ch == '"' || ch == '\\') q += '\\';
            q += ch;
        }
        a = q + "\"";
    }
    // Delta "d", list "news" and official host name "digest.example.org" give
    // "d.news.digest.example.org".
    const std::string host = std::string(view(f.current.digest_delta)) + "." + std::string(view(f.current.list_name)) +
                             "." + std::string(view(digest->official_hostname));
    // mailbox, route1 and address are replaced together. variants builds the names to look up from
    // mailbox and route1, so they must agree with the address.
    set_text(&f.m.mailbox, a);
    set_text(&f.m.route1, host);
    set_text(&f.m.address, a + "@" + host);
}

mm_channel *route(wadr_machine &w, mailbox_frame &f) {
    wadr_state *st = w.state();
    mm_context *c = w.context();
    const mm_channel *src = c->mm_source_channel;
    const int32_t grey = src != nullptr && src->grey ? 2 : 0;
    const int32_t restricted = src != nullptr ? src->restricted_encoding : 0;
    // The list name is in the context only while mmc_tree_to_mailbox runs. It is cleared below on
    // both branches and before the return for a failed route, so it does not carry over to the
    // next mailbox.
    copyvstring(&c->mm_destination_list_name, &f.current.list_name);
    wadr_mailbox &m = f.m;
    mm_channel *ch = nullptr;
    if (!f.digest) {
        ch = mmc_tree_to_mailbox(c, f.mbox, &m.address, &m.phrase, &m.mailbox, &m.route1, &m.route2, nullptr, TRUE,
                                 FALSE, 0, grey, restricted);
        // The host left in the context replaces the route1 the call filled in. This is the host
        // the domain variants of the name are built with.
        copyvstring(&m.route1, &c->mm_host);
    } else {
        mm_channel *digest = channel_index_to_ptr(mm_master_table->digest_channel_index);
        ch = mmc_tree_to_mailbox(c, f.mbox, &m.address, &m.phrase, &m.mailbox, &m.route1, &m.route2, nullptr, TRUE,
                                 FALSE, 1, grey, restricted);
        // If the mailbox does not route, or the index gives no digest channel, the ordinary result
        // stands, with a null channel still meaning failure. Otherwise the digest channel replaces
        // the one the rewrite rules chose.
        if (ch != nullptr && digest != nullptr) {
            digest_address(f, digest);
            ch = digest;
        } else {
            copyvstring(&m.route1, &c->mm_host);
        }
    }
    c->mm_destination_list_name.length = 0;
    c->mm_destination_list_name.body[0] = '\0';
    if (ch == nullptr) {
        // The failure is reported with the address as it was before routing, not with whatever the
        // failed routing left in m.address.
        copyvstring(&m.address, &f.rendered);
        return nullptr;
    }
    // Only unset values are filled, so the first address routed on a path supplies the original
    // channel and address for the levels below it.
    if (st->orig_channel == nullptr) st->orig_channel = ch;
    if (st->orig_address.length <= 0) copyvstring(&st->orig_address, &m.address);
    m.localbehavior = ch->localbehavior;
    std::string name(ch->chancode, sizeof(ch->chancode));
    // chancode is a fixed-width field, so trailing blanks and NULs are cut off. For a field of
    // nothing else, find_last_not_of gives npos, npos + 1 wraps to 0, and the name becomes empty.
    name.erase(name.find_last_not_of(std::string(" \0", 2)) + 1);
    wadr_debug(c, 0, "%s  Routed to channel %s, address %.*s\n", indent(w).c_str(), name.c_str(), m.address.length,
               m.address.body);
    return ch;
}

// ---- step 3: postmaster ----

void postmaster(mailbox_frame &f, mm_channel *&ch) {
    const mm_master_record *mt = mm_master_table;
    const mm_channel *local = mm_local_channel;
    const int32_t lb = f.m.localbehavior;
    const bool cases = mt->alias_case != 0 || mt->mailer_configuration.user_case != 0;
    // Two cases go on: a channel that sends postmaster to the local channel, and one whose
    // addresses are looked up as aliases while the configuration tells upper from lower case. In
    // the second case the lower-case spelling lets "Postmaster" match an entry for "postmaster".
    if ((lb & kLocalPostmaster) == 0 && !(((lb & kLocalAliases) != 0 || ch == local) && cases)) return;
    vstring &mb = f.m.mailbox;
    const int32_t at = mb.length > 0 && mb.body[0] == '~' ? 1 : 0;
    // A leading "~" is stepped over, and the length test keeps the ten-character view inside the
    // string.
    if (mb.length - at < 10 || !same_nocase(std::string_view(mb.body + at, 10), "postmaster")) return;
    const char sc = subaddress_char();
    // The name must end here or go on with a subaddress: with "+" as the character, "Postmaster+x"
    // passes and "postmasters" does not.
    if (mb.length != at + 10 && (sc == '\0' || mb.body[at + 10] != sc)) return;
    memcpy(mb.body + at, "postmaster", 10);
    if ((lb & kLocalPostmaster) != 0 && mm_local_channel != nullptr) {
        // ch refers to the caller's variable, so the change of channel takes effect there.
        // localbehavior must follow it, since route_and_expand decides from both whether aliases
        // apply.
        ch = mm_local_channel;
        f.m.localbehavior = ch->localbehavior;
    }
}

// ---- step 4: the name variants ----

void add_variant(mailbox_frame &f, std::string_view text) {
    // A variant that does not fit is dropped without a report. A caller that needs to know whether
    // it was stored compares variant_count before and after.
    if (f.variant_count >= kMaxVariants || text.size() > VSTRING_CAPACITY) return;
    set_text(&f.variants[f.variant_count++], text);
}

// Lists the names to look up, in order of preference, since the first match wins. Example with "+"
// and subaddresstransfer 2: "john+news" gives the forms "john+news", "john+*" and "john". These
// come first with "@" and the host, then "*@" with the host, then the forms alone, as far as the
// settings select each group.
void variants(wadr_machine &w, mailbox_frame &f, const mm_channel *ch) {
    const mm_master_record *mt = mm_master_table;
    const std::string_view mb = view(f.m.mailbox);
    const std::string host(view(f.m.route1));
    const char sc = subaddress_char();
    const bool tilde = !mb.empty() && mb.front() == '~';
    size_t sub_at = std::string_view::npos;
    if (ch->subaddresstransfer > 0 && sc != '\0') {
        // The search starts behind the first character of the name, so "+news" has no subaddress.
        // The test below also rules out "john+", where nothing follows the character.
        const size_t p = mb.find(sc, tilde ? 2 : 1);
        if (p != std::string_view::npos && p + 1 < mb.size()) sub_at = p;
    }
    f.subaddress.length = 0;
    f.subaddress.body[0] = '\0';
    // Four is the most there can be: the full name, the name without "~", the "*" form and the
    // bare name.
    std::string forms[4];
    int nforms = 0;
    forms[nforms++] = std::string(mb);
    if (tilde && mb.size() > 1) forms[nforms++] = std::string(mb.substr(1));
    if (sub_at != std::string_view::npos) {
        set_text(&f.subaddress, mb.substr(sub_at + 1));
        const std::string &base = forms[nforms - 1];
        // sub_at counts in the full mailbox, but base has lost its "~" when there are two forms.
        // For "~john+news" sub_at is 5 and at is 4, so base.substr(0, 5) is "john+" and the form
        // is "john+*".
        const size_t at = nforms == 2 ? sub_at - 1 : sub_at;
        forms[nforms++] = base.substr(0, at + 1) + "*";
        if (ch->subaddresstransfer > 1) forms[nforms++] = base.substr(0, at);
    }
    f.variant_count = 0;
    f.wildcard = -1;
    if ((mt->alias_domains & kDomainsHost) != 0)
        for (int i = 0; i < nforms; ++i) add_variant(f, forms[i] + "@" + host);
    if ((mt->alias_domains & kDomainsWildcard) != 0 || (f.m.localbehavior & kLocalWildcard) != 0) {
        const int before = f.variant_count;
        add_variant(f, "*@" + host);
        // The index is recorded only if the variant was stored, since found_at treats a match at
        // this index specially.
        if (f.variant_count > before) f.wildcard = before;
    }
    // Lookups go through the first "searched" variants only. The forms without domain are stored
    // after them in any case, but are counted only if ALIAS_DOMAINS asks for them or the address
    // is at the local channel's own host name. With no group selected, searched stays 0 and the
    // variant lookups find nothing.
    f.searched = f.variant_count;
    for (int i = 0; i < nforms; ++i) add_variant(f, forms[i]);
    const mm_channel *local = mm_local_channel;
    if ((mt->alias_domains & kDomainsPlain) != 0 ||
        (ch == local && local != nullptr && same_nocase(view(local->official_hostname), host)))
        f.searched = f.variant_count;
    for (int i = 0; i < f.searched; ++i)
        wadr_debug(w.context(), 0, "%s  Variant #%d = %.*s\n", indent(w).c_str(), i + 1, f.variants[i].length,
                   f.variants[i].body);
}

// ---- step 5: the sources ----

// The line a lookup leaves its members in (made on the first lookup).
bigvstring *line_of(mailbox_frame &f) {
    if (!f.alias_line) {
        // The buffer is allocated without being initialized, so the length and first byte are set
        // by hand. It belongs to the frame because members are read from it one at a time, with
        // nested levels of the expansion in between.
        f.alias_line = std::make_unique_for_overwrite<bigvstring>();
        f.alias_line->length = 0;
        f.alias_line->body[0] = '\0';
    }
    return f.alias_line.get();
}

// Empties the line before each lookup, so that nothing a previous variant left there is read as
// members of this one.
bigvstring *alias_line(mailbox_frame &f) {
    bigvstring *line = line_of(f);
    line->length = 0;
    line->body[0] = '\0';
    return line;
}

found found_at(mailbox_frame &f, int digit, int i) {
    f.source = digit;
    // The name is copied because the variants are scratch space that mm_wadr2 gives up as soon as
    // the entry phase ends, while next_member compares each member with it.
    copyvstring(&f.matched, &f.variants[i]);
    // A wildcard match makes the whole mailbox the subaddress: "bob" found as "*@example.com"
    // gives "bob".
    if (f.wildcard == i) copyvstring(&f.subaddress, &f.m.mailbox);
    return found::found;
}

// Looks up the variants in turn in the personal database (digit 1) or the system one (digit 3).
// The lookup gets the fields of f.current by address, so what an alias sets there reaches its
// members, whose arguments next_member copies from f.current.
found search_database(wadr_machine &w, mailbox_frame &f, int digit, int32_t *result) {
    mm_context *c = w.context();
    mm_wadr_characteristics &v = f.current;
    const bool personal = digit == 1;
    const int32_t db = personal ? personal_alias_database : alias_database;
    for (int i = 0; i < f.searched; ++i) {
        // Each variant costs one unit of the lookup budget, so a name with many variants uses it
        // up faster.
        if (!wadr_spend(w.state())) return found::spent;
        // The cursor is reset for each variant. next_member reads on from these values, and close
        // decides by alias_using and alias_index whether something is open.
        f.status_bits = 0;
        f.alias_using = mm_using_line;
        f.alias_index = 0;
        f.alias_lineptr = 1;
        const int32_t r = mm_alias_lookup_database(
            c, &f.variants[i], &f.m.address, &f.subaddress, db, &f.status_bits, &f.alias_index, &f.alias_using,
            alias_line(f), &f.alias_lineptr, &v.envelope_from, &v.reply_to, &v.errors_to, &v.warnings_to, &v.comments,
            &v.username, &v.list_tag, &v.sequence_number, &v.delivery_receipt, &v.read_receipt, FALSE,
            personal ? TRUE : FALSE, &f.private_name, &v.list_name, &v.digest_delta, &v.received_for,
            &v.received_from, &v.holdit, &v.sieve, &v.header_addition, &v.arguments);
        if (r > 0) return found_at(f, digit, i);
        // This code ends the search of this database as if nothing had matched, so the next source
        // is tried and no error is reported.
        if (r == MM_ALIAS_DATABASE) return found::nothing;
        if (r < 0) {
            *result = r;
            return found::failed;
        }
    }
    return found::nothing;
}

// As search_database, but the lookup also fills alias_entry and alias_last, which next_member
// hands on to mmc_next_user.
found search_file(wadr_machine &w, mailbox_frame &f, int32_t *result) {
    mm_context *c = w.context();
    mm_wadr_characteristics &v = f.current;
    for (int i = 0; i < f.searched; ++i) {
        if (!wadr_spend(w.state())) return found::spent;
        f.status_bits = 0;
        f.alias_using = mm_using_line;
        f.alias_index = 0;
        f.alias_lineptr = 1;
        const int32_t r = mm_alias_lookup_hash(
            c, &f.variants[i], &f.m.address, &f.subaddress, &f.status_bits, &f.alias_entry, &f.alias_last,
            &f.alias_index, &f.alias_using, alias_line(f), &f.alias_lineptr, &v.envelope_from, &v.reply_to,
            &v.errors_to, &v.warnings_to, &v.comments, &v.username, &v.list_tag, &v.sequence_number,
            &v.delivery_receipt, &v.read_receipt, FALSE, FALSE, &f.private_name, &v.list_name, &v.digest_delta,
            &v.received_for, &v.received_from, &v.holdit, &v.sieve, &v.header_addition, &v.arguments);
        if (r > 0) return found_at(f, 4, i);
        if (r < 0) {
            *result = r;
            return found::failed;
        }
    }
    return found::nothing;
}

found search_name_table(wadr_machine &w, mailbox_frame &f, int32_t *result) {
    if (f.searched == 0) return found::nothing;
    // Only one variant is tried here: the first, or the second when the first begins with "~",
    // which is then normally the same name without it.
    const int i = f.variants[0].length > 0 && f.variants[0].body[0] == '~' && f.searched > 1 ? 1 : 0;
    if (!wadr_spend(w.state())) return found::spent;
    vstring equivalence{};
    int32_t index = 0;
    const int32_t r = os_lookup_name(&mm_master_table->name_table_name, &f.variants[i], &equivalence, &index);
    if (r < 0) {
        *result = r;
        return found::failed;
    }
    if (r == 0) return found::nothing;
    // From here on the frame is read through name_index. The flag makes next_member and close pass
    // over the alias fields, which may still hold what an earlier source left. The equivalence
    // just read is dropped, and next_member starts again at index 0.
    f.name_table = true;
    f.name_index = 0;
    return found_at(f, 2, i);
}

found search_special(wadr_machine &w, mailbox_frame &f) {
    if (!wadr_spend(w.state())) return found::spent;
    mm_context *c = w.context();
    vstring key{}, value{};
    // The entry is filed under the mailbox between ">" and "<": "help" is looked up as ">help<".
    catchar(&key, '>');
    catvstring(&key, &f.m.mailbox);
    catchar(&key, '<');
    os_status_bits bits = 0;
    os_search_context ctx;
    memset(ctx, '0', sizeof ctx);
    if (os_search_database(alias_database, &key, &value, &bits, search_first, ctx) != 1) return found::nothing;
    w.state()->special_found = TRUE;
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    // The entry counts as found even when no node could be had; it is then missing from the
    // context's list.
    if (node != nullptr) {
        node->link = nullptr;
        node->prev = c->mm_specials_last;
        biginitstring(&node->val, f.m.mailbox.body, f.m.mailbox.length);
        catbigvstring(&node->val, &value);
        // The value holds the mailbox and the entry's text run together, and this length marks
        // where the text begins: "help" followed by "abc" is stored as "helpabc" with index 4. The
        // integer is kept in a pointer field.
        node->index = reinterpret_cast<void *>(static_cast<intptr_t>(f.m.mailbox.length));
        if (c->mm_specials_last != nullptr) c->mm_specials_last->link = node;
        else c->mm_specials_first = node;
        c->mm_specials_last = node;
    }
    f.source = 5;
    return found::special;
}

found sources(wadr_machine &w, mailbox_frame &f, int32_t *result) {
    const mm_master_record *mt = mm_master_table;
    const int32_t allowed = w.context()->mm_aliases_allowed;
    // ALIAS_MAGIC is read as decimal digits: 4321 gives 1, then 432 is left, which gives 2, and so
    // on. A 0 inside the number is skipped without ending the loop.
    for (int32_t digits = mt->alias_magic; digits > 0; digits /= 10) {
        const int digit = digits % 10;
        if ((allowed & source_bit(digit)) == 0) continue;
        found o = found::nothing;
        switch (digit) {
        case 1:
            if (!os_environment.jacket_access && f.current.check_personal) o = search_database(w, f, 1, result);
            break;
        case 2:
            if (mt->name_table_name.length > 0) o = search_name_table(w, f, result);
            break;
        case 3:
            if (mt->use_alias_database != 0) o = search_database(w, f, 3, result);
            break;
        case 4: o = search_file(w, f, result); break;
        case 5: o = search_special(w, f); break;
        default: break;
        }
        // found_at did not run for a failed lookup, so the source is noted here. route_and_expand
        // needs it to choose the error.
        if (o == found::failed) f.source = digit;
        // A failure ends the search too. Falling through would let a later source answer for a
        // name that this one might hold.
        if (o != found::nothing) return o;
    }
    return found::nothing;
}

// ---- step 6: a found alias or list ----

void receipt_notice(wadr_machine &w, mailbox_frame &f) {
    wadr_state *st = w.state();
    // convert_error leaves its status in the shared state. That status is taken for the notice and
    // the former one put back, so the notice does not disturb the status kept for the recipient.
    const mm_status_value saved = st->error_status_value;
    vstring text{}, from{};
    rp_replyval value = RP_OK;
    convert_error(receipt_it, &text, &value, st);
    const mm_status_value status = st->error_status_value;
    st->error_status_value = saved;
    copyvstring(&from, &f.current.envelope_from);
    shortalfa type;
    set_rfc822(type);
    mmc_wnadr(w.context(), &from, f.current.orig_adr_type, &f.current.original_address, type,
              &f.rendered, mm_action_forwarded, 1, &status, &text, &st->error_blank, &st->error_blank,
              nullptr, nullptr, nullptr);
    // Members copy their arguments from f.current, so a bit left set would send another notice for
    // each list nested in this one.
    f.current.delivery_receipt &= ~kReceiptListExpanded;
}

void expand(wadr_machine &w, mailbox_frame &f) {
    wadr_state *st = w.state();
    mm_context *c = w.context();
    f.from_file = f.alias_using == mm_using_file && !f.name_table;
    // The name table sets no status bits of its own, so whatever an earlier source left in them is
    // ignored for source 2.
    f.in_place = f.source != 2 && (f.status_bits & kStatusInPlace) != 0;
    wadr_debug(c, 0, "%s  Found in source %d as %.*s\n", indent(w).c_str(), f.source, f.matched.length,
               f.matched.body);
    if (f.current.add_to) {
        if (c->mm_add_envelope != 0 && (f.current.delivery_receipt & kReceiptListExpanded) != 0) receipt_notice(w, f);
        if (f.source == 2) {
            if ((st->do_bcc & 1) != 0) copyvstring(&f.current.bcc, &f.header_address);
        } else if (!f.in_place) {
            // This bit chooses the header form. A personal alias with it set is shown under the
            // user's name: user "jane", alias "team" and "+" give "jane+team@" and the local host
            // name. Without it the header gets an empty group, "team: ;", under the private name
            // if there is one. A match in another source with the bit set keeps the routed
            // address.
            const bool owner = (f.status_bits & kStatusPersonal) != 0;
            if (f.source == 1 && owner) {
                vstring h{};
                copyvstring(&h, &c->mm_username);
                const char sc = subaddress_char();
                if (sc != '\0') catchar(&h, sc);
                catvstring(&h, &f.matched);
                catchar(&h, '@');
                if (mm_local_channel != nullptr) catvstring(&h, &mm_local_channel->official_hostname);
                copyvstring(&f.header_address, &h);
            } else if (!owner) {
                vstring h{};
                copyvstring(&h, f.private_name.length > 0 ? &f.private_name : &f.matched);
                catvstrings(&h, ": ;");
                copyvstring(&f.header_address, &h);
            }
            if ((st->do_bcc & 1) != 0) copyvstring(&f.current.bcc, &f.header_address);
        }
    }
    // Members are given their own text as original address when the envelope sender is no longer
    // the one this level was entered with, or when this mailbox is the address in st->adr itself.
    f.renew_original = !same(f.current.envelope_from, f.parent->parse.initial_envelope_from) ||
                       same_nocase(view(f.rendered), view(st->adr)) || same_nocase(view(f.m.address), view(st->adr));
    std::string key = std::to_string(c->mm_aliases_allowed) + "|" + lower(view(f.m.address));
    w.enter_path(f, std::move(key));
}

// One member: a nested parse, or the end of the members.
step next_member(wadr_machine &w, mailbox_frame &f) {
    mm_context *c = w.context();
    // The source switched off for the previous member comes back before the next one is read, so
    // only the member that names its own alias is looked up without it.
    if (f.restore_bits != 0) {
        c->mm_aliases_allowed |= f.restore_bits;
        f.restore_bits = 0;
    }
    vstring member{}, pattern{};
    bool got = false;
    if (f.name_table) {
        // The lookup gets a copy of the index, so the position moves by exactly one per member
        // whatever the call does with its argument. A result of 0 or below ends the members.
        int32_t index = f.name_index;
        got = os_lookup_name(&mm_master_table->name_table_name, &f.matched, &member, &index) > 0;
        ++f.name_index;
        copyvstring(&pattern, &member);
    } else {
        // A pool alias had its line released in route_and_expand, so the machine's shared scratch
        // line is passed instead.
        bigvstring *line = f.alias_line ? f.alias_line.get() : w.scratch_line();
        got = mmc_next_user(&member, &pattern, &f.alias_entry, f.alias_last, c, &f.alias_index, f.alias_using, line,
                            &f.alias_lineptr, &f.subaddress, TRUE) != 0;
    }
    if (!got) {
        // The end of the members releases the file at once and takes the address off the path, so
        // that a later mailbox may expand it again. For an alias expanded in place, add_to goes
        // off because its members were added in its stead.
        f.close();
        w.leave_path(f);
        if (f.in_place) f.current.add_to = FALSE;
        f.at = mailbox_frame::phase::directory;
        return step::again;
    }
    wadr_debug(c, 0, "%s  Member: %.*s\n", indent(w).c_str(), member.length, member.body);
    const int32_t bit = source_bit(f.source);
    // Example: an alias "john" with the member "john" is expanded with its source off, so the
    // inner "john" can be found only in the other sources, or else is treated as an ordinary
    // address.
    const bool loop = same(member, f.matched) || (f.source != 2 && same(pattern, f.matched));
    // The bit is noted for restoring only if it was set. Otherwise the restore would allow a
    // source that an outer level had switched off.
    if (loop && (c->mm_aliases_allowed & bit) != 0) {
        c->mm_aliases_allowed &= ~bit;
        f.restore_bits = bit;
    }
    parse_args a;
    a.in = f.current;
    if (f.renew_original) {
        copyvstring(&a.in.original_address, &member);
        set_rfc822(a.in.orig_adr_type);
    }
    if (f.source == 2) {
        // Name table members add nothing to the header, and they keep the authorization of the
        // level that holds this mailbox.
        a.in.check_personal = FALSE;
        a.in.add_to = FALSE;
        a.local_fixup = true;
        a.via_alias = true;
        a.auth_channel = f.parent->parse.auth_channel;
        a.auth_level = f.parent->parse.auth_level;
    } else {
        // Members of other sources do not see the personal database. add_to passes down only for
        // an alias expanded in place, and members read from a file lose check_local, without which
        // wadr_directory makes no inline lookup for them.
        a.in.check_personal = f.source == 1 ? TRUE : FALSE;
        a.in.add_to = f.current.add_to && f.in_place ? TRUE : FALSE;
        a.in.check_local = f.current.check_local && !f.from_file ? TRUE : FALSE;
        a.local_fixup = f.from_file;
        a.via_alias = f.source != 1 && !f.from_file;
        a.auth_channel = mm_local_channel;
        a.auth_level = f.from_file ? 0 : 1;
    }
    w.push_parse(a, member);
    return step::pushed;
}

// ---- step 8: no route ----

void unroutable(wadr_machine &w, mailbox_frame &f) {
    wadr_state *st = w.state();
    mm_context *c = w.context();
    error_types code;
    const int32_t v = c->mm_rewrite_user_error;
    // Below 1 the rewrite rules gave no status of their own. The access error is then reported
    // only if the site wants it explicit and access did fail; otherwise the host counts as
    // unknown.
    if (v < 1) {
        code = mm_master_table->explicit_access_error && c->mm_access_failure ? access_failure : unknown_host;
        copyvstring(&st->error_string, &c->mm_local_reply.rp_line);
    } else {
        // The number packs a three-part status: 5004003 gives 5, 4 and 3. Class 4 makes the
        // failure temporary, any other class permanent.
        st->returned_status_value = mm_status_value{v / 1000000, (v / 1000) % 1000, v % 1000};
        copyvstring(&st->error_string, &c->mm_local_reply.rp_line);
        code = st->returned_status_value.class_ == 4 ? temporary_failure : permanent_failure;
    }
    wadr_fail(st, code, &f.m, &f.current, &f.m.address);
    if (f.m.processing_state < 0)
        wadr_debug(c, 0, "%sTemporary rewrite failure; reprocess later\n", indent(w).c_str());
    f.current.add_to = FALSE;
}

// Steps 1 to 8; true when a found alias's members are to be read.
bool route_and_expand(wadr_machine &w, mailbox_frame &f) {
    wadr_state *st = w.state();
    mm_context *c = w.context();
    entry(w, f);
    mm_channel *ch = route(w, f);
    f.m.channel = ch;
    copyvstring(&f.header_address, &f.m.address);
    if (ch == nullptr) {
        unroutable(w, f);
        return false;
    }
    postmaster(f, ch);
    f.m.channel = ch;
    // Set before the tests below, so that each early return leaves an ordinary address for the
    // later phases to handle and file.
    f.m.processing_state = kWadrToFile;
    const mm_channel *local = mm_local_channel;
    // At the deepest level allowed, an address is no longer looked up as an alias but goes on as
    // an ordinary one, which bounds the depth of the expansion.
    if (!(((f.m.localbehavior & kLocalAliases) != 0 || ch == local) &&
          st->alias_level < mm_master_table->max_alias_levels))
        return false;
    const std::string key = std::to_string(c->mm_aliases_allowed) + "|" + lower(view(f.m.address));
    if (w.on_path(key)) {
        wadr_debug(c, 0, "%s  Already being expanded: %.*s\n", indent(w).c_str(), f.m.address.length,
                   f.m.address.body);
        return false;
    }
    wadr_debug(c, 0, "%s  Address requires local processing\n", indent(w).c_str());
    // A found alias or special entry is dealt with by its own handling, not filed under its name.
    // The state goes back to filing below when no source knows the address.
    f.m.processing_state = kWadrHandled;
    f.variants = w.variants();
    variants(w, f, ch);
    int32_t result = 0;
    switch (sources(w, f, &result)) {
    case found::found:
        // Members of the alias file's pool need no line of their own.
        if (f.alias_using == mm_using_pool && !f.name_table) f.alias_line.reset();
        expand(w, f);
        return true;
    case found::special:
        return false;
    case found::spent:
        wadr_budget_spent(w, f);
        return false;
    case found::failed: {
        // For these two results wadr_fail is called with its force argument set, whatever error
        // code source_failure picked.
        const bool force = result == MM_KEYWORD_FILTER_STORE || result == MM_ALIAS_REPROCESS;
        wadr_fail(st, f.source == 2 ? alias_temp : source_failure(result), &f.m, &f.current, &f.m.address, 0,
                  nullptr, force);
        f.current.add_to = FALSE;
        return false;
    }
    case found::nothing:
        f.m.processing_state = kWadrToFile;
        return false;
    }
    return false;
}

}  // namespace

// A frame dropped before its members are all read still releases its open file.
mailbox_frame::~mailbox_frame() { close(); }

void mailbox_frame::close() {
    // alias_index names the open source only when the members come from a file. Setting it to 0
    // afterwards makes a second call harmless, as when the destructor runs after next_member has
    // closed the file.
    if (!name_table && alias_using == mm_using_file && alias_index > 0) mmc_close_url(alias_index, mm_url_same);
    alias_index = 0;
}

// Ends a mailbox when the lookup budget is used up. The entry phase may have reported this
// already, hence the test of spent. Returning done skips the header, forward and check phases.
step wadr_give_up(wadr_machine &w, mailbox_frame &f) {
    if (!w.spent()) wadr_budget_spent(w, f);
    // Nothing further is looked up; a deferral is still kept.
    if (f.m.processing_state < 0 && f.m.channel != nullptr)
        mm_file_recipient(w.state(), f.m.processing_state, f.m.channel, &f.m.address, &f.m.mailbox, &f.m.route1,
                          &f.m.header_form, &f.current);
    return step::done;
}

void wadr_file(wadr_machine &w, mailbox_frame &f) {
    wadr_state *st = w.state();
    // Checks apply only to an address about to be filed normally, not to a deferred one with a
    // negative state. They get the mailbox by address and may change its state, so it is tested
    // again afterwards.
    if (f.m.processing_state > 0 && f.m.channel != nullptr) wadr_checks(st, &f.parent->parse, &f.m, &f.current);
    if (f.m.processing_state == 0 || f.m.channel == nullptr) return;
    const int32_t r = mm_file_recipient(st, f.m.processing_state, f.m.channel, &f.m.address, &f.m.mailbox,
                                        &f.m.route1, &f.m.header_form, &f.current);
    if (r == MM_FILED_NO_MEMORY) {
        // Running out of memory is reported as 4.3.0, a temporary failure, so the address is not
        // refused for good.
        st->returned_status_value = mm_status_value{4, 3, 0};
        initstrings(&st->error_string, "insufficient memory to file the address");
        wadr_fail(st, temporary_failure, &f.m, &f.current, &f.m.address);
    }
}

// Does one phase per call and notes the next in f.at, so nested levels can run between calls
// instead of by recursion. The order is entry, members, directory, headers, forward, finish; the
// two "after" phases are entered only when a nested level was pushed.
step mm_wadr2(wadr_machine &w, mailbox_frame &f) {
    switch (f.at) {
    case mailbox_frame::phase::entry:
        f.at = route_and_expand(w, f) ? mailbox_frame::phase::members : mailbox_frame::phase::directory;
        f.variants = nullptr;  // the scratch goes to the next mailbox
        // Tested after the phase is set, as the budget may have run out during the source search;
        // the mailbox then ends here and does not go on to f.at.
        if (w.spent()) return wadr_give_up(w, f);
        return step::again;
    case mailbox_frame::phase::members:
        return next_member(w, f);
    case mailbox_frame::phase::directory:
        return wadr_directory(w, f);
    case mailbox_frame::phase::after_directory:
        // The rules channel set for the directory result is put back only now, after the nested
        // level, which needed it while it was being routed.
        wadr_directory_done(w, f);
        f.at = mailbox_frame::phase::headers;
        return step::again;
    case mailbox_frame::phase::headers:
        wadr_header_lines(w, f);
        f.at = mailbox_frame::phase::forward;
        return step::again;
    case mailbox_frame::phase::forward:
        return wadr_forward(w, f);
    case mailbox_frame::phase::after_forward:
        // Likewise, forwarding switched off for the nested level is allowed again before this
        // mailbox finishes.
        wadr_forward_done(w, f);
        f.at = mailbox_frame::phase::finish;
        return step::again;
    case mailbox_frame::phase::finish:
        wadr_file(w, f);
        return step::done;
    }
    return step::done;
}

}  // namespace vorl::enqueue
