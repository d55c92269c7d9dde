// channel_name.cc - the channel a program of the interface runs as.
//
// VORLsetChannelName stores a name, as given, under the interface mutex;
// from then on our_channel reports it in place of the channel the
// environment names (os_my_channel).  blank_source_channel says what a
// submission's blank source channel stands for: the program's own channel
// for a channel program that has one, else the local channel "l".

#include <cstring>

#include "api/lifecycle_internal.h"
#include "api/string_convert.h"
#include "vorl/api/descriptor.h"
#include "vorl/os/environment.h"
#include "vorl/os/system.h"
#include "vorl/status.h"

namespace vorl {

namespace {

ch_chancode global_channel;
bool have_global_channel = false;

}  // namespace

bool our_channel(ch_chancode name) {
    {
        api_guard guard;
        if (have_global_channel) {
            memcpy(name, global_channel, sizeof(ch_chancode));
            return true;
        }
    }
    return os_my_channel(name) != FALSE;
}

void blank_source_channel(ch_chancode name) {
    if (os_environment.jacket_access && our_channel(name)) return;
    memset(name, ' ', sizeof(ch_chancode));
    name[0] = 'l';
}

}  // namespace vorl

int32_t VORLsetChannelName(const char *name, int length) {
    ch_chancode channel;
    const int32_t status = vorl::promote_strtru(vorl::string_tochancode(name, length, channel));
    if (status != VORL__OK) return status;
    vorl::api_guard guard;
    memcpy(vorl::global_channel, channel, sizeof channel);
    vorl::have_global_channel = true;
    return VORL__OK;
}
