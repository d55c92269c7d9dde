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
#include "vorl/config/channel.h"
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

/* Set once the message store's naming routines are started for store URLs. */
VORL_API extern boolean mm_mailcrib_naming_init;

/* Open flags of mmc_open_url. */
#define MM_URL_PLAIN_FILE_NAMES 0x1   /* a text without "file:" is a file name */
#define MM_URL_CONFIG_INCLUDES 0x2    /* include files opened in configuration mode */
#define MM_URL_REPORT_FAILED 0x4      /* a failed include reads as -1 with its name */
#define MM_URL_REFUSE_LOCKED 0x8      /* a "-LOCKED" companion file refuses the open */
#define MM_URL_REPORT_OPENED 0x10     /* an opened include reads as 2, empty line */
#define MM_URL_NO_COMMENTS 0x20       /* every line is returned */
#define MM_URL_CONFIG_MODE 0x40       /* the file itself opened in configuration mode */
#define MM_URL_NO_INCLUDES 0x1000     /* include lines are data */
#define MM_URL_SEMICOLON_COMMENTS 0x2000 /* lines beginning ";;" are comments */

/* Opens url (a file: or ldap: URL; rewritten in place when it is an LDAP
 * URL without a host) in a free context, whose number goes to *uind.
 * 1 opened; 0 the file does not exist; -1 failure (for a URL of no known
 * kind *uind is 0); -2 LDAP URL parse or search failure; -3 no free
 * context; -4 the file is locked (MM_URL_REFUSE_LOCKED).  context (a
 * submission context or null) supplies the debug level. */
VORL_API int32_t mmc_open_url(struct mm_context *context, int32_t *uind, vstring *url, int32_t flags);
/* The next line of context uind: 1 a line; 0 the end; -1 not open (or a
 * failed include, its name in line); 2 an include was opened. */
VORL_API int32_t mmc_read_url(int32_t uind, bigvstring *line);
/* A free context number for new_type, or 0. */
VORL_API int32_t mmc_find_url(struct mm_context *context, int32_t new_type);
/* Gives an "ldap:///" URL the configured server.  1 done (or nothing to
 * do); -2 the result would not fit in 252 characters (url unchanged). */
VORL_API int32_t mmc_translate_url(struct mm_context *context, vstring *url);
/* Builds the URL for address xadr from the channel's template of
 * channel_level (0 filter, 1 destination filter, 2 source filter, 4
 * fileinto; 3 and 5 the template the caller put in url_result).  1 a URL
 * or plain text in url_result; 0 none; -1 the address or subaddress the
 * template needs is missing (or unusable); -2 a store URL could not be
 * turned into a file URL.  mbox is the local part when the caller has it
 * (empty otherwise; filled in when needed). */
VORL_API int32_t mm_determine_url(const mm_channel *channel, int32_t channel_level, const vstring *xadr,
                                  vstring *mbox, const vstring *subaddress, vstring *url_result);
/* Turns a "mailcrib:" URL into the file URL of the user's filter.  1 done
 * or nothing to do; 0 the store has no file for the user; -1 the store's
 * naming routines did not start.  channel is not used. */
VORL_API int32_t mm_fixup_url(vstring *url, const mm_channel *channel);
/* mm_bigget_string (vorl/config/pool.h) reading its continuation lines
 * from URL context index. */
VORL_API boolean mmc_bigget_url_string(struct mm_context *context, int32_t index, boolean cont, vstring *s,
                                       char c, bigvstring *line, int32_t *lineptr, boolean blank_ignore);

VORL_END_DECLS

#endif
