// he_read.cc - the line reader of headers: whole lines from a caller's
// line-reader callback into the header model.
//
// Interface (reader.h): he_read_legal_header.  Internally (he_quote.h) the
// line start and the segment appending that he_push_header uses as well.
//
// Each line loses one LF, then one CR, then its trailing blanks and tabs;
// an empty line, the end of input (reply 139) or the line limit ends the
// header.  A first line "From " in any case is the mailbox separator and
// is dropped.  A line that starts with a blank or tab continues the line
// before: its leading white space becomes one blank (none when the value
// so far is empty), except inside a quoted string or after an escape of a
// structured field, where it is kept as it stands.  Any other line is a new
// header line, filed by its label: blanks before the colon move behind it,
// up to six leading digits are the numeric prefix, and the label after them
// gives the type.  A known line keeps its value (after the colon and its
// white space), a catch-all line everything after the digits; a line
// without a colon, or with one in the first column, is an he_other line as
// it stands.  The 8-bit and ESC flags are left clear.  A line longer than
// the reader's buffer comes as pieces flagged DA_FLAG_NO_LINE_BREAK: each piece
// after the first goes on the line the first began, as it stands, and
// only the piece a break ends is trimmed; an empty last piece ends no
// header, and the line counts once.
//
// Diagnostics: a reply of 128 or more from the callback, other than 139,
// ends the read with that reply; the lines read so far stay in the header
// for the caller to dispose of.  An exhausted heap ends it with 220.
#include <cstring>
#include <string_view>

#include "header/he_quote.h"
#include "vorl/build_config.h"
#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::header {

he_line_buffer *start_line(he_line_types type, int32_t prefix) {
    he_line_buffer *line = nullptr;
    he_new_line_cache(&line);
    if (line == nullptr) return nullptr;
    line->lnext = line->lprev = line->lwnex = line->lwpre = nullptr;
    line->lpref = prefix;
    line->lvalu = -1;
    std::memset(&line->ltime, 0, sizeof line->ltime);
    line->lover = nullptr;
    line->ltext.length = 0;
    line->ltext.body[0] = '\0';
    line->loffs = line->lsize = 0;
    line->ltype = type;
    line->l8bit = line->ldone = line->lesc = FALSE;
    return line;
}

void append_text(he_line_buffer *line, bigvstringl **last, const char *p, size_t n) {
    bigvstring *seg = *last != nullptr ? &(*last)->val : &line->ltext;
    while (n > 0) {
        if (seg->length >= BIGVSTRING_CAPACITY) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            if (node == nullptr) return;
            node->link = nullptr;
            node->prev = *last;
            node->index = nullptr;
            node->val.length = 0;
            (*last != nullptr ? (*last)->link : line->lover) = node;
            *last = node;
            seg = &node->val;
        }
        size_t room = static_cast<size_t>(BIGVSTRING_CAPACITY - seg->length);
        size_t k = n < room ? n : room;
        std::memcpy(seg->body + seg->length, p, k);
        seg->length += static_cast<int32_t>(k);
        seg->body[seg->length] = '\0';
        p += k;
        n -= k;
    }
}

namespace {

// One read: the header, the last line of each type, the line being built.
class line_reader {
  public:
    explicit line_reader(he_line_buffer **header) : header_(header) {
        for (auto &t : tails_) t = nullptr;
    }

    // Files one line (not empty, trailing white space gone); false when the
    // heap is out.
    bool take(char *text, size_t n) { return is_blank(text[0]) ? continuation(text, n) : header_line(text, n); }
    // The rest of a line that a piece began.
    void more(const char *text, size_t n) {
        if (current_ != nullptr) append(text, n);
    }

  private:
    bool continuation(const char *text, size_t n);
    bool header_line(char *text, size_t n);
    bool new_line(he_line_types type, int32_t prefix);
    void append(const char *p, size_t n) {
        if (structured_) quote_.feed(p, n);
        append_text(current_, &last_, p, n);
    }

    he_line_buffer **header_;
    he_line_buffer *tails_[HE_LINE_TYPES];
    he_line_buffer *current_ = nullptr;
    bigvstringl *last_ = nullptr;
    he_line_types type_ = he_other;
    int32_t prefix_ = -1;
    bool structured_ = false;
    quote_state quote_;
};

bool line_reader::new_line(he_line_types type, int32_t prefix) {
    he_line_buffer *line = start_line(type, prefix);
    if (line == nullptr) return false;
    link_at_end(header_, type, tails_[type], line);
    tails_[type] = line;
    he_weave_line(line, header_, FALSE);
    current_ = line;
    last_ = nullptr;
    type_ = type;
    prefix_ = prefix;
    structured_ = is_structured(type);
    quote_ = quote_state{};
    return true;
}

bool line_reader::continuation(const char *text, size_t n) {
    if (tails_[type_] == nullptr && !new_line(type_, prefix_)) return false;
    bool keep = structured_ && quote_.keeps_blanks();
    size_t p = 1;
    if (!keep)
        while (p < n && is_blank(text[p])) ++p;
    if (current_->ltext.length > 0) {
        char join = keep ? text[p - 1] : ' ';
        append(&join, 1);
    }
    append(text + p, n - p);
    return true;
}

bool line_reader::header_line(char *text, size_t n) {
    const char *found = static_cast<const char *>(std::memchr(text, ':', n));
    if (found == nullptr || found == text) {
        if (!new_line(he_other, -1)) return false;
        append(text, n);
        return true;
    }
    size_t colon = static_cast<size_t>(found - text);
    size_t blanks = 0;
    while (colon - blanks >= 2 && is_blank(text[colon - blanks - 1])) ++blanks;
    if (blanks > 0) {  // the colon moves left over them, they follow it
        std::memmove(text + colon - blanks + 1, text + colon - blanks, blanks);
        colon -= blanks;
        text[colon] = ':';
    }
    int32_t prefix;
    size_t digits = prefix_digits(text, colon, &prefix);
    he_line_types type = classify_label(std::string_view(text + digits, colon + 1 - digits));
    if (!new_line(type, prefix)) return false;
    if (type >= he_xother) {
        append(text + digits, n - digits);
        return true;
    }
    size_t v = colon + 1;
    while (v < n && is_blank(text[v])) ++v;
    append(text + v, n - v);
    return true;
}

bool is_mailbox_separator(const char *text, size_t n) {
    return n > 4 && he_streq(std::string_view(text, 4), "FROM") && is_blank(text[4]);
}

// The line as filed: one LF, then one CR, then trailing blanks and tabs off.
size_t trimmed_length(const char *text, size_t n) {
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n > 0 && text[n - 1] == '\r') --n;
    while (n > 0 && is_blank(text[n - 1])) --n;
    return n;
}

}  // namespace
}  // namespace vorl::header

extern "C" {

rp_replyval he_read_legal_header(he_line_buffer **first_, void *hcontext1_,
                                 he_read_line_routine he_read_line_) {
    using namespace vorl::header;
    if (first_ == nullptr) return RP_OK;
    he_init_header(first_);
    if (he_read_line_ == nullptr) return RP_OK;
    line_reader reader(first_);
    bigvstring line;
    bool continued = false;  // the last piece had no break after it
    bool skipping = false;   // the line being read is the mailbox separator
    for (int count = 0; count < VORL_HEADER_MAX_LINES;) {
        line.length = 0;
        line.body[0] = '\0';
        da_flags flags = 0;
        rp_replyval reply = he_read_line_(hcontext1_, &line, &flags);
        if (reply == RP_EOF) break;
        if (rp_isbad(reply)) return reply;
        int32_t got = line.length < 0 ? 0 : (line.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : line.length);
        const bool piece = (flags & DA_FLAG_NO_LINE_BREAK) != 0;
        size_t n = piece ? static_cast<size_t>(got) : trimmed_length(line.body, static_cast<size_t>(got));
        if (continued) {
            continued = piece;
            if (!skipping) reader.more(line.body, n);
            continue;
        }
        continued = piece;
        skipping = ++count == 1 && is_mailbox_separator(line.body, n);
        if (skipping) continue;
        if (n == 0) break;
        if (!reader.take(line.body, n)) return RP_SIZE;
    }
    return RP_OK;
}

}  // extern "C"
