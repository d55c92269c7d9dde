/*
 * mode.h - the content-mode engine: one MIME part's body turned from one
 * content mode into another while it streams (Macintosh files between
 * AppleSingle, AppleDouble, MacBinary, BinHex and bare data with type and
 * creator; long-line text filled into paragraphs), with an optional
 * virus-scan pass over the data fork.
 *
 * The engine knows nothing of MIME: it takes blocks of bytes on input
 * stream 0 (and, for AppleDouble input, the data fork on stream 1) and
 * hands blocks of bytes to the caller's writer on output stream 0 (and,
 * for AppleDouble output, the data fork on stream 1).  BinHex is handled
 * in its binary form; the text form is the X-BINHEX transfer encoding of
 * vorl/util/encdec.h.
 *
 * Calling protocol: mode_init (a record that has never been set up must
 * be all zero bytes first); mode_filename for BLOCK input; mode_code for
 * every block of each input stream, each stream ending with a block marked
 * last; mode_end.  mode_init releases whatever an earlier set-up or a
 * failed conversion left in the record before clearing it.
 *
 * Failures are reply values: 9 success; 201 a pair outside the table, a
 * call out of protocol or a format error (mode_code sets reason); any
 * failure value of the writer is returned unchanged.
 */
#ifndef VORL_MIME_MODE_H
#define VORL_MIME_MODE_H

#include "vorl/util/encodings.h"
#include "vorl/util/types.h"

#include "vorl/mime/mode_text.h"

VORL_BEGIN_DECLS

/* The conversion codes that mode_init sets for its pairs. */
enum {
    mode_as_to_mb = 0,
    mode_ad_to_mb = 1,
    mode_mb_to_as = 2,
    mode_mb_to_ad = 3,
    mode_as_to_bh = 4,
    mode_ad_to_bh = 5,
    mode_bh_to_as = 6,
    mode_bh_to_ad = 7,
    mode_bh_to_mb = 8,
    mode_mb_to_bh = 9,
    mode_as_to_block = 10,
    mode_ad_to_block = 11,
    mode_mb_to_block = 12,
    mode_bh_to_block = 13,
    mode_block_to_mb = 16,
    mode_block_to_bh = 17,
    mode_as_to_ad = 20,
    mode_record_to_text = 21
};

/* The AppleFile magics and the versions accepted (the first is written). */
#define magic_applesingle 0x00051600u
#define magic_appledouble 0x00051607u
#define mac_unknown_date 0x80000000u

/* The name, type and creator of BLOCK input, kept in the body of input
 * buffer 2. */
typedef struct mode_stuff {
    vstring filename;
    char ftype[4];
    char fcreator[4];
} mode_stuff;

/* The scan pass's block. */
typedef struct mode_block_buffer {
    int32_t length;
    char body[8192];
} mode_block_buffer;

/* The writer: block is the bytes to deliver on out_stream (0 the main or
 * header stream, 1 the data fork of AppleDouble output); out_last marks the
 * stream's last block.  128 and above is a failure, returned by mode_code. */
typedef rp_replyval (*mode_write_routine)(void *context1, const bigvstring *block, int32_t out_stream,
                                          boolean out_last, vstring *reason);

/* The state of one content-mode conversion, owned by its caller. */
typedef struct mode_type {
    bigvstring in_buffer[3];        /* streams 0 and 1; body of 2: mode_stuff or the file's info */
    bigvstring out_buffer;          /* the output block being built */
    int32_t required[2];            /* bytes each input stream must still collect */
    int32_t state;
    int32_t allowed;                /* highest input stream accepted */
    int32_t vscan_stream;
    int32_t reserved1[2];           /* [0]: set-up mark, so a later set-up releases first */
    int32_t counts[16];             /* per conversion; [12]-[14] the AppleFile writer's */
    bigvstringl *chains_first[12];  /* 0 data fork, 1 resource fork, 2 comment */
    bigvstringl *chains_last[12];
    bigvstringl *buffer_first;      /* held output blocks; index non-null: last block */
    bigvstringl *buffer_last;
    mode_group *group_first;
    mode_group *group_last;
    mode_text_info *text_info;
    shortvstring ftype_found;       /* 8 upper-case hexadecimal digits */
    shortvstring fcreator_found;
    vstring filename_found;
    vstring vscan_call;
    vstring vscan_infile;
    vstring vscan_outfile;
    vstring reserved_vstring[3];    /* [0]: the scan pass's private directory */
    void *reserved_pointer[2];
    int32_t conversion;
    int32_t vscan_state;
    boolean ordered_output;
    boolean do_checksums;
    boolean mode_debug;
    int32_t reserved2[2];
    mode_block_buffer block_buffer;
    int32_t fd;
} mode_type;

/* Sets the record up for the pair: 9 when the pair converts, 201 when not.
 * vscan above 0 asks for the scan pass with the command vcall (may be
 * null when vscan is 0). */
VORL_API rp_replyval mode_init(mode_type *mode_data, content_modes in_mode, content_modes out_mode,
                               int32_t vscan, const vstring *vcall);

/* The name, type and creator of BLOCK input (codes 16 and 17 only, else
 * 201): a type or creator of 4 characters is its bytes, of 8 characters
 * eight hexadecimal digits, any other length four blanks. */
VORL_API rp_replyval mode_filename(mode_type *mode_data, const vstring *base, const vstring *ftype,
                                   const vstring *fcreator);

/* Returns every chain and the formatter's state; the record stays. */
VORL_API void mode_end(mode_type *mode_data);

/* Takes one block of input stream in_stream (in_last: the stream's last
 * block); output goes to write_data with context1. */
VORL_API rp_replyval mode_code(const bigvstring *in_data, int32_t in_stream, boolean in_last, void *context1,
                               mode_write_routine write_data, mode_type *mode_data, vstring *reason);

/* A dump line writer: the line and a line feed to the debug output. */
VORL_API rp_replyval mode_code_debug_output(void *ocontext, const bigvstring *line);

VORL_END_DECLS

#endif
