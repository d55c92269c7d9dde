/*
 * counters.h - the shared channel counters and the table of open
 * connections.
 *
 * Every process that logs message or connection events counts them per
 * channel in one System V shared-memory section, the channel counters
 * section (key file VORL_LOG_INFO_KEY): a fixed block holding a red-black
 * tree of channel nodes keyed by name.  A second section (key file
 * VORL_ASSOC_INFO_KEY) holds a symbol table of the connections open at
 * this moment across all processes.  Both are formats every process of an
 * installation reads and writes: 32-bit integers in the host's byte
 * order, the layouts below fixed to the byte.
 *
 * Locks are words in the sections: taken by exchanging 1 in and finding
 * 0, released by exchanging 0 back; every taker tries at most 10 times
 * with a pause of 5 hundredths of a second after each failed try.
 *
 * log_init (log.h) attaches both sections and creates a missing one when
 * asked to; log_channel_data and log_association_data are then the
 * attached addresses (null: not attached, and every routine skips its
 * work on that section).
 */
#ifndef VORL_QUEUE_COUNTERS_H
#define VORL_QUEUE_COUNTERS_H

#include "vorl/base.h"
#include "vorl/util/symtab.h"
#include "vorl/util/types.h"

/* The message counters of one channel: counts, volumes in blocks, times
 * in seconds. */
typedef struct log_channel_cstats {
    int32_t receivedmessages, submittedmessages, storedmessages, deliveredmessages, rejectedmessages,
        failedmessages, attemptedmessages;
    int32_t receivedvolume, submittedvolume, storedvolume, deliveredvolume, rejectedvolume, failedvolume,
        attemptedvolume;
    int32_t receivedrecipients, submittedrecipients, storedrecipients, deliveredrecipients, rejectedrecipients,
        failedrecipients, attemptedrecipients;
    int32_t deliveredfirstmessages;
    int32_t deliveredqueuecount, deliveredqueuetime;
    int32_t deliveredfirstqueuecount, deliveredfirstqueuetime;
    int32_t jobmessages, jobcount;
    int32_t deliveredvolumebins[5];
    int32_t deliveredfirstqueuecountbins[5];
    int32_t deliveredfirstqueuetimebins[5];
    int32_t deliveredqueuecountbins[5];
    int32_t deliveredqueuetimebins[5];
} log_channel_cstats;

/* The connection counters of one channel. */
typedef struct log_channel_astats {
    int32_t accuminboundassocs, currentinboundassocs, rejectedinboundassocs, failedinboundassocs;
    int32_t accumoutboundassocs, currentoutboundassocs, rejectedoutboundassocs, failedoutboundassocs;
} log_channel_astats;

typedef struct log_channel_info {
    char name[32]; /* the channel name as stored (blank-padded) */
    log_channel_cstats cstats;
} log_channel_info;

/* One node of the tree, 292 bytes.  Node 0 is the sentinel, node 1 the
 * head (its name all NUL bytes; its right link the root). */
typedef struct log_channel_node {
    int32_t l;    /* left child; in a free node the next free node */
    int32_t r;    /* right child */
    log_channel_info info;
    log_channel_astats astats;
    int32_t lock; /* 0 free, 1 taken */
    int32_t red;  /* 1 red, 0 black */
} log_channel_node;

typedef struct log_channel_misc {
    int32_t free; /* the first free node, 0 when none */
    int32_t max;  /* n, the highest node index */
    int32_t lock; /* the section lock */
} log_channel_misc;

/* The channel counters section: 40 + 292 x (n + 1) bytes. */
typedef struct log_channel_data_record {
    char version_string[10]; /* "6.0-0" and five blanks */
    char padding[2];
    log_channel_misc misc;
    char reserved[16];
    log_channel_node tree[1]; /* nodes 0 to misc.max */
} log_channel_data_record;

/* The record of one open connection; record k - 1 belongs to entry k of
 * the table. */
typedef struct log_association_info {
    int32_t channel; /* the channel's node, 0 none */
    shortvstring tstamp; /* the open event's line prefix, at most 40 characters */
    shortvstring ainfo;  /* its application information, at most 40 characters */
} log_association_info;

#define LOG_ASSOCIATION_ENTRIES 1024

/* The association section, 176144 bytes. */
typedef struct log_association_data_record {
    char version_string[10];
    char padding[2];
    int32_t lock;
    sy_tableentry name[LOG_ASSOCIATION_ENTRIES]; /* keyed by transport information, case-sensitive */
    log_association_info info[LOG_ASSOCIATION_ENTRIES];
} log_association_data_record;

/* One record of a query result, owned by the caller. */
typedef struct log_channel_list {
    char name[32];
    log_channel_cstats stats;
    log_channel_astats astats;
    struct log_channel_list *next;
} log_channel_list;

/* One record of a copy of the association table, owned by the caller
 * until log_assoc_data_dump_dispose. */
typedef struct VORL_channel_associations_s {
    struct VORL_channel_associations_s *next;
    int32_t index;  /* from 1 */
    int32_t cindex; /* always -1 */
    int32_t channel_name_len, time_stamp_len, association_info_len, application_info_len;
    char channel_name[33];
    char time_stamp[41];
    char association_info[253];
    char application_info[41];
} VORL_channel_associations_s;

VORL_BEGIN_DECLS

/* The attached sections; null when not attached. */
VORL_API extern log_channel_data_record *log_channel_data;
VORL_API extern log_association_data_record *log_association_data;

VORL_API boolean log_delete_sections(int32_t *stat1);
VORL_API int32_t log_channel_data_insert(const char *v_, boolean create_);
VORL_API boolean log_channel_data_output(int32_t *state_, char *cname_, log_channel_cstats *cstats_,
                                         log_channel_astats *astats_, int32_t flags);
VORL_API boolean log_return_channel_stats(const char *channel_name_, log_channel_list **stats_list_);
VORL_API boolean log_data_clear(int32_t what);
VORL_API int32_t log_reset_counters(boolean recreate);
VORL_API void log_create_counter_db(void);
VORL_API void log_clear_counter_db(void);

VORL_API boolean log_connection_info_new(char action, const char *chan, boolean outbound, boolean save,
                                         const vstring *transportinfo, const vstring *applicationinfo,
                                         vstring *time_stamp, const vstring *message_id, const vstring *username);
VORL_API boolean log_association_data_output(int32_t *state, vstring *association, char *cname,
                                             shortvstring *tstamp, shortvstring *ainfo);
VORL_API int32_t log_association_data_dump(VORL_channel_associations_s **list, int32_t *assoc_count);
VORL_API void log_assoc_data_dump_dispose(VORL_channel_associations_s *list);

VORL_END_DECLS

#endif
