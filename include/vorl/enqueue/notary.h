/*
 * notary.h - notification entries of a submission context.
 *
 * Beside its recipients a context collects notification entries: one per
 * recipient about which a notification is due (a failure, a delay, a
 * delivery or relay, a vacation notice, a monitor copy, a security
 * warning).  Code that finds such an event only records an entry; the end
 * of the submission writes the notifications.  The entries form one list
 * (mm_notary_recipients) sorted by envelope sender (no sender first, then
 * by text), then kind, then address; among equal entries the newest comes
 * first.  They live until the message is discarded (mmc_wkill), which
 * frees them with their detail lines and extra header lines.
 *
 * mmc_wnadr (context, envelope_from, orig_adr_type, orig_adr, adr_type,
 *   adr, action, return_, status_value, status_comment, remote_mta,
 *   diagnostic_code, detail, extra_headers, extra_mains): records one
 *   entry.  envelope_from is normalised in place (emptied when it is the
 *   context's return address or not one mailbox).  detail, extra_headers
 *   and extra_mains (the lines of extra_mains join the header of the
 *   notifications themselves) pass to the call, also when it fails.  9;
 *   139 when adr is empty; 138 for a null context.
 * mmc_good_to_bad (context, action, return_, status_value, status_comment,
 *   remote_mta, diagnostic_code, detail, extra_headers): records an entry
 *   of the kind for every recipient not yet processed, on every channel
 *   and on the deferred list, and marks each processed.  The first entry
 *   recorded takes detail and extra_headers, every later one a copy of the
 *   header lines; they are released when no entry was recorded.  9 once
 *   an entry was recorded, else the failure of the last call, 138 when no
 *   recipient was waiting.
 * mmc_good_to_reprocess (context): moves every routed recipient of every
 *   channel, processed or not, to the front of the deferred list; the
 *   highest channel's end up first.  9 when any channel had recipients,
 *   else 138.
 * mmc_wdadr (context, envelope_from, orig_adr_type, orig_adr, adr_type,
 *   adr, reporting_ua, disposition, extra_headers): disposition notices
 *   are not queued: nothing is recorded, kept or freed; always 138.
 * Each mm_ form works on mm_context_default.
 */
#ifndef VORL_ENQUEUE_NOTARY_H
#define VORL_ENQUEUE_NOTARY_H

#include "vorl/base.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

/* The kinds of notification; the value is also the bit number in the
 * context's mm_notary_actions.  Prefix and suffix are the parts every
 * notification opens and closes with: an entry is never of these kinds. */
typedef enum mm_action_types {
    mm_action_prefix = 0,
    mm_action_failed = 1,
    mm_action_bounced = 2,
    mm_action_timedout = 3,
    mm_action_delayed = 4,
    mm_action_vacation = 5,
    mm_action_deferred = 6,
    mm_action_delivered = 7,
    mm_action_read = 8,
    mm_action_forwarded = 9,
    mm_action_monitor = 10,
    mm_action_security = 11,
    mm_action_suffix = 12
} mm_action_types;

/* One notification entry.  The five text pointers are interned strings of
 * the context's pools (null: none); envelope_from null is the context's
 * return address.  detail and extra_headers belong to the entry. */
typedef struct mm_notary {
    struct mm_notary *link;      /* next in the sorted list */
    vstring val;                 /* the final recipient */
    vstring orig_val;            /* its original address, without type; may be empty */
    shortalfa val_type;          /* lower case, blank padded; "rfc822" when none */
    shortalfa orig_val_type;     /* as given or as found before its semicolon */
    vstringl *envelope_from;     /* who gets the notification */
    vstringl *status_comment;    /* the reason in words */
    vstringl *remote_mta;        /* the remote system; never for vacation */
    vstringl *diagnostic_code;
    vstringl *subject;           /* vacation only: the notice's subject */
    mm_action_types action;      /* never prefix or suffix */
    mm_return_types return_;     /* 0: by the default rules */
    mm_status_value status_value;
    bigvstringl *detail;         /* extra text lines, tagged in index */
    he_line_buffer **extra_headers; /* a he_header from malloc; null none */
} mm_notary;

VORL_BEGIN_DECLS

VORL_API rp_replyval mmc_wnadr(struct mm_context *context, vstring *envelope_from, const char *orig_adr_type,
                               const vstring *orig_adr, const char *adr_type, const vstring *adr,
                               mm_action_types action, mm_return_types return_, const mm_status_value *status_value,
                               const vstring *status_comment, const vstring *remote_mta,
                               const vstring *diagnostic_code, bigvstringl *detail, he_line_buffer **extra_headers,
                               he_line_buffer **extra_mains);
VORL_API rp_replyval mm_wnadr(vstring *envelope_from, const char *orig_adr_type, const vstring *orig_adr,
                              const char *adr_type, const vstring *adr, mm_action_types action,
                              mm_return_types return_, const mm_status_value *status_value,
                              const vstring *status_comment, const vstring *remote_mta,
                              const vstring *diagnostic_code, bigvstringl *detail, he_line_buffer **extra_headers,
                              he_line_buffer **extra_mains);

VORL_API rp_replyval mmc_good_to_bad(struct mm_context *context, mm_action_types action, mm_return_types return_,
                                     const mm_status_value *status_value, const vstring *status_comment,
                                     const vstring *remote_mta, const vstring *diagnostic_code, bigvstringl *detail,
                                     he_line_buffer **extra_headers);
VORL_API rp_replyval mm_good_to_bad(mm_action_types action, mm_return_types return_,
                                    const mm_status_value *status_value, const vstring *status_comment,
                                    const vstring *remote_mta, const vstring *diagnostic_code, bigvstringl *detail,
                                    he_line_buffer **extra_headers);

VORL_API rp_replyval mmc_good_to_reprocess(struct mm_context *context);
VORL_API rp_replyval mm_good_to_reprocess(void);

VORL_API rp_replyval mmc_wdadr(struct mm_context *context, vstring *envelope_from, const char *orig_adr_type,
                               const vstring *orig_adr, const char *adr_type, const vstring *adr,
                               const vstring *reporting_ua, const bigvstring *disposition,
                               he_line_buffer **extra_headers);
VORL_API rp_replyval mm_wdadr(vstring *envelope_from, const char *orig_adr_type, const vstring *orig_adr,
                              const char *adr_type, const vstring *adr, const vstring *reporting_ua,
                              const bigvstring *disposition, he_line_buffer **extra_headers);

VORL_END_DECLS

#endif
