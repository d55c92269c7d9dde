/*
 * mode_text.h - the records of the paragraph formatter of the content-mode
 * engine: one formatting group and the pending-line state.
 *
 * Text whose paragraphs are long lines is set into lines of a fixed width:
 * characters are placed by column into a line buffer (overstriking, tab
 * stops, backspace) and a long line is broken at blanks.  The engine's
 * mode_type holds the groups as a list from group_first to group_last and
 * the line state as text_info; the paragraph conversion uses exactly one
 * group.  The records are plain and laid out field by field in this order.
 */
#ifndef VORL_MIME_MODE_TEXT_H
#define VORL_MIME_MODE_TEXT_H

#include "vorl/util/types.h"

/* The most characters the pending line holds. */
enum { mode_text_line_max = HUGEVSTRING_CAPACITY };

/* How a group treats its lines. */
typedef enum mode_state {
    mode_nowrap = 0, /* lines are written as they come */
    mode_wrap = 1,   /* long lines are broken at blanks */
    mode_fill = 2    /* as mode_wrap, and runs of blanks are collapsed */
} mode_state;

typedef enum mode_text_color_spec {
    mode_text_red = 0,
    mode_text_blue,
    mode_text_green,
    mode_text_yellow,
    mode_text_cyan,
    mode_text_magenta,
    mode_text_black,
    mode_text_white,
    mode_text_rgb
} mode_text_color_spec;

/* A group's colour; red, green and blue only for mode_text_rgb.  Kept in
 * the record, never used by the formatter. */
typedef struct mode_text_color {
    mode_text_color_spec spec;
    uint16_t red;
    uint16_t green;
    uint16_t blue;
} mode_text_color;

/* One formatting group. */
typedef struct mode_group {
    struct mode_group *prev;
    struct mode_group *next;
    shortvstring mgroup_name; /* empty */
    mode_state mstate;        /* set-up value mode_wrap */
    boolean ljustify;         /* set-up value 1 */
    boolean rjustify;         /* set-up value 0 */
    int32_t rm;               /* right margin in columns, set-up value 80 */
    int32_t lm;               /* left margin in columns, set-up value 0 */
    int32_t size;             /* set-up value 0 */
    mode_text_color color;    /* not set up */
    int32_t bold;             /* nesting count: characters placed while above 0 are bold */
    int32_t underline;        /* nesting count: likewise underlined */
} mode_group;

/* The marks of one character of the pending line. */
typedef struct mode_text_flags {
    boolean bold;
    boolean underline;
} mode_text_flags;

/* The pending-line state. */
typedef struct mode_text_info {
    hugevstring line;                          /* the pending line */
    vstring command;                           /* a tag being collected (enriched reader) */
    mode_text_flags flags[mode_text_line_max]; /* one per character of line */
    double length;                             /* sum of the widths of line's characters */
    double widths[256];                        /* width of each character code, all 1.0 */
    int32_t row;                               /* line-output passes made, starts at 1 */
    int32_t col;                               /* 1-based column of the next character */
    boolean flags_modified;                    /* some character of line is marked */
    int32_t sppos;                             /* counters of the HTML writer */
    int32_t spcnt;
    int32_t splast;
    int32_t tabcnt;
} mode_text_info;

#endif
