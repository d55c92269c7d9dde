// ph_lookup_text.cc - the text work of the CCSO directory lookup: name
// translation and quote stripping, wildcard forms, queries built from a
// method's template, choice lines, and the status line of ph_error.
//
// Interface (ccso/ph_lookup_internal.h and vorl/ccso/lookup.h):
// ph_translate, ph_strip_quotes, ph_name_is_value, ph_wildcard,
// ph_build_query, ph_choice_line, ph_error.
//
// Wildcard form: leading blanks are dropped and a run of blanks is one
// separator; each word gets a "*" at its end unless it ends with an
// unescaped "%", "*" or "?" ("\ " is a blank inside a word); with leading
// wildcards a word that starts with an ordinary character also gets one
// before it, and a word starting with "\" gets one before it in any case;
// an empty text becomes "*".
//
// Choice line: two blanks, the name, ", " and the department when there is
// one, ": ", then the mail field's value by type followed by "@" and the
// mail domain when that is not empty and the value holds no "@" of its own
// (an e-mail value is shown as it is), or the NO_ADDRESS text when the
// entry has no value; at most 8,192 characters.
//
// Diagnostics: ph_error writes "MSG returned status = N" and the status
// line to the debug output.  Everything else is cut silently at the
// capacity of its string.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "ccso/ph_lookup_internal.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::ccso {
namespace {

void cat_view(vstring *out, std::string_view v) {
    catnchar(out, v.data(), static_cast<int32_t>(v.size()));
}

void bigcat_view(bigvstring *out, std::string_view v) {
    int32_t room = BIGVSTRING_CAPACITY - out->length;
    int32_t n = static_cast<int32_t>(std::min<size_t>(v.size(), static_cast<size_t>(room)));
    if (n <= 0) return;
    memcpy(out->body + out->length, v.data(), static_cast<size_t>(n));
    out->length += n;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void ph_translate(vstring *name, const vstring *from, const vstring *to) {
    if (to->length < 1 || from->length < 1) return;
    std::string_view set(from->body, static_cast<size_t>(from->length));
    for (int32_t i = 0; i < name->length; i++)
        if (set.find(name->body[i]) != std::string_view::npos) name->body[i] = to->body[0];
}

void ph_strip_quotes(vstring *name) {
    if (name->length > 0 && name->body[name->length - 1] == '"') name->length--;
    if (name->length > 0 && name->body[0] == '"') {
        memmove(name->body, name->body + 1, static_cast<size_t>(name->length - 1));
        name->length--;
    }
    name->body[name->length] = '\0';
}

bool ph_name_is_value(std::string_view name) {
    if (name.find_first_of("=\"") != std::string_view::npos) return false;
    size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && is_blank(name[i])) ++i;
        size_t j = i;
        while (j < name.size() && !is_blank(name[j])) ++j;
        if (j - i == 6 && strncasecmp(name.data() + i, "return", 6) == 0) return false;
        i = j;
    }
    return true;
}

void ph_wildcard(vstring *out, std::string_view text, bool leading_wildcard) {
    size_t i = 0, n = text.size();
    bool any = false;
    while (i < n) {
        while (i < n && is_blank(text[i])) i++;
        if (i >= n) break;
        if (any) catchar(out, ' ');
        any = true;
        if (text[i] == '\\' || (leading_wildcard && text[i] != '%' && text[i] != '*' && text[i] != '?'))
            catchar(out, '*');
        // The word, escapes kept; last/escaped tell how it ended.
        char last = 0;
        bool escaped = false;
        while (i < n && !is_blank(text[i])) {
            if (text[i] == '\\' && i + 1 < n) {
                catchar(out, text[i]);
                catchar(out, text[i + 1]);
                last = text[i + 1];
                escaped = true;
                i += 2;
                continue;
            }
            catchar(out, text[i]);
            last = text[i];
            escaped = false;
            i++;
        }
        bool wild_end = !escaped && (last == '%' || last == '*' || last == '?');
        if (!wild_end && !(escaped && is_blank(last))) catchar(out, '*');
    }
    if (!any) catchar(out, '*');
}

void ph_build_query(vstring *out, std::string_view tmpl, std::string_view name,
                    std::string_view domain, bool leading_wildcard) {
    out->length = 0;
    for (size_t i = 0; i < tmpl.size(); i++) {
        char c = tmpl[i];
        if (c == '\\') {
            if (i + 1 < tmpl.size()) catchar(out, tmpl[++i]);
            continue;
        }
        if (c != '%' || i + 1 >= tmpl.size()) {
            catchar(out, c);
            continue;
        }
        char d = tmpl[i + 1];
        bool wild = false;
        if (d == '*' && i + 2 < tmpl.size()) {
            char e = tmpl[i + 2];
            if (e == 's' || e == 'S' || e == 'h' || e == 'H') {
                wild = true;
                d = e;
                i++;
            }
        }
        std::string_view value;
        if (d == 's' || d == 'S')
            value = name;
        else if (d == 'h' || d == 'H')
            value = domain;
        else {
            catchar(out, c);
            continue;
        }
        i++;
        if (wild)
            ph_wildcard(out, value, leading_wildcard);
        else
            cat_view(out, value);
    }
    out->body[out->length] = '\0';
}

void ph_choice_line(bigvstring *line, const PH_info_record *ph, const PH_line_data *e) {
    const PH_context *qi = ph->ph_context;
    line->length = 0;
    bigcat_view(line, "  ");
    bigcat_view(line, field_view(e->data, e->datalen));
    std::string_view dept = field_view(e->dept, e->deptlen);
    if (!dept.empty()) {
        bigcat_view(line, ", ");
        bigcat_view(line, dept);
    }
    bigcat_view(line, ": ");
    std::string_view mail;
    switch (ph->ph_mailfieldtyp) {
    case ph_alias_field: mail = field_view(e->alias, e->aliaslen); break;
    case ph_dept_field: mail = dept; break;
    case ph_email_field: mail = field_view(e->email, e->emaillen); break;
    case ph_name_field: mail = field_view(e->data, e->datalen); break;
    case ph_pub_email_field: mail = field_view(e->pubemail, e->pubemaillen); break;
    }
    if (mail.empty()) {
        bigcat_view(line, std::string_view(ph->ph_options.noaddress.body,
                                           static_cast<size_t>(ph->ph_options.noaddress.length)));
    } else {
        bigcat_view(line, mail);
        // A value that is an address already keeps its own domain.
        if (qi != nullptr && qi->ph_maildomainlen > 0 && mail.find('@') == std::string_view::npos) {
            bigcat_view(line, "@");
            bigcat_view(line, std::string_view(qi->ph_maildomain,
                                               static_cast<size_t>(qi->ph_maildomainlen)));
        }
    }
    line->body[line->length] = '\0';
}

}  // namespace vorl::ccso

void ph_error(const char *msg, int32_t istat) {
    char text[256];
    ph_status_line(istat, text, sizeof text);
    // The status line ends with its own line feed.
    debug_write_line("%s returned status = %d%s", msg != nullptr ? msg : "", istat, text);
}
