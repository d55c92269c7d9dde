// sasl_ldap.h - the records of the LDAP password source, and what its
// tests reach beyond the init routine (sasl_sources.h).
//
// One ldapglob per registration holds the two mechanism records (CRAM-MD5
// first, then PLAIN) and the options read at init, with their texts behind
// it; one ldapctx per exchange holds the directory handles.  Tests read
// the global record to see how the options were taken, call the PLAIN
// check and the referral rebind routine directly, and may put a table of
// their own in place of the loaded LDAP client library.
#ifndef VORL_SASL_SASL_LDAP_H
#define VORL_SASL_SASL_LDAP_H

#include <string>
#include <string_view>

#include "config/ldap_library.h"
#include "sasl/sasl_plain.h"
#include "vorl/util/types.h"

namespace sasl_ldap {

constexpr int kUserRoom = 256; // an authenticated user name with its NUL

struct ldapglob {
    sasl_server_plug_t server_plug[2]; // CRAM-MD5, PLAIN
    int port;
    int version;                // 2 or 3
    const char *server;         // host name
    const char *basedn;
    const char *attribute;      // the user-name attribute, or null for uid
    const char *searchacct_dn;  // the search account, or null: anonymous
    const char *searchacct_pwd;
    int ref_count;              // mechanisms not yet freed
    int tls_mode;               // 0 none, 1 best try, 2 required
    const char *cacertfile;
    void *kept;                 // the directory connections kept between exchanges
};

struct ldapctx {
    sasl_plain_context ctx; // first: the PLAIN step's state
    ldapglob *gctx;
    LDAP *ld;
    LDAP *ld2; // CRAM-MD5: the searches, apart from the SASL bind on ld
    sasl_server_params_t *sparams;
    berval *challenge; // the directory's CRAM-MD5 challenge, or null
    int ld_state;      // what ld is good for (PLAIN): see sasl_ldap.cc
    bool ld_kept;      // ld was a kept connection, which may have gone stale
    char user[kUserRoom];
};

// The process-wide search account (for the referral rebind) and default
// CA file, written by the init routine.
extern char *searchacct_dn;
extern char *searchacct_pwd;
extern vstring dflt_cacertfile;

// The PLAIN password check (check_context: the exchange's ldapctx).
int ldap_checkpass(void *check_context, const sasl_utils_t *utils, const char *service, const char *user,
                   const char *pass, unsigned passlen);

// The rebind routine set on PLAIN handles (params: the ldapglob).
int ldap_rebind(LDAP *ld, const char *url, ber_tag_t request, ber_int_t msgid, void *params);

// Tests: the calls to use in place of the loaded library (null: the
// loaded library again).  Not while an exchange runs.
void use_library(const vorl::config::LdapLibrary *calls);
// Whether PLAIN exchanges keep their directory connections for the next
// (the default); off, every exchange opens its own, as without a pool.
void keep_connections(bool keep);

// Tests: the search filter for a user name (false when it does not fit),
// and a CRAM-MD5 answer taken apart into the name and the digest (SASL_OK,
// or SASL_BADPROT for one that is not an answer).
bool user_filter(const ldapglob *g, std::string_view name, std::string *filter);
int split_cram_answer(const sasl_utils_t *utils, const char *in, unsigned len, std::string_view *name,
                      std::string_view *digest);

} // namespace sasl_ldap

#endif
