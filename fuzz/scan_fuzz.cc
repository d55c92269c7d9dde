// scan_fuzz.cc - the scanners and cleaners of configuration and header text.
//
// Feeds arbitrary bytes to the number and string scanners, the comment and
// blank cleaners and the UTF-8 reader; none may crash, overrun or loop.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vstring line, out, comments;
    initstring(&line, reinterpret_cast<const char *>(data), static_cast<int32_t>(size));
    charset terms{};
    terms.count = 2;
    terms.bits[1] = 1u << (',' - 32) | 1u << (';' - 32);

    for (int32_t flags : {0, 256, 512}) {
        int32_t ptr = 1 + flags, val = 0;
        getnum(&line, &ptr, &val, &terms);
    }
    int32_t ptr = 1;
    double real = 0;
    getreal(&line, &ptr, &real, &terms);
    ptr = 1;
    vorl_getstr(&line, &ptr, &out, &terms);
    compress_blanks(&line, &out);
    compress_comments(&line, &out);
    extract_comments(&line, &out, &comments);
    trim_blanks(&line);

    int32_t pos = 1;
    for (int i = 0; i < 300 && util_getutf8(reinterpret_cast<const char *>(data), static_cast<int32_t>(size), &pos) != -1; ++i) {
    }
    return 0;
}
