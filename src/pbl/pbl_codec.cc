// pbl_codec.cc - the numbers of the key-file format.
//
// Fixed-width numbers are big-endian: 2 bytes (pbl_ShortToBuf,
// pbl_BufToShort) and 4 bytes (pbl_LongToBuf, pbl_BufToLong).
//
// Variable-length numbers hold an unsigned 32-bit value in 1 to 5 bytes,
// big-endian; the leading bits of the first byte tell the length:
//
//   value                    bytes  first byte            then
//   0 .. 0x7F                1      0 + bits 6-0          -
//   0x80 .. 0x3FFF           2      10 + bits 13-8        bits 7-0
//   0x4000 .. 0x1FFFFF       3      110 + bits 20-16      bits 15-0
//   0x200000 .. 0x0FFFFFFF   4      1110 + bits 27-24     bits 23-0
//   0x10000000 ..            5      0xF0                  bits 31-0
//
// A reader takes the length from the first byte (0xxxxxxx 1, 10xxxxxx 2,
// 110xxxxx 3, 1110xxxx 4, 1111xxxx 5); in the 5-byte form the low four bits
// of the first byte are ignored.
//
// pbl_LongToHexString writes exactly 8 lower-case hexadecimal digits and a
// NUL.
//
// Interface: pbl_ShortToBuf, pbl_BufToShort, pbl_LongToBuf, pbl_BufToLong,
// pbl_LongToVarBuf, pbl_VarBufToLong, pbl_LongSize, pbl_VarBufSize,
// pbl_LongToHexString (exported).  Diagnostics: none.

#include "vorl/pbl.h"

void pbl_ShortToBuf(unsigned char *buf, uint32_t v) {
    buf[0] = static_cast<unsigned char>(v >> 8);
    buf[1] = static_cast<unsigned char>(v);
}

uint32_t pbl_BufToShort(const unsigned char *buf) {
    return (uint32_t(buf[0]) << 8) | buf[1];
}

void pbl_LongToBuf(unsigned char *buf, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) buf[i] = static_cast<unsigned char>(v);
}

uint32_t pbl_BufToLong(const unsigned char *buf) {
    return (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) | buf[3];
}

int pbl_LongSize(uint32_t v) {
    if (v < 0x80) return 1;
    if (v < 0x4000) return 2;
    if (v < 0x200000) return 3;
    if (v < 0x10000000) return 4;
    return 5;
}

int pbl_VarBufSize(const unsigned char *buf) {
    unsigned char c = buf[0];
    if ((c & 0x80) == 0) return 1;
    if ((c & 0xC0) == 0x80) return 2;
    if ((c & 0xE0) == 0xC0) return 3;
    if ((c & 0xF0) == 0xE0) return 4;
    return 5;
}

int pbl_LongToVarBuf(unsigned char *buf, uint32_t v) {
    // Marker bits of the first byte, by length.
    static constexpr unsigned char kMarker[6] = {0, 0x00, 0x80, 0xC0, 0xE0, 0xF0};
    int n = pbl_LongSize(v);
    if (n == 5) {
        buf[0] = kMarker[5];
        pbl_LongToBuf(buf + 1, v);
        return 5;
    }
    for (int i = n - 1; i > 0; --i, v >>= 8) buf[i] = static_cast<unsigned char>(v);
    buf[0] = static_cast<unsigned char>(kMarker[n] | v);
    return n;
}

int pbl_VarBufToLong(const unsigned char *buf, uint32_t *v) {
    // Value bits kept from the first byte, by length.
    static constexpr unsigned char kMask[6] = {0, 0x7F, 0x3F, 0x1F, 0x0F, 0x00};
    int n = pbl_VarBufSize(buf);
    uint32_t value = buf[0] & kMask[n];
    for (int i = 1; i < n; ++i) value = (value << 8) | buf[i];
    *v = value;
    return n;
}

void pbl_LongToHexString(unsigned char *buf, uint32_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i, v >>= 4) buf[i] = static_cast<unsigned char>(kDigits[v & 0xF]);
    buf[8] = 0;
}
