// pending_operators.cc - the template builder, which is not written yet: it
// fails with "Internal expression error: operator not available: template".
#include "sieve/sy_interp.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {

bool sy_templateop(sy_stack *, const sy_element *, const char *, vstring *reason) {
    if (reason != nullptr) initstrings(reason, "Internal expression error: operator not available: template");
    return false;
}

}  // namespace vorl::sieve
