// sasl_ldap.cc - the LDAP password source: PLAIN passwords checked by
// finding the user's entry in a directory and binding as it, and CRAM-MD5
// relayed to the directory's own SASL bind.
//
// Options (through the services table's option getter, with the source's
// plug-in name): SERVER "host[:port]" (389 without a port) and BASEDN, both
// required; LDAP_ATTRIBUTE, the attribute matched against the user name
// (uid); LDAP_SEARCHACCT_DN and LDAP_SEARCHACCT_PASSWORD, the account the
// searches bind as (else anonymously); LDAP_TLS_MODE (TLS_MODE when
// absent), "1" StartTLS at best, "2" StartTLS required; LDAP_CACERTFILE,
// the certificates a directory's chain must lead to ("ldap-cacert.pem" in
// the table directory); LDAP_VERSION "2" for protocol version 2, which any
// TLS mode overrides.
//
// PLAIN: the entry is found by an equality search of the attribute over
// the subtree of BASEDN, the name escaped so that it never acts as filter
// syntax; an empty password is refused before any user bind, since it
// would make an unauthenticated bind succeed; then a fresh handle binds as
// the entry with the password.  Referrals are followed only to the
// configured server, the only one that is given the search account (and,
// under a TLS mode, only over TLS).
// CRAM-MD5: the directory issues the challenge on one handle, the entry is
// found on a second, and the client's digest goes back on the first with
// the entry's DN in place of the user name.
//
// PLAIN keeps its connections between exchanges, up to a few idle ones of
// each kind per registration: those that searched, still bound as the
// search account (or anonymous), and those that bound as a user, which
// are only ever used to bind as a user again.  A kept connection the
// directory has dropped is replaced by a fresh one at once.  A child
// process leaves its parent's kept connections alone.  CRAM-MD5 opens its
// two handles per exchange and closes them after.
//
// Every handle carries the CA file of its own (TLS contexts are made per
// handle, with certificate and host-name checks), a connect time-out and
// a time-out for each operation; a directory that does not answer in time
// counts as unavailable.
//
// Interface (sasl_sources.h): sasl_ldap_init; for tests (sasl_ldap.h):
// ldap_checkpass, ldap_rebind, use_library, user_filter, split_cram_answer.
// Diagnostics: "LDAPAUTH: ..." log lines, some whatever the connection's
// log level, the others at the level given; error details with the
// library's text and number.  No password, not even the search account's,
// is ever logged.
#include "sasl/sasl_ldap.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "sasl/sasl_sources.h"
#include "vorl/build_config.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace sasl_ldap {

char *searchacct_dn = nullptr;
char *searchacct_pwd = nullptr;
vstring dflt_cacertfile{};

} // namespace sasl_ldap

namespace {

using namespace sasl_ldap;
using vorl::config::LdapLibrary;

// How long a connect, and each directory operation, may take.
#if VORL_TEST_BUILD
constexpr time_t kNetworkSeconds = 2;
constexpr time_t kOperationSeconds = 3;
#else
constexpr time_t kNetworkSeconds = 30;
constexpr time_t kOperationSeconds = 60;
#endif

constexpr int kDefaultPort = 389;
constexpr unsigned kPassMax = 255;      // password characters
constexpr unsigned kFilterRoom = 512;   // a search filter with its NUL
constexpr unsigned kCredRoom = 512;     // CRAM-MD5 credentials "DN digest"
constexpr size_t kDnMax = 474;          // the longest DN those hold
constexpr unsigned kDigestChars = 32;
constexpr unsigned kCramMin = kDigestChars + 2;                 // a name, a blank, the digest
constexpr unsigned kCramMax = 287;                              // a name of at most 254
constexpr const char kStars[] = "********";
constexpr const char kCaFileName[] = "ldap-cacert.pem";
// The library's debug bits, without the dumps of packets and BER, which
// would show the passwords bound with.
constexpr int kLdapDebugPackets = 0x0002;
constexpr int kLdapDebugBer = 0x0010;
constexpr int kLdapDebugBits = 4095 & ~(kLdapDebugPackets | kLdapDebugBer);

constexpr int kLogFail = 1;
constexpr int kLogError = 2;
constexpr int kLogWarn = 3;
constexpr int kLogInfo = 5;
constexpr int kLogTrace = 6;
constexpr int kLogSecrets = 7;

const LdapLibrary *override_calls = nullptr;
bool keep_plain_connections = true;

// What an exchange's PLAIN handle is good for.
enum HandleState {
    kFresh = 0,       // opened, not bound by us yet (and every CRAM-MD5 handle)
    kSearchBound = 1, // bound as the search account: the next search may run
    kUserBound = 2,   // last bound as a user: good for the next user bind
    kBroken = 3,      // the library gave up on it: closed at the end
};

// Idle connections an exchange can take instead of opening one.
constexpr size_t kKeptMax = 16;

const LdapLibrary &lib() { return override_calls ? *override_calls : vorl::config::ldap_lib(); }

// The LDAP library writes to its sockets with plain writes: on a
// connection the directory has closed (a kept one it dropped, or one it
// ended after an answer) that raises SIGPIPE, which would end the process.
// Every entry of the source holds the signal back in the calling thread
// and discards what its own writes raised.
class PipeSignalHeld {
  public:
    PipeSignalHeld() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    }
    ~PipeSignalHeld() {
        if (!was_pending_ && sigismember(&before_, SIGPIPE) != 1) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld &) = delete;
    PipeSignalHeld &operator=(const PipeSignalHeld &) = delete;

  private:
    sigset_t pipe_{}, before_{};
    bool was_pending_ = false;
};

// ---- Log lines ----------------------------------------------------------------------------------

// Lines made only when the connection's log level reaches theirs.
template <class... A> void log_at(const ldapctx *lc, int level, const char *fmt, A... args) {
    if (lc->sparams->log_level >= level) lc->sparams->utils->log(lc->sparams->utils->conn, level, fmt, args...);
}

// Lines made whatever the log level.
template <class... A> void log_always(const ldapctx *lc, int level, const char *fmt, A... args) {
    lc->sparams->utils->log(lc->sparams->utils->conn, level, fmt, args...);
}

const char *err_text(int rc) {
    const char *t = lib().ldap_err2string(rc);
    return t ? t : "unknown error";
}

// ---- Result tables -------------------------------------------------------------------------------

struct ResultRow {
    int ldap;
    int sasl;
};

// The row's SASL result for rc; otherwise.
template <size_t N> int map_result(const ResultRow (&rows)[N], int rc, int otherwise) {
    for (const ResultRow &row : rows)
        if (row.ldap == rc) return row.sasl;
    return otherwise;
}

// A bind as the user's entry with the password.  A time-out is the
// directory's absence, not a policy answer.
constexpr ResultRow kPlainBind[] = {
    {LDAP_SUCCESS, SASL_OK},
    {LDAP_INAPPROPRIATE_AUTH, SASL_TOOWEAK},
    {LDAP_INVALID_CREDENTIALS, SASL_BADAUTH},
    {LDAP_CONFIDENTIALITY_REQUIRED, SASL_ENCRYPT},
    {LDAP_PARAM_ERROR, SASL_BADPARAM},
    {LDAP_NO_MEMORY, SASL_NOMEM},
    {LDAP_TIMEOUT, SASL_UNAVAIL},
};

// The first CRAM-MD5 bind, which asks for the challenge (its success is
// handled apart).
constexpr ResultRow kCramStart[] = {
    {LDAP_CONFIDENTIALITY_REQUIRED, SASL_ENCRYPT},
    {LDAP_AUTH_METHOD_NOT_SUPPORTED, SASL_NOMECH},
    {LDAP_INAPPROPRIATE_AUTH, SASL_TOOWEAK},
    {LDAP_PARAM_ERROR, SASL_BADPARAM},
    {LDAP_NO_MEMORY, SASL_NOMEM},
};

// The second, with the client's digest.
constexpr ResultRow kCramAnswer[] = {
    {LDAP_SUCCESS, SASL_OK},
    {LDAP_INVALID_CREDENTIALS, SASL_BADAUTH},
    {LDAP_INAPPROPRIATE_AUTH, SASL_TOOWEAK},
    {LDAP_CONFIDENTIALITY_REQUIRED, SASL_ENCRYPT},
    {LDAP_AUTH_METHOD_NOT_SUPPORTED, SASL_NOVERIFY},
    {LDAP_PARAM_ERROR, SASL_BADPARAM},
    {LDAP_NO_MEMORY, SASL_NOMEM},
};

// ---- Directory handles ----------------------------------------------------------------------------

bool set_int(LDAP *ld, int option, int value) { return lib().ldap_set_option(ld, option, &value) == LDAP_OPT_SUCCESS; }

void set_version(const ldapctx *lc, LDAP *ld) {
    if (lc->gctx->version != LDAP_VERSION3) return;
    const int version = LDAP_VERSION3;
    const int rc = lib().ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    log_at(lc, kLogTrace, "LDAPAUTH: ldap_set_option version 3 (server '%s') returned: %s (%d)", lc->gctx->server,
           err_text(rc), rc);
}

void unbind(LDAP *&ld) {
    if (ld) lib().ldap_unbind_ext_s(ld, nullptr, nullptr);
    ld = nullptr;
}

// The kept connections of one registration.
struct KeptHandles {
    std::mutex mutex;
    pid_t pid = getpid();
    std::vector<LDAP *> search, user;

    std::vector<LDAP *> &of(HandleState kind) { return kind == kSearchBound ? search : user; }
    // A child shares its parent's sockets: unbinding would end the
    // parent's sessions, so the child forgets them.
    void forget_if_inherited() {
        if (pid == getpid()) return;
        search.clear();
        user.clear();
        pid = getpid();
    }
};

KeptHandles *kept_of(const ldapglob *g) { return static_cast<KeptHandles *>(g->kept); }

// An idle connection of the kind, or null.
LDAP *take_kept(const ldapglob *g, HandleState kind) {
    KeptHandles *k = kept_of(g);
    if (!k || !keep_plain_connections) return nullptr;
    std::lock_guard<std::mutex> hold(k->mutex);
    k->forget_if_inherited();
    std::vector<LDAP *> &list = k->of(kind);
    if (list.empty()) return nullptr;
    LDAP *ld = list.back();
    list.pop_back();
    return ld;
}

// The handle kept for the next exchange when it is of a kind kept and
// there is room, else closed; ld is null afterwards.
void give_back(const ldapglob *g, LDAP *&ld, int state) {
    KeptHandles *k = kept_of(g);
    if (ld && k && keep_plain_connections && (state == kSearchBound || state == kUserBound)) {
        std::lock_guard<std::mutex> hold(k->mutex);
        k->forget_if_inherited();
        std::vector<LDAP *> &list = k->of(static_cast<HandleState>(state));
        if (list.size() < kKeptMax) {
            list.push_back(ld);
            ld = nullptr;
            return;
        }
    }
    unbind(ld);
}

void close_kept(ldapglob *g) {
    KeptHandles *k = kept_of(g);
    if (!k) return;
    k->forget_if_inherited();
    for (LDAP *ld : k->search) unbind(ld);
    for (LDAP *ld : k->user) unbind(ld);
    delete k;
    g->kept = nullptr;
}

// A result that says the connection is gone (the library's own codes are
// negative; the directory's answers leave the connection usable).
bool connection_lost(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR; }

// A handle to the configured server, bounded in time, in the protocol
// version configured; null when the library cannot make one.
LDAP *open_clear(const ldapctx *lc) {
    const ldapglob *g = lc->gctx;
    LDAP *ld = lib().ldap_init(g->server, g->port);
    if (!ld) {
        log_always(lc, kLogWarn, "LDAPAUTH: ldap_init to server '%s' port '%d' failed", g->server, g->port);
        return nullptr;
    }
    log_at(lc, kLogTrace, "LDAPAUTH: ldap_init to server '%s' port '%d' successful", g->server, g->port);
    const timeval network{kNetworkSeconds, 0}, operation{kOperationSeconds, 0};
    lib().ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    lib().ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);
    set_version(lc, ld);
    return ld;
}

// The CA file and a TLS context of this handle's own, which checks the
// directory's certificate and name; LDAP_SUCCESS or why not.
int set_tls_context(const ldapctx *lc, LDAP *ld) {
    const char *ca = lc->gctx->cacertfile;
    int rc = LDAP_OPT_SUCCESS;
    if (access(ca, F_OK) == 0) {
        rc = lib().ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
        log_at(lc, kLogTrace, "LDAPAUTH: ldap_set_option cacertfile on ('%s') returned: %s (%d)", ca, err_text(rc), rc);
    } else {
        log_at(lc, kLogTrace, "LDAPAUTH: CA cert file (%s) not found", ca);
    }
    if (rc == LDAP_OPT_SUCCESS && !set_int(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND)) rc = LDAP_OTHER;
    if (rc == LDAP_OPT_SUCCESS && !set_int(ld, LDAP_OPT_X_TLS_NEWCTX, 0)) rc = LDAP_OTHER;
    return rc == LDAP_OPT_SUCCESS ? LDAP_SUCCESS : rc;
}

// A handle with TLS as the mode says: mode 1 goes on over a fresh clear
// handle when StartTLS fails, mode 2 gives up.  Null when there is none.
LDAP *open_handle(const ldapctx *lc) {
    const ldapglob *g = lc->gctx;
    LDAP *ld = open_clear(lc);
    if (!ld || !g->tls_mode) return ld;
    log_at(lc, kLogTrace, "LDAPAUTH: using TLS (%s) ", g->tls_mode == 1 ? "best try" : "required");
    int rc = set_tls_context(lc, ld);
    if (rc == LDAP_SUCCESS) rc = lib().ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        log_at(lc, kLogTrace, "LDAPAUTH: ldap_start_tls_s successful");
        return ld;
    }
    log_always(lc, kLogWarn, "LDAPAUTH: ldap_start_tls_s failed: %s (%d)", err_text(rc), rc);
    unbind(ld);
    if (g->tls_mode != 1) return nullptr;
    log_always(lc, kLogWarn, "LDAPAUTH: continuing without TLS");
    return open_clear(lc);
}

void enable_referrals(const ldapctx *lc, LDAP *ld) {
    // Any pointer but null turns the option on; the library's own
    // LDAP_OPT_ON names a liblber variable, which is loaded on demand.
    static const int on = 1;
    const int rc = lib().ldap_set_option(ld, LDAP_OPT_REFERRALS, &on);
    log_at(lc, kLogTrace, "LDAPAUTH: ldap_set_option referrals on (server '%s') returned: %s (%d)", lc->gctx->server,
           err_text(rc), rc);
    lib().ldap_set_rebind_proc(ld, ldap_rebind, lc->gctx);
}

// The library, loaded at the first exchange; false (with the error detail
// set) when it cannot be had.
bool library_ready(const ldapctx *lc) {
    std::string why;
    if (override_calls || vorl::config::ldap_library_load(&why)) return true;
    const sasl_utils_t *utils = lc->sparams->utils;
    log_always(lc, kLogWarn, "LDAPAUTH: the LDAP client library cannot be loaded: %s", why.c_str());
    utils->seterror(utils->conn, 1, "LDAP client library unavailable: %s", why.c_str());
    return false;
}

ldapctx *new_context(void *glob_context, sasl_server_params_t *sparams) {
    auto *lc = static_cast<ldapctx *>(sparams->utils->malloc(sizeof(ldapctx)));
    if (!lc) return nullptr;
    std::memset(lc, 0, sizeof *lc);
    lc->ctx.glob_context = glob_context;
    lc->gctx = static_cast<ldapglob *>(glob_context);
    lc->sparams = sparams;
    return lc;
}

// ---- Finding the entry ---------------------------------------------------------------------------

// "(attribute=value)" with the value escaped (RFC 4515); false when it
// does not fit.
bool make_filter(const ldapglob *g, std::string_view value, char (&out)[kFilterRoom]) {
    std::string f = "(";
    f += g->attribute ? g->attribute : "uid";
    f += '=';
    for (const char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned char>(c));
            f += hex;
        } else {
            f += c;
        }
    }
    f += ')';
    if (f.size() >= kFilterRoom) return false;
    std::memcpy(out, f.c_str(), f.size() + 1);
    return true;
}

// The DN of the first entry the filter finds under BASEDN (to be freed
// with ldap_memfree); null when the search fails or finds none, with the
// search's result in *rc when asked.  A lost kept connection is left to
// the caller to report, since it opens a fresh one and searches again.
char *find_dn(const ldapctx *lc, LDAP *ld, const char *filter, int *rc_out = nullptr) {
    char dn_attr[] = "dn";
    char *attrs[] = {dn_attr, nullptr};
    timeval limit{kOperationSeconds, 0};
    LDAPMessage *res = nullptr;
    const int rc = lib().ldap_search_ext_s(ld, lc->gctx->basedn, LDAP_SCOPE_SUBTREE, filter, attrs, 0, nullptr,
                                           nullptr, &limit, 0, &res);
    if (rc_out) *rc_out = rc;
    if (rc != LDAP_SUCCESS) {
        if (!(lc->ld_kept && connection_lost(rc)))
            log_always(lc, kLogWarn, "LDAPAUTH: ldap_search_s '%s' returned: %s (%d)", filter, err_text(rc), rc);
        if (res) lib().ldap_msgfree(res);
        return nullptr;
    }
    LDAPMessage *entry = res ? lib().ldap_first_entry(ld, res) : nullptr;
    char *dn = entry ? lib().ldap_get_dn(ld, entry) : nullptr;
    if (res) lib().ldap_msgfree(res);
    if (!dn) {
        log_always(lc, kLogError, "LDAPAUTH: ldap_search_s '%s' empty result", filter);
        return nullptr;
    }
    log_at(lc, kLogTrace, "LDAPAUTH: ldap_search_s '%s' returned DN '%s'", filter, dn);
    return dn;
}

// ---- PLAIN ----------------------------------------------------------------------------------------

// A fresh PLAIN handle with referrals followed; null when there is none.
LDAP *open_plain_handle(ldapctx *lc) {
    lc->ld_kept = false;
    lc->ld_state = kFresh;
    LDAP *ld = open_handle(lc);
    if (ld) enable_referrals(lc, ld);
    return ld;
}

int plain_new(void *glob_context, sasl_server_params_t *sparams, const char *, unsigned, void **conn_context) {
    const PipeSignalHeld held;
    ldapctx *lc = new_context(glob_context, sparams);
    if (!lc) return SASL_NOMEM;
    if (!library_ready(lc)) {
        sparams->utils->free(lc);
        return SASL_UNAVAIL;
    }
    if (sparams->log_level >= kLogTrace) {
        const int bits = kLdapDebugBits;
        lib().ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &bits);
    }
    if ((lc->ld = take_kept(lc->gctx, kSearchBound))) {
        lc->ld_kept = true;
        lc->ld_state = kSearchBound;
    } else if (!(lc->ld = open_plain_handle(lc))) {
        sparams->utils->free(lc);
        return SASL_UNAVAIL;
    }
    *conn_context = lc;
    return SASL_OK;
}

// The bind as the user's entry, on a handle of its own (the searching one
// is kept for the next search); the SASL result.
int bind_as_user(ldapctx *lc, const char *user, const char *dn, const char *password) {
    const sasl_utils_t *utils = lc->sparams->utils;
    const int level = lc->sparams->log_level;
    give_back(lc->gctx, lc->ld, lc->ld_state);
    lc->ld_state = kFresh;
    lc->ld_kept = (lc->ld = take_kept(lc->gctx, kUserBound)) != nullptr;
    if (!lc->ld && !(lc->ld = open_plain_handle(lc))) return SASL_UNAVAIL;
    int rc = lib().ldap_simple_bind_s(lc->ld, dn, password);
    if (lc->ld_kept && connection_lost(rc)) {
        unbind(lc->ld);
        lc->ld_kept = false;
        if (!(lc->ld = open_plain_handle(lc))) return SASL_UNAVAIL;
        rc = lib().ldap_simple_bind_s(lc->ld, dn, password);
    }
    lc->ld_state = rc < 0 ? kBroken : kUserBound;
    const int r = map_result(kPlainBind, rc, SASL_FAIL);
    if (r == SASL_FAIL) utils->seterror(utils->conn, 1, "LDAP proxy error: %s (%d)", err_text(rc), rc);
    if (r == SASL_OK) {
        log_at(lc, kLogTrace, "LDAPAUTH: user '%s' bind successful", user);
    } else if (level >= kLogSecrets) {
        log_at(lc, kLogSecrets, "LDAPAUTH: user '%s' ldap_simple_bind_s pass '%s' returned: %s (%d)", user, kStars,
               err_text(rc), rc);
    } else {
        const bool policy = rc == LDAP_INAPPROPRIATE_AUTH || rc == LDAP_INVALID_CREDENTIALS ||
                            rc == LDAP_CONFIDENTIALITY_REQUIRED;
        const int at = policy ? kLogError : kLogFail;
        log_at(lc, at, "LDAPAUTH: user '%s' ldap_simple_bind_s returned: %s (%d)", user, err_text(rc), rc);
    }
    if (r == SASL_OK) log_at(lc, kLogInfo, "LDAPAUTH: username/password passed");
    else log_at(lc, kLogError, "LDAPAUTH: username/password failed (%d)", rc);
    return r;
}

int plain_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
               const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    const PipeSignalHeld held;
    auto *lc = static_cast<ldapctx *>(conn_context);
    lc->sparams = sparams;
    return sasl_plain_step(lc, sparams, clientin, clientinlen, serverout, serveroutlen, oparams, lc, ldap_checkpass);
}

// ---- CRAM-MD5 -------------------------------------------------------------------------------------

int cram_new(void *glob_context, sasl_server_params_t *sparams, const char *challenge, unsigned,
             void **conn_context) {
    // The directory's challenge belongs to its connection: none to replay.
    if (challenge) return SASL_BADPARAM;
    const PipeSignalHeld held;
    ldapctx *lc = new_context(glob_context, sparams);
    if (!lc) return SASL_NOMEM;
    if (!library_ready(lc) || !(lc->ld = open_handle(lc)) || !(lc->ld2 = open_handle(lc))) {
        unbind(lc->ld);
        sparams->utils->free(lc);
        return SASL_UNAVAIL;
    }
    *conn_context = lc;
    return SASL_OK;
}

// The first step: the directory's challenge as the server data.
int cram_challenge(ldapctx *lc, const char **serverout, unsigned *serveroutlen) {
    const sasl_utils_t *utils = lc->sparams->utils;
    berval *cred = nullptr;
    const int rc = lib().ldap_sasl_bind_s(lc->ld, "", "CRAM-MD5", nullptr, nullptr, nullptr, &cred);
    // The library reports a challenge as a bind still in progress.
    if (rc == LDAP_SUCCESS || rc == LDAP_SASL_BIND_IN_PROGRESS) {
        if (cred && cred->bv_val && cred->bv_len) {
            lc->challenge = cred;
            *serverout = cred->bv_val;
            *serveroutlen = static_cast<unsigned>(cred->bv_len);
            return SASL_CONTINUE;
        }
        if (cred) lib().ber_bvfree(cred);
        utils->seterror(utils->conn, 1, "Bad response from LDAP server");
        return SASL_FAIL;
    }
    if (cred) lib().ber_bvfree(cred);
    const int r = map_result(kCramStart, rc, SASL_UNAVAIL);
    if (r == SASL_UNAVAIL) utils->seterror(utils->conn, 1, "LDAP bind error: %s (%d)", err_text(rc), rc);
    return r;
}

// A user name as the client gave it: UTF-8 without line breaks or NULs.
bool name_sound(const sasl_utils_t *utils, std::string_view name) {
    return !name.empty() && name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
           utils->utf8verify(name.data(), static_cast<unsigned>(name.size())) == SASL_OK;
}

// "user digest" taken apart; SASL_BADPROT when the answer is not one.
int split_answer(const sasl_utils_t *utils, const char *in, unsigned len, std::string_view *name,
                 std::string_view *digest) {
    if (len < kCramMin || len > kCramMax || in[len - kDigestChars - 1] != ' ') return SASL_BADPROT;
    *name = std::string_view(in, len - kDigestChars - 1);
    *digest = std::string_view(in + len - kDigestChars, kDigestChars);
    return name_sound(utils, *name) ? SASL_OK : SASL_BADPROT;
}

// The second step: "user digest" relayed with the entry's DN as the name.
int cram_answer(ldapctx *lc, const char *in, unsigned len, sasl_out_params_t *oparams) {
    const sasl_utils_t *utils = lc->sparams->utils;
    std::string_view name, digest;
    if (split_answer(utils, in, len, &name, &digest) != SASL_OK) return SASL_BADPROT;
    std::memcpy(lc->user, name.data(), name.size());
    lc->user[name.size()] = '\0';

    char filter[kFilterRoom];
    if (!make_filter(lc->gctx, name, filter)) return SASL_BADPROT;
    char *dn = find_dn(lc, lc->ld2, filter);
    if (!dn) return SASL_NOUSER;
    if (std::strlen(dn) > kDnMax) {
        lib().ldap_memfree(dn);
        utils->seterror(utils->conn, 1, "LDAP DN too long");
        return SASL_BADPARAM;
    }
    char creds[kCredRoom];
    const int n = std::snprintf(creds, sizeof creds, "%s %.32s", dn, digest.data());
    berval answer{static_cast<ber_len_t>(n), creds};
    berval *cred = nullptr;
    const int rc = lib().ldap_sasl_bind_s(lc->ld, dn, "CRAM-MD5", &answer, nullptr, nullptr, &cred);
    if (cred) lib().ber_bvfree(cred);
    lib().ldap_memfree(dn);
    utils->erasepass(creds, sizeof creds);

    const int r = map_result(kCramAnswer, rc, SASL_UNAVAIL);
    if (r == SASL_UNAVAIL) utils->seterror(utils->conn, 1, "LDAP bind error: %s (%d)", err_text(rc), rc);
    if (r != SASL_OK) return r;
    return lc->sparams->canon_user(utils->conn, lc->user, 0, lc->user, 0, 0, oparams);
}

int cram_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
              const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    const PipeSignalHeld held;
    auto *lc = static_cast<ldapctx *>(conn_context);
    lc->sparams = sparams;
    *serverout = nullptr;
    *serveroutlen = 0;
    if (lc->ctx.done) return SASL_BADPROT;
    if (!lc->challenge) return clientinlen ? SASL_BADPROT : cram_challenge(lc, serverout, serveroutlen);
    // One answer per challenge, whatever becomes of it.
    lc->ctx.done = 1;
    return clientin ? cram_answer(lc, clientin, clientinlen, oparams) : SASL_BADPROT;
}

// ---- Both mechanisms --------------------------------------------------------------------------------

void plain_dispose(void *conn_context, const sasl_utils_t *utils) {
    const PipeSignalHeld held;
    auto *lc = static_cast<ldapctx *>(conn_context);
    if (!lc) return;
    give_back(lc->gctx, lc->ld, lc->ld_state);
    unbind(lc->ld2);
    if (lc->challenge) lib().ber_bvfree(lc->challenge);
    utils->free(lc);
}

void dispose_gctx(void *glob_context, const sasl_utils_t *utils) {
    const PipeSignalHeld held;
    auto *g = static_cast<ldapglob *>(glob_context);
    if (!g || --g->ref_count > 0) return;
    close_kept(g);
    utils->free(g);
}

int user_query(void *, sasl_server_params_t *, const char *, int, const char **) { return SASL_NOUSER; }

// A mechanism record of the source: strength 0, no security flags or
// features, no setpass.
sasl_server_plug_t mechanism(const char *name, decltype(sasl_server_plug_t::mech_new) mech_new,
                             decltype(sasl_server_plug_t::mech_step) mech_step) {
    sasl_server_plug_t plug{};
    plug.mech_name = name;
    plug.mech_new = mech_new;
    plug.mech_step = mech_step;
    plug.mech_dispose = plain_dispose;
    plug.mech_free = dispose_gctx;
    plug.user_query = user_query;
    return plug;
}

// ---- Initialisation ---------------------------------------------------------------------------------

// SERVER as host and port; false for an empty host or a port that is not
// one.
bool split_server(std::string_view server, std::string_view &host, int &port) {
    const size_t colon = server.find(':');
    host = server.substr(0, colon);
    port = kDefaultPort;
    if (host.empty()) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view digits = server.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    long v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

int tls_mode_of(std::string_view mode) {
    if (mode.empty()) return 0;
    return mode[0] == '2' ? 2 : mode[0] == '1' ? 1 : 0;
}

// The CA file when LDAP_CACERTFILE is not set: in the table directory.
void set_default_cacertfile() {
    vstring name;
    if (!os_get_tailors((std::string("VORL_TABLE:") + kCaFileName).c_str(), &name))
        initstrings(&name, (std::string(VORL_TABLE_DIR_DEFAULT) + kCaFileName).c_str());
    dflt_cacertfile = name;
}

// A copy of text behind the record (null for an empty text when optional).
const char *place(char *&at, std::string_view text, bool optional) {
    if (optional && text.empty()) return nullptr;
    char *start = at;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    at += text.size() + 1;
    return start;
}

char *copy_or_null(std::string_view text) {
    if (text.empty()) return nullptr;
    char *c = static_cast<char *>(std::malloc(text.size() + 1));
    if (!c) return nullptr;
    std::memcpy(c, text.data(), text.size());
    c[text.size()] = '\0';
    return c;
}

void drop_search_account() {
    if (searchacct_pwd) std::memset(searchacct_pwd, 0, std::strlen(searchacct_pwd));
    std::free(searchacct_dn);
    std::free(searchacct_pwd);
    searchacct_dn = searchacct_pwd = nullptr;
}

// The exchange's handle bound as the search account (or anonymously),
// unless it is so already; false (logged) when the directory refuses it.
bool search_account_bound(ldapctx *lc, const char *user) {
    const ldapglob *g = lc->gctx;
    const char *account = g->searchacct_dn ? g->searchacct_dn : "anonymous";
    if (lc->ld_state == kSearchBound) {
        log_at(lc, kLogTrace, "LDAPAUTH: for user '%s' kept connection bound as %s", user, account);
        return true;
    }
    set_version(lc, lc->ld);
    const int rc = lib().ldap_simple_bind_s(lc->ld, g->searchacct_dn, g->searchacct_pwd);
    if (rc != LDAP_SUCCESS) {
        lc->ld_state = kBroken;
        log_always(lc, kLogWarn, "LDAPAUTH: for user '%s' ldap_simple_bind_s(%s) failed: %s (%d)", user, account,
                   err_text(rc), rc);
        return false;
    }
    lc->ld_state = kSearchBound;
    log_at(lc, kLogTrace, "LDAPAUTH: for user '%s' ldap_simple_bind_s(%s) successful", user, account);
    return true;
}

} // namespace

namespace sasl_ldap {

int ldap_checkpass(void *check_context, const sasl_utils_t *utils, const char *, const char *user, const char *pass,
                   unsigned passlen) {
    const PipeSignalHeld held;
    auto *lc = static_cast<ldapctx *>(check_context);
    const ldapglob *g = lc->gctx;
    log_at(lc, kLogInfo, "LDAPAUTH: checking password: %s, %.*s", user, 8, kStars);
    if (!lc->ld) return SASL_UNAVAIL;
    if (!search_account_bound(lc, user)) return SASL_UNAVAIL;

    char filter[kFilterRoom];
    if (passlen > kPassMax || !make_filter(g, user, filter)) return SASL_BADPROT;
    int rc = LDAP_SUCCESS;
    char *dn = find_dn(lc, lc->ld, filter, &rc);
    if (!dn && lc->ld_kept && connection_lost(rc)) {
        // The kept connection was dropped by the directory: a fresh one.
        log_at(lc, kLogTrace, "LDAPAUTH: kept connection lost: %s (%d), opening a new one", err_text(rc), rc);
        unbind(lc->ld);
        if (!(lc->ld = open_plain_handle(lc)) || !search_account_bound(lc, user)) return SASL_UNAVAIL;
        dn = find_dn(lc, lc->ld, filter, &rc);
    }
    if (rc < 0) lc->ld_state = kBroken;
    if (!dn) return SASL_NOUSER;
    if (passlen == 0) {
        lib().ldap_memfree(dn);
        log_always(lc, kLogFail, "LDAPAUTH: user '%s' empty password forbidden", user);
        return SASL_BADAUTH;
    }
    char password[kPassMax + 1];
    std::memcpy(password, pass, passlen);
    password[passlen] = '\0';
    const int r = bind_as_user(lc, user, dn, password);
    utils->erasepass(password, sizeof password);
    lib().ldap_memfree(dn);
    return r;
}

int ldap_rebind(LDAP *ld, const char *url, ber_tag_t, ber_int_t, void *params) {
    const auto *g = static_cast<const ldapglob *>(params);
    LDAPURLDesc *where = nullptr;
    bool ours = false;
    if (g && url && lib().ldap_url_parse(url, &where) == LDAP_URL_SUCCESS && where) {
        const int port = where->lud_port ? where->lud_port : kDefaultPort;
        ours = where->lud_scheme && strcasecmp(where->lud_scheme, "ldap") == 0 && where->lud_host &&
               strcasecmp(where->lud_host, g->server) == 0 && port == g->port;
    }
    if (where) lib().ldap_free_urldesc(where);
    // Another server is never given the search account; under a TLS mode
    // it goes only over a connection with TLS in place (the library starts
    // none on the connections it opens for referrals).
    if (!ours || (g->tls_mode && searchacct_pwd && !lib().ldap_tls_inplace(ld))) return LDAP_OTHER;
    return lib().ldap_simple_bind_s(ld, searchacct_dn, searchacct_pwd) == LDAP_SUCCESS ? LDAP_SUCCESS : LDAP_OTHER;
}

void use_library(const LdapLibrary *calls) { override_calls = calls; }

void keep_connections(bool keep) { keep_plain_connections = keep; }

bool user_filter(const ldapglob *g, std::string_view name, std::string *filter) {
    char out[kFilterRoom];
    if (!make_filter(g, name, out)) return false;
    *filter = out;
    return true;
}

int split_cram_answer(const sasl_utils_t *utils, const char *in, unsigned len, std::string_view *name,
                      std::string_view *digest) {
    return split_answer(utils, in, len, name, digest);
}

} // namespace sasl_ldap

int sasl_ldap_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                   const sasl_server_plug_t **pluglist, int *plugcount) {
    if (max_version <= 0) return SASL_BADVERS;
    // The option getter may answer every call in one buffer of its own (the
    // security option file's does), so each value is copied before the next
    // is asked for; the copies are overwritten when the routine ends, since
    // one is the search account's password.
    struct Copies {
        std::string text[9];
        ~Copies() {
            for (std::string &t : text) std::fill(t.begin(), t.end(), '\0');
        }
    } kept;
    int next = 0;
    const auto option = [&](const char *name) -> std::string_view {
        return kept.text[next++] = std::string(sasl_source_option(utils, plugname, name));
    };
    const std::string_view attribute = option("LDAP_ATTRIBUTE");
    const std::string_view account = option("LDAP_SEARCHACCT_DN");
    const std::string_view account_pwd = option("LDAP_SEARCHACCT_PASSWORD");
    std::string_view cafile = option("LDAP_CACERTFILE");
    const std::string_view server = option("SERVER");
    const std::string_view basedn = option("BASEDN");
    std::string_view host;
    int port = 0;
    if (server.empty() || basedn.empty() || !split_server(server, host, port)) return SASL_BADPARAM;
    std::string_view mode = option("LDAP_TLS_MODE");
    if (mode.empty()) mode = option("TLS_MODE");
    set_default_cacertfile();
    if (cafile.empty()) cafile = std::string_view(dflt_cacertfile.body, static_cast<size_t>(dflt_cacertfile.length));

    size_t room = sizeof(ldapglob);
    for (std::string_view t : {host, basedn, attribute, account, account_pwd, cafile}) room += t.size() + 1;
    auto *g = static_cast<ldapglob *>(utils->malloc(static_cast<unsigned long>(room)));
    if (!g) return SASL_NOMEM;
    drop_search_account();
    searchacct_dn = copy_or_null(account);
    searchacct_pwd = copy_or_null(account_pwd);
    if ((!account.empty() && !searchacct_dn) || (!account_pwd.empty() && !searchacct_pwd)) {
        drop_search_account();
        utils->free(g);
        return SASL_NOMEM;
    }

    std::memset(g, 0, room);
    char *at = reinterpret_cast<char *>(g + 1);
    g->server = place(at, host, false);
    g->basedn = place(at, basedn, false);
    g->attribute = place(at, attribute, true);
    g->searchacct_dn = place(at, account, true);
    g->searchacct_pwd = place(at, account_pwd, true);
    g->cacertfile = place(at, cafile, false);
    g->port = port;
    g->tls_mode = tls_mode_of(mode);
    const std::string_view version = option("LDAP_VERSION");
    g->version = !version.empty() && version[0] == '2' && !g->tls_mode ? LDAP_VERSION2 : LDAP_VERSION3;
    g->server_plug[0] = mechanism("CRAM-MD5", cram_new, cram_step);
    g->server_plug[1] = mechanism("PLAIN", plain_new, plain_step);
    g->server_plug[0].glob_context = g->server_plug[1].glob_context = g;
    g->ref_count = 2;
    g->kept = new (std::nothrow) KeptHandles;

    *pluglist = g->server_plug;
    *plugcount = 2;
    *out_version = 1;
    return SASL_OK;
}
