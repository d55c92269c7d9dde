// file_spec.cc - file specifications, and operations on files by name.
//
// os_parse_file completes a file specification from a default and a
// related one.  Each splits into a directory (up to and including the last
// slash), a name (up to the last dot) and a type (from the last dot on);
// each part comes from the file, else the default, else the related
// specification, and a relative file directory goes behind the related
// one's.  Unless told otherwise a relative directory then gets the current
// directory in front, and the directory is folded: "." components go, and
// ".." takes the component before it along when that component is preceded
// by a slash (at the root, or behind the first component of a relative
// directory, or behind another "..", it stays).  Backslashes count as
// slashes and are turned into slashes in the caller's strings too.
//
// Also here: renaming, deleting and checking files by name, making
// directories with their parents, and the path helpers (name after the last
// slash, directory before it, length of the directory part).  Traces, with
// os_environment.debug set, go to the debug output stream.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "os/error_text.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/tailor.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t most_path = 251;
constexpr size_t most_text = VSTRING_CAPACITY;

std::string_view text_of(const vstring &s) { return {s.body, static_cast<size_t>(vorl::text_length(s))}; }

void set_text(vstring *s, std::string_view text) {
    initstring(s, text.data(), static_cast<int32_t>(std::min(text.size(), most_text)));
}

// ---- specifications ----

struct FileSpec {
    std::string dir, name, type;
};

// Turns the backslashes of a caller's string into slashes and splits it.
FileSpec split_spec(vstring *spec) {
    FileSpec parts;
    if (spec == nullptr) return parts;
    int32_t length = vorl::text_length(*spec);
    for (int32_t i = 0; i < length; ++i)
        if (spec->body[i] == '\\') spec->body[i] = '/';
    std::string_view text(spec->body, static_cast<size_t>(length));
    size_t slash = text.rfind('/');
    size_t rest = slash == std::string_view::npos ? 0 : slash + 1;
    parts.dir = text.substr(0, rest);
    std::string_view file = text.substr(rest);
    size_t dot = file.rfind('.');
    parts.name = file.substr(0, dot);
    if (dot != std::string_view::npos) parts.type = file.substr(dot);
    return parts;
}

std::string current_directory() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) return {};
    std::string dir(buffer);
    for (char &c : dir)
        if (c == '\\') c = '/';
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Removes "." components and lets ".." take the removable component before
// it along.  dir is empty or ends with a slash.
std::string fold_directory(const std::string &dir) {
    bool absolute = !dir.empty() && dir[0] == '/';
    std::vector<std::string_view> kept;
    std::string_view rest(dir);
    if (absolute) rest.remove_prefix(1);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (component == ".") continue;
        bool removable = !kept.empty() && kept.back() != ".." && (absolute || kept.size() > 1);
        if (component == ".." && removable)
            kept.pop_back();
        else
            kept.push_back(component);
    }
    std::string folded = absolute ? "/" : "";
    for (std::string_view component : kept) {
        folded += component;
        folded += '/';
    }
    return folded;
}

const std::string &first_nonempty(const std::string &a, const std::string &b, const std::string &c) {
    return !a.empty() ? a : !b.empty() ? b : c;
}

// ---- directories ----

bool is_directory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One mkdir: 0, or the error number; a directory that is there counts as
// made (another process may have made it first).
int make_one_directory(const std::string &path) {
    if (mkdir(path.c_str(), 0700) == 0) return 0;
    int error_number = errno;
    if (error_number == EEXIST && is_directory(path)) return 0;
    if (os_environment.debug)
        os_write_message("os_create_dir : mkdir fail (%s) - (%d), euid (%d)", path.c_str(), error_number,
                         static_cast<int>(geteuid()));
    return error_number;
}

std::string_view cut_text(const char *path, size_t most) {
    if (path == nullptr) return {};
    return std::string_view(path, strnlen(path, most));
}

}  // namespace

boolean os_parse_file(vstring *file_string, vstring *default_string, vstring *related_string, boolean ofp,
                      vstring *result_string) {
    FileSpec file = split_spec(file_string);
    FileSpec fallback = split_spec(default_string);
    FileSpec related = split_spec(related_string);
    if (result_string == nullptr) return FALSE;

    std::string dir;
    if (file.dir.empty())
        dir = first_nonempty(fallback.dir, related.dir, std::string());
    else
        dir = file.dir[0] == '/' ? file.dir : related.dir + file.dir;
    if (!ofp && (dir.empty() || dir[0] != '/')) dir = current_directory() + dir;
    std::string result = fold_directory(dir);
    result += first_nonempty(file.name, fallback.name, related.name);
    result += first_nonempty(file.type, fallback.type, related.type);
    set_text(result_string, result);
    return result_string->length > 0;
}

boolean os_rename_file(const vstring *old_name, const vstring *new_name) {
    if (old_name == nullptr || new_name == nullptr) return FALSE;
    if (vorl::text_length(*old_name) == 0 || vorl::text_length(*new_name) == 0) return FALSE;
    vstring from, to;
    os_get_tailor(old_name, &from);
    os_get_tailor(new_name, &to);
    std::string from_path(text_of(from).substr(0, most_path)), to_path(text_of(to).substr(0, most_path));
    long status = rename(from_path.c_str(), to_path.c_str());
    int error_number = errno;
    if (os_environment.debug) {
        lock_debug_mutex();
        debug_write_line("Renaming the file \"%.*s\" to \"%.*s\" - status %ld\n", static_cast<int>(from_path.size()),
                         from_path.data(), static_cast<int>(to_path.size()), to_path.data(), status);
        if (status != 0) {
            const char *text = vorl::os::system_error_text(error_number);
            debug_write_line("  %s (%s=%d)\n", text ? text : "(no text)", "errno", error_number);
        }
        unlock_debug_mutex();
    }
    return status == 0;
}

boolean os_unlink_file(const vstring *name, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    if (name == nullptr || vorl::text_length(*name) == 0) {
        *err = 0;
        return TRUE;
    }
    if (static_cast<size_t>(vorl::text_length(*name)) > most_path) {
        *err = E2BIG;
        return FALSE;
    }
    std::string path(text_of(*name));
    *err = unlink(path.c_str()) == 0 ? 0 : errno;
    return *err == 0;
}

boolean os_check_file(vstring *name) {
    if (name == nullptr) return FALSE;
    if (name->length > static_cast<int32_t>(most_text)) name->length = most_text;
    vstring path;
    if (!os_environment_trusted() || !os_get_env(name, &path)) os_get_tailor(name, &path);
    std::string text(text_of(path));
    struct stat st {};
    return !text.empty() && stat(text.c_str(), &st) == 0;
}

int32_t os_create_dir(const vstring *path, int32_t dirlength) {
    if (path == nullptr) return EINVAL;
    size_t length = static_cast<size_t>(std::clamp<int32_t>(dirlength, 0, vorl::text_length(*path)));
    std::string dir(path->body, length);
    struct stat st {};
    if (dir.empty()) return ENOENT;
    if (stat(dir.c_str(), &st) == 0) return 0;
    int status = make_one_directory(dir);
    if (status == 0) return 0;
    for (size_t i = 1; i <= dir.size(); ++i)
        if (dir[i - 1] == '/') status = make_one_directory(dir.substr(0, i));
    // The parents are made; a directory given without its final slash is
    // the last one to make.
    if (dir.back() != '/') status = make_one_directory(dir);
    return status;
}

boolean os_scan_filename(const char *path, vstring *name) {
    if (name == nullptr) return FALSE;
    std::string_view text = path ? std::string_view(path) : std::string_view();
    size_t slash = text.rfind('/');
    set_text(name, slash == std::string_view::npos ? text : text.substr(slash + 1));
    return TRUE;
}

boolean os_get_basename(const char *path, char *name) {
    if (path == nullptr || path[0] == '\0' || name == nullptr) return FALSE;
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    memmove(name, base, strlen(base) + 1);
    return TRUE;
}

int32_t os_get_dirname(const char *path, char *dir, size_t size) {
    std::string_view text = path ? std::string_view(path) : std::string_view();
    size_t slash = text.rfind('/');
    if (dir == nullptr || slash == std::string_view::npos || slash >= size) {
        errno = EINVAL;
        return -1;
    }
    memmove(dir, path, slash);
    dir[slash] = '\0';
    return 0;
}

int32_t os_dirlength(const char *path) {
    std::string_view text = cut_text(path, most_text);
    size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? 0 : static_cast<int32_t>(slash + 1);
}
