// he_header_md.cc - the digest of a header.
//
// Interface (writer.h): he_header_to_md.
//
// Every line of types 0 to 504, type by type and in list order, feeds its
// main text (not the overflow chain) and CR LF to the digest.
//
// Diagnostics: 32 when any line was fed, 9 for a header without lines.
#include "vorl/header/writer.h"

rp_replyval he_header_to_md(he_line_buffer **header, md_type *md) {
    rp_replyval result = 9;
    for (int t = 0; t < HE_LINE_TYPES; t++)
        for (const he_line_buffer *line = header[t]; line; line = line->lnext) {
            md_bigvstring(md, &line->ltext, TRUE);
            result = 32;
        }
    return result;
}
