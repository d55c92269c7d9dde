/*
 * mode_code.cc - the content-mode engine's driving loop and the helpers
 * its conversions share.
 *
 * Interface: mode_code takes one block of one input stream, collects its
 * bytes into that stream's input buffer until the current section's count
 * has arrived and then runs the conversion's state machine; the scan pass
 * may take the block first.  Helpers: section reading (mode_want), output
 * with ordered AppleDouble data-fork blocks (mode_emit), the held chains
 * of free-list nodes, the BinHex CRC.
 *
 * Diagnostics: "Illegal input stream value N" and 201 for a stream above
 * the conversion's highest; each conversion's own texts; a writer's
 * failure value returned unchanged.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mode_internal.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::mime {

// Returns 201 so that a caller can report and leave in one statement; the drivers and writers
// treat 128 and above as failure.
rp_replyval mode_fail(mode_io &io, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(io.reason->body, VSTRING_CAPACITY + 1, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, so a cut text is clamped to the
    // capacity; a negative result leaves an empty reason.
    io.reason->length = n < 0 ? 0 : (n > VSTRING_CAPACITY ? VSTRING_CAPACITY : n);
    io.reason->body[io.reason->length] = '\0';
    return 201;
}

// Asks whether stream s has need bytes buffered. With 100 of 128 present it sets required to 28
// and returns section_wait, and drive then copies just those 28. At the end of input a short
// section fails; a null trunc leaves the reason untouched.
mode_section mode_want(mode_type *m, int s, int32_t need, bool at_end, mode_io &io, const char *trunc)
{
    int32_t have = m->in_buffer[s].length;
    if (have >= need) return section_ready;
    if (at_end) {
        if (trunc) mode_fail(io, "%s", trunc);
        return section_fail;
    }
    m->required[s] = need - have;
    return section_wait;
}

mode_section mode_piece(mode_type *m, uint32_t left, bool at_end, mode_io &io, const char *trunc)
{
    // The comparison is unsigned, so a count above the int32_t range is capped rather than turning
    // negative.
    int32_t need = left > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : int32_t(left);
    return mode_want(m, 0, need, at_end, io, trunc);
}

// Throws away what stream 0 has buffered and asks for a full buffer again, so trailing input is
// consumed without output.
rp_replyval mode_drain(mode_type *m)
{
    m->in_buffer[0].length = 0;
    m->required[0] = BIGVSTRING_CAPACITY;
    return 9;
}

static rp_replyval write_held(mode_type *m, mode_io &io)
{
    while (bigvstringl *node = m->buffer_first) {
        // The node is unlinked before the write, so a failing writer leaves only the unwritten
        // nodes on the chain for mode_chains_release.
        m->buffer_first = node->link;
        rp_replyval r = io.write(io.context1, &node->val, 1, node->index != nullptr, io.reason);
        dispose_bigvstringl_cache(&node);
        if (r >= 128) return r;
    }
    m->buffer_last = nullptr;
    // From here on mode_emit sends stream 1 blocks straight to the writer.
    m->ordered_output = 0;
    return 9;
}

static void hold(mode_type *m, const bigvstring *block, bool last)
{
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    node->link = nullptr;
    node->prev = m->buffer_last;
    // index serves only as a flag here: non-null marks the block that write_held must pass on as
    // the last of its stream.
    node->index = last ? node : nullptr;
    node->val.length = block->length;
    std::memcpy(node->val.body, block->body, block->length);
    if (m->buffer_last) m->buffer_last->link = node;
    else m->buffer_first = node;
    m->buffer_last = node;
}

// Stream 1 blocks that come before stream 0 has ended are held and return 9 at once; the last
// block of stream 0 then releases them in order. A stream being scanned is diverted first and so
// bypasses the holding.
rp_replyval mode_emit(mode_type *m, mode_io &io, const bigvstring *block, int stream, bool last)
{
    if (m->vscan_state == 4 && stream == m->vscan_stream) return mode_scan_output(m, io, block, last);
    if (stream == 1 && m->ordered_output) {
        hold(m, block, last);
        return 9;
    }
    rp_replyval r = io.write(io.context1, block, stream, last, io.reason);
    if (r >= 128) return r;
    if (stream == 0 && last && m->ordered_output) return write_held(m, io);
    return 9;
}

// n must not exceed BIGVSTRING_CAPACITY. With n 0 and last set it sends an empty closing block,
// and data is not read.
rp_replyval mode_emit_bytes(mode_type *m, mode_io &io, const void *data, int32_t n, int stream, bool last)
{
    m->out_buffer.length = n;
    if (n > 0) std::memcpy(m->out_buffer.body, data, n);
    return mode_emit(m, io, &m->out_buffer, stream, last);
}

rp_replyval mode_emit_zeros(mode_type *m, mode_io &io, int32_t n, int stream)
{
    while (n > 0) {
        int32_t k = n > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : n;
        // The length is set anew each round because the final piece may be shorter: 10000 zeros go
        // out as 8192 and 1808.
        m->out_buffer.length = k;
        std::memset(m->out_buffer.body, 0, k);
        rp_replyval r = mode_emit(m, io, &m->out_buffer, stream, false);
        if (r >= 128) return r;
        n -= k;
    }
    return 9;
}

void mode_chain_add(mode_type *m, int chain, const char *data, int32_t n)
{
    while (n > 0) {
        bigvstringl *last = m->chains_last[chain];
        // An empty tail node, such as the one start_chain makes, is filled rather than followed by
        // another.
        if (!last || last->val.length == BIGVSTRING_CAPACITY) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            node->link = nullptr;
            node->prev = last;
            node->index = nullptr;
            node->val.length = 0;
            if (last) last->link = node;
            else m->chains_first[chain] = node;
            m->chains_last[chain] = last = node;
        }
        int32_t k = BIGVSTRING_CAPACITY - last->val.length;
        if (k > n) k = n;
        std::memcpy(last->val.body + last->val.length, data, k);
        last->val.length += k;
        data += k;
        n -= k;
    }
}

int32_t mode_chain_length(const mode_type *m, int chain)
{
    int32_t n = 0;
    for (const bigvstringl *p = m->chains_first[chain]; p; p = p->link) n += p->val.length;
    return n;
}

// Consumes the chain. After a failure the loop goes on without writing, so every node is still
// freed and the first failure is returned. The CRC, when asked for, covers the same bytes in the
// same order as the output.
rp_replyval mode_chain_write(mode_type *m, mode_io &io, int chain, int stream, uint32_t *crc)
{
    rp_replyval r = 9;
    while (bigvstringl *node = m->chains_first[chain]) {
        m->chains_first[chain] = node->link;
        if (r < 128 && node->val.length > 0) {
            if (crc) *crc = calc_hqx_crc(m, node->val.body, node->val.length, *crc);
            r = mode_emit(m, io, &node->val, stream, false);
        }
        dispose_bigvstringl_cache(&node);
    }
    m->chains_last[chain] = nullptr;
    return r;
}

void mode_chains_release(mode_type *m)
{
    for (int i = 0; i < 12; i++) {
        dispose_bigvstringl_list(&m->chains_first[i]);
        // mode_chain_add appends to a non-null last node, so this pointer must not outlive the
        // list.
        m->chains_last[i] = nullptr;
    }
    dispose_bigvstringl_list(&m->buffer_first);
    m->buffer_last = nullptr;
}

/* The CRC-16 table of the polynomial 0x1021. */
static constexpr struct crc_table {
    uint16_t v[256];
    constexpr crc_table() : v()
    {
        for (int i = 0; i < 256; i++) {
            uint32_t c = uint32_t(i) << 8;
            // Bits shifted beyond the sixteenth never affect the test and are cut off below. For i
            // = 1 the eighth shift carries out the top bit and leaves 0x1021.
            for (int k = 0; k < 8; k++) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            v[i] = uint16_t(c);
        }
    }
} mb_crc_table;

// Data bytes enter at the low end of the register, so the result is complete only after
// hqx_crc_finish. It can be carried from piece to piece as the next seed. A null m turns the debug
// trace off.
uint32_t calc_hqx_crc(const mode_type *m, const char *data, int32_t n, uint32_t seed)
{
    // The mask keeps crc >> 8 within the 256 table entries.
    uint32_t crc = seed & 0xFFFF;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    for (int32_t i = 0; i < n; i++) crc = mb_crc_table.v[crc >> 8] ^ (((crc << 8) & 0xFFFF) | p[i]);
    if (m && m->mode_debug) {
        debug_write_line("BinHex CRC calculator called.\n");
        debug_write_line("Initial BinHex CRC value = 16#%X\n", seed);
        debug_write_line("Dump of BinHex CRC data:\n");
        bigvstring dump;
        dump.length = n > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : n;
        std::memcpy(dump.body, data, size_t(dump.length));
        bigdump_string(&dump, dump.length, 0, nullptr, mode_code_debug_output);
        debug_write_line("Final BinHex CRC value = 16#%X\n", crc);
    }
    return crc;
}

// Pushes the last two data bytes through the register; call it once, after all data. A single byte
// 1 with seed 0 gives 1, then 0x0100 and finally 0x1021.
uint32_t hqx_crc_finish(uint32_t crc)
{
    static const char zeros[2] = {0, 0};
    return calc_hqx_crc(nullptr, zeros, 2, crc);
}

void mode_hex4(shortvstring *out, const char *bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 4; i++) {
        // Without the unsigned conversion a byte above 0x7F could give a negative digit index.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out->body[2 * i] = digits[c >> 4];
        out->body[2 * i + 1] = digits[c & 15];
    }
    out->length = 8;
    out->body[8] = '\0';
}

void mode_set_name(mode_type *m, const char *name, int32_t n)
{
    if (n > VSTRING_CAPACITY) n = VSTRING_CAPACITY;
    if (n > 0) std::memcpy(m->filename_found.body, name, n);
    m->filename_found.length = n;
    m->filename_found.body[n] = '\0';
}

// Runs the reader of the current conversion. Only AppleDouble input allows a second stream, so
// only its reader is told which one.
static rp_replyval step(mode_type *m, mode_io &io, int s, bool at_end)
{
    switch (m->conversion) {
    case mode_as_to_mb:
    case mode_ad_to_mb:
    case mode_as_to_bh:
    case mode_ad_to_bh:
    case mode_ad_to_block:
        return mode_read_applefile(m, io, s, at_end);
    case mode_as_to_block:
    case mode_as_to_ad:
        return mode_read_applesingle_copy(m, io, at_end);
    case mode_mb_to_as:
    case mode_mb_to_ad:
    case mode_mb_to_bh:
    case mode_mb_to_block:
        return mode_read_macbinary(m, io, at_end);
    case mode_bh_to_as:
    case mode_bh_to_ad:
    case mode_bh_to_mb:
    case mode_bh_to_block:
        return mode_read_binhex(m, io, at_end);
    case mode_block_to_mb:
    case mode_block_to_bh:
        return mode_read_block(m, io, at_end);
    case mode_record_to_text:
        return mode_read_record(m, io, at_end);
    default:
        // Also reached with conversion -1, after mode_init found no pair; the input is discarded.
        // The new count keeps drive copying, so its loop ends.
        m->in_buffer[s].length = 0;
        m->required[s] = BIGVSTRING_CAPACITY;
        return 9;
    }
}

/* Moves the block into stream s section by section. */
static rp_replyval drive(mode_type *m, mode_io &io, const char *p, int32_t left, int s, bool last)
{
    // Section counts and block sizes are independent: with 128 required, blocks of 100 and 60
    // bytes run step once, after 28 bytes of the second, and the other 32 go to the next section.
    // The copy has no bound check, so step must never require more than the buffer has room for.
    for (;;) {
        bigvstring &b = m->in_buffer[s];
        int32_t n = m->required[s] < left ? m->required[s] : left;
        if (n > 0) {
            std::memcpy(b.body + b.length, p, n);
            b.length += n;
            m->required[s] -= n;
            p += n;
            left -= n;
        }
        bool at_end = last && left == 0;
        // At the end step runs even on an incomplete section, so that truncation is noticed. It
        // runs only once with at_end set, so a reader must finish everything in that call.
        if (m->required[s] <= 0 || at_end) {
            rp_replyval r = step(m, io, s, at_end);
            if (r >= 128) return r;
        }
        if (left == 0) return 9;
    }
}

/* The read-back phase of the scan pass: the scanned file replaces the
 * stream's input. */
static rp_replyval drive_scanned(mode_type *m, mode_io &io, int s)
{
    for (;;) {
        bool at_end = false;
        rp_replyval r = mode_scan_fill(m, io, s, &at_end);
        if (r >= 128) return r;
        r = drive(m, io, m->block_buffer.body, m->block_buffer.length, s, at_end);
        // Emptied before the result is tested, so a failure leaves no stale block behind.
        m->block_buffer.length = 0;
        if (r >= 128 || at_end) return r;
    }
}

}

using namespace vorl::mime;

extern "C" rp_replyval mode_code(const bigvstring *in_data, int32_t in_stream, boolean in_last, void *context1,
                                 mode_write_routine write_data, mode_type *mode_data, vstring *reason)
{
    mode_io io{context1, write_data, reason};
    // As unsigned, a negative stream number becomes very large, so one comparison rejects both
    // ends.
    if (uint32_t(in_stream) > uint32_t(mode_data->allowed))
        return mode_fail(io, "Illegal input stream value %d", in_stream);
    bool taken = false;
    rp_replyval r = mode_scan_block(mode_data, io, in_data, in_stream, in_last, &taken);
    if (r >= 128) return r;
    if (taken) {
        // The scan pass kept the block; only state 2 starts the read-back, otherwise more input is
        // awaited.
        if (mode_data->vscan_state != 2) return 9;
        r = drive_scanned(mode_data, io, in_stream);
        // Runs whether the read-back succeeded or failed.
        mode_scan_cleanup(mode_data);
        return r;
    }
    // A null block counts as empty and, with in_last set, still ends the stream.
    int32_t len = in_data ? in_data->length : 0;
    return drive(mode_data, io, in_data ? in_data->body : nullptr, len, in_stream, in_last);
}
