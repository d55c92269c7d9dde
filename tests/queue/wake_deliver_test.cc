// wake_deliver_test.cc - the delivery wake-up datagram.
//
// The receiver is the test peer tests/peers/jbc_wake_decoder.py (Python,
// written from the datagram's layout alone), bound to 127.0.0.1 on a port
// the system picks; it writes one JSON line per datagram with the fields
// it found by the NULs, the sender's port, and the problems it saw with
// the length, the offsets, the NULs and the fixed fields.
//
// The wake-up socket lives as long as its process.  Cases that share it
// send to one decoder per process; cases about the set-up itself run in a
// forked child whose socket is closed first, as in a new process.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jbc/wake_socket.h"
#include "os/fixed_paths.h"
#include "support/debug_capture.h"
#include "support/host_files.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "support/wake_decoder.h"
#include "vorl/jbc.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"
#include "vorl/wkt.h"

namespace {

using vorl::test::debug_capture;
using vorl::test::Installation;
using vorl::test::Peer;
using vorl::test::read_file;
using vorl::test::TempDir;
using vorl::test::vs;
using vorl::test::WakeDecoder;

// ---- the decoder and its JSON lines ----

// One field of a decoder line: the integer, or the text with the JSON
// escapes that the decoder writes undone.
long int_field(const std::string &line, const std::string &key) {
    const size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -99999 : std::stol(line.substr(at + key.size() + 3));
}

std::string text_field(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "(absent)";
    std::string text;
    for (at += key.size() + 4; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\') {
            text += line[at];
        } else if (line[++at] == 'u') {
            text += static_cast<char>(std::stoi(line.substr(at + 1, 4), nullptr, 16));
            at += 4;
        } else {
            text += line[at];
        }
    }
    return text;
}

// ---- the installation's tailor file ----

void reread_tailor() {
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}

void point_at(Installation &inst) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    reread_tailor();
}

void set_service(Installation &inst, const std::string &value) {
    inst.set_tailor("VORL_JBC_SERVICE", value);
    reread_tailor();
}

// One decoder and one installation per process for the cases that share
// the process's wake-up socket.
struct shared_receiver {
    WakeDecoder decoder;
    Installation inst;
    shared_receiver() {
        point_at(inst);
        set_service(inst, decoder.service());
    }
};

shared_receiver &receiver() {
    static shared_receiver *r = new shared_receiver;
    return *r;
}

#define NEED_DECODER(d) \
    ASSERT_TRUE((d).ready()) << "the test peer jbc_wake_decoder.py did not start (python3 is needed)"

// ---- one wake-up call ----

struct wake_args {
    std::string channel = "tcp_local";
    std::string queuename = "abc", start_id = "12345", name_filter, aftertime = "ab";
    int32_t dopoll = 1, numberofjobs = 2, min_prio = 3, max_prio = 5;
    std::string start_time = "28-Dec-2026 12:37:35.00";
};

std::string padded_channel(const std::string &name) { return name + std::string(32 - name.size(), ' '); }

int32_t wake(const wake_args &a) {
    const std::string chan = padded_channel(a.channel);
    shortvstring after{};
    after.length = static_cast<int32_t>(a.aftertime.size());
    std::memcpy(after.body, a.aftertime.data(), a.aftertime.size());
    const vstring queue = vs(a.queuename), start_id = vs(a.start_id), filter = vs(a.name_filter);
    return os_wake_deliver(chan.data(), &queue, &after, 1, a.dopoll, a.numberofjobs, a.min_prio, a.max_prio,
                           a.start_time.data(), &start_id, &filter);
}

// A wake-up that marks a point in the decoder's lines.
int32_t wake_marker(const std::string &channel) {
    wake_args a;
    a.channel = channel;
    return wake(a);
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// In a forked child: the state of a process that has not woken anyone yet.
void as_new_process() {
    if (vorl::jbc::sockfd >= 0) close(vorl::jbc::sockfd);
    vorl::jbc::sockfd = -1;
}

// Runs body in a forked child as a new process; the child's failures are
// printed there and fail the case here.
template <class F>
void in_new_process(F body) {
    const int status = vorl::test::in_child([&] {
        as_new_process();
        body();
        std::fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "the child's failures are printed above";
}

// ---- the datagram ----

TEST(WakeDeliver, DatagramsHoldTheFieldsAtTheirOffsets) {
    NEED_DECODER(receiver().decoder);
    struct row {
        std::string queuename, start_id, name_filter, aftertime;
        int32_t max_prio;
        long sent_prio, packet_length, off_start_id, off_name_filter, off_aftertime;
    };
    const std::string q100(100, 'q'), s100(100, 's'), f10(10, 'f'), a42(42, 'a');
    const row rows[] = {
        {"abc", "12345", "", "ab", 2005, 5, 105, 4, 10, 11},
        // 100 + 100 + 10 + 42 + 4 NULs: the strings fill their 256 bytes.
        {q100, s100, f10, a42, 7, 7, 347, 101, 202, 213},
        {"", "", "", "", 999, 999, 95, 1, 2, 3},
        {"abc", "12345", "", "ab", 1999, 999, 105, 4, 10, 11},
        {"abc", "12345", "", "ab", 1000, 999, 105, 4, 10, 11},
        {"abc", "12345", "", "ab", 0, 999, 105, 4, 10, 11},
        {"abc", "12345", "", "ab", -5, 999, 105, 4, 10, 11},
        {"abc", "12345", "", "ab", -2005, 999, 105, 4, 10, 11},
    };
    const size_t before = receiver().decoder.lines().size();
    int k = 0;
    for (const row &r : rows) {
        wake_args a;
        a.channel = "ch" + std::to_string(k++);
        a.queuename = r.queuename, a.start_id = r.start_id, a.name_filter = r.name_filter, a.aftertime = r.aftertime;
        a.dopoll = 1, a.numberofjobs = 40 + k, a.min_prio = -k, a.max_prio = r.max_prio;
        EXPECT_EQ(wake(a), 1) << a.channel;
    }
    const auto lines = receiver().decoder.wait_lines(before + std::size(rows));
    ASSERT_EQ(lines.size(), before + std::size(rows));
    k = 0;
    for (const row &r : rows) {
        const std::string &line = lines[before + k++];
        SCOPED_TRACE(line);
        EXPECT_NE(line.find("\"problems\":[]"), std::string::npos);
        EXPECT_EQ(int_field(line, "length"), r.packet_length);
        EXPECT_EQ(int_field(line, "packet_length"), r.packet_length);
        EXPECT_EQ(int_field(line, "max_prio"), r.sent_prio);
        EXPECT_EQ(int_field(line, "dopoll"), 1);
        EXPECT_EQ(int_field(line, "numberofjobs"), 40 + k);
        EXPECT_EQ(int_field(line, "min_prio"), -k);
        EXPECT_EQ(int_field(line, "off_queuename"), 0);
        EXPECT_EQ(int_field(line, "off_start_id"), r.off_start_id);
        EXPECT_EQ(int_field(line, "off_name_filter"), r.off_name_filter);
        EXPECT_EQ(int_field(line, "off_aftertime"), r.off_aftertime);
        EXPECT_EQ(text_field(line, "chancode"), padded_channel("ch" + std::to_string(k - 1)));
        EXPECT_EQ(text_field(line, "start_time"), "28-Dec-2026 12:37:35.00");
        EXPECT_EQ(text_field(line, "queuename"), r.queuename);
        EXPECT_EQ(text_field(line, "start_id"), r.start_id);
        EXPECT_EQ(text_field(line, "name_filter"), r.name_filter);
        EXPECT_EQ(text_field(line, "aftertime"), r.aftertime);
    }
}

TEST(WakeDeliver, StringsBeyondTheirRoomAreNotSent) {
    NEED_DECODER(receiver().decoder);
    const size_t before = receiver().decoder.lines().size();
    wake_args a;
    a.channel = "too_long";
    a.queuename = std::string(100, 'q'), a.start_id = std::string(101, 's'), a.name_filter = std::string(10, 'f');
    a.aftertime = std::string(42, 'a');  // 257 bytes with the NULs
    debug_capture capture;
    EXPECT_EQ(wake(a), -2);
    EXPECT_EQ(count_of(capture.text(), "JBC: os_wake_deliver: packet buffer size too large, size = 257\n"), 1)
        << capture.text();
    EXPECT_EQ(count_of(capture.text(), "JBC:"), 1);
    ASSERT_EQ(wake_marker("after"), 1);
    const auto lines = receiver().decoder.wait_lines(before + 1);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(text_field(lines[before], "chancode"), padded_channel("after"));
}

TEST(WakeDeliver, QueueCacheModeTwoSendsNothing) {
    NEED_DECODER(receiver().decoder);
    const size_t before = receiver().decoder.lines().size();
    {
        debug_capture capture;
        os_environment.debug = TRUE;
        os_environment.queue_cache_mode = 2;
        EXPECT_EQ(wake_marker("mode_two"), 1);
        os_environment.queue_cache_mode = 0;
        os_environment.debug = FALSE;
        EXPECT_EQ(capture.text(), "");
    }
    for (int32_t mode : {1, 3}) {
        os_environment.queue_cache_mode = mode;
        EXPECT_EQ(wake_marker("mode_" + std::to_string(mode)), 1);
    }
    os_environment.queue_cache_mode = 0;
    const auto lines = receiver().decoder.wait_lines(before + 2);
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(text_field(lines[before], "chancode"), padded_channel("mode_1"));
    EXPECT_EQ(text_field(lines[before + 1], "chancode"), padded_channel("mode_3"));
}

TEST(WakeDeliver, DebugTracesTheCallAndThePacket) {
    NEED_DECODER(receiver().decoder);
    debug_capture capture;
    os_environment.debug = TRUE;
    EXPECT_EQ(wake(wake_args{}), 1);
    os_environment.debug = FALSE;
    const std::string text = capture.text();
    size_t at = 0;
    for (const char *want : {"OS_WAKE_DELIVER called for channel \"tcp_local\".\n",
                             "os_wake_deliver: queuename len = 3\n", "os_wake_deliver: start_id len = 5\n",
                             "os_wake_deliver: name_filter len = 0\n", "os_wake_deliver: aftertime len = 2\n",
                             "os_wake_deliver: packet send is "
                             "\"/105/1/2/3/5/0/4/10/11/tcp_local/28-Dec-2026 12:37:35.00/abc#12345##ab#/\"\n"}) {
        const size_t found = text.find(want, at);
        EXPECT_NE(found, std::string::npos) << want << " in order in\n" << text;
        if (found != std::string::npos) at = found;
    }
}

// ---- the set-up ----

TEST(WakeDeliverSetUp, AFailedSetUpIsTriedAgainByTheNextWakeUp) {
    in_new_process([] {
        WakeDecoder decoder;
        NEED_DECODER(decoder);
        Installation inst;
        point_at(inst);
        const std::string port = std::to_string(decoder.port());
        struct bad {
            std::string value;  // empty: the option is not set
            std::string line;
        };
        const bad values[] = {
            // Unset, the option resolves to its own name, which has no port.
            {"", "JBC: os_init_deliver: No port in VORL_JBC_SERVICE value \"VORL_JBC_SERVICE\""},
            {"127.0.0.1", "JBC: os_init_deliver: No port in VORL_JBC_SERVICE value \"127.0.0.1\""},
            {"127.0.0.1:", "JBC: os_init_deliver: No port in VORL_JBC_SERVICE value \"127.0.0.1:\""},
            {"127.0.0.1:0", "JBC: os_init_deliver: No port in VORL_JBC_SERVICE value \"127.0.0.1:0\""},
            {"127.0.0.1:65536", "JBC: os_init_deliver: No port in VORL_JBC_SERVICE value \"127.0.0.1:65536\""},
            {"127.0.0.1:" + port + "x",
             "JBC: os_init_deliver: No port in VORL_JBC_SERVICE value \"127.0.0.1:" + port + "x\""},
            {"127.0.0.300:" + port, "JBC: os_init_deliver: Failed inet_addr()"},
            {"255.255.255.255:" + port, "JBC: os_init_deliver: Failed inet_addr()"},
            {":" + port, "JBC: os_init_deliver: Failed inet_addr()"},
        };
        for (const bad &b : values) {
            SCOPED_TRACE(b.value);
            if (!b.value.empty()) set_service(inst, b.value);
            debug_capture capture;
            EXPECT_EQ(wake_marker("refused"), -2);
            EXPECT_EQ(count_of(capture.text(), b.line + "\n"), 1) << capture.text();
            EXPECT_EQ(count_of(capture.text(), "JBC:"), 1) << capture.text();
            EXPECT_LT(vorl::jbc::sockfd, 0);
        }
        set_service(inst, decoder.service());
        EXPECT_EQ(wake_marker("accepted"), 1);
        const auto lines = decoder.wait_lines(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(text_field(lines[0], "chancode"), padded_channel("accepted"));
    });
}

TEST(WakeDeliverSetUp, ALaterChangeOfTheServiceHasNoEffect) {
    in_new_process([] {
        WakeDecoder first, second;
        NEED_DECODER(first);
        NEED_DECODER(second);
        Installation inst;
        point_at(inst);
        set_service(inst, first.service());
        EXPECT_EQ(wake_marker("one"), 1);
        set_service(inst, second.service());
        EXPECT_EQ(wake_marker("two"), 1);
        EXPECT_EQ(os_init_deliver(), 0);
        EXPECT_EQ(wake_marker("three"), 1);
        const auto lines = first.wait_lines(3);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(text_field(lines[2], "chancode"), padded_channel("three"));
        EXPECT_EQ(int_field(lines[0], "sender_port"), int_field(lines[2], "sender_port"));
        EXPECT_TRUE(second.lines().empty());
    });
}

TEST(WakeDeliverSetUp, ThreadsShareOneSocket) {
    in_new_process([] {
        WakeDecoder decoder;
        NEED_DECODER(decoder);
        Installation inst;
        point_at(inst);
        set_service(inst, decoder.service());
        vorl::test::posix_mutexes::plug();
        os_wake_deliver_mutex = OS_MUTEX{};
        os_init_lookaside_caches_jbc();
        constexpr int kThreads = 8, kEach = 10;
        std::vector<std::thread> threads;
        std::atomic<int> failures{0}, waiting{0};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &failures, &waiting] {
                // All threads make their first wake-up, and so the set-up,
                // together.
                for (++waiting; waiting.load() < kThreads;) std::this_thread::yield();
                for (int i = 0; i < kEach; ++i)
                    if (wake_marker("t" + std::to_string(t) + "_" + std::to_string(i)) != 1) ++failures;
            });
        for (auto &th : threads) th.join();
        vorl::test::posix_mutexes::unplug();
        EXPECT_EQ(failures.load(), 0);
        const auto lines = decoder.wait_lines(kThreads * kEach);
        ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
        for (const std::string &line : lines) {
            EXPECT_NE(line.find("\"problems\":[]"), std::string::npos) << line;
            EXPECT_EQ(int_field(line, "sender_port"), int_field(lines[0], "sender_port")) << line;
        }
    });
}

TEST(WakeDeliverSetUp, ANamedHostIsLookedUp) {
    vorl::test::HostFiles files("127.0.0.1 localhost\n", "hosts: files\n");
    in_new_process([] {
        WakeDecoder decoder;
        NEED_DECODER(decoder);
        Installation inst;
        point_at(inst);
        set_service(inst, "localhost:" + std::to_string(decoder.port()));
        EXPECT_EQ(wake_marker("named"), 1);
        const auto lines = decoder.wait_lines(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(text_field(lines[0], "chancode"), padded_channel("named"));
    });
}

TEST(WakeDeliverSetUp, AFailedLookUpEndsTheSetUpWithTheResolversError) {
    in_new_process([] {
        Installation inst;
        point_at(inst);
        set_service(inst, "jbc.invalid:7000");
        int32_t error = 0;
        const bool found = wkt_gethostbyname("jbc.invalid", &error) != nullptr;
        ASSERT_FALSE(found);
        debug_capture capture;
        EXPECT_EQ(wake_marker("unknown"), -2);
        EXPECT_EQ(count_of(capture.text(),
                           "JBC: os_init_deliver: Failed wkt_gethostbyname() - " + std::to_string(error) + "\n"),
                  1)
            << capture.text();
        EXPECT_LT(vorl::jbc::sockfd, 0);
    });
}

}  // namespace
