/*
 * tabs.h - tab stops, a ruler display, and tabs expanded to blanks and
 * blanks compressed to tabs, for programs that format text in columns.
 *
 * Columns count from 1.  tabstops[c - 1] is the column a tab typed in
 * column c reaches; sizeofch[b] the columns character b advances (after a
 * character the column grows by its width, falls back to 1 at 0 or less,
 * and stops at maxcol).  After ch_initab: maxcol 8192, no stops, widths 0
 * for the controls but backspace (-1) and carriage return (back to column
 * 1), 1 for every other byte, the tab character 9.
 *
 * Values outside the columns (a stop at 0 or past maxcol, an increment of
 * 0 or less) are ignored, and a tab is written only where it moves the
 * column.
 */
#ifndef VORL_CHARSET_TABS_H
#define VORL_CHARSET_TABS_H

#include "vorl/util/options.h"
#include "vorl/util/types.h"

#define CH_TAB_COLUMNS 8192

typedef struct ch_tabsettings {
    int32_t tabstops[CH_TAB_COLUMNS];
    int32_t sizeofch[256];
    int32_t maxcol;
    int32_t tabchar;
} ch_tabsettings;

/* Receives one ruler line. */
typedef void (*ch_tab_write_line)(const bigvstring *line);

VORL_BEGIN_DECLS

VORL_API void ch_initab(ch_tabsettings *tabs);
VORL_API void ch_wiptab(ch_tabsettings *tabs);
VORL_API void ch_settab(int col, ch_tabsettings *tabs);
VORL_API void ch_clrtab(int col, ch_tabsettings *tabs);
VORL_API void ch_regtab(int inc, ch_tabsettings *tabs);
/* From ch_initab and the options TAB_MAXCOLS, TAB_STOPS, TAB_REGULAR,
 * TAB_CHAR (in that order); stops every 8 columns when neither TAB_STOPS
 * nor TAB_REGULAR is given. */
VORL_API void ch_opttab(option **options, ch_tabsettings *tabs);
VORL_API void ch_tabdsp(const ch_tabsettings *tabs, int startcol, ch_tab_write_line writeline);
/* Expand tabs (ch_detbf: only those before the first other character);
 * *rcount, when rcount is given, grows by the tabs replaced. */
VORL_API void ch_detab(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *rcount);
VORL_API void ch_detbf(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *rcount);
/* Compress blanks into tabs (ch_entbf: only the leading blanks); *acount
 * grows by the tabs written. */
VORL_API void ch_entab(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *acount);
VORL_API void ch_entbf(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *acount);

VORL_END_DECLS

#endif
