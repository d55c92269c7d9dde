// ldap_library.cc - loading the LDAP client library at first use.
//
// dlopen with RTLD_NOW | RTLD_LOCAL of the soname the build found
// (VORL_LDAP_SONAME), then dlsym of each call on that handle: the search
// covers the library's own dependencies, so the liblber calls come the
// same way.  The first load, under a mutex, decides for the process; a
// handle is never closed.  A library that lacks one of the calls is not
// used at all.
//
// Interface: ldap_library.h.  Diagnostics: the reason of a failed load,
// the loader's text (ldap_library_error).
#include "config/ldap_library.h"

#include <dlfcn.h>

#include <mutex>

#ifndef VORL_LDAP_SONAME
#error "VORL_LDAP_SONAME names the LDAP client library to load"
#endif

namespace vorl::config {
namespace {

struct State {
    std::mutex lock;
    bool tried = false, loaded = false;
    std::string why;
    LdapLibrary calls;
};

State &state() {
    static State s;
    return s;
}

std::string loader_error(const char *fallback) {
    const char *e = dlerror();
    return e != nullptr ? e : fallback;
}

// Loads into s (its lock held).
void load(State &s, const char *soname) {
    s.tried = true;
    s.loaded = false;
    s.calls = {};
    s.why.clear();
    (void)dlerror();
    void *h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        s.why = loader_error("the LDAP client library cannot be loaded");
        return;
    }
    LdapLibrary c;
#define VORL_LDAP_CALL_RESOLVE(name)                                                 \
    if (s.why.empty()) {                                                             \
        c.name = reinterpret_cast<decltype(c.name)>(dlsym(h, #name));                \
        if (c.name == nullptr) s.why = loader_error("missing call " #name);          \
    }
    VORL_LDAP_CALLS(VORL_LDAP_CALL_RESOLVE)
#undef VORL_LDAP_CALL_RESOLVE
    if (!s.why.empty()) return;
    s.calls = c;
    s.loaded = true;
}

}  // namespace

bool ldap_library_load(std::string *why) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.tried) load(s, VORL_LDAP_SONAME);
    if (!s.loaded && why != nullptr) *why = s.why;
    return s.loaded;
}

const LdapLibrary &ldap_lib() { return state().calls; }

std::string ldap_library_error() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.why;
}

bool ldap_library_reload(const char *soname) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    load(s, soname != nullptr ? soname : VORL_LDAP_SONAME);
    return s.loaded;
}

}  // namespace vorl::config
