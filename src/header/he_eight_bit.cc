// he_eight_bit.cc - recomputing the 8-bit flags of a whole header.
//
// Interface (reader.h): he_check_header_for_8bit.  Every line of types 0
// to 504 gets l8bit from its text and overflow chain; the result says
// whether any line holds a byte with the high bit set.  The ESC flag is
// left as it is.
//
// Diagnostics: none; a null header holds no such byte.
#include "vorl/header/reader.h"
#include "vorl/os/eight_bit.h"

extern "C" {

boolean he_check_header_for_8bit(he_line_buffer **header) {
    if (header == nullptr) return FALSE;
    boolean any = FALSE;
    for (int type = 0; type < HE_LINE_TYPES; ++type)
        for (he_line_buffer *line = header[type]; line != nullptr; line = line->lnext) {
            line->l8bit = bigcheck_for_8bit(&line->ltext, line->lover, 0);
            if (line->l8bit) any = TRUE;
        }
    return any;
}

}  // extern "C"
