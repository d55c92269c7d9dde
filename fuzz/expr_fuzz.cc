// expr_fuzz.cc - the expression compiler and interpreter on arbitrary text.
//
// The input's first byte chooses the form: bit 0 statement mode (else
// expression mode), bit 1 several expressions or statements; "%" directives
// are always on, loops always off (so no input runs forever: without loops
// every code element runs at most once).  The rest is the text, cut at
// 16 KiB and handed over in 8192-byte pieces (the string and its
// continuation chain).  The process works in a fresh scratch directory, so
// an %INCLUDE of a relative name finds nothing real; an input whose include
// line names a path with a slash is not run (it could reach a device that
// never ends, such as /dev/zero).
//
// A failed parse must leave no code and no text list.  Compiled code must
// be a well-formed chain (every block but the last full, lengths within a
// block) and is run through a callback that accepts every call and
// variable with the integer 0.  Nothing may crash, hang or leak.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t kMaxText = 16 * 1024;

char scratch[] = "/tmp/vorl-expr-fuzz-XXXXXX";

void check(bool ok) {
    if (!ok) abort();
}

void leave_scratch() {
    if (chdir("/") == 0) rmdir(scratch);
}

boolean accept_all(void *, const vstring *, int32_t, int32_t *cref, vstring *) {
    *cref = 0;
    return true;
}

int32_t zero_for_all(void *, int32_t, const vstring *, int32_t, int32_t, sy_fparams *, const char *,
                     sy_value *fresult, vstring *) {
    fresult->tvalue = sy_integer_type;
    fresult->un.nvalue = 0;
    return 1;
}

// True when a line that mentions "include" (any case) also holds a slash.
bool includes_a_path(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
        if (line.find("include") != std::string::npos && line.find('/') != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

void check_chain(const sy_expression *exp) {
    for (const sy_expression *b = exp; b != nullptr; b = b->link) {
        check(b->length >= 0 && b->length <= SY_BLOCK_ELEMENTS);
        if (b->link != nullptr) check(b->length == SY_BLOCK_ELEMENTS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) abort();
    atexit(leave_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t form = data[0];
    std::string_view text(reinterpret_cast<const char *>(data + 1), std::min(size - 1, kMaxText));
    if (includes_a_path(text)) return 0;

    const size_t pieces = text.empty() ? 1 : (text.size() + BIGVSTRING_CAPACITY - 1) / BIGVSTRING_CAPACITY;
    std::vector<bigvstringl> nodes(pieces);
    for (size_t i = 0; i < pieces; ++i) {
        const size_t at = i * BIGVSTRING_CAPACITY;
        const size_t n = std::min<size_t>(BIGVSTRING_CAPACITY, text.size() - at);
        biginitstring(&nodes[i].val, text.data() + at, static_cast<int32_t>(n));
        nodes[i].link = i + 1 < pieces ? &nodes[i + 1] : nullptr;
        nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
        nodes[i].index = nullptr;
    }

    const int32_t flags = SY_PARSE_DIRECTIVES | ((form & 1) ? SY_PARSE_STATEMENTS : 0);
    const boolean multiple = (form & 2) != 0;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    reason.length = 0;
    const boolean ok = sy_parse_expression(nullptr, &nodes[0].val, pieces > 1 ? &nodes[1] : nullptr, multiple,
                                           flags, &exp, &list, &reason, accept_all);
    check(reason.length >= 0 && reason.length <= VSTRING_CAPACITY);
    if (!ok) {
        check(exp == nullptr && list == nullptr);
        return 0;
    }
    check(exp != nullptr);
    check_chain(exp);
    sy_value result;
    memset(&result, 0, sizeof result);
    vstring why;
    why.length = 0;
    sy_eval_expression(nullptr, exp, zero_for_all, nullptr, &result, &why);
    check(why.length >= 0 && why.length <= VSTRING_CAPACITY);
    sy_dispose_value(&result);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    return 0;
}
