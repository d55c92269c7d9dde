// fat_listings.cc - the job controller's listings and counters: C (the
// channels and their states), M (the message files of a channel), T (the
// 51 counters) and B (rebuild the cache from the queue directories).
//
// A listing holds Serialize from its hello to its end line, callbacks
// included.  Its lines are handed to the callback for as long as every
// earlier call returned non-zero, and are read to the end line (the bare
// letter) in any case.  A listing whose read fails is sent again once on a
// new connection and starts over there, so lines already handed over can
// be handed again.  A line that is not the listing's own gives VORL__RPLY
// ("Z" for M VORL__NOCHANNEL), one whose fields cannot be found (for C a
// state letter other than E, H or A) VORL__PROT; the rest of such a listing
// is left unread, so the main connection is closed and the next exchange
// opens a new one.  Names handed to a callback are NUL-terminated and cut
// at FAT_NAME_MAX characters; an M line's queue letter other than N, D, B
// or I is handed over as (FAT_QueueType_t)-1.
//
// A hello failing in a listing writes "Problem contacting the job
// controller" to standard error.

#include <cstdio>
#include <cstring>
#include <functional>

#include "fat/fat_internal.h"
#include "vorl/status.h"

using namespace vorl::fat;

namespace {

// Holds the main connection for a listing (Serialize taken first).
class MainHold {
  public:
    MainHold() { main_begin(); }
    ~MainHold() { main_end(); }
    MainHold(const MainHold &) = delete;
    MainHold &operator=(const MainHold &) = delete;

  private:
    SerializeHold serialize_;
};

// One listing line's handler: VORL__OK to go on, or the status ending it.
// handing says whether the callback is still to be called.
using line_handler = std::function<int32_t(std::string_view fields, bool *handing)>;

int32_t contact_failed(const char *routine, int32_t st) {
    fprintf(stderr, "Problem contacting the job controller\n");
    trace(routine, "hello failed: %s", VORLerrorToText(st));
    return st;
}

// Sends the listing's command (a new hello and one more try on failure).
int32_t send_listing(const char *routine, name_view chan, const std::string &line) {
    if (send_main(line)) return VORL__OK;
    close_both();
    const int32_t st = hello(chan);
    if (st != VORL__OK) return contact_failed(routine, st);
    if (send_main(line)) return VORL__OK;
    close_main();
    return VORL__NET;
}

int32_t run_listing(const char *routine, char letter, name_view chan, const std::string &line,
                    const line_handler &handle) {
    ensure_init();
    trace(routine, "entry");
    MainHold hold;
    if (!main_is_open()) {
        const int32_t st = hello(chan);
        if (st != VORL__OK) return contact_failed(routine, st);
    }
    trace(routine, "sending %.*s", static_cast<int>(shown(line).size()), shown(line).data());
    int32_t st = send_listing(routine, chan, line);
    if (st != VORL__OK) return st;
    bool retried = false, handing = true, first = true;
    char reply[kReplySize];
    for (;;) {
        const int32_t n = read_main(reply, kCommandLimit);
        if (n < 0) {
            if (retried) return VORL__NET;
            retried = true;
            first = true;
            st = hello(chan);
            if (st != VORL__OK) return contact_failed(routine, st);
            st = send_listing(routine, chan, line);
            if (st != VORL__OK) return st;
            continue;
        }
        const std::string_view text(reply, static_cast<size_t>(n));
        if (text.empty() || text[0] != letter) {
            trace(routine, "reply %s", reply);
            if (letter == 'M' && first && text.substr(0, 1) == "Z") return VORL__NOCHANNEL;
            close_main();
            return letter == 'M' && text.substr(0, 1) == "Z" ? VORL__NOCHANNEL : VORL__RPLY;
        }
        if (text.size() == 1) return VORL__OK;
        first = false;
        st = text[1] == ':' ? handle(text.substr(2), &handing) : VORL__PROT;
        if (st != VORL__OK) {
            trace(routine, "line %s", reply);
            close_main();
            return st;
        }
    }
}

}  // namespace

int32_t FAT_ListChannels(void *context, FAT_ListChannelsCallback callback) {
    auto handle = [&](std::string_view fields, bool *handing) -> int32_t {
        std::string_view f[2];
        if (split_fields(fields, f, 2) < 2 || f[1].empty()) return VORL__PROT;
        FAT_ChannelState_t state;
        switch (f[1][0]) {
        case 'H': state = FAT_HELD; break;
        case 'E': state = FAT_EMPTY; break;
        case 'A': state = FAT_ACTIVE; break;
        default: return VORL__PROT;
        }
        char name[FAT_FIELD_SIZE];
        const int32_t length = copy_field(f[0], name);
        if (*handing && callback != nullptr) *handing = callback(context, name, length, state) != 0;
        return VORL__OK;
    };
    return run_listing("FAT_ListChannels", 'C', "l", "C:\n", handle);
}

int32_t FAT_ListMessages(void *context, const char *channel, int32_t channellength,
                         FAT_ListMessagesCallback callback) {
    name_view chan;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    std::string line;
    build_line(&line, "M:%.*s\n", static_cast<int>(chan.size()), chan.data());
    auto handle = [&](std::string_view fields, bool *handing) -> int32_t {
        std::string_view f[12];
        if (split_fields(fields, f, 12) < 12) return VORL__PROT;
        char host[FAT_FIELD_SIZE], file[FAT_FIELD_SIZE], owner[FAT_FIELD_SIZE];
        copy_field(f[0], host);
        const int32_t filelength = copy_field(f[2], file);
        copy_field(f[5], owner);
        if (*handing && callback != nullptr)
            *handing = callback(context, host, decimal(f[1]), file, filelength,
                                static_cast<FAT_QueueType_t>(queue_letter(f[3], false)), decimal(f[4]), owner,
                                decimal(f[6]), decimal(f[7]), udecimal(f[8]), udecimal(f[9]), udecimal(f[10]),
                                udecimal(f[11])) != 0;
        return VORL__OK;
    };
    return run_listing("FAT_ListMessages", 'M', chan, line, handle);
}

int32_t FAT_Statistics(fat_stats_t *stats) {
    static_assert(sizeof(fat_stats_t) == 51 * sizeof(uint32_t), "the counters are 51 numbers");
    char reply[kReplySize];
    const int32_t st = command("FAT_Statistics", false, "l", "T:\n", reply, kLongLimit);
    if (st != VORL__OK) return st;
    std::string_view text(reply);
    for (size_t i = 0; i < 51 && stats != nullptr; ++i) {
        size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == 0) break;
        const uint32_t value = udecimal(text.substr(0, digits));
        memcpy(reinterpret_cast<char *>(stats) + i * sizeof(uint32_t), &value, sizeof value);
        if (digits == text.size() || text[digits] != ':') break;
        text.remove_prefix(digits + 1);
    }
    return VORL__OK;
}

int32_t FAT_Sync(void) {
    char reply[kReplySize];
    return command("FAT_Sync", false, "l", "B:\n", reply, kLongLimit);
}
