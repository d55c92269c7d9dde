// hold_list.cc - the list of channels whose messages are held.
//
// The list is the file named by the tailor option VORL_HOLD: one lower-case
// channel name per line, each ended by a line feed, at most 8191 bytes; no
// file is the empty list.  In memory it is a line feed followed by the
// content (with a final line feed added when missing), so a held channel is
// found by searching for a line feed, its name and a line feed.
//
// A change locks the file exclusively, brings the handle to the current
// version and rewrites the list by update by rename, so that no change made
// meanwhile by another process is lost and readers see the old list or the
// new one.  A new list file is made the same way (written as an update copy
// and renamed into place only where no list appeared meanwhile); the file
// is deleted, under the lock, when its last name goes.  When another
// process deletes or creates the file while a change waits for it, the
// change starts again (a few times) instead of failing.
//
// Names are channel names of the configuration (mm_lookup_channel); a name
// holding a blank or a control character is refused (-2), since it would
// break the one-name-per-line format.  A list file longer than 8191 bytes
// is never rewritten (its tail would be lost): adding gives -4, removing
// -1.
//
// Interface: os_get_hold_list, os_change_hold_list.
// Diagnostics: none; results as in hold.h.

#include <errno.h>
#include <string.h>

#include <string>
#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/address/channel.h"
#include "vorl/os/afile.h"
#include "vorl/os/hold.h"
#include "vorl/os/tailor.h"

namespace {

constexpr int32_t kNameMax = 32;
constexpr int kAttempts = 8;

// The resolved name of the list file; false when VORL_HOLD is not defined.
bool hold_path(vstring *path) {
    if (!os_get_tailors("VORL_HOLD", path)) return false;
    int32_t n = vorl::text_length(*path);
    path->body[n] = '\0';
    return n > 0;
}

bool missing(int code) { return code == ENOENT || code == ENOTDIR; }

// Closes whatever handles a change holds on every way out.
struct Handles {
    AFILE *file = nullptr;
    AFILE *update = nullptr;
    ~Handles() {
        if (update != nullptr) afupdateCancel(file, &update);
        afclose(&file);
    }
};

// Reads the open list into list (line feed, content, final line feed); -1
// when the read fails.
int32_t read_list(AFILE *af, bigvstring *list) {
    list->length = 0;
    list->body[0] = '\n';
    ssize_t n = afread(af, list->body + 1, OS_HOLD_LIST_MAX);
    if (n < 0) return -1;
    if (n == 0) return 0;
    list->length = static_cast<int32_t>(n) + 1;
    if (n < OS_HOLD_LIST_MAX && list->body[n] != '\n') list->body[list->length++] = '\n';
    return 0;
}

bool valid_name(const char *name, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

// Writes content as the new list through an update copy opened by begin;
// the update ends with afupdateEnd.  -3 when the copy cannot be made or
// written, rename_failure when the rename fails.
template <class Begin>
int32_t write_list(Handles &h, std::string_view content, Begin begin, int32_t rename_failure) {
    if (begin(&h.update) < 0) return -3;
    if (afwrite(h.update, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return -3;
    int rc = afupdateEnd(h.file ? &h.file : nullptr, &h.update, 0);
    int saved = errno;
    afclose(&h.update);
    errno = saved;
    return rc < 0 ? rename_failure : 0;
}

enum class Step { done, again };

// True when a failed update met another writer's live update copy, or lost
// its own copy to another process: then the change starts again.
bool raced(int code) { return code == EEXIST || code == ESTALE; }

// Waits until the writer that holds the update copy lets go of it.
void wait_for_update_copy(const char *path) {
    AFILE *copy = nullptr;
    if (afopen(path, 0, AF_READ | AF_WRITE | AF_UPDATE_NEW | AF_PRIVATE, &copy) == 0) afclose(&copy);
}

// One attempt at a change; again when the file was created or deleted by
// another process meanwhile.
Step change_once(const char *path, const std::string &key, bool remove, int32_t *result) {
    Handles h;
    if (afopen(path, 0, AF_READ | AF_WRITE | AF_REOPEN, &h.file) < 0 && !missing(errno)) return *result = -1, Step::done;
    if (h.file != nullptr && (aflock(h.file, AF_EXLOCK, 0, 0) < 0 || afreopen(h.file, nullptr) < 0))
        return missing(errno) ? Step::again : (*result = -3, Step::done);
    bigvstring list;
    list.length = 0;
    off_t size = 0;
    if (h.file != nullptr && (afquery(h.file, &size, nullptr) < 0 || read_list(h.file, &list) < 0))
        return *result = -1, Step::done;
    std::string_view text(list.body, static_cast<size_t>(list.length));
    size_t at = text.find(key);
    bool oversized = size > OS_HOLD_LIST_MAX;
    if (remove) {
        if (at == std::string_view::npos) {
            if (h.file != nullptr && list.length == 0 && size == 0) afdelete(path);
            return *result = 1, Step::done;
        }
        if (oversized) return *result = -1, Step::done;
        std::string rest(text.substr(1, at));
        rest.append(text.substr(at + key.size()));
        if (rest.empty()) return *result = afdelete(path) < 0 ? -3 : 0, Step::done;
        *result = write_list(h, rest, [&](AFILE **u) { return afupdateBegin(h.file, u); }, -3);
        return *result < 0 && raced(errno) ? Step::again : Step::done;
    }
    if (at != std::string_view::npos) return *result = 1, Step::done;
    if (oversized || list.length + static_cast<int32_t>(key.size()) - 2 > OS_HOLD_LIST_MAX)
        return *result = -4, Step::done;
    std::string content(text.substr(list.length > 0 ? 1 : 0));
    content.append(key, 1, std::string::npos);
    if (h.file != nullptr) {
        *result = write_list(h, content, [&](AFILE **u) { return afupdateBegin(h.file, u); }, -1);
        return *result < 0 && raced(errno) ? Step::again : Step::done;
    }
    *result = write_list(h, content, [&](AFILE **u) { return afupdateCreate(path, 0, AF_WRITE, u); }, -3);
    return *result < 0 && raced(errno) ? Step::again : Step::done;
}

}  // namespace

extern "C" {

VORL_API int32_t os_get_hold_list(bigvstring *list) {
    if (list == nullptr) return -1;
    list->length = 0;
    vstring path;
    if (!hold_path(&path)) return 0;
    AFILE *af = nullptr;
    if (afopen(path.body, 0, AF_READ, &af) < 0) return missing(errno) ? 0 : -1;
    int32_t rc = read_list(af, list);
    afclose(&af);
    return rc;
}

VORL_API int32_t os_change_hold_list(const char *name, int32_t length, boolean remove) {
    if (name == nullptr || length < 1 || length > kNameMax || !valid_name(name, length)) return -2;
    ch_chancode code;
    memset(code, ' ', sizeof code);
    for (int32_t i = 0; i < length; ++i) code[i] = static_cast<char>(lower_case(static_cast<unsigned char>(name[i])));
    if (mm_lookup_channel(code) == nullptr) return -5;
    vstring path;
    if (!hold_path(&path)) return remove ? 1 : -1;
    std::string key(1, '\n');
    key.append(code, static_cast<size_t>(length));
    key.push_back('\n');
    int32_t result = -3;
    for (int i = 0; i < kAttempts; ++i) {
        if (change_once(path.body, key, remove != 0, &result) == Step::done) return result;
        wait_for_update_copy(path.body);
    }
    return -3;
}

}  // extern "C"
