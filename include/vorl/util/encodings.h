/*
 * encodings.h - the numbering of the transfer encodings and conversion modes.
 *
 * content_encodings numbers the 22 transfer encodings in the order of their
 * written keyword table (NONE, 8BIT, 7BIT, QUOTED-PRINTABLE ...);
 * content_modes the 14 conversion modes (TEXT through VIRUSSCAN).  Both
 * are stored as signed bytes; -1 means not recognised.  encdec_terminators
 * is the line-terminator convention of the unencoded side of a
 * transfer-encoding run.
 */
#ifndef VORL_UTIL_ENCODINGS_H
#define VORL_UTIL_ENCODINGS_H

#include "vorl/base.h"

typedef int8_t content_encodings;
enum {
    content_encoding_unknown = -1,
    content_encoding_none = 0,
    content_encoding_8bit = 1,
    content_encoding_7bit = 2,
    content_encoding_quoted_printable = 3,
    content_encoding_binary_8bit = 4,
    content_encoding_base32 = 5,
    content_encoding_old_base64 = 6,
    content_encoding_base64 = 7,
    content_encoding_compressed_base64 = 8,
    content_encoding_deflate_base64 = 9,
    content_encoding_hexadecimal = 10,
    content_encoding_uuencode = 11,
    content_encoding_compressed_uuencode = 12,
    content_encoding_deflate_uuencode = 13,
    content_encoding_pathworks = 14,
    content_encoding_binhex = 15,
    content_encoding_btoa = 16,
    content_encoding_base85 = 17,
    content_encoding_c_data = 18,
    content_encoding_compressed_binary = 19,
    content_encoding_deflate_binary = 20,
    content_encoding_binary = 21
};
#define CONTENT_ENCODING_COUNT 22

typedef int8_t content_modes;
enum {
    content_mode_unknown = -1,
    content_mode_text = 0,
    content_mode_postscript = 1,
    content_mode_enriched = 2,
    content_mode_html = 3,
    content_mode_record = 4,
    content_mode_record_attribute = 5,
    content_mode_block = 6,
    content_mode_applesingle = 7,
    content_mode_appledouble = 8,
    content_mode_binhex = 9,
    content_mode_macbinary = 10,
    content_mode_pathworks = 11,
    content_mode_flowed = 12,
    content_mode_virusscan = 13
};
#define CONTENT_MODE_COUNT 14

typedef enum encdec_terminators {
    encdec_term_NONE = 0,
    encdec_term_CR = 1,
    encdec_term_LF = 2,
    encdec_term_CRLF = 3,
    encdec_term_UNIX = 4,
    encdec_term_TEXT = 5
} encdec_terminators;

/* The flag byte that goes with every line of a chunk list: 0 a complete
 * line, bit value 1 when no line break follows. */
typedef uint8_t da_flags;
#define DA_FLAG_NO_BREAK 1

#endif
