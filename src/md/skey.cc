// skey.cc - the S/Key one-time-password steps (RFC 1760).
//
// Interface: md_skey_keycrunch, md_skey_f (vorl/md.h).
//
// Both digest their input with the chosen algorithm and fold the first 16
// digest bytes to 8 by XORing bytes 0 to 7 with bytes 8 to 15 (for SHA-1
// and RIPEMD-160 the last four digest bytes take no part).  The digest and
// the context, which held the pass phrase, are wiped.
//
// Diagnostics: false for an algorithm without state.

#include "md/md_internal.h"

namespace {

using namespace vorl::md;

// Finishes md and folds its digest into out.
bool fold(md_type *md, unsigned char out[8]) {
    unsigned char digest[MD_MAX_DIGEST_LENGTH];
    bool ok = finish_raw(md, digest) != 0;
    if (ok)
        for (int k = 0; k < 8; ++k) out[k] = digest[k] ^ digest[k + 8];
    wipe(digest, sizeof digest);
    wipe(md, sizeof *md);
    return ok;
}

void feed_text(md_type *md, const char *text) {
    if (text != nullptr) feed(md, reinterpret_cast<const unsigned char *>(text), strlen(text));
}

}  // namespace

extern "C" {

VORL_API boolean md_skey_keycrunch(const char *seed, const char *password, unsigned char result[8],
                                   md_algorithms algorithm) {
    if (result == nullptr) return FALSE;
    memset(result, 0, 8);
    if (!has_state(algorithm)) return FALSE;
    md_type md;
    md_init(&md, algorithm);
    feed_text(&md, seed);
    feed_text(&md, password);
    return fold(&md, result);
}

VORL_API boolean md_skey_f(unsigned char x[8], md_algorithms algorithm) {
    if (x == nullptr || !has_state(algorithm)) return FALSE;
    md_type md;
    md_init(&md, algorithm);
    feed(&md, x, 8);
    return fold(&md, x);
}

}  // extern "C"
