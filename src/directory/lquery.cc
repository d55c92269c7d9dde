// lquery.cc - the LDAP query layer: one connection per directory domain,
// searched for a name with the filters of a search filter file.
//
// Opening: the server list ("h1|h2+636": hosts separated by "," or "|",
// each optionally followed by "+" and a port) reaches the library as a
// blank-separated list with ":" before each port ("h1 h2:636"), default
// port 389.  Every connection speaks LDAPv3 (the library's default is
// version 2, whose binds current servers refuse).  With a TLS mode the
// CA file is set on the connection, followed by a new TLS context of its
// own (a CA file set process-wide is ignored once a TLS context exists,
// so a second domain's would silently not apply), and StartTLS is asked
// for; when the server refuses it (or the TLS handshake fails), mode 2 or
// more fails the open and mode 1 goes on over a fresh plain connection
// that is never bound, so the password does not cross a connection that
// was downgraded.  When no server can be reached at all, mode 1 fails the
// open too (to be tried again), rather than keeping an unbound connection
// that would search anonymously once a server answers.  The bind is
// a simple bind (anonymous with a null DN and password) unless no_bind or
// the connectionless mode is asked for, which only skips the bind.  The
// first opening loads the LDAP client library (config/ldap_library.h);
// when it cannot be loaded, the open fails as when no server answers,
// the reason in a debug line.
//
// Searching: see lquery_filter.cc for the filter file and the escaping
// of the name.  A search that a size or time limit cut after a single
// entry is reported as too many results (-2): its one entry is not known
// to be the only one.
//
// Debugging: the trace lines go to the caller's routine.  The library's
// own trace (a process-wide setting of the library, made by the first
// open with debugging on) is limited to its trace, argument and
// connection levels and written through our debug output
// (debug_write_line), one debug line per line; the packet and
// BER dumps, which would show the bind password, are never turned on, and
// the password is never written by us.
//
// Interface (vorl/directory/lquery.h): lquery_init, lquery_finit,
// lquery_search, lquery_result, lquery_free, lquery_setretryinfo,
// lq_strdup.  Diagnostics: the debug texts written below, each starting
// "ldap: " unless indented.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/ldap_library.h"
#include "directory/lquery_filter.h"
#include "vorl/directory/lquery.h"
#include "vorl/os/files.h"
#include "vorl/util/debug.h"

namespace {

using vorl::config::ldap_lib;
using vorl::directory::expanded_filter;

constexpr const char *kDefaultTag = "vorl_dirchan";
constexpr const char *kDefaultMailType = "mail";
// The library's trace (0x1), argument (0x4) and connection (0x8) levels;
// never its packet (0x2) or BER (0x10) dumps.  ldap.h does not name them.
constexpr int kLdapDebugTrace = 0x1, kLdapDebugArgs = 0x4, kLdapDebugConns = 0x8;
constexpr int kLibraryDebugLevel = kLdapDebugTrace | kLdapDebugArgs | kLdapDebugConns;

void say(const lquery *lq, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(const lquery *lq, const char *fmt, ...) {
    if (!lq->debug || lq->debugstr == nullptr) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    lq->debugstr(buf);
}

// One debug line per line of the library's text.
void library_print(const char *text) {
    while (*text != '\0') {
        const char *nl = std::strchr(text, '\n');
        const int n = nl != nullptr ? static_cast<int>(nl - text) : static_cast<int>(std::strlen(text));
        debug_write_line("%.*s\n", n, text);
        text += n + (nl != nullptr ? 1 : 0);
    }
}

// The library's trace through our debug output (its printer set once per
// process).  The library keeps one trace level for the process: each
// opening sets it to what that opening asks, so a connection opened
// without debugging turns the trace off again.
void library_debug(bool on) {
    static const bool printer = [] {
        ldap_lib().ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void *>(&library_print));
        return true;
    }();
    (void)printer;
    const int level = on ? kLibraryDebugLevel : 0;
    ldap_lib().ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
}

bool set_int(LDAP *ld, int option, int value) {
    return ldap_lib().ldap_set_option(ld, option, &value) == LDAP_OPT_SUCCESS;
}

// A new handle for the list, speaking LDAPv3; null (with the debug line)
// when the library gives none.
LDAP *open_handle(const lquery *lq, const char *hosts) {
    say(lq, "ldap: ldap_init('%s')\n", hosts != nullptr ? hosts : "<default>");
    LDAP *ld = ldap_lib().ldap_init(hosts, LDAP_PORT);
    if (ld == nullptr) {
        say(lq, "ldap: %s: %s\n", lq->cldap ? "cldap_init" : "ldap_init", std::strerror(errno));
        return nullptr;
    }
    set_int(ld, LDAP_OPT_PROTOCOL_VERSION, LDAP_VERSION3);
    return ld;
}

bool file_exists(const char *name) {
    vstring v;
    const size_t n = std::strlen(name);
    if (n > VSTRING_CAPACITY) return false;
    std::memcpy(v.body, name, n);
    v.length = static_cast<int32_t>(n);
    return os_check_file(&v);
}

// The CA file on this connection alone, then a TLS context of its own
// (made even without a CA file, so that no context made earlier for
// another connection's trust applies here).
void set_ca_file(const lquery *lq, LDAP *ld, const char *cacertfile) {
    int rc = LDAP_OPT_SUCCESS;
    if (cacertfile == nullptr || !file_exists(cacertfile))
        say(lq, "CA cert file (%s) not found\n", cacertfile != nullptr ? cacertfile : "<NULL>");
    else
        rc = ldap_lib().ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, cacertfile);
    if (rc == LDAP_OPT_SUCCESS && !set_int(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND)) rc = -1;
    if (rc == LDAP_OPT_SUCCESS && !set_int(ld, LDAP_OPT_X_TLS_NEWCTX, 0)) rc = -1;
    if (rc != LDAP_OPT_SUCCESS) say(lq, "  ldap_set_option(CACERTFILE) failed\n");
}

// StartTLS as the mode says; false when the open fails.
bool start_tls(lquery *lq, const char *hosts, int32_t tls_mode, const char *cacertfile) {
    set_ca_file(lq, lq->ld, cacertfile);
    const int rc = ldap_lib().ldap_start_tls_s(lq->ld, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) return true;
    say(lq, "ldap: ldap_start_tls_s: %s\n", ldap_lib().ldap_err2string(rc));
    // No server answered at all: nothing was refused, and a connection
    // left unbound would hide what the bind opens once one answers.  The
    // open fails, to be tried again.
    if (tls_mode >= 2 || rc == LDAP_SERVER_DOWN) {
        say(lq, "  returning\n");
        return false;
    }
    say(lq, "  continuing without tls\n");
    ldap_lib().ldap_unbind_ext_s(lq->ld, nullptr, nullptr);
    lq->ld = open_handle(lq, hosts);
    lq->downgraded = TRUE;
    return lq->ld != nullptr;
}

// The list as the library takes it.
std::string library_hosts(const char *ldaphost) {
    std::string h(ldaphost);
    for (char &c : h) {
        if (c == ',' || c == '|') c = ' ';
        else if (c == '+') c = ':';
    }
    return h;
}

void release(lquery *lq) {
    if (lq->result != nullptr) ldap_lib().ldap_msgfree(lq->result);
    if (lq->ld != nullptr) ldap_lib().ldap_unbind_ext_s(lq->ld, nullptr, nullptr);
    delete lq->filtd;
    std::free(lq->user);
    delete lq;
}

lquery *fail(lquery *lq) {
    release(lq);
    return nullptr;
}

const char *scope_name(int scope) {
    switch (scope) {
        case LDAP_SCOPE_BASE: return "base";
        case LDAP_SCOPE_ONELEVEL: return "onelevel";
        case LDAP_SCOPE_SUBTREE: return "subtree";
        default: return "UNDEFINED";
    }
}

// A copy of the first value of attr in entry e, or null.
char *first_value(LDAP *ld, LDAPMessage *e, const char *attr) {
    berval **vals = ldap_lib().ldap_get_values_len(ld, e, attr);
    if (vals == nullptr) return nullptr;
    char *out = nullptr;
    if (vals[0] != nullptr) {
        out = static_cast<char *>(std::malloc(vals[0]->bv_len + 1));
        if (out != nullptr) {
            std::memcpy(out, vals[0]->bv_val, vals[0]->bv_len);
            out[vals[0]->bv_len] = '\0';
        }
    }
    ldap_lib().ldap_value_free_len(vals);
    return out;
}

// The entry's name: the values of its DN's components, trimmed.
char *entry_name(const lquery *lq, LDAPMessage *e, int32_t trim) {
    char *dn = ldap_lib().ldap_get_dn(lq->ld, e);
    std::string name;
    if (dn != nullptr) {
        say(lq, "ldap: Result DN '%s'\n", dn);
        char **parts = ldap_lib().ldap_explode_dn(dn, 1);
        ldap_lib().ldap_memfree(dn);
        if (parts != nullptr) {
            int32_t n = 0;
            while (parts[n] != nullptr) ++n;
            int32_t keep = trim >= 0 ? n - trim : -trim;
            if (trim >= 0 && keep < 1) keep = 1;
            if (keep > n) keep = n;
            for (int32_t i = 0; i < keep; ++i) {
                if (i > 0) name += ", ";
                name += parts[i];
            }
            ldap_lib().ldap_value_free(parts);
        }
    }
    return lq_strdup(name.c_str());
}

}  // namespace

char *lq_strdup(const char *p) {
    if (p == nullptr) return nullptr;
    const size_t n = std::strlen(p) + 1;
    char *q = static_cast<char *>(std::malloc(n));
    if (q != nullptr) std::memcpy(q, p, n);
    return q;
}

void lquery_free(char *ptr) { std::free(ptr); }

namespace {

lquery *init(const char *ldaphost, boolean no_bind, const char *ldapuser, const char *password, int32_t sizelimit,
             const char *filterfile, boolean udp, int32_t tls_mode, const char *cacertfile, boolean debug,
             lquery_debug_routine debugstr) {
    // The client library is loaded at the first opening; without it no
    // server can be reached, and the open fails as for an unreachable one.
    std::string unloaded;
    if (!vorl::config::ldap_library_load(&unloaded)) {
        if (debug && debugstr != nullptr)
            debugstr(("ldap: the LDAP client library is not available: " + unloaded + "\n").c_str());
        return nullptr;
    }
    library_debug(debug != FALSE);
    if (debug) {
        if (debugstr != nullptr) {
            debugstr("ldap: lquery_init() debugging on\n");
            char buf[1024];
            std::snprintf(buf, sizeof buf, "ldap: Query connecting to '%s' as %s using %s %s . . .\n",
                          ldaphost != nullptr ? ldaphost : "<default>", ldapuser != nullptr ? ldapuser : "<NULL>",
                          udp ? "UDP" : "TCP", tls_mode > 0 ? "over TLS" : "");
            debugstr(buf);
        }
    }
    lquery *lq = new (std::nothrow) lquery{};
    if (lq == nullptr) {
        if (debug && debugstr != nullptr) debugstr("ldap: malloc of LQuery failed\n");
        return nullptr;
    }
    lq->cldap = udp ? TRUE : FALSE;
    lq->debug = debug ? TRUE : FALSE;
    lq->debugstr = debugstr;
    lq->sizelimit = sizelimit < 0 ? 0 : sizelimit;
    std::string why;
    lq->filtd = vorl::directory::lquery_read_filters(filterfile, &why);
    if (lq->filtd == nullptr) {
        say(lq, "ldap: Cannot open filter file (%s)\n", filterfile != nullptr ? filterfile : "<NULL>");
        say(lq, "  %s\n", why.c_str());
        return fail(lq);
    }
    std::string hosts;
    if (ldaphost != nullptr) {
        try {
            hosts = library_hosts(ldaphost);
        } catch (const std::bad_alloc &) {
            say(lq, "ldap: malloc of the server list copy failed\n");
            return fail(lq);
        }
    }
    const char *h = ldaphost != nullptr ? hosts.c_str() : nullptr;
    lq->ld = open_handle(lq, h);
    if (lq->ld == nullptr) return fail(lq);
    if (tls_mode > 0 && !start_tls(lq, h, tls_mode, cacertfile)) return fail(lq);
    set_int(lq->ld, LDAP_OPT_SIZELIMIT, lq->sizelimit);
    set_int(lq->ld, LDAP_OPT_DEREF, LDAP_DEREF_ALWAYS);
    if (ldapuser != nullptr && (lq->user = lq_strdup(ldapuser)) == nullptr) return fail(lq);
    if (udp || no_bind || lq->downgraded) return lq;
    const int rc = ldap_lib().ldap_simple_bind_s(lq->ld, ldapuser, password);
    if (rc != LDAP_SUCCESS) {
        say(lq, "ldap: service is unavailable.\n");
        say(lq, "ldap: ldap_simple_bind_s: %s\n", ldap_lib().ldap_err2string(rc));
        return fail(lq);
    }
    lq->bound = TRUE;
    say(lq, "ldap: bind success\n");
    return lq;
}

}  // namespace

lquery *lquery_init(const char *ldaphost, boolean no_bind, const char *ldapuser, const char *password,
                    int32_t sizelimit, const char *filterfile, boolean udp, int32_t tls_mode,
                    const char *cacertfile, boolean debug, lquery_debug_routine debugstr) {
    try {
        return init(ldaphost, no_bind, ldapuser, password, sizelimit, filterfile, udp, tls_mode, cacertfile, debug,
                    debugstr);
    } catch (const std::bad_alloc &) {
        // Only the reading of the filter file allocates past the record,
        // and it releases what it took.
        return nullptr;
    }
}

int32_t lquery_finit(lquery *lq) {
    if (lq != nullptr) release(lq);
    return 0;
}

void lquery_setretryinfo(lquery *lq, int32_t tries, int32_t timeout) {
    (void)tries;
    (void)timeout;
    if (lq != nullptr) say(lq, "ldap: lquery_setretryinfo()\n");
}

namespace {

int32_t search(lquery *lq, const char *target, const char *base, const char *filtertag,
               const char *dest_mail_type, const char *display_mail_type, const char *hint_type) {
    if (lq == nullptr || lq->ld == nullptr) return -1;
    const char *mail = dest_mail_type != nullptr ? dest_mail_type : kDefaultMailType;
    std::vector<char *> attrs{const_cast<char *>(mail)};
    if (display_mail_type != nullptr && *display_mail_type != '\0' && std::strcmp(display_mail_type, mail) != 0)
        attrs.push_back(const_cast<char *>(display_mail_type));
    if (hint_type != nullptr && *hint_type != '\0') attrs.push_back(const_cast<char *>(hint_type));
    attrs.push_back(nullptr);
    if (lq->result != nullptr) ldap_lib().ldap_msgfree(lq->result);
    lq->result = nullptr;
    lq->e = nullptr;
    const char *tag = filtertag != nullptr ? filtertag : kDefaultTag;
    if (target == nullptr) target = "";
    if (base == nullptr) base = "";
    say(lq, "ldap: lquery_search()\n");
    say(lq, "ldap: Target: %s\n", target);
    say(lq, "ldap: Filtertag: %s\n", tag);
    say(lq, "ldap: Base: %s\n", base);
    const std::vector<expanded_filter> filters = vorl::directory::lquery_filters(lq->filtd, tag, target);
    if (filters.empty()) {
        say(lq, "ldap: No filter patterns matched under filtertag %s\n", tag);
        return 0;
    }
    int rc = LDAP_SUCCESS, count = 0;
    for (const expanded_filter &f : filters) {
        say(lq, "ldap: Filter: %s [%s]\n", f.filter.c_str(), f.desc.c_str());
        say(lq, "ldap: Scope: %s\n", scope_name(f.scope));
        LDAPMessage *res = nullptr;
        rc = ldap_lib().ldap_search_ext_s(lq->ld, base, f.scope, f.filter.c_str(), attrs.data(), 0, nullptr,
                                          nullptr, nullptr, lq->sizelimit, &res);
        if (rc == LDAP_RESULTS_TOO_LARGE) {
            if (res != nullptr) ldap_lib().ldap_msgfree(res);
            say(lq, "ldap: Results too large.\n");
            return -2;
        }
        if (rc != LDAP_SUCCESS && rc != LDAP_TIMELIMIT_EXCEEDED && rc != LDAP_SIZELIMIT_EXCEEDED) {
            if (res != nullptr) ldap_lib().ldap_msgfree(res);
            say(lq, "ldap: Error during search.\n");
            say(lq, "ldap: ldap_search_s: %s\n", ldap_lib().ldap_err2string(rc));
            return -1;
        }
        count = res != nullptr ? ldap_lib().ldap_count_entries(lq->ld, res) : 0;
        if (count > 0) {
            lq->result = res;
            break;
        }
        if (res != nullptr) ldap_lib().ldap_msgfree(res);
    }
    if (rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_TIMELIMIT_EXCEEDED) {
        say(lq, "ldap: Partial results: %s limit exceeded, %d entries\n",
            rc == LDAP_SIZELIMIT_EXCEEDED ? "size" : "time", count);
        if (count == 1) {
            say(lq, "ldap: One entry of a search that was cut: ambiguous.\n");
            ldap_lib().ldap_msgfree(lq->result);
            lq->result = nullptr;
            return -2;
        }
    }
    return count < 0 ? -1 : count;
}

}  // namespace

int32_t lquery_search(lquery *lq, const char *target, const char *base, const char *filtertag,
                      const char *dest_mail_type, const char *display_mail_type, const char *hint_type) {
    try {
        return search(lq, target, base, filtertag, dest_mail_type, display_mail_type, hint_type);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int32_t lquery_result(lquery *lq, char **rdn, int32_t trim, const char *dest_mail_type, char **dest_mail_value,
                      const char *display_mail_type, char **display_mail_value, const char *hint_type,
                      char **hint_value) {
    if (rdn != nullptr) *rdn = nullptr;
    if (dest_mail_value != nullptr) *dest_mail_value = nullptr;
    if (display_mail_value != nullptr) *display_mail_value = nullptr;
    if (hint_value != nullptr) *hint_value = nullptr;
    if (lq == nullptr || lq->ld == nullptr || lq->result == nullptr) return -1;
    lq->e = lq->e == nullptr ? ldap_lib().ldap_first_entry(lq->ld, lq->result)
                             : ldap_lib().ldap_next_entry(lq->ld, lq->e);
    if (lq->e == nullptr) {
        // The walk is over; a further call must not start it again.
        ldap_lib().ldap_msgfree(lq->result);
        lq->result = nullptr;
        return -1;
    }
    const char *mail = dest_mail_type != nullptr ? dest_mail_type : kDefaultMailType;
    const char *display = display_mail_type != nullptr ? display_mail_type : mail;
    if (rdn != nullptr) {
        try {
            *rdn = entry_name(lq, lq->e, trim);
        } catch (const std::bad_alloc &) {
            *rdn = nullptr;
        }
    }
    if (dest_mail_value != nullptr) *dest_mail_value = first_value(lq->ld, lq->e, mail);
    if (display_mail_value != nullptr) *display_mail_value = first_value(lq->ld, lq->e, display);
    if (hint_value != nullptr && hint_type != nullptr && *hint_type != '\0')
        *hint_value = first_value(lq->ld, lq->e, hint_type);
    return 0;
}
