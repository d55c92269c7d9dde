// pbl_file.cc - file slots, part files, the part handle pool and block I/O.
//
// A key file is split into part files of at most 65535 blocks: block n lies
// in part n / 65535 at byte (n mod 65535) x 4096.  Part 0 is the path
// itself; part k >= 1 is the path with "_%04lx" of k + 1 (the number taken
// modulo 65536) inserted before the extension, or appended when there is
// none.  The extension starts at the last "." of the path unless a "/" or
// "\" follows that dot.  So the second part of db.idx is db_0002.idx, of
// dir.x/name it is dir.x/name_0002, and no part name ends in _0001.
//
// pbf_pool has one slot per open key file.  Open descriptors are kept in
// one process-wide list, most recently used first; when open(2) runs out of
// descriptors the least recently used one is closed and the open tried
// again, three attempts in all.  A read opens a part without creating it,
// so a missing part is an error rather than a new empty file.
//
// Interface (pbl_internal.h): pbf_slot_setup, pbf_slot_release,
// pbf_fh_path, pbf_fh_open, pbf_fh_close, pbf_fh_close_lru, pbf_blockio,
// pbf_part_fd, pbf_nblocks, pbf_part0_size, pbf_part0_truncate; the counters
// pblnreads and pblnwrites (exported).
// Diagnostics: no free slot or a failed open 1021; a part that cannot be
// opened for I/O or a failed read 1023; a failed write 1024; a short read
// 1004; a part whose size is not a whole number of blocks 1004.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pbl/pbl_internal.h"

long pblnreads = 0;
long pblnwrites = 0;

namespace vorl::pbl {

pbf_slot pbf_pool[kSlots];
pbf_handle *pbf_ft_head = nullptr;
pbf_handle *pbf_ft_tail = nullptr;

namespace {

constexpr int kOpenAttempts = 3;
constexpr int kIoAttempts = 3;

bool slotInUse(int slot) { return slot >= 0 && slot < kSlots && pbf_pool[slot].path != nullptr; }

void unlinkHandle(pbf_handle *h) {
    (h->prev ? h->prev->next : pbf_ft_head) = h->next;
    (h->next ? h->next->prev : pbf_ft_tail) = h->prev;
    h->next = h->prev = nullptr;
}

void pushHandle(pbf_handle *h) {
    h->prev = nullptr;
    h->next = pbf_ft_head;
    (pbf_ft_head ? pbf_ft_head->prev : pbf_ft_tail) = h;
    pbf_ft_head = h;
}

void dropHandle(pbf_handle *h) {
    unlinkHandle(h);
    close(h->fd);
    free(h);
}

pbf_handle *findHandle(int slot, int part) {
    for (pbf_handle *h = pbf_ft_head; h != nullptr; h = h->next)
        if (h->slot == slot && h->part == part) return h;
    return nullptr;
}

// Opens a part of a slot with the slot's mode, creating it or not.
int openPart(int slot, int part, bool create) {
    int mode = pbf_pool[slot].openMode;
    if (!create) mode &= ~O_CREAT;
    return pbf_fh_open(pbf_pool[slot].path, mode, slot, part);
}

}  // namespace

int pbf_part_fd(int slot, int part, bool create) {
    if (!slotInUse(slot) || part < 0) return fail(PBL_ERROR_BAD_FILE);
    return openPart(slot, part, create);
}

int pbf_slot_setup(const char *path, int update) {
    int slot = 0;
    while (slot < kSlots && pbf_pool[slot].path != nullptr) ++slot;
    if (slot == kSlots) return fail(PBL_ERROR_OPEN);
    pbf_slot &s = pbf_pool[slot];
    s.openMode = update ? (O_RDWR | O_CREAT) : O_RDONLY;
    s.blocksPerPart = PBLBLOCKSPERPART;
    s.blockSize = PBLDATASIZE;
    s.nblocks = -1;
    if (pbf_fh_open(path, s.openMode, slot, 0) < 0) return fail(PBL_ERROR_OPEN);
    s.path = static_cast<char *>(pbl_strdup("pbf_slot_setup", path));
    if (s.path == nullptr) {
        pbf_fh_close(slot, -1);
        return -1;
    }
    return slot;
}

void pbf_slot_release(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    pbf_fh_close(slot, -1);
    free(pbf_pool[slot].path);
    pbf_pool[slot].path = nullptr;
    pbf_pool[slot].nblocks = -1;
}

char *pbf_fh_path(const char *path, long part) {
    if (part <= 0) return static_cast<char *>(pbl_strdup("pbf_fh_path", path));
    size_t len = strlen(path);
    auto *name = static_cast<char *>(pbl_malloc("pbf_fh_path", len + 6));
    if (name == nullptr) return nullptr;
    const char *dot = strrchr(path, '.');
    if (dot != nullptr && (strchr(dot, '/') != nullptr || strchr(dot, '\\') != nullptr)) dot = nullptr;
    size_t stem = dot != nullptr ? size_t(dot - path) : len;
    memcpy(name, path, stem);
    snprintf(name + stem, 6, "_%04lx", static_cast<unsigned long>(part + 1) & 0xFFFFUL);
    memcpy(name + stem + 5, path + stem, len - stem + 1);
    return name;
}

int pbf_fh_open(const char *path, int mode, int slot, int part) {
    pbf_handle *h = findHandle(slot, part);
    if (h != nullptr) {
        // Creation matters only when a part is first opened.
        if ((h->openMode & O_ACCMODE) == (mode & O_ACCMODE)) {
            unlinkHandle(h);
            pushHandle(h);
            return h->fd;
        }
        dropHandle(h);
    }
    char *name = pbf_fh_path(path, part);
    if (name == nullptr) return -1;
    int fd = -1;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        do fd = open(name, mode | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE && errno != ENOMEM)) break;
        if (!pbf_fh_close_lru()) break;
    }
    free(name);
    if (fd < 0) return fail(PBL_ERROR_OPEN);
    h = static_cast<pbf_handle *>(pbl_malloc("pbf_fh_open", sizeof(pbf_handle)));
    if (h == nullptr) {
        close(fd);
        return -1;
    }
    *h = pbf_handle{slot, part, fd, mode, nullptr, nullptr};
    pushHandle(h);
    return fd;
}

void pbf_fh_close(int slot, int part) {
    for (pbf_handle *h = pbf_ft_head, *next; h != nullptr; h = next) {
        next = h->next;
        if (h->slot == slot && (part < 0 || h->part == part)) dropHandle(h);
    }
}

bool pbf_fh_close_lru() {
    if (pbf_ft_tail == nullptr) return false;
    dropHandle(pbf_ft_tail);
    return true;
}

int pbf_blockio(int slot, int write, int64_t n, unsigned char *image) {
    if (!slotInUse(slot) || n < 0) return fail(PBL_ERROR_BAD_FILE);
    int part = int(n / PBLBLOCKSPERPART);
    off_t offset = off_t(n % PBLBLOCKSPERPART) * PBLDATASIZE;
    int fd = openPart(slot, part, write != 0);
    if (fd < 0) return fail(PBL_ERROR_READ);
    for (int attempt = 0; attempt < kIoAttempts; ++attempt) {
        ssize_t rc = write ? pwrite(fd, image, PBLDATASIZE, offset) : pread(fd, image, PBLDATASIZE, offset);
        if (rc < 0 && errno == EINTR) continue;
        if (write) {
            if (rc != PBLDATASIZE) return fail(PBL_ERROR_WRITE);
            pblnwrites++;
            return 0;
        }
        if (rc < 0) return fail(PBL_ERROR_READ);
        pblnreads++;
        return rc == PBLDATASIZE ? 0 : fail(PBL_ERROR_BAD_FILE);
    }
    return fail(write ? PBL_ERROR_WRITE : PBL_ERROR_READ);
}

int64_t pbf_nblocks(int slot) {
    if (!slotInUse(slot)) return fail(PBL_ERROR_BAD_FILE);
    pbf_slot &s = pbf_pool[slot];
    if (s.nblocks >= 0) return s.nblocks;
    constexpr off_t kFullPart = off_t(PBLBLOCKSPERPART) * PBLDATASIZE;
    for (int part = 0;; ++part) {
        // A missing part after full ones ends the file.
        int fd = openPart(slot, part, false);
        struct stat st;
        if (fd < 0 && part > 0) {
            pbl_errno = 0;
            s.nblocks = int64_t(part) * PBLBLOCKSPERPART;
            return s.nblocks;
        }
        if (fd < 0 || fstat(fd, &st) < 0) return fail(PBL_ERROR_WRITE);
        if (st.st_size >= kFullPart) continue;
        if (st.st_size % PBLDATASIZE != 0) return fail(PBL_ERROR_BAD_FILE);
        s.nblocks = int64_t(part) * PBLBLOCKSPERPART + st.st_size / PBLDATASIZE;
        return s.nblocks;
    }
}

int pbf_part0_truncate(int slot) {
    if (!slotInUse(slot)) return fail(PBL_ERROR_BAD_FILE);
    int fd = openPart(slot, 0, false);
    if (fd < 0) return fail(PBL_ERROR_OPEN);
    if (ftruncate(fd, 0) < 0) return fail(PBL_ERROR_WRITE);
    pbf_pool[slot].nblocks = 0;
    return 0;
}

int64_t pbf_part0_size(int slot) {
    if (!slotInUse(slot)) return fail(PBL_ERROR_BAD_FILE);
    int fd = openPart(slot, 0, false);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) return fail(PBL_ERROR_READ);
    return st.st_size;
}

}  // namespace vorl::pbl
