// mailcrib_profile_fuzz.cc - damaged profile files through every reader
// and writer of a session.
//
// Input: byte 0 picks the marks a session applies (bit 0 read states
// changed, bit 1 the first message deleted, bit 2 the last returned, bit 3
// a delivery of one new reference, bit 4 a delivery of a reference already
// stored); the rest is the profile file written as it stands (short files,
// huge counts, wild lengths and bytes past the list all come from here).
// Properties:
//   - begin gives 0, 84 or 92; a session's list never holds more
//     references than the file does, and its quota_used is their sum when
//     the file held fewer than message_count;
//   - end, the deliveries and the list writer end with statuses from their
//     lists;
//   - after every write the file's counters describe whole references the
//     file holds (when they did before), and a profile rewritten whole
//     keeps quota_used the sum of its references when it was before.
// Anything else aborts; reads outside a buffer are the sanitizers'.
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_installation.h"
#include "fuzz_pieces.h"
#include "mailcrib/session_internal.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/session.h"

namespace {

using vorl::fuzz::check;
using namespace vorl::mailcrib;

bool one_of(int32_t status, std::initializer_list<int32_t> allowed) {
    for (int32_t s : allowed)
        if (s == status) return true;
    return false;
}

const std::string &profile() {
    static const std::string path = [] {
        const std::string dir = vorl::fuzz::make_table_dir(
            "/tmp/mailcrib_profile_fuzz.XXXXXX", "VORL_MAILCRIB_PROFILES=%Dp/\nVORL_MAILCRIB_MESSAGES=%Dm/\n");
        if (MAILCRIB_naming_init(nullptr, FALSE, TRUE) != 0) abort();
        vstring p;
        if (MAILCRIB_user_to_file(nullptr, 0, "f", 1, &p, nullptr) != 0) abort();
        std::string s(p.body, static_cast<size_t>(p.length));
        if (MAILCRIB_mkdir_tree(s.data(), static_cast<int32_t>(s.rfind('/') + 1), 1) != 0) abort();
        return s;
    }();
    return path;
}

// The file's counters describe whole references it holds.
void check_file() {
    int fd = open(profile().c_str(), O_RDONLY);
    check(fd >= 0);
    struct stat st;
    check(fstat(fd, &st) == 0);
    MAILCRIB_user_data head;
    if (MAILCRIB_read_profile_head(fd, &head) == MAILCRIB_OK) {
        const uint64_t whole = (static_cast<uint64_t>(st.st_size) - MAILCRIB_PROFILE_HEAD_SIZE) / MAILCRIB_MESSAGE_REF_SIZE;
        if (head.counters.message_count <= whole) {
            std::vector<MAILCRIB_message_ref> refs(head.counters.message_count + 1);
            uint32_t got = 0;
            check(MAILCRIB_read_message_refs(fd, refs.data(), head.counters.message_count, &got) == MAILCRIB_OK);
            check(got == head.counters.message_count);
        }
    }
    close(fd);
}

// Whether the file's counters describe whole references it holds and
// quota_used is their sum.
bool consistent() {
    int fd = open(profile().c_str(), O_RDONLY);
    check(fd >= 0);
    MAILCRIB_user_data head;
    bool ok = MAILCRIB_read_profile_head(fd, &head) == MAILCRIB_OK &&
              refs_in_file(fd, head.counters.message_count) == head.counters.message_count;
    if (ok) {
        std::vector<MAILCRIB_message_ref> refs(head.counters.message_count + 1);
        uint32_t got = 0;
        ok = MAILCRIB_read_message_refs(fd, refs.data(), head.counters.message_count, &got) == MAILCRIB_OK &&
             got == head.counters.message_count && MAILCRIB_refs_size(refs.data(), got) == head.counters.quota_used;
    }
    close(fd);
    return ok;
}

MAILCRIB_message_ref new_ref() {
    MAILCRIB_message_ref r{};
    r.size = 7;
    memcpy(r.uidl, "!!!!", 4);
    memcpy(r.filename, "Fnew00000000xyz0001", MAILCRIB_FILENAME_SIZE);
    return r;
}

void session(uint8_t marks) {
    MAILCRIB_user_context *ctx = nullptr;
    const int32_t begun = MAILCRIB_user_begin(&ctx, "f", 1, marks & 1, "z", 1);
    check(one_of(begun, {0, 84, 92}));
    if (begun != 0) {
        check(ctx == nullptr);
        return;
    }
    const uint32_t n = ctx->messages != nullptr ? ctx->profile->counters.message_count : 0;
    {
        int fd = open(profile().c_str(), O_RDONLY);
        check(refs_in_file(fd, n) == n);
        close(fd);
    }
    struct stat before {};
    stat(profile().c_str(), &before);
    const bool was_consistent = consistent();
    for (uint32_t i = 0; i < n; ++i) {
        if (marks & 1) ctx->messages[i].flags ^= MAILCRIB_MARK_READ | MAILCRIB_MARK_READ_CHANGED;
        if ((marks & 2) && i == 0) ctx->messages[i].flags |= MAILCRIB_MARK_DELETED;
        if ((marks & 4) && i + 1 == n) ctx->messages[i].flags |= MAILCRIB_MARK_RETURN;
    }
    if (marks & 8) {
        MAILCRIB_message_ref r = new_ref();
        check(one_of(MAILCRIB_add_message(ctx, &r, 1, 1), {0, 84, 86, 92, 94, 96}));
    }
    if ((marks & 16) && n > 0) {
        MAILCRIB_message_ref r = ctx->messages[n - 1];
        check(one_of(MAILCRIB_add_message(ctx, &r, 1, 1), {0, 84, 86, 92, 94, 96}));
    }
    if ((marks & 4) && n > 0) {
        int fd;
        lock_block lock;
        check(MAILCRIB_open_file_write_excl(&fd, &lock, ctx->filespec.body, ctx->filespec.length, 1, 0, 0, 0) == 0);
        MAILCRIB_message_ref *list = ctx->messages;
        uint32_t count = n;
        check(one_of(write_message_list(ctx, &list, &count, ListMode::bounce, false, fd), {0, 64, 84, 86, 92, 94, 104}));
        MAILCRIB_close_file(fd, &lock);
        check_file();
    }
    check(one_of(MAILCRIB_user_end(ctx), {0, 84, 86, 94}));
    check_file();
    struct stat after {};
    if (stat(profile().c_str(), &after) == 0 && after.st_ino != before.st_ino) check(consistent() || !was_consistent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    vorl::fuzz::write_file(profile(), data + 1, size - 1);
    chmod(profile().c_str(), 0600);
    session(data[0]);
    return 0;
}
