// da_line_flat.cc - the streaming converter's flat RFC 1154 and MailWorks
// output: the record of each simple part kept by the counting pass, the
// separating empty lines between parts, and the top-level header built
// from the records.
//
// Interface (vorl/mime/line_convert.h): da_line_flat_format,
// da_line_flat_level_blank, da_line_flat_part, da_line_flat_close_record,
// da_line_flat_build_header.
//
// A flat body is the outermost header, one empty line, and the bodies of
// the simple parts one after another, every part but the first preceded
// by one empty line, every part ending with a line end.  No part or
// enclosed level header and no boundary is written, and a level without
// parts writes nothing.  The header has to name the line count of every
// part before the body starts, so the message is read twice: the counting
// pass records each part (a record holds the line and character counts at
// the part's first body line while the part is open, and the negative
// number of its body lines and characters once it is closed), and the
// real pass builds the header from the records:
//
//   Encoding: <lines> TEXT, <lines> UUENCODE, ...         (RFC 1154)
//   Encoding: <lines> <name> UUENCODE, ...                (MailWorks)
//   X-MS-Attachment: <name> <chars> [MM-DD-YYYY HH:MM]    (RFC 1154 only:
//       one per part, except a first part that is text; an unnamed part
//       j is "Pj.BIN")
//   X-Mailer: Microsoft Mail V3.0                         (RFC 1154 only)
//
// The keyword is UUENCODE for a part written in X-UUENCODE, HEX for one in
// X-HEXADECIMAL, TEXT for every other.  The header loses its MIME-Version,
// Content-type, Content-transfer-encoding and Content-disposition lines and
// any Encoding line it had (a list that describes the old body would make
// readers cut the new one at the wrong lines); RFC 1154 output also loses
// its X-MS-Attachment and X-Mailer lines.  File names lose CR, LF and NUL,
// which would otherwise start header lines of their own; a blank or tab,
// which readers take for the end of the name, becomes "_", and so do a
// comma and a parenthesis in a MailWorks entry, which would split the
// entry or the list.
//
// Diagnostics: none.
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/da_walk_internal.h"
#include "vorl/header/dates.h"
#include "vorl/header/model.h"
#include "vorl/mime/fixed_dates.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

// The keywords of a flat body part, and the mailer line of RFC 1154
// output.
constexpr const char *rfc1154_type_names[] = {"MESSAGE", "HEX", "UUENCODE", "TEXT"};
constexpr const char *microsoft_mail_names[] = {"Microsoft Mail V3.0"};
constexpr int keyword_hex = 1, keyword_uuencode = 2, keyword_text = 3;

bool parameter(option *list, const char *name, vstring *value) {
    if (!list) return false;
    vstring n;
    initstrings(&n, name);
    option *head = list;
    value->length = 0;
    value->body[0] = '\0';
    return get_option_string(&head, &n, value) && value->length > 0;
}

std::string_view text_of(const vstring &v) { return v.length > 0 ? view(v) : std::string_view(); }

// A file name without the bytes that would end its header line.
std::string header_safe(std::string_view name) {
    std::string out;
    for (char ch : name)
        if (ch != '\r' && ch != '\n' && ch != '\0') out += ch;
    return out;
}

// A file name that stays one blank-separated element of its line (and,
// in_list, of one Encoding entry).
std::string element_safe(std::string_view name, bool in_list) {
    std::string out = header_safe(name);
    for (char &ch : out)
        if (ch == ' ' || ch == '\t' || (in_list && (ch == ',' || ch == '(' || ch == ')'))) ch = '_';
    return out;
}

const char *keyword_of(content_encodings label) {
    if (label == content_encoding_uuencode) return rfc1154_type_names[keyword_uuencode];
    if (label == content_encoding_hexadecimal) return rfc1154_type_names[keyword_hex];
    return rfc1154_type_names[keyword_text];
}

int32_t magnitude(int32_t n) { return n < 0 ? -n : n; }

// The part's creation date: the disposition's creation-date, else the
// one the analysis inherited from the enclosing message.
void creation_date(const da_level &level, const da_describe *d, da_rfc1154_part *r) {
    vstring value;
    if (parameter(level.cdparameters, "creation-date", &value)) {
        bigvstring date;
        biginitstring(&date, value.body, value.length);
        r->valid = he_decode_datetime(&date, &r->creation_date);
    }
    if (!r->valid && d && d->ccreation_time.valid) {
        r->creation_date = d->ccreation_time;
        r->valid = true;
    }
    r->creation_date.valid = r->valid;
}

void append_record(da_line_context *c, const da_level &level, const da_encoding_choice *choice, bool do_blank) {
    auto *r = static_cast<da_rfc1154_part *>(std::calloc(1, sizeof(da_rfc1154_part)));
    if (!r) return;
    const int32_t blank = do_blank ? 1 : 0;
    r->part_line_count = c->line_count + blank;
    r->part_char_count = c->char_count + blank;
    vstring name;
    if (parameter(level.cdparameters, "filename", &name) || parameter(level.cparameters, "NAME", &name))
        copyvstring(&r->filename, &name);
    creation_date(level, c->describe_list, r);
    initstrings(&r->keyword, keyword_of(choice ? choice->label : static_cast<content_encodings>(content_encoding_none)));
    if (c->rfc1154_list_last)
        c->rfc1154_list_last->next = r;
    else
        c->rfc1154_list_first = r;
    c->rfc1154_list_last = r;
}

// One X-MS-Attachment line after the ones before it.
void add_attachment_line(he_line_buffer **h, const da_rfc1154_part &r, int j) {
    std::string tail = " " + std::to_string(magnitude(r.part_char_count));
    if (r.valid) {
        vstring date, time;
        date.length = time.length = 0;
        date.body[0] = time.body[0] = '\0';
        if (ff_encode_datetime(r.creation_date, &date, &time, true))
            tail += " " + std::string(text_of(date)) + " " + std::string(text_of(time));
    }
    std::string name =
        r.filename.length > 0 ? element_safe(text_of(r.filename), false) : "P" + std::to_string(j) + ".BIN";
    // The line holds one short text: a name too long for it loses its end.
    if (name.size() + tail.size() > VSTRING_CAPACITY) name.resize(VSTRING_CAPACITY - tail.size());
    vstring value;
    initstring(&value, (name + tail).data(), static_cast<int32_t>(name.size() + tail.size()));
    he_add_vstring_header(&value, he_x_ms_attachment, he_x_ms_attachment, HE_ADD_APPEND, h);
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

boolean da_line_flat_format(const da_line_context *line_context) {
    return line_context->format == da_format_rfc1154 || line_context->format == da_format_mailworks;
}

boolean da_line_flat_level_blank(const da_line_context *line_context, const da_line_level *enclosing) {
    (void)line_context;
    return enclosing ? enclosing->sep1154 : true;
}

boolean da_line_flat_part(da_line_context *line_context, const da_level *level, const da_encoding_choice *choice) {
    da_line_context &c = *line_context;
    bool do_blank = true;
    if (da_line_level *innermost = c.line_level_last) {
        do_blank = innermost->sep1154;
        innermost->sep1154 = true;
    }
    if (c.formatting_pass && level) append_record(&c, *level, choice, do_blank);
    if (c.describe_list) c.describe_list = c.describe_list->next;
    return do_blank;
}

void da_line_flat_close_record(da_line_context *line_context) {
    da_rfc1154_part *r = line_context->rfc1154_list_last;
    if (!r) return;
    if (r->part_line_count > 0) r->part_line_count -= line_context->line_count;
    if (r->part_char_count > 0) r->part_char_count -= line_context->char_count;
}

void da_line_flat_build_header(da_line_context *line_context, he_line_buffer **header) {
    da_line_context &c = *line_context;
    if (!header) return;
    const bool rfc1154 = c.format == da_format_rfc1154;
    for (he_line_types t : {he_mime_version, he_content_type, he_content_transfer_encoding, he_content_disposition,
                            he_encoding})
        he_unweave_header(t, header);
    if (rfc1154) {
        he_unweave_header(he_x_ms_attachment, header);
        he_unweave_header(he_x_mailer, header);
        vstring mailer;
        initstrings(&mailer, microsoft_mail_names[0]);
        he_add_vstring_header(&mailer, he_x_mailer, he_x_mailer, HE_ADD_APPEND, header);
    }
    vstring no_comment;
    no_comment.length = 0;
    no_comment.body[0] = '\0';
    int j = 0;
    while (da_rfc1154_part *r = c.rfc1154_list_first) {
        ++j;
        std::string entry = std::to_string(magnitude(r->part_line_count)) + " ";
        const std::string_view keyword = text_of(r->keyword);
        if (rfc1154 && !(j == 1 && keyword == rfc1154_type_names[keyword_text])) add_attachment_line(header, *r, j);
        if (!rfc1154 && r->filename.length > 0) entry += element_safe(text_of(r->filename), true) + " ";
        entry += keyword;
        if (r->options.length > 0) entry += " " + std::string(text_of(r->options));
        bigvstring value;
        biginitstring(&value, entry.data(), static_cast<int32_t>(entry.size()));
        he_append_bigvstring_header(&value, &no_comment, true, he_encoding, header);
        c.rfc1154_list_first = r->next;
        std::free(r);
    }
    c.rfc1154_list_last = nullptr;
}
