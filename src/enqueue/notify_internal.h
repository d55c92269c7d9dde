// notify_internal.h - the notifications of a submission: the working
// values of one run of the notification writer, shared by the run itself
// (groups, return types, recipients, files), the report's layout and the
// text part made from the site's templates.
//
// A set of return types is a 32-bit word whose bit n stands for return
// type n (1 header only, 2 whole message, 3 header and the first body
// lines, 4 header only for postmaster).
#ifndef VORL_ENQUEUE_NOTIFY_INTERNAL_H
#define VORL_ENQUEUE_NOTIFY_INTERNAL_H

#include <cstdint>
#include <string>

#include "enqueue/wtend_internal.h"
#include "vorl/enqueue/notary.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

inline constexpr int32_t kNotaryKinds = 13;  // prefix (0) .. suffix (12)

// One run of the notification writer.
struct notary_run {
    uint32_t notary_returns[kNotaryKinds] = {};  // the return types each kind asked for
    uint32_t notary_cumulative = 0;              // the return types still to be produced
    int32_t return_this = 0;                     // of the notification being built
    bool return_post = false;                    // postmaster is to receive it
    mm_notary *recipient_first = nullptr;        // the group: its first entry
    mm_notary *recipient_last = nullptr;         // and the first entry after it (null: the end)
    vstring current_return_address{};            // the group's sender
    int32_t file_address_count = 0;              // recipients written into the file
};

// What the templates of one run share: the template charset (the CHARSET
// of the prefix template's Content-type; empty until it is read), the
// last number the C, F and L directives set (0 before any, which S and s
// take as plural), the "notification_language" result with its flags
// (probed once per notification), and the lines collected for the end of
// the text part (copies, in the order collected).
struct notice_text_state {
    vstring template_charset{};
    int32_t last_number = 0;
    vstring language{};
    charset language_flags{};
    bool language_probed = false;
    bigvstringl *collected_first = nullptr, *collected_last = nullptr;
};

namespace vorl::enqueue {

// Turns the context's notification entries into notification messages in
// the process channel's queue, each file kept in state->pending like the
// submission's other files (named, announced, logged and woken with
// them); a file that cannot be made or written fails the run
// (file_error, with the text in error_adr).
void write_notifications(wtend_state *state);

// The language probe of one notification: the kinds, the source channel,
// the preferred language, the sender and the first address, through the
// "notification_language" mapping when it exists; the result and its
// flags go to text (empty, no flags, without the mapping).
void probe_notification_language(wtend_state *state, const notary_run *run, notice_text_state *text);

// The Subject a report header without one gets: the vacation notice's
// own, the mapping's (flag T), or the one the context's kinds choose.
std::string notification_subject(const wtend_state *state, const notary_run *run, const notice_text_state *text);

// Processes the template of one kind slot (0 prefix .. 12 suffix; not 5)
// for the current notification, each output line handed to write(sink,
// line, 0): the prefix template's own header and the empty line after it,
// then every line with its directives, the original header and the
// recipient blocks where asked; the kind's tag-3 detail lines are
// collected into text.  False when the template could not be opened (it
// is then skipped).
bool write_notice_template(wtend_state *state, const notary_run *run, int32_t slot, notice_text_state *text,
                           he_write_line_routine write, void *sink);

// The vacation slot: the group's first entry's detail lines with tag 3
// or 4, collected into text.
void collect_vacation_lines(const notary_run *run, notice_text_state *text);

// Frees what text holds and empties it (the template charset and last
// number included).
void dispose_notice_text(notice_text_state *text);

}  // namespace vorl::enqueue

#endif
