// ber_reply.cc - the codec's failures: the module reply and the abort.
//
// A reader's own failure sets the reply value and replaces the text; a
// nested step's failure keeps both and appends a phrase.  Texts stop
// silently at the reply's capacity of 252 characters.  Misuse, memory that
// cannot be had and file I/O errors go to the module's abort routine,
// which writes on the debug output stream and does not return.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asn1/ber.h"
#include "vorl/os/debug.h"
#include "vorl/util/strings.h"

namespace vorl::asn1 {

void abort(const module &m, const char *text, bool with_reply) {
    os_insure_open_output();
    m.abort_program(os_output_file(), text, static_cast<int32_t>(strlen(text)), with_reply ? TRUE : FALSE);
    ::abort();  // the abort routine does not return
}

void fail(const module &m, rp_replyval value, const char *text) {
    m.reply->rp_val = value;
    m.reply->rp_line.length = 0;
    catvstrings(&m.reply->rp_line, text);
}

void append(const module &m, const char *text) { catvstrings(&m.reply->rp_line, text); }

void append_number(const module &m, int64_t number) {
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
    append(m, digits);
}

void append_error(const module &m, int32_t error_number) {
    caterrormessage(&m.reply->rp_line, error_number, FALSE);
}

stream_buffer *new_buffer(const module &m) {
    // A few octets of slack behind the body: encoded output hands pieces of
    // the buffer to the encoder in place as counted strings.
    auto *b = static_cast<stream_buffer *>(malloc(sizeof(stream_buffer) + 16));
    if (b == nullptr) abort(m, "No memory for an ASN.1 stream buffer");
    b->length = 0;
    return b;
}

}  // namespace vorl::asn1
