// pbl_isam_change.cc - adding, deleting and changing ISAM records.
//
// The main key file holds, per record, the main entry (key: the main key;
// data: the key list as the caller gave it) followed by one or more data
// entries (key: the main key and a zero byte; data: successive pieces of at
// most 1024 bytes, so no piece leaves a leaf item).  Insert writes full
// pieces and then one shorter piece, empty when the length is a multiple of
// 1024 (also for empty data).  An index file maps a key to the record: a
// unique index holds the caller's key with the reference key as data, a
// duplicate index the caller's key followed by the reference key, no data.
//
// Every operation here is one transaction level over all key files of the
// ISAM file; a failure rolls it back, so nothing of a failed change stays.
// A new record gets the largest main key plus one and becomes the current
// record; a deleted record's place goes to the record that follows it.
//
// Interface: pblIsamInsert, pblIsamDelete, pblIsamUpdateData,
// pblIsamUpdateKey (exported).
// Diagnostics: 1002 the key exists; 1004 the file is inconsistent; 1006 a
// bad key list; 1007 a bad key length; 1008/1009 bad data; 1010 a bad index;
// 1041 no current record; codes of the key-file library.

#include <string.h>

#include "pbl/pbl_isam_internal.h"

namespace vorl::pbl::isam {

namespace {

constexpr long kPiece = PBL_ISAM_DATA_PIECE;

// The main key after the largest one in the main file.
int newMainKey(IsamFile *f, MainKey *k) {
    unsigned char key[PBLKEYLENGTH];
    int keylen = 0;
    MainKey last;
    if (pblKfGetAbs(f->mainFile, -1, key, &keylen) < 0) {
        if (pbl_errno != PBL_ERROR_NOT_FOUND) return -1;
    } else {
        int len = keylen > 0 && key[0] == 'g' ? kLongMainKey : kShortMainKey;
        if (keylen < len || parseMainKey(key, len, &last) < 0) return fail(PBL_ERROR_BAD_FILE);
    }
    return nextMainKey(last, k);
}

// True when the entry the file of index i stands on (data length n)
// belongs to record k.
bool entryOf(IsamFile *f, int i, long n, const MainKey &k) {
    if (f->indexDups[i]) return true;  // an equal key holds k's reference key
    unsigned char data[kMaxKey];
    MainKey named;
    int reflen = 0;
    return n >= 2 && n <= kMaxKey && pblKfRead(f->indexFiles[i], data, n) == n &&
           refKeyDecode(data, int(n), &named, &reflen) == 0 && reflen == n && compareMainKeys(named, k) == 0;
}

// Fails with 1002 when the file of index i holds key (other than as the
// entry of record *self, when given), -1 on other errors.
int refuseExisting(IsamFile *f, int i, const unsigned char *key, int keylen, const MainKey *self = nullptr) {
    selectIndex(f, i);
    long n = pblKfFind(f->indexFiles[i], PBL_ISAM_FIND_EQUAL, key, keylen, nullptr, nullptr);
    if (n >= 0) return self != nullptr && entryOf(f, i, n, *self) ? 0 : fail(PBL_ERROR_EXISTS);
    if (pbl_errno != PBL_ERROR_NOT_FOUND) return -1;
    pbl_errno = 0;
    return 0;
}

int insertIndexEntry(IsamFile *f, int i, const unsigned char *key, int keylen, const unsigned char *ref,
                     int reflen) {
    unsigned char full[kMaxKey];
    int fulllen = indexKey(f, i, key, keylen, ref, reflen, full);
    if (fulllen < 0 || refuseExisting(f, i, full, fulllen) < 0) return -1;
    bool dup = f->indexDups[i] != 0;
    return pblKfInsert(f->indexFiles[i], full, fulllen, dup ? nullptr : ref, dup ? 0 : reflen);
}

// Adds data entries for data[0..len) in pieces of at most 1024 bytes; with
// closingPiece, a short piece (empty when none is left) always ends them.
int insertPieces(IsamFile *f, const unsigned char *dk, int dklen, const unsigned char *data, long len,
                 bool closingPiece) {
    long off = 0;
    for (; len - off >= kPiece; off += kPiece)
        if (pblKfInsert(f->mainFile, dk, dklen, data + off, kPiece) < 0) return -1;
    if (off < len || closingPiece) return pblKfInsert(f->mainFile, dk, dklen, off < len ? data + off : nullptr, len - off);
    return 0;
}

int insertRecord(IsamFile *f, const unsigned char *list, int listlen, const unsigned char *data, long datalen) {
    if (listlen < 0 || listlen > PBL_ISAM_MAX_KEYLIST) return fail(PBL_ERROR_PARAM_KEYLEN);
    if (list == nullptr && listlen > 0) return fail(PBL_ERROR_PARAM_KEY);
    if (datalen < 0) return fail(PBL_ERROR_PARAM_DATALEN);
    if (data == nullptr && datalen > 0) return fail(PBL_ERROR_PARAM_DATA);
    MainKey k;
    if (newMainKey(f, &k) < 0) return -1;
    unsigned char ref[kMaxRefKey], text[kLongMainKey + 2];
    int reflen = refKeyEncode(k, ref);
    for (int i = 0, at = 0; i < f->nindex; ++i) {
        int off = 0, keylen = 0;
        if (keyListElement(list + at, listlen - at, 0, &off, &keylen) < 0 || (keylen == 0 && !f->indexDups[i]))
            return fail(PBL_ERROR_PARAM_KEY);
        if (insertIndexEntry(f, i, list + at + off, keylen, ref, reflen) < 0) return -1;
        at += off + keylen;
    }
    int dklen = dataKey(k, text);
    if (insertPieces(f, text, dklen, data, datalen, true) < 0) return -1;
    return pblKfInsert(f->mainFile, text, dklen - 1, list, listlen);
}

// Deletes every main-file entry with exactly this key; 1004 on failure.
int deleteAll(IsamFile *f, const unsigned char *key, int keylen) {
    while (pblKfFind(f->mainFile, PBL_ISAM_FIND_FIRST, key, keylen, nullptr, nullptr) >= 0)
        if (pblKfDelete(f->mainFile) < 0) return fail(PBL_ERROR_BAD_FILE);
    if (pbl_errno != PBL_ERROR_NOT_FOUND) return fail(PBL_ERROR_BAD_FILE);
    pbl_errno = 0;
    return 0;
}

// Puts the main file back on a main entry after deletions: the record on
// whose entry it now stands.
int reposition(IsamFile *f) {
    unsigned char key[PBLKEYLENGTH];
    int keylen = 0;
    if (pblKfGetRel(f->mainFile, 0, key, &keylen) < 0) return -1;
    if ((keylen == kShortMainKey + 1 || keylen == kLongMainKey + 1) && key[keylen - 1] == 0) keylen--;
    return pblKfFind(f->mainFile, PBL_ISAM_FIND_FIRST, key, keylen, nullptr, nullptr) < 0 ? -1 : 0;
}

int deleteRecord(IsamFile *f, bool *lost) {
    MainKey k;
    long dl = 0;
    unsigned char list[PBL_ISAM_MAX_KEYLIST], text[kLongMainKey + 2];
    int listlen = 0, rc = 0;
    if (currentMain(f, &k, &dl) < 0 || readKeyList(f, dl, list, &listlen) < 0) return -1;
    for (int i = 0; i < f->nindex; ++i) {
        int off = 0, keylen = 0;
        if (keyListElement(list, listlen, i, &off, &keylen) < 0 || findIndexEntry(f, i, list + off, keylen, k) < 0 ||
            pblKfDelete(f->indexFiles[i]) < 0) {
            pbl_errno = PBL_ERROR_BAD_FILE;
            rc = -1;
        }
    }
    int dklen = dataKey(k, text);
    if (deleteAll(f, text, dklen - 1) < 0) rc = -1;
    if (deleteAll(f, text, dklen) < 0) rc = -1;
    if (rc < 0) return fail(PBL_ERROR_BAD_FILE);
    *lost = reposition(f) < 0;
    return 0;
}

// Puts the main file on the last data entry of a record: the last entry
// below the data key followed by one more zero byte, which no entry of the
// main file has.  (The key files' own last-equal search can miss equal keys
// that lie left of a separator they no longer reach, so it is not used.)
long findLastPiece(IsamFile *f, const unsigned char *dk, int dklen) {
    unsigned char bound[kLongMainKey + 3], key[PBLKEYLENGTH];
    memcpy(bound, dk, size_t(dklen));
    bound[dklen] = 0;
    int keylen = 0;
    long n = pblKfFind(f->mainFile, PBL_ISAM_FIND_SMALLER, bound, dklen + 1, key, &keylen);
    if (n < 0 || keylen != dklen || memcmp(key, dk, size_t(dklen)) != 0) return fail(PBL_ERROR_BAD_FILE);
    return n;
}

// Shrinks record k to at most len bytes by deleting its last data entries.
int shrinkRecord(IsamFile *f, const MainKey &k, const unsigned char *dk, int dklen, long old, long len) {
    for (long remaining = old; remaining > len;) {
        long n = findLastPiece(f, dk, dklen);
        if (n < 0) return -1;
        if (pblKfDelete(f->mainFile) < 0) return -1;
        remaining -= n;
    }
    return positionMain(f, k);
}

int updateRecordData(IsamFile *f, const unsigned char *data, long len) {
    MainKey k;
    if (currentMain(f, &k) < 0) return -1;
    long old = recordDatalen(f, k);
    if (old < 0) return -1;
    unsigned char dk[kLongMainKey + 2], key[PBLKEYLENGTH];
    int dklen = dataKey(k, dk), keylen = 0;
    if (len < old && shrinkRecord(f, k, dk, dklen, old, len) < 0) return -1;
    long off = 0;
    while (off < len) {
        if (pblKfGetRel(f->mainFile, 1, key, &keylen) < 0) {
            if (pbl_errno != PBL_ERROR_NOT_FOUND) return -1;
            break;
        }
        if (keylen != dklen || memcmp(key, dk, size_t(dklen)) != 0) break;
        long piece = len - off < kPiece ? len - off : kPiece;
        if (pblKfUpdate(f->mainFile, data + off, piece) < 0) return -1;
        off += piece;
    }
    if (off < len && insertPieces(f, dk, dklen, data + off, len - off, false) < 0) return -1;
    // A record keeps at least one data entry, empty for empty data.
    if (len == 0 && pblKfFind(f->mainFile, PBL_ISAM_FIND_FIRST, dk, dklen, nullptr, nullptr) < 0) {
        if (pbl_errno != PBL_ERROR_NOT_FOUND || pblKfInsert(f->mainFile, dk, dklen, nullptr, 0) < 0) return -1;
    }
    return positionMain(f, k);
}

// Replaces the key of index in the current record; an unchanged key changes
// nothing.
int updateRecordKey(IsamFile *f, int index, const unsigned char *ukey, int ukeylen) {
    MainKey k;
    long dl = 0;
    unsigned char list[PBL_ISAM_MAX_KEYLIST], newlist[PBL_ISAM_MAX_KEYLIST];
    int listlen = 0, off = 0, keylen = 0;
    if (currentMain(f, &k, &dl) < 0 || checkIndex(f, index) < 0) return -1;
    if (readKeyList(f, dl, list, &listlen) < 0) return -1;
    if (keyListElement(list, listlen, index, &off, &keylen) < 0) return fail(PBL_ERROR_BAD_FILE);
    if (findIndexEntry(f, index, list + off, keylen, k) < 0) return -1;
    if (ukeylen < 0 || ukeylen > kMaxKey || (ukeylen == 0 && !f->indexDups[index])) return fail(PBL_ERROR_PARAM_KEYLEN);
    if (ukey == nullptr && ukeylen > 0) return fail(PBL_ERROR_PARAM_KEY);
    if (ukeylen == keylen && (keylen == 0 || memcmp(list + off, ukey, size_t(keylen)) == 0)) return 0;
    int newlen = listlen - keylen + ukeylen;
    if (newlen > PBL_ISAM_MAX_KEYLIST) return fail(PBL_ERROR_PARAM_KEYLEN);
    memcpy(newlist, list, size_t(off - 1));
    newlist[off - 1] = static_cast<unsigned char>(ukeylen);
    if (ukeylen > 0) memcpy(newlist + off, ukey, size_t(ukeylen));
    memcpy(newlist + off + ukeylen, list + off + keylen, size_t(listlen - off - keylen));
    unsigned char ref[kMaxRefKey], full[kMaxKey];
    int reflen = refKeyEncode(k, ref);
    int fulllen = indexKey(f, index, ukey, ukeylen, ref, reflen, full);
    // A key equal under the index's order to the record's own key (say, in
    // another case) replaces it.
    if (fulllen < 0 || refuseExisting(f, index, full, fulllen, &k) < 0) return -1;
    // The check may have moved the index file; go back to the old entry.
    if (findIndexEntry(f, index, list + off, keylen, k) < 0 || pblKfDelete(f->indexFiles[index]) < 0) return -1;
    bool dup = f->indexDups[index] != 0;
    if (pblKfInsert(f->indexFiles[index], full, fulllen, dup ? nullptr : ref, dup ? 0 : reflen) < 0) return -1;
    if (positionMain(f, k) < 0) return -1;
    return pblKfUpdate(f->mainFile, newlist, newlen);
}

}  // namespace

}  // namespace vorl::pbl::isam

using namespace vorl::pbl::isam;

int pblIsamInsert(pblIsamFile_t *isamfile, const void *allkeys, int allkeyslen, const void *data, long datalen) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr) return -1;
    startLevel(f);
    pblKfSavePosition(f->mainFile);
    if (insertRecord(f, static_cast<const unsigned char *>(allkeys), allkeyslen,
                     static_cast<const unsigned char *>(data), datalen) < 0) {
        failLevel(f);
        int code = pbl_errno;
        pblKfRestorePosition(f->mainFile);
        return fail(code);
    }
    return commitLevel(f);
}

int pblIsamDelete(pblIsamFile_t *isamfile) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr) return -1;
    startLevel(f);
    bool lost = false;
    if (deleteRecord(f, &lost) < 0) return failLevel(f);
    if (commitLevel(f) < 0) return -1;
    // The record is gone, but no record follows to become the current one.
    pbl_errno = lost ? PBL_ERROR_BAD_FILE : 0;
    return 0;
}

long pblIsamUpdateData(pblIsamFile_t *isamfile, const void *data, long datalen) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr) return -1;
    startLevel(f);
    if (datalen < 0 || (data == nullptr && datalen > 0)) {
        pbl_errno = datalen < 0 ? PBL_ERROR_PARAM_DATALEN : PBL_ERROR_PARAM_DATA;
        return failLevel(f);
    }
    if (updateRecordData(f, static_cast<const unsigned char *>(data), datalen) < 0) return failLevel(f);
    return commitLevel(f) < 0 ? -1 : datalen;
}

int pblIsamUpdateKey(pblIsamFile_t *isamfile, int index, const void *ukey, int ukeylen) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr) return -1;
    startLevel(f);
    if (updateRecordKey(f, index, static_cast<const unsigned char *>(ukey), ukeylen) < 0)
        return failLevel(f);
    return commitLevel(f);
}
