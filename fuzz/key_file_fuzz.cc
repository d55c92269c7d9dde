// key_file_fuzz.cc - key files and ISAM sets read from damaged files.
//
// Input: the first byte picks the kind (bit 0: a key file or an ISAM set of
// a main file, a unique index and a duplicate index), the layout (bit 1:
// the input is the files themselves, or a sound set built once per process
// is written and then overwritten at places the input chooses) and whether
// the files are opened for update (bit 2).
//   raw key file:   the rest is the file.
//   raw ISAM set:   two 2-byte lengths, then the main file, the unique
//                   index and the duplicate index, one after another.
//   overlay:        patches, each a file byte (ISAM only), a block byte
//                   (modulo the file's blocks), a 2-byte offset in the
//                   block (modulo 4096), a length byte (1 to 16 bytes) and
//                   the bytes; the bytes of each patch are also a key to
//                   search for, beside a key of the sound set.
// The files are opened, searched with every find mode, walked forward and
// backward, their records read; opened for update, a record is inserted,
// updated and deleted, and the set opened again and walked.  Every call
// must end with a result in range or -1 with a code in pbl_errno; a walk
// may not take more steps than the files can hold records.  Without
// patches the sound set must read back as it was built.  Anything else
// aborts.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_key_files.h"
#include "fuzz_pieces.h"
#include "pbl/pbl_journal.h"
#include "vorl/pbl.h"
#include "vorl/pbl_isam.h"

namespace {

using vorl::fuzz::Bytes;
using vorl::fuzz::check;
using vorl::fuzz::checkResult;
using vorl::fuzz::dataOf;
using vorl::fuzz::filler;
using vorl::fuzz::keyOf;
using vorl::fuzz::mostRecords;
using vorl::fuzz::Record;
using vorl::fuzz::SoundFile;
using vorl::fuzz::walkKeyFile;

const std::string &dir() { return vorl::fuzz::scratch_dir("key_file_fuzz"); }

void searchKeyFile(pblKeyFile *kf, const std::vector<std::string> &keys) {
    unsigned char out[PBLKEYLENGTH + 1];
    char data[64];
    for (const std::string &k : keys) {
        for (int mode = 1; mode <= 7; ++mode) {
            int outlen = -1;
            long rc = pblKfFind(kf, mode, k.data(), int(k.size()), out, &outlen);
            checkResult(rc, INT32_MAX);
            if (rc < 0) continue;
            check(outlen >= 0 && outlen <= PBLKEYLENGTH);
            checkResult(pblKfRead(kf, data, long(sizeof data)), long(sizeof data));
            checkResult(pblKfGetRel(kf, mode % 2 == 0 ? 1 : -1, out, &outlen), INT32_MAX);
            checkResult(pblKfSavePosition(kf), 0);
            checkResult(pblKfRestorePosition(kf), 0);
        }
    }
}

void changeKeyFile(pblKeyFile *kf, const std::string &key, size_t datalen) {
    const std::string data = filler(datalen, uint32_t(key.size()));
    const std::string k = key.empty() ? std::string("n") : key.substr(0, PBLKEYLENGTH);
    checkResult(pblKfInsert(kf, k.data(), int(k.size()), data.data(), long(data.size())), 0);
    checkResult(pblKfUpdate(kf, data.data(), long(data.size() / 2)), 0);
    if (pblKfFind(kf, 1, k.data(), int(k.size()), nullptr, nullptr) >= 0) checkResult(pblKfDelete(kf), 0);
    if (pblKfGetAbs(kf, 3, nullptr, nullptr) >= 0) checkResult(pblKfDelete(kf), 0);
    checkResult(pblKfStartTransaction(kf), 1);
    checkResult(pblKfInsert(kf, "zz", 2, data.data(), long(data.size())), 0);
    checkResult(pblKfCommit(kf, int(datalen & 1)), 1);
    checkResult(pblKfFlush(kf), 0);
}

void runKeyFile(uint8_t mode, Bytes in) {
    const SoundFile &sound = vorl::fuzz::soundFile(dir());
    const std::string path = dir() + "k.kf";
    const bool raw = mode & 2, update = mode & 4;
    std::vector<std::string> keys;
    std::string image;
    size_t patches = 0;
    if (raw) {
        image = in.rest();
        keys = {"k0001", std::string(1, '\0'), ""};
    } else {
        image = sound.image;
        const size_t blocks = image.size() / PBLDATASIZE;
        while (!in.empty()) {
            size_t at = (in.u8() % blocks) * PBLDATASIZE + in.u16() % PBLDATASIZE;
            std::string bytes = in.run(in.u8() % 16 + 1);
            image.replace(at, std::min(bytes.size(), image.size() - at), bytes.substr(0, image.size() - at));
            keys.push_back(bytes);
            keys.push_back(sound.records[(at / 7) % sound.records.size()].key);
            ++patches;
        }
        if (keys.size() > 8) keys.resize(8);
    }
    check(vorl::fuzz::put_file(path, image));
    const long bound = mostRecords(image.size() + (update ? 64 * PBLDATASIZE : 0));
    pblKeyFile *kf = pblKfOpen(path.c_str(), update ? 1 : 0, nullptr);
    if (kf == nullptr) {
        check(pbl_errno != 0);
    } else {
        std::vector<Record> forward = walkKeyFile(kf, bound, true);
        std::vector<Record> backward = walkKeyFile(kf, bound, false);
        if (!raw && patches == 0) {
            check(forward.size() == sound.records.size() && backward.size() == forward.size());
            for (size_t i = 0; i < forward.size(); ++i)
                check(forward[i].key == sound.records[i].key && forward[i].data == sound.records[i].data.substr(0, 6000) &&
                      backward[forward.size() - 1 - i].key == forward[i].key);
        }
        searchKeyFile(kf, keys);
        if (update) changeKeyFile(kf, keys.empty() ? std::string() : keys[0], keys.size() * 700);
        checkResult(pblKfClose(kf), 0);
        if (update && (kf = pblKfOpen(path.c_str(), 0, nullptr)) != nullptr) {
            walkKeyFile(kf, bound, true);
            checkResult(pblKfClose(kf), 0);
        }
    }
    vorl::fuzz::remove_all_in(dir());
}

// ---- an ISAM set --------------------------------------------------------------

const char *const kIndexNames[2] = {"u.idx", "d.idx"};
const int kIndexDups[2] = {0, 1};

// The key list of one record: a unique key and a duplicate key.
std::string keyList(const std::string &unique, const std::string &dup) {
    std::string out;
    out += char(unique.size());
    out += unique;
    out += char(dup.size());
    out += dup;
    return out;
}

struct SoundSet {
    std::string files[3];  // main, unique index, duplicate index
    std::vector<std::string> uniqueKeys;
};

const SoundSet &soundSet() {
    static const SoundSet sound = [] {
        SoundSet s;
        const std::string path = dir() + "sound.pbl";
        pblIsamFile_t *f = pblIsamOpen(path.c_str(), 1, nullptr, 2, kIndexNames, kIndexDups);
        check(f != nullptr);
        for (int i = 0; i < 40; ++i) {
            std::string u = keyOf(i), d = "d" + std::to_string(i % 11), data = dataOf(i * 3);
            std::string keys = keyList(u, d);
            check(pblIsamInsert(f, keys.data(), int(keys.size()), data.data(), long(data.size())) == 0);
            s.uniqueKeys.push_back(u);
        }
        unsigned char okey[PBLKEYLENGTH + 1];
        for (int i = 0; i < 40; i += 4) {
            check(pblIsamFind(f, PBL_ISAM_FIND_EQUAL, 0, s.uniqueKeys[size_t(i)].data(),
                              int(s.uniqueKeys[size_t(i)].size()), okey) >= 0);
            check(pblIsamDelete(f) == 0);
        }
        check(pblIsamClose(f) == 0);
        s.files[0] = vorl::fuzz::get_file(path);
        s.files[1] = vorl::fuzz::get_file(dir() + kIndexNames[0]);
        s.files[2] = vorl::fuzz::get_file(dir() + kIndexNames[1]);
        for (const std::string &file : s.files) check(!file.empty() && file.size() % PBLDATASIZE == 0);
        vorl::fuzz::remove_all_in(dir());
        return s;
    }();
    return sound;
}

void walkIsam(pblIsamFile_t *f, int index, long bound, bool forward) {
    unsigned char okey[PBLKEYLENGTH + 1];
    static char data[6000];
    int rc = pblIsamGet(f, forward ? PBL_ISAM_GET_FIRST : PBL_ISAM_GET_LAST, index, okey);
    for (long steps = 0; rc >= 0; ++steps) {
        check(steps <= bound && rc <= PBLKEYLENGTH);
        checkResult(pblIsamReadDatalen(f), INT32_MAX);
        checkResult(pblIsamReadData(f, data, long(sizeof data)), long(sizeof data));
        for (int k = 0; k < 2; ++k) checkResult(pblIsamReadKey(f, k, okey), PBLKEYLENGTH);
        rc = pblIsamGet(f, forward ? PBL_ISAM_GET_NEXT : PBL_ISAM_GET_PREV, index, okey);
    }
    check(rc == -1 && pbl_errno != 0);
}

void searchIsam(pblIsamFile_t *f, const std::vector<std::string> &keys) {
    unsigned char okey[PBLKEYLENGTH + 1];
    char data[64];
    for (const std::string &k : keys) {
        for (int index = 0; index < 2; ++index) {
            for (int mode = 1; mode <= 7; ++mode) {
                int rc = pblIsamFind(f, mode, index, k.data(), int(k.size()), okey);
                checkResult(rc, PBLKEYLENGTH);
                if (rc < 0) continue;
                checkResult(pblIsamReadData(f, data, long(sizeof data)), long(sizeof data));
                checkResult(pblIsamGet(f, PBL_ISAM_GET_THIS, 1 - index, okey), PBLKEYLENGTH);
                checkResult(pblIsamGet(f, PBL_ISAM_GET_NEXT, -1, okey), 0);
            }
        }
    }
}

void changeIsam(pblIsamFile_t *f, const std::string &key, size_t datalen) {
    const std::string data = filler(datalen, 5);
    const std::string u = key.empty() ? std::string("u") : key.substr(0, PBLKEYLENGTH);
    const std::string keys = keyList(u, "d3");
    checkResult(pblIsamInsert(f, keys.data(), int(keys.size()), data.data(), long(data.size())), 0);
    checkResult(pblIsamUpdateData(f, data.data(), long(data.size() / 2)), long(data.size() / 2));
    checkResult(pblIsamUpdateKey(f, 1, "d7", 2), 0);
    checkResult(pblIsamDelete(f), 0);
    unsigned char okey[PBLKEYLENGTH + 1];
    if (pblIsamGet(f, PBL_ISAM_GET_FIRST, 1, okey) >= 0) {
        checkResult(pblIsamUpdateKey(f, 0, "new", 3), 0);
        checkResult(pblIsamDelete(f), 0);
    }
    pblIsamFile_t *one[1] = {f};
    checkResult(pblIsamStartTransaction(1, one), 1);
    checkResult(pblIsamInsert(f, keys.data(), int(keys.size()), "x", 1), 0);
    checkResult(pblIsamCommit(1, one, int(datalen & 1)), 1);
    checkResult(pblIsamFlush(f), 0);
}

void runIsam(uint8_t mode, Bytes in) {
    const SoundSet &sound = soundSet();
    const std::string path = dir() + "m.pbl";
    const bool raw = mode & 2, update = mode & 4;
    std::string files[3];
    std::vector<std::string> keys;
    if (raw) {
        size_t first = in.u16(), second = in.u16();
        files[0] = in.run(first);
        files[1] = in.run(second);
        files[2] = in.rest();
        keys = {sound.uniqueKeys[5], "d3", ""};
    } else {
        for (int i = 0; i < 3; ++i) files[i] = sound.files[i];
        while (!in.empty()) {
            std::string &file = files[in.u8() % 3];
            const size_t blocks = file.size() / PBLDATASIZE;
            size_t at = (in.u8() % blocks) * PBLDATASIZE + in.u16() % PBLDATASIZE;
            std::string bytes = in.run(in.u8() % 16 + 1);
            file.replace(at, std::min(bytes.size(), file.size() - at), bytes.substr(0, file.size() - at));
            keys.push_back(bytes);
            keys.push_back(sound.uniqueKeys[(at / 7) % sound.uniqueKeys.size()]);
        }
        if (keys.size() > 6) keys.resize(6);
    }
    check(vorl::fuzz::put_file(path, files[0]));
    check(vorl::fuzz::put_file(dir() + kIndexNames[0], files[1]));
    check(vorl::fuzz::put_file(dir() + kIndexNames[1], files[2]));
    const long bound = mostRecords(files[0].size() + files[1].size() + files[2].size() +
                                   (update ? 64 * PBLDATASIZE : 0));
    pblIsamFile_t *f = pblIsamOpen(path.c_str(), update ? 1 : 0, nullptr, 2, kIndexNames, kIndexDups);
    if (f == nullptr) {
        check(pbl_errno != 0);
    } else {
        for (int index = -1; index < 2; ++index) walkIsam(f, index, bound, true);
        walkIsam(f, -1, bound, false);
        searchIsam(f, keys);
        if (update) changeIsam(f, keys.empty() ? std::string() : keys[0], keys.size() * 500);
        checkResult(pblIsamClose(f), 0);
        if (update && (f = pblIsamOpen(path.c_str(), 0, nullptr, 2, kIndexNames, kIndexDups)) != nullptr) {
            walkIsam(f, -1, bound, true);
            walkIsam(f, 0, bound, true);
            checkResult(pblIsamClose(f), 0);
        }
    }
    vorl::fuzz::remove_all_in(dir());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Durability is not what is tried here: the journal's syncs cost a disk
    // round trip each.
    vorl::pbl::pblJournalFsync = [](int) { return 0; };
    if (size == 0) return 0;
    Bytes in(data + 1, size - 1);
    if (data[0] & 1)
        runIsam(data[0], in);
    else
        runKeyFile(data[0], in);
    return 0;
}
