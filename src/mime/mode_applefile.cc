/*
 * mode_applefile.cc - reading an AppleFile stream (AppleSingle, or the
 * header part of AppleDouble with its data fork on stream 1) for
 * MacBinary, BinHex or bare data output (conversions 0, 1, 4, 5, 11).
 *
 * Layout: magic (4: 0x00051600 AppleSingle, 0x00051607 AppleDouble),
 * version (4: 0x00020000 or 0x00010000), 16 filler bytes, entry count (2),
 * then entries of identifier, offset from the start of the stream and
 * length (4 each); entry data anywhere after the directory.
 *
 * The entries the output uses (at most six, one per identifier) are kept
 * sorted by offset behind the info record in input buffer 2 and visited in
 * that order; the forks and the comment wait in chains 0 to 2 until both
 * streams are complete, then the output is written whole.
 *
 * Interface: mode_read_applefile, one step of stream 0 or 1.
 * Diagnostics: the header, magic and version texts, "Applefile directory
 * entry truncated", "Duplicate Applefile directory entry N", "Overlapping
 * Applefile entry data", "Appledouble directory contains AS_DATA",
 * "Applefile skipped data truncated", "Applefile entry data truncated".
 */
#include <cstring>

#include "mode_internal.h"

namespace vorl::mime {
namespace {

enum af_state { af_header, af_entries, af_visit, af_skip, af_data, af_complete, af_done };

struct af_entry {
    uint32_t id, offset, length;
};

af_entry *kept(mode_type *m)
{
    return reinterpret_cast<af_entry *>(m->in_buffer[2].body + 128);
}

uint32_t &position(mode_type *m)
{
    return reinterpret_cast<uint32_t &>(m->counts[7]);
}

bool double_input(const mode_type *m)
{
    return m->conversion == mode_ad_to_mb || m->conversion == mode_ad_to_bh || m->conversion == mode_ad_to_block;
}

bool binhex_output(const mode_type *m)
{
    return m->conversion == mode_as_to_bh || m->conversion == mode_ad_to_bh;
}

rp_replyval take_header(mode_type *m, mode_io &io, const char *h)
{
    uint32_t magic = get32(h), version = get32(h + 4);
    if (double_input(m) && magic != magic_appledouble)
        return mode_fail(io, "Magic number incorrect for AppleDouble: %X", magic);
    if (!double_input(m) && magic != magic_applesingle && magic != magic_appledouble)
        return mode_fail(io, "Magic number incorrect for AppleSingle: %X", magic);
    if (version != 0x00020000u && version != 0x00010000u)
        return mode_fail(io, "Unknown AppleFile version number: 16#%X", version);
    std::memset(mode_info(m), 0, 128);
    m->counts[1] = int32_t(get16(h + 24));
    m->counts[2] = m->counts[3] = m->counts[10] = 0;
    position(m) = 26;
    m->state = m->counts[1] == 0 ? af_visit : af_entries;
    return 9;
}

bool used(const mode_type *m, uint32_t id)
{
    if (binhex_output(m)) return id == 1 || id == 2 || id == 3 || id == 9;
    return id == 1 || id == 2 || id == 3 || id == 4 || id == 8 || id == 9;
}

rp_replyval take_entry(mode_type *m, mode_io &io, const char *e)
{
    af_entry n{get32(e), get32(e + 4), get32(e + 8)};
    position(m) += 12;
    if (++m->counts[2] == m->counts[1]) m->state = af_visit;
    if (n.length == 0 || !used(m, n.id)) return 9;
    af_entry *k = kept(m);
    int count = m->counts[3], at = 0;
    for (int i = 0; i < count; i++) {
        if (k[i].id == n.id) return mode_fail(io, "Duplicate Applefile directory entry %u", n.id);
        if (k[i].offset <= n.offset) at = i + 1;
    }
    if (n.id == 1 && double_input(m)) return mode_fail(io, "Appledouble directory contains AS_DATA");
    uint64_t end = uint64_t(n.offset) + n.length;
    if ((at > 0 && n.offset < uint64_t(k[at - 1].offset) + k[at - 1].length) || (at < count && end > k[at].offset))
        return mode_fail(io, "Overlapping Applefile entry data");
    std::memmove(k + at + 1, k + at, sizeof(af_entry) * (count - at));
    k[at] = n;
    m->counts[3] = count + 1;
    return 9;
}

/* Whether an entry's data is used, by its length and the output. */
bool wanted(const mode_type *m, const af_entry &e)
{
    bool binhex = binhex_output(m);
    switch (e.id) {
    case 3: return e.length < (binhex ? 256u : 64u);
    case 4: return e.length < 32768u;
    case 8: return e.length > 7;
    case 9: return e.length > 7;
    default: return true;
    }
}

/* Bytes at offset o of the entry's data. */
void take_data(mode_type *m, const af_entry &e, uint32_t o, const char *p, int32_t n)
{
    unsigned char *info = mode_info(m);
    auto into = [&](int base, uint32_t size) {
        for (int32_t i = 0; i < n && o + uint32_t(i) < size; i++) info[base + o + i] = uint8_t(p[i]);
    };
    switch (e.id) {
    case 1: mode_chain_add(m, 0, p, n); break;
    case 2: mode_chain_add(m, 1, p, n); break;
    case 4: mode_chain_add(m, 2, p, n); break;
    case 8: into(91, 8); break;
    case 9: into(65, binhex_output(m) ? 10 : 16); break;
    case 3: {
        int32_t room = VSTRING_CAPACITY - m->filename_found.length;
        if (n > room) n = room;
        std::memcpy(m->filename_found.body + m->filename_found.length, p, n);
        m->filename_found.length += n;
        break;
    }
    default: break;
    }
}

/* Finder flags' low byte to offset 101, as MacBinary keeps it. */
void end_entry(mode_type *m, const af_entry &e)
{
    if (e.id != 9 || !wanted(m, e)) return;
    unsigned char *info = mode_info(m);
    info[101] = info[74];
    info[74] = 0;
}

/* Picks the next section of the visit. */
rp_replyval visit(mode_type *m, mode_io &io)
{
    if (m->counts[10] == m->counts[3]) {
        m->state = af_complete;
        return 9;
    }
    const af_entry &e = kept(m)[m->counts[10]];
    if (e.offset < position(m)) return mode_fail(io, "Overlapping Applefile entry data");
    left(m) = e.offset - position(m);
    m->state = left(m) > 0 ? af_skip : af_data;
    if (m->state == af_data) left(m) = e.length, m->counts[11] = 0;
    return 9;
}

rp_replyval piece(mode_type *m, bigvstring &b)
{
    left(m) -= uint32_t(b.length);
    position(m) += uint32_t(b.length);
    const af_entry &e = kept(m)[m->counts[10]];
    if (m->state == af_skip) {
        if (left(m) == 0) m->state = af_data, left(m) = e.length, m->counts[11] = 0;
        return 9;
    }
    if (wanted(m, e)) take_data(m, e, uint32_t(m->counts[11]), b.body, b.length);
    m->counts[11] += b.length;
    if (left(m) == 0) {
        end_entry(m, e);
        m->counts[10]++;
        m->state = af_visit;
    }
    return 9;
}

rp_replyval write_output(mode_type *m, mode_io &io)
{
    m->counts[4] = mode_chain_length(m, 0);
    m->counts[5] = mode_chain_length(m, 1);
    m->counts[6] = mode_chain_length(m, 2);
    if (m->conversion == mode_ad_to_block) return mode_write_chains(m, io, 2);
    rp_replyval r;
    if (binhex_output(m)) {
        r = mode_write_binhex_header(m, io);
        return r >= 128 ? r : mode_write_chains(m, io, 1);
    }
    if (m->filename_found.length == 0) mode_set_name(m, "Unknown", 7);
    r = mode_write_macbinary_header(m, io);
    return r >= 128 ? r : mode_write_chains(m, io, 0);
}

const char *section_text(const mode_type *m)
{
    switch (m->state) {
    case af_header:
        return binhex_output(m) ? "Primary Applefile header truncated; Magic number and header expected"
                                : "Primary Applefile header truncated; magic number and header expected";
    case af_entries: return "Applefile directory entry truncated";
    case af_skip: return "Applefile skipped data truncated";
    default: return "Applefile entry data truncated";
    }
}

/* Stream 1 of AppleDouble input: the data fork, kept in chain 0. */
rp_replyval data_stream(mode_type *m, mode_io &io, bool at_end)
{
    bigvstring &b = m->in_buffer[1];
    mode_chain_add(m, 0, b.body, b.length);
    b.length = 0;
    m->required[1] = BIGVSTRING_CAPACITY;
    if (!at_end || m->counts[15]) return 9;
    m->counts[15] = 1;
    return m->state == af_done ? write_output(m, io) : 9;
}

}

rp_replyval mode_read_applefile(mode_type *m, mode_io &io, int s, bool at_end)
{
    if (s == 1) return data_stream(m, io, at_end);
    for (;;) {
        bigvstring &b = m->in_buffer[0];
        rp_replyval r = 9;
        if (m->state == af_done) return mode_drain(m);
        if (m->state == af_visit) {
            r = visit(m, io);
        } else if (m->state == af_complete) {
            m->state = af_done;
            if (!double_input(m) || m->counts[15]) r = write_output(m, io);
        } else {
            int32_t need = m->state == af_header ? 26 : m->state == af_entries ? 12 : 0;
            mode_section sec = need ? mode_want(m, 0, need, at_end, io, section_text(m))
                                    : mode_piece(m, left(m), at_end, io, section_text(m));
            if (sec != section_ready) return mode_not_ready(sec);
            r = m->state == af_header ? take_header(m, io, b.body)
              : m->state == af_entries ? take_entry(m, io, b.body) : piece(m, b);
            b.length = 0;
        }
        if (r >= 128) return r;
    }
}

}
