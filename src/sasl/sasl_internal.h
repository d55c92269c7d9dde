// sasl_internal.h - the framework's own records: the two side states, the
// registries, the per-connection mechanism descriptors and the connection
// itself, with the routines the framework's modules call of each other.
//
// Modules: sasl_core.cc (states, connections, properties, callbacks,
// logging, mechanism lists, pooled memory), sasl_texts.cc (result texts,
// audit tags), sasl_codec.cc (base64, UTF-8), sasl_random.cc (pools,
// challenges), hmac_md5.cc (keyed digests), sasl_server.cc (registries,
// server connections, the walk over sources), sasl_canon.cc (canonical
// users, authorisation, EXTERNAL), sasl_checks.cc (direct checks,
// existence, password changes, transition).
#ifndef VORL_SASL_INTERNAL_H
#define VORL_SASL_INTERNAL_H

#include <cstdarg>
#include <string>

#include "vorl/sasl/sasl.h"
#include "vorl/sasl/saslplug.h"

// Registry limits and the sizes of the connection's texts.
constexpr int SASL_MAX_PLUGINS = 16;
constexpr int SASL_PLUGNAME_MAX = 31;
constexpr int SASL_NAME_ROOM = 256;
constexpr int SASL_IPPORT_ROOM = 52;
constexpr int SASL_ERRINFO_ROOM = 512;
constexpr int SASL_MEM_FIRST = 1024;
constexpr int SASL_APROP_ROOM = 8;
constexpr int SASL_MAX_AUX = 16;

// Descriptor flag bits.
constexpr unsigned SASL_DESC_ENABLED = 1;
constexpr unsigned SASL_DESC_TRANS_FROM = 2;
constexpr unsigned SASL_DESC_TRANS_ADD = 4;
constexpr unsigned SASL_DESC_TRANS_DISABLE = 8;
constexpr unsigned SASL_DESC_TRANS_DELETE = 16;

struct server_pluglist {
    const sasl_server_plug_t *list;
    void *libhandle; // always null
    int count;
    int namelen;
    char name[SASL_PLUGNAME_MAX + 1];
};

struct client_pluglist {
    const sasl_client_plug_t *list;
    void *libhandle;
    int count;
    int namelen;
    char name[SASL_PLUGNAME_MAX + 1];
};

// The plugname of an auxprop_desc or canonuser_desc is the registry's own
// copy, allocated with the server state's utils.malloc; sasl_done frees it
// with utils.free after the plug-in's free routine.
struct auxprop_desc {
    sasl_auxprop_plug_t *plug;
    char *plugname;
    int namelen;
    unsigned flags;
};

struct canonuser_desc {
    char *plugname;
    sasl_canonuser_plug_t *plug;
};

// One side's framework state (sasl_server, sasl_client).
struct sasl_state {
    const sasl_callback_t *callbacks;
    const char *appname;
    int cplug_count;
    int splug_count;
    int aplug_count;
    int uplug_count;
    int mech_count;
    sasl_security_properties_t defprops;
    sasl_utils_t utils;
    server_pluglist spluglist[SASL_MAX_PLUGINS];
    client_pluglist cpluglist[SASL_MAX_PLUGINS];
    auxprop_desc auxlist[SASL_MAX_PLUGINS];
    canonuser_desc cuserlist[SASL_MAX_PLUGINS];
    char domain[SASL_NAME_ROOM];
    sasl_rand_t rpool;
};

// One mechanism of one registered source or client plug-in, per connection.
struct mech_desc_t {
    const sasl_server_plug_t *splug;
    const sasl_client_plug_t *cplug;
    const char *plugname; // null ends an array
    const char *mechname;
    int plen;
    int mlen;
    unsigned flags;
    unsigned min_ssf;
};

struct sasl_mem {
    int32_t used;
    int32_t avail;
    sasl_mem *next;
    unsigned char data[SASL_MEM_FIRST]; // later blocks: avail bytes
};

struct sasl_error_info {
    char text[SASL_ERRINFO_ROOM];
};

struct sasl_aux_entry {
    auxprop_desc *desc;
    unsigned flags;
};

struct sasl_conn {
    sasl_client_params_t cparams;
    sasl_server_params_t sparams;
    sasl_out_params_t oparams;
    const sasl_client_plug_t *cplug;
    const sasl_server_plug_t *splug;
    void *context;     // the mechanism's state for this exchange
    sasl_secret_t *secret;
    mech_desc_t *dlist;
    mech_desc_t **dsort; // server only
    mech_desc_t *desc;
    mech_desc_t *trans_ok;
    mech_desc_t *trans_desc;
    char *trans_user;
    int transition; // 0 off, 1 CLIENT, 2 PLAIN
    int mech_chars;
    unsigned challen;
    unsigned cbufsize;
    char *challenge;
    char *chal_buf;
    char *listbuf;
    unsigned listsize;
    unsigned secflags;
    int did_client;
    int badpass_retry;
    int trials;
    int debug;
    int lasterr;
    sasl_mem *memptr;
    const canonuser_desc *cuser;
    const char *extuser;
    unsigned extlen;
    const char *asource;
    sasl_auxprop_t *proplist;
    sasl_auxprop_t aprop[SASL_APROP_ROOM];
    int aux_count;
    sasl_aux_entry aux[SASL_MAX_AUX];
    sasl_utils_t utils;
    unsigned ulen, urlen, alen, arlen;
    char user[SASL_NAME_ROOM];
    char urealm[SASL_NAME_ROOM];
    char authid[SASL_NAME_ROOM];
    char arealm[SASL_NAME_ROOM];
    char iplocalport[SASL_IPPORT_ROOM];
    char ipremoteport[SASL_IPPORT_ROOM];
    sasl_error_info errinfo;
    sasl_rand_t rpool;
    sasl_mem basemem;
};

// ---- sasl_core.cc ------------------------------------------------------------

// The process-wide services table and pool, and the two side states (null
// until sasl_server_init / sasl_client_init).
extern sasl_utils_t sasl_utils;
extern sasl_rand_t glob_rpool;
extern sasl_state *sasl_server;
extern sasl_state *sasl_client;

void sasl_util_init(sasl_state *state, const sasl_callback_t *cb);
int sasl_conn_init(sasl_state *state, const char *service, const sasl_callback_t *callbacks, unsigned secflags,
                   sasl_conn_t **pconn);
// Clears lasterr and errinfo (the start of every client or server call).
void sasl_clear_error(sasl_conn_t *conn);
// Records a negative result as the connection's last error; returns it.
int sasl_set_result(sasl_conn_t *conn, int result);
void log_message(sasl_conn_t *conn, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// An option of the connection's ruleset through its GETOPT callback (no
// plug-in name); null when absent.
const char *sasl_conn_option(sasl_conn_t *conn, const char *name, unsigned *len);
// The local host name (at most 255 characters).
void sasl_os_gethost(char *buf, unsigned size);
// The services table's default mutexes (POSIX): alloc gives null when none
// can be made; lock and unlock give the POSIX result, -1 for null.
void *sasl_mutex_alloc(void);
int sasl_mutex_lock(void *mutex);
int sasl_mutex_unlock(void *mutex);
void sasl_mutex_free(void *mutex);
// A callback's routine in the form its id calls for.
template <class F> F *sasl_callback_as(sasl_callback_ft proc) {
    return reinterpret_cast<F *>(reinterpret_cast<void (*)()>(proc));
}

// ---- sasl_server.cc ------------------------------------------------------------

// Admission of a descriptor: SASL_NOMECH, SASL_TOOWEAK, SASL_ENCRYPT, or
// 0 (APOP) / 1 (any other mechanism) when admitted.
int checkmech(sasl_conn_t *conn, const mech_desc_t *desc);
// Authorisation on a successful authentication, then auxiliary properties.
int authorize(sasl_conn_t *conn);
void do_aux_props(sasl_conn_t *conn);
int canon_user(sasl_conn_t *conn, const char *user, unsigned ulen, const char *authid, unsigned alen,
               unsigned flags, sasl_out_params_t *oparams);
// Disposes of the mechanism state of the exchange in progress, if any.
void sasl_end_mech(sasl_conn_t *conn);
// Frees and forgets the kept challenge (zeroed first).
void sasl_drop_challenge(sasl_conn_t *conn);
// Keeps a NUL-terminated copy of a challenge with the connection.
int sasl_keep_challenge(sasl_conn_t *conn, const char *data, unsigned len);
// Forgets the values of the requested auxiliary properties (the numbers
// stay requested), so that nothing an earlier attempt filled survives:
// called at the start of every exchange and direct check.
void sasl_clear_props(sasl_conn_t *conn);

// ---- sasl_canon.cc ---------------------------------------------------------------

int default_canon_user(void *glob_context, sasl_server_params_t *sparams, const char *in, unsigned len,
                       unsigned flags, char *user, unsigned umax, unsigned *ulen, char *realm, unsigned rmax,
                       unsigned *rlen);
int ascii_canon_user(void *glob_context, sasl_server_params_t *sparams, const char *in, unsigned len,
                     unsigned flags, char *user, unsigned umax, unsigned *ulen, char *realm, unsigned rmax,
                     unsigned *rlen);
int identity_canon_user(void *glob_context, sasl_server_params_t *sparams, const char *in, unsigned len,
                        unsigned flags, char *user, unsigned umax, unsigned *ulen, char *realm, unsigned rmax,
                        unsigned *rlen);
extern const sasl_server_plug_t defexternal;
// A copy of text from a client, at most 511 bytes, with control characters
// blanked, for log lines and error texts.
std::string sasl_printable(const char *text, unsigned len);

// ---- sasl_checks.cc --------------------------------------------------------------

int trans_callback(sasl_conn_t *conn, const char *pass, unsigned passlen);

#endif
