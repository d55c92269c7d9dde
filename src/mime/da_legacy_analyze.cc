// da_legacy_analyze.cc - header analysis for the older attachment
// conventions: the Content-type words that announce in-body or Sun
// attachments, and, for a part without a content type, RFC 1154 body
// part lists, Novell multiparts, Microsoft Mail, Pegasus Mail, PATHWORKS
// and BWMail attachments, the in-body scan of plain messages and NeXT
// attachments; the typing of RFC 1154 body parts and Sun attachments, and
// the DMW names of a MIME container's parts.
//
// Interface (da_legacy.h): analyze_legacy_content_type, analyze_legacy,
// analyze_rfc1154_encoding, analyze_sun_header, apply_dmw_names and the
// typing helpers set_type, name_part, label_part.
//
// A NeXT attachment whose transfer encoding the walk cannot decode (no
// encoding given, a compressed form) stays one APPLICATION/OCTET-STREAM
// leaf with its lines as they stand, so no member is lost to a decoder
// that writes nothing.
//
// Diagnostics: with debug above 0, "  Quickmail header detected.", "  Sun
// header detected.", "  Valid Novell content type header detected.",
// "  Microsoft Mail header detected.", "  PMail header detected.",
// "  PATHWORKS Mail header detected.", "  Random Quickmail-like header
// detected.".
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "da_legacy.h"
#include "vorl/header/dates.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

// Pairs a Content-type word with the descent state it starts. analyze_legacy_content_type compares
// the word with the whole trimmed value, so "x-binhex4; name=a" matches no entry.
struct quickmail_type {
    const char *word;
    da_structure front;
};

// The words must stay distinct: the search loop does not stop at a match, so with a repeated word
// the last entry would win.
constexpr quickmail_type quickmail_types[] = {
    {"x-see-attachments", da_quickmail_mail_front},
    {"x-brindle", da_quickmail_mail_front},
    {"x-uuencode-apple-single", da_quicksing_mail_front},
    {"x-macbinary", da_quickmacb_mail_front},
    {"x-uuencode-datafork", da_quickmail_mail_front},
    {"x-binhex4", da_quickmail_mail_front},
};

// The index in this array carries meaning: analyze_novell branches on 0, 1 and 2 and loops to a
// fixed bound of 3. Reordering or extending the list means changing that function too.
constexpr const char *novell_types[] = {"TEXT", "UNKNOWN", "MULTIPART"};

// The result is a view into the caller's text, not a copy, so that text must outlive it. A value
// made up of blanks and tabs comes back empty.
std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

bool begins_nocase(std::string_view text, std::string_view head) {
    // A prefix test, so later releases match as well: "Pmail V3.01" begins with "Pmail V3.0". The
    // size check rejects a text shorter than the head before anything is compared.
    return text.size() >= head.size() && equal_nocase(text.substr(0, head.size()), head);
}

void put_param(option **list, const char *name, std::string_view value) {
    vstring n, v;
    initstrings(&n, name);
    set_vstring(&v, value);
    put_option_string(list, &n, &v);
}

bool has_param(option *list, const char *name) {
    vstring n, v;
    // The list pointer came in by value, so a change that the lookup makes to it stays local. The
    // value found is dropped, since callers need to know just whether the parameter exists.
    initstrings(&n, name);
    return get_option_string(&list, &n, &v);
}

// Replaces every line of a type by one holding text (with its overflow).
void replace_big(he_line_buffer **h, he_line_types type, const bigvstring *text, bigvstringl *over,
                 bool keep_old = false) {
    // With keep_old the new line joins those already there; without it the old ones are unlinked
    // first, leaving the new line as the sole one of its type.
    if (!keep_old) he_unweave_header(type, h);
    he_add_bigvstring_header(text, type, type, false, over, h);
}

// A value with comments removed and blanks compressed; false when it
// needs an overflow chain.
bool clean_value(const he_line_buffer *line, std::string *out) {
    // The null test lets callers pass the result of first_of straight in, so a missing header line
    // and an overlong one both read as "no value".
    if (!line || line->lover) return false;
    bigvstring text;
    bigvstringl *over = nullptr;
    bigcompress_comments(&line->ltext, nullptr, &text, &over);
    // The link is read before its piece is disposed, because the piece cannot be used afterwards.
    while (over) {
        bigvstringl *next = over->link;
        dispose_bigvstringl_cache(&over);
        over = next;
    }
    bigcompress_blanks(&text, &text);
    out->assign(text.body, static_cast<size_t>(text.length));
    return true;
}

// The order of types is the order of preference: the Sun callers list the X-Sun form before the
// plain one. When no line exists, *which keeps its old value, which is why callers initialise it.
const he_line_buffer *first_of(he_line_buffer **h, std::initializer_list<he_line_types> types,
                               he_line_types *which = nullptr) {
    for (he_line_types t : types)
        if (h[t]) {
            if (which) *which = t;
            return h[t];
        }
    return nullptr;
}

// A count of 0 or more; false when the text is no such number.
bool count_value(std::string_view text, int32_t *value) {
    vstring v;
    set_vstring(&v, text);
    charset terms{};
    int32_t pos = 1;
    // *value may already be written when the result is false, as with a negative number that fails
    // just the last test. Callers must use it only after true.
    return v.length > 0 && getnum(&v, &pos, value, &terms) && *value >= 0;
}

std::vector<std::string> split(std::string_view text, char separator) {
    // Starting with one empty piece means the result has at least one element, so analyze_novell
    // can read e[0] without a size check. Empty pieces are kept to hold positions: "a;;b" gives
    // "a", "" and "b". Quotes have no special meaning to the split.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == separator)
            out.emplace_back();
        else
            out.back() += c;
    }
    // Each piece goes through a vstring to have its blanks compressed, so a piece cannot come out
    // longer than a vstring holds.
    for (std::string &s : out) {
        vstring v;
        set_vstring(&v, s);
        compress_blanks(&v, &v);
        s.assign(v.body, static_cast<size_t>(v.length));
    }
    return out;
}

// Replaces the transfer-encoding lines by one naming the encoding.
void relabel_encoding(he_line_buffer **h, int encoding) {
    // Callers test that the encoding is above 0 before coming here; for 0 or a negative value they
    // leave the header without a new line.
    bigvstring name;
    put_content_encoding(&name, encoding);
    replace_header_line(h, he_content_transfer_encoding, view(name));
}

void write_type_line(da_level *b) {
    // A level without a type keeps the Content-type lines it has, instead of having them replaced
    // by an empty one.
    if (b->ctype.length == 0) return;
    bigvstring text;
    bigvstringl *over = nullptr;
    put_content_type(&b->ctype, &b->csubtype, b->cparameters, &text, &over);
    replace_big(b->headers, he_content_type, &text, over);
}

void write_disposition_line(da_level *b, bool keep_old) {
    if (b->cdisposition.length == 0) return;
    bigvstring text;
    bigvstringl *over = nullptr;
    put_content_disposition(&b->cdisposition, b->cdparameters, &text, &over);
    replace_big(b->headers, he_content_disposition, &text, over, keep_old);
}

// Novell: the X-NVL lines give the type, encoding, character set and
// file name.  False when the header has no valid Novell type.
bool analyze_novell(da_context *ctx, da_level *b, bool remove, da_part *kind) {
    he_line_buffer **h = b->headers;
    const he_line_buffer *nvl = h[he_x_nvl_content_type];
    // A false result lets analyze_legacy go on to the X-Mailer rules. Once the type word is
    // recognised the result is true, even where the part ends up with no type, and no later rule
    // is tried.
    if (!nvl || nvl->lover) return false;
    // The value is read as type;subtype;boundary. For example "MULTIPART;xxP;abc" gives
    // MULTIPART/PARALLEL with boundary1 "--abc".
    std::vector<std::string> e = split(view(nvl->ltext), ';');
    int which = -1;
    for (int i = 0; i < 3; ++i)
        if (equal_nocase(e[0], novell_types[i])) which = i;
    if (which < 0) return false;
    debug_line(ctx, "  Valid Novell content type header detected.");
    // Clearing the type here means that the early returns below leave the part untyped rather than
    // with a type set earlier.
    b->ctype.length = 0;
    const he_line_buffer *xfer = h[he_x_nvl_content_xfer_encoding];
    // The X-NVL encoding counts only while the part has a plain encoding; a real transfer encoding
    // already found takes precedence.
    if (is_plain_encoding(b->encoding) && xfer && !xfer->lover) {
        b->encoding = get_content_encoding(&xfer->ltext);
        // An unrecognised encoding ends the analysis with the negative value left in the level and
        // the X-NVL lines still in the header, whatever remove says.
        if (b->encoding < 0) return true;
        if (b->encoding > 0) relabel_encoding(h, b->encoding);
    }
    if (which == 0) {
        set_type(b, "TEXT", "PLAIN");
        const he_line_buffer *cs = h[he_x_nvl_content_charset];
        if (cs && cs->ltext.length > 0) put_param(&b->cparameters, "CHARSET", trim(view(cs->ltext)));
    } else if (which == 1) {
        set_type(b, "APPLICATION", "OCTET-STREAM");
    } else {
        // Either trailing piece may be absent, hence the size tests before e[2] and e[1] are read.
        std::string boundary = e.size() > 2 ? e[2] : std::string();
        if (boundary.empty()) {
            // Without a boundary the parts cannot be told apart, so the level does not become a
            // container: structure and *kind stay as they were, and the encoding is reset to none.
            b->encoding = content_encoding_none;
            return true;
        }
        // boundary1 holds the delimiter as it stands in the body, with its two leading hyphens.
        initstrings(&b->boundary1, "--");
        catnchar(&b->boundary1, boundary.data(), static_cast<int32_t>(boundary.size()));
        std::string sub = e.size() > 1 ? e[1] : std::string();
        // The third letter of a subtype of exactly three decides: P in either case means parallel,
        // and anything else, including a missing subtype, means mixed.
        bool parallel = sub.size() == 3 && (sub[2] == 'P' || sub[2] == 'p');
        set_type(b, "multipart", parallel ? "parallel" : "mixed");
        b->structure = da_multipart_novell_front;
        *kind = parallel ? da_part_parallel : da_part_mixed;
    }
    const he_line_buffer *fn = h[he_x_nvl_content_filename];
    if (fn && fn->ltext.length > 0) name_part(b, trim(view(fn->ltext)), true, nullptr);
    // With remove the source lines go and the type stays in the level's fields; otherwise they
    // stay and a Content-type line is written beside them.
    if (remove) {
        for (he_line_types t : {he_x_nvl_content_type, he_x_nvl_content_xfer_encoding,
                                he_x_nvl_content_charset, he_x_nvl_content_filename,
                                he_x_nvl_content_mod_date})
            he_unweave_header(t, h);
    } else {
        write_type_line(b);
    }
    return true;
}

// Microsoft Mail and Pegasus Mail: attachment lines announce uuencoded
// blocks in the body.
void attachment_list(da_context *ctx, da_level *b, he_line_types type, bool remove, da_part *kind) {
    // When no list can be built, the level keeps its structure and *kind. analyze_mailer still
    // returns true in that case, so the part stays as it is and the brindle scan is not tried.
    if (!build_microsoft_mail_partlist(ctx, b, type)) return;
    b->structure = da_microsoft_mail_front;
    *kind = da_part_mixed;
    if (remove) {
        he_unweave_header(he_x_mailer, b->headers);
        he_unweave_header(type, b->headers);
    }
}

// The mailers named in X-Mailer; true when one of them decided the part.
bool analyze_mailer(da_context *ctx, da_level *b, bool remove, da_part *kind) {
    he_line_buffer **h = b->headers;
    const he_line_buffer *mailer = h[he_x_mailer];
    if (!mailer || mailer->lover) return false;
    std::string_view value = view(mailer->ltext);
    // Both the mailer name and its attachment line are needed. The name alone falls through the
    // remaining tests and ends in false.
    if (begins_nocase(value, "Microsoft Mail V3.0") && h[he_x_ms_attachment]) {
        debug_line(ctx, "  Microsoft Mail header detected.");
        attachment_list(ctx, b, he_x_ms_attachment, remove, kind);
        return true;
    }
    if ((begins_nocase(value, "Pmail V3.0") || begins_nocase(value, "Pegasus Mail/Windows")) &&
        h[he_x_pmuue]) {
        debug_line(ctx, "  PMail header detected.");
        attachment_list(ctx, b, he_x_pmuue, remove, kind);
        return true;
    }
    // These mailers need no header line that lists attachments: the name alone selects the state
    // in which the body is read.
    if (begins_nocase(value, "PATHWORKS Mail V4.0") || begins_nocase(value, "PATHWORKS Mail V4.1")) {
        debug_line(ctx, "  PATHWORKS Mail header detected.");
        b->structure = da_pathworks_mail_front;
    } else if (begins_nocase(value, "BWMail for Windows")) {
        debug_line(ctx, "  Random Quickmail-like header detected.");
        b->structure = da_quickmail_mail_front;
    } else {
        return false;
    }
    *kind = da_part_mixed;
    if (remove) he_unweave_header(he_x_mailer, h);
    return true;
}

// NeXT: a tar archive in the body, when its encoding can be decoded.
void analyze_next(da_level *b, std::string_view value, da_part *kind) {
    // The search runs on a lowercase copy, so "Files.TAR.Z" counts as a tar archive. A value
    // without ".tar" gets the in-body scan instead.
    std::string lower;
    for (char c : value) lower += static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(c)]);
    if (lower.find(".tar") == std::string::npos) {
        b->structure = da_quickmail_mail_front;
        *kind = da_part_mixed;
        return;
    }
    // An encoding outside 3 to 21 is taken as compressed uuencode for the test that follows.
    // b->encoding itself is not changed until that test has passed.
    int encoding = content_encoding_compressed_uuencode;
    if (b->encoding >= 3 && b->encoding <= 21) encoding = b->encoding;
    if (!decodable_archive_encoding(encoding)) {
        // The part stays a leaf: structure, *kind and b->encoding are untouched, and just the type
        // is set.
        set_type(b, "APPLICATION", "OCTET-STREAM");
        return;
    }
    // The assumed encoding has to be stored, because the level may still hold a value outside the
    // accepted range.
    b->encoding = static_cast<content_encodings>(encoding);
    b->structure = da_multipart_next_front;
    *kind = da_part_mixed;
}

void rfc1154_remove(he_line_buffer **h) {
    for (he_line_types t : {he_encoding, he_x_mailer, he_x_ms_attachment}) he_unweave_header(t, h);
}

// Gives 0 when the level's list is of another kind, since first_part then returns null.
int32_t list_length(const da_level *b) {
    int32_t n = 0;
    for (auto *r = first_part<da_rfc1154_part>(b, DA_PTYPE_RFC1154); r; r = r->next) ++n;
    return n;
}

// The Sun transfer encoding: COMPRESS (once, first), then UUENCODE, or
// BTOA alone; anything else is unknown.
int sun_encoding(std::string_view value) {
    // Order matters: "compress, uuencode" gives compressed uuencode, while "uuencode, compress" is
    // unknown because nothing may follow the coding step. Empty pieces are skipped, so an empty
    // value gives none.
    int encoding = content_encoding_none;
    bool compress = false, coded = false;
    for (const std::string &e : split(value, ',')) {
        if (e.empty()) continue;
        if (equal_nocase(e, "COMPRESS") && !compress && !coded) {
            compress = true;
        } else if (equal_nocase(e, "UUENCODE") && !coded) {
            encoding = compress ? content_encoding_compressed_uuencode : content_encoding_uuencode;
            coded = true;
        } else if (equal_nocase(e, "BTOA") && !compress && !coded) {
            encoding = content_encoding_btoa;
            coded = true;
        } else {
            return content_encoding_unknown;
        }
    }
    return encoding;
}

// b->encoding must be settled before this runs, because it decides how an unfamiliar data type is
// typed. The flag used records whether the data type line was understood; if not, a type is chosen
// from the encoding and the line stays in the header.
void sun_type(da_context *ctx, da_level *b, bool remove, da_part *kind) {
    he_line_buffer **h = b->headers;
    he_line_types which = he_x_sun_data_type;
    std::string value;
    bool used = false;
    if (clean_value(first_of(h, {he_x_sun_data_type, he_data_type}, &which), &value) &&
        !value.empty()) {
        if (equal_nocase(value, "POSTSCRIPT")) {
            set_type(b, "APPLICATION", "POSTSCRIPT");
            used = true;
        } else if (equal_nocase(value, "TEXT")) {
            set_type(b, "TEXT", "PLAIN");
            he_line_types tt = he_x_sun_text_type;
            std::string cs;
            // A character set name longer than a vstring is passed over rather than cut, and its
            // line then stays in the header.
            if (clean_value(first_of(h, {he_x_sun_text_type, he_text_type}, &tt), &cs) &&
                !cs.empty() && cs.size() <= VSTRING_CAPACITY) {
                // The Sun names are turned into the MIME ones; other names are passed on
                // unchanged.
                if (equal_nocase(cs, "ASCII")) cs = "US-ASCII";
                if (equal_nocase(cs, "LATIN-1")) cs = "ISO-8859-1";
                put_param(&b->cparameters, "CHARSET", cs);
                if (remove) he_unweave_header(tt, h);
            }
            used = true;
        } else if (equal_nocase(value, "MESSAGE")) {
            *kind = set_message(ctx, b);
            b->message = true;
            set_type(b, "message", "rfc822");
            // An unfamiliar type of an encoded part is kept in the TYPE parameter. With a plain
            // encoding this branch is skipped, so a type such as "c-file" ends as TEXT/PLAIN below
            // and its line remains.
            used = true;
        } else if (value.size() <= VSTRING_CAPACITY && !is_plain_encoding(b->encoding)) {
            set_type(b, "APPLICATION", "OCTET-STREAM");
            put_param(&b->cparameters, "TYPE", value);
            used = true;
        }
    }
    if (!used) {
        if (is_plain_encoding(b->encoding))
            set_type(b, "TEXT", "PLAIN");
        else
            set_type(b, "APPLICATION", "OCTET-STREAM");
    } else if (remove) {
        he_unweave_header(which, h);
    }
}

// A count line's number: the first 252 characters of its value, comments
// removed and blanks compressed; false when it is no count.
bool count_line(const he_line_buffer *l, int32_t *count) {
    vstring v, cleaned;
    set_vstring(&v, view(l->ltext));
    compress_comments(&v, &cleaned);
    compress_blanks(&cleaned, &cleaned);
    return count_value(view(cleaned), count);
}

// How a Sun part ends: 1 count lines, 2 a separator, 3 count bytes.
int sun_end(da_level *b, bool remove) {
    // A line count is preferred to a byte count. If a line-count header exists but holds no
    // number, the byte count is not consulted and the part ends at a separator.
    he_line_buffer **h = b->headers;
    he_line_types which = he_x_sun_content_lines;
    int result = 1;
    const he_line_buffer *l = first_of(h, {he_x_sun_content_lines, he_content_lines}, &which);
    if (!l) {
        l = first_of(h, {he_x_sun_content_length, he_content_length}, &which);
        result = 3;
    }
    int32_t count = 0;
    if (!l || !count_line(l, &count)) return 2;
    // The parent reads the body, so the count is stored there. The level must therefore have a
    // parent; when the result is 2 the parent's count is left alone.
    b->prev->count = count;
    if (remove) he_unweave_header(which, h);
    return result;
}

}  // namespace

// Sets just the structure and returns the matching kind; the callers here set the type and
// b->message themselves. Top and merge share one state, so code that must tell them apart has to
// look at ctx->message_handling.
da_part set_message(da_context *ctx, da_level *b) {
    switch (ctx->message_handling) {
    case da_message_delete: b->structure = da_multipart_skip; return da_part_message;
    case da_message_top:
    case da_message_merge: b->structure = da_multipart_top_front; return da_part_mixed;
    case da_message_bottom: b->structure = da_multipart_bottom_front; return da_part_mixed;
    default: b->structure = da_multipart_message; return da_part_message;
    }
}

void set_type(da_level *b, const char *type, const char *subtype) {
    initstrings(&b->ctype, type);
    initstrings(&b->csubtype, subtype);
}

void name_part(da_level *b, std::string_view raw_name, bool disposition, const time_vector *date) {
    vstring name;
    safe_file_name(raw_name, &name);
    // A name such as "dir/" has nothing after its last slash. It then adds no parameter and no
    // disposition, so the part is not marked as an attachment.
    if (name.length == 0) return;
    put_param(&b->cparameters, "NAME", view(name));
    if (!disposition) return;
    initstrings(&b->cdisposition, "attachment");
    if (date && date->valid) {
        bigvstring text;
        text.length = 0;
        vstring no_charset;
        no_charset.length = 0;
        // If the date cannot be encoded, creation-date alone is left out; the filename parameter
        // below is still added.
        if (he_encode_datetime(date, &text, true, true, &no_charset))
            put_param(&b->cdparameters, "creation-date", view(text));
    }
    put_param(&b->cdparameters, "filename", view(name));
}

void label_part(da_level *b) {
    write_type_line(b);
    // Removed even when no new line follows, so that a part with encoding 0 does not keep a
    // transfer-encoding line that contradicts it.
    he_unweave_header(he_content_transfer_encoding, b->headers);
    if (b->encoding > 0) relabel_encoding(b->headers, b->encoding);
    write_disposition_line(b, false);
}

bool analyze_legacy_content_type(da_context *ctx, da_level *b, bool remove, da_part *kind) {
    const he_line_buffer *l = b->headers[he_content_type];
    if (!l || l->lover) return false;
    std::string_view value = trim(view(l->ltext));
    bool found = false;
    for (const quickmail_type &q : quickmail_types)
        if (equal_nocase(value, q.word)) {
            debug_line(ctx, "  Quickmail header detected.");
            b->structure = q.front;
            found = true;
        }
    if (!found && equal_nocase(value, "x-sun-attachment")) {
        debug_line(ctx, "  Sun header detected.");
        b->structure = da_multipart_sun_front;
        found = true;
    }
    if (!found) return false;
    *kind = da_part_mixed;
    if (remove) he_unweave_header(he_content_type, b->headers);
    return true;
}

// The first convention that applies decides, in the order RFC 1154 list, NeXT, Novell, mailer
// name. The in-body scan and the labelled flag come last and concern messages only, not inner
// parts. Level b must be the bottom one, since the RFC 1154 branch for a single part types
// ctx->level_bottom.
da_part analyze_legacy(da_context *ctx, da_level *b, bool message, bool remove) {
    he_line_buffer **h = b->headers;
    da_part kind = da_part_monolithic;
    if ((ctx->interpret_encoding & 1) && h[he_encoding] && build_rfc1154_partlist(ctx, b)) {
        // A list of one part needs no container: the level itself takes the type of that part, and
        // its record is used up at once.
        if (list_length(b) >= 2) {
            b->structure = da_multipart_rfc1154_front;
            kind = da_part_mixed;
        } else {
            kind = analyze_rfc1154_encoding(ctx, b);
        }
        if (remove) rfc1154_remove(h);
        return kind;
    }
    // A NeXT line settles the matter even when analyze_next leaves the part a leaf; Novell and
    // mailer lines are then not examined.
    if (const he_line_buffer *next = h[he_next_attachment]) {
        analyze_next(b, view(next->ltext), &kind);
        if (remove) he_unweave_header(he_next_attachment, h);
        return kind;
    }
    if (analyze_novell(ctx, b, remove, &kind)) return kind;
    if (analyze_mailer(ctx, b, remove, &kind)) return kind;
    if (!message) return kind;
    if (ctx->brindle >= 1) {
        b->structure = da_quickmail_mail_front;
        return da_part_mixed;
    }
    // A message with neither a transfer encoding nor a MIME-Version line has declared nothing
    // about its body, and is marked as unlabelled.
    if (b->encoding == content_encoding_none && !h[he_mime_version]) b->labelled = false;
    return kind;
}

// The list level and the bottom level can be the same, as when analyze_legacy handles a list of
// one part.
da_part analyze_rfc1154_encoding(da_context *ctx, da_level *list_level) {
    auto *r = first_part<da_rfc1154_part>(list_level, DA_PTYPE_RFC1154);
    if (!r) return da_part_monolithic;
    da_level *b = ctx->level_bottom;
    da_part kind = da_part_monolithic;
    std::string_view word = view(r->keyword);
    bool known = true;
    if (equal_nocase(word, "MESSAGE")) {
        kind = set_message(ctx, b);
        b->message = true;
        set_type(b, "message", "rfc822");
    } else if (equal_nocase(word, "HEX")) {
        b->encoding = content_encoding_hexadecimal;
        set_type(b, "APPLICATION", "OCTET-STREAM");
    } else if (equal_nocase(word, "UUENCODE")) {
        b->encoding = content_encoding_uuencode;
        set_type(b, "APPLICATION", "OCTET-STREAM");
    } else if (equal_nocase(word, "TEXT")) {
        set_type(b, "TEXT", "PLAIN");
    } else {
        // For an unknown keyword neither the type nor the header changes, but the record is still
        // removed below, so the next part gets the next record.
        known = false;
    }
    if (known) {
        name_part(b, view(r->filename), true, r->valid ? &r->creation_date : nullptr);
        label_part(b);
    }
    // This must stay last: word is a view into the record, and name_part is given the record's
    // file name and a pointer to its date.
    da_dispose_part(ctx, list_level, false);
    return kind;
}

int analyze_sun_header(da_context *ctx, bool remove, da_part *kind) {
    da_level *b = ctx->level_bottom;
    he_line_buffer **h = b->headers;
    *kind = da_part_monolithic;
    b->encoding = content_encoding_none;
    he_line_types which = he_x_sun_encoding_info;
    std::string value;
    if (clean_value(first_of(h, {he_x_sun_encoding_info, he_x_sun_content_encoding,
                                 he_encoding_info, he_content_encoding},
                             &which),
                    &value)) {
        b->encoding = static_cast<content_encodings>(sun_encoding(value));
        // An unknown encoding stays visible in the header. The part is then shown as TEXT/PLAIN
        // without decoding, and its data type line is not looked at.
        if (b->encoding >= 0 && remove) he_unweave_header(which, h);
    }
    if (b->encoding < 0) {
        b->encoding = content_encoding_none;
        set_type(b, "TEXT", "PLAIN");
    } else {
        sun_type(ctx, b, remove, kind);
    }
    he_line_types name_type = he_x_sun_data_name;
    if (const he_line_buffer *n = first_of(h, {he_x_sun_data_name, he_data_name}, &name_type)) {
        // A name that is empty or too long for a vstring is not used, and its line stays in the
        // header even with remove.
        if (!n->lover && n->ltext.length >= 1 && n->ltext.length <= VSTRING_CAPACITY) {
            name_part(b, trim(view(n->ltext)), true, nullptr);
            if (remove) he_unweave_header(name_type, h);
        }
    }
    // The header lines are written from the level's fields, so this has to follow the typing and
    // naming above.
    label_part(b);
    int end = sun_end(b, remove);
    // A Content-Description already in the header takes precedence over the Sun description.
    if (!h[he_content_description]) {
        if (const he_line_buffer *d = first_of(h, {he_x_sun_data_description, he_data_description}))
            he_add_bigvstring_header(&d->ltext, he_content_description, he_content_description,
                                     false, nullptr, h);
    }
    return end;
}

// Values that the part states itself win over the DMW record: a description, filename or NAME is
// added just where it is missing. Without a record nothing happens.
void apply_dmw_names(da_context *ctx, da_level *container, bool middle) {
    auto *r = first_part<da_dmw_part>(container, DA_PTYPE_DMW);
    if (!r) return;
    da_level *b = ctx->level_bottom;
    he_line_buffer **h = b->headers;
    if (r->description.length > 0 && !h[he_content_description])
        he_add_bigvstring_header(&r->description, he_content_description, he_content_description,
                                 false, nullptr, h);
    bool filename_added = false, name_added = false;
    if (r->filename.length > 0) {
        // The filename needs a disposition to belong to, and none is created for it; NAME is added
        // independently of that.
        if (b->cdisposition.length > 0 && !has_param(b->cdparameters, "filename")) {
            put_param(&b->cdparameters, "filename", view(r->filename));
            filename_added = true;
        }
        if (!has_param(b->cparameters, "NAME")) {
            put_param(&b->cparameters, "NAME", view(r->filename));
            name_added = true;
        }
    }
    // Header lines are rewritten when middle is set, the field has changed and such a line already
    // exists. Otherwise the names live in the level's fields alone.
    if (middle) {
        if (filename_added && h[he_content_disposition]) write_disposition_line(b, true);
        if (name_added && h[he_content_type]) write_type_line(b);
    }
    // The record is used up even if nothing was taken from it, which keeps the list in step with
    // the container's parts.
    da_dispose_part(ctx, container, false);
}

}  // namespace vorl::mime
