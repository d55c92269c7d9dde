/*
 * format.h - format files: templates in which "%" and a keyword stand for
 * a value of the store object being shown.
 *
 * A format file parses into a doubly linked list of elements (literal
 * text or keywords, each with its conversion text).  Parsed files are kept
 * in a process-wide cache of 32 slots keyed by full file name and file
 * identity, and lists are shared by reference counting: every reader gets
 * one reference and gives it back with MAILCRIB_format_dispose.
 *
 * Statuses are the store's: 6 bad argument, 48 illegal file name, the
 * file routines' codes (46 cannot open), 92 no memory while parsing.
 *
 * The expansion of lists over store objects is in vorl/mailcrib/listing.h.
 */
#ifndef VORL_MAILCRIB_FORMAT_H
#define VORL_MAILCRIB_FORMAT_H

#include <stdint.h>

#include "vorl/base.h"

VORL_BEGIN_DECLS

/* Conditions of an element in a listing ("special"). */
#define MAILCRIB_FORMAT_ALWAYS 15
#define MAILCRIB_FORMAT_FIRST 1
#define MAILCRIB_FORMAT_NOT_FIRST 14
#define MAILCRIB_FORMAT_LAST 8
#define MAILCRIB_FORMAT_NOT_LAST 7

#define MAILCRIB_FORMAT_NAME_MAX 128
#define MAILCRIB_FORMAT_CACHE_SLOTS 32
#define MAILCRIB_FORMAT_CHUNK 2048
#define MAILCRIB_FORMAT_KEYWORD_MAX 40

typedef struct format_element_s {
    uint8_t elem_type; /* 0 literal text, else the keyword's kind */
    uint8_t ptr_index; /* object slot or variant of the keyword */
    uint16_t offset;   /* position of the keyword's field in its object */
    const char *format; /* conversion text: the table's or one in braces */
    int32_t scale;
    boolean free_format; /* format was taken from braces */
    boolean eol;         /* a line ends after the element's output */
    int32_t ref_count;   /* holders of the list; counts on the first element */
    int32_t buflen, maxbuflen;
    int32_t special; /* first/last condition */
    char *buffer;    /* literal text, NUL-ended */
    struct format_element_s *prev, *next;
} MAILCRIB_format_element;

typedef struct table_entry {
    uint8_t elem_type;
    uint8_t ptr_index;
    uint16_t offset;
    const char *format;
    int32_t scale;
    int32_t length; /* 0 for the end entry, which never matches */
    const char *name;
} table_entry;

typedef struct MAILCRIB_format_cache_entry {
    char fname[132];
    int32_t fname_len; /* 0 for an empty slot */
    int64_t mtime;     /* seconds */
    /* The file's identity beside its time, so that a file rewritten within
     * the second it was read is parsed again. */
    int64_t mtime_nsec;
    int64_t size;
    uint64_t dev, ino;
    MAILCRIB_format_element *e; /* the cache holds one reference */
    int32_t next;               /* slot that follows in the replacement ring */
} MAILCRIB_format_cache_entry;

typedef struct MAILCRIB_format_cache {
    int32_t cache_size;
    int32_t next_slot;
    MAILCRIB_format_cache_entry *cache_entries;
} MAILCRIB_format_cache;

/* Reads the format file format_file below the directory dir_path (which
 * ends with "/") through the process-wide cache, with first/last blocks
 * expanded; *e_root gets one reference (null for an empty file). */
VORL_API int32_t MAILCRIB_format_read(MAILCRIB_format_element **e_root, const char *format_file,
                                      int32_t format_file_len, const char *dir_path, int32_t dir_path_len);
/* Gives back one reference to the list that holds e (null accepted): 0. */
VORL_API int32_t MAILCRIB_format_dispose(MAILCRIB_format_element *e);
/* Releases the cache and returns the formatter to its state before the
 * first read: 0, or 1 when it was not set up. */
VORL_API int32_t MAILCRIB_format_end(void);

/* The parser over any sorted keyword table.  cache may be null; options
 * bit 0 expands first/last blocks.  format_read: options 0. */
VORL_API int32_t format_read2(MAILCRIB_format_element **e_root, const char *format_file, int32_t format_file_len,
                              const char *dir_path, int32_t dir_path_len, const table_entry *table,
                              int32_t table_size, MAILCRIB_format_cache *cache, int32_t options);
VORL_API int32_t format_read(MAILCRIB_format_element **e_root, const char *format_file, int32_t format_file_len,
                             const char *dir_path, int32_t dir_path_len, const table_entry *table,
                             int32_t table_size, MAILCRIB_format_cache *cache);
/* Parses len characters of text held in memory: 0, 6, 92. */
VORL_API int32_t format_read_mem(MAILCRIB_format_element **e_root, const char *line, int32_t len,
                                 const table_entry *table, int32_t table_size);
VORL_API int32_t format_dispose(MAILCRIB_format_element *e);
VORL_API int32_t format_dispose_internal(MAILCRIB_format_element *e, boolean lock);
VORL_API int32_t format_cache_init(MAILCRIB_format_cache *cache, MAILCRIB_format_cache_entry *cache_entries,
                                   int32_t cache_size);
VORL_API int32_t format_cache_dispose(MAILCRIB_format_cache *cache);

VORL_END_DECLS

#endif
