// message_file_open.cc - opening a message file for reading or mapping it,
// and the activity reporter's entry.
//
// An open reads the preamble and the items asked for, each checked
// against the file's size, and leaves the descriptor at the message text.
// A mapping is checked as a whole: the file must be longer than the
// preamble and the message text it announces, and every item and
// recipient record must lie inside it, before any pointer into it is
// handed out.
//
// Interface (vorl/mailcrib/message_file.h): MAILCRIB_message_end_map,
// log_activity; message_open_read and message_map for the session
// routines (message_file_internal.h).  Diagnostics: none.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "mailcrib/message_file_internal.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/os/mutex.h"

namespace vorl::mailcrib {

namespace {

struct ItemSlot {
    uint32_t pos;
    char *buffer;
    int32_t *len;
};

}  // namespace

int32_t message_open_read(const char *path, int *fd, const WantedItems &wanted, bool *gone) {
    *gone = false;
    *fd = -1;
    int32_t st = MAILCRIB_open_file_read(fd, path, static_cast<int32_t>(strnlen(path, MAILCRIB_PATH_MAX + 1)));
    if (st != MAILCRIB_OK) {
        struct stat missing {};
        if (stat(path, &missing) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            *gone = true;
            return MAILCRIB_ERR_BADMSGFILE;
        }
        return st;
    }
    MAILCRIB_message_preamble preamble;
    uint64_t size = 0;
    st = read_preamble(*fd, &preamble, &size);
    const ItemSlot slots[] = {{preamble.env_id_pos, wanted.env_id, wanted.env_id_len},
                              {preamble.msg_id_pos, wanted.msg_id, wanted.msg_id_len},
                              {preamble.env_from_pos, wanted.env_from, wanted.env_from_len}};
    for (const ItemSlot &slot : slots) {
        if (st != MAILCRIB_OK || slot.buffer == nullptr) continue;
        char text[256];
        uint32_t length = 0;
        if (!file_item_at(*fd, size, slot.pos, text, &length)) st = MAILCRIB_ERR_BADMSGFILE;
        else copy_item(text, length, slot.buffer, slot.len, 2);
    }
    if (st == MAILCRIB_OK && lseek(*fd, preamble.msg_data_pos, SEEK_SET) < 0) st = MAILCRIB_ERR_BADMSGFILE;
    if (st != MAILCRIB_OK) {
        MAILCRIB_close_file(*fd, nullptr);
        *fd = -1;
    }
    return st;
}

int32_t message_map(const char *path, MAILCRIB_message_context *mc, const WantedItems &wanted) {
    *mc = MAILCRIB_message_context{};
    vstring name;
    name.length = static_cast<int32_t>(strnlen(path, VSTRING_CAPACITY));
    memcpy(name.body, path, static_cast<size_t>(name.length));
    name.body[name.length] = '\0';
    void *start = nullptr;
    size_t size = 0;
    int32_t err = 0;
    if (os_map_file(&mc->file_handle, 0, &name, nullptr, &start, &size, false, &err) != 1) {
        mc->file_handle = nullptr;
        return MAILCRIB_ERR_MAP;
    }
    const char *file = static_cast<const char *>(start);
    MAILCRIB_message_preamble preamble;
    bool good = size > MAILCRIB_MSG_PREAMBLE_SIZE;
    if (good) memcpy(&preamble, file, sizeof preamble);
    good = good && size > MAILCRIB_MSG_PREAMBLE_SIZE + uint64_t{preamble.msg_data_len} &&
           preamble.msg_data_pos <= size && head_items_fit(file, size, preamble);
    if (!good) {
        os_unmap_file(&mc->file_handle, false, false, nullptr);
        *mc = MAILCRIB_message_context{};
        return MAILCRIB_ERR_BADMSGFILE;
    }
    mc->file_start = file;
    mc->msg_data = file + preamble.msg_data_pos;
    mc->msg_data_len = static_cast<uint32_t>(size - preamble.msg_data_pos);
    MessageItem env_id, msg_id, env_from;
    item_at(file, size, preamble.env_id_pos, &env_id);
    item_at(file, size, preamble.msg_id_pos, &msg_id);
    item_at(file, size, preamble.env_from_pos, &env_from);
    mc->env_id = env_id.text, mc->env_id_len = env_id.length;
    mc->msg_id = msg_id.text, mc->msg_id_len = msg_id.length;
    mc->env_from = env_from.text, mc->env_from_len = env_from.length;
    copy_item(env_id.text, env_id.length, wanted.env_id, wanted.env_id_len, 1);
    copy_item(msg_id.text, msg_id.length, wanted.msg_id, wanted.msg_id_len, 1);
    copy_item(env_from.text, env_from.length, wanted.env_from, wanted.env_from_len, 1);
    return MAILCRIB_OK;
}

}  // namespace vorl::mailcrib

int32_t MAILCRIB_message_end_map(MAILCRIB_message_context *msg_ctx) {
    if (msg_ctx == nullptr) return MAILCRIB_OK;
    if (msg_ctx->file_handle != nullptr) os_unmap_file(&msg_ctx->file_handle, false, false, nullptr);
    *msg_ctx = MAILCRIB_message_context{};
    return MAILCRIB_OK;
}

void log_activity(uint32_t *log_subid, int32_t log_type, const void *data, int32_t data_size) {
    os_lock_mutex(&mailcrib_log_mutex);
    if (log_subid != nullptr && *log_subid == 0) {
        mailcrib_info.log_subid = mailcrib_info.log_subid == 0xFFFFFFFFu ? 1 : mailcrib_info.log_subid + 1;
        *log_subid = mailcrib_info.log_subid;
    }
    MAILCRIB_log_activity_fncptr_t proc = mailcrib_info.log_activity_proc;
    if (proc != nullptr)
        proc(mailcrib_info.log_id, log_subid != nullptr ? *log_subid : 0, log_type, data, data_size);
    os_unlock_mutex(&mailcrib_log_mutex);
}
