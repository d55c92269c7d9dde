/*
 * strings.h - counted strings, their character tables and free lists.
 *
 * Setting, copying and appending with silent cutting at the capacity,
 * single characters and hexadecimal digits, lines through standard streams,
 * slices packed into shared 252-character nodes, and the three process-wide
 * free lists (vstring, vstringl, bigvstringl blocks), each behind its own
 * mutex.  None of the string operations allocates or reports cutting.
 *
 * Length words are never trusted beyond the capacity: a string whose
 * length is negative counts as full when appended to and as empty when
 * read from.  Positions are 1-based.
 */
#ifndef VORL_UTIL_STRINGS_H
#define VORL_UTIL_STRINGS_H

#include <stdio.h>

#include "vorl/os/mutex.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Character tables, indexed by byte value. */
VORL_API extern const unsigned char convert_to_lowercase[256];
VORL_API extern const unsigned char convert_to_uppercase[256];
VORL_API extern const unsigned char ascii_ctype_table[256];
VORL_API extern const unsigned char decode_base_table[256];

/* Class bits of ascii_ctype_table. */
#define ASCII_UPPER 1
#define ASCII_LOWER 2
#define ASCII_DIGIT 4
#define ASCII_SPACE 8
#define ASCII_PUNCT 16
#define ASCII_CNTRL 32
#define ASCII_BLANK 64
#define ASCII_XDIGIT 128

/* Setting. */
VORL_API void initstrings(vstring *st, const char *text);
VORL_API void biginitstrings(bigvstring *st, const char *text);
VORL_API void hugeinitstrings(hugevstring *st, const char *text);
VORL_API void initstring(vstring *st, const char *pointer, int32_t len);
VORL_API void initstringv(vstring *st, const char *pointer, int32_t len);
VORL_API void biginitstring(bigvstring *st, const char *pointer, int32_t len);
VORL_API void hugeinitstring(hugevstring *st, const char *pointer, int32_t len);

/* Appending one character. */
VORL_API void catchar(vstring *st, char c);
VORL_API void bigcatchar(bigvstring *st, char c);
VORL_API void hugecatchar(hugevstring *st, char c);

/* Copying a string of the same type. */
VORL_API void copyvstring(vstring *dest, const vstring *source);
VORL_API void copybigvstring(bigvstring *dest, const bigvstring *source);

/* Appending counted strings. */
VORL_API void catvstring(vstring *st, const vstring *suffix);
VORL_API void catbigvstring(bigvstring *st, const vstring *suffix);
VORL_API void cathugevstring(hugevstring *st, const vstring *suffix);
VORL_API void bigcatvstring(bigvstring *st, const bigvstring *suffix);
VORL_API void hugecatvstring(hugevstring *st, const bigvstring *suffix);
VORL_API void catshortvstring(vstring *st, const shortvstring *suffix);
VORL_API void lowercatvstring(vstring *st, const vstring *suffix);
VORL_API void uppercatvstring(vstring *st, const vstring *suffix);

/* Appending NUL-terminated texts and byte runs. */
VORL_API void catvstrings(vstring *st, const char *text);
VORL_API void bigcatvstrings(bigvstring *st, const char *text);
VORL_API void hugecatvstrings(hugevstring *st, const char *text);
VORL_API void catnchar(vstring *st, const char *pointer, int32_t len);

/* Appends a 32-byte channel name, stopping before the first NUL or blank. */
VORL_API void catchancode(vstring *st, const char *name);

/* Case folding through the tables (ASCII letters only). */
VORL_API int lower_case(int c);
VORL_API int upper_case(int c);
VORL_API char *lcase(char *text);
VORL_API char *ucase(char *text);

/* Hexadecimal digits.  convertic: "0".."9", "A".."F" for 0..15, else "?".
 * convertci: 0..15 for a hex digit of either case, -1 for "=", -2 for "*",
 * -3 for anything else.  converthi: the value of the two digits at 1-based
 * positions pos and pos+1 (not checked; -1 when they lie outside the body).
 * convertih: with pos below 1 appends the two upper-case digits of val,
 * else overwrites positions pos and pos+1 (nothing when outside the body). */
VORL_API char convertic(int32_t i);
VORL_API int32_t convertci(int c);
VORL_API int32_t converthi(const vstring *st, int32_t pos);
VORL_API void convertih(vstring *st, int32_t pos, int32_t val);

/* Standard streams: write returns the whole items written (0 or 1).  Read
 * keeps the first inilen characters and reads one line behind them, at most
 * capacity - inilen - 1 bytes; a line feed at the end is dropped (a NUL
 * follows the text).  It returns false, leaving st unchanged, at end of file,
 * on a read error and when inilen is negative or leaves no room for a byte. */
VORL_API int32_t writevstring(FILE *stream, const vstring *st);
VORL_API int32_t writebigvstring(FILE *stream, const bigvstring *st);
VORL_API int32_t writehugevstring(FILE *stream, const hugevstring *st);
VORL_API boolean readvstring(FILE *stream, vstring *st, int32_t inilen);
VORL_API boolean readbigvstring(FILE *stream, bigvstring *st, int32_t inilen);
VORL_API boolean readhugevstring(FILE *stream, hugevstring *st, int32_t inilen);

/* Slices over a storage list whose head is the newest node.  The empty
 * slice is {null, 0, 0}; a slice that ends at the end of its node's text
 * gives its space back when it is deleted or moved. */
VORL_API void copysegstring(segstring *seg, vstringl **storage, const vstring *source);
VORL_API void catsegstring(segstring *seg, vstringl **storage, const vstring *suffix);
VORL_API void delsegstring(segstring *seg);
VORL_API void segcopystring(vstring *dest, const segstring *seg);
VORL_API void segcatstring(vstring *st, const segstring *seg);

/* Free lists.  Blocks are not cleared; give-back sets the pointer to null
 * and ignores a null one.  A list keeps at most 65 blocks, the rest go back
 * to the heap; bit OS_MALLOC_BYPASS_CACHES of os_environment.malloc_check
 * sends every take and give-back to the heap.  An exhausted heap hands out a
 * null block.  The list chains are given back first node to last. */
VORL_API void new_vstring_cache(vstring **p);
VORL_API void new_vstringl_cache(vstringl **p);
VORL_API void new_bigvstringl_cache(bigvstringl **p);
VORL_API void dispose_vstring_cache(vstring **p);
VORL_API void dispose_vstringl_cache(vstringl **p);
VORL_API void dispose_bigvstringl_cache(bigvstringl **p);
VORL_API void dispose_vstringl_list(vstringl **head);
VORL_API void dispose_bigvstringl_list(bigvstringl **head);

/* The mutexes of the three free lists, of the simple random seed and of the
 * debug output.  init_lookaside_caches creates them once at start-up, before
 * the program starts threads; flush_lookaside_caches gives every held block
 * back to the heap. */
VORL_API extern OS_MUTEX vstring_cache_mutex;
VORL_API extern OS_MUTEX vstringl_cache_mutex;
VORL_API extern OS_MUTEX bigvstringl_cache_mutex;
VORL_API extern OS_MUTEX random_mutex;
VORL_API extern OS_MUTEX debug_mutex;
VORL_API void init_lookaside_caches(void);
VORL_API void flush_lookaside_caches(void);

/* Held around a group of debug lines that must stay together. */
VORL_API void lock_debug_mutex(void);
VORL_API void unlock_debug_mutex(void);

VORL_END_DECLS

#endif
