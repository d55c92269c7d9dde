// fuzz_key_files.h - what the key-file fuzz targets share: a sound key
// file built once per process, reproducible record contents, the check of
// a library result and a bounded walk over every record.
#ifndef VORL_FUZZ_FUZZ_KEY_FILES_H
#define VORL_FUZZ_FUZZ_KEY_FILES_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_pieces.h"
#include "vorl/pbl.h"

namespace vorl::fuzz {

// A result of the library: in range, or -1 with a code.
inline void checkResult(long rc, long most) {
    if (rc < 0) {
        check(rc == -1 && pbl_errno != 0);
    } else {
        check(rc <= most);
    }
}

// Reproducible record contents.
inline std::string filler(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

struct Record {
    std::string key, data;
};

struct SoundFile {
    std::string image;
    std::vector<Record> records;  // in key order
};

// The key and the data of record i of the sound files: keys of 5 to 27
// bytes, data of up to 112 bytes and, for every fortieth record, over 1024
// (a data chain).
inline std::string keyOf(int i) {
    char b[16];
    snprintf(b, sizeof b, "k%04d", i);
    return b + filler(size_t(i % 23), uint32_t(i));
}

inline std::string dataOf(int i) {
    return filler(i % 40 == 0 ? 1100 + size_t(i) * 13 : size_t(i % 29) * 4, uint32_t(i) + 99);
}

// A file of some seventy records over several leaves under an index
// block, with data chains and a free block, built in dir (and removed from
// it again) on the first call.
inline const SoundFile &soundFile(const std::string &dir) {
    static const SoundFile sound = [&dir] {
        SoundFile s;
        const std::string path = dir + "sound.kf";
        pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
        check(kf != nullptr);
        for (int i = 0; i < 110; ++i) {
            std::string k = keyOf(i), d = dataOf(i);
            check(pblKfInsert(kf, k.data(), int(k.size()), d.data(), long(d.size())) == 0);
        }
        for (int i = 0; i < 110; i += 3) {
            std::string k = keyOf(i);
            check(pblKfFind(kf, 1, k.data(), int(k.size()), nullptr, nullptr) >= 0 && pblKfDelete(kf) == 0);
        }
        check(pblKfClose(kf) == 0);
        for (int i = 0; i < 110; ++i)
            if (i % 3 != 0) s.records.push_back({keyOf(i), dataOf(i)});
        s.image = get_file(path);
        check(!s.image.empty() && s.image.size() % PBLDATASIZE == 0);
        remove_all_in(dir);
        return s;
    }();
    return sound;
}

// The most records the files of these sizes can hold, as a bound on walks.
inline long mostRecords(size_t bytes) { return long(bytes / PBLDATASIZE + 2) * PBLMAXITEMS; }

// Every record in key order (forward) or backward; ends on the first -1,
// which must carry a code; more steps than bound abort.
inline std::vector<Record> walkKeyFile(pblKeyFile *kf, long bound, bool forward) {
    std::vector<Record> seen;
    unsigned char key[PBLKEYLENGTH + 1];
    static char data[6000];
    int keylen = -1;
    long n = pblKfGetAbs(kf, forward ? 0 : -1, key, &keylen);
    for (long steps = 0; n >= 0; ++steps) {
        check(steps <= bound);
        check(keylen >= 0 && keylen <= PBLKEYLENGTH);
        long got = pblKfRead(kf, data, long(sizeof data));
        checkResult(got, long(sizeof data));
        if (got >= 0) check(got == (n < long(sizeof data) ? n : long(sizeof data)));
        seen.push_back({std::string(reinterpret_cast<char *>(key), size_t(keylen)),
                        std::string(data, size_t(got > 0 ? got : 0))});
        keylen = -1;
        n = pblKfGetRel(kf, forward ? 1 : -1, key, &keylen);
    }
    check(n == -1 && pbl_errno != 0);
    return seen;
}

}  // namespace vorl::fuzz

#endif
