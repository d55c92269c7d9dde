// api_addr_parse_fuzz.cc - address texts split by addr_parse.
//
// The input, cut at its first NUL, is split in a copy of its own size.
// Every address handed back must lie inside the copy, start with no
// blank, tab or line end, end with a NUL before the copy's end, and the
// slots after the last address must be null; the count may not exceed
// the separators plus one.  Nothing may crash, overrun or leak.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorl/api/tools.h"

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "check failed: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t length = std::strlen(text.data());
    size_t separators = 0;
    for (size_t i = 0; i < length; ++i) separators += text[i] == ',' || text[i] == '\n' || text[i] == '\r';
    char **slots = nullptr;
    const int n = addr_parse(text.data(), &slots);
    check(slots != nullptr && n >= 0, "an array for every text");
    check(static_cast<size_t>(n) <= separators + 1, "no more addresses than separators + 1");
    const char *begin = text.data(), *end = begin + length;
    for (int i = 0; i < n; ++i) {
        const char *a = slots[i];
        check(a != nullptr && a >= begin && a < end, "addresses lie inside the text");
        check(*a != '\0' && *a != ' ' && *a != '\t' && *a != '\n' && *a != '\r', "no empty or blank-led address");
        check(std::memchr(a, '\0', static_cast<size_t>(end - a) + 1) != nullptr, "addresses end inside the text");
        if (i > 0) check(a > slots[i - 1], "addresses in text order");
    }
    for (size_t i = static_cast<size_t>(n); i <= separators; ++i) check(slots[i] == nullptr, "spare slots stay null");
    std::free(slots);
    return 0;
}
