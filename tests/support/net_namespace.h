// net_namespace.h - a test body run inside a network namespace of its own,
// for servers whose port is fixed (DNS on 53, identification on 113).
//
// in_net_namespace runs body in a forked child that has entered a network
// namespace of its own (as root a plain one, otherwise inside a user
// namespace mapping us to root) with the loopback up, and collects what
// the body reports through a pipe, one keyed text per put (line feeds
// become "|").  "setup" in the report holds why the set-up failed: "no
// network namespace" when none could be entered, "the child did not
// finish" when it died.
#ifndef VORL_TESTS_NET_NAMESPACE_H
#define VORL_TESTS_NET_NAMESPACE_H

#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

namespace vorl::test {

using NetReport = std::map<std::string, std::string>;
using NetPut = std::function<void(const std::string &, const std::string &)>;

inline constexpr const char *kNoNetNamespace = "no network namespace";

inline bool write_proc_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

// A network namespace of the calling process's own with the loopback up.
inline bool enter_net_namespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        write_proc_file("/proc/self/setgroups", "deny");
        if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
        if (!write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

// Runs body in a forked child inside its own network namespace.
inline NetReport in_net_namespace(const std::function<void(const NetPut &)> &body) {
    int fds[2];
    if (pipe(fds) != 0) return {{"setup", "pipe"}};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE *out = fdopen(fds[1], "w");
        const NetPut put = [out](const std::string &key, const std::string &value) {
            std::string v = value;
            std::replace(v.begin(), v.end(), '\n', '|');
            fprintf(out, "%s\t%s\n", key.c_str(), v.c_str());
            fflush(out);
        };
        if (enter_net_namespace())
            body(put);
        else
            put("setup", kNoNetNamespace);
        fclose(out);
        _exit(0);
    }
    close(fds[1]);
    NetReport report;
    FILE *in = fdopen(fds[0], "r");
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        const size_t tab = l.find('\t');
        if (tab != std::string::npos) report[l.substr(0, tab)] = l.substr(tab + 1);
    }
    fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) report["setup"] = "the child did not finish";
    return report;
}

}  // namespace vorl::test

#endif
