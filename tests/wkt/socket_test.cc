// socket_test.cc - the socket layer's contexts, waits, reads and writes
// over socketpairs, pipes and loopback peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testkit.h"
#include "vorl/wkt_socket.h"

namespace {

using vorl::test::wait_until;

bool nonblocking(int sd) { return (fcntl(sd, F_GETFL) & O_NONBLOCK) != 0; }

// A socketpair whose first end the layer adopts; both ends closed at the end.
struct Pair {
    // -1 marks an end that is already closed, which the destructor then leaves alone.
    int ours = -1, theirs = -1;
    explicit Pair(int type = SOCK_STREAM) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
        // Adoption resets the descriptor's context entry, makes it non-blocking and returns the
        // same number. The other end stays an ordinary blocking descriptor that the tests use with
        // plain system calls.
        ours = wkt_assign(sv[0]);
        theirs = sv[1];
    }
    ~Pair() {
        // A test that closes ours itself must set it to -1, or this would close the number a
        // second time, when it may already belong to something else.
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
    void close_theirs() {
        close(theirs);
        theirs = -1;
    }
};

// The numbers need not be open descriptors: an entry belongs to the number alone. The expected
// values hold as long as nothing has used these entries earlier in the process.
TEST(SocketContext, EveryDescriptorHasAStableEntryInTheResetState) {
    EXPECT_EQ(wkt_context(-1), nullptr);
    for (int sd : {0, 1023, 1024, 1500, 70000, 0x7fffffff}) {
        WKT_CONTEXT *c = wkt_context(sd);
        ASSERT_NE(c, nullptr) << sd;
        EXPECT_EQ(c->disp_conn, -1) << sd;
        EXPECT_EQ(c->timeout, 0u);
        EXPECT_EQ(c->use_tls, 0);
        EXPECT_EQ(c->ssl, nullptr);
        EXPECT_EQ(c->tls_peeklen, 0);
        // Marks the entry with its own number. If two numbers shared an entry, the later one would
        // find the earlier mark instead of 0; 1500 is read back at the end to show that 70000 and
        // the largest int did not overwrite it.
        c->timeout = static_cast<uint32_t>(sd);
        EXPECT_EQ(wkt_context(sd), c);
    }
    EXPECT_NE(wkt_context(1023), wkt_context(1024));
    EXPECT_EQ(wkt_context(1500)->timeout, 1500u);
}

TEST(SocketContext, AdoptingResetsTheEntryAndTracingNeedsADispatcherConnection) {
    Pair p;
    // The pointer is kept across the second adoption below, which must reset the entry in place
    // and not replace it.
    WKT_CONTEXT *c = wkt_context(p.ours);
    c->timeout = 9;
    c->bytes_read = 5;
    wkt_assign(p.ours);
    EXPECT_EQ(c->timeout, 0u);
    EXPECT_EQ(c->bytes_read, 0u);
    EXPECT_TRUE(nonblocking(p.ours));
    // The call returns the entry in any case, but turns tracing on only when a dispatcher
    // connection is set: with disp_conn at -1 trace stays 0, and after connection 3 is stored the
    // same call makes it 1.
    EXPECT_EQ(wkt_set_trace(p.ours), c);
    EXPECT_EQ(c->trace, 0);
    wkt_set_dispatcher(p.ours, 3);
    wkt_set_trace(p.ours);
    EXPECT_EQ(c->trace, 1);
    EXPECT_EQ(wkt_is_tls(p.ours), 0);
    EXPECT_EQ(wkt_set_blocking(p.ours), 0);
    EXPECT_FALSE(nonblocking(p.ours));
}

TEST(SocketRead, ATimeOutGivesETIMEDOUTAfterItsTime) {
    Pair p;
    wkt_set_timeout(p.ours, 1);
    char b[8];
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(wkt_recv(p.ours, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Only the lower bound is checked, with 50 ms of slack under the full second, so a slow
    // machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
}

// The system call a thread is blocked in: its number and first arguments
// (/proc/self/task/TID/syscall).
std::vector<std::string> blocked_call(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

TEST(SocketRead, NoTimeOutWaitsInPollWithoutLimitUntilDataComes) {
    Pair p;
    // Written by the reader and polled by the main thread, hence atomic; 0 means the reader has
    // not started. The plain variables got and b are looked at only after the join.
    std::atomic<pid_t> tid{0};
    ssize_t got = 0;
    char b[16] = {};
    std::thread reader([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        got = wkt_recv(p.ours, b, sizeof b, 0);
    });
    // poll(fds, 1, -1), or ppoll(fds, 1, NULL, ...).
    auto in_unlimited_poll = [&] {
        if (tid == 0) return false;
        const auto w = blocked_call(tid);
        // While the thread is running the file holds the single word "running", so there may be no
        // argument to look at. Otherwise w[0] is the call's number and w[3] its third argument.
        if (w.size() < 4) return false;
        // The -1 given to poll is an int, so its register may show 32 or 64 set bits. For ppoll
        // the third argument is a pointer, and null means no limit.
        return (w[0] == std::to_string(SYS_poll) && (w[3] == "0xffffffff" || w[3] == "0xffffffffffffffff")) ||
               (w[0] == std::to_string(SYS_ppoll) && w[3] == "0x0");
    };
    // The data is written only once the reader is seen waiting; written earlier, it could be read
    // without any wait and the test would prove nothing.
    EXPECT_TRUE(wait_until(in_unlimited_poll));
    ASSERT_EQ(write(p.theirs, "late", 4), 4);
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_STREQ(b, "late");
}

TEST(SocketRead, APeerThatClosedGivesEndOfStreamAfterItsLastBytes) {
    Pair p;
    wkt_set_timeout(p.ours, 5);
    ASSERT_EQ(write(p.theirs, "last words", 10), 10);
    p.close_theirs();
    char b[32] = {};
    EXPECT_EQ(wkt_recv(p.ours, b, sizeof b, 0), 10);
    EXPECT_STREQ(b, "last words");
    // The second read finds the stream at its end and returns 0, not an error, and adds nothing to
    // the count of 10.
    EXPECT_EQ(wkt_recv(p.ours, b, sizeof b, 0), 0);
    EXPECT_EQ(wkt_context(p.ours)->bytes_read, 10u);
}

TEST(SocketRead, AHangUpKeepsUnreadDataAndIsECONNABORTEDOnlyWhenNothingIsLeft) {
    // A pipe whose writer is gone reports POLLHUP, beside POLLIN while
    // bytes are left.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The layer adopts a pipe end as well as a socket. Since recv(2) refuses a pipe, a read
    // without flags has to reach the system some other way.
    const int rd = wkt_assign(fds[0]);
    wkt_set_timeout(rd, 5);
    ASSERT_EQ(write(fds[1], "tail", 4), 4);
    // Closed before the first read, so that read sees data and hang-up together and must prefer
    // the data. The second sees the hang-up alone, and gives ECONNABORTED where a plain read would
    // return 0.
    close(fds[1]);
    char b[16] = {};
    EXPECT_EQ(wkt_recv(rd, b, sizeof b, 0), 4);
    EXPECT_STREQ(b, "tail");
    errno = 0;
    EXPECT_EQ(wkt_recv(rd, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ECONNABORTED);
    close(rd);
}

TEST(SocketRead, ThePlainFlagNeverReachesTheSystem) {
    Pair p;
    ASSERT_EQ(write(p.theirs, "peek", 4), 4);
    char b[8] = {};
    EXPECT_EQ(wkt_recv(p.ours, b, sizeof b, MSG_PEEK | WKT_FLAG_PLAIN), 4);
    // Cleared so that the text checked below can only come from the second read, which finds the
    // four bytes the peek left in place.
    memset(b, 0, sizeof b);
    EXPECT_EQ(wkt_recv(p.ours, b, sizeof b, WKT_FLAG_PLAIN), 4);
    EXPECT_STREQ(b, "peek");
    // Only a consuming read counts twice; a peek counts as it reads.
    EXPECT_EQ(wkt_context(p.ours)->bytes_read, 8u);
}

TEST(SocketRead, TryReadTellsWaitingDataAndEndOfStream) {
    Pair p;
    EXPECT_EQ(wkt_tryread(p.ours), 0);
    ASSERT_EQ(write(p.theirs, "x", 1), 1);
    EXPECT_EQ(wkt_tryread(p.ours), 1);
    char b;
    ASSERT_EQ(wkt_recv(p.ours, &b, 1, 0), 1);
    p.close_theirs();
    // 1 means that a read would not wait, not that bytes are there: after the peer's close the
    // read would return 0. A bad descriptor gives -1.
    EXPECT_EQ(wkt_tryread(p.ours), 1);
    EXPECT_EQ(wkt_tryread(-1), -1);
}

TEST(SocketRead, ABadDescriptorFailsWithEBADF) {
    char b[4];
    errno = 0;
    EXPECT_EQ(wkt_recv(-1, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(wkt_send(-1, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SocketWrite, ALongBufferGoesOutInPiecesOf1024) {
    // A packet socket keeps each write whole, so the peer sees the pieces.
    Pair p(SOCK_SEQPACKET);
    std::string data(3000, '\0');
    // The pattern repeats every 26 bytes and 1024 is no multiple of 26, so the second piece starts
    // with 'k' and pieces in the wrong order would not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(wkt_send(p.ours, data.data(), data.size(), 0), 3000);
    std::string seen;
    std::vector<ssize_t> pieces;
    // Reads just the three expected pieces, 1024 + 1024 + 952 = 3000; a fourth recv would block,
    // since this end is a blocking one.
    for (int i = 0; i < 3; ++i) {
        char b[4096];
        const ssize_t n = recv(p.theirs, b, sizeof b, 0);
        pieces.push_back(n);
        if (n > 0) seen.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(pieces, (std::vector<ssize_t>{1024, 1024, 952}));
    EXPECT_EQ(seen, data);
    EXPECT_EQ(wkt_context(p.ours)->bytes_sent, 3000u);
    EXPECT_EQ(wkt_send(p.ours, data.data(), 0, 0), 0);
}

TEST(SocketWrite, EachFurtherPieceWaitsForRoomFirst) {
    // The system's own trace of the case above, run in a child.
    const std::string strace = vorl::test::find_program("strace");
    if (strace.empty()) {
        // A continuous integration run must not lose this check unnoticed, so there a missing
        // strace is a failure; elsewhere the test is skipped.
        if (vorl::test::in_ci()) FAIL() << "strace is missing";
        GTEST_SKIP() << "strace is missing";
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink does not end the text with a zero byte, which is why one byte of the buffer was
    // held back.
    self[n] = '\0';
    const std::string log = "/tmp/vorl-wkt-strace-" + std::to_string(getpid());
    // Runs this same program with a filter that names the test above, so the two must be renamed
    // together: with no test matched the trace would hold no calls of the socket.
    vorl::test::shell_line(strace + " -f -e trace=write,sendto,poll -o " + log + " " + self +
                           " --gtest_filter=SocketWrite.ALongBufferGoesOutInPiecesOf1024 >/dev/null 2>&1");
    // The calls on the socket, whose descriptor is that of the first
    // write of 1024 bytes (the sanitizers write on descriptors of their own).
    std::ifstream in(log);
    std::vector<std::pair<std::string, std::string>> seen;
    // With -f and -o each traced line starts with the process number. The groups capture the
    // descriptor and the call's result.
    const std::regex write_call(R"(^\d+ +(?:write|sendto)\(([0-9]+), .*\) = (-?[0-9]+))");
    const std::regex poll_call(R"(^\d+ +poll\(\[\{fd=([0-9]+), events=(\w+)\}\])");
    std::string fd;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, write_call)) {
            seen.emplace_back(m[1], "write " + m[2].str());
            // The first call that wrote 1024 bytes tells which descriptor is the socket.
            if (fd.empty() && m[2] == "1024") fd = m[1];
        } else if (std::regex_search(line, m, poll_call)) {
            seen.emplace_back(m[1], "poll " + m[2].str());
        }
    }
    std::vector<std::string> calls;
    // The calls are picked out after the whole log is read, so a poll on the socket before its
    // first write would show up here as well. None is expected: the first piece goes out without
    // waiting.
    for (const auto &[on, what] : seen)
        if (on == fd) calls.push_back(what);
    unlink(log.c_str());
    EXPECT_EQ(calls, (std::vector<std::string>{"write 1024", "poll POLLOUT", "write 1024", "poll POLLOUT",
                                               "write 952"}));
}

TEST(SocketWrite, APeerThatReadsNothingTimesOutAndTheBytesThatWentOutCount) {
    Pair p;
    wkt_set_timeout(p.ours, 1);
    // 4 MiB, more than a socketpair normally buffers, so the send gets stuck part of the way
    // through.
    const std::string data(4 << 20, 'z');
    errno = 0;
    EXPECT_EQ(wkt_send(p.ours, data.data(), data.size(), 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    int queued = 0;
    ASSERT_EQ(ioctl(p.theirs, FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0);
    // The call returned -1 although a part was delivered. FIONREAD gives the unread bytes at the
    // peer's end, and the entry's count must agree with it, as it is the caller's way to learn how
    // much went out.
    EXPECT_EQ(wkt_context(p.ours)->bytes_sent, static_cast<uint32_t>(queued));
}

TEST(SocketWrite, AClosedPeerFailsWithEPIPEAndNoSignal) {
    Pair p;
    p.close_theirs();
    errno = 0;
    // A SIGPIPE with its default action would end the whole test program here, so getting as far
    // as the errno check shows that no signal killed it.
    EXPECT_EQ(wkt_send(p.ours, "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(SocketClose, ShutdownEndsTheWritingSideAndCloseLeavesTheEntry) {
    Pair p;
    wkt_set_timeout(p.ours, 7);
    // Only the writing direction ends: the peer reads end of stream, yet its "ok" still arrives at
    // our end.
    EXPECT_EQ(wkt_shutdown(p.ours, SHUT_WR), 0);
    char b[4];
    EXPECT_EQ(read(p.theirs, b, sizeof b), 0);
    ASSERT_EQ(write(p.theirs, "ok", 2), 2);
    EXPECT_EQ(wkt_recv(p.ours, b, sizeof b, 0), 2);
    // The number is kept apart because p.ours becomes -1, which stops the destructor from closing
    // it again.
    const int sd = p.ours;
    EXPECT_EQ(wkt_close(sd), 0);
    p.ours = -1;
    // The entry outlives the descriptor, with its time-out and counts still readable. It is
    // adoption that resets it for the next user of the number.
    EXPECT_EQ(wkt_context(sd)->timeout, 7u);
    EXPECT_EQ(wkt_context(sd)->bytes_read, 2u);
}

TEST(SocketHighDescriptor, ADescriptorNumbered1500IsServed) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // An unprivileged process cannot go beyond its hard limit, so the test gives up if 2000 is out
    // of reach.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 2000) GTEST_SKIP() << "hard limit " << rl.rlim_max;
    // The soft limit applies to the whole process and is not put back afterwards.
    rl.rlim_cur = 2000;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    Pair p;
    // 1500 becomes a second descriptor of the same socket. It has a context entry of its own, so
    // it needs its own adoption and time-out.
    ASSERT_EQ(dup2(p.ours, 1500), 1500);
    ASSERT_EQ(wkt_assign(1500), 1500);
    wkt_set_timeout(1500, 1);
    char b[8] = {};
    errno = 0;
    // Nothing has been written yet, so the layer must really wait on the number. An fd_set of
    // select ends at 1023, which makes 1500 a test of the waiting itself.
    EXPECT_EQ(wkt_recv(1500, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(write(p.theirs, "hi", 2), 2);
    EXPECT_EQ(wkt_recv(1500, b, sizeof b, 0), 2);
    EXPECT_EQ(wkt_send(1500, "back", 4, 0), 4);
    EXPECT_EQ(read(p.theirs, b, sizeof b), 4);
    EXPECT_EQ(wkt_context(1500)->bytes_sent, 4u);
    // Closes just the duplicate; the pair's destructor closes the original.
    EXPECT_EQ(wkt_close(1500), 0);
}

TEST(SocketMessages, ADescriptorPassesThroughSendmsgAndRecvmsg) {
    Pair p;
    int passed[2];
    ASSERT_EQ(pipe(passed), 0);
    char byte = 'D';
    // A stream socket needs at least one byte of ordinary data to carry the descriptor along.
    struct iovec iov = {&byte, 1};
    // Aligned because the bytes are accessed as a cmsghdr. CMSG_SPACE counts the padding after the
    // data, while CMSG_LEN, used for the header's own length, does not.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &passed[0], sizeof(int));
    ASSERT_EQ(sendmsg(p.theirs, &m, 0), 1);

    char got = 0;
    struct iovec in_iov = {&got, 1};
    alignas(struct cmsghdr) char in_control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr in = {};
    in.msg_iov = &in_iov;
    in.msg_iovlen = 1;
    in.msg_control = in_control;
    // Holds the room available before the call, and the length received after it.
    in.msg_controllen = sizeof in_control;
    ASSERT_EQ(wkt_recvmsg(p.ours, &in, 0), 1);
    EXPECT_EQ(got, 'D');
    int fd = -1;
    memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&in)), sizeof fd);
    // The kernel installs a new descriptor for the same pipe end. The byte written to passed[1]
    // and read from fd proves that they are connected.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(passed[1], "q", 1), 1);
    char q = 0;
    EXPECT_EQ(read(fd, &q, 1), 1);
    EXPECT_EQ(q, 'q');
    close(fd);
    close(passed[0]);
    close(passed[1]);
}

TEST(SocketInet, DottedTextReadsAsTheSystemsOwnShortFormsDoNot) {
    struct Case {
        const char *text;
        const char *dotted;
    };
    for (const Case &c : {Case{"10.1", "10.1.0.0"}, Case{"192.168.7.9", "192.168.7.9"}, Case{"127", "127.0.0.0"},
                          Case{"256.257.1.2", "0.1.1.2"}, Case{"1.2.3.4.5", "1.2.3.4"}, Case{"10..1", "10.0.0.0"},
                          Case{"", "0.0.0.0"}, Case{"8.8.8.8 junk", "8.8.8.8"}}) {
        struct in_addr a;
        a.s_addr = wkt_inet_addr(c.text);
        // Room for the longest text, 15 characters, and its zero byte.
        char b[16];
        EXPECT_STREQ(wkt_inet_ntoa(a, b), c.dotted) << c.text;
        EXPECT_STREQ(b, c.dotted);
    }
    // All ones is a proper result here, so a caller cannot take this value as a sign of bad text.
    EXPECT_EQ(wkt_inet_addr("255.255.255.255"), 0xffffffffu);
    EXPECT_EQ(wkt_inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
}

TEST(SocketInet, TwoTextsLiveInTheirOwnBuffers) {
    struct in_addr a, b;
    a.s_addr = inet_addr("1.2.3.4");
    b.s_addr = inet_addr("200.100.50.25");
    char ba[16], bb[16];
    const char *ta = wkt_inet_ntoa(a, ba);
    // Converted before the first text is looked at: with one shared static buffer, as the system's
    // inet_ntoa has, this call would overwrite it.
    const char *tb = wkt_inet_ntoa(b, bb);
    EXPECT_EQ(ta, ba);
    EXPECT_STREQ(ta, "1.2.3.4");
    EXPECT_STREQ(tb, "200.100.50.25");
}

}  // namespace
