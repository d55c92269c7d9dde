/*
 * context.h - the SMTP and LMTP session record, its life cycle and the
 * channel's SMTP option file.
 *
 * One smtp_context carries a whole session, client or server: connection
 * texts for the logs, the option values of the channel's option file,
 * limits and counters, the submission and dequeue contexts of the session,
 * the TLS and SASL state and the line layer's state (vorl/smtp/lines.h).
 *
 *   smtpc_init (&ctx, channel)    a context for a channel (once)
 *   smtpc_read_options (&ctx, channel, debug)
 *                                 the channel's option file, then TLS
 *   smtpc_copy (&copy, &ctx)      a context for another thread
 *   smtpc_end (&ctx)              frees it and what it owns
 *
 * The smtp_ forms work on smtp_context_default and the library's default
 * submission and dequeue contexts.  A context is used by one thread at a
 * time; smtp_context_default and smtp_environment are set up before any
 * session starts and are not guarded.
 *
 * The option file is "VORL_TABLE:<channel>_option": NAME=value lines
 * before the first group header, names in any case.  The 22 integer and 3
 * real options land in the two value tables, in the order of the name
 * tables below; the others in their fields.  Time-outs are whole minutes.
 * A value that does not parse counts as absent; an absent string option
 * empties its field, an absent numeric one leaves it as it was.
 *
 * Diagnostics: with debug, smtpc_read_options writes its progress lines
 * (time-stamped) to the output stream, SOCKS_PASSWORD's value shown as
 * eight asterisks.  A channel that requires TLS stops the program through
 * the library's fatal exit when the TLS set-up fails.
 */
#ifndef VORL_SMTP_CONTEXT_H
#define VORL_SMTP_CONTEXT_H

#include "vorl/os/mutex.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/symtab.h"
#include "vorl/util/types.h"

struct mm_context;
struct qu_context;
struct mm_channel;
struct sasl_conn;

VORL_BEGIN_DECLS

/* Slots of smtp_integer_option_value_table. */
#define SMTP_STATUS_RECEIVE_TIME 0
#define SMTP_STATUS_RCPT_RECEIVE_TIME 1
#define SMTP_STATUS_DATA_RECEIVE_TIME 2
#define SMTP_STATUS_MAIL_RECEIVE_TIME 3
#define SMTP_DATA_RECEIVE_TIME 4
#define SMTP_COMMAND_RECEIVE_TIME 5
#define SMTP_DATA_TRANSMIT_TIME 6
#define SMTP_COMMAND_TRANSMIT_TIME 7
#define SMTP_MAIL_TRANSMIT_TIME 8
#define SMTP_RCPT_TRANSMIT_TIME 9
#define SMTP_DOT_TRANSMIT_TIME 10
#define SMTP_STATUS_TRANSMIT_TIME 11
#define SMTP_OPEN_CONNECTION_TIME 12
#define SMTP_ATTEMPT_TRANSACTIONS_PER_SESSION 13
#define SMTP_ALLOW_TRANSACTIONS_PER_SESSION 14
#define SMTP_ALLOW_RECIPIENTS_PER_TRANSACTION 15
#define SMTP_ALLOW_ETRNS_PER_SESSION 16
#define SMTP_TRANSACTION_LIMIT_RCPT_TO 17
#define SMTP_MAX_HELO_DOMAIN_LENGTH 18
#define SMTP_REUSE_TIMED_OUT_TRANSFERS 19
#define SMTP_LONG_LINE_MODE 20
#define SMTP_ALLOW_REJECTIONS_BEFORE_DEFERRAL 21
#define SMTP_INTEGER_OPTIONS 22

/* Slots of smtp_real_option_value_table. */
#define SMTP_STATUS_DATA_RECV_PER_ADDR_TIME 0
#define SMTP_STATUS_DATA_RECV_PER_BLOCK_TIME 1
#define SMTP_STATUS_DATA_RECV_PER_ADDR_PER_BLK_TIME 2
#define SMTP_REAL_OPTIONS 3

/* No limit, for the counting options. */
#define SMTP_UNLIMITED 2147483647

/* The largest packet the line layer reads. */
#define SMTP_MAX_PACKET_SIZE 10240

/* Entries of the client's host status cache. */
#define SMTP_OPEN_CACHE_SIZE 100

typedef enum yesnomaybe { YNM_YES = 0, YNM_NO = 1, YNM_MAYBE = 2 } yesnomaybe;

/* The client's per-run cache of connection outcomes per host. */
typedef struct smtp_open_cache_type {
    sy_tableentry smtp_open_name_table[SMTP_OPEN_CACHE_SIZE];
    rp_replyval smtp_open_status_table[SMTP_OPEN_CACHE_SIZE];
    bigvstringl *smtp_open_why_table[SMTP_OPEN_CACHE_SIZE];
    int32_t smtp_open_limit_table[SMTP_OPEN_CACHE_SIZE];
    int32_t smtp_open_skip_table[SMTP_OPEN_CACHE_SIZE];
    OS_MUTEX smtp_open_mutex;
} smtp_open_cache_type;

/* One session. */
typedef struct smtp_context {
    vstring smtp_open_connection;
    vstring smtp_last_resort;
    vstring smtp_transportinfo;
    vstring smtp_applicationinfo;
    vstring smtp_actual_connection;
    vstring smtp_initial_command;
    option *smtp_ehlo_options;
    smtp_open_cache_type *smtp_open_cache;
    int32_t smtp_integer_option_value_table[SMTP_INTEGER_OPTIONS];
    double smtp_real_option_value_table[SMTP_REAL_OPTIONS];
    int32_t smtp_open_successes;
    int32_t smtp_streaming_allowed;
    int32_t smtp_check_source;
    boolean smtp_hide_verify;
    boolean smtp_disable_expand, smtp_disable_status, smtp_disable_address, smtp_disable_general,
        smtp_disable_circuit;
    int32_t smtp_tick_id_start, smtp_tick_id_left;
    int32_t smtp_max_client_threads, smtp_max_server_threads;
    int32_t smtp_max_local_packet_size; /* 0 or less: record mode */
    int32_t smtp_trace_level;
    int32_t smtp_transaction_count;
    int32_t smtp_etrn_count;
    int32_t smtp_badrcptto_count;
    int32_t smtp_message_interval_time;
    struct mm_context *smtp_mmc_context;
    struct qu_context *smtp_quc_context;
    void *smtp_auth_routine;
    void *smtp_auth_context;
    hugevstring smtp_unseal_buffer;
    int32_t smtp_unseal_buffer_index;
    int32_t smtp_buffer_offset, smtp_buffer_start;
    int32_t smtp_tls_done;
    int32_t smtp_log_connection;
    boolean smtp_lf_enough;
    boolean smtp_cr_enough;
    boolean smtp_auth_done;
    boolean smtp_enhanced_codes;
    boolean smtp_buffer_overflow;
    boolean smtp_waste_lf;
    boolean smtp_log_banner;
    boolean smtp_log_transportinfo;
    int32_t smtp_max_mx_records, smtp_max_a_records;
    int32_t smtp_port;
    int32_t smtp_domain_mx;
    charset smtp_cont_in_charset;
    int32_t smtp_max_j, smtp_j_count;
    int32_t smtp_tls_context; /* the TLS set-up's status; -1 until set up */
    int smtp_sd;              /* -1 when none */
    void *smtp_scontext;      /* the callbacks' handle; (void *)-1 when none */
    vstring smtp_banner_addition, smtp_ehlo_addition, smtp_userid;
    struct sasl_conn *smtp_sasl_server_context, *smtp_sasl_client_context;
    boolean smtp_sasl_server_done, smtp_sasl_client_done;
    int32_t smtp_packet_size_limit; /* at most SMTP_MAX_PACKET_SIZE */
    yesnomaybe smtp_try_notary;
    boolean smtp_vorl_found;
    boolean smtp_mm_running;
    boolean smtp_write_done;
    rp_replyval smtp_mm_error;
    int32_t smtp_cont_position; /* 0 or less: no continuation */
    vstring smtp_routing_system;
    char smtp_cont_out_char;
    int32_t smtp_byte_count, smtp_line_count;
    hugevstring smtp_write_buffer;
    struct mm_channel *smtp_channel;
    vstring smtp_custom_banner;
    int32_t smtp_socks_port;
    vstring smtp_socks_username, smtp_socks_host, smtp_socks_password;
    int64_t smtp_transaction_start;
    vstring enable_xrem;
    int32_t smtp_dummy1;
    boolean smtp_dummy2;
    void *smtp_dummy3;
    vstring smtp_dummy4;
    /* An AUTH exchange is under way: the line layer's debug lines and the
     * socket callbacks' dumps show eight asterisks for its lines. */
    boolean smtp_auth_exchange;
    /* The last piece of message data read ended at the line bound: the
     * next piece continues that line (its first dot is text). */
    boolean smtp_data_continued;
    /* The last line of message data ended other than by CR LF (a bare LF,
     * a lone CR): a dot line after it is text, not the end of the data. */
    boolean smtp_data_bare_end;
    /* The Subject of the message the client is sending (at most 252
     * characters, empty when it has none), for the channel program. */
    vstring smtp_subject;
} smtp_context;

/* The process's SMTP site settings, filled by the channel program before
 * the first init. */
typedef struct smtp_environment_record {
    vstring routing_system;
    vstring local_alias;
    int32_t max_line_length;
    int32_t max_packet_size; /* 0: record mode */
    vstring subject;
    vstring interface_address;
    char cont_out_char;
    int32_t cont_position;
} smtp_environment_record;

VORL_API extern smtp_environment_record smtp_environment;
VORL_API extern smtp_context *smtp_context_default;

/* The option names, in the order of the value tables. */
VORL_API extern const char *const smtp_integer_option_name_table[SMTP_INTEGER_OPTIONS];
VORL_API extern const char *const smtp_real_option_name_table[SMTP_REAL_OPTIONS];

/* ---- life cycle ---- */

/* Creates *context for channel (32 characters, blank-padded) unless it
 * is set: defaults, the channel's port, a submission context and a
 * dequeue context for the channel. */
VORL_API void smtpc_init(smtp_context **context, const char *channel);
/* *dst becomes a copy of *src without its connection state, with a
 * submission and a dequeue context of its own. */
VORL_API void smtpc_copy(smtp_context **dst, smtp_context *const *src);
/* Frees *context and what it owns; sets it to null.  Null does nothing. */
VORL_API void smtpc_end(smtp_context **context);

VORL_API void smtp_init(const char *channel);
VORL_API void smtp_end(void);

/* ---- the option file ---- */

/* Applies an option list to *context, created for channel first when
 * null. */
VORL_API void smtpc_process_options(smtp_context **context, option **options, const char *channel);
VORL_API void smtp_process_options(option **options, const char *channel);

/* Reads the channel's option file into *context, then sets up TLS when
 * the channel uses it. */
VORL_API void smtpc_read_options(smtp_context **context, const char *channel, boolean debug);
VORL_API void smtp_read_options(const char *channel, boolean debug);

VORL_END_DECLS

#endif
