// sasl_drovenex_aux.cc - the auxiliary-property plug-in "drovenex": the
// local mail address of a user who holds an account in the message store,
// whichever source authenticated them.  The user's session is opened in
// the domain of the user realm without the file mutex (the framework asks
// after the exchange, outside any source); a disabled account gets
// nothing, and failures are silent.
//
// Interface (sasl_drovenex.h): sasl_drovenex_aux_init.  Diagnostics: none.
#include "sasl/sasl_drovenex.h"
#include "vorl/mailcrib/session.h"

namespace {

void auxprop_lookup(void *, sasl_server_params_t *sparams, unsigned, const char *user, unsigned ulen,
                    const char *realm, unsigned rlen) {
    if (!sparams || !user || !ulen) return;
    // The realms the mechanisms take for the default domain are that here too.
    unsigned dlen = realm ? rlen : 0;
    drovenex::realm_fixup(realm, &dlen);
    MAILCRIB_user_context *session = nullptr;
    if (drovenex::open_user(&session, realm, dlen, user, ulen, false) != 0) return;
    if (session->profile && !(session->profile->flags & MAILCRIB_FLAG_DISUSER))
        drovenex::do_aux_props(session, sparams, user, ulen, realm, dlen);
    MAILCRIB_user_end(session);
}

sasl_auxprop_plug_t drovenex_plug{0, 0, nullptr, nullptr, auxprop_lookup, nullptr, nullptr};

} // namespace

int sasl_drovenex_aux_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                           sasl_auxprop_plug_t **plug) {
    if (max_version < 1) return SASL_BADVERS;
    *out_version = 1;
    *plug = &drovenex_plug;
    return SASL_OK;
}
