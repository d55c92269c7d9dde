// exit.cc - the exit routine and the daemon start.
//
// os_exit writes "Exit code = CODE (ERRNO) - TEXT" and a blank line to the
// debug output stream and ends the process with exit status 1 whatever the
// code; TEXT is the reason, or for an empty reason and a nonzero code the
// text of that status code.  os_daemon_init forks: the parent ends with
// status 0, the child starts a new session in the directory VORL_LOG of
// the tailor file with a file-creation mask of 0 and returns 0; -1 when
// the fork fails.  os_exit ends the process even when the debug output
// stream cannot be opened under a recovery point.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fatal_exit.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/tailor.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

extern "C" {

void os_exit(int32_t code, const vstring *reason) {
    const int error_number = errno;
    vstring text;
    text.length = 0;
    if (reason != nullptr) initstring(&text, reason->body, vorl::text_length(*reason));
    if (text.length == 0 && code != 0) initstrings(&text, VORLerrorToText(code));
    // A debug stream that cannot be opened must not keep the process alive
    // by unwinding to a recovery point of the caller.
    vorl::os::with_recovery_point(
        [&] { os_write_message("Exit code = %d (%d) - %v\n", code, error_number, &text); });
    exit(1);
}

int32_t os_daemon_init(void) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
    vstring directory;
    os_get_tailors("VORL_LOG", &directory);
    if (directory.length > VSTRING_CAPACITY - 1) directory.length = VSTRING_CAPACITY - 1;
    directory.body[vorl::text_length(directory)] = '\0';
    (void)setsid();
    if (chdir(directory.body) != 0) {
        // no such directory: the daemon stays where it was started
    }
    umask(0);
    return 0;
}

}  // extern "C"
