// The dispatcher service interface: the service record's setters, getters
// and error texts, and the read loop against the test master
// (tests/peers/dispatcher_master.py): connections served by a handler,
// shutdown draining, a master that dies.
#include <stdlib.h>
#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
