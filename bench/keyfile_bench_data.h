// keyfile_bench_data.h - the records every store of the keyed-store
// benchmark receives, and the scratch directories it works in.
//
// One seeded generator makes the whole input, so every store gets the same
// keys in the same order with the same value bytes.  A key is 16 bytes: a
// 4-byte prefix taken from a fixed set (so that a prefix scan walks a few
// hundred records) and 12 random bytes; a value is 100 random bytes.  The
// generation order is the random insertion order; the sorted order is the
// same keys in byte order.  The lookup order is a separate shuffle; the
// first half of it is the set of keys the delete case removes.
//
// Record counts: n = 1,000,000 records in the store that the lookups and
// scans read (KFBENCH_RECORDS); txnN = 200,000 records put in or taken out
// in one transaction (KFBENCH_TXN_RECORDS), the first txnN of the
// generation order; durableN = 10,000 inserts that each wait for the disk
// (KFBENCH_DURABLE).
#ifndef VORL_BENCH_KEYFILE_BENCH_DATA_H
#define VORL_BENCH_KEYFILE_BENCH_DATA_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace kfbench {

constexpr size_t kKeyLen = 16;
constexpr size_t kValueLen = 100;
constexpr size_t kPrefixLen = 4;
constexpr size_t kPrefixes = 4096;     // distinct key prefixes
constexpr size_t kScans = 1000;        // prefixes walked by the scan case
constexpr uint64_t kSeed = 0x6b657966696c65ULL;
// Cache allowance given to every store that has one (bytes).
constexpr size_t kCacheBytes = size_t(512) << 20;

class SplitMix {
  public:
    explicit SplitMix(uint64_t seed) : x_(seed) {}
    uint64_t next() {
        uint64_t z = (x_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    void fill(uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = next();
            memcpy(p + i, &v, std::min<size_t>(8, n - i));
        }
    }

  private:
    uint64_t x_;
};

inline size_t countFromEnv(const char *name, size_t fallback) {
    const char *s = getenv(name);
    if (s == nullptr || *s == '\0') return fallback;
    long long v = atoll(s);
    return v > 0 ? size_t(v) : fallback;
}

struct Dataset {
    size_t n = 0;                       // records of the read cases' store
    size_t txnN = 0;                    // records of the one-transaction cases
    size_t durableN = 0;                // records of the durable cases
    std::vector<uint8_t> keys;          // n x 16
    std::vector<uint8_t> values;        // n x 100
    std::vector<uint32_t> sortedOrder;  // record numbers in key order
    std::vector<uint32_t> lookupOrder;  // a shuffle of all record numbers
    std::vector<uint32_t> txnSorted;    // the first txnN records in key order
    std::vector<uint32_t> deleteOrder;  // half of the first txnN, shuffled
    std::vector<uint32_t> durableRandom;  // the first durableN records
    std::vector<uint32_t> durableSorted;  // the same, in key order
    std::vector<uint8_t> scanPrefixes;  // kScans x 4
    size_t scanExpected = 0;            // records the scans must meet

    const uint8_t *key(uint32_t i) const { return &keys[size_t(i) * kKeyLen]; }
    const uint8_t *value(uint32_t i) const { return &values[size_t(i) * kValueLen]; }
    bool keyLess(uint32_t a, uint32_t b) const { return memcmp(key(a), key(b), kKeyLen) < 0; }
};

inline Dataset makeDataset() {
    Dataset d;
    d.n = countFromEnv("KFBENCH_RECORDS", 1000000);
    d.txnN = std::min(d.n, countFromEnv("KFBENCH_TXN_RECORDS", 200000));
    d.durableN = std::min(d.n, countFromEnv("KFBENCH_DURABLE", 10000));
    SplitMix rng(kSeed);
    // Distinct prefixes; the highest one is left out so that every prefix
    // has an upper bound of the same length.
    std::vector<uint32_t> prefixes;
    while (prefixes.size() < kPrefixes) {
        uint32_t p = uint32_t(rng.next());
        if (p != UINT32_MAX && std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end())
            prefixes.push_back(p);
    }
    d.keys.resize(d.n * kKeyLen);
    d.values.resize(d.n * kValueLen);
    std::map<uint32_t, size_t> perPrefix;
    for (size_t i = 0; i < d.n; ++i) {
        uint32_t p = prefixes[rng.next() % kPrefixes];
        uint8_t *k = &d.keys[i * kKeyLen];
        for (size_t b = 0; b < kPrefixLen; ++b) k[b] = uint8_t(p >> (24 - 8 * b));
        rng.fill(k + kPrefixLen, kKeyLen - kPrefixLen);
        rng.fill(&d.values[i * kValueLen], kValueLen);
        perPrefix[p]++;
    }
    d.sortedOrder.resize(d.n);
    for (size_t i = 0; i < d.n; ++i) d.sortedOrder[i] = uint32_t(i);
    std::sort(d.sortedOrder.begin(), d.sortedOrder.end(),
              [&](uint32_t a, uint32_t b) { return d.keyLess(a, b); });
    for (size_t i = 1; i < d.n; ++i) {
        if (memcmp(d.key(d.sortedOrder[i - 1]), d.key(d.sortedOrder[i]), kKeyLen) == 0) {
            fprintf(stderr, "keyfile_bench: the generator made a duplicate key\n");
            abort();
        }
    }
    d.lookupOrder.resize(d.n);
    for (size_t i = 0; i < d.n; ++i) d.lookupOrder[i] = uint32_t(i);
    for (size_t i = d.n; i > 1; --i) std::swap(d.lookupOrder[i - 1], d.lookupOrder[rng.next() % i]);
    auto firstSorted = [&](size_t count) {
        std::vector<uint32_t> v;
        for (uint32_t r : d.sortedOrder)
            if (r < count) v.push_back(r);
        return v;
    };
    d.txnSorted = firstSorted(d.txnN);
    for (uint32_t r : d.lookupOrder)
        if (r < d.txnN && d.deleteOrder.size() < d.txnN / 2) d.deleteOrder.push_back(r);
    d.durableRandom.resize(d.durableN);
    for (size_t i = 0; i < d.durableN; ++i) d.durableRandom[i] = uint32_t(i);
    d.durableSorted = firstSorted(d.durableN);
    d.scanPrefixes.resize(kScans * kPrefixLen);
    for (size_t s = 0; s < kScans; ++s) {
        uint32_t p = prefixes[rng.next() % kPrefixes];
        for (size_t b = 0; b < kPrefixLen; ++b) d.scanPrefixes[s * kPrefixLen + b] = uint8_t(p >> (24 - 8 * b));
        d.scanExpected += perPrefix[p];
    }
    return d;
}

inline const Dataset &dataset() {
    static const Dataset d = makeDataset();
    return d;
}

// The prefix one above p (4 bytes, big-endian); p is never all ones.
inline void prefixUpper(const uint8_t *p, uint8_t *upper) {
    memcpy(upper, p, kPrefixLen);
    for (size_t i = kPrefixLen; i-- > 0;)
        if (++upper[i] != 0) break;
}

// ---- scratch directories: one tree under $TMPDIR (or /tmp), removed when
// the program ends.

class ScratchRoot {
  public:
    ScratchRoot() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorl-kfbench-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            perror("keyfile_bench: mkdtemp");
            abort();
        }
        path_ = buf.data();
    }
    ~ScratchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline const std::string &scratchRoot() {
    static const ScratchRoot root;
    return root.path();
}

// A new empty directory for one run of a case.
inline std::string freshDir(const std::string &name) {
    static int serial = 0;
    std::string dir = scratchRoot() + "/" + name + "-" + std::to_string(++serial);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

inline void removeDir(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A copy of every regular file of a directory in a fresh one.
inline std::string copyDir(const std::string &from, const std::string &name) {
    std::string dir = freshDir(name);
    std::error_code ec;
    std::filesystem::copy(from, dir, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
    return dir;
}

// Bytes in the files of a directory whose names start with stem (a
// store's data files, not its lock or log files).
inline uint64_t dataBytes(const std::string &dir, const std::string &stem) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(stem, 0) != 0 || name.ends_with("-lock") || name.ends_with("-journal") ||
            !e.is_regular_file())
            continue;
        total += e.file_size();
    }
    return total;
}

// Forces the data files of a directory to the disk (for a store whose own
// calls write to the system but do not wait for the disk).
inline bool syncFiles(const std::string &dir, const std::string &stem) {
    bool ok = true;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(stem, 0) != 0 || !e.is_regular_file()) continue;
        int fd = open(e.path().c_str(), O_RDONLY);
        if (fd < 0 || fsync(fd) != 0) ok = false;
        if (fd >= 0) close(fd);
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0 || fsync(dfd) != 0) ok = false;
    if (dfd >= 0) close(dfd);
    return ok;
}

}  // namespace kfbench

#endif
