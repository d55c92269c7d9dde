// pending_operators.cc - the operator table of the interpreter, and the
// operators and template builder that are not written yet: each of those
// fails with "Internal expression error: operator not available: " and the
// operator's text ("template" for the template builder).
#include "sieve/sy_interp.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

bool not_available(const char *name, vstring *reason) {
    if (reason != nullptr) {
        initstrings(reason, "Internal expression error: operator not available: ");
        catvstrings(reason, name);
    }
    return false;
}

bool pending_operator(sy_stack *, const sy_element *element, vstring *reason) {
    return not_available(sy_token_text(element->token), reason);
}

}  // namespace

sy_operator_routine sy_operator_for(int32_t token) {
    switch (token) {
    case ::sy_notop: return &vorl::sieve::sy_notop;
    case ::sy_boolop: return &vorl::sieve::sy_boolop;
    case sy_xorop:
    case sy_commaop: return pending_operator;
    default: return token >= sy_addop && token <= sy_borop ? pending_operator : nullptr;
    }
}

bool sy_templateop(sy_stack *, const sy_element *, const char *, vstring *reason) {
    return not_available("template", reason);
}

}  // namespace vorl::sieve
