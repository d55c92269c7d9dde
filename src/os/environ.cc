// environ.cc - the process environment through counted strings.
//
// Interface (vorl/os/environ.h): os_get_env looks a variable up (a value
// beginning with "~" gets the caller's home directory in its place),
// os_set_env and os_del_env change the environment (os_del_env leaves the
// variable defined with an empty value), and
// os_environment_trusted tells whether the environment may name files at
// all: not in a process that runs with raised privileges (the kernel's
// secure-execution flag, or real and effective user or group ids that
// differ), so that a caller's environment cannot redirect a privileged
// program.  Every name and value handed to the system is cut to 252
// characters; a name that is empty or holds "=" is refused (EINVAL), as it
// would name no variable or another one.  Nothing here writes a diagnostic.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/os/environ.h"
#include "vorl/os/privileges.h"

namespace {

std::string to_text(const vstring *st) {
    if (st == nullptr) return {};
    return std::string(st->body, static_cast<size_t>(vorl::text_length(*st)));
}

// Sets NAME to value through setenv, whose copies stay owned (and
// reachable) by the C library, so that replacing a value many times does
// not pile up lost strings.  A name that is empty or holds "=" or a NUL
// names no variable: EINVAL.
int32_t put_entry(const vstring *name, const vstring *value) {
    const std::string key = to_text(name);
    if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return setenv(key.c_str(), to_text(value).c_str(), 1);
}

}  // namespace

extern "C" {

boolean os_get_env(const vstring *name, vstring *value) {
    if (value == nullptr) return FALSE;
    const std::string key = to_text(name);
    const char *text = key.empty() ? nullptr : getenv(key.c_str());
    if (text == nullptr) return FALSE;
    value->length = 0;
    if (text[0] == '~') {
        vstring home;
        home.length = 0;
        if (os_get_ids(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &home) &&
            vorl::text_length(home) > 0) {
            vorl::cs_copy(value, &home);
            ++text;
        }
    }
    vorl::cs_append_text(value, text);
    value->body[value->length] = '\0';
    return TRUE;
}

boolean os_environment_trusted(void) {
    if (getauxval(AT_SECURE) != 0) return FALSE;
    return getuid() == geteuid() && getgid() == getegid() ? TRUE : FALSE;
}

int32_t os_set_env(const vstring *name, const vstring *value) { return put_entry(name, value); }

void os_del_env(const vstring *name) { (void)put_entry(name, nullptr); }

}  // extern "C"
