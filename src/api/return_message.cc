// return_message.cc - sending a dequeued message back as a plain message
// about undeliverable mail from the postmaster, with the copy the return
// channel asks for.
//
// The returned message is built line by line on the enqueue engine's
// default submission context: a header from the postmaster, a text part
// with the rejected addresses, and the original (its header, given a
// Return-path, then its body) as a message/rfc822 part.  The postmaster's
// copy is a second recipient of that message, or, with the channel's
// sendhead, a separate message holding the original header as text.  Each
// boundary marker comes from a digest of a seed, the two hosts and the
// original header.
//
// Every step that can fail passes try_something: a failure abandons the
// submission and leaves by the single exit, which releases the header and
// the address list.  A return that was due but not made (a failing step,
// a body that could not be copied whole, or every addressee refused) is
// the failure's status code for the caller and an operator message, so
// that the original is not finished with its sender never told.  A
// return that nobody is to get ("<>", an empty sender without Errors-to)
// is no failure.  Text the caller or the message supplies (the addresses,
// the Errors-to text) has its CR, LF and NUL bytes written as blanks, so
// that it stays within its own line.
//
// Interface (vorl/api/return.h): VORL_return_message, VORLreturnMessage.
// Diagnostics: debug lines when the return channel has master_debug set;
// the operator message "RETURNFAIL, ..." when a due return failed.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "api/dequeue_internal.h"
#include "api/return_message_internal.h"
#include "api/string_convert.h"
#include "vorl/address/channel.h"
#include "vorl/api/return.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/submit.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/md.h"
#include "vorl/os/debug.h"
#include "vorl/os/time.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"
#include "vorl/util/debug.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl {

he_read_line_routine return_body_reader = quci_rtxt;

namespace {

constexpr int32_t kAddressLimit = VSTRING_CAPACITY;  // 252
constexpr rp_replyval kRefused = 201;
constexpr int kLineLength = 80, kLineIncrement = 20, kLabelAlignment = 0;

std::string text_of(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY)));
}

std::string text_of_big(const bigvstring &v) {
    return std::string(v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, BIGVSTRING_CAPACITY)));
}

vstring vstring_of(std::string_view s) {
    vstring v{};
    initstring(&v, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), VSTRING_CAPACITY)));
    return v;
}

// CR, LF and NUL would break a line of the returned message apart.
std::string blanked(std::string s) {
    std::replace_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return s;
}

bool same_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_case(static_cast<unsigned char>(x)) == lower_case(static_cast<unsigned char>(y));
           });
}

// The record of one return, shared by its steps.
struct returner {
    const mm_channel *channel = nullptr;  // the return channel
    qu_context *queue = nullptr;
    std::string from;        // the envelope From given
    std::string postmaster;  // the configured return address
    vstringl *rejected = nullptr;
    he_header header;
    int32_t failure = VORL__OK;  // the first failure's code
    std::string failure_text;

    returner() { he_init_header(header); }
    ~returner() {
        dispose_vstringl_list(&rejected);
        he_dispose_header(header);
    }
    returner(const returner &) = delete;
    returner &operator=(const returner &) = delete;

    void debug(const char *line) const {
        if (channel->master_debug) debug_write_line("%s\n", line);
    }
    void note_failure(int32_t status, std::string text) {
        if (failure != VORL__OK) return;
        failure = status;
        failure_text = std::move(text);
    }
};

std::string engine_reply() {
    rp_bufstruct reply{};
    return mm_rrply(&reply) == RP_OK ? text_of(reply.rp_line) : std::string();
}

// True when value lets the return go on; otherwise the submission is
// abandoned and the caller leaves by the single exit.
bool try_something(returner &r, rp_replyval value, const char *step) {
    if (rp_isgood(value)) return true;
    r.debug("Unexpected error in return_bad_messages.");
    std::string reply = engine_reply();
    r.note_failure(rpvaluetoerror(value), std::string(step) + (reply.empty() ? "" : ": " + blanked(reply)));
    (void)mm_wkill();
    return false;
}

// One complete line of text, in pieces the engine takes.
rp_replyval put_line(std::string_view line, bool line_end = true) {
    std::string text(line);
    if (line_end) text += '\n';
    rp_replyval value = RP_OK;
    for (size_t at = 0; at < text.size() && rp_isgood(value); at += BIGVSTRING_CAPACITY) {
        const size_t n = std::min<size_t>(text.size() - at, BIGVSTRING_CAPACITY);
        bigvstring piece{};
        biginitstring(&piece, text.data() + at, static_cast<int32_t>(n));
        value = mm_bigwtxt(&piece, text[at + n - 1] == '\n' ? 0 : 1);
    }
    return value;
}

bool put_lines(returner &r, std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines)
        if (!try_something(r, put_line(line), "writing the message")) return false;
    return true;
}

// The verdict of the engine on one recipient: good or not.
rp_replyval add_recipient(std::string_view address) {
    const vstring a = vstring_of(address);
    const rp_replyval added = mm_wadr(&a, &a);
    if (rp_isbad(added)) return added;
    rp_bufstruct reply{};
    (void)mm_rrply(&reply);
    return reply.rp_val;
}

// Opens a message on the default context from channel, with the
// postmaster as envelope From when the return channel asks for it.
bool start_message(returner &r, const mm_channel *source) {
    if (!try_something(r, mm_sbinit(), "opening the submission")) return false;
    if (mm_context_default == nullptr) {
        r.note_failure(VORL__INSVIRMEM, "no submission context");
        return false;
    }
    vstring envelope_from = vstring_of((r.channel->returnenvelope & 1) != 0 ? r.postmaster : "");
    vstring envelope_id{};
    if (!try_something(r, mm_winit(source->chancode, &envelope_from, &envelope_id), "starting the message"))
        return false;
    rp_bufstruct reply{};
    (void)mm_rrply(&reply);
    return try_something(r, reply.rp_val, "starting the message");
}

// The Return-path rule: a line with from goes in front, unless the first
// one already says so or from is "<>"; a first one of "<>" goes with all
// the others.
void add_return_path(returner &r) {
    if (r.from == "<>") return;
    const he_line_buffer *first = r.header[he_return_path];
    if (first != nullptr && first->lover == nullptr && same_nocase(text_of_big(first->ltext), r.from)) return;
    r.debug("  Adding Return-path:.");
    if (first != nullptr && text_of_big(first->ltext) == "<>") he_unweave_header(he_return_path, r.header);
    const vstring value = vstring_of(r.from);
    he_add_vstring_header(&value, he_return_path, he_return_path, 0, r.header);
}

std::string boundary_marker(returner &r, const char *seed_text) {
    vstring seed{};
    initstrings(&seed, seed_text);
    catvstring(&seed, &mm_local_channel->official_hostname);
    catvstring(&seed, &r.channel->official_hostname);
    md_type md;
    md_boundary_startup(&md, &seed);
    (void)he_header_to_md(r.header, &md);
    vstring marker{};
    md_boundary_encode(&md, &marker);
    return text_of(marker);
}

std::string content_type(const char *type_text, const char *subtype_text, const std::string *boundary) {
    vstring type{}, subtype{};
    initstrings(&type, type_text);
    initstrings(&subtype, subtype_text);
    option *parameters = nullptr;
    if (boundary != nullptr) {
        vstring name{};
        initstrings(&name, "boundary");
        const vstring value = vstring_of(*boundary);
        put_option_string(&parameters, &name, &value);
    }
    bigvstring line{};
    bigvstringl *over = nullptr;
    put_content_type(&type, &subtype, parameters, &line, &over);
    dispose_options(&parameters);
    std::string out = "Content-Type: " + std::string(line.body, static_cast<size_t>(std::max<int32_t>(line.length, 0)));
    for (const bigvstringl *o = over; o != nullptr; o = o->link)
        out.append(o->val.body, static_cast<size_t>(std::max<int32_t>(o->val.length, 0)));
    dispose_bigvstringl_list(&over);
    return out;
}

std::string date_line() {
    vstring now{};
    initstrings(&now, "Date: ");
    os_catdatetime(&now);
    return text_of(now);
}

// The header of a returned message and its text part up to the address
// list's end.
bool write_opening(returner &r, const std::string &to, const std::string &marker, bool header_only) {
    const std::string type = content_type("multipart", "mixed", &marker);
    if (!put_lines(r, {"From: VORL Mail Server <" + blanked(r.postmaster) + ">", "To: " + to,
                       "Subject: Undeliverable mail: Processing failure", date_line(), "MIME-version: 1.0", type, ""}))
        return false;
    if (!header_only && !put_lines(r, {""})) return false;
    if (!put_lines(r, {"--" + marker, "", "These addresses were rejected:", ""})) return false;
    r.debug("  Writing bad address list.");
    for (const vstringl *a = r.rejected; a != nullptr; a = a->link)
        if (!put_lines(r, {"  " + blanked(text_of(a->val))})) return false;
    return true;
}

bool write_original_header(returner &r) {
    return try_something(r,
                         he_write_aligned_header(r.header, kLineLength, kLineIncrement, kLabelAlignment, nullptr,
                                                 mm_context_default, mmci_bigwtxt),
                         "writing the original header");
}

bool end_message(returner &r) {
    if (!try_something(r, mm_wtend(), "ending the message")) return false;
    rp_bufstruct reply{};
    (void)mm_rrply(&reply);
    return try_something(r, reply.rp_val, "queueing the message");
}

// The returned message proper, on the open submission with its
// recipients added.
bool write_return(returner &r, const std::string &to) {
    if (!try_something(r, mm_waend(), "ending the recipients")) return false;
    const std::string marker = boundary_marker(r, "PROCESS_RETURN_1_");
    if (!write_opening(r, to, marker, false)) return false;
    if (!put_lines(r, {"", "--" + marker, content_type("message", "rfc822", nullptr), ""})) return false;
    if (!write_original_header(r)) return false;
    if (!put_lines(r, {""})) return false;
    r.debug("  Returning message body.");
    // The enclosure must be whole: a copy that stops early abandons the
    // return rather than send a cut message.
    if (!try_something(r, mm_wall(r.queue, return_body_reader), "copying the message body")) return false;
    if (!put_lines(r, {"", "--" + marker + "--"})) return false;
    return end_message(r);
}

// The postmaster's header-only copy, a message of its own from the
// return channel.
bool write_header_copy(returner &r, const std::string &target) {
    r.debug("  Also sending header-only copy to postmaster.");
    if (!start_message(r, r.channel)) return false;
    if (!rp_isgood(add_recipient(r.postmaster))) {
        (void)mm_wkill();
        r.note_failure(VORL__NO, "the postmaster address was refused");
        return false;
    }
    if (!try_something(r, mm_waend(), "ending the recipients")) return false;
    const std::string marker = boundary_marker(r, "PROCESS_RETURN_2_");
    if (!write_opening(r, blanked(r.postmaster) + ", " + blanked(target), marker, true)) return false;
    if (!put_lines(r, {"", "--" + marker, ""})) return false;
    if (!write_original_header(r)) return false;
    if (!try_something(r, put_line("\n--" + marker + "--"), "writing the message")) return false;
    return end_message(r);
}

// Where the message goes back to, and whether it goes.
struct target_choice {
    std::string errors_to;
    bool have_errors_to = false;
    bool skip = false;
};

target_choice choose_target(const returner &r) {
    target_choice t;
    const he_line_buffer *errors = r.header[he_errors_to];
    if (mm_master_table->use_errors_to && errors != nullptr && errors->lover == nullptr &&
        errors->ltext.length <= kAddressLimit) {
        t.errors_to = text_of_big(errors->ltext);
        t.have_errors_to = true;
    }
    t.skip = (t.have_errors_to && t.errors_to == "<>") || (!t.have_errors_to && r.from.empty()) || r.from == "<>";
    return t;
}

bool copy_due(int32_t sendpost, bool skip) {
    switch (sendpost) {
        case never_send: return false;
        case error_send: return skip;
        default: return true;  // copy_send, controlled_send, always_send
    }
}

// The return proper; false when a due return was not made (r.failure
// says why).
bool return_bad_messages(returner &r) {
    r.debug("return_bad_messages called.");
    r.debug("  Scanning message header.");
    if (!try_something(r, quc_rbtxt(r.queue), "rewinding the message")) return false;
    if (!try_something(r, he_read_legal_header(r.header, r.queue, quci_rtxt), "reading the message header"))
        return false;
    add_return_path(r);
    target_choice t = choose_target(r);
    if (t.skip && r.channel->sendpost != always_send) return true;  // nobody to return to

    r.debug("  Initializing MM for submission.");
    if (!start_message(r, mm_local_channel)) return false;
    r.debug("  Initializing message from postmaster.");
    bool original = !t.skip;
    std::string target;
    rp_replyval refusal = RP_OK;
    if (original) {
        rp_replyval verdict = kRefused;
        if (t.have_errors_to) verdict = add_recipient(target = t.errors_to);
        if (!rp_isgood(verdict)) verdict = add_recipient(target = r.from);
        if (!rp_isgood(verdict)) {
            original = false;
            refusal = verdict;
        }
    }
    if (original) {
        std::string line = "  Returning to: \"" + blanked(target) + "\"";
        r.debug(line.c_str());
    }
    bool copy = !(original && same_nocase(target, r.postmaster)) && copy_due(r.channel->sendpost, !original);
    bool header_copy = false;
    if (copy && original && r.channel->sendhead) {
        header_copy = true;
        copy = false;
    } else if (copy) {
        r.debug("  Also sending copy to postmaster.");
        const rp_replyval verdict = add_recipient(r.postmaster);
        if (!rp_isgood(verdict)) {
            copy = false;
            if (refusal == RP_OK) refusal = verdict;
        }
    }
    if (!original && !copy) {
        (void)mm_wkill();
        r.note_failure(rpvaluetoerror(refusal), "every addressee was refused");
        return false;
    }
    std::string to = copy ? blanked(r.postmaster) : "";
    if (copy && original) to += ", ";
    if (original) to += blanked(target);
    if (!write_return(r, to)) return false;
    return !header_copy || write_header_copy(r, target);
}

// The operator is told of a return that was due and not made.
void tell_operator(const returner &r) {
    const std::string text = "RETURNFAIL, Undeliverable message from <" + blanked(r.from) +
                             "> could not be returned: " + r.failure_text;
    const vstring message = vstring_of(text);
    os_sndopr(&message, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 3);
}

bool is_blank(const ch_chancode name) {
    return std::all_of(name, name + sizeof(ch_chancode), [](char c) { return c == ' '; });
}

// The rejected addresses of an item list, the last item first.
void take_items(returner &r, const api_item_list *items) {
    for (; items != nullptr && items->item_address != nullptr && items->item_length > 0; ++items) {
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        if (node == nullptr) return;
        memset(node, 0, sizeof *node);
        initstring(&node->val, static_cast<const char *>(items->item_address),
                   std::min<int32_t>(items->item_length, kAddressLimit));
        node->link = r.rejected;
        if (r.rejected != nullptr) r.rejected->prev = node;
        r.rejected = node;
    }
}

int32_t return_message(api_qu_context **handle, int32_t channel_status, ch_chancode channel, int32_t from_status,
                       const vstring &from, const api_item_list *items) {
    api_qu_context *h = open_handle(handle);
    if (h == nullptr || h->vorl_dq_context == nullptr) return VORL__BADCONTEXT;
    int32_t status = promote_strtru(from_status);
    if (status == VORL__OK) status = promote_strtru(channel_status);
    if (status != VORL__OK) return status;
    if (mm_master_table == nullptr || mm_local_channel == nullptr) return VORL__NOCHANNEL;
    if (is_blank(channel) && !our_channel(channel)) {
        memset(channel, ' ', sizeof(ch_chancode));
        channel[0] = 'l';
    }
    returner r;
    r.channel = mm_lookup_channel(channel);
    if (r.channel == nullptr) r.channel = mm_local_channel;
    r.queue = h->vorl_dq_context;
    r.from = text_of(from);
    r.postmaster = text_of(mm_master_table->return_address);
    take_items(r, items);
    const bool made = return_bad_messages(r);
    r.debug("Message return processing done. Deleting header.");
    if (made) return VORL__OK;
    tell_operator(r);
    return r.failure != VORL__OK ? r.failure : VORL__NO;
}

}  // namespace

}  // namespace vorl

int32_t VORL_return_message(api_qu_context **handle, const api_descriptor *channel, const api_descriptor *from,
                            const api_item_list *item_list) {
    ch_chancode name;
    memset(name, ' ', sizeof name);
    vstring sender;
    initstrings(&sender, "");
    const int32_t from_status = vorl::desc_tovstring(from, &sender);
    const int32_t channel_status = vorl::desc_tochancode(channel, name);
    return vorl::return_message(handle, channel_status, name, from_status, sender, item_list);
}

int32_t VORLreturnMessage(api_qu_context **handle, const char *channel, int channel_length, const char *from,
                          int from_length, const api_item_list *item_list) {
    ch_chancode name;
    vstring sender;
    const int32_t from_status = vorl::string_tovstring(from, from_length, &sender);
    const int32_t channel_status = vorl::string_tochancode(channel, channel_length, name);
    return vorl::return_message(handle, channel_status, name, from_status, sender, item_list);
}
