// session_internal.h - what the store's session modules share inside the
// library: the allocation pools, the message-list writer and the whole
// rewrite of a profile, and the names of their crash points.
#ifndef VORL_MAILCRIB_SESSION_INTERNAL_H
#define VORL_MAILCRIB_SESSION_INTERNAL_H

#include <cstdint>
#include <string>

#include "vorl/mailcrib/profile.h"

namespace vorl::mailcrib {

// ---- pools (session_pools.cc) ----
// Each takes from its fixed pool first and from the heap when the pool is
// empty (lists of more than 50 references always from the heap); taken
// memory is not cleared.  A list of 0 references is null.  Giving back
// links a pool slot in again and frees anything else; null is ignored.
MAILCRIB_user_context *take_context();
void give_context(MAILCRIB_user_context *ctx);
MAILCRIB_user_data *take_profile();
void give_profile(MAILCRIB_user_data *profile);
MAILCRIB_message_ref *take_list(uint32_t count);
void give_list(MAILCRIB_message_ref *list);
MAILCRIB_userdb_data *take_userdb();
void give_userdb(MAILCRIB_userdb_data *userdb);

// How many references of an open profile's list a reader may take: the
// count, cut to the whole references the file can hold.
uint32_t refs_in_file(int fd, uint32_t count);

// ---- the list writer (message_list.cc) ----

// What a session's end folds into the profile beside its list: the
// password field upgraded (head bytes 0 to 71 as they must be written) and
// the accounting block.
struct HeadPatch {
    bool upgrade = false;
    unsigned char upgraded[MAILCRIB_PASSWORD_END] = {};
    bool accounting = false;
    MAILCRIB_acc_fields acc = {};
};

// The writer's modes.
enum class ListMode { add, normal, bounce };

// The working state of one run of the list writer.
struct ListWork {
    ListWork() = default;
    ~ListWork();
    ListWork(const ListWork &) = delete;
    ListWork &operator=(const ListWork &) = delete;

    bool adding = false;
    MAILCRIB_counters old = {};  // as read (a short list repaired)
    MAILCRIB_counters now = {};  // as they are to be written
    MAILCRIB_message_ref *list = nullptr;
    bool *bounced = nullptr;       // marked deleted by this return
    bool *earlier_mark = nullptr;  // marked deleted in the file before
    uint32_t stored = 0;           // references read
    uint32_t new_count = 0;
    uint32_t write_start = 0;
    uint32_t threshold = 0;        // quota warning, 0 none
    bool marked = false;           // something to write
    bool removed = false;          // references dropped: the whole file is rewritten
    int32_t result = 0;            // 64 when a read message was returned
};

// Reads the stored list under the exclusive lock of fd and applies the
// caller's list (msgs, count) in the mode; removals drop their message-
// file references here.  0, 84, 92, 96.
int32_t plan_list(MAILCRIB_user_context *ctx, MAILCRIB_message_ref *msgs, uint32_t count, ListMode mode, int fd,
                  ListWork &w);
// Writes what plan_list decided: in place (counters last), or, when
// references were removed, the whole profile with patch folded in under
// the hidden name and renamed over the path.  0, 46, 84, 86, 94, 104.
int32_t commit_list(MAILCRIB_user_context *ctx, int fd, ListWork &w, const HeadPatch *patch);

// plan_list and commit_list without a patch; with return_list *msgs and
// *count become the list as written.  0, 64 (a read message returned), or
// the failures of both.
int32_t write_message_list(MAILCRIB_user_context *ctx, MAILCRIB_message_ref **msgs, uint32_t *count, ListMode mode,
                           bool return_list, int fd);

// Drops one reference: its recipient's reference in the message file
// (not when bouncing), then event 9 and the storage charged to the
// session.  0, or the message file's failure (the reference stays).
int32_t message_delete(MAILCRIB_user_context *ctx, bool bouncing, MAILCRIB_message_ref *msg);

// Writes len bytes at offset in one write: 0, 86 or 94.
int32_t write_at(int fd, const void *from, size_t len, uint64_t offset);

// The writer's hidden name beside a profile: the profile's directory, ".",
// its last component, ".w" and the writing thread's id.  No naming style
// makes a name beginning with "." or holding one, so no account has it.
void hidden_name(const char *profile, char *out, size_t capacity);

// Makes a rename or link of path, or a removal from its directory,
// durable: fsyncs the directory of path.
void fsync_directory(const std::string &path);

}  // namespace vorl::mailcrib

#endif
