// pbl_hash.cc - small in-memory hash tables mapping byte-string keys to
// caller pointers, and three published string hash functions.
//
// Every item is on two doubly linked lists: its bucket's list (new items
// and lookup hits go to the front) and the table's insertion list (oldest
// at head).  The bucket of a key is its hash value modulo 1019.
//
// Interface: pblHtCreate, pblHtInsert, pblHtLookup, pblHtFirst, pblHtNext,
// pblHtCurrent, pblHtCurrentKey, pblHtRemove, pblHtDelete, pblHtHashValue,
// pblHt_J_Zobel_Hash, pblHtHashValueOfString,
// pblHt_jenkins_one_at_a_time_hash, pblHt_SuperFastHash (exported).
//
// Diagnostics: pbl_errno 1001 (no memory), 1002 (empty or negative-length
// key or duplicate on insert, delete of a table with items), 1003 (no
// table, no such item, no current item, end of iteration).  A duplicate
// insert leaves "insert of duplicate item in hashtable\n" in pbl_errstr.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorl/pbl_hash.h"

namespace {

const char kMagic[] = "pbl hash table 1";
const char kDuplicateText[] = "insert of duplicate item in hashtable\n";

// Fails an operation: sets pbl_errno and hands back the failure value.
template <typename T>
T fail(int code, T result) {
    pbl_errno = code;
    return result;
}

pblHashBucket &bucketOf(pblHashTable *h, const void *key, int keylen) {
    int value = pblHtHashValue(static_cast<const unsigned char *>(key), size_t(keylen));
    return h->buckets[value % PBL_HASHTABLE_SIZE];
}

// The item with exactly these key bytes in the key's bucket, or none.
pblHashItem *findInBucket(const pblHashBucket &b, const void *key, int keylen) {
    for (pblHashItem *it = b.head; it != nullptr; it = it->bucketNext)
        if (it->keylen == keylen && memcmp(it->key, key, size_t(keylen)) == 0) return it;
    return nullptr;
}

void bucketPushFront(pblHashBucket &b, pblHashItem *it) {
    it->bucketPrev = nullptr;
    it->bucketNext = b.head;
    if (b.head != nullptr)
        b.head->bucketPrev = it;
    else
        b.tail = it;
    b.head = it;
}

void bucketUnlink(pblHashBucket &b, pblHashItem *it) {
    if (it->bucketPrev != nullptr)
        it->bucketPrev->bucketNext = it->bucketNext;
    else
        b.head = it->bucketNext;
    if (it->bucketNext != nullptr)
        it->bucketNext->bucketPrev = it->bucketPrev;
    else
        b.tail = it->bucketPrev;
}

void listAppend(pblHashTable *h, pblHashItem *it) {
    it->next = nullptr;
    it->prev = h->tail;
    if (h->tail != nullptr)
        h->tail->next = it;
    else
        h->head = it;
    h->tail = it;
}

void listUnlink(pblHashTable *h, pblHashItem *it) {
    if (it->prev != nullptr)
        it->prev->next = it->next;
    else
        h->head = it->next;
    if (it->next != nullptr)
        it->next->prev = it->prev;
    else
        h->tail = it->prev;
}

// A key the table can search for: present, with a positive length.
bool usableKey(const void *key, int keylen) { return key != nullptr && keylen > 0; }

void *currentData(const pblHashTable *h) {
    return h->current != nullptr ? h->current->data : fail<void *>(PBL_ERROR_NOT_FOUND, nullptr);
}

}  // namespace

pblHashTable *pblHtCreate(void) {
    pbl_errno = 0;
    auto *h = static_cast<pblHashTable *>(pbl_malloc0("pblHtCreate", sizeof(pblHashTable)));
    if (h == nullptr) return nullptr;
    h->buckets = static_cast<pblHashBucket *>(
        pbl_malloc0("pblHtCreate buckets", PBL_HASHTABLE_SIZE * sizeof(pblHashBucket)));
    if (h->buckets == nullptr) {
        free(h);
        return nullptr;
    }
    h->magic = kMagic;
    return h;
}

int pblHtInsert(pblHashTable *h, const void *key, int keylen, void *data) {
    pbl_errno = 0;
    if (h == nullptr) return fail(PBL_ERROR_NOT_FOUND, -1);
    if (!usableKey(key, keylen)) return fail(PBL_ERROR_EXISTS, -1);
    pblHashBucket &b = bucketOf(h, key, keylen);
    if (findInBucket(b, key, keylen) != nullptr) {
        snprintf(pbl_errbuf, sizeof pbl_errbuf, "%s", kDuplicateText);
        pbl_errstr = pbl_errbuf;
        return fail(PBL_ERROR_EXISTS, -1);
    }
    auto *it = static_cast<pblHashItem *>(pbl_malloc0("pblHtInsert", sizeof(pblHashItem)));
    if (it == nullptr) return -1;
    it->key = static_cast<unsigned char *>(pbl_memdup("pblHtInsert key", key, size_t(keylen)));
    if (it->key == nullptr) {
        free(it);
        return -1;
    }
    it->keylen = keylen;
    it->data = data;
    bucketPushFront(b, it);
    listAppend(h, it);
    h->current = it;
    h->currentDeleted = 0;
    return 0;
}

void *pblHtLookup(pblHashTable *h, const void *key, int keylen) {
    pbl_errno = 0;
    if (h == nullptr || !usableKey(key, keylen)) return fail<void *>(PBL_ERROR_NOT_FOUND, nullptr);
    pblHashBucket &b = bucketOf(h, key, keylen);
    pblHashItem *it = findInBucket(b, key, keylen);
    if (it == nullptr) return fail<void *>(PBL_ERROR_NOT_FOUND, nullptr);
    if (b.head != it) {  // hot keys are found first next time
        bucketUnlink(b, it);
        bucketPushFront(b, it);
    }
    h->current = it;
    h->currentDeleted = 0;
    return it->data;
}

void *pblHtFirst(pblHashTable *h) {
    pbl_errno = 0;
    if (h == nullptr || h->head == nullptr) return fail<void *>(PBL_ERROR_NOT_FOUND, nullptr);
    h->current = h->head;
    h->currentDeleted = 0;
    return h->current->data;
}

void *pblHtNext(pblHashTable *h) {
    pbl_errno = 0;
    if (h == nullptr) return fail<void *>(PBL_ERROR_NOT_FOUND, nullptr);
    if (h->currentDeleted) {  // current already names the successor
        h->currentDeleted = 0;
        return currentData(h);
    }
    if (h->current == nullptr || h->current->next == nullptr)
        return fail<void *>(PBL_ERROR_NOT_FOUND, nullptr);
    h->current = h->current->next;
    return h->current->data;
}

void *pblHtCurrent(pblHashTable *h) {
    pbl_errno = 0;
    if (h == nullptr) return fail<void *>(PBL_ERROR_NOT_FOUND, nullptr);
    return currentData(h);
}

void *pblHtCurrentKey(pblHashTable *h, int *keylen) {
    pbl_errno = 0;
    if (h == nullptr || h->current == nullptr) {
        if (keylen != nullptr) *keylen = 0;
        return fail<void *>(PBL_ERROR_NOT_FOUND, nullptr);
    }
    if (keylen != nullptr) *keylen = h->current->keylen;
    return h->current->key;
}

int pblHtRemove(pblHashTable *h, const void *key, int keylen) {
    pbl_errno = 0;
    if (h == nullptr || keylen < 0) return fail(PBL_ERROR_NOT_FOUND, -1);
    pblHashItem *it;
    if (key == nullptr || keylen == 0) {
        it = h->current;
    } else {
        it = findInBucket(bucketOf(h, key, keylen), key, keylen);
    }
    if (it == nullptr) return fail(PBL_ERROR_NOT_FOUND, -1);
    if (it == h->current) {
        h->current = it->next;
        h->currentDeleted = 1;
    }
    bucketUnlink(bucketOf(h, it->key, it->keylen), it);
    listUnlink(h, it);
    free(it->key);
    free(it);
    return 0;
}

int pblHtDelete(pblHashTable *h) {
    pbl_errno = 0;
    if (h == nullptr) return fail(PBL_ERROR_NOT_FOUND, -1);
    if (h->head != nullptr) return fail(PBL_ERROR_EXISTS, -1);
    free(h->buckets);
    free(h);
    return 0;
}

// ---- hash functions; a null key hashes as the empty key.

int pblHtHashValue(const unsigned char *key, size_t keylen) {
    // Signed 32-bit arithmetic with wrap-around and an arithmetic right
    // shift, computed in unsigned so that the wrap is defined.
    uint32_t h = 104729;
    if (key != nullptr)
        for (size_t i = 0; i < keylen; ++i) {
            uint32_t shifted = uint32_t(int32_t(h) >> 2);
            h ^= (h << 5) + key[i] + shifted;
        }
    return int(h & 0x7fffffffu);
}

int pblHt_J_Zobel_Hash(const unsigned char *key, size_t keylen) { return pblHtHashValue(key, keylen); }

int pblHtHashValueOfString(const unsigned char *text) {
    return text != nullptr ? pblHtHashValue(text, strlen(reinterpret_cast<const char *>(text)))
                           : pblHtHashValue(nullptr, 0);
}

uint32_t pblHt_jenkins_one_at_a_time_hash(const unsigned char *key, size_t keylen) {
    uint32_t h = 0;
    if (key != nullptr)
        for (size_t i = 0; i < keylen; ++i) {
            h += key[i];
            h += h << 10;
            h ^= h >> 6;
        }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

namespace {

uint32_t get16(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

}  // namespace

uint32_t pblHt_SuperFastHash(const unsigned char *key, size_t keylen) {
    if (key == nullptr || keylen == 0) return 0;
    uint32_t hash = uint32_t(keylen);
    const unsigned char *p = key;
    for (size_t blocks = keylen / 4; blocks > 0; --blocks, p += 4) {
        hash += get16(p);
        uint32_t tmp = (get16(p + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        hash += hash >> 11;
    }
    switch (keylen & 3) {
    case 3:
        hash += get16(p);
        hash ^= hash << 16;
        hash ^= uint32_t(p[2]) << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += get16(p);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += p[0];
        hash ^= hash << 10;
        hash += hash >> 1;
        break;
    }
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}
