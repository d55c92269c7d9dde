// ch_tabs.cc - tab stops, the ruler display and the conversions of tabs to
// blanks and blanks to tabs.
//
// Interface (tabs.h): ch_initab, ch_wiptab, ch_settab, ch_clrtab,
// ch_regtab, ch_opttab, ch_tabdsp, ch_detab, ch_detbf, ch_entab, ch_entbf.
//
// tabstops[c - 1] is the column a tab typed in column c reaches.  The
// column starts at 1, grows by each character's width, falls back to 1 at
// 0 or less and stops at maxcol.  Stops outside 1 to maxcol and increments
// of 0 or less are ignored; maxcol is kept within 1 to 8192.
//
// Compressing writes a tab only where it moves the column: the tab from
// the last column reaches that column itself and is never written.  A run
// of blanks that the last column cuts short (blanks that no longer move
// the column) is kept as it stands, so no blank is lost.  Results are cut
// at 8192 characters; the source and the result may be the same string.
//
// Diagnostics: none.
#include <algorithm>
#include <cstdint>
#include <string>

#include "vorl/charset/tabs.h"
#include "vorl/util/strings.h"

namespace {

int32_t max_column(const ch_tabsettings *tabs) {
    return std::clamp<int32_t>(tabs->maxcol, 1, CH_TAB_COLUMNS);
}

// The column after character c from column col.
int32_t advance(const ch_tabsettings *tabs, int32_t col, unsigned char c) {
    int64_t next = int64_t{col} + tabs->sizeofch[c];
    if (next <= 0) next = 1;
    return static_cast<int32_t>(std::min<int64_t>(next, max_column(tabs)));
}

// Where a tab typed in column col reaches, within the columns.
int32_t reach(const ch_tabsettings *tabs, int32_t col) {
    const int32_t last = max_column(tabs);
    if (col < 1 || col > last) return last;
    return std::clamp<int32_t>(tabs->tabstops[col - 1], 1, last);
}

bool is_tab(const ch_tabsettings *tabs, unsigned char c) { return tabs->tabchar == c; }

// Collects a result and stores it, cut at the capacity, at the end.
struct Out {
    std::string text;
    void put(char c) {
        if (text.size() < BIGVSTRING_CAPACITY) text.push_back(c);
    }
    void store(bigvstring *line) const {
        biginitstring(line, text.data(), static_cast<int32_t>(text.size()));
    }
};

std::string_view view(const bigvstring *line) {
    if (line == nullptr || line->length <= 0) return {};
    return {line->body, static_cast<size_t>(std::min<int32_t>(line->length, BIGVSTRING_CAPACITY))};
}

void expand(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *rcount,
            bool leading_only) {
    Out out;
    int32_t col = 1;
    bool leading = true;
    for (char ch : view(line1)) {
        const auto c = static_cast<unsigned char>(ch);
        if (leading && c != ' ' && !is_tab(tabs, c)) leading = false;
        if (is_tab(tabs, c) && (leading || !leading_only)) {
            const int32_t to = reach(tabs, col);
            for (; col < to; ++col) out.put(' ');
            if (rcount != nullptr) ++*rcount;
            continue;
        }
        out.put(ch);
        col = advance(tabs, col, c);
    }
    out.store(line2);
}

// Rewrites a run of n blanks from column a to column b (b the column after
// the run).  limit is the furthest a tab may reach.
void compress_run(Out &out, const ch_tabsettings *tabs, int32_t a, int32_t b, int32_t limit, int *acount) {
    int32_t col = a;
    for (int32_t to = reach(tabs, col); to > col && to <= limit; to = reach(tabs, col)) {
        out.put(static_cast<char>(tabs->tabchar));
        if (acount != nullptr) ++*acount;
        col = to;
    }
    for (; col < b; ++col) out.put(' ');
}

// The column after a run of blanks starting at column a; false when a blank
// of the run does not move the column (the last column cut it short).
bool run_end(const ch_tabsettings *tabs, int32_t a, size_t n, int32_t *b) {
    int32_t col = a;
    for (size_t i = 0; i < n; ++i) {
        const int32_t next = advance(tabs, col, ' ');
        if (next != col + 1) return false;
        col = next;
    }
    *b = col;
    return true;
}

void compress(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *acount,
              bool leading_only) {
    const std::string_view text = view(line1);
    Out out;
    int32_t col = 1;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != ' ') {
            out.put(text[i]);
            col = advance(tabs, col, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] == ' ') ++j;
        const size_t n = j - i;
        int32_t b = 0;
        const bool whole = run_end(tabs, col, n, &b);
        if (whole && leading_only && i == 0 && n >= 3)
            compress_run(out, tabs, col, b, b - 1, acount);
        else if (whole && !leading_only && n > 1)
            compress_run(out, tabs, col, b, b, acount);
        else
            for (size_t k = 0; k < n; ++k) out.put(' ');
        col = whole ? b : max_column(tabs);
        i = j;
        if (leading_only) {
            for (; i < text.size(); ++i) out.put(text[i]);
        }
    }
    out.store(line2);
}

vstring name(const char *text) {
    vstring v;
    initstrings(&v, text);
    return v;
}

void ruler_line(std::string &line, int32_t startcol, int32_t maxcol, int32_t divisor) {
    line.clear();
    for (int32_t c = startcol; c <= maxcol; ++c) line.push_back(static_cast<char>('0' + (c / divisor) % 10));
}

}  // namespace

extern "C" {

void ch_initab(ch_tabsettings *tabs) {
    tabs->maxcol = CH_TAB_COLUMNS;
    std::fill(std::begin(tabs->tabstops), std::end(tabs->tabstops), CH_TAB_COLUMNS);
    for (int c = 0; c < 256; ++c) tabs->sizeofch[c] = c < 32 ? 0 : 1;
    tabs->sizeofch[8] = -1;
    tabs->sizeofch[13] = -2147483647;
    tabs->tabchar = 9;
}

void ch_wiptab(ch_tabsettings *tabs) {
    std::fill(std::begin(tabs->tabstops), std::end(tabs->tabstops), max_column(tabs));
}

void ch_settab(int col, ch_tabsettings *tabs) {
    if (col < 1 || col > max_column(tabs)) return;
    for (int c = col - 1; c >= 1 && tabs->tabstops[c - 1] > col; --c) tabs->tabstops[c - 1] = col;
}

void ch_clrtab(int col, ch_tabsettings *tabs) {
    if (col < 1 || col > max_column(tabs)) return;
    const int32_t to = tabs->tabstops[col - 1];
    for (int c = col - 1; c >= 1 && tabs->tabstops[c - 1] == col; --c) tabs->tabstops[c - 1] = to;
}

void ch_regtab(int inc, ch_tabsettings *tabs) {
    if (inc <= 0) return;
    for (int64_t col = int64_t{inc} + 1; col <= max_column(tabs); col += inc) ch_settab(static_cast<int>(col), tabs);
}

void ch_opttab(option **options, ch_tabsettings *tabs) {
    ch_initab(tabs);
    int32_t value = 0;
    vstring v = name("TAB_MAXCOLS");
    if (get_option_int(options, &v, &value) && value >= 1 && value <= CH_TAB_COLUMNS) {
        tabs->maxcol = value;
        ch_wiptab(tabs);
    }
    bool stops = false;
    vstring list;
    list.length = 0;
    v = name("TAB_STOPS");
    if (get_option_chars(options, &v, &list)) {
        stops = true;
        for (int32_t i = 0; i < list.length && i < VSTRING_CAPACITY; ++i)
            ch_settab(static_cast<unsigned char>(list.body[i]), tabs);
    }
    v = name("TAB_REGULAR");
    if (get_option_int(options, &v, &value)) {
        stops = true;
        ch_regtab(value, tabs);
    }
    v = name("TAB_CHAR");
    if (get_option_int(options, &v, &value)) tabs->tabchar = value;
    if (!stops) ch_regtab(8, tabs);
}

void ch_tabdsp(const ch_tabsettings *tabs, int startcol, ch_tab_write_line writeline) {
    const int32_t maxcol = max_column(tabs);
    if (startcol < 1) startcol = 1;
    if (maxcol - startcol + 1 <= 0 || writeline == nullptr) return;
    std::string line;
    bigvstring out;
    auto write = [&] {
        biginitstring(&out, line.data(), static_cast<int32_t>(line.size()));
        writeline(&out);
    };
    for (int32_t divisor : {1000, 100, 10}) {
        if (maxcol > divisor) {
            ruler_line(line, startcol, maxcol, divisor);
            write();
        }
    }
    ruler_line(line, startcol, maxcol, 1);
    write();
    line.assign(static_cast<size_t>(maxcol - startcol + 1), ' ');
    for (int32_t c = 1; c <= maxcol; ++c) {
        const int32_t to = tabs->tabstops[c - 1];
        if (to >= startcol && to <= maxcol) line[static_cast<size_t>(to - startcol)] = 'T';
    }
    write();
}

void ch_detab(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *rcount) {
    expand(line1, line2, tabs, rcount, false);
}

void ch_detbf(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *rcount) {
    expand(line1, line2, tabs, rcount, true);
}

void ch_entab(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *acount) {
    compress(line1, line2, tabs, acount, false);
}

void ch_entbf(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int *acount) {
    compress(line1, line2, tabs, acount, true);
}

}  // extern "C"
