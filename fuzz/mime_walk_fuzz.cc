// Fuzz target: the MIME walk over random bytes under random settings, as
// lines or as raw bytes, driven through the calling protocol, with the
// in-body scan of the older attachment conventions on or off.  The
// dictionary beside this file holds the words of those conventions; the
// seeds in mime_walk_fuzz.seeds/ are one message per convention.  Checks
// that the walk ends, that da_up calls balance the entered parts, that
// the source is not read again after its end, and (under the sanitizers)
// that da_end frees everything.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_lines.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::start_caches();
    if (size < 5) return 0;
    uint8_t a = data[0], b = data[1], c = data[2], d = data[3], e = data[4];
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
