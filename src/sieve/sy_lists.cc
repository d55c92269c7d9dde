// sy_lists.cc - list combination: pairwise, cross product, cycling and
// append of two list chains whose elements carry attribute characters.
//
// Interface: listcat and sy_list_combine (sy_operators.h).
//
// Append links the right chain after the left one; the left list takes the
// right attribute only when its own is blank.  The other modes sort each
// list's elements into classes by attribute character (a whole blank list
// is one blank class; in a non-blank list elements of classes other than
// blank, "!", "+" and "*" are dropped) and then walk the pair table below,
// so the result follows its rows, not the order of the lists.  Every pair
// is counted; only the first sy_maxlistsize are made.
//
// Diagnostics: "List too large" when the count passes sy_maxlistsize;
// "Internal expression error: out of memory" when no node can be had.
// Element texts are cut at 8192 characters without a word.
//
// Cost: append and the empty cases are linear in the left list; pairing
// makes one step per counted pair.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sy_operators.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

struct pair_row {
    char left;
    char right;
    char result;
};

// The pair table, one case for each blank / non-blank combination of the
// two lists' own attribute characters.
constexpr pair_row both_blank_rows[] = {{' ', ' ', ' '}};
constexpr pair_row left_blank_rows[] = {{' ', '!', '!'}, {' ', '+', '+'}, {' ', ' ', ' '}, {' ', '*', '*'}};
constexpr pair_row right_blank_rows[] = {{'!', ' ', '!'}, {'+', ' ', '+'}, {' ', ' ', ' '}, {'*', ' ', '*'}};
constexpr pair_row neither_blank_rows[] = {{'!', '!', '!'}, {'!', '*', '!'}, {'*', '!', '!'},
                                           {'+', '+', '+'}, {'+', '*', '+'}, {'*', '+', '+'},
                                           {' ', ' ', ' '}, {' ', '*', ' '}, {'*', '*', '*'}};

struct pair_case {
    const pair_row *rows;
    size_t count;
};

pair_case rows_for(char dat, char sat) {
    bool lb = dat == ' ', rb = sat == ' ';
    if (lb && rb) return {both_blank_rows, std::size(both_blank_rows)};
    if (lb) return {left_blank_rows, std::size(left_blank_rows)};
    if (rb) return {right_blank_rows, std::size(right_blank_rows)};
    return {neither_blank_rows, std::size(neither_blank_rows)};
}

// The classes the table knows: blank, "!", "+", "*".
constexpr char class_chars[] = {' ', '!', '+', '*'};
constexpr int kClasses = 4;

int class_of(char attr) {
    char c = static_cast<char>(static_cast<unsigned char>(attr) & 0x7F);
    for (int k = 0; k < kClasses; ++k)
        if (class_chars[k] == c) return k;
    return -1;
}

using bucket = std::vector<const bigvstringl *>;

// Sorts a list's elements into the table's classes, keeping their order.
void sort_into(const bigvstringl *chain, char list_attr, bucket (&out)[kClasses]) {
    for (const bigvstringl *node = chain; node != nullptr; node = node->link) {
        int k = list_attr == ' ' ? 0 : class_of(sy_node_attr(node));
        if (k >= 0) out[k].push_back(node);
    }
}

const bucket &bucket_for(const bucket (&b)[kClasses], char c) { return b[class_of(c)]; }

int32_t text_length(const bigvstringl *node) {
    return std::clamp<int32_t>(node->val.length, 0, BIGVSTRING_CAPACITY);
}

bool fail(vstring *reason, const char *text) {
    if (reason != nullptr) initstrings(reason, text);
    return false;
}

// The result under construction.
struct builder {
    bigvstringl *head = nullptr;
    bigvstringl *tail = nullptr;
    int64_t count = 0;
    bool out_of_memory = false;

    // Counts one pair and, while within the limit, appends left's text
    // followed by right's (cut at 8192 characters) with attribute attr.
    void new_element(const bigvstringl *left, const bigvstringl *right, char attr) {
        if (++count > sy_maxlistsize || out_of_memory) return;
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) {
            out_of_memory = true;
            return;
        }
        int32_t a = text_length(left);
        int32_t b = std::min(text_length(right), BIGVSTRING_CAPACITY - a);
        std::memcpy(node->val.body, left->val.body, static_cast<size_t>(a));
        std::memcpy(node->val.body + a, right->val.body, static_cast<size_t>(b));
        node->val.length = a + b;
        node->val.body[a + b] = '\0';
        node->link = nullptr;
        node->prev = tail;
        sy_set_node_attr(node, attr);
        (tail == nullptr ? head : tail->link) = node;
        tail = node;
    }
};

void pair_buckets(builder &out, const bucket &l, const bucket &r, char attr, int32_t mode) {
    size_t nl = l.size(), nr = r.size();
    if (mode == SY_LIST_CROSS) {
        for (const bigvstringl *a : l)
            for (const bigvstringl *b : r) out.new_element(a, b, attr);
        return;
    }
    size_t n = mode == SY_LIST_PAIRWISE ? std::min(nl, nr) : std::max(nl, nr);
    for (size_t k = 0; k < n; ++k) out.new_element(l[k % nl], r[k % nr], attr);
}

bigvstringl *last_node(bigvstringl *chain) {
    while (chain->link != nullptr) chain = chain->link;
    return chain;
}

bool append_lists(bigvstringl **dst, char *dat, int32_t *dstlength, bigvstringl **src, char sat,
                  int32_t srclength, vstring *reason) {
    int64_t total = static_cast<int64_t>(*dstlength) + srclength;
    if (total > sy_maxlistsize) {
        dispose_bigvstringl_list(src);
        *src = nullptr;
        return fail(reason, "List too large");
    }
    bigvstringl *tail = last_node(*dst);
    tail->link = *src;
    (*src)->prev = tail;
    *src = nullptr;
    *dstlength = static_cast<int32_t>(total);
    if (*dat == ' ') *dat = sat;
    return true;
}

}  // namespace

bool listcat(bigvstringl **dst, char *dat, int32_t *dstlength, bigvstringl **src, char sat, int32_t srclength,
             int32_t mode, vstring *reason) {
    if (*src == nullptr) return true;
    if (*dst == nullptr) {
        *dst = *src;
        *src = nullptr;
        *dstlength = srclength;
        if (*dat == ' ') *dat = sat;
        if (srclength > sy_maxlistsize) return fail(reason, "List too large");
        return true;
    }
    if (mode == SY_LIST_APPEND) return append_lists(dst, dat, dstlength, src, sat, srclength, reason);

    bucket left[kClasses], right[kClasses];
    sort_into(*dst, *dat, left);
    sort_into(*src, sat, right);
    builder out;
    pair_case table = rows_for(*dat, sat);
    for (size_t k = 0; k < table.count; ++k) {
        const pair_row &row = table.rows[k];
        const bucket &l = bucket_for(left, row.left), &r = bucket_for(right, row.right);
        if (!l.empty() && !r.empty()) pair_buckets(out, l, r, row.result, mode);
    }
    dispose_bigvstringl_list(dst);
    dispose_bigvstringl_list(src);
    *dst = out.head;
    *src = nullptr;
    *dstlength = static_cast<int32_t>(std::min<int64_t>(out.count, INT32_MAX));
    if (out.out_of_memory) return fail(reason, "Internal expression error: out of memory");
    if (out.count > sy_maxlistsize) return fail(reason, "List too large");
    return true;
}

bool sy_list_combine(sy_value *left, sy_value *right, int32_t mode, vstring *reason) {
    bool ok = listcat(&left->un.lvalue, &left->un.lattr, &left->un.llength, &right->un.lvalue, right->un.lattr,
                      right->un.llength, mode, reason);
    right->un.lvalue = nullptr;
    right->un.llength = 0;
    return ok;
}

}  // namespace vorl::sieve
