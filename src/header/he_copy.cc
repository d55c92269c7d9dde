// he_copy.cc - whole headers: copies, moves of one header into another,
// the test for fields beyond a set of types, and the named-field
// container.
//
// Interface (values.h): he_copy_line, he_copy_header, he_append_header,
// he_prepend_header, he_header_present, he_init_vcontainer,
// he_dispose_vcontainer, he_read_vcontainer, he_write_vcontainer.
//
// A copy takes every field of each line, its text and a deep copy of its
// overflow chain; the copy of a header is woven type by type, so its woven
// order follows the type numbers.  Appending and prepending move the
// source's lines behind or in front of the destination's, per type and in
// the woven list, and leave the source empty.
//
// A header has fields beyond the excluded sets when a type from 0 to 504
// has a line that is not excluded.  A catch-all line with no text counts
// for nothing: the byte reader leaves one behind on every parse, so
// otherwise every pushed header would have a field nothing can exclude.
//
// The container's reading and writing are not provided: both give 201.
//
// Diagnostics: none.  A buffer the heap cannot give ends a copy early.
#include <cstdlib>
#include <cstring>

#include "vorl/header/values.h"
#include "vorl/util/debug.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

// A copy of one line's fields and text, not linked anywhere.
he_line_buffer *copy_one(const he_line_buffer *src) {
    he_line_buffer *line = nullptr;
    he_new_line_cache(&line);
    if (line == nullptr) return nullptr;
    line->lnext = line->lprev = line->lwnex = line->lwpre = nullptr;
    line->lpref = src->lpref;
    line->lvalu = src->lvalu;
    line->ltime = src->ltime;
    line->lover = nullptr;
    copy_over(&line->lover, src->lover, FALSE);
    copybigvstring(&line->ltext, &src->ltext);
    line->loffs = src->loffs;
    line->lsize = src->lsize;
    line->ltype = src->ltype;
    line->l8bit = src->l8bit;
    line->ldone = src->ldone;
    line->lesc = src->lesc;
    return line;
}

he_line_buffer *last_of(he_line_buffer *line) {
    while (line != nullptr && line->lnext != nullptr) line = line->lnext;
    return line;
}

// Moves the woven list of src behind (or in front of) that of dst.
void join_woven(he_line_buffer **dst, he_line_buffer **src, bool behind) {
    he_line_buffer *first = src[he_weave_first];
    he_line_buffer *last = src[he_weave_last];
    if (first == nullptr) return;
    if (dst[he_weave_first] == nullptr) {
        dst[he_weave_first] = first;
        dst[he_weave_last] = last;
    } else if (behind) {
        dst[he_weave_last]->lwnex = first;
        first->lwpre = dst[he_weave_last];
        dst[he_weave_last] = last;
    } else {
        last->lwnex = dst[he_weave_first];
        dst[he_weave_first]->lwpre = last;
        dst[he_weave_first] = first;
    }
}

void move_header(he_line_buffer **dst, he_line_buffer **src, bool behind) {
    if (dst == src) return;
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        he_line_buffer *moved = src[t];
        if (moved == nullptr) continue;
        if (dst[t] == nullptr) {
            dst[t] = moved;
        } else if (behind) {
            he_line_buffer *tail = last_of(dst[t]);
            tail->lnext = moved;
            moved->lprev = tail;
        } else {
            he_line_buffer *tail = last_of(moved);
            tail->lnext = dst[t];
            dst[t]->lprev = tail;
            dst[t] = moved;
        }
    }
    join_woven(dst, src, behind);
    he_init_header(src);
}

bool is_catch_all(int t) { return t == he_xother || t == he_contentother || t == he_other; }

bool has_text(const he_line_buffer *line) {
    for (const bigvstringl *n = line->lover; n != nullptr; n = n->link)
        if (n->val.length > 0) return true;
    return line->ltext.length > 0;
}

// Whether a type has a line that counts as a field.
bool type_present(he_line_buffer **header, int t) {
    if (!is_catch_all(t)) return header[t] != nullptr;
    for (const he_line_buffer *l = header[t]; l != nullptr; l = l->lnext)
        if (has_text(l)) return true;
    return false;
}

// Membership in a set of the charset layout: a word count, then the bits.
bool member(const int32_t *set, int n) {
    if (set == nullptr || n < 0 || n > 255) return false;
    int32_t count = set[0];
    if (count > 8) count = 8;
    if (n / 32 >= count) return false;
    return ((static_cast<uint32_t>(set[1 + n / 32]) >> (n % 32)) & 1u) != 0;
}

bool excluded(int t, const int32_t *exclude1, const int32_t *exclude2) {
    if (t < 210) return member(exclude1, t);
    if (t <= 465) return member(exclude2, t - 210);
    return false;
}

void dispose_table(he_vfield_record **table) {
    if (table == nullptr) return;
    for (int i = 0; i < HE_VCONTAINER_HEADS; ++i) {
        he_vfield_record *r = table[i];
        while (r != nullptr) {
            he_vfield_record *next = r->vnext;
            dispose_table(r->vlink);
            dispose_options(&r->vparameters);
            std::free(r);
            r = next;
        }
    }
    std::free(table);
}

}  // namespace

extern "C" {

void he_copy_line(he_line_buffer **dst, const he_line_buffer *src) {
    *dst = nullptr;
    he_line_buffer *tail = nullptr;
    for (; src != nullptr; src = src->lnext) {
        he_line_buffer *line = copy_one(src);
        if (line == nullptr) return;
        line->lprev = tail;
        (tail != nullptr ? tail->lnext : *dst) = line;
        tail = line;
    }
}

void he_copy_header(he_line_buffer **dst, he_line_buffer **src) {
    he_init_header(dst);
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        he_copy_line(&dst[t], src[t]);
        he_weave_lines(dst[t], dst, FALSE);
    }
}

void he_append_header(he_line_buffer **dst, he_line_buffer **src) { move_header(dst, src, true); }

void he_prepend_header(he_line_buffer **dst, he_line_buffer **src) { move_header(dst, src, false); }

boolean he_header_present(he_line_buffer **header, const int32_t *exclude1_, const int32_t *exclude2_) {
    for (int t = 0; t < HE_LINE_TYPES; ++t)
        if (type_present(header, t) && !excluded(t, exclude1_, exclude2_)) return TRUE;
    return FALSE;
}

void he_init_vcontainer(he_vcontainer *container) {
    container->vtop = nullptr;
    container->vcurrent = nullptr;
    container->vcharstoreptr = nullptr;
}

void he_dispose_vcontainer(he_vcontainer *container) {
    dispose_bigvstringl_list(&container->vcharstoreptr);
    dispose_table(container->vtop);
    he_init_vcontainer(container);
}

rp_replyval he_read_vcontainer(he_vcontainer *container, void *, rp_replyval (*)(void *, bigvstring *, da_flags *)) {
    he_init_vcontainer(container);
    return 201;
}

rp_replyval he_write_vcontainer(he_vcontainer *, void *, rp_replyval (*)(void *, const bigvstring *, da_flags)) {
    return 201;
}

}  // extern "C"
