// demo_counters.cc - the shared channel counters: both sections created
// by log_init in the installation (the tailor file names their key files
// VORL_LOG_INFO_KEY and VORL_ASSOC_INFO_KEY), a submission from tcp_local
// to two recipients on tcp_relay and their delivery counted through
// log_make_entries (no log lines written), every channel's counters read
// back with log_return_channel_stats after each, and the sections removed
// again with log_delete_sections.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vorl/queue/counters.h"
#include "vorl/queue/log.h"
#include "vorl/util/strings.h"

namespace {

void pad(ch_chancode out, const char *name) {
    std::memset(out, ' ', sizeof(ch_chancode));
    std::memcpy(out, name, std::strlen(name));
}

// One operation of the given action, on the two channels, for both
// recipients; counted only.
bool count_operation(char action, const char *first, const char *second) {
    ch_chancode source, dest;
    pad(source, first);
    pad(dest, second);
    vstring from, original, to;
    initstrings(&from, "alice@site-a.example");
    log_entry_type *entries = nullptr;
    vstringl *strings = nullptr;
    for (const char *rcpt : {"bob@relay.site-a.example", "carol@relay.site-a.example"}) {
        initstrings(&to, rcpt);
        initstrings(&original, rcpt);
        log_queue_entry(source, dest, action, &from, &to, &original, TRUE, &entries, &strings);
    }
    vstring message_id, filename, username, source_system, time_stamp;
    initstrings(&message_id, "<demo.2@site-a.example>");
    initstrings(&filename, "ZZ01DEMO02.00");
    initstrings(&username, "alice");
    initstrings(&source_system, "client.example.org");
    log_misc misc{};
    initstrings(&misc.transportinfo, "");
    initstrings(&misc.applicationinfo, "");
    return log_make_entries(&entries, &strings, nullptr, 3, 0, &time_stamp, &message_id, &filename, &username,
                            &source_system, &misc, FALSE);
}

void print_counters(const char *when) {
    std::printf("  %s\n", when);
    char pattern[33];
    std::memset(pattern, ' ', 32);
    pattern[0] = '*';
    pattern[32] = '\0';
    log_channel_list *list = nullptr;
    if (!log_return_channel_stats(pattern, &list)) {
        std::printf("  %-34s %s\n", "channel counters:", "not read");
        return;
    }
    std::printf("  %-12s %18s %18s %18s %18s\n", "channel", "submitted msg/rcpt", "received msg/rcpt",
                "stored msg/rcpt", "delivered msg/rcpt");
    while (list != nullptr) {
        const log_channel_cstats &s = list->stats;
        int len = 32;
        while (len > 0 && (list->name[len - 1] == ' ' || list->name[len - 1] == '\0')) --len;
        std::printf("  %-12.*s %11d / %4d %11d / %4d %11d / %4d %11d / %4d\n", len, list->name,
                    s.submittedmessages, s.submittedrecipients, s.receivedmessages, s.receivedrecipients,
                    s.storedmessages, s.storedrecipients, s.deliveredmessages, s.deliveredrecipients);
        log_channel_list *next = list->next;
        std::free(list);
        list = next;
    }
}

}  // namespace

void demo_counters() {
    std::printf("Shared channel counters\n");
    int32_t err = 0;
    if (!log_init(TRUE, 0, &err)) {
        std::printf("  %-34s error %d\n", "sections not created:", err);
        return;
    }
    std::printf("  %-34s %s\n", "sections:", "created");
    const bool submitted = count_operation('E', "tcp_local", "tcp_relay");
    std::printf("  %-34s %s\n", "submission:", submitted ? "counted" : "not counted");
    print_counters("after the submission:");
    const bool delivered = count_operation('D', "tcp_relay", "tcp_relay");
    std::printf("  %-34s %s\n", "delivery:", delivered ? "counted" : "not counted");
    print_counters("after the delivery:");
    int32_t stat1 = 0;
    const bool removed = log_delete_sections(&stat1);
    std::printf("  %-34s %s\n", "sections:", removed ? "removed" : "not removed");
}
