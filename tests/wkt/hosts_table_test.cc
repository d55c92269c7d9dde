// hosts_table_test.cc - the hashed hosts table: records and their
// addresses, skipped lines, case, the index size, failed allocations and
// the per-thread merged entries under many threads.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <string>
#include <thread>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "wkt/hosts_table.h"

namespace {

using vorl::os::FixedPath;

// Points the table at a hosts file of the given text (none: no file) and
// drops the table built so far.
class HostsTable : public ::testing::Test {
  protected:
    void use(const char *text) {
        const std::string path = text ? dir_.write("hosts", text) : dir_.file("absent");
        vorl::os::set_fixed_path_for_test(FixedPath::hosts_file, path.c_str());
        qel_reset_htent_for_test();
    }
    void TearDown() override {
        qel_fail_htent_allocs_for_test(-1);
        qel_reset_htent_for_test();
        vorl::os::set_fixed_path_for_test(FixedPath::hosts_file, nullptr);
    }
    vorl::test::TempDir dir_;
};

std::string address_text(const char *bytes) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, bytes, text, sizeof text);
}

// The entry as "name alias...|address address..." (empty for null).
std::string shape(const hostent *h) {
    if (h == nullptr) return "";
    std::string s = h->h_name;
    for (char **a = h->h_aliases; *a; ++a) s += std::string(" ") + *a;
    s += "|";
    for (char **a = h->h_addr_list; *a; ++a) s += (a == h->h_addr_list ? "" : " ") + address_text(*a);
    return s;
}

hostent *by_address(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return wkt_gethtbyaddr(&a, 4, AF_INET);
}

TEST_F(HostsTable, FindsNamesAliasesAndAddressesAsTheFileHasThem) {
    use("# the site's hosts\n"
        "127.0.0.1\tlocalhost   loopback  # this machine\r\n"
        "\n"
        "   10.0.0.1 Mail.Example.ORG mail\n"
        "10.0.0.2 www.example.org www mail\n"
        "10.1 short\n"
        "::1 ip6-localhost\n"
        "10.0.0.9\n"
        "10.0.0.3 after-bare\n"
        "host-first 10.0.0.4\n"
        "10.0.0.5 www.example.org\n");
    ASSERT_EQ(qel_init_htent(), 0);
    struct Row {
        const char *name;
        const char *expected;
    };
    const Row rows[] = {
        {"localhost", "localhost loopback|127.0.0.1"},
        {"LOOPBACK", "localhost loopback|127.0.0.1"},
        {"mail.example.org", "Mail.Example.ORG mail|10.0.0.1"},
        // On two lines: the first line's entry with both addresses, in file
        // order.
        {"mail", "Mail.Example.ORG mail|10.0.0.1 10.0.0.2"},
        {"WWW.example.org", "www.example.org www mail|10.0.0.2 10.0.0.5"},
        {"www", "www.example.org www mail|10.0.0.2"},
        {"short", "short|10.1.0.0"},  // the address read as wkt_inet_addr reads it
        {"ip6-localhost", ""},
        {"after-bare", "after-bare|10.0.0.3"},
        {"host-first", ""},
        {"10.0.0.4", ""},
        {"absent", ""},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shape(wkt_gethtbyname(row.name)), row.expected);
    }
    EXPECT_EQ(wkt_gethtbyname(nullptr), nullptr);
    EXPECT_EQ(shape(by_address("10.0.0.2")), "www.example.org www mail|10.0.0.2");
    EXPECT_EQ(shape(by_address("10.1.0.0")), "short|10.1.0.0");
    EXPECT_EQ(by_address("10.0.0.9"), nullptr);
    EXPECT_EQ(by_address("10.0.0.4"), nullptr);
    in_addr a{};
    inet_pton(AF_INET, "10.0.0.2", &a);
    EXPECT_EQ(wkt_gethtbyaddr(&a, 4, AF_INET6), nullptr);
    EXPECT_EQ(wkt_gethtbyaddr(&a, 3, AF_INET), nullptr);
    EXPECT_EQ(wkt_gethtbyaddr(nullptr, 4, AF_INET), nullptr);
}

TEST_F(HostsTable, ANameOnOneLineIsTheTablesOwnEntry) {
    use("10.0.0.1 one\n10.0.0.2 two two-alias\n10.0.0.3 two\n");
    hostent *one = wkt_gethtbyname("one");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(wkt_gethtbyname("ONE"), one);
    EXPECT_EQ(by_address("10.0.0.1"), one);
    // The alias stands on one line: the table's entry of "two".
    EXPECT_EQ(wkt_gethtbyname("two-alias"), by_address("10.0.0.2"));
    hostent *two = wkt_gethtbyname("two");
    EXPECT_NE(two, by_address("10.0.0.2"));
    EXPECT_EQ(two->h_aliases, by_address("10.0.0.2")->h_aliases);
}

TEST_F(HostsTable, SkippedRecordsAreReportedUnlessTheyAreIPv6) {
    struct Row {
        const char *file;
        const char *message;  // standard error
        const char *found;    // "next"'s entry
    };
    const Row rows[] = {
        {"10.0.0.9\n10.0.0.3 next\n",
         "init_htent: error parsing IP address for host #1 in HOSTS, ignoring\n", "next|10.0.0.3"},
        {"# comment\n\n127.0.0.1 localhost\nname-first 10.0.0.1\n10.0.0.3 next\n",
         "init_htent: error parsing IP address for host #2 in HOSTS, ignoring\n", "next|10.0.0.3"},
        {"::1 localhost6\nfe80::1%eth0 link\n10.0.0.3 next\n", "", "next|10.0.0.3"},
        {"10.0.0.3 next", "", "next|10.0.0.3"},  // no line end at the file's end
        {"10.0.0.3 next\n1.2.3.4x odd\n",
         "init_htent: error parsing IP address for host #2 in HOSTS, ignoring\n", "next|10.0.0.3"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        use(row.file);
        const std::string path = vorl::os::fixed_path(FixedPath::hosts_file);
        std::string message = row.message;
        if (const size_t at = message.find("HOSTS"); at != std::string::npos) message.replace(at, 5, path);
        testing::internal::CaptureStderr();
        ASSERT_EQ(qel_init_htent(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        EXPECT_EQ(shape(wkt_gethtbyname("next")), row.found);
    }
}

TEST_F(HostsTable, AMissingFileGivesAnEmptyTable) {
    use(nullptr);
    ASSERT_EQ(qel_init_htent(), 0);
    EXPECT_EQ(wkt_gethtbyname("localhost"), nullptr);
    EXPECT_EQ(by_address("127.0.0.1"), nullptr);
    int used = 0, chains = -1, longest = -1;
    qel_htent_shape_for_test(&used, &chains, &longest);
    EXPECT_EQ(used, 257);
    EXPECT_EQ(chains, 0);
}

TEST_F(HostsTable, TheIndexSizeFollowsTheRecordCount) {
    for (const auto &[records, size] : {std::pair{1023, 257}, {1024, 2003}, {1500, 2003}, {10239, 2003},
                                        {10240, 7919}}) {
        SCOPED_TRACE(records);
        std::string text = "# a comment line is no record\n";
        for (int i = 0; i < records; ++i)
            text += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                    std::to_string(i % 256) + " host" + std::to_string(i) + ".example\n";
        use(text.c_str());
        ASSERT_EQ(qel_init_htent(), 0);
        int used = 0, chains = 0, longest = 0;
        qel_htent_shape_for_test(&used, &chains, &longest);
        EXPECT_EQ(used, size);
        EXPECT_EQ(shape(wkt_gethtbyname("HOST0.example")), "host0.example|10.0.0.0");
        const std::string last = "host" + std::to_string(records - 1) + ".example";
        EXPECT_NE(wkt_gethtbyname(last.c_str()), nullptr);
    }
}

TEST_F(HostsTable, RunningOutOfMemoryLeavesTheTableToBeBuiltAgain) {
    use("10.0.0.1 one\n10.0.0.2 one\n10.0.0.3 three\n");
    // Every allocation of the build fails in turn: each attempt fails
    // whole, and the next one starts afresh, until one has all it needs.
    long allowed = 0;
    for (;; ++allowed) {
        SCOPED_TRACE(allowed);
        ASSERT_LT(allowed, 100);
        qel_fail_htent_allocs_for_test(allowed);
        if (qel_init_htent() == 0) break;
        int used = -1, chains = 0, longest = 0;
        qel_htent_shape_for_test(&used, &chains, &longest);
        EXPECT_EQ(used, 0);
        EXPECT_EQ(wkt_gethtbyname("three"), nullptr);  // tries the build again, and fails
    }
    EXPECT_GE(allowed, 3);
    qel_fail_htent_allocs_for_test(-1);
    EXPECT_EQ(shape(wkt_gethtbyname("three")), "three|10.0.0.3");
    // A merged entry that cannot be made is null; the table's own entries
    // are still found.  (A new thread: one without a merged entry yet.)
    std::thread([] {
        qel_fail_htent_allocs_for_test(0);
        EXPECT_EQ(wkt_gethtbyname("one"), nullptr);
        EXPECT_EQ(shape(wkt_gethtbyname("three")), "three|10.0.0.3");
        qel_fail_htent_allocs_for_test(1);  // the block, not its address list
        EXPECT_EQ(wkt_gethtbyname("one"), nullptr);
        qel_fail_htent_allocs_for_test(-1);
        EXPECT_EQ(shape(wkt_gethtbyname("one")), "one|10.0.0.1 10.0.0.2");
    }).join();
}

// 16 threads look up names, addresses and names on several lines; each
// thread's merged entry holds its own last multi-line name until that
// thread's next one.
TEST_F(HostsTable, ThreadsKeepTheirOwnMergedEntries) {
    constexpr int kThreads = 16, kLookups = 10000, kMulti = 8;
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "10.1.0." + std::to_string(i) + " single" + std::to_string(i) + " alias" + std::to_string(i) + "\n";
    // multiN stands on N + 2 lines, 10.2.N.0, 10.2.N.1, ...
    for (int line = 0; line < kMulti + 2; ++line)
        for (int n = 0; n < kMulti; ++n)
            if (line < n + 2) text += "10.2." + std::to_string(n) + "." + std::to_string(line) + " multi" + std::to_string(n) + "\n";
    use(text.c_str());
    auto expected = [](int n) {
        std::string s = "multi" + std::to_string(n) + "|";
        for (int line = 0; line < n + 2; ++line)
            s += (line ? " 10.2." : "10.2.") + std::to_string(n) + "." + std::to_string(line);
        return s;
    };
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLookups; ++i) {
                const int n = (t + i) % kMulti;
                hostent *merged = wkt_gethtbyname(("multi" + std::to_string(n)).c_str());
                const int k = (t * 7 + i) % 200;
                const std::string single = "single" + std::to_string(k) + " alias" + std::to_string(k) + "|10.1.0." +
                                           std::to_string(k);
                if (shape(wkt_gethtbyname(("ALIAS" + std::to_string(k)).c_str())) != single) ++faults[t];
                const std::string address = "10.2." + std::to_string(n) + "." + std::to_string(i % (n + 2));
                if (shape(by_address(address.c_str())) != "multi" + std::to_string(n) + "|" + address) ++faults[t];
                if (shape(merged) != expected(n)) ++faults[t];
            }
        });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
