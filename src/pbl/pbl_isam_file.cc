// pbl_isam_file.cc - opening, flushing and closing ISAM files, their
// transactions, and the steps that every ISAM operation shares.
//
// An ISAM file is one main key file and one key file per index.  Open
// creates the key files in update mode (or opens them when they exist);
// index file names without a directory lie beside the main file.  Without a
// file set tag of the caller's, an ISAM file opened for update is its own
// file set, so all of its key files reach the disk together.  Duplicate
// indexes compare with the duplicate-index order (pbl_isam_keys.cc).
//
// Transactions: an ISAM level is a level on the main file and on every
// index file, with a depth and a rollback flag of the ISAM file.  Ending a
// level without rollback first opens a check level (which notices a
// rollback any key file has pending) and then ends both levels on every key
// file with the flag in force, so that one level that asked for rollback
// discards the whole outermost transaction on every key file alike.
//
// Interface: pblIsamOpen, pblIsamClose, pblIsamFlush,
// pblIsamStartTransaction, pblIsamCommit, pblIsamSetCompareFunction
// (exported); the shared steps of pbl_isam_internal.h.
// Diagnostics: 1001 out of memory; 1010 a bad index; 1030 a bad handle or a
// commit without a transaction; 1041 no current record; 1004 a record that
// is not where its keys say; codes of the key-file library.

#include <stdlib.h>
#include <string.h>

#include "pbl/pbl_isam_internal.h"

namespace vorl::pbl::isam {

namespace {

const char kIsamMagic[] = "ISAM file over key files 1.0";

// Applies fn to the main file and every index file that is open.
template <class Fn>
void eachKeyFile(IsamFile *f, Fn fn) {
    if (f->mainFile != nullptr) fn(f->mainFile);
    for (int i = 0; i < f->nindex; ++i)
        if (f->indexFiles[i] != nullptr) fn(f->indexFiles[i]);
}

// Ends count levels on every key file with the rollback flag; -1 with the
// code of the last failing commit.
int endLevels(IsamFile *f, int count, int rollback) {
    int code = 0;
    eachKeyFile(f, [&](pblKeyFile *kf) {
        for (int n = 0; n < count; ++n)
            if (pblKfCommit(kf, rollback) < 0) code = pbl_errno;
    });
    pbl_errno = code;
    return code != 0 ? -1 : 0;
}

// The path of an index file: a bare name lies in the main file's directory.
char *indexPath(const char *mainPath, const char *name) {
    size_t namelen = strlen(name) + 1;
    if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr)
        return static_cast<char *>(pbl_memdup("pblIsamOpen index path", name, namelen));
    const char *slash = strrchr(mainPath, '/'), *backslash = strrchr(mainPath, '\\');
    const char *sep = slash > backslash ? slash : backslash;
    size_t dirlen = sep != nullptr ? size_t(sep - mainPath) + 1 : 0;
    return static_cast<char *>(pbl_mem2dup("pblIsamOpen index path", mainPath, dirlen, name, namelen));
}

pblKeyFile *openKeyFile(const char *path, int update, void *filesettag) {
    if (!update) return pblKfOpen(path, 0, filesettag);
    pblKeyFile *kf = pblKfCreate(path, filesettag);
    return kf != nullptr ? kf : pblKfOpen(path, 1, filesettag);
}

// Closes every key file and frees the handle; -1 with the code of the last
// failing close.
int release(IsamFile *f) {
    int code = 0;
    for (int i = 0; i < f->nindex; ++i)
        if (f->indexFiles[i] != nullptr && pblKfClose(f->indexFiles[i]) < 0) code = pbl_errno;
    if (f->mainFile != nullptr && pblKfClose(f->mainFile) < 0) code = pbl_errno;
    free(f->indexFiles);
    free(f->indexDups);
    free(f->indexCompare);
    free(f);
    pbl_errno = code;
    return code != 0 ? -1 : 0;
}

int openIndexes(IsamFile *f, const char *path, int update, void *tag, const char *const *names,
                const int *dups) {
    for (int i = 0; i < f->nindex; ++i) {
        if (names[i] == nullptr) return fail(PBL_ERROR_OPEN);
        char *ipath = indexPath(path, names[i]);
        if (ipath == nullptr) return -1;
        f->indexFiles[i] = openKeyFile(ipath, update, tag);
        free(ipath);
        if (f->indexFiles[i] == nullptr) return -1;
        f->indexDups[i] = dups != nullptr && dups[i] != 0;
        if (f->indexDups[i]) pblKfSetCompareFunction(f->indexFiles[i], dupCompare);
    }
    return 0;
}

pblIsamFile_t *openIsam(const char *path, int update, void *tag, int nindex, const char *const *names,
                        const int *dups) {
    auto *f = static_cast<IsamFile *>(pbl_malloc0("pblIsamOpen handle", sizeof(IsamFile)));
    if (f == nullptr) return nullptr;
    if (update && tag == nullptr) tag = f;
    if (nindex > 0) {
        f->indexFiles = static_cast<pblKeyFile **>(pbl_malloc0("pblIsamOpen", sizeof(pblKeyFile *) * size_t(nindex)));
        f->indexDups = static_cast<int *>(pbl_malloc0("pblIsamOpen", sizeof(int) * size_t(nindex)));
        f->indexCompare = static_cast<pblCompareFunction *>(
            pbl_malloc0("pblIsamOpen", sizeof(pblCompareFunction) * size_t(nindex)));
        if (f->indexFiles == nullptr || f->indexDups == nullptr || f->indexCompare == nullptr) {
            release(f);
            pbl_errno = PBL_ERROR_OUT_OF_MEMORY;
            return nullptr;
        }
        f->nindex = nindex;
    }
    f->mainFile = openKeyFile(path, update, tag);
    if (f->mainFile == nullptr || openIndexes(f, path, update, tag, names, dups) < 0) {
        int code = pbl_errno != 0 ? pbl_errno : PBL_ERROR_OPEN;
        release(f);
        pbl_errno = code;
        return nullptr;
    }
    f->pub.magic = kIsamMagic;
    pbl_errno = 0;
    return &f->pub;
}

}  // namespace

void startLevel(IsamFile *f) {
    if (f->transactions <= 0) {
        f->transactions = 1;
        f->rollback = 0;
    } else {
        f->transactions++;
    }
    eachKeyFile(f, [&](pblKeyFile *kf) {
        if (pblKfStartTransaction(kf) > 0) f->rollback = 1;
    });
}

void rollbackLevel(IsamFile *f) {
    f->rollback = 1;
    endLevels(f, 1, 1);
    f->transactions--;
}

int commitLevel(IsamFile *f) {
    startLevel(f);
    int flag = f->rollback;
    int rc = endLevels(f, 2, flag);
    f->transactions -= 2;
    if (rc < 0) return -1;
    if (flag) {
        // An earlier level of the caller's transaction asked for rollback;
        // this change goes with it.
        return fail(PBL_ERROR_PROGRAM);
    }
    return 0;
}

int failLevel(IsamFile *f) {
    int code = pbl_errno != 0 ? pbl_errno : PBL_ERROR_PROGRAM;
    rollbackLevel(f);
    pbl_errno = code;
    return -1;
}

int currentMain(IsamFile *f, MainKey *k, long *datalen) {
    unsigned char key[PBLKEYLENGTH];
    int keylen = 0;
    long n = pblKfGetRel(f->mainFile, 0, key, &keylen);
    if (n < 0) {
        if (pbl_errno == PBL_ERROR_NOT_FOUND || pbl_errno == 0) pbl_errno = PBL_ERROR_POSITION;
        return -1;
    }
    if (!isMainKeyLength(keylen)) return fail(PBL_ERROR_POSITION);
    if (parseMainKey(key, keylen, k) < 0) return -1;
    if (datalen != nullptr) *datalen = n;
    return 0;
}

int readKeyList(IsamFile *f, long datalen, unsigned char *list, int *len) {
    if (datalen < 0 || datalen > PBL_ISAM_MAX_KEYLIST) return fail(PBL_ERROR_BAD_FILE);
    long got = datalen > 0 ? pblKfRead(f->mainFile, list, datalen) : 0;
    if (got != datalen) return fail(PBL_ERROR_BAD_FILE);
    *len = int(datalen);
    return 0;
}

int positionMain(IsamFile *f, const MainKey &k) {
    unsigned char text[kLongMainKey + 1];
    int len = mainKeyText(k, text);
    if (pblKfFind(f->mainFile, PBL_ISAM_FIND_FIRST, text, len, nullptr, nullptr) < 0)
        return fail(PBL_ERROR_BAD_FILE);
    pbl_errno = 0;
    return 0;
}

long recordDatalen(IsamFile *f, const MainKey &k) {
    unsigned char want[kLongMainKey + 2], key[PBLKEYLENGTH];
    int wantlen = dataKey(k, want), keylen = 0;
    pblKfSavePosition(f->mainFile);
    long sum = 0, n;
    while ((n = pblKfGetRel(f->mainFile, 1, key, &keylen)) >= 0 && keylen == wantlen &&
           memcmp(key, want, size_t(wantlen)) == 0)
        sum += n;
    int code = n < 0 && pbl_errno != PBL_ERROR_NOT_FOUND ? pbl_errno : 0;
    pblKfRestorePosition(f->mainFile);
    if (code != 0) return fail(code);
    pbl_errno = 0;
    return sum;
}

int indexKey(const IsamFile *f, int i, const unsigned char *key, int keylen, const unsigned char *ref,
             int reflen, unsigned char *out) {
    int extra = f->indexDups[i] ? reflen : 0;
    if (keylen < 0 || keylen + extra > kMaxKey) return fail(PBL_ERROR_PARAM_KEYLEN);
    if (keylen > 0) memcpy(out, key, size_t(keylen));
    if (extra > 0) memcpy(out + keylen, ref, size_t(extra));
    return keylen + extra;
}

int findIndexEntry(IsamFile *f, int i, const unsigned char *key, int keylen, const MainKey &k) {
    unsigned char ref[kMaxRefKey], full[kMaxKey], data[kMaxKey];
    int reflen = refKeyEncode(k, ref);
    int fulllen = indexKey(f, i, key, keylen, ref, reflen, full);
    selectIndex(f, i);
    long n = fulllen > 0 ? pblKfFind(f->indexFiles[i], PBL_ISAM_FIND_EQUAL, full, fulllen, nullptr, nullptr) : -1;
    if (n >= 0 && !f->indexDups[i]) {
        // A unique index's entry must name this record.
        MainKey named;
        int namedlen = 0;
        if (n < 2 || n > kMaxKey || pblKfRead(f->indexFiles[i], data, n) != n ||
            refKeyDecode(data, int(n), &named, &namedlen) < 0 || namedlen != n || compareMainKeys(named, k) != 0)
            n = -1;
    }
    if (n < 0) return fail(PBL_ERROR_BAD_FILE);
    pbl_errno = 0;
    return 0;
}

IsamFile *checkHandle(pblIsamFile_t *p) {
    pbl_errno = 0;
    if (p == nullptr) pbl_errno = PBL_ERROR_PROGRAM;
    return p != nullptr ? handle(p) : nullptr;
}

int checkIndex(const IsamFile *f, int index) {
    return index < 0 || index >= f->nindex ? fail(PBL_ERROR_PARAM_INDEX) : 0;
}

}  // namespace vorl::pbl::isam

using namespace vorl::pbl::isam;

pblIsamFile_t *pblIsamOpen(const char *path, int update, void *filesettag, int nindex,
                           const char *const *indexfilenames, const int *indexdups) {
    pbl_errno = 0;
    if (path == nullptr) {
        pbl_errno = PBL_ERROR_OPEN;
        return nullptr;
    }
    if (nindex < 0 || (nindex > 0 && indexfilenames == nullptr)) {
        pbl_errno = PBL_ERROR_PARAM_INDEX;
        return nullptr;
    }
    return openIsam(path, update, filesettag, nindex, indexfilenames, indexdups);
}

int pblIsamClose(pblIsamFile_t *isamfile) {
    IsamFile *f = checkHandle(isamfile);
    return f != nullptr ? release(f) : -1;
}

int pblIsamFlush(pblIsamFile_t *isamfile) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr) return -1;
    int code = 0;
    for (int i = 0; i < f->nindex; ++i)
        if (pblKfFlush(f->indexFiles[i]) < 0) code = pbl_errno;
    if (pblKfFlush(f->mainFile) < 0) code = pbl_errno;
    pbl_errno = code;
    return code != 0 ? -1 : 0;
}

int pblIsamStartTransaction(int nfiles, pblIsamFile_t **isamfiles) {
    pbl_errno = 0;
    int rollback = 0;
    for (int i = 0; isamfiles != nullptr && i < nfiles; ++i) {
        if (isamfiles[i] == nullptr) continue;
        IsamFile *f = handle(isamfiles[i]);
        startLevel(f);
        if (f->rollback) rollback = 1;
    }
    return rollback;
}

int pblIsamCommit(int nfiles, pblIsamFile_t **isamfiles, int rollback) {
    pbl_errno = 0;
    if (nfiles > 0 && isamfiles == nullptr) return fail(PBL_ERROR_PROGRAM);
    for (int i = 0; i < nfiles; ++i)
        if (isamfiles[i] != nullptr && handle(isamfiles[i])->transactions < 1) return fail(PBL_ERROR_PROGRAM);
    bool askedCommit = rollback == 0;
    if (askedCommit) {
        for (int i = 0; i < nfiles; ++i)
            if (isamfiles[i] != nullptr) startLevel(handle(isamfiles[i]));
        for (int i = 0; i < nfiles; ++i)
            if (isamfiles[i] != nullptr && handle(isamfiles[i])->rollback) rollback = 1;
    }
    int levels = askedCommit ? 2 : 1, code = 0;
    for (int i = 0; i < nfiles; ++i) {
        if (isamfiles[i] == nullptr) continue;
        IsamFile *f = handle(isamfiles[i]);
        if (rollback) f->rollback = 1;
        if (endLevels(f, levels, rollback != 0) < 0) code = pbl_errno;
        f->transactions -= levels;
    }
    if (code != 0) return fail(code);
    return rollback;
}

int pblIsamSetCompareFunction(pblIsamFile_t *isamfile, int index, pblCompareFunction keycompare) {
    IsamFile *f = checkHandle(isamfile);
    if (f == nullptr || checkIndex(f, index) < 0) return -1;
    f->indexCompare[index] = keycompare;
    if (!f->indexDups[index]) pblKfSetCompareFunction(f->indexFiles[index], keycompare);
    return 0;
}
