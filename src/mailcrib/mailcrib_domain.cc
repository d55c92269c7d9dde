// mailcrib_domain.cc - user domains.
//
// With USER_DOMAINS 0 every account lives in the default domain, written
// as the empty domain.  Otherwise a domain is canonical as given ("default"
// in any case is the default domain), and it exists by holding an account
// named "default".  A domain over 64 characters, or one holding "/" or a
// control byte, names no directory and is refused (136), never cut.
//
// Interface (vorl/mailcrib/mailcrib.h): MAILCRIB_domain_lookup_2,
// MAILCRIB_domain_lookup, MAILCRIB_domain_isvalid.  Diagnostics: none.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

namespace {

constexpr std::string_view kDefault = "default";

bool is_default(std::string_view d) {
    if (d.size() != kDefault.size()) return false;
    for (size_t i = 0; i < d.size(); ++i)
        if ((d[i] >= 'A' && d[i] <= 'Z' ? d[i] + 32 : d[i]) != kDefault[i]) return false;
    return true;
}

bool names_no_directory(std::string_view d) {
    return d.size() > MAILCRIB_DOMAIN_MAX ||
           std::any_of(d.begin(), d.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

// Whether the domain holds an account named "default": its profile file
// exists.
bool has_default_account(const char *domain, int32_t dlen) {
    vstring path;
    int32_t dir = 0;
    if (MAILCRIB_user_to_file(domain, dlen, kDefault.data(), static_cast<int32_t>(kDefault.size()), &path, &dir) != 0)
        return false;
    struct stat st{};
    return stat(path.body, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" {

int32_t MAILCRIB_domain_lookup_2(const char *indmn, int32_t indlen, char *outdmn, int32_t *outdlen) {
    if (outdmn == nullptr || outdlen == nullptr) return MAILCRIB_ERR_BADARG;
    const std::string_view in =
        indmn != nullptr && indlen > 0 ? std::string_view(indmn, static_cast<size_t>(indlen)) : std::string_view();
    if (mailcrib_info.use_domains == 0 || in.empty() || is_default(in)) {
        outdmn[0] = '\0';
        *outdlen = 0;
        return MAILCRIB_OK;
    }
    if (names_no_directory(in)) return MAILCRIB_ERR_NOSUCHDOMAIN;
    std::memmove(outdmn, in.data(), in.size());
    outdmn[in.size()] = '\0';
    *outdlen = static_cast<int32_t>(in.size());
    return MAILCRIB_OK;
}

int32_t MAILCRIB_domain_lookup(char *domain, int32_t *dlen) {
    if (dlen == nullptr) return MAILCRIB_ERR_BADARG;
    return MAILCRIB_domain_lookup_2(domain, *dlen, domain, dlen);
}

int32_t MAILCRIB_domain_isvalid(char *domain, int32_t *dlen) {
    if (mailcrib_info.use_domains == 0) return MAILCRIB_ERR_NODOMAINS;
    if (int32_t rc = MAILCRIB_domain_lookup(domain, dlen); rc != 0) return rc;
    return has_default_account(domain, *dlen) ? MAILCRIB_OK : MAILCRIB_ERR_NOSUCHDOMAIN;
}

}  // extern "C"
