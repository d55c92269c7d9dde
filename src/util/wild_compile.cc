// wild_compile.cc - compiling wildcard pattern texts into elements.
//
// build_wild_pattern reads the pattern one character at a time through the
// states below and appends one match_wild_element per element of the
// language (see wild.h).  Any text compiles: malformed parts become what the
// rules make of them, and a text that ends inside a construct keeps what was
// built.  The only failure is running out of room (false, *lpposition one
// past the capacity).  After the text, every greedy glob learns the literal
// most often required behind it, which lets the matcher start it no longer
// than the rest of the pattern allows.
//
// The IPv6 address text, shared with the matcher, is read here too.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "util/charset.h"
#include "util/wild_internal.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::wild {

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Ipv6Groups::put(uint32_t group) {
    uint16_t *list = dcolon ? tail : head;
    int8_t &n = dcolon ? ntail : nhead;
    list[std::min<int>(n, 7)] = static_cast<uint16_t>(group);
    if (n < 8) ++n;
}

void Ipv6Groups::place(uint16_t *out) const {
    std::fill(out, out + 8, 0);
    std::copy(head, head + nhead, out);
    std::copy(tail, tail + ntail, out + 8 - ntail);
}

bool Ipv6Reader::feed(unsigned char c) {
    if (in_tail_) {
        if (c >= '0' && c <= '9') {
            dec_ = (dec_ * 10 + (c - '0')) % 256;
            return true;
        }
        if (c != '.' || nbytes_ >= 3) return false;
        bytes_[nbytes_++] = static_cast<uint8_t>(dec_);
        dec_ = 0;
        return true;
    }
    const int v = hex_value(c);
    if (v >= 0) {
        hex_ = ((hex_ << 4) | static_cast<uint32_t>(v)) & 0xFFFF;
        if (v < 10) dec_ = (dec_ * 10 + static_cast<uint32_t>(v)) % 256;
        else decimal_ = false;
        typed_ = true;
        colons_ = 0;
        return true;
    }
    if (c == ':') {
        if (colons_ == 2 || (colons_ == 1 && lists_.dcolon)) return false;
        if (colons_ == 1) lists_.dcolon = true;
        if (colons_ == 0 && typed_) lists_.put(hex_);
        ++colons_;
        hex_ = dec_ = 0;
        typed_ = false;
        decimal_ = true;
        return true;
    }
    if (c != '.' || !typed_ || !decimal_) return false;
    in_tail_ = true;
    bytes_[nbytes_++] = static_cast<uint8_t>(dec_);
    dec_ = 0;
    typed_ = false;
    return true;
}

void Ipv6Reader::groups(bool keep_unfinished, uint16_t out[8]) const {
    Ipv6Groups lists = lists_;
    if (in_tail_) {
        uint32_t bytes[4] = {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
        if (keep_unfinished) bytes[nbytes_] = dec_;
        lists.put(bytes[0] << 8 | bytes[1]);
        lists.put(bytes[2] << 8 | bytes[3]);
    } else if (typed_ && keep_unfinished) {
        lists.put(hex_);
    }
    lists.place(out);
}

Ipv6Text read_ipv6(std::string_view text, bool keep_unfinished) {
    Ipv6Reader reader;
    size_t i = 0;
    while (i < text.size() && reader.feed(static_cast<unsigned char>(text[i]))) ++i;
    Ipv6Text out;
    reader.groups(keep_unfinished || i < text.size(), out.groups);
    out.used = static_cast<int32_t>(i);
    return out;
}

namespace {

enum class State {
    normal, quoted, quocon, bckdef, clsdef, clsquo, clsrng, clsqng, endquo,
    ipv4p1, ipv4p2, ipv6p1, ipv6p2, ipv6p3
};
enum class GlobType { greedy, lazy, exact };

// Adds the codes lo..hi (none when hi < lo) to a set.
void set_range(charset *set, int lo, int hi) {
    if (hi < lo) return;
    charset_add(set, static_cast<unsigned char>(hi));  // brings the words in use up to hi's
    for (int w = lo >> 5; w <= hi >> 5; ++w) {
        const int from = std::max(lo, w * 32) & 31, to = std::min(hi, w * 32 + 31) & 31;
        set->bits[w] |= (0xFFFFFFFFu >> (31 - to)) & (0xFFFFFFFFu << from);
    }
}

// The fixed set of a class letter; false for any other character.
bool class_set(unsigned char letter, bool ignore_case, charset *set) {
    charset_clear(set);
    const bool lower = letter == 'a' || (letter == 'A' && ignore_case);
    const bool upper = letter == 'A' || (letter == 'a' && ignore_case);
    switch (letter) {
    case 'a': case 'A':
        if (lower) set_range(set, 'a', 'z');
        if (upper) set_range(set, 'A', 'Z');
        return true;
    case 'b': case 'B': set_range(set, '0', '1'); return true;
    case 'd': case 'D': set_range(set, '0', '9'); return true;
    case 'o': case 'O': set_range(set, '0', '7'); return true;
    case 'h': case 'H': case 'x': case 'X':
        set_range(set, '0', '9');
        set_range(set, 'A', 'F');
        set_range(set, 'a', 'f');
        return true;
    case 's': case 'S':
        set_range(set, '$', '$');
        set_range(set, '0', '9');
        set_range(set, 'A', 'Z');
        set_range(set, '_', '_');
        set_range(set, 'a', 'z');
        return true;
    case 't': case 'T':
        set_range(set, '\t', '\t');
        set_range(set, '\v', '\v');
        set_range(set, ' ', ' ');
        return true;
    default: return false;
    }
}

// The 32-bit mask leaving the top 32 - k bits set; all ones for k outside 0..32.
uint32_t ipv4_mask(int64_t ignored) {
    if (ignored < 0 || ignored > 32) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(0xFFFFFFFFull << ignored);
}

class Compiler {
  public:
    Compiler(match_wild_element *lpat, int32_t start, int32_t capacity, bool ignore_case,
             int32_t quote)
        : pat_(lpat), count_(start), capacity_(capacity), fold_(ignore_case),
          quote_(quote < 0 ? -1 : quote & 255), question_(quote >= 0 && (quote & 256)) {}

    // Compiles the text; false when it needs more room than the array has.
    bool run(std::string_view text);
    int32_t count() const { return count_; }

  private:
    match_wild_element &cur() { return pat_[count_ - 1]; }
    bool start_element(int32_t ch, uint16_t save);
    int32_t literal(unsigned char c) const { return fold_ ? convert_to_lowercase[c] : c; }
    void step(std::string_view text, size_t &i);
    void step_normal(unsigned char c, size_t &i);
    void step_quoted(unsigned char c);
    void step_set(unsigned char c);
    void step_endquo(unsigned char c, size_t &i);
    void step_ipv4(unsigned char c, size_t &i);
    void step_ipv6(std::string_view text, size_t &i);
    void add_range(int lo, int hi);
    void store_byte();
    void finish_ipv4();
    void finish_ipv6_prefix();
    void compute_requirements();
    void plain_run(std::string_view text, size_t &i);
    void note_glob() {
        if (first_glob_ < 0) first_glob_ = count_ - 1;
    }

    match_wild_element *pat_;
    int32_t count_, capacity_;
    bool fold_;
    int32_t quote_;
    bool question_;
    bool overflow_ = false;
    State state_ = State::normal;
    GlobType glob_ = GlobType::greedy;
    uint32_t number_ = 0;       // back-reference number, byte or bit count being read
    int range_start_ = -1;      // start of a set's next range; -1 at the set's start
    unsigned char close_ = 0;   // the character that closes an IPv4 element
    int nbytes_ = 0;            // IPv4 bytes stored
    uint32_t ip4_ = 0;
    int32_t first_glob_ = -1;  // index of the first greedy glob compiled
};

bool Compiler::start_element(int32_t ch, uint16_t save) {
    if (count_ >= capacity_) {
        overflow_ = true;
        return false;
    }
    match_wild_element &e = pat_[count_++];
    std::memset(&e, 0, sizeof e);
    e.ch = ch;
    e.save = save;
    return true;
}

void Compiler::step_normal(unsigned char c, size_t &i) {
    if (quote_ >= 0 && c == quote_) {
        if (!start_element(literal(c), 1)) return;
        glob_ = GlobType::greedy;
        state_ = State::quoted;
    } else if (c == '*') {
        if (start_element(match_glob, 1)) note_glob();
    } else if (c == '%' || (c == '?' && question_)) {
        start_element(match_char, 1);
    } else {
        start_element(literal(c), 0);
    }
    ++i;
}

void Compiler::step_quoted(unsigned char c) {
    match_wild_element &e = cur();
    const bool modified = state_ == State::quocon;
    State next = State::normal;
    if (c == '@' || c == '^' || c == '_' || c == 'E' || c == 'e') {
        if (c == '@') e.save = 0;
        if (c == '^') e.save = 1;
        if (c == '_') glob_ = GlobType::lazy;
        if (c == 'E' || c == 'e') glob_ = GlobType::exact;
        next = State::quocon;
    } else if (c >= '0' && c <= '9') {
        number_ = c - '0';
        next = State::bckdef;
    } else if (c == '*') {
        if (!modified) e.ch = '*';
        else e.ch = glob_ == GlobType::greedy ? match_glob
                    : glob_ == GlobType::lazy ? match_sglob : match_eglob;
        if (e.ch == match_glob) note_glob();
    } else if (c == '%') {
        e.ch = modified ? int32_t{match_char} : '%';
    } else if (c == '?') {
        e.ch = modified && question_ ? int32_t{match_char} : '?';
    } else if (c == '[') {
        e.ch = match_cchar;
        charset_clear(&e.un.cset);
        range_start_ = -1;
        next = State::clsdef;
    } else if (class_set(c, fold_, &e.un.cset)) {
        e.ch = match_cchar;
        next = State::endquo;
    } else if (c == '<' || c == '(') {
        e.ch = match_ipv4;
        close_ = c == '<' ? '>' : ')';
        ip4_ = 0;
        nbytes_ = 0;
        number_ = 0;
        for (int w = 0; w < 2; ++w) e.un.ip4mask[w] = 0xFFFF;
        next = State::ipv4p1;
    } else if (c == '{') {
        e.ch = match_ipv6;
        for (int w = 0; w < 8; ++w) e.un.ip6mask[w] = 0xFFFF;
        next = State::ipv6p1;
    } else {
        e.ch = literal(c);
    }
    state_ = next;
}

void Compiler::add_range(int lo, int hi) { set_range(&cur().un.cset, lo, hi); }

// clsdef, clsquo, clsrng and clsqng: the inside of a [set].
void Compiler::step_set(unsigned char c) {
    switch (state_) {
    case State::clsdef:
        if (c == ']') state_ = State::endquo;
        else if (c == '\\') state_ = State::clsquo;
        else if (c == '-') {
            if (range_start_ < 0) range_start_ = 0;
            state_ = State::clsrng;
        } else {
            add_range(c, c);
            range_start_ = c;
        }
        break;
    case State::clsrng:
        if (c == ']') {
            add_range(range_start_, 255);
            state_ = State::endquo;
            break;
        }
        if (c == '\\') {
            state_ = State::clsqng;
            break;
        }
        [[fallthrough]];
    case State::clsqng:
        add_range(range_start_, c);
        range_start_ = c;
        state_ = State::clsdef;
        break;
    default:  // clsquo
        add_range(c, c);
        range_start_ = c;
        state_ = State::clsdef;
        break;
    }
}

void Compiler::step_endquo(unsigned char c, size_t &i) {
    state_ = State::normal;
    if (c == '*') {
        cur().ch = glob_ == GlobType::greedy ? match_cglob
                   : glob_ == GlobType::lazy ? match_csglob : match_eglob;
    } else if (c != '%' && !(c == '?' && question_)) {
        return;  // ends the element; the character starts the next one
    }
    ++i;
}

void Compiler::store_byte() {
    if (nbytes_ < 4) ip4_ |= (number_ % 256) << (8 * (3 - nbytes_));
    ++nbytes_;
    number_ = 0;
}

void Compiler::finish_ipv4() {
    cur().un.ip4addr[0] = static_cast<uint16_t>(ip4_ >> 16);
    cur().un.ip4addr[1] = static_cast<uint16_t>(ip4_);
}

// ipv4p1 (address bytes) and ipv4p2 (bit count).
void Compiler::step_ipv4(unsigned char c, size_t &i) {
    if (c >= '0' && c <= '9') {
        number_ = (number_ * 10 + (c - '0')) % (state_ == State::ipv4p1 ? 256 : 64);
        ++i;
        return;
    }
    if (state_ == State::ipv4p1 && (c == '.' || c == '/')) {
        store_byte();
        if (c == '/') state_ = State::ipv4p2;
        finish_ipv4();
        ++i;
        return;
    }
    if (state_ == State::ipv4p1) {
        store_byte();
        finish_ipv4();
    } else {
        const int64_t n = number_;
        const uint32_t mask = ipv4_mask(close_ == ')' ? 32 - n : n);
        cur().un.ip4mask[0] = static_cast<uint16_t>(mask >> 16);
        cur().un.ip4mask[1] = static_cast<uint16_t>(mask);
    }
    state_ = State::normal;
    if (c == close_) ++i;  // otherwise the character starts the next element
}

// ipv6p1 (the address), ipv6p2 (after it) and ipv6p3 (prefix length).
void Compiler::step_ipv6(std::string_view text, size_t &i) {
    if (state_ == State::ipv6p1) {
        const Ipv6Text a = read_ipv6(text.substr(i), false);
        std::copy(a.groups, a.groups + 8, cur().un.ip6addr);
        i += static_cast<size_t>(a.used);
        state_ = State::ipv6p2;
        return;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (state_ == State::ipv6p3 && c >= '0' && c <= '9') {
        number_ = (number_ * 10 + (c - '0')) % 256;
        ++i;
        return;
    }
    if (state_ == State::ipv6p2 && c == '/') {
        number_ = 0;
        state_ = State::ipv6p3;
        ++i;
        return;
    }
    if (state_ == State::ipv6p3) finish_ipv6_prefix();
    state_ = State::normal;
    if (c == '}') ++i;
}

void Compiler::finish_ipv6_prefix() {
    for (uint32_t w = 0; w < 8; ++w) {
        const uint32_t bits = std::clamp<int64_t>(int64_t{number_} - 16 * w, 0, 16);
        cur().un.ip6mask[w] = static_cast<uint16_t>(bits == 0 ? 0 : 0xFFFF0000u >> bits);
    }
}

void Compiler::step(std::string_view text, size_t &i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (state_) {
    case State::normal: step_normal(c, i); return;
    case State::quoted:
    case State::quocon: step_quoted(c); ++i; return;
    case State::bckdef:
        if (c >= '0' && c <= '9') {
            number_ = (number_ * 10 + (c - '0')) % 1000;
            ++i;
        } else {
            cur().back = static_cast<uint16_t>(number_ + 1);
            state_ = State::quocon;
        }
        return;
    case State::clsdef:
    case State::clsquo:
    case State::clsrng:
    case State::clsqng: step_set(c); ++i; return;
    case State::endquo: step_endquo(c, i); return;
    case State::ipv4p1:
    case State::ipv4p2: step_ipv4(c, i); return;
    default: step_ipv6(text, i); return;
    }
}

// Walking from the last new element back to the first greedy glob, each
// greedy glob gets the literal counted most often behind it; of equal
// counts the one met first.  Counts fit a byte for all but huge patterns.
template <class Count>
void assign_requirements(match_wild_element *pat, int32_t first_glob, int32_t end) {
    Count counts[256] = {};
    int32_t best = -1, best_count = 0;
    for (int32_t k = end - 1; k >= first_glob; --k) {
        match_wild_element &e = pat[k];
        if (e.ch == match_glob) {
            e.un.req = best;
            e.un.reps = best_count;
        } else if (e.ch >= 0 && ++counts[e.ch] > best_count) {
            best = e.ch;
            best_count = counts[e.ch];
        }
    }
}

void Compiler::compute_requirements() {
    if (first_glob_ < 0) return;
    if (count_ - first_glob_ <= 255) assign_requirements<uint8_t>(pat_, first_glob_, count_);
    else assign_requirements<int32_t>(pat_, first_glob_, count_);
}

// Characters without meaning in the normal state, one literal each.
void Compiler::plain_run(std::string_view text, size_t &i) {
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == quote_ || c == '*' || c == '%' || (c == '?' && question_)) return;
        if (!start_element(literal(c), 0)) return;
    }
}

bool Compiler::run(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !overflow_) {
        if (state_ == State::normal) plain_run(text, i);
        if (i < text.size() && !overflow_) step(text, i);
    }
    if (overflow_) return false;
    compute_requirements();
    return true;
}

}  // namespace

}  // namespace vorl::wild

boolean build_wild_pattern(const char *patstr, int32_t patstrlen, match_wild_element *lpat,
                           int32_t *lpposition, int32_t lplength, boolean ignore_case,
                           int32_t quote) {
    if (lpposition == nullptr) return FALSE;
    const int32_t capacity = std::max<int32_t>(lplength, 0);
    if (lpat == nullptr || *lpposition < 0 || *lpposition > capacity) {
        *lpposition = capacity + (capacity < INT32_MAX ? 1 : 0);
        return FALSE;
    }
    const std::string_view text(patstr == nullptr ? "" : patstr,
                                patstr == nullptr ? 0 : static_cast<size_t>(std::max(patstrlen, 0)));
    vorl::wild::Compiler compiler(lpat, *lpposition, capacity, ignore_case != 0, quote);
    if (!compiler.run(text)) {
        *lpposition = capacity + (capacity < INT32_MAX ? 1 : 0);
        return FALSE;
    }
    *lpposition = compiler.count();
    return TRUE;
}
