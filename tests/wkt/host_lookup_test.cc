// host_lookup_test.cc - host lookups before the name service: names that
// spell an IPv4 address in digits and dots, and every other name.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <string>

#include "vorl/wkt.h"

namespace {

TEST(WktHostLookup, NamesOfDigitsAndDotsAreTheirAddress) {
    struct Row {
        const char *name;
        const char *address; // null: no entry
        int32_t error;
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1", 0},
        {"10.1", "10.0.0.1", 0},           // as inet_aton reads it
        {"999.1.1.1", nullptr, 1},         // digits and dots, but no address
        {"1.2.3.", nullptr, 3},            // a trailing dot makes it a name
        {".1.2.3", nullptr, 3},
        {"host.example", nullptr, 3},
        {"", nullptr, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int32_t error = -1;
        const hostent *h = wkt_gethostbyname(row.name, &error);
        EXPECT_EQ(error, row.error);
        if (!row.address) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(std::string(h->h_name), row.name);
        EXPECT_EQ(h->h_aliases[0], nullptr);
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_EQ(h->h_length, 4);
        char text[INET_ADDRSTRLEN];
        EXPECT_EQ(std::string(inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text)), row.address);
        EXPECT_EQ(h->h_addr_list[1], nullptr);
    }
    int32_t error = -1;
    EXPECT_EQ(wkt_gethostbyname(nullptr, &error), nullptr);
    EXPECT_EQ(error, 3);
}

}  // namespace
