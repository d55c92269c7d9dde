// sasl_errmsg.cc - the per-thread holder of the last authentication error
// text.
//
// Each thread has one buffer of MAILCRIB_SASL_ERRMSG_MAX + 1 bytes under
// the store's thread key (mailcrib_info.magic_key, made by MAILCRIB_init,
// whose destructor frees the buffer when the thread ends), allocated on
// the thread's first text.  A text is cut to MAILCRIB_SASL_ERRMSG_MAX
// characters and ended by NUL; it stays until the thread's next text.
// The key is used only while the store is started: before that no text is
// kept and none is handed out.  Callers keep no secret here: what they
// hand over is the authentication layer's error detail, checked first.
//
// Interface (vorl/mailcrib/password.h): set_sasl_errmsg,
// MAILCRIB_get_sasl_errmsg.  Diagnostics: none.
#include <cstdlib>
#include <cstring>

#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/password.h"

namespace {

constexpr size_t kRoom = MAILCRIB_SASL_ERRMSG_MAX + 1;

// The thread's buffer, made and registered when make is set; null when
// the store is not started or no memory can be had.
char *thread_buffer(bool make) {
    if (mailcrib_info.init != 1) return nullptr;
    const p_thread_key_t key = mailcrib_info.magic_key;
    auto *buffer = static_cast<char *>(p_thread_getspecific(key));
    if (buffer != nullptr || !make) return buffer;
    buffer = static_cast<char *>(std::calloc(1, kRoom));
    if (buffer == nullptr) return nullptr;
    if (p_thread_setspecific(key, buffer) != 0) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

extern "C" {

void set_sasl_errmsg(const char *text) {
    char *buffer = thread_buffer(true);
    if (buffer == nullptr) return;
    const size_t n = text != nullptr ? strnlen(text, MAILCRIB_SASL_ERRMSG_MAX) : 0;
    if (n > 0) std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

const char *MAILCRIB_get_sasl_errmsg(void) { return thread_buffer(false); }

}  // extern "C"
