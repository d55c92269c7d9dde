// ph_cipher.cc - the password challenge cipher of the ph protocol.
//
// Interface (vorl/ccso/ph.h): ph_cipher_start, ph_cipher_encrypt,
// ph_cipher_decrypt, ph_cipher_wipe, ph_encode, decode, and the classic
// crypt_start, encrypt and decrypt over a state of the calling thread.
//
// The state is one rotor t1 (a permutation of the byte values), its
// inverse t2 and a reflector t3 (t3[a] = b and t3[b] = a), with two
// counters n1 and n2 from 0 to 255.  It is keyed by the first 13
// characters k[0..12] of crypt(3) of the password with itself as salt:
//   seed = 123; seed = k[i] * seed + i for i = 0..12
//   t1[i] = i
//   for i = 0..255, j = 255 - i:
//     seed = 5 * seed + k[i mod 13]
//     r = seed rem 65521 (truncated towards zero, so negative for a
//         negative seed), then taken as an unsigned 32-bit value
//     swap t1[j] and t1[(r mod 256) mod (j + 1)]
//     when t3[j] is 0: c = ((r >> 8) mod 256) mod j, stepped (mod j) past
//         entries already paired; t3[j] = c, t3[c] = j
//   t2[t1[i]] = i
// The seed is a signed 32-bit value that wraps; it is kept in uint32_t,
// whose arithmetic wraps by definition, and read as int32_t only for the
// remainder.  Key characters count as signed bytes.  The server computes
// the same from its stored password, so these constants are the
// protocol's.
//
// A byte x becomes t2[(t3[(t1[(x + n1) mod 256] + n2) mod 256] - n2) mod
// 256] - n1 (mod 256); then n1 steps, and n2 when n1 wraps.
//
// Encoding: 35 + (count mod 64), then per group of three bytes four
// characters of 35 plus six bits each; a short last group is filled with
// zero bytes.  Decoding reverses it for the count of the first character.
//
// Diagnostics: none written; refusals are return values (LOGINFAIL from a
// start crypt(3) refused, -1 from the byte routines).  The key and the
// work buffers are wiped before they are given back.
#include <crypt.h>
#include <string.h>

#include <cstdlib>
#include <memory>

#include "ccso/ph_cipher_internal.h"

namespace vorl::ccso {

namespace {

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

unsigned char cipher_byte(PH_cipher *s, unsigned char x) {
    unsigned y = s->t1[(x + static_cast<unsigned>(s->n1)) & 0xffu];
    y = s->t3[(y + static_cast<unsigned>(s->n2)) & 0xffu];
    y = s->t2[(y - static_cast<unsigned>(s->n2)) & 0xffu];
    const unsigned char out = static_cast<unsigned char>((y - static_cast<unsigned>(s->n1)) & 0xffu);
    if (++s->n1 == 256) {
        s->n1 = 0;
        if (++s->n2 == 256) s->n2 = 0;
    }
    return out;
}

char sixbits(unsigned v) { return static_cast<char>(35 + (v & 0x3fu)); }

// The bytes of from into to (at most size - 1 of them, then a NUL);
// returns the count of the first character, or -1 when to is too small.
int32_t decode_into(unsigned char *to, size_t size, const char *from) {
    if (from == nullptr || to == nullptr || size == 0) return -1;
    if (from[0] == '\0') {
        to[0] = 0;  // an empty text carries nothing, not a count
        return 0;
    }
    const int32_t count = (static_cast<unsigned char>(from[0]) - 35) & 0x3f;
    if (static_cast<size_t>(count) >= size) return -1;
    const char *p = from + 1;
    int32_t n = 0;
    while (n < count) {
        unsigned v[4] = {0, 0, 0, 0};
        for (unsigned &x : v) {
            if (*p == '\0') break;
            x = (static_cast<unsigned char>(*p++) - 35u) & 0x3fu;
        }
        const unsigned char b[3] = {static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
                                    static_cast<unsigned char>(((v[1] & 0xfu) << 4) | (v[2] >> 2)),
                                    static_cast<unsigned char>(((v[2] & 0x3u) << 6) | v[3])};
        for (int k = 0; k < 3 && n < count; ++k) to[n++] = b[k];
    }
    to[n] = 0;
    return count;
}

thread_local PH_cipher classic_state;

}  // namespace

bool ph_cipher_key(const char *password, char (&key)[key_length + 1]) {
    explicit_bzero(key, sizeof key);
    if (password == nullptr) return false;
    std::unique_ptr<crypt_data, free_deleter> work(
        static_cast<crypt_data *>(std::calloc(1, sizeof(crypt_data))));
    if (!work) return false;
    const char *hash = crypt_r(password, password, work.get());
    bool ok = hash != nullptr && hash[0] != '*' && strnlen(hash, key_length) == key_length;
    if (ok) memcpy(key, hash, key_length);
    explicit_bzero(work.get(), sizeof(crypt_data));
    return ok;
}

}  // namespace vorl::ccso

using vorl::ccso::key_length;
using vorl::ccso::sixbits;

void ph_cipher_wipe(PH_cipher *state) {
    if (state != nullptr) explicit_bzero(state, sizeof *state);
}

int32_t ph_cipher_start(PH_cipher *state, const char *password) {
    if (state == nullptr) return PH_LOGINFAIL;
    ph_cipher_wipe(state);
    char key[key_length + 1];
    if (!vorl::ccso::ph_cipher_key(password, key)) return PH_LOGINFAIL;
    // Key characters are signed bytes; the products wrap as 32-bit values.
    auto k = [&key](int i) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i]))); };
    uint32_t seed = 123;
    for (int i = 0; i < key_length; ++i) seed = k(i) * seed + static_cast<uint32_t>(i);
    for (int i = 0; i < 256; ++i) state->t1[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 256; ++i) {
        const int j = 255 - i;
        seed = 5u * seed + k(i % key_length);
        const uint32_t r = static_cast<uint32_t>(static_cast<int32_t>(seed) % 65521);
        int c = static_cast<int>((r & 0xffu) % static_cast<uint32_t>(j + 1));
        const unsigned char t = state->t1[j];
        state->t1[j] = state->t1[c];
        state->t1[c] = t;
        // At j = 0 the entry is always paired already (pairs leave the
        // count of free entries at or below j even); the test on j keeps
        // the remainder from dividing by zero all the same.
        if (state->t3[j] != 0 || j == 0) continue;
        c = static_cast<int>(((r >> 8) & 0xffu) % static_cast<uint32_t>(j));
        while (state->t3[c] != 0) c = (c + 1) % j;
        state->t3[j] = static_cast<unsigned char>(c);
        state->t3[c] = static_cast<unsigned char>(j);
    }
    for (int i = 0; i < 256; ++i) state->t2[state->t1[i]] = static_cast<unsigned char>(i);
    explicit_bzero(key, sizeof key);
    state->started = TRUE;
    return PH_SUCCES;
}

int32_t ph_encode(char *to, size_t size, const unsigned char *in, size_t len) {
    if (to == nullptr || (in == nullptr && len != 0) || len > PH_MAX_CHALLENGE ||
        size < PH_ENCODED_SIZE(len))
        return -1;
    char *p = to;
    *p++ = static_cast<char>(35 + (len & 0x3fu));
    for (size_t i = 0; i < len; i += 3) {
        // A short last group is filled with zero bytes.
        const unsigned b0 = in[i];
        const unsigned b1 = i + 1 < len ? in[i + 1] : 0;
        const unsigned b2 = i + 2 < len ? in[i + 2] : 0;
        *p++ = sixbits(b0 >> 2);
        *p++ = sixbits(((b0 & 0x3u) << 4) | (b1 >> 4));
        *p++ = sixbits(((b1 & 0xfu) << 2) | (b2 >> 6));
        *p++ = sixbits(b2);
    }
    *p = '\0';
    return static_cast<int32_t>(p - to);
}

int32_t ph_cipher_encrypt(PH_cipher *state, const unsigned char *in, size_t len, char *response,
                          size_t size) {
    if (state == nullptr || !state->started || (in == nullptr && len != 0) || response == nullptr ||
        len > PH_MAX_CHALLENGE || size < PH_ENCODED_SIZE(len))
        return -1;
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[len + 1]);
    if (!work) return -1;
    for (size_t i = 0; i < len; ++i) work[i] = vorl::ccso::cipher_byte(state, in[i]);
    const int32_t n = ph_encode(response, size, work.get(), len);
    explicit_bzero(work.get(), len + 1);
    return n;
}

int32_t ph_cipher_decrypt(PH_cipher *state, unsigned char *to, size_t size, const char *from) {
    if (state == nullptr || !state->started) return -1;
    const int32_t n = vorl::ccso::decode_into(to, size, from);
    for (int32_t i = 0; i < n; ++i) to[i] = vorl::ccso::cipher_byte(state, to[i]);
    return n;
}

int32_t decode(char *to, const char *from) {
    return vorl::ccso::decode_into(reinterpret_cast<unsigned char *>(to), 64, from);
}

int32_t crypt_start(const char *password) {
    return ph_cipher_start(&vorl::ccso::classic_state, password);
}

int32_t encrypt(const char *challenge, char *response) {
    if (challenge == nullptr) return -1;
    const size_t len = strnlen(challenge, PH_MAX_CHALLENGE + 1);
    return ph_cipher_encrypt(&vorl::ccso::classic_state, reinterpret_cast<const unsigned char *>(challenge),
                             len, response, PH_ENCODED_SIZE(len));
}

int32_t decrypt(char *to, const char *from) {
    return ph_cipher_decrypt(&vorl::ccso::classic_state, reinterpret_cast<unsigned char *>(to), 64, from);
}
