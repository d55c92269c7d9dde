// password_check.cc - store accounts checked, given and relieved of
// passwords through the authentication layer.
//
// Every call opens a server connection of its own for the account's
// service ("imap" for the IMAP store, "pop" for every other account and
// for a check without one) with the account's domain as user realm, the
// default ruleset and no endpoints, and releases it before it returns.
// The layer's sources decide; the store's own source reads the profile.
//
// A session's check passes the head's user name, never the name the
// client typed.  An APOP response carries a name of its own, which the
// layer would check the digest with: the name must be the session's
// account (after the store's name fix-up), or the check fails without
// asking the layer, so that one account's digest never opens another's
// session; the layer is handed the response with the head's name.
//
// No password or response reaches an activity record (the head a
// reporter sees has its password field blanked) or an error text: the
// layer's error detail is kept only when it does not hold the password,
// else the layer's text of the result code is kept instead, and control
// characters are blanked.  Nothing here copies a password; the copy of
// an APOP response is wiped before it is released.
//
// Interface (vorl/mailcrib/password.h): MAILCRIB_user_pw_check,
// MAILCRIB_user_pw_check_private, sasl_new_d, set_passwd, del_passwd.
// Diagnostics: events 4 (check passed, mask bit 0x002) and 5 (check
// failed, with its status, mask bit 0x004) to the activity reporter.
#include <cstring>
#include <string_view>

#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/password.h"
#include "vorl/sasl/vorlsasl.h"

namespace {

constexpr uint32_t kPassedMask = 0x002;
constexpr uint32_t kFailedMask = 0x004;
constexpr int kLogType = 2;
constexpr char kTemplateAccount[] = "default";

// A length of 0 makes the layer count to a NUL: empty texts are passed as
// "" so that it never reads past what the caller gave.
const char *text_or_empty(const char *text, int32_t len) { return text != nullptr && len > 0 ? text : ""; }
unsigned length_of(const char *text, int32_t len) {
    return text != nullptr && len > 0 ? static_cast<unsigned>(len) : 0;
}

// A server connection, released on every path.
class Connection {
  public:
    Connection() = default;
    ~Connection() { vorl_sasl_server_dispose(&conn_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    sasl_conn_t **out() { return &conn_; }
    sasl_conn_t *get() const { return conn_; }

  private:
    sasl_conn_t *conn_ = nullptr;
};

// The layer started and a connection open: 0, or the store's status.
int32_t open_connection(const MAILCRIB_user_data *head, const char *domain, int32_t dlen, Connection &conn) {
    if (const int32_t status = MAILCRIB_sasl_initialize(); status != MAILCRIB_OK) return status;
    return sasl_new_d(head, domain, dlen, conn.out()) == SASL_OK ? MAILCRIB_OK : MAILCRIB_ERR_SASLINIT;
}

// The head's user name ended by NUL.
struct UserName {
    explicit UserName(const MAILCRIB_user_data &head) {
        const size_t n = std::min<size_t>(head.ulen, sizeof head.username);
        std::memcpy(text, head.username, n);
        text[n] = '\0';
    }
    char text[sizeof(MAILCRIB_user_data::username) + 1] = {};
};

// Reports event 4 or 5 with a copy of the head whose password is blanked.
void report(MAILCRIB_user_context *ctx, int32_t type, int32_t status) {
    MAILCRIB_user_data shown = *ctx->profile;
    std::memset(shown.password, 0, sizeof shown.password);
    shown.plen = 0;
    const MAILCRIB_user_log record{status, &shown, shown.username, shown.ulen, nullptr, 0};
    log_activity(&ctx->log_subid, type, &record, sizeof record);
}

// The APOP response the layer checks: the account's own name and the
// digest of the response ("name digest"), whose name must be the
// account's after the store's fix-up of names; false when it is not.
class ApopResponse {
  public:
    ApopResponse(const MAILCRIB_user_data &head, const char *response, int32_t len) {
        if (response == nullptr || len <= 0) return;
        const std::string_view text(response, static_cast<size_t>(len));
        const size_t space = text.rfind(' ');
        if (space == std::string_view::npos || space == 0 || space > MAILCRIB_USER_MAX) return;
        const std::string_view digest = text.substr(space);  // with its blank
        char fixed[MAILCRIB_USER_MAX + 1];
        int32_t flen = sizeof fixed;
        if (MAILCRIB_user_fixup(response, static_cast<int32_t>(space), fixed, &flen) != MAILCRIB_OK) return;
        if (flen != head.ulen || std::memcmp(fixed, head.username, static_cast<size_t>(flen)) != 0) return;
        if (digest.size() > sizeof text_ - static_cast<size_t>(flen)) return;
        std::memcpy(text_, head.username, static_cast<size_t>(flen));
        std::memcpy(text_ + flen, digest.data(), digest.size());
        len_ = static_cast<unsigned>(static_cast<size_t>(flen) + digest.size());
    }
    ~ApopResponse() { explicit_bzero(text_, sizeof text_); }
    ApopResponse(const ApopResponse &) = delete;
    ApopResponse &operator=(const ApopResponse &) = delete;
    bool named_account() const { return len_ > 0; }
    const char *text() const { return text_; }
    unsigned length() const { return len_; }

  private:
    char text_[MAILCRIB_USER_MAX + 1 + 64] = {};
    unsigned len_ = 0;
};

// Steps 1 to 4 of a session's check once it has a head: 0 or a status.
int32_t check_session(const MAILCRIB_user_context *ctx, const char *pw, int32_t pwlen, int32_t mechanism,
                      const char *challenge, int32_t challenge_len, const char *response, int32_t response_len) {
    const MAILCRIB_user_data &head = *ctx->profile;
    if (head.flags & MAILCRIB_FLAG_DISUSER) return MAILCRIB_ERR_DISABLED;
    if (head.ulen == sizeof kTemplateAccount - 1 && std::memcmp(head.username, kTemplateAccount, head.ulen) == 0)
        return MAILCRIB_ERR_NOMATCH;
    if (mechanism != MAILCRIB_PW_PLAIN && mechanism != MAILCRIB_PW_APOP) return MAILCRIB_ERR_BADARG;
    Connection conn;
    const int32_t dlen = ctx->dlen > 0 ? std::min<int32_t>(ctx->dlen, sizeof ctx->domain) : 0;
    if (const int32_t status = open_connection(&head, ctx->domain, dlen, conn); status != MAILCRIB_OK) return status;
    int result = SASL_FAIL;
    if (mechanism == MAILCRIB_PW_APOP) {
        const ApopResponse apop(head, response, response_len);
        if (!apop.named_account()) return MAILCRIB_ERR_NOMATCH;
        result = sasl_checkapop(conn.get(), text_or_empty(challenge, challenge_len),
                                length_of(challenge, challenge_len), apop.text(), apop.length());
    } else {
        const UserName user(head);
        result = sasl_checkpass(conn.get(), user.text, head.ulen, text_or_empty(pw, pwlen), length_of(pw, pwlen));
    }
    return result == SASL_OK ? MAILCRIB_OK : MAILCRIB_ERR_NOMATCH;
}

// The connection's error detail as the thread's error text: the detail
// unless it holds the password, then the text of the result code;
// control characters blanked.
void keep_error(sasl_conn_t *conn, int result, const char *pw, int32_t pwlen) {
    const char *detail = sasl_errdetail(conn);
    const size_t n = detail != nullptr ? std::strlen(detail) : 0;
    if (n == 0 || (pwlen > 0 && pw != nullptr && memmem(detail, n, pw, static_cast<size_t>(pwlen)) != nullptr))
        detail = sasl_errstring(result, nullptr, nullptr);
    char text[MAILCRIB_SASL_ERRMSG_MAX + 1];
    const size_t kept = detail != nullptr ? strnlen(detail, MAILCRIB_SASL_ERRMSG_MAX) : 0;
    for (size_t i = 0; i < kept; ++i) {
        const auto c = static_cast<unsigned char>(detail[i]);
        text[i] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
    text[kept] = '\0';
    set_sasl_errmsg(text);
}

// set_passwd and del_passwd: the layer's start status, else 0 whatever
// the sources answer.
int32_t push_password(const MAILCRIB_user_data *head, const char *dmn, int32_t dmn_len, const char *pass,
                      unsigned passlen, unsigned flags) {
    if (head == nullptr) return MAILCRIB_ERR_BADARG;
    if (const int32_t status = MAILCRIB_sasl_initialize(); status != MAILCRIB_OK) return status;
    Connection conn;
    if (sasl_new_d(head, dmn, dmn_len, conn.out()) == SASL_OK) {
        const UserName user(*head);
        (void)sasl_setpass(conn.get(), user.text, pass, passlen, nullptr, 0, flags);
    }
    return MAILCRIB_OK;
}

}  // namespace

extern "C" {

int sasl_new_d(const MAILCRIB_user_data *head, const char *user_domain, int32_t udlen, sasl_conn_t **conn) {
    if (conn == nullptr) return SASL_BADPARAM;
    *conn = nullptr;
    const char *service = head != nullptr && head->store_type == MAILCRIB_STORE_IMAP ? "imap" : "pop";
    const bool realm = user_domain != nullptr && udlen > 0;
    return vorl_sasl_new_d(service, realm ? user_domain : nullptr, realm ? static_cast<unsigned>(udlen) : 0, nullptr,
                           nullptr, nullptr, 0, kLogType, conn);
}

int32_t MAILCRIB_user_pw_check(MAILCRIB_user_context *ctx, const char *pw, int32_t pwlen, int32_t mechanism,
                               const char *challenge, int32_t challenge_len, const char *response,
                               int32_t response_len) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (ctx->profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    const int32_t status =
        check_session(ctx, pw, pwlen, mechanism, challenge, challenge_len, response, response_len);
    const uint32_t mask = mailcrib_info.log_activity;
    if (status == MAILCRIB_OK && (mask & kPassedMask) != 0) report(ctx, MAILCRIB_EVENT_PASSWORD_OK, status);
    if (status != MAILCRIB_OK && (mask & kFailedMask) != 0) report(ctx, MAILCRIB_EVENT_PASSWORD_BAD, status);
    return status;
}

int32_t MAILCRIB_user_pw_check_private(const char *dmn, int32_t dmnlen, const char *user, int32_t ulen,
                                       const char *pw, int32_t pwlen, const char **errmsg) {
    if (errmsg != nullptr) *errmsg = nullptr;
    Connection conn;
    if (open_connection(nullptr, dmn, dmnlen, conn) != MAILCRIB_OK) return MAILCRIB_ERR_SASLINIT;
    const int result =
        sasl_checkpass(conn.get(), text_or_empty(user, ulen), length_of(user, ulen), text_or_empty(pw, pwlen),
                       length_of(pw, pwlen));
    if (result == SASL_OK) return MAILCRIB_OK;
    keep_error(conn.get(), result, pw, pwlen);
    if (errmsg != nullptr) *errmsg = MAILCRIB_get_sasl_errmsg();
    return MAILCRIB_ERR_NOMATCH;
}

int32_t set_passwd(const MAILCRIB_user_data *head, const char *dmn, int32_t dmn_len, const char *newpwd,
                   int32_t newlen) {
    // A negative length is no password at all: nothing is set.
    if (newlen < 0) return MAILCRIB_ERR_BADLEN;
    return push_password(head, dmn, dmn_len, text_or_empty(newpwd, newlen), length_of(newpwd, newlen),
                         SASL_SET_CREATE);
}

int32_t del_passwd(const MAILCRIB_user_data *head, const char *dmn, int32_t dmn_len) {
    return push_password(head, dmn, dmn_len, nullptr, 0, 0);
}

}  // extern "C"
