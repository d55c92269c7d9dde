// da_convert.cc - rewriting a message part by part: containers written
// out again with fresh boundaries, leaves handed to the caller's callback
// or copied through unchanged.
//
// Interface (vorl/mime/convert.h): da_convert, da_null_do_marker,
// da_boundary_do_marker.
//
// The driver keeps one frame for the whole message (the caller's reader,
// writer and callback, the walk, the boundary digest, scratch lines and
// message_number) and runs the container writer on the message; the
// container writer calls itself for every inner part.  A failure is
// returned up the chain of calls to the driver, which ends the walk in
// every case.
//
// The text that the walk finds before the first part (a preamble) is
// written as it is read.  Text it finds after a part of a multipart (the
// epilogue) comes after the closing boundary line, which is then written
// in front of it, so that the text stays outside the last part.
//
// Diagnostics: with debug_, "Processing part %d." for every leaf goes to
// the debug output.  Failures leave one of the texts of convert.h in
// reason_.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mime/da_container_label.h"
#include "vorl/header/writer.h"
#include "vorl/md.h"
#include "vorl/mime/convert.h"
#include "vorl/util/debug.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

constexpr const char *text_outer_marker = "Error writing outer marker";
constexpr const char *text_digest = "Error writing header to digest routines";
constexpr const char *text_header = "Error writing header to output routines";
constexpr const char *text_line = "Error writing line to output routines";
constexpr const char *text_up = "Unexpected error when moving up a level";
constexpr const char *text_down = "Unexpected error when moving down a level";
constexpr const char *text_copy = "Error copying message body to output";

// The driver's frame.
struct frame {
    void *rcontext1;
    he_read_line_routine read_line;
    void *wcontext1;
    da_write_line_routine write_line;
    da_process_part_routine process_part;
    vstring *reason;
    boolean debug;
    da_context *ctx;
    md_type md;
    int32_t part_count;
    vstring tmpv, ctype, csubtype;
    bigvstring line, csubject, ca1_format, ca1_function, ca1_type;
    da_message_number message_number;
    da_flags flags;
};

// The enclosing message and the lines of its values handed down.
struct enclosing {
    he_line_buffer **header;
    const he_line_buffer *subject, *a1_format, *a1_function, *a1_type;
};

rp_replyval fail(frame &f, rp_replyval status, const char *text) {
    if (f.reason) initstrings(f.reason, text);
    return status;
}

rp_replyval write_text(frame &f, const char *a, const vstring *b = nullptr, const char *c = nullptr) {
    biginitstrings(&f.line, a);
    if (b) catbigvstring(&f.line, b);
    if (c) bigcatvstrings(&f.line, c);
    return f.write_line(f.wcontext1, &f.line, 0);
}

// The line of a type, or the one received when the header has none.
const he_line_buffer *line_or(he_line_buffer **header, he_line_types type, const he_line_buffer *received) {
    return header && header[type] ? header[type] : received;
}

enclosing values_of(he_line_buffer **header, const enclosing &received) {
    return {header, line_or(header, he_subject, received.subject), line_or(header, he_a1_format, received.a1_format),
            line_or(header, he_a1_function, received.a1_function), line_or(header, he_a1_type, received.a1_type)};
}

void text_of(bigvstring *out, const he_line_buffer *l) {
    if (l)
        copybigvstring(out, &l->ltext);
    else
        out->length = 0;
}

// The new type of a container and whether it gets a boundary.
void container_type(frame &f, da_part kind, da_do_marker_context *m) {
    const container_label l = label_of_container(kind, appledouble_names::own);
    m->marker = l.marker;
    m->preblank = l.preblank;
    initstrings(&f.ctype, l.type);
    if (l.subtype)
        initstrings(&f.csubtype, l.subtype);
    else
        copyvstring(&f.csubtype, &f.ctx->multipart_subtype);
}

rp_replyval write_closing(frame &f, const da_do_marker_context &m) {
    rp_replyval s = write_text(f, "\n");
    if (s < 128) s = write_text(f, "--", &m.boundary_marker_raw, "--\n");
    return s;
}

// The writer of the text the walk finds between parts.  Text after a
// part of a multipart can only follow its closing boundary: that line is
// written first.
struct between_parts {
    frame *f;
    const da_do_marker_context *m;
    bool after_part;
    bool closed;
};

rp_replyval write_between(void *context, const bigvstring *line, da_flags flags) {
    auto *b = static_cast<between_parts *>(context);
    if (b->after_part && b->m->marker && !b->closed) {
        b->closed = true;
        const rp_replyval s = write_closing(*b->f, *b->m);
        if (s >= 128) return s;
    }
    return b->f->write_line(b->f->wcontext1, line, flags);
}

rp_replyval inner_convert(frame &f, da_part kind, const enclosing &outer, void *mcontext,
                          da_do_marker_routine marker, bool outer_header_needed, int32_t depth,
                          boolean *no_changes);

rp_replyval copy_leaf(frame &f, he_line_buffer **header) {
    rp_replyval s = he_write_aligned_header(header, 80, 20, 0, nullptr, f.wcontext1, f.write_line);
    if (s < 128) s = write_text(f, "\n");
    if (s >= 128) return fail(f, s, text_line);
    for (;;) {
        f.flags = 0;
        s = da_rtxt(f.ctx, &f.line, &f.flags, f.rcontext1, f.read_line);
        if (s == 139) return 9;
        if (s < 128) s = f.write_line(f.wcontext1, &f.line, f.flags);
        if (s >= 128) return fail(f, s, text_copy);
    }
}

rp_replyval convert_leaf(frame &f, const enclosing &outer, void *mcontext, da_do_marker_routine marker,
                         bool outer_header_needed, int32_t depth, boolean *no_changes) {
    ++f.part_count;
    if (f.debug) debug_write_line("Processing part %d.", f.part_count);
    text_of(&f.csubject, outer.subject);
    text_of(&f.ca1_format, outer.a1_format);
    text_of(&f.ca1_function, outer.a1_function);
    text_of(&f.ca1_type, outer.a1_type);
    f.message_number[1] = depth;
    for (int32_t i = depth + 2; i < DA_MESSAGE_NUMBER_SIZE; ++i) f.message_number[i] = 0;
    he_line_buffer **header = f.ctx->level_bottom->headers;
    const rp_replyval s = f.process_part(
        f.ctx, header, outer.header, f.ctx->level_top->headers, &f.csubject, &f.ca1_format, &f.ca1_function,
        &f.ca1_type, f.rcontext1, f.read_line, f.wcontext1, f.write_line, mcontext, marker,
        outer_header_needed ? TRUE : FALSE, f.message_number, f.reason, no_changes, f.debug);
    ++f.message_number[0];
    if (s == 136) return copy_leaf(f, header);
    return s;
}

// The parameter list taken over from the walk, freed when done.
struct owned_options {
    option *list;
    ~owned_options() { dispose_options(&list); }
};

// The container's new Content-type: line (with a fresh boundary when it
// has one) added to its header, the header and an empty line written.
rp_replyval write_container_header(frame &f, da_part kind, he_line_buffer **header, da_do_marker_context *mine) {
    container_type(f, kind, mine);
    owned_options params{f.ctx->multipart_parameters};
    f.ctx->multipart_parameters = nullptr;
    mine->boundary_marker_raw.length = 0;
    if (mine->marker) {
        initstrings(&f.tmpv, "DA_CONVERT1");
        md_boundary_startup(&f.md, &f.tmpv);
        const rp_replyval s = he_header_to_md(header, &f.md);
        if (s >= 128) return fail(f, s, text_digest);
        md_boundary_encode(&f.md, &mine->boundary_marker_raw);
        initstrings(&f.tmpv, "boundary");
        put_option_string(&params.list, &f.tmpv, &mine->boundary_marker_raw);
    }
    bigvstringl *over = nullptr;
    put_content_type(&f.ctype, &f.csubtype, params.list, &f.line, &over);
    he_add_bigvstring_header(&f.line, he_content_type, he_content_type, FALSE, over, header);
    rp_replyval s = he_write_aligned_header(header, 80, 20, 0, nullptr, f.wcontext1, f.write_line);
    if (s >= 128) return fail(f, s, text_header);
    s = write_text(f, "\n");
    return s >= 128 ? fail(f, s, text_line) : 9;
}

rp_replyval convert_container(frame &f, da_part kind, const enclosing &outer, void *mcontext,
                              da_do_marker_routine marker, int32_t depth, boolean *no_changes) {
    rp_replyval s = marker(mcontext, f.wcontext1, f.write_line);
    if (s >= 128) return fail(f, s, text_outer_marker);
    da_do_marker_context mine;
    s = write_container_header(f, kind, f.ctx->level_bottom->headers, &mine);
    if (s >= 128) return s;

    const int32_t inner_depth = depth < DA_CONVERT_MAX_DEPTH ? depth + 1 : DA_CONVERT_MAX_DEPTH;
    int32_t &counter = f.message_number[inner_depth + 1];
    counter = 0;
    between_parts between{&f, &mine, false, false};
    for (;;) {
        da_part inner_kind;
        s = da_down_preamble(f.ctx, f.rcontext1, f.read_line, &between, write_between, &inner_kind);
        if (s == 139) break;
        if (s >= 128) return fail(f, s, between.closed ? text_line : text_down);
        ++counter;
        const enclosing inner = kind == da_part_message || kind == da_part_digest
                                    ? values_of(f.ctx->level_bottom->headers, outer)
                                    : outer;
        // The extra empty line of a digest stands for the empty header of
        // a part that is a message by the digest's default: a leaf whose
        // header says nothing of its type (the walk reads the enclosed
        // message's header as the part's).  A part that names its type is
        // written without it, else the empty line would make its header
        // the header of an enclosed message.
        mine.preblank = kind == da_part_digest && inner_kind == da_part_monolithic &&
                        !(f.ctx->level_bottom->headers && f.ctx->level_bottom->headers[he_content_type]);
        boolean inner_no_changes = TRUE;
        s = inner_convert(f, inner_kind, inner, &mine, da_boundary_do_marker, !mine.marker, inner_depth,
                          &inner_no_changes);
        if (s >= 128) return s;
        if (!inner_no_changes) *no_changes = FALSE;
        s = da_up(f.ctx, f.rcontext1, f.read_line);
        if (s >= 128) return fail(f, s, text_up);
        between.after_part = true;
    }
    s = mine.marker && !between.closed ? write_closing(f, mine) : 9;
    return s >= 128 ? fail(f, s, text_line) : 9;
}

rp_replyval inner_convert(frame &f, da_part kind, const enclosing &outer, void *mcontext,
                          da_do_marker_routine marker, bool outer_header_needed, int32_t depth,
                          boolean *no_changes) {
    *no_changes = TRUE;
    if (kind == da_part_monolithic)
        return convert_leaf(f, outer, mcontext, marker, outer_header_needed, depth, no_changes);
    return convert_container(f, kind, outer, mcontext, marker, depth, no_changes);
}

int32_t limit_of(int32_t limit) {
    if (limit == INT32_MIN) return INT32_MAX;
    return limit < 0 ? -limit : limit;
}

rp_replyval run(frame &f, int32_t max_mime_levels, int32_t max_mime_parts) {
    rp_replyval s = da_init(&f.ctx, nullptr, TRUE, f.debug ? 1 : 0);
    if (s >= 128) return s;
    if (max_mime_levels != 0) f.ctx->max_levels = limit_of(max_mime_levels);
    if (max_mime_parts != 0) f.ctx->max_parts = limit_of(max_mime_parts);
    da_part kind;
    s = da_down(f.ctx, f.rcontext1, f.read_line, &kind);
    if (s >= 128) return s;
    f.part_count = 0;
    std::memset(f.message_number, 0, sizeof f.message_number);
    f.message_number[2] = 1;
    he_line_buffer **header = f.ctx->level_bottom->headers;
    const enclosing none{nullptr, nullptr, nullptr, nullptr, nullptr};
    boolean no_changes = TRUE;
    s = inner_convert(f, kind, values_of(header, none), nullptr, da_null_do_marker, true, 1, &no_changes);
    if (s >= 128) return s;
    const rp_replyval result = no_changes ? 138 : 9;
    s = da_up(f.ctx, f.rcontext1, f.read_line);
    if (s >= 128) return fail(f, s, text_up);
    return result;
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_null_do_marker(void *, void *, da_write_line_routine) { return 9; }

rp_replyval da_boundary_do_marker(void *mcontext1, void *wcontext1, da_write_line_routine write_line) {
    const auto *m = static_cast<const da_do_marker_context *>(mcontext1);
    if (!m || !m->marker) return 9;
    bigvstring line;
    biginitstrings(&line, "\n");
    rp_replyval s = write_line(wcontext1, &line, 0);
    if (s >= 128) return s;
    biginitstrings(&line, "--");
    catbigvstring(&line, &m->boundary_marker_raw);
    bigcatvstrings(&line, "\n");
    s = write_line(wcontext1, &line, 0);
    if (s >= 128 || !m->preblank) return s >= 128 ? s : 9;
    biginitstrings(&line, "\n");
    s = write_line(wcontext1, &line, 0);
    return s >= 128 ? s : 9;
}

rp_replyval da_convert(int32_t max_mime_levels, int32_t max_mime_parts, void *rcontext1_,
                       he_read_line_routine read_line_, void *wcontext1_, da_write_line_routine write_line_,
                       da_process_part_routine process_part_, vstring *reason_, boolean debug_) {
    auto f = std::make_unique<frame>();
    f->rcontext1 = rcontext1_;
    f->read_line = read_line_;
    f->wcontext1 = wcontext1_;
    f->write_line = write_line_;
    f->process_part = process_part_;
    f->reason = reason_;
    f->debug = debug_;
    const rp_replyval s = run(*f, max_mime_levels, max_mime_parts);
    da_end(&f->ctx);
    return s;
}
