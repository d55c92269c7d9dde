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
// one go; a pattern ending in literals first compares the target's end.
// None of this changes which match is found.  The work is counted
// down towards the next checkpoint, so that counting a step and testing the
// count is one instruction, and nothing of the recording below is set up or
// consulted until a match gets past its threshold.
//
// Bounded cost: the stack lives in the call (252 entries, growing on the
// heap for a longer range of wildcards; a match that cannot grow fails).
// Once a match has done more work than a few times its pattern and target
// lengths (most end long before), it records the (wildcard, start) states
// known to fail, one bit each, when the pattern has two or more wildcards
// that can take several lengths: a state is known to fail when its entry is
// popped.  A failed state is never searched again, and a glob's failure
// covers every later start up to the end of its run (a later start reaches
// only ends the earlier one reached), so a glob never tries the ends that
// such a start covers either.  An address element notes in one pass which
// of its lengths pass, and stops reading where its reader falls into step
// with one from a nearby failed start.  A state is recorded only where no
// later back-reference names a wildcard before it, so that its outcome
// does not depend on the stack: the result is that of the plain search.
// Patterns with back-references run on a step budget.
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

#include "util/charset.h"
#include "util/vstring_impl.h"
#include "util/wild_internal.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::wild {

thread_local int32_t trace_requests = 0;
thread_local MatchWork match_work;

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
    int32_t stop;  // starts ts .. stop - 1 fail together once this entry is popped
    bool noted;    // an address element whose passing lengths are in its row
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

// An array of plain records held in the call up to N, on the heap beyond.
template <class T, size_t N>
class LocalArray {
  public:
    LocalArray() = default;
    LocalArray(const LocalArray &) = delete;
    LocalArray &operator=(const LocalArray &) = delete;

    bool init(size_t n) {
        if (n <= N) return true;
        heap_.reset(new (std::nothrow) T[n]);
        if (heap_ == nullptr) return false;
        data_ = heap_.get();
        return true;
    }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }

  private:
    T local_[N];
    std::unique_ptr<T[]> heap_;
    T *data_ = local_;
};

// A table of bits, cleared, held in the call up to 8192 bits.
class Bitmap {
  public:
    bool init(size_t bits) {
        const size_t words = (bits + 63) / 64;
        if (!words_.init(words)) return false;
        std::fill_n(&words_[0], words, uint64_t{0});
        return true;
    }
    bool test(size_t i) const { return ((words_[i >> 6] >> (i & 63)) & 1u) != 0; }
    // Sets the bits from .. to - 1.
    void set(size_t from, size_t to) {
        for (; from < to && (from & 63) != 0; ++from) words_[from >> 6] |= uint64_t{1} << (from & 63);
        for (; from + 64 <= to; from += 64) words_[from >> 6] = ~uint64_t{0};
        for (; from < to; ++from) words_[from >> 6] |= uint64_t{1} << (from & 63);
    }
    void clear(size_t i) { words_[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
    void put(size_t i, bool on) {
        if (on) set(i, i + 1);
        else clear(i);
    }
    // The last set bit in from .. to - 1, or to.
    size_t last(size_t from, size_t to) const {
        size_t i = to;
        while (i > from) {
            const size_t top = i - 1;
            const uint64_t w = words_[top >> 6] & (~uint64_t{0} >> (63 - (top & 63)));
            if (w != 0) {
                const size_t at = (top & ~size_t{63}) + 63 - static_cast<size_t>(__builtin_clzll(w));
                return at >= from ? at : to;
            }
            i = top & ~size_t{63};
        }
        return to;
    }
    // The first set bit in from .. to - 1, or to.
    size_t first(size_t from, size_t to) const {
        while (from < to) {
            const uint64_t w = words_[from >> 6] >> (from & 63);
            if (w != 0) return std::min(to, from + static_cast<size_t>(__builtin_ctzll(w)));
            from = (from | 63) + 1;
        }
        return to;
    }

  private:
    LocalArray<uint64_t, 128> words_;
};

// What the recording of failed states knows of a pattern position.
struct Position {
    int32_t row;    // the bitmap row of its failed starts, or -1 when not recorded
    int32_t bound;  // match_glob with reps: the last position its text may end before
    bool interval;  // a failed start fails every later start up to the element's run end
    bool sync;      // an address element whose ends' outcomes do not depend on its start
    int32_t extra;  // an address element's two more rows: the lengths that pass at
                    // the start being searched, and the starts whose whole text passed
};

constexpr int32_t kUnknown = INT32_MIN;

// A wildcard that can take more than one length at the same start.
bool takes_lengths(const match_wild_element &e) {
    if (e.back != 0) return false;
    switch (e.ch) {
    case match_glob: case match_cglob: case match_sglob: case match_csglob:
    case match_ipv4: case match_ipv6: return true;
    default: return false;
    }
}

// Globs whose texts from any start up to the end of their run end within
// the same run: match_glob (up to its bound), match_sglob (the range),
// match_cglob and match_csglob (the run of set characters) and match_eglob
// (the next occurrence of its literal).  A later start reaches a subset of
// the ends an earlier one reaches.
bool run_glob(const match_wild_element &e) {
    switch (e.ch) {
    case match_glob: case match_cglob: case match_sglob: case match_csglob:
    case match_eglob: return true;
    default: return false;
    }
}

// The IPv4 address text read one character at a time: decimal bytes
// modulo 256 separated by dots, missing bytes 0.  A '.' behind the fourth
// byte makes the whole text invalid.
class Ipv4Reader {
  public:
    // Takes the next character; false, taking nothing, when it ends the text.
    bool feed(unsigned char c) {
        if (c >= '0' && c <= '9') {
            current_ = static_cast<uint8_t>((current_ * 10u + (c - '0')) % 256u);
            return true;
        }
        if (c != '.') return false;
        if (stored_ == 3) {
            invalid_ = true;
            return false;
        }
        bytes_[stored_++] = current_;
        current_ = 0;
        return true;
    }
    bool invalid() const { return invalid_; }
    uint32_t address() const {
        uint32_t b[4] = {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
        b[stored_] = current_;
        return b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }
    bool operator==(const Ipv4Reader &) const = default;

  private:
    uint8_t bytes_[4] = {}, current_ = 0;
    int8_t stored_ = 0;
    bool invalid_ = false;
};

// The IPv4 address read at the start of text; invalid after no digit or
// dot, or at a '.' behind the fourth byte.
struct Ipv4Text {
    bool valid;
    uint32_t address;
    int32_t used;
};

// The same reading as Ipv4Reader's, in one loop over the text.  A byte is
// taken modulo 256 only when stored: the remainder of the running value
// modulo 2^32 is the same.
Ipv4Text read_ipv4(std::string_view text) {
    const unsigned char *const begin = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *const end = begin + text.size();
    const unsigned char *c = begin;
    uint32_t address = 0, current = 0, shift = 24;
    for (; c != end; ++c) {
        const uint32_t digit = static_cast<uint32_t>(*c) - '0';
        if (digit <= 9) {
            current = current * 10 + digit;
        } else if (digit == static_cast<uint32_t>('.' - '0')) {
            if (shift == 0) return {false, 0, 0};
            address |= (current & 255) << shift;
            shift -= 8;
            current = 0;
        } else {
            break;
        }
    }
    address |= (current & 255) << shift;
    return {c != begin, address, static_cast<int32_t>(c - begin)};
}

// ipt, inline: true when a and b differ in a bit set in c.
inline bool differs(uint32_t a, uint32_t b, uint32_t c) { return ((a ^ b) & c) != 0; }

// Whether an address read so far passes the element's test.
bool passes(const match_wild_element &e, const Ipv4Reader &r) {
    const uint32_t a = r.address();
    return !differs(a >> 16, e.un.ip4addr[0], e.un.ip4mask[0]) &&
           !differs(a & 0xFFFF, e.un.ip4addr[1], e.un.ip4mask[1]);
}

bool passes(const match_wild_element &e, const Ipv6Reader &r) {
    uint16_t groups[8];
    r.groups(true, groups);
    for (int w = 0; w < 8; ++w)
        if (differs(groups[w], e.un.ip6addr[w], e.un.ip6mask[w])) return false;
    return true;
}

// The least work after which a match prepares (see exact_threshold).
constexpr uint64_t kLeastPreparation = std::min<uint64_t>(256, MATCH_WILD_STEP_BUDGET / 4);

class Matcher {
  public:
    Matcher(const match_wild_element *lpat, int32_t start, int32_t finish, const char *ltar,
            int32_t toffset, int32_t llength, bool trace, const MatchWork &work)
        : pat_(lpat), start_(start), finish_(finish),
          lt_(reinterpret_cast<const unsigned char *>(ltar)), first_(toffset + 1),
          end_(toffset + llength), trace_(trace),
          check_(kLeastPreparation), left_(static_cast<int64_t>(kLeastPreparation)) {
        // The exact threshold is worked out only by a match that gets past
        // the least it can be, which few do, or where the tests ask for it.
        if (work.plain_budget != 0 || work.preparation >= 0) {
            check_ = threshold_ = exact_threshold();
            left_ = static_cast<int64_t>(check_);
        }
    }

    bool run();
    void collect(const char *tar, vstringl **wild_array);
    // The work counted so far.
    uint64_t steps() const { return check_ - static_cast<uint64_t>(left_); }

  private:
    const match_wild_element &elem(int32_t p) const { return pat_[p - 1]; }
    unsigned char at(int32_t t) const { return lt_[t - 1]; }
    std::string_view text(int32_t t, int32_t l) const {
        return {reinterpret_cast<const char *>(lt_) + t - 1, static_cast<size_t>(l)};
    }
    uint64_t exact_threshold();
    void prepare();
    bool spend(uint64_t work) {
        left_ -= static_cast<int64_t>(work);
        return left_ >= 0 || checkpoint();
    }
    bool checkpoint();
    bool attempt(int32_t p, int32_t &t);
    bool literals(int32_t &p, int32_t &t);
    bool first_try(const match_wild_element &e, int32_t p, int32_t t, int32_t &l, int32_t &stop);
    bool first_glob(const match_wild_element &e, int32_t p, int32_t t, int32_t &l, int32_t &stop);
    bool back_reference(const match_wild_element &e, int32_t p, int32_t t, int32_t &l);
    bool retry(Entry &entry);
    int32_t next_literal(int32_t p) const;
    int32_t last_stop(int32_t t, int32_t l, int32_t c);
    int32_t first_stop(int32_t t, int32_t l, int32_t c, int32_t stop);
    int32_t first_set_stop(const match_wild_element &e, int32_t t, int32_t l, int32_t c,
                           int32_t stop);
    [[gnu::always_inline]] int32_t set_run(const match_wild_element &e, const Position *pos,
                                           int32_t t);
    int32_t glob_top(const match_wild_element &e, Position *pos, int32_t t);
    bool backtrack(int32_t &p, int32_t &t);
    int32_t address_at(const match_wild_element &e, int32_t t, int32_t l, bool whole) const;
    template <class Reader>
    bool first_address(const match_wild_element &e, const Position &pos, int32_t t, int32_t &l);
    int32_t nearby_failure(const Position &pos, int32_t t) const;
    template <class Reader>
    void note_lengths(const match_wild_element &e, const Position &pos, int32_t t, int32_t l);
    Position *address_rows(int32_t p) {
        if (!recording_) return nullptr;
        Position &pos = positions_[static_cast<size_t>(p - start_)];
        return pos.extra >= 0 ? &pos : nullptr;
    }
    size_t row_cell(int32_t row, int32_t t) const {
        return static_cast<size_t>(row) * columns_ + static_cast<size_t>(t - first_);
    }

    // The recorded facts of position p, or null when its starts are not recorded.
    Position *recorded(int32_t p) {
        if (!recording_) return nullptr;
        Position &pos = positions_[static_cast<size_t>(p - start_)];
        return pos.row >= 0 ? &pos : nullptr;
    }
    size_t cell(const Position &pos, int32_t t) const {
        return static_cast<size_t>(pos.row) * columns_ + static_cast<size_t>(t - first_);
    }
    bool failed(const Position &pos, int32_t t) const { return failed_.test(cell(pos, t)); }
    // The first start in from .. to known to fail, or to + 1.
    int32_t first_failed(const Position &pos, int32_t from, int32_t to) const {
        if (from > to) return to + 1;
        return from + static_cast<int32_t>(failed_.first(cell(pos, from), cell(pos, to) + 1) -
                                           cell(pos, from));
    }
    void record_failure(int32_t p, int32_t from, int32_t stop, bool noted) {
        if (recording_) record_recorded_failure(p, from, stop, noted);
    }
    void record_recorded_failure(int32_t p, int32_t from, int32_t stop, bool noted);

    void trace_element(const match_wild_element &e, int32_t p, int32_t t) const;
    void trace_entry(const char *what, const Entry &entry) const;

    const match_wild_element *pat_;
    int32_t start_, finish_;
    const unsigned char *lt_;
    int32_t first_, end_;
    bool trace_;
    LocalStack<Entry, MATCH_WILD_PATTERN_SIZE> stack_;
    bool out_of_memory_ = false;
    uint64_t budget_ = UINT64_MAX;
    // the work after which the match is prepared for the long haul, at
    // first only the least it can be
    uint64_t threshold_ = kLeastPreparation;
    bool exact_ = false;  // threshold_ is exact
    // The work counts down in left_ to the point check_ at which checkpoint
    // is due next, so that the count and its test are one instruction.
    uint64_t check_;
    int64_t left_;
    bool prepared_ = false, recording_ = false;
    LocalArray<Position, MATCH_WILD_PATTERN_SIZE + 1> positions_;
    Bitmap failed_;  // one row per recorded position, one column per start
    size_t columns_ = 0;
};

// Decides how the match is bounded.  With two or more wildcards that can
// take several lengths, the starts known to fail are recorded from the
// first step, for every position whose outcome does not depend on the stack
// (no later back-reference names a wildcard before it).  A pattern with
// back-references, or a match whose table cannot be had, runs on the step
// budget.
void Matcher::prepare() {
    int32_t several = 0;
    bool references = false;
    for (int32_t p = start_; p <= finish_; ++p) {
        const match_wild_element &e = elem(p);
        references = references || (is_wildcard(e) && e.back != 0);
        several += takes_lengths(e) ? (e.ch == match_ipv4 || e.ch == match_ipv6 ? 2 : 1) : 0;
    }
    if (references) budget_ = MATCH_WILD_STEP_BUDGET;
    const uint64_t plain_budget = match_work.plain_budget;
    if (plain_budget != 0) budget_ = plain_budget;
    if (several < 2 || plain_budget != 0) return;
    const size_t n = static_cast<size_t>(finish_ - start_) + 2;  // start .. finish + 1
    columns_ = static_cast<size_t>(end_ - first_) + 3;            // first .. end + 2
    if (!positions_.init(n)) {
        budget_ = MATCH_WILD_STEP_BUDGET;
        return;
    }
    int32_t depth = 0;  // wildcards before each position, kept in bound for now
    for (size_t k = 0; k < n; ++k) {
        positions_[k].bound = depth;
        if (k + 1 < n && is_wildcard(elem(start_ + static_cast<int32_t>(k)))) ++depth;
    }
    int32_t lowest = INT32_MAX;  // the lowest wildcard a reference at or after k names
    int32_t rows = 0;
    bool later_closed = true;
    for (size_t k = n; k-- > 0;) {
        Position &pos = positions_[k];
        const bool element = k + 1 < n;
        const match_wild_element *e = element ? &elem(start_ + static_cast<int32_t>(k)) : nullptr;
        if (e != nullptr && is_wildcard(*e) && e->back != 0)
            lowest = std::min<int32_t>(lowest, e->back - 1);
        const bool closed = lowest >= pos.bound;
        pos.row = closed && e != nullptr && is_wildcard(*e) ? rows++ : -1;
        pos.interval = pos.row >= 0 && later_closed && e->back == 0 && run_glob(*e);
        const bool address = e != nullptr && e->back == 0 && (e->ch == match_ipv4 || e->ch == match_ipv6);
        pos.sync = address && pos.row >= 0 && later_closed;
        pos.extra = address ? rows : -1;
        rows += address ? 2 : 0;
        pos.bound = kUnknown;
        later_closed = closed;
    }
    if (rows == 0) return;
    const uint64_t bits = uint64_t(rows) * columns_;
    if (bits > (uint64_t{1} << 30) || !failed_.init(static_cast<size_t>(bits))) {
        budget_ = MATCH_WILD_STEP_BUDGET;
        return;
    }
    recording_ = true;
}

// The work after which the match prepares: a few times its pattern and
// target lengths, never so late that a budget could be spent before.
uint64_t Matcher::exact_threshold() {
    exact_ = true;
    const MatchWork &work = match_work;
    if (work.plain_budget != 0) return 0;
    if (work.preparation >= 0) return static_cast<uint64_t>(work.preparation);
    const uint64_t elements = uint64_t(finish_ - start_ + 1), length = uint64_t(end_ - first_ + 1);
    return std::min<uint64_t>(8 * (elements + length) + 256, MATCH_WILD_STEP_BUDGET / 4);
}

// Past the work counted so far: prepares the match when it is due (a match
// that ends soon, as nearly all do, never pays for it); false once the
// budget is spent.
bool Matcher::checkpoint() {
    if (!exact_) threshold_ = exact_threshold();
    const uint64_t steps = this->steps();
    if (!prepared_ && steps > threshold_) {
        prepared_ = true;
        prepare();
    }
    const uint64_t next = prepared_ ? budget_ : std::min(threshold_, budget_);
    left_ = next <= steps ? 0 : static_cast<int64_t>(std::min<uint64_t>(next - steps, INT64_MAX));
    check_ = steps + static_cast<uint64_t>(left_);
    return steps <= budget_;
}

// The starts from .. stop - 1 of position p are known to fail (only from
// alone when a later start could reach other ends).  An address element
// searched before recording began had a whole text that passed.
void Matcher::record_recorded_failure(int32_t p, int32_t from, int32_t stop, bool noted) {
    const Position *pos = recorded(p);
    if (pos == nullptr) return;
    if (pos->extra >= 0 && !noted) failed_.put(row_cell(pos->extra + 1, from), true);
    if (!pos->interval || stop <= from) stop = from + 1;
    failed_.set(cell(*pos, from), cell(*pos, stop));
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
        pass = !differs(a.address >> 16, e.un.ip4addr[0], e.un.ip4mask[0]) &&
               !differs(a.address & 0xFFFF, e.un.ip4addr[1], e.un.ip4mask[1]);
    } else {
        const Ipv6Text a = read_ipv6(text(t, l), true);
        used = a.used;
        for (int w = 0; w < 8 && pass; ++w) pass = !differs(a.groups[w], e.un.ip6addr[w], e.un.ip6mask[w]);
    }
    if (used == 0 || !pass || (whole && used != l)) return -1;
    return used;
}

// A wildcard with a back-reference must match the text of the named entry again.
bool Matcher::back_reference(const match_wild_element &e, int32_t p, int32_t t, int32_t &l) {
    const size_t n = e.back - 1u;
    if (n >= stack_.size()) return false;
    const Entry ref = stack_[n];
    left_ -= static_cast<int64_t>(ref.l);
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
int32_t Matcher::last_stop(int32_t t, int32_t l, int32_t c) {
    const int32_t last = std::min(t + l, end_);
    if (l < 0 || last < t) return -1;
    if (at(last) == c) return last - t;
    const void *q = memrchr(lt_ + t - 1, c, static_cast<size_t>(last - t + 1));
    const int32_t found =
        q == nullptr ? -1 : static_cast<int32_t>(static_cast<const unsigned char *>(q) - (lt_ + t - 1));
    left_ -= static_cast<int64_t>(last - t - found);
    return found;
}

// The smallest l' >= l with the literal c at t + l' inside the range and
// before stop, or -1.
int32_t Matcher::first_stop(int32_t t, int32_t l, int32_t c, int32_t stop) {
    const int32_t last = std::min(end_, stop - 1);
    if (t + l > last) return -1;
    if (at(t + l) == c) return l;
    const void *q = memchr(lt_ + t + l - 1, c, static_cast<size_t>(last - t - l + 1));
    if (q == nullptr) {
        left_ -= static_cast<int64_t>(last - t - l + 1);
        return -1;
    }
    const int32_t found = static_cast<int32_t>(static_cast<const unsigned char *>(q) - (lt_ + t - 1));
    left_ -= static_cast<int64_t>(found - l);
    return found;
}

// From length l, the first length of a lazy set glob at t whose next
// character is c, every character taken being in the set, ending before
// stop; -1 if none.
int32_t Matcher::first_set_stop(const match_wild_element &e, int32_t t, int32_t l, int32_t c,
                                int32_t stop) {
    const int32_t last = std::min(end_, stop - 1);
    for (; t + l <= last; ++l, --left_) {
        if (at(t + l) == c) return l;
        if (!charset_has(&e.un.cset, at(t + l))) return -1;
    }
    return -1;
}

// The run of set characters at t: its length, stopping early before a
// start known to fail (whose ends cover the rest of the run).
inline int32_t Matcher::set_run(const match_wild_element &e, const Position *pos, int32_t t) {
    const charset *const set = &e.un.cset;
    const unsigned char *const from = lt_ + t - 1, *const end = lt_ + end_;
    const unsigned char *c = from;
    if (pos == nullptr || !pos->interval) {
        while (c != end && charset_has(set, *c)) ++c;
    } else {
        while (c != end && charset_has(set, *c) && !failed(*pos, t + static_cast<int32_t>(c - from) + 1))
            ++c;
    }
    const int32_t l = static_cast<int32_t>(c - from);
    left_ -= static_cast<int64_t>(l);
    return l;
}

// The last end a greedy glob may reach from t: the end of the range, or
// with a required literal just before its reps-th occurrence from the end;
// -1 when fewer occurrences lie at or after t.  The position of that
// occurrence does not depend on t, so it is found once per match.
int32_t Matcher::glob_top(const match_wild_element &e, Position *pos, int32_t t) {
    if (e.un.reps <= 0) return end_ + 1;
    if (e.un.req < 0 || e.un.req > 255) return -1;
    if (pos != nullptr && pos->bound != kUnknown) return pos->bound >= t ? pos->bound : -1;
    const int32_t from = pos != nullptr ? first_ : t;
    int32_t q = end_ + 1;  // positions from .. q - 1 are still to search
    const int32_t req = e.un.req;
    for (int32_t seen = e.un.reps; seen > 0 && q != -1; --seen) {
        // the position just before by hand, the rest through the library's search
        if (q > from && at(q - 1) == req) {
            --q;
            continue;
        }
        const void *h = q - 1 <= from ? nullptr
                                      : memrchr(lt_ + from - 1, req, static_cast<size_t>(q - 1 - from));
        q = h == nullptr ? -1 : static_cast<int32_t>(static_cast<const unsigned char *>(h) - lt_) + 1;
    }
    left_ -= static_cast<int64_t>(end_ + 1 - (q < 0 ? from : q));
    if (pos != nullptr) pos->bound = q;
    return q >= t ? q : -1;
}

// The first text a glob takes at t, in l, and in stop the first start
// beyond t whose failure the search from t need not repeat; false when it
// cannot match.
bool Matcher::first_glob(const match_wild_element &e, int32_t p, int32_t t, int32_t &l,
                         int32_t &stop) {
    Position *pos = recorded(p);
    const bool runs = pos != nullptr && pos->interval;
    const int32_t c = next_literal(p);
    switch (e.ch) {
    case match_glob: {
        const int32_t top = glob_top(e, pos, t);
        if (top < 0) return false;
        stop = runs ? first_failed(*pos, t + 1, top) : top + 1;
        l = c >= 0 ? last_stop(t, stop - 1 - t, c) : stop - 1 - t;
        return l >= 0;
    }
    case match_cglob:
        l = set_run(e, pos, t);
        stop = t + l + 1;
        if (c >= 0) l = last_stop(t, l, c);
        return l >= 0;
    case match_sglob:
        stop = runs ? first_failed(*pos, t + 1, end_ + 1) : end_ + 2;
        l = c >= 0 ? first_stop(t, 0, c, stop) : 0;
        return l >= 0;
    case match_csglob:
        stop = t + set_run(e, pos, t) + 1;
        l = c >= 0 ? first_set_stop(e, t, 0, c, stop) : 0;
        return l >= 0;
    case match_eglob:
        if (c < 0) return false;
        if (!runs) {
            l = first_stop(t, 0, c, end_ + 2);
            stop = l >= 0 ? t + l + 1 : end_ + 2;
            return l >= 0;
        }
        for (int32_t x = t;; ++x) {
            if (x > end_ || (x > t && failed(*pos, x))) {
                left_ -= static_cast<int64_t>(x - t);
                stop = x > end_ ? end_ + 2 : x;
                return false;
            }
            if (at(x) == c) {
                left_ -= static_cast<int64_t>(x - t);
                l = x - t;
                stop = x + 1;
                return true;
            }
        }
    default: return false;
    }
}

// A start of an address element within 16 positions of t known to fail,
// or 0: a reader from there soon reads the text in step with one from t.
int32_t Matcher::nearby_failure(const Position &pos, int32_t t) const {
    if (!pos.sync) return 0;
    const int32_t above = std::min(t + 16, end_ + 1);
    const int32_t hit = first_failed(pos, t + 1, above);
    if (hit <= above) return hit;
    for (int32_t x = t - 1; x >= std::max(first_, t - 16); --x)
        if (failed(pos, x)) return x;
    return 0;
}

bool read_invalid(const Ipv4Reader &r) { return r.invalid(); }
bool read_invalid(const Ipv6Reader &) { return false; }

// The first text of an address element at t.  One pass reads the text and
// notes which lengths pass the element's test, and whether the whole text
// passes (without it nothing does).  When a reader from a nearby failed
// start comes into the same state as the one from t, every longer text
// ends where that start's texts ended, all of which failed: the search
// from t tries only the lengths before that point, and the whole text
// passes exactly when it did for that start.
template <class Reader>
bool Matcher::first_address(const match_wild_element &e, const Position &pos, int32_t t,
                            int32_t &l) {
    const int32_t other = nearby_failure(pos, t);
    Reader from_t, from_other;
    bool stepping = false;
    if (other != 0 && other < t) {
        int32_t y = other;
        while (y < t && from_other.feed(at(y))) ++y;
        stepping = y == t;
        left_ -= static_cast<int64_t>(y - other);
    }
    const size_t base = row_cell(pos.extra, t);
    int32_t y = t, synced = 0;
    bool whole = false;
    for (; y <= end_ && from_t.feed(at(y)); ++y) {
        if (y == other && other > t) stepping = true;
        if (stepping) {
            if (!from_other.feed(at(y))) {
                stepping = false;
            } else if (from_other == from_t) {
                synced = y + 1;
                break;
            }
        }
        whole = passes(e, from_t);
        failed_.put(base + static_cast<size_t>(y + 1 - t), whole);
    }
    left_ -= static_cast<int64_t>(y - t + 1);
    const size_t whole_cell = row_cell(pos.extra + 1, t);
    if (synced != 0) whole = failed_.test(row_cell(pos.extra + 1, other));
    else if (y == t || read_invalid(from_t)) whole = false;
    failed_.put(whole_cell, whole);
    if (!whole) return false;
    const int32_t limit = synced != 0 ? synced : y + 1;  // ends t + 1 .. limit - 1 were read
    const size_t x = failed_.last(base + 1, base + static_cast<size_t>(limit - t));
    if (x == base + static_cast<size_t>(limit - t)) return false;
    l = static_cast<int32_t>(x - base);
    return true;
}

// Notes which lengths up to l of the address text at t pass, and that the
// whole text passed.
template <class Reader>
void Matcher::note_lengths(const match_wild_element &e, const Position &pos, int32_t t,
                           int32_t l) {
    Reader reader;
    const size_t base = row_cell(pos.extra, t);
    for (int32_t k = 0; k < l && reader.feed(at(t + k)); ++k)
        failed_.put(base + static_cast<size_t>(k + 1), passes(e, reader));
    failed_.put(row_cell(pos.extra + 1, t), true);
    left_ -= static_cast<int64_t>(l);
}

// The first text a wildcard takes at t, in l; false when it cannot match.
bool Matcher::first_try(const match_wild_element &e, int32_t p, int32_t t, int32_t &l,
                        int32_t &stop) {
    stop = t + 1;
    if (e.back != 0) return back_reference(e, p, t, l);
    switch (e.ch) {
    case match_char: l = 1; return t <= end_;
    case match_cchar: l = 1; return t <= end_ && charset_has(&e.un.cset, at(t));
    case match_ipv4:
    case match_ipv6:
        if (const Position *pos = address_rows(p)) {
            return e.ch == match_ipv4 ? first_address<Ipv4Reader>(e, *pos, t, l)
                                      : first_address<Ipv6Reader>(e, *pos, t, l);
        }
        l = address_at(e, t, end_ - t + 1, false);
        left_ -= static_cast<int64_t>(std::max(l, 0));
        return l > 0;
    default: return first_glob(e, p, t, l, stop);
    }
}

// Matches the run of literals from p at t (one literal when tracing, so
// that each gets its line); false at the first that differs.
bool Matcher::literals(int32_t &p, int32_t &t) {
    const match_wild_element *const first = &elem(p), *e = first;
    const match_wild_element *const stop = trace_ ? first + 1 : pat_ + finish_;
    const unsigned char *c = lt_ + t - 1, *const end = lt_ + end_;
    // A wildcard's ch is negative and equals no character, so the loop
    // stops at the first wildcard without testing for it.
    do {
        if (c == end || *c != e->ch) break;
        ++c;
        ++e;
    } while (e != stop);
    left_ -= static_cast<int64_t>(e - first);
    if (e != stop && e->ch >= 0) return false;
    p += static_cast<int32_t>(e - first);
    t += static_cast<int32_t>(e - first);
    return true;
}

// Tries wildcard p at t; on success t is the position behind its text.
bool Matcher::attempt(int32_t p, int32_t &t) {
    const match_wild_element &e = elem(p);
    const Position *pos = recorded(p);
    if (pos != nullptr && failed(*pos, t)) return false;
    int32_t l = 0, stop = t + 1;
    if (!first_try(e, p, t, l, stop)) {
        record_failure(p, t, stop, true);
        return false;
    }
    const bool noted = recording_ && e.back == 0 && (e.ch == match_ipv4 || e.ch == match_ipv6) &&
                       address_rows(p) != nullptr;
    if (!stack_.push({p, t, l, e.save, stop, noted})) {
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
    const int32_t ts = entry.ts, next = entry.l + 1;
    int32_t l = -1;
    switch (e.ch) {
    case match_glob:
    case match_cglob:
        l = c >= 0 ? last_stop(ts, entry.l - 1, c) : entry.l - 1;
        break;
    case match_sglob:
        if (c >= 0) l = first_stop(ts, next, c, entry.stop);
        else if (ts + next <= end_ + 1 && ts + next < entry.stop) l = next;
        break;
    case match_csglob:
        if (ts + entry.l > end_ || !charset_has(&e.un.cset, at(ts + entry.l))) break;
        if (c >= 0) l = first_set_stop(e, ts, next, c, entry.stop);
        else if (ts + next < entry.stop) l = next;
        break;
    case match_ipv4:
    case match_ipv6:
        if (const Position *pos = address_rows(entry.ps)) {
            if (!entry.noted) {  // searched since before recording began
                if (e.ch == match_ipv4) note_lengths<Ipv4Reader>(e, *pos, ts, entry.l);
                else note_lengths<Ipv6Reader>(e, *pos, ts, entry.l);
                entry.noted = true;
            }
            const size_t base = row_cell(pos->extra, ts);
            const size_t top = base + static_cast<size_t>(entry.l);
            const size_t x = failed_.last(base + 1, top);
            left_ -= static_cast<int64_t>((x == top ? static_cast<size_t>(entry.l) : top - x) / 64 + 1);
            l = x == top ? -1 : static_cast<int32_t>(x - base);
            break;
        }
        for (l = entry.l - 1; l > 0; --l) {
            left_ -= static_cast<int64_t>(l);
            if (address_at(e, ts, l, true) == l) break;
        }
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
        if (stack_.empty() || out_of_memory_ || !spend(1)) return false;
        Entry &entry = stack_.top();
        if (retry(entry)) {
            p = entry.ps + 1;
            t = entry.ts + entry.l;
            return true;
        }
        if (trace_) trace_entry("pop", entry);
        record_failure(entry.ps, entry.ts, entry.stop, entry.noted);
        stack_.pop();
    }
}

bool Matcher::run() {
    // A pattern that ends in literals matches only a target that ends in
    // them: that end is compared before any wildcard is tried.  (Traced
    // matches take every step, so that each gets its line.)
    if (!trace_) {
        for (int32_t q = finish_, u = end_; q >= start_ && elem(q).ch >= 0; --q, --u)
            if (u < first_ || at(u) != elem(q).ch) return false;
    }
    int32_t p = start_, t = first_;
    for (;;) {
        if (!spend(1)) return false;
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
            } else if (attempt(p, t)) {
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
        vorl::wild::MatchWork &work = vorl::wild::match_work;
        Matcher matcher(lpat, lpstart, lpfinish, ltar, toffset, llength, trace, work);
        matched = matcher.run();
        work.last_steps = matcher.steps();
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
