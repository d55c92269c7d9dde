// pbl_kf_ops.cc - creating, opening, flushing and closing key files, and
// their nested transactions.
//
// A new key file holds two blocks: block 0, a leaf with the header item
// (the empty key and the format text with its NUL as data), whose nblock
// names block 1, and block 1, the first (empty) data block.  Open checks
// that block 0 is a tree block and block 1 a data block.  A file opened for
// update that is empty, or that holds nothing but the free-marked blocks an
// unfinished create writes, is set up as a new file.
//
// Transactions nest: every changing operation opens a level and ends it
// with pblKfCommit, so callers may bracket several operations in one outer
// transaction.  Blocks changed inside stay private to the key file until the
// outermost commit enters them into the cache; a rollback at any level dooms
// the whole transaction, and the outermost end then frees the private
// blocks.  Nothing reaches the disk on commit: flush, close and eviction
// write committed blocks.
//
// Flush and close are the sync points of a file's set: once its dirty
// blocks are written they are made durable and the set's journal is
// emptied (pbl_journal.cc).  Create and open first roll back a hot journal
// that covers the file, so a file is never read as a writer that died left
// it; a file opened for update then joins the journal of its file set.
//
// Interface: pblKfCreate, pblKfOpen, pblKfClose, pblKfFlush,
// pblKfSetCompareFunction, pblKfStartTransaction, pblKfCommit (exported);
// pblTreeBlockGet, pblFailLevel (pbl_internal.h).
// Diagnostics: 1020 the file exists or cannot be created; 1021 no free slot
// or the file cannot be opened; 1004 the file is not a key file; 1030 a
// commit without a transaction; write failures from the block cache and the
// journal (1024); a hot journal that cannot be rolled back (1021, 1024).

#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>

#include "pbl/pbl_internal.h"
#include "pbl/pbl_journal.h"

namespace vorl::pbl {

namespace {

const char pblkf_c_id[] = "pblkf.c key file library";

// Blocks of a file whose creation stopped before the first flush.
constexpr int64_t kUnfinishedBlocks = 2;

pblKeyFile *newHandle(int slot, int update, void *filesettag) {
    auto *kf = static_cast<pblKeyFile *>(pbl_malloc0("pblKeyFile", sizeof(pblKeyFile)));
    if (kf == nullptr) return nullptr;
    kf->versionTag = pblkf_c_id;
    kf->slot = uint32_t(slot);
    kf->forUpdate = update ? 1 : 0;
    kf->curBlock = kf->curIndex = -1;
    kf->savedBlock = kf->savedIndex = -1;
    kf->fileSet = filesettag;
    return kf;
}

// Writes the dirty blocks of a file and its set, then declares a sync point.
int syncFile(pblKeyFile *kf, int release) {
    if (pblBlockFlush(int(kf->slot), release) < 0) return -1;
    return pblJournalSyncPoint(int(kf->slot));
}

// Releases everything a failed create or open took.
void discardHandle(pblKeyFile *kf) {
    pblBlockDropPrivate(kf);
    kf->txDepth = kf->txRollback = 0;
    pblJournalLeave(kf);
    pblBlockDropSlot(int(kf->slot));
    pbf_slot_release(int(kf->slot));
    free(kf);
}

// Writes the two blocks of a new file and the header item.
int initNewFile(pblKeyFile *kf) {
    pblKfStartTransaction(kf);
    if (pblBlockAppend(kf, 0, 1, 0) != 0 || pblBlockAppend(kf, PBL_LEVEL_DATA, 0, 0) != 1) {
        if (pbl_errno == 0) pbl_errno = PBL_ERROR_PROGRAM;
        return pblFailLevel(kf);
    }
    pblBlock *root = pblBlockGetWriteable(kf, 0);
    if (root == nullptr) return pblFailLevel(kf);
    pblItem header{};
    header.key = reinterpret_cast<unsigned char *>(magic);
    header.datalen = int32_t(strlen(magic) + 1);
    header.data = reinterpret_cast<unsigned char *>(magic);
    if (pblItemAdd(kf, root, &header) < 0) return pblFailLevel(kf);
    if (pblKfCommit(kf, 0) != 0) return fail(pbl_errno != 0 ? pbl_errno : PBL_ERROR_PROGRAM);
    return syncFile(kf, 0);
}

// True when every block of a short file is free-marked: what a create
// leaves that stopped before its first flush (a 0-byte file included).
bool unfinishedCreate(int slot) {
    int64_t size = pbf_part0_size(slot);
    if (size < 0 || size > kUnfinishedBlocks * PBLDATASIZE || size % PBLDATASIZE != 0) return false;
    unsigned char image[PBLDATASIZE];
    for (int64_t n = 0; n < size / PBLDATASIZE; ++n)
        if (pbf_blockio(slot, 0, n, image) < 0 || image[0] != PBL_LEVEL_FREE) return false;
    return true;
}

}  // namespace

pblBlock *pblTreeBlockGet(pblKeyFile *kf, int32_t n, int level) {
    pblBlock *b = pblBlockGet(kf, n);
    if (b == nullptr) return nullptr;
    if (b->level > PBL_LEVEL_MAXINDEX || (level >= 0 && b->level != uint32_t(level))) {
        pbl_errno = PBL_ERROR_BAD_FILE;
        return nullptr;
    }
    return b;
}

int pblFailLevel(pblKeyFile *kf) {
    int code = pbl_errno != 0 ? pbl_errno : PBL_ERROR_PROGRAM;
    pblKfCommit(kf, 1);
    pbl_errno = code;
    return -1;
}

}  // namespace vorl::pbl

using namespace vorl::pbl;

pblKeyFile *pblKfCreate(const char *path, void *filesettag) {
    pbl_errno = 0;
    if (path == nullptr) {
        pbl_errno = PBL_ERROR_CREATE;
        return nullptr;
    }
    // A journal left for a file of this name must not touch the new one.
    if (pblJournalRecover(path) < 0) return nullptr;
    pbf_fh_close_lru();
    int fd = open(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        pbl_errno = PBL_ERROR_CREATE;
        return nullptr;
    }
    close(fd);
    int slot = pbf_slot_setup(path, 1);
    pblKeyFile *kf = slot >= 0 ? newHandle(slot, 1, filesettag) : nullptr;
    if (kf == nullptr || pblJournalJoin(kf, true) < 0 || initNewFile(kf) < 0) {
        int code = pbl_errno != 0 ? pbl_errno : PBL_ERROR_OPEN;
        if (kf != nullptr)
            discardHandle(kf);
        else if (slot >= 0)
            pbf_slot_release(slot);
        unlink(path);
        pbl_errno = code;
        return nullptr;
    }
    pblnfiles++;
    return kf;
}

pblKeyFile *pblKfOpen(const char *path, int update, void *filesettag) {
    pbl_errno = 0;
    if (path != nullptr && pblJournalRecover(path) < 0) return nullptr;
    int slot = path != nullptr ? pbf_slot_setup(path, update) : fail(PBL_ERROR_OPEN);
    if (slot < 0) return nullptr;
    pblKeyFile *kf = newHandle(slot, update, filesettag);
    if (kf == nullptr) {
        pbf_slot_release(slot);
        return nullptr;
    }
    bool ok;
    if (update && unfinishedCreate(slot)) {
        ok = pbf_part0_truncate(slot) == 0 && pblJournalJoin(kf, true) == 0 && initNewFile(kf) == 0;
    } else {
        pblBlock *data = pblBlockGet(kf, 1);
        ok = data != nullptr && data->level == PBL_LEVEL_DATA && pblTreeBlockGet(kf, 0, -1) != nullptr;
        if (!ok) pbl_errno = PBL_ERROR_BAD_FILE;
        if (ok && update && pblJournalJoin(kf, false) < 0) ok = false;
    }
    if (!ok) {
        int code = pbl_errno;
        discardHandle(kf);
        pbl_errno = code;
        return nullptr;
    }
    pbl_errno = 0;
    pblnfiles++;
    return kf;
}

int pblKfClose(pblKeyFile *kf) {
    pbl_errno = 0;
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    int slot = int(kf->slot);
    int rc = 0, code = 0;
    // An open transaction was never committed: its changes are dropped.
    pblBlockDropPrivate(kf);
    kf->txDepth = kf->txRollback = 0;
    if (kf->forUpdate && syncFile(kf, 1) < 0) {
        rc = -1;
        code = pbl_errno;
    }
    pblJournalLeave(kf);
    pblBlockDropSlot(slot);
    pbf_slot_release(slot);
    free(kf);
    pblnfiles--;
    if (pblBlockTrim() < 0 && rc == 0) {
        rc = -1;
        code = pbl_errno;
    }
    pbl_errno = code;
    return rc;
}

int pblKfFlush(pblKeyFile *kf) {
    pbl_errno = 0;
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    if (syncFile(kf, 0) < 0) return -1;
    return pblBlockTrim();
}

void pblKfSetCompareFunction(pblKeyFile *kf, pblCompareFunction compare) {
    if (kf != nullptr) kf->compare = compare;
}

int pblKfStartTransaction(pblKeyFile *kf) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    pbl_errno = 0;
    if (kf->txDepth > 0) {
        kf->txDepth++;
        return kf->txRollback;
    }
    kf->txDepth = 1;
    kf->txRollback = 0;
    return 0;
}

int pblKfCommit(pblKeyFile *kf, int rollback) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    pbl_errno = 0;
    if (!rollback && kf->txDepth < 1) return fail(PBL_ERROR_PROGRAM);
    kf->txDepth--;
    if (rollback) kf->txRollback = 1;
    if (kf->txDepth > 0) return kf->txRollback;
    int result = 0;
    if (kf->txRollback) {
        pblBlockDropPrivate(kf);
        result = 1;
    } else if (pblBlockCommitPrivate(kf) < 0) {
        // No memory to enter the blocks into the cache: the transaction is
        // lost, and said so.
        pblBlockDropPrivate(kf);
        result = fail(PBL_ERROR_OUT_OF_MEMORY);
    }
    kf->txDepth = 0;
    kf->txRollback = 0;
    return result;
}
