// sasl_ldap_fuzz.cc - the LDAP password source's CRAM-MD5 answer splitter
// and its search filter builder, on random input.
//
// The first byte chooses.  Even: the rest is a CRAM-MD5 answer, as it
// stands or (a first byte of 2 modulo 4) built to a length of 33 to 288
// from the next two bytes; it is taken apart only when it is 34 to 287
// bytes with a blank before its last 32, and a name that is valid UTF-8
// without CR, LF or NUL; the name and the digest are then the answer's own
// bytes.  Odd: the rest is a user name
// (any bytes, NUL among them), the second byte choosing the attribute
// (uid or mail); the filter built is "(attribute=value)", at most 511
// characters, with every "*", "(", ")", "\" and NUL of the name escaped,
// so that its only parentheses are the outer pair and unescaping it gives
// the name back; a name whose filter would be longer is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_pieces.h"
#include "sasl/sasl_internal.h"
#include "sasl/sasl_ldap.h"
#include "vorl/sasl/sasl.h"

namespace {

using vorl::fuzz::check;

bool special(char c) { return c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name's text without line breaks, NULs or invalid UTF-8.
bool sound_name(std::string_view name) {
    return !name.empty() && name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
           sasl_utils.utf8verify(name.data(), static_cast<unsigned>(name.size())) == SASL_OK;
}

void split(const char *in, size_t size) {
    std::string_view name, digest;
    const int r = sasl_ldap::split_cram_answer(&sasl_utils, in, static_cast<unsigned>(size), &name, &digest);
    const bool shaped = size >= 34 && size <= 287 && in[size - 33] == ' ';
    const bool whole = shaped && sound_name(std::string_view(in, size - 33));
    check(r == (whole ? SASL_OK : SASL_BADPROT));
    if (r != SASL_OK) return;
    check(name.data() == in && name.size() == size - 33);
    check(digest.data() == in + size - 32 && digest.size() == 32);
}

void filter(std::string_view name, bool mail) {
    sasl_ldap::ldapglob g{};
    g.attribute = mail ? "mail" : nullptr;
    const std::string head = mail ? "(mail=" : "(uid=";
    size_t escaped = head.size() + 1;
    for (const char c : name) escaped += special(c) ? 3 : 1;
    std::string f;
    const bool built = sasl_ldap::user_filter(&g, name, &f);
    check(built == (escaped < 512));
    if (!built) return;
    check(f.size() == escaped && f.size() <= 511);
    check(f.compare(0, head.size(), head) == 0 && f.back() == ')');
    std::string back;
    for (size_t i = head.size(); i + 1 < f.size(); ++i) {
        const char c = f[i];
        check(c != '(' && c != ')' && c != '*' && c != '\0');
        if (c != '\\') {
            back += c;
            continue;
        }
        check(i + 3 < f.size());
        const int hi = hex_value(f[i + 1]), lo = hex_value(f[i + 2]);
        check(hi >= 0 && lo >= 0);
        back += static_cast<char>(hi * 16 + lo);
        check(special(back.back()));
        i += 2;
    }
    check(back == name);
}

// An answer of a chosen shape: a name of length (0 to 255) and separator
// chosen by the first two bytes, its bytes the rest of the input repeated,
// then 32 digits.
std::string shaped_answer(const uint8_t *data, size_t size) {
    const size_t length = data[0];
    const std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string answer;
    for (size_t i = 0; i < length; ++i) answer += rest.empty() ? 'u' : rest[i % rest.size()];
    answer += (data[1] & 3) != 0 ? ' ' : static_cast<char>(data[1] >> 2);
    return answer + "0123456789abcdef0123456789abcdef";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *in = reinterpret_cast<const char *>(data) + 1;
    if ((data[0] & 3) == 2 && size >= 3) {
        const std::string answer = shaped_answer(data + 1, size - 1);
        split(answer.data(), answer.size());
    } else if ((data[0] & 1) == 0) {
        split(in, size - 1);
    } else if (size >= 2) {
        filter(std::string_view(in + 1, size - 2), (data[1] & 1) != 0);
    }
    return 0;
}
