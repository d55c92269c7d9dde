// da_chunk_fill.cc - filling a chunk list in place: a line reader or the
// caller writes each line straight into the last chunk as a bigvstring,
// and the store completes the record there.
//
// Interface (vorl/mime/chunk.h): da_read_all, da_put_start, da_put_finish.
//
// Each call starts a new chunk.  A line written into that still empty
// chunk moves back to the end of the chunk before it when that one is not
// a header chunk and has room for it, so a list keeps filling its last
// chunk and a fresh one is used only once the old one is full (the list
// may end with an empty chunk).  One trailing line feed is removed from
// every line; a length outside 0 to 8192 is taken as the nearest bound.
//
// Diagnostics: none.  When no chunk can be had, da_read_all returns 220
// and da_put_start sets its pointer to null.
#include "mime/chunk_internal.h"
#include "vorl/util/reply.h"

namespace vorl::mime {

namespace {

// Room the reader may fill: the largest record and the end mark.
constexpr int32_t reader_room = record_size(da_chunk_line_max) + 4;

constexpr rp_replyval no_memory = 220;

bigvstring *line_at(da_chunk *c) { return reinterpret_cast<bigvstring *>(c->data + c->length); }

// Brings the line at the chunk's length into range and drops one trailing
// line feed.
void trim_line(da_chunk *c) {
    bigvstring *line = line_at(c);
    int32_t l = line->length < 0 ? 0 : line->length;
    if (l > da_chunk_line_max) l = da_chunk_line_max;
    if (l > 0 && line->body[l - 1] == '\n') --l;
    line->length = l;
}

// Commits the line at the last chunk's length: moved back into the chunk
// before an empty last chunk when that one may take it, else in place.
void settle_line(da_chunk *last, da_flags flags) {
    trim_line(last);
    int32_t l = word_at(last, last->length);
    da_chunk *before = last->prev;
    if (last->length == 4 && before != nullptr && !before->hdrs && fits(before, l)) {
        std::memcpy(before->data + before->length, last->data + 4, 4 + l);
        commit_record(before, flags);
        set_word(last, 4, mark);
    } else {
        commit_record(last, flags);
    }
}

}  // namespace

}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_read_all(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, void *rcontext1,
                        da_read_line_routine read_line) {
    da_chunk *c = append_chunk(first_chunk_ptr, last_chunk_ptr);
    if (c == nullptr) return no_memory;
    rp_replyval status;
    for (;;) {
        if (da_chunk_data - c->length < reader_room) {
            set_word(c, c->length, mark);
            c = new_chunk(c, last_chunk_ptr, nullptr);
            if (c == nullptr) return no_memory;
        }
        da_flags flags = 0;
        status = read_line(rcontext1, line_at(c), &flags);
        if (rp_isbad(status)) break;
        settle_line(c, flags);
    }
    set_word(c, c->length, mark);
    return status == 139 ? 9 : status;
}

void da_put_start(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, bigvstring **put_ptr) {
    da_chunk *c = append_chunk(first_chunk_ptr, last_chunk_ptr);
    *put_ptr = c == nullptr ? nullptr : line_at(c);
}

void da_put_finish(da_chunk ** /*first_chunk_ptr*/, da_chunk **last_chunk_ptr, bigvstring **put_ptr,
                   da_flags flags) {
    da_chunk *c = *last_chunk_ptr;
    if (c == nullptr || put_ptr == nullptr || *put_ptr != line_at(c)) return;
    settle_line(c, flags);
}
