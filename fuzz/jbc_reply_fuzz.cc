// jbc_reply_fuzz.cc - arbitrary job controller replies read by every
// routine of the job controller client, by both listings and by the queue
// cache's request for a channel's next file.
//
// The input's first byte picks the routine and its second the variant of
// its arguments (channel, host, owner, queue type, whether a listing's
// callback stops early); every byte after them is what the job controller
// says.  Those bytes are written into one end of a socket pair before the
// call and that end's writing side is shut down, so the client, adopting
// the other end as its connection, reads them and then the end of the
// stream, never waiting.  A client that adopted its connections makes no
// new one (the target never closes the client), and the option file of
// the scratch table directory names a port that a socket of this process
// holds without listening, so a re-connection could reach nothing that
// answers.  A short receive time-out bounds any wait left.  Then:
//   - the result is one of the statuses the client gives;
//   - after a success each text output is NUL-terminated within its
//     FAT_FIELD_SIZE buffer (heap buffers of exactly that size, so a write
//     past one is caught) and its returned length is the text's;
//   - a listing's callback gets texts it can read whole: a channel of at
//     most FAT_CHANNEL_MAX characters, a file name of at most FAT_NAME_MAX,
//     host and owner NUL-terminated within FAT_NAME_MAX, and no call after
//     one that returned 0;
//   - a file handed out by the queue cache is the queue directory, the
//     channel, an optional three-digit subdirectory and a name of the form
//     of a message file, so no answer leads a caller outside the channel's
//     directory;
//   - no descriptor is lost from one input to the next.
// The channel program is run only for inputs that cannot name a program
// the client would trust (no "/", "~" and at most one ":"), so that the
// run never leaves this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fat/fat_internal.h"
#include "fuzz_installation.h"
#include "fuzz_pieces.h"
#include "vorl/fat.h"
#include "vorl/os/environment.h"
#include "vorl/queue_cache.h"
#include "vorl/status.h"

namespace {

using vorl::fuzz::check;
using Input = vorl::fuzz::ByteReader;

// A 33-character channel is refused before anything is sent.
const char *const kChannels[] = {"tcp_local", "l", "", "abcdefghijklmnopqrstuvwxyz0123456"};
const char *const kHosts[] = {"", "relay.example", "[IPv6:2001:db8::1]", "a-host-name-longer-than-thirty-two.example"};
const char *const kOwners[] = {"", "alice", "someone.with.a.long.name@a-rather-long-domain.example", "x:y"};
const char *const kFiles[] = {"ZZ01QX3R7K0000AB.00", "ZY01QX3R7K0000AB.01", ""};

struct Setup {
    int dead_port_socket = -1;
    std::string queue;
    Setup() {
        setenv("TZ", "UTC", 1);
        // A bound socket that never listens: its port refuses connections
        // for as long as this process runs.
        dead_port_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 1;
        if (bind(dead_port_socket, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(dead_port_socket, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        const std::string dir =
            vorl::fuzz::make_table_dir("/tmp/vorl-jbcreply-XXXXXX", "VORL_TABLE=%D\nVORL_QUEUE=%Dqueue/\n");
        const std::string cnf = "tcp_port=" + std::to_string(port) + "\nsecret=0\n";
        vorl::fuzz::write_file(dir + "job_controller.cnf", cnf.data(), cnf.size());
        queue = dir + "queue/";
        vorl::fat::set_receive_timeout_for_test(std::chrono::milliseconds(100));
    }
};

bool known_status(int32_t st) {
    for (int32_t s : {VORL__OK, VORL__BAD, VORL__DOK, VORL__EOF, VORL__IVVALU, VORL__NET, VORL__NOCHANNEL,
                      VORL__PROT, VORL__RPLY})
        if (st == s) return true;
    return false;
}

// A caller's text output buffer of exactly FAT_FIELD_SIZE bytes.
struct Field {
    std::unique_ptr<char[]> b{new char[FAT_FIELD_SIZE]};
    int32_t length = -7;
    Field() { memset(b.get(), 'q', FAT_FIELD_SIZE); }
    // Untouched, or NUL-terminated in the buffer with its length returned.
    void verify() const {
        if (length == -7) return;
        const void *nul = memchr(b.get(), '\0', FAT_FIELD_SIZE);
        check(nul != nullptr);
        check(length == static_cast<int32_t>(strlen(b.get())));
    }
};

// Exactly n bytes of text on the heap, no NUL after them.
std::unique_ptr<char[]> exact(const char *text) {
    const size_t n = strlen(text);
    std::unique_ptr<char[]> b(new char[n + 1]);
    memcpy(b.get(), text, n + 1);
    return b;
}

struct Listing {
    int stop_after = -1;  // the callback returns 0 on this call (-1: never)
    int calls = 0;
    bool stopped = false;
    int answer() {
        check(!stopped);
        ++calls;
        if (calls == stop_after) stopped = true;
        return stopped ? 0 : 1;
    }
};

// Reads every byte of a text the callback was given, so a text running
// past its end shows.
void touch(const char *text, size_t n) {
    volatile unsigned char sum = 0;
    for (size_t i = 0; i < n; ++i) sum = sum + static_cast<unsigned char>(text[i]);
}

int on_channel(void *context, const char *channel, int32_t length, FAT_ChannelState_t state) {
    check(length >= 0 && length <= FAT_CHANNEL_MAX);
    check(state == FAT_HELD || state == FAT_EMPTY || state == FAT_ACTIVE);
    touch(channel, static_cast<size_t>(length));
    return static_cast<Listing *>(context)->answer();
}

int on_message(void *context, const char *host, int32_t, const char *filename, int32_t filenamelength,
               FAT_QueueType_t, int32_t, const char *owner, int32_t, int32_t, os_system_time, os_system_time,
               os_system_time, os_system_time) {
    check(host != nullptr && strnlen(host, FAT_FIELD_SIZE) <= FAT_NAME_MAX);
    check(owner != nullptr && strnlen(owner, FAT_FIELD_SIZE) <= FAT_NAME_MAX);
    check(filenamelength >= 0 && filenamelength <= FAT_NAME_MAX);
    touch(filename, static_cast<size_t>(filenamelength));
    return static_cast<Listing *>(context)->answer();
}

// An input that could make the client run a program: a name with a
// directory, a home directory or a logical name in it.
bool could_name_program(const uint8_t *p, size_t n) {
    int colons = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '/' || p[i] == '~') return true;
        colons += p[i] == ':';
    }
    return colons > 1;
}

bool digit_or_capital(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
bool hex_capital(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The path of a file handed out for tcp_local.
void verify_queue_path(const std::string &queue, const vstring &path) {
    const std::string p(path.body, static_cast<size_t>(path.length));
    const std::string dir = queue + "tcp_local/";
    check(p.compare(0, dir.size(), dir) == 0);
    std::string rest = p.substr(dir.size());
    if (rest.size() > 4 && rest[3] == '/') {
        for (int i = 0; i < 3; ++i) check(rest[i] >= '0' && rest[i] <= '9');
        rest = rest.substr(4);
    }
    check(rest.size() == 19 && rest[16] == '.' && hex_capital(rest[17]) && hex_capital(rest[18]));
    for (int i = 0; i < 16; ++i) check(digit_or_capital(rest[i]));
}

constexpr int kRoutines = 21;

int32_t run(int which, uint8_t variant, const Setup &setup, const uint8_t *reply, size_t reply_size) {
    const char *channel = kChannels[variant & 3];
    const char *host = kHosts[(variant >> 2) & 3];
    const char *owner = kOwners[(variant >> 4) & 3];
    const char *file = kFiles[(variant >> 6) % 3];
    const auto chan = exact(channel), hst = exact(host), own = exact(owner), fil = exact(file);
    FAT_QueueType_t type = static_cast<FAT_QueueType_t>((variant >> 4) % 3);
    Field name, hostname, ownername;
    int32_t subdir = -9, recipients = 0, priority = 0, bytes = 0, count = 0;
    os_system_time creation = 0, last_try = 0, due = 0, expiry = 0;
    int32_t st = VORL__OK;
    switch (which) {
    case 0:
        st = FAT_Add(chan.get(), 0, hst.get(), 0, (variant & 0x40) ? 7 : -1, fil.get(), 0, 2, own.get(), 0, 3, 100,
                     (variant & 0x80) ? 1700000000 : 0, 0, (variant & 0x40) ? "+deferred text" : nullptr);
        break;
    case 1:
        st = FAT_Delete(chan.get(), 0, 12, fil.get(), static_cast<int32_t>(strlen(file)));
        break;
    case 2:
        st = FAT_GetFirst(chan.get(), 0, 1, 2, &type, hostname.b.get(), &hostname.length, &count);
        break;
    case 3:
        st = FAT_GetWithHost(chan.get(), 0, hst.get(), 0, &type, &subdir, name.b.get(), &name.length, &recipients,
                             ownername.b.get(), &ownername.length, &priority, &bytes, &creation, &last_try, &due,
                             &expiry);
        break;
    case 4:
        st = FAT_ReserveMessage(chan.get(), 0, fil.get(), 0, &type, &subdir, &recipients, ownername.b.get(),
                                &ownername.length, &priority, &bytes, &creation, &last_try, &due, &expiry);
        break;
    case 5:
        st = FAT_UnReserveMessage(chan.get(), 0, fil.get(), static_cast<int32_t>(strlen(file)));
        break;
    case 6:
        st = FAT_ReleaseHost(chan.get(), 0, hst.get(), 0);
        break;
    case 7:
        st = FAT_Reschedule(chan.get(), 0, fil.get(), 0, "ZX01QX3R7K0000AB.02", 0, -1, -1, 1700014400, 0);
        break;
    case 8:
        st = FAT_RescheduleHost(chan.get(), 0, hst.get(), 0, 1700000000);
        break;
    case 9:
        st = FAT_Hold(chan.get(), 0);
        break;
    case 10:
        st = FAT_Release(chan.get(), 0);
        break;
    case 11:
        st = FAT_SubmitMaster(chan.get(), 0);
        break;
    case 12:
        st = FAT_SubmitSlave(chan.get(), 0);
        break;
    case 13:
        st = FAT_ActivateHost(chan.get(), 0, hst.get(), 0);
        break;
    case 14:
        st = FAT_SubmitChannel(chan.get(), 0, hst.get(), 0, variant & 1);
        break;
    case 15:
        if (could_name_program(reply, reply_size)) return VORL__OK;
        st = FAT_ExecChannel(chan.get(), 0, variant & 1);
        break;
    case 16:
    case 17: {
        Listing listing;
        listing.stop_after = (variant & 0x80) ? ((variant >> 4) & 7) : -1;
        st = which == 16 ? FAT_ListChannels(&listing, on_channel)
                         : FAT_ListMessages(&listing, chan.get(), 0, on_message);
        break;
    }
    case 18: {
        auto stats = std::make_unique<fat_stats_t>();
        st = FAT_Statistics(stats.get());
        break;
    }
    case 19:
        st = FAT_Sync();
        break;
    default: {
        // The queue cache in mode 2 asks for tcp_local's next file.
        os_environment.queue_cache_mode = 2;
        os_queue_cache_context *ctx = nullptr;
        char service[32], user[36];
        memset(service, ' ', sizeof service);
        memcpy(service, "tcp_local", 9);
        memset(user, ' ', sizeof user);
        os_qu_init_outbound(&ctx, service, user, FALSE, FALSE, FALSE, 100, nullptr, nullptr);
        vstring path{};
        char times[4][23];
        const int32_t rc = os_qu_get_outbound(&ctx, &path, nullptr, nullptr, times[0], times[1], times[2],
                                              times[3], &recipients, &priority, nullptr, nullptr);
        check(rc == 9 || rc == 201);
        if (rc == 9) verify_queue_path(setup.queue, path);
        os_qu_free_outbound(&ctx);
        os_environment.queue_cache_mode = 0;
        return VORL__OK;
    }
    }
    if (st == VORL__OK) {
        name.verify();
        hostname.verify();
        ownername.verify();
    }
    return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    Input in{data, size};
    const int which = in.byte() % kRoutines;
    const uint8_t variant = in.byte();

    int pair[2];
    // A pair that cannot be made means the client kept descriptors.
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    // At most what the socket buffer takes without a reader.
    const size_t reply_size = in.n < 65536 ? in.n : 65536;
    for (size_t done = 0; done < reply_size;) {
        const ssize_t n = write(pair[1], in.p + done, reply_size - done);
        check(n > 0);
        done += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    if (which == 2)
        vorl::fat::adopt_connections_for_test(-1, pair[0]);
    else
        vorl::fat::adopt_connections_for_test(pair[0], -1);
    const int32_t st = run(which, variant, setup, in.p, reply_size);
    check(known_status(st));
    close(pair[1]);
    return 0;
}
