// Fuzz target: rewriting a message part by part over random bytes, with a
// callback that copies, rewrites, skips or fails parts by the input's
// first bytes, under random limits and an injected writer failure; and
// the edit reader over the same lines with a random edit list.  Markers in
// the input stand for long runs of a byte, and an input that is a body
// gets a message built around it (fuzz_long_body.h), which is copied part
// by part.  Checks that the conversion ends, that the source is not read
// after its end, that a success is 9 or 138 and a writer's failure never a
// success, that a built body's lines reach the callback whole, and the
// part after it too, and (under the sanitizers) that everything is freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "fuzz_lines.h"
#include "fuzz_long_body.h"
#include "fuzz_pieces.h"
#include "vorl/header/writer.h"
#include "vorl/mime/convert.h"
#include "vorl/mime/lookaside.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::line_source;
using vorl::fuzz::read_line;

struct sink {
    long lines, fail_at, budget;
    uint8_t mode;
    int leaves;
    bool failed;
    std::vector<std::string> *bodies = nullptr;  // the lines of each part copied, joined
};

rp_replyval write_line(void *ctx, const bigvstring *line, da_flags) {
    auto *s = static_cast<sink *>(ctx);
    if (line->length < 0 || line->length > BIGVSTRING_CAPACITY) std::abort();
    if (--s->budget < 0) std::abort();  // the conversion does not end
    if (s->lines++ == s->fail_at) {
        s->failed = true;
        return 176;
    }
    return 9;
}

rp_replyval callback(da_context *ctx, he_line_buffer **part_header, he_line_buffer **, he_line_buffer **,
                     bigvstring *, bigvstring *, bigvstring *, bigvstring *, void *rcontext1,
                     he_read_line_routine reader, void *wcontext1, da_write_line_routine writer, void *mcontext1,
                     da_do_marker_routine marker, boolean, int32_t *number, vstring *reason, boolean *no_changes,
                     boolean) {
    auto *s = static_cast<sink *>(wcontext1);
    if (number[1] < 1 || number[1] > DA_CONVERT_MAX_DEPTH || number[2] != 1) std::abort();
    const int what = (s->mode >> (2 * (s->leaves++ % 4))) & 3;
    rp_replyval st = marker(mcontext1, wcontext1, writer);
    if (st >= 128) return st;
    switch (what) {
    case 0: return 136;
    case 1: {
        st = he_write_aligned_header(part_header, 80, 20, 0, nullptr, wcontext1, writer);
        bigvstring line;
        da_flags flags;
        if (s->bodies) s->bodies->emplace_back();
        while (st < 128 && (st = da_rtxt(ctx, &line, &flags, rcontext1, reader)) < 128) {
            if (s->bodies) vorl::fuzz::join_line(&s->bodies->back(), line.body, line.length, flags);
            st = writer(wcontext1, &line, flags);
        }
        *no_changes = FALSE;
        return st == 139 ? 9 : st;
    }
    case 2: return 9;  // the body is left for the driver to skip
    default: initstrings(reason, "no"); return 224;
    }
}

void weave(const uint8_t *data, size_t size, uint8_t seed) {
    vstringl *first = nullptr, *last = nullptr;
    for (int i = 0, n = seed % 8; i < n; ++i) {
        vstringl *cell = nullptr;
        new_vstringl_cache(&cell);
        cell->link = nullptr;
        cell->prev = last;
        const int line = (last ? static_cast<int>(reinterpret_cast<intptr_t>(last->index)) : 0) + (seed >> i) % 3;
        cell->index = reinterpret_cast<void *>(static_cast<intptr_t>(line));
        if ((seed + i) % 3 == 0)
            cell->val.length = -1;
        else
            initstrings(&cell->val, "inserted");
        (last ? last->link : first) = cell;
        last = cell;
    }
    line_source src{data, size};
    da_weave_context w;
    da_weave_init(&w, first, seed & 1);
    bigvstring line;
    da_flags flags;
    long budget = 2 * static_cast<long>(size) + 64;
    while (da_weave_convert(&w, &line, &flags, &src, read_line) < 128)
        if (--budget < 0) std::abort();
    if (seed & 1)
        dispose_vstringl_list(&w.line_list);
    else
        dispose_vstringl_list(&first);
}

// A built message copied part by part keeps every byte of its body.
void convert_built(const vorl::fuzz::built_message &m) {
    using vorl::fuzz::check;
    line_source src{reinterpret_cast<const uint8_t *>(m.text.data()), m.text.size()};
    std::vector<std::string> bodies;
    sink out{0, -1, 200000 + 512 * static_cast<long>(m.text.size()), 0x55, 0, false, &bodies};  // copy every part
    vstring reason;
    reason.length = 0;
    check(da_convert(0, 0, &src, read_line, &out, write_line, callback, &reason, FALSE) == 9);
    check(bodies.size() == 2);
    check(bodies[0] == vorl::fuzz::walk_lines(m));  // a byte of the body lost or added
    check(bodies[1] == "after\n");                  // the boundary after the body missed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t raw_size) {
    vorl::fuzz::start_caches();
    if (raw_size < 4) return 0;
    const std::string input = vorl::fuzz::expand_markers(raw, raw_size);
    const auto *data = reinterpret_cast<const uint8_t *>(input.data());
    const size_t size = input.size();
    const uint8_t a = data[0], b = data[1], c = data[2], d = data[3];
    const vorl::fuzz::built_message built = vorl::fuzz::build_message(input.substr(4));
    if (built.encoding) convert_built(built);
    line_source src{data + 4, size - 4};
    sink out{0, (b & 1) ? static_cast<long>(c) * 4 : -1, 200000 + 512 * static_cast<long>(size), a, 0, false};
    vstring reason;
    reason.length = 0;
    const int32_t levels = (d & 1) ? static_cast<int32_t>(d >> 4) * ((d & 2) ? -1 : 1) : 0;
    const int32_t parts = (d & 4) ? static_cast<int32_t>(c % 16) * ((d & 8) ? -1 : 1) : 0;
    const rp_replyval s = da_convert(levels, parts, &src, read_line, &out, write_line, callback, &reason, FALSE);
    if (out.failed && s < 128) std::abort();  // a writer failure reported as success
    if (s < 128 && s != 9 && s != 138) std::abort();
    weave(data + 4, size - 4, b);
    return 0;
}
