// address_parse_bench.cc - parsing address lists into trees: ap_parse beside
// GMime's internet_address_list_parse (strict compliance mode), on the same
// text.
//
// Inputs, made here deterministically:
//  - one mailbox with a phrase;
//  - one line of ten addresses: a quoted phrase with a comment after, a
//    plain phrase, a group of two (one with comments inside its addr-spec),
//    a route of two hops, a domain literal, a quoted local part and
//    mailboxes of the three common forms;
//  - lists of 2,000 and 20,000 addresses in the three common forms
//    (bench_inputs.h), to show the cost growing linearly with the length
//    (items per second stays flat).
// Texts beyond 8192 characters reach ap_parse as its string and a chain of
// bigvstringl nodes, laid out once.  Each parse on either side ends with
// the tree or list given back (ap_dispose_address_list, g_object_unref).
// The counter "addresses" is the number of top-level addresses one parse
// yields, to be seen equal on both sides.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "vorl/address/lookaside.h"
#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

namespace {

// ---- inputs ------------------------------------------------------------------------

const std::string kOne = "John Doe <john.doe@example.com>";

const std::string kTen =
    "\"Doe, John\" <john.doe@example.com> (work), Mary Smith <mary@example.net>, "
    "Team: alice@example.org, bob (the builder) @ (lists) example.org;, "
    "<@relay.example.net,@hub.example.com:carol@example.com>, dave@[192.0.2.17], "
    "\"quoted.local\"@example.com, Erin (home) <erin@mail.example.org>, frank.q.public@lists.example.org, "
    "Grace Hopper <grace@example.com>, heidi@example.net";

std::string list_of(int n) {
    bench_inputs::HeaderGen g(static_cast<uint64_t>(n));
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + g.address();
    return s;
}

const std::string &long_list(int n) {
    static const std::string l2000 = list_of(2000), l20000 = list_of(20000);
    return n == 2000 ? l2000 : l20000;
}

// A text as ap_parse reads it: the first 8192 characters, then the chain.
class ParseInput {
  public:
    explicit ParseInput(const std::string &text) {
        const size_t first = std::min(text.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
        text_ = std::make_unique<bigvstring>();
        biginitstring(text_.get(), text.data(), static_cast<int32_t>(first));
        for (size_t at = first; at < text.size(); at += BIGVSTRING_CAPACITY) {
            auto node = std::make_unique<bigvstringl>();
            const size_t n = std::min(text.size() - at, static_cast<size_t>(BIGVSTRING_CAPACITY));
            biginitstring(&node->val, text.data() + at, static_cast<int32_t>(n));
            if (!chain_.empty()) {
                chain_.back()->link = node.get();
                node->prev = chain_.back().get();
            }
            chain_.push_back(std::move(node));
        }
    }
    const bigvstring *text() const { return text_.get(); }
    const bigvstringl *chain() const { return chain_.empty() ? nullptr : chain_.front().get(); }

  private:
    std::unique_ptr<bigvstring> text_;
    std::vector<std::unique_ptr<bigvstringl>> chain_;
};

// ---- ours -----------------------------------------------------------------------------

int our_count(const ParseInput &in) {
    ap_address_list *list = ap_parse(in.text(), in.chain());
    int n = 0;
    for (const ap_address_list *l = list; l != nullptr; l = l->next) ++n;
    ap_dispose_address_list(list);
    return n;
}

void vorl_parse(benchmark::State &state, const std::string &text) {
    static const bool initialised = (ap_init_lookaside_caches(), true);
    (void)initialised;
    const ParseInput in(text);
    const int addresses = our_count(in);
    if (addresses == 0) state.SkipWithError("ap_parse refused the input");
    for (auto _ : state) {
        ap_address_list *list = ap_parse(in.text(), in.chain());
        benchmark::DoNotOptimize(list);
        ap_dispose_address_list(list);
    }
    state.SetItemsProcessed(state.iterations() * addresses);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["addresses"] = addresses;
}

// ---- GMime ----------------------------------------------------------------------------

GMimeParserOptions *strict_options() {
    static GMimeParserOptions *options = [] {
        g_mime_init();
        GMimeParserOptions *o = g_mime_parser_options_new();
        g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
        return o;
    }();
    return options;
}

int gmime_count(const std::string &text) {
    InternetAddressList *list = internet_address_list_parse(strict_options(), text.c_str());
    const int n = list == nullptr ? 0 : internet_address_list_length(list);
    if (list != nullptr) g_object_unref(list);
    return n;
}

void gmime_parse(benchmark::State &state, const std::string &text) {
    GMimeParserOptions *options = strict_options();
    const int addresses = gmime_count(text);
    if (addresses == 0) state.SkipWithError("GMime refused the input");
    for (auto _ : state) {
        InternetAddressList *list = internet_address_list_parse(options, text.c_str());
        benchmark::DoNotOptimize(list);
        if (list != nullptr) g_object_unref(list);
    }
    state.SetItemsProcessed(state.iterations() * addresses);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["addresses"] = addresses;
}

// ---- the cases -------------------------------------------------------------------------

void BM_one_vorl(benchmark::State &s) { vorl_parse(s, kOne); }
void BM_one_gmime(benchmark::State &s) { gmime_parse(s, kOne); }
void BM_ten_vorl(benchmark::State &s) { vorl_parse(s, kTen); }
void BM_ten_gmime(benchmark::State &s) { gmime_parse(s, kTen); }
void BM_list_vorl(benchmark::State &s) { vorl_parse(s, long_list(static_cast<int>(s.range(0)))); }
void BM_list_gmime(benchmark::State &s) { gmime_parse(s, long_list(static_cast<int>(s.range(0)))); }

}  // namespace

BENCHMARK(BM_one_vorl)->Name("address_one_mailbox/vorl");
BENCHMARK(BM_one_gmime)->Name("address_one_mailbox/gmime");
BENCHMARK(BM_ten_vorl)->Name("address_ten_line/vorl");
BENCHMARK(BM_ten_gmime)->Name("address_ten_line/gmime");
BENCHMARK(BM_list_vorl)->Name("address_list/vorl")->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_list_gmime)->Name("address_list/gmime")->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
