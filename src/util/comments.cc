// comments.cc - removing and extracting RFC 822 comments.
//
// compress_comments and bigcompress_comments (over a long text) keep the
// text outside comments as it was; extract_comments and bigextract_comments
// split a string into its text outside comments and the text of its
// comments.  One character step serves all of them: it keeps a nesting
// depth, a quoted flag and an escape flag across the whole text (and across
// node boundaries) and says where each character belongs.  Results are built
// apart from the input, so input and output may be the same.
//
// Diagnostics: none; unbalanced parentheses are kept (a closing one) or
// closed in the comment text (an opening one).

#include <string.h>

#include <cstdint>

#include "util/longtext.h"
#include "util/vstring_impl.h"
#include "vorl/util/scan.h"

namespace vorl {
namespace {

enum class Role {
    text,         // outside comments: kept
    comment,      // inside a comment: part of the comment text
    outer_open,   // the "(" that opens an outermost comment
    outer_close,  // the ")" that closes it
};

class CommentStep {
public:
    Role step(char c) {
        if (escape_) {
            escape_ = false;
            return inside();
        }
        switch (c) {
        case '(':
            if (quoted_) return Role::text;
            return ++depth_ == 1 ? Role::outer_open : Role::comment;
        case ')':
            if (depth_ == 0) return Role::text;
            return --depth_ == 0 ? Role::outer_close : Role::comment;
        case '\\':
            escape_ = true;
            return inside();
        case '"':
            if (depth_ == 0) quoted_ = !quoted_;
            return inside();
        default:
            return inside();
        }
    }

    // Levels beyond the outermost one still open.
    uint64_t open_inner_levels() const { return depth_ > 1 ? depth_ - 1 : 0; }

private:
    Role inside() const { return depth_ > 0 ? Role::comment : Role::text; }

    uint64_t depth_ = 0;
    bool quoted_ = false;
    bool escape_ = false;
};

template <sized_string S>
void extract_in(const S *vs1, S *vs2, S *vs5) {
    S text, comments;
    text.length = comments.length = 0;
    CommentStep parser;
    for (char c : std::string_view(vs1->body, static_cast<size_t>(text_length(*vs1)))) {
        switch (parser.step(c)) {
        case Role::text:
            cs_append_char(&text, c);
            break;
        case Role::comment:
            cs_append_char(&comments, c);
            break;
        case Role::outer_open:
            if (comments.length > 0) cs_append_char(&comments, ' ');
            break;
        case Role::outer_close:
            break;
        }
    }
    for (uint64_t n = parser.open_inner_levels(); n > 0 && room_of(comments) > 0; --n)
        cs_append_char(&comments, ')');
    cs_copy(vs5, &comments);
    cs_copy(vs2, &text);
}

}  // namespace
}  // namespace vorl

using namespace vorl;

void compress_comments(const vstring *vs1, vstring *vs2) {
    vstring text;
    text.length = 0;
    CommentStep parser;
    for (char c : std::string_view(vs1->body, static_cast<size_t>(text_length(*vs1))))
        if (parser.step(c) == Role::text) text.body[text.length++] = c;
    cs_copy(vs2, &text);
}

void bigcompress_comments(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2,
                          bigvstringl **vo2) {
    LongTextWriter result;
    CommentStep parser;
    for_each_longtext_char(vs1, vo1, [&](char c) {
        if (parser.step(c) == Role::text) result.put(c);
    });
    result.finish(vs2, vo2);
}

void extract_comments(const vstring *vs1, vstring *vs2, vstring *vs5) { extract_in(vs1, vs2, vs5); }
void bigextract_comments(const bigvstring *vs1, bigvstring *vs2, bigvstring *vs5) {
    extract_in(vs1, vs2, vs5);
}
