// client_call_kit.h - what the whole-call tests of the SMTP client share:
// message files placed in tcp_local's queue of site-a, calls of
// smtpc_dequeue over the socket layer's own callbacks, and the scripted
// server (tests/peers/smtp_script_server.py) with its record.
//
// ClientCall (a SiteASession, its context with tcp_local's options and
// TLS set up as the channel program sets them): place() writes a message
// file for the recipients into tcp_local's queue; over_sockets() delivers
// it to a server on 127.0.0.1 at a port (greeting read, QUIT at the end
// unless told otherwise); queued() is the text of every message file of
// tcp_local as it is now (a requeued file holds its reason there);
// reports() the files the nested submissions queued elsewhere (failure
// reports, returns, and deferred recipients queued again: site-a's
// submissions go through its process channel first).
//
// ScriptServer plays a script (JSON text, see the peer's own comment),
// optionally with a certificate made by `openssl req` for its STARTTLS;
// given kAiosmtpdPeer, it runs python3-aiosmtpd with replies scripted
// through its hooks (tests/smtp/client_aiosmtpd_server.py) instead;
// commands(n) are the command lines connection n sent (the final dot
// recorded as "."; with tls_only those sent over TLS), words(n) their
// first words.
#ifndef VORL_TESTS_SMTP_CLIENT_CALL_KIT_H
#define VORL_TESTS_SMTP_CLIENT_CALL_KIT_H

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "smtp/server_kit.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/client.h"
#include "vorl/smtp/lines.h"
#include "vorl/wkt.h"

namespace vorl::test {

// The interpreter the peers run with: Debian's, which has the packaged
// modules (aiosmtpd) as well as the standard library.
inline std::string system_python() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline const std::string kMessageBoundary = "\x01\x01" "Boundary_(ID_AbCdEfGhIjKlMnOpQrStUv)";

class ClientCall : public SiteASession {
  protected:
    // The context as the channel program has it: tcp_local's option file
    // read, TLS set up, and the longest output line set.
    void SetUp() override {
        SiteASession::SetUp();
        if (HasFatalFailure()) return;
        smtpc_read_options(&ctx_, "tcp_local", FALSE);
        smtp_environment.max_line_length = 1000;
    }
    // A message file for recipients in tcp_local's queue.
    std::string place(const std::vector<std::string> &rcpts, const std::string &subject = "session") {
        const std::string dir = inst_.queue() + "/tcp_local";
        std::filesystem::create_directories(dir);
        char unique[15];
        snprintf(unique, sizeof unique, "%014d", ++serial_);
        const std::string path = dir + "/ZZ" + unique + ".00";
        std::string f = "t;1798000000\r\nu;jdoe\r\nc;l\r\nm;sender@site-a.example\r\n";
        for (const std::string &r : rcpts) f += r + "\r\n";
        f += kMessageBoundary + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n.dotted\r\n" + kMessageBoundary + "\r\n";
        std::ofstream(path, std::ios::binary) << f;
        return path;
    }
    // One call for the message file to the server at port over the socket
    // layer's callbacks.
    rp_replyval over_sockets(const std::string &path, int port, boolean no_more_messages = TRUE,
                             int32_t batch_mode = 0) {
        ctx_->smtp_port = port;
        vstring file = vs(path);
        return smtpc_dequeue(&ctx_, &handle_, &channel_, &file, no_more_messages, batch_mode, TRUE, TRUE,
                             smtp_wkt_getmx, wkt_smtp_open, smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
    }
    std::vector<std::string> files_in(const std::string &channel) const {
        std::vector<std::string> out;
        const std::string dir = inst_.queue() + "/" + channel;
        if (!std::filesystem::exists(dir)) return out;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(e.path().string());
        return out;
    }
    // Every message file of tcp_local, joined.
    std::string queued() const {
        std::string all;
        for (const std::string &p : files_in("tcp_local")) all += read_file(p);
        return all;
    }
    // The files queued outside tcp_local (nested submissions).
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(inst_.queue())) {
            if (!e.is_directory() || e.path().filename() == "tcp_local") continue;
            for (const std::string &p : files_in(e.path().filename().string())) out.push_back(p);
        }
        return out;
    }
    // The files of reports() whose text holds needle.
    std::vector<std::string> reports_holding(const std::string &needle) const {
        std::vector<std::string> out;
        for (const std::string &p : reports())
            if (read_file(p).find(needle) != std::string::npos) out.push_back(p);
        return out;
    }
    int32_t handle_ = -1;
    int serial_ = 0;
};

// One line of a server's record: the connection, the kind of event, and
// for a command whether it came over TLS ("tls" or "plain") and its line;
// for a message accepted by client_aiosmtpd_server.py, its recipients
// and text.
struct ScriptRecord {
    int conn;
    std::string kind, tls, text;
};

inline const std::string kScriptPeer = std::string(VORL_SOURCE_DIR) + "/tests/peers/smtp_script_server.py";
inline const std::string kAiosmtpdPeer = std::string(VORL_SOURCE_DIR) + "/tests/smtp/client_aiosmtpd_server.py";

class ScriptServer {
  public:
    explicit ScriptServer(std::string program = kScriptPeer) : program_(std::move(program)) {}
    // Starts the peer on the script; tls: with a certificate for its
    // STARTTLS.  False when it did not come up.
    bool start(const std::string &script, bool tls = false) {
        dir_.write("script.json", script);
        std::vector<std::string> argv = {system_python(), program_, "--script", dir_.file("script.json"),
                                         "--record", dir_.file("record"), "--ready", dir_.file("ready")};
        if (tls) {
            int status = -1;
            run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=peer.test -keyout " +
                            dir_.file("key.pem") + " -out " + dir_.file("cert.pem") + " 2>&1",
                        &status);
            if (status != 0) return false;
            argv.insert(argv.end(), {"--cert", dir_.file("cert.pem"), "--key", dir_.file("key.pem")});
        }
        peer_ = std::make_unique<Peer>(argv, dir_.file("peer.log"));
        const std::string ready = dir_.file("ready");
        if (!peer_->wait_ready([&] { return access(ready.c_str(), R_OK) == 0; })) return false;
        port_ = atoi(read_file(ready).c_str());
        return port_ > 0;
    }
    int port() const { return port_; }
    std::vector<ScriptRecord> records() const {
        std::vector<ScriptRecord> out;
        std::istringstream in(read_file(dir_.file("record")));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::string cur;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                    cur += line[i] == 't' ? '\t' : line[i] == 'n' ? '\n' : line[i];
                } else if (line[i] == '\t') {
                    f.push_back(cur);
                    cur.clear();
                } else {
                    cur += line[i];
                }
            }
            f.push_back(cur);
            ScriptRecord r{atoi(f[0].c_str()), f.size() > 1 ? f[1] : "", "", ""};
            if (f.size() > 3) {
                r.tls = f[2];
                r.text = f[3];
            } else if (f.size() > 2) {
                r.text = f[2];
            }
            out.push_back(r);
        }
        return out;
    }
    // The command lines of connection n; with tls only, those sent over TLS.
    std::vector<std::string> commands(int n, bool tls_only = false) const {
        std::vector<std::string> out;
        for (const ScriptRecord &r : records())
            if (r.conn == n && r.kind == "cmd" && (!tls_only || r.tls == "tls")) out.push_back(r.text);
        return out;
    }
    // The first word of each command line of connection n.
    std::vector<std::string> words(int n) const {
        std::vector<std::string> out;
        for (const std::string &c : commands(n)) out.push_back(c.substr(0, c.find_first_of(" :")));
        return out;
    }
    // How many events of a kind ("open", "close", "tls") were recorded.
    int count(const std::string &kind) const {
        int n = 0;
        for (const ScriptRecord &r : records()) n += r.kind == kind;
        return n;
    }
    // Waits until the server recorded n closed connections.
    bool wait_closed(int n) {
        return peer_ != nullptr && peer_->wait_ready([&] { return count("close") >= n; });
    }
    std::string log() const { return read_file(dir_.file("peer.log")); }
    void stop() {
        if (peer_ != nullptr) peer_->stop();
    }

  private:
    std::string program_;
    TempDir dir_;
    std::unique_ptr<Peer> peer_;
    int port_ = -1;
};

}  // namespace vorl::test

#endif
