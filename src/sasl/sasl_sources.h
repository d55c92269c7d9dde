// sasl_sources.h - init routines of the password sources built into the library.
#ifndef VORL_SASL_SOURCES_H
#define VORL_SASL_SOURCES_H

#include <cstring>
#include <string_view>

#include "vorl/sasl/saslplug.h"

// A source's option through the services table's option getter; empty
// when it is not set.
inline std::string_view sasl_source_option(const sasl_utils_t *utils, const char *plugname, const char *name) {
    const char *value = nullptr;
    unsigned len = 0;
    if (!utils->getopt || utils->getopt(utils->getopt_context, plugname, name, &value, &len) != SASL_OK || !value)
        return {};
    return {value, len ? len : static_cast<unsigned>(std::strlen(value))};
}

// The LDAP source: checks PLAIN passwords by binding as the user's entry
// in a directory, and relays CRAM-MD5 to the directory's own SASL bind.
int sasl_ldap_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                   const sasl_server_plug_t **pluglist, int *plugcount);

// The POP proxy source: checks PLAIN passwords by logging in to a POP3 server.
int sasl_popproxy_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount);

// The password database source: passwords and CRAM-MD5 keys kept in the
// library's password database.
int sasl_vorlpass_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount);

// The LOGIN source: the LOGIN mechanism's two prompts, the password
// checked through every configured source's PLAIN check.
int sasl_loginsrv_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount);

// The SYSTEM source: the host's accounts, PLAIN passwords checked against
// the shadow password file, here or through the pwcheck server.
int sasl_systempw_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount);

// The ANONYMOUS source: a client without a password acts as one
// configured user.
int sasl_anonsrv_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                      const sasl_server_plug_t **pluglist, int *plugcount);

#endif
