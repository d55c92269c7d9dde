// mm_message_output.cc - the buffered line writer of message files and
// the naming of finished files.
//
// Each context has three output blocks of BUFFER_SIZE bytes; block 2
// writes the message file, blocks 0 and 1 scratch files.  Lines go into
// the block and the block to the file in one write whenever it is full,
// so a file is written in whole blocks (a block made for a smaller
// BUFFER_SIZE, before the configuration was started again, is replaced at
// the next file and never overrun).  A message file is written under
// its temporary name, the final name plus ".tmp" in the same directory
// (created exclusively, never through a symbolic link); no reader's
// pattern takes such a name.  Closing flushes, synchronises under FSYNC
// and closes, deleting the temporary on any error; mmc_name_message then
// moves it to its final name without ever replacing a file, taking a new
// name when one is in the way, and synchronises the directory under
// FSYNC.  A crash therefore leaves at most a temporary, which the queue
// scan removes once it is old.
//
// Interface (vorl/enqueue/message_file.h): mmc_create_message,
// mmc_open_line, mmc_write_line, mmci_write_line, mmc_flush_line,
// mmc_close_line, mmc_delete_line, mmc_name_message; (enqueue/
// context_internal.h) name_message, sync_directory.
// Diagnostics: debug lines at the context's level, as the texts below
// show; failures set mm_output_error and mm_local_reply.os_val1.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "enqueue/context_internal.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/os/textfile.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr const char kTemporarySuffix[] = ".tmp";

bool valid_index(int32_t index) { return index >= 0 && index < MM_BUFFERS; }

// The file name as the system sees it: mm_filename through the tailor
// file, plus the temporary suffix for the message file.
std::string disk_name(const mm_context *c, int32_t index) {
    vstring translated{};
    os_get_tailor(&c->mm_filename, &translated);
    std::string name(translated.body, static_cast<size_t>(std::max<int32_t>(translated.length, 0)));
    if (index == MM_FILE_BUFFER) name += kTemporarySuffix;
    return name;
}

// Where the file of a buffer is being written: the message file's
// temporary as opened, a scratch file's name.
std::string open_name(const mm_context *c, int32_t index) {
    if (index != MM_FILE_BUFFER) return disk_name(c, index);
    return std::string(c->mm_temporary_name.body, static_cast<size_t>(std::max<int32_t>(c->mm_temporary_name.length, 0)));
}

void as_vstring(const std::string &s, vstring *v) {
    initstring(v, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), VSTRING_CAPACITY)));
    v->body[v->length] = '\0';
}

void write_block(mm_context *c, mm_buffer *b) {
    if (b->length <= 0) return;
    crash_point("write");
    int32_t err = 0;
    if (c->mm_fd < 0 || !os_write_file(c->mm_fd, 0, b->length, &err, b->body)) {
        if (c->mm_fd < 0) err = EBADF;
        c->mm_output_error = TRUE;
        c->mm_local_reply.os_val1 = err;
        mm_debug(c, 0, "  Error in os_write_file: %d\n", err);
    }
    b->length = 0;
}

}  // namespace

// Synchronises the directory that holds path.
bool sync_directory(const std::string &path, int *err) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    const bool ok = fsync(fd) == 0;
    if (!ok) *err = errno;
    close(fd);
    return ok;
}

namespace {

// Moves from to to unless to exists: 0, or the system error (EEXIST when
// a file is in the way).  File systems without an exclusive rename get a
// hard link and an unlink, which is exclusive as well.
int rename_exclusive(const std::string &from, const std::string &to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

int32_t attempt_count(boolean held, int32_t attempt) { return (held ? 256 : 0) + attempt; }

// The bytes a block can hold: BUFFER_SIZE, unless the block was made for
// a smaller BUFFER_SIZE (a configuration started again since the context
// was made), which its capacity then bounds.
int32_t block_room(const mm_buffer *b) { return std::min(buffer_size(), b->capacity); }

// A block for the next file: the one the context has when it is large
// enough for BUFFER_SIZE, else a new one.
void ready_block(mm_context *c, int32_t index) {
    mm_buffer *&b = c->mm_block_buffer[index];
    if (b != nullptr && b->capacity < buffer_size()) {
        free(b);
        b = nullptr;
    }
    if (b == nullptr) b = new_buffer(buffer_size());
}

}  // namespace


}  // namespace vorl::enqueue

using vorl::enqueue::mm_debug;

extern "C" {

boolean mmc_create_message(struct mm_context *c, const struct mm_channel *channel, boolean held,
                           int32_t block_estimate, int32_t *subdirectory, int32_t *errno1, int32_t *errno2) {
    if (c == nullptr || channel == nullptr) return FALSE;
    mm_debug(c, 7, "mmc_create_message: open message file\n");
    const int32_t wanted = channel->subdirs > 1 ? -channel->subdirs : -1;
    os_enable_privileges(FALSE);
    boolean opened = FALSE;
    for (int32_t attempt = 0; attempt < MM_CREATE_ATTEMPTS && !opened; ++attempt) {
        int32_t sub = wanted;
        c->mm_filename.length = 0;
        os_create_filename(channel->chancode, &sub, vorl::enqueue::attempt_count(held, attempt), &c->mm_filename,
                           nullptr, FALSE);
        if (subdirectory != nullptr) *subdirectory = sub;
        if (!mmc_open_line(c, MM_FILE_BUFFER, block_estimate, errno1, errno2)) continue;
        opened = TRUE;
        c->mm_filename_attempt = attempt;
        mm_debug(c, 7, "  Message file opened\n");
        c->mm_log_misc.message_start_time = static_cast<int32_t>(os_get_time_since_epoch());
    }
    os_disable_privileges();
    mm_debug(c, 7, "mmc_create_message: done \n");
    return opened;
}

boolean mmc_open_line(struct mm_context *c, int32_t index, int32_t block_estimate, int32_t *errno1,
                      int32_t *errno2) {
    if (c == nullptr || !vorl::enqueue::valid_index(index)) return FALSE;
    if (index == MM_FILE_BUFFER)
        mm_debug(c, 3, "mmc_open_line: Opening %.*s\n, block estimate %d.\n", c->mm_filename.length,
                 c->mm_filename.body, block_estimate);
    else
        mm_debug(c, 3, "mmc_open_line: Opening temporary file #%d.\n", index);
    vorl::enqueue::ready_block(c, index);
    const std::string name = vorl::enqueue::disk_name(c, index);
    mm_debug(c, 1, "  Translated filename: %.*s\n", static_cast<int>(name.size()), name.c_str());
    vstring path{};
    vorl::enqueue::as_vstring(name, &path);
    if (index == MM_FILE_BUFFER) copyvstring(&c->mm_temporary_name, &path);
    int32_t err = 0;
    vorl::enqueue::crash_point("create");
    const boolean ok = c->mm_block_buffer[index] != nullptr && os_open_file_write(&path, &c->mm_fd, &err, -1, FALSE);
    if (!ok) {
        c->mm_fd = -1;
        if (c->mm_block_buffer[index] == nullptr) err = ENOMEM;
    }
    mm_debug(c, 1, ok ? "  File opened\n" : "  File open error\n");
    if (errno1 != nullptr) *errno1 = err;
    if (errno2 != nullptr) *errno2 = 0;
    if (c->mm_block_buffer[index] != nullptr) c->mm_block_buffer[index]->length = 0;
    c->mm_output_error = FALSE;
    return ok;
}

void mmc_write_line(struct mm_context *c, int32_t index, const char *line, int32_t length, da_flags flags) {
    if (c == nullptr || !vorl::enqueue::valid_index(index)) return;
    mm_buffer *b = c->mm_block_buffer[index];
    if (b == nullptr) {
        c->mm_output_error = TRUE;
        return;
    }
    if (line == nullptr || length < 0) length = 0;
    if (length > 0 && line[length - 1] == '\n') --length;
    mm_debug(c, 7, "mmc_write_line: Output %d \"%.*s\"\n", index, length, line);
    const int32_t room = vorl::enqueue::block_room(b);
    auto put = [&](const char *bytes, int32_t n) {
        while (n > 0) {
            if (b->length >= room) vorl::enqueue::write_block(c, b);
            const int32_t k = std::min(n, room - b->length);
            memcpy(b->body + b->length, bytes, static_cast<size_t>(k));
            b->length += k;
            bytes += k;
            n -= k;
        }
    };
    put(line, length);
    if (flags == 0) put("\r\n", 2);
}

rp_replyval mmci_write_line(void *context, const bigvstring *line, da_flags flags) {
    if (line != nullptr) mmc_write_line(static_cast<mm_context *>(context), MM_FILE_BUFFER, line->body, line->length, flags);
    return RP_OK;
}

void mmc_flush_line(struct mm_context *c, int32_t index) {
    if (c == nullptr || !vorl::enqueue::valid_index(index) || c->mm_block_buffer[index] == nullptr) return;
    vorl::enqueue::write_block(c, c->mm_block_buffer[index]);
}

void mmc_close_line(struct mm_context *c, int32_t index) {
    if (c == nullptr || !vorl::enqueue::valid_index(index)) return;
    mmc_flush_line(c, index);
    const std::string name = vorl::enqueue::open_name(c, index);
    vstring path{};
    vorl::enqueue::as_vstring(name, &path);
    if (c->mm_fd < 0) {
        c->mm_output_error = TRUE;
        return;
    }
    vorl::enqueue::crash_point("close");
    int32_t err = 0;
    const boolean closed = os_close_bsfile(c->mm_fd, &path, &err, c->mm_output_error);
    c->mm_fd = -1;
    if (!closed) {
        mm_debug(c, 0, "  Close error in os_write_file: %d %d\n", c->mm_local_reply.os_val1, err);
        c->mm_output_error = TRUE;
        if (c->mm_local_reply.os_val1 == 0) c->mm_local_reply.os_val1 = err;
        unlink(name.c_str());  // a file that may not be whole never stays
    }
}

void mmc_delete_line(struct mm_context *c) {
    if (c == nullptr) return;
    const std::string name = vorl::enqueue::open_name(c, MM_FILE_BUFFER);
    vstring path{};
    vorl::enqueue::as_vstring(name, &path);
    int32_t err = 0;
    if (c->mm_fd >= 0) os_close_bsfile(c->mm_fd, &path, &err, TRUE);
    else unlink(name.c_str());
    c->mm_fd = -1;
    if (c->mm_block_buffer[MM_FILE_BUFFER] != nullptr) c->mm_block_buffer[MM_FILE_BUFFER]->length = 0;
}

boolean mmc_name_message(struct mm_context *c, const struct mm_channel *channel, boolean held, int32_t subdirectory,
                         int32_t *errno1) {
    return vorl::enqueue::name_message(c, channel, held, subdirectory, errno1, true);
}

}  // extern "C"

namespace vorl::enqueue {

bool name_message(mm_context *c, const mm_channel *channel, boolean held, int32_t subdirectory, int32_t *errno1,
                  bool sync) {
    if (c == nullptr || channel == nullptr) return FALSE;
    int32_t scratch = 0;
    if (errno1 == nullptr) errno1 = &scratch;
    const std::string temporary = vorl::enqueue::open_name(c, MM_FILE_BUFFER);
    if (c->mm_output_error || c->mm_fd >= 0 || temporary.empty()) {
        if (!temporary.empty()) unlink(temporary.c_str());
        *errno1 = c->mm_output_error ? c->mm_local_reply.os_val1 : EINVAL;
        return FALSE;
    }
    os_enable_privileges(FALSE);
    boolean named = FALSE;
    for (int32_t attempt = c->mm_filename_attempt;;) {
        const std::string final_name = vorl::enqueue::disk_name(c, 0);
        vorl::enqueue::crash_point("name");
        const int e = vorl::enqueue::rename_exclusive(temporary, final_name);
        if (e == 0) {
            int err = 0;
            if (sync && os_environment.mm_fsync && !sync_directory(final_name, &err)) {
                // The name may not survive a crash: take it back and fail.
                unlink(final_name.c_str());
                *errno1 = err;
                break;
            }
            named = TRUE;
            *errno1 = 0;
            break;
        }
        if (e != EEXIST || ++attempt >= MM_CREATE_ATTEMPTS) {
            unlink(temporary.c_str());
            *errno1 = e;
            break;
        }
        // A file is in the way: the next name of the same directory.
        int32_t sub = subdirectory;
        c->mm_filename.length = 0;
        os_create_filename(channel->chancode, &sub, vorl::enqueue::attempt_count(held, attempt), &c->mm_filename,
                           nullptr, FALSE);
        c->mm_filename_attempt = attempt;
    }
    c->mm_temporary_name.length = 0;
    os_disable_privileges();
    return named;
}

}  // namespace vorl::enqueue
