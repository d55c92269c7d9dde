// mo_abort_program.cc - the circuit check program's fatal message.
//
// Writes to the caller's stream a line feed, the date and time, the
// message and, when asked, " -- " and the text of mo_global_reply; for a
// file failure (169 or 170) whose first operating-system value is
// non-zero and even, ": ", the system's text for it and " (value)", and
// " (value)" of the second one when that is non-zero and even; then "."
// and two line feeds.  Then the library's fatal error exit (os_exit with
// the message as its reason); it does not return.
//
// Interface (vorl/monitor/circuit_check.h): mo_abort_program.
// Diagnostics: the message itself.
#include <cstdio>
#include <string>

#include "vorl/monitor/circuit_check.h"
#include "vorl/os/debug.h"
#include "vorl/util/strings.h"

namespace {

bool shown(int32_t value) { return value != 0 && value % 2 == 0; }

std::string reply_text() {
    const rp_bufstruct &r = mo_global_reply;
    const size_t n = static_cast<size_t>(r.rp_line.length > 0 ? r.rp_line.length : 0);
    std::string s = " -- " + std::string(r.rp_line.body, n);
    if ((r.rp_val != RP_FCRT && r.rp_val != RP_FOPN) || !shown(r.os_val1)) return s;
    vstring error;
    error.length = 0;
    caterrormessage(&error, r.os_val1, FALSE);
    s += ": " + std::string(error.body, static_cast<size_t>(error.length)) + " (" + std::to_string(r.os_val1) + ")";
    if (shown(r.os_val2)) s += " (" + std::to_string(r.os_val2) + ")";
    return s;
}

}  // namespace

void mo_abort_program(FILE *f, const char *message, int32_t len, boolean mo_issue_reply) {
    const bool given = message != nullptr && len > 0;
    const std::string text(given ? message : "", given ? static_cast<size_t>(len) : 0);
    if (f != nullptr) {
        fputc('\n', f);
        os_write_datetime(f, FALSE);
        fputs(text.c_str(), f);
        if (mo_issue_reply) fputs(reply_text().c_str(), f);
        fputs(".\n\n", f);
        fflush(f);
    }
    vstring reason;
    const size_t cut = text.size() > VSTRING_CAPACITY ? VSTRING_CAPACITY : text.size();
    initstring(&reason, text.data(), static_cast<int32_t>(cut));
    os_exit(0, &reason);
}
