/*
 * options.h - option files and option lists.
 *
 * An option list is a singly linked chain of `option` records reached
 * through a pointer to its first record (null for an empty list).  The
 * caller owns it and frees it with dispose_options.  Names are 1 to 80
 * characters, case as written, and compare without regard to case; a
 * record whose name is empty (and is not a group header) was deleted and is
 * skipped by every lookup, writer and copy.
 *
 * Values (and the charset and language parts of MIME parameters) are slices
 * of storage chains of 8,192-character bigvstringl nodes shared by the
 * records of one list: a slice starts at 0-based offset `*base` of node
 * `*ptr` and runs on through the following nodes for `*len` characters; an
 * empty slice has base -1 and length 0.  A chain belongs to the record whose
 * slice begins at offset 0 of its first node, and that record's disposal
 * frees it.
 *
 * Group headers ([name=value] lines) open groups; lookups by name see only
 * the records before the first group header with a non-empty name.  The
 * first record of a hashed list holds a table of OPTION_HASH_SIZE buckets,
 * valid until the list is changed.
 *
 * Option files are NAME=value lines; a value ending in a backslash is
 * continued by the next line; '!', ';' and '#' open comment lines; "<file"
 * and "@file" include files; &/NAME/ and &/NAME:default/ are tailor
 * references.  Readers return false on a line without '=', an empty name or
 * a name over 80 characters (and on include failures with
 * OPTION_READ_REPORT); the records read before stay in the list.
 *
 * Diagnostics go only to the debug output, and only while option_log has
 * set a logging mask: bit 1 echoes the input lines, bit 2 dumps the
 * interpreted options.  The values of secret options (a name holding the
 * word PASSWORD, SECRET, PASSPHRASE or KEY) are shown as "********".
 */
#ifndef VORL_UTIL_OPTIONS_H
#define VORL_UTIL_OPTIONS_H

#include <stdio.h>

#include "vorl/util/types.h"

typedef struct option {
    struct option *link;
    optionvstring optname;
    int32_t optvalbase;
    int32_t optvallen;
    bigvstringl *optvalptr;
    struct option **hash_table;
    struct option *hash_chain;
    boolean groupname;
    int32_t charvalbase;
    int32_t charvallen;
    bigvstringl *charvalptr;
    int32_t langvalbase;
    int32_t langvallen;
    bigvstringl *langvalptr;
    int32_t optpart;
} option;

/* Buckets of the hash index held by the first record of a hashed list. */
#define OPTION_HASH_SIZE 128

/* Flags of read_options. */
#define OPTION_READ_REPORT 1      /* an include that fails makes the reading fail */
#define OPTION_READ_TRIM 2        /* trailing blanks removed, empty lines skipped */
#define OPTION_READ_NOINCLUDE 4   /* include lines are not followed */
#define OPTION_READ_READCONFIG 8  /* include files opened in mode readconfig */
#define OPTION_READ_TOPGROUPS 16  /* group headers only in the top file */
#define OPTION_READ_NOGROUPS 32   /* no group headers at all */

/* Bits of the logging mask of option_log. */
#define OPTION_LOG_ECHO 1
#define OPTION_LOG_DUMP 2

VORL_BEGIN_DECLS

/* Line sources and sinks of the callback readers and writers.  A reader
 * returns below 128 for a line, 139 at the end of the text, any other value
 * of 128 or more for a failure.  A writer gets each line without its line
 * end; a value of 128 or more stops the writing. */
typedef rp_replyval (*option_read_line)(void *icontext1, bigvstring *line);
typedef rp_replyval (*option_write_line)(void *icontext1, const vstring *line);
/* Called for each matching group: its name, its value (cut at 252) and the
 * first record after its header; a negative result stops the walk. */
typedef int32_t (*option_put_group)(void *icontext1, const vstring *groupname,
                                    const vstring *groupvalue, option *group_options);

/* Reading. */

/* Reads the open stream f to its end and appends its options to *options
 * (a null head starts a new list); the caller opens and closes f.  True when
 * the stream was read to its end without error. */
VORL_API boolean read_options(FILE *f, option **options, int32_t flags);
/* Sets *options to null, opens the file by logical name in mode read_only,
 * reads it with read_options and closes it.  A file that does not exist
 * gives true and an empty list; any other opening failure false. */
VORL_API boolean read_options_file(vstring *filename, option **options, int32_t flags);
/* Reads option text from the caller's line source: no includes, no tailor
 * references, no trimming, group headers always recognised.  flags is not
 * used. */
VORL_API boolean read_options_func(void *icontext1, rp_replyval (*read_line)(void *, bigvstring *),
                                   option **options, int32_t flags);
/* Sets the logging mask of the readers and returns the previous one. */
VORL_API int32_t option_log(int32_t log);

/* Lookup. */

/* Builds or rebuilds the hash index in the first record; null is left
 * alone.  Only the records before the first group header are indexed. */
VORL_API void hash_options(option *options);
/* Finds the first option of the name before the first group header and
 * copies its value (cut at 252).  A negative name length scans from the
 * head and moves the head past the match, so repeated calls walk repeated
 * options (a hashed list answers its first occurrence, head unchanged). */
VORL_API boolean get_option_string(option **options, const vstring *opt, vstring *val);
/* The same cut at 8,192; a negative length always scans and advances. */
VORL_API boolean get_option_bigstring(option **options, const vstring *opt, bigvstring *val);
/* The value as a number (getnum: signs, "_", base%digits) ended by a blank,
 * a tab or the end. */
VORL_API boolean get_option_int(option **options, const vstring *opt, int32_t *optint);
/* The value as a real number (getreal) ended by a blank, a tab or the end. */
VORL_API boolean get_option_real(option **options, const vstring *opt, double *optreal);
/* The value as a list of character codes 0 to 255: "9, 32, 48:57"; codes
 * are separated by ',' (blanks may follow it), a:b appends a to b.  On
 * false optchars keeps the codes appended so far. */
VORL_API boolean get_option_chars(option **options, const vstring *opt, vstring *optchars);
/* Calls put_group for each group header, in list order, whose name matches
 * the wildcard pattern without regard to case (an empty pattern matches
 * every group). */
VORL_API void get_option_group(option *options, const vstring *groupname_pattern, void *icontext1,
                               option_put_group put_group);
/* Finds the first matching group header: its name, its value (cut at 252)
 * and the first record after it in *group_options.  When none matches,
 * *group_options is null and the name and value are empty (an empty group
 * at the end of the list also gives null, but with its name).  Passing
 * *group_options back as options finds the next matching group. */
VORL_API void get_option_group_handle(option *options, const vstring *groupname_pattern,
                                      vstring *groupname_result, vstring *group_value,
                                      option **group_options);

/* Changing, copying, freeing. */

/* Adds opt=val.  The name length |opt.length| must be 1 to 80, else nothing
 * happens.  A positive length puts the record first and empties the names of
 * the later non-group records of that name; a negative length appends the
 * record at the end, one more occurrence of a repeated option. */
VORL_API void put_option_string(option **options, const vstring *opt, const vstring *val);
/* The same with the value val followed by the texts of the nodes of valover
 * (null for none). */
VORL_API void put_option_bigstring(option **options, const vstring *opt, const bigvstring *val,
                                   const bigvstringl *valover);
/* Empties the name of every non-group record of the name. */
VORL_API void delete_option(option *options, const vstring *opt);
/* Appends to *dst a copy of every record of src with a non-empty name,
 * group headers included. */
VORL_API void cat_options(option **dst, const option *src);
/* Frees every record, the chains it owns and its hash table; *options
 * becomes null. */
VORL_API void dispose_options(option **options);

/* Writing as option-file text that read_options reads back as the same
 * options: NAME=value or [NAME=value] lines of at most 250 characters of
 * text, a longer ordinary value continued over lines ending in a backslash
 * (a group value is cut to its line).  A continued line never begins with
 * '!', ';', '#', '<' or '@': the split moves back, and where no character
 * of the line may begin the next one the value ends there.  A value is cut
 * before its first carriage return or line feed; a record whose name holds
 * one is left out.  Every "&/" is written "&//", which the reader's
 * tailor-reference expansion turns back into "&/". */
VORL_API void write_options(FILE *f, const option *options);
/* The same through write_line, lines without line ends and without the
 * "&//" escape (read_options_func expands no references); the first reply
 * of 128 or more is returned, otherwise 9. */
VORL_API rp_replyval write_options_func(const option *options, void *icontext1,
                                        option_write_line write_line);

VORL_END_DECLS

#endif
