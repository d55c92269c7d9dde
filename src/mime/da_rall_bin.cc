// da_rall_bin.cc - reading a whole part as bytes: into blobs, or as a
// hexadecimal dump in chunk records, with its byte count, a digest and,
// for the dump, the content type the file-magic rules give its first
// bytes.
//
// Interface (vorl/mime/describe.h): da_rbin_all, da_rdump_all.
//
// Both readers decode the part's transfer encoding with no line
// terminator and lines of at most 8,190 bytes; a line break the decoder
// reports is stored (and digested and counted) as CR LF.  A part in an
// encoding whose decoder gives nothing, or an unknown one, is taken as it
// stands, without a digest.
//
// Blobs: a new blob holds 65,520 bytes; while its content stays within
// 262,144 bytes a full blob is replaced by one of its capacity times 1.5
// less 16 (65,520, 98,264, 147,380, 221,054, 331,565), and beyond that a
// new 65,520-byte blob is chained, so a large body is copied a bounded
// number of times.  Dumps are written by hugedump_string a block of 10,240
// bytes at a time, each line a chunk record with flag 0.
//
// Diagnostics: none.  When no memory can be had for a blob or a chunk the
// part is still read to its end and the result is 220.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "mime/chunk_internal.h"
#include "mime/da_piece_decode.h"
#include "mime/da_rall_internal.h"
#include "mime/da_walk_internal.h"
#include "vorl/charset/lookup.h"
#include "vorl/util/debug.h"

namespace vorl::mime {
namespace {

constexpr int32_t blob_first = 65520;
constexpr int32_t blob_grow_limit = 262144;
constexpr int32_t block_size = HUGEVSTRING_CAPACITY;

da_blob *allocate_blob(int32_t capacity) {
    auto *b = static_cast<da_blob *>(std::malloc(offsetof(da_blob, data) + static_cast<size_t>(capacity)));
    if (b == nullptr) return nullptr;
    b->prev = b->next = nullptr;
    b->size = capacity;
    b->length = 0;
    return b;
}

struct bin_reader {
    bool blobs;
    digest_feed digest;
    encdec_type decoder;
    vstring carry;  // of the decoder, between the pieces of a long line
    int32_t byte_count = 0;
    da_blob **first;
    da_blob **last;
    bool store_failed = false;
};

// da_rbin_all_new_blob: a 65,520-byte blob at the end of the list.
da_blob *new_blob(bin_reader *r) {
    da_blob *b = allocate_blob(blob_first);
    if (b == nullptr) return nullptr;
    b->prev = *r->last;
    if (*r->last != nullptr)
        (*r->last)->next = b;
    else
        *r->first = b;
    *r->last = b;
    return b;
}

// da_rbin_all_resize_blob: the last blob replaced by a larger one.
da_blob *resize_blob(bin_reader *r, da_blob *b) {
    const int32_t capacity = static_cast<int32_t>(static_cast<int64_t>(b->size) * 3 / 2) - 16;
    auto *n = static_cast<da_blob *>(std::realloc(b, offsetof(da_blob, data) + static_cast<size_t>(capacity)));
    if (n == nullptr) return nullptr;
    n->size = capacity;
    if (n->prev != nullptr)
        n->prev->next = n;
    else
        *r->first = n;
    *r->last = n;
    return n;
}

// A blob with room for n more bytes.
da_blob *room_for(bin_reader *r, int32_t n) {
    da_blob *b = *r->last;
    if (b == nullptr) return new_blob(r);
    if (b->length + n <= b->size) return b;
    if (b->length + n <= blob_grow_limit) return resize_blob(r, b);
    return new_blob(r);
}

void append_bytes(bin_reader *r, const char *bytes, int32_t n, bool eol) {
    da_blob *b = room_for(r, n + 2);
    if (b == nullptr) {
        r->store_failed = true;
        return;
    }
    std::memcpy(b->data + b->length, bytes, static_cast<size_t>(n));
    b->length += n;
    if (eol) {
        b->data[b->length++] = '\r';
        b->data[b->length++] = '\n';
    }
}

// The four line writers of the binary reader, in one: count, digest when
// asked, store when asked.
void bin_write_line(void *state, const bigvstring *line, int32_t eol) {
    auto *r = static_cast<bin_reader *>(state);
    r->byte_count += line->length + (eol ? 2 : 0);
    if (r->digest.on()) r->digest.line(line, eol != 0);
    if (r->blobs) append_bytes(r, line->body, line->length, eol != 0);
}

bool bin_line(void *state, bigvstring *line, da_flags flags) {
    auto *r = static_cast<bin_reader *>(state);
    decode_piece(line, is_piece(flags) ? DA_FLAG_NO_BREAK : 0, r, bin_write_line, &r->decoder, &r->carry);
    return true;
}

struct dump_reader {
    bool chunks;
    int32_t flags;
    int32_t rotate;
    digest_feed digest;
    encdec_type decoder;
    vstring carry;  // of the decoder, between the pieces of a long line
    int32_t byte_count = 0;
    int32_t block_count = 0;
    bool magic_done = false;
    hugevstring block;
    da_chunk **first;
    da_chunk **last;
    vstring *magic_ctype;
    vstring *magic_csubtype;
    option **magic_cparameters;
    bool store_failed = false;
};

// da_rdump_all_dump_write: one dump line as a record.
rp_replyval dump_write(void *state, const bigvstring *line) {
    auto *r = static_cast<dump_reader *>(state);
    if (!store_record(r->first, r->last, line->body, line->length, 0)) r->store_failed = true;
    return rp_ok;
}

void write_block(dump_reader *r) {
    hugedump_string(&r->block, r->block_count, r->flags, r, dump_write);
    r->block.length = 0;
    ++r->block_count;
}

void block_append(dump_reader *r, const char *bytes, int32_t n) {
    while (n > 0) {
        if (r->block.length >= block_size) write_block(r);
        const int32_t take = std::min(n, block_size - r->block.length);
        std::memcpy(r->block.body + r->block.length, bytes, static_cast<size_t>(take));
        r->block.length += take;
        bytes += take;
        n -= take;
    }
}

void find_magic(dump_reader *r, const bigvstring *line) {
    r->magic_done = true;
    vstring ctype, csubtype;
    option *parameters = nullptr;
    const bool found = ch_find_magic(line, &ctype, &csubtype, &parameters);
    if (!found) {
        dispose_options(&parameters);
        return;
    }
    if (r->magic_ctype != nullptr) *r->magic_ctype = ctype;
    if (r->magic_csubtype != nullptr) *r->magic_csubtype = csubtype;
    if (r->magic_cparameters != nullptr) {
        dispose_options(r->magic_cparameters);
        *r->magic_cparameters = parameters;
    } else {
        dispose_options(&parameters);
    }
}

// The line writers of the dump reader, in one.
void dump_write_line(void *state, const bigvstring *line, int32_t eol) {
    auto *r = static_cast<dump_reader *>(state);
    if (!r->magic_done) find_magic(r, line);
    if (r->digest.on()) r->digest.line(line, eol != 0);
    r->byte_count += line->length + (eol ? 2 : 0);
    if (!r->chunks) return;
    if (r->rotate != 0) {
        char rotated[BIGVSTRING_CAPACITY];
        std::memcpy(rotated, line->body, static_cast<size_t>(line->length));
        rotate_letters(rotated, line->length, r->rotate);
        block_append(r, rotated, line->length);
    } else {
        block_append(r, line->body, line->length);
    }
    if (eol) block_append(r, "\r\n", 2);
}

bool dump_line(void *state, bigvstring *line, da_flags flags) {
    auto *r = static_cast<dump_reader *>(state);
    decode_piece(line, is_piece(flags) ? DA_FLAG_NO_BREAK : 0, r, dump_write_line, &r->decoder, &r->carry);
    return true;
}


bool usable(da_context **context) {
    return context != nullptr && *context != nullptr && (*context)->level_bottom != nullptr;
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_rbin_all(da_context **context, boolean read_into_blobs, md_algorithms digest_algorithm,
                        content_encodings digest_encoding, int32_t *byte_count, da_blob **first_blob_ptr,
                        da_blob **last_blob_ptr, vstring *digest_string, vstring *encoding_filename,
                        void *rcontext1, he_read_line_routine read_line) {
    if (!usable(context)) return rp_bad;
    bin_reader state;  // in this frame: a part costs no allocation
    bin_reader *const r = &state;
    r->blobs = read_into_blobs != 0;
    r->first = first_blob_ptr;
    r->last = last_blob_ptr;
    if (encoding_filename != nullptr) encoding_filename->length = 0;
    start_decoding(&r->decoder, (*context)->level_bottom->encoding, encdec_term_NONE, &r->digest,
                   digest_algorithm);
    if (r->blobs && *first_blob_ptr == nullptr) {
        *last_blob_ptr = nullptr;
        if (new_blob(r) == nullptr) r->store_failed = true;
    }
    r->carry.length = 0;
    const rp_replyval status = read_part_lines(*context, rcontext1, read_line, r, bin_line);
    decode_pieces_end(r, bin_write_line, &r->decoder, &r->carry);
    *byte_count = r->byte_count;
    return finish_reader(status, r->store_failed, &r->digest, digest_encoding, digest_string,
                         &r->decoder, encoding_filename);
}

rp_replyval da_rdump_all(da_context **context, int32_t flags, boolean read_into_chunks, int32_t rotate,
                         md_algorithms digest_algorithm, content_encodings digest_encoding, int32_t *byte_count,
                         da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, vstring *digest_string,
                         vstring *encoding_filename, vstring *magic_ctype, vstring *magic_csubtype,
                         option **magic_cparameters, void *rcontext1, he_read_line_routine read_line) {
    if (!usable(context)) return rp_bad;
    dump_reader state;  // in this frame: a part costs no allocation
    dump_reader *const r = &state;
    r->chunks = read_into_chunks != 0;
    r->flags = flags;
    r->rotate = rotate;
    r->first = first_chunk_ptr;
    r->last = last_chunk_ptr;
    r->magic_ctype = magic_ctype;
    r->magic_csubtype = magic_csubtype;
    r->magic_cparameters = magic_cparameters;
    r->block.length = 0;
    if (encoding_filename != nullptr) encoding_filename->length = 0;
    start_decoding(&r->decoder, (*context)->level_bottom->encoding, encdec_term_NONE, &r->digest,
                   digest_algorithm);
    if (r->chunks) {
        if (append_chunk(first_chunk_ptr, last_chunk_ptr) == nullptr) r->store_failed = true;
    } else {
        *first_chunk_ptr = *last_chunk_ptr = nullptr;
    }
    r->carry.length = 0;
    const rp_replyval status = read_part_lines(*context, rcontext1, read_line, r, dump_line);
    decode_pieces_end(r, dump_write_line, &r->decoder, &r->carry);
    if (r->chunks && r->block.length > 0) write_block(r);
    *byte_count = r->byte_count;
    return finish_reader(status, r->store_failed, &r->digest, digest_encoding, digest_string,
                         &r->decoder, encoding_filename);
}
