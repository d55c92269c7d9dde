// sasl_sources.h - init routines of the password sources built into the library.
#ifndef VORL_SASL_SOURCES_H
#define VORL_SASL_SOURCES_H

#include "vorl/sasl/saslplug.h"

// The POP proxy source: checks PLAIN passwords by logging in to a POP3 server.
int sasl_popproxy_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount);

// The password database source: passwords and CRAM-MD5 keys kept in the
// library's password database.
int sasl_vorlpass_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount);

#endif
