// sasl_server.cc - the server side's registries and connections: password
// sources, auxiliary-property and canonical-user plug-ins registered at
// start-up, server connections with their descriptors ordered and enabled
// by the ruleset's options, the mechanism list offered to clients, and the
// auxiliary properties requested and filled after an authentication.
//
// Interface: sasl_server_init, sasl_server_add_plugin,
// sasl_auxprop_add_plugin, sasl_canonuser_add_plugin, sasl_server_new,
// sasl_listmech, sasl_free_listmech, sasl_auxprop_request,
// sasl_auxprop_get; for the framework do_aux_props and sasl_clear_props.
// The walk over sources (start, step, admission) is sasl_server_walk.cc.
//
// Diagnostics: result codes only.  Registration gives SASL_BUFOVER for a
// full registry or a source name over 31 characters, SASL_BADVERS for a
// plug-in of another version, the init routine's own failure, and
// SASL_BADPARAM for a mechanism table the framework could not walk.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sasl/sasl_auxprop.h"
#include "sasl/sasl_drovenex.h"
#include "sasl/sasl_internal.h"

namespace {

constexpr const char *kDefaultEnable = "DROVENEX/*,PASSDB/*,SYSTEM/*";
constexpr const char *kDefaultAuxprops = "drovenex,passwd,localmail";

// ---- Built-in plug-ins --------------------------------------------------------------

int builtin_init(const sasl_utils_t *, const char *, int, int *out_version, const sasl_server_plug_t **pluglist,
                 int *plugcount) {
    *out_version = 1;
    *pluglist = &defexternal;
    *plugcount = 1;
    return SASL_OK;
}

template <sasl_canonuser_plug_t *Plug>
int canon_init(const sasl_utils_t *, const char *, int, int *out_version, sasl_canonuser_plug_t **plug) {
    *out_version = 1;
    *plug = Plug;
    return SASL_OK;
}

sasl_canonuser_plug_t default_plug{0, 0, nullptr, nullptr, default_canon_user, nullptr, nullptr, nullptr, nullptr};
sasl_canonuser_plug_t ascii_plug{0, 0, nullptr, nullptr, ascii_canon_user, nullptr, nullptr, nullptr, nullptr};
sasl_canonuser_plug_t identity_plug{0, 0, nullptr, nullptr, identity_canon_user, nullptr, nullptr, nullptr, nullptr};

// ---- Helpers ------------------------------------------------------------------------------

char *copy_name(const char *name) {
    size_t n = std::strlen(name);
    auto *p = static_cast<char *>(sasl_server->utils.malloc(n + 1));
    if (p) std::memcpy(p, name, n + 1);
    return p;
}

// An option of the connection as a text (empty when absent), and whether
// it was present.
bool option(sasl_conn_t *conn, const char *name, std::string &value) {
    unsigned len = 0;
    const char *v = sasl_conn_option(conn, name, &len);
    value.assign(v ? v : "", v ? len : 0);
    return v != nullptr;
}

bool same_nocase(std::string_view a, const char *b) {
    return b && a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Applies the mechanism list of an option; SASL_OK when absent.
int apply_option(sasl_conn_t *conn, const char *name, const char *fallback, unsigned flags) {
    std::string list;
    if (!option(conn, name, list)) {
        if (!fallback) return SASL_OK;
        list = fallback;
    }
    return sasl_mech_apply(conn, list.c_str(), flags);
}

void build_descriptors(sasl_conn_t *conn) {
    int k = 0;
    conn->mech_chars = 0;
    for (int i = 0; i < sasl_server->splug_count; i++) {
        server_pluglist &pl = sasl_server->spluglist[i];
        for (int j = 0; j < pl.count; j++, k++) {
            mech_desc_t &d = conn->dlist[k];
            d = mech_desc_t{};
            d.splug = &pl.list[j];
            d.plugname = pl.name;
            d.plen = pl.namelen;
            d.mechname = pl.list[j].mech_name;
            d.mlen = static_cast<int>(std::strlen(d.mechname));
            conn->dsort[k] = &d;
            conn->mech_chars += d.mlen;
        }
    }
    conn->dlist[k] = mech_desc_t{};
    conn->dsort[k] = nullptr;
}

void read_transition(sasl_conn_t *conn) {
    std::string v;
    conn->transition = 0;
    if (option(conn, "TRANSITION_CRITERIA", v)) {
        if (same_nocase(v, "PLAIN")) conn->transition = 2;
        else if (same_nocase(v, "CLIENT")) conn->transition = 1;
    }
    apply_option(conn, "TRANSITION_FROM", nullptr, SASL_DESC_TRANS_FROM);
    apply_option(conn, "TRANSITION_ADD", nullptr, SASL_DESC_TRANS_ADD);
    apply_option(conn, "TRANSITION_DELETE", nullptr, SASL_DESC_TRANS_DELETE);
    apply_option(conn, "TRANSITION_DISABLE", nullptr, SASL_DESC_TRANS_DISABLE);
}

void read_log_level(sasl_conn_t *conn) {
    std::string v;
    conn->sparams.log_level = 1;
    if (option(conn, "LOG_LEVEL", v) && !v.empty() && v[0] >= '0' && v[0] <= '9')
        conn->sparams.log_level = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
}

void select_translation(sasl_conn_t *conn) {
    std::string v;
    if (!option(conn, "TRANSLATE", v)) v = "default";
    conn->cuser = nullptr;
    for (int i = 0; i < sasl_server->uplug_count; i++)
        if (same_nocase(v, sasl_server->cuserlist[i].plugname)) {
            conn->cuser = &sasl_server->cuserlist[i];
            break;
        }
}

// Adds the registered auxiliary-property plug-in called name; false once
// the connection holds as many as it can.
bool add_auxprop(sasl_conn_t *conn, std::string_view name, unsigned flags) {
    if (conn->aux_count >= SASL_MAX_AUX) return false;
    for (int i = 0; i < sasl_server->aplug_count; i++) {
        auxprop_desc &ad = sasl_server->auxlist[i];
        if (same_nocase(name, ad.plugname)) {
            conn->aux[conn->aux_count++] = sasl_aux_entry{&ad, flags};
            break;
        }
    }
    return conn->aux_count < SASL_MAX_AUX;
}

// Names separated by commas and white space; "+" gives flags 1; "default"
// stands for the three standard plug-ins.
void select_auxprops(sasl_conn_t *conn) {
    std::string v;
    if (!option(conn, "AUXPROP_ENABLE", v)) v = "default";
    conn->aux_count = 0;
    std::string_view rest(v);
    auto is_sep = [](char c) { return c == ',' || c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!rest.empty()) {
        size_t start = 0;
        while (start < rest.size() && is_sep(rest[start])) start++;
        size_t end = start;
        while (end < rest.size() && !is_sep(rest[end])) end++;
        std::string_view name = rest.substr(start, end - start);
        rest.remove_prefix(end);
        if (name.empty()) break;
        unsigned flags = 0;
        if (name[0] == '+') {
            flags = 1;
            name.remove_prefix(1);
        }
        if (same_nocase(name, "default")) {
            std::string_view std_names(kDefaultAuxprops);
            for (size_t p = 0; p < std_names.size();) {
                size_t q = std_names.find(',', p);
                if (q == std::string_view::npos) q = std_names.size();
                if (!add_auxprop(conn, std_names.substr(p, q - p), flags)) return;
                p = q + 1;
            }
        } else if (!add_auxprop(conn, name, flags)) {
            return;
        }
    }
}

template <class Init, class Entry>
int add_named_plugin(const char *plugname, Init *init, int &count, Entry *entries) {
    if (!sasl_server) return SASL_NOTINIT;
    if (!plugname || !init) return SASL_BADPARAM;
    if (count >= SASL_MAX_PLUGINS) return SASL_BUFOVER;
    int version = 0;
    decltype(entries->plug) plug = nullptr;
    int r = init(&sasl_server->utils, plugname, 1, &version, &plug);
    if (r != SASL_OK) return r;
    if (version != 1) return SASL_BADVERS;
    if (!plug) return SASL_BADPARAM;
    char *name = copy_name(plugname);
    if (!name) return SASL_NOMEM;
    Entry &e = entries[count];
    e = Entry{};
    e.plug = plug;
    e.plugname = name;
    if constexpr (requires { e.namelen; }) e.namelen = static_cast<int>(std::strlen(name));
    count++;
    return SASL_OK;
}

} // namespace

// ---- Registration -----------------------------------------------------------------

VORL_API int sasl_server_add_plugin(const char *plugname, sasl_server_plug_init_t *init) {
    if (!sasl_server) return SASL_NOTINIT;
    if (!plugname || !init) return SASL_BADPARAM;
    size_t namelen = std::strlen(plugname);
    if (sasl_server->splug_count >= SASL_MAX_PLUGINS || namelen > SASL_PLUGNAME_MAX) return SASL_BUFOVER;
    server_pluglist &e = sasl_server->spluglist[sasl_server->splug_count];
    e = server_pluglist{};
    int version = 0;
    int r = init(&sasl_server->utils, plugname, 1, &version, &e.list, &e.count);
    if (r == SASL_OK && version != 1) r = SASL_BADVERS;
    if (r == SASL_OK && (e.count < 0 || (e.count > 0 && !e.list))) r = SASL_BADPARAM;
    for (int j = 0; r == SASL_OK && j < e.count; j++)
        if (!e.list[j].mech_name) r = SASL_BADPARAM;
    if (r != SASL_OK) {
        e = server_pluglist{};
        return r;
    }
    std::memcpy(e.name, plugname, namelen + 1);
    e.namelen = static_cast<int>(namelen);
    sasl_server->mech_count += e.count;
    sasl_server->splug_count++;
    return SASL_OK;
}

VORL_API int sasl_auxprop_add_plugin(const char *plugname, sasl_auxprop_init_t *init) {
    return sasl_server ? add_named_plugin(plugname, init, sasl_server->aplug_count, sasl_server->auxlist)
                       : SASL_NOTINIT;
}

VORL_API int sasl_canonuser_add_plugin(const char *plugname, sasl_canonuser_init_t *init) {
    return sasl_server ? add_named_plugin(plugname, init, sasl_server->uplug_count, sasl_server->cuserlist)
                       : SASL_NOTINIT;
}

VORL_API int sasl_server_init(const sasl_callback_t *callbacks, const char *appname) {
    if (sasl_server) {
        if (sasl_server->callbacks != callbacks) sasl_util_init(sasl_server, callbacks);
        return SASL_OK;
    }
    sasl_server = static_cast<sasl_state *>(sasl_utils.calloc(1, sizeof(sasl_state)));
    if (!sasl_server) return SASL_NOMEM;
    sasl_server->appname = appname ? appname : "sasl";
    sasl_util_init(sasl_server, callbacks);
    sasl_server_add_plugin("BUILT-IN", builtin_init);
    sasl_canonuser_add_plugin("default", canon_init<&default_plug>);
    sasl_canonuser_add_plugin("ascii-nocase", canon_init<&ascii_plug>);
    sasl_canonuser_add_plugin("identity", canon_init<&identity_plug>);
    sasl_auxprop_add_plugin("drovenex", sasl_drovenex_aux_init);
    sasl_auxprop_add_plugin("passwd", passwd_auxprop_init);
    sasl_auxprop_add_plugin("localmail", localmail_auxprop_init);
    return SASL_OK;
}

// ---- Connections ------------------------------------------------------------------

VORL_API int sasl_server_new(const char *service, const char *serverFQDN, const char *user_realm,
                             const char *iplocalport, const char *ipremoteport, const sasl_callback_t *callbacks,
                             unsigned secflags, sasl_conn_t **pconn) {
    if (!pconn) return SASL_BADPARAM;
    *pconn = nullptr;
    if (!sasl_server) return SASL_NOTINIT;
    if (!service) return SASL_BADPARAM;
    sasl_conn_t *conn = nullptr;
    int r = sasl_conn_init(sasl_server, service, callbacks, secflags, &conn);
    if (r != SASL_OK) return r;

    sasl_server_params_t &sp = conn->sparams;
    sp.user_realm = user_realm;
    sp.urlen = user_realm ? static_cast<unsigned>(std::strlen(user_realm)) : 0;
    sp.transition = trans_callback;
    sp.canon_user = canon_user;
    auto copy_port = [](char *room, const char *port, const char *&ref, unsigned &len) {
        if (!port) return;
        std::strncpy(room, port, SASL_IPPORT_ROOM - 1);
        room[SASL_IPPORT_ROOM - 1] = '\0';
        ref = room;
        len = static_cast<unsigned>(std::strlen(room));
    };
    copy_port(conn->iplocalport, iplocalport, sp.iplocalport, sp.iploclen);
    copy_port(conn->ipremoteport, ipremoteport, sp.ipremoteport, sp.ipremlen);
    if (serverFQDN) {
        sp.serverFQDN = serverFQDN;
        sp.slen = static_cast<unsigned>(std::strlen(serverFQDN));
    }

    build_descriptors(conn);
    if (apply_option(conn, "ENABLE", kDefaultEnable, SASL_DESC_ENABLED) != SASL_OK ||
        apply_option(conn, "RESTRICT", nullptr, 0) != SASL_OK) {
        sasl_dispose(&conn);
        return SASL_BADPARAM;
    }
    read_log_level(conn);
    read_transition(conn);
    mech_desc_t **end = conn->dsort;
    while (*end) end++;
    std::stable_sort(conn->dsort, end, [](const mech_desc_t *a, const mech_desc_t *b) {
        return strcasecmp(a->mechname, b->mechname) < 0;
    });
    select_translation(conn);
    select_auxprops(conn);
    *pconn = conn;
    return SASL_OK;
}

// ---- Mechanism list ------------------------------------------------------------------

VORL_API int sasl_listmech(sasl_conn_t *conn, const char *, const char *prefix, const char *sep,
                           const char *suffix, const char **result, unsigned *plen, int *pcount) {
    if (!conn) return SASL_BADPARAM;
    sasl_clear_error(conn);
    if (!result || !prefix || !sep || !suffix) return sasl_set_result(conn, SASL_BADPARAM);
    *result = nullptr;
    if (plen) *plen = 0;
    if (pcount) *pcount = 0;
    size_t ndesc = 0;
    while (conn->dsort[ndesc]) ndesc++;
    const size_t plen_ = std::strlen(prefix), slen = std::strlen(sep), xlen = std::strlen(suffix);
    const size_t need = conn->mech_chars + plen_ + xlen + (ndesc ? ndesc - 1 : 0) * slen + 1;
    if (!conn->listbuf || conn->listsize < need) {
        if (conn->listbuf) conn->utils.free(conn->listbuf);
        conn->listsize = 0;
        conn->listbuf = static_cast<char *>(conn->utils.malloc(need));
        if (!conn->listbuf) return sasl_set_result(conn, SASL_NOMEM);
        conn->listsize = static_cast<unsigned>(need);
    }
    char *out = conn->listbuf;
    const char *last = nullptr;
    int count = 0;
    for (size_t i = 0; i < ndesc; i++) {
        const mech_desc_t *d = conn->dsort[i];
        if (checkmech(conn, d) != 1 || (last && strcasecmp(last, d->mechname) == 0)) continue;
        const char *lead = count ? sep : prefix;
        out = stpcpy(stpcpy(out, lead), d->mechname);
        last = d->mechname;
        count++;
    }
    if (!count) return sasl_set_result(conn, SASL_NOMECH);
    out = stpcpy(out, suffix);
    *result = conn->listbuf;
    if (plen) *plen = static_cast<unsigned>(out - conn->listbuf);
    if (pcount) *pcount = count;
    return SASL_OK;
}

VORL_API void sasl_free_listmech(sasl_conn_t *, const char **result) {
    if (result) *result = nullptr;
}

// ---- Auxiliary properties -------------------------------------------------------------

VORL_API int sasl_auxprop_request(sasl_conn_t *conn, const uint32_t *propids) {
    if (!conn) return SASL_BADPARAM;
    size_t n = 0;
    while (propids && propids[n]) n++;
    if (conn->proplist != conn->aprop) conn->utils.free(conn->proplist);
    conn->proplist = conn->aprop;
    conn->sparams.proplist = conn->aprop;
    conn->aprop[0] = sasl_auxprop_t{};
    sasl_auxprop_t *list = conn->aprop;
    if (n + 1 > static_cast<size_t>(SASL_APROP_ROOM)) {
        list = static_cast<sasl_auxprop_t *>(conn->utils.malloc((n + 1) * sizeof(sasl_auxprop_t)));
        if (!list) return SASL_NOMEM;
    }
    for (size_t i = 0; i < n; i++) list[i] = sasl_auxprop_t{propids[i], 0, nullptr, {}};
    list[n] = sasl_auxprop_t{};
    conn->proplist = list;
    conn->sparams.proplist = list;
    return SASL_OK;
}

VORL_API sasl_auxprop_t *sasl_auxprop_get(sasl_conn_t *conn) { return conn ? conn->proplist : nullptr; }

void sasl_clear_props(sasl_conn_t *conn) {
    if (!conn || !conn->proplist) return;
    for (sasl_auxprop_t *p = conn->proplist; p->id; p++) {
        p->data = nullptr;
        p->len = 0;
        std::memset(p->databuf, 0, sizeof p->databuf);
    }
}

void do_aux_props(sasl_conn_t *conn) {
    if (!conn) return;
    sasl_out_params_t &op = conn->oparams;
    if (op.user && !op.ulen) op.ulen = static_cast<unsigned>(std::strlen(op.user));
    if (op.user_realm && !op.urlen) op.urlen = static_cast<unsigned>(std::strlen(op.user_realm));
    if (!conn->aux_count || !conn->proplist || !conn->proplist[0].id) return;
    for (int i = 0; i < conn->aux_count; i++) {
        const sasl_aux_entry &e = conn->aux[i];
        if (e.desc && e.desc->plug && e.desc->plug->auxprop_lookup)
            e.desc->plug->auxprop_lookup(e.desc->plug->glob_context, &conn->sparams, e.flags, op.user, op.ulen,
                                         op.user_realm, op.urlen);
    }
}
