/*
 * encoded_words.h - RFC 2047 encoded words, with RFC 2231 language
 * suffixes: encoding header text into them and decoding them back,
 * optionally converting words of other character sets.
 *
 * An encoded word is "=?" charset ["*" language] "?" B|Q "?" text "?=";
 * words the encoder writes in a row are separated by one blank.  B or Q is
 * chosen once per run: B for a set of special kind 2, else B when more
 * than a third of the run's bytes are controls, 8-bit bytes or one of
 * ' = ? _ [ ] . " \ : ; , @ < > ( ).  A word is closed once its count
 * reaches 64 where ch_break_ok allows a break; a B word is counted by its
 * encoded length, so no word passes 75 characters but an unbreakable
 * multi-byte character.
 *
 * Decoding replaces each well-formed word whose set is one of the two
 * named sets by its decoded bytes and joins adjacent words without the
 * white space between them; a word ends only at "?=", and a word that is
 * malformed, in another set or decodes to nothing stays as written.
 * Decoded text never holds CR, LF or NUL: each becomes a blank.
 *
 * Nothing here reports failure; short forms are cut silently at 252
 * characters, long forms continue in overflow chains.
 */
#ifndef VORL_HEADER_ENCODED_WORDS_H
#define VORL_HEADER_ENCODED_WORDS_H

#include "vorl/charset/map.h"
#include "vorl/util/types.h"

/* The state of one long decode with conversion. */
typedef struct he_decode_context {
    ch_map **map;         /* the caller's conversion map */
    bigvstring *bigtmpv2; /* the decoded bytes of one word */
    int flags;
    boolean do_reset;     /* the map was just built: the next apply restarts it */
} he_decode_context;

/* Flags of he_decode_bigvstring: convert words of other sets into the
 * first named set. */
#define HE_DECODE_CONVERT 1

VORL_BEGIN_DECLS

/* Encodes src in the named set (with "*" language when languagename_ is
 * not empty) into dst: asciibase false, the whole text as one run of
 * encoded words; true, word by word (plain words stay plain).  src and dst
 * may be the same string. */
VORL_API void he_encode_vstring(const vstring *src, vstring *dst, const vstring *charsetname_,
                                const vstring *languagename_, boolean asciibase);
/* The same for a long text with overflow chain, no language; with
 * asciibase and commentonly only the insides of comments are encoded and
 * 8-bit bytes outside them become "*".  The result goes to dst and a new
 * chain in *dstl (a chain already there is freed first). */
VORL_API void he_encode_bigvstring(const bigvstring *src, const bigvstringl *srcl, bigvstring *dst,
                                   bigvstringl **dstl, const vstring *charsetname_, boolean asciibase,
                                   boolean commentonly);
/* Decodes the words of src in either named set into dst (cut at 252);
 * dst is a copy of src when nothing decoded.  src and dst may be the same
 * string. */
VORL_API void he_decode_vstring(const vstring *src, vstring *dst, const vstring *charset_name_1,
                                const vstring *charset_name_2);
/* Decodes a long text.  *copied_ in: true makes dst receive the whole text
 * even when nothing decodes; out: true when dst and *dstl hold the result
 * (the old chain in *dstl freed), false when they are untouched and the
 * source stands.  flags_ HE_DECODE_CONVERT converts words of other sets
 * into charset_name_1_ through *map_ (built on first need, rebuilt when
 * the pair changes, owned by the caller: ch_dispose_map and free). */
VORL_API void he_decode_bigvstring(const bigvstring *src_, const bigvstringl *srcl_, bigvstring *dst,
                                   bigvstringl **dstl, const vstring *charset_name_1_,
                                   const vstring *charset_name_2_, boolean *copied_, int flags_,
                                   ch_map **map_);

VORL_END_DECLS

#endif
