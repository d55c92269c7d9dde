// resize.cc - growing tables and arrays.
//
// sy_resize_calc is the growth rule every growable table and array shares:
// room for need more elements, then half as much again, never above the
// caller's maximum.  sy_resize_array grows a plain heap array by it;
// sy_resize grows a symbol table, and sy_copy copies one table into
// another so that every name keeps its entry number (in ascending entry
// order, so that a copy takes time linear in the names).
//
// Diagnostics: each routine returns false and leaves the caller's size and
// array as they were when the rule refuses, memory is short or a name
// cannot be placed.  A negative need or size is refused, so no array ever
// shrinks below the contents that are copied into it.  Arrays come from
// malloc and go back with free.

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vorl/util/symtab.h"

namespace {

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

boolean sy_resize_calc(int32_t *cur_size, int32_t max_size, int32_t need) {
    if (cur_size == nullptr || *cur_size < 0 || need < 0) return false;
    const int64_t wanted = int64_t(*cur_size) + need;
    if (wanted > max_size) return false;
    *cur_size = int32_t(std::min<int64_t>(max_size, wanted * 3 / 2));
    return true;
}

boolean sy_resize_array(int32_t *cur_size, int32_t max_size, int32_t need, int32_t element_bytes,
                        void **array_adr) {
    if (cur_size == nullptr || array_adr == nullptr || element_bytes <= 0) return false;
    int32_t size = *cur_size;
    if (!sy_resize_calc(&size, max_size, need)) return false;
    void *fresh = malloc(std::max<size_t>(1, size_t(size) * size_t(element_bytes)));
    if (fresh == nullptr) return false;
    if (*array_adr != nullptr)
        memcpy(fresh, *array_adr, size_t(*cur_size) * size_t(element_bytes));
    free(*array_adr);
    *array_adr = fresh;
    *cur_size = size;
    return true;
}

boolean sy_resize(int32_t *cur_size, int32_t max_size, int32_t need, sy_tableentry **table) {
    if (cur_size == nullptr || table == nullptr) return false;
    int32_t size = *cur_size;
    if (!sy_resize_calc(&size, std::min(max_size, SY_MAX_TABLESIZE), need) || !usable_size(size))
        return false;
    auto *fresh = static_cast<sy_tableentry *>(malloc(sizeof(sy_tableentry) * size_t(size)));
    if (fresh == nullptr) return false;
    if (!sy_copy(fresh, size, *table, *cur_size)) {
        free(fresh);
        return false;
    }
    free(*table);
    *table = fresh;
    *cur_size = size;
    return true;
}

boolean sy_copy(sy_tableentry *dst_table, int32_t dst_tablesize, const sy_tableentry *src_table,
                int32_t src_tablesize) {
    if (dst_table == nullptr || src_table == nullptr || dst_table == src_table ||
        !usable_size(dst_tablesize) || !usable_size(src_tablesize))
        return false;
    sy_initialize(dst_table, dst_tablesize,
                  initialize_argument(src_table[src_tablesize - 1].un.casesensitive));
    // The names go in in ascending entry order: each entry asked for is
    // then the head of the new table's free list, so the copy is linear.
    std::vector<unsigned char> named(size_t(src_tablesize) + 1, 0);
    vstring name;
    int32_t bucket = 0, entry = 0, names = 0;
    while (sy_get(src_table, src_tablesize, &bucket, &entry, &name)) {
        // A sound table holds fewer names than entries; more means a chain
        // that loops.
        if (++names >= src_tablesize) return false;
        named[size_t(entry)] = 1;
    }
    bool placed_all = true;
    for (int32_t e = 1; e < src_tablesize; ++e) {
        if (!named[size_t(e)]) continue;
        const sy_vstring &stored = src_table[e - 1].un.name;
        const int32_t len = std::clamp<int32_t>(stored.length, 0, SY_NAME_CAPACITY);
        name.length = len;
        memcpy(name.body, stored.body, size_t(len));
        name.body[len] = '\0';
        // The range first = last = entry asks for exactly that entry; an
        // entry number the new table cannot hold would read as no range.
        int32_t at = e;
        if (e >= dst_tablesize || sy_find(&name, dst_table, dst_tablesize, sy_newsym, &at, e) != sy_success)
            placed_all = false;
    }
    return placed_all;
}
