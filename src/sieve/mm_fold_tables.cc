// mm_fold_tables.cc - the folding tables of the body word search: one
// 256-byte map per character set, byte b of a word or of the body text
// becoming table[b], 0 dropping the byte.
//
// Interface (vorl/sieve/body_search.h): lower_case_tables, indexed by the
// charset argument of mm_search_init: 0 octet, 1 DEC MCS, 2 ISO 8859-1,
// 3 to 10 ISO 8859-2 to 8859-9.
//
// Table 0 drops NUL and keeps every other byte.  Tables 1 to 10 drop the
// control bytes 0x00-0x1F and 0x80-0x9F (so tabs and line breaks vanish
// and words join across lines), turn the no-break space 0xA0 into a
// blank, raise each capital of the set to its small letter by the step
// given with its range, and keep every other byte.  Every small letter a
// capital folds to folds to itself, so folding twice is folding once.
// The dotted capital I of ISO 8859-3 (0xA9) and ISO 8859-9 (0xDD) has no
// small letter of its own in the set; it folds to the dotless small i
// beside it (0xB9, 0xFD).
//
// Diagnostics: none; the tables are built at compile time.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "vorl/sieve/body_search.h"

namespace vorl::sieve {
namespace {

using fold_table = std::array<unsigned char, 256>;

// Capitals first..last fold to the byte step places above them.
struct fold_range {
    int first, last, step;
};

constexpr fold_table octet_table() {
    fold_table t{};
    for (int b = 1; b < 256; ++b) t[b] = static_cast<unsigned char>(b);
    return t;
}

constexpr fold_table letter_table(std::initializer_list<fold_range> ranges) {
    fold_table t{};
    for (int b = 0; b < 256; ++b) {
        const bool control = b < 0x20 || (b >= 0x80 && b < 0xA0);
        t[b] = control ? 0 : static_cast<unsigned char>(b);
    }
    t[0xA0] = 0x20;
    for (int b = 'A'; b <= 'Z'; ++b) t[b] = static_cast<unsigned char>(b + 0x20);
    for (const fold_range &r : ranges)
        for (int b = r.first; b <= r.last; ++b) t[b] = static_cast<unsigned char>(b + r.step);
    return t;
}

constexpr fold_table kOctet = octet_table();
constexpr fold_table kDecMcs = letter_table({{0xC0, 0xCF, 0x20}, {0xD1, 0xDD, 0x20}});
constexpr fold_table kIso88591 = letter_table({{0xC0, 0xD6, 0x20}, {0xD8, 0xDE, 0x20}});
constexpr fold_table kIso88592 = letter_table({{0xA1, 0xA1, 0x10},
                                               {0xA3, 0xA3, 0x10},
                                               {0xA5, 0xA6, 0x10},
                                               {0xA9, 0xAC, 0x10},
                                               {0xAE, 0xAF, 0x10},
                                               {0xC0, 0xD6, 0x20},
                                               {0xD8, 0xDE, 0x20}});
constexpr fold_table kIso88593 = letter_table({{0xA1, 0xA1, 0x10},
                                               {0xA6, 0xA6, 0x10},
                                               {0xA9, 0xAC, 0x10},
                                               {0xAF, 0xAF, 0x10},
                                               {0xC0, 0xC2, 0x20},
                                               {0xC4, 0xCF, 0x20},
                                               {0xD1, 0xD6, 0x20},
                                               {0xD8, 0xDE, 0x20}});
constexpr fold_table kIso88594 = letter_table({{0xA1, 0xA1, 0x10},
                                               {0xA3, 0xA3, 0x10},
                                               {0xA5, 0xA6, 0x10},
                                               {0xA9, 0xAC, 0x10},
                                               {0xAE, 0xAE, 0x10},
                                               {0xBD, 0xBD, 0x02},
                                               {0xC0, 0xD6, 0x20},
                                               {0xD8, 0xDE, 0x20}});
constexpr fold_table kIso88595 = letter_table({{0xA1, 0xAC, 0x50}, {0xAE, 0xAF, 0x50}, {0xB0, 0xCF, 0x20}});
constexpr fold_table kIso88596 = letter_table({});
constexpr fold_table kIso88597 = letter_table({{0xB6, 0xB6, 0x26},
                                               {0xB8, 0xBA, 0x25},
                                               {0xBC, 0xBC, 0x40},
                                               {0xBE, 0xBF, 0x3F},
                                               {0xC1, 0xD1, 0x20},
                                               {0xD3, 0xDB, 0x20}});
constexpr fold_table kIso88598 = letter_table({});
constexpr fold_table kIso88599 = letter_table({{0xC0, 0xD6, 0x20}, {0xD8, 0xDE, 0x20}});

// Folding twice must equal folding once: the search compares folded words
// with folded text and indexes its shifts by folded bytes.
constexpr bool idempotent(const fold_table &t) {
    for (int b = 0; b < 256; ++b)
        if (t[b] != 0 && t[t[b]] != t[b]) return false;
    return true;
}
static_assert(idempotent(kOctet) && idempotent(kDecMcs) && idempotent(kIso88591) && idempotent(kIso88592) &&
              idempotent(kIso88593) && idempotent(kIso88594) && idempotent(kIso88595) &&
              idempotent(kIso88596) && idempotent(kIso88597) && idempotent(kIso88598) &&
              idempotent(kIso88599));

}  // namespace
}  // namespace vorl::sieve

extern "C" {
VORL_API extern const unsigned char *const lower_case_tables[MM_SEARCH_TABLES] = {
    vorl::sieve::kOctet.data(),     vorl::sieve::kDecMcs.data(),    vorl::sieve::kIso88591.data(),
    vorl::sieve::kIso88592.data(),  vorl::sieve::kIso88593.data(),  vorl::sieve::kIso88594.data(),
    vorl::sieve::kIso88595.data(),  vorl::sieve::kIso88596.data(),  vorl::sieve::kIso88597.data(),
    vorl::sieve::kIso88598.data(),  vorl::sieve::kIso88599.data(),
};
}
