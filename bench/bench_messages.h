// bench_messages.h - what the benchmarks that submit messages share: a
// sample message of a given body size, its text handed to a submission
// context in pieces, the queue emptied and a directory synchronised
// between iterations, and a loopback datagram socket that takes the
// wake-up datagrams of the submissions and is never read.
#ifndef VORL_BENCH_BENCH_MESSAGES_H
#define VORL_BENCH_BENCH_MESSAGES_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "vorl/enqueue/context.h"
#include "vorl/enqueue/text.h"
#include "vorl/util/strings.h"

namespace bench_messages {

// The header (CR LF line ends, its empty line included) followed by a
// body of text lines of 76 characters, about body_bytes of them; made
// once per header and size.
inline const std::string &sample_message(const std::string &header, size_t body_bytes) {
    static std::map<std::pair<std::string, size_t>, std::string> made;
    std::string &m = made[{header, body_bytes}];
    if (!m.empty()) return m;
    m = header;
    static const char words[] = "the quick brown fox jumps over the lazy dog and keeps running into the night ";
    const size_t start = m.size();
    for (size_t k = 0; m.size() - start + 78 <= body_bytes; ++k) {
        for (size_t i = 0; i < 76; ++i) m += words[(i + k) % (sizeof words - 1)];
        m += "\r\n";
    }
    return m;
}

// The text handed over in mmc_bigwtxt pieces of a bigvstring each.
inline void feed_text(mm_context *c, const std::string &text) {
    bigvstring piece;
    for (size_t at = 0; at < text.size(); at += BIGVSTRING_CAPACITY) {
        const size_t n = std::min<size_t>(BIGVSTRING_CAPACITY, text.size() - at);
        piece.length = static_cast<int32_t>(n);
        std::memcpy(piece.body, text.data() + at, n);
        mmc_bigwtxt(c, &piece, 0);
    }
}

// Every regular file below dir removed.
inline void remove_below(const std::string &dir) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) std::filesystem::remove(it->path(), ec);
}

// Synchronises a directory; false on failure.
inline bool sync_directory(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// A datagram socket bound to a free loopback port, as a job controller
// that is busy: sent to, never answered.  *fd receives it (the caller
// closes it); the tailor entry VORL_JBC_SERVICE that names it, or "" when
// none could be had.
inline std::string wake_sink(int *fd) {
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr *>(&at), &length) != 0)
        return "";
    return "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
}

}  // namespace bench_messages

#endif
