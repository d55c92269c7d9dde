// pbl_isam_keys.cc - main keys, reference keys, key lists and the order of
// duplicate indexes.
//
// Main keys number the records of an ISAM file in creation order.  A main
// key with high half H and low half L is written as 8 lower-case hex digits
// of L while H is 0, else as "g", H and L with 8 digits each (17 characters);
// so the texts sort in numeric order, and every 8-digit key before every
// "g" key.
//
// A reference key is the compact form of a main key kept in index files:
//
//   [H as a variable-length number, only when H is not 0]
//   [L as a variable-length number]
//   [one byte: (length of the H number) * 16 + length of the L number]
//
// The last byte lets a reader split the reference key off the end of a
// longer key: its low 4 bits must be 1 to 5, its high 4 bits 0 to 5, the
// numbers must fit before it and decode to exactly their stated lengths,
// and a present H must not be 0.
//
// A duplicate index stores the caller's key followed by the record's
// reference key.  Its order: the empty key first; else the caller parts in
// the index's own order (byte order when none is set), ties broken by main
// key, which is creation order.  The index's order is reached through one
// process-wide slot that every operation sets (selectIndex) before it calls
// the key file of a duplicate index.  An empty caller part is a key like any
// other (a duplicate index accepts empty keys); a key that does not decode
// sorts first and leaves 1004.
//
// Key lists: one element per index, each a length byte and that many bytes.
//
// Diagnostics: 1004 a key that is not a main or reference key; 1007 a main
// key text over 254 characters, or no main key left.

#include <string.h>

#include "pbl/pbl_isam_internal.h"

namespace vorl::pbl::isam {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The caller-key order of the duplicate index being worked on.
pblCompareFunction g_callerCompare = nullptr;

void hex8(uint32_t v, unsigned char *out) {
    for (int i = 7; i >= 0; --i, v >>= 4) out[i] = static_cast<unsigned char>(kHex[v & 0xF]);
}

bool parseHex8(const unsigned char *text, uint32_t *v) {
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = (value << 4) | uint32_t(digit);
    }
    *v = value;
    return true;
}

// The largest value a variable-length number of n bytes holds.
constexpr uint32_t kVarMax[6] = {0, 0x7F, 0x3FFF, 0x1FFFFF, 0x0FFFFFFF, 0xFFFFFFFF};

// Builds a reference key from its halves' values.
int refKeyOf(uint32_t high, uint32_t low, unsigned char *out) {
    int hl = high != 0 ? pbl_LongToVarBuf(out, high) : 0;
    int ll = pbl_LongToVarBuf(out + hl, low);
    out[hl + ll] = static_cast<unsigned char>(hl * 16 + ll);
    return hl + ll + 1;
}

// Reads a variable-length number of exactly n bytes at p.
bool varNumber(const unsigned char *p, int n, uint32_t *v) {
    // The short forms in place; the reference keys of a walk decode one a
    // record.
    if (n == 1 && p[0] < 0x80) {
        *v = p[0];
        return true;
    }
    if (n == 2 && (p[0] & 0xC0) == 0x80) {
        *v = uint32_t(p[0] & 0x3F) << 8 | p[1];
        return true;
    }
    if (n == 3 && (p[0] & 0xE0) == 0xC0) {
        *v = uint32_t(p[0] & 0x1F) << 16 | uint32_t(p[1]) << 8 | p[2];
        return true;
    }
    return pbl_VarBufSize(p) == n && pbl_VarBufToLong(p, v) == n;
}

}  // namespace

int mainKeyText(const MainKey &k, unsigned char *out) {
    if (k.high == 0) {
        hex8(k.low, out);
        out[kShortMainKey] = 0;
        return kShortMainKey;
    }
    out[0] = 'g';
    hex8(k.high, out + 1);
    hex8(k.low, out + 9);
    out[kLongMainKey] = 0;
    return kLongMainKey;
}

int dataKey(const MainKey &k, unsigned char *out) {
    int n = mainKeyText(k, out);
    out[n] = 0;
    return n + 1;
}

int parseMainKey(const unsigned char *text, int len, MainKey *k) {
    MainKey m;
    bool ok = false;
    if (len == kShortMainKey) ok = text[0] != 'g' && parseHex8(text, &m.low);
    else if (len == kLongMainKey) ok = text[0] == 'g' && parseHex8(text + 1, &m.high) && m.high != 0 &&
                                       parseHex8(text + 9, &m.low);
    if (!ok) return fail(PBL_ERROR_BAD_FILE);
    *k = m;
    return 0;
}

int nextMainKey(const MainKey &k, MainKey *next) {
    MainKey n = k;
    if (++n.low == 0 && ++n.high == 0) return fail(PBL_ERROR_PARAM_KEYLEN);
    *next = n;
    return 0;
}

int compareMainKeys(const MainKey &a, const MainKey &b) {
    uint64_t x = (uint64_t(a.high) << 32) | a.low, y = (uint64_t(b.high) << 32) | b.low;
    return x < y ? -1 : x > y ? 1 : 0;
}

int refKeyEncode(const MainKey &k, unsigned char *out) { return refKeyOf(k.high, k.low, out); }

int refKeyFromText(const unsigned char *text, int len, unsigned char *out) {
    if (len > 254) return fail(PBL_ERROR_PARAM_KEYLEN);
    MainKey k;
    if (len < 0 || parseMainKey(text, len, &k) < 0) return fail(PBL_ERROR_BAD_FILE);
    return refKeyEncode(k, out);
}

int refKeyDecode(const unsigned char *buf, int n, MainKey *k, int *reflen) {
    if (buf == nullptr || n < 2) return fail(PBL_ERROR_BAD_FILE);
    int hl = buf[n - 1] >> 4, ll = buf[n - 1] & 0x0F;
    if (ll < 1 || ll > 5 || hl > 5 || hl + ll + 1 > n) return fail(PBL_ERROR_BAD_FILE);
    const unsigned char *p = buf + n - 1 - hl - ll;
    MainKey m;
    if (hl > 0 && (!varNumber(p, hl, &m.high) || m.high == 0)) return fail(PBL_ERROR_BAD_FILE);
    if (!varNumber(p + hl, ll, &m.low)) return fail(PBL_ERROR_BAD_FILE);
    *k = m;
    *reflen = hl + ll + 1;
    return 0;
}

int refKeyLargest(int room, unsigned char *out) {
    if (room < 2) return 0;
    if (room == 2) return refKeyOf(0, kVarMax[1], out);
    // With a high half every key is larger than without one; give the high
    // half as many bytes as the room allows, the low half the rest.
    int hl = room - 2 < 5 ? room - 2 : 5;
    int ll = room - 1 - hl < 5 ? room - 1 - hl : 5;
    return refKeyOf(kVarMax[hl], kVarMax[ll], out);
}

int refKeySmallest(unsigned char *out) { return refKeyOf(0, 0, out); }

int dupCompare(const void *key1, size_t len1, const void *key2, size_t len2) {
    if (len1 == 0) return len2 == 0 ? 0 : -1;
    if (len2 == 0) return 1;
    auto *a = static_cast<const unsigned char *>(key1);
    auto *b = static_cast<const unsigned char *>(key2);
    MainKey ka, kb;
    int ra = 0, rb = 0;
    if (len1 > size_t(kMaxKey) || len2 > size_t(kMaxKey) || refKeyDecode(a, int(len1), &ka, &ra) < 0 ||
        refKeyDecode(b, int(len2), &kb, &rb) < 0) {
        pbl_errno = PBL_ERROR_BAD_FILE;
        return -1;
    }
    pblCompareFunction compare = g_callerCompare != nullptr ? g_callerCompare : pbl_memcmp;
    int rc = compare(a, len1 - size_t(ra), b, len2 - size_t(rb));
    return rc != 0 ? rc : compareMainKeys(ka, kb);
}

void selectIndex(const IsamFile *f, int i) {
    g_callerCompare = f->indexDups[i] ? f->indexCompare[i] : nullptr;
}

pblCompareFunction callerCompare(const IsamFile *f, int i) {
    return f->indexCompare[i] != nullptr ? f->indexCompare[i] : pbl_memcmp;
}

int keyListElement(const unsigned char *list, int len, int i, int *offset, int *keylen) {
    int at = 0;
    for (int n = 0;; ++n) {
        if (at >= len) return -1;
        int kl = list[at];
        if (at + 1 + kl > len) return -1;
        if (n == i) {
            *offset = at + 1;
            *keylen = kl;
            return 0;
        }
        at += 1 + kl;
    }
}

}  // namespace vorl::pbl::isam
