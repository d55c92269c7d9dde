// he_write_ps.cc - drawing header output lines as PostScript commands.
//
// Interface (he_write_internal.h): he_ps_begin, he_ps_line, he_ps_end,
// he_write_text_line.
//
// The drawing starts with the two fonts on the operand stack:
// "/Courier-Bold findfont SIZE scalefont" and "/Courier findfont SIZE
// scalefont".  Each output line of two characters or more (its LF
// counted), while no more than page_length lines have been drawn, becomes
// three lines: "/SHOW_HEADERS where", "{pop (LINE) SHOW_HEADERS}" and
// "{X Y moveto ...} ifelse", the last showing a label up to its colon in
// the bold font and the rest in the plain one (a line that starts with a
// blank or holds no colon is shown whole).  Parentheses and backslashes are
// escaped.  Y moves down by size times spacing per line drawn.  "pop pop"
// takes the fonts off the stack at the end.  Numbers are written by catreal
// with 4 significant digits.
//
// Diagnostics: the first reply value of 128 or more from the line writer.
#include <algorithm>
#include <cstring>

#include "header/he_write_internal.h"
#include "vorl/util/number.h"
#include "vorl/util/reply.h"

namespace vorl::header {
namespace {

void number(std::string *out, const double *value) {
    vstring v;
    v.length = 0;
    catreal(&v, value, 4, 6, 6);
    out->append(v.body, static_cast<size_t>(v.length));
}

void escaped(std::string *out, std::string_view text) {
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\') out->push_back('\\');
        out->push_back(c);
    }
}

}  // namespace

rp_replyval he_write_text_line(std::string_view text, void *hcontext1, he_write_line_routine write) {
    bigvstring line;
    size_t n = std::min(text.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
    std::memcpy(line.body, text.data(), n);
    line.length = static_cast<int32_t>(n);
    return write(hcontext1, &line, 0);
}

rp_replyval he_ps_begin(const PsDrawing &ps, void *hcontext1, he_write_line_routine write) {
    for (const char *font : {"/Courier-Bold findfont ", "/Courier findfont "}) {
        std::string text(font);
        number(&text, ps.size);
        text.append(" scalefont\n");
        rp_replyval r = he_write_text_line(text, hcontext1, write);
        if (rp_isbad(r)) return r;
    }
    return 9;
}

rp_replyval he_ps_line(PsDrawing &ps, std::string_view line, void *hcontext1, he_write_line_routine write) {
    if (line.size() + 1 < 2 || ps.drawn >= ps.page_length) return 9;
    rp_replyval r = he_write_text_line("/SHOW_HEADERS where\n", hcontext1, write);
    if (rp_isbad(r)) return r;
    std::string text("{pop (");
    escaped(&text, line);
    text.append(") SHOW_HEADERS}\n");
    r = he_write_text_line(text, hcontext1, write);
    if (rp_isbad(r)) return r;
    std::string draw;
    draw.push_back('{');
    number(&draw, ps.x);
    draw.push_back(' ');
    number(&draw, ps.y);
    draw.append(" moveto ");
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && line[0] != ' ' && line[0] != '\t') {
        draw.append("exch dup setfont (");
        escaped(&draw, line.substr(0, colon + 1));
        draw.append(") show exch dup setfont (");
        escaped(&draw, line.substr(colon + 1));
    } else {
        draw.append("(");
        escaped(&draw, line);
    }
    draw.append(") show} ifelse\n");
    r = he_write_text_line(draw, hcontext1, write);
    if (rp_isbad(r)) return r;
    ps.drawn++;
    *ps.y -= *ps.size * *ps.spacing;
    return 9;
}

rp_replyval he_ps_end(void *hcontext1, he_write_line_routine write) {
    return he_write_text_line("pop pop\n", hcontext1, write);
}

}  // namespace vorl::header
