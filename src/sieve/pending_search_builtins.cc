// pending_search_builtins.cc - the search and pattern built-ins before they are written: each
// call fails with "Internal expression error: function not available: "
// and the function's name, and evaluates nothing.
#include "sieve/sy_builtins.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

int32_t not_available(sy_call &call) {
    call.fail("Internal expression error: function not available: ");
    const shortvstring &name = sy_standard_functions[call.index].name;
    if (call.reason != nullptr) catvstrings(call.reason, name.body);
    return 0;
}

}  // namespace

int32_t sy_builtin_any(sy_call &call) { return not_available(call); }
int32_t sy_builtin_bal(sy_call &call) { return not_available(call); }
int32_t sy_builtin_find(sy_call &call) { return not_available(call); }

}  // namespace vorl::sieve
