// mm_filter_results.cc - acting on the filter results of the recipients
// of one destination channel, just before its copies are decided and
// written.
//
// Interface (enqueue/wtend_internal.h): act_on_filter_results,
// filter_address.
//
// Every recipient of the channel's flattened list that is not yet
// processed and has filters (or runs under the context's preset
// handling) is looked at once, in list order.  Its filters are visited in
// chain order: a system filter's hold makes its copy a held file, a
// system filter's monitor records a monitor entry for each monitor
// address; an error result takes over and ends the visit, else the first
// result that asks for anything but monitor alone decides.  With nothing
// decided the recipient keeps its copy; a recipient discarded once
// before is never discarded again, and one left with no action that
// places the message keeps it (the implicit keep).  An error on a
// non-delivery notification is ignored, so no notification answers a
// notification.
//
// Then: an error or a reject records a failed entry (5.0.0) and the
// recipient gets no copy.  Otherwise a vacation notice may be recorded
// (a temporary failure of the notice history defers the recipient to be
// filtered again later); each redirect target becomes a new recipient on
// the deferred list, which the deferred entry routes again; each folder
// becomes a copy on this channel, placed before the recipient so it is
// not filtered again; a discard or bitbucket moves the recipient to the
// channel that takes them.  A recipient that keeps no copy and was not
// moved is marked processed.
//
// New recipients are copies of the recipient's record (the shared texts
// and slices stay shared: records are freed as a whole) filed into the
// tree of their channel, which owns them from then on, so that a later
// flattening of any list neither loses nor duplicates them; a copy whose
// twin is already on the channel adds nothing.  A moved recipient goes
// as such a copy and the record left behind is marked processed.
//
// Failures of notification entries and of URL templates never stop the
// channel: a failed redirect or fileinto falls back to keep, a failed
// vacation check shows in the debug output only.
//
// Diagnostics: debug lines at the context's level, as the texts show.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/recipient_tree.h"
#include "vorl/os/privileges.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr int32_t kBitbucket = 1;
constexpr int32_t kDiscardChannel = 2;
constexpr int32_t kFromFileinto = 0x1;       // delivery flag: a copy made by fileinto
constexpr int32_t kIgnoreDiscard = 0x20;     // delivery flag: discard never applies again
constexpr int32_t kFromRedirect = 0x100;     // delivery flag: a recipient made by redirect
constexpr int32_t kNotification = 0x200;     // delivery flag: the message is a non-delivery notification
constexpr int32_t kKeepOrMove = 0x83B;       // discard, reject, keep, fileinto, redirect, bitbucket
constexpr uint8_t kHeldFile = 4;             // logreceived: the copy is written held
constexpr uint8_t kProcessed = 1;
constexpr uint8_t kNotified = 2;             // processed: a notification stands for it
constexpr int32_t kReasonDetail = 2;         // the tag of a detail line holding the reason


vstring address_of(const mm_address *a) {
    vstring v{};
    segcopystring(&v, &a->val);
    return v;
}

const mm_expression_eval_results *results_of(const mm_sieve *f) {
    return f->mm_exp_eval_res != nullptr ? f->mm_exp_eval_res : f->exp != nullptr ? f->exp->mm_exp_eval_res : nullptr;
}

mm_expression_eval_results *results_of(mm_sieve *f) {
    return f->mm_exp_eval_res != nullptr ? f->mm_exp_eval_res : f->exp != nullptr ? f->exp->mm_exp_eval_res : nullptr;
}

// ---- the listing ----

// A text of a filter's result as a debug line shows it: control bytes
// and backslashes as backslash escapes, so that one result is one line.
std::string shown_text(const char *p, int32_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int32_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b == '\\') out += "\\\\";
        else if (b < 0x20 || b == 0x7f) out += std::string("\\x") + hex[b >> 4] + hex[b & 15];
        else out += static_cast<char>(b);
    }
    return out;
}

std::string shown_text(const vstring &v) { return shown_text(v.body, v.length); }

// One debug line for each text of a result list, oldest first (the lists
// run newest first).
void list_texts(const mm_context *c, const char *what, const vstringl *l) {
    if (l == nullptr) return;
    list_texts(c, what, l->link);
    mm_debug(c, 1, "      %s %s\n", what, shown_text(l->val).c_str());
}

// The texts behind a result: the folders, redirects and monitors in the
// order made, the rejection text, the vacation notice and any failure
// text.
void list_result_texts(const mm_context *c, const mm_expression_eval_results *r) {
    list_texts(c, "fileinto", r->fileintolist);
    list_texts(c, "redirect", r->redirectlist);
    list_texts(c, "monitor", r->monitorlist);
    if ((r->handling & MM_HANDLING_REJECT) != 0) mm_debug(c, 1, "      reject %s\n", shown_text(r->reject).c_str());
    if ((r->handling & MM_HANDLING_VACATION) != 0) {
        std::string text;
        for (const bigvstringl *p = r->vacation.atext; p != nullptr; p = p->link)
            text += shown_text(p->val.body, p->val.length);
        mm_debug(c, 1, "      vacation %d days\n", r->vacation.days);
        mm_debug(c, 1, "      subject %s\n", shown_text(r->vacation.stext).c_str());
        mm_debug(c, 1, "      text %s\n", text.c_str());
    }
    if (r->reason.length > 0) mm_debug(c, 1, "      reason %s\n", shown_text(r->reason).c_str());
}

// The words of a handling value in the listing's order; monitor and
// hold only for a process with world privilege.
std::string handling_words(int32_t handling) {
    static constexpr struct {
        int32_t bit;
        const char *word;
        bool privileged;
    } kWords[] = {
        {MM_HANDLING_DISCARD, "discard ", false}, {MM_HANDLING_BITBUCKET, "bitbucket ", false},
        {MM_HANDLING_REJECT, "reject ", false},   {MM_HANDLING_REDIRECT, "redirect ", false},
        {MM_HANDLING_VACATION, "vacation ", false}, {MM_HANDLING_MONITOR, "monitor ", true},
        {MM_HANDLING_HOLD, "hold ", true},        {MM_HANDLING_KEEP, "keep ", false},
        {MM_HANDLING_REPLY, "reply ", false},     {MM_HANDLING_ERROR, "error ", false},
        {MM_HANDLING_FILEINTO, "fileinto ", false},
    };
    const bool world = os_has_world_priv() != FALSE;
    std::string out;
    for (const auto &w : kWords)
        if ((handling & w.bit) != 0 && (world || !w.privileged)) out += w.word;
    return out;
}

void list_results(const mm_context *c, const mm_address *a) {
    const vstring address = filter_address(a);
    mm_debug(c, 1, "  Checking sieve results for address: %.*s\n", address.length, address.body);
    for (const mm_sieve *f = a->sieve; f != nullptr; f = f->next) {
        const mm_expression_eval_results *r = results_of(f);
        const bool unnamed = f->exp == nullptr || f->exp->name.length <= 0;
        const std::string name = unnamed ? (f->system ? "(system)" : "") : shown_text(f->exp->name);
        mm_debug(c, 1, "   Sieve file: %.*s\n", static_cast<int>(name.size()), name.c_str());
        if (r == nullptr) continue;
        mm_debug(c, 1, "    Sieve result: [ %s]\n", handling_words(r->handling).c_str());
        list_result_texts(c, r);
    }
}

// ---- notification entries ----

vstring envelope_from_of(const mm_address *a) {
    vstring v{};
    if (a->envelope_from != nullptr) copyvstring(&v, &a->envelope_from->val);
    return v;
}

// One detail line holding text, tagged as the reason; null for no text
// (or no memory).
bigvstringl *reason_detail(const vstring &text) {
    if (text.length <= 0) return nullptr;
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    if (node == nullptr) return nullptr;
    node->link = node->prev = nullptr;
    node->index = reinterpret_cast<void *>(static_cast<intptr_t>(kReasonDetail));
    node->val.length = std::min<int32_t>(text.length, BIGVSTRING_CAPACITY);
    std::memcpy(node->val.body, text.body, static_cast<size_t>(node->val.length));
    return node;
}

// An entry for the recipient: its original type (blank padded, as the
// entry takes it) and address, its address of type rfc822 (no type).
rp_replyval record_entry(mm_context *c, vstring *to, const mm_address *a, mm_action_types action,
                         mm_return_types return_, const mm_status_value &status, const vstring &comment,
                         bigvstringl *detail) {
    vstring original{};
    if (a->original_address != nullptr) copyvstring(&original, &a->original_address->val);
    const vstring address = address_of(a);
    const vstring empty{};
    return mmc_wnadr(c, to, a->original_address_type, &original, nullptr, &address, action, return_, &status, &comment,
                     &empty, &empty, detail, nullptr, nullptr);
}

// The monitor entries a system filter asks for: one per monitor address,
// in the order made.
void record_monitors(mm_context *c, const mm_address *a, const vstringl *l) {
    if (l == nullptr) return;
    record_monitors(c, a, l->link);
    vstring to{};
    copyvstring(&to, &l->val);
    vstring comment{};
    initstrings(&comment, "Copied by monitor filter");
    (void)record_entry(c, &to, a, mm_action_monitor, 2, mm_status_value{2, 0, 0}, comment, nullptr);
}

// The failed entry of an error or a reject: 5.0.0 with the comment, the
// text as its detail line.
void record_failure(mm_context *c, const mm_address *a, const char *comment_text, const vstring &text) {
    vstring to = envelope_from_of(a);
    vstring comment{};
    initstrings(&comment, comment_text);
    (void)record_entry(c, &to, a, mm_action_failed, 1, mm_status_value{5, 0, 0}, comment, reason_detail(text));
}

// ---- new recipients ----

// A copy of the recipient's record with another address (none: the same
// one) and more delivery flags, not yet on any list.
mm_address *copy_record(mm_context *c, const mm_address *a, const vstring *address, int32_t more_flags) {
    auto *r = static_cast<mm_address *>(malloc(sizeof(mm_address)));
    if (r == nullptr) return nullptr;
    *r = *a;
    r->left = r->right = c->mm_zero_address;
    r->link = nullptr;
    r->red = FALSE;
    r->processed = 0;
    r->delivery_flags |= more_flags;
    if (address != nullptr) {
        copysegstring(&r->val, &c->mm_last_val, address);
        if (address->length > 0 && r->val.link == nullptr) {
            free(r);
            return nullptr;
        }
    }
    return r;
}

// Files the record into the tree of a channel, which then owns it; true
// when filed.  Otherwise the record is freed and *equal is the equal
// recipient already there (null when the tree could not take it).
bool file_into_channel(mm_context *c, int32_t index, mm_address *r, const mm_address **equal) {
    const mm_channel *channel = channel_index_to_ptr(index);
    *equal = nullptr;
    if (channel != nullptr && c->mm_channel_addresses != nullptr && index < c->mm_channel_addresses_count) {
        mm_address **head = &c->mm_channel_addresses[index];
        const mm_address *found = insert_(c, head, r, channel);
        if (found == nullptr && *head != nullptr) return true;
        if (found != r) *equal = found;
    }
    free(r);
    return false;
}

void defer_copy(mm_context *c, mm_address *r) {
    r->link = c->mm_wadr_deferred;
    c->mm_wadr_deferred = r;
}

// ---- the actions ----

// The file specification of a filter: its name with a leading URL prefix
// dropped.
std::string_view file_specification(const vstring &name) {
    static constexpr struct {
        const char *prefix;
        size_t drop;
    } kPrefixes[] = {
        {"file://localhost/", 16}, {"file:////", 8}, {"file:///", 7}, {"file://", 6}, {"file:", 5},
    };
    const std::string_view n(name.body, static_cast<size_t>(std::max<int32_t>(name.length, 0)));
    for (const auto &p : kPrefixes) {
        const size_t length = std::strlen(p.prefix);
        if (n.size() >= length && strncasecmp(n.data(), p.prefix, length) == 0) return n.substr(p.drop);
    }
    return n;
}

struct Walk {
    wtend_state *state;
    mm_context *c;
    int32_t channel_index;
    mm_address *a;
    int32_t flags = 0;
    mm_sieve *active = nullptr;
};

void vacation(Walk &w, mm_expression_eval_results *r) {
    mm_context *c = w.c;
    mm_debug(c, 0, "Sieve vacation result:\n");
    vstring sender = envelope_from_of(w.a);
    if (sender.length <= 0) copyvstring(&sender, &c->mm_return_address);
    const std::string_view spec = file_specification(w.active->exp->name);
    const int32_t answer = vacation_notice_required(c, sender.body, sender.length, spec.data(),
                                                    static_cast<int32_t>(spec.size()), w.active->system,
                                                    w.a->delivery_receipt, &r->vacation, &w.active->exp->mailbox,
                                                    c->mm_context_debug);
    switch (answer) {
        case 1: {
            mm_debug(c, 1, "  sending vacation notice to %.*s\n", sender.length, sender.body);
            bigvstringl *text = r->vacation.atext;
            r->vacation.atext = nullptr;  // the entry owns the text now
            (void)record_entry(c, &sender, w.a, mm_action_vacation, 1, mm_status_value{4, 0, 0}, r->vacation.stext,
                               text);
            break;
        }
        case 0:
        case -2: break;
        case -1: {
            const int32_t reprocess = mm_master_table != nullptr ? mm_master_table->reprocess_channel_index : 0;
            if (c->mm_reprocessing || (reprocess > 0 && w.channel_index == reprocess)) break;
            w.flags &= ~MM_HANDLING_KEEP;
            mm_address *copy = copy_record(c, w.a, nullptr, 0);
            if (copy != nullptr) defer_copy(c, copy);
            mm_debug(c, 0, "  temporary sieve vacation failure; reprocess later\n");
            break;
        }
        default: mm_debug(c, 0, "Internal error: vacation_notice_required returned %d\n", answer); break;
    }
}

// Keep is added, with the debug line that says why.
void keep_because(Walk &w, const char *why) {
    w.flags |= MM_HANDLING_KEEP;
    mm_debug(w.c, 0, "%s", why);
}

constexpr char kRedirectToSelf[] = "  redirect to original address; implicit keep activated.\n";
constexpr char kRedirectFailed[] = "    redirect failed; implicit keep activated.\n";
constexpr char kFileintoFailed[] = "    fileinto failed; implicit keep activated.\n";

void redirect_to(Walk &w, const vstring &target) {
    mm_context *c = w.c;
    const vstring own = address_of(w.a);
    if (vaddressequal(&target, &own)) return keep_because(w, kRedirectToSelf);
    const vstring full = filter_address(w.a);
    vstring resolved = target;
    vstring mailbox{};
    if (mm_determine_url(nullptr, 5, &full, &mailbox, nullptr, &resolved) < 1) return keep_because(w, kRedirectFailed);
    if (vaddressequal(&resolved, &own) || vaddressequal(&resolved, &full)) return keep_because(w, kRedirectToSelf);
    mm_address *copy = copy_record(c, w.a, &resolved, kFromRedirect);
    if (copy == nullptr) return keep_because(w, kRedirectFailed);
    mm_debug(c, 0, "  adding %.*s to list of addresses to send to\n", resolved.length, resolved.body);
    defer_copy(c, copy);
}

// The targets of a result list, oldest first (the lists run newest
// first).
template <class F>
void each_oldest_first(const vstringl *l, F f) {
    if (l == nullptr) return;
    each_oldest_first(l->link, f);
    f(l->val);
}

// A fileinto copy goes before the recipient in the list (*before is the
// record whose link is the recipient), so the walk never reaches it.
void file_into(Walk &w, const vstring &folder, mm_address **before) {
    mm_context *c = w.c;
    const vstring full = filter_address(w.a);
    vstring result{};
    vstring mailbox{};
    mm_address *copy = nullptr;
    if (mm_determine_url(c->mm_destination_channel, 4, &full, &mailbox, &folder, &result) < 1 ||
        (copy = copy_record(c, w.a, &result, kFromFileinto)) == nullptr)
        return keep_because(w, kFileintoFailed);
    const mm_address *equal = nullptr;
    if (!file_into_channel(c, w.channel_index, copy, &equal)) {
        // The same recipient is on this channel already and has its copy;
        // when that is this one, it keeps it.
        if (equal == nullptr) keep_because(w, kFileintoFailed);
        else if (equal == w.a) w.flags |= MM_HANDLING_KEEP;
        return;
    }
    mm_debug(c, 0, "  adding %.*s to list of addresses to send to\n", result.length, result.body);
    copy->link = w.a;
    (*before)->link = copy;
    *before = copy;
}

// The recipient leaves this channel for the one that takes what is
// discarded, whose logging then applies to the run; true when it went.
bool move_to(Walk &w, int32_t target) {
    mm_address *copy = copy_record(w.c, w.a, nullptr, kIgnoreDiscard);
    if (copy == nullptr) return false;
    const mm_address *equal = nullptr;
    (void)file_into_channel(w.c, target, copy, &equal);
    const mm_channel *channel = channel_index_to_ptr(target);
    if (channel != nullptr && channel->logging && !w.c->mm_logging_needed) {
        w.c->mm_logging_needed = TRUE;
        w.state->pending->log_switch = true;
    }
    w.a->delivery_flags |= kIgnoreDiscard;
    w.a->processed = kProcessed;  // it is handled on its new channel
    return true;
}

// Steps 2 and 3 of the visit: flags and the active filter.
void decide(Walk &w) {
    mm_context *c = w.c;
    w.flags = c->mm_handling;
    for (mm_sieve *f = w.a->sieve; f != nullptr; f = f->next) {
        mm_expression_eval_results *r = results_of(f);
        if (r == nullptr) continue;
        if (f->system && (r->handling & MM_HANDLING_HOLD) != 0) w.a->logreceived |= kHeldFile;
        if (f->system && (r->handling & MM_HANDLING_MONITOR) != 0) record_monitors(c, w.a, r->monitorlist);
        if ((r->handling & MM_HANDLING_ERROR) != 0) {
            w.flags |= r->handling;
            w.active = f;
            break;
        }
        if (w.active == nullptr && w.flags == 0 && r->handling != 0 && r->handling != MM_HANDLING_MONITOR) {
            w.flags = r->handling;
            w.active = f;
        }
    }
    if (w.active == nullptr && w.flags == 0) w.flags = MM_HANDLING_KEEP;
}

// Steps 4 and 5: ignore discard, the implicit keep, errors on
// notifications.
void settle(Walk &w) {
    mm_context *c = w.c;
    if ((w.a->delivery_flags & kIgnoreDiscard) != 0) {
        if ((w.flags & MM_HANDLING_DISCARD) != 0) {
            w.flags &= ~MM_HANDLING_DISCARD;
            mm_debug(c, 1, "    Ignore discard disables discard action.\n");
        }
        if ((w.flags & MM_HANDLING_BITBUCKET) != 0) {
            w.flags &= ~MM_HANDLING_BITBUCKET;
            mm_debug(c, 1, "    Ignore discard disables bitbucket action.\n");
        }
    }
    if ((w.flags & kKeepOrMove) == 0) w.flags |= MM_HANDLING_KEEP;
    if ((w.flags & MM_HANDLING_ERROR) != 0 && (w.a->delivery_flags & kNotification) != 0) {
        w.flags &= ~MM_HANDLING_ERROR;
        mm_debug(c, 0, "Sieve error result, but ignoring since this is an NDN\n");
    }
}

// One recipient; *before is the record whose link is it and becomes the
// last record placed before the next one.
void act_on(Walk &w, mm_address **before) {
    mm_context *c = w.c;
    if (c->mm_context_debug > 1) list_results(c, w.a);
    decide(w);
    settle(w);
    mm_expression_eval_results *r = w.active != nullptr ? results_of(w.active) : nullptr;
    const bool error = (w.flags & MM_HANDLING_ERROR) != 0;
    if (error || (w.flags & MM_HANDLING_REJECT) != 0) {
        mm_debug(c, 0, error ? "Sieve error result:\n" : "Sieve reject result:\n");
        mm_debug(c, 0, error ? "  sending error notification\n" : "  sending reject notification\n");
        const vstring none{};
        record_failure(c, w.a, error ? "Mailbox filter evaluation error" : "Rejected by filter processing",
                       r == nullptr ? none : error ? r->reason : r->reject);
        w.a->processed = kNotified;
        return;
    }
    const bool filtered = r != nullptr && w.active->exp != nullptr;
    if ((w.flags & MM_HANDLING_VACATION) != 0 && filtered) vacation(w, r);
    if ((w.flags & MM_HANDLING_REDIRECT) != 0 && filtered) {
        mm_debug(c, 0, "    Redirection handling activated.\n");
        mm_debug(c, 0, "Sieve redirect result:\n");
        each_oldest_first(r->redirectlist, [&](const vstring &target) { redirect_to(w, target); });
    }
    if ((w.flags & MM_HANDLING_FILEINTO) != 0 && filtered) {
        mm_debug(c, 0, "    Fileinto handling activated.\n");
        mm_debug(c, 0, "Sieve fileinto result:\n");
        each_oldest_first(r->fileintolist, [&](const vstring &folder) { file_into(w, folder, before); });
    }
    bool moved = false;
    const bool discard = (w.flags & MM_HANDLING_DISCARD) != 0;
    if ((w.flags & MM_HANDLING_KEEP) == 0 && (discard || (w.flags & MM_HANDLING_BITBUCKET) != 0)) {
        mm_debug(c, 0, discard ? "Sieve discard result:\n" : "Sieve bitbucket result:\n");
        mm_debug(c, 0, discard ? "  discard handling activated\n" : "  bitbucket handling activated\n");
        const bool to_bitbucket = !discard || (mm_master_table != nullptr && mm_master_table->sieve_discard == 1);
        moved = move_to(w, to_bitbucket ? kBitbucket : kDiscardChannel);
    }
    if (!moved && (w.flags & MM_HANDLING_KEEP) == 0) w.a->processed = kProcessed;
}

}  // namespace

vstring filter_address(const mm_address *a) {
    vstring address = address_of(a);
    bool at = false;
    for (int32_t i = 0; i < address.length && !at; ++i) at = address.body[i] == '@';
    if (!at && mm_local_channel != nullptr) {
        catvstrings(&address, "@");
        catvstring(&address, &mm_local_channel->official_hostname);
    }
    return address;
}

void act_on_filter_results(wtend_state *state, mm_address *head, int32_t channel_index) {
    mm_context *c = state->context;
    if (head == nullptr) return;
    mm_address *before = head;
    for (mm_address *a = head->link; a != nullptr; before = a, a = a->link) {
        if (a->processed != 0 || (a->sieve == nullptr && c->mm_handling == 0)) continue;
        Walk w{state, c, channel_index, a};
        act_on(w, &before);
    }
}

}  // namespace vorl::enqueue
