// wild_match_fuzz.cc - wildcard patterns compiled from the input and
// matched against targets from the input: no crash, no read outside the
// pattern or the target, no endless search, and the same result as the
// plain search.
//
// Input: a flag byte, then the pattern up to the first NUL, then the target.
// Flags: 1 ignore case (the target folded as match_wild folds it), 2 the '?'
// flag, 4 '\' rather than '$' as the quote character, 8 no quote character,
// 16 saved pieces requested, 32 compiled into an array as large as the
// pattern (the pool's way, so more than 252 wildcards reach the matcher),
// 64 through match_wild or bigmatch_wild as well, 128 failed states
// recorded from the first step.  Address and mask
// elements, back-references and every glob come from the dictionary and
// the seeds.
//
// Properties: every saved piece is a text of the target, at most 252
// characters long, and none without a request; a short pattern on a short target gives the
// same result and pieces as the plain search (recording of failed
// states off), whenever that ends within a small budget; a match with the compiled
// array of 252 gives what match_wild and bigmatch_wild give.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_pieces.h"
#include "util/wild_internal.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace {

// The plain search gives up after this many steps (the comparison with it
// is then left out), so that an exponential case costs little.
constexpr uint64_t plain_budget = 20000;

struct Result {
    bool matched;
    std::vector<std::string> pieces;
    uint64_t steps;
};

Result match(const std::vector<match_wild_element> &e, int32_t count, const std::string &compared,
             const std::string &target, bool save, bool recording) {
    vorl::wild::match_work.plain_budget = recording ? 0 : plain_budget;
    vstringl *list = nullptr;
    Result r;
    r.matched = pattern_match_wild(e.data(), 1, count, compared.data(),
                                   static_cast<int32_t>(compared.size()), target.data(), 0, save,
                                   &list);
    vorl::wild::match_work.plain_budget = 0;
    r.steps = vorl::wild::match_work.last_steps;
    vorl::fuzz::check(r.matched || list == nullptr);
    for (vstringl *n = list; n != nullptr; n = n->link) {
        vorl::fuzz::check(n->val.length >= 0 && n->val.length <= VSTRING_CAPACITY);
        r.pieces.emplace_back(n->val.body, static_cast<size_t>(n->val.length));
    }
    dispose_vstringl_list(&list);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const uint8_t *at = data + 1, *const end = data + size;
    size_t pattern_len = 0;
    const uint8_t *pattern_at = vorl::fuzz::piece(at, end, &pattern_len);
    const std::string pattern(reinterpret_cast<const char *>(pattern_at), pattern_len);
    const std::string target(reinterpret_cast<const char *>(at), static_cast<size_t>(end - at));
    const bool ignore_case = flags & 1, save = flags & 16;
    const int32_t quote = flags & 8 ? -1 : ((flags & 4) ? '\\' : '$') | (flags & 2 ? MATCH_WILD_QUESTION : 0);

    const size_t capacity = flags & 32 ? pattern.size() + 1 : MATCH_WILD_PATTERN_SIZE;
    std::vector<match_wild_element> e(capacity);
    int32_t count = 0;
    const bool fits = build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), e.data(),
                                         &count, static_cast<int32_t>(capacity), ignore_case, quote);
    vorl::fuzz::check(fits ? count >= 0 && static_cast<size_t>(count) <= capacity
                           : static_cast<size_t>(count) == capacity + 1);
    if (!fits) count = static_cast<int32_t>(capacity);

    std::string compared = target;
    if (ignore_case)
        for (char &c : compared) c = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(c)]);

    // 128: the failed states are recorded from the first step
    vorl::wild::match_work.preparation = flags & 128 ? 0 : -1;
    const Result got = match(e, count, compared, target, save, true);
    vorl::wild::match_work.preparation = -1;
    for (const std::string &piece : got.pieces) vorl::fuzz::check(target.find(piece) != std::string::npos);
    if (!save) vorl::fuzz::check(got.pieces.empty());

    if (pattern.size() <= 64 && target.size() <= 48) {
        const Result plain = match(e, count, compared, target, save, false);
        if (plain.steps <= plain_budget) {
            vorl::fuzz::check(plain.matched == got.matched);
            vorl::fuzz::check(plain.pieces == got.pieces);
        }
    }

    if ((flags & 64) && !(flags & 2) && !(flags & 32) && pattern.size() <= VSTRING_CAPACITY) {
        const int32_t word = quote < 0 ? -1 : quote & 255;
        vstring p;
        initstring(&p, pattern.data(), static_cast<int32_t>(pattern.size()));
        vstringl *list = nullptr;
        bool through;
        if (target.size() <= VSTRING_CAPACITY) {
            vstring t;
            initstring(&t, target.data(), static_cast<int32_t>(target.size()));
            through = match_wild(&p, &t, ignore_case, save, word, &list);
        } else {
            bigvstring t;
            biginitstring(&t, target.data(),
                          static_cast<int32_t>(std::min<size_t>(target.size(), BIGVSTRING_CAPACITY)));
            through = bigmatch_wild(&p, &t, ignore_case, save, word, &list);
        }
        if (target.size() <= BIGVSTRING_CAPACITY) vorl::fuzz::check(through == got.matched);
        dispose_vstringl_list(&list);
    }
    return 0;
}
