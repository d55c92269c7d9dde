// pbl_block_cache.cc - the block cache, private blocks and block allocation.
//
// The cache is one process-wide list of block buffers, most recently used
// first, with a hash index by (block number, slot).  It may hold
// pblnfiles x pblblocksperfile + 8 buffers; a full cache reuses its least
// recently used buffer, writing it first when dirty.  Writes are deferred:
// dirty blocks reach the disk through flush, close, eviction and trims.
// Writing a dirty block with a file set tag first writes every dirty cached
// block with the same tag, so that the files of a set reach the disk
// together.  A write that fails keeps the block dirty in the cache and
// fails the call that needed it.
//
// A block that an open transaction changes becomes private to its key file
// (writeableHead .. writeableTail): a clean cached block is moved there, a
// dirty one is copied so that the cache keeps the committed state.  The
// outermost commit enters the private blocks into the cache, a rollback
// frees them.
//
// Blocks are allocated from the free list anchored in block 0's pblock,
// else at the end of the file, where a free-marked image is written at once.
//
// Every block image reaches the disk through pblBlockWriteOut.  Before a
// write-out, the journal of the file set (pbl_journal.cc) receives the old
// images of the blocks that it overwrites in place, with one fsync for the
// batch; evictions only add to the journal, sync points are declared by
// flush and close (pbl_kf_ops.cc).
//
// Interface: pblKfInit and the counters pblnfiles, pblnblocks,
// pblblocksperfile (exported); pblBlockGet, pblBlockGetWriteable,
// pblBlockFlush, pblBlockDropSlot, pblBlockHashInsert, pblBlockAppend,
// pblBlockFree, pblBlockTrim, pblBlockCommitPrivate, pblBlockDropPrivate,
// pblBlockWriteOut (pbl_internal.h).
// Diagnostics: out of memory 1001; damaged or short blocks 1004; cache
// bookkeeping 1030; I/O codes from pbl_file.cc.

#include <stdlib.h>
#include <string.h>

#include "pbl/pbl_internal.h"
#include "pbl/pbl_journal.h"

int pblnfiles = 0;
long pblnblocks = 0;
long pblblocksperfile = 2048;

namespace vorl::pbl {

namespace {

pblBlock *blockListHead = nullptr;
pblBlock *blockListTail = nullptr;

// ---- the block hash: open addressing with linear probing over the
// buffers themselves, keyed by their (blockno, slot).  It is created on
// first use and deleted when it becomes empty.

struct BlockHash {
    pblBlock **table;
    size_t capacity;  // a power of two
    size_t count;
};
BlockHash pblblockhash = {nullptr, 0, 0};

size_t homeOf(int32_t blockno, int32_t slot, size_t capacity) {
    uint64_t k = (uint64_t(uint32_t(blockno)) << 32) | uint32_t(slot);
    k *= 0x9E3779B97F4A7C15ULL;
    return size_t(k >> 32) & (capacity - 1);
}

// Index of the entry for the key, or of the empty place where it would go.
size_t hashProbe(int32_t blockno, int32_t slot) {
    size_t mask = pblblockhash.capacity - 1;
    size_t i = homeOf(blockno, slot, pblblockhash.capacity);
    while (pblblockhash.table[i] != nullptr &&
           (pblblockhash.table[i]->blockno != blockno || pblblockhash.table[i]->slot != slot))
        i = (i + 1) & mask;
    return i;
}

pblBlock *hashFind(int32_t blockno, int32_t slot) {
    if (pblblockhash.count == 0) return nullptr;
    return pblblockhash.table[hashProbe(blockno, slot)];
}

// Makes room for extra more entries at half load; false when out of memory.
bool hashReserve(size_t extra) {
    size_t want = 2 * (pblblockhash.count + extra);
    if (want <= pblblockhash.capacity) return true;
    size_t capacity = 64;
    while (capacity < want) capacity *= 2;
    auto *table = static_cast<pblBlock **>(pbl_malloc0("pblBlockHash", capacity * sizeof(pblBlock *)));
    if (table == nullptr) return false;
    BlockHash old = pblblockhash;
    pblblockhash = {table, capacity, 0};
    for (size_t i = 0; i < old.capacity; ++i) {
        if (old.table[i] == nullptr) continue;
        pblblockhash.table[hashProbe(old.table[i]->blockno, old.table[i]->slot)] = old.table[i];
        pblblockhash.count++;
    }
    free(old.table);
    return true;
}

void hashRemove(const pblBlock *b) {
    if (pblblockhash.count == 0) return;
    size_t mask = pblblockhash.capacity - 1;
    size_t i = hashProbe(b->blockno, b->slot);
    if (pblblockhash.table[i] != b) return;
    pblblockhash.table[i] = nullptr;
    // Close the gap: move back every later entry of the run that would no
    // longer be found.
    for (size_t j = (i + 1) & mask; pblblockhash.table[j] != nullptr; j = (j + 1) & mask) {
        pblBlock *e = pblblockhash.table[j];
        size_t home = homeOf(e->blockno, e->slot, pblblockhash.capacity);
        bool reachable = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (reachable) continue;
        pblblockhash.table[i] = e;
        pblblockhash.table[j] = nullptr;
        i = j;
    }
    if (--pblblockhash.count == 0) {
        free(pblblockhash.table);
        pblblockhash = {nullptr, 0, 0};
    }
}

// ---- list links

void unlinkCached(pblBlock *b) {
    (b->prev ? b->prev->next : blockListHead) = b->next;
    (b->next ? b->next->prev : blockListTail) = b->prev;
    b->next = b->prev = nullptr;
}

void pushCachedHead(pblBlock *b) {
    b->prev = nullptr;
    b->next = blockListHead;
    (blockListHead ? blockListHead->prev : blockListTail) = b;
    blockListHead = b;
}

void pushCachedTail(pblBlock *b) {
    b->next = nullptr;
    b->prev = blockListTail;
    (blockListTail ? blockListTail->next : blockListHead) = b;
    blockListTail = b;
}

void unlinkPrivate(pblKeyFile *kf, pblBlock *b) {
    (b->prev ? b->prev->next : kf->writeableHead) = b->next;
    (b->next ? b->next->prev : kf->writeableTail) = b->prev;
    b->next = b->prev = nullptr;
}

void pushPrivateHead(pblKeyFile *kf, pblBlock *b) {
    b->prev = nullptr;
    b->next = kf->writeableHead;
    (kf->writeableHead ? kf->writeableHead->prev : kf->writeableTail) = b;
    kf->writeableHead = b;
}

long cacheLimit() { return long(pblnfiles) * pblblocksperfile + 8; }

// Forgets the block a buffer holds.
void emptyBuffer(pblBlock *b) {
    pblBlockReleaseItems(b);
    b->slot = -1;
    b->fileSet = nullptr;
    b->dirty = 0;
    b->writeable = 0;
}

// Writes a dirty block with its header brought up to date; it stays dirty
// when the write fails.
int writeBlock(pblBlock *b) {
    pblBlockHeaderEncode(b);
    if (pblBlockWriteOut(b->slot, b->blockno, b->data) < 0) return -1;
    b->dirty = 0;
    return 0;
}

// Hands the journal every dirty block that writing the blocks of slot
// writes (its own and those of its file set) before any of them is written.
int journalBatch(int slot) {
    void *tag = nullptr;
    size_t count = 0;
    for (pblBlock *b = blockListHead; b != nullptr; b = b->next)
        if (b->slot == slot && b->dirty && b->fileSet != nullptr) tag = b->fileSet;
    auto inBatch = [&](const pblBlock *b) {
        return b->dirty && b->slot >= 0 && (b->slot == slot || (tag != nullptr && b->fileSet == tag));
    };
    for (pblBlock *b = blockListHead; b != nullptr; b = b->next) count += inBatch(b);
    if (count == 0) return 0;
    auto **batch = static_cast<pblBlock **>(pbl_malloc("pblBlockFlush", count * sizeof(pblBlock *)));
    if (batch == nullptr) return -1;
    size_t n = 0;
    for (pblBlock *b = blockListHead; b != nullptr; b = b->next)
        if (inBatch(b)) batch[n++] = b;
    int rc = pblJournalPrepare(batch, n);
    free(batch);
    return rc;
}

// A buffer at the head of the cache list for a block to be read into.
pblBlock *takeBuffer(const pblKeyFile *kf) {
    pblBlock *t = blockListTail;
    bool grow = pblnblocks < cacheLimit() ||
                (t != nullptr && t->dirty && t->slot >= 0 && kf->writeableHead != nullptr);
    if (grow) {
        auto *b = static_cast<pblBlock *>(pbl_malloc0("pblBlockGet", sizeof(pblBlock)));
        if (b == nullptr) return nullptr;
        b->slot = -1;
        pblnblocks++;
        pushCachedHead(b);
        return b;
    }
    if (t == nullptr) {
        pbl_errno = PBL_ERROR_PROGRAM;
        return nullptr;
    }
    if (t->slot >= 0) {
        if (t->dirty && pblBlockFlush(t->slot, 0) < 0) return nullptr;
        hashRemove(t);
    }
    unlinkCached(t);
    pushCachedHead(t);
    pblBlockReleaseItems(t);
    return t;
}

}  // namespace

int pblBlockWriteOut(int slot, int64_t blockno, unsigned char *image) {
    if (pbf_blockio(slot, 1, blockno, image) < 0) return -1;
    pblJournalWritten(slot, blockno);
    return 0;
}

int pblBlockHashInsert(int32_t blockno, int32_t slot, pblBlock *block) {
    block->blockno = blockno;
    block->slot = slot;
    if (!hashReserve(1)) return -1;
    size_t i = hashProbe(blockno, slot);
    int replaced = pblblockhash.table[i] != nullptr;
    pblblockhash.table[i] = block;
    if (!replaced) pblblockhash.count++;
    return replaced;
}

pblBlock *pblBlockGet(pblKeyFile *kf, int32_t n) {
    int32_t slot = int32_t(kf->slot);
    for (pblBlock *p = kf->writeableHead; p != nullptr; p = p->next) {
        if (p->blockno != n || p->slot != slot) continue;
        unlinkPrivate(kf, p);
        pushPrivateHead(kf, p);
        return p;
    }
    if (blockListHead != nullptr && blockListHead->slot == slot && blockListHead->blockno == n)
        return blockListHead;
    if (pblBlock *b = hashFind(n, slot); b != nullptr) {
        unlinkCached(b);
        pushCachedHead(b);
        return b;
    }
    if (n < 0) {
        pbl_errno = PBL_ERROR_BAD_FILE;
        return nullptr;
    }
    pblBlock *b = takeBuffer(kf);
    if (b == nullptr) return nullptr;
    b->parentBlock = b->parentIndex = -1;
    emptyBuffer(b);
    if (pbf_blockio(slot, 0, n, b->data) < 0) {
        unlinkCached(b);
        pushCachedTail(b);
        return nullptr;
    }
    pblBlockHeaderDecode(b);
    if (pblBlockCheck(b) < 0 || pblBlockHashInsert(n, slot, b) < 0) {
        if (pbl_errno != PBL_ERROR_BAD_FILE) pbl_errno = PBL_ERROR_PROGRAM;
        emptyBuffer(b);
        unlinkCached(b);
        pushCachedTail(b);
        return nullptr;
    }
    b->fileSet = kf->fileSet;
    return b;
}

pblBlock *pblBlockGetWriteable(pblKeyFile *kf, int32_t n) {
    pblBlock *b = pblBlockGet(kf, n);
    if (b == nullptr || b->writeable) return b;
    if (b->dirty) {
        auto *copy = static_cast<pblBlock *>(pbl_malloc("pblBlockGetWriteable", sizeof(pblBlock)));
        if (copy == nullptr) return nullptr;
        memcpy(copy, b, sizeof(pblBlock));
        memset(b->items, 0, sizeof b->items);
        b->maxCached = 0;
        copy->writeable = 1;
        pushPrivateHead(kf, copy);
        return copy;
    }
    pblnblocks--;
    unlinkCached(b);
    hashRemove(b);
    b->writeable = 1;
    pushPrivateHead(kf, b);
    return b;
}

int pblBlockFlush(int slot, int release) {
    if (journalBatch(slot) < 0) return -1;
    for (pblBlock *b = blockListHead, *next; b != nullptr; b = next) {
        next = b->next;
        if (b->slot != slot) continue;
        if (b->dirty && b->fileSet != nullptr) {
            for (pblBlock *c = blockListHead; c != nullptr; c = c->next)
                if (c->dirty && c->slot >= 0 && c->fileSet == b->fileSet && writeBlock(c) < 0) return -1;
        }
        if (b->dirty && writeBlock(b) < 0) return -1;
        if (release) {
            hashRemove(b);
            emptyBuffer(b);
            unlinkCached(b);
            pushCachedTail(b);
        }
    }
    return 0;
}

void pblBlockDropSlot(int slot) {
    for (pblBlock *b = blockListHead, *next; b != nullptr; b = next) {
        next = b->next;
        if (b->slot != slot) continue;
        hashRemove(b);
        emptyBuffer(b);
        unlinkCached(b);
        pushCachedTail(b);
    }
}

int pblBlockTrim() {
    while (pblnblocks >= cacheLimit()) {
        pblBlock *t = blockListTail;
        if (t == nullptr) {
            pblnblocks = 0;
            break;
        }
        if (t->slot >= 0) {
            if (t->dirty && pblBlockFlush(t->slot, 0) < 0) return -1;
            hashRemove(t);
        }
        unlinkCached(t);
        pblBlockReleaseItems(t);
        free(t);
        pblnblocks--;
    }
    return 0;
}

int pblBlockCommitPrivate(pblKeyFile *kf) {
    size_t count = 0;
    for (pblBlock *p = kf->writeableHead; p != nullptr; p = p->next) ++count;
    // With the room reserved no entry below needs memory.
    if (!hashReserve(count)) return -1;
    while (pblBlock *p = kf->writeableTail) {
        unlinkPrivate(kf, p);
        p->writeable = 0;
        pushCachedHead(p);
        // A cached copy of the block gives its hash entry to the new state.
        size_t i = hashProbe(p->blockno, p->slot);
        pblBlock *old = pblblockhash.table[i];
        pblblockhash.table[i] = p;
        if (old != nullptr) {
            unlinkCached(old);
            pblBlockReleaseItems(old);
            free(old);
        } else {
            pblblockhash.count++;
            pblnblocks++;
        }
    }
    return 0;
}

void pblBlockDropPrivate(pblKeyFile *kf) {
    while (pblBlock *p = kf->writeableHead) {
        unlinkPrivate(kf, p);
        pblBlockReleaseItems(p);
        free(p);
    }
}

int pblBlockAppend(pblKeyFile *kf, uint32_t level, uint32_t nblock, uint32_t pblock) {
    pblBlock *nb = nullptr;
    int32_t newno = -1;
    if (nblock != 1) {
        pblBlock *b0 = pblBlockGetWriteable(kf, 0);
        if (b0 == nullptr) return -1;
        if (b0->pblock != 0) {
            newno = int32_t(b0->pblock);
            nb = pblBlockGetWriteable(kf, newno);
            if (nb == nullptr) return -1;
            if (nb->level != PBL_LEVEL_FREE) return fail(PBL_ERROR_BAD_FILE);
            b0->pblock = nb->nblock;
            b0->dirty = 1;
        }
    }
    if (nb == nullptr) {
        unsigned char image[PBLDATASIZE];
        pblBlockFreeImage(image, nblock, pblock);
        int64_t total = pbf_nblocks(int(kf->slot));
        if (total < 0) return -1;
        if (total > INT32_MAX) return fail(PBL_ERROR_WRITE);
        if (pblBlockWriteOut(int(kf->slot), total, image) < 0) return -1;
        pbf_pool[kf->slot].nblocks = total + 1;
        newno = int32_t(total);
        nb = pblBlockGetWriteable(kf, newno);
        if (nb == nullptr) return -1;
        if (nb->level != PBL_LEVEL_FREE) return fail(PBL_ERROR_BAD_FILE);
    }
    pblBlockReleaseItems(nb);
    memset(nb->data, 0, sizeof nb->data);
    nb->level = level & 0xFF;
    nb->nentries = 0;
    nb->nblock = nblock;
    nb->pblock = pblock;
    nb->free = PBLHEADERSIZE;
    nb->parentBlock = nb->parentIndex = -1;
    nb->dirty = 1;
    return newno;
}

int pblBlockFree(pblKeyFile *kf, int32_t n) {
    if (n <= 0) return fail(PBL_ERROR_PROGRAM);
    pblBlock *b0 = pblBlockGetWriteable(kf, 0);
    pblBlock *b = b0 != nullptr ? pblBlockGetWriteable(kf, n) : nullptr;
    if (b == nullptr) return -1;
    if (b->nblock != 0) {
        pblBlock *next = pblBlockGetWriteable(kf, int32_t(b->nblock));
        if (next == nullptr) return -1;
        next->pblock = b->pblock;
        next->dirty = 1;
    }
    if (b->pblock != 0) {
        pblBlock *prev = pblBlockGetWriteable(kf, int32_t(b->pblock));
        if (prev == nullptr) return -1;
        prev->nblock = b->nblock;
        prev->dirty = 1;
    }
    pblBlockReleaseItems(b);
    pblBlockFreeImage(b->data, b0->pblock, 0);
    pblBlockHeaderDecode(b);
    b->dirty = 1;
    b0->pblock = uint32_t(n);
    b0->dirty = 1;
    return 0;
}

}  // namespace vorl::pbl

long pblKfInit(long n) {
    if (n <= 0) return pblnblocks;
    pblblocksperfile = n < 8 ? 8 : n;
    return pblblocksperfile;
}
