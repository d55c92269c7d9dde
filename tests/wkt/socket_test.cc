// socket_test.cc - the socket layer's contexts, waits, reads and writes
// over socketpairs and loopback peers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "vorl/wkt_socket.h"

namespace {

TEST(SocketContext, EveryDescriptorHasAStableEntryInTheResetState) {
    EXPECT_EQ(wkt_context(-1), nullptr);
    for (int sd : {0, 1023, 1024, 1500, 70000, 0x7fffffff}) {
        WKT_CONTEXT *c = wkt_context(sd);
        ASSERT_NE(c, nullptr) << sd;
        EXPECT_EQ(c->disp_conn, -1) << sd;
        EXPECT_EQ(c->timeout, 0u);
        EXPECT_EQ(c->use_tls, 0);
        EXPECT_EQ(c->ssl, nullptr);
        EXPECT_EQ(c->tls_peeklen, 0);
        c->timeout = static_cast<uint32_t>(sd);
        EXPECT_EQ(wkt_context(sd), c);
    }
    EXPECT_NE(wkt_context(1023), wkt_context(1024));
    EXPECT_EQ(wkt_context(1500)->timeout, 1500u);
}

}  // namespace
