// resize.cc - growing tables and arrays.
//
// sy_resize_calc is the growth rule every growable table and array shares:
// room for need more elements, then half as much again, never above the
// caller's maximum.  sy_resize_array grows a plain heap array by it;
// sy_resize grows a symbol table through sy_copy (symtab.cc), which
// copies one table into another so that every name keeps its entry
// number.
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

#include "vorl/util/symtab.h"

namespace {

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
