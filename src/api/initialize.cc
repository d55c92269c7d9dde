// initialize.cc - starting and ending the library for a program of the
// interface.
//
// VORL_initialize loads the configuration once per process (the mm bit
// says it is loaded) and records whether the caller is a channel program,
// which decides what a blank source channel means and whether the logs are
// closed after each submission.  VORL_done takes down what the interface
// started, in the reverse order, so that a later VORL_initialize reads the
// configuration again.  Results are status codes converted from the
// engines' reply values.

#include "api/lifecycle_internal.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/queue_cache.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace vorl {

vstring lfstr = {1, "\n", {}};

namespace {

int32_t initialize(boolean ischannel) {
    lfstr.length = 1;
    lfstr.body[0] = '\n';
    lfstr.body[1] = '\0';
    os_environment.jacket_access = ischannel;
    if (has_state(mm)) return VORL__OK;
    const int32_t status = rpvaluetoerror(mm_init());
    if (status == VORL__OK) add_state(mm);
    return status;
}

int32_t done() {
    qu_end();
    remove_state(qu);
    const int32_t status = rpvaluetoerror(mm_end(FALSE));
    remove_state(mm);
    os_close_queue_cache();
    log_close_log();
    remove_state(log_);
    mutex_delete();
    return status;
}

}  // namespace

}  // namespace vorl

int32_t VORL_initialize(int32_t ischannel) { return vorl::initialize(ischannel); }

int32_t VORLinitialize(int ischannel) {
    vorl::mutex_create();
    return vorl::initialize(ischannel != 0 ? TRUE : FALSE);
}

int32_t VORL_done(void) { return vorl::done(); }

int32_t VORLdone(void) { return vorl::done(); }
