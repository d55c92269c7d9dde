// pbl_kf_search.cc - finding records, the current position, moves and
// reading data.
//
// A key file has one current record, (curBlock, curIndex): an index of -1
// stands before the first item of its block, an index at or past the end
// after its last.  The position check turns a stored position into a real
// record, stepping over empty blocks and the header item (item 0 of the
// leftmost leaf, which is never a record).  Walks along sibling links and
// searches down the tree are bounded by the number of blocks in the file,
// every block reached must be a tree block of the expected level, and a
// sibling must link back, so a damaged file gives 1004 rather than a loop.
//
// Interface: pblKfFind, pblKfRead, pblKfGetRel, pblKfGetAbs,
// pblKfSavePosition, pblKfRestorePosition (exported); pblPositionCheck
// (pbl_internal.h).
// Diagnostics: 1003 no such record; 1041 no current record; 1004 damage;
// 1005 to 1009 bad parameters.

#include <string.h>

#include "pbl/pbl_internal.h"

namespace vorl::pbl {

namespace {

const unsigned char kNoKey[1] = {0};

// The number of block visits a walk or a search may make.
int64_t visitBudget(const pblKeyFile *kf) {
    int64_t n = pbf_nblocks(int(kf->slot));
    pbl_errno = 0;
    return n > 0 ? n + 1 : INT32_MAX;
}

// Item 0 of the leftmost leaf is the header item.
bool isFirstLeaf(const pblBlock *b) { return b->pblock == 0 || b->blockno == 0; }
bool hasNextLeaf(const pblBlock *b) { return b->nblock != 0 && b->blockno != 0; }

// Steps from leaf b to its next (forward) or previous sibling, spending one
// visit; the sibling must link back to b.
pblBlock *siblingLeaf(pblKeyFile *kf, const pblBlock *b, bool forward, int64_t &budget) {
    int32_t from = b->blockno;
    uint32_t n = forward ? b->nblock : b->pblock;
    pblBlock *s = --budget >= 0 ? pblTreeBlockGet(kf, int32_t(n), 0) : nullptr;
    if (s != nullptr && (forward ? s->pblock : s->nblock) == uint32_t(from)) return s;
    if (s != nullptr || budget < 0) pbl_errno = PBL_ERROR_BAD_FILE;
    return nullptr;
}

void copyKey(const pblCachedItem *ci, void *okey, int *okeylen) {
    if (okey == nullptr || okeylen == nullptr) return;
    if (ci->keylen > 0) memcpy(okey, ci->key, ci->keylen);
    *okeylen = ci->keylen;
}

int compareKeys(const pblKeyFile *kf, const pblCachedItem *ci, const pblItem *item) {
    pblCompareFunction compare = kf->compare != nullptr ? kf->compare : pbl_memcmp;
    return compare(ci->key != nullptr ? ci->key : kNoKey, ci->keylen, item->key, size_t(item->keylen));
}

struct Search {
    pblKeyFile *kf;
    const pblItem *item;
    int mode;
    int64_t budget;
};

long findRec(Search &s, int32_t blockno, int level, int32_t parentBlock, int32_t parentIndex);

// The index-block part of the tree search: which child to try first and
// in which direction to go on.  Equal keys may run over several children;
// when deletes have emptied the child of the last equal separator of them,
// the last equal key lies in a child to its left, so that search goes left
// for as long as the separator it leaves equals the key.
long findInIndex(Search &s, pblBlock *b) {
    int blockMode = kFindLastSmaller, step = 1;
    if (s.mode != kFindEqual && s.mode != kFindFirstEqual && s.mode != kFindLastEqual &&
        s.mode != kFindFirstGreater && s.mode != kFindLastSmaller)
        return fail(PBL_ERROR_PARAM_MODE);
    if (s.mode == kFindLastEqual || s.mode == kFindFirstGreater) blockMode = kFindLastEqual;
    if (s.mode == kFindLastSmaller || s.mode == kFindLastEqual) step = -1;
    int f = pblItemFind(s.kf, b, s.item, blockMode == kFindLastEqual ? kFindLastNotGreater : blockMode);
    if (f < 0) return -1;
    int32_t blockno = b->blockno, parentBlock = b->parentBlock, parentIndex = b->parentIndex;
    int level = int(b->level);
    while (f < int(b->nentries)) {
        pblCachedItem *ci = pblBufToCachedItem(b, f);
        if (ci == nullptr) return -1;
        if (s.mode != kFindFirstGreater && compareKeys(s.kf, ci, s.item) > 0) break;
        long rc = findRec(s, ci->datablock, level - 1, blockno, f);
        if (rc >= 0) return rc;
        if (pbl_errno != PBL_ERROR_NOT_FOUND) return -1;
        pbl_errno = 0;
        // The child search may have pushed this block out of the cache.
        b = pblTreeBlockGet(s.kf, blockno, level);
        if (b == nullptr) return -1;
        b->parentBlock = parentBlock;
        b->parentIndex = parentIndex;
        if (s.mode == kFindLastEqual) {
            ci = pblBufToCachedItem(b, f);
            if (ci == nullptr) return -1;
            if (compareKeys(s.kf, ci, s.item) != 0) break;
        }
        f += step;
        if (f < 0) break;
    }
    return fail(PBL_ERROR_NOT_FOUND);
}

long findRec(Search &s, int32_t blockno, int level, int32_t parentBlock, int32_t parentIndex) {
    if (--s.budget < 0) return fail(PBL_ERROR_BAD_FILE);
    pblBlock *b = pblTreeBlockGet(s.kf, blockno, level);
    if (b == nullptr) return -1;
    b->parentBlock = parentBlock;
    b->parentIndex = parentIndex;
    if (b->level > 0) return findInIndex(s, b);
    int i = pblItemFind(s.kf, b, s.item, s.mode);
    if (i < 0) return -1;
    if (i == 0 && isFirstLeaf(b)) return fail(PBL_ERROR_NOT_FOUND);
    pblCachedItem *ci = pblBufToCachedItem(b, i);
    if (ci == nullptr) return -1;
    s.kf->curBlock = blockno;
    s.kf->curIndex = i;
    return ci->datalen;
}

long treeSearch(pblKeyFile *kf, int mode, const pblItem *item) {
    Search s{kf, item, mode, visitBudget(kf)};
    return findRec(s, 0, -1, -1, -1);
}

// Walks back from b to the nearest earlier non-empty leaf; null with 1004
// at the start of the level.
pblBlock *lastNonEmptyBefore(pblKeyFile *kf, pblBlock *b, int64_t &budget) {
    do {
        if (isFirstLeaf(b)) {
            pbl_errno = PBL_ERROR_BAD_FILE;
            return nullptr;
        }
        b = siblingLeaf(kf, b, false, budget);
    } while (b != nullptr && b->nentries == 0);
    return b;
}

pblBlock *positionCheck(pblKeyFile *kf) {
    if (kf->curBlock < 0) {
        pbl_errno = PBL_ERROR_POSITION;
        return nullptr;
    }
    int64_t budget = visitBudget(kf);
    pblBlock *b = pblTreeBlockGet(kf, kf->curBlock, 0);
    int i = kf->curIndex;
    while (b != nullptr && i < 0) {
        if (isFirstLeaf(b)) {
            i = 1;
            break;
        }
        b = siblingLeaf(kf, b, false, budget);
        if (b != nullptr) i = int(b->nentries) - 1;
    }
    if (b != nullptr && i == 0 && isFirstLeaf(b)) i = 1;
    while (b != nullptr && i >= int(b->nentries)) {
        if (hasNextLeaf(b)) {
            b = siblingLeaf(kf, b, true, budget);
            i = 0;
            continue;
        }
        if (b->nentries == 0) b = lastNonEmptyBefore(kf, b, budget);
        if (b != nullptr) i = int(b->nentries) - 1;
        break;
    }
    if (b == nullptr) return nullptr;
    if (i == 0 && isFirstLeaf(b)) {
        pbl_errno = PBL_ERROR_NOT_FOUND;
        return nullptr;
    }
    kf->curBlock = b->blockno;
    kf->curIndex = i;
    return b;
}

// Moves count records back (count < 0) or forward from (b, i); the block
// and index reached, or null with 1003 past either end.
pblBlock *moveBy(pblKeyFile *kf, pblBlock *b, int &i, long count, int64_t &budget) {
    for (long steps = count < 0 ? -count : count; b != nullptr && steps > 0;) {
        long room = count < 0 ? i : long(b->nentries) - 1 - i;
        if (steps <= room) {
            i += int(count < 0 ? -steps : steps);
            break;
        }
        steps -= room + 1;
        do {
            if (count < 0 ? isFirstLeaf(b) : !hasNextLeaf(b)) {
                pbl_errno = PBL_ERROR_NOT_FOUND;
                return nullptr;
            }
            b = siblingLeaf(kf, b, count > 0, budget);
        } while (b != nullptr && b->nentries == 0);
        if (b != nullptr) i = count < 0 ? int(b->nentries) - 1 : 0;
    }
    return b;
}

}  // namespace

pblBlock *pblPositionCheck(pblKeyFile *kf) {
    pblBlock *b = positionCheck(kf);
    if (b == nullptr && pbl_errno != PBL_ERROR_POSITION) kf->curBlock = kf->curIndex = -1;
    return b;
}

}  // namespace vorl::pbl

using namespace vorl::pbl;

int pblKfSavePosition(pblKeyFile *kf) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    pbl_errno = 0;
    kf->savedBlock = kf->curBlock;
    kf->savedIndex = kf->curIndex;
    return 0;
}

int pblKfRestorePosition(pblKeyFile *kf) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    pbl_errno = 0;
    kf->curBlock = kf->savedBlock;
    kf->curIndex = kf->savedIndex;
    return 0;
}

long pblKfFind(pblKeyFile *kf, int mode, const void *key, int keylen, void *okey, int *okeylen) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    pbl_errno = 0;
    if (keylen < 1 || keylen > PBLKEYLENGTH) return fail(PBL_ERROR_PARAM_KEYLEN);
    if (key == nullptr) return fail(PBL_ERROR_PARAM_KEY);
    if (mode < 1 || mode > 7) return fail(PBL_ERROR_PARAM_MODE);
    pblItem item{};
    item.key = static_cast<unsigned char *>(const_cast<void *>(key));
    item.keylen = keylen;
    int treeMode = mode == 6 ? kFindFirstEqual : mode == 4 ? kFindLastEqual : mode;
    long rc = treeSearch(kf, treeMode, &item);
    if (rc < 0 && pbl_errno == PBL_ERROR_NOT_FOUND && (mode == 4 || mode == 6)) {
        pbl_errno = 0;
        rc = treeSearch(kf, mode == 6 ? kFindLastSmaller : kFindFirstGreater, &item);
    }
    if (rc < 0 || okey == nullptr || okeylen == nullptr) return rc;
    pblBlock *b = pblBlockGet(kf, kf->curBlock);
    pblCachedItem *ci = b != nullptr ? pblBufToCachedItem(b, kf->curIndex) : nullptr;
    if (ci == nullptr) return -1;
    copyKey(ci, okey, okeylen);
    return rc;
}

long pblKfGetRel(pblKeyFile *kf, long relindex, void *okey, int *okeylen) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    pbl_errno = 0;
    pblBlock *b = pblPositionCheck(kf);
    if (b == nullptr) return -1;
    int i = kf->curIndex;
    int64_t budget = visitBudget(kf);
    b = moveBy(kf, b, i, relindex, budget);
    if (b == nullptr) return -1;
    // A move back may end on item 0 of the first leaf: the header item,
    // never a record, even where damage gave it a key.
    if (i == 0 && isFirstLeaf(b)) return fail(PBL_ERROR_NOT_FOUND);
    pblCachedItem *ci = pblBufToCachedItem(b, i);
    if (ci == nullptr) return -1;
    if (ci->keylen == 0) return fail(PBL_ERROR_NOT_FOUND);
    kf->curBlock = b->blockno;
    kf->curIndex = i;
    copyKey(ci, okey, okeylen);
    return ci->datalen;
}

long pblKfGetAbs(pblKeyFile *kf, long absindex, void *okey, int *okeylen) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    pbl_errno = 0;
    pblBlock *b = pblTreeBlockGet(kf, 0, -1);
    while (b != nullptr && b->level > 0) {
        int level = int(b->level) - 1;
        pblCachedItem *ci = pblBufToCachedItem(b, absindex >= 0 ? 0 : int(b->nentries) - 1);
        b = ci != nullptr ? pblTreeBlockGet(kf, ci->datablock, level) : nullptr;
    }
    if (b == nullptr) return -1;
    kf->curBlock = b->blockno;
    kf->curIndex = absindex >= 0 ? -1 : int(b->nentries);
    return pblKfGetRel(kf, absindex >= 0 ? absindex : absindex + 1, okey, okeylen);
}

long pblKfRead(pblKeyFile *kf, void *data, long datalen) {
    if (kf == nullptr) return fail(PBL_ERROR_PROGRAM);
    if (datalen < 0) return fail(PBL_ERROR_PARAM_DATALEN);
    if (datalen > 0 && data == nullptr) return fail(PBL_ERROR_PARAM_DATA);
    pbl_errno = 0;
    pblBlock *b = pblPositionCheck(kf);
    pblCachedItem *ci = b != nullptr ? pblBufToCachedItem(b, kf->curIndex) : nullptr;
    if (ci == nullptr) return -1;
    long amount = ci->datalen;
    if (datalen > 0 && datalen < amount) amount = datalen;
    if (amount > 0 && data == nullptr) return fail(PBL_ERROR_PARAM_DATA);
    auto *out = static_cast<unsigned char *>(data);
    if (ci->datalen <= PBLDATALENGTH) {
        if (amount > 0) memcpy(out, b->data + ci->dataoffset, size_t(amount));
        return amount;
    }
    int32_t next = ci->datablock;
    int offset = ci->dataoffset;
    for (long copied = 0; copied < amount; offset = PBLHEADERSIZE) {
        if (next == 0) return fail(PBL_ERROR_BAD_FILE);
        pblBlock *d = pblBlockGet(kf, next);
        if (d == nullptr) return -1;
        if (d->level != PBL_LEVEL_DATA) return fail(PBL_ERROR_BAD_FILE);
        long take = amount - copied < PBLDATASIZE - offset ? amount - copied : PBLDATASIZE - offset;
        if (offset + take > d->free) return fail(PBL_ERROR_BAD_FILE);
        memcpy(out + copied, d->data + offset, size_t(take));
        copied += take;
        next = int32_t(d->nblock);
    }
    return amount;
}
