// counters_kit.h - the shared counter sections for the counting cases.
//
// Sections holds both sections for one case, made through the base's
// shared-memory calls on the installation's key files and laid out as
// every process finds them after creation: the channel section with n
// nodes on its free list, the association section with its empty symbol
// table.  Channels are given nodes by give() (linked as a search tree in
// name order, all black).  Segment keys come from the low bits of key
// files' inodes, so the cases that make sections run one at a time under
// the lock file the base's shared-memory cases take; each case removes
// its sections and detaches the module from them.  reader_fields gives
// what tests/peers/counters_reader.py reads in the sections.
#ifndef VORL_TESTS_QUEUE_COUNTERS_KIT_H
#define VORL_TESTS_QUEUE_COUNTERS_KIT_H

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/log_kit.h"
#include "vorl/os/share.h"
#include "vorl/queue/counters.h"
#include "vorl/util/symtab.h"

namespace counterskit {

// The blank-padded 32 characters of a channel name.
inline std::string padded(const std::string &name) {
    std::string s = name.substr(0, 32);
    s.resize(32, ' ');
    return s;
}

// The reader's "key value" lines over the channel section's key file (and
// the association section's, when one is named), by the python3 that has
// sysv_ipc.
inline std::map<std::string, std::string> reader_fields(const std::string &channel_key,
                                                        const std::string &assoc_key = "") {
    int status = 0;
    const std::string out = vorl::test::run_command("/usr/bin/python3 " + std::string(VORL_SOURCE_DIR) +
                                                        "/tests/peers/counters_reader.py " + channel_key + " " +
                                                        assoc_key,
                                                    &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) fields[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return fields;
}

class Sections {
  public:
    explicit Sections(int32_t n = 256) {
        logkit::installation();
        const std::string lock = std::string(VORL_BINARY_DIR) + "/share_tests.lock";
        serial_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (serial_ >= 0) flock(serial_, LOCK_EX);
        void *address = nullptr;
        int32_t err = 0;
        const size_t channel_bytes = 40 + sizeof(log_channel_node) * static_cast<size_t>(n + 1);
        EXPECT_TRUE(os_create_share_memory(&channel_key_, channel_bytes, &address, &err)) << err;
        channels_ = static_cast<log_channel_data_record *>(address);
        address = nullptr;
        EXPECT_TRUE(os_create_share_memory(&assoc_key_, sizeof(log_association_data_record), &address, &err)) << err;
        assocs_ = static_cast<log_association_data_record *>(address);
        if (channels_ == nullptr || assocs_ == nullptr) return;
        memset(channels_, 0, channel_bytes);
        memcpy(channels_->version_string, "6.0-0     ", 10);
        channels_->misc.max = n;
        channels_->misc.free = n >= 2 ? 2 : 0;
        for (int32_t i = 2; i < n; ++i) channels_->tree[i].l = i + 1;
        memset(assocs_, 0, sizeof *assocs_);
        memcpy(assocs_->version_string, "6.0-0     ", 10);
        sy_initialize(assocs_->name, LOG_ASSOCIATION_ENTRIES, 1);
        log_channel_data = channels_;
        log_association_data = assocs_;
    }
    ~Sections() {
        log_channel_data = nullptr;
        log_association_data = nullptr;
        if (channels_ != nullptr) shmdt(channels_);
        if (assocs_ != nullptr) shmdt(assocs_);
        os_delete_share_memory(&channel_key_);
        os_delete_share_memory(&assoc_key_);
        if (serial_ >= 0) close(serial_);
    }
    Sections(const Sections &) = delete;
    Sections &operator=(const Sections &) = delete;

    bool ok() const { return channels_ != nullptr && assocs_ != nullptr; }
    log_channel_data_record *channels() const { return channels_; }
    log_association_data_record *assocs() const { return assocs_; }

    // Gives the channel a node from the free list and relinks the given
    // nodes as a search tree in name order: the index.
    int32_t give(const std::string &name) {
        const int32_t x = channels_->misc.free;
        if (x == 0) return 0;
        channels_->misc.free = channels_->tree[x].l;
        memset(&channels_->tree[x], 0, sizeof(log_channel_node));
        memcpy(channels_->tree[x].info.name, padded(name).data(), 32);
        given_.push_back(x);
        std::sort(given_.begin(), given_.end(), [this](int32_t a, int32_t b) {
            return strncmp(channels_->tree[a].info.name, channels_->tree[b].info.name, 32) < 0;
        });
        int32_t *link = &channels_->tree[1].r;
        for (int32_t i : given_) {
            *link = i;
            channels_->tree[i].l = 0;
            link = &channels_->tree[i].r;
        }
        *link = 0;
        return x;
    }
    log_channel_node &node(int32_t index) const { return channels_->tree[index]; }

  private:
    vstring channel_key_ = vorl::test::vs("VORL_LOG_INFO_KEY");
    vstring assoc_key_ = vorl::test::vs("VORL_ASSOC_INFO_KEY");
    int serial_ = -1;
    log_channel_data_record *channels_ = nullptr;
    log_association_data_record *assocs_ = nullptr;
    std::vector<int32_t> given_;
};

}  // namespace counterskit

#endif
