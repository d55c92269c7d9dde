/*
 * listing.h - expansion of parsed format files over the store's objects.
 *
 * Every object is one pass over the element list: literal text is copied
 * and every keyword replaced by a value of the current object, rendered
 * through its conversion text.  Output goes piece by piece to the
 * caller's routine: text and len (possibly empty), eol (a line ends after
 * the piece) and literal (text of the format file, not a store value;
 * HTML callers quote the pieces that are not literal).  A nonzero result
 * of the routine ends the expansion with that status, after everything
 * the expansion opened has been released.
 *
 * A conversion text in braces is used only when it holds exactly one
 * conversion (besides "%%") that fits the value: s for texts; d, i, u, x,
 * X, o, c for integers; f, F, e, E, g, G for reals; flags, and width and
 * precision up to 511, and nothing else.  Any other is replaced by the
 * keyword's default.  A rendered keyword is cut at 512 characters.
 *
 * Statuses are the store's: 0; 6 no output routine; 76 a user context
 * without profile; 88 a pattern over 252 characters; the user listing's
 * and the user count's; the output routine's.  A listing that finds no
 * object writes its "none" text and returns 0.
 */
#ifndef VORL_MAILCRIB_LISTING_H
#define VORL_MAILCRIB_LISTING_H

#include <stdint.h>

#include "vorl/base.h"
#include "vorl/mailcrib/format.h"
#include "vorl/mailcrib/profile.h"

VORL_BEGIN_DECLS

typedef int32_t (*MAILCRIB_format_output_t)(void *ctx, const char *text, int32_t len, boolean eol,
                                            boolean literal);

/* First/last bits of a single-profile view. */
#define MAILCRIB_FORMAT_BIT_FIRST 1
#define MAILCRIB_FORMAT_BIT_LAST 2

/* Context of a single-message view within a user's list: the message's
 * position (from 1) in msgs, the list's length, the user's session, and
 * the routine that writes the message content in MIME form. */
typedef struct format_extra {
    int32_t msg_id;
    int32_t msg_count;
    MAILCRIB_message_ref *msgs;
    MAILCRIB_user_context *usr_ctx;
    void *callback_ctx;
    int32_t (*callback)(void *callback_ctx, MAILCRIB_user_context *usr_ctx);
} format_extra;

/* The profile of one open session; flags give the first/last bits. */
VORL_API int32_t MAILCRIB_format_profile(MAILCRIB_format_element *e, MAILCRIB_user_context *usr_ctx, int32_t flags,
                                         void *ctx, MAILCRIB_format_output_t write_output);
/* The profiles whose names match user (every one when empty): in the
 * default domain; in domain, only members of group (and the groups nested
 * in it) when one is given; only those mgr_ctx may manage; only those of
 * store type stype (-1 all). */
VORL_API int32_t MAILCRIB_format_profiles(MAILCRIB_format_element *e, const char *user, int32_t ulen, void *ctx,
                                          MAILCRIB_format_output_t write_output);
VORL_API int32_t MAILCRIB_format_profiles_d(MAILCRIB_format_element *e, const char *domain, int32_t dlen,
                                            const char *group, int32_t glen, const char *user, int32_t ulen,
                                            void *ctx, MAILCRIB_format_output_t write_output);
VORL_API int32_t MAILCRIB_format_profiles_dd(MAILCRIB_format_element *e, const char *domain, int32_t dlen,
                                             const char *group, int32_t glen, const char *user, int32_t ulen,
                                             MAILCRIB_user_context *mgr_ctx, void *ctx,
                                             MAILCRIB_format_output_t write_output);
VORL_API int32_t MAILCRIB_format_profiles_stype(MAILCRIB_format_element *e, const char *domain, int32_t dlen,
                                                const char *group, int32_t glen, const char *user, int32_t ulen,
                                                MAILCRIB_user_context *mgr_ctx, void *ctx,
                                                MAILCRIB_format_output_t write_output, int32_t stype);
/* The messages of one open session in list order. */
VORL_API int32_t MAILCRIB_format_messages(MAILCRIB_format_element *e, MAILCRIB_user_context *usr_ctx, void *ctx,
                                          MAILCRIB_format_output_t write_output);
/* One stored message named by its 19-character file name fspec: shown
 * to a manager only when one of its recipients is manageable by it; a
 * name that is not 19 bytes free of "/" and control bytes, or a message
 * that cannot be read, shows the "none" text (status 0).  With do_mime
 * and an extra, msg_content is written by extra's callback. */
VORL_API int32_t MAILCRIB_format_message(MAILCRIB_format_element *e, const char *fspec, int32_t fspec_len, void *ctx,
                                         MAILCRIB_format_output_t write_output);
VORL_API int32_t MAILCRIB_format_message_d(MAILCRIB_format_element *e, MAILCRIB_user_context *mgr_ctx,
                                           const char *domain, int32_t dlen, const char *fspec, int32_t fspec_len,
                                           void *ctx, MAILCRIB_format_output_t write_output);
VORL_API int32_t MAILCRIB_format_message_mime_d(MAILCRIB_format_element *e, int32_t do_mime,
                                                MAILCRIB_user_context *mgr_ctx, const char *domain, int32_t dlen,
                                                const char *fspec, int32_t fspec_len, void *ctx,
                                                MAILCRIB_format_output_t write_output, format_extra *extra);
/* The domains of the store ("user_domain"), the trash directory never;
 * for a manager that belongs to a domain, that domain alone. */
VORL_API int32_t MAILCRIB_format_domains(MAILCRIB_format_element *e, MAILCRIB_user_context *mgr_ctx, void *ctx,
                                         MAILCRIB_format_output_t write_output);
/* The forwarding entry of user in a domain (none: the default domain),
 * or with wild every entry of that domain whose user begins with user;
 * with a manager only the entries of users it may manage.  88 for a user
 * over 32 characters. */
VORL_API int32_t MAILCRIB_format_forwarding(MAILCRIB_format_element *e, const char *user, int32_t ulen, int32_t wild,
                                            void *ctx, MAILCRIB_format_output_t write_output);
VORL_API int32_t MAILCRIB_format_forwarding_d(MAILCRIB_format_element *e, const char *domain, int32_t dlen,
                                              const char *user, int32_t ulen, int32_t wild, void *ctx,
                                              MAILCRIB_format_output_t write_output);
VORL_API int32_t MAILCRIB_format_forwarding_dd(MAILCRIB_format_element *e, MAILCRIB_user_context *mgr_ctx,
                                               const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                               int32_t wild, void *ctx, MAILCRIB_format_output_t write_output);
/* The groups of a domain matching the pattern group ("*" when none),
 * with the groups nested in them when recur is set; member texts in the
 * pretty form ("a, b") when pretty is set, else as stored. */
VORL_API int32_t MAILCRIB_format_groups_d(MAILCRIB_format_element *e, MAILCRIB_user_context *mgr_ctx,
                                          const char *domain, int32_t dlen, const char *group, int32_t glen,
                                          int32_t pretty, int32_t recur, void *ctx,
                                          MAILCRIB_format_output_t write_output);
/* The counters of the channels matching the pattern channel ("*" when
 * none is given); none when the counters cannot be had. */
VORL_API int32_t MAILCRIB_format_counters(MAILCRIB_format_element *e, const char *channel, int32_t chanlen, void *ctx,
                                          MAILCRIB_format_output_t write_output);
/* One pass without object. */
VORL_API int32_t MAILCRIB_format_generic(MAILCRIB_format_element *e, void *ctx, MAILCRIB_format_output_t write_output);

VORL_END_DECLS

#endif
