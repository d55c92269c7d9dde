// jbc_peer.cc - the job controller test peer started for one test
// (support/jbc_peer.h).

#include "support/jbc_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "os/fixed_paths.h"
#include "peers/jbc/jbc_peer_text.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"

namespace vorl::test {

namespace {

// The transcript's escapes of a text (as the peer writes them).
std::string escaped(const std::string &text) { return jbcpeer::escape(text); }

// Sets NAME=value in a tailor file of NAME=value lines, or adds it.
bool set_tailor_line(const std::string &path, const std::string &name, const std::string &value) {
    // The whole file is in memory before the same path is truncated below. The first line for name
    // is replaced where it stands and later duplicates are dropped; the "=" in the prefix keeps a
    // longer name that merely starts the same from matching.
    std::istringstream in(read_file(path));
    std::string text, line;
    bool done = false;
    while (std::getline(in, line)) {
        if (line.rfind(name + "=", 0) == 0) {
            if (done) continue;
            line = name + "=" + value;
            done = true;
        }
        text += line + "\n";
    }
    if (!done) text += name + "=" + value + "\n";
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Flushing here makes a failed write show in the result, which the destructor's own flush
    // could not report.
    return static_cast<bool>(out.flush());
}

// Drops the loaded tailor options, so the next look-up reads the file again.
void forget_tailor() {
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}

}  // namespace

std::string JbcPeer::program() { return VORL_JBC_PEER; }

JbcPeer::JbcPeer(Installation &installation, std::vector<std::string> channels, int32_t secret,
                 JbcPeerOptions options)
    : secret_(secret) {
    // The peer has to be up first, because udp_port_ is known only from its ready file. When it
    // did not start, the tailor file and the library's path to it stay as they were.
    start(installation.table(), installation.queue(), std::move(channels), options);
    if (!started_) return;
    installation.set_tailor("VORL_JBC_SERVICE", "127.0.0.1:" + std::to_string(udp_port_));
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, installation.tailor_file().c_str());
    forget_tailor();
}

JbcPeer::JbcPeer(const JbcPeerSite &site, std::vector<std::string> channels, int32_t secret, JbcPeerOptions options)
    : secret_(secret) {
    start(site.table_dir, site.queue_root, std::move(channels), options);
    if (!started_) return;
    if (!set_tailor_line(site.tailor_file, "VORL_JBC_SERVICE", "127.0.0.1:" + std::to_string(udp_port_)))
        ADD_FAILURE() << "cannot write the tailor file " << site.tailor_file;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, site.tailor_file.c_str());
    forget_tailor();
}

void JbcPeer::start(const std::string &table_dir, const std::string &queue_root, std::vector<std::string> channels,
                    const JbcPeerOptions &options) {
    const std::string prog = program();
    if (access(prog.c_str(), X_OK) != 0) {
        why_ = "job controller test peer " + prog + " is not built";
        return;
    }
    queue_root_ = queue_root;
    transcript_ = dir_.file("transcript");
    control_ = dir_.file("control");
    const std::string ready = dir_.file("ready");
    std::string list;
    for (auto &c : channels) list += (list.empty() ? "" : ",") + c;
    // Port 0 lets the system pick free ports, so the ports in use have to be read back from the
    // ready file.
    std::vector<std::string> argv = {prog, "--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--queue-root",
                                     queue_root, "--channels", list, "--secret", std::to_string(secret_),
                                     "--ready", ready, "--transcript", transcript_, "--control", control_,
                                     "--max-lifetime", std::to_string(options.max_lifetime)};
    for (auto &[name, command] : options.exec) {
        argv.push_back("--exec");
        argv.push_back(name + "=" + command);
    }
    peer_ = std::make_unique<Peer>(argv, dir_.file("output"));
    const bool ready_seen = peer_->wait_ready([&] { return access(ready.c_str(), F_OK) == 0; });
    // Both numbers must convert: "tcp=4001 udp=4002" gives 2 and passes, while a text without the
    // udp part gives 1 and counts as a failed start.
    if (!ready_seen || std::sscanf(read_file(ready).c_str(), "tcp=%d udp=%d", &tcp_port_, &udp_port_) != 2) {
        why_ = "job controller test peer did not start: " + read_file(dir_.file("output"));
        ADD_FAILURE() << why_;
        return;
    }
    // Held open for the peer's life, so a write never waits for a reader.
    control_fd_ = open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::string config = "tcp_port=" + std::to_string(tcp_port_) + "\nsecret=" + std::to_string(secret_) + "\n";
    // Level 0 is written out; only a negative level leaves the key out of the file.
    if (options.debug >= 0) config += "debug=" + std::to_string(options.debug) + "\n";
    std::ofstream out(table_dir + "/job_controller.cnf", std::ios::trunc);
    out << config;
    // A non-blocking open of a FIFO for writing fails when no process has it open for reading,
    // which is why it comes after the ready wait and its result is checked here.
    if (control_fd_ < 0 || !out.flush()) {
        why_ = "cannot write the control FIFO or job_controller.cnf";
        ADD_FAILURE() << why_;
        return;
    }
    // Set only after every step has succeeded, so control() may rely on an open control_fd_ once
    // this is true.
    started_ = true;
}

// The peer is stopped before its control FIFO is closed. The members go after this body in reverse
// order, peer_ before dir_, so the directory outlasts the Peer object.
JbcPeer::~JbcPeer() {
    stop();
    if (control_fd_ >= 0) close(control_fd_);
}

pid_t JbcPeer::pid() const { return peer_ ? peer_->pid() : -1; }

int JbcPeer::stop() { return peer_ ? peer_->stop() : -1; }

JbcPeer::Lines JbcPeer::all_lines() const {
    const std::string text = read_file(transcript_);
    Lines lines;
    size_t start = 0, lf;
    // Only text ended by a line feed becomes a line; an unfinished tail is left out and appears in
    // a later read once it is complete.
    while ((lf = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

JbcPeer::Lines JbcPeer::transcript() const {
    Lines lines = all_lines();
    // mark_ is a number of lines, and the min keeps the erase within the vector if the file now
    // holds fewer than were marked.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, lines.size())));
    return lines;
}

void JbcPeer::clear_mark() { mark_ = all_lines().size(); }

// The TEXT of "N> TEXT" (direction '>') or "N< TEXT" lines, of connection
// conn or of all when conn is 0.
JbcPeer::Lines JbcPeer::texts(char direction, int conn) const {
    Lines out;
    for (auto &l : transcript()) {
        size_t digits = 0;
        while (digits < l.size() && l[digits] >= '0' && l[digits] <= '9') ++digits;
        // In "12> HELLO" digits is 2, the direction is at index 2, the space at index 3 and the
        // text starts at index 4. The length test comes before the indexing and still lets an
        // empty text through.
        if (digits == 0 || l.size() < digits + 2 || l[digits] != direction || l[digits + 1] != ' ') continue;
        // Compared as a number, so asking for connection 1 does not also pick up connection 12.
        if (conn != 0 && std::stoi(l.substr(0, digits)) != conn) continue;
        out.push_back(l.substr(digits + 2));
    }
    return out;
}

JbcPeer::Lines JbcPeer::lines_from(int conn) const { return texts('>', conn); }
JbcPeer::Lines JbcPeer::received() const { return texts('>', 0); }
JbcPeer::Lines JbcPeer::sent() const { return texts('<', 0); }
JbcPeer::Lines JbcPeer::sent_to(int conn) const { return texts('<', conn); }

JbcPeer::Lines JbcPeer::udp() const {
    Lines out;
    for (auto &l : transcript())
        if (l.rfind("udp ", 0) == 0) out.push_back(l.substr(4));
    return out;
}

bool JbcPeer::wait_for(const std::string &line, std::chrono::milliseconds timeout) const {
    return wait_for([&](const Lines &lines) { return std::find(lines.begin(), lines.end(), line) != lines.end(); },
                    timeout);
}

bool JbcPeer::wait_for(const std::function<bool(const Lines &)> &ready, std::chrono::milliseconds timeout) const {
    // Each poll reads the transcript again, so the predicate gets all lines after the mark every
    // time, not just the new ones.
    return wait_until([&] { return ready(transcript()); }, timeout);
}

bool JbcPeer::control(const std::string &line, std::chrono::milliseconds timeout) {
    if (!started_) return false;
    // The transcript holds the escaped form of a command, so the comparison needs that form while
    // the FIFO gets the line as given.
    const std::string taken = "ctl " + escaped(line), refused = "ctl error " + escaped(line);
    auto count = [&](const std::string &which) {
        // Uses all_lines() rather than transcript(), so the counts do not depend on the mark.
        Lines lines = all_lines();
        return std::count(lines.begin(), lines.end(), which);
    };
    // Counted before the write, or a quick answer could already be in the starting count and the
    // wait would miss it. Counts also tell repeats apart: if the same line was taken once before,
    // before is 1 and success needs 2.
    const auto before = count(taken), refused_before = count(refused);
    const std::string text = line + "\n";
    // The descriptor is non-blocking, so a full FIFO gives an error instead of a wait, and this
    // returns false.
    if (write(control_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    bool ok = false;
    wait_until(
        [&] {
            // A refusal ends the wait at once with ok still false, the same result as a time-out.
            if (count(refused) > refused_before) return true;
            ok = count(taken) > before;
            return ok;
        },
        timeout);
    return ok;
}

}  // namespace vorl::test
