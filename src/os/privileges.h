// privileges.h - account and group lookups inside the operating-system layer.
//
// The reentrant password and group database calls, started with a
// 1,024-byte buffer that grows when an entry does not fit (a group with a
// long member list), so that a large entry is not taken for a missing one.
#ifndef VORL_SRC_OS_PRIVILEGES_H
#define VORL_SRC_OS_PRIVILEGES_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::os {

struct account {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::string home;
};

struct group_entry {
    gid_t gid;
    std::vector<std::string> members;
};

std::optional<account> find_account(std::string_view name);
std::optional<account> find_account(uid_t uid);
std::optional<group_entry> find_group(std::string_view name);

}  // namespace vorl::os

#endif
