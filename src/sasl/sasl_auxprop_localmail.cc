// sasl_auxprop_localmail.cc - the "localmail" auxiliary-property plug-in:
// the user's local mail address, built from the login name and a mail
// domain (the one given, the ruleset's MAIL_DOMAIN, or the official local
// host name).  The SMTP server may force that address as the sender of the
// user's messages, so an address is only stored when it stands for the
// login name whole: never one with bytes of the name dropped, nor one cut
// short by its buffer.
//
// Interface (sasl_auxprop.h): localmail_auxprop_init,
// sasl_auxprop_localmail, create_mailaddr, mailaddr_keeps_all.
// Diagnostics: none; an address that cannot be made leaves the property
// unset.
#include <array>
#include <cstring>
#include <string_view>

#include "sasl/sasl_auxprop.h"
#include "vorl/api/information.h"
#include "vorl/status.h"

namespace {

// Character classes of a local part's bytes.
enum : unsigned char {
    kCopied = 0,  // atext and the dot
    kQuoted = 1,  // copied, the local part quoted
    kEscaped = 2, // copied after a backslash, the local part quoted
    kDropped = 4, // control and 8-bit bytes
};

constexpr std::array<unsigned char, 256> make_chartable() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++) t[c] = (c < 0x20 || c > 0x7e) ? kDropped : kCopied;
    for (unsigned char c : std::string_view(" (),:;<>@[]")) t[c] = kQuoted;
    t['"'] = kEscaped;
    t['\\'] = kEscaped;
    return t;
}

constexpr std::array<unsigned char, 256> mailaddr_chartable = make_chartable();

unsigned char class_of(char c) { return mailaddr_chartable[static_cast<unsigned char>(c)]; }

// Over the bytes that are kept: quoting is needed for a class 1 or 2
// character, a dot first, last or after another dot, or no character at
// all (an empty local part is only valid quoted).
bool needs_quotes(std::string_view local) {
    char prev = '\0';
    bool any = false;
    for (char c : local) {
        const unsigned char cls = class_of(c);
        if (cls == kDropped) continue;
        if (cls != kCopied || (c == '.' && (!any || prev == '.'))) return true;
        prev = c;
        any = true;
    }
    return !any || prev == '.';
}

// Writes pieces in order while they fit whole; counts what the whole
// output needs.
struct Output {
    char *out;
    long room;
    long written = 0;
    long need = 0;
    bool cut = false;

    void put(const char *piece, long n) {
        need += n;
        if (cut || written + n > room) {
            cut = true;
            return;
        }
        std::memcpy(out + written, piece, static_cast<size_t>(n));
        written += n;
    }
};

std::string_view counted(const char *text, long len) {
    if (!text) return {};
    return len > 0 ? std::string_view(text, static_cast<size_t>(len)) : std::string_view(text);
}

// A value the caller counted, cut at a NUL inside it.
std::string_view up_to_nul(const char *text, unsigned len) {
    if (!text) return {};
    return len ? std::string_view(text, strnlen(text, len)) : std::string_view(text);
}

constexpr unsigned kAddrRoom = 512;
constexpr int kHostMax = 255;

// The domain of the address when the caller gave none: MAIL_DOMAIN of the
// connection's ruleset, else the official local host name (into host).
std::string_view default_domain(const sasl_utils_t *utils, char (&host)[kHostMax + 1]) {
    if (utils && utils->getopt) {
        const char *value = nullptr;
        unsigned len = 0;
        if (utils->getopt(utils->getopt_context, nullptr, "MAIL_DOMAIN", &value, &len) == SASL_OK) {
            std::string_view v = up_to_nul(value, len);
            if (!v.empty()) return v;
        }
    }
    int len = kHostMax;
    if (VORLgetHostName(host, &len) != VORL__OK || len <= 0) return {};
    return std::string_view(host, static_cast<size_t>(len));
}

sasl_auxprop_t *find_entry(sasl_auxprop_t *list, uint32_t id) {
    for (; list && list->id; list++)
        if (list->id == id) return list;
    return nullptr;
}

void localmail_lookup(void *, sasl_server_params_t *sparams, unsigned flags, const char *user, unsigned ulen,
                      const char *, unsigned) {
    sasl_auxprop_localmail(sparams, flags, user, ulen, nullptr, 0);
}

sasl_auxprop_plug_t localmail_plug{0, 0, nullptr, nullptr, localmail_lookup, nullptr, nullptr};

} // namespace

bool mailaddr_keeps_all(const char *local, int llen) {
    for (char c : counted(local, llen))
        if (class_of(c) == kDropped) return false;
    return true;
}

int create_mailaddr(char *out, int size, int *outlen, const char *local, int llen, const char *domain, int dlen) {
    const std::string_view lp = counted(local, llen), dom = counted(domain, dlen);
    Output o{out, out && size > 0 ? size - 1L : -1L};
    const bool quote = needs_quotes(lp);
    if (quote) o.put("\"", 1);
    for (char c : lp) {
        const unsigned char cls = class_of(c);
        if (cls == kDropped) continue;
        const char pair[2] = {'\\', c};
        if (cls == kEscaped) o.put(pair, 2);
        else o.put(&c, 1);
    }
    if (quote) o.put("\"", 1);
    o.put("@", 1);
    for (char c : dom) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        o.put(&lower, 1);
    }
    if (o.room >= 0) out[o.written] = '\0';
    if (outlen) *outlen = static_cast<int>(o.written);
    return o.cut ? static_cast<int>(o.need) : 0;
}

void sasl_auxprop_localmail(sasl_server_params_t *sparams, unsigned flags, const char *user, unsigned ulen,
                            const char *domain, unsigned dlen) {
    if (!sparams || !user) return;
    sasl_auxprop_t *entry = find_entry(sparams->proplist, SASL_AUX_MAILADDR);
    if (!entry || (entry->data && !(flags & SASL_AUX_OVERRIDE))) return;
    if (!ulen) ulen = static_cast<unsigned>(std::strlen(user));
    // A name longer than the buffer cannot fit, and one with a byte the
    // address drops would name another user.
    if (!ulen || ulen >= kAddrRoom || !mailaddr_keeps_all(user, static_cast<int>(ulen))) return;
    char host[kHostMax + 1];
    std::string_view dom = up_to_nul(domain, dlen);
    if (dom.empty()) dom = default_domain(sparams->utils, host);
    if (dom.empty() || dom.size() >= kAddrRoom) return;
    char addr[kAddrRoom];
    int n = 0;
    if (create_mailaddr(addr, sizeof addr, &n, user, static_cast<int>(ulen), dom.data(), static_cast<int>(dom.size())))
        return;
    auxprop_set_text(sparams->utils, entry, addr, static_cast<unsigned>(n));
}

int localmail_auxprop_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                           sasl_auxprop_plug_t **plug) {
    if (max_version <= 0) return SASL_BADVERS;
    *out_version = 1;
    *plug = &localmail_plug;
    return SASL_OK;
}
