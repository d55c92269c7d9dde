// x400_avpl.cc - attribute-value lists: copies, the debug listing, the
// canonical order with its stable merge sort, and the comparison of two
// lists.
//
// Interface (vorl/x400/avpl.h): x400_copy_avpl, x400_cat_avpl,
// x400_dump_avpl, x400_rank, x400_sort_avpl, x400_compare_avpl.
// Diagnostics: none.
//
// Lists of up to 32 nodes sort by a stable insertion over an array of
// their nodes.  Longer ones take a natural merge sort over 25 bins without
// recursion: bin k holds a run merged from 2^k input runs.  The caller holds the list by its
// first node, so that node's storage stays first: its contents move to a
// spare node for the sort and the sorted first node is copied back.  The
// spare lives on the stack, so a sort takes nothing from the node cache.
#include <cstdio>
#include <cstring>

#include "vorl/util/search.h"
#include "x400_text.h"

using namespace vorl::x400;

namespace {

constexpr int kBins = 25;

// The canonical order of x400_rank, inline for the sort's comparisons.
inline int rank(const ORattrvalue *a, const ORattrvalue *b, bool values) {
    if (a->keycode != b->keycode) return a->keycode < b->keycode ? -1 : 1;
    if (a->keycode == 0 || values)
        if (const int c = fold_compare(view(a->attrnam), view(b->attrnam)); c != 0) return c;
    if (a->precedence != b->precedence) return a->precedence < b->precedence ? -1 : 1;
    if (!values) return 0;
    return fold_compare(view(a->attrval), view(b->attrval));
}

// Whether two nodes rank equal with their values: what decides is
// tested first, lengths before letters.
inline bool same(const ORattrvalue *a, const ORattrvalue *b) {
    return a->keycode == b->keycode && a->precedence == b->precedence &&
           view(a->attrnam).size() == view(b->attrnam).size() && view(a->attrval).size() == view(b->attrval).size() &&
           fold_equal(view(a->attrval), view(b->attrval)) && fold_equal(view(a->attrnam), view(b->attrnam));
}

// The canonical order, with values (and names) breaking its ties when
// values is set: a finer order in which nodes equal including values
// stand together.
int order(const ORattrvalue *a, const ORattrvalue *b, bool values) {
    const int r = rank(a, b, false);
    return r != 0 || !values ? r : rank(a, b, true);
}

// Merges run e (earlier in the input) with run l; equal nodes keep their
// order.  head is scratch storage whose link receives the result.
ORattrvalue *merge(ORattrvalue *head, ORattrvalue *e, ORattrvalue *l, bool values) {
    ORattrvalue *tail = head;
    while (e != nullptr && l != nullptr) {
        if (order(e, l, values) > 0) {
            tail->link = l;
            l = l->link;
        } else {
            tail->link = e;
            e = e->link;
        }
        tail = tail->link;
    }
    tail->link = e != nullptr ? e : l;
    return head->link;
}

// Cuts the leading run off *rest and returns it.
ORattrvalue *cut_run(ORattrvalue **rest, bool values) {
    ORattrvalue *run = *rest;
    ORattrvalue *n = run;
    while (n->link != nullptr && order(n, n->link, values) <= 0) n = n->link;
    *rest = n->link;
    n->link = nullptr;
    return run;
}

// Copies a counted string up to its terminating NUL in blocks of 16
// bytes: short texts copy in a move or two, without a call.
template <typename S>
void copy_text(S *dst, const S *src) {
    constexpr size_t kBody = sizeof(src->body);
    const size_t n = std::min(static_cast<size_t>(std::max(src->length, 0)) + 1, kBody);
    size_t i = 0;
    for (; i < n && i + 16 <= kBody; i += 16) std::memcpy(dst->body + i, src->body + i, 16);
    for (; i < n; ++i) dst->body[i] = src->body[i];
    dst->length = src->length;
}

void copy_contents(ORattrvalue *dst, const ORattrvalue *src) {
    dst->keycode = src->keycode;
    dst->precedence = src->precedence;
    copy_text(&dst->attrnam, &src->attrnam);
    copy_text(&dst->attrval, &src->attrval);
}

// Copies a node's fields: its texts up to their terminating NUL.
void move_node(ORattrvalue *dst, const ORattrvalue *src) {
    dst->link = src->link;
    copy_contents(dst, src);
}

// The fields of two nodes but their links, exchanged.
void swap_contents(ORattrvalue *a, ORattrvalue *b) {
    ORattrvalue t;
    copy_contents(&t, a);
    copy_contents(a, b);
    copy_contents(b, &t);
}

// Lists up to this long sort by insertion over an array of their nodes.
constexpr int kShortList = 32;

// Sorts a short list stably by order(), keeping the first node's storage
// first: the sorted head's contents are swapped into it.  False when the
// list is longer than kShortList.
bool sort_short(ORattrvalue *first, bool values) {
    ORattrvalue *nodes[kShortList];
    int count = 0;
    for (ORattrvalue *n = first; n != nullptr; n = n->link) {
        if (count == kShortList) return false;
        nodes[count++] = n;
    }
    for (int i = 1; i < count; ++i) {
        ORattrvalue *n = nodes[i];
        int j = i;
        for (; j > 0 && order(nodes[j - 1], n, values) > 0; --j) nodes[j] = nodes[j - 1];
        nodes[j] = n;
    }
    if (nodes[0] != first) {
        int k = 1;
        while (nodes[k] != first) ++k;
        swap_contents(first, nodes[0]);
        nodes[k] = nodes[0];
        nodes[0] = first;
    }
    for (int i = 0; i + 1 < count; ++i) nodes[i]->link = nodes[i + 1];
    nodes[count - 1]->link = nullptr;
    return true;
}

// Sorts stably by order().  The first node's contents move to a spare on
// the stack for the sort; the sorted head's contents are copied into the
// first node, and the spare's contents into the head's storage.
void sort_list(ORattrvalue *first, bool values) {
    if (first == nullptr || sort_short(first, values)) return;
    ORattrvalue spare;
    move_node(&spare, first);
    ORattrvalue *bins[kBins] = {};
    ORattrvalue *rest = &spare;
    while (rest != nullptr) {
        ORattrvalue *run = cut_run(&rest, values);
        int k = 0;
        for (; k < kBins && bins[k] != nullptr; ++k) {
            run = merge(first, bins[k], run, values);
            bins[k] = nullptr;
        }
        // More runs than the bins hold stay merged in the last bin.
        bins[k < kBins ? k : kBins - 1] = run;
    }
    ORattrvalue *head = nullptr;
    for (int k = 0; k < kBins; ++k)
        if (bins[k] != nullptr) head = head == nullptr ? bins[k] : merge(first, bins[k], head, values);
    move_node(first, head);
    if (head == &spare) return;
    ORattrvalue *before = first;
    while (before->link != &spare) before = before->link;
    move_node(head, &spare);
    before->link = head;
}

// Moves a compare state by one subset step.
x400_compare_result step(x400_compare_result state, x400_compare_result toward) {
    const x400_compare_result other = toward == x400_left_subset ? x400_right_subset : x400_left_subset;
    if (state == x400_equal) return toward;
    if (state == other) return x400_not_equal;
    return state;
}

bool ignored(const ORattrvalue *node, const vstring *ignore) {
    if (ignore == nullptr || ignore->length == 0) return false;
    vstring pattern;
    assign(&pattern, "|");
    append(&pattern, view(node->attrnam));
    append(&pattern, '|');
    return vstringfind(ignore, &pattern, 1) != 0;
}

x400_compare_result compare_pass(const ORattrvalue *l, const ORattrvalue *r, const vstring *ignore, bool first) {
    x400_compare_result state = x400_equal;
    while (l != nullptr && r != nullptr) {
        if (ignored(l, ignore)) {
            l = l->link;
        } else if (ignored(r, ignore)) {
            r = r->link;
        } else if (same(l, r)) {
            l = l->link, r = r->link;
        } else if (first) {
            l = l->link, state = step(state, x400_right_subset);
        } else {
            r = r->link, state = step(state, x400_left_subset);
        }
    }
    if (l != nullptr) state = step(state, x400_right_subset);
    if (r != nullptr) state = step(state, x400_left_subset);
    return state;
}

}  // namespace

extern "C" {

void x400_copy_avpl(ORattrvalue **dst, const ORattrvalue *src) {
    ORattrvalue *head = nullptr;
    ORattrvalue **tail = &head;
    for (; src != nullptr; src = src->link) {
        ORattrvalue *n;
        x400_new_avpl_cache(&n);
        if (n == nullptr) break;
        *n = *src;
        n->link = nullptr;
        *tail = n;
        tail = &n->link;
    }
    *dst = head;
}

void x400_cat_avpl(ORattrvalue **dst, const ORattrvalue *src) {
    ORattrvalue *copy;
    x400_copy_avpl(&copy, src);
    link_after(dst, copy);
}

void x400_dump_avpl(FILE *out, const ORattrvalue *list, int32_t keyfirst, int32_t keylast,
                    const ORkeyname *keytable) {
    for (; list != nullptr; list = list->link) {
        const int32_t k = list->keycode % 1000;
        if (keytable != nullptr && k >= keyfirst && k <= keylast) {
            const ORkeyname &key = keytable[k - keyfirst];
            std::fprintf(out, "%-18.*s", std::min(std::max(key.length, 0), OR_KEYNAME_LENGTH), key.body);
        } else {
            char number[16];
            std::snprintf(number, sizeof number, "%3d", k);
            std::fprintf(out, "%-18s", number);
        }
        std::fprintf(out, " %3d %-40.*s%.*s\n", list->precedence % 1000, list->attrnam.length, list->attrnam.body,
                     list->attrval.length, list->attrval.body);
    }
}

int x400_rank(const ORattrvalue *a, const ORattrvalue *b, boolean rankvalues) { return rank(a, b, rankvalues); }

void x400_sort_avpl(ORattrvalue *first, boolean nodup) {
    if (first == nullptr) return;
    sort_list(first, false);
    if (!nodup) return;
    // Duplicates go back to the cache together, under one hold of its mutex.
    ORattrvalue *gone = nullptr;
    for (ORattrvalue *n = first; n->link != nullptr;) {
        if (same(n, n->link)) {
            ORattrvalue *dup = n->link;
            n->link = dup->link;
            dup->link = gone;
            gone = dup;
        } else {
            n = n->link;
        }
    }
    x400_disp_avpl(&gone);
}

x400_compare_result x400_compare_avpl(ORattrvalue *left, ORattrvalue *right, const vstring *ignore) {
    // Values order nodes of one attribute too, so that the walk meets the
    // values of both lists in one order.
    sort_list(left, true);
    sort_list(right, true);
    const x400_compare_result pass1 = compare_pass(left, right, ignore, true);
    return pass1 == x400_not_equal ? compare_pass(left, right, ignore, false) : pass1;
}

}  // extern "C"
