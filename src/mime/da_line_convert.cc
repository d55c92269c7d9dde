// da_line_convert.cc - the streaming converter: set-up, the driver loop
// with its body states, the steps through the levels of the message, and
// the release of a conversion.
//
// Interface (vorl/mime/line_convert.h): da_line_init, da_line_convert,
// da_line_end, da_line_end_internal, da_null_rewrite_header,
// da_line_take_stolen_header.
//
// One call of da_line_convert runs steps of a state machine until one
// yields a line.  Steps that make several lines at once (a header, the
// boundary lines, an encoder's output) put them on the base record's
// pending lines, and the following calls hand them out before any further
// step runs.  The body states read one input line of the current part per
// step and copy it, or pass it through the part's decoder, conversion map
// and encoder, whose sinks end on the pending lines.
//
// Levels.  Every structured level of the input that is not merged away
// opens an output level with a fresh boundary made from a digest of its
// header and "DA_LINE_CONVERT1"; message and tunnel levels write no
// boundary lines.  A text/rfc822-headers part is a simple part, as the
// analysis describes it, so that every part meets its own description.  A
// merged level writes nothing: its header is held (the stolen header) until
// the level or part replacing it takes it over, keeping the outer header's
// other fields (an enclosed message's From, Subject, Date) and carrying the
// content lines of its replacement; a top level taken over says
// MIME-Version 1.0 all the same.
//
// Flat formats (RFC 1154, MailWorks).  Set-up runs the whole message once
// as a counting pass, which delivers no line but records every simple
// part (da_line_flat.cc), ends that walk, rewinds the input through the
// caller's reset_line and starts the real walk.  No boundary, part header
// or enclosed level header is written: the outermost header, built from
// the records, one empty line, and the parts' bodies, every one but the
// first preceded by an empty line and each ending with a line end.  Lines
// are counted as a reader counts them: a piece that no line break
// follows belongs to the line that ends later.
//
// Services.  Entering a part whose description names conversion services
// starts them (da_line_service.cc) after the part's boundary lines are
// out; while one is active every line the steps make goes into it rather
// than to the caller, and the loop moves the services' output on at each
// iteration.  Leaving the part's level finishes its services; the last
// result is read back line by line before the end is reported.  A result
// header that joins the caller's held top-level header gives 96.
//
// Ends.  Every normal end of a message, simple or structured, gives 139;
// every value of 128 or more other than 139 is a failure, so a caller
// that reads 139 has the whole message.  A reader failure while the walk
// looks for the next part of a level ends the conversion with that
// failure rather than closing the level early.
//
// Diagnostics (with the context's debug): "DA_LINE_CONVERT called",
// "  Wrapping up level/part.", "    Finishing up level merge.",
// "    Delete any service levels.".
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mime/da_container_label.h"
#include "mime/da_piece_decode.h"
#include "mime/da_walk_internal.h"
#include "vorl/charset/map.h"
#include "vorl/header/values.h"
#include "vorl/header/writer.h"
#include "vorl/md.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/debug.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

constexpr rp_replyval rp_ok_value = RP_OK;
constexpr rp_replyval header_final = 96;
constexpr rp_replyval end_mark = 139;
constexpr rp_replyval not_available = RP_NO; // 201
// A step that sets a new state and lets the loop go on.
constexpr rp_replyval next_step = -1;
constexpr int32_t body_after_blank = 12;
// The Macintosh output modes, which keep AppleDouble parts together.
constexpr content_modes_set macintosh_modes = 0x780;

bool mime_format(const da_line_context &c) {
    return c.format == da_format_mime || c.format == da_format_mime_header_set;
}

bool service_active(const da_line_context &c) { return c.service_first != c.service_last; }

int32_t magnitude(int32_t limit) {
    if (limit == INT32_MIN) return INT32_MAX;
    return limit < 0 ? -limit : limit;
}

void set_text(bigvstring *line, const char *text) {
    const size_t n = std::strlen(text);
    std::memcpy(line->body, text, n + 1);
    line->length = static_cast<int32_t>(n);
}

void put_pending(da_line_context &c, const char *text) {
    bigvstring line;
    set_text(&line, text);
    da_convert_line_to_pending(&c, &line, 0);
}

void put_pending(da_line_context &c, const char *a, const vstring &marker, const char *b) {
    bigvstring line;
    set_text(&line, a);
    catbigvstring(&line, &marker);
    bigvstring tail;
    set_text(&tail, b);
    bigcatvstring(&line, &tail);
    da_convert_line_to_pending(&c, &line, 0);
}

void replace_line(he_line_buffer **h, he_line_types type, const char *value) {
    he_unweave_header(type, h);
    vstring v;
    initstrings(&v, value);
    he_add_vstring_header(&v, type, type, 0, h);
}

// The content lines a merged level's header takes from its replacement:
// every Content-* line, whose labels all begin so, and the unknown ones.
bool is_content_line(he_line_types type) {
    if (type == he_contentother) return true;
    if (type >= HE_KNOWN_LABELS) return false;
    const headervstring &l = he_text_labels[type];
    return l.length > 8 && equal_nocase(std::string_view(l.body, 8), "Content-");
}

void closing_boundary(da_line_context &c, da_line_level *level) {
    if (level->closed) return;
    level->closed = true;
    put_pending(c, "\n");
    put_pending(c, "--", level->boundary_marker_raw, "--\n");
}

// The writer of the text the walk finds between the parts of a level.
// Text after a part can only follow the level's closing boundary.
rp_replyval write_between(void *context, const bigvstring *line, da_flags flags) {
    auto *c = static_cast<da_line_context *>(context);
    da_line_level *level = c->line_level_last;
    if (level && level->marker && level->parted) closing_boundary(*c, level);
    return da_convert_line_to_pending(c, line, flags);
}

// Formats 3 and 6 have no set-up.
bool format_prepared(int32_t format) {
    return format >= da_format_mime && format <= da_format_stream_decode && format != da_format_next;
}

struct converter {
    da_line_context &c;
    void *rcontext1;
    he_read_line_routine get_line;
    da_rewrite_header_routine rewrite_header;
    bigvstring *line;
    da_flags *flags;
    // The template callback that builds a command service's command line.
    da_pump_routine pump = nullptr;

    da_level *bottom() const { return c.context ? c.context->level_bottom : nullptr; }

    rp_replyval fail(rp_replyval s) {
        c.state = da_line_eof;
        return s;
    }

    int32_t &merge_counter() { return c.line_level_last ? c.line_level_last->inner_merge : c.outer_merge; }

    bool level_merge() const { return c.new_merge && c.down_count >= c.new_merge->down; }

    // ---- entering ----

    rp_replyval start() {
        c.outer_structured = da_part_message;
        rp_replyval s = da_down(c.context, rcontext1, get_line, &c.inner_structured);
        if (s >= 128) return fail(s);
        c.down_count += 1;
        s = da_line_new_service(&c, &c.context->level_bottom->headers, !c.first_header);
        if (s >= 128) return fail(s);
        c.state = c.inner_structured != da_part_monolithic ? da_line_wrap_start : da_line_part_start;
        return next_step;
    }

    rp_replyval down() {
        const da_line_state from = c.state;
        c.outer_structured = c.inner_structured;
        const bool merge = level_merge();
        da_line_level *level = c.line_level_last;
        rp_replyval s;
        if (!merge && level && level->marker && mime_format(c))
            s = da_down_preamble(c.context, rcontext1, get_line, &c, write_between, &c.inner_structured);
        else
            s = da_down(c.context, rcontext1, get_line, &c.inner_structured);
        if (s == end_mark || s == not_available) {
            c.state = da_line_wrap_up;
            return next_step;
        }
        if (s >= 128) return fail(s);
        c.down_count += 1;
        const bool structured = c.inner_structured != da_part_monolithic;
        if (from == da_line_down_start)
            c.state = structured ? da_line_wrap_start : da_line_part_start;
        else
            c.state = structured ? da_line_wrap_headers : da_line_part_headers;
        if (merge) {
            c.new_merge = c.new_merge->next;
            merge_counter() += 1;
            // The part replacing a merged level starts its services like
            // any other; one that takes over the top level's held header
            // (the caller's, or the message's own) runs none (the debug
            // line says so) but still loses its "Content-service:" lines.
            if (mime_format(c)) {
                if (from == da_line_down_start && c.stolen_header) {
                    he_line_buffer **h = c.context->level_bottom->headers;
                    if (h) he_unweave_header(he_content_service, h);
                    if (c.debug && c.describe_list && c.describe_list->new_service_commands)
                        debug_write_line("  Services of a part replacing the merged top level are not run.\n");
                } else {
                    s = da_line_new_service(&c, &c.context->level_bottom->headers, true);
                    if (s >= 128) return fail(s);
                }
            }
            return next_step;
        }
        if (!mime_format(c)) return next_step;
        // The boundary lines go out before a service of the part starts,
        // so that its part file holds the part alone.
        if (level && level->marker) {
            put_pending(c, "\n");
            put_pending(c, "--", level->boundary_marker_raw, "\n");
            // The empty line after a digest's boundary stands for the empty
            // header of a part that is a message by the digest's default;
            // a part that names its type goes without it, or its header
            // would become that of an enclosed message.
            const da_level *b = bottom();
            if (level->preblank && c.inner_structured == da_part_monolithic &&
                !(b->headers && b->headers[he_content_type]))
                put_pending(c, "\n");
            level->parted = true;
        }
        s = da_line_new_service(&c, &c.context->level_bottom->headers, true);
        if (s >= 128) return fail(s);
        return next_step;
    }

    // ---- a structured level entered ----

    void steal_header() {
        da_level *b = bottom();
        if (c.stolen_header || !b->headers) return;
        c.stolen_header = b->headers;
        c.stolen_dealloc = b->dealloc_headers;
        b->headers = nullptr;
        b->dealloc_headers = false;
    }

    rp_replyval structured_level() {
        const bool merge = level_merge();
        if (merge) {
            if (c.describe_list) c.describe_list = c.describe_list->next;
            // Also a level entered inside another: the merged multipart may
            // be an enclosed message, whose header would be lost.
            steal_header();
            c.state = c.state == da_line_wrap_start ? da_line_down_start : da_line_down_headers;
            return next_step;
        }
        da_level *b = bottom();
        if (!b->headers) {
            b->headers = new_header();
            b->dealloc_headers = true;
        }
        const bool flat = da_line_flat_format(&c);
        const bool do_blank = flat && da_line_flat_level_blank(&c, c.line_level_last);
        auto *level = static_cast<da_line_level *>(std::calloc(1, sizeof(da_line_level)));
        level->marker = true;
        level->prev = c.line_level_last;
        if (c.line_level_last)
            c.line_level_last->next = level;
        else
            c.line_level_first = level;
        c.line_level_last = level;

        const container_label label = label_of_container(
            c.inner_structured,
            c.format == da_format_mime_header_set ? appledouble_names::header_set : appledouble_names::appledouble);
        level->marker = label.marker;
        level->preblank = label.preblank;
        if (mime_format(c)) label_level(*b, *level, label);
        if (flat && !c.formatting_pass) da_line_flat_build_header(&c, b->headers);
        da_line_take_stolen_header(&c);
        // The top level's MIME-Version, also in a header taken over from a
        // merged level (its own lines other than Content-* stay).
        const bool service_level = c.service_first && c.service_first->level == b;
        if (mime_format(c) && c.state == da_line_wrap_start && !service_level)
            replace_line(b->headers, he_mime_version, "1.0");
        if (c.describe_list) c.describe_list = c.describe_list->next;

        if (c.state == da_line_wrap_start && c.first_header && !service_active(c)) {
            c.state = da_line_down_headers;
            c.char_count += 1;
            return header_final;
        }
        // The flat formats write the outermost level's header only, and
        // keep it free of MIME labels.
        if (c.format != da_format_stream_decode && !(flat && c.state == da_line_wrap_headers)) {
            he_line_buffer **h = b->headers;
            const bool in_message =
                c.outer_structured == da_part_message || c.outer_structured == da_part_digest;
            if (!flat && in_message && !service_level && !h[he_mime_version])
                replace_line(h, he_mime_version, "1.0");
            if ((c.state == da_line_wrap_headers || !c.first_header) && c.inner_header_rewrite && rewrite_header)
                rewrite_header(rcontext1, h, in_message);
            const rp_replyval s = he_write_aligned_header(h, c.hlinelength, c.hlineincrement, c.hlabelalignment,
                                                          nullptr, &c, da_convert_line_to_pending);
            if (s >= 128) return fail(s);
        }
        // A flat enclosed level leaves its empty line to its first part,
        // which inherits the enclosing level's due separator: a level
        // without parts then writes no line that no entry counts.
        if (flat && c.state == da_line_wrap_headers) {
            level->sep1154 = do_blank;
            c.state = da_line_down_headers;
        } else {
            c.state = da_line_wrap_blank;
        }
        return next_step;
    }

    // The level's new Content-type line, with a fresh boundary when it
    // writes boundary lines, and its transfer encoding.
    void label_level(da_level &b, da_line_level &level, const container_label &label) {
        option *params = c.context->multipart_parameters;
        c.context->multipart_parameters = nullptr;
        vstring name;
        if (level.marker) {
            md_type md;
            initstrings(&name, "DA_LINE_CONVERT1");
            md_boundary_startup(&md, &name);
            he_header_to_md(b.headers, &md);
            md_boundary_encode(&md, &level.boundary_marker_raw);
            initstrings(&name, "boundary");
            put_option_string(&params, &name, &level.boundary_marker_raw);
        }
        vstring ctype, csubtype;
        initstrings(&ctype, label.type);
        if (label.subtype)
            initstrings(&csubtype, label.subtype);
        else
            copyvstring(&csubtype, &c.context->multipart_subtype);
        bigvstring value;
        bigvstringl *over = nullptr;
        put_content_type(&ctype, &csubtype, params, &value, &over);
        dispose_options(&params);
        he_unweave_header(he_content_type, b.headers);
        he_add_bigvstring_header(&value, he_content_type, he_content_type, false, over, b.headers);
        const bool eight = b.encoding == content_encoding_8bit || b.encoding == content_encoding_binary;
        if (eight && c.eightbit != 0 && !service_active(c)) {
            bigvstring keyword;
            put_content_encoding(&keyword, b.encoding);
            he_unweave_header(he_content_transfer_encoding, b.headers);
            he_add_bigvstring_header(&keyword, he_content_transfer_encoding, he_content_transfer_encoding, false,
                                     nullptr, b.headers);
        }
    }

    // ---- leaving ----

    rp_replyval leave() {
        if (c.debug) debug_write_line("  Wrapping up level/part.\n");
        da_line_flat_close_record(&c);
        he_line_buffer **held = nullptr;
        boolean held_dealloc = false;
        da_level *top = c.context->level_top;
        if (c.first_header && top) {
            held = top->headers;
            held_dealloc = top->dealloc_headers;
            top->headers = nullptr;
            top->dealloc_headers = false;
        }
        da_level *level_save = bottom();
        const rp_replyval s = da_up(c.context, rcontext1, get_line);
        if (held && c.context->level_top == top) {
            top->headers = held;
            top->dealloc_headers = held_dealloc;
        } else if (held && held_dealloc) {
            // The level is gone; a header of its own (the walk's, or the
            // content lines a service took off the caller's) goes with it.
            free_header(held);
        }
        if (s >= 128) {
            c.state = da_line_eof;
            if (const rp_replyval f = finish_services(level_save); f != next_step) return f;
            // Nothing was left to leave: the message has ended.
            return s == not_available ? end_mark : s;
        }
        // A merged level left (never a simple part inside one): the walk
        // goes on with the next part of the level that encloses it.
        int32_t &merged = merge_counter();
        if (c.state == da_line_wrap_up && merged > 0) {
            if (c.debug) debug_write_line("    Finishing up level merge.\n");
            merged -= 1;
            c.state = da_line_down_headers;
            return finish_services(level_save);
        }
        if (da_line_level *level = c.line_level_last) {
            if (c.state == da_line_wrap_up) {
                c.state = da_line_down_headers;
                c.line_level_last = level->prev;
                if (level->prev) {
                    level->prev->next = nullptr;
                    level->prev->sep1154 = level->sep1154;
                } else {
                    c.line_level_first = nullptr;
                }
                if (mime_format(c) && level->marker) closing_boundary(c, level);
                std::free(level);
            } else {
                c.state = da_line_down_headers;
            }
        } else {
            c.state = da_line_eof;
        }
        if (c.debug) debug_write_line("    Delete any service levels.\n");
        if (const rp_replyval f = finish_services(level_save); f != next_step) return f;
        return c.state == da_line_eof ? end_mark : next_step;
    }

    // Finishes every service of the level just left, innermost first: 96
    // when a result header went into the caller's held header, a failure
    // (201, the state da_line_eof), else next_step.
    rp_replyval finish_services(const da_level *level_save) {
        bool merged_any = false;
        while (service_active(c) && c.service_first->level == level_save) {
            boolean merged = false;
            const rp_replyval s = da_line_dispose_service(&c, pump, &merged);
            if (s >= 128) return fail(s);
            merged_any = merged_any || merged;
        }
        return merged_any ? header_final : next_step;
    }

    // Output the base record still has to hand out: pending lines or a
    // service's result.
    bool output_left() const {
        const da_line_service *base = c.service_last;
        return base && (base->pending_line_first || base->service_input_name.length > 0);
    }

    // ---- body lines ----

    rp_replyval read(bigvstring *into, da_flags *into_flags) {
        *into_flags = 0;
        return da_rtxt(c.context, into, into_flags, rcontext1, get_line);
    }

    // The line feed da_rtxt put after a line that a break ends; a piece of
    // a longer line has none.
    static void drop_line_feed(bigvstring *l, da_flags f) {
        if ((f & DA_FLAG_NO_BREAK) != 0) return;
        if (l->length > 0 && l->body[l->length - 1] == '\n') l->body[--l->length] = '\0';
    }

    // The end of a part's lines: 139 goes on to leave the part; another
    // failure ends the conversion.
    rp_replyval part_ended(rp_replyval s) {
        if (s != end_mark) return fail(s);
        c.state = da_line_part_up;
        return next_step;
    }

    encdec_type *encoder() { return &c.service_last->encdec_data_out; }

    void flush_encoder() {
        bigvstring empty;
        empty.length = 0;
        empty.body[0] = '\0';
        encode_bigvstring(&empty, false, true, &c, da_convert_line_to_pending, encoder());
    }

    void flush_decoder(encdec_decode_writer sink) { decode_pieces_end(&c, sink, &c.encdec_data_in, &c.piece_carry); }

    // A part of a MIME multipart ends with the line break before its
    // boundary, and the converter writes an empty line in front of every
    // boundary line, so the part's last line goes out without a break of
    // its own, or the part would gain one.  When the walk dropped a blank
    // line before the boundary (blank_removed), that line's break was the
    // boundary's and the last line keeps its own.  A quoted-printable
    // part's last line is made soft by the walk instead.  True when the
    // line just read is such a last line; the look-ahead stays pending for
    // the next read.
    bool break_goes_with_boundary(da_flags in_flags) {
        if ((in_flags & DA_FLAG_NO_BREAK) != 0 || !mime_format(c)) return false;
        da_context *w = c.context;
        if (w == nullptr || w->binary_input > 1 || w->level_bottom == nullptr) return false;
        const da_line_level *out = c.line_level_last;
        while (out && !out->marker) out = out->prev;
        if (!out || w->level_bottom->encoding == content_encoding_quoted_printable) return false;
        const da_level *in = w->level_bottom->prev;
        while (in && in->structure == da_multipart_message) in = in->prev;
        if (!in || !(is_mime_multipart(in->structure) || in->structure == da_multipart_novell_front ||
                     in->structure == da_multipart_novell_middle))
            return false;
        w->blank_removed = false;
        return part_ends_next(w, rcontext1, get_line) && !w->blank_removed && !w->eof_source;
    }

    rp_replyval copy() {
        const rp_replyval s = read(line, flags);
        if (s >= 128) return part_ended(s);
        if (break_goes_with_boundary(*flags)) {
            drop_line_feed(line, *flags);
            *flags = DA_FLAG_NO_BREAK;
        }
        c.char_count += std::max<int32_t>(line->length, 0);
        return rp_ok_value;
    }

    // Encoded as read (24) or mapped first (28).
    rp_replyval encode(bool map) {
        bigvstring &in = scratch();
        da_flags in_flags = 0;
        const rp_replyval s = read(&in, &in_flags);
        if (s >= 128) {
            flush_encoder();
            return part_ended(s);
        }
        drop_line_feed(&in, in_flags);
        const bool eol = (in_flags & DA_FLAG_NO_LINE_BREAK) == 0 && !break_goes_with_boundary(in_flags);
        if (map)
            da_line_to_entran(&c, &in, eol);
        else
            da_line_to_encode(&c, &in, eol);
        return next_step;
    }

    // Decoded into the sink (25, 26, 29, 30); the encoding sinks flush the
    // encoder at the end.
    rp_replyval decode(encdec_decode_writer sink, bool encoded) {
        bigvstring &in = scratch();
        da_flags in_flags = 0;
        const rp_replyval s = read(&in, &in_flags);
        if (s >= 128) {
            flush_decoder(sink);
            if (encoded) flush_encoder();
            return part_ended(s);
        }
        drop_line_feed(&in, in_flags);
        decode_piece(&in, in_flags, &c, sink, &c.encdec_data_in, &c.piece_carry);
        return next_step;
    }

    rp_replyval translate() {
        bigvstring &in = scratch();
        da_flags in_flags = 0;
        const rp_replyval s = read(&in, &in_flags);
        if (s >= 128) return part_ended(s);
        drop_line_feed(&in, in_flags);
        // A piece of a longer line goes out as a piece; the part's last
        // line gets a line end unless its boundary takes it.
        const bool eol = (in_flags & DA_FLAG_NO_BREAK) == 0 ? !break_goes_with_boundary(in_flags)
                                                            : part_ends_next(c.context, rcontext1, get_line);
        int32_t n = 0;
        const char *mapped = da_line_map(&c, &in, &n);
        if (n + (eol ? 1 : 0) <= BIGVSTRING_CAPACITY) {
            std::memcpy(line->body, mapped, static_cast<size_t>(n));
            line->length = n;
            if (eol) line->body[line->length++] = '\n';
            line->body[line->length] = '\0';
            c.char_count += line->length;
            *flags = eol ? 0 : DA_FLAG_NO_BREAK;
            return rp_ok_value;
        }
        // A mapped line beyond a record goes out in records.
        da_detran_to_pending_proc(&c, &in, eol ? 1 : 0);
        return next_step;
    }

    bigvstring &scratch() {
        thread_local bigvstring s;
        return s;
    }

    // ---- the loop ----

    rp_replyval step() {
        switch (c.state) {
        case da_line_starting: return start();
        case da_line_down_start:
        case da_line_down_headers: return down();
        case da_line_wrap_up: return leave();
        case da_line_part_up:
            // A flat part ends with a line end: the empty line that
            // separates it from the next part, or a reader cutting the
            // body by line counts, would otherwise take its last line's.
            if (da_line_flat_format(&c) && c.flat_line_open) {
                c.flat_line_open = false;
                put_pending(c, "\n");
                return next_step;
            }
            return leave();
        case da_line_eof: return end_mark;
        case da_line_wrap_start:
        case da_line_wrap_headers: return structured_level();
        case da_line_wrap_blank:
            c.state = da_line_down_headers;
            set_text(line, "\n");
            c.char_count += 1;
            return rp_ok_value;
        case da_line_part_start:
        case da_line_part_headers: {
            const rp_replyval s = da_line_part_header(&c, rcontext1, rewrite_header, nullptr);
            if (s == header_final || s >= 128) return s;
            return next_step;
        }
        case da_line_part:
        case da_line_tran:
            return c.state == da_line_part ? copy() : translate();
        case da_line_encode: return encode(false);
        case da_line_entran: return encode(true);
        case da_line_decode: return decode(da_decode_to_pending_proc, false);
        case da_line_recode: return decode(da_line_to_encode, true);
        case da_line_detran: return decode(da_detran_to_pending_proc, false);
        case da_line_retran: return decode(da_line_to_entran, true);
        default:
            if (c.state >= da_line_part_blank && c.state <= da_line_remode_blank) {
                c.state = static_cast<da_line_state>(c.state + body_after_blank);
                set_text(line, "\n");
                c.char_count += 1;
                return rp_ok_value;
            }
            // The content-mode body states.
            if (c.state >= da_line_mode && c.state <= da_line_remode)
                return da_line_mode_body(&c, rcontext1, get_line);
            return fail(not_available);
        }
    }

    // The next pending line of the base record, when one is left.
    bool pending_line() {
        da_line_service *base = c.service_last;
        while (base && base->pending_line_first) {
            if (!base->pending_line_middle) {
                base->pending_line_middle = base->pending_line_first;
                base->pending_line_position = 4;
            }
            if (da_read_line(&base->pending_line_middle, &base->pending_line_position, line, flags)) return true;
            base->pending_line_middle = nullptr;
            base->pending_line_position = 0;
            da_dispose_chunk_list(&base->pending_line_first);
            base->pending_line_last = nullptr;
        }
        return false;
    }

    rp_replyval run() {
        *flags = 0;
        if (c.debug) debug_write_line("DA_LINE_CONVERT called\n");
        if (!c.context || !c.service_last) {
            c.state = da_line_eof;
            return end_mark;
        }
        for (;;) {
            // Output of the services moves on towards the base record.
            if (service_active(c)) da_line_flush_service(&c);
            rp_replyval s;
            *flags = 0;
            if (pending_line()) {
                s = rp_ok_value;
            } else if (c.service_last->service_input_name.length > 0) {
                // The result of the last service finished, line by line.
                s = da_line_read_result(&c, line, flags);
                if (s == end_mark) continue;
            } else {
                s = step();
                if (s == next_step) continue;
                // A line made while a service works goes into its part.
                if (s < 128 && s != header_final && service_active(c)) {
                    da_convert_line_to_pending(&c, line, *flags);
                    *flags = 0;
                    continue;
                }
                // The end waits until a finished service's output is out.
                if (s == end_mark && c.state == da_line_eof && output_left()) continue;
            }
            // The flat formats count lines as a reader does: a piece that
            // no line break follows is part of the line that ends later.
            const bool flat = da_line_flat_format(&c);
            if (flat && s == rp_ok_value) c.flat_line_open = *flags != 0;
            if (c.formatting_pass && s < 128) {
                if (!(flat && s == rp_ok_value && *flags != 0)) c.line_count += 1;
                continue;
            }
            // After a failure nothing more goes out: lines still waiting
            // would follow the failure as if the conversion went on.
            if (s >= 128 && s != end_mark) drop_waiting_lines();
            return s;
        }
    }

    void drop_waiting_lines() {
        da_line_service *base = c.service_last;
        if (!base) return;
        da_dispose_chunk_list(&base->pending_line_first);
        base->pending_line_last = nullptr;
        base->pending_line_middle = nullptr;
        base->pending_line_position = 0;
        // A service's result being read back goes too.
        if (base->service_input_name.length > 0) da_line_remove_service_files(base);
    }
};

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

void da_null_rewrite_header(void *, he_line_buffer **, boolean) {}

void da_line_take_stolen_header(da_line_context *line_context) {
    he_line_buffer **stolen = line_context->stolen_header;
    da_level *b = line_context->context ? line_context->context->level_bottom : nullptr;
    if (!stolen || !b) return;
    for (int t = 0; t < HE_LINE_TYPES; ++t)
        if (stolen[t] && is_content_line(static_cast<he_line_types>(t)))
            he_unweave_header(static_cast<he_line_types>(t), stolen);
    if (b->headers) {
        move_header_lines(b->headers, stolen, is_content_line);
        // A header the walk does not own (the caller's) is left alone.
        if (b->dealloc_headers) free_header(b->headers);
    }
    b->headers = stolen;
    b->dealloc_headers = line_context->stolen_dealloc;
    line_context->stolen_header = nullptr;
    line_context->stolen_dealloc = false;
}

namespace vorl::mime {
namespace {

// The walk settings that both passes of a conversion use.
struct walk_settings {
    int32_t message_handling, multipart_handling, brindle, interpret_encoding, suppress_cdisp;
    int32_t max_mime_levels, max_mime_parts;
    content_modes_set output_modes;
};

void start_walk(da_line_context &c, he_line_buffer **header, boolean remove, int32_t dbg, const walk_settings &w,
                int32_t brindle) {
    da_init(&c.context, header, remove, dbg - 1);
    da_context *x = c.context;
    x->message_handling = static_cast<da_message_handling>(w.message_handling);
    x->multipart_handling = static_cast<da_multipart_handling>(w.multipart_handling);
    x->do_double = (w.output_modes & macintosh_modes) == 0;
    x->brindle = brindle;
    x->interpret_encoding = w.interpret_encoding;
    x->suppress_cdisp = w.suppress_cdisp;
    // A text/rfc822-headers part stays a simple part, as the analysis saw
    // it: a level of its own would take the next part's description.
    if (w.max_mime_levels != 0) x->max_levels = magnitude(w.max_mime_levels);
    if (w.max_mime_parts != 0) x->max_parts = magnitude(w.max_mime_parts);
}

// The counting pass of the flat formats: the whole message runs through
// the converter, over a copy of the caller's header, recording its parts
// instead of delivering lines; the walk then ends and the input is
// rewound.  An incomplete pass leaves shorter counts.  The result is that
// of the rewind: a reader that cannot rewind would leave the real pass
// an exhausted input and an empty body reported as a whole one.
rp_replyval counting_pass(da_line_context &c, void *rcontext1, da_reset_line_routine reset_line,
                          he_read_line_routine get_line, da_rewrite_header_routine rewrite_header,
                          da_pump_routine pumpvstring, he_line_buffer **header_ptr, int32_t dbg,
                          const walk_settings &w, int32_t brindle, bool described) {
    c.oencoding = content_encoding_uuencode;
    c.new_merge = nullptr;
    c.formatting_pass = true;
    c.line_count = 0;
    c.char_count = 0;
    he_line_buffer **copy = nullptr;
    if (header_ptr) {
        copy = new_header();
        he_copy_header(copy, header_ptr);
    }
    start_walk(c, copy, false, dbg, w, described ? 0 : brindle);
    // The copy stays ours, as the caller's header does in the real pass:
    // leaving the top level holds it away from the walk.
    if (copy && c.context->level_top) c.context->level_top->dealloc_headers = false;
    c.state = da_line_starting;
    auto scratch = std::make_unique<bigvstring>();
    da_flags flags = 0;
    da_line_convert(&c, rcontext1, get_line, rewrite_header, pumpvstring, scratch.get(), &flags);
    da_line_flat_close_record(&c);
    da_end(&c.context);
    free_header(copy);
    da_line_end_internal(&c);
    c.formatting_pass = false;
    c.line_count = 0;
    c.char_count = 0;
    c.down_count = 0;
    c.outer_merge = 0;
    c.pushed_header = nullptr;
    c.flat_line_open = false;
    c.mode_in = c.mode_out = static_cast<content_modes>(-1);
    return reset_line(rcontext1);
}

}  // namespace
}  // namespace vorl::mime

rp_replyval da_line_init(da_line_context *line_context, void *rcontext1, da_reset_line_routine reset_line,
                         he_read_line_routine get_line, da_rewrite_header_routine rewrite_header,
                         da_pump_routine pumpvstring, da_find_and_apply_routine find_and_apply_mapping,
                         he_line_buffer **header_ptr, da_describe *describe, da_merge *merge,
                         int32_t max_mime_levels, int32_t max_mime_parts, int32_t max_length, int32_t wrap_length,
                         int32_t eig, const vstring *def_charset_name, int32_t def_charset_index, boolean ihr,
                         int32_t message_handling, int32_t multipart_handling, int32_t brindle,
                         int32_t interpret_encoding, int32_t suppress_cdisp, int32_t output_format,
                         int32_t output_encoding, content_modes_set output_modes, int32_t dbg) {
    da_line_context &c = *line_context;
    std::memset(&c, 0, sizeof c);
    ch_init_map(&c.charset_map);
    c.mode_in = c.mode_out = static_cast<content_modes>(-1);
    c.state = da_line_eof;
    c.format = static_cast<da_format>(output_format);
    // A message of one multipart holding one simple part starts at the part.
    if (brindle > 0 && describe && describe->is_structured == da_part_mixed && describe->next &&
        !describe->next->next && describe->next->is_structured == da_part_monolithic) {
        describe = describe->next;
        brindle = 0;
    }
    c.find_and_apply_address = find_and_apply_mapping;
    if (da_line_new_base_service(&c) >= 128) return RP_SIZE;
    c.first_header = header_ptr != nullptr;
    c.max_line_length = max_length;
    c.linewraplength = wrap_length;
    c.eightbit = eig;
    c.inner_header_rewrite = ihr;
    c.oencoding = static_cast<content_encodings>(output_encoding & 0xff);
    c.omodes = output_modes;
    if (def_charset_name && def_charset_name->length > 0) copyvstring(&c.default_charset_name, def_charset_name);
    c.default_charset_index = def_charset_index;
    c.describe_list = describe;
    c.debug = dbg > 0;
    c.hlinelength = 80;
    c.hlineincrement = 20;
    c.hlabelalignment = 0;
    // Formats 3 and 6 have no set-up; a flat format cannot read its input
    // twice without a rewind.
    if (!format_prepared(output_format)) return not_available;
    const bool flat = da_line_flat_format(&c);
    if (flat && !reset_line) return not_available;
    const walk_settings w{message_handling, multipart_handling, brindle,       interpret_encoding,
                          suppress_cdisp,   max_mime_levels,    max_mime_parts, output_modes};
    if (flat) {
        const rp_replyval s = counting_pass(c, rcontext1, reset_line, get_line, rewrite_header, pumpvstring,
                                            header_ptr, dbg, w, brindle, describe != nullptr);
        c.describe_list = describe;
        if (s >= 128) {
            c.state = da_line_eof;
            return s;
        }
    } else {
        c.new_merge = c.format == da_format_stream_decode ? nullptr : merge;
    }
    start_walk(c, header_ptr, true, dbg, w, brindle);
    if (c.first_header && c.context->level_top) c.context->level_top->dealloc_headers = false;
    c.formatting_pass = false;
    c.state = da_line_starting;
    return rp_ok_value;
}

rp_replyval da_line_convert(da_line_context *line_context, void *rcontext1, he_read_line_routine get_line,
                            da_rewrite_header_routine rewrite_header, da_pump_routine pumpvstring, bigvstring *line,
                            da_flags *flags) {
    converter cv{*line_context, rcontext1, get_line, rewrite_header, line, flags};
    cv.pump = pumpvstring;
    return cv.run();
}

void da_line_end_internal(da_line_context *line_context) {
    da_line_context &c = *line_context;
    da_line_release_services(&c);
    if (da_line_service *base = c.service_last) {
        base->pending_line_middle = nullptr;
        base->pending_line_position = 0;
    }
    for (da_line_level *level = c.line_level_first; level;) {
        da_line_level *next = level->next;
        std::free(level);
        level = next;
    }
    c.line_level_first = c.line_level_last = nullptr;
    if (c.mode_context) {
        mode_end(c.mode_context);
        std::free(c.mode_context);
        c.mode_context = nullptr;
    }
}

void da_line_end(da_line_context *line_context) {
    da_line_context &c = *line_context;
    da_line_end_internal(&c);
    da_line_dispose_base_service(&c);
    // A header still held from a merged level goes with the walk's own.
    if (c.stolen_header && c.stolen_dealloc) free_header(c.stolen_header);
    c.stolen_header = nullptr;
    da_end(&c.context);
    while (da_rfc1154_part *part = c.rfc1154_list_first) {
        c.rfc1154_list_first = part->next;
        std::free(part);
    }
    c.rfc1154_list_last = nullptr;
    dispose_bigvstringl_list(&c.envelope_to_over);
    ch_dispose_map(&c.charset_map);
}
