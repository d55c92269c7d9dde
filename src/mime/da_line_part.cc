// da_line_part.cc - the streaming converter's step for a simple part just
// entered: relabelling, character set, transfer encodings, file name and
// disposition, and the part header.
//
// Interface (vorl/mime/line_convert.h): da_line_part_header.
//
// The step reads the walk's bottom level (type, subtype, parameters,
// disposition, encoding, header, labelled) and the current description,
// and in this order:
//  1. relabels from the description (not in stream decoding): type,
//     subtype and parameters when a new type is named; the disposition
//     replaced (non-empty) or removed (empty); the A1-type, A1-format,
//     A1-function, Content-description and Content-language lines left
//     (negative length), removed (0) or replaced (positive);
//  2. for a part of known transfer encoding: adds the analysis' digest as
//     Content-MD5 when the part has none; an empty type is TEXT, an empty
//     text subtype PLAIN; a text part without CHARSET takes the default
//     charset (labelled unless the default is US-ASCII); a text part whose
//     charset the description changes gets a conversion map and the new
//     CHARSET; with output modes, a part not converted and not opaque may
//     get a content mode (da_line_prepare_mode), which relabels it; then
//     the transfer encodings are chosen;
//  3. a file name (the disposition's filename, else the type's NAME, else
//     the NAME the part had when analysed) gives a disposition where the
//     walk's suppress_cdisp allows one (inline for the first simple part
//     of a message, attachment after it) with a filename parameter, and a
//     NAME type parameter;
//  4. when anything changed, one Content-type line and at most one
//     Content-disposition line replace the part's own;
//  5. a charset conversion, or a mode conversion, replaces Content-MD5 by
//     a Content-comments line naming the removed value;
//  6. the decoder and the base record's encoder are prepared and the
//     Content-transfer-encoding line set (none for AppleDouble output,
//     whose inner parts are labelled, nor for BinHex output);
//  7. a labelled top-level part gets "MIME-Version: 1.0"; the top-level
//     header is handed to the caller (96) when the caller writes it, else
//     the header is written to the innermost stage, folded at the
//     context's lengths.  Bare data output of a decoded and encoded part
//     writes no header here: it waits (mode_out_stream -2, or -3 for the
//     caller's header, which then gives no 96 here) in state 34 until the
//     engine has found the file's type.
// In the flat formats (RFC 1154, MailWorks) the part is recorded during
// the counting pass, goes without header, and is preceded by an empty
// line unless it is the first of its level; at the top the part's header
// is the message header, built from the records and written (or handed
// to the caller).
//
// Text in an encoding this library cannot decode is never converted: its
// body would go out unchanged under a new CHARSET label.  The default
// charset applies to text parts only.
//
// Diagnostics (with the context's debug): "  Working on part of type:",
// "  Relabelling as:", "  Relabelling disposition:", "  Removing
// disposition", "  Relabelling description:", "  Relabelling language:",
// "  Charset conversion from ... to ...", "  Charset map build failed:"
// with the map's reason, and the encoding choice's line.
#include <cstdint>
#include <string_view>

#include "mime/da_walk_internal.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/header/model.h"
#include "vorl/header/writer.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/debug.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

constexpr rp_replyval rp_ok_value = RP_OK;
constexpr rp_replyval header_final = 96;
constexpr int32_t body_after_blank = 12;
constexpr int32_t suppress_none = 0;
constexpr int32_t suppress_for_calendar = 2;

vstring text(const char *s) {
    vstring v;
    initstrings(&v, s);
    return v;
}

int dlen(const vstring &v) { return v.length > 0 ? static_cast<int>(v.length) : 0; }
int dlen(const bigvstring &v) { return v.length > 0 ? static_cast<int>(v.length) : 0; }

std::string_view sv(const vstring &v) { return v.length > 0 ? view(v) : std::string_view(); }

// The value of a parameter, when present and non-empty.
bool parameter(option *list, const char *name, vstring *value) {
    if (!list) return false;
    vstring n = text(name);
    option *head = list;
    value->length = 0;
    value->body[0] = '\0';
    return get_option_string(&head, &n, value) && value->length > 0;
}

bool has_parameter(option *list, const char *name) {
    vstring value;
    return parameter(list, name, &value);
}

void set_parameter(option **list, const char *name, const vstring &value) {
    vstring n = text(name);
    put_option_string(list, &n, &value);
}

void replace_lines(he_line_buffer **h, he_line_types type, const bigvstring &value, bigvstringl *over) {
    he_unweave_header(type, h);
    he_add_bigvstring_header(&value, type, type, false, over, h);
}

void replace_lines(he_line_buffer **h, he_line_types type, const char *value) {
    bigvstring v;
    biginitstrings(&v, value);
    replace_lines(h, type, v, nullptr);
}

// The first simple part of a message, or of an enclosed message, is shown
// inline; the parts after it are attachments.
bool first_simple_part(const da_describe *d) {
    if (!d) return false;
    if (d->is_message) return true;
    for (const da_describe *p = d->prev; p; p = p->prev) {
        if (p->is_structured == da_part_monolithic) return false;
        if (p->is_message) return true;
    }
    return true;
}

struct part_step {
    da_line_context &c;
    void *rcontext1;
    da_rewrite_header_routine rewrite_header;
    da_level &level;
    he_line_buffer **h; // the part's header; may be null
    da_describe *d;
    bool do_text = false, do_convert = false, do_relabel = false, potential = false, do_mode = false;
    vstring old_charset_name{};
    int32_t old_charset_index = -1;
    vstring part_filename{};
    int32_t new_state = da_line_part_blank;
    da_encoding_choice choice{};

    bool service_active() const { return c.service_first != c.service_last; }
    bool service_level() const { return c.service_first && c.service_first->level == &level; }

    void relabel() {
        if (c.format == da_format_stream_decode || !d) return;
        if (d->new_ctype.length > 0) {
            if (c.debug)
                debug_write_line("  Relabelling as: %.*s/%.*s\n", dlen(d->new_ctype), d->new_ctype.body,
                                 dlen(d->new_csubtype), d->new_csubtype.body);
            copyvstring(&level.ctype, &d->new_ctype);
            if (d->new_csubtype.length > 0)
                copyvstring(&level.csubtype, &d->new_csubtype);
            else
                initstrings(&level.csubtype, "");
            dispose_options(&level.cparameters);
            cat_options(&level.cparameters, d->new_cparameters);
            do_relabel = true;
        }
        if (d->new_cdisposition.length > 0) {
            if (c.debug)
                debug_write_line("  Relabelling disposition: %.*s\n", dlen(d->new_cdisposition),
                                 d->new_cdisposition.body);
            copyvstring(&level.cdisposition, &d->new_cdisposition);
            dispose_options(&level.cdparameters);
            cat_options(&level.cdparameters, d->new_cdparameters);
            do_relabel = true;
        } else if (d->new_cdisposition.length == 0) {
            if (c.debug) debug_write_line("  Removing disposition\n");
            level.cdisposition.length = -1;
            level.cdisposition.body[0] = '\0';
            dispose_options(&level.cdparameters);
            do_relabel = true;
        }
        struct target {
            const bigvstring *value;
            he_line_types type;
            const char *debug;
        };
        const target targets[] = {
            {&d->new_ca1_type, he_a1_type, nullptr},
            {&d->new_ca1_format, he_a1_format, nullptr},
            {&d->new_ca1_function, he_a1_function, nullptr},
            {&d->new_cdescription, he_content_description, "  Relabelling description: %.*s\n"},
            {&d->new_clanguage, he_content_language, "  Relabelling language: %.*s\n"},
        };
        for (const target &t : targets) {
            if (t.value->length < 0) continue;
            if (c.debug && t.debug) debug_write_line(t.debug, dlen(*t.value), t.value->body);
            if (h) {
                he_unweave_header(t.type, h);
                if (t.value->length > 0) he_add_bigvstring_header(t.value, t.type, t.type, false, nullptr, h);
            }
            do_relabel = true;
        }
    }

    void settle_charset() {
        if (!do_text) return;
        vstring charset_name;
        if (parameter(level.cparameters, "CHARSET", &charset_name)) {
            copyvstring(&old_charset_name, &charset_name);
            old_charset_index = ch_find_charset(&old_charset_name);
        } else if (c.default_charset_name.length > 0) {
            copyvstring(&old_charset_name, &c.default_charset_name);
            old_charset_index = c.default_charset_index;
            set_parameter(&level.cparameters, "CHARSET", c.default_charset_name);
            if (!equal_nocase(sv(c.default_charset_name), "US-ASCII")) level.labelled = true;
        }
        if (!d || old_charset_index <= 0 || d->new_charset_index <= 0 || d->new_charset_index == old_charset_index)
            return;
        // The body of an opaque part would be copied as it stands under
        // the new label.
        if (da_encoding_is_opaque(level.encoding)) return;
        if (c.debug)
            debug_write_line("  Charset conversion from %.*s to %.*s\n", dlen(old_charset_name), old_charset_name.body,
                             dlen(d->new_charset_name), d->new_charset_name.body);
        ch_dispose_map(&c.charset_map);
        if (ch_build_map(old_charset_index, d->new_charset_index, &c.charset_map, 0) != rp_ok_value) {
            if (c.debug)
                debug_write_line("  Charset map build failed: %.*s\n", dlen(c.charset_map.reason),
                                 c.charset_map.reason.body);
            return;
        }
        set_parameter(&level.cparameters, "CHARSET", d->new_charset_name);
        level.labelled = true;
        do_convert = true;
    }

    void examine_content() {
        if (h && !h[he_content_md5] && d && d->digest.length > 0)
            he_add_vstring_header(&d->digest, he_content_md5, he_content_md5, 0, h);
        if (level.ctype.length <= 0) initstrings(&level.ctype, "TEXT");
        if (equal_nocase(sv(level.ctype), "TEXT")) {
            do_text = true;
            if (level.csubtype.length <= 0) initstrings(&level.csubtype, "PLAIN");
        }
        settle_charset();
        // A content mode: not for an opaque part (the engine would get its
        // coded bytes), nor with a charset conversion (its lines go through
        // the conversion map).
        if (c.omodes != 0)
            do_mode = da_line_prepare_mode(&c, &level, do_text, !do_convert && !da_encoding_is_opaque(level.encoding));
        da_encoding_inputs in{};
        in.encoding = level.encoding;
        in.describe = d;
        in.max_line_length = c.max_line_length;
        in.eightbit = c.eightbit;
        in.oencoding = c.oencoding;
        in.format = c.format;
        in.multipart = equal_nocase(sv(level.ctype), "multipart");
        in.do_text = do_text;
        in.do_convert = do_convert;
        in.out8bit = do_convert && c.charset_map.out8bit;
        in.service_active = service_active();
        in.do_mode = do_mode;
        in.mode_in = c.mode_in;
        in.mode_out = c.mode_out;
        da_line_choose_encoding(&in, &choice);
        if (choice.labelled) level.labelled = true;
        if (c.debug) da_line_debug_encoding(&choice);
    }

    void settle_file_name() {
        vstring name;
        if (parameter(level.cdparameters, "filename", &name) || parameter(level.cparameters, "NAME", &name) ||
            (d && parameter(d->cparameters, "NAME", &name)))
            copyvstring(&part_filename, &name);
        if (part_filename.length <= 0 || level.cdisposition.length < 0) return;
        const int32_t suppress = c.context ? c.context->suppress_cdisp : suppress_none;
        const bool calendar = equal_nocase(sv(level.ctype), "TEXT") && equal_nocase(sv(level.csubtype), "CALENDAR");
        if (suppress == suppress_none || (suppress == suppress_for_calendar && !calendar)) {
            if (level.cdisposition.length == 0)
                initstrings(&level.cdisposition, first_simple_part(d) ? "inline" : "attachment");
            if (!has_parameter(level.cdparameters, "filename"))
                set_parameter(&level.cdparameters, "filename", part_filename);
        }
        if (!has_parameter(level.cparameters, "NAME")) set_parameter(&level.cparameters, "NAME", part_filename);
        potential = true;
    }

    void rewrite_labels() {
        if (!h || (c.formatting_pass && c.state == da_line_part_start)) return;
        if (!((do_text && level.labelled) || do_relabel || do_mode || potential)) return;
        bigvstring line;
        bigvstringl *over = nullptr;
        put_content_type(&level.ctype, &level.csubtype, level.cparameters, &line, &over);
        replace_lines(h, he_content_type, line, over);
        he_unweave_header(he_content_disposition, h);
        if (level.cdisposition.length > 0) {
            over = nullptr;
            put_content_disposition(&level.cdisposition, level.cdparameters, &line, &over);
            he_add_bigvstring_header(&line, he_content_disposition, he_content_disposition, false, over, h);
        }
    }

    void settle_digest() {
        new_state = do_convert ? da_line_tran_blank : do_mode ? da_line_mode_blank : da_line_part_blank;
        if (!(do_convert || do_mode) || !h || !h[he_content_md5]) return;
        bigvstring comment;
        biginitstrings(&comment, do_convert ? "Charset conversion removed Content-MD5: "
                                            : "Mode conversion removed Content-MD5: ");
        bigcatvstring(&comment, &h[he_content_md5]->ltext);
        he_add_bigvstring_header(&comment, he_content_comments, he_content_comments, false, nullptr, h);
        he_unweave_header(he_content_md5, h);
    }

    void prepare_coders() {
        if (choice.opaque) return;
        const bool keep_lines = c.formatting_pass && c.state == da_line_part_start;
        if (choice.do_decode != 0) {
            new_state += 2;
            if (h && !keep_lines) he_unweave_header(he_content_transfer_encoding, h);
            encdec_init(&c.encdec_data_in, false, choice.do_decode, do_text ? encdec_term_UNIX : encdec_term_NONE,
                        8190, nullptr);
            c.piece_carry.length = 0;
        }
        if (choice.do_encode > 0) {
            // AppleDouble output labels its inner parts, BinHex output
            // goes without a label.
            const bool unlabelled = do_mode && (c.mode_out == content_mode_appledouble ||
                                                c.mode_out == content_mode_binhex);
            if (h && !keep_lines) {
                bigvstring keyword;
                put_content_encoding(&keyword, choice.do_encode);
                if (unlabelled)
                    he_unweave_header(he_content_transfer_encoding, h);
                else
                    replace_lines(h, he_content_transfer_encoding, keyword, nullptr);
            }
            if (choice.do_encode > content_encoding_7bit) {
                new_state += 1;
                if (c.service_last)
                    encdec_init(&c.service_last->encdec_data_out, true, choice.do_encode,
                                do_text ? encdec_term_CRLF : encdec_term_LF, 80, &part_filename);
            }
        }
    }

    bool may_write() const { return c.format != da_format_stream_decode && c.format != da_format_rfc1154 &&
                                    c.format != da_format_mailworks; }

    rp_replyval run() {
        if (c.debug)
            debug_write_line("  Working on part of type: %.*s/%.*s\n", dlen(level.ctype), level.ctype.body,
                             dlen(level.csubtype), level.csubtype.body);
        relabel();
        if (level.encoding != static_cast<content_encodings>(-1)) {
            examine_content();
        } else {
            choice.opaque = true;
            choice.label = level.encoding;
        }
        settle_file_name();
        rewrite_labels();
        settle_digest();
        prepare_coders();
        // A merged level's header takes over the part's content lines.
        da_line_take_stolen_header(&c);
        h = level.headers;
        const bool mime_format = c.format == da_format_mime || c.format == da_format_mime_header_set;
        const bool flat = da_line_flat_format(&c);
        const bool top = c.state == da_line_part_start && !service_level() && !c.formatting_pass;
        if (top && mime_format && level.labelled && h) replace_lines(h, he_mime_version, "1.0");
        if (top && flat) da_line_flat_build_header(&c, h);
        if (flat) {
            // The first part of a level follows its level's empty line.
            if (!da_line_flat_part(&c, &level, &choice)) {
                c.state = static_cast<da_line_state>(new_state + body_after_blank);
                return rp_ok_value;
            }
        } else if (c.describe_list) {
            c.describe_list = c.describe_list->next;
        }
        // Bare data output of a decoded and encoded part: its header waits
        // for the engine's findings.
        const bool waiting = do_mode && c.mode_out == content_mode_block && new_state == da_line_remode_blank;
        if (c.state != da_line_part_headers && c.first_header && !service_active()) {
            c.state = static_cast<da_line_state>(new_state + body_after_blank);
            c.char_count += 1;
            if (!waiting) return header_final;
            c.mode_out_stream = -3;
            return rp_ok_value;
        }
        // A flat body writes no part header, except the top-level part's
        // when the converter writes the message header itself: that header
        // is the message's, and carries the Encoding list.
        if ((may_write() || (top && flat)) && h) {
            const bool in_message = c.outer_structured == da_part_message || c.outer_structured == da_part_digest;
            if (!flat && in_message && !service_level() && !h[he_mime_version] && level.labelled)
                replace_lines(h, he_mime_version, "1.0");
            if ((c.state == da_line_part_headers || !c.first_header) && c.inner_header_rewrite && rewrite_header)
                rewrite_header(rcontext1, h, in_message);
            if (waiting) {
                c.mode_out_stream = -2;
                c.state = da_line_remode;
                return rp_ok_value;
            }
            const rp_replyval s = he_write_aligned_header(h, c.hlinelength, c.hlineincrement, c.hlabelalignment,
                                                          nullptr, &c, da_convert_line_to_pending);
            if (s >= 128) {
                c.state = da_line_eof;
                return s;
            }
        }
        c.state = static_cast<da_line_state>(new_state);
        return rp_ok_value;
    }
};

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_line_part_header(da_line_context *line_context, void *rcontext1,
                                da_rewrite_header_routine rewrite_header, da_encoding_choice *choice) {
    da_level *level = line_context->context ? line_context->context->level_bottom : nullptr;
    if (!level) {
        line_context->state = da_line_eof;
        return RP_NO;
    }
    part_step step{*line_context, rcontext1, rewrite_header, *level, level->headers, line_context->describe_list};
    const rp_replyval s = step.run();
    if (choice) *choice = step.choice;
    return s;
}
