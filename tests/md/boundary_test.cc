// boundary_test.cc - MIME boundary markers and the boundary counter.

#include <gtest/gtest.h>

#include <string>

#include "md/md_oracle.h"
#include "vorl/md.h"
#include "vorl/util/encdec.h"

namespace {

using namespace mdtest;

// Starts a marker from init and finishes it with no text fed in between, so two calls with the
// same init can differ solely through what the md calls mix in themselves. A call also moves
// md_boundary_count one step, which the counter test relies on.
std::string marker_from(const std::string &init) {
    md_type md;
    vstring v = make_vstring(init), marker;
    md_boundary_startup(&md, &v);
    md_boundary_encode(&md, &marker);
    return text_of(marker);
}

TEST(BoundaryMarker, ShapeCharactersAndUniqueness) {
    md_init_lookaside_caches();
    std::string a = marker_from("same"), b = marker_from("same");
    EXPECT_NE(a, b);
    for (const std::string &m : {a, b, marker_from(""), marker_from(std::string(252, 'z'))}) {
        ASSERT_EQ(m.size(), 36u) << m;
        // The 13-character prefix and the closing parenthesis leave 22 of the 36 characters for
        // the part that varies.
        EXPECT_EQ(m.substr(0, 13), "Boundary_(ID_");
        EXPECT_EQ(m.back(), ')');
        for (unsigned char c : m) EXPECT_TRUE(bcharnospace[c]) << m;
    }
}

TEST(BoundaryMarker, CallerMayFeedMoreText) {
    md_type md;
    vstring v = make_vstring("x"), extra = make_vstring("more"), marker;
    md_boundary_startup(&md, &v);
    md_vstring(&md, &extra, TRUE);
    md_boundary_encode(&md, &marker);
    EXPECT_EQ(marker.length, 36);
}

TEST(BoundaryCounter, AdvancesAndWrapsAfterTheLastValue) {
    md_boundary_count = 41;
    marker_from("a");
    EXPECT_EQ(md_boundary_count, 42);
    md_boundary_count = 9999999;
    marker_from("a");
    EXPECT_EQ(md_boundary_count, 0);
    md_boundary_count = -7;  // a damaged counter starts again at 0
    marker_from("a");
    // The restart at 0 is followed by this call's own step, hence 1.
    EXPECT_EQ(md_boundary_count, 1);
}

}  // namespace
