// sasl_popproxy.cc - the POP proxy password source: a PLAIN password is
// checked by logging in to a POP3 server with USER and PASS, in the clear
// or over TLS from the first byte.
//
// Options (through the services table's option getter, with the source's
// plug-in name): SERVER, up to three "host[:port]" entries separated by
// commas, tried in order at the start of each exchange (port 110, or 995
// with TLS); USER_PREFIX, put in front of every user name sent; TLS_MODE,
// "1" or "2" for TLS; CACERTFILE, the certificates a server's chain must
// lead to (without it the system's trusted certificates).  Over TLS the
// server's certificate must verify for the host name as configured in
// SERVER before any name or password is sent.
//
// Each connect, and each reply line, is bounded in time; a reply is read
// as one line of at most 512 bytes however the server's bytes arrive.
//
// Interface (sasl_sources.h): sasl_popproxy_init.  Diagnostics: "Proxy
// POP: ..." log lines at the connection's log level; the POP server's
// text, cut at its line end, as the error detail of a refusal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "sasl/sasl_plain.h"
#include "sasl/sasl_sources.h"
#include "vorl/build_config.h"
#include "vorl/wkt.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

// How long a connect, and the arrival of one reply line, may take.
#if VORL_TEST_BUILD
constexpr uint32_t kConnectSeconds = 2;
constexpr uint32_t kReplySeconds = 2;
#else
constexpr uint32_t kConnectSeconds = 30;
constexpr uint32_t kReplySeconds = 30;
#endif

constexpr int kMaxServers = 3;
constexpr unsigned kServerOptionMax = 255;
constexpr unsigned kLineRoom = 512; // a command or reply line with its CR LF
constexpr uint16_t kPopPort = 110;
constexpr uint16_t kPopTlsPort = 995;
constexpr int kLogError = 2;
constexpr int kLogInfo = 5;
constexpr int kLogTrace = 6;

struct popglob {
    sasl_server_plug_t server_plug;
    const char *server[kMaxServers];
    const char *uprefix;
    unsigned serverlen[kMaxServers];
    unsigned uprefixlen;
    int tls_mode;
    int tls_stat;
    int sin_num;
    sockaddr_in sin[kMaxServers];
    X509_STORE *trust; // with a TLS mode: what a server's certificate must verify against
};

struct popctx {
    sasl_plain_context ctx;
    popglob *gctx;
    int sd;
    sasl_server_params_t *sparams;
    int server_index; // the server connected to
    unsigned buflen;  // bytes of buf read and not yet taken as a line
    char buf[kLineRoom];
};

// ---- Options ------------------------------------------------------------------------

std::string_view option(const sasl_utils_t *utils, const char *plugname, const char *name) {
    const char *value = nullptr;
    unsigned len = 0;
    if (!utils->getopt || utils->getopt(utils->getopt_context, plugname, name, &value, &len) != SASL_OK || !value)
        return {};
    return {value, len ? len : static_cast<unsigned>(std::strlen(value))};
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct ServerEntry {
    std::string_view host;
    uint16_t port;
};

// A port as given after the entry's last colon: decimal, 1 to 65535.
bool parse_port(std::string_view text, uint16_t &port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// Splits SERVER into at most three entries; false on an empty host name or
// a port that is not one.
bool parse_servers(std::string_view list, uint16_t default_port, ServerEntry (&out)[kMaxServers], int &count) {
    count = 0;
    while (count < kMaxServers) {
        while (!list.empty() && is_blank(list.front())) list.remove_prefix(1);
        const size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        ServerEntry e{entry, default_port};
        const size_t colon = entry.rfind(':');
        if (colon != std::string_view::npos) {
            e.host = entry.substr(0, colon);
            if (!parse_port(entry.substr(colon + 1), e.port)) return false;
        }
        while (!e.host.empty() && is_blank(e.host.back())) e.host.remove_suffix(1);
        if (e.host.empty()) return false;
        out[count++] = e;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

bool lookup_ipv4(std::string_view host, in_addr &addr) {
    const std::string name(host);
    int32_t error = 0;
    const hostent *h = wkt_gethostbyname(name.c_str(), &error);
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0]) return false;
    std::memcpy(&addr, h->h_addr_list[0], 4);
    return true;
}

X509_STORE *make_trust(std::string_view cafile) {
    X509_STORE *store = X509_STORE_new();
    if (!store) return nullptr;
    const std::string file(cafile);
    const int ok = file.empty() ? X509_STORE_set_default_paths(store) : X509_STORE_load_file(store, file.c_str());
    if (ok != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

// ---- Reading and writing lines --------------------------------------------------------

time_t now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

enum class LineResult { line, failed, too_long };

// One reply line (without its line end, cut at a CR inside it) within the
// reply time limit; what follows the line stays for the next read.
LineResult read_line(popctx *pc, std::string &line) {
    const time_t deadline = now_seconds() + kReplySeconds;
    for (;;) {
        if (const void *lf = std::memchr(pc->buf, '\n', pc->buflen)) {
            const unsigned n = static_cast<unsigned>(static_cast<const char *>(lf) - pc->buf);
            line.assign(pc->buf, n);
            line.resize(std::min(line.size(), line.find('\r')));
            std::memmove(pc->buf, pc->buf + n + 1, pc->buflen - n - 1);
            pc->buflen -= n + 1;
            return LineResult::line;
        }
        if (pc->buflen == kLineRoom) return LineResult::too_long;
        const time_t left = deadline - now_seconds();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return LineResult::failed;
        }
        wkt_set_timeout(pc->sd, static_cast<uint32_t>(left));
        const ssize_t got = wkt_recv(pc->sd, pc->buf + pc->buflen, kLineRoom - pc->buflen, 0);
        if (got <= 0) {
            if (got == 0) errno = ECONNRESET;
            return LineResult::failed;
        }
        pc->buflen += static_cast<unsigned>(got);
    }
}

// A reply: SASL_OK with the line, else SASL_FAIL with the error detail set.
int read_reply(popctx *pc, const sasl_utils_t *utils, std::string &line) {
    switch (read_line(pc, line)) {
    case LineResult::line: break;
    case LineResult::failed: utils->seterror(utils->conn, 1, "POP Proxy Read Error: %m"); return SASL_FAIL;
    case LineResult::too_long:
        utils->seterror(utils->conn, 1, "POP Proxy Failure: reply line longer than %u bytes", kLineRoom);
        return SASL_FAIL;
    }
    if (pc->sparams->log_level >= kLogTrace)
        utils->log(utils->conn, kLogTrace, "Proxy POP Recv: %.*s", static_cast<int>(line.size()), line.data());
    return SASL_OK;
}

bool positive(const std::string &reply) { return !reply.empty() && reply[0] == '+'; }

// The text of a negative reply without its "-ERR " when more follows.
std::string_view refusal_text(const std::string &reply) {
    std::string_view t(reply);
    if (t.size() > 5 && t.substr(0, 5) == "-ERR ") t.remove_prefix(5);
    return t;
}

int send_line(popctx *pc, const sasl_utils_t *utils, const char *line, unsigned len) {
    if (wkt_send(pc->sd, line, len, 0) == static_cast<ssize_t>(len)) return SASL_OK;
    utils->seterror(utils->conn, 1, "POP Proxy Send Error: %m");
    return SASL_FAIL;
}

// ---- The exchange -------------------------------------------------------------------------

const char *server_name(const popctx *pc, int *len) {
    *len = static_cast<int>(pc->gctx->serverlen[pc->server_index]);
    return pc->gctx->server[pc->server_index];
}

void close_pop(popctx *pc) {
    if (pc->sd >= 0) wkt_close(pc->sd);
    pc->sd = -1;
}

// The server's certificate chain against the trusted certificates, for the
// host name (or address) configured.
bool verify_server(popctx *pc, const sasl_utils_t *utils) {
    int nlen = 0;
    const char *name = server_name(pc, &nlen);
    const std::string host(name, static_cast<size_t>(nlen));
    const WKT_CONTEXT *wc = wkt_context(pc->sd);
    SSL *ssl = wc ? wc->ssl : nullptr;
    X509 *leaf = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
    int err = X509_V_ERR_UNSPECIFIED;
    bool ok = false;
    if (leaf && pc->gctx->trust) {
        X509_STORE_CTX *vc = X509_STORE_CTX_new();
        if (vc && X509_STORE_CTX_init(vc, pc->gctx->trust, leaf, SSL_get_peer_cert_chain(ssl)) == 1) {
            X509_STORE_CTX_set_purpose(vc, X509_PURPOSE_SSL_SERVER);
            X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(vc);
            in_addr a{};
            const bool numeric = inet_pton(AF_INET, host.c_str(), &a) == 1;
            const int named = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            ok = named == 1 && X509_verify_cert(vc) == 1;
            err = X509_STORE_CTX_get_error(vc);
        }
        X509_STORE_CTX_free(vc);
    } else if (!leaf) {
        err = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    }
    if (ok) return true;
    const char *why = leaf ? X509_verify_cert_error_string(err) : "no certificate";
    utils->log(utils->conn, kLogError, "Proxy POP: Could not verify the certificate of host: %s", why);
    utils->seterror(utils->conn, 1, "Proxy POP: Could not verify the certificate of host '%.*s': %s", nlen, name,
                    why);
    return false;
}

int start_tls(popctx *pc, const sasl_utils_t *utils) {
    if (pc->gctx->tls_stat != 0) {
        utils->log(utils->conn, kLogError, "Proxy POP: Failure initializing TLS");
        utils->seterror(utils->conn, 1, "Proxy POP: Failure initializing TLS");
        return SASL_UNAVAIL;
    }
    if (pc->sparams->log_level >= kLogInfo) utils->log(utils->conn, kLogInfo, "Proxy POP: Setting up to use TLS");
    if (wkt_tls_connect(pc->sd) != 0) {
        const int e = errno;
        int nlen = 0;
        const char *name = server_name(pc, &nlen);
        utils->log(utils->conn, kLogError, "Proxy POP: Could not establish TLS to host: %m");
        errno = e;
        utils->seterror(utils->conn, 1, "Proxy POP: Could not establish TLS to host '%.*s': %m", nlen, name);
        return SASL_UNAVAIL;
    }
    return verify_server(pc, utils) ? SASL_OK : SASL_UNAVAIL;
}

// Connects to the first server that answers; SASL_OK with pc->sd open.
int connect_server(popctx *pc, const sasl_utils_t *utils) {
    const popglob *g = pc->gctx;
    int e = 0;
    for (int i = 0; i < g->sin_num; i++) {
        if (pc->sparams->log_level >= kLogInfo)
            utils->log(utils->conn, kLogInfo, "Proxy POP: Connecting to server '%.*s' on port %d",
                       static_cast<int>(g->serverlen[i]), g->server[i], ntohs(g->sin[i].sin_port));
        const int sd = wkt_socket(AF_INET, SOCK_STREAM, 0);
        if (sd < 0) {
            e = errno;
            utils->log(utils->conn, kLogError, "Proxy POP: Socket creation error: %m");
            errno = e;
            utils->seterror(utils->conn, 1, "Proxy POP: Socket Creation Error: %m");
            return SASL_FAIL;
        }
        wkt_set_timeout(sd, kConnectSeconds);
        if (wkt_connect(sd, reinterpret_cast<const sockaddr *>(&g->sin[i]), sizeof g->sin[i]) != 0) {
            e = errno;
            wkt_close(sd);
            errno = e;
            utils->log(utils->conn, kLogError, "Proxy POP: Connection to host failed: %m");
            continue;
        }
        pc->sd = sd;
        pc->server_index = i;
        wkt_set_timeout(sd, kReplySeconds);
        return SASL_OK;
    }
    const int last = g->sin_num - 1;
    errno = e;
    utils->seterror(utils->conn, 1, "Proxy POP: Connection to host '%.*s' failed: %m",
                    static_cast<int>(g->serverlen[last]), g->server[last]);
    return SASL_UNAVAIL;
}

int plain_new(void *glob_context, sasl_server_params_t *sparams, const char *, unsigned, void **conn_context) {
    const sasl_utils_t *utils = sparams->utils;
    auto *pc = static_cast<popctx *>(utils->malloc(sizeof(popctx)));
    if (!pc) return SASL_NOMEM;
    std::memset(pc, 0, sizeof *pc);
    pc->ctx.glob_context = glob_context;
    pc->gctx = static_cast<popglob *>(glob_context);
    pc->sd = -1;
    pc->sparams = sparams;
    int r = connect_server(pc, utils);
    if (r == SASL_OK && pc->gctx->tls_mode) r = start_tls(pc, utils);
    if (r != SASL_OK) {
        close_pop(pc);
        utils->free(pc);
        return r;
    }
    *conn_context = pc;
    return SASL_OK;
}

// The POP dialogue after the greeting's wait: the result of the check.
int pop_login(popctx *pc, const sasl_utils_t *utils, const char *user, const char *pass, unsigned passlen) {
    sasl_conn_t *conn = utils->conn;
    const popglob *g = pc->gctx;
    std::string reply;
    int r = read_reply(pc, utils, reply);
    if (r != SASL_OK) return r;
    if (!positive(reply)) {
        utils->seterror(conn, 1, "POP Proxy Failure: %.*s", static_cast<int>(reply.size()), reply.data());
        return SASL_FAIL;
    }

    char line[kLineRoom];
    int n = std::snprintf(line, sizeof line, "USER %.*s%s\r\n", static_cast<int>(g->uprefixlen), g->uprefix, user);
    if (n < 0 || static_cast<unsigned>(n) >= sizeof line) return SASL_BADPROT;
    if (pc->sparams->log_level >= kLogTrace) utils->log(conn, kLogTrace, "Proxy POP Send: %.*s", n - 2, line);
    if ((r = send_line(pc, utils, line, static_cast<unsigned>(n))) != SASL_OK) return r;
    if ((r = read_reply(pc, utils, reply)) != SASL_OK) return r;
    if (!positive(reply)) {
        const std::string_view t = refusal_text(reply);
        utils->seterror(conn, 1, "%.*s", static_cast<int>(t.size()), t.data());
        return SASL_FAIL;
    }

    n = std::snprintf(line, sizeof line, "PASS %.*s\r\n", static_cast<int>(passlen), pass);
    if (n < 0 || static_cast<unsigned>(n) >= sizeof line) {
        utils->erasepass(line, sizeof line);
        return SASL_BADPROT;
    }
    if (pc->sparams->log_level >= kLogTrace) utils->log(conn, kLogTrace, "Proxy POP Send: PASS <omitted>");
    r = send_line(pc, utils, line, static_cast<unsigned>(n));
    utils->erasepass(line, sizeof line);
    if (r != SASL_OK) return r;
    if ((r = read_reply(pc, utils, reply)) != SASL_OK) return r;
    if (positive(reply)) return SASL_OK;
    const std::string_view t = refusal_text(reply);
    utils->seterror(conn, 1, "POP error: %.*s", static_cast<int>(t.size()), t.data());
    return SASL_BADAUTH;
}

bool has_line_break(std::string_view s, bool or_nul) {
    return s.find_first_of(or_nul ? std::string_view("\r\n\0", 3) : std::string_view("\r\n")) != s.npos;
}

int checkpass(void *check_context, const sasl_utils_t *utils, const char *, const char *user, const char *pass,
              unsigned passlen) {
    auto *pc = static_cast<popctx *>(check_context);
    sasl_conn_t *conn = utils->conn;
    const int level = pc->sparams->log_level;
    if (level >= kLogInfo) utils->log(conn, kLogInfo, "Proxy POP: checking password: %s, %.*s", user, 8, "********");
    if (has_line_break(user, false) || has_line_break(std::string_view(pass, passlen), true)) return SASL_BADPROT;
    if (pc->sd < 0) return SASL_FAIL;

    const int r = pop_login(pc, utils, user, pass, passlen);
    if (r != SASL_OK && level >= kLogError) utils->log(conn, kLogError, "Proxy POP: username/password failed (%d)", r);
    if (r == SASL_OK && level >= kLogInfo) utils->log(conn, kLogInfo, "Proxy POP: username/password passed");
    static const char quit[] = "QUIT\r\n";
    wkt_send(pc->sd, quit, sizeof quit - 1, 0);
    if (level >= kLogTrace) utils->log(conn, kLogTrace, "Proxy POP Send: QUIT");
    close_pop(pc);
    return r;
}

int plain_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
               const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    auto *pc = static_cast<popctx *>(conn_context);
    pc->sparams = sparams;
    return sasl_plain_step(pc, sparams, clientin, clientinlen, serverout, serveroutlen, oparams, pc, checkpass);
}

void plain_dispose(void *conn_context, const sasl_utils_t *utils) {
    auto *pc = static_cast<popctx *>(conn_context);
    if (!pc) return;
    close_pop(pc);
    std::memset(pc->buf, 0, sizeof pc->buf);
    utils->free(pc);
}

void dispose_gctx(void *glob_context, const sasl_utils_t *utils) {
    auto *g = static_cast<popglob *>(glob_context);
    if (!g) return;
    X509_STORE_free(g->trust);
    utils->free(g);
}

int user_query(void *, sasl_server_params_t *, const char *, int, const char **) { return SASL_NOUSER; }

const sasl_server_plug_t popproxy_plug = {
    .mech_name = "PLAIN",
    .max_ssf = 0,
    .security_flags = 0,
    .features = 0,
    .glob_context = nullptr,
    .mech_new = plain_new,
    .mech_step = plain_step,
    .mech_dispose = plain_dispose,
    .mech_free = dispose_gctx,
    .setpass = nullptr,
    .user_query = user_query,
    .idle = nullptr,
    .spare_fptr1 = nullptr,
    .spare_fptr2 = nullptr,
};

// Copies text behind the record; the copy's start.
const char *place(char *&at, std::string_view text) {
    char *start = at;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    at += text.size() + 1;
    return start;
}

} // namespace

int sasl_popproxy_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount) {
    if (max_version < 1) return SASL_BADVERS;
    // Each value is copied before the next is asked for: the option getter
    // may answer every call in one buffer of its own.
    const std::string prefix(option(utils, plugname, "USER_PREFIX"));
    const std::string servers(option(utils, plugname, "SERVER"));
    if (servers.empty() || servers.size() > kServerOptionMax) return SASL_BADPARAM;
    const std::string mode(option(utils, plugname, "TLS_MODE"));
    const int tls_mode = mode.empty() ? 0 : mode[0] == '2' ? 2 : mode[0] == '1' ? 1 : 0;

    ServerEntry entries[kMaxServers];
    int count = 0;
    if (!parse_servers(servers, tls_mode ? kPopTlsPort : kPopPort, entries, count)) return SASL_BADPARAM;
    in_addr addrs[kMaxServers];
    size_t room = sizeof(popglob) + prefix.size() + 1;
    for (int i = 0; i < count; i++) {
        if (!lookup_ipv4(entries[i].host, addrs[i])) {
            utils->log(utils->conn, kLogError, "Proxy POP: Unknown host '%.*s'",
                       static_cast<int>(entries[i].host.size()), entries[i].host.data());
            return SASL_BADPARAM;
        }
        room += entries[i].host.size() + 1;
    }

    X509_STORE *trust = nullptr;
    if (tls_mode) {
        const std::string cafile(option(utils, plugname, "CACERTFILE"));
        if (!(trust = make_trust(cafile))) {
            utils->log(utils->conn, kLogError, "Proxy POP: Cannot load the trusted certificates '%.*s'",
                       static_cast<int>(cafile.size()), cafile.data());
            return SASL_BADPARAM;
        }
    }
    auto *g = static_cast<popglob *>(utils->malloc(static_cast<unsigned long>(room)));
    if (!g) {
        X509_STORE_free(trust);
        return SASL_NOMEM;
    }
    std::memset(g, 0, room);
    g->server_plug = popproxy_plug;
    g->server_plug.glob_context = g;
    g->tls_mode = tls_mode;
    g->tls_stat = -1;
    g->trust = trust;
    char *at = reinterpret_cast<char *>(g + 1);
    g->uprefix = place(at, prefix);
    g->uprefixlen = static_cast<unsigned>(prefix.size());
    for (sockaddr_in &sin : g->sin) sin.sin_family = AF_INET;
    for (int i = 0; i < count; i++) {
        g->sin[i].sin_addr = addrs[i];
        g->sin[i].sin_port = htons(entries[i].port);
        g->server[i] = place(at, entries[i].host);
        g->serverlen[i] = static_cast<unsigned>(entries[i].host.size());
    }
    g->sin_num = count;
    if (tls_mode) g->tls_stat = wkt_tls_init();

    *pluglist = &g->server_plug;
    *plugcount = 1;
    *out_version = 1;
    return SASL_OK;
}
