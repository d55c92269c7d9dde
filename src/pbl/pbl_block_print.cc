// pbl_block_print.cc - prints one block of a key file for diagnosis.
//
// pblKfBlockPrint opens the file read-only on a slot of its own, reads the
// block through the cache and writes to standard output the line
// "FILE %s, BLOCK %ld", then "datablock" for a data block, or the header
// fields and one line per item.
//
// Interface: pblKfBlockPrint (exported).
// Diagnostics: "pbf_open failed", "pbl_malloc0 failed" and
// "pblBlockGet failed" lines with the pbl_errno code; the result is -1.

#include <stdio.h>

#include "pbl/pbl_internal.h"

using namespace vorl::pbl;

namespace {

void printItems(pblBlock *b) {
    printf("level %d, pblock %ld, nblock %ld, nentries %d, free %d\n", int(b->level), long(b->pblock),
           long(b->nblock), int(b->nentries), int(b->free));
    for (int j = 0; j < int(b->nentries); ++j) {
        pblCachedItem *ci = pblBufToCachedItem(b, j);
        if (ci == nullptr) break;
        printf("%03d %d %.*s, common %d, datalen %ld, block %ld, offset %ld\n", j, int(ci->keylen),
               int(ci->keylen), ci->key != nullptr ? reinterpret_cast<const char *>(ci->key) : "",
               int(ci->common), long(ci->datalen), long(ci->datablock), long(ci->dataoffset));
    }
}

}  // namespace

int pblKfBlockPrint(const char *path, long blockno) {
    printf("FILE %s, BLOCK %ld\n", path, blockno);
    pbl_errno = 0;
    int rc = -1;
    int slot = pbf_slot_setup(path, 0);
    auto *kf = slot >= 0 ? static_cast<pblKeyFile *>(pbl_malloc0("pblKfBlockPrint", sizeof(pblKeyFile))) : nullptr;
    if (slot < 0) {
        printf("pbf_open failed, pbl_errno %d\n", pbl_errno);
    } else if (kf == nullptr) {
        printf("pbl_malloc0 failed, pbl_errno %d\n", pbl_errno);
        pbf_slot_release(slot);
    } else {
        kf->slot = uint32_t(slot);
        kf->curBlock = kf->curIndex = kf->savedBlock = kf->savedIndex = -1;
        pblnfiles++;
        pblBlock *b = blockno >= 0 && blockno <= INT32_MAX ? pblBlockGet(kf, int32_t(blockno)) : nullptr;
        if (b == nullptr) {
            printf("pblBlockGet failed, pbl_errno %d\n", pbl_errno != 0 ? pbl_errno : PBL_ERROR_BAD_FILE);
        } else {
            if (b->level == PBL_LEVEL_DATA)
                printf("datablock\n");
            else
                printItems(b);
            rc = 0;
        }
        pblKfClose(kf);
    }
    fflush(stdout);
    return rc;
}
