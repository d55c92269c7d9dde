// queue_names.cc - names of message files in the queue and of scratch files.
//
// Interface (vorl/os/names.h): os_create_filename builds a new name from a
// channel, a subdirectory request, a count (which picks the suffix and the
// scratch forms) and the spool switch; os_increment_filename lowers the
// delivery-attempt counter in a name and renames the file;
// os_get_vorl_queue_dir_prefix_path keeps the queue directory's name for
// the directory scans.  The layouts are in names.h.
//
// The queue directory (tailor option VORL_QUEUE) is translated once per
// process and kept.  A name is cut at 252 characters.  Diagnostics: with
// os_environment.debug set and the debug stream open, a stamped
// "os_create_dir returns %d" line after a directory was made sure of;
// nothing else is reported.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/names.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

char vorl_queue_dir_prefix_path[252];

namespace {

constexpr int32_t attempt_counter_start = 36 * 36 - 1;  // "ZZ"
constexpr int32_t subdir_hash_width = 16;
constexpr size_t chancode_length = sizeof(ch_chancode);

struct mutex_hold {
    explicit mutex_hold(OS_MUTEX &m) : m_(m) { os_lock_mutex(&m_); }
    ~mutex_hold() { os_unlock_mutex(&m_); }
    mutex_hold(const mutex_hold &) = delete;
    mutex_hold &operator=(const mutex_hold &) = delete;
    OS_MUTEX &m_;
};

// The translation of VORL_QUEUE, made once and kept in out (NUL-terminated,
// at most size - 1 characters).  The inner lock makes the first
// translation safe between threads even before a mutex routine is plugged.
void translate_queue_once(std::atomic<bool> &done, OS_MUTEX &mutex, char *out, size_t size) {
    if (done.load(std::memory_order_acquire)) return;
    mutex_hold hold(mutex);
    static constinit std::mutex first_use;
    std::lock_guard<std::mutex> guard(first_use);
    if (done.load(std::memory_order_relaxed)) return;
    vstring value;
    os_get_tailors("VORL_QUEUE", &value);
    size_t n = std::min(static_cast<size_t>(vorl::text_length(value)), size - 1);
    memcpy(out, value.body, n);
    out[n] = '\0';
    done.store(true, std::memory_order_release);
}

std::atomic<bool> queue_value_done{false};
char queue_value[VSTRING_CAPACITY + 1];
std::atomic<bool> prefix_path_done{false};

std::string_view queue_directory() {
    translate_queue_once(queue_value_done, os_get_tailor_mutex, queue_value, sizeof queue_value);
    return queue_value;
}

// The channel name up to its first NUL, less trailing blanks.
std::string_view channel_text(const char *chancode) {
    std::string_view name(chancode, strnlen(chancode, chancode_length));
    size_t end = name.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1);
}

// The suffix a count asks for.
void append_suffix(vstring *name, int32_t count) {
    if (count >= 0 && count <= 255) {
        char text[4];
        snprintf(text, sizeof text, ".%02X", static_cast<unsigned>(count));
        catvstrings(name, text);
    } else if (count >= 256 && count <= 511) {
        catvstrings(name, ".HELD");
    } else if (count >= 512 && count <= 767) {
        catvstrings(name, ".BAD");
    } else if (count >= 768) {
        catvstrings(name, ".");
    } else if (count == -2 || count < -3) {
        catvstrings(name, ".TMP");
    }
}

void append_view(vstring *name, std::string_view text) {
    vorl::cs_append_bytes(name, text.data(), static_cast<int32_t>(text.size()));
}

// The scratch directory of the special names: VORL_SPEC_TMP:, else VORL_TMP:.
void append_scratch_directory(vstring *name) {
    vstring value;
    if (!os_get_tailors("VORL_SPEC_TMP:", &value)) os_get_tailors("VORL_TMP:", &value);
    vorl::cs_append(name, &value);
}

// Channel name with "$" written as "-", then the separator of the count.
void append_special_channel(vstring *name, std::string_view channel, int32_t count) {
    for (char c : channel) catchar(name, c == '$' ? '-' : c);
    if (count == -3)
        catchar(name, '.');
    else if (count != -2)
        catchar(name, '_');
}

// Picks a subdirectory among 0 ... n - 1 by the hash of a fresh unique
// string, which is kept for the name.
int32_t hashed_subdirectory(int32_t n, vstring *unique) {
    unique->length = 0;
    catuniquestring(unique);
    return static_cast<int32_t>(sy_hash(unique, subdir_hash_width) % static_cast<uint64_t>(n));
}

void append_subdirectory(vstring *name, int32_t subdir) {
    char text[8];
    snprintf(text, sizeof text, "/%03d", static_cast<int>(subdir));
    catvstrings(name, text);
}

void make_directory(const vstring *name, int32_t dirlength) {
    int32_t status = os_create_dir(name, dirlength);
    FILE *stream = os_environment.output_file;
    if (!os_environment.debug || stream == nullptr) return;
    lock_debug_mutex();
    os_write_datetime(stream, FALSE);
    fprintf(stream, "os_create_dir returns %d\n", static_cast<int>(status));
    unlock_debug_mutex();
}

}  // namespace

extern "C" {

const char *os_get_vorl_queue_dir_prefix_path(void) {
    translate_queue_once(prefix_path_done, os_get_tailor_c_mutex, vorl_queue_dir_prefix_path,
                         sizeof vorl_queue_dir_prefix_path);
    return vorl_queue_dir_prefix_path;
}

void os_create_filename(const ch_chancode chancode, int32_t *subdir, int32_t count, vstring *filename,
                        int32_t *chanpos, boolean spool) {
    if (filename == nullptr) return;
    filename->length = 0;
    if (chanpos) *chanpos = 0;
    // Whole thousands above the request travel back to the caller.
    int64_t given = subdir ? *subdir : -1;
    int64_t thousands = (given < 0 ? -given : given) / 1000;
    int32_t request = static_cast<int32_t>(given % 1000);

    std::string_view channel = chancode ? channel_text(chancode) : std::string_view();
    bool blank = channel.empty() || chancode[0] == ' ';
    bool special = !blank && ((channel.size() >= 2 && channel.front() == '$' && channel.back() == '$') ||
                              count == -3);
    vstring unique;
    unique.length = 0;
    int32_t dirlength = 0;
    if (!blank) {
        if (count == -2)
            catvstrings(filename, "/tmp/");
        else if (special)
            append_scratch_directory(filename);
        else
            append_view(filename, queue_directory());
        if (chanpos) *chanpos = filename->length;
        if (special) {
            append_special_channel(filename, channel, count);
        } else {
            append_view(filename, channel);
            if (request < -1) request = hashed_subdirectory(-request, &unique);
            if (request >= 0) append_subdirectory(filename, request);
            if (spool) catvstrings(filename, "/spool");
            dirlength = filename->length;
            catvstrings(filename, "/ZZ");
        }
    }
    if (unique.length == 0) catuniquestring(&unique);
    vorl::cs_append(filename, &unique);
    if (count >= 0 && (count & 0xff) != 0 && dirlength > 0 && !os_environment.protect_on)
        make_directory(filename, dirlength);
    append_suffix(filename, count);
    filename->body[filename->length] = '\0';
    if (subdir) *subdir = static_cast<int32_t>(request + thousands * 1000);
}

int32_t os_increment_filename(vstring *filename, boolean apply, boolean hold) {
    if (filename == nullptr || vorl::text_length(*filename) == 0) return 0;
    vstring old;
    vorl::cs_copy(&old, filename);
    std::string_view text(filename->body, static_cast<size_t>(vorl::text_length(*filename)));
    size_t slash = text.rfind('/');
    size_t file_start = slash == std::string_view::npos ? 0 : slash + 1;
    if (hold) {
        // Only a dot of the file's own name starts the suffix.
        size_t dot = text.rfind('.');
        if (dot != std::string_view::npos && dot >= file_start) {
            filename->length = static_cast<int32_t>(dot + 1);
            catvstrings(filename, "HELD");
        }
    }
    int32_t counter = -1;
    if (file_start + 2 <= static_cast<size_t>(filename->length)) {
        int32_t high = charconv(filename->body[file_start]);
        int32_t low = charconv(filename->body[file_start + 1]);
        if (high >= 0 && low >= 0) counter = high * 36 + low - 1;
    }
    int32_t result = attempt_counter_start + 1;
    if (counter >= 0) {
        filename->body[file_start] = convchar(counter / 36);
        filename->body[file_start + 1] = convchar(counter % 36);
        result = attempt_counter_start - counter;
    }
    filename->body[filename->length] = '\0';
    bool changed = filename->length != old.length || memcmp(filename->body, old.body, old.length) != 0;
    if (apply && changed && !os_rename_file(&old, filename)) {
        vorl::cs_copy(filename, &old);
        filename->body[filename->length] = '\0';
        if (counter >= 0) result = attempt_counter_start + 1 - counter;
    }
    return result;
}

}  // extern "C"
