// he_store.cc - the line store of the header model: the cache of line
// buffers, freeing lines and headers, and the woven list.
//
// Interface (model.h): he_init_lookaside_caches, he_new_line_cache,
// he_dispose_line_cache, he_init_header, he_dispose_line(s),
// he_unweave_header, he_dispose_header, he_weave_line(s),
// he_unweave_line(s).
//
// The cache is one block of 200 buffers, made on the first request; the
// free chain runs through the returned buffers' lvalu fields (1-based
// indexes, 0 at the end), and buffers never handed out yet go out after
// the chain is empty, from the highest down, so buffers go out 200, 199,
// ... as if the chain had started at buffer 200 through all of them (the
// block's pages are not touched until their buffers are used: a process
// that needs a few lines pays for no more).
// A buffer whose address lies outside the block came from the heap and
// goes back there.  With the heap check on, buffers come from the heap
// without the mutex and no heap buffer ever enters the block; a block
// buffer still out when the bit was set goes back on the chain.
// he_cache_mutex is held only for one pop or push; the heap is called
// with it released.
//
// Diagnostics: none.  An exhausted heap hands out a null buffer.
#include <cstdint>
#include <cstdlib>

#include "vorl/header/model.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

OS_MUTEX he_cache_mutex;

namespace {

he_line_cache *he_line_cache_pointer = nullptr;
// Buffers 1 to this of the block have never been handed out.
int he_line_cache_fresh = 0;

bool bypass() { return (os_environment.malloc_check & OS_MALLOC_BYPASS_CACHES) != 0; }

// The 1-based index of a buffer inside the cache block, 0 when outside.
int cache_index(const he_line_cache *c, const he_line_buffer *b) {
    auto base = reinterpret_cast<uintptr_t>(&c->cache[0]);
    auto at = reinterpret_cast<uintptr_t>(b);
    if (at < base) return 0;
    uintptr_t n = (at - base) / sizeof(he_line_buffer);
    return n < HE_LINE_CACHE_SIZE ? static_cast<int>(n) + 1 : 0;
}

void unlink_woven(he_line_buffer *line, he_line_buffer **header) {
    if (line->lwpre != nullptr)
        line->lwpre->lwnex = line->lwnex;
    else if (header[he_weave_first] == line)
        header[he_weave_first] = line->lwnex;
    if (line->lwnex != nullptr)
        line->lwnex->lwpre = line->lwpre;
    else if (header[he_weave_last] == line)
        header[he_weave_last] = line->lwpre;
}

}  // namespace

extern "C" {

void he_init_lookaside_caches(void) { os_create_mutex(&he_cache_mutex); }

void he_new_line_cache(he_line_buffer **he_line_pointer) {
    if (bypass()) {
        *he_line_pointer = static_cast<he_line_buffer *>(std::malloc(sizeof(he_line_buffer)));
        return;
    }
    he_line_buffer *got = nullptr;
    os_lock_mutex(&he_cache_mutex);
    if (he_line_cache_pointer == nullptr) {
        auto *c = static_cast<he_line_cache *>(std::malloc(sizeof(he_line_cache)));
        if (c != nullptr) {
            c->free = 0;
            he_line_cache_fresh = HE_LINE_CACHE_SIZE;
            he_line_cache_pointer = c;
        }
    }
    he_line_cache *c = he_line_cache_pointer;
    if (c != nullptr && c->free != 0) {
        got = &c->cache[c->free - 1];
        c->free = static_cast<uint8_t>(got->lvalu);
    } else if (c != nullptr && he_line_cache_fresh > 0) {
        got = &c->cache[--he_line_cache_fresh];
    }
    os_unlock_mutex(&he_cache_mutex);
    if (got == nullptr) got = static_cast<he_line_buffer *>(std::malloc(sizeof(he_line_buffer)));
    *he_line_pointer = got;
}

// A buffer of the block goes back on the free chain even while the heap
// check is on (it was handed out before the bit was set and cannot be
// freed); every other buffer goes to the heap.
void he_dispose_line_cache(he_line_buffer *he_line_pointer) {
    if (he_line_pointer == nullptr) return;
    bool kept = false;
    os_lock_mutex(&he_cache_mutex);
    he_line_cache *c = he_line_cache_pointer;
    if (c != nullptr) {
        int n = cache_index(c, he_line_pointer);
        if (n != 0) {
            he_line_pointer->lvalu = c->free;
            c->free = static_cast<uint8_t>(n);
            kept = true;
        }
    }
    os_unlock_mutex(&he_cache_mutex);
    if (!kept) std::free(he_line_pointer);
}

void he_init_header(he_line_buffer **header) {
    for (int i = 0; i < HE_HEADER_SLOTS; ++i) header[i] = nullptr;
}

void he_dispose_line(he_line_buffer **he_line_pointer) {
    he_line_buffer *line = *he_line_pointer;
    if (line == nullptr) return;
    *he_line_pointer = line->lnext;
    if (line->lnext != nullptr) line->lnext->lprev = nullptr;
    dispose_bigvstringl_list(&line->lover);
    he_dispose_line_cache(line);
}

void he_dispose_lines(he_line_buffer **he_line_pointer) {
    while (*he_line_pointer != nullptr) he_dispose_line(he_line_pointer);
}

void he_unweave_header(he_line_types he_line, he_line_buffer **header) {
    he_unweave_lines(header[he_line], header);
    he_dispose_lines(&header[he_line]);
}

void he_dispose_header(he_line_buffer **header) {
    for (int i = 0; i < HE_LINE_TYPES; ++i)
        if (header[i] != nullptr) he_dispose_lines(&header[i]);
    header[he_weave_first] = nullptr;
    header[he_weave_last] = nullptr;
}

void he_weave_line(he_line_buffer *he_line_pointer, he_line_buffer **header, boolean first) {
    he_line_buffer *line = he_line_pointer;
    if (line == nullptr) return;
    if (header[he_weave_first] == nullptr) {
        line->lwnex = line->lwpre = nullptr;
        header[he_weave_first] = header[he_weave_last] = line;
    } else if (first) {
        line->lwpre = nullptr;
        line->lwnex = header[he_weave_first];
        header[he_weave_first]->lwpre = line;
        header[he_weave_first] = line;
    } else {
        line->lwnex = nullptr;
        line->lwpre = header[he_weave_last];
        header[he_weave_last]->lwnex = line;
        header[he_weave_last] = line;
    }
}

void he_weave_lines(he_line_buffer *he_line_pointer, he_line_buffer **header, boolean first) {
    for (he_line_buffer *l = he_line_pointer; l != nullptr; l = l->lnext) he_weave_line(l, header, first);
}

void he_unweave_line(he_line_buffer *he_line_pointer, he_line_buffer **header) {
    if (he_line_pointer != nullptr) unlink_woven(he_line_pointer, header);
}

void he_unweave_lines(he_line_buffer *he_line_pointer, he_line_buffer **header) {
    for (he_line_buffer *l = he_line_pointer; l != nullptr; l = l->lnext) unlink_woven(l, header);
}

}  // extern "C"
