// vorl_sasl_connections.cc - SASL started once per process from the
// security options, and the server and client connections of the
// library's programs.
//
// The process context (over [RULESET=default]) is the context of the
// process-wide callback list; both framework sides are started with it.
// The process counts as initialised once the context exists and the
// server side is up: a process that started only the client side gets its
// server side from a later vorl_sasl_init.  The password sources are
// registered in a fixed order, which is the order of every connection's
// descriptors after BUILT-IN until its ENABLE list reorders them; sources
// from shared libraries follow, from the AUTH_SOURCE, PROP_SOURCE and
// USERNAME_TRANSLATE groups after [RULESET=default].
//
// A connection for an accepted socket probes PORT_ACCESS with
// "TCP|local address|local port|remote address|remote port": an answer
// "ruleset[|domain]" picks the ruleset and (when the caller gave none) the
// domain, a match with $N or $F refuses.
//
// Interface (vorl/sasl/vorlsasl.h): vorl_sasl_init, vorl_sasl_client_init,
// vorl_sasl_new_d, vorl_sasl_new_log, vorl_sasl_new,
// vorl_sasl_server_new_d, vorl_sasl_server_new, vorl_sasl_client_new,
// vorl_sasl_server_dispose.
// Diagnostics, with VORL_SASL_DEBUG set, on the debug output:
// "VORLSASL: probing PORT_ACCESS with ...", "VORLSASL: PORT_ACCESS: got
// error N", "VORLSASL: PORT_ACCESS: matched, output string = ...",
// "VORLSASL: PORT_ACCESS: matched, no output string", "VORLSASL:
// PORT_ACCESS: no match", "VORLSASL: PORT_ACCESS: got $N, exiting",
// "VORLSASL: ruleset = ...", "VORLSASL: user_realm = ...".
#include <arpa/inet.h>
#include <netinet/in.h>

#include <stddef.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sasl/sasl_drovenex.h"
#include "sasl/sasl_internal.h"
#include "sasl/sasl_sources.h"
#include "sasl/vorl_sasl_internal.h"
#include "vorl/api/database.h"
#include "vorl/config/channel.h"
#include "vorl/config/pool.h"
#include "vorl/os/share.h"
#include "vorl/status.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

// The process context and the process-wide callback list over it.
vorlsaslopt_t *process_context = nullptr;
sasl_callback_t default_callbacks[2] = {};
int port_access_mapping = 0;

constexpr int kEndpointPartMax = 51; // a split transport text's local or remote part
constexpr int kMappingOutputMax = 255;
constexpr unsigned kFlagBytes = 32;
constexpr int kImageNameMax = VSTRING_CAPACITY;

// The password sources in registration order; a source whose
// initialisation answers SASL_BADPARAM (not configured) may be absent.
// The full order, as further sources add their rows: LDAP, DROVENEX,
// POPPROXY, PASSDB, LOGIN, SYSTEM, ANONYMOUS.
struct source_row {
    const char *name;
    sasl_server_plug_init_t *init;
    bool optional;
};
constexpr source_row kSources[] = {
    {"LDAP", sasl_ldap_init, true},
    {"DROVENEX", sasl_drovenex_init, false},
    {"POPPROXY", sasl_popproxy_init, true},
    {"PASSDB", sasl_vorlpass_init, false},
    {"LOGIN", sasl_loginsrv_init, false},
    {"SYSTEM", sasl_systempw_init, false},
    {"ANONYMOUS", sasl_anonsrv_init, false},
};

bool initialised() { return process_context && sasl_server; }

void drop_process_context() {
    vorl_sasl_block_free(vorl_sasl_block_of(process_context));
    process_context = nullptr;
    default_callbacks[0] = {SASL_CB_LIST_END, nullptr, nullptr};
}

bool make_process_context() {
    process_context = sec_option_init();
    if (!process_context) return false;
    default_callbacks[0] = {SASL_CB_GETOPT, as_callback(&sec_getopt), process_context};
    default_callbacks[1] = {SASL_CB_LIST_END, nullptr, nullptr};
    return true;
}

int register_sources() {
    int result = SASL_OK;
    for (const source_row &row : kSources) {
        if (result != SASL_OK) break;
        result = sasl_server_add_plugin(row.name, row.init);
        if (result == SASL_BADPARAM && row.optional) result = SASL_OK;
    }
    return result;
}

// A group's option as a vstring (at most kImageNameMax characters).
bool group_text(option *group, const char *name, vstring *out) {
    int n = 0;
    char value[kImageNameMax + 1];
    VORLoptionGetString(group, name, static_cast<int>(std::strlen(name)), value, &n, kImageNameMax);
    initstring(out, value, n);
    return n > 0;
}

// Every group of the kind after from whose IMAGE holds the routine:
// registered under the group's name with add (failures ignored).
template <class Init> void add_images(option *from, const char *kind, const char *routine, int (*add)(const char *, Init *)) {
    char name[kImageNameMax + 1];
    for (option *group = from;;) {
        name[0] = '\0';
        group = VORLoptionGetGroup(group, kind, nullptr, nullptr, name, nullptr, sizeof name);
        if (!group) return;
        vstring image, function;
        if (!group_text(group, "IMAGE", &image)) continue;
        if (!group_text(group, "FUNCTION", &function)) initstrings(&function, routine);
        void *address = nullptr;
        int32_t status = 0;
        if (os_find_image_symbol_v(&image, &function, &address, &status) && address)
            (void)add(name, reinterpret_cast<Init *>(address));
    }
}

void load_images() {
    option *after = process_context->opt;
    if (!after) return;
    add_images<sasl_server_plug_init_t>(after, "AUTH_SOURCE", "sasl_server_plug_init", sasl_server_add_plugin);
    add_images<sasl_auxprop_init_t>(after, "PROP_SOURCE", "sasl_auxprop_init", sasl_auxprop_add_plugin);
    add_images<sasl_canonuser_init_t>(after, "USERNAME_TRANSLATE", "sasl_canonuser_init", sasl_canonuser_add_plugin);
}

// The IPv4 address of one side: the caller's, else the socket's.
bool socket_address(int sd, const sockaddr *given, socklen_t givenlen, bool local, sockaddr_in *out) {
    std::memset(out, 0, sizeof *out);
    if (given) {
        if (givenlen < static_cast<socklen_t>(sizeof *out)) return false;
        std::memcpy(out, given, sizeof *out);
    } else {
        socklen_t len = sizeof *out;
        auto *sa = reinterpret_cast<sockaddr *>(out);
        if ((local ? wkt_getsockname(sd, sa, &len) : wkt_getpeername(sd, sa, &len)) != 0) return false;
    }
    return out->sin_family == AF_INET;
}

std::string dotted(const sockaddr_in &a) {
    char buf[INET_ADDRSTRLEN + 1] = {};
    wkt_inet_ntoa(a.sin_addr, buf);
    return buf;
}

bool flag_set(const unsigned char *flags, char c) {
    const auto u = static_cast<unsigned char>(c);
    return (flags[u / 8] & (1u << (u % 8))) != 0;
}

// What PORT_ACCESS says of a socket's probe.
struct port_answer {
    bool refused = false;
    std::string ruleset, domain;
};

port_answer probe_port_access(const std::string &probe, bool debug) {
    port_answer a;
    if (debug) vorl_sasl_write("VORLSASL: probing PORT_ACCESS with %s", probe.c_str());
    char output[kMappingOutputMax + 1] = {};
    int outlen = kMappingOutputMax, match = 0;
    unsigned char flags[kFlagBytes] = {};
    const int32_t status =
        port_access_mapping > 0
            ? VORLaccessMappingApply(port_access_mapping, probe.data(), static_cast<int>(probe.size()), output,
                                     &outlen, flags, &match, 0)
            : VORL__NOMAPPING;
    if (status != VORL__OK && status != VORL__STRTRU) {
        if (debug) vorl_sasl_write("VORLSASL: PORT_ACCESS: got error %d", status);
        return a;
    }
    if (!match) {
        if (debug) vorl_sasl_write("VORLSASL: PORT_ACCESS: no match");
        return a;
    }
    if (debug) {
        if (outlen > 0)
            vorl_sasl_write("VORLSASL: PORT_ACCESS: matched, output string = %.*s", outlen, output);
        else
            vorl_sasl_write("VORLSASL: PORT_ACCESS: matched, no output string");
    }
    if (flag_set(flags, 'N') || flag_set(flags, 'n') || flag_set(flags, 'F') || flag_set(flags, 'f')) {
        if (debug) vorl_sasl_write("VORLSASL: PORT_ACCESS: got $N, exiting");
        a.refused = true;
        return a;
    }
    vorl_sasl_port_output({output, static_cast<size_t>(std::max(outlen, 0))}, a.ruleset, a.domain);
    return a;
}

const char *or_none(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

// The callback block a list is the start of, or null for a list of
// someone else's: the first entry of a block always carries the block's
// own context (reading it stays within any list, which has at least its
// end entry).
cbstruct *own_block(const sasl_callback_t *list) {
    if (!list || list[0].id == SASL_CB_LIST_END) return nullptr;
    const auto *own_context = reinterpret_cast<const char *>(list) + offsetof(cbstruct, ctx);
    if (list[0].context != own_context) return nullptr;
    return reinterpret_cast<cbstruct *>(const_cast<sasl_callback_t *>(list));
}

}  // namespace

bool vorl_sasl_split_transport(std::string_view text, std::string &local, std::string &remote) {
    const size_t first = text.find('|');
    if (first == text.npos || text.substr(0, first) != "TCP") return false;
    const std::string_view rest = text.substr(first + 1);
    // The text's third "|" is the second after the transport name.
    const size_t second = rest.find('|');
    const size_t third = second == rest.npos ? second : rest.find('|', second + 1);
    if (third == rest.npos || rest.find('|', third + 1) == rest.npos) return false; // not all four fields
    if (third > kEndpointPartMax || rest.size() - third - 1 > kEndpointPartMax) return false;
    local.assign(rest.substr(0, third));
    remote.assign(rest.substr(third + 1));
    return true;
}

void vorl_sasl_port_output(std::string_view out, std::string &ruleset, std::string &domain) {
    const size_t bar = out.find('|');
    ruleset.assign(out.substr(0, bar));
    domain.clear();
    if (bar != out.npos) domain.assign(out.substr(bar + 1, out.find('|', bar + 1) - bar - 1));
}

VORL_API int vorl_sasl_client_init(void) {
    if (!process_context && !make_process_context()) return SASL_NOMEM;
    const int r = sasl_client_init(default_callbacks);
    if (r != SASL_OK) drop_process_context();
    return r;
}

VORL_API int vorl_sasl_init(const char *appname) {
    if (initialised()) return SASL_OK;
    const int client = vorl_sasl_client_init();
    if (!process_context && !make_process_context()) return SASL_NOMEM;
    const int server = sasl_server_init(default_callbacks, appname);
    if (client != SASL_OK || server != SASL_OK) {
        drop_process_context();
        return client != SASL_OK ? client : server;
    }
    const int result = register_sources();
    load_images();
    if (VORLmappingLoad("PORT_ACCESS", 11, &port_access_mapping) != VORL__OK) port_access_mapping = 0;
    return result;
}

VORL_API int vorl_sasl_new_d(const char *service, const char *user_realm, unsigned urlen, const char *ruleset,
                             const char *iplocalport, const char *ipremoteport, unsigned secflags, int logtype,
                             sasl_conn_t **pconn) {
    if (!pconn) return SASL_BADPARAM;
    *pconn = nullptr;
    if (!initialised()) return SASL_NOTINIT;
    cbstruct *cb = nullptr;
    int r = sec_option_ruleset(process_context, ruleset, logtype, &cb);
    if (r != SASL_OK) return r;
    if (user_realm && urlen == 0) urlen = static_cast<unsigned>(std::strlen(user_realm));
    char *domain = nullptr;
    if (user_realm && urlen > 0) {
        domain = static_cast<char *>(std::malloc(urlen + 1));
        if (!domain) {
            vorl_sasl_block_free(cb);
            return SASL_NOMEM;
        }
        std::memcpy(domain, user_realm, urlen);
        domain[urlen] = '\0';
    }
    std::string local, remote;
    if (iplocalport && !ipremoteport && vorl_sasl_split_transport(iplocalport, local, remote)) {
        iplocalport = local.c_str();
        ipremoteport = remote.c_str();
    }
    r = sasl_server_new(service, nullptr, domain, iplocalport, ipremoteport, cb->callbacks, secflags, pconn);
    if (r != SASL_OK) {
        std::free(domain);
        vorl_sasl_block_free(cb);
        *pconn = nullptr;
    }
    return r;
}

VORL_API int vorl_sasl_new_log(const char *service, const char *ruleset, unsigned secflags, int logtype,
                               sasl_conn_t **pconn) {
    return vorl_sasl_new_d(service, nullptr, 0, ruleset, nullptr, nullptr, secflags, logtype, pconn);
}

VORL_API int vorl_sasl_new(const char *service, const char *ruleset, unsigned secflags, sasl_conn_t **pconn) {
    return vorl_sasl_new_log(service, ruleset, secflags, 2, pconn);
}

VORL_API int vorl_sasl_server_new_d(int conn, const char *service, const char *user_realm, unsigned urlen,
                                    unsigned secflags, sasl_conn_t **pconn, struct sockaddr *insock_ptr,
                                    socklen_t insocklen, struct sockaddr *outsock_ptr, socklen_t outsocklen) {
    if (!pconn) return SASL_BADPARAM;
    *pconn = nullptr;
    if (!initialised()) return SASL_NOTINIT;
    sockaddr_in local{}, remote{};
    if (!socket_address(conn, insock_ptr, insocklen, true, &local) ||
        !socket_address(conn, outsock_ptr, outsocklen, false, &remote))
        return SASL_FAIL;
    const bool debug = std::getenv("VORL_SASL_DEBUG") != nullptr;
    const std::string la = dotted(local), ra = dotted(remote);
    const int lp = ntohs(local.sin_port), rp = ntohs(remote.sin_port);
    const std::string probe = "TCP|" + la + "|" + std::to_string(lp) + "|" + ra + "|" + std::to_string(rp);
    const port_answer access = probe_port_access(probe, debug);
    if (access.refused) return SASL_FAIL;
    std::string realm = user_realm ? std::string(user_realm, urlen ? urlen : std::strlen(user_realm)) : "";
    if (!access.ruleset.empty() && debug) vorl_sasl_write("VORLSASL: ruleset = %s", access.ruleset.c_str());
    if (!access.domain.empty()) {
        if (debug) vorl_sasl_write("VORLSASL: user_realm = %s", access.domain.c_str());
        if (realm.empty()) realm = access.domain;
    }
    const std::string local_text = la + ":" + std::to_string(lp), remote_text = ra + ":" + std::to_string(rp);
    const int r = vorl_sasl_new_d(service, or_none(realm), static_cast<unsigned>(realm.size()),
                                  or_none(access.ruleset), local_text.c_str(), remote_text.c_str(), secflags, 1,
                                  pconn);
    if (r == SASL_OK && conn >= 0) {
        const sasl_ssf_t ssf = static_cast<sasl_ssf_t>(std::max(wkt_tls_bit_strength(conn), 0));
        (void)sasl_setprop(*pconn, SASL_SSF_EXTERNAL, &ssf);
    }
    return r;
}

VORL_API int vorl_sasl_server_new(int conn, const char *service, unsigned secflags, sasl_conn_t **pconn,
                                  struct sockaddr *insock_ptr, socklen_t insocklen, struct sockaddr *outsock_ptr,
                                  socklen_t outsocklen) {
    return vorl_sasl_server_new_d(conn, service, nullptr, 0, secflags, pconn, insock_ptr, insocklen, outsock_ptr,
                                  outsocklen);
}

VORL_API int vorl_sasl_client_new(const char *service, const char *serverFQDN, unsigned secflags,
                                  sasl_conn_t **pconn, struct mm_channel *chan) {
    if (!pconn) return SASL_BADPARAM;
    *pconn = nullptr;
    if (!process_context || !sasl_client) return SASL_NOTINIT;
    vstring name{};
    if (chan && chan->client_auth > 0) mm_get_pool_string(&name, chan->client_auth);
    const std::string client_auth = name.length > 0 ? std::string(name.body, name.length) : "default";
    cbstruct *cb = nullptr;
    int r = sec_option_client_auth(process_context, client_auth.c_str(), 1, &cb);
    if (r != SASL_OK) return r;
    r = sasl_client_new(service, serverFQDN, cb->callbacks, secflags, pconn);
    if (r != SASL_OK) {
        vorl_sasl_block_free(cb);
        *pconn = nullptr;
    }
    return r;
}

VORL_API void vorl_sasl_server_dispose(sasl_conn_t **pconn) {
    if (!pconn || !*pconn) return;
    const void *callbacks = nullptr, *domain = nullptr;
    if (sasl_getprop(*pconn, SASL_CALLBACK, &callbacks) != SASL_OK) callbacks = nullptr;
    if (sasl_getprop(*pconn, SASL_USER_REALM, &domain) != SASL_OK) domain = nullptr;
    // Only a connection made here owns its callbacks and domain: one made
    // with a caller's own list is disposed of alone.
    cbstruct *cb = own_block(static_cast<const sasl_callback_t *>(callbacks));
    sasl_dispose(pconn);
    if (!cb) return;
    vorl_sasl_block_free(cb);
    std::free(const_cast<void *>(domain));
}
