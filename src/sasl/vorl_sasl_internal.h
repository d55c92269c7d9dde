// vorl_sasl_internal.h - what the option contexts (vorl_sasl_options.cc)
// and the process start and connections (vorl_sasl_connections.cc) share.
//
// A callback block is one allocation: the callback array a connection is
// created with, its option context, and the USER and PASSWORD answers kept
// until the next prompt of the same connection.  The callback array comes
// first, so the connection's callback property is the block's address.
// The process context lives in a block of its own as well, so that every
// context made here has one around it.
#ifndef VORL_SASL_VORL_SASL_INTERNAL_H
#define VORL_SASL_VORL_SASL_INTERNAL_H

#include <string>
#include <string_view>

#include "vorl/sasl/vorlsasl.h"

constexpr int VORLSASL_CALLBACK_ROOM = 5;

struct cbstruct {
    sasl_callback_t callbacks[VORLSASL_CALLBACK_ROOM];
    vorlsaslopt_t ctx;
    char *user;            // the last USER answer
    sasl_secret_t *secret; // the last PASSWORD answer
};

// A callback routine as the callback array holds it.
template <class F> sasl_callback_ft as_callback(F *proc) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(proc));
}

// The block around a context made here.
cbstruct *vorl_sasl_block_of(void *context);
// Frees a block with its kept answers (the password zeroed first); null
// is allowed.
void vorl_sasl_block_free(cbstruct *cb);

// A new process context over the security options (RULESET=default);
// null when memory runs out.
vorlsaslopt_t *sec_option_init(void);
// The contexts of a server connection of the ruleset (null: the default)
// and of a client connection of the client ruleset, with their callbacks
// (log type 1 svrlog, any other above 0 stderrlog).
int sec_option_ruleset(vorlsaslopt_t *context, const char *ruleset, int logtype, cbstruct **pcb);
int sec_option_client_auth(vorlsaslopt_t *context, const char *client_auth, int logtype, cbstruct **pcb);

// A transport text "TCP|la|lp|ra|rp" split into "la|lp" and "ra|rp";
// false when it is not one of those five fields or a part is over 51
// characters.
bool vorl_sasl_split_transport(std::string_view text, std::string &local, std::string &remote);
// A PORT_ACCESS answer "ruleset[|domain[|anything]]" split into its
// ruleset and domain.
void vorl_sasl_port_output(std::string_view out, std::string &ruleset, std::string &domain);

// A "VORLSASL ..." debug line when the context's level is above 4.
void vorl_sasl_trace(const vorlsaslopt_t *context, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A line on the debug output (the SASL glue's one writer).
void vorl_sasl_write(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
