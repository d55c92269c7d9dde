// mode_ps.cc - text to PostScript: one labelled line of text as four lines
// of PostScript program text, shown by the document's own procedure for
// the line's kind when it defines one, else in Courier at (x, y).
//
// Interface (vorl/mime/postscript.h): vstring_to_ps.
//
// Every line is built in a vstring and ends in a line feed.  Text and
// label go into PostScript strings with "(", ")" and "\" escaped, cut
// beforehand to what the line can hold with its closing part; the tag
// names a procedure and keeps only letters, digits, "-", "_" and ".", so
// nothing in it can end the name.
//
// Diagnostics: none; the writer's failure is returned.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "vorl/mime/postscript.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

bool needs_escape(char c) { return c == '(' || c == ')' || c == '\\'; }

bool tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

int32_t room(const vstring *line) { return VSTRING_CAPACITY - line->length; }

// Appends the escaped form of as many characters of text as fit in room
// characters.
void cat_escaped(vstring *line, const char *text, int32_t len, int32_t room) {
    for (int32_t i = 0; i < len; ++i) {
        int32_t need = needs_escape(text[i]) ? 2 : 1;
        if (need > room) break;
        if (need == 2) line->body[line->length++] = '\\';
        line->body[line->length++] = text[i];
        room -= need;
    }
    line->body[line->length] = '\0';
}

// Appends the tag, cut to room characters, with foreign characters as "_".
void cat_tag(vstring *line, const char *tag, int32_t len, int32_t room) {
    len = std::min(len, room);
    for (int32_t i = 0; i < len; ++i) line->body[line->length++] = tag_char(tag[i]) ? tag[i] : '_';
    line->body[line->length] = '\0';
}

void cat_number(vstring *line, const double *v) { catreal(line, v, 6, 3, 6); }

constexpr int32_t text_of(const char *s) { return static_cast<int32_t>(std::string_view(s).size()); }

constexpr const char line2_head[] = "/SHOW_", line2_tail[] = " where";
constexpr const char line3_head[] = "{pop SHOW_", line3_tail[] = "}";
constexpr const char line4_tail[] = "  ) show exch dup setfont 3 -1 roll show pop pop} ifelse";
// The longest tail of lines 2 and 3, line feed included.
constexpr int32_t tag_tail = std::max(text_of(line2_tail), text_of(line3_tail)) + 1;
constexpr int32_t tag_room =
    VSTRING_CAPACITY - std::max(text_of(line2_head), text_of(line3_head)) - tag_tail;

// The tag's line: head, tag, tail, line feed.
void tag_line(vstring *line, const char *head, const char *tag, int32_t taglen, const char *tail) {
    initstrings(line, head);
    cat_tag(line, tag, taglen, tag_room);
    catvstrings(line, tail);
    catchar(line, '\n');
}

void text_line(vstring *line, const vstring *vs) {
    initstrings(line, "(");
    int32_t len = std::clamp<int32_t>(vs->length, 0, VSTRING_CAPACITY);
    cat_escaped(line, vs->body, len, room(line) - 2);
    catvstrings(line, ")\n");
}

void show_line(vstring *line, const char *lab, int32_t lablen, const double *size, const double *x,
               const double *y) {
    initstrings(line, "{/Courier findfont ");
    cat_number(line, size);
    catvstrings(line, " scalefont /Courier-Bold findfont ");
    cat_number(line, size);
    catvstrings(line, " scalefont exch dup setfont ");
    cat_number(line, x);
    catchar(line, ' ');
    cat_number(line, y);
    catvstrings(line, " moveto (");
    cat_escaped(line, lab, std::max(lablen, 0), room(line) - text_of(line4_tail) - 1);
    catvstrings(line, line4_tail);
    catchar(line, '\n');
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval vstring_to_ps(const vstring *vs, const char *lab, int32_t lablen, const char *tag, int32_t taglen,
                          double *size, double *spacing, double *x, double *y, void *icontext1,
                          ps_write_line_routine write_line) {
    if (!lab) lablen = 0;
    if (!tag) taglen = 0;
    vstring line;
    text_line(&line, vs);
    rp_replyval rv = write_line(icontext1, &line);
    if (rv >= 128) return rv;
    tag_line(&line, line2_head, tag, std::max(taglen, 0), line2_tail);
    rv = write_line(icontext1, &line);
    if (rv >= 128) return rv;
    tag_line(&line, line3_head, tag, std::max(taglen, 0), line3_tail);
    rv = write_line(icontext1, &line);
    if (rv >= 128) return rv;
    show_line(&line, lab, lablen, size, x, y);
    *y -= *size * *spacing;
    rv = write_line(icontext1, &line);
    return rv >= 128 ? rv : 9;
}
