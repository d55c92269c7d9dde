// alloc_track.cc - checked heap allocation and the tracked-block list.
//
// Interface (vorl/os/alloc_track.h): os_malloc, os_free, os_new_track,
// os_dispose_track, os_dump_track, os_new_head, os_new_tail.
//
// Checked blocks: with the length-word bit the block is taken 16 bytes
// larger and the caller's size is stored in the 32-bit word just before the
// address handed out, so the block keeps the heap's alignment.  A size that
// the word cannot hold counts as a failed allocation.  Diagnostics: a
// failed allocation takes the fatal error exit with code -2; the dump goes
// to the debug output stream.

#include "vorl/os/alloc_track.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "os/fatal_exit.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"

os_track_memory *os_new_head = nullptr;
os_track_memory *os_new_tail = nullptr;

namespace {

constexpr size_t prefix = 16;  // room for the length word, keeping alignment
constexpr size_t header_room = (sizeof(os_track_memory) + 15) & ~static_cast<size_t>(15);
constexpr unsigned char fill_new = 0xA5;
constexpr unsigned char fill_freed = 0x52;

bool length_words() { return (os_environment.malloc_check & OS_MALLOC_LENGTH_WORDS) != 0; }
bool filling() { return (os_environment.malloc_check & OS_MALLOC_FILL) != 0; }

os_track_memory *header_of(void *block) {
    return reinterpret_cast<os_track_memory *>(static_cast<char *>(block) - header_room);
}

}  // namespace

extern "C" {

void *os_malloc(size_t size) {
    if (size == 0) size = 1;
    const bool words = length_words();
    void *raw = nullptr;
    if (!words || size <= UINT32_MAX - prefix) raw = malloc(words ? size + prefix : size);
    if (raw == nullptr) vorl::os::fatal_exit(-2);
    if (filling()) memset(raw, fill_new, words ? size + prefix : size);
    if (!words) return raw;
    char *block = static_cast<char *>(raw) + prefix;
    const uint32_t word = static_cast<uint32_t>(size);
    memcpy(block - sizeof word, &word, sizeof word);
    return block;
}

void os_free(void *block) {
    if (block == nullptr) return;
    if (!length_words()) {
        free(block);
        return;
    }
    char *raw = static_cast<char *>(block) - prefix;
    uint32_t size;
    memcpy(&size, static_cast<char *>(block) - sizeof size, sizeof size);
    if (filling()) memset(block, fill_freed, size);
    free(raw);
}

void *os_new_track(int32_t size, const char *file, int32_t line) {
    if (size < 0) return nullptr;
    auto *h = static_cast<os_track_memory *>(malloc(header_room + static_cast<size_t>(size)));
    if (h == nullptr) return nullptr;
    h->forw = nullptr;
    h->osiz = size;
    initstrings(&h->lfil, file == nullptr ? "" : file);
    h->lfil.body[h->lfil.length] = '\0';
    h->line = line;
    os_lock_mutex(&os_new_mutex);
    h->back = os_new_tail;
    if (os_new_tail != nullptr)
        os_new_tail->forw = h;
    else
        os_new_head = h;
    os_new_tail = h;
    os_unlock_mutex(&os_new_mutex);
    return reinterpret_cast<char *>(h) + header_room;
}

void os_dispose_track(void *block) {
    if (block == nullptr) return;
    os_track_memory *h = header_of(block);
    os_lock_mutex(&os_new_mutex);
    if (h->back != nullptr)
        h->back->forw = h->forw;
    else
        os_new_head = h->forw;
    if (h->forw != nullptr)
        h->forw->back = h->back;
    else
        os_new_tail = h->back;
    os_unlock_mutex(&os_new_mutex);
    free(h);
}

void os_dump_track(void) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    fputs("Dump of allocated memory: \n", stream);
    os_lock_mutex(&os_new_mutex);
    for (const os_track_memory *h = os_new_head; h != nullptr; h = h->forw)
        fprintf(stream, "%40.40s%10d%10d0x%.8lx\n", h->lfil.body, h->line, h->osiz,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)));
    os_unlock_mutex(&os_new_mutex);
}

}  // extern "C"
