/*
 * md.h - message digests and what is built on them.
 *
 * Six message digests (MD2, MD4, MD5, SHA-1, RIPEMD-128, RIPEMD-160) behind
 * one context type, md_type: start it with md_init, feed it with md_char,
 * md_vstring or md_bigvstring, finish it once with md_encode (raw bytes or a
 * transfer encoding).  On top of it: HMAC from a conditioned (precomputed)
 * key, CRAM answers, unique MIME boundary markers and the S/Key steps.
 *
 * MD2, MD4, MD5 and SHA-1 also keep their classic three-call interface;
 * the RIPEMD digests are their compression functions only, the framework
 * does their buffering and padding.
 *
 * haval, tiger and mdnone are names only: no state is kept for them, input
 * given to them is ignored, md_encode and the HMAC steps yield an empty
 * string, md_get_context a null pointer and length 0, and the S/Key steps
 * return false with a zero result.
 *
 * Contexts live in the caller's storage and are never shared.  The only
 * process-wide state is the boundary counter, under md_boundary_mutex.
 */
#ifndef VORL_MD_H
#define VORL_MD_H

#include "vorl/os/mutex.h"
#include "vorl/util/encodings.h"
#include "vorl/util/types.h"

typedef enum md_algorithms {
    md2 = 0,
    md4 = 1,
    md5 = 2,
    sha = 3, /* SHA-1 */
    haval = 4,
    rmd128 = 5, /* RIPEMD-128 */
    rmd160 = 6, /* RIPEMD-160 */
    tiger = 7,
    mdnone = 8
} md_algorithms;

/* MD2: buf is the 16-byte state followed by the two 16-byte halves of the
 * block work area; mac the checksum; i the bytes in the current 16-byte
 * block; lastMac the last checksum byte.  The same bytes may be seen as 12
 * and 4 unsigned 32-bit words.  68 bytes in all. */
typedef struct MD2_CTX {
    union {
        unsigned char buf[48];
        uint32_t buf_words[12];
    };
    union {
        unsigned char mac[16];
        uint32_t mac_words[4];
    };
    unsigned char i;
    unsigned char lastMac;
    unsigned char pad[2];
} MD2_CTX;

/* MD4 and MD5: chaining words, the bit count (low word, high word) and the
 * block buffer. */
typedef struct MD4_CTX {
    uint32_t buf[4];
    uint32_t i[2];
    unsigned char in[64];
} MD4_CTX;

typedef struct MD5_CTX {
    uint32_t buf[4];
    uint32_t i[2];
    unsigned char in[64];
} MD5_CTX;

/* SHA-1: state words, bit count (low word first), block buffer. */
typedef struct SHA1_CTX {
    uint32_t state[5];
    uint32_t count[2];
    unsigned char buffer[64];
} SHA1_CTX;

/* RIPEMD: chaining words, bytes of completed 64-byte blocks, bytes in the
 * current block, block buffer. */
typedef struct RMD128_CTX {
    uint32_t buffer[4];
    int32_t count;
    int32_t len;
    unsigned char inp[64];
} RMD128_CTX;

typedef struct RMD160_CTX {
    uint32_t buffer[5];
    int32_t count;
    int32_t len;
    unsigned char inp[64];
} RMD160_CTX;

typedef struct md_type {
    md_algorithms algorithm;
    union {
        MD2_CTX md2_ctx;
        MD4_CTX md4_ctx;
        MD5_CTX md5_ctx;
        SHA1_CTX sha_ctx;
        RMD128_CTX rmd128_ctx;
        RMD160_CTX rmd160_ctx;
    };
} md_type;

#ifdef __cplusplus
static_assert(sizeof(md_algorithms) == 4, "md_algorithms is 32-bit");
static_assert(sizeof(MD2_CTX) == 68, "MD2 state layout");
static_assert(sizeof(MD4_CTX) == 88 && sizeof(MD5_CTX) == 88, "MD4/MD5 state layout");
static_assert(sizeof(SHA1_CTX) == 92, "SHA-1 state layout");
static_assert(sizeof(RMD128_CTX) == 88 && sizeof(RMD160_CTX) == 92, "RIPEMD state layout");
static_assert(sizeof(md_type) == 96, "md_type layout");
#endif

/* The longest digest (SHA-1, RIPEMD-160) and the longest chaining state
 * (the whole MD2 record). */
#define MD_MAX_DIGEST_LENGTH 20
#define MD_MAX_CONTEXT_LENGTH 68

/* Length of a CRAM answer buffer, NUL included. */
#define MD_CRAM_RESPONSE_LENGTH 252

VORL_BEGIN_DECLS

/* ---- The classic interfaces ---------------------------------------------- */

/* MD2Final leaves the digest in the first 16 bytes of ctx->buf and does not
 * clear the context. */
VORL_API void MD2Init(MD2_CTX *ctx);
VORL_API void MD2Update(MD2_CTX *ctx, const unsigned char *bytes, unsigned int length);
VORL_API void MD2Final(MD2_CTX *ctx);

/* The Final routines write the digest and clear the whole context. */
VORL_API void MD4Init(MD4_CTX *ctx);
VORL_API void MD4Update(MD4_CTX *ctx, const unsigned char *bytes, unsigned int length);
VORL_API void MD4Final(unsigned char digest[16], MD4_CTX *ctx);

VORL_API void MD5Init(MD5_CTX *ctx);
VORL_API void MD5Update(MD5_CTX *ctx, const unsigned char *bytes, unsigned int length);
VORL_API void MD5Final(unsigned char digest[16], MD5_CTX *ctx);

VORL_API void SHA1Init(SHA1_CTX *ctx);
VORL_API void SHA1Update(SHA1_CTX *ctx, const unsigned char *bytes, unsigned int length);
VORL_API void SHA1Final(unsigned char digest[20], SHA1_CTX *ctx);
/* The SHA-1 compression of one 64-byte block into state. */
VORL_API void SHA1Transform(uint32_t state[5], const unsigned char block[64]);

/* The RIPEMD compression functions: chaining words and sixteen input words. */
VORL_API void rmd128_compress(uint32_t chain[4], const uint32_t x[16]);
VORL_API void rmd160_compress(uint32_t chain[5], const uint32_t x[16]);

/* ---- The framework --------------------------------------------------------- */

/* Records alg and puts the state in its starting condition. */
VORL_API void md_init(md_type *md, md_algorithms alg);

/* Feeds one byte. */
VORL_API void md_char(md_type *md, unsigned char ch);

/* Feed the text of buffer and, when eol is true, a CR and an LF.  A text
 * ending with an LF keeps that LF before the CR LF for MD2, MD4, MD5 and
 * SHA-1; the RIPEMD digests leave it out. */
VORL_API void md_vstring(md_type *md, const vstring *buffer, boolean eol);
VORL_API void md_bigvstring(md_type *md, const bigvstring *buffer, boolean eol);

/* Finishes the digest into line: encoding 21 (binary) gives the raw bytes,
 * any other transfer encoding the bytes encoded in one run (hexadecimal in
 * upper case, base64 padded), boundary keeping only MIME boundary
 * characters.  Cut to 252 characters. */
VORL_API void md_encode(md_type *md, content_encodings encoding, boolean boundary, vstring *line);

/* Points *context_ptr at the chaining state and sets *context_length: 16
 * bytes for MD4, MD5 and RIPEMD-128, 20 for SHA-1 and RIPEMD-160, 68 (the
 * whole record) for MD2; words least significant byte first. */
VORL_API void md_get_context(md_type *md, unsigned char **context_ptr, int32_t *context_length);

/* ---- HMAC -------------------------------------------------------------------- */

/* conditioned_key := the inner chaining state followed by the outer one
 * (2 x the chaining state length) for initial_key; a key longer than 64
 * bytes is digested first.  The two strings may be the same.  The padded
 * key is wiped afterwards. */
VORL_API void md_hmac_condition_key(const vstring *initial_key, md_algorithms algorithm,
                                    vstring *conditioned_key);

/* Starts a keyed digest from the inner half of conditioned_key (a short key
 * reads as zero-padded). */
VORL_API void md_hmac_init(md_type *md, md_algorithms algorithm, const vstring *conditioned_key);

/* Finishes the HMAC into line as md_encode does; hexadecimal comes out in
 * lower case.  The context and the inner digest are wiped. */
VORL_API void md_hmac_encode(md_type *md, const vstring *conditioned_key, content_encodings encoding,
                             boolean boundary, vstring *line);

/* response (MD_CRAM_RESPONSE_LENGTH bytes) := username, a blank and the
 * lower-case hexadecimal HMAC of challenge keyed with password (at most 252
 * characters of it kept); always NUL-terminated. */
VORL_API void md_cram_generate(const char *challenge, const char *username, const char *password,
                               char *response, md_algorithms algorithm);

/* ---- MIME boundary markers --------------------------------------------------- */

/* Starts an MD4 digest of initializer, the next value of the boundary
 * counter and the current date and time; the caller may feed more. */
VORL_API void md_boundary_startup(md_type *md, const vstring *initializer);

/* marker := "Boundary_(ID_", 22 boundary characters from the digest, ")". */
VORL_API void md_boundary_encode(md_type *md, vstring *marker);

/* The boundary counter (0 to 9,999,999, then 0 again), under md_boundary_mutex. */
VORL_API extern int32_t md_boundary_count;
VORL_API extern OS_MUTEX md_boundary_mutex;
/* The mutex of the random pool. */
VORL_API extern OS_MUTEX md_random_mutex;

/* Creates md_boundary_mutex and md_random_mutex; called once at start-up. */
VORL_API void md_init_lookaside_caches(void);

/* ---- S/Key --------------------------------------------------------------------- */

/* result := the digest of seed followed by password, its first 16 bytes
 * folded to 8.  False (result zeroed) for an algorithm without state. */
VORL_API boolean md_skey_keycrunch(const char *seed, const char *password, unsigned char result[8],
                                   md_algorithms algorithm);

/* x := the folded digest of the 8 bytes of x.  False (x left alone) for an
 * algorithm without state. */
VORL_API boolean md_skey_f(unsigned char x[8], md_algorithms algorithm);

/* ---- Names ---------------------------------------------------------------------- */

/* "md2", "md4", "md5", "sha1", "haval", "ripemd128", "ripemd160", "tiger";
 * an empty text for any other value. */
VORL_API const char *md_hash_name(md_algorithms algorithm);

/* Chooses an algorithm from name: ".VALUE" gives VALUE (upper-cased), any
 * other non-empty name is a command-line label whose value is fetched.  The
 * value (blanks compressed, 1 to 5 characters) is matched with case
 * significant: MD2, MD4, MD5, prefixes of SHA1 and HAVAL (1 or more),
 * MD128 and MD160 (4 or more), TIGER (1 or more); mdnone otherwise. */
VORL_API md_algorithms md_cl_get_hash(const char *name);

VORL_END_DECLS

#endif
