// wkt_callbacks_test.cc - the ready-made SMTP callbacks over real loopback
// sockets, with a python peer (wkt_peer.py) at the far end of each
// connection: reads of a peer that sends byte by byte and in bursts,
// writes that must arrive whole, a closed, a reset and a silent peer, the
// debug lines and dumps under TCP debugging (hidden during an AUTH
// exchange); and the MX callback against nsd in a network namespace of the
// test's own and through the resolver seam for the resolver's codes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "smtp/dump_mark.h"
#include "support/debug_capture.h"
#include "support/dns_namespace.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"
#include "vorl/wkt_socket.h"
#include "wkt/dns_query.h"

namespace {

using vorl::test::DnsPut;
using vorl::test::DnsReport;

// The peer's bytes: i -> (7 i + 3) % 256, NUL, CR, LF and 8-bit bytes among them.
std::string pattern(size_t count) {
    std::string s(count, '\0');
    for (size_t i = 0; i < count; i++) s[i] = static_cast<char>((7 * i + 3) % 256);
    return s;
}

void *handle(int sd) { return reinterpret_cast<void *>(static_cast<intptr_t>(sd)); }

// How often needle occurs in text.
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// TCP debugging and the trace level for the life of the object.
struct TcpDebug {
    int32_t debug = os_environment.debug_tcp, level = os_environment.trace_level;
    TcpDebug(int32_t on, int32_t trace) {
        os_environment.debug_tcp = on;
        os_environment.trace_level = trace;
    }
    ~TcpDebug() {
        os_environment.debug_tcp = debug;
        os_environment.trace_level = level;
    }
};

class WktCallbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(access("/usr/bin/python3", X_OK) == 0, "python3");
    }
    void TearDown() override {
        if (sd_ >= 0) wkt_close(sd_);
        if (peer_) peer_->stop();
    }

    // A connection to a new peer serving mode; the descriptor, or -1.
    int connect_peer(const std::string &mode, size_t count = 0) { return connect_peer(mode, std::to_string(count)); }
    int connect_peer(const std::string &mode, const std::string &arg) {
        const int port = vorl::test::free_port();
        const std::string ready = dir_.file("ready-" + std::to_string(port));
        peer_ = std::make_unique<vorl::test::Peer>(
            std::vector<std::string>{"/usr/bin/python3", VORL_SOURCE_DIR "/tests/smtp/wkt_peer.py",
                                     std::to_string(port), ready, mode, arg},
            dir_.file("peer.out"));
        if (!peer_->wait_ready([&] { return access(ready.c_str(), F_OK) == 0; })) return -1;
        sd_ = wkt_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (wkt_connect(sd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
        return sd_;
    }

    // One read of at most capacity bytes: the status and the bytes.
    rp_replyval read_once(int32_t capacity, std::string *got, int32_t timeout = 1) {
        std::vector<char> buffer(static_cast<size_t>(capacity) + 1);
        int32_t length = capacity;
        const rp_replyval r = smtp_wkt_read(handle(sd_), buffer.data(), &length, timeout, command_data);
        if (length < 0 || length > capacity) ADD_FAILURE() << "length " << length << " for capacity " << capacity;
        else got->assign(buffer.data(), static_cast<size_t>(length));
        return r;
    }

    // Waits until at least n bytes are waiting to be read.
    bool wait_for_bytes(int n) {
        return vorl::test::wait_until([&] {
            int waiting = 0;
            return ioctl(sd_, FIONREAD, &waiting) == 0 && waiting >= n;
        });
    }

    rp_replyval write(const std::string &bytes, int32_t timeout = 1) {
        return smtp_wkt_write(handle(sd_), bytes.data(), static_cast<int32_t>(bytes.size()), TRUE, timeout);
    }

    vorl::test::TempDir dir_;
    std::unique_ptr<vorl::test::Peer> peer_;
    int sd_ = -1;
};

// Each byte the peer sends alone comes back alone, and the time-outs of
// the reads and writes become the descriptor's, 60 seconds a minute.
TEST_F(WktCallbacks, APeerSendingByteByByte) {
    const std::string want = pattern(300);
    ASSERT_GE(connect_peer("lockstep", want.size()), 0);
    std::string all;
    for (size_t i = 0; i < want.size(); i++) {
        std::string got;
        ASSERT_EQ(read_once(10240, &got, 2), 9) << "byte " << i;
        ASSERT_EQ(got.size(), 1u) << "byte " << i;
        if (i == 0) {
            EXPECT_EQ(wkt_context(sd_)->timeout, 120u);
        }
        all += got;
        ASSERT_EQ(write("k", 0), 9);
        if (i == 0) {
            EXPECT_EQ(wkt_context(sd_)->timeout, 0u);
        }
    }
    EXPECT_EQ(all, want);
}

// A burst arrives in reads that never pass the capacity offered; once the
// peer has closed, ten empty reads end it with 136.
TEST_F(WktCallbacks, APeerSendingInBursts) {
    for (int32_t capacity : {10240, 7}) {
        SCOPED_TRACE(capacity);
        const std::string want = pattern(100000);
        ASSERT_GE(connect_peer("burst", want.size()), 0);
        ASSERT_TRUE(wait_for_bytes(capacity));
        std::string all, got;
        rp_replyval r;
        for (int reads = 0; (r = read_once(capacity, &got)) == 9; reads++) {
            if (reads == 0) {
                EXPECT_EQ(got.size(), static_cast<size_t>(capacity));
            }
            EXPECT_GT(got.size(), 0u);
            all += got;
        }
        EXPECT_EQ(r, 136);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(all, want);
        wkt_close(sd_);
        sd_ = -1;
        peer_->stop();
    }
}

// A 1 MiB write and a short one arrive whole and in order.
TEST_F(WktCallbacks, WritesArriveWhole) {
    const std::string big = pattern(1000000), tail = pattern(1048576 - 1000000);
    ASSERT_GE(connect_peer("sink", big.size() + tail.size()), 0);
    EXPECT_EQ(write(big), 9);
    EXPECT_EQ(write(tail), 9);
    EXPECT_EQ(write(""), 9);  // nothing to send: every byte went out
    const std::string all = big + tail;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(all.data()), all.size(), digest);
    std::string hex;
    for (unsigned char c : digest) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    std::string reply, got;
    while (reply.find("\r\n") == std::string::npos && read_once(10240, &got) == 9) reply += got;
    EXPECT_EQ(reply, "1048576 " + hex + "\r\n");
}

// A closed peer gives 0 on every read: ten of them are 136, each call
// again, with nine notes that the read is repeated and one that it gave
// nothing.
TEST_F(WktCallbacks, TenEmptyReadsGive136) {
    ASSERT_GE(connect_peer("close"), 0);
    TcpDebug on(1, 0);
    vorl::test::debug_capture capture;
    for (int call = 0; call < 2; call++) {
        std::string got = "x";
        EXPECT_EQ(read_once(10240, &got), 136);
        EXPECT_TRUE(got.empty());
    }
    const std::string text = capture.text();
    EXPECT_EQ(count_of(text, "smtp_wkt_read: [0x" ), 20u) << text;
    EXPECT_EQ(count_of(text, "] network read returned no data, repeating read\n"), 18u) << text;
    EXPECT_EQ(count_of(text, "] network read returned no data\n"), 2u) << text;
}

// A reset connection fails the read and the write with 201.
TEST_F(WktCallbacks, AResetConnectionFailsWith201) {
    ASSERT_GE(connect_peer("reset"), 0);
    ASSERT_TRUE(vorl::test::wait_until([&] { return wkt_tryread(sd_) == 1; }));
    TcpDebug on(1, 0);
    vorl::test::debug_capture capture;
    std::string got = "x";
    EXPECT_EQ(read_once(10240, &got), 201);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(write("QUIT\r\n"), 201);
    char expect[64];
    snprintf(expect, sizeof expect, "[0x%08lx]", static_cast<unsigned long>(sd_));
    const std::string text = capture.text();
    EXPECT_NE(text.find(std::string("smtp_wkt_read: ") + expect + " network read failed\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("smtp_wkt_write: ") + expect + " network write failed\n"), std::string::npos)
        << text;
}

// The socket layer's time-out (one minute: the shortest a caller can ask
// for) is a failure, 201, never 137.
TEST_F(WktCallbacks, ATimeOutIs201) {
    ASSERT_GE(connect_peer("silent"), 0);
    std::string got = "x";
    errno = 0;
    EXPECT_EQ(read_once(10240, &got, 1), 201);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(got.empty());
}

// The dump of bytes, as the debug output shows it: one "> " line a row.
std::string dump_of(const std::string &bytes) {
    static std::string out;
    out.clear();
    segdump_string(bytes.data(), static_cast<int32_t>(bytes.size()), -1, 0, nullptr,
                   [](void *, const bigvstring *line) -> rp_replyval {
                       out += "> " + vorl::test::str(*line) + "\n";
                       return 9;
                   });
    return out;
}

// Under TCP debugging with a trace level above 1 every read and write
// is noted and dumped, the dump hidden while the thread is marked for an
// AUTH exchange; at trace level 1 only failures, empty reads and the
// close are noted; without TCP debugging nothing.
TEST_F(WktCallbacks, DumpLinesUnderTcpDebugging) {
    const std::string sent = pattern(64);
    ASSERT_GE(connect_peer("burst", sent.size()), 0);
    ASSERT_TRUE(wait_for_bytes(static_cast<int>(sent.size())));
    char h[16];
    snprintf(h, sizeof h, "0x%08lx", static_cast<unsigned long>(sd_));
    const std::string tag = std::string("[") + h + "]";
    std::string text;
    std::string first, second, third, fourth;
    {
        vorl::test::debug_capture capture;
        {
            TcpDebug on(1, 2);
            ASSERT_EQ(read_once(16, &first), 9);
            ASSERT_EQ(write("EHLO a\r\n"), 9);
            vorl::smtp::HiddenDump hide(true);
            ASSERT_EQ(read_once(16, &second), 9);
            ASSERT_EQ(write("AUTH PLAIN c2VjcmV0\r\n"), 9);
        }
        {
            TcpDebug on(1, 1);
            ASSERT_EQ(read_once(16, &third), 9);
        }
        {
            TcpDebug off(0, 2);
            ASSERT_EQ(read_once(16, &fourth), 9);
        }
        {
            TcpDebug on(1, 0);
            EXPECT_EQ(smtp_wkt_close(handle(sd_)), 9);
            sd_ = -1;
        }
        text = capture.text();
    }
    EXPECT_EQ(first + second + third + fourth, sent);
    const std::string want = "smtp_wkt_read: " + tag + " read " + std::to_string(first.size()) + " bytes\n" +
                             dump_of(first) + "smtp_wkt_write: " + tag + " sent 8 bytes\n" + dump_of("EHLO a\r\n") +
                             "smtp_wkt_read: " + tag + " read " + std::to_string(second.size()) +
                             " bytes\n> ********\n" + "smtp_wkt_write: " + tag + " sent 21 bytes\n> ********\n" +
                             "smtp_wkt_close: " + tag + " status 0\n";
    // Each line carries the debug output's time stamp in front.
    std::string lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        for (const char *start : {"smtp_wkt_", "> "}) {
            const size_t p = line.find(start);
            if (p != std::string::npos) {
                line = line.substr(p);
                break;
            }
        }
        lines += line + "\n";
        at = end + 1;
    }
    EXPECT_EQ(lines, want);
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
}

// The line layer over these callbacks: a command read during an AUTH
// exchange and the reply to it are dumped as eight asterisks, the same
// lines outside one as their bytes.
TEST_F(WktCallbacks, TheLineLayerHidesAnAuthExchangeInTheDumps) {
    const std::string secret = "AUTH PLAIN AGJvYgBzM2NyM3Q=\r\nNOOP\r\n";
    ASSERT_GE(connect_peer("text", secret), 0);
    ASSERT_TRUE(wait_for_bytes(static_cast<int>(secret.size())));
    auto ctx = std::make_unique<smtp_context>();
    ctx->smtp_lf_enough = ctx->smtp_cr_enough = TRUE;
    ctx->smtp_packet_size_limit = ctx->smtp_max_local_packet_size = SMTP_MAX_PACKET_SIZE;
    ctx->smtp_scontext = handle(sd_);
    ctx->smtp_auth_exchange = TRUE;
    auto input = std::make_unique<hugevstring>();
    auto line = std::make_unique<bigvstring>();
    int32_t index = 1;
    da_flags flags = 0;
    TcpDebug on(1, 2);
    vorl::test::debug_capture capture;
    ASSERT_EQ(big_smtp_read(ctx.get(), line.get(), FALSE, 0, &flags, input.get(), &index, 1, command_data,
                            &ctx->smtp_write_buffer, smtp_wkt_read, smtp_wkt_write),
              9);
    EXPECT_EQ(vorl::test::str(*line), "AUTH PLAIN AGJvYgBzM2NyM3Q=");
    vstring reply = vorl::test::vs("235 2.7.0 Authentication successful");
    boolean done = FALSE;
    ASSERT_EQ(smtp_write(ctx.get(), &reply, status_flush, FALSE, &ctx->smtp_write_buffer, 1, smtp_wkt_write, &done), 9);
    const std::string hidden = capture.text();
    ctx->smtp_auth_exchange = FALSE;
    ASSERT_EQ(big_smtp_read(ctx.get(), line.get(), FALSE, 0, &flags, input.get(), &index, 1, command_data,
                            &ctx->smtp_write_buffer, smtp_wkt_read, smtp_wkt_write),
              9);  // from the buffer, without a read
    reply = vorl::test::vs("250 2.0.0 Ok");
    ASSERT_EQ(smtp_write(ctx.get(), &reply, status_flush, FALSE, &ctx->smtp_write_buffer, 1, smtp_wkt_write, &done), 9);
    const std::string all = capture.text();
    EXPECT_EQ(count_of(hidden, "> ********\n"), 2u) << hidden;
    EXPECT_EQ(count_of(hidden, "> "), 2u) << hidden;
    EXPECT_EQ(hidden.find("AGJv"), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("read " + std::to_string(secret.size()) + " bytes\n"), std::string::npos) << hidden;
    EXPECT_NE(all.find(dump_of("250 2.0.0 Ok\r\n"), hidden.size()), std::string::npos) << all;
}

// ---- the MX callback ----

// "status host host ..." of one call; the list must be linked both ways.
std::string getmx(const std::string &system) {
    vstring name = vorl::test::vs(system);
    vstringl *list = reinterpret_cast<vstringl *>(1);
    const rp_replyval r = smtp_wkt_getmx(&name, &list, 0);
    std::string s = std::to_string(r);
    const vstringl *prev = nullptr;
    for (const vstringl *n = list; n != nullptr; prev = n, n = n->link) {
        s += " " + vorl::test::str(n->val);
        if (n->prev != prev) s += " (bad link)";
    }
    dispose_vstringl_list(&list);
    return s;
}

// The MX lookup's own result for the same names, as "9 host host ...".
std::string lookup(const std::string &domain, const char *local) {
    char *hosts[32];
    char buffer[10240];
    int32_t code = 0;
    const char *const locals[] = {local};
    const int32_t n = wkt_getmxrr(domain.c_str(), hosts, 32, locals, 1, buffer, sizeof buffer, &code);
    std::string s = "9";
    for (int32_t i = 0; i < n; i++) s += std::string(" ") + hosts[i];
    return s;
}

const char kZone[] = R"($ORIGIN t.
$TTL 300
@ SOA ns.t. admin.t. 1 3600 600 86400 300
@ NS ns.t.
ns A 127.0.0.1
order MX 30 c.t.
order MX 10 a.t.
order MX 20 b.t.
order MX 20 b2.t.
order MX 40 d.t.
nodata A 127.0.0.2
)";

// Against nsd: the exchangers in the lookup's order, cut where the local
// channel's official name stands; a domain that does not exist (216), a
// zone the server refuses (136), no exchanger in verify mode (no list).
TEST(WktGetmx, AgainstANameServer) {
    VORL_REQUIRE_PEER(vorl::test::have_nsd(), "nsd and dig (Debian nsd, dnsutils)");
    vorl::test::TempDir dir;
    dir.write("t.zone", kZone);
    const std::string conf =
        dir.write("nsd.conf", vorl::test::nsd_server_config(dir) + "zone:\n  name: t\n  zonefile: t.zone\n");
    DnsReport r = vorl::test::with_nsd(dir, conf, "t", [](const DnsPut &put) {
        wkt_domain_mx(1);
        put("order", getmx("order.t"));
        put("order.lookup", lookup("order.t", ""));
        auto local = std::make_unique<mm_channel>();
        local->official_hostname = vorl::test::vs("B.t");
        mm_local_channel = local.get();
        put("cut", getmx("order.t"));
        mm_local_channel = nullptr;
        put("refused", getmx("elsewhere.example"));
        put("nxdomain", getmx("nosuch.t"));
        wkt_dns_verify_mx(1);
        put("v.nxdomain", getmx("nosuch.t"));
        put("v.nodata", getmx("nodata.t"));
        wkt_dns_verify_mx(0);
    });
    ASSERT_EQ(r.count("setup"), 0u) << r["setup"] << "\n" << vorl::test::read_file(dir.file("nsd.log"));
    EXPECT_EQ(r["order"], r["order.lookup"]);
    EXPECT_EQ(r["order"], "9 a.t b.t b2.t c.t d.t");
    EXPECT_EQ(r["cut"], "9 a.t");
    EXPECT_EQ(r["refused"], "136");
    EXPECT_EQ(r["nxdomain"], "9 nosuch.t");
    EXPECT_EQ(r["v.nxdomain"], "216");
    EXPECT_EQ(r["v.nodata"], "9");
}

// Through the resolver seam: an answer with the response code and no
// records, as the query came.
int answer_rcode = 0;
int rcode_sender(const unsigned char *query, int length, unsigned char *answer, int size) {
    return vorl::test::rcode_answer(query, length, answer, size, answer_rcode, answer_rcode == 3);
}

// The resolver's codes: 1 (no such domain, said with authority in verify
// mode) gives 216, 2 (try again) 136, 3 (no recovery) 201.
TEST(WktGetmx, ResolverCodes) {
    vorl::wkt::set_dns_sender(rcode_sender);
    struct Row {
        int rcode;
        int verify;
        const char *want;
    };
    const Row rows[] = {
        {3, 1, "216"}, {2, 0, "136"}, {6, 0, "136"}, {4, 0, "201"}, {5, 1, "201"}, {0, 1, "9"}, {0, 0, "9 d.t"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rcode);
        answer_rcode = row.rcode;
        wkt_dns_verify_mx(row.verify);
        EXPECT_EQ(getmx("d.t"), row.want);
    }
    wkt_dns_verify_mx(0);
    vorl::wkt::set_dns_sender(nullptr);
}

// A name longer than 251 characters is cut there before the lookup.
TEST(WktGetmx, ALongNameIsCut) {
    wkt_domain_mx(0);
    const std::string name = std::string(240, 'a') + ".example.t" + std::string(40, 'b');
    EXPECT_EQ(getmx(name), "9 " + name.substr(0, 251));
    wkt_domain_mx(1);
}

}  // namespace
