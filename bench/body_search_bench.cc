// body_search_bench.cc - the body word search beside GNU grep -F -i -c on
// the same text.
//
// Inputs, made once per size (1, 10 and 50 MiB): mail body text, lines of
// 5 to 14 words (an English word list, one word in ten capitalised, one
// line in 300 holding one of the searched words, a third of them the
// first, in some mix of case),
// written as records into 32 KiB chunks by da_write_line and, the same
// lines, into a file of a private directory under /tmp that is removed at
// exit.
//
// Cases (SIZE in MiB, WORDS 1, 10 or 100; real time):
//  - body_search/vorl/SIZE/WORDS: one search context with table 2 (ISO
//    8859-1) and the words, built once; each iteration starts the search
//    and counts every occurrence over the chunk list (search type 0).
//  - body_search/grep/SIZE/WORDS: `grep -F -i -c -e W1 ... FILE` in the C
//    locale (byte-wise case folding), from fork to waitpid, its output
//    read from a pipe (with its output on /dev/null grep stops at the
//    first match).  grep counts lines where we count occurrences; both
//    read every byte and look for every word.
// Bytes processed are the text bytes, so bytes_per_second stays flat
// across sizes when the cost is linear.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/mime/chunk.h"
#include "vorl/sieve/body_search.h"

#include "bench_process.h"

namespace {

const char *const kVocabulary[] = {
    "the",     "of",      "and",     "to",      "in",       "is",      "that",    "for",     "it",
    "as",      "was",     "with",    "be",      "by",       "on",      "not",     "he",      "this",
    "are",     "or",      "his",     "from",    "at",       "which",   "but",     "have",    "an",
    "they",    "you",     "were",    "their",   "one",      "all",     "we",      "can",     "her",
    "has",     "there",   "been",    "if",      "more",     "when",    "will",    "would",   "who",
    "so",      "no",      "meeting", "report",  "attached", "please",  "regards", "project", "schedule",
    "budget",  "review",  "message", "thanks",  "tomorrow", "office",  "update",  "question"};

// The searched words; the first 1, 10 or 100 are used.
std::vector<std::string> search_words() {
    std::vector<std::string> w = {"unsubscribe", "lottery", "invoice",  "password", "urgent",
                                  "viagra",      "winner",  "bitcoin",  "discount", "guarantee"};
    std::mt19937 rng(77);
    while (w.size() < 100) {
        std::string s(5 + rng() % 6, 'a');
        for (char &c : s) c = static_cast<char>('a' + rng() % 26);
        w.push_back(s);
    }
    return w;
}

struct chunk_list {
    da_chunk *first = nullptr, *last = nullptr;
    ~chunk_list() { da_dispose_chunk_list(&first); }
};

struct Input {
    std::string file;
    size_t bytes = 0;
    chunk_list chunks;
};

struct Workspace {
    std::string dir;
    std::map<int64_t, std::unique_ptr<Input>> inputs;
    Workspace() {
        char tmpl[] = "/tmp/body-search-bench-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    }
    ~Workspace() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

Workspace &workspace() {
    static Workspace w;
    return w;
}

const Input &input(int64_t mib) {
    auto &slot = workspace().inputs[mib];
    if (slot) return *slot;
    slot = std::make_unique<Input>();
    Input &in = *slot;
    in.file = workspace().dir + "/body-" + std::to_string(mib) + ".txt";
    std::ofstream out(in.file, std::ios::binary | std::ios::trunc);
    const std::vector<std::string> words = search_words();
    std::mt19937 rng(static_cast<unsigned>(mib));
    const size_t target = static_cast<size_t>(mib) << 20;
    const size_t nvocab = sizeof kVocabulary / sizeof kVocabulary[0];
    bigvstring line;
    while (in.bytes < target) {
        std::string l;
        const int n = 5 + static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) {
            std::string w = kVocabulary[rng() % nvocab];
            if (rng() % 10 == 0) w[0] = static_cast<char>(w[0] - 0x20);
            if (!l.empty()) l += ' ';
            l += w;
        }
        if (rng() % 300 == 0) {
            // One in three is the first word, so every case finds some.
            std::string w = words[rng() % 3 == 0 ? 0 : rng() % words.size()];
            for (char &c : w)
                if (rng() % 2) c = static_cast<char>(c - 0x20);
            l += " " + w;
        }
        line.length = static_cast<int32_t>(l.size());
        std::memcpy(line.body, l.data(), l.size());
        da_write_line(&in.chunks.first, &in.chunks.last, &line, 0);
        out << l << '\n';
        in.bytes += l.size() + 1;
    }
    return in;
}

// Runs grep with its output into a pipe (grep stops at the first match
// when its output is /dev/null) and reads the line count it prints; -1
// when it could not be run or failed.
int64_t run_grep(const std::string &path, const std::vector<std::string> &argv) {
    std::string out;
    const int status = bench_process::run_capture(path, argv, &out);
    if (status < 0 || status > 1) return -1;
    return std::strtoll(out.c_str(), nullptr, 10);
}

void BM_search_vorl(benchmark::State &state) {
    const Input &in = input(state.range(0));
    const std::vector<std::string> all = search_words();
    search_context *ctx = nullptr;
    if (mm_search_init(&ctx, 2, nullptr, 0) != 0) {
        state.SkipWithError("mm_search_init failed");
        return;
    }
    for (int64_t i = 0; i < state.range(1); ++i)
        mm_search_add_word(ctx, reinterpret_cast<const unsigned char *>(all[i].data()),
                           static_cast<int32_t>(all[i].size()));
    for (auto _ : state) {
        mm_search_start_chunk_search(ctx, 1);
        benchmark::DoNotOptimize(mm_search_chunk_list(ctx, in.chunks.first, 0));
    }
    int64_t found = 0;
    mm_search_get_occurrences_start(ctx);
    for (int64_t i = 0; i < state.range(1); ++i) {
        int32_t v = 0;
        mm_search_get_occurrences(ctx, &v);
        found += v;
    }
    state.counters["found"] = static_cast<double>(found);
    mm_search_dispose(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.bytes));
}

void BM_search_grep(benchmark::State &state) {
    const Input &in = input(state.range(0));
    const std::string grep = bench_process::find_program({"/usr/bin/grep", "/bin/grep"});
    if (grep.empty()) {
        state.SkipWithError("grep not installed");
        return;
    }
    const std::vector<std::string> all = search_words();
    std::vector<std::string> argv = {"grep", "-F", "-i", "-c"};
    for (int64_t i = 0; i < state.range(1); ++i) {
        argv.push_back("-e");
        argv.push_back(all[i]);
    }
    argv.push_back(in.file);
    setenv("LC_ALL", "C", 1);
    int64_t lines = 0;
    for (auto _ : state) {
        lines = run_grep(grep, argv);
        if (lines < 0) {
            state.SkipWithError("grep failed");
            return;
        }
    }
    state.counters["found"] = static_cast<double>(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.bytes));
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t mib : {1, 10, 50})
        for (int64_t words : {1, 10, 100}) b->Args({mib, words});
}

}  // namespace

BENCHMARK(BM_search_vorl)->Name("body_search/vorl")->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_grep)->Name("body_search/grep")->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
