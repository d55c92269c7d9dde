/*
 * map.h - conversion maps between the character sets of the database.
 *
 * A ch_map converts byte strings from one charset (by index) into another.
 * ch_build_map prepares it for a pair; ch_apply_map converts with it any
 * number of times; ch_dispose_map releases what it owns (the region maps
 * of an ISO 2022 map) and leaves the identity converter.  The record is
 * the caller's: ch_init_map makes a fresh one (no pair: srccs and dstcs
 * -1, identity); a caller disposes a map before building a new one into
 * it.
 *
 * The converter follows the pair of charset kinds (the charset's special
 * value): 0 ordinary single-byte; 5, 6, 7 UTF-8; 1 Shift_JIS, 2 ISO-2022-JP,
 * 11 EUC-JP, 3 EUC-KR, 4 ISO-2022-KR; 8 identity only; 9, 10 ISO 2022.
 * Between single-byte sets (and from a single-byte set with private-use
 * characters to UTF-8) the map is a state table of 4,001 states: 0 to 255
 * the initial table indexed by input byte, 256 its end-of-input entry,
 * lookahead table t at t x 257 to t x 257 + 256, spare states taken
 * downward from 4000; tables and spare states never meet.  From UTF-8 to a
 * single-byte set states 0 to 255 are buckets by the low byte of a code
 * point.
 *
 * ch_build_map returns 9, or 201 with the text in reason and the identity
 * converter: "illegal source character set", "illegal destination
 * character set", "unable to build map between these two charsets", "not
 * enough spare states to build mapping" (alone, or followed by
 * " (do_result)", " (do_sub 1)", " (do_sub 2)", " (do_subu 1)" or
 * " (do_subu 2)"), and for ISO 2022 " - in recursive ch_build_map call"
 * appended to the text of the failing build of its G0 map.
 *
 * ch_apply_map never fails: output beyond dstmax_ is dropped without
 * notice; a negative dstmax_ means its absolute value and restarts an
 * ISO 2022 decoder.  A character the destination lacks comes out spelled
 * with the destination's characters (its mnemonic, or "&XXXX&").  An
 * ISO 2022 map keeps its designations, invocations and an escape sequence
 * or single shift cut by the end of the input from call to call, so text
 * fed in pieces converts as one stream; one map serves one stream in one
 * thread.  Building reads only the loaded database, so
 * any thread may build and apply maps of its own after ch_init.
 */
#ifndef VORL_CHARSET_MAP_H
#define VORL_CHARSET_MAP_H

#include "vorl/base.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

/* States of a table-driven map. */
#define CH_TRANS_STATES 4001
#define CH_TRANS_TABLE_STATES 257
/* Bits of csflags. */
#define CH_FLAG_LETTER_ONLY 1   /* an unconvertible letter+mark mnemonic is written as the letter */
#define CH_FLAG_ISO2022_RESTART 2 /* the ISO 2022 decoder restarts on every call */
/* The ISO 2022 decoder's pending run and work buffer. */
#define CH_ISO2022_RUN 10240

typedef enum ch_converters {
    ch_use_identity = 0,
    ch_use_restricted_identity = 1,
    ch_use_trans_map = 2,
    ch_use_utf8_trans_map = 3,
    ch_use_unicode_table = 4,
    ch_use_kanji_jis_to_dec = 5,
    ch_use_kanji_dec_to_jis = 6,
    ch_use_hangul_2022_to_dec = 7,
    ch_use_hangul_dec_to_2022 = 8,
    ch_use_iso_2022_map = 9,
    ch_use_kanji_dec_to_euc = 10,
    ch_use_kanji_euc_to_dec = 11
} ch_converters;

/* Operations of a state.  Emit appends to the output; switch table makes
 * the next input index that table; re-read reads the same input again
 * after this one (unless a re-read was already asked during this input);
 * cancel withdraws a re-read asked during this input. */
typedef enum ch_op {
    ch_op_out1 = 0,          /* emit 1 byte */
    ch_op_out1_pop = 1,      /* emit 1 byte; cancel */
    ch_op_out1_base = 2,     /* emit 1 byte; switch to the operand table */
    ch_op_out1_base_pop = 3, /* emit 1 byte; switch table; cancel */
    ch_op_base = 4,          /* switch table */
    ch_op_base_pop = 5,      /* switch table; cancel */
    ch_op_base_push = 6,     /* switch table; re-read */
    ch_op_out1_cont = 7,     /* emit 1 byte; go on at state + offset without input */
    ch_op_cont = 8,          /* go on at state + offset */
    ch_op_cont_pop = 9,      /* go on at state + offset; cancel */
    ch_op_cont_push = 10,    /* go on at state + offset; re-read */
    ch_op_out2 = 11,
    ch_op_out2_pop = 12,
    ch_op_out2_base = 13,
    ch_op_out2_base_pop = 14,
    ch_op_out2_cont = 15,    /* emit 2 bytes; go on at state + offset */
    ch_op_out3 = 16,
    ch_op_out3_pop = 17,
    ch_op_out3_base = 18,    /* emit 3 bytes; switch to table 0 */
    ch_op_out3_base_pop = 19,
    ch_op_out3_cont = 20,    /* emit 3 bytes; go on at the next lower state */
    ch_op_outu1 = 21,        /* emit the UTF-8 form of a 16-bit value */
    ch_op_outu1_pop = 22,
    ch_op_outu1_base = 23,
    ch_op_outu1_base_pop = 24,
    ch_op_check_value = 25,  /* go on at if_true when the input value equals value, else at if_false */
    ch_op_pop = 26,          /* cancel */
    ch_op_out_name = 27,     /* emit the input character's name */
    ch_op_nop = 28
} ch_op;

/* One state: an operation and an 8-byte operand read by the operation. */
typedef struct ch_trans {
    int32_t op; /* a ch_op */
    union {
        struct { uint8_t c; uint8_t pad; uint16_t table; } o1;   /* out1 (+ table), base */
        struct { uint8_t c; uint8_t pad; int16_t offset; } o1c;  /* out1_cont, cont */
        struct { uint8_t c[2]; uint8_t table; int8_t offset; } o2;
        struct { uint8_t c[3]; } o3;
        struct { uint16_t value; uint16_t table; } u1;           /* outu1 */
        struct { uint32_t value; uint16_t if_true; uint16_t if_false; } check;
    } un;
} ch_trans;

typedef enum ch_regions { ch_g0 = 0, ch_g1 = 1, ch_g2 = 2, ch_g3 = 3 } ch_regions;

struct ch_map;

/* The designations of an ISO 2022 map, kept from call to call. */
typedef struct ch_iso2022_state {
    int32_t regions[4];          /* charset index designated to G0..G3, -1 none */
    struct ch_map *maps[4];      /* each region's set to the destination, owned, null until needed */
    boolean highset[4];          /* the region's set has more than 128 positions */
    int32_t leftset, rightset;   /* ch_regions invoked into GL and GR */
    uint8_t irfound[125];        /* ISO-IR numbers designated: bit n in byte n/8, bit 7 - n%8 */
    /* An escape sequence or single shift that a call's input ended inside,
     * finished by the next call (all 0 on a fresh map). */
    int32_t escstate;            /* 0 normal, 1 after ESC, 2 after ESC and an intermediate byte */
    int32_t escregion;           /* the ch_regions that the pending designation names */
    int32_t escintermediate;     /* its intermediate byte */
    int32_t singleshift;         /* 0 none, else ch_g2 or ch_g3 for the next character */
} ch_iso2022_state;

typedef struct ch_map {
    int32_t srccs, dstcs; /* the pair; -1 none */
    uint32_t csflags;     /* CH_FLAG_ bits */
    boolean out8bit;      /* the output may hold bytes of 128 or more */
    vstring reason;       /* the failure text of the last build */
    int32_t converter;    /* a ch_converters */
    union {
        ch_trans trans[CH_TRANS_STATES];
        struct {
            bigvstring bigsrc, bigdst;
        } work;
        ch_iso2022_state iso2022;
    } un;
} ch_map;

/* Writes one line of an encoding vector (flags 0); 128 or more stops. */
typedef rp_replyval (*ch_write_line_routine)(void *context1, const bigvstring *line, int32_t flags);

VORL_BEGIN_DECLS

/* A fresh map: no pair, identity, csflags 0, empty reason, no region maps. */
VORL_API void ch_init_map(ch_map *map_);
VORL_API rp_replyval ch_build_map(int32_t src_index_, int32_t dst_index_, ch_map *map_, uint32_t flags_);
VORL_API void ch_apply_map(const char *srcadr, int32_t srclength, char *dstadr, int32_t *dstlength_,
                           int32_t dstmax_, ch_map *map);
/* ch_apply_map from src into dst with room 8,192. */
VORL_API void ch_bigapply_map(const bigvstring *src, bigvstring *dst, ch_map *map);
VORL_API void ch_dispose_map(ch_map *map);
/* Writes the PostScript encoding vector of a charset, one line per code
 * 0 to 255: "NAME CODE /glyph put"; 9, or the first bad reply of write_line. */
VORL_API rp_replyval ch_build_encoding_vector(int32_t src_index, const vstring *encoding_name, void *context1,
                                              ch_write_line_routine write_line);

/* The Japanese and Korean byte converters: output appended while its length
 * is below the room; they never fail. */
VORL_API void ch_jis_to_kanji_dec(const char *instradr, int32_t instrlength, char *outstradr,
                                  int32_t *outstrlength_, int32_t outstrmax_);
VORL_API void ch_kanji_dec_to_jis(const char *instradr, int32_t instrlength, char *outstradr,
                                  int32_t *outstrlength_, int32_t outstrmax_);
VORL_API void ch_kanji_euc_to_dec(const char *instradr, int32_t instrlength, char *outstradr,
                                  int32_t *outstrlength_, int32_t outstrmax_);
VORL_API void ch_kanji_dec_to_euc(const char *instradr, int32_t instrlength, char *outstradr,
                                  int32_t *outstrlength_, int32_t outstrmax_);
VORL_API void ch_hangul_2022_to_dec(const char *instradr, int32_t instrlength, char *outstradr,
                                    int32_t *outstrlength_, int32_t outstrmax_);
VORL_API void ch_hangul_dec_to_2022(const char *instradr, int32_t instrlength, char *outstradr,
                                    int32_t *outstrlength_, int32_t outstrmax_);
/* One JIS X 0208 row and cell (0x21..0x7E each) to a Shift_JIS pair, in
 * place, and back. */
VORL_API void jis2sjis(unsigned char *c1, unsigned char *c2);
VORL_API void sjis2jis(unsigned char *c1, unsigned char *c2);

VORL_END_DECLS

#endif
