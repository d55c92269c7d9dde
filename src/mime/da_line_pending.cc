// da_line_pending.cc - the streaming converter's output stages and the
// plain line writers that deliver its lines to the innermost stage.
//
// Interface (vorl/mime/line_convert.h): da_line_new_base_service,
// da_line_release_services, da_line_dispose_base_service,
// da_convert_line_to_pending,
// da_decode_to_pending_proc, da_detran_to_pending_proc, da_line_to_encode,
// da_line_to_entran, da_line_map.
//
// Every writer ends in one delivery routine: a stage of kind 0 (the base
// record, a pass-through service) appends the text to its pending lines
// with da_write_segment, which stores a text of more than 8,192 bytes as
// 8,192-byte records with flags 1 and the rest with the caller's flags; a
// stage of kind 1 or 2 gets the text written to its service file as it
// stands.  A complete line carries its line feed in the same text, so a
// line of exactly 8,192 bytes goes out as the line with flags 1 and a
// line feed alone with flags 0.
//
// A line mapped through the part's conversion map may grow well beyond
// 8,192 bytes (Latin-1 to UTF-8 doubles it, a missing character becomes
// its spelled-out name); the whole mapped text is delivered, in records,
// rather than cut at the line capacity.
//
// Releasing the stages empties each with da_line_remove_service_files
// (da_line_service.cc): its file closed, its scratch files and their
// private directory removed.
//
// Diagnostics: none.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorl/charset/map.h"
#include "vorl/mime/chunk.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/debug.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace vorl::mime {
namespace {

constexpr rp_replyval rp_ok_value = RP_OK;
// The most bytes one input byte may become in a mapped line (a character
// substitution holds at most 127).
constexpr int32_t map_growth = 128;

da_line_context *line_context_of(void *p) { return static_cast<da_line_context *>(p); }

int32_t text_length(const bigvstring *line) {
    return line ? std::clamp<int32_t>(line->length, 0, BIGVSTRING_CAPACITY) : 0;
}

// Hands a text of any length to the innermost stage.
void deliver(da_line_context *c, const char *text, int32_t n, da_flags flags) {
    da_line_service *s = c->service_first;
    if (!s) return;
    if (s->service == 0) {
        da_write_segment(&s->pending_line_first, &s->pending_line_last, text, n, flags);
        return;
    }
    if (s->service_file && n > 0) std::fwrite(text, 1, static_cast<size_t>(n), s->service_file);
}

// A text with a line feed after it when eol, flags 0 with eol and 1
// without; char_count grows by the delivered length.
void deliver_line(da_line_context *c, const char *text, int32_t n, bool eol) {
    if (!eol) {
        deliver(c, text, n, DA_FLAG_NO_BREAK);
        c->char_count += n;
        return;
    }
    if (n < BIGVSTRING_CAPACITY) {
        char buf[BIGVSTRING_CAPACITY + 1];
        std::memcpy(buf, text, static_cast<size_t>(n));
        buf[n] = '\n';
        deliver(c, buf, n + 1, 0);
    } else {
        std::vector<char> buf(text, text + n);
        buf.push_back('\n');
        deliver(c, buf.data(), static_cast<int32_t>(buf.size()), 0);
    }
    c->char_count += n + 1;
}

// The line mapped through the part's map, whole.
const std::vector<char> &mapped(da_line_context *c, const bigvstring *line, int32_t &length) {
    thread_local std::vector<char> out;
    const int32_t n = text_length(line);
    const size_t room = static_cast<size_t>(n) * map_growth + 16;
    if (out.size() < room) out.resize(room);
    length = 0;
    ch_apply_map(n > 0 ? line->body : nullptr, n, out.data(), &length, static_cast<int32_t>(room), &c->charset_map);
    length = std::clamp<int32_t>(length, 0, static_cast<int32_t>(room));
    return out;
}

// Encodes a text with the base record's encoder, in pieces that fit a
// line; eol goes with the last piece.
void encode_text(da_line_context *c, const char *text, int32_t n, bool eol) {
    if (!c->service_last) return;
    bigvstring piece;
    int32_t at = 0;
    do {
        const int32_t k = std::min<int32_t>(n - at, BIGVSTRING_CAPACITY);
        std::memcpy(piece.body, text + at, static_cast<size_t>(k));
        piece.length = k;
        piece.body[k] = '\0';
        at += k;
        encode_bigvstring(&piece, eol && at >= n, false, c, da_convert_line_to_pending,
                          &c->service_last->encdec_data_out);
    } while (at < n);
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_line_new_base_service(da_line_context *line_context) {
    auto *base = static_cast<da_line_service *>(std::calloc(1, sizeof(da_line_service)));
    line_context->service_first = line_context->service_last = base;
    return base ? rp_ok_value : RP_SIZE;
}

void da_line_release_services(da_line_context *line_context) {
    da_line_service *s = line_context->service_first;
    while (s) {
        da_line_remove_service_files(s);
        if (s == line_context->service_last) break;
        da_line_service *next = s->service_next;
        std::free(s);
        s = next;
    }
    line_context->service_first = line_context->service_last;
    if (line_context->service_last) line_context->service_last->service_prev = nullptr;
}

void da_line_dispose_base_service(da_line_context *line_context) {
    da_line_release_services(line_context);
    std::free(line_context->service_last);
    line_context->service_first = line_context->service_last = nullptr;
}

rp_replyval da_convert_line_to_pending(void *line_context, const bigvstring *line, da_flags flags) {
    da_line_context *c = line_context_of(line_context);
    int32_t n = text_length(line);
    if (n > 0 && line->body[n - 1] == '\n') --n;
    if (flags == 0) {
        deliver_line(c, line->body, n, true);
    } else {
        deliver(c, line->body, n, flags);
        c->char_count += n;
    }
    return rp_ok_value;
}

void da_decode_to_pending_proc(void *line_context, const bigvstring *line, int32_t eol) {
    da_line_context *c = line_context_of(line_context);
    deliver_line(c, line ? line->body : "", text_length(line), eol != 0);
}

void da_detran_to_pending_proc(void *line_context, const bigvstring *line, int32_t eol) {
    da_line_context *c = line_context_of(line_context);
    int32_t n = 0;
    const std::vector<char> &text = mapped(c, line, n);
    deliver_line(c, text.data(), n, eol != 0);
}

void da_line_to_encode(void *line_context, const bigvstring *line, int32_t eol) {
    da_line_context *c = line_context_of(line_context);
    const int32_t n = text_length(line);
    c->char_count += n + (eol ? 2 : 0);
    encode_text(c, line ? line->body : "", n, eol != 0);
}

const char *da_line_map(da_line_context *line_context, const bigvstring *line, int32_t *length) {
    return mapped(line_context, line, *length).data();
}

void da_line_to_entran(void *line_context, const bigvstring *line, int32_t eol) {
    da_line_context *c = line_context_of(line_context);
    int32_t n = 0;
    const std::vector<char> &text = mapped(c, line, n);
    c->char_count += n + (eol ? 2 : 0);
    encode_text(c, text.data(), n, eol != 0);
}
