// listing_forwarding.cc - the listing of forwarding entries and the
// forwarding keyword of profiles.
//
// Entries live in the forwarding database under the key prefix of their
// domain (none for the default domain) and the user name.  A listing
// searches its own domain's prefix only (keys of the default domain hold
// no 0x01, so those of other domains never match), keeps the entries the
// manager may manage, and collects them under mailcrib_format_mutex
// before any is written, so a slow reader of the output never holds the
// mutex.  Trailing blanks of keys are removed.
//
// Interface (vorl/mailcrib/listing.h): MAILCRIB_format_forwarding,
// MAILCRIB_format_forwarding_d, MAILCRIB_format_forwarding_dd;
// listing_forward_lookup (mailcrib/listing_expand.h).  Diagnostics: none.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mailcrib/listing_expand.h"
#include "mailcrib/userdb_internal.h"
#include "vorl/api/database.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/status.h"

using vorl::mailcrib::HeldMutex;

namespace {

constexpr int kForwardDb = 13;
constexpr int32_t kUserMax = 32;

struct Prefix {
    char text[66];
    int32_t len;
};

Prefix prefix_of(const char *domain, int32_t dlen) {
    Prefix p{};
    p.len = domain != nullptr && dlen > 0 ? dlen : 0;
    init_forward_entry(domain, &p.len, p.text);
    return p;
}

// An entry found under the prefix, as shown: the user and the address.
bool take(const Prefix &p, const char *key, int klen, const char *value, int vlen, format_forward_s *out) {
    if (klen < p.len || memcmp(key, p.text, static_cast<size_t>(p.len)) != 0) return false;
    const char *user = key + p.len;
    int32_t ulen = klen - p.len;
    if (p.len == 0 && memchr(user, 0x01, static_cast<size_t>(ulen)) != nullptr) return false;
    while (ulen > 0 && user[ulen - 1] == ' ') --ulen;
    *out = format_forward_s{};
    out->klen = ulen > 84 ? 84 : ulen;
    memcpy(out->key, user, static_cast<size_t>(out->klen));
    out->alen = vlen > 256 ? 256 : (vlen < 0 ? 0 : vlen);
    memcpy(out->addr, value, static_cast<size_t>(out->alen));
    return true;
}

std::vector<format_forward_s> collect(const Prefix &p, const char *user, int32_t ulen, bool wild) {
    std::vector<format_forward_s> found;
    char key[81], value[253];
    std::string k(p.text, static_cast<size_t>(p.len));
    k.append(user, static_cast<size_t>(ulen));
    if (k.size() >= sizeof key) return found;
    HeldMutex hold(&mailcrib_format_mutex);
    memcpy(key, k.data(), k.size());
    int klen = static_cast<int>(k.size()), vlen = 0;
    const int first = !wild ? 1 : (k.empty() ? 5 : 3);
    int32_t status = VORLdatabaseGetEntry(kForwardDb, first, key, &klen, value, &vlen, nullptr);
    while (status == VORL__OK || status == VORL__STRTRU) {
        if (wild && (klen < static_cast<int>(k.size()) || memcmp(key, k.data(), k.size()) != 0)) break;
        format_forward_s f;
        if (take(p, wild ? key : k.data(), wild ? klen : static_cast<int>(k.size()), value, vlen, &f))
            found.push_back(f);
        if (!wild) break;
        // The next key under the same root; an empty root walks the whole
        // database.
        memcpy(key, k.data(), k.size());
        klen = static_cast<int>(k.size());
        status = VORLdatabaseGetEntry(kForwardDb, k.empty() ? 6 : 4, key, &klen, value, &vlen, nullptr);
    }
    VORLdatabaseClose(kForwardDb);
    return found;
}

}  // namespace

bool listing_forward_lookup(const listing_state &s, const char *user, int32_t ulen, std::string *address) {
    const std::vector<format_forward_s> f = collect(prefix_of(s.domain, s.dlen), user, ulen, false);
    if (f.empty()) return false;
    address->assign(f[0].addr, static_cast<size_t>(f[0].alen));
    return true;
}

int32_t MAILCRIB_format_forwarding_dd(MAILCRIB_format_element *e, MAILCRIB_user_context *mgr_ctx,
                                      const char *domain, int32_t dlen, const char *user, int32_t ulen, int32_t wild,
                                      void *ctx, MAILCRIB_format_output_t write_output) {
    if (write_output == nullptr) return MAILCRIB_ERR_BADARG;
    if (e == nullptr || user == nullptr) return 0;
    if (ulen > kUserMax) return MAILCRIB_ERR_TOOLONG;
    if (ulen < 0) ulen = 0;
    listing_state s = listing_start(ctx, write_output, domain, dlen);
    std::vector<format_forward_s> all = collect(prefix_of(domain, s.dlen), user, ulen, wild != 0);
    std::vector<format_forward_s> shown;
    for (const format_forward_s &f : all)
        if (mgr_ctx == nullptr || MAILCRIB_group_user_ismember(mgr_ctx, s.domain, s.dlen, f.key, f.klen) == 0)
            shown.push_back(f);
    if (shown.empty()) {
        s.none = true;
        return listing_pass(s, e);
    }
    for (size_t i = 0; i < shown.size(); ++i) {
        s.bits = (i == 0 ? 1 : 0) | (i + 1 == shown.size() ? 2 : 0);
        s.slot[kSlotForward] = &shown[i];
        const int32_t status = listing_pass(s, e);
        if (status != 0) return status;
        ++s.pass;
    }
    return 0;
}

int32_t MAILCRIB_format_forwarding_d(MAILCRIB_format_element *e, const char *domain, int32_t dlen, const char *user,
                                     int32_t ulen, int32_t wild, void *ctx, MAILCRIB_format_output_t write_output) {
    return MAILCRIB_format_forwarding_dd(e, nullptr, domain, dlen, user, ulen, wild, ctx, write_output);
}

int32_t MAILCRIB_format_forwarding(MAILCRIB_format_element *e, const char *user, int32_t ulen, int32_t wild,
                                   void *ctx, MAILCRIB_format_output_t write_output) {
    return MAILCRIB_format_forwarding_dd(e, nullptr, nullptr, 0, user, ulen, wild, ctx, write_output);
}
