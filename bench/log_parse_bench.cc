// log_parse_bench.cc - message log prefixes read per second:
// log_parse_entry beside glibc's strptime ("%d-%b-%Y %H:%M:%S") with the
// hundredths read after it, on the same lines; once with the time stamp
// alone and once with the node and process fields behind it, which the
// strptime side then splits at the next blanks (without the quoting rules,
// so it does less than ours).

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_inputs.h"
#include "vorl/queue/log.h"
#include "vorl/queue/log_parse.h"

namespace {

const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const nodes[] = {"mx1", "relay-2.example.com", "gw", "store03.int.example.net"};

// A thousand format-1 lines as the writer makes them, with or without
// the node and process fields.
std::vector<std::string> make_lines(bool with_fields) {
    bench_inputs::Gen g(with_fields ? 41 : 14);
    std::vector<std::string> v;
    for (int i = 0; i < 1000; ++i) {
        char stamp[64];
        snprintf(stamp, sizeof stamp, "%02d-%s-%04d %02d:%02d:%02d.%02d ", g.in(1, 28), g.pick(months),
                 g.in(1990, 2060), g.in(0, 23), g.in(0, 59), g.in(0, 59), g.in(0, 99));
        std::string line = stamp;
        if (with_fields)
            line += std::string(g.pick(nodes)) + " " + std::to_string(g.in(100, 4000000)) + "." +
                    std::to_string(g.in(1, 64)) + "." + std::to_string(g.in(0, 100000)) + " ";
        line += "tcp_local    l            E 2 a@x.example rfc822;b@y.example b@y.example ";
        v.push_back(line);
    }
    return v;
}

const std::vector<std::string> &lines(bool with_fields) {
    static const std::vector<std::string> plain = make_lines(false), fields = make_lines(true);
    return with_fields ? fields : plain;
}

void run_vorl(benchmark::State &state, bool with_fields) {
    log_settings.log_node = with_fields ? TRUE : FALSE;
    log_settings.log_process = with_fields ? TRUE : FALSE;
    const auto &ls = lines(with_fields);
    int64_t sum = 0;
    for (auto _ : state)
        for (const auto &l : ls) {
            log_parse_data pd;
            if (log_parse_entry(l.data(), static_cast<int32_t>(l.size()), &pd, nullptr) == 1)
                sum += pd.timestamp.hundredths + pd.pid.offset;
        }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ls.size()));
}

// The end of a field that starts at p: the next blank or tab, or the end.
const char *field_end(const char *p) { return p + strcspn(p, " \t"); }

void run_strptime(benchmark::State &state, bool with_fields) {
    const auto &ls = lines(with_fields);
    int64_t sum = 0;
    for (auto _ : state)
        for (const auto &l : ls) {
            struct tm tm{};
            const char *p = strptime(l.c_str(), "%d-%b-%Y %H:%M:%S", &tm);
            if (p == nullptr) continue;
            int hundredths = 100;
            if (p[0] == '.' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9') {
                hundredths = (p[1] - '0') * 10 + (p[2] - '0');
                p += 3;
            }
            if (*p != ' ') continue;
            sum += tm.tm_sec + hundredths;
            if (with_fields) {
                const char *node = p + 1, *node_end = field_end(node);
                if (*node_end == '\0') continue;
                const char *pid = node_end + 1;
                sum += (node_end - node) + (field_end(pid) - pid);
            }
        }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ls.size()));
}

void BM_prefix_vorl(benchmark::State &state) { run_vorl(state, false); }
void BM_prefix_strptime(benchmark::State &state) { run_strptime(state, false); }
void BM_prefix_fields_vorl(benchmark::State &state) { run_vorl(state, true); }
void BM_prefix_fields_strptime(benchmark::State &state) { run_strptime(state, true); }

}  // namespace

BENCHMARK(BM_prefix_vorl)->Name("log_prefix/vorl");
BENCHMARK(BM_prefix_strptime)->Name("log_prefix/strptime");
BENCHMARK(BM_prefix_fields_vorl)->Name("log_prefix_node_process/vorl");
BENCHMARK(BM_prefix_fields_strptime)->Name("log_prefix_node_process/strptime");
