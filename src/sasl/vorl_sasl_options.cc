// vorl_sasl_options.cc - the option contexts of SASL connections: finding
// a group of the security option file, the process context over the
// RULESET group named default, the contexts of server and client
// connections with their callback blocks, and the callbacks the framework
// calls with them (options, user name, password, logging).
//
// A context without a group answers the built-in defaults of its kind
// (def): 0 the default ruleset, 1 a named one, 2 the ruleset "login" of a
// process without an option file:
//     enable     "DROVENEX/*,PASSDB/*,SYSTEM/*"   ""   "SYSTEM/*"
//     mechanisms "DIGEST-MD5,CRAM-MD5,PLAIN,LOGIN" ""  ""
//
// Interface (vorl/sasl/vorlsasl.h): VORLoptionGetGroup, sec_getopt,
// sec_getuser, sec_getpass, svrlog, stderrlog, vorl_sasl_loglevel.
// Internal (sasl/vorl_sasl_internal.h): sec_option_init,
// sec_option_ruleset, sec_option_client_auth, the block routines and the
// debug writers.
// Diagnostics, at a context's level above 4, on the debug output:
// "VORLSASL sec_option_init: options successfully initialized",
// "VORLSASL sec_getopt: plugin=..., opt=...", "VORLSASL sec_getopt:
// plugin not found", "VORLSASL sec_getopt: returning \"...\"" (a secret
// option's value shows as "********"), "VORLSASL sec_option_ruleset:
// creating context for ...", "... no options found, returning NOMECH",
// "... returning success for ..." (and the same of sec_option_client_auth),
// "VORLSASL sec_getuser: error (N) getting username", "VORLSASL
// sec_getuser: returning username \"...\"", "VORLSASL sec_getpass: error
// (N) getting password", "VORLSASL sec_getpass: returning password".
// svrlog writes "SASL text" lines to the calling thread's log
// (wkt_write_message), stderrlog on the standard error stream.
#include <stddef.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sasl/sasl_internal.h"
#include "sasl/vorl_sasl_internal.h"
#include "util/option_debug.h"
#include "vorl/api/database.h"
#include "vorl/config/readers.h"
#include "vorl/os/debug.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_log.h"

namespace {

constexpr int kTraceLevel = 4; // lines are written above this level
constexpr int kLineRoom = 1400;

const char *or_null(const char *text) { return text ? text : "NULL"; }

void write_line(const char *fmt, va_list ap) {
    char line[kLineRoom];
    std::vsnprintf(line, sizeof line, fmt, ap);
    os_write_message("%s", line);
}

// The value of a context's option as sec_getopt answers it; empty when
// absent.
std::string_view option_value(vorlsaslopt_t *ctx, const char *name) {
    const char *v = nullptr;
    unsigned len = 0;
    if (sec_getopt(ctx, nullptr, name, &v, &len) != SASL_OK || !v) return {};
    return {v, len};
}

int decimal(std::string_view text, int fallback) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return fallback;
    return static_cast<int>(std::strtol(std::string(text).c_str(), nullptr, 10));
}

void read_log_level(vorlsaslopt_t *ctx) { ctx->log_level = decimal(option_value(ctx, "LOG_LEVEL"), ctx->log_level); }

// The built-in default of an option for a context without a group; null
// when there is none.
const char *builtin_default(int def, const char *optname) {
    struct row {
        const char *name;
        const char *value[3];
    };
    static constexpr row rows[] = {
        {"enable", {"DROVENEX/*,PASSDB/*,SYSTEM/*", "", "SYSTEM/*"}},
        {"mechanisms", {"DIGEST-MD5,CRAM-MD5,PLAIN,LOGIN", "", ""}},
    };
    if (def < 0 || def > 2) return nullptr;
    for (const row &r : rows)
        if (strcasecmp(r.name, optname) == 0) return r.value[def];
    return nullptr;
}

// The group an option is read from: the plug-in's own (AUTH_SOURCE, else
// CLIENT_AUTH of that name) or the context's; null when the plug-in has
// none.
option *group_for(vorlsaslopt_t *ctx, const char *plugin_name) {
    if (!plugin_name) return ctx->opt;
    for (const char *kind : {"AUTH_SOURCE", "CLIENT_AUTH"}) {
        option *group = VORLoptionGetGroup(ctx->base, kind, plugin_name, nullptr, nullptr, nullptr, 0);
        if (group) return group;
    }
    return nullptr;
}

// Keeps a value in the context's room and answers it.
void answer(vorlsaslopt_t *ctx, std::string_view value, const char **result, unsigned *len) {
    const size_t n = std::min(value.size(), sizeof ctx->value - 1);
    std::memmove(ctx->value, value.data(), n);
    ctx->value[n] = '\0';
    ctx->valuelen = static_cast<unsigned>(n);
    *result = ctx->value;
    if (len) *len = ctx->valuelen;
}

// Allocates a block whose context copies the list and group of the
// process context (def 0, level 1); null when memory runs out.
cbstruct *new_block(const vorlsaslopt_t *process) {
    auto *cb = static_cast<cbstruct *>(std::calloc(1, sizeof(cbstruct)));
    if (!cb) return nullptr;
    cb->ctx.log_level = 1;
    if (process) {
        cb->ctx.base = process->base;
        cb->ctx.opt = process->opt;
    }
    return cb;
}

// Fills the callback array: the prompts when asked for, the option
// reader, the log routine of the log type, the end.
void fill_callbacks(cbstruct *cb, bool prompts, int logtype) {
    int n = 0;
    void *ctx = &cb->ctx;
    if (prompts) {
        cb->callbacks[n++] = {SASL_CB_USER, as_callback(&sec_getuser), ctx};
        cb->callbacks[n++] = {SASL_CB_PASS, as_callback(&sec_getpass), ctx};
    }
    cb->callbacks[n++] = {SASL_CB_GETOPT, as_callback(&sec_getopt), ctx};
    if (logtype > 0) cb->callbacks[n++] = {SASL_CB_LOG, as_callback(logtype == 1 ? &svrlog : &stderrlog), ctx};
    cb->callbacks[n] = {SASL_CB_LIST_END, nullptr, nullptr};
}

// The context of a connection of the named group kind: the ruleset's or
// the client ruleset's.
struct context_kind {
    const char *group;    // RULESET, CLIENT_AUTH
    const char *routine;  // the name in the debug lines
    bool login_special;   // the ruleset "login" without an option file
    bool prompts;         // the USER and PASSWORD callbacks
};

int connection_context(const context_kind &kind, vorlsaslopt_t *context, const char *name, int logtype,
                       cbstruct **pcb) {
    *pcb = nullptr;
    const char *shown = name && *name ? name : "default";
    vorl_sasl_trace(context, "VORLSASL %s: creating context for %s", kind.routine, shown);
    cbstruct *cb = new_block(context);
    if (!cb) return SASL_NOMEM;
    vorlsaslopt_t *ctx = &cb->ctx;
    if (name && *name) {
        ctx->def = 1;
        if (!ctx->base) {
            if (kind.login_special && std::strcmp(name, "login") == 0) ctx->def = 2;
            if (std::strcmp(name, "default") == 0) ctx->def = 0;
        } else {
            ctx->opt = VORLoptionGetGroup(ctx->base, kind.group, name, nullptr, nullptr, nullptr, 0);
            if (!ctx->opt) {
                vorl_sasl_block_free(cb);
                vorl_sasl_trace(context, "VORLSASL %s: no options found, returning NOMECH", kind.routine);
                return SASL_NOMECH;
            }
        }
    }
    read_log_level(ctx);
    fill_callbacks(cb, kind.prompts, logtype);
    vorl_sasl_trace(ctx, "VORLSASL %s: returning success for %s", kind.routine, shown);
    *pcb = cb;
    return SASL_OK;
}

// The option a prompt answers (empty when absent); a failure is written
// and answered.
int prompt_value(cbstruct *cb, const char *option, const char *routine, const char *what, const char **v,
                 unsigned *n) {
    const int r = sec_getopt(&cb->ctx, nullptr, option, v, n);
    if (r != SASL_OK) vorl_sasl_trace(&cb->ctx, "VORLSASL %s: error (%d) getting %s", routine, r, what);
    return r;
}

void erase_secret(sasl_secret_t *secret) {
    if (!secret) return;
    sasl_erasepass(reinterpret_cast<char *>(secret->data), secret->len);
    std::free(secret);
}

int log_to(void *context, int level, const char *msg, bool to_stderr) {
    const auto *ctx = static_cast<const vorlsaslopt_t *>(context);
    const int limit = ctx ? ctx->log_level : 1;
    if (level > limit) return SASL_OK;
    if (to_stderr)
        std::fprintf(stderr, "SASL %s\n", msg ? msg : "");
    else
        wkt_write_message(nullptr, FALSE, "SASL %s", msg ? msg : "");
    return SASL_OK;
}

}  // namespace

// ---- Internal ------------------------------------------------------------------------

void vorl_sasl_write(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(fmt, ap);
    va_end(ap);
}

void vorl_sasl_trace(const vorlsaslopt_t *context, const char *fmt, ...) {
    if (!context || context->log_level <= kTraceLevel) return;
    va_list ap;
    va_start(ap, fmt);
    write_line(fmt, ap);
    va_end(ap);
}

cbstruct *vorl_sasl_block_of(void *context) {
    return context ? reinterpret_cast<cbstruct *>(static_cast<char *>(context) - offsetof(cbstruct, ctx)) : nullptr;
}

void vorl_sasl_block_free(cbstruct *cb) {
    if (!cb) return;
    std::free(cb->user);
    erase_secret(cb->secret);
    sasl_erasepass(cb->ctx.value, sizeof cb->ctx.value);
    std::free(cb);
}

vorlsaslopt_t *sec_option_init(void) {
    cbstruct *cb = new_block(nullptr);
    if (!cb) return nullptr;
    vorlsaslopt_t *ctx = &cb->ctx;
    option *options = mm_security_options();
    if (!options) return ctx;
    ctx->base = options;
    ctx->opt = VORLoptionGetGroup(options, "RULESET", "default", nullptr, nullptr, nullptr, 0);
    read_log_level(ctx);
    vorl_sasl_trace(ctx, "VORLSASL sec_option_init: options successfully initialized");
    return ctx;
}

int sec_option_ruleset(vorlsaslopt_t *context, const char *ruleset, int logtype, cbstruct **pcb) {
    static constexpr context_kind kind{"RULESET", "sec_option_ruleset", true, false};
    return connection_context(kind, context, ruleset, logtype, pcb);
}

int sec_option_client_auth(vorlsaslopt_t *context, const char *client_auth, int logtype, cbstruct **pcb) {
    static constexpr context_kind kind{"CLIENT_AUTH", "sec_option_client_auth", false, true};
    return connection_context(kind, context, client_auth, logtype, pcb);
}

// ---- Interface ---------------------------------------------------------------------------

VORL_API option *VORLoptionGetGroup(option *base, const char *groupname, const char *groupvalue, option **group,
                                    char *outval, int *outvallen, int outvalmax) {
    if (group) *group = nullptr;
    if (!groupname) return nullptr;
    vstring pattern;
    initstring(&pattern, groupname, static_cast<int32_t>(std::min<size_t>(std::strlen(groupname), VSTRING_CAPACITY)));
    const size_t wanted = groupvalue ? std::strlen(groupvalue) : 0;
    option *found = nullptr;
    vstring name, value;
    for (option *from = base;; from = found) {
        get_option_group_handle(from, &pattern, &name, &value, &found);
        if (!found) return nullptr;
        if (!groupvalue ||
            (static_cast<size_t>(value.length) == wanted && strncasecmp(value.body, groupvalue, wanted) == 0))
            break;
    }
    if (group) *group = found;
    if (outval && outvalmax > 0 && value.length > 0) {
        const int n = std::min(value.length, outvalmax - 1);
        std::memcpy(outval, value.body, static_cast<size_t>(n));
        outval[n] = '\0';
        if (outvallen) *outvallen = n;
    }
    return found;
}

VORL_API int sec_getopt(void *context, const char *plugin_name, const char *optname, const char **result,
                        unsigned *len) {
    if (result) *result = nullptr;
    if (len) *len = 0;
    auto *ctx = static_cast<vorlsaslopt_t *>(context);
    if (!ctx) return SASL_FAIL;
    if (!result || !optname) return SASL_BADPARAM;
    vorl_sasl_trace(ctx, "VORLSASL sec_getopt: plugin=%s, opt=%s", or_null(plugin_name), optname);
    if (ctx->opt) {
        option *group = group_for(ctx, plugin_name);
        if (!group) {
            vorl_sasl_trace(ctx, "VORLSASL sec_getopt: plugin not found");
            return SASL_FAIL;
        }
        int n = 0;
        char value[VORLSASL_VALUE_ROOM];
        VORLoptionGetString(group, optname, static_cast<int>(std::strlen(optname)), value, &n,
                            VORLSASL_VALUE_ROOM - 1);
        if (n > 0) answer(ctx, {value, static_cast<size_t>(n)}, result, len);
        sasl_erasepass(value, sizeof value);
    } else if (const char *fallback = builtin_default(ctx->def, optname)) {
        answer(ctx, fallback, result, len);
    }
    const bool secret = *result && vorl::opt::is_secret_name(optname);
    const std::string_view shown = secret ? vorl::opt::secret_mask : std::string_view(*result ? *result : "");
    vorl_sasl_trace(ctx, "VORLSASL sec_getopt: returning \"%.*s\"", static_cast<int>(shown.size()), shown.data());
    return SASL_OK;
}

VORL_API int sec_getuser(void *context, int, const char **result, unsigned *len) {
    if (!context || !result) return SASL_BADPARAM;
    cbstruct *cb = vorl_sasl_block_of(context);
    const char *v = nullptr;
    unsigned n = 0;
    if (const int r = prompt_value(cb, "USER", "sec_getuser", "username", &v, &n); r != SASL_OK) return r;
    auto *copy = static_cast<char *>(std::malloc(n + 1));
    if (!copy) return SASL_NOMEM;
    if (n) std::memcpy(copy, v, n);
    copy[n] = '\0';
    std::free(cb->user);
    cb->user = copy;
    *result = copy;
    if (len) *len = n;
    vorl_sasl_trace(&cb->ctx, "VORLSASL sec_getuser: returning username \"%.*s\"", static_cast<int>(n), copy);
    return SASL_OK;
}

VORL_API int sec_getpass(sasl_conn_t *, void *context, int, sasl_secret_t **psecret) {
    if (!context || !psecret) return SASL_BADPARAM;
    cbstruct *cb = vorl_sasl_block_of(context);
    const char *v = nullptr;
    unsigned n = 0;
    if (const int r = prompt_value(cb, "PASSWORD", "sec_getpass", "password", &v, &n); r != SASL_OK) return r;
    auto *secret = static_cast<sasl_secret_t *>(std::malloc(sizeof(sasl_secret_t) + n));
    if (!secret) return SASL_NOMEM;
    secret->len = n;
    if (n) std::memcpy(secret->data, v, n);
    secret->data[n] = '\0';
    sasl_erasepass(cb->ctx.value, sizeof cb->ctx.value);
    erase_secret(cb->secret);
    cb->secret = secret;
    *psecret = secret;
    vorl_sasl_trace(&cb->ctx, "VORLSASL sec_getpass: returning password");
    return SASL_OK;
}

VORL_API int svrlog(void *context, int level, const char *msg) { return log_to(context, level, msg, false); }

VORL_API int stderrlog(void *context, int level, const char *msg) { return log_to(context, level, msg, true); }

VORL_API int vorl_sasl_loglevel(void) {
    vorlsaslopt_t *ctx = sec_option_init();
    if (!ctx) return 1;
    const int level = decimal(option_value(ctx, "LOG_LEVEL"), 1);
    vorl_sasl_block_free(vorl_sasl_block_of(ctx));
    return level;
}
