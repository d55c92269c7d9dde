/*
 * jbc.h - the delivery wake-up datagram to the job controller.
 *
 * Outside queue cache mode 2, a channel with new work is announced to the
 * job controller by one UDP datagram, sent to the host and port that the
 * tailor option VORL_JBC_SERVICE names ("host:port", a dotted IPv4 address
 * or a host name).  The socket is made by the first wake-up and kept for
 * the life of the process; os_wake_deliver_mutex (vorl/os/lookaside.h)
 * serialises its set-up and every send.
 *
 * The datagram, JBC_REQUEST.  Integers are signed 32-bit in the sending
 * host's byte order (little-endian here); exactly packet_length bytes go
 * out, never the whole record:
 *
 *   offset  size  field
 *        0     4  packet_length    91 + n, at most 347
 *        4     4  dopoll           the caller's poll flag
 *        8     4  numberofjobs     the caller's number of jobs
 *       12     4  min_prio         the caller's minimum priority
 *       16     4  max_prio         max_prio % 1000 when above 0, else 999
 *       20     4  off_queuename    0
 *       24     4  off_start_id     queue name length + 1
 *       28     4  off_name_filter  the two lengths before + 2
 *       32     4  off_aftertime    the three lengths before + 3
 *       36    32  chancode         channel name, blank padded, no NUL
 *       68    23  start_time       start time text, no NUL
 *       91     n  strings          queue name NUL start id NUL file name
 *                                  filter NUL after text NUL
 *
 * n, the four lengths plus 4, may not exceed 256, the room of strings.
 */
#ifndef VORL_JBC_H
#define VORL_JBC_H

#include <stddef.h>

#include "vorl/util/types.h"

#define JBC_STRINGS_ROOM 256
#define JBC_HEADER_LENGTH 91

typedef struct st_jbc_request {
    int32_t packet_length;
    int32_t dopoll;
    int32_t numberofjobs;
    int32_t min_prio;
    int32_t max_prio;
    int32_t off_queuename;
    int32_t off_start_id;
    int32_t off_name_filter;
    int32_t off_aftertime;
    char chancode[32];
    char start_time[23];
    char strings[JBC_STRINGS_ROOM];
} JBC_REQUEST;

#ifdef __cplusplus
static_assert(offsetof(JBC_REQUEST, packet_length) == 0, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, dopoll) == 4, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, numberofjobs) == 8, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, min_prio) == 12, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, max_prio) == 16, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, off_queuename) == 20, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, off_start_id) == 24, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, off_name_filter) == 28, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, off_aftertime) == 32, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, chancode) == 36, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, start_time) == 68, "JBC_REQUEST layout");
static_assert(offsetof(JBC_REQUEST, strings) == JBC_HEADER_LENGTH, "JBC_REQUEST layout");
static_assert(sizeof(JBC_REQUEST) >= JBC_HEADER_LENGTH + JBC_STRINGS_ROOM, "JBC_REQUEST layout");
#endif

VORL_BEGIN_DECLS

/* Sends one wake-up datagram for the channel chancode (32 characters).
 * queuename, start_id and name_filter are the queue name, start
 * identifier and file name filter; aftertime the channel's after text;
 * start_time 23 characters of start time text.  spawnflag has no effect.
 * Returns 1 when the datagram was sent or none was needed (queue cache
 * mode 2), -2 when it was not sent: no address or socket, strings longer
 * than 256 bytes ("JBC: os_wake_deliver: packet buffer size too large,
 * size = N"), or a short send ("JBC: os_wake_deliver: Failed sendto()").
 * With os_environment.debug set it traces the call and the packet. */
VORL_API int32_t os_wake_deliver(const char *chancode, const vstring *queuename, const shortvstring *aftertime,
                                 int32_t spawnflag, int32_t dopoll, int32_t numberofjobs, int32_t min_prio,
                                 int32_t max_prio, const char *start_time, const vstring *start_id,
                                 const vstring *name_filter);

/* Resolves VORL_JBC_SERVICE and creates the socket: 0 when it is ready,
 * -1 with one "JBC: os_init_deliver: ..." line on any failure.  A value
 * without ":" and a port number (1 to 65535, decimal) is refused, so an
 * unset option, which resolves to its own name, is never looked up as a
 * host.  A failed bind keeps the socket, which later sends use. */
VORL_API int32_t os_init_deliver(void);

VORL_END_DECLS

#endif
