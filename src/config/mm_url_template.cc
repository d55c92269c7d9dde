// mm_url_template.cc - URLs built from a channel's templates, the default
// LDAP server, and store URLs turned into file URLs.
//
// mm_determine_url expands the filter, destination filter, source filter
// or fileinto template of a channel (or one the caller gives) for an
// address: "$A" the address, "$D" its domain, "$nH" label n of the domain,
// "$L" the local part, "$U" the user (the local part without a leading
// "`", "~" or "_", cut at the subaddress character), "$S" the subaddress
// ("$1S" may be empty), "$~" the local user's home directory, "$$" a
// dollar.  At levels 0 to 3 a template that names no known scheme is a
// plain text and is returned as it is.
//
// Values from the address are made safe for where they land:
//   - in an "ldap:" template each value is escaped for the URL part it
//     falls in, counted by the "?" before it: the DN (RFC 4514 escapes),
//     the filter (RFC 4515 escapes), then percent-encoded (RFC 4516), so a
//     value can neither widen a filter nor shift the URL's fields;
//   - in a "file:" template a value holding "/" or a NUL, or beginning with
//     ".", makes the result -1, so an address never walks the file tree
//     ("$~" is a path by nature and is exempt);
//   - a URL that would pass 252 characters gives -1, never a cut URL.
// A result other than 1 leaves url_result empty.
//
// mmc_translate_url gives an "ldap:///" URL the configured server; a
// result past 252 characters gives -2 and leaves the URL alone.
// mm_fixup_url maps "mailcrib:user" to "file:" + the user's profile file +
// ".filter" through the store's naming routines, started once per process
// under mm_url_mutex.
//
// Interface (vorl/config/url.h): mm_determine_url, mmc_translate_url,
// mm_fixup_url.  Diagnostics: none.
#include <algorithm>
#include <cctype>
#include <string>

#include "config/url_home.h"
#include "config/template_lookups.h"
#include "config/url_internal.h"
#include "vorl/address/parse.h"
#include "vorl/config/pool.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/os/mutex.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr std::string_view kSchemes[] = {"ldap:", "file:", "ssr:", "ssrd:", "mailto:", "mailcrib:"};
constexpr std::string_view kStore = "mailcrib:";

std::string_view after_quote(std::string_view t) { return !t.empty() && t.front() == '"' ? t.substr(1) : t; }

bool names_scheme(std::string_view t) {
    t = after_quote(t);
    return std::any_of(std::begin(kSchemes), std::end(kSchemes),
                       [&](std::string_view s) { return starts_with_nocase(t, s); });
}

// ---- escaping for LDAP URLs ----

bool unreserved(unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~'; }

void hex_escape(std::string &out, char lead, unsigned char ch) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += lead;
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
}

// RFC 4514: the characters special in a DN attribute value.
std::string dn_escaped(std::string_view v) {
    std::string out;
    for (unsigned char ch : v) {
        if (ch == '\0') hex_escape(out, '\\', ch);
        else if (std::string_view("\"+,;<>\\#= ").find(static_cast<char>(ch)) != std::string_view::npos)
            out += '\\', out += static_cast<char>(ch);
        else out += static_cast<char>(ch);
    }
    return out;
}

// RFC 4515: the characters special in a filter's assertion value.
std::string filter_escaped(std::string_view v) {
    std::string out;
    for (unsigned char ch : v) {
        if (ch == '\0' || ch == '*' || ch == '(' || ch == ')' || ch == '\\') hex_escape(out, '\\', ch);
        else out += static_cast<char>(ch);
    }
    return out;
}

// RFC 4516: every character but the unreserved ones percent-encoded.
void append_percent_encoded(std::string &out, std::string_view v) {
    for (unsigned char ch : v) {
        if (unreserved(ch)) out += static_cast<char>(ch);
        else hex_escape(out, '%', ch);
    }
}

// The URL part at the end of out: 0 the DN, 3 the filter.
void append_ldap_value(std::string &out, std::string_view v) {
    const auto part = std::count(out.begin(), out.end(), '?');
    if (part == 0) append_percent_encoded(out, dn_escaped(v));
    else if (part == 3) append_percent_encoded(out, filter_escaped(v));
    else append_percent_encoded(out, v);
}

}  // namespace

void append_url_substitution(std::string &url, std::string_view value) {
    if (starts_with_nocase(after_quote(url), "ldap:")) append_ldap_value(url, value);
    else append_percent_encoded(url, value);
}

namespace {

// ---- expansion ----

enum class Kind { plain, ldap, file };

struct Expansion {
    Kind kind;
    const vstring *xadr;
    vstring *mbox;
    const vstring *subaddress;
    std::string out;
    int32_t result = 1;
};

std::string_view address(const Expansion &e) { return e.xadr != nullptr ? text(*e.xadr) : std::string_view(); }

std::string_view domain(const Expansion &e) {
    const std::string_view a = address(e);
    const size_t at = a.rfind('@');
    return at == std::string_view::npos ? std::string_view() : a.substr(at + 1);
}

// An address value into the URL, made safe for the template's kind.
void value(Expansion &e, std::string_view v) {
    if (e.kind == Kind::file &&
        (v.find('/') != std::string_view::npos || v.find('\0') != std::string_view::npos || (!v.empty() && v[0] == '.'))) {
        e.result = -1;
        return;
    }
    if (e.kind == Kind::ldap) append_ldap_value(e.out, v);
    else e.out.append(v);
}

// The local part, parsed out of the address unless the caller gave it.
bool local_part(Expansion &e) {
    if (e.mbox->length > 0) return true;
    bigvstring a;
    biginitstring(&a, address(e).data(), static_cast<int32_t>(address(e).size()));
    ap_address_list *list = a.length > 0 ? ap_parse(&a, nullptr) : nullptr;
    const ap_mailbox *mb = list != nullptr ? ap_addr_list_ref_to_mbox_first(list) : nullptr;
    if (mb != nullptr) ap_mailbox_ref_to_vstring(e.mbox, mb, FALSE, AP_PART_LOCAL);
    ap_dispose_address_list(list);
    return mb != nullptr;
}

char subaddress_char() {
    const char c = mm_master_table != nullptr ? mm_master_table->mailer_configuration.subaddress_char[0] : '\0';
    return c == ' ' ? '\0' : c;
}

std::string_view user(const Expansion &e) {
    std::string_view u = text(*e.mbox);
    if (!u.empty() && (u[0] == '`' || u[0] == '~' || u[0] == '_')) u.remove_prefix(1);
    const char sep = subaddress_char();
    if (sep != '\0') u = u.substr(0, u.find(sep));
    return u;
}

void home(Expansion &e) {
    vstring dir;
    const int32_t user_case = mm_master_table != nullptr ? mm_master_table->mailer_configuration.user_case : 0;
    if (!url_home_directory(e.mbox, user_case, subaddress_char(), &dir)) e.result = 0;
    else e.out.append(text(dir));
}

void sequence(Expansion &e, char letter, bool has_arg, int32_t n) {
    switch (std::tolower(static_cast<unsigned char>(letter))) {
    case 'a': return value(e, address(e));
    case 'd': return value(e, domain(e));
    case 'h': {
        vstring d, label;
        set_text(&d, domain(e));
        label.length = 0;
        (void)catelement(&label, n, '.', &d);
        return value(e, text(label));
    }
    case 'l': case 'u': case '~':
        if (!local_part(e)) {
            e.result = -1;
            return;
        }
        if (letter == '~') return home(e);
        return value(e, std::tolower(static_cast<unsigned char>(letter)) == 'l' ? text(*e.mbox) : user(e));
    case 's':
        if ((e.subaddress == nullptr || e.subaddress->length <= 0) && !(has_arg && n == 1)) {
            e.result = -1;
            return;
        }
        return value(e, e.subaddress != nullptr ? text(*e.subaddress) : std::string_view());
    default: e.out += letter; return;
    }
}

// Expands t into e.out; e.result says how it went.
void expand(Expansion &e, std::string_view t) {
    for (size_t i = 0; i < t.size() && e.result == 1; ++i) {
        if (t[i] != '$') {
            e.out += t[i];
            continue;
        }
        bool has_arg = false;
        int32_t n = 0;
        while (i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
            has_arg = true;
            n = std::min<int32_t>(n * 10 + (t[++i] - '0'), 1000000);
        }
        if (i + 1 < t.size()) sequence(e, t[++i], has_arg, n);
    }
}

// The template of the level: a pool item of the channel, or the caller's
// text.  False when the level needs a channel and there is none.
bool template_of(const mm_channel *channel, int32_t level, const vstring *given, vstring *tpl) {
    tpl->length = 0;
    tpl->body[0] = '\0';
    if (level == 3 || level == 5) return set_text(tpl, text(*given)), true;
    const int32_t item = level == 0   ? (channel ? channel->sieve : 0)
                         : level == 1 ? (channel ? channel->destinationsieve : 0)
                         : level == 2 ? (channel ? channel->sourcesieve : 0)
                         : level == 4 ? (channel ? channel->fileinto : 0)
                                      : -1;
    if (item < 0) return true;
    if (channel == nullptr) return false;
    mm_get_pool_string(tpl, item);
    return true;
}

bool store_naming_ready() {
    os_lock_mutex(&mm_url_mutex);
    if (!mm_mailcrib_naming_init && MAILCRIB_naming_init(nullptr, TRUE, FALSE) == 0) mm_mailcrib_naming_init = TRUE;
    const bool ready = mm_mailcrib_naming_init != FALSE;
    os_unlock_mutex(&mm_url_mutex);
    return ready;
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

int32_t mmc_translate_url(struct mm_context *, vstring *url) {
    const mm_master_record *m = mm_master_table;
    if (url == nullptr || m == nullptr) return 1;
    const std::string_view u = text(*url);
    const bool quoted = !u.empty() && u.front() == '"';
    if (!starts_with_nocase(after_quote(u), "ldap:///")) return 1;
    std::string out = quoted ? "\"ldap://" : "ldap://";
    out += ldap_host_text(m);
    if (m->ldap_port_default > 0) {
        out += ':';
        out += std::to_string(m->ldap_port_default);
    }
    out += '/';
    out += u.substr(quoted ? 9 : 8);
    return set_text(url, out) ? 1 : -2;
}

int32_t mm_fixup_url(vstring *url, const mm_channel *) {
    if (url == nullptr || !starts_with_nocase(text(*url), kStore)) return 1;
    if (!store_naming_ready()) return -1;
    const std::string_view name = text(*url).substr(kStore.size());
    vstring path;
    path.length = 0;
    int32_t dir_length = 0;
    if (MAILCRIB_user_to_file("", 0, name.data(), static_cast<int32_t>(name.size()), &path, &dir_length) != 0)
        return 0;
    return set_text(url, "file:" + std::string(text(path)) + ".filter") ? 1 : 0;
}

int32_t mm_determine_url(const mm_channel *channel, int32_t channel_level, const vstring *xadr, vstring *mbox,
                         const vstring *subaddress, vstring *url_result) {
    if (url_result == nullptr) return 0;
    vstring tpl;
    const bool have = template_of(channel, channel_level, url_result, &tpl);
    url_result->length = 0;
    url_result->body[0] = '\0';
    if (!have || tpl.length <= 0) return 0;
    const std::string_view t = text(tpl);
    if (channel_level <= 3 && !names_scheme(t)) return set_text(url_result, t), 1;

    vstring own_mbox;
    own_mbox.length = 0;
    const std::string_view body = after_quote(t);
    const Kind kind = starts_with_nocase(body, "ldap:")   ? Kind::ldap
                      : starts_with_nocase(body, "file:") ? Kind::file
                                                          : Kind::plain;
    Expansion e{kind, xadr, mbox != nullptr ? mbox : &own_mbox, subaddress, {}};
    expand(e, t);
    if (e.result == 1 && !set_text(url_result, e.out)) e.result = -1;
    if (e.result != 1) return e.result;
    const int32_t fixed = mm_fixup_url(url_result, channel);
    if (fixed == -1 || (fixed == 0 && channel_level != 0)) {
        url_result->length = 0;
        url_result->body[0] = '\0';
        return -2;
    }
    return 1;
}
