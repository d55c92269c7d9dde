// ber_file.cc - streams bound to a file.
//
// Output goes to the file in whole 512-octet blocks at 512-octet offsets:
// runs of whole blocks straight from the working buffer, the rest staged
// in the stream's block until it fills; only the final flush writes a
// short block, so the file holds exactly the octets written.  An output
// file is emptied when it is opened (an older, longer file of the name
// would otherwise keep its tail) and deleted when disposed of with ok
// false.  Input is read in whole blocks up to the writers' mark; an input
// file is deleted when disposed of with ok (it has been used), and an
// empty one as soon as it is opened.  Files are held under the exclusive
// lock of the file layer and closed through it (synchronised as the layer
// is configured).
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "asn1/ber.h"
#include "vorl/os/debug.h"
#include "vorl/os/textfile.h"
#include "vorl/util/strings.h"

namespace vorl::asn1 {

namespace {

constexpr int32_t kBlock = 512;

void bind_file(stream_type *s, stream_io io, int32_t fd, const vstring *name) {
    s->io_type = io;
    s->file_desp = fd;
    s->file_block_length = 0;
    copyvstring(&s->file_name, name);
}

[[noreturn]] void io_abort(const module &m, const char *what, int32_t err) {
    fail(m, RP_NO, what);
    append_error(m, err);
    abort(m, "Error in ASN.1 stream processing", true);
}

void write_out(const module &m, stream_type *s, const uint8_t *from, int32_t length) {
    int32_t err = 0;
    if (!os_write_file(s->file_desp, 0, length, &err, reinterpret_cast<const char *>(from)))
        io_abort(m, "I/O error writing ASN.1 disk file: ", err);
}

}  // namespace

rp_replyval stream_output_file(const module &m, stream_type *s, const vstring *name) {
    check_unbound(m, s);
    int32_t fd = -1, err = 0;
    if (os_open_file_write(name, &fd, &err, 0, FALSE) != 1 || ftruncate(fd, 0) != 0) {
        if (fd >= 0 && err == 0) {
            err = os_errno();
            (void)os_close_bsfile(fd, name, &err, FALSE);
        }
        fail(m, RP_FCRT, "cannot create ASN.1 disk file: ");
        append_error(m, err);
        m.reply->os_val1 = err;
        return RP_FCRT;
    }
    bind_file(s, stream_out_file, fd, name);
    return RP_OK;
}

rp_replyval stream_input_file(const module &m, stream_type *s, const vstring *name) {
    check_unbound(m, s);
    int32_t fd = -1, err = 0, blocks = 0;
    const int32_t r = os_open_file_read(name, &fd, &err, FALSE, &blocks);
    if (r == OS_BSFILE_NOT_FOUND) {
        fail(m, RP_NOOP, "ASN.1 disk file does not exist");
        return RP_NOOP;
    }
    if (r != OS_BSFILE_OPENED) {
        fail(m, RP_FOPN, "cannot open ASN.1 disk file: ");
        append_error(m, err);
        m.reply->os_val1 = err;
        return RP_FOPN;
    }
    if (blocks == 0) {
        (void)os_close_bsfile(fd, name, &err, TRUE);
        fail(m, RP_NOOP, "ASN.1 disk file is empty");
        return RP_NOOP;
    }
    bind_file(s, stream_in_file, fd, name);
    return RP_OK;
}

void flush_file(const module &m, stream_type *s, boolean last) {
    const uint8_t *p = s->buffer->body;
    int32_t left = s->buffer->length;
    while (left > 0) {
        if (s->file_block_length == 0 && left >= kBlock) {
            const int32_t run = left - left % kBlock;
            write_out(m, s, p, run);
            p += run;
            left -= run;
            continue;
        }
        const int32_t take = std::min(left, kBlock - s->file_block_length);
        memcpy(s->file_block + s->file_block_length, p, static_cast<size_t>(take));
        s->file_block_length += take;
        p += take;
        left -= take;
        if (s->file_block_length == kBlock) {
            write_out(m, s, s->file_block, kBlock);
            s->file_block_length = 0;
        }
    }
    if (last && s->file_block_length > 0) {
        write_out(m, s, s->file_block, s->file_block_length);
        s->file_block_length = 0;
    }
}

void refill_file(const module &m, stream_type *s, int32_t required, boolean *result) {
    stream_buffer *b = s->buffer;
    int32_t n = ((STREAM_BUFFER_MARK - b->length) / kBlock) * kBlock;
    if (n == 0 && required > b->length) abort(m, "I/O buffer too small to satisfy request");
    // Whole blocks until n are held or the file gives nothing more (a pipe
    // gives short reads).
    while (n > 0) {
        int32_t got = 0, err = 0;
        if (!os_read_file(s->file_desp, 0, n, &got, &err, reinterpret_cast<char *>(b->body + b->length)) || got <= 0)
            break;
        b->length += got;
        n -= got;
    }
    if (b->length < required) {
        fail(m, RP_EOF, "stream exhausted reading file");
        *result = FALSE;
    }
}

void dispose_file(const module &m, stream_type *s, boolean ok) {
    const bool output = s->io_type == stream_out_file;
    if (output && ok) put_stream(m, s, TRUE);
    int32_t err = 0;
    const boolean remove = output ? !ok : ok;
    // The descriptor is gone after the close, failed or not.
    s->io_type = stream_undefined;
    if (!os_close_bsfile(s->file_desp, &s->file_name, &err, remove))
        io_abort(m, "I/O error closing ASN.1 disk file: ", err);
}

}  // namespace vorl::asn1
