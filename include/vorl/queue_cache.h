/*
 * queue_cache.h - the queue cache client: announcing message files and
 * taking a channel's next file.
 *
 * The process-wide mode os_environment.queue_cache_mode decides where the
 * cache lives:
 *
 *   2  the job controller's in-memory cache (vorl/fat.h): adds, deletes and
 *      reschedules are sent to it (A, D, R), the next file is asked of it
 *      (F);
 *   1  a scan of the channel's queue directory, ordered in batches of up to
 *      OS_QUEUE_CACHE_BATCH files: adds, deletes and reschedules do
 *      nothing, the next file is the best of the current batch;
 *   any other: nothing (no file is ever handed out).
 *
 * Failures of the job controller are never reported to the callers: adds,
 * deletes and reschedules only trace them, and a failed request for the
 * next file gives 201, the end of the queue.  Trace lines go to the debug
 * output only with os_environment.debug set.
 *
 * An iteration: os_qu_init_outbound on a null pointer allocates the context
 * (state closed); each os_qu_get_outbound hands out one file (9) or ends
 * the iteration (201).  Outside mode 2 a 201 also frees the context and
 * sets the caller's pointer to null; in mode 2 the context only carries the
 * channel and its owner frees it with os_qu_free_outbound, which also ends
 * an iteration given up early in the other modes.  A context belongs to
 * one thread.
 *
 * Mode 1 scans one directory per process: contexts of different channels
 * used alternately take the scan over from each other, each restarting its
 * own scan when it gets it back.  A context never hands out a message file
 * twice: it remembers the unique part of every name it handed out since
 * the caller initialised it, so a file renamed after a failed attempt is
 * not met again in the same iteration.
 *
 * Names from the job controller are accepted only in the form of a message
 * file: sixteen characters of digits and capitals, "." and two hexadecimal
 * capitals, in a subdirectory -1 to 999; any other answer is a failed get.
 *
 * Time texts exchanged with callers are os_deliver_start_time_type: 23
 * characters as os_asctim makes them, read back with os_timestr_to_time; 23
 * blanks mean no such time.
 */
#ifndef VORL_QUEUE_CACHE_H
#define VORL_QUEUE_CACHE_H

#include "vorl/base.h"
#include "vorl/os/environment.h"
#include "vorl/util/types.h"

#define OS_QUEUE_CACHE_BATCH 200

typedef char os_deliver_start_time_type[23];

/* The size and retry data that travel with a queue entry. */
typedef struct message_information {
    int32_t bc;             /* size */
    int32_t wc;
    os_system_time backoff; /* time of the next try */
} message_information;

/* One queue cache entry. */
typedef struct os_queue_cache_record {
    int32_t recipient_count;
    int32_t subdir;             /* -1 for none */
    ch_chancode channel;
    char filename[34];          /* blank padded */
    shortalfa recipient_system;
    char username[36];
    os_system_time creation;    /* 0 means none, for each time */
    os_system_time expiry;
    os_system_time deferred;
    os_system_time last_try;
    int16_t priority;
    message_information message_info;
} os_queue_cache_record;

/* One batch entry with its ordering keys. */
typedef struct os_queue_cache_sort_buffer_rec {
    int32_t creation_time;
    int32_t qclass;  /* 1 when creation_time is not before cache_since */
    int32_t retries; /* base 36 of the name's first two characters */
    os_queue_cache_record entry_;
} os_queue_cache_sort_buffer_rec;

typedef struct os_queue_cache_context {
    int32_t cache_maxfiles; /* files this iteration may still hand out */
    int32_t cache_min_prio;
    int32_t cache_max_prio;
    int32_t cache_get;      /* 0 fresh, 1 the scan gave a file, -1 exhausted */
    int32_t sort_count;     /* entries in the batch */
    int32_t cache_sequence[9];
    int32_t cache_open_time;
    boolean cache_check_deferred;
    boolean cache_since_matters; /* the since filter is on */
    os_database_states cache_state;
    ch_chancode cache_channel;   /* "*" and blanks: every channel */
    char cache_username[36];     /* blank first character: any owner */
    void *cache_file;
    os_system_time cache_since;  /* files last modified before it are passed over */
    int32_t cache_start;
    vstring cache_name_filter;
    vstring cache_system_rank;
    int32_t sort_reference[OS_QUEUE_CACHE_BATCH]; /* record numbers 1 to 200 */
    os_queue_cache_sort_buffer_rec sort_buffer[OS_QUEUE_CACHE_BATCH];
    vstring cache_system_filter;
    bigvstring cache_hold_list;
    void *cache_handed_out; /* the unique names handed out (mode 1) */
} os_queue_cache_context;

VORL_BEGIN_DECLS

/* Prepares the iteration over service_channel (32 characters) in
 * *cache_context, allocating it when null.  service_username (36
 * characters) is taken only with service_user; service_all switches the
 * since filter off (and in mode 2 activates the channel at the job
 * controller); deferred skips files not yet due.  cache_magic (9 numbers,
 * null for zeros) is recorded; hold_list (null for none) is kept. */
VORL_API void os_qu_init_outbound(os_queue_cache_context **cache_context, const char *service_channel,
                                  const char *service_username, boolean service_all, boolean deferred,
                                  boolean service_user, int32_t maxfiles, const int32_t *cache_magic,
                                  const bigvstring *hold_list);

/* The next file: 9 with the outputs filled (filename the full path), 201
 * when there is none.  Any output but filename may be null.  spare is not
 * used. */
VORL_API int32_t os_qu_get_outbound(os_queue_cache_context **cache_context, vstring *filename,
                                    vstring *username, vstring *recipient_system, char *creation, char *expiry,
                                    char *deferred, char *last_try, int32_t *recipient_count,
                                    int32_t *priority, void *spare, message_information *message_info);

/* Frees the context (ending its scan in mode 1) and sets the pointer to
 * null; a null pointer is accepted. */
VORL_API void os_qu_free_outbound(os_queue_cache_context **cache_context);

/* The message file (full path) is gone from the queue. */
VORL_API void os_qu_delete_outbound(const vstring *filename);

/* The message file was given a new name after a failed attempt; in mode 2
 * it is due again four hours from now.  backoff and spare have no effect. */
VORL_API void os_qu_change_outbound(os_queue_cache_context *cache_context, const vstring *old_filename,
                                    const vstring *new_filename, int32_t new_recipient_count,
                                    int32_t new_priority, os_system_time backoff, void *spare);

/* A message file was written: channel (32 characters, all blanks to take
 * it from the path), the full path, its subdirectory (-2 to take it from
 * the path), owner, recipient host, recipient count, priority, expiry and
 * deferral time texts, the size in message_info->bc and the destination
 * channel's after text.  file_id and spare are not used. */
VORL_API void os_mm_put_outbound(const char *channel, const vstring *filename, int32_t subdir,
                                 const vstring *username, const vstring *recipient_system,
                                 int32_t recipient_count, int32_t priority, const char *expiry,
                                 const char *deferred, const vstring *file_id,
                                 const message_information *message_info, const shortvstring *aftertime,
                                 void *spare);

/* Makes the process-wide directory scan serve cache_channel ("*": any);
 * true when it had to end a scan of another channel. */
VORL_API boolean os_insure_open_queue_dir(os_database_states *cache_state, const char *cache_channel,
                                          boolean debug);

/* True; nothing to open. */
VORL_API boolean os_insure_open_queue_cache(void);

/* Closes the queue cache of the process; it keeps nothing open between
 * calls, so there is nothing to release. */
VORL_API void os_close_queue_cache(void);

VORL_END_DECLS

#endif
