/*
 * addr_info.h - the MTAID address file written beside a P1 queue file
 * (same base name, "ADDR" in place of "P1"): the envelope return address
 * and, for each next-hop MTA identifier, the positions and O/R addresses
 * of the recipients routed to it.
 *
 * File format, text lines ended by a line feed, at most 251 characters
 * (a reader drops the rest of a longer line):
 *   "m;" or "M;" and the return address   the envelope From (written
 *                                         first, then an empty line)
 *   any other character, ";", anything    ignored
 *   "!" ...                               comment
 *   empty or blanks                       ignored
 *   blank or tab, position[, blank, O/R address as /KEY=value/ text]
 *                                         a recipient of the current group
 *   anything else                         starts a group: the line,
 *                                         blank-compressed, is the MTAID
 */
#ifndef VORL_X400_ADDR_INFO_H
#define VORL_X400_ADDR_INFO_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

#define X400_ADDR_BYTES_MAX 10

/* Up to ten recipients of a group: their positions and, in addrlist, each
 * address as a length octet and that many characters (0: no address). */
typedef struct x400_addr_bytes {
    struct x400_addr_bytes *link;
    int32_t listsize;
    int32_t bytelist[X400_ADDR_BYTES_MAX];
    hugevstring addrlist;
} x400_addr_bytes;

/* One MTAID group. */
typedef struct x400_addr_info {
    struct x400_addr_info *link;
    vstring mtaid;
    x400_addr_bytes *bytes;
} x400_addr_info;

VORL_API extern vstring current_channel_name;

/* Reads the stream to its end into a new group chain and the return
 * address; unusable lines are skipped. */
VORL_API void x400_read_addr_info(FILE *info_file, x400_addr_info **addr_info_first, vstring *envelope_from);

/* Writes the file.  Stops at the first failed write, and refuses (as a
 * write error) a return address, MTAID or address holding CR, LF or NUL
 * and an MTAID that would not read back as one; either way the stream's
 * error indicator is left set for the caller's close and the result is
 * false.  Addresses are cut so that their lines fit. */
VORL_API boolean x400_write_addr_info(FILE *info_file, const x400_addr_info *addr_info,
                                      const vstring *envelope_from);

VORL_API void x400_dispose_addr_info(x400_addr_info **addr_info);
VORL_API void x400_dispose_addr_bytes(x400_addr_bytes **addr_bytes);

/* Appends the channel name, up to its first blank or NUL, to
 * current_channel_name. */
VORL_API void x400_set_channel_name(const char *channel_name);

VORL_END_DECLS

#endif
