// mailcrib_password_policy_fuzz.cc - new passwords, user names and owner
// fields through the store's password policy, by the single-item setter on
// a head in memory and by the item-list update on a session of a profile.
//
// Input: byte 0 bits 0-1 the reasonableness level (3 counts as 2), bit 2
// LOCKPWD on the account, bit 3 a negative password length; byte 1 the
// minimum length (modulo 34) ; byte 2 the error buffer's size (modulo 65);
// then three NUL-separated pieces: the user name (1 to 32 bytes used), the
// owner (at most 40) and the new password (any length).
// Properties:
//   - both routines give 0, 10, 88, 144 or 146 (the update also 80 with
//     LOCKPWD), the same one but for LOCKPWD;
//   - 88 exactly from 33 characters, 144 below the minimum, 146 for a
//     password that is the user name from level 1;
//   - an error text never passes the buffer and is a prefix of the texts of
//     its status;
//   - an accepted password is the head's (in clear for the setter, as the
//     profile gives it back for the update); a refused one leaves head and
//     file unchanged.
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_installation.h"
#include "fuzz_pieces.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/update.h"

namespace {

using vorl::fuzz::check;

const std::string &profile() {
    static const std::string path = [] {
        vorl::fuzz::make_table_dir("/tmp/mailcrib_password_policy_fuzz.XXXXXX",
                                   "VORL_MAILCRIB_PROFILES=%Dp/\nVORL_MAILCRIB_MESSAGES=%Dm/\n");
        if (MAILCRIB_naming_init(nullptr, FALSE, TRUE) != 0) abort();
        vstring p;
        if (MAILCRIB_user_to_file(nullptr, 0, "f", 1, &p, nullptr) != 0) abort();
        std::string s(p.body, static_cast<size_t>(p.length));
        if (MAILCRIB_mkdir_tree(s.data(), static_cast<int32_t>(s.rfind('/') + 1), 1) != 0) abort();
        return s;
    }();
    return path;
}

std::string file_head() {
    std::string bytes(MAILCRIB_PROFILE_HEAD_SIZE, '\0');
    int fd = open(profile().c_str(), O_RDONLY);
    check(fd >= 0);
    check(pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    close(fd);
    return bytes;
}

bool prefix_of(const std::string &text, const char *whole) {
    return std::string(whole).compare(0, text.size(), text) == 0;
}

bool allowed(int32_t status, bool lock) {
    return status == 0 || status == 10 || status == 88 || status == 144 || status == 146 || (lock && status == 80);
}

void text_fits(int32_t status, const std::string &text, int32_t size) {
    check(static_cast<int32_t>(text.size()) <= size);
    if (status == 88) check(prefix_of(text, "Password too long"));
    if (status == 144) check(prefix_of(text, "Password too short"));
    if (status == 146)
        check(prefix_of(text, "Password identical to username") ||
              prefix_of(text, "Password is substring of owner field"));
    if (status == 0 || status == 10 || status == 80) check(text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const std::string &path = profile();
    const int level = (data[0] & 3) == 3 ? 2 : data[0] & 3;
    const bool lock = (data[0] & 4) != 0;
    const bool negative = (data[0] & 8) != 0;
    mailcrib_info.pwd_reasonable = level;
    mailcrib_info.pwd_min_len = data[1] % 34;
    const int32_t errsize = data[2] % 65;
    const uint8_t *at = data + 3, *end = data + size;
    size_t ulen = 0, olen = 0, plen = 0;
    const uint8_t *user = vorl::fuzz::piece(at, end, &ulen);
    if (at < end) ++at;
    const uint8_t *owner = vorl::fuzz::piece(at, end, &olen);
    if (at < end) ++at;
    const char *password = reinterpret_cast<const char *>(at);
    plen = static_cast<size_t>(end - at);
    if (ulen == 0) return 0;
    if (ulen > MAILCRIB_USER_MAX) ulen = MAILCRIB_USER_MAX;
    if (olen > 40) olen = 40;
    const int32_t length = negative ? -1 : static_cast<int32_t>(plen);

    MAILCRIB_user_data head{};
    head.version = 3;
    head.flags = lock ? MAILCRIB_FLAG_LOCKPWD : 0;
    head.ulen = static_cast<uint8_t>(ulen);
    memcpy(head.username, user, ulen);
    head.olen = static_cast<uint8_t>(olen);
    memcpy(head.owner, owner, olen);
    MAILCRIB_profile_set_password(&head, "old", 3);
    head.flags = lock ? MAILCRIB_FLAG_LOCKPWD : 0;

    // The setter, on a copy of the head.
    MAILCRIB_user_data set = head;
    const int32_t by_setter = MAILCRIB_user_data_set(&set, MAILCRIB_ITEM_PROFILE_PASSWORD, length, password);
    check(allowed(by_setter, false));
    if (length > 32) check(by_setter == 88);
    if (length >= 0 && length <= 32 && static_cast<uint32_t>(length) < mailcrib_info.pwd_min_len)
        check(by_setter == 144);
    if (level >= 1 && length >= 0 && static_cast<size_t>(length) == ulen && memcmp(password, user, ulen) == 0 &&
        static_cast<uint32_t>(length) >= mailcrib_info.pwd_min_len && length <= 32)
        check(by_setter == 146);
    if (by_setter == 0) {
        check(set.plen == length);
        check(memcmp(set.password, password, static_cast<size_t>(length)) == 0);
        for (size_t i = static_cast<size_t>(length); i < sizeof set.password; ++i) check(set.password[i] == 0);
    } else {
        check(memcmp(&set, &head, sizeof head) == 0);
    }

    // The update, on a session of a profile holding the head.
    vorl::fuzz::write_file(path, &head, sizeof head);
    chmod(path.c_str(), 0600);
    const std::string before = file_head();
    MAILCRIB_user_context *ctx = nullptr;
    check(MAILCRIB_user_begin(&ctx, "f", 1, 0, "z", 1) == 0);
    MAILCRIB_item_list list[2] = {{MAILCRIB_ITEM_PROFILE_PASSWORD, const_cast<char *>(password), length},
                                  {MAILCRIB_ITEM_END, nullptr, 0}};
    char text[64];
    int32_t text_len = -1;
    const int32_t by_list = MAILCRIB_user_update(ctx, list, text, &text_len, errsize);
    check(allowed(by_list, lock));
    check(text_len >= 0);
    text_fits(by_list, std::string(text, static_cast<size_t>(text_len)), errsize);
    if (by_list != 80) check(by_list == by_setter);
    if (lock && length >= 0 && length <= 32) check(by_list == 80);
    check(MAILCRIB_user_end(ctx) == 0);
    if (by_list == 0) {
        MAILCRIB_user_data written;
        memcpy(&written, file_head().data(), sizeof written);
        char back[33];
        int32_t back_len = 0;
        MAILCRIB_profile_password(&written, back, &back_len);
        check(back_len == length && memcmp(back, password, static_cast<size_t>(length)) == 0);
    } else {
        check(file_head() == before);
    }
    return 0;
}
