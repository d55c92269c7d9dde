// da_rtxt.cc - reading a part's text: the per-level readers with their
// end-of-part rules, held blank lines, quoted-printable look-ahead,
// decoding of transfer-encoded containers, and leaving a part.
//
// Interface (vorl/mime/walk.h): da_rtxt, da_up; internally rtxt_internal
// (the bottom level) and prepare_decoder.
//
// Reading is layered: the bottom level reads its parent, each structured
// level applies its end rule (a MIME boundary, RFC 934 encapsulation, the
// empty line that ends a generated header part) and only the top level
// reads the source (da_raw.cc for raw-byte input).  Every level whose
// reader sees the end of the current part adds one to ups_needed.
//
// Diagnostics: with debug above 0, "DA_UP called.", "  DA_UP has run out
// of levels to terminate." and "  DA_UP returning with status %d.".
#include <cstdlib>
#include <cstring>

#include "da_legacy.h"
#include "da_piece_decode.h"
#include "da_raw.h"
#include "vorl/util/debug.h"

namespace vorl::mime {
namespace {

// One trailing line feed off a line; a piece that no break follows keeps
// its bytes.
void strip_lf(bigvstring *line, da_flags flags = 0) {
    if ((flags & DA_FLAG_NO_BREAK) != 0) return;
    if (line->length > 0 && line->body[line->length - 1] == '\n') --line->length;
}

void cut_front(bigvstring *line, int32_t indent) {
    if (indent <= 0) return;
    if (indent > line->length) indent = line->length;
    std::memmove(line->body, line->body + indent, static_cast<size_t>(line->length - indent));
    line->length -= indent;
}

int32_t trimmed_length(const bigvstring *line, int32_t from) {
    int32_t n = line->length;
    while (n > from && (line->body[n - 1] == ' ' || line->body[n - 1] == '\t')) --n;
    return n;
}

// 0 no boundary, 1 the boundary, 2 the closing boundary.
int boundary_match(const da_level *level, const bigvstring *line, int32_t indent) {
    int32_t n = trimmed_length(line, indent) - indent;
    int32_t b = level->boundary1.length;
    if (b <= 0 || (n != b && n != b + 2)) return 0;
    const char *text = line->body + indent;
    if (std::memcmp(text, level->boundary1.body, static_cast<size_t>(b)) != 0) return 0;
    if (n == b) return 1;
    return text[b] == '-' && text[b + 1] == '-' ? 2 : 0;
}

bool is_blank(const bigvstring *line, int32_t indent) { return trimmed_length(line, indent) <= indent; }

}  // namespace

rp_replyval deliver_cell(da_context *ctx, da_pending_lines *cell, bigvstring *line, da_flags *flags) {
    std::memcpy(line->body, cell->line.body, static_cast<size_t>(cell->line.length));
    line->length = cell->line.length;
    *flags = cell->flags;
    rp_replyval status = cell->status;
    if (bad(status)) ctx->ups_needed = cell->ups_needed;
    give_cell(ctx, cell);
    return status;
}

rp_replyval end_part(da_context *ctx, bool closing) {
    ctx->level_last = closing;
    ++ctx->ups_needed;
    return rp_eof;
}

namespace {

// Parks the owed da_up calls in a cell that carries a failure, so that the
// lines before it are still read.
void park_end(da_context *ctx, da_pending_lines *cell, rp_replyval status) {
    cell->status = status;
    if (bad(status)) {
        cell->ups_needed = ctx->ups_needed;
        ctx->ups_needed = 0;
    }
}

rp_replyval read_source(da_context *ctx, bigvstring *line, da_flags *flags, void *rctx,
                        he_read_line_routine reader) {
    if (ctx->binary_input == 1) return unpack_line(ctx, line, flags, rctx, reader);
    if (ctx->binary_input > 1) return unpack_read(ctx, line, flags, rctx, reader);
    line->length = 0;
    *flags = 0;
    if (ctx->eof_source) {
        ctx->ups_needed = 2;
        return rp_eof;
    }
    rp_replyval status = reader(rctx, line, flags);
    if (line->length < 0 || line->length > BIGVSTRING_CAPACITY) line->length = 0;
    if (bad(status)) {
        ctx->eof_source = true;
        ctx->ups_needed = 2;
        line->length = 0;
        return status;
    }
    ++ctx->read_count;
    strip_lf(line, *flags);
    return status;
}

rp_replyval rtxt_inner(da_context *ctx, da_level *level, bigvstring *line, da_flags *flags,
                       int32_t *indent, void *rctx, he_read_line_routine reader);

// The input of a level: its parent or the source.
rp_replyval get_input(da_context *ctx, da_level *level, bigvstring *line, da_flags *flags,
                      int32_t *indent, void *rctx, he_read_line_routine reader) {
    *indent = 0;
    if (level->ups_saved > 0) {
        ctx->ups_needed = level->ups_saved;
        level->ups_saved = 0;
        line->length = 0;
        return rp_eof;
    }
    if (level->prev) return rtxt_inner(ctx, level->prev, line, flags, indent, rctx, reader);
    return read_source(ctx, line, flags, rctx, reader);
}

struct decode_sink {
    da_context *ctx;
    da_level *level;
    bigvstring *line;
    da_flags *flags;
    bool produced;
    rp_replyval status; // of the first line produced
};

void sink_put(void *context1, const char *text, int32_t length, da_flags f, rp_replyval status) {
    auto *sink = static_cast<decode_sink *>(context1);
    if (!sink->produced) {
        set_bigvstring(sink->line, {text, static_cast<size_t>(length < 0 ? 0 : length)});
        *sink->flags = f;
        sink->status = status;
        sink->produced = true;
        return;
    }
    da_pending_lines *cell = text_cell(sink->ctx, text, length, f);
    cell->status = status;
    push_back_cell(sink->level, cell);
}

void write_line_eol(void *context1, const bigvstring *decoded, int32_t eol) {
    sink_put(context1, decoded->body, decoded->length, eol ? 0 : DA_FLAG_NO_BREAK, rp_ok);
}

// The decoded bytes of a tar container go to the archive reader.
void write_line_tar(void *context1, const bigvstring *decoded, int32_t) {
    auto *sink = static_cast<decode_sink *>(context1);
    tar_sink out{sink, sink_put};
    tar_feed(sink->level, decoded->body, decoded->length, false, out);
}

// A transfer-encoded container: input is decoded until a line comes out.
rp_replyval decode_step(da_context *ctx, da_level *level, bigvstring *line, da_flags *flags,
                        void *rctx, he_read_line_routine reader) {
    if (!level->decode_input) prepare_decoder(level);
    decode_sink sink{ctx, level, line, flags, false, rp_ok};
    bool tar = level->tar && is_tar_level(level);
    encdec_decode_writer writer = tar ? write_line_tar : write_line_eol;
    for (;;) {
        bigvstring *in = level->decode_input;
        da_flags in_flags = 0;
        int32_t indent = 0;
        rp_replyval status = get_input(ctx, level, in, &in_flags, &indent, rctx, reader);
        if (bad(status)) {
            if (!level->decode_done) {
                level->decode_done = true;
                decode_pieces_end(&sink, writer, &level->encdec_data_decode, &level->piece_carry);
                if (tar) {
                    tar_sink out{&sink, sink_put};
                    tar_feed(level, nullptr, 0, true, out);
                }
            }
            if (!sink.produced) return status;
            level->ups_saved = ctx->ups_needed;
            ctx->ups_needed = 0;
            return sink.status;
        }
        cut_front(in, indent);
        decode_piece(in, in_flags, &sink, writer, &level->encdec_data_decode, &level->piece_carry);
        if (sink.produced) return sink.status;
    }
}

// One line of a level without its end rule: pending, input, or decoded.
rp_replyval fetch(da_context *ctx, da_level *level, bigvstring *line, da_flags *flags,
                  int32_t *indent, void *rctx, he_read_line_routine reader) {
    *indent = 0;
    if (da_pending_lines *cell = pop_cell(level)) {
        rp_replyval status = deliver_cell(ctx, cell, line, flags);
        if (ctx->binary_input <= 1) strip_lf(line, *flags);
        return status;
    }
    if (level->structure == da_multipart_monolithic ||
        level->structure == da_multipart_headerstart || level->encoding < 0 ||
        is_plain_encoding(level->encoding))
        return get_input(ctx, level, line, flags, indent, rctx, reader);
    return decode_step(ctx, level, line, flags, rctx, reader);
}

// The MIME rule: boundaries end the part; the last blank line before a
// boundary goes with it.
rp_replyval mime_rule(da_context *ctx, da_level *level, bigvstring *line, da_flags flags, int32_t *indent,
                      rp_replyval status, void *rctx, he_read_line_routine reader) {
    if (ctx->binary_input > 1) return raw_boundary_rule(ctx, level, line, status, rctx, reader);
    if (int m = boundary_match(level, line, *indent)) return end_part(ctx, m == 2);
    // A piece of a longer line is no blank line, whatever it holds.
    if ((flags & DA_FLAG_NO_BREAK) != 0 || !is_blank(line, *indent)) return status;
    da_pending_lines *next = take_cell(ctx);
    int32_t next_indent = 0;
    ctx->last_line_end = -1;
    rp_replyval next_status =
        fetch(ctx, level, &next->line, &next->flags, &next_indent, rctx, reader);
    int32_t line_end = ctx->binary_input == 1 ? ctx->last_line_end : -1;
    if (!bad(next_status)) {
        if (int m = boundary_match(level, &next->line, next_indent)) {
            give_cell(ctx, next);
            ctx->blank_removed = true;
            return end_part(ctx, m == 2);
        }
    }
    cut_front(&next->line, next_indent);
    park_end(ctx, next, next_status);
    if (line_end >= 0 && !bad(next_status)) next->index = raw_line_mark - line_end;
    push_front_cell(level, next);
    return status;
}

rp_replyval rfc934_rule(da_context *ctx, bigvstring *line, int32_t *indent, rp_replyval status) {
    if (*indent >= line->length || line->body[*indent] != '-') return status;
    if (*indent + 1 < line->length && line->body[*indent + 1] == ' ') {
        *indent += 2;
        return status;
    }
    return end_part(ctx, false);
}

rp_replyval rtxt_inner(da_context *ctx, da_level *level, bigvstring *line, da_flags *flags,
                       int32_t *indent, void *rctx, he_read_line_routine reader) {
    rp_replyval status = fetch(ctx, level, line, flags, indent, rctx, reader);
    if (bad(status)) {
        level->mid_line = false;
        ++ctx->ups_needed;
        return status;
    }
    // The end rules look at line starts: the rest of a line longer than
    // the buffer, which follows a piece without a break, is never a
    // boundary or an end line.  Raw pieces are searched whole instead.
    const bool continued = level->mid_line && ctx->binary_input <= 1;
    level->mid_line = ctx->binary_input <= 1 && (*flags & DA_FLAG_NO_BREAK) != 0;
    if (continued) return status;
    int s = level->structure;
    if (is_mime_multipart(s) || s == da_multipart_novell_front || s == da_multipart_novell_middle)
        return mime_rule(ctx, level, line, *flags, indent, status, rctx, reader);
    if (s == da_multipart_rfc934_front || s == da_multipart_rfc934_middle)
        return rfc934_rule(ctx, line, indent, status);
    if (has_legacy_rule(s)) return legacy_rule(ctx, level, line, *flags, indent, status);
    if ((s == da_multipart_top_middle || s == da_multipart_bottom_end) && *indent >= line->length)
        return end_part(ctx, false);
    return status;
}

bool has_lookahead(const da_level *level) {
    return level->pending && (level->pending->next || bad(level->pending->status));
}

// The input of the bottom level (not the top): its parent.
rp_replyval read_parent(da_context *ctx, da_level *bottom, bigvstring *line, da_flags *flags,
                        void *rctx, he_read_line_routine reader) {
    int32_t indent = 0;
    rp_replyval status = get_input(ctx, bottom, line, flags, &indent, rctx, reader);
    cut_front(line, indent);
    return status;
}

bool is_piece(const da_pending_lines *cell) { return (cell->flags & DA_FLAG_NO_BREAK) != 0; }

// Moves the last byte of a piece to the front of the line after it.
void move_last_byte(da_pending_lines *piece, da_pending_lines *next) {
    bigvstring *from = &piece->line, *to = &next->line;
    std::memmove(to->body + 1, to->body, static_cast<size_t>(to->length));
    to->body[0] = from->body[--from->length];
    ++to->length;
}

// Marks the break of the part's last line soft with an "=".  A line that
// fills the buffer gives its last byte to a line of its own, which takes
// the "="; the line is then the piece before it.
void mark_soft(da_context *ctx, da_level *bottom, da_pending_lines *held) {
    bigvstring *t = &held->line;
    if (t->length == 0 || t->body[t->length - 1] == '=') return;
    if (t->length >= BIGVSTRING_CAPACITY) {
        if (is_piece(held)) return;  // its rest follows, or the part ends unbroken
        da_pending_lines *end = text_cell(ctx, "", 0, held->flags);
        held->flags = DA_FLAG_NO_BREAK;
        move_last_byte(held, end);
        push_back_cell(bottom, end);
        t = &end->line;
    }
    t->body[t->length++] = '=';
}

// Quoted-printable look-ahead: the walk always knows whether the line it
// delivers is the last of the part, and marks that line's break soft.
// The rest of a long line that holds only its line end (the line filled
// the buffer exactly) takes the piece's last byte, so that it has one to
// mark when the part ends after it.
void qp_lookahead(da_context *ctx, da_level *bottom, void *rctx, he_read_line_routine reader) {
    while (bottom->prev && bottom->encoding == content_encoding_quoted_printable &&
           is_mime_multipart(bottom->prev->structure) && !has_lookahead(bottom)) {
        ctx->blank_removed = false;
        da_pending_lines *cell = take_cell(ctx);
        rp_replyval status = read_parent(ctx, bottom, &cell->line, &cell->flags, rctx, reader);
        strip_lf(&cell->line, cell->flags);
        park_end(ctx, cell, status);
        da_pending_lines *held = bottom->pending;
        if (held && !bad(status) && is_piece(held) && held->line.length > 0 && cell->flags == 0 &&
            cell->line.length == 0)
            move_last_byte(held, cell);
        if (held && bad(status) && !ctx->blank_removed) mark_soft(ctx, bottom, held);
        push_back_cell(bottom, cell);
        if (held || bad(status)) return;
    }
}

}  // namespace

rp_replyval rtxt_internal(da_context *ctx, bigvstring *line, da_flags *flags, void *rctx,
                          he_read_line_routine reader) {
    da_level *bottom = ctx->level_bottom;
    qp_lookahead(ctx, bottom, rctx, reader);
    *flags = 0;
    if (da_pending_lines *cell = pop_cell(bottom)) {
        rp_replyval status = deliver_cell(ctx, cell, line, flags);
        strip_lf(line, *flags);
        return status;
    }
    if (ctx->binary_input > 1) return raw_leaf_read(ctx, bottom, line, flags, rctx, reader);
    if (!bottom->prev) return read_source(ctx, line, flags, rctx, reader);
    return read_parent(ctx, bottom, line, flags, rctx, reader);
}

rp_replyval raw_parent_piece(da_context *ctx, da_level *bottom, bigvstring *piece, da_flags *flags,
                             void *rctx, he_read_line_routine reader) {
    if (!bottom->prev) return read_source(ctx, piece, flags, rctx, reader);
    int32_t indent = 0;
    return get_input(ctx, bottom, piece, flags, &indent, rctx, reader);
}

rp_replyval read_own_line(da_context *ctx, da_level *level, bigvstring *line, da_flags *flags,
                          void *rctx, he_read_line_routine reader) {
    int32_t indent = 0;
    rp_replyval status = fetch(ctx, level, line, flags, &indent, rctx, reader);
    cut_front(line, indent);
    return status;
}

void prepare_decoder(da_level *level) {
    if (level->encoding < 0 || is_plain_encoding(level->encoding)) return;
    if (!level->decode_input)
        level->decode_input = static_cast<bigvstring *>(std::malloc(sizeof(bigvstring)));
    level->decode_done = false;
    level->piece_carry.length = 0;
    encdec_init(&level->encdec_data_decode, false, level->encoding, encdec_term_UNIX, 8190, nullptr);
}

}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_rtxt(da_context *ctx, bigvstring *line, da_flags *flags, void *rctx,
                    he_read_line_routine reader) {
    da_flags local = 0;
    if (!flags) flags = &local;
    if (!ctx || !ctx->level_bottom) return rp_bad;
    if (ctx->ups_needed > 0) {
        line->length = 0;
        return rp_eof;
    }
    ctx->level_bottom->structure = da_multipart_monolithic;
    rp_replyval status = rtxt_internal(ctx, line, flags, rctx, reader);
    if (!bad(status) && *flags == 0 && line->length < BIGVSTRING_CAPACITY)
        line->body[line->length++] = '\n';
    return status;
}

namespace vorl::mime {

bool part_ends_next(da_context *ctx, void *rctx, he_read_line_routine reader) {
    da_pending_lines *cell = take_cell(ctx);
    const rp_replyval status = da_rtxt(ctx, &cell->line, &cell->flags, rctx, reader);
    cell->status = status;
    if (bad(status)) {
        cell->line.length = 0;
        cell->ups_needed = ctx->ups_needed;
        ctx->ups_needed = 0;
    }
    push_front_cell(ctx->level_bottom, cell);
    return bad(status);
}

}  // namespace vorl::mime

namespace {

// Reads and drops until the walk refuses; a failure other than the end
// of a part is kept for the caller.
rp_replyval drain(da_context *ctx, void *rctx, he_read_line_routine reader) {
    da_pending_lines *scratch = take_cell(ctx);
    rp_replyval status;
    do {
        status = da_rtxt(ctx, &scratch->line, &scratch->flags, rctx, reader);
    } while (!bad(status));
    give_cell(ctx, scratch);
    return status == rp_eof || status == rp_bad ? rp_ok : status;
}

}  // namespace

rp_replyval da_up(da_context *ctx, void *rctx, he_read_line_routine reader) {
    if (!ctx) return rp_bad;
    debug_line(ctx, "DA_UP called.");
    if (ctx->max_levels != DA_UNLIMITED) ++ctx->max_levels;
    rp_replyval failure = rp_ok;
    if (ctx->ups_needed == 0) {
        failure = drain(ctx, rctx, reader);
        if (ctx->ups_needed == 0) {
            debug_line(ctx, "  DA_UP has run out of levels to terminate.");
            return rp_bad;
        }
    }
    --ctx->ups_needed;
    da_level *bottom = ctx->level_bottom;
    if (!bottom) return rp_bad;
    if (bottom->prev && bottom->prev->structure == da_multipart_bottom_middle &&
        ctx->ups_needed == 1) {
        ctx->ups_needed = 0;
        bottom->prev->initial = ctx->level_last;
        ctx->level_last = false;
    }
    da_dispose_level(ctx);
    if (ctx->level_last && ctx->level_bottom) {
        rp_replyval s = drain(ctx, rctx, reader);
        if (bad(s)) failure = s;
    }
    rp_replyval result = failure;
    bottom = ctx->level_bottom;
    // A hidden level (skipped wrapper, flattened multipart) goes with the
    // part that ended it, once its own end has been seen.
    if (bottom && bottom->extra_up && ctx->ups_needed > 0) {
        rp_replyval s = da_up(ctx, rctx, reader);
        if (bad(s) && s != rp_bad) result = s;
        bottom = ctx->level_bottom;
    }
    if (bottom && bottom->structure == da_multipart_bottom_middle && ctx->eof_source)
        ctx->ups_needed = 0;
    if (ctx->debug > 0) debug_write_line("  DA_UP returning with status %d.", result);
    return result;
}
