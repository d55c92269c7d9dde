// mm_notice_text.cc - the text part of a notification, made from the
// site's templates: the language probe, the Subject, each kind's
// template with its directives, and the lines kept for the end of the
// text part.
//
// Interface (enqueue/notify_internal.h): probe_notification_language,
// notification_subject, write_notice_template, collect_vacation_lines,
// dispose_notice_text.
//
// The templates are not read yet: every template counts as one that
// cannot be opened (the report is written without it), no language is
// probed, and the Subject is the plain one.
#include "enqueue/notify_internal.h"

namespace vorl::enqueue {

namespace {

// A copy of one detail line at the end of the collected lines.
void collect(notice_text_state *text, const bigvstringl *line) {
    bigvstringl *copy = nullptr;
    new_bigvstringl_cache(&copy);
    if (copy == nullptr) return;
    copy->link = nullptr;
    copy->prev = text->collected_last;
    copy->index = line->index;
    copy->val = line->val;
    if (text->collected_last != nullptr) text->collected_last->link = copy;
    else text->collected_first = copy;
    text->collected_last = copy;
}

}  // namespace

void probe_notification_language(wtend_state *, const notary_run *, notice_text_state *text) {
    text->language.length = 0;
    text->language_flags = charset{};
    text->language_probed = true;
}

std::string notification_subject(const wtend_state *, const notary_run *, const notice_text_state *) {
    return "Delivery Notification";
}

bool write_notice_template(wtend_state *, const notary_run *, int32_t, notice_text_state *, he_write_line_routine,
                           void *) {
    return false;
}

void collect_vacation_lines(const notary_run *run, notice_text_state *text) {
    if (run == nullptr || run->recipient_first == nullptr) return;
    for (const bigvstringl *l = run->recipient_first->detail; l != nullptr; l = l->link) {
        const auto tag = reinterpret_cast<intptr_t>(l->index);
        if (tag == 3 || tag == 4) collect(text, l);
    }
}

void dispose_notice_text(notice_text_state *text) {
    dispose_bigvstringl_list(&text->collected_first);
    text->collected_last = nullptr;
    text->template_charset.length = 0;
    text->language.length = 0;
    text->language_flags = charset{};
    text->language_probed = false;
    text->last_number = 0;
}

}  // namespace vorl::enqueue
