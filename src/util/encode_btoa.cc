// encode_btoa.cc - the base-85 encoders: btoa with its framing and
// checksums, and plain base85 groups.
//
// Interface: btoa_encoder, base85_encoder (util/encdec_internal.h).
//
// Four bytes make an unsigned 32-bit number (first byte most significant),
// written as "z" when it is 0 and otherwise as five base-85 digits, most
// significant first, digit d as the character 33 + d.  The last call
// writes k + 1 digits of a group of k leftover bytes completed with zeros.
// btoa opens with "xbtoa Begin", ends its data with "x" and closes with
// the trailer "xbtoa End N count count E xor S sum R rotate" (the count in
// decimal and hexadecimal, the checksums in hexadecimal, as the integer
// formatter writes signed 32-bit values).  Every byte, terminator bytes
// included, enters the checksums.  Diagnostics: none.

#include "util/encdec_internal.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::encdec {
namespace {

// The five digits of a group, most significant first.
void base85_digits(char out[5], uint32_t v) {
    for (int i = 4; i >= 0; --i) {
        out[i] = static_cast<char>('!' + v % 85);
        v /= 85;
    }
}

uint32_t group_value(const unsigned char *g) {
    return (uint32_t{g[0]} << 24) | (uint32_t{g[1]} << 16) | (uint32_t{g[2]} << 8) | g[3];
}

bool put_group(encode_call &c, const unsigned char *g) {
    uint32_t v = group_value(g);
    if (v == 0) return put_char(c, 'z');
    char out[5];
    base85_digits(out, v);
    return put_chars(c, out, 5);
}

bool group_feed(encode_call &c, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        c.group[c.count++] = p[i];
        if (c.count == 4) {
            c.count = 0;
            if (!put_group(c, c.group)) return false;
        }
    }
    return true;
}

void add_checksum(encdec_type *rec, unsigned char b) {
    rec->ck_sum = static_cast<int32_t>(static_cast<uint32_t>(rec->ck_sum) + b);
    rec->ck_xor ^= b;
    rec->ck_rotate = ((rec->ck_rotate << 1) | (rec->ck_rotate >> 31)) + b;
}

bool btoa_feed(encode_call &c, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) add_checksum(c.rec, p[i]);
    return group_feed(c, p, n);
}

void group_carry(encode_call &c) { carry_bytes(c, c.group, c.count); }

// The leftover bytes of the last call: their first k + 1 digits.
bool close_group(encode_call &c) {
    int k = c.count;
    if (k == 0) return true;
    for (int i = k; i < 4; ++i) c.group[i] = 0;
    char out[5];
    base85_digits(out, group_value(c.group));
    c.count = 0;
    return put_chars(c, out, k + 1);
}

bool btoa_open(encode_call &c) {
    c.rec->first = 0;
    return emit_line(c, "xbtoa Begin");
}

void append_hex(bigvstring *line, const char *label, uint32_t v) {
    bigcatvstrings(line, label);
    bigcatinteger(line, static_cast<int32_t>(v), 16, 0);
}

bool btoa_close(encode_call &c) {
    if (!close_group(c) || !put_char(c, 'x') || !emit_buffer(c, 0)) return false;
    encdec_type *rec = c.rec;
    uint32_t count = static_cast<uint32_t>(rec->ck_count);
    bigvstring *line = &rec->buffer;
    line->length = 0;
    bigcatvstrings(line, "xbtoa End N ");
    bigcatinteger(line, rec->ck_count, 10, 0);
    append_hex(line, " ", count);
    append_hex(line, " E ", rec->ck_xor);
    append_hex(line, " S ", static_cast<uint32_t>(rec->ck_sum) + count);
    append_hex(line, " R ", rec->ck_rotate);
    return emit_buffer(c, 0);
}

}  // namespace

const encoder_ops btoa_encoder = {btoa_open, group_feed, btoa_feed, nullptr, group_carry, btoa_close};
const encoder_ops base85_encoder = {nullptr, group_feed, group_feed, nullptr, group_carry, close_group};

}  // namespace vorl::encdec
