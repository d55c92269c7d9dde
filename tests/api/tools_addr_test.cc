// tools_addr_test.cc - address texts split into addresses: separators
// inside and outside quotes, escapes, comment lines, the blanks that are
// dropped and those kept, and the site-extension hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vorl/api/tools.h"

namespace {

// The addresses of text; checks the array's spare slots are null.
std::vector<std::string> split(const std::string &text) {
    std::string room = text;
    char **slots = nullptr;
    const int n = addr_parse(room.data(), &slots);
    EXPECT_NE(slots, nullptr);
    std::vector<std::string> out;
    size_t separators = 0;
    for (char c : text) separators += c == ',' || c == '\n' || c == '\r';
    for (int i = 0; i < n; ++i) out.emplace_back(slots[i]);
    for (size_t i = static_cast<size_t>(n); i <= separators; ++i) EXPECT_EQ(slots[i], nullptr) << i;
    std::free(slots);
    return out;
}

using Addresses = std::vector<std::string>;

TEST(AddrParse, SplitsAtSeparatorsOutsideQuotesAndDropsCommentsAndBlanks) {
    struct Row {
        const char *text;
        Addresses want;
    };
    const Row rows[] = {
        {"", {}},
        {"a@x", {"a@x"}},
        {"a , b", {"a", "b"}},
        {"a@x\n# b@y, c@z\n", {"a@x"}},
        {"a@x\n! b@y\nc@z", {"a@x", "c@z"}},
        {"  \t# indented comment\nd@x", {"d@x"}},
        {"a@x, #b@y", {"a@x", "#b@y"}},
        {"\"Last, First\" <f@x>, g@x", {"\"Last, First\" <f@x>", "g@x"}},
        {"\"one \\\" , two\" <h@x>", {"\"one \\\" , two\" <h@x>"}},
        {"esc\\,aped@x, i@x", {"esc\\,aped@x", "i@x"}},
        {"a@x\r\nb@x\rc@x", {"a@x", "b@x", "c@x"}},
        {",, \n\t,\r", {}},
        {" \t\n  lead@x\t ,", {"lead@x"}},
        {"last@x \t", {"last@x \t"}},
        {"\"a\nb\"@x", {"\"a\nb\"@x"}},
        {"#only a comment", {}},
    };
    for (const Row &r : rows) EXPECT_EQ(split(r.text), r.want) << r.text;
}

TEST(AddrParse, TheTextIsCutInPlace) {
    char text[] = "a@x , b@y";
    char **slots = nullptr;
    ASSERT_EQ(addr_parse(text, &slots), 2);
    EXPECT_EQ(slots[0], text);
    EXPECT_EQ(slots[1], text + 6);
    // The separator and the blank before it become NULs; the blank after
    // it is passed over.
    EXPECT_EQ(std::string(text, sizeof text - 1), std::string("a@x\0\0 b@y", 9));
    std::free(slots);
}

TEST(VorlExtend, NoSiteExtensionIsPresent) { EXPECT_EQ(vorl_extend(), -1); }

}  // namespace
