// md2.cc - the MD2 message digest (RFC 1319).
//
// Interface: MD2Init, MD2Update, MD2Final (vorl/md.h).  Each byte is taken
// at once: stored as the block byte, XORed with the state byte into the
// third part of buf and folded into the checksum; the 18 rounds run after
// the 16th byte of a block.  The digest is the first 16 bytes of buf after
// MD2Final, which does not clear the context.
//
// Diagnostics: none.

#include "md/md_internal.h"

namespace {

// The substitution built from the digits of pi.
constexpr unsigned char PI_SUBST[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

// The 18 rounds over the 48 bytes of buf.
void md2_rounds(unsigned char *buf) {
    unsigned t = 0;
    for (unsigned j = 0; j < 18; ++j) {
        for (unsigned k = 0; k < 48; ++k) t = buf[k] ^= PI_SUBST[t];
        t = (t + j) & 0xff;
    }
}

}  // namespace

extern "C" {

VORL_API void MD2Init(MD2_CTX *ctx) {
    memset(ctx->buf, 0, 16);
    memset(ctx->mac, 0, sizeof ctx->mac);
    ctx->i = 0;
    ctx->lastMac = 0;
}

VORL_API void MD2Update(MD2_CTX *ctx, const unsigned char *bytes, unsigned int length) {
    unsigned i = ctx->i & 15;
    unsigned char last = ctx->lastMac;
    for (unsigned n = 0; n < length; ++n) {
        unsigned char b = bytes[n];
        ctx->buf[16 + i] = b;
        ctx->buf[32 + i] = b ^ ctx->buf[i];
        last = ctx->mac[i] ^= PI_SUBST[b ^ last];
        if (++i == 16) {
            md2_rounds(ctx->buf);
            i = 0;
        }
    }
    ctx->i = (unsigned char)i;
    ctx->lastMac = last;
}

VORL_API void MD2Final(MD2_CTX *ctx) {
    unsigned char pad[16];
    unsigned n = 16 - (ctx->i & 15);
    memset(pad, (int)n, n);
    MD2Update(ctx, pad, n);
    unsigned char mac[16];
    memcpy(mac, ctx->mac, sizeof mac);
    MD2Update(ctx, mac, sizeof mac);
}

}  // extern "C"
