/*
 * log_parse.h - reading the prefix of a message log line back.
 *
 * log_parse_entry (entry_ptr, entry_length_, &parse_data, &reason_) reads
 * the beginning of one message log line (its bytes without the line end)
 * as the message log writes it: the time stamp into parse_data.timestamp
 * (year, month, day, hour, minute, second and hundredths; second 61 and
 * hundredths 100 when the line gives none), then the node and process
 * fields as slices of the line, each present only when the logging
 * module's current settings (log_settings.log_node, log_process) say the
 * writer put it there; an absent field is {-1, 0}.  Returns 1 when the
 * prefix was read, -1 when it was not, with the reason text in *reason_
 * (left alone on success).  No other field of parse_data, and no member of
 * the time stamp besides those seven, is changed; after a failure
 * parse_data holds what had been filled before it.  No byte at or beyond
 * entry_length_ is read.
 */
#ifndef VORL_QUEUE_LOG_PARSE_H
#define VORL_QUEUE_LOG_PARSE_H

#include "vorl/base.h"
#include "vorl/time_vector.h"
#include "vorl/util/types.h"

/* A slice of the line: the 0-based index of the field's first character
 * and its number of characters. */
typedef struct log_parse_desc {
    int32_t offset;
    int32_t length;
} log_parse_desc;

/* One message log line taken apart.  log_parse_entry fills timestamp, node
 * and pid; the other fields are for the reading program. */
typedef struct log_parse_data {
    time_vector timestamp;
    log_parse_desc node;
    log_parse_desc pid;
    log_parse_desc source_channel;
    log_parse_desc destination_channel;
    char action;
    int32_t size;
    log_parse_desc efrom;
    log_parse_desc eoto;
    log_parse_desc eto;
    log_parse_desc filename;
    log_parse_desc message_id;
    log_parse_desc username;
    int32_t sensitivity;
    log_parse_desc diagnostic;
} log_parse_data;

VORL_BEGIN_DECLS

VORL_API int32_t log_parse_entry(const char *entry_ptr, int32_t entry_length_, log_parse_data *parse_data,
                                 vstring *reason_);

VORL_END_DECLS

#endif
