/*
 * mailcrib.h - the message store's start, settings and status codes.
 *
 * Every program that uses the store calls MAILCRIB_init once, before its
 * threads start, and MAILCRIB_end at the end.  MAILCRIB_init creates the
 * store's process-wide mutexes, reads "vorl_table:mailcrib_option" into
 * the settings record mailcrib_info, loads the site routines the file
 * names (while site-routine loading is on), starts the naming module and,
 * when asked, the whole library.  A failed start leaves the store as
 * MAILCRIB_end leaves it.
 *
 * Store status codes: plain integers, 0 success, failures even numbers 2
 * to 150 (vorl/mailcrib/status_codes.def); MAILCRIB_error_to_text gives
 * their texts.
 *
 * Texts passed to store routines are address and length (user names at
 * most 32 characters, domains at most 64); a domain of length 0 is the
 * default domain.
 */
#ifndef VORL_MAILCRIB_MAILCRIB_H
#define VORL_MAILCRIB_MAILCRIB_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"
#include "vorl/os/p_thread.h"

/* ---- status codes ---- */

enum {
#define MAILCRIB_STATUS(name, code, text) name = code,
#include "vorl/mailcrib/status_codes.def"
#undef MAILCRIB_STATUS
};

/* The longest domain and user name a store routine takes. */
#define MAILCRIB_DOMAIN_MAX 64
#define MAILCRIB_USER_MAX 32

/* The length of the store run's log id (and of a message file's name). */
#define MAILCRIB_LOG_ID_LENGTH 19

/* Activity events (type argument of the reporter). */
#define MAILCRIB_EVENT_START 1
#define MAILCRIB_EVENT_END 2
#define MAILCRIB_EVENT_SESSION_BEGIN 3
#define MAILCRIB_EVENT_PASSWORD_OK 4
#define MAILCRIB_EVENT_PASSWORD_BAD 5
#define MAILCRIB_EVENT_SESSION_END 6
#define MAILCRIB_EVENT_MESSAGE_STORED 7
#define MAILCRIB_EVENT_MESSAGE_OPENED 8
#define MAILCRIB_EVENT_MESSAGE_DELETED 9
#define MAILCRIB_EVENT_ACCOUNT_CREATED 10
#define MAILCRIB_EVENT_ACCOUNT_DELETED 11
#define MAILCRIB_EVENT_ACCOUNT_MODIFIED 12

/* ---- routines a site may supply ---- */

/* Block-days charged for size bytes kept from start_time to end_time
 * (seconds): the whole block-days of the time plus *remainder (byte-seconds
 * carried from before) into *result, what is left into *remainder. */
typedef void (*MAILCRIB_compute_block_days_fncptr_t)(os_system_time start_time, os_system_time end_time,
                                                     uint32_t size, uint32_t *result, uint32_t *remainder);
/* Connect time charged from start_time to end_time (seconds). */
typedef uint32_t (*MAILCRIB_compute_connect_fncptr_t)(os_system_time start_time, os_system_time end_time);
/* Waits time hundredths of a second. */
typedef void (*MAILCRIB_sleep_fncptr_t)(uint32_t time);
/* Reports one activity event: the run's log id, the session's sub-id, the
 * event type and its record. */
typedef void (*MAILCRIB_log_activity_fncptr_t)(const char *log_id, uint32_t subid, int32_t type,
                                               const void *record, int32_t record_size);
/* Judges a new password: 0 accepts it; any other value refuses it and is
 * the status returned, with a text of at most errtext_size characters in
 * errtext and its length in *errtext_len. */
typedef int32_t (*MAILCRIB_validate_password_fncptr_t)(const char *password, int32_t password_len,
                                                       const char *user, int32_t user_len, char *errtext,
                                                       int32_t *errtext_len, int32_t errtext_size);

/* ---- the settings record ---- */

typedef struct MAILCRIB_info {
    int32_t init;                  /* 1 while the store is initialised */
    int32_t can_set_manage;        /* the caller may set the MANAGE flag */
    uint32_t return_after;         /* seconds before unread mail returns; 0xFFFFFFFF never */
    MAILCRIB_compute_block_days_fncptr_t compute_block_days;
    MAILCRIB_compute_connect_fncptr_t compute_connect;
    MAILCRIB_sleep_fncptr_t sleep;
    uint32_t log_activity;         /* mask of the events reported */
    MAILCRIB_log_activity_fncptr_t log_activity_proc;
    uint32_t log_subid;            /* last sub-id handed to a session */
    char log_id[MAILCRIB_LOG_ID_LENGTH + 1];
    uint32_t log_activity_2;       /* the site's mask behind the debug reporter */
    MAILCRIB_log_activity_fncptr_t log_activity_2_proc;
    int32_t reject_over_quota;     /* REJECT_OVER_QUOTA */
    uint32_t mgr_flags;            /* management flags */
    p_thread_key_t magic_key;      /* per-thread error text buffer */
    int32_t use_domains;           /* USER_DOMAINS */
    int32_t quota_warn;            /* QUOTA_WARNING, percent 0..100 */
    int32_t avoid_login_names;     /* AVOID_LOGIN_NAMES */
    char *realm;                   /* HTTP_REALM, or null */
    int32_t lock_timeout;          /* seconds a file lock may wait; 0 no limit */
    uint32_t pwd_lifetime;         /* PASSWORD_LIFETIME seconds; 0 never expires */
    uint32_t pwd_min_len;          /* PASSWORD_MINIMUM_LENGTH, 0..32 */
    int32_t pwd_reasonable;        /* PASSWORD_REASONABLENESS */
    MAILCRIB_validate_password_fncptr_t validate_password;
    uint32_t spare_words[8];       /* reserved, zero */
    void *spare_pointers[4];       /* reserved, null */
} MAILCRIB_info;

/* Default RETURN_AFTER: 14 days. */
#define MAILCRIB_DEFAULT_RETURN_AFTER 1209600u
/* RETURN_AFTER "never". */
#define MAILCRIB_NEVER 0xFFFFFFFFu

VORL_BEGIN_DECLS

/* The settings; read without locks, written only while starting and by the
 * setters below. */
VORL_API extern MAILCRIB_info mailcrib_info;
/* The start values every initialisation copies. */
VORL_API extern const MAILCRIB_info default_mailcrib_info;

/* The store's process-wide mutexes, created by MAILCRIB_init (the init
 * mutex on its first lock) and deleted by MAILCRIB_end. */
VORL_API extern OS_MUTEX mailcrib_alloc1_mutex;    /* user context cache */
VORL_API extern OS_MUTEX mailcrib_alloc2_mutex;    /* profile record cache */
VORL_API extern OS_MUTEX mailcrib_alloc3_mutex;    /* message-reference list cache */
VORL_API extern OS_MUTEX mailcrib_alloc4_mutex;    /* user-database record cache */
VORL_API extern OS_MUTEX mailcrib_db_group_mutex;  /* the group database */
VORL_API extern OS_MUTEX mailcrib_db_user_mutex;   /* the user database */
VORL_API extern OS_MUTEX mailcrib_format_mutex;    /* the format-file cache */
VORL_API extern OS_MUTEX mailcrib_init_mutex;      /* start, shut-down, run-time settings */
VORL_API extern OS_MUTEX mailcrib_log_mutex;       /* activity reports, sub-ids, SASL start */
VORL_API extern OS_MUTEX mailcrib_excl_lock_mutex; /* the shared exclusive-create lock file */

/* Starts the store once per process (later calls answer 0 at once).
 * init_vorl nonzero first starts the library (78 when that fails); sleep,
 * when not null, replaces MAILCRIB_sleep; usage (usage_len characters)
 * names the program for the start event.  0, or 84 (option file not
 * readable), 58 (site routine not loaded), 6 or 88 (naming settings). */
VORL_API int32_t MAILCRIB_init(int32_t init_vorl, MAILCRIB_sleep_fncptr_t sleep, const char *usage,
                               int32_t usage_len);
/* Shuts the store down (event 2 to the reporter, databases closed); 0. */
VORL_API int32_t MAILCRIB_end(void);

/* Switches the loading of site routines by later starts on or off; the
 * previous value. */
VORL_API int32_t MAILCRIB_image_load(int32_t load);
/* Sets can_set_manage; the previous value. */
VORL_API int32_t MAILCRIB_manage(int32_t can_set_manage);
/* Sets reject_over_quota; the previous value. */
VORL_API int32_t MAILCRIB_roq(int32_t roq);

VORL_API uint32_t MAILCRIB_return_after(void);
VORL_API const char *MAILCRIB_realm(void);
VORL_API int32_t MAILCRIB_domains_used(void);

/* Hands out the reporter, the log id and the event mask (any may be null). */
VORL_API void MAILCRIB_log_routine(MAILCRIB_log_activity_fncptr_t *proc, const char **log_id, uint32_t *mask);

/* Starts the library's SASL frameworks once per process: 0, or 126 now and
 * for every later call when the start failed. */
VORL_API int32_t MAILCRIB_sasl_initialize(void);

/* The canonical user domain of indmn into outdmn (room for 65 bytes; may
 * be indmn): empty when domains are not used, the input is empty or it is
 * "default" in any case; else the input as it stands, ended by NUL.  0, or
 * 136 for a domain over 64 characters or holding "/" or a byte below 0x20
 * (output untouched). */
VORL_API int32_t MAILCRIB_domain_lookup_2(const char *indmn, int32_t indlen, char *outdmn, int32_t *outdlen);
/* The same in place. */
VORL_API int32_t MAILCRIB_domain_lookup(char *domain, int32_t *dlen);
/* 138 when domains are not used; else canonicalises the domain in place:
 * 0 when it holds an account named "default", else 136. */
VORL_API int32_t MAILCRIB_domain_isvalid(char *domain, int32_t *dlen);

/* The default accounting routines: the whole seconds from start to end (0
 * when the start is later); the block-days of size bytes over the time
 * plus the carried remainder (a start after the end charges only the
 * remainder), saturating at 0xFFFFFFFF, the remainder left below
 * 88,473,600 (a day times 1024 bytes). */
VORL_API uint32_t MAILCRIB_compute_connect(os_system_time start_time, os_system_time end_time);
VORL_API void MAILCRIB_compute_block_days(os_system_time start_time, os_system_time end_time, uint32_t size,
                                          uint32_t *result, uint32_t *remainder);

/* Waits time hundredths of a second (os_centi_sleep). */
VORL_API void MAILCRIB_sleep(uint32_t time);

/* The text of a store status: "" for odd codes and codes without a text,
 * "Unknown error" outside 0..150.  A constant text. */
VORL_API const char *MAILCRIB_error_to_text(int32_t err);

VORL_END_DECLS

#endif
