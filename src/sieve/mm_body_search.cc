// mm_body_search.cc - searching a message body, held as a chunk list of
// line records, for a set of words at once.
//
// Interface (vorl/sieve/body_search.h): mm_search_init, mm_search_add_word,
// mm_search_start_chunk_search, mm_search_chunk_list, the occurrence walk
// mm_search_get_occurrences_start and mm_search_get_occurrences, and
// mm_search_dispose.
//
// Every word is folded through the context's table when it is added
// (bytes that fold to 0 are dropped) and gets its Horspool shifts, one
// byte per byte value, indexed by the folded bytes the search compares.
// Before each chunk is searched its records are folded the same way into
// chunk_buffer (printable ASCII 16 bytes at a time), one line straight
// after the other, behind the last max_word_len - 1 folded bytes of the
// chunk before it, so a word that spans two chunks is found; an
// occurrence that lies wholly in those carried bytes is found (and
// counted) again.  The buffer always has room for one chunk's text plus
// max_word_len (at least 256) carried bytes: it is allocated by
// mm_search_init and grown when a longer word is added, so the search
// allocates nothing.  Shifts are bounded by 255, which never exceeds the
// true shift, so words of any length are found.
//
// One or two words are searched with their Horspool shifts, one pass
// each.  From three words of at least four bytes on, those are looked for
// together in one pass per chunk (Wu-Manber over two-byte blocks, its
// tables on the stack), with the same counts and results as one pass per
// word; the others still get their own pass.
//
// A word that folds to nothing is never found and never a duplicate of
// another; it keeps search type 2 from succeeding.  Search types other
// than 1 and 2 count as type 0.
//
// A chunk's records are read from offset 4 up to the first negative
// length word or the chunk's length, whichever comes first; a record
// whose text would run past the chunk's length ends the walk.
//
// Diagnostics: none; failures are the return values of the header (-1 for
// short memory, a null context or a table number outside 0 to 10, -2 for a
// search without a context).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "vorl/mime/chunk.h"
#include "vorl/sieve/body_search.h"

namespace vorl::sieve {
namespace {

// Room kept for carried bytes beyond one chunk's text when no word is
// longer than it.
constexpr int32_t kCarryRoom = MM_SEARCH_CHUNK_BUFFER - da_chunk_data;
static_assert(kCarryRoom == 256, "one chunk plus 256 carried bytes");

int32_t buffer_size(int32_t max_word_len) { return da_chunk_data + std::max(kCarryRoom, max_word_len); }

// Folds len bytes of src through table into dst, dropping bytes that fold
// to 0; the number of bytes kept.  dst has room for len bytes.
int32_t fold(const unsigned char *table, const unsigned char *src, int32_t len, unsigned char *dst) {
    int32_t kept = 0;
    for (int32_t i = 0; i < len; ++i) {
        const unsigned char f = table[src[i]];
        dst[kept] = f;
        kept += f != 0;
    }
    return kept;
}

// How a table treats the printable ASCII bytes 0x20-0x7E, which make up
// most of a body: each kept as it is, capitals raised by 0x20 and the
// rest kept, or otherwise (the omit set took some of them).
enum class ascii_fold { other, same, lower };

ascii_fold ascii_kind(const unsigned char *table) {
    bool same = true, lower = true;
    for (int b = 0x20; b < 0x7F; ++b) {
        same = same && table[b] == b;
        lower = lower && table[b] == (b >= 'A' && b <= 'Z' ? b + 0x20 : b);
    }
    return same ? ascii_fold::same : lower ? ascii_fold::lower : ascii_fold::other;
}

#ifdef __SSE2__
// The 16 bytes at src folded when they are all printable ASCII (only the
// first want of them counted), else false.
inline bool fold16(ascii_fold kind, const unsigned char *src, int want, unsigned char *dst) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    const __m128i printable =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x20 - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
    const int mask = want >= 16 ? 0xFFFF : (1 << want) - 1;
    if ((_mm_movemask_epi8(printable) & mask) != mask) return false;
    if (kind == ascii_fold::lower) {
        const __m128i cap =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
        v = _mm_add_epi8(v, _mm_and_si128(cap, _mm_set1_epi8(0x20)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
    return true;
}
#endif

// fold() 16 bytes at a time where they are all printable ASCII and the
// table treats those in one of the two plain ways.  The last piece of
// fewer than 16 bytes is done the same way when 16 bytes may be read
// before src_end and written before dst_end (the bytes behind the text
// are read but not kept).
int32_t fold_text(const unsigned char *table, ascii_fold kind, const unsigned char *src, int32_t len,
                  unsigned char *dst, const unsigned char *src_end, const unsigned char *dst_end) {
#ifdef __SSE2__
    if (kind != ascii_fold::other) {
        int32_t kept = 0, i = 0;
        for (; i + 16 <= len; i += 16)
            kept += fold16(kind, src + i, 16, dst + kept) ? 16 : fold(table, src + i, 16, dst + kept);
        const int32_t rest = len - i;
        const bool room = src_end - (src + i) >= 16 && dst_end - (dst + kept) >= 16;
        if (rest > 0 && room && fold16(kind, src + i, rest, dst + kept)) return kept + rest;
        return kept + fold(table, src + i, rest, dst + kept);
    }
#else
    (void)kind;
    (void)src_end;
    (void)dst_end;
#endif
    return fold(table, src, len, dst);
}

// Horspool shifts of a folded word of length len: every entry len, then
// len - 1 - i for the byte at each position i but the last; each entry is
// bounded by 255 (a shorter shift than the true one is always safe).
void build_skips(word_record *w) {
    const int32_t len = w->length;
    std::memset(w->skips, std::min(len, 255), sizeof w->skips);
    for (int32_t i = 0; i + 1 < len; ++i) w->skips[w->word[i]] = static_cast<unsigned char>(std::min(len - 1 - i, 255));
}

// The 0-based start of the first occurrence of w in text[0..n), or n.
int32_t bmh_search(const unsigned char *text, int32_t n, const word_record *w) {
    const int32_t len = w->length;
    const unsigned char *word = w->word;
    const unsigned char last = word[len - 1];
    for (int32_t k = len - 1; k < n; k += w->skips[text[k]]) {
        if (text[k] == last && std::memcmp(text + k - len + 1, word, static_cast<size_t>(len - 1)) == 0)
            return k - len + 1;
    }
    return n;
}

// Counts the occurrences of w in the buffer that do not overlap, each
// search starting just past the one before.
int32_t count_all(const unsigned char *text, int32_t n, const word_record *w) {
    int32_t found = 0;
    for (int32_t at = 0; n - at >= w->length;) {
        const int32_t r = bmh_search(text + at, n - at, w);
        if (r == n - at) break;
        ++found;
        at += r + w->length;
    }
    return found;
}

// Folds the records of chunk behind the last carry bytes of the buffer.
void pack_chunk(search_context *ctx, const da_chunk *chunk, int32_t carry, ascii_fold kind, int32_t room) {
    if (ctx->chunk_buflen > carry) {
        std::memmove(ctx->chunk_buffer, ctx->chunk_buffer + ctx->chunk_buflen - carry, static_cast<size_t>(carry));
        ctx->chunk_buflen = carry;
    }
    const auto *data = reinterpret_cast<const unsigned char *>(chunk->data);
    const int32_t end = std::min<int32_t>(chunk->length, da_chunk_data);
    unsigned char *out = ctx->chunk_buffer + ctx->chunk_buflen;
    const unsigned char *data_end = data + da_chunk_data, *out_end = ctx->chunk_buffer + room;
    for (int32_t at = 4; at + 4 <= end;) {
        int32_t n;
        std::memcpy(&n, data + at, sizeof n);
        if (n < 0 || n > end - at - 4) break;
        out += fold_text(ctx->table, kind, data + at + 4, n, out, data_end, out_end);
        const int32_t pad = ctx->chunk_align != 0 ? (4 - (n + 1) % 4) % 4 : 0;
        at += 4 + n + 1 + pad + 4;
    }
    ctx->chunk_buflen = static_cast<int32_t>(out - ctx->chunk_buffer);
}

// Words that are neither duplicates nor found yet.
int32_t words_missing(const search_context *ctx) {
    int32_t missing = 0;
    for (const word_record *w = ctx->word_list; w != nullptr; w = w->next)
        missing += w->alias == nullptr && w->occurrences == 0;
    return missing;
}

// Several words at once: the Wu-Manber method over blocks of two bytes.
// Every window of m bytes (m the shortest word of the set) ends in a block
// whose shift says how far the window may move before some word of the set
// can line up with it; at shift 0 the words whose m-th block hashes there
// are compared in full.  Occurrences come out in order of their start, so
// counting an occurrence only when it starts past the word's last counted
// one gives the same counts as searching each word again just past its
// occurrence.  The set lives on the stack of one search; words beyond its
// size, shorter than kMultiMin or not enough of them are searched alone.
constexpr int32_t kMultiMin = 4;
constexpr int32_t kMultiWords = 3;
constexpr int32_t kMultiMax = 256;
static_assert(kMultiMax <= INT16_MAX, "bucket chains are 16-bit");
constexpr int32_t kHashBits = 12;
constexpr int32_t kHashSize = 1 << kHashBits;

inline uint32_t block_hash(unsigned char a, unsigned char b) { return ((uint32_t{a} << 5) ^ b) & (kHashSize - 1); }

struct word_set {
    int32_t count = 0, shortest = 0;
    const word_record *word[kMultiMax];
    int32_t free_from[kMultiMax]; // where the next counted occurrence may start
    int32_t hits[kMultiMax];
    int16_t next[kMultiMax]; // bucket chain
    int16_t head[kHashSize];  // first word of each block's bucket, -1 none
    unsigned char shift[kHashSize];
};

bool in_set(const word_record *w) { return w->alias == nullptr && w->length >= kMultiMin; }

// Fills the set with the first kMultiMax words that may join it; false
// (set unused) when fewer than kMultiWords do.
bool build_set(const search_context *ctx, word_set *set) {
    int32_t shortest = 0, count = 0;
    for (const word_record *w = ctx->word_list; w != nullptr && count < kMultiMax; w = w->next) {
        if (!in_set(w)) continue;
        shortest = count == 0 ? w->length : std::min(shortest, w->length);
        set->word[count++] = w;
    }
    if (count < kMultiWords) return false;
    set->count = count;
    set->shortest = shortest;
    const int32_t m = shortest;
    std::memset(set->shift, std::min(m - 1, 255), sizeof set->shift);
    std::fill(set->head, set->head + kHashSize, -1);
    for (int32_t g = count - 1; g >= 0; --g) {
        const unsigned char *word = set->word[g]->word;
        for (int32_t j = 1; j < m; ++j) {
            unsigned char &sh = set->shift[block_hash(word[j - 1], word[j])];
            sh = static_cast<unsigned char>(std::min<int32_t>(sh, std::min(m - 1 - j, 255)));
        }
        const uint32_t h = block_hash(word[m - 2], word[m - 1]);
        set->next[g] = set->head[h];
        set->head[h] = static_cast<int16_t>(g);
    }
    return true;
}

// Counts, per word of the set, the occurrences in text[0..n) that do not
// overlap (set->hits).
void scan_set(word_set *set, const unsigned char *text, int32_t n) {
    std::fill(set->hits, set->hits + set->count, 0);
    std::fill(set->free_from, set->free_from + set->count, 0);
    const int32_t m = set->shortest;
    for (int32_t k = m - 1; k < n;) {
        const uint32_t h = block_hash(text[k - 1], text[k]);
        const int32_t s = set->shift[h];
        if (s != 0) {
            k += s;
            continue;
        }
        const int32_t at = k - m + 1;
        for (int32_t g = set->head[h]; g >= 0; g = set->next[g]) {
            const word_record *w = set->word[g];
            if (at < set->free_from[g] || w->length > n - at) continue;
            if (std::memcmp(text + at, w->word, static_cast<size_t>(w->length)) != 0) continue;
            ++set->hits[g];
            set->free_from[g] = at + w->length;
        }
        ++k;
    }
}

// Searches the packed buffer for every word in list order.  Type 1: the
// word's number when one is found; type 2: 1 once *missing drops to 0;
// else 0 (type 0 counts every occurrence).  With a set, its words were
// all looked for in one scan first.
int32_t search_buffer(search_context *ctx, int32_t type, int32_t *missing, word_set *set) {
    const unsigned char *text = ctx->chunk_buffer;
    const int32_t n = ctx->chunk_buflen;
    if (set != nullptr) scan_set(set, text, n);
    int32_t number = 0, g = 0;
    for (word_record *w = ctx->word_list; w != nullptr; w = w->next) {
        ++number;
        const bool from_set = set != nullptr && g < set->count && set->word[g] == w;
        const int32_t hits = from_set ? set->hits[g++] : 0;
        if (w->length == 0 || w->length > n) continue;
        if (type == 1) {
            if (from_set ? hits > 0 : bmh_search(text, n, w) < n) {
                ++w->occurrences;
                return number;
            }
        } else if (type == 2) {
            if (w->occurrences > 0 || (from_set ? hits == 0 : bmh_search(text, n, w) == n)) continue;
            ++w->occurrences;
            if (--*missing == 0) return 1;
        } else {
            w->occurrences += from_set ? hits : count_all(text, n, w);
        }
    }
    return 0;
}

void dispose_word(word_record *w) {
    if (w->vm != 0) std::free(w->word);
    std::free(w);
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

VORL_API int32_t mm_search_init(search_context **ctx, int32_t charset, const unsigned char *omit, int32_t omitlen) {
    if (ctx == nullptr) return -1;
    *ctx = nullptr;
    if (charset < 0 || charset >= MM_SEARCH_TABLES) return -1;
    auto *c = static_cast<search_context *>(std::calloc(1, sizeof(search_context)));
    if (c == nullptr) return -1;
    c->chunk_buffer = static_cast<unsigned char *>(std::malloc(MM_SEARCH_CHUNK_BUFFER));
    if (c->chunk_buffer == nullptr) {
        std::free(c);
        return -1;
    }
    std::memcpy(c->table, lower_case_tables[charset], sizeof c->table);
    for (int32_t i = 0; omit != nullptr && i < omitlen; ++i) c->table[omit[i]] = 0;
    *ctx = c;
    return 0;
}

VORL_API int32_t mm_search_add_word(search_context *ctx, const unsigned char *word, int32_t word_len) {
    if (ctx == nullptr || (word == nullptr && word_len > 0)) return -1;
    word_len = std::max(word_len, 0);
    auto *w = static_cast<word_record *>(std::calloc(1, sizeof(word_record)));
    if (w == nullptr) return -1;
    w->word = w->buffer;
    if (word_len > MM_SEARCH_INLINE_WORD) {
        w->word = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(word_len)));
        if (w->word == nullptr) {
            std::free(w);
            return -1;
        }
        w->vm = 1;
    }
    const int32_t len = fold(ctx->table, word, word_len, w->word);
    for (word_record *e = ctx->word_list; len > 0 && e != nullptr && w->alias == nullptr; e = e->next)
        if (e->length == len && std::memcmp(e->word, w->word, static_cast<size_t>(len)) == 0) w->alias = e;
    if (w->alias == nullptr && len > 0) {
        if (len > ctx->max_word_len) {
            // Keep room for one chunk's text behind the longest carry.
            if (buffer_size(len) > buffer_size(ctx->max_word_len)) {
                void *grown = std::realloc(ctx->chunk_buffer, static_cast<size_t>(buffer_size(len)));
                if (grown == nullptr) {
                    dispose_word(w);
                    return -1;
                }
                ctx->chunk_buffer = static_cast<unsigned char *>(grown);
            }
            ctx->max_word_len = len;
        }
        w->length = len;
        build_skips(w);
    }
    if (ctx->word_list_last != nullptr)
        ctx->word_list_last->next = w;
    else
        ctx->word_list = w;
    ctx->word_list_last = w;
    return 0;
}

VORL_API void mm_search_start_chunk_search(search_context *ctx, int32_t align) {
    if (ctx == nullptr) return;
    ctx->chunk_buflen = 0;
    ctx->chunk_align = align;
    for (word_record *w = ctx->word_list; w != nullptr; w = w->next) w->occurrences = 0;
}

VORL_API int32_t mm_search_chunk_list(search_context *ctx, struct da_chunk *chunk, int32_t search_type) {
    if (ctx == nullptr) return -2;
    const int32_t carry = ctx->max_word_len > 0 ? ctx->max_word_len - 1 : 0;
    int32_t missing = words_missing(ctx);
    const ascii_fold kind = ascii_kind(ctx->table);
    word_set set_room;
    word_set *set = build_set(ctx, &set_room) ? &set_room : nullptr;
    for (const da_chunk *c = chunk; c != nullptr; c = c->next) {
        if (c->length <= 0) continue;
        pack_chunk(ctx, c, carry, kind, buffer_size(ctx->max_word_len));
        const int32_t r = search_buffer(ctx, search_type, &missing, set);
        if (r != 0) return r;
    }
    return 0;
}

VORL_API void mm_search_get_occurrences_start(search_context *ctx) {
    if (ctx != nullptr) ctx->word_get = ctx->word_list;
}

VORL_API void mm_search_get_occurrences(search_context *ctx, int32_t *val) {
    if (val == nullptr) return;
    *val = 0;
    if (ctx == nullptr || ctx->word_get == nullptr) return;
    const word_record *w = ctx->word_get;
    *val = w->alias != nullptr ? w->alias->occurrences : w->occurrences;
    ctx->word_get = w->next;
}

VORL_API void mm_search_dispose(search_context *ctx) {
    if (ctx == nullptr) return;
    for (word_record *w = ctx->word_list; w != nullptr;) {
        word_record *next = w->next;
        dispose_word(w);
        w = next;
    }
    std::free(ctx->chunk_buffer);
    std::free(ctx);
}

}  // extern "C"
