// test_module.h - the password source built apart from the library
// (tests/plugins/sasl_test_source.c), loaded as a site's source would be.
//
// Its init routine, found with dlsym, registers the store named by the
// registration name: TESTSRC (alice "alice-secret-1", bob "bob-secret-2")
// or SPARESRC (carol "carol-secret-3", dave without a password), each
// offering PLAIN and CRAM-MD5.
#ifndef VORL_TESTS_SASL_TEST_MODULE_H
#define VORL_TESTS_SASL_TEST_MODULE_H

#include <dlfcn.h>

#include <initializer_list>
#include <string>

#include "vorl/sasl/saslplug.h"

namespace sasl_test {

// The module stays loaded for the life of the process: connections and
// the framework's registry keep pointers into it.
inline void *test_module_symbol(const char *name, std::string *why) {
    static void *handle = dlopen(VORL_SASL_TEST_SOURCE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *why = dlerror();
        return nullptr;
    }
    void *sym = dlsym(handle, name);
    if (sym == nullptr) *why = dlerror();
    return sym;
}

inline sasl_server_plug_init_t *test_module_init(std::string *why) {
    return reinterpret_cast<sasl_server_plug_init_t *>(test_module_symbol("test_source_init", why));
}

// Registers the module's stores, as they were before any password change,
// under the given names: the first failing result, else SASL_OK.
inline int add_test_module(std::initializer_list<const char *> names, std::string *why) {
    sasl_server_plug_init_t *init = test_module_init(why);
    auto *reset = reinterpret_cast<void (*)()>(test_module_symbol("test_source_reset", why));
    if (init == nullptr || reset == nullptr) return SASL_FAIL;
    reset();
    for (const char *name : names) {
        const int r = sasl_server_add_plugin(name, init);
        if (r != SASL_OK) {
            *why = std::string("registering ") + name + " gave " + std::to_string(r);
            return r;
        }
    }
    return SASL_OK;
}

} // namespace sasl_test

#endif
