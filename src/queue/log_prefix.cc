// log_prefix.cc - the prefix of every log line.
//
// The prefix is the local time stamp with hundredths
// ("07-Mar-2006 14:05:09.31 "), then the node name and a blank when node
// logging is on, then "process.sequence " when process logging is on and
// the process is known.  The message log writes the node field even when
// the node name is empty (two blanks in a row); the connection log only
// when it is not.  A clock that cannot be read gives no time stamp.
//
// Interface (queue/log_internal.h): log_cat_time_stamp, log_line_prefix,
// log_sequence.  Diagnostics: none.
#include <stdio.h>

#include "queue/log_internal.h"
#include "vorl/os/debug.h"
#include "vorl/os/system.h"
#include "vorl/os/time.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

int32_t log_sequence = 0;

namespace {

void cat_two_digits(vstring *s, int value) {
    catchar(s, static_cast<char>('0' + (value / 10) % 10));
    catchar(s, static_cast<char>('0' + value % 10));
}

int32_t next_sequence() {
    os_lock_mutex(&log_sequence_mutex);
    const int32_t n = log_sequence++;
    os_unlock_mutex(&log_sequence_mutex);
    return n;
}

}  // namespace

void log_cat_time_stamp(vstring *prefix, const time_vector *tv) {
    if (tv == nullptr || !tv->valid) return;
    cat_two_digits(prefix, tv->day);
    catchar(prefix, '-');
    catvstrings(prefix, log_months[tv->month >= 1 && tv->month <= 12 ? tv->month - 1 : 12]);
    catchar(prefix, '-');
    char year[8];
    snprintf(year, sizeof year, "%04u", static_cast<unsigned>(tv->year % 10000));
    catvstrings(prefix, year);
    catchar(prefix, ' ');
    cat_two_digits(prefix, tv->hour);
    catchar(prefix, ':');
    cat_two_digits(prefix, tv->minute);
    if (tv->second <= 60) {
        catchar(prefix, ':');
        cat_two_digits(prefix, tv->second);
        if (tv->hundredths <= 99) {
            catchar(prefix, '.');
            cat_two_digits(prefix, tv->hundredths);
        }
    }
    catchar(prefix, ' ');
}

void log_line_prefix(vstring *prefix, boolean node_when_empty) {
    prefix->length = 0;
    os_system_time now = 0;
    time_vector tv{};
    if (os_time_to_time_vector(&now, &tv, TRUE)) log_cat_time_stamp(prefix, &tv);
    if (log_settings.log_node) {
        vstring node{};
        os_my_node(&node);
        if (node.length > 0 || node_when_empty) {
            catvstring(prefix, &node);
            catchar(prefix, ' ');
        }
    }
    if (log_settings.log_process) {
        vstring process{};
        os_my_process(&process);
        if (process.length > 0) {
            catvstring(prefix, &process);
            catchar(prefix, '.');
            catinteger(prefix, next_sequence(), 10, 0);
            catchar(prefix, ' ');
        }
    }
}
