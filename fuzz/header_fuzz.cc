// header_fuzz.cc - the two header readers on arbitrary bytes.
//
// The input's first byte says how many of the following bytes choose the
// piece lengths (its low three bits) and after how many lines the line
// reader's callback fails (its high four bits, 0 for never); the rest is
// the header text.  he_push_header takes the text in pieces of the chosen
// lengths, in turn, the last with a negative length; he_read_legal_header
// takes it line by line (cut at LF, a line longer than 8192 bytes in 8192
// pieces, as a line reader with a fixed buffer hands it on); then the text
// is pushed once more into the header the line reader built, which the
// push reader must continue.  After each parse the woven list and every
// type list are walked: each line once in each kind of list, the back
// links consistent, each line in the list of its type, the line counts
// within the readers' limit, every segment within its capacity.  Nothing
// may crash, loop, overrun or leak.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "vorl/build_config.h"
#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "fuzz_header_check.h"
#include "vorl/util/strings.h"

namespace {

using fuzz_header::check;
using fuzz_header::check_header;


struct LineFeed {
    const char *p;
    size_t n;
    size_t at = 0;
    int lines = 0;
    int fail_after;  // 0: never
    bool failed = false;
};

rp_replyval feed_line(void *context, bigvstring *line, da_flags *) {
    auto *f = static_cast<LineFeed *>(context);
    if (f->fail_after > 0 && f->lines == f->fail_after) {
        f->failed = true;
        return RP_NO;
    }
    if (f->at >= f->n) return RP_EOF;
    size_t end = f->at;
    while (end < f->n && end - f->at < BIGVSTRING_CAPACITY && f->p[end++] != '\n') {
    }
    biginitstring(line, f->p + f->at, static_cast<int32_t>(end - f->at));
    f->at = end;
    ++f->lines;
    return RP_OK;
}

// Pushes the text in pieces of the given lengths, in turn; returns the
// parse's line count.
int push(he_line_buffer **h, const char *p, size_t n, const uint8_t *lengths, size_t k) {
    he_state *st = nullptr;
    if (n == 0) he_push_header(&st, h, p, 0);
    fuzz_header::push_in_pieces(&st, h, p, n, lengths, k);
    check(st != nullptr);
    const int started = st->lines_started;
    free(st);
    return started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t k = data[0] & 7;
    if (k > size - 1) k = size - 1;
    const int fail_after = data[0] >> 4;
    const uint8_t *lengths = data + 1;
    const char *text = reinterpret_cast<const char *>(data + 1 + k);
    const size_t n = size - 1 - k;
    const size_t most = n + 2;  // a line needs a byte, and one empty line leads

    he_header h;
    he_init_header(h);
    const int started = push(h, text, n, lengths, k);
    check(started <= VORL_HEADER_MAX_LINES);
    check(check_header(h, most) == static_cast<size_t>(started));
    he_dispose_header(h);
    for (const he_line_buffer *slot : h) check(slot == nullptr);

    LineFeed feed{text, n, 0, 0, fail_after};
    const rp_replyval reply = he_read_legal_header(h, &feed, feed_line);
    check(reply == (feed.failed ? RP_NO : RP_OK));
    check(feed.lines <= VORL_HEADER_MAX_LINES);
    const size_t read = check_header(h, most);
    check(read <= static_cast<size_t>(feed.lines));
    he_check_header_for_8bit(h);

    // a second parse continues the header the first one built
    const int again = push(h, text, n, lengths, k);
    check(check_header(h, 2 * most) == read + static_cast<size_t>(again));
    he_dispose_header(h);
    return 0;
}
