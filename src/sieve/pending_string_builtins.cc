// pending_string_builtins.cc - the string shaping built-ins before they are written: each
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

int32_t sy_builtin_center(sy_call &call) { return not_available(call); }
int32_t sy_builtin_check8(sy_call &call) { return not_available(call); }
int32_t sy_builtin_lcase(sy_call &call) { return not_available(call); }
int32_t sy_builtin_left(sy_call &call) { return not_available(call); }
int32_t sy_builtin_map(sy_call &call) { return not_available(call); }
int32_t sy_builtin_repl(sy_call &call) { return not_available(call); }
int32_t sy_builtin_reverse(sy_call &call) { return not_available(call); }
int32_t sy_builtin_right(sy_call &call) { return not_available(call); }
int32_t sy_builtin_string(sy_call &call) { return not_available(call); }
int32_t sy_builtin_trim(sy_call &call) { return not_available(call); }
int32_t sy_builtin_ucase(sy_call &call) { return not_available(call); }

}  // namespace vorl::sieve
