// mm_recipient_tree.cc - the per-channel recipient trees: the order of two
// recipients, top-down red-black insertion and the search for a
// duplicate.
//
// Two recipients rank by the characteristics that must agree for them to
// share one message file, in this order: envelope from, user name, the
// class of errors-to and of warnings-to, the lowest bit of the delivery
// receipt, the class of reply-to, comments, priority, sensitivity,
// importance, precedence, deferred, expiry, conversion tag, header
// addition, sequence number, host (forward, folded), address (in the
// channel's sort direction) and the filter chain.  Text keys are shared
// value nodes: the same node is equal, a missing one first, else the texts
// folded (a proper prefix first).  A class key is the class of the value's
// last character: "*" 1, "&" 2, "^" 3, backslash 4, anything else or
// nothing 0.  Header additions and filter chains rank by identity.
//
// Insertion goes down once, splitting every node with two red children on
// the way and rotating where two reds meet; nothing goes back up.  The
// copy count of a new record goes to the channel's estimate (per channel
// when it has an alternate queue directory, else the standard one) and to
// the context's.
//
// Interface (vorl/enqueue/recipient_tree.h): rank_, rank_header_addition,
// rank_sieve, insert_, find; vorl::enqueue::rotate, vorl::enqueue::split.
// Diagnostics: with debug above 5 the tree before and after an insertion
// and the new record, through mmc_print_addresses.
#include "vorl/enqueue/recipient_tree.h"

#include <stdlib.h>

#include <functional>

#include "enqueue/context_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/search.h"

namespace vorl::enqueue {
namespace {

template <typename T>
int32_t by_identity(const T *a, const T *b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return std::less<const T *>()(a, b) ? -1 : 1;
}

// A shared text key.
int32_t text_key(const vstringl *a, const vstringl *b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return vstringrank(&a->val, &b->val);
}

int32_t marker_class(const vstringl *v) {
    if (v == nullptr || v->val.length <= 0 || v->val.length > VSTRING_CAPACITY) return 0;
    switch (v->val.body[v->val.length - 1]) {
    case '*': return 1;
    case '&': return 2;
    case '^': return 3;
    case '\\': return 4;
    default: return 0;
    }
}

int32_t class_key(const vstringl *a, const vstringl *b) {
    if (a == b) return 0;
    const int32_t x = marker_class(a), y = marker_class(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int32_t number_key(int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// The keys in order of precedence; the first that differs decides.
int32_t rank_keys(const mm_address *a, const mm_address *b, int32_t direction) {
    int32_t r;
    if ((r = text_key(a->envelope_from, b->envelope_from)) != 0) return r;
    if ((r = text_key(a->username, b->username)) != 0) return r;
    if ((r = class_key(a->errors_to, b->errors_to)) != 0) return r;
    if ((r = class_key(a->warnings_to, b->warnings_to)) != 0) return r;
    if ((r = mm_receipt_compare(a->delivery_receipt, b->delivery_receipt, 2, FALSE)) != 0) return r;
    if ((r = class_key(a->reply_to, b->reply_to)) != 0) return r;
    const vstringl *const mm_address::*texts[] = {
        &mm_address::comments,   &mm_address::priority,   &mm_address::sensitivity,
        &mm_address::importance, &mm_address::precedence, &mm_address::deferred,
        &mm_address::expiry,     &mm_address::conversion_tag};
    for (auto field : texts)
        if ((r = text_key(a->*field, b->*field)) != 0) return r;
    if ((r = rank_header_addition(a->header_addition, b->header_addition)) != 0) return r;
    if ((r = number_key(a->sequence_number, b->sequence_number)) != 0) return r;
    if ((r = segstringrank(&a->host, &b->host, 1)) != 0) return r;
    if ((r = segstringrank(&a->val, &b->val, direction)) != 0) return r;
    return rank_sieve(a->sieve, b->sieve);
}

bool is_red(const mm_address *a) { return a->red != FALSE; }

// The new record's rank against the nodes of one insertion.  The steps of
// a split and its rotations compare the record again with nodes of the
// path it just came down; the last few answers are kept, so each node is
// compared once.
class Ranker {
  public:
    Ranker(const mm_address *head, const mm_address *v, int32_t direction) : head_(head), v_(v), direction_(direction) {}
    const mm_address *record() const { return v_; }
    int32_t rank(const mm_address *node) {
        for (int i = 0; i < kKept; ++i)
            if (nodes_[i] == node) return answers_[i];
        const int32_t r = rank_(head_, v_, node, direction_);
        nodes_[next_] = node;
        answers_[next_] = r;
        next_ = (next_ + 1) % kKept;
        return r;
    }

  private:
    static constexpr int kKept = 6;
    const mm_address *head_, *v_;
    int32_t direction_;
    const mm_address *nodes_[kKept] = {};
    int32_t answers_[kKept] = {};
    int next_ = 0;
};

mm_address *&child_toward(Ranker &k, mm_address *y) { return k.rank(y) < 0 ? y->left : y->right; }

mm_address *rotate_with(Ranker &k, mm_address *y) {
    mm_address *&link = child_toward(k, y);
    mm_address *c = link;
    mm_address *gc;
    if (k.rank(c) < 0) {
        gc = c->left;
        c->left = gc->right;
        gc->right = c;
    } else {
        gc = c->right;
        c->right = gc->left;
        gc->left = c;
    }
    link = gc;
    return gc;
}

mm_address *split_with(Ranker &k, mm_address *head, mm_address *gg, mm_address *g, mm_address *p, mm_address *x) {
    x->red = TRUE;
    x->left->red = FALSE;
    x->right->red = FALSE;
    if (is_red(p)) {
        g->red = TRUE;
        if ((k.rank(g) < 0) != (k.rank(p) < 0)) rotate_with(k, g);
        x = rotate_with(k, gg);
        x->red = FALSE;
    }
    head->right->red = FALSE;
    return x;
}

mm_address *new_head(const mm_context *c) {
    auto *h = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
    if (h == nullptr) return nullptr;
    h->left = nullptr;
    h->right = c->mm_zero_address;
    h->red = FALSE;
    return h;
}

void print_before(mm_context *c, mm_address *head, mm_address *record) {
    if (c->mm_context_debug <= 5) return;
    mm_debug(c, 5, "mm_wadr2 address tree prior to insert:\n");
    mmc_print_addresses(c, head);
    mm_debug(c, 5, "mm_wadr2 address new address prior to insert:\n");
    mmc_print_addresses(c, record);
}

void print_after(mm_context *c, mm_address *head) {
    if (c->mm_context_debug <= 5) return;
    mm_debug(c, 5, "mm_wadr2 address tree after insert:\n");
    mmc_print_addresses(c, head);
}

void count_copies(mm_context *c, const mm_channel *channel, int32_t copies) {
    const int32_t index = channel_ptr_to_index(channel);
    if (channel->alt_queue_dir >= 0 && index > 0 && index < MM_CHANNEL_COPY_ESTIMATES)
        c->mm_chan_copy_estimate[index] += copies;
    else
        c->mm_std_copy_estimate += copies;
    c->mm_copy_estimate += copies;
}

// The record goes after the last one in order: the one appended before
// (the head's left link), else the rightmost of a tree filed before the
// order was kept, else the head itself.
void append_in_order(mm_address *head, mm_address *record, const mm_address *zero) {
    mm_address *last = head->left;
    if (last == nullptr)
        for (last = head; last->right != zero; last = last->right) {}
    last->right = record;
    head->left = record;
}

// Goes down from the head, splitting 4-nodes; the record that ranks equal,
// or null with the new record hung below its parent and balanced.
mm_address *descend_and_hang(mm_context *c, mm_address *head, mm_address *v, int32_t direction) {
    mm_address *const zero = c->mm_zero_address;
    Ranker k(head, v, direction);
    mm_address *x = head, *p = head, *g = head, *gg = head;
    int32_t r;
    do {
        gg = g;
        g = p;
        p = x;
        r = k.rank(x);
        if (r == 0) return x;
        x = r > 0 ? x->right : x->left;
        if (is_red(x->left) && is_red(x->right)) x = split_with(k, head, gg, g, p, x);
    } while (x != zero);
    // The descent ends below the last node compared (a split never hands
    // back the sentinel), so its comparison places the record.
    if (r < 0) p->left = v;
    else p->right = v;
    split_with(k, head, gg, g, p, v);
    return nullptr;
}

}  // namespace

mm_address *rotate(const mm_address *head, const mm_address *v, mm_address *y, int32_t direction) {
    Ranker k(head, v, direction);
    return rotate_with(k, y);
}

mm_address *split(mm_address *head, const mm_address *v, mm_address *gg, mm_address *g, mm_address *p,
                  mm_address *x, int32_t direction) {
    Ranker k(head, v, direction);
    return split_with(k, head, gg, g, p, x);
}

}  // namespace vorl::enqueue

extern "C" {

int32_t rank_header_addition(const struct mm_header_addition_record *a, const struct mm_header_addition_record *b) {
    return vorl::enqueue::by_identity(a, b);
}

int32_t rank_sieve(const struct mm_sieve *a, const struct mm_sieve *b) {
    for (;;) {
        if (a == b) return 0;  // the same record, or both chains ended
        if (a == nullptr) return -1;
        if (b == nullptr) return 1;
        if (a->exp != b->exp) return vorl::enqueue::by_identity(a->exp, b->exp);
        a = a->next;
        b = b->next;
    }
}

int32_t rank_(const mm_address *head, const mm_address *a, const mm_address *b, int32_t direction) {
    if (a == b) return 0;
    if (a == head) return -1;
    if (b == head) return 1;
    return vorl::enqueue::rank_keys(a, b, direction);
}

mm_address *insert_(struct mm_context *c, mm_address **head, mm_address *record, const struct mm_channel *channel) {
    if (c == nullptr || head == nullptr || record == nullptr || channel == nullptr) return record;
    int32_t copies = channel->multiplicity == single_ ? 1 : 0;
    if (*head == nullptr) {
        *head = vorl::enqueue::new_head(c);
        if (*head == nullptr) return record;
        copies = 1;
    }
    mm_address *h = *head;
    record->left = record->right = c->mm_zero_address;
    vorl::enqueue::print_before(c, h, record);
    if (c->mm_keep_order) {
        vorl::enqueue::append_in_order(h, record, c->mm_zero_address);
    } else {
        mm_address *equal = vorl::enqueue::descend_and_hang(c, h, record, channel->sortdirection);
        if (equal != nullptr) return equal;
    }
    vorl::enqueue::count_copies(c, channel, copies);
    vorl::enqueue::print_after(c, h);
    return nullptr;
}

mm_address *find(struct mm_context *c, mm_address *head, const mm_address *record, const struct mm_channel *channel) {
    if (c == nullptr || head == nullptr || record == nullptr || channel == nullptr || c->mm_keep_order) return nullptr;
    for (mm_address *x = head->right; x != nullptr && x != c->mm_zero_address;) {
        const int32_t r = rank_(head, record, x, channel->sortdirection);
        if (r == 0) return x;
        x = r > 0 ? x->right : x->left;
    }
    return nullptr;
}

}  // extern "C"
