/*
 * directory.h - the directory channel: names at a directory domain turned
 * into real addresses through a keyed database, an LDAP directory or a
 * CCSO nameserver.
 *
 * A caller keeps one dir_context (dir_context_default is made by
 * dir_init), sets dir_chan and dir_chan_index to the directory channel,
 * reads the channel's option file with dir_get_options and converts
 * addresses with dir_convert_address.  The directories opened on the way
 * stay on the context's open_dbs list until dir_end.
 *
 * dir_init (error_text): creates dir_context_default (all fields zero) and
 * dir_mutex, once; 1, or 0 with error_text "Out of memory".
 *
 * dir_get_options (context, error_text, debug, in_dir_chan): reads the
 * channel's option file the first time any context of the process asks
 * (the directory channel program: the file that the logical name
 * VORL_CHANNEL_OPTION names; otherwise the VORL_TABLE directory, or the
 * build's table directory when that is unset, followed by the channel's
 * name and "_option"), publishes it as the channel's option list
 * (vorl/config/channel_options.h), and sets default_method,
 * local_treatment and inline_ambiguous of the context.  A missing file
 * leaves the list unread (tried again next time).  1, or 0 with
 * error_text "Error opening options file", "Error reading options file"
 * or "Invalid DEFAULT_METHOD option value" (a value that is no number or
 * lies outside 0 to 4).
 *
 * dir_convert_address (context, orig_start, start, result, mbox_subaddress,
 * results, reason, host, mm_debug, in_dir_chan): converts the envelope
 * address start.  Out: result, the subaddress split off the local part,
 * a chain of choice lines (the caller disposes of it with
 * dispose_bigvstringl_list; null when there are none), a reason for the
 * sender and the address's domain.  Returns 1 converted, 0 not converted
 * (not found, ambiguous with INLINE_AMBIGUOUS set, found without an
 * address, out of memory, a method other than 0, 2 and 4: reason
 * "Unsupported directory method"), -1 temporary failure, -2 the CCSO
 * method outside the directory channel, -3 ambiguous with
 * INLINE_AMBIGUOUS 0.  A lookup cut short by a server's size or time
 * limit, or a one-entry answer that the server marked as too many, is
 * ambiguous, never a unique match.  Name variants put into LDAP filter
 * templates are escaped by the LDAP layer (RFC 4515), so "*", "(", ")"
 * and "\" of a sender's local part match only themselves.
 *
 * dir_handle_subaddress (addr, subaddress): puts the subaddress back into
 * a converted address: a separator ("+", "/", "=" or the configured
 * subaddress character) followed by "*" becomes the separator and the
 * subaddress; "**" after a separator gives the separator and a literal
 * "*"; an empty subaddress leaves the address alone.  The result is cut
 * at the capacity of a vstring.
 *
 * dir_process_address (context, orig_addr, addr, subaddress, reason):
 * puts the subaddress back and submits addr (original recipient orig_addr)
 * to the default submission context; 1 accepted, else 0 with reason the
 * reply text cut before its last ":".  A failure of the submission itself
 * takes the library's fatal error exit ("Unexpected error in message
 * submission.").
 *
 * dir_end (context): closes every directory the context opened and empties
 * its list; a null context is ignored.
 *
 * Debug lines go to the debug output stream at the channel's master_debug
 * (directory channel program) or the caller's level.  The bind password is
 * never written.
 */
#ifndef VORL_DIRECTORY_DIRECTORY_H
#define VORL_DIRECTORY_DIRECTORY_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"
#include "vorl/util/types.h"

struct mm_channel;
struct os_database_context;
struct lquery;
struct PH_info_record;

/* Directory methods. */
#define DIR_METHOD_DATABASE 0
#define DIR_METHOD_LDAP 2
#define DIR_METHOD_CCSO 4

/* Results of dir_convert_address. */
#define DIR_CONVERTED 1
#define DIR_NOT_CONVERTED 0
#define DIR_TEMPORARY_FAILURE (-1)
#define DIR_CCSO_OUTSIDE_CHANNEL (-2)
#define DIR_AMBIGUOUS (-3)

/* One opened directory. */
typedef struct dir_open_db {
    struct dir_open_db *link;
    vstring host;     /* the directory domain; empty: open afresh next time */
    int32_t method;
    vstring database; /* database file name (method 0) */
    struct os_database_context *db_context;
    struct PH_info_record *ph;
    vstring directory; /* domain of the open LDAP connection; empty: none */
    struct lquery *lq;
    int32_t lq_trim;
    int32_t lq_display_mail;
    int32_t lq_bind;
    vstring lq_base;
    vstring lq_dest_mail_type;
    const char *lq_dest_mail_type_address; /* null: no MAIL_TYPE given */
    vstring lq_disp_mail_type;
    const char *lq_disp_mail_type_address; /* null: no DISPLAY_MAIL_TYPE given */
    vstring lq_hint_type;
    vstring lq_hint_type_tag; /* length -1: not given */
    vstring lq_filtertag;
    vstring lq_listfiltertag;
    vstring lq_nomatchhost;
} dir_open_db;

/* The state of one user of the directory routines. */
typedef struct dir_context {
    struct mm_channel *dir_chan;
    int32_t dir_chan_index;
    int32_t local_treatment;
    int32_t default_method;
    int32_t inline_ambiguous;
    dir_open_db *last_db;
    dir_open_db *last_ccso;
    dir_open_db *open_dbs;
} dir_context;

VORL_BEGIN_DECLS

VORL_API extern dir_context *dir_context_default;
VORL_API extern OS_MUTEX dir_mutex;
VORL_API extern boolean dir_initialized;

VORL_API boolean dir_init(vstring *error_text);
VORL_API int32_t dir_get_options(dir_context *context, vstring *error_text, int32_t debug,
                                 boolean in_dir_chan);
VORL_API int32_t dir_convert_address(dir_context *context, const vstring *orig_start, const vstring *start,
                                     vstring *result, vstring *mbox_subaddress, bigvstringl **results,
                                     vstring *reason, vstring *host, int32_t mm_debug, boolean in_dir_chan);
VORL_API void dir_handle_subaddress(vstring *addr, const vstring *subaddress);
VORL_API int32_t dir_process_address(dir_context *context, const vstring *orig_addr, vstring *addr,
                                     const vstring *subaddress, vstring *reason);
VORL_API void dir_end(dir_context *context);

VORL_END_DECLS

#endif
