// option_store.h - how the values of an option list are stored.
//
// The texts of all values of one list (and the charset and language parts of
// MIME parameters) lie one after another in chains of 8,192-character
// bigvstringl nodes taken from the process-wide free list.  A value is a
// slice: `base` (0-based offset into node `ptr`), `len` characters running
// on through the following nodes; the empty slice has base -1 and length 0.
//
// Packing rules, kept here and nowhere else:
//   - characters go to the end of the current node; a full node (8,192)
//     gets a new node linked after it (prev set), filled from offset 0;
//   - after a finished slice the next one goes on in the same node unless
//     that node holds more than 8,172 characters: then it starts a new,
//     unlinked chain;
//   - a chain belongs to the record whose slice begins at offset 0 of the
//     chain's first node (prev null); disposing of that record frees it.
//
// Nodes only ever grow at their end, so a node with room left is always the
// last of its chain and the text of a finished slice never moves.  A node
// that cannot be had (exhausted heap) cuts the slice silently.
#ifndef VORL_UTIL_OPTION_STORE_H
#define VORL_UTIL_OPTION_STORE_H

#include <algorithm>
#include <cstring>
#include <string_view>

#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::opt {

inline constexpr int32_t node_capacity = BIGVSTRING_CAPACITY;  // 8,192
inline constexpr int32_t chain_fill_limit = 8172;               // more: next slice starts a chain
inline constexpr int32_t shared_room_min = 20;                  // put_option_*: room worth sharing
inline constexpr int32_t name_max = OPTIONVSTRING_CAPACITY;     // 80

// The three fields of one stored text of a record.
struct Slice {
    int32_t *base;
    int32_t *len;
    bigvstringl **ptr;
};
inline Slice value_slice(option *o) { return {&o->optvalbase, &o->optvallen, &o->optvalptr}; }
inline Slice charset_slice(option *o) { return {&o->charvalbase, &o->charvallen, &o->charvalptr}; }
inline Slice lang_slice(option *o) { return {&o->langvalbase, &o->langvallen, &o->langvalptr}; }

// Calls chunk(pointer, count) for the consecutive pieces of a stored text,
// node by node; stops early when chunk returns false.
template <class Chunk>
void for_each_chunk(const bigvstringl *node, int32_t base, int32_t len, Chunk &&chunk) {
    if (node == nullptr || base < 0 || len <= 0) return;
    int32_t off = base;
    while (len > 0 && node != nullptr) {
        const int32_t have = std::clamp(node->val.length, 0, node_capacity);
        if (off >= have) {
            node = node->link;
            off = 0;
            continue;
        }
        const int32_t n = std::min(len, have - off);
        if (!chunk(node->val.body + off, n)) return;
        len -= n;
        off += n;
    }
}

// Copies a stored text into a counted string of capacity Cap, cut there.
template <class S, int32_t Cap>
void copy_slice(const bigvstringl *node, int32_t base, int32_t len, S *out) {
    int32_t n = 0;
    for_each_chunk(node, base, len, [&](const char *p, int32_t k) {
        const int32_t take = std::min(k, Cap - n);
        std::memcpy(out->body + n, p, static_cast<size_t>(take));
        n += take;
        return n < Cap;
    });
    out->length = n;
    out->body[n] = '\0';
}

inline void copy_value(const option *o, vstring *out) {
    copy_slice<vstring, VSTRING_CAPACITY>(o->optvalptr, o->optvalbase, o->optvallen, out);
}
inline void copy_value(const option *o, bigvstring *out) {
    copy_slice<bigvstring, BIGVSTRING_CAPACITY>(o->optvalptr, o->optvalbase, o->optvallen, out);
}

inline std::string_view name_of(const option *o) {
    return {o->optname.body, static_cast<size_t>(std::clamp(o->optname.length, 0, name_max))};
}

// A record is fresh: no name, empty texts, no hash fields, optpart -1.
inline void clear_record(option *o) {
    std::memset(o, 0, sizeof *o);
    o->optvalbase = o->charvalbase = o->langvalbase = -1;
    o->optpart = -1;
}

inline void set_name(option *o, const char *p, int32_t n) {
    n = std::clamp(n, 0, name_max);
    std::memcpy(o->optname.body, p, static_cast<size_t>(n));
    o->optname.body[n] = '\0';
    o->optname.length = n;
}

// The node a new slice goes on in, given the node where an existing slice
// begins: the last node of its chain when that node holds at most 8,172
// characters, else none (a new chain).
inline bigvstringl *continue_node(const bigvstringl *start) {
    if (start == nullptr || start->val.length > chain_fill_limit) return nullptr;
    while (start->link != nullptr) start = start->link;
    return const_cast<bigvstringl *>(start);
}

// Appends slices by the packing rules.  begin() opens a slice on a record's
// three fields, put() adds characters, end() closes it.
class Packer {
public:
    // node: where the packing goes on (its chain's last node is used).
    explicit Packer(bigvstringl *node = nullptr) : node_(node) {
        while (node_ != nullptr && node_->link != nullptr) node_ = node_->link;
    }

    void begin(Slice s) {
        slice_ = s;
        *s.base = -1;
        *s.len = 0;
        *s.ptr = node_;
    }
    void put(const char *p, int32_t n) {
        while (n > 0) {
            if ((node_ == nullptr || node_->val.length >= node_capacity) && !grow()) return;
            if (*slice_.len == 0) {
                *slice_.ptr = node_;
                *slice_.base = node_->val.length;
            }
            const int32_t take = std::min(n, node_capacity - node_->val.length);
            std::memcpy(node_->val.body + node_->val.length, p, static_cast<size_t>(take));
            node_->val.length += take;
            node_->val.body[node_->val.length] = '\0';
            *slice_.len += take;
            p += take;
            n -= take;
        }
    }
    void put(std::string_view s) { put(s.data(), static_cast<int32_t>(s.size())); }
    void end() {
        if (node_ != nullptr && node_->val.length > chain_fill_limit) node_ = nullptr;
    }
    // Copies a stored text into a slice of this packing.
    void copy(const bigvstringl *node, int32_t base, int32_t len, Slice s) {
        begin(s);
        for_each_chunk(node, base, len, [&](const char *p, int32_t k) {
            put(p, k);
            return true;
        });
        end();
    }
    bigvstringl *node() const { return node_; }

private:
    bool grow() {
        bigvstringl *fresh = nullptr;
        new_bigvstringl_cache(&fresh);
        if (fresh == nullptr) return false;
        fresh->link = nullptr;
        fresh->prev = node_;
        fresh->index = nullptr;
        fresh->val.length = 0;
        fresh->val.body[0] = '\0';
        if (node_ != nullptr) node_->link = fresh;
        node_ = fresh;
        return true;
    }

    bigvstringl *node_;
    Slice slice_{};
};

// True when the record's slice owns the chain it lies in.
inline bool owns_chain(int32_t base, int32_t len, const bigvstringl *ptr) {
    return ptr != nullptr && base == 0 && len > 0 && ptr->prev == nullptr;
}

}  // namespace vorl::opt

#endif
