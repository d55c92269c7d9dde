// message_file_internal.h - what the message-file modules share: bounded
// reads of a message file's head and items, and the file-level halves of
// the session routines (the session wrappers find the path and slot).
#ifndef VORL_MAILCRIB_MESSAGE_FILE_INTERNAL_H
#define VORL_MAILCRIB_MESSAGE_FILE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "vorl/mailcrib/message_file.h"

namespace vorl::mailcrib {

static_assert(sizeof(MAILCRIB_message_preamble) == MAILCRIB_MSG_PREAMBLE_SIZE);

// An item inside a head of limit bytes: the text and its length.
struct MessageItem {
    const char *text = nullptr;
    uint32_t length = 0;
};

// Exactly n bytes at pos; false on a short read or an error.
bool read_at(int fd, uint64_t pos, void *buffer, size_t n);

// The preamble and the file's size: 0, or 12 for a file shorter than the
// preamble or one whose msg_data_pos lies outside the file.
int32_t read_preamble(int fd, MAILCRIB_message_preamble *preamble, uint64_t *size);

// The item at pos of a head held in memory (limit bytes): true with the
// item when its tag, length byte and text lie below limit; a position of
// 0 is the empty item.
bool item_at(const char *head, uint64_t limit, uint32_t pos, MessageItem *item);

// The same read from a file of size bytes into text (room for 256).
bool file_item_at(int fd, uint64_t size, uint32_t pos, char *text, uint32_t *length);

// Whether every item position of the head lies, with its length, below
// limit: the three items and recipient_count records from first_to_pos.
bool head_items_fit(const char *head, uint64_t limit, const MAILCRIB_message_preamble &preamble);

// Copies an item into a caller's buffer of capacity *len (in/out): at
// most capacity - 1 characters and a NUL, when buffer is given and the
// capacity is at least min_capacity.
void copy_item(const char *text, uint32_t length, char *buffer, int32_t *len, int32_t min_capacity);

// The items a caller of an open asks for.
struct WantedItems {
    char *env_id = nullptr;
    int32_t *env_id_len = nullptr;
    char *msg_id = nullptr;
    int32_t *msg_id_len = nullptr;
    char *env_from = nullptr;
    int32_t *env_from_len = nullptr;
};

// Opens a message file (NUL-ended path) for reading at its text, the
// items copied.  0; 12 with *gone set when the file or a directory is
// missing, 12 for a bad head (*fd -1); 46 or 88 from the open.
int32_t message_open_read(const char *path, int *fd, const WantedItems &wanted, bool *gone);

// Maps a message file into msg_ctx (cleared first), the items copied.
// 0, 102 when the mapping fails, 12 for a short or bad file.
int32_t message_map(const char *path, MAILCRIB_message_context *msg_ctx, const WantedItems &wanted);

// Called (when set) between the writes of a drop: 1 after the slot's byte
// is cleared, 2 after the count is written back or the file removed.
// Tests set it in a child that ends itself there.
extern void (*drop_step_hook)(int step);

// Called (when set) in a return: 1 before the submission, 2 after it.
extern void (*return_step_hook)(int step);

}  // namespace vorl::mailcrib

#endif
