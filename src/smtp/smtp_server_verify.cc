// smtp_server_verify.cc - VRFY and EXPN: what an address stands for here.
//
// Both read one address argument.  An argument with "@" is taken as it
// stands; a bare local part is checked character by character (doubled,
// leading and trailing dots, specials outside quotes, an open quote or
// backslash at the end each have a 501 of their own) and quoted where it
// needs to be.  Outside a transaction both open a probe submission on the
// access channel with the return address "user@" and the local host (a
// session still at startup moves to startsbinit), discarded after the
// command; inside one they use the open submission and keep it.
//
// VRFY expands the address as an alias without collecting the result,
// else asks whether a local account or file has the name (unless the
// local channel has viaaliasrequired): the reply tells an alias (251), a
// local user or file (250), a remote address not checked (252) or
// nothing (550).  The access channel's vrfyhide, or vrfydefault with
// HIDE_VERIFY, answers every result that is not negative with "252 2.5.0
// Possible local address <...>".  Past ALLOW_REJECTIONS_BEFORE_DEFERRAL
// rejected recipients VRFY is refused with 452.
//
// EXPN (off with DISABLE_EXPAND; on a channel that requires SASL only
// after AUTH) collects the expansion last address first and answers one
// line per address, each routed as a forward envelope address; an empty
// expansion answers the result's reason (size limit, moderated list,
// access denied, list locked, nothing found).
//
// Neither does anything at all in a session without replies.
//
// Interface (smtp/smtp_server_internal.h): verify, expand, announced_host.
// Diagnostics, with the session's debugging: "Verification string: ",
// "Expansion results produced; new string: ", "No expansion result; local
// user check result = N".  A probe that cannot begin for other reasons
// than storage ends the session with its reply value.
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/smtp_server_internal.h"
#include "vorl/address/alias.h"
#include "vorl/address/parse.h"
#include "vorl/address/route.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/os/system.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kAddressMax = 252;
constexpr int32_t kNotCheckable = -2;    // the address cannot be checked here
constexpr int32_t kAliasMatched = 10;
constexpr int32_t kUserFile = 8;
constexpr int32_t kLocalUser = 2;
constexpr int8_t kVrfyHide = -1;
constexpr int8_t kVrfyDefault = 0;
constexpr int32_t kQuoteDotAtom = 1;
constexpr int32_t kQuoteLocalPart = 3;

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

void set(vstring &v, std::string_view text) {
    initstring(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), kAddressMax)));
}

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

// ---- the address argument ----

// The argument of the line, or the 501 text's middle part ("No parameter
// found", "Doubled dot", ...) in error.
bool address_argument(std::string_view line, vstring &address, std::string &error) {
    if (!line.empty() && line.back() == '>') {
        line.remove_suffix(1);
        if (!line.empty() && blank(line.back()))
            while (!line.empty() && blank(line.back()) && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
                line.remove_suffix(1);
    }
    const size_t gap = line.find_first_of(" \t");
    std::string_view arg = gap == line.npos ? std::string_view() : line.substr(gap + 1);
    if (!arg.empty() && arg[0] == '<') arg.remove_prefix(1);
    if (arg.find_first_not_of(" \t") == arg.npos) return error = "No parameter found", false;
    if (arg.find('@') != arg.npos) return set(address, arg), true;
    std::string kept;
    bool quoted = false, literal = false, last_dot = false;
    for (const char ch : arg) {
        if (literal) {
            kept += ch;
            literal = last_dot = false;
            continue;
        }
        if (ch == '\\') {
            literal = true;
            continue;
        }
        if (ch == '"') quoted = !quoted;
        if (!quoted && ch == '.') {
            if (last_dot) return error = "Doubled dot", false;
            if (kept.empty()) return error = "Leading dot", false;
        } else if (!quoted && ch != '"' && !ap_isatomchar(static_cast<unsigned char>(ch))) {
            return error = "Unquoted special character \"" + shown_text(std::string_view(&ch, 1)) + "\"", false;
        }
        last_dot = !quoted && ch == '.';
        kept += ch;
    }
    if (last_dot) return error = "Trailing dot", false;
    if (quoted || literal) return error = "Open literal/quote", false;
    vstring raw{};
    set(raw, kept);
    ap_make_quotedstring(&address, &raw, kQuoteLocalPart);
    return true;
}

// ---- the probe submission ----

// The submission a command outside a transaction opens, discarded when
// the command is done (or the session leaves through an exit).
class Probe {
  public:
    explicit Probe(smtp_server_session *s) : s_(s) {}
    ~Probe() {
        if (open_) (void)mmc_wkill(smtp_session_context(s_)->smtp_mmc_context);
    }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    // False when storage is short (the caller replies); other failures
    // end the session.
    bool begin() {
        if (s_->state == submitting) return true;
        if (s_->state == startup) s_->state = startsbinit;
        smtp_context *c = smtp_session_context(s_);
        mm_context *mm = c->smtp_mmc_context;
        mm->mm_log_misc.transportinfo = c->smtp_transportinfo;
        mm->mm_log_misc.applicationinfo = c->smtp_applicationinfo;
        mm->mm_log_misc.tls_used = tls_on(s_) ? TRUE : FALSE;
        mm->mm_log_misc.sasl_used = authenticated(s_) ? TRUE : FALSE;
        vstring sender{}, envelope_id{};
        initstrings(&sender, "user@");
        if (mm_local_channel != nullptr) catvstring(&sender, &mm_local_channel->official_hostname);
        const rp_replyval result = mmc_winit(mm, s_->access_channel->chancode, &sender, &envelope_id);
        if (rp_isgood(result)) return open_ = true;
        (void)mmc_wkill(mm);
        if (result != RP_NDEL) try_something_(result, s_);
        return false;
    }

  private:
    smtp_server_session *s_;
    bool open_ = false;
};

mm_context *submission(const smtp_server_session *s) { return smtp_session_context(s)->smtp_mmc_context; }

void reply(smtp_server_session *s, std::string_view text) { smtp_reply(s, text, status_flush); }

void argument_error(smtp_server_session *s, const std::string &error, std::string_view word) {
    reply(s, "501 5.1.3 " + error + " in " + std::string(word));
}

// ---- VRFY ----

// The verification result of address (see the table of replies).
int32_t verification(smtp_server_session *s, const vstring &address) {
    const int32_t expanded = mmc_expand_alias(submission(s), &address, nullptr, nullptr);
    if (expanded != 0) {
        session_debug(s, "Expansion results produced; new string: %.*s\n", address.length, address.body);
        return expanded == MM_ALIAS_BUDGET_SPENT ? kNotCheckable : kAliasMatched;
    }
    if (mm_local_channel != nullptr && mm_local_channel->via_alias) return 0;
    const int32_t user = os_user_exists(&address, mm_master_table != nullptr ? &mm_master_table->mailer_configuration
                                                                             : nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    session_debug(s, "No expansion result; local user check result = %d\n", user);
    return user;
}

std::string shown_address(const vstring &address) {
    vstring shown{};
    ap_make_quotedstring(&shown, &address, kQuoteDotAtom);
    if (view(shown).find('@') != std::string_view::npos) return std::string(view(shown));
    vstring local{};
    ap_make_quotedstring(&local, &shown, kQuoteLocalPart);
    return std::string(view(local)) + "@" + std::string(announced_host());
}

// ---- EXPN ----

// Collects each expanded address at the head of the list.
void smtp_process_expansion(void *list, const vstring *address) {
    if (list == nullptr) return;
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return;
    node->val = *address;
    node->prev = nullptr;
    node->index = nullptr;
    node->link = *static_cast<vstringl **>(list);
    *static_cast<vstringl **>(list) = node;
}

// The state of EXPN's output: the line prepared and not yet written.
struct expansion_output {
    std::string prepared;
};

void output_expansion(smtp_server_session *s, vstring *address, expansion_output &out) {
    vstring none1{}, none2{}, none3{}, none4{};
    (void)mmc_parse_address(submission(s), address, &none1, &none2, &none3, &none4, TRUE, FALSE, 0, 0);
    if (address->length <= 0) return;
    if (!out.prepared.empty()) {
        out.prepared[3] = '-';
        smtp_reply(s, out.prepared, no_flush);
    }
    const std::string text = shown_text(view(*address));
    out.prepared = "250 2.5.0 " + (text.back() == '>' ? text : "<" + text + ">");
}

const char *expansion_failure(int32_t result) {
    switch (result) {
    case MM_KEYWORD_LINELIMIT:
    case MM_KEYWORD_BLOCKLIMIT: return "552 5.2.3 Local size limit exceeded.";
    case MM_ALIAS_NO_MODERATOR: return "550 5.7.2 Moderated list, access denied.";
    case MM_ALIAS_REFUSED: return "550 5.7.2 Access to list denied.";
    case MM_ALIAS_LOCKED: return "450 4.2.4 List locked and inaccessible.";
    default: return "550 5.1.1 String does not match anything.";
    }
}

}  // namespace

std::string_view announced_host() {
    if (smtp_environment.local_alias.length > 0) return view(smtp_environment.local_alias);
    if (mm_local_channel != nullptr) return view(mm_local_channel->official_hostname);
    return {};
}

void verify(smtp_server_session *s) {
    if (s->verbosity == verb_none) return;
    if (smtp_session_context(s)->smtp_badrcptto_count >= session_option(s, SMTP_ALLOW_REJECTIONS_BEFORE_DEFERRAL))
        return reply(s, "452 4.5.3 Verification blocked; too many rejections.");
    vstring address{};
    std::string error;
    if (!address_argument(session_line(s), address, error)) return argument_error(s, error, "VRFY");
    Probe probe(s);
    if (!probe.begin()) return reply(s, "450 4.2.4 Insufficent space for verification");
    session_debug(s, "Verification string: %.*s\n", address.length, address.body);
    int32_t result = verification(s, address);
    const int8_t keyword = s->access_channel->ivrfy;
    const bool hidden =
        keyword == kVrfyHide || (keyword == kVrfyDefault && smtp_session_context(s)->smtp_hide_verify);
    std::string text;
    if (hidden && result >= 0) {
        text = "252 2.5.0 Possible local address <";
        result = std::max(result, 1);
    } else if (result == kNotCheckable) {
        text = "252 2.5.0 Possible remote address not checked.";
    } else if (result == kLocalUser) {
        text = "250 2.5.0 Local user <";
    } else if (result == kUserFile) {
        text = "250 2.5.0 Local file <";
    } else if (result == kAliasMatched) {
        text = "251 2.5.0 Local alias matched by <";
    } else {
        text = "550 5.1.1 String does not match anything.";
        result = 0;
    }
    if (result > 0) text += shown_text(shown_address(address)) + ">";
    reply(s, text);
}

void expand(smtp_server_session *s) {
    if (s->verbosity == verb_none) return;
    if (smtp_session_context(s)->smtp_disable_expand) return reply(s, "550 5.7.2 EXPN command has been disabled.");
    if (!authenticated(s) && requires_sasl_server(s->access_channel))
        return reply(s, "530 5.7.0 No AUTH command has been given.");
    Probe probe(s);
    if (!probe.begin()) return reply(s, "450 4.2.4 Insufficent space to expand list");
    vstring address{};
    std::string error;
    if (!address_argument(session_line(s), address, error)) return argument_error(s, error, "EXPN");
    struct List {
        vstringl *head = nullptr;
        ~List() { dispose_vstringl_list(&head); }
    } list;
    const int32_t result = mmc_expand_alias(submission(s), &address, &list.head, smtp_process_expansion);
    expansion_output out;
    for (vstringl *node = list.head; node != nullptr; node = node->link) output_expansion(s, &node->val, out);
    smtp_reply(s, out.prepared.empty() ? expansion_failure(result) : out.prepared, status_flush);
}

}  // namespace vorl::smtp
