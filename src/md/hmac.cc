// hmac.cc - HMAC (RFC 2104) from a conditioned key, and CRAM answers.
//
// Interface: md_hmac_condition_key, md_hmac_init, md_hmac_encode,
// md_cram_generate (vorl/md.h).
//
// A conditioned key is the chaining state of a digest that has taken the
// 64-byte key XOR 0x36 (the inner pad), followed by the state after the key
// XOR 0x5C (the outer pad): 2L bytes for a state of L bytes.  Starting a
// keyed digest loads one half and sets the counters as after one block, so
// the key itself is never needed again.  Padded keys, conditioned keys made
// here and the inner digest are wiped once used.
//
// Diagnostics: none.  Names without state give an empty conditioned key
// and an empty result.

#include <algorithm>

#include "md/md_internal.h"
#include "vorl/util/format.h"

namespace vorl::md {
namespace {

constexpr int kBlock = 64;

// The stored key, zero-padded to twice the chaining state.
struct KeyHalves {
    unsigned char bytes[2 * MD_MAX_CONTEXT_LENGTH] = {};
    KeyHalves(const vstring *key, int32_t state_length) {
        if (key == nullptr) return;
        int32_t n = std::clamp<int32_t>(key->length, 0, 2 * state_length);
        memcpy(bytes, key->body, std::size_t(n));
    }
    ~KeyHalves() { wipe(bytes, sizeof bytes); }
};

// The chaining state after one block of pad into out.
void absorb_pad(md_algorithms alg, const unsigned char *pad, unsigned char *out) {
    md_type md;
    md_init(&md, alg);
    feed(&md, pad, kBlock);
    unsigned char *chain;
    int32_t length;
    md_get_context(&md, &chain, &length);
    memcpy(out, chain, std::size_t(length));
    wipe(&md, sizeof md);
}

void empty(vstring *s) {
    s->length = 0;
    s->body[0] = '\0';
}

}  // namespace
}  // namespace vorl::md

using namespace vorl::md;

extern "C" {

VORL_API void md_hmac_condition_key(const vstring *initial_key, md_algorithms algorithm,
                                    vstring *conditioned_key) {
    if (conditioned_key == nullptr) return;
    unsigned char pad[kBlock] = {};
    int32_t n = initial_key == nullptr ? 0 : std::clamp<int32_t>(initial_key->length, 0, VSTRING_CAPACITY);
    if (!has_state(algorithm)) {
        empty(conditioned_key);
        return;
    }
    if (n > kBlock) {
        md_type md;
        md_init(&md, algorithm);
        feed(&md, reinterpret_cast<const unsigned char *>(initial_key->body), std::size_t(n));
        finish_raw(&md, pad);
        wipe(&md, sizeof md);
    } else if (n > 0) {
        memcpy(pad, initial_key->body, std::size_t(n));
    }
    int32_t length = context_length(algorithm);
    unsigned char out[2 * MD_MAX_CONTEXT_LENGTH];
    for (auto &b : pad) b ^= 0x36;
    absorb_pad(algorithm, pad, out);
    for (auto &b : pad) b ^= 0x36 ^ 0x5c;
    absorb_pad(algorithm, pad, out + length);
    memcpy(conditioned_key->body, out, std::size_t(2 * length));
    conditioned_key->length = 2 * length;
    conditioned_key->body[2 * length] = '\0';
    wipe(pad, sizeof pad);
    wipe(out, sizeof out);
}

VORL_API void md_hmac_init(md_type *md, md_algorithms algorithm, const vstring *conditioned_key) {
    if (md == nullptr) return;
    KeyHalves key(conditioned_key, context_length(algorithm));
    load_chaining(md, algorithm, key.bytes);
}

VORL_API void md_hmac_encode(md_type *md, const vstring *conditioned_key, content_encodings encoding,
                             boolean boundary, vstring *line) {
    if (line == nullptr) return;
    empty(line);
    if (md == nullptr) return;
    md_algorithms alg = md->algorithm;
    unsigned char inner[MD_MAX_DIGEST_LENGTH];
    int32_t n = finish_raw(md, inner);
    if (n == 0) return;
    int32_t length = context_length(alg);
    KeyHalves key(conditioned_key, length);
    load_chaining(md, alg, key.bytes + length);
    feed(md, inner, std::size_t(n));
    wipe(inner, sizeof inner);
    md_encode(md, encoding, boundary, line);
    wipe(md, sizeof *md);
    md->algorithm = alg;
    if (encoding == content_encoding_hexadecimal)
        for (int32_t k = 0; k < line->length; ++k)
            if (line->body[k] >= 'A' && line->body[k] <= 'F') line->body[k] += 'a' - 'A';
}

VORL_API void md_cram_generate(const char *challenge, const char *username, const char *password,
                               char *response, md_algorithms algorithm) {
    if (response == nullptr) return;
    vstring key;
    std::size_t n = password == nullptr ? 0 : strnlen(password, VSTRING_CAPACITY);
    memcpy(key.body, password == nullptr ? "" : password, n);
    key.length = int32_t(n);
    md_hmac_condition_key(&key, algorithm, &key);
    md_type md;
    md_hmac_init(&md, algorithm, &key);
    if (challenge != nullptr) feed(&md, reinterpret_cast<const unsigned char *>(challenge), strlen(challenge));
    vstring hex;
    md_hmac_encode(&md, &key, content_encoding_hexadecimal, FALSE, &hex);
    wipe(&key, sizeof key);
    strprintf(response, MD_CRAM_RESPONSE_LENGTH, "%s %v", username, &hex);
}

}  // extern "C"
