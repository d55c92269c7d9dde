// core_fixture.h - a framework state and connections made directly on it,
// with descriptors the case chooses, and a counting allocator, for the
// cases of the framework core (no source needs to be registered).
//
// A BareSide is a state of its own, set up with sasl_util_init; its
// connections come from sasl_conn_init and are disposed of at the end of
// the case.  describe() fills a connection's descriptors from names
// "SOURCE/MECH", where "BUILT-IN/EXTERNAL" stands for the server's
// built-in descriptor, a "+N" suffix gives the starting flags and "@N"
// after it the starting strength (the notation of render()).
#ifndef VORL_TESTS_SASL_CORE_FIXTURE_H
#define VORL_TESTS_SASL_CORE_FIXTURE_H

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sasl/sasl_internal.h"

namespace sasl_core_test {

// The allocator hooks count what passes through them; fail_after makes
// every allocation after that many fail (-1: none fails).
struct AllocCount {
    static inline long allocs = 0;
    static inline long frees = 0;
    static inline long fail_after = -1;

    static bool refuse() { return fail_after >= 0 && allocs >= fail_after; }
    static void *m(unsigned long n) {
        if (refuse()) return nullptr;
        ++allocs;
        return std::malloc(n);
    }
    static void *c(unsigned long k, unsigned long n) {
        if (refuse()) return nullptr;
        ++allocs;
        return std::calloc(k, n);
    }
    static void *r(void *p, unsigned long n) {
        if (!p) return m(n);
        return std::realloc(p, n);
    }
    // An installed free routine need not take null: such calls are counted.
    static inline long null_frees = 0;
    static void f(void *p) {
        if (p)
            ++frees;
        else
            ++null_frees;
        std::free(p);
    }
    // Counting starts afresh at installation.
    static void install() {
        allocs = frees = null_frees = 0;
        fail_after = -1;
        sasl_set_alloc(m, c, r, f);
    }
    static long live() { return allocs - frees; }
};

struct BareSide {
    explicit BareSide(int mech_count, const sasl_callback_t *cb = nullptr) {
        state = static_cast<sasl_state *>(sasl_utils.calloc(1, sizeof(sasl_state)));
        sasl_util_init(state, cb);
        state->mech_count = mech_count;
        state->appname = "tests";
    }
    ~BareSide() {
        for (sasl_conn_t *&c : conns) sasl_dispose(&c);
        state->utils.free(state);
    }
    BareSide(const BareSide &) = delete;
    BareSide &operator=(const BareSide &) = delete;

    sasl_conn_t *conn(const char *service = "smtp", const sasl_callback_t *cb = nullptr, unsigned secflags = 0) {
        sasl_conn_t *c = nullptr;
        EXPECT_EQ(sasl_conn_init(state, service, cb, secflags, &c), SASL_OK);
        if (c) conns.push_back(c);
        return c;
    }

    // Fills the connection's descriptors (at most mech_count of them).
    void describe(sasl_conn_t *c, const std::vector<std::string> &names) {
        ASSERT_LE(names.size(), static_cast<size_t>(state->mech_count));
        for (size_t i = 0; i < names.size(); ++i) {
            std::string n = names[i];
            mech_desc_t &d = c->dlist[i];
            d = mech_desc_t{};
            if (size_t at = n.find('@'); at != std::string::npos) {
                d.min_ssf = static_cast<unsigned>(std::stoul(n.substr(at + 1)));
                n.resize(at);
            }
            if (size_t plus = n.find('+'); plus != std::string::npos) {
                d.flags = static_cast<unsigned>(std::stoul(n.substr(plus + 1)));
                n.resize(plus);
            }
            const size_t slash = n.find('/');
            const std::string &src = texts.emplace_back(n.substr(0, slash));
            const std::string &mech = texts.emplace_back(n.substr(slash + 1));
            d.plugname = src.c_str();
            d.mechname = mech.c_str();
            d.plen = static_cast<int>(src.size());
            d.mlen = static_cast<int>(mech.size());
            if (n == "BUILT-IN/EXTERNAL") d.splug = &defexternal;
            c->dsort[i] = &d;
        }
        c->dlist[names.size()] = mech_desc_t{};
        c->dsort[names.size()] = nullptr;
    }

    sasl_state *state = nullptr;
    std::vector<sasl_conn_t *> conns;
    std::deque<std::string> texts; // stable storage for descriptor names
};

// The descriptors in order as "SOURCE/MECH", with "+flags" when set and
// "@strength" when set, separated by blanks.
inline std::string render(const sasl_conn_t *c) {
    std::string out;
    for (const mech_desc_t *d = c->dlist; d->plugname; ++d) {
        if (!out.empty()) out += ' ';
        out += std::string(d->plugname) + "/" + d->mechname;
        if (d->flags) out += "+" + std::to_string(d->flags);
        if (d->min_ssf) out += "@" + std::to_string(d->min_ssf);
    }
    return out;
}

} // namespace sasl_core_test

#endif
