// pending_mail_tests.cc - the filter tests before they are written: each
// call fails with "Internal error: mail function not available: " and the
// name as written, and evaluates nothing.
#include "sieve/mm_functions.h"

namespace vorl::sieve {
namespace {

int32_t not_available(mm_call &call) { return call.fail("Internal error: mail function not available: ", call.fname); }

}  // namespace

int32_t mm_fn_address(mm_call &call) { return not_available(call); }
int32_t mm_fn_body(mm_call &call) { return not_available(call); }
int32_t mm_fn_bodycontains(mm_call &call) { return not_available(call); }
int32_t mm_fn_envelope(mm_call &call) { return not_available(call); }
int32_t mm_fn_exists(mm_call &call) { return not_available(call); }
int32_t mm_fn_header(mm_call &call) { return not_available(call); }

}  // namespace vorl::sieve
