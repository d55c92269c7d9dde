/*
 * route.h - routing an address to its channel and rewriting the addresses
 * of header lines for a destination.
 *
 * An address goes from text to a parse tree (parsing with repair under the
 * submission context's defaults), from the tree to a channel through the
 * rewrite rules (the routed mailbox, display name, routing hosts and the
 * rendered address in the form the destination wants), and a whole header
 * line is rewritten for a destination address by address.
 *
 * Every routine takes a submission context (vorl/enqueue/context.h) that
 * may be null.  Without one the right default is the local channel's
 * official host name, the debug level mm_environment.debug, replies go to
 * mm_global_reply and no identifier, channel or character set of a
 * submission applies.  The mm_ forms run on mm_context_default (which may
 * be null, and is then the same as no context).
 */
#ifndef VORL_ADDRESS_ROUTE_H
#define VORL_ADDRESS_ROUTE_H

#include "vorl/address/parse.h"
#include "vorl/address/rewrite.h"
#include "vorl/base.h"
#include "vorl/config/channel.h"
#include "vorl/util/types.h"

struct mm_context;

VORL_BEGIN_DECLS

struct mm_channel;

/* Grey bits: 1 the text is written with its domains reversed; 2 write the
 * result's domains reversed; 4 write them reversed when the routing
 * channel has its grey keyword. */
#define MM_GREY_INPUT 1
#define MM_GREY_OUTPUT 2
#define MM_GREY_CHANNEL 4
/* Restricted-encoding bits: 1 decode RFC 1137 local parts after parsing;
 * 2 encode the result's local part; 4 encode it when the routing channel's
 * restricted_encoding is 1. */
#define MM_RESTRICTED_INPUT 1
#define MM_RESTRICTED_OUTPUT 2
#define MM_RESTRICTED_CHANNEL 4

/* The comment treatments (mm_commentplaces: atend, removed, comapping,
 * clean, total) and display-name treatments (mm_personalplaces: atfront,
 * strip, pemapping, omit, returnpathomit) of header rewriting are the
 * channel keywords' enumerations of vorl/config/channel.h. */

/* Bits of the configuration's use_reverse_database. */
#define MM_REVERSE_AFTER 1             /* reverse database after rewriting */
#define MM_REVERSE_BEFORE 2            /* reverse database and mapping before rewriting */
#define MM_REVERSE_FORWARD 4           /* also when rewriting forward */
#define MM_REVERSE_MAP_CHANNELS 8      /* prefix the mapping input with the rules channels */
#define MM_REVERSE_DB_CHANNELS 16      /* prefix the database key with the rules channels */
#define MM_REVERSE_MAP_ALWAYS 32       /* the mapping even after a database match */
#define MM_REVERSE_IDS 64              /* post-rewrite steps on message-identifier lines too */
#define MM_REVERSE_DB_NO_SOURCE 128    /* no source channel in the database prefix */
#define MM_REVERSE_MAP_NO_SOURCE 256   /* no source channel in the mapping prefix */
#define MM_REVERSE_REPARSE_NAME 512    /* reparse a post-rewrite match for its display name */

/* The overflow callback of header rewriting: it is handed the output so
 * far (one header line's worth of addresses, its continuation chain may be
 * null) and writes it; the rewriter then starts its output empty again and
 * still owns and frees the text. */
typedef void (*mm_rewrite_overflow)(void *callback_context, const bigvstring *text, const bigvstringl *chain);

/* Parses text and its continuation chain (may be null) with repair
 * (ap_fixup_parse with ap_null_fixup).  A bare local part gets the right
 * default (with use_right_default the context's right default when it is
 * not empty, else the local channel's official host name; reversed under
 * grey bit 1), or the local channel's official host name when it routes by
 * "%" or "!".  Negative fix-up defaults count as 0.  After parsing, grey
 * bit 1 reverses every domain and restricted bit 1 decodes every local
 * part.  The list, owned by the caller, or null when nothing parses.
 * Debug lines at levels 3 to 5 of the context's debug level
 * (mm_environment.debug without one). */
VORL_API ap_address_list *mmc_address_to_tree(struct mm_context *context, const bigvstring *text,
                                              const bigvstringl *chain, int32_t grey, int32_t restricted,
                                              int32_t local_fixup_defaults, boolean use_right_default);
/* The same on the default submission context. */
VORL_API ap_address_list *mm_address_to_tree(const bigvstring *text, const bigvstringl *chain, int32_t grey,
                                             int32_t restricted, int32_t local_fixup_defaults,
                                             boolean use_right_default);

/* Routes one mailbox of a parsed tree through the rewrite rules.  Fills
 * address (the rendered result in the form of the address type: the
 * routing channel's envelope_address_type for envelope addresses, the
 * destination channel's for backward rewriting, else address_type),
 * display_name (the phrase quoted, RFC 2047 encoded first when 8-bit),
 * mailbox (the routed local part, quoted; its host goes to the context's
 * mm_host), route1 and route2
 * (the route before and after the host-table lookup); flags (at least
 * REWRITE_FLAG_COUNT bytes, may be null) is cleared first and then holds
 * what the rules set.  The routing channel, or null: the reply (the
 * context's mm_local_reply, else mm_global_reply) is 9 on success and 216
 * with the rule's error text on failure, and the context's mm_host gets the
 * routing host; its mm_rewrite_user_error and mm_access_failure are cleared
 * first.  A result that would pass 252 characters is refused (216). */
VORL_API struct mm_channel *mmc_tree_to_mailbox(struct mm_context *context, ap_mailbox *mbox, vstring *address,
                                                vstring *display_name, vstring *mailbox, vstring *route1,
                                                vstring *route2, unsigned char *flags, boolean envelope,
                                                boolean backward, int32_t address_type, int32_t grey,
                                                int32_t restricted);
/* The same on the default submission context with a private flag set. */
VORL_API struct mm_channel *mm_tree_to_mailbox(ap_mailbox *mbox, vstring *address, vstring *display_name,
                                               vstring *mailbox, vstring *route1, vstring *route2,
                                               boolean envelope, boolean backward, int32_t address_type,
                                               int32_t grey, int32_t restricted);

/* Parses the text of one address (address, in and out) and routes it with
 * result type sourceroute; the right default is used for header addresses
 * and for backward rewriting.  The channel or null; a text that is not
 * exactly one mailbox gives 216 with "multiple addresses found in: " or
 * "illegal address syntax in: " and the text. */
VORL_API struct mm_channel *mmc_parse_address(struct mm_context *context, vstring *address, vstring *display_name,
                                              vstring *mailbox, vstring *route1, vstring *route2,
                                              boolean envelope, boolean backward, int32_t grey,
                                              int32_t restricted);
VORL_API struct mm_channel *mm_parse_address(vstring *address, vstring *display_name, vstring *mailbox,
                                             vstring *route1, vstring *route2, boolean envelope,
                                             boolean backward, int32_t grey, int32_t restricted);

/* Rewrites one address-bearing header line (or, with ids, a line of
 * message identifiers) in place for a destination: line and *chain (may
 * be null) in and out.  reverse applies the reverse translations, backward
 * rewrites toward the origin; comments is an mm_commentplaces value,
 * personal an mm_personalplaces value; grey and restricted as above.  When
 * the output would pass max_addresses addresses or max_chars characters
 * the text so far goes to the callback (which may be null: the line then
 * simply grows).  An unparsable line stays unchanged, except that an
 * identifier line with max_addresses 1 is emptied.  Reports nothing. */
VORL_API void mmc_sender_rewrite(struct mm_context *context, bigvstring *line, bigvstringl **chain, boolean ids,
                                 boolean reverse, boolean backward, int32_t address_type, int32_t comments,
                                 int32_t personal, int32_t grey, int32_t restricted, int32_t max_addresses,
                                 int32_t max_chars, void *callback_context, mm_rewrite_overflow callback);
/* The same on the default submission context, for address lines. */
VORL_API void mm_sender_rewrite(bigvstring *line, bigvstringl **chain, boolean reverse, boolean backward,
                                int32_t address_type, int32_t comments, int32_t personal, int32_t grey,
                                int32_t restricted, int32_t max_addresses, int32_t max_chars,
                                void *callback_context, mm_rewrite_overflow callback);

/* The larger of two comment or display-name treatments. */
VORL_API int32_t max_commentinc(int32_t a, int32_t b);
VORL_API int32_t max_personalinc(int32_t a, int32_t b);

VORL_END_DECLS

#endif
