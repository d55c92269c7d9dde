// mm_text_intake.cc - taking the message text into a submission context.
//
// Three entry points feed text.  The piece calls (mmc_wtxt, mmc_bigwtxt)
// take text that may start or end anywhere in a line and assemble lines
// of at most 8190 characters in the context's mm_line_buffer, whose length
// persists between calls; NUL and CR are dropped, ESC and top-bit bytes
// noted, a period at a line's start clears bit value 4 of the delivery
// flags.  A full buffer goes on as a piece without line break.  mmc_wall
// pulls whole lines from the caller's reader instead.  All of them end in
// the line classifier, mmc_output_line, which decides whether a line still
// belongs to the header: header lines are counted and pushed into the
// header model of the temporary being written (a piece that continues an
// unfinished line gets one blank in front, so it joins as a folded
// continuation); the first other line ends the header, runs the fix-ups
// and becomes the first body line unless it is empty (with relaxed header
// termination, also a line of blanks only).  Body lines go to the store
// (mm_text_store.cc).
//
// Interface (vorl/enqueue/text.h): mmc_wtxt, mm_wtxt, mmc_bigwtxt,
// mm_bigwtxt, mmci_bigwtxt, mmc_wall, mm_wall, mmc_output_line,
// mm_output_line; (enqueue/text_internal.h) finish_text, end_header.
// Diagnostics: the store's; debug lines above 2 for each header line,
// above 0 at the start and end of mmc_wall.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "enqueue/context_internal.h"
#include "enqueue/text_internal.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/fixup.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/reader.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr char kNul = 0;
constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr char kEsc = 27;
// Bit value of mm_delivery_flags that says no line begins with a period.
constexpr int32_t kNoLeadingPeriod = 4;
// The longest line mmc_wall hands on, and the longest that still gets
// its line feed.
constexpr int32_t kReaderLineMax = 8192;

bool bad(rp_replyval value) { return (value & 0xff) >= 128; }

bool blank(char b) { return b == ' ' || b == '\t'; }

bool relaxed_termination(const mm_context *c) {
    const int32_t strictness =
        c->mm_source_channel != nullptr ? c->mm_source_channel->headerstrictness : MM_RELAX_HEADER_TERMINATION;
    return (strictness & MM_RELAX_HEADER_TERMINATION) != 0;
}

// One header line or piece: counted, kept while the header is within
// HEADER_LIMIT, and checked against the context's limits.
void header_line(mm_context *c, int32_t w, const char *bytes, int32_t length, da_flags flags) {
    const int32_t before = c->mm_in_place[w];
    c->mm_in_place[w] = flags == DA_FLAG_NO_LINE_BREAK ? MM_TEXT_HEADER_PIECE : MM_TEXT_HEADER;
    const bool fold = before == MM_TEXT_HEADER_PIECE && (length == 0 || !blank(bytes[0]));
    c->mm_header_size.bytes += length + (fold ? 1 : 0);
    c->mm_header_size.lines += 1;
    carry_blocks(&c->mm_header_size);
    mm_debug(c, 2, "mmc_output_line(0x%08lx) header line: %.*s\n", context_address(c), length, bytes);
    if (size_for_limits(c->mm_header_size) <= text_header_limit()) {
        // Pushed as a complete line: a piece is closed here, and the piece
        // after it arrives as a continuation.  The blank of a fold goes in
        // as a run of its own (the parser takes runs split anywhere); it
        // closes the line itself when nothing follows it.
        const bool ends_line = length > 0 && bytes[length - 1] == kLf;
        if (fold) he_push_header(&c->mm_push_state, c->mm_message_header[w], " ", length > 0 ? 1 : -1);
        if (length > 0 || !fold)
            he_push_header(&c->mm_push_state, c->mm_message_header[w], bytes, ends_line ? length : -length);
    }
    const int32_t size = size_for_limits(c->mm_header_size);
    if (size > c->mm_blocklimit || size > c->mm_disklimit || c->mm_header_size.lines > c->mm_linelimit)
        c->mm_pastlimit = TRUE;
}

// Notes ESC and top-bit bytes of a body line.
void note_body_bytes(mm_context *c, const char *bytes, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] == kEsc) c->mm_esc = TRUE;
        else if (static_cast<unsigned char>(bytes[i]) >= 0x80) c->mm_8bit = TRUE;
    }
}

// The header states of the classifier.
rp_replyval classify_header(mm_context *c, int32_t w, const char *bytes, int32_t length, da_flags flags) {
    int32_t n = length;
    if (relaxed_termination(c)) {
        if (n > 0 && bytes[n - 1] == kLf) --n;
        while (n > 0 && blank(bytes[n - 1])) --n;
    }
    const bool is_header = c->mm_in_place[w] == MM_TEXT_HEADER_PIECE || (n > 0 && blank(bytes[0])) ||
                           (n > 0 && std::memchr(bytes, ':', static_cast<size_t>(n)) != nullptr);
    if (is_header) {
        header_line(c, w, bytes, n, flags);
        return RP_OK;
    }
    end_header(c);
    if (n == 0) return RP_OK;
    // The line that ended the header is the first body line: what it holds
    // describes the body, though it was noted before the header's flags
    // were cleared.
    note_body_bytes(c, bytes, length);
    return mmc_output_line(c, bytes, length, flags);
}

// Hands the assembled line on as a piece or line and empties the buffer.
rp_replyval hand_on(mm_context *c, da_flags flags) {
    bigvstring &b = c->mm_line_buffer;
    const rp_replyval r = mmc_output_line(c, b.body, b.length, flags);
    b.length = 0;
    return r;
}

// NUL, CR, LF and ESC: the bytes a piece call treats one by one.
bool special(char b) {
    constexpr uint32_t kSpecial = (1u << kNul) | (1u << kCr) | (1u << kLf) | (1u << kEsc);
    const auto u = static_cast<unsigned char>(b);
    return u < 32 && ((kSpecial >> u) & 1u) != 0;
}

// The high bit of each byte below 32 in a word of eight bytes (none: 0).
uint64_t below_32(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    return (w - kOnes * 32) & ~w & (kOnes * 0x80);
}

// How many bytes from `from` on, at most `most`, are ordinary (no NUL,
// CR, LF or ESC); their top bits are or-ed into *high.  Words of eight
// bytes without a control byte pass whole.
int32_t ordinary_run(const char *from, int32_t most, uint64_t *high) {
    int32_t n = 0;
    while (n < most) {
        if (most - n >= 8) {
            uint64_t w;
            std::memcpy(&w, from + n, sizeof w);
            if (below_32(w) == 0) {
                *high |= w;
                n += 8;
                continue;
            }
        }
        if (special(from[n])) break;
        *high |= static_cast<unsigned char>(from[n++]);
    }
    return n;
}

// The piece calls: capacity is the text type's; the vstring form keeps a
// line feed that arrives at a full buffer as that line's end.  Bytes
// other than the special ones go into the line buffer a run at a time.
template <class Text>
rp_replyval take_piece(mm_context *c, const Text *text) {
    if (c == nullptr || text == nullptr || text->length <= 0) return RP_OK;
    constexpr bool small = std::is_same_v<Text, vstring>;
    const int32_t count = std::min<int32_t>(text->length, small ? VSTRING_CAPACITY : BIGVSTRING_CAPACITY);
    c->mm_line_buffer_flags = DA_FLAG_NO_LINE_BREAK;
    bigvstring &b = c->mm_line_buffer;
    if (b.length < 0 || b.length > MM_TEXT_LINE_MAX) b.length = 0;
    rp_replyval result = RP_OK;
    const char *bytes = text->body;
    for (int32_t i = 0; i < count;) {
        const char byte = bytes[i];
        if (b.length >= MM_TEXT_LINE_MAX && (!small || byte != kLf)) result = hand_on(c, DA_FLAG_NO_LINE_BREAK);
        if (special(byte)) {
            ++i;
            if (byte == kLf) {
                if (b.length < MM_TEXT_LINE_MAX) b.body[b.length++] = kLf;
                result = hand_on(c, 0);
            } else if (byte == kEsc) {
                c->mm_esc = TRUE;
                b.body[b.length++] = byte;
            }  // NUL and CR are dropped
            continue;
        }
        if (byte == '.' && b.length == 0) c->mm_delivery_flags &= ~kNoLeadingPeriod;
        // The run of ordinary bytes from here, as far as the buffer holds.
        uint64_t high = 0;
        const int32_t n = ordinary_run(bytes + i, std::min(MM_TEXT_LINE_MAX - b.length, count - i), &high);
        std::memcpy(b.body + b.length, bytes + i, static_cast<size_t>(n));
        b.length += n;
        i += n;
        if ((high & 0x8080808080808080ULL) != 0) c->mm_8bit = TRUE;
    }
    return result;
}

// Cleans one line of the reader in place: NUL and CR out, ESC and
// top-bit bytes noted, at most kReaderLineMax long.
void clean_reader_line(mm_context *c, bigvstring *line) {
    line->length = std::clamp<int32_t>(line->length, 0, kReaderLineMax);
    if (line->length > 0 && line->body[0] == '.') c->mm_delivery_flags &= ~kNoLeadingPeriod;
    int32_t kept = 0;
    for (int32_t i = 0; i < line->length; ++i) {
        const char byte = line->body[i];
        if (byte == kNul || byte == kCr) continue;
        if (byte == kEsc) c->mm_esc = TRUE;
        else if (static_cast<unsigned char>(byte) >= 0x80) c->mm_8bit = TRUE;
        line->body[kept++] = byte;
    }
    line->length = kept;
}

// Completes a line the piece calls left unfinished (mmc_wall's step 1).
rp_replyval complete_pending_line(mm_context *c) {
    bigvstring &b = c->mm_line_buffer;
    rp_replyval r = RP_OK;
    if (b.length > 0 && b.length <= MM_TEXT_LINE_MAX) {
        b.body[b.length++] = kLf;
        r = mmc_output_line(c, b.body, b.length, 0);
    }
    b.length = 0;
    c->mm_line_buffer_flags = 0;
    return r;
}

}  // namespace

void end_header(mm_context *c) {
    const int32_t w = c->mm_writewhich;
    if (w == c->mm_readwhich) mmc_fixup_header(c, c->mm_message_header[c->mm_readwhich]);
    c->mm_in_place[w] = MM_TEXT_BODY_MEMORY;
    c->mm_8bit = c->mm_esc = FALSE;
    free(c->mm_push_state);
    c->mm_push_state = nullptr;
}

rp_replyval finish_text(mm_context *c) {
    if (c == nullptr) return RP_OK;
    rp_replyval r = RP_OK;
    if (c->mm_line_buffer.length > 0) {
        mm_debug(c, 0, "  Terminate final line.\n");
        vstring lf;
        initstring(&lf, "\n", 1);
        r = mmc_wtxt(c, &lf, 0);
    }
    c->mm_line_buffer_flags = 0;
    const int32_t w = c->mm_writewhich;
    if (c->mm_in_place[w] >= MM_TEXT_HEADER_NONE && c->mm_in_place[w] < MM_TEXT_BODY_MEMORY) {
        mm_debug(c, 0, "  Flush pending header.\n");
        end_header(c);
    }
    flush_scratch(c, w);
    return r;
}

}  // namespace vorl::enqueue

using vorl::enqueue::mm_debug;

extern "C" {

rp_replyval mmc_wtxt(struct mm_context *c, const vstring *text, da_flags flags) {
    (void)flags;
    return vorl::enqueue::take_piece(c, text);
}

rp_replyval mm_wtxt(const vstring *text, da_flags flags) { return mmc_wtxt(mm_context_default, text, flags); }

rp_replyval mmc_bigwtxt(struct mm_context *c, const bigvstring *text, da_flags flags) {
    (void)flags;
    return vorl::enqueue::take_piece(c, text);
}

rp_replyval mm_bigwtxt(const bigvstring *text, da_flags flags) {
    return mmc_bigwtxt(mm_context_default, text, flags);
}

rp_replyval mmci_bigwtxt(void *context, const bigvstring *text, da_flags flags) {
    return mmc_bigwtxt(static_cast<mm_context *>(context), text, flags);
}

rp_replyval mmc_wall(struct mm_context *c, void *reader_context, he_read_line_routine read_line) {
    if (c == nullptr || read_line == nullptr) return RP_OK;
    mm_debug(c, 0, "mmc_wall(0x%08lx) called; reading message header/body.\n", vorl::enqueue::context_address(c));
    rp_replyval status = vorl::enqueue::complete_pending_line(c);
    bigvstring &b = c->mm_line_buffer;
    while (!vorl::enqueue::bad(status)) {
        b.length = 0;
        c->mm_line_buffer_flags = 0;
        status = read_line(reader_context, &b, &c->mm_line_buffer_flags);
        if (vorl::enqueue::bad(status)) break;
        vorl::enqueue::clean_reader_line(c, &b);
        const da_flags flags = c->mm_line_buffer_flags;
        if (flags == 0 && (b.length == 0 || b.body[b.length - 1] != '\n') && b.length < vorl::enqueue::kReaderLineMax)
            b.body[b.length++] = '\n';
        status = mmc_output_line(c, b.body, b.length, flags);
    }
    b.length = 0;
    c->mm_line_buffer_flags = 0;
    mm_debug(c, 0, "mmc_wall: Returning.\n");
    return status == RP_EOF ? RP_OK : status;
}

rp_replyval mm_wall(void *reader_context, he_read_line_routine read_line) {
    return mmc_wall(mm_context_default, reader_context, read_line);
}

rp_replyval mmc_output_line(struct mm_context *c, const char *bytes, int32_t length, da_flags flags) {
    if (c == nullptr || c->mm_pastlimit) return RP_OK;
    if (bytes == nullptr || length < 0) length = 0;
    const int32_t w = c->mm_writewhich;
    const int32_t state = c->mm_in_place[w];
    if (state < 0) return RP_OK;
    if (state < vorl::enqueue::MM_TEXT_BODY_MEMORY)
        return vorl::enqueue::classify_header(c, w, bytes, length, flags);
    return vorl::enqueue::store_body_line(c, bytes, length, flags);
}

rp_replyval mm_output_line(const char *bytes, int32_t length, da_flags flags) {
    return mmc_output_line(mm_context_default, bytes, length, flags);
}

}  // extern "C"
