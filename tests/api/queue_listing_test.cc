// queue_listing_test.cc - the queue names of site-a's channels, and the
// listing of queued messages item by item, from a scan of the queue
// directories and from the job controller test peer
// (tests/peers/jbc/jbc_peer.cc), over messages submitted on site-a.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/site_messages.h"
#include "support/jbc_peer.h"
#include "vorl/api/counters.h"
#include "vorl/api/lifecycle.h"
#include "vorl/fat.h"
#include "vorl/os/time.h"
#include "vorl/status.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::read_file;

// Every item of one entry, in both forms, with each item's status.
struct Entry {
    int32_t status = 0;
    std::string channel, file, user, host;
    int32_t priority = -1, recipients = -1, size = -1;
    int32_t times[4] = {-1, -1, -1, -1};  // creation, deferral, expiry, last attempt
    std::string texts[4];
    std::map<int32_t, int32_t> item_status;
    std::map<int32_t, int32_t> item_length;
};

constexpr int32_t kTimeCodes[4] = {VORL_QC_CREATION, VORL_QC_DEFERRED, VORL_QC_EXPIRY, VORL_QC_LAST_TRY};

// The next entry: codes 2 to 9 in a first list that continues (code 1)
// in a second holding 10 to 16, an unknown code and the end.
Entry next_entry(void **handle, bool camel) {
    char text[8][300] = {};
    int32_t number[9] = {};
    keyword_item_list second[9] = {};
    keyword_item_list first[10] = {};
    int t = 0, n = 0;
    auto set = [&](keyword_item_list &e, int32_t code) {
        e.item_code = code;
        static const std::vector<int32_t> texts = {2, 4, 6, 8, 9, 11, 12, 15};
        const bool is_text = std::find(texts.begin(), texts.end(), code) != texts.end();
        e.item_address = is_text ? static_cast<void *>(text[t++]) : static_cast<void *>(&number[n++]);
        e.item_blength = is_text ? 300 : 4;
        e.item_length = e.item_status = -99;
    };
    for (int32_t code = 2; code <= 9; ++code) set(first[code - 2], code);
    first[8].item_code = VORL_KW_CONTINUE;
    first[8].item_address = second;
    for (int32_t code = 10; code <= 16; ++code) set(second[code - 10], code);
    second[7].item_code = 99;  // passed over
    second[7].item_length = -99;
    Entry e;
    e.status = camel ? VORLqueueCacheGetEntry(handle, first, 7, -1, 123456, 0) : VORL_queue_cache_get_entry(handle, first);
    std::map<int32_t, const keyword_item_list *> by_code;
    for (int i = 0; i < 8; ++i) by_code[first[i].item_code] = &first[i];
    for (int i = 0; i < 8; ++i) by_code[second[i].item_code] = &second[i];
    for (const auto &[code, item] : by_code) {
        e.item_status[code] = item->item_status;
        e.item_length[code] = item->item_length;
    }
    auto str = [&](int32_t code) { return std::string(static_cast<const char *>(by_code[code]->item_address)); };
    auto num = [&](int32_t code) { return *static_cast<const int32_t *>(by_code[code]->item_address); };
    e.channel = str(VORL_QC_CHANNEL);
    e.file = str(VORL_QC_FILENAME);
    e.user = str(VORL_QC_USERNAME);
    e.host = str(VORL_QC_RECIPIENT_SYSTEM);
    e.priority = num(VORL_QC_PRIORITY);
    e.recipients = num(VORL_QC_RECIPIENTS);
    e.size = num(VORL_QC_SIZE);
    for (int k = 0; k < 4; ++k) {
        e.times[k] = num(kTimeCodes[k]);
        e.texts[k] = str(kTimeCodes[k] + 1);
    }
    EXPECT_EQ(by_code[99]->item_status, VORL__OK);
    EXPECT_EQ(by_code[99]->item_length, -99);  // untouched
    return e;
}

// Every entry to the end of a listing, the forms taking turns.
std::vector<Entry> list_all(Entry *end = nullptr) {
    void *handle = nullptr;
    std::vector<Entry> out;
    for (int i = 0; i < 100000; ++i) {
        Entry e = next_entry(&handle, i % 2 == 1);
        if (e.status != VORL__OK) {
            EXPECT_EQ(e.status, VORL__EOF);
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(VORLqueueCacheEnd(&handle), VORL__OK);
            if (end != nullptr) *end = e;
            return out;
        }
        out.push_back(e);
    }
    ADD_FAILURE() << "the listing does not end";
    return out;
}

std::string as_asctim(int32_t t) {
    char text[24] = {};
    if (!os_asctim(text, static_cast<os_system_time>(t))) return "";
    return std::string(text, 23);
}

class QueueListing : public vorl::test::SiteMessages {
  protected:
    // Three messages to l with 1, 2 and 3 recipients.
    void submit_three() {
        const std::vector<std::vector<std::string>> to = {
            {"alice@site-a.example"},
            {"alice@site-a.example", "bob@site-a.example"},
            {"alice@site-a.example", "bob@site-a.example", "carol@site-a.example"}};
        for (const auto &r : to) submit(r, lines({"Subject: listed"}), {"body"});
        ASSERT_EQ(queued("l").size(), 3u);
    }
    // The item checks every listed entry of l's queue passes.
    void expect_sound(Entry e) {
        EXPECT_EQ(e.channel, "l");
        EXPECT_EQ(e.item_length[VORL_QC_CHANNEL], 1);
        EXPECT_EQ(e.item_length[VORL_QC_FILENAME], static_cast<int32_t>(e.file.size()));
        EXPECT_EQ(e.item_length[VORL_QC_PRIORITY], 4);
        EXPECT_TRUE(fs::exists(e.file)) << e.file;
        EXPECT_EQ(e.file.rfind(inst_.queue() + "/l/", 0), 0u) << e.file;
        EXPECT_GE(e.priority, 1);
        EXPECT_LE(e.priority, 5);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(e.texts[k].size(), 23u) << k;
            // A time that is there reads the same in both forms.
            if (e.item_status[kTimeCodes[k]] == VORL__OK && e.times[k] != 0) {
                EXPECT_EQ(e.texts[k], as_asctim(e.times[k])) << k;
            }
        }
        EXPECT_GT(e.times[0], 0);
        EXPECT_EQ(e.item_status[VORL_QC_CREATION], VORL__OK);
    }
    static std::map<std::string, Entry> by_file(const std::vector<Entry> &entries) {
        std::map<std::string, Entry> m;
        for (const Entry &e : entries) m[e.file] = e;
        return m;
    }
    // The filling after the last entry: numbers 0, texts empty, time texts blank.
    static void expect_filling(const Entry &end) {
        EXPECT_EQ(end.status, VORL__EOF);
        EXPECT_EQ(end.channel, "");
        EXPECT_EQ(end.file, "");
        EXPECT_EQ(end.user, "");
        EXPECT_EQ(end.host, "");
        EXPECT_EQ(end.recipients, 0);
        EXPECT_EQ(end.size, 0);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(end.times[k], 0);
            EXPECT_EQ(end.texts[k], std::string(23, ' '));
        }
    }
};

// Site-a as laid out uses no queue names of its own; channels naming
// "fast" in any case, "mail$batch" and a name in one slot add each name
// once, upper-cased, the last found first.  Before the configuration is
// loaded there is no list.
TEST_F(QueueListing, QueueNamesOfTheConfiguredChannels) {
    api_queue_list *list = nullptr;
    auto names = [&] {
        std::vector<std::string> out;
        for (const api_queue_list *q = list; q != nullptr; q = q->next) out.emplace_back(q->queue.text, q->queue.length);
        return out;
    };
    ASSERT_EQ(VORLgetQueueInfo(&list), VORL__OK);
    EXPECT_EQ(names(), std::vector<std::string>{"MAIL$BATCH"});
    EXPECT_EQ(VORLdisposeQueueInfo(list), VORL__OK);

    VORL_done();
    EXPECT_EQ(VORLgetQueueInfo(&list), VORL__NO);
    EXPECT_EQ(list, nullptr);
    inst_.write_table("vorl.cnf", read_file(inst_.table() + "/vorl.cnf") +
                                      "\nqa queue fast\nqa-daemon.site-a.example\n"
                                      "\nqb queue FAST\nqb-daemon.site-a.example\n"
                                      "\nqc queue mail$batch\nqc-daemon.site-a.example\n"
                                      "\nqd normalqueue slow urgentqueue Fast\nqd-daemon.site-a.example\n");
    ASSERT_EQ(VORL_initialize(1), VORL__OK);
    ASSERT_EQ(VORLgetQueueInfo(&list), VORL__OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"SLOW", "FAST", "MAIL$BATCH"}));
    EXPECT_EQ(VORLdisposeQueueInfo(list), VORL__OK);
    EXPECT_EQ(VORLgetQueueInfo(nullptr), VORL__BADCONTEXT);
}

// The scan lists each queued file once with its times; it reads no file,
// so recipients, size, owner and host are not known to it.  A fresh file
// has no last attempt, whose blank text reads as 0 with VORL__NO; after
// the last entry comes the filling and VORL__EOF.
TEST_F(QueueListing, TheScanListsEveryQueuedFile) {
    ASSERT_NO_FATAL_FAILURE(submit_three());
    Entry end;
    const std::vector<Entry> entries = list_all(&end);
    ASSERT_EQ(entries.size(), 3u);
    std::vector<std::string> files;
    for (const Entry &e : entries) {
        expect_sound(e);
        files.push_back(e.file);
        EXPECT_EQ(e.recipients, 0);
        EXPECT_EQ(e.size, 0);
        EXPECT_EQ(e.user, "");
        EXPECT_EQ(e.priority, 4);  // the scan's priority 3
        EXPECT_EQ(e.texts[3], std::string(23, ' '));
        EXPECT_EQ(e.times[3], 0);
        EXPECT_EQ(e.item_status.at(VORL_QC_LAST_TRY), VORL__NO);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, queued("l"));
    expect_filling(end);
}

// The job controller's snapshot lists the same files as the scan, with
// the recipients, owner and size the announcements gave and creation
// times within seconds of the files' own.
TEST_F(QueueListing, TheJobControllerListsTheSameEntriesAsTheScan) {
    vorl::test::JbcPeer peer(inst_, {"l", "tcp_local"});
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    os_environment.queue_cache_mode = 2;
    ASSERT_NO_FATAL_FAILURE(submit_three());
    ASSERT_TRUE(peer.wait_for([](const vorl::test::JbcPeer::Lines &lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.find("> A:l:") != std::string::npos; }) == 3;
    }));
    Entry end;
    const std::map<std::string, Entry> jbc = by_file(list_all(&end));
    expect_filling(end);
    EXPECT_TRUE(peer.wait_for([](const vorl::test::JbcPeer::Lines &lines) {
        return std::find(lines.begin(), lines.end(), "1> M:tcp_local") != lines.end() &&
               std::find(lines.begin(), lines.end(), "1> M:l") != lines.end();
    }));
    os_environment.queue_cache_mode = 1;
    const std::map<std::string, Entry> scan = by_file(list_all());
    ASSERT_EQ(jbc.size(), 3u);
    ASSERT_EQ(scan.size(), 3u);
    std::vector<int32_t> counts;
    for (const auto &[file, j] : jbc) {
        ASSERT_TRUE(scan.count(file)) << file;
        const Entry &s = scan.at(file);
        expect_sound(j);
        counts.push_back(j.recipients);
        EXPECT_EQ(j.user, "root");
        EXPECT_GT(j.size, 0);
        EXPECT_LE(std::abs(j.times[0] - s.times[0]), 5) << file;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(j.item_status.at(kTimeCodes[k]), VORL__OK) << k;
    }
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3}));
}

// Entries the job controller holds: priorities mapped 9 to 5 and -3 to 1
// (0 to 4 one up), a subdirectory in three digits, owner and host as given.
TEST_F(QueueListing, JobControllerEntriesMapPriorityAndSubdirectory) {
    vorl::test::JbcPeer peer(inst_, {"l"});
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    os_environment.queue_cache_mode = 2;
    // Stored priority and item, the index of each in its file name.
    const std::vector<std::pair<int32_t, int32_t>> priorities = {{9, 5}, {-3, 1}, {0, 1}, {2, 3},
                                                                 {4, 5}, {5, 5}, {-1, 1}};
    int32_t k = 0;
    for (const auto &[stored, shown] : priorities) {
        char name[32];
        snprintf(name, sizeof name, "ZZ00000000000%03d.00", static_cast<int>(k));
        ASSERT_EQ(FAT_Add("l", 0, "mx.example", 0, k == 0 ? 7 : -1, name, 0, 2, "owner", 0, stored, 1000 + k, 0,
                          1900000000, nullptr),
                  VORL__OK);
        ++k;
    }
    const std::vector<Entry> entries = list_all();
    ASSERT_EQ(entries.size(), priorities.size());
    for (const Entry &e : entries) {
        const int32_t index = std::stoi(e.file.substr(e.file.size() - 6, 3));
        ASSERT_LT(index, static_cast<int32_t>(priorities.size())) << e.file;
        EXPECT_EQ(e.priority, priorities[index].second) << e.file;
        EXPECT_EQ(e.size, 1000 + index);
        EXPECT_EQ(e.user, "owner");
        EXPECT_EQ(e.host, "mx.example");
        EXPECT_EQ(e.recipients, 2);
        EXPECT_EQ(e.times[2], 1900000000);
        EXPECT_EQ(e.texts[2], as_asctim(1900000000));
        const std::string tail = (index == 0 ? "l/007/" : "l/") + e.file.substr(e.file.rfind('/') + 1);
        EXPECT_EQ(e.file, inst_.queue() + "/" + tail);
    }
}

// Items are checked one by one: a null address, a number's buffer below 4
// bytes and a cut text each fail alone; a null list and a continuation
// without an address end the call with VORL__NO.  An end call stops a
// listing in either mode.
TEST_F(QueueListing, BadItemsAndAListingEndedEarly) {
    ASSERT_NO_FATAL_FAILURE(submit_three());
    void *handle = nullptr;
    EXPECT_EQ(VORL_queue_cache_get_entry(&handle, nullptr), VORL__NO);
    ASSERT_NE(handle, nullptr);
    char shortbuf[4] = {'x', 'x', 'x', 'x'};
    int16_t small = 0;
    int32_t number = 0;
    keyword_item_list items[5] = {};
    items[0] = {VORL_QC_FILENAME, 4, shortbuf, -1, -1};
    items[1] = {VORL_QC_SIZE, 2, &small, -1, -1};
    items[2] = {VORL_QC_RECIPIENTS, 4, nullptr, -1, -1};
    items[3] = {VORL_QC_RECIPIENTS, 4, &number, -1, -1};
    items[4] = {VORL_KW_CONTINUE, 0, nullptr, -1, -1};
    EXPECT_EQ(VORL_queue_cache_get_entry(&handle, items), VORL__NO);
    EXPECT_EQ(items[0].item_status, VORL__STRTRU);
    EXPECT_EQ(items[0].item_length, 3);
    EXPECT_EQ(std::string(shortbuf, 4), inst_.queue().substr(0, 3) + std::string(1, '\0'));
    EXPECT_EQ(items[1].item_status, VORL__BADITEMSIZE);
    EXPECT_EQ(small, 0);
    EXPECT_EQ(items[2].item_status, VORL__BADITEMADDR);
    EXPECT_EQ(items[3].item_status, VORL__OK);
    EXPECT_EQ(items[3].item_length, 4);
    EXPECT_EQ(VORL_queue_cache_end(&handle), VORL__OK);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(VORL_queue_cache_end(&handle), VORL__OK);
    EXPECT_EQ(VORL_queue_cache_get_entry(nullptr, items), VORL__BADCONTEXT);

    vorl::test::JbcPeer peer(inst_, {"l"});
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    os_environment.queue_cache_mode = 2;
    ASSERT_EQ(FAT_Add("l", 0, "h", 0, -1, "ZZ0000000000000A.00", 0, 1, "o", 0, 1, 10, 0, 0, nullptr), VORL__OK);
    keyword_item_list one[2] = {{VORL_QC_RECIPIENTS, 4, &number, -1, -1}, {VORL_KW_END, 0, nullptr, 0, 0}};
    EXPECT_EQ(VORLqueueCacheGetEntry(&handle, one, 0, 0, 0, 0), VORL__OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(VORLqueueCacheEnd(&handle), VORL__OK);
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
