// mapping_internal.h - how a mapping table's entries lie in the pools, and
// a walk over them.
//
// Layout (the same in the compiled configuration image): table t (1 or
// more) has map_count[t - 1] entries.  The first entry's count byte is at
// string-pool position map_string_pool[t - 1] (1-based, so the byte is
// string_pool[pos - 1]); its first compiled pattern element is element
// map_wild_pool[t - 1] of wild_pool (1-based, so wild_pool[el - 1]).  One
// entry is, back to back in the string pool:
//   count byte  1 byte, unsigned: n, the number of compiled elements
//   pattern     pool string (length byte, text) as written, "$" quotes kept
//   template    pool string as written, "$" quotes kept
// and n consecutive 44-byte match_wild_element in wild_pool.  The next
// entry starts right after the template in the string pool and n elements
// further in wild_pool.  A pool string's index is the 1-based position of
// its length byte (pool.h), so the pattern's index is pos + 1.
//
// Interface: map_table_first starts a walk over table t; map_next_entry
// hands out the entries in file order; map_pool_text views a pool string
// without copying.  All of it only reads the pools, so any thread may walk
// once start-up is over.  A walk never reads past string_pool_use or
// wild_pool_use: an entry that would is not handed out and ends the walk.
#ifndef VORL_SRC_CONFIG_MAPPING_INTERNAL_H
#define VORL_SRC_CONFIG_MAPPING_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "vorl/config/master.h"
#include "vorl/util/wild.h"

namespace vorl::config {

// Pool limits of the mapping reader: elements of the wildcard pool, bytes
// of the string pool.
inline constexpr int32_t kMapWildPoolMaximum = 1000000;
inline constexpr int32_t kMapStringPoolMaximum = 10000000;
static_assert(sizeof(match_wild_element) == 44, "a compiled pattern element is 44 bytes");

// One stored entry.
struct map_entry {
    int32_t count;           // n, the raw count byte
    int32_t wild_first;      // 1-based element number of the first compiled element
    int32_t pattern_index;   // pool index of the pattern text
    int32_t template_index;  // pool index of the template text
};

// A walk over one table.
struct map_cursor {
    const mm_master_record *master;
    int32_t string_pos;  // 1-based position of the next entry's count byte
    int32_t wild_pos;    // 1-based element number of its first element
    int32_t remaining;   // entries left
};

// The text of the pool string at index (1-based position of its length
// byte); empty for an index out of range or a text that would run past
// the bytes in use.
inline std::string_view map_pool_text(const mm_master_record *m, int32_t index) {
    if (m == nullptr || m->string_pool == nullptr || index < 1 || index > m->string_pool_use) return {};
    const int32_t length = m->string_pool[index - 1];
    if (int64_t(index) + length > m->string_pool_use) return {};
    return {reinterpret_cast<const char *>(m->string_pool) + index, static_cast<size_t>(length)};
}

// Starts a walk over table `mapping`; false (cursor empty) for a number
// outside 1..map_names_size or a table whose arrays are missing.
inline bool map_table_first(const mm_master_record *m, int32_t mapping, map_cursor *cursor) {
    *cursor = map_cursor{m, 0, 0, 0};
    if (m == nullptr || mapping < 1 || mapping > m->map_names_size || m->map_count == nullptr ||
        m->map_string_pool == nullptr || m->map_wild_pool == nullptr)
        return false;
    cursor->string_pos = m->map_string_pool[mapping - 1];
    cursor->wild_pos = m->map_wild_pool[mapping - 1];
    cursor->remaining = m->map_count[mapping - 1];
    return true;
}

// The next entry of the walk into *entry; false at the end of the table or
// when the entry would lie outside the bytes or elements in use.
inline bool map_next_entry(map_cursor *cursor, map_entry *entry) {
    const mm_master_record *m = cursor->master;
    if (m == nullptr || cursor->remaining <= 0 || m->string_pool == nullptr) return false;
    const int64_t pos = cursor->string_pos;
    const int64_t use = m->string_pool_use;
    if (pos < 1 || pos + 1 > use) return false;
    const int32_t count = m->string_pool[pos - 1];
    const int64_t pattern_index = pos + 1;
    const int64_t pattern_length = m->string_pool[pattern_index - 1];
    const int64_t template_index = pattern_index + pattern_length + 1;
    if (template_index > use) return false;
    const int64_t template_length = m->string_pool[template_index - 1];
    if (template_index + template_length > use) return false;
    if (cursor->wild_pos < 1 || int64_t(cursor->wild_pos) + count - 1 > m->wild_pool_use ||
        (count > 0 && m->wild_pool == nullptr))
        return false;
    *entry = map_entry{count, cursor->wild_pos, static_cast<int32_t>(pattern_index),
                       static_cast<int32_t>(template_index)};
    cursor->string_pos = static_cast<int32_t>(template_index + template_length + 1);
    cursor->wild_pos += count;
    cursor->remaining -= 1;
    return true;
}

}  // namespace vorl::config

#endif
