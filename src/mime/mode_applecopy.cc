/*
 * mode_applecopy.cc - AppleSingle to AppleDouble (conversion 20) and to
 * the bare data fork (conversion 10), copying the stream in order.
 *
 * The header is checked and kept (in input buffer 1, which these
 * conversions do not read); the directory, without the data fork's entry,
 * is kept in input buffer 2 (at most 682 entries fit there; a longer one
 * is refused).  Conversion 20 writes the header with the AppleDouble magic
 * and the directory with its offsets moved back by 12 for each removed
 * entry and, for data behind the data fork, by the fork's length, then the
 * rest of the stream on stream 0 and the data fork on stream 1; conversion
 * 10 writes the data fork alone.  The name and the Finder info's type and
 * creator are picked up on the way.
 *
 * Interface: mode_read_applesingle_copy, one step of stream 0.
 * Diagnostics: the header, magic and version texts, "Applefile directory
 * entry truncated", "Duplicate Applefile data directory entry", "...
 * realname ...", "... finder info ...", "Applefile directory has more than
 * 682 entries", "Applefile pre-data-fork data truncated", "Applefile
 * data-fork data truncated", "Applefile filename data truncated",
 * "Applefile finder info data truncated".
 */
#include <cstring>

#include "mode_internal.h"
#include "vorl/util/debug.h"

namespace vorl::mime {
namespace {

enum copy_state { cp_header, cp_entries, cp_before, cp_fork, cp_rest, cp_done };
constexpr int32_t max_entries = 682;
enum { has_data = 1, has_name = 2, has_finder = 4 };

uint32_t &u(mode_type *m, int i)
{
    return reinterpret_cast<uint32_t &>(m->counts[i]);
}
/* counts: 0 left, 1 entry count, 2 entries read, 3 kept, 4 data offset,
 * 5 data length, 6 name offset, 7 name length, 9 finder offset, 10
 * removed, 11 flags, 12 finder bytes seen, 15 position. */
uint32_t &position(mode_type *m)
{
    return u(m, 15);
}

bool to_double(const mode_type *m)
{
    return m->conversion == mode_as_to_ad;
}

rp_replyval take_header(mode_type *m, mode_io &io, const char *h)
{
    uint32_t magic = get32(h), version = get32(h + 4);
    if (magic != magic_applesingle && magic != magic_appledouble)
        return mode_fail(io, "Magic number incorrect for AppleSingle: %X", magic);
    if (version != 0x00020000u && version != 0x00010000u)
        return mode_fail(io, "Unknown AppleFile version number: 16#%X", version);
    std::memcpy(m->in_buffer[1].body, h, 26);
    put32(m->in_buffer[1].body, magic_appledouble);
    u(m, 1) = get16(h + 24);
    position(m) = 26;
    m->state = cp_entries;
    return 9;
}

rp_replyval note(mode_type *m, mode_io &io, int flag, const char *what, int off_index, int len_index,
                 uint32_t off, uint32_t len)
{
    if (u(m, 11) & flag) return mode_fail(io, "Duplicate Applefile %s directory entry", what);
    u(m, 11) |= flag;
    u(m, off_index) = off;
    if (len_index >= 0) u(m, len_index) = len;
    return 9;
}

rp_replyval take_entry(mode_type *m, mode_io &io, const char *e)
{
    uint32_t id = get32(e), off = get32(e + 4), len = get32(e + 8);
    position(m) += 12;
    u(m, 2)++;
    if (id == 1 && len > 0) {
        u(m, 10)++;
        return note(m, io, has_data, "data", 4, 5, off, len);
    }
    rp_replyval r = 9;
    if (id == 3 && len > 0) r = note(m, io, has_name, "realname", 6, 7, off, len > 252 ? 252 : len);
    if (id == 9 && len > 7) r = note(m, io, has_finder, "finder info", 9, -1, off, 0);
    if (r >= 128) return r;
    if (m->counts[3] == max_entries)
        return mode_fail(io, "Applefile directory has more than %d entries", max_entries);
    std::memcpy(m->in_buffer[2].body + 12 * m->counts[3]++, e, 12);
    return 9;
}

const char *entry_name(uint32_t id)
{
    static const char *const names[] = {nullptr,        "Data fork",    "Resource fork", "Real Name",   "Comment",
                                        "B&W Icon",     "Icon Color",   nullptr,         "File dates",  "Finder info",
                                        "Mac info",     "PRO-DOS info", "MS-DOS info",   "afpname      ", "afpinfo",
                                        "afpdirid"};
    return id < sizeof names / sizeof names[0] ? names[id] : nullptr;
}

/* dump_applefile_header: the header and its entries, numbers in hexadecimal. */
void dump_applefile_header(const char *h, const char *e, int32_t count)
{
    debug_write_line("Dump of AppleFile header:\n");
    debug_write_line("  Magic number: %.8X\n", get32(h));
    debug_write_line("  Version: %.8X\n", get32(h + 4));
    debug_write_line("  Number of entries: %.4X\n", get16(h + 24));
    for (int32_t i = 0; i < count; i++, e += 12) {
        debug_write_line("  Entry #%d: \n", int(i + 1));
        const char *name = entry_name(get32(e));
        if (name) debug_write_line("    ID: %.8X (%s)\n", get32(e), name);
        else debug_write_line("    ID: %.8X\n", get32(e));
        debug_write_line("    Offset: %.8X\n", get32(e + 4));
        debug_write_line("    Length: %.8X\n", get32(e + 8));
    }
}

/* The directory complete: conversion 20 writes header and entries. */
rp_replyval directory_done(mode_type *m, mode_io &io)
{
    bool data = u(m, 11) & has_data;
    if (data && u(m, 4) < position(m)) return mode_fail(io, "Overlapping Applefile entry data");
    m->state = data && position(m) < u(m, 4) ? cp_before : data ? cp_fork : cp_rest;
    if (!to_double(m)) return 9;
    char *h = m->in_buffer[1].body;
    put16(h + 24, uint32_t(m->counts[3]));
    char *d = m->in_buffer[2].body;
    uint32_t fork_end = u(m, 4) + u(m, 5);
    for (int i = 0; i < m->counts[3]; i++) {
        uint32_t off = get32(d + 12 * i + 4);
        uint32_t moved = off - 12 * u(m, 10) - (data && off >= fork_end ? u(m, 5) : 0);
        put32(d + 12 * i + 4, moved);
    }
    if (m->mode_debug) dump_applefile_header(h, d, m->counts[3]);
    rp_replyval r = mode_emit_bytes(m, io, h, 26, 0, false);
    if (r < 128 && m->counts[3] > 0) r = mode_emit_bytes(m, io, d, 12 * m->counts[3], 0, false);
    return r;
}

/* Picks up name and Finder bytes lying in [pos, pos + n). */
void pick_up(mode_type *m, const char *p, int32_t n)
{
    uint32_t pos = position(m);
    auto overlap = [&](uint32_t start, uint32_t length, auto &&take) {
        uint64_t lo = pos > start ? pos : start, hi = uint64_t(start) + length;
        if (uint64_t(pos) + n < hi) hi = uint64_t(pos) + n;
        if (lo < hi) take(uint32_t(lo - start), p + (lo - pos), int32_t(hi - lo));
    };
    if (u(m, 11) & has_name)
        overlap(u(m, 6), u(m, 7), [&](uint32_t o, const char *q, int32_t k) {
            std::memcpy(m->filename_found.body + o, q, k);
            if (int32_t(o) + k > m->filename_found.length) m->filename_found.length = int32_t(o) + k;
        });
    if (u(m, 11) & has_finder)
        overlap(u(m, 9), 8, [&](uint32_t o, const char *q, int32_t k) {
            std::memcpy(m->in_buffer[2].body + 8184 + o, q, k);
            u(m, 12) += uint32_t(k);
        });
}

rp_replyval finish(mode_type *m, mode_io &io)
{
    if ((u(m, 11) & has_name) && m->filename_found.length < int32_t(u(m, 7)))
        return mode_fail(io, "Applefile filename data truncated");
    m->filename_found.body[m->filename_found.length] = '\0';
    if (u(m, 11) & has_finder) {
        if (u(m, 12) < 8) return mode_fail(io, "Applefile finder info data truncated");
        mode_hex4(&m->ftype_found, m->in_buffer[2].body + 8184);
        mode_hex4(&m->fcreator_found, m->in_buffer[2].body + 8188);
    }
    m->state = cp_done;
    if (to_double(m) && !(u(m, 11) & has_data)) {
        rp_replyval r = mode_emit_bytes(m, io, nullptr, 0, 1, true);
        if (r >= 128) return r;
    }
    return mode_output_end(m, io);
}

/* One piece of the copy. */
rp_replyval copy(mode_type *m, mode_io &io, bigvstring &b)
{
    pick_up(m, b.body, b.length);
    position(m) += uint32_t(b.length);
    u(m, 0) -= uint32_t(b.length);
    if (m->state == cp_fork) {
        bool end = u(m, 0) == 0;
        if (end) m->state = cp_rest;
        if (b.length == 0 && !(end && to_double(m))) return 9;
        return mode_emit(m, io, &b, to_double(m) ? 1 : 0, end && to_double(m));
    }
    if (m->state == cp_before && u(m, 0) == 0) m->state = cp_fork;
    return to_double(m) && b.length > 0 ? mode_emit(m, io, &b, 0, false) : 9;
}

uint32_t section_left(mode_type *m)
{
    if (m->state == cp_before) return u(m, 4) - position(m);
    if (m->state == cp_fork) return u(m, 4) + u(m, 5) - position(m);
    return BIGVSTRING_CAPACITY;
}

const char *section_text(int state)
{
    switch (state) {
    case cp_header: return "Primary Applefile header truncated; magic number and header expected";
    case cp_entries: return "Applefile directory entry truncated";
    case cp_before: return "Applefile pre-data-fork data truncated";
    default: return "Applefile data-fork data truncated";
    }
}

}

rp_replyval mode_read_applesingle_copy(mode_type *m, mode_io &io, bool at_end)
{
    for (;;) {
        bigvstring &b = m->in_buffer[0];
        if (m->state == cp_done) return mode_drain(m);
        if (m->state == cp_entries && u(m, 2) == u(m, 1)) {
            rp_replyval r = directory_done(m, io);
            if (r >= 128) return r;
            continue;
        }
        rp_replyval r;
        if (m->state == cp_rest) {
            if (b.length < BIGVSTRING_CAPACITY && !at_end) {
                m->required[0] = BIGVSTRING_CAPACITY - b.length;
                return 9;
            }
            r = copy(m, io, b);
            b.length = 0;
            if (r < 128 && at_end) r = finish(m, io);
            if (r >= 128) return r;
            continue;
        }
        int32_t need = m->state == cp_header ? 26 : m->state == cp_entries ? 12 : 0;
        u(m, 0) = section_left(m);
        mode_section s = need ? mode_want(m, 0, need, at_end, io, section_text(m->state))
                              : mode_piece(m, u(m, 0), at_end, io, section_text(m->state));
        if (s != section_ready) return mode_not_ready(s);
        r = m->state == cp_header ? take_header(m, io, b.body)
          : m->state == cp_entries ? take_entry(m, io, b.body) : copy(m, io, b);
        b.length = 0;
        if (r >= 128) return r;
    }
}

}
