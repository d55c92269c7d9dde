// mm_check_function.cc - the name resolver of filters, mapping templates,
// rewrite rules and quick evaluation, and the table of mail functions.
//
// Interface (filter.h): mm_standard_functions, the 18 mail functions in
// alphabetical order with their least and most argument counts (the
// reference of entry i is MM_FUNCTION_REFERENCE + i); mm_check_function,
// which records require capabilities in the context (and accepts those of
// the body test and the two comparators, which need no bit), gives a mapping
// table named "filter_" and the called name precedence over everything
// else, then takes the name for a mail function (case-blind binary
// search) under the require rules when there is a context, and otherwise
// leaves it to sy_check_function with the context's language context.
//
// Diagnostics (into creason, result false): "Context is not initialized
// for require check ", "Insufficient arguments in call to mapping: ",
// "Excessive arguments in call to mapping: ", "Insufficient arguments in
// call to function: ", "Excessive arguments in call to function: " (each
// followed by the name); "Fileinto not listed in require clause prior to
// use", "Vacation ...", "Envelope ...", "Reject ..." (no name); whatever
// sy_check_function says.
#include <climits>
#include <string_view>

#include "sieve/mm_functions.h"
#include "sieve/sy_internal.h"
#include "vorl/config/mapping.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kAny = INT32_MAX;
constexpr int32_t kRequireQuery = -2;
constexpr int32_t kMappingMaxArgs = 3;


// A capability that require may name, with its bit; the function of the
// same name needs the bit before its first use.
struct Capability {
    const char *name;
    int32_t bit;
    const char *missing;
};
constexpr Capability kCapabilities[] = {
    {"envelope", MM_REQUIRE_ENVELOPE, "Envelope not listed in require clause prior to use"},
    {"fileinto", MM_REQUIRE_FILEINTO, "Fileinto not listed in require clause prior to use"},
    {"reject", MM_REQUIRE_REJECT, "Reject not listed in require clause prior to use"},
    {"vacation", MM_REQUIRE_VACATION, "Vacation not listed in require clause prior to use"},
};

// Capabilities of what every filter has without asking: require may name
// them, and they need no bit.
constexpr const char *kBuiltCapabilities[] = {"body", "comparator-i;ascii-casemap", "comparator-i;octet"};

boolean refuse(vstring *creason, const char *text, const vstring *cname = nullptr) {
    mm_fail(creason, text, cname);
    return false;
}

boolean check_require(mm_eval_context *c, const vstring *cname, int32_t *cref, vstring *creason) {
    if (c == nullptr) return refuse(creason, "Context is not initialized for require check ", cname);
    for (const Capability &k : kCapabilities) {
        if (vstreqs(cname, k.name)) {
            c->required |= k.bit;
            return true;
        }
    }
    for (const char *built : kBuiltCapabilities)
        if (vstreqs(cname, built)) return true;
    return sy_check_function(c->scontext, cname, kRequireQuery, cref, creason);
}

// The number of the table named "filter_" and the name, or -1.
int32_t find_filter_mapping(const vstring *cname) {
    vstring name;
    initstrings(&name, "filter_");
    catvstring(&name, cname);
    return mm_find_mapping(&name);
}


boolean check_mail_function(mm_eval_context *c, int32_t k, const vstring *cname, int32_t cargs,
                            int32_t *cref, vstring *creason) {
    const sy_standard_function_info &f = mm_standard_functions[k];
    *cref = MM_FUNCTION_REFERENCE + k;
    if (cargs < f.minargs) return refuse(creason, "Insufficient arguments in call to function: ", cname);
    if (cargs > f.maxargs) return refuse(creason, "Excessive arguments in call to function: ", cname);
    if (c == nullptr) return true;
    for (const Capability &cap : kCapabilities) {
        if (std::string_view(f.name.body, static_cast<size_t>(f.name.length)) == cap.name) {
            if ((c->required & cap.bit) == 0) return refuse(creason, cap.missing);
            break;
        }
    }
    return true;
}

boolean check_call(mm_eval_context *c, const vstring *cname, int32_t cargs, int32_t *cref,
                   vstring *creason) {
    int32_t table = find_filter_mapping(cname);
    if (table > 0) {
        if (cargs <= 0) return refuse(creason, "Insufficient arguments in call to mapping: ", cname);
        if (cargs > kMappingMaxArgs) return refuse(creason, "Excessive arguments in call to mapping: ", cname);
        *cref = table + MM_MAPPING_REFERENCE;
        return true;
    }
    int32_t k = sy_find_function_info(mm_standard_functions, MM_STANDARD_FUNCTIONS, cname);
    if (k >= 0) return check_mail_function(c, k, cname, cargs, cref, creason);
    return sy_check_function(c != nullptr ? c->scontext : nullptr, cname, cargs, cref, creason);
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

VORL_API extern const sy_standard_function_info mm_standard_functions[MM_STANDARD_FUNCTIONS] = {
    sy_function_info("address", 2, kAny),      sy_function_info("bitbucket", 0, 0),
    sy_function_info("body", 1, kAny),         sy_function_info("bodycontains", 1, kAny),
    sy_function_info("debug", 1, 1),           sy_function_info("discard", 0, 0),
    sy_function_info("envelope", 1, kAny),     sy_function_info("exists", 1, 1),
    sy_function_info("fileinto", 1, 1),        sy_function_info("header", 1, kAny),
    sy_function_info("hold", 0, 0),            sy_function_info("keep", 0, 0),
    sy_function_info("monitor", 1, 2),         sy_function_info("redirect", 1, 1),
    sy_function_info("reject", 1, 1),          sy_function_info("size", 0, kAny),
    sy_function_info("translate", 3, 3),       sy_function_info("vacation", 1, kAny),
};

boolean mm_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                          vstring *creason) {
    auto *c = static_cast<mm_eval_context *>(ccontext);
    if (cargs == kRequireQuery) return check_require(c, cname, cref, creason);
    return check_call(c, cname, cargs, cref, creason);
}

}  // extern "C"
