// debug_internal.h - what the packet layer shares with the debug output:
// the global lock taken and released with its traces, and the hexadecimal
// dump of a packet.
#ifndef VORL_DISPATCHER_DEBUG_INTERNAL_H
#define VORL_DISPATCHER_DEBUG_INTERNAL_H

#include <stdint.h>

namespace vorl::dispatcher {

// p_thread_lock_global_np / p_thread_unlock_global_np, each traced at mask
// 0x40000000 with the thread number and the caller's file and line.
void lock_global(const char *file, int line);
void unlock_global(const char *file, int line);

// The global lock held for a scope.
class global_guard {
  public:
    global_guard(const char *file, int line) : file_(file), line_(line) { lock_global(file, line); }
    ~global_guard() { unlock_global(file_, line_); }
    global_guard(const global_guard &) = delete;
    global_guard &operator=(const global_guard &) = delete;

  private:
    const char *file_;
    int line_;
};

// Writes head followed by every byte as "%02x " at mask 0x400, a new debug
// line after every 512 bytes.
void dump_bytes(const char *head, const unsigned char *bytes, int length);

}  // namespace vorl::dispatcher

#endif
