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
// frees them.  The private hash finds them and keeps the time of each one's
// last use; the commit enters them in that order, most recently used at
// the head of the cache, so the private list itself need not be reordered
// on every use.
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
// pblblocksperfile (exported); pblBlockGet, pblBlockRoomPeek,
// pblBlockGetOnce, pblBlockRoomPrefetch, pblBlockMergeKnown, pblBlockMergeRecord,
// pblBlockForgetMerge,
// pblBlockGetWriteable, pblBlockFlush, pblBlockDropSlot, pblBlockHashInsert, pblBlockAppend,
// pblBlockFree, pblBlockTrim, pblBlockCommitPrivate, pblBlockDropPrivate,
// pblBlockWriteOut (pbl_internal.h).
// Diagnostics: out of memory 1001; damaged or short blocks 1004; cache
// bookkeeping 1030; I/O codes from pbl_file.cc.

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "pbl/pbl_internal.h"
#include "pbl/pbl_journal.h"

int pblnfiles = 0;
long pblnblocks = 0;
long pblblocksperfile = 2048;

namespace vorl::pbl {

namespace {

pblBlock *blockListHead = nullptr;
pblBlock *blockListTail = nullptr;

// ---- block hashes: open addressing with linear probing, keyed by
// (blockno, slot).  One indexes the cache, the other the private blocks of
// every open transaction (a slot belongs to one key file, so the key tells
// the owner too).  Each entry keeps its key beside the buffer, so a probe
// reads the table alone.  A table is created on first use and deleted
// when it becomes empty.  Besides the buffer an entry keeps a stamp: the
// time of last use of a private block; for a cached block, which never
// changes while it is cached, its level and room (see shapeOf), so that
// the merge checks can weigh a neighbour without reading it.

uint64_t keyOf(int32_t blockno, int32_t slot) { return (uint64_t(uint32_t(blockno)) << 32) | uint32_t(slot); }
uint64_t keyOf(const pblBlock *b) { return keyOf(b->blockno, b->slot); }

class BlockHash {
  public:
    // keep: the table stays when it becomes empty, so that room reserved
    // for puts survives removals in between.
    explicit BlockHash(bool keep = false) : keep_(keep) {}

    pblBlock *find(int32_t blockno, int32_t slot) const {
        return count_ == 0 ? nullptr : table_[probe(keyOf(blockno, slot))].block;
    }

    // The stamp of the entry for the key; false when there is none.
    bool stampOf(int32_t blockno, int32_t slot, uint64_t *stamp) const {
        if (count_ == 0) return false;
        const Entry &e = table_[probe(keyOf(blockno, slot))];
        *stamp = e.stamp;
        return e.block != nullptr;
    }

    // find, also recording stamp as the entry's time of use.
    pblBlock *touch(int32_t blockno, int32_t slot, uint64_t stamp) {
        if (count_ == 0) return nullptr;
        Entry &e = table_[probe(keyOf(blockno, slot))];
        if (e.block != nullptr) e.stamp = stamp;
        return e.block;
    }

    // Calls f with every buffer in the table.
    template <class F>
    void forEach(F f) const {
        for (size_t i = 0; i < capacity_; ++i)
            if (table_[i].block != nullptr) f(table_[i].block);
    }
    size_t size() const { return count_; }

    // The time of use of a buffer that is in the table.
    uint64_t stampOf(const pblBlock *b) const { return table_[probe(keyOf(b))].stamp; }

    // Makes room for extra more entries at half load; false when out of
    // memory.
    bool reserve(size_t extra) {
        size_t want = 2 * (count_ + extra);
        if (want <= capacity_) return true;
        size_t capacity = 64;
        while (capacity < want) capacity *= 2;
        auto *table = static_cast<Entry *>(pbl_malloc0("pblBlockHash", capacity * sizeof(Entry)));
        if (table == nullptr) return false;
        Entry *old = table_;
        size_t oldCapacity = capacity_;
        table_ = table;
        capacity_ = capacity;
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i].block != nullptr) table_[probe(old[i].key)] = old[i];
        free(old);
        return true;
    }

    // Enters b under its key (room reserved), replacing and returning the
    // buffer that had it, if any.
    pblBlock *put(pblBlock *b, uint64_t stamp = 0) {
        uint64_t key = keyOf(b);
        Entry &e = table_[probe(key)];
        pblBlock *old = e.block;
        e = {key, b, stamp};
        if (old == nullptr) count_++;
        return old;
    }

    void remove(const pblBlock *b) {
        if (count_ == 0) return;
        size_t mask = capacity_ - 1;
        size_t i = probe(keyOf(b));
        if (table_[i].block != b) return;
        table_[i].block = nullptr;
        // Close the gap: move back every later entry of the run that would
        // no longer be found.
        for (size_t j = (i + 1) & mask; table_[j].block != nullptr; j = (j + 1) & mask) {
            size_t home = homeOf(table_[j].key);
            bool reachable = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (reachable) continue;
            table_[i] = table_[j];
            table_[j].block = nullptr;
            i = j;
        }
        if (--count_ == 0 && !keep_) {
            free(table_);
            table_ = nullptr;
            capacity_ = 0;
        }
    }

  private:
    struct Entry {
        uint64_t key;
        pblBlock *block;  // null: an empty place
        uint64_t stamp;
    };

    size_t homeOf(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity_ - 1); }

    // Index of the entry for the key, or of the empty place where it would
    // go; the table must exist.
    size_t probe(uint64_t key) const {
        size_t mask = capacity_ - 1;
        size_t i = homeOf(key);
        while (table_[i].block != nullptr && table_[i].key != key) i = (i + 1) & mask;
        return i;
    }

    Entry *table_ = nullptr;
    size_t capacity_ = 0;  // a power of two
    size_t count_ = 0;
    bool keep_;
};
BlockHash pblblockhash;    // the cached blocks
BlockHash privateBlocks;   // the private blocks of open transactions
BlockHash dirtyBlocks(true);  // the dirty cached blocks, so that a flush
                              // need not walk the whole cache
uint64_t privateClock = 0;  // the time of use of private blocks

// The stamp of a cached block in pblblockhash: its level and its room.
uint64_t shapeOf(const pblBlock *b) { return (uint64_t(b->level) << 32) | uint32_t(pblBlockRoom(b)); }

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

// A block becomes private (room in the private hash reserved).
void enterPrivate(pblKeyFile *kf, pblBlock *b) {
    b->writeable = 1;
    privateBlocks.put(b, ++privateClock);
    pushPrivateHead(kf, b);
}

// A block leaves the private list and hash.
void leavePrivate(pblKeyFile *kf, pblBlock *b) {
    privateBlocks.remove(b);
    unlinkPrivate(kf, b);
}

long cacheLimit() { return long(pblnfiles) * pblblocksperfile + 8; }

// Forgets the block a buffer holds.
void emptyBuffer(pblBlock *b) {
    if (b->dirty && b->slot >= 0) dirtyBlocks.remove(b);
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
    dirtyBlocks.remove(b);
    return 0;
}

// The dirty cached blocks that writing the blocks of slot writes: its own
// and those of its file set, in file and block order (*out null when there
// are none); -1 when out of memory.
int dirtyBatch(int slot, pblBlock ***out, size_t *count) {
    *out = nullptr;
    *count = 0;
    if (dirtyBlocks.size() == 0) return 0;
    auto **batch = static_cast<pblBlock **>(pbl_malloc("pblBlockFlush", dirtyBlocks.size() * sizeof(pblBlock *)));
    if (batch == nullptr) return -1;
    size_t all = 0;
    dirtyBlocks.forEach([&](pblBlock *b) { batch[all++] = b; });
    void *tag = nullptr;
    for (size_t i = 0; i < all; ++i)
        if (batch[i]->slot == slot && batch[i]->fileSet != nullptr) tag = batch[i]->fileSet;
    auto inBatch = [&](const pblBlock *b) { return b->slot == slot || (tag != nullptr && b->fileSet == tag); };
    pblBlock **end = std::partition(batch, batch + all, inBatch);
    std::sort(batch, end, [](const pblBlock *a, const pblBlock *b) {
        return a->slot != b->slot ? a->slot < b->slot : a->blockno < b->blockno;
    });
    *count = size_t(end - batch);
    if (*count == 0) {
        free(batch);
        return 0;
    }
    *out = batch;
    return 0;
}

// Writes a batch: the journal receives the old images first.  The blocks
// not written stay dirty when one fails.
int writeBatch(pblBlock **batch, size_t count) {
    if (pblJournalPrepare(batch, count) < 0) return -1;
    for (size_t i = 0; i < count; ++i)
        if (writeBlock(batch[i]) < 0) return -1;
    return 0;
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
        pblblockhash.remove(t);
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
    if (!pblblockhash.reserve(1)) return -1;
    return pblblockhash.put(block, shapeOf(block)) != nullptr;
}

pblBlock *pblBlockGet(pblKeyFile *kf, int32_t n) {
    int32_t slot = int32_t(kf->slot);
    if (pblBlock *p = privateBlocks.touch(n, slot, ++privateClock); p != nullptr) return p;
    if (blockListHead != nullptr && blockListHead->slot == slot && blockListHead->blockno == n)
        return blockListHead;
    if (pblBlock *b = pblblockhash.find(n, slot); b != nullptr) {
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
    b->mergeParent = b->mergeIndex = -1;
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

pblBlock *pblBlockGetOnce(pblKeyFile *kf, int32_t n, pblBlock *scratch, long expected) {
    int32_t slot = int32_t(kf->slot);
    if (privateBlocks.find(n, slot) != nullptr || pblnblocks < cacheLimit() || expected <= cacheLimit())
        return pblBlockGet(kf, n);
    // Found in the cache, the block keeps its place in the order of use.
    if (pblBlock *b = pblblockhash.find(n, slot); b != nullptr) return b;
    if (n < 0) {
        pbl_errno = PBL_ERROR_BAD_FILE;
        return nullptr;
    }
    pblBlockReleaseItems(scratch);
    scratch->slot = -1;
    if (pbf_blockio(slot, 0, n, scratch->data) < 0) return nullptr;
    pblBlockHeaderDecode(scratch);
    if (pblBlockCheck(scratch) < 0) return nullptr;
    scratch->blockno = n;
    scratch->slot = slot;
    scratch->parentBlock = scratch->parentIndex = -1;
    scratch->mergeParent = scratch->mergeIndex = -1;
    scratch->fileSet = kf->fileSet;
    return scratch;
}

// Recorded merge checks hold for the blocks as they are in memory; a
// rollback brings older blocks back, so it starts a new era.
uint32_t mergeEra = 1;

bool pblBlockMergeKnown(pblKeyFile *kf, int32_t n, int32_t parent, int index) {
    int32_t slot = int32_t(kf->slot);
    pblBlock *b = privateBlocks.find(n, slot);
    if (b == nullptr) b = pblblockhash.find(n, slot);
    return b != nullptr && b->mergeEra == mergeEra && b->mergeParent == parent && b->mergeIndex == index;
}

void pblBlockMergeRecord(pblBlock *b, int32_t parent, int index) {
    b->mergeParent = parent;
    b->mergeIndex = index;
    b->mergeEra = mergeEra;
}

void pblBlockForgetMerge(pblKeyFile *kf, int32_t n) {
    if (n <= 0) return;
    int32_t slot = int32_t(kf->slot);
    if (pblBlock *p = privateBlocks.find(n, slot); p != nullptr) p->mergeParent = p->mergeIndex = -1;
    if (pblBlock *c = pblblockhash.find(n, slot); c != nullptr) c->mergeParent = c->mergeIndex = -1;
}

void pblBlockRoomPrefetch(pblKeyFile *kf, int32_t n) {
    if (pblBlock *b = privateBlocks.find(n, int32_t(kf->slot)); b != nullptr) __builtin_prefetch(b);
}

int pblBlockRoomPeek(pblKeyFile *kf, int32_t n, uint32_t *level) {
    int32_t slot = int32_t(kf->slot);
    pblBlock *b = privateBlocks.find(n, slot);
    uint64_t shape;
    if (b == nullptr && pblblockhash.stampOf(n, slot, &shape)) {
        *level = uint32_t(shape >> 32);
        return int(uint32_t(shape));
    }
    if (b == nullptr && (b = pblBlockGet(kf, n)) == nullptr) return -1;
    *level = b->level;
    return pblBlockRoom(b);
}

pblBlock *pblBlockGetWriteable(pblKeyFile *kf, int32_t n) {
    pblBlock *b = pblBlockGet(kf, n);
    if (b == nullptr || b->writeable) return b;
    if (!privateBlocks.reserve(1)) return nullptr;
    if (b->dirty) {
        auto *copy = static_cast<pblBlock *>(pbl_malloc("pblBlockGetWriteable", sizeof(pblBlock)));
        if (copy == nullptr) return nullptr;
        memcpy(copy, b, sizeof(pblBlock));
        copy->items = nullptr;
        copy->itemsCapacity = 0;
        pblBlockMoveItems(copy, b);
        enterPrivate(kf, copy);
        return copy;
    }
    pblnblocks--;
    unlinkCached(b);
    pblblockhash.remove(b);
    enterPrivate(kf, b);
    return b;
}

int pblBlockFlush(int slot, int release) {
    pblBlock **batch;
    size_t count;
    if (dirtyBatch(slot, &batch, &count) < 0) return -1;
    int rc = count > 0 ? writeBatch(batch, count) : 0;
    free(batch);
    if (rc < 0 || !release) return rc;
    for (pblBlock *b = blockListHead, *next; b != nullptr; b = next) {
        next = b->next;
        if (b->slot != slot) continue;
        pblblockhash.remove(b);
        emptyBuffer(b);
        unlinkCached(b);
        pushCachedTail(b);
    }
    return 0;
}

void pblBlockDropSlot(int slot) {
    for (pblBlock *b = blockListHead, *next; b != nullptr; b = next) {
        next = b->next;
        if (b->slot != slot) continue;
        pblblockhash.remove(b);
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
            pblblockhash.remove(t);
        }
        unlinkCached(t);
        pblBlockReleaseItems(t);
        free(t);
        pblnblocks--;
    }
    return 0;
}

int pblBlockCommitPrivate(pblKeyFile *kf) {
    struct Use {
        uint64_t stamp;
        pblBlock *block;
    };
    size_t count = 0;
    for (pblBlock *p = kf->writeableHead; p != nullptr; p = p->next) ++count;
    if (count == 0) return 0;
    // With the room reserved no entry below needs memory.
    auto *order = static_cast<Use *>(pbl_malloc("pblBlockCommitPrivate", count * sizeof(Use)));
    if (order == nullptr || !pblblockhash.reserve(count) || !dirtyBlocks.reserve(count)) {
        free(order);
        return -1;
    }
    size_t n = 0;
    for (pblBlock *p = kf->writeableHead; p != nullptr; p = p->next) order[n++] = {privateBlocks.stampOf(p), p};
    std::sort(order, order + n, [](const Use &a, const Use &b) { return a.stamp < b.stamp; });
    for (size_t k = 0; k < n; ++k) {
        pblBlock *p = order[k].block;
        leavePrivate(kf, p);
        p->writeable = 0;
        pushCachedHead(p);
        // A cached copy of the block gives its hash entry to the new state.
        if (pblBlock *old = pblblockhash.put(p, shapeOf(p)); old != nullptr) {
            if (old->dirty && !p->dirty) dirtyBlocks.remove(old);  // else p takes its entry
            unlinkCached(old);
            pblBlockReleaseItems(old);
            free(old);
        } else {
            pblnblocks++;
        }
        if (p->dirty) dirtyBlocks.put(p);
    }
    free(order);
    return 0;
}

void pblBlockDropPrivate(pblKeyFile *kf) {
    if (kf->writeableHead != nullptr) mergeEra++;
    while (pblBlock *p = kf->writeableHead) {
        leavePrivate(kf, p);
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
    nb->mergeParent = nb->mergeIndex = -1;
    nb->dirty = 1;
    return newno;
}

int pblBlockFree(pblKeyFile *kf, int32_t n) {
    if (n <= 0) return fail(PBL_ERROR_PROGRAM);
    pblBlock *b0 = pblBlockGetWriteable(kf, 0);
    pblBlock *b = b0 != nullptr ? pblBlockGetWriteable(kf, n) : nullptr;
    if (b == nullptr) return -1;
    // The neighbours become neighbours of each other.
    pblBlockForgetMerge(kf, int32_t(b->nblock));
    pblBlockForgetMerge(kf, int32_t(b->pblock));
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
