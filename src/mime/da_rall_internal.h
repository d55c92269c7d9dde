// da_rall_internal.h - what the whole-part readers share: the input loop
// over the current part, letter rotation, the transfer encodings that are
// read as they stand, and storing chunk records.
#ifndef VORL_SRC_MIME_DA_RALL_INTERNAL_H
#define VORL_SRC_MIME_DA_RALL_INTERNAL_H

#include <cstring>

#include "vorl/mime/describe.h"

namespace vorl::mime {

// No decoder output exists for these encodings (the compressed and
// deflate forms, X-C-DATA, X-BINARY-8BIT) or the encoding is unknown: the
// readers take such a part's text as it stands and compute no digest, so
// that a part full of data is never described as empty.
bool read_as_it_stands(int encoding);

// Rotates the letters of n bytes by rotate places (any value; negative
// values rotate backwards).
void rotate_letters(char *bytes, int32_t n, int32_t rotate);

// The digest of a reader: input gathered into pieces of up to 8,192 bytes,
// so that the digest routine runs once a piece rather than twice a line.
struct digest_feed {
    md_type md;
    md_algorithms algorithm;
    bigvstring piece;

    void start(md_algorithms a) {
        algorithm = a;
        piece.length = 0;
        if (a != mdnone) md_init(&md, a);
    }
    bool on() const { return algorithm != mdnone; }
    void flush() {
        if (piece.length > 0) md_bigvstring(&md, &piece, 0);
        piece.length = 0;
    }
    void add(const char *bytes, int32_t n) {
        while (n > 0) {
            if (piece.length == BIGVSTRING_CAPACITY) flush();
            int32_t take = BIGVSTRING_CAPACITY - piece.length;
            if (take > n) take = n;
            std::memcpy(piece.body + piece.length, bytes, static_cast<size_t>(take));
            piece.length += take;
            bytes += take;
            n -= take;
        }
    }
    // A line, and CR LF after it when eol.  A long line (the decoders hand
    // over binary data in lines of up to 8,190 bytes) is digested where it
    // lies, after the piece gathered so far; the digest is the same.
    void line(const bigvstring *l, bool eol) {
        if (l->length >= direct_min) {
            flush();
            md_bigvstring(&md, l, 0);
        } else {
            add(l->body, l->length);
        }
        if (eol) add("\r\n", 2);
    }
    static constexpr int32_t direct_min = 2048;
};

// The flag read_part_lines adds to DA_FLAG_NO_BREAK on the part's last
// line when no line end follows it; DA_FLAG_NO_BREAK alone marks a piece
// of a line longer than the line buffer, whose rest follows.
inline constexpr da_flags last_unbroken = 0x80;
inline bool is_piece(da_flags flags) { return (flags & DA_FLAG_NO_BREAK) != 0 && (flags & last_unbroken) == 0; }

// Called with each input line of the part (one trailing LF removed) and
// its flags; false stops the reading as if the part had ended.
using line_sink = bool (*)(void *state, bigvstring *line, da_flags flags);

// Reads the rest of the current part through da_rtxt, handing each line to
// sink, and leaves the longest line read, as written, in the level's
// written_longest.  The last reply value of da_rtxt (9 when the sink
// stopped).
rp_replyval read_part_lines(da_context *ctx, void *rcontext1, he_read_line_routine read_line, void *state,
                            line_sink sink);

// Prepares the decoder of a reader and its digest; an encoding read as it
// stands is decoded by the identity decoder and gets no digest.  BINARY
// lines are taken with their breaks.
void start_decoding(encdec_type *decoder, int encoding, encdec_terminators terminator, digest_feed *digest,
                    md_algorithms algorithm);

// Appends one chunk record of n bytes (n <= 8192) at the end of the list
// (never into a header chunk); false when no chunk could be had.
bool store_record(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const char *bytes, int32_t n,
                  da_flags flags);

// The end of a reader: the digest text (when one was computed) and the
// encoding file name; 139 becomes 9, and a failure to store a record,
// when nothing else failed, 220.
rp_replyval finish_reader(rp_replyval status, bool store_failed, digest_feed *digest,
                          content_encodings digest_encoding, vstring *digest_string, const encdec_type *decoder,
                          vstring *encoding_filename);

}  // namespace vorl::mime

#endif
