// file_attributes.cc - queries and changes of a file's attributes.
//
// Permission bits, owner, access of an account by the owner and group
// bits, the access mode of an open descriptor, the status-change time, the
// size in 512-byte blocks and whether a name is a symbolic link.  Names are
// counted strings cut at 252 characters and are never translated.
//
// Interface: os_set_file_protection, os_set_file_owner, os_check_access,
// os_get_file_access, os_get_file_date, os_get_file_protection,
// os_get_file_size, os_get_file_owner, os_get_file_islink (see
// vorl/os/privileges.h).  Failures come back as the system error number,
// -1 or false; nothing is reported.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "os/privileges.h"
#include "util/vstring_impl.h"
#include "vorl/os/privileges.h"

namespace {

constexpr int64_t block_bytes = 512;

std::string to_path(const vstring *name) {
    if (name == nullptr) return {};
    return std::string(name->body, static_cast<size_t>(vorl::text_length(*name)));
}

bool stat_name(const vstring *name, struct stat *st, bool of_link = false) {
    const std::string path = to_path(name);
    return (of_link ? lstat(path.c_str(), st) : stat(path.c_str(), st)) == 0;
}

// A status-change time in the 32-bit unsigned seconds of the library.
os_system_time to_system_time(time_t t) {
    if (t < 0) return 0;
    constexpr auto most = std::numeric_limits<os_system_time>::max();
    return static_cast<uint64_t>(t) > most ? most : static_cast<os_system_time>(t);
}

std::string_view account_name(const vstring *user) {
    if (user == nullptr) return {};
    return {user->body, static_cast<size_t>(vorl::text_length(*user))};
}

}  // namespace

extern "C" {

int32_t os_set_file_protection(const vstring *name, int32_t mode) {
    return chmod(to_path(name).c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

void os_set_file_owner(const vstring *name, const vstring *owner) {
    const auto account = vorl::os::find_account(account_name(owner));
    if (!account) return;
    (void)chown(to_path(name).c_str(), account->uid, static_cast<gid_t>(-1));
}

int32_t os_check_access(const vstring *name, const vstring *user) {
    const auto account = vorl::os::find_account(account_name(user));
    struct stat st;
    if (!account || !stat_name(name, &st)) return -1;
    const bool by_group =
        (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && st.st_gid == account->gid;
    const bool by_owner =
        (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR) && st.st_uid == account->uid;
    return by_group || by_owner ? 0 : -1;
}

int32_t os_get_file_access(int32_t descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1) return -1;
    switch (flags & O_ACCMODE) {
        case O_RDONLY: return 0;
        case O_WRONLY: return 1;
        case O_RDWR: return 2;
        default: return -1;
    }
}

boolean os_get_file_date(const vstring *name, os_system_time *time) {
    struct stat st;
    if (!stat_name(name, &st)) return FALSE;
    if (time != nullptr) *time = to_system_time(st.st_ctime);
    return TRUE;
}

boolean os_get_file_protection(const vstring *name, int32_t *mode) {
    struct stat st;
    if (!stat_name(name, &st)) return FALSE;
    if (mode != nullptr) *mode = static_cast<int32_t>(st.st_mode);
    return TRUE;
}

boolean os_get_file_size(const vstring *name, int32_t *size, os_system_time *time) {
    struct stat st;
    if (!stat_name(name, &st)) return FALSE;
    if (size != nullptr) {
        const int64_t blocks = (static_cast<int64_t>(st.st_size) + block_bytes - 1) / block_bytes;
        *size = static_cast<int32_t>(std::min<int64_t>(blocks, std::numeric_limits<int32_t>::max()));
    }
    if (time != nullptr) *time = to_system_time(st.st_ctime);
    return TRUE;
}

int32_t os_get_file_owner(const vstring *name, uid_t *uid, gid_t *gid, int32_t islink) {
    struct stat st;
    if (!stat_name(name, &st, (islink & 1) != 0)) return errno;
    if (uid != nullptr) *uid = st.st_uid;
    if (gid != nullptr) *gid = st.st_gid;
    return 0;
}

int32_t os_get_file_islink(const vstring *name) {
    struct stat st;
    if (!stat_name(name, &st, true)) return errno;
    return S_ISLNK(st.st_mode) ? -1 : 0;
}

}  // extern "C"
