// he_apply_options.cc - trimming a header in place by a header option
// record, for callers that keep a header rather than write it.
//
// Interface (options.h): he_apply_options.
//
// First every type without lines gets its FILL texts as lines, and every
// type its ADD texts, each at the end of its lists, taken as they are (no
// substitutions).  Then the woven list is made again: pass by pass from
// the lowest precedence to the highest, the types are visited in output
// order and a type of the pass's precedence has its lines woven in at the
// end, in list order, until its MAXIMUM is reached; a GROUP type gives one
// line a visit and the pass is repeated while grouped types have lines
// left.  Lines beyond MAXIMUM stay in their type lists, outside the woven
// list, with their woven links cleared.  Without a record every line is
// woven again in output order.
//
// Only the precedences that types actually have are visited (in rising
// order), which is the same as walking every value from minprec to
// maxprec, without a pass for each number between.
//
// Diagnostics: none.
#include <algorithm>
#include <vector>

#include "vorl/header/options.h"

namespace {

void add_texts(const vstringl *texts, he_line_types type, he_line_buffer **header) {
    for (; texts != nullptr; texts = texts->link) he_add_vstring_header(&texts->val, type, type, HE_ADD_APPEND, header);
}

void clear_woven(he_line_buffer **header) {
    for (int t = 0; t < HE_LINE_TYPES; ++t)
        for (he_line_buffer *l = header[t]; l != nullptr; l = l->lnext) l->lwnex = l->lwpre = nullptr;
    header[he_weave_first] = header[he_weave_last] = nullptr;
}

// One pass: the types of precedence prec in output order.
void weave_pass(he_line_buffer **header, const he_header_options *o, int32_t prec,
                std::vector<he_line_buffer *> &next, std::vector<int32_t> &woven) {
    bool again = true;
    while (again) {
        again = false;
        for (int i = 0; i < HE_LINE_TYPES; ++i) {
            const int t = he_output_order[i];
            const he_header_display &d = o->headers[t];
            if (d.precedence != prec) continue;
            while (next[t] != nullptr && woven[t] < d.maximum) {
                he_line_buffer *line = next[t];
                next[t] = line->lnext;
                ++woven[t];
                he_weave_line(line, header, FALSE);
                if (d.group) break;
            }
            if (d.group && next[t] != nullptr && woven[t] < d.maximum) again = true;
        }
    }
}

}  // namespace

extern "C" {

void he_apply_options(he_line_buffer **first, const he_header_options *he_options) {
    he_line_buffer **header = first;
    if (he_options == nullptr) {
        clear_woven(header);
        for (int i = 0; i < HE_LINE_TYPES; ++i) he_weave_lines(header[he_output_order[i]], header, FALSE);
        return;
    }
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        const he_header_display &d = he_options->headers[t];
        const auto type = static_cast<he_line_types>(t);
        if (header[t] == nullptr) add_texts(d.fillin, type, header);
        add_texts(d.addin, type, header);
    }
    clear_woven(header);

    std::vector<int32_t> precedences;
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        const int32_t p = he_options->headers[t].precedence;
        if (p >= he_options->minprec && p <= he_options->maxprec) precedences.push_back(p);
    }
    std::sort(precedences.begin(), precedences.end());
    precedences.erase(std::unique(precedences.begin(), precedences.end()), precedences.end());

    std::vector<he_line_buffer *> next(header, header + HE_LINE_TYPES);
    std::vector<int32_t> woven(HE_LINE_TYPES, 0);
    for (int32_t p : precedences) weave_pass(header, he_options, p, next, woven);
}

}  // extern "C"
