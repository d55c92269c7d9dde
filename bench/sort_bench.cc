// sort_bench.cc - the ordering of the sort built-in beside glibc's qsort
// and std::stable_sort.
//
// Input, made here deterministically: n keys of 6 to 15 random lower-case
// letters, each held in a list element node of its own (the form a list
// value has), in three shapes: random, already ascending, and descending.
// Cases (CASE/vorl beside CASE/PEER, as scripts/bench_ratios.py reads them),
// each for n = 1250, 2500, 5000 and 10000:
//  - SortRandom, SortSorted, SortReversed /vorl: sy_sort_elements relinking
//    the chain of nodes into ascending order;
//  - .../qsort and .../stable_sort: the same list sorted with glibc qsort
//    (a comparison function on the texts: unsigned bytes, shorter prefix
//    first, the same order) and with std::stable_sort (the comparison
//    inlined): the chain gathered into an array of node pointers, sorted,
//    and the nodes relinked in its order, which is the work ours does;
//  - .../qsort_array and .../stable_sort_array: the peers sorting a ready
//    array of the node pointers only, no chain to walk or relink.
// Before every iteration, outside the timing, the chain is relinked and the
// array refilled in the shape's order.  The complexity lines fit ours to
// n log n on random input and to n on ascending input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sieve/sy_list_sort.h"
#include "vorl/util/strings.h"

namespace {

enum Shape { kRandom, kSorted, kReversed };

bool text_less(const bigvstringl *a, const bigvstringl *b) {
    int32_t la = a->val.length, lb = b->val.length;
    int c = std::memcmp(a->val.body, b->val.body, static_cast<size_t>(std::min(la, lb)));
    return c != 0 ? c < 0 : la < lb;
}

int qsort_compare(const void *x, const void *y) {
    const bigvstringl *a = *static_cast<const bigvstringl *const *>(x);
    const bigvstringl *b = *static_cast<const bigvstringl *const *>(y);
    int32_t la = a->val.length, lb = b->val.length;
    int c = std::memcmp(a->val.body, b->val.body, static_cast<size_t>(std::min(la, lb)));
    return c != 0 ? c : (la > lb) - (la < lb);
}

// n element nodes in the shape's order; freed with the object.
class Keys {
  public:
    Keys(int n, Shape shape) {
        std::mt19937 rng(20261227);
        for (int i = 0; i < n; ++i) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            node->link = nullptr;
            node->prev = nullptr;
            node->index = nullptr;
            std::string text;
            for (int len = 6 + static_cast<int>(rng() % 10); len > 0; --len)
                text += static_cast<char>('a' + rng() % 26);
            biginitstring(&node->val, text.data(), static_cast<int32_t>(text.size()));
            order_.push_back(node);
        }
        if (shape != kRandom) std::stable_sort(order_.begin(), order_.end(), text_less);
        if (shape == kReversed) std::reverse(order_.begin(), order_.end());
    }
    ~Keys() {
        for (bigvstringl *node : order_) dispose_bigvstringl_cache(&node);
    }
    // The nodes linked in the shape's order.
    bigvstringl *chain() {
        for (size_t i = 0; i + 1 < order_.size(); ++i) order_[i]->link = order_[i + 1];
        order_.back()->link = nullptr;
        return order_.front();
    }
    const std::vector<bigvstringl *> &order() const { return order_; }

  private:
    std::vector<bigvstringl *> order_;
};

void sort_vorl(benchmark::State &state, Shape shape) {
    Keys keys(static_cast<int>(state.range(0)), shape);
    for (auto _ : state) {
        state.PauseTiming();
        bigvstringl *head = keys.chain();
        state.ResumeTiming();
        vorl::sieve::sy_sort_elements(&head, false);
        benchmark::DoNotOptimize(head);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The peers' two forms: sorting the list (gather the chain into an array,
// sort it, relink the nodes in the array's order, with the same look-ahead
// ours uses), and sorting a ready array of the nodes alone.
void relink(std::vector<bigvstringl *> &work) {
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i + 1 < work.size(); ++i) {
        if (i + kAhead < work.size()) __builtin_prefetch(work[i + kAhead], 1);
        work[i]->link = work[i + 1];
    }
    work.back()->link = nullptr;
}

template <typename Sort>
void sort_peer(benchmark::State &state, Shape shape, bool whole_list, Sort sort) {
    Keys keys(static_cast<int>(state.range(0)), shape);
    std::vector<bigvstringl *> work;
    work.reserve(keys.order().size());
    for (auto _ : state) {
        state.PauseTiming();
        bigvstringl *head = keys.chain();
        if (!whole_list) work = keys.order();
        state.ResumeTiming();
        if (whole_list) {
            work.clear();
            for (bigvstringl *p = head; p != nullptr; p = p->link) work.push_back(p);
        }
        sort(work);
        if (whole_list) relink(work);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sort_qsort(benchmark::State &state, Shape shape, bool whole_list) {
    sort_peer(state, shape, whole_list, [](std::vector<bigvstringl *> &work) {
        std::qsort(work.data(), work.size(), sizeof(bigvstringl *), qsort_compare);
    });
}

void sort_stable(benchmark::State &state, Shape shape, bool whole_list) {
    sort_peer(state, shape, whole_list,
              [](std::vector<bigvstringl *> &work) { std::stable_sort(work.begin(), work.end(), text_less); });
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int n : {1250, 2500, 5000, 10000}) b->Arg(n);
}

}  // namespace

#define SORT_CASES(shape, Case)                                                                            \
    BENCHMARK_CAPTURE(sort_qsort, shape##_list, shape, true)->Name(Case "/qsort")->Apply(sizes);              \
    BENCHMARK_CAPTURE(sort_stable, shape##_list, shape, true)->Name(Case "/stable_sort")->Apply(sizes);       \
    BENCHMARK_CAPTURE(sort_qsort, shape##_array, shape, false)->Name(Case "/qsort_array")->Apply(sizes);      \
    BENCHMARK_CAPTURE(sort_stable, shape##_array, shape, false)->Name(Case "/stable_sort_array")->Apply(sizes);

BENCHMARK_CAPTURE(sort_vorl, random, kRandom)->Name("SortRandom/vorl")->Apply(sizes)->Complexity(benchmark::oNLogN);
SORT_CASES(kRandom, "SortRandom")
BENCHMARK_CAPTURE(sort_vorl, sorted, kSorted)->Name("SortSorted/vorl")->Apply(sizes)->Complexity(benchmark::oN);
SORT_CASES(kSorted, "SortSorted")
BENCHMARK_CAPTURE(sort_vorl, reversed, kReversed)->Name("SortReversed/vorl")->Apply(sizes)->Complexity(benchmark::oN);
SORT_CASES(kReversed, "SortReversed")
