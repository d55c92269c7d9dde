// counters_test.cc - the channel counters and the connection table as a
// monitoring program reads them through the interface, after a message
// was submitted on site-a and delivered, judged against what
// tests/peers/counters_reader.py reads in the shared sections itself.

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/queue_site.h"
#include "vorl/api/counters.h"
#include "vorl/api/lifecycle.h"
#include "vorl/os/privileges.h"
#include "vorl/status.h"

namespace {

using vorl::test::run_command;

// A descriptor on a string the test keeps.
api_descriptor desc(std::string &s) { return {s.data(), static_cast<uint32_t>(s.size())}; }

// Each counter of the record with the reader's name of it.
std::map<std::string, long> by_reader_name(const VORL_channel_counters &c) {
    return {{"receivedmessages", c.received_messages},
            {"submittedmessages", c.submitted_messages},
            {"storedmessages", c.stored_messages},
            {"deliveredmessages", c.delivered_messages},
            {"receivedvolume", c.received_volume},
            {"submittedvolume", c.submitted_volume},
            {"storedvolume", c.stored_volume},
            {"deliveredvolume", c.delivered_volume},
            {"receivedrecipients", c.received_recipients},
            {"submittedrecipients", c.submitted_recipients},
            {"storedrecipients", c.stored_recipients},
            {"deliveredrecipients", c.delivered_recipients},
            {"rejectedmessages", c.rejected_messages},
            {"failedmessages", c.failed_messages},
            {"attemptedmessages", c.attempted_messages},
            {"rejectedvolume", c.rejected_volume},
            {"failedvolume", c.failed_volume},
            {"attemptedvolume", c.attempted_volume},
            {"rejectedrecipients", c.rejected_recipients},
            {"failedrecipients", c.failed_recipients},
            {"attemptedrecipients", c.attempted_recipients},
            {"deliveredfirstmessages", c.delivered_first_messages},
            {"deliveredfirstqueuecount", c.delivered_first_queue_count},
            {"deliveredfirstqueuetime", c.delivered_first_queue_time},
            {"deliveredqueuecount", c.delivered_queue_count},
            {"deliveredqueuetime", c.delivered_queue_time}};
}

class ApiCounters : public vorl::test::QueueSite {
  protected:
    void SetUp() override {
        QueueSite::SetUp();
        VORL_REQUIRE_PEER(run_command("/usr/bin/python3 -c 'import sysv_ipc' 2>&1").empty(),
                          "python3-sysv-ipc is missing");
    }
    // One message from l to alice (l) and to a remote address (tcp_local),
    // then alice's copy delivered.
    void traffic() {
        ASSERT_EQ(VORLsyncCounters(0), VORL__OK);
        submit({"alice@site-a.example", "remote@elsewhere.example"},
               lines({"To: alice@site-a.example", "Subject: counted"}), {"one line"});
        deliver_first();
    }

    // The records of a query in both name forms: their names (trimmed) and
    // counters, each form checked for its own name shape.
    struct Query {
        int32_t status = 0;
        int32_t count = -1;
        std::vector<std::string> names;
        std::vector<std::map<std::string, long>> counters;
    };
    static Query descriptor_query(std::string pattern) {
        Query q;
        VORL_channel_counters *list = reinterpret_cast<VORL_channel_counters *>(1);
        api_descriptor d = desc(pattern);
        q.status = VORL_get_channel_counters(&d, 0, &list, &q.count);
        for (const VORL_channel_counters *c = list; c != nullptr; c = c->next) {
            EXPECT_EQ(c->channel_name[32], ' ');
            const std::string padded(c->channel_name, 32);
            q.names.push_back(trimmed_name(padded));
            EXPECT_EQ(padded, q.names.back() + std::string(32 - q.names.back().size(), ' '));
            q.counters.push_back(by_reader_name(*c));
        }
        EXPECT_EQ(VORL_dispose_channel_counters(&list), VORL__OK);
        EXPECT_EQ(list, nullptr);
        return q;
    }
    static Query camel_query(const std::string &pattern) {
        Query q;
        VORL_channel_counters *list = nullptr;
        int count = -1;
        q.status = VORLgetChannelCounters(pattern.data(), static_cast<int>(pattern.size()), 0, &list, &count);
        q.count = count;
        for (const VORL_channel_counters *c = list; c != nullptr; c = c->next) {
            EXPECT_NE(memchr(c->channel_name, '\0', sizeof c->channel_name), nullptr);
            q.names.push_back(c->channel_name);
            EXPECT_EQ(q.names.back().find(' '), std::string::npos);
            q.counters.push_back(by_reader_name(*c));
        }
        EXPECT_EQ(VORLdisposeChannelCounters(&list), VORL__OK);
        EXPECT_EQ(list, nullptr);
        return q;
    }
};

// Every channel of the section, in the tree's order, counter for counter
// as the reader finds it; the road counted where it went.
TEST_F(ApiCounters, EveryChannelAgreesWithTheSectionFieldByField) {
    ASSERT_NO_FATAL_FAILURE(traffic());
    const vorl::test::SectionView section = reader();
    for (const Query &q : {descriptor_query("*"), camel_query("*")}) {
        EXPECT_EQ(q.status, VORL__OK);
        EXPECT_EQ(q.names, section.order);
        EXPECT_EQ(q.count, static_cast<int32_t>(q.names.size()));
        for (size_t i = 0; i < q.names.size(); ++i)
            for (const auto &[name, value] : q.counters[i])
                EXPECT_EQ(value, section.channels.at(q.names[i]).at(name)) << q.names[i] << " " << name;
    }
    const Query all = camel_query("*");
    std::map<std::string, std::map<std::string, long>> got;
    for (size_t i = 0; i < all.names.size(); ++i) got[all.names[i]] = all.counters[i];
    ASSERT_TRUE(got.count("l") && got.count("tcp_local")) << ::testing::PrintToString(all.names);
    // One file per destination channel, each submitted from l.
    EXPECT_EQ(got["l"]["submittedmessages"], 2);
    EXPECT_EQ(got["l"]["submittedrecipients"], 2);
    EXPECT_EQ(got["l"]["receivedrecipients"], 1);
    EXPECT_EQ(got["l"]["storedrecipients"], 0);  // stored, then delivered
    EXPECT_EQ(got["l"]["deliveredfirstmessages"], 1);
    EXPECT_EQ(got["l"]["deliveredmessages"], 1);
    EXPECT_EQ(got["l"]["deliveredrecipients"], 1);
    EXPECT_EQ(got["tcp_local"]["storedmessages"], 1);
    EXPECT_EQ(got["tcp_local"]["storedrecipients"], 1);
    EXPECT_EQ(got["tcp_local"]["deliveredmessages"], 0);
}

// A pattern selects the channels it matches in the tree's order; one
// matching nothing gives no list and a count of 0; a name longer than 32
// characters is refused; counters that cannot be read are a failure only
// for the camel form.
TEST_F(ApiCounters, PatternsSelectChannels) {
    ASSERT_NO_FATAL_FAILURE(traffic());
    const vorl::test::SectionView section = reader();
    std::vector<std::string> tcp;
    for (const std::string &n : section.order)
        if (n.rfind("tcp_", 0) == 0) tcp.push_back(n);
    ASSERT_FALSE(tcp.empty());
    for (const Query &q : {descriptor_query("tcp_*"), camel_query("tcp_*")}) {
        EXPECT_EQ(q.status, VORL__OK);
        EXPECT_EQ(q.names, tcp);
        EXPECT_EQ(q.count, static_cast<int32_t>(tcp.size()));
    }
    for (const Query &q : {descriptor_query("zz_none*"), camel_query("zz_none*")}) {
        EXPECT_EQ(q.status, VORL__OK);
        EXPECT_EQ(q.count, 0);
        EXPECT_TRUE(q.names.empty());
    }
    const std::string long_name(33, 'x');
    EXPECT_EQ(camel_query(long_name).status, VORL__STRTRUERR);
    EXPECT_EQ(descriptor_query(long_name).status, VORL__STRTRUERR);

    // A section lock that is never released: the camel form fails, the
    // descriptor form answers with no records.
    ASSERT_NE(log_channel_data, nullptr);
    log_channel_data->misc.lock = 1;
    const Query camel = camel_query("*"), descriptor = descriptor_query("*");
    log_channel_data->misc.lock = 0;
    EXPECT_EQ(camel.status, VORL__NO);
    EXPECT_EQ(descriptor.status, VORL__OK);
    EXPECT_EQ(camel.count, 0);
    EXPECT_EQ(descriptor.count, 0);
    EXPECT_TRUE(descriptor.names.empty());
}

// Synchronising with a time-out asks for world privilege, which the
// unprivileged account lacks; without one it succeeds for anybody.
TEST_F(ApiCounters, SyncWithATimeOutNeedsWorldPrivilege) {
    const passwd *other = getpwnam("vorlother");
    VORL_REQUIRE_PEER(geteuid() == 0 && other != nullptr, "root and the account vorlother");
    ASSERT_EQ(VORLsyncCounters(0), VORL__OK);  // the sections exist
    VORL_done();                                // the next sync attaches again
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (initgroups("vorlother", other->pw_gid) != 0 || setresgid(other->pw_gid, other->pw_gid, other->pw_gid) ||
            setresuid(other->pw_uid, other->pw_uid, other->pw_uid))
            _exit(10);
        if (os_has_world_priv()) code |= 1;
        if (VORLsyncCounters(1) != VORL__NOWORLD) code |= 2;
        if (VORLsyncCounters(0) != VORL__OK) code |= 4;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 world privilege held, 2 timeout 1, 4 timeout 0";
    EXPECT_EQ(VORLsyncCounters(1), VORL__OK);  // root holds it
}

// The copy of the connection table holds the open connections the reader
// finds, each with its channel, transport, time stamp and application.
TEST_F(ApiCounters, TheConnectionTableIsTheSections) {
    VORL_channel_associations *list = nullptr;
    int count = -1;
    EXPECT_EQ(VORLgetChannelAssociations("", 0, nullptr, &count), VORL__BADCONTEXT);
    EXPECT_EQ(VORLgetChannelAssociations("", 0, &list, &count), VORL__NO);  // not attached yet
    ASSERT_EQ(VORLsyncCounters(0), VORL__OK);
    const std::string chan = "tcp_local" + std::string(23, ' ');
    for (const std::string peer : {"TCP|192.0.2.1|25", "TCP|192.0.2.2|25", "TCP|192.0.2.3|587"}) {
        vstring transport, application, stamp, id, user;
        initstrings(&transport, peer.c_str());
        initstrings(&application, peer.back() == '7' ? "ESMTP" : "SMTP");
        id.length = user.length = stamp.length = 0;
        ASSERT_TRUE(log_connection_info_new('O', chan.c_str(), FALSE, TRUE, &transport, &application, &stamp, &id,
                                            &user));
    }
    vstring gone, application, stamp, id, user;
    initstrings(&gone, "TCP|192.0.2.2|25");
    initstrings(&application, "SMTP");
    id.length = user.length = stamp.length = 0;
    ASSERT_TRUE(log_connection_info_new('C', chan.c_str(), FALSE, TRUE, &gone, &application, &stamp, &id, &user));

    ASSERT_EQ(VORLgetChannelAssociations("ignored", 7, &list, &count), VORL__OK);
    std::vector<std::string> ours;
    int32_t index = 0;
    for (const VORL_channel_associations *a = list; a != nullptr; a = a->next) {
        EXPECT_EQ(a->index, ++index);
        EXPECT_EQ(a->cindex, -1);
        EXPECT_STREQ(a->channel_name, "tcp_local");
        EXPECT_EQ(a->channel_name_len, 9);
        EXPECT_EQ(a->time_stamp_len, static_cast<int32_t>(strlen(a->time_stamp)));
        ours.push_back(std::string(a->association_info) + " " + a->time_stamp + " " + a->application_info);
    }
    EXPECT_EQ(count, index);
    EXPECT_EQ(VORLdisposeChannelAssociations(&list), VORL__OK);
    EXPECT_EQ(list, nullptr);

    std::vector<std::string> theirs;
    for (const std::string &line : reader(true).lines) {
        if (line.rfind("assoc.entry.", 0) != 0) continue;
        std::istringstream fields(line.substr(12));
        std::string name, entry, node, tstamp, ainfo;
        fields >> name >> entry >> node >> tstamp >> ainfo;
        theirs.push_back(unhex(name) + " " + unhex(tstamp) + " " + unhex(ainfo));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.size(), 2u);
}

}  // namespace
