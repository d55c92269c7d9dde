// delivery_jobs_test.cc - delivery jobs asked for a site-a channel, read
// from the wake-up datagram by tests/peers/jbc_wake_decoder.py or from the
// job controller test peer's transcript, and fresh queue file names.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/site_messages.h"
#include "support/jbc_peer.h"
#include "support/wake_decoder.h"
#include "vorl/address/channel.h"
#include "vorl/api/counters.h"
#include "vorl/api/lifecycle.h"
#include "vorl/fat.h"
#include "vorl/os/tailor.h"
#include "vorl/status.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

api_descriptor desc(std::string &s) { return {s.data(), static_cast<uint32_t>(s.size())}; }

void set_after(mm_channel *c, const std::string &text) {
    c->after.length = static_cast<int32_t>(text.size());
    memcpy(c->after.body, text.data(), text.size());
}

class DeliveryJobs : public vorl::test::SiteMessages {
  protected:
    void SetUp() override {
        SiteMessages::SetUp();
        l_ = mm_lookup_channel("l");
        ASSERT_NE(l_, nullptr);
    }
    // The wake-ups go to the decoder from now on.
    void to_decoder() {
        VORL_REQUIRE_PEER(decoder_.ready(), "the wake-up decoder did not start");
        inst_.set_tailor("VORL_JBC_SERVICE", decoder_.service());
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    // Ten messages to l holding 25 recipients.
    void ten_files() {
        const std::vector<std::string> people = {"alice", "bob", "carol"};
        for (int i = 0; i < 10; ++i) {
            std::vector<std::string> to;
            for (int k = 0; k < (i < 5 ? 3 : 2); ++k) to.push_back(people[k] + "@site-a.example");
            submit(to, lines({"Subject: jobs"}), {"body"});
        }
        ASSERT_EQ(queued("l").size(), 10u);
    }
    // The decoded datagram of the next start: the after text marks it
    // among the wake-ups the submissions sent.
    std::string start_line(const std::string &mark) {
        set_after(l_, mark);
        EXPECT_EQ(VORLchannelStartJobs("l", 1), VORL__OK);
        const std::vector<std::string> lines = decoder_.lines_through([&](const std::string &line) {
            return line.find("\"aftertime\":\"" + mark + "\"") != std::string::npos;
        });
        return lines.empty() ? "" : lines.back();
    }
    static std::string field(const std::string &json, const std::string &key) {
        const size_t at = json.find("\"" + key + "\":");
        if (at == std::string::npos) return "<none>";
        const size_t from = at + key.size() + 3;
        return json.substr(from, json.find_first_of(",}", from) - from);
    }

    vorl::test::WakeDecoder decoder_;
    mm_channel *l_ = nullptr;
};

// 10 files holding 25 recipients: filesperjob 3 gives 4 jobs, maxjobs 3
// lowers them to 3; the datagram carries the channel's priorities, its
// fourth queue name and a blank start time.  The directory scan reads no
// file, so the recipients count as none and addrsperjob gives 1 job:
// the files decide, 0 or less per job counts 1, and the count never goes
// below 1.
TEST_F(DeliveryJobs, TheJobCountFollowsFilesRecipientsAndTheChannel) {
    ASSERT_NO_FATAL_FAILURE(to_decoder());
    ASSERT_NO_FATAL_FAILURE(ten_files());
    l_->filesperjob = 3;
    l_->addrsperjob = 10;
    l_->maxjobs = 3;
    l_->minperprio = 1;
    l_->maxperprio = 4;
    l_->queuepriority = 2;
    const std::string first = start_line("11");
    EXPECT_EQ(field(first, "numberofjobs"), "3") << first;
    EXPECT_EQ(field(first, "dopoll"), "1");
    EXPECT_EQ(field(first, "min_prio"), "1");
    EXPECT_EQ(field(first, "max_prio"), "4");  // 2004 travels as 4
    EXPECT_EQ(field(first, "chancode"), "\"l" + std::string(31, ' ') + "\"");
    EXPECT_EQ(field(first, "start_time"), "\"" + std::string(23, ' ') + "\"");
    EXPECT_EQ(field(first, "queuename"), "\"\"");
    EXPECT_EQ(field(first, "start_id"), "\"\"");
    EXPECT_EQ(field(first, "name_filter"), "\"\"");
    EXPECT_EQ(field(first, "problems"), "[]");

    struct Case {
        int32_t files, addrs, maxjobs;
        const char *jobs;
    };
    const Case cases[] = {{3, 10, 100, "4"}, {20, 1, 10, "1"}, {0, 0, 5, "1"}, {-1, 30, 0, "1"}, {1, 1, 100, "10"},
                          {2, 1, 4, "4"}};
    int mark = 20;
    for (const Case &c : cases) {
        l_->filesperjob = c.files;
        l_->addrsperjob = c.addrs;
        l_->maxjobs = c.maxjobs;
        const std::string line = start_line(std::to_string(++mark));
        EXPECT_EQ(field(line, "numberofjobs"), c.jobs) << c.files << " " << c.addrs << " " << c.maxjobs;
    }
}

// An empty queue of a bidirectional channel starts nothing; an empty one
// of a one-way channel still gets its job; a channel that is not
// configured, a name that does not fit and a library without its
// configuration are refused.
TEST_F(DeliveryJobs, EmptyUnknownAndUnloaded) {
    ASSERT_NO_FATAL_FAILURE(to_decoder());
    mm_channel *lx = mm_lookup_channel("lx");
    ASSERT_NE(lx, nullptr);
    EXPECT_EQ(VORLchannelStartJobs("lx", 2), VORL__SUCCESS);
    lx->direction = master_only;
    set_after(lx, "5");
    EXPECT_EQ(VORLchannelStartJobs("lx", 2), VORL__OK);
    const std::vector<std::string> lines = decoder_.wait_lines(1);
    ASSERT_EQ(lines.size(), 1u);  // only the one-way channel's
    EXPECT_EQ(field(lines[0], "numberofjobs"), "1");
    EXPECT_NE(lines[0].find("\"chancode\":\"lx "), std::string::npos) << lines[0];

    std::string none = "no_such_channel";
    api_descriptor d = desc(none);
    EXPECT_EQ(VORL_channel_start_jobs(&d), VORL__NOCHANNEL);
    const std::string long_name(33, 'l');
    EXPECT_EQ(VORLchannelStartJobs(long_name.data(), 33), VORL__STRTRUERR);
    EXPECT_EQ(VORL_channel_start_jobs(nullptr), VORL__INVSTRDES);
    VORL_done();
    EXPECT_EQ(VORLchannelStartJobs("l", 1), VORL__NO);
}

// With the job controller the channel is activated and a job submitted;
// a refusal is a failure, not a success.
TEST_F(DeliveryJobs, TheJobControllerIsAskedForAJob) {
    vorl::test::JbcPeer peer(inst_, {"l"});
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    os_environment.queue_cache_mode = 2;
    std::string l = "l";
    api_descriptor d = desc(l);
    EXPECT_EQ(VORL_channel_start_jobs(&d), VORL__OK);
    EXPECT_TRUE(peer.wait_for([](const vorl::test::JbcPeer::Lines &lines) {
        bool a = false;
        for (const std::string &line : lines) {
            if (line.find("> a:l:") != std::string::npos) a = true;
            if (a && line.find("> J:l:0") != std::string::npos) return true;
        }
        return false;
    })) << ::testing::PrintToString(peer.transcript());
    // lx is configured here but unknown to the job controller ("Z").
    peer.clear_mark();
    EXPECT_EQ(VORLchannelStartJobs("lx", 2), VORL__NO);
    ASSERT_TRUE(peer.control("reply X"));
    EXPECT_EQ(VORLchannelStartJobs("l", 1), VORL__NO);
    EXPECT_EQ(VORLchannelStartJobs("l", 1), VORL__OK);
    FAT_Close();
}

// A fresh name for l: in l's directory (or its spool directory, made when
// missing), "ZZ" and a 14-character unique string, no suffix; an empty
// name stands for the program's own channel.
TEST_F(DeliveryJobs, FreshQueueFileNames) {
    const std::string dir = inst_.queue() + "/l/";
    auto expect_fresh = [](const std::string &name, const std::string &in) {
        ASSERT_EQ(name.rfind(in, 0), 0u) << name;
        const std::string base = name.substr(in.size());
        EXPECT_EQ(base.size(), 16u) << name;
        EXPECT_EQ(base.substr(0, 2), "ZZ");
        EXPECT_EQ(base.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name;
        EXPECT_FALSE(fs::exists(name));
    };
    char file[253];
    int length = 252;
    ASSERT_EQ(VORLgetQueueFilename("l", 1, file, &length, 0), VORL__OK);
    EXPECT_EQ(length, static_cast<int>(strlen(file)));
    expect_fresh(file, dir);
    const std::string first = file;
    length = 252;
    ASSERT_EQ(VORLgetQueueFilename("", 0, file, &length, 7), VORL__OK);
    expect_fresh(file, dir + "spool/");
    EXPECT_TRUE(fs::is_directory(dir + "spool"));
    EXPECT_NE(first, file);

    std::string own = " ", out(252, '\0');
    api_descriptor in = desc(own), result = desc(out);
    os_uword got = 0;
    ASSERT_EQ(VORL_get_queue_filename(&in, &result, &got, 0), VORL__OK);
    expect_fresh(out.substr(0, got), dir);
    api_descriptor bad = {nullptr, 10};
    EXPECT_EQ(VORL_get_queue_filename(&in, &bad, &got, 0), VORL__INVSTRDES);
    const std::string long_name(33, 'l');
    length = 252;
    EXPECT_EQ(VORLgetQueueFilename(long_name.data(), 33, file, &length, 0), VORL__STRTRUERR);
    length = 10;
    EXPECT_EQ(VORLgetQueueFilename("l", 1, file, &length, 0), VORL__STRTRU);
    EXPECT_EQ(length, 10);
}

}  // namespace
