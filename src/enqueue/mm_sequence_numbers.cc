// mm_sequence_numbers.cc - taking the bracketed sequence numbers a list
// put into a Subject out again before the list puts in its own.
//
// Interface (enqueue/wtend_internal.h): bigcompress_sequence_numbers.
//
// The text and its overflow chain are read as one stream of characters.
// A "[" starts a collection that digits extend; a "]" drops the
// collection, so "[" digits "]" (and "[]") disappear; any other character
// gives the collection back as it was, followed by the character, and so
// does a collection that grows past 251 characters.  Whatever survives
// passes the blank filter: runs of blanks and tabs between visible
// characters become one blank, leading and trailing ones vanish.  The
// result fills the output text up to 8172 characters, leaving room for a
// tag put in front later, and continues in overflow nodes of 8192.  The
// output may be the input itself: it is replaced only once the whole
// input is read.
//
// Diagnostics: none; a node the heap cannot give ends the text there.
#include <algorithm>
#include <cstring>
#include <string>

#include "enqueue/wtend_internal.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kMainRoom = 8172;     // the output text's share
constexpr size_t kLongestCollection = 251;

// The state of one pass: the collection being gathered, the blank
// filter's memory, and the output being built.
struct compress_state {
    bool collecting = false;
    std::string collection;
    bool visible_seen = false;  // a visible character was written
    bool blanks_held = false;   // blanks came after it
    std::string main;
    bigvstringl *first = nullptr, *last = nullptr;
    bool out_of_memory = false;
};

// The output: the main text first, then overflow nodes.
void cchar_(compress_state *s, char ch) {
    if (s->out_of_memory) return;
    if (s->first == nullptr && static_cast<int32_t>(s->main.size()) < kMainRoom) {
        s->main.push_back(ch);
        return;
    }
    if (s->last == nullptr || s->last->val.length >= BIGVSTRING_CAPACITY) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) {
            s->out_of_memory = true;
            return;
        }
        node->link = nullptr;
        node->prev = s->last;
        node->index = nullptr;
        node->val.length = 0;
        (s->last != nullptr ? s->last->link : s->first) = node;
        s->last = node;
    }
    s->last->val.body[s->last->val.length++] = ch;
}

// The blank filter in front of the output.
void schar_(compress_state *s, char ch) {
    if (ch == ' ' || ch == '\t') {
        if (s->visible_seen) s->blanks_held = true;
        return;
    }
    if (s->blanks_held) cchar_(s, ' ');
    s->blanks_held = false;
    s->visible_seen = true;
    cchar_(s, ch);
}

void give_back(compress_state *s) {
    for (char c : s->collection) schar_(s, c);
    s->collection.clear();
    s->collecting = false;
}

void process_char_(compress_state *s, char ch) {
    if (!s->collecting) {
        if (ch == '[') {
            s->collecting = true;
            s->collection.assign(1, ch);
        } else {
            schar_(s, ch);
        }
        return;
    }
    if (ch >= '0' && ch <= '9') {
        if (s->collection.size() > kLongestCollection) {
            s->collection.push_back(ch);
            give_back(s);
        } else {
            s->collection.push_back(ch);
        }
        return;
    }
    if (ch == ']') {
        s->collection.clear();
        s->collecting = false;
        return;
    }
    give_back(s);
    schar_(s, ch);
}

template <class S>
void feed(compress_state *s, const S &text) {
    const int32_t n = std::min<int32_t>(std::max<int32_t>(text.length, 0), BIGVSTRING_CAPACITY);
    for (int32_t i = 0; i < n; ++i) process_char_(s, text.body[i]);
}

}  // namespace

void bigcompress_sequence_numbers(const bigvstring *text, const bigvstringl *over, bigvstring *out,
                                  bigvstringl **out_over, wtend_state *state) {
    (void)state;
    compress_state s;
    if (text != nullptr) feed(&s, *text);
    for (const bigvstringl *n = over; n != nullptr; n = n->link) feed(&s, n->val);
    if (s.collecting) give_back(&s);
    // The input is read whole; only now may the output replace it.
    biginitstring(out, s.main.data(), static_cast<int32_t>(s.main.size()));
    out->body[out->length] = '\0';
    if (out_over != nullptr) {
        dispose_bigvstringl_list(out_over);
        *out_over = s.first;
    } else {
        dispose_bigvstringl_list(&s.first);
    }
}

}  // namespace vorl::enqueue
