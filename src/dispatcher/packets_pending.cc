// packets_pending.cc - the packet layer and its debug output until they are
// built: every call fails or writes nothing.
#include <errno.h>
#include <stdlib.h>

#include "vorl/dispatcher_packets.h"

// Defines the same functions and globals as packets.cc, so a program links one of the two. The
// connect calls set errno to ENOSYS and return -1, the sends, reads and closes return -1 alone,
// and master_socket stays at -1. The debug level is still stored, and the mutex and free wrappers
// do their real work.
int master_socket = -1;
uint32_t dispatcher_debug_on = 0;

const char *comm_get_queue_dir(void) { return ""; }
int comm_connect(const char *) { errno = ENOSYS; return -1; }
int comm_connect_master(const char *) { errno = ENOSYS; return -1; }
int comm_send_hello(int, const char *, const char *) { return -1; }
int comm_send_hello_master(const char *, const char *) { return -1; }
int comm_send_whoami(int, const char *) { return -1; }
int comm_send_whoami_master(const char *) { return -1; }
int comm_send_packet(int, int, const void *, int) { return -1; }
int comm_send_packet_master(int, const void *, int) { return -1; }
int comm_send_packet_fd(int, int, const void *, int, const int *) { return -1; }
int comm_send_packet_fd_master(int, const void *, int, const int *) { return -1; }
// A caller that looks at *fd after the failure finds -1, not a leftover descriptor number it might
// use or close.
int comm_read_packet(int, void *, int, int *fd) { if (fd) *fd = -1; return -1; }
int comm_read_packet_master(void *, int, int *fd) { if (fd) *fd = -1; return -1; }
int comm_close(int) { return -1; }
int comm_close_master(void) { return -1; }
int comm_check_dispatcher(void) { return 0; }
void comm_set_dispatcher(void) {}
void dispatcher_DEBUG(uint32_t, const char *, ...) {}
void vDEBUG(uint32_t, const char *, va_list) {}
void DEBUG_out(const char *, int, const char *) {}
void dispatcher_DEBUG_set_level(uint32_t level) { dispatcher_debug_on = level; }
uint32_t DEBUG_get_level(void) { return dispatcher_debug_on; }
void dispatcher_DEBUG_set_tag(const char *, ...) {}
void DEBUG_tag_destructor(void *tag) { free(tag); }
// The lock is really taken and pthread's own result handed back; just the caller's file and line
// go unused.
int DISP_MUTEX_LOCK_rtn(pthread_mutex_t *m, const char *, int) { return pthread_mutex_lock(m); }
int DISP_MUTEX_UNLOCK_rtn(pthread_mutex_t *m, const char *, int) { return pthread_mutex_unlock(m); }
void DISP_FREE(void *block, const char *, int) { free(block); }
