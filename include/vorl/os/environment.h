/*
 * environment.h - os_environment, the operating-system layer's process record.
 *
 * Zero at load.  Holds the plugged mutex, sleep and output routines and the
 * process-wide switches that the layer's modules read.  Programs may set
 * some fields before they initialise the library.
 */
#ifndef VORL_OS_ENVIRONMENT_H
#define VORL_OS_ENVIRONMENT_H

#include <stdio.h>
#include <sys/types.h>

#include "vorl/os/mutex.h"
#include "vorl/util/types.h"

typedef enum os_database_states {
    closed = 0,
    opened = 1,
    openedwrite = 2,
    notexist = 3,
    openerror = 4
} os_database_states;

typedef enum os_parities {
    os_parity_none = 0,
    os_parity_mark = 1,
    os_parity_space = 2,
    os_parity_even = 3,
    os_parity_odd = 4
} os_parities;

/* Bits of malloc_check. */
#define OS_MALLOC_FILL 1
#define OS_MALLOC_BYPASS_CACHES 2
#define OS_MALLOC_LENGTH_WORDS 0x20

typedef FILE *(*os_output_routine)(void);
typedef const char *(*os_locale_routine)(int32_t identifier);

typedef struct os_environment_record {
    vstring qu_queue_dirname;
    void *queue_cache_ctx;
    bigvstring term_buffer;
    int32_t rcv_cnt;
    char *rd_ptr;
    uid_t process_privileges;
    os_lock_mutex_routine lock_mutex;
    os_unlock_mutex_routine unlock_mutex;
    os_create_mutex_routine create_mutex;
    os_output_routine output_proc;
    void *queue_cache_close_routine;
    os_delete_mutex_routine delete_mutex;
    os_centi_sleep_routine centi_sleep_routine;
    ch_chancode channel_opened;
    void *mm_queue_cache_file;
    FILE *output_file;
    os_system_time queue_cache_open_time;
    os_system_time mm_queue_cache_open_time;
    int32_t queue_cache_mode;
    int32_t protect_database;
    int32_t terminal_channel;
    int32_t alias_case;
    int32_t mailcrib_case;
    int32_t trace_level;
    int32_t debug_tcp;
    int32_t port_access_mapping;
    int32_t malloc_check;
    boolean debug;
    boolean protect_on;
    boolean term_has_lf;
    boolean mm_queue_cache_fix_date;
    boolean output_null;
    boolean quota_only;
    boolean jacket_access;
    boolean mm_fsync;
    boolean verbose;
    boolean transcribe;
    boolean os_dummy3;
    boolean os_dummy4;
    os_database_states mm_queue_cache_state;
    os_locale_routine locale_switch;
    int32_t privileges_initialized;
    vstring terminator;
    os_parities parity;
} os_environment_record;

VORL_BEGIN_DECLS

VORL_API extern os_environment_record os_environment;

VORL_END_DECLS

#endif
