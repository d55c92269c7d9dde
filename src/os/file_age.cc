// file_age.cc - the creation time in a message file name, and splitting a
// path into directory, name and extension.
//
// A message file name is the attempt counter (two characters), a unique
// string and a suffix; the unique string holds the creation time as seven
// base-36 digits, the four most significant at its positions 1-4 and the
// three least significant at 10-12.  Letters of either case are digits 10
// to 35; any other character, and any position past the end of the name
// part, counts as 0.  A time beyond the 32-bit range is held at its
// largest value.
//
// Interface: os_get_message_file_date, os_file_age, os_get_filename.
// Diagnostics: none.

#include <string.h>

#include <algorithm>

#include "util/vstring_impl.h"
#include "vorl/os/hold.h"

namespace {

// Offsets, relative to the given offset, of the seven time digits, most
// significant first.
constexpr int kDigitPositions[7] = {0, 1, 2, 3, 9, 10, 11};

uint64_t base36_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
    if (c >= 'A' && c <= 'Z') return static_cast<uint64_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'z') return static_cast<uint64_t>(c - 'a' + 10);
    return 0;
}

}  // namespace

extern "C" {

VORL_API int32_t os_get_filename(const char *path, int32_t length, const char **name,
                                 int32_t *name_length, boolean *extension) {
    if (path == nullptr) return -1;
    int32_t n = std::max<int32_t>(length, 0);
    int32_t start = n;
    while (start > 0 && path[start - 1] != '/') --start;
    int32_t dot = n;
    while (dot > start && path[dot - 1] != '.') --dot;
    bool has_dot = dot > start;
    if (name != nullptr) *name = path + start;
    if (name_length != nullptr) *name_length = has_dot ? dot - 1 - start : n - start;
    if (extension != nullptr) *extension = has_dot ? 1 : 0;
    return 0;
}

VORL_API void os_file_age(const vstring *name, int32_t offset, os_system_time *when) {
    if (when == nullptr || name == nullptr) return;
    const char *part = nullptr;
    int32_t part_length = 0;
    os_get_filename(name->body, vorl::text_length(*name), &part, &part_length, nullptr);
    uint64_t seconds = 0;
    for (int position : kDigitPositions) {
        int64_t at = static_cast<int64_t>(offset) + position;
        char c = at >= 0 && at < part_length ? part[at] : '0';
        seconds = seconds * 36 + base36_digit(c);
    }
    *when = static_cast<os_system_time>(std::min<uint64_t>(seconds, UINT32_MAX));
}

VORL_API boolean os_get_message_file_date(const vstring *name, os_system_time *when) {
    os_file_age(name, 2, when);
    return TRUE;
}

}  // extern "C"
