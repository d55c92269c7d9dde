// he_add.cc - adding lines to a header and appending to its lines.
//
// Interface (model.h): he_add_vstring_header, he_add_bigvstring_header,
// he_add_integer_header, he_add_time_header, he_append_vstring_header,
// he_append_bigvstring_header.
//
// A new line starts with no prefix, no value, cleared flags, no overflow
// chain and empty text, and goes to the front of its type's list and of
// the woven list (the short form's append flag puts it at both ends).  Its
// text is stored byte by byte: a control byte other than TAB and ESC, and
// DEL, becomes a blank; a byte with the high bit set marks the line 8-bit
// and ESC marks it as ISO 2022 text, both kept as they are.  Splitting
// drops CR and LF and starts a line of the same type behind the current
// one, woven at the front, as soon as text follows a break, so no line is
// made for an empty piece.  An overflow chain taken over by a line has its
// control bytes, ESC included, blanked in place.
//
// Appending goes to the first line of a type (or adds one) through the
// long-text appender; the appended text passes the same byte rule, so no
// line break enters a stored line.  A comment goes behind it in
// parentheses, its parentheses and backslashes escaped and cut so that the
// closing parenthesis always fits in 252 characters.
//
// Diagnostics: none.  A buffer the heap cannot give adds nothing.
#include <algorithm>
#include <cstring>

#include "vorl/header/model.h"
#include "vorl/util/debug.h"

namespace {

// The length of a counted string's text, never beyond its capacity.
template <class S>
int32_t text_length(const S *s, int32_t capacity) {
    if (s == nullptr || s->length < 0) return 0;
    return std::min(s->length, capacity);
}

bool blanked(unsigned char c) { return (c < 32 && c != '\t') || c == 127; }

// One byte by the store rule, marking the line's 8-bit and ESC flags.
char store_byte(unsigned char c, he_line_buffer *line) {
    if (c >= 128)
        line->l8bit = TRUE;
    else if (c == 27)
        line->lesc = TRUE;
    else if (blanked(c))
        return ' ';
    return static_cast<char>(c);
}

// A fresh, unlinked line of a type; null when the heap has none.
he_line_buffer *new_line(he_line_types type) {
    he_line_buffer *line = nullptr;
    he_new_line_cache(&line);
    if (line == nullptr) return nullptr;
    line->lnext = line->lprev = nullptr;
    line->lwnex = line->lwpre = nullptr;
    line->lpref = -1;
    line->lvalu = -1;
    line->lover = nullptr;
    line->ltext.length = 0;
    line->ltext.body[0] = 0;
    line->loffs = line->lsize = 0;
    line->ltype = type;
    line->l8bit = line->ldone = line->lesc = FALSE;
    return line;
}

void link_front(he_line_buffer *line, he_line_buffer **header) {
    he_line_buffer *&head = header[line->ltype];
    line->lprev = nullptr;
    line->lnext = head;
    if (head != nullptr) head->lprev = line;
    head = line;
}

void link_end(he_line_buffer *line, he_line_buffer **header) {
    he_line_buffer *last = header[line->ltype];
    while (last != nullptr && last->lnext != nullptr) last = last->lnext;
    line->lnext = nullptr;
    line->lprev = last;
    (last != nullptr ? last->lnext : header[line->ltype]) = line;
}

void link_behind(he_line_buffer *line, he_line_buffer *current) {
    line->lprev = current;
    line->lnext = current->lnext;
    if (current->lnext != nullptr) current->lnext->lprev = line;
    current->lnext = line;
}

// Adds the text as one line of the chosen type, or as several when split;
// returns the first line (null when none could be had).
he_line_buffer *add_text(const char *text, int32_t length, he_line_types regular_item,
                         he_line_types resent_item, bool split, bool append, he_line_buffer **header) {
    he_line_types type = header[regular_item] != nullptr ? resent_item : regular_item;
    he_line_buffer *first = new_line(type);
    if (first == nullptr) return nullptr;
    if (append)
        link_end(first, header);
    else
        link_front(first, header);
    he_weave_line(first, header, append ? FALSE : TRUE);

    he_line_buffer *line = first;
    bool broken = false;  // a line break followed text of the current line
    for (int32_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (split && (c == '\r' || c == '\n')) {
            broken = broken || line->ltext.length > 0;
            continue;
        }
        if (broken) {
            he_line_buffer *next = new_line(type);
            if (next == nullptr) break;
            link_behind(next, line);
            he_weave_line(next, header, TRUE);
            line->ltext.body[line->ltext.length] = 0;
            line = next;
            broken = false;
        }
        line->ltext.body[line->ltext.length++] = store_byte(c, line);
    }
    line->ltext.body[line->ltext.length] = 0;
    return first;
}

// Blanks the control bytes of an overflow chain in place.
void clean_chain(bigvstringl *chain) {
    for (; chain != nullptr; chain = chain->link) {
        int32_t n = text_length(&chain->val, BIGVSTRING_CAPACITY);
        for (int32_t i = 0; i < n; ++i)
            if (blanked(static_cast<unsigned char>(chain->val.body[i]))) chain->val.body[i] = ' ';
    }
}

// A copy of a text passed through the store rule for the line it joins.
template <class S>
void clean_copy(const S *data, int32_t capacity, he_line_buffer *line, S *out) {
    int32_t n = text_length(data, capacity);
    for (int32_t i = 0; i < n; ++i) out->body[i] = store_byte(static_cast<unsigned char>(data->body[i]), line);
    out->length = n;
    out->body[n] = 0;
}

void append_clean(const vstring *data, he_line_buffer *line, boolean comma) {
    vstring clean;
    clean_copy(data, VSTRING_CAPACITY, line, &clean);
    append_vstring(&clean, &line->ltext, &line->lover, comma);
}

void append_clean(const bigvstring *data, he_line_buffer *line, boolean comma) {
    bigvstring clean;
    clean_copy(data, BIGVSTRING_CAPACITY, line, &clean);
    append_bigvstring(&clean, &line->ltext, &line->lover, comma);
}

// "(" comment ")" with "(", ")" and "\" escaped; the comment is cut where
// its escaped form and the closing parenthesis would pass 252 characters,
// never between a backslash and the character it escapes.
void build_comment(const vstring *comment, vstring *out) {
    int32_t n = text_length(comment, VSTRING_CAPACITY);
    int32_t len = 0;
    out->body[len++] = '(';
    for (int32_t i = 0; i < n; ++i) {
        char c = comment->body[i];
        bool escape = c == '(' || c == ')' || c == '\\';
        if (len + (escape ? 2 : 1) > VSTRING_CAPACITY - 1) break;
        if (escape) out->body[len++] = '\\';
        out->body[len++] = c;
    }
    out->body[len++] = ')';
    out->length = len;
    out->body[len] = 0;
}

template <class S>
void append_header(const S *data, int32_t capacity, const vstring *comment, boolean comma,
                   he_line_types he_item, he_line_buffer **header) {
    he_line_buffer *line = header[he_item];
    if (line != nullptr)
        append_clean(data, line, comma);
    else if (add_text(data != nullptr ? data->body : nullptr, text_length(data, capacity), he_item, he_item,
                      false, false, header) == nullptr)
        return;
    line = header[he_item];
    if (text_length(comment, VSTRING_CAPACITY) == 0) return;
    vstring text;
    build_comment(comment, &text);
    append_clean(&text, line, FALSE);
}

}  // namespace

extern "C" {

void he_add_vstring_header(const vstring *data, he_line_types regular_item, he_line_types resent_item, int flags,
                           he_line_buffer **header) {
    add_text(data != nullptr ? data->body : nullptr, text_length(data, VSTRING_CAPACITY), regular_item,
             resent_item, (flags & HE_ADD_SPLIT) != 0, (flags & HE_ADD_APPEND) != 0, header);
}

void he_add_bigvstring_header(const bigvstring *data, he_line_types regular_item, he_line_types resent_item,
                              boolean multiple_, bigvstringl *extra, he_line_buffer **header) {
    he_line_buffer *line = add_text(data != nullptr ? data->body : nullptr, text_length(data, BIGVSTRING_CAPACITY),
                                    regular_item, resent_item, multiple_ != 0, false, header);
    if (line == nullptr || multiple_) return;
    clean_chain(extra);
    line->lover = extra;
}

he_line_buffer *he_add_integer_header(int data, he_line_types he_item, he_line_buffer **header) {
    he_line_buffer *line = new_line(he_item);
    if (line == nullptr) return nullptr;
    line->lvalu = data;
    link_front(line, header);
    he_weave_line(line, header, TRUE);
    return line;
}

he_line_buffer *he_add_time_header(const time_vector *idata, he_line_types he_item, he_line_buffer **header) {
    he_line_buffer *line = he_add_integer_header(1, he_item, header);
    if (line != nullptr) line->ltime = *idata;
    return line;
}

void he_append_vstring_header(const vstring *data, const vstring *comment, boolean comma, he_line_types he_item,
                              he_line_buffer **header) {
    append_header(data, VSTRING_CAPACITY, comment, comma, he_item, header);
}

void he_append_bigvstring_header(const bigvstring *data, const vstring *comment, boolean comma,
                                 he_line_types he_item, he_line_buffer **header) {
    append_header(data, BIGVSTRING_CAPACITY, comment, comma, he_item, header);
}

}  // extern "C"
