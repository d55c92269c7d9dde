// submission_road_test.cc - the road of a submission on site-a: one
// message entering from tcp_local through the context calls (mmc_sbinit,
// mmc_winit, mmc_wadr, the text, mmc_wtend) to recipients that exercise
// list expansion, subaddresses, the access mappings and a user's filter,
// ending as one message file per group of like recipients in the channel
// directories, "E" lines in the message log, and the job controller told
// of every file (queue cache mode 2) or each channel woken and its files
// found by the directory scan (mode 1); in each mode from the text files
// and from the compiled configuration image the test kit's image mode
// writes of them, as a site starts.  The test's copy of site-a lets l take
// users without accounts (validatelocalnone), adds one refusal to
// SEND_ACCESS and drops site-a's refusal of relaying from tcp_local back
// out through it (which would refuse the list members at partner.example
// and the remote recipient: where they go is the road's point).
//
// The recipients, and where routing sends them:
//   news-sports@site-a.example   site-a's news list written with the
//                                subaddress "sports": its members take it
//                                (alice+sports on l; bob+sports and carol
//                                at partner.example on tcp_local, one file
//                                for the host; dora is marked NOMAIL);
//   dept-hr@site-a.example       l's subaddress handling finds the alias
//                                dept-*, whose member takes the subaddress
//                                (dept-star+hr@partner.example);
//   root@site-a.example          a local user: site-a's SEND_ACCESS entry
//                                for local addresses from tcp_local passes it;
//   intern@site-a.example        refused by the SEND_ACCESS entry the test
//                                adds before site-a's own;
//   joe@filtered.site-a.example  joe's own filter files the invoice into a
//                                folder: tcp_filtered gets joe+Invoices;
//   Joe@filtered.site-a.example  Joe's filter discards: the bit bucket,
//                                no file;
//   someone@remote.example       tcp_local, a file of its own host;
//   dbfrom@site-a.example        a list of the system alias database with
//                                an envelope From of its own: its member
//                                alice gets a file with that return address.
// site-a's system filter runs too and leaves this message alone.
//
// What the files hold is read by the independent reader
// (tools/msgfile_reader.py), the log by the log line grammar
// (tests/peers/log_line_grammar.py), the wake-up datagrams by
// tests/peers/jbc_wake_decoder.py, the announcements by the job
// controller test peer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/road_kit.h"
#include "enqueue/submission_kit.h"
#include "support/jbc_peer.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/jbc.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::QueuedFile;
using vorl::test::str;

constexpr char kSender[] = "sender@partner.example";
constexpr char kSubject[] = "the invoice for December";

// The refusal the test adds in front of site-a's SEND_ACCESS entries.
constexpr char kRefusal[] = "  tcp_local|*|intern@site-a.example    5.7.1|No$ outside$ mail$ for$ interns$X$N\n";

struct Recipient {
    const char *address;
    bool taken;
};
const Recipient kRecipients[] = {
    {"news-sports@site-a.example", true},  {"dept-hr@site-a.example", true},
    {"root@site-a.example", true},         {"intern@site-a.example", false},
    {"joe@filtered.site-a.example", true}, {"Joe@filtered.site-a.example", true},
    {"someone@remote.example", true},      {"dbfrom@site-a.example", true},
};

// One expected file: its channel, its return address and its recipients
// in file order (each "address original delivery-flags"; flag 1 marks the
// fileinto copy).
struct Expected {
    std::string channel, return_address;
    std::vector<std::string> recipients;
};
const std::vector<Expected> &expected_files() {
    static const std::vector<Expected> files = {
        {"l", kSender, {"alice+sports@site-a.example rfc822;alice+sports@site-a.example 4"}},
        {"l", kSender, {"root@site-a.example rfc822;root@site-a.example 4"}},
        {"l", "owner@site-a.example", {"alice@site-a.example rfc822;alice@site-a.example 4"}},
        {"tcp_filtered",
         kSender,
         {"joe+Invoices@tcp-filtered-daemon.site-a.example rfc822;joe@filtered.site-a.example 5"}},
        {"tcp_local",
         kSender,
         {"bob+sports@partner.example rfc822;bob+sports@partner.example 4",
          "carol@partner.example rfc822;carol@partner.example 4"}},
        {"tcp_local", kSender, {"dept-star+hr@partner.example rfc822;dept-star+hr@partner.example 4"}},
        {"tcp_local", kSender, {"someone@remote.example rfc822;someone@remote.example 4"}},
    };
    return files;
}

// An original address as the log writes it: the type, ";" and the
// address as xtext (RFC 3461: "+", "=" and bytes outside 33 to 126 as "+"
// and two hexadecimal capitals).
std::string logged_original(const std::string &original) {
    const size_t semicolon = original.find(';');
    std::string out = original.substr(0, semicolon + 1);
    for (unsigned char ch : original.substr(semicolon + 1)) {
        if (ch < 33 || ch > 126 || ch == '+' || ch == '=') {
            char hex[4];
            snprintf(hex, sizeof hex, "+%02X", ch);
            out += hex;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// The message's unique identifier, as the Message-ID the submission
// added names it ("<ID@site-a.example>").
std::string unique_id_of(const std::string &message_id) {
    const std::regex id("<([0-9A-Z]+)@site-a\\.example>");
    std::smatch m;
    return std::regex_match(message_id, m, id) ? m[1].str() : "(not an added identifier)";
}

// A file as "channel return-address: recipients".
std::string described(const std::string &channel, const std::string &return_address,
                      const std::vector<std::string> &recipients) {
    return channel + " " + return_address + ": " + ::testing::PrintToString(recipients);
}

// The files as the reader saw them, sorted: what the routing gave,
// whatever the file names.
std::multiset<std::string> described(const std::vector<QueuedFile> &files) {
    std::multiset<std::string> out;
    for (const QueuedFile &f : files) {
        std::vector<std::string> recipients;
        for (const vorl::test::QueuedRecipient &r : f.recipients)
            recipients.push_back(r.address + " " + r.original + " " + std::to_string(r.delivery_flags));
        out.insert(described(f.channel, f.return_address, recipients));
    }
    return out;
}

// Where the queue cache lives, and what the configuration starts from.
enum class Cache { scan = 1, job_controller = 2 };
enum class Start { text_files, image };
using Road = std::tuple<Cache, Start>;
void PrintTo(Cache c, std::ostream *o) { *o << (c == Cache::scan ? "queue cache mode 1" : "queue cache mode 2"); }
void PrintTo(Start s, std::ostream *o) { *o << (s == Start::image ? "from the image" : "from the text files"); }

// The host of a file's recipients (a file holds the recipients of one).
std::string host_of(const QueuedFile &f) {
    const std::string &a = f.recipients.front().address;
    return a.substr(a.rfind('@') + 1);
}

std::string road_name(const ::testing::TestParamInfo<Road> &info) {
    return std::string(std::get<0>(info.param) == Cache::scan ? "DirectoryScan" : "JobController") +
           (std::get<1>(info.param) == Start::image ? "FromTheImage" : "FromTheTextFiles");
}

class SubmissionRoad : public vorl::test::SubmissionTest<::testing::TestWithParam<Road>> {
  protected:
    void SetUp() override {
        lay_site(true);  // with site-a's system filter
        change_site();
        if (HasFatalFailure()) return;
        // The test kit's image mode compiles the configuration and starts
        // from the image, as a site does.
        if (const char *mode = getenv(kImageMode)) image_mode_ = mode;
        if (std::get<1>(GetParam()) == Start::image) setenv(kImageMode, "1", 1);
        else unsetenv(kImageMode);
        ASSERT_TRUE(vorl::test::start_configuration());
        if (cache() == Cache::job_controller) {
            peer_ = std::make_unique<vorl::test::JbcPeer>(
                inst_, std::vector<std::string>{"l", "tcp_local", "tcp_filtered"});
            VORL_REQUIRE_PEER(peer_->started(), peer_->why());
            os_environment.queue_cache_mode = 2;
        } else {
            decoder_ = std::make_unique<vorl::test::WakeDecoder>();
            ASSERT_TRUE(decoder_->ready()) << "the wake-up decoder did not start (python3 is needed)";
            vorl::test::point_wake_ups_at(inst_, *decoder_);
            os_environment.queue_cache_mode = 1;
        }
    }

    // The test's copy of site-a: the refusal in front of SEND_ACCESS and
    // relaying allowed, l taking users without accounts, the log in the
    // installation with file names in its lines.
    void change_site() {
        inst_.set_tailor("VORL_PRIMARY_LOG", log_path());
        ASSERT_TRUE(vorl::test::insert_after(inst_, "mappings", "\nSEND_ACCESS\n", kRefusal));
        ASSERT_TRUE(vorl::test::drop_site_a_relay_refusal(inst_.table()));
        ASSERT_TRUE(vorl::test::insert_after(inst_, "vorl.cnf", "\nl single_sys subaddresswild logging",
                                             " validatelocalnone"));
        add_options("LOG_FILENAME=1\n");
    }
    void TearDown() override {
        SubmissionTest::TearDown();
        os_environment.queue_cache_mode = 1;
        if (image_mode_.empty()) unsetenv(kImageMode);
        else setenv(kImageMode, image_mode_.c_str(), 1);
    }

    Cache cache() const { return std::get<0>(GetParam()); }

    std::string log_path() const { return inst_.log() + "/mail.log"; }

    // The submission; the replies to the recipients by address.
    std::map<std::string, rp_bufstruct> submit_message() {
        std::map<std::string, rp_bufstruct> replies;
        started_ = now();
        begin("tcp_local", kSender);
        for (const Recipient &r : kRecipients) {
            rp_bufstruct reply{};
            EXPECT_EQ(try_to(r.address, &reply), RP_OK) << r.address;
            replies[r.address] = reply;
        }
        text(std::string("From: ") + kSender + "\nTo: news-sports@site-a.example, joe@filtered.site-a.example\n"
             "Subject: " + kSubject + "\nDate: Mon, 28 Dec 2026 10:00:00 +0000\n\nThe invoice is attached.\n");
        submit();
        ended_ = now();
        return replies;
    }

    // A wake-up of the named channel that closes what the decoder is to see.
    static void wake_marker(const std::string &channel) {
        const std::string chan = vorl::test::padded_to(channel, 32), start_time(23, ' ');
        shortvstring after{};
        const vstring queue{}, start_id = vorl::test::vs("marker"), filter{};
        ASSERT_EQ(os_wake_deliver(chan.c_str(), &queue, &after, 1, 16, 1, 1, 999, start_time.c_str(), &start_id,
                                  &filter),
                  1);
    }

    // Mode 2: an add line per file, with its channel, host, recipients
    // and owner; no wake-up datagram (one sent outside mode 2 afterwards is
    // the only one the peer sees).
    void check_announced(const std::vector<QueuedFile> &files) {
        std::map<std::string, const QueuedFile *> by_name;
        for (const QueuedFile &f : files) by_name[f.name] = &f;
        ASSERT_TRUE(vorl::test::wait_until([&] { return vorl::test::add_lines(*peer_).size() >= files.size(); }));
        const auto adds = vorl::test::add_lines(*peer_);
        ASSERT_EQ(adds.size(), files.size()) << ::testing::PrintToString(peer_->received());
        std::set<std::string> announced;
        for (const auto &a : adds) {
            ASSERT_GE(a.size(), 10u);
            SCOPED_TRACE(a[3]);
            ASSERT_TRUE(by_name.count(a[3]));
            const QueuedFile &f = *by_name[a[3]];
            announced.insert(a[3]);
            EXPECT_EQ(a[1], f.channel);
            EXPECT_EQ(a[2], "-1");
            EXPECT_EQ(a[4], host_of(f).substr(0, 32));  // the line carries at most 32 characters of it
            EXPECT_EQ(a[5], std::to_string(f.recipients.size()));
            EXPECT_EQ(a[6], f.user);
        }
        EXPECT_EQ(announced.size(), files.size());
        os_environment.queue_cache_mode = 1;
        wake_marker("l");
        os_environment.queue_cache_mode = 2;
        ASSERT_TRUE(vorl::test::wait_until([&] { return !peer_->udp().empty(); }));
        const std::vector<std::string> udp = peer_->udp();
        ASSERT_EQ(udp.size(), 1u) << ::testing::PrintToString(udp);
        EXPECT_NE(udp[0].find("\"marker\""), std::string::npos) << udp[0];
    }

    // The clock the library reads (time(2) may lag it near a second's end).
    static time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

    // The texts of the seconds the submission took, as date(1) writes them
    // in the form of a delivery start time.
    std::set<std::string> start_times() const {
        std::set<std::string> texts;
        for (time_t t = started_; t <= ended_; ++t)
            texts.insert(vorl::test::shell_line("date -d @" + std::to_string(t) + " '+%d-%b-%Y:%H:%M:%S'") + ".00");
        return texts;
    }

    // Mode 1: each channel written woken once, by a sound datagram that
    // carries the message's identifier and the time its submission
    // started; the wake-ups up to a marker of the test's own are the
    // submission's.  Then the directory scan finds each
    // channel's files as the reader does (it knows their names only).
    void check_woken_and_scanned(const std::vector<QueuedFile> &files, const std::string &unique_id) {
        wake_marker("marker_channel");
        const std::vector<std::string> datagrams = decoder_->lines_through(
            [](const std::string &l) { return l.find("\"start_id\":\"marker\"") != std::string::npos; });
        ASSERT_FALSE(datagrams.empty());
        const std::set<std::string> start_times = this->start_times();
        std::multiset<std::string> woken;
        for (size_t i = 0; i + 1 < datagrams.size(); ++i) {
            const std::string &d = datagrams[i];
            SCOPED_TRACE(d);
            EXPECT_NE(d.find("\"problems\":[]"), std::string::npos);
            std::string channel = vorl::test::json_text(d, "chancode");
            channel.erase(channel.find_last_not_of(' ') + 1);
            woken.insert(channel);
            const mm_channel *ch = mm_lookup_channel(channel.c_str());
            ASSERT_NE(ch, nullptr);
            EXPECT_EQ(vorl::test::json_number(d, "min_prio"), ch->immediate + 1);
            EXPECT_EQ(vorl::test::json_number(d, "max_prio"), ch->queuepriority * 1000 + 999);
            EXPECT_EQ(vorl::test::json_number(d, "dopoll"), ch->searchqueues ? 0 : 16);
            EXPECT_GE(vorl::test::json_number(d, "numberofjobs"), 1);
            EXPECT_EQ(vorl::test::json_text(d, "start_id"), unique_id);
            EXPECT_TRUE(start_times.count(vorl::test::json_text(d, "start_time")))
                << ::testing::PrintToString(start_times);
        }
        std::set<std::string> written;
        for (const QueuedFile &f : files) written.insert(f.channel);
        EXPECT_EQ(woken, std::multiset<std::string>(written.begin(), written.end()));
        for (const std::string &channel : written) {
            SCOPED_TRACE(channel);
            std::set<std::string> scanned, read;
            for (const std::string &path : vorl::test::scan_channel(channel)) scanned.insert(path);
            for (const QueuedFile &f : files)
                if (f.channel == channel) read.insert(f.path);
            EXPECT_EQ(scanned, read);
        }
    }

    time_t started_ = 0, ended_ = 0;  // when the submission began and ended
    static constexpr char kImageMode[] = "VORL_TEST_CONFIG_IMAGE";
    std::string image_mode_;
    std::unique_ptr<vorl::test::JbcPeer> peer_;
    std::unique_ptr<vorl::test::WakeDecoder> decoder_;
};

TEST_P(SubmissionRoad, RoutedRecipientsAreQueuedLoggedAndMadeKnown) {
    if (peer_) peer_->clear_mark();
    const std::map<std::string, rp_bufstruct> replies = submit_message();

    // The refused recipient has the mapping's text and status; the others
    // are taken.
    for (const Recipient &r : kRecipients) {
        const rp_bufstruct &reply = replies.at(r.address);
        if (r.taken) {
            EXPECT_LT(reply.rp_val, 128) << r.address << ": " << str(reply.rp_line);
        } else {
            EXPECT_EQ(reply.rp_val, RP_NAUTH) << r.address;
            EXPECT_EQ(str(reply.rp_line), std::string("No outside mail for interns: ") + r.address);
            EXPECT_EQ(reply.os_val1, 5007001);
        }
    }

    // The files, as the reader sees them: one per group of like
    // recipients, each with the message's envelope.
    const std::vector<QueuedFile> files = vorl::test::queued_files(inst_.queue());
    std::multiset<std::string> want;
    for (const Expected &e : expected_files()) want.insert(described(e.channel, e.return_address, e.recipients));
    EXPECT_EQ(described(files), want);
    const std::string submitter = getpwuid(geteuid())->pw_name;
    // The text has no Message-ID: the one added names the message's
    // unique identifier, and every copy carries it.
    ASSERT_FALSE(files.empty());
    const std::string message_id = files.front().message_id;
    const std::string unique_id = unique_id_of(message_id);
    EXPECT_NE(unique_id, "(not an added identifier)") << message_id;
    std::vector<std::string> paths;
    for (const QueuedFile &f : files) {
        SCOPED_TRACE(f.path);
        paths.push_back(f.path);
        EXPECT_EQ(f.kind, "message");
        EXPECT_EQ(f.source_channel, "tcp_local");
        EXPECT_EQ(f.source_system, "tcp-local-daemon.site-a.example");
        EXPECT_EQ(f.message_id, message_id);
        EXPECT_EQ(f.user, submitter);
        EXPECT_EQ(f.subject, kSubject);
        EXPECT_GE(f.start_time, started_);  // the file's creation
        EXPECT_LE(f.start_time, ended_);
        for (const vorl::test::QueuedRecipient &r : f.recipients)
            EXPECT_EQ(r.envelope_from, f.return_address) << r.address;
    }
    // Nothing else: no temporaries, no copies for the bit bucket or the
    // refused recipient, no scratch files.
    EXPECT_EQ(vorl::test::stray_files(inst_.queue(), paths), std::vector<std::string>{});
    EXPECT_EQ(vorl::test::files_below(inst_.tmp()), std::vector<std::string>{});

    // The log: one E line per recipient of a channel that logs, naming its
    // file; none for tcp_filtered, which does not log.
    std::multiset<std::string> logged, want_logged;
    for (const auto &rec : vorl::test::log_records(log_path())) {
        EXPECT_EQ(rec.at("action"), "E");
        EXPECT_EQ(rec.at("source_channel"), "tcp_local");
        EXPECT_EQ(rec.at("message_id"), message_id);
        EXPECT_EQ(rec.at("source_system"), "tcp-local-daemon.site-a.example");
        logged.insert(rec.at("dest_channel") + " " + rec.at("from") + " " + rec.at("to") + " " +
                      rec.at("original_to") + " " + rec.at("filename"));
    }
    for (const QueuedFile &f : files) {
        const mm_channel *channel = mm_lookup_channel(f.channel.c_str());
        ASSERT_NE(channel, nullptr) << f.channel;
        if (!channel->logging) continue;
        for (const vorl::test::QueuedRecipient &r : f.recipients)
            want_logged.insert(f.channel + " " + r.envelope_from + " " + r.address + " " + logged_original(r.original) +
                               " " + f.path);
    }
    EXPECT_FALSE(mm_lookup_channel("tcp_filtered")->logging);
    EXPECT_EQ(logged, want_logged);

    if (cache() == Cache::job_controller) check_announced(files);
    else check_woken_and_scanned(files, unique_id);
}

INSTANTIATE_TEST_SUITE_P(Roads, SubmissionRoad,
                         ::testing::Combine(::testing::Values(Cache::scan, Cache::job_controller),
                                            ::testing::Values(Start::text_files, Start::image)),
                         road_name);

}  // namespace
