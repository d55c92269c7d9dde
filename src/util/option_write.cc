// option_write.cc - writing an option list back as option-file text.
//
// Interface: write_options (to a stream, each line followed by a line feed)
// and write_options_func (each line, without line end, to the caller's
// writer; the first reply of 128 or more stops the writing and is returned,
// otherwise 9).  Internal: write_options_masked, the form of the debug dump.
//
// One record gives, records with an empty name giving nothing (a deleted
// option; a group header without a name would not read back):
//   NAME=value              an ordinary option; lines hold 250 characters
//                           of text, a longer value goes on over lines that
//                           end in a backslash;
//   [NAME=value]            a group header; its value is cut to the line;
// then a trailing backslash of the line is doubled, and a line whose
// second-to-last character is a backslash is followed by an empty line.
//
// The text must read back as the same options, so:
//   - a continued line never begins with '!', ';' or '#' (a comment to the
//     reader) or with '<' or '@' (an include line): the split moves back to
//     the last character of the line that may begin one; when the line has
//     none, the value ends there (the rest is dropped);
//   - a value is cut before its first carriage return or line feed, and a
//     record whose name holds one is left out: no reader can take them back;
//   - in the stream form every "&/" of a line is written "&//", which the
//     reader's tailor-reference expansion turns back into "&/".
#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "util/option_debug.h"
#include "util/option_store.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"

namespace {

using namespace vorl::opt;

constexpr int32_t line_text_max = 250;
constexpr rp_replyval reply_success = RP_OK;

// How one writer wants its lines.
struct WriteForm {
    bool escape_references;  // "&/" written "&//" (the stream form)
    bool mask_secrets;       // values of secret options shown as "********"
};

bool starts_comment_or_include(char c) { return c == '!' || c == ';' || c == '#' || c == '<' || c == '@'; }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One physical line being built; long enough for 250 characters of text,
// an escape after every second one, a closing ']' and two backslashes (the
// guard only keeps a miscounted line inside the buffer).
class Line {
public:
    explicit Line(bool escape) : escape_(escape) {}
    void clear() { n_ = 0; }
    void put(char c) {
        if (n_ + 4 > buf_.size()) return;
        if (escape_ && c == '/' && n_ > 0 && buf_[n_ - 1] == '&') buf_[n_++] = '/';
        buf_[n_++] = c;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
    void raw(char c) {
        if (n_ < buf_.size()) buf_[n_++] = c;
    }
    std::string_view text() const { return {buf_.data(), n_}; }
    char back(size_t k = 0) const { return n_ > k ? buf_[n_ - 1 - k] : '\0'; }

private:
    bool escape_;
    std::array<char, 2 * line_text_max + 8> buf_{};
    size_t n_ = 0;
};

// The value of a record as one contiguous text, cut before a CR or LF.
class ValueText {
public:
    explicit ValueText(const option *o) {
        for_each_chunk(o->optvalptr, o->optvalbase, o->optvallen, [&](const char *p, int32_t k) {
            const std::string_view piece(p, static_cast<size_t>(k));
            const size_t stop = piece.find_first_of("\r\n");
            text_.append(piece.substr(0, stop));
            return stop == std::string_view::npos;
        });
    }
    std::string_view view() const { return text_; }

private:
    std::string text_;
};

// Where the chunk of a continued line that starts at `from` ends, given
// that at most `room` characters fit: the next line must not begin with a
// comment or include character.  Returns `from` when no split works.
size_t split_point(std::string_view v, size_t from, size_t room) {
    size_t end = from + room;
    if (end >= v.size()) return v.size();
    for (; end > from; --end)
        if (!starts_comment_or_include(v[end])) return end;
    return from;
}

template <class Emit>
rp_replyval finish_line(Line &line, Emit &emit) {
    if (line.back() == '\\') line.raw('\\');
    rp_replyval r = emit(line.text());
    if (r >= 128) return r;
    if (line.back(1) == '\\') r = emit(std::string_view());
    return r;
}

template <class Emit>
rp_replyval write_group(const option *o, std::string_view value, WriteForm form, Emit &emit) {
    Line line(form.escape_references);
    line.put('[');
    line.put(name_of(o));
    line.put('=');
    size_t held = 2 + name_of(o).size();
    for (size_t i = 0; i < value.size() && held < line_text_max; ++i, ++held) line.put(value[i]);
    line.raw(']');
    return finish_line(line, emit);
}

template <class Emit>
rp_replyval write_plain(const option *o, std::string_view value, WriteForm form, Emit &emit) {
    Line line(form.escape_references);
    line.put(name_of(o));
    line.put('=');
    size_t from = 0, room = line_text_max - (name_of(o).size() + 1);
    for (;;) {
        size_t end = split_point(value, from, room);
        if (end == from) {  // no character here may begin the next line: the value ends
            end = from + room;
            value = value.substr(0, end);
        }
        line.put(value.substr(from, end - from));
        if (end >= value.size()) return finish_line(line, emit);
        line.raw('\\');
        if (rp_replyval r = emit(line.text()); r >= 128) return r;
        line.clear();
        from = end;
        room = line_text_max;
    }
}

template <class Emit>
rp_replyval write_records(const option *options, WriteForm form, Emit &emit) {
    for (const option *o = options; o != nullptr; o = o->link) {
        if (name_of(o).empty() || has_line_break(name_of(o))) continue;
        ValueText value(o);
        std::string_view v = value.view();
        if (form.mask_secrets && !v.empty() && is_secret_name(name_of(o))) v = secret_mask;
        const rp_replyval r = o->groupname ? write_group(o, v, form, emit) : write_plain(o, v, form, emit);
        if (r >= 128) return r;
    }
    return reply_success;
}

// A value that cannot be held in memory ends the writing (nothing thrown out).
template <class Emit>
rp_replyval write_list(const option *options, WriteForm form, Emit &&emit) {
    try {
        return write_records(options, form, emit);
    } catch (const std::bad_alloc &) {
        return RP_FIO;
    }
}

void write_to_stream(FILE *f, const option *options, WriteForm form) {
    if (f == nullptr) return;
    write_list(options, form, [f](std::string_view text) {
        if (!text.empty()) fwrite(text.data(), 1, text.size(), f);
        fputc('\n', f);
        return reply_success;
    });
}

}  // namespace

namespace vorl::opt {

void write_options_masked(FILE *f, const option *options) { write_to_stream(f, options, {true, true}); }

}  // namespace vorl::opt

extern "C" {

void write_options(FILE *f, const option *options) { write_to_stream(f, options, {true, false}); }

rp_replyval write_options_func(const option *options, void *icontext1, option_write_line write_line) {
    if (write_line == nullptr) return reply_success;
    return write_list(options, {false, false}, [&](std::string_view text) {
        vstring line;
        initstring(&line, text.empty() ? "" : text.data(), static_cast<int32_t>(text.size()));
        return write_line(icontext1, &line);
    });
}

}  // extern "C"
