// file_search.cc - the resumable, recursive directory walk.
//
// os_findfile returns one path per call; os_findfile_wild filters the walk
// by a shell pattern; os_findfile_end frees a walk given up early.
//
// A walk is a chain of levels, one per open directory, from the starting
// directory down to the one being read.  Each call resumes at the deepest
// level; when a level runs out of entries it is closed and freed and its
// parent read on, and when the starting level runs out the call returns
// null with the whole chain freed.
//
// Entries are classified by the type the directory read gives and, where
// that is unknown or a symbolic link, by stat relative to the open
// directory (so a link to a directory walks as a directory); an entry that
// cannot be examined counts as a non-directory.  Subdirectories are opened
// relative to their parent too, so what is walked is exactly what was
// read, whatever the length of the returned paths.
//
// Mode -2 skips the files of the starting directory only: every level below
// it is read as in mode 1, whatever the order of files and subdirectories
// there.  A subdirectory is entered only when its own path fits into a
// returned path (251 characters); this also ends the walk down a chain of
// links that leads back to a parent.
//
// Diagnostics: none; a directory that cannot be opened yields nothing, and
// running out of memory ends the walk (null).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "os/file_search.h"
#include "util/vstring_impl.h"
#include "vorl/os/search.h"

namespace {

using Level = os_findfile_context_s;

// Longest path a walk returns.
constexpr int32_t kPathMax = VSTRING_CAPACITY - 1;

bool is_dot_or_empty(const char *name) {
    return name[0] == '\0' || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')));
}

Level *new_level(std::string_view dspec, DIR *dir) {
    auto *level = static_cast<Level *>(calloc(1, sizeof(Level)));
    if (level == nullptr) return nullptr;
    size_t n = std::min(dspec.size(), static_cast<size_t>(VSTRING_CAPACITY));
    memcpy(level->dspec, dspec.data(), n);
    level->dspec[n] = '\0';
    level->dspec_len = static_cast<int32_t>(n);
    level->dir_ctx = dir;
    return level;
}

void free_level(Level *level) {
    if (level->dir_ctx != nullptr) closedir(level->dir_ctx);
    free(level);
}

// The starting level of a walk of dspec (a trailing "/" dropped unless it
// is the whole path), or null when it cannot be opened or allocated.
Level *open_start(const char *dspec, int32_t dspec_len) {
    if (dspec == nullptr || dspec_len <= 0) return nullptr;
    std::string_view dir(dspec, strnlen(dspec, std::min(static_cast<size_t>(dspec_len), size_t{VSTRING_CAPACITY})));
    if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    std::string path(dir);
    DIR *stream = opendir(path.c_str());
    if (stream == nullptr) return nullptr;
    Level *level = new_level(dir, stream);
    if (level == nullptr) closedir(stream);
    return level;
}

// A subdirectory level opened relative to its parent's stream.
Level *open_child(Level *parent, const char *name, const vstring &path) {
    int fd = openat(dirfd(parent->dir_ctx), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
    Level *level = new_level(std::string_view(path.body, static_cast<size_t>(path.length)), stream);
    if (level == nullptr) {
        closedir(stream);
        return nullptr;
    }
    level->prev = parent;
    parent->next = level;
    return level;
}

// directory "/" name, cut to kPathMax characters; true when nothing was cut.
bool build_path(const Level *level, const char *name, vstring *path) {
    int32_t len = std::min(level->dspec_len, kPathMax);
    memcpy(path->body, level->dspec, static_cast<size_t>(len));
    bool whole = len == level->dspec_len;
    if (len == 0 || path->body[len - 1] != '/') {
        if (len < kPathMax)
            path->body[len++] = '/';
        else
            whole = false;
    }
    size_t name_len = strlen(name);
    size_t room = static_cast<size_t>(kPathMax - len);
    if (name_len > room) whole = false;
    size_t n = std::min(name_len, room);
    memcpy(path->body + len, name, n);
    len += static_cast<int32_t>(n);
    path->body[len] = '\0';
    path->length = len;
    return whole;
}

bool is_directory(Level *level, const dirent *entry) {
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return entry->d_type == DT_DIR;
    struct stat st;
    if (fstatat(dirfd(level->dir_ctx), entry->d_name, &st, 0) != 0) return false;
    return S_ISDIR(st.st_mode);
}

// The mode a level is read in: the call's mode at the starting level; below
// it mode -2 reads as 1.
int32_t mode_at(const Level *level, int32_t mode) { return level->prev == nullptr || mode != -2 ? mode : 1; }

Level *deepest(Level *level) {
    while (level->next != nullptr) level = level->next;
    return level;
}

// Reads on from level until an entry is returned (its level) or the
// starting level runs out (null, every level freed).
Level *walk(Level *level, int32_t mode, vstring *path) {
    for (;;) {
        errno = 0;
        dirent *entry = readdir(level->dir_ctx);
        if (entry == nullptr) {
            Level *parent = level->prev;
            free_level(level);
            if (parent == nullptr) return nullptr;
            parent->next = nullptr;
            level = parent;
            continue;
        }
        if (is_dot_or_empty(entry->d_name)) continue;
        int32_t here = mode_at(level, mode);
        bool whole = build_path(level, entry->d_name, path);
        if (!is_directory(level, entry)) {
            if (here != -2) return level;
            continue;
        }
        if (here == 0) return level;
        if (here == -1 || !whole) continue;
        if (Level *child = open_child(level, entry->d_name, *path)) level = child;
    }
}

void end_chain(Level *ctx) {
    if (ctx == nullptr) return;
    Level *top = ctx;
    while (top->prev != nullptr) top = top->prev;
    while (top != nullptr) {
        Level *next = top->next;
        free_level(top);
        top = next;
    }
}

// The directory a wildcard walk starts from: the pattern up to its last
// "/" (the whole pattern without one), moved back to the directory above
// the first component that holds a wildcard character.
std::string_view wild_start(std::string_view pattern) {
    size_t slash = pattern.rfind('/');
    if (slash == std::string_view::npos) return pattern;
    std::string_view dir = pattern.substr(0, slash);
    size_t wild = dir.find_first_of("*?[");
    if (wild == std::string_view::npos) return slash == 0 ? pattern.substr(0, 1) : dir;
    size_t cut = dir.rfind('/', wild);
    if (cut == std::string_view::npos) return dir.substr(0, 0);
    return cut == 0 ? dir.substr(0, 1) : dir.substr(0, cut);
}

}  // namespace

namespace vorl::os {

int findfile_dirfd(const os_findfile_context_s *ctx) {
    if (ctx == nullptr) return -1;
    while (ctx->next != nullptr) ctx = ctx->next;
    return ctx->dir_ctx != nullptr ? dirfd(ctx->dir_ctx) : -1;
}

}  // namespace vorl::os

os_findfile_context_s *os_findfile(os_findfile_context_s *ctx, int32_t descend, const char *dspec,
                                   int32_t dspec_len, vstring *path) {
    if (path == nullptr) {
        end_chain(ctx);
        return nullptr;
    }
    Level *level = ctx == nullptr ? open_start(dspec, dspec_len) : deepest(ctx);
    if (level == nullptr) return nullptr;
    return walk(level, descend, path);
}

os_findfile_context_s *os_findfile_wild(os_findfile_context_s *ctx, int32_t descend, const char *pattern,
                                        int32_t pattern_len, vstring *path) {
    if (pattern == nullptr || pattern_len <= 0 || path == nullptr) {
        end_chain(ctx);
        return nullptr;
    }
    char whole[VSTRING_CAPACITY + 1];
    size_t n = strnlen(pattern, std::min(static_cast<size_t>(pattern_len), size_t{VSTRING_CAPACITY}));
    memcpy(whole, pattern, n);
    whole[n] = '\0';
    if (ctx == nullptr) {
        std::string_view dir = wild_start(std::string_view(whole, n));
        if (dir.empty()) return nullptr;
        ctx = os_findfile(nullptr, descend, dir.data(), static_cast<int32_t>(dir.size()), path);
    } else {
        ctx = os_findfile(ctx, descend, nullptr, 0, path);
    }
    while (ctx != nullptr && fnmatch(whole, path->body, 0) != 0)
        ctx = os_findfile(ctx, descend, nullptr, 0, path);
    return ctx;
}

void os_findfile_end(os_findfile_context_s *ctx) { end_chain(ctx); }
