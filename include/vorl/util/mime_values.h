/*
 * mime_values.h - the values of the MIME header fields Content-Type,
 * Content-Disposition and Content-Transfer-Encoding, and conversion modes.
 *
 * get_content_type and get_content_disposition parse a header value (a
 * bigvstring continued by an overflow chain of bigvstringl nodes) into a
 * word (type and subtype, or the disposition) and a parameter list of
 * option records.  Comments, quoted strings and backslash pairs are
 * honoured; unbalanced quotes or comments run to the end of the value;
 * characters the grammar drops are lost without notice.  The parameters of
 * one value are put at the head of the list in reverse order of
 * appearance, ahead of the records it held; their values share one chain
 * of 8,192-character nodes packed as option lists pack theirs, so
 * dispose_options frees them.  Names are cut at 80 characters, type,
 * subtype and disposition at 252.  RFC 2231 sections (title*0*, title*1)
 * stay separate parameters with their names and texts as written; their
 * charset and language parts are not split off (charset and language
 * slices empty, optpart -1).
 *
 * put_content_type and put_content_disposition write such a value back:
 * "type/subtype; name=value; ..." with words, names and values quoted
 * where they hold a character of please_quote_me (values also when empty).
 * Output beyond 8,192 characters goes into a new overflow chain returned in
 * *overfirst, which is set without being read.  A written value never
 * carries a CR, LF or NUL: a type, subtype or disposition holding one makes
 * the whole value empty, and a parameter whose name or written value holds
 * one is left out.
 *
 * get_content_encoding and get_content_mode map a transfer-encoding name
 * or a conversion-mode name (with its record separator) to its number;
 * only the first (length mod 256) characters are read and a length word of
 * 256 or more allows abbreviations.  Unknown names give -1; an empty
 * transfer encoding gives 0 (NONE).  The put_ forms write the keyword of a
 * number, or an empty string for a number outside the tables.
 *
 * Nothing here fails or reports; every routine is safe on any text.
 */
#ifndef VORL_UTIL_MIME_VALUES_H
#define VORL_UTIL_MIME_VALUES_H

#include "vorl/util/encodings.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

/* Entries of the reading tables; the value tables have one more, entry 0
 * answering a name that is not found. */
#define SEARCH_CONTENT_ENCODING_COUNT 46
#define SEARCH_CONTENT_MODE_COUNT 19

/* The record-separator kind in the second byte of value_content_mode. */
#define CONTENT_MODE_SEPARATOR_TEXT 0 /* from the text after the "/" */
#define CONTENT_MODE_SEPARATOR_CR 1
#define CONTENT_MODE_SEPARATOR_CRLF 2
#define CONTENT_MODE_SEPARATOR_LF 3

VORL_BEGIN_DECLS

/* Nonzero for the characters that force quotes: tab, space, "@" and
 * ( ) < > , ; : \ " / [ ] ? = */
VORL_API extern const unsigned char please_quote_me[256];

/* Keyword tables (entry length word: name length + 256 * shortest accepted
 * abbreviation, 0 for full name only; body blank-filled).  The text_
 * tables are indexed by number and hold the written names; the search_
 * tables are sorted for binary search, entries numbered from 1; the value_
 * tables give the number of each search entry, -1 at entry 0.
 * value_content_mode holds the mode in its low byte and the separator kind
 * in the second byte. */
VORL_API extern const shortvstring text_content_encoding[CONTENT_ENCODING_COUNT];
VORL_API extern const shortvstring search_content_encoding[SEARCH_CONTENT_ENCODING_COUNT];
VORL_API extern const content_encodings value_content_encoding[SEARCH_CONTENT_ENCODING_COUNT + 1];
VORL_API extern const shortvstring text_content_mode[CONTENT_MODE_COUNT];
VORL_API extern const shortvstring search_content_mode[SEARCH_CONTENT_MODE_COUNT];
VORL_API extern const int32_t value_content_mode[SEARCH_CONTENT_MODE_COUNT + 1];

/* Parses a Content-Type value (line, then the nodes of over, which may be
 * null).  ctype and csubtype are emptied first; the parameters are added
 * at the head of *cparameters. */
VORL_API void get_content_type(const bigvstring *line, const bigvstringl *over, vstring *ctype,
                               vstring *csubtype, option **cparameters);
/* Writes ctype (shortened in place to 64), "/" and csubtype (shortened in
 * place to 128; left out when empty) and "; name=value" for each record of
 * cparameters with a name, in list order.  A value is written with at most
 * its first 10,240 characters, of which a NAME parameter keeps only the
 * last 128.  An empty ctype writes nothing. */
VORL_API void put_content_type(vstring *ctype, vstring *csubtype, const option *cparameters,
                               bigvstring *line, bigvstringl **overfirst);

/* The same for Content-Disposition: one word (shortened in place to 64 when
 * written) and parameters; FILENAME is the parameter cut to its last 128. */
VORL_API void get_content_disposition(const bigvstring *line, const bigvstringl *over,
                                      vstring *cdisposition, option **cdparameters);
VORL_API void put_content_disposition(vstring *cdisposition, const option *cdparameters,
                                      bigvstring *line, bigvstringl **overfirst);

/* The number of a Content-Transfer-Encoding value: comments and blanks
 * removed, "_" read as "-", one pair of enclosing double quotes taken off.
 * line is not changed. */
VORL_API content_encodings get_content_encoding(const bigvstring *line);
/* line := the keyword of encoding (0 to 21), else empty. */
VORL_API void put_content_encoding(bigvstring *line, int32_t encoding);

/* The number of a conversion-mode value such as RECORD/\015\012 and its
 * record separator (emptied for an unknown mode).  line is rewritten in
 * place: cut to its low byte, comments removed, blanks compressed, "_"
 * turned into "-" up to the first "/".  In the separator text \n \r \f \t
 * (either case) stand for LF, CR, form feed and tab, a backslash and one
 * to three octal digits for that byte (three taken modulo 256); a
 * backslash before any other character stands for that character. */
VORL_API content_modes get_content_mode(vstring *line, vstring *separator);
/* line := the keyword of mode (0 to 13), then "/" and the separator when it
 * is not empty, written with \t \n \f \r, letters and digits as they are
 * and every other byte as a backslash and three octal digits; empty for
 * any other mode. */
VORL_API void put_content_mode(vstring *line, int32_t mode, const vstring *separator);

VORL_END_DECLS

#endif
