/*
 * profile.h - the store's account records: the profile file, its message
 * references, the user-database record and the session record.
 *
 * Profile file (numbers little-endian, counts and sizes unsigned 32-bit,
 * times 32-bit seconds since the epoch): a 256-byte head
 * (MAILCRIB_user_data), then one 40-byte reference (MAILCRIB_message_ref)
 * per stored message.  Only the first message_count references are valid;
 * bytes after them are stale and every reader ignores them.
 *
 *   0 version  1 store_type  2 flags(2)  4 ulen  5 plen  6 olen  7 slen
 *   8 username(32)  40 password(32)  72 owner(40)  112 site_private(64)
 *   176 quota  180 return_after  184 overdraft
 *   188..219 accounting block: last_billing, total_connections,
 *            last_connect, last_pwd_change, last_disconnect,
 *            total_connect, past_block_days, past_block_days_remainder
 *   220..235 counters: message_count, quota_used, received_messages,
 *            received_bytes
 *   236 reserved5(3)  239 glen  240 group(16)
 *
 * Reference: 0 size, 4 last_billing, 8 created, 12 flags, 16 uidl(4),
 * 20 filename(19), 39 pad.  The 23 bytes from offset 16 identify the
 * message.
 *
 * Password field: version 3 and above hold password and plen scrambled
 * under the user name (vorl/mailcrib/password_field.h); versions 0 to 2
 * hold them in clear and are upgraded at the next write.
 *
 * User-database record (database 18): key domain ("default" for none),
 * 0x01, user name; value 24 bytes: 0 version, 1 store_type, 2 glen,
 * 3 reserved1, 4 return_after, 8 group(16).
 *
 * Profiles stay mode 0600; the password field, scrambled or not, never
 * goes to a log or an activity record.
 */
#ifndef VORL_MAILCRIB_PROFILE_H
#define VORL_MAILCRIB_PROFILE_H

#include "vorl/base.h"
#include "vorl/mailcrib/files.h"

/* Sizes and offsets of the profile file. */
#define MAILCRIB_PROFILE_HEAD_SIZE 256
#define MAILCRIB_MESSAGE_REF_SIZE 40
#define MAILCRIB_ACC_FIELDS_POS 188
#define MAILCRIB_ACC_FIELDS_SIZE 32
#define MAILCRIB_COUNTERS_POS 220
#define MAILCRIB_FLAGS_POS 2
#define MAILCRIB_UIDL_POS 16
#define MAILCRIB_MESSAGE_ID_SIZE 23
#define MAILCRIB_FILENAME_SIZE 19
/* Bytes 0 to 71 (version to password) are rewritten in one piece when an
 * old password field is upgraded. */
#define MAILCRIB_PASSWORD_END 72

/* The password field's version written for new and changed passwords. */
#define MAILCRIB_PROFILE_VERSION 3

/* Store types. */
#define MAILCRIB_STORE_OWN 0
#define MAILCRIB_STORE_IMAP 1
#define MAILCRIB_STORE_NATIVE 2

/* Account flags. */
#define MAILCRIB_FLAG_DISUSER 0x0001
#define MAILCRIB_FLAG_DISMAIL 0x0002
#define MAILCRIB_FLAG_LOCKPWD 0x0004
#define MAILCRIB_FLAG_MANAGE 0x0008
#define MAILCRIB_FLAG_SPARE_05 0x0010
#define MAILCRIB_FLAG_MIGRATED 0x0020
#define MAILCRIB_FLAG_FLAG_07 0x0040
#define MAILCRIB_FLAG_PWD_ELSEWHERE 0x0080
#define MAILCRIB_FLAG_PWD_DISPLAIN 0x0100
#define MAILCRIB_FLAG_QUOTA_WARN 0x4000
#define MAILCRIB_FLAG_FLAG_16 0x8000

/* A reference in the file carries only the read mark and, after a
 * deletion that failed, the deleted mark (MAILCRIB_MARK_READ and
 * MAILCRIB_MARK_DELETED of vorl/mailcrib/message_file.h); the session's
 * other marks never reach the file. */

/* The user database and its record. */
#define MAILCRIB_USERDB_NUMBER 18
#define MAILCRIB_USERDB_RECORD_SIZE 24
#define MAILCRIB_USERDB_KEY_MAX 80
#define MAILCRIB_GROUP_MAX 16

/* The accounting block, bytes 188 to 219 of the head. */
typedef struct MAILCRIB_acc_fields {
    uint32_t last_billing;
    uint32_t total_connections;
    uint32_t last_connect;
    uint32_t last_pwd_change;
    uint32_t last_disconnect;
    uint32_t total_connect;
    uint32_t past_block_days;
    uint32_t past_block_days_remainder;
} MAILCRIB_acc_fields;

/* The counters, bytes 220 to 235 of the head. */
typedef struct MAILCRIB_counters {
    uint32_t message_count;
    uint32_t quota_used;
    uint32_t received_messages;
    uint32_t received_bytes;
} MAILCRIB_counters;

/* The profile head. */
typedef struct MAILCRIB_user_data {
    uint8_t version;
    uint8_t store_type;
    uint16_t flags;
    uint8_t ulen;
    uint8_t plen;
    uint8_t olen;
    uint8_t slen;
    char username[32];
    char password[32];
    char owner[40];
    char site_private[64];
    uint32_t quota;
    uint32_t return_after;
    uint32_t overdraft;
    MAILCRIB_acc_fields acc;
    MAILCRIB_counters counters;
    uint8_t reserved5[3];
    uint8_t glen;
    char group[MAILCRIB_GROUP_MAX];
} MAILCRIB_user_data;

/* One message reference. */
typedef struct MAILCRIB_message_ref {
    uint32_t size;
    uint32_t last_billing;
    uint32_t created;
    uint32_t flags;
    char uidl[4];
    char filename[MAILCRIB_FILENAME_SIZE];
    uint8_t pad;
} MAILCRIB_message_ref;

/* The user-database value. */
typedef struct MAILCRIB_userdb_data {
    uint8_t version;
    uint8_t store_type;
    uint8_t glen;
    uint8_t reserved1;
    uint32_t return_after;
    char group[MAILCRIB_GROUP_MAX];
} MAILCRIB_userdb_data;

/* A path: 32-bit length and up to 253 characters. */
typedef struct MAILCRIB_string {
    int32_t length;
    char body[MAILCRIB_PATH_MAX + 1];
} MAILCRIB_string;

/* The management groups of a manager session (built by the group module). */
typedef struct MAILCRIB_group_data MAILCRIB_group_data;

/* An open session (MAILCRIB_user_begin_dd .. MAILCRIB_user_end). */
typedef struct MAILCRIB_user_context {
    os_system_time connect;
    uint32_t log_subid;           /* 0 until the first activity record */
    int32_t do_accounting;
    uint32_t block_days;          /* accrued by this session's deletions */
    uint32_t block_days_remainder;
    MAILCRIB_user_data *profile;
    MAILCRIB_message_ref *messages; /* null for a head-only session or no messages */
    MAILCRIB_string filespec;
    uint8_t update_pwd;           /* the head was read with version below 3 */
    MAILCRIB_userdb_data *userdb_data;
    MAILCRIB_group_data *groups;
    char domain[64];
    int32_t dlen;
} MAILCRIB_user_context;

/* The single-field access of an open profile. */
typedef struct MAILCRIB_access_context {
    int fd;
    lock_block lock;
} MAILCRIB_access_context;

/* One entry of a listing, and a listing's state. */
typedef struct MAILCRIB_doof_list {
    struct MAILCRIB_doof_list *next;
    char username[32];
    MAILCRIB_userdb_data userdb_data;
    int32_t ulen;
} MAILCRIB_doof_list;

typedef struct MAILCRIB_list_context {
    int32_t mutex_type; /* the database searched: 18 or 19 */
    int32_t dlen;       /* domain prefix with its 0x01 */
    int32_t root_len;
    int32_t patlen;
    MAILCRIB_group_data *ginfo;
    char pattern[MAILCRIB_USERDB_KEY_MAX];
    MAILCRIB_doof_list *list;
} MAILCRIB_list_context;

/* The record of a user event (3, 4, 5, 6, 10, 11, 12). */
typedef struct MAILCRIB_user_log {
    int32_t stat;
    const MAILCRIB_user_data *profile;
    const char *username;
    int32_t ulen;
    const char *usage;
    int32_t usagelen;
} MAILCRIB_user_log;

VORL_BEGIN_DECLS

/* The user-database record of a profile: zeroed, store_type and
 * return_after copied, and the group when glen is not 0 (glen capped at
 * 16, the cap written back into the profile). */
VORL_API void set_userdb(MAILCRIB_user_data *profile, MAILCRIB_userdb_data *userdb);

/* The user-database key of (domain, user) into key (room for 80 bytes),
 * its length into *key_len: the domain ("default" for none), 0x01, the
 * user name.  88 when it would pass 80 characters (key untouched). */
VORL_API int32_t MAILCRIB_userdb_key(const char *domain, int32_t dlen, const char *user, int32_t ulen, char *key,
                                     int32_t *key_len);

/* Sets the head's group (glen bytes; "world" in any case stores no
 * group): 0, or 88 for more than 16 characters (nothing changed). */
VORL_API int32_t MAILCRIB_profile_set_group(MAILCRIB_user_data *profile, const char *group, int32_t glen);

/* The head's password in clear into password (room for 33 bytes, ended by
 * NUL) and its length into *plen, unscrambled for version 3 and above. */
VORL_API void MAILCRIB_profile_password(const MAILCRIB_user_data *profile, char *password, int32_t *plen);

/* Sets the head's password (at most 32 bytes, 88 beyond) scrambled under
 * its user name, and version 3: 0 or 88. */
VORL_API int32_t MAILCRIB_profile_set_password(MAILCRIB_user_data *profile, const char *password, int32_t plen);

/* Reads the head (256 bytes at offset 0) of the open profile: 0, 84 when
 * short or unreadable. */
VORL_API int32_t MAILCRIB_read_profile_head(int fd, MAILCRIB_user_data *profile);

/* Reads count references from offset 256 into refs (room for count):
 * 0 with *got the whole references read (a short read is no error), 84
 * on a read error. */
VORL_API int32_t MAILCRIB_read_message_refs(int fd, MAILCRIB_message_ref *refs, uint32_t count, uint32_t *got);

/* The sum of the sizes of count references, modulo 2^32 as quota_used
 * counts. */
VORL_API uint32_t MAILCRIB_refs_size(const MAILCRIB_message_ref *refs, uint32_t count);

VORL_END_DECLS

#endif
