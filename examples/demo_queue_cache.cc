// demo_queue_cache.cc - a channel's queue listed in the order a channel
// program takes its files.
//
// Six message files are written into tcp_relay's queue beside the one the
// message file section wrote: in the channel directory and in two of its
// numbered subdirectories, some of them given one or two failed delivery
// attempts (their names renamed to a lower attempt counter, as a channel
// program does after a failure), plus one held file.  With the queue cache
// in directory scan mode (mode 1) the channel is then iterated as a
// channel program does: os_qu_init_outbound, then os_qu_get_outbound
// until it ends the iteration.  Each file is printed with its attempts
// and priority in the order handed out: fewer attempts first, and among
// equals the earlier, then the smaller name; the held file is never
// handed out.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/tailor.h"
#include "vorl/queue_cache.h"
#include "vorl/util/strings.h"

namespace {

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

int base36(char c) { return c >= '0' && c <= '9' ? c - '0' : (c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0); }

// The attempts made so far, from the counter that opens a queue file's
// name (ZZ, 1,295, before the first).
int attempts_of(const std::string &path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.size() < 2 ? 0 : 1295 - (36 * base36(name[0]) + base36(name[1]));
}

// A new message file of the channel in subdirectory subdir (-1 for none)
// with the text given, renamed once per failed attempt (held with hold);
// its path.
std::string write_file(const char *channel, int32_t subdir, const std::string &text, int failures, bool hold) {
    ch_chancode chan;
    std::memset(chan, ' ', sizeof chan);
    std::memcpy(chan, channel, std::strlen(channel));
    vstring name{}, path{};
    os_create_filename(chan, &subdir, 0, &name, nullptr, FALSE);
    os_get_tailor(&name, &path);
    std::filesystem::create_directories(std::filesystem::path(text_of(path)).parent_path());
    std::ofstream(text_of(path), std::ios::binary) << text;
    for (int i = 0; i < failures || (hold && i == 0); ++i) os_increment_filename(&path, TRUE, hold ? TRUE : FALSE);
    return text_of(path);
}

}  // namespace

void demo_queue_cache() {
    std::printf("Queue cache: the channel's files in the order they are taken\n");
    vstring queue{};
    os_get_tailors("VORL_QUEUE", &queue);
    const std::string prefix = text_of(queue);
    const std::string text = "Return-path: <alice@site-a.example>\n";
    struct Made {
        int32_t subdir;
        int failures;
        bool hold;
    } made[] = {{-1, 2, false}, {7, 0, false}, {-1, 1, false}, {12, 0, false}, {-1, 0, false}, {7, 1, false},
                {-1, 0, true}};
    for (const Made &m : made) write_file("tcp_relay", m.subdir, text, m.failures, m.hold);
    std::printf("  %-34s %zu more, one of them held\n", "files written into tcp_relay:", std::size(made));

    const int32_t mode = os_environment.queue_cache_mode;
    os_environment.queue_cache_mode = 1;
    char channel[32], user[36];
    std::memset(channel, ' ', sizeof channel);
    std::memcpy(channel, "tcp_relay", 9);
    std::memset(user, ' ', sizeof user);
    os_queue_cache_context *ctx = nullptr;
    os_qu_init_outbound(&ctx, channel, user, FALSE, FALSE, FALSE, 100, nullptr, nullptr);
    std::printf("    %-3s %-42s %-8s %s\n", "#", "file (below the queue directory)", "attempts", "priority");
    int n = 0;
    vstring filename{};
    int32_t recipients = 0, priority = 0;
    char creation[23], expiry[23], deferred[23], last_try[23];
    while (ctx != nullptr && os_qu_get_outbound(&ctx, &filename, nullptr, nullptr, creation, expiry, deferred,
                                                last_try, &recipients, &priority, nullptr, nullptr) == 9) {
        std::string path = text_of(filename);
        if (path.compare(0, prefix.size(), prefix) == 0) path = path.substr(prefix.size());
        std::printf("    %-3d %-42s %-8d %d\n", ++n, path.c_str(), attempts_of(path), priority);
    }
    os_qu_free_outbound(&ctx);
    os_environment.queue_cache_mode = mode;
    std::printf("  %-34s %d\n", "files handed out:", n);
}
