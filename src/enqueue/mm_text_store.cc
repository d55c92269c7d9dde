// mm_text_store.cc - the two message temporaries of a submission context:
// body lines in memory, the spill to a scratch file, and reading back.
//
// A body line is kept in the temporary's chunk list, in records of at
// most 8190 bytes (longer lines as several records, all but the last
// flagged as going on), until the body passes MAX_INTERNAL_BLOCKS; from
// then on its lines go to the temporary's scratch file, one line of text
// per stored line with a line feed after each complete one.  Lines that
// reached the chunk list stay there: the body is read back from the chunk
// list first and from the scratch file after it.
//
// The scratch file is made in the scratch directory (VORL_SCRATCH, "/tmp/"
// when unset) under a fresh unique name, created exclusively with
// permission 0600, never through a symbolic link, closed on exec, and
// deleted at once, so nothing is left behind whatever happens to the
// process.  It stays open for later messages of the context, emptied on
// each new spill.  When the context ends it is emptied and kept, one file
// for the process, for the next context that spills into the same
// directory, so that a program submitting each message on a fresh context
// does not make a new file for each one (a child of a fork leaves its
// parent's alone).  It is written and read
// through the context's output block of the temporary (mm_block_buffer 0
// or 1): position -1 while the block collects lines to write, else the
// next unread byte of what was read.
//
// Counting: every stored line adds its length to the body's bytes, plus 2
// for a complete line (the CR LF it gets in a message file), and 1 to its
// lines; with BLOCK_SIZE above 1 whole blocks are carried out of the
// bytes.  The body's limits are compared only once it is in the scratch
// file; the header's are the classifier's.
//
// Interface (vorl/enqueue/text.h): mmc_reset_line, mmci_reset_line,
// mmc_read_line, mmci_read_line, mmc_get_line; (enqueue/text_internal.h)
// store_body_line, flush_scratch, carry_blocks, mm_intake_failure and the
// option accessors.
// Diagnostics: 169 "cannot write to internal buffer", 169 "cannot open
// temporary message file" (with the two system values) in the context's
// reply; a failed write sets mm_output_error and os_val1.  Each marks the
// intake failure.  Debug lines at the context's level: above 3 each body
// line kept in memory, above 4 each one written to the file, above 7 each
// line read back, above 0 the file's opening, rewriting, resetting and
// failures.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "enqueue/context_internal.h"
#include "enqueue/text_internal.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/text.h"
#include "vorl/mime/chunk.h"
#include "vorl/os/names.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"

namespace vorl::enqueue {
namespace {

constexpr int32_t kRecordMax = 8190;
// The longest line a read takes from the scratch file: mmc_read_line's
// and mmc_get_line's.
constexpr int32_t kReadLineMax = 8189;
constexpr int32_t kGetLineMax = 8191;
constexpr int32_t kWriting = -1;
constexpr int kScratchAttempts = 100;
constexpr size_t kMostPath = 251;
constexpr int32_t kDefaultBlockSize = 1024;
constexpr int32_t kDefaultMaxInternalBlocks = 30;

void fail_intake(mm_context *c) { c->mm_intake_failed = TRUE; }

// ---- the scratch file and its block ----

std::string scratch_directory() {
    vstring dir{};
    if (!os_get_tailors("VORL_SCRATCH", &dir) || dir.length <= 0) return "/tmp/";
    std::string text(dir.body, static_cast<size_t>(dir.length));
    if (text.back() != '/') text += '/';
    return text;
}

// The scratch file an ended context gave back: its descriptor (-1 when
// there is none) and the process that holds it.
struct SpareScratch {
    std::mutex lock;
    int fd = -1;
    pid_t owner = 0;
};

SpareScratch &spare_scratch() {
    static SpareScratch *spare = new SpareScratch;  // never destroyed: contexts may end at exit
    return *spare;
}

// The spare scratch file, positioned at its start, when this process
// holds it and it lies on dir's file system; else -1 (another process's
// copy is closed).
int take_spare_scratch(const std::string &dir) {
    SpareScratch &s = spare_scratch();
    std::lock_guard<std::mutex> held(s.lock);
    if (s.fd < 0) return -1;
    if (s.owner != getpid()) {
        close(s.fd);
        s.fd = -1;
        return -1;
    }
    struct stat file {}, directory {};
    if (fstat(s.fd, &file) != 0 || stat(dir.c_str(), &directory) != 0 || file.st_dev != directory.st_dev ||
        lseek(s.fd, 0, SEEK_SET) != 0)
        return -1;
    const int fd = s.fd;
    s.fd = -1;
    return fd;
}

// Makes the scratch file and deletes its name: the descriptor, or -1 with
// the system error in *error.
int make_scratch_file(int *error) {
    const std::string dir = scratch_directory();
    if (const int spare = take_spare_scratch(dir); spare >= 0) {
        *error = 0;
        return spare;
    }
    *error = EEXIST;
    for (int attempt = 0; attempt < kScratchAttempts && *error == EEXIST; ++attempt) {
        vstring unique{};
        catuniquestring(&unique);
        std::string path = (dir + std::string(unique.body, static_cast<size_t>(unique.length)) + ".00").substr(0, kMostPath);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            unlink(path.c_str());
            *error = 0;
            return fd;
        }
        *error = errno;
    }
    return -1;
}

// The output block of a temporary, made on first use.
mm_buffer *block_of(mm_context *c, int32_t which) {
    mm_buffer *&b = c->mm_block_buffer[which];
    if (b == nullptr) b = new_buffer(buffer_size());
    return b;
}

void write_failed(mm_context *c, int error) {
    c->mm_local_reply.os_val1 = error;
    c->mm_output_error = TRUE;
    fail_intake(c);
    mm_debug(c, 0, "  Error in fprintf: %d\n", error);
}

// Writes the block's collected bytes to the scratch file.
void write_block(mm_context *c, int32_t which, mm_buffer *b) {
    if (b->position != kWriting || b->length <= 0) return;
    const char *p = b->body;
    size_t left = static_cast<size_t>(b->length);
    b->length = 0;
    const int fd = c->mm_tmpfile[which];
    if (fd < 0) {
        write_failed(c, EBADF);
        return;
    }
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_failed(c, n < 0 ? errno : ENOSPC);
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Makes the block collect lines to write, from the end of the file.
void start_writing(mm_context *c, int32_t which, mm_buffer *b) {
    if (b->position == kWriting) return;
    if (c->mm_tmpfile[which] >= 0) lseek(c->mm_tmpfile[which], 0, SEEK_END);
    b->position = kWriting;
    b->length = 0;
}

void append_bytes(mm_context *c, int32_t which, const char *bytes, int32_t length) {
    mm_buffer *b = block_of(c, which);
    if (b == nullptr) {
        write_failed(c, ENOMEM);
        return;
    }
    start_writing(c, which, b);
    while (length > 0) {
        if (b->length >= b->capacity) write_block(c, which, b);
        const int32_t k = std::min(length, b->capacity - b->length);
        std::memcpy(b->body + b->length, bytes, static_cast<size_t>(k));
        b->length += k;
        bytes += k;
        length -= k;
    }
}

// Opens (or empties) the scratch file of the temporary being written.
rp_replyval open_scratch(mm_context *c) {
    const int32_t w = c->mm_writewhich;
    os_enable_privileges(FALSE);
    rp_replyval result = RP_OK;
    mm_buffer *b = block_of(c, w);
    if (c->mm_tmpfile_open[w] == MM_SCRATCH_EARLIER && c->mm_tmpfile[w] >= 0) {
        mm_debug(c, 0, "mm_open_tmpfile: Rewriting message temporary %d.\n", w);
        if (ftruncate(c->mm_tmpfile[w], 0) != 0) write_failed(c, errno);
        lseek(c->mm_tmpfile[w], 0, SEEK_SET);
        c->mm_tmpfile_open[w] = MM_SCRATCH_CURRENT;
    } else {
        c->mm_tmpfile_names[w].length = 0;
        int error = 0;
        const int fd = make_scratch_file(&error);
        if (fd >= 0) {
            mm_debug(c, 0, "mm_open_tmpfile: Message temporary %d opened.\n", w);
            c->mm_tmpfile[w] = fd;
            c->mm_tmpfile_open[w] = MM_SCRATCH_CURRENT;
        } else {
            mm_debug(c, 0, "mm_open_tmpfile: Message temporary open failed, status = (%d,%d)\n", error, 0);
            static constexpr char kText[] = "cannot open temporary message file";
            mmc_wrply(c, RP_FCRT, kText, static_cast<int32_t>(sizeof kText - 1), error, 0);
            fail_intake(c);
            result = RP_FCRT;
        }
    }
    if (b != nullptr) {
        b->position = kWriting;
        b->length = 0;
    }
    os_disable_privileges();
    return result;
}

// Reads into the block; false at the end of the file or on an error.
bool fill_block(mm_context *c, int32_t which, mm_buffer *b) {
    const int fd = c->mm_tmpfile[which];
    if (fd < 0) return false;
    for (;;) {
        const ssize_t n = read(fd, b->body, static_cast<size_t>(b->capacity));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) mm_debug(c, 0, "  Error reading message temporary: %d\n", errno);
        b->position = 0;
        b->length = n > 0 ? static_cast<int32_t>(n) : 0;
        return n > 0;
    }
}

// Reads the next line of the scratch file of the temporary being read, at
// most `most` bytes, into line: 9 (flags 1 when no line feed ends it), or
// 139 when nothing is left.  A line feed right behind a full line is
// taken with it.
rp_replyval read_scratch_line(mm_context *c, int32_t which, int32_t most, bigvstring *line, da_flags *flags) {
    mm_buffer *b = block_of(c, which);
    if (b == nullptr || c->mm_tmpfile[which] < 0) return RP_EOF;
    if (b->position == kWriting) {
        write_block(c, which, b);
        b->position = b->length = 0;
    }
    line->length = 0;
    bool ended = false, any = false;
    while (!ended) {
        if (b->position >= b->length && !fill_block(c, which, b)) break;
        any = true;
        const char *start = b->body + b->position;
        const size_t avail = static_cast<size_t>(b->length - b->position);
        const size_t room = static_cast<size_t>(most - line->length);
        const auto *lf = static_cast<const char *>(std::memchr(start, '\n', std::min(avail, room + 1)));
        const size_t take = lf != nullptr ? static_cast<size_t>(lf - start) : std::min(avail, room);
        std::memcpy(line->body + line->length, start, take);
        line->length += static_cast<int32_t>(take);
        b->position += static_cast<int32_t>(take);
        if (lf != nullptr) {
            ++b->position;
            ended = true;
        } else if (line->length >= most) {
            break;
        }
    }
    if (!any) return RP_EOF;
    *flags = ended ? 0 : DA_FLAG_NO_LINE_BREAK;
    return RP_OK;
}

// ---- counting ----

void count_stored(mm_size_record *size, int32_t length, da_flags flags) {
    if (flags == 0) size->lines += 1;
    size->bytes += length + (flags == 0 ? 2 : 0);
}

bool count_body_line(mm_context *c, int32_t length, da_flags flags) {
    c->mm_current_line_length += length;
    if (flags == 0) {
        c->mm_maximum_line_length = std::max(c->mm_maximum_line_length, c->mm_current_line_length);
        c->mm_current_line_length = 0;
    }
    count_stored(&c->mm_message_size, length, flags);
    return carry_blocks(&c->mm_message_size);
}

void count_read_line(mm_context *c, int32_t length, da_flags flags) {
    count_stored(&c->mm_part_size, length, flags);
    carry_blocks(&c->mm_part_size);
}

// ---- the two body states ----

rp_replyval store_in_memory(mm_context *c, int32_t w, const char *bytes, int32_t length, da_flags flags) {
    mm_debug(c, 3, "mmc_output_line(0x%08lx) internal body line: %.*s\n", context_address(c), length, bytes);
    rp_replyval result = RP_OK;
    const char *p = bytes;
    int32_t left = length;
    do {
        const int32_t n = std::min(left, kRecordMax);
        const da_flags f = left > kRecordMax ? DA_FLAG_NO_LINE_BREAK : flags;
        if (!da_write_segment(&c->mm_tmpchunk_first[w], &c->mm_tmpchunk_last[w], p, n, f)) {
            static constexpr char kText[] = "cannot write to internal buffer";
            mmc_wrply(c, RP_FCRT, kText, static_cast<int32_t>(sizeof kText - 1), 0, 0);
            fail_intake(c);
            result = RP_FCRT;
        }
        p += n;
        left -= n;
    } while (left > 0);
    const bool carried = count_body_line(c, length, flags);
    const int32_t block_size = text_block_size();
    const bool spill = block_size > 1 ? carried && c->mm_message_size.blocks > text_max_internal_blocks()
                                      : c->mm_message_size.bytes > text_max_internal_blocks();
    if (spill) {
        c->mm_in_place[w] = MM_TEXT_BODY_SCRATCH;
        if (c->mm_tmpfile_open[w] != MM_SCRATCH_CURRENT) {
            const rp_replyval opened = open_scratch(c);
            if (opened != RP_OK) result = opened;
        }
    }
    return result;
}

rp_replyval store_in_file(mm_context *c, int32_t w, const char *bytes, int32_t length, da_flags flags) {
    mm_debug(c, 4, "mmc_output_line(0x%08lx) external body line: %.*s\n", context_address(c), length, bytes);
    if (c->mm_tmpfile[w] >= 0 && c->mm_tmpfile_open[w] == MM_SCRATCH_CURRENT) {
        append_bytes(c, w, bytes, length);
        if (flags == 0) append_bytes(c, w, "\n", 1);
    } else {
        // The file never opened (the spill answered 169): the line is lost
        // and the message already marked as incomplete.
        c->mm_output_error = TRUE;
        fail_intake(c);
    }
    count_body_line(c, length, flags);
    const int32_t size = size_for_limits(c->mm_message_size);
    if (size > c->mm_blocklimit || size > c->mm_disklimit || c->mm_message_size.lines > c->mm_linelimit)
        c->mm_pastlimit = TRUE;
    return RP_OK;
}

}  // namespace

void give_back_scratch(int fd) {
    SpareScratch &s = spare_scratch();
    std::unique_lock<std::mutex> held(s.lock);
    if (s.fd >= 0 && s.owner == getpid()) {
        held.unlock();
        close(fd);
        return;
    }
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    // Emptied now, so an idle process holds no disk space for it.
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return;
    }
    s.fd = fd;
    s.owner = getpid();
}

bool mm_intake_failure(const mm_context *c) { return c != nullptr && c->mm_intake_failed; }

int32_t text_block_size() { return mm_master_table != nullptr ? mm_master_table->block_size : kDefaultBlockSize; }

int32_t text_max_internal_blocks() {
    return mm_master_table != nullptr ? mm_master_table->max_internal_blocks : kDefaultMaxInternalBlocks;
}

int32_t text_header_limit() { return mm_master_table != nullptr ? mm_master_table->global_headerlimit : INT32_MAX; }

int32_t size_for_limits(const mm_size_record &size) { return text_block_size() > 1 ? size.blocks : size.bytes; }

bool carry_blocks(mm_size_record *size) {
    const int32_t block_size = text_block_size();
    if (block_size <= 1 || size->bytes <= block_size) return false;
    size->blocks += size->bytes / block_size;
    size->bytes %= block_size;
    return true;
}

rp_replyval store_body_line(mm_context *c, const char *bytes, int32_t length, da_flags flags) {
    if (length > 0 && bytes[length - 1] == '\n') --length;
    const int32_t w = c->mm_writewhich;
    if (c->mm_in_place[w] == MM_TEXT_BODY_MEMORY) return store_in_memory(c, w, bytes, length, flags);
    return store_in_file(c, w, bytes, length, flags);
}

void flush_scratch(mm_context *c, int32_t which) {
    if (c == nullptr || which < 0 || which > 1 || c->mm_tmpfile_open[which] != MM_SCRATCH_CURRENT) return;
    mm_buffer *b = c->mm_block_buffer[which];
    if (b != nullptr) write_block(c, which, b);
}

}  // namespace vorl::enqueue

using vorl::enqueue::mm_debug;

extern "C" {

rp_replyval mmc_reset_line(struct mm_context *c) {
    if (c == nullptr) return RP_OK;
    const int32_t r = c->mm_readwhich;
    c->mm_tmpchunk_middle[r] = c->mm_tmpchunk_first[r];
    c->mm_tmpchunk_position[r] = 4;
    if (c->mm_tmpfile_open[r] == vorl::enqueue::MM_SCRATCH_CURRENT) {
        mm_debug(c, 0, "mmc_reset_line: Resetting message temporary %d.\n", r);
        mm_buffer *b = vorl::enqueue::block_of(c, r);
        if (b != nullptr) {
            vorl::enqueue::write_block(c, r, b);
            b->position = b->length = 0;
        }
        if (c->mm_tmpfile[r] >= 0) lseek(c->mm_tmpfile[r], 0, SEEK_SET);
    }
    c->mm_part_size = mm_size_record{};
    return RP_OK;
}

rp_replyval mmci_reset_line(void *context) { return mmc_reset_line(static_cast<mm_context *>(context)); }

rp_replyval mmc_read_line(struct mm_context *c, bigvstring *line, da_flags *flags) {
    if (c == nullptr || line == nullptr) return RP_EOF;
    da_flags ignored = 0;
    if (flags == nullptr) flags = &ignored;
    const int32_t r = c->mm_readwhich;
    rp_replyval result = RP_EOF;
    if (c->mm_tmpchunk_middle[r] != nullptr &&
        da_read_line(&c->mm_tmpchunk_middle[r], &c->mm_tmpchunk_position[r], line, flags))
        result = RP_OK;
    else if (c->mm_tmpfile_open[r] == vorl::enqueue::MM_SCRATCH_CURRENT)
        result = vorl::enqueue::read_scratch_line(c, r, vorl::enqueue::kReadLineMax, line, flags);
    if (result != RP_OK) return result;
    mm_debug(c, 7, "mmc_read_line: Input \"%.*s\"\n", line->length, line->body);
    vorl::enqueue::count_read_line(c, line->length, *flags);
    return RP_OK;
}

rp_replyval mmci_read_line(void *context, bigvstring *line, da_flags *flags) {
    return mmc_read_line(static_cast<mm_context *>(context), line, flags);
}

rp_replyval mmc_get_line(struct mm_context *c, bigvstring **line, da_flags *flags) {
    if (c == nullptr || line == nullptr) return RP_EOF;
    da_flags ignored = 0;
    if (flags == nullptr) flags = &ignored;
    const int32_t r = c->mm_readwhich;
    rp_replyval result = RP_EOF;
    if (c->mm_tmpchunk_middle[r] != nullptr &&
        da_get_line(&c->mm_tmpchunk_middle[r], &c->mm_tmpchunk_position[r], line, flags)) {
        result = RP_OK;
    } else if (c->mm_tmpfile_open[r] == vorl::enqueue::MM_SCRATCH_CURRENT) {
        result = vorl::enqueue::read_scratch_line(c, r, vorl::enqueue::kGetLineMax, &c->mm_line_buffer,
                                                  &c->mm_line_buffer_flags);
        *flags = c->mm_line_buffer_flags;
        *line = &c->mm_line_buffer;
    }
    if (result != RP_OK) return result;
    mm_debug(c, 7, "mmc_get_line: Input \"%.*s\"\n", (*line)->length, (*line)->body);
    vorl::enqueue::count_read_line(c, (*line)->length, *flags);
    return RP_OK;
}

}  // extern "C"
