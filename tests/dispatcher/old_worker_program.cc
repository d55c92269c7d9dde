// old_worker_program.cc - a service of the older worker interface for the
// tests: dispatcher_initialize with a state routine and an echo routine.
//
//   old_worker_program TAILOR-FILE [SERVICE] [no-tls | rehandoff-outside]
//
// The library's tailor file is pointed at TAILOR-FILE; SERVICE (default
// "echo") is the service name.  "no-tls" loads the TLS library's empty
// provider first, so that no TLS context can be made and the TLS set-up
// fails; "rehandoff-outside" calls dispatcher_rehandoff from the state
// routine at START (not a connection thread).
//
// Every state prints "state N" on the standard output (which the library's
// debug output shares).  The echo routine reads lines through the socket
// layer (TLS included) and answers each:
//   stack            "stack <the thread's stack size>"
//   rehandoff [TAG]  "handing back" and dispatcher_rehandoff(TAG or null);
//                    an object of the routine prints "unwound" when the
//                    thread's unwinding destroys it
//   quit             the routine closes the connection and returns
//   anything else    the line itself
#include <openssl/provider.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "os/fixed_paths.h"
#include "vorl/dispatcher_old.h"
#include "vorl/wkt_socket.h"

namespace {

bool rehandoff_outside = false;

void say(int sd, const std::string &text) {
    const std::string line = text + "\r\n";
    wkt_send(sd, line.data(), line.size(), 0);
}

// One line without its line end; false at the end of the connection.
bool read_line(int sd, std::string *line) {
    line->clear();
    char c;
    while (wkt_recv(sd, &c, 1, 0) == 1) {
        if (c == '\n') return true;
        if (c != '\r') *line += c;
    }
    return false;
}

struct Unwound {
    ~Unwound() {
        printf("unwound\n");
        fflush(stdout);
    }
};

size_t stack_size() {
    pthread_attr_t attrs;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attrs) == 0) {
        pthread_attr_getstacksize(&attrs, &size);
        pthread_attr_destroy(&attrs);
    }
    return size;
}

void answer(int sd, const std::string &line) {
    if (line == "stack") {
        say(sd, "stack " + std::to_string(stack_size()));
    } else {
        say(sd, line);
    }
}

void echo(int sd) {
    Unwound guard;
    std::string line;
    while (read_line(sd, &line) && line != "quit") {
        if (line.rfind("rehandoff", 0) == 0) {
            say(sd, "handing back");
            dispatcher_rehandoff(line.size() > 10 ? line.c_str() + 10 : nullptr);
        }
        answer(sd, line);
    }
    wkt_close(sd);
}

void state(int32_t state) {
    printf("state %d\n", static_cast<int>(state));
    fflush(stdout);
    if (rehandoff_outside && state == 33) dispatcher_rehandoff("outside");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    signal(SIGPIPE, SIG_IGN);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, argv[1]);
    const std::string mode = argc > 3 ? argv[3] : "";
    if (mode == "no-tls" && OSSL_PROVIDER_load(nullptr, "null") == nullptr) return 3;
    rehandoff_outside = mode == "rehandoff-outside";
    dispatcher_initialize(argc > 2 ? argv[2] : "echo", state, echo, nullptr);
}
