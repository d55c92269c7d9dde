// ldap_library.h - the LDAP client library, loaded when it is first needed.
//
// The library is not linked: most programs (submissions, channel programs
// on sites without LDAP URLs) never call it, and loading it with what it
// brings (SASL, TLS) costs each of them at start.  The first caller loads
// it (dlopen of the soname found when the library was built) and resolves
// each call it uses; the calls keep the types <ldap.h> and <lber.h> give
// them and are made the same way, through the table.
//
// Interface: ldap_library_load (once per process, thread-safe; false with
// the reason when the library or one of its calls cannot be had),
// ldap_lib (the table; only after a load that succeeded),
// ldap_library_error, and ldap_library_reload for tests.  Diagnostics:
// the loader's own text (dlerror) as the reason.
#ifndef VORL_CONFIG_LDAP_LIBRARY_H
#define VORL_CONFIG_LDAP_LIBRARY_H

#ifndef LDAP_DEPRECATED
#define LDAP_DEPRECATED 1
#endif
#include <lber.h>
#include <ldap.h>

#include <string>

// Every call of the library that the URL layer, the directory code and the
// SASL directory password source make.
#define VORL_LDAP_CALLS(X)                                                                                   \
    X(ber_free) X(ber_set_option) X(ldap_bind_s) X(ldap_count_entries) X(ldap_err2string) X(ldap_explode_dn) \
    X(ldap_first_attribute) X(ldap_first_entry) X(ldap_free_urldesc) X(ldap_get_dn) X(ldap_get_values_len)   \
    X(ldap_init) X(ldap_initialize) X(ldap_memfree) X(ldap_msgfree) X(ldap_next_attribute)                   \
    X(ldap_next_entry) X(ldap_search_ext_s) X(ldap_search_st) X(ldap_set_option) X(ldap_simple_bind_s)       \
    X(ldap_start_tls_s) X(ldap_unbind) X(ldap_unbind_ext_s) X(ldap_url_parse) X(ldap_value_free)            \
    X(ldap_value_free_len) X(ber_bvfree) X(ldap_sasl_bind_s) X(ldap_set_rebind_proc)   \
    X(ldap_tls_inplace)

namespace vorl::config {

struct LdapLibrary {
#define VORL_LDAP_CALL_MEMBER(name) decltype(&::name) name = nullptr;
    VORL_LDAP_CALLS(VORL_LDAP_CALL_MEMBER)
#undef VORL_LDAP_CALL_MEMBER
};

// Loads the library the first time (later calls give the first answer).
// False when it cannot be loaded; *why (when given) gets the reason.
bool ldap_library_load(std::string *why = nullptr);

// The calls; valid once ldap_library_load has returned true.
const LdapLibrary &ldap_lib();

// Why the load failed; empty when it succeeded or was not tried.
std::string ldap_library_error();

// Tests: loads again from soname (null: the library's own), as if first.
// Not to be called while another thread makes LDAP calls.
bool ldap_library_reload(const char *soname);

}  // namespace vorl::config

#endif
