// share_memory.cc - System V shared-memory segments named by key files,
// and the shared information record.
//
// A segment's key is ftok of its key file (a logical name, translated with
// os_get_tailor) with project number 7.  os_create_share_memory makes the
// key file (0600) when missing and a fresh segment (0644), replacing any
// segment of that key; only root or the product account may create, and
// the key file and the segment are made with privileges enabled.
// os_attach_share_memory attaches an existing segment read-write;
// os_delete_share_memory removes the segment and its key file.
//
// The shared information record (os_share_info, 16 bytes) has its own
// segment, keyed by the file VORL_SHARE_INFO_KEY: os_put_share_info stores
// it (creating the segment when missing, keeping db_sem of an existing
// one), os_get_share_info reads it through a read-only attachment, and
// os_wait_sem takes its db_sem spin lock.
//
// Diagnostics: with os_environment.debug set, the failures of the shared
// information record are traced with os_write_message
// ("os_put_share_info: ...", "os_get_share_info: ...", "Error getting
// lock ... in os_wait_sem").

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include "os/cut_name.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/privileges.h"
#include "vorl/os/share.h"
#include "vorl/os/tailor.h"

namespace {

constexpr int kProject = 7;
constexpr int kSegmentMode = 0644;
constexpr int kWaitAttempts = 30;

bool debugging() { return os_environment.debug != 0; }

// Privileges enabled for the life of the object, or until release().
class PrivilegeHold {
  public:
    PrivilegeHold() { os_enable_privileges(FALSE); }
    ~PrivilegeHold() { release(); }
    void release() {
        if (on_) os_disable_privileges();
        on_ = false;
    }
    PrivilegeHold(const PrivilegeHold &) = delete;
    PrivilegeHold &operator=(const PrivilegeHold &) = delete;

  private:
    bool on_ = true;
};

bool may_create() { return os_test_if_root() || os_test_if_vorl(); }

std::string key_file(const vstring *keyname) {
    vstring translated;
    translated.length = 0;
    translated.body[0] = '\0';
    if (keyname != nullptr) os_get_tailor(keyname, &translated);
    return vorl::os::cut_name(&translated, vorl::os::kNameCut252);
}

std::string share_info_key_file() {
    vstring translated;
    os_get_tailors("VORL_SHARE_INFO_KEY", &translated);
    return vorl::os::cut_name(&translated, vorl::os::kNameCut252);
}

// Creates the key file empty when it is missing; an existing file stays.
bool ensure_key_file(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

key_t key_of(const std::string &path) { return path.empty() ? static_cast<key_t>(-1) : ftok(path.c_str(), kProject); }

// A new segment of the key, replacing one that exists.
int fresh_segment(key_t key, size_t size) {
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kSegmentMode);
    if (id >= 0 || errno != EEXIST) return id;
    int old = shmget(key, 0, kSegmentMode);
    if (old >= 0) shmctl(old, IPC_RMID, nullptr);
    return shmget(key, size, IPC_CREAT | IPC_EXCL | kSegmentMode);
}

void *attach(int id, int flags) {
    void *p = shmat(id, nullptr, flags);
    return p == reinterpret_cast<void *>(-1) ? nullptr : p;
}

void trace(const char *format, int error_number) {
    if (debugging()) os_write_message(format, error_number);
}

}  // namespace

boolean os_create_share_memory(const vstring *keyname, size_t size, void **address, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    *err = 0;
    std::string path = key_file(keyname);
    if (address == nullptr || path.empty() || !may_create()) return FALSE;
    *address = nullptr;

    PrivilegeHold privileges;
    key_t key = ensure_key_file(path) ? key_of(path) : static_cast<key_t>(-1);
    if (key == static_cast<key_t>(-1)) {
        *err = errno;
        return FALSE;
    }
    int id = fresh_segment(key, size);
    if (id < 0) {
        *err = errno;
        return FALSE;
    }
    privileges.release();
    void *p = attach(id, 0);
    if (p == nullptr) {
        *err = errno;
        return FALSE;
    }
    *address = p;
    return TRUE;
}

boolean os_attach_share_memory(const vstring *keyname, void **address, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    *err = 0;
    if (address == nullptr) return FALSE;
    *address = nullptr;
    errno = 0;
    key_t key = key_of(key_file(keyname));
    int id = key == static_cast<key_t>(-1) ? -1 : shmget(key, 0, kSegmentMode);
    void *p = id < 0 ? nullptr : attach(id, 0);
    if (p == nullptr) {
        *err = errno != 0 ? errno : ENOENT;
        return FALSE;
    }
    *address = p;
    return TRUE;
}

boolean os_delete_share_memory(const vstring *keyname) {
    std::string path = key_file(keyname);
    key_t key = key_of(path);
    if (key == static_cast<key_t>(-1)) return FALSE;
    int id = shmget(key, 0, kSegmentMode);
    if (id < 0) return FALSE;
    unlink(path.c_str());
    return shmctl(id, IPC_RMID, nullptr) == 0 ? TRUE : FALSE;
}

boolean os_put_share_info(const os_share_info *info) {
    if (info == nullptr) return FALSE;
    if (!may_create()) {
        if (debugging())
            os_write_message("os_put_share_info: euid = %d, uid = %d", static_cast<int>(geteuid()),
                             static_cast<int>(getuid()));
        return FALSE;
    }
    PrivilegeHold privileges;
    std::string path = share_info_key_file();
    key_t key = ensure_key_file(path) ? key_of(path) : static_cast<key_t>(-1);
    if (key == static_cast<key_t>(-1)) return FALSE;
    bool created = false;
    int id = shmget(key, sizeof(os_share_info), kSegmentMode);
    if (id < 0 && errno == ENOENT) {
        id = shmget(key, sizeof(os_share_info), IPC_CREAT | IPC_EXCL | kSegmentMode);
        created = id >= 0;
        if (id < 0 && errno == EEXIST) id = shmget(key, sizeof(os_share_info), kSegmentMode);
    }
    int error_number = errno;
    privileges.release();
    if (id < 0) {
        trace("os_put_share_info: shmget failed - %d", error_number);
        return FALSE;
    }
    auto *shared = static_cast<os_share_info *>(attach(id, 0));
    if (shared == nullptr) {
        trace("os_put_share_info: shmat failed - %d", errno);
        return FALSE;
    }
    shared->cache_close_time = info->cache_close_time;
    shared->post_count = info->post_count;
    shared->return_count = info->return_count;
    if (created) shared->db_sem = info->db_sem;
    if (shmdt(shared) != 0) {
        trace("os_put_share_info: shmdt failed - %d", errno);
        return FALSE;
    }
    return TRUE;
}

boolean os_get_share_info(os_share_info *info) {
    if (info == nullptr) return FALSE;
    key_t key = key_of(share_info_key_file());
    if (key == static_cast<key_t>(-1)) {
        trace("os_get_share_info: ftok failed - %d", errno);
        return FALSE;
    }
    int id = shmget(key, 0, kSegmentMode);
    if (id < 0) {
        trace("os_get_share_info: shmget failed - %d", errno);
        return FALSE;
    }
    const void *shared = attach(id, SHM_RDONLY);
    if (shared == nullptr) {
        trace("os_get_share_info: shmat failed - %d", errno);
        return FALSE;
    }
    memcpy(info, shared, sizeof(os_share_info));
    if (shmdt(shared) != 0) {
        trace("os_get_share_info: shmdt failed - %d", errno);
        return FALSE;
    }
    return TRUE;
}

void os_init_share_info(os_share_info *info) {
    if (info != nullptr) memset(info, 0, sizeof(*info));
}

boolean os_wait_sem(os_semaphore_type *sem) {
    unsigned int pause = 5 + 5 * static_cast<unsigned int>(getpid() % 5);
    for (int attempt = 1; attempt <= kWaitAttempts; ++attempt) {
        if (os_swap(sem, 1) == 0) return TRUE;
        if (attempt < kWaitAttempts) os_centi_sleep(pause);
    }
    if (debugging())
        os_write_message("Error getting lock 0x%08lx in os_wait_sem\n",
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sem)));
    return FALSE;
}
