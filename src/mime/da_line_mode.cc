// da_line_mode.cc - the streaming converter's content modes: the choice of
// a part's input and output mode and the engine's set-up, the body states
// that feed the engine (31 to 34), the writers that take the engine's
// output, and the recognition of an AppleDouble input's boundary lines.
//
// Interface (vorl/mime/line_convert.h): da_line_prepare_mode,
// da_line_mode_body, da_line_to_enmode, da_demode_to_pending_proc,
// da_write_mode, da_write_mode_pending, da_line_check_boundary.
//
// Modes.  The input mode comes from the part's type (APPLICATION/
// APPLEFILE, APPLICATION/MAC-BINHEX40, APPLICATION/MACBINARY,
// multipart/appledouble or multipart/header-set with a boundary, the text
// subtypes PLAIN, ENRICHED, HTML and PARAGRAPH, or X-MAC-TYPE with
// X-MAC-CREATOR for bare Macintosh data); the output mode is the first
// one the caller's output modes allow for it.  A pair the engine refuses
// leaves the part as it is.  A part whose transfer encoding cannot be
// decoded here is never given to the engine, nor is a part whose charset
// is converted (its lines go through the conversion map instead).
//
// Body.  One input line per step.  An AppleDouble input is two streams:
// its boundary lines and the header lines of its two inner parts are read
// here and never reach the engine; an inner header naming a coded
// transfer encoding switches to the decoding states, one naming none
// switches back.  The engine's output is delivered unencoded (states 31
// and 33) or encoded with the base record's encoder (32 and 34).
//
// Labels.  When the output is bare data (BLOCK) of a decoded and encoded
// part, the part's header waits until the engine has read the file's
// type, creator and name: the header is then labelled through the
// caller's mapping "mac-to-mime-content-types" with the key
// "MODE|type|creator|name", else (no answer, or one without a type and
// subtype that can be written) as application/octet-stream with
// x-mac-type and x-mac-creator.  AppleDouble output is framed here as a
// two-part structure.  Macintosh file names hold any byte: they go into
// header values only through the MIME value writer's quoting, with CR,
// LF and NUL dropped.  A waiting header is never lost: when the engine
// fails or finds nothing it goes out as it stands (for the caller's
// top-level header, 96 is still given).
//
// Diagnostics: "Mode conversion error: " with the engine's reason, after
// the date and time, whether or not debugging is on; with the context's
// debug "  Content mode conversion: %d to %d".
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mime/da_piece_decode.h"
#include "mime/da_walk_internal.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/md.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/debug.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

// The failure a conversion ends with when the engine failed on a part.
constexpr rp_replyval engine_failed = 201;
constexpr rp_replyval rp_ok_value = RP_OK;
constexpr rp_replyval header_final = 96;
constexpr rp_replyval end_mark = 139;
constexpr rp_replyval next_step = -1;
constexpr int32_t line_cut = 8190;

constexpr content_modes no_mode = static_cast<content_modes>(-1);

da_line_context *context_of(void *p) { return static_cast<da_line_context *>(p); }

std::string_view sv(const vstring &v) { return v.length > 0 ? view(v) : std::string_view(); }

vstring text(const char *s) {
    vstring v;
    initstrings(&v, s);
    return v;
}

bool parameter(option *list, const char *name, vstring *value) {
    value->length = 0;
    value->body[0] = '\0';
    if (!list) return false;
    vstring n = text(name);
    option *head = list;
    return get_option_string(&head, &n, value) && value->length > 0;
}

void set_parameter(option **list, const char *name, const vstring &value) {
    vstring n = text(name);
    put_option_string(list, &n, &value);
}

bool allows(const da_line_context &c, content_modes m) { return (c.omodes >> m & 1) != 0; }

// The first output mode the caller allows for an input mode.
content_modes output_for(const da_line_context &c, content_modes in) {
    static constexpr content_modes from_text[] = {content_mode_enriched, content_mode_html};
    static constexpr content_modes to_text[] = {content_mode_text};
    static constexpr content_modes from_block[] = {content_mode_binhex, content_mode_macbinary};
    static constexpr content_modes from_mac[] = {content_mode_appledouble, content_mode_applesingle,
                                                 content_mode_binhex, content_mode_macbinary, content_mode_block};
    const content_modes *tried = nullptr;
    size_t n = 0;
    switch (in) {
    case content_mode_text: tried = from_text, n = 2; break;
    case content_mode_postscript:
    case content_mode_enriched:
    case content_mode_html:
    case content_mode_record: tried = to_text, n = 1; break;
    case content_mode_block: tried = from_block, n = 2; break;
    case content_mode_applesingle:
    case content_mode_appledouble:
    case content_mode_binhex:
    case content_mode_macbinary: tried = from_mac, n = 5; break;
    default: return no_mode;
    }
    for (size_t i = 0; i < n; ++i)
        if (allows(c, tried[i])) return tried[i];
    return no_mode;
}

// A name fit for a header value: CR, LF and NUL dropped.
vstring clean_name(const vstring &name) {
    vstring out;
    out.length = 0;
    for (int32_t i = 0; i < name.length; ++i) {
        const char ch = name.body[i];
        if (ch == '\r' || ch == '\n' || ch == '\0') continue;
        out.body[out.length++] = ch;
    }
    out.body[out.length] = '\0';
    return out;
}

void mode_failed(da_line_context &c) {
    if (c.mode_error) return;
    bigvstring l;
    biginitstrings(&l, "Mode conversion error: ");
    catbigvstring(&l, &c.reason);
    debug_write_bigvstring(&l, true);
    c.mode_error = true;
}

mode_write_routine writer_of(const da_line_context &c) {
    return c.state == da_line_enmode || c.state == da_line_remode ? da_write_mode : da_write_mode_pending;
}

void feed(da_line_context &c, const char *data, int32_t n, bool last) {
    if (c.mode_error || !c.mode_context) return;
    thread_local bigvstring block;
    block.length = n;
    if (n > 0) std::memcpy(block.body, data, static_cast<size_t>(n));
    block.body[n] = '\0';
    const rp_replyval s = mode_code(&block, c.mode_in_stream, last, &c, writer_of(c), c.mode_context, &c.reason);
    if (s >= 128) mode_failed(c);
}

// The output-mode name of the mapping key, by the input mode.
const char *key_mode_name(content_modes m) {
    switch (m) {
    case content_mode_applesingle: return "SINGLE";
    case content_mode_appledouble: return "DOUBLE";
    case content_mode_binhex: return "BINHEX";
    case content_mode_macbinary: return "MACBINARY";
    default: return "BLOCK";
    }
}

// A type or subtype word that can be written: not empty, and without a
// line break or NUL (which would make the whole value empty).
bool writable_word(const vstring &w) {
    return w.length > 0 && sv(w).find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool found_anything(const mode_type &m) {
    return m.ftype_found.length > 0 || m.fcreator_found.length > 0 || m.filename_found.length > 0;
}

std::string short_text(const shortvstring &s) {
    return s.length > 0 ? std::string(s.body, static_cast<size_t>(s.length)) : std::string();
}

// The type, subtype and parameters of the engine's findings: through the
// caller's mapping, else application/octet-stream with the Macintosh type
// and creator; the file name as NAME.
void mac_label(da_line_context &c, vstring *ctype, vstring *csubtype, option **params) {
    const mode_type &m = *c.mode_context;
    const std::string type = short_text(m.ftype_found), creator = short_text(m.fcreator_found);
    const vstring name = clean_name(m.filename_found);
    ctype->length = csubtype->length = 0;
    ctype->body[0] = csubtype->body[0] = '\0';
    // Parameters go in at the head of the list: the name, which ends the
    // value, first.
    if (name.length > 0) set_parameter(params, "name", name);
    if (c.find_and_apply_address) {
        const std::string key = std::string(key_mode_name(c.mode_in)) + "|" + type + "|" + creator + "|" +
                                std::string(sv(name));
        vstring map_name = text("mac-to-mime-content-types"), input, output;
        initstring(&input, key.data(), static_cast<int32_t>(std::min<size_t>(key.size(), VSTRING_CAPACITY)));
        output.length = 0;
        output.body[0] = '\0';
        const charset none{};
        if (c.find_and_apply_address(&map_name, &input, &output, &none) && output.length > 0) {
            bigvstring value;
            biginitstring(&value, output.body, output.length);
            get_content_type(&value, nullptr, ctype, csubtype, params);
        }
    }
    if (!writable_word(*ctype) || !writable_word(*csubtype)) {
        // No usable answer (none, or not a type and subtype that can be
        // written): none of its parameters either.
        dispose_options(params);
        if (name.length > 0) set_parameter(params, "name", name);
        *ctype = text("application");
        *csubtype = text("octet-stream");
        vstring v;
        if (!creator.empty()) {
            initstring(&v, creator.data(), static_cast<int32_t>(creator.size()));
            set_parameter(params, "x-mac-creator", v);
        }
        if (!type.empty()) {
            initstring(&v, type.data(), static_cast<int32_t>(type.size()));
            set_parameter(params, "x-mac-type", v);
        }
    }
}

// The Content-type value of the engine's findings.
void mac_content_type(da_line_context &c, bigvstring *value, bigvstringl **over) {
    vstring ctype, csubtype;
    option *params = nullptr;
    mac_label(c, &ctype, &csubtype, &params);
    put_content_type(&ctype, &csubtype, params, value, over);
    dispose_options(&params);
}

void deliver(da_line_context &c, const char *s) {
    bigvstring l;
    biginitstrings(&l, s);
    da_convert_line_to_pending(&c, &l, 0);
}

void deliver(da_line_context &c, const char *a, const bigvstring &b) {
    bigvstring l;
    biginitstrings(&l, a);
    bigcatvstring(&l, &b);
    da_convert_line_to_pending(&c, &l, 0);
}

void deliver(da_line_context &c, const vstring &a, const char *b) {
    bigvstring l;
    biginitstring(&l, a.body, a.length);
    bigcatvstrings(&l, b);
    da_convert_line_to_pending(&c, &l, 0);
}

void deliver_encoding_line(da_line_context &c) {
    bigvstring keyword;
    put_content_encoding(&keyword, c.service_last->encdec_data_out.encoding);
    deliver(c, "Content-transfer-encoding: ", keyword);
}

// Relabels the waiting part header from the engine's findings.
void relabel_waiting_header(da_line_context &c, he_line_buffer **h) {
    bigvstring value;
    bigvstringl *over = nullptr;
    mac_content_type(c, &value, &over);
    he_unweave_header(he_content_type, h);
    he_add_bigvstring_header(&value, he_content_type, he_content_type, false, over, h);
    option *dparams = nullptr;
    set_parameter(&dparams, "filename", clean_name(c.mode_context->filename_found));
    vstring disposition = text("attachment");
    over = nullptr;
    put_content_disposition(&disposition, dparams, &value, &over);
    dispose_options(&dparams);
    he_unweave_header(he_content_disposition, h);
    he_add_bigvstring_header(&value, he_content_disposition, he_content_disposition, false, over, h);
}

he_line_buffer **part_header(da_line_context &c) {
    da_level *b = c.context ? c.context->level_bottom : nullptr;
    return b ? b->headers : nullptr;
}

rp_replyval write_waiting_header(da_line_context &c) {
    he_line_buffer **h = part_header(c);
    if (h) {
        const rp_replyval s = he_write_aligned_header(h, c.hlinelength, c.hlineincrement, c.hlabelalignment, nullptr,
                                                      &c, da_convert_line_to_pending);
        if (s >= 128) return s;
    }
    deliver(c, "\n");
    return rp_ok_value;
}

// The data part's header of AppleDouble output, after the AppleFile part.
void data_part_header(da_line_context &c) {
    deliver(c, "\n");
    deliver(c, c.mode_boundary, "\n");
    bigvstring value;
    bigvstringl *over = nullptr;
    mac_content_type(c, &value, &over);
    deliver(c, "Content-type: ", value);
    dispose_bigvstringl_list(&over);
    const vstring name = clean_name(c.mode_context->filename_found);
    if (name.length > 0) {
        option *dparams = nullptr;
        set_parameter(&dparams, "filename", name);
        vstring disposition = text("attachment");
        put_content_disposition(&disposition, dparams, &value, &over);
        dispose_options(&dparams);
        deliver(c, "Content-disposition: ", value);
        dispose_bigvstringl_list(&over);
    }
    deliver_encoding_line(c);
    deliver(c, "\n");
    encdec_type &e = c.service_last->encdec_data_out;
    const content_encodings encoding = e.encoding;
    const int32_t terminator = e.terminator, length = e.maxlen;
    encdec_init(&e, true, encoding, static_cast<encdec_terminators>(terminator), length, nullptr);
}

// Reads the header of an inner AppleDouble part; the transfer encoding it
// names (0 none or a plain one), or the reader's failure in *status.
content_encodings inner_header(da_line_context &c, void *rcontext1, he_read_line_routine get_line,
                               rp_replyval *status) {
    he_line_buffer *h[HE_HEADER_SLOTS];
    he_init_header(h);
    he_state *parse = nullptr;
    bigvstring l;
    *status = rp_ok_value;
    for (;;) {
        da_flags f = 0;
        const rp_replyval s = da_rtxt(c.context, &l, &f, rcontext1, get_line);
        if (s >= 128) {
            *status = s;
            break;
        }
        if (l.length > 0 && l.body[l.length - 1] == '\n') --l.length;
        while (l.length > 0 && (l.body[l.length - 1] == ' ' || l.body[l.length - 1] == '\t')) --l.length;
        if (l.length == 0) break;
        if (l.length > line_cut) l.length = line_cut;
        l.body[l.length++] = '\n';
        he_push_header(&parse, h, l.body, l.length);
    }
    if (parse) {
        he_push_header(&parse, h, nullptr, -1);
        std::free(parse);
    }
    content_encodings e = content_encoding_none;
    if (h[he_content_transfer_encoding]) {
        const he_line_buffer *line = h[he_content_transfer_encoding];
        e = line->lover ? static_cast<content_encodings>(-1) : get_content_encoding(&line->ltext);
    }
    he_dispose_header(h);
    return e;
}

bool coded(content_encodings e) {
    return e >= content_encoding_quoted_printable && e <= content_encoding_deflate_binary && !da_encoding_is_opaque(e);
}

bool decoding_state(const da_line_context &c) { return c.state == da_line_demode || c.state == da_line_remode; }

encdec_decode_writer decoder_sink(const da_line_context &c) {
    return c.state == da_line_remode ? da_line_to_enmode : da_demode_to_pending_proc;
}

void flush_decoder(da_line_context &c) { decode_pieces_end(&c, decoder_sink(c), &c.encdec_data_in, &c.piece_carry); }

// The current input stream is complete.
void finish_stream(da_line_context &c) {
    if (decoding_state(c)) flush_decoder(c);
    feed(c, "", 0, true);
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

boolean da_line_prepare_mode(da_line_context *line_context, da_level *level, boolean do_text, boolean allowed) {
    da_line_context &c = *line_context;
    c.mode_in = c.mode_out = no_mode;
    vstring ftype, fcreator, boundary;
    ftype.length = fcreator.length = boundary.length = 0;
    ftype.body[0] = fcreator.body[0] = boundary.body[0] = '\0';
    const std::string_view type = sv(level->ctype), subtype = sv(level->csubtype);
    content_modes in = no_mode;
    if (equal_nocase(type, "APPLICATION") && equal_nocase(subtype, "APPLEFILE")) {
        in = content_mode_applesingle;
    } else if (equal_nocase(type, "APPLICATION") && equal_nocase(subtype, "MAC-BINHEX40")) {
        in = content_mode_binhex;
    } else if (equal_nocase(type, "APPLICATION") && equal_nocase(subtype, "MACBINARY")) {
        in = content_mode_macbinary;
    } else if (equal_nocase(type, "MULTIPART") &&
               (equal_nocase(subtype, "APPLEDOUBLE") || equal_nocase(subtype, "HEADER-SET")) &&
               parameter(level->cparameters, "boundary", &boundary)) {
        in = content_mode_appledouble;
        // The inner parts are the engine's, not the walk's: their entries
        // (deeper than the AppleDouble part's own, normally two) are passed
        // over, so the part step's move lands on the part after it.
        if (da_describe *self = c.describe_list) {
            da_describe *last = self;
            while (last->next && last->next->level_count > self->level_count) last = last->next;
            c.describe_list = last;
        }
    } else if (do_text) {
        vstring format;
        if (equal_nocase(subtype, "PLAIN")) {
            in = parameter(level->cparameters, "FORMAT", &format) && equal_nocase(sv(format), "FLOWED")
                     ? content_mode_flowed
                     : content_mode_text;
            if (in == content_mode_text && allows(c, content_mode_record)) in = content_mode_record;
        } else if (equal_nocase(subtype, "ENRICHED")) {
            in = content_mode_enriched;
        } else if (equal_nocase(subtype, "HTML")) {
            in = content_mode_html;
        } else if (equal_nocase(subtype, "PARAGRAPH")) {
            in = content_mode_record;
        }
    }
    if (in == no_mode && parameter(level->cparameters, "X-MAC-TYPE", &ftype) &&
        parameter(level->cparameters, "X-MAC-CREATOR", &fcreator))
        in = content_mode_block;
    if (!allowed) in = no_mode;
    c.mode_in = in;
    c.mode_out = in == no_mode ? no_mode : output_for(c, in);
    if (c.mode_in == no_mode || c.mode_out == no_mode || c.mode_in == c.mode_out) return false;
    if (!c.mode_context) {
        c.mode_context = static_cast<mode_type *>(std::calloc(1, sizeof(mode_type)));
        if (!c.mode_context) return false;
    }
    c.mode_error = false;
    if (mode_init(c.mode_context, c.mode_in, c.mode_out, 0, nullptr) != rp_ok_value) {
        c.mode_in = c.mode_out = no_mode;
        return false;
    }
    if (c.debug) debug_write_line("  Content mode conversion: %d to %d\n", c.mode_in, c.mode_out);
    mode_type &m = *c.mode_context;
    m.mode_debug = c.debug;
    if (m.conversion == mode_record_to_text && m.group_first && c.linewraplength > 0)
        m.group_first->rm = c.linewraplength;
    vstring name;
    if (!parameter(level->cdparameters, "filename", &name)) parameter(level->cparameters, "NAME", &name);
    mode_filename(&m, &name, &ftype, &fcreator);
    if (c.mode_in == content_mode_appledouble) {
        dispose_options(&level->cparameters);
        while (boundary.length > 0 && (boundary.body[boundary.length - 1] == ' ' ||
                                       boundary.body[boundary.length - 1] == '\t'))
            boundary.body[--boundary.length] = '\0';
        initstrings(&c.mode_boundary, "--");
        catvstring(&c.mode_boundary, &boundary);
        c.mode_in_stream = -1;
    } else {
        c.mode_in_stream = 0;
    }
    c.mode_out_stream = c.mode_out == content_mode_appledouble ? -1 : 0;
    c.mode_state_ = 0;
    struct label {
        content_modes mode;
        const char *type, *subtype;
    };
    static constexpr label labels[] = {
        {content_mode_text, "TEXT", "PLAIN"},
        {content_mode_enriched, "TEXT", "ENRICHED"},
        {content_mode_html, "TEXT", "HTML"},
        {content_mode_record, "TEXT", "PARAGRAPH"},
        {content_mode_block, "APPLICATION", "OCTET-STREAM"},
        {content_mode_applesingle, "APPLICATION", "APPLEFILE"},
        {content_mode_binhex, "APPLICATION", "MAC-BINHEX40"},
        {content_mode_macbinary, "APPLICATION", "MACBINARY"},
        {content_mode_appledouble, "multipart",
         nullptr},
    };
    for (const label &l : labels) {
        if (l.mode != c.mode_out) continue;
        initstrings(&level->ctype, l.type);
        if (l.subtype) {
            initstrings(&level->csubtype, l.subtype);
            continue;
        }
        initstrings(&level->csubtype, c.format == da_format_mime_header_set ? "header-set" : "appledouble");
        md_type md;
        vstring seed = text("DA_LINE_CONVERT2"), marker;
        md_boundary_startup(&md, &seed);
        if (level->headers) he_header_to_md(level->headers, &md);
        md_boundary_encode(&md, &marker);
        set_parameter(&level->cparameters, "boundary", marker);
        initstrings(&c.mode_boundary, "--");
        catvstring(&c.mode_boundary, &marker);
    }
    level->labelled = true;
    return true;
}

rp_replyval da_line_mode_body(da_line_context *line_context, void *rcontext1, he_read_line_routine get_line) {
    da_line_context &c = *line_context;
    thread_local bigvstring in;
    da_flags in_flags = 0;
    rp_replyval s = da_rtxt(c.context, &in, &in_flags, rcontext1, get_line);
    if (s >= 128) in.length = 0;
    const bool ended = s >= 128;
    bool fed = false;
    if (c.mode_in == content_mode_appledouble && !c.mode_error) {
        const int32_t b = da_line_check_boundary(&c, &in, s);
        if (b != 0) {
            if (c.mode_in_stream >= 0 && c.mode_in_stream <= 1) finish_stream(c);
            c.mode_in_stream += 1;
            if (b == 1 && (c.mode_in_stream == 0 || c.mode_in_stream == 1)) {
                rp_replyval hs = rp_ok_value;
                const content_encodings e = inner_header(c, rcontext1, get_line, &hs);
                const bool encoded = c.state == da_line_enmode || c.state == da_line_remode;
                if (coded(e)) {
                    encdec_init(&c.encdec_data_in, false, e, encdec_term_NONE, line_cut, nullptr);
                    c.piece_carry.length = 0;
                    c.state = encoded ? da_line_remode : da_line_demode;
                } else {
                    // An inner part that is not coded is read as it stands.
                    c.state = encoded ? da_line_enmode : da_line_mode;
                }
                if (hs >= 128) {
                    s = hs;
                    in.length = 0;
                    finish_stream(c);
                    c.mode_in_stream += 1;
                }
            }
            fed = true;
        } else if (ended && c.mode_in_stream >= 0 && c.mode_in_stream <= 1) {
            finish_stream(c);
            c.mode_in_stream += 1;
            fed = true;
        }
    }
    if (!fed && !c.mode_error && c.mode_in_stream >= 0 && c.mode_in_stream <= 1 && s < 128) {
        if (decoding_state(c)) {
            if (in_flags == 0 && in.length > 0 && in.body[in.length - 1] == '\n') in.body[--in.length] = '\0';
            decode_piece(&in, in_flags, &c, decoder_sink(c), &c.encdec_data_in, &c.piece_carry);
        } else {
            feed(c, in.body, in.length, false);
        }
    } else if (!fed && !c.mode_error && c.mode_in_stream >= 0 && c.mode_in_stream <= 1 && ended) {
        finish_stream(c);
    }
    rp_replyval result = next_step;
    // A header still waiting when the engine has failed or the part has
    // ended goes out as it stands.
    if (c.state == da_line_remode && (c.mode_error || s >= 128)) {
        if (c.mode_out_stream == -2) {
            c.mode_out_stream = 0;
            const rp_replyval w = write_waiting_header(c);
            if (w >= 128) {
                c.state = da_line_eof;
                return w;
            }
        } else if (c.mode_out_stream == -3) {
            c.mode_out_stream = -4;
        }
    }
    if (s >= 128) {
        if (c.state == da_line_enmode || c.state == da_line_remode) {
            bigvstring empty;
            empty.length = 0;
            empty.body[0] = '\0';
            encode_bigvstring(&empty, false, true, &c, da_convert_line_to_pending, &c.service_last->encdec_data_out);
        }
        const bool remode = c.state == da_line_remode;
        if (s != end_mark) {
            c.state = da_line_eof;
            return s;
        }
        // The engine stopped before the end of the part: what it wrote is
        // not the part, and the conversion must not end as a whole one.
        if (c.mode_error) {
            c.state = da_line_eof;
            return engine_failed;
        }
        c.state = da_line_part_up;
        if (remode && c.mode_out_stream == -4) {
            c.mode_out_stream = 0;
            return header_final;
        }
        return next_step;
    }
    if (c.state == da_line_remode && c.mode_out_stream == -4) {
        c.mode_out_stream = 0;
        result = header_final;
    }
    return result;
}

void da_line_to_enmode(void *line_context, const bigvstring *line, int32_t eol) {
    da_line_context &c = *context_of(line_context);
    if (c.mode_error) return;
    if (line && line->length > 0) feed(c, line->body, line->length, false);
    if (eol) feed(c, "\r\n", 2, false);
}

void da_demode_to_pending_proc(void *line_context, const bigvstring *line, int32_t eol) {
    da_line_to_enmode(line_context, line, eol);
}

rp_replyval da_write_mode(void *line_context, const bigvstring *output_line, int32_t out_stream, boolean out_last,
                          vstring *reason) {
    (void)reason;
    da_line_context &c = *context_of(line_context);
    if (c.mode_out_stream <= -4) {
        c.mode_out_stream = out_stream;
    } else if (c.mode_out_stream == -3 || c.mode_out_stream == -2) {
        he_line_buffer **h = part_header(c);
        if (h && c.mode_context && found_anything(*c.mode_context)) relabel_waiting_header(c, h);
        if (c.mode_out_stream == -2) {
            c.mode_out_stream = out_stream;
            const rp_replyval s = write_waiting_header(c);
            if (s >= 128) return s;
        } else {
            c.mode_out_stream = -4;
        }
    } else if (c.mode_out_stream == -1) {
        deliver(c, "\n");
        deliver(c, c.mode_boundary, "\n");
        deliver(c, "Content-type: application/applefile\n");
        deliver_encoding_line(c);
        deliver(c, "\n");
        c.mode_out_stream = out_stream;
    } else {
        c.mode_out_stream = out_stream;
    }
    const int32_t n = output_line && output_line->length > 0 ? output_line->length : 0;
    c.char_count += n;
    bigvstring empty;
    empty.length = 0;
    empty.body[0] = '\0';
    encode_bigvstring(n > 0 ? output_line : &empty, false, out_last, &c, da_convert_line_to_pending,
                      &c.service_last->encdec_data_out);
    if (out_last && c.mode_out == content_mode_appledouble) {
        if (out_stream != 0) {
            deliver(c, "\n");
            deliver(c, c.mode_boundary, "--\n");
        } else {
            data_part_header(c);
        }
    }
    return rp_ok_value;
}

rp_replyval da_write_mode_pending(void *line_context, const bigvstring *output_line, int32_t out_stream,
                                  boolean out_last, vstring *reason) {
    (void)out_stream;
    (void)out_last;
    (void)reason;
    da_line_context &c = *context_of(line_context);
    if (!output_line || output_line->length <= 0) return rp_ok_value;
    bigvstring l;
    int32_t n = output_line->length;
    if (n > 0 && output_line->body[n - 1] == '\n') --n;
    if (n > 0 && output_line->body[n - 1] == '\r') --n;
    if (n > line_cut) n = line_cut;
    std::memcpy(l.body, output_line->body, static_cast<size_t>(n));
    l.length = n;
    l.body[n] = '\0';
    da_convert_line_to_pending(&c, &l, 0);
    return rp_ok_value;
}

int32_t da_line_check_boundary(const da_line_context *line_context, const bigvstring *line, rp_replyval last_read) {
    if (last_read >= 128 || !line) return 0;
    const vstring &b = line_context->mode_boundary;
    int32_t n = line->length;
    if (n > 0 && line->body[n - 1] == '\n') --n;
    while (n > 0 && (line->body[n - 1] == ' ' || line->body[n - 1] == '\t')) --n;
    if (n < 3 || b.length <= 0 || n < b.length || std::memcmp(line->body, b.body, static_cast<size_t>(b.length)) != 0)
        return 0;
    if (n == b.length) return 1;
    if (n == b.length + 2 && line->body[n - 2] == '-' && line->body[n - 1] == '-') return -1;
    return 0;
}
