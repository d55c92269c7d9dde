// send_headers.cc - the header fields the one-call submission adds from its
// items, from environment variables and from extra header lines.
//
// do_headers adds each nonempty item value as one field (do_hdr), then the
// extra lines (VORL_HDR_LINE) in front of the header; do_user_headers adds
// the fields of the VORL_... environment variables and the extra header of
// VORL_HEADER, VORL_HEADER_1 and so on.  A value of the form "?prompt|
// default?" asks the caller's prompt routine, else takes the default.  An
// added field replaces the lines of its type, or pushes them to a moved
// type (From to Sender, Resent-From to Resent-Sender); fields that allow
// several lines start one at each CR or LF, others take their control
// characters as blanks.  Extra lines never bring their own From, Sender,
// Resent-From, Resent-Sender, Date or Resent-Date.

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/send_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/header/reader.h"
#include "vorl/header/values.h"
#include "vorl/util/strings.h"

namespace vorl::send {

namespace {

bool has(he_line_buffer **header, he_line_types type) { return header[type] != nullptr; }

// One new line of type, first in its type's list and last in the header.
void add_line(he_line_buffer **header, he_line_types type, const std::string &value) {
    vstring text;
    to_vstring(value, &text);
    he_add_vstring_header(&text, type, type, 0, header);
    he_line_buffer *line = header[type];
    if (line == nullptr) return;
    he_unweave_line(line, header);
    he_weave_line(line, header, FALSE);
}

// The lines of regular become lines of moved, ahead of moved's own.
void move_lines(he_line_buffer **header, he_line_types regular, he_line_types moved) {
    he_line_buffer *first = header[regular];
    he_line_buffer *last = first;
    for (he_line_buffer *l = first; l != nullptr; l = l->lnext) {
        l->ltype = moved;
        last = l;
    }
    last->lnext = header[moved];
    if (header[moved] != nullptr) header[moved]->lprev = last;
    header[moved] = first;
    header[regular] = nullptr;
}

// The answer of the prompt routine, read only up to a NUL within its
// buffer; false without a routine or an answer.
bool get_input(vorl_send_prompt_routine routine, const std::string &prompt, std::string &result) {
    result.clear();
    if (routine == nullptr) return false;
    char text[kPromptMax + 1];
    const size_t n = std::min(prompt.size(), size_t{kPromptMax});
    memcpy(text, prompt.data(), n);
    text[n] = '\0';
    char answer[kPromptMax + 1];
    memset(answer, 0, sizeof answer);
    if (!routine(text, answer)) return false;
    const void *nul = memchr(answer, '\0', sizeof answer);
    result.assign(answer, nul != nullptr ? static_cast<const char *>(nul) - answer : kPromptMax);
    return true;
}

// The fruit of today from the configuration's list, empty without one.
std::string fruit_of_today() {
    if (mm_master_table == nullptr || mm_master_table->fruits_use <= 0) return "";
    struct timeval now;
    gettimeofday(&now, nullptr);
    const long day = now.tv_sec / 86400;
    vstring fruit;
    fruit.length = 0;
    mm_get_pool_string(&fruit, mm_master_table->fruits[day % mm_master_table->fruits_use]);
    return std::string(fruit.body, static_cast<size_t>(fruit.length));
}

struct field_adder {
    const send_request &r;
    he_line_buffer **header;

    void do_hdr(he_line_types regular, he_line_types moved, std::string value, bool several) {
        if (value.empty()) return;
        if (value.size() > 2 && value.front() == '?' && value.back() == '?') {
            const std::string inner = value.substr(1, value.size() - 2);
            const size_t bar = inner.find('|');
            std::string answer;
            if (!get_input(r.prompt, inner.substr(0, bar), answer) || answer.empty())
                answer = bar == std::string::npos ? "" : inner.substr(bar + 1);
            value = answer;
            if (value.empty()) return;
        }
        if (has(header, regular) && moved != regular) {
            if (moved == he_other)
                he_unweave_header(regular, header);
            else
                move_lines(header, regular, moved);
        }
        if (regular == he_fruit_of_the_day && value == "?") {
            value = fruit_of_today();
            if (value.empty()) return;
        }
        if (!several) {
            blank_controls(value);
            add_line(header, regular, value);
            return;
        }
        // Each line goes first in its type's list: the pieces are added
        // last to first, so they are written in the value's order.
        std::vector<std::string> pieces;
        for (size_t at = 0; at <= value.size();) {
            const size_t end = std::min(value.find_first_of("\r\n", at), value.size());
            if (end > at) pieces.push_back(value.substr(at, end - at));
            at = end + 1;
        }
        for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
            blank_controls(*piece);
            add_line(header, regular, *piece);
        }
    }

    const std::string &item(int code) const { return r.header_values[code - VORL_HDR_FROM]; }
};

// Parses lines (each cut to 8191 characters) as one header, closed by an
// empty line.
void parse_lines(const std::vector<std::string> &lines, he_line_buffer **header) {
    he_init_header(header);
    he_state *state = nullptr;
    for (const std::string &line : lines) {
        std::string text = line.substr(0, 8191);
        text += '\n';
        he_push_header(&state, header, text.data(), static_cast<int>(text.size()));
    }
    he_push_header(&state, header, "\n", -1);
    free(state);
}

// Drops the sender and date lines of an extra header and puts the rest in
// front of the message header.
void prepend_extra(he_line_buffer **extra, he_line_buffer **header, bool resent_date) {
    for (he_line_types t : {he_from, he_sender, he_resent_from, he_resent_sender, he_date}) he_unweave_header(t, extra);
    if (resent_date) he_unweave_header(he_resent_date, extra);
    he_prepend_header(header, extra);
    he_dispose_header(extra);
}

std::string env(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string as_string(const vstring &v) { return std::string(v.body, static_cast<size_t>(std::max(v.length, 0))); }

void to_vstring(const std::string &s, vstring *v) {
    v->length = static_cast<int32_t>(std::min(s.size(), size_t{VSTRING_CAPACITY}));
    memcpy(v->body, s.data(), static_cast<size_t>(v->length));
    v->body[v->length] = '\0';
}

std::string local_host() {
    return mm_local_channel != nullptr ? as_string(mm_local_channel->official_hostname) : std::string();
}

void blank_controls(std::string &value) {
    for (char &c : value)
        if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) c = ' ';
}

void do_headers(const send_request &r, he_line_buffer **header, bool from_source) {
    if (r.debug > 1) printf("do_headers called.\n");
    field_adder a{r, header};
    a.do_hdr(he_resent_from, he_resent_sender, a.item(VORL_HDR_RESENT_FROM), false);
    a.do_hdr(he_resent_reply_to, he_resent_reply_to, a.item(VORL_HDR_RESENT_REPLY_TO), false);
    if (!from_source || (!has(header, he_from) && !has(header, he_sender))) {
        const std::string &from = a.item(VORL_HDR_FROM);
        a.do_hdr(he_from, he_sender, from.empty() ? env("VORL_FROM") : from, false);
    }
    if (!from_source || !has(header, he_reply_to)) {
        const std::string &reply = a.item(VORL_HDR_REPLY_TO);
        a.do_hdr(he_reply_to, he_other, reply.empty() ? env("VORL_REPLY_TO") : reply, false);
    }
    a.do_hdr(he_comments, he_comments, a.item(VORL_HDR_COMMENTS), true);
    if (!has(header, he_errors_to)) a.do_hdr(he_errors_to, he_other, a.item(VORL_HDR_ERRORS_TO), false);
    if (!has(header, he_warnings_to)) a.do_hdr(he_warnings_to, he_other, a.item(VORL_HDR_WARNINGS_TO), false);
    a.do_hdr(he_keywords, he_keywords, a.item(VORL_HDR_KEYWORDS), true);
    a.do_hdr(he_references, he_references, a.item(VORL_HDR_REFERENCES), true);
    a.do_hdr(he_priority, he_other, a.item(VORL_HDR_PRIORITY), false);
    a.do_hdr(he_sensitivity, he_other, a.item(VORL_HDR_SENSITIVITY), false);
    a.do_hdr(he_importance, he_other, a.item(VORL_HDR_IMPORTANCE), false);
    a.do_hdr(he_fruit_of_the_day, he_other, a.item(VORL_HDR_FRUIT_OF_THE_DAY), false);
    if (!from_source && !has(header, he_organization))
        a.do_hdr(he_organization, he_organization, a.item(VORL_HDR_ORGANIZATION), true);
    if (!has(header, he_x_ps_qualifiers))
        a.do_hdr(he_x_ps_qualifiers, he_other, a.item(VORL_HDR_X_PS_QUALIFIERS), false);
    if (!has(header, he_delivery_receipt_to))
        a.do_hdr(he_delivery_receipt_to, he_other, a.item(VORL_HDR_DELIVERY_RECEIPT_TO), false);
    if (!has(header, he_read_receipt_to))
        a.do_hdr(he_read_receipt_to, he_other, a.item(VORL_HDR_READ_RECEIPT_TO), false);
    a.do_hdr(he_subject, he_other, a.item(VORL_HDR_SUBJECT), false);
    if (r.extra_lines.empty()) return;
    he_header extra;
    parse_lines(r.extra_lines, extra);
    prepend_extra(extra, header, true);
}

void do_user_headers(const send_request &r, he_line_buffer **header) {
    field_adder a{r, header};
    struct variable {
        const char *name;
        he_line_types type, moved;
        bool several, always;
    };
    static constexpr variable kVariables[] = {
        {"VORL_RESENT_FROM", he_resent_from, he_resent_sender, false, true},
        {"VORL_RESENT_REPLY_TO", he_resent_reply_to, he_resent_reply_to, false, true},
        {"VORL_COMMENTS", he_comments, he_comments, true, false},
        {"VORL_ERRORS_TO", he_errors_to, he_other, false, false},
        {"VORL_WARNINGS_TO", he_warnings_to, he_other, false, false},
        {"VORL_KEYWORDS", he_keywords, he_keywords, true, true},
        {"VORL_REFERENCES", he_references, he_references, true, true},
        {"VORL_PRIORITY", he_priority, he_other, false, false},
        {"VORL_SENSITIVITY", he_sensitivity, he_other, false, false},
        {"VORL_IMPORTANCE", he_importance, he_other, false, false},
        {"VORL_FRUIT_OF_THE_DAY", he_fruit_of_the_day, he_other, false, false},
        {"VORL_X_PS_QUALIFIERS", he_x_ps_qualifiers, he_other, false, false},
        {"VORL_X_FAX_DEFAULTS", he_x_fax_defaults, he_other, false, false},
        {"VORL_DELIVERY_RECEIPT_TO", he_delivery_receipt_to, he_other, false, false},
        {"VORL_READ_RECEIPT_TO", he_read_receipt_to, he_other, false, false},
    };
    for (const variable &v : kVariables) {
        const char *value = getenv(v.name);
        if (value == nullptr || (!v.always && has(header, v.type))) continue;
        if (r.debug > 1) printf("Adding header specified by %s environment variable.\n", v.name);
        a.do_hdr(v.type, v.moved, value, v.several);
    }
    const char *first = getenv("VORL_HEADER");
    if (first == nullptr) return;
    if (r.debug > 1) printf("Adding extra user-specified headers:\n");
    std::vector<std::string> lines{first};
    for (int n = 1;; ++n) {
        const char *next = getenv(("VORL_HEADER_" + std::to_string(n)).c_str());
        if (next == nullptr) break;
        lines.emplace_back(next);
    }
    he_header extra;
    parse_lines(lines, extra);
    prepend_extra(extra, header, false);
}

}  // namespace vorl::send
