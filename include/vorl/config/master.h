/*
 * master.h - the configuration master record, its start-up and shut-down.
 *
 * mm_master_record holds the whole configuration of the process: every
 * table the configuration readers build (capacity, use and array), the
 * indexes of the special channels and of the well-known mapping tables,
 * the system filter and the value of every option of the option file.
 * mm_init allocates one record, reached through mm_master_table, and fills
 * it from the text files (or from a compiled configuration image); after
 * that nothing changes it but the lazy filling of the two per-channel
 * header option arrays (under mm_header_option_mutex) and vac_exceptions
 * (under the vacation module's mutex).  Every thread reads it without
 * locks.
 *
 * The field order is fixed: a compiled configuration image stores this
 * record at offset 0, so a field is never moved and the reserved fields
 * keep their places.  Integers and booleans are 32-bit.
 *
 * Table texts are 32-bit string-pool indexes (vorl/config/pool.h): 0 the
 * empty text, above 10,000,000 an entry of the personal pool.  A text
 * option whose length is -1 was not given in the option file;
 * ldap_host_default with a negative length holds the local host name that
 * start-up filled in and is always followed by a NUL.
 *
 * Results of mm_init: 9 ready (at once when it already was); 170 a
 * configuration file could not be opened, read or parsed; 201 any other
 * failure.  On failure mm_global_reply holds the value, text and the two
 * operating-system values of the failing step, and a later call starts
 * over.  mm_init runs once, before other threads use the library, and
 * takes no lock.  mm_end ends the default submission context, closes the
 * logs and, for a configuration read from text files, frees every table
 * and the record; its argument has no effect.
 */
#ifndef VORL_CONFIG_MASTER_H
#define VORL_CONFIG_MASTER_H

#include "vorl/base.h"
#include "vorl/config_states.h"
#include "vorl/os/mutex.h"
#include "vorl/os/system.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/symtab.h"
#include "vorl/util/types.h"
#include "vorl/util/wild.h"

struct mm_channel;
struct mm_conversion_type;
struct mo_monitor_path;
struct mm_vac_exc_type;
struct he_header_options;
struct sy_expression;

/* The version text of the record and of a compiled image (nine used). */
#define MM_VERSION_STRING "6.6-1    "
#define MM_VERSION_LENGTH 9

/* Pool indexes above this lie in the personal pool; each pool grows to at
 * most this many bytes. */
#define MM_PERSONAL_POOL_BASE 10000000
#define MM_POOL_MAXIMUM 10000000

/* Slots of vac_exceptions: one per header type number 0 to 504. */
#define MM_VAC_EXCEPTION_SLOTS 505

/* Switches a program sets before start-up. */
typedef struct mm_environment_record {
    boolean maximum_options;   /* read "VORL_TABLE:maximum.dat" before the option file */
    boolean force_config_read; /* never map the image; check the keyword tables; keep the files read */
    boolean save_comments;     /* keep comment lines in the comment member table */
    boolean store_sieve;       /* keep the system filter's text */
    int32_t debug;             /* start-up sets it to 0 */
    int32_t config_status;     /* a config_states copy of the load state */
} mm_environment_record;

/* Local mailbox delivery settings: os_mailer_configuration, defined
 * beside the account look-up that reads it (vorl/os/system.h). */

/* One configuration file read while compiling. */
typedef struct mm_file_member_type {
    int32_t file_name; /* pool index of the name */
    int32_t file_time; /* modification time, 0 when the file did not exist */
} mm_file_member_type;

typedef struct mm_master_record {
    char version_string[10];
    char mm_dummy0[2];

    int32_t host_hash_size;
    sy_tableentry *host_hash;
    int16_t *host_channel;
    shortvstring *host_official;
    boolean *host_main_entry;

    int32_t alias_hash_size;
    sy_tableentry *alias_hash;
    uint16_t *alias_map;

    int32_t domain_hash_size;
    sy_tableentry *domain_hash;
    int32_t *domain_template;

    int32_t channel_table_size;
    int32_t channel_table_use;
    struct mm_channel *channel_table;
    sy_tableentry *channame_hash;
    struct he_header_options **channel_headertrim_options;
    struct he_header_options **channel_headerread_options;

    int32_t defragment_channel_index;
    int32_t reprocess_channel_index;
    int32_t process_channel_index;
    int32_t conversion_channel_index;
    int32_t script_channel_index;
    int32_t disclaimer_channel_index;
    int32_t digest_channel_index;
    int32_t local_channel_index;

    int32_t alias_member_size;
    int32_t alias_member_use;
    int32_t *alias_member;

    int32_t map_names_size;
    sy_tableentry *map_names;
    int32_t *map_string_pool;
    int32_t *map_wild_pool;
    int32_t *map_count;

    struct mm_conversion_type *conversion;
    int32_t conversion_size;
    int32_t conversion_use;
    struct mm_conversion_type *personal_conversion;
    int32_t personal_conversion_size;
    int32_t personal_conversion_use;

    int32_t *fruits;
    int32_t fruits_size;
    int32_t fruits_use;

    int32_t string_pool_size;
    int32_t string_pool_use;
    unsigned char *string_pool;
    int32_t personal_string_pool_size;
    int32_t personal_string_pool_use;
    unsigned char *personal_string_pool;

    int32_t wild_pool_size;
    int32_t wild_pool_use;
    match_wild_element *wild_pool;
    int32_t personal_wild_pool_size;
    int32_t personal_wild_pool_use;
    match_wild_element *personal_wild_pool;

    struct sy_expression *sieve_exp;
    vstringl *sieve_str;
    void *sieve_base;

    struct mo_monitor_path *monitor_paths;
    sy_tableentry *monitor_names;
    int32_t monitor_paths_size;
    int32_t monitor_paths_use;

    boolean return_debug, dequeue_debug, post_debug, os_debug;
    boolean log_sndopr, log_message_id, log_filename, log_username;
    int32_t use_alias_database;
    boolean use_domain_database, use_personal_aliases, use_errors_to, use_warnings_to;
    boolean reverse_envelope, exproute_forward, improute_forward;
    boolean return_delivery_history, held_sndopr;
    boolean explicit_access_error;
    boolean symbiont_debug, log_local;
    boolean log_debug, log_node, log_process, log_header;
    boolean headertrimused;
    boolean headerreadused;
    boolean priority_limits;
    boolean original_channel_probe, expandable_default, dequeue_map;
    boolean separate_connection_log, log_notary, log_sensitivity, fsync;
    boolean mm_dummy14;
    int32_t access_orcpt;
    boolean discard_nocache;
    int32_t disable_delivery_receipt;
    boolean mm_dummybool1, mm_dummybool2, mm_dummybool3;
    int32_t buffer_size;
    os_mailer_configuration mailer_configuration;
    int32_t block_size;
    int32_t max_local_received_lines, max_received_lines, max_mr_received_lines,
        max_x400_received_lines, max_total_received_lines;
    int32_t max_alias_levels, max_mime_parts, max_mime_levels;
    int32_t lines_to_return, history_to_return;
    int32_t char_conversion_map_index, conversion_map_index, forward_map_index, reverse_map_index,
        send_access_map_index, orig_send_access_map_index, port_access_map_index,
        from_access_map_index, mail_access_map_index, orig_mail_access_map_index,
        notification_lang_map_index, auth_rewrite_map_index;
    int32_t use_reverse_database, use_forward_database;
    int32_t max_internal_blocks, return_units, global_returnenvelope;
    int32_t global_linelimit, global_blocklimit;
    int32_t urgent_global_blocklimit, normal_global_blocklimit, non_urgent_global_blocklimit,
        second_class_global_blocklimit;
    int32_t bounce_global_blocklimit, content_global_blocklimit;
    int32_t min_channel_blocklimit;
    int32_t dis_nesting, max_urls, max_redirectops, max_fileintoops;
    int32_t log_format, log_deq, log_alq, log_connection, mm_debug;
    int32_t queue_cache_mode;
    int32_t log_statistics, safe_tcl_mode, ap_debug;
    int32_t alias_case, mailcrib_case, alias_magic, cache_magic;
    int32_t sieve_discard, use_precedence, global_missingrecipientpolicy;
    int32_t log_connections_syslog, log_messages_syslog, global_headerlimit;
    int32_t ldap_port_default, ldap_timeout;
    int32_t sndopr_priority, vscan_options, mm_mbc, mm_mbf;
    int32_t personal_names_map_index, comment_strings_map_index;
    int32_t alias_domains, use_orig_return;
    int32_t pool_hash;
    int32_t mp_signed_mode, max_list_size;
    int32_t script_map_index;
    int32_t ldap_tls_mode, include_connectioninfo;
    int32_t disclaimer_map_index;
    int32_t vacation_notice_format, suppress_cdisp, max_inline_dir_levels;
    int32_t mm_dummyint1, mm_dummyint2, mm_dummyint3;
    int32_t log_sizes[5];
    int32_t log_delays[5];
    int32_t monitor_completed[8];
    double max_header_block_use, max_header_line_use;
    double mm_dummyr, mm_dummyrr;

    vstring name_table_name, return_address, missing_address;
    vstring delivery_receipt_on, delivery_receipt_off, read_receipt_on, read_receipt_off, digest_on;
    vstring form_names, return_delta, received_domain, id_domain;
    vstring return_personal, mail_off;
    vstring ldap_host_default;
    vstring vscan_call, reverse_url, received_version;
    vstring ldap_username, ldap_password;
    vstring defragment_host;
    vstring mm_dummyh;

    int32_t ldap_hash_size, ldap_hash_use;
    sy_tableentry *ldap_hash;
    int32_t *ldap_reference;
    vstring alias_urls[4];
    option *security_options;
    charset comment_chars;
    int32_t comment_member_size, comment_member_use;
    int32_t *comment_member;
    int32_t file_member_size, file_member_use;
    mm_file_member_type *file_member;
    int32_t any_alt_queue_dirs;
    int32_t notary_quote;
    struct mm_vac_exc_type **vac_exceptions;
    void *mm_dummyptr1, *mmdummyptr2, *mmdummyptr3;
} mm_master_record;

VORL_BEGIN_DECLS

/* The configuration; null before start-up and after a shut-down that freed
 * a text-read configuration. */
VORL_API extern mm_master_record *mm_master_table;
VORL_API extern mm_environment_record mm_environment;
/* Value, text and operating-system values of the last start-up or
 * configuration failure. */
VORL_API extern rp_bufstruct mm_global_reply;
/* The local delivery channel; the extra one is cleared by start-up. */
VORL_API extern struct mm_channel *mm_local_channel;
VORL_API extern struct mm_channel *mm_extra_local_channel;
/* Created by start-up: the URL context free lists' guard, and the guard of
 * the lazy loading of the per-channel header option arrays. */
VORL_API extern OS_MUTEX mm_url_mutex;
VORL_API extern OS_MUTEX mm_header_option_mutex;

VORL_API rp_replyval mm_init(void);
VORL_API rp_replyval mm_end(boolean ok);

VORL_END_DECLS

#endif
