// log_sections.cc - attaching, creating and removing the two shared
// sections: the channel counters section and the association section.
//
// log_attach_sections (called by log_init under log_init_mutex) attaches
// each section that is not attached yet.  A section that does not exist
// is created when create_ is set: the channel section with n nodes past
// the sentinel (n the smaller of maxc and 256, 256 when maxc is 0 or
// less), its version text, the free list 2 .. n chained through the left
// links and its lock free; the association section with its version
// text, its lock free and an empty table of open connections.  Only a
// section that is missing (ENOENT) is created: one that exists but cannot
// be attached is left alone, so processes attached to it keep counting
// into the live section.  A segment smaller than its layout needs is not
// attached (EINVAL).  log_delete_sections removes the channel section and
// then the association section.
//
// Interface: log_attach_sections (queue/log_internal.h), the section
// pointers, log_delete_sections (vorl/queue/counters.h), the segment
// bounds and log_association_table_clear (queue/counters_internal.h).
// Diagnostics: none; failures are returned with the system's error.
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "queue/counters_internal.h"
#include "queue/log_internal.h"
#include "vorl/os/share.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

log_channel_data_record *log_channel_data = nullptr;
log_association_data_record *log_association_data = nullptr;
uint64_t log_channel_data_bytes = 0;

// The sections are formats every process shares: their layouts are
// fixed to the byte.
static_assert(sizeof(log_channel_cstats) == 212);
static_assert(sizeof(log_channel_astats) == 32);
static_assert(sizeof(log_channel_node) == 292);
static_assert(offsetof(log_channel_node, info.cstats) == 40);
static_assert(offsetof(log_channel_node, astats) == 252);
static_assert(offsetof(log_channel_node, lock) == 284);
static_assert(offsetof(log_channel_data_record, misc.free) == 12);
static_assert(offsetof(log_channel_data_record, tree) == 40);
static_assert(sizeof(sy_tableentry) == 72);
static_assert(sizeof(log_association_info) == 100);
static_assert(offsetof(log_association_data_record, name) == 16);
static_assert(offsetof(log_association_data_record, info) == 73744);
static_assert(sizeof(log_association_data_record) == 176144);

namespace {

constexpr const char *kChannelKey = "VORL_LOG_INFO_KEY";
constexpr const char *kAssociationKey = "VORL_ASSOC_INFO_KEY";
constexpr int32_t kMostNodes = 256;
constexpr char kVersion[10] = {'6', '.', '0', '-', '0', ' ', ' ', ' ', ' ', ' '};
constexpr int kProject = 7;  // the base's project number for segment keys

constexpr uint64_t channel_section_bytes(int32_t n) {
    return offsetof(log_channel_data_record, tree) + sizeof(log_channel_node) * (static_cast<uint64_t>(n) + 1);
}

int32_t nodes_for(int32_t maxc) { return maxc <= 0 ? kMostNodes : std::min(maxc, kMostNodes); }

// The size of the segment the key file names, 0 when it cannot be told.
uint64_t segment_bytes(const char *keyname) {
    vstring path{};
    if (!os_get_tailors(keyname, &path)) return 0;
    path.body[std::min<int32_t>(path.length, 252)] = '\0';
    const key_t key = ftok(path.body, kProject);
    const int id = key == static_cast<key_t>(-1) ? -1 : shmget(key, 0, 0);
    struct shmid_ds ds {};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
    return ds.shm_segsz;
}

// Attaches the section of keyname, creating it with bytes when it is
// missing and create_ is set (*created tells).  Null with *err on failure.
void *attach_or_create(const char *keyname, uint64_t bytes, boolean create_, bool *created, int32_t *err) {
    vstring logical{};
    initstrings(&logical, keyname);
    void *address = nullptr;
    *created = false;
    if (os_attach_share_memory(&logical, &address, err)) return address;
    if (!create_ || *err != ENOENT) return nullptr;
    if (!os_create_share_memory(&logical, bytes, &address, err)) return nullptr;
    *created = true;
    return address;
}

void init_channel_section(log_channel_data_record *section, int32_t n) {
    memset(section, 0, channel_section_bytes(n));
    memcpy(section->version_string, kVersion, sizeof kVersion);
    log_channel_node *tree = section->tree;
    for (int32_t i = 2; i < n; ++i) tree[i].l = i + 1;
    section->misc.max = n;
    section->misc.free = n >= 2 ? 2 : 0;
}

void init_association_section(log_association_data_record *section) {
    memset(section, 0, sizeof *section);
    memcpy(section->version_string, kVersion, sizeof kVersion);
    log_association_table_clear(section);
}

bool attach_channel_section(boolean create_, int32_t maxc, int32_t *err) {
    const int32_t n = nodes_for(maxc);
    bool created = false;
    void *address = attach_or_create(kChannelKey, channel_section_bytes(n), create_, &created, err);
    if (address == nullptr) return false;
    uint64_t bytes = created ? channel_section_bytes(n) : segment_bytes(kChannelKey);
    if (bytes < channel_section_bytes(1)) {
        shmdt(address);
        *err = EINVAL;
        return false;
    }
    auto *section = static_cast<log_channel_data_record *>(address);
    if (created) init_channel_section(section, n);
    log_channel_data_bytes = bytes;
    log_channel_data = section;
    return true;
}

bool attach_association_section(boolean create_, int32_t *err) {
    bool created = false;
    void *address =
        attach_or_create(kAssociationKey, sizeof(log_association_data_record), create_, &created, err);
    if (address == nullptr) return false;
    if (!created && segment_bytes(kAssociationKey) < sizeof(log_association_data_record)) {
        shmdt(address);
        *err = EINVAL;
        return false;
    }
    auto *section = static_cast<log_association_data_record *>(address);
    if (created) init_association_section(section);
    log_association_data = section;
    return true;
}

}  // namespace

void log_association_table_clear(log_association_data_record *section) {
    sy_initialize(section->name, LOG_ASSOCIATION_ENTRIES, 1);
}

int32_t log_channel_node_limit() {
    const log_channel_data_record *section = log_channel_data;
    if (section == nullptr) return 0;
    const uint64_t held = (log_channel_data_bytes - offsetof(log_channel_data_record, tree)) / sizeof(log_channel_node);
    const int32_t max = std::atomic_ref<int32_t>(const_cast<int32_t &>(section->misc.max)).load(std::memory_order_acquire);
    const int32_t limit = static_cast<int32_t>(std::min<uint64_t>(held - 1, max < 0 ? 0 : static_cast<uint64_t>(max)));
    return limit >= 1 ? limit : 0;
}

log_channel_node *log_channel_node_at(int32_t i, int32_t limit) {
    if (log_channel_data == nullptr || i < 0 || i > limit) return nullptr;
    return &log_channel_data->tree[i];
}

boolean log_attach_sections(boolean create_, int32_t maxc, int32_t *errorcode) {
    int32_t first_error = 0;
    int32_t err = 0;
    if (log_channel_data == nullptr && !attach_channel_section(create_, maxc, &err)) first_error = err;
    err = 0;
    if (log_association_data == nullptr && !attach_association_section(create_, &err) && first_error == 0)
        first_error = err;
    if (errorcode != nullptr) *errorcode = first_error;
    return log_channel_data != nullptr && log_association_data != nullptr ? TRUE : FALSE;
}

// A removed section is no longer counted into by this process: its
// pointer is cleared (the mapping itself stays, since another thread may
// still be inside a count).
boolean log_delete_sections(int32_t *stat1) {
    if (stat1 != nullptr) *stat1 = 0;
    vstring logical{};
    initstrings(&logical, kChannelKey);
    if (!os_delete_share_memory(&logical)) return FALSE;
    log_channel_data = nullptr;
    log_channel_data_bytes = 0;
    initstrings(&logical, kAssociationKey);
    if (!os_delete_share_memory(&logical)) return FALSE;
    log_association_data = nullptr;
    return TRUE;
}
