// pbl_kf_change.cc - inserting, deleting and updating records.
//
// An insertion places the caller's item in its leaf; a block without room
// is split into two neighbours (the left one keeps items while its room is
// at least 2048 bytes, the right one receives the rest) and the first key
// of the right block goes up as a separator item; a full root moves its
// contents into a new block and becomes an index block one level higher.
// Items still to be placed wait on the process-wide pending-item stack,
// separators above the item that caused them; a separator goes right after
// the parent item of the block it was split from.  Two neighbouring children
// of one index block are merged when their rooms together exceed 4356
// bytes and their items fit into one block: during insertion descents
// until the first split, and upward from the leaf after a deletion.
//
// Data longer than 1024 bytes goes to a fresh chain of data blocks: it
// starts at offset 13 of a data block that holds no other data, 4083 bytes
// a block.  Deleting such a record frees its chain, except block 1, the
// first data block, which is emptied and kept, so that block 1 is always a
// data block and block 0 always names a current one.
//
// Each operation is one transaction level: a failure rolls it back, and
// without an outer transaction the file is as it was before the call
// (apart from blocks appended at the end of the file, which stay there
// free-marked on no free list).
//
// Interface: pblKfInsert, pblKfDelete, pblKfUpdate (exported).
// Diagnostics: 1006 to 1009 bad parameters; 1040 not open for update;
// 1041 or 1003 no current record; 1004 damage found on the way; 1001 out of
// memory; I/O codes from the block cache.

#include <stdlib.h>
#include <string.h>

#include "pbl/pbl_internal.h"

namespace vorl::pbl {

namespace {

pblItem *itemListHead = nullptr;
pblItem *itemListTail = nullptr;

const unsigned char kEmpty[1] = {0};

// Pushes a copy of the item, owning a copy of its key.
int pblItemSave(const pblItem *item) {
    size_t keylen = size_t(item->keylen);
    auto *copy = static_cast<pblItem *>(pbl_malloc("pblItemSave", sizeof(pblItem) + keylen));
    if (copy == nullptr) return -1;
    *copy = *item;
    copy->key = reinterpret_cast<unsigned char *>(copy + 1);
    if (keylen > 0) memcpy(copy->key, item->key, keylen);
    copy->prev = nullptr;
    copy->next = itemListHead;
    (itemListHead ? itemListHead->prev : itemListTail) = copy;
    itemListHead = copy;
    return 0;
}

void popItem() {
    pblItem *head = itemListHead;
    itemListHead = head->next;
    (itemListHead ? itemListHead->prev : itemListTail) = nullptr;
    free(head);
}

void clearItems() {
    while (itemListHead != nullptr) popItem();
}

// Opens the operation's transaction level and checks that changes are
// allowed.
int prologue(pblKeyFile *kf) {
    pblKfStartTransaction(kf);
    if (pblBlockTrim() < 0) return -1;
    return kf->forUpdate ? 0 : fail(PBL_ERROR_NOT_ALLOWED);
}

// A decoded item as an item to write; its inline data stays in the image.
pblItem itemOf(const pblBlock *b, const pblCachedItem *ci) {
    pblItem it{};
    it.level = b->level;
    it.keylen = ci->keylen;
    it.key = ci->key != nullptr ? ci->key : const_cast<unsigned char *>(kEmpty);
    it.datalen = ci->datalen;
    it.datablock = ci->datablock;
    it.dataoffset = ci->dataoffset;
    if (b->level == 0 && ci->datalen > 0 && ci->datalen <= PBLDATALENGTH)
        it.data = const_cast<unsigned char *>(b->data) + ci->dataoffset;
    return it;
}

// A private scratch copy of a block's image and header, without decoded
// items.
pblBlock *scratchCopy(const pblBlock *b) {
    auto *tmp = static_cast<pblBlock *>(pbl_malloc("pblBlockCopy", sizeof(pblBlock)));
    if (tmp == nullptr) return nullptr;
    memcpy(tmp, b, sizeof(pblBlock));
    tmp->items = nullptr;
    tmp->itemsCapacity = 0;
    tmp->maxCached = 0;
    tmp->writeable = 1;
    tmp->next = tmp->prev = nullptr;
    return tmp;
}

void freeScratch(pblBlock *tmp) {
    pblBlockReleaseItems(tmp);
    free(tmp);
}

// Empties a block's item area (its links stay).
void clearItemArea(pblBlock *b) {
    pblBlockReleaseItems(b);
    memset(b->data, 0, sizeof b->data);
    b->nentries = 0;
    b->free = PBLHEADERSIZE;
    b->dirty = 1;
}

// The child of an index item.
int32_t childOf(pblBlock *b, int i) {
    pblCachedItem *ci = pblBufToCachedItem(b, i);
    return ci != nullptr ? ci->datablock : -1;
}

// ---- large data

int pblDataAppend(pblKeyFile *kf, const unsigned char *data, long length, int32_t *offset) {
    pblBlock *b0 = pblBlockGetWriteable(kf, 0);
    if (b0 == nullptr) return -1;
    int32_t cur = int32_t(b0->nblock);
    pblBlock *cb = cur != 0 ? pblBlockGetWriteable(kf, cur) : nullptr;
    if (cb == nullptr) return cur != 0 ? -1 : fail(PBL_ERROR_BAD_FILE);
    if (cb->level != PBL_LEVEL_DATA || cb->free < PBLHEADERSIZE) return fail(PBL_ERROR_BAD_FILE);
    // Starts a new data block after cb and makes it the current one.
    auto chainNew = [&]() -> bool {
        int nn = pblBlockAppend(kf, PBL_LEVEL_DATA, 0, uint32_t(cb->blockno));
        if (nn < 0) return false;
        cb->nblock = uint32_t(nn);
        cb->dirty = 1;
        b0->nblock = uint32_t(nn);
        b0->dirty = 1;
        cb = pblBlockGetWriteable(kf, nn);
        return cb != nullptr;
    };
    if (cb->free > PBLHEADERSIZE && !chainNew()) return -1;
    int32_t first = cb->blockno;
    *offset = cb->free;
    for (long done = 0; done < length;) {
        long take = length - done < PBLDATASIZE - cb->free ? length - done : PBLDATASIZE - cb->free;
        memcpy(cb->data + cb->free, data + done, size_t(take));
        cb->free += int32_t(take);
        cb->dirty = 1;
        done += take;
        if (cb->free == PBLDATASIZE && !chainNew()) return -1;
    }
    return first;
}

// Frees the data-block chain of a deleted record.  Block 1 is never freed
// (open requires it to be a data block) and neither is a current data block
// with no data block before it: both are emptied in place instead.  When
// the current data block is freed, the data block before it becomes the
// current one.
int freeChain(pblKeyFile *kf, int32_t blk, int32_t offset, long length) {
    if (offset != PBLHEADERSIZE) return 0;
    for (long remaining = length; remaining > 0;) {
        pblBlock *d = blk != 0 ? pblBlockGetWriteable(kf, blk) : nullptr;
        if (d == nullptr) return blk != 0 ? -1 : fail(PBL_ERROR_BAD_FILE);
        if (d->level != PBL_LEVEL_DATA) return fail(PBL_ERROR_BAD_FILE);
        long part = remaining < PBLDATABLOCKSPACE ? remaining : PBLDATABLOCKSPACE;
        if (d->free - PBLHEADERSIZE != part) break;  // the block holds other data
        int32_t next = int32_t(d->nblock);
        uint32_t before = d->pblock;
        pblBlock *b0 = pblBlockGetWriteable(kf, 0);
        if (b0 == nullptr) return -1;
        bool current = uint32_t(blk) == b0->nblock;
        if (blk == 1 || (current && before == 0)) {
            memset(d->data + PBLHEADERSIZE, 0, PBLDATABLOCKSPACE);
            d->free = PBLHEADERSIZE;
            d->dirty = 1;
        } else {
            if (pblBlockFree(kf, blk) < 0) return -1;
            if (current) {
                b0->nblock = before;
                b0->dirty = 1;
            }
        }
        remaining -= part;
        blk = next;
    }
    return 0;
}

// Overwrites large data of the same length along its chain.
int writeChain(pblKeyFile *kf, int32_t blk, int offset, const unsigned char *data, long length) {
    for (long done = 0; done < length; offset = PBLHEADERSIZE) {
        pblBlock *d = blk != 0 ? pblBlockGetWriteable(kf, blk) : nullptr;
        if (d == nullptr) return blk != 0 ? -1 : fail(PBL_ERROR_BAD_FILE);
        if (d->level != PBL_LEVEL_DATA) return fail(PBL_ERROR_BAD_FILE);
        long take = length - done < PBLDATASIZE - offset ? length - done : PBLDATASIZE - offset;
        if (offset + take > d->free) return fail(PBL_ERROR_BAD_FILE);
        memcpy(d->data + offset, data + done, size_t(take));
        d->dirty = 1;
        done += take;
        blk = int32_t(d->nblock);
    }
    return 0;
}

// ---- split, root growth, concatenation and merge

int pblSplit(pblKeyFile *kf, int32_t bno) {
    pblBlock *b = pblBlockGetWriteable(kf, bno);
    if (b == nullptr) return -1;
    if (b->nentries < 2) return fail(PBL_ERROR_PROGRAM);
    pblBlockRoomGrew(kf, b);
    int n = pblBlockAppend(kf, b->level, b->nblock, uint32_t(bno));
    if (n < 0) return -1;
    if (b->nblock != 0) {
        pblBlock *next = pblBlockGetWriteable(kf, int32_t(b->nblock));
        if (next == nullptr) return -1;
        next->pblock = uint32_t(n);
        next->dirty = 1;
    }
    pblBlock *nb = pblBlockGetWriteable(kf, n);
    if (nb == nullptr) return -1;
    // The copy takes over the decoded items, which its image matches.
    pblBlock *tmp = scratchCopy(b);
    if (tmp == nullptr) return -1;
    pblBlockMoveItems(tmp, b);
    clearItemArea(b);
    b->nblock = uint32_t(n);
    pblBlock *target = b;
    const unsigned char *prevkey = nullptr;
    int prevlen = 0, rc = 0;
    for (int i = 0; rc == 0 && i < int(tmp->nentries); ++i) {
        pblCachedItem *ci = pblBufToCachedItem(tmp, i);
        if (ci == nullptr) {
            rc = -1;
            break;
        }
        pblItem it = itemOf(tmp, ci);
        if (target == b && (pblBlockRoom(b) < kSplitRoom || i == int(tmp->nentries) - 1)) {
            pblItem sep{};
            sep.level = b->level + 1;
            sep.keylen = it.keylen;
            sep.key = it.key;
            sep.datablock = n;
            if (pblItemSave(&sep) < 0) {
                rc = -1;
                break;
            }
            // The separator's key lives in the parent from now on.
            if (b->level > 0) {
                it.keylen = 0;
                it.key = const_cast<unsigned char *>(kEmpty);
            }
            target = nb;
            prevkey = nullptr;
            prevlen = 0;
        }
        rc = pblItemAppend(target, prevkey, prevlen, &it) < 0 ? -1 : 0;
        prevkey = it.key;
        prevlen = it.keylen;
        if (rc == 0 && it.keylen == ci->keylen) pblItemMoveDecoded(target, tmp, i);
    }
    freeScratch(tmp);
    if (rc < 0) return -1;
    nb->parentBlock = b->parentBlock;
    nb->parentIndex = b->parentIndex >= 0 ? b->parentIndex + 1 : -1;
    return 0;
}

int rootGrowth(pblKeyFile *kf) {
    pblBlock *b0 = pblBlockGetWriteable(kf, 0);
    if (b0 == nullptr) return -1;
    if (b0->level >= PBL_LEVEL_MAXINDEX) return fail(PBL_ERROR_PROGRAM);
    int n = pblBlockAppend(kf, b0->level, 0, 0);
    pblBlock *nb = n >= 0 ? pblBlockGetWriteable(kf, n) : nullptr;
    if (nb == nullptr) return -1;
    pblBlockReleaseItems(nb);
    memcpy(nb->data, b0->data, sizeof nb->data);
    nb->nentries = b0->nentries;
    nb->free = b0->free;
    nb->dirty = 1;
    clearItemArea(b0);
    b0->level++;
    if (nb->nentries < 1) return fail(PBL_ERROR_BAD_FILE);
    pblItem first{};
    first.level = b0->level;
    first.key = const_cast<unsigned char *>(kEmpty);
    first.datablock = n;
    if (pblItemAppend(b0, nullptr, 0, &first) < 0) return -1;
    nb->parentBlock = 0;
    nb->parentIndex = 0;
    return pblSplit(kf, n);
}

// Appends right's items to left; 1 done, 0 they do not fit, -1 failure.
int pblBlockConcat(pblKeyFile *kf, pblBlock *left, pblBlock *right, const unsigned char *sep, int seplen) {
    if (!left->writeable || !right->writeable) return fail(PBL_ERROR_PROGRAM);
    unsigned char lastkey[PBLKEYLENGTH + 1];
    int32_t leftLast = 0, rightFirst = 0;  // the children that meet
    const unsigned char *prevkey = nullptr;
    int prevlen = 0;
    if (left->nentries > 0) {
        pblCachedItem *last = pblBufToCachedItem(left, int(left->nentries) - 1);
        if (last == nullptr) return -1;
        if (left->level > 0) leftLast = last->datablock;
        if (last->keylen > 0) memcpy(lastkey, last->key, last->keylen);
        prevkey = lastkey;
        prevlen = last->keylen;
    }
    pblBlock *tmp = scratchCopy(left);
    if (tmp == nullptr) return -1;
    for (int i = 0; i < int(right->nentries); ++i) {
        pblCachedItem *ci = pblBufToCachedItem(right, i);
        if (i == 0 && ci != nullptr && right->level > 0) rightFirst = ci->datablock;
        pblItem it = ci != nullptr ? itemOf(right, ci) : pblItem{};
        if (ci != nullptr && ci->keylen == 0) {
            it.key = const_cast<unsigned char *>(sep);
            it.keylen = seplen;
        }
        if (ci == nullptr || pblItemAppend(tmp, prevkey, prevlen, &it) < 0) {
            freeScratch(tmp);
            if (pbl_errno != PBL_ERROR_NOFIT) return -1;
            pbl_errno = 0;
            return 0;
        }
        prevkey = it.key;
        prevlen = it.keylen;
    }
    int oldEntries = int(left->nentries);
    pblBlockReleaseItems(left);
    memcpy(left->data, tmp->data, sizeof left->data);
    left->nentries = tmp->nentries;
    left->free = tmp->free;
    left->dirty = 1;
    freeScratch(tmp);
    // Two children of different parents now share one.
    pblBlockForgetMerge(kf, leftLast);
    pblBlockForgetMerge(kf, rightFirst);
    if (kf->curBlock == right->blockno) {
        kf->curBlock = left->blockno;
        kf->curIndex += oldEntries;
    }
    return 1;
}

// The room of a tree block at a level; -1 on failure (1004 for another
// kind of block).
int roomAt(pblKeyFile *kf, int32_t n, int level) {
    uint32_t found;
    int room = pblBlockRoomPeek(kf, n, &found);
    if (room < 0) return -1;
    return found == uint32_t(level) ? room : fail(PBL_ERROR_BAD_FILE);
}

// Rooms of two children of an index block at a level; -1 on failure.
// Weighed without reading the blocks where the cache knows their rooms:
// most checks merge nothing.
int roomsOf(pblKeyFile *kf, int32_t a, int32_t b, int level) {
    if (a < 0 || b < 0) return -1;
    if (a == b) return fail(PBL_ERROR_BAD_FILE);
    int room = roomAt(kf, a, level);
    if (room < 0) return -1;
    int other = roomAt(kf, b, level);
    return other >= 0 ? room + other : -1;
}

// Merges child right into child left of parent, whose item sepIndex names
// right; 1 merged, 0 they do not fit, -1 failure.
int mergePair(pblKeyFile *kf, int32_t parent, int sepIndex, int32_t left, int32_t right) {
    pblBlock *r = pblBlockGetWriteable(kf, right);
    pblBlock *l = r != nullptr ? pblBlockGetWriteable(kf, left) : nullptr;
    pblBlock *p = l != nullptr ? pblBlockGetWriteable(kf, parent) : nullptr;
    pblCachedItem *si = p != nullptr ? pblBufToCachedItem(p, sepIndex) : nullptr;
    if (si == nullptr) return -1;
    if (si->keylen == 0) return fail(PBL_ERROR_BAD_FILE);
    unsigned char sep[PBLKEYLENGTH + 1];
    int seplen = si->keylen;
    memcpy(sep, si->key, size_t(seplen));
    int rc = pblBlockConcat(kf, l, r, sep, seplen);
    if (rc <= 0) return rc;
    if (pblBlockFree(kf, right) < 0) return -1;
    if (pblItemRemove(p, sepIndex) < 0) return -1;
    pblBlockRoomGrew(kf, p);
    return 1;
}

// Merges neighbours of child under parent's item index: the number of
// merges, or -1.
int pblBlockMerge(pblKeyFile *kf, int32_t parent, int index, int32_t child) {
    pblBlock *p = pblTreeBlockGet(kf, parent, -1);
    if (p == nullptr) {
        pbl_errno = 0;
        return 0;
    }
    int level = int(p->level);
    if (level == 0 || index < 0 || index >= int(p->nentries)) return 0;
    int32_t named = childOf(p, index);
    if (named < 0) return -1;
    if (named != child) return 0;  // stale parent link
    // Both neighbours may be weighed below: start fetching them together.
    int code = pbl_errno;
    if (index > 0) pblBlockRoomPrefetch(kf, childOf(p, index - 1));
    if (index + 1 < int(p->nentries)) pblBlockRoomPrefetch(kf, childOf(p, index + 1));
    pbl_errno = code;
    // Each phase weighs child against a neighbour first, so with too little
    // room in child for even an empty neighbour nothing merges.
    int childRoom = roomAt(kf, child, level - 1);
    if (childRoom < 0) return -1;
    if (childRoom + (PBLDATASIZE - PBLHEADERSIZE) <= kMergeRooms) return 0;
    int merges = 0;
    for (;;) {  // leftward: the child of item index into the one before it
        p = pblTreeBlockGet(kf, parent, level);
        if (p == nullptr) return -1;
        if (index <= 0 || index >= int(p->nentries)) break;
        int32_t a = childOf(p, index), b = childOf(p, index - 1);
        int rooms = roomsOf(kf, a, b, level - 1);
        if (rooms < 0) return -1;
        if (rooms <= kMergeRooms) break;
        int rc = mergePair(kf, parent, index, b, a);
        if (rc < 0) return -1;
        if (rc == 0) break;
        ++merges;
    }
    for (;;) {  // rightward: the child of item index + 1 into that of index
        p = pblTreeBlockGet(kf, parent, level);
        if (p == nullptr) return -1;
        if (index + 1 >= int(p->nentries)) break;
        int32_t l = childOf(p, index), r = childOf(p, index + 1);
        int rooms = roomsOf(kf, l, r, level - 1);
        if (rooms < 0) return -1;
        if (rooms <= kMergeRooms) break;
        int rc = mergePair(kf, parent, index + 1, l, r);
        if (rc < 0) return -1;
        if (rc == 0) break;
        ++merges;
    }
    return merges;
}

// ---- insertion

// The child of an index block under which an item belongs: the last equal
// separator, else the last smaller one.
int findChild(pblKeyFile *kf, pblBlock *b, const pblItem *item) {
    return pblItemFind(kf, b, item, kFindLastNotGreater);
}

// Descends from the root to the block at the item's level.
int descend(pblKeyFile *kf, const pblItem *item, bool merging) {
    int32_t blockno = 0;
    pblBlock *b = pblTreeBlockGet(kf, 0, -1);
    if (b == nullptr) return -1;
    b->parentBlock = b->parentIndex = -1;
    while (b->level > item->level) {
        int f = findChild(kf, b, item);
        int32_t child = f >= 0 ? childOf(b, f) : -1;
        if (child < 0) return -1;
        bool check = merging && !pblBlockMergeKnown(kf, child, blockno, f);
        if (check) {
            int rc = pblBlockMerge(kf, blockno, f, child);
            if (rc < 0) return -1;
            b = pblBlockGet(kf, blockno);
            if (b == nullptr) return -1;
            if (rc > 0) continue;  // the block changed: search it again
        }
        int level = int(b->level) - 1;
        b = pblTreeBlockGet(kf, child, level);
        if (b == nullptr) return -1;
        if (check) pblBlockMergeRecord(b, blockno, f);
        b->parentBlock = blockno;
        b->parentIndex = f;
        blockno = child;
    }
    return b->level == item->level ? blockno : fail(PBL_ERROR_BAD_FILE);
}

// The index of the item of tree block h (at a level) that names child; -1
// when h holds none or is no block of that level, -2 on failure.
int itemNaming(pblKeyFile *kf, int32_t h, int level, int32_t child) {
    pblBlock *b = pblTreeBlockGet(kf, h, level);
    if (b == nullptr) {
        if (pbl_errno != PBL_ERROR_BAD_FILE) return -2;
        pbl_errno = 0;
        return -1;
    }
    for (int j = 0; j < int(b->nentries); ++j) {
        int32_t c = childOf(b, j);
        if (c < 0) return -2;
        if (c == child) return j;
    }
    return -1;
}

// Where a separator goes: right after the index item that names the block
// it was split from, the new block's left sibling.  Placed by key alone it
// would follow every equal separator, also those of blocks to its right.
// The left block's parent link is tried first, then that block's right
// neighbours (a split of the parent level moves items right), and last the
// whole level from its leftmost block.
int locateSeparator(pblKeyFile *kf, const pblItem *item, int32_t *blockno, int *pos) {
    pblBlock *nb = pblBlockGet(kf, item->datablock);
    int32_t left = nb != nullptr ? int32_t(nb->pblock) : -1;
    pblBlock *lb = left > 0 ? pblBlockGet(kf, left) : nullptr;
    if (lb == nullptr) return nb != nullptr && left == 0 ? fail(PBL_ERROR_BAD_FILE) : -1;
    int level = int(item->level);
    int32_t h = lb->parentBlock;
    for (int tries = 0; h >= 0 && tries < 3; ++tries) {
        int j = itemNaming(kf, h, level, left);
        if (j == -2) return -1;
        if (j >= 0) {
            *blockno = h;
            *pos = j + 1;
            return 0;
        }
        pblBlock *hb = h != 0 ? pblBlockGet(kf, h) : nullptr;
        h = hb != nullptr && hb->nblock != 0 ? int32_t(hb->nblock) : -1;
    }
    pblBlock *b = pblTreeBlockGet(kf, 0, -1);
    for (h = 0; b != nullptr && int(b->level) > level;) {
        int childLevel = int(b->level) - 1;
        h = childOf(b, 0);
        b = h >= 0 ? pblTreeBlockGet(kf, h, childLevel) : nullptr;
    }
    if (b == nullptr) return -1;
    if (int(b->level) != level) return fail(PBL_ERROR_BAD_FILE);
    int64_t budget = pbf_nblocks(int(kf->slot));
    for (; budget-- > 0;) {
        int j = itemNaming(kf, h, level, left);
        if (j == -2) return -1;
        if (j >= 0) {
            *blockno = h;
            *pos = j + 1;
            return 0;
        }
        b = pblBlockGet(kf, h);
        if (b == nullptr) return -1;
        if (h == 0 || b->nblock == 0) break;
        h = int32_t(b->nblock);
    }
    return fail(PBL_ERROR_BAD_FILE);
}

// Places the items of the pending stack, splitting blocks as needed.
int placeItems(pblKeyFile *kf) {
    bool split = false;
    while (pblItem *item = itemListHead) {
        int32_t blockno = -1;
        int pos = -1;
        if (item->level > 0 ? locateSeparator(kf, item, &blockno, &pos) < 0
                            : (blockno = descend(kf, item, !split)) < 0)
            return -1;
        pblBlock *b = pblBlockGetWriteable(kf, blockno);
        if (b == nullptr) return -1;
        int idx = item->level > 0 ? pblItemInsert(b, pos, item) : pblItemAdd(kf, b, item);
        if (idx >= 0) {
            if (item->level == 0) {
                kf->curBlock = blockno;
                kf->curIndex = idx;
            }
            popItem();
            continue;
        }
        if (pbl_errno != PBL_ERROR_NOFIT) return -1;
        pbl_errno = 0;
        if ((blockno == 0 ? rootGrowth(kf) : pblSplit(kf, blockno)) < 0) return -1;
        split = true;
    }
    return 0;
}

// Ends an insertion that failed after its prologue.
int insertFailed(pblKeyFile *kf) {
    clearItems();
    kf->curBlock = kf->curIndex = -1;
    return pblFailLevel(kf);
}

}  // namespace

}  // namespace vorl::pbl

using namespace vorl::pbl;

int pblKfInsert(pblKeyFile *kf, const void *key, int keylen, const void *data, long datalen) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    if (prologue(kf) < 0) return pblFailLevel(kf);
    if (keylen < 1 || keylen > PBLKEYLENGTH) pbl_errno = PBL_ERROR_PARAM_KEYLEN;
    else if (datalen < 0 || datalen > INT32_MAX) pbl_errno = PBL_ERROR_PARAM_DATALEN;
    else if (key == nullptr) pbl_errno = PBL_ERROR_PARAM_KEY;
    else if (datalen > 0 && data == nullptr) pbl_errno = PBL_ERROR_PARAM_DATA;
    if (pbl_errno != 0) return insertFailed(kf);
    pblItem item{};
    item.keylen = keylen;
    item.key = static_cast<unsigned char *>(const_cast<void *>(key));
    item.datalen = int32_t(datalen);
    if (datalen > PBLDATALENGTH) {
        item.datablock = pblDataAppend(kf, static_cast<const unsigned char *>(data), datalen, &item.dataoffset);
        if (item.datablock < 0) return insertFailed(kf);
    } else {
        item.data = static_cast<unsigned char *>(const_cast<void *>(data));
    }
    if (pblItemSave(&item) < 0 || placeItems(kf) < 0) return insertFailed(kf);
    return pblKfCommit(kf, 0) < 0 ? -1 : 0;
}

int pblKfDelete(pblKeyFile *kf) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    if (prologue(kf) < 0 || pblPositionCheck(kf) == nullptr) return pblFailLevel(kf);
    int32_t blockno = kf->curBlock;
    int idx = kf->curIndex;
    pblBlock *b = pblBlockGetWriteable(kf, blockno);
    pblCachedItem *ci = b != nullptr ? pblBufToCachedItem(b, idx) : nullptr;
    if (ci == nullptr) return pblFailLevel(kf);
    if (ci->datalen > PBLDATALENGTH && freeChain(kf, ci->datablock, ci->dataoffset, ci->datalen) < 0)
        return pblFailLevel(kf);
    b = pblBlockGetWriteable(kf, blockno);
    if (b == nullptr || pblItemRemove(b, idx) < 0) return pblFailLevel(kf);
    pblBlockRoomGrew(kf, b);
    while (b->parentBlock >= 0 && b->parentIndex >= 0) {
        int32_t parent = b->parentBlock;
        int rc = pblBlockMerge(kf, parent, b->parentIndex, b->blockno);
        if (rc < 0) return pblFailLevel(kf);
        if (rc == 0) break;
        b = pblBlockGetWriteable(kf, parent);
        if (b == nullptr) return pblFailLevel(kf);
    }
    return pblKfCommit(kf, 0) < 0 ? -1 : 0;
}

int pblKfUpdate(pblKeyFile *kf, const void *data, long datalen) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    if (prologue(kf) < 0) return pblFailLevel(kf);
    if (datalen < 0 || datalen > INT32_MAX) pbl_errno = PBL_ERROR_PARAM_DATALEN;
    else if (datalen > 0 && data == nullptr) pbl_errno = PBL_ERROR_PARAM_DATA;
    if (pbl_errno != 0 || pblPositionCheck(kf) == nullptr) return pblFailLevel(kf);
    int32_t blockno = kf->curBlock;
    pblBlock *b = pblBlockGetWriteable(kf, blockno);
    pblCachedItem *ci = b != nullptr ? pblBufToCachedItem(b, kf->curIndex) : nullptr;
    if (ci == nullptr) return pblFailLevel(kf);
    auto *bytes = static_cast<const unsigned char *>(data);
    if (ci->datalen == datalen) {
        if (datalen > PBLDATALENGTH) {
            if (writeChain(kf, ci->datablock, ci->dataoffset, bytes, datalen) < 0) return pblFailLevel(kf);
        } else if (datalen > 0) {
            memcpy(b->data + ci->dataoffset, bytes, size_t(datalen));
            b->dirty = 1;
        }
        return pblKfCommit(kf, 0) < 0 ? -1 : 0;
    }
    unsigned char key[PBLKEYLENGTH + 1];
    int keylen = ci->keylen;
    memcpy(key, ci->key != nullptr ? ci->key : key, size_t(keylen));
    if (pblKfDelete(kf) < 0 || pblKfInsert(kf, key, keylen, data, datalen) < 0) return pblFailLevel(kf);
    return pblKfCommit(kf, 0) < 0 ? -1 : 0;
}
