// listing_counters.cc - the listing of channel counters.
//
// The counters of the channels matching the pattern ("*" when none is
// given) are fetched once; volumes are shown through the configured block
// size (1024 when none is configured).  The list is released with the
// listing, whatever the outcome.
//
// Interface (vorl/mailcrib/listing.h): MAILCRIB_format_counters.
// Diagnostics: none.
#include "mailcrib/listing_expand.h"
#include "vorl/api/counters.h"
#include "vorl/api/information.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/status.h"

namespace {

constexpr int kSyncTimeout = 30;

struct CounterList {
    VORL_channel_counters *list = nullptr;
    ~CounterList() {
        if (list != nullptr) VORLdisposeChannelCounters(&list);
    }
};

}  // namespace

int32_t MAILCRIB_format_counters(MAILCRIB_format_element *e, const char *channel, int32_t chanlen, void *ctx,
                                 MAILCRIB_format_output_t write_output) {
    if (write_output == nullptr) return MAILCRIB_ERR_BADARG;
    if (e == nullptr) return 0;
    listing_state s = listing_start(ctx, write_output);
    if (channel == nullptr || chanlen <= 0) channel = "*", chanlen = 1;
    CounterList counters;
    int count = 0;
    const int32_t status = VORLgetChannelCounters(channel, chanlen, kSyncTimeout, &counters.list, &count);
    const int block = VORLgetBlockSize();
    s.block_size = block > 0 ? block : 1024;
    if (status != VORL__OK || counters.list == nullptr) {
        s.none = true;
        return listing_pass(s, e);
    }
    for (const VORL_channel_counters *c = counters.list; c != nullptr; c = c->next) {
        s.bits = (c == counters.list ? 1 : 0) | (c->next == nullptr ? 2 : 0);
        s.slot[kSlotCounters] = c;
        const int32_t st = listing_pass(s, e);
        if (st != 0) return st;
        ++s.pass;
    }
    return 0;
}
