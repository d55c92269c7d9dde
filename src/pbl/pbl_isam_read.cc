// pbl_isam_read.cc - finding ISAM records, moving between them and reading
// their keys and data.
//
// The current record is the one whose main entry the main key file stands
// on.  Find and Get through an index move the index file and then put the
// main file on the record its entry refers to; Get with index -1 walks the
// main file in record order.  The reading operations leave the position as
// it was.
//
// A duplicate index holds the caller's key followed by a reference key, so
// one key-file search does a find: the search key is extended by the
// smallest reference key (main key 0, below every record) or by the largest
// that still fits into a 255-byte key (above every record whose key has the
// search key as its caller part, since that record's reference key fits in
// the same room), and the key-file find mode is chosen so that the found
// entry is the one the caller's mode asks for.
//
// Interface: pblIsamFind, pblIsamGet, pblIsamReadKey, pblIsamReadDatalen,
// pblIsamReadData (exported).
// Diagnostics: 1003 not found; 1004 an entry that does not lead to a record;
// 1005 a bad mode; 1006/1007 a bad search key; 1008/1009 a bad buffer; 1010
// a bad index; 1041 no current record.

#include <string.h>

#include "pbl/pbl_isam_internal.h"

namespace vorl::pbl::isam {

namespace {

const unsigned char kNoKey[1] = {0};

// Copies a found key and its terminating zero byte to the caller's buffer.
int giveKey(void *okey, const unsigned char *key, int keylen) {
    if (okey != nullptr) {
        auto *out = static_cast<unsigned char *>(okey);
        if (keylen > 0) memcpy(out, key, size_t(keylen));
        out[keylen] = 0;
    }
    return keylen;
}

// The record a unique index entry refers to: its data is the reference key.
int uniqueTarget(IsamFile *f, int i, long datalen, MainKey *k) {
    unsigned char ref[kMaxKey];
    int reflen = 0;
    if (datalen < 2 || datalen > kMaxKey || pblKfRead(f->indexFiles[i], ref, datalen) != datalen ||
        refKeyDecode(ref, int(datalen), k, &reflen) < 0 || reflen != datalen)
        return fail(PBL_ERROR_BAD_FILE);
    return 0;
}

// The record a found index entry refers to, and the length of its caller key
// part.
int entryTarget(IsamFile *f, int i, const unsigned char *key, int keylen, long datalen, MainKey *k) {
    if (!f->indexDups[i]) return uniqueTarget(f, i, datalen, k) < 0 ? -1 : keylen;
    int reflen = 0;
    if (refKeyDecode(key, keylen, k, &reflen) < 0) return -1;
    return keylen - reflen;
}

// One key-file search of a duplicate index: the search key extended by the
// smallest or largest reference key.  With equal, the found caller part must
// equal the search key (1003 otherwise).  The caller part's length, or -1.
int dupStep(IsamFile *f, int i, const unsigned char *skey, int skeylen, int kfmode, bool largest, bool equal,
            unsigned char *found, MainKey *k) {
    unsigned char search[kMaxKey];
    if (skeylen > 0) memcpy(search, skey, size_t(skeylen));
    int room = kMaxKey - skeylen;
    int sl = largest ? refKeyLargest(room, search + skeylen) : room >= 2 ? refKeySmallest(search + skeylen) : 0;
    if (sl == 0) return fail(PBL_ERROR_PARAM_KEYLEN);
    int foundlen = 0;
    if (pblKfFind(f->indexFiles[i], kfmode, search, skeylen + sl, found, &foundlen) < 0) return -1;
    int callerlen = entryTarget(f, i, found, foundlen, 0, k);
    if (callerlen < 0) return -1;
    if (equal && callerCompare(f, i)(found, size_t(callerlen), skeylen > 0 ? skey : kNoKey, size_t(skeylen)) != 0)
        return fail(PBL_ERROR_NOT_FOUND);
    return callerlen;
}

int findDup(IsamFile *f, int i, int mode, const unsigned char *skey, int skeylen, unsigned char *found,
            MainKey *k) {
    if (skeylen < 0 || skeylen > kMaxDupSearchKey) return fail(PBL_ERROR_PARAM_KEYLEN);
    if (skey == nullptr && skeylen > 0) return fail(PBL_ERROR_PARAM_KEY);
    int rc;
    switch (mode) {
        case PBL_ISAM_FIND_EQUAL:
        case PBL_ISAM_FIND_FIRST:
            return dupStep(f, i, skey, skeylen, PBL_ISAM_FIND_GREATER, false, true, found, k);
        case PBL_ISAM_FIND_LAST:
            return dupStep(f, i, skey, skeylen, PBL_ISAM_FIND_FIRST_OR_LT, true, true, found, k);
        case PBL_ISAM_FIND_LAST_OR_GT:
            rc = dupStep(f, i, skey, skeylen, PBL_ISAM_FIND_FIRST_OR_LT, true, true, found, k);
            if (rc >= 0 || pbl_errno != PBL_ERROR_NOT_FOUND) return rc;
            return dupStep(f, i, skey, skeylen, PBL_ISAM_FIND_GREATER, true, false, found, k);
        case PBL_ISAM_FIND_GREATER:
            return dupStep(f, i, skey, skeylen, PBL_ISAM_FIND_GREATER, true, false, found, k);
        case PBL_ISAM_FIND_FIRST_OR_LT:
            rc = dupStep(f, i, skey, skeylen, PBL_ISAM_FIND_GREATER, false, true, found, k);
            if (rc >= 0 || pbl_errno != PBL_ERROR_NOT_FOUND) return rc;
            return dupStep(f, i, skey, skeylen, PBL_ISAM_FIND_SMALLER, false, false, found, k);
        case PBL_ISAM_FIND_SMALLER:
            return dupStep(f, i, skey, skeylen, PBL_ISAM_FIND_SMALLER, false, false, found, k);
        default:
            return fail(PBL_ERROR_PARAM_MODE);
    }
}

// A unique index holds a key at most once, so its last equal entry is its
// first: modes 3 and 4 search the first equal key (mode 4 then the first
// greater).  The key files' own last-equal search can miss an equal key
// that lies left of a separator it no longer reaches; the first-equal
// search cannot.
int findUnique(IsamFile *f, int i, int mode, const unsigned char *skey, int skeylen, unsigned char *found,
               MainKey *k) {
    int foundlen = 0;
    pblKeyFile *kf = f->indexFiles[i];
    int kfmode = mode == PBL_ISAM_FIND_LAST || mode == PBL_ISAM_FIND_LAST_OR_GT ? PBL_ISAM_FIND_FIRST : mode;
    long n = pblKfFind(kf, kfmode, skey, skeylen, found, &foundlen);
    if (n < 0 && pbl_errno == PBL_ERROR_NOT_FOUND && mode == PBL_ISAM_FIND_LAST_OR_GT)
        n = pblKfFind(kf, PBL_ISAM_FIND_GREATER, skey, skeylen, found, &foundlen);
    if (n < 0 || uniqueTarget(f, i, n, k) < 0) return -1;
    return foundlen;
}

// Walks the main file by step (+1 or -1) until it reaches a main entry,
// starting with the entry that the move giving firstResult (its data length,
// or -1) and firstLen (its key length) reached.
int walkToMain(IsamFile *f, long firstResult, int firstLen, int step) {
    unsigned char key[PBLKEYLENGTH];
    int keylen = firstLen;
    for (long n = firstResult; n >= 0; n = pblKfGetRel(f->mainFile, step, key, &keylen))
        if (isMainKeyLength(keylen)) return 0;
    return -1;
}

int getMain(IsamFile *f, int which) {
    MainKey k;
    unsigned char key[PBLKEYLENGTH];
    int keylen = 0, rc = -1;
    if (which == PBL_ISAM_GET_THIS) return currentMain(f, &k) < 0 ? -1 : 0;
    if (which < PBL_ISAM_GET_THIS || which > PBL_ISAM_GET_LAST) return fail(PBL_ERROR_PARAM_MODE);
    pblKfSavePosition(f->mainFile);
    if (which == PBL_ISAM_GET_FIRST || which == PBL_ISAM_GET_LAST) {
        bool first = which == PBL_ISAM_GET_FIRST;
        long n = pblKfGetAbs(f->mainFile, first ? 0 : -1, key, &keylen);
        rc = walkToMain(f, n, keylen, first ? 1 : -1);
    } else {
        int step = which == PBL_ISAM_GET_NEXT ? 1 : -1;
        long n = pblKfGetRel(f->mainFile, 0, key, &keylen);
        if (n >= 0) {
            long m = pblKfGetRel(f->mainFile, step, key, &keylen);
            rc = walkToMain(f, m, keylen, step);
        } else if (pbl_errno == PBL_ERROR_NOT_FOUND) pbl_errno = PBL_ERROR_POSITION;
    }
    if (rc == 0) return 0;
    int code = pbl_errno != 0 ? pbl_errno : PBL_ERROR_NOT_FOUND;
    pblKfRestorePosition(f->mainFile);
    return fail(code);
}

// Get this through an index: the current record's key of that index.
int getThis(IsamFile *f, int i, void *okey) {
    MainKey k;
    long dl = 0;
    unsigned char list[PBL_ISAM_MAX_KEYLIST];
    int listlen = 0, off = 0, keylen = 0;
    if (currentMain(f, &k, &dl) < 0 || readKeyList(f, dl, list, &listlen) < 0) return -1;
    if (keyListElement(list, listlen, i, &off, &keylen) < 0) return fail(PBL_ERROR_BAD_FILE);
    if (findIndexEntry(f, i, list + off, keylen, k) < 0) return -1;
    return giveKey(okey, list + off, keylen);
}

int getIndex(IsamFile *f, int which, int i, void *okey) {
    if (which < PBL_ISAM_GET_THIS || which > PBL_ISAM_GET_LAST) return fail(PBL_ERROR_PARAM_MODE);
    selectIndex(f, i);
    if (which == PBL_ISAM_GET_THIS) return getThis(f, i, okey);
    unsigned char key[PBLKEYLENGTH];
    int keylen = 0;
    pblKeyFile *kf = f->indexFiles[i];
    long n = which == PBL_ISAM_GET_NEXT   ? pblKfGetRel(kf, 1, key, &keylen)
             : which == PBL_ISAM_GET_PREV ? pblKfGetRel(kf, -1, key, &keylen)
             : pblKfGetAbs(kf, which == PBL_ISAM_GET_FIRST ? 0 : -1, key, &keylen);
    if (n < 0) return -1;
    MainKey k;
    int callerlen = entryTarget(f, i, key, keylen, n, &k);
    if (callerlen < 0 || positionMain(f, k) < 0) return fail(PBL_ERROR_BAD_FILE);
    return giveKey(okey, key, callerlen);
}

}  // namespace

}  // namespace vorl::pbl::isam

using namespace vorl::pbl::isam;

int pblIsamFind(pblIsamFile_t *isamfile, int mode, int index, const void *skey, int skeylen, void *okey) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr || checkIndex(f, index) < 0) return -1;
    selectIndex(f, index);
    unsigned char found[PBLKEYLENGTH + 1];
    MainKey k;
    auto *key = static_cast<const unsigned char *>(skey);
    int len = f->indexDups[index] ? findDup(f, index, mode, key, skeylen, found, &k)
                                  : findUnique(f, index, mode, key, skeylen, found, &k);
    if (len < 0 || positionMain(f, k) < 0) return -1;
    return giveKey(okey, found, len);
}

int pblIsamGet(pblIsamFile_t *isamfile, int which, int index, void *okey) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr) return -1;
    if (index == -1) return getMain(f, which);
    if (checkIndex(f, index) < 0) return -1;
    return getIndex(f, which, index, okey);
}

int pblIsamReadKey(pblIsamFile_t *isamfile, int index, void *okey) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr || checkIndex(f, index) < 0) return -1;
    MainKey k;
    long dl = 0;
    unsigned char list[PBL_ISAM_MAX_KEYLIST];
    int listlen = 0, off = 0, keylen = 0;
    if (currentMain(f, &k, &dl) < 0 || readKeyList(f, dl, list, &listlen) < 0) return -1;
    if (keyListElement(list, listlen, index, &off, &keylen) < 0) return fail(PBL_ERROR_BAD_FILE);
    return giveKey(okey, list + off, keylen);
}

long pblIsamReadDatalen(pblIsamFile_t *isamfile) {
    IsamFile *f = checkHandle(isamfile);
    MainKey k;
    if (f == nullptr || currentMain(f, &k) < 0) return -1;
    return recordDatalen(f, k);
}

long pblIsamReadData(pblIsamFile_t *isamfile, void *buffer, long bufferlen) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr) return -1;
    if (bufferlen < 0) return fail(PBL_ERROR_PARAM_DATALEN);
    if (buffer == nullptr && bufferlen > 0) return fail(PBL_ERROR_PARAM_DATA);
    MainKey k;
    if (currentMain(f, &k) < 0) return -1;
    unsigned char want[kLongMainKey + 2], key[PBLKEYLENGTH];
    int wantlen = dataKey(k, want), keylen = 0, code = 0;
    auto *out = static_cast<unsigned char *>(buffer);
    long copied = 0, n;
    pblKfSavePosition(f->mainFile);
    while (copied < bufferlen && (n = pblKfGetRel(f->mainFile, 1, key, &keylen)) >= 0 && keylen == wantlen &&
           memcmp(key, want, size_t(wantlen)) == 0) {
        if (n == 0) continue;
        long amount = n < bufferlen - copied ? n : bufferlen - copied;
        if (pblKfRead(f->mainFile, out + copied, amount) != amount) {
            code = pbl_errno != 0 ? pbl_errno : PBL_ERROR_BAD_FILE;
            break;
        }
        copied += amount;
    }
    if (code == 0 && copied < bufferlen && pbl_errno != 0 && pbl_errno != PBL_ERROR_NOT_FOUND) code = pbl_errno;
    pblKfRestorePosition(f->mainFile);
    if (code != 0) return fail(code);
    pbl_errno = 0;
    return copied;
}
