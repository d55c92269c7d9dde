// da_rall.cc - reading a whole text part in one call: statistics, the set
// of byte values, a digest and the decoded lines as chunk records, with
// letter rotation and an escaping filter; and the input loop the three
// whole-part readers share.
//
// Interface (vorl/mime/describe.h): da_rtxt_all; internal
// (da_rall_internal.h): read_as_it_stands, rotate_letters,
// read_part_lines, start_decoding, store_record, finish_reader.
//
// Two paths.  A part in a transfer encoding that decodes (quoted-printable
// to the deflate forms, less those read as they stand) goes through the
// decoder when anything is wanted: a line counts when the decoder says a
// line break followed it, and CR LF is digested only after broken lines.
// Every other part is taken as it stands: each input line with flag 0
// counts, and the line and CR LF are digested.  On both paths a last
// unbroken line counts toward the longest line (whoever sends the body on
// sends that line too).  Counting and digesting see the unrotated, unescaped bytes.
//
// The filter writes bytes 0-6, 14-31 and 128-159 as "=XX" and stores the
// result in pieces of at most 8,190 characters, cut after a blank or TAB
// or before an "=" found looking back from the limit (never an empty
// piece); pieces but the last carry flag 1.
//
// Diagnostics: none.  A record that cannot be stored (no memory for a
// chunk) makes the result 220 once the part has been read.
#include <cstring>

#include "mime/chunk_internal.h"
#include "mime/da_piece_decode.h"
#include "mime/da_rall_internal.h"
#include "mime/da_walk_internal.h"

namespace vorl::mime {

bool read_as_it_stands(int encoding) {
    switch (encoding) {
    case content_encoding_binary_8bit:
    case content_encoding_compressed_base64:
    case content_encoding_deflate_base64:
    case content_encoding_compressed_uuencode:
    case content_encoding_deflate_uuencode:
    case content_encoding_c_data:
    case content_encoding_compressed_binary:
    case content_encoding_deflate_binary: return true;
    default: return encoding < 0 || encoding >= CONTENT_ENCODING_COUNT;
    }
}

void rotate_letters(char *bytes, int32_t n, int32_t rotate) {
    const int32_t r = ((rotate % 26) + 26) % 26;
    if (r == 0) return;
    for (int32_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c >= 'a' && c <= 'z')
            bytes[i] = static_cast<char>('a' + (c - 'a' + r) % 26);
        else if (c >= 'A' && c <= 'Z')
            bytes[i] = static_cast<char>('A' + (c - 'A' + r) % 26);
    }
}

namespace {

// The length of the part's lines as written, pieces joined (raw pieces
// hold their line ends).
struct written_lines {
    int32_t current = 0;
    int32_t longest = 0;
    void end_line(int32_t n) {
        if (n > longest) longest = n;
        current = 0;
    }
    void add(const bigvstring &line, bool ends) {
        const char *p = line.body;
        const char *const end = p + line.length;
        while (const void *lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
            const char *at = static_cast<const char *>(lf);
            end_line(current + static_cast<int32_t>(at - p));
            p = at + 1;
        }
        current += static_cast<int32_t>(end - p);
        if (ends) end_line(current);
    }
};

}  // namespace

rp_replyval read_part_lines(da_context *ctx, void *rcontext1, he_read_line_routine read_line, void *state,
                            line_sink sink) {
    da_level *const level = ctx->level_bottom;
    written_lines written;
    bigvstring line;
    rp_replyval status;
    for (;;) {
        da_flags flags = 0;
        status = da_rtxt(ctx, &line, &flags, rcontext1, read_line);
        if (bad(status)) break;
        if (flags == 0 && line.length > 0 && line.body[line.length - 1] == '\n') --line.length;
        if ((flags & DA_FLAG_NO_BREAK) != 0 && part_ends_next(ctx, rcontext1, read_line)) flags |= last_unbroken;
        written.add(line, !is_piece(flags));
        if (!sink(state, &line, flags)) break;
    }
    written.end_line(written.current);
    level->written_longest = written.longest;
    return status;
}

void start_decoding(encdec_type *decoder, int encoding, encdec_terminators terminator, digest_feed *digest,
                    md_algorithms algorithm) {
    if (read_as_it_stands(encoding)) {
        encoding = content_encoding_none;
        algorithm = mdnone;
    }
    // BINARY read from lines: the lines with their breaks (the binary
    // decoder would join them).
    if (encoding == content_encoding_binary) encoding = content_encoding_none;
    encdec_init(decoder, false, static_cast<content_encodings>(encoding), terminator, 8190, nullptr);
    digest->start(algorithm);
}

bool store_record(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const char *bytes, int32_t n,
                  da_flags flags) {
    return append_text(first_chunk_ptr, last_chunk_ptr, bytes, n, flags, false);
}

rp_replyval finish_reader(rp_replyval status, bool store_failed, digest_feed *digest,
                          content_encodings digest_encoding, vstring *digest_string, const encdec_type *decoder,
                          vstring *encoding_filename) {
    if (digest->on()) {
        digest->flush();
        if (digest_string != nullptr)
            md_encode(&digest->md, digest_encoding, false, digest_string);
        else
            digest->start(mdnone);
    }
    if (decoder != nullptr && encoding_filename != nullptr) *encoding_filename = decoder->filename;
    if (status == rp_eof) status = rp_ok;
    if (store_failed && !bad(status)) status = 220;
    return status;
}

namespace {

constexpr int32_t piece_max = 8190;

bool escaped(unsigned char c) { return c <= 6 || (c >= 14 && c <= 31) || (c >= 128 && c <= 159); }

struct text_reader {
    da_context *ctx;
    bool chunks;
    bool statistics;
    int32_t remaining;  // of the character limit; unused when limit is false
    bool limit;
    int32_t rotate;
    bool filter;
    digest_feed digest;
    encdec_type decoder;
    vstring carry;  // of the decoder, between the pieces of a long line
    int32_t line_count = 0;
    int32_t current = 0;
    int32_t longest = 0;
    uint32_t histogram[4][256] = {};  // bytes seen, by value (four tables summed at the end)
    da_chunk **first;
    da_chunk **last;
    da_chunk *fresh = nullptr;  // the chunk begun for this part
    bool decoded = false;
    bool store_failed = false;
    char scratch[3 * BIGVSTRING_CAPACITY + 4];
};

// Counts by byte value: one increment a byte, the classes and the set
// made from the histogram at the end.
void count_bytes(text_reader *r, const char *bytes, int32_t n) {
    r->current += n;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    uint32_t(*h)[256] = r->histogram;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {  // four tables, so that runs of one byte do not wait on each other
        ++h[0][p[i]];
        ++h[1][p[i + 1]];
        ++h[2][p[i + 2]];
        ++h[3][p[i + 3]];
    }
    for (; i < n; ++i) ++h[0][p[i]];
}

void hand_out_counts(const text_reader *r, int32_t *low, int32_t *printable, int32_t *high, da_chars_used *used) {
    uint32_t classes[3] = {0, 0, 0};
    uint32_t bits[8] = {};
    for (int c = 0; c < 256; ++c) {
        const uint32_t seen = r->histogram[0][c] + r->histogram[1][c] + r->histogram[2][c] + r->histogram[3][c];
        if (seen == 0) continue;
        classes[c < 32 || c == 127 ? 0 : (c < 127 ? 1 : 2)] += seen;
        bits[c >> 5] |= 1u << (c & 31);
    }
    *low = static_cast<int32_t>(classes[0]);
    *printable = static_cast<int32_t>(classes[1]);
    *high = static_cast<int32_t>(classes[2]);
    if (used != nullptr) {
        used->count = 8;
        std::memcpy(used->bits, bits, sizeof bits);
    }
}

void end_line(text_reader *r) {
    if (r->current > r->longest) r->longest = r->current;
    r->current = 0;
}

// One record; in the undecoded path records go on filling the chunk
// before the fresh one while that is still empty and has room.
void put(text_reader *r, const char *bytes, int32_t n, da_flags flags) {
    da_chunk *fresh = r->fresh;
    if (!r->decoded && fresh != nullptr && fresh->length == 4 && fresh->prev != nullptr && !fresh->prev->hdrs &&
        fits(fresh->prev, n)) {
        da_chunk *head = fresh->prev, *tail = fresh->prev;
        if (store_record(&head, &tail, bytes, n, flags)) return;
    }
    if (!store_record(r->first, r->last, bytes, n, flags)) r->store_failed = true;
}

// Where to cut the escaped text of n characters: after a blank or TAB or
// before an "=" found looking back from the limit, else at the limit.
int32_t cut_point(const char *text) {
    for (int32_t j = piece_max - 1; j >= 0; --j) {
        if (text[j] == ' ' || text[j] == '\t') return j + 1;
        if (text[j] == '=' && j > 0) return j;
    }
    return piece_max;
}

void put_filtered(text_reader *r, const char *bytes, int32_t n, da_flags last_flags) {
    static const char digits[] = "0123456789ABCDEF";
    char *out = r->scratch;
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (escaped(c)) {
            out[m++] = '=';
            out[m++] = digits[c >> 4];
            out[m++] = digits[c & 15];
        } else {
            out[m++] = static_cast<char>(c);
        }
    }
    while (m > piece_max) {
        const int32_t cut = cut_point(out);
        put(r, out, cut, DA_FLAG_NO_BREAK);
        out += cut;
        m -= cut;
    }
    put(r, out, m, last_flags);
}

// Stores a line, rotated and escaped as asked.
void keep_line(text_reader *r, const bigvstring *line, da_flags flags) {
    if (!r->chunks) return;
    const char *bytes = line->body;
    char rotated[BIGVSTRING_CAPACITY];
    if (r->rotate != 0) {
        std::memcpy(rotated, line->body, static_cast<size_t>(line->length));
        rotate_letters(rotated, line->length, r->rotate);
        bytes = rotated;
    }
    if (r->filter)
        put_filtered(r, bytes, line->length, flags);
    else
        put(r, bytes, line->length, flags);
}

// da_rtxt_all_decode_write: one decoded line.
void decode_write(void *state, const bigvstring *line, int32_t eol) {
    auto *r = static_cast<text_reader *>(state);
    if (eol) ++r->line_count;
    if (r->statistics) {
        count_bytes(r, line->body, line->length);
        if (eol) end_line(r);
    }
    if (r->digest.on()) r->digest.line(line, eol != 0);
    keep_line(r, line, eol ? 0 : DA_FLAG_NO_BREAK);
}

// Applies the character limit to an input line; false once it is used up.
bool within_limit(text_reader *r, const bigvstring *line, da_flags flags) {
    if (!r->limit) return true;
    r->remaining -= line->length + (flags == 0 ? 2 : 0);
    return r->remaining > 0;
}

bool decoded_line(void *state, bigvstring *line, da_flags flags) {
    auto *r = static_cast<text_reader *>(state);
    const bool more = within_limit(r, line, flags);
    decode_piece(line, is_piece(flags) ? DA_FLAG_NO_BREAK : 0, r, decode_write, &r->decoder, &r->carry);
    return more;
}

bool undecoded_line(void *state, bigvstring *line, da_flags flags) {
    auto *r = static_cast<text_reader *>(state);
    const bool counted = r->chunks || r->statistics;
    if (counted && flags == 0) ++r->line_count;
    const bool more = within_limit(r, line, flags);
    const bool piece = is_piece(flags);
    if (r->statistics) {
        count_bytes(r, line->body, line->length);
        if (flags == 0) end_line(r);
    }
    if (r->digest.on()) r->digest.line(line, !piece);
    keep_line(r, line, piece ? DA_FLAG_NO_BREAK : 0);
    return more;
}

}  // namespace

}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_rtxt_all(da_context **context, boolean read_into_chunks, boolean compute_statistics,
                        int32_t char_limit, int32_t rotate, int32_t filter, md_algorithms digest_algorithm,
                        content_encodings digest_encoding, int32_t *line_count, int32_t *max_line_length,
                        int32_t *low_char_count, int32_t *printable_char_count, int32_t *high_char_count,
                        da_chars_used *chars_used, da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                        vstring *digest_string, vstring *encoding_filename, void *rcontext1,
                        he_read_line_routine read_line) {
    if (context == nullptr || *context == nullptr || (*context)->level_bottom == nullptr) return rp_bad;
    da_context *ctx = *context;
    // The reader's state lives in this frame (about 60 KB, the filter's
    // scratch space not cleared), so a part costs no allocation.
    text_reader state;
    text_reader *const r = &state;
    r->ctx = ctx;
    r->chunks = read_into_chunks != 0;
    r->statistics = compute_statistics != 0;
    r->limit = char_limit > 0;
    r->remaining = char_limit;
    r->rotate = rotate;
    r->filter = filter != 0;
    r->first = first_chunk_ptr;
    r->last = last_chunk_ptr;
    if (encoding_filename != nullptr) encoding_filename->length = 0;
    if (r->chunks) {
        r->fresh = append_chunk(first_chunk_ptr, last_chunk_ptr);
        if (r->fresh == nullptr) r->store_failed = true;
    } else {
        *first_chunk_ptr = *last_chunk_ptr = nullptr;
    }
    const int encoding = ctx->level_bottom->encoding;
    const bool wanted = r->chunks || r->statistics || digest_algorithm != mdnone;
    r->decoded = wanted && encoding >= content_encoding_quoted_printable &&
                 encoding <= content_encoding_deflate_binary && !read_as_it_stands(encoding);
    r->digest.start(read_as_it_stands(encoding) ? mdnone : digest_algorithm);

    rp_replyval status;
    if (r->decoded) {
        encdec_init(&r->decoder, false, static_cast<content_encodings>(encoding), encdec_term_UNIX, 8190, nullptr);
        r->carry.length = 0;
        status = read_part_lines(ctx, rcontext1, read_line, r, decoded_line);
        decode_pieces_end(r, decode_write, &r->decoder, &r->carry);
    } else {
        status = read_part_lines(ctx, rcontext1, read_line, r, undecoded_line);
    }
    if (r->current > r->longest) r->longest = r->current;
    *line_count = r->line_count;
    *max_line_length = r->longest;
    hand_out_counts(r, low_char_count, printable_char_count, high_char_count, chars_used);
    return finish_reader(status, r->store_failed, &r->digest, digest_encoding, digest_string,
                         r->decoded ? &r->decoder : nullptr, encoding_filename);
}
