// he_options.cc - the record of a header option file: making it, freeing
// it, and the ownership of the lists its displays hold.
//
// Interface (options.h): he_init_options, he_dispose_options; internally
// (he_options_internal.h) release_displays, release_display,
// make_displays_private, copy_text_list.
//
// A display copied from the defaults shares the lists of the first display
// that received the copy and carries the four dup flags; only that first
// display frees them.  Option values of one file share a text chain across
// displays, so a whole record lets go of borrowed chains before it frees
// any list (see he_options_internal.h).
//
// Diagnostics: none.  An exhausted heap leaves *he_options null.
#include <cstdlib>
#include <vector>

#include "header/he_options_internal.h"
#include "util/option_store.h"
#include "vorl/util/strings.h"

namespace vorl::header {
namespace {

// Every option record that does not own the chain its value lies in
// forgets the chain, so that freeing the owners never meets a node that is
// already gone.
void let_go_of_borrowed_chains(he_header_options *o) {
    for (he_header_display &d : o->headers) {
        if (d.optdup) continue;
        for (option *r = d.options; r != nullptr; r = r->link) {
            if (!vorl::opt::owns_chain(r->optvalbase, r->optvallen, r->optvalptr)) r->optvalptr = nullptr;
            if (!vorl::opt::owns_chain(r->charvalbase, r->charvallen, r->charvalptr)) r->charvalptr = nullptr;
            if (!vorl::opt::owns_chain(r->langvalbase, r->langvallen, r->langvalptr)) r->langvalptr = nullptr;
        }
    }
}

void release_texts(vstringl **list, boolean shared) {
    if (!shared) dispose_vstringl_list(list);
    *list = nullptr;
}

}  // namespace

void release_display(he_header_display *d) {
    if (!d->optdup) dispose_options(&d->options);
    d->options = nullptr;
    release_texts(&d->fillin, d->filldup);
    release_texts(&d->addin, d->adddup);
    release_texts(&d->relabel, d->relabeldup);
    d->optdup = d->filldup = d->adddup = d->relabeldup = FALSE;
}

void release_displays(he_header_options *o) {
    let_go_of_borrowed_chains(o);
    for (he_header_display &d : o->headers) release_display(&d);
}

vstringl *copy_text_list(const vstringl *list) {
    vstringl *head = nullptr, *last = nullptr;
    for (; list != nullptr; list = list->link) {
        vstringl *n = nullptr;
        new_vstringl_cache(&n);
        if (n == nullptr) break;
        n->link = nullptr;
        n->prev = last;
        n->index = nullptr;
        copyvstring(&n->val, &list->val);
        (last == nullptr ? head : last->link) = n;
        last = n;
    }
    return head;
}

void make_displays_private(he_header_options *o) {
    struct Lists {
        option *options = nullptr;
        vstringl *fillin = nullptr, *addin = nullptr, *relabel = nullptr;
    };
    // Copy everything first, while every chain is whole; then free the old.
    std::vector<Lists> copies(HE_LINE_TYPES);
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        const he_header_display &d = o->headers[t];
        cat_options(&copies[t].options, d.options);
        copies[t].fillin = copy_text_list(d.fillin);
        copies[t].addin = copy_text_list(d.addin);
        copies[t].relabel = copy_text_list(d.relabel);
    }
    release_displays(o);
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        he_header_display &d = o->headers[t];
        d.options = copies[t].options;
        d.fillin = copies[t].fillin;
        d.addin = copies[t].addin;
        d.relabel = copies[t].relabel;
    }
}

}  // namespace vorl::header

extern "C" {

void he_init_options(he_header_options **he_options) {
    auto *o = static_cast<he_header_options *>(std::malloc(sizeof(he_header_options)));
    *he_options = o;
    if (o == nullptr) return;
    for (he_header_display &d : o->headers) d = vorl::header::default_display();
    o->minprec = o->maxprec = 0;
    o->filladd = FALSE;
    for (vstring &s : o->subst) initstring(&s, nullptr, 0);
}

void he_dispose_options(he_header_options **he_options) {
    if (he_options == nullptr || *he_options == nullptr) return;
    vorl::header::release_displays(*he_options);
    std::free(*he_options);
    *he_options = nullptr;
}

}  // extern "C"
