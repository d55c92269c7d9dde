// log_priv_opener.cc - the privileged opener of the log files.
//
// An outside image, named by the tailor option VORL_PRIV_DISP, may open
// and close the log files on the library's behalf through its routines
// LOG_PRIV_OPEN_LOG and LOG_PRIV_CLOSE_LOG.  Each routine is resolved once
// per process (callers hold log_mutex); one that cannot be resolved is
// remembered as unavailable and the library does the work itself.  A
// resolved routine gets the address of the stream slot, sets or clears
// the slot itself and reports done with bit value 1 of its status.
//
// Interface (queue/log_internal.h): log_priv_open_log, log_priv_close_log.
// Diagnostics: those of os_find_image_symbol_v.
#include "queue/log_internal.h"
#include "vorl/os/share.h"
#include "vorl/util/strings.h"

namespace {

typedef int32_t (*log_priv_routine)(FILE **fptr);

enum class Resolution { unset, resolved, unavailable };

struct PrivRoutine {
    const char *symbol;
    Resolution state = Resolution::unset;
    log_priv_routine routine = nullptr;
};

PrivRoutine priv_open{"LOG_PRIV_OPEN_LOG"};
PrivRoutine priv_close{"LOG_PRIV_CLOSE_LOG"};

int32_t call(PrivRoutine &r, FILE **fptr) {
    if (r.state == Resolution::unset) {
        vstring image{}, symbol{};
        initstrings(&image, "VORL_PRIV_DISP");
        initstrings(&symbol, r.symbol);
        void *address = nullptr;
        int32_t status = 0;
        if (os_find_image_symbol_v(&image, &symbol, &address, &status) && address != nullptr) {
            r.routine = reinterpret_cast<log_priv_routine>(address);
            r.state = Resolution::resolved;
        } else {
            r.state = Resolution::unavailable;
        }
    }
    return r.state == Resolution::resolved ? r.routine(fptr) : 0;
}

}  // namespace

int32_t log_priv_open_log(FILE **fptr) { return call(priv_open, fptr); }

int32_t log_priv_close_log(FILE **fptr) { return call(priv_close, fptr); }
