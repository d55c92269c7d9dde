// log_months.cc - the month names of the log time stamps.
//
// "Jan" to "Dec", then "???" for a month outside 1 to 12; the time stamps
// of the message and connection logs write them and the line parser reads
// them back.
//
// Interface (vorl/queue/log.h): log_months.  Diagnostics: none.
#include "vorl/queue/log.h"

const char log_months[13][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                "Aug", "Sep", "Oct", "Nov", "Dec", "???"};
