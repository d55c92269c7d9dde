/*
 * encdec.h - the transfer-encoding engine: one run record, two directions.
 *
 * Every transfer encoding (the MIME ones and the older private forms:
 * uuencode, BinHex 4.0, btoa ...) is encoded and decoded a line at a time.
 * The caller keeps the whole state of a run in an encdec_type, starts it
 * with encdec_init, hands the data over in bigvstring pieces and receives
 * finished output lines through a line writer of its own.  Nothing is
 * allocated; runs may be suspended between calls and any number may
 * proceed side by side, each in its own record.
 *
 * Calling order: encdec_init once, any number of calls of one direction
 * with last false, then one call with last true.  A record is started
 * afresh with encdec_init before it serves another run.
 *
 * Decoding never fails (the result is always RP_OK); encoding fails only
 * when the line writer returns a reply value of 128 or more, which ends the
 * call at once with that value.  The one-call wrappers return RP_FCRT when
 * the result did not fit into the caller's string.
 */
#ifndef VORL_UTIL_ENCDEC_H
#define VORL_UTIL_ENCDEC_H

#include "vorl/util/encodings.h"
#include "vorl/util/types.h"

/* The state of one run.  The fields and their order are fixed; the spare
 * fields keep the record's size. */
typedef struct encdec_type {
    bigvstring buffer;         /* output line being assembled */
    vstring overflow;          /* input of an incomplete group, carried to the next call */
    vstring filename;          /* file name of the formats that carry one */
    bigvstringl *chain_first;  /* caller's overflow chain; the engine never touches it */
    bigvstringl *chain_last;
    int32_t maxlen;            /* longest output line handed over */
    int32_t first;             /* framing state; 2 after encdec_init */
    int32_t bufpos;            /* reserved */
    int32_t ck_count;          /* encoding: source bytes so far, terminators included */
    int32_t ck_sum;            /* btoa byte sum; BinHex run byte (-1 none) / last byte */
    int32_t exit_status;       /* reserved for the caller */
    uint32_t pid;              /* reserved for the caller */
    uint32_t ck_xor;           /* btoa: exclusive or of all bytes */
    uint32_t ck_rotate;        /* btoa: rotating checksum */
    uint32_t quoted;           /* decoding: inside a skipped "*" stretch */
    uint32_t finished;         /* the run has ended */
    uint32_t header_ops;       /* header use (encoded words) */
    uint32_t mailbox;          /* decoding: collect bytes in buffer without cutting lines */
    content_encodings encoding;
    int32_t terminator;        /* encdec_terminators of the unencoded side */
    int32_t encdec_dummy0;
    int32_t encdec_dumm1;
    vstring encdec_dummy2;
    vstring encdec_dummy3;
} encdec_type;

/* Receives one decoded line: line is the run's buffer (valid during the
 * call only), eol 1 when a line break ended it, 0 when it was cut at
 * maxlen or flushed at the end of the data.  The result is ignored. */
typedef void (*encdec_decode_writer)(void *context1, const bigvstring *line, int32_t eol);

/* Receives one encoded line: flags is a da_flags value, 0 for a complete
 * line, DA_FLAG_NO_BREAK for a piece of a longer line (identity encodings
 * only).  A result of 128 or more stops the run with that value. */
typedef rp_replyval (*encdec_encode_writer)(void *context1, const bigvstring *line,
                                            da_flags flags);

/* The context of the one-call wrappers' line writers. */
typedef struct encdec_one_context_record {
    boolean overflow;  /* set when the result did not fit */
    boolean boundary;  /* keep only MIME boundary characters */
    void *line_ptr;    /* bigvstring (encdec_one) or hugevstring (hugeencdec_one) */
} encdec_one_context_record;

VORL_BEGIN_DECLS

/* Flags of the characters that may stand in a MIME boundary other than
 * the blank: letters, digits and ' ( ) + _ , - . / : = ? are 1, all else 0. */
VORL_API extern const unsigned char bcharnospace[256];

/* Prepares encdec_data for one run and returns it.  set_maxlen positive or
 * 0 selects body use (the encoders use their own line lengths except the
 * identity and binary encodings; 0 or less there means 8191); negative
 * selects header use with lines of -set_maxlen (10 to 8192, rounded down
 * to the encoding's group).  set_filename (may be null) is kept only when
 * encoding. */
VORL_API encdec_type *encdec_init(encdec_type *encdec_data, boolean set_encode,
                                  content_encodings set_encoding,
                                  encdec_terminators set_terminator, int32_t set_maxlen,
                                  const vstring *set_filename);

/* Decodes one input line (without its line break for the line-oriented
 * encodings); quoted-printable cleans the line in place.  Always RP_OK. */
VORL_API rp_replyval decode_bigvstring(bigvstring *src, boolean last, void *context1,
                                       encdec_decode_writer writeline,
                                       encdec_type *encdec_data);

/* Encodes src; eol says a line break follows it in the source, last ends
 * the run.  RP_OK, or the first failing value of the writer. */
VORL_API rp_replyval encode_bigvstring(const bigvstring *src, boolean eol, boolean last,
                                       void *context1, encdec_encode_writer writeline,
                                       encdec_type *encdec_data);

/* Encodes or decodes everything of line after its first start characters
 * in one run (no terminator convention, lines of 80) and puts the result in
 * its place; boundary keeps only bcharnospace characters.  RP_FCRT when the
 * result was cut at the string's capacity, else the engine's result. */
VORL_API rp_replyval encdec_one(boolean set_encode, content_encodings encoding,
                                bigvstring *line, int32_t start, boolean boundary);
VORL_API rp_replyval hugeencdec_one(boolean set_encode, content_encodings encoding,
                                    hugevstring *line, int32_t start, boolean boundary);

/* The wrappers' line writers; context1 is an encdec_one_context_record.
 * writeline1 encodes (lines joined with nothing between them), writeline2
 * decodes (a CR LF after each line that ended at a line break, unless
 * boundary is set). */
VORL_API rp_replyval encdec_one_writeline1(void *context1, const bigvstring *line,
                                           da_flags flags);
VORL_API void encdec_one_writeline2(void *context1, const bigvstring *line, int32_t eol);
VORL_API rp_replyval hugeencdec_writeline1(void *context1, const bigvstring *line,
                                           da_flags flags);
VORL_API void hugeencdec_writeline2(void *context1, const bigvstring *line, int32_t eol);

VORL_END_DECLS

#endif
