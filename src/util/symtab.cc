// symtab.cc - hashed symbol tables: hashing, lookup, walking and counts.
//
// sy_hash hashes the text of a counted string four bytes at a time;
// sy_initialize prepares a caller's array; sy_find looks a name up, adds it
// or removes it, in any of the four case modes; sy_get walks every name
// bucket by bucket; sy_statistics counts names and chains; sy_copy copies
// a table into another of any usable size, every name at its entry number.
// Growing a table is resize.cc.
//
// Diagnostics: every failure is an sy_error.  A table is used only when its
// size lies in 2..SY_MAX_TABLESIZE and its header holds the hash width that
// sy_initialize gives that size and a known case mode; otherwise lookups
// find nothing, adds give sy_noroom and walks yield nothing.  Every link is
// checked before it is followed and every walk stops after tablesize steps,
// so a damaged table can give wrong answers but never a read or write
// outside its array or an endless loop.

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

constexpr uint32_t kHashMultiplier = 1898419297u;

// Four bytes as a little-endian word.
uint32_t word_at(const unsigned char *p) {
    uint32_t w;
    memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

// The 32-bit product of the hash of n bytes whose length word is h.
inline uint32_t hash_product(const char *text, size_t n, uint32_t h) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) h = std::rotl(h ^ word_at(p + i), 9);
    for (; i < n; ++i) h = std::rotl(h ^ p[i], 13);
    return h * kHashMultiplier;
}

// The top hashsize bits of the product plus one; a width outside 1..31
// keeps the whole product.
uint64_t bucket_of(uint32_t product, int32_t hashsize) {
    if (hashsize < 1 || hashsize > 31) return uint64_t(product) + 1;
    return uint64_t(product >> (32 - hashsize)) + 1;
}

// The hash width of a table: 2^bits is the largest power of two not above
// its size (2 buckets for 2 or 3 entries).
int hash_bits_for(int32_t tablesize) { return std::bit_width(uint32_t(tablesize)) - 1; }

unsigned char fold(char c) { return convert_to_lowercase[static_cast<unsigned char>(c)]; }

// A table whose size and header have been checked.
struct Table {
    sy_tableentry *e;
    int32_t size;
    int32_t buckets;
    int hashsize;
    int32_t mode;

    sy_tableentry &at(int32_t n) const { return e[n - 1]; }
    sy_tableentry &header() const { return e[size - 1]; }
    sy_tableindex &head(int32_t bucket) const { return at(bucket).indx; }
    // True for the number of an entry that can hold a name; the end marker
    // and damaged links are false.
    bool entry(int32_t n) const { return n >= 1 && n < size; }
};

inline bool open_table(const sy_tableentry *table, int32_t tablesize, Table &t) {
    if (table == nullptr || tablesize < 2 || tablesize > SY_MAX_TABLESIZE) return false;
    const sy_tableentry &h = table[tablesize - 1];
    if (h.un.hashsize != hash_bits_for(tablesize)) return false;
    if (h.un.casesensitive < sy_casesensitive || h.un.casesensitive > sy_casebothdefault)
        return false;
    t = {const_cast<sy_tableentry *>(table), tablesize, int32_t{1} << h.un.hashsize,
         h.un.hashsize, h.un.casesensitive};
    return true;
}

// The match of a chain walk: entry 0 is none; prev 0 means the entry is the
// bucket's head.
struct Match {
    int32_t entry = 0;
    int32_t prev = 0;
    int count = 0;
};

// Equality of two texts of n bytes, n at most 64, eight bytes at a time.
inline bool same_text(const char *a, const char *b, size_t n) {
    uint64_t x, y;
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    for (size_t i = 0; i + 8 < n; i += 8) {
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) return false;
    }
    memcpy(&x, a + n - 8, 8);
    memcpy(&y, b + n - 8, 8);
    return x == y;
}

Match search_exact(const Table &t, int32_t bucket, const char *name, int32_t len) {
    int32_t prev = 0;
    for (int32_t n = t.head(bucket), steps = 0; t.entry(n) && steps < t.size;
         prev = n, n = t.at(n).next, ++steps) {
        const sy_vstring &s = t.at(n).un.name;
        if (s.length == len && same_text(s.body, name, size_t(len))) return {n, prev, 1};
    }
    return {};
}

enum class Likeness { none, exact, lowered, other };

// How a stored name stands to the given one when case is partly ignored:
// byte for byte the same (exact), the given name folded to lower case
// (lowered), equal only without regard to case (other), or different.
Likeness classify(const char *given, int32_t len, const sy_vstring &stored) {
    if (stored.length != len) return Likeness::none;
    bool exact = true, lowered = true;
    for (int32_t i = 0; i < len; ++i) {
        const unsigned char s = static_cast<unsigned char>(stored.body[i]);
        if (fold(given[i]) != fold(stored.body[i])) return Likeness::none;
        exact = exact && given[i] == stored.body[i];
        lowered = lowered && fold(given[i]) == s;
    }
    return exact ? Likeness::exact : lowered ? Likeness::lowered : Likeness::other;
}

// The walk of an sy_caseboth or sy_casebothdefault table.  An exact entry
// wins outright.  Otherwise every entry equal without regard to case is a
// candidate and two or more are ambiguous, except that in a default table
// the lower-case spelling of the given name is the final match and wins
// alone, wherever it lies in the chain.  Adding counts exact entries only.
Match search_both(const Table &t, int32_t bucket, const char *name, int32_t len, bool adding) {
    Match m;
    bool final = false;
    int32_t prev = 0;
    for (int32_t n = t.head(bucket), steps = 0; t.entry(n) && steps < t.size;
         prev = n, n = t.at(n).next, ++steps) {
        const Likeness k = classify(name, len, t.at(n).un.name);
        if (k == Likeness::exact) return {n, prev, 1};
        if (adding || k == Likeness::none || final) continue;
        if (k == Likeness::lowered && t.mode == sy_casebothdefault) {
            m = {n, prev, 1};
            final = true;
        } else {
            m = {n, prev, m.count + 1};
        }
    }
    return m;
}

void store_name(sy_vstring &s, const char *name, int32_t len) {
    s.length = len;
    memcpy(s.body, name, size_t(len));
    memset(s.body + len, 0, sizeof s.body - size_t(len));
}

// Takes the first free entry (within lo..hi when ranged) and pushes it on
// the bucket's chain with the name; 0 when there is none.
int32_t add_name(const Table &t, int32_t bucket, const char *name, int32_t len, bool ranged,
                 int32_t lo, int32_t hi) {
    int32_t prev = 0;
    int32_t n = t.header().next;
    for (int32_t steps = 0; t.entry(n) && ranged && (n < lo || n > hi); prev = n, n = t.at(n).next)
        if (++steps >= t.size) return 0;
    if (!t.entry(n)) return 0;
    sy_tableindex &link = prev ? t.at(prev).next : t.header().next;
    link = t.at(n).next;
    t.at(n).next = t.head(bucket);
    t.head(bucket) = sy_tableindex(n);
    store_name(t.at(n).un.name, name, len);
    return n;
}

// Unlinks the match from its chain and pushes it on the free list.
void delete_name(const Table &t, int32_t bucket, const Match &m) {
    sy_tableindex &link = m.prev ? t.at(m.prev).next : t.head(bucket);
    link = t.at(m.entry).next;
    t.at(m.entry).un.name.length = 0;
    t.at(m.entry).next = t.header().next;
    t.header().next = sy_tableindex(m.entry);
}

// What the action does with a name that was found within its range.
sy_error act_on_match(const Table &t, int32_t bucket, const Match &m, int32_t action,
                      const char *given) {
    sy_vstring &name = t.at(m.entry).un.name;
    switch (action) {
    case sy_newsym: return sy_duplicate;
    case sy_oldnewsym:
        // A table of both cases takes the spelling last asked for; a default
        // table keeps its lower-case spelling.
        if (t.mode == sy_caseboth) memcpy(name.body, given, size_t(name.length));
        return sy_success;
    case sy_deletesym: delete_name(t, bucket, m); return sy_success;
    default: return sy_success;
    }
}

bool adds(int32_t action) { return action == sy_newsym || action == sy_oldnewsym; }

// The sy_initialize argument that gives a table the case mode mode.
int32_t initialize_argument(int32_t mode) {
    switch (mode) {
    case sy_caseinsensitive: return 0;
    case sy_caseboth: return 2;
    case sy_casebothdefault: return 3;
    default: return 1;
    }
}

bool usable_size(int32_t tablesize) { return tablesize >= 2 && tablesize <= SY_MAX_TABLESIZE; }

}  // namespace

uint64_t sy_hash(const vstring *symbol, int32_t hashsize) {
    if (symbol == nullptr) return bucket_of(hash_product("", 0, 0), hashsize);
    const uint32_t length = uint32_t(symbol->length);
    const size_t n = symbol->length < 0 ? 0 : std::min<size_t>(length, sizeof symbol->body);
    return bucket_of(hash_product(symbol->body, n, length), hashsize);
}

void sy_initialize(sy_tableentry *table, int32_t tablesize, int32_t case_sensitive) {
    if (table == nullptr || tablesize < 2 || tablesize > SY_MAX_TABLESIZE) return;
    memset(table, 0, sizeof(sy_tableentry) * size_t(tablesize));
    for (int32_t n = 1; n < tablesize; ++n) {
        table[n - 1].next = sy_tableindex(n + 1);
        table[n - 1].indx = sy_tableindex(tablesize);
    }
    sy_tableentry &h = table[tablesize - 1];
    h.next = 1;
    h.indx = sy_tableindex(tablesize);
    h.un.hashsize = uint8_t(hash_bits_for(tablesize));
    switch (case_sensitive) {
    case 0: h.un.casesensitive = sy_caseinsensitive; break;
    case 2: h.un.casesensitive = sy_caseboth; break;
    case 3: h.un.casesensitive = sy_casebothdefault; break;
    default: h.un.casesensitive = sy_casesensitive; break;
    }
}

sy_error sy_find(const vstring *symbol, sy_tableentry *table, int32_t tablesize, int32_t action,
                 int32_t *first, int32_t last) {
    int32_t scratch = tablesize;
    int32_t &out = first ? *first : scratch;
    const int32_t lo = out;
    const bool ranged = first != nullptr && last != tablesize;
    out = tablesize;
    if (symbol == nullptr || symbol->length < 0 || symbol->length > SY_NAME_CAPACITY)
        return sy_toolong;
    Table t;
    if (!open_table(table, tablesize, t)) return adds(action) ? sy_noroom : sy_notfound;

    const int32_t len = symbol->length;
    char folded[SY_NAME_CAPACITY];
    const char *work = symbol->body;
    if (t.mode != sy_casesensitive) {
        for (int32_t i = 0; i < len; ++i) folded[i] = char(fold(symbol->body[i]));
        work = folded;
    }
    const auto bucket =
        int32_t(bucket_of(hash_product(work, size_t(len), uint32_t(len)), t.hashsize));
    const bool both = t.mode == sy_caseboth || t.mode == sy_casebothdefault;
    if (both) work = symbol->body;
    const Match m = both ? search_both(t, bucket, work, len, action == sy_newsym)
                         : search_exact(t, bucket, work, len);

    if (m.count >= 2) {
        out = m.entry;
        return sy_duplicate;
    }
    if (m.entry && ranged && (m.entry < lo || m.entry > last)) {
        out = m.entry;
        return action == sy_newsym ? sy_duplicate : sy_outrange;
    }
    if (m.entry) {
        out = m.entry;
        return act_on_match(t, bucket, m, action, symbol->body);
    }
    if (!adds(action)) return sy_notfound;
    const int32_t added = add_name(t, bucket, work, len, ranged, lo, last);
    if (added == 0) return sy_noroom;
    out = added;
    return sy_success;
}

boolean sy_get(const sy_tableentry *table, int32_t tablesize, int32_t *next1, int32_t *next2,
               vstring *symbol) {
    Table t;
    if (next1 == nullptr || next2 == nullptr || symbol == nullptr ||
        !open_table(table, tablesize, t))
        return false;
    int32_t bucket = *next1;
    int32_t n;
    if (bucket <= 0) {
        bucket = 1;
        n = t.head(1);
    } else if (bucket > t.buckets) {
        return false;
    } else {
        n = t.entry(*next2) ? t.at(*next2).next : tablesize;
    }
    while (!t.entry(n)) {
        if (++bucket > t.buckets) return false;
        n = t.head(bucket);
    }
    const sy_vstring &name = t.at(n).un.name;
    const int32_t len = std::clamp<int32_t>(name.length, 0, SY_NAME_CAPACITY);
    symbol->length = len;
    memcpy(symbol->body, name.body, size_t(len));
    symbol->body[len] = '\0';
    *next1 = bucket;
    *next2 = n;
    return true;
}

void sy_statistics(const sy_tableentry *table, int32_t tablesize, int32_t *entrycount,
                   double *percentfull, double *percentchain, double *avelength,
                   int32_t *maxlength) {
    int32_t names = 0, chains = 0, longest = 0;
    Table t;
    if (open_table(table, tablesize, t)) {
        for (int32_t b = 1; b <= t.buckets && names < tablesize; ++b) {
            int32_t chain = 0;
            for (int32_t n = t.head(b); t.entry(n) && names < tablesize; n = t.at(n).next) {
                ++chain;
                ++names;
            }
            if (chain > 0) ++chains;
            longest = std::max(longest, chain);
        }
    }
    if (entrycount) *entrycount = names;
    if (maxlength) *maxlength = longest;
    if (percentfull) *percentfull = tablesize > 1 ? 100.0 * names / (tablesize - 1) : 0.0;
    if (percentchain) *percentchain = tablesize > 0 ? 100.0 * chains / tablesize : 0.0;
    if (avelength) *avelength = chains > 0 ? double(names) / chains : 0.0;
}

sy_tableentry *sy_pointer_to_table(void *p) { return static_cast<sy_tableentry *>(p); }

// The copy gives the table that adding the names one by one in ascending
// entry order, each asked for at its own entry number, gives: each name is
// pushed on its bucket's chain in that order (after the same duplicate
// check), and the entries left over form the free list in ascending order.
// Names are placed directly and the free list is linked once at the end.
boolean sy_copy(sy_tableentry *dst_table, int32_t dst_tablesize, const sy_tableentry *src_table,
                int32_t src_tablesize) {
    if (dst_table == nullptr || src_table == nullptr || dst_table == src_table ||
        !usable_size(dst_tablesize) || !usable_size(src_tablesize))
        return false;
    sy_initialize(dst_table, dst_tablesize,
                  initialize_argument(src_table[src_tablesize - 1].un.casesensitive));
    // The entries holding a name, by the walk sy_get makes.  A sound table
    // holds fewer names than entries; more means a chain that loops.
    std::vector<unsigned char> named(size_t(src_tablesize) + 1, 0);
    Table s;
    if (open_table(src_table, src_tablesize, s)) {
        int32_t names = 0;
        for (int32_t b = 1; b <= s.buckets; ++b)
            for (int32_t n = s.head(b); s.entry(n); n = s.at(n).next) {
                if (++names >= src_tablesize) return false;
                named[size_t(n)] = 1;
            }
    }
    Table t;
    if (!open_table(dst_table, dst_tablesize, t)) return false;
    std::vector<unsigned char> placed(size_t(dst_tablesize) + 1, 0);
    bool placed_all = true;
    char folded[SY_NAME_CAPACITY];
    for (int32_t e = 1; e < src_tablesize; ++e) {
        if (!named[size_t(e)]) continue;
        if (e >= dst_tablesize) {
            placed_all = false;
            continue;
        }
        const sy_vstring &stored = src_table[e - 1].un.name;
        const int32_t len = std::clamp<int32_t>(stored.length, 0, SY_NAME_CAPACITY);
        const char *work = stored.body;
        if (t.mode != sy_casesensitive) {
            for (int32_t i = 0; i < len; ++i) folded[i] = char(fold(stored.body[i]));
            work = folded;
        }
        const auto bucket =
            int32_t(bucket_of(hash_product(work, size_t(len), uint32_t(len)), t.hashsize));
        // A table of both cases keeps and compares the name as given.
        if (t.mode == sy_caseboth || t.mode == sy_casebothdefault) work = stored.body;
        if (search_exact(t, bucket, work, len).entry != 0) {
            placed_all = false;
            continue;
        }
        t.at(e).next = t.head(bucket);
        t.head(bucket) = sy_tableindex(e);
        store_name(t.at(e).un.name, work, len);
        placed[size_t(e)] = 1;
    }
    sy_tableindex *link = &t.header().next;
    for (int32_t n = 1; n < dst_tablesize; ++n) {
        if (placed[size_t(n)]) continue;
        *link = sy_tableindex(n);
        link = &t.at(n).next;
    }
    *link = sy_tableindex(dst_tablesize);
    return placed_all;
}
