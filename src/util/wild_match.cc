// wild_match.cc - matching compiled wildcard patterns against targets.
//
// pattern_match_wild walks a range of compiled elements over a whole target
// range with an explicit backtracking stack: every wildcard pushes one entry
// (pattern position, target position, length, save flag) when it matches,
// literals push none, and backtracking changes the top entry (a greedy glob
// gives back a character, a lazy one takes one more) or pops it.  Entry n + 1
// belongs to wildcard n, which is what back-references name.  match_wild and
// bigmatch_wild compile a pattern text and match it against a counted
// string, folded to lower case when asked.
//
// Speed: a glob followed by a literal tries only the lengths that the
// literal can follow, and a greedy glob starts no longer than the literals
// the rest of the pattern requires allow; runs of literals are compared in
// one go.  None of this changes which match is found.
//
// Bounded cost: the stack lives in the call (252 entries, growing on the
// heap for a longer range of wildcards; a match that cannot grow fails).
// The (pattern position, target position) state of each wildcard reached is
// kept on a second stack until the search backtracks below it, at which
// point no way on from it exists.  Once a match has backtracked more often
// than there are such states, it records these failed states and never
// explores them again, and a glob no longer tries lengths that bring the
// next wildcard to a position known to fail.  A state is recorded only where
// no later back-reference names a wildcard before it, so that its outcome
// does not depend on the stack: the result is that of the plain search.
//
// Diagnostics: with PATTERN_MATCH_WILD_DEBUG beginning with "1" (read once
// per process), or while the calling thread has trace_requests above 0,
// every step is traced through debug_write_line.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "util/charset.h"
#include "util/vstring_impl.h"
#include "util/wild_internal.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::wild {

thread_local int32_t trace_requests = 0;

namespace {

bool tracing() {
    static const bool on = [] {
        const char *value = std::getenv("PATTERN_MATCH_WILD_DEBUG");
        return value != nullptr && value[0] == '1';
    }();
    return on || trace_requests > 0;
}

bool is_wildcard(const match_wild_element &e) { return e.ch < 0; }

struct Entry {
    int32_t ps, ts, l, save;
};

struct Reached {
    int32_t p, t;
};

// A stack of plain records held in the call, moving to the heap beyond N.
template <class T, size_t N>
class LocalStack {
  public:
    LocalStack() = default;
    LocalStack(const LocalStack &) = delete;
    LocalStack &operator=(const LocalStack &) = delete;

    bool push(const T &v) {
        if (size_ == capacity_ && !grow()) return false;
        data_[size_++] = v;
        return true;
    }
    void pop() { --size_; }
    T &top() { return data_[size_ - 1]; }
    T &operator[](size_t i) { return data_[i]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    bool grow() {
        std::unique_ptr<T[]> bigger(new (std::nothrow) T[capacity_ * 2]);
        if (bigger == nullptr) return false;
        std::memcpy(bigger.get(), data_, size_ * sizeof(T));
        heap_ = std::move(bigger);
        data_ = heap_.get();
        capacity_ *= 2;
        return true;
    }

    T local_[N];
    std::unique_ptr<T[]> heap_;
    T *data_ = local_;
    size_t capacity_ = N, size_ = 0;
};

// The states known to fail (by state_index), the pattern positions whose
// outcome does not depend on the stack (by p - start), and for each glob
// over any character the lowest target position where it is known to fail:
// from a later position it can reach only states it reached from there
// (whose outcome does not depend on the glob's own text), so it fails there
// too.
struct FailedStates {
    std::vector<bool> failed, closed;
    std::vector<int32_t> lowest_failed;
    std::vector<int32_t> next_wildcard;  // the first wildcard position after p, or finish + 1
};

// The IPv4 address read at the start of text: decimal bytes modulo 256
// separated by dots, missing bytes 0; invalid after no digit or dot, or at a
// '.' behind the fourth byte.
struct Ipv4Text {
    bool valid;
    uint32_t address;
    int32_t used;
};

Ipv4Text read_ipv4(std::string_view text) {
    uint32_t bytes[4] = {}, current = 0;
    int stored = 0;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            current = (current * 10 + static_cast<uint32_t>(c - '0')) % 256;
        } else if (c == '.') {
            if (stored == 3) return {false, 0, 0};
            bytes[stored++] = current;
            current = 0;
        } else {
            break;
        }
    }
    bytes[stored] = current;
    const uint32_t address = bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    return {i > 0, address, static_cast<int32_t>(i)};
}

class Matcher {
  public:
    Matcher(const match_wild_element *lpat, int32_t start, int32_t finish, const char *ltar,
            int32_t toffset, int32_t llength, bool trace)
        : pat_(lpat), start_(start), finish_(finish),
          lt_(reinterpret_cast<const unsigned char *>(ltar)), first_(toffset + 1),
          end_(toffset + llength), trace_(trace),
          state_count_(uint64_t(finish - start + 2) * uint64_t(llength + 1)) {}

    bool run();
    void collect(const char *tar, vstringl **wild_array);

  private:
    const match_wild_element &elem(int32_t p) const { return pat_[p - 1]; }
    unsigned char at(int32_t t) const { return lt_[t - 1]; }
    std::string_view text(int32_t t, int32_t l) const {
        return {reinterpret_cast<const char *>(lt_) + t - 1, static_cast<size_t>(l)};
    }
    bool arrive(int32_t p, int32_t t);
    bool attempt(int32_t p, int32_t &t);
    bool literals(int32_t &p, int32_t &t) const;
    bool first_try(const match_wild_element &e, int32_t p, int32_t t, int32_t &l);
    bool back_reference(const match_wild_element &e, int32_t p, int32_t t, int32_t &l);
    bool retry(Entry &entry);
    int32_t next_literal(int32_t p) const;
    int32_t last_stop(int32_t t, int32_t l, int32_t c) const;
    int32_t first_stop(int32_t t, int32_t l, int32_t c) const;
    int32_t first_set_stop(const match_wild_element &e, int32_t t, int32_t l, int32_t c) const;
    int32_t longest_glob(const match_wild_element &e, int32_t t) const;
    int32_t length_cap(int32_t p, int32_t t) const;
    int32_t greedy_length(int32_t p, int32_t t, int32_t l) const;
    bool backtrack(int32_t &p, int32_t &t);
    int32_t address_at(const match_wild_element &e, int32_t t, int32_t l, bool whole) const;
    void leave_above(int32_t p);
    void start_remembering();
    size_t state_index(int32_t p, int32_t t) const {
        return static_cast<size_t>(p - start_) * static_cast<size_t>(end_ - first_ + 2) +
               static_cast<size_t>(t - first_);
    }
    void trace_element(const match_wild_element &e, int32_t p, int32_t t) const;
    void trace_entry(const char *what, const Entry &entry) const;

    const match_wild_element *pat_;
    int32_t start_, finish_;
    const unsigned char *lt_;
    int32_t first_, end_;
    bool trace_;
    uint64_t state_count_;  // (pattern position, target position) pairs
    LocalStack<Entry, MATCH_WILD_PATTERN_SIZE> stack_;
    LocalStack<Reached, MATCH_WILD_PATTERN_SIZE + 1> reached_;
    bool out_of_memory_ = false;
    uint64_t backtracks_ = 0;
    bool remembering_ = false;
    std::unique_ptr<FailedStates> memo_;
};

// Starts recording failed states, when the table can be had.
void Matcher::start_remembering() {
    remembering_ = true;
    if (state_count_ > (uint64_t{1} << 30)) return;
    try {
        auto memo = std::make_unique<FailedStates>();
        memo->failed.assign(state_count_, false);
        const size_t n = static_cast<size_t>(finish_ - start_ + 2);
        std::vector<int32_t> depth(n, 0);
        for (size_t k = 1; k < n; ++k)
            depth[k] = depth[k - 1] + (is_wildcard(elem(start_ + int32_t(k) - 1)) ? 1 : 0);
        memo->closed.assign(n, true);
        memo->lowest_failed.assign(n, INT32_MAX);
        memo->next_wildcard.assign(n, finish_ + 1);
        for (size_t k = n - 1; k-- > 1;)
            memo->next_wildcard[k - 1] =
                is_wildcard(elem(start_ + int32_t(k))) ? start_ + int32_t(k) : memo->next_wildcard[k];
        int32_t lowest = INT32_MAX;  // lowest wildcard named by a reference at or after p
        for (size_t k = n - 1; k-- > 0;) {
            const match_wild_element &e = elem(start_ + int32_t(k));
            if (is_wildcard(e) && e.back != 0) lowest = std::min<int32_t>(lowest, e.back - 1);
            memo->closed[k] = lowest >= depth[k];
        }
        memo_ = std::move(memo);
    } catch (const std::bad_alloc &) {
    }
}

// Every reached state beyond pattern position p has been searched in full.
void Matcher::leave_above(int32_t p) {
    while (!reached_.empty() && reached_.top().p > p) {
        const Reached r = reached_.top();
        if (memo_ != nullptr && memo_->closed[r.p - start_]) {
            memo_->failed[state_index(r.p, r.t)] = true;
            const match_wild_element &e = elem(r.p);
            int32_t &lowest = memo_->lowest_failed[r.p - start_];
            if ((e.ch == match_glob || e.ch == match_sglob) && e.back == 0 && r.t < lowest &&
                memo_->closed[r.p + 1 - start_])
                lowest = r.t;
        }
        reached_.pop();
    }
}

// False when the state is known to lead nowhere.  States are kept only
// while failed ones are recorded; one not kept is simply never recorded.
bool Matcher::arrive(int32_t p, int32_t t) {
    if (memo_ == nullptr) return true;
    if (memo_->closed[p - start_] &&
        (memo_->failed[state_index(p, t)] || t >= memo_->lowest_failed[p - start_]))
        return false;
    reached_.push({p, t});
    return true;
}

// The length of the address text read at t within l characters when it
// passes the element's test (with whole, only when it fills all l), else -1.
int32_t Matcher::address_at(const match_wild_element &e, int32_t t, int32_t l,
                            bool whole) const {
    if (l <= 0) return -1;
    int32_t used;
    bool pass = true;
    if (e.ch == match_ipv4) {
        const Ipv4Text a = read_ipv4(text(t, l));
        used = a.valid ? a.used : 0;
        pass = !ipt(a.address >> 16, e.un.ip4addr[0], e.un.ip4mask[0]) &&
               !ipt(a.address & 0xFFFF, e.un.ip4addr[1], e.un.ip4mask[1]);
    } else {
        const Ipv6Text a = read_ipv6(text(t, l), true);
        used = a.used;
        for (int w = 0; w < 8 && pass; ++w) pass = !ipt(a.groups[w], e.un.ip6addr[w], e.un.ip6mask[w]);
    }
    if (used == 0 || !pass || (whole && used != l)) return -1;
    return used;
}

// A wildcard with a back-reference must match the text of the named entry again.
bool Matcher::back_reference(const match_wild_element &e, int32_t p, int32_t t, int32_t &l) {
    const size_t n = e.back - 1u;
    if (n >= stack_.size()) return false;
    const Entry ref = stack_[n];
    if (ref.l > end_ - t + 1 || std::memcmp(lt_ + t - 1, lt_ + ref.ts - 1, size_t(ref.l)) != 0)
        return false;
    l = ref.l;
    switch (e.ch) {
    case match_glob:
    case match_sglob:
    case match_csglob: return true;
    case match_cglob:
        for (int32_t k = 0; k < l; ++k)
            if (!charset_has(&e.un.cset, at(t + k))) return false;
        return true;
    case match_eglob:
        return p < finish_ && elem(p + 1).ch >= 0 && t + l <= end_ &&
               at(t + l) == elem(p + 1).ch;
    case match_char: return l == 1;
    case match_cchar: return l == 1 && charset_has(&e.un.cset, at(t));
    case match_ipv4:
    case match_ipv6: return address_at(e, t, l, true) == l;
    default: return false;
    }
}

// The literal right behind element p, or -1.
int32_t Matcher::next_literal(int32_t p) const {
    if (p >= finish_) return -1;
    const int32_t c = elem(p + 1).ch;
    return c >= 0 && c <= 255 ? c : -1;
}

// The largest l' <= l with the literal c at t + l' inside the range, or -1:
// a glob need not try the lengths that the literal behind it cannot follow.
int32_t Matcher::last_stop(int32_t t, int32_t l, int32_t c) const {
    const int32_t last = std::min(t + l, end_);
    if (l < 0 || last < t) return -1;
    if (at(last) == c) return last - t;
    const void *q = memrchr(lt_ + t - 1, c, static_cast<size_t>(last - t + 1));
    return q == nullptr ? -1 : static_cast<int32_t>(static_cast<const unsigned char *>(q) - (lt_ + t - 1));
}

// The smallest l' >= l with the literal c at t + l' inside the range, or -1.
int32_t Matcher::first_stop(int32_t t, int32_t l, int32_t c) const {
    if (t + l > end_) return -1;
    if (at(t + l) == c) return l;
    const void *q = memchr(lt_ + t + l - 1, c, static_cast<size_t>(end_ - t - l + 1));
    return q == nullptr ? -1 : static_cast<int32_t>(static_cast<const unsigned char *>(q) - (lt_ + t - 1));
}

// From length l, the first length of a lazy set glob at t whose next
// character is c, every character taken being in the set; -1 if none.
int32_t Matcher::first_set_stop(const match_wild_element &e, int32_t t, int32_t l,
                                int32_t c) const {
    for (; t + l <= end_; ++l) {
        if (at(t + l) == c) return l;
        if (!charset_has(&e.un.cset, at(t + l))) return -1;
    }
    return -1;
}

// The longest text a greedy glob may start with at t: everything, or with a
// required literal up to just before its reps-th occurrence from the end.
int32_t Matcher::longest_glob(const match_wild_element &e, int32_t t) const {
    if (e.un.reps <= 0) return end_ - t + 1;
    if (e.un.req < 0 || e.un.req > 255) return -1;
    int32_t q = end_ + 1;  // positions t .. q - 1 are still to search
    for (int32_t seen = 0; seen < e.un.reps; ++seen) {
        // the last 16 positions by hand, the rest through the library's search
        const int32_t near = std::max(t, q - 16);
        int32_t hit = q - 1;
        while (hit >= near && at(hit) != e.un.req) --hit;
        if (hit < near) {
            if (near <= t) return -1;
            const void *h = memrchr(lt_ + t - 1, e.un.req, static_cast<size_t>(near - t));
            if (h == nullptr) return -1;
            hit = static_cast<int32_t>(static_cast<const unsigned char *>(h) - lt_) + 1;
        }
        q = hit;
    }
    return q - t;
}

// The longest length below which a glob at p and t can still lead
// somewhere: the lengths that bring the next wildcard to a position where
// it is known to fail are not worth trying.
int32_t Matcher::length_cap(int32_t p, int32_t t) const {
    if (memo_ == nullptr) return INT32_MAX;
    const int32_t q = memo_->next_wildcard[p - start_];
    if (q > finish_ || !memo_->closed[q - start_]) return INT32_MAX;
    const int32_t low = memo_->lowest_failed[q - start_];
    if (low == INT32_MAX) return INT32_MAX;
    return low - (q - p - 1) - 1 - t;
}

// The longest length up to l worth trying for a greedy glob at p and t; -1 if none.
int32_t Matcher::greedy_length(int32_t p, int32_t t, int32_t l) const {
    l = std::min(l, length_cap(p, t));
    const int32_t c = next_literal(p);
    return c >= 0 ? last_stop(t, l, c) : l;
}

// The first text a wildcard takes at t, in l; false when it cannot match.
bool Matcher::first_try(const match_wild_element &e, int32_t p, int32_t t, int32_t &l) {
    if (e.back != 0) return back_reference(e, p, t, l);
    const int32_t c = next_literal(p);
    switch (e.ch) {
    case match_char: l = 1; return t <= end_;
    case match_cchar: l = 1; return t <= end_ && charset_has(&e.un.cset, at(t));
    case match_glob:
        l = longest_glob(e, t);
        if (l >= 0) l = greedy_length(p, t, l);
        return l >= 0;
    case match_cglob:
        for (l = 0; t + l <= end_ && charset_has(&e.un.cset, at(t + l));) ++l;
        l = greedy_length(p, t, l);
        return l >= 0;
    case match_sglob:
        l = c >= 0 ? first_stop(t, 0, c) : 0;
        return l >= 0 && l <= length_cap(p, t);
    case match_csglob:
        l = c >= 0 ? first_set_stop(e, t, 0, c) : 0;
        return l >= 0 && l <= length_cap(p, t);
    case match_eglob:
        l = c >= 0 ? first_stop(t, 0, c) : -1;
        return l >= 0;
    case match_ipv4:
    case match_ipv6:
        l = address_at(e, t, end_ - t + 1, false);
        return l > 0;
    default: return false;
    }
}

// Matches the run of literals from p at t (one literal when tracing, so
// that each gets its line); false at the first that differs.
bool Matcher::literals(int32_t &p, int32_t &t) const {
    const match_wild_element *const first = &elem(p), *e = first;
    const match_wild_element *const stop = trace_ ? first + 1 : pat_ + finish_;
    const unsigned char *c = lt_ + t - 1, *const end = lt_ + end_;
    do {
        if (c == end || *c != e->ch) return false;
        ++c;
        ++e;
    } while (e != stop && e->ch >= 0);
    p += static_cast<int32_t>(e - first);
    t += static_cast<int32_t>(e - first);
    return true;
}

// Tries wildcard p at t; on success t is the position behind its text.
bool Matcher::attempt(int32_t p, int32_t &t) {
    const match_wild_element &e = elem(p);
    int32_t l = 0;
    if (!first_try(e, p, t, l)) return false;
    if (!stack_.push({p, t, l, e.save})) {
        out_of_memory_ = true;
        return false;
    }
    if (trace_) trace_entry("push", stack_.top());
    t += l;
    return true;
}

// Changes the top entry to its next text; false when it has none.
bool Matcher::retry(Entry &entry) {
    const match_wild_element &e = elem(entry.ps);
    if (e.back != 0) return false;
    const int32_t c = next_literal(entry.ps);
    int32_t l = -1;
    switch (e.ch) {
    case match_glob:
    case match_cglob:
        l = greedy_length(entry.ps, entry.ts, entry.l - 1);
        break;
    case match_sglob:
        if (entry.ts + entry.l <= end_) l = c >= 0 ? first_stop(entry.ts, entry.l + 1, c) : entry.l + 1;
        if (l > length_cap(entry.ps, entry.ts)) l = -1;
        break;
    case match_csglob:
        if (entry.ts + entry.l <= end_ && charset_has(&e.un.cset, at(entry.ts + entry.l)))
            l = c >= 0 ? first_set_stop(e, entry.ts, entry.l + 1, c) : entry.l + 1;
        if (l > length_cap(entry.ps, entry.ts)) l = -1;
        break;
    case match_ipv4:
    case match_ipv6:
        for (l = entry.l - 1; l > 0; --l)
            if (address_at(e, entry.ts, l, true) == l) break;
        if (l == 0) l = -1;
        break;
    default: break;
    }
    if (l < 0) return false;
    entry.l = l;
    return true;
}

// Moves to the next untried way on; false when there is none.
bool Matcher::backtrack(int32_t &p, int32_t &t) {
    for (;;) {
        if (stack_.empty() || out_of_memory_) {
            leave_above(start_ - 1);
            return false;
        }
        if (!remembering_ && ++backtracks_ > state_count_) start_remembering();
        Entry &entry = stack_.top();
        leave_above(entry.ps);
        if (retry(entry)) {
            p = entry.ps + 1;
            t = entry.ts + entry.l;
            return true;
        }
        if (trace_) trace_entry("pop", entry);
        stack_.pop();
    }
}

bool Matcher::run() {
    int32_t p = start_, t = first_;
    for (;;) {
        if (p > finish_) {
            if (trace_) debug_write_line("pattern_match_wild: reached end of pattern\n");
            if (t > end_) {
                if (trace_) debug_write_line("pattern_match_wild: reached end of target, success\n");
                return true;
            }
            if (trace_) debug_write_line("pattern_match_wild: did not reach end of target\n");
        } else {
            const match_wild_element &e = elem(p);
            if (trace_) trace_element(e, p, t);
            if (!is_wildcard(e)) {
                if (literals(p, t)) continue;
            } else if (arrive(p, t) && attempt(p, t)) {
                ++p;
                continue;
            }
        }
        if (!backtrack(p, t)) return false;
    }
}

// One node per saving entry, in pattern order, text from the unfolded target.
void Matcher::collect(const char *tar, vstringl **wild_array) {
    vstringl **tail = wild_array;
    vstringl *prev = nullptr;
    for (size_t k = 0; k < stack_.size(); ++k) {
        const Entry &entry = stack_[k];
        if (!entry.save) continue;
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        if (node == nullptr) return;
        node->link = nullptr;
        node->prev = prev;
        node->index = nullptr;
        initstring(&node->val, tar + entry.ts - 1, std::min(entry.l, VSTRING_CAPACITY));
        *tail = prev = node;
        tail = &node->link;
    }
}

void Matcher::trace_element(const match_wild_element &e, int32_t p, int32_t t) const {
    switch (e.ch) {
    case match_glob:
        debug_write_line("pattern_match_wild: match_glob type, back=%u save=%u reps=%d req=%c\n",
                         e.back, e.save, e.un.reps, e.un.req);
        return;
    case match_sglob:
    case match_csglob:
        debug_write_line("pattern_match_wild: %s type, back=%u save=%u\n",
                         e.ch == match_sglob ? "match_sglob" : "match_csglob", e.back, e.save);
        return;
    case match_eglob:
        debug_write_line("pattern_match_wild: match_eglob type, back=%d, save=%d, next ch=%d\n",
                         e.back, e.save, p < finish_ ? elem(p + 1).ch : -1);
        return;
    case match_char: case match_cglob: case match_cchar: case match_ipv4: case match_ipv6: {
        const char *name = e.ch == match_char    ? "match_char"
                           : e.ch == match_cglob ? "match_cglob"
                           : e.ch == match_cchar ? "match_cchar"
                           : e.ch == match_ipv4  ? "match_ipv4" : "match_ipv6";
        debug_write_line("pattern_match_wild: %s type, back=%d save=%d\n", name, e.back, e.save);
        return;
    }
    default:
        debug_write_line("pattern_match_wild: default: comparing %c to %c\n", e.ch,
                         t <= end_ ? at(t) : ' ');
        return;
    }
}

void Matcher::trace_entry(const char *what, const Entry &entry) const {
    debug_write_line("pattern_match_wild: %s the stack, stack[sp-1].ps=%d ts=%d l=%d save=%d\n",
                     what, entry.ps, entry.ts, entry.l, entry.save);
}

}  // namespace

}  // namespace vorl::wild

using vorl::wild::Matcher;

boolean ipt(int32_t a, int32_t b, int32_t c) { return ((a ^ b) & c) != 0; }

boolean pattern_match_wild(const match_wild_element *lpat, int32_t lpstart, int32_t lpfinish,
                           const char *ltar, int32_t llength, const char *tar, int32_t toffset,
                           boolean save_wild, vstringl **wild_array) {
    if (wild_array != nullptr) *wild_array = nullptr;
    const bool trace = vorl::wild::tracing();
    if (trace) {
        debug_write_line("pattern_match_wild: called\n");
        debug_write_line("pattern_match_wild: lpstart=%d lpfinish=%d ltarget=\"%.*s\" "
                         "target=\"%.*s\" toffset=%d save_wild=%d\n",
                         lpstart, lpfinish, ltar ? std::max(llength, 0) : 0,
                         ltar ? ltar + std::max(toffset, 0) : "", tar ? std::max(llength, 0) : 0,
                         tar ? tar + std::max(toffset, 0) : "", toffset, save_wild);
    }
    if (llength < 0) llength = 0;
    if (lpfinish < lpstart) lpfinish = lpstart - 1;
    bool matched = lpat != nullptr && lpstart >= 1 && lpfinish < INT32_MAX - 1 &&
                   toffset >= 0 && toffset < INT32_MAX - 1 - llength &&
                   (ltar != nullptr || llength == 0);
    if (matched) {
        Matcher matcher(lpat, lpstart, lpfinish, ltar, toffset, llength, trace);
        matched = matcher.run();
        if (matched && save_wild && wild_array != nullptr)
            matcher.collect(tar != nullptr ? tar : ltar, wild_array);
    }
    if (trace) debug_write_line("pattern_match_wild: returning %s\n", matched ? "TRUE" : "FALSE");
    return matched;
}

namespace {

// Splits the quote word (limit_bits wide length limit), compiles the pattern
// and matches it against the target range, folded when asked.
template <class S>
boolean match_counted(const vstring *pattern, const S *target, boolean ignore_case,
                      boolean save_wild, int32_t quote, vstringl **wild_array, int limit_bits) {
    if (wild_array != nullptr) *wild_array = nullptr;
    if (pattern == nullptr || target == nullptr) return FALSE;
    const bool no_quote = quote < 0;
    const int64_t word = no_quote ? -int64_t{quote} : int64_t{quote};
    const int32_t limit = static_cast<int32_t>((word >> 8) & ((int64_t{1} << limit_bits) - 1));
    const int64_t offset_word = word >> (8 + limit_bits);

    match_wild_pattern compiled;
    compiled.length = 0;
    build_wild_pattern(pattern->body, vorl::text_length(*pattern), compiled.body,
                       &compiled.length, MATCH_WILD_PATTERN_SIZE, ignore_case,
                       no_quote ? -1 : static_cast<int32_t>(word & 255));

    const int32_t size = vorl::text_length(*target);
    const int32_t offset = static_cast<int32_t>(std::min<int64_t>(offset_word, size));
    int32_t length = size - offset;
    if (limit > 0) length = std::min(length, limit);

    const char *compared = target->body;
    char folded[vorl::capacity_of<S>];
    if (ignore_case) {
        for (int32_t k = offset; k < offset + length; ++k)
            folded[k] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(target->body[k])]);
        compared = folded;
    }
    return pattern_match_wild(compiled.body, 1, compiled.length, compared, length, target->body,
                              offset, save_wild, wild_array);
}

}  // namespace

boolean match_wild(const vstring *pattern, const vstring *target, boolean ignore_case,
                   boolean save_wild, int32_t quote, vstringl **wild_array) {
    return match_counted(pattern, target, ignore_case, save_wild, quote, wild_array, 8);
}

boolean bigmatch_wild(const vstring *pattern, const bigvstring *target, boolean ignore_case,
                      boolean save_wild, int32_t quote, vstringl **wild_array) {
    return match_counted(pattern, target, ignore_case, save_wild, quote, wild_array, 11);
}
