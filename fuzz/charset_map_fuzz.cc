// charset_map_fuzz.cc - conversion maps over bytes from outside.
//
// The committed character-set tables are loaded once.  The first input
// bytes pick a converter family (set to another set, a set to itself, a
// set to UTF-8, UTF-8 to a set, the Japanese and Korean converters and
// identities, ISO 2022 text, any pair at all), a pair of charsets of the
// kinds it needs, the build flags and the room; the rest is converted.
// Maps are built once per pair and kept (a bounded cache).  The output
// must stay within the room, nothing may be written past it, and nothing
// may crash.  Every eighth input also writes an encoding vector.
//
// The tables come from src/charset/tables/ of the source tree this file
// is in, or from the directory VORL_FUZZ_CHARSET_TABLES names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_installation.h"
#include "vorl/charset/database.h"
#include "vorl/charset/map.h"
#include "vorl/util/strings.h"

namespace {

// The charset indexes of the loaded database by kind.
struct Kinds {
    std::vector<int32_t> by_kind[12];
    std::vector<int32_t> all;
};

const Kinds &kinds() {
    static const Kinds k = [] {
        vorl::fuzz::load_charset_tables("/tmp/chmapfuzzXXXXXX", "charset_map_fuzz");
        Kinds r;
        for (int32_t i = 1; i <= ch_master_table->charset_def_use; ++i) {
            const int32_t kind = ch_master_table->charset_def[i - 1].special;
            if (kind >= 0 && kind < 12) r.by_kind[kind].push_back(i);
            r.all.push_back(i);
        }
        return r;
    }();
    return k;
}

int32_t pick(const std::vector<int32_t> &from, uint8_t b) {
    return from.empty() ? 1 : from[b % from.size()];
}

// Any of the UTF-8 kinds.
std::vector<int32_t> utf8_sets(const Kinds &k) {
    std::vector<int32_t> v = k.by_kind[5];
    v.insert(v.end(), k.by_kind[6].begin(), k.by_kind[6].end());
    v.insert(v.end(), k.by_kind[7].begin(), k.by_kind[7].end());
    return v;
}

// The pair of a converter family; a and b choose within the kinds.
std::pair<int32_t, int32_t> pair_of(uint8_t family, uint8_t a, uint8_t b) {
    const Kinds &k = kinds();
    static const std::vector<int32_t> utf8 = utf8_sets(k);
    const std::vector<int32_t> &single = k.by_kind[0];
    // The pairs of kinds with a converter of their own.
    static constexpr int32_t kFixed[][2] = {{1, 2}, {2, 1}, {1, 11}, {11, 1}, {3, 4}, {4, 3},
                                            {5, 5}, {8, 8}, {9, 9}, {2, 2}, {4, 4}, {1, 1}};
    switch (family % 7) {
        case 0: return {pick(single, a), pick(single, b)};
        case 1: { const int32_t s = pick(single, a); return {s, s}; }
        case 2: return {pick(single, a), pick(utf8, b)};
        case 3: return {pick(utf8, a), pick(single, b)};
        case 4: {
            const auto &f = kFixed[a % (sizeof kFixed / sizeof kFixed[0])];
            return {pick(k.by_kind[f[0]], b), pick(k.by_kind[f[1]], b)};
        }
        case 5: return {pick(k.by_kind[9], a), b & 1 ? pick(utf8, b) : pick(single, b)};
        default: return {pick(k.all, a), pick(k.all, b)};
    }
}

using Key = std::tuple<int32_t, int32_t, uint32_t>;

// A map that is disposed before it is freed (an ISO 2022 map owns the
// maps of its regions).
struct Disposer {
    void operator()(ch_map *m) const {
        ch_dispose_map(m);
        delete m;
    }
};

ch_map &map_for(const Key &key) {
    static std::map<Key, std::unique_ptr<ch_map, Disposer>> cache;
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
    if (cache.size() >= 1024) cache.clear();
    std::unique_ptr<ch_map, Disposer> map(new ch_map);
    ch_init_map(map.get());
    (void)ch_build_map(std::get<0>(key), std::get<1>(key), map.get(), std::get<2>(key));
    return *cache.emplace(key, std::move(map)).first->second;
}

rp_replyval check_line(void *, const bigvstring *line, int32_t) {
    if (line->length < 0 || line->length > BIGVSTRING_CAPACITY) abort();
    return RP_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const auto [src, dst] = pair_of(data[0], data[1], data[2]);
    // Bit 1: letters alone; ISO 2022 maps restart on every call, so that
    // an input does not depend on the ones before it.
    const uint32_t flags = (data[0] >> 3 & CH_FLAG_LETTER_ONLY) | CH_FLAG_ISO2022_RESTART;
    ch_map &map = map_for(Key{src, dst, flags});
    const char *in = reinterpret_cast<const char *>(data + 5);
    const auto length = static_cast<int32_t>(size - 5);

    if (data[3] == 255) {
        static bigvstring source, out;
        source.length = length < BIGVSTRING_CAPACITY ? length : BIGVSTRING_CAPACITY;
        memcpy(source.body, in, static_cast<size_t>(source.length));
        ch_bigapply_map(&source, &out, &map);
        if (out.length < 0 || out.length > BIGVSTRING_CAPACITY) abort();
    } else {
        const int32_t room = data[3] * 4 + (data[4] & 3);
        constexpr size_t kGuard = 64;
        std::vector<unsigned char> out(static_cast<size_t>(room) + kGuard, 0xA5);
        int32_t got = -1;
        ch_apply_map(in, length, reinterpret_cast<char *>(out.data()), &got, data[4] & 4 ? -room : room, &map);
        if (got < 0 || got > room) abort();
        for (size_t g = static_cast<size_t>(room); g < out.size(); ++g)
            if (out[g] != 0xA5) abort();
    }
    if ((data[4] & 0xF8) == 0) {
        vstring name;
        initstrings(&name, "Vec");
        (void)ch_build_encoding_vector(src, &name, nullptr, check_line);
    }
    return 0;
}
