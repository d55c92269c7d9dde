// mm_url_open.cc - opening a file or LDAP URL in a free context.
//
// The URL loses a pair of enclosing double quotes and is cut to 251
// characters.  "ldap:" URLs get the configured server when they name none
// (mmc_translate_url), a new connection to LDAP_HOST and LDAP_PORT (a host
// written in the URL is never used), StartTLS as LDAP_TLS_MODE says, a
// simple bind when both LDAP_USERNAME and LDAP_PASSWORD are set, and one
// search whose values the reads return.  "file:" URLs (and, with flag 0x1,
// any other text) name a file that is opened onto the context's file
// stack, with the include, comment and report switches of the flags.
// The first "ldap:" URL loads the LDAP client library
// (config/ldap_library.h); when it cannot be loaded, the open fails as
// when no server answers (-1), the reason in a debug line.
//
// Safety: the LDAP library's debug bits that dump packets and BER (where
// the bind password would show) are never set; the library's process-wide
// settings are made once, under mm_url_mutex; each connection that starts
// TLS gets its own TLS context built from the CA file, so a CA file that
// does not sign the server's certificate fails the open; after a refused
// StartTLS in mode 1 the plain connection searches without binding, so the
// password never crosses a connection that was downgraded.  A search time
// limit of 0 or less means no limit (a zero limit would fail every search);
// a positive one bounds the connect as well as the search.
// Every connection speaks LDAPv3, whatever the mode: the library starts at
// version 2, whose binds current servers refuse.
//
// Interface (vorl/config/url.h): mmc_open_url.  Diagnostics: debug lines
// at the context's debug level (above 1, or as noted), as written below;
// the password is never written.
#include <cerrno>
#include <cstring>
#include <string>

#include "config/url_internal.h"
#include "vorl/os/files.h"
#include "vorl/os/mutex.h"
#include "vorl/os/tailor.h"
#include "vorl/util/debug.h"

namespace vorl::config {
namespace {

constexpr int32_t kCopyLimit = 251;
// Every trace bit of the LDAP library except its packet (0x2) and BER
// (0x10) dumps, which would show the bind password.
constexpr int kLdapDebugPackets = 0x2, kLdapDebugBer = 0x10;
constexpr int kLdapDebugBits = 4095 & ~(kLdapDebugPackets | kLdapDebugBer);
constexpr const char *kCaLogical = "vorl_table:ldap-cacert.pem";
constexpr const char *kCaDefault = "/vorl/table/ldap-cacert.pem";
constexpr std::string_view kLockSuffix = "-LOCKED";
constexpr int32_t kLockField = 40;  // "-LOCKED" and 33 blanks

struct Open {
    int32_t debug;
    int32_t *uind;
    int32_t flags;
    vstring copy;
    timeval limit = {};  // the LDAP time limit; tv_sec -1: none
};

int len(std::string_view t) { return static_cast<int>(t.size()); }

// ---- the LDAP path ----

bool ldap_debug_set = false;
std::string ca_file_set;

void set_ldap_debug_once() {
    os_lock_mutex(&mm_url_mutex);
    if (!ldap_debug_set) {
        const int bits = kLdapDebugBits;
        ldap_lib().ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &bits);
        ldap_debug_set = true;
    }
    os_unlock_mutex(&mm_url_mutex);
}

std::string ca_file_name() {
    vstring v;
    if (!os_get_tailors(kCaLogical, &v)) return kCaDefault;
    return std::string(text(v));
}

// The CA file: set process-wide once (again only when its name changes),
// and on the connection with a TLS context of its own.
void set_ca_file(const Open &o, LDAP *ld) {
    const std::string ca = ca_file_name();
    vstring name;
    set_text(&name, ca);
    if (!os_check_file(&name)) {
        if (o.debug > 3) debug_write_line("CA cert file (%s) not found\n", ca.c_str());
        return;
    }
    if (o.debug > 3) debug_write_line("ldap_set_option(LDAP_OPT_X_TLS_CACERTFILE,%s)\n", ca.c_str());
    os_lock_mutex(&mm_url_mutex);
    int rc = LDAP_OPT_SUCCESS;
    if (ca_file_set != ca) {
        rc = ldap_lib().ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
        if (rc == LDAP_OPT_SUCCESS) ca_file_set = ca;
    }
    os_unlock_mutex(&mm_url_mutex);
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_lib().ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
    const int server = 0;
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_lib().ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server);
    if (rc != LDAP_OPT_SUCCESS && o.debug > 1)
        debug_write_line("  ldap_set_option(CACERTFILE) failed (%s)\n", ldap_lib().ldap_err2string(rc));
}

// A connection handle speaking LDAPv3 (the library's default is version
// 2, whose binds current servers refuse); null when it cannot be made.
LDAP *connect(const Open &o, const std::string &uri) {
    LDAP *ld = nullptr;
    if (ldap_lib().ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
    // A server that does not answer the connect is given the time limit too.
    if (o.limit.tv_sec >= 0) ldap_lib().ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &o.limit);
    const int version = LDAP_VERSION3;
    if (o.debug > 3) debug_write_line("ldap_set_option(PROTOCOL_VERSION,%d)\n", version);
    const int rc = ldap_lib().ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc != LDAP_OPT_SUCCESS && o.debug > 1)
        debug_write_line("  ldap_set_option(PROTOCOL_VERSION) failed (%s)\n", ldap_lib().ldap_err2string(rc));
    return ld;
}

// StartTLS as the mode says.  False: the open fails.  *downgraded: mode 1
// went on over a new plain connection.
bool start_tls(const Open &o, LDAP **ld, const std::string &uri, int32_t mode, bool *downgraded) {
    set_ca_file(o, *ld);
    if (o.debug > 3) debug_write_line("ldap_start_tls_s(), mode=%d\n", static_cast<int>(mode));
    const int rc = ldap_lib().ldap_start_tls_s(*ld, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) return true;
    if (o.debug > 1)
        debug_write_line("  ldap_start_tls failed (%s), %s\n", ldap_lib().ldap_err2string(rc),
                         mode >= 2 ? "returning" : "continuing without tls");
    if (mode >= 2) return false;
    ldap_lib().ldap_unbind(*ld);
    *ld = connect(o, uri);
    if (*ld == nullptr) {
        if (o.debug > 1) debug_write_line("  LDAP context initialization failed\n");
        return false;
    }
    *downgraded = true;
    return true;
}

void bind(const Open &o, LDAP *ld, const mm_master_record *m) {
    const std::string user(text(m->ldap_username)), password(text(m->ldap_password));
    if (user.empty() || password.empty()) return;
    if (o.debug > 3) debug_write_line("ldap_bind_s(%s,********,SIMPLE)\n", user.c_str());
    (void)ldap_lib().ldap_bind_s(ld, user.c_str(), password.c_str(), LDAP_AUTH_SIMPLE);
}

// Parses the copy and searches on the context's connection.
int32_t search(Open &o, mm_url_ldap_data &d) {
    if (o.debug > 1) debug_write_line("  Performing URL search on: %.*s\n", o.copy.length, o.copy.body);
    LDAPURLDesc *desc = nullptr;
    int rc = ldap_lib().ldap_url_parse(std::string(text(o.copy)).c_str(), &desc);
    if (rc != LDAP_URL_SUCCESS) {
        if (o.debug > 1) debug_write_line("  ldap_url_parse failed, status = %d\n", rc);
        return -2;
    }
    LDAPMessage *result = nullptr;
    rc = ldap_lib().ldap_search_st(d.ld_context, desc->lud_dn, desc->lud_scope, desc->lud_filter,
                                   desc->lud_attrs, 0, o.limit.tv_sec >= 0 ? &o.limit : nullptr, &result);
    ldap_lib().ldap_free_urldesc(desc);
    if (rc != LDAP_SUCCESS) {
        if (result != nullptr) ldap_lib().ldap_msgfree(result);
        if (o.debug > 1) debug_write_line("  Search failed, status = %d\n", rc);
        // The library connects only for the first operation: a server that
        // cannot be reached shows here and is a connection failure.
        return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR ? -1 : -2;
    }
    d.ld_result = result;
    if (result == nullptr) {
        if (o.debug > 1) debug_write_line("  Search succeeded but no result returned\n");
        return 1;
    }
    if (!ldap_first_value(d, o.debug) && o.debug > 1)
        debug_write_line("  Search succeeded but result set was empty\n");
    return 1;
}

int32_t fail_open(int32_t uind, int32_t result) {
    mmc_close_url(uind, mm_url_same);
    return result;
}

int32_t open_ldap(Open &o, vstring *url) {
    if (mmc_translate_url(nullptr, url) != 1 || mmc_translate_url(nullptr, &o.copy) != 1) return -2;
    const mm_master_record *m = mm_master_table;
    if (o.debug > 1) debug_write_line("  LDAP URL identified\n");
    const int32_t uind = mmc_find_url(nullptr, mm_url_ldap);
    if (uind == 0) {
        if (o.debug > 1) debug_write_line("  Cannot find an unused URL context\n");
        return -3;
    }
    if (o.debug > 1) debug_write_line("URL context #%d will be used\n", static_cast<int>(uind));
    mmc_close_url(uind, mm_url_ldap);
    mm_url_context_type &c = mm_url_contexts[uind];
    c.url_flags = o.flags;
    *o.uind = uind;
    if (m == nullptr) return fail_open(uind, -1);
    if (o.debug > 1) debug_write_line("  Initializing LDAP context\n");
    // The client library is loaded at the first LDAP URL; without it no
    // server can be reached, and the open fails as for an unreachable one.
    std::string unloaded;
    if (!ldap_library_load(&unloaded)) {
        if (o.debug > 0) debug_write_line("  LDAP client library not available (%s)\n", unloaded.c_str());
        return fail_open(uind, -1);
    }
    if (o.debug > 3) set_ldap_debug_once();
    if (m->ldap_timeout > 0) o.limit = {m->ldap_timeout / 100, (m->ldap_timeout % 100) * 10000};
    else o.limit.tv_sec = -1;

    const std::string uri = "ldap://" + std::string(ldap_host_text(m)) + ":" + std::to_string(m->ldap_port_default);
    if (o.debug > 3) debug_write_line("ldap_initialize(%s)\n", uri.c_str());
    mm_url_ldap_data &d = c.un.ldap_data;
    d.ld_context = connect(o, uri);
    if (d.ld_context == nullptr) {
        if (o.debug > 1) debug_write_line("  LDAP context initialization failed (%s)\n", strerror(errno));
        return fail_open(uind, -1);
    }
    bool downgraded = false;
    if (m->ldap_tls_mode >= 1 && !start_tls(o, &d.ld_context, uri, m->ldap_tls_mode, &downgraded))
        return fail_open(uind, -1);
    if (!downgraded) bind(o, d.ld_context, m);
    const int32_t r = search(o, d);
    return r == 1 ? 1 : fail_open(uind, r);
}

// ---- the file path ----

// Where the file name starts in a "file:" URL (0-based).
size_t file_name_start(std::string_view u) {
    const size_t n = u.size();
    if (n > 7 && u[5] == '/' && u[6] == '/') {
        if (u[7] == '/') return n > 8 && u[8] == '/' ? 8 : 7;
        if (starts_with_nocase(u, "file://localhost/")) return 16;
        return 6;
    }
    return 5;
}

// A lock companion of the file exists: its name followed by the 40
// characters "-LOCKED" and 33 blanks, or by "-LOCKED" alone, which is the
// same field without its padding and the name the list lock creates.
bool locked(std::string_view name) {
    for (int32_t field : {kLockField, static_cast<int32_t>(kLockSuffix.size())}) {
        std::string lock = std::string(name) + std::string(kLockSuffix);
        lock.resize(name.size() + static_cast<size_t>(field), ' ');
        vstring v;
        if (set_text(&v, lock) && os_check_file(&v)) return true;
    }
    return false;
}

void set_up_stack(indirect_file_stack &s, FILE *f, std::string_view name, int32_t flags) {
    s.files[0] = f;
    s.first_ptr = nullptr;
    s.index = 1;
    set_text(&s.names[0], name);
    s.line_count[0] = 0;
    s.trim = FILE_STACK_TRIM_TRAILING;
    s.maxind = (flags & MM_URL_NO_INCLUDES) ? 0 : INDIRECT_FILE_STACK_DEPTH;
    s.flags = ((flags & MM_URL_NO_INCLUDES) ? FILE_STACK_NO_INCLUDES : 0) |
              ((flags & MM_URL_CONFIG_INCLUDES) ? FILE_STACK_READCONFIG : 0) |
              ((flags & MM_URL_SEMICOLON_COMMENTS) ? FILE_STACK_SEMICOLONS : 0);
    s.report = (flags & MM_URL_REPORT_FAILED) ? TRUE : FALSE;
    s.report_names = (flags & MM_URL_REPORT_OPENED) ? TRUE : FALSE;
}

int32_t open_file(Open &o) {
    if (o.debug > 1) debug_write_line("Determined to be a file URL.\n");
    std::string_view u = text(o.copy);
    if (starts_with_nocase(u, "file:")) u.remove_prefix(file_name_start(u));
    if (o.debug > 1) debug_write_line("  File name: %.*s\n", len(u), u.data());
    if ((o.flags & MM_URL_REFUSE_LOCKED) && locked(u)) {
        if (o.debug > 1) debug_write_line("  File is locked.\n");
        return -4;
    }
    const int32_t uind = mmc_find_url(nullptr, mm_url_file);
    if (uind == 0) return -3;
    mmc_close_url(uind, mm_url_file);
    mm_url_context_type &c = mm_url_contexts[uind];
    c.url_flags = o.flags;
    c.un.file_stack.files[0] = nullptr;
    *o.uind = uind;
    if (o.debug > 1) debug_write_line("  Opening file %.*s\n", len(u), u.data());
    vstring name;
    set_text(&name, u);
    FILE *f = nullptr;
    const int32_t mode = (o.flags & MM_URL_CONFIG_MODE) ? readconfig : read_only;
    const int32_t r = os_open_file_crab(&f, nullptr, &name, mode, 0, &c.errno1, &c.errno2);
    if (r == 0) {
        if (o.debug > 1) debug_write_line("  File URL not found.\n");
        return fail_open(uind, 0);
    }
    if (r != 1) {
        if (o.debug > 1)
            debug_write_line("  File URL open error, status = %d %d.\n", static_cast<int>(c.errno1),
                             static_cast<int>(c.errno2));
        return fail_open(uind, -1);
    }
    if (o.debug > 1) debug_write_line("  File URL successfully opened.\n");
    set_up_stack(c.un.file_stack, f, u, o.flags);
    return 1;
}

// The copy of the URL: enclosing double quotes dropped, cut to 251.
void strip_quotes(const vstring *url, vstring *copy) {
    std::string_view u = text(*url);
    if (u.size() > 2 && u.front() == '"' && u.back() == '"') u = u.substr(1, u.size() - 2);
    set_text(copy, u.substr(0, kCopyLimit));
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

int32_t mmc_open_url(struct mm_context *context, int32_t *uind, vstring *url, int32_t flags) {
    int32_t ignored = 0;
    if (uind == nullptr) uind = &ignored;
    Open o{url_debug(context), uind, flags, {}};
    if (url == nullptr) url = &o.copy;
    if (o.debug > 1)
        debug_write_line("mmc_open_url called to open %.*s, flags = 0x%x\n", len(text(*url)), url->body,
                         static_cast<unsigned>(flags));
    strip_quotes(url, &o.copy);
    if (o.debug > 1) debug_write_line("  URL with quotes stripped: %.*s\n", o.copy.length, o.copy.body);
    const std::string_view u = text(o.copy);
    if (starts_with_nocase(u, "ldap:")) return open_ldap(o, url);
    if (starts_with_nocase(u, "file:") || (flags & MM_URL_PLAIN_FILE_NAMES)) return open_file(o);
    if (o.debug > 1) debug_write_line("  Unrecognized URL type in: %.*s\n", len(u), u.data());
    *uind = 0;
    return -1;
}
