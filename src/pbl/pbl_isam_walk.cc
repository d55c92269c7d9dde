// pbl_isam_walk.cc - the records under one key prefix of an index, read in
// one pass over each key file.
//
// First the index: from the entry pblIsamFind finds for the prefix (the
// first key not below it), its leaves are read item by item along their
// sibling links while the keys begin with the prefix, and each entry's
// reference key gives its record's main key.  Then the main file: the
// records are visited in main-key order, which is the main file's key
// order.  A record is mostly the item under the cursor when the walk
// reads most records.  Otherwise one pass over the level above the leaves
// has named each record's leaf (the records meet its separators in the
// same order), so that no record is searched from the root; in its leaf
// the record's main entry is looked for where its number falls between
// the separators around the leaf (main keys are handed out one after the other, so they mostly lie
// evenly), comparing the heads that the block's table keeps, and from
// there outwards.  Where that fails (a damaged or changed level), the
// cursor goes on from where it stands: a record a leaf or two on is
// reached along the links, one further away is searched from the root.
// Each record's data is its data entries after its main entry, as
// pblIsamReadData reads them.
//
// Leaves are decoded item by item from the item before, without the block
// cache's per-item table.  A walk that fits into the block cache keeps its
// blocks there; a longer one leaves the cache as it is and reads the
// leaves it lacks into a buffer of its own (pblBlockGetOnce), since each
// block it entered would push out one that its next pass needs.
//
// Interface: pblIsamWalkPrefix (pbl_isam_walk.h).
// Diagnostics: 1010 a duplicate index or one with its own comparison; 1004
// an entry that does not lead to a record, or a damaged leaf; 1001 out of
// memory; codes of the key-file library.

#include "pbl/pbl_isam_walk.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <new>

#include "pbl/pbl_internal.h"
#include "pbl/pbl_isam_internal.h"

namespace vorl::pbl::isam {

namespace {

const unsigned char kNoKey[1] = {0};

// Leaves of the main file tried along the links before a search from the
// root: a search reads about as many blocks.
constexpr int kLinkHops = 2;

uint64_t mainNumber(const MainKey &k) { return (uint64_t(k.high) << 32) | k.low; }
MainKey mainOf(uint64_t n) { return MainKey{uint32_t(n >> 32), uint32_t(n)}; }

const unsigned char *keyOf(const pblCachedItem *ci) { return ci->key != nullptr ? ci->key : kNoKey; }

// A position on the leaf level of a key file, moving forward in key order.
// The item under it is decoded into the cursor itself, from the key of the
// item before it when that one was the last decoded, so that walking a
// leaf neither searches nor allocates.
struct LeafCursor {
    pblKeyFile *kf;
    uint32_t level;  // of the blocks it walks, 0 for the leaves
    int64_t budget;  // leaf visits left before the level counts as damaged
    pblBlock *b = nullptr;
    int i = 0;
    pblCachedItem cur{};  // the item at i once load() succeeded
    unsigned char key[PBLKEYLENGTH + 1];
    int32_t keyBlock = -1;  // where the item in key came from
    int keyIndex = -1;
    bool keyOnly = false;   // cur holds that item's key alone

    pblBlock *scratch;  // a leaf read past the cache
    long expected;      // blocks the whole walk expects to read
    long leaves = 1;    // leaves this cursor reached

    LeafCursor(pblKeyFile *file, long blocks, uint32_t onLevel = 0)
        : kf(file), level(onLevel), scratch(static_cast<pblBlock *>(pbl_malloc0("pblIsamWalkPrefix", sizeof(pblBlock)))),
          expected(blocks) {
        if (scratch == nullptr) throw std::bad_alloc();
        int64_t n = pbf_nblocks(int(file->slot));
        budget = n > 0 ? n + 1 : INT32_MAX;
        pbl_errno = 0;
    }
    ~LeafCursor() {
        pblBlockReleaseItems(scratch);
        free(scratch);
    }
    LeafCursor(const LeafCursor &) = delete;
    LeafCursor &operator=(const LeafCursor &) = delete;

    // Starts at the key file's current record.
    bool atCurrent() {
        b = pblTreeBlockGet(kf, kf->curBlock, 0);
        i = kf->curIndex;
        return b != nullptr;
    }

    // Moves onto the first item at or after the position, along the
    // sibling links (each must link back), and decodes it; false at the end
    // of the level (pbl_errno 0) or on damage (pbl_errno set).
    bool load() {
        while (i >= int(b->nentries)) {
            if (b->nblock == 0 || b->blockno == 0) return false;
            uint32_t from = uint32_t(b->blockno);
            pblBlock *s = --budget >= 0 ? pblBlockGetOnce(kf, int32_t(b->nblock), scratch, expected) : nullptr;
            if (s == nullptr || s->level != level || s->pblock != from) {
                if (s != nullptr || budget < 0) pbl_errno = PBL_ERROR_BAD_FILE;
                return false;
            }
            b = s;
            i = 0;
            ++leaves;
        }
        if (keyBlock == b->blockno && keyIndex == i && !keyOnly) return true;
        bool follows = i == 0 || (keyBlock == b->blockno && keyIndex == i - 1);
        if (follows) {
            if (pblItemParseNext(b, i, key, i > 0 ? cur.keylen : 0, &cur) < 0) return false;
        } else {
            const pblCachedItem *ci = pblBufToCachedItem(b, i);
            if (ci == nullptr || pblItemDecodeNext(b, i, key, 0, &cur) < 0) return false;
        }
        keyBlock = b->blockno;
        keyIndex = i;
        keyOnly = false;
        return true;
    }

    // Whether the item at the position is known, by the head of its key in
    // the block's table, not to begin with the 8 bytes of head (false when
    // that is not known without decoding it).
    bool headDiffers(uint64_t head) const {
        return i < int(b->nentries) && i < int(b->itemsCapacity) && b->items[i].item != nullptr &&
               b->items[i].head != head;
    }

    // Takes item at of block on as the last decoded, its key being text (the
    // item's other fields are decoded when it is loaded).
    void decodedAs(pblBlock *on, int at, const unsigned char *text, int len) {
        b = on;
        i = at;
        memcpy(key, text, size_t(len));
        cur.key = key;
        cur.keylen = static_cast<uint8_t>(len);
        keyBlock = on->blockno;
        keyIndex = at;
        keyOnly = true;
    }
};

// The first 8 bytes of a key as a big-endian number, padded with zero
// bytes, as the block's table keeps them.
uint64_t headOf(const unsigned char *key, int len) {
    uint64_t h = 0;
    if (len >= 8) {
        __builtin_memcpy(&h, key, 8);
        return __builtin_bswap64(h);
    }
    for (int k = 0; k < len; ++k) h |= uint64_t(key[k]) << (56 - 8 * k);
    return h;
}

// Collects the index entries under the prefix: 0 at their end, -1 when a
// leaf or an entry is damaged (the entries before it collected).
int collectKeys(LeafCursor &c, const unsigned char *prefix, int prefixlen, int minkeylen, WalkResult *out) {
    if (!c.atCurrent()) return -1;
    for (;; ++c.i) {
        if (!c.load()) return pbl_errno != 0 ? -1 : 0;
        const pblCachedItem *ci = &c.cur;
        if (ci->keylen == 0 || ci->keylen < prefixlen ||
            pblKeyOrder(ci->key, size_t(prefixlen), prefix, size_t(prefixlen)) != 0)
            return 0;
        if (ci->keylen < minkeylen) continue;
        MainKey k;
        int reflen = 0;
        if (ci->datalen < 2 || ci->datalen > kMaxKey ||
            refKeyDecode(c.b->data + ci->dataoffset, int(ci->datalen), &k, &reflen) < 0 || reflen != ci->datalen)
            return fail(PBL_ERROR_BAD_FILE);
        out->records.push_back({mainNumber(k), uint32_t(out->keys.size()), ci->keylen, 0, 0});
        out->keys.append(reinterpret_cast<const char *>(ci->key), ci->keylen);
    }
}

// A record's place in main-key order, and which of the leaves named
// (Leaf) the parents of the leaves lead its main entry to (-1: none known).
struct Order {
    uint64_t main;
    uint32_t record;
    int32_t leaf;
};

// A leaf the parents name, and the short main keys they give as its first
// and the next leaf's first, when they are known (from < to; else both 0).
struct Leaf {
    int32_t block;
    uint32_t from, to;
};

// The number that a short main key's text (eight lower-case hexadecimal
// digits) stands for, from the head of an item's key; false for any other
// head.
constexpr auto kHexDigits = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xFF);
    for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = uint8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[size_t(c)] = uint8_t(c - 'a' + 10);
    return t;
}();

bool hexHead(uint64_t head, uint32_t *value) {
    uint32_t v = 0;
    unsigned bad = 0;
    for (int shift = 56; shift >= 0; shift -= 8) {
        unsigned d = kHexDigits[(head >> shift) & 0xFF];
        bad |= d;
        v = v << 4 | (d & 0xF);
    }
    if (bad > 15) return false;
    *value = v;
    return true;
}

// Finds an entry in a leaf through the block's table of decoded items,
// whose heads order most keys without a look at the items.
class LeafSearch {
  public:
    LeafSearch(pblBlock *b, const unsigned char *key, int len) : b_(b), key_(key), len_(len), head_(headOf(key, len)) {}

    // Where the key's number would lie if the leaf's main keys were spread
    // evenly over it, as main keys handed out one after the other are,
    // between the main keys from and to (from < to) that the parents give
    // for its first and the next leaf's first item; the middle when the
    // key is no short main key (number -1) or lies outside them.
    static int guess(int n, int64_t number, uint32_t from, uint32_t to) {
        if (number < int64_t(from) || number >= int64_t(to)) return n / 2;
        return int(uint64_t(number - from) * uint64_t(n) / (to - from));
    }

    // The first item not below the key (nentries when there is none),
    // searched from item g outwards; -1 when an item does not decode.  The
    // key must occur at most once in the leaf, as a main key does.
    int lowerBound(int64_t number, int g) {
        const int n = int(b_->nentries);
        if (n == 0) return 0;
        g = std::clamp(g, 0, n - 1);
        int first = 0, last = n - 1;
        uint32_t lo = 0, hi = 0;
        if (g == n / 2 && number >= 0 && (hexAt(first, &lo) || (++first < last && hexAt(first, &lo))) &&
            first < last && hexAt(last, &hi) && lo < hi && number >= lo && number <= hi)
            g = first + int(uint64_t(number - lo) * uint64_t(last - first) / (hi - lo));
        if (failed_) return -1;
        int below, notBelow;  // order(below) < 0 (or -1), order(notBelow) >= 0 (or n)
        const int at = order(g);
        if (at == 0) return failed_ ? -1 : g;  // main keys are unique: the key itself
        if (at < 0) {
            below = g;
            notBelow = n;
            for (int step = 1; below + step < n; step *= 2) {
                if (order(below + step) >= 0) {
                    notBelow = below + step;
                    break;
                }
                below += step;
            }
        } else {
            notBelow = g;
            below = -1;
            for (int step = 1; notBelow - step >= 0; step *= 2) {
                if (order(notBelow - step) < 0) {
                    below = notBelow - step;
                    break;
                }
                notBelow -= step;
            }
        }
        while (notBelow - below > 1) {
            int mid = below + (notBelow - below) / 2;
            if (order(mid) < 0)
                below = mid;
            else
                notBelow = mid;
        }
        return failed_ ? -1 : notBelow;
    }

    // Whether item i holds the key itself.
    bool equalAt(int i) { return i < int(b_->nentries) && order(i) == 0 && !failed_; }

  private:
    pblCachedItem *item(int i) {
        pblCachedItem *ci = i < int(b_->itemsCapacity) ? b_->items[i].item : nullptr;
        if (ci == nullptr && (ci = pblBufToCachedItem(b_, i)) == nullptr) failed_ = true;
        return ci;
    }
    // The order of item i's key against the key (0 once a decode failed).
    // Where their heads agree, a key of at most 8 bytes is a prefix of the
    // other key or the other a prefix of it, so their lengths decide.
    int order(int i) {
        pblCachedItem *ci = item(i);
        if (ci == nullptr) return 0;
        uint64_t h = b_->items[i].head;
        if (h != head_) return h < head_ ? -1 : 1;
        if (len_ <= 8) {
            int keylen = pblItemKeyLength(b_, i);
            return keylen < len_ ? -1 : keylen > len_ ? 1 : 0;
        }
        return pblKeyOrder(keyOf(ci), ci->keylen, key_, size_t(len_));
    }
    // A head of eight hexadecimal digits is a whole short main key (a
    // shorter key's head ends in zero bytes).
    bool hexAt(int i, uint32_t *value) { return item(i) != nullptr && hexHead(b_->items[i].head, value); }

    pblBlock *b_;
    const unsigned char *key_;
    int len_;
    uint64_t head_;
    bool failed_ = false;
};

// Names for each record the leaf that the parents of the leaves lead its
// main entry to: the records in main-key order meet the parents' items in
// key order, so one pass over that level serves them all.  The names only
// say where to look first; where they are wrong or missing (-1), the
// reader searches.  Reads nothing below the parents' level.
void locateLeaves(pblKeyFile *kf, std::vector<Order> &order, std::vector<Leaf> &leaves, long expected) {
    for (Order &o : order) o.leaf = -1;
    if (order.empty() || (kf->compare != nullptr && kf->compare != pbl_memcmp)) return;
    const int code = pbl_errno;
    unsigned char text[kLongMainKey + 1];
    pblItem item{};
    item.key = text;
    item.keylen = mainKeyText(mainOf(order.front().main), text);
    pblBlock *b = pblTreeBlockGet(kf, 0, -1);
    for (int depth = 0; b != nullptr && b->level > 1 && depth < 64; ++depth) {
        int at = pblItemFind(kf, b, &item, kFindLastSmaller);
        const pblCachedItem *ci = at >= 0 ? pblBufToCachedItem(b, at) : nullptr;
        b = ci != nullptr ? pblTreeBlockGet(kf, ci->datablock, int(b->level) - 1) : nullptr;
    }
    if (b != nullptr && b->level == 0) {
        leaves.push_back({b->blockno, 0, 0});  // the root is the only leaf
        for (Order &o : order) o.leaf = 0;
    } else if (b != nullptr && b->level == 1) {
        LeafCursor c(kf, expected, 1);
        c.b = b;
        c.i = std::max(pblItemFind(kf, b, &item, kFindLastSmaller), 0);
        if (c.load()) {
            int32_t child = c.cur.datablock, named = -1;
            uint32_t from = 0, to = 0;
            bool fromKnown = hexHead(headOf(keyOf(&c.cur), c.cur.keylen), &from);
            ++c.i;
            bool more = c.load(), toKnown = more && hexHead(headOf(keyOf(&c.cur), c.cur.keylen), &to);
            for (Order &o : order) {
                // A separator of eight hexadecimal digits is a short main key
                // and orders against one as its number does.
                int len = 0;
                auto below = [&] {
                    if (o.main >> 32 == 0 && toKnown) return to < uint32_t(o.main);
                    if (len == 0) len = mainKeyText(mainOf(o.main), text);
                    return pblKeyOrder(keyOf(&c.cur), c.cur.keylen, text, size_t(len)) < 0;
                };
                while (more && below()) {
                    child = c.cur.datablock;
                    named = -1;
                    from = to;
                    fromKnown = toKnown;
                    ++c.i;
                    more = c.load();
                    toKnown = more && hexHead(headOf(keyOf(&c.cur), c.cur.keylen), &to);
                }
                if (!more && pbl_errno != 0) break;  // a damaged parent: the rest is searched
                if (named < 0) {
                    const bool spread = fromKnown && toKnown && from < to;
                    named = int32_t(leaves.size());
                    leaves.push_back({child, spread ? from : 0, spread ? to : 0});
                }
                o.leaf = named;
            }
        }
    }
    pbl_errno = code;
}

// The main file's cursor over records in ascending main-key order.
class MainReader {
  public:
    MainReader(pblKeyFile *kf, long room, long blocks) : c_(kf, blocks), room_(room) {}

    // Reads the data of record k into data, looking for it first in the
    // leaf named (-1: none); false with pbl_errno when the record is not
    // found or cannot be read.
    bool read(const MainKey &k, const Leaf *at, std::string *data, uint32_t *len) {
        unsigned char want[kLongMainKey + 2];
        int wantlen = dataKey(k, want);
        if (!next(want, wantlen - 1) && !place(k, at, want, wantlen - 1) && !seek(want, wantlen - 1)) return false;
        const uint64_t head = headOf(want, wantlen);
        size_t start = data->size();
        long copied = 0;
        for (++c_.i; copied < room_; ++c_.i) {
            if (c_.headDiffers(head)) break;  // the next record's main entry
            if (!c_.load()) {
                if (pbl_errno != 0) return drop();
                break;
            }
            const pblCachedItem *ci = &c_.cur;
            if (pblKeyOrder(ci->key, ci->keylen, want, size_t(wantlen)) != 0) break;
            long amount = std::min<long>(ci->datalen, room_ - copied);
            if (amount <= 0) continue;
            if (ci->datalen <= PBLDATALENGTH) {
                data->append(reinterpret_cast<const char *>(c_.b->data + ci->dataoffset), size_t(amount));
            } else if (!readChain(data, amount)) {
                return drop();
            }
            copied += amount;
        }
        *len = uint32_t(data->size() - start);
        return true;
    }

  private:
    // Whether the item under the cursor, in the leaf it stands in, is the
    // main entry whose key is text: so it is for every record when the walk
    // reads them all.  False (pbl_errno as it was) otherwise.
    bool next(const unsigned char *text, int len) {
        if (c_.b == nullptr || c_.b->level != 0 || c_.i >= int(c_.b->nentries)) return false;
        const int code = pbl_errno;
        if (c_.load() && pblKeyOrder(keyOf(&c_.cur), c_.cur.keylen, text, size_t(len)) == 0) return true;
        pbl_errno = code;
        return false;
    }

    // Puts the cursor on the main entry whose key is text when it lies in
    // the leaf named or at the start of the next one; false (the cursor and
    // pbl_errno as they were) otherwise.
    bool place(const MainKey &k, const Leaf *at, const unsigned char *text, int len) {
        if (at == nullptr) return false;
        const int32_t leaf = at->block;
        const int code = pbl_errno;
        pblBlock *b = c_.b != nullptr && c_.b->blockno == leaf && c_.b->level == 0
                          ? c_.b
                          : pblBlockGetOnce(c_.kf, leaf, c_.scratch, c_.expected);
        const int64_t number = k.high == 0 ? int64_t(k.low) : -1;
        for (int hop = 0; b != nullptr && b->level == 0 && hop < 2; ++hop) {
            LeafSearch search(b, text, len);
            int found = search.lowerBound(number, hop == 0 ? LeafSearch::guess(int(b->nentries), number, at->from, at->to)
                                                           : int(b->nentries) / 2);
            if (found < 0) break;
            if (search.equalAt(found)) {
                c_.decodedAs(b, found, text, len);
                pbl_errno = code;
                return true;
            }
            if (found < int(b->nentries) || b->nblock == 0 || b->blockno == 0) break;
            uint32_t from = uint32_t(b->blockno);
            b = pblBlockGetOnce(c_.kf, int32_t(b->nblock), c_.scratch, c_.expected);
            if (b != nullptr && b->pblock != from) break;
        }
        // Whatever the scratch buffer held, the cursor's block may be gone.
        if (c_.b == c_.scratch) c_.b = nullptr;
        pbl_errno = code;
        return false;
    }

    // Puts the cursor on the main entry whose key is text: the item under
    // the cursor, else one further in its leaf or in one of the next.
    bool seek(const unsigned char *text, int len) {
        pblItem item{};
        item.key = const_cast<unsigned char *>(text);
        item.keylen = len;
        for (int hops = 0; c_.b != nullptr && hops <= kLinkHops; ++hops) {
            if (!c_.load()) {
                if (pbl_errno != 0) return drop();
                break;
            }
            int order = pblKeyOrder(keyOf(&c_.cur), c_.cur.keylen, text, size_t(len));
            if (order == 0) return true;
            if (order > 0) break;
            int last = pblItemFind(c_.kf, c_.b, &item, kFindLastNotGreater);
            const pblCachedItem *ci = last >= 0 ? pblBufToCachedItem(c_.b, last) : nullptr;
            if (ci == nullptr) return drop();
            if (pblKeyOrder(keyOf(ci), ci->keylen, text, size_t(len)) == 0) {
                c_.i = last;
                return c_.load() || drop();  // the items after it decode from it
            }
            if (last < int(c_.b->nentries) - 1) break;  // not in the file: the search says so
            c_.i = int(c_.b->nentries);
        }
        if (pblKfFind(c_.kf, PBL_ISAM_FIND_FIRST, text, len, nullptr, nullptr) >= 0 && c_.atCurrent()) return true;
        pbl_errno = PBL_ERROR_BAD_FILE;  // as a record missing from its own file
        return drop();
    }

    // Data of more than an item holds, in its chain of data blocks.
    bool readChain(std::string *data, long amount) {
        int32_t at = c_.b->blockno;
        c_.kf->curBlock = at;
        c_.kf->curIndex = c_.i;
        size_t start = data->size();
        data->resize(start + size_t(amount));
        if (pblKfRead(c_.kf, data->data() + start, amount) != amount) return false;
        // The chain's blocks may have pushed the leaf out of the cache.
        c_.b = pblTreeBlockGet(c_.kf, at, 0);
        return c_.b != nullptr;
    }

    bool drop() {
        if (pbl_errno == 0) pbl_errno = PBL_ERROR_BAD_FILE;
        c_.b = nullptr;
        return false;
    }

    LeafCursor c_;
    long room_;
};

// Sorts by main key, a byte at a time from the lowest (stable, so the
// order is whole), passing over the bytes in which all main keys agree:
// main keys are numbers handed out one after the other, so a few passes
// sort any number of them.
void sortByMain(std::vector<Order> &v) {
    uint64_t any = 0, all = ~uint64_t(0);
    for (const Order &o : v) {
        any |= o.main;
        all &= o.main;
    }
    std::vector<Order> next(v.size());
    for (int shift = 0; shift < 64; shift += 8) {
        if ((((any ^ all) >> shift) & 0xFF) == 0) continue;
        size_t at[257] = {};
        for (const Order &o : v) ++at[((o.main >> shift) & 0xFF) + 1];
        for (int d = 1; d <= 256; ++d) at[d] += at[d - 1];
        for (const Order &o : v) next[at[(o.main >> shift) & 0xFF]++] = o;
        v.swap(next);
    }
}

// Reads the records' data in main-key order; the records from the first one
// (in key order) that cannot be read on are dropped, with -1.  indexLeaves:
// the index leaves the walk reached; with at most a main leaf a record, the
// walk fits into the cache when the cache holds them all.
int readRecords(IsamFile *f, long dataroom, WalkResult *out, long indexLeaves) {
    std::vector<Order> order(out->records.size());
    for (size_t r = 0; r < order.size(); ++r) order[r] = {out->records[r].main, uint32_t(r), -1};
    sortByMain(order);
    const int64_t mainBlocks = pbf_nblocks(int(f->mainFile->slot));
    const long expected =
        indexLeaves + long(std::min<int64_t>(int64_t(order.size()), std::max<int64_t>(mainBlocks, 0)));
    std::vector<Leaf> leaves;
    locateLeaves(f->mainFile, order, leaves, expected);
    MainReader reader(f->mainFile, dataroom, expected);
    size_t stop = out->records.size();
    int code = 0;
    for (const Order &o : order) {
        const uint32_t r = o.record;
        if (r >= stop) continue;
        WalkRecord &rec = out->records[r];
        rec.dataAt = uint32_t(out->data.size());
        if (!reader.read(mainOf(o.main), o.leaf >= 0 ? &leaves[size_t(o.leaf)] : nullptr, &out->data, &rec.dataLen)) {
            stop = r;
            code = pbl_errno;
        }
    }
    out->records.resize(stop);
    return code != 0 ? fail(code) : 0;
}

int walk(IsamFile *f, int index, const unsigned char *prefix, int prefixlen, int minkeylen, long dataroom,
         WalkResult *out) {
    unsigned char found[PBLKEYLENGTH + 1];
    int rc = prefixlen > 0 ? pblIsamFind(&f->pub, PBL_ISAM_FIND_LAST_OR_GT, index, prefix, prefixlen, found)
                           : pblIsamGet(&f->pub, PBL_ISAM_GET_FIRST, index, found);
    if (rc < 0) {
        if (pbl_errno != PBL_ERROR_NOT_FOUND) return -1;
        pbl_errno = 0;
        return 0;  // no key begins with the prefix
    }
    LeafCursor cursor(f->indexFiles[index], LONG_MAX);  // how far it goes is not known
    int keys = collectKeys(cursor, prefix, prefixlen, minkeylen, out);
    int keyCode = pbl_errno;
    if (readRecords(f, dataroom, out, cursor.leaves) < 0) return -1;
    if (keys < 0) return fail(keyCode != 0 ? keyCode : PBL_ERROR_BAD_FILE);
    pbl_errno = 0;
    return 0;
}

}  // namespace

int pblIsamWalkPrefix(pblIsamFile_t *isamfile, int index, const void *prefix, int prefixlen, int minkeylen,
                      long dataroom, WalkResult *out) {
    out->records.clear();
    out->keys.clear();
    out->data.clear();
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr || checkIndex(f, index) < 0) return -1;
    if (f->indexDups[index] || f->indexCompare[index] != nullptr) return fail(PBL_ERROR_PARAM_INDEX);
    if (prefixlen < 0 || prefixlen > PBLKEYLENGTH || (prefix == nullptr && prefixlen > 0))
        return fail(PBL_ERROR_PARAM_KEY);
    if (dataroom < 0) return fail(PBL_ERROR_PARAM_DATALEN);
    try {
        return walk(f, index, static_cast<const unsigned char *>(prefix), prefixlen, minkeylen, dataroom, out);
    } catch (const std::bad_alloc &) {
        return fail(PBL_ERROR_OUT_OF_MEMORY);
    }
}

}  // namespace vorl::pbl::isam
