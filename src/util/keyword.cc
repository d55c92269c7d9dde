// keyword.cc - looking a word up in a keyword table with abbreviations.
//
// Interface (keyword.h): vstringsearch_new, bigvstringsearch_new, the
// older argument orders vstringsearch and bigvstringsearch, and
// pointer_to_shortvarray.
//
// Every search comes down to one routine over a word (a byte view), the
// abbreviation flag and the way an entry's length word splits into name
// length and minimum abbreviation (8 bits for the current forms, 11 for the
// oldest).  An entry's name is never read beyond the 42 characters of its
// body and a word never beyond the text of its string.
//
// Diagnostics: none; a word no entry accepts gives the caller's other.
#include "vorl/util/keyword.h"

#include <algorithm>
#include <cstdint>

#include "util/search_impl.h"

namespace vorl {
namespace {

// How a length word splits: the low `shift` bits are the name length, the
// rest the minimum abbreviation; the same split marks abbreviations in the
// caller's match length.
struct Split {
    int shift;
    int64_t unit() const { return int64_t{1} << shift; }
};
constexpr Split kByte{8};
constexpr Split kOld{11};

struct Word {
    Text text;
    bool abbrev;
};

struct Entry {
    Text name;
    int32_t min;  // 0: the full name only
};

Entry entry_of(const shortvstring &e, Split split) {
    const uint32_t word = static_cast<uint32_t>(e.length);
    const int32_t len = static_cast<int32_t>(word & (split.unit() - 1));
    return {text_at(e.body, std::min(len, SHORTVSTRING_CAPACITY)),
            static_cast<int32_t>(word >> split.shift)};
}

// Three-way comparison without regard to case, the shorter text first on a
// common prefix.
int rank_folded(Text a, Text b) {
    const int32_t n = std::min(a.n, b.n);
    for (int32_t i = 0; i < n; ++i) {
        const byte x = fold(a.p[i]), y = fold(b.p[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.n == b.n ? 0 : (a.n < b.n ? -1 : 1);
}

// Whether the entry would take the word as an abbreviation.
bool abbreviates(const Word &w, const Entry &e) {
    return w.abbrev && e.min > 0 && e.min <= w.text.n && w.text.n <= e.name.n;
}

// The part of the name the word is compared with: its first n characters
// for an abbreviation, else all of it.
Text compared_part(const Word &w, const Entry &e) {
    return abbreviates(w, e) ? Text{e.name.p, w.text.n} : e.name;
}

bool accepts(const Word &w, const Entry &e) {
    if (w.text.n > e.name.n) return false;
    return rank_folded(w.text, compared_part(w, e)) == 0;
}

int32_t search(const Word &w, const shortvstring *keyw, int32_t bottom, int32_t top,
               int32_t other, bool sequential, Split split) {
    if (keyw == nullptr || top < bottom) return other;
    const int64_t last = int64_t{top} - bottom;
    const auto number = [bottom](int64_t i) { return static_cast<int32_t>(bottom + i); };
    if (sequential) {
        for (int64_t i = 0; i <= last; ++i)
            if (accepts(w, entry_of(keyw[i], split))) return number(i);
        return other;
    }
    int64_t left = 0, right = last;
    while (left <= right) {
        const int64_t mid = (left + right) / 2;
        const Entry e = entry_of(keyw[mid], split);
        const int r = rank_folded(w.text, compared_part(w, e));
        if (r == 0) return number(mid);
        if (r < 0)
            right = mid - 1;
        else
            left = mid + 1;
    }
    return other;
}

// The word of a short string: its first (match_length mod 256) characters.
Word short_word(const vstring *line, int32_t match_length) {
    const Text t = text_of(line);
    return {{t.p, std::min(match_length & 0xFF, t.n)}, match_length >= 256};
}

// The word of a long string: the characters after the first offset up to
// and including character number end.  Only the low bits of end travel in
// match_length; end is the position with those bits at or after offset and
// within one unit of it, and whatever lies a unit or more beyond end allows
// abbreviations.
Word slice_word(const bigvstring *line, int32_t offset, int32_t match_length, Split split) {
    const Text t = text_of(line);
    const int64_t unit = split.unit();
    const int64_t from = std::max<int32_t>(offset, 0);
    const int64_t end = from + ((int64_t{match_length} - from) % unit + unit) % unit;
    const bool abbrev = int64_t{match_length} - end >= unit;
    const int64_t stop = std::min<int64_t>(end, t.n);
    if (stop <= from) return {{}, abbrev};
    return {{t.p + from, static_cast<int32_t>(stop - from)}, abbrev};
}

}  // namespace
}  // namespace vorl

using namespace vorl;

int32_t vstringsearch_new(const vstring *line, int32_t match_length, const shortvstring *keyw,
                          int32_t bottom, int32_t top, int32_t other, boolean sequential) {
    return search(short_word(line, match_length), keyw, bottom, top, other, sequential, kByte);
}

int32_t bigvstringsearch_new(const bigvstring *line, int32_t offset, int32_t match_length,
                             const shortvstring *keyw, int32_t bottom, int32_t top, int32_t other,
                             boolean sequential) {
    return search(slice_word(line, offset, match_length, kByte), keyw, bottom, top, other,
                  sequential, kByte);
}

int32_t vstringsearch(const vstring *line, int32_t match_length, int32_t bottom, int32_t,
                      const shortvstring *keyw, int32_t top, int32_t other, boolean sequential) {
    return vstringsearch_new(line, match_length, keyw, bottom, top, other, sequential);
}

int32_t bigvstringsearch(const bigvstring *line, int32_t offset, int32_t match_length,
                         int32_t bottom, int32_t, const shortvstring *keyw, int32_t top,
                         int32_t other, boolean sequential) {
    return search(slice_word(line, offset, match_length, kOld), keyw, bottom, top, other,
                  sequential, kOld);
}

const shortvstring *pointer_to_shortvarray(const void *p) {
    return static_cast<const shortvstring *>(p);
}
