// decode_identity.cc - the decoders that copy their input: NONE, 8BIT and
// 7BIT (one output line per input line) and BINARY (a byte stream).
//
// Interface: decode_identity, decode_binary (util/encdec_internal.h).
// Every byte goes to the byte sink without mailbox mode, so the run's
// terminator convention may cut a line further.  The identity decoders end
// the output line at the end of every call but the last (even an empty
// one) and hand a non-empty last line over with eol 1; BINARY ends lines
// only where the terminator convention or maxlen cuts them and hands a
// non-empty remainder over with eol 1 on the last call.
//
// Diagnostics: none.

#include "util/decode_internal.h"

namespace vorl::encdec {
namespace {

void copy_input(const decode_call &c) {
    std::string_view in = input_of(c);
    sink_bytes(c, reinterpret_cast<const unsigned char *>(in.data()), in.size(), false);
}

}  // namespace

void decode_identity(const decode_call &c) {
    copy_input(c);
    if (c.last)
        decode_flush(c, 1);
    else
        decode_write(c, 1);
}

void decode_binary(const decode_call &c) {
    copy_input(c);
    if (c.last) decode_flush(c, 1);
}

}  // namespace vorl::encdec
