/*
 * mode_write.cc - the output forms of a Macintosh file: the MacBinary
 * header, the BinHex header, the AppleFile header with its directory and
 * directly held entries, and the forks of a file read from MacBinary or
 * BinHex as each output form wants them.
 *
 * Layouts (all numbers big-endian):
 *   AppleFile: magic (4), version 0x00020000 (4), 16 zero bytes, entry
 *     count (2), entries of identifier, offset, length (4 each); directly
 *     held data from offset 98 (room for six entries), each entry's data
 *     rounded up to a multiple of 4: 3 name, 8 dates (create, modify from
 *     the file, backup and access unknown 0x80000000), 9 Finder info (32
 *     bytes, extension zero), then 1 data fork, 2 resource fork, 4 comment.
 *   MacBinary: the 128-byte header of the info record, 122 and 123 129,
 *     every section padded with zeros to a multiple of 128.
 *   BinHex: name length, name, version 0, type, creator, flags (2), data
 *     and resource lengths (4), CRC (2); each fork followed by its CRC.
 *
 * Interface: mode_write_*_header, mode_fork_out, mode_fork_end and
 * mode_output_end (see mode_internal.h).  Diagnostics: writer failures.
 */
#include <cstring>

#include "mode_internal.h"

namespace vorl::mime {
namespace {

int32_t pad4(uint32_t n)
{
    return int32_t((4 - n % 4) % 4);
}

int32_t pad128(uint32_t n)
{
    return int32_t((128 - n % 128) % 128);
}

/* Appends a directory entry at offset counts[14]; with direct, its data
 * lies in out_buffer there and the returned pointer addresses it. */
char *make_entry(mode_type *m, uint32_t entry_id, uint32_t entry_length, bool data_direct)
{
    char *e = m->out_buffer.body + 26 + 12 * m->counts[12];
    uint32_t offset = uint32_t(m->counts[14]);
    put32(e, entry_id);
    put32(e + 4, offset);
    put32(e + 8, entry_length);
    m->counts[12]++;
    uint32_t rounded = entry_length + uint32_t(pad4(entry_length));
    m->counts[14] = int32_t(offset + rounded);
    if (!data_direct) return nullptr;
    m->counts[13] += int32_t(rounded);
    return m->out_buffer.body + offset;
}

bool applefile_output(const mode_type *m)
{
    int c = m->conversion;
    return c == mode_mb_to_as || c == mode_mb_to_ad || c == mode_bh_to_as || c == mode_bh_to_ad;
}

bool double_output(const mode_type *m)
{
    return m->conversion == mode_mb_to_ad || m->conversion == mode_bh_to_ad;
}

}

rp_replyval mode_write_macbinary_header(mode_type *m, mode_io &io)
{
    unsigned char *h = mode_info(m);
    int32_t n = m->filename_found.length > 63 ? 63 : m->filename_found.length;
    h[0] = 0;
    h[1] = uint8_t(n);
    std::memset(h + 2, 0, 63);
    std::memcpy(h + 2, m->filename_found.body, n);
    h[74] = h[82] = 0;
    put32(h + 83, uint32_t(m->counts[4]));
    put32(h + 87, uint32_t(m->counts[5]));
    put16(h + 99, uint32_t(m->counts[6]));
    std::memset(h + 102, 0, 20);
    h[122] = h[123] = 129;
    std::memset(h + 124, 0, 4);
    return mode_emit_bytes(m, io, h, 128, 0, false);
}

rp_replyval mode_write_binhex_header(mode_type *m, mode_io &io)
{
    const unsigned char *h = mode_info(m);
    char *o = m->out_buffer.body;
    int32_t n = m->filename_found.length;
    o[0] = char(n);
    std::memcpy(o + 1, m->filename_found.body, n);
    char *f = o + 1 + n;
    f[0] = 0;
    std::memcpy(f + 1, h + 65, 8);
    f[9] = char(h[73]);
    f[10] = char(h[101]);
    put32(f + 11, uint32_t(m->counts[4]));
    put32(f + 15, uint32_t(m->counts[5]));
    uint32_t crc = hqx_crc_finish(calc_hqx_crc(m, o, n + 20, 0));
    put16(f + 19, crc);
    m->counts[9] = 0;
    return mode_emit_bytes(m, io, o, n + 22, 0, false);
}

rp_replyval mode_write_applefile_header(mode_type *m, mode_io &io, uint32_t magic, bool dates, bool data_entry)
{
    const unsigned char *h = mode_info(m);
    char *o = m->out_buffer.body;
    std::memset(o, 0, 400);
    put32(o, magic);
    put32(o + 4, 0x00020000u);
    m->counts[12] = 0;
    m->counts[13] = m->counts[14] = 98;
    if (int32_t n = m->filename_found.length; n > 0)
        std::memcpy(make_entry(m, 3, uint32_t(n), true), m->filename_found.body, n);
    if (dates) {
        char *d = make_entry(m, 8, 16, true);
        std::memcpy(d, h + 91, 8);
        put32(d + 8, mac_unknown_date);
        put32(d + 12, mac_unknown_date);
    }
    char *fi = make_entry(m, 9, 32, true);
    std::memcpy(fi, h + 65, 8);
    fi[8] = char(h[73]);
    fi[9] = char(h[101]);
    std::memcpy(fi + 10, h + 75, 6);
    if (data_entry && m->counts[4] > 0) make_entry(m, 1, uint32_t(m->counts[4]), false);
    if (m->counts[5] != 0) make_entry(m, 2, uint32_t(m->counts[5]), false);
    if (m->counts[6] != 0) make_entry(m, 4, uint32_t(m->counts[6]), false);
    put16(o + 24, uint32_t(m->counts[12]));
    m->out_buffer.length = m->counts[13];
    return mode_emit(m, io, &m->out_buffer, 0, false);
}

rp_replyval mode_fork_out(mode_type *m, mode_io &io, int fork, const bigvstring *block, bool final)
{
    int c = m->conversion;
    if (c == mode_mb_to_block || c == mode_bh_to_block) return fork == 0 ? mode_emit(m, io, block, 0, false) : 9;
    if (c == mode_mb_to_bh) {
        if (fork == 2) return 9;
        m->counts[9] = int32_t(calc_hqx_crc(m, block->body, block->length, uint32_t(m->counts[9])));
        return mode_emit(m, io, block, 0, false);
    }
    if (fork == 0 && double_output(m)) return mode_emit(m, io, block, 1, final);
    return mode_emit(m, io, block, 0, false);
}

rp_replyval mode_fork_end(mode_type *m, mode_io &io, int fork, int32_t length)
{
    int c = m->conversion;
    if (c == mode_mb_to_bh) {
        if (fork == 2) return 9;
        char crc[2];
        put16(crc, hqx_crc_finish(uint32_t(m->counts[9])));
        m->counts[9] = 0;
        return mode_emit_bytes(m, io, crc, 2, 0, false);
    }
    if (c == mode_bh_to_mb) return mode_emit_zeros(m, io, pad128(uint32_t(length)), 0);
    if (!applefile_output(m)) return 9;
    if (fork == 0 && double_output(m))
        return length == 0 ? mode_emit_bytes(m, io, nullptr, 0, 1, true) : 9;
    return mode_emit_zeros(m, io, pad4(uint32_t(length)), 0);
}

rp_replyval mode_output_end(mode_type *m, mode_io &io)
{
    return mode_emit_bytes(m, io, nullptr, 0, 0, true);
}

/* The forks and comment held in chains 0 to 2, as MacBinary (padded to
 * 128), BinHex (each fork with its CRC) or bare data. */
rp_replyval mode_write_chains(mode_type *m, mode_io &io, int form)
{
    int chains = form == 0 ? 3 : form == 1 ? 2 : 1;
    for (int k = 0; k < chains; k++) {
        int32_t length = mode_chain_length(m, k);
        uint32_t crc = 0;
        rp_replyval r = mode_chain_write(m, io, k, 0, form == 1 ? &crc : nullptr);
        if (r >= 128) return r;
        if (form == 0) r = mode_emit_zeros(m, io, pad128(uint32_t(length)), 0);
        if (form == 1) {
            char c[2];
            put16(c, hqx_crc_finish(crc));
            r = mode_emit_bytes(m, io, c, 2, 0, false);
        }
        if (r >= 128) return r;
    }
    return 9;
}

}
