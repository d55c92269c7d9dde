// sasl_lists_fuzz.cc - random mechanism lists applied to a fixed set of
// descriptors with random flags, and random language lists for the
// result texts.
//
// The first byte picks the flags of the list (and whether the built-in
// EXTERNAL descriptor leads the set), the second the descriptors enabled
// beforehand; the rest up to a NUL is the mechanism list and what follows
// the NUL the language list.  Whatever the list: the result is SASL_OK or
// SASL_BADPARAM, the descriptors are a permutation of those before, the
// built-in EXTERNAL stays first and untouched, descriptors only gain the
// list's flag bits, strengths change only to non-zero values, and without
// flag bits 1 and 2 nothing moves.  The text of a code is never null and
// the language tag handed out is one of the table's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sasl/sasl_internal.h"

namespace {

struct Name {
    const char *source;
    const char *mech;
};

constexpr Name kNames[] = {
    {"BUILT-IN", "EXTERNAL"}, {"DROVENEX", "PLAIN"}, {"DROVENEX", "CRAM-MD5"}, {"PASSDB", "PLAIN"},
    {"PASSDB", "CRAM-MD5"},   {"PASSDB", "DIGEST-MD5"}, {"SYSTEM", "PLAIN"},   {"LDAP", "PLAIN"},
    {"POPPROXY", "APOP"},     {"sys_2", "x-y_z"},
};
constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
constexpr unsigned kFlags[] = {0, 1, 2, 4, 8, 16, 3, 31};

void check(bool ok) {
    if (!ok) std::abort();
}

sasl_state *side() {
    static sasl_state *state = [] {
        auto *st = static_cast<sasl_state *>(std::calloc(1, sizeof(sasl_state)));
        sasl_util_init(st, nullptr);
        st->mech_count = kCount;
        return st;
    }();
    return state;
}

// Fills the descriptors; the built-in EXTERNAL leads only when asked.
int describe(sasl_conn_t *conn, bool external, unsigned enabled) {
    int n = 0;
    for (int i = external ? 0 : 1; i < kCount; ++i, ++n) {
        mech_desc_t &d = conn->dlist[n];
        d = mech_desc_t{};
        d.plugname = kNames[i].source;
        d.mechname = kNames[i].mech;
        d.plen = static_cast<int>(std::strlen(d.plugname));
        d.mlen = static_cast<int>(std::strlen(d.mechname));
        d.splug = i == 0 ? &defexternal : nullptr;
        d.flags = (enabled >> (n % 8)) & 1;
        d.min_ssf = static_cast<unsigned>(n);
    }
    conn->dlist[n] = mech_desc_t{};
    return n;
}

void check_apply(const mech_desc_t *before, const mech_desc_t *after, int n, unsigned flags, int result) {
    check(result == SASL_OK || result == SASL_BADPARAM);
    check(after[n].plugname == nullptr);
    const bool moves = flags & (SASL_DESC_ENABLED | SASL_DESC_TRANS_FROM);
    int seen = 0;
    for (int i = 0; i < n; ++i) {
        int j = 0;
        while (j < n && (before[j].plugname != after[i].plugname || before[j].mechname != after[i].mechname)) ++j;
        check(j < n);
        seen |= 1 << j;
        const mech_desc_t &was = before[j];
        check(moves || j == i);
        check((after[i].flags & was.flags) == was.flags);
        check((after[i].flags & ~was.flags & ~flags) == 0);
        check(after[i].min_ssf == was.min_ssf || after[i].min_ssf != 0);
    }
    check(seen == (1 << n) - 1);
    if (before[0].splug == &defexternal) {
        check(after[0].splug == &defexternal);
        check(after[0].flags == before[0].flags && after[0].min_ssf == before[0].min_ssf);
    }
}

void check_texts(const std::string &langs, int code) {
    const char *tag = nullptr;
    const char *text = sasl_errstring(code, langs.c_str(), &tag);
    check(text != nullptr && tag != nullptr);
    check(std::strcmp(tag, "i-default") == 0 || std::strcmp(tag, "en") == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const unsigned flags = kFlags[data[0] & 7];
    const bool external = data[0] & 8;
    const unsigned enabled = data[1];
    const char *rest = reinterpret_cast<const char *>(data + 2);
    const size_t rest_len = size - 2;
    const void *nul = std::memchr(rest, '\0', rest_len);
    const size_t list_len = nul ? static_cast<size_t>(static_cast<const char *>(nul) - rest) : rest_len;
    const std::string list(rest, list_len);
    const std::string langs = nul ? std::string(rest + list_len + 1, rest_len - list_len - 1) : std::string();

    sasl_conn_t *conn = nullptr;
    if (sasl_conn_init(side(), "smtp", nullptr, 0, &conn) != SASL_OK) return 0;
    const int n = describe(conn, external, enabled);
    mech_desc_t before[kCount + 1];
    std::memcpy(before, conn->dlist, sizeof(mech_desc_t) * static_cast<size_t>(n + 1));
    const int result = sasl_mech_apply(conn, list.c_str(), flags);
    check_apply(before, conn->dlist, n, flags, result);
    // A second list builds on the first without breaking the invariants.
    std::memcpy(before, conn->dlist, sizeof(mech_desc_t) * static_cast<size_t>(n + 1));
    check_apply(before, conn->dlist, n, 1, sasl_mech_apply(conn, langs.c_str(), 1));
    sasl_dispose(&conn);

    check_texts(langs, static_cast<int8_t>(data[1]));
    check_texts(list, SASL_NOUSER);
    return 0;
}
