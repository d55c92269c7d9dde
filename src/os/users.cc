// users.cc - local accounts, group membership and logged-in users.
//
// Interface (vorl/os/system.h): os_user_info (is a user a listed member of
// a group), os_get_home_dir and os_my_username (the caller, by real user
// id), os_my_node (empty here), os_user_exists (the account behind a
// mailbox name), os_user_on_system and os_user_sendterminal (the login
// records), os_to_lower_case.
//
// The login records are read with the system's non-reentrant interface
// (setutent ... endutent, closed after each use).  A record stands for a
// logged-in user when it is a user process whose user field (at most 32
// characters, not empty) is exactly the name, so one user's messages never
// reach the terminal of another whose name merely begins the same.  Text
// written to a terminal loses every control character except CR, LF and
// TAB, so that a message cannot move the cursor, retitle the window or
// program the terminal; a terminal is written only when the opened file is
// a character device below /dev, without becoming the controlling
// terminal and without waiting on a stopped line.  Nothing here reports.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>

#include "os/privileges.h"
#include "util/vstring_impl.h"
#include "vorl/os/environment.h"
#include "vorl/os/privileges.h"
#include "vorl/os/system.h"

namespace {

constexpr size_t most_user_name = 251;
constexpr size_t user_field_length = sizeof(((struct utmp *)nullptr)->ut_user);
constexpr size_t line_field_length = sizeof(((struct utmp *)nullptr)->ut_line);

std::string text_of(const vstring *st) {
    return st == nullptr ? std::string() : std::string(st->body, static_cast<size_t>(vorl::text_length(*st)));
}

void set_text(vstring *st, std::string_view text) {
    if (st == nullptr) return;
    vorl::cs_set_bytes(st, text.data(), static_cast<int32_t>(text.size()));
    st->body[st->length] = '\0';
}

// Calls visit with each login record of the user until it returns false.
void for_each_login(std::string_view user, const std::function<bool(const struct utmp &)> &visit) {
    std::string_view wanted = user.substr(0, std::min(user.size(), user_field_length));
    if (wanted.empty()) return;
    setutent();
    while (const struct utmp *entry = getutent()) {
        if (entry->ut_type != USER_PROCESS) continue;
        std::string_view field(entry->ut_user, strnlen(entry->ut_user, user_field_length));
        if (field.empty() || field != wanted) continue;
        if (!visit(*entry)) break;
    }
    endutent();
}

// The message with the control characters a terminal would act on left out.
std::string terminal_text(const bigvstring *message) {
    std::string out;
    if (message == nullptr) return out;
    for (int32_t i = 0; i < vorl::text_length(*message); ++i) {
        unsigned char c = static_cast<unsigned char>(message->body[i]);
        if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f) continue;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

bool write_terminal(const std::string &device, const std::string &text) {
    int fd = open(device.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

// The terminal of a login record; empty for a line that would leave /dev.
std::string terminal_of(const struct utmp &entry) {
    std::string line(entry.ut_line, strnlen(entry.ut_line, line_field_length));
    if (line == ":0") return "/dev/console";
    if (line.empty() || line.find("..") != std::string::npos) return {};
    return "/dev/" + line;
}

// The mailbox name less surrounding double quotes and a leading "~".
std::string_view mailbox_account_text(std::string_view name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.starts_with('~')) name.remove_prefix(1);
    return name;
}

}  // namespace

extern "C" {

int32_t os_user_info(const vstring *group, const vstring *user) {
    const std::string group_name = text_of(group);
    std::string user_name = text_of(user).substr(0, most_user_name);
    if (group_name.empty() || (os_environment.jacket_access && user_name.empty())) return 2;
    if (user_name.empty()) {
        vstring me;
        me.length = 0;
        if (!os_get_ids(nullptr, nullptr, nullptr, nullptr, nullptr, &me, nullptr) || me.length == 0) return -2;
        user_name = text_of(&me);
    }
    const auto entry = vorl::os::find_group(group_name);
    if (!entry) return -1;
    for (const std::string &member : entry->members)
        if (strcasecmp(member.c_str(), user_name.c_str()) == 0) return 1;
    return 0;
}

boolean os_get_home_dir(vstring *home) {
    if (home == nullptr) return FALSE;
    home->length = 0;
    home->body[0] = '\0';
    return os_get_ids(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, home) ? TRUE : FALSE;
}

int32_t os_user_exists(const vstring *name, const os_mailer_configuration *config, vstring *home,
                       void *reserved1, uid_t *uid, void *reserved2) {
    (void)reserved1;
    (void)reserved2;
    set_text(home, {});
    const std::string given = text_of(name);
    std::string_view text = mailbox_account_text(given);
    if (text.empty() || text.find('\0') != std::string_view::npos) return 0;
    char separator = '\0';
    if (config != nullptr && config->subaddress_char[0] != ' ') separator = config->subaddress_char[0];
    if (separator != '\0' && text.front() == separator) return 8;
    std::string account(separator != '\0' ? text.substr(0, text.find(separator)) : text);
    if (config == nullptr || config->user_case != 1) os_to_lower_case(account.data(), static_cast<int32_t>(account.size()));
    const auto found = vorl::os::find_account(std::string_view(account));
    if (!found) return 0;
    set_text(home, found->home);
    if (uid) *uid = found->uid;
    return 2;
}

int32_t os_user_on_system(const vstring *user) {
    bool found = false;
    for_each_login(text_of(user), [&](const struct utmp &) {
        found = true;
        return false;
    });
    return found ? 1 : -1;
}

int32_t os_user_sendterminal(const vstring *user, const bigvstring *message) {
    const std::string text = terminal_text(message);
    bool written = false;
    for_each_login(text_of(user), [&](const struct utmp &entry) {
        const std::string device = terminal_of(entry);
        if (!device.empty() && write_terminal(device, text)) written = true;
        return true;
    });
    return written ? 1 : -1;
}

void os_my_username(vstring *name) {
    if (name == nullptr) return;
    const auto me = vorl::os::find_account(getuid());
    set_text(name, me ? std::string_view(me->name) : std::string_view("nobody"));
}

void os_my_node(vstring *node) { set_text(node, {}); }

int32_t os_to_lower_case(char *text, int32_t length) {
    if (text == nullptr || length <= 0) return length;
    for (int32_t i = 0; i < length; ++i) text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    return length;
}

}  // extern "C"
