// master_peer.h - the dispatcher master peer (tests/peers/dispatcher_master.py)
// started for a test: it listens at dispatcher.socket in a locks directory
// and on a free loopback TCP port, takes commands one a line (answered
// "ok" once done) and records every packet the workers send.
//
// MasterPeer(locks): starts the peer on the locks directory (the
// installation's, whose tailor file names it as VORL_LOCKS) and waits
// until it says it listens; started() tells whether it did.  as_user runs
// it under another account (numeric uid and gid).  command() sends one
// command and returns the answer ("ok" ...), empty when the peer did not
// answer in time.  packets() gives the whole packets recorded so far, in
// order; wait_packets() waits until a condition on them holds.  The peer
// is stopped by its pid when the object goes.
#ifndef VORL_TESTS_MASTER_PEER_H
#define VORL_TESTS_MASTER_PEER_H

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/master_process.h"
#include "support/site_a.h"
#include "support/testkit.h"

namespace vorl::test {

struct master_packet {
    int worker = 0;
    std::vector<unsigned char> bytes;  // the whole packet, length bytes included
    int command() const { return bytes.size() > 2 ? bytes[2] : -1; }
};

class MasterPeer {
  public:
    explicit MasterPeer(const std::string &locks, int as_user = -1)
        : locks_(locks), record_(locks + "/.master-record"), port_(free_port()) {
        process_.start(VORL_SOURCE_DIR "/tests/peers/dispatcher_master.py", locks, port_, record_, as_user);
    }
    MasterPeer(const MasterPeer &) = delete;
    MasterPeer &operator=(const MasterPeer &) = delete;

    bool started() const { return process_.started(); }
    int port() const { return port_; }
    const std::string &socket_path() const { return socket_; }

    std::string command(const std::string &line) { return process_.command(line); }

    std::vector<master_packet> packets() const {
        std::vector<master_packet> all;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string kind, hex;
            master_packet p;
            if (!(words >> kind >> p.worker >> hex) || kind != "packet") continue;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) p.bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
            all.push_back(p);
        }
        return all;
    }

    bool wait_packets(const std::function<bool(const std::vector<master_packet> &)> &ready,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait_until([&] { return ready(packets()); }, timeout);
    }

    // Stops the peer by its pid: SIGTERM, SIGKILL when it has not gone in
    // three seconds.
    void stop() { process_.stop(); }

  private:
    std::string locks_, record_;
    std::string socket_ = locks_ + "/dispatcher.socket";
    int port_;
    MasterProcess process_;
};

}  // namespace vorl::test

#endif
