// ph_client_commands.cc - the commands of the ph client.
//
// Interface (vorl/ccso/ph.h): ph_send_cmd, ph_quit, ph_query,
// ph_siteinfo, ph_login, ph_change, ph_logout.
//
// Commands and what they accept:
//   query PATTERN return FIELDS   first and last code below 300, or
//                                 either 502 (the entries sent are used)
//   siteinfo                      lines ":N:mailfield:F" and
//                                 ":N:maildomain:D" (folded, blanks
//                                 removed); a server that names no mail
//                                 field, or refuses siteinfo, is asked
//                                 "fields EMAIL" and any line holding
//                                 ":EMAIL:" makes the e-mail field the
//                                 mail field; else NOEMAIL
//   login ALIAS                   301 as first and last code; the text is
//                                 the challenge
//   answer ENCODED                first and last code below 300
//   change KEY="ALIAS" make email="E" / make password="ENCODED"
//   logout, quit
//
// Diagnostics: the outcome in ph_status (vorl/ccso/ph.h); commands that
// would hold a line break, a NUL, or (for change values) a double quote,
// or that exceed their length limit, are refused before anything is sent.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "ccso/ph_client_internal.h"

namespace vorl::ccso {

namespace {

bool safe(const char *s, bool no_quote = false) { return s == nullptr || ph_text_is_safe(s, no_quote); }

// Sends the command and discards its response; 0, or the failure status.
int32_t send_and_discard(PH_context *qi, const char *cmd, size_t len) {
    if (!ph_write(qi, cmd, len)) return qi->ph_status.vms_status;
    ph_dispose_lines(ph_read_resp(qi));
    return 0;
}

// The rest of text after key, with every blank removed, into dst; false
// when key is not in text.
bool value_after(std::string_view text, std::string_view key, char (&dst)[PH_FIELD_NAME_MAX + 1],
                 int32_t &dstlen) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return false;
    size_t n = 0;
    for (char c : text.substr(at + key.size()))
        if (c != ' ' && c != '\t' && n < PH_FIELD_NAME_MAX) dst[n++] = c;
    dst[n] = '\0';
    dstlen = static_cast<int32_t>(n);
    return true;
}

std::string_view folded(const PH_line_data *l, char (&buf)[PH_LINE_TEXT_MAX + 1]) {
    size_t n = 0;
    for (; n < static_cast<size_t>(l->pos) && n < PH_LINE_TEXT_MAX; ++n)
        buf[n] = static_cast<char>(tolower(static_cast<unsigned char>(l->line[n])));
    buf[n] = '\0';
    return std::string_view(buf, n);
}

// The second pass of siteinfo: does the server know the e-mail field?
int32_t ask_fields(PH_context *qi, bool &found) {
    found = false;
    char cmd[PH_SHORT_COMMAND_MAX + 1];
    if (!ph_format(cmd, sizeof cmd, "fields %s\n", qi->ph_email) || !ph_text_is_safe(qi->ph_email)) {
        ph_refuse(qi);
        return PH_NONAME;
    }
    PH_line_data *resp = ph_exchange(qi, cmd, strlen(cmd));
    if (resp == nullptr) return qi->ph_status.vms_status == 0 ? PH_ERRORRESP : qi->ph_status.vms_status;
    char key[PH_FIELD_NAME_MAX + 3];
    size_t k = 0;
    key[k++] = ':';
    for (int32_t i = 0; i < qi->ph_emaillen; ++i)
        key[k++] = static_cast<char>(tolower(static_cast<unsigned char>(qi->ph_email[i])));
    key[k++] = ':';
    const std::string_view want(key, k);
    char buf[PH_LINE_TEXT_MAX + 1];
    for (const PH_line_data *l = resp; l != nullptr && !found; l = l->next)
        found = folded(l, buf).find(want) != std::string_view::npos;
    ph_dispose_lines(resp);
    return PH_SUCCES;
}

}  // namespace

}  // namespace vorl::ccso

using namespace vorl::ccso;

int32_t ph_send_cmd(PH_context *qi, const char *cmd, int32_t cmdlen) {
    if (qi == nullptr) return PH_NOTINITIALIZED;
    if (cmd == nullptr || cmdlen <= 0) return 0;
    std::string_view c(cmd, static_cast<size_t>(cmdlen));
    if (c.back() == '\n') c.remove_suffix(1);
    if (!ph_text_is_safe(c)) {
        ph_refuse(qi);
        return PH_NONAME;
    }
    return send_and_discard(qi, cmd, static_cast<size_t>(cmdlen));
}

int32_t ph_logout(PH_context *qi) {
    if (qi == nullptr) return PH_NOTINITIALIZED;
    ph_cipher_wipe(&qi->ph_cipher);
    return send_and_discard(qi, "logout\n", 7);
}

int32_t ph_quit(PH_context *qi) {
    if (qi == nullptr) return 0;
    send_and_discard(qi, "quit\n", 5);
    return ph_close(qi);
}

PH_line_data *ph_query(PH_context *qi, const char *pattern, const char *retrn, int32_t *lines,
                       boolean parse) {
    if (lines != nullptr) *lines = 0;
    if (qi == nullptr) return nullptr;
    if (pattern == nullptr) pattern = "";
    char cmd[PH_QUERY_COMMAND_MAX + 1];
    const bool with_list = retrn != nullptr && retrn[0] != '\0';
    const int32_t mode = with_list && strcmp(retrn, "all") != 0 ? 3 : 2;
    const bool fits = with_list ? ph_format(cmd, sizeof cmd, "query %s return %s\n", pattern, retrn)
                                : ph_format(cmd, sizeof cmd, "query %s\n", pattern);
    if (!fits || !ph_text_is_safe(pattern) || !safe(retrn)) {
        ph_refuse(qi);
        return nullptr;
    }
    qi->ph_status.vms_status = 0;
    PH_line_data *resp = ph_exchange(qi, cmd, strlen(cmd));
    if (resp == nullptr) return nullptr;
    const PH_error_info &st = qi->ph_status;
    if (!ph_codes_below(qi, 300) && ph_abs(st.ph_code_first) != 502 && ph_abs(st.ph_code_last) != 502) {
        ph_dispose_lines(resp);
        // A complete read left SUCCES; the refusal is the server's.
        qi->ph_status.vms_status = PH_ERRORRESP;
        return nullptr;
    }
    PH_line_data *entries = ph_extract_fields(qi, resp, mode, parse, lines);
    if (qi->ph_status.vms_status != PH_VMERROR) qi->ph_status.vms_status = PH_SUCCES;
    return entries;
}

int32_t ph_siteinfo(PH_context *qi) {
    if (qi == nullptr) return PH_NOTINITIALIZED;
    qi->ph_status.vms_status = 0;
    PH_line_data *resp = ph_exchange(qi, "siteinfo\n", 9);
    if (resp == nullptr) {
        if (qi->ph_status.vms_status == 0) qi->ph_status.vms_status = PH_ERRORRESP;
        return qi->ph_status.vms_status;
    }
    bool have_field = false;
    bool have_domain = false;
    char field[PH_FIELD_NAME_MAX + 1] = "";
    char domain[PH_FIELD_NAME_MAX + 1] = "";
    int32_t fieldlen = 0;
    int32_t domainlen = 0;
    // A server that refuses siteinfo names nothing: it is asked for the
    // e-mail field as one that names no mail field.
    if (ph_codes_below(qi, 300)) {
        char buf[PH_LINE_TEXT_MAX + 1];
        for (const PH_line_data *l = resp; l != nullptr; l = l->next) {
            const std::string_view t = folded(l, buf);
            if (!have_field) have_field = value_after(t, ":mailfield:", field, fieldlen) && fieldlen > 0;
            if (!have_domain) have_domain = value_after(t, ":maildomain:", domain, domainlen);
        }
    }
    ph_dispose_lines(resp);
    if (have_field) {
        memcpy(qi->ph_mailfield, field, static_cast<size_t>(fieldlen) + 1);
        qi->ph_mailfieldlen = fieldlen;
        if (have_domain) {
            memcpy(qi->ph_maildomain, domain, static_cast<size_t>(domainlen) + 1);
            qi->ph_maildomainlen = domainlen;
        }
    } else {
        qi->ph_mailfield[0] = '\0';
        qi->ph_mailfieldlen = 0;
        memcpy(qi->ph_maildomain, domain, static_cast<size_t>(domainlen) + 1);
        qi->ph_maildomainlen = domainlen;
        bool found = false;
        const int32_t st = ask_fields(qi, found);
        if (st != PH_SUCCES) {
            qi->ph_status.vms_status = st;
            return st;
        }
        if (!found) {
            qi->ph_status.vms_status = PH_NOEMAIL;
            return PH_NOEMAIL;
        }
        memcpy(qi->ph_mailfield, qi->ph_email, static_cast<size_t>(qi->ph_emaillen) + 1);
        qi->ph_mailfieldlen = qi->ph_emaillen;
    }
    qi->ph_status.vms_status = PH_SUCCES;
    return PH_SUCCES;
}

int32_t ph_login(PH_context *qi, const char *alias, const char *password) {
    if (qi == nullptr) return PH_NOTINITIALIZED;
    PH_error_info &st = qi->ph_status;
    ph_cipher_wipe(&qi->ph_cipher);
    auto fail = [&st](int32_t previous) {
        st.vms_status2 = previous;
        st.vms_status = PH_LOGINFAIL;
        return PH_LOGINFAIL;
    };
    char cmd[PH_SHORT_COMMAND_MAX + 1];
    if (alias == nullptr || password == nullptr || !ph_text_is_safe(alias) || !ph_text_is_safe(password) ||
        !ph_format(cmd, sizeof cmd, "login %s\n", alias))
        return fail(PH_NONAME);
    PH_line_data *resp = ph_exchange(qi, cmd, strlen(cmd));
    if (resp == nullptr) return fail(st.vms_status);
    ph_dispose_lines(resp);
    if (st.ph_code_first != 301 || st.ph_code_last != 301) return fail(PH_ERRORRESP);
    const size_t n = strnlen(st.ph_response_last, sizeof st.ph_response_last);
    if (n > PH_MAX_CHALLENGE) return fail(PH_ERRORRESP);
    if (ph_cipher_start(&qi->ph_cipher, password) != PH_SUCCES) return fail(PH_LOGINFAIL);
    char answer[PH_ENCODED_SIZE(PH_RESPONSE_TEXT_MAX)];
    const int32_t len = ph_cipher_encrypt(&qi->ph_cipher, reinterpret_cast<const unsigned char *>(st.ph_response_last),
                                          n, answer, sizeof answer);
    if (len < 0 || !ph_format(cmd, sizeof cmd, "answer %s\n", answer)) {
        ph_cipher_wipe(&qi->ph_cipher);
        return fail(PH_VMERROR);
    }
    resp = ph_exchange(qi, cmd, strlen(cmd));
    if (resp == nullptr) {
        ph_cipher_wipe(&qi->ph_cipher);
        return fail(st.vms_status);
    }
    ph_dispose_lines(resp);
    if (!ph_codes_below(qi, 300)) {
        ph_cipher_wipe(&qi->ph_cipher);
        return fail(PH_ERRORRESP);
    }
    st.vms_status = PH_SUCCES;
    st.vms_status2 = 1;
    return PH_SUCCES;
}

int32_t ph_change(PH_context *qi, const char *alias, const char *email, const char *new_password) {
    if (qi == nullptr) return PH_NOTINITIALIZED;
    PH_error_info &st = qi->ph_status;
    const int32_t email_failure = new_password != nullptr ? PH_CHANGEEMFAIL2 : PH_CHANGEEMFAIL;
    const int32_t password_failure = email != nullptr ? PH_CHANGEPWFAIL2 : PH_CHANGEPWFAIL;
    const int32_t refused = email != nullptr ? email_failure : PH_CHANGEPWFAIL;
    char cmd[PH_SHORT_COMMAND_MAX + 1];
    if (alias == nullptr || !safe(alias, true) || !safe(email, true) || !safe(new_password, true) ||
        !ph_text_is_safe(qi->ph_alias, true)) {
        ph_refuse(qi);
        st.vms_status = refused;
        return refused;
    }
    if (email != nullptr) {
        if (!ph_format(cmd, sizeof cmd, "change %s=\"%s\" make email=\"%s\"\n", qi->ph_alias, alias, email)) {
            ph_refuse(qi);
            st.vms_status = email_failure;
            return email_failure;
        }
        PH_line_data *resp = ph_exchange(qi, cmd, strlen(cmd));
        bool ok = resp != nullptr && ph_codes_below(qi, 300);
        if (resp != nullptr && resp->code >= 300) {
            // The first line's own refusal is the one reported.
            st.ph_code_last = resp->code;
            snprintf(st.ph_response_last, sizeof st.ph_response_last, "%s", resp->line[0] == ':' ? resp->line + 1 : resp->line);
            st.vms_status2 = PH_ERRORRESP;
            ok = false;
        }
        ph_dispose_lines(resp);
        if (!ok) {
            st.vms_status = email_failure;
            return email_failure;
        }
    }
    if (new_password != nullptr) {
        char encoded[PH_SHORT_COMMAND_MAX + 1];
        const size_t n = strlen(new_password);
        const int32_t len =
            n <= (sizeof encoded - 2) / 4 * 3
                ? ph_cipher_encrypt(&qi->ph_cipher, reinterpret_cast<const unsigned char *>(new_password), n,
                                    encoded, sizeof encoded)
                : -1;
        if (len < 0 || !ph_format(cmd, sizeof cmd, "change %s=\"%s\" make password=\"%s\"\n", qi->ph_alias,
                                  alias, encoded)) {
            st.vms_status = password_failure;
            return password_failure;
        }
        PH_line_data *resp = ph_exchange(qi, cmd, strlen(cmd));
        const bool ok = resp != nullptr && ph_codes_below(qi, 300);
        ph_dispose_lines(resp);
        if (!ok) {
            st.vms_status = password_failure;
            return password_failure;
        }
    }
    st.vms_status = PH_SUCCES;
    st.vms_status2 = 1;
    return PH_SUCCES;
}
