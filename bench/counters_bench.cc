// counters_bench.cc - the shared channel counters under eight processes
// at once, beside Boost.Interprocess and a floor of atomic adds.
//
// Every case forks eight processes that wait on a start flag in a shared
// page, run their events and report back through that page their event
// count, a sample of their own event latencies (every 64th event) and
// when their last event was done.  The parent times from raising the
// flag to the last of those (manual time, so the peers' rows pair with
// ours) and reports events per second and the sampled p99 latency.  The
// argument is the number of channels the events are spread over (1, 8, 64
// and 255: the cost of an event should stay flat as the tree grows).
//
//   update/vorl    log_counting_node, the node's lock and one counter
//                  update, as the message log's counting does, on
//                  the counters section log_init creates in a throwaway
//                  installation (removed with log_delete_sections at the
//                  end);
//   update/boost   a map keyed by the channel name in a Boost
//                  managed_shared_memory segment under one
//                  interprocess_mutex, one counter update per event;
//   update/atomic  a fetch_add on the channel's counter in a shared page:
//                  the ceiling;
//   pair/vorl      log_connection_info_new 'O' then 'C' (inbound, no log
//                  line written), which counts both on the channel's node
//                  and adds and deletes the connection in the association
//                  table;
//   pair/boost     the same connection inserted into and erased from a
//                  shared map under the mutex.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/map.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include "bench_process.h"
#include "os/fixed_paths.h"
#include "queue/connections_internal.h"
#include "queue/counters_internal.h"
#include "vorl/queue/counters.h"
#include "vorl/queue/log.h"
#include "vorl/util/strings.h"

namespace bip = boost::interprocess;

namespace {

constexpr int kProcesses = 8;
constexpr int kEvents = 40000;  // per process
constexpr int kSampleEvery = 64;
constexpr int kSamples = kEvents / kSampleEvery + 1;
constexpr int kMaxChannels = 255;

// The page the parent and its children share.
struct Control {
    std::atomic<int> ready;
    std::atomic<int> start;
    struct alignas(64) Padded {
        std::atomic<int64_t> value;
    };
    Padded atomic_counters[kMaxChannels];
    struct Report {
        int64_t events;
        int64_t finished_ns;  // when the last event was done
        int32_t samples;
        int32_t latency_ns[kSamples];
    } reports[kProcesses];
};

Control *control() {
    static Control *c = [] {
        void *p = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<Control *>(p);
    }();
    return c;
}

// The 33 bytes of channel i's name, blank-padded to 32.
using ChannelName = std::array<char, 33>;
ChannelName channel_name(int i) {
    ChannelName n;
    memset(n.data(), ' ', 32);
    n[32] = '\0';
    char text[16];
    const int len = snprintf(text, sizeof text, "tcp_%03d", i);
    memcpy(n.data(), text, static_cast<size_t>(len));
    return n;
}

// The throwaway installation: a tailor file naming the two key files, and
// both sections made by log_init.  Removed at exit.
struct Installation {
    std::string root;
    std::string error;
    Installation() {
        std::string templ = "/tmp/vorl-counters-bench-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        root = templ;
        mkdir((root + "/locks").c_str(), 0700);
        const std::string tailor = root + "/vorl_tailor";
        std::ofstream(tailor) << "VORL_LOG_INFO_KEY=" << root << "/locks/log_info\n"
                              << "VORL_ASSOC_INFO_KEY=" << root << "/locks/assoc_info\n"
                              << "VORL_PRIMARY_LOG=" << root << "/mail.log\n";
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
        int32_t err = 0;
        if (!log_init(TRUE, kMaxChannels + 1, &err)) error = "log_init failed, error " + std::to_string(err);
    }
    ~Installation() {
        int32_t stat1 = 0;
        log_delete_sections(&stat1);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

const Installation &installation() {
    static Installation inst;
    return inst;
}

// The Boost peer's segment: the channel map and the connection map, each
// under its own mutex.  Made once in the parent (the children inherit the
// mapping), removed at exit.
struct NameKey {
    char text[32];
    bool operator<(const NameKey &o) const { return memcmp(text, o.text, sizeof text) < 0; }
};
struct ConnectionKey {
    char text[64];
    bool operator<(const ConnectionKey &o) const { return memcmp(text, o.text, sizeof text) < 0; }
};
struct ConnectionValue {
    int32_t channel;
    char tstamp[40];
};
template <class K, class V>
using ShmMap = bip::map<K, V, std::less<K>,
                        bip::allocator<std::pair<const K, V>, bip::managed_shared_memory::segment_manager>>;
using ChannelMap = ShmMap<NameKey, int64_t>;
using ConnectionMap = ShmMap<ConnectionKey, ConnectionValue>;

struct BoostPeer {
    std::string name = "vorl-counters-bench-" + std::to_string(getpid());
    bip::managed_shared_memory segment;
    bip::interprocess_mutex *channel_mutex = nullptr;
    bip::interprocess_mutex *connection_mutex = nullptr;
    ChannelMap *channels = nullptr;
    ConnectionMap *connections = nullptr;
    BoostPeer() {
        bip::shared_memory_object::remove(name.c_str());
        segment = bip::managed_shared_memory(bip::create_only, name.c_str(), 4 << 20);
        channel_mutex = segment.construct<bip::interprocess_mutex>("channel_mutex")();
        connection_mutex = segment.construct<bip::interprocess_mutex>("connection_mutex")();
        channels = segment.construct<ChannelMap>("channels")(std::less<NameKey>(), segment.get_segment_manager());
        connections = segment.construct<ConnectionMap>("connections")(std::less<ConnectionKey>(),
                                                                        segment.get_segment_manager());
    }
    ~BoostPeer() { bip::shared_memory_object::remove(name.c_str()); }
};

BoostPeer &boost_peer() {
    static BoostPeer peer;
    return peer;
}

// The channel of process p's event j among c channels.
inline int channel_of(int p, int j, int c) { return (p * 7 + j) % c; }

// Runs the event on every process and reports the round to the state:
// manual time, events per second, the sampled p99 latency.  event(p, j)
// returns false when it failed (the round is then reported as an error).
void run_round(benchmark::State &state, const std::function<bool(int, int)> &event) {
    Control *c = control();
    if (c == nullptr) {
        state.SkipWithError("mmap failed");
        return;
    }
    std::vector<int32_t> all;
    bool failed = false;
    for (auto _ : state) {
        c->ready.store(0);
        c->start.store(0);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t pid = fork();
            if (pid == 0) {
                Control::Report &r = c->reports[p];
                r.events = 0;
                r.samples = 0;
                c->ready.fetch_add(1);
                while (c->start.load(std::memory_order_acquire) == 0) sched_yield();
                bool ok = true;
                for (int j = 0; j < kEvents && ok; ++j) {
                    if (j % kSampleEvery == 0) {
                        const int64_t t0 = bench_process::now_ns();
                        ok = event(p, j);
                        r.latency_ns[r.samples++] = static_cast<int32_t>(bench_process::now_ns() - t0);
                    } else {
                        ok = event(p, j);
                    }
                    r.events += ok ? 1 : 0;
                }
                r.finished_ns = bench_process::now_ns();
                _exit(ok ? 0 : 1);
            }
            if (pid > 0) children.push_back(pid);
        }
        while (c->ready.load() < static_cast<int>(children.size())) sched_yield();
        const int64_t t0 = bench_process::now_ns();
        c->start.store(1, std::memory_order_release);
        for (pid_t pid : children) {
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
        }
        int64_t t1 = t0;
        for (int p = 0; p < kProcesses; ++p) t1 = std::max(t1, c->reports[p].finished_ns);
        state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
        if (children.size() != kProcesses) failed = true;
        for (int p = 0; p < kProcesses; ++p)
            all.insert(all.end(), c->reports[p].latency_ns, c->reports[p].latency_ns + c->reports[p].samples);
    }
    if (failed) {
        state.SkipWithError("a process failed its events");
        return;
    }
    state.SetItemsProcessed(state.iterations() * kProcesses * kEvents);
    if (!all.empty()) {
        const size_t at = all.size() * 99 / 100;
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
        state.counters["p99_ns"] = all[at];
    }
}

std::vector<ChannelName> names(int channels) {
    std::vector<ChannelName> out;
    for (int i = 0; i < channels; ++i) out.push_back(channel_name(i));
    return out;
}

// A round of our side on the section of the installation: event(name, p,
// j) gets the channel name of process p's event j.
void run_vorl_round(benchmark::State &state, bool (*event)(const ChannelName &, int, int)) {
    if (!installation().error.empty()) {
        state.SkipWithError(installation().error.c_str());
        return;
    }
    const int channels = static_cast<int>(state.range(0));
    const std::vector<ChannelName> n = names(channels);
    run_round(state, [&](int p, int j) { return event(n[static_cast<size_t>(channel_of(p, j, channels))], p, j); });
}

// ---- one counter update per event ---------------------------------------

void update_vorl(benchmark::State &state) {
    run_vorl_round(state, [](const ChannelName &name, int, int) {
        log_channel_node *found = log_counting_node(name.data());
        if (found == nullptr) return false;
        log_channel_node &node = *found;
        if (!log_take_lock(&node.lock, true)) return false;
        log_count_add(&node.info.cstats.deliveredmessages, 1);
        log_release_lock(&node.lock);
        return true;
    });
}

void update_boost(benchmark::State &state) {
    BoostPeer &peer = boost_peer();
    const int channels = static_cast<int>(state.range(0));
    std::vector<NameKey> keys;
    for (const ChannelName &n : names(channels)) {
        NameKey k;
        memcpy(k.text, n.data(), sizeof k.text);
        keys.push_back(k);
    }
    run_round(state, [&](int p, int j) {
        const NameKey &k = keys[static_cast<size_t>(channel_of(p, j, channels))];
        bip::scoped_lock<bip::interprocess_mutex> hold(*peer.channel_mutex);
        auto it = peer.channels->find(k);
        if (it == peer.channels->end()) it = peer.channels->emplace(k, 0).first;
        it->second += 1;
        return true;
    });
}

void update_atomic(benchmark::State &state) {
    Control *c = control();
    const int channels = static_cast<int>(state.range(0));
    run_round(state, [&](int p, int j) {
        c->atomic_counters[channel_of(p, j, channels)].value.fetch_add(1, std::memory_order_relaxed);
        return true;
    });
}

// ---- an open and a close per event ---------------------------------------

// The transport information of process p's connection j.
void transport_of(int p, int j, char *out, size_t size) {
    snprintf(out, size, "TCP|192.0.2.1|25|198.51.%d.%d|%d", p, j % 250, 1024 + j);
}

void pair_vorl(benchmark::State &state) {
    run_vorl_round(state, [](const ChannelName &name, int p, int j) {
        char text[64];
        transport_of(p, j, text, sizeof text);
        vstring tinfo{}, empty{};
        initstrings(&tinfo, text);
        const char *chan = name.data();
        return log_connection_info_new('O', chan, FALSE, FALSE, &tinfo, &empty, nullptr, &empty, &empty) &&
               log_connection_info_new('C', chan, FALSE, FALSE, &tinfo, &empty, nullptr, &empty, &empty);
    });
}

void pair_boost(benchmark::State &state) {
    BoostPeer &peer = boost_peer();
    const int channels = static_cast<int>(state.range(0));
    run_round(state, [&](int p, int j) {
        ConnectionKey k{};
        transport_of(p, j, k.text, sizeof k.text);
        ConnectionValue v{};
        v.channel = channel_of(p, j, channels);
        {
            bip::scoped_lock<bip::interprocess_mutex> hold(*peer.connection_mutex);
            peer.connections->emplace(k, v);
        }
        bip::scoped_lock<bip::interprocess_mutex> hold(*peer.connection_mutex);
        return peer.connections->erase(k) == 1;
    });
}

void channel_args(benchmark::internal::Benchmark *b) {
    for (int c : {1, 8, 64, kMaxChannels}) b->Arg(c);
    b->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

// Registered by name, so each side is CASE/SIDE with the channel count
// after it.
const bool registered = [] {
    const std::pair<const char *, void (*)(benchmark::State &)> cases[] = {
        {"update/vorl", update_vorl}, {"update/boost", update_boost}, {"update/atomic", update_atomic},
        {"pair/vorl", pair_vorl},     {"pair/boost", pair_boost},
    };
    for (const auto &[name, fn] : cases) channel_args(benchmark::RegisterBenchmark(name, fn));
    return true;
}();

}  // namespace
