// wake_decoder.h - the receiving end of the delivery wake-up datagram for a
// test: tests/peers/jbc_wake_decoder.py (Python, written from the
// datagram's layout alone) started as a peer, bound to 127.0.0.1 on a port
// the system picks, writing one JSON line per datagram it receives.
//
// ready() is false when the decoder did not start (python3 missing) or
// never printed its port.  lines() are the complete lines decoded so far;
// wait_lines(n) waits until there are at least n; lines_through(last)
// waits until some line satisfies last and returns the lines up to it.
// Every wait is for a condition, with the kit's time-out.
//
// Include from a test executable (it needs VORL_SOURCE_DIR).
#ifndef VORL_TESTS_SUPPORT_WAKE_DECODER_H
#define VORL_TESTS_SUPPORT_WAKE_DECODER_H

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace vorl::test {

class WakeDecoder {
  public:
    WakeDecoder() {
        peer_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3",
                                                                VORL_SOURCE_DIR "/tests/peers/jbc_wake_decoder.py",
                                                                "--out", dir_.file("out")},
                                       dir_.file("stdout"));
        ready_ = peer_->wait_ready([this] {
            const std::string out = read_file(dir_.file("stdout"));
            if (out.find('\n') == std::string::npos) return false;
            port_ = std::atoi(out.c_str());
            return port_ > 0;
        });
    }
    ~WakeDecoder() { peer_->stop(); }
    WakeDecoder(const WakeDecoder &) = delete;
    WakeDecoder &operator=(const WakeDecoder &) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string service() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        const std::string text = read_file(dir_.file("out"));
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            all.push_back(text.substr(at, end - at));
        return all;
    }
    std::vector<std::string> wait_lines(size_t n) const {
        wait_until([&] { return lines().size() >= n; });
        return lines();
    }
    std::vector<std::string> lines_through(const std::function<bool(const std::string &)> &last) const {
        std::vector<std::string> upto;
        wait_until([&] {
            upto.clear();
            for (const std::string &l : lines()) {
                upto.push_back(l);
                if (last(l)) return true;
            }
            return false;
        });
        return upto;
    }

  private:
    TempDir dir_;
    std::unique_ptr<Peer> peer_;
    int port_ = 0;
    bool ready_ = false;
};

}  // namespace vorl::test

#endif
