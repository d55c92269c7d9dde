// he_push.cc - the incremental header reader: raw byte runs, split
// anywhere, into the header model.
//
// Interface (reader.h): he_push_header.
//
// A parse keeps its state in a he_state between calls; the first call (with
// a null state) allocates it with malloc and finds the end of the header's
// he_other list, the caller frees it when done.  Every line starts as an
// he_other line at the end of that list and of the woven list; when its
// colon arrives the label decides its type, and a line of a known, X- or
// Content- type moves to the end of its type's list (its place in the
// woven list stays).  CR and LF end a line and cut the trailing blanks and
// tabs of its last segment; a blank or tab at a line start continues the
// line before with that character, further white space dropped unless a
// structured field stands inside a quoted string or after an escape.  A
// known line keeps its value, a catch-all line its label, colon, one blank
// and its value.  Bytes with the high bit set and ESC set l8bit and lesc.
//
// The state machine (line_done): 0 at a line start, 1 in a continuation's
// leading white space, 2 in its text, -1 in a label, -2 and -3 in the white
// space after the colon of a catch-all and of a known line, -4 in a value.
// A non-blank byte at a line start opens a new line; the very first of a
// parse therefore leaves one empty he_other line in front of its lines.
// Text is appended in runs; the quote state is followed for structured
// lines only and kept in the state, so a split anywhere gives the same
// header as one run.
//
// The reader never ends a header by itself.  Once a parse has started
// VORL_HEADER_MAX_LINES lines (a line costs a whole buffer, however short)
// it ignores every byte that would start another, and all bytes after it.
//
// Diagnostics: none.  An exhausted heap ends the parse as the limit does.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "header/he_quote.h"
#include "vorl/build_config.h"
#include "vorl/header/reader.h"

namespace vorl::header {
namespace {

// The last line of a type list: from the line this parse put last there,
// else from the list's head, on to the real end.
he_line_buffer *tail_of(he_line_buffer **header, he_line_types type, he_line_buffer *known) {
    he_line_buffer *line = known != nullptr && header[type] != nullptr ? known : header[type];
    if (line != nullptr)
        while (line->lnext != nullptr) line = line->lnext;
    return line;
}

// Where the first of ':', CR or LF stands in p[i..n), else n.
size_t label_end(const char *p, size_t i, size_t n) {
    while (i < n && p[i] != ':' && p[i] != '\r' && p[i] != '\n') ++i;
    return i;
}

// Where the first CR or LF stands in p[i..n), else n.
size_t line_end(const char *p, size_t i, size_t n) {
    const void *lf = std::memchr(p + i, '\n', n - i);
    size_t stop = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - p) : n;
    const void *cr = std::memchr(p + i, '\r', stop - i);
    return cr != nullptr ? static_cast<size_t>(static_cast<const char *>(cr) - p) : stop;
}

// One call's work on a parse; the hot part of the state sits here and goes
// back into the he_state at the end.
class pusher {
  public:
    pusher(he_state *st, he_line_buffer **header) : st_(st), header_(header) {
        cur_ = st->line_state;
        last_ = st->line_last;
        done_ = st->line_done;
        quote_.in_quote = st->in_quote != 0;
        quote_.escaped = st->escaped != 0;
        quote_.depth = st->comment_depth;
        structured_ = cur_ != nullptr && is_structured(cur_->ltype);
    }
    ~pusher() {
        st_->line_state = cur_;
        st_->line_last = last_;
        st_->line_done = done_;
        st_->in_quote = quote_.in_quote ? TRUE : FALSE;
        st_->escaped = quote_.escaped ? TRUE : FALSE;
        st_->comment_depth = quote_.depth;
    }
    pusher(const pusher &) = delete;
    pusher &operator=(const pusher &) = delete;

    void run(const char *p, size_t n);
    void end_of_line();

  private:
    bool start();
    void store(const char *p, size_t n);
    void colon();
    void file_under(he_line_types type);

    he_state *st_;
    he_line_buffer **header_;
    he_line_buffer *cur_;
    bigvstringl *last_;
    int32_t done_;
    bool structured_;
    quote_state quote_;
};

void pusher::run(const char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        char c = p[i];
        if (c == '\r' || c == '\n') {
            end_of_line();
            ++i;
            continue;
        }
        if (cur_ == nullptr && !start()) return;  // the limit: nothing more is read
        switch (done_) {
            case 0:
                if (!is_blank(c)) {  // a new header line: the byte opens it
                    cur_ = nullptr;
                    last_ = nullptr;
                    done_ = -1;
                    continue;
                }
                store(&c, 1);
                done_ = 1;
                ++i;
                break;
            case 1:
                if (!is_blank(c) || (structured_ && quote_.keeps_blanks())) {
                    store(&c, 1);
                    done_ = 2;
                }
                ++i;
                break;
            case -1:
                if (c == ':') {
                    colon();
                    ++i;
                } else {
                    size_t stop = label_end(p, i, n);
                    store(p + i, stop - i);
                    if (cur_->lover != nullptr) done_ = -4;  // no colon within the main text
                    i = stop;
                }
                break;
            case -2:
            case -3:
                if (is_blank(c)) {
                    ++i;
                    break;
                }
                if (done_ == -2) store(" ", 1);
                done_ = -4;
                break;
            default: {  // 2 and -4: the text up to the line end
                size_t stop = line_end(p, i, n);
                store(p + i, stop - i);
                i = stop;
                break;
            }
        }
    }
}

void pusher::end_of_line() {
    if (cur_ == nullptr || done_ == 0) return;
    done_ = 0;
    bigvstring *seg = last_ != nullptr ? &last_->val : &cur_->ltext;
    while (seg->length > 0 && is_blank(seg->body[seg->length - 1])) --seg->length;
    seg->body[seg->length] = '\0';
}

bool pusher::start() {
    if (st_->lines_started >= VORL_HEADER_MAX_LINES) return false;
    he_line_buffer *line = start_line(he_other, -1);
    if (line == nullptr) return false;
    ++st_->lines_started;
    link_at_end(header_, he_other, tail_of(header_, he_other, st_->line_other), line);
    st_->line_other = line;
    he_weave_line(line, header_, FALSE);
    cur_ = line;
    last_ = nullptr;
    structured_ = false;
    quote_ = quote_state{};
    return true;
}

// True when a byte of p[0..n) has its high bit set; eight bytes a step.
bool any_high(const char *p, size_t n) {
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc |= w;
    }
    for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
    return (acc & 0x8080808080808080ull) != 0;
}

void pusher::store(const char *p, size_t n) {
    if (!cur_->l8bit && any_high(p, n)) cur_->l8bit = TRUE;
    if (!cur_->lesc && std::memchr(p, '\x1b', n) != nullptr) cur_->lesc = TRUE;
    if (structured_) quote_.feed(p, n);
    append_text(cur_, &last_, p, n);
}

// The colon of a label: the label gives the line its type and prefix.
void pusher::colon() {
    bigvstring &text = cur_->ltext;  // the label lies wholly in the main text
    while (text.length > 0 && is_blank(text.body[text.length - 1])) --text.length;
    store(":", 1);
    size_t total = static_cast<size_t>(text.length) + (last_ != nullptr ? static_cast<size_t>(last_->val.length) : 0);
    int32_t prefix;
    size_t digits = prefix_digits(text.body, static_cast<size_t>(text.length), &prefix);
    size_t label = total - digits;
    he_line_types type = label > kMaxLookedUpLabel ? he_other : label_type(std::string_view(text.body + digits, label));
    cur_->lpref = prefix;
    if (type != he_other) file_under(type);
    cur_->ltype = type;
    structured_ = is_structured(type);
    if (type >= he_xother) {  // the line stays whole, less its digits
        std::memmove(text.body, text.body + digits, static_cast<size_t>(text.length) - digits);
        text.length -= static_cast<int32_t>(digits);
        done_ = -2;
    } else {
        text.length = 0;
        done_ = -3;
    }
    text.body[text.length] = '\0';
}

// Moves the current line from the he_other list to the end of its type's.
void pusher::file_under(he_line_types type) {
    he_line_buffer *prev = cur_->lprev;
    he_line_buffer *next = cur_->lnext;
    if (prev != nullptr)
        prev->lnext = next;
    else if (header_[he_other] == cur_)
        header_[he_other] = next;
    if (next != nullptr) next->lprev = prev;
    if (st_->line_other == cur_) st_->line_other = prev;
    link_at_end(header_, type, tail_of(header_, type, st_->type_last[type]), cur_);
    st_->type_last[type] = cur_;
}

he_state *new_state(he_line_buffer **header) {
    auto *st = static_cast<he_state *>(std::malloc(sizeof(he_state)));
    if (st == nullptr) return nullptr;
    std::memset(st, 0, sizeof *st);
    st->line_other = tail_of(header, he_other, nullptr);
    return st;
}

}  // namespace
}  // namespace vorl::header

extern "C" {

void he_push_header(he_state **push_state_, he_line_buffer **header, const char *line, int length) {
    using namespace vorl::header;
    if (push_state_ == nullptr || header == nullptr) return;
    if (*push_state_ == nullptr && (*push_state_ = new_state(header)) == nullptr) return;
    size_t n = length < 0 ? static_cast<size_t>(-static_cast<int64_t>(length)) : static_cast<size_t>(length);
    pusher parse(*push_state_, header);
    if (line != nullptr) parse.run(line, n);
    if (length < 0) parse.end_of_line();
}

}  // extern "C"
