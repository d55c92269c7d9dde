// mm_channel_options.cc - the per-channel option lists, published once.
//
// Interface (vorl/config/channel_options.h): mm_channel_options,
// mm_channel_options_get, mm_channel_options_publish.  Each slot is read
// and written through std::atomic_ref, so a list is seen only after the
// thread that read it has finished building it.  Diagnostics: none.
#include "vorl/config/channel_options.h"

#include <atomic>

option *mm_channel_options[MM_CHANNEL_OPTIONS_MAX + 1] = {};

namespace {

bool in_range(int32_t channel_index) { return channel_index >= 1 && channel_index <= MM_CHANNEL_OPTIONS_MAX; }

}  // namespace

option *mm_channel_options_get(int32_t channel_index) {
    if (!in_range(channel_index)) return nullptr;
    return std::atomic_ref<option *>(mm_channel_options[channel_index]).load(std::memory_order_acquire);
}

boolean mm_channel_options_publish(int32_t channel_index, option *list) {
    if (!in_range(channel_index) || list == nullptr) return FALSE;
    option *expected = nullptr;
    return std::atomic_ref<option *>(mm_channel_options[channel_index])
                   .compare_exchange_strong(expected, list, std::memory_order_acq_rel)
               ? TRUE
               : FALSE;
}
