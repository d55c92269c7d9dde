// header_dump.h - a header of the model as text, for tests.
//
// dump_woven gives one "type:prefix:text\n" per line in woven order,
// dump_type the same for the lines of one type list in list order.  The
// type is the label without its colon ("Subject", "X-Mailer"), or xother,
// contentother or other for the catch-alls; the prefix is lpref (-1 for
// none); the text is ltext followed by every overflow node, bytes as they
// are.  check_links walks both kinds of list and says what is inconsistent
// (empty when nothing is): links both ways, heads and tails, each line in
// the type list of its ltype and in the woven list exactly once.
//
// TestHeader is an empty header that disposes of its lines when it goes;
// push_pieces feeds a text to he_push_header cut at the given offsets, the
// last piece with a negative length (an empty one as a null run), and
// frees the parse state.
#ifndef VORL_TESTS_HEADER_DUMP_H
#define VORL_TESTS_HEADER_DUMP_H

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "vorl/header/model.h"
#include "vorl/header/reader.h"

struct TestHeader {
    he_header h;
    TestHeader() { he_init_header(h); }
    ~TestHeader() { he_dispose_header(h); }
    TestHeader(const TestHeader &) = delete;
    TestHeader &operator=(const TestHeader &) = delete;
    operator he_line_buffer **() { return h; }
};

// cuts: ascending offsets into text, each in 0..text.size().
inline void push_pieces(he_line_buffer **h, const std::string &text, const std::vector<size_t> &cuts = {}) {
    he_state *st = nullptr;
    size_t from = 0;
    for (size_t cut : cuts) {
        he_push_header(&st, h, text.data() + from, static_cast<int>(cut - from));
        from = cut;
    }
    size_t rest = text.size() - from;
    if (rest == 0)
        he_push_header(&st, h, nullptr, -1);  // an empty last run
    else
        he_push_header(&st, h, text.data() + from, -static_cast<int>(rest));
    std::free(st);
}

inline std::string type_name(he_line_types t) {
    switch (t) {
        case he_xother: return "xother";
        case he_contentother: return "contentother";
        case he_other: return "other";
        default: break;
    }
    if (static_cast<int>(t) < 0 || static_cast<int>(t) >= HE_KNOWN_LABELS) return "?" + std::to_string(t);
    const headervstring &label = he_text_labels[t];
    return std::string(label.body, static_cast<size_t>(label.length - 1));
}

// ltext and the overflow chain.
inline std::string line_text(const he_line_buffer *line) {
    std::string s(line->ltext.body, static_cast<size_t>(line->ltext.length));
    for (const bigvstringl *n = line->lover; n != nullptr; n = n->link)
        s.append(n->val.body, static_cast<size_t>(n->val.length));
    return s;
}

inline std::string dump_line(const he_line_buffer *line) {
    return type_name(line->ltype) + ":" + std::to_string(line->lpref) + ":" + line_text(line) + "\n";
}

inline std::string dump_woven(he_line_buffer **h) {
    std::string s;
    for (const he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex) s += dump_line(l);
    return s;
}

inline std::string dump_type(he_line_buffer **h, he_line_types t) {
    std::string s;
    for (const he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) s += dump_line(l);
    return s;
}

inline std::string check_links(he_line_buffer **h) {
    std::set<const he_line_buffer *> typed;
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        const he_line_buffer *prev = nullptr;
        for (const he_line_buffer *l = h[t]; l != nullptr; prev = l, l = l->lnext) {
            if (l->lprev != prev) return "lprev broken in list " + std::to_string(t);
            if (l->ltype != t) return "line of type " + std::to_string(l->ltype) + " in list " + std::to_string(t);
            if (!typed.insert(l).second) return "line twice in the type lists";
        }
    }
    std::set<const he_line_buffer *> woven;
    const he_line_buffer *prev = nullptr;
    for (const he_line_buffer *l = h[he_weave_first]; l != nullptr; prev = l, l = l->lwnex) {
        if (l->lwpre != prev) return "lwpre broken";
        if (!woven.insert(l).second) return "line twice in the woven list";
    }
    if (h[he_weave_last] != prev) return "woven tail is not the last line";
    if (woven != typed) return "woven list and type lists hold different lines";
    return "";
}

#endif
