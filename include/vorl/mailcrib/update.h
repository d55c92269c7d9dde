/*
 * update.h - changing an account's settings through item codes.
 *
 * MAILCRIB_user_update applies an item list to an open session's profile,
 * its user-database record and the store-type counters under the
 * profile's exclusive lock and then, after releasing it, the password
 * through the authentication layer.  user_set applies one item to a head
 * in memory (creation contexts, the store's password source).
 */
#ifndef VORL_MAILCRIB_UPDATE_H
#define VORL_MAILCRIB_UPDATE_H

#include "vorl/base.h"
#include "vorl/mailcrib/profile.h"

/* Item codes.  Flags: 1 to 8 and 25 to 48, odd codes set and even codes
 * clear the bit of user_data_set_flags; the rest name fields. */
#define MAILCRIB_ITEM_PROFILE_PASSWORD (-2)
#define MAILCRIB_ITEM_NONE (-1)
#define MAILCRIB_ITEM_END 0
#define MAILCRIB_ITEM_SET_DISUSER 1
#define MAILCRIB_ITEM_CLEAR_DISUSER 2
#define MAILCRIB_ITEM_SET_DISMAIL 3
#define MAILCRIB_ITEM_CLEAR_DISMAIL 4
#define MAILCRIB_ITEM_SET_LOCKPWD 5
#define MAILCRIB_ITEM_CLEAR_LOCKPWD 6
#define MAILCRIB_ITEM_SET_MANAGE 7
#define MAILCRIB_ITEM_CLEAR_MANAGE 8
#define MAILCRIB_ITEM_USERNAME 9
#define MAILCRIB_ITEM_PASSWORD 10
#define MAILCRIB_ITEM_OWNER 11
#define MAILCRIB_ITEM_SITE_PRIVATE 12
#define MAILCRIB_ITEM_QUOTA 13
#define MAILCRIB_ITEM_RETURN_AFTER 14
#define MAILCRIB_ITEM_LAST_CONNECT 15
#define MAILCRIB_ITEM_LAST_DISCONNECT 16
#define MAILCRIB_ITEM_TOTAL_CONNECT 17
#define MAILCRIB_ITEM_PAST_BLOCK_DAYS 18
#define MAILCRIB_ITEM_MESSAGE_COUNT 19
#define MAILCRIB_ITEM_CONTINUE 20
#define MAILCRIB_ITEM_RESET 21
#define MAILCRIB_ITEM_NOOP 22
#define MAILCRIB_ITEM_OVERDRAFT 23
#define MAILCRIB_ITEM_LAST_BILLING 24
#define MAILCRIB_ITEM_FIRST_HIGH_FLAG 25
#define MAILCRIB_ITEM_LAST_FLAG 48
#define MAILCRIB_ITEM_STORE_OWN 49
#define MAILCRIB_ITEM_STORE_IMAP 50
#define MAILCRIB_ITEM_STORE_NATIVE 51
#define MAILCRIB_ITEM_RECEIVED_BYTES 52
#define MAILCRIB_ITEM_RECEIVED_MESSAGES 53
#define MAILCRIB_ITEM_TOTAL_CONNECTIONS 54
#define MAILCRIB_ITEM_GROUP 55
#define MAILCRIB_ITEM_ADJUST_RECEIVED_BYTES 56
#define MAILCRIB_ITEM_ADJUST_RECEIVED_MESSAGES 57
#define MAILCRIB_ITEM_ADJUST_OVERDRAFT 58
#define MAILCRIB_ITEM_ADJUST_QUOTA 59
#define MAILCRIB_ITEM_DOMAIN 60
#define MAILCRIB_ITEM_QUOTA_USED 61
#define MAILCRIB_ITEM_ADJUST_QUOTA_USED 62
#define MAILCRIB_ITEM_LAST_PWD_CHANGE 63

/* One item: a text's characters and their number, the address of a
 * 32-bit value, or neither for flags; a list ends with code 0. */
typedef struct MAILCRIB_item_list {
    int32_t item_code;
    void *item_address;
    int32_t item_length;
} MAILCRIB_item_list;

VORL_BEGIN_DECLS

/* The bit each code 1 to 48 sets (odd) or clears (even); 0 for none. */
VORL_API extern const uint16_t user_data_set_flags[49];

/* Applies list (code 20 goes on after the item its address points to) to
 * the session's account: a check pass refuses a bad list before anything
 * is opened (8, 10, 66, 80, 88, the password policy's 144, 146 or the
 * site routine's status, 88 for a user-database key over 80 characters);
 * then the profile head under the exclusive lock (16 for a message count
 * above the stored one; 84, 94, the lock's status), the user-database
 * record and the store-type counters; last, after the profile is closed,
 * the password through the authentication layer (126, 68, 36, 80, 124).
 * The session's head takes the changes; a lowered message count marks
 * the session's messages that are stored above it for removal at the
 * session's end.  The error text: at most errmsg_max characters into
 * errmsg, its length into *errmsg_len (cleared first).  0 for a null
 * list; 72 null session, 76 a session without a head.  With VERUDE_DEBUG
 * in the environment each step is traced to standard output. */
VORL_API int32_t MAILCRIB_user_update(MAILCRIB_user_context *ctx, MAILCRIB_item_list *list, char *errmsg,
                                      int32_t *errmsg_len, int32_t errmsg_max);
/* The update itself, without reading VERUDE_DEBUG. */
VORL_API int32_t MAILCRIB_user_update_2(MAILCRIB_user_context *ctx, MAILCRIB_item_list *list, char *errmsg,
                                        int32_t *errmsg_len, int32_t errmsg_max);

/* Applies one item to head and, when not null, record (nothing is
 * written): a text item takes (int32_t length, const char *address), a
 * number item one int32_t, flags none.  Passwords (-2, 10) stay in clear
 * and pass the policy without the LOCKPWD test; 14 needs a record (72).
 * 0; 72 null head, 6 a code outside -2..63 or one of -1, 0, 19, 20, 10 and
 * 88 lengths, 66 MANAGE without management rights, the user-name fix-up's
 * status. */
VORL_API int32_t user_set(MAILCRIB_user_data *head, MAILCRIB_userdb_data *record, int32_t code, ...);
/* user_set without a record. */
VORL_API int32_t MAILCRIB_user_data_set(MAILCRIB_user_data *head, int32_t code, ...);

/* Sets or clears one flag (codes 1 to 6, 25 to 48) of an account through a
 * session of its own: the begin's or the update's status.  7 and 8: 6, or
 * 66 when the process may not grant management rights; other codes 6. */
VORL_API int32_t MAILCRIB_user_set_flag_d(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                          int32_t flag);
VORL_API int32_t MAILCRIB_user_set_flag(const char *user, int32_t ulen, int32_t flag);

VORL_END_DECLS

#endif
