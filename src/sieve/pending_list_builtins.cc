// pending_list_builtins.cc - the list built-ins before they are written: each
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

int32_t sy_builtin_list(sy_call &call) { return not_available(call); }
int32_t sy_builtin_pop(sy_call &call) { return not_available(call); }
int32_t sy_builtin_pull(sy_call &call) { return not_available(call); }
int32_t sy_builtin_push(sy_call &call) { return not_available(call); }
int32_t sy_builtin_put(sy_call &call) { return not_available(call); }
int32_t sy_builtin_sort(sy_call &call) { return not_available(call); }
int32_t sy_builtin_split(sy_call &call) { return not_available(call); }

}  // namespace vorl::sieve
