// channel_pattern_fuzz.cc - patterns of the counter query from outside
// (the status command of a remote client hands them in).
//
// The first byte splits the input into a pattern and a channel name; both
// are cut and lower-cased as the query does and matched.  The answer must
// agree with a plain recursive matcher of the same rules, and the match
// must end quickly whatever the pattern.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "queue/counters_internal.h"

namespace {

bool reference(const char *name, int32_t n, const char *pattern, int32_t p) {
    if (p == 0) return n == 0;
    if (pattern[0] == '*') {
        for (int32_t take = 0; take <= n; ++take)
            if (reference(name + take, n - take, pattern + 1, p - 1)) return true;
        return false;
    }
    return n > 0 && (pattern[0] == '%' || pattern[0] == name[0]) && reference(name + 1, n - 1, pattern + 1, p - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t split = data[0] % (size);
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string raw_pattern = rest.substr(0, split), raw_name = rest.substr(split);
    char pattern[33], name[33];
    const int32_t p = log_channel_match_text(raw_pattern.c_str(), pattern);
    const int32_t n = log_channel_match_text(raw_name.c_str(), name);
    const bool got = match_wild_(name, n, pattern, p);
    // The reference is exponential in the stars: only short patterns.
    int32_t stars = 0;
    for (int32_t i = 0; i < p; ++i) stars += pattern[i] == '*';
    if (stars <= 6 && got != reference(name, n, pattern, p)) abort();
    return 0;
}
