// element.cc - taking delimited elements out of lists held in strings.
//
// catelement takes element e (and optionally the k elements after it,
// joined by their delimiters) of a vstring; catbigelement and
// catbigquoteelement take one element of a long text, the latter treating
// delimiters inside double-quoted sections as ordinary.  Elements count
// from 0 at the start; -1 is the last.  A long text is read forward to find
// an element counted from the start and backward for one counted from the
// end; either way the element's text is then appended from its first
// character on, cut at the output's capacity.
//
// Diagnostics: false, with nothing appended, when the element does not
// exist.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "util/longtext.h"
#include "util/vstring_impl.h"
#include "vorl/util/number.h"

namespace vorl {
namespace {

// Delimiters read forward: a double quote opens a quoted section, inside
// which a backslash makes the next character ordinary and a double quote
// closes it.
template <bool Quoted>
class ForwardSplitter {
public:
    bool separates(char c, char delimiter) {
        if (!Quoted) return c == delimiter;
        if (quoted_) {
            if (escape_) escape_ = false;
            else if (c == '\\') escape_ = true;
            else if (c == '"') quoted_ = false;
            return false;
        }
        if (c == '"') {
            quoted_ = true;
            return false;
        }
        return c == delimiter;
    }

private:
    bool quoted_ = false;
    bool escape_ = false;
};

// Delimiters read backward: a double quote enters a quoted section, and a
// double quote inside one ends it unless the character before it is a
// backslash.
template <bool Quoted>
class BackwardSplitter {
public:
    bool separates(char c, char delimiter, const LongTextBackReader &reader) {
        if (!Quoted) return c == delimiter;
        if (quoted_) {
            char before;
            if (c == '"' && !(reader.peek(before) && before == '\\')) quoted_ = false;
            return false;
        }
        if (c == '"') {
            quoted_ = true;
            return false;
        }
        return c == delimiter;
    }

private:
    bool quoted_ = false;
};

// Appends characters [start, end) of the long text.
void append_range(vstring *out, const bigvstring *head, const bigvstringl *chain, uint64_t start,
                  uint64_t end) {
    LongTextReader reader(head, chain);
    char c;
    for (uint64_t at = 0; at < end && room_of(*out) > 0 && reader.next(c); ++at)
        if (at >= start) cs_append_char(out, c);
}

template <bool Quoted>
boolean element_forward(vstring *out, int64_t number, char delimiter, const bigvstring *head,
                        const bigvstringl *chain) {
    LongTextReader reader(head, chain);
    ForwardSplitter<Quoted> splitter;
    char c;
    for (int64_t passed = 0; passed < number;) {
        if (!reader.next(c)) return FALSE;
        if (splitter.separates(c, delimiter)) ++passed;
    }
    while (room_of(*out) > 0 && reader.next(c) && !splitter.separates(c, delimiter))
        cs_append_char(out, c);
    return TRUE;
}

// Element -from_end (1 the last): its end is the (from_end - 1)-th
// delimiter from the end, its start the delimiter before that.
template <bool Quoted>
boolean element_backward(vstring *out, int64_t from_end, char delimiter, const bigvstring *head,
                         const bigvstringl *chain) {
    LongTextBackReader reader(head, chain);
    BackwardSplitter<Quoted> splitter;
    uint64_t end = reader.offset(), start = 0;
    char c;
    for (int64_t passed = 0; passed < from_end - 1;) {
        if (!reader.prev(c)) return FALSE;
        if (splitter.separates(c, delimiter, reader)) {
            ++passed;
            end = reader.offset();
        }
    }
    while (reader.prev(c)) {
        if (splitter.separates(c, delimiter, reader)) {
            start = reader.offset() + 1;
            break;
        }
    }
    append_range(out, head, chain, start, end);
    return TRUE;
}

template <bool Quoted>
boolean big_element(vstring *out, int32_t number, char delimiter, const bigvstring *head,
                    const bigvstringl *chain) {
    if (number >= 0) return element_forward<Quoted>(out, number, delimiter, head, chain);
    return element_backward<Quoted>(out, -static_cast<int64_t>(number), delimiter, head, chain);
}

// The offset just past the n-th delimiter of text, or npos when it holds
// fewer.
size_t after_delimiters(std::string_view text, char delimiter, int64_t n) {
    size_t at = 0;
    for (; n > 0; --n) {
        const size_t found = text.find(delimiter, at);
        if (found == std::string_view::npos) return found;
        at = found + 1;
    }
    return at;
}

}  // namespace
}  // namespace vorl

using namespace vorl;

boolean catelement(vstring *outputstring, int32_t number, char delimiter, const vstring *inputstring) {
    const std::string_view text(inputstring->body, static_cast<size_t>(text_length(*inputstring)));
    int64_t first, more;
    if (number >= 0) {
        first = number & 255;
        more = number >> 8;
    } else {
        const int64_t delimiters = static_cast<int64_t>(std::count(text.begin(), text.end(), delimiter));
        first = delimiters - (-static_cast<int64_t>(number) - 1);
        more = 0;
        if (first < 0) return FALSE;
    }
    const size_t start = after_delimiters(text, delimiter, first);
    if (start == std::string_view::npos) return FALSE;
    size_t end = after_delimiters(text.substr(start), delimiter, more + 1);
    end = end == std::string_view::npos ? text.size() : start + end - 1;
    cs_append_bytes(outputstring, text.data() + start, static_cast<int32_t>(end - start));
    return TRUE;
}

boolean catbigelement(vstring *outputstring, int32_t number, char delimiter,
                      const bigvstring *inputstring, const bigvstringl *inputover) {
    return big_element<false>(outputstring, number, delimiter, inputstring, inputover);
}

boolean catbigquoteelement(vstring *outputstring, int32_t number, char delimiter,
                           const bigvstring *inputstring, const bigvstringl *inputover) {
    return big_element<true>(outputstring, number, delimiter, inputstring, inputover);
}
