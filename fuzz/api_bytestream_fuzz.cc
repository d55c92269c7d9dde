// api_bytestream_fuzz.cc - the line, record and binary readers of the
// byte-stream channels against a byte-at-a-time model, over every size of
// read the channel's refills may get.
//
// Input (read with vorl::fuzz::Bytes):
//   u8   bit 0: the data comes through a packet socket on the standard
//        input (channel name "-"), one read per packet, so that the
//        buffer's refills end wherever the packet sizes put them;
//        otherwise from a file (refills of 8192 bytes)
//   u16  a run of that many 'p' bytes (modulo 8300) leading the data,
//        which moves every boundary of the rest
//   u8   n, then n call bytes: bits 0-2 the call (rtxt, bigrtxt, rrec,
//        rbin, push, bigrtxt, rrec, rtxt), bits 3-7 its size from a table
//        of sizes around every limit; the calls are made in turn, again
//        and again (pushes on the first turn only), until a reader
//        reports the end (a reading call is added to a turn of pushes
//        alone)
//   u8   m, then m u16 packet sizes (1 to 8192; used in turn)
//   the rest: the data after the leading run
// Every result, every byte handed out, the line flag and the record length
// must be the model's; the calls must come to the end within a bound, and
// no fatal exit may happen.  Anything else aborts.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "util/vstring_impl.h"
#include "vorl/api/bytestream.h"

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "check failed: %s\n", what);
    abort();
}

const int32_t kSizes[32] = {0,   1,   2,   3,   4,   5,    7,    8,    16,   31,   64,   99,   100,  101,  127,   128,
                            251, 252, 253, 254, 255, 256,  511,  512,  1000, 4095, 4096, 8190, 8191, 8192, 8193, 70000};

// The readers as their rules say, one byte at a time.
struct model {
    std::string data;
    size_t pos = 0;
    bool pushed = false;
    std::string slot;

    struct line {
        int32_t result = 0;
        std::string text;
        int32_t more = 0;
    };

    void after_cr() {
        if (pos < data.size() && data[pos] == '\n') ++pos;
    }

    // cap: bytes kept; stop: a full line goes on in the next call.
    line take(size_t cap, bool stop) {
        line l;
        bool any = false;
        for (;;) {
            if (pos == data.size()) {
                l.result = any ? 1 : 0;
                return l;
            }
            if (stop && l.text.size() == cap) {
                const char b = data[pos];
                l.result = 1;
                if (b == '\n') {
                    ++pos;
                } else if (b == '\r') {
                    ++pos;
                    after_cr();
                } else {
                    l.more = 1;
                }
                return l;
            }
            const char b = data[pos++];
            l.result = 1;
            if (b == '\n') return l;
            if (b == '\r') {
                after_cr();
                return l;
            }
            any = true;
            if (l.text.size() < cap) l.text += b;
        }
    }

    line from_slot(size_t limit) {
        line l;
        l.result = 1;
        l.text = slot.substr(0, limit);
        slot.erase(0, l.text.size());
        l.more = slot.empty() ? 0 : 1;
        if (slot.empty()) pushed = false;
        return l;
    }
};

size_t read_limit(int32_t size) { return static_cast<size_t>(std::clamp<int32_t>(size, 1, BS_READ_SIZE)); }

// Sends the data as packets of the given sizes into a packet socket, as
// much as its buffer takes without waiting; the reading end replaces the
// standard input for the open.  The data not sent is cut off.  -1 when
// no socket can be had.
int packet_source(std::string &data, const std::vector<size_t> &sizes, int *saved_stdin) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return -1;
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    size_t at = 0, k = 0;
    while (at < data.size()) {
        const size_t n = std::min(sizes.empty() ? size_t{BS_READ_SIZE} : sizes[k++ % sizes.size()], data.size() - at);
        if (send(sv[1], data.data() + at, n, MSG_DONTWAIT) != static_cast<ssize_t>(n)) break;
        at += n;
    }
    data.resize(at);
    close(sv[1]);
    *saved_stdin = dup(0);
    dup2(sv[0], 0);
    close(sv[0]);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const std::string dir = vorl::fuzz::scratch_dir("api_bytestream_fuzz");
    static const bool prepared = [] {
        vorl::fuzz::private_tailor(dir, "");
        bs_access(nullptr, 0);
        return true;
    }();
    (void)prepared;

    vorl::fuzz::Bytes in(bytes, size);
    const bool packets = (in.u8() & 1) != 0;
    const size_t lead = in.u16() % 8300;
    const std::string calls = in.run(in.u8());
    std::vector<size_t> sizes;
    for (uint32_t m = in.u8(); m > 0; --m) sizes.push_back(in.u16() % BS_READ_SIZE + 1);
    model mdl;
    mdl.data = std::string(lead, 'p') + in.run(in.left());

    int32_t ch = 0;
    int saved_stdin = -1;
    vstring name;
    if (packets) {
        if (packet_source(mdl.data, sizes, &saved_stdin) != 0) return 0;
        vorl::cs_set_text(&name, "-");
    } else {
        const std::string path = dir + "data";
        check(vorl::fuzz::put_file(path, mdl.data), "data file written");
        vorl::cs_set_text(&name, path.c_str());
    }
    const int32_t opened = bs_open_read(&ch, &name, bs_term_LF, 0);
    if (saved_stdin >= 0) {
        dup2(saved_stdin, 0);
        close(saved_stdin);
    }
    check(opened == 1 && ch != 0, "the data opens");

    // A turn of calls that only pushes would never reach the end.
    std::string order = calls;
    if (std::all_of(order.begin(), order.end(), [](char c) { return (c & 7) == 4; })) order += '\0';
    // Each read takes a byte or a character of a pushed line, and each
    // turn reads once.
    const size_t bound = (mdl.data.size() + order.size() * 64 + 2) * order.size();
    size_t turn = 0;
    bool ended = false;
    for (size_t call = 0; !ended; ++call) {
        check(call < bound, "the readers come to the end");
        const uint8_t op = static_cast<uint8_t>(order[turn++ % order.size()]);
        const int32_t csize = kSizes[op >> 3];
        switch (op & 7) {
            case 0:
            case 7: {
                vstring line;
                const int32_t r = bs_rtxt(ch, &line);
                model::line want = mdl.pushed ? mdl.from_slot(VSTRING_CAPACITY) : mdl.take(VSTRING_CAPACITY, false);
                check(r == want.result, "bs_rtxt result");
                check(std::string(line.body, static_cast<size_t>(line.length)) == want.text, "bs_rtxt line");
                ended = r == 0;
                break;
            }
            case 1:
            case 5: {
                static bigvstring line;
                int32_t more = -1;
                const int32_t r = bs_bigrtxt(ch, &line, csize, &more);
                const size_t limit = read_limit(csize);
                model::line want = mdl.pushed ? mdl.from_slot(limit) : mdl.take(limit, true);
                check(r == want.result, "bs_bigrtxt result");
                check(std::string(line.body, static_cast<size_t>(line.length)) == want.text, "bs_bigrtxt line");
                check(more == want.more, "bs_bigrtxt line flag");
                ended = r == 0;
                break;
            }
            case 2:
            case 6: {
                std::vector<char> record(static_cast<size_t>(std::max(csize, 1)) + 16, '\x5a');
                int32_t length = -1;
                const int32_t r = bs_rrec(ch, 1, csize, record.data(), &length);
                model::line want = mdl.take(static_cast<size_t>(csize), false);
                check(r == want.result, "bs_rrec result");
                check(length == static_cast<int32_t>(want.text.size()), "bs_rrec length");
                check(std::string(record.data(), want.text.size()) == want.text, "bs_rrec record");
                for (size_t i = static_cast<size_t>(std::max(csize, 0)); i < record.size(); ++i)
                    check(record[i] == '\x5a', "bs_rrec stays within its bounds");
                ended = r == 0;
                break;
            }
            case 3: {
                static bigvstring block;
                const int32_t r = bs_rbin(ch, &block, csize);
                const size_t n = std::min(read_limit(csize), mdl.data.size() - mdl.pos);
                const std::string want = mdl.data.substr(mdl.pos, n);
                mdl.pos += n;
                check(r == (n > 0 ? 1 : 0), "bs_rbin result");
                check(std::string(block.body, static_cast<size_t>(block.length)) == want, "bs_rbin bytes");
                ended = r == 0;
                break;
            }
            default: {
                // Pushes on the first turn only: a push before every read
                // would never let the data end.
                if (turn > order.size()) break;
                const std::string text = "pushed " + std::to_string(call) + std::string(op >> 3, '+');
                vstring line;
                vorl::cs_set_bytes(&line, text.data(), static_cast<int32_t>(text.size()));
                bs_push(ch, &line);
                mdl.pushed = true;
                mdl.slot = text;
                break;
            }
        }
    }
    check(bs_close_read(&ch, 0) == 1 && ch == 0, "the channel closes");
    return 0;
}
