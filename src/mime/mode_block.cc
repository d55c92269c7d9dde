/*
 * mode_block.cc - bare data-fork input (conversions 16 and 17) and text
 * for paragraph filling (conversion 21).
 *
 * BLOCK input: the data fork arrives on stream 0 and waits in chain 0;
 * on its last block the MacBinary file (code 16: the name from
 * mode_filename when 1 to 63 bytes long, else "Unknown"; type and creator;
 * no resource fork) or the BinHex stream (code 17: name up to 252 bytes,
 * flags 0, an empty resource fork with its CRC) is written.
 * Conversion 21 hands each section of up to 8192 bytes to the paragraph
 * formatter, whose finished blocks go out on stream 0.
 *
 * Interface: mode_read_block, mode_read_record.  Diagnostics: writer
 * failures only.
 */
#include <cstring>

#include "mode_internal.h"

#include "mode_format.h"

namespace vorl::mime {
namespace {

/* The info record from mode_stuff (which shares its buffer). */
void block_info(mode_type *m)
{
    mode_stuff stuff;
    std::memcpy(&stuff, m->in_buffer[2].body, sizeof stuff);
    unsigned char *info = mode_info(m);
    std::memset(info, 0, 128);
    std::memcpy(info + 65, stuff.ftype, 4);
    std::memcpy(info + 69, stuff.fcreator, 4);
    int32_t n = stuff.filename.length;
    if (n < 0) n = 0;
    if (m->conversion == mode_block_to_mb && (n == 0 || n > 63)) mode_set_name(m, "Unknown", 7);
    else mode_set_name(m, stuff.filename.body, n);
    m->counts[4] = mode_chain_length(m, 0);
    m->counts[5] = m->counts[6] = 0;
}

struct record_writer {
    mode_type *m;
    mode_io *io;
};

rp_replyval write_formatted(void *context, const bigvstring *block)
{
    record_writer *w = static_cast<record_writer *>(context);
    return w->io->write(w->io->context1, block, 0, false, w->io->reason);
}

}

rp_replyval mode_read_block(mode_type *m, mode_io &io, bool at_end)
{
    bigvstring &b = m->in_buffer[0];
    mode_chain_add(m, 0, b.body, b.length);
    b.length = 0;
    m->required[0] = BIGVSTRING_CAPACITY;
    if (!at_end || m->state != 0) return 9;
    m->state = 1;
    block_info(m);
    bool mb = m->conversion == mode_block_to_mb;
    rp_replyval r = mb ? mode_write_macbinary_header(m, io) : mode_write_binhex_header(m, io);
    return r >= 128 ? r : mode_write_chains(m, io, mb ? 0 : 1);
}

rp_replyval mode_read_record(mode_type *m, mode_io &io, bool at_end)
{
    bigvstring &b = m->in_buffer[0];
    rp_replyval r = 9;
    if (m->group_first && m->text_info && m->state == 0) {
        record_writer w{m, &io};
        r = format_block(m->group_first, m->text_info, &m->out_buffer, b.body, b.length, at_end, write_formatted, &w);
        if (at_end) m->state = 1;
    }
    b.length = 0;
    m->required[0] = BIGVSTRING_CAPACITY;
    return r;
}

}
