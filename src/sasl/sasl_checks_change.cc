// sasl_checks_change.cc - whether a user exists, password changes, and the
// password transition that moves users from old password sources to new
// ones while they log in.
//
// Interface: sasl_user_exists asks every registered source that can
// answer, enabled or not; sasl_setpass sets a password in every enabled
// source that can take one, creating entries where the caller asks for it;
// trans_callback, reached by sources as the transition routine of their
// parameters once they verified a plain password, places that password in
// the sources marked as add targets (and in the transition target) and
// then removes or disables the user in the marked old sources, unless the
// retain list names the user.
//
// A deletion target is asked to remove the user's entry: its setpass gets
// no password and no flags. A disabling target gets the password with
// flag 2. Transition failures are logged and never change the result of
// the check that triggered them.
//
// Working out a canonical user here never disturbs the identities the
// connection holds from its last authentication.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "sasl/sasl_checks.h"

using namespace sasl_checks;

namespace {

// A canonical user and realm (the realm empty when there is none).
struct Canon {
    char user[SASL_NAME_ROOM];
    char realm[SASL_NAME_ROOM];
    unsigned ulen;
    unsigned rlen;
};

// The identities of the connection's last authentication.
struct Identities {
    unsigned ulen, urlen, alen, arlen;
    char user[SASL_NAME_ROOM], urealm[SASL_NAME_ROOM], authid[SASL_NAME_ROOM], arealm[SASL_NAME_ROOM];
};

void save_identities(const sasl_conn_t *conn, Identities &id) {
    id.ulen = conn->ulen, id.urlen = conn->urlen, id.alen = conn->alen, id.arlen = conn->arlen;
    memcpy(id.user, conn->user, SASL_NAME_ROOM);
    memcpy(id.urealm, conn->urealm, SASL_NAME_ROOM);
    memcpy(id.authid, conn->authid, SASL_NAME_ROOM);
    memcpy(id.arealm, conn->arealm, SASL_NAME_ROOM);
}

void restore_identities(sasl_conn_t *conn, const Identities &id) {
    conn->ulen = id.ulen, conn->urlen = id.urlen, conn->alen = id.alen, conn->arlen = id.arlen;
    memcpy(conn->user, id.user, SASL_NAME_ROOM);
    memcpy(conn->urealm, id.urealm, SASL_NAME_ROOM);
    memcpy(conn->authid, id.authid, SASL_NAME_ROOM);
    memcpy(conn->arealm, id.arealm, SASL_NAME_ROOM);
}

void copy_name(char *dst, unsigned &dlen, const char *src, unsigned len) {
    dlen = src ? (len < SASL_NAME_ROOM ? len : SASL_NAME_ROOM - 1) : 0;
    if (dlen) memcpy(dst, src, dlen);
    dst[dlen] = 0;
}

int canon_aside(sasl_conn_t *conn, const char *user, Canon &c) {
    Identities saved;
    save_identities(conn, saved);
    sasl_out_params_t o{};
    const int r = canon_user(conn, user, 0, user, 0, 0, &o);
    if (r == SASL_OK) {
        copy_name(c.user, c.ulen, o.user, o.ulen);
        copy_name(c.realm, c.rlen, o.user_realm, o.urlen);
    }
    restore_identities(conn, saved);
    return r;
}

bool domain_skips(const mech_desc_t *d, const Canon &c) { return c.rlen > 0 && !(d->splug->features & SASL_FEAT_DOMAIN); }

// ---- Transition ------------------------------------------------------------------

// The authentication identity the connection holds, NUL-terminated in
// who; false when it holds none.
bool authenticated(const sasl_conn_t *conn, Canon &who) {
    const sasl_out_params_t &o = conn->oparams;
    const char *name = o.authid ? o.authid : o.user;
    const unsigned len = text_len(name, o.authid ? o.alen : o.ulen);
    if (!name || len == 0) return false;
    copy_name(who.user, who.ulen, name, len);
    if (o.authid)
        copy_name(who.realm, who.rlen, o.auth_realm, o.arlen);
    else
        copy_name(who.realm, who.rlen, o.user_realm, o.urlen);
    return true;
}

// One addition of the password to a source; true when it is placed.
bool add_to(sasl_conn_t *conn, const mech_desc_t *d, const Canon &who, const char *pass, unsigned passlen) {
    const sasl_server_plug_t *p = d->splug;
    const int r =
        p->setpass(p->glob_context, &conn->sparams, who.user, pass, passlen, nullptr, 0, SASL_SET_CREATE);
    const bool placed = r == SASL_OK || r == SASL_NOCHANGE;
    if (!placed && r != SASL_NOUSER && conn->sparams.log_level > 0) {
        const char *detail = conn->errinfo.text[0] ? conn->errinfo.text : sasl_errstring(r, nullptr, nullptr);
        log_message(conn, 1,
                    "PASSWORD TRANSITION FAILED: user `%s' user-domain `%.*s' plug-in name `%s' result `%s' (%d)",
                    who.user, static_cast<int>(who.rlen), who.realm, d->plugname, detail, r);
    }
    conn->errinfo.text[0] = 0;
    return placed;
}

// Whether the retain list (names separated by commas) names the user.
bool retained(std::string_view list, std::string_view user) {
    while (!list.empty()) {
        size_t start = 0;
        while (start < list.size() && (list[start] == ' ' || list[start] == '\t' || list[start] == '\n' ||
                                       list[start] == '\r' || list[start] == '\f' || list[start] == '\v'))
            ++start;
        list.remove_prefix(start);
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (name.size() == user.size() && strncasecmp(name.data(), user.data(), name.size()) == 0) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Removal from the old sources: a disabling target (8, which wins) keeps
// the entry marked disabled; a deletion target (16) removes it.
void remove_from_old(sasl_conn_t *conn, const Canon &who, const char *pass, unsigned passlen) {
    for (mech_desc_t *d = conn->dlist; d && d->plugname; ++d) {
        if (!(d->flags & (SASL_DESC_TRANS_DELETE | SASL_DESC_TRANS_DISABLE)) || !d->splug || !d->splug->setpass)
            continue;
        const sasl_server_plug_t *p = d->splug;
        if (d->flags & SASL_DESC_TRANS_DISABLE)
            p->setpass(p->glob_context, &conn->sparams, who.user, pass, passlen, nullptr, 0, SASL_SET_DISABLE);
        else
            p->setpass(p->glob_context, &conn->sparams, who.user, nullptr, 0, nullptr, 0, 0);
        conn->errinfo.text[0] = 0;
    }
}

// ---- Password changes ------------------------------------------------------------

struct Change {
    const char *pass;
    unsigned passlen;
    const char *oldpass;
    unsigned oldpasslen;
};

// Whether some enabled source knows the user: 0, SASL_NOVERIFY (known
// without a password), SASL_NOUSER or the failure of a source.
int find_user(sasl_conn_t *conn, const Canon &c) {
    int result = SASL_NOUSER;
    for (mech_desc_t *d = conn->dlist; d && d->plugname; ++d) {
        if (!(d->flags & SASL_DESC_ENABLED) || !d->splug || !d->splug->user_query || domain_skips(d, c)) continue;
        log_message(conn, DEBUG_LEVEL, "Checking %s/%s mechanism for username", d->plugname, d->mechname);
        const char *mechs[SASL_MAX_PLUGINS + 1] = {};
        const int r = d->splug->user_query(d->splug->glob_context, &conn->sparams, c.user, SASL_MAX_PLUGINS, mechs);
        if (r == SASL_NOUSER) continue;
        log_message(conn, DEBUG_LEVEL, r == SASL_NOVERIFY ? "  username found with no password" : "  username found");
        result = r;
        if (r != SASL_NOVERIFY) {
            if (r != SASL_OK) conn->asource = d->plugname;
            break;
        }
    }
    return result;
}

// One sweep over the enabled sources that take passwords.
int sweep(sasl_conn_t *conn, const Canon &c, const Change &ch, unsigned flags, int result) {
    for (mech_desc_t *d = conn->dlist; d && d->plugname; ++d) {
        if (!(d->flags & SASL_DESC_ENABLED) || !d->splug || !d->splug->setpass || domain_skips(d, c)) continue;
        log_message(conn, DEBUG_LEVEL, "Trying to set password in %s/%s", d->plugname, d->mechname);
        const int r = d->splug->setpass(d->splug->glob_context, &conn->sparams, c.user, ch.pass, ch.passlen,
                                        ch.oldpass, ch.oldpasslen, flags);
        // A removal (no new password) asks every source: one that holds
        // nothing for this mechanism must not keep the others from it.
        if (r == SASL_NOCHANGE && (flags & SASL_SET_CREATE) && ch.pass) {
            log_message(conn, DEBUG_LEVEL, "  there was no change");
            conn->asource = d->plugname;
            break;
        }
        if (r == SASL_NOVERIFY || r == SASL_NOCHANGE || r == SASL_NOUSER) {
            log_message(conn, DEBUG_LEVEL, "  result: %s (%d)", sasl_errstring(r, nullptr, nullptr), r);
        } else if (r != SASL_OK) {
            log_message(conn, DEBUG_LEVEL, "  got an error, %d", r);
            conn->asource = d->plugname;
            return r;
        } else {
            result = SASL_OK;
        }
    }
    return result;
}

// The transition of a changed password applies only to the user the
// connection authenticated: a password set for someone else must not be
// placed under the logged-in user's name.
bool is_authenticated_user(const sasl_conn_t *conn, const Canon &c) {
    Canon who;
    return authenticated(conn, who) && who.ulen == c.ulen && memcmp(who.user, c.user, c.ulen) == 0 &&
           who.rlen == c.rlen && memcmp(who.realm, c.realm, c.rlen) == 0;
}

int change(sasl_conn_t *conn, const Canon &c, const Change &ch, unsigned flags) {
    const int found = find_user(conn, c);
    if (found == SASL_NOUSER || found == SASL_NOVERIFY) {
        log_message(conn, DEBUG_LEVEL, "result: %s (%d)", sasl_errstring(found, nullptr, nullptr), found);
        if (!ch.pass) return SASL_NOCHANGE;
        if (!(flags & SASL_SET_CREATE)) return found;
    } else if (found != SASL_OK) {
        log_message(conn, DEBUG_LEVEL, "Username found, but there was an error or the account was disabled");
        return found;
    }
    int result = ch.pass && is_authenticated_user(conn, c) && trans_callback(conn, ch.pass, ch.passlen)
                     ? SASL_OK
                     : SASL_NOCHANGE;
    if (!ch.pass && flags == 0) flags = SASL_SET_CREATE;
    const unsigned first = ch.pass ? 0 : flags;
    result = sweep(conn, c, ch, first, result);
    if (first == 0 && result == SASL_NOCHANGE && ch.pass && (flags & SASL_SET_CREATE))
        result = sweep(conn, c, ch, flags, result);
    return result;
}

}  // namespace

int trans_callback(sasl_conn_t *conn, const char *pass, unsigned passlen) {
    if (!conn || conn->transition == 0 || (conn->transition == 1 && !conn->trans_desc) || !pass) return 0;
    Canon who;
    if (!authenticated(conn, who)) return 0;
    passlen = text_len(pass, passlen);
    mech_desc_t *target = conn->trans_desc;
    // What the sources that did not know the user recorded is not the
    // detail of a failed addition.
    conn->errinfo.text[0] = 0;
    int placed = 0, attempts = 0;
    bool served = false;
    for (mech_desc_t *d = conn->dlist; d && d->plugname; ++d) {
        if (!(d->flags & SASL_DESC_TRANS_ADD) || !d->splug || !d->splug->setpass) continue;
        ++attempts;
        if (!add_to(conn, d, who, pass, passlen)) continue;
        placed = 1;
        if (target && strcmp(d->mechname, target->mechname) == 0) served = true;
    }
    // The target counts as an attempt: when it refuses the password and
    // nothing else took it, the user keeps the old sources.
    if (target && conn->trans_user && strcmp(conn->trans_user, who.user) == 0 && !served && target->splug &&
        target->splug->setpass) {
        ++attempts;
        if (add_to(conn, target, who, pass, passlen)) placed = 1;
    }
    if (attempts > 0 && !placed) return 0;
    unsigned len = 0;
    const char *keep = sasl_conn_option(conn, "TRANSITION_RETAIN_USERS", &len);
    if (!keep || retained({keep, text_len(keep, len)}, {who.user, who.ulen})) return placed;
    remove_from_old(conn, who, pass, passlen);
    return placed;
}

VORL_API int sasl_user_exists(sasl_conn_t *conn, const char *service, const char *user_realm, const char *user) {
    if (!sasl_server) return SASL_NOTINIT;
    if (!user) return SASL_BADPARAM;
    if (user_realm && !*user_realm) user_realm = nullptr;
    Canon c;
    if (conn) {
        conn->errinfo.text[0] = 0;
        if (!user_realm) {
            const int r = canon_aside(conn, user, c);
            if (r != SASL_OK) return r;
            user = c.user;
            user_realm = c.rlen ? c.realm : nullptr;
        }
    }
    sasl_server_params_t sp{};
    sp.service = service;
    sp.servicelen = text_len(service, 0);
    sp.user_realm = user_realm;
    sp.urlen = text_len(user_realm, 0);
    sp.appname = sasl_server->appname;
    sp.applen = text_len(sasl_server->appname, 0);
    sp.utils = &sasl_server->utils;
    sp.props = sasl_server->defprops;
    for (int i = 0; i < sasl_server->splug_count; ++i) {
        const server_pluglist &pl = sasl_server->spluglist[i];
        for (int m = 0; m < pl.count; ++m) {
            const sasl_server_plug_t &p = pl.list[m];
            if (!p.user_query) continue;
            const char *mechs[SASL_MAX_PLUGINS + 1] = {};
            const int r = p.user_query(p.glob_context, &sp, user, SASL_MAX_PLUGINS, mechs);
            if (r != SASL_NOUSER) return r;
        }
    }
    return SASL_NOUSER;
}

VORL_API int sasl_setpass(sasl_conn_t *conn, const char *user, const char *pass, unsigned passlen,
                          const char *oldpass, unsigned oldpasslen, unsigned flags) {
    if (!conn) return SASL_BADPARAM;
    sasl_clear_error(conn);
    conn->asource = nullptr;
    if (!user) return sasl_set_result(conn, SASL_BADPARAM);
    const Change ch{pass, text_len(pass, passlen), oldpass, text_len(oldpass, oldpasslen)};
    if (debugging(conn))
        log_message(conn, DEBUG_LEVEL, "setting password: user=%s, new password=%.*s, old password=%.*s, flags=%d",
                    user, 8, STARS, 8, STARS, static_cast<int>(flags));
    Canon c;
    int r = canon_aside(conn, user, c);
    if (r != SASL_OK) return sasl_set_result(conn, r);
    // The sources see the user's realm as the realm of the call.
    const char *realm = conn->sparams.user_realm;
    const unsigned urlen = conn->sparams.urlen;
    conn->sparams.user_realm = c.rlen ? c.realm : nullptr;
    conn->sparams.urlen = c.rlen;
    r = change(conn, c, ch, flags);
    conn->sparams.user_realm = realm;
    conn->sparams.urlen = urlen;
    log_message(conn, DEBUG_LEVEL, "setting password done, returning %d", r);
    return sasl_set_result(conn, r);
}
