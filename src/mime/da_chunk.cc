// da_chunk.cc - writing and reading the records of a chunk list.
//
// Interface (vorl/mime/chunk.h): da_write_line, da_write_segment,
// da_hugewrite_line, da_write_prefix, da_read_line, da_get_line,
// da_next_line, da_previous_line; internal (chunk_internal.h): append_text,
// commit_record.
//
// A writer appends at the last chunk's length and starts a new chunk when
// fewer than L + P + 13 bytes are free there (the record and the end
// mark); da_write_prefix does the same at the front of the first chunk.
// A body line never goes into a header chunk: the writers start a body
// chunk behind (or, for a prefix, in front of) one.  Texts longer than
// 8192 bytes are stored as 8192-byte records with flags 1 and a last
// record of the rest with the caller's flags, so every record fits a
// bigvstring.  Readers step forwards by the leading length word and
// backwards by the trailing one, passing over marks and empty chunks.
//
// Diagnostics: none.  When no chunk can be had a line is not stored.
#include "mime/chunk_internal.h"

namespace vorl::mime {

namespace {

int32_t line_length(int32_t length) {
    if (length < 0) return 0;
    return length > da_chunk_line_max ? da_chunk_line_max : length;
}

// Writes a whole record of l bytes at offset at.
void put_record(da_chunk *c, int32_t at, const char *bytes, int32_t l, da_flags flags) {
    set_word(c, at, l);
    if (l > 0) std::memcpy(c->data + at + 4, bytes, l);
    c->data[at + 4 + l] = static_cast<char>(flags);
    set_word(c, at + 5 + l + fill_of(l), l);
}

// The last chunk, or a new one after it, with room for a line of l bytes;
// a body line never goes into a header chunk.
da_chunk *tail_with_room(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, int32_t l, bool hdrs) {
    if (*first_chunk_ptr == nullptr) return append_chunk(first_chunk_ptr, last_chunk_ptr);
    da_chunk *c = *last_chunk_ptr;
    if (fits(c, l) && (hdrs || !c->hdrs)) return c;
    return hdrs ? da_header_new_chunk(c, last_chunk_ptr) : new_chunk(c, last_chunk_ptr, nullptr);
}

bool append_record(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const char *bytes, int32_t l,
                   da_flags flags, bool hdrs) {
    da_chunk *c = tail_with_room(first_chunk_ptr, last_chunk_ptr, l, hdrs);
    if (c == nullptr) return false;
    put_record(c, c->length, bytes, l, flags);
    c->length += record_size(l);
    set_word(c, c->length, mark);
    return true;
}

// Moves forward over end marks (and empty chunks) to the next record;
// false, resting on the final end mark, when there is none.
bool to_record(da_chunk *&c, int32_t &p) {
    while (word_at(c, p) < 0) {
        if (c->next == nullptr) return false;
        c = c->next;
        p = 4;
    }
    return true;
}

// The record at the position, with the position moved past it onto the
// next record or the final end mark; null when no record is left.
const char *take_record(da_chunk **chunk_ptr, int32_t *position, da_flags *flags) {
    da_chunk *c = *chunk_ptr;
    if (c == nullptr) return nullptr;
    int32_t p = *position;
    const char *record = nullptr;
    if (to_record(c, p)) {
        record = c->data + p;
        int32_t l = word_at(c, p);
        if (flags != nullptr) *flags = static_cast<da_flags>(c->data[p + 4 + l]);
        p += record_size(l);
        to_record(c, p);
    }
    *chunk_ptr = c;
    *position = p;
    return record;
}

}  // namespace

bool append_text(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const char *bytes, int32_t len,
                 da_flags flags, bool hdrs) {
    if (len < 0) len = 0;
    for (; len > da_chunk_line_max; len -= da_chunk_line_max, bytes += da_chunk_line_max)
        if (!append_record(first_chunk_ptr, last_chunk_ptr, bytes, da_chunk_line_max, DA_FLAG_NO_LINE_BREAK,
                           hdrs))
            return false;
    return append_record(first_chunk_ptr, last_chunk_ptr, bytes, len, flags, hdrs);
}

void commit_record(da_chunk *c, da_flags flags) {
    int32_t l = word_at(c, c->length);
    c->data[c->length + 4 + l] = static_cast<char>(flags);
    set_word(c, c->length + 5 + l + fill_of(l), l);
    c->length += record_size(l);
    set_word(c, c->length, mark);
}

}  // namespace vorl::mime

using namespace vorl::mime;

void da_write_line(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const bigvstring *line,
                   da_flags flags) {
    append_text(first_chunk_ptr, last_chunk_ptr, line->body, line_length(line->length), flags, false);
}

boolean da_write_segment(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const char *line, int32_t len,
                         da_flags flags) {
    return append_text(first_chunk_ptr, last_chunk_ptr, line, len, flags, false);
}

boolean da_hugewrite_line(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const hugevstring *line,
                          da_flags flags) {
    int32_t len = line->length > HUGEVSTRING_CAPACITY ? HUGEVSTRING_CAPACITY : line->length;
    return append_text(first_chunk_ptr, last_chunk_ptr, line->body, len, flags, false);
}

boolean da_write_prefix(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const bigvstring *line,
                        da_flags flags) {
    int32_t l = line_length(line->length);
    da_chunk *c = *first_chunk_ptr;
    if (c == nullptr)
        c = append_chunk(first_chunk_ptr, last_chunk_ptr);
    else if (!fits(c, l) || c->hdrs)
        c = new_chunk(nullptr, first_chunk_ptr, c);
    if (c == nullptr) return false;
    int32_t size = record_size(l);
    std::memmove(c->data + 4 + size, c->data + 4, c->length - 4);
    put_record(c, 4, line->body, l, flags);
    c->length += size;
    set_word(c, c->length, mark);
    return true;
}

boolean da_read_line(da_chunk **chunk_ptr, int32_t *position, bigvstring *line, da_flags *flags) {
    const char *record = take_record(chunk_ptr, position, flags);
    if (record == nullptr) return false;
    int32_t l;
    std::memcpy(&l, record, sizeof l);
    l = line_length(l);
    std::memcpy(line->body, record + 4, l);
    line->length = l;
    return true;
}

boolean da_get_line(da_chunk **chunk_ptr, int32_t *position, bigvstring **get_ptr, da_flags *flags) {
    const char *record = take_record(chunk_ptr, position, flags);
    if (record == nullptr) return false;
    *get_ptr = reinterpret_cast<bigvstring *>(const_cast<char *>(record));
    return true;
}

boolean da_next_line(da_chunk **chunk_ptr, int32_t *position, boolean skip, int32_t **length_ptr) {
    da_chunk *c = *chunk_ptr;
    if (c == nullptr) return false;
    int32_t p = *position;
    bool found = to_record(c, p);
    if (found && skip) {
        p += record_size(word_at(c, p));
        found = to_record(c, p);
    }
    if (found) *length_ptr = reinterpret_cast<int32_t *>(c->data + p);
    *chunk_ptr = c;
    *position = p;
    return found;
}

boolean da_previous_line(da_chunk **chunk_ptr, int32_t *position) {
    da_chunk *c = *chunk_ptr;
    if (c == nullptr) return false;
    int32_t p = *position;
    for (;;) {
        int32_t w = p >= 8 ? word_at(c, p - 4) : mark;
        if (w >= 0) {
            *chunk_ptr = c;
            *position = p - record_size(w);
            return true;
        }
        if (c->prev == nullptr) return false;
        c = c->prev;
        p = c->length;
    }
}
