// queue_site.h - site-a with real traffic for the counter, queue listing
// and delivery-job cases.
//
// QueueSite is SiteMessages (site_messages.h) with the shared counter
// sections' key files in the installation's lock directory: a case that
// attaches them holds the lock file of the other shared-memory cases (the
// segment keys come from the key files' inodes) and removes the sections
// at its end.  deliver_first() takes the first message of channel l and
// delivers every recipient.  reader() is what tests/peers/counters_reader.py
// finds in the sections: per channel (name without its padding) its
// counters by the reader's names, and the channels in tree order.
#ifndef VORL_TESTS_API_QUEUE_SITE_H
#define VORL_TESTS_API_QUEUE_SITE_H

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/site_messages.h"
#include "support/log_sections.h"
#include "vorl/api/dequeue.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"
#include "vorl/queue/counters.h"
#include "vorl/queue/log.h"

namespace vorl::test {

struct SectionView {
    std::map<std::string, std::map<std::string, long>> channels;  // by name
    std::vector<std::string> order;                                // tree order
    std::vector<std::string> lines;                                // the raw lines
};

class QueueSite : public SiteMessages {
  protected:
    void SetUp() override {
        const std::string lock = std::string(VORL_BINARY_DIR) + "/share_tests.lock";
        serial_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(serial_, 0);
        ASSERT_EQ(flock(serial_, LOCK_EX), 0);
        SiteMessages::SetUp();
        inst_.set_tailor("VORL_LOG_INFO_KEY", channel_key());
        inst_.set_tailor("VORL_ASSOC_INFO_KEY", assoc_key());
        dispose_options(&os_tailor_options);  // the next look-up reads the file as it now stands
        os_tailor_options = nullptr;
    }
    void TearDown() override {
        SiteMessages::TearDown();
        log_close_log();
        vorl::test::drop_log_sections();
        if (serial_ >= 0) close(serial_);
    }

    std::string channel_key() const { return inst_.locks() + "/log_info"; }
    std::string assoc_key() const { return inst_.locks() + "/assoc_info"; }

    // Takes channel l's first message and delivers each recipient.
    void deliver_first() {
        fetch();
        char adr[253], orig[253];
        std::vector<std::pair<std::string, std::string>> to;
        for (int a = 252, o = 252; VORLgetRecipient(&h_, adr, &a, orig, &o) == VORL__OK; a = o = 252)
            to.emplace_back(adr, orig);
        ASSERT_FALSE(to.empty());
        for (const auto &[a, o] : to)
            ASSERT_EQ(VORLrecipientDisposition2(&h_, 0, 2, a.data(), static_cast<int>(a.size()), o.data(),
                                                static_cast<int>(o.size()), "", 0, 0, 0, 0),
                      VORL__OK);
        ASSERT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), VORL__OK);
    }

    static std::string unhex(const std::string &hex) {
        std::string out;
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            out += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        return out;
    }
    static std::string trimmed_name(const std::string &padded) {
        const size_t end = padded.find_last_not_of(std::string(" \0", 2));
        return end == std::string::npos ? "" : padded.substr(0, end + 1);
    }

    SectionView reader(bool with_assocs = false) const {
        int status = -1;
        const std::string out = run_command("/usr/bin/python3 " + shell_quote(std::string(VORL_SOURCE_DIR) +
                                                                             "/tests/peers/counters_reader.py") +
                                                " " + shell_quote(channel_key()) +
                                                (with_assocs ? " " + shell_quote(assoc_key()) : "") + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        SectionView v;
        std::map<std::string, std::string> f;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            v.lines.push_back(line);
            const size_t blank = line.find(' ');
            if (blank != std::string::npos) f[line.substr(0, blank)] = line.substr(blank + 1);
        }
        std::istringstream order(f["in_order"]);
        for (std::string hex; std::getline(order, hex, ',');)
            if (!trimmed_name(unhex(hex)).empty()) v.order.push_back(trimmed_name(unhex(hex)));
        for (int i = 2; f.count("node." + std::to_string(i) + ".name"); ++i) {
            const std::string prefix = "node." + std::to_string(i) + ".";
            const std::string name = trimmed_name(unhex(f[prefix + "name"]));
            if (name.empty()) continue;
            for (const auto &[key, value] : f)
                if (key.rfind(prefix, 0) == 0) v.channels[name][key.substr(prefix.size())] = std::atol(value.c_str());
        }
        return v;
    }

    int serial_ = -1;
};

}  // namespace vorl::test

#endif
