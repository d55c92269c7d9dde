// user_notice.cc - notices on the terminals of a logged-in local user.
//
// Interface (vorl/os/user_notice.h): os_user_send, os_user_logged_in; and
// inside the library (os/user_name.h) condition_user_name.
//
// The terminals themselves are found and written by os_user_sendterminal
// and os_user_on_system (system.h), which get the user part of the
// conditioned name.  Failures are the results and reason texts described
// in the header; nothing is written anywhere else.

#include <string.h>

#include "os/user_name.h"
#include "util/vstring_impl.h"
#include "vorl/os/system.h"
#include "vorl/os/user_notice.h"
#include "vorl/util/scan.h"

namespace vorl::os {

namespace {

// "text" loses its quotes; a backslash inside takes the next character.
void unquote(vstring *name) {
    const int32_t n = text_length(*name);
    if (n <= 2 || name->body[0] != '"' || name->body[n - 1] != '"') return;
    int32_t out = 0;
    for (int32_t i = 1; i < n - 1; ++i) {
        if (name->body[i] == '\\') {
            if (++i >= n - 1) break;  // a backslash before the closing quote
        }
        name->body[out++] = name->body[i];
    }
    name->length = out;
}

}  // namespace

int32_t condition_user_name(vstring *name, UserNameFlags *flags) {
    unquote(name);
    compress_blanks(name, name);
    int32_t n = text_length(*name);
    const char lead = n > 0 ? name->body[0] : '\0';
    if (lead == '_' || lead == '`' || lead == '~') {
        memmove(name->body, name->body + 1, static_cast<size_t>(n - 1));
        name->length = --n;
        flags->block_forwarding = true;
        flags->block_delivery = lead == '_';
    }
    name->body[n] = '\0';
    int32_t user = 0;
    while (user < n && name->body[user] != '+' && name->body[user] != '|') ++user;
    return user;
}

bool non_local_name(const vstring &name) {
    const int32_t n = text_length(name);
    for (int32_t i = 0; i < n; ++i)
        if (name.body[i] == ':' || name.body[i] == '%' || name.body[i] == '!') return true;
    return false;
}

}  // namespace vorl::os

namespace {

void set_reason(vstring *reason, const char *text) {
    if (reason != nullptr) initstrings(reason, text);
}

}  // namespace

extern "C" {

boolean os_user_send(vstring *user_name, const bigvstring *message, vstring *reason) {
    if (user_name == nullptr) {
        set_reason(reason, "User's name contains no useful info");
        return FALSE;
    }
    vorl::os::UserNameFlags flags;
    const int32_t user_length = vorl::os::condition_user_name(user_name, &flags);
    if (vorl::os::non_local_name(*user_name)) {
        set_reason(reason, "Cannot send to a non-local user");
        return FALSE;
    }
    if (user_length == 0) {
        set_reason(reason, "User's name contains no useful info");
        return FALSE;
    }
    vstring user;
    initstring(&user, user_name->body, user_length);
    bigvstring empty;
    empty.length = 0;
    if (os_user_sendterminal(&user, message != nullptr ? message : &empty) != 1) {
        set_reason(reason, "Cannot send to terminal");
        return FALSE;
    }
    set_reason(reason, "");
    return TRUE;
}

int32_t os_user_logged_in(vstring *user_name) {
    if (user_name == nullptr) return 0;
    vorl::os::UserNameFlags flags;
    const int32_t user_length = vorl::os::condition_user_name(user_name, &flags);
    if (vorl::os::non_local_name(*user_name)) return -2;
    if (user_length == 0) return 0;
    vstring user;
    initstring(&user, user_name->body, user_length);
    return os_user_on_system(&user) == 1 ? 1 : -1;
}

}  // extern "C"
