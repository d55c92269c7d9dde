// image_symbols.cc - routines found in shared libraries by name.
//
// os_find_image_symbol_v translates a library name and a symbol name (both
// logical names), loads the library with immediate binding, so that a
// library with unresolved references fails here rather than at its first
// call, and looks the symbol up.  Loaded libraries stay loaded for the life
// of the process.  The *_to_integer routines give an address as an integer
// wide enough to hold it.
//
// Diagnostics: with os_environment.debug set, "os_find_image_symbol_v :
// dlopen failed - ..." and "... dlsym failed - ..." with the loader's text.

#include <dlfcn.h>

#include <string>

#include "os/cut_name.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/share.h"
#include "vorl/os/tailor.h"

namespace {

std::string translated(const vstring *name) {
    vstring value;
    value.length = 0;
    value.body[0] = '\0';
    if (name != nullptr) os_get_tailor(name, &value);
    return vorl::os::cut_name(&value, vorl::os::kNameCut251);
}

boolean not_found(void **address, int32_t *status, int32_t code, const char *what) {
    if (address != nullptr) *address = nullptr;
    if (status != nullptr) *status = code;
    if (os_environment.debug) {
        const char *text = dlerror();
        os_write_message(what, text != nullptr ? text : "");
    }
    return FALSE;
}

}  // namespace

boolean os_find_image_symbol_v(const vstring *library, const vstring *symbol, void **address, int32_t *status) {
    if (address != nullptr) *address = nullptr;
    std::string library_name = translated(library);
    std::string symbol_name = translated(symbol);
    void *image = library_name.empty() ? nullptr : dlopen(library_name.c_str(), RTLD_NOW);
    if (image == nullptr)
        return not_found(address, status, OS_IMAGE_SYMBOL_NO_LIBRARY, "os_find_image_symbol_v : dlopen failed - %s");
    dlerror();
    void *found = symbol_name.empty() ? nullptr : dlsym(image, symbol_name.c_str());
    if (found == nullptr)
        return not_found(address, status, OS_IMAGE_SYMBOL_MISSING, "os_find_image_symbol_v : dlsym failed - %s");
    if (address != nullptr) *address = found;
    if (status != nullptr) *status = OS_IMAGE_SYMBOL_FOUND;
    return TRUE;
}

intptr_t os_send_anyway_to_integer(const void *routine) { return reinterpret_cast<intptr_t>(routine); }

intptr_t os_get_input_to_integer(const void *routine) { return reinterpret_cast<intptr_t>(routine); }

intptr_t sy_get_value_to_integer(const void *routine) { return reinterpret_cast<intptr_t>(routine); }
