// mode_bench.cc - the content-mode engine beside macutils and coreutils,
// one process against another on the same files.
//
// Inputs, made once per size (8 and 64 MiB) in a private directory under
// /tmp and removed at exit:
//  - a MacBinary file whose data fork is SIZE MiB and whose resource fork
//    is SIZE/64 MiB: pseudo-random bytes in which one piece in eight is a
//    run of 3 to 258 equal bytes (so the run-length coding has work);
//  - that file as BinHex text: conversion 9 of the engine, X-BINHEX
//    encoded by the core encoder; before the first run hexbin -s (which
//    checks every CRC) and our own way back must both give the forks of
//    the MacBinary file byte for byte, or the cases are skipped;
//  - SIZE MiB of text whose paragraphs are single long lines of 200 to
//    4,000 characters (words of 1 to 12 letters, sentences ending ". "),
//    an empty line between paragraphs.
//
// Cases (SIZE 8, 64; each timed from fork to waitpid, real time):
//  - mb_to_binhex/vorl/SIZE: a forked child reads the MacBinary file in
//    blocks of 8,192 bytes into mode_code (conversion 9), whose writer
//    hands every block to encode_bigvstring (X-BINHEX); the lines go out
//    with a line feed through a 64 KiB buffer to /dev/null.
//    mb_to_binhex/binhex/SIZE: `binhex FILE` (macutils), output to
//    /dev/null.
//  - binhex_to_mb/vorl/SIZE: a forked child reads the BinHex text, hands
//    it line by line to decode_bigvstring (X-BINHEX), whose decoded blocks
//    go to mode_code (conversion 8); the MacBinary output goes through a
//    64 KiB buffer to /dev/null.  binhex_to_mb/hexbin/SIZE: `hexbin -s
//    FILE`, MacBinary to standard output (/dev/null).
//  - format/vorl/SIZE: a forked child reads the text in blocks of 8,192
//    bytes into mode_code (conversion 21, RECORD to TEXT, width 80), the
//    lines to /dev/null as above.  format/fmt/SIZE: `fmt -w 80 FILE`
//    (coreutils), output to /dev/null.  The two break lines differently;
//    the work (every character placed, every line broken) is the same.
//
// Bytes processed are the fork bytes (format: the text bytes), so
// bytes_per_second stays flat across sizes when the cost is linear.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

#include "vorl/mime/mode.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

#include "bench_process.h"

namespace {

namespace fs = std::filesystem;
using bench_process::in_child;

constexpr size_t kMiB = size_t(1) << 20;

// ---------------------------------------------------------------- output

// Buffered writes to a descriptor.
struct FdOut {
    int fd = -1;
    size_t used = 0;
    bool ok = true;
    char buf[1 << 16];

    void flush() {
        for (size_t at = 0; at < used && ok;) {
            ssize_t n = write(fd, buf + at, used - at);
            ok = n > 0;
            at += ok ? size_t(n) : 0;
        }
        used = 0;
    }
    void put(const char *p, size_t n) {
        if (used + n > sizeof buf) flush();
        std::memcpy(buf + used, p, n);
        used += n;
    }
};

// Reads up to n bytes (fewer only at the end of the file).
size_t read_full(int fd, char *to, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, to + got, n - got);
        if (k <= 0) break;
        got += size_t(k);
    }
    return got;
}

off_t file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// One run of the engine: the record, the failure text, the output.
struct Run {
    mode_type mode;
    encdec_type rec;
    vstring reason;
    bigvstring block;
    FdOut out;
    rp_replyval result = 9;

    std::string failure(const char *what) const {
        return std::string(what) + ": " + std::to_string(result) + " " +
               std::string(reason.body, size_t(reason.length > 0 ? reason.length : 0));
    }
};

Run *fresh_run(int out_fd) {
    static Run *run = static_cast<Run *>(std::calloc(1, sizeof(Run)));
    mode_end(&run->mode);
    run->result = 9;
    run->reason.length = 0;
    run->out.fd = out_fd;
    run->out.used = 0;
    run->out.ok = true;
    return run;
}

rp_replyval put_block(void *c, const bigvstring *block, int32_t, boolean, vstring *) {
    static_cast<Run *>(c)->out.put(block->body, size_t(block->length));
    return RP_OK;
}

// Feeds the file in blocks of 8,192 bytes to mode_code with the writer.
bool feed_file(Run *run, int in_fd, mode_write_routine writer) {
    const off_t size = file_size(in_fd);
    off_t at = 0;
    do {
        size_t n = read_full(in_fd, run->block.body, BIGVSTRING_CAPACITY);
        run->block.length = int32_t(n);
        at += off_t(n);
        run->result = mode_code(&run->block, 0, at >= size || n == 0, run, writer, &run->mode, &run->reason);
        if (run->result >= 128) return false;
        if (n == 0) break;
    } while (at < size);
    return true;
}

// ---------------------------------------------------- the three pipelines

rp_replyval put_line(void *c, const bigvstring *line, da_flags) {
    FdOut &out = static_cast<Run *>(c)->out;
    out.put(line->body, size_t(line->length));
    out.put("\n", 1);
    return RP_OK;
}

rp_replyval to_encoder(void *c, const bigvstring *block, int32_t, boolean last, vstring *) {
    Run *run = static_cast<Run *>(c);
    return encode_bigvstring(block, FALSE, last, run, put_line, &run->rec);
}

// MacBinary file to BinHex text (conversion 9, then X-BINHEX); "" or what
// failed.
std::string macbinary_to_binhex(int in_fd, int out_fd) {
    Run *run = fresh_run(out_fd);
    if (mode_init(&run->mode, content_mode_macbinary, content_mode_binhex, 0, nullptr) != RP_OK)
        return "mode_init refused MACBINARY to BINHEX";
    encdec_init(&run->rec, TRUE, content_encoding_binhex, encdec_term_NONE, 0, nullptr);
    const bool ok = feed_file(run, in_fd, to_encoder);
    run->out.flush();
    mode_end(&run->mode);
    if (!ok) return run->failure("conversion 9");
    return run->out.ok ? "" : "write failed";
}

void to_engine(void *c, const bigvstring *decoded, int32_t) {
    Run *run = static_cast<Run *>(c);
    if (run->result < 128)
        run->result = mode_code(decoded, 0, FALSE, run, put_block, &run->mode, &run->reason);
}

void decode_line(Run *run, const char *line, size_t len) {
    run->block.length = int32_t(len > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : len);
    std::memcpy(run->block.body, line, size_t(run->block.length));
    decode_bigvstring(&run->block, FALSE, run, to_engine, &run->rec);
}

// BinHex text to a MacBinary file (X-BINHEX decoding, then conversion 8).
std::string binhex_to_macbinary(int in_fd, int out_fd) {
    Run *run = fresh_run(out_fd);
    if (mode_init(&run->mode, content_mode_binhex, content_mode_macbinary, 0, nullptr) != RP_OK)
        return "mode_init refused BINHEX to MACBINARY";
    encdec_init(&run->rec, FALSE, content_encoding_binhex, encdec_term_NONE, 0, nullptr);
    static char text[1 << 16];
    size_t kept = 0;  // the start of a line cut by the read
    for (;;) {
        const size_t n = read_full(in_fd, text + kept, sizeof text - kept), end = kept + n;
        size_t from = 0;
        while (const char *nl = static_cast<const char *>(std::memchr(text + from, '\n', end - from))) {
            decode_line(run, text + from, size_t(nl - (text + from)));
            from = size_t(nl - text) + 1;
        }
        if (n == 0 || end - from == sizeof text || run->result >= 128) {
            if (from < end) decode_line(run, text + from, end - from);
            if (n == 0 || run->result >= 128) break;
            from = end;
        }
        kept = end - from;
        std::memmove(text, text + from, kept);
    }
    run->block.length = 0;
    decode_bigvstring(&run->block, TRUE, run, to_engine, &run->rec);
    if (run->result < 128) run->result = mode_code(&run->block, 0, TRUE, run, put_block, &run->mode, &run->reason);
    run->out.flush();
    mode_end(&run->mode);
    if (run->result >= 128) return run->failure("conversion 8");
    return run->out.ok ? "" : "write failed";
}

// Text to filled paragraphs (conversion 21).
std::string format_text(int in_fd, int out_fd) {
    Run *run = fresh_run(out_fd);
    if (mode_init(&run->mode, content_mode_record, content_mode_text, 0, nullptr) != RP_OK)
        return "mode_init refused RECORD to TEXT";
    const bool ok = feed_file(run, in_fd, put_block);
    run->out.flush();
    mode_end(&run->mode);
    if (!ok) return run->failure("conversion 21");
    return run->out.ok ? "" : "write failed";
}

using Pipeline = std::string (*)(int in_fd, int out_fd);

// Runs a pipeline from one file to another ("/dev/null" for none).
std::string run_pipeline(Pipeline p, const std::string &in, const std::string &out) {
    int in_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string failed = in_fd < 0 || out_fd < 0 ? "cannot open " + in + " or " + out : p(in_fd, out_fd);
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    return failed;
}

struct ChildReport {
    int32_t ok = 0;
    char text[248] = {};
};

ChildReport child_pipeline(Pipeline p, const std::string &in) {
    ChildReport r;
    std::string failed = run_pipeline(p, in, "/dev/null");
    r.ok = failed.empty();
    std::snprintf(r.text, sizeof r.text, "%s", failed.c_str());
    return r;
}

// ------------------------------------------------------------- the inputs

void append_be(std::string &s, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s += char(v >> (8 * i));
}

// Pseudo-random bytes, one piece in eight a run of 3 to 258 equal bytes.
std::string fork_bytes(size_t n, unsigned seed) {
    std::mt19937_64 r(seed);
    std::string s;
    s.reserve(n + 300);
    while (s.size() < n) {
        uint64_t v = r();
        if (v % 8 == 0) {
            s.append(size_t(3 + (v >> 8) % 256), char(v >> 32));
        } else {
            for (int k = 0; k < 8; ++k) {
                uint64_t w = r();
                s.append(reinterpret_cast<const char *>(&w), 8);
            }
        }
    }
    s.resize(n);
    return s;
}

std::string pad128(size_t n) { return std::string((128 - n % 128) % 128, '\0'); }

std::string macbinary_header(size_t data, size_t rsrc) {
    std::string h(128, '\0');
    const std::string name = "bench fork";
    h[1] = char(name.size());
    std::memcpy(&h[2], name.data(), name.size());
    std::memcpy(&h[65], "BINAvorl", 8);
    std::string t;
    append_be(t, uint32_t(data), 4);
    append_be(t, uint32_t(rsrc), 4);
    append_be(t, 0xB0000001u, 4);
    append_be(t, 0xB0000002u, 4);
    std::memcpy(&h[83], t.data(), t.size());
    h[122] = h[123] = char(129);
    return h;
}

std::string paragraph_text(size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::string s;
    s.reserve(n + 5000);
    while (s.size() < n) {
        size_t para = 200 + r() % 3801, start = s.size();
        while (s.size() - start < para) {
            int letters = 1 + int(r() % 12);
            for (int k = 0; k < letters; ++k) s += char('a' + r() % 26);
            s += r() % 9 == 0 ? ". " : " ";
        }
        s.back() = '\n';
        s += '\n';
    }
    s.resize(n);
    s.back() = '\n';
    return s;
}

void spill(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const std::string &program(const char *name) {
    static std::map<std::string, std::string> found;
    std::string &p = found[name];
    if (p.empty()) p = bench_process::find_program({(std::string("/usr/bin/") + name).c_str(),
                                                    (std::string("/usr/local/bin/") + name).c_str()});
    return p;
}

// Runs path with argv, its standard output into the file out.
bool run_to_file(const std::string &path, const std::vector<std::string> &argv, const std::string &out) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0) _exit(126);
        dup2(fd, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Inputs {
    std::string dir, macbinary, binhex, text, error;
    int64_t fork_bytes = 0, text_bytes = 0;
    ~Inputs() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The forks of a MacBinary file (what follows the header), against the
// file we wrote.
std::string check_forks(const std::string &what, const std::string &made, const std::string &wanted) {
    if (made.size() < 128 || wanted.size() < 128) return what + " wrote no MacBinary header";
    if (made.compare(128, std::string::npos, wanted, 128, std::string::npos) != 0)
        return what + " gave other forks (" + std::to_string(made.size()) + " bytes for " +
               std::to_string(wanted.size()) + ")";
    return "";
}

std::string make_inputs(Inputs &in, size_t mib) {
    char templ[] = "/tmp/vorl-mode-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return "mkdtemp failed";
    in.dir = templ;
    in.macbinary = in.dir + "/fork.bin";
    in.binhex = in.dir + "/fork.hqx";
    in.text = in.dir + "/paragraphs.txt";
    {
        const size_t data = mib * kMiB, rsrc = data / 64;
        const std::string mb = macbinary_header(data, rsrc) + fork_bytes(data, unsigned(mib)) + pad128(data) +
                               fork_bytes(rsrc, unsigned(mib + 1)) + pad128(rsrc);
        spill(in.macbinary, mb);
        in.fork_bytes = int64_t(data + rsrc);
    }
    if (std::string e = run_pipeline(macbinary_to_binhex, in.macbinary, in.binhex); !e.empty()) return e;
    const std::string wanted = slurp(in.macbinary), back = in.dir + "/back.bin";
    if (std::string e = run_pipeline(binhex_to_macbinary, in.binhex, back); !e.empty()) return e;
    if (std::string e = check_forks("our way back", slurp(back), wanted); !e.empty()) return e;
    if (!program("hexbin").empty()) {
        if (!run_to_file(program("hexbin"), {"hexbin", "-s", in.binhex}, back)) return "hexbin -s refused our text";
        if (std::string e = check_forks("hexbin -s", slurp(back), wanted); !e.empty()) return e;
    }
    fs::remove(back);
    const std::string text = paragraph_text(mib * kMiB, unsigned(mib));
    spill(in.text, text);
    in.text_bytes = int64_t(text.size());
    return "";
}

const Inputs &inputs(int64_t mib) {
    static std::map<int64_t, std::unique_ptr<Inputs>> made;
    std::unique_ptr<Inputs> &in = made[mib];
    if (!in) {
        in = std::make_unique<Inputs>();
        in->error = make_inputs(*in, size_t(mib));
    }
    return *in;
}

// ------------------------------------------------------------- the cases

enum class Work { to_binhex, to_macbinary, format };

const std::string &input_of(const Inputs &in, Work w) {
    return w == Work::to_binhex ? in.macbinary : w == Work::to_macbinary ? in.binhex : in.text;
}

bool ready(benchmark::State &state, const Inputs &in) {
    if (!in.error.empty()) state.SkipWithError(in.error.c_str());
    return in.error.empty();
}

void set_bytes(benchmark::State &state, const Inputs &in, Work w) {
    state.SetBytesProcessed(state.iterations() * (w == Work::format ? in.text_bytes : in.fork_bytes));
}

void vorl_case(benchmark::State &state, Work w) {
    const Inputs &in = inputs(state.range(0));
    if (!ready(state, in)) return;
    const Pipeline p = w == Work::to_binhex ? macbinary_to_binhex
                       : w == Work::to_macbinary ? binhex_to_macbinary
                                                 : format_text;
    const std::string &file = input_of(in, w);
    for (auto _ : state) {
        ChildReport r;
        if (!in_child([&] { return child_pipeline(p, file); }, &r) || !r.ok) {
            state.SkipWithError((std::string("the child failed: ") + r.text).c_str());
            return;
        }
    }
    set_bytes(state, in, w);
}

void peer_case(benchmark::State &state, Work w, const char *name, std::vector<std::string> argv) {
    const Inputs &in = inputs(state.range(0));
    if (!ready(state, in)) return;
    const std::string &path = program(name);
    if (path.empty()) {
        state.SkipWithError((std::string(name) + " not installed (scripts/setup-packages)").c_str());
        return;
    }
    argv.push_back(input_of(in, w));
    for (auto _ : state) {
        if (!bench_process::run_quiet(path, argv)) {
            state.SkipWithError((std::string(name) + " failed").c_str());
            return;
        }
    }
    set_bytes(state, in, w);
}

void BM_to_binhex_vorl(benchmark::State &s) { vorl_case(s, Work::to_binhex); }
void BM_to_binhex_binhex(benchmark::State &s) { peer_case(s, Work::to_binhex, "binhex", {"binhex"}); }
void BM_to_macbinary_vorl(benchmark::State &s) { vorl_case(s, Work::to_macbinary); }
void BM_to_macbinary_hexbin(benchmark::State &s) { peer_case(s, Work::to_macbinary, "hexbin", {"hexbin", "-s"}); }
void BM_format_vorl(benchmark::State &s) { vorl_case(s, Work::format); }
void BM_format_fmt(benchmark::State &s) { peer_case(s, Work::format, "fmt", {"fmt", "-w", "80"}); }

}  // namespace

#define MODE_CASE(fn, name) BENCHMARK(fn)->Name(name)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)

MODE_CASE(BM_to_binhex_vorl, "mb_to_binhex/vorl");
MODE_CASE(BM_to_binhex_binhex, "mb_to_binhex/binhex");
MODE_CASE(BM_to_macbinary_vorl, "binhex_to_mb/vorl");
MODE_CASE(BM_to_macbinary_hexbin, "binhex_to_mb/hexbin");
MODE_CASE(BM_format_vorl, "format/vorl");
MODE_CASE(BM_format_fmt, "format/fmt");
