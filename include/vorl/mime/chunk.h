/*
 * chunk.h - the chunk store: lines of text in memory in lists of 32 KB
 * blocks, read forwards or walked backwards, and the blob list of binary
 * bodies.
 *
 * The record format inside a chunk's data is read byte for byte by every
 * user of chunk lists (the enqueue engine, the public interface, the
 * gateways, the body search); it is fixed:
 *
 *   offset 0          the start mark, the 32-bit word -1
 *   from offset 4     records, back to back
 *   offset length     the end mark, the word -1
 *
 *   one record of a line of L bytes (0 <= L <= 8192), L + P + 9 bytes:
 *     0        4  L (32-bit, machine byte order)
 *     4        L  the line's bytes
 *     4 + L    1  the line's da_flags byte
 *     5 + L    P  fill, P = (4 - ((L + 1) mod 4)) mod 4, bytes not set
 *     5 + L + P 4 L again
 *
 * Every word lies at an offset that is a multiple of 4; a negative word is
 * a mark, never a record.  A list is held as its first and last chunk (an
 * empty list has a null first pointer); a read position is a chunk and an
 * offset into its data, starting at the first chunk and offset 4.  A
 * position on an end mark equals offset 4 of the next chunk; empty chunks
 * (length 4) may occur anywhere and readers pass over them.
 *
 * Header chunks (hdrs true) hold only the lines da_header_to_chunk wrote:
 * it always starts a fresh one, and the other writers never put a line
 * into one (they start a body chunk behind it, or in front of it for a
 * prefix).
 *
 * Free chunks are kept process-wide in da_chunk_cache (at most 65, count in
 * da_chunk_cache_use) under da_cache_mutex; bit OS_MALLOC_BYPASS_CACHES of
 * os_environment.malloc_check sends chunks straight to and from the heap.
 *
 * No record is longer than 8192 bytes: the writers that take longer texts
 * (da_write_segment, da_hugewrite_line) store them as 8192-byte records
 * with flags 1 followed by the rest with the caller's flags.  When no
 * memory can be had for a chunk, a line is not stored: the boolean
 * writers return false, da_read_all and da_header_to_chunk return 220 and
 * da_put_start sets its pointer to null.
 */
#ifndef VORL_MIME_CHUNK_H
#define VORL_MIME_CHUNK_H

#include "vorl/header/model.h"
#include "vorl/header/options.h"
#include "vorl/util/types.h"

/* Bytes of data in one chunk. */
enum { da_chunk_data = 32768 };
/* The largest line of one record. */
enum { da_chunk_line_max = 8192 };
/* Most bytes a blob can hold. */
enum { da_blob_data = 10000000 };
/* Most free chunks the cache keeps. */
enum { da_chunk_cache_max = 65 };

typedef struct da_chunk {
    struct da_chunk *prev; /* null for the first chunk */
    struct da_chunk *next; /* null for the last chunk */
    int32_t length;        /* offset of the end mark in data; 4 when empty */
    char data[da_chunk_data];
    boolean hdrs; /* a header chunk */
} da_chunk;

/* One block of a binary body.  A blob is allocated with malloc, with room
 * for size bytes of data only: offsetof(da_blob, data) + size. */
typedef struct da_blob {
    struct da_blob *prev;
    struct da_blob *next;
    int32_t size;   /* room allocated for data */
    int32_t length; /* bytes filled */
    char data[da_blob_data];
} da_blob;

/* The library's line reader: fills line, may set *flags, returns a reply
 * value; 128 and more (139 at the end) ends the reading. */
typedef rp_replyval (*da_read_line_routine)(void *rcontext1, bigvstring *line, da_flags *flags);

VORL_BEGIN_DECLS

VORL_API extern da_chunk *da_chunk_cache;
VORL_API extern int32_t da_chunk_cache_use;

/* ---- chunks and the cache ---- */

/* *chunk_ptr := a chunk from the cache or the heap, prev and next null;
 * length, data and hdrs not set.  Null when the heap has none. */
VORL_API void da_new_chunk_cache(da_chunk **chunk_ptr);
/* Gives one chunk back (cache or heap) and nulls *chunk_ptr; null ignored. */
VORL_API void da_dispose_chunk_cache(da_chunk **chunk_ptr);
/* Gives back every chunk along next from *chunk_ptr and nulls it. */
VORL_API void da_dispose_chunk_list(da_chunk **chunk_ptr);
/* Frees every blob along next from *blob_ptr and nulls it. */
VORL_API void da_dispose_blob_list(da_blob **blob_ptr);

/* ---- writers ---- */

/* Appends one record. */
VORL_API void da_write_line(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const bigvstring *line,
                            da_flags flags);
/* Appends len bytes (more than 8192 as several records, see above); false
 * only when no chunk could be had. */
VORL_API boolean da_write_segment(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, const char *line,
                                  int32_t len, da_flags flags);
/* The same for a hugevstring. */
VORL_API boolean da_hugewrite_line(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                                   const hugevstring *line, da_flags flags);
/* Inserts one record in front of the first record of the list; a first
 * chunk without room gets a new chunk in front of it. */
VORL_API boolean da_write_prefix(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                                 const bigvstring *line, da_flags flags);

/* ---- readers ---- */

/* Copies the record at the position into line and its flag byte into
 * *flags (flags may be null) and advances; the position then rests on a
 * record or on the final end mark.  False when no record is left. */
VORL_API boolean da_read_line(da_chunk **chunk_ptr, int32_t *position, bigvstring *line, da_flags *flags);
/* The same, pointing *get_ptr at the record inside the chunk (its length
 * word and bytes read as a counted string; nothing behind them is set). */
VORL_API boolean da_get_line(da_chunk **chunk_ptr, int32_t *position, bigvstring **get_ptr, da_flags *flags);
/* Moves over marks to the next record, first over the record at the
 * position when skip is true, and points *length_ptr at that record's
 * length word without passing it.  False at the end of the list. */
VORL_API boolean da_next_line(da_chunk **chunk_ptr, int32_t *position, boolean skip, int32_t **length_ptr);
/* Moves back to the start of the record before the position, across
 * chunks; false, position unchanged, at the start of the list. */
VORL_API boolean da_previous_line(da_chunk **chunk_ptr, int32_t *position);

/* ---- filling in place ---- */

/* Starts a new chunk and appends every line read_line delivers (one
 * trailing LF removed), written by the reader straight into the chunk; a
 * line moves back into a previous non-header chunk that has room.  The
 * reader's last value, 139 given as 9. */
VORL_API rp_replyval da_read_all(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, void *rcontext1,
                                 da_read_line_routine read_line);
/* Links a new chunk and points *put_ptr at its offset 4, where the caller
 * writes one line as a bigvstring. */
VORL_API void da_put_start(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, bigvstring **put_ptr);
/* Commits that line (one trailing LF removed) as a record; it moves back
 * into the chunk before when that is not a header chunk and has room.
 * *put_ptr must still be where da_put_start set it (else nothing is done). */
VORL_API void da_put_finish(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, bigvstring **put_ptr,
                            da_flags flags);

/* ---- headers ---- */

/* Appends the header, decoded and trimmed for display, as header chunks
 * (he_write_decoded_header with the layout arguments), then with
 * compare_digest and a non-empty digest a note on the first Content-MD5
 * line, then an empty line.  9, or the header writer's failure (nothing
 * more is written then). */
VORL_API rp_replyval da_header_to_chunk(he_line_buffer **header, int line_length,
                                        he_header_options *header_options, const vstring *bold_on,
                                        const vstring *bold_off, const vstring *underline_on,
                                        const vstring *underline_off, const vstring *reverse_on,
                                        const vstring *reverse_off, const vstring *charset_name_1,
                                        const vstring *charset_name_2, const vstring *digest,
                                        boolean compare_digest, da_chunk **first_chunk_ptr,
                                        da_chunk **last_chunk_ptr);

VORL_END_DECLS

#endif
