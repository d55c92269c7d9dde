// mm_return_bad_messages.cc - the return of a dequeued message to its
// sender: a submission of its own from the return channel that has no
// recipients, only one notification entry per undeliverable address, and
// the dequeued message as its text, so that ending it writes the
// notifications that carry the message back.
//
// Interface (vorl/enqueue/returns.h): mm_return_bad_messages,
// mm_return_bad_messages_reply; (enqueue/returns_internal.h) the format
// chain: append_format_line, append_format_file, add_format_info,
// build_format_chain, dispose_format_chain; record_return_entries,
// dispose_action_list.
//
// Every call of the submission passes one check (try_something): a good
// value or 138 goes on, anything else abandons the message and leaves by
// the single exit, which ends the context, frees a format chain still
// owned and, with wipe set, the caller's four lists.  The first failure
// is kept: the reply form returns it and tells the operator, since a
// return that was not made leaves a sender who is never told.
//
// The address-format files are named by the environment, which a
// privileged process does not trust: the variables are then ignored.  A
// file is opened without following a symbolic link, and read only when
// it is a regular file, a bounded number of bounded lines.
//
// Diagnostics: debug lines when the return channel has master_debug set,
// as the texts show; the operator message "RETURNFAIL, ..." when the
// return could not be made.
#include "enqueue/returns_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/returns.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/util/debug.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

bool append_format_line(format_chain *chain, const char *text, int32_t length, intptr_t tag) {
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    if (node == nullptr) return false;
    memset(node, 0, sizeof *node);
    biginitstring(&node->val, text, std::max<int32_t>(0, std::min<int32_t>(length, kFormatLineLength)));
    node->index = reinterpret_cast<void *>(tag);
    node->prev = chain->last;
    if (chain->last != nullptr) chain->last->link = node;
    else chain->first = node;
    chain->last = node;
    return true;
}

void append_format_file(format_chain *chain, FILE *stream) {
    bigvstring line;
    for (int32_t count = 0; count < kFormatFileLines && readbigvstring(stream, &line, 0); ++count) {
        // A line that filled the buffer had no line end read: the rest of
        // it is dropped up to and with its line end.
        if (line.length >= kFormatLineLength)
            for (int ch = getc(stream); ch != EOF && ch != '\n'; ch = getc(stream)) {
            }
        if (!append_format_line(chain, line.body, line.length, kFormatLineTag)) return;
    }
    (void)append_format_line(chain, "", 0, kFormatLineTag);
}

namespace {

// The file the variable names, opened for reading when it is a regular
// file reached without a symbolic link at its end; null otherwise.
FILE *open_format_file(const vstring *file_name) {
    vstring path{};
    resolve(&path, file_name, TRUE, FALSE);
    const std::string name(path.body, static_cast<size_t>(std::max<int32_t>(path.length, 0)));
    if (name.empty()) return nullptr;
    const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr) close(fd);
    return stream;
}

}  // namespace

bool add_format_info(format_chain *chain, const vstring *name) {
    if (!os_environment_trusted()) return false;
    vstring variable{}, value{};
    initstrings(&variable, "VORL_");
    catvstring(&variable, name);
    catvstrings(&variable, "_ADDRESS_FORMAT");
    if (!os_get_env(&variable, &value) || value.length <= 0) return false;
    FILE *stream = open_format_file(&value);
    if (stream == nullptr) return false;
    append_format_file(chain, stream);
    fclose(stream);
    return true;
}

void build_format_chain(format_chain *chain, const vstring *format_names, const vstring *detail) {
    if (detail != nullptr && detail->length > 0)
        (void)append_format_line(chain, detail->body, detail->length, kFormatDetailTag);
    if (format_names == nullptr || format_names->length <= 0) return;
    bool default_needed = false;
    int32_t element = 1;
    for (; element < 256; ++element) {
        vstring name{};
        if (!catelement(&name, element, ',', format_names)) break;
        if (!add_format_info(chain, &name)) default_needed = true;
    }
    if (element == 1 || default_needed) {
        vstring name{};
        if (catelement(&name, 0, ',', format_names)) (void)add_format_info(chain, &name);
    }
}

void dispose_action_list(mm_action_list **head) {
    while (*head != nullptr) {
        mm_action_list *next = (*head)->link;
        free(*head);
        *head = next;
    }
}

void dispose_format_chain(format_chain *chain) {
    dispose_bigvstringl_list(&chain->first);
    chain->last = nullptr;
}

namespace {

constexpr intptr_t kHeaderOnlyStatus = 5002003;  // 5.2.3: the message is returned as its header only

// The kind a node holds, read as the number a caller may have stored (a
// value outside the table is taken as failed), and its class.
mm_action_types kind_of(const mm_action_list *node) {
    if (node == nullptr) return mm_action_failed;
    std::underlying_type_t<mm_action_types> raw;
    memcpy(&raw, &node->action, sizeof raw);
    return raw >= mm_action_prefix && raw <= mm_action_suffix ? static_cast<mm_action_types>(raw) : mm_action_failed;
}

int32_t class_of(mm_action_types action) {
    switch (action) {
        case mm_action_delayed:
        case mm_action_vacation:
        case mm_action_deferred: return 4;
        case mm_action_delivered:
        case mm_action_read:
        case mm_action_forwarded:
        case mm_action_monitor: return 2;
        default: return 5;  // failed, bounced, timed out, security, prefix and suffix
    }
}

}  // namespace

rp_replyval record_return_entries(mm_context *c, vstring *envelope_from, const vstringl *orig, const vstringl *bad,
                                  const vstringl *reasons, const mm_action_list *kinds, format_chain *chain) {
    static const vstring kEmpty{};
    // Address types are blank-padded fields of their full width.
    static const shortalfa kBlankType = "                                       ";
    static const shortalfa kRfc822Type = "rfc822                                 ";
    for (; bad != nullptr; bad = bad->link) {
        const auto number = static_cast<int64_t>(reinterpret_cast<intptr_t>(bad->index));
        const mm_action_types action = kind_of(kinds);
        if (kinds != nullptr) kinds = kinds->link;
        mm_status_value status{};
        status.class_ = class_of(action);
        status.subject = static_cast<int32_t>((number / 1000) % 1000);
        status.detail = static_cast<int32_t>(number % 1000);
        const bool header_only = status.class_ * 1000000 + status.subject * 1000 + status.detail == kHeaderOnlyStatus;
        bigvstringl *detail = nullptr;
        if (bad->link == nullptr) {
            detail = chain->first;
            *chain = format_chain{};
        }
        const vstring *comment = reasons != nullptr ? &reasons->val : &kEmpty;
        const rp_replyval recorded =
            mmc_wnadr(c, envelope_from, kBlankType, orig != nullptr ? &orig->val : &kEmpty, kRfc822Type, &bad->val,
                      action, header_only ? 1 : 0, &status, comment, &kEmpty, &kEmpty, detail, nullptr, nullptr);
        if (!rp_isgood(recorded) && recorded != RP_NOOP) return recorded;
        if (orig != nullptr) orig = orig->link;
        if (reasons != nullptr) reasons = reasons->link;
    }
    return RP_OK;
}

namespace {

constexpr int32_t kPickyFirstEnd = 34;  // fail recipients one by one; nothing written counts as done
constexpr int32_t kPickySecondEnd = 2;

// The record of one return, shared by its steps.
struct return_record {
    const mm_channel *channel = nullptr;
    mm_context *context = nullptr;
    format_chain chain;
    rp_replyval failure = RP_OK;  // the first failure, RP_OK while none
    std::string failure_text;
};

std::string text_of(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY)));
}

bool debugging(const return_record *r) { return r->channel != nullptr && r->channel->master_debug; }

void debug_line(const return_record *r, const char *text) {
    if (debugging(r)) debug_write_line("%s", text);
}

std::string reply_text(const mm_context *context) {
    rp_bufstruct reply{};
    return mmc_rrply(context, &reply) == RP_OK ? text_of(reply.rp_line) : std::string();
}

void note_failure(return_record *r, rp_replyval value, std::string text) {
    if (r->failure != RP_OK) return;
    r->failure = value;
    r->failure_text = text.empty() ? "reply value " + std::to_string(value) : std::move(text);
}

// try_something: true when value lets the return go on; otherwise the
// message is abandoned and the caller leaves by the single exit.
bool try_something(return_record *r, rp_replyval value) {
    if (rp_isgood(value) || value == RP_NOOP) return true;
    debug_line(r, "Unexpected error in mm_return_bad_messages.\n");
    note_failure(r, value, reply_text(r->context));
    (void)mmc_wkill(r->context);
    return false;
}

// Both ends of the submission: the first writes the notifications, the
// second finds the message abandoned and answers no addressees.
void finish_submission(return_record *r) {
    mm_context *c = r->context;
    debug_line(r, "  Finish submission.\n");
    c->mm_wadr_picky = kPickyFirstEnd;
    const rp_replyval ended = mmc_wtend(c);
    rp_bufstruct reply{};
    (void)mmc_rrply(c, &reply);
    const std::string text = text_of(reply.rp_line);
    if (rp_isbad(ended)) {
        if (debugging(r))
            debug_write_line("  Error in mmc_wtend: %.*s\n", static_cast<int>(text.size()), text.data());
        note_failure(r, ended, text);
        (void)mmc_wkill(c);
        return;
    }
    // A refusal of the whole message leaves the notifications unwritten.
    if (rp_isbad(reply.rp_val) && reply.rp_val != RP_NOOP) note_failure(r, reply.rp_val, text);
    c->mm_wadr_picky = kPickySecondEnd;
    if (!try_something(r, mmc_wtend(c))) return;
    if (!try_something(r, mmc_rrply(c, &reply))) return;
    (void)try_something(r, reply.rp_val);
}

// Steps 2 to 6 on an open context; a failed step leaves early.
void submit_return(return_record *r, vstring *envelope_from, vstring *envelope_id, const vstringl *orig,
                   const vstringl *bad, const vstringl *reasons, const mm_action_list *kinds,
                   const vstring *format_names, const vstring *detail, void *qcontext1,
                   mm_rewind_text_routine qu_rbtxt, he_read_line_routine qu_rtxt) {
    mm_context *c = r->context;
    debug_line(r, "  Initializing message to be returned.\n");
    if (r->channel == nullptr) {
        note_failure(r, RP_NO, "no return channel");
        return;
    }
    if (!try_something(r, mmc_winit(c, r->channel->chancode, envelope_from, envelope_id))) return;
    if (!try_something(r, qu_rbtxt != nullptr ? qu_rbtxt(qcontext1) : RP_NO)) return;
    debug_line(r, "  Format processing.\n");
    build_format_chain(&r->chain, format_names, detail);
    debug_line(r, "  Address list processing.\n");
    if (!try_something(r, record_return_entries(c, envelope_from, orig, bad, reasons, kinds, &r->chain))) return;
    debug_line(r, "  Address list complete.\n");
    if (!try_something(r, mmc_waend(c))) return;
    debug_line(r, "  Copy message.\n");
    if (!try_something(r, qu_rtxt != nullptr ? mmc_wall(c, qcontext1, qu_rtxt) : RP_NO)) return;
    finish_submission(r);
}

// The first node of a list the caller may not have given.
template <class T>
const T *head_of(T *const *head) {
    return head != nullptr ? *head : nullptr;
}

// The operator is told of a return that was not made; sender is the
// envelope sender as the caller gave it (the entries may rewrite it).
void tell_operator(const std::string &sender, const return_record &r) {
    std::string text = "RETURNFAIL, Undeliverable message from <" + sender + "> could not be returned: " +
                       r.failure_text;
    vstring message{};
    initstring(&message, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    os_sndopr(&message, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 3);
}

}  // namespace

}  // namespace vorl::enqueue

extern "C" {

rp_replyval mm_return_bad_messages_reply(const struct mm_channel *return_channel_, vstring *envelope_from,
                                         vstring *envelope_id, vstringl **orig_bad_addresses,
                                         vstringl **bad_addresses, vstringl **bad_reasons,
                                         mm_action_list **bad_actions, boolean wipe, const vstring *format_names,
                                         const vstring *detail, void *qcontext1, mm_rewind_text_routine qu_rbtxt,
                                         he_read_line_routine qu_rtxt) {
    using namespace vorl::enqueue;
    return_record r;
    r.channel = return_channel_;
    const std::string sender = envelope_from != nullptr ? text_of(*envelope_from) : std::string();
    debug_line(&r, "mm_return_bad_messages called.\n");
    debug_line(&r, "  Initializing MM for submission.\n");
    const vstringl *bad = head_of(bad_addresses);
    rp_replyval result = RP_NOOP;  // nothing to return
    if (bad != nullptr) {
        const rp_replyval opened = mmc_sbinit(&r.context);
        if (opened != RP_OK || r.context == nullptr)
            note_failure(&r, rp_isbad(opened) ? opened : RP_AGN, "no submission context");
        else
            submit_return(&r, envelope_from, envelope_id, head_of(orig_bad_addresses), bad, head_of(bad_reasons),
                          head_of(bad_actions), format_names, detail, qcontext1, qu_rbtxt, qu_rtxt);
        result = r.failure != RP_OK ? r.failure : RP_OK;
    }
    // The single exit.
    if (r.context != nullptr) (void)mmc_sbend(&r.context);
    dispose_format_chain(&r.chain);
    if (wipe) {
        if (orig_bad_addresses != nullptr) dispose_vstringl_list(orig_bad_addresses);
        if (bad_addresses != nullptr) dispose_vstringl_list(bad_addresses);
        if (bad_reasons != nullptr) dispose_vstringl_list(bad_reasons);
        if (bad_actions != nullptr) dispose_action_list(bad_actions);
    }
    if (r.failure != RP_OK) tell_operator(sender, r);
    return result;
}

void mm_return_bad_messages(const struct mm_channel *return_channel_, vstring *envelope_from, vstring *envelope_id,
                            vstringl **orig_bad_addresses, vstringl **bad_addresses, vstringl **bad_reasons,
                            mm_action_list **bad_actions, boolean wipe, const vstring *format_names,
                            const vstring *detail, void *qcontext1, mm_rewind_text_routine qu_rbtxt,
                            he_read_line_routine qu_rtxt) {
    (void)mm_return_bad_messages_reply(return_channel_, envelope_from, envelope_id, orig_bad_addresses,
                                       bad_addresses, bad_reasons, bad_actions, wipe, format_names, detail, qcontext1,
                                       qu_rbtxt, qu_rtxt);
}

}  // extern "C"
