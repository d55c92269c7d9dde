// chunk_internal.h - the record format of chunk lists as the store's own
// modules share it: word access, record sizes, making and linking chunks,
// committing a record that was filled in place, and the cache flush.
//
// The format itself is described once, in vorl/mime/chunk.h.
#ifndef VORL_SRC_MIME_CHUNK_INTERNAL_H
#define VORL_SRC_MIME_CHUNK_INTERNAL_H

#include <cstring>

#include "vorl/mime/chunk.h"

namespace vorl::mime {

constexpr int32_t mark = -1;

inline int32_t word_at(const da_chunk *c, int32_t offset) {
    int32_t w;
    std::memcpy(&w, c->data + offset, sizeof w);
    return w;
}

inline void set_word(da_chunk *c, int32_t offset, int32_t w) { std::memcpy(c->data + offset, &w, sizeof w); }

// Fill bytes after the flag byte of a line of l bytes (l >= 0).
constexpr int32_t fill_of(int32_t l) { return (4 - ((l + 1) % 4)) % 4; }
// Bytes of the whole record of a line of l bytes.
constexpr int32_t record_size(int32_t l) { return l + fill_of(l) + 9; }

// The chunk has room for a record of a line of l bytes and the end mark.
inline bool fits(const da_chunk *c, int32_t l) { return da_chunk_data - c->length >= record_size(l) + 4; }

// Takes a chunk from the cache, links it between previous and subsequent
// (either may be null), stores it in *set, and makes it empty: hdrs
// cleared, length 4, start mark and end mark.  Null when none could be had
// (nothing is linked then).
da_chunk *new_chunk(da_chunk *previous, da_chunk **set, da_chunk *subsequent);
// The same for a header chunk (hdrs true), with no successor.
da_chunk *da_header_new_chunk(da_chunk *previous, da_chunk **set);

// A chunk at the end of the list: made the first of an empty list, else
// linked after the last one.
da_chunk *append_chunk(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr);

// Appends len bytes (len > 8192 as 8192-byte records with flags 1, then
// the rest with flags) to the list; with hdrs the chunks it adds are
// header chunks.  For a header list first_chunk_ptr may equal
// last_chunk_ptr.  False when no chunk could be had.
bool append_text(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const char *bytes, int32_t len,
                 da_flags flags, bool hdrs);

// Completes the record whose length word and bytes were written at the
// chunk's length: flag byte, trailing length, length, end mark.
void commit_record(da_chunk *c, da_flags flags);

// Gives every cached chunk back to the heap; the count ends at 0.
void flush_chunk_cache();

}  // namespace vorl::mime

#endif
