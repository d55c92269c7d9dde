// log_files.cc - opening and closing the message and connection logs.
//
// The logs are the files named by the logical names VORL_PRIMARY_LOG (0)
// and VORL_PRIMARY_CONNECTION_LOG (1), taken from the environment first
// unless privileges are initialised, then through the tailor file.  A log
// is opened on first need, with privileges enabled, in shared mode:
// appending, created 0600 when missing, no lock, so that every process
// appends to it at once.  With protection on, the privileged opener is
// asked first.  A failed open leaves the log closed and the next call
// tries again.  log_close_log closes whichever log is open (through the
// privileged closer when protection is on and it does the work) and gives
// the result of the connection log.
//
// Interface (queue/log_internal.h, vorl/queue/log.h): log_file, log_open,
// log_open_log, log_open_log_err, log_close_log.
// Diagnostics: operator message "LOGOPENFAIL, Cannot open VORL log file: "
// and the system error text (when log_sndopr); with log_debug, the lines
// "<BEL>Unable to open log file: TEXT", "<BEL>Not logging." and
// "<BEL>Error closing logfile!".
#include "queue/log_internal.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/os/textfile.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

FILE *log_file[2] = {nullptr, nullptr};
boolean log_open[2] = {FALSE, FALSE};

namespace {

constexpr const char *log_names[2] = {"VORL_PRIMARY_LOG", "VORL_PRIMARY_CONNECTION_LOG"};

void report_open_failure(int32_t error_number) {
    vstring text{};
    caterrormessage(&text, error_number, FALSE);
    if (log_settings.log_sndopr) {
        vstring message{};
        initstrings(&message, "LOGOPENFAIL, Cannot open VORL log file: ");
        catvstring(&message, &text);
        os_sndopr(&message, log_settings.log_sndopr_priority);
    }
    if (log_debug) {
        debug_write_line("\aUnable to open log file: %.*s\n", static_cast<int>(text.length), text.body);
        debug_write_line("\aNot logging.\n");
    }
}

boolean open_shared(int32_t which, int32_t *err) {
    log_file[which] = nullptr;
    vstring logical{};
    initstrings(&logical, log_names[which]);
    vstring name{};
    resolve(&name, &logical, os_environment.privileges_initialized != 0, FALSE);
    os_enable_privileges(FALSE);
    const int32_t status = os_open_text(&log_file[which], &name, err, TRUE);
    os_disable_privileges();
    return status == 0 && log_file[which] != nullptr;
}

// Closes one open log: true when it closed cleanly.
boolean close_one(int32_t which) {
    boolean done = FALSE;
    if (os_environment.protect_on) done = (log_priv_close_log(&log_file[which]) & 1) != 0;
    boolean clean = TRUE;
    if (!done && log_file[which] != nullptr) {
        int32_t err = 0;
        os_enable_privileges(FALSE);
        clean = os_close_text(&log_file[which], &err) == 0;
        os_disable_privileges();
    }
    if (!done) log_file[which] = nullptr;
    if (!clean && log_debug) debug_write_line("\aError closing logfile!\n");
    log_open[which] = FALSE;
    return clean;
}

}  // namespace

boolean log_open_log_err(int32_t which, int32_t *err) {
    int32_t ignored = 0;
    if (err == nullptr) err = &ignored;
    *err = 0;
    if (which < 0 || which > 1) return FALSE;
    if (log_open[which]) return TRUE;
    if (os_environment.protect_on && (log_priv_open_log(&log_file[which]) & 1) != 0 &&
        log_file[which] != nullptr) {
        log_open[which] = TRUE;
        return TRUE;
    }
    if (open_shared(which, err)) {
        log_open[which] = TRUE;
        return TRUE;
    }
    report_open_failure(*err);
    return FALSE;
}

boolean log_open_log(int32_t which) { return log_open_log_err(which, nullptr); }

boolean log_close_log(void) {
    os_lock_mutex(&log_mutex);
    boolean result = TRUE;
    for (int32_t which = 0; which < 2; ++which)
        if (log_open[which]) {
            const boolean clean = close_one(which);
            if (which == 1) result = clean;
        }
    os_unlock_mutex(&log_mutex);
    return result;
}
