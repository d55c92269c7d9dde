// da_copy_part.cc - copying the description of a part, with the
// descriptions of the parts nested in it, into a new description list.
//
// Interface (vorl/mime/services.h): da_copy_part.
//
// A copy starts as the record copied byte for byte; then everything the
// record owns is duplicated so that the copy and its source can be
// disposed of independently: each chunk copied whole into a new chunk
// (hdrs included), each blob into a new allocation of the same capacity,
// the header with he_copy_header into a new header array, the merge cells
// (from malloc, as the analysis makes them), the content-type and
// disposition parameters, the Content-service: values.  Nested lists
// (dprev, dnext) and the reserved cmparameters are not copied; the
// relabelling targets are reset to their unchanged values.
//
// Diagnostics: none.  A record, chunk or blob the heap cannot give is left
// out (the copy ends there, or the list is shorter); nothing is reported.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "vorl/header/values.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/services.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

void copy_chunks(const da_chunk *src, da_chunk **first, da_chunk **last) {
    *first = *last = nullptr;
    for (; src; src = src->next) {
        da_chunk *c = nullptr;
        da_new_chunk_cache(&c);
        if (!c) return;
        c->length = src->length;
        c->hdrs = src->hdrs;
        std::memcpy(c->data, src->data, sizeof c->data);
        c->next = nullptr;
        c->prev = *last;
        (*last ? (*last)->next : *first) = c;
        *last = c;
    }
}

void copy_blobs(const da_blob *src, da_blob **first, da_blob **last) {
    *first = *last = nullptr;
    for (; src; src = src->next) {
        const size_t size = offsetof(da_blob, data) + static_cast<size_t>(src->size);
        auto *b = static_cast<da_blob *>(std::malloc(size));
        if (!b) return;
        std::memcpy(b, src, offsetof(da_blob, data) + static_cast<size_t>(src->length));
        b->next = nullptr;
        b->prev = *last;
        (*last ? (*last)->next : *first) = b;
        *last = b;
    }
}

he_line_buffer **copy_header(he_line_buffer **src) {
    if (!src) return nullptr;
    auto **h = static_cast<he_line_buffer **>(std::malloc(sizeof(he_header)));
    if (!h) return nullptr;
    he_init_header(h);
    he_copy_header(h, src);
    return h;
}

da_merge *copy_merge(const da_merge *src) {
    da_merge *first = nullptr, **tail = &first;
    for (; src; src = src->next) {
        auto *m = static_cast<da_merge *>(std::malloc(sizeof(da_merge)));
        if (!m) break;
        m->next = nullptr;
        m->down = src->down;
        *tail = m;
        tail = &m->next;
    }
    return first;
}

vstringl *copy_values(const vstringl *src) {
    vstringl *first = nullptr, **tail = &first;
    for (; src; src = src->link) {
        vstringl *cell = nullptr;
        new_vstringl_cache(&cell);
        if (!cell) break;
        cell->link = nullptr;
        cell->prev = nullptr;
        cell->index = src->index;
        copyvstring(&cell->val, &src->val);
        *tail = cell;
        tail = &cell->link;
    }
    return first;
}

option *copy_options(const option *src) {
    option *o = nullptr;
    cat_options(&o, src);
    return o;
}

// copy_part_inner: a record and what it owns.
da_describe *copy_record(const da_describe *src) {
    da_describe *d = nullptr;
    da_new_describe_cache(&d);
    if (!d) return nullptr;
    std::memcpy(static_cast<void *>(d), src, sizeof *d);
    d->prev = d->next = d->dprev = d->dnext = nullptr;
    copy_chunks(src->first_chunk_ptr, &d->first_chunk_ptr, &d->last_chunk_ptr);
    copy_blobs(src->first_blob_ptr, &d->first_blob_ptr, &d->last_blob_ptr);
    d->headers = copy_header(src->headers);
    d->merge = copy_merge(src->merge);
    d->cparameters = copy_options(src->cparameters);
    d->cdparameters = copy_options(src->cdparameters);
    d->cmparameters = nullptr;
    d->cservices = copy_values(src->cservices);
    da_reset_describe_targets(d);
    return d;
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

void da_copy_part(da_describe **dst, da_describe *src_, int32_t init_dst_level, int32_t init_dst_part) {
    *dst = nullptr;
    if (!src_) return;
    da_describe *first = copy_record(src_);
    if (!first) return;
    first->level_count = init_dst_level;
    first->part_count = init_dst_part;
    const int32_t shift = init_dst_level - src_->level_count;
    da_describe *last = first;
    for (const da_describe *r = src_->next; r && r->level_count > src_->level_count; r = r->next) {
        da_describe *c = copy_record(r);
        if (!c) break;
        c->level_count += shift;
        c->prev = last;
        last->next = c;
        last = c;
    }
    *dst = first;
}
