// pbl_internal.h - the key-file library's internal interface.
//
// The item operations on one block (pbl_item.cc; the item parser that
// walks run in their loops is inline here), the file slots, part
// handles and block I/O (pbl_file.cc), the block cache, private blocks and
// block allocation (pbl_block_cache.cc), and the steps that the tree-level
// operations share (pbl_kf_ops.cc).  Every routine that can fail returns -1
// (or null) with the code in pbl_errno.
#ifndef VORL_PBL_INTERNAL_H
#define VORL_PBL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "vorl/pbl.h"

namespace vorl::pbl {

// Find modes of a block search.
constexpr int kFindEqual = 1;
constexpr int kFindFirstEqual = 2;
constexpr int kFindLastEqual = 3;
constexpr int kFindFirstGreater = 5;
constexpr int kFindLastSmaller = 7;
// The last item not greater than the key: the last equal one, else the
// last smaller one (the two searches in one).
constexpr int kFindLastNotGreater = 8;

// Room left in a block, and the threshold rooms of splits and merges.
inline int pblBlockRoom(const pblBlock *b) {
    return PBLDATASIZE - b->free - 2 * int(b->nentries);
}
constexpr int kSplitRoom = 2048;
constexpr int kMergeRooms = 4356;

// Sets pbl_errno and returns -1, for one-line failure returns.
inline int fail(int code) {
    pbl_errno = code;
    return -1;
}

// The sign of pbl_memcmp (byte order, a shorter key first when one is a
// prefix of the other), inline for the searches: eight bytes a step.
inline int pblKeyOrder(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen) {
    size_t len = alen < blen ? alen : blen, i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x, y;
        __builtin_memcpy(&x, a + i, 8);
        __builtin_memcpy(&y, b + i, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; i < len; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// ---- blocks and items (pbl_item.cc) ------------------------------------

// Block header codec: the first 13 bytes of the image to and from the
// decoded fields.
void pblBlockHeaderDecode(pblBlock *b);
void pblBlockHeaderEncode(pblBlock *b);
// Builds the image of a free-marked block.
void pblBlockFreeImage(unsigned char *image, uint32_t nblock, uint32_t pblock);
// Checks the structure of a freshly read image (header decoded): levels,
// counts, item bounds, overlaps and prefix lengths.  1004 on damage.
int pblBlockCheck(const pblBlock *b);
// Frees every decoded item of the block.
void pblBlockReleaseItems(pblBlock *b);
// Gives the decoded items of from, whose image to holds too, to to.
void pblBlockMoveItems(pblBlock *to, pblBlock *from);
// Gives the decoded item i of from to to, whose last item it has just
// become (with the same key, with its own common value and place).
void pblItemMoveDecoded(pblBlock *to, pblBlock *from, int i);

// Size of an item's encoding at a level (0 leaf, else index).
int pblItemSize(uint32_t level, const pblItem *item);

pblCachedItem *pblBufToCachedItem(pblBlock *b, int i);
// Decodes item i of b for a walk in item order, without entering it into
// the block's table: its full key into key, which holds the first prevlen
// bytes of item i - 1's key (unused for item 0), and its fields into out
// (out->key is key).  1004 on damage.
int pblItemDecodeNext(const pblBlock *b, int i, unsigned char *key, int prevlen, pblCachedItem *out);

// The image offset of item i (the 16-bit slot at 4094 - 2i).
inline int pblSlotOffset(const pblBlock *b, int i) {
    const unsigned char *p = b->data + PBLDATASIZE - 2 - 2 * i;
    return int(p[0]) << 8 | p[1];
}

// The fields of an encoded item, parsed in place.
struct RawItem {
    int keylen = 0, common = 0;
    int suffixAt = 0, suffixLen = 0;  // position and length of the key suffix
    int64_t datalen = 0;
    uint32_t datablock = 0, dataoffset = 0;
    int dataAt = 0;                   // position of inline data
    int size = 0;                     // bytes of the encoding
};

// Reads a variable-length number at p that must end at or before limit.
inline bool readVar(const unsigned char *image, int &p, int limit, uint32_t *v) {
    if (p < limit && image[p] < 0x80) {  // the one-byte form, by far the most common
        *v = image[p++];
        return true;
    }
    if (p + 1 < limit && (image[p] & 0xC0) == 0x80) {  // and the two-byte form
        *v = uint32_t(image[p] & 0x3F) << 8 | image[p + 1];
        p += 2;
        return true;
    }
    if (p >= limit || p + pbl_VarBufSize(image + p) > limit) return false;
    p += pbl_VarBufToLong(image + p, v);
    return true;
}

// Parses the item at off; every byte of it must lie before limit.
inline bool parseItem(const unsigned char *image, int off, int limit, bool leaf, RawItem *r) {
    if (off < PBLHEADERSIZE || off + 2 > limit) return false;
    r->keylen = image[off];
    r->common = image[off + 1];
    int p = off + 2;
    uint32_t number;
    if (!readVar(image, p, limit, &number)) return false;
    r->suffixLen = r->keylen > r->common ? r->keylen - r->common : 0;
    r->suffixAt = p;
    if (p + r->suffixLen > limit) return false;
    p += r->suffixLen;
    r->datalen = 0;
    r->datablock = r->dataoffset = 0;
    r->dataAt = 0;
    if (!leaf) {
        r->datablock = number;
    } else {
        r->datalen = number;
        if (r->datalen > PBLDATALENGTH) {
            if (!readVar(image, p, limit, &r->datablock)) return false;
            if (!readVar(image, p, limit, &r->dataoffset)) return false;
        } else if (r->datalen > 0) {
            r->dataAt = p;
            if (p + r->datalen > limit) return false;
            p += int(r->datalen);
        }
    }
    r->size = p - off;
    return true;
}

// As pblItemDecodeNext, always from the image, even for an item that the
// table holds: a walk that has the key before it at hand reads the image's
// bytes, which lie together, rather than the decoded items, which do not.
// Inline, for the walks' loops.
inline int pblItemParseNext(const pblBlock *b, int i, unsigned char *key, int prevlen, pblCachedItem *out) {
    RawItem r;
    int off = i >= 0 && i < int(b->nentries) ? pblSlotOffset(b, i) : PBLDATASIZE;
    if (off >= PBLDATASIZE || !parseItem(b->data, off, PBLDATASIZE, b->level == 0, &r) || r.common > r.keylen ||
        r.common > (i > 0 ? prevlen : 0) || r.datalen > INT32_MAX || r.datablock > INT32_MAX ||
        r.dataoffset > INT32_MAX)
        return fail(PBL_ERROR_BAD_FILE);
    // Suffixes are mostly a few bytes: a loop beats a call.
    for (int k = 0; k < r.suffixLen; ++k) key[r.common + k] = b->data[r.suffixAt + k];
    out->key = key;
    out->keylen = static_cast<uint8_t>(r.keylen);
    out->common = static_cast<uint8_t>(r.common);
    out->datalen = int32_t(r.datalen);
    out->datablock = int32_t(r.datablock);
    out->dataoffset = r.datalen > PBLDATALENGTH ? int32_t(r.dataoffset) : r.datalen > 0 ? r.dataAt : 0;
    return 0;
}

// The full key length of item i as its image gives it; -1 for an index
// outside the block or an offset outside the image.
inline int pblItemKeyLength(const pblBlock *b, int i) {
    if (i < 0 || i >= int(b->nentries)) return -1;
    int off = pblSlotOffset(b, i);
    return off >= PBLHEADERSIZE && off < PBLDATASIZE ? b->data[off] : -1;
}
int pblItemToBuf(pblBlock *b, int offset, const pblItem *item);
int pblItemAppend(pblBlock *b, const unsigned char *prevkey, int prevkeylen, pblItem *item);
int pblItemFind(const pblKeyFile *kf, pblBlock *b, const pblItem *item, int mode);
int pblItemAdd(const pblKeyFile *kf, pblBlock *b, pblItem *item);
// Inserts an item at index pos (0 to nentries): the index, or -1.
int pblItemInsert(pblBlock *b, int pos, pblItem *item);
int pblItemDelete(pblBlock *b, int i);
int pblItemRemove(pblBlock *b, int i);

// ---- file slots, parts and block I/O (pbl_file.cc) ---------------------

struct pbf_slot {
    char *path;           // owned copy; null = free slot
    int openMode;         // open(2) flags
    int32_t blocksPerPart;
    int32_t blockSize;
    int64_t nblocks;      // blocks in the file, -1 until counted
};
constexpr int kSlots = 256;
extern pbf_slot pbf_pool[kSlots];

struct pbf_handle {
    int slot;
    int part;
    int fd;
    int openMode;
    pbf_handle *next, *prev;
};
extern pbf_handle *pbf_ft_head;
extern pbf_handle *pbf_ft_tail;

// Takes the first free slot for path and opens part 0: the slot, or -1.
int pbf_slot_setup(const char *path, int update);
void pbf_slot_release(int slot);
// The name of a part file, allocated with malloc (null: 1001).
char *pbf_fh_path(const char *path, long part);
int pbf_fh_open(const char *path, int mode, int slot, int part);
void pbf_fh_close(int slot, int part);
// Closes the least recently used part handle; false when none is open.
bool pbf_fh_close_lru();
int pbf_blockio(int slot, int write, int64_t n, unsigned char *image);
// The descriptor of a part of a slot, opened with the slot's mode (creating
// the part only when asked); -1 on failure.
int pbf_part_fd(int slot, int part, bool create);
// Blocks in the file of a slot (counted once, then kept up to date by
// allocations); -1 on failure.
int64_t pbf_nblocks(int slot);
// Size in bytes of part 0 of a slot; -1 when it cannot be told.
int64_t pbf_part0_size(int slot);
// Empties part 0 of a slot (a file whose creation never finished).
int pbf_part0_truncate(int slot);

// ---- block cache and private blocks (pbl_block_cache.cc) ----------------

pblBlock *pblBlockGet(pblKeyFile *kf, int32_t n);
// Block n for a walk that reads each block once and expects to read about
// expected blocks in all: as pblBlockGet gives it while the cache has room
// or the walk fits into it.  Otherwise a cached block is given without
// taking it to the front of the order of use, and one that is not cached
// is read into scratch, the caller's own buffer (whose decoded items go
// with its next use or release): a walk over more blocks than the cache
// holds would push out each block before its next walk needs it again.
pblBlock *pblBlockGetOnce(pblKeyFile *kf, int32_t n, pblBlock *scratch, long expected);
// The room of block n, and its level in *level, as pblBlockGet would find
// them, for the merge checks, which weigh the neighbours of a block far
// more often than they merge: a cached block is neither read nor made the
// most recently used.  -1 when the block cannot be got.
int pblBlockRoomPeek(pblKeyFile *kf, int32_t n, uint32_t *level);
// Starts fetching what pblBlockRoomPeek will read of block n.
void pblBlockRoomPrefetch(pblKeyFile *kf, int32_t n);
// Merge checks that found nothing, recorded in the child so that the next
// insertion through the same parent item need not weigh its neighbours
// again: rooms only shrink until a block's room grows (pblBlockRoomGrew),
// blocks become neighbours (pblBlockForgetMerge) or a rollback brings older
// blocks back (every record is then void).  Known: block n is in memory
// with a record for (parent, index).
bool pblBlockMergeKnown(pblKeyFile *kf, int32_t n, int32_t parent, int index);
void pblBlockMergeRecord(pblBlock *b, int32_t parent, int index);
// Forgets the merge check recorded in block n (its room or its neighbours
// change), in every copy that is in memory; reads nothing.
void pblBlockForgetMerge(pblKeyFile *kf, int32_t n);
// A block's room grew: the checks of its pairs with its neighbours no
// longer hold.
inline void pblBlockRoomGrew(pblKeyFile *kf, const pblBlock *b) {
    pblBlockForgetMerge(kf, b->blockno);
    if (b->blockno == 0) return;  // the root's links are no siblings
    pblBlockForgetMerge(kf, int32_t(b->pblock));
    pblBlockForgetMerge(kf, int32_t(b->nblock));
}
pblBlock *pblBlockGetWriteable(pblKeyFile *kf, int32_t n);
int pblBlockFlush(int slot, int release);
// Drops every cached block of a slot without writing.
void pblBlockDropSlot(int slot);
int pblBlockHashInsert(int32_t blockno, int32_t slot, pblBlock *block);
int pblBlockAppend(pblKeyFile *kf, uint32_t level, uint32_t nblock, uint32_t pblock);
int pblBlockFree(pblKeyFile *kf, int32_t n);
// Shrinks the cache below its limit.
int pblBlockTrim();
// The outermost end of a transaction: enter the private blocks into the
// cache (commit) or free them (rollback).
int pblBlockCommitPrivate(pblKeyFile *kf);
void pblBlockDropPrivate(pblKeyFile *kf);
// Writes one block image to its place in the file: the single place where
// block contents reach the disk.
int pblBlockWriteOut(int slot, int64_t blockno, unsigned char *image);

// ---- shared steps of the tree operations (pbl_kf_ops.cc) ----------------

// Turns the stored position into a real record and returns its block.
pblBlock *pblPositionCheck(pblKeyFile *kf);
// Gets block n and checks that it is a tree block of the expected level
// (-1: any tree level).
pblBlock *pblTreeBlockGet(pblKeyFile *kf, int32_t n, int level);
// Ends an operation's transaction level after a failure: rolls back and
// returns -1 with the failing step's code kept in pbl_errno.
int pblFailLevel(pblKeyFile *kf);

}  // namespace vorl::pbl

#endif
