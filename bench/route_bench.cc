// route_bench.cc - routing addresses through site-a's rewrite rules and
// rewriting a To: line for a destination, beside GMime parsing the same
// text and writing it back.
//
// Cases (ours, then the peer, each beside the other; ours twice: as site-a
// is configured, where every rule search that no configured rule answers
// goes on to the domain database, which site-a does not have, and with
// that last phase off ("vorl_rules_only"), as a site without a domain
// database sets it):
//  - route_address/vorl: mmc_parse_address on each of eight addresses of
//    the kinds a submission brings (local short forms, a gateway host
//    routed by a suffix rule that rescans, the fax gateway, an intranet
//    host, a source route through the local host, a percent route, the
//    internet default); items are addresses.
//  - route_address/gmime: internet_address_list_parse and
//    internet_address_list_to_string of each of the same texts.
//  - rewrite_line/vorl/N: mmc_sender_rewrite of a To: line of N addresses
//    ("Name NNN <userNNN@hNNN.gateway.site-a.example>"), header addresses routed
//    forward, display names kept, the line handed in pieces of 20
//    addresses to a callback that only counts them.  N is 50 and 1,000:
//    items per second stays flat when the cost is linear in the addresses.
//  - rewrite_line/gmime/N: internet_address_list_parse of the same line
//    and internet_address_list_to_string of the list (folding off).
// The counter "addresses" is the number of addresses one pass yields, to be
// seen equal on both sides.
//
// Diagnostics: a case whose installation cannot be laid out or whose
// start-up fails (with mm_global_reply's text), or whose pass routes a
// different number of addresses than it was given, stops with
// SkipWithError.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_site.h"
#include "vorl/address/lookaside.h"
#include "vorl/address/route.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

const std::vector<std::string> kAddresses = {
    "joe@mail",
    "Ann Example <ann@site-a.example>",
    "sales@east.gateway.site-a.example",
    "office@fax",
    "bob@host.intranet.site-a.example",
    "<@site-a.example:carol@gateway.site-a.example>",
    "dave%example.org@mail.site-a.example",
    "erin@example.com",
};

// site-a laid out under a temporary root and started; removed at exit.
struct World {
    std::string root, error;
    ~World() {
        if (!root.empty()) system(("rm -rf '" + root + "'").c_str());
    }
};

World &world() {
    static World w;
    static const bool done = [] {
        ap_init_lookaside_caches();
        w.error = vorl::bench::start_site_a("vorl-route-bench", &w.root);
        return true;
    }();
    (void)done;
    return w;
}

// domain_database: whether a rule search that finds no configured rule
// goes on to the domain database (site-a names none, so each such search
// looks for the missing file again, as it must to see one created later).
bool ready(benchmark::State &state, bool domain_database) {
    if (!world().error.empty()) {
        state.SkipWithError(world().error.c_str());
        return false;
    }
    mm_master_table->use_domain_database = domain_database ? TRUE : FALSE;
    return true;
}

// ---- one address at a time -------------------------------------------------------

int route_all() {
    int routed = 0;
    for (const std::string &text : kAddresses) {
        vstring address, name, mailbox, route1, route2;
        initstring(&address, text.data(), static_cast<int32_t>(text.size()));
        if (mmc_parse_address(nullptr, &address, &name, &mailbox, &route1, &route2, TRUE, FALSE, 0, 0) != nullptr)
            ++routed;
        benchmark::DoNotOptimize(address);
    }
    return routed;
}

void route_vorl(benchmark::State &state, bool domain_database) {
    if (!ready(state, domain_database)) return;
    const int routed = route_all();
    if (routed != static_cast<int>(kAddresses.size())) {
        state.SkipWithError("an address did not route");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(route_all());
    state.SetItemsProcessed(state.iterations() * routed);
    state.counters["addresses"] = routed;
}

GMimeParserOptions *gmime_options() {
    static GMimeParserOptions *options = [] {
        g_mime_init();
        return g_mime_parser_options_new();
    }();
    return options;
}

GMimeFormatOptions *gmime_format() {
    static GMimeFormatOptions *format = [] {
        g_mime_init();
        return g_mime_format_options_new();
    }();
    return format;
}

// Parses text and writes it back; the number of addresses parsed.
int gmime_round_trip(const char *text) {
    InternetAddressList *list = internet_address_list_parse(gmime_options(), text);
    if (list == nullptr) return 0;
    const int n = internet_address_list_length(list);
    char *out = internet_address_list_to_string(list, gmime_format(), TRUE);
    benchmark::DoNotOptimize(out);
    g_free(out);
    g_object_unref(list);
    return n;
}

void BM_route_gmime(benchmark::State &state) {
    int n = 0;
    for (const std::string &text : kAddresses) n += gmime_round_trip(text.c_str());
    for (auto _ : state)
        for (const std::string &text : kAddresses) benchmark::DoNotOptimize(gmime_round_trip(text.c_str()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kAddresses.size()));
    state.counters["addresses"] = n;
}

// ---- a whole To: line ------------------------------------------------------------

std::string to_line(int n) {
    std::string s;
    char buf[96];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%sName %03d <user%03d@h%03d.gateway.site-a.example>", i ? ", " : "", i, i, i % 97);
        s += buf;
    }
    return s;
}

// The line as the rewriter takes it: 8192 characters, then the chain.
struct Line {
    bigvstring text;
    bigvstringl *chain = nullptr;
};

void fill_line(Line *line, const std::string &s) {
    const size_t first = std::min(s.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
    biginitstring(&line->text, s.data(), static_cast<int32_t>(first));
    bigvstringl **tail = &line->chain;
    bigvstringl *prev = nullptr;
    for (size_t at = first; at < s.size(); at += BIGVSTRING_CAPACITY) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        const size_t len = std::min(s.size() - at, static_cast<size_t>(BIGVSTRING_CAPACITY));
        biginitstring(&node->val, s.data() + at, static_cast<int32_t>(len));
        node->link = nullptr;
        node->prev = prev;
        *tail = node;
        tail = &node->link;
        prev = node;
    }
}

struct Counted {
    int pieces = 0;
    int64_t chars = 0;
};

void count_piece(void *context, const bigvstring *text, const bigvstringl *chain) {
    auto *c = static_cast<Counted *>(context);
    ++c->pieces;
    c->chars += text->length;
    for (; chain != nullptr; chain = chain->link) c->chars += chain->val.length;
}

constexpr int kPerLine = 20;

void rewrite_once(const std::string &s, Counted *counted) {
    Line line;
    fill_line(&line, s);
    mmc_sender_rewrite(nullptr, &line.text, &line.chain, FALSE, FALSE, FALSE, sourceroute, atend, atfront, 0, 0,
                       kPerLine, 1 << 30, counted, count_piece);
    count_piece(counted, &line.text, line.chain);
    dispose_bigvstringl_list(&line.chain);
}

void rewrite_vorl(benchmark::State &state, bool domain_database) {
    if (!ready(state, domain_database)) return;
    const int n = static_cast<int>(state.range(0));
    const std::string s = to_line(n);
    Counted first;
    rewrite_once(s, &first);
    if (first.pieces != (n + kPerLine - 1) / kPerLine) {
        state.SkipWithError("the line was not handed over in the expected pieces");
        return;
    }
    for (auto _ : state) {
        Counted c;
        rewrite_once(s, &c);
        benchmark::DoNotOptimize(c.chars);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
    state.counters["addresses"] = n;
}

void BM_rewrite_gmime(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::string s = to_line(n);
    const int parsed = gmime_round_trip(s.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(gmime_round_trip(s.c_str()));
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
    state.counters["addresses"] = parsed;
}

void BM_route_vorl(benchmark::State &state) { route_vorl(state, true); }
void BM_route_vorl_nodb(benchmark::State &state) { route_vorl(state, false); }
void BM_rewrite_vorl(benchmark::State &state) { rewrite_vorl(state, true); }
void BM_rewrite_vorl_nodb(benchmark::State &state) { rewrite_vorl(state, false); }

}  // namespace

BENCHMARK(BM_route_vorl)->Name("route_address/vorl");
BENCHMARK(BM_route_vorl_nodb)->Name("route_address/vorl_rules_only");
BENCHMARK(BM_route_gmime)->Name("route_address/gmime");
BENCHMARK(BM_rewrite_vorl)->Name("rewrite_line/vorl")->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rewrite_vorl_nodb)->Name("rewrite_line/vorl_rules_only")->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rewrite_gmime)->Name("rewrite_line/gmime")->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);
