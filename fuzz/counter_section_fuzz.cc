// counter_section_fuzz.cc - a channel counters section written by some
// other process, taken as it stands.
//
// The input becomes the section (at least the header, the sentinel and
// the head; its lock words freed, since a taken lock only makes every
// operation give up) in process memory; a few names are then found and
// added, the output walk and the query run over it and it is cleared.
// The routines must never crash, loop or touch memory outside the
// section, whatever the links, the free list and max say.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "queue/counters_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const size_t least = 40 + 2 * sizeof(log_channel_node);
    if (size < least || size > 40 + 300 * sizeof(log_channel_node)) return 0;
    std::vector<unsigned char> bytes(data, data + size);
    auto *section = reinterpret_cast<log_channel_data_record *>(bytes.data());
    section->misc.lock = 0;
    const size_t nodes = (size - 40) / sizeof(log_channel_node);
    for (size_t i = 0; i < nodes; ++i) section->tree[i].lock = 0;
    log_channel_data = section;
    log_channel_data_bytes = size;

    for (const char *name : {"tcp_local", "l", "", "zzz", "tcp_a"}) {
        std::string padded(name);
        padded.resize(32, ' ');
        log_channel_data_insert(padded.c_str(), TRUE);
        if (log_channel_data == nullptr) break;
    }
    if (log_channel_data != nullptr) {
        int32_t state = 0;
        char cname[32];
        log_channel_cstats c;
        log_channel_astats a;
        for (int calls = 0; calls < 400 && log_channel_data_output(&state, cname, &c, &a, 0); ++calls) {
        }
        log_channel_list *list = nullptr;
        log_return_channel_stats("*", &list);
        while (list != nullptr) {
            log_channel_list *next = list->next;
            free(list);
            list = next;
        }
        log_data_clear(1);
    }
    log_channel_data = nullptr;
    log_channel_data_bytes = 0;
    return 0;
}
