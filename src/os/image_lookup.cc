// image_lookup.cc - looking a routine up in a shared image, with a trace.
//
// Interface (vorl/os/image_lookup.h): os_find_image_symbol.
//
// The look-up itself is os_find_image_symbol_v (share.h).  Diagnostics:
// with os_environment.debug set, a stamped line
// os_find_image_symbol("FILE", "SYMBOL") returned STATUS on the debug
// output stream.

#include "vorl/os/image_lookup.h"

#include <stdio.h>

#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/share.h"

namespace {

int text_size(const vstring *st) { return st == nullptr ? 0 : vorl::text_length(*st); }
const char *text_of(const vstring *st) { return st == nullptr ? "" : st->body; }

}  // namespace

extern "C" boolean os_find_image_symbol(const vstring *file, const vstring *symbol, void **value,
                                        int32_t *status) {
    void *found = nullptr;
    int32_t st = OS_IMAGE_SYMBOL_NO_LIBRARY;
    const vstring empty{};
    const boolean ok = os_find_image_symbol_v(file != nullptr ? file : &empty,
                                              symbol != nullptr ? symbol : &empty, &found, &st);
    if (value != nullptr) *value = found;
    if (status != nullptr) *status = st;
    if (os_environment.debug) {
        FILE *stream = os_output_file();
        if (stream != nullptr) {
            lock_debug_mutex();
            os_write_datetime(stream, FALSE);
            fprintf(stream, "os_find_image_symbol(\"%.*s\", \"%.*s\") returned %d\n", text_size(file),
                    text_of(file), text_size(symbol), text_of(symbol), st);
            unlock_debug_mutex();
        }
    }
    return ok;
}
