// header_writer_fuzz.cc - the header writer on arbitrary headers and option
// records.
//
// The first 16 bytes of the input build an option record for a few types
// (which type, then MAXIMUM, CUTLINES, MAXLINES, MAXCHARS, GROUP, EUDORA,
// LINELENGTH, EMPHASIS, PRECEDENCE from small values) and choose the line
// length, the increment and the label alignment; the rest is header text,
// pushed into a header by he_push_header.  The header is written through
// the callback, the chain and PostScript, and decoded with emphasis.  Every
// output line must end in LF, hold no other LF and no CR or NUL, and be at
// most 8192 characters long.  Nothing may crash, loop, overrun or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vorl/header/options.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

rp_replyval check_line(void *, const bigvstring *line, da_flags) {
    check(line->length >= 1 && line->length <= BIGVSTRING_CAPACITY);
    check(line->body[line->length - 1] == '\n');
    for (int32_t i = 0; i + 1 < line->length; i++)
        check(line->body[i] != '\n' && line->body[i] != '\r' && line->body[i] != '\0');
    return 9;
}

void add_text(vstringl **list, const char *text) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    node->link = *list;
    node->prev = nullptr;
    initstrings(&node->val, text);
    *list = node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16) return 0;
    he_header_options *o = nullptr;
    he_init_options(&o);
    static const he_line_types kTypes[] = {he_to, he_subject, he_received, he_from, he_cc, he_comments,
                                           he_reply_to, he_xother, he_date, he_references};
    for (int k = 0; k < 2; k++) {
        const uint8_t *b = data + 6 * k;
        he_header_display &d = o->headers[kTypes[b[0] % 10]];
        if (b[1] & 1) d.maximum = b[1] >> 4;
        if (b[1] & 2) d.cutlines = b[2] & 7;
        if (b[1] & 4) d.maxlines = b[2] >> 5;
        if (b[1] & 8) d.maxchars = b[3];
        d.group = (b[4] & 1) != 0;
        d.eudora = (b[4] >> 1) & 3;
        d.linelength = b[5] & 0x3f;
        d.emphasis = b[4] >> 2;
        d.precedence = (b[3] & 3) - 1;
        if (b[2] & 8) add_text(&d.fillin, "&/From:none/ &/1/");
        if (b[2] & 16) add_text(&d.addin, "&/Subject/&/X:y/");
        if (b[5] & 0x40) add_text(&d.relabel, "Relabelled");
    }
    o->minprec = -1;
    o->maxprec = 1;
    initstrings(&o->subst[1], "one");
    int length = data[12] % 100, increment = static_cast<int8_t>(data[13]) % 30, alignment = data[14] % 40;
    he_header h;
    he_init_header(h);
    he_state *st = nullptr;
    he_push_header(&st, h, reinterpret_cast<const char *>(data + 16), -static_cast<int>(size - 16));
    std::free(st);
    he_header_options *use = (data[15] & 1) ? o : nullptr;
    check(he_write_aligned_header(h, length, increment, alignment, use, nullptr, check_line) == 9);
    bigvstringl *first = nullptr, *last = nullptr;
    check(he_write_trimmed_header(h, length, increment, alignment, use, &first, &last) == 9);
    for (bigvstringl *n = first; n; n = n->link) check_line(nullptr, &n->val, 0);
    dispose_bigvstringl_list(&first);
    double fsize = 10, spacing = 1.1, x = 0, y = 700;
    check(he_header_trimmed_to_ps(h, use, &fsize, &spacing, &x, &y, length, data[15] >> 1, nullptr, check_line) == 9);
    vstring on, off, cs;
    initstrings(&on, "<<");
    initstrings(&off, ">>");
    initstrings(&cs, "utf-8");
    check(he_write_decoded_header(h, length, use, &on, &off, &on, &off, &on, &off, &cs, &cs, nullptr, check_line) == 9);
    he_dispose_header(h);
    he_dispose_options(&o);
    return 0;
}
