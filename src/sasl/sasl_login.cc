// sasl_login.cc - the LOGIN password source and its mechanism: the server
// asks "Username:" and then "Password:", and the password is checked
// through the framework's plain-password check, which runs the PLAIN
// check of every configured source.
//
// A user name (an initial response, or the answer to the first prompt)
// must be 1 to 255 bytes of UTF-8, the password UTF-8; other input is
// SASL_BADPROT with the error detail "Invalid Username", "Invalid
// Username; UTF-8 required" or "Invalid Password Syntax; UTF-8 required"
// (also logged).  The check's own result is the step's result.  The user
// query names LOGIN whenever some source can check a plain password; it
// never looks the user up.
//
// Interface (sasl_sources.h): sasl_loginsrv_init.
#include <cstring>

#include "sasl/sasl_sources.h"

namespace {

constexpr unsigned kUserMax = 255;
constexpr char kUserPrompt[] = "Username:";
constexpr char kPassPrompt[] = "Password:";

// One exchange.
struct sasl_plain_context {
    int state;
    unsigned userlen;
    char user[kUserMax + 1];
};

int login_new(void *, sasl_server_params_t *sparams, const char *, unsigned, void **conn_context) {
    auto *text = static_cast<sasl_plain_context *>(sparams->utils->malloc(sizeof(sasl_plain_context)));
    if (!text) return SASL_NOMEM;
    std::memset(text, 0, sizeof *text);
    *conn_context = text;
    return SASL_OK;
}

int prompt(const char *text, const char **serverout, unsigned *serveroutlen) {
    *serverout = text;
    *serveroutlen = static_cast<unsigned>(std::strlen(text));
    return SASL_CONTINUE;
}

int take_user(sasl_plain_context *text, sasl_server_params_t *sparams, const char *in, unsigned inlen,
              sasl_out_params_t *oparams) {
    const sasl_utils_t *utils = sparams->utils;
    if (!in || inlen == 0 || inlen > kUserMax) {
        utils->seterror(utils->conn, 0, "Invalid Username");
        return SASL_BADPROT;
    }
    if (utils->utf8verify(in, inlen) != SASL_OK) {
        utils->seterror(utils->conn, 0, "Invalid Username; UTF-8 required");
        return SASL_BADPROT;
    }
    std::memcpy(text->user, in, inlen);
    text->user[inlen] = '\0';
    text->userlen = inlen;
    oparams->user = oparams->authid = text->user;
    oparams->ulen = oparams->alen = inlen;
    text->state = 2;
    return SASL_OK;
}

int step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
         const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    auto *text = static_cast<sasl_plain_context *>(conn_context);
    const sasl_utils_t *utils = sparams->utils;
    *serverout = nullptr;
    *serveroutlen = 0;
    switch (text->state) {
    case 0:
        if (!clientin) {
            text->state = 1;
            return prompt(kUserPrompt, serverout, serveroutlen);
        }
        [[fallthrough]];
    case 1: {
        const int r = take_user(text, sparams, clientin, clientinlen, oparams);
        return r == SASL_OK ? prompt(kPassPrompt, serverout, serveroutlen) : r;
    }
    case 2:
        if (utils->utf8verify(clientin ? clientin : "", clientinlen) != SASL_OK) {
            utils->seterror(utils->conn, 0, "Invalid Password Syntax; UTF-8 required");
            return SASL_BADPROT;
        }
        return utils->checkpass(utils->conn, text->user, text->userlen, clientin ? clientin : "", clientinlen);
    default:
        return SASL_BADPROT;
    }
}

void login_dispose(void *conn_context, const sasl_utils_t *utils) {
    if (conn_context) utils->free(conn_context);
}

int user_query(void *, sasl_server_params_t *sparams, const char *, int maxmech, const char **mechlist) {
    const sasl_utils_t *utils = sparams->utils;
    if (!utils->conn || utils->checkpass(utils->conn, nullptr, 0, nullptr, 0) != SASL_OK) return SASL_NOUSER;
    if (maxmech > 0 && mechlist) mechlist[0] = "LOGIN";
    return SASL_OK;
}

const sasl_server_plug_t login_plug = {
    "LOGIN", 0, 0, 0, nullptr, login_new, step, login_dispose, nullptr, nullptr, user_query, nullptr, nullptr, nullptr,
};

}  // namespace

int sasl_loginsrv_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount) {
    if (max_version <= 0) return SASL_BADVERS;
    *pluglist = &login_plug;
    *plugcount = 1;
    *out_version = 1;
    return SASL_OK;
}
