// fatal_exit.cc - the fatal error exit and per-thread recovery points.
//
// fatal_exit throws a private exception when the calling thread has a
// recovery point, else flushes the standard streams and ends the process
// with exit status 1.  The exception type is known only here, so nothing
// but with_recovery_point can catch it by name.

#include "os/fatal_exit.h"

#include <stdio.h>
#include <stdlib.h>

namespace vorl::os {

namespace {

struct fatal_unwind {
    int code;
};

thread_local int recovery_depth = 0;

}  // namespace

void fatal_exit(int code) {
    if (recovery_depth > 0) throw fatal_unwind{code};
    fflush(nullptr);
    exit(1);
}

int with_recovery_point(const std::function<void()> &body, int *code) {
    if (code != nullptr) *code = 0;
    ++recovery_depth;
    try {
        body();
    } catch (const fatal_unwind &f) {
        --recovery_depth;
        if (code != nullptr) *code = f.code;
        return 1;
    } catch (...) {
        --recovery_depth;
        throw;
    }
    --recovery_depth;
    return 0;
}

bool has_recovery_point() { return recovery_depth > 0; }

}  // namespace vorl::os
