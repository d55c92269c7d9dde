/*
 * mode_binhex.cc - reading the binary BinHex 4.0 stream (conversions 6, 7,
 * 8, 13).
 *
 * Layout: name length (1), name, version 0 (1), type (4), creator (4),
 * Finder flags (2), data fork length (4), resource fork length (4), CRC of
 * all that (2); the data fork and its CRC (2); the resource fork and its
 * CRC (2); anything after is ignored.  A CRC is CRC-16 (polynomial 0x1021)
 * over the bytes followed by two zero bytes.  The text form (alphabet,
 * run-length coding, framing) is the X-BINHEX transfer encoding.
 *
 * Interface: mode_read_binhex, one step of the state machine.
 * Diagnostics: the truncation texts of each section, "Nonzero version byte
 * -- not BinHex", "Bad CRC value for BinHex preamble info ", "... data fork
 * ", "... resource fork " with the stored CRC, " expected " and the
 * computed CRC in hexadecimal.
 */
#include <cstring>

#include "mode_internal.h"

namespace vorl::mime {
namespace {

enum bh_state { bh_length, bh_name, bh_fixed, bh_data, bh_data_crc, bh_rsrc, bh_rsrc_crc, bh_end, bh_done };

const char *const bh_truncated[] = {
    "BinHex data ends before filename length", "BinHex data ends before filename ends",
    "BinHex data ends before fork lengths",    "Binhex data fork data truncated",
    "BinHex data fork CRC truncated",          "BinHex resource fork data truncated",
    "BinHex resource fork CRC truncated",
};

uint32_t &crc(mode_type *m)
{
    return reinterpret_cast<uint32_t &>(m->counts[10]);
}

/* The info record of the fixed part, and the output header. */
rp_replyval take_fixed(mode_type *m, mode_io &io, const unsigned char *f)
{
    if (f[0] != 0) return mode_fail(io, "Nonzero version byte -- not BinHex");
    uint32_t stored = get16(f + 19);
    uint32_t computed = hqx_crc_finish(calc_hqx_crc(m, reinterpret_cast<const char *>(f), 19, crc(m)));
    if (m->do_checksums && stored != computed)
        return mode_fail(io, "Bad CRC value for BinHex preamble info %X expected %X", stored, computed);
    unsigned char *info = mode_info(m);
    std::memset(info, 0, 128);
    std::memcpy(info + 65, f + 1, 8);
    info[73] = f[9];
    info[101] = f[10];
    m->counts[4] = int32_t(get32(f + 11));
    m->counts[5] = int32_t(get32(f + 15));
    m->counts[6] = 0;
    if (m->conversion != mode_bh_to_mb) {
        mode_hex4(&m->ftype_found, reinterpret_cast<const char *>(f + 1));
        mode_hex4(&m->fcreator_found, reinterpret_cast<const char *>(f + 5));
    }
    crc(m) = 0;
    left(m) = uint32_t(m->counts[4]);
    switch (m->conversion) {
    case mode_bh_to_as:
        return mode_write_applefile_header(m, io, magic_applesingle, false, true);
    case mode_bh_to_ad:
        return mode_write_applefile_header(m, io, magic_appledouble, false, false);
    case mode_bh_to_mb:
        return mode_write_macbinary_header(m, io);
    default:
        return 9;
    }
}

rp_replyval check_fork(mode_type *m, mode_io &io, const unsigned char *c, int fork)
{
    uint32_t stored = get16(c), computed = hqx_crc_finish(crc(m));
    crc(m) = 0;
    if (m->do_checksums && stored != computed)
        return mode_fail(io, "Bad CRC value for BinHex %s %X expected %X", fork == 0 ? "data fork" : "resource fork",
                         stored, computed);
    rp_replyval r = mode_fork_end(m, io, fork, m->counts[4 + fork]);
    left(m) = uint32_t(m->counts[5]);
    return r;
}

/* Acts on a complete section; returns the reply. */
rp_replyval take(mode_type *m, mode_io &io, bigvstring &b)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(b.body);
    switch (m->state) {
    case bh_length:
        crc(m) = calc_hqx_crc(m, b.body, 1, 0);
        left(m) = u[0];
        m->state = bh_name;
        return 9;
    case bh_name:
        crc(m) = calc_hqx_crc(m, b.body, b.length, crc(m));
        mode_set_name(m, b.body, b.length);
        m->state = bh_fixed;
        return 9;
    case bh_fixed:
        m->state = bh_data;
        return take_fixed(m, io, u);
    case bh_data:
    case bh_rsrc: {
        crc(m) = calc_hqx_crc(m, b.body, b.length, crc(m));
        left(m) -= uint32_t(b.length);
        bool final = left(m) == 0;
        rp_replyval r = b.length > 0 ? mode_fork_out(m, io, m->state == bh_data ? 0 : 1, &b, final) : 9;
        if (final) m->state++;
        return r;
    }
    default: {
        int fork = m->state == bh_data_crc ? 0 : 1;
        m->state++;
        return check_fork(m, io, u, fork);
    }
    }
}

int32_t need_of(mode_type *m)
{
    switch (m->state) {
    case bh_length: return 1;
    case bh_name: return int32_t(left(m));
    case bh_fixed: return 21;
    case bh_data_crc:
    case bh_rsrc_crc: return 2;
    default: return left(m) > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : int32_t(left(m));
    }
}

}

rp_replyval mode_read_binhex(mode_type *m, mode_io &io, bool at_end)
{
    for (;;) {
        if (m->state == bh_done) return mode_drain(m);
        if (m->state == bh_end) {
            m->state = bh_done;
            rp_replyval r = mode_output_end(m, io);
            if (r >= 128) return r;
            continue;
        }
        bigvstring &b = m->in_buffer[0];
        mode_section s = mode_want(m, 0, need_of(m), at_end, io, bh_truncated[m->state]);
        if (s != section_ready) return mode_not_ready(s);
        rp_replyval r = take(m, io, b);
        b.length = 0;
        if (r >= 128) return r;
    }
}

}
