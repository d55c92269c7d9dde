// report_internal.h - the message one notification carries, written by
// the notification writer once the notification has its recipients.
#ifndef VORL_ENQUEUE_REPORT_INTERNAL_H
#define VORL_ENQUEUE_REPORT_INTERNAL_H

#include <string>

#include "enqueue/notify_internal.h"
#include "vorl/header/model.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

// Writes the report of the current notification (the group and
// return_this of run) into the message file being written: the boundary
// line, the report header (report: the lines given with the entries and
// the To line, completed here, written and freed), the plain vacation
// notice or the multipart/report with its text, delivery-status and
// returned parts, and the closing boundary line.  message_id is the
// notification's own identifier.  The body lines read back are counted
// in the context's mm_part_size.
void write_report(wtend_state *state, const notary_run *run, he_line_buffer **report, const vstring &message_id);

// Postmaster as notifications name it: the returnaddress (the
// returnpersonal) of the chosen channel (the original channel under bit
// value 2 of mm_original_flags, else the source channel), else
// RETURN_ADDRESS (RETURN_PERSONAL).
std::string postmaster_address(const mm_context *context);
std::string postmaster_personal(const mm_context *context);

}  // namespace vorl::enqueue

#endif
