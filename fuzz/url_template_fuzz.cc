// url_template_fuzz.cc - URL templates and addresses as mm_determine_url
// meets them.
//
// The first input byte picks the level (3 or 5, the caller's template)
// and the subaddress character; the rest is the template, the address,
// the local part and the subaddress, separated by NUL bytes.  Nothing may
// crash or overrun, and the safe forms must hold: a result is one of -2 to
// 1 and a URL only comes with 1; in an "ldap:" URL the address values add
// no "?" (every field stays where the template put it); in a "file:" URL
// they add no "/" unless the template asks for a home directory.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/util/strings.h"

namespace {

void set(vstring *v, std::string_view t) {
    initstring(v, t.data(), static_cast<int32_t>(t.size() > VSTRING_CAPACITY ? VSTRING_CAPACITY : t.size()));
}

bool begins(std::string_view t, std::string_view scheme) {
    if (!t.empty() && t.front() == '"') t.remove_prefix(1);
    if (t.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(t[i])) != scheme[i]) return false;
    return true;
}

size_t count(std::string_view t, char c) {
    size_t n = 0;
    for (char ch : t) n += ch == c;
    return n;
}

mm_master_record *record() {
    static mm_master_record *m = [] {
        auto *r = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        mm_master_table = r;
        return r;
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    mm_master_record *m = record();
    const uint8_t mode = data[0];
    static constexpr char kSeparators[] = {'+', '-', ' ', '\0'};
    m->mailer_configuration.subaddress_char[0] = kSeparators[(mode >> 1) & 3];
    const int32_t level = (mode & 1) ? 5 : 3;
    std::vector<std::string> parts(4);
    size_t k = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && k < 3) ++k;
        else parts[k] += static_cast<char>(data[i]);
    }
    vstring result, xadr, mbox, subaddress;
    set(&result, parts[0]);
    set(&xadr, parts[1]);
    set(&mbox, parts[2]);
    set(&subaddress, parts[3]);
    const std::string tpl(result.body, static_cast<size_t>(result.length));
    const int32_t r = mm_determine_url(nullptr, level, &xadr, &mbox, &subaddress, &result);
    if (r < -2 || r > 1) abort();
    if (result.length < 0 || result.length > VSTRING_CAPACITY) abort();
    if (r != 1 && result.length != 0) abort();
    if (r != 1) return 0;
    const std::string_view url(result.body, static_cast<size_t>(result.length));
    if (begins(tpl, "ldap:") && count(url, '?') != count(tpl, '?')) abort();
    if (begins(tpl, "file:") && tpl.find('~') == std::string::npos && count(url, '/') != count(tpl, '/')) abort();
    return 0;
}
