// dns_mx_bench.cc - the MX lookup's reading and ordering of an answer
// beside ldns parsing the same bytes.
//
// Input, built here once: the answer a name server gives to the query
// "d.t MX": a header (response, recursion desired and available, one
// question, N answers), the question, and N MX records whose owner is a
// pointer to the question's name and whose exchangers m1.d.t, m2.d.t, ...
// are one label each followed by a pointer to it, with preferences out of
// order (0 to 50 in steps of 5, repeating from the twelfth record on).
// From 26 records on the answer is longer than 512 bytes, as a name
// server sends it over TCP after a truncated UDP reply.
// Cases (CASE/vorl beside CASE/PEER, as scripts/bench_ratios.py reads them),
// each for N = 1, 2, 4, 8, 16, 24 and 32:
//  - dns_mx/vorl: wkt_getmxrr for "d.t" in domain-MX mode 1, with room for
//    32 hosts, a 10,240-byte host buffer and two local host names that match
//    none of the exchangers, the answer handed in by a sender plugged into
//    the resolver seam (it copies the prepared bytes into the answer buffer);
//    the lookup builds its query, reads the records, checks each exchanger
//    against the local names (no submission engine is set up, so the
//    question whether it routes to the local channel is answered at once)
//    and sorts the table by preference;
//  - dns_mx/ldns: ldns_wire2pkt on the same bytes, then a walk over the
//    answer section's MX records that reads each preference and writes the
//    exchanger's name as dotted text into a host buffer of the same size,
//    and a stable sort of (preference, host) by preference.
// Before the timed runs both sides read every answer once and must find the
// same exchangers in the same order of preference (the order within one
// preference aside); a side that does not is reported as an error.  The
// per_exchanger counter (N above 1) is what each record beyond the first
// adds: after the row, answers of N and of 1 records are timed by the
// clock in turns, and their difference is divided by N - 1.  The
// complexity lines fit both sides to N.
#include <benchmark/benchmark.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorl/wkt.h"
#include "wkt/dns_query.h"

namespace {

constexpr int kMaxHosts = 32;
constexpr int kHostBufferSize = 10240;
constexpr int kCounts[] = {1, 2, 4, 8, 16, 24, 32};
constexpr const char *kDomain = "d.t";
constexpr const char *kLocalHosts[] = {"relay.here.t", "here.t"};

using Exchangers = std::vector<std::pair<int, std::string>>;

// The answer of n MX records and the exchangers it names, in answer order.
struct Answer {
    std::vector<unsigned char> wire;
    Exchangers listed;
};

void put16(std::vector<unsigned char> &w, int v) {
    w.push_back(static_cast<unsigned char>(v >> 8));
    w.push_back(static_cast<unsigned char>(v));
}

Answer make_answer(int n) {
    Answer a;
    std::vector<unsigned char> &w = a.wire;
    put16(w, 0x4d58);                // id
    put16(w, 0x8180);                // response, RD, RA, NOERROR
    put16(w, 1);                     // questions
    put16(w, n);                     // answers
    put16(w, 0);                     // authority
    put16(w, 0);                     // additional
    const int question_name = static_cast<int>(w.size());
    for (const char *label : {"d", "t"}) {
        w.push_back(static_cast<unsigned char>(strlen(label)));
        w.insert(w.end(), label, label + strlen(label));
    }
    w.push_back(0);
    put16(w, ns_t_mx);
    put16(w, ns_c_in);
    for (int i = 0; i < n; ++i) {
        std::string label(1, 'm');
        label += std::to_string(i + 1);
        const int pref = (i * 7 % 11) * 5;
        put16(w, 0xc000 | question_name);
        put16(w, ns_t_mx);
        put16(w, ns_c_in);
        put16(w, 0);
        put16(w, 3600);              // time to live
        put16(w, 2 + 1 + static_cast<int>(label.size()) + 2);
        put16(w, pref);
        w.push_back(static_cast<unsigned char>(label.size()));
        w.insert(w.end(), label.begin(), label.end());
        put16(w, 0xc000 | question_name);
        std::string host = label;
        host += '.';
        host += kDomain;
        a.listed.emplace_back(pref, host);
    }
    return a;
}

const std::vector<Answer> &answers() {
    static const std::vector<Answer> all = [] {
        std::vector<Answer> v;
        for (int n : kCounts) v.push_back(make_answer(n));
        return v;
    }();
    return all;
}

const Answer &answer_for(int n) {
    for (size_t i = 0; i < std::size(kCounts); ++i)
        if (kCounts[i] == n) return answers()[i];
    return answers().front();
}

// ---- ours: the lookup, fed through the resolver seam ----------------------------------

const Answer *current = nullptr;

int prepared_sender(const unsigned char *, int, unsigned char *answer, int size) {
    const size_t n = std::min(current->wire.size(), static_cast<size_t>(size));
    memcpy(answer, current->wire.data(), n);
    return static_cast<int>(current->wire.size());
}

struct Hosts {
    char *table[kMaxHosts];
    char buffer[kHostBufferSize];
};

int32_t lookup_ours(Hosts &h) {
    int32_t code = 0;
    return wkt_getmxrr(kDomain, h.table, kMaxHosts, kLocalHosts, 2, h.buffer, kHostBufferSize, &code);
}

void use_ours() {
    vorl::wkt::set_dns_sender(prepared_sender);
    wkt_domain_mx(1);
    wkt_dns_verify_mx(0);
    wkt_debug_mx(0);
}

Exchangers exchangers_ours(const Answer &a) {
    use_ours();
    current = &a;
    Hosts h;
    const int32_t n = lookup_ours(h);
    Exchangers out;
    for (int32_t i = 0; i < n; ++i) out.emplace_back(-1, h.table[i]);
    // The lookup hands back hosts only; their preferences come from the
    // answer, each exchanger being listed once.
    for (auto &e : out)
        for (const auto &l : a.listed)
            if (l.second == e.second) e.first = l.first;
    return out;
}

// ---- the peer: ldns --------------------------------------------------------------------

struct PeerHost {
    int pref;
    const char *host;
};

struct PeerHosts {
    PeerHost table[kMaxHosts];
    char buffer[kHostBufferSize];
};

// The exchangers of the answer sorted by preference, or -1 when ldns
// cannot read it.
int lookup_ldns(const Answer &a, PeerHosts &h) {
    ldns_pkt *pkt = nullptr;
    if (ldns_wire2pkt(&pkt, a.wire.data(), a.wire.size()) != LDNS_STATUS_OK) return -1;
    const ldns_rr_list *records = ldns_pkt_answer(pkt);
    const size_t count = ldns_rr_list_rr_count(records);
    int n = 0;
    size_t used = 0;
    for (size_t i = 0; i < count && n < kMaxHosts; ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(records, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_MX || ldns_rr_rd_count(rr) < 2) continue;
        const ldns_rdf *exchange = ldns_rr_rdf(rr, 1);
        const uint8_t *p = ldns_rdf_data(exchange);
        const size_t size = ldns_rdf_size(exchange);
        if (used + size + 1 > sizeof h.buffer) break;
        // Labels to dotted text, no trailing dot (the root alone is ".").
        char *const host = h.buffer + used;
        char *out = host;
        for (size_t at = 0; at < size && p[at] != 0; at += 1 + p[at]) {
            if (out != host) *out++ = '.';
            memcpy(out, p + at + 1, p[at]);
            out += p[at];
        }
        if (out == host) *out++ = '.';
        *out++ = '\0';
        used += static_cast<size_t>(out - host);
        h.table[n++] = {ldns_rdf2native_int16(ldns_rr_rdf(rr, 0)), host};
    }
    std::stable_sort(h.table, h.table + n, [](const PeerHost &x, const PeerHost &y) { return x.pref < y.pref; });
    ldns_pkt_free(pkt);
    return n;
}

Exchangers exchangers_ldns(const Answer &a) {
    PeerHosts h;
    const int n = lookup_ldns(a, h);
    Exchangers out;
    for (int i = 0; i < n; ++i) out.emplace_back(h.table[i].pref, h.table[i].host);
    return out;
}

// ---- the check -------------------------------------------------------------------------

// Empty when both sides found the answer's exchangers by rising
// preference, else what went wrong.
std::string check(int n) {
    const Answer &a = answer_for(n);
    Exchangers expected = a.listed;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    const auto by_pref_then_name = [](Exchangers e) {
        std::sort(e.begin(), e.end());
        return e;
    };
    const auto same = [&](const Exchangers &got) -> bool {
        if (got.size() != expected.size()) return false;
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].first != expected[i].first) return false;
        return by_pref_then_name(got) == by_pref_then_name(expected);
    };
    if (!same(exchangers_ours(a))) return "vorl: exchangers differ from the answer's for N=" + std::to_string(n);
    if (!same(exchangers_ldns(a))) return "ldns: exchangers differ from the answer's for N=" + std::to_string(n);
    return {};
}

const std::string &check_all() {
    static const std::string error = [] {
        for (int n : kCounts) {
            std::string e = check(n);
            if (!e.empty()) return e;
        }
        return std::string();
    }();
    return error;
}

bool ready(benchmark::State &state) {
    if (!check_all().empty()) state.SkipWithError(check_all().c_str());
    return check_all().empty();
}

// Seconds per call of lookup, the least of a few rounds.
template <typename Lookup>
double seconds_per_call(Lookup lookup) {
    constexpr int kRounds = 5, kCalls = 2000;
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(lookup());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCalls;
        if (r == 0 || s < best) best = s;
    }
    return best;
}

// per_exchanger: what each exchanger beyond the first adds, from answers
// of N and of 1 records timed by the clock after the row, in turns.
template <typename Lookup>
void set_counters(benchmark::State &state, int n, Lookup lookup) {
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
    if (n < 2) return;
    double with_n = 0, with_one = 0;
    for (int turn = 0; turn < 2; ++turn) {
        const double a = seconds_per_call([&] { return lookup(answer_for(n)); });
        const double b = seconds_per_call([&] { return lookup(answer_for(1)); });
        with_n = turn == 0 ? a : std::min(with_n, a);
        with_one = turn == 0 ? b : std::min(with_one, b);
    }
    state.counters["per_exchanger"] = (with_n - with_one) / (n - 1);
}

void BM_vorl(benchmark::State &state) {
    if (!ready(state)) return;
    const int n = static_cast<int>(state.range(0));
    use_ours();
    current = &answer_for(n);
    Hosts h;
    for (auto _ : state) {
        const int32_t found = lookup_ours(h);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(h.table[0]);
    }
    set_counters(state, n, [&](const Answer &a) {
        current = &a;
        return lookup_ours(h);
    });
}

void BM_ldns(benchmark::State &state) {
    if (!ready(state)) return;
    const int n = static_cast<int>(state.range(0));
    const Answer &a = answer_for(n);
    PeerHosts h;
    for (auto _ : state) {
        const int found = lookup_ldns(a, h);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(h.table[0]);
    }
    set_counters(state, n, [&](const Answer &x) { return lookup_ldns(x, h); });
}

void counts(benchmark::internal::Benchmark *b) {
    for (int n : kCounts) b->Arg(n);
    b->Complexity(benchmark::oN);
}

}  // namespace

BENCHMARK(BM_vorl)->Name("dns_mx/vorl")->Apply(counts);
BENCHMARK(BM_ldns)->Name("dns_mx/ldns")->Apply(counts);
