// queue_cache_filters_fuzz.cc - the environment filters of a queue
// directory scan read from arbitrary values.
//
// The input's first byte picks the filter and how its value is made; the
// rest is the value, handed to the parser in a heap buffer of exactly its
// length (so a read past the value shows).  Then:
//   - VORL_SINCE: service_all never leaves the filter on, nor does a value
//     that does not convert (its time is 0); a value of only blanks and
//     tabs leaves it off at time 0; a time taken reads back to itself from
//     its own listing time stamp; a date joined to its time by ":" reads
//     as the date and time joined by a blank;
//   - VORL_PRIORITY_RANGE: two numbers written in decimal and joined by a
//     blank, a tab, "," or ":" read back as the minimum and the maximum,
//     one number as the minimum with the default maximum;
//   - VORL_FILE_NAME_FILTER: the text after the last "/", cut to a counted
//     string's capacity; VORL_SYSTEM_NAME_FILTER: the value, cut the same;
//   - the four values set in the environment (up to a NUL) give the
//     context what the parsers give for the values the environment lookup
//     returns (which puts the home directory in place of a leading "~").
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_pieces.h"
#include "queue/queue_cache_internal.h"
#include "util/vstring_impl.h"
#include "vorl/os/environ.h"
#include "vorl/os/time.h"

namespace {

using vorl::fuzz::check;
using Input = vorl::fuzz::ByteReader;
namespace qc = vorl::queue_cache;

struct Setup {
    Setup() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

struct Value {
    std::unique_ptr<char[]> b;
    size_t n;
    explicit Value(const std::string &s) : b(new char[s.size() ? s.size() : 1]), n(s.size()) {
        if (n) memcpy(b.get(), s.data(), n);
    }
};

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

std::string rest(const Input &in) { return std::string(reinterpret_cast<const char *>(in.p), in.n); }

bool only_blanks(const std::string &s) { return s.find_first_not_of(" \t") == std::string::npos; }

qc::SinceFilter since(const std::string &s, bool all) {
    Value v(s);
    return qc::parse_since(v.b.get(), v.n, all);
}

void fuzz_since(const std::string &s, bool all) {
    const qc::SinceFilter f = since(s, all);
    if (all) check(!f.on);
    if (f.note == qc::SinceNote::illegal) check(!f.on && f.since == 0);
    if (only_blanks(s)) check(!f.on && f.since == 0 && f.note == qc::SinceNote::none);
    if (f.on) {
        char stamp[OS_TIMESTR_LENGTH + 1] = {};
        if (os_asctim(stamp, f.since)) {
            const qc::SinceFilter again = since(std::string(stamp, OS_TIMESTR_LENGTH), false);
            check(again.on && again.since == f.since);
        }
    }
    // The first ":" after the first "-", before any blank, is a blank (one
    // that ends the value would be trimmed as trailing space instead).
    const size_t dash = s.find('-');
    if (dash == std::string::npos) return;
    for (size_t i = dash + 1; i < s.size() && s[i] != ' '; ++i)
        if (s[i] == ':') {
            if (s.find_first_not_of(" \t", i + 1) == std::string::npos) return;
            std::string blanked = s;
            blanked[i] = ' ';
            const qc::SinceFilter g = since(blanked, all);
            check(g.on == f.on && g.since == f.since && g.note == f.note);
            return;
        }
}

void fuzz_priority_text(const std::string &s) {
    Value v(s);
    (void)qc::parse_priority_range(v.b.get(), v.n);
}

void fuzz_priority_numbers(Input &in) {
    const int32_t lo = static_cast<int16_t>(in.word()), hi = static_cast<int16_t>(in.word());
    const char separators[] = {' ', '\t', ',', ':'};
    const uint8_t how = in.byte();
    const std::string lead((how >> 3) & 3, ' ');
    std::string s = lead + std::to_string(lo);
    const bool two = (how & 4) == 0;
    if (two) s += separators[how & 3] + std::to_string(hi);
    Value v(s);
    const qc::PriorityRange r = qc::parse_priority_range(v.b.get(), v.n);
    check(r.min == lo);
    check(r.max == (two ? hi : qc::kMaxPriority));
}

void fuzz_name_filters(const std::string &s) {
    Value v(s);
    vstring name{}, system{};
    qc::parse_file_name_filter(v.b.get(), v.n, &name);
    qc::parse_system_filter(v.b.get(), v.n, &system);
    const size_t slash = s.rfind('/');
    const std::string tail = slash == std::string::npos ? s : s.substr(slash + 1);
    check(text_of(name) == tail.substr(0, VSTRING_CAPACITY));
    check(text_of(system) == s.substr(0, VSTRING_CAPACITY));
}

// A variable as the library reads it (a leading "~" becomes the home
// directory, the value is cut at 252 characters).
std::string environment_value(const char *name) {
    vstring n{}, v{};
    initstrings(&n, name);
    if (!os_get_env(&n, &v)) return std::string();
    return text_of(v);
}

// The four values through the environment into a context.
void fuzz_environment(Input &in, bool all) {
    const char *names[] = {"VORL_SINCE", "VORL_PRIORITY_RANGE", "VORL_FILE_NAME_FILTER", "VORL_SYSTEM_NAME_FILTER"};
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        const std::string v = in.text(255);
        setenv(names[i], v.substr(0, v.find('\0')).c_str(), 1);
        values[i] = environment_value(names[i]);
    }
    os_queue_cache_context *ctx = qc::allocate_context();
    if (ctx == nullptr) return;
    qc::read_environment_filters(ctx, all);
    const qc::SinceFilter f = since(values[0], all);
    check((ctx->cache_since_matters != FALSE) == f.on && ctx->cache_since == f.since);
    Value range(values[1]);
    const qc::PriorityRange r = qc::parse_priority_range(range.b.get(), range.n);
    check(ctx->cache_min_prio == r.min && ctx->cache_max_prio == r.max);
    Value name(values[2]), system(values[3]);
    vstring n{}, s{};
    qc::parse_file_name_filter(name.b.get(), name.n, &n);
    qc::parse_system_filter(system.b.get(), system.n, &s);
    check(text_of(ctx->cache_name_filter) == text_of(n));
    check(text_of(ctx->cache_system_filter) == text_of(s));
    qc::free_context(ctx);
    for (const char *v : names) unsetenv(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    Input in{data, size};
    const uint8_t how = in.byte();
    const bool all = (how & 0x80) != 0;
    switch (how % 5) {
    case 0:
        fuzz_since(rest(in), all);
        break;
    case 1:
        fuzz_priority_text(rest(in));
        break;
    case 2:
        fuzz_priority_numbers(in);
        break;
    case 3:
        fuzz_name_filters(rest(in));
        break;
    default:
        fuzz_environment(in, all);
        break;
    }
    return 0;
}
