// pbl_journal.cc - the before-image journal of key-file sets.
//
// The key files opened for update with one file set tag (or one file alone,
// without a tag) share a journal named after the set's first file: its
// absolute path + "-journal".  Every other file of the set gets a symbolic
// link of that name form pointing at the journal, so that opening any file
// of the set alone finds it.  Between two sync points the journal holds the
// state of the set at the last one: the size of every file and the old
// image of every block overwritten in place since.  It is written before
// the blocks that depend on it (one fsync for each batch of writes) and
// emptied at the next sync point, after every written part file was
// fsync'ed, by overwriting its header with zeros: an overwrite in place
// reaches the disk without a change of the file's size or allocation,
// which a truncation would need.  The bytes after an emptied header are
// dead; the next filling writes over them, and their old salt keeps them
// from being read as records of the new one.  A writer holds flock(2) on
// the journal while it holds records; a journal with a valid header that
// nobody holds is hot: the writer died.
//
// Layout of the journal (numbers big-endian, as in the key file):
//   header, 32 bytes:
//     0   8  "VKFJRNL1"
//     8   4  version 1
//     12  4  block size 4096
//     16  8  salt, drawn anew each time the journal starts filling
//     24  4  zero
//     28  4  CRC-32 (the zlib polynomial) of bytes 0 to 27
//   records, one after another:
//     0   4  type: 1 file, 2 block
//     4   4  payload length n
//     8   n  payload
//     8+n 4  CRC-32 of the salt, the type, the length and the payload
//   file record (each file of the set, before its first write):
//     4  file number f within this journal
//     8  blocks of the file at the last sync point
//     4  part count p
//     8  x p: size in bytes of part k at the last sync point (parts named as
//        in pbl_file.cc; parts beyond p did not exist)
//     2  path length, then the absolute path of the key file (part 0)
//   block record:
//     4  file number f
//     4  block number (below the file's recorded blocks)
//     4096  the block's image at the last sync point
// A record that runs past the end of the journal or fails its check ends
// the journal: that is a torn last write (or the dead rest of an earlier
// filling), and nothing written in place depended on it.  The salt keeps
// records from an earlier filling from being taken for current ones.  A
// journal without a valid header (all zeros once emptied) holds nothing.
//
// Rollback (before a file is opened or created): block records are written
// back last to first, so the oldest image of a block wins; each part is cut
// to its recorded size and parts beyond the recorded ones are removed; the
// files are fsync'ed, then the journal and the links are removed.  Running
// it again gives the same result, so a rollback cut short is simply redone.
//
// Interface: pbl_journal.h.
// Diagnostics: 1024 when the journal cannot be written or synced, or when
// another writer holds it; 1021 when the files of a hot journal cannot be
// opened for writing; 1001 out of memory.

#include "pbl/pbl_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "pbl/pbl_internal.h"

namespace vorl::pbl {

void (*pblJournalStepHook)(int step) = nullptr;
int (*pblJournalFsync)(int fd) = fdatasync;

namespace {

constexpr char kMagic[8] = {'V', 'K', 'F', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kHeaderSize = 32;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kTypeFile = 1;
constexpr uint32_t kTypeBlock = 2;
constexpr uint32_t kBlockPayload = 8 + PBLDATASIZE;
constexpr uint32_t kMaxPayload = 1u << 20;
constexpr const char *kSuffix = "-journal";
constexpr int kLockTries = 50;  // 10 ms apart
constexpr int64_t kPerPart = PBLBLOCKSPERPART;

// ---- CRC-32, reflected, polynomial 0xEDB88320 (as zlib), eight bytes a
// step: table k gives the remainder of a byte followed by k zero bytes.

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}
constexpr CrcTables kCrc = makeCrcTables();

uint32_t crc32(uint32_t crc, const unsigned char *p, size_t n) {
    crc = ~crc;
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
              kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    }
    for (; n > 0; ++p, --n) crc = kCrc[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void put32(std::string &out, uint32_t v) {
    unsigned char b[4];
    pbl_LongToBuf(b, v);
    out.append(reinterpret_cast<char *>(b), 4);
}
void put64(std::string &out, uint64_t v) {
    put32(out, uint32_t(v >> 32));
    put32(out, uint32_t(v));
}
uint64_t get64(const unsigned char *p) { return (uint64_t(pbl_BufToLong(p)) << 32) | pbl_BufToLong(p + 4); }

void step(int s) {
    if (pblJournalStepHook != nullptr) pblJournalStepHook(s);
}

// ---- small file helpers

// Moves n bytes at offset at with pread or pwrite, over short transfers
// and interruptions; false on an error or at the end of the file.
template <typename Buffer, typename Io>
bool transferAt(int fd, Buffer *buf, size_t n, off_t at, Io io) {
    auto *p = reinterpret_cast<std::conditional_t<std::is_const_v<Buffer>, const char, char> *>(buf);
    while (n > 0) {
        ssize_t rc = io(fd, p, n, at);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        p += rc;
        n -= size_t(rc);
        at += rc;
    }
    return true;
}

bool writeAt(int fd, const void *buf, size_t n, off_t at) { return transferAt(fd, buf, n, at, pwrite); }
bool readAt(int fd, void *buf, size_t n, off_t at) { return transferAt(fd, buf, n, at, pread); }

// open(2), retried when interrupted; out of descriptors, the least recently
// used part handle is closed and the open tried again (three attempts).
int openRetry(const char *path, int flags, mode_t mode = 0600) {
    int fd = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        do fd = open(path, flags | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !pbf_fh_close_lru()) break;
    }
    return fd;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

std::string absolutePath(const char *path) {
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

std::string dirOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int syncDir(const std::string &dir) {
    int fd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

// The target of a symbolic link, empty when path is none.
std::string linkTarget(const std::string &path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : std::string();
}

void removeLinkTo(const std::string &link, const std::string &target) {
    if (!target.empty() && linkTarget(link) == target) unlink(link.c_str());
}

std::string partName(const std::string &path, int64_t part) {
    char *name = pbf_fh_path(path.c_str(), long(part));
    if (name == nullptr) throw std::bad_alloc();
    std::string s(name);
    free(name);
    return s;
}

// Parts that hold blocks (part 0 always).
int64_t partsOf(int64_t blocks) { return blocks <= 0 ? 1 : (blocks - 1) / kPerPart + 1; }
int64_t partBytes(int64_t blocks, int64_t part) {
    int64_t n = std::clamp<int64_t>(blocks - part * kPerPart, 0, kPerPart);
    return n * PBLDATASIZE;
}

uint64_t newSalt() {
    static uint64_t counter = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = uint64_t(ts.tv_sec) * 1000000007u ^ uint64_t(ts.tv_nsec) ^ (uint64_t(getpid()) << 40) ^ ++counter;
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Takes the journal's lock, waiting a little for a writer that is about to
// let it go.
bool lockJournal(int fd, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (i + 1 < tries) usleep(10000);
    }
    return false;
}

// The journal at fd starts with a valid header: it holds records that a
// writer relied on (or is about to).
bool hasHeader(int fd) {
    unsigned char h[kHeaderSize];
    return readAt(fd, h, kHeaderSize, 0) && memcmp(h, kMagic, sizeof kMagic) == 0 &&
           pbl_BufToLong(h + 28) == crc32(0, h, 28);
}

// The descriptor still names the file at path (nobody removed or replaced
// it since it was opened).
bool stillLinked(int fd, const std::string &path, struct stat *st) {
    struct stat named;
    return fstat(fd, st) == 0 && stat(path.c_str(), &named) == 0 && st->st_dev == named.st_dev &&
           st->st_ino == named.st_ino;
}

// ---- the live sets of this process

struct Member {
    pblKeyFile *kf;
    std::string path;           // absolute path of the key file
    std::string link;           // the link made for this file, empty none
    uint32_t fileNo = 0;        // its number in the journal, when recorded
    bool recorded = false;      // its file record is in the journal
    bool newFile = false;       // its directory entry is not yet durable
    int64_t base = 0;           // blocks at the last sync point
    std::vector<bool> saved;    // blocks whose old image is in the journal
    std::vector<int64_t> unsynced;  // parts written since the last sync point
};

struct JournalSet {
    std::string path;
    std::vector<Member> members;
    int fd = -1;            // open and locked while the journal holds records
    off_t end = 0;          // length of its valid contents
    uint64_t salt = 0;
    uint32_t nextFileNo = 0;
    bool failed = false;    // a part could not be synced: no more sync points
};

std::vector<std::unique_ptr<JournalSet>> liveSets;
JournalSet *setOfSlot[kSlots];

Member *memberOf(int slot) {
    if (slot < 0 || slot >= kSlots || setOfSlot[slot] == nullptr) return nullptr;
    for (Member &m : setOfSlot[slot]->members)
        if (int(m.kf->slot) == slot) return &m;
    return nullptr;
}

int64_t blocksOf(const Member &m) {
    int64_t n = pbf_pool[m.kf->slot].nblocks;
    return n >= 0 ? n : m.base;
}

// ---- writing the journal

void appendRecord(std::string &out, uint64_t salt, uint32_t type, const std::string &payload) {
    size_t start = out.size();
    put32(out, type);
    put32(out, uint32_t(payload.size()));
    out += payload;
    unsigned char s[8];
    pbl_LongToBuf(s, uint32_t(salt >> 32));
    pbl_LongToBuf(s + 4, uint32_t(salt));
    uint32_t crc = crc32(0, s, 8);
    crc = crc32(crc, reinterpret_cast<const unsigned char *>(out.data() + start), out.size() - start);
    put32(out, crc);
}

std::string headerImage(uint64_t salt) {
    std::string h(kMagic, sizeof kMagic);
    put32(h, kVersion);
    put32(h, PBLDATASIZE);
    put64(h, salt);
    put32(h, 0);
    put32(h, crc32(0, reinterpret_cast<const unsigned char *>(h.data()), h.size()));
    return h;
}

std::string fileRecord(const Member &m, uint32_t fileNo) {
    std::string p;
    put32(p, fileNo);
    put64(p, uint64_t(m.base));
    int64_t parts = partsOf(m.base);
    put32(p, uint32_t(parts));
    for (int64_t k = 0; k < parts; ++k) put64(p, uint64_t(partBytes(m.base, k)));
    unsigned char len[2];
    pbl_ShortToBuf(len, uint32_t(m.path.size()));
    p.append(reinterpret_cast<char *>(len), 2);
    p += m.path;
    return p;
}

// Opens and locks the journal for a new filling; it must hold no records.
int beginFilling(JournalSet &s) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = openRetry(s.path.c_str(), O_RDWR | O_CREAT | O_EXCL);
        bool created = fd >= 0;
        if (!created && errno == EEXIST) fd = openRetry(s.path.c_str(), O_RDWR);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return fail(PBL_ERROR_WRITE);
        }
        Fd guard(fd);
        struct stat st;
        if (!lockJournal(fd, kLockTries)) return fail(PBL_ERROR_WRITE);
        if (!stillLinked(fd, s.path, &st)) continue;
        // Records nobody holds appeared after this file was opened: another
        // writer's hot journal, which must not be overwritten.
        if (st.st_size != 0 && hasHeader(fd)) return fail(PBL_ERROR_WRITE);
        if (created && syncDir(dirOf(s.path)) < 0) return fail(PBL_ERROR_WRITE);
        s.fd = guard.fd;
        guard.fd = -1;
        s.end = 0;
        s.salt = newSalt();
        s.nextFileNo = 0;
        for (Member &m : s.members) m.recorded = false;
        return 0;
    }
    return fail(PBL_ERROR_WRITE);
}

// Reads the image that block n of a member has on disk now.
int readOldImage(const Member &m, int64_t n, unsigned char *image) {
    int fd = pbf_part_fd(int(m.kf->slot), int(n / kPerPart), false);
    if (fd < 0) return fail(PBL_ERROR_READ);
    if (!readAt(fd, image, PBLDATASIZE, off_t(n % kPerPart) * PBLDATASIZE)) return fail(PBL_ERROR_READ);
    return 0;
}

struct Pending {
    Member *m;
    int64_t blockno;
};

// Appends the records one batch of a set needs and syncs them.
int prepareSet(JournalSet &s, const std::vector<Pending> &blocks) {
    std::string out;
    if (s.fd < 0 && beginFilling(s) < 0) return -1;
    if (s.end == 0) out = headerImage(s.salt);
    std::vector<std::pair<Member *, uint32_t>> numbered;
    for (Member &m : s.members) {
        if (m.recorded) continue;
        uint32_t no = s.nextFileNo++;
        appendRecord(out, s.salt, kTypeFile, fileRecord(m, no));
        numbered.emplace_back(&m, no);
    }
    auto fileNoOf = [&](Member *m) {
        for (auto &[mm, no] : numbered)
            if (mm == m) return no;
        return m->fileNo;
    };
    std::string payload;
    unsigned char image[PBLDATASIZE];
    for (const Pending &p : blocks) {
        if (readOldImage(*p.m, p.blockno, image) < 0) return -1;
        payload.clear();
        put32(payload, fileNoOf(p.m));
        put32(payload, uint32_t(p.blockno));
        payload.append(reinterpret_cast<char *>(image), PBLDATASIZE);
        appendRecord(out, s.salt, kTypeBlock, payload);
    }
    if (out.empty()) return 0;
    if (!writeAt(s.fd, out.data(), out.size(), s.end)) {
        // Whatever part of the batch arrived is cut off again.
        if (ftruncate(s.fd, s.end) < 0) s.failed = true;
        return fail(PBL_ERROR_WRITE);
    }
    step(kJournalRecordsWritten);
    if (pblJournalFsync(s.fd) < 0) {
        if (ftruncate(s.fd, s.end) < 0) s.failed = true;
        return fail(PBL_ERROR_WRITE);
    }
    s.end += off_t(out.size());
    step(kJournalSynced);
    for (auto &[m, no] : numbered) {
        m->fileNo = no;
        m->recorded = true;
    }
    for (const Pending &p : blocks) p.m->saved[size_t(p.blockno)] = true;
    return 0;
}

// ---- reading a journal for rollback

struct JournalFile {
    std::string path;
    int64_t blocks = 0;
    std::vector<int64_t> partSizes;
};

struct BlockImage {
    uint32_t fileNo;
    int64_t blockno;
    off_t at;  // the image's place in the journal
};

struct Contents {
    std::map<uint32_t, JournalFile> files;
    std::vector<BlockImage> blocks;
};

bool parseFile(const unsigned char *p, uint32_t n, Contents &c) {
    if (n < 18) return false;
    JournalFile f;
    uint32_t no = pbl_BufToLong(p);
    f.blocks = int64_t(get64(p + 4));
    uint32_t parts = pbl_BufToLong(p + 12);
    if (f.blocks < 0 || parts != uint64_t(partsOf(f.blocks)) || 16 + uint64_t(parts) * 8 + 2 > n) return false;
    for (uint32_t k = 0; k < parts; ++k) f.partSizes.push_back(int64_t(get64(p + 16 + 8 * k)));
    size_t at = 16 + size_t(parts) * 8;
    uint32_t len = pbl_BufToShort(p + at);
    if (at + 2 + len != n || len == 0) return false;
    f.path.assign(reinterpret_cast<const char *>(p + at + 2), len);
    c.files[no] = std::move(f);
    return true;
}

// Reads the valid records; false when the journal has no valid header.
bool parseJournal(int fd, off_t size, Contents &c) {
    unsigned char h[kHeaderSize];
    if (size < off_t(kHeaderSize) || !readAt(fd, h, kHeaderSize, 0)) return false;
    if (memcmp(h, kMagic, sizeof kMagic) != 0 || pbl_BufToLong(h + 8) != kVersion ||
        pbl_BufToLong(h + 12) != PBLDATASIZE || pbl_BufToLong(h + 28) != crc32(0, h, 28))
        return false;
    const unsigned char *salt = h + 16;
    std::vector<unsigned char> buf;
    for (off_t at = kHeaderSize; at + 12 <= size;) {
        unsigned char head[8];
        if (!readAt(fd, head, 8, at)) break;
        uint32_t type = pbl_BufToLong(head), n = pbl_BufToLong(head + 4);
        if (n > kMaxPayload || at + 12 + off_t(n) > size) break;
        buf.resize(n + 4);
        if (!readAt(fd, buf.data(), n + 4, at + 8)) break;
        uint32_t crc = crc32(crc32(crc32(0, salt, 8), head, 8), buf.data(), n);
        if (crc != pbl_BufToLong(buf.data() + n)) break;
        if (type == kTypeFile) {
            if (!parseFile(buf.data(), n, c)) break;
        } else if (type == kTypeBlock && n == kBlockPayload) {
            c.blocks.push_back({pbl_BufToLong(buf.data()), int64_t(pbl_BufToLong(buf.data() + 4)), at + 16});
        } else {
            break;
        }
        at += 12 + off_t(n);
    }
    return true;
}

// The part files a rollback opened, by file and part.
class Parts {
  public:
    ~Parts() {
        for (auto &[key, fd] : fds_)
            if (fd >= 0) close(fd);
    }
    // The part's descriptor; -1 when the part is missing; -2 (code set)
    // when it cannot be opened for writing.
    int get(const JournalFile &f, uint32_t no, int64_t part) {
        auto key = std::make_pair(no, part);
        if (auto it = fds_.find(key); it != fds_.end()) return it->second;
        int fd = openRetry(partName(f.path, part).c_str(), O_RDWR);
        if (fd < 0 && errno != ENOENT) {
            pbl_errno = PBL_ERROR_OPEN;
            return -2;
        }
        fds_[key] = fd;
        return fd;
    }
    int syncAll() {
        for (auto &[key, fd] : fds_)
            if (fd >= 0 && pblJournalFsync(fd) < 0) return fail(PBL_ERROR_WRITE);
        return 0;
    }

  private:
    std::map<std::pair<uint32_t, int64_t>, int> fds_;
};

// Cuts the parts of a file to their recorded sizes and removes the parts
// beyond them; sets *removed when a part went.
int cutFile(Parts &parts, const JournalFile &f, uint32_t no, bool *removed) {
    for (size_t k = 0; k < f.partSizes.size(); ++k) {
        int fd = parts.get(f, no, int64_t(k));
        if (fd == -2) return -1;
        struct stat st;
        if (fd < 0 || fstat(fd, &st) < 0 || st.st_size == f.partSizes[k]) continue;
        if (ftruncate(fd, f.partSizes[k]) < 0) return fail(PBL_ERROR_WRITE);
    }
    for (int64_t k = int64_t(f.partSizes.size()); k < 0x10000; ++k) {
        if (unlink(partName(f.path, k).c_str()) < 0) break;
        *removed = true;
    }
    return 0;
}

// The file is being written through a live set of this process.
bool liveMember(const std::string &path) {
    for (auto &s : liveSets)
        for (const Member &m : s->members)
            if (m.path == path) return true;
    return false;
}

int rollBack(int jfd, const Contents &c) {
    Parts parts;
    unsigned char image[PBLDATASIZE];
    // A missing key file has nothing to roll back, and one that this
    // process writes now must not be changed under it.
    std::map<uint32_t, bool> present;
    for (auto &[no, f] : c.files) {
        if (liveMember(f.path)) {
            present[no] = false;
            continue;
        }
        int fd = parts.get(f, no, 0);
        if (fd == -2) return -1;
        present[no] = fd >= 0;
    }
    for (auto it = c.blocks.rbegin(); it != c.blocks.rend(); ++it) {
        auto f = c.files.find(it->fileNo);
        if (f == c.files.end() || !present[it->fileNo] || it->blockno >= f->second.blocks) continue;
        int fd = parts.get(f->second, it->fileNo, it->blockno / kPerPart);
        if (fd == -2) return -1;
        if (fd < 0) continue;
        if (!readAt(jfd, image, PBLDATASIZE, it->at)) return fail(PBL_ERROR_READ);
        if (!writeAt(fd, image, PBLDATASIZE, off_t(it->blockno % kPerPart) * PBLDATASIZE))
            return fail(PBL_ERROR_WRITE);
    }
    bool removed = false;
    for (auto &[no, f] : c.files)
        if (present[no] && cutFile(parts, f, no, &removed) < 0) return -1;
    if (parts.syncAll() < 0) return -1;
    if (removed) {
        for (auto &[no, f] : c.files)
            if (present[no]) syncDir(dirOf(f.path));
    }
    return 0;
}

// Removes a journal that holds the lock and no records anyone needs, and
// the links of the files it lists.
void removeJournal(int fd, const std::string &jpath, const Contents &c) {
    struct stat st;
    if (!stillLinked(fd, jpath, &st)) return;
    if (st.st_size > 0 && ftruncate(fd, 0) == 0) pblJournalFsync(fd);
    unlink(jpath.c_str());
    for (auto &[no, f] : c.files) removeLinkTo(f.path + kSuffix, jpath);
}

int recover(const char *path) {
    std::string natural = absolutePath(path) + kSuffix;
    std::string jpath = pblJournalPathOf(path);
    for (auto &s : liveSets)
        if (s->path == jpath) return 0;  // this process writes through it
    struct stat st;
    int fd = -1;
    if (stat(jpath.c_str(), &st) == 0) {
        fd = openRetry(jpath.c_str(), O_RDWR);
        if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = openRetry(jpath.c_str(), O_RDONLY);
    }
    if (fd < 0) {
        if (errno != ENOENT) return fail(PBL_ERROR_OPEN);
        if (jpath != natural) unlink(natural.c_str());  // a link to a journal that is gone
        return 0;
    }
    Fd guard(fd);
    // A live writer holds the lock; a journal removed meanwhile is done with.
    if (!lockJournal(fd, 1) || !stillLinked(fd, jpath, &st)) return 0;
    Contents c;
    if (parseJournal(fd, st.st_size, c) && (!c.files.empty() || !c.blocks.empty())) {
        if (rollBack(fd, c) < 0) return -1;
    }
    removeJournal(fd, jpath, c);
    if (jpath != natural) removeLinkTo(natural, jpath);
    syncDir(dirOf(jpath));
    return 0;
}

// ---- joining and leaving

JournalSet *findSet(const pblKeyFile *kf, const std::string &path, const std::string &natural) {
    for (auto &s : liveSets)
        for (const Member &m : s->members)
            if ((kf->fileSet != nullptr && m.kf->fileSet == kf->fileSet) || m.path == path) return s.get();
    for (auto &s : liveSets)
        if (s->path == natural) return s.get();
    return nullptr;
}

// Makes the link that leads a file of the set to the set's journal.
std::string makeLink(const JournalSet &s, const std::string &natural) {
    struct stat st;
    if (lstat(natural.c_str(), &st) == 0 || errno != ENOENT) return "";
    if (symlink(s.path.c_str(), natural.c_str()) < 0) return "";
    syncDir(dirOf(natural));
    return natural;
}

// fsyncs the parts a member wrote; false on failure.
bool syncMember(Member &m) {
    for (int64_t part : m.unsynced) {
        int fd = pbf_part_fd(int(m.kf->slot), int(part), false);
        if (fd < 0 || pblJournalFsync(fd) < 0) return false;
    }
    if ((m.newFile || partsOf(blocksOf(m)) > partsOf(m.base)) && syncDir(dirOf(m.path)) < 0) return false;
    return true;
}

// Removes an empty journal that no one holds.
void removeIfEmpty(const std::string &jpath) {
    int fd = openRetry(jpath.c_str(), O_RDWR);
    if (fd < 0) return;
    Fd guard(fd);
    struct stat st;
    if (lockJournal(fd, 1) && stillLinked(fd, jpath, &st) && (st.st_size == 0 || !hasHeader(fd)))
        unlink(jpath.c_str());
}

}  // namespace

std::string pblJournalPathOf(const char *path) {
    std::string natural = absolutePath(path) + kSuffix;
    std::string target = linkTarget(natural);
    return target.empty() ? natural : target;
}

int pblJournalRecover(const char *path) {
    if (path == nullptr) return 0;
    try {
        return recover(path);
    } catch (const std::bad_alloc &) {
        return fail(PBL_ERROR_OUT_OF_MEMORY);
    }
}

int pblJournalJoin(pblKeyFile *kf, bool newFile) {
    int slot = int(kf->slot);
    int64_t blocks = pbf_nblocks(slot);
    if (blocks < 0) return -1;
    try {
        std::string path = absolutePath(pbf_pool[slot].path);
        std::string natural = path + kSuffix;
        JournalSet *s = findSet(kf, path, natural);
        if (s == nullptr) {
            liveSets.push_back(std::make_unique<JournalSet>());
            s = liveSets.back().get();
            s->path = natural;
        }
        Member m;
        m.kf = kf;
        m.path = path;
        m.newFile = newFile;
        m.base = blocks;
        if (s->path != natural) m.link = makeLink(*s, natural);
        s->members.push_back(std::move(m));
        setOfSlot[slot] = s;
        return 0;
    } catch (const std::bad_alloc &) {
        return fail(PBL_ERROR_OUT_OF_MEMORY);
    }
}

void pblJournalLeave(pblKeyFile *kf) {
    int slot = int(kf->slot);
    if (slot < 0 || slot >= kSlots || setOfSlot[slot] == nullptr) return;
    JournalSet *s = setOfSlot[slot];
    setOfSlot[slot] = nullptr;
    auto it = std::find_if(s->members.begin(), s->members.end(), [&](const Member &m) { return m.kf == kf; });
    if (it == s->members.end()) return;
    if (s->fd >= 0) {
        // No sync point could be declared: the set stays covered by its
        // journal, and what this file wrote is made durable now.
        if (!syncMember(*it)) s->failed = true;
    } else if (!it->link.empty()) {
        removeLinkTo(it->link, s->path);
    }
    s->members.erase(it);
    if (!s->members.empty()) return;
    if (s->fd >= 0) {
        close(s->fd);  // left hot: the next open rolls the set back
    } else {
        removeIfEmpty(s->path);
    }
    liveSets.erase(std::find_if(liveSets.begin(), liveSets.end(), [&](auto &p) { return p.get() == s; }));
}

int pblJournalPrepare(pblBlock *const *blocks, size_t count) {
    try {
        // Usually one set per batch; group the blocks by set all the same.
        std::vector<std::pair<JournalSet *, std::vector<Pending>>> groups;
        for (size_t i = 0; i < count; ++i) {
            const pblBlock *b = blocks[i];
            Member *m = memberOf(b->slot);
            if (m == nullptr) continue;
            JournalSet *s = setOfSlot[b->slot];
            auto g = std::find_if(groups.begin(), groups.end(), [&](auto &e) { return e.first == s; });
            if (g == groups.end()) g = groups.insert(groups.end(), {s, {}});
            if (b->blockno >= m->base) continue;  // past the old end: rollback cuts it off
            if (m->saved.size() < size_t(m->base)) m->saved.resize(size_t(m->base));
            if (!m->saved[size_t(b->blockno)]) g->second.push_back({m, b->blockno});
        }
        for (auto &[s, pending] : groups)
            if (prepareSet(*s, pending) < 0) return -1;
        return 0;
    } catch (const std::bad_alloc &) {
        return fail(PBL_ERROR_OUT_OF_MEMORY);
    }
}

void pblJournalWritten(int slot, int64_t blockno) {
    if (Member *m = memberOf(slot); m != nullptr) {
        int64_t part = blockno / kPerPart;
        if (std::find(m->unsynced.begin(), m->unsynced.end(), part) == m->unsynced.end()) {
            try {
                m->unsynced.push_back(part);
            } catch (const std::bad_alloc &) {
                setOfSlot[slot]->failed = true;
            }
        }
    }
    step(kJournalBlockWritten);
}

int pblJournalSyncPoint(int slot) {
    if (slot < 0 || slot >= kSlots || setOfSlot[slot] == nullptr) return 0;
    JournalSet &s = *setOfSlot[slot];
    for (const Member &m : s.members)
        if (m.kf->txDepth > 0) return 0;
    if (s.failed) return fail(PBL_ERROR_WRITE);
    bool written = s.fd >= 0;
    for (Member &m : s.members) {
        if (m.unsynced.empty() && !m.newFile) continue;
        written = true;
        if (!syncMember(m)) {
            s.failed = true;
            return fail(PBL_ERROR_WRITE);
        }
    }
    if (written) step(kJournalDataSynced);
    int rc = 0;
    if (s.fd >= 0) {
        static const unsigned char zeros[kHeaderSize] = {};
        if (!writeAt(s.fd, zeros, kHeaderSize, 0)) return fail(PBL_ERROR_WRITE);
        if (pblJournalFsync(s.fd) < 0) rc = fail(PBL_ERROR_WRITE);
        close(s.fd);
        s.fd = -1;
        s.end = 0;
        step(kJournalEmptied);
    }
    for (Member &m : s.members) {
        m.base = blocksOf(m);
        m.saved.clear();
        m.unsynced.clear();
        m.recorded = false;
        m.newFile = false;
    }
    return rc;
}

}  // namespace vorl::pbl
