// mode_format.cc - the paragraph formatter of the content-mode engine:
// text whose paragraphs are long lines, set into lines of a fixed width.
//
// Interface (mode_format.h): format_setup, format_create, format_block,
// format_release, format_penalty.
//
// Characters are placed into the pending line by column, typewriter
// fashion: a backspace steps back, a character on a used column overstrikes
// it (the same character twice makes it bold, an underscore underlines), a
// tab fills blanks to the next stop (every 8 columns), a carriage return
// goes back to column 1 and a line feed writes the line.  A line wider than
// the margins is broken at runs of blanks: of the last runs within the
// width, the one is taken that, together with the break of the line after
// it, leaves the least unused width by the penalty 1000 p sqrt(p), p the
// unused share in percent (200 for an overfull line).  A word wider than
// the line is cut.  In wrap mode a pending line that grows beyond 9988
// characters is written down to at most twice the width, so the line never
// overflows its 10240 characters; the column of the next character moves
// back with the characters written.  The marks (bold, underline) are kept
// per character but not shown in plain output.
//
// Output: every line is written as lm blanks, the characters and CR LF into
// the engine's output buffer, which goes to the writer when full and after
// each line feed.
//
// Diagnostics: none; the formatter has no format errors.  A writer failure
// is returned at once.
#include "mime/mode_format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vorl::mime {
namespace {

// Breaking starts when a wrapped line grows beyond this many characters.
constexpr int32_t wrap_trigger = 9988;
// The width of a line is held between these.
constexpr int32_t min_width = 8;
constexpr int32_t max_width = 2560;

constexpr bool is_blank(char c) { return c == ' '; }

// The first and last blank of one run of blanks (1-based positions).
struct run {
    int32_t first;
    int32_t last;
};

// The runs found by one scan: the three most recent in slots (run number
// mod 3), index the number of the last run found (-1 none).
struct runs {
    run slot[3];
    int32_t index = -1;
    const run &at(int32_t k) const { return slot[k % 3]; }
};

// Positions from..to of line (1-based; from > 0) scanned for runs;
// a blank after a non-blank starts a run.
void scan_runs(const char *line, int32_t from, int32_t to, runs *r) {
    for (int32_t i = from; i <= to; ++i) {
        if (!is_blank(line[i - 1])) continue;
        if (!is_blank(line[i - 2])) {
            ++r->index;
            r->slot[r->index % 3].first = i;
        }
        r->slot[r->index % 3].last = i;
    }
}

struct formatter {
    mode_group *g;
    mode_text_info *t;
    bigvstring *out;
    format_writer writer;
    void *context;
    int32_t rmmlm = 0;

    char *line() { return t->line.body; }
    int32_t n() const { return t->line.length; }

    rp_replyval flush_out() {
        rp_replyval rv = writer(context, out);
        out->length = 0;
        return rv;
    }

    // Appends len bytes of text (no line feed among them), writing the
    // buffer first whenever it is full.
    rp_replyval emit(const char *text, int32_t len) {
        while (len > 0) {
            if (out->length >= BIGVSTRING_CAPACITY) {
                rp_replyval rv = flush_out();
                if (rv >= 128) return rv;
            }
            int32_t take = std::min(len, BIGVSTRING_CAPACITY - out->length);
            std::memcpy(out->body + out->length, text, static_cast<size_t>(take));
            out->length += take;
            text += take;
            len -= take;
        }
        return 9;
    }

    rp_replyval emit_blanks(int32_t count) {
        static constexpr auto blanks = [] {
            std::array<char, 64> a{};
            a.fill(' ');
            return a;
        }();
        while (count > 0) {
            int32_t take = std::min<int32_t>(count, blanks.size());
            rp_replyval rv = emit(blanks.data(), take);
            if (rv >= 128) return rv;
            count -= take;
        }
        return 9;
    }

    // Right justification pads to the width, centring (both set) by half;
    // no set-up selects either.
    int32_t padding(int32_t width) const {
        if (!g->rjustify || width >= rmmlm) return 0;
        return g->ljustify ? (rmmlm - width) / 2 : rmmlm - width;
    }

    // One output line: the margin, the padding and len characters from
    // text (none of them for an empty line), then CR LF.
    rp_replyval write_line(const char *text, int32_t len) {
        rp_replyval rv = len > 0 ? emit_blanks(g->lm + padding(len)) : 9;
        if (rv < 128) rv = emit(text, len);
        if (rv < 128) rv = emit("\r\n", 2);
        if (rv < 128) rv = flush_out();
        return rv;
    }

    void set_width() {
        if (g->lm < 0) g->lm = 0;
        if (g->lm > mode_text_line_max) g->lm = mode_text_line_max;
        int64_t w = static_cast<int64_t>(g->rm) - g->lm;
        if (w < min_width) w = min_width;
        if (w > max_width) w = max_width;
        rmmlm = static_cast<int32_t>(w);
        g->rm = g->lm + rmmlm;
    }

    void trim_trailing() {
        while (n() > 0 && (line()[n() - 1] == ' ' || line()[n() - 1] == '\t')) {
            t->length -= t->widths[static_cast<unsigned char>(line()[n() - 1])];
            --t->line.length;
        }
    }

    // The break of the text at base..n-1 (0-based offset base): the run
    // whose first blank ends the line and whose last blank is removed with
    // it, as positions relative to base.
    run choose_break(const char *text, int32_t len) const {
        int32_t p = 1;
        while (p <= len && is_blank(text[p - 1])) ++p;
        runs br;
        int32_t extra = 1, scanned = p;
        for (;;) {
            int32_t to = std::min(extra + rmmlm, len);
            if (to > scanned) scan_runs(text, scanned + 1, to, &br);
            scanned = std::max(scanned, to);
            if (br.index >= 0 || extra >= rmmlm || scanned >= len) break;
            extra += std::max(rmmlm / 8, 2);
        }
        if (br.index < 0) {
            int32_t first = std::min(rmmlm + 1, len + 1);
            return {first, first - 1};
        }
        run &last = br.slot[br.index % 3];
        while (last.last < len && is_blank(text[last.last])) ++last.last;
        return look_ahead(text, len, br);
    }

    // Of the last runs, the one that with a break of the next line costs
    // least; the last run when there is nothing to weigh.
    run look_ahead(const char *text, int32_t len, const runs &br) const {
        const run &last = br.at(br.index);
        if (br.index < 1 || len - last.last <= rmmlm) return last;
        runs sp;
        scan_runs(text, last.last + 1, std::min(last.last + rmmlm, len), &sp);
        if (sp.index < 0) return last;
        int32_t best = format_penalty(rmmlm - last.first, rmmlm) +
                       format_penalty(rmmlm - sp.at(sp.index).first + last.last, rmmlm);
        run chosen = last;
        for (int32_t b = br.index - 1; b >= std::max(br.index - 3, 0); --b) {
            const run &rb = br.at(b);
            for (int32_t s = sp.index - 1; s >= std::max(sp.index - 3, 0); --s) {
                int32_t cost = format_penalty(rmmlm - rb.first, rmmlm) +
                               format_penalty(rmmlm - sp.at(s).first + rb.last, rmmlm);
                if (cost < best) {
                    best = cost;
                    chosen = rb;
                }
            }
        }
        return chosen;
    }

    // Drops the first k characters of the line; the column of the next
    // character moves back with them.  The marks stay where they are.
    void drop_front(int32_t k) {
        if (k <= 0) return;
        const char *const text = line();
        const double *const widths = t->widths;
        double width = t->length;  // summed in a register, in the same order
        for (int32_t i = 0; i < k; ++i) width -= widths[static_cast<unsigned char>(text[i])];
        t->length = width;
        std::memmove(line(), line() + k, static_cast<size_t>(n() - k));
        t->line.length -= k;
        t->col = std::max(t->col - k, 1);
    }

    rp_replyval output_line(bool flush) {
        set_width();
        trim_trailing();
        rp_replyval rv = 9;
        int32_t base = 0;  // characters already written, removed at the end
        for (;;) {
            const char *text = line() + base;
            int32_t len = n() - base;
            if (g->mstate == mode_nowrap || len <= rmmlm) {
                if (len > 0 || flush) rv = write_line(text, len);
                if (rv < 128) base = n();
                break;
            }
            run cut = choose_break(text, len);
            rv = write_line(text, cut.first - 1);
            if (rv >= 128) break;
            base += cut.last;
            if (!flush && n() - base <= 2 * rmmlm) break;
        }
        drop_front(base);
        t->flags_modified = FALSE;
        ++t->row;
        return rv;
    }

    void mark(int32_t c, bool bold, bool underline) {
        if (bold) t->flags[c - 1].bold = TRUE;
        if (underline) t->flags[c - 1].underline = TRUE;
        if (bold || underline) t->flags_modified = TRUE;
    }

    void overstrike(int32_t c, char ch) {
        char &old = line()[c - 1];
        t->length -= t->widths[static_cast<unsigned char>(old)];
        if (ch == old && !(c == 1 && (ch == ' ' || ch == '_'))) mark(c, true, false);
        if (old == '_') {
            mark(c, false, true);
            old = ' ';
        }
        if (ch == '_') mark(c, false, true);
        else if (ch != ' ') old = ch;
        t->length += t->widths[static_cast<unsigned char>(old)];
    }

    void place(int32_t c, char ch) {
        for (int32_t i = n(); i < c - 1; ++i) {
            line()[i] = ' ';
            t->flags[i] = mode_text_flags{FALSE, FALSE};
            t->length += 1.0;
        }
        line()[c - 1] = ch;
        t->flags[c - 1] = mode_text_flags{FALSE, FALSE};
        mark(c, g->bold > 0, g->underline > 0);
        t->length += t->widths[static_cast<unsigned char>(ch)];
        t->line.length = c;
    }

    // The fast path of insert_char: the leading characters of data that
    // are placed at the end of the line without marks and without making
    // it long enough to break (no control character among them, nor a
    // blank in fill mode), appended in one pass.  Returns how many.
    int32_t append_plain(const char *data, int32_t len) {
        if (t->col != n() + 1 || g->bold > 0 || g->underline > 0) return 0;
        const int32_t limit = g->mstate == mode_nowrap ? mode_text_line_max : wrap_trigger;
        const int32_t most = std::min(len, limit - n());
        const bool fill = g->mstate == mode_fill;
        char *const to = line() + n();
        const double *const widths = t->widths;
        double width = t->length;  // summed in a register, in the same order
        int32_t k = 0;
        for (; k < most; ++k) {
            const char ch = data[k];
            if (ch == '\b' || ch == '\t' || ch == '\n' || ch == '\r' || (fill && ch == ' ')) break;
            to[k] = ch;
            width += widths[static_cast<unsigned char>(ch)];
        }
        if (k <= 0) return 0;
        std::memset(&t->flags[n()], 0, sizeof t->flags[0] * static_cast<size_t>(k));
        t->length = width;
        t->line.length += k;
        t->col += k;
        return k;
    }

    rp_replyval insert_char(char ch) {
        int32_t c = t->col;
        if (c > mode_text_line_max) return 9;  // dropped; the column stays beyond the line
        if (c <= n()) overstrike(c, ch);
        else place(c, ch);
        t->col = c + 1;
        if (g->mstate != mode_nowrap && n() > wrap_trigger && n() > static_cast<int64_t>(g->rm) - g->lm)
            return output_line(false);
        return 9;
    }

    rp_replyval fill_blank() {
        if (n() > 0) {
            char end = line()[n() - 1];
            if (end == ' ') return 9;
            if (end == '.' || end == ':') {
                rp_replyval rv = insert_char(' ');
                if (rv >= 128) return rv;
            }
        }
        return insert_char(' ');
    }

    rp_replyval tab() {
        int32_t stop = (t->col - 1) / 8 * 8 + 9;
        for (int32_t count = stop - t->col; count > 0; --count) {
            rp_replyval rv = insert_char(' ');
            if (rv >= 128) return rv;
        }
        return 9;
    }

    rp_replyval add_char(char ch) {
        switch (ch) {
            case '\b':
                if (t->col > 1) --t->col;
                return 9;
            case '\t':
                return g->mstate == mode_fill ? fill_blank() : tab();
            case '\n': {
                rp_replyval rv = output_line(true);
                t->col = 1;
                return rv;
            }
            case '\r':
                t->col = 1;
                return 9;
            case ' ':
                return g->mstate == mode_fill ? fill_blank() : insert_char(ch);
            default:
                return insert_char(ch);
        }
    }
};

}  // namespace

int32_t format_penalty(int32_t d, int32_t rmmlm) {
    double p = d < 0 ? 200.0 : 100.0 * d / rmmlm;
    double cost = 1000.0 * p * std::sqrt(p);
    return cost >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(cost);
}

void format_setup(mode_group *group, mode_text_info *info) {
    group->prev = group->next = nullptr;
    group->mgroup_name.length = 0;
    group->mgroup_name.body[0] = '\0';
    group->mstate = mode_wrap;
    group->ljustify = TRUE;
    group->rjustify = FALSE;
    group->rm = 80;
    group->lm = 0;
    group->size = 0;
    group->bold = group->underline = 0;
    info->line.length = 0;
    info->command.length = 0;
    std::memset(info->flags, 0, sizeof info->flags);
    info->length = 0.0;
    for (double &w : info->widths) w = 1.0;
    info->row = 1;
    info->col = 1;
    info->flags_modified = FALSE;
    info->sppos = info->spcnt = info->splast = info->tabcnt = 0;
}

rp_replyval format_create(mode_group **group_first, mode_group **group_last, mode_text_info **text_info) {
    format_release(group_first, group_last, text_info);
    auto *group = static_cast<mode_group *>(std::calloc(1, sizeof(mode_group)));
    auto *info = static_cast<mode_text_info *>(std::malloc(sizeof(mode_text_info)));
    if (!group || !info) {
        std::free(group);
        std::free(info);
        return 220;
    }
    format_setup(group, info);
    *group_first = *group_last = group;
    *text_info = info;
    return 9;
}

rp_replyval format_block(mode_group *group, mode_text_info *info, bigvstring *out, const char *data,
                         int32_t len, bool last, format_writer writer, void *context) {
    if (!group || !info) return 9;
    formatter f{group, info, out, writer, context};
    for (int32_t i = 0; i < len;) {
        if (int32_t k = f.append_plain(data + i, len - i); k > 0) {
            i += k;
            continue;
        }
        rp_replyval rv = f.add_char(data[i++]);
        if (rv >= 128) return rv;
    }
    if (last && info->line.length > 0) return f.output_line(true);
    return 9;
}

void format_release(mode_group **group_first, mode_group **group_last, mode_text_info **text_info) {
    for (mode_group *g = *group_first; g;) {
        mode_group *next = g->next;
        std::free(g);
        g = next;
    }
    *group_first = *group_last = nullptr;
    std::free(*text_info);
    *text_info = nullptr;
}

}  // namespace vorl::mime
