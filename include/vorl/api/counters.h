/*
 * counters.h - the shared channel counters and connection table, the
 * queue names in use, one queued message after another of every channel,
 * delivery jobs for a channel, and a fresh queue file name.
 *
 * Every call returns a status code.  Strings follow the interface's two
 * name forms (vorl/api/descriptor.h): an input that does not fit fails with
 * VORL__STRTRUERR and nothing is done.
 *
 * VORLsyncCounters (timeout): attaches the counter sections (created when
 *   missing, 256 channels) once per process.  VORL__NOWORLD when timeout is
 *   nonzero and the caller has no world privilege; VORL__NO when the
 *   sections cannot be attached.
 * VORL_get_channel_counters (channel, timeout, list, count): synchronises
 *   as above, then one record per channel whose name matches channel (at
 *   most 32 characters, "*" and "%" wild), in the order of the counter
 *   tree.  The descriptor form's names are the 32 blank-padded characters
 *   and a blank, the camel form's end at the first blank with a NUL.  When
 *   the counters cannot be read (no section, its lock refused) the camel
 *   form returns VORL__NO, the descriptor form VORL__OK with no records.
 *   The list belongs to the caller until VORL_dispose_channel_counters,
 *   which frees it and sets it to null.  A null list or count address is
 *   VORL__BADCONTEXT.
 * VORLgetChannelAssociations (channel, length, list, count): a copy of the
 *   table of open connections (channel is not read); VORL__BADCONTEXT for a
 *   null list address, VORL__LOCK when the table's lock was refused,
 *   VORL__INSVIRMEM when memory ran out, VORL__NO when the table is not
 *   attached (VORLsyncCounters attaches it).  VORLdisposeChannelAssociations
 *   frees the copy and sets it to null.
 * VORLgetQueueInfo (list): the upper-cased queue names of the configured
 *   channels, each once, the last found first, and "MAIL$BATCH" last.
 *   VORL__NO before VORL_initialize; VORL__INSVIRMEM, and no list, when the
 *   first node cannot be had; VORL__BADCONTEXT for a null list address.
 *   VORLdisposeQueueInfo frees every node.
 * VORL_queue_cache_get_entry (handle, items): the next queued message of
 *   all channels into the item list (below); *handle is null before the
 *   first call.  With the job controller as queue cache (queue cache mode
 *   2) the listing is its snapshot of every channel taken at the first
 *   call; otherwise the queue directories are scanned.  VORL__OK with an
 *   entry; VORL__EOF after the last, with the items filled from an empty
 *   entry (numbers 0, texts empty, time texts 23 blanks) and the listing
 *   ended (*handle null); VORL__NO when a scan cannot start, for a null
 *   list or for a continuation without an address; VORL__INSVIRMEM when
 *   the job controller's snapshot cannot be held; VORL__BADCONTEXT for a
 *   null handle address.  Times the job controller holds in seconds go
 *   out as text through os_asctim, 0 included.  The scan reads no file:
 *   its entries have no recipient count, size, owner or recipient system,
 *   priority 3 (item 4), and the time of the scan as creation time.  The
 *   camel form's four further integers are not read.  VORL_queue_cache_end ends a listing
 *   given up early; it accepts a null *handle.
 * VORL_channel_start_jobs (channel): asks for delivery jobs for the
 *   channel.  VORL__NO before VORL_initialize, VORL__NOCHANNEL for a
 *   channel that is not configured.  With the job controller: the
 *   channel is activated and a job submitted, VORL__NO when it refused.
 *   Otherwise the channel's queue is counted and a delivery wake-up sent
 *   for as many jobs as its filesperjob, addrsperjob and maxjobs give;
 *   VORL__SUCCESS, and nothing sent, for an empty queue of a bidirectional
 *   channel; VORL__NO when the wake-up could not be sent.
 * VORL_get_queue_filename (channel, file, spool): a fresh name of a message
 *   file of the channel (empty, or starting with a blank: the program's own
 *   channel; none: VORL__NOCHANNEL), in its spool subdirectory when spool
 *   is nonzero, without the suffix and its dot; the directory is created
 *   when missing.
 *
 * The queue-cache item list is the keyword_item_list of vorl/api/channel.h
 * (code 0 ends it, code 1 continues with the list at item_address).
 * Integers need a buffer of at least 4 bytes (else VORL__BADITEMSIZE);
 * texts go out with at most item_blength - 1 characters and a NUL, cut
 * ones with VORL__STRTRU; a null item_address is VORL__BADITEMADDR.  A
 * time held as text and asked as a number, or the other way round, is
 * converted; a text that does not read as a time gives 0 and VORL__NO.
 * Codes above 16 are passed over with VORL__OK.
 */
#ifndef VORL_API_COUNTERS_H
#define VORL_API_COUNTERS_H

#include <stdint.h>

#include "vorl/api/channel.h"
#include "vorl/api/descriptor.h"
#include "vorl/base.h"
#include "vorl/fat.h"
#include "vorl/queue/counters.h"

/* The message counters of one channel. */
typedef struct VORL_channel_counters_s {
    char channel_name[33];
    int32_t received_messages, submitted_messages, stored_messages, delivered_messages;
    int32_t received_volume, submitted_volume, stored_volume, delivered_volume;
    int32_t received_recipients, submitted_recipients, stored_recipients, delivered_recipients;
    struct VORL_channel_counters_s *next;
    int32_t rejected_messages, failed_messages, attempted_messages;
    int32_t rejected_volume, failed_volume, attempted_volume;
    int32_t rejected_recipients, failed_recipients, attempted_recipients;
    int32_t delivered_first_messages, delivered_first_queue_count, delivered_first_queue_time;
    int32_t delivered_queue_count, delivered_queue_time;
} VORL_channel_counters;

/* One open connection (the record is the log module's). */
typedef VORL_channel_associations_s VORL_channel_associations;

/* A queue name: at most 252 characters. */
typedef struct api_queue_string {
    int32_t length;
    char text[252];
} api_queue_string;

typedef struct api_queue_list_s {
    api_queue_string queue;
    struct api_queue_list_s *next;
} api_queue_list;

/* One message of a job controller listing (times in seconds since the
 * epoch). */
typedef struct message_list_t {
    struct message_list_t *next;
    char chan[33];
    char name[253];
    char host[253];
    char owner[253];
    int32_t subdir, recips, prio, bytecount;
    os_system_time creation, last_try, due_date, expiry;
} message_list_t;

/* The handle of a job controller listing. */
typedef struct qcge_context_t {
    message_list_t *msgs;     /* every message of the snapshot */
    message_list_t *next_msg; /* the next one to return */
} qcge_context_t;

/* The queue-cache item codes. */
enum vorl_queue_item_code {
    VORL_QC_CHANNEL = 2,
    VORL_QC_CREATION = 3,
    VORL_QC_CREATION_TEXT = 4,
    VORL_QC_DEFERRED = 5,
    VORL_QC_DEFERRED_TEXT = 6,
    VORL_QC_EXPIRY = 7,
    VORL_QC_EXPIRY_TEXT = 8,
    VORL_QC_FILENAME = 9,
    VORL_QC_LAST_TRY = 10,
    VORL_QC_LAST_TRY_TEXT = 11,
    VORL_QC_USERNAME = 12,
    VORL_QC_PRIORITY = 13,
    VORL_QC_RECIPIENTS = 14,
    VORL_QC_RECIPIENT_SYSTEM = 15,
    VORL_QC_SIZE = 16
};

VORL_BEGIN_DECLS

VORL_API int32_t VORLsyncCounters(int timeout);
VORL_API int32_t VORL_get_channel_counters(const api_descriptor *channel, int32_t timeout,
                                           VORL_channel_counters **list, int32_t *count);
VORL_API int32_t VORLgetChannelCounters(const char *channel, int length, int timeout, VORL_channel_counters **list,
                                        int *count);
VORL_API int32_t VORL_dispose_channel_counters(VORL_channel_counters **list);
VORL_API int32_t VORLdisposeChannelCounters(VORL_channel_counters **list);
VORL_API int32_t VORLgetChannelAssociations(const char *channel, int length, VORL_channel_associations **list,
                                            int *count);
VORL_API int32_t VORLdisposeChannelAssociations(VORL_channel_associations **list);

VORL_API int32_t VORLgetQueueInfo(api_queue_list **list);
VORL_API int32_t VORLdisposeQueueInfo(api_queue_list *list);

VORL_API int32_t VORL_queue_cache_get_entry(void **handle, keyword_item_list *items);
VORL_API int32_t VORLqueueCacheGetEntry(void **handle, keyword_item_list *items, int reserved1, int reserved2,
                                        int reserved3, int reserved4);
VORL_API int32_t VORL_queue_cache_end(void **handle);
VORL_API int32_t VORLqueueCacheEnd(void **handle);
/* The job controller listing's callbacks: context is the listing's. */
VORL_API int getchannels(void *context, const char *channel, int32_t channellength, FAT_ChannelState_t state);
VORL_API int getmessages(void *context, const char *host, int32_t subdir, const char *filename,
                         int32_t filenamelength, FAT_QueueType_t queuetype, int32_t recipients, const char *owner,
                         int32_t priority, int32_t bytecount, os_system_time creation, os_system_time last_try,
                         os_system_time due, os_system_time expiry);

VORL_API int32_t VORL_channel_start_jobs(const api_descriptor *channel);
VORL_API int32_t VORLchannelStartJobs(const char *channel, int length);
VORL_API int32_t VORL_get_queue_filename(const api_descriptor *channel, api_descriptor *file, os_uword *length,
                                         int32_t spool);
VORL_API int32_t VORLgetQueueFilename(const char *channel, int channel_length, char *file, int *file_length,
                                      int spool);

VORL_END_DECLS

#endif
