// fatal_exit.h - the library's fatal error exit and its recovery points.
//
// A condition the library cannot recover from (an unreadable tailor file,
// a debug output stream that cannot be opened) writes its message first and
// then calls fatal_exit.  When the calling thread is inside
// with_recovery_point, fatal_exit unwinds to it (a private exception type
// that only the recovery point catches; destructors on the way run);
// otherwise the process ends with exit status 1 (exit handlers run).
//
// Recovery points are per thread and nest; the innermost one catches.
// Library code sets a recovery point around a call, and every exported
// entry point that sets one catches there, so the unwinding never leaves
// the library through an extern "C" routine.  Code between the recovery
// point and fatal_exit must be exception-neutral (RAII, no catch (...)
// that swallows).
//
//   int failed = with_recovery_point([&] { load_tailor_file(); }, &code);
//   // failed is 0 when the body returned, 1 when fatal_exit unwound to here
//   // (code then holds the value handed to fatal_exit)
#ifndef VORL_OS_FATAL_EXIT_H
#define VORL_OS_FATAL_EXIT_H

#include <functional>

namespace vorl::os {

[[noreturn]] void fatal_exit(int code);

// Runs body under a recovery point.  Returns 0 when body returned, 1 when
// fatal_exit was called on this thread inside it; *code (when not null)
// receives the code handed to fatal_exit, or 0.
int with_recovery_point(const std::function<void()> &body, int *code = nullptr);

// True when the calling thread is inside a recovery point.
bool has_recovery_point();

}  // namespace vorl::os

#endif
