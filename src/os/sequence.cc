// sequence.cc - sequence numbers shared between processes, and the
// counter arithmetic of database keys.
//
// Interface: os_get_sequence_number (vorl/os/names.h) reserves a group of
// numbers from a sequence number file; os_increment and rshift
// (vorl/os/system.h) count a decimal digit text up and shift a word.
//
// A sequence number file holds the last number handed out in the form
// "%12ld": exactly 12 characters, right-aligned, no line end (an empty
// file counts as 0; blanks around the digits are allowed when reading).
// Numbers run from 0 to 99,999,999 and wrap.  A draw opens the file in
// read_exclusive (so other processes wait for its identity-checked
// exclusive record lock), reads the last number k, and hands out
// k + 1 ... k + group_size, writing the last of them back.
//
// Crash safety: the new value is written in place, 12 bytes at offset 0
// in one write, and flushed to disk before the lock is released; the file
// is never truncated first.  A process killed at any moment leaves either
// the old or the new value, so no number is handed out twice and the
// counter never goes back to 0.  (A longer file written by hand is blanked
// to its old length in the same write and only then cut to 12.)  A missing
// file is created with O_EXCL, so a file another process has just made is
// never emptied.
//
// Failures give -1: no VORL_USER_USERNAME or no read and write access for
// that account (with the write check), a file that holds no number (left
// as it is), a file that cannot be created, a write or flush that failed,
// or 22 tries, 2 seconds apart, that found the file locked.  Nothing is
// reported.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/build_config.h"
#include "vorl/os/files.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/names.h"
#include "vorl/os/privileges.h"
#include "vorl/os/system.h"
#include "vorl/os/tailor.h"

namespace {

constexpr int64_t number_cycle = 100000000;
constexpr int record_length = 12;
constexpr int most_tries = 22;
constexpr size_t most_file_bytes = 256;
// The wait between tries: 2 seconds, short in the test build.
constexpr unsigned retry_hundredths = VORL_TEST_BUILD ? 20 : 200;

int64_t process_counter = 0;

int32_t draw_from_process(int64_t group_size) {
    os_lock_mutex(&os_get_sequence_number_mutex);
    static constinit std::mutex guard;
    int64_t first;
    {
        std::lock_guard<std::mutex> hold(guard);
        first = process_counter;
        process_counter = (process_counter + group_size) % number_cycle;
    }
    os_unlock_mutex(&os_get_sequence_number_mutex);
    return static_cast<int32_t>(first);
}

// The number a file's text holds: blanks around the digits allowed, no
// text at all is 0; nothing when the text is not a number.
std::optional<int64_t> parse_number(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    size_t from = text.find_first_not_of(blanks);
    if (from == std::string_view::npos) return 0;
    text = text.substr(from, text.find_last_not_of(blanks) - from + 1);
    if (text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool write_all_at_start(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the last number from the locked file and writes back the last of
// the group.  The first number of the group, or -1.
int32_t take_numbers(int fd, int64_t group_size) {
    char buffer[most_file_bytes + 1];
    ssize_t got;
    do got = pread(fd, buffer, sizeof buffer, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0 || static_cast<size_t>(got) > most_file_bytes) return -1;
    std::optional<int64_t> last = parse_number(std::string_view(buffer, static_cast<size_t>(got)));
    if (!last) return -1;
    int64_t first = (*last + 1) % number_cycle;
    char record[record_length + 1];
    snprintf(record, sizeof record, "%12ld", static_cast<long>((first + group_size - 1) % number_cycle));
    std::string text(record, record_length);
    if (got > record_length) text.append(static_cast<size_t>(got) - record_length, ' ');
    if (!write_all_at_start(fd, text) || fsync(fd) != 0) return -1;
    if (got > record_length && ftruncate(fd, record_length) == 0) (void)fsync(fd);
    return static_cast<int32_t>(first);
}

// Creates the missing file without ever replacing one that another process
// made meanwhile.  False when it can neither be made nor found.
bool create_file(const std::string &path) {
    bool privileged = std::string_view(path).starts_with("/vorl/");
    if (privileged) os_enable_privileges(FALSE);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error_number = errno;
    if (fd >= 0) close(fd);
    if (privileged) os_disable_privileges();
    return fd >= 0 || error_number == EEXIST;
}

bool may_write(const vstring &path) {
    vstring user;
    if (!os_get_tailors("VORL_USER_USERNAME", &user) || vorl::text_length(user) == 0) return false;
    return os_check_access(&path, &user) == 0;
}

}  // namespace

extern "C" {

int32_t os_get_sequence_number(const vstring *name, int32_t group_size, boolean write_check) {
    // A group of no numbers would hand the next caller the same number.
    int64_t group = std::max<int32_t>(group_size, 1) % number_cycle;
    if (group == 0) group = number_cycle;
    if (name == nullptr || vorl::text_length(*name) == 0) return draw_from_process(group);
    os_init_startup();
    vstring path;
    os_get_tailor(name, &path);
    if (write_check && !may_write(path)) return -1;
    const std::string path_text(path.body, static_cast<size_t>(vorl::text_length(path)));
    for (int attempt = 1; attempt <= most_tries; ++attempt) {
        FILE *f = nullptr;
        vstring open_name;
        vorl::cs_copy(&open_name, &path);
        int32_t opened = os_open_file(&f, &open_name, read_exclusive, 0, nullptr, nullptr);
        if (opened == 1) {
            int32_t first = take_numbers(fileno(f), group);
            os_close_file(f);
            return first;
        }
        if (opened == 0) {
            if (!create_file(path_text)) return -1;
            continue;  // made (or found): read it at once
        }
        if (attempt < most_tries) os_centi_sleep(retry_hundredths);
    }
    return -1;
}

void os_increment(char *text, int32_t length) {
    if (text == nullptr) return;
    for (int32_t i = length - 1; i >= 0; --i) {
        if (static_cast<unsigned char>(text[i]) <= '8') {
            ++text[i];
            return;
        }
        text[i] = '0';
    }
}

uint32_t rshift(uint32_t value, int32_t count) { return value >> (static_cast<uint32_t>(count) & 31u); }

}  // extern "C"
