// naming_paths.cc - message numbers as UIDLs, and path normalisation.
//
// A UIDL is four base-94 digits whose digit 0 is "!" (0x21), taken from
// the value modulo 78,074,890.  mailcrib_pathfix_l normalises a path in
// place with a read and a write position: "." segments and repeated "/"
// go, ".." takes the segment before it away (never above the start: the
// root "/" of an absolute path stays, a relative path loses its leading
// ".." segments), and a trailing "/" goes unless the path is "/".
//
// Interface (vorl/mailcrib/naming.h): MAILCRIB_int_to_uidl,
// MAILCRIB_uidl_to_int, mailcrib_pathfix_l, mailcrib_pathfix.
// Diagnostics: none.
#include <cstring>

#include "vorl/mailcrib/naming.h"

namespace {

constexpr int32_t kUidlModulus = 78074890;
constexpr int32_t kDigit3 = 94 * 94 * 94;  // 830,584
constexpr int32_t kDigit2 = 94 * 94;       // 8,836
// The four "!" offsets: 33 x (830,584 + 8,836 + 94 + 1).
constexpr int32_t kUidlOffsets = 27703995;

bool ends_segment(char c) { return c == '/' || c == '\0'; }

}  // namespace

extern "C" {

void MAILCRIB_int_to_uidl(int32_t val, char *uidl) {
    const int32_t v = val % kUidlModulus;
    uidl[0] = static_cast<char>('!' + v / kDigit3);
    uidl[1] = static_cast<char>('!' + (v / kDigit2) % 94);
    uidl[2] = static_cast<char>('!' + (v / 94) % 94);
    uidl[3] = static_cast<char>('!' + v % 94);
}

void MAILCRIB_uidl_to_int(const char *uidl, int32_t *val) {
    const auto d = [uidl](int i) { return static_cast<int32_t>(static_cast<unsigned char>(uidl[i])); };
    *val = d(0) * kDigit3 + d(1) * kDigit2 + d(2) * 94 + d(3) - kUidlOffsets;
}

void mailcrib_pathfix_l(char *path, int32_t *out_length) {
    if (path == nullptr) {
        if (out_length != nullptr) *out_length = 0;
        return;
    }
    // The write position never goes back past the root "/".
    const size_t floor = path[0] == '/' ? 1 : 0;
    size_t r = 0, w = 0;
    while (path[r] != '\0') {
        const bool segment_start = r == 0 || path[r - 1] == '/';
        if (segment_start && path[r] == '.' && ends_segment(path[r + 1])) {
            r += 1;
            continue;
        }
        if (segment_start && path[r] == '.' && path[r + 1] == '.' && ends_segment(path[r + 2])) {
            r += 2;
            if (w > floor) {
                size_t back = w - 1;  // the "/" after the last segment written
                while (back > floor && path[back - 1] != '/') --back;
                w = back;
            }
            continue;
        }
        if (path[r] == '/') {
            // Repeated "/", and a "/" left over at the start of what remains.
            if ((w > 0 && path[w - 1] == '/') || (w == 0 && r > 0)) {
                ++r;
                continue;
            }
            path[w++] = path[r++];
            continue;
        }
        while (!ends_segment(path[r])) path[w++] = path[r++];
        if (path[r] == '/') path[w++] = path[r++];
    }
    if (w > 1 && path[w - 1] == '/') --w;
    path[w] = '\0';
    if (out_length != nullptr) *out_length = static_cast<int32_t>(w);
}

void mailcrib_pathfix(char *path) { mailcrib_pathfix_l(path, nullptr); }

}  // extern "C"
