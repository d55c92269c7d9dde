// traced_child.h - runs a piece of a test in a forked child under strace,
// attached before the piece starts, so that the trace holds every system
// call the piece makes.
//
//   int status = 0;
//   const bool traced = run_traced(strace, "trace=write", log, [&] { ...; return 0; }, &status);
//
// The child waits on a pipe until strace is attached (its TracerPid shows
// it), runs body and _exits with body's result; the call waits for the
// child and for strace to note its exit, then stops strace.  False when
// strace did not attach; *status receives the child's wait status.  With
// timed each call carries its time stamp and its duration (-ttt -T).
#ifndef VORL_TESTS_SUPPORT_TRACED_CHILD_H
#define VORL_TESTS_SUPPORT_TRACED_CHILD_H

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace vorl::test {

inline bool run_traced(const std::string &strace, const std::string &calls, const std::string &log,
                       const std::function<int()> &body, int *status, bool timed = false) {
    int go[2];
    if (pipe(go) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(3);
        _exit(body());
    }
    close(go[0]);
    std::vector<std::string> argv{strace, "-f", "-y", "-e", calls, "-o", log, "-p", std::to_string(pid)};
    if (timed) argv.insert(argv.begin() + 1, {"-ttt", "-T"});
    Peer tracer(argv);
    const bool attached = wait_until([&] {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        for (std::string l; std::getline(st, l);)
            if (l.rfind("TracerPid:", 0) == 0) return atoi(l.c_str() + 10) != 0;
        return false;
    });
    const bool released = write(go[1], "g", 1) == 1;
    close(go[1]);
    *status = 0;
    waitpid(pid, status, 0);
    const bool noted = attached && wait_until([&] { return read_file(log).find("+++ exited") != std::string::npos; });
    tracer.stop();
    return attached && released && noted;
}

}  // namespace vorl::test

#endif
