// message_file.cc - bounded reads of a message file's head, dropping one
// recipient's reference, and reading the head for listings.
//
// The head's layout is described once in vorl/mailcrib/message_file.h.
// Nothing here trusts a number of the head: every position, length and
// msg_data_pos is held against the file's size (or the head read) before
// a byte is read through it, and a slot outside recipient_count is never
// touched.
//
// Dropping a reference clears the slot's byte under an exclusive lock on
// that byte first and then lowers reference_count under an exclusive lock
// on its four bytes; the drop that brings the count to 0 removes the file.
// A process killed between the two leaves the count one too high, so the
// file outlives its last reference rather than vanishing under a live one.
//
// Interface (vorl/mailcrib/message_file.h): MAILCRIB_message_ref_decrement,
// MAILCRIB_message_dump, MAILCRIB_message_read, MAILCRIB_message_end.
// Diagnostics: none; failures are statuses.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "mailcrib/message_file_internal.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"

namespace vorl::mailcrib {

bool read_at(int fd, uint64_t pos, void *buffer, size_t n) {
    char *to = static_cast<char *>(buffer);
    while (n > 0) {
        ssize_t got = pread(fd, to, n, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got, pos += static_cast<uint64_t>(got), n -= static_cast<size_t>(got);
    }
    return true;
}

int32_t read_preamble(int fd, MAILCRIB_message_preamble *preamble, uint64_t *size) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !read_at(fd, 0, preamble, sizeof *preamble)) return MAILCRIB_ERR_BADMSGFILE;
    *size = static_cast<uint64_t>(st.st_size);
    return preamble->msg_data_pos > *size ? MAILCRIB_ERR_BADMSGFILE : MAILCRIB_OK;
}

bool item_at(const char *head, uint64_t limit, uint32_t pos, MessageItem *item) {
    *item = MessageItem{};
    if (pos == 0) return true;
    if (uint64_t{pos} + 2 > limit) return false;
    uint32_t length = static_cast<unsigned char>(head[pos + 1]);
    if (uint64_t{pos} + 2 + length > limit) return false;
    item->text = head + pos + 2;
    item->length = length;
    return true;
}

bool file_item_at(int fd, uint64_t size, uint32_t pos, char *text, uint32_t *length) {
    *length = 0;
    if (pos == 0) return true;
    unsigned char tag_len[2];
    if (uint64_t{pos} + 2 > size || !read_at(fd, pos, tag_len, 2)) return false;
    if (uint64_t{pos} + 2 + tag_len[1] > size || !read_at(fd, uint64_t{pos} + 2, text, tag_len[1])) return false;
    *length = tag_len[1];
    return true;
}

bool head_items_fit(const char *head, uint64_t limit, const MAILCRIB_message_preamble &preamble) {
    MessageItem item;
    for (uint32_t pos : {preamble.env_id_pos, preamble.msg_id_pos, preamble.env_from_pos})
        if (!item_at(head, limit, pos, &item)) return false;
    const int per_record = preamble.msg_version == 0 ? 2 : 3;
    uint64_t pos = preamble.first_to_pos;
    for (uint64_t slot = 0; slot < preamble.recipient_count; ++slot) {
        for (int i = 0; i < per_record; ++i) {
            if (pos == 0 || pos + 2 > limit) return false;
            pos += 2 + static_cast<unsigned char>(head[pos + 1]);
            if (pos > limit) return false;
        }
    }
    return true;
}

void copy_item(const char *text, uint32_t length, char *buffer, int32_t *len, int32_t min_capacity) {
    if (buffer == nullptr || len == nullptr || *len < min_capacity || *len <= 0) return;
    uint32_t n = length < static_cast<uint32_t>(*len - 1) ? length : static_cast<uint32_t>(*len - 1);
    if (n > 0) memcpy(buffer, text, n);
    buffer[n] = '\0';
    *len = static_cast<int32_t>(n);
}

void (*drop_step_hook)(int step) = nullptr;

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

namespace {

int32_t path_length(const char *fspec) {
    size_t n = strnlen(fspec, MAILCRIB_PATH_MAX + 1);
    return static_cast<int32_t>(n);
}

bool write_at(int fd, uint64_t pos, const void *buffer, size_t n) {
    return pwrite(fd, buffer, n, static_cast<off_t>(pos)) == static_cast<ssize_t>(n);
}

// Lowers reference_count under its lock; removes the file at 0 (*removed
// then true).
int32_t lower_count(int fd, lock_block *lock, const char *fspec, bool *remove_after_close, bool *removed) {
    int32_t st = MAILCRIB_lock(lock, MAILCRIB_LOCK_EXCLUSIVE, MAILCRIB_MSG_REFCOUNT_POS, 4, 1);
    if (st != MAILCRIB_OK) return st;
    uint32_t count;
    if (!read_at(fd, MAILCRIB_MSG_REFCOUNT_POS, &count, sizeof count)) return MAILCRIB_ERR_READ;
    if (count > 0) --count;
    if (count > 0) return write_at(fd, MAILCRIB_MSG_REFCOUNT_POS, &count, sizeof count) ? MAILCRIB_OK : MAILCRIB_ERR_WRITE;
    if (unlink(fspec) == 0) {
        *removed = true;
        return MAILCRIB_OK;
    }
    if (!write_at(fd, MAILCRIB_MSG_REFCOUNT_POS, &count, sizeof count)) return MAILCRIB_ERR_WRITE;
    *remove_after_close = true;
    return MAILCRIB_OK;
}

}  // namespace

int32_t MAILCRIB_message_ref_decrement(const char *fspec, int32_t index, int32_t *deleted) {
    int32_t dummy;
    if (deleted == nullptr) deleted = &dummy;
    *deleted = 0;
    if (fspec == nullptr) return MAILCRIB_ERR_BADARG;
    int fd = -1;
    int32_t st = MAILCRIB_open_file_write(&fd, fspec, path_length(fspec), 0, 0, 0, 0);
    if (st != MAILCRIB_OK) {
        struct stat gone {};
        return stat(fspec, &gone) != 0 && (errno == ENOENT || errno == ENOTDIR) ? MAILCRIB_OK : st;
    }
    lock_block lock;
    MAILCRIB_init_lock(&lock, fspec, 0);
    lock.fd = fd;
    bool remove_after_close = false, removed = false;
    MAILCRIB_message_preamble preamble;
    uint64_t size = 0;
    st = read_preamble(fd, &preamble, &size);
    const uint64_t byte_pos = MAILCRIB_MSG_REFBYTES_POS + static_cast<uint64_t>(index);
    if (st == MAILCRIB_OK && (index < 0 || static_cast<uint32_t>(index) >= preamble.recipient_count ||
                              byte_pos >= size))
        st = MAILCRIB_ERR_BADMSGFILE;
    if (st == MAILCRIB_OK) st = MAILCRIB_lock(&lock, MAILCRIB_LOCK_EXCLUSIVE, static_cast<uint32_t>(byte_pos), 1, 1);
    unsigned char live = 0;
    if (st == MAILCRIB_OK && !read_at(fd, byte_pos, &live, 1)) st = MAILCRIB_ERR_READ;
    if (st == MAILCRIB_OK && live != 0) {
        const unsigned char zero = 0;
        if (!write_at(fd, byte_pos, &zero, 1)) st = MAILCRIB_ERR_WRITE;
        if (st == MAILCRIB_OK) {
            MAILCRIB_unlock(&lock, static_cast<uint32_t>(byte_pos), 1, 1);
            *deleted = 1;
            if (drop_step_hook != nullptr) drop_step_hook(1);
            st = lower_count(fd, &lock, fspec, &remove_after_close, &removed);
            if (drop_step_hook != nullptr) drop_step_hook(2);
        }
    }
    // A removed file is closed without being flushed: nothing can reach
    // its blocks any more.
    int32_t closed = MAILCRIB_OK;
    if (removed)
        close(fd);
    else
        closed = MAILCRIB_close_file(fd, &lock);
    if (remove_after_close) unlink(fspec);
    return st != MAILCRIB_OK ? st : closed;
}

int32_t MAILCRIB_message_dump(const char *fspec, int32_t fspec_len, char **info, int *fd) {
    if (info != nullptr) *info = nullptr;
    if (fd != nullptr) *fd = -1;
    if (fspec == nullptr || info == nullptr || fd == nullptr) return MAILCRIB_ERR_BADARG;
    if (fspec_len <= 0) return MAILCRIB_ERR_BADLEN;
    int32_t st = MAILCRIB_open_file_read(fd, fspec, fspec_len);
    if (st != MAILCRIB_OK) return st;
    MAILCRIB_message_preamble preamble;
    uint64_t size = 0;
    st = read_preamble(*fd, &preamble, &size);
    if (st == MAILCRIB_OK && preamble.msg_data_pos < MAILCRIB_MSG_REFBYTES_POS + uint64_t{preamble.recipient_count})
        st = MAILCRIB_ERR_BADMSGFILE;
    char *head = nullptr;
    if (st == MAILCRIB_OK && (head = static_cast<char *>(malloc(preamble.msg_data_pos))) == nullptr)
        st = MAILCRIB_ERR_NOMEMORY;
    if (st == MAILCRIB_OK && !read_at(*fd, 0, head, preamble.msg_data_pos)) st = MAILCRIB_ERR_READ;
    if (st == MAILCRIB_OK && !head_items_fit(head, preamble.msg_data_pos, preamble)) st = MAILCRIB_ERR_BADMSGFILE;
    if (st == MAILCRIB_OK && lseek(*fd, preamble.msg_data_pos, SEEK_SET) < 0) st = MAILCRIB_ERR_SEEK;
    if (st != MAILCRIB_OK) {
        free(head);
        MAILCRIB_close_file(*fd, nullptr);
        *fd = -1;
        return st;
    }
    *info = head;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_message_read(int fd, char *buffer, int32_t buflen, int32_t *bytes_read) {
    int32_t dummy;
    if (bytes_read == nullptr) bytes_read = &dummy;
    *bytes_read = 0;
    if (buflen <= 0) return MAILCRIB_OK;
    int32_t total = 0;
    while (total < buflen) {
        ssize_t got = read(fd, buffer + total, static_cast<size_t>(buflen - total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return MAILCRIB_ERR_READ;
        if (got == 0) break;
        total += static_cast<int32_t>(got);
    }
    *bytes_read = total;
    return total == buflen ? MAILCRIB_OK : MAILCRIB_ERR_EOF;
}

int32_t MAILCRIB_message_end(int fd) { return MAILCRIB_close_file(fd, nullptr); }
