// mailcrib_naming_fuzz.cc - random names through the store's naming.
//
// The first byte picks what the rest of the input is: a user name mapped
// in each of the three styles (no crash; a path of at most 252
// characters whose directory part lies inside it; the path maps back to
// the fixed-up name), a profile file name mapped back to a user (what
// comes out fits the buffer and, mapped again, gives a path), a message
// file name, a path normalised (never longer, no "//", no "." or ".."
// segment left, and normalising again changes nothing), or a duration
// option's text (the value of the number and unit, or nothing).
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "mailcrib/mailcrib_init.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

namespace {

std::string root() {
    char path[VSTRING_CAPACITY + 1];
    MAILCRIB_get_profile_path(path, 0);
    return path;
}

void check_user(std::string_view name) {
    const std::string base = root();
    for (int32_t style = 1; style <= 3; ++style) {
        if (MAILCRIB__set_username_style(style) != 0) abort();
        vstring path;
        int32_t dir = -1;
        const int32_t rc = MAILCRIB_user_to_file("", 0, name.data(), static_cast<int32_t>(name.size()), &path, &dir);
        if (path.length < 0 || path.length > 252 || path.body[path.length] != '\0') abort();
        if (rc != 0) {
            if (rc != 50 && rc != 88) abort();
            continue;
        }
        if (dir < 0 || dir > path.length || path.body[dir - 1] != '/') abort();
        char fixed[64], user[MAILCRIB_USER_MAX + 1], domain[MAILCRIB_DOMAIN_MAX + 1];
        int32_t flen = 64, ulen = MAILCRIB_USER_MAX + 1, dlen = -1;
        boolean ext = FALSE;
        if (MAILCRIB_user_fixup(name.data(), static_cast<int32_t>(name.size()), fixed, &flen) != 0) abort();
        if (MAILCRIB_file_to_user(path.body, path.length, domain, &dlen, user, &ulen, &ext, base.data(),
                                  static_cast<int32_t>(base.size())) != 0)
            abort();
        if (ulen != flen || std::memcmp(user, fixed, static_cast<size_t>(flen)) != 0 || dlen != 0) abort();
    }
}

void check_file(std::string_view name, uint8_t selector) {
    MAILCRIB__set_username_style(1 + selector % 3);
    const std::string file = "/p/default/a/b/c/" + std::string(name);
    char user[MAILCRIB_USER_MAX + 1], domain[MAILCRIB_DOMAIN_MAX + 1];
    int32_t ulen = MAILCRIB_USER_MAX + 1, dlen = -1;
    boolean ext = FALSE;
    const int32_t rc = MAILCRIB_file_to_user(file.data(), static_cast<int32_t>(file.size()), domain, &dlen, user,
                                             &ulen, &ext, nullptr, 0);
    if (rc != 0) {
        if (rc != 48 && rc != 88) abort();
        return;
    }
    if (ulen < 0 || ulen > MAILCRIB_USER_MAX || user[ulen] != '\0') abort();
    vstring path;
    MAILCRIB_user_to_file("", 0, user, ulen, &path, nullptr);
    if (path.length < 0 || path.length > 252) abort();
}

void check_message(std::string_view name) {
    char msg[20] = {};
    std::memcpy(msg, name.data(), name.size() < 19 ? name.size() : 19);
    vstring path;
    int32_t dir = -1;
    const int32_t rc = MAILCRIB_msg_to_file(msg, &path, &dir);
    const bool good = name.size() >= 19 && std::string_view(msg, 19).find_first_of(std::string_view("/\0", 2)) ==
                                               std::string_view::npos;
    if (good != (rc == 0)) abort();
    if (rc == 0 && (path.length > 252 || dir != path.length - 19)) abort();
}

bool has_dot_segment(std::string_view p) {
    size_t start = 0;
    while (start <= p.size()) {
        const size_t end = std::min(p.find('/', start), p.size());
        const std::string_view seg = p.substr(start, end - start);
        if (seg == "." || seg == "..") return true;
        start = end + 1;
    }
    return false;
}

void check_path(std::string_view text) {
    std::string path(text);
    path.erase(std::remove(path.begin(), path.end(), '\0'), path.end());
    const size_t before = path.size();
    int32_t length = -1;
    mailcrib_pathfix_l(path.data(), &length);
    const std::string_view out(path.c_str());
    if (length < 0 || static_cast<size_t>(length) != out.size() || out.size() > before) abort();
    if (out.find("//") != std::string_view::npos || has_dot_segment(out)) abort();
    std::string again(out);
    mailcrib_pathfix(again.data());
    if (std::string_view(again.c_str()) != out) abort();
}

void check_duration(std::string_view text) {
    const std::optional<uint32_t> seconds = vorl::mailcrib::parse_duration(text);
    const size_t digit = text.find_first_not_of(" \t");
    if (seconds.has_value() && (digit == std::string_view::npos || text[digit] < '0' || text[digit] > '9')) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = MAILCRIB_naming_init(nullptr, FALSE, TRUE) == 0;
    if (!started) abort();
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0: check_user(rest); break;
    case 1: check_file(rest, data[0]); break;
    case 2: check_message(rest); break;
    case 3: check_path(rest); break;
    default: check_duration(rest); break;
    }
    return 0;
}
