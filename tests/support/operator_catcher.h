// operator_catcher.h - reads back the operator messages the library sends.
//
// An OperatorCatcher binds a Unix datagram socket in a temporary directory
// and, for its lifetime, points the library's system log socket at it;
// next() returns the following datagram as it was received ("<PRI>" and
// the text), or nothing when none arrives within the time-out.  On
// destruction the library's default path is restored.
#ifndef VORL_TESTS_OPERATOR_CATCHER_H
#define VORL_TESTS_OPERATOR_CATCHER_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"

namespace vorl::test {

class DatagramSink {
  public:
    DatagramSink();
    ~DatagramSink();
    DatagramSink(const DatagramSink &) = delete;
    DatagramSink &operator=(const DatagramSink &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    // The next datagram, or nothing within the time-out.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every datagram already waiting.
    std::vector<std::string> drain();

  private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

class OperatorCatcher : public DatagramSink {
  public:
    OperatorCatcher() {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::syslog_socket, path().c_str());
    }
    ~OperatorCatcher() { vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::syslog_socket, nullptr); }
};

}  // namespace vorl::test

#endif
