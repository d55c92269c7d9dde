// da_chunk_cache.cc - chunks and blobs: the process-wide cache of free
// chunks, making and linking empty chunks, and disposing of chunk and blob
// lists.
//
// Interface (vorl/mime/chunk.h): da_chunk_cache, da_chunk_cache_use,
// da_new_chunk_cache, da_dispose_chunk_cache, da_dispose_chunk_list,
// da_dispose_blob_list; internal (chunk_internal.h): new_chunk,
// da_header_new_chunk, append_chunk, flush_chunk_cache.
//
// The cache is a singly linked list through next, holding at most 65
// chunks, guarded by da_cache_mutex for one push or pop; the heap is called
// with the mutex released.  Bit OS_MALLOC_BYPASS_CACHES of
// os_environment.malloc_check sends chunks straight to and from the heap
// without the lock.  Chunks go out as they came back, never cleared.
//
// Diagnostics: none.  An exhausted heap hands out a null chunk.
#include <cstdlib>

#include "mime/chunk_internal.h"
#include "mime/da_cache.h"
#include "vorl/mime/lookaside.h"
#include "vorl/os/environment.h"

da_chunk *da_chunk_cache = nullptr;
int32_t da_chunk_cache_use = 0;

namespace vorl::mime {

namespace {

da_chunk *link_chunk(da_chunk *previous, da_chunk **set, da_chunk *subsequent, bool hdrs) {
    da_chunk *c;
    da_new_chunk_cache(&c);
    if (c == nullptr) return nullptr;
    c->prev = previous;
    c->next = subsequent;
    if (previous != nullptr) previous->next = c;
    if (subsequent != nullptr) subsequent->prev = c;
    c->hdrs = hdrs;
    c->length = 4;
    set_word(c, 0, mark);
    set_word(c, 4, mark);
    *set = c;
    return c;
}

}  // namespace

da_chunk *new_chunk(da_chunk *previous, da_chunk **set, da_chunk *subsequent) {
    return link_chunk(previous, set, subsequent, false);
}

da_chunk *da_header_new_chunk(da_chunk *previous, da_chunk **set) {
    return link_chunk(previous, set, nullptr, true);
}

da_chunk *append_chunk(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr) {
    if (*first_chunk_ptr != nullptr) return new_chunk(*last_chunk_ptr, last_chunk_ptr, nullptr);
    da_chunk *c = new_chunk(nullptr, first_chunk_ptr, nullptr);
    if (c != nullptr) *last_chunk_ptr = c;
    return c;
}

void flush_chunk_cache() { cache_flush(da_chunk_cache, da_chunk_cache_use); }

}  // namespace vorl::mime

using namespace vorl::mime;

void da_new_chunk_cache(da_chunk **chunk_ptr) {
    da_chunk *c = cache_bypassed() ? nullptr : cache_pop(da_chunk_cache, da_chunk_cache_use);
    if (c == nullptr) c = static_cast<da_chunk *>(std::malloc(sizeof(da_chunk)));
    if (c != nullptr) c->prev = c->next = nullptr;
    *chunk_ptr = c;
}

void da_dispose_chunk_cache(da_chunk **chunk_ptr) {
    if (chunk_ptr == nullptr || *chunk_ptr == nullptr) return;
    da_chunk *c = *chunk_ptr;
    *chunk_ptr = nullptr;
    if (cache_bypassed() || !cache_push(da_chunk_cache, da_chunk_cache_use, da_chunk_cache_max, c))
        std::free(c);
}

void da_dispose_chunk_list(da_chunk **chunk_ptr) {
    if (chunk_ptr == nullptr) return;
    da_chunk *c = *chunk_ptr;
    *chunk_ptr = nullptr;
    while (c != nullptr) {
        da_chunk *next = c->next;  // read before next becomes the cache link
        da_dispose_chunk_cache(&c);
        c = next;
    }
}

void da_dispose_blob_list(da_blob **blob_ptr) {
    if (blob_ptr == nullptr) return;
    da_blob *b = *blob_ptr;
    *blob_ptr = nullptr;
    while (b != nullptr) {
        da_blob *next = b->next;
        std::free(b);
        b = next;
    }
}
