// sasl_checks.cc - direct checks: a caller that already holds what the user
// typed (a plain password, an APOP response, an anonymous trace text) has
// the enabled password sources check it without a mechanism exchange.
//
// Interface: sasl_checkpass, sasl_checkapop, sasl_checkanon. A null user
// (a null challenge for APOP) probes for a usable source and checks
// nothing. The three share one walk over the descriptors of their
// mechanism, in the connection's order: a source that does not know the
// user, or holds no secret this mechanism can use, hands the check to the
// next one; a remembered refusal for weakness or missing encryption
// outranks those two answers. Each call names the source where its walk
// stopped (asource, null when none decided) and records its result as the
// connection's last error.
//
// Copies of passwords and trace texts come from the connection's
// allocator and are overwritten with zeros before they go back, on every
// path.
#include <strings.h>

#include <cstring>

#include "sasl/sasl_checks.h"

using namespace sasl_checks;

namespace {

constexpr unsigned CHECK_MAX = 256;   // user, password, trace text
constexpr unsigned APOP_DIGEST = 32;  // hexadecimal MD5 of an APOP response

// Room from the connection's allocator, zeroed before it is freed.
class Scratch {
public:
    Scratch(sasl_conn_t *conn, unsigned size)
        : conn_(conn), size_(size), data_(static_cast<char *>(conn->utils.malloc(size ? size : 1))) {}
    ~Scratch() {
        if (!data_) return;
        explicit_bzero(data_, size_);
        conn_->utils.free(data_);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    char *data() { return data_; }

private:
    sasl_conn_t *conn_;
    unsigned size_;
    char *data_;
};

// What trying one source gave: its answer, whether it ends the walk
// whatever it is, and whether the try already named asource itself.
struct Tried {
    int result;
    bool final;
    bool named;
};

struct Walk {
    const char *mech;
    bool probe;
    bool until_pass;  // AUTH_METHOD "2": go on until a source accepts
};

// The walk shared by the three checks; try_source(desc) tries one
// admitted source.
template <class Try>
int walk_sources(sasl_conn_t *conn, const Walk &w, Try &&try_source) {
    const bool apop = strcmp(w.mech, "APOP") == 0;
    int result = SASL_NOMECH;
    bool exists = false;
    for (mech_desc_t *d = conn->dlist; d && d->plugname; ++d) {
        if (!d->splug || strcmp(d->mechname, w.mech) != 0) continue;
        exists = true;
        const int admitted = checkmech(conn, d);
        if (admitted == SASL_NOMECH) continue;
        if (admitted < 0) {
            if (result != SASL_ENCRYPT) result = admitted;
            continue;
        }
        if (admitted != 1 && !(apop && admitted == 0)) continue;
        if (w.probe) {
            conn->asource = d->plugname;
            return SASL_OK;
        }
        const int remembered = result;
        const Tried t = try_source(d);
        result = t.result;
        const bool moves_on = w.until_pass ? result != SASL_OK : result == SASL_NOUSER || result == SASL_NOVERIFY;
        if (t.final || !moves_on) {
            if (!t.named) conn->asource = d->plugname;
            return result;
        }
        if (remembered == SASL_TOOWEAK || remembered == SASL_ENCRYPT) result = remembered;
    }
    return result == SASL_NOMECH && exists ? SASL_TOOWEAK : result;
}

// One step of a source's mechanism with a complete client message, in a
// mechanism state of its own (an exchange in progress, which may be the
// caller of a plain check, keeps its own).
// With authorise, an accepted step is authorised (and its auxiliary
// properties fetched) while the mechanism state still stands, for a
// mechanism whose authorisation callback lives only as long as its
// exchange.
Tried step_once(sasl_conn_t *conn, const mech_desc_t *d, const char *msg, unsigned len, bool logged,
                bool authorise = false) {
    const sasl_server_plug_t *p = d->splug;
    if (logged) log_message(conn, DEBUG_LEVEL, "sasl_checkpass: found %s/PLAIN mechanism, trying it...", d->plugname);
    void *state = nullptr;
    int r = p->mech_new ? p->mech_new(p->glob_context, &conn->sparams, nullptr, 0, &state) : SASL_OK;
    if (r != SASL_OK) return {r, true, false};
    const char *out = nullptr;
    unsigned outlen = 0;
    r = p->mech_step ? p->mech_step(state, &conn->sparams, msg, len, &out, &outlen, &conn->oparams) : SASL_FAIL;
    if (logged)
        log_message(conn, DEBUG_LEVEL, "sasl_checkpass: result=%s (%d)", sasl_errstring(r, nullptr, nullptr), r);
    if (authorise && r == SASL_OK) {
        r = authorize(conn);
        if (r == SASL_OK) do_aux_props(conn);
    }
    if (p->mech_dispose) p->mech_dispose(state, &conn->utils);
    return {r, false, false};
}

void begin_check(sasl_conn_t *conn) {
    sasl_clear_error(conn);
    conn->asource = nullptr;
    sasl_clear_props(conn);
}

// Authorisation and auxiliary properties on an accepted check (not a
// probe); the result becomes the last error.
int end_check(sasl_conn_t *conn, int result, bool checked) {
    if (result == SASL_OK && checked) {
        result = authorize(conn);
        if (result == SASL_OK) do_aux_props(conn);
    }
    return sasl_set_result(conn, result);
}

bool auth_method_until_pass(sasl_conn_t *conn) {
    unsigned len = 0;
    const char *v = sasl_conn_option(conn, "AUTH_METHOD", &len);
    return v && len > 0 && v[0] == '2';
}

int checkpass(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass, unsigned passlen) {
    if (!user) return walk_sources(conn, {"PLAIN", true, false}, [](const mech_desc_t *) { return Tried{}; });
    if (!pass) return SASL_BADPARAM;
    userlen = text_len(user, userlen);
    passlen = text_len(pass, passlen);
    if (userlen > CHECK_MAX || passlen > CHECK_MAX) return SASL_BADPARAM;
    if (debugging(conn))
        log_message(conn, DEBUG_LEVEL, "sasl_checkpass: checking password: %.*s, %.*s", static_cast<int>(userlen),
                    user, 8, STARS);
    const bool until_pass = auth_method_until_pass(conn);
    if (until_pass && debugging(conn))
        log_message(conn, DEBUG_LEVEL, "sasl_checkpass: AUTH_METHOD set to check auth sources until PASS result");
    // NUL, user, NUL, password: an empty authorisation identity.
    const unsigned msglen = userlen + passlen + 2;
    Scratch msg(conn, msglen);
    if (!msg.data()) return SASL_NOMEM;
    msg.data()[0] = 0;
    memcpy(msg.data() + 1, user, userlen);
    msg.data()[userlen + 1] = 0;
    memcpy(msg.data() + userlen + 2, pass, passlen);
    return walk_sources(conn, {"PLAIN", false, until_pass},
                        [&](const mech_desc_t *d) { return step_once(conn, d, msg.data(), msglen, true); });
}

// The APOP response is a user, a space and a 32-character digest.
bool apop_response_ok(const char *response, unsigned len) {
    const void *space = memrchr(response, ' ', len);
    if (!space) return false;
    const unsigned before = static_cast<unsigned>(static_cast<const char *>(space) - response);
    return before <= CHECK_MAX && len - before - 1 == APOP_DIGEST;
}

// One APOP source runs as the connection's mechanism for one step, with
// the challenge kept so that further sources verify the same response.
Tried apop_once(sasl_conn_t *conn, mech_desc_t *d, const char *challenge, unsigned challen, const char *response,
                unsigned resplen) {
    sasl_end_mech(conn);
    sasl_drop_challenge(conn);
    conn->desc = d;
    conn->splug = d->splug;
    conn->context = nullptr;
    const sasl_server_plug_t *p = d->splug;
    int r = p->mech_new ? p->mech_new(p->glob_context, &conn->sparams, challenge, challen, &conn->context) : SASL_OK;
    if (r == SASL_OK) r = sasl_keep_challenge(conn, challenge, challen);
    if (r != SASL_OK) {
        sasl_end_mech(conn);
        conn->context = nullptr;
        return {r, r != SASL_NOUSER && r != SASL_NOVERIFY, false};
    }
    const char *out = nullptr;
    unsigned outlen = 0;
    r = sasl_server_step(conn, response, resplen, &out, &outlen);
    sasl_end_mech(conn);
    sasl_drop_challenge(conn);
    return {r, true, true};
}

int checkapop(sasl_conn_t *conn, const char *challenge, unsigned challen, const char *response, unsigned resplen) {
    if (!challenge) return walk_sources(conn, {"APOP", true, false}, [](mech_desc_t *) { return Tried{}; });
    challen = text_len(challenge, challen);
    if (!response || challen == 0) return SASL_BADPARAM;
    resplen = text_len(response, resplen);
    if (!apop_response_ok(response, resplen)) return SASL_BADPROT;
    conn->trans_ok = nullptr;
    return walk_sources(conn, {"APOP", false, false}, [&](mech_desc_t *d) {
        return apop_once(conn, d, challenge, challen, response, resplen);
    });
}

int checkanon(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass, unsigned passlen) {
    if (!user) return walk_sources(conn, {"ANONYMOUS", true, false}, [](const mech_desc_t *) { return Tried{}; });
    userlen = text_len(user, userlen);
    passlen = pass ? text_len(pass, passlen) : 0;
    if (userlen > CHECK_MAX || passlen > CHECK_MAX) return SASL_BADPARAM;
    Scratch trace(conn, passlen + 1);
    if (!trace.data()) return SASL_NOMEM;
    if (passlen) memcpy(trace.data(), pass, passlen);
    trace.data()[passlen] = 0;
    return walk_sources(conn, {"ANONYMOUS", false, false},
                        [&](const mech_desc_t *d) { return step_once(conn, d, trace.data(), passlen, false, true); });
}

}  // namespace

VORL_API int sasl_checkpass(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass,
                            unsigned passlen) {
    if (!conn) return SASL_BADPARAM;
    begin_check(conn);
    return end_check(conn, checkpass(conn, user, userlen, pass, passlen), user != nullptr);
}

VORL_API int sasl_checkapop(sasl_conn_t *conn, const char *challenge, unsigned challen, const char *response,
                            unsigned resplen) {
    if (!conn) return SASL_BADPARAM;
    begin_check(conn);
    // The exchange step that checked the response already authorised it.
    return sasl_set_result(conn, checkapop(conn, challenge, challen, response, resplen));
}

VORL_API int sasl_checkanon(sasl_conn_t *conn, const char *user, unsigned userlen, const char *pass,
                            unsigned passlen) {
    if (!conn) return SASL_BADPARAM;
    begin_check(conn);
    // The source's step authorised an accepted check already.
    return sasl_set_result(conn, checkanon(conn, user, userlen, pass, passlen));
}
