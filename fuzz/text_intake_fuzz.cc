// text_intake_fuzz.cc - message text on site-a cut at random points into
// mmc_wtxt and mmc_bigwtxt calls (and an mmc_wall reader for a part), then
// read back: no crash, and the body comes back as it went in.
//
// site-a (tests/support/site_a.h) is laid out once and the library started
// on it; one submission context serves every input: mmc_winit from the l
// channel, the text, the end of the text as the end of a submission
// makes it, the reading, then mmc_wkill.  The scratch file of the context
// is kept from input to input, as it is between messages.
//
// Input: two control bytes, then the text.
//  byte 0: the whole input is the message (1; else a fixed header line and
//    an empty line come first, and the input is the body), strict header
//    termination (2), BLOCK_SIZE 1 (4, else 1024), MAX_INTERNAL_BLOCKS 0
//    (8), 30 (16) or 1000 (neither), the last part of the text through
//    mmc_wall (32), small size limits (64), debug output at level 8 into
//    /dev/null (128);
//  byte 1: the seed of the cut points (127), long lines (128: each "~"
//    stands for 1000 copies of the byte before it, so short inputs reach
//    the line and record lengths).
//
// After the text: mmc_read_line and mmc_get_line give the same text, and
// reading counts what intake counted (bytes and blocks as one total, and
// lines); nothing failed.  With the fixed header and no limits, the body
// read back, its pieces joined and a line feed after each complete line,
// is the input less NUL and CR with a final line feed (and with a line
// feed after each line the reader of mmc_wall calls complete), and its
// size is that text with CR LF line ends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_site_engine.h"
#include "fuzz_text_reader.h"
#include "enqueue/text_internal.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/address/channel.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

using vorl::fuzz::feed_pieces;
using vorl::fuzz::read_text;
using vorl::fuzz::Reader;
using vorl::fuzz::reader_text;
using vorl::fuzz::without_nul_cr;

namespace {

constexpr char kHeader[] = "Subject: fuzz\n\n";

std::string root;
mm_context *context = nullptr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "text_intake_fuzz: %s\n", what);
    abort();
}

bool start() {
    static const bool ok = [] {
        if (!vorl::fuzz::start_site_engine("text_intake_fuzz", {}, false, &root)) return false;
        if (!vorl::fuzz::open_site_context(&context, &root)) return false;
        return true;
    }();
    return ok;
}


struct Lines {
    std::string joined;
    size_t pieces = 0;
};

template <class Next>
Lines read_back(mm_context *c, Next next) {
    Lines out;
    check(mmc_reset_line(c) == RP_OK, "mmc_reset_line did not answer 9");
    std::string text;
    da_flags flags = 0;
    while (next(&text, &flags)) {
        check(text.size() <= BIGVSTRING_CAPACITY, "a line beyond a bigvstring");
        out.joined += text;
        if (flags == 0) out.joined += '\n';
        ++out.pieces;
    }
    return out;
}

int64_t total(const mm_size_record &s) {
    const int32_t bs = mm_master_table->block_size;
    return int64_t{s.blocks} * (bs > 1 ? bs : 1) + s.bytes;
}

void run(mm_context *c, uint8_t control, std::string_view input, std::mt19937 &rng) {
    const bool whole = control & 1;
    const bool limits = control & 64;
    mm_channel *l = mm_lookup_channel("l");
    check(l != nullptr, "no channel l");
    l->headerstrictness = (control & 2) ? 0 : MM_RELAX_HEADER_TERMINATION;
    if (limits) {
        c->mm_linelimit = 1 + static_cast<int32_t>(rng() % 50);
        c->mm_blocklimit = 1 + static_cast<int32_t>(rng() % 50);
    } else {
        c->mm_blocklimit = c->mm_linelimit = c->mm_disklimit = MM_NO_LIMIT_VALUE;
    }
    std::string text = whole ? std::string(input) : kHeader + std::string(input);
    // mmc_wall completes a line the piece calls left open, so it takes
    // over at a line's start.
    size_t wall_from = text.size();
    if (control & 32) {
        const size_t lf = text.find('\n', rng() % (text.size() + 1));
        if (lf != std::string::npos) wall_from = lf + 1;
    }
    (void)feed_pieces(c, std::string_view(text).substr(0, wall_from), rng);
    if (wall_from < text.size()) {
        Reader r{std::string_view(text).substr(wall_from)};
        check(mmc_wall(c, &r, read_text) == RP_OK, "mmc_wall did not answer 9");
    }
    vorl::enqueue::finish_text(c);
    check(!vorl::enqueue::mm_intake_failure(c), "intake failed");

    const Lines read = read_back(c, [&](std::string *t, da_flags *f) {
        bigvstring b;
        if (mmc_read_line(c, &b, f) != RP_OK) return false;
        t->assign(b.body, static_cast<size_t>(b.length));
        return true;
    });
    const mm_size_record read_size = c->mm_part_size;
    const Lines got = read_back(c, [&](std::string *t, da_flags *f) {
        bigvstring *b = nullptr;
        if (mmc_get_line(c, &b, f) != RP_OK) return false;
        t->assign(b->body, static_cast<size_t>(b->length));
        return true;
    });
    // Lines of the scratch file come in pieces of each reader's size.
    check(read.joined == got.joined, "mmc_read_line and mmc_get_line differ");
    check(total(read_size) == total(c->mm_message_size) && read_size.lines == c->mm_message_size.lines,
          "reading counted other sizes than intake");
    if (whole || c->mm_pastlimit) return;

    // The header is the fixed line and the empty line.
    const size_t body_at = sizeof kHeader - 1;
    std::string want = without_nul_cr(std::string_view(text).substr(body_at, wall_from - std::min(wall_from, body_at)));
    if (wall_from < text.size()) want += reader_text(text, wall_from, body_at);
    else if (!want.empty() && want.back() != '\n') want += '\n';
    if (control & 2) want.insert(0, "\n");
    check(read.joined == want, "the body read back is not the input less NUL and CR");
    int64_t bytes = 0;
    for (char ch : want) bytes += ch == '\n' ? 2 : 1;
    check(total(c->mm_message_size) == bytes, "the body's size is not that of its text");
}

// Each "~" becomes 1000 copies of the byte before it (at most 1 MB in all).
std::string stretched(std::string_view raw) {
    std::string t;
    for (char ch : raw) {
        if (ch == '~' && !t.empty() && t.size() < (1u << 20)) t.append(1000, t.back());
        else t += ch;
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!start()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || !start()) return 0;
    const uint8_t control = data[0];
    std::mt19937 rng(data[1] & 127);
    std::string_view raw(reinterpret_cast<const char *>(data + 2), size - 2);
    std::string input = (data[1] & 128) ? stretched(raw) : std::string(raw);
    mm_master_table->block_size = (control & 4) ? 1 : 1024;
    mm_master_table->max_internal_blocks = (control & 8) ? 0 : (control & 16) ? 30 : 1000;
    mm_context *c = context;
    char channel[33];
    snprintf(channel, sizeof channel, "%-32s", "l");
    vstring ret, envelope_id{};
    initstrings(&ret, "fuzz-sender@site-a.example");
    c->mm_context_debug = (control & 128) ? 8 : 0;
    if (mmc_winit(c, channel, &ret, &envelope_id) == RP_OK)
        run(c, control, input, rng);
    mmc_wkill(c);
    c->mm_context_debug = 0;
    return 0;
}
