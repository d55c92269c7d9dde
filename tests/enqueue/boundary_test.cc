// boundary_test.cc - the boundary marker of a submission: its form, and
// no two alike for the same message.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "enqueue/wtend_internal.h"
#include "support/testkit.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

TEST(BoundaryMarker, FormAndUnpredictable) {
    vorl::test::Installation inst;
    inst.lay_site_a();
    ASSERT_TRUE(vorl::test::start_configuration());
    mm_context *c = nullptr;
    ASSERT_EQ(mmc_sbinit(&c), RP_OK);
    vstring ret = vs("sender@site-a.example"), envid{};
    const std::string source = "l" + std::string(31, ' ');
    ASSERT_EQ(mmc_winit(c, source.c_str(), &ret, &envid), RP_OK);
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        wtend_state st{};
        st.context = c;
        vorl::enqueue::make_boundary_marker(&st);
        const std::string marker = str(st.boundary_marker_raw);
        ASSERT_EQ(marker.size(), 13u + 22u + 1u) << marker;
        EXPECT_EQ(marker.substr(0, 13), "Boundary_(ID_");
        EXPECT_EQ(marker.back(), ')');
        seen.insert(marker);
    }
    // The same message, sizes and header each time: every marker differs.
    EXPECT_EQ(seen.size(), 20u);
    mmc_sbend(&c);
}

}  // namespace
