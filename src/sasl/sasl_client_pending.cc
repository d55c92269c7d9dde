// sasl_client_pending.cc - the client side until its mechanisms exist: the
// client state is set up without any, so no client connection can be made.
#include <cstdlib>

#include "sasl/sasl_internal.h"

VORL_API int sasl_client_init(const sasl_callback_t *callbacks) {
    if (!sasl_client) {
        sasl_client = static_cast<sasl_state *>(sasl_utils.calloc(1, sizeof(sasl_state)));
        if (!sasl_client) return SASL_NOMEM;
        sasl_util_init(sasl_client, callbacks);
    } else if (sasl_client->callbacks != callbacks) {
        sasl_util_init(sasl_client, callbacks);
    }
    return SASL_OK;
}

// No client mechanism is registered yet.
VORL_API int sasl_client_add_plugin(const char *, sasl_client_plug_init_t *) { return SASL_NOMECH; }

VORL_API int sasl_client_new(const char *, const char *, const sasl_callback_t *, unsigned, sasl_conn_t **pconn) {
    if (pconn) *pconn = nullptr;
    return sasl_client ? SASL_NOMECH : SASL_NOTINIT;
}

VORL_API int sasl_client_start(sasl_conn_t *, const char *, sasl_interact_t **, const char **, unsigned *,
                               const char **) {
    return SASL_NOMECH;
}

VORL_API int sasl_client_step(sasl_conn_t *, const char *, unsigned, sasl_interact_t **, const char **,
                              unsigned *) {
    return SASL_NOMECH;
}
