// vorl_demo_store.cc - makes and removes an account of the installation's
// message store.
//
//   vorl_demo_store create USER PASSWORD
//   vorl_demo_store delete USER
//
// create makes an own-store account through a creation context: USER as
// the user name and the owner, PASSWORD as the profile's password.
// delete removes the account, its unread messages first returned to their
// senders.  Each prints what it did, the store's status (its code and
// text), and where the account's profile lies and whether it is there.
// Exit status 0 when the store did it, 1 when it refused, 2 on a usage
// error or a store that does not start.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vorl/api/lifecycle.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/update.h"

namespace {

int32_t length(const char *s) { return static_cast<int32_t>(strlen(s)); }

void show_status(const char *step, int32_t st) {
    printf("  %s: status %d, %s\n", step, static_cast<int>(st), MAILCRIB_error_to_text(st));
}

// The account's profile file and whether it exists.
void show_profile(const char *user) {
    vstring path{};
    if (MAILCRIB_user_to_file(nullptr, 0, user, length(user), &path, nullptr) != MAILCRIB_OK) return;
    const std::string p(path.body, static_cast<size_t>(path.length > 0 ? path.length : 0));
    printf("  profile %s: %s\n", p.c_str(), access(p.c_str(), F_OK) == 0 ? "present" : "absent");
}

int32_t create(const char *user, const char *password) {
    MAILCRIB_user_context *ctx = nullptr;
    int32_t st = MAILCRIB_user_create_set(&ctx, MAILCRIB_ITEM_USERNAME, length(user), user);
    if (st == MAILCRIB_OK) st = MAILCRIB_user_create_set(&ctx, MAILCRIB_ITEM_OWNER, length(user), user);
    if (st == MAILCRIB_OK)
        st = MAILCRIB_user_create_set(&ctx, MAILCRIB_ITEM_PROFILE_PASSWORD, length(password), password);
    if (st != MAILCRIB_OK) {
        show_status("creation item refused", st);
        if (ctx != nullptr) MAILCRIB_user_create_dispose(&ctx);
        return st;
    }
    st = MAILCRIB_user_create(&ctx);
    printf("created account %s (owner %s, own store, password set)\n", user, user);
    show_status("MAILCRIB_user_create", st);
    return st;
}

int32_t delete_account(const char *user) {
    const int32_t st = MAILCRIB_user_delete_d(nullptr, 0, user, length(user), 1);
    printf("deleted account %s, its unread messages returned to their senders\n", user);
    show_status("MAILCRIB_user_delete_d", st);
    return st;
}

}  // namespace

int main(int argc, char **argv) {
    const bool is_create = argc == 4 && strcmp(argv[1], "create") == 0;
    const bool is_delete = argc == 3 && strcmp(argv[1], "delete") == 0;
    if (!is_create && !is_delete) {
        fprintf(stderr, "usage: %s create USER PASSWORD | delete USER\n", argv[0]);
        return 2;
    }
    const char kUsage[] = "vorl_demo_store";
    const int32_t started = MAILCRIB_init(1, nullptr, kUsage, length(kUsage));
    if (started != MAILCRIB_OK) {
        fprintf(stderr, "MAILCRIB_init: %d, %s\n", static_cast<int>(started), MAILCRIB_error_to_text(started));
        return 2;
    }
    const int32_t st = is_create ? create(argv[2], argv[3]) : delete_account(argv[2]);
    show_profile(argv[2]);
    MAILCRIB_end();
    VORL_done();
    return st == MAILCRIB_OK ? 0 : 1;
}
