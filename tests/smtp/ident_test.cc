// ident_test.cc - users read from identification replies: the USERID
// type in any case and with blanks, line ends removed, error replies and
// short lines leaving the output alone, and users that could pass for an
// address or a routing text not taken.
#include <gtest/gtest.h>

#include <string>

#include "vorl/smtp/ident.h"
#include "vorl/util/strings.h"

namespace {

// The user taken from the line, or "(none)" when the output was left
// alone; and the caller's line as the call left it.
std::string parse(const std::string &line, std::string *after = nullptr) {
    vstring reply;
    initstring(&reply, line.data(), static_cast<int32_t>(line.size()));
    char out[260];
    int32_t length = -1;
    rfc1413_parse(&reply, out, &length);
    if (after != nullptr) *after = std::string(reply.body, static_cast<size_t>(reply.length));
    return length < 0 ? "(none)" : std::string(out, static_cast<size_t>(length));
}

TEST(Ident, TheUserOfAUseridReply) {
    const struct {
        const char *line, *user;
    } rows[] = {
        {"6193, 23 : USERID : UNIX : stjohns", "stjohns"},
        {"6193, 23 : USERID : UNIX : stjohns\r\n", "stjohns"},
        {"6193, 23 : USERID : UNIX : stjohns\n", "stjohns"},
        {"6193,23:userid:UNIX:joe", "joe"},
        {"6193, 23 :  UserId  : OTHER :   joe   ", "joe"},
        {"6193, 23 : USERID : UNIX , US-ASCII : joe : extra", "joe"},
        {"6195, 23 : ERROR : NO-USER", "(none)"},
        {"6195, 23 : ERROR : UNKNOWN-ERROR : USERID", "(none)"},
        {"6193, 23 : USERID : UNIX", "(none)"},
        {"6193, 23", "(none)"},
        {"", "(none)"},
        {"6193, 23 : USERIDS : UNIX : joe", "(none)"},
        {"6193, 23 : USER ID : UNIX : joe", "(none)"},
        // Users that would read as an address, a literal or two words.
        {"6193, 23 : USERID : UNIX : [10.0.0.1]", "(none)"},
        {"6193, 23 : USERID : UNIX : x@intra.example", "(none)"},
        {"6193, 23 : USERID : UNIX : john smith", "(none)"},
        {"6193, 23 : USERID : UNIX : jo\x01hn", "(none)"},
        {"6193, 23 : USERID : UNIX :   ", "(none)"},
    };
    for (const auto &row : rows) EXPECT_EQ(parse(row.line), row.user) << row.line;
}

TEST(Ident, TheLineEndIsRemovedInPlace) {
    std::string after;
    parse("1, 2 : USERID : UNIX : joe\r\n", &after);
    EXPECT_EQ(after, "1, 2 : USERID : UNIX : joe");
    parse("1, 2 : ERROR : NO-USER\n", &after);
    EXPECT_EQ(after, "1, 2 : ERROR : NO-USER");
    parse("a\r", &after);  // a CR alone is removed too
    EXPECT_EQ(after, "a");
}

TEST(Ident, ALongUserFitsTheCallersRoom) {
    const std::string user(300, 'u');
    const std::string got = parse("1, 2 : USERID : UNIX : " + user);
    EXPECT_LE(got.size(), 252u);
    EXPECT_EQ(got, std::string(got.size(), 'u'));
}

}  // namespace
