// dates_bench.cc - RFC 822 date-times read per second: he_decode_datetime
// beside GMime's g_mime_utils_header_decode_date and glibc's strptime
// with timegm, on the same corpus of dates ("Wdy, dd Mon yyyy hh:mm:ss
// +hhmm", some with a zone comment), and on texts of growing length to
// show the cost stays linear.

#include <time.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include "vorl/header/dates.h"
#include "vorl/util/strings.h"

namespace {

// Built on the first call and kept for the life of the process, so the three benchmarks that
// compare decoders read the same 1000 texts.
const std::vector<std::string> &corpus() {
    static const std::vector<std::string> texts = [] {
        static const char *days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::mt19937 rng(19);
        std::vector<std::string> v;
        for (int i = 0; i < 1000; ++i) {
            char buf[96];
            // The remainder is 0 to 24, so zone runs from -12 to 12 whole hours.
            int zone = static_cast<int>(rng() % 25) - 12;
            // The sign is printed apart from the magnitude: zone -5 gives "-0500" and 0 gives
            // "+0000". Days stop at 28 so that the date exists in every month; the weekday is
            // drawn independently and need not match it.
            std::snprintf(buf, sizeof buf, "%s, %02u %s %u %02u:%02u:%02u %c%02d00%s", days[rng() % 7],
                          static_cast<unsigned>(1 + rng() % 28), months[rng() % 12],
                          static_cast<unsigned>(1970 + rng() % 60), static_cast<unsigned>(rng() % 24),
                          static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 60), zone < 0 ? '-' : '+',
                          zone < 0 ? -zone : zone, i % 4 == 0 ? " (UTC)" : "");
            v.push_back(buf);
        }
        return v;
    }();
    return texts;
}

// Converted once, before the timed loop starts, so copying into counted strings is not charged to
// the decoder.
std::vector<bigvstring> &big_corpus() {
    static std::vector<bigvstring> v = [] {
        std::vector<bigvstring> out(corpus().size());
        for (size_t i = 0; i < out.size(); ++i)
            biginitstring(&out[i], corpus()[i].data(), static_cast<int32_t>(corpus()[i].size()));
        return out;
    }();
    return v;
}

void BM_vorl_decode_datetime(benchmark::State &state) {
    auto &texts = big_corpus();
    int64_t ok = 0;
    for (auto _ : state)
        for (const auto &t : texts) {
            time_vector tv;
            ok += he_decode_datetime(&t, &tv);
        }
    benchmark::DoNotOptimize(ok);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

void BM_gmime_header_decode_date(benchmark::State &state) {
    // The library may enter this function several times while it settles the iteration count; the
    // static makes g_mime_init run once.
    static const bool initialised = (g_mime_init(), true);
    (void)initialised;
    const auto &texts = corpus();
    int64_t ok = 0;
    for (auto _ : state)
        for (const auto &t : texts) {
            GDateTime *dt = g_mime_utils_header_decode_date(t.c_str());
            // Null means the text was not parsed; otherwise the reference is ours, and releasing
            // it is part of the measured cost.
            if (dt) {
                ++ok;
                g_date_time_unref(dt);
            }
        }
    benchmark::DoNotOptimize(ok);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

void BM_glibc_strptime_timegm(benchmark::State &state) {
    const auto &texts = corpus();
    int64_t sum = 0;
    for (auto _ : state)
        for (const auto &t : texts) {
            struct tm tm{};
            // The format ends at %z, so a trailing " (UTC)" is left unread and the call still
            // succeeds.
            if (strptime(t.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm)) {
                // Read before timegm, which normalises tm and overwrites the offset. For 10:00
                // +0200, timegm counts 10:00 as UTC, and subtracting 7200 gives 08:00 UTC.
                long off = tm.tm_gmtoff;
                sum += timegm(&tm) - off;
            }
        }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

// One date followed by a comment of growing length.
void BM_vorl_decode_datetime_length(benchmark::State &state) {
    // Entry 1 has no zone comment of its own (only indexes divisible by 4 do), so the appended one
    // is the only comment.
    std::string text = corpus()[1] + " (" + std::string(static_cast<size_t>(state.range(0)), 'x') + ")";
    bigvstring b;
    biginitstring(&b, text.data(), static_cast<int32_t>(text.size()));
    for (auto _ : state) {
        time_vector tv;
        benchmark::DoNotOptimize(he_decode_datetime(&b, &tv));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_vorl_decode_datetime);
BENCHMARK(BM_gmime_header_decode_date);
BENCHMARK(BM_glibc_strptime_timegm);
// Runs lengths 64, 256, 1024, 4096 and 8000; with the date in front, the longest text still stays
// below 8,192 bytes.
BENCHMARK(BM_vorl_decode_datetime_length)->RangeMultiplier(4)->Range(64, 8000);
