// inline_options.cc - parsing inline NAME=value text into an option list.
//
// Interface (vorl/util/inline_options.h): vstring_options and
// bigvstring_options feed one line each into the parse kept in a
// vstring_option_state.
//
// Each character goes through these rules, in order: a character after a
// backslash is added (dropped inside a comment); a backslash makes the next
// character literal; inside quotes '"' ends them and anything else is
// added; inside a comment '(' and ')' change the depth and the rest is
// dropped; otherwise '"' opens quotes, '(' a comment, ';' ends the item,
// '=' switches from the name to the value (inside a value it is added),
// tab, blank, ')', ',', ':', '<' and '>' are dropped, and anything else is
// added.  Values are packed by the list's storage rules (option_store.h).
// Nothing here reports.

#include "vorl/util/inline_options.h"

#include <cstdlib>

#include "util/option_store.h"
#include "util/vstring_impl.h"

namespace {

using namespace vorl::opt;

void reset(vstring_option_state *state) {
    state->quoted = FALSE;
    state->literal = FALSE;
    state->place = inname;
    state->sptr = nullptr;
    state->comment_index = 0;
    state->option_current = nullptr;
    state->option_last = nullptr;
}

// The record characters go to, appended at the end of the list when there
// is none; null when it cannot be allocated.
option *current_record(option **first, vstring_option_state *state) {
    if (state->option_current != nullptr) return state->option_current;
    auto *o = static_cast<option *>(malloc(sizeof(option)));
    if (o == nullptr) return nullptr;
    clear_record(o);
    option *last = state->option_last;
    if (last == nullptr && *first != nullptr)  // a list handed in without its state
        for (last = *first; last->link != nullptr;) last = last->link;
    if (last == nullptr)
        *first = o;
    else
        last->link = o;
    state->option_last = state->option_current = o;
    return o;
}

void add_to_value(option *o, vstring_option_state *state, char c) {
    int32_t base = -1, len = 0;
    bigvstringl *ptr = nullptr;
    Packer packer(state->sptr);
    packer.begin({&base, &len, &ptr});
    packer.put(&c, 1);
    if (len == 0) return;  // no storage node could be had
    if (o->optvalbase < 0) {  // the value starts here
        o->optvalbase = base;
        o->optvalptr = ptr;
        o->optvallen = 0;
    }
    o->optvallen += len;
    state->sptr = packer.node();
}

void add_char(option **first, vstring_option_state *state, char c) {
    option *o = current_record(first, state);
    if (o == nullptr) return;
    if (state->place == inname) {
        const int32_t n = std::clamp(o->optname.length, 0, name_max);
        if (n >= name_max) return;
        o->optname.body[n] = c;
        o->optname.body[n + 1] = '\0';
        o->optname.length = n + 1;
    } else {
        add_to_value(o, state, c);
    }
}

void end_item(vstring_option_state *state) {
    state->place = inname;
    state->option_current = nullptr;
    if (state->sptr != nullptr && state->sptr->val.length > chain_fill_limit) state->sptr = nullptr;
}

void parse_char(option **first, vstring_option_state *state, char c) {
    if (state->literal) {
        state->literal = FALSE;
        if (state->comment_index <= 0) add_char(first, state, c);
        return;
    }
    if (c == '\\') {
        state->literal = TRUE;
        return;
    }
    if (state->quoted) {
        if (c == '"')
            state->quoted = FALSE;
        else
            add_char(first, state, c);
        return;
    }
    if (state->comment_index > 0) {
        if (c == '(') ++state->comment_index;
        if (c == ')') --state->comment_index;
        return;
    }
    switch (c) {
        case '"': state->quoted = TRUE; return;
        case '(': state->comment_index = 1; return;
        case ';': end_item(state); return;
        case '=':
            if (state->place == inname) {
                state->place = invalue;
                return;
            }
            break;
        case '\t': case ' ': case ')': case ',': case ':': case '<': case '>': return;
        default: break;
    }
    add_char(first, state, c);
}

template <class S>
void parse_line(const S *line, boolean first, option **option_first, vstring_option_state *state) {
    if (option_first == nullptr || state == nullptr) return;
    if (first) {
        *option_first = nullptr;
        reset(state);
    }
    if (line == nullptr) return;
    const int32_t n = vorl::text_length(*line);
    for (int32_t i = 0; i < n; ++i) parse_char(option_first, state, line->body[i]);
}

}  // namespace

extern "C" {

void vstring_options(const vstring *line, boolean first, option **option_first, vstring_option_state *state) {
    parse_line(line, first, option_first, state);
}

void bigvstring_options(const bigvstring *line, boolean first, option **option_first,
                        vstring_option_state *state) {
    parse_line(line, first, option_first, state);
}

}  // extern "C"
