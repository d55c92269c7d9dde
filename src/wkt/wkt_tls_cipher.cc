// wkt_tls_cipher.cc - what a socket's TLS is made of: the cipher's name,
// its one-line description and the bits of its secret key.
//
// A socket reports a cipher only in TLS mode with a connection object; a
// context marked as TLS without one is put back to plain mode first.
//
// Interface (vorl/wkt_tls.h): wkt_tls_get_cipher, wkt_tls_get_cipher_long,
// wkt_tls_bit_strength.  Diagnostics: none.
#include <openssl/ssl.h>
#include <string.h>

#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

constexpr char no_cipher[] = "(NONE)";

const SSL_CIPHER *current_cipher(int sd) {
    WKT_CONTEXT *c = wkt_context(sd);
    if (c == nullptr || !c->use_tls) return nullptr;
    if (c->ssl == nullptr) {
        c->use_tls = 0;
        return nullptr;
    }
    return SSL_get_current_cipher(c->ssl);
}

// Copies text into buffer, cut to size and NUL-terminated.
const char *put(char *buffer, int size, const char *text) {
    const size_t n = strnlen(text, static_cast<size_t>(size) - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

}  // namespace

const char *wkt_tls_get_cipher(int sd) {
    const SSL_CIPHER *cipher = current_cipher(sd);
    return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : no_cipher;
}

const char *wkt_tls_get_cipher_long(int sd, char *buffer, int size) {
    const SSL_CIPHER *cipher = current_cipher(sd);
    char description[256];
    if (cipher != nullptr && buffer != nullptr && size > 0 &&
        SSL_CIPHER_description(cipher, description, sizeof description) != nullptr)
        return put(buffer, size, description);
    if (buffer == nullptr || size < static_cast<int>(sizeof no_cipher) + 1) return no_cipher;
    return put(buffer, size, no_cipher);
}

int wkt_tls_bit_strength(int sd) {
    const SSL_CIPHER *cipher = current_cipher(sd);
    return cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0;
}
