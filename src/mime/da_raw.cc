// da_raw.cc - raw-byte input of the MIME walk: the caller's reader
// delivers bytes, which the walk splits into lines (mode 1) or, inside a
// BINARY leaf, reads as pieces of up to 8192 bytes and delivers encoded in
// BASE64 (mode 2).
//
// Interface (da_raw.h): unpack_line, unpack_read, raw_boundary_rule,
// raw_leaf_read.
//
// The raw buffers are line cells on the context's unpack_buffers chain;
// index is the 1-based position of the next byte.  Bytes a level does not
// consume (after a boundary, or a tail that may begin a boundary) go back
// in front of the chain, so the source stays one ordered queue.  A
// boundary split across two pieces is found: the tail of a piece that
// could begin a line break and boundary is carried into the next search.
// A last line without a line end is delivered before the end.  A line
// longer than the line buffer is delivered in pieces of 8192 bytes flagged
// DA_FLAG_NO_BREAK, the rest following, so no byte of it is lost.  A raw
// piece is encoded a slice at a time, so no more than a line or two wait.
//
// Diagnostics: none.
#include <cstdlib>
#include <cstring>

#include "da_raw.h"
#include "vorl/util/debug.h"

namespace vorl::mime {
namespace {

// True when a byte is available at the front of the chain; false at the
// end of the source (eof_source set, the failure kept in the buffer).
bool raw_available(da_context *ctx, void *rctx, he_read_line_routine reader) {
    for (;;) {
        da_pending_lines *cell = ctx->unpack_buffers;
        if (!cell) return false;
        if (cell->index <= cell->line.length) return true;
        if (cell->next) {
            ctx->unpack_buffers = cell->next;
            give_cell(ctx, cell);
            continue;
        }
        if (ctx->eof_source) return false;
        da_flags f = 0;
        cell->line.length = 0;
        rp_replyval status = reader(rctx, &cell->line, &f);
        if (cell->line.length < 0 || cell->line.length > BIGVSTRING_CAPACITY) cell->line.length = 0;
        cell->index = 1;
        if (bad(status)) {
            ctx->eof_source = true;
            cell->status = status;
            cell->line.length = 0;
            return false;
        }
    }
}

rp_replyval raw_end(da_context *ctx) {
    ctx->ups_needed = 2;
    da_pending_lines *cell = ctx->unpack_buffers;
    return cell && bad(cell->status) ? cell->status : rp_eof;
}

void push_back_raw(da_context *ctx, const char *bytes, int32_t n) {
    if (n <= 0) return;
    da_pending_lines *cell = text_cell(ctx, bytes, n, 0);
    cell->status = 0;
    cell->next = ctx->unpack_buffers;
    ctx->unpack_buffers = cell;
}

struct line_builder {
    bigvstring *line;
    bool any = false;
    int32_t end = 0;
    bool full() const { return line->length >= BIGVSTRING_CAPACITY; }
    void add(char c) {
        any = true;
        line->body[line->length++] = c;
    }
    bool last_is_cr() const { return line->length > 0 && line->body[line->length - 1] == '\r'; }
};

// Consumes bytes of one buffer; true when the line ended, or when the line
// buffer is full and more of the line, or its end, waits (end -1: a piece).
bool scan_buffer(const da_context *ctx, da_pending_lines *cell, line_builder &b) {
    const char *body = cell->line.body;
    int32_t i = cell->index - 1;
    int32_t n = cell->line.length;
    while (i < n) {
        char c = body[i];
        bool ends = ctx->cr_enough ? c == '\r' : c == '\n' && (b.last_is_cr() || ctx->lf_enough);
        bool kept = ctx->cr_enough ? !ends && c != '\n' : !ends;
        // A full buffer goes as a piece, also before its line end, so that
        // da_rtxt has room for the line feed (a CR LF end frees a byte).
        if (b.full() && !(ends && !ctx->cr_enough && b.last_is_cr())) {
            cell->index = i + 1;
            b.end = -1;
            return true;
        }
        ++i;
        if (ends) {
            b.end = ctx->cr_enough ? 3 : b.last_is_cr() ? 2 : 1;
            if (b.end == 2) --b.line->length;
            cell->index = i + 1;
            return true;
        }
        if (kept) b.add(c);
    }
    cell->index = n + 1;
    return false;
}

int32_t line_break_before(const da_context *ctx, const char *body, int32_t pos) {
    if (pos >= 2 && body[pos - 1] == '\n' && body[pos - 2] == '\r') return pos - 2;
    if (pos >= 1 && body[pos - 1] == '\n' && ctx->lf_enough) return pos - 1;
    if (pos >= 1 && body[pos - 1] == '\r' && ctx->cr_enough) return pos - 1;
    if (pos == 0 && ctx->raw_part_start) return 0;
    return -1;
}

// After the boundary: "--", blanks, then a line break or the piece's end
// (reported as 2).
int boundary_follows(const char *body, int32_t q, int32_t n) {
    if (q + 2 <= n && body[q] == '-' && body[q + 1] == '-') q += 2;
    while (q < n && (body[q] == ' ' || body[q] == '\t')) ++q;
    if (q == n) return 2;
    return body[q] == '\r' || body[q] == '\n' ? 1 : 0;
}

// Where a tail that may begin a line break and the boundary starts, or n.
int32_t carry_start(const char *body, int32_t n, const vstring &b) {
    int32_t from = n - b.length - 2;
    if (from < 1) from = 1;
    for (int32_t s = from; s < n; ++s) {
        if (body[s] != '\r' && body[s] != '\n') continue;
        int32_t t = s + 1;
        if (body[s] == '\r' && t < n && body[t] == '\n') ++t;
        int32_t rest = n - t;
        if (rest <= b.length && std::memcmp(body + t, b.body, static_cast<size_t>(rest)) == 0)
            return s;
    }
    return n;
}

// Reads the boundary line now at the front of the raw chain; true when it
// is the closing one.
bool consume_boundary_line(da_context *ctx, const da_level *level, void *rctx,
                           he_read_line_routine reader) {
    da_pending_lines *cell = take_cell(ctx);
    unpack_line(ctx, &cell->line, &cell->flags, rctx, reader);
    int32_t n = cell->line.length;
    while (n > 0 && (cell->line.body[n - 1] == ' ' || cell->line.body[n - 1] == '\t')) --n;
    bool closing = n == level->boundary1.length + 2 && cell->line.body[n - 1] == '-' &&
                   cell->line.body[n - 2] == '-';
    give_cell(ctx, cell);
    return closing;
}

struct encode_sink {
    da_context *ctx;
    da_level *level;
};

rp_replyval write_encoded(void *context1, const bigvstring *line, da_flags flags) {
    auto *sink = static_cast<encode_sink *>(context1);
    push_back_cell(sink->level, text_cell(sink->ctx, line->body, line->length, flags));
    return rp_ok;
}

// Raw bytes are encoded a slice at a time, so that a piece of 8192 bytes
// never waits as a hundred encoded lines.
constexpr int32_t encode_slice = 48;

void encode_next_slice(da_context *ctx, da_level *bottom) {
    bigvstring slice;
    int32_t n = bottom->raw_piece->length - bottom->raw_offset;
    if (n > encode_slice) n = encode_slice;
    std::memcpy(slice.body, bottom->raw_piece->body + bottom->raw_offset, static_cast<size_t>(n));
    slice.length = n;
    bottom->raw_offset += n;
    encode_sink sink{ctx, bottom};
    encode_bigvstring(&slice, false, false, &sink, write_encoded, &bottom->encdec_data_encode);
}

// At the end of the part (or of the data) the encoder is flushed, line
// input resumes and the end is queued behind the last encoded lines.
void finish_encoding(da_context *ctx, da_level *bottom, rp_replyval status) {
    bigvstring empty;
    empty.length = 0;
    encode_sink sink{ctx, bottom};
    encode_bigvstring(&empty, false, true, &sink, write_encoded, &bottom->encdec_data_encode);
    ctx->binary_input = 1;
    da_pending_lines *end = take_cell(ctx);
    end->status = status;
    end->ups_needed = ctx->ups_needed;
    ctx->ups_needed = 0;
    push_back_cell(bottom, end);
}

}  // namespace

void unread_raw_lines(da_context *ctx) {
    static const char *const ends[] = {"", "\n", "\r\n", "\r"};
    for (da_level *level = ctx->level_top; level && level != ctx->level_bottom; level = level->next) {
        for (da_pending_lines *cell = level->pending_last; cell;) {
            da_pending_lines *prev = cell->prev;
            int32_t kind = raw_line_mark - cell->index;
            if (kind >= 0 && kind <= 3) {
                if (prev)
                    prev->next = cell->next;
                else
                    level->pending = cell->next;
                if (cell->next)
                    cell->next->prev = prev;
                else
                    level->pending_last = prev;
                for (const char *e = ends[kind]; *e && cell->line.length < BIGVSTRING_CAPACITY; ++e)
                    cell->line.body[cell->line.length++] = *e;
                cell->index = 1;
                cell->status = 0;
                cell->prev = nullptr;
                cell->next = ctx->unpack_buffers;
                ctx->unpack_buffers = cell;
            }
            cell = prev;
        }
    }
}

rp_replyval unpack_line(da_context *ctx, bigvstring *line, da_flags *flags, void *rctx,
                        he_read_line_routine reader) {
    line->length = 0;
    *flags = 0;
    line_builder b{line};
    for (;;) {
        if (!raw_available(ctx, rctx, reader)) {
            if (!b.any) return raw_end(ctx);
            ++ctx->read_count;
            ctx->last_line_end = 0;
            return rp_ok;
        }
        if (scan_buffer(ctx, ctx->unpack_buffers, b)) {
            if (b.end < 0) {
                // A piece of a longer line: the rest follows in the next calls.
                *flags = DA_FLAG_NO_BREAK;
                ctx->last_line_end = 0;
                return rp_ok;
            }
            ++ctx->read_count;
            ctx->last_line_end = b.end;
            return rp_ok;
        }
    }
}

rp_replyval unpack_read(da_context *ctx, bigvstring *piece, da_flags *flags, void *rctx,
                        he_read_line_routine reader) {
    piece->length = 0;
    *flags = DA_FLAG_NO_BREAK;
    while (piece->length < BIGVSTRING_CAPACITY) {
        if (!raw_available(ctx, rctx, reader)) return piece->length > 0 ? rp_ok : raw_end(ctx);
        da_pending_lines *cell = ctx->unpack_buffers;
        int32_t avail = cell->line.length - (cell->index - 1);
        int32_t take = BIGVSTRING_CAPACITY - piece->length;
        if (take > avail) take = avail;
        std::memcpy(piece->body + piece->length, cell->line.body + cell->index - 1,
                    static_cast<size_t>(take));
        piece->length += take;
        cell->index += take;
    }
    return rp_ok;
}

rp_replyval raw_boundary_rule(da_context *ctx, da_level *level, bigvstring *piece,
                              rp_replyval status, void *rctx, he_read_line_routine reader) {
    const vstring &b = level->boundary1;
    char *body = piece->body;
    int32_t n = piece->length;
    if (b.length <= 0) return status;
    std::string_view text(body, static_cast<size_t>(n));
    for (size_t at = text.find(view(b)); at != std::string_view::npos;
         at = text.find(view(b), at + 1)) {
        int32_t pos = static_cast<int32_t>(at);
        int32_t brk = line_break_before(ctx, body, pos);
        if (brk < 0) continue;
        int follows = boundary_follows(body, pos + b.length, n);
        if (!follows) continue;
        if (brk > 0) {
            // Deliver what lies before the line break; the boundary is met
            // again at the start of the next piece.
            push_back_raw(ctx, body + brk, n - brk);
            piece->length = brk;
            return status;
        }
        push_back_raw(ctx, body + pos, n - pos);
        return end_part(ctx, consume_boundary_line(ctx, level, rctx, reader));
    }
    int32_t keep = carry_start(body, n, b);
    push_back_raw(ctx, body + keep, n - keep);
    piece->length = keep;
    return status;
}

rp_replyval raw_leaf_read(da_context *ctx, da_level *bottom, bigvstring *line, da_flags *flags,
                          void *rctx, he_read_line_routine reader) {
    if (!bottom->raw_piece) {
        bottom->raw_piece = static_cast<bigvstring *>(std::malloc(sizeof(bigvstring)));
        bottom->raw_piece->length = bottom->raw_offset = 0;
    }
    while (!bottom->pending) {
        if (bottom->raw_offset < bottom->raw_piece->length) {
            encode_next_slice(ctx, bottom);
            continue;
        }
        da_flags piece_flags = 0;
        rp_replyval status = raw_parent_piece(ctx, bottom, bottom->raw_piece, &piece_flags, rctx, reader);
        ctx->raw_part_start = false;
        bottom->raw_offset = 0;
        if (bad(status)) {
            bottom->raw_piece->length = 0;
            finish_encoding(ctx, bottom, status);
        }
    }
    return deliver_cell(ctx, pop_cell(bottom), line, flags);
}

}  // namespace vorl::mime
