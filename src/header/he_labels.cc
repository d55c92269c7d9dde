// he_labels.cc - finding the header type of a label.
//
// Interface (model.h): he_find_label, he_get_label, he_catbigvstring;
// internally label_type, he_search, he_strrank.
//
// The label table is not wholly in order (the X-DRAV- labels stand after
// "X-Pipeuser:"), so a halving search over it would miss labels.  Labels
// are found through a hash of their lower-cased text instead, built at
// compile time from the same entries: one hash and one comparison per
// lookup, whatever the table's order.
#include <array>
#include <cstring>

#include "header/he_internal.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::header {
namespace {

constexpr std::string_view kLabels[HE_KNOWN_LABELS] = {
#define HE_LABEL(type, text, code) text,
#include "vorl/header/labels.def"
#undef HE_LABEL
};

constexpr unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// fold() of every byte, so that hashing a label takes one load a byte.
constexpr std::array<unsigned char, 256> build_folds() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = fold(static_cast<unsigned char>(c));
    return t;
}
constexpr std::array<unsigned char, 256> kFolds = build_folds();

constexpr uint32_t hash_folded(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ kFolds[c]) * 16777619u;
    return h;
}

// Open addressing, 1024 slots for 502 labels; a slot holds type + 1.
constexpr size_t kSlots = 1024;
constexpr std::array<int16_t, kSlots> build_index() {
    std::array<int16_t, kSlots> slots{};
    for (int i = 0; i < HE_KNOWN_LABELS; ++i) {
        size_t s = hash_folded(kLabels[i]) & (kSlots - 1);
        while (slots[s] != 0) s = (s + 1) & (kSlots - 1);
        slots[s] = static_cast<int16_t>(i + 1);
    }
    return slots;
}
constexpr std::array<int16_t, kSlots> kIndex = build_index();

bool is_content_dash(std::string_view s) {
    static constexpr char kContent[] = "content";
    for (int i = 0; i < 7; ++i)
        if (fold(static_cast<unsigned char>(s[i])) != kContent[i]) return false;
    return s[7] == '-';
}

}  // namespace

int he_strrank(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int ca = fold(static_cast<unsigned char>(a[i]));
        int cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

he_line_types label_type(std::string_view label) {
    size_t s = hash_folded(label) & (kSlots - 1);
    while (kIndex[s] != 0) {
        int type = kIndex[s] - 1;
        if (he_streq(label, kLabels[type])) return he_invord[type];
        s = (s + 1) & (kSlots - 1);
    }
    if (label.size() > 2 && (label[0] == 'X' || label[0] == 'x') && label[1] == '-') return he_xother;
    if (label.size() > 8 && is_content_dash(label)) return he_contentother;
    return he_other;
}

int he_search(const bigvstring *header_line, int start, int match_length, int l1, int u1,
              const headervstring *he_keywords_, int lower, int top, int other, bool sequential) {
    int len = header_line->length < 0 ? 0 : header_line->length;
    if (start < 0) start = 0;
    if (match_length > len) match_length = len;
    if (match_length < start) match_length = start;
    std::string_view word(header_line->body + start, static_cast<size_t>(match_length - start));
    if (lower < l1) lower = l1;
    if (top > u1) top = u1;
    auto entry = [&](int i) {
        const headervstring &k = he_keywords_[i - l1];
        int n = k.length < 0 ? 0 : (k.length > HEADERVSTRING_CAPACITY ? HEADERVSTRING_CAPACITY : k.length);
        return std::string_view(k.body, static_cast<size_t>(n));
    };
    if (sequential) {
        for (int i = lower; i <= top; ++i)
            if (he_streq(word, entry(i))) return i;
        return other;
    }
    while (lower <= top) {
        int mid = lower + (top - lower) / 2;
        int r = he_strrank(word, entry(mid));
        if (r == 0) return mid;
        if (r < 0)
            top = mid - 1;
        else
            lower = mid + 1;
    }
    return other;
}

}  // namespace vorl::header

extern "C" {

he_line_types he_find_label(const bigvstring *header_line) {
    bigvstring name;
    bigcompress_blanks(header_line, &name);
    if (name.length == 0 || name.body[name.length - 1] != ':') bigcatchar(&name, ':');
    if (name.length > HEADERVSTRING_CAPACITY) return he_other;
    return vorl::header::label_type(std::string_view(name.body, static_cast<size_t>(name.length)));
}

void he_get_label(bigvstring *header_line, he_line_types he_line) {
    header_line->length = 0;
    header_line->body[0] = 0;
    if (static_cast<int>(he_line) < 0 || static_cast<int>(he_line) >= HE_LINE_TYPES) return;
    he_catbigvstring(header_line, &he_text_labels[he_line]);
}

void he_catbigvstring(bigvstring *bst, const headervstring *suffix) {
    int32_t have = bst->length < 0 ? BIGVSTRING_CAPACITY : bst->length;
    if (have > BIGVSTRING_CAPACITY) have = BIGVSTRING_CAPACITY;
    int32_t n = suffix->length < 0 ? 0 : suffix->length;
    if (n > HEADERVSTRING_CAPACITY) n = HEADERVSTRING_CAPACITY;
    if (n > BIGVSTRING_CAPACITY - have) n = BIGVSTRING_CAPACITY - have;
    std::memcpy(bst->body + have, suffix->body, static_cast<size_t>(n));
    bst->length = have + n;
    bst->body[bst->length] = 0;
}

}  // extern "C"
