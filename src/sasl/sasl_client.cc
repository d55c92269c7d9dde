// sasl_client.cc - the client side of the SASL framework: the client state
// with its five mechanisms, client connections whose descriptors the
// MECHANISMS option orders, the choice of a mechanism from the server's
// list, and the steps, with the prompts a mechanism asks for answered from
// the connection's callbacks.
//
// Interface: sasl_client_init, sasl_client_add_plugin, sasl_client_new,
// sasl_client_start, sasl_client_step.
//
// Prompts: a start or step that returns SASL_INTERACT hands the prompt
// array out through prompt_need.  The caller answers what the callbacks
// could not and calls the same routine again with the same prompt_need;
// a start called with an array pending goes on with the mechanism it
// chose rather than choosing anew.  A mechanism that comes back with
// prompts when a round of answering answered none of them ends the loop:
// the prompts go to the caller.
//
// Security: a descriptor is passed over when the connection's properties
// demand a flag the mechanism lacks, so that a caller demanding flag 1
// (no password in the clear) leaves only CRAM-MD5, DIGEST-MD5 and
// EXTERNAL.
//
// Diagnostics: result codes; debug lines at LOG_LEVEL above 4, with the
// client data of a mechanism that sends passwords in the clear shown as
// eight asterisks.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sasl/sasl_client_mechs.h"

namespace {

constexpr int kDebug = 5; // the level of the client's debug lines
constexpr const char *kDefaultMechanisms = "DIGEST-MD5 CRAM-MD5 PLAIN LOGIN EXTERNAL";
// Rounds of answering within one call before the prompts go to the caller
// whatever the mechanism does.
constexpr int kMaxRounds = 8;

struct builtin_mech {
    const char *name;
    sasl_client_plug_init_t *init;
};

constexpr builtin_mech kBuiltins[] = {
    {"EXTERNAL", external_client_init}, {"DIGEST-MD5", digest_client_init}, {"CRAM-MD5", cram_client_init},
    {"LOGIN", login_client_init},       {"PLAIN", plain_client_init},
};

bool debugging(const sasl_conn_t *conn) { return conn->sparams.log_level > 4; }

const char *or_empty(const char *s) { return s ? s : ""; }

// The client data as a debug line may show it.
struct shown_data {
    const char *text;
    int len;
};

shown_data shown(const sasl_conn_t *conn, const char *out, unsigned len) {
    if (!out || len == 0) return {"", 0};
    if (!conn->cplug || !(conn->cplug->security_flags & SASL_SEC_NOPLAINTEXT)) return {"********", 8};
    return {out, len > 511 ? 511 : static_cast<int>(len)};
}

void read_log_level(sasl_conn_t *conn) {
    unsigned len = 0;
    const char *v = sasl_conn_option(conn, "LOG_LEVEL", &len);
    conn->sparams.log_level = 1;
    if (v && len > 0 && v[0] >= '0' && v[0] <= '9')
        conn->sparams.log_level = static_cast<int>(std::strtol(std::string(v, len).c_str(), nullptr, 10));
}

void build_descriptors(sasl_conn_t *conn) {
    int k = 0;
    for (int i = 0; i < sasl_client->cplug_count && i < SASL_MAX_PLUGINS; i++) {
        const client_pluglist &pl = sasl_client->cpluglist[i];
        for (int j = 0; j < pl.count && k < sasl_client->mech_count; j++, k++) {
            mech_desc_t &d = conn->dlist[k];
            d = mech_desc_t{};
            d.cplug = &pl.list[j];
            d.plugname = pl.name;
            d.plen = pl.namelen;
            d.mechname = pl.list[j].mech_name;
            d.mlen = static_cast<int>(std::strlen(d.mechname));
        }
    }
    conn->dlist[k] = mech_desc_t{};
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Whether the server's list names the mechanism: words of letters, digits,
// "-" and "_", compared whole and without regard to case.
bool server_offers(const char *list, const mech_desc_t *d) {
    const size_t mlen = static_cast<size_t>(d->mlen);
    for (const char *p = list; *p;) {
        if (!is_word_char(*p)) {
            ++p;
            continue;
        }
        const char *start = p;
        while (is_word_char(*p)) ++p;
        if (static_cast<size_t>(p - start) == mlen && strncasecmp(start, d->mechname, mlen) == 0) return true;
    }
    return false;
}

bool usable(const sasl_conn_t *conn, const mech_desc_t *d, const char *mechlist) {
    const sasl_client_plug_t *p = d->cplug;
    if (!p) return false;
    const sasl_security_properties_t &props = conn->cparams.props;
    if (props.security_flags & ~p->security_flags) return false;
    if (props.min_ssf > p->max_ssf && props.min_ssf > conn->cparams.external_ssf) return false;
    return server_offers(mechlist, d);
}

// Disposes of the mechanism state of the exchange in progress and forgets
// the mechanism (the descriptor stays, for the walk of a later start).
void end_client_mech(sasl_conn_t *conn) {
    if (conn->context && conn->cplug && conn->cplug->mech_dispose)
        conn->cplug->mech_dispose(conn->context, &conn->utils);
    conn->context = nullptr;
    conn->cplug = nullptr;
    conn->cparams.secret = nullptr;
}

// Where a later start's walk begins.
mech_desc_t *walk_start(sasl_conn_t *conn) {
    mech_desc_t *last = conn->desc;
    if (!last) {
        conn->trials = 0;
        return conn->dlist;
    }
    if (conn->trials < conn->badpass_retry) {
        conn->trials++;
        return last;
    }
    conn->trials = 0;
    return last->plugname ? last + 1 : last;
}

const sasl_callback_t *find_callback(const sasl_callback_t *list, uint32_t id) {
    for (; list && list->id != SASL_CB_LIST_END; ++list)
        if (list->id == id) return list;
    return nullptr;
}

enum class answering { progress, none, stopped };

// One round of answering the mechanism's prompts from the connection's
// callbacks.  The caller's own PASS answer becomes the connection's
// secret.
answering answer_prompts(sasl_conn_t *conn, sasl_interact_t *prompts) {
    const sasl_callback_t *cbs = conn->cparams.prompt_supp;
    bool answered = false;
    for (sasl_interact_t *p = prompts; p->id != SASL_CB_LIST_END; ++p) {
        if (p->result) {
            if (p->id == SASL_CB_PASS)
                conn->secret = const_cast<sasl_secret_t *>(static_cast<const sasl_secret_t *>(p->result));
            continue;
        }
        switch (p->id) {
            case SASL_CB_USER:
            case SASL_CB_AUTHNAME:
            case SASL_CB_LANGUAGE:
            case SASL_CB_PASS:
            case SASL_CB_ECHOPROMPT:
            case SASL_CB_NOECHOPROMPT: break;
            default: continue;
        }
        const sasl_callback_t *cb = find_callback(cbs, p->id);
        if (!cb) continue;
        if (!cb->proc) return answering::stopped;
        const char *result = nullptr;
        unsigned len = 0;
        int r = SASL_FAIL;
        if (p->id == SASL_CB_PASS) {
            sasl_secret_t *secret = nullptr;
            r = sasl_callback_as<sasl_getsecret_t>(cb->proc)(conn, cb->context, static_cast<int>(p->id), &secret);
            if (r == SASL_OK && secret) {
                conn->secret = secret;
                p->result = secret;
                p->len = secret->len;
                answered = true;
            }
            continue;
        }
        if (p->id == SASL_CB_ECHOPROMPT || p->id == SASL_CB_NOECHOPROMPT)
            r = sasl_callback_as<sasl_chalprompt_t>(cb->proc)(cb->context, static_cast<int>(p->id), p->challenge,
                                                              p->prompt, p->defresult, &result, &len);
        else
            r = sasl_callback_as<sasl_getsimple_t>(cb->proc)(cb->context, static_cast<int>(p->id), &result, &len);
        if (r == SASL_OK && result) {
            p->result = result;
            p->len = len;
            answered = true;
        }
    }
    return answered ? answering::progress : answering::none;
}

// The mechanism's step with the prompts answered from the callbacks where
// they can be; the caller's outputs are set.
int run_step(sasl_conn_t *conn, const char *serverin, unsigned serverinlen, sasl_interact_t **pn, const char **out,
             unsigned *outlen) {
    const sasl_client_plug_t *plug = conn->cplug;
    bool handed = false;
    for (int round = 0;; ++round) {
        *out = nullptr;
        *outlen = 0;
        int r = plug->mech_step(conn->context, &conn->cparams, serverin, serverinlen, pn, out, outlen, &conn->oparams);
        if (handed) {
            conn->cparams.secret = nullptr;
            handed = false;
        }
        if (r != SASL_INTERACT) {
            *pn = nullptr;
            return r;
        }
        *out = nullptr;
        *outlen = 0;
        if (!*pn) return SASL_FAIL;
        if (round + 1 >= kMaxRounds) return SASL_INTERACT;
        if (answer_prompts(conn, *pn) != answering::progress) return SASL_INTERACT;
        if (conn->secret) {
            conn->cparams.secret = conn->secret;
            handed = true;
        }
    }
}

} // namespace

// ---- The client state ------------------------------------------------------------------------

VORL_API int sasl_client_add_plugin(const char *plugname, sasl_client_plug_init_t *init) {
    if (!sasl_client) return SASL_NOTINIT;
    if (!plugname || !init) return SASL_BADPARAM;
    const size_t namelen = std::strlen(plugname);
    if (sasl_client->cplug_count >= SASL_MAX_PLUGINS || namelen > SASL_PLUGNAME_MAX) return SASL_BUFOVER;
    client_pluglist &e = sasl_client->cpluglist[sasl_client->cplug_count];
    e = client_pluglist{};
    int version = 0;
    int r = init(&sasl_client->utils, plugname, 1, &version, &e.list, &e.count);
    if (r == SASL_OK && version != 1) r = SASL_BADVERS;
    if (r == SASL_OK && (e.count < 0 || (e.count > 0 && !e.list))) r = SASL_BADPARAM;
    for (int j = 0; r == SASL_OK && j < e.count; j++)
        if (!e.list[j].mech_name || !e.list[j].mech_step) r = SASL_BADPARAM;
    if (r != SASL_OK) {
        e = client_pluglist{};
        return r;
    }
    std::memcpy(e.name, plugname, namelen + 1);
    e.namelen = static_cast<int>(namelen);
    sasl_client->mech_count += e.count;
    sasl_client->cplug_count++;
    return SASL_OK;
}

VORL_API int sasl_client_init(const sasl_callback_t *callbacks) {
    if (sasl_client) {
        if (sasl_client->callbacks != callbacks) sasl_util_init(sasl_client, callbacks);
        return SASL_OK;
    }
    sasl_client = static_cast<sasl_state *>(sasl_utils.calloc(1, sizeof(sasl_state)));
    if (!sasl_client) return SASL_NOMEM;
    sasl_util_init(sasl_client, callbacks);
    for (const builtin_mech &m : kBuiltins) {
        const int r = sasl_client_add_plugin(m.name, m.init);
        if (r != SASL_OK) return r;
    }
    return SASL_OK;
}

// ---- Connections -----------------------------------------------------------------------------

VORL_API int sasl_client_new(const char *service, const char *serverFQDN, const sasl_callback_t *prompt_supp,
                             unsigned secflags, sasl_conn_t **pconn) {
    if (!pconn) return SASL_BADPARAM;
    *pconn = nullptr;
    if (!sasl_client) return SASL_NOTINIT;
    sasl_conn_t *conn = nullptr;
    int r = sasl_conn_init(sasl_client, service, prompt_supp, secflags, &conn);
    if (r != SASL_OK) return r;
    if (serverFQDN) {
        conn->cparams.serverFQDN = serverFQDN;
        conn->cparams.slen = static_cast<unsigned>(std::strlen(serverFQDN));
    }
    build_descriptors(conn);
    unsigned len = 0;
    const char *v = sasl_conn_option(conn, "MECHANISMS", &len);
    const std::string list = v && len ? std::string(v, len) : std::string(kDefaultMechanisms);
    if (sasl_mech_apply(conn, list.c_str(), SASL_DESC_ENABLED) != SASL_OK) {
        sasl_dispose(&conn);
        return SASL_BADPARAM;
    }
    read_log_level(conn);
    if (debugging(conn))
        log_message(conn, kDebug, "CLIENT: successfully initialized new connection for %s/%s", or_empty(service),
                    or_empty(serverFQDN));
    *pconn = conn;
    return SASL_OK;
}

// ---- Exchanges -------------------------------------------------------------------------------

VORL_API int sasl_client_start(sasl_conn_t *conn, const char *mechlist, sasl_interact_t **prompt_need,
                               const char **clientout, unsigned *clientoutlen, const char **mech) {
    if (!conn) return SASL_BADPARAM;
    if (debugging(conn)) log_message(conn, kDebug, "CLIENT: start, mechlist=\"%s\"", or_empty(mechlist));
    sasl_clear_error(conn);
    if (mech) *mech = nullptr;
    if (clientout) *clientout = nullptr;
    if (clientoutlen) *clientoutlen = 0;
    if (!mechlist) {
        conn->lasterr = SASL_NOMECH;
        return SASL_NOMECH;
    }

    // A start answered by the caller goes on with the mechanism it chose.
    const bool resume = prompt_need && *prompt_need && conn->cplug && conn->context && conn->desc && clientout;
    int r = SASL_NOMECH;
    mech_desc_t *d = nullptr;
    if (resume) {
        d = conn->desc;
    } else {
        if (prompt_need) *prompt_need = nullptr;
        end_client_mech(conn);
        d = walk_start(conn);
    }
    bool chosen = false;
    for (bool fresh = !resume; d->plugname; ++d, fresh = true) {
        if (fresh) {
            if (!usable(conn, d, mechlist)) continue;
            conn->desc = d;
            conn->cplug = d->cplug;
            conn->oparams = sasl_out_params_t{};
            conn->context = nullptr;
            r = d->cplug->mech_new ? d->cplug->mech_new(d->cplug->glob_context, &conn->cparams, &conn->context)
                                   : SASL_OK;
            if (r != SASL_OK) {
                if (debugging(conn)) log_message(conn, kDebug, "CLIENT: error (%d) from mech_new", r);
                conn->context = nullptr;
                conn->cplug = nullptr;
                conn->lasterr = r;
                return r;
            }
            if (!clientout) {
                chosen = true;
                break;
            }
        }
        r = sasl_client_step(conn, nullptr, 0, prompt_need, clientout, clientoutlen);
        if (r != SASL_WRONGMECH) {
            chosen = true;
            break;
        }
        end_client_mech(conn);
    }
    if (!chosen) {
        end_client_mech(conn);
        conn->desc = nullptr;
        if (debugging(conn)) log_message(conn, kDebug, "CLIENT: error, no mechanisms in common, returning NOMECH");
        r = SASL_NOMECH;
    } else if (mech) {
        *mech = conn->desc->mechname;
    }
    if (debugging(conn)) {
        const shown_data s = shown(conn, clientout ? *clientout : nullptr, clientoutlen ? *clientoutlen : 0);
        log_message(conn, kDebug, "CLIENT: finished start, returning %d, mech=%s, clientout=\"%.*s\"", r,
                    chosen ? conn->desc->mechname : "", s.len, s.text);
    }
    conn->lasterr = r;
    return r;
}

VORL_API int sasl_client_step(sasl_conn_t *conn, const char *serverin, unsigned serverinlen,
                              sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen) {
    if (!conn) return SASL_BADPARAM;
    if (debugging(conn)) {
        const int shown_len = serverin ? static_cast<int>(serverinlen > 511 ? 511 : serverinlen) : 0;
        log_message(conn, kDebug, "CLIENT: doing next step, serverin=\"%.*s\"", shown_len, or_empty(serverin));
    }
    sasl_clear_error(conn);
    const char *out = nullptr;
    unsigned outlen = 0;
    if (clientout) *clientout = nullptr;
    if (clientoutlen) *clientoutlen = 0;
    if (!serverin && serverinlen) return sasl_set_result(conn, SASL_BADPARAM);
    if (!conn->cplug || !conn->cplug->mech_step) return sasl_set_result(conn, SASL_NOMECH);
    sasl_interact_t *inside = nullptr;
    sasl_interact_t **pn = prompt_need ? prompt_need : &inside;
    // Answers the caller gave: its password becomes the connection's.
    if (*pn) {
        for (const sasl_interact_t *p = *pn; p->id != SASL_CB_LIST_END; ++p)
            if (p->id == SASL_CB_PASS && p->result)
                conn->secret = const_cast<sasl_secret_t *>(static_cast<const sasl_secret_t *>(p->result));
    }
    const int r = run_step(conn, serverin, serverinlen, pn, &out, &outlen);
    if (clientout) *clientout = out;
    if (clientoutlen) *clientoutlen = outlen;
    if (debugging(conn)) {
        const shown_data s = shown(conn, out, outlen);
        log_message(conn, kDebug, "CLIENT: finished step, returning %d, clientout=\"%.*s\"", r, s.len, s.text);
    }
    conn->lasterr = r;
    return r;
}
