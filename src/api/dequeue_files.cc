// dequeue_files.cc - the interface's calls for programs that manage queue
// files themselves: the next file name of the channel's queue, opening a
// named file in a handle, finishing a named file as delivered without
// one, and making a MIME boundary marker.
//
// A file name a caller gives is taken only when, its symbolic links
// followed, it names a regular file in a channel's directory of the queue
// (the directory the tailor file's VORL_QUEUE names):
// QUEUE/channel/file, with a subdirectory number and a spool directory
// between them where the queue has them.  Any other name is VORL__FOPN
// before anything is opened: the reader deletes a file whose envelope it
// cannot read, and finishing a file deletes it, with the library's
// rights.  The file is then opened as the queue directory's own name
// followed by the file's resolved place below it, so the reader finds the
// file's channel in it.

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "api/dequeue_internal.h"
#include "api/lifecycle_internal.h"
#include "api/seams.h"
#include "api/string_convert.h"
#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/md.h"
#include "vorl/os/names.h"
#include "vorl/os/system.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue_cache.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl {

finish_routine finish_delivered = quc_rend;

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether a place below the queue directory is a file of a channel:
// channel[/NNN][/spool]/file.
bool channel_file_place(std::string_view place) {
    std::string_view parts[5];
    size_t n = 0;
    for (size_t at = 0; n < 5;) {
        const size_t slash = place.find('/', at);
        parts[n++] = place.substr(at, slash - at);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (n < 2 || n > 4) return false;
    size_t i = 1;
    if (i + 1 < n && all_digits(parts[i])) ++i;
    if (i + 1 < n && parts[i] == "spool") ++i;
    return i + 1 == n;
}

// The name under which a caller's file is opened; false when it does not
// lie in a channel's directory of the queue.
bool queue_file_name(const vstring &given, vstring *name) {
    std::string queue = os_get_vorl_queue_dir_prefix_path();
    char root[PATH_MAX], file[PATH_MAX];
    if (queue.empty() || given.length <= 0 || realpath(queue.c_str(), root) == nullptr) return false;
    if (realpath(std::string(given.body, static_cast<size_t>(given.length)).c_str(), file) == nullptr) return false;
    const std::string_view base(root), path(file);
    if (path.size() <= base.size() + 1 || !path.starts_with(base) || path[base.size()] != '/') return false;
    const std::string_view place = path.substr(base.size() + 1);
    struct stat st;
    if (!channel_file_place(place) || stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (queue.back() != '/') queue += '/';
    queue += place;
    if (queue.size() > VSTRING_CAPACITY) return false;
    initstring(name, queue.data(), static_cast<int32_t>(queue.size()));
    return true;
}

// The caller's file name as a queue file to open: VORL__STRTRUERR beyond
// 252 characters, VORL__FOPN outside the channels' directories.
int32_t caller_file(const char *file, int file_length, vstring *name) {
    vstring given;
    const int32_t status = promote_strtru(string_tovstring(file, file_length, &given));
    if (status != VORL__OK) return status;
    return queue_file_name(given, name) ? VORL__OK : VORL__FOPN;
}

// The handle's queue context for the file calls that need one: VORL__NO
// before any handle was made, VORL__BADCONTEXT without one.
int32_t file_context(api_qu_context **handle, qu_context **context) {
    if (!has_state(quc)) return VORL__NO;
    api_qu_context *h = open_handle(handle);
    *context = h != nullptr ? h->vorl_dq_context : nullptr;
    return *context != nullptr ? VORL__OK : VORL__BADCONTEXT;
}

// Opens the queue cache of the channel the context was made for, with the
// channel's settings; false when the configuration has no such channel.
bool open_channel_cache(qu_context *c) {
    const mm_channel *channel = mm_lookup_channel(c->qu_cache_channel);
    if (channel == nullptr) return false;
    char user[36];
    memset(user, ' ', sizeof user);
    memcpy(user, channel->user, sizeof(ch_chancode));
    int32_t magic[9] = {mm_master_table != nullptr ? mm_master_table->cache_magic : 0};
    const bigvstring no_holds{};
    os_qu_init_outbound(&c->qu_cache_context, c->qu_cache_channel, user, channel->service_all, channel->deferred, FALSE,
                        channel->maxfiles, magic, &no_holds);
    return c->qu_cache_context != nullptr;
}

}  // namespace

}  // namespace vorl

int32_t VORLgetMessageFile(api_qu_context **handle, char *file, int *file_length, int *size) {
    using namespace vorl;
    qu_context *c = nullptr;
    if (const int32_t status = file_context(handle, &c); status != VORL__OK) return status;
    if (c->qu_cache_context == nullptr && !open_channel_cache(c)) return VORL__NO;
    vstring name;
    name.length = 0;
    qu_message_queue_entry &e = c->qu_entry_info;
    if (os_qu_get_outbound(&c->qu_cache_context, &name, &e.username, &e.recipient_system, e.creation, e.expiry,
                           e.deferred, e.last_try, &e.recipient_count, &e.priority, nullptr, &e.message_info) != 9)
        return VORL__EOF;
    if (size != nullptr) *size = 0;
    return promote_strtru(vstring_tostring(&name, file, file_length));
}

int32_t VORLgetMessageAccess(api_qu_context **handle, const char *file, int file_length, char *from, int *from_length) {
    using namespace vorl;
    qu_context *c = nullptr;
    vstring name;
    int32_t status = file_context(handle, &c);
    if (status == VORL__OK) status = caller_file(file, file_length, &name);
    if (status != VORL__OK) return status;
    reset_outcomes(*handle);
    vstring sender;
    const rp_replyval opened = quc_rinit(c, &name, &sender, nullptr);
    if (rp_isbad(opened)) return rpvaluetoerror(opened);
    return vstring_tostring(&sender, from, from_length);
}

int32_t VORLmessageDelete(const char *file, int file_length) {
    using namespace vorl;
    vstring name;
    const int32_t status = caller_file(file, file_length, &name);
    if (status != VORL__OK) return status;
    qu_context *c = nullptr;
    const rp_replyval made = quc_deinit(&c, nullptr);
    if (rp_isbad(made)) return rpvaluetoerror(made);
    const rp_replyval opened = quc_rinit(c, &name, nullptr, nullptr);
    if (rp_isbad(opened)) {
        (void)quc_deend(&c);
        return rpvaluetoerror(opened);
    }
    vstring original, address;
    while (rp_isgood(quc_radr(c, &original, &address))) {
    }
    os_filename_to_channel(&name, nullptr, c->qu_log_channel, nullptr);
    const rp_replyval finished = finish_delivered(c);
    memset(c->qu_log_channel, ' ', sizeof(ch_chancode));
    (void)quc_deend(&c);
    return rpvaluetoerror(finished);
}

int32_t VORLcreateBoundary(char *buffer, int length) {
    vstring seed, tag, marker;
    (void)vorl::string_tovstring(buffer, length, &seed);  // a longer seed is cut: it only feeds the digest
    md_type md;
    md_boundary_startup(&md, &seed);
    initstrings(&tag, "VORL API");
    md_vstring(&md, &tag, FALSE);
    md_boundary_encode(&md, &marker);
    int capacity = length;
    return vorl::vstring_tostring(&marker, buffer, &capacity);
}
