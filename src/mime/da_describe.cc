// da_describe.cc - part description records: the process-wide cache of
// free records, disposing of description and merge lists, and the
// unchanged values of the relabelling targets.
//
// Interface (vorl/mime/describe.h): da_describe_cache,
// da_describe_cache_use, da_new_describe_cache, da_dispose_describe_cache,
// da_dispose_describe_list, da_dispose_merge_list,
// da_reset_describe_targets; internal (da_describe_internal.h):
// flush_describe_cache.
//
// The cache is a singly linked list through next holding at most 33
// records, one push or pop at a time under da_cache_mutex; the heap is
// called with the mutex released.  Once it is full, a record given back
// takes the place of the cached one at the lowest address when its own
// address is higher (see keep_record).  Bit OS_MALLOC_BYPASS_CACHES of
// os_environment.malloc_check sends records straight to and from the heap.
// Disposing of a list frees everything each record owns, nested lists on
// dnext first, so a list and a copy of it are each freed exactly once.
//
// Diagnostics: none.  An exhausted heap hands out a null record.
#include <cstdlib>
#include <functional>

#include "mime/da_cache.h"
#include "mime/da_describe_internal.h"
#include "mime/da_walk_internal.h"
#include "vorl/mime/lookaside.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

da_describe *da_describe_cache = nullptr;
int32_t da_describe_cache_use = 0;

namespace vorl::mime {
namespace {

// Frees what one record owns (not its nested list) and gives it back.
void dispose_record(da_describe *d) {
    da_dispose_chunk_list(&d->first_chunk_ptr);
    d->last_chunk_ptr = nullptr;
    da_dispose_blob_list(&d->first_blob_ptr);
    d->last_blob_ptr = nullptr;
    da_dispose_merge_list(&d->merge);
    dispose_options(&d->cparameters);
    dispose_options(&d->cdparameters);
    dispose_vstringl_list(&d->cservices);
    dispose_options(&d->new_cparameters);
    dispose_options(&d->new_cdparameters);
    dispose_vstringl_list(&d->new_service_names);
    dispose_vstringl_list(&d->new_service_commands);
    dispose_options(&d->magic_cparameters);
    if (d->headers != nullptr) {
        free_header(d->headers);
        d->headers = nullptr;
    }
    da_dispose_describe_cache(&d);
}

// Puts d on the cache and returns the record to give back to the heap, if
// any.  A full cache keeps the records at the highest addresses: a record
// freed below one still held cannot shrink the heap, so the next analysis
// finds its pages already mapped instead of faulting fresh ones in (a
// record is about 93 KB, and an analysis of many parts frees hundreds).
da_describe *keep_record(da_describe *d) {
    cache_lock hold;
    if (da_describe_cache_use < da_describe_cache_max) {
        d->next = da_describe_cache;
        da_describe_cache = d;
        ++da_describe_cache_use;
        return nullptr;
    }
    if (da_describe_cache == nullptr) return d;
    da_describe **lowest = &da_describe_cache;
    for (da_describe **at = &da_describe_cache; *at != nullptr; at = &(*at)->next)
        if (std::less<da_describe *>()(*at, *lowest)) lowest = at;
    if (!std::less<da_describe *>()(*lowest, d)) return d;
    da_describe *spare = *lowest;
    *lowest = spare->next;
    d->next = da_describe_cache;
    da_describe_cache = d;
    return spare;
}

}  // namespace

void flush_describe_cache() { cache_flush(da_describe_cache, da_describe_cache_use); }

}  // namespace vorl::mime

using namespace vorl::mime;

void da_new_describe_cache(da_describe **describe_ptr) {
    da_describe *d = cache_bypassed() ? nullptr : cache_pop(da_describe_cache, da_describe_cache_use);
    if (d == nullptr) d = static_cast<da_describe *>(std::malloc(sizeof(da_describe)));
    *describe_ptr = d;
}

void da_dispose_describe_cache(da_describe **describe_ptr) {
    if (describe_ptr == nullptr || *describe_ptr == nullptr) return;
    da_describe *d = *describe_ptr;
    *describe_ptr = nullptr;
    if (cache_bypassed()) {
        std::free(d);
        return;
    }
    da_describe *spare = keep_record(d);
    if (spare != nullptr) std::free(spare);
}

void da_dispose_describe_list(da_describe **describe_ptr) {
    if (describe_ptr == nullptr || *describe_ptr == nullptr) return;
    da_describe *d = *describe_ptr;
    *describe_ptr = nullptr;
    while (d != nullptr) {
        da_describe *next = d->next;  // read before next becomes the cache link
        da_dispose_describe_list(&d->dnext);
        d->dprev = nullptr;
        dispose_record(d);
        d = next;
    }
}

void da_dispose_merge_list(da_merge **merge_list) {
    if (merge_list == nullptr) return;
    da_merge *m = *merge_list;
    *merge_list = nullptr;
    while (m != nullptr) {
        da_merge *next = m->next;
        std::free(m);
        m = next;
    }
}

void da_reset_describe_targets(da_describe *d) {
    d->new_charset_name.length = 0;
    d->new_charset_index = -1;
    d->new_ctype.length = 0;
    d->new_csubtype.length = 0;
    d->new_encoding = -1;
    d->new_cparameters = nullptr;
    d->new_cdparameters = nullptr;
    d->new_service_names = nullptr;
    d->new_service_commands = nullptr;
    d->magic_cparameters = nullptr;
    d->new_ca1_format.length = -1;
    d->new_ca1_function.length = -1;
    d->new_ca1_type.length = -1;
    d->new_cdescription.length = -1;
    d->new_clanguage.length = -1;
    d->new_cdisposition.length = -1;
    d->magic_ctype.length = -1;
    d->magic_csubtype.length = -1;
}
