// jbc_peer.h - the job controller test peer (tests/peers/jbc/jbc_peer.cc)
// started for one test, and its transcript read back.
//
// JbcPeer starts the peer through Peer with its transcript, ready file,
// control FIFO and output in a temporary directory, waits for the ready
// file (a condition wait), and reads the two ports from it.  It then
// writes the installation's table file job_controller.cnf ("tcp_port=N",
// "secret=S", and "debug=D" when asked) and the tailor option
// VORL_JBC_SERVICE=127.0.0.1:UDP, points the library at that tailor file
// and drops the tailor options already loaded, so the next look-up reads
// the file as it now stands.  The queue root the peer rebuilds from (B) is
// the installation's queue directory.
//
// started() is false when the peer's program is missing (a test then uses
// VORL_REQUIRE_PEER(peer.started(), peer.why())); a program that exists but
// does not become ready is also a failure of the test.
//
// The transcript's lines are read whole from the file each time (the peer
// writes each line with one write).  clear_mark() sets a mark at its
// present end: transcript(), received(), sent(), lines_from(), udp() and
// wait_for() then look only at the lines after it.
//
// One peer per test process: the library keeps its wake-up socket and its
// address for the life of the process.
#ifndef VORL_TESTS_JBC_PEER_H
#define VORL_TESTS_JBC_PEER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/testkit.h"

namespace vorl::test {

// Where an installation that is not a test-kit Installation keeps things.
struct JbcPeerSite {
    std::string table_dir;    // job_controller.cnf is written here
    std::string queue_root;   // --queue-root
    std::string tailor_file;  // VORL_JBC_SERVICE is set here
};

struct JbcPeerOptions {
    int debug = -1;  // written as "debug=D" into job_controller.cnf when 0 or more
    std::vector<std::pair<std::string, std::string>> exec;  // --exec NAME=PROGRAM
    int max_lifetime = 120;                                 // seconds
};

class JbcPeer {
  public:
    using Lines = std::vector<std::string>;

    explicit JbcPeer(Installation &installation, std::vector<std::string> channels = {"l", "tcp_local"},
                     int32_t secret = 0, JbcPeerOptions options = {});
    explicit JbcPeer(const JbcPeerSite &site, std::vector<std::string> channels = {"l", "tcp_local"},
                     int32_t secret = 0, JbcPeerOptions options = {});
    ~JbcPeer();
    JbcPeer(const JbcPeer &) = delete;
    JbcPeer &operator=(const JbcPeer &) = delete;

    // The peer's program as the build made it.
    static std::string program();

    bool started() const { return started_; }
    // Why the peer is not there (for VORL_REQUIRE_PEER).
    const std::string &why() const { return why_; }
    int tcp_port() const { return tcp_port_; }
    int udp_port() const { return udp_port_; }
    int32_t secret() const { return secret_; }
    pid_t pid() const;
    const std::string &transcript_path() const { return transcript_; }
    const std::string &control_path() const { return control_; }
    const std::string &queue_root() const { return queue_root_; }

    // Writes one control line to the FIFO and waits until the transcript
    // has one more "ctl LINE" than before; false when it is refused
    // ("ctl error LINE") or not taken within the time-out.
    bool control(const std::string &line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The transcript's lines after the mark.
    Lines transcript() const;
    // The TEXT of the "N> TEXT" lines of connection conn / of every
    // connection, in order; of the "N< TEXT" lines likewise.
    Lines lines_from(int conn) const;
    Lines received() const;
    Lines sent() const;
    Lines sent_to(int conn) const;
    // The JSON of every "udp {...}" line.
    Lines udp() const;
    // Waits until some line after the mark equals line / until the
    // predicate holds for the lines after the mark.
    bool wait_for(const std::string &line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for(const std::function<bool(const Lines &)> &ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Later calls look only at lines written from now on.
    void clear_mark();

    // Stops the peer by its pid; its exit status (-1 when not running).
    int stop();

  private:
    void start(const std::string &table_dir, const std::string &queue_root, std::vector<std::string> channels,
               const JbcPeerOptions &options);
    Lines all_lines() const;
    Lines texts(char direction, int conn) const;

    TempDir dir_;
    std::unique_ptr<Peer> peer_;
    bool started_ = false;
    std::string why_;
    int tcp_port_ = -1, udp_port_ = -1;
    int32_t secret_ = 0;
    std::string transcript_, control_, queue_root_;
    size_t mark_ = 0;
    int control_fd_ = -1;
};

}  // namespace vorl::test

#endif
