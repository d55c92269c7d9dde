// fuzz_tokens.h - a client's text from a fuzz input that names words of a
// protocol by single bytes, so that short inputs reach commands,
// parameters and lines past every bound.
//
// token_text (p, n, raw, tokens, max): the text of n input bytes, at most
// max bytes of it.  Taken as it is when raw; else each byte 0x80 to 0xbf
// stands for tokens[b - 0x80] (64 of them) and 0xff n for 32 (n + 1)
// copies of the byte before it.
#ifndef VORL_FUZZ_FUZZ_TOKENS_H
#define VORL_FUZZ_FUZZ_TOKENS_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace vorl::fuzz {

inline std::string token_text(const uint8_t *p, size_t n, bool raw, const std::string_view (&tokens)[64],
                              size_t max) {
    std::string t;
    for (size_t i = 0; i < n && t.size() < max; ++i) {
        const uint8_t b = p[i];
        if (raw || b < 0x80 || (b >= 0xc0 && b != 0xff)) {
            t += static_cast<char>(b);
        } else if (b == 0xff) {
            const size_t copies = 32 * (static_cast<size_t>(i + 1 < n ? p[++i] : 0) + 1);
            if (!t.empty()) t.append(std::min(copies, max - t.size()), t.back());
        } else {
            t += tokens[b - 0x80];
        }
    }
    return t;
}

}  // namespace vorl::fuzz

#endif
