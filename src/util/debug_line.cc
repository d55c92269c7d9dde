// debug_line.cc - debug lines with a time stamp, and the build
// identification.
//
// debug_write_line is the debug line writer of every module: the time stamp
// and the text formatted by the system's printf, written in one call to the
// debug output stream, which is then flushed.  It takes no lock.
// debug_write_bigvstring writes a long string and a line feed.
//
// image_info gives the release identifier and the build time and date
// ("hh:mm:ss, Mmm dd yyyy", the compiler's texts), each cut at 39
// characters and NUL-terminated.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "os/debug_output.h"
#include "util/vstring_impl.h"
#include "vorl/build_config.h"
#include "vorl/os/debug.h"
#include "vorl/util/debug.h"

namespace {

constexpr int32_t image_text_limit = 39;

void set_image_text(shortvstring *out, const char *text) {
    if (out == nullptr) return;
    size_t n = strnlen(text, image_text_limit);
    memcpy(out->body, text, n);
    out->body[n] = '\0';
    out->length = static_cast<int32_t>(n);
}

}  // namespace

extern "C" {

void debug_write_line(const char *fmt, ...) {
    FILE *stream = os_output_file();
    if (stream == nullptr || fmt == nullptr) return;
    std::string line = vorl::os::debug_stamp(false);
    va_list va, again;
    va_start(va, fmt);
    va_copy(again, va);
    char small[512];
    int n = vsnprintf(small, sizeof(small), fmt, va);
    if (n >= static_cast<int>(sizeof(small))) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, again);
        line.append(big.data(), static_cast<size_t>(n));
    } else if (n > 0) {
        line.append(small, static_cast<size_t>(n));
    }
    va_end(again);
    va_end(va);
    vorl::os::write_debug_text(stream, line);
    fflush(stream);
}

void debug_write_bigvstring(const bigvstring *bst, boolean dodate) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    std::string line = dodate ? vorl::os::debug_stamp(false) : std::string();
    if (bst != nullptr) line.append(bst->body, static_cast<size_t>(vorl::text_length(*bst)));
    line += '\n';
    vorl::os::write_debug_text(stream, line);
}

void image_info(shortvstring *image_ident, shortvstring *image_date) {
    set_image_text(image_ident, VORL_VERSION_TEXT);
    set_image_text(image_date, __TIME__ ", " __DATE__);
}

void debug_output_image_info(void) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    shortvstring ident, date;
    image_info(&ident, &date);
    std::string line = vorl::os::debug_stamp(false);
    line += "VORL shared library version ";
    line.append(ident.body, static_cast<size_t>(ident.length));
    line += " linked ";
    line.append(date.body, static_cast<size_t>(date.length));
    line += '\n';
    vorl::os::write_debug_text(stream, line);
}

}  // extern "C"
