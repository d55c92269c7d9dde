// Fuzz target: message analysis over random messages with every
// combination of save flags, digest operation, message and multipart
// handling, limits, rotation and the filter, then disposal of the
// description and digest lists.  Markers in the input stand for long runs
// of a byte, and an input that is a body gets a message built around it
// (fuzz_long_body.h); the seeds in mime_analysis_fuzz.seeds/ hold such
// bodies.  Checks the list links, that every record has its type and
// counts within bounds, that the merge list is ascending and hangs on the
// first record only, that a built body's decoded text comes out whole with
// its longest written line measured, and the part after it too, and
// (under the sanitizers) that disposal frees everything exactly once.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <string>

#include "fuzz_lines.h"
#include "fuzz_long_body.h"
#include "fuzz_pieces.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/lookaside.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::line_source;
using vorl::fuzz::read_line;

void check(const da_describe *first, const da_describe *last) {
    const da_describe *prev = nullptr;
    for (const da_describe *d = first; d != nullptr; prev = d, d = d->next) {
        if (d->prev != prev) std::abort();
        if (d != first && d->merge != nullptr) std::abort();
        if (d->level_count < 0 || d->part_count < 1 || d->line_count < 0 || d->max_line_length < 0) std::abort();
        if (d->ctype.length < 0 || d->ctype.length > VSTRING_CAPACITY) std::abort();
        if (d->digest.length < 0 || d->digest.length > VSTRING_CAPACITY) std::abort();
    }
    if (prev != last) std::abort();
    if (first != nullptr)
        for (const da_merge *m = first->merge; m != nullptr && m->next != nullptr; m = m->next)
            if (m->down > m->next->down) std::abort();
}

// The analysis of a built message keeps every byte of its body.
void analyse_built(const vorl::fuzz::built_message &m) {
    using vorl::fuzz::check;
    line_source src{.data = reinterpret_cast<const uint8_t *>(m.text.data()), .size = m.text.size()};
    vstring empty;
    empty.length = 0;
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    const rp_replyval s = da_gmessage(&first, &last, &digests, TRUE, 0, TRUE, 0, 72, nullptr, &empty, &empty, &empty,
                                      &empty, &empty, &empty, &empty, &empty, da_message_keep, da_multipart_keep, 0, 0,
                                      0, 0, 0, 0, 0, &src, read_line, nullptr, nullptr, nullptr, 0);
    check(s == 9);
    const da_describe *body = first;  // the leaves only
    check(body != nullptr && body->next != nullptr && body->next->next == nullptr);
    check(vorl::fuzz::description_text(body) == vorl::fuzz::decoded_text(m));  // a byte of the body lost or added
    // The longest line as written (a quoted-printable part's last line
    // with the soft break the walk gives it).
    const size_t written = vorl::fuzz::longest_line(m.written + (m.encoding == 'q' ? "=" : ""));
    check(body->written_line_length == static_cast<int32_t>(written));
    check(vorl::fuzz::description_text(body->next) == "after\n");  // the boundary after the body missed
    da_dispose_describe_list(&first);
    dispose_vstringl_list(&digests);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t raw_size) {
    vorl::fuzz::start_caches();
    if (raw_size < 5) return 0;
    const std::string input = vorl::fuzz::expand_markers(raw, raw_size);
    const auto *data = reinterpret_cast<const uint8_t *>(input.data());
    const size_t size = input.size();
    const uint8_t a = data[0], b = data[1], c = data[2], e = data[3], f = data[4];
    const vorl::fuzz::built_message built = vorl::fuzz::build_message(input.substr(5));
    if (built.encoding) analyse_built(built);
    line_source src{.data = data + 5, .size = size - 5, .no_break = true};
    const int32_t save = (a & 63) | ((a & 64) ? 256 : 0);
    const int32_t digest = (b & 7) | ((b & 8) ? 32 : 0);
    const auto message_handling = static_cast<da_message_handling>((b >> 4) % 5);
    const auto multipart_handling = static_cast<da_multipart_handling>((b >> 7) & 1);
    const int32_t levels = (c & 15) - 8;
    const int32_t parts = ((c >> 4) & 15) - 8;
    const int32_t rotate = e & 1 ? 13 : 0;
    const int32_t filter = (e >> 1) & 1;
    const boolean chunks = (e >> 2) & 1;
    const boolean statistics = (e >> 3) & 1;
    const int32_t interpret = (e >> 4) & 7;
    const int32_t suppress = f % 3;
    vstring on, off;
    on.length = off.length = 0;
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    da_gmessage(&first, &last, &digests, chunks, save, statistics, digest, 72, nullptr, &on, &off, &on, &off, &on,
                &off, &on, &off, message_handling, multipart_handling, levels, parts, 0, rotate, filter, interpret,
                suppress, &src, read_line, nullptr, nullptr, nullptr, 0);
    check(first, last);
    if ((f & 8) && first != nullptr && (save & 33)) {
        da_redo_header_chunk(first, last, 60, nullptr, 1, &on, &off, &on, &off, &on, &off, &on, &off);
        check(first, last);
    }
    da_dispose_describe_list(&first);
    if (first != nullptr) std::abort();
    dispose_vstringl_list(&digests);
    return 0;
}
