// encode_binhex.cc - the BinHex 4.0 text layer: run-length coding and
// six-bit characters of a byte stream that the caller has laid out as
// BinHex (header, forks, checksums).
//
// Interface: binhex_encoder (util/encdec_internal.h).
//
// The first call writes the banner line and an empty line and opens the
// data with ":".  Runs of 3 to 255 equal bytes become the byte, 0x90 and
// the count; 0x90 itself is written as 0x90 0x00 and never starts a run.
// Three bytes make four characters of the alphabet, most significant
// 6 bits first, in lines of maxlen.  The last call writes the pending run,
// completes a short group with zero bytes and closes the data with ":".
// Between calls the run is kept in the record: first holds minus its
// length, ck_sum its byte (-1 for none).  Diagnostics: none.

#include "util/encdec_internal.h"

namespace vorl::encdec {
namespace {

constexpr char binhex_encoding[65] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

constexpr unsigned char run_marker = 0x90;
constexpr int32_t longest_run = 255;

// The six-bit layer.
bool six_bit(encode_call &c, unsigned char b) {
    c.group[c.count++] = b;
    if (c.count < 3) return true;
    c.count = 0;
    uint32_t v = (uint32_t{c.group[0]} << 16) | (uint32_t{c.group[1]} << 8) | c.group[2];
    char out[4];
    for (int i = 0; i < 4; ++i) out[i] = binhex_encoding[(v >> (18 - 6 * i)) & 63];
    return put_chars(c, out, 4);
}

bool six_bit_feed(encode_call &c, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!six_bit(c, p[i])) return false;
    return true;
}

// Writes the pending run and leaves none.
bool binhex_flush(encode_call &c) {
    encdec_type *rec = c.rec;
    int32_t run = -rec->first;
    auto byte = static_cast<unsigned char>(rec->ck_sum);
    bool had_run = rec->ck_sum >= 0 && run > 0;
    rec->first = 0;
    rec->ck_sum = -1;
    if (!had_run) return true;
    if (run <= 2) return six_bit(c, byte) && (run == 1 || six_bit(c, byte));
    return six_bit(c, byte) && six_bit(c, run_marker) && six_bit(c, static_cast<unsigned char>(run));
}

// The run-length stage.
bool binhex_char(encode_call &c, unsigned char b) {
    encdec_type *rec = c.rec;
    if (b == run_marker) return binhex_flush(c) && six_bit(c, run_marker) && six_bit(c, 0);
    if (rec->ck_sum == b && -rec->first > 0 && -rec->first < longest_run) {
        --rec->first;
        return true;
    }
    if (!binhex_flush(c)) return false;
    rec->ck_sum = b;
    rec->first = -1;
    return true;
}

bool binhex_feed(encode_call &c, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!binhex_char(c, p[i])) return false;
    return true;
}

bool binhex_open(encode_call &c) {
    c.rec->first = 0;
    c.rec->ck_sum = -1;
    return emit_line(c, "(This file must be converted with BinHex 4.0)") && emit_line(c, "") &&
           put_char(c, ':');
}

void binhex_carry(encode_call &c) { carry_bytes(c, c.group, c.count); }

bool binhex_close(encode_call &c) {
    if (!binhex_flush(c)) return false;
    if (c.count > 0) {
        while (c.count != 0)
            if (!six_bit(c, 0)) return false;
    }
    return put_char(c, ':');
}

}  // namespace

const encoder_ops binhex_encoder = {binhex_open, six_bit_feed, binhex_feed, nullptr, binhex_carry,
                                    binhex_close};

}  // namespace vorl::encdec
