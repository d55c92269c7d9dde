// alias_keyword_internal.h - what the alias keyword actions share: the
// debug lines, the originator, list and mapping checks, and the dates.
//
// Interface: kw_debug, alias_debug, same_text_nocase, kw_set, kw_view,
// kw_originator, kw_list_check, kw_username_list_check, kw_mapping_check
// and its yes-answer rules,
// kw_personal_file_refused, kw_defer_from_recurrence, kw_set_deferred,
// kw_set_expiry, kw_digest_recurrence.
#ifndef VORL_ADDRESS_ALIAS_KEYWORD_INTERNAL_H
#define VORL_ADDRESS_ALIAS_KEYWORD_INTERNAL_H

#include <strings.h>

#include <algorithm>
#include <string_view>

#include "vorl/address/alias.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/types.h"

namespace vorl::address {

inline std::string_view kw_view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp(v.length, 0, VSTRING_CAPACITY))};
}
// Whether two texts are equal without regard to case.
inline bool same_text_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
inline bool same_text_nocase(const vstring &a, const vstring &b) { return same_text_nocase(kw_view(a), kw_view(b)); }

// dest := text, cut at 252.
void kw_set(vstring *dest, std::string_view text);

// True when the context asks for debug lines (level 2 or more).
inline bool kw_debugging(const mm_context *context) {
    return context != nullptr && context->mm_context_debug >= 2;
}
// A stamped debug line when the context asks for them.
void kw_debug(const mm_context *context, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A stamped debug line when the context's debug level is level or more
// (never without a context).
void alias_debug(const mm_context *context, int32_t level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The originator: the context's mapped envelope From as local part and
// domain; empty when it is not exactly one mailbox or its rendering was
// cut.  The same normalisation for any address text.
void kw_normalise(mm_context *context, std::string_view text, vstring *out);
void kw_originator(mm_context *context, vstring *out);

// Whether a personal alias may name a file here: not while the process
// runs with raised privileges (then such files count as not openable).
bool kw_personal_file_refused(bool private_list, std::string_view name);

enum class list_answer { on, off, locked, cannot_open };
// Is originator (not empty) a member of the list (a URL or file name)?
list_answer kw_list_check(mm_context *context, std::string_view list, const vstring &originator,
                          bool private_list);
// Does a member of the list, as a wildcard pattern, match the user name?
list_answer kw_username_list_check(mm_context *context, std::string_view list, const vstring &username,
                                   bool private_list);

enum class mapping_state { no_context, no_originator, no_mapping, no_match, matched };
struct mapping_answer {
    mapping_state state = mapping_state::no_context;
    vstring output{};
    charset flags{};
};
// Applies the mapping the argument names to the probe string of the
// originator; conninfo_bit is the keyword's bit of INCLUDE_CONNECTIONINFO.
mapping_answer kw_mapping_check(mm_context *context, const vstring &argument, int32_t conninfo_bit);
// The yes-answer of the authorisation and moderator mappings.
bool kw_auth_yes(const mapping_answer &a);
// The yes-answer of the deferred, direct, hold and nohold mappings.
bool kw_strict_yes(const mapping_answer &a);

// Deferral from a recurrence: the argument's first word dropped, the rest
// an optional start and a rule; deferred := the next occurrence after now.
void kw_defer_from_recurrence(mm_context *context, std::string_view argument, vstring *deferred);
// deferred and expiry: now plus an ISO 8601 period ("\" clears or keeps).
void kw_set_deferred(mm_context *context, std::string_view argument, vstring *deferred);
void kw_set_expiry(mm_context *context, std::string_view argument, vstring *expiry);
// digest_recurrence: the next occurrence in basic UTC form, "-", count.
void kw_digest_recurrence(mm_context *context, std::string_view argument, vstring *digest_delta);

}  // namespace vorl::address

#endif
