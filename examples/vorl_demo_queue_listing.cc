// vorl_demo_queue_listing.cc - lists the messages waiting in every queue
// of the installation through the interface's queue-cache listing.
//
//   vorl_demo_queue_listing [-m MODE]
//
// -m sets the queue cache mode after start-up (1: the queue directories
// are scanned, for an installation without a job controller; 2: the job
// controller's cache is asked).  One line per message:
//   CHANNEL FILE created CREATION expires EXPIRY last LAST_TRY recipients N
// (times as the library writes them, blanks for none), then
// "N messages" and the status of the call that ended the listing.
// Exit status 0 when the listing reached its end, 1 otherwise.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorl/api/counters.h"
#include "vorl/api/lifecycle.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

// One text item of the list: its code and a buffer of its own.
struct Text {
    char buffer[256] = {};
};

}  // namespace

int main(int argc, char **argv) {
    int mode = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
            mode = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [-m MODE]\n", argv[0]);
            return 2;
        }
    }
    const int32_t started = VORL_initialize(0);
    if (!VORL_STATUS_IS_SUCCESS(started)) {
        fprintf(stderr, "initialize: %d\n", static_cast<int>(started));
        return 1;
    }
    if (mode >= 0) os_environment.queue_cache_mode = mode;
    Text channel, file, creation, expiry, last_try;
    int32_t recipients = 0;
    keyword_item_list items[] = {
        {VORL_QC_CHANNEL, sizeof channel.buffer, channel.buffer, 0, 0},
        {VORL_QC_FILENAME, sizeof file.buffer, file.buffer, 0, 0},
        {VORL_QC_CREATION_TEXT, sizeof creation.buffer, creation.buffer, 0, 0},
        {VORL_QC_EXPIRY_TEXT, sizeof expiry.buffer, expiry.buffer, 0, 0},
        {VORL_QC_LAST_TRY_TEXT, sizeof last_try.buffer, last_try.buffer, 0, 0},
        {VORL_QC_RECIPIENTS, sizeof recipients, &recipients, 0, 0},
        {VORL_KW_END, 0, nullptr, 0, 0},
    };
    void *handle = nullptr;
    int messages = 0;
    int32_t status = VORL__OK;
    while ((status = VORL_queue_cache_get_entry(&handle, items)) == VORL__OK) {
        printf("%s %s created %s expires %s last %s recipients %d\n", channel.buffer, file.buffer, creation.buffer,
               expiry.buffer, last_try.buffer, static_cast<int>(recipients));
        ++messages;
    }
    VORL_queue_cache_end(&handle);
    printf("%d messages\nlisting: %s\n", messages, status == VORL__EOF ? "end of the queues" : "failed");
    VORL_done();
    return status == VORL__EOF ? 0 : 1;
}
