/*
 * mode_macbinary.cc - reading MacBinary input (conversions 2, 3, 9, 12).
 *
 * Layout: a 128-byte header (0 version 0; 1 name length, 1 to 63; 2 the
 * name; 65 type; 69 creator; 73 Finder flags high; 74 zero; 75 location;
 * 79 folder; 81 protected; 82 zero; 83 data fork length; 87 resource fork
 * length; 91 creation and 95 modification dates; 99 comment length; 101
 * Finder flags low; 120 secondary header length; 122 and 123 the writer's
 * and reader's versions, 129 for MacBinary II), an optional secondary
 * header (MacBinary II, byte 122 at 129 or more), then the data fork, the
 * resource fork and the Get Info comment, each padded to a multiple of
 * 128.  A name length above 63 is cut to 63.
 *
 * Interface: mode_read_macbinary, one step of the state machine.
 * Diagnostics: "Nonzero version byte -- not MacBinary", "Nonzero fill byte
 * 74 -- not MacBinary", "Nonzero fill byte 82 -- not MacBinary" and the
 * truncation texts of each section (conversion 9's end with a blank).
 */
#include <cstring>

#include "mode_internal.h"

namespace vorl::mime {
namespace {

enum mb_state { mb_header, mb_secondary, mb_data, mb_data_pad, mb_rsrc, mb_rsrc_pad, mb_comment, mb_end, mb_done };

/* Truncation texts by state; conversion 9 adds a trailing blank. */
const char *const mb_truncated[] = {
    "MacBinary header truncated",        "MacBinary secondary header truncated",
    "MacBinary data fork truncated",     "MacBinary data fork padding truncated",
    "MacBinary resource fork truncated", "MacBinary resource fork pad truncated",
    "MacBinary get info comment truncated",
};

uint32_t padded(uint32_t n)
{
    return (128 - n % 128) % 128;
}

rp_replyval take_header(mode_type *m, mode_io &io)
{
    const unsigned char *h = reinterpret_cast<const unsigned char *>(m->in_buffer[0].body);
    if (h[0] != 0) return mode_fail(io, "Nonzero version byte -- not MacBinary");
    if (h[74] != 0) return mode_fail(io, "Nonzero fill byte 74 -- not MacBinary");
    if (h[82] != 0) return mode_fail(io, "Nonzero fill byte 82 -- not MacBinary");
    unsigned char *info = mode_info(m);
    std::memcpy(info, h, 128);
    int32_t n = h[1] > 63 ? 63 : h[1];
    info[1] = uint8_t(n);
    mode_set_name(m, reinterpret_cast<const char *>(h + 2), n);
    if (m->conversion != mode_mb_to_bh) {
        mode_hex4(&m->ftype_found, reinterpret_cast<const char *>(h + 65));
        mode_hex4(&m->fcreator_found, reinterpret_cast<const char *>(h + 69));
    }
    m->counts[4] = int32_t(get32(h + 83));
    m->counts[5] = int32_t(get32(h + 87));
    m->counts[6] = int32_t(get16(h + 99));
    uint32_t secondary = h[122] >= 129 ? get16(h + 120) : 0;
    left(m) = secondary + padded(secondary);
    switch (m->conversion) {
    case mode_mb_to_as:
        return mode_write_applefile_header(m, io, magic_applesingle, true, true);
    case mode_mb_to_ad:
        return mode_write_applefile_header(m, io, magic_appledouble, true, false);
    case mode_mb_to_bh:
        return mode_write_binhex_header(m, io);
    default:
        return 9;
    }
}

/* The length of the section that a state reads. */
uint32_t section_length(mode_type *m, int state)
{
    uint32_t d = uint32_t(m->counts[4]), r = uint32_t(m->counts[5]), c = uint32_t(m->counts[6]);
    switch (state) {
    case mb_data: return d;
    case mb_data_pad: return padded(d);
    case mb_rsrc: return r;
    case mb_rsrc_pad: return padded(r);
    case mb_comment: return m->conversion == mode_mb_to_bh ? 0 : c;
    default: return 0;
    }
}

int fork_of(int state)
{
    return state == mb_data ? 0 : state == mb_rsrc ? 1 : state == mb_comment ? 2 : -1;
}

/* Ends a section and moves to the next. */
rp_replyval next_section(mode_type *m, mode_io &io)
{
    int fork = fork_of(m->state);
    rp_replyval r = fork >= 0 ? mode_fork_end(m, io, fork, int32_t(section_length(m, m->state))) : 9;
    m->state++;
    left(m) = section_length(m, m->state);
    return r;
}

}

rp_replyval mode_read_macbinary(mode_type *m, mode_io &io, bool at_end)
{
    const bool blank = m->conversion == mode_mb_to_bh;
    char text[64];
    for (;;) {
        bigvstring &b = m->in_buffer[0];
        if (m->state == mb_done) return mode_drain(m);
        if (m->state == mb_end) {
            m->state = mb_done;
            rp_replyval r = mode_output_end(m, io);
            if (r >= 128) return r;
            continue;
        }
        std::strcpy(text, mb_truncated[m->state]);
        if (blank) std::strcat(text, " ");
        int32_t need = m->state == mb_header ? 128 : 0;
        mode_section s = m->state == mb_header ? mode_want(m, 0, need, at_end, io, text)
                                               : mode_piece(m, left(m), at_end, io, text);
        if (s != section_ready) return mode_not_ready(s);
        rp_replyval r = 9;
        if (m->state == mb_header) {
            r = take_header(m, io);
            m->state = mb_secondary;
        } else {
            left(m) -= uint32_t(b.length);
            int fork = fork_of(m->state);
            if (fork >= 0 && b.length > 0) r = mode_fork_out(m, io, fork, &b, left(m) == 0);
            if (r < 128 && left(m) == 0) r = next_section(m, io);
        }
        b.length = 0;
        if (r >= 128) return r;
    }
}

}
