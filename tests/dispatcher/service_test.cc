// The dispatcher service interface: the service record's setters, getters
// and error texts, and the read loop against the test master
// (tests/peers/dispatcher_master.py): connections served by a handler,
// shutdown draining, a master that dies.
#include <stdlib.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "api/seams.h"
#include "dispatcher/worker_fixture.h"
#include "vorl/dispatcher.h"

namespace {

struct Service {
    DISPATCHER_Service_t *s = nullptr;
    Service() { EXPECT_EQ(DISPATCHER_init(&s), DISPATCHER_SUCCESS); }
    ~Service() { DISPATCHER_free(s); }
};

TEST(DispatcherService, NamesAndParametersAreCutAndReported) {
    setenv("VORL_DISPATCHER_PARAMETER", "abcdefghijklmnopqrst", 1);
    setenv("VORL_DISPATCHER_SERVICE", "from-the-environment", 1);
    Service service;
    char buffer[300];
    ASSERT_EQ(DISPATCHER_get_service(service.s, buffer, sizeof buffer), DISPATCHER_SUCCESS);
    EXPECT_STREQ(buffer, "from-the-enviro");  // 15 characters, kept as given

    struct Case {
        const char *name;
        int status;
        const char *stored;
    } cases[] = {
        {"smtp", DISPATCHER_SUCCESS, "SMTP"},
        {"abcdefghijklmnopqr", DISPATCHER_TRUNCATED, "ABCDEFGHIJKLMNO"},
        {"", DISPATCHER_BADARG, "ABCDEFGHIJKLMNO"},
        {nullptr, DISPATCHER_BADARG, "ABCDEFGHIJKLMNO"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DISPATCHER_set_service(service.s, c.name), c.status) << (c.name ? c.name : "(null)");
        ASSERT_EQ(DISPATCHER_get_service(service.s, buffer, sizeof buffer), DISPATCHER_SUCCESS);
        EXPECT_STREQ(buffer, c.stored);
    }

    EXPECT_EQ(DISPATCHER_get_parameter(service.s, buffer, 10), DISPATCHER_TRUNCATED);
    EXPECT_STREQ(buffer, "abcdefghi");
    EXPECT_EQ(DISPATCHER_get_parameter(service.s, buffer, 21), DISPATCHER_SUCCESS);
    EXPECT_STREQ(buffer, "abcdefghijklmnopqrst");
    EXPECT_EQ(DISPATCHER_get_parameter(service.s, buffer, 0), DISPATCHER_BADARG);
    EXPECT_EQ(DISPATCHER_get_parameter(nullptr, buffer, 10), DISPATCHER_BADARG);
    EXPECT_EQ(DISPATCHER_get_service(service.s, nullptr, 10), DISPATCHER_BADARG);
}

TEST(DispatcherService, StackSizeFromTheEnvironmentOnlyRaisesTheDefault) {
    size_t plain = 0;
    {
        unsetenv("VORL_DISPATCHER_STACKSIZE");
        Service service;
        ASSERT_EQ(DISPATCHER_get_stacksize(service.s, &plain), DISPATCHER_SUCCESS);
        ASSERT_GT(plain, 65536u);
    }
    struct Case {
        std::string value;
        size_t expected;
    } cases[] = {
        {"65536", plain},
        {std::to_string(plain * 2), plain * 2},
        {"lots", plain},
    };
    for (const Case &c : cases) {
        setenv("VORL_DISPATCHER_STACKSIZE", c.value.c_str(), 1);
        Service service;
        size_t size = 0;
        ASSERT_EQ(DISPATCHER_get_stacksize(service.s, &size), DISPATCHER_SUCCESS);
        EXPECT_EQ(size, c.expected) << c.value;
    }
    unsetenv("VORL_DISPATCHER_STACKSIZE");
    Service service;
    EXPECT_EQ(DISPATCHER_set_stacksize(service.s, 1 << 20), DISPATCHER_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(DISPATCHER_get_stacksize(service.s, &size), DISPATCHER_SUCCESS);
    EXPECT_EQ(size, 1u << 20);
    EXPECT_EQ(DISPATCHER_set_stacksize(service.s, 16), DISPATCHER_INTERNAL);  // below the system's minimum
    EXPECT_EQ(DISPATCHER_get_stacksize(service.s, nullptr), DISPATCHER_BADARG);
}

void no_handler(DISPATCHER_Conn_t *) {}
void no_warning(DISPATCHER_Service_t *) {}

TEST(DispatcherService, ArgumentsAndCallingOrder) {
    EXPECT_EQ(DISPATCHER_init(nullptr), DISPATCHER_BADARG);
    EXPECT_EQ(DISPATCHER_free(nullptr), DISPATCHER_BADARG);
    EXPECT_EQ(DISPATCHER_run(nullptr), DISPATCHER_BADARG);
    EXPECT_EQ(DISPATCHER_set_handler_cb(nullptr, no_handler), DISPATCHER_BADARG);
    Service service;
    EXPECT_EQ(DISPATCHER_set_handler_cb(service.s, nullptr), DISPATCHER_BADARG);
    EXPECT_EQ(DISPATCHER_set_shutdown_cb(service.s, nullptr), DISPATCHER_SUCCESS);

    // Once run has started (here: the state it leaves), every setter is
    // out of sequence, and so is a second run.
    service.s->State = DISPATCHER_STATE_FINISHED;
    EXPECT_EQ(DISPATCHER_set_service(service.s, "smtp"), DISPATCHER_SEQUENCE);
    EXPECT_EQ(DISPATCHER_set_stacksize(service.s, 1 << 20), DISPATCHER_SEQUENCE);
    EXPECT_EQ(DISPATCHER_set_shutdown_cb(service.s, no_warning), DISPATCHER_SEQUENCE);
    EXPECT_EQ(DISPATCHER_set_handler_cb(service.s, no_handler), DISPATCHER_SEQUENCE);
    service.s->Handler = no_handler;
    EXPECT_EQ(DISPATCHER_run(service.s), DISPATCHER_SEQUENCE);
}

TEST(DispatcherService, ConnectionCallsWithoutAConnectionGiveEbadf) {
    char byte;
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    auto *sa = reinterpret_cast<struct sockaddr *>(&address);
    const long results[] = {
        DISPATCHER_get_socket(nullptr),
        DISPATCHER_read(nullptr, &byte, 1),
        DISPATCHER_peek(nullptr, &byte, 1),
        DISPATCHER_write(nullptr, &byte, 1),
        DISPATCHER_getsockname(nullptr, sa, &length),
        DISPATCHER_getpeername(nullptr, sa, &length),
    };
    for (long r : results) EXPECT_EQ(r, -1);
    errno = 0;
    DISPATCHER_write(nullptr, &byte, 1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(DISPATCHER_conn_index(nullptr), -1);
}

std::atomic<int> logs_closed{0};

boolean count_close() {
    ++logs_closed;
    return TRUE;
}

TEST(DispatcherService, LogsAreClosedAtEachPeriod) {
    vorl::close_logs = count_close;
    Service service;
    EXPECT_TRUE(vorl::test::wait_until([] { return logs_closed >= 2; }, std::chrono::seconds(5)));
}

TEST(DispatcherService, ErrorTexts) {
    const char *texts[] = {
        "No error",
        "Bad argument to Dispatcher API",
        "Failed to initialize VORL",
        "Internal error within the Dispatcher API",
        "Failed to connect to the Dispatcher",
        "Data truncated in order to fit within supplied buffer",
        "Function called out of sequence",
        "Unknown error",
    };
    for (int code = 0; code < 8; ++code) EXPECT_STREQ(DISPATCHER_error(code), texts[code]) << code;
    EXPECT_STREQ(DISPATCHER_error(-1), "Unknown error");
}

using vorl::test::Client;
using Packets = vorl::test::Worker::Packets;
using vorl::test::Worker;

// The handler echoes each line until "quit" or the end of the connection.
void echo_lines(DISPATCHER_Conn_t *conn) {
    vorl::test::worker_journal->add("handler " + std::to_string(DISPATCHER_conn_index(conn)));
    for (std::string line; !(line = vorl::test::read_line(conn)).empty() && line != "quit\r\n";)
        vorl::test::write_text(conn, line);
}

TEST_F(Worker, HandlerEchoesLinesOfHandedOverConnections) {
    vorl::test::worker_handler = echo_lines;
    start();
    const auto hello = peer_->packets()[0].bytes;
    ASSERT_GE(hello.size(), 17u);
    EXPECT_EQ(std::string(hello.begin() + 11, hello.end()), std::string("\x04" "ECHO" "\x00", 6));
    {
        Client first(peer_->port()), second(peer_->port());
        first.send("one\r\n");
        second.send("two\r\n");
        EXPECT_EQ(first.line(), "one\r\n");
        EXPECT_EQ(second.line(), "two\r\n");
        first.send("again\r\nquit\r\nnot echoed\r\n");
        EXPECT_EQ(first.rest(), "again\r\n");
    }
    // A connection handed over for tracing is served the same way.
    ASSERT_EQ(peer_->command("mode trace"), "ok");
    {
        Client traced(peer_->port());
        traced.send("three\r\nquit\r\n");
        EXPECT_EQ(traced.rest(), "three\r\n");
    }
    const Packets expected = {{CONN_ACCEPTED, 1}, {CONN_ACCEPTED, 2}, {CONN_ACCEPTED, 3},
                              {CONN_FINISHED, 1}, {CONN_FINISHED, 2}, {CONN_FINISHED, 3}};
    EXPECT_EQ(sorted_conn_packets(6), expected);

    EXPECT_EQ(peer_->command("shutdown"), "ok");
    EXPECT_EQ(finish(), DISPATCHER_SUCCESS);
    EXPECT_EQ(journal_.count("shutdown-warn"), 1);
    EXPECT_EQ(service_->State, DISPATCHER_STATE_FINISHED);
    EXPECT_EQ(service_->ConnCount, 0);
    EXPECT_EQ(DISPATCHER_run(service_), DISPATCHER_SEQUENCE);
}

// Handlers that wait at the journal's gate, so that the test decides when
// each returns.
void held(DISPATCHER_Conn_t *conn) {
    (void)conn;
    vorl::test::worker_journal->add("handler");
    vorl::test::worker_journal->gate();
    vorl::test::worker_journal->add("returned");
}

class Shutdown : public Worker, public ::testing::WithParamInterface<const char *> {};

TEST_P(Shutdown, ReturnsOnlyAfterTheLastHandler) {
    const char *command = GetParam();
    {
        vorl::test::worker_handler = held;
        start();
        Client a(peer_->port()), b(peer_->port()), c(peer_->port());
        ASSERT_TRUE(journal_.wait_count("handler", 3));
        EXPECT_EQ(peer_->command(command), "ok");
        ASSERT_TRUE(journal_.wait_count("shutdown-warn", 1));
        // A connection handed over now is not served.
        Client late(peer_->port());
        for (int i = 1; i <= 3; ++i) {
            journal_.pass(1);
            ASSERT_TRUE(journal_.wait_count("returned", i));
        }
        EXPECT_EQ(finish(), DISPATCHER_SUCCESS);
        const auto events = journal_.events();
        EXPECT_EQ(events.back(), "run-returned");
        EXPECT_EQ(journal_.count("handler"), 3);
        EXPECT_EQ(journal_.count("returned"), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(ShutdownOrStop, Shutdown, ::testing::Values("shutdown", "stop"));

TEST_F(Worker, KilledMasterEndsTheRunAfterItsConnectionsWithoutWarning) {
    vorl::test::worker_handler = held;
    start();
    Client a(peer_->port()), b(peer_->port());
    ASSERT_TRUE(journal_.wait_count("handler", 2));
    peer_->stop();
    journal_.pass(1);
    ASSERT_TRUE(journal_.wait_count("returned", 1));
    journal_.pass(1);
    EXPECT_EQ(finish(), DISPATCHER_SUCCESS);
    const auto events = journal_.events();
    EXPECT_EQ(events.back(), "run-returned");
    EXPECT_EQ(journal_.count("returned"), 2);
    EXPECT_EQ(journal_.count("shutdown-warn"), 0);
}

TEST_F(Worker, IncomingWithoutADescriptorIsRefusedAndNotServed) {
    vorl::test::worker_handler = echo_lines;
    start();
    EXPECT_EQ(peer_->command("send 34 09000000"), "ok");  // INCOMING, index 9, no descriptor
    EXPECT_EQ(peer_->command("send 40 0a000000"), "ok");  // INCOMING_TLS, index 10
    EXPECT_EQ(peer_->command("fds 34 2 0b000000"), "ok");  // two descriptors: the first is served
    const Packets expected = {{CONN_ACCEPTED, 11}, {CONN_REFUSED, 9}, {CONN_REFUSED, 10}, {CONN_FINISHED, 11}};
    EXPECT_EQ(sorted_conn_packets(4), expected);
    EXPECT_EQ(journal_.count("handler 9"), 0);
    EXPECT_EQ(journal_.count("handler 10"), 0);
}

TEST_F(Worker, ConnectionWhoseThreadCannotStartIsRefusedAndClosed) {
    vorl::test::worker_handler = echo_lines;
    // A stack beyond the address space: every connection thread fails to start.
    ASSERT_EQ(DISPATCHER_set_stacksize(service_, size_t(1) << 50), DISPATCHER_SUCCESS);
    start();
    {
        Client client(peer_->port());
        EXPECT_EQ(client.rest(), "");  // closed by the worker, not served
    }
    const Packets expected = {{CONN_REFUSED, 1}};
    EXPECT_EQ(sorted_conn_packets(1), expected);
    EXPECT_EQ(peer_->command("shutdown"), "ok");
    EXPECT_EQ(finish(), DISPATCHER_SUCCESS);  // the refused connection is not waited for
    EXPECT_EQ(service_->ConnCount, 0);
    EXPECT_EQ(journal_.count("handler 1"), 0);
}

// A master of another user is refused by the packet layer the same way.
TEST(DispatcherRun, WithoutAMasterFailsToConnect) {
    unlink((vorl::test::process_installation().locks() + "/dispatcher.socket").c_str());
    Service service;
    ASSERT_EQ(DISPATCHER_set_handler_cb(service.s, no_handler), DISPATCHER_SUCCESS);
    EXPECT_EQ(DISPATCHER_run(service.s), DISPATCHER_CONNECT);
}

}  // namespace
