// pop_session.h - the POP benchmark's client: one POP3 session over a
// loopback connection, as a mail client that empties its maildrop runs it.
//
// drain (port, user, password, out) connects to 127.0.0.1:port, reads the
// greeting, then USER, PASS, UIDL (the listing read whole), RETR of every
// message listed, DELE of every one, QUIT; each reply must be +OK.  A
// multi-line reply is read up to its "." line and un-stuffed (a leading
// "." of a line dropped), its lines kept with their CR LF ends.  out
// receives the number of messages and their bytes; false on any other
// reply, a closed connection or a time-out (10 seconds per read).
#ifndef VORL_BENCH_POP_SESSION_H
#define VORL_BENCH_POP_SESSION_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pop_session {

struct Drained {
    int64_t messages = 0;
    int64_t bytes = 0;
    // The texts retrieved, when kept (the checks before timing).
    std::vector<std::string> texts;
};

class Connection {
  public:
    explicit Connection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool open() const { return fd_ >= 0; }

    bool send(const std::string &line) {
        for (size_t at = 0; at < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + at, line.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // One line with its CR LF; false at the end of the stream.
    bool line(std::string *out) {
        out->clear();
        for (;;) {
            const size_t lf = buffer_.find('\n', at_);
            if (lf != std::string::npos) {
                out->assign(buffer_, at_, lf + 1 - at_);
                at_ = lf + 1;
                return true;
            }
            buffer_.erase(0, at_);
            at_ = 0;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return false;
            char chunk[65536];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // A status line that must be +OK.
    bool ok() {
        std::string l;
        return line(&l) && l.compare(0, 3, "+OK") == 0;
    }

    // A command whose reply is +OK.
    bool command(const std::string &text) { return send(text + "\r\n") && ok(); }

    // A command whose reply is +OK and a multi-line body, un-stuffed.
    bool multi(const std::string &text, std::string *body) {
        body->clear();
        if (!command(text)) return false;
        for (std::string l;;) {
            if (!line(&l)) return false;
            if (l == ".\r\n") return true;
            body->append(l, l[0] == '.' ? 1 : 0, std::string::npos);
        }
    }

  private:
    int fd_ = -1;
    std::string buffer_;
    size_t at_ = 0;
};

inline bool drain(int port, const std::string &user, const std::string &password, Drained *out,
                  bool keep_texts = false) {
    *out = Drained{};
    Connection c(port);
    std::string listing, text;
    if (!c.open() || !c.ok() || !c.command("USER " + user) || !c.command("PASS " + password) ||
        !c.multi("UIDL", &listing))
        return false;
    int64_t count = 0;
    for (size_t at = 0; (at = listing.find('\n', at)) != std::string::npos; ++at) ++count;
    for (int64_t n = 1; n <= count; ++n) {
        if (!c.multi("RETR " + std::to_string(n), &text)) return false;
        out->bytes += static_cast<int64_t>(text.size());
        if (keep_texts) out->texts.push_back(text);
    }
    for (int64_t n = 1; n <= count; ++n)
        if (!c.command("DELE " + std::to_string(n))) return false;
    out->messages = count;
    return c.command("QUIT");
}

}  // namespace pop_session

#endif
