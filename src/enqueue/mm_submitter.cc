// mm_submitter.cc - the submitting user and the local accounts, as the
// start of a message asks about them: the login name, group membership
// and whether an account exists.
//
// Interface (enqueue/start_internal.h): submitter_login_name,
// submitter_in_group, local_account_status, local_account_exists.
// Diagnostics: none.
#include "enqueue/start_internal.h"

#include "vorl/os/system.h"

namespace vorl::enqueue {

namespace {
constexpr int32_t kAccountExists = 2;
}  // namespace

void submitter_login_name(vstring *name) { os_my_username(name); }

int32_t submitter_in_group(const vstring *user, const vstring *group) { return os_user_info(group, user); }

int32_t local_account_status(const vstring *local, int32_t user_case, char subaddress_char) {
    os_mailer_configuration config{};
    config.user_case = user_case;
    config.subaddress_char[0] = subaddress_char;
    return os_user_exists(local, &config, nullptr, nullptr, nullptr, nullptr);
}

bool local_account_exists(const vstring *local, int32_t user_case, char subaddress_char) {
    return local_account_status(local, user_case, subaddress_char) == kAccountExists;
}

}  // namespace vorl::enqueue
