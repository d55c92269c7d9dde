// mechlist_test.cc - mechanism lists applied to a connection's descriptors:
// which descriptors an item names, the flags and strengths they get, the
// order they end in, the built-in EXTERNAL left alone, the transition
// lists' start behind the enabled run, and malformed lists refused after
// the items before the fault were applied.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"

using sasl_core_test::BareSide;
using sasl_core_test::render;

namespace {

// One row of the table. Each row gets its own connection, so the order of rows does not matter and
// a new case can go anywhere. The name in what appears in failure messages through SCOPED_TRACE.
struct ListCase {
    const char *what;
    // A descriptor reads SOURCE/MECH, then +flags and @strength where these are not zero. A/X+1@7
    // is mechanism X of source A with flags 1 and strength 7.
    std::vector<std::string> descs; // as render() writes them
    const char *list;
    // Bits added to the flags a named descriptor already has: 2 applied to D/PLAIN+1 gives +3, 8
    // applied to A/X+1 gives +9. With 0 only strengths change and nothing moves.
    unsigned flags;
    int result;
    // Compared for refused lists too, since the items before the fault keep their effect. The
    // order counts as much as flags and strengths.
    const char *after; // render() of the descriptors afterwards
};

const std::vector<std::string> kThree = {"SYSTEM/PLAIN", "PASSDB/DIGEST-MD5", "PASSDB/CRAM-MD5"};
// EXTERNAL stands first because only a leading BUILT-IN/EXTERNAL is exempt from lists; the row
// with it in second place shows it being enabled like the others.
const std::vector<std::string> kMixed = {"BUILT-IN/EXTERNAL", "DROVENEX/PLAIN", "DROVENEX/CRAM-MD5",
                                         "PASSDB/PLAIN",      "PASSDB/CRAM-MD5", "SYSTEM/PLAIN"};

const ListCase kCases[] = {
    {"example", kThree, "PASSDB/CRAM-MD5:128, SYSTEM/*", 1, SASL_OK,
     "PASSDB/CRAM-MD5+1@128 SYSTEM/PLAIN+1 PASSDB/DIGEST-MD5"},
    {"star enables all in place", kThree, "*", 1, SASL_OK,
     "SYSTEM/PLAIN+1 PASSDB/DIGEST-MD5+1 PASSDB/CRAM-MD5+1"},
    {"star with colon strength", kThree, "*:56", 0, SASL_OK,
     "SYSTEM/PLAIN@56 PASSDB/DIGEST-MD5@56 PASSDB/CRAM-MD5@56"},
    {"star with slash strength", kThree, "*/40", 1, SASL_OK,
     "SYSTEM/PLAIN+1@40 PASSDB/DIGEST-MD5+1@40 PASSDB/CRAM-MD5+1@40"},
    {"source mech slash strength", kThree, "passdb/cram-md5/64", 1, SASL_OK,
     "PASSDB/CRAM-MD5+1@64 PASSDB/DIGEST-MD5 SYSTEM/PLAIN"},
    {"mech slash strength", kThree, "CRAM-MD5/112", 1, SASL_OK,
     "PASSDB/CRAM-MD5+1@112 PASSDB/DIGEST-MD5 SYSTEM/PLAIN"},
    {"source star slash strength", kThree, "PASSDB/*/80", 0, SASL_OK,
     "SYSTEM/PLAIN PASSDB/DIGEST-MD5@80 PASSDB/CRAM-MD5@80"},
    {"flag 0 only sets strengths", kThree, "SYSTEM/*:128 PASSDB/CRAM-MD5", 0, SASL_OK,
     "SYSTEM/PLAIN@128 PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"strength 0 keeps the strength", {"A/X@7", "B/Y"}, "A/X:0", 1, SASL_OK, "A/X+1@7 B/Y"},
    {"mech of every source in list order", kMixed, "CRAM-MD5,\tPLAIN", 1, SASL_OK,
     "BUILT-IN/EXTERNAL DROVENEX/CRAM-MD5+1 PASSDB/CRAM-MD5+1 PASSDB/PLAIN+1 DROVENEX/PLAIN+1 "
     "SYSTEM/PLAIN+1"},
    {"default enable list", kMixed, "DROVENEX/*,PASSDB/*,SYSTEM/*", 1, SASL_OK,
     "BUILT-IN/EXTERNAL DROVENEX/PLAIN+1 DROVENEX/CRAM-MD5+1 PASSDB/PLAIN+1 PASSDB/CRAM-MD5+1 "
     "SYSTEM/PLAIN+1"},
    {"names compare whole", kMixed, "PLAI PASS/* DROVENEX/CRAM", 1, SASL_OK,
     "BUILT-IN/EXTERNAL DROVENEX/PLAIN DROVENEX/CRAM-MD5 PASSDB/PLAIN PASSDB/CRAM-MD5 SYSTEM/PLAIN"},
    {"external never enabled", kMixed, "EXTERNAL BUILT-IN/* *", 1, SASL_OK,
     "BUILT-IN/EXTERNAL DROVENEX/PLAIN+1 DROVENEX/CRAM-MD5+1 PASSDB/PLAIN+1 PASSDB/CRAM-MD5+1 "
     "SYSTEM/PLAIN+1"},
    {"external never moved", kMixed, "SYSTEM/PLAIN", 1, SASL_OK,
     "BUILT-IN/EXTERNAL SYSTEM/PLAIN+1 DROVENEX/CRAM-MD5 PASSDB/PLAIN PASSDB/CRAM-MD5 DROVENEX/PLAIN"},
    {"external never marked", {"BUILT-IN/EXTERNAL+1", "SYSTEM/PLAIN"}, "*", 16, SASL_OK,
     "BUILT-IN/EXTERNAL+1 SYSTEM/PLAIN+16"},
    {"external only special first", {"SYSTEM/PLAIN", "BUILT-IN/EXTERNAL"}, "*", 1, SASL_OK,
     "SYSTEM/PLAIN+1 BUILT-IN/EXTERNAL+1"},
    {"flag 2 behind enabled run", {"A/PLAIN+1", "B/PLAIN+1", "C/PLAIN", "D/PLAIN+1", "E/PLAIN"}, "PLAIN", 2,
     SASL_OK, "A/PLAIN+1 B/PLAIN+1 C/PLAIN+2 D/PLAIN+3 E/PLAIN+2"},
    {"flag 2 moves behind the run", {"A/PLAIN+1", "B/LOGIN", "C/PLAIN"}, "C/*", 2, SASL_OK,
     "A/PLAIN+1 C/PLAIN+2 B/LOGIN"},
    {"flag 2 with enabled external", {"BUILT-IN/EXTERNAL+1", "A/PLAIN+1", "B/PLAIN"}, "*", 2, SASL_OK,
     "BUILT-IN/EXTERNAL+1 A/PLAIN+1 B/PLAIN+2"},
    {"flag 2 with disabled external", {"BUILT-IN/EXTERNAL", "A/PLAIN+1", "B/PLAIN"}, "*", 2, SASL_OK,
     "BUILT-IN/EXTERNAL A/PLAIN+1 B/PLAIN+2"},
    {"flag 4 marks in place", kThree, "PASSDB/*", 4, SASL_OK,
     "SYSTEM/PLAIN PASSDB/DIGEST-MD5+4 PASSDB/CRAM-MD5+4"},
    {"flags add to earlier ones", {"A/X+1", "B/Y"}, "A/X", 8, SASL_OK, "A/X+9 B/Y"},
    {"empty list", kThree, "", 1, SASL_OK, "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"trailing separators", kThree, "SYSTEM/PLAIN , \r\n", 1, SASL_OK,
     "SYSTEM/PLAIN+1 PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"empty source", kThree, "/PLAIN", 1, SASL_BADPARAM, "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"empty mech", kThree, "SYSTEM/", 1, SASL_BADPARAM, "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"leading blank", kThree, " SYSTEM/PLAIN", 1, SASL_BADPARAM,
     "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"leading comma", kThree, ",SYSTEM/PLAIN", 1, SASL_BADPARAM,
     "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"stray character ends the item", kThree, "PASSDB/CRAM-MD5 SYSTEM/PLAIN; *", 1, SASL_BADPARAM,
     "PASSDB/CRAM-MD5+1 PASSDB/DIGEST-MD5 SYSTEM/PLAIN"},
    {"earlier items stay applied", kThree, "SYSTEM/*:128, /X, PASSDB/*", 0, SASL_BADPARAM,
     "SYSTEM/PLAIN@128 PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"strength without digits", kThree, "PLAIN:", 1, SASL_BADPARAM,
     "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"strength not decimal", kThree, "PLAIN:x1", 1, SASL_BADPARAM,
     "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"strength too large", kThree, "PLAIN:99999999999", 1, SASL_BADPARAM,
     "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"star then name", kThree, "*PLAIN", 1, SASL_BADPARAM, "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
    {"star as source", kThree, "*/PLAIN", 1, SASL_BADPARAM, "SYSTEM/PLAIN PASSDB/DIGEST-MD5 PASSDB/CRAM-MD5"},
};

TEST(SaslMechList, ListsApplyAsTheTableSays) {
    for (const ListCase &tc : kCases) {
        SCOPED_TRACE(tc.what);
        BareSide side(static_cast<int>(tc.descs.size()) + 1);
        sasl_conn_t *c = side.conn();
        ASSERT_NE(c, nullptr);
        side.describe(c, tc.descs);
        // An item counts only once its end has been accepted: in "PASSDB/CRAM-MD5 SYSTEM/PLAIN; *"
        // the semicolon spoils SYSTEM/PLAIN itself, so only CRAM-MD5 is enabled. EXPECT lets the
        // remaining rows run after a mismatch.
        EXPECT_EQ(sasl_mech_apply(c, tc.list, tc.flags), tc.result);
        EXPECT_EQ(render(c), tc.after);
    }
}

// Lists applied one after the other build on each other, as the server's
// ENABLE, RESTRICT and transition lists do.
TEST(SaslMechList, SuccessiveListsBuildOnEachOther) {
    BareSide side(6);
    sasl_conn_t *c = side.conn();
    side.describe(c, {"BUILT-IN/EXTERNAL", "DROVENEX/PLAIN", "PASSDB/PLAIN", "PASSDB/CRAM-MD5", "SYSTEM/PLAIN"});
    // SYSTEM/PLAIN swaps with DROVENEX/PLAIN at index 1, right behind EXTERNAL, which sends
    // DROVENEX/PLAIN to the end. The two PASSDB descriptors already stand at the next positions
    // and are enabled there.
    ASSERT_EQ(sasl_mech_apply(c, "SYSTEM/* PASSDB/*", 1), SASL_OK);
    ASSERT_EQ(sasl_mech_apply(c, "PASSDB/CRAM-MD5:128", 0), SASL_OK);
    // The enabled run now covers indexes 1 to 3, so the first position for flag 2 is 4, where
    // DROVENEX/PLAIN already is.
    ASSERT_EQ(sasl_mech_apply(c, "DROVENEX/*", 2), SASL_OK);
    // Adds 4 to the 1 from the first list, hence the +5 below, without moving the descriptor.
    ASSERT_EQ(sasl_mech_apply(c, "PASSDB/PLAIN", 4), SASL_OK);
    EXPECT_EQ(render(c), "BUILT-IN/EXTERNAL SYSTEM/PLAIN+1 PASSDB/PLAIN+5 PASSDB/CRAM-MD5+1@128 DROVENEX/PLAIN+2");
}

// With nothing to match, the list is still parsed: a well-formed one succeeds and "/x" is refused
// for its empty source. Flag 2 is tried as well because it first looks for an enabled run, which
// here has no descriptor to start from. A null list is an error, unlike the empty string in the
// table.
TEST(SaslMechList, ConnectionWithoutDescriptors) {
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    EXPECT_EQ(sasl_mech_apply(c, "*", 1), SASL_OK);
    EXPECT_EQ(sasl_mech_apply(c, "*", 2), SASL_OK);
    EXPECT_EQ(sasl_mech_apply(c, "/x", 1), SASL_BADPARAM);
    EXPECT_EQ(sasl_mech_apply(c, nullptr, 1), SASL_BADPARAM);
    EXPECT_EQ(render(c), "");
}

} // namespace
