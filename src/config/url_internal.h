// url_internal.h - what the modules of the URL layer share.
//
// The layer is split by concern: the contexts and their free lists
// (mm_url_contexts.cc), opening (mm_url_open.cc), reading lines and items
// (mm_url_read.cc) and building URLs from templates (mm_url_template.cc).
// This header gives them the LDAP client library (loaded at first use,
// config/ldap_library.h), the debug level, the walk over the values of a search
// result and small text helpers.
#ifndef VORL_CONFIG_URL_INTERNAL_H
#define VORL_CONFIG_URL_INTERNAL_H

#include <string_view>

#include "config/ldap_library.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"

namespace vorl::config {

// The debug level of URL opens made by the calling thread without a
// submission context: 0, which is what a missing context means.  The
// context record does not exist yet, so every open uses this value; tests
// raise it for their own thread to read the debug lines.
extern thread_local int32_t url_debug_level;
int32_t url_debug(const struct mm_context *context);

// The context uind (1 to 2048), or null for a number out of range.
mm_url_context_type *url_context(int32_t uind);

// Frees the current attribute name, the values, the attribute iteration
// state and the search result, and unbinds the connection when one is
// held (a connection whose result was read to the end too).
void release_ldap(mm_url_ldap_data &d);

// Positions d at the first value of the first attribute that has values,
// walking entries from the first.  False when no entry has a value: the
// result is then freed.  At debug level above 2 the attribute is named.
bool ldap_first_value(mm_url_ldap_data &d, int32_t debug);

// The LDAP_HOST text (start-up's default is kept with a negative length).
std::string_view ldap_host_text(const mm_master_record *m);

inline std::string_view text(const vstring &v) {
    return {v.body, static_cast<size_t>(v.length < 0 ? 0 : (v.length > VSTRING_CAPACITY ? VSTRING_CAPACITY : v.length))};
}

// Sets v to t; false (v unchanged) when t does not fit 252 characters.
bool set_text(vstring *v, std::string_view t);

// True when t begins with prefix, compared without regard to case.
bool starts_with_nocase(std::string_view t, std::string_view prefix);

}  // namespace vorl::config

#endif
