// mm_bigget_string.cc - the item reader of the alias file.
//
// Splits one item off a configuration line at a terminator character.  The
// terminator counts only outside double quotes, outside parentheses (which
// nest), outside an angle-bracket address once an at sign was seen after
// its "<" (a source route "<@a,@b:u@c>" stays whole), and not right after a
// backslash inside quotes or parentheses.  With continuation on, a line
// whose last character is a backslash goes on at the first non-blank of the
// next line of the file stack (the backslash dropped), and "!" after a
// blank or tab outside quotes and parentheses turns into a blank and cuts
// the rest of the line as a comment.  Leading blanks and tabs are skipped,
// trailing ones dropped; with blank_ignore an empty item before a
// terminator is passed over.
//
// The scanner is shared with mmc_bigget_url_string, which reads its
// continuation lines from a URL context: the line source is a parameter.
//
// Interface: mm_bigget_string (vorl/config/pool.h); bigget_item and
// file_stack_source (bigget_internal.h): the same reader for any line
// source, telling its caller what the result alone cannot (an item cut at
// the string's 252 characters, a continuation line that was an include
// line which could not be followed).  The position is left after the
// terminator, or past the end of the line.  A continuation that meets the
// end of its source, an include file that cannot be opened or an empty
// line ends the item and leaves the line empty.  Include files opened on
// the way are recorded with mm_add_file_member.
//
// Diagnostics: none; the result (and bigget_item's faults) say what was
// read.
#include <algorithm>
#include <cstring>

#include "config/bigget_internal.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

enum angle_types { angno, angmaybe, angyes };

// The scanning state of one call, shared by the reader and add_char.
struct LOC_mm_bigget_string {
    bigget_line_source source;
    boolean cont;
    vstring *s;
    bigvstring *line;
    int32_t *lineptr;
    bool quoted = false;
    bool quotequote = false;
    bool spacey = false;
    int32_t commentlevel = 0;
    angle_types inangle = angno;
    vorl::config::bigget_faults *faults = nullptr;
};

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

void skip_blanks(LOC_mm_bigget_string &l) {
    while (*l.lineptr <= l.line->length && is_blank(l.line->body[*l.lineptr - 1])) ++*l.lineptr;
}

bool at_continuation(const LOC_mm_bigget_string &l) {
    return l.cont && l.line->length > 0 && *l.lineptr == l.line->length &&
           l.line->body[l.line->length - 1] == '\\';
}

// Replaces the line by the next one of the source, positioned at its
// first non-blank.  False (line emptied) when the item ends there; an
// include line the source could not follow is told in the faults.
bool next_line(LOC_mm_bigget_string &l) {
    int32_t errno1 = 0, errno2 = 0;
    const int32_t result = l.source.read(l.source.owner, l.line, &errno1, &errno2);
    if (result == 1) {
        *l.lineptr = 1;
        skip_blanks(l);
        if (*l.lineptr <= l.line->length) return true;
    }
    if (result == -1 && l.faults != nullptr) {
        // The line holds the name the source could not follow.
        l.faults->include_failed = true;
        initstring(&l.faults->include_name, l.line->body, l.line->length);
        l.faults->errno1 = errno1;
        l.faults->errno2 = errno2;
    }
    l.line->length = 0;
    l.line->body[0] = '\0';
    *l.lineptr = 1;
    return false;
}

// The file stack's lines: include files opened on the way are recorded.
int32_t file_stack_line(void *owner, bigvstring *line, int32_t *errno1, int32_t *errno2) {
    auto *file_stack = static_cast<indirect_file_stack *>(owner);
    if (file_stack == nullptr) return 0;
    static const charset no_comments = {};
    const charset *comments = mm_master_table != nullptr ? &mm_master_table->comment_chars : &no_comments;
    for (;;) {
        const int32_t result = bigread_file_stack(file_stack, comments, line, errno1, errno2);
        if (result != 2) return result;
        mm_add_file_member(&file_stack->names[file_stack->index - 1], *errno1);
    }
}

// A character that changes no scanning state: anything but the terminator,
// blanks and the marks add_char looks at.
bool is_plain(char ch, char c) {
    switch (ch) {
    case ' ': case '\t': case '!': case '"': case '(': case ')': case '<': case '>': case '@': case '\\':
        return false;
    default:
        return ch != c;
    }
}

// Appends the run of plain characters that starts at *lineptr at once, as
// add_char would one by one (the state only loses spacey).
void add_plain_run(LOC_mm_bigget_string &l, char c) {
    const bigvstring &line = *l.line;
    int32_t end = *l.lineptr;
    while (end <= line.length && is_plain(line.body[end - 1], c)) ++end;
    const int32_t run = end - *l.lineptr;
    const int32_t take = std::min(run, std::max(VSTRING_CAPACITY - l.s->length, 0));
    memcpy(l.s->body + l.s->length, line.body + *l.lineptr - 1, static_cast<size_t>(take));
    l.s->length += take;
    if (take < run && l.faults != nullptr) l.faults->cut = true;
    l.spacey = false;
    *l.lineptr = end;
}

bool is_terminator(const LOC_mm_bigget_string &l, char ch, char c) {
    return ch == c && !l.quoted && l.commentlevel == 0 && l.inangle != angyes && !l.quotequote;
}

// Updates the scanning state for ch (the character at *lineptr) and
// appends it to the item.
void add_char(LOC_mm_bigget_string &l, char ch) {
    const bool outside = !l.quoted && l.commentlevel == 0;
    if (l.quotequote) {
        l.quotequote = false;
    } else if (l.cont && is_blank(ch) && outside) {
        l.spacey = true;
    } else {
        if (ch == '!' && l.spacey) {
            ch = ' ';
            l.line->length = *l.lineptr;  // the rest of the line is a comment
        } else if (ch == '"' && l.commentlevel == 0) {
            l.quoted = !l.quoted;
        } else if (ch == '(' && !l.quoted) {
            ++l.commentlevel;
        } else if (ch == ')' && l.commentlevel > 0) {
            --l.commentlevel;
        } else if (ch == '<' && outside) {
            l.inangle = angmaybe;
        } else if (ch == '>' && outside) {
            l.inangle = angno;
        } else if (ch == '@' && !l.quoted && l.inangle == angmaybe) {
            l.inangle = angyes;
        } else if (ch == '\\' && !outside) {
            l.quotequote = true;
        }
        l.spacey = false;
    }
    // The item keeps 252 characters; what does not fit is lost, which
    // matters (and is told) unless it is a blank that trimming drops.
    if (l.s->length < VSTRING_CAPACITY)
        l.s->body[l.s->length++] = ch;
    else if (!is_blank(ch) && l.faults != nullptr)
        l.faults->cut = true;
}

bool finish(vstring *s) {
    trim_blanks(s);
    s->body[s->length] = '\0';
    return s->length > 0;
}

}  // namespace

bigget_line_source file_stack_source(indirect_file_stack *file_stack) { return {file_stack_line, file_stack}; }

boolean bigget_item(bigget_line_source source, boolean cont, vstring *s, char c, bigvstring *line,
                    int32_t *lineptr, boolean blank_ignore, bigget_faults *faults) {
    if (faults != nullptr) {
        faults->cut = faults->include_failed = false;
        faults->include_name.length = 0;
        faults->errno1 = faults->errno2 = 0;
    }
    if (s == nullptr) return FALSE;
    s->length = 0;
    s->body[0] = '\0';
    if (line == nullptr || lineptr == nullptr) return FALSE;
    if (line->length < 0) line->length = 0;
    if (line->length > BIGVSTRING_CAPACITY) line->length = BIGVSTRING_CAPACITY;
    if (*lineptr < 1) *lineptr = 1;

    LOC_mm_bigget_string l{source, cont, s, line, lineptr};
    l.faults = faults;
    skip_blanks(l);
    for (;;) {
        if (at_continuation(l)) {
            if (!next_line(l)) break;
            continue;
        }
        if (*lineptr > line->length) break;
        const char ch = line->body[*lineptr - 1];
        if (is_terminator(l, ch, c)) {
            ++*lineptr;
            if (finish(s) || !blank_ignore) return s->length > 0;
            skip_blanks(l);  // an empty item is passed over: the next starts afresh
            continue;
        }
        if (!l.quotequote && is_plain(ch, c)) {
            add_plain_run(l, c);
            continue;
        }
        add_char(l, ch);
        ++*lineptr;
    }
    return finish(s);
}

}  // namespace vorl::config

boolean mm_bigget_string(indirect_file_stack *file_stack, boolean cont, vstring *s, char c,
                         bigvstring *line, int32_t *lineptr, boolean blank_ignore) {
    return vorl::config::bigget_item(vorl::config::file_stack_source(file_stack), cont, s, c, line, lineptr,
                                     blank_ignore);
}
