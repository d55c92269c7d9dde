// mm_alias_keyword_checks.cc - the checks behind the alias keywords: who
// the originator is, whether it is on a list, what a mapping says of it.
//
// The originator is the context's mapped envelope From reduced to one
// mailbox and written as local part and domain; a text that is not one
// mailbox, or whose rendering had to be cut, is no originator.  A list is
// opened through the URL layer (plain file names accepted, a "-LOCKED"
// companion refusing it) and its members are read one by one, each
// normalised like the originator and compared without regard to case; the
// first equal member ends the walk.  A list a personal alias names is not
// read while the process runs with raised privileges.  A mapping probe is
// the connection information (when the keyword's bit of
// INCLUDE_CONNECTIONINFO is set and the message is not being reprocessed),
// the argument's second "|" element and the originator.
//
// Interface (alias_keyword_internal.h): kw_set, kw_debug, alias_debug, kw_normalise,
// kw_originator, kw_personal_file_refused, kw_list_check,
// kw_username_list_check, kw_mapping_check, kw_auth_yes, kw_strict_yes.
//
// Diagnostics (debug level 2): "  Checking originator address ... against
// list ...", "    Checking against ...", "    Matched.", "    No match.",
// "    List is locked", "    List cannot be opened", "  Checking username
// ... against list ...", "    List is currently locked.".
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>

#include "address/alias_keyword_internal.h"
#include "address/ap_render.h"
#include "util/charset.h"
#include "vorl/address/alias.h"
#include "vorl/address/parse.h"
#include "vorl/address/route.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/os/environ.h"
#include "vorl/util/debug.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::address {

void kw_set(vstring *dest, std::string_view text) {
    initstring(dest, text.data(), static_cast<int32_t>(std::min(text.size(), static_cast<size_t>(VSTRING_CAPACITY))));
    dest->body[dest->length] = '\0';
}

namespace {
void vdebug(const char *fmt, va_list ap) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    debug_write_line("%s", line);
}
}  // namespace

void kw_debug(const mm_context *context, const char *fmt, ...) {
    if (!kw_debugging(context)) return;
    va_list ap;
    va_start(ap, fmt);
    vdebug(fmt, ap);
    va_end(ap);
}

void alias_debug(const mm_context *context, int32_t level, const char *fmt, ...) {
    if (context == nullptr || context->mm_context_debug < level) return;
    va_list ap;
    va_start(ap, fmt);
    vdebug(fmt, ap);
    va_end(ap);
}

void kw_normalise(mm_context *context, std::string_view text, vstring *out) {
    out->length = 0;
    out->body[0] = '\0';
    auto big = std::make_unique_for_overwrite<bigvstring>();
    const size_t n = std::min(text.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
    memcpy(big->body, text.data(), n);
    big->length = static_cast<int32_t>(n);
    big->body[n] = '\0';
    ap_address_list *tree = mmc_address_to_tree(context, big.get(), nullptr, 0, 0, -1, FALSE);
    if (tree == nullptr) return;
    const ap_mailbox *mbox = ap_addr_list_ref_to_mbox_ref(tree);
    // A cut rendering is no address: it could equal a longer one's start.
    if (mbox != nullptr && !render_mailbox(out, mbox, false, AP_PART_LOCAL | AP_PART_DOMAIN)) out->length = 0;
    out->body[out->length] = '\0';
    ap_dispose_address_list(tree);
}

void kw_originator(mm_context *context, vstring *out) {
    out->length = 0;
    out->body[0] = '\0';
    if (context == nullptr || context->mm_mapped_return_address.length <= 0) return;
    kw_normalise(context, kw_view(context->mm_mapped_return_address), out);
}

bool kw_personal_file_refused(bool private_list, std::string_view name) {
    if (!private_list || os_environment_trusted()) return false;
    // Directory lists are read from a server, not a file.
    constexpr std::string_view ldap = "ldap:";
    return name.size() < ldap.size() || strncasecmp(name.data(), ldap.data(), ldap.size()) != 0;
}

namespace {

// Opens the list; 1 opened (*uind its context), else the list_answer.
bool open_list(mm_context *context, std::string_view list, bool private_list, int32_t *uind, list_answer *why) {
    *uind = 0;
    if (kw_personal_file_refused(private_list, list)) {
        kw_debug(context, "    List cannot be opened\n");
        *why = list_answer::cannot_open;
        return false;
    }
    vstring url{};
    kw_set(&url, list);
    const int32_t r = mmc_open_url(context, uind, &url, MM_URL_PLAIN_FILE_NAMES | MM_URL_REFUSE_LOCKED);
    if (r == 1) return true;
    *why = r == -4 ? list_answer::locked : list_answer::cannot_open;
    return false;
}

// Walks the members of an open list until match says yes; the list is
// closed either way.
template <typename Match>
list_answer walk_list(mm_context *context, int32_t uind, Match match) {
    auto line = std::make_unique_for_overwrite<bigvstring>();
    line->length = 0;
    line->body[0] = '\0';
    int32_t lineptr = 1, entry = 0, index = uind;
    vstring empty{}, member{}, raw{};
    while (mmc_next_user(&member, &raw, &entry, 0, context, &index, mm_using_file, line.get(), &lineptr, &empty,
                         FALSE) != 0) {
        if (match(member)) {
            kw_debug(context, "    Matched.\n");
            mmc_close_url(index, mm_url_same);
            return list_answer::on;
        }
    }
    kw_debug(context, "    No match.\n");
    return list_answer::off;
}

}  // namespace

list_answer kw_list_check(mm_context *context, std::string_view list, const vstring &originator,
                          bool private_list) {
    kw_debug(context, "  Checking originator address \"%.*s\" against list \"%.*s\".\n", originator.length,
             originator.body, static_cast<int>(list.size()), list.data());
    int32_t uind = 0;
    list_answer why = list_answer::cannot_open;
    if (!open_list(context, list, private_list, &uind, &why)) {
        kw_debug(context, why == list_answer::locked ? "    List is locked\n" : "    List cannot be opened\n");
        return why;
    }
    return walk_list(context, uind, [&](const vstring &member) {
        vstring norm{};
        kw_normalise(context, kw_view(member), &norm);
        const vstring &cmp = norm.length > 0 ? norm : member;
        kw_debug(context, "    Checking against \"%.*s\".\n", cmp.length, cmp.body);
        return same_text_nocase(kw_view(cmp), kw_view(originator));
    });
}

list_answer kw_username_list_check(mm_context *context, std::string_view list, const vstring &username,
                                   bool private_list) {
    kw_debug(context, "  Checking username \"%.*s\" against list \"%.*s\".\n", username.length, username.body,
             static_cast<int>(list.size()), list.data());
    int32_t uind = 0;
    list_answer why = list_answer::cannot_open;
    if (!open_list(context, list, private_list, &uind, &why)) {
        kw_debug(context, why == list_answer::locked ? "    List is currently locked.\n" : "    List cannot be opened\n");
        return why;
    }
    return walk_list(context, uind, [&](const vstring &member) {
        vstring pattern{};
        compress_blanks(&member, &pattern);
        kw_debug(context, "    Checking against \"%.*s\".\n", pattern.length, pattern.body);
        return match_wild(&pattern, &username, TRUE, FALSE, '$', nullptr) != FALSE;
    });
}

mapping_answer kw_mapping_check(mm_context *context, const vstring &argument, int32_t conninfo_bit) {
    mapping_answer a;
    if (context == nullptr) return a;
    vstring originator{};
    kw_originator(context, &originator);
    // The mapping (and its "|" element) is the argument's first word: the
    // deferral keywords put their recurrence after it.
    std::string_view arg = kw_view(argument);
    arg = arg.substr(0, arg.find_first_of(" \t"));
    const size_t bar = arg.find('|');
    const std::string_view name = arg.substr(0, bar);
    kw_debug(context, "  Checking originator address \"%.*s\" against mapping \"%.*s\".\n", originator.length,
             originator.body, static_cast<int>(name.size()), name.data());
    if (originator.length == 0) {
        kw_debug(context, "  Null originator address.\n");
        a.state = mapping_state::no_originator;
        return a;
    }
    vstring mapping_name{};
    kw_set(&mapping_name, name);
    const int32_t mapping = mm_find_mapping(&mapping_name);
    if (mapping < 1) {
        a.state = mapping_state::no_mapping;
        return a;
    }
    vstring probe{};
    const int32_t bits = mm_master_table != nullptr ? mm_master_table->include_connectioninfo : 0;
    if ((bits & conninfo_bit) != 0 && !context->mm_reprocessing) {
        catvstring(&probe, &context->mm_access_tag);
        catvstring(&probe, &context->mm_log_misc.transportinfo);
        catchar(&probe, '|');
        catvstring(&probe, &context->mm_log_misc.applicationinfo);
        catchar(&probe, '|');
    }
    if (bar != std::string_view::npos) {
        const std::string_view rest = arg.substr(bar + 1);
        catnchar(&probe, rest.data(), static_cast<int32_t>(rest.substr(0, rest.find('|')).size()));
        catchar(&probe, '|');
    }
    catvstring(&probe, &originator);
    a.flags = charset{};
    mmc_apply_mapping(context, &probe, mapping, &a.output, &a.flags);
    // Element 0 of the flag set: an entry matched.
    a.state = charset_has(&a.flags, 0) ? mapping_state::matched : mapping_state::no_match;
    kw_debug(context, a.state == mapping_state::matched ? "    Mapping matched.\n" : "    Mapping did not match.\n");
    return a;
}

namespace {
bool says_no(char c) { return c == 'n' || c == 'N' || c == 'f' || c == 'F'; }
}  // namespace

bool kw_auth_yes(const mapping_answer &a) {
    if (a.state != mapping_state::matched) return false;
    if (a.output.length > 0) return !says_no(a.output.body[0]);
    for (char c : {'N', 'n', 'F', 'f'})
        if (charset_has(&a.flags, static_cast<unsigned char>(c))) return false;
    return true;
}

bool kw_strict_yes(const mapping_answer &a) {
    return a.state == mapping_state::matched && a.output.length > 0 && !says_no(a.output.body[0]);
}

}  // namespace vorl::address
