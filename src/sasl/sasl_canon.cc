// sasl_canon.cc - who authenticated, as whom: the canonical-user plug-ins
// that split a login name into user and realm, the framework's
// canon_user that sources call to fill an exchange's results, the
// authorisation check run on every successful authentication, and the
// built-in EXTERNAL mechanism over the identity the caller established.
//
// Interface: default_canon_user, ascii_canon_user, identity_canon_user,
// canon_user, authorize, defexternal.
//
// Diagnostics: SASL_BUFOVER for a name or realm that does not fit its
// room; SASL_NOAUTHZ with the error detail "User '...' not authorized to
// login as '...'" or "Attempt to use account in unauthorized domain: ...",
// the names in them with their control characters blanked.
#include <cstring>
#include <string>

#include "sasl/sasl_internal.h"

namespace {

// Copies n bytes and a NUL into room; false when they do not fit.
bool put(char *room, unsigned max, const char *src, unsigned n, unsigned *len) {
    if (!room || n + 1 > max) return false;
    if (n) std::memcpy(room, src, n);
    room[n] = '\0';
    if (len) *len = n;
    return true;
}

// The user part before the separator, unquoted when it starts with a
// double quote: a backslash takes the next character literally and a
// quote directly before the separator ends it.
std::string user_part(const char *in, unsigned sep) {
    if (sep == 0 || in[0] != '"') return std::string(in, sep);
    std::string u;
    for (unsigned i = 1; i < sep; i++) {
        if (in[i] == '\\' && i + 1 < sep) {
            u += in[++i];
        } else if (in[i] == '"' && i + 1 == sep) {
            break;
        } else {
            u += in[i];
        }
    }
    return u;
}

bool same(const char *a, unsigned alen, const char *b, unsigned blen) {
    return alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0);
}

// ---- EXTERNAL -------------------------------------------------------------------------

int external_new(void *, sasl_server_params_t *, const char *challenge, unsigned, void **conn_context) {
    if (challenge) return SASL_BADPARAM;
    *conn_context = nullptr;
    return SASL_OK;
}

int external_step(void *, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
                  const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    *serverout = nullptr;
    *serveroutlen = 0;
    sasl_conn_t *conn = sparams->utils->conn;
    if (!conn || !conn->extuser) return SASL_BADPROT;
    // Client data is not NUL-terminated; absent data is an empty name.
    std::string user = clientin ? std::string(clientin, clientinlen) : std::string();
    const char *name = user.empty() ? "" : user.c_str();
    int r = sparams->canon_user(conn, name, static_cast<unsigned>(user.size()), conn->extuser, conn->extlen, 0,
                                oparams);
    if (r != SASL_OK) return r;
    oparams->doneflag = 1;
    return SASL_OK;
}

void external_dispose(void *, const sasl_utils_t *) {}

// Splits one name with the connection's plug-in (default_canon_user
// when it has none) into the given rooms.
int split(sasl_conn_t *conn, const char *in, unsigned len, unsigned flags, char *user, unsigned *ulen, char *realm,
          unsigned *rlen) {
    const sasl_canonuser_plug_t *plug = conn->cuser ? conn->cuser->plug : nullptr;
    int r;
    if (plug && plug->canon_user)
        r = plug->canon_user(plug->glob_context, &conn->sparams, in, len, flags, user, SASL_NAME_ROOM, ulen, realm,
                             SASL_NAME_ROOM, rlen);
    else
        r = default_canon_user(nullptr, &conn->sparams, in, len, flags, user, SASL_NAME_ROOM, ulen, realm,
                               SASL_NAME_ROOM, rlen);
    if (r != SASL_OK) return r;
    // An outside plug-in's lengths are not trusted beyond the rooms.
    if (*ulen >= SASL_NAME_ROOM || *rlen >= SASL_NAME_ROOM) return SASL_BUFOVER;
    user[*ulen] = '\0';
    realm[*rlen] = '\0';
    return SASL_OK;
}

} // namespace

const sasl_server_plug_t defexternal{
    "EXTERNAL", 0,       SASL_SEC_NOPLAINTEXT | SASL_SEC_NODICTIONARY, SASL_FEAT_DOMAIN, nullptr,
    external_new, external_step, external_dispose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- Canonical-user plug-ins --------------------------------------------------------------

int identity_canon_user(void *, sasl_server_params_t *, const char *in, unsigned len, unsigned, char *user,
                        unsigned umax, unsigned *ulen, char *realm, unsigned rmax, unsigned *rlen) {
    if (!in) return SASL_BADPARAM;
    if (!put(user, umax, in, len, ulen)) return SASL_BUFOVER;
    if (realm && rmax) realm[0] = '\0';
    if (rlen) *rlen = 0;
    return SASL_OK;
}

int default_canon_user(void *glob, sasl_server_params_t *sparams, const char *in, unsigned len, unsigned flags,
                       char *user, unsigned umax, unsigned *ulen, char *realm, unsigned rmax, unsigned *rlen) {
    if (!in) return SASL_BADPARAM;
    unsigned sep = len;
    while (sep > 0) {
        char c = in[sep - 1];
        if (c == '%' || (c == '@' && !(flags & 1))) break;
        sep--;
    }
    if (sep == 0) return identity_canon_user(glob, sparams, in, len, flags, user, umax, ulen, realm, rmax, rlen);
    sep--; // the separator's position
    std::string u = user_part(in, sep);
    if (!put(user, umax, u.data(), static_cast<unsigned>(u.size()), ulen)) return SASL_BUFOVER;
    if (!put(realm, rmax, in + sep + 1, len - sep - 1, rlen)) return SASL_BUFOVER;
    return SASL_OK;
}

int ascii_canon_user(void *glob, sasl_server_params_t *sparams, const char *in, unsigned len, unsigned flags,
                     char *user, unsigned umax, unsigned *ulen, char *realm, unsigned rmax, unsigned *rlen) {
    int r = default_canon_user(glob, sparams, in, len, flags, user, umax, ulen, realm, rmax, rlen);
    if (r != SASL_OK) return r;
    for (unsigned i = 0; i < *ulen; i++)
        if (user[i] >= 'A' && user[i] <= 'Z') user[i] = static_cast<char>(user[i] - 'A' + 'a');
    return SASL_OK;
}

// ---- The framework's canonicalisation ---------------------------------------------------------

int canon_user(sasl_conn_t *conn, const char *user, unsigned ulen, const char *authid, unsigned alen,
               unsigned flags, sasl_out_params_t *oparams) {
    if (!conn || !user || !oparams) return SASL_BADPARAM;
    if (!ulen) ulen = static_cast<unsigned>(std::strlen(user));
    if (!authid) authid = user;
    if (!alen) alen = authid == user ? ulen : static_cast<unsigned>(std::strlen(authid));

    oparams->user = oparams->authid = oparams->user_realm = oparams->auth_realm = nullptr;
    oparams->ulen = oparams->alen = oparams->urlen = oparams->arlen = 0;
    conn->ulen = conn->urlen = conn->alen = conn->arlen = 0;

    int r = split(conn, user, ulen, flags, conn->user, &conn->ulen, conn->urealm, &conn->urlen);
    if (r != SASL_OK) return r;
    const sasl_server_params_t &sp = conn->sparams;
    const char *urealm = conn->urlen ? conn->urealm : sp.user_realm;
    const unsigned urlen = conn->urlen ? conn->urlen : sp.urlen;
    oparams->user = conn->user;
    oparams->ulen = conn->ulen;
    oparams->user_realm = urealm;
    oparams->urlen = urlen;

    bool same_identity = same(user, ulen, authid, alen);
    if (!same_identity) {
        r = split(conn, authid, alen, flags, conn->authid, &conn->alen, conn->arealm, &conn->arlen);
        if (r != SASL_OK) return r;
        const char *arealm = conn->arlen ? conn->arealm : sp.user_realm;
        const unsigned arlen = conn->arlen ? conn->arlen : sp.urlen;
        same_identity = same(conn->user, conn->ulen, conn->authid, conn->alen) &&
                        same(urealm, urlen, arealm, arlen);
        if (!same_identity) {
            oparams->authid = conn->authid;
            oparams->alen = conn->alen;
            oparams->auth_realm = arealm;
            oparams->arlen = arlen;
            return SASL_OK;
        }
    }
    oparams->authid = oparams->user;
    oparams->alen = oparams->ulen;
    oparams->auth_realm = oparams->user_realm;
    oparams->arlen = oparams->urlen;
    return SASL_OK;
}

// ---- Authorisation ------------------------------------------------------------------------------

std::string sasl_printable(const char *text, unsigned len) {
    std::string out = text ? std::string(text, len < SASL_ERRINFO_ROOM - 1 ? len : SASL_ERRINFO_ROOM - 1) : "";
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

namespace {

// "name@realm" of one identity, printable.
std::string identity(const char *name, unsigned nlen, const char *realm, unsigned rlen) {
    return sasl_printable(name, nlen) + "@" + sasl_printable(realm, rlen);
}

} // namespace

int authorize(sasl_conn_t *conn) {
    if (!conn) return SASL_BADPARAM;
    const sasl_out_params_t &op = conn->oparams;
    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    if (sasl_getcallback(conn, SASL_CB_PROXY_POLICY, &proc, &context) == SASL_OK && proc) {
        auto *policy = reinterpret_cast<sasl_authorize_t *>(reinterpret_cast<void (*)()>(proc));
        return policy(context, &conn->utils, op.authid, op.alen, op.auth_realm, op.arlen, op.user, op.ulen,
                      op.user_realm, op.urlen);
    }
    const std::string user = identity(op.user, op.ulen, op.user_realm, op.urlen);
    if (!same(op.user, op.ulen, op.authid, op.alen) || !same(op.user_realm, op.urlen, op.auth_realm, op.arlen)) {
        sasl_seterror(conn, 0, "User '%s' not authorized to login as '%s'",
                      identity(op.authid, op.alen, op.auth_realm, op.arlen).c_str(), user.c_str());
        return SASL_NOAUTHZ;
    }
    if (op.urlen && !(conn->secflags & SASL_SECFLAG_ANYDOMAIN) &&
        !same(op.user_realm, op.urlen, conn->sparams.user_realm, conn->sparams.urlen)) {
        sasl_seterror(conn, 0, "Attempt to use account in unauthorized domain: '%s'", user.c_str());
        return SASL_NOAUTHZ;
    }
    return SASL_OK;
}
