// bytestream_bench.cc - reading the lines of a text whose lines end in LF,
// CR LF or a lone CR at random: the byte-stream channel's line readers
// (bs_bigrtxt with the largest piece, and bs_rtxt) against glibc's getline
// on a stdio stream of the same file (which splits at LF alone and so does
// less).  The file is 8 MiB of lines of 0 to 200 printable characters.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "vorl/api/bytestream.h"
#include "vorl/util/strings.h"

namespace {

// The first call builds the file and stores its path in a function-local static; later calls only
// return that path, so all the benchmarks read the same bytes.
const std::string &text_file() {
    static const std::string path = [] {
        char dir[] = "/tmp/bytestream_bench.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        const std::string p = std::string(dir) + "/mixed.txt";
        // The fixed seed gives the same text in each run, which keeps timings comparable between
        // runs.
        std::mt19937 rng(20261230);
        std::string text;
        const char *ends[] = {"\n", "\r\n", "\r"};
        // The size is checked only before a whole line is added, so the text can end up to 201
        // bytes past 8 MiB: 8388607 + 200 + 2 = 8388809.
        while (text.size() < (8u << 20)) {
            const size_t len = rng() % 201;
            // The range is 32 to 126, so a line's body never holds a CR or LF of its own.
            for (size_t i = 0; i < len; ++i) text += static_cast<char>(' ' + rng() % 95);
            // A lone CR followed by an empty line ending in LF reads as one CR LF, so a reader may
            // count fewer lines than were added here.
            text += ends[rng() % 3];
        }
        FILE *f = fopen(p.c_str(), "wb");
        if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
        fclose(f);
        // Static because the exit handler captures nothing and dir is gone by then; built before
        // atexit is called, so it is destroyed only after the handler has run.
        static const std::string keep_dir = dir;
        atexit([] {
            unlink((keep_dir + "/mixed.txt").c_str());
            rmdir(keep_dir.c_str());
        });
        bs_access(nullptr, 0);
        return p;
    }();
    return path;
}

int64_t file_size() {
    FILE *f = fopen(text_file().c_str(), "rb");
    fseek(f, 0, SEEK_END);
    const int64_t n = ftell(f);
    fclose(f);
    return n;
}

void BM_lines_big(benchmark::State &state) {
    vstring name;
    initstrings(&name, text_file().c_str());
    static bigvstring line;
    for (auto _ : state) {
        int32_t ch = 0;
        if (bs_open_read(&ch, &name, bs_term_LF, 0) != 1) state.SkipWithError("open failed");
        int64_t lines = 0;
        int32_t more = 0;
        while (bs_bigrtxt(ch, &line, BS_READ_SIZE, &more) == 1) ++lines;
        benchmark::DoNotOptimize(lines);
        bs_close_read(&ch, 0);
    }
    state.SetBytesProcessed(state.iterations() * file_size());
}

void BM_lines_short(benchmark::State &state) {
    vstring name;
    initstrings(&name, text_file().c_str());
    for (auto _ : state) {
        // Each iteration opens the file afresh to start at its first byte, so opening and closing
        // are timed too.
        int32_t ch = 0;
        if (bs_open_read(&ch, &name, bs_term_LF, 0) != 1) state.SkipWithError("open failed");
        int64_t lines = 0;
        vstring line;
        while (bs_rtxt(ch, &line) == 1) ++lines;
        benchmark::DoNotOptimize(lines);
        bs_close_read(&ch, 0);
    }
    state.SetBytesProcessed(state.iterations() * file_size());
}

void BM_lines_getline(benchmark::State &state) {
    // getline allocates and grows this buffer, which is kept across iterations and freed once
    // after the loop.
    char *buf = nullptr;
    size_t cap = 0;
    for (auto _ : state) {
        FILE *f = fopen(text_file().c_str(), "rb");
        if (f == nullptr) state.SkipWithError("open failed");
        int64_t lines = 0;
        while (getline(&buf, &cap, f) >= 0) ++lines;
        benchmark::DoNotOptimize(lines);
        fclose(f);
    }
    free(buf);
    state.SetBytesProcessed(state.iterations() * file_size());
}

}  // namespace

BENCHMARK(BM_lines_big)->Name("line_reading/vorl")->Unit(benchmark::kMillisecond);
// The same getline routine is registered under both name prefixes, giving each reader its own
// baseline.
BENCHMARK(BM_lines_getline)->Name("line_reading/getline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lines_short)->Name("short_line_reading/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lines_getline)->Name("short_line_reading/getline")->Unit(benchmark::kMillisecond);
