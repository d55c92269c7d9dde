// fat_fixture.h - the job controller client's cases against the test peer:
// one installation and one peer per case, POSIX mutexes plugged, the
// standard error held in a file, the client closed again at the end.
#ifndef VORL_TESTS_FAT_FIXTURE_H
#define VORL_TESTS_FAT_FIXTURE_H

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fat/fat_internal.h"
#include "support/jbc_peer.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "vorl/fat.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"

namespace vorl::test {

// Standard error in a temporary file while the object lives.
class StderrCapture {
  public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
        fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        fclose(file_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // What was written since the last take, which it then forgets.
    std::string take() {
        fflush(stderr);
        std::string all;
        char buf[512];
        ssize_t n;
        while ((n = pread(fileno(file_), buf, sizeof buf, static_cast<off_t>(taken_ + all.size()))) > 0)
            all.append(buf, static_cast<size_t>(n));
        taken_ += all.size();
        return all;
    }

  private:
    FILE *file_;
    int saved_;
    size_t taken_ = 0;
};

// Drops the loaded tailor options, so that the next look-up reads the file.
inline void reload_tailor() {
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}

class FatPeerTest : public ::testing::Test {
  protected:
    virtual int32_t secret() const { return 0; }
    virtual JbcPeerOptions options() const { return {}; }

    void SetUp() override {
        posix_mutexes::plug();
        peer_ = std::make_unique<JbcPeer>(inst_, std::vector<std::string>{"l", "tcp_local"}, secret(), options());
        VORL_REQUIRE_PEER(peer_->started(), peer_->why());
        peer_->clear_mark();
    }
    void TearDown() override {
        FAT_Close();
        vorl::fat::set_receive_timeout_for_test(std::chrono::milliseconds(0));
        peer_.reset();
        posix_mutexes::unplug();
    }

    // The lines the peer received after the mark, hellos left out.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const std::string &line : peer_->received())
            if (line.rfind("h:", 0) != 0 && line.rfind("H:", 0) != 0) out.push_back(line);
        return out;
    }
    // The hellos the peer received after the mark.
    std::vector<std::string> hellos() const {
        std::vector<std::string> out;
        for (const std::string &line : peer_->received())
            if (line.rfind("h:", 0) == 0 || line.rfind("H:", 0) == 0) out.push_back(line);
        return out;
    }
    // Arms a fault and fails the case when the peer does not take it.
    void arm(const std::string &line) { ASSERT_TRUE(peer_->control(line)) << line; }

    // An entry added on channel l (due now unless after is given).
    int32_t add(const std::string &file, const std::string &host = "h.example", os_system_time after = 0,
                const char *channel = "l") {
        return FAT_Add(channel, 0, host.c_str(), 0, -1, file.c_str(), 0, 1, "o", 0, 3, 100, after, 0, nullptr);
    }

    Installation inst_;
    std::unique_ptr<JbcPeer> peer_;
    StderrCapture err_;
};

// The process id as the hellos carry it.
inline std::string pid_text() { return std::to_string(getpid()); }

}  // namespace vorl::test

#endif
