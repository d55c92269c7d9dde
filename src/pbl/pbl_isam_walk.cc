// pbl_isam_walk.cc - the records under one key prefix of an index, read in
// one pass over each key file.
//
// First the index: from the entry pblIsamFind finds for the prefix (the
// first key not below it), its leaves are read item by item along their
// sibling links while the keys begin with the prefix, and each entry's
// reference key gives its record's main key.  Then the main file: the
// records are visited in main-key order, which is the main file's key
// order, so a cursor only moves forward: the next record is mostly the
// item under the cursor or a little further in the same leaf, a record a
// leaf or two on is reached along the links, and only a record further
// away is searched from the root.  Each record's data is its data entries
// after its main entry, as pblIsamReadData reads them.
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
    int64_t budget;  // leaf visits left before the level counts as damaged
    pblBlock *b = nullptr;
    int i = 0;
    pblCachedItem cur{};  // the item at i once load() succeeded
    unsigned char key[PBLKEYLENGTH + 1];
    int32_t keyBlock = -1;  // where the item in key came from
    int keyIndex = -1;

    pblBlock *scratch;  // a leaf read past the cache
    long expected;      // blocks the whole walk expects to read
    long leaves = 1;    // leaves this cursor reached

    LeafCursor(pblKeyFile *file, long blocks)
        : kf(file), scratch(static_cast<pblBlock *>(pbl_malloc0("pblIsamWalkPrefix", sizeof(pblBlock)))),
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
            if (s == nullptr || s->level != 0 || s->pblock != from) {
                if (s != nullptr || budget < 0) pbl_errno = PBL_ERROR_BAD_FILE;
                return false;
            }
            b = s;
            i = 0;
            ++leaves;
        }
        if (keyBlock == b->blockno && keyIndex == i) return true;
        bool follows = i == 0 || (keyBlock == b->blockno && keyIndex == i - 1);
        if (follows) {
            if (pblItemDecodeNext(b, i, key, i > 0 ? cur.keylen : 0, &cur) < 0) return false;
        } else {
            const pblCachedItem *ci = pblBufToCachedItem(b, i);
            if (ci == nullptr || pblItemDecodeNext(b, i, key, 0, &cur) < 0) return false;
        }
        keyBlock = b->blockno;
        keyIndex = i;
        return true;
    }
};

// Collects the index entries under the prefix: 0 at their end, -1 when a
// leaf or an entry is damaged (the entries before it collected).
int collectKeys(LeafCursor &c, const unsigned char *prefix, int prefixlen, int minkeylen, WalkResult *out) {
    if (!c.atCurrent()) return -1;
    for (;; ++c.i) {
        if (!c.load()) return pbl_errno != 0 ? -1 : 0;
        const pblCachedItem *ci = &c.cur;
        if (ci->keylen == 0 || ci->keylen < prefixlen || memcmp(ci->key, prefix, size_t(prefixlen)) != 0) return 0;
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

// The main file's cursor over records in ascending main-key order.
class MainReader {
  public:
    MainReader(pblKeyFile *kf, long room, long blocks) : c_(kf, blocks), room_(room) {}

    // Reads the data of record k into data; false with pbl_errno when the
    // record is not found or cannot be read.
    bool read(const MainKey &k, std::string *data, uint32_t *len) {
        unsigned char want[kLongMainKey + 2];
        int wantlen = dataKey(k, want);
        if (!seek(want, wantlen - 1)) return false;
        size_t start = data->size();
        long copied = 0;
        for (++c_.i; copied < room_; ++c_.i) {
            if (!c_.load()) {
                if (pbl_errno != 0) return drop();
                break;
            }
            const pblCachedItem *ci = &c_.cur;
            if (ci->keylen != wantlen || memcmp(ci->key, want, size_t(wantlen)) != 0) break;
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

// A record's place in main-key order.
struct Order {
    uint64_t main;
    uint32_t record;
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
    for (size_t r = 0; r < order.size(); ++r) order[r] = {out->records[r].main, uint32_t(r)};
    sortByMain(order);
    const int64_t mainBlocks = pbf_nblocks(int(f->mainFile->slot));
    const long expected =
        indexLeaves + long(std::min<int64_t>(int64_t(order.size()), std::max<int64_t>(mainBlocks, 0)));
    MainReader reader(f->mainFile, dataroom, expected);
    size_t stop = out->records.size();
    int code = 0;
    for (const auto &[main, r] : order) {
        if (r >= stop) continue;
        WalkRecord &rec = out->records[r];
        rec.dataAt = uint32_t(out->data.size());
        if (!reader.read(mainOf(main), &out->data, &rec.dataLen)) {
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
