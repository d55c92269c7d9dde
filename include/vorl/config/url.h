/*
 * url.h - the URL contexts through which file and LDAP URLs are read.
 *
 * mm_url_contexts holds 2048 contexts numbered 1 to 2048 (element 0 is not
 * used).  Free contexts sit on one of four free lists, one per
 * mm_url_types value, whose heads are mm_url_lists (the number of the
 * first free context, 0 for an empty list), chained through url_next.
 * Start-up chains all 2048 into the mm_url_none list and then ends the
 * chain after context max_urls (option MAX_URLS), so only contexts 1 to
 * max_urls are ever handed out.  mm_url_mutex guards the list heads and
 * the url_next links; a context belongs to the code that opened it until
 * it is closed.
 *
 * mmc_close_url (uind, new_type) releases what context uind holds and
 * either keeps it taken with a new type (mm_url_file, mm_url_ldap) or
 * returns it to a free list (mm_url_none, mm_url_same).
 */
#ifndef VORL_CONFIG_URL_H
#define VORL_CONFIG_URL_H

#include "vorl/base.h"
#include "vorl/util/config_text.h"
#include "vorl/util/types.h"

struct ldap;
struct ldapmsg;
struct berelement;
struct berval;
struct mm_context;

#define MM_URL_CONTEXTS 2048
#define MM_URL_LISTS 4

typedef enum mm_url_types {
    mm_url_none = 0,
    mm_url_file = 1,
    mm_url_ldap = 2,
    mm_url_same = 3 /* closing only: keep the current type */
} mm_url_types;

typedef struct mm_url_ldap_data {
    struct ldap *ld_context;     /* connection handle */
    struct ldapmsg *ld_result;   /* search result, null when none */
    struct ldapmsg *ld_e;        /* current entry */
    struct berelement *ld_ber;   /* attribute iteration state */
    char *ld_attr;               /* current attribute name */
    struct berval **ld_vals;     /* the current attribute's values, null-terminated */
    int32_t ld_i;                /* 1-based number of the current value */
    int32_t ld_j;                /* 1-based position in the current value */
} mm_url_ldap_data;

typedef struct mm_url_context_type {
    boolean url_inuse;             /* the context is open */
    struct mm_context *mm_context; /* null: start-up clears it, opening does not set it */
    int32_t url_flags;             /* the open flags */
    int32_t url_next;              /* next context of its free list, 0 at the end */
    int32_t errno1, errno2;        /* operating-system values of the last operation */
    int32_t url_type;              /* an mm_url_types */
    union {
        indirect_file_stack file_stack;
        mm_url_ldap_data ldap_data;
    } un;
} mm_url_context_type;

VORL_BEGIN_DECLS

/* Contexts 1 to 2048 at indexes 1 to 2048. */
VORL_API extern mm_url_context_type mm_url_contexts[MM_URL_CONTEXTS + 1];
VORL_API extern int32_t mm_url_lists[MM_URL_LISTS];

VORL_API void mmc_close_url(int32_t uind, int32_t new_type);

VORL_END_DECLS

#endif
