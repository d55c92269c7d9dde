// bigget_string_fuzz.cc - alias lines as the item reader meets them.
//
// The first input byte picks the terminator and the switches; the bytes up
// to the first line feed are the line, the rest the file the continuation
// lines come from (an in-memory stream as the top file of the stack).  The
// line is split into items until its end, once without and once with
// continuation.  Nothing may crash, overrun or loop: every call must move
// on, an item is never longer than a string holds, and the result says
// whether the item is empty.  Include lines are not followed and every '&'
// of the input becomes '+', so no file of the machine is reached.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorl/config/pool.h"
#include "vorl/util/config_text.h"
#include "vorl/util/strings.h"

namespace {

constexpr char kTerminators[] = {',', ':', ';', ' '};

void split(const std::string &first, std::string rest, bool cont, char c, bool blank_ignore) {
    if (rest.empty()) rest = "\n";
    FILE *stream = fmemopen(rest.data(), rest.size(), "r");
    if (stream == nullptr) return;
    indirect_file_stack fs = {};
    fs.first_ptr = &stream;  // the stack reads it but leaves it open
    fs.index = 1;
    fs.trim = FILE_STACK_TRIM_TRAILING | FILE_STACK_TRIM_EMPTY;
    fs.maxind = 5;
    fs.flags = FILE_STACK_NO_INCLUDES;
    bigvstring line;
    biginitstring(&line, first.data(), static_cast<int32_t>(first.size()));
    int32_t pos = 1;
    // Each call consumes at least one character of a line or one line.
    const size_t limit = first.size() + rest.size() + 4;
    for (size_t calls = 0; pos <= line.length; ++calls) {
        if (calls > limit) abort();
        vstring s;
        const int32_t before = pos;
        const boolean got = mm_bigget_string(&fs, cont, &s, c, &line, &pos, blank_ignore);
        if (s.length < 0 || s.length > VSTRING_CAPACITY) abort();
        if ((got != FALSE) != (s.length > 0)) abort();
        if (!cont && pos <= before) abort();
    }
    close_file_stack(&fs);
    fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    for (char &ch : text)
        if (ch == '&') ch = '+';
    const size_t eol = text.find('\n');
    const std::string first = text.substr(0, eol);
    const std::string rest = eol == std::string::npos ? std::string() : text.substr(eol + 1);
    const char c = kTerminators[mode & 3];
    const bool blank_ignore = (mode & 4) != 0;
    split(first, rest, false, c, blank_ignore);
    split(first, rest, true, c, blank_ignore);
    return 0;
}
