/*
 * mode_internal.h - what the content-mode engine's modules share: the
 * writer context of one mode_code call, section reading, ordered output,
 * the held chains, the BinHex CRC and the file's info record.
 *
 * The file's info, whatever the input, is kept as a 128-byte MacBinary
 * header in the body of input buffer 2 (name length and name, type and
 * creator at 65, Finder flags high at 73 and low at 101, location and
 * folder at 75, fork lengths at 83 and 87, dates at 91, comment length at
 * 99); the name itself travels in filename_found.  The writers of every
 * output form read that record.
 */
#ifndef VORL_MIME_MODE_INTERNAL_H
#define VORL_MIME_MODE_INTERNAL_H

#include "vorl/mime/mode.h"

namespace vorl::mime {

/* One mode_code call's writer and failure text. */
struct mode_io {
    void *context1;
    mode_write_routine write;
    vstring *reason;
};

/* A section of need bytes on stream s: ready (the buffer holds them),
 * waiting (required set), or failed (at the end, reason := trunc). */
enum mode_section { section_ready, section_wait, section_fail };
mode_section mode_want(mode_type *m, int s, int32_t need, bool at_end, mode_io &io, const char *trunc);

/* 201 with reason := the text. */
rp_replyval mode_fail(mode_io &io, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Writes a block on a stream, holding data-fork blocks while ordered output
 * applies; the header stream's last block releases the held ones. */
rp_replyval mode_emit(mode_type *m, mode_io &io, const bigvstring *block, int stream, bool last);
/* Writes n bytes (at most 8192) through out_buffer. */
rp_replyval mode_emit_bytes(mode_type *m, mode_io &io, const void *data, int32_t n, int stream, bool last);
/* Writes n zero bytes in blocks. */
rp_replyval mode_emit_zeros(mode_type *m, mode_io &io, int32_t n, int stream);

/* The held chains. */
void mode_chain_add(mode_type *m, int chain, const char *data, int32_t n);
int32_t mode_chain_length(const mode_type *m, int chain);
/* Writes the chain on a stream (with crc: updates *crc) and returns it. */
rp_replyval mode_chain_write(mode_type *m, mode_io &io, int chain, int stream, uint32_t *crc);
void mode_chains_release(mode_type *m);

/* The BinHex CRC (CRC-16, polynomial 0x1021) of n bytes from seed; with
 * m's mode_debug it writes its debug lines.  hqx_crc_finish adds the two
 * zero bytes that make the stored value. */
uint32_t calc_hqx_crc(const mode_type *m, const char *data, int32_t n, uint32_t seed);
uint32_t hqx_crc_finish(uint32_t crc);

/* Byte-order helpers over file order (big-endian). */
// The bytes a section still has to deliver (counts[0], as unsigned).
inline uint32_t &left(mode_type *m) { return reinterpret_cast<uint32_t &>(m->counts[0]); }

inline uint32_t get32(const void *p)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline uint32_t get16(const void *p)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return (uint32_t(b[0]) << 8) | b[1];
}
inline void put32(void *p, uint32_t v)
{
    unsigned char *b = static_cast<unsigned char *>(p);
    b[0] = v >> 24, b[1] = v >> 16, b[2] = v >> 8, b[3] = v;
}
inline void put16(void *p, uint32_t v)
{
    unsigned char *b = static_cast<unsigned char *>(p);
    b[0] = v >> 8, b[1] = v;
}
/* The eight upper-case hexadecimal digits of four bytes in file order. */
void mode_hex4(shortvstring *out, const char *bytes);

/* The file's info (a MacBinary header) in input buffer 2. */
inline unsigned char *mode_info(mode_type *m)
{
    return reinterpret_cast<unsigned char *>(m->in_buffer[2].body);
}
/* Sets the name in filename_found (cut at 252). */
void mode_set_name(mode_type *m, const char *name, int32_t n);

/* Writers of the output headers from the info record. */
rp_replyval mode_write_macbinary_header(mode_type *m, mode_io &io);
rp_replyval mode_write_binhex_header(mode_type *m, mode_io &io);
rp_replyval mode_write_applefile_header(mode_type *m, mode_io &io, uint32_t magic, bool dates, bool data_entry);

/* The state machines: one section step of stream s. */
rp_replyval mode_read_applefile(mode_type *m, mode_io &io, int s, bool at_end);
rp_replyval mode_read_applesingle_copy(mode_type *m, mode_io &io, bool at_end);
rp_replyval mode_read_macbinary(mode_type *m, mode_io &io, bool at_end);
rp_replyval mode_read_binhex(mode_type *m, mode_io &io, bool at_end);
rp_replyval mode_read_block(mode_type *m, mode_io &io, bool at_end);
rp_replyval mode_read_record(mode_type *m, mode_io &io, bool at_end);

/* The output form of forks read from MacBinary or BinHex input. */
rp_replyval mode_fork_out(mode_type *m, mode_io &io, int fork, const bigvstring *block, bool final);
rp_replyval mode_fork_end(mode_type *m, mode_io &io, int fork, int32_t length);
rp_replyval mode_output_end(mode_type *m, mode_io &io);
/* Chains 0 to 2 as MacBinary sections (form 0), BinHex forks (1) or the
 * bare data fork (2). */
rp_replyval mode_write_chains(mode_type *m, mode_io &io, int form);

/* The next piece (at most 8192 bytes) of a section of which left bytes are
 * still to come, in input buffer 0. */
mode_section mode_piece(mode_type *m, uint32_t left, bool at_end, mode_io &io, const char *trunc);
/* The reply of a section that is not ready. */
inline rp_replyval mode_not_ready(mode_section s)
{
    return s == section_fail ? 201 : 9;
}
/* Discards stream 0 after the last section. */
rp_replyval mode_drain(mode_type *m);

/* The scan pass: before the driving loop; *taken when it took the block. */
rp_replyval mode_scan_block(mode_type *m, mode_io &io, const bigvstring *in, int s, bool last, bool *taken);
/* Reads the next piece of the scanned file into block_buffer; *at_end at its end. */
rp_replyval mode_scan_fill(mode_type *m, mode_io &io, int s, bool *at_end);
void mode_scan_setup(mode_type *m);
/* An output block of the scanned stream (state 4). */
rp_replyval mode_scan_output(mode_type *m, mode_io &io, const bigvstring *block, bool last);
void mode_scan_cleanup(mode_type *m);

}

#endif
