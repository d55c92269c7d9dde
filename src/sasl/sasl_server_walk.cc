// sasl_server_walk.cc - one server exchange: the admission of descriptors,
// the start that picks the first usable password source of a mechanism,
// and the steps that hand the same client data on to the next source of
// that mechanism while a source does not know the user or holds no secret
// for it, replaying the challenge the first source sent.
//
// Interface: sasl_server_start, sasl_server_step; for the framework
// checkmech, sasl_end_mech, sasl_keep_challenge, sasl_drop_challenge.
//
// An exchange owns its mechanism state: a start disposes of whatever an
// earlier exchange left, and an exchange that ends (done or failed)
// disposes of its own, so a connection kept for a whole session never
// holds more than the one exchange in progress.  A start also forgets the
// results and requested property values of earlier attempts.
//
// Diagnostics: result codes; with log level above 4 the client data (eight
// asterisks for mechanisms that may carry a password in the clear), each
// source tried and its result go to the log callback.
#include <strings.h>

#include <cstring>
#include <string>

#include "sasl/sasl_internal.h"

namespace {

constexpr int kDebug = 5; // the level of the walk's debug lines

bool is_pop(const sasl_conn_t *conn) {
    return conn->sparams.service && std::strcmp(conn->sparams.service, "pop") == 0;
}

// Whether checkmech's answer lets the descriptor run.
bool runs(const sasl_conn_t *conn, int admitted) { return admitted == 1 || (admitted == 0 && is_pop(conn)); }

const char *result_text(int r) {
    const char *t = sasl_errstring(r, nullptr, nullptr);
    return t ? t : "";
}

// Makes d the exchange's mechanism and prepares it, handing the kept
// challenge (or none).
int begin_mech(sasl_conn_t *conn, mech_desc_t *d, const char *challenge, unsigned challen) {
    conn->desc = d;
    conn->splug = d->splug;
    conn->context = nullptr;
    if (!d->splug->mech_new) return SASL_OK;
    int r = d->splug->mech_new(d->splug->glob_context, &conn->sparams, challenge, challen, &conn->context);
    if (r != SASL_OK) {
        // A source that refused holds no state for this exchange.
        conn->context = nullptr;
        conn->desc = nullptr;
        conn->splug = nullptr;
    }
    return r;
}

// Step 7: this source could take the user's password later.
void note_transition_candidate(sasl_conn_t *conn, mech_desc_t *d) {
    const sasl_out_params_t &op = conn->oparams;
    if (!d->splug->setpass || !conn->transition || !op.authid || !op.alen ||
        (d->flags & (SASL_DESC_TRANS_DELETE | SASL_DESC_TRANS_DISABLE)))
        return;
    if (!conn->trans_user) {
        conn->trans_user = static_cast<char *>(conn->utils.malloc(op.alen + 1));
        if (!conn->trans_user) return;
        std::memcpy(conn->trans_user, op.authid, op.alen);
        conn->trans_user[op.alen] = '\0';
        conn->trans_ok = d;
    } else if (std::strlen(conn->trans_user) == op.alen && std::memcmp(conn->trans_user, op.authid, op.alen) == 0) {
        conn->trans_ok = d;
    }
}

// Step 8: the next admitted descriptor of the same mechanism after d, or
// null; a refusal met on the way replaces result unless it is ENCRYPT.
mech_desc_t *next_source(sasl_conn_t *conn, mech_desc_t *d, int &result) {
    for (mech_desc_t *n = d + 1; n->plugname; n++) {
        if (std::strcmp(n->mechname, d->mechname) != 0) continue;
        int c = checkmech(conn, n);
        if (c == SASL_NOMECH) continue;
        if (c < 0) {
            if (result != SASL_ENCRYPT) result = c;
            continue;
        }
        if (runs(conn, c)) return n;
    }
    return nullptr;
}

void log_clientin(sasl_conn_t *conn, const char *clientin, unsigned clientinlen) {
    if (conn->sparams.log_level <= 4) return;
    const bool secret = !(conn->splug->security_flags & SASL_SEC_NOPLAINTEXT);
    const std::string shown = secret ? "********" : sasl_printable(clientin, clientinlen);
    log_message(conn, kDebug, "sasl_server_step: clientin=%s", shown.c_str());
}

// Steps 10 and 11: a transition asked for, the kept challenge forgotten
// on success, the deciding source named; an exchange that has ended takes
// its mechanism state with it.
int end_step(sasl_conn_t *conn, int result, const mech_desc_t *stop, const char **serverout,
             unsigned *serveroutlen) {
    if (conn->trans_ok && conn->trans_user &&
        (result == SASL_NOVERIFY ||
         (result == SASL_NOUSER &&
          sasl_user_exists(conn, conn->sparams.service, conn->sparams.user_realm, conn->trans_user) == SASL_OK))) {
        conn->trans_desc = conn->trans_ok;
        result = SASL_TRANS;
    }
    conn->trans_ok = nullptr;
    if (result == SASL_OK) sasl_drop_challenge(conn);
    conn->asource = stop ? stop->plugname : nullptr;
    if (result != SASL_CONTINUE) {
        // The exchange ends and its mechanism state goes with it; server
        // data handed out with the result (a success's last word, as
        // DIGEST-MD5's rspauth) lives in that state, so the caller gets a
        // copy that lives with the connection.
        if (serverout && *serverout && serveroutlen && *serveroutlen) {
            char *kept = static_cast<char *>(sasl_connalloc(conn, *serveroutlen + 1));
            if (!kept) {
                *serverout = nullptr;
                *serveroutlen = 0;
                result = SASL_NOMEM;
            } else {
                memcpy(kept, *serverout, *serveroutlen);
                kept[*serveroutlen] = 0;
                *serverout = kept;
            }
        }
        sasl_end_mech(conn);
    }
    return sasl_set_result(conn, result);
}

} // namespace

int checkmech(sasl_conn_t *conn, const mech_desc_t *desc) {
    if (!conn || !desc || !desc->splug) return SASL_NOMECH;
    const sasl_server_plug_t *p = desc->splug;
    if (!(desc->flags & SASL_DESC_ENABLED) &&
        !((desc->flags & SASL_DESC_TRANS_FROM) && conn->transition && conn->trans_desc))
        return SASL_NOMECH;
    if (conn->sparams.user_realm && *conn->sparams.user_realm && !(p->features & SASL_FEAT_DOMAIN))
        return SASL_NOMECH;
    const sasl_security_properties_t &props = conn->sparams.props;
    if (props.security_flags & ~p->security_flags) return SASL_TOOWEAK;
    const sasl_ssf_t min = desc->min_ssf > props.min_ssf ? desc->min_ssf : props.min_ssf;
    if (min > p->max_ssf && min > conn->sparams.external_ssf) return SASL_ENCRYPT;
    return strcasecmp(desc->mechname, "APOP") == 0 ? 0 : 1;
}

void sasl_end_mech(sasl_conn_t *conn) {
    if (!conn) return;
    if (conn->context && conn->splug && conn->splug->mech_dispose)
        conn->splug->mech_dispose(conn->context, &conn->utils);
    conn->context = nullptr;
    conn->splug = nullptr;
    conn->desc = nullptr;
}

void sasl_drop_challenge(sasl_conn_t *conn) {
    if (!conn) return;
    if (conn->chal_buf) {
        std::memset(conn->chal_buf, 0, conn->cbufsize);
        conn->utils.free(conn->chal_buf);
    }
    conn->chal_buf = nullptr;
    conn->challenge = nullptr;
    conn->cbufsize = 0;
    conn->challen = 0;
}

int sasl_keep_challenge(sasl_conn_t *conn, const char *data, unsigned len) {
    if (!conn || (!data && len)) return SASL_BADPARAM;
    if (len == ~0u) return SASL_BUFOVER; // no room for its NUL
    if (!conn->chal_buf || conn->cbufsize < len + 1) {
        auto *buf = static_cast<char *>(conn->utils.malloc(len + 1));
        if (!buf) return SASL_NOMEM;
        sasl_drop_challenge(conn);
        conn->chal_buf = buf;
        conn->cbufsize = len + 1;
    }
    if (len) std::memcpy(conn->chal_buf, data, len);
    conn->chal_buf[len] = '\0';
    conn->challenge = conn->chal_buf;
    conn->challen = len;
    return SASL_OK;
}

VORL_API int sasl_server_start(sasl_conn_t *conn, const char *mech, const char *clientin, unsigned clientinlen,
                               const char **serverout, unsigned *serveroutlen) {
    if (!conn) return SASL_BADPARAM;
    sasl_clear_error(conn);
    conn->trans_ok = nullptr;
    sasl_drop_challenge(conn);
    // Nothing of an earlier exchange outlives this start.
    sasl_end_mech(conn);
    sasl_clear_props(conn);
    conn->oparams = sasl_out_params_t{};
    conn->did_client = 0;
    if (!mech || !serverout || !serveroutlen) return sasl_set_result(conn, SASL_BADPARAM);
    *serverout = nullptr;
    *serveroutlen = 0;

    bool exists = false, enabled = false;
    int remembered = SASL_OK; // none yet
    for (mech_desc_t *d = conn->dlist; d->plugname; d++) {
        if (strcasecmp(d->mechname, mech) != 0) continue;
        exists = true;
        int c = checkmech(conn, d);
        if (c == SASL_NOMECH) continue;
        enabled = true;
        if (c < 0) {
            if (remembered != SASL_ENCRYPT) remembered = c;
            continue;
        }
        if (!runs(conn, c)) continue;
        int r = begin_mech(conn, d, nullptr, 0);
        if (r == SASL_OK) return sasl_server_step(conn, clientin, clientinlen, serverout, serveroutlen);
        if (r != SASL_NOUSER && r != SASL_NOVERIFY) {
            conn->asource = d->plugname;
            return sasl_set_result(conn, r);
        }
        if (remembered != SASL_TOOWEAK && remembered != SASL_ENCRYPT) remembered = r;
    }
    conn->asource = nullptr;
    int result = remembered != SASL_OK ? remembered : (exists && !enabled) ? SASL_TOOWEAK : SASL_NOMECH;
    return sasl_set_result(conn, result);
}

VORL_API int sasl_server_step(sasl_conn_t *conn, const char *clientin, unsigned clientinlen,
                              const char **serverout, unsigned *serveroutlen) {
    if (!conn) return SASL_BADPARAM;
    sasl_clear_error(conn);
    if (!serverout || !serveroutlen) return sasl_set_result(conn, SASL_BADPARAM);
    *serverout = nullptr;
    *serveroutlen = 0;
    // A step belongs to an exchange in progress.
    if (!conn->desc || !conn->splug || !conn->splug->mech_step) return sasl_set_result(conn, SASL_BADPROT);

    log_clientin(conn, clientin, clientinlen);
    unsigned mlen = 0;
    const char *method = sasl_conn_option(conn, "AUTH_METHOD", &mlen);
    const bool until_pass = method && mlen > 0 && method[0] == '2';
    if (until_pass && conn->sparams.log_level > 4)
        log_message(conn, kDebug, "sasl_server_step: AUTH_METHOD set to check auth sources until PASS result");

    int remembered = SASL_NOUSER;
    int result;
    mech_desc_t *stop = nullptr;
    for (;;) {
        mech_desc_t *d = conn->desc;
        stop = d;
        if (conn->sparams.log_level > 4)
            log_message(conn, kDebug, "sasl_server_step: trying mechanism %s/%s", d->plugname, d->mechname);
        result = d->splug->mech_step(conn->context, &conn->sparams, clientin, clientinlen, serverout, serveroutlen,
                                     &conn->oparams);
        if (conn->sparams.log_level > 4)
            log_message(conn, kDebug, "sasl_server_step: result=%s (%d)", result_text(result), result);
        if (result == SASL_OK) {
            result = authorize(conn);
            if (result == SASL_OK) {
                conn->oparams.doneflag = 1;
                do_aux_props(conn);
            }
            break;
        }
        if (result == SASL_CONTINUE) {
            if (clientin && clientinlen) {
                conn->did_client = 1;
            } else if (!conn->did_client && !conn->challenge && *serverout && *serveroutlen) {
                int k = sasl_keep_challenge(conn, *serverout, *serveroutlen);
                if (k != SASL_OK) result = k;
            }
            break;
        }
        const bool next = until_pass || result == SASL_NOUSER || result == SASL_NOVERIFY;
        if (!next) break;
        if (result == SASL_NOUSER) result = remembered;
        note_transition_candidate(conn, d);
        mech_desc_t *found = next_source(conn, d, result);
        if (!found) {
            stop = nullptr;
            break;
        }
        sasl_end_mech(conn);
        remembered = result;
        int r = begin_mech(conn, found, conn->challenge, conn->challen);
        if (r != SASL_OK) {
            result = r;
            stop = found;
            break;
        }
        *serverout = nullptr;
        *serveroutlen = 0;
    }

    return end_step(conn, result, stop, serverout, serveroutlen);
}
