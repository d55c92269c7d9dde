// format_bench.cc - the bounded formatter against the C library's snprintf.
//
// format_logline: a typical log line (texts, a left-justified field, a
// decimal with width, a zero-padded hexadecimal) into a 256-byte buffer.
// format_short: a name=value pair.

#include <stdio.h>

#include <benchmark/benchmark.h>

#include "vorl/util/format.h"

namespace {

// Each case gives a shared loop a small lambda that unpacks the arguments for one formatter, so
// both sides of a pair run the same format, values and buffer size. The loops pass inputs and
// results through benchmark::DoNotOptimize to keep the formatting inside the timed region.
constexpr char kLogLine[] = "%s %-10s %5u %08x %s: %-24s %d %s (%u bytes)";
constexpr char kShort[] = "%s=%d";

// Members follow the order and types of kLogLine's nine conversions; change both together, since
// the variadic calls convert nothing to fit. The values exercise padding: 0x1a2b3c prints as
// 001a2b3c, and tcp_local gets one trailing space.
struct LogArgs {
    const char *stamp = "21-Dec-2024 13:31:02.51";
    const char *channel = "tcp_local";
    unsigned pid = 12345;
    unsigned id = 0x1a2b3c;
    const char *action = "enqueue";
    const char *address = "someone@example.com";
    int code = 250;
    const char *text = "2.0.0 OK";
    unsigned size = 48213;
};

// Format is a template parameter, so the lambda can be inlined and adds no indirect call to the
// timing.
template <class Format>
void run_logline(benchmark::State &state, Format format) {
    LogArgs a;
    // The line comes to 110 characters, so neither side truncates.
    char buf[256];
    for (auto _ : state) {
        // Makes the compiler treat the arguments as unknown in each pass, so the result can't be
        // precomputed.
        benchmark::DoNotOptimize(a);
        int n = format(buf, static_cast<int>(sizeof buf), kLogLine, a);
        benchmark::DoNotOptimize(n);
        // Without this the writes to buf could be dropped as unused.
        benchmark::DoNotOptimize(buf);
    }
}

template <class Format>
void run_short(benchmark::State &state, Format format) {
    const char *name = "port";
    int value = 25;
    // The output is port=25, seven characters, so call overhead weighs more here than in the log
    // line.
    char buf[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(value);
        int n = format(buf, static_cast<int>(sizeof buf), name, value);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_logline_vorl(benchmark::State &state) {
    run_logline(state, [](char *buf, int size, const char *fmt, const LogArgs &a) {
        return strprintf(buf, size, fmt, a.stamp, a.channel, a.pid, a.id, a.action, a.address,
                         a.code, a.text, a.size);
    });
}

void BM_logline_snprintf(benchmark::State &state) {
    run_logline(state, [](char *buf, int size, const char *fmt, const LogArgs &a) {
        return snprintf(buf, size, fmt, a.stamp, a.channel, a.pid, a.id, a.action, a.address,
                        a.code, a.text, a.size);
    });
}

void BM_short_vorl(benchmark::State &state) {
    run_short(state, [](char *buf, int size, const char *name, int value) {
        return strprintf(buf, size, kShort, name, value);
    });
}

void BM_short_snprintf(benchmark::State &state) {
    run_short(state, [](char *buf, int size, const char *name, int value) {
        return snprintf(buf, size, kShort, name, value);
    });
}

}  // namespace

// The part before the slash must match within a pair.
BENCHMARK(BM_logline_vorl)->Name("format_logline/vorl");
BENCHMARK(BM_logline_snprintf)->Name("format_logline/snprintf");
BENCHMARK(BM_short_vorl)->Name("format_short/vorl");
BENCHMARK(BM_short_snprintf)->Name("format_short/snprintf");
