// log_channel_tree.cc - the red-black tree of channel nodes in the
// channel counters section: finding or adding a channel, the resumable
// output walk and the query by pattern.
//
// The tree is grown top-down: on the way down every node with two red
// children is split (it turns red, its children black), and a split under
// a red parent rotates below the grandparent (when the name falls on
// different sides of it and of the parent) and below the
// great-grandparent.  Node 1 is the head, whose name of NUL bytes is
// smaller than every other; its right link is the root.  Names compare
// over at most 32 bytes with a NUL byte ending the comparison.  All
// shape changes happen under the section lock; nodes never move.
//
// Every index read from the section is checked against the highest node
// the segment holds and every walk ends after that many nodes, so a
// damaged section gives wrong answers at worst, never an access outside
// the section or an endless loop.
//
// Interface (vorl/queue/counters.h): log_channel_data_insert,
// log_channel_data_output, log_return_channel_stats; match_wild_ and
// log_channel_match_text (queue/counters_internal.h).
// Diagnostics (with log_debug): "Error getting lock 0x%08lx in
// log_channel_data_insert\n", "Error getting lock 0x%08lx in
// log_channel_data_output\n", "Error getting channel lock 0x%08lx in
// log_return_channel_stats\n".
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "queue/counters_internal.h"

namespace {

constexpr int32_t kHead = 1;
constexpr size_t kNameBytes = 32;

// One descent of the tree for a name, with every index checked: an index
// out of range reads and writes a scratch node and marks the descent bad.
class Descent {
  public:
    Descent(const char *name, int32_t limit) : tree_(log_channel_data->tree), limit_(limit) {
        memset(name_, 0, sizeof name_);
        strncpy(name_, name, kNameBytes);
    }

    // Finds the name's node, adding it when create_ is set: 0 when absent
    // and not added, when no free node is left or when the tree is bad.
    int32_t find(boolean create_) {
        int32_t x = kHead, p = kHead, g = kHead, gg = kHead;
        for (int32_t steps = 0; x != 0; ++steps) {
            if (steps > limit_ || bad_) return 0;
            gg = g;
            g = p;
            p = x;
            const int c = compare(x);
            if (c == 0) return x;
            x = c < 0 ? at(x).l : at(x).r;
            if (at(at(x).l).red && at(at(x).r).red) split(x, gg, g, p);
        }
        if (!create_ || bad_) return 0;
        return add(gg, g, p);
    }

  private:
    log_channel_node &at(int32_t i) {
        if (i >= 0 && i <= limit_) return tree_[i];
        bad_ = true;
        memset(&scratch_, 0, sizeof scratch_);
        return scratch_;
    }

    int compare(int32_t i) { return strncmp(name_, at(i).info.name, kNameBytes); }
    bool smaller(int32_t i) { return compare(i) < 0; }
    int32_t &side_link(int32_t y) { return smaller(y) ? at(y).l : at(y).r; }

    int32_t add(int32_t gg, int32_t g, int32_t p) {
        log_channel_data_record *section = log_channel_data;
        const int32_t x = section->misc.free;
        if (x < 2 || x > limit_) return 0;
        section->misc.free = tree_[x].l;
        log_channel_node &node = tree_[x];
        memset(&node, 0, sizeof node);
        memcpy(node.info.name, name_, kNameBytes);
        side_link(p) = x;
        int32_t split_at = x;
        split(split_at, gg, g, p);
        return bad_ ? 0 : x;
    }

    // Rotates below y on the name's side; the node moved up.
    int32_t rotate(int32_t y) {
        const int32_t c = side_link(y);
        int32_t gc;
        if (smaller(c)) {
            gc = at(c).l;
            at(c).l = at(gc).r;
            at(gc).r = c;
        } else {
            gc = at(c).r;
            at(c).r = at(gc).l;
            at(gc).l = c;
        }
        side_link(y) = gc;
        return gc;
    }

    void split(int32_t &x, int32_t gg, int32_t g, int32_t p) {
        at(x).red = 1;
        at(at(x).l).red = 0;
        at(at(x).r).red = 0;
        if (at(p).red) {
            at(g).red = 1;
            if (smaller(g) != smaller(p)) rotate(g);
            x = rotate(gg);
            at(x).red = 0;
        }
        at(at(kHead).r).red = 0;
        at(0).red = 0;
    }

    log_channel_node *tree_;
    int32_t limit_;
    bool bad_ = false;
    char name_[kNameBytes + 1];
    log_channel_node scratch_{};
};

// The index of node number wanted (from 1) in pre-order from the head's
// left and then right link; 0 when the walk ends first.
int32_t nth_in_preorder(int32_t wanted, int32_t limit) {
    const log_channel_node *tree = log_channel_data->tree;
    std::vector<int32_t> stack{tree[kHead].r, tree[kHead].l};
    for (int32_t number = 0; !stack.empty();) {
        const int32_t x = stack.back();
        stack.pop_back();
        if (x == 0) continue;
        if (x < 2 || x > limit || number >= limit) return 0;
        if (++number >= wanted) return x;
        stack.push_back(tree[x].r);
        stack.push_back(tree[x].l);
    }
    return 0;
}

void free_list(log_channel_list *list) {
    while (list != nullptr) {
        log_channel_list *next = list->next;
        free(list);
        list = next;
    }
}

}  // namespace

int32_t log_channel_match_text(const char *text, char *out) {
    int32_t n = 0;
    for (; n < static_cast<int32_t>(kNameBytes) && text[n] != '\0' && text[n] != ' '; ++n)
        out[n] = static_cast<char>(tolower(static_cast<unsigned char>(text[n])));
    out[n] = '\0';
    return n;
}

// "*" matches any run, "%" exactly one character, and pattern and name
// must end together.  The answer is the one the stack of open choices
// gives (a "*" taking all the rest and giving it back one character at a
// time), found without the stack's cost: a "*" first takes nothing and,
// when the rest fails, one character more, and only the latest "*" keeps
// a choice - once a later "*" is reached, a different take of an earlier
// one can only shift where the later one starts, which the later one's
// own choices already cover.  The match takes at most pattern x name
// steps, whatever the pattern (patterns come from remote status
// commands).
bool match_wild_(const char *name, int32_t name_length, const char *pattern, int32_t pattern_length) {
    int32_t p = 0, n = 0;
    int32_t star = -1, star_end = 0;
    while (n < name_length) {
        if (p < pattern_length && pattern[p] == '*') {
            star = p++;
            star_end = n;
        } else if (p < pattern_length && (pattern[p] == '%' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star >= 0) {
            p = star + 1;
            n = ++star_end;
        } else {
            return false;
        }
    }
    while (p < pattern_length && pattern[p] == '*') ++p;
    return p == pattern_length;
}

int32_t log_channel_data_insert(const char *v_, boolean create_) {
    if (log_channel_data == nullptr || v_ == nullptr) return 0;
    int32_t *lock = &log_channel_data->misc.lock;
    if (!log_take_section_lock(false)) {
        log_debug_lock_failure("Error getting lock 0x%08lx in log_channel_data_insert\n", lock);
        return 0;
    }
    const int32_t limit = log_channel_node_limit();
    const int32_t x = limit >= kHead ? Descent(v_, limit).find(create_) : 0;
    log_release_lock(lock);
    return x;
}

boolean log_channel_data_output(int32_t *state_, char *cname_, log_channel_cstats *cstats_,
                                log_channel_astats *astats_, int32_t) {
    if (*state_ < 0) {
        *state_ = 0;
        return FALSE;
    }
    if (log_channel_data == nullptr) {
        *state_ = -2;
        return FALSE;
    }
    int32_t *lock = &log_channel_data->misc.lock;
    if (!log_take_section_lock(false)) {
        log_debug_lock_failure("Error getting lock 0x%08lx in log_channel_data_output\n", lock);
        *state_ = -1;
        return FALSE;
    }
    const int32_t limit = log_channel_node_limit();
    const int32_t x = limit >= kHead && *state_ < limit ? nth_in_preorder(*state_ + 1, limit) : 0;
    if (x != 0) {
        const log_channel_node &node = log_channel_data->tree[x];
        memcpy(cname_, node.info.name, kNameBytes);
        *cstats_ = node.info.cstats;
        *astats_ = node.astats;
    }
    log_release_lock(lock);
    if (x == 0) {
        *state_ = 0;
        return FALSE;
    }
    ++*state_;
    return TRUE;
}

boolean log_return_channel_stats(const char *channel_name_, log_channel_list **stats_list_) {
    *stats_list_ = nullptr;
    if (log_channel_data == nullptr) return FALSE;
    char pattern[kNameBytes + 1];
    const int32_t pattern_length = log_channel_match_text(channel_name_, pattern);
    int32_t *lock = &log_channel_data->misc.lock;
    if (!log_take_section_lock(false)) {
        log_debug_lock_failure("Error getting channel lock 0x%08lx in log_return_channel_stats\n", lock);
        return FALSE;
    }
    log_channel_list **tail = stats_list_;
    bool out_of_memory = false;
    log_channel_in_order(log_channel_node_limit(), [&](int32_t x) {
        const log_channel_node &node = log_channel_data->tree[x];
        char name[kNameBytes + 1];
        char padded[kNameBytes + 1] = {};
        memcpy(padded, node.info.name, kNameBytes);
        const int32_t name_length = log_channel_match_text(padded, name);
        if (!match_wild_(name, name_length, pattern, pattern_length)) return true;
        auto *record = static_cast<log_channel_list *>(calloc(1, sizeof(log_channel_list)));
        if (record == nullptr) {
            out_of_memory = true;
            return false;
        }
        memcpy(record->name, node.info.name, kNameBytes);
        record->stats = node.info.cstats;
        record->astats = node.astats;
        *tail = record;
        tail = &record->next;
        return true;
    });
    log_release_lock(lock);
    if (out_of_memory) {
        free_list(*stats_list_);
        *stats_list_ = nullptr;
        return FALSE;
    }
    return TRUE;
}
