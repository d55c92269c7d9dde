// longtext.cc - appending pieces to long texts and copying overflow chains.
//
// A long text is a bigvstring followed by a chain of bigvstringl nodes.
// append_vstring and append_bigvstring add a piece behind a list separator
// (", " with comma, else a blank unless the text already ends with a blank
// or a tab); the separator and then the piece go into the last piece of
// the text, and what does not fit into one new node from the free list,
// linked at the end.  copy_over duplicates a chain node by node.
//
// A node the heap cannot give ends the text where it is; nothing fails.

#include <string.h>

#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl {
namespace {

// The piece that receives appended text: the last node of the chain, else
// the string itself.
struct long_text_end {
    bigvstring *text;
    bigvstringl **lover;
    bigvstringl *last;

    long_text_end(bigvstring *t, bigvstringl **o) : text(t), lover(o), last(nullptr) {
        for (bigvstringl *n = *lover; n != nullptr; n = n->link) last = n;
    }

    bigvstring *piece() { return last != nullptr ? &last->val : text; }

    // Links a new empty node at the end; false when the heap has none.
    bool grow() {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) return false;
        node->link = nullptr;
        node->prev = last;
        node->index = nullptr;
        node->val.length = 0;
        (last != nullptr ? last->link : *lover) = node;
        last = node;
        return true;
    }

    void put_char(char c) {
        if (room_of(*piece()) == 0 && !grow()) return;
        piece()->body[piece()->length++] = c;
    }

    // Fills the last piece, then one new node with the rest.
    void put_text(std::string_view s) {
        bigvstring *p = piece();
        size_t first = std::min(s.size(), static_cast<size_t>(room_of(*p)));
        append_raw(p, s.data(), static_cast<int32_t>(first));
        s.remove_prefix(first);
        if (s.empty() || !grow()) return;
        append_raw(piece(), s.data(), static_cast<int32_t>(s.size()));
    }
};

// The last character of the last non-empty piece; 0 when the text is empty.
char last_char(const bigvstring *text, const bigvstringl *chain, bool *empty) {
    char c = 0;
    *empty = true;
    if (int32_t n = text_length(*text); n > 0) {
        c = text->body[n - 1];
        *empty = false;
    }
    for (; chain != nullptr; chain = chain->link) {
        if (int32_t n = text_length(chain->val); n > 0) {
            c = chain->val.body[n - 1];
            *empty = false;
        }
    }
    return c;
}

template <sized_string S>
void append_piece(const S *line_buffer, bigvstring *ltext, bigvstringl **lover, boolean comma) {
    if (ltext == nullptr || lover == nullptr) return;
    bool empty;
    char last = last_char(ltext, *lover, &empty);
    long_text_end end(ltext, lover);
    if (!empty) {
        if (comma) {
            end.put_char(',');
            end.put_char(' ');
        } else if (last != ' ' && last != '\t') {
            end.put_char(' ');
        }
    }
    if (line_buffer == nullptr) return;
    end.put_text({line_buffer->body, static_cast<size_t>(text_length(*line_buffer))});
}

}  // namespace
}  // namespace vorl

extern "C" {

void append_vstring(const vstring *line_buffer, bigvstring *ltext, bigvstringl **lover,
                    boolean comma) {
    vorl::append_piece(line_buffer, ltext, lover, comma);
}

void append_bigvstring(const bigvstring *line_buffer, bigvstring *ltext, bigvstringl **lover,
                       boolean comma) {
    vorl::append_piece(line_buffer, ltext, lover, comma);
}

int32_t copy_over(bigvstringl **dst, const bigvstringl *src, boolean lower) {
    if (dst == nullptr) return 0;
    *dst = nullptr;
    int32_t total = 0;
    bigvstringl *last = nullptr;
    for (; src != nullptr; src = src->link) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) break;
        int32_t n = vorl::text_length(src->val);
        if (lower) {
            for (int32_t i = 0; i < n; ++i)
                node->val.body[i] = static_cast<char>(
                    convert_to_lowercase[static_cast<unsigned char>(src->val.body[i])]);
        } else {
            memcpy(node->val.body, src->val.body, static_cast<size_t>(n));
        }
        node->val.length = n;
        node->index = src->index;
        node->link = nullptr;
        node->prev = last;
        (last != nullptr ? last->link : *dst) = node;
        last = node;
        total += n;
    }
    return total;
}

}  // extern "C"
