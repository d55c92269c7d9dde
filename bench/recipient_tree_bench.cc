// recipient_tree_bench.cc - filing recipients into a channel's tree with
// insert_, beside libstdc++'s std::multiset (a red-black tree with parent
// links) and GLib's GTree, all three ordering the same records with the
// same comparator (rank_).
//
// The records come in groups of 50 that share their characteristic nodes
// (envelope from, errors-to, comments), as the members of one list do; the
// addresses are distinct.  Each run files every record of a set of 10^4,
// 10^5 or 10^6 into an empty tree; the peers find an equal record first,
// as the tree does, so that all three do the same work.
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/recipient_tree.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kGroup = 50;

struct Records {
    mm_context *context = nullptr;
    mm_channel channel{};
    std::vector<vstringl *> nodes;
    std::vector<mm_address *> records;

    vstringl *node(const std::string &text) {
        auto *n = static_cast<vstringl *>(calloc(1, sizeof(vstringl)));
        initstring(&n->val, text.data(), static_cast<int32_t>(text.size()));
        nodes.push_back(n);
        return n;
    }

    explicit Records(size_t n) {
        mmc_sbinit(&context);
        mm_channel_base(&channel);
        channel.multiplicity = single_;
        std::mt19937 rng(7);
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        vstringl *from = nullptr, *errors = nullptr, *comments = nullptr;
        for (size_t i = 0; i < n; ++i) {
            if (i % kGroup == 0) {
                const std::string g = std::to_string(rng() % (n / kGroup + 1));
                from = node("owner-list" + g + "@lists.example.com");
                errors = node("bounces-list" + g + "@lists.example.com*");
                comments = node("list" + g);
            }
            auto *a = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
            vstringl *v = node("member" + std::to_string(order[i]) + "@host" + std::to_string(order[i] % 97) + ".example");
            a->val = {v, 0, v->val.length};
            a->envelope_from = from;
            a->errors_to = errors;
            a->comments = comments;
            a->delivery_receipt = MM_RECEIPT_DEFAULT;
            records.push_back(a);
        }
    }
    ~Records() {
        for (mm_address *a : records) free(a);
        for (vstringl *v : nodes) free(v);
        mmc_sbend(&context);
    }
};

Records &records_for(size_t n) {
    static std::map<size_t, Records *> sets;
    Records *&r = sets[n];
    if (r == nullptr) r = new Records(n);
    return *r;
}

int32_t direction = 2;

void BM_insert_(benchmark::State &state) {
    Records &r = records_for(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        mm_address *head = nullptr;
        size_t added = 0;
        for (mm_address *a : r.records) added += insert_(r.context, &head, a, &r.channel) == nullptr ? 1 : 0;
        benchmark::DoNotOptimize(added);
        free(head);  // the records stay for the next run; insert_ relinks them
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

struct Less {
    bool operator()(const mm_address *a, const mm_address *b) const { return rank_(nullptr, a, b, direction) < 0; }
};

void BM_std_multiset(benchmark::State &state) {
    Records &r = records_for(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::multiset<mm_address *, Less> tree;
        size_t added = 0;
        for (mm_address *a : r.records) {
            // lower_bound then an insertion at that place, as a filing would.
            auto at = tree.lower_bound(a);
            if (at != tree.end() && rank_(nullptr, *at, a, direction) == 0) continue;
            tree.insert(at, a);
            ++added;
        }
        benchmark::DoNotOptimize(added);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

gint gtree_rank(gconstpointer a, gconstpointer b) {
    return rank_(nullptr, static_cast<const mm_address *>(a), static_cast<const mm_address *>(b), direction);
}

void BM_GTree(benchmark::State &state) {
    Records &r = records_for(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        GTree *tree = g_tree_new(gtree_rank);
        size_t added = 0;
        for (mm_address *a : r.records) {
            if (g_tree_lookup(tree, a) != nullptr) continue;
            g_tree_insert(tree, a, a);
            ++added;
        }
        benchmark::DoNotOptimize(added);
        g_tree_destroy(tree);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A GTree insertion alone (it replaces an equal key in the same descent).
void BM_GTree_insert_only(benchmark::State &state) {
    Records &r = records_for(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        GTree *tree = g_tree_new(gtree_rank);
        for (mm_address *a : r.records) g_tree_insert(tree, a, a);
        benchmark::DoNotOptimize(g_tree_nnodes(tree));
        g_tree_destroy(tree);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// std::multiset insertion alone (no search for an equal record).
void BM_std_multiset_insert_only(benchmark::State &state) {
    Records &r = records_for(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::multiset<mm_address *, Less> tree;
        for (mm_address *a : r.records) tree.insert(a);
        benchmark::DoNotOptimize(tree.size());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

#define SIZES RangeMultiplier(10)->Range(10000, 1000000)->Complexity(benchmark::oNLogN)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_insert_)->SIZES;
BENCHMARK(BM_std_multiset)->SIZES;
BENCHMARK(BM_std_multiset_insert_only)->SIZES;
BENCHMARK(BM_GTree)->SIZES;
BENCHMARK(BM_GTree_insert_only)->SIZES;

}  // namespace
