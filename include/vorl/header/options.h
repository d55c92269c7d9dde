/*
 * options.h - header option files: how each header type is trimmed and
 * laid out when a header is written.
 *
 * A header option file is read as a header: one line per type (label,
 * colon, comma-separated NAME=value options), continuation lines, include
 * files nested at most 5 deep, comment characters ';', '#' and '!'.  The
 * pseudo labels DEFAULTS (or DEFAULT), OTHERS, X-OTHERS and CONTENT-OTHERS
 * (or their singular forms) name the types the file does not name, and the
 * three catch-alls.  Outside double quotes blanks are dropped and a
 * backslash makes the next character literal; inside quotes every
 * character is kept; a colon outside quotes discards the option text
 * gathered on its line.
 *
 * Keywords: PRECEDENCE, MAXIMUM, MAXLINES, CUTLINES, MAXCHARS, GROUP,
 * EMPHASIS, EUDORA, LINELENGTH (integers; a value that is not a number
 * gives the keyword's default), FILL, ADD, RELABEL (texts of at most 252
 * characters, appended to lists; the catch-alls keep none, from their own
 * lines or from the defaults).  Any other name is kept on the type's
 * option list.  2147483647 means no limit.
 *
 * Types that take the defaults share the lists of the first such type,
 * which alone frees them (the dup flags mark the others).  A read that adds
 * to an existing record first gives each type lists of its own.
 *
 * The writer puts a quote inside a quoted text as "\"" (closing the quote,
 * a literal quote, reopening), since the reader keeps a backslash inside
 * quotes as it stands, and "&/" as "&//", since the reader expands tailor
 * references; written files read back to the same settings as long as they
 * stay within the header reader's line limit.
 */
#ifndef VORL_HEADER_OPTIONS_H
#define VORL_HEADER_OPTIONS_H

#include <stdio.h>

#include "vorl/header/model.h"
#include "vorl/util/options.h"

#define HE_NO_LIMIT 2147483647
#define HE_SUBSTITUTIONS 10

/* The settings of one header type (defaults as he_init_options sets them). */
typedef struct he_header_display {
    int32_t precedence;  /* [0] the writing pass */
    int32_t maximum;     /* [no limit] most lines of the type written */
    int32_t maxlines;    /* [no limit] no line started after this many output lines */
    int32_t maxchars;    /* [no limit] most characters written */
    int32_t cutlines;    /* [no limit] most output lines; a folded line is cut there */
    int32_t emphasis;    /* [0] 1 bold, 2 underlined, 4 reverse label; 8, 16, 32 the value */
    option *options;     /* [null] other NAME=value settings, newest first */
    vstringl *fillin;    /* [null] FILL texts in file order */
    vstringl *addin;     /* [null] ADD texts */
    vstringl *relabel;   /* [null] RELABEL texts */
    boolean optdup;      /* the list is shared with another type: not freed here */
    boolean filldup;
    boolean adddup;
    boolean relabeldup;
    boolean group;       /* [false] GROUP */
    int32_t eudora;      /* [0] EUDORA */
    int32_t linelength;  /* [0] LINELENGTH; 0 the caller's line length */
} he_header_display;

typedef struct he_header_options {
    he_header_display headers[HE_LINE_TYPES];
    int32_t minprec;                /* lowest precedence of any type (at most 0) */
    int32_t maxprec;                /* highest (at least 0) */
    boolean filladd;                /* some type has a FILL or ADD text */
    vstring subst[HE_SUBSTITUTIONS]; /* substitution values, set by the caller */
} he_header_options;

VORL_BEGIN_DECLS

/* A record with the defaults, minprec = maxprec = 0, filladd false, ten
 * empty substitution values. */
VORL_API void he_init_options(he_header_options **he_options);
/* Frees the lists that are not marked shared and the record; *he_options
 * ends null (a null pointer is left alone). */
VORL_API void he_dispose_options(he_header_options **he_options);
/* Reads an open file into *he_options (created when null, else added to).
 * Returns 9, or the header reader's failure: 201 for a line that cannot be
 * read (an include file that cannot be opened, or one nested deeper than
 * five files); 220 when no record can be allocated.  On failure nothing of
 * the file is applied; a record created for the read keeps its defaults. */
VORL_API rp_replyval he_read_options(FILE *options_file, he_header_options **he_options);
/* Sets *he_options to null, opens the file by logical name, reads it and
 * closes it; 170 when it cannot be opened.  On any failure *he_options
 * ends null. */
VORL_API rp_replyval he_read_options_file(vstring *filename, he_header_options **he_options);
/* Writes the settings that differ from the defaults as option-file text;
 * true when any line was written. */
VORL_API boolean he_write_options(FILE *options_file, const he_header_options *he_options);
/* Opens the file for writing, writes and closes it; 9, 169 when it cannot
 * be created, 168 when writing it failed. */
VORL_API rp_replyval he_write_options_file(vstring *filename, const he_header_options *he_options);
/* Trims a header in place by the record: FILL texts of absent types and
 * ADD texts added as lines (as they are, no substitutions), then the
 * woven list rebuilt by precedence passes in output order, up to each
 * type's MAXIMUM, one line a visit for GROUP; lines beyond MAXIMUM stay in
 * their type lists.  Without a record every line is rewoven in output
 * order. */
VORL_API void he_apply_options(he_line_buffer **first, const he_header_options *he_options);

VORL_END_DECLS

#endif
