/*
 * mode_init.cc - setting the content-mode engine up for a pair of modes,
 * the name, type and creator of BLOCK input, and the end of a conversion.
 *
 * Interface: mode_init picks the conversion code of an (input, output)
 * pair from the table below and sets its first section counts; it first
 * releases what an earlier set-up or a failed conversion left in the
 * record (a record that was never set up must be all zero bytes).
 * mode_filename fills the BLOCK input's mode_stuff; mode_end returns the
 * chains and the formatter's state.  mode_code_debug_output writes dump
 * lines to the debug output.
 *
 * Diagnostics: 201 for a pair outside the table and for mode_filename on
 * a conversion without BLOCK input.
 */
#include <cstring>

#include "mode_internal.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

#include "mode_format.h"

namespace vorl::mime {
namespace {

constexpr int32_t set_up_mark = 0x6D6F6465; /* in reserved1[0] while set up */

/* One row of the pair table. */
struct mode_pair {
    int8_t in, out;
    int8_t conversion;
    int16_t required0, required1;
    int8_t allowed;
    int8_t vscan_state, vscan_stream;
};

constexpr int8_t AS = content_mode_applesingle, AD = content_mode_appledouble, BH = content_mode_binhex,
                 MB = content_mode_macbinary, BL = content_mode_block;

constexpr mode_pair pairs[] = {
    {AS, MB, 0, 26, 0, 0, 1, 0},     {AD, MB, 1, 26, 8192, 1, 1, 1},  {MB, AS, 2, 128, 0, 0, 4, 0},
    {MB, AD, 3, 128, 0, 0, 4, 1},    {AS, BH, 4, 26, 0, 0, 1, 0},     {AD, BH, 5, 26, 8192, 1, 1, 1},
    {BH, AS, 6, 1, 0, 0, 4, 0},      {BH, AD, 7, 1, 0, 0, 4, 1},      {BH, MB, 8, 1, 0, 0, 1, 0},
    {MB, BH, 9, 128, 0, 0, 1, 0},    {AS, BL, 10, 26, 0, 0, 4, 0},    {AD, BL, 11, 26, 8192, 1, 4, 0},
    {MB, BL, 12, 128, 0, 0, 4, 0},   {BH, BL, 13, 1, 0, 0, 4, 0},     {BL, MB, 16, 8192, 0, 0, 1, 0},
    {BL, BH, 17, 8192, 0, 0, 1, 0},  {AS, AD, 20, 26, 0, 0, 4, 1},
    {content_mode_record, content_mode_text, 21, 8192, 0, 0, 0, 0},
    {content_mode_record_attribute, content_mode_text, 21, 8192, 0, 0, 0, 0},
};

const mode_pair *find_pair(int in, int out)
{
    for (const mode_pair &p : pairs)
        if (p.in == in && p.out == out) return &p;
    return nullptr;
}

void release(mode_type *m)
{
    mode_chains_release(m);
    format_release(&m->group_first, &m->group_last, &m->text_info);
}

void start_chain(mode_type *m)
{
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    node->link = node->prev = nullptr;
    node->index = nullptr;
    node->val.length = 0;
    m->chains_first[0] = m->chains_last[0] = node;
}

void start_formatter(mode_type *m)
{
    format_create(&m->group_first, &m->group_last, &m->text_info);
}

void set_pair(mode_type *m, const mode_pair &p, int32_t vscan)
{
    m->conversion = p.conversion;
    m->required[0] = p.required0;
    m->required[1] = p.required1;
    m->allowed = p.allowed;
    if (vscan > 0) {
        m->vscan_state = p.vscan_state;
        m->vscan_stream = p.vscan_stream;
    }
    switch (p.conversion) {
    case mode_ad_to_mb:
    case mode_ad_to_bh:
    case mode_ad_to_block:
    case mode_block_to_mb:
    case mode_block_to_bh:
        start_chain(m);
        break;
    case mode_as_to_mb:
    case mode_as_to_bh:
    case mode_as_to_block:
        m->counts[8] = 1;
        break;
    case mode_record_to_text:
        start_formatter(m);
        break;
    default:
        break;
    }
}

/* Four bytes from a type or creator text. */
void four_bytes(char *out, const vstring *text)
{
    int32_t n = text ? text->length : 0;
    if (n == 4) {
        std::memcpy(out, text->body, 4);
        return;
    }
    std::memset(out, ' ', 4);
    if (n != 8) return;
    char bytes[4];
    for (int i = 0; i < 8; i++) {
        char c = text->body[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return;
        bytes[i / 2] = char(i % 2 ? (bytes[i / 2] << 4) | v : v);
    }
    std::memcpy(out, bytes, 4);
}

}
}

using namespace vorl::mime;

extern "C" rp_replyval mode_init(mode_type *mode_data, content_modes in_mode, content_modes out_mode,
                                 int32_t vscan, const vstring *vcall)
{
    if (mode_data->reserved1[0] == set_up_mark) {
        release(mode_data);
        mode_scan_cleanup(mode_data);
    }
    std::memset(mode_data, 0, sizeof *mode_data);
    mode_data->reserved1[0] = set_up_mark;
    mode_data->do_checksums = 1;
    mode_data->ordered_output = 1;
    mode_data->fd = -1;
    mode_data->conversion = -1;
    const mode_pair *p = find_pair(in_mode, out_mode);
    if (p) set_pair(mode_data, *p, vscan);
    if (mode_data->vscan_state != 0) {
        if (vcall && vcall->length > 0 && vcall->length <= VSTRING_CAPACITY) mode_data->vscan_call = *vcall;
        mode_scan_setup(mode_data);
    }
    mode_data->buffer_first = nullptr;
    return p ? 9 : 201;
}

extern "C" rp_replyval mode_filename(mode_type *mode_data, const vstring *base, const vstring *ftype,
                                     const vstring *fcreator)
{
    if (mode_data->conversion != mode_block_to_mb && mode_data->conversion != mode_block_to_bh) return 201;
    mode_stuff *stuff = reinterpret_cast<mode_stuff *>(mode_data->in_buffer[2].body);
    stuff->filename.length = 0;
    if (base) stuff->filename = *base;
    four_bytes(stuff->ftype, ftype);
    four_bytes(stuff->fcreator, fcreator);
    return 9;
}

extern "C" void mode_end(mode_type *mode_data)
{
    release(mode_data);
    mode_scan_cleanup(mode_data);
}

extern "C" rp_replyval mode_code_debug_output(void *, const bigvstring *line)
{
    debug_write_bigvstring(line, 0);
    return 9;
}
