// ph_lookup_connect.cc - connecting a CCSO directory to a server of its
// list, with fall-over and wrap-around, and learning the mail field.
//
// Interface (ccso/ph_lookup_internal.h): ph_server_connect.  The list is
// QI_SERVERS: entries separated by bars, each a host name or dotted
// address with an optional "+port" (105 without); blanks before an entry
// are skipped and an empty entry is passed over.  ph_pos is the 1-based
// position of the next entry to read.  A negative ph_pos (set by a lookup
// that lost its connection) continues after the server that failed and,
// when the end of the list is reached, starts once more from its head.
//
// With SITEINFO the server names its mail field: the e-mail, department,
// name or public e-mail field by that name, anything else the alias type
// (the named field is parsed as the alias field and asked for in queries,
// its value followed by "@" and the mail domain).  A server that names no
// mail field (or refuses siteinfo) counts as NOEMAIL and the next server
// is tried.  Without SITEINFO the type is e-mail when the e-mail and public
// e-mail field names are equal, else public e-mail, and there is no mail
// domain.
//
// Diagnostics: with ph_debug, "connecting to qi server %s port %d" and the
// status of each failed server through ph_error.  Failures: SERVERS_ERROR
// for a port that is no number, else the last server's failure
// (SERVERDOWN when none was tried).
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "ccso/ph_lookup_internal.h"
#include "vorl/util/debug.h"

namespace vorl::ccso {
namespace {

// Copies a field name with its length into a context slot.
void set_field(char *slot, int32_t *len, std::string_view v) {
    size_t n = std::min<size_t>(v.size(), PH_FIELD_NAME_MAX);
    memcpy(slot, v.data(), n);
    slot[n] = '\0';
    *len = static_cast<int32_t>(n);
}

std::string_view view(const vstring &s) { return std::string_view(s.body, static_cast<size_t>(s.length)); }

// Decides the mail field type of a fresh connection; SUCCES or NOEMAIL
// (or the exchange's failure).
int32_t learn_mail_field(PH_info_record *ph) {
    PH_context *qi = ph->ph_context;
    PH_options_record *o = &ph->ph_options;
    if (!o->siteinfo) {
        bool same = o->email_field_name.length == o->pub_email_field_name.length &&
                    strncasecmp(o->email_field_name.body, o->pub_email_field_name.body,
                                static_cast<size_t>(o->email_field_name.length)) == 0;
        ph->ph_mailfieldtyp = same ? ph_email_field : ph_pub_email_field;
        set_field(qi->ph_mailfield, &qi->ph_mailfieldlen,
                  view(same ? o->email_field_name : o->pub_email_field_name));
        qi->ph_maildomain[0] = '\0';
        qi->ph_maildomainlen = 0;
        ph_build_return_field(o, {});
        return PH_SUCCES;
    }
    int32_t st = ph_siteinfo(qi);
    if (!PH_STATUS_IS_SUCCESS(st)) return st;
    std::string_view mf(qi->ph_mailfield, static_cast<size_t>(std::max(qi->ph_mailfieldlen, 0)));
    if (mf.empty()) return PH_NOEMAIL;
    struct {
        const vstring *name;
        PH_mailfield_type type;
    } const kinds[] = {{&o->email_field_name, ph_email_field},
                       {&o->dept_field_name, ph_dept_field},
                       {&o->name_field_name, ph_name_field},
                       {&o->pub_email_field_name, ph_pub_email_field}};
    for (const auto &k : kinds) {
        if (view(*k.name) == mf) {
            ph->ph_mailfieldtyp = k.type;
            ph_build_return_field(o, {});
            return PH_SUCCES;
        }
    }
    // Another field: it is read as the alias field and asked for.
    ph->ph_mailfieldtyp = ph_alias_field;
    set_field(qi->ph_alias, &qi->ph_aliaslen, mf);
    ph_build_return_field(o, mf);
    return PH_SUCCES;
}

// Takes the entry at *pos (1-based) of list: host and port; false at the
// end of the list.  *bad is set for a port that is no number.
bool next_entry(std::string_view list, int32_t *pos, std::string_view *host, int32_t *port,
                bool *bad) {
    *bad = false;
    while (*pos >= 1 && static_cast<size_t>(*pos) <= list.size()) {
        size_t at = static_cast<size_t>(*pos - 1);
        while (at < list.size() && (list[at] == ' ' || list[at] == '\t')) at++;
        size_t bar = list.find('|', at);
        size_t end = bar == std::string_view::npos ? list.size() : bar;
        *pos = static_cast<int32_t>(end + 2);
        std::string_view entry = list.substr(at, end - at);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry.empty()) continue;
        size_t plus = entry.find('+');
        *host = entry.substr(0, plus);
        *port = PH_DEFAULT_PORT;
        if (plus != std::string_view::npos) {
            std::string_view p = entry.substr(plus + 1);
            int32_t v = 0;
            if (p.empty() || p.size() > 5) *bad = true;
            for (char c : p) {
                if (c < '0' || c > '9') {
                    *bad = true;
                    break;
                }
                v = v * 10 + (c - '0');
            }
            if (*bad || v == 0 || v > 65535) {
                *bad = true;
                return true;
            }
            *port = v;
        }
        if (host->empty()) continue;
        return true;
    }
    return false;
}

}  // namespace

int32_t ph_server_connect(PH_info_record *ph) {
    PH_options_record *o = &ph->ph_options;
    bool wrap = false;
    if (ph->ph_pos < 0) {
        ph->ph_pos = -ph->ph_pos;
        wrap = true;
    }
    if (ph->ph_pos == 0) ph->ph_pos = 1;
    int32_t status = PH_SERVERDOWN;
    std::string_view list(o->servers.body, static_cast<size_t>(o->servers.length));
    for (;;) {
        std::string_view host;
        int32_t port = 0;
        bool bad = false;
        if (!next_entry(list, &ph->ph_pos, &host, &port, &bad)) {
            if (wrap) {
                wrap = false;
                ph->ph_pos = 1;
                continue;
            }
            break;
        }
        if (bad) {
            status = PH_SERVERS_ERROR;
            break;
        }
        char hostz[VSTRING_CAPACITY + 2];
        size_t n = std::min<size_t>(host.size(), VSTRING_CAPACITY);
        memcpy(hostz, host.data(), n);
        hostz[n] = '\0';
        if (ph->ph_debug) debug_write_line("connecting to qi server %s port %d\n", hostz, port);
        int32_t st = 0;
        PH_context *qi = ph_open(hostz, port, o->timeout, "alias", 5, o->name_field_name.body,
                                 o->name_field_name.length, o->dept_field_name.body,
                                 o->dept_field_name.length, o->email_field_name.body,
                                 o->email_field_name.length, o->pub_email_field_name.body,
                                 o->pub_email_field_name.length, &st, o->osu);
        if (qi == nullptr) {
            status = st;
            if (ph->ph_debug) ph_error("  ph_open", st);
            if (st == PH_VMERROR) break;
            continue;
        }
        ph->ph_context = qi;
        st = learn_mail_field(ph);
        if (!PH_STATUS_IS_SUCCESS(st)) {
            status = st;
            if (ph->ph_debug) ph_error("  ph_siteinfo", st);
            if (st == PH_NOEMAIL)
                ph_quit(qi);
            else
                ph_close(qi);
            ph->ph_context = nullptr;
            continue;
        }
        memcpy(ph->ph_server, hostz, n + 1);
        ph->ph_port = port;
        return PH_SUCCES;
    }
    ph->ph_server[0] = '\0';
    ph->ph_port = PH_DEFAULT_PORT;
    return status;
}

}  // namespace vorl::ccso
