// Fuzz target: the MIME walk over random bytes under random settings, as
// lines or as raw bytes, driven through the calling protocol, with the
// in-body scan of the older attachment conventions on or off.  The
// dictionary beside this file holds the words of those conventions; the
// seeds in mime_walk_fuzz.seeds/ are one message per convention, and
// lines longer than the line buffer.  Markers in the input stand for long
// runs of a byte, and an input that is a body gets a message built around
// it (fuzz_long_body.h).  Checks that the walk ends, that da_up calls
// balance the entered parts, that the source is not read again after its
// end, that a built body's lines come out whole, by lines and as raw
// pieces, and the part after it too, and (under the sanitizers) that
// da_end frees everything.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <string>

#include "fuzz_lines.h"
#include "fuzz_long_body.h"
#include "fuzz_pieces.h"
#include "vorl/mime/lookaside.h"
#include "vorl/mime/walk.h"

namespace {

using vorl::fuzz::line_source;
using vorl::fuzz::read_line;

struct driver {
    da_context *ctx;
    line_source *src;
    long budget;
    void step() {
        if (--budget < 0) std::abort();  // the walk does not end
    }
    void part(da_part kind, int depth) {
        if (kind == da_part_monolithic) {
            bigvstring line;
            da_flags f;
            while (da_rtxt(ctx, &line, &f, src, read_line) < 128) step();
        } else {
            for (;;) {
                step();
                da_part k;
                rp_replyval s = da_down(ctx, src, read_line, &k);
                if (s != 9) break;
                part(k, depth + 1);
            }
        }
        rp_replyval u = da_up(ctx, src, read_line);
        if (u != 9 && u != 201 && u != 139) std::abort();
    }
};

// A leaf's lines, joined.
std::string leaf_text(da_context *ctx, line_source *src) {
    std::string text;
    bigvstring line;
    da_flags f;
    while (da_rtxt(ctx, &line, &f, src, read_line) < 128) vorl::fuzz::join_line(&text, line.body, line.length, f);
    return text;
}

// A built message, read by lines or as raw pieces of the size byte c picks.
void walk_built(const vorl::fuzz::built_message &m, uint8_t c) {
    using vorl::fuzz::check;
    const auto *bytes = reinterpret_cast<const uint8_t *>(m.text.data());
    line_source src{bytes, m.text.size()};
    da_context *ctx = nullptr;
    da_init(&ctx, nullptr, FALSE, 0);
    if (c & 1) {
        da_binary_input(ctx);
        ctx->lf_enough = TRUE;
        src.piece = 1 + (c >> 1) * 97;
    }
    da_part kind;
    check(da_down(ctx, &src, read_line, &kind) == 9 && kind != da_part_monolithic);
    check(da_down(ctx, &src, read_line, &kind) == 9);
    check(leaf_text(ctx, &src) == vorl::fuzz::walk_lines(m));  // a byte of the body lost or added
    check(da_up(ctx, &src, read_line) == 9);
    check(da_down(ctx, &src, read_line, &kind) == 9);
    check(leaf_text(ctx, &src) == "after\n");  // the boundary after the body missed
    check(da_up(ctx, &src, read_line) == 9);
    check(da_down(ctx, &src, read_line, &kind) == 139);
    da_end(&ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t raw_size) {
    vorl::fuzz::start_caches();
    if (raw_size < 5) return 0;
    const std::string input = vorl::fuzz::expand_markers(raw, raw_size);
    const auto *data = reinterpret_cast<const uint8_t *>(input.data());
    const size_t size = input.size();
    uint8_t a = data[0], b = data[1], c = data[2], d = data[3], e = data[4];
    const vorl::fuzz::built_message built = vorl::fuzz::build_message(input.substr(5));
    if (built.encoding) walk_built(built, c);
    line_source src{data + 5, size - 5};
    da_context *ctx = nullptr;
    da_init(&ctx, nullptr, a & 1, 0);
    ctx->message_handling = static_cast<da_message_handling>((a >> 1) % 5);
    ctx->multipart_handling = static_cast<da_multipart_handling>((a >> 4) & 1);
    ctx->do_security = (a >> 5) & 1;
    ctx->do_double = (a >> 6) & 1;
    ctx->do_message_headers = (a >> 7) & 1;
    if (b & 1) {
        da_binary_input(ctx);
        src.piece = 1 + (c % 64) * (c % 4 == 0 ? 128 : 1);
        ctx->lf_enough = (b >> 1) & 1;
        ctx->cr_enough = (b >> 2) & 1;
    }
    if (b & 8) ctx->max_parts = 1 + d % 8;
    if (b & 16) ctx->max_levels = 1 + (d >> 3) % 8;
    ctx->interpret_encoding = (e & 1) ? 7 : (b >> 5) & 7;
    ctx->brindle = (e & 2) ? 1 : (e & 4) ? -1 : 0;
    ctx->suppress_cdisp = (e >> 3) % 3;
    driver drv{ctx, &src, 100000 + 64 * static_cast<long>(size)};
    da_part kind;
    if (da_down(ctx, &src, read_line, &kind) == 9) drv.part(kind, 1);
    da_end(&ctx);
    return 0;
}
