// da_down.cc - descending into parts: the engine that enters the next
// part of the walk (the message itself, the first part of a container,
// or the part after one just left), with its states for MIME containers,
// messages, digests, RFC 934 encapsulation, Novell multiparts, tunnels,
// the message-handling modes (delete, top, bottom, merge) and flattening;
// DMW body names go to the parts of the MIME containers that carry them.
//
// Interface (vorl/mime/walk.h): da_down, da_down_preamble,
// da_down_line_to_pending.
//
// Each call that returns 9 pushes one level the caller sees (after
// automatic descent, also the hidden levels above it: skipped wrappers
// and flattened multiparts, which da_up removes by itself).  A call that
// makes no level (139, 201) gives its allowances back.  The states of the
// older attachment conventions are in da_legacy_down.cc.
//
// Diagnostics: with debug above 0, "DA_DOWN called.".
#include <cstring>

#include "da_legacy.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

using walk_call = legacy_call;

rp_replyval down(walk_call &c);

bool is_message_like(int s) {
    return s == da_multipart_message || s == da_multipart_message_headers ||
           s == da_multipart_tunnel || s == da_multipart_skip || s == da_multipart_tunnel_skip;
}

bool is_mime_front(int s) {
    return (s >= da_multipart_mixed_front && s <= da_multipart_appledouble_middle &&
            s % 2 == 0 && s != da_multipart_undigest_front) ||
           s == da_multipart_header_set_front || s == da_multipart_report_front ||
           s == da_multipart_unknown_front;
}

bool is_mime_middle(int s) {
    return is_mime_front(s - 1) && s != da_multipart_digest_middle;
}

void give_back_allowances(da_context *ctx) {
    if (ctx->max_levels != DA_UNLIMITED) ++ctx->max_levels;
    if (ctx->max_parts != DA_UNLIMITED) ++ctx->max_parts;
    --ctx->parts_entered;
}

void remove_content_lines(he_line_buffer **h) {
    for (int t = 0; t < HE_LINE_TYPES; ++t)
        if (h[t] && is_content_header_type(static_cast<he_line_types>(t)))
            he_unweave_header(static_cast<he_line_types>(t), h);
}

rp_replyval enter_part(walk_call &c, bool message, bool skip_blanks, bool stop_on_bogon) {
    da_new_level(c.ctx, message, true);
    rp_replyval s = get_header(c.ctx, skip_blanks, stop_on_bogon, c.rctx, c.reader);
    if (bad(s)) return s;
    *c.kind = analyze_header(c.ctx, message, c.ctx->remove);
    return rp_ok;
}

}  // namespace

// The preamble of a container goes to the writer; false when the
// container has no part (its first boundary closed it, or its input
// ended), with *result set.
bool read_preamble(walk_call &c, rp_replyval *result) {
    da_context *ctx = c.ctx;
    da_pending_lines *scratch = take_cell(ctx);
    rp_replyval s;
    *result = rp_ok;
    for (;;) {
        s = da_rtxt(ctx, &scratch->line, &scratch->flags, c.rctx, c.reader);
        if (bad(s)) break;
        rp_replyval w = c.writer(c.wctx, &scratch->line, scratch->flags);
        if (bad(w)) {
            give_cell(ctx, scratch);
            *result = w;
            return false;
        }
    }
    give_cell(ctx, scratch);
    if (s != rp_eof) {
        *result = s;
        return false;
    }
    if (ctx->ups_needed != 1 || ctx->level_last) {
        if (ctx->ups_needed > 0) --ctx->ups_needed;
        da_dispose_level(ctx);
        *result = rp_eof;
        return false;
    }
    ctx->ups_needed = 0;
    return true;
}

namespace {

rp_replyval mime_front(walk_call &c, da_level *m, bool undigest) {
    bool digest = m->structure == da_multipart_digest_front;
    m->structure = static_cast<da_structure>(m->structure + 1);
    prepare_decoder(m);
    da_new_level(c.ctx, digest, true);
    rp_replyval result;
    if (!read_preamble(c, &result)) return result;
    rp_replyval s = get_header(c.ctx, digest, undigest, c.rctx, c.reader);
    if (bad(s)) return s;
    return rp_ok;
}

void default_message_type(he_line_buffer **h) {
    if (!h[he_content_type]) replace_header_line(h, he_content_type, "message/rfc822");
}

rp_replyval undigest_part(walk_call &c) {
    default_message_type(c.ctx->level_bottom->headers);
    *c.kind = analyze_header(c.ctx, true, c.ctx->remove);
    return rp_ok;
}

// A chain of wrappers to skip collapses into one level: the outer part's
// other lines with the innermost part's content lines.
rp_replyval merge_skipped(walk_call &c) {
    da_context *ctx = c.ctx;
    da_level *n = ctx->level_bottom;
    while (n->structure == da_multipart_skip || n->structure == da_multipart_tunnel_skip) {
        push_saved_header(ctx, n->headers);
        n->headers = new_header();
        rp_replyval s = get_header(ctx, false, true, c.rctx, c.reader);
        if (bad(s)) return s;
        he_line_buffer **saved = ctx->pending_headers_last->headers;
        remove_content_lines(saved);
        move_header_lines(n->headers, saved, is_content_header_type);
        free_header(n->headers);
        n->headers = pop_saved_header(ctx);
        n->structure = da_multipart_monolithic;
        *c.kind = analyze_header(ctx, true, ctx->remove);
    }
    return rp_ok;
}

rp_replyval message_state(walk_call &c, da_level *m) {
    int s = m ? m->structure : da_multipart_message;
    if (m) prepare_decoder(m);
    bool start = m == nullptr;
    da_new_level(c.ctx, start || s == da_multipart_message, true);
    rp_replyval r = get_header(c.ctx, false, true, c.rctx, c.reader);
    if (bad(r)) return r;
    bool message = start || s == da_multipart_message || s == da_multipart_skip;
    *c.kind = analyze_header(c.ctx, message, c.ctx->remove);
    return merge_skipped(c);
}

// Writes a header as text lines in front of a level's pending lines:
// "Message-headers: ", the header aligned, an empty line.
rp_replyval header_as_text(da_level *level, he_line_buffer **header) {
    da_pending_lines *list[2] = {nullptr, nullptr};
    bigvstring text;
    biginitstrings(&text, "Message-headers: ");
    da_down_line_to_pending(list, &text, 0);
    rp_replyval s = he_write_aligned_header(header, 80, 20, 0, nullptr, list, da_down_line_to_pending);
    text.length = 0;
    da_down_line_to_pending(list, &text, 0);
    list[1]->next = level->pending;
    if (level->pending)
        level->pending->prev = list[1];
    else
        level->pending_last = list[1];
    level->pending = list[0];
    return bad(s) ? s : rp_ok;
}

void plain_text_labels(he_line_buffer **h) {
    replace_header_line(h, he_content_type, "text/plain; charset=us-ascii");
    replace_header_line(h, he_content_transfer_encoding, "7bit");
}

bool inline_plain(const da_level *n) {
    auto empty_or = [](const vstring &v, const char *word) {
        return v.length == 0 || equal_nocase(view(v), word);
    };
    return is_plain_encoding(n->encoding) && empty_or(n->cdisposition, "inline") &&
           empty_or(n->ctype, "TEXT") && empty_or(n->csubtype, "PLAIN");
}

// Leaves the wrapper's first state and reads the first part's header into
// a new level.
rp_replyval read_first_part(walk_call &c, da_level *l, da_level **n) {
    l->initial = false;
    prepare_decoder(l);
    *n = da_new_level(c.ctx, false, true);
    return get_header(c.ctx, false, true, c.rctx, c.reader);
}

rp_replyval top_front(walk_call &c, da_level *l) {
    da_context *ctx = c.ctx;
    da_level *n = nullptr;
    rp_replyval s = read_first_part(c, l, &n);
    if (bad(s)) return s;
    if (ctx->message_handling == da_message_merge) {
        analyze_header(ctx, false, false);
        if (inline_plain(n)) {
            *c.kind = analyze_header(ctx, true, ctx->remove);
            return rp_ok;
        }
    }
    l->structure = da_multipart_top_middle;
    he_line_buffer **saved = new_header();
    push_saved_header(ctx, saved);
    move_header_lines(n->headers, saved, is_content_header_type);
    s = header_as_text(l, n->headers);
    if (bad(s)) return s;
    he_dispose_header(n->headers);
    plain_text_labels(n->headers);
    *c.kind = analyze_header(ctx, false, ctx->remove);
    return rp_ok;
}

rp_replyval top_middle(walk_call &c, da_level *l) {
    l->structure = da_multipart_top_end;
    da_level *n = da_new_level(c.ctx, true, false);
    n->headers = pop_saved_header(c.ctx);
    if (!n->headers) n->headers = new_header();
    *c.kind = analyze_header(c.ctx, true, c.ctx->remove);
    return rp_ok;
}

rp_replyval bottom_front(walk_call &c, da_level *l) {
    da_context *ctx = c.ctx;
    da_level *n = nullptr;
    rp_replyval s = read_first_part(c, l, &n);
    if (bad(s)) return s;
    l->structure = da_multipart_bottom_middle;
    push_saved_header(ctx, n->headers);
    n->headers = new_header();
    move_header_lines(ctx->pending_headers_last->headers, n->headers, is_content_header_type);
    *c.kind = analyze_header(ctx, true, ctx->remove);
    return rp_ok;
}

rp_replyval bottom_middle(walk_call &c, da_level *l) {
    da_context *ctx = c.ctx;
    l->structure = da_multipart_bottom_end;
    he_line_buffer **saved = pop_saved_header(ctx);
    rp_replyval s = saved ? header_as_text(l, saved) : rp_ok;
    free_header(saved);
    if (bad(s)) return s;
    da_level *n = da_new_level(ctx, false, true);
    plain_text_labels(n->headers);
    *c.kind = analyze_header(ctx, false, ctx->remove);
    return rp_ok;
}

rp_replyval message_end(walk_call &c, da_level *l) {
    c.ctx->ups_needed += (c.ctx->eof_source ? 1 : 0) + 1;
    c.ctx->level_last = l->initial;
    return rp_eof;
}

// Runs the state of the bottom level; the level it makes is the new part.
rp_replyval run_state(walk_call &c) {
    da_context *ctx = c.ctx;
    da_level *m = ctx->level_bottom;
    int s = m ? m->structure : da_multipart_message;
    if (s == da_multipart_headerstart) {
        m->structure = da_multipart_monolithic;
        *c.kind = analyze_header(ctx, true, ctx->remove);
        return merge_skipped(c);
    }
    if (is_mime_front(s)) {
        bool digest = s == da_multipart_digest_front;
        rp_replyval r = mime_front(c, m, false);
        if (r != rp_ok) return r;
        *c.kind = analyze_header(ctx, digest, ctx->remove);
        if (!digest) apply_dmw_names(ctx, m, false);
        return rp_ok;
    }
    if (is_mime_middle(s)) {
        rp_replyval r = enter_part(c, false, false, false);
        if (r == rp_ok) apply_dmw_names(ctx, m, true);
        return r;
    }
    if (is_legacy_state(s)) return legacy_state(c, m);
    switch (s) {
    case da_multipart_digest_middle:
    case da_multipart_rfc934_middle: return enter_part(c, true, true, true);
    case da_multipart_undigest_front: {
        rp_replyval r = mime_front(c, m, true);
        return r != rp_ok ? r : undigest_part(c);
    }
    case da_multipart_undigest_middle: {
        da_new_level(ctx, false, true);
        rp_replyval r = get_header(ctx, false, true, c.rctx, c.reader);
        return bad(r) ? r : undigest_part(c);
    }
    case da_multipart_rfc934_front:
        m->structure = da_multipart_rfc934_middle;
        prepare_decoder(m);
        return enter_part(c, true, true, true);
    case da_multipart_novell_front:
        m->structure = da_multipart_novell_middle;
        prepare_decoder(m);
        da_new_level(ctx, false, true);
        *c.kind = analyze_header(ctx, false, ctx->remove);
        return rp_ok;
    case da_multipart_novell_middle: {
        da_new_level(ctx, false, true);
        rp_replyval r = get_header(ctx, true, false, c.rctx, c.reader);
        if (bad(r)) return r;
        *c.kind = analyze_header(ctx, false, ctx->remove);
        return rp_ok;
    }
    case da_multipart_message:
    case da_multipart_message_headers:
    case da_multipart_tunnel:
    case da_multipart_skip:
    case da_multipart_tunnel_skip: return message_state(c, m);
    case da_multipart_top_front: return top_front(c, m);
    case da_multipart_top_middle: return top_middle(c, m);
    case da_multipart_bottom_front: return bottom_front(c, m);
    case da_multipart_bottom_middle: return bottom_middle(c, m);
    case da_multipart_top_end:
    case da_multipart_bottom_end: return message_end(c, m);
    default: return rp_bad;  // a leaf
    }
}

bool flattens(const da_context *ctx, const da_level *n, da_part kind) {
    if (ctx->multipart_handling != da_multipart_flatten || !n->prev ||
        n->prev->structure == da_multipart_message)
        return false;
    switch (kind) {
    case da_part_mixed:
    case da_part_parallel:
    case da_part_alternative:
    case da_part_digest:
    case da_part_report: return true;
    case da_part_signed:
    case da_part_encrypted: return ctx->do_security;
    case da_part_appledouble:
    case da_part_header_set: return ctx->do_double;
    default: return false;
    }
}

// Automatic descent: skipped and flattened levels stay hidden; the caller
// gets the first part inside them.  A hidden container without parts is
// left at once and the next part of its parent is entered instead.
rp_replyval descend(walk_call &c) {
    da_context *ctx = c.ctx;
    da_level *n = ctx->level_bottom;
    bool skip = n->structure == da_multipart_skip || n->structure == da_multipart_tunnel_skip;
    if (!skip && !flattens(ctx, n, *c.kind)) return rp_ok;
    n->extra_up = true;
    rp_replyval s = down(c);
    if (s != rp_eof || ctx->level_bottom != n) return s;
    n->extra_up = false;
    s = da_up(ctx, c.rctx, c.reader);
    if (bad(s)) return s;
    return down(c);
}

rp_replyval down(walk_call &c) {
    da_context *ctx = c.ctx;
    if (ctx->max_levels != DA_UNLIMITED) --ctx->max_levels;
    if (ctx->max_parts != DA_UNLIMITED) --ctx->max_parts;
    ++ctx->parts_entered;
    *c.kind = da_part_monolithic;
    while (ctx->ups_needed > 0) {
        da_level *b = ctx->level_bottom;
        if (ctx->ups_needed == 1 && b && b->extra_up && !is_message_like(b->structure)) {
            b->extra_up = false;
            rp_replyval s = da_up(ctx, c.rctx, c.reader);
            if (bad(s)) return s;
            continue;
        }
        give_back_allowances(ctx);
        return rp_eof;
    }
    da_level *before = ctx->level_bottom;
    rp_replyval s = run_state(c);
    if (ctx->level_bottom == before && (s == rp_eof || s == rp_bad)) {
        give_back_allowances(ctx);
        return s;
    }
    if (s != rp_ok) return s;
    return descend(c);
}

rp_replyval write_line_dummy(void *, const bigvstring *, da_flags) { return rp_ok; }

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_down_preamble(da_context *ctx, void *rcontext1, he_read_line_routine read_line,
                             void *wcontext1, da_write_line_routine write_line, da_part *structured) {
    da_part local = da_part_monolithic;
    if (!structured) structured = &local;
    if (!ctx) return rp_bad;
    walk_call c{ctx, rcontext1, read_line, wcontext1, write_line, structured};
    return down(c);
}

rp_replyval da_down(da_context *ctx, void *rcontext1, he_read_line_routine read_line,
                    da_part *structured) {
    if (ctx) debug_line(ctx, "DA_DOWN called.");
    return da_down_preamble(ctx, rcontext1, read_line, nullptr, write_line_dummy, structured);
}

rp_replyval da_down_line_to_pending(void *pending_list, const bigvstring *line, da_flags flags) {
    auto **list = static_cast<da_pending_lines **>(pending_list);
    da_pending_lines *cell = nullptr;
    da_new_pending_lines_cache(&cell);
    int32_t n = line->length < 0 ? 0 : line->length;
    std::memcpy(cell->line.body, line->body, static_cast<size_t>(n));
    cell->line.length = n;
    cell->flags = flags;
    cell->status = rp_ok;
    cell->ups_needed = 0;
    cell->index = 1;
    cell->next = nullptr;
    cell->prev = list[1];
    if (list[1])
        list[1]->next = cell;
    else
        list[0] = cell;
    list[1] = cell;
    return rp_ok;
}
