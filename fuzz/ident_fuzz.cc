// ident_fuzz.cc - identification replies from random bytes: the user
// taken, when one is, fits the caller's room and holds no byte that the
// reader refuses.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vorl/smtp/ident.h"
#include "vorl/util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vstring reply;
    initstring(&reply, reinterpret_cast<const char *>(data), static_cast<int32_t>(size > 300 ? 300 : size));
    char out[252 + 8];
    memset(out, 0x55, sizeof out);
    int32_t length = -1;
    rfc1413_parse(&reply, out, &length);
    if (length == -1) {
        for (const char c : out)
            if (c != 0x55) abort();  // untouched when no user was taken
        return 0;
    }
    if (length < 1 || length > 252) abort();
    for (int32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c <= ' ' || c == 0x7f || c == '@' || c == '[' || c == ']' || c == ':') abort();
    }
    return 0;
}
