// da_analyze.cc - reading a part's header into the bottom level and
// deciding from it what the part is: a leaf with its type and transfer
// encoding, a MIME container, a message, a tunnel or a header part.
//
// Interface (da_walk_internal.h): get_header, analyze_header,
// replace_header_line, is_content_header_type.
//
// The decision runs in a fixed order: transfer encoding, disposition,
// type, the kind of container, then the limits (a container past the
// allowances, or past the built-in ceilings while none is set, becomes a
// leaf and max_exceeded tells which), then header removal, then the switch
// of a BINARY leaf under raw-byte input to BASE64 pieces.  The older
// attachment conventions are recognised by da_legacy_analyze.cc.
//
// Diagnostics: with debug above 0, "  Multiple bodypart header detected.",
// "  Message bodypart header detected.", "  Tunnel bodypart header
// detected.".
#include <cstdlib>
#include <cstring>

#include "da_legacy.h"
#include "da_raw.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

struct subtype_entry {
    const char *name;
    da_structure front;
    da_part kind;
};

// analyze_multipart compares these names with the subtype without regard to case. A subtype not
// listed is still treated as a container, under da_multipart_unknown_front.
constexpr subtype_entry multipart_subtypes[] = {
    {"mixed", da_multipart_mixed_front, da_part_mixed},
    {"parallel", da_multipart_parallel_front, da_part_parallel},
    {"alternative", da_multipart_alternative_front, da_part_alternative},
    {"digest", da_multipart_digest_front, da_part_digest},
    {"signed", da_multipart_signed_front, da_part_signed},
    {"encrypted", da_multipart_encrypted_front, da_part_encrypted},
    {"appledouble", da_multipart_appledouble_front, da_part_appledouble},
    {"header-set", da_multipart_header_set_front, da_part_header_set},
    {"report", da_multipart_report_front, da_part_report},
};

constexpr he_line_types content_header_types[] = {
    he_contentother,        he_content_description,    he_content_language,
    he_content_annotation,  he_content_comments,       he_content_encoding,
    he_content_id,          he_content_lines,          he_content_transfer_encoding,
    he_content_type,        he_data_description,       he_data_name,
    he_data_type,           he_encoding,               he_encoding_info,
    he_message_type,        he_mime_version,           he_next_attachment,
    he_text_type,           he_x_mailer,               he_x_ms_attachment,
    he_x_pmuue,             he_x_sun_content_lines,    he_x_sun_data_description,
    he_x_sun_data_name,     he_x_sun_data_type,        he_x_sun_encoding_info,
    he_x_sun_text_type,
};
// The array takes its size from its initializer, so this count catches a type dropped or added by
// accident. Change the number together with the list.
static_assert(sizeof(content_header_types) / sizeof(content_header_types[0]) == 28);

bool trailing_blank(char c) { return c == ' ' || c == '\t'; }

// Resets the level to a plain leaf before a header is judged. Later steps rely on it: a return of
// da_part_monolithic leaves the structure untouched, and ctype.length decides between analyze_type
// and analyze_legacy, so an old type left here would send the new part down the wrong branch.
void clear_analysis(da_level *b) {
    b->structure = da_multipart_monolithic;
    b->encoding = content_encoding_none;
    b->ctype.length = b->csubtype.length = b->cdisposition.length = 0;
    b->boundary1.length = 0;
    dispose_options(&b->cparameters);
    dispose_options(&b->cdparameters);
}

// Only the structure depends on the flatten setting; the caller gets da_part_tunnel either way.
da_part set_tunnel(da_context *ctx, da_level *b) {
    b->structure = ctx->multipart_handling == da_multipart_flatten ? da_multipart_tunnel_skip
                                                                   : da_multipart_tunnel;
    return da_part_tunnel;
}

// Ownership of the option list moves from the level to the context. The context's old list is
// released first, and the level's pointer is nulled so that the next clear_analysis cannot dispose
// of the same list again.
void pass_parameters(da_context *ctx, da_level *b) {
    dispose_options(&ctx->multipart_parameters);
    ctx->multipart_parameters = b->cparameters;
    b->cparameters = nullptr;
}

// AT&T Mail: the From: line names attmail.
bool from_attmail(he_line_buffer **h) {
    const he_line_buffer *from = h[he_from];
    if (!from) return false;
    std::string_view v = view(from->ltext);
    // The bound is written as i + 7 because v.size() - 7 would wrap round in size_t for a short
    // line: with 5 bytes, 0 + 7 <= 5 is false and the loop ends at once.
    for (size_t i = 0; i + 7 <= v.size(); ++i)
        if (equal_nocase(v.substr(i, 7), "attmail")) return true;
    return false;
}

// Chooses the container structure from the subtype and prepares the boundary. The early returns
// matter to callers: without a usable boundary the part becomes an old-style container and keeps
// its encoding and parameters on the level, while a container kind that is switched off returns as
// a leaf.
da_part analyze_multipart(da_context *ctx, da_level *b, bool remove) {
    debug_line(ctx, "  Multiple bodypart header detected.");
    vstring name, boundary;
    initstrings(&name, "boundary");
    // The lookup gets the address of a local copy of the head, so b->cparameters still names the
    // whole list for the deletion and hand-over at the end.
    option *params = b->cparameters;
    if (!get_option_string(&params, &name, &boundary) || boundary.length == 0) {
        b->structure = from_attmail(b->headers) ? da_multipart_attmail_front
                                                : da_multipart_rfc934_front;
        return da_part_mixed;
    }
    // Bit 2 of interpret_encoding lets a multipart keep its transfer encoding; analyze_type tests
    // bit 4 for messages in the same way.
    if (!(ctx->interpret_encoding & 2)) b->encoding = content_encoding_none;
    da_structure front = da_multipart_unknown_front;
    da_part kind = da_part_unknown;
    for (const subtype_entry &e : multipart_subtypes) {
        if (equal_nocase(view(b->csubtype), e.name)) {
            front = e.front;
            kind = e.kind;
        }
    }
    // Unless messages are to be kept, a digest is opened as an undigest front and reported to the
    // caller as plain mixed.
    if (front == da_multipart_digest_front && ctx->message_handling != da_message_keep) {
        front = da_multipart_undigest_front;
        kind = da_part_mixed;
    }
    bool security = front == da_multipart_signed_front || front == da_multipart_encrypted_front;
    bool dbl = front == da_multipart_appledouble_front || front == da_multipart_header_set_front;
    // Signed and encrypted need do_security, appledouble and header-set need do_double. Returning
    // before b->structure is assigned leaves the monolithic value from clear_analysis, so the part
    // is a leaf with its parameters still on the level.
    if ((security && !ctx->do_security) || (dbl && !ctx->do_double)) return da_part_monolithic;
    if (front == da_multipart_unknown_front) copyvstring(&ctx->multipart_subtype, &b->csubtype);
    b->structure = front;
    if (b->message && b->headers[he_x_dmw_body_names]) {
        build_dmw_partlist(ctx, b);
        if (remove) he_unweave_header(he_x_dmw_body_names, b->headers);
    }
    // The stored delimiter includes the leading dashes: a boundary of abc is kept as --abc.
    initstrings(&b->boundary1, "--");
    catvstring(&b->boundary1, &boundary);
    // Must come before pass_parameters, which nulls b->cparameters; the context then receives the
    // list after the boundary option has been deleted.
    delete_option(b->cparameters, &name);
    pass_parameters(ctx, b);
    return kind;
}

// Maps a parsed type and subtype to a part kind and sets the structure to match. Types that match
// no test fall through as leaves, keeping the structure clear_analysis set and their parameters on
// the level.
da_part analyze_type(da_context *ctx, da_level *b, bool remove) {
    std::string_view type = view(b->ctype), subtype = view(b->csubtype);
    if (equal_nocase(type, "multipart") || equal_nocase(type, "MULTIPLE PART"))
        return analyze_multipart(ctx, b, remove);
    if (equal_nocase(type, "message") && equal_nocase(subtype, "rfc822")) {
        debug_line(ctx, "  Message bodypart header detected.");
        if (!(ctx->interpret_encoding & 4)) b->encoding = content_encoding_none;
        pass_parameters(ctx, b);
        return set_message(ctx, b);
    }
    if (equal_nocase(type, "APPLICATION") && equal_nocase(subtype, "MIME")) {
        debug_line(ctx, "  Tunnel bodypart header detected.");
        return set_tunnel(ctx, b);
    }
    if (ctx->do_message_headers && equal_nocase(type, "TEXT") &&
        equal_nocase(subtype, "RFC822-HEADERS")) {
        // analyze_header looks for this structure on the previous level and then skips type
        // analysis for the part inside it.
        b->structure = da_multipart_message_headers;
        return da_part_message_headers;
    }
    return da_part_monolithic;
}

// The type from a "Message-type:" line: comments removed, blanks compressed.
void message_type(da_level *b, const he_line_buffer *line) {
    bigvstring *text = static_cast<bigvstring *>(std::malloc(sizeof(bigvstring)));
    bigvstringl *over = nullptr;
    bigcompress_comments(&line->ltext, line->lover, text, &over);
    // Any overflow piece means the text was too long. The type is then left empty rather than cut
    // short, so ctype.length stays 0 and analyze_header falls back to analyze_legacy.
    bool fits = over == nullptr;
    while (over) {
        // The link is read before the piece is disposed of, since the piece may not be touched
        // afterwards.
        bigvstringl *next = over->link;
        dispose_bigvstringl_cache(&over);
        over = next;
    }
    bigcompress_blanks(text, text);
    if (fits && text->length <= VSTRING_CAPACITY) set_vstring(&b->ctype, view(*text));
    std::free(text);
}

// A set allowance is taken as what remains, and the ceiling counts only while none is set. An
// allowance of 3 passes whatever used is, 0 fails, and DA_UNLIMITED fails once used reaches the
// ceiling.
bool over_allowance(int32_t allowance, int32_t used, int32_t ceiling) {
    return allowance != DA_UNLIMITED ? allowance < 1 : used >= ceiling;
}

// Turns a container that may not be opened back into a leaf. The structure and the kind must
// change together, because analyze_header tests the structure afterwards and returns the kind.
void apply_limits(da_context *ctx, da_level *b, da_part *kind) {
    if (b->structure == da_multipart_monolithic) return;
    int32_t exceeded = 0;
    // One is taken off parts_entered, so with a ceiling of N and no allowance set, the limit
    // strikes when parts_entered is N + 1. Bit 1 reports parts and bit 2 levels; both together
    // give 3.
    if (over_allowance(ctx->max_parts, ctx->parts_entered - 1, DA_WALK_PART_CEILING)) exceeded |= 1;
    if (over_allowance(ctx->max_levels, ctx->level_count, DA_WALK_LEVEL_CEILING)) exceeded |= 2;
    if (!exceeded) return;
    b->structure = da_multipart_monolithic;
    *kind = da_part_monolithic;
    // The bits are or-ed in, so a limit reported for an earlier part stays recorded.
    ctx->max_exceeded |= exceeded;
}

void remove_container_lines(he_line_buffer **h) {
    for (he_line_types t : {he_message_type, he_content_type, he_content_transfer_encoding,
                            he_content_disposition})
        he_unweave_header(t, h);
}

// A BINARY leaf under raw-byte input is read in raw pieces and delivered
// encoded (COMPRESSED-BINARY is labelled COMPRESSED-BASE64, encoded BASE64).
void switch_to_raw(da_context *ctx, da_level *b) {
    // Only the value 1 starts a switch. It becomes 2 below, so another binary leaf met while it is
    // still 2 is left alone.
    if (b->structure != da_multipart_monolithic || ctx->binary_input != 1) return;
    if (b->encoding != content_encoding_binary && b->encoding != content_encoding_compressed_binary)
        return;
    unread_raw_lines(ctx);
    ctx->binary_input = 2;
    ctx->raw_part_start = true;
    // Raw parts are delivered in base64 lines of 80 characters, wider than
    // the engine's own body length, so the record's line length is set
    // after it is prepared.
    encdec_init(&b->encdec_data_encode, true, content_encoding_base64, encdec_term_NONE, 80, nullptr);
    b->encdec_data_encode.maxlen = 80;
    // The encoding is changed before its name is built, so the rewritten header line states the
    // form in which the part is delivered.
    b->encoding = b->encoding == content_encoding_binary ? content_encoding_base64
                                                         : content_encoding_compressed_base64;
    bigvstring name;
    put_content_encoding(&name, b->encoding);
    replace_header_line(b->headers, he_content_transfer_encoding, view(name));
}

}  // namespace

// Moves whole groups of lines by pointer, without copying, so they belong to the target header
// afterwards. Types absent from the source leave the target's own lines as they are.
void move_header_lines(he_line_buffer **from, he_line_buffer **to, bool (*moved)(he_line_types)) {
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        auto type = static_cast<he_line_types>(t);
        if (!from[t] || !moved(type)) continue;
        he_line_buffer *lines = from[t];
        // The lines leave the source's weave before its slot is cleared. Likewise the target's old
        // lines of the type are taken out before the slot is overwritten, since he_unweave_header
        // works on what the slot holds.
        he_unweave_lines(lines, from);
        from[t] = nullptr;
        he_unweave_header(type, to);
        to[t] = lines;
        he_weave_lines(lines, to, false);
    }
}

// Has the signature move_header_lines expects of its moved argument.
bool is_content_header_type(he_line_types type) {
    for (he_line_types t : content_header_types)
        if (t == type) return true;
    return false;
}

void replace_header_line(he_line_buffer **header, he_line_types type, std::string_view value) {
    // The old lines go first; in the other order the new line would be taken out with them.
    he_unweave_header(type, header);
    vstring v;
    set_vstring(&v, value);
    he_add_vstring_header(&v, type, type, HE_ADD_APPEND, header);
}

// Reads lines up to the empty line that ends the header and feeds them to he_push_header. End of
// input counts as that empty line and returns rp_ok; another bad status is returned, but the lines
// read before it are still completed. With stop_on_bogon, a line without a colon that does not
// start with a blank ends the header and is pushed back to be read again as body.
rp_replyval get_header(da_context *ctx, bool skip_blanks, bool stop_on_bogon, void *rctx,
                       he_read_line_routine reader) {
    da_level *b = ctx->level_bottom;
    if (!b->headers)
        b->headers = new_header();
    else if (b->headers[he_weave_first])
        he_dispose_header(b->headers);
    he_state *state = nullptr;
    // Reading straight into a pending cell lets a rejected line be handed back whole, with its
    // flags.
    da_pending_lines *cell = take_cell(ctx);
    bigvstring *line = &cell->line;
    bool started = false;
    bool continued = false;  // the last piece had no break after it
    rp_replyval result = rp_ok;
    for (;;) {
        da_flags flags = 0;
        rp_replyval status = rtxt_internal(ctx, line, &flags, rctx, reader);
        if (bad(status)) {
            if (status != rp_eof) {
                result = status;
                break;
            }
            // An empty line makes end of input leave through the normal exit below. The
            // skip_blanks test excludes a bad status, or the loop would go on reading at the end.
            line->length = 0;
            flags = 0;
        }
        // A header line longer than the buffer comes in pieces: they go on
        // the line as they stand, and only the piece a break ends is
        // trimmed; an empty last piece ends no header.
        const bool piece = (flags & DA_FLAG_NO_BREAK) != 0 && !bad(status);
        const bool rest = continued;
        continued = piece;
        int32_t n = line->length;
        // Only the first piece of a long line can be judged, as a later piece may lack a colon
        // quite properly. The leading-blank test spares folded continuation lines.
        if (piece && !rest && stop_on_bogon && !std::memchr(line->body, ':', static_cast<size_t>(n)) &&
            !trailing_blank(line->body[0])) {
            cell->flags = flags;
            cell->status = rp_ok;
            push_front_cell(b->prev ? b->prev : b, cell);
            // The cell now belongs to the level's queue; nulling it keeps give_cell below from
            // taking it back.
            cell = nullptr;
            break;
        }
        if (piece) {
            started = true;
            he_push_header(&state, b->headers, line->body, n);
            continue;
        }
        while (n > 0 && trailing_blank(line->body[n - 1])) --n;
        // When a break falls just after a full piece, the last piece is empty: n is 0, only the
        // line feed is pushed, and the header goes on.
        if (rest && !bad(status)) {
            line->body[n] = '\n';
            he_push_header(&state, b->headers, line->body, n + 1);
            continue;
        }
        if (n == 0 && skip_blanks && !started && !bad(status)) continue;
        started = true;
        if (stop_on_bogon && n > 0 && !trailing_blank(line->body[0]) &&
            !std::memchr(line->body, ':', static_cast<size_t>(n))) {
            // The line goes back at its untrimmed length: seven bytes with two trailing blanks
            // return as eight with the line feed, although n is 5.
            if (flags == 0 && line->length < BIGVSTRING_CAPACITY) line->body[line->length++] = '\n';
            cell->flags = flags;
            cell->status = rp_ok;
            push_front_cell(b->prev ? b->prev : b, cell);
            cell = nullptr;
            break;
        }
        line->length = n;
        line->body[n] = '\n';
        he_push_header(&state, b->headers, line->body, n + 1);
        if (n == 0) break;
    }
    // This closing call is made on every way out of the loop, and before the state is freed, so
    // the last line gathered is finished even after an error.
    he_push_header(&state, b->headers, nullptr, -1);
    std::free(state);
    give_cell(ctx, cell);
    return result;
}

// Judges the bottom level's header, leaving the result in the level and returning the kind. An
// unknown transfer encoding, or a negative brindle, stops the analysis early and the part stays a
// leaf.
da_part analyze_header(da_context *ctx, bool message, bool remove) {
    da_level *b = ctx->level_bottom;
    he_line_buffer **h = b->headers;
    clear_analysis(b);
    b->message = message;
    b->labelled = true;
    dispose_options(&ctx->multipart_parameters);
    da_part kind = da_part_monolithic;
    if (ctx->brindle < 0) {
        b->encoding = content_encoding_unknown;
    } else {
        bool header_part = b->prev && b->prev->structure == da_multipart_message_headers;
        // An encoding line long enough to have overflow text is not parsed at all and counts as
        // unknown.
        if (const he_line_buffer *l = h[he_content_transfer_encoding])
            b->encoding = l->lover ? static_cast<content_encodings>(content_encoding_unknown)
                                 : get_content_encoding(&l->ltext);
        if (b->encoding != content_encoding_unknown && !header_part) {
            if (const he_line_buffer *l = h[he_content_disposition])
                get_content_disposition(&l->ltext, l->lover, &b->cdisposition, &b->cdparameters);
            if (analyze_legacy_content_type(ctx, b, remove, &kind)) {
                // an in-body or Sun container
            } else {
                if (const he_line_buffer *l = h[he_content_type])
                    get_content_type(&l->ltext, l->lover, &b->ctype, &b->csubtype, &b->cparameters);
                else if (const he_line_buffer *m = h[he_message_type])
                    message_type(b, m);
                // An empty type, whether the line is absent or was rejected, leaves the decision
                // to the older conventions.
                kind = b->ctype.length > 0 ? analyze_type(ctx, b, remove)
                                           : analyze_legacy(ctx, b, message, remove);
            }
        }
    }
    // Limits come before removal, so a container turned into a leaf keeps its content lines, and
    // switch_to_raw, running last, may still treat it as a binary leaf.
    apply_limits(ctx, b, &kind);
    if (b->structure != da_multipart_monolithic && remove) remove_container_lines(h);
    switch_to_raw(ctx, b);
    return kind;
}

}  // namespace vorl::mime
