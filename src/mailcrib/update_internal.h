// update_internal.h - what the item-list update and the single-item
// setter share inside the library: the kinds of item codes, the length
// rules of text items, the password policy and the application of one
// item to a head.
#ifndef VORL_MAILCRIB_UPDATE_INTERNAL_H
#define VORL_MAILCRIB_UPDATE_INTERNAL_H

#include <cstdint>

#include "vorl/mailcrib/profile.h"

namespace vorl::mailcrib {

// What an item carries.
enum class ItemKind { none, flag, text, number };

// The kind of a code from -2 to 63.
ItemKind item_kind(int32_t code);

// One item as both routines see it: a text (address, length) or a number.
struct Item {
    int32_t code = 0;
    const char *text = nullptr;
    int32_t length = 0;
    uint32_t value = 0;
};

// A caller's buffer for an error text: reset clears it (a size below 0
// counts as 0), put copies at most the buffer's size of a text, NUL-ended
// only when it does not fill the buffer.
struct ErrorText {
    char *text;
    int32_t *length;
    int32_t size;
    void reset();
    void put(const char *message);
};

// The length rule of a text item (9, 11, 12, 55; -2 and 10 have the
// password rules): 0, 10 below 0 (9: 0 or below) or 88 above the field.
int32_t text_length(int32_t code, int32_t length);

// The store's password policy for a new password of head's account: 88
// "Password too long" from 33 characters, 10 below 0, 80 when lock_test
// and LOCKPWD, 144 "Password too short" below PASSWORD_MINIMUM_LENGTH, the
// reasonableness rules, then the site's validate_password.  0 accepts.
int32_t password_policy(const MAILCRIB_user_data *head, const char *password, int32_t length, bool lock_test,
                        ErrorText &error);

// field + offset in 64 bits, held to 0 .. 0xFFFFFFFF.
uint32_t adjusted(uint32_t field, int32_t offset);

// Applies one checked item to head and, when not null, record.  scramble:
// the item-list form of -2 (password scrambled under the user name,
// version 3) rather than the setter's clear password.  The codes that only
// the setter takes (9, 10, 19, 21) are applied as the setter's column
// says.  0, 66, 72 (14 without a record), or the status of a check.
int32_t apply_item(MAILCRIB_user_data *head, MAILCRIB_userdb_data *record, const Item &item, bool scramble);

}  // namespace vorl::mailcrib

#endif
