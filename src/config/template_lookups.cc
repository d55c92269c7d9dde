// template_lookups.cc - the lookups shared by the rewrite-rule engine and
// the mapping engine: general database, expressions, site routines and
// sequence-number formatting.
//
// Interface: template_lookups.h.  Diagnostics: none; the engines write
// their own debug lines from the outcomes returned here.
#include "config/template_lookups.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "util/charset.h"
#include "vorl/os/share.h"
#include "vorl/sieve/expr.h"
#include "vorl/sieve/filter.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/debug.h"
#include "vorl/util/number.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr int32_t kCap = VSTRING_CAPACITY;

void set(vstring *v, std::string_view s) {
    const size_t n = std::min<size_t>(s.size(), kCap);
    if (n > 0) std::memcpy(v->body, s.data(), n);
    v->length = static_cast<int32_t>(n);
    v->body[n] = '\0';
}

// A length from a site routine as 0..252: its absolute value, with
// INT32_MIN taken as the largest.
int32_t held(int32_t n) {
    if (n == INT32_MIN) return kCap;
    if (n < 0) n = -n;
    return std::min(n, kCap);
}

// A field of a sequence request as a number; fallback when blank.
bool field_number(std::string_view field, int32_t fallback, int32_t *value) {
    if (field.find_first_not_of(" \t") == std::string_view::npos) {
        *value = fallback;
        return true;
    }
    vstring v{};
    set(&v, field);
    int32_t ptr = 1;
    const charset blank = charset_of(" ");
    return getnum(&v, &ptr, value, &blank) != FALSE;
}

}  // namespace

int general_database_lookup(std::string_view key, vstring *value) {
    vstring k{};
    set(&k, key);
    value->length = 0;
    os_status_bits bits = 0;
    os_search_context context;
    std::memset(context, '0', sizeof context);
    const int r = os_search_database(general_database, &k, value, &bits, search_first, context);
    if (r != 1) value->length = 0;
    return r;
}

expression_outcome evaluate_expression(std::string_view code, int32_t parse_debug, vstring *result,
                                       vstring *reason) {
    bigvstring code_text;
    biginitstring(&code_text, code.data(), static_cast<int32_t>(code.size()));
    const int32_t level = std::clamp(parse_debug, 0, 7);
    sy_expression *exp = nullptr;
    vstringl *expl = nullptr;
    result->length = 0;
    reason->length = 0;
    expression_outcome outcome = expression_outcome::evaluated;
    sy_value value{};
    if (!sy_parse_expression(nullptr, &code_text, nullptr, FALSE, level << SY_PARSE_DEBUG_SHIFT, &exp, &expl, reason,
                             mm_check_function)) {
        outcome = expression_outcome::parse_failed;
    } else if (!sy_eval_expression(nullptr, exp, mm_eval_function, nullptr, &value, reason)) {
        outcome = expression_outcome::evaluation_failed;
    } else {
        if (value.tvalue == sy_integer_type) catinteger(result, value.un.nvalue, 10, 0);
        else if (value.tvalue == sy_string_type && value.un.svalue != nullptr)
            set(result, std::string_view(value.un.svalue->val.body,
                                         static_cast<size_t>(std::clamp(value.un.svalue->val.length, 0, kCap))));
        sy_dispose_value(&value);
    }
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&expl);
    return outcome;
}

routine_call call_site_routine(std::string_view library, std::string_view symbol, std::string_view argument) {
    using routine = int32_t (*)(const char *, int32_t *, char *, int32_t *);
    routine_call r;
    vstring file{}, name{}, arg{};
    set(&file, library);
    set(&name, symbol);
    set(&arg, argument);
    void *address = nullptr;
    if (!os_find_image_symbol_v(&file, &name, &address, &r.status) || address == nullptr) return r;
    char out[kCap + 4] = {};
    int32_t arg_length = arg.length, out_length = 0;
    const bool ok = reinterpret_cast<routine>(address)(arg.body, &arg_length, out, &out_length) != 0;
    // A negative input length is a status (class x 1,000,000 + subject x
    // 1,000 + detail), kept whole; only INT32_MIN, which has no absolute
    // value, is taken as the largest length.
    if (arg_length < 0) r.user_error = arg_length == INT32_MIN ? kCap : -arg_length;
    r.outcome = ok ? routine_outcome::returned : routine_outcome::refused;
    r.error_text = !ok && out_length < 0;
    if (ok || r.error_text) set(&r.result, std::string_view(out, static_cast<size_t>(ok && out_length < 0 ? 0 : held(out_length))));
    return r;
}

sequence_fields split_sequence(std::string_view request) {
    sequence_fields f;
    const size_t bar = request.find('|');
    f.name = request.substr(0, bar);
    if (bar == std::string_view::npos) return f;
    const std::string_view rest = request.substr(bar + 1);
    const size_t bar2 = rest.find('|');
    f.radix = rest.substr(0, bar2);
    if (bar2 != std::string_view::npos) f.width = rest.substr(bar2 + 1);
    return f;
}

int format_sequence(int32_t number, const sequence_fields &f, vstring *out) {
    int32_t radix = 10, width = 0;
    if (!field_number(f.radix, 10, &radix)) return 1;
    if (!field_number(f.width, 0, &width)) return 2;
    catinteger(out, number, radix, std::clamp(width, 0, kCap));
    return 0;
}

}  // namespace vorl::config
