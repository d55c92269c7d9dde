// sy_parse_error.cc - the text of a parse error: the reason and a window
// on the input where the error was found.
//
// The reason is the formatted message (at most 251 characters; an empty
// result reads "Unknown error"), unless the name resolver already put its
// own text there, which then stands.  Behind it, once any character was
// read, comes " [", the last 15 characters read (a ring), "^", the next 15
// characters of input and "]"; characters below a space show as spaces.
// The whole text stops at 252 characters.
//
// Interface: sy_parse_error (sy_lex.h); it always returns false so that a
// caller can return its result.
#include <cstdarg>

#include "sy_lex.h"
#include "vorl/util/format.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

void add_shown(vstring *reason, int32_t c) {
    if (reason->length >= VSTRING_CAPACITY) return;
    reason->body[reason->length++] = c < ' ' ? ' ' : static_cast<char>(c);
    reason->body[reason->length] = '\0';
}

void add_window(sy_parse_state *st) {
    vstring *reason = st->reason;
    catvstrings(reason, " [");
    int32_t count = st->wcount < sy_window_size ? st->wcount : sy_window_size;
    int32_t start = ((st->windex - count) % sy_window_size + sy_window_size) % sy_window_size;
    for (int32_t i = 0; i < count; i++)
        add_shown(reason, static_cast<unsigned char>(st->window[(start + i) % sy_window_size]));
    catvstrings(reason, "^");
    // The characters after the error point: a window of their own, so that
    // the ring shown above stays as it was.
    st->string_continues = false;
    for (int32_t i = 0; i < sy_window_size; i++) {
        sy_getexpchar(st, noerror);
        if (st->nextchar == -1) break;
        add_shown(reason, st->nextchar);
    }
    catvstrings(reason, "]");
}

}  // namespace

bool sy_parse_error(sy_parse_state *st, const char *fmt, ...) {
    vstring *reason = st->reason;
    if (st->error_at < 0) st->error_at = st->consumed;
    if (reason->length <= 0) {
        va_list va;
        va_start(va, fmt);
        int outlen = 0;
        vstrprintf(reason->body, VSTRING_CAPACITY, &outlen, fmt, va);
        va_end(va);
        reason->length = outlen;
        if (reason->length == 0) initstrings(reason, "Unknown error");
    }
    if (st->wcount > 0) add_window(st);
    return false;
}

}  // namespace vorl::sieve
