// longtext.h - reading and writing long texts character by character.
//
// A long text is a bigvstring followed by a chain of bigvstringl nodes (the
// overflow chain, along link); its characters are those of the string, then
// those of each node in order.  Length words outside 0..8,192 are cut into
// that range.
//
//   LongTextReader      forward, one character at a time
//   LongTextBackReader  backward from the last character, with a look at the
//                       character before the cursor; offsets count from the
//                       start of the whole text
//   LongTextWriter      collects a result: the first 8,192 characters in a
//                       local string, the rest in nodes from the free list;
//                       finish() hands both over, after which the chain the
//                       result pointer held before is given back.  All input
//                       is read before finish(), so input may be output.
//
// A node that cannot be taken from the heap ends the result there.
#ifndef VORL_UTIL_LONGTEXT_H
#define VORL_UTIL_LONGTEXT_H

#include <string.h>

#include <cstddef>
#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/util/strings.h"

namespace vorl {

inline std::string_view piece_text(const bigvstring *s) {
    if (s == nullptr) return {};
    return {s->body, static_cast<size_t>(text_length(*s))};
}

class LongTextReader {
public:
    LongTextReader(const bigvstring *head, const bigvstringl *chain)
        : piece_(piece_text(head)), next_(chain) {}

    bool next(char &c) {
        while (at_ == piece_.size()) {
            if (next_ == nullptr) return false;
            piece_ = piece_text(&next_->val);
            next_ = next_->link;
            at_ = 0;
        }
        c = piece_[at_++];
        return true;
    }

private:
    std::string_view piece_;
    const bigvstringl *next_;
    size_t at_ = 0;
};

// Calls step(c) for every character of the long text, in order.
template <class Step>
void for_each_longtext_char(const bigvstring *head, const bigvstringl *chain, Step &&step) {
    LongTextReader reader(head, chain);
    for (char c; reader.next(c);) step(c);
}

class LongTextBackReader {
public:
    LongTextBackReader(const bigvstring *head, const bigvstringl *chain) : head_(head), chain_(chain) {
        size_t pieces = 1;
        offset_ = piece_text(head).size();
        for (const bigvstringl *n = chain; n != nullptr; n = n->link, ++pieces)
            offset_ += piece_text(&n->val).size();
        piece_ = pieces - 1;
        at_ = piece_at(piece_).size();
    }

    // The number of characters before the cursor.
    size_t offset() const { return offset_; }

    bool prev(char &c) {
        if (!step_back(piece_, at_)) return false;
        c = piece_at(piece_)[at_];
        --offset_;
        return true;
    }

    // The character prev() would return, left unread.
    bool peek(char &c) const {
        size_t piece = piece_, at = at_;
        if (!step_back(piece, at)) return false;
        c = piece_at(piece)[at];
        return true;
    }

private:
    // Piece 0 is the string, piece k the k-th node (a walk along the chain;
    // chains are a few nodes long and the walk happens once per node).
    std::string_view piece_at(size_t k) const {
        if (k == 0) return piece_text(head_);
        const bigvstringl *n = chain_;
        while (--k > 0) n = n->link;
        return piece_text(&n->val);
    }

    bool step_back(size_t &piece, size_t &at) const {
        while (at == 0) {
            if (piece == 0) return false;
            at = piece_at(--piece).size();
        }
        --at;
        return true;
    }

    const bigvstring *head_;
    const bigvstringl *chain_;
    size_t piece_, at_, offset_;
};

class LongTextWriter {
public:
    LongTextWriter() { local_.length = 0; }
    ~LongTextWriter() { dispose_bigvstringl_list(&first_); }
    LongTextWriter(const LongTextWriter &) = delete;
    LongTextWriter &operator=(const LongTextWriter &) = delete;

    void put(char c) {
        if (local_.length < BIGVSTRING_CAPACITY) {
            local_.body[local_.length++] = c;
            return;
        }
        if ((last_ == nullptr || last_->val.length >= BIGVSTRING_CAPACITY) && !grow()) return;
        last_->val.body[last_->val.length++] = c;
    }

    void finish(bigvstring *vs2, bigvstringl **vo2) {
        if (vs2 != nullptr) {
            memcpy(vs2->body, local_.body, static_cast<size_t>(local_.length));
            vs2->length = local_.length;
        }
        if (vo2 == nullptr) return;
        dispose_bigvstringl_list(vo2);
        *vo2 = first_;
        first_ = last_ = nullptr;
    }

private:
    bool grow() {
        if (failed_) return false;
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) {
            failed_ = true;
            return false;
        }
        node->link = nullptr;
        node->prev = last_;
        node->index = nullptr;
        node->val.length = 0;
        (last_ == nullptr ? first_ : last_->link) = node;
        last_ = node;
        return true;
    }

    bigvstring local_;
    bigvstringl *first_ = nullptr;
    bigvstringl *last_ = nullptr;
    bool failed_ = false;
};

}  // namespace vorl

#endif
