// fixed_tailor.h - lending an installation's tailor file to programs that
// link the shared library.
//
// Such a program reads the tailor file at the path the build fixed (below
// the build tree in a test build), since it cannot reach the test kit's
// setter.  FixedTailorFile puts an installation's tailor file there for
// as long as it holds the lock beside it, so tests that run at the same
// time take turns; the file goes again with the lender.
#ifndef VORL_TESTS_SUPPORT_FIXED_TAILOR_H
#define VORL_TESTS_SUPPORT_FIXED_TAILOR_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vorl/build_config.h"

namespace vorl::test {

class FixedTailorFile {
  public:
    explicit FixedTailorFile(const std::string &tailor_file) {
        std::filesystem::create_directories(std::filesystem::path(kPath).parent_path());
        lock_ = open((std::string(kPath) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(lock_, 0) << kPath;
        EXPECT_EQ(flock(lock_, LOCK_EX), 0) << kPath;
        std::filesystem::copy_file(tailor_file, kPath, std::filesystem::copy_options::overwrite_existing);
    }
    ~FixedTailorFile() {
        std::error_code ec;
        std::filesystem::remove(kPath, ec);
        if (lock_ >= 0) close(lock_);
    }
    FixedTailorFile(const FixedTailorFile &) = delete;
    FixedTailorFile &operator=(const FixedTailorFile &) = delete;

  private:
    static constexpr const char *kPath = VORL_TAILOR_FILE;
    int lock_ = -1;
};

}  // namespace vorl::test

#endif
