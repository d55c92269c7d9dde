/*
 * sasl_test_props.c - an auxiliary-property plug-in built apart from the
 * library, as a site's own would be: C, compiled against saslplug.h alone
 * and linked to nothing of the library.
 *
 * sasl_auxprop_init (the default routine name a program looks up) hands
 * out one plug-in whose lookup gives the user alice, after a successful
 * authentication, two of the requested properties:
 *   6  the forced sender address, "alice.forced@site-a.example"
 *   8  the channel to switch to, "tcp_intranet"
 * Any other user gets none, and properties already given are kept.  The
 * values are constant strings of the module, so they stay valid for as
 * long as the module is loaded.
 */
#include <stddef.h>
#include <string.h>

#include "vorl/sasl/saslplug.h"

#define PROPS_EXPORT __attribute__((visibility("default")))

static const char kUser[] = "alice";
static const char kForcedSender[] = "alice.forced@site-a.example";
static const char kChannel[] = "tcp_intranet";

static void props_lookup(void *glob, sasl_server_params_t *sparams, unsigned flags, const char *user,
                         unsigned ulen, const char *realm, unsigned rlen) {
    (void)glob, (void)flags, (void)realm, (void)rlen;
    if (sparams == NULL || user == NULL || ulen != sizeof kUser - 1 || memcmp(user, kUser, ulen) != 0) return;
    for (sasl_auxprop_t *p = sparams->proplist; p != NULL && p->id != 0; ++p) {
        if (p->data != NULL) continue;
        const char *value = p->id == 6 ? kForcedSender : p->id == 8 ? kChannel : NULL;
        if (value == NULL) continue;
        p->data = value;
        p->len = (unsigned)strlen(value) + 1; /* the stored length counts the NUL */
    }
}

static sasl_auxprop_plug_t plug = {0, 0, NULL, NULL, props_lookup, NULL, NULL};

PROPS_EXPORT int sasl_auxprop_init(const sasl_utils_t *utils, const char *plugname, int max_version,
                                   int *out_version, sasl_auxprop_plug_t **out) {
    (void)utils, (void)plugname;
    if (max_version < 1) return SASL_BADVERS;
    *out_version = 1;
    *out = &plug;
    return SASL_OK;
}
