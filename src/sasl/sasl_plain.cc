// sasl_plain.cc - the PLAIN server step shared by the password sources:
// the client's one message (authorisation identity, authentication
// identity and password separated by NULs) is split, bounded and checked,
// the names canonicalised, and the password handed to the source's check.
//
// Interface (sasl_plain.h): sasl_plain_new, sasl_plain_step,
// sasl_plain_dispose.  Diagnostics: none of its own; the source's check
// and canon_user record their failure texts.
#include "sasl/sasl_plain.h"

#include <cstring>
#include <string_view>

namespace {

// The three fields of a client message, or false when it lacks one of the
// two separators.
struct PlainFields {
    std::string_view authzid, authid, pass;
};

bool split_fields(std::string_view in, PlainFields &f) {
    const size_t first = in.find('\0');
    if (first == std::string_view::npos) return false;
    const size_t second = in.find('\0', first + 1);
    // The password is required: without the second NUL there is none.
    if (second == std::string_view::npos) return false;
    f.authzid = in.substr(0, first);
    f.authid = in.substr(first + 1, second - first - 1);
    f.pass = in.substr(second + 1);
    return true;
}

bool fields_sound(const sasl_utils_t *utils, const PlainFields &f) {
    if (f.authid.empty() || f.pass.empty()) return false;
    if (f.pass.find('\0') != std::string_view::npos) return false;
    for (std::string_view v : {f.authzid, f.authid, f.pass})
        if (v.size() > SASL_PLAIN_MAX_FIELD) return false;
    for (std::string_view v : {f.authzid, f.authid})
        if (!v.empty() && utils->utf8verify(v.data(), static_cast<unsigned>(v.size())) != SASL_OK) return false;
    return true;
}

} // namespace

int sasl_plain_new(void *glob_context, sasl_server_params_t *sparams, const char *, unsigned, void **conn_context) {
    auto *ctx = static_cast<sasl_plain_context *>(sparams->utils->malloc(sizeof(sasl_plain_context)));
    if (!ctx) return SASL_NOMEM;
    ctx->done = 0;
    ctx->glob_context = glob_context;
    *conn_context = ctx;
    return SASL_OK;
}

int sasl_plain_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
                    const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams,
                    void *check_context, sasl_plain_check_t *check) {
    auto *ctx = static_cast<sasl_plain_context *>(conn_context);
    *serverout = nullptr;
    *serveroutlen = 0;
    if (ctx->done || clientinlen > SASL_PLAIN_MAX_INPUT) return SASL_BADPROT;
    if (clientinlen == 0 || !clientin) {
        *serverout = "";
        return SASL_CONTINUE;
    }
    ctx->done = 1;
    PlainFields f;
    if (!split_fields(std::string_view(clientin, clientinlen), f) || !fields_sound(sparams->utils, f))
        return SASL_BADPROT;

    sasl_conn_t *conn = sparams->utils->conn;
    const std::string_view login = f.authzid.empty() ? f.authid : f.authzid;
    int r = sparams->canon_user(conn, login.data(), static_cast<unsigned>(login.size()), f.authid.data(),
                                static_cast<unsigned>(f.authid.size()), 0, oparams);
    if (r != SASL_OK) return r;

    // The canonical identity, NUL-terminated whatever canon_user left; a
    // name that canonicalises to nothing ("@realm") names no one.
    char authid[SASL_PLAIN_MAX_FIELD + 1] = "";
    const unsigned alen = oparams->authid ? oparams->alen : 0;
    if (alen == 0) return SASL_BADPROT;
    const unsigned n = alen < SASL_PLAIN_MAX_FIELD ? alen : SASL_PLAIN_MAX_FIELD;
    std::memcpy(authid, oparams->authid, n);
    authid[n] = '\0';
    r = check(check_context, sparams->utils, sparams->service, authid, f.pass.data(),
              static_cast<unsigned>(f.pass.size()));
    if (r != SASL_OK) return r;
    if (sparams->transition) sparams->transition(conn, f.pass.data(), static_cast<unsigned>(f.pass.size()));
    return SASL_OK;
}

void sasl_plain_dispose(void *conn_context, const sasl_utils_t *utils) {
    if (conn_context) utils->free(conn_context);
}
