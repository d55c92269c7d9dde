// template_bench.cc - template output beside OpenLDAP's LDIF writer.
//
// Input, made here deterministically: 64 name-and-value pairs of the kind
// a directory entry holds: short plain values, long plain values (folded),
// values that need base64 (binary bytes, a leading blank, non-ASCII text)
// and long base64 values.  Cases (CASE/vorl beside CASE/PEER):
//  - TemplateOutput/vorl: one compiled template of 64 lines "name: 'vK'"
//    run by sy_inner_eval; the values come from a callback that answers
//    each name with its string.  Bytes per second of the text written.
//  - TemplateOutput/ldif_put_wrap: ldif_put_wrap (LDIF_PUT_VALUE, wrap 76)
//    for the same pairs, each line appended to one kept string.  Bytes per
//    second of the text written.
// Both write the same lines (ours end in CR LF, the peer's in LF), so the
// ratio compares the cost of the same work; it stays flat as the values
// grow when the cost is linear in the output.

#include <benchmark/benchmark.h>
#include <lber.h>
#include <ldif.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using vorl::sieve::sy_set_integer;
using vorl::sieve::sy_stack_release;

namespace {

struct Pair {
    std::string name, value;
};

std::vector<Pair> make_pairs() {
    std::vector<Pair> pairs;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int k = 0; k < 64; ++k) {
        Pair p;
        p.name = "attr" + std::to_string(k);
        size_t length = 8 + next() % (k % 4 == 3 ? 1200 : 150);
        for (size_t j = 0; j < length; ++j) {
            switch (k % 4) {
            case 0: p.value += static_cast<char>('a' + next() % 26); break;                   // plain
            case 1: p.value += static_cast<char>(j == 0 ? ' ' : 'A' + next() % 26); break;    // leading blank
            case 2: p.value += static_cast<char>(next() % 5 == 0 ? 0xe9 : 'a' + next() % 26); break;
            default: p.value += static_cast<char>(next() & 0xFF); break;                      // binary
            }
        }
        pairs.push_back(std::move(p));
    }
    return pairs;
}

const std::vector<Pair> &pairs() {
    static const std::vector<Pair> p = make_pairs();
    return p;
}

// Answers vK with the value of pair K.
int32_t answering(void *, int32_t, const vstring *fname, int32_t, int32_t, sy_fparams *, const char *,
                  sy_value *fresult, vstring *) {
    size_t k = 0;
    for (int32_t j = 1; j < fname->length; ++j) k = k * 10 + static_cast<size_t>(fname->body[j] - '0');
    const std::string &v = pairs()[k].value;
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    node->link = node->prev = nullptr;
    node->index = nullptr;
    std::memcpy(node->val.body, v.data(), v.size());
    node->val.length = static_cast<int32_t>(v.size());
    fresult->tvalue = sy_string_type;
    fresult->un.svalue = node;
    fresult->un.slength = node->val.length;
    fresult->un.sattr = ' ';
    return 1;
}

boolean accept_all(void *, const vstring *, int32_t, int32_t *cref, vstring *) {
    *cref = 0;
    return true;
}

void BM_TemplateOutput_vorl(benchmark::State &state) {
    std::string text = "template ";
    for (size_t k = 0; k < pairs().size(); ++k) text += pairs()[k].name + ": 'v" + std::to_string(k) + "'\n";
    text += "endtemplate";
    bigvstring in{};
    biginitstring(&in, text.data(), static_cast<int32_t>(text.size()));
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason{};
    if (!sy_parse_expression(nullptr, &in, nullptr, false, 0, &exp, &list, &reason, accept_all)) {
        state.SkipWithError("template does not compile");
        return;
    }
    sy_stack stack{0, nullptr, 0};
    int64_t bytes = 0;
    for (auto _ : state) {
        sy_value result;
        sy_set_integer(&result, 0);
        boolean exitif = false;
        int32_t level = 0;
        int32_t code =
            sy_inner_eval(&stack, nullptr, exp, 1, INT32_MAX, answering, &exitif, &level, nullptr, &result, &reason);
        if (code == 0) {
            state.SkipWithError("template run failed");
            break;
        }
        bytes += result.un.slength;
        benchmark::DoNotOptimize(result.un.svalue);
        sy_dispose_value(&result);
    }
    state.SetBytesProcessed(bytes);
    sy_stack_release(&stack);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
}

void BM_TemplateOutput_ldif_put_wrap(benchmark::State &state) {
    std::string out;
    int64_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        for (const Pair &p : pairs()) {
            char *line = ldif_put_wrap(LDIF_PUT_VALUE, p.name.c_str(), p.value.data(), p.value.size(), 76);
            out += line;
            ber_memfree(line);
        }
        bytes += static_cast<int64_t>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(BM_TemplateOutput_vorl);
BENCHMARK(BM_TemplateOutput_ldif_put_wrap);
