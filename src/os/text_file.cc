// text_file.cc - text files read and appended a line at a time, and block
// files held under an exclusive lock.
//
// A text file (a log) is opened for reading and appending as an "a+"
// stream: reading starts at the beginning, writes always go to the end.
// Without the share flag the stream's file is held under a write record
// lock on the whole file, taken without waiting.  Lines are read with
// their line end removed and written with a line feed added, flushed at
// once so that other processes appending to the same log see whole lines.
//
// A block file is a bare descriptor opened read-write (read-only when that
// is refused), created 0744 when missing, locked the same way.
//
// Diagnostics: none; every routine leaves 0 or the system's error number in
// its error argument.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "os/cut_name.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/textfile.h"

namespace {

int32_t *or_ignored(int32_t *err) {
    thread_local int32_t ignored;
    return err != nullptr ? err : &ignored;
}

int32_t fail(int32_t *err, int error_number) {
    *err = error_number;
    return -1;
}

// The whole-file write lock, without waiting: 0 or the error number.
int lock_whole_file(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock) == 0 ? 0 : errno;
}

// Holds the process file mutex for the life of the object.
struct FileMutexHold {
    FileMutexHold() { os_lock_file_mutex(); }
    ~FileMutexHold() { os_unlock_file_mutex(); }
    FileMutexHold(const FileMutexHold &) = delete;
    FileMutexHold &operator=(const FileMutexHold &) = delete;
};

// The open of os_open_text: the stream, or null with the error number.
FILE *open_append_stream(const std::string &path, int *error_number) {
    FileMutexHold hold;
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error_number = errno;
        return nullptr;
    }
    FILE *stream = fdopen(fd, "a+");
    if (stream == nullptr) {
        *error_number = errno;
        close(fd);
    }
    return stream;
}

}  // namespace

int32_t os_open_text(FILE **stream, const vstring *name, int32_t *err, boolean share) {
    err = or_ignored(err);
    if (stream == nullptr) return fail(err, EINVAL);
    *stream = nullptr;
    std::string path = vorl::os::cut_name(name, vorl::os::kNameCut251);
    int error_number = 0;
    FILE *opened = open_append_stream(path, &error_number);
    if (opened == nullptr) return fail(err, error_number);
    if (!share) {
        if (int refused = lock_whole_file(fileno(opened)); refused != 0) {
            fclose(opened);
            return fail(err, refused);
        }
    }
    rewind(opened);
    *stream = opened;
    *err = 0;
    return 0;
}

int32_t os_read_text(FILE *stream, int32_t size, int32_t *length, int32_t *err, char *buffer) {
    err = or_ignored(err);
    if (stream == nullptr || buffer == nullptr || size < 2) return fail(err, EINVAL);
    // One line as fgets reads it, counted byte by byte so that a NUL inside
    // the line does not shorten it.
    int32_t n = 0;
    int c = 0;
    while (n < size - 1 && (c = getc(stream)) != EOF) {
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return fail(err, ferror(stream) ? errno : 0);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) --n;
    buffer[n] = '\0';
    if (length != nullptr) *length = n;
    *err = 0;
    return 0;
}

int32_t os_write_text(FILE *stream, int32_t length, int32_t *err, const char *text) {
    err = or_ignored(err);
    if (stream == nullptr || text == nullptr || length <= 0) return fail(err, EINVAL);
    fflush(stream);
    errno = 0;
    if (fwrite(text, static_cast<size_t>(length), 1, stream) != 1 || fputc('\n', stream) == EOF ||
        fflush(stream) != 0)
        return fail(err, errno != 0 ? errno : EIO);
    *err = 0;
    return 0;
}

int32_t os_close_text(FILE **stream, int32_t *err) {
    err = or_ignored(err);
    if (stream == nullptr || *stream == nullptr) return fail(err, EBADF);
    int status = fclose(*stream);
    *stream = nullptr;
    if (status != 0) return fail(err, errno);
    *err = 0;
    return 0;
}

int32_t os_open_block(int32_t *fd, const vstring *name, int32_t *err, boolean share) {
    err = or_ignored(err);
    if (fd == nullptr) return fail(err, EINVAL);
    *fd = -1;
    std::string path = vorl::os::cut_name(name, vorl::os::kNameCut251);
    int opened = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0744);
    if (opened < 0) opened = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0744);
    if (opened < 0) return fail(err, errno);
    if (!share) {
        if (int refused = lock_whole_file(opened); refused != 0) {
            close(opened);
            return fail(err, refused);
        }
    }
    *fd = opened;
    *err = 0;
    return 0;
}

int32_t os_close_block(int32_t fd, int32_t *err) {
    err = or_ignored(err);
    if (close(fd) != 0) return fail(err, errno);
    *err = 0;
    return 0;
}
