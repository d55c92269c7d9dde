// host_lookup_test.cc - host lookups that need no name server: the files
// source, numeric names through the dns source, the status rules between
// them, the DNS answer parser on hand-built answers, the sequential
// hosts-file reader and running out of memory.  The lookups against name
// servers are in host_lookup_dns_test.cc.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <string>
#include <thread>
#include <vector>

#include "support/host_files.h"

namespace {

using vorl::test::by_address;
using vorl::test::by_name;
using vorl::test::entry_text;
using vorl::test::HostFiles;

const char kHosts[] =
    "# the test's hosts\n"
    "127.0.0.1\tlocalhost\n"
    "10.0.0.1 one.t one ONE-ALIAS.t   # a comment\n"
    "10.0.0.2 two.t\n"
    "10.0.0.3 two.t second.t\n"
    "::1 ip6-localhost\n"
    "10.1 short.t\n"
    "10.0.0.5 1.2.3.4.5\n";

// Names of digits and dots are converted by the dns source without a
// query (nothing answers here); others found in files.
TEST(HostLookup, FilesAndNumericNames) {
    HostFiles files(kHosts, "hosts: files dns\n");
    struct Row {
        const char *name;
        const char *entry;
    };
    const Row rows[] = {
        {"one.t", "one.t one ONE-ALIAS.t = 10.0.0.1"},
        {"One-Alias.T", "one.t one ONE-ALIAS.t = 10.0.0.1"},
        {"two.t", "two.t = 10.0.0.2 10.0.0.3"},  // two lines, file order
        {"second.t", "two.t second.t = 10.0.0.3"},
        {"127.0.0.1", "127.0.0.1 = 127.0.0.1"},
        {"10.1.2.3", "10.1.2.3 = 10.1.2.3"},
        // One text, two readings: the hosts table reads "10.1" as 10.1.0.0,
        // the dns source (and the sequential reader) as 10.0.0.1.
        {"short.t", "short.t = 10.1.0.0"},
        {"10.1", "10.1 = 10.0.0.1"},
        // Five numbers do not convert, so the table's name answers.
        {"1.2.3.4.5", "1.2.3.4.5 = 10.0.0.5"},
    };
    for (const Row &row : rows) EXPECT_EQ(by_name(row.name), row.entry) << row.name;
    EXPECT_EQ(entry_text(qel__gethtbyname("short.t"), 0), "short.t = 10.0.0.1");
    EXPECT_EQ(by_address("10.0.0.3"), "two.t second.t = 10.0.0.3");
    unsigned char six[16] = {};
    int32_t code = -1;
    EXPECT_EQ(wkt_gethostbyaddr(six, sizeof six, AF_INET6, &code), nullptr);  // not in files; dns stops
    EXPECT_EQ(code, 1);
    EXPECT_EQ(wkt_gethostbyname(nullptr, &code), nullptr);
    EXPECT_EQ(code, 3);
}

// With the MX debug level above 1 the dns source switches the resolver's
// own debugging on; at 1 it does not.
TEST(HostLookup, MxDebugAboveOneSwitchesResolverDebuggingOn) {
    HostFiles files("", "hosts: dns\n");
    for (int level : {1, 2}) {
        wkt_debug_mx(level);
        res_init();
        EXPECT_EQ(by_name("10.0.0.1"), "10.0.0.1 = 10.0.0.1");
        EXPECT_EQ((_res.options & RES_DEBUG) != 0, level > 1) << level;
    }
    wkt_debug_mx(0);
}

// The rules between the sources, with names that need no query.
TEST(HostLookup, StatusRules) {
    HostFiles files(kHosts, "");
    struct Row {
        const char *order, *name, *entry;
    };
    const Row rows[] = {
        {"hosts: files\n", "one.t", "one.t one ONE-ALIAS.t = 10.0.0.1"},
        {"hosts: files\n", "10.1.2.3", "null 1"},
        {"hosts: files [SUCCESS=continue]\n", "one.t", "null 2"},   // found, thrown away
        {"hosts: files [SUCCESS=continue] dns\n", "127.0.0.1", "127.0.0.1 = 127.0.0.1"},
        {"hosts: files [NOTFOUND=return] dns\n", "10.1.2.3", "null 1"},
        {"hosts: files [UNAVAIL=return] dns\n", "10.1.2.3", "null 1"},  // stops after files in any case
        {"hosts: files [UNAVAIL=return] dns\n", "one.t", "one.t one ONE-ALIAS.t = 10.0.0.1"},
        {"hosts: dns files\n", "1.2.3.4.5", "1.2.3.4.5 = 10.0.0.5"},
        {"hosts: dns [NOTFOUND=return] files\n", "1.2.3.4.5", "null 1"},
        {"hosts: dns [SUCCESS=continue] files\n", "10.1.2.3", "null 1"},
        {"hosts: nis nisplus files\n", "one.t", "one.t one ONE-ALIAS.t = 10.0.0.1"},
        {"hosts:\n", "one.t", "null 2"},
    };
    for (const Row &row : rows) {
        files.rewrite(kHosts, row.order);
        EXPECT_EQ(by_name(row.name), row.entry) << row.order << row.name;
    }
}

// Each thread's entry is its own until that thread's next lookup.
TEST(HostLookup, EntriesAreThePerThreadStorage) {
    HostFiles files(kHosts, "hosts: dns\n");
    const hostent *mine = qel_gethostbyname("10.0.0.7");
    std::string other;
    std::thread t([&] {
        const hostent *h = qel_gethostbyname("10.0.0.8");
        other = entry_text(h, 0);
        if (h == mine) other = "shared";
    });
    t.join();
    EXPECT_EQ(other, "10.0.0.8 = 10.0.0.8");
    EXPECT_EQ(entry_text(mine, 0), "10.0.0.7 = 10.0.0.7");
}

// Storage that cannot be made fails the lookup with code 3, in a thread
// that has none yet; so does a hosts table that cannot be built.
TEST(HostLookup, MemoryExhaustionFailsWithCode3) {
    HostFiles files(kHosts, "hosts: files\n");
    vorl::wkt::fail_state_allocation_for_test(true);
    std::string fresh;
    std::thread t([&] { fresh = by_name("one.t"); });
    t.join();
    vorl::wkt::fail_state_allocation_for_test(false);
    EXPECT_EQ(fresh, "null 3");
    qel_fail_htent_allocs_for_test(0);
    EXPECT_EQ(by_name("one.t"), "null 3");
    files.rewrite(kHosts, "hosts: files dns\n");
    EXPECT_EQ(by_name("10.0.0.9"), "10.0.0.9 = 10.0.0.9");  // unavailable files, then dns
    qel_fail_htent_allocs_for_test(-1);
    EXPECT_EQ(by_name("one.t"), "one.t one ONE-ALIAS.t = 10.0.0.1");
}

// ---- the answer parser ----

// A DNS message built by hand: header, questions, records.
class Message {
  public:
    explicit Message(int flags = 0x8180) { put16(0x1234), put16(flags), put16(0), put16(0), put16(0), put16(0); }
    Message &question(const std::string &name, int type) {
        bump(4);
        this->name(name);
        put16(type), put16(ns_c_in);
        return *this;
    }
    // A record whose owner is name (or, when empty, a pointer to offset
    // pointer) with rdata as given.
    Message &record(const std::string &owner, int type, int klass, const std::string &rdata, int pointer = 12) {
        bump(6);
        if (owner.empty())
            put16(0xc000 | pointer);
        else
            name(owner);
        put16(type), put16(klass), put16(0), put16(300), put16(static_cast<int>(rdata.size()));
        bytes += rdata;
        return *this;
    }
    static std::string wire_name(const std::string &dotted) {
        std::string w;
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            w += static_cast<char>(dot - start);
            w += dotted.substr(start, dot - start);
            start = dot + 1;
        }
        return w + '\0';
    }
    std::string bytes;

  private:
    void put16(int v) {
        bytes += static_cast<char>(v >> 8);
        bytes += static_cast<char>(v);
    }
    void name(const std::string &dotted) { bytes += wire_name(dotted); }
    void bump(size_t at) {
        const int n = ((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1])) + 1;
        bytes[at] = static_cast<char>(n >> 8);
        bytes[at + 1] = static_cast<char>(n);
    }
};

std::string a4(int a, int b, int c, int d) { return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)}; }

std::string parse(const std::string &m, bool reverse = false) {
    const hostent *h = vorl::wkt::getanswer(reinterpret_cast<const unsigned char *>(m.data()),
                                            static_cast<int>(m.size()), reverse);
    return entry_text(h, qel_get_h_errno());
}

TEST(HostAnswer, ForwardAnswers) {
    std::string forty;
    {
        Message m;
        m.question("many.t", ns_t_a);
        for (int i = 1; i <= 40; i++) m.record("", ns_t_a, ns_c_in, a4(10, 0, 0, i));
        forty = m.bytes;
    }
    std::string want_forty = "many.t =";
    for (int i = 1; i <= 34; i++) want_forty += " 10.0.0." + std::to_string(i);
    std::string aliases_m;
    {
        Message m;
        m.question("a0.t", ns_t_a);
        for (int i = 0; i < 40; i++)
            m.record("a" + std::to_string(i) + ".t", ns_t_cname, ns_c_in, Message::wire_name("a" + std::to_string(i + 1) + ".t"));
        m.record("a40.t", ns_t_a, ns_c_in, a4(10, 9, 9, 9));
        aliases_m = m.bytes;
    }
    std::string want_aliases = "a40.t";
    for (int i = 0; i < 34; i++) want_aliases += " a" + std::to_string(i) + ".t";
    want_aliases += " = 10.9.9.9";
    struct Row {
        const char *what;
        std::string message, entry;
    };
    const Row rows[] = {
        {"one A", Message().question("h.t", ns_t_a).record("", ns_t_a, ns_c_in, a4(192, 0, 2, 1)).bytes,
         "h.t = 192.0.2.1"},
        {"a chain", Message().question("w.t", ns_t_a)
                        .record("w.t", ns_t_cname, ns_c_in, Message::wire_name("x.t"))
                        .record("x.t", ns_t_a, ns_c_in, a4(192, 0, 2, 2))
                        .record("x.t", ns_t_a, ns_c_in, a4(192, 0, 2, 3)).bytes,
         "x.t w.t = 192.0.2.2 192.0.2.3"},
        {"40 A records", forty, want_forty},
        {"41 CNAMEs", aliases_m, want_aliases},
        // A class IN record of 16 bytes never makes an AF_INET address.
        {"an A of 16 bytes", Message().question("h.t", ns_t_a)
                                 .record("", ns_t_a, ns_c_in, std::string(16, '\x01'))
                                 .record("", ns_t_a, ns_c_in, a4(192, 0, 2, 4)).bytes,
         "h.t = 192.0.2.4"},
        {"only an A of 16 bytes", Message().question("h.t", ns_t_a).record("", ns_t_a, ns_c_in, std::string(16, '\x01')).bytes,
         "null 2"},
        // Other classes: the first A sets class and length, others skipped.
        {"class CH", Message().question("h.t", ns_t_a)
                         .record("", ns_t_a, ns_c_chaos, std::string(6, '\x02'))
                         .record("", ns_t_a, ns_c_in, a4(192, 0, 2, 5)).bytes,
         "h.t = len6"},
        {"other types", Message().question("h.t", ns_t_a)
                            .record("", ns_t_mx, ns_c_in, std::string("\0\x0a", 2) + Message::wire_name("mx.t"))
                            .record("", ns_t_a, ns_c_in, a4(192, 0, 2, 6)).bytes,
         "h.t = 192.0.2.6"},
        {"a CNAME loop", Message().question("l1.t", ns_t_a)
                             .record("l1.t", ns_t_cname, ns_c_in, Message::wire_name("l2.t"))
                             .record("l2.t", ns_t_cname, ns_c_in, Message::wire_name("l1.t")).bytes,
         "null 2"},
        {"a pointer past the end", Message().question("h.t", ns_t_a).record("", ns_t_a, ns_c_in, a4(1, 2, 3, 4), 4000).bytes,
         "null 2"},
        {"a pointer to itself", Message().question("h.t", ns_t_a).record("", ns_t_a, ns_c_in, a4(1, 2, 3, 4), 21).bytes,
         "null 2"},
        {"a record cut short", Message().question("h.t", ns_t_a).record("", ns_t_a, ns_c_in, a4(1, 2, 3, 4)).bytes.substr(0, 36),
         "null 2"},
        {"a header only", Message().bytes.substr(0, 8), "null 2"},
    };
    for (const Row &row : rows) EXPECT_EQ(parse(row.message), row.entry) << row.what;
}

TEST(HostAnswer, ReverseAnswers) {
    const std::string q = "4.2.0.192.in-addr.arpa";
    struct Row {
        const char *what;
        std::string message, entry;
    };
    const Row rows[] = {
        {"a PTR", Message().question(q, ns_t_ptr).record("", ns_t_ptr, ns_c_in, Message::wire_name("h.t")).bytes,
         "h.t ="},
        {"through a CNAME", Message().question(q, ns_t_ptr)
                                .record("", ns_t_cname, ns_c_in, Message::wire_name("4.0/25.2.0.192.in-addr.arpa"))
                                .record("4.0/25.2.0.192.in-addr.arpa", ns_t_ptr, ns_c_in, Message::wire_name("h.t")).bytes,
         "h.t " + q + " ="},
        {"no PTR", Message().question(q, ns_t_ptr).record("", ns_t_a, ns_c_in, a4(1, 2, 3, 4)).bytes, "null 2"},
        {"no question, authoritative", Message(0x8580).bytes, "null 1"},
        {"no question", Message(0x8180).bytes, "null 2"},
    };
    for (const Row &row : rows) EXPECT_EQ(parse(row.message, true), row.entry) << row.what;
}

// ---- the sequential reader ----

TEST(HostsFile, SequentialReading) {
    HostFiles files(kHosts + std::string("10.0.0.6 ") + std::string(9000, 'x') + "\n10.0.0.4 nul.t" +
                        std::string(1, '\0') + "junk\n10.0.0.7 after.t\n10.0.0.8 last.t",
                    "");
    std::vector<std::string> seen;
    qel__sethtent(1);
    for (const hostent *h; (h = qel__gethtent()) != nullptr;) seen.push_back(entry_text(h, 0));
    const std::vector<std::string> want = {"localhost = 127.0.0.1", "one.t one ONE-ALIAS.t = 10.0.0.1",
                                           "two.t = 10.0.0.2", "two.t second.t = 10.0.0.3",
                                           "short.t = 10.0.0.1", "1.2.3.4.5 = 10.0.0.5", "nul.t = 10.0.0.4",
                                           "after.t = 10.0.0.7"};
    // No ::1, no overlong line, no line without its end; a NUL ends its line.
    EXPECT_EQ(seen, want);
    EXPECT_EQ(entry_text(qel__gethtbyname("SECOND.t"), 0), "two.t second.t = 10.0.0.3");
    EXPECT_EQ(entry_text(qel__gethtent(), 0), "short.t = 10.0.0.1");  // the stream stayed open
    qel__sethtent(0);
    const in_addr a{inet_addr("10.0.0.2")};
    EXPECT_EQ(entry_text(qel__gethtbyaddr(&a, 4, AF_INET), 0), "two.t = 10.0.0.2");
    EXPECT_EQ(qel__gethtbyaddr(&a, 4, AF_INET6), nullptr);
    EXPECT_EQ(qel__gethtbyname("nosuch.t"), nullptr);
    EXPECT_EQ(entry_text(qel__gethtent(), 0), "localhost = 127.0.0.1");  // closed, opened anew
    qel__endhtent();
}

TEST(HostsFile, ThirtyFourAliasesAndAMissingFile) {
    std::string line = "10.0.0.1 main.t";
    std::string want = "main.t";
    for (int i = 0; i < 40; i++) {
        line += " a" + std::to_string(i);
        if (i < 34) want += " a" + std::to_string(i);
    }
    HostFiles files(line + "\n", "");
    EXPECT_EQ(entry_text(qel__gethtbyname("a33"), 0), want + " = 10.0.0.1");
    EXPECT_EQ(qel__gethtbyname("a34"), nullptr);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::hosts_file, files.dir().file("none").c_str());
    EXPECT_EQ(qel__gethtbyname("main.t"), nullptr);
    EXPECT_EQ(qel__gethtent(), nullptr);
}

}  // namespace
