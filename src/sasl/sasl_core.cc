// sasl_core.cc - what the server and client sides of the SASL framework
// share: the process-wide services table and its hooks, the framework
// states, the connection record (creation, properties, callbacks, logging
// and error recording, the security layer, pooled memory, disposal) and
// the end of both sides.
//
// Interface: sasl_set_alloc, sasl_set_mutex, sasl_done, sasl_dispose,
// sasl_getprop, sasl_setprop, sasl_getcallback, sasl_seterror,
// sasl_encode, sasl_decode, sasl_idle, sasl_connalloc (public); and for the
// framework's own modules sasl_util_init, sasl_conn_init, sasl_clear_error,
// sasl_set_result, log_message, sasl_conn_option, sasl_os_gethost and the
// default mutex routines.  Mechanism lists are in sasl_core_mechlist.cc.
//
// Diagnostics: none of its own.  A null connection gives SASL_NOTINIT from
// sasl_setprop and SASL_BADPARAM from the other calls that return a code;
// the calls without a result do nothing.  Formatted log and error texts
// are cut at 511 characters, their control characters blanked.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "sasl/sasl_internal.h"
#include "vorl/util/format.h"
#include "vorl/wkt.h"

namespace {

void *sys_malloc(unsigned long size) { return std::malloc(size); }
void *sys_calloc(unsigned long count, unsigned long size) { return std::calloc(count, size); }
void *sys_realloc(void *ptr, unsigned long size) { return std::realloc(ptr, size); }
void sys_free(void *ptr) { std::free(ptr); }

// Room for a formatted log or error text: 511 characters and the NUL.
constexpr int kTextRoom = 512;
static_assert(sizeof(sasl_error_info::text) == kTextRoom);

// Handed-out pooled memory starts on this boundary.
constexpr unsigned kPoolAlign = 8;

const sasl_callback_t *find_callback(const sasl_callback_t *list, unsigned long id) {
    for (; list && list->id != SASL_CB_LIST_END; ++list)
        if (list->id == id) return list;
    return nullptr;
}

unsigned text_len(const char *s) { return s ? static_cast<unsigned>(std::strlen(s)) : 0; }

void set_getopt(sasl_utils_t *utils, const sasl_callback_t *list) {
    const sasl_callback_t *cb = find_callback(list, SASL_CB_GETOPT);
    if (!cb) return;
    utils->getopt = sasl_callback_as<sasl_getopt_t>(cb->proc);
    utils->getopt_context = cb->context;
}

// The list a connection's callbacks are searched in: the server's, else the
// client's.
const sasl_callback_t *conn_callbacks(const sasl_conn_t *conn) {
    return conn->sparams.callbacks ? conn->sparams.callbacks : conn->cparams.prompt_supp;
}

// Formats at most 511 characters into out (kTextRoom bytes).  Log lines
// and error details may carry what a client sent (names, mechanism data):
// control characters and NULs within the text become blanks, so that they
// can neither cut nor break a log line or a protocol reply built from the
// detail.
void format_text(char *out, const char *fmt, va_list ap) {
    int len = 0;
    vstrprintf(out, kTextRoom, &len, fmt, ap);
    for (int i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7f) out[i] = ' ';
    }
}

void write_log(sasl_conn_t *conn, int level, const char *text) {
    const sasl_callback_t *cb = find_callback(conn_callbacks(conn), SASL_CB_LOG);
    if (cb && cb->proc) sasl_callback_as<sasl_log_t>(cb->proc)(cb->context, level, text);
}

bool is_builtin_external(const mech_desc_t *desc) { return desc->plugname && desc->splug == &defexternal; }

// The mechanism's own dispose routine for the exchange in progress.
void dispose_mech(sasl_conn_t *conn) {
    if (!conn->context) return;
    if (conn->cplug && conn->cplug->mech_dispose)
        conn->cplug->mech_dispose(conn->context, &conn->utils);
    else if (conn->splug && conn->splug->mech_dispose)
        conn->splug->mech_dispose(conn->context, &conn->utils);
    conn->context = nullptr;
}

// Ends every mechanism of the first count entries of a plug-in registry.
// The mechanism tables belong to the plug-ins (they may be read-only), so
// the registry entry is what forgets them.
template <class Entry> void end_pluglist(Entry *lists, int count, const sasl_utils_t *utils) {
    for (int i = 0; i < count && i < SASL_MAX_PLUGINS; ++i) {
        Entry &pl = lists[i];
        for (int j = 0; pl.list && j < pl.count; ++j)
            if (pl.list[j].mech_free) pl.list[j].mech_free(pl.list[j].glob_context, utils);
        pl = Entry{};
    }
}

void end_server_state(sasl_state *st) {
    end_pluglist(st->spluglist, st->splug_count, &st->utils);
    for (int i = 0; i < st->aplug_count && i < SASL_MAX_PLUGINS; ++i) {
        auxprop_desc &ad = st->auxlist[i];
        if (ad.plug && ad.plug->auxprop_free) ad.plug->auxprop_free(ad.plug->glob_context, &st->utils);
        if (ad.plugname) st->utils.free(ad.plugname);
        ad = auxprop_desc{};
    }
    for (int i = 0; i < st->uplug_count && i < SASL_MAX_PLUGINS; ++i) {
        canonuser_desc &cd = st->cuserlist[i];
        if (cd.plug && cd.plug->canon_user_free) cd.plug->canon_user_free(cd.plug->glob_context, &st->utils);
        if (cd.plugname) st->utils.free(cd.plugname);
        cd = canonuser_desc{};
    }
    st->splug_count = st->aplug_count = st->uplug_count = st->mech_count = 0;
}

void end_client_state(sasl_state *st) {
    end_pluglist(st->cpluglist, st->cplug_count, &st->utils);
    st->cplug_count = st->mech_count = 0;
}

void free_state(sasl_state *&st) {
    if (!st) return;
    sasl_free_t *release = st->utils.free;
    release(st);
    st = nullptr;
}

int copy_secprops(sasl_conn_t *conn, const void *value) {
    if (!value) return SASL_BADPARAM;
    const auto *props = static_cast<const sasl_security_properties_t *>(value);
    conn->cparams.props = *props;
    conn->sparams.props = *props;
    return SASL_OK;
}

int set_external_ssf(sasl_conn_t *conn, const void *value) {
    if (!value) return SASL_BADPARAM;
    sasl_ssf_t ssf;
    std::memcpy(&ssf, value, sizeof ssf);
    conn->cparams.external_ssf = ssf;
    conn->sparams.external_ssf = ssf;
    return SASL_OK;
}

int set_external_id(sasl_conn_t *conn, const void *value) {
    conn->extuser = static_cast<const char *>(value);
    conn->extlen = text_len(conn->extuser);
    mech_desc_t *first = conn->dlist;
    if (first && is_builtin_external(first)) {
        if (conn->extuser)
            first->flags |= SASL_DESC_ENABLED;
        else
            first->flags &= ~SASL_DESC_ENABLED;
    }
    return SASL_OK;
}

// What both parameter blocks get alike.
template <class Params>
void init_common(Params &p, sasl_conn_t *conn, const sasl_state *state, const char *service) {
    p.service = service;
    p.servicelen = text_len(service);
    p.utils = &conn->utils;
    p.props = state->defprops;
}

// Fills both parameter blocks of a new connection from its state.
void init_params(sasl_conn_t *conn, const sasl_state *state, const char *service,
                 const sasl_callback_t *callbacks) {
    const unsigned dlen = text_len(state->domain);
    const sasl_callback_t *cbs = callbacks ? callbacks : state->callbacks;
    sasl_client_params_t &cp = conn->cparams;
    init_common(cp, conn, state, service);
    cp.prompt_supp = cbs;
    cp.clientFQDN = state->domain;
    cp.clen = dlen;
    sasl_server_params_t &sp = conn->sparams;
    init_common(sp, conn, state, service);
    sp.callbacks = cbs;
    sp.serverFQDN = state->domain;
    sp.slen = dlen;
    sp.appname = state->appname;
    sp.applen = text_len(state->appname);
    sp.proplist = conn->aprop;
}

// The size of a connection's block: the record, mech_count + 1 descriptors
// and mech_count + 1 sorted pointers; 0 when it cannot be expressed.
size_t conn_block_size(int mech_count) {
    if (mech_count < 0) return 0;
    const size_t n = static_cast<size_t>(mech_count) + 1;
    const size_t per = sizeof(mech_desc_t) + sizeof(mech_desc_t *);
    if (n > (SIZE_MAX - sizeof(sasl_conn)) / per) return 0;
    return sizeof(sasl_conn) + n * per;
}

// The next pooled block, with room for amount + 1024 bytes; null when that
// does not fit the block's byte counts or memory runs out.
sasl_mem *new_pool_block(sasl_conn_t *conn, unsigned amount) {
    if (amount > static_cast<unsigned>(INT32_MAX) - SASL_MEM_FIRST) return nullptr;
    const unsigned room = amount + SASL_MEM_FIRST;
    void *raw = conn->utils.malloc(offsetof(sasl_mem, data) + static_cast<unsigned long>(room));
    if (!raw) return nullptr;
    auto *block = static_cast<sasl_mem *>(raw);
    block->used = 0;
    block->avail = static_cast<int32_t>(room);
    block->next = nullptr;
    return block;
}

// The offset in a block where the next piece starts.
unsigned pool_start(const sasl_mem *block) {
    return (static_cast<unsigned>(block->used) + kPoolAlign - 1) & ~(kPoolAlign - 1);
}

} // namespace

// The process-wide services table with every slot's default.
sasl_rand_t glob_rpool{};
sasl_utils_t sasl_utils = {
    .version = 2,
    .conn = nullptr,
    .rpool = &glob_rpool,
    .getopt_context = nullptr,
    .getopt = nullptr,
    .malloc = sys_malloc,
    .calloc = sys_calloc,
    .realloc = sys_realloc,
    .free = sys_free,
    .mutex_alloc = sasl_mutex_alloc,
    .mutex_lock = sasl_mutex_lock,
    .mutex_unlock = sasl_mutex_unlock,
    .mutex_free = sasl_mutex_free,
    .MD5Init = MD5Init,
    .MD5Update = MD5Update,
    .MD5Final = MD5Final,
    .hmac_md5 = hmac_md5,
    .hmac_md5_init = hmac_md5_init,
    .hmac_md5_final = hmac_md5_final,
    .hmac_md5_precalc = hmac_md5_precalc,
    .hmac_md5_import = hmac_md5_import,
    .mkchal = sasl_mkchal,
    .utf8verify = sasl_utf8verify,
    .rand = sasl_rand,
    .churn = sasl_churn,
    .checkpass = sasl_checkpass,
    .decode64 = sasl_decode64,
    .encode64 = sasl_encode64,
    .erasepass = sasl_erasepass,
    .getprop = sasl_getprop,
    .setprop = sasl_setprop,
    .getcallback = sasl_getcallback,
    .log = log_message,
    .seterror = sasl_seterror,
    .connalloc = sasl_connalloc,
    .spare_fptr1 = nullptr,
    .spare_fptr2 = nullptr,
    .spare_fptr3 = nullptr,
    .spare_fptr4 = nullptr,
};
sasl_state *sasl_server = nullptr;
sasl_state *sasl_client = nullptr;

// ---- Process-wide hooks ----------------------------------------------------------

VORL_API void sasl_set_alloc(sasl_malloc_t *m, sasl_calloc_t *c, sasl_realloc_t *r, sasl_free_t *f) {
    if (m) sasl_utils.malloc = m;
    if (c) sasl_utils.calloc = c;
    if (r) sasl_utils.realloc = r;
    if (f) sasl_utils.free = f;
}

VORL_API void sasl_set_mutex(sasl_mutex_alloc_t *a, sasl_mutex_lock_t *l, sasl_mutex_unlock_t *u,
                             sasl_mutex_free_t *f) {
    if (a) sasl_utils.mutex_alloc = a;
    if (l) sasl_utils.mutex_lock = l;
    if (u) sasl_utils.mutex_unlock = u;
    if (f) sasl_utils.mutex_free = f;
}

void *sasl_mutex_alloc(void) {
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (!m) return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        std::free(m);
        return nullptr;
    }
    return m;
}

int sasl_mutex_lock(void *mutex) { return mutex ? pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) : -1; }

int sasl_mutex_unlock(void *mutex) {
    return mutex ? pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) : -1;
}

void sasl_mutex_free(void *mutex) {
    if (!mutex) return;
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex));
    std::free(mutex);
}

void sasl_os_gethost(char *buf, unsigned size) {
    if (!buf || size == 0) return;
    const int32_t room = size > SASL_NAME_ROOM ? SASL_NAME_ROOM : static_cast<int32_t>(size);
    if (wkt_gethostname(buf, room) != 0) buf[0] = '\0';
}

// ---- Framework states --------------------------------------------------------------

void sasl_util_init(sasl_state *state, const sasl_callback_t *cb) {
    if (!state) return;
    state->callbacks = cb;
    state->utils = sasl_utils;
    state->utils.conn = nullptr;
    state->utils.rpool = &glob_rpool;
    state->utils.getopt = nullptr;
    state->utils.getopt_context = nullptr;
    set_getopt(&state->utils, cb);
    sasl_os_gethost(state->domain, sizeof state->domain);
    sasl_os_randinit(&state->rpool);
}

VORL_API void sasl_done(void) {
    if (sasl_server) {
        end_server_state(sasl_server);
        free_state(sasl_server);
    }
    if (sasl_client) {
        end_client_state(sasl_client);
        free_state(sasl_client);
    }
}

// ---- Connections -------------------------------------------------------------------

int sasl_conn_init(sasl_state *state, const char *service, const sasl_callback_t *callbacks, unsigned secflags,
                   sasl_conn_t **pconn) {
    if (!pconn) return SASL_BADPARAM;
    *pconn = nullptr;
    if (!state) return SASL_NOTINIT;
    const size_t size = conn_block_size(state->mech_count);
    if (size == 0) return SASL_NOMEM;
    auto *conn = static_cast<sasl_conn_t *>(state->utils.malloc(size));
    if (!conn) return SASL_NOMEM;
    std::memset(static_cast<void *>(conn), 0, size);
    const size_t n = static_cast<size_t>(state->mech_count) + 1;
    conn->dlist = reinterpret_cast<mech_desc_t *>(conn + 1);
    conn->dsort = reinterpret_cast<mech_desc_t **>(conn->dlist + n);

    conn->rpool = state->rpool;
    conn->utils = state->utils;
    conn->utils.conn = conn;
    conn->utils.rpool = &conn->rpool;
    conn->proplist = conn->aprop;
    conn->memptr = &conn->basemem;
    conn->basemem.avail = SASL_MEM_FIRST;

    init_params(conn, state, service, callbacks);
    conn->secflags = secflags;
    if (secflags & SASL_SECFLAG_MAXSSF) {
        conn->cparams.props.max_ssf = 512;
        conn->sparams.props.max_ssf = 512;
    }
    set_getopt(&conn->utils, callbacks);
    sasl_churn(&conn->rpool, reinterpret_cast<const char *>(conn), sizeof(sasl_conn));
    *pconn = conn;
    return SASL_OK;
}

VORL_API void sasl_dispose(sasl_conn_t **pconn) {
    if (!pconn || !*pconn) return;
    sasl_conn_t *conn = *pconn;
    sasl_free_t *release = conn->utils.free;
    dispose_mech(conn);
    sasl_drop_challenge(conn);
    // An installed free routine need not accept null.
    for (void *p : {static_cast<void *>(conn->trans_user), static_cast<void *>(conn->listbuf),
                    conn->proplist != conn->aprop ? static_cast<void *>(conn->proplist) : nullptr})
        if (p) release(p);
    if (conn->secret && conn->secret->len)
        sasl_erasepass(reinterpret_cast<char *>(conn->secret->data), conn->secret->len);
    conn->secret = nullptr;
    for (sasl_mem *block = conn->basemem.next; block;) {
        sasl_mem *next = block->next;
        release(block);
        block = next;
    }
    release(conn);
    *pconn = nullptr;
}

void sasl_clear_error(sasl_conn_t *conn) {
    if (!conn) return;
    conn->lasterr = SASL_OK;
    conn->errinfo.text[0] = '\0';
}

int sasl_set_result(sasl_conn_t *conn, int result) {
    if (conn && result < 0) conn->lasterr = result;
    return result;
}

const char *sasl_conn_option(sasl_conn_t *conn, const char *name, unsigned *len) {
    if (len) *len = 0;
    if (!conn || !name || !conn->utils.getopt) return nullptr;
    const char *value = nullptr;
    unsigned vlen = 0;
    if (conn->utils.getopt(conn->utils.getopt_context, nullptr, name, &value, &vlen) != SASL_OK || !value)
        return nullptr;
    if (len) *len = vlen;
    return value;
}

// ---- Properties and callbacks ---------------------------------------------------------

VORL_API int sasl_getprop(sasl_conn_t *conn, int propnum, const void **pvalue) {
    if (!conn || !pvalue) return SASL_BADPARAM;
    const sasl_out_params_t &op = conn->oparams;
    switch (propnum) {
    case SASL_USERNAME:
        if (!op.user) return SASL_NOTDONE;
        *pvalue = op.user;
        break;
    case SASL_SSF:
        if (!op.doneflag) return SASL_NOTDONE;
        *pvalue = &op.mech_ssf;
        break;
    case SASL_MAXOUTBUF:
        if (!op.doneflag) return SASL_NOTDONE;
        *pvalue = &op.maxoutbuf;
        break;
    case SASL_REALM: *pvalue = op.user_realm ? op.user_realm : conn->sparams.user_realm; break;
    case SASL_GETOPTCTX: *pvalue = conn->utils.getopt_context; break;
    case SASL_CALLBACK: *pvalue = conn_callbacks(conn); break;
    case SASL_IPLOCALPORT: *pvalue = conn->iplocalport; break;
    case SASL_IPREMOTEPORT: *pvalue = conn->ipremoteport; break;
    case SASL_ERRDETAIL: *pvalue = conn->errinfo.text; break;
    case SASL_USER_REALM: *pvalue = conn->sparams.user_realm; break;
    case SASL_SERVICE: *pvalue = conn->sparams.service; break;
    case SASL_SERVERFQDN:
        *pvalue = conn->cparams.serverFQDN ? conn->cparams.serverFQDN : conn->sparams.serverFQDN;
        break;
    case SASL_AUTHSOURCE: *pvalue = conn->asource; break;
    default: return SASL_BADPARAM;
    }
    return SASL_OK;
}

VORL_API int sasl_setprop(sasl_conn_t *conn, int propnum, const void *value) {
    if (!conn) return SASL_NOTINIT;
    switch (propnum) {
    case SASL_SSF_EXTERNAL: return set_external_ssf(conn, value);
    case SASL_SEC_PROPS: return copy_secprops(conn, value);
    case SASL_AUTH_EXTERNAL: return set_external_id(conn, value);
    default: return SASL_BADPARAM;
    }
}

VORL_API int sasl_getcallback(sasl_conn_t *conn, unsigned long callbackid, sasl_callback_ft *pproc,
                              void **pcontext) {
    if (pproc) *pproc = nullptr;
    if (pcontext) *pcontext = nullptr;
    if (!conn) return SASL_BADPARAM;
    const sasl_callback_t *cb = find_callback(conn_callbacks(conn), callbackid);
    if (!cb) return SASL_FAIL;
    if (pproc) *pproc = cb->proc;
    if (pcontext) *pcontext = cb->context;
    return SASL_OK;
}

// ---- Logging and errors ----------------------------------------------------------------

void log_message(sasl_conn_t *conn, int level, const char *fmt, ...) {
    if (!conn || !fmt || !find_callback(conn_callbacks(conn), SASL_CB_LOG)) return;
    char text[kTextRoom];
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    write_log(conn, level, text);
}

VORL_API void sasl_seterror(sasl_conn_t *conn, unsigned flags, const char *fmt, ...) {
    if (!conn || !fmt) return;
    // Formatted apart first: an argument may be the detail itself.
    char text[kTextRoom];
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    std::memcpy(conn->errinfo.text, text, sizeof text);
    if (!(flags & 1)) write_log(conn, 2, conn->errinfo.text);
}

// ---- Security layer, idling, pooled memory ---------------------------------------------------

namespace {

using layer_ft = int (*)(void *, const char *, unsigned, const char **, unsigned *);

int run_layer(sasl_conn_t *conn, layer_ft layer, void *context, const char *input, unsigned inputlen,
              const char **output, unsigned *outputlen) {
    if (!conn || !output || !outputlen || (!input && inputlen)) return SASL_BADPARAM;
    if (!conn->oparams.doneflag) return SASL_NOTDONE;
    if (layer) return layer(context, input, inputlen, output, outputlen);
    *output = input;
    *outputlen = inputlen;
    return SASL_OK;
}

} // namespace

VORL_API int sasl_encode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output,
                         unsigned *outputlen) {
    if (!conn) return SASL_BADPARAM;
    return run_layer(conn, conn->oparams.encode, conn->oparams.encode_context, input, inputlen, output,
                     outputlen);
}

VORL_API int sasl_decode(sasl_conn_t *conn, const char *input, unsigned inputlen, const char **output,
                         unsigned *outputlen) {
    if (!conn) return SASL_BADPARAM;
    return run_layer(conn, conn->oparams.decode, conn->oparams.decode_context, input, inputlen, output,
                     outputlen);
}

VORL_API int sasl_idle(sasl_conn_t *conn) {
    if (!conn) return SASL_BADPARAM;
    if (conn->splug && conn->splug->idle)
        return conn->splug->idle(conn->splug->glob_context, conn->context, &conn->sparams);
    if (conn->cplug && conn->cplug->idle) return conn->cplug->idle(conn->cplug->glob_context, conn->context, conn);
    return 0;
}

VORL_API void *sasl_connalloc(sasl_conn_t *conn, unsigned amount) {
    if (!conn || !conn->memptr) return nullptr;
    sasl_mem *block = conn->memptr;
    unsigned start = pool_start(block);
    if (start > static_cast<unsigned>(block->avail) || static_cast<unsigned>(block->avail) - start < amount) {
        sasl_mem *fresh = new_pool_block(conn, amount);
        if (!fresh) return nullptr;
        block->next = fresh;
        conn->memptr = block = fresh;
        start = 0;
    }
    block->used = static_cast<int32_t>(start + amount);
    // Later blocks reach past the declared 1024 bytes of data.
    return reinterpret_cast<unsigned char *>(block) + offsetof(sasl_mem, data) + start;
}
