// dir_ldap.cc - the LDAP method of the directory channel: one connection
// per directory domain through the LDAP query layer, the name variants
// searched with the domain's filter tag, and the choice lines of an
// ambiguous or unknown name.
//
// Interface: src/directory/dir_internal.h (ldap_open, ldap_lookup,
// ldap_close).  Every setting is looked up as the domain, "_" and the key
// first, then as the key alone.  The query layer escapes the name in its
// filters (RFC 4515) and reports a search that a size or time limit cut
// after one entry as too many; both reach the sender as an ambiguous name.
// Diagnostics (debug above 0): the query layer's trace, "  lquery_init
// error." and "  lquery_search error."; the bind password is never
// written.
#include <string>

#include "directory/dir_internal.h"

#include "vorl/build_config.h"
#include "vorl/directory/lquery.h"
#include "vorl/os/tailor.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::directory {
namespace {

constexpr int32_t kTargetLimit = 251;
constexpr size_t kNameLimit = 252;

// The query layer's trace goes to our debug output.
void write_trace(const char *text) {
    if (text != nullptr) debug_write_line("%s", text);
}

// A file of the table directory (VORL_TABLE, else the build's default).
std::string table_file(const char *name) {
    vstring table;
    std::string path = os_get_tailors("VORL_TABLE", &table) ? std::string(view(table)) : VORL_TABLE_DIR_DEFAULT;
    return path + name;
}

// Reads a text setting into v; false (v empty) when it is not given.
bool text_setting(Conversion &c, const char *key, vstring *v, std::string_view fallback = {}) {
    std::string value;
    const bool given = option_text(c.options, view(c.db->host), key, &value);
    set_text(v, given ? std::string_view(value) : fallback);
    return given;
}

int32_t number_setting(Conversion &c, const char *key, int32_t fallback) {
    int32_t n = fallback;
    (void)option_number(c.options, view(c.db->host), key, &n);
    return n;
}

// The settings read once the connection is open.
void read_search_settings(Conversion &c) {
    dir_open_db *db = c.db;
    text_setting(c, "LDAP_BASE", &db->lq_base);
    text_setting(c, "HINT_TYPE", &db->lq_hint_type);
    if (!text_setting(c, "HINT_TYPE_TAG", &db->lq_hint_type_tag)) db->lq_hint_type_tag.length = -1;
    db->lq_dest_mail_type_address = text_setting(c, "MAIL_TYPE", &db->lq_dest_mail_type) ? db->lq_dest_mail_type.body
                                                                                          : nullptr;
    db->lq_disp_mail_type_address = nullptr;
    if (text_setting(c, "DISPLAY_MAIL_TYPE", &db->lq_disp_mail_type)) {
        db->lq_disp_mail_type_address = db->lq_disp_mail_type.body;
    } else if (db->lq_dest_mail_type_address != nullptr) {
        copyvstring(&db->lq_disp_mail_type, &db->lq_dest_mail_type);
        db->lq_disp_mail_type_address = db->lq_disp_mail_type.body;
    }
    db->lq_trim = number_setting(c, "TRIM", -1);
    db->lq_display_mail = number_setting(c, "DISPLAY_MAIL", 1);
    text_setting(c, "FILTERTAG", &db->lq_filtertag, "vorl_dirchan");
    if (!text_setting(c, "DISPLAY_FILTERTAG", &db->lq_listfiltertag)) copyvstring(&db->lq_listfiltertag, &db->lq_filtertag);
    text_setting(c, "NO_MATCH_HOST", &db->lq_nomatchhost);
}

const char *or_null(const vstring &v) { return v.length > 0 ? v.body : nullptr; }

// One search of the layer with a tag.
int32_t search(Conversion &c, const std::string &variant, const vstring &tag) {
    const dir_open_db *db = c.db;
    const std::string target = variant.substr(0, kTargetLimit);
    return lquery_search(db->lq, target.c_str(), db->lq_base.body, tag.body, db->lq_dest_mail_type_address,
                         db->lq_disp_mail_type_address, or_null(db->lq_hint_type));
}

std::string take(char *p) {
    std::string s = p != nullptr ? p : "";
    lquery_free(p);
    return s;
}

// One choice line per entry of the last search.
void add_choice_lines(Conversion &c) {
    const dir_open_db *db = c.db;
    for (;;) {
        char *rdn = nullptr, *display = nullptr, *hint = nullptr;
        if (lquery_result(db->lq, &rdn, db->lq_trim, db->lq_dest_mail_type_address, nullptr,
                          db->lq_disp_mail_type_address, &display, or_null(db->lq_hint_type),
                          db->lq_hint_type.length > 0 ? &hint : nullptr) != 0)
            return;
        std::string line = take(rdn).substr(0, kNameLimit);
        const std::string hint_text = take(hint), display_text = take(display);
        if (!hint_text.empty()) {
            line += " (";
            if (db->lq_hint_type_tag.length > 0) {
                line.append(view(db->lq_hint_type_tag));
                line += ": ";
            } else if (db->lq_hint_type_tag.length < 0) {
                line.append(view(db->lq_hint_type));
                line += ": ";
            }
            line += hint_text + ")";
        }
        if (db->lq_display_mail != 0 && !display_text.empty()) {
            line += " <" + display_text + ">";
        } else {
            line += "[no mail address listed]";
        }
        if (!c.lines.add(line)) return;
    }
}

}  // namespace

void ldap_close(dir_open_db *db) {
    if (db->lq != nullptr) (void)lquery_finit(db->lq);
    db->lq = nullptr;
    db->directory.length = 0;
}

int32_t ldap_open(Conversion &c) {
    dir_open_db *db = c.db;
    if (db->lq != nullptr && view(db->directory) == view(db->host)) return 1;
    ldap_close(db);
    std::string servers, dn, password, filterfile, cacert, transport;
    const std::string_view host = view(db->host);
    const bool have_servers = option_text(c.options, host, "LDAP_SERVERS", &servers);
    const bool have_dn = option_text(c.options, host, "DN", &dn);
    const bool have_password = option_text(c.options, host, "PASSWORD", &password);
    if (!option_text(c.options, host, "FILTERFILE", &filterfile)) filterfile = table_file("ldapfilter.conf");
    if (!option_text(c.options, host, "CACERTFILE", &cacert)) cacert = table_file("ldap-cacert.pem");
    const bool udp = option_text(c.options, host, "TRANSPORT", &transport) && same_text_nocase(transport, "UDP");
    db->lq_bind = number_setting(c, "BIND", 1);
    const int32_t sizelimit = number_setting(c, "SIZELIMIT", 50);
    const int32_t tls_mode = number_setting(c, "TLS_MODE", 0);
    db->lq = lquery_init(have_servers ? servers.c_str() : nullptr, db->lq_bind == 0 ? TRUE : FALSE,
                         have_dn ? dn.c_str() : nullptr, have_password ? password.c_str() : nullptr, sizelimit,
                         filterfile.c_str(), udp ? TRUE : FALSE, tls_mode, cacert.c_str(), c.debug > 0 ? TRUE : FALSE,
                         write_trace);
    // The password copy goes as soon as the bind is done.
    for (char &ch : password) ch = '\0';
    if (db->lq == nullptr) {
        if (c.debug > 0) debug_write_line("  lquery_init error.\n");
        return DIR_TEMPORARY_FAILURE;
    }
    lquery_setretryinfo(db->lq, number_setting(c, "CLDAP_TRIES", 0), number_setting(c, "CLDAP_TIMEOUT", 0));
    read_search_settings(c);
    copyvstring(&db->directory, &db->host);
    return 1;
}

int32_t ldap_lookup(Conversion &c) {
    const dir_open_db *db = c.db;
    int32_t count = 0;
    size_t used = 0;
    for (size_t i = 0; i < c.variants.size() && count == 0; ++i) {
        used = i;
        count = search(c, c.variants[i], db->lq_filtertag);
    }
    if (count == -2) return c.ambiguous("Ambiguous; more than one match found");
    if (count < 0) {
        // The connection may be gone: the next conversion opens it afresh.
        if (c.debug > 0) debug_write_line("  lquery_search error.\n");
        ldap_close(c.db);
        c.db->host.length = 0;
        return DIR_TEMPORARY_FAILURE;
    }
    const bool list_tag_differs = view(db->lq_listfiltertag) != view(db->lq_filtertag);
    if (count == 1) {
        char *rdn = nullptr, *mail = nullptr;
        if (lquery_result(db->lq, &rdn, db->lq_trim, db->lq_dest_mail_type_address, &mail, nullptr, nullptr,
                          nullptr, nullptr) != 0)
            return DIR_TEMPORARY_FAILURE;
        const std::string name = take(rdn), address = take(mail);
        if (!address.empty()) {
            set_text(c.result, address, kNameLimit);
            return DIR_CONVERTED;
        }
        set_text(c.reason, "Found " + name + " but no mail address listed");
        return DIR_NOT_CONVERTED;
    }
    if (count >= 2) {
        if (list_tag_differs) count = search(c, c.variants[used], db->lq_listfiltertag);
        if (count < 2) return c.ambiguous("Ambiguous\n");
        add_choice_lines(c);
        return c.ambiguous("Ambiguous, choose one of: \n");
    }
    // Nothing matched.
    if (db->lq_nomatchhost.length > 0) {
        set_text(c.result, c.variants[0] + "@" + std::string(view(db->lq_nomatchhost)));
        return DIR_CONVERTED;
    }
    if (list_tag_differs) {
        // The choices are looked for under the local part without quoting.
        if (search(c, c.plain_local, db->lq_listfiltertag) > 0) {
            add_choice_lines(c);
            set_text(c.reason, "Not found in directory; possible choices are: \n");
            return DIR_NOT_CONVERTED;
        }
    }
    set_text(c.reason, "Not found in directory");
    return DIR_NOT_CONVERTED;
}

}  // namespace vorl::directory
