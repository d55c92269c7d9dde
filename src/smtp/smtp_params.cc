// smtp_params.cc - the server's word reader and the parameter lists of
// MAIL FROM and RCPT TO.
//
// The word reader is a small state machine over the command line (lead-in
// blanks, normal, quoted, comment and the three states that take one
// quoted character) with an angle-bracket depth and a comment depth.  The
// address is read with the blank as its only terminator, the backslash
// kept and angle brackets counted; a parameter keyword ends at "=", a
// blank or a tab; a value ends at a blank or a tab and loses the
// backslashes that quote its characters.
//
// A parameter list is a run of keywords, each with an optional "=" and
// value.  Keywords and the values that name something are recognised by
// their leading characters, in any case.  Each keyword's checks run in a
// fixed order and the first failure is the command's reply.  A value is
// read whole (at most a command line) and then judged against the field
// it goes into, so a long value is refused rather than cut; xtext values
// are decoded into the display form of vorl/util/xtext.h and must decode
// to printable US-ASCII without the blank.
//
// Interface (smtp/smtp_params.h): parameter_get, engine_block_size,
// parse_mail_from_parameters, parse_rcpt_to_parameters.
// Diagnostics: none; every refusal is a reply text.
#include "smtp/smtp_params.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "util/caseless.h"
#include "vorl/config/master.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/xtext.h"

namespace vorl::smtp {
namespace {

// ---- Counted strings as views ----

template <class S>
constexpr int32_t capacity_of() {
    return static_cast<int32_t>(sizeof(S::body)) - 2;
}

template <class S>
int32_t length_of(const S &s) {
    return std::clamp<int32_t>(s.length, 0, capacity_of<S>());
}

template <class S>
std::string_view view(const S &s) {
    return {s.body, static_cast<size_t>(length_of(s))};
}

bool begins_with(std::string_view word, std::string_view prefix) {
    return word.size() >= prefix.size() && util::caseless_equal(word.substr(0, prefix.size()), prefix);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// ---- The word reader ----

enum class state { leadin, normal, quoted, comment, literal, quoted_literal, comment_literal };

// What a character does to the word: joins it, is passed over, ends the
// word before it (a terminator, left unread) or closes it after it (the
// last ">").
enum class action { append, skip, stop, close };

struct word_reader {
    std::string_view terminators;
    int32_t backslash_mode;
    bool count_brackets;
    state st = state::leadin;
    int32_t angle_depth = 0;
    int32_t comment_depth = 0;

    action leadin(char c) {
        if (is_blank(c)) return action::skip;
        st = state::normal;
        if (count_brackets && c == '<') {
            angle_depth = 1;
            return action::skip;
        }
        return normal(c);
    }

    action normal(char c) {
        if (angle_depth == 0 && terminators.find(c) != std::string_view::npos) return action::stop;
        if (count_brackets && c == '<') {
            ++angle_depth;
        } else if (count_brackets && c == '>' && angle_depth > 0) {
            if (--angle_depth == 0) return action::close;
        } else if (c == '"') {
            st = state::quoted;
        } else if (c == '(') {
            st = state::comment;
            comment_depth = 1;
        } else if (c == '\\' && backslash_mode != kBackslashPlain) {
            st = state::literal;
            if (backslash_mode > 0) return action::skip;
        }
        return action::append;
    }

    action quoted(char c) {
        if (c == '"') st = state::normal;
        if (c == '\\') st = state::quoted_literal;
        return action::append;
    }

    action comment(char c) {
        if (c == ')' && --comment_depth == 0) st = state::normal;
        if (c == '(') ++comment_depth;
        if (c == '\\') st = state::comment_literal;
        return action::append;
    }

    action next(char c) {
        switch (st) {
            case state::leadin: return leadin(c);
            case state::normal: return normal(c);
            case state::quoted: return quoted(c);
            case state::comment: return comment(c);
            case state::literal: st = state::normal; break;
            case state::quoted_literal: st = state::quoted; break;
            case state::comment_literal: st = state::comment; break;
        }
        return action::append;
    }
};

template <class S>
boolean read_word(int32_t *position, S *word, std::string_view terminators, int32_t backslash_mode,
                  boolean count_brackets, const bigvstring *line, boolean *too_long) {
    word_reader reader{terminators, backslash_mode, count_brackets != 0};
    const std::string_view text = view(*line);
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t length = 0;
    bool cut = false;
    bool closed = false;
    int32_t i = std::max<int32_t>(*position, 1) - 1;
    for (; i < n; ++i) {
        const action a = reader.next(text[static_cast<size_t>(i)]);
        if (a == action::stop) break;
        if (a == action::close) {
            closed = true;
            ++i;
            break;
        }
        if (a != action::append) continue;
        if (length < capacity_of<S>())
            word->body[length++] = text[static_cast<size_t>(i)];
        else
            cut = true;
    }
    word->length = length;
    word->body[length] = '\0';
    *position = i + 1;
    if (too_long != nullptr) *too_long = cut;
    return closed || length > 0;
}

// ---- Replies ----

void set_text(vstring *st, std::string_view text) {
    initstring(st, text.data(), static_cast<int32_t>(text.size()));
}

// head, the echoed text of the line with its control characters blanked,
// and tail; the echo is shortened so that head and tail stay whole.
void set_reply_echo(vstring *reply, std::string_view head, std::string_view echo, std::string_view tail) {
    const size_t room = VSTRING_CAPACITY - head.size() - tail.size();
    set_text(reply, head);
    for (char c : echo.substr(0, room)) {
        const auto b = static_cast<unsigned char>(c);
        catchar(reply, b < 0x20 || b == 0x7F ? ' ' : c);
    }
    catnchar(reply, tail.data(), static_cast<int32_t>(tail.size()));
}

constexpr std::string_view kNoArgument = "501 5.5.4 No command argument found.";
constexpr std::string_view kValueTooLong = "501 5.5.4 Parameter value too long.";

// ---- One parameter ----

struct parameter {
    vstring keyword;
    bigvstring value;
};

// Reads the next keyword and its value: false when the line holds no
// more.  An "=" where a keyword should be gives an empty keyword, so that
// it is refused as unknown rather than passed over.
bool next_parameter(int32_t *position, parameter *p, const bigvstring *line) {
    const bool named = parameter_get(position, &p->keyword, "= \t", kBackslashPlain, false, line) != 0;
    const std::string_view text = view(*line);
    if (!named && static_cast<size_t>(*position) > text.size()) return false;
    while (static_cast<size_t>(*position) <= text.size() && is_blank(text[static_cast<size_t>(*position - 1)]))
        ++*position;
    p->value.length = 0;
    p->value.body[0] = '\0';
    if (static_cast<size_t>(*position) <= text.size() && text[static_cast<size_t>(*position - 1)] == '=') {
        ++*position;
        read_word(position, &p->value, " \t", kBackslashDropped, false, line, nullptr);
    }
    return true;
}

// Outcome of judging a value against its field.
enum class fit { ok, invalid, too_long };

// A decoded xtext value in the display form holds printable US-ASCII
// without the blank: the only escape in it is that of the backslash.
bool printable_display(std::string_view shown) {
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto b = static_cast<unsigned char>(shown[i]);
        if (b == '\\') {
            if (shown.substr(i + 1, 2) != "5C") return false;
            i += 2;
        } else if (b < 0x21 || b > 0x7E) {
            return false;
        }
    }
    return true;
}

// Decodes the xtext value into field.  A value of more than three times
// the field's capacity cannot decode into it (an escape gives at least one
// character); below that the decoder's big buffer never runs full, so its
// failure is a malformed escape.
fit decode_value(const bigvstring &value, vstring *field) {
    if (length_of(value) > 3 * VSTRING_CAPACITY) return fit::too_long;
    bigvstring shown;
    if (!bigdecode_xtext(&shown, &value) || !printable_display(view(shown))) return fit::invalid;
    if (length_of(shown) > VSTRING_CAPACITY) return fit::too_long;
    initstring(field, shown.body, length_of(shown));
    return fit::ok;
}

// Stores the decoded xtext value, or sets the reply: too long, or head,
// the value and tail.
bool take_xtext(const parameter &p, vstring *field, vstring *reply, std::string_view head, std::string_view tail) {
    switch (decode_value(p.value, field)) {
        case fit::ok: return true;
        case fit::too_long: set_text(reply, kValueTooLong); return false;
        case fit::invalid: break;
    }
    set_reply_echo(reply, head, view(p.value), tail);
    return false;
}

// A parameter list: the keywords a command knows, each with its handler
// (false after an error, the reply set).  Values that are not xtext are
// refused first when they exceed a field.
template <class Parse>
struct keyword_entry {
    std::string_view prefix;
    bool (*handle)(const parameter &p, Parse &parse);
    bool xtext;
};

template <class Parse, size_t N>
int32_t parse_list(int32_t *position, const bigvstring *line, Parse &parse, const keyword_entry<Parse> (&table)[N],
                   std::string_view unknown_head, std::string_view unknown_tail) {
    parameter p;
    int32_t result = 0;
    while (next_parameter(position, &p, line)) {
        result = 1;
        const std::string_view keyword = view(p.keyword);
        const auto *entry = std::find_if(std::begin(table), std::end(table),
                                         [&](const keyword_entry<Parse> &e) { return begins_with(keyword, e.prefix); });
        if (entry == std::end(table)) {
            set_reply_echo(parse.reply, unknown_head, keyword, unknown_tail);
            return -1;
        }
        if (!entry->xtext && length_of(p.value) > VSTRING_CAPACITY) {
            set_text(parse.reply, kValueTooLong);
            return -1;
        }
        if (!entry->handle(p, parse)) return -1;
    }
    return result;
}

// ---- MAIL FROM ----

struct mail_parse {
    vstring *reply;
    smtp_mail_transaction *t;
    const smtp_mail_limits &limits;
};

bool fail(vstring *reply, std::string_view text) {
    set_text(reply, text);
    return false;
}

struct named_value {
    std::string_view name;
    int32_t value;
};

// *field := the value of the first name that v begins with; false when
// v begins with none.
bool pick(std::string_view v, std::initializer_list<named_value> names, int32_t *field) {
    for (const auto &n : names) {
        if (begins_with(v, n.name)) {
            *field = n.value;
            return true;
        }
    }
    return false;
}

bool mail_body(const parameter &p, mail_parse &m) {
    const std::string_view v = view(p.value);
    if (v.empty()) return fail(m.reply, "555 5.5.4 Mandatory BODY parameter is missing.");
    if (m.t->ok_8bit != -1) return fail(m.reply, "501 5.5.4 BODY parameter cannot appear twice.");
    if (pick(v, {{"8BITMIME", 1}, {"7BIT", 0}}, &m.t->ok_8bit)) return true;
    set_reply_echo(m.reply, "555 5.5.4 Unrecognized BODY parameter value \"", v, "\".");
    return false;
}

bool mail_auth(const parameter &p, mail_parse &m) {
    if (m.t->auth_seen) return fail(m.reply, "501 5.5.4 AUTH parameter cannot appear twice.");
    vstring decoded;
    if (!take_xtext(p, &decoded, m.reply, "501 5.5.4 Invalid authorization parameter value \"", "\"."))
        return false;
    m.t->auth_seen = 1;
    // Only a client that authenticated may name the submitter; for others
    // the sender is unknown.
    if (m.limits.authenticated)
        copyvstring(&m.t->source_auth, &decoded);
    else
        set_text(&m.t->source_auth, "");
    return true;
}

int32_t block_limit(const smtp_mail_limits &limits) {
    return std::min(limits.global_block_limit, limits.source_block_limit);
}

bool mail_size(const parameter &p, mail_parse &m) {
    const std::string_view v = view(p.value);
    if (v.empty()) return fail(m.reply, "555 5.5.4 Mandatory SIZE parameter is missing.");
    if (m.t->size_value != -1) return fail(m.reply, "501 5.5.4 SIZE parameter cannot appear twice.");
    vstring number;
    initstring(&number, v.data(), static_cast<int32_t>(v.size()));
    const charset none = scan_terms("");
    int32_t ptr = 1;
    int32_t bytes = 0;
    if (!getnum(&number, &ptr, &bytes, &none)) {
        set_reply_echo(m.reply, "555 5.5.4 Unrecognized SIZE parameter value ", v, ".");
        return false;
    }
    if (bytes < 0) return fail(m.reply, "501 5.5.4 Negative SIZE is illegal.");
    const int32_t block_size = m.limits.block_size >= 1 ? m.limits.block_size : kDefaultBlockSize;
    const int32_t blocks = bytes / block_size;
    if (blocks > block_limit(m.limits)) return fail(m.reply, "552 5.2.3 Message exceeds local size limit.");
    m.t->size_value = blocks;
    return true;
}

bool mail_envid(const parameter &p, mail_parse &m) {
    if (m.t->envelope_id.length > 0) return fail(m.reply, "501 5.5.4 Envelope id cannot appear twice.");
    if (length_of(p.value) == 0) return fail(m.reply, "555 5.5.4 Mandatory ENVID parameter value missing.");
    return take_xtext(p, &m.t->envelope_id, m.reply, "501 5.5.4 Invalid envelope id parameter value \"", "\".");
}

bool mail_ret(const parameter &p, mail_parse &m) {
    const std::string_view v = view(p.value);
    if (m.t->content_return != 0) return fail(m.reply, "501 5.5.4 Return of content specified twice.");
    if (v.empty()) return fail(m.reply, "555 5.5.4 Mandatory RET parameter is missing.");
    if (pick(v, {{"FULL", 2}, {"HDRS", 1}}, &m.t->content_return)) return true;
    set_reply_echo(m.reply, "501 5.5.4 Invalid return of content value ", v, "");
    return false;
}

bool mail_relay(const parameter &, mail_parse &m) {
    if (m.limits.submit_channel) return fail(m.reply, "504 5.5.4 RELAY cannot be used on SUBMIT port.");
    if (m.t->operation_type == 2) return fail(m.reply, "501 5.5.4 Operation type already specified.");
    m.t->operation_type = 2;
    return true;
}

constexpr keyword_entry<mail_parse> kMailKeywords[] = {
    {"BODY", mail_body, false},   {"AUTH", mail_auth, true}, {"SIZE", mail_size, false},
    {"ENVID", mail_envid, true},  {"RET", mail_ret, false},  {"RELAY", mail_relay, false},
};

void reset_transaction(smtp_mail_transaction *t, const smtp_mail_limits &limits) {
    t->ok_8bit = -1;
    t->size_value = -1;
    set_text(&t->envelope_id, "");
    t->content_return = 0;
    t->auth_seen = 0;
    set_text(&t->source_auth, "");
    t->operation_type = limits.submit_channel ? 1 : 0;
}

// Reads the address; false after an error, the reply set.
bool read_address(int32_t *position, vstring *address, vstring *reply, const bigvstring *line,
                  std::string_view too_long_reply) {
    boolean cut = 0;
    if (!parameter_get(position, address, " ", kBackslashKept, 1, line, &cut)) return fail(reply, kNoArgument);
    if (cut) return fail(reply, too_long_reply);
    return true;
}

// ---- RCPT TO ----

struct rcpt_parse {
    vstring *reply;
    int32_t *delivery_receipt;
    vstring *orig_to_address;
    bool orcpt_seen;
};

constexpr int32_t kNotifyGiven = 256;
constexpr int32_t kNotifyNever = 64;

struct notify_word {
    std::string_view name;
    int32_t bit;
};
constexpr notify_word kNotifyWords[] = {{"FAILURE", 4}, {"SUCCESS", 8}, {"DELAY", 16}, {"NEVER", kNotifyNever}};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Adds one element of the NOTIFY list to bits; false after an error.
bool notify_element(std::string_view element, int32_t *bits, vstring *reply) {
    const auto *w = std::find_if(std::begin(kNotifyWords), std::end(kNotifyWords),
                                 [&](const notify_word &k) { return begins_with(element, k.name); });
    if (w == std::end(kNotifyWords)) {
        set_reply_echo(reply, "501 5.5.4 Unrecognized NOTIFY argument keyword ", element, ".");
        return false;
    }
    const int32_t others = *bits & (kNotifyNever - 1);
    if (w->bit == kNotifyNever ? others != 0 : (*bits & kNotifyNever) != 0)
        return fail(reply, "501 5.5.4 NOTIFY=NEVER cannot be combined.");
    if (w->bit != kNotifyNever && (*bits & w->bit) != 0) {
        set_reply_echo(reply, "501 5.5.4 NOTIFY=", w->name, " cannot appear twice.");
        return false;
    }
    *bits |= w->bit;
    return true;
}

// NOTIFY: a second NOTIFY parameter continues the first, so a keyword it
// repeats counts as given twice.
bool rcpt_notify(const parameter &p, rcpt_parse &r) {
    std::string_view list = view(p.value);
    int32_t bits = (*r.delivery_receipt & kNotifyGiven) != 0 ? *r.delivery_receipt & ~kNotifyGiven : 0;
    bool any = false;
    while (true) {
        const size_t comma = list.find(',');
        const std::string_view element = trimmed(list.substr(0, comma));
        if (!element.empty()) {
            any = true;
            if (!notify_element(element, &bits, r.reply)) return false;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    if (!any) return fail(r.reply, "501 5.5.4 NOTIFY= must have an argument.");
    *r.delivery_receipt = kNotifyGiven | bits;
    return true;
}

bool rcpt_orcpt(const parameter &p, rcpt_parse &r) {
    if (r.orcpt_seen) return fail(r.reply, "501 5.5.4 Original recipient cannot appear twice.");
    if (length_of(p.value) == 0) return fail(r.reply, "555 5.5.4 Mandatory ORCPT parameter value missing.");
    if (!take_xtext(p, r.orig_to_address, r.reply, "501 5.5.4 Invalid original recipient address \"", "\"."))
        return false;
    r.orcpt_seen = true;
    return true;
}

constexpr keyword_entry<rcpt_parse> kRcptKeywords[] = {
    {"NOTIFY", rcpt_notify, false},
    {"ORCPT", rcpt_orcpt, true},
};

}  // namespace

boolean parameter_get(int32_t *position, vstring *word, std::string_view terminators, int32_t backslash_mode,
                      boolean count_brackets, const bigvstring *line, boolean *too_long) {
    return read_word(position, word, terminators, backslash_mode, count_brackets, line, too_long);
}

int32_t engine_block_size() {
    const int32_t size = mm_master_table != nullptr ? mm_master_table->block_size : 0;
    return size >= 1 ? size : kDefaultBlockSize;
}

int32_t parse_mail_from_parameters(int32_t *position, vstring *address, vstring *reply,
                                   smtp_mail_transaction *transaction, const smtp_mail_limits &limits,
                                   const bigvstring *line) {
    reset_transaction(transaction, limits);
    if (!read_address(position, address, reply, line, "501 5.1.7 Address too long.")) return -1;
    mail_parse m{reply, transaction, limits};
    return parse_list(position, line, m, kMailKeywords, "555 5.5.4 Unknown MAIL FROM parameter ", ".");
}

int32_t parse_rcpt_to_parameters(int32_t *position, vstring *address, vstring *reply, int32_t *delivery_receipt,
                                 vstring *orig_to_address, const bigvstring *line) {
    *delivery_receipt = 20;
    set_text(orig_to_address, "");
    if (!read_address(position, address, reply, line, "501 5.1.3 Address too long.")) return -1;
    rcpt_parse r{reply, delivery_receipt, orig_to_address, false};
    return parse_list(position, line, r, kRcptKeywords, "555 5.5.4 Unknown RCPT TO parameter \"", "\".");
}

}  // namespace vorl::smtp
