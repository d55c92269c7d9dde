// quick_fuzz.cc - the quick interface on arbitrary text: compile with
// sy_parse_quick, then run what compiles with sy_eval_quick.
//
// The whole input is the program, cut at 4 KiB, in one node.  The quick
// interface compiles statements without loops or directives, so every run
// ends within its code and no input reaches a file.  Each input gets a
// fresh context, made by the first parse.  Code that compiles runs three
// times: once fresh, once more with the variables the first run left, and
// once after the context is wiped (so cached variable lookups of an older
// iteration must be found again rather than trusted).
//
// A failed parse must leave no code and no text list; every reason stays
// within its capacity.  Results, code, text list and context are freed
// after every input: nothing may crash, hang or leak.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t kMaxText = 4096;

void check(bool ok) {
    if (!ok) abort();
}

void check_reason(const vstring &reason) { check(reason.length >= 0 && reason.length <= VSTRING_CAPACITY); }

void check_chain(const sy_expression *exp) {
    for (const sy_expression *b = exp; b != nullptr; b = b->link) {
        check(b->length >= 0 && b->length <= SY_BLOCK_ELEMENTS);
        if (b->link != nullptr) check(b->length == SY_BLOCK_ELEMENTS);
    }
}

// One run of compiled code; the result is checked for its type and freed.
void run(sy_eval_context *context, sy_expression *exp) {
    sy_value result;
    std::memset(&result, 0, sizeof result);
    vstring reason;
    reason.length = 0;
    sy_eval_quick(context, exp, &result, &reason);
    check_reason(reason);
    check(result.tvalue >= sy_integer_type && result.tvalue <= sy_real_type);
    sy_dispose_value(&result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const size_t n = std::min(size, kMaxText);
    bigvstringl node;
    biginitstring(&node.val, reinterpret_cast<const char *>(data), static_cast<int32_t>(n));
    node.link = nullptr;
    node.prev = nullptr;
    node.index = nullptr;

    sy_eval_context *context = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    reason.length = 0;
    const boolean ok = sy_parse_quick(&context, &node, &exp, &list, &reason);
    check(context != nullptr);
    check_reason(reason);
    if (!ok) {
        check(exp == nullptr && list == nullptr);
    } else {
        check(exp != nullptr);
        check_chain(exp);
        run(context, exp);
        run(context, exp);
        sy_wipe_eval_context(context);
        run(context, exp);
    }
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&context);
    check(exp == nullptr && list == nullptr && context == nullptr);
    return 0;
}
