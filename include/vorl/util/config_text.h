/*
 * config_text.h - the line reader of configuration text.
 *
 * Every configuration file is read through one reader that hands out one
 * logical line at a time.  On the way it expands tailor references
 * (&/NAME/ and &/NAME:default/ become the tailor value of NAME, else the
 * default, else nothing), follows include lines ("<file" or "@file") into
 * nested files and back, drops comment lines and counts the physical lines
 * of every open file so that callers can name the place of an error.
 *
 * The reading state is a plain record owned by the caller.  Its arrays are
 * 0-based in C: depth n (1 for the top file, 2 to 5 for nested include
 * files) lives at index n - 1, so the top file is files[0], names[0] and
 * line_count[0], and the current file is files[index - 1].
 *
 * Before the first read the caller sets files[0] (or first_ptr), index 1,
 * names[0] (may be empty), line_count[0] 0, and report, report_names, trim,
 * maxind and flags.  Every reading ends with close_file_stack, also after a
 * failure.  The record holds no heap memory.
 */
#ifndef VORL_UTIL_CONFIG_TEXT_H
#define VORL_UTIL_CONFIG_TEXT_H

#include <stdio.h>

#include "vorl/util/types.h"

/* The deepest nesting the record holds: the top file and four includes. */
#define INDIRECT_FILE_STACK_DEPTH 5

/* Bits of indirect_file_stack.trim. */
#define FILE_STACK_TRIM_TRAILING 1 /* remove trailing blanks and tabs */
#define FILE_STACK_TRIM_EMPTY 2    /* then drop lines that are empty */

/* Bits of indirect_file_stack.flags. */
#define FILE_STACK_READCONFIG 1   /* open include files in mode readconfig, else read_only */
#define FILE_STACK_NO_INCLUDES 2  /* "<" and "@" lines are ordinary lines */
#define FILE_STACK_SEMICOLONS 4   /* lines beginning with ";;" are comments */

typedef struct indirect_file_stack {
    /* The open files; files[0] the top file, files[1..4] nested includes. */
    FILE *files[INDIRECT_FILE_STACK_DEPTH];
    /* When set, *first_ptr is read in place of files[0] and is never
     * closed by close_file_stack (it stays open for its owner). */
    FILE **first_ptr;
    /* The current depth: 1 for the top file, n for the include file opened
     * at depth n; 0 after close_file_stack. */
    int32_t index;
    /* names[0]: the top file's name as the caller set it; names[1..4]: the
     * include file names exactly as written in the include lines. */
    vstring names[INDIRECT_FILE_STACK_DEPTH];
    /* Physical lines read so far from each open file (dropped lines too). */
    int32_t line_count[INDIRECT_FILE_STACK_DEPTH];
    /* True: an include line that cannot be followed ends the read with -1;
     * false: such a line is dropped silently. */
    boolean report;
    /* True: each include file opened is announced with result 2. */
    boolean report_names;
    /* FILE_STACK_TRIM_ bits. */
    int32_t trim;
    /* Include lines are followed only while index is below maxind: 5 allows
     * four levels of includes, 0 or 1 none.  Values above 5 act as 5. */
    int32_t maxind;
    /* FILE_STACK_ bits. */
    int32_t flags;
} indirect_file_stack;

VORL_BEGIN_DECLS

/* Writes into outstr the text of instr with every tailor reference
 * expanded.  instr and outstr may be the same string.  The name and the
 * default keep at most 252 characters each; the result is cut silently at
 * the capacity (252, 8192).  An inserted value is not scanned again.  A
 * reference with an empty name loses only its closing slash (&// gives &/);
 * an unfinished reference at the end stays as plain text.  Tailor values
 * come from os_get_tailor, which loads the tailor file on first use. */
VORL_API void pumpvstring(const vstring *instr, vstring *outstr);
VORL_API void pumpbigvstring(const bigvstring *instr, bigvstring *outstr);

/* Reads the next logical line into line.  Results:
 *   1  a line was read;
 *   0  end of the top file (only the top file is left open);
 *   2  an include file was just opened (report_names only): line is empty,
 *      names[index - 1] is the new file's name, errno1 (the file's
 *      modification time) and errno2 are what os_open_file returned;
 *  -1  an include line could not be followed (report only): line holds the
 *      include file's name when it failed to open (errno1 and errno2 hold
 *      the opening routine's failure values, index is unchanged), or the
 *      name of the file holding the include line when the nesting limit
 *      was reached.
 * Physical lines longer than the line (251 characters for a vstring, 8191
 * for a bigvstring) are cut there: the rest of the physical line is read
 * and discarded, so the next logical line always starts at a real line
 * start.  A read error of a stream counts as its end of file.  errno1 and
 * errno2 may be null when the caller does not want them. */
VORL_API int32_t read_file_stack(indirect_file_stack *file_stack, const charset *comment_chars,
                                 vstring *line, int32_t *errno1, int32_t *errno2);
VORL_API int32_t bigread_file_stack(indirect_file_stack *file_stack, const charset *comment_chars,
                                    bigvstring *line, int32_t *errno1, int32_t *errno2);

/* Closes the open files from depth index down to depth 2, and the top file
 * too when first_ptr is null, and sets index to 0.  Safe to call twice. */
VORL_API void close_file_stack(indirect_file_stack *file_stack);

VORL_END_DECLS

#endif
