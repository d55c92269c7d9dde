// strmatch.cc - the store's wildcard match of names against patterns.
//
// "*" matches any run of characters (also none), "?" and "%" exactly one,
// every other byte itself.  A run of wildcards is taken at once: its "?"
// and "%" skip that many characters, and when it holds a "*" the next
// literal of the pattern is looked for (memchr) in the rest of the
// string.  On a mismatch the most recent "*" swallows one more character
// and the search resumes from there; an earlier "*" is never resumed,
// since the later one covers every placement it could try.  The work is
// bounded by the product of the two lengths, with no recursion.
//
// Interface (vorl/mailcrib/userdb.h): MAILCRIB_strmatch.  Diagnostics:
// none.
#include <cstring>

#include "vorl/mailcrib/userdb.h"

namespace {

bool wild(char c) { return c == '*' || c == '?' || c == '%'; }

// The first position at or after from where c lies in s (n bytes), or -1.
int32_t find(const char *s, int32_t from, int32_t n, char c) {
    if (from >= n) return -1;
    const void *at = memchr(s + from, static_cast<unsigned char>(c), static_cast<size_t>(n - from));
    return at == nullptr ? -1 : static_cast<int32_t>(static_cast<const char *>(at) - s);
}

}  // namespace

extern "C" int32_t MAILCRIB_strmatch(const char *pat, int32_t plen, const char *str, int32_t slen) {
    if (pat == nullptr || plen < 0) plen = 0;
    if (str == nullptr || slen < 0) slen = 0;
    int32_t p = 0, s = 0;
    int32_t star_p = -1, star_s = 0;  // the literal after the last "*" run, where its swallowing ended
    for (;;) {
        if (p < plen && wild(pat[p])) {
            bool star = false;
            int32_t skip = 0;
            for (; p < plen && wild(pat[p]); ++p) {
                if (pat[p] == '*')
                    star = true;
                else
                    ++skip;
            }
            if (slen - s < skip) return 0;
            s += skip;
            if (!star) continue;
            if (p == plen) return 1;
            s = find(str, s, slen, pat[p]);
            if (s < 0) return 0;
            star_p = p;
            star_s = s;
            continue;
        }
        if (p == plen && s == slen) return 1;
        if (p < plen && s < slen && pat[p] == str[s]) {
            ++p;
            ++s;
            continue;
        }
        if (star_p < 0) return 0;
        s = find(str, star_s + 1, slen, pat[star_p]);
        if (s < 0) return 0;
        p = star_p;
        star_s = s;
    }
}
