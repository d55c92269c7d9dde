// mm_text_reasons.cc - the reason pairs a caller attaches to a message
// before its end.
//
// Each pair is a when text and a why text, kept as two lists of the
// context in the order of the calls (nodes from the shared free lists);
// the end of the submission writes every pair behind the body of each
// message file.  The start of each message empties both lists.
//
// Interface (vorl/enqueue/text.h): mmc_wreason, mm_wreason.
// Diagnostics: none; always 9.  When no memory can be had for a node the
// pair is not kept and the message's text counts as incomplete (the
// intake failure), so it is refused rather than queued without it.
#include "vorl/enqueue/text.h"
#include "vorl/util/strings.h"

extern "C" {

rp_replyval mmc_wreason(struct mm_context *c, const vstring *when, const bigvstring *why) {
    if (c == nullptr) return RP_OK;
    vstringl *w = nullptr;
    bigvstringl *y = nullptr;
    new_vstringl_cache(&w);
    new_bigvstringl_cache(&y);
    if (w == nullptr || y == nullptr) {
        if (w != nullptr) dispose_vstringl_cache(&w);
        if (y != nullptr) dispose_bigvstringl_cache(&y);
        c->mm_intake_failed = TRUE;
        return RP_OK;
    }
    w->link = nullptr;
    w->index = nullptr;
    w->prev = c->mm_reason_when_last;
    if (when != nullptr) copyvstring(&w->val, when);
    else w->val.length = 0;
    y->link = nullptr;
    y->index = nullptr;
    y->prev = c->mm_reason_why_last;
    if (why != nullptr) copybigvstring(&y->val, why);
    else y->val.length = 0;
    if (c->mm_reason_when_last != nullptr) c->mm_reason_when_last->link = w;
    else c->mm_reason_when_first = w;
    c->mm_reason_when_last = w;
    if (c->mm_reason_why_last != nullptr) c->mm_reason_why_last->link = y;
    else c->mm_reason_why_first = y;
    c->mm_reason_why_last = y;
    return RP_OK;
}

rp_replyval mm_wreason(const vstring *when, const bigvstring *why) {
    return mmc_wreason(mm_context_default, when, why);
}

}  // extern "C"
