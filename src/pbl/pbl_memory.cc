// pbl_memory.cc - allocation, copy and comparison routines of the key-file
// library, its ISAM layer and its hash tables.
//
// Each allocation routine takes a tag text first.  On failure it sets
// pbl_errno to 1001, writes a text into pbl_errbuf (pbl_errstr) and returns
// null: "%s: failed to malloc %d bytes\n" with the tag for pbl_malloc and
// pbl_mem2dup, "failed to malloc %d bytes\n" for the others.
//
// pbl_memcmp orders byte strings: unsigned bytes, a shorter string first
// when one is a prefix of the other, the empty string before every other.
//
// Interface: pbl_malloc, pbl_malloc0, pbl_memdup, pbl_strdup, pbl_mem2dup,
// pbl_memlcpy, pbl_memcmplen, pbl_memcmp (exported).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorl/pbl.h"

namespace {

// Records an allocation failure; the tag is printed when given a default.
void *allocation_failed(const char *tag, const char *default_tag, size_t size) {
    pbl_errno = PBL_ERROR_OUT_OF_MEMORY;
    if (default_tag != nullptr)
        snprintf(pbl_errbuf, sizeof pbl_errbuf, "%s: failed to malloc %ld bytes\n",
                 tag != nullptr ? tag : default_tag, static_cast<long>(size));
    else
        snprintf(pbl_errbuf, sizeof pbl_errbuf, "failed to malloc %ld bytes\n",
                 static_cast<long>(size));
    pbl_errstr = pbl_errbuf;
    return nullptr;
}

}  // namespace

void *pbl_malloc(const char *tag, size_t size) {
    void *p = malloc(size == 0 ? 1 : size);
    return p != nullptr ? p : allocation_failed(tag, "pbl_malloc", size);
}

void *pbl_malloc0(const char *, size_t size) {
    void *p = calloc(1, size == 0 ? 1 : size);
    return p != nullptr ? p : allocation_failed(nullptr, nullptr, size);
}

void *pbl_memdup(const char *, const void *src, size_t size) {
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) return allocation_failed(nullptr, nullptr, size);
    if (size > 0) memcpy(p, src, size);
    return p;
}

void *pbl_strdup(const char *, const char *s) {
    size_t size = strlen(s) + 1;
    void *p = malloc(size);
    if (p == nullptr) return allocation_failed(nullptr, nullptr, size);
    memcpy(p, s, size);
    return p;
}

void *pbl_mem2dup(const char *tag, const void *a, size_t alen, const void *b, size_t blen) {
    size_t size = alen + blen;
    auto *p = static_cast<unsigned char *>(malloc(size == 0 ? 1 : size));
    if (p == nullptr) return allocation_failed(tag, "pbl_mem2dup", size);
    if (alen > 0) memcpy(p, a, alen);
    if (blen > 0) memcpy(p + alen, b, blen);
    return p;
}

size_t pbl_memlcpy(void *dst, size_t dstlen, const void *src, size_t n) {
    size_t len = n < dstlen ? n : dstlen;
    if (len > 0) memcpy(dst, src, len);
    return len;
}

size_t pbl_memcmplen(const void *a, size_t alen, const void *b, size_t blen) {
    auto *pa = static_cast<const unsigned char *>(a);
    auto *pb = static_cast<const unsigned char *>(b);
    size_t len = alen < blen ? alen : blen;
    size_t i = 0;
    while (i < len && pa[i] == pb[i]) ++i;
    return i;
}

int pbl_memcmp(const void *a, size_t alen, const void *b, size_t blen) {
    if (alen == 0) return blen == 0 ? 0 : -1;
    if (blen == 0) return 1;
    int rc = memcmp(a, b, alen < blen ? alen : blen);
    if (rc != 0) return rc < 0 ? -1 : 1;
    // On equal leading bytes the result is the length difference, held
    // inside the range of an int.
    size_t diff = alen < blen ? blen - alen : alen - blen;
    int magnitude = diff > 0x7FFFFFFF ? 0x7FFFFFFF : int(diff);
    return alen < blen ? -magnitude : magnitude;
}
