// The streaming converter end to end over small messages.
#include <gtest/gtest.h>

#include "mime/line_kit.h"

namespace {

TEST(LineConvert, Smoke) {
    const std::string simple = "From: a@b\nSubject: x\n\nHello \xe9t\xe9\n";
    line_kit::result r = line_kit::convert(simple);
    EXPECT_EQ(r.init, 9);
    EXPECT_EQ(r.last, 139);
    const std::string multi =
        "From: a@b\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\npreamble\n--XX\n"
        "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\nCaf\xe9\n"
        "--XX\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAEC\n--XX--\n";
    r = line_kit::convert(multi);
    EXPECT_EQ(r.last, 139);
    line_kit::settings s;
    s.caller_header = true;
    r = line_kit::convert(multi, s);
    EXPECT_EQ(r.last, 139);
    EXPECT_TRUE(r.handover_first);
}

}  // namespace
