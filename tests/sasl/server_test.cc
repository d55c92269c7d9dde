// server_test.cc - the SASL server framework: registration, connections,
// mechanism lists and the walk over password sources.
#include <gtest/gtest.h>

#include "sasl/test_sources.h"

using namespace sasl_test;

// The kit's client answers against the published examples.
TEST(SaslServerKit, ClientAnswersMatchThePublishedExamples) {
    EXPECT_EQ(cram_response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "tim b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(apop_response("mrose", "tanstaaf", "<1896.697170952@dbc.mtview.ca.us>"),
              "mrose c4c9334bac560ecc979e58001b3e22fb");
    EXPECT_EQ(plain_message("", "u", "p"), std::string("\0u\0p", 4));
}
