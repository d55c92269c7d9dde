// status_value_fuzz.cc - enhanced status codes as reply texts carry them.
//
// Arbitrary bytes (cut at a string's 252 characters) are parsed as an
// enhanced status code; nothing may crash or overrun, an accepted code
// must lie in its ranges and a refused one must leave the result alone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vorl/config/pool.h"
#include "vorl/util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vstring text;
    const size_t n = size > VSTRING_CAPACITY ? VSTRING_CAPACITY : size;
    initstring(&text, reinterpret_cast<const char *>(data), static_cast<int32_t>(n));
    mm_status_value v = {-1, -1, -1};
    if (mm_status_string_to_value(&v, &text)) {
        if (v.class_ != 2 && v.class_ != 4 && v.class_ != 5) abort();
        if (v.subject < 0 || v.subject > 999 || v.detail < 0 || v.detail > 999) abort();
    } else if (v.class_ != -1 || v.subject != -1 || v.detail != -1) {
        abort();
    }
    return 0;
}
