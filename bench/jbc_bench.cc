// jbc_bench.cc - the job controller client's add, get and delete cycle
// against a raw loopback exchange of the same lines.
//
// One job controller test peer (tests/peers/jbc, started here on loopback
// ports of its own, its transcript in a scratch directory) serves both
// sides.  One cycle announces a message file of tcp_local (FAT_Add), takes
// it back for its host (FAT_GetWithHost, which reserves it) and deletes it
// (FAT_Delete): three lines sent and three replies read on the main
// connection.  The floor is a plain socket client with no library code: a
// TCP connection of its own, the hello made by hand, and per cycle the
// same three lines written and the replies read up to their line feeds,
// one line at a time as the client does.  Its lines are the ones the
// client sent in its first cycle, taken from the peer's transcript, and
// each of its replies must begin with the letter of its command.  Times
// are wall-clock (the peer is a separate process); the goal is that the
// client takes no more than 1.25 times the floor's time (ratio floor/vorl
// at least 0.8).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../src/os/fixed_paths.h"
#include "vorl/fat.h"
#include "vorl/status.h"

extern char **environ;

namespace {

constexpr int32_t kSecret = 271828;
const char kFile[] = "ZZ01QX3R7K0000AB.00";
const char kHost[] = "relay.example";

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t fnv1a(const std::string &text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

// The peer, its scratch directory and the installation's table directory.
class Peer {
  public:
    static Peer &get() {
        static Peer peer;
        return peer;
    }
    bool ok() const { return tcp_port_ > 0; }
    int tcp_port() const { return tcp_port_; }
    std::string transcript() const { return read_text(dir_ + "/transcript"); }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

  private:
    Peer() {
        char templ[] = "/tmp/vorl-jbcbench-XXXXXX";
        dir_ = mkdtemp(templ) != nullptr ? templ : "/tmp/vorl-jbcbench";
        std::filesystem::create_directories(dir_ + "/queue/tcp_local");
        std::filesystem::create_directories(dir_ + "/table");
        const std::string ready = dir_ + "/ready";
        std::vector<std::string> args = {VORL_JBC_PEER, "--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0",
                                         "--queue-root", dir_ + "/queue", "--channels", "l,tcp_local",
                                         "--secret", std::to_string(kSecret), "--ready", ready,
                                         "--transcript", dir_ + "/transcript", "--max-lifetime", "3600"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int udp = 0;
        if (sscanf(read_text(ready).c_str(), "tcp=%d udp=%d", &tcp_port_, &udp) != 2) tcp_port_ = 0;
        std::ofstream(dir_ + "/table/job_controller.cnf")
            << "tcp_port=" << tcp_port_ << "\nsecret=" << kSecret << "\n";
        std::ofstream(dir_ + "/vorl_tailor") << "VORL_TABLE=" << dir_ << "/table/\n";
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, (dir_ + "/vorl_tailor").c_str());
    }
    std::string dir_;
    pid_t pid_ = -1;
    int tcp_port_ = 0;
};

bool vorl_cycle() {
    FAT_QueueType_t type = FAT_NORMAL;
    int32_t subdir = 0, name_length = 0, recipients = 0, owner_length = 0, priority = 0, bytes = 0;
    char name[FAT_FIELD_SIZE], owner[FAT_FIELD_SIZE];
    os_system_time creation = 0, last_try = 0, due = 0, expiry = 0;
    return FAT_Add("tcp_local", 0, kHost, 0, -1, kFile, 0, 2, "alice", 0, 3, 1000, 0, 0, nullptr) == VORL__OK &&
           FAT_GetWithHost("tcp_local", 0, kHost, 0, &type, &subdir, name, &name_length, &recipients, owner,
                           &owner_length, &priority, &bytes, &creation, &last_try, &due, &expiry) == VORL__OK &&
           FAT_Delete("tcp_local", 0, subdir, name, name_length) == VORL__OK;
}

// The three command lines of the client's first cycle, as the peer
// received them (its transcript writes a printable line as it stands).
std::vector<std::string> client_lines() {
    std::vector<std::string> lines;
    std::istringstream in(Peer::get().transcript());
    for (std::string l; std::getline(in, l);) {
        const size_t mark = l.find("> ");
        if (mark == std::string::npos || l.find_first_not_of("0123456789") != mark) continue;
        const std::string text = l.substr(mark + 2);
        if (text[0] == 'A' || text[0] == 'F' || text[0] == 'D') lines.push_back(text + "\n");
    }
    if (lines.size() > 3) lines.resize(3);
    return lines;
}

void BM_jbc_cycle_vorl(benchmark::State &state) {
    if (!Peer::get().ok()) {
        state.SkipWithError("the job controller test peer did not start");
        return;
    }
    for (auto _ : state)
        if (!vorl_cycle()) {
            state.SkipWithError("a cycle failed");
            break;
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One reply line read as a plain client does: whatever has arrived, until
// a line feed ends it.
bool read_reply(int fd, char letter) {
    char buffer[512];
    size_t have = 0;
    while (have == 0 || buffer[have - 1] != '\n') {
        const ssize_t n = recv(fd, buffer + have, sizeof buffer - have, 0);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
        if (have == sizeof buffer) return false;
    }
    return buffer[0] == letter;
}

bool send_line(int fd, const std::string &line) {
    return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

void BM_jbc_cycle_raw(benchmark::State &state) {
    Peer &peer = Peer::get();
    if (!peer.ok() || !vorl_cycle()) {
        state.SkipWithError("the job controller test peer did not start");
        return;
    }
    const std::vector<std::string> lines = client_lines();
    if (lines.size() != 3) {
        state.SkipWithError("the client's lines are not in the transcript");
        return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(peer.tcp_port()));
    const std::string pid = std::to_string(getpid() + 1);  // a hello of its own
    const std::string hello = "h:" + pid + ":tcp_local:" +
                              std::to_string(fnv1a("h:" + std::to_string(kSecret) + ":" + pid + ":tcp_local")) + "\n";
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || !send_line(fd, hello) ||
        !read_reply(fd, 'h')) {
        state.SkipWithError("the floor's hello failed");
        if (fd >= 0) close(fd);
        return;
    }
    for (auto _ : state) {
        bool ok = true;
        for (const std::string &line : lines) ok = ok && send_line(fd, line) && read_reply(fd, line[0]);
        if (!ok) {
            state.SkipWithError("a floor cycle failed");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_jbc_cycle_vorl)->Name("jbc_add_get_delete/vorl")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_jbc_cycle_raw)->Name("jbc_add_get_delete/raw_loopback")->Unit(benchmark::kMicrosecond)->UseRealTime();
