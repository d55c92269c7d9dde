// bench_inputs.h - the benchmarks' deterministic inputs: a seeded
// generator of numbers, text built left to right, and realistic header
// text (words, mailboxes, addresses, folded lists).
#ifndef VORL_BENCH_BENCH_INPUTS_H
#define VORL_BENCH_BENCH_INPUTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench_inputs {

// A 64-bit linear congruential generator handing out its high bits; the
// same seed gives the same inputs on every run and machine.
class Gen {
  public:
    explicit Gen(uint64_t seed) : s_(seed) {}
    uint32_t next() {
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s_ >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    int in(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
    template <size_t N>
    const char *pick(const char *const (&xs)[N]) { return xs[next() % N]; }

  private:
    uint64_t s_;
};

// Text built left to right (the shift operators sequence the generator's
// calls), with numbers in decimal.
struct Out {
    std::string s;
    Out &operator<<(std::string_view v) {
        s.append(v);
        return *this;
    }
    Out &operator<<(int v) { return *this << std::string_view(std::to_string(v)); }
};

// The pieces of header text: words of subjects, hex and base64 runs,
// mailboxes and addresses in their three common forms.
class HeaderGen : public Gen {
  public:
    using Gen::Gen;
    std::string word() {
        static const char *const words[] = {"quarterly", "report", "meeting", "update", "review", "budget",
                                            "release",   "notes",  "invoice", "travel", "plan",   "draft",
                                            "status",    "team",   "weekly",  "summary", "access", "request"};
        return pick(words);
    }
    std::string hex(int n) { return chars("0123456789abcdef", 16, n); }
    std::string b64(int n) { return chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 64, n); }
    std::string mailbox() {
        static const char *const names[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi",
                                            "ivan", "judy", "mallory", "oscar", "peggy", "trent", "victor"};
        static const char *const hosts[] = {"example.com", "example.net", "example.org", "mail.example.com",
                                            "lists.example.org", "corp.example.net"};
        return (Out() << pick(names) << "." << hex(3) << "@" << pick(hosts)).s;
    }
    std::string address() {
        switch (next() % 3) {
            case 0: return mailbox();
            case 1: return (Out() << "\"" << word() << ", " << word() << "\" <" << mailbox() << ">").s;
            default: return (Out() << word() << " " << word() << " <" << mailbox() << ">").s;
        }
    }

  private:
    std::string chars(const char *set, uint32_t size, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(set[next() % size]);
        return s;
    }
};

// A list of items after a label, folded before a line passes 76 columns.
inline void folded(Out &o, std::string_view label, const std::vector<std::string> &items, std::string_view sep) {
    o << label;
    size_t column = label.size();
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t len = items[i].size() + (i + 1 < items.size() ? sep.size() : 0);
        const bool fold = column + 1 + len > 76 && column > label.size();
        o << (fold ? "\n\t" : " ") << items[i] << (i + 1 < items.size() ? sep : "");
        column = (fold ? 1 : column + 1) + len;
    }
    o << "\n";
}

inline size_t lines_in(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace bench_inputs

#endif
