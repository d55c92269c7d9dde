// mm_wadr_redirect.cc - the two ways a routed mailbox is sent on to other
// addresses: the inline lookup of a directory channel and the forward step
// (the FORWARD mapping and the forward database).
//
// A mailbox routed to a directory channel that works in line is converted
// through the directory at once: a unique result is parsed as a new level
// of the expansion, a name the directory does not know (or knows twice)
// fails for the user, and anything else (a temporary failure, a lookup the
// directory channel itself must make, too many lookups) leaves the address
// to the directory channel.
//
// The forward step probes the FORWARD mapping with the address (prefixed
// with the source channel and return address, and the destination
// channel, as USE_FORWARD_DATABASE asks) and then the forward database.  A
// target flagged for forwarding becomes a new level of the expansion; one
// without D replaces the address in place.  The forward step is switched
// off for the nested level when the target leads back to the mailbox or
// to the original address, or when the result asks to hold or block.
//
// Interface (enqueue/wadr_machine_internal.h): wadr_directory,
// wadr_directory_done, wadr_forward, wadr_forward_done.
// Diagnostics (the context's debug level above 0): "  Inline directory
// lookup of %.*s gave %d", "  Forward probe %.*s", "  Forwarded to %.*s",
// "Forward map loop detected, forward block or hold requested; forward
// mapping disabled.".
#include <string.h>

#include <string>

#include "enqueue/wadr_machine_internal.h"
#include "util/charset.h"
#include "vorl/config/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/directory/directory.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr int32_t kLocalPart = 1;  // localbehavior: local-part semantics
constexpr int32_t kForwardSourcePrefix = 16;
constexpr int32_t kForwardDestinationPrefix = 64;
constexpr int32_t kForwardDatabase = 1;
constexpr int32_t kForwardDbSourcePrefix = 8;
constexpr int32_t kForwardDbDestinationPrefix = 32;

std::string channel_name(const mm_channel *ch) {
    std::string name(ch->chancode, sizeof(ch->chancode));
    const size_t end = name.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

bool has_any(const charset &flags, const char *letters) {
    for (const char *p = letters; *p != '\0'; ++p)
        if (charset_has(&flags, static_cast<unsigned char>(*p))) return true;
    return false;
}

// The arguments of a nested level from the mailbox's current values.
parse_args nested(const mailbox_frame &f) {
    parse_args a;
    a.in = f.current;
    a.in.check_personal = FALSE;
    a.in.add_to = FALSE;
    a.via_alias = f.parent->parse.via_alias;
    a.auth_channel = f.parent->parse.auth_channel;
    a.auth_level = f.parent->parse.auth_level;
    return a;
}

// The prefix of a forward probe or database key.
std::string forward_prefix(const mm_context *c, const mm_channel *dest, bool source, bool destination) {
    std::string p;
    if (source) {
        if (c->mm_source_channel != nullptr) p += channel_name(c->mm_source_channel);
        p += "|";
        p += view(c->mm_mapped_return_address);
        p += "|";
    }
    if (destination && dest != nullptr) p += channel_name(dest) + "|";
    return p;
}

bool directory_channel(const mm_channel *ch) {
    return strncmp(ch->chancode, "directory ", 10) == 0 || strncmp(ch->chancode, "directory_", 10) == 0 ||
           (strncmp(ch->chancode, "directory", 9) == 0 && (ch->chancode[9] == '\0'));
}

}  // namespace

step wadr_directory(wadr_machine &w, mailbox_frame &f) {
    f.at = mailbox_frame::phase::headers;
    wadr_state *st = w.state();
    mm_context *c = w.context();
    mm_channel *ch = f.m.channel;
    if (f.m.processing_state != kWadrToFile || ch == nullptr || !ch->in_line) return step::again;
    if (!directory_channel(ch) || !f.current.check_local) return step::again;
    dir_context *dir = c->mm_dir_context;
    if (dir == nullptr) return step::again;
    if (dir->dir_chan != ch) {
        dir->dir_chan = ch;
        dir->dir_chan_index = channel_ptr_to_index(ch);
        vstring error{};
        if (dir_get_options(dir, &error, c->mm_context_debug, FALSE) == 0) {
            dir->dir_chan = nullptr;  // read again next time
            return step::again;
        }
    }
    if (++st->dir_lookup_level > mm_master_table->max_inline_dir_levels) return step::again;
    if (!wadr_spend(st)) return wadr_give_up(w, f);
    vstring result{}, sub{}, reason{}, host{};
    bigvstringl *results = nullptr;
    const int32_t r = dir_convert_address(dir, &f.current.original_address, &f.m.address, &result, &sub, &results,
                                          &reason, &host, c->mm_context_debug, FALSE);
    const bool choices = results != nullptr;
    dispose_bigvstringl_list(&results);
    wadr_debug(c, 0, "%s  Inline directory lookup of %.*s gave %d\n", alias_level_indent(st->alias_level).c_str(),
               f.m.address.length, f.m.address.body, r);
    if (r == DIR_CONVERTED) {
        f.m.processing_state = kWadrHandled;
        dir_handle_subaddress(&result, &sub);
        if ((st->do_bcc & 1) != 0 && f.current.add_to) copyvstring(&f.current.bcc, &f.m.address);
        copyvstring(&f.saved_rules_channel, &c->mm_source_rules_channel);
        f.restore_rules = true;
        set_text(&c->mm_source_rules_channel, channel_name(ch));
        parse_args a = nested(f);
        a.local_fixup = true;
        a.via_alias = true;
        w.push_parse(a, result);
        f.at = mailbox_frame::phase::after_directory;
        return step::pushed;
    }
    if (r == DIR_NOT_CONVERTED) {
        const bool ambiguous = choices || contains_nocase(view(reason), "ambiguous");
        wadr_fail(st, ambiguous ? ambiguous_user : unknown_user, &f.m, &f.current, &f.m.address);
        f.m.processing_state = kWadrHandled;
    }
    // Temporary, off-line or otherwise: the directory channel takes it.
    return step::again;
}

void wadr_directory_done(wadr_machine &w, mailbox_frame &f) {
    if (!f.restore_rules) return;
    copyvstring(&w.context()->mm_source_rules_channel, &f.saved_rules_channel);
    f.restore_rules = false;
}

step wadr_forward(wadr_machine &w, mailbox_frame &f) {
    f.at = mailbox_frame::phase::finish;
    wadr_state *st = w.state();
    mm_context *c = w.context();
    const mm_master_record *mt = mm_master_table;
    if (f.m.processing_state <= 0 || (c->mm_aliases_allowed & kAliasesForward) == 0 ||
        st->alias_level >= mt->max_alias_levels)
        return step::again;
    charset flags{};
    vstring target{};
    copyvstring(&target, &f.m.address);
    const int32_t use = mt->use_forward_database;
    if (mt->forward_map_index > 0) {
        const std::string probe = forward_prefix(c, f.m.channel, (use & kForwardSourcePrefix) != 0,
                                                 (use & kForwardDestinationPrefix) != 0) +
                                  std::string(view(f.m.address));
        if (!wadr_spend(st)) return wadr_give_up(w, f);
        vstring in{}, out{};
        set_text(&in, probe);
        wadr_debug(c, 0, "%s  Forward probe %.*s\n", alias_level_indent(st->alias_level).c_str(), in.length, in.body);
        mmc_apply_mapping(c, &in, mt->forward_map_index, &out, &flags);
        if (has_any(flags, "YyTt")) copyvstring(&target, &out);
    } else {
        flags = charset_of("Gg");
    }
    if ((use & kForwardDatabase) != 0 && has_any(flags, "Gg")) {
        std::string key = forward_prefix(c, f.m.channel, (use & kForwardDbSourcePrefix) != 0,
                                         (use & kForwardDbDestinationPrefix) != 0) +
                          std::string(view(target));
        if (!wadr_spend(st)) return wadr_give_up(w, f);
        vstring k{}, value{};
        set_text(&k, key);
        os_status_bits bits = 0;
        os_search_context ctx;
        memset(ctx, '0', sizeof ctx);
        if (os_search_database(forward_database, &k, &value, &bits, search_first, ctx) == 1) {
            copyvstring(&target, &value);
            charset_add(&flags, 'Y');
            charset_add(&flags, 'D');
        }
    }
    if (!has_any(flags, "YyTt")) return step::again;
    if (!has_any(flags, "Dd")) {
        // In place: the target is the address.
        copyvstring(&f.m.address, &target);
        if ((f.m.localbehavior & kLocalPart) != 0) {
            const std::string_view t = view(target);
            const size_t at = t.rfind('@');
            set_text(&f.m.mailbox, at == std::string_view::npos ? t : t.substr(0, at));
        }
        return step::again;
    }
    wadr_debug(c, 0, "%s  Forwarded to %.*s\n", alias_level_indent(st->alias_level).c_str(), target.length,
               target.body);
    parse_args a = nested(f);
    a.local_fixup = false;
    if (has_any(flags, "Ii")) a.in.holdit |= kHoldMessage;
    const bool loop = same_nocase(view(target), view(f.m.address)) || same_nocase(view(target), view(f.m.mailbox)) ||
                      same_nocase(view(target), view(f.current.original_address));
    if (loop || has_any(flags, "iIhH")) {
        wadr_debug(c, 0, "Forward map loop detected, forward block or hold requested; forward mapping disabled.\n");
        if ((c->mm_aliases_allowed & kAliasesForward) != 0) {
            c->mm_aliases_allowed &= ~kAliasesForward;
            f.restore_bits = kAliasesForward;
        }
    }
    f.m.processing_state = kWadrHandled;
    w.push_parse(a, target);
    f.at = mailbox_frame::phase::after_forward;
    return step::pushed;
}

void wadr_forward_done(wadr_machine &w, mailbox_frame &f) {
    if (f.restore_bits == 0) return;
    w.context()->mm_aliases_allowed |= f.restore_bits;
    f.restore_bits = 0;
}

}  // namespace vorl::enqueue
