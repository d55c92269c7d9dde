// eight_bit.cc - testing and rewriting 8-bit bytes of counted strings.
//
// Interface (vorl/os/eight_bit.h): check_for_8bit, bigcheck_for_8bit.
//
// One template serves both capacities.  The test alone looks at four bytes
// at a time.  Rewriting works in place for the modes that never lengthen
// the text; the three-character form is built in a work buffer and cut at
// the capacity.  A length word outside the capacity is read as its nearest
// bound (a negative one as empty).  Nothing here reports.

#include "vorl/os/eight_bit.h"

#include <cstring>

#include "util/vstring_impl.h"

namespace {

constexpr bool high(unsigned char c) { return (c & 0x80) != 0; }

bool any_high(const char *p, int32_t n) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        std::memcpy(&w, p + i, 4);
        if ((w & 0x80808080u) != 0) return true;
    }
    for (; i < n; ++i)
        if (high(static_cast<unsigned char>(p[i]))) return true;
    return false;
}

// The three-character form, cut at Cap characters.
template <int32_t Cap>
int32_t expand(char *body, int32_t n, char mark) {
    static constexpr char hex[] = "0123456789ABCDEF";
    char work[Cap];
    int32_t out = 0;
    for (int32_t i = 0; i < n && out < Cap; ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (!high(c)) {
            work[out++] = static_cast<char>(c);
            continue;
        }
        const char three[3] = {mark, hex[c & 0x0F], hex[c >> 4]};
        for (int k = 0; k < 3 && out < Cap; ++k) work[out++] = three[k];
    }
    std::memcpy(body, work, static_cast<size_t>(out));
    return out;
}

template <class S>
bool check(S *st, int32_t mode) {
    constexpr int32_t cap = vorl::capacity_of<S>;
    const int32_t n = vorl::text_length(*st);
    char *body = st->body;
    if (!any_high(body, n)) return false;
    if (mode == -1) {
        for (int32_t i = 0; i < n; ++i) body[i] = static_cast<char>(body[i] & 0x7F);
    } else if (mode == -2) {
        int32_t out = 0;
        for (int32_t i = 0; i < n; ++i)
            if (!high(static_cast<unsigned char>(body[i]))) body[out++] = body[i];
        st->length = out;
    } else if (mode >= -126 && mode <= -32) {
        for (int32_t i = 0; i < n; ++i)
            if (high(static_cast<unsigned char>(body[i]))) body[i] = static_cast<char>(-mode);
    } else if (mode >= 32 && mode <= 126) {
        st->length = expand<cap>(body, n, static_cast<char>(mode));
    }
    if (st->length >= 0 && st->length <= cap) body[st->length] = '\0';
    return true;
}

}  // namespace

extern "C" {

boolean check_for_8bit(vstring *val, int32_t mode) {
    if (val == nullptr) return FALSE;
    return check(val, mode) ? TRUE : FALSE;
}

boolean bigcheck_for_8bit(bigvstring *valu, bigvstringl *vover, int32_t mode) {
    bool found = valu != nullptr && check(valu, mode);
    for (bigvstringl *node = vover; node != nullptr && !(found && mode == 0); node = node->link)
        found = check(&node->val, mode) || found;
    return found ? TRUE : FALSE;
}

}  // extern "C"
