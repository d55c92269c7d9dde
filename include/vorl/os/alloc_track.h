/*
 * alloc_track.h - heap blocks with optional checks, and tracked blocks.
 *
 * os_malloc and os_free follow the bits of os_environment.malloc_check:
 * OS_MALLOC_FILL fills new blocks with 0xA5 and freed ones with 0x52;
 * OS_MALLOC_LENGTH_WORDS keeps the caller's size in a 32-bit word just
 * before the block (a block keeps the alignment of the heap: the word sits
 * at the end of a 16-byte prefix).  A block must be freed under the same
 * bits it was taken with.  An allocation that fails takes the library's
 * fatal error exit with code -2.
 *
 * Tracked blocks carry a header on a process-wide list (head os_new_head,
 * tail os_new_tail, guarded by os_new_mutex) naming the source file and
 * line that took them; os_dump_track lists them on the debug output stream.
 */
#ifndef VORL_OS_ALLOC_TRACK_H
#define VORL_OS_ALLOC_TRACK_H

#include "vorl/util/types.h"

/* The header of a tracked block; the caller's block follows it (at the next
 * multiple of 16 bytes). */
typedef struct os_track_memory {
    struct os_track_memory *forw;
    struct os_track_memory *back;
    int32_t osiz;  /* the caller's size */
    vstring lfil;  /* source file name, at most 252 characters */
    int32_t line;  /* source line */
} os_track_memory;

VORL_BEGIN_DECLS

VORL_API extern os_track_memory *os_new_head;
VORL_API extern os_track_memory *os_new_tail;

/* A block of size bytes (0 is taken as 1); never null. */
VORL_API void *os_malloc(size_t size);
/* Releases a block of os_malloc; null is ignored. */
VORL_API void os_free(void *block);

/* A block of size bytes (0 to 2,147,483,647) behind a header appended to
 * the tracking list; null when it cannot be had.  file may be null. */
VORL_API void *os_new_track(int32_t size, const char *file, int32_t line);
/* Unlinks and releases a block of os_new_track; null is ignored. */
VORL_API void os_dispose_track(void *block);
/* Writes "Dump of allocated memory: " and one line per tracked block, in
 * allocation order: file (40 columns), line and size (10 columns each) and
 * the header's address in hexadecimal. */
VORL_API void os_dump_track(void);

VORL_END_DECLS

#endif
