/*
 * glue.h - the store's glue to the outside message-store library.
 *
 * Accounts of the IMAP store keep their mailboxes in a second store, a
 * shared library of its own named by the logical name
 * VORL_DROVENEX_LIBRARY (through the tailor file).  The glue loads it on
 * first use, looks each entry point up once, and offers four services:
 * create a user's inbox ("Other Users/" and the name), delete it, read the
 * outside store's configuration, and turn its error codes into texts.
 *
 * Callers either keep a context of their own (the address of its pointer,
 * null at first) or pass null to use the process's shared context, which
 * the glue's mutex serialises for the whole outside call.
 */
#ifndef VORL_MAILCRIB_GLUE_H
#define VORL_MAILCRIB_GLUE_H

#include "vorl/base.h"

/* The glue's codes; those below -10001 are the outside library's own. */
typedef int32_t mstore_err;
#define MSTORE_OK 0
#define MSTORE_NOMEM (-1)
#define MSTORE_OPTION (-2)
#define MSTORE_IMAPPOP (-3)
#define MSTORE_CONFIGDIR (-4)
#define MSTORE_MBOXLIST (-5)
#define MSTORE_DYNLOAD (-6)
#define MSTORE_DYNSYM (-7)
#define MSTORE_BADPARAM (-8)
#define MSTORE_BADUSERSTYLE (-9)
#define MSTORE_DOMAIN (-10)
#define MSTORE_IOERROR (-10001)
#define MSTORE_BADNAME (-10009)

/* The outside library's per-caller state (it alone reads it). */
typedef struct mboxlist_ctx {
    char *userdomain;
    int32_t udlen;
    void *listref;
    char *defpartdir;
    char *subsfname;
    char *aclresult;
    int32_t aclresultalloced;
    char pathresult[4096];
} mboxlist_ctx;

/* The outside store's configuration, owned by the outside library; the
 * store reads postuser and postulen. */
typedef struct drovenex_config {
    void *drovenex;
    void *imappop;
    char *dir;
    char *defpartition;
    char *postuser;
    void *spare_p1, *spare_p2, *spare_p3, *spare_p4;
    int32_t dirlen;
    int32_t defpartlen;
    int32_t postulen;
    int32_t idxdebug;
    int32_t spare_i1, spare_i2, spare_i3, spare_i4, spare_i5;
    int32_t allowanon;
    int32_t logging;
    int32_t debug;
    int32_t disable_mailcrib_accounting;
    int32_t autocreate;
    int32_t spare_i6, spare_i7;
    void *spare_p5, *spare_p6;
} drovenex_config;

/* The fatal-error routine handed to the outside store: (text, code). */
typedef void (*mglue_fproc_t)(const char *text, int code);

/* The outside library's entry points, as the glue calls them. */
typedef int (*mstore_init_t)(mglue_fproc_t fproc, const char *progname, int flags, int reserved);
typedef int (*mboxlist_createmailbox_t)(mboxlist_ctx *ctx, const char *name, int mbtype, const char *partition,
                                        int isadmin, const char *userid, int localonly);
typedef int (*mboxlist_deletemailbox_t)(mboxlist_ctx *ctx, const char *name, int isadmin, const char *userid,
                                        int checkacl, int localonly);
typedef drovenex_config *(*mstoreconf_get_t)(void);
typedef void (*mboxlist_cleanup_t)(mboxlist_ctx *ctx);
typedef int (*mstore_cleanup_t)(void);
typedef const char *(*imap_error_t)(int code);

VORL_BEGIN_DECLS

/* Writes "message store fatal error: %s (%d)" to stderr and exits with code. */
VORL_API void mglue_fproc(const char *text, int code);
VORL_API mstore_err mglue_init(mglue_fproc_t fproc, const char *progname, int32_t flags);
VORL_API mstore_err mglue_createinbox(mboxlist_ctx **mstore_ctx, const char *domain, int32_t dlen, const char *user,
                                      int32_t ulen, const char *partition);
VORL_API mstore_err mglue_deleteinbox(mboxlist_ctx **mstore_ctx, const char *domain, int32_t dlen, const char *user,
                                      int32_t ulen);
VORL_API mstore_err mglue_getconf(drovenex_config **cfg);
VORL_API void mglue_ctxdispose(mboxlist_ctx **mstore_ctx);
/* Releases the shared context and ends the outside store when it was
 * started; store shut-down calls it. */
VORL_API void mglue_cleanup(void);
VORL_API const char *mglue_error(mstore_err err);
/* Loads the library and looks symname (symlen; 0: NUL-ended) up. */
VORL_API mstore_err mglue_get(const char *symname, int32_t symlen, void **symbol_value);

VORL_END_DECLS

#endif
