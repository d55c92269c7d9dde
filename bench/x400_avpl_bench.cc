// x400_avpl_bench.cc - O/R addresses through the attribute-value list
// pipeline: read /KEY=value/ text, identify the keywords, sort with
// duplicates removed and write the text back, for many addresses.
//
// Peers: the same pipeline on GLib's GSList (nodes and attributes from
// the allocator, g_slist_sort with the same comparator) and on std::list
// (std::list::sort, std::list::unique).  All three read with the same
// scanner, identify, rank and write with the same routines; what differs
// is where nodes come from and how the list is sorted.  The node cache's
// mutex is a real pthread mutex, as in a threaded program.
//
// Cases: x400_avpl/SIDE/ADDRESSES/ATTRIBUTES; the addresses' attributes
// stand in random order with about one duplicate in eight.
#include <glib.h>

#include <cstring>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/posix_mutexes.h"
#include "vorl/x400/address.h"
#include "vorl/x400/lookaside.h"
#include "x400/x400_mbx_scan.h"

namespace {

ORkeyname key(const char *word, int32_t mult) {
    ORkeyname k{};
    k.length = static_cast<int32_t>(std::strlen(word));
    std::memcpy(k.body, word, k.length);
    k.encoding = enc_ps;
    k.keycodemult = mult;
    return k;
}

const std::vector<ORkeyname> &table() {
    static const std::vector<ORkeyname> t = {
        key("A", 2),  key("ADMD", 2), key("C", 1),   key("CN", 12), key("DD.", 20), key("G", 10),
        key("I", 11), key("O", 4),    key("OU1", 5), key("OU2", 6), key("OU3", 7),  key("OU4", 8),
        key("P", 3),  key("PRMD", 3), key("Q", 13),  key("S", 9)};
    return t;
}
constexpr int32_t kFirst = 1;
int32_t last_key() { return static_cast<int32_t>(table().size()); }

std::vector<vstring> make_addresses(size_t count, int attributes) {
    static const char *names[] = {"C", "ADMD", "PRMD", "O", "OU1", "OU2", "OU3", "OU4",
                                  "S", "G",    "I",    "CN", "Q", "DD.Type", "DD.RFC822"};
    std::mt19937 rng(42);
    std::vector<vstring> out(count);
    for (vstring &v : out) {
        std::string text;
        std::vector<std::string> attrs;
        for (int i = 0; i < attributes; ++i) {
            std::string value(2 + rng() % 6, 'a');
            for (char &c : value) c = "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
            attrs.push_back(std::string(names[rng() % 15]) + "=" + value);
            if (rng() % 8 == 0 && i + 1 < attributes) attrs.push_back(attrs.back()), ++i;
        }
        std::shuffle(attrs.begin(), attrs.end(), rng);
        for (const std::string &a : attrs) text += "/" + a;
        text += "/";
        v.length = static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY));
        std::memcpy(v.body, text.data(), v.length);
        v.body[v.length] = '\0';
    }
    return out;
}

const std::vector<vstring> &addresses(size_t count, int attributes) {
    static std::map<std::pair<size_t, int>, std::vector<vstring>> cache;
    auto &v = cache[{count, attributes}];
    if (v.empty()) v = make_addresses(count, attributes);
    return v;
}

// A fresh node's fields, as every reader sets them.
void clear_node(ORattrvalue *n) {
    n->link = nullptr;
    n->keycode = 0;
    n->precedence = 0;
    n->attrnam.length = 0;
    n->attrnam.body[0] = '\0';
    n->attrval.length = 0;
    n->attrval.body[0] = '\0';
}

// Links the nodes that each(visit) visits in order and writes them; the
// text's length.
template <typename Each>
int32_t write_nodes(Each each) {
    ORattrvalue *head = nullptr, **tail = &head;
    each([&](ORattrvalue &n) {
        *tail = &n;
        tail = &n.link;
    });
    *tail = nullptr;
    vstring out;
    out.length = 0;
    x400_avpl_to_mbx(head, &out, FALSE, TRUE, kFirst, last_key(), table().data());
    return out.length;
}

void setup() {
    static bool done = false;
    if (done) return;
    vorl::test::posix_mutexes::plug();
    x400_init_lookaside_caches();
    done = true;
}

void BM_vorl(benchmark::State &state) {
    setup();
    const auto &in = addresses(state.range(0), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        int64_t written = 0;
        for (const vstring &text : in) {
            ORattrvalue *list = nullptr;
            if (!x400_mbx_to_avpl(&text, &list, FALSE, 0, 0)) continue;
            x400_avpl_key_decode(list, kFirst, last_key(), table().data(), 5);
            x400_sort_avpl(list, TRUE);
            vstring out;
            out.length = 0;
            x400_avpl_to_mbx(list, &out, FALSE, TRUE, kFirst, last_key(), table().data());
            written += out.length;
            x400_disp_avpl(&list);
        }
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

gint glib_rank(gconstpointer a, gconstpointer b) {
    return x400_rank(static_cast<const ORattrvalue *>(a), static_cast<const ORattrvalue *>(b), FALSE);
}

void BM_glib(benchmark::State &state) {
    const auto &in = addresses(state.range(0), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        int64_t written = 0;
        for (const vstring &text : in) {
            GSList *list = nullptr;
            const bool ok = vorl::x400::scan_mbx(vorl::x400::view(text), [&] {
                auto *n = g_new(ORattrvalue, 1);
                clear_node(n);
                list = g_slist_prepend(list, n);
                return n;
            });
            if (!ok) {
                g_slist_free_full(list, g_free);
                continue;
            }
            list = g_slist_reverse(list);
            for (GSList *l = list; l != nullptr; l = l->next)
                x400_avpl_key_decode(static_cast<ORattrvalue *>(l->data), kFirst, last_key(), table().data(), 5);
            list = g_slist_sort(list, glib_rank);
            for (GSList *l = list; l != nullptr && l->next != nullptr;) {
                if (x400_rank(static_cast<ORattrvalue *>(l->data), static_cast<ORattrvalue *>(l->next->data), TRUE) == 0) {
                    g_free(l->next->data);
                    l->next = g_slist_delete_link(l->next, l->next);
                } else {
                    l = l->next;
                }
            }
            written += write_nodes([&](auto visit) {
                for (GSList *l = list; l != nullptr; l = l->next) visit(*static_cast<ORattrvalue *>(l->data));
            });
            g_slist_free_full(list, g_free);
        }
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// A list element left uninitialised until the scanner fills it, as the
// other two sides' nodes are.
struct Element {
    ORattrvalue node;
    Element() {}  // NOLINT: deliberately not value-initialised
};

void BM_stdlist(benchmark::State &state) {
    const auto &in = addresses(state.range(0), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        int64_t written = 0;
        for (const vstring &text : in) {
            std::list<Element> list;
            const bool ok = vorl::x400::scan_mbx(vorl::x400::view(text), [&] {
                ORattrvalue *n = &list.emplace_back().node;
                clear_node(n);
                return n;
            });
            if (!ok) continue;
            for (Element &e : list) {
                e.node.link = nullptr;
                x400_avpl_key_decode(&e.node, kFirst, last_key(), table().data(), 5);
            }
            list.sort([](const Element &a, const Element &b) { return x400_rank(&a.node, &b.node, FALSE) < 0; });
            list.unique([](const Element &a, const Element &b) { return x400_rank(&a.node, &b.node, TRUE) == 0; });
            written += write_nodes([&](auto visit) {
                for (Element &e : list) visit(e.node);
            });
        }
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void cases(benchmark::internal::Benchmark *b) {
    b->Args({100000, 8})->Args({10000, 8})->Args({10000, 2})->Args({10000, 4})->Args({10000, 16});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_vorl)->Name("x400_avpl/vorl")->Apply(cases);
BENCHMARK(BM_glib)->Name("x400_avpl/glib")->Apply(cases);
BENCHMARK(BM_stdlist)->Name("x400_avpl/stdlist")->Apply(cases);
