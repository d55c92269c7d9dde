// queue_cache_filters_fuzz.cc - the environment filters of a queue
// directory scan on arbitrary values.
//
// The first input byte chooses the filter (and, for the since filter,
// whether service_all is given); the rest is the variable's value.
// Nothing may crash, overrun or loop, and every result must be one the
// filter can give: a since filter that is off after a value that did not
// convert has time 0, service_all always leaves it off, a file name
// filter holds no "/", and no filter is longer than a vstring holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "queue/queue_cache_internal.h"

using namespace vorl::queue_cache;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0];
    const char *value = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    switch (which % 4) {
        case 0: {
            const bool service_all = (which & 4) != 0;
            const SinceFilter f = parse_since(value, length, service_all);
            if (service_all && f.on) abort();
            if (f.note == SinceNote::illegal && (f.on || f.since != 0)) abort();
            break;
        }
        case 1: {
            (void)parse_priority_range(value, length);
            break;
        }
        case 2: {
            vstring f;
            parse_file_name_filter(value, length, &f);
            if (f.length < 0 || f.length > VSTRING_CAPACITY || memchr(f.body, '/', static_cast<size_t>(f.length)))
                abort();
            break;
        }
        default: {
            vstring f;
            parse_system_filter(value, length, &f);
            if (f.length < 0 || f.length > VSTRING_CAPACITY) abort();
            break;
        }
    }
    return 0;
}
