// sasl_texts.cc - what the SASL result codes say: their texts by language,
// the code shown to a user, the audit tag written for a result and the
// response code a protocol may carry with it.
//
// Interface: sasl_errstring, sasl_errdetail, sasl_usererr, sasl_logstr,
// sasl_logstr2, sasl_respcode; the tables in sasl_texts.h.
//
// Language lists are tags separated by white space and commas; a tag
// finds a row whose tag equals it (without regard to case), starts with
// it followed by "-", or is its own start followed by "-".  The first tag
// that finds a row decides; without one the default row is taken.
//
// Diagnostics: codes that have no text give "Unknown error"; codes
// without an audit word give "error" followed by the code.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sasl/sasl_internal.h"
#include "sasl/sasl_texts.h"
#include "vorl/util/format.h"

const errmap i_default[SASL_TEXT_COUNT] = {
    {SASL_INTERACT, "Interaction with user is needed to authenticate"},
    {SASL_CONTINUE, "Continue with authentication exchange"},
    {SASL_OK, "No error"},
    {SASL_FAIL, "Internal authentication error"},
    {SASL_NOMEM, "Not enough memory available"},
    {SASL_BUFOVER, "Internal buffer overflow"},
    {SASL_NOMECH, "Mechanism not available"},
    {SASL_BADPROT, "Invalid authentication protocol"},
    {SASL_NOTDONE, "Authentication not complete"},
    {SASL_BADPARAM, "Invalid parameter supplied"},
    {SASL_TRYAGAIN, "Transient failure -- try authentication again"},
    {SASL_BADMAC, "Message corrupted in transit"},
    {SASL_BADSERV, "Server failed authentication"},
    {SASL_WRONGMECH, "Mechanism doesn't support requested feature"},
    {SASL_BADAUTH, "Authentication failed"},
    {SASL_NOAUTHZ, "Not authorized to login as specified user"},
    {SASL_TOOWEAK, "A stonger authentication mechanism is required"},
    {SASL_ENCRYPT, "Encryption or a stronger authentication mechanism required"},
    {SASL_TRANS, "A transition is needed to use the specified mechanism"},
    {SASL_EXPIRED, "Password or credentials need to be changed or reset"},
    {SASL_DISABLED, "Account disabled"},
    {SASL_NOUSER, "User not found"},
    {SASL_PWLOCK, "Password locked"},
    {SASL_NOCHANGE, "No change was made"},
    {SASL_BADVERS, "Version mismatch with plug-in"},
    {SASL_NOTINIT, "SASL library not initialized"},
    {SASL_UNAVAIL, "Remote authentication server unavailable"},
    {SASL_NOVERIFY, "Missing server authentication entry for user"},
    {SASL_WEAKPASS, "Password fails site security policy, try another"},
    {SASL_NOUSERPASS, "User supplied password not permitted"},
    {3, "Unknown error"},
};

const errtab etab[SASL_LANG_ROWS] = {
    {"i-default", i_default},
    {"en", i_default},
    {nullptr, nullptr},
};
const errtab *const curtab = &etab[0];

const logtable sasllogtable[SASL_LOG_ROWS] = {
    {SASL_OK, "successful", nullptr},
    {SASL_BADAUTH, "bad-auth", nullptr},
    {SASL_NOUSER, "no-user", nullptr},
    {SASL_NOVERIFY, "user-not-init", nullptr},
    {SASL_TOOWEAK, "too-weak", "AUTH-TOO-WEAK"},
    {SASL_NOMECH, "nomech", nullptr},
    {SASL_FAIL, "fail", nullptr},
    {SASL_NOMEM, "out-of-memory", nullptr},
    {SASL_BUFOVER, "bufover", nullptr},
    {SASL_BADPROT, "bad-protocol", nullptr},
    {SASL_BADPARAM, "bad-param", nullptr},
    {SASL_TRYAGAIN, "tmp-fail", "TRYLATER"},
    {SASL_NOAUTHZ, "not-authorized", nullptr},
    {SASL_ENCRYPT, "need-encryption", "ENCRYPT-NEEDED"},
    {SASL_TRANS, "transition-needed", "TRANSITION-NEEDED"},
    {SASL_EXPIRED, "pass-expired", "EXPIRED-PASS"},
    {SASL_DISABLED, "account-disabled", "DISABLED"},
    {SASL_PWLOCK, "pass-locked", nullptr},
    {SASL_WEAKPASS, "weak-pass", nullptr},
    {SASL_NOUSERPASS, "no-user-pass", nullptr},
    {SASL_CONTINUE, "error", nullptr},
};

namespace {

constexpr int32_t kTextEnd = 3;
constexpr int32_t kLogEnd = SASL_CONTINUE;

bool is_sep(char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); }

bool same_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// One of the two is the other's start followed by "-" in the longer one.
bool prefix_dash(std::string_view shorter, std::string_view longer) {
    return shorter.size() < longer.size() && longer[shorter.size()] == '-' &&
           same_ci(shorter, longer.substr(0, shorter.size()));
}

const errtab *find_lang(std::string_view tag) {
    for (const errtab *row = etab; row->lang; ++row) {
        std::string_view lang = row->lang;
        if (same_ci(tag, lang) || prefix_dash(tag, lang) || prefix_dash(lang, tag)) return row;
    }
    return nullptr;
}

const errtab *pick_lang(const char *langlist) {
    const char *p = langlist;
    while (p && *p) {
        while (is_sep(*p)) ++p;
        const char *start = p;
        while (*p && !is_sep(*p)) ++p;
        if (p == start) break;
        if (const errtab *row = find_lang({start, static_cast<size_t>(p - start)})) return row;
    }
    return curtab;
}

const logtable *find_log_row(int saslerr) {
    const logtable *row = sasllogtable;
    while (row->val != saslerr && row->val != kLogEnd) ++row;
    return row;
}

// A language list of at most 255 characters from a callback's answer.
void copy_langlist(const char *value, unsigned len, char *out, size_t room) {
    size_t n = len ? len : std::strlen(value);
    if (n >= room) n = room - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

// The connection's language list through SASL_CB_LANGUAGE (the client
// list first), into out; false when there is none.
bool conn_langlist(const sasl_conn_t *conn, char *out, size_t room) {
    const sasl_callback_t *lists[] = {conn->cparams.prompt_supp, conn->sparams.callbacks};
    for (const sasl_callback_t *cb : lists) {
        for (; cb && cb->id != SASL_CB_LIST_END; ++cb) {
            if (cb->id != SASL_CB_LANGUAGE || !cb->proc) continue;
            const char *value = nullptr;
            unsigned len = 0;
            auto *get = sasl_callback_as<sasl_getsimple_t>(cb->proc);
            if (get(cb->context, SASL_CB_LANGUAGE, &value, &len) != SASL_OK || !value) return false;
            copy_langlist(value, len, out, room);
            return true;
        }
    }
    return false;
}

} // namespace

VORL_API const char *sasl_errstring(int saslerr, const char *langlist, const char **outlang) {
    const errtab *row = pick_lang(langlist);
    if (outlang) *outlang = row->lang;
    const errmap *e = row->emap;
    while (e->err != saslerr && e->err != kTextEnd) ++e;
    return e->string;
}

VORL_API const char *sasl_errdetail(sasl_conn_t *conn) {
    if (!conn) return sasl_errstring(SASL_BADPARAM, nullptr, nullptr);
    if (conn->errinfo.text[0]) return conn->errinfo.text;
    char langs[SASL_NAME_ROOM];
    const char *langlist = conn_langlist(conn, langs, sizeof langs) ? langs : nullptr;
    return sasl_errstring(sasl_usererr(conn->lasterr), langlist, nullptr);
}

VORL_API int sasl_usererr(int saslerr) {
    switch (saslerr) {
    case SASL_NOVERIFY:
    case SASL_UNAVAIL:
    case SASL_NOUSER:
    case SASL_TOOWEAK: return SASL_BADAUTH;
    default: return saslerr;
    }
}

VORL_API void sasl_logstr(int saslerr, const char *mechname, struct vstring *dst) {
    sasl_logstr2(saslerr, nullptr, mechname, dst);
}

// A code without its own row is appended as "-" and its magnitude, so that
// -12 gives "error-12" and 1 "error-1".
VORL_API void sasl_logstr2(int saslerr, const char *plugname, const char *mechname, struct vstring *dst) {
    if (!dst) return;
    const logtable *row = find_log_row(saslerr);
    const char kind = saslerr == SASL_OK ? 'I' : 'E';
    if (plugname)
        strvprintf(dst, "LOGIN-%c-%s-%s-%s", kind, plugname, mechname, row->loginfo);
    else
        strvprintf(dst, "LOGIN-%c-%s-%s", kind, mechname, row->loginfo);
    if (row->val == kLogEnd) strvcatf(dst, "-%lu", static_cast<unsigned long>(std::labs(saslerr)));
}

VORL_API const char *sasl_respcode(int saslerr, int paranoid) {
    if (paranoid) saslerr = sasl_usererr(saslerr);
    return find_log_row(saslerr)->resp_code;
}
