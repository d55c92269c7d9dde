// pbl_item.cc - the blocks of a key file and the items inside them.
//
// A key file is a sequence of 4096-byte blocks numbered from 0; block n lies
// at byte n x 4096 of the file (of its parts, pbl_file.cc).  Numbers are
// big-endian.  Every block starts with a 13-byte header:
//
//   offset 0  1 byte   level     0 leaf, 1-253 index, 254 free, 255 data
//   offset 1  4 bytes  nblock    next block, 0 = none
//   offset 5  4 bytes  pblock    previous block, 0 = none
//   offset 9  2 bytes  nentries  number of items
//   offset 11 2 bytes  free      first unused byte of the item area (13 when empty)
//
// Leaf and index blocks: the items follow the header in the order in which
// they were written; the offset of item i (items numbered in key order) is a
// 16-bit number at bytes 4094 - 2i and 4095 - 2i.  The room left is
// 4096 - free - 2 x nentries; unused bytes are zero.  nblock and pblock link
// the blocks of one level in key order.  Block 0 is the root and has no
// siblings: its nblock names the current data block and its pblock heads
// the free-block list.  Block 1 is created with the file as the first data
// block.
//
// An item, at its offset:
//   1 byte    keylen   length of the full key, 0-255
//   1 byte    common   leading bytes shared with the full key of item i - 1
//                      (0 for item 0)
//   1-5 bytes          variable-length number (pbl_codec.cc): the child block
//                      in an index block, datalen in a leaf
//   keylen - common    the key suffix (none when common >= keylen)
//   leaf only:         datalen 1-1024: the data itself; above 1024: two
//                      variable-length numbers, the first data block and the
//                      offset of the data in it; 0: nothing
// The first item of every index block has the empty key and names the
// leftmost child; item i >= 1 holds its child's separator key.  The first
// item of the leftmost leaf is the header item: the empty key and 20 bytes
// of data, the format text and its NUL.
//
// Data blocks (level 255): the data of one record from offset 13 up to
// free, continued at offset 13 of the next block of the chain (nblock), up
// to 4083 bytes a block; nblock and pblock link the data blocks in the
// order in which they were appended.  Free blocks (level 254): nblock is
// the next free block, pblock 0, nentries 0, free 13, a zeroed item area.
//
// In memory a block keeps a table of its decoded items by item index
// (pblBlock in vorl/pbl.h), each entry with the first 8 bytes of the key,
// so that a search in byte order compares most keys without reading the
// item.  The table follows every change of the image (entries move with
// their slots, inline data offsets are corrected); an item written again
// by a sorted insert or moved by a split keeps its decoded form.
//
// Interface (pbl_internal.h): the header codec, the free image, the load
// check, the table moves pblBlockMoveItems and pblItemMoveDecoded, and the
// item operations pblBufToCachedItem, pblItemDecodeNext (which decodes
// for a walk in item order and keeps nothing), pblItemToBuf, pblItemAppend,
// pblItemFind, pblItemAdd, pblItemInsert, pblItemDelete, pblItemRemove.
// magic (exported) points to the format text.
// Diagnostics: damage found while decoding is 1004; no room 1031; a change
// to a block that is not private 1030; no matching item 1003.

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "pbl/pbl_internal.h"

namespace {
char kFormatText[] = "1.00 Dovek's B Tree";
}  // namespace

char *magic = kFormatText;

namespace vorl::pbl {

namespace {

// The empty key, for items and previous keys that have none.
const unsigned char kEmptyKey[1] = {0};

constexpr int kSlotBase = PBLDATASIZE - 2;  // byte of slot 0

// What a search reads of a block lies in its first cache line.
static_assert(offsetof(pblBlock, parentIndex) + sizeof(int32_t) <= 64);

int slotGet(const pblBlock *b, int i) { return pblSlotOffset(b, i); }
void slotSet(pblBlock *b, int i, int offset) { pbl_ShortToBuf(b->data + kSlotBase - 2 * i, uint32_t(offset)); }

const unsigned char *keyOf(const pblCachedItem *ci) { return ci->key != nullptr ? ci->key : kEmptyKey; }

// The first 8 bytes of a key as a big-endian number, padded with zero
// bytes: where two heads differ they order the keys as pbl_memcmp does.
uint64_t keyHead(const unsigned char *key, size_t keylen) {
    uint64_t v = 0;
    __builtin_memcpy(&v, key, keylen < 8 ? keylen : 8);
    return __builtin_bswap64(v);
}

// The decoded item i, or none.
pblCachedItem *decodedAt(const pblBlock *b, int i) {
    return i >= 0 && i < int(b->itemsCapacity) ? b->items[i].item : nullptr;
}

// Grows the table of decoded items to at least need entries (at most
// PBLMAXITEMS + 1; the new entries empty): first the record's own entries,
// then an allocation.  1001 when out of memory.
bool reserveItems(pblBlock *b, int need) {
    int capacity = int(b->itemsCapacity);
    if (need <= capacity) return true;
    if (b->items == nullptr && need <= PBLINLINEITEMS) {
        memset(b->inlineItems, 0, sizeof b->inlineItems);
        b->items = b->inlineItems;
        b->itemsCapacity = PBLINLINEITEMS;
        return true;
    }
    int grown = std::max({need, int(b->nentries) + 1, 2 * capacity, 2 * PBLINLINEITEMS});
    grown = std::min(grown, PBLMAXITEMS + 1);
    auto *table = static_cast<pblDecodedItem *>(pbl_malloc0("pblBlockItems", size_t(grown) * sizeof(pblDecodedItem)));
    if (table == nullptr) return false;
    if (capacity > 0) memcpy(table, b->items, size_t(capacity) * sizeof(pblDecodedItem));
    if (b->items != b->inlineItems) free(b->items);
    b->items = table;
    b->itemsCapacity = static_cast<uint16_t>(grown);
    return true;
}

// Rebuilds the first need bytes of item i's key into buf from its
// predecessors, stopping at the first one already decoded.
bool rebuildPrefix(const pblBlock *b, int i, int need, unsigned char *buf) {
    for (int j = i - 1; need > 0; --j) {
        if (j < 0) return false;
        const pblCachedItem *dj = decodedAt(b, j);
        if (dj != nullptr) {
            if (dj->keylen < need) return false;
            memcpy(buf, dj->key, size_t(need));
            return true;
        }
        int oj = slotGet(b, j);
        if (oj < PBLHEADERSIZE || oj + 2 >= PBLDATASIZE) return false;
        int kj = b->data[oj], cj = b->data[oj + 1];
        if (kj == 0 || kj < need) return false;
        if (cj < need) {
            int suffixAt = oj + 2 + pbl_VarBufSize(b->data + oj + 2);
            if (suffixAt + (need - cj) > PBLDATASIZE) return false;
            memcpy(buf + cj, b->data + suffixAt, size_t(need - cj));
            need = cj;
        }
    }
    return true;
}

// The highest table entry that moving the decoded items at pos and above
// one index up writes, or -1 when none moves.
int shiftTop(const pblBlock *b, int pos) {
    int top = std::min(int(b->maxCached), PBLMAXITEMS - 1);
    return b->items != nullptr && top >= pos ? top + 1 : -1;
}

// Moves slots pos and above one index up and records offset at pos; the
// decoded items move with them (the table has room for shiftTop).
void insertSlot(pblBlock *b, int pos, int offset) {
    int n = int(b->nentries);
    memmove(b->data + PBLDATASIZE - 2 * n - 2, b->data + PBLDATASIZE - 2 * n, size_t(2 * (n - pos)));
    slotSet(b, pos, offset);
    b->nentries++;
    if (shiftTop(b, pos) < 0) return;  // no decoded item at pos or above
    bool moved = false;
    for (int k = std::min(int(b->maxCached), PBLMAXITEMS - 1); k >= pos; --k) {
        if (b->items[k].item != nullptr) moved = true;
        b->items[k + 1] = b->items[k];
    }
    b->items[pos] = pblDecodedItem{};
    if (moved && b->maxCached < PBLMAXITEMS) b->maxCached++;
}

// Writes an item at the block's free offset and enters it at slot pos.
int placeItem(pblBlock *b, int pos, const pblItem *item) {
    int size = pblItemSize(b->level, item);
    if (size + 2 > pblBlockRoom(b) || int(b->nentries) >= PBLMAXITEMS) return fail(PBL_ERROR_NOFIT);
    if (int top = shiftTop(b, pos); top >= 0 && !reserveItems(b, top + 1)) return -1;
    int at = b->free;
    pblItemToBuf(b, at, item);
    insertSlot(b, pos, at);
    b->free += size;
    return pos;
}

// A decoded item's copy that survives the deletion of the item: its key
// and its inline data saved, the item itself ready to be written again.
struct SavedItem {
    unsigned char key[PBLKEYLENGTH + 1];
    unsigned char data[PBLDATALENGTH];
    pblItem item{};

    SavedItem(const pblBlock *b, const pblCachedItem *ci, int common) {
        memcpy(key, keyOf(ci), ci->keylen);
        item.level = b->level;
        item.keylen = ci->keylen;
        item.key = key;
        item.common = common;
        item.datalen = ci->datalen;
        item.datablock = ci->datablock;
        item.dataoffset = ci->dataoffset;
        if (b->level == 0 && ci->datalen > 0 && ci->datalen <= PBLDATALENGTH) {
            memcpy(data, b->data + ci->dataoffset, size_t(ci->datalen));
            item.data = data;
        }
    }
};

// Size of a decoded item's encoding with another common value.
int cachedSize(const pblBlock *b, const pblCachedItem *ci, int common) {
    pblItem it{};
    it.keylen = ci->keylen;
    it.common = common;
    it.datalen = ci->datalen;
    it.datablock = ci->datablock;
    it.dataoffset = ci->dataoffset;
    return pblItemSize(b->level, &it);
}

// The common prefix length of two decoded keys, 0 when either is empty.
int commonOf(const pblCachedItem *a, const unsigned char *key, int keylen) {
    if (a->keylen == 0 || keylen == 0) return 0;
    return int(pbl_memcmplen(a->key, a->keylen, key, size_t(keylen)));
}

// pblItemDelete; with keep, the decoded item i is handed to the caller
// instead of being freed.
int deleteItem(pblBlock *b, int i, pblCachedItem **keep) {
    int n = int(b->nentries);
    if (i < 0 || i >= n) return fail(PBL_ERROR_BAD_FILE);
    pblCachedItem *ci = pblBufToCachedItem(b, i);
    if (ci == nullptr) return -1;
    int s = cachedSize(b, ci, ci->common);
    int p = slotGet(b, i);
    int moved = b->free - s - p;
    if (moved < 0) return fail(PBL_ERROR_BAD_FILE);
    memmove(b->data + p, b->data + p + s, size_t(moved));
    for (int k = 0; k < n; ++k)
        if (slotGet(b, k) > p) slotSet(b, k, slotGet(b, k) - s);
    memset(b->data + b->free - s, 0, size_t(s));
    b->free -= s;
    memmove(b->data + PBLDATASIZE - 2 * n + 2, b->data + PBLDATASIZE - 2 * n, size_t(2 * (n - 1 - i)));
    memset(b->data + PBLDATASIZE - 2 * n, 0, 2);
    b->nentries--;
    // Item i is decoded, so the table holds every entry up to maxCached.
    if (keep != nullptr)
        *keep = b->items[i].item;
    else
        free(b->items[i].item);
    int top = std::min(int(b->maxCached), PBLMAXITEMS);
    for (int k = i; k < top; ++k) b->items[k] = b->items[k + 1];
    if (top >= i) b->items[top] = pblDecodedItem{};
    if (b->level == 0 && moved > 0) {
        for (int k = 0; k <= top; ++k) {
            pblCachedItem *it = b->items[k].item;
            if (it != nullptr && it->datalen > 0 && it->datalen <= PBLDATALENGTH && it->dataoffset >= p)
                it->dataoffset -= s;
        }
    }
    b->dirty = 1;
    return 0;
}

// Deletes item pos and writes it again, at the same index, with a new
// common value.  Its decoded form stays: only its common value and the
// place of its inline data change.
int reencode(pblBlock *b, int pos, int common) {
    pblCachedItem *ci = pblBufToCachedItem(b, pos);
    if (ci == nullptr) return -1;
    SavedItem saved(b, ci, common);
    uint64_t head = b->items[pos].head;
    if (deleteItem(b, pos, &ci) < 0) return -1;
    int at = b->free;
    if (placeItem(b, pos, &saved.item) < 0) {
        free(ci);
        return -1;
    }
    ci->common = static_cast<uint8_t>(common);
    if (b->level == 0 && ci->datalen > 0 && ci->datalen <= PBLDATALENGTH)
        ci->dataoffset = at + pblItemSize(b->level, &saved.item) - ci->datalen;
    b->items[pos] = {ci, head};  // the table held item pos before
    if (uint32_t(pos) > b->maxCached) b->maxCached = uint32_t(pos);
    return pos;
}

}  // namespace

void pblBlockHeaderDecode(pblBlock *b) {
    b->level = b->data[0];
    b->nblock = pbl_BufToLong(b->data + 1);
    b->pblock = pbl_BufToLong(b->data + 5);
    b->nentries = pbl_BufToShort(b->data + 9);
    b->free = int32_t(pbl_BufToShort(b->data + 11));
}

void pblBlockHeaderEncode(pblBlock *b) {
    b->data[0] = static_cast<unsigned char>(b->level);
    pbl_LongToBuf(b->data + 1, b->nblock);
    pbl_LongToBuf(b->data + 5, b->pblock);
    pbl_ShortToBuf(b->data + 9, b->nentries);
    pbl_ShortToBuf(b->data + 11, uint32_t(b->free));
}

void pblBlockFreeImage(unsigned char *image, uint32_t nblock, uint32_t pblock) {
    memset(image, 0, PBLDATASIZE);
    image[0] = PBL_LEVEL_FREE;
    pbl_LongToBuf(image + 1, nblock);
    pbl_LongToBuf(image + 5, pblock);
    pbl_ShortToBuf(image + 11, PBLHEADERSIZE);
}

int pblBlockCheck(const pblBlock *b) {
    if (b->level == PBL_LEVEL_FREE) return 0;
    if (b->level == PBL_LEVEL_DATA)
        return b->free >= PBLHEADERSIZE && b->free <= PBLDATASIZE ? 0 : fail(PBL_ERROR_BAD_FILE);
    int n = int(b->nentries);
    bool leaf = b->level == 0;
    if (n > PBLMAXITEMS || b->free < PBLHEADERSIZE || b->free > PBLDATASIZE - 2 * n)
        return fail(PBL_ERROR_BAD_FILE);
    if (!leaf && n == 0) return fail(PBL_ERROR_BAD_FILE);
    std::pair<int, int> extent[PBLMAXITEMS];
    int prevKeylen = 0;
    for (int i = 0; i < n; ++i) {
        RawItem r;
        int off = slotGet(b, i);
        if (!parseItem(b->data, off, b->free, leaf, &r)) return fail(PBL_ERROR_BAD_FILE);
        bool badPrefix = r.common > r.keylen || r.common > prevKeylen || (i == 0 && r.common != 0);
        bool badData = leaf && r.datalen > PBLDATALENGTH &&
                       (r.datalen > INT32_MAX || r.datablock == 0 || r.datablock > INT32_MAX ||
                        r.dataoffset < PBLHEADERSIZE || r.dataoffset >= PBLDATASIZE);
        bool badChild = !leaf && (r.datablock == 0 || r.datablock > INT32_MAX || (i == 0 && r.keylen != 0));
        if (badPrefix || badData || badChild) return fail(PBL_ERROR_BAD_FILE);
        prevKeylen = r.keylen;
        extent[i] = {off, r.size};
    }
    std::sort(extent, extent + n);
    for (int i = 1; i < n; ++i)
        if (extent[i - 1].first + extent[i - 1].second > extent[i].first) return fail(PBL_ERROR_BAD_FILE);
    return 0;
}

void pblItemMoveDecoded(pblBlock *to, pblBlock *from, int i) {
    pblCachedItem *ci = decodedAt(from, i);
    int last = int(to->nentries) - 1, code = pbl_errno;
    if (ci == nullptr || last < 0 || !reserveItems(to, last + 1)) {
        pbl_errno = code;  // it is decoded again when needed
        return;
    }
    int at = slotGet(to, last);
    ci->common = to->data[at + 1];
    if (to->level == 0 && ci->datalen > 0 && ci->datalen <= PBLDATALENGTH)
        ci->dataoffset = at + cachedSize(to, ci, ci->common) - ci->datalen;
    to->items[last] = {ci, from->items[i].head};
    from->items[i] = pblDecodedItem{};
    if (uint32_t(last) > to->maxCached) to->maxCached = uint32_t(last);
}

void pblBlockMoveItems(pblBlock *to, pblBlock *from) {
    pblBlockReleaseItems(to);
    if (from->items == from->inlineItems) {
        memcpy(to->inlineItems, from->inlineItems, sizeof to->inlineItems);
        to->items = to->inlineItems;
    } else {
        to->items = from->items;
    }
    to->itemsCapacity = from->itemsCapacity;
    to->maxCached = from->maxCached;
    from->items = nullptr;
    from->itemsCapacity = 0;
    from->maxCached = 0;
}

void pblBlockReleaseItems(pblBlock *b) {
    for (int k = 0; k <= int(b->maxCached) && k < int(b->itemsCapacity); ++k) free(b->items[k].item);
    if (b->items != b->inlineItems) free(b->items);
    b->items = nullptr;
    b->itemsCapacity = 0;
    b->maxCached = 0;
}

int pblItemSize(uint32_t level, const pblItem *item) {
    int size = 2 + std::max(item->keylen - item->common, 0);
    if (level != 0) return size + pbl_LongSize(uint32_t(item->datablock));
    size += pbl_LongSize(uint32_t(item->datalen));
    if (item->datalen > PBLDATALENGTH)
        return size + pbl_LongSize(uint32_t(item->datablock)) + pbl_LongSize(uint32_t(item->dataoffset));
    return size + std::max(item->datalen, 0);
}

pblCachedItem *pblBufToCachedItem(pblBlock *b, int i) {
    if (i < 0 || i > PBLMAXITEMS || i >= int(b->nentries)) {
        pbl_errno = PBL_ERROR_BAD_FILE;
        return nullptr;
    }
    if (pblCachedItem *ci = decodedAt(b, i); ci != nullptr) return ci;
    RawItem r;
    int off = slotGet(b, i);
    bool ok = off < PBLDATASIZE && parseItem(b->data, off, PBLDATASIZE, b->level == 0, &r) &&
              r.common <= r.keylen && r.datalen <= INT32_MAX && r.datablock <= INT32_MAX &&
              r.dataoffset <= INT32_MAX;
    unsigned char key[PBLKEYLENGTH + 1];
    if (ok && r.keylen > 0) {
        memcpy(key + r.common, b->data + r.suffixAt, size_t(r.suffixLen));
        ok = rebuildPrefix(b, i, r.common, key);
    }
    if (!ok) {
        pbl_errno = PBL_ERROR_BAD_FILE;
        return nullptr;
    }
    if (!reserveItems(b, i + 1)) return nullptr;
    auto *ci = static_cast<pblCachedItem *>(pbl_malloc("pblBufToCachedItem", sizeof(pblCachedItem) + size_t(r.keylen)));
    if (ci == nullptr) return nullptr;
    ci->key = r.keylen > 0 ? reinterpret_cast<unsigned char *>(ci + 1) : nullptr;
    if (r.keylen > 0) memcpy(ci->key, key, size_t(r.keylen));
    ci->keylen = static_cast<uint8_t>(r.keylen);
    ci->common = static_cast<uint8_t>(r.common);
    ci->datalen = int32_t(r.datalen);
    ci->datablock = int32_t(r.datablock);
    ci->dataoffset = r.datalen > PBLDATALENGTH ? int32_t(r.dataoffset) : r.datalen > 0 ? r.dataAt : 0;
    b->items[i] = {ci, keyHead(key, size_t(r.keylen))};
    if (uint32_t(i) > b->maxCached) b->maxCached = uint32_t(i);
    return ci;
}

int pblItemDecodeNext(const pblBlock *b, int i, unsigned char *key, int prevlen, pblCachedItem *out) {
    if (i < 0 || i >= int(b->nentries)) return fail(PBL_ERROR_BAD_FILE);
    if (const pblCachedItem *ci = decodedAt(b, i); ci != nullptr) {
        if (ci->keylen > 0) memcpy(key, ci->key, ci->keylen);
        *out = *ci;
        out->key = key;
        return 0;
    }
    return pblItemParseNext(b, i, key, prevlen, out);
}

int pblItemToBuf(pblBlock *b, int offset, const pblItem *item) {
    if (offset < PBLHEADERSIZE || offset + pblItemSize(b->level, item) > PBLDATASIZE)
        return fail(PBL_ERROR_PROGRAM);
    unsigned char *p = b->data + offset;
    *p++ = static_cast<unsigned char>(item->keylen);
    *p++ = static_cast<unsigned char>(item->common);
    p += pbl_LongToVarBuf(p, uint32_t(b->level != 0 ? item->datablock : item->datalen));
    int suffix = item->keylen - item->common;
    if (suffix > 0) {
        if (p != item->key + item->common) memmove(p, item->key + item->common, size_t(suffix));
        p += suffix;
    }
    if (b->level == 0) {
        if (item->datalen > PBLDATALENGTH) {
            p += pbl_LongToVarBuf(p, uint32_t(item->datablock));
            p += pbl_LongToVarBuf(p, uint32_t(item->dataoffset));
        } else if (item->datalen > 0 && p != item->data) {
            memmove(p, item->data, size_t(item->datalen));
        }
    }
    b->dirty = 1;
    return 0;
}

int pblItemAppend(pblBlock *b, const unsigned char *prevkey, int prevkeylen, pblItem *item) {
    if (!b->writeable) return fail(PBL_ERROR_PROGRAM);
    if (prevkey == nullptr && b->nentries > 0) return fail(PBL_ERROR_PROGRAM);
    item->common = 0;
    if (prevkey != nullptr && prevkeylen > 0 && item->keylen > 0)
        item->common = int(pbl_memcmplen(prevkey, size_t(prevkeylen), item->key, size_t(item->keylen)));
    return placeItem(b, int(b->nentries), item);
}

int pblItemFind(const pblKeyFile *kf, pblBlock *b, const pblItem *item, int mode) {
    if (b->nentries == 0) return fail(PBL_ERROR_NOT_FOUND);
    pblCompareFunction compare = kf != nullptr && kf->compare != nullptr ? kf->compare : pbl_memcmp;
    bool byteOrder = compare == pbl_memcmp;  // only the sign is used below
    const unsigned char *key = item->keylen > 0 ? item->key : kEmptyKey;
    uint64_t head = keyHead(key, size_t(item->keylen));
    int left = 0, right = int(b->nentries) - 1, found = -1;
    while (left <= right) {
        int mid = (left + right) / 2;
        pblCachedItem *ci = decodedAt(b, mid);
        if (ci == nullptr && (ci = pblBufToCachedItem(b, mid)) == nullptr) return -1;
        // In byte order the heads decide wherever they differ, without a
        // look at the item itself.
        uint64_t h = byteOrder ? b->items[mid].head : 0;
        int c = !byteOrder ? compare(keyOf(ci), ci->keylen, key, size_t(item->keylen))
                : h != head ? (h < head ? -1 : 1)
                            : pblKeyOrder(keyOf(ci), ci->keylen, key, size_t(item->keylen));
        bool goRight;  // continue in the upper half
        switch (mode) {
            case kFindEqual:
                if (c == 0) return mid;
                goRight = c < 0;
                break;
            case kFindFirstEqual:
                if (c == 0) found = mid;
                goRight = c < 0;
                break;
            case kFindLastEqual:
                if (c == 0) found = mid;
                goRight = c <= 0;
                break;
            case kFindFirstGreater:
                if (c > 0) found = mid;
                goRight = c <= 0;
                break;
            case kFindLastSmaller:
                if (c < 0) found = mid;
                goRight = c < 0;
                break;
            case kFindLastNotGreater:
                if (c <= 0) found = mid;
                goRight = c <= 0;
                break;
            default:
                return fail(PBL_ERROR_PARAM_MODE);
        }
        if (goRight)
            left = mid + 1;
        else
            right = mid - 1;
    }
    return found >= 0 ? found : fail(PBL_ERROR_NOT_FOUND);
}

int pblItemAdd(const pblKeyFile *kf, pblBlock *b, pblItem *item) {
    if (!b->writeable) return fail(PBL_ERROR_PROGRAM);
    if (b->nentries == 0) return pblItemAppend(b, nullptr, 0, item);
    int pos = pblItemFind(kf, b, item, kFindFirstGreater);
    if (pos < 0) {
        if (pbl_errno != PBL_ERROR_NOT_FOUND) return -1;
        pbl_errno = 0;
        pos = int(b->nentries);
    }
    return pblItemInsert(b, pos, item);
}

int pblItemInsert(pblBlock *b, int pos, pblItem *item) {
    if (!b->writeable) return fail(PBL_ERROR_PROGRAM);
    if (pos < 0 || pos > int(b->nentries)) return fail(PBL_ERROR_PROGRAM);
    if (pos == int(b->nentries)) {
        if (pos == 0) return pblItemAppend(b, nullptr, 0, item);
        pblCachedItem *last = pblBufToCachedItem(b, pos - 1);
        if (last == nullptr) return -1;
        return pblItemAppend(b, keyOf(last), last->keylen, item);
    }
    item->common = 0;
    if (pos > 0) {
        pblCachedItem *prev = pblBufToCachedItem(b, pos - 1);
        if (prev == nullptr) return -1;
        item->common = commonOf(prev, item->key, item->keylen);
    }
    pblCachedItem *follow = pblBufToCachedItem(b, pos);
    if (follow == nullptr) return -1;
    // The following item is compressed against the new key from now on.
    // Under a comparison that does not order by bytes it can grow, so the
    // room check covers its growth too and a full block stays unchanged.
    int followCommon = commonOf(follow, item->key, item->keylen);
    int growth = cachedSize(b, follow, followCommon) - cachedSize(b, follow, follow->common);
    if (pblItemSize(b->level, item) + 2 + std::max(growth, 0) > pblBlockRoom(b) ||
        int(b->nentries) >= PBLMAXITEMS)
        return fail(PBL_ERROR_NOFIT);
    if (followCommon != follow->common && reencode(b, pos, followCommon) < 0) return -1;
    return placeItem(b, pos, item);
}

int pblItemDelete(pblBlock *b, int i) { return deleteItem(b, i, nullptr); }

int pblItemRemove(pblBlock *b, int i) {
    if (!b->writeable) return fail(PBL_ERROR_PROGRAM);
    int n = int(b->nentries);
    if (i < 0 || i >= n) return fail(PBL_ERROR_BAD_FILE);
    if (i == n - 1) return pblItemDelete(b, i);
    pblCachedItem *next = pblBufToCachedItem(b, i + 1);
    if (next == nullptr) return -1;
    int common = 0;
    if (i > 0) {
        pblCachedItem *prev = pblBufToCachedItem(b, i - 1);
        if (prev == nullptr) return -1;
        common = commonOf(prev, keyOf(next), next->keylen);
    }
    if (common == next->common) return pblItemDelete(b, i);
    // The common prefix of items i - 1 and i + 1 is at least the smaller of
    // their common prefixes with item i, so the room freed by item i always
    // covers the growth of item i + 1.
    SavedItem saved(b, next, common);
    if (pblItemDelete(b, i + 1) < 0 || pblItemDelete(b, i) < 0) return -1;
    return placeItem(b, i, &saved.item) < 0 ? -1 : 0;
}

}  // namespace vorl::pbl
