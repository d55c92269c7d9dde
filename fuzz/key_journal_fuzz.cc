// key_journal_fuzz.cc - hot journals beside key files, rolled back by the
// next open.
//
// Beside a sound key file a.kf (and, by the first byte's bit 2, a second
// one, b.kf, whose journal name is a link to a.kf's journal as in a file
// set) the target writes a journal that no writer holds, then opens the
// files (bit 1: for update) and walks them.  The journal's CRCs are
// computed here (with zlib), so that its records are read at all; the
// paths in its file records are always files of the scratch directory.
//
// Bit 0 set: a journal as a writer leaves it.  The input names blocks of
// a.kf to overwrite (a block byte, an offset byte, a length byte and up
// to 16 bytes, and a flag that also journals the damaged image after the
// sound one) and blocks to append; the journal holds a.kf's size and the
// sound image of every damaged block.  The open must roll back: a.kf is
// byte for byte the sound file again and reads back all its records, and
// the journal is gone.
//
// Bit 0 clear: a journal of any records.  Bits 3-5 damage the header (4
// magic, 5 version, 6 block size, 7 check; else sound); then records, each
// chosen by a byte: a file record (file number, one of four paths - a.kf,
// b.kf, a missing file, the directory -, a block count, a part count and
// part sizes, each exact or chosen), a block record (file number, block
// number, a block of the sound file with a patch), a record of another
// type, a record failing its check, a torn record (the journal ends in
// it), or a block record of the wrong length.  The open must end with a
// result or an error, the walks within their bounds.
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_key_files.h"
#include "fuzz_pieces.h"
#include "pbl/pbl_journal.h"
#include "vorl/pbl.h"

namespace {

using vorl::fuzz::Bytes;
using vorl::fuzz::check;
using vorl::fuzz::put_be;

const std::string &dir() { return vorl::fuzz::scratch_dir("key_journal_fuzz"); }

constexpr int64_t kPerPart = PBLBLOCKSPERPART;
constexpr uint64_t kSalt = 0x5A17C0FFEE123457ULL;

uint32_t crcOf(uint32_t crc, const std::string &s) {
    return uint32_t(crc32(crc, reinterpret_cast<const Bytef *>(s.data()), uInt(s.size())));
}

// The journal header; damage 4 to 7 spoils one of its fields.
std::string header(uint32_t damage) {
    std::string h = "VKFJRNL1";
    put_be(h, damage == 5 ? 2 : 1, 4);
    put_be(h, damage == 6 ? 8192 : PBLDATASIZE, 4);
    put_be(h, kSalt, 8);
    put_be(h, 0, 4);
    if (damage == 4) h[3] = 'X';
    put_be(h, crcOf(0, h) ^ (damage == 7 ? 1u : 0u), 4);
    return h;
}

// One record with its check; flip spoils the check.
std::string record(uint32_t type, const std::string &payload, bool flip = false) {
    std::string salt, head, out;
    put_be(salt, kSalt, 8);
    put_be(head, type, 4);
    put_be(head, payload.size(), 4);
    uint32_t crc = crcOf(crcOf(crcOf(0, salt), head), payload);
    out = head + payload;
    put_be(out, crc ^ (flip ? 0x80u : 0u), 4);
    return out;
}

int64_t partsOf(int64_t blocks) { return blocks <= 0 ? 1 : (blocks - 1) / kPerPart + 1; }

std::string fileRecord(uint32_t no, const std::string &path, int64_t blocks, const std::vector<int64_t> &parts) {
    std::string p;
    put_be(p, no, 4);
    put_be(p, uint64_t(blocks), 8);
    put_be(p, parts.size(), 4);
    for (int64_t size : parts) put_be(p, uint64_t(size), 8);
    put_be(p, path.size(), 2);
    return record(1, p + path);
}

std::string blockRecord(uint32_t no, uint32_t blockno, const std::string &image, bool flip = false) {
    std::string p;
    put_be(p, no, 4);
    put_be(p, blockno, 4);
    return record(2, p + image, flip);
}

// Block n of the sound file with up to 16 bytes of the input put in.
std::string patchedBlock(const std::string &sound, Bytes &in) {
    const size_t blocks = sound.size() / PBLDATASIZE;
    std::string b = sound.substr((in.u8() % blocks) * PBLDATASIZE, PBLDATASIZE);
    size_t at = in.u16() % PBLDATASIZE;
    std::string bytes = in.run(in.u8() % 16 + 1);
    b.replace(at, std::min(bytes.size(), b.size() - at), bytes.substr(0, b.size() - at));
    return b;
}

std::string journalPath(const std::string &file) { return file + "-journal"; }

// Opens the file, walks it both ways and closes it: the records seen
// forward, or none when the open failed.
std::vector<vorl::fuzz::Record> openAndWalk(const std::string &path, bool update, bool *opened) {
    std::vector<vorl::fuzz::Record> seen;
    pblKeyFile *kf = pblKfOpen(path.c_str(), update ? 1 : 0, nullptr);
    *opened = kf != nullptr;
    if (kf == nullptr) {
        check(pbl_errno != 0);
        return seen;
    }
    struct stat st;
    const long bound = vorl::fuzz::mostRecords(stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0);
    seen = vorl::fuzz::walkKeyFile(kf, bound, true);
    vorl::fuzz::walkKeyFile(kf, bound, false);
    vorl::fuzz::checkResult(pblKfClose(kf), 0);
    return seen;
}

// A journal as a dying writer leaves it: the open must put a.kf back.
void writerJournal(const std::string &sound, Bytes in, bool update) {
    const std::string a = dir() + "a.kf";
    const int64_t blocks = int64_t(sound.size() / PBLDATASIZE);
    std::string file = sound, journal = header(0);
    journal += fileRecord(0, a, blocks, {int64_t(sound.size())});
    std::vector<std::string> later;
    while (!in.empty()) {
        uint32_t what = in.u8();
        if (what & 0x80) {  // blocks appended after the sync point
            file += std::string(size_t(what % 3 + 1) * PBLDATASIZE, char(what));
            continue;
        }
        const uint32_t n = uint32_t(in.u8() % blocks);
        std::string damaged = sound.substr(n * PBLDATASIZE, PBLDATASIZE);
        size_t at = in.u16() % PBLDATASIZE;
        std::string bytes = in.run(in.u8() % 16 + 1);
        damaged.replace(at, std::min(bytes.size(), damaged.size() - at), bytes.substr(0, damaged.size() - at));
        file.replace(n * PBLDATASIZE, PBLDATASIZE, damaged);
        journal += blockRecord(0, n, sound.substr(n * PBLDATASIZE, PBLDATASIZE));
        if (what & 1) later.push_back(blockRecord(0, n, damaged));
    }
    for (const std::string &r : later) journal += r;
    check(vorl::fuzz::put_file(a, file) && vorl::fuzz::put_file(journalPath(a), journal));
    bool opened = false;
    std::vector<vorl::fuzz::Record> seen = openAndWalk(a, update, &opened);
    check(opened);
    check(vorl::fuzz::get_file(a) == sound);
    check(access(journalPath(a).c_str(), F_OK) != 0);
    const auto &want = vorl::fuzz::soundFile(dir()).records;
    check(seen.size() == want.size());
    for (size_t i = 0; i < seen.size(); ++i)
        check(seen[i].key == want[i].key && seen[i].data == want[i].data.substr(0, seen[i].data.size()));
}

// The parts of a file record: exact, or chosen by the input.
std::vector<int64_t> partSizes(Bytes &in, int64_t blocks) {
    std::vector<int64_t> sizes;
    int64_t count = partsOf(blocks);
    if (in.u8() % 4 == 0) count = in.u8() % 4;
    for (int64_t k = 0; k < count; ++k) {
        switch (in.u8() % 4) {
        case 0: sizes.push_back(std::min<int64_t>(std::max<int64_t>(blocks - k * kPerPart, 0), kPerPart) * PBLDATASIZE); break;
        case 1: sizes.push_back(int64_t(in.u16()) * 7); break;
        case 2: sizes.push_back(0); break;
        default: sizes.push_back(-5); break;
        }
    }
    return sizes;
}

// A journal of any records.
void anyJournal(const std::string &sound, Bytes in, uint32_t damage, bool update, bool second) {
    const std::string a = dir() + "a.kf", b = dir() + "b.kf";
    const std::string paths[4] = {a, b, dir() + "gone.kf", dir().substr(0, dir().size() - 1)};
    const int64_t blocks = int64_t(sound.size() / PBLDATASIZE);
    std::string journal = header(damage);
    bool torn = false;
    while (!in.empty() && !torn) {
        switch (in.u8() % 6) {
        case 0: {
            uint32_t no = in.u8() % 4;
            const std::string &path = paths[in.u8() % 4];
            int64_t n = blocks;
            switch (in.u8() % 5) {
            case 0: n = in.u16() % 64; break;
            case 1: n = 0; break;
            case 2: n = -1; break;
            case 3: n = kPerPart + in.u8(); break;
            default: break;
            }
            journal += fileRecord(no, path, n, partSizes(in, n));
            break;
        }
        case 1: {
            uint32_t no = in.u8() % 4, blockno = in.u8() % 2 ? in.u8() % 24 : uint32_t(kPerPart) + in.u8();
            journal += blockRecord(no, blockno, patchedBlock(sound, in));
            break;
        }
        case 2: {
            uint32_t type = in.u32();
            journal += record(type == 1 || type == 2 ? type + 5 : type, in.run(in.u8()));
            break;
        }
        case 3: {
            uint32_t no = in.u8() % 4, blockno = in.u8() % 24;
            journal += blockRecord(no, blockno, patchedBlock(sound, in), true);
            break;
        }
        case 4: {
            std::string r = blockRecord(in.u8() % 4, in.u8() % 24, patchedBlock(sound, in));
            journal += r.substr(0, in.u16() % r.size());
            torn = true;
            break;
        }
        default:
            journal += record(2, in.run(in.u8()));
            break;
        }
    }
    check(vorl::fuzz::put_file(a, sound) && vorl::fuzz::put_file(journalPath(a), journal));
    if (second) {
        check(vorl::fuzz::put_file(b, sound));
        check(symlink(journalPath(a).c_str(), journalPath(b).c_str()) == 0);
    }
    bool opened = false;
    openAndWalk(a, update, &opened);
    if (opened) check(access(journalPath(a).c_str(), F_OK) != 0);
    if (second) openAndWalk(b, update, &opened);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Durability is not what is tried here: the syncs cost a disk round
    // trip each.
    vorl::pbl::pblJournalFsync = [](int) { return 0; };
    if (size == 0) return 0;
    const std::string &sound = vorl::fuzz::soundFile(dir()).image;
    Bytes in(data + 1, size - 1);
    const bool update = data[0] & 2;
    if (data[0] & 1)
        writerJournal(sound, in, update);
    else
        anyJournal(sound, in, (data[0] >> 3) & 7, update, data[0] & 4);
    vorl::fuzz::remove_all_in(dir());
    return 0;
}
