// line_service_bench.cc - the cost of a conversion service in the
// streaming converter beside the cost of its command alone.
//
// Input: a message of 16 text parts of 4 KiB each, analysed once
// (da_gmessage) for its descriptions.
//
// Ours, three runs on the same text:
//   Plain      da_line_init, da_line_convert to the end, da_line_end, no
//              service named;
//   Serviced   the same with the command service "/bin/true" on every part
//              (it writes no result, so each part comes back unchanged):
//              scratch directory and files, the part written out, the
//              command run, the part read back;
//   Command    the peer: /bin/true started (posix_spawn) and waited for,
//              once per part, with nothing else.
// The cost per serviced part besides the command is
// (Serviced - Plain) / 16 - Command / 16; the counter part_us gives each
// run per part in microseconds (wall-clock time: the command runs in
// another process; shown with the unit "s" the counter machinery adds).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_reader.h"
#include "vorl/config/conversion_match.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/line_convert.h"
#include "vorl/mime/lookaside.h"
#include "vorl/header/model.h"
#include "vorl/util/strings.h"

extern char **environ;

namespace {

constexpr int parts = 16;

const std::string &message() {
    static const std::string text = [] {
        std::string m = "Subject: serviced\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
        const std::string line(63, 'x');
        for (int p = 0; p < parts; ++p) {
            m += "--b\nContent-Type: text/plain; charset=us-ascii\n\n";
            for (int l = 0; l < 64; ++l) m += line + "\n";
        }
        return m + "--b--\n";
    }();
    return text;
}

void start() {
    static const bool started = (he_init_lookaside_caches(), da_init_lookaside_caches(), true);
    (void)started;
}

vstringl *cell(const char *text, int32_t kind) {
    vstringl *c = nullptr;
    new_vstringl_cache(&c);
    c->link = c->prev = nullptr;
    c->index = reinterpret_cast<void *>(static_cast<intptr_t>(kind));
    initstrings(&c->val, text);
    return c;
}

// The message's descriptions, with the service on every part or none.
da_describe *analyse(bool serviced) {
    start();
    bench_reader::Cursor c{message().data(), message().size()};
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    vstring empty;
    empty.length = 0;
    const rp_replyval s = da_gmessage(&first, &last, &digests, false, 256, true, 32, 80, nullptr, &empty, &empty,
                                      &empty, &empty, &empty, &empty, &empty, &empty, da_message_keep,
                                      da_multipart_keep, 0, 0, 0, 0, 0, 0, 0, &c, bench_reader::next_line, nullptr,
                                      nullptr, nullptr, 0);
    dispose_vstringl_list(&digests);
    if (s >= 128 && s != 139) {
        std::fprintf(stderr, "line_service_bench: da_gmessage gave %d\n", s);
        std::abort();
    }
    if (serviced)
        for (da_describe *d = first ? first->next : nullptr; d; d = d->next) {
            d->new_service_names = cell("bench", 0);
            d->new_service_commands = cell("/bin/true", 2);
        }
    return first;
}

int64_t convert(da_describe *describe) {
    bench_reader::Cursor c{message().data(), message().size()};
    auto ctx = std::make_unique<da_line_context>();
    vstring none;
    none.length = 0;
    da_line_init(ctx.get(), &c, nullptr, bench_reader::next_line, da_null_rewrite_header, mm_pumpvstring, nullptr,
                 nullptr, describe, describe ? describe->merge : nullptr, 0, 0, 0, 0, 0, &none, -1, false,
                 da_message_keep, da_multipart_keep, 0, 7, 0, da_format_mime, 0, 0, 0);
    int64_t written = 0;
    bigvstring line;
    rp_replyval s;
    da_flags flags = 0;
    while ((s = da_line_convert(ctx.get(), &c, bench_reader::next_line, da_null_rewrite_header, mm_pumpvstring,
                                &line, &flags)) < 128)
        written += line.length;
    da_line_end(ctx.get());
    if (s != 139) {
        std::fprintf(stderr, "line_service_bench: the conversion ended with %d\n", s);
        std::abort();
    }
    return written;
}

void run_conversion(benchmark::State &state, bool serviced) {
    da_describe *d = analyse(serviced);
    int64_t bytes = 0;
    for (auto _ : state) bytes += convert(d);
    da_dispose_describe_list(&d);
    state.SetBytesProcessed(bytes);
    state.counters["part_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * parts * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ConvertPlain_ours(benchmark::State &state) { run_conversion(state, false); }
void BM_ConvertServiced_ours(benchmark::State &state) { run_conversion(state, true); }

// ---- the command alone (peer) ----

void BM_CommandAlone_peer(benchmark::State &state) {
    char program[] = "/bin/true";
    char *argv[] = {program, nullptr};
    for (auto _ : state) {
        for (int p = 0; p < parts; ++p) {
            pid_t pid = 0;
            if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    state.counters["part_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * parts * 1e-6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ConvertPlain_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertServiced_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandAlone_peer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
