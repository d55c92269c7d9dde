// da_html_header.cc - writing a message header for display in an HTML
// page.
//
// Interface (vorl/mime/services.h): da_write_html_header.
//
// The display writer runs with emphasis strings that are placeholders: a
// CR followed by a letter, which no text line of the writer can hold (it
// turns every CR of the header's text into a blank).  Each line it writes
// is then escaped ("&" "<" ">" '"' as entities) and the placeholders
// become the tags <B> </B> <I> </I> <EM> </EM>, so that only those tags
// are markup whatever the header says.  An escaped line longer than a
// line buffer goes to the caller in pieces, all but the last with flag 1
// (no line break follows).
//
// Diagnostics: none; the header writer's or the line writer's failure.
#include <string>

#include "vorl/mime/services.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

constexpr const char *tags[] = {"<B>", "</B>", "<I>", "</I>", "<EM>", "</EM>"};
constexpr char placeholder_letters[] = "abcdef";

struct html_writer {
    void *dcontext1;
    he_write_line_routine write_line;
    std::string out;
};

rp_replyval deliver(html_writer &w) {
    bigvstring piece;
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(w.out.size() - at, BIGVSTRING_CAPACITY);
        biginitstring(&piece, w.out.data() + at, static_cast<int32_t>(n));
        at += n;
        const rp_replyval s = w.write_line(w.dcontext1, &piece, at < w.out.size() ? DA_FLAG_NO_LINE_BREAK : 0);
        if (s >= 128) return s;
    } while (at < w.out.size());
    return 9;
}

rp_replyval escape_line(void *context, const bigvstring *line, da_flags) {
    auto &w = *static_cast<html_writer *>(context);
    w.out.clear();
    for (int32_t i = 0; i < line->length; ++i) {
        const char c = line->body[i];
        if (c == '\r' && i + 1 < line->length) {
            const char *p = std::char_traits<char>::find(placeholder_letters, 6, line->body[i + 1]);
            if (p) {
                w.out += tags[p - placeholder_letters];
                ++i;
                continue;
            }
        }
        switch (c) {
        case '&': w.out += "&amp;"; break;
        case '<': w.out += "&lt;"; break;
        case '>': w.out += "&gt;"; break;
        case '"': w.out += "&quot;"; break;
        default: w.out += c; break;
        }
    }
    return deliver(w);
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_write_html_header(he_line_buffer **first, he_header_options *options, void *dcontext1,
                                 he_write_line_routine da_write_line) {
    vstring marks[6];
    for (int k = 0; k < 6; ++k) {
        const char text[2] = {'\r', placeholder_letters[k]};
        initstring(&marks[k], text, 2);
    }
    vstring charset_1, charset_2;
    initstrings(&charset_1, "US-ASCII");
    initstrings(&charset_2, "ISO-8859-1");
    html_writer w{dcontext1, da_write_line, {}};
    return he_write_decoded_header(first, 80, options, &marks[0], &marks[1], &marks[2], &marks[3], &marks[4],
                                   &marks[5], &charset_1, &charset_2, &w, escape_line);
}
