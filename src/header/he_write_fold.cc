// he_write_fold.cc - folding the text of one header line into output lines.
//
// Interface (he_write_internal.h): he_fold_text.
//
// The text passes through one working buffer of 8192 characters, loaded
// from the text's parts (main text, overflow nodes, joined lines) and
// refilled, its written part dropped, whenever the unwritten rest is no
// longer than four increments plus the line length, or the room reaches
// past what is loaded.  CR, LF and NUL become blanks as they are loaded.
//
// An output line takes the rest whole when it fits into the room (the line
// length less the lead on the first line, less an inserted blank later).
// Otherwise the text is scanned for break candidates, keeping the quote,
// comment, angle-bracket and escape state (the last three in structured
// fields only) and whether a comma came before with only blanks since:
//   plain   a blank outside quotes and comments (after such a comma also a
//           comma break);
//   quote   a blank inside quotes;
//   comment a blank inside a comment, or an opening parenthesis;
//   token   the position after a comma outside quotes, comments and angle
//           brackets, or after the parenthesis closing the outermost
//           comment.
// The break is the plain one, else the token, quote or comment one; with
// none the room grows by the increment, or with an increment below 1 the
// line breaks hard at the room's end.  A comma break wins when the chosen
// break lies less than half a line beyond it, else a token break when it
// lies less than a third of a line beyond.  The next output line starts at
// the break, a blank put in front unless it starts with a blank or tab, and
// with the scan state as it stood at the break, so quotes, comments and
// angle brackets carry across output lines.  A line never passes max_line:
// there it breaks hard whatever the increment, and nothing is lost.
//
// Diagnostics: none.
#include <algorithm>
#include <cstring>

#include "header/he_write_internal.h"

namespace vorl::header {
namespace {

struct ScanState {
    bool quote = false;
    int depth = 0;
    bool angle = false;
    bool escape = false;
    bool comma = false;
};

struct Candidate {
    size_t pos = 0;
    bool set = false;
    ScanState state;
    void take(size_t p, const ScanState &s) {
        pos = p;
        set = true;
        state = s;
    }
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// The text's parts, loaded into the working buffer on demand.
class Source {
  public:
    explicit Source(const std::vector<std::string_view> &parts) : parts_(parts) {
        for (auto p : parts_) left_ += p.size();
        buf_.reserve(std::min(left_, static_cast<size_t>(BIGVSTRING_CAPACITY)));
    }
    size_t unloaded() const { return left_; }
    std::string &buf() { return buf_; }
    // Drops the characters before start and loads up to a full buffer;
    // returns how far positions moved down.
    size_t refill(size_t start) {
        buf_.erase(0, start);
        while (buf_.size() < BIGVSTRING_CAPACITY && left_ > 0) {
            std::string_view part = parts_[index_];
            size_t n = std::min(part.size() - offset_, BIGVSTRING_CAPACITY - buf_.size());
            size_t from = buf_.size();
            buf_.append(part.data() + offset_, n);
            he_blank_line_ends(buf_.data() + from, n);
            offset_ += n;
            left_ -= n;
            if (offset_ == part.size()) {
                index_++;
                offset_ = 0;
            }
        }
        return start;
    }

  private:
    const std::vector<std::string_view> &parts_;
    std::string buf_;
    size_t index_ = 0, offset_ = 0, left_ = 0;
};

class Folder {
  public:
    Folder(const std::vector<std::string_view> &parts, const FoldLayout &layout, FoldSink out)
        : src_(parts), layout_(layout), out_(out) {
        length_ = std::max(layout.line_length, 1);
        refill_at_ = 4 * static_cast<size_t>(std::max(layout.line_increment, 0)) + static_cast<size_t>(length_);
    }

    void run(std::string_view first_lead) {
        lead_ = first_lead.substr(0, std::min(first_lead.size(), layout_.max_line - 1));
        src_.refill(0);
        while (true) {
            std::string &buf = src_.buf();
            if (src_.unloaded() > 0 && buf.size() - start_ <= refill_at_) start_ -= src_.refill(start_);
            size_t rest = buf.size() - start_ + src_.unloaded();
            size_t cap = layout_.max_line - lead_.size();
            size_t room = static_cast<size_t>(std::max<long>(static_cast<long>(length_) - static_cast<long>(lead_.size()), 1));
            room = std::min(room, cap);
            if (rest <= room) {
                if (src_.unloaded() > 0) start_ -= src_.refill(start_);
                emit(buf.size());
                return;
            }
            size_t brk = choose(room, cap);
            if (!emit(brk)) return;
            start_ = brk;
            lead_ = blank(src_.buf()[start_]) ? std::string_view() : std::string_view(" ", 1);
        }
    }

  private:
    // Scans from the line start and returns the break; state_ becomes the
    // scan state at the break.
    size_t choose(size_t room, size_t cap) {
        Candidate plain, comma, quote, comment, token;
        ScanState st = state_;
        size_t p = start_;
        size_t end = start_ + room;
        bool structured = layout_.structured;
        size_t brk = 0;
        ScanState brk_state;
        while (true) {
            std::string &buf = src_.buf();
            if (end + 1 > buf.size() && src_.unloaded() > 0) {
                size_t shift = src_.refill(start_);
                start_ -= shift, p -= shift, end -= shift;
                for (Candidate *c : {&plain, &comma, &quote, &comment, &token})
                    if (c->set) c->pos -= shift;
            }
            const char *text = src_.buf().data();
            // The character at the room's end is looked at too: a blank
            // there ends a line of exactly the room.
            size_t stop = std::min(end + 1, src_.buf().size());
            for (; p < stop; p++) {
                char c = text[p];
                if (st.escape) {
                    st.escape = false;
                    st.comma = false;
                    continue;
                }
                if (blank(c)) {
                    if (p == start_) continue;
                    if (st.quote) quote.take(p, st);
                    else if (st.depth > 0) comment.take(p, st);
                    else {
                        plain.take(p, st);
                        if (st.comma) comma.take(p, st);
                    }
                    continue;
                }
                st.comma = false;
                if (structured && c == '\\' && (st.quote || st.depth > 0)) {
                    st.escape = true;
                } else if (c == '"' && st.depth == 0) {
                    st.quote = !st.quote;
                } else if (!st.quote) {
                    if (structured && c == '(') {
                        if (p > start_) comment.take(p, st);
                        st.depth++;
                    } else if (structured && c == ')' && st.depth > 0) {
                        if (--st.depth == 0 && p < end) token.take(p + 1, st);
                    } else if (st.depth == 0) {
                        if (structured && c == '<') st.angle = true;
                        else if (structured && c == '>') st.angle = false;
                        else if (c == ',' && !(structured && st.angle)) {
                            st.comma = true;
                            if (structured && p < end) token.take(p + 1, st);
                        }
                    }
                }
            }
            Candidate *chosen = plain.set ? &plain : token.set ? &token : quote.set ? &quote : comment.set ? &comment : nullptr;
            if (chosen) {
                brk = chosen->pos;
                brk_state = chosen->state;
                break;
            }
            size_t room_now = end - start_;
            if (layout_.line_increment < 1 || room_now >= cap) {
                brk = end;
                brk_state = st;
                break;
            }
            room_now = std::min(room_now + static_cast<size_t>(layout_.line_increment), cap);
            end = start_ + room_now;
            if (src_.buf().size() - start_ + src_.unloaded() <= room_now) {
                // The rest fits now: it goes whole.
                if (src_.unloaded() > 0) start_ -= src_.refill(start_);
                brk = src_.buf().size();
                brk_state = st;
                break;
            }
        }
        if (comma.set && comma.pos <= brk && 2 * (brk - comma.pos) < static_cast<size_t>(length_)) {
            brk = comma.pos;
            brk_state = comma.state;
        } else if (token.set && token.pos <= brk && 3 * (brk - token.pos) < static_cast<size_t>(length_)) {
            brk = token.pos;
            brk_state = token.state;
        }
        state_ = brk_state;
        return brk;
    }

    // The output line from the line start up to end.
    bool emit(size_t end) {
        const std::string_view text(src_.buf().data() + start_, end - start_);
        if (end >= src_.buf().size() && src_.unloaded() == 0) {
            out_(lead_, text);
            return false;
        }
        return out_(lead_, text);
    }

    Source src_;
    const FoldLayout &layout_;
    FoldSink out_;
    int length_;
    size_t refill_at_;
    size_t start_ = 0;
    ScanState state_;
    std::string_view lead_;  // the first line's lead (the caller's), a blank or nothing
};

}  // namespace

void he_fold_text(const std::vector<std::string_view> &parts, std::string_view lead, const FoldLayout &layout,
                  FoldSink out) {
    Folder folder(parts, layout, out);
    folder.run(lead);
}

}  // namespace vorl::header
