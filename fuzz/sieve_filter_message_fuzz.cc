// sieve_filter_message_fuzz.cc - fixed filters over arbitrary messages.
//
// A dozen filters using address, envelope, header (test and value form),
// exists, body and bodycontains, with every match type and both
// comparators, are compiled once.  Each input is a message: its first
// byte chooses the debug level (bit 0: level 2, with the debug output on
// the null device), whether there is an envelope return address (bit 1)
// and recipient (bit 2), and which header store and message temporary are
// current (bit 3); the rest is the raw message.  The header (up to the
// first empty line) goes through the byte-run header reader, every body
// line into chunks.  Every filter runs on it; a run must give an integer
// or a list and a failure text within its capacity.  The message, its
// chunks and every value are released after the input: nothing may crash,
// hang or leak.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/mime/chunk.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/expr.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/strings.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

const char *const kFilters[] = {
    "header :contains \"subject\" \"hello\"",
    "header :matches :comparator \"i;octet\" (\"subject\", \"x-spam\") (\"*a?b*\", \"\\\\[x\", \"%\")",
    "header :is (\"from\", \"\", \"x-\") (\"\", \"Bob <bob@example.com>\")",
    "header(\"subject\", {\"x-anything\", \"return-path\"}, \"received\", \"\")",
    "address :domain :is (\"from\", \"to\", \"cc\") \"EXAMPLE.com\"",
    "address :localpart :matches :comparator \"i;octet\" \"sender\" (\"*x*\", \"\")",
    "address :all :contains (\"return-path\", \"reply-to\") \"@\"",
    "require \"envelope\"; envelope :domain :is (\"from\", \"to\") \"example.com\"",
    "require \"envelope\"; envelope :matches \"TO\" \"*@*\"",
    "exists ({\"subject\", \"x-foo\", \"content-type\", \"\"})",
    "body :comparator \"i;octet\" (\"lunch\", \"money\", \"\", \"lunch\")",
    "bodycontains \"word\" (\"a b\", \"\xe4\") \"LUNCH\"",
    ("if header :contains \"x-priority\" \"1\" { header :matches \"subject\" \"*\"; } "
     "else { exists \"date\"; }"),
};
constexpr int kFilterCount = sizeof(kFilters) / sizeof(kFilters[0]);

struct Compiled {
    sy_expression *exp[kFilterCount] = {};
    vstringl *list[kFilterCount] = {};
};

FILE *null_output = nullptr;
FILE *debug_output() { return null_output; }

const Compiled &compiled() {
    static Compiled *c = [] {
        auto *out = new Compiled;
        mm_eval_context ctx{};
        for (int k = 0; k < kFilterCount; ++k) {
            bigvstring text;
            biginitstrings(&text, kFilters[k]);
            vstring reason;
            reason.length = 0;
            check(sy_parse_expression(&ctx, &text, nullptr, TRUE, SY_PARSE_STATEMENTS, &out->exp[k], &out->list[k],
                                      &reason, mm_check_function) != FALSE);
        }
        null_output = std::fopen("/dev/null", "w");
        return out;
    }();
    return *c;
}

// Where the header text ends and the body begins.
void split(const char *raw, size_t n, size_t *header_end, size_t *body) {
    for (size_t at = 0; at < n;) {
        const char *eol = static_cast<const char *>(std::memchr(raw + at, '\n', n - at));
        if (eol == nullptr) break;
        const size_t len = static_cast<size_t>(eol - (raw + at));
        if (len == 0 || (len == 1 && raw[at] == '\r')) {
            *header_end = at;
            *body = static_cast<size_t>(eol - raw) + 1;
            return;
        }
        at = static_cast<size_t>(eol - raw) + 1;
    }
    *header_end = n;
    *body = n;
}

void fill(mm_context *c, int which, const char *raw, size_t n) {
    he_init_header(c->mm_message_header[0]);
    he_init_header(c->mm_message_header[1]);
    size_t header_end = 0, body = 0;
    split(raw, n, &header_end, &body);
    he_state *state = nullptr;
    if (header_end > 0) he_push_header(&state, c->mm_message_header[which], raw, static_cast<int>(header_end));
    he_push_header(&state, c->mm_message_header[which], nullptr, -1);
    std::free(state);
    da_chunk *last = nullptr;
    for (size_t at = body; at < n;) {
        const char *eol = static_cast<const char *>(std::memchr(raw + at, '\n', n - at));
        const size_t end = eol == nullptr ? n : static_cast<size_t>(eol - raw);
        da_write_segment(&c->mm_tmpchunk_first[which], &last, raw + at, static_cast<int32_t>(end - at), 0);
        at = end + 1;
    }
    c->mm_header_size.bytes = c->mm_header_size.blocks = static_cast<int32_t>(body);
    c->mm_message_size.bytes = c->mm_message_size.blocks = static_cast<int32_t>(n - body);
}

void release(mm_context *c) {
    he_dispose_header(c->mm_message_header[0]);
    he_dispose_header(c->mm_message_header[1]);
    da_dispose_chunk_list(&c->mm_tmpchunk_first[0]);
    da_dispose_chunk_list(&c->mm_tmpchunk_first[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Compiled &code = compiled();
    const uint8_t flags = data[0];
    auto message = std::make_unique<mm_context>();
    mm_context *c = message.get();
    c->mm_context_debug = (flags & 1) != 0 ? 2 : 0;
    c->mm_readwhich = (flags & 8) != 0 ? 1 : 0;
    initstrings(&c->mm_return_address, (flags & 2) != 0 ? "Owner@Example.COM" : "");
    fill(c, c->mm_readwhich, reinterpret_cast<const char *>(data + 1), size - 1);

    sy_eval_context *scontext = sy_init_eval_context(64, 3, nullptr);
    check(scontext != nullptr);
    mm_expression_eval_results results{};
    mm_expression placeholder{};
    initstrings(&placeholder.name, "*CONTEXT*");
    placeholder.fileintook = TRUE;
    placeholder.mm_exp_eval_res = &results;
    vstring to;
    initstrings(&to, (flags & 4) != 0 ? "rcpt@example.com" : "");
    mm_eval_context ctx{};
    ctx.mcontext = c;
    ctx.scontext = scontext;
    ctx.econtext = &placeholder;
    ctx.envelope_to = &to;

    os_environment.output_proc = debug_output;
    for (int k = 0; k < kFilterCount; ++k) {
        sy_value result;
        std::memset(&result, 0, sizeof result);
        vstring reason;
        reason.length = 0;
        if (sy_eval_expression(&ctx, code.exp[k], mm_eval_function, nullptr, &result, &reason)) {
            check(result.tvalue == sy_integer_type || result.tvalue == sy_list_type ||
                  result.tvalue == sy_string_type);
            sy_dispose_value(&result);
        }
        check(reason.length >= 0 && reason.length <= VSTRING_CAPACITY);
    }
    os_environment.output_proc = nullptr;
    sy_dispose_eval_context(&scontext);
    release(c);
    return 0;
}
