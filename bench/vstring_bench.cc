// vstring_bench.cc - counted-string appends and the 8-kilobyte node free list.
//
// catvstring/*: short pieces (3 to 12 characters) appended into an empty
// 252-character string until it is full, the last piece cut; the peers do
// the same work with memcpy on a counted buffer and with std::string::append
// into a string whose room is reserved once.
// bigvstringl_cache/*: one thread, then 8 threads, each taking four
// bigvstringl nodes and giving them back, through the free list (POSIX
// mutexes plugged into the mutex layer) and through glibc malloc and free
// of the same size.

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>

#include <benchmark/benchmark.h>

#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kCapacity = 252;
constexpr std::array<int, 8> kPieceLengths = {7, 3, 12, 5, 9, 4, 11, 6};

struct Pieces {
    std::array<vstring, kPieceLengths.size()> strings;
    Pieces() {
        for (size_t i = 0; i < strings.size(); ++i) {
            std::string text(static_cast<size_t>(kPieceLengths[i]), static_cast<char>('a' + i));
            initstring(&strings[i], text.data(), static_cast<int32_t>(text.size()));
        }
    }
};
const Pieces pieces;

void catvstring_vorl(benchmark::State &state) {
    vstring st;
    for (auto _ : state) {
        st.length = 0;
        for (size_t i = 0; st.length < kCapacity; i = (i + 1) % pieces.strings.size())
            catvstring(&st, &pieces.strings[i]);
        benchmark::DoNotOptimize(st);
    }
}

void catvstring_memcpy(benchmark::State &state) {
    char body[kCapacity + 2];
    for (auto _ : state) {
        int32_t length = 0;
        for (size_t i = 0; length < kCapacity; i = (i + 1) % pieces.strings.size()) {
            const vstring &piece = pieces.strings[i];
            int32_t n = std::min(piece.length, kCapacity - length);
            memcpy(body + length, piece.body, static_cast<size_t>(n));
            length += n;
        }
        benchmark::DoNotOptimize(body);
        benchmark::DoNotOptimize(length);
    }
}

void catvstring_string_append(benchmark::State &state) {
    std::string st;
    st.reserve(kCapacity);
    for (auto _ : state) {
        st.clear();
        for (size_t i = 0; st.size() < kCapacity; i = (i + 1) % pieces.strings.size()) {
            const vstring &piece = pieces.strings[i];
            st.append(piece.body, std::min<size_t>(static_cast<size_t>(piece.length), kCapacity - st.size()));
        }
        benchmark::DoNotOptimize(st.data());
    }
}

BENCHMARK(catvstring_vorl)->Name("catvstring/vorl");
BENCHMARK(catvstring_memcpy)->Name("catvstring/memcpy");
BENCHMARK(catvstring_string_append)->Name("catvstring/string_append");

// POSIX mutexes plugged in once, before any benchmark thread starts.
pthread_mutex_t *platform(OS_MUTEX *m) { return reinterpret_cast<pthread_mutex_t *>(m->platform); }
struct PlugMutexes {
    PlugMutexes() {
        os_environment.create_mutex = [](OS_MUTEX *m) { pthread_mutex_init(platform(m), nullptr); };
        os_environment.lock_mutex = [](OS_MUTEX *m) { return pthread_mutex_lock(platform(m)); };
        os_environment.unlock_mutex = [](OS_MUTEX *m) { return pthread_mutex_unlock(platform(m)); };
        os_environment.delete_mutex = [](OS_MUTEX *m) { pthread_mutex_destroy(platform(m)); };
        init_lookaside_caches();
    }
};
const PlugMutexes plugged;

constexpr int kNodesPerRound = 4;

void bigvstringl_cache_vorl(benchmark::State &state) {
    bigvstringl *nodes[kNodesPerRound];
    for (auto _ : state) {
        for (bigvstringl *&node : nodes) {
            new_bigvstringl_cache(&node);
            node->val.length = 0;
        }
        benchmark::DoNotOptimize(nodes);
        for (bigvstringl *&node : nodes) dispose_bigvstringl_cache(&node);
    }
}

void bigvstringl_cache_malloc(benchmark::State &state) {
    bigvstringl *nodes[kNodesPerRound];
    for (auto _ : state) {
        for (bigvstringl *&node : nodes) {
            node = static_cast<bigvstringl *>(malloc(sizeof(bigvstringl)));
            node->val.length = 0;
        }
        benchmark::DoNotOptimize(nodes);
        for (bigvstringl *&node : nodes) free(node);
    }
}

BENCHMARK(bigvstringl_cache_vorl)->Name("bigvstringl_cache/vorl")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(bigvstringl_cache_malloc)->Name("bigvstringl_cache/malloc")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
