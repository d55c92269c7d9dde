// abort_test.cc - a program ending itself through the interface: what
// each name form writes on the debug output stream before the fatal error
// exit (the message cut to 40 characters, "???" for an invalid descriptor,
// the status or the engine's module-wide reply), caught at a recovery point.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "os/fatal_exit.h"
#include "support/debug_capture.h"
#include "vorl/api/lifecycle.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"

namespace {

const std::string kStamp = "[ 0-9][0-9]-[A-Z][a-z][a-z]-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}: ";

std::string escaped(const std::string &s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(ApiAbort, WhatEachFormWritesBeforeTheExit) {
    const std::string long_message = "0123456789012345678901234567890123456789 and more";
    mmc_wrply(nullptr, RP_NO, "the engine's reply", 18, 0, 0);
    struct Case {
        const char *what;
        bool descriptor;
        const char *message;  // null: a descriptor without a pointer
        int length;
        int error_code;
        std::string written;
    } const cases[] = {
        {"with a status", true, "Cannot go on", 12, 44, "Cannot go on, status = 44.\n"},
        {"camel, with a status", false, "Cannot go on", 12, -2, "Cannot go on, status = -2.\n"},
        {"cut to 40", true, long_message.c_str(), static_cast<int>(long_message.size()), 1,
         long_message.substr(0, 40) + ", status = 1.\n"},
        {"camel, cut to 40", false, long_message.c_str(), static_cast<int>(long_message.size()), 1,
         long_message.substr(0, 40) + ", status = 1.\n"},
        {"the engine's reply", true, "Stopped", 7, 0, "Stopped -- the engine's reply.\n\n"},
        {"camel, the engine's reply", false, "Stopped", 7, 0, "Stopped -- the engine's reply.\n\n"},
        {"an empty message", false, "", 0, 3, ", status = 3.\n"},
        {"an invalid descriptor", true, nullptr, 5, 9, "???, status = 9.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vorl::test::debug_capture capture;
        std::string text = c.message != nullptr ? c.message : "";
        int code = 0;
        const int unwound = vorl::os::with_recovery_point(
            [&] {
                if (!c.descriptor) VORLabortProgram(c.message, c.length, c.error_code);
                api_descriptor d{c.message != nullptr ? text.data() : nullptr, static_cast<uint32_t>(c.length)};
                VORL_abort_program(&d, c.error_code);
            },
            &code);
        EXPECT_EQ(unwound, 1);
        EXPECT_TRUE(std::regex_match(capture.text(), std::regex("\n" + kStamp + escaped(c.written))))
            << capture.text();
    }
}

}  // namespace
