// locale_hook.cc - the locale text hook.
//
// Interface (vorl/os/locale_hook.h): os_locale_pstring, os_locale_asciz.
//
// The hook is read without a lock: a program plugs it at start-up.  The
// counted form copies the routine's text into a per-thread buffer.
// Nothing here reports.

#include "vorl/os/locale_hook.h"

#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

// The routine's text, or null when there is none to use.
const char *translated(int32_t identifier) {
    os_locale_routine routine = os_environment.locale_switch;
    if (routine == nullptr || identifier == 0) return nullptr;
    return routine(identifier);
}

}  // namespace

extern "C" {

const vstring *os_locale_pstring(const vstring *text, int32_t identifier) {
    const char *t = translated(identifier);
    if (t == nullptr) return text;
    static thread_local vstring result;
    initstrings(&result, t);
    result.body[result.length] = '\0';
    return &result;
}

const char *os_locale_asciz(const char *text, int32_t identifier) {
    const char *t = translated(identifier);
    return t != nullptr ? t : text;
}

}  // extern "C"
