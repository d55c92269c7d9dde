/*
 * sasl_test_source.c - a password source built apart from the library, as
 * a site's own source would be: C, compiled against saslplug.h alone (and
 * the tests' list of its record fields) and linked to nothing of the
 * library.  It reaches the framework only through
 * the services table and the canon_user and transition routines of its
 * server parameters.
 *
 * test_source_init is the init routine a program finds with dlsym and
 * registers with sasl_server_add_plugin.  The registration name picks one
 * of two stores of accounts (without regard to case):
 *   TESTSRC   alice ("alice-secret-1"), bob ("bob-secret-2")
 *   SPARESRC  carol ("carol-secret-3"), dave (known, without a password)
 * Any other name makes the init routine fail with SASL_BADPARAM.
 *
 * Each store offers PLAIN (RFC 4616: authzid NUL authcid NUL password; an
 * empty first message is answered once with empty server data) and CRAM-MD5
 * (RFC 2195: a challenge from the table's mkchal, or the one handed to
 * mech_new by the framework; the response "user hexdigest" is the
 * HMAC-MD5 of the challenge keyed by the password).  A user the store
 * does not hold gives SASL_NOUSER, one without a password SASL_NOVERIFY,
 * a wrong secret SASL_BADAUTH with a text recorded through seterror.
 * setpass and user_query work on the store (setpass flags 1 creates a
 * missing user, 2 disables one, which then fails like a wrong secret).
 *
 * No secret is copied to memory of the table's allocator except the
 * challenge, which is zeroed before it is freed.  test_source_layout hands
 * out the fields of the records as this C compiler lays them out, for a
 * program to compare with its own; test_source_reset undoes password
 * changes (for a program that starts the framework more than once).
 */
#include <stddef.h>
#include <string.h>

#include "sasl_test_layout.h"
#include "vorl/sasl/saslplug.h"

#define SOURCE_EXPORT __attribute__((visibility("default")))

/* ---- The layout of the records ------------------------------------------------------- */

#define FIELD(type, f) {offsetof(type, f), sizeof(((type *)0)->f), _Alignof(__typeof__(((type *)0)->f))},
static const struct sasl_test_field utils_fields[] = {SASL_TEST_UTILS_FIELDS(FIELD)};
static const struct sasl_test_field params_fields[] = {SASL_TEST_SERVER_PARAMS_FIELDS(FIELD)};
static const struct sasl_test_field plug_fields[] = {SASL_TEST_SERVER_PLUG_FIELDS(FIELD)};
#undef FIELD

/* Record 0 (sasl_utils_t), 1 (sasl_server_params_t) or 2
 * (sasl_server_plug_t): its fields in order, their number and the
 * record's size; null for another record. */
SOURCE_EXPORT const struct sasl_test_field *test_source_layout(int record, size_t *count, size_t *size) {
    switch (record) {
    case 0:
        *count = sizeof utils_fields / sizeof utils_fields[0];
        *size = sizeof(sasl_utils_t);
        return utils_fields;
    case 1:
        *count = sizeof params_fields / sizeof params_fields[0];
        *size = sizeof(sasl_server_params_t);
        return params_fields;
    case 2:
        *count = sizeof plug_fields / sizeof plug_fields[0];
        *size = sizeof(sasl_server_plug_t);
        return plug_fields;
    default:
        return NULL;
    }
}

/* ---- The stores --------------------------------------------------------------------- */

enum { MAX_USERS = 8, NAME_ROOM = 64, PASS_ROOM = 64, CHAL_ROOM = 256 };

struct account {
    char name[NAME_ROOM]; /* empty: a free slot */
    char pass[PASS_ROOM];
    int has_pass;
    int disabled;
};

struct store {
    const char *name;
    struct account users[MAX_USERS];
    sasl_server_plug_t plugs[2];
};

static const struct store initial[] = {
    {"TESTSRC", {{"alice", "alice-secret-1", 1, 0}, {"bob", "bob-secret-2", 1, 0}}, {{0}}},
    {"SPARESRC", {{"carol", "carol-secret-3", 1, 0}, {"dave", "", 0, 0}}, {{0}}},
};
static struct store stores[sizeof initial / sizeof initial[0]];

/* Puts the accounts back as they were before any password change; the
 * mechanism tables, which a framework may hold, stay. */
SOURCE_EXPORT void test_source_reset(void) {
    for (size_t i = 0; i < sizeof stores / sizeof stores[0]; ++i) {
        stores[i].name = initial[i].name;
        memcpy(stores[i].users, initial[i].users, sizeof stores[i].users);
    }
}

static int same_name(const char *a, const char *b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = (char)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = (char)(y - 'a' + 'A');
        if (x != y) return 0;
        if (x == '\0') return 1;
    }
}

static struct account *find_user(struct store *s, const char *user, unsigned len) {
    for (int i = 0; i < MAX_USERS; ++i) {
        struct account *a = &s->users[i];
        if (a->name[0] != '\0' && strlen(a->name) == len && memcmp(a->name, user, len) == 0) return a;
    }
    return NULL;
}

/* Compares without stopping at the first difference. */
static int same_bytes(const char *a, const char *b, unsigned len) {
    unsigned char diff = 0;
    for (unsigned i = 0; i < len; ++i) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

/* NOUSER, NOVERIFY or a disabled account's BADAUTH; 0 when usable. */
static int usable(sasl_server_params_t *sparams, const struct account *a, const char *mech) {
    if (a == NULL) return SASL_NOUSER;
    if (!a->has_pass) return SASL_NOVERIFY;
    if (a->disabled) {
        sparams->utils->seterror(sparams->utils->conn, 0, "%s: account disabled", mech);
        return SASL_BADAUTH;
    }
    return SASL_OK;
}

/* ---- PLAIN ------------------------------------------------------------------------------ */

struct plain_state {
    struct store *store;
    int asked; /* empty server data went out for an empty first message */
};

static int plain_new(void *glob, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
                     void **state) {
    (void)challenge, (void)challen;
    struct plain_state *p = sparams->utils->malloc(sizeof *p);
    if (p == NULL) return SASL_NOMEM;
    p->store = glob;
    p->asked = 0;
    *state = p;
    return SASL_OK;
}

static int plain_step(void *state, sasl_server_params_t *sparams, const char *in, unsigned inlen,
                      const char **out, unsigned *outlen, sasl_out_params_t *oparams) {
    struct plain_state *p = state;
    const sasl_utils_t *u = sparams->utils;
    *out = "";
    *outlen = 0;
    if ((in == NULL || inlen == 0) && !p->asked) {
        p->asked = 1;
        return SASL_CONTINUE;
    }
    const char *authzid = in, *end = in + inlen;
    const char *nul1 = inlen > 0 ? memchr(in, '\0', inlen) : NULL;
    const char *user = nul1 != NULL ? nul1 + 1 : NULL;
    const char *nul2 = user != NULL ? memchr(user, '\0', (size_t)(end - user)) : NULL;
    if (nul2 == NULL || nul2 == user) {
        u->seterror(u->conn, 0, "PLAIN: malformed message");
        return SASL_BADPROT;
    }
    const char *pass = nul2 + 1;
    const unsigned ulen = (unsigned)(nul2 - user), plen = (unsigned)(end - pass);
    const unsigned zlen = (unsigned)(nul1 - authzid);
    struct account *a = find_user(p->store, user, ulen);
    int r = usable(sparams, a, "PLAIN");
    if (r != SASL_OK) return r;
    if (strlen(a->pass) != plen || !same_bytes(a->pass, pass, plen)) {
        u->seterror(u->conn, 0, "PLAIN: password verification failed");
        return SASL_BADAUTH;
    }
    r = sparams->canon_user(u->conn, zlen > 0 ? authzid : user, zlen > 0 ? zlen : ulen, user, ulen, 0, oparams);
    if (r == SASL_OK && sparams->transition != NULL) sparams->transition(u->conn, pass, plen);
    return r;
}

static void plain_dispose(void *state, const sasl_utils_t *utils) { utils->free(state); }

/* ---- CRAM-MD5 ------------------------------------------------------------------------------ */

struct cram_state {
    struct store *store;
    int sent; /* the challenge went to the client */
    unsigned challen;
    char chal[CHAL_ROOM];
};

static int cram_new(void *glob, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
                    void **state) {
    const sasl_utils_t *u = sparams->utils;
    struct cram_state *c = u->malloc(sizeof *c);
    if (c == NULL) return SASL_NOMEM;
    memset(c, 0, sizeof *c);
    c->store = glob;
    if (challenge != NULL) {
        /* The challenge another source already sent in this exchange. */
        if (challen >= CHAL_ROOM) {
            u->free(c);
            return SASL_BADPARAM;
        }
        memcpy(c->chal, challenge, challen);
        c->challen = challen;
        c->sent = 1;
    } else {
        const int n = u->mkchal(u->conn, c->chal, CHAL_ROOM, 1);
        if (n <= 0) {
            u->free(c);
            return SASL_FAIL;
        }
        c->challen = (unsigned)n;
    }
    *state = c;
    return SASL_OK;
}

static int cram_step(void *state, sasl_server_params_t *sparams, const char *in, unsigned inlen,
                     const char **out, unsigned *outlen, sasl_out_params_t *oparams) {
    struct cram_state *c = state;
    const sasl_utils_t *u = sparams->utils;
    *out = "";
    *outlen = 0;
    if (!c->sent) {
        if (in != NULL && inlen > 0) {
            u->seterror(u->conn, 0, "CRAM-MD5: client data before the challenge");
            return SASL_BADPROT;
        }
        c->sent = 1;
        *out = c->chal;
        *outlen = c->challen;
        return SASL_CONTINUE;
    }
    if (in == NULL || inlen < 34 || in[inlen - 33] != ' ') {
        u->seterror(u->conn, 0, "CRAM-MD5: malformed response");
        return SASL_BADPROT;
    }
    const unsigned ulen = inlen - 33;
    struct account *a = find_user(c->store, in, ulen);
    int r = usable(sparams, a, "CRAM-MD5");
    if (r != SASL_OK) return r;
    unsigned char digest[16];
    char hex[32];
    u->hmac_md5((const unsigned char *)c->chal, (int)c->challen, (const unsigned char *)a->pass,
                (int)strlen(a->pass), digest);
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 15];
    }
    const int ok = same_bytes(hex, in + ulen + 1, 32);
    u->erasepass((char *)digest, sizeof digest);
    u->erasepass(hex, sizeof hex);
    if (!ok) {
        u->seterror(u->conn, 0, "CRAM-MD5: response verification failed");
        return SASL_BADAUTH;
    }
    u->erasepass(c->chal, CHAL_ROOM);
    return sparams->canon_user(u->conn, in, ulen, in, ulen, 0, oparams);
}

static void cram_dispose(void *state, const sasl_utils_t *utils) {
    if (state == NULL) return;
    utils->erasepass(state, sizeof(struct cram_state));
    utils->free(state);
}

/* ---- Password changes and existence --------------------------------------------------------- */

static int source_setpass(void *glob, sasl_server_params_t *sparams, const char *user, const char *pass,
                          unsigned passlen, const char *oldpass, unsigned oldpasslen, unsigned flags) {
    struct store *s = glob;
    (void)sparams, (void)oldpass, (void)oldpasslen;
    const unsigned ulen = (unsigned)strlen(user);
    struct account *a = find_user(s, user, ulen);
    if (a == NULL) {
        if (!(flags & SASL_SET_CREATE)) return SASL_NOUSER;
        for (int i = 0; i < MAX_USERS && a == NULL; ++i)
            if (s->users[i].name[0] == '\0') a = &s->users[i];
        if (a == NULL || ulen >= NAME_ROOM) return SASL_FAIL;
        memcpy(a->name, user, ulen + 1);
    }
    if (flags & SASL_SET_DISABLE) {
        a->disabled = 1;
        return SASL_OK;
    }
    if (pass == NULL) return SASL_OK;
    if (passlen == 0) passlen = (unsigned)strlen(pass);
    if (passlen >= PASS_ROOM) return SASL_BADPARAM;
    if (a->has_pass && strlen(a->pass) == passlen && memcmp(a->pass, pass, passlen) == 0) return SASL_NOCHANGE;
    memset(a->pass, 0, PASS_ROOM);
    memcpy(a->pass, pass, passlen);
    a->has_pass = 1;
    return SASL_OK;
}

static int source_user_query(void *glob, sasl_server_params_t *sparams, const char *user, int maxmech,
                             const char **mechlist) {
    (void)sparams, (void)maxmech, (void)mechlist;
    const struct account *a = find_user(glob, user, (unsigned)strlen(user));
    if (a == NULL) return SASL_NOUSER;
    return a->has_pass ? SASL_OK : SASL_NOVERIFY;
}

/* ---- Registration ------------------------------------------------------------------------- */

SOURCE_EXPORT int test_source_init(const sasl_utils_t *utils, const char *plugname, int max_version,
                                   int *out_version, const sasl_server_plug_t **pluglist, int *plugcount) {
    (void)utils;
    if (max_version < 1 || plugname == NULL) return SASL_BADVERS;
    if (stores[0].name == NULL) test_source_reset();
    for (size_t i = 0; i < sizeof stores / sizeof stores[0]; ++i) {
        struct store *s = &stores[i];
        if (!same_name(s->name, plugname)) continue;
        const sasl_server_plug_t plain = {"PLAIN", 0, 0, 0, s, plain_new, plain_step, plain_dispose,
                                          NULL, source_setpass, source_user_query, NULL, NULL, NULL};
        const sasl_server_plug_t cram = {"CRAM-MD5", 0, SASL_SEC_NOPLAINTEXT, 0, s, cram_new, cram_step,
                                         cram_dispose, NULL, source_setpass, source_user_query, NULL, NULL, NULL};
        s->plugs[0] = plain;
        s->plugs[1] = cram;
        *out_version = 1;
        *pluglist = s->plugs;
        *plugcount = 2;
        return SASL_OK;
    }
    return SASL_BADPARAM;
}
