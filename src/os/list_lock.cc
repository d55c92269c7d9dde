// list_lock.cc - mailing-list read and update locks as files.
//
// Interface (vorl/os/list_lock.h): os_lock_list, os_unlock_list.
//
// The lock file is named by the logical name "VORL_POSTDESK_MAIL_DIR:"
// followed by the list's name and ".dis-LOCKED" or ".dis-UPDATE-LOCK", and
// opened through the file layer (files.h), which translates it.  A list
// name that could leave the lock directory or be cut on the way is refused
// before any file is touched.  Nothing here reports.

#include "vorl/os/list_lock.h"

#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/os/files.h"
#include "vorl/os/tailor.h"

namespace {

constexpr std::string_view directory = "VORL_POSTDESK_MAIL_DIR:";
constexpr std::string_view read_suffix = ".dis-LOCKED";
constexpr std::string_view update_suffix = ".dis-UPDATE-LOCK";
constexpr int32_t most_path = 251;  // the file layer cuts longer paths

bool safe_list_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The logical name of the lock file; false when the list name is refused.
bool lock_name(const vstring *list_name, bool read_lock, vstring *name) {
    if (list_name == nullptr || list_name->length < 0 || list_name->length > VSTRING_CAPACITY) return false;
    const std::string_view list(list_name->body, static_cast<size_t>(list_name->length));
    const std::string_view suffix = read_lock ? read_suffix : update_suffix;
    if (!safe_list_name(list) || directory.size() + list.size() + suffix.size() > VSTRING_CAPACITY) return false;
    name->length = 0;
    for (std::string_view part : {directory, list, suffix})
        vorl::cs_append_bytes(name, part.data(), static_cast<int32_t>(part.size()));
    name->body[name->length] = '\0';
    vstring path;
    resolve(&path, name, FALSE, FALSE);
    return path.length > 0 && path.length <= most_path;
}

// Creates the file with mode create_exclusive and closes it.
bool create_lock_file(vstring *name) {
    FILE *f = nullptr;
    if (os_open_file(&f, name, create_exclusive, 0, nullptr, nullptr) != 1) return false;
    os_close_file(f);
    return true;
}

}  // namespace

extern "C" {

boolean os_lock_list(const vstring *list_name, boolean read_lock, void *lock_info) {
    (void)lock_info;
    vstring name;
    if (!lock_name(list_name, read_lock != 0, &name)) return FALSE;
    if (!read_lock) {
        vstring read_name;
        if (!lock_name(list_name, true, &read_name)) return FALSE;
        if (os_check_file(&read_name)) return FALSE;
    }
    return create_lock_file(&name) ? TRUE : FALSE;
}

int32_t os_unlock_list(const vstring *list_name, boolean read_lock) {
    vstring name;
    if (!lock_name(list_name, read_lock != 0, &name)) return -1;
    FILE *f = nullptr;
    const int32_t opened = os_open_file(&f, &name, read_exclusive, 0, nullptr, nullptr);
    if (opened != 1) return opened == 0 ? 0 : -1;
    return os_delete_file_with_name(f, &name) == 0 ? 0 : -1;
}

}  // extern "C"
