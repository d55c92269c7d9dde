// files_fixture.h - a store installation for the file and lock cases, a
// forked holder of a record lock, and the waiters the kernel lists.
//
// StoreFiles: a throwaway installation whose tailor file names the test
// product account (vorltest, from scripts/setup-accounts) and the store
// user database, the exclusive-create lock file pointed into its own
// tree, POSIX mutexes plugged and no lock time-out.  Holder: a child
// process that opens a file and holds a classic POSIX record lock on it
// (an independent peer of the store's own locks) until released.
// waiters_on: how many blocked lock requests /proc/locks shows on a file.
#ifndef VORL_TESTS_MAILCRIB_FILES_FIXTURE_H
#define VORL_TESTS_MAILCRIB_FILES_FIXTURE_H

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mailcrib/files_internal.h"
#include "os/fixed_paths.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"

namespace vorl::test {

inline constexpr const char *kProductAccount = "vorltest";

class StoreFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.set_tailor("VORL_USER", kProductAccount);
        inst_.set_tailor("VORL_MAILCRIB_USER_DATABASE", inst_.root() + "/userdb");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        vorl::mailcrib::set_excl_lock_dir_for_test(lock_dir().c_str());
        posix_mutexes::plug();
        MAILCRIB_lock_set_timeout(0);
    }
    void TearDown() override {
        vorl::mailcrib::set_excl_lock_dir_for_test(nullptr);
        posix_mutexes::unplug();
    }

    std::string root() const { return inst_.root(); }
    std::string lock_dir() const { return inst_.root() + "/store-locks"; }
    std::string lock_file() const { return lock_dir() + "/" MAILCRIB_EXCL_LOCK_FILE; }
    // Writes a file under the installation and returns its path.
    std::string write(const std::string &name, const std::string &text) const {
        std::string path = root() + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
        return path;
    }

    // The product account's user id, when the test may check owners.
    static bool owner_checkable(uid_t *uid) {
        passwd *pw = getpwnam(kProductAccount);
        if (geteuid() != 0 || pw == nullptr) return false;
        *uid = pw->pw_uid;
        return true;
    }

    Installation inst_;
};

inline ino_t inode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Blocked lock requests on the file of that inode, from /proc/locks (lines
// "n: -> TYPE ADVISORY MODE pid maj:min:inode start end").
inline int waiters_on(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    int waiting = 0;
    while (std::getline(locks, line)) {
        if (line.find("->") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string field;
        while (fields >> field) {
            size_t last = field.rfind(':');
            if (last == std::string::npos || field.find(':') == last) continue;
            if (field.substr(last + 1) == std::to_string(inode)) ++waiting;
            break;
        }
    }
    return waiting;
}

inline bool wait_for_waiters(const std::string &path, int n) {
    ino_t inode = inode_of(path);
    return wait_until([&] { return waiters_on(inode) >= n; });
}

// A classic record lock request of len bytes from start.
inline struct flock lock_range(short type, off_t start, off_t len) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    return lock;
}

// A child holding a classic record lock (F_RDLCK or F_WRLCK) on len bytes
// from start of a file until release() or the end of the object.
class Holder {
  public:
    Holder(const std::string &path, short type, off_t start = 0, off_t len = 0) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            int fd = open(path.c_str(), O_RDWR);
            struct flock lock = lock_range(type, start, len);
            char held = fd >= 0 && fcntl(fd, F_SETLKW, &lock) == 0 ? 'h' : 'x';
            if (write(ready[1], &held, 1) != 1) _exit(2);
            char byte;
            _exit(read(go[0], &byte, 1) == 1 ? 0 : 1);
        }
        close(ready[1]);
        close(go[0]);
        release_ = go[1];
        char held = 0;
        held_ = read(ready[0], &held, 1) == 1 && held == 'h';
        close(ready[0]);
    }
    ~Holder() { release(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    bool held() const { return held_; }
    // A byte, not the pipe's end: other children may hold copies of it.
    void release() {
        if (pid_ <= 0) return;
        if (::write(release_, "g", 1) != 1) kill(pid_, SIGKILL);
        close(release_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Whether another process could take a classic record lock of that type
// on len bytes from start at once.
inline bool lockable_elsewhere(const std::string &path, short type, off_t start = 0, off_t len = 0) {
    return in_child([&] {
               int fd = open(path.c_str(), O_RDWR);
               struct flock lock = lock_range(type, start, len);
               return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1;
           }) == 0;
}

}  // namespace vorl::test

#endif
