// wkt_tls.cc - the process's TLS context: set-up, certificate, cipher list
// and the TLS library's error report.
//
// The first wkt_tls_init of the process takes the library's global lock,
// seeds the random generator (TLS_allow_TLS) and makes one context for
// every connection, client or server, with the TLS library's general
// method under its own protocol floor and SSL 3 refused as well; the
// configuration file of the TLS library is not read.  Its status is kept
// and answered by every later call without locking.
//
// A certificate is loaded into a scratch context first, where the key is
// checked against the certificate; only a pair that loads whole replaces
// the shared context's, so a failed load leaves the earlier pair in use.
// Changes of the shared context are made under the global lock, under
// which handshakes make their connection objects (wkt_tls_new_connection).
//
// Interface (vorl/wkt_tls.h): wkt_tls_init, wkt_tls_load_cert,
// wkt_tls_set_ciphers, wkt_tls_might_work, wkt_tls_avail,
// wkt_tls_print_errors.  Internal (wkt/wkt_tls_state.h):
// wkt_tls_new_connection, wkt_tls_log_line.
// Diagnostics: the TLS library's errors, one line each, on the calling
// thread's log (wkt_write_message_simple).
#include "vorl/wkt_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "vorl/os/p_thread.h"
#include "vorl/os/tailor.h"
#include "vorl/wkt_log.h"
#include "wkt/wkt_tls_state.h"

namespace {

std::atomic<bool> tls_initialized{false};
int32_t init_status = -1;  // written once, before tls_initialized is set
SSL_CTX *ssl_ctx = nullptr;
std::atomic<bool> cert_loaded{false};

struct GlobalLock {
    GlobalLock() { p_thread_lock_global_np(); }
    ~GlobalLock() { p_thread_unlock_global_np(); }
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;
};

// Makes the shared context; -1 when the TLS library cannot.
int32_t make_context() {
    const uint64_t init_flags =
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
    if (OPENSSL_init_ssl(init_flags, nullptr) != 1) return -1;
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) return -1;
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    ssl_ctx = ctx;
    return 0;
}

// Translates name in place when the tailor file names it, cut at 255
// characters.
void translate_in_place(char *name) {
    vstring val;
    if (!os_get_tailors(name, &val)) return;
    const size_t n = val.length < 255 ? static_cast<size_t>(val.length) : 255;
    memcpy(name, val.body, n);
    name[n] = '\0';
}

}  // namespace

int32_t wkt_tls_init(void) {
    if (tls_initialized.load(std::memory_order_acquire)) return init_status;
    GlobalLock lock;
    if (tls_initialized.load(std::memory_order_relaxed)) return init_status;
    TLS_allow_TLS();
    init_status = make_context();
    if (init_status != 0) wkt_tls_print_errors();
    tls_initialized.store(true, std::memory_order_release);
    return init_status;
}

int32_t wkt_tls_load_cert(char *public_cert, char *private_key, boolean print_errors) {
    if (public_cert == nullptr || private_key == nullptr) return -1;
    translate_in_place(public_cert);
    translate_in_place(private_key);
    GlobalLock lock;
    int32_t result = -1;
    SSL_CTX *scratch = ssl_ctx != nullptr ? SSL_CTX_new(TLS_method()) : nullptr;
    if (scratch != nullptr && SSL_CTX_use_certificate_chain_file(scratch, public_cert) == 1 &&
        SSL_CTX_use_PrivateKey_file(scratch, private_key, SSL_FILETYPE_PEM) == 1) {
        STACK_OF(X509) *chain = nullptr;
        SSL_CTX_get0_chain_certs(scratch, &chain);
        if (SSL_CTX_use_cert_and_key(ssl_ctx, SSL_CTX_get0_certificate(scratch),
                                     SSL_CTX_get0_privatekey(scratch), chain, 1) == 1) {
            cert_loaded.store(true, std::memory_order_release);
            result = 0;
        }
    }
    SSL_CTX_free(scratch);
    if (result != 0 && print_errors) wkt_tls_print_errors();
    ERR_clear_error();
    return result;
}

int32_t wkt_tls_set_ciphers(const char *ciphers) {
    if (ciphers == nullptr) return 0;
    GlobalLock lock;
    if (ssl_ctx == nullptr) return 0;
    if (SSL_CTX_set_cipher_list(ssl_ctx, ciphers) == 1) return 1;
    wkt_tls_print_errors();
    return 0;
}

boolean wkt_tls_might_work(void) {
    return tls_initialized.load(std::memory_order_acquire) && init_status == 0 &&
           cert_loaded.load(std::memory_order_acquire);
}

int wkt_tls_avail(void) { return 0; }

int wkt_tls_print_errors(void) {
    const unsigned long thread = static_cast<unsigned long>(CRYPTO_THREAD_get_current_id());
    const char *file = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long code;
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        char out[1024];
        snprintf(out, sizeof out, "%lu:%s:%s:%d:%s", thread, text, file != nullptr ? file : "", line,
                 (flags & ERR_TXT_STRING) && data != nullptr ? data : "");
        wkt_tls_log_line(out);
    }
    return 0;
}

SSL *wkt_tls_new_connection() {
    if (!tls_initialized.load(std::memory_order_acquire)) return nullptr;
    GlobalLock lock;
    return ssl_ctx != nullptr ? SSL_new(ssl_ctx) : nullptr;
}

void wkt_tls_log_line(const char *text) { wkt_write_message_simple("%s", text); }
