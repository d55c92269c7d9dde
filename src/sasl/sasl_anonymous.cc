// sasl_anonymous.cc - the ANONYMOUS password source and its mechanism: a
// client without any password is admitted as one configured user.
//
// Option: USER of the "ANONYMOUS" plug-in group (whatever name the source
// was registered under): the user granted; default "anonymous".  The
// client's trace text is accepted and not used; the authentication
// identity is "anonymous".
//
// While an exchange runs, the connection's callback list is one that also
// holds this source's authorisation callback, after the caller's own
// entries (so that a caller's policy callback, found first, still wins):
// it admits only the authentication identity "anonymous" acting as the
// configured user.  Disposing the exchange puts the connection's own list
// back and frees the copy, so that a later exchange of another mechanism
// on the same connection is authorised as usual.
//
// Interface (sasl_sources.h): sasl_anonsrv_init.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "sasl/sasl_sources.h"
#include "vorl/sasl/sasl.h"

namespace {

constexpr char anonymous_id[] = "anonymous";
constexpr unsigned kMaxOutBuf = 1024;

struct anon_server_glob_context_t {
    char *user;
};
anon_server_glob_context_t anon_glob;

int anon_server_authorize(void *, const sasl_utils_t *, const char *auth_identity, unsigned alen, const char *,
                          unsigned, const char *requested_user, unsigned ulen, const char *, unsigned);

const sasl_callback_t anon_server_callbacks[2] = {
    {SASL_CB_PROXY_POLICY, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(&anon_server_authorize)),
     nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// One exchange, with the list it replaced on the connection.
struct anon_server_context {
    int state;
    const char *user;
    sasl_server_params_t *sparams;
    const sasl_callback_t *saved;
    sasl_callback_t *copy;  // system allocator; null when the static list is in place
};

const char *granted_user() { return anon_glob.user ? anon_glob.user : anonymous_id; }

bool same_name(const char *a, unsigned alen, const char *b) {
    if (!a) return false;
    const size_t n = alen ? alen : std::strlen(a);
    return n == std::strlen(b) && strncasecmp(a, b, n) == 0;
}

int anon_server_authorize(void *, const sasl_utils_t *, const char *auth_identity, unsigned alen, const char *,
                          unsigned, const char *requested_user, unsigned ulen, const char *, unsigned) {
    if (!same_name(auth_identity, alen, anonymous_id) || !same_name(requested_user, ulen, granted_user()))
        return SASL_NOAUTHZ;
    return SASL_OK;
}

// Replaces the connection's callback list by one that also holds the
// authorisation callback.
int extend_callbacks(anon_server_context *text, sasl_server_params_t *sparams) {
    text->sparams = sparams;
    text->saved = sparams->callbacks;
    size_t n = 0;
    if (sparams->callbacks)
        while (sparams->callbacks[n].id != SASL_CB_LIST_END) ++n;
    if (n == 0) {
        sparams->callbacks = anon_server_callbacks;
        return SASL_OK;
    }
    auto *list = static_cast<sasl_callback_t *>(std::malloc((n + 2) * sizeof(sasl_callback_t)));
    if (!list) return SASL_NOMEM;
    std::memcpy(list, sparams->callbacks, n * sizeof(sasl_callback_t));
    list[n] = anon_server_callbacks[0];
    list[n + 1] = anon_server_callbacks[1];
    text->copy = list;
    sparams->callbacks = list;
    return SASL_OK;
}

int anon_server_new(void *, sasl_server_params_t *sparams, const char *, unsigned, void **conn_context) {
    auto *text = static_cast<anon_server_context *>(sparams->utils->malloc(sizeof(anon_server_context)));
    if (!text) return SASL_NOMEM;
    std::memset(text, 0, sizeof *text);
    text->user = granted_user();
    const int r = extend_callbacks(text, sparams);
    if (r != SASL_OK) {
        sparams->utils->free(text);
        return r;
    }
    *conn_context = text;
    return SASL_OK;
}

int anon_server_step(void *conn_context, sasl_server_params_t *, const char *clientin, unsigned,
                     const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    static const char empty_challenge[1] = {'\0'};
    auto *text = static_cast<anon_server_context *>(conn_context);
    *serverout = nullptr;
    *serveroutlen = 0;
    switch (text->state) {
    case 0:
        if (!clientin) {
            *serverout = empty_challenge;
            text->state = 1;
            return SASL_CONTINUE;
        }
        [[fallthrough]];
    case 1:
        oparams->doneflag = 1;
        oparams->user = text->user;
        oparams->ulen = static_cast<unsigned>(std::strlen(text->user));
        oparams->authid = anonymous_id;
        oparams->alen = sizeof anonymous_id - 1;
        oparams->maxoutbuf = kMaxOutBuf;
        oparams->param_version = 0;
        text->state = 2;
        return SASL_OK;
    default:
        return SASL_BADPROT;
    }
}

void anon_server_dispose(void *conn_context, const sasl_utils_t *utils) {
    auto *text = static_cast<anon_server_context *>(conn_context);
    if (!text) return;
    if (text->sparams) text->sparams->callbacks = text->saved;
    std::free(text->copy);
    utils->free(text);
}

void anon_server_free(void *, const sasl_utils_t *utils) {
    if (anon_glob.user) utils->free(anon_glob.user);
    anon_glob.user = nullptr;
}

sasl_server_plug_t anon_plug = {
    "ANONYMOUS", 0,       0,      0,       nullptr, anon_server_new, anon_server_step, anon_server_dispose,
    anon_server_free, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

int sasl_anonsrv_init(const sasl_utils_t *utils, const char *, int max_version, int *out_version,
                      const sasl_server_plug_t **pluglist, int *plugcount) {
    if (max_version <= 0) return SASL_BADVERS;
    anon_plug.glob_context = nullptr;
    if (anon_glob.user) utils->free(anon_glob.user);
    anon_glob.user = nullptr;
    const std::string_view user = sasl_source_option(utils, "ANONYMOUS", "USER");
    if (!user.empty()) {
        auto *copy = static_cast<char *>(utils->malloc(static_cast<unsigned long>(user.size() + 1)));
        if (!copy) return SASL_NOMEM;
        std::memcpy(copy, user.data(), user.size());
        copy[user.size()] = '\0';
        anon_glob.user = copy;
        anon_plug.glob_context = &anon_glob;
    }
    *pluglist = &anon_plug;
    *plugcount = 1;
    *out_version = 1;
    return SASL_OK;
}
