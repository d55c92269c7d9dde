// The older worker interface: a service program of its own
// (old_worker_program.cc) run under the master peer
// (tests/peers/dispatcher_master.py), whose clients are a plain socket,
// openssl s_client and gnutls-cli; and the identity calls in this process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/tls_clients.h"
#include "dispatcher/worker_fixture.h"
#include "support/master_peer.h"
#include "support/testkit.h"
#include "vorl/dispatcher_old.h"
#include "vorl/dispatcher_packets.h"

namespace {

using vorl::test::Certificates;
using vorl::test::Client;
using vorl::test::master_packet;
using vorl::test::TempDir;
using vorl::test::wait_until;

// Spawns the worker program against a scripted master, then judges it from three sides: the
// packets the master recorded, the text in the program's output file, and what a client reads
// back. The fixture prepares the configuration and environment before a spawn, because the child
// takes its environment at that moment, and start() returns after waiting for the HELLO. Tests
// then steer the master with text commands and poll for results, since the program works
// asynchronously. Packet bodies are picked apart at fixed offsets: three bytes of header, then
// four-byte integers. The last tests call the identity functions directly and share this process's
// environment.
int32_t int_at(const std::vector<unsigned char> &bytes, size_t at) {
    int32_t v = 0;
    // The bytes are taken in host order, and memcpy copes with an offset such as 3 that is not
    // aligned for an int32_t. A packet too short for the field yields 0, so a test that expects 0
    // should check the size as well.
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The service program as a child: its output (standard output, which the
// debug output and the server log share) goes to a file.
class Program {
  public:
    // The file actions run in the child in the order they were added. File descriptor 1 is opened
    // first and then duplicated to 2, so both streams share one file offset and do not overwrite
    // each other.
    Program(const std::vector<std::string> &args, const std::string &output) : output_(output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> all = {VORL_OLD_WORKER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers refer into the strings of all, which must therefore not grow or change from
        // here until posix_spawn has returned.
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // With pid_ at -1 the destructor and exited() leave the process calls alone, and
        // wait_exit() ends in -1.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // Once exited() has reaped the child, its process id may belong to another process, so
        // neither kill nor waitpid may use it again.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Reads the whole file anew at each call, so the answer covers what the program has written up
    // to now.
    std::string output() const { return vorl::test::read_file(output_); }
    bool says(const std::string &text) const { return output().find(text) != std::string::npos; }
    int times(const std::string &text) const {
        const std::string out = output();
        int n = 0;
        // The search resumes one character after the last hit, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
    bool wait_says(const std::string &text) const {
        return wait_until([&] { return says(text); });
    }
    // True once the program has ended on its own; its exit status then.
    bool exited() {
        int status = 0;
        // WNOHANG makes this a poll: waitpid returns 0 while the child runs. The child can be
        // reaped once, so the result is kept in exited_ and status_ for later calls.
        if (!exited_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // A death by signal is mapped as shells do it: SIGKILL, signal 9, gives 137 and cannot
            // be taken for a normal exit with 0 or 1.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exited_;
    }
    // Returns -1 when the program is still running as the wait runs out, a value no exit status
    // can have.
    int wait_exit() {
        return wait_until([&] { return exited(); }) ? status_ : -1;
    }
    // Threads of the process.
    int threads() const {
        // The kernel keeps one directory entry per thread under task; the test on the first
        // character drops "." and "..". A process that is gone has no such directory and counts 0.
        int n = 0;
        if (DIR *d = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str())) {
            while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }

  private:
    std::string output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

class OldWorker : public ::testing::Test {
  protected:
    // Also called again inside a test to get a fresh peer. The variables are cleared because
    // setenv in an earlier test or loop pass lasts for the life of this process and would be
    // inherited by the next program.
    void SetUp() override {
        setenv("VORL_DISPATCHER_CONFIG_MAIN", dir_.write("dispatcher.cnf", config()).c_str(), 1);
        for (const char *v : {"VORL_DISPATCHER_TAG", "VORL_DISPATCHER_DEBUG", "VORL_DISPATCHER_STACKSIZE"})
            unsetenv(v);
        peer_ = std::make_unique<vorl::test::MasterPeer>(vorl::test::process_installation().locks());
        VORL_REQUIRE_PEER(peer_->started(), "dispatcher master peer (/usr/bin/python3)");
    }
    // Called from SetUp and not from a constructor, so the override of a derived fixture takes
    // effect.
    virtual std::string config() const { return "[SERVICE=ECHO]\ndebug=0\n"; }

    // Starts the program and waits for its HELLO (the n-th).
    Program &start(std::vector<std::string> extra = {}, size_t hellos = 1) {
        std::vector<std::string> args = {vorl::test::process_installation().tailor_file()};
        args.insert(args.end(), extra.begin(), extra.end());
        // Each run gets an output file of its own, so says() cannot match text of an earlier run.
        // The new program is spawned before the assignment destroys, and so kills, the previous
        // one.
        program_ = std::make_unique<Program>(args, dir_.file("output-" + std::to_string(++runs_)));
        EXPECT_TRUE(peer_->wait_packets([&](const auto &p) { return hello_count(p) >= hellos; }))
            << program_->output();
        return *program_;
    }
    static size_t hello_count(const std::vector<master_packet> &packets) {
        size_t n = 0;
        for (const auto &p : packets) n += p.command() == HELLO;
        return n;
    }
    // (command, index) of the connection packets, sorted, once there are n.
    std::vector<std::pair<int, int32_t>> conn_packets(size_t n) {
        std::vector<std::pair<int, int32_t>> out;
        wait_until([&] {
            // The predicate runs repeatedly over the peer's full record, so the list starts empty
            // each time or packets would be counted twice.
            out.clear();
            for (const auto &p : peer_->packets())
                if (p.command() == CONN_ACCEPTED || p.command() == CONN_REFUSED || p.command() == CONN_FINISHED ||
                    p.command() == REHANDOFF)
                    out.emplace_back(p.command(), int_at(p.bytes, 3));
            return out.size() >= n;
        });
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are destroyed in reverse order: the program is killed first, then the peer goes, and
    // the directory with the configuration and output files goes last.
    TempDir dir_;
    std::unique_ptr<vorl::test::MasterPeer> peer_;
    std::unique_ptr<Program> program_;
    int runs_ = 0;
};

TEST_F(OldWorker, AnnouncesItselfAndReportsEachConnection) {
    // Must come before start(), as the child receives a copy of the environment when it is
    // spawned.
    setenv("VORL_DISPATCHER_TAG", "blue", 1);
    Program &program = start();
    const auto hello = peer_->packets()[0].bytes;
    // Two bytes and the command byte, two integers, then two strings of four characters, each with
    // its length byte in front: 21 bytes.
    ASSERT_EQ(hello.size(), 2u + 1 + 8 + 5 + 5);
    EXPECT_EQ(int_at(hello, 3), 0);
    EXPECT_EQ(int_at(hello, 7), program.pid());
    // The literals are split after the length byte because a hex escape takes in all hex digits
    // that follow: the "EC" of "ECHO" and the "b" of "blue" would become part of it.
    EXPECT_EQ(std::string(hello.begin() + 11, hello.end()), std::string("\x04" "ECHO" "\x04" "blue"));
    {
        Client first(peer_->port()), second(peer_->port());
        first.send("one\r\n");
        second.send("two\r\n");
        EXPECT_EQ(first.line(), "one\r\n");
        EXPECT_EQ(second.line(), "two\r\n");
        // The second connection is ended by the service, the first by its client closing at the
        // end of the block; both ways must produce a CONN_FINISHED.
        second.send("quit\r\n");
        EXPECT_EQ(second.rest(), "");
    }
    const std::vector<std::pair<int, int32_t>> expected = {
        {CONN_ACCEPTED, 1}, {CONN_ACCEPTED, 2}, {CONN_FINISHED, 1}, {CONN_FINISHED, 2}};
    EXPECT_EQ(conn_packets(4), expected);
}

TEST_F(OldWorker, TwoHundredConnectionsAtOnceAreEachJoined) {
    Program &program = start();
    // Threads may still be starting after the HELLO. A baseline taken too early would be too low,
    // and the count could never come back to it at the end.
    ASSERT_TRUE(wait_until([&] { return program.threads() >= 4; }));
    const int idle_threads = program.threads();
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Client>(peer_->port()));
        // All lines are sent before the first answer is read and all clients stay open, so the 200
        // connections overlap and their threads can be counted together.
        for (int i = 0; i < 200; ++i) clients[i]->send("n" + std::to_string(i) + "\r\n");
        for (int i = 0; i < 200; ++i) ASSERT_EQ(clients[i]->line(), "n" + std::to_string(i) + "\r\n") << i;
        EXPECT_GE(program.threads(), idle_threads + 200);
    }
    // 200 accepted and 200 finished packets make 400.
    const auto packets = conn_packets(400);
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](auto p) { return p.first == CONN_FINISHED; }), 200);
    // Polled, because a thread may still be on its way out when its CONN_FINISHED has already
    // reached the master.
    EXPECT_TRUE(wait_until([&] { return program.threads() == idle_threads; })) << program.threads();
    EXPECT_EQ(peer_->command("shutdown"), "ok");
    EXPECT_EQ(program.wait_exit(), 0);  // the count came down to 0
}

// SHUTDOWN, and a master that goes away, wait for the running
// connections; STOP ends the process while they run.
TEST_F(OldWorker, ShutdownWaitsForConnectionsAndStopDoesNot) {
    for (const std::string how : {"shutdown", "vanish", "stop"}) {
        SCOPED_TRACE(how);
        if (how != "shutdown") SetUp();  // a new peer, whose record starts empty
        Program &program = start();
        auto client = std::make_unique<Client>(peer_->port());
        client->send("before\r\n");
        ASSERT_EQ(client->line(), "before\r\n");
        if (how == "vanish")
            peer_->stop();
        else
            EXPECT_EQ(peer_->command(how), "ok");
        // The client is still connected here, so an exit with 0 shows that STOP did not wait for
        // it; the end of the process closes the socket and the client reads nothing more.
        if (how == "stop") {
            EXPECT_EQ(program.wait_exit(), 0);
            EXPECT_TRUE(program.says("state 36"));
            EXPECT_EQ(client->rest(), "");
            continue;
        }
        // Waiting for this state before sending makes sure the next line is answered during the
        // shutdown and not ahead of it.
        ASSERT_TRUE(program.wait_says("state 35")) << program.output();
        client->send("after\r\n");
        EXPECT_EQ(client->line(), "after\r\n");
        EXPECT_FALSE(program.exited());
        // Closing the client ends the last running connection, which is what the program was
        // waiting for.
        client.reset();
        EXPECT_EQ(program.wait_exit(), 0) << program.output();
    }
}

TEST_F(OldWorker, PacketAboveTheReadersBufferStartsTheShutdown) {
    Program &program = start();
    // The payload is written in hex, two digits to a byte, so 600 digits make a packet body of 300
    // bytes. The exit status of 0 shows that the oversized packet leads to an orderly shutdown.
    EXPECT_EQ(peer_->command("send " + std::to_string(CERT_PUBLIC) + " " + std::string(600, 'a')), "ok");
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_TRUE(program.says("state 35"));
}

TEST_F(OldWorker, WithoutAMasterTheProcessEndsWithStatusOne) {
    peer_->stop();  // its socket file stays, nobody listens
    // Built directly and not through start(), which would wait for a HELLO that cannot arrive.
    Program program({vorl::test::process_installation().tailor_file()}, dir_.file("alone"));
    EXPECT_EQ(program.wait_exit(), 1);
    EXPECT_TRUE(program.says("Connection to the Dispatcher failed")) << program.output();
}

TEST_F(OldWorker, RehandoffGivesTheConnectionBackAndItsSessionGoesOn) {
    Program &program = start();
    // The passes run one after the other, so connection 1 is handed back without a tag and
    // connection 2 with "green", and the record holds them in that order.
    for (const std::string tag : {"", "green"}) {
        Client client(peer_->port());
        client.send(tag.empty() ? "rehandoff\r\n" : "rehandoff " + tag + "\r\n");
        EXPECT_EQ(client.line(), "handing back\r\n");
        // The peer hands the socket over again: the next thread answers.
        client.send("still here\r\n");
        EXPECT_EQ(client.line(), "still here\r\n");
    }
    std::vector<master_packet> back;
    for (const auto &p : peer_->packets())
        if (p.command() == REHANDOFF) back.push_back(p);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].bytes.size(), 3u + 8);  // index and tag length 0
    EXPECT_EQ(int_at(back[0].bytes, 3), 1);
    EXPECT_EQ(int_at(back[0].bytes, 7), 0);
    // The tag's length stands at offset 7 and its text begins at 11, after the three header bytes
    // and two integers.
    EXPECT_EQ(int_at(back[1].bytes, 7), 5);
    EXPECT_EQ(std::string(back[1].bytes.begin() + 11, back[1].bytes.end()), "green");
    const std::string record = vorl::test::read_file(vorl::test::process_installation().locks() + "/.master-record");
    EXPECT_NE(record.find("rehandoff 1 1 - 1"), std::string::npos) << record;  // the socket came with it
    // The routine's frames were unwound; no CONN_FINISHED for a handed-back
    // connection until its second thread ends.
    EXPECT_TRUE(program.wait_says("unwound"));
    // A connection keeps its index when it is handed over again, so each index shows two
    // CONN_ACCEPTED, one REHANDOFF and one CONN_FINISHED: four packets for each of two
    // connections.
    const std::vector<std::pair<int, int32_t>> expected = {{CONN_ACCEPTED, 1}, {CONN_ACCEPTED, 1},
        {CONN_ACCEPTED, 2}, {CONN_ACCEPTED, 2}, {CONN_FINISHED, 1}, {CONN_FINISHED, 2}, {REHANDOFF, 1},
        {REHANDOFF, 2}};
    EXPECT_EQ(conn_packets(8), expected);
}

TEST_F(OldWorker, RehandoffOutsideAConnectionThreadIsFatal) {
    Program &program = start({"echo", "rehandoff-outside"});
    // The START packet is sent without a payload; it is what sets the program going towards the
    // faulty call.
    EXPECT_EQ(peer_->command("send " + std::to_string(START)), "ok");
    EXPECT_EQ(program.wait_exit(), 1);
    EXPECT_TRUE(program.says("dispatcher_rehandoff called outside a connection thread")) << program.output();
}

TEST_F(OldWorker, ConnectionThreadsTakeTheStackSizeOfTheEnvironment) {
    for (const std::string size : {"", "4194304"}) {
        if (size.empty())
            unsetenv("VORL_DISPATCHER_STACKSIZE");
        else
            setenv("VORL_DISPATCHER_STACKSIZE", size.c_str(), 1);
        start({}, runs_ + 1);
        Client client(peer_->port());
        client.send("stack\r\n");
        const std::string line = client.line();
        // With a start position of 0, rfind can match at the beginning alone, so this tests for a
        // prefix. It must be an ASSERT: the substr(6) below throws on a line shorter than six
        // characters.
        ASSERT_EQ(line.rfind("stack ", 0), 0u) << line;
        const long seen = std::stol(line.substr(6));
        if (size.empty()) {
            // The sizes are checked as bounds and not as exact values. Without the variable the
            // stack lies from 512000 up to, but not including, 1048576 bytes; 4194304 is well
            // above that range, so the two cases cannot be confused.
            EXPECT_GE(seen, 512000);
            EXPECT_LT(seen, 1 << 20);
        } else {
            EXPECT_GE(seen, 4194304);
        }
    }
}

// A stack beyond the address space: no connection thread can start, and
// each connection is refused, closed and taken off the count again.
TEST_F(OldWorker, ConnectionWhoseThreadCannotStartIsRefused) {
    // 2 to the power of 50 bytes is 1 PiB. The cast comes before the shift because a 32-bit int
    // cannot be shifted that far.
    setenv("VORL_DISPATCHER_STACKSIZE", std::to_string(size_t(1) << 50).c_str(), 1);
    Program &program = start();
    {
        Client client(peer_->port());
        EXPECT_EQ(client.rest(), "");
    }
    const std::vector<std::pair<int, int32_t>> expected = {{CONN_REFUSED, 1}};
    EXPECT_EQ(conn_packets(1), expected);
    EXPECT_TRUE(program.says("    Error creating thread, refusing connection")) << program.output();
    // A shutdown waits for running connections, so this exit also proves that the refused one is
    // no longer counted.
    EXPECT_EQ(peer_->command("shutdown"), "ok");
    EXPECT_EQ(program.wait_exit(), 0);
}

// The debug level: the service's option, overridden by
// VORL_DISPATCHER_DEBUG in hexadecimal.
class OldWorkerDebug : public OldWorker {
    // The file sets a general level and a different one in the service's section. The first case
    // below expects the effect of 8 without that of 0x20000, so the section's value replaces the
    // general one and is not combined with it.
    std::string config() const override { return "debug=0x20000\n[SERVICE=ECHO]\ndebug=8\n"; }
};

TEST_F(OldWorkerDebug, LevelFromTheFileOrTheEnvironment) {
    struct Case {
        const char *env;
        bool states, progress;
    } cases[] = {{nullptr, true, false}, {"20000", false, true}, {"20008", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(file)");
        if (c.env) setenv("VORL_DISPATCHER_DEBUG", c.env, 1);
        Program &program = start({}, runs_ + 1);
        EXPECT_EQ(peer_->command("send " + std::to_string(START)), "ok");
        // This text appears at each of the levels tried, so it marks the point where START has
        // been handled and the absence of a message below means something.
        ASSERT_TRUE(program.wait_says("state 33"));
        EXPECT_EQ(program.says("dispatcher_newstate: new state is START, was ??"), c.states) << program.output();
        EXPECT_EQ(program.says("    Packet is a START packet"), c.progress) << program.output();
    }
}

TEST_F(OldWorkerDebug, LogsAreClosedAtEachPeriod) {
    setenv("VORL_DISPATCHER_DEBUG", "20000", 1);
    Program &program = start();
    // Two closings are awaited, as one alone would not show that the housekeeper repeats them.
    EXPECT_TRUE(wait_until([&] { return program.times("dispatcher_housekeeper: closing log file") >= 2; }))
        << program.output();
}

// A traced connection's data and byte totals reach the master.
TEST_F(OldWorker, TracedConnectionSendsTraceAndStatistics) {
    start();
    // Set before the client connects, so that the connection is handed over as a traced one.
    ASSERT_EQ(peer_->command("mode trace"), "ok");
    {
        Client client(peer_->port());
        client.send("hello\r\n");
        EXPECT_EQ(client.line(), "hello\r\n");
    }
    std::string received, sent;
    // The value -1 stands for no statistics yet and cannot be mistaken for a total of 0 bytes.
    int32_t stats_read = -1, stats_sent = -1;
    EXPECT_TRUE(peer_->wait_packets([&](const auto &packets) {
        received.clear();
        sent.clear();
        for (const auto &p : packets) {
            const int c = p.command();
            // Trace data starts at offset 15, after the header and three integers. Data that comes
            // in several packets is joined in the order of the record, and the command number
            // decides which direction it belongs to.
            if (c >= TRACE_SENT && c <= TRACE_RECEIVED_CONT && p.bytes.size() >= 15 && int_at(p.bytes, 3) == 1)
                (c >= TRACE_RECEIVED ? received : sent).append(p.bytes.begin() + 15, p.bytes.end());
            // 19 bytes are the header and four integers, with the bytes read at offset 11 and the
            // bytes sent at 15. For "hello\r\n" both are 7.
            if (c == CONN_STATS && p.bytes.size() == 19 && int_at(p.bytes, 3) == 1) {
                stats_read = int_at(p.bytes, 11);
                stats_sent = int_at(p.bytes, 15);
            }
        }
        // The wait accepts totals above 7 so that it ends at once when they are too high; the
        // exact comparison follows outside.
        return stats_read >= 7 && stats_sent >= 7;
    }));
    EXPECT_EQ(received, "hello\r\n");
    EXPECT_EQ(sent, "hello\r\n");
    EXPECT_EQ(stats_read, 7);
    EXPECT_EQ(stats_sent, 7);
}

class OldWorkerTls : public OldWorker {
  protected:
    void SetUp() override {
        OldWorker::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        VORL_REQUIRE_PEER(!vorl::test::find_program("openssl").empty(), "openssl");
        VORL_REQUIRE_PEER(!vorl::test::find_program("gnutls-cli").empty(), "gnutls-cli (gnutls-bin)");
        // Has to follow the base SetUp, which clears this variable.
        setenv("VORL_DISPATCHER_DEBUG", "20000", 1);
    }
    // The "ok" is the peer's answer. Whether the program has taken in the pair is seen from its
    // output, which is why tests wait for a line there before they connect.
    void load(const std::string &cert, const std::string &key) {
        ASSERT_EQ(peer_->command("cert " + cert + " " + key), "ok");
    }
    // The protocol is fixed at TLS 1.2 because the cipher list does not govern TLS 1.3 suites.
    // Without -quiet, openssl prints the session details, among them the "Cipher is" line, and
    // -ign_eof keeps it connected after its input ends.
    std::string tls12(const std::string &line) {
        return vorl::test::tls_client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(peer_->port()),
                                       "-tls1_2", "-ign_eof"},
                                      line);
    }
    // Having two pairs lets a test combine the certificate of one with the key of the other.
    Certificates certs_{"first", "second"};
};

TEST_F(OldWorkerTls, RoutineRunsOverTlsForEitherClient) {
    Program &program = start();
    load(certs_.cert("first"), certs_.key("first"));
    ASSERT_EQ(peer_->command("ciphers ECDHE-RSA-AES128-GCM-SHA256"), "ok");
    ASSERT_EQ(peer_->command("mode tls"), "ok");
    ASSERT_TRUE(program.wait_says("TLS cipher suite: ECDHE-RSA-AES128-GCM-SHA256"));
    // The "quit" makes the service close the connection, so the client returns at once and does
    // not use up its 20 seconds.
    const std::string out = tls12("ping\r\nquit\r\n");
    EXPECT_NE(out.find("Cipher is ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << out;
    EXPECT_NE(out.find("ping\r\n"), std::string::npos) << out;
    EXPECT_TRUE(program.wait_says("Connection accepted using ECDHE-RSA-AES128-GCM-SHA256 (")) << program.output();
    // Called directly because the gnutls_cli() helper sends "ping" without the "quit" that ends
    // the connection.
    const std::string gnutls = vorl::test::tls_client(
        {"gnutls-cli", "--insecure", "--port", std::to_string(peer_->port()), "127.0.0.1"}, "ping\r\nquit\r\n");
    EXPECT_NE(gnutls.find("ping\r\n"), std::string::npos) << gnutls;
    EXPECT_EQ(conn_packets(4).size(), 4u);
}

TEST_F(OldWorkerTls, TooFewBitsGetTheRejectTextAndTheConnectionCloses) {
    Program &program = start();
    load(certs_.cert("first"), certs_.key("first"));
    ASSERT_EQ(peer_->command("ciphers ECDHE-RSA-AES128-GCM-SHA256"), "ok");
    // The cipher negotiated has 128 bits, so a minimum of 129 is the lowest that refuses it.
    ASSERT_EQ(peer_->command("bits 129"), "ok");
    ASSERT_EQ(peer_->command("rejmsg 554 Cipher too weak"), "ok");
    ASSERT_EQ(peer_->command("mode tls"), "ok");
    // The reject text is the last of the TLS settings sent, so once it is logged the certificate,
    // ciphers and minimum before it have been read too.
    ASSERT_TRUE(program.wait_says("TLS minimum bit reject msg: \"554 Cipher too weak\""));
    const std::string out = tls12("ping\r\n");
    EXPECT_NE(out.find("554 Cipher too weak\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ping\r\n"), std::string::npos) << out;
    EXPECT_TRUE(program.wait_says("Connection rejected for too few bits (min 129)")) << program.output();
    // The bits are known after the handshake, when the connection has already been accepted; the
    // rejection therefore shows as accepted and finished, not as CONN_REFUSED.
    const std::vector<std::pair<int, int32_t>> expected = {{CONN_ACCEPTED, 1}, {CONN_FINISHED, 1}};
    EXPECT_EQ(conn_packets(2), expected);
}

TEST_F(OldWorkerTls, APairThatDoesNotLoadIsReported) {
    Program &program = start();
    load(certs_.cert("first"), certs_.key("second"));
    ASSERT_EQ(peer_->command("mode tls"), "ok");
    // The wait puts the client's attempt after the failed load, so the absence of an echo below is
    // not a matter of timing.
    EXPECT_TRUE(program.wait_says("Certificate not loaded: " + certs_.cert("first") + "," + certs_.key("second")))
        << program.output();
    EXPECT_EQ(vorl::test::s_client(peer_->port()).find("ping\r\n"), std::string::npos);
}

TEST_F(OldWorkerTls, FailedTlsSetUpDisablesTlsAndRefusesTlsConnections) {
    Program &program = start({"echo", "no-tls"});
    load(certs_.cert("first"), certs_.key("first"));
    ASSERT_TRUE(program.wait_says("TLS functionality disabled")) << program.output();
    ASSERT_EQ(peer_->command("mode tls"), "ok");
    {
        Client refused(peer_->port());
        // The client speaks no TLS and sends nothing: the connection is closed without a byte.
        EXPECT_EQ(refused.rest(), "");
    }
    EXPECT_TRUE(program.wait_says("Cannot handle TLS connection without TLS functionality"));
    ASSERT_EQ(peer_->command("mode plain"), "ok");
    {
        Client plain(peer_->port());
        plain.send("plain\r\n");
        EXPECT_EQ(plain.line(), "plain\r\n");
    }
    // Further TLS settings are ignored.
    load(certs_.cert("first"), certs_.key("first"));
    // START serves as a marker: when its state is reached, the pair sent before it has been read,
    // and the count of 1 below comes from the first load.
    ASSERT_EQ(peer_->command("send " + std::to_string(START)), "ok");
    ASSERT_TRUE(program.wait_says("state 33"));
    EXPECT_EQ(program.times("Public certificate"), 1) << program.output();
    // A connection refused for want of TLS is reported as refused and also as finished, unlike an
    // accepted one, which has CONN_ACCEPTED in place of CONN_REFUSED.
    const std::vector<std::pair<int, int32_t>> expected = {
        {CONN_ACCEPTED, 2}, {CONN_REFUSED, 1}, {CONN_FINISHED, 1}, {CONN_FINISHED, 2}};
    EXPECT_EQ(conn_packets(4), expected);
}

// The identity calls, in this process.
TEST(OldWorkerIdentity, WhoamiTakesTheEnvironmentCutToTheBuffers) {
    unsetenv("VORL_DISPATCHER_SERVICE");
    unsetenv("VORL_DISPATCHER_PARAMETER");
    // Four spare bytes behind each buffer, filled with a known character, reveal a write past the
    // documented size.
    char service[DISPATCHER_OLD_SERVICE_SIZE + 4], parameter[DISPATCHER_OLD_PARAMETER_SIZE + 4];
    std::memset(service, 'x', sizeof service);
    std::strcpy(parameter, "as it was");
    dispatcher_whoami("own-name", service, parameter);
    EXPECT_STREQ(service, "own-name");
    EXPECT_STREQ(parameter, "as it was");

    setenv("VORL_DISPATCHER_SERVICE", std::string(40, 's').c_str(), 1);
    setenv("VORL_DISPATCHER_PARAMETER", std::string(400, 'p').c_str(), 1);
    std::memset(service, 'x', sizeof service);
    std::memset(parameter, 'x', sizeof parameter);
    dispatcher_whoami("own-name", service, parameter);
    // The 16 bytes hold 15 characters and the terminator, and the 256 of the parameter hold 255.
    // As the buffers were filled with 'x', a string left unterminated would compare as longer.
    EXPECT_EQ(std::string(service), std::string(15, 's'));
    EXPECT_EQ(std::string(parameter), std::string(255, 'p'));
    EXPECT_EQ(service[DISPATCHER_OLD_SERVICE_SIZE], 'x');  // nothing beyond the 16 bytes
    EXPECT_EQ(parameter[DISPATCHER_OLD_PARAMETER_SIZE], 'x');

    char small[6] = "-----", tiny[4] = "abc";
    dispatcher_whoami_safe("own-name", small, sizeof small, tiny, 0);
    EXPECT_STREQ(small, "sssss");
    EXPECT_STREQ(tiny, "abc");  // a size of 0 leaves it
    // A null service buffer is passed over in spite of its size of 10, and the parameter is still
    // filled: four bytes take "ppp" and the terminator.
    dispatcher_whoami_safe("own-name", nullptr, 10, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "ppp");
}

// The first call settles the tag for the life of the process, cut to 63 characters; the later
// change of the variable has no effect.
TEST(OldWorkerIdentity, TagIsReadOnceAndCut) {
    setenv("VORL_DISPATCHER_TAG", std::string(100, 't').c_str(), 1);
    EXPECT_EQ(std::string(dispatcher_mytag()), std::string(63, 't'));
    setenv("VORL_DISPATCHER_TAG", "later", 1);
    EXPECT_EQ(std::string(dispatcher_mytag()), std::string(63, 't'));
}

// Holds in a process where dispatcher_mytag() has not been called with a tag set, because the
// first answer is kept.
TEST(OldWorkerIdentity, TagIsEmptyWithoutTheVariable) {
    unsetenv("VORL_DISPATCHER_TAG");
    EXPECT_STREQ(dispatcher_mytag(), "");
}

}  // namespace
