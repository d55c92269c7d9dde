// pbl_isam_internal.h - what the modules of the ISAM layer share.
//
// The handle record, main keys and their reference keys (pbl_isam_keys.cc),
// the duplicate-index comparison and its process-wide slot, key lists, and
// the steps every operation shares: transaction levels over all key files
// of a handle and positioning on records (pbl_isam_file.cc).  Routines that
// can fail return -1 with the code in pbl_errno.
#ifndef VORL_PBL_ISAM_INTERNAL_H
#define VORL_PBL_ISAM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "vorl/pbl.h"
#include "vorl/pbl_isam.h"

namespace vorl::pbl::isam {

// The handle behind pblIsamFile_t; magic comes first, so the public record
// and this one share their address.
struct IsamFile {
    pblIsamFile_t pub;
    pblKeyFile *mainFile;
    int transactions;  // depth; 0 or less: none open
    int rollback;      // some level asked for rollback
    int nindex;
    pblKeyFile **indexFiles;
    int *indexDups;                    // nonzero: duplicates allowed
    pblCompareFunction *indexCompare;  // caller-key order of each index, none: byte order
};

inline IsamFile *handle(pblIsamFile_t *f) { return reinterpret_cast<IsamFile *>(f); }

inline int fail(int code) {
    pbl_errno = code;
    return -1;
}

// ---- main keys and reference keys (pbl_isam_keys.cc) ------------------

constexpr int kShortMainKey = 8;   // "%08x"
constexpr int kLongMainKey = 17;   // "g%08x%08x"
constexpr int kMaxRefKey = 11;     // two 5-byte numbers and the length byte
constexpr int kMaxKey = PBLKEYLENGTH;
constexpr int kMaxDupSearchKey = 253;

struct MainKey {
    uint32_t high = 0;
    uint32_t low = 0;
};

inline bool isMainKeyLength(int len) { return len == kShortMainKey || len == kLongMainKey; }

// Writes the text of a main key and a NUL (18 bytes); returns 8 or 17.
int mainKeyText(const MainKey &k, unsigned char *out);
// Writes the key of a record's data entries (the text and a zero byte);
// returns 9 or 18.
int dataKey(const MainKey &k, unsigned char *out);
// Parses a main key text of 8 or 17 characters (1004 otherwise).
int parseMainKey(const unsigned char *text, int len, MainKey *k);
// The key after k; 1007 when the key space is used up.
int nextMainKey(const MainKey &k, MainKey *next);
// Main keys in the order of their texts.
int compareMainKeys(const MainKey &a, const MainKey &b);

// The reference key of k (2 to 11 bytes); returns its length.
int refKeyEncode(const MainKey &k, unsigned char *out);
// The reference key of a main key text: 1007 for a text over 254
// characters, 1004 for one that is not a main key.
int refKeyFromText(const unsigned char *text, int len, unsigned char *out);
// Splits a reference key off the end of buf[0..n): the main key and the
// reference key's length; 1004 when it does not decode.
int refKeyDecode(const unsigned char *buf, int n, MainKey *k, int *reflen);
// The largest reference key (in main-key order) that fits into room bytes,
// at most 11: its length, or 0 when room is below 2.
int refKeyLargest(int room, unsigned char *out);
// The smallest reference key (main key 0): 0x00 0x01.
int refKeySmallest(unsigned char *out);

// ---- the duplicate-index comparison (pbl_isam_keys.cc) ----------------

// The comparison installed on every duplicate index key file.  Caller key
// parts are compared with the routine in the process-wide slot (byte order
// when none), ties by main key.
int dupCompare(const void *key1, size_t len1, const void *key2, size_t len2);
// Sets the slot for index i of f (before any call on a duplicate index).
void selectIndex(const IsamFile *f, int i);
// The caller-key comparison of index i (pbl_memcmp when none is set).
pblCompareFunction callerCompare(const IsamFile *f, int i);

// ---- key lists (pbl_isam_keys.cc) --------------------------------------

// Finds element i of a key list: its offset and length; -1 (no code set)
// when the list ends before it or it runs past the end.
int keyListElement(const unsigned char *list, int len, int i, int *offset, int *keylen);

// ---- shared steps (pbl_isam_file.cc) -----------------------------------

// Transaction levels over all key files of f.
void startLevel(IsamFile *f);
void rollbackLevel(IsamFile *f);
// Ends one level without rollback: 0, or -1 when a pending rollback
// discarded it.
int commitLevel(IsamFile *f);
// Ends an operation's level after a failure, keeping its code: -1.
int failLevel(IsamFile *f);

// The main key of the current record; 1041 when the main file is not on a
// main entry.  *datalen (when given) receives the main entry's data length.
int currentMain(IsamFile *f, MainKey *k, long *datalen = nullptr);
// Reads the key list of the main entry the main file stands on, whose data
// length is datalen (at most 1024 bytes, read completely; 1004 otherwise).
int readKeyList(IsamFile *f, long datalen, unsigned char *list, int *len);
// Positions the main file on the main entry of k (1004 when missing).
int positionMain(IsamFile *f, const MainKey &k);
// Sums the data entries of record k, the main file standing on its main
// entry; the position is kept.
long recordDatalen(IsamFile *f, const MainKey &k);
// The key of a record in the file of index i: the caller's key, followed by
// the reference key for a duplicate index.  Its length, or -1 with 1007 when
// it would pass 255 bytes.
int indexKey(const IsamFile *f, int i, const unsigned char *key, int keylen, const unsigned char *ref,
             int reflen, unsigned char *out);
// Positions the file of index i on the entry of record k under key (a
// unique index's entry must refer to k); 1004 when it is not there.
int findIndexEntry(IsamFile *f, int i, const unsigned char *key, int keylen, const MainKey &k);
// Checks a handle and an index of it: 1010 for an index outside 0..n-1.
IsamFile *checkHandle(pblIsamFile_t *p);
int checkIndex(const IsamFile *f, int index);

}  // namespace vorl::pbl::isam

#endif
