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

/* The item codes used outside the update itself. */
#define MAILCRIB_ITEM_PROFILE_PASSWORD (-2)
#define MAILCRIB_ITEM_END 0
#define MAILCRIB_ITEM_PASSWORD 10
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

VORL_API int32_t MAILCRIB_user_update(MAILCRIB_user_context *ctx, MAILCRIB_item_list *list, char *errmsg,
                                      int32_t *errmsg_len, int32_t errmsg_max);
VORL_API int32_t MAILCRIB_user_update_2(MAILCRIB_user_context *ctx, MAILCRIB_item_list *list, char *errmsg,
                                        int32_t *errmsg_len, int32_t errmsg_max);

/* A text item takes (int32_t length, const char *address), a number item
 * one int32_t, flags none. */
VORL_API int32_t user_set(MAILCRIB_user_data *head, MAILCRIB_userdb_data *record, int32_t code, ...);
VORL_API int32_t MAILCRIB_user_data_set(MAILCRIB_user_data *head, int32_t code, ...);

VORL_API int32_t MAILCRIB_user_set_flag_d(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                          int32_t flag);
VORL_API int32_t MAILCRIB_user_set_flag(const char *user, int32_t ulen, int32_t flag);

VORL_END_DECLS

#endif
