// sasl_client_mechs.h - the client side's own mechanisms and what they
// share: their init routines (registered by sasl_client_init) and the
// reading and asking of prompts.
//
// Modules: sasl_client.cc (the framework: state, connections, choice,
// steps and the answering of prompts), sasl_client_mechs.cc (EXTERNAL,
// CRAM-MD5, LOGIN, PLAIN), sasl_client_digest.cc (DIGEST-MD5).
#ifndef VORL_SASL_CLIENT_MECHS_H
#define VORL_SASL_CLIENT_MECHS_H

#include <initializer_list>

#include "sasl/sasl_internal.h"

sasl_client_plug_init_t external_client_init;
sasl_client_plug_init_t digest_client_init;
sasl_client_plug_init_t cram_client_init;
sasl_client_plug_init_t login_client_init;
sasl_client_plug_init_t plain_client_init;

// A text answer: its bytes and length.
struct client_answer {
    const char *text;
    unsigned len;
};

// The answer to prompt id in a prompt array (null when there is no array
// or the prompt is not answered); a length of 0 counts up to the NUL.
bool client_prompt_answer(const sasl_interact_t *prompts, uint32_t id, client_answer *out);
// The password: the one the framework hands over for this step, else the
// answer to the PASS prompt (a sasl_secret_t); null when neither exists.
const sasl_secret_t *client_password(const sasl_client_params_t *cparams, const sasl_interact_t *prompts);
// Sets up the prompt array (ids in order, then id 0) unless it already is,
// keeping answers given before, and hands it out: SASL_INTERACT.  The array
// must have room for ids.size() + 1 entries.
int client_ask(sasl_interact_t *prompts, std::initializer_list<uint32_t> ids, sasl_interact_t **prompt_need);
// A one-entry mechanism table of version 1 (SASL_NOMECH below version 1).
int client_plug_out(const sasl_client_plug_t *plug, int max_version, int *out_version,
                    const sasl_client_plug_t **pluglist, int *plugcount);
// A zeroed state of size bytes from the services table; SASL_NOMEM.
int client_state_new(const sasl_client_params_t *cparams, unsigned size, void **conn_context);
// Overwrites size bytes of a state with zeros and releases it.
void client_state_free(void *state, unsigned size, const sasl_utils_t *utils);
// A mechanism's mech_new and mech_dispose for a state record of its own.
template <class State>
int client_state_new_of(void *, sasl_client_params_t *cparams, void **conn_context) {
    return client_state_new(cparams, sizeof(State), conn_context);
}
template <class State>
void client_state_dispose_of(void *conn_context, const sasl_utils_t *utils) {
    client_state_free(conn_context, sizeof(State), utils);
}

// A mechanism table without strength, features or idle routine.
constexpr sasl_client_plug_t client_plug(const char *name, unsigned security_flags,
                                         decltype(sasl_client_plug_t::mech_new) mech_new,
                                         decltype(sasl_client_plug_t::mech_step) mech_step,
                                         decltype(sasl_client_plug_t::mech_dispose) mech_dispose) {
    sasl_client_plug_t p{};
    p.mech_name = name;
    p.security_flags = security_flags;
    p.mech_new = mech_new;
    p.mech_step = mech_step;
    p.mech_dispose = mech_dispose;
    return p;
}

#endif
