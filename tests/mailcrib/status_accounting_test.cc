// status_accounting_test.cc - the store's status texts against a
// transcription of the table, and the default accounting routines: block-
// days against a model of the formula in real numbers, connect time.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

#include "vorl/mailcrib/mailcrib.h"

namespace {

// The table as written down for the store, code by code.
const std::map<int, std::string> kTexts = {
    {0, "Successful operation"},
    {2, "User request abort of format operation"},
    {4, "User authorization failure; invalid username or password"},
    {6, "Bad call argument specified"},
    {8, "Bad item code specified"},
    {10, "Bad length specified"},
    {12, "Bad message file"},
    {14, "Invalid message number specified"},
    {16, "Illegal value specified in command"},
    {18, "Value missing from command"},
    {20, "No command specified"},
    {22, "Username missing from command"},
    {24, "Command has too many elements; cannot process"},
    {26, "Command has an unknown element; cannot process"},
    {28, "Command has an unknown element; cannot process"},
    {30, "Message previously deleted"},
    {32, "Directory create error; cannot create file"},
    {34, "Directory not found"},
    {36, "Account disabled"},
    {38, "End of message file"},
    {40, "Errors occurred while processing command"},
    {42, "Error closing file"},
    {44, "Cannot delete file"},
    {46, "Cannot open file"},
    {48, "Illegal file specification"},
    {50, "Illegal user name specification"},
    {52, "Incomplete file specification"},
    {54, "Insufficient privileges for attempted operation"},
    {56, "Cannot obtain file lock information"},
    {58, "Cannot load site supplied routine"},
    {60, "Cannot obtain file lock"},
    {62, "Management privileges required"},
    {64, "Strings did not match"},
    {66, "Must be privileged to set the MANAGE flag"},
    {68, "No such user"},
    {70, "MAILCRIB not initialized"},
    {72, "Null user context"},
    {74, "Null message list"},
    {76, "Null user profile"},
    {78, "Error initializing VORL"},
    {80, "Password is locked and cannot be changed"},
    {82, "Username and password required for authorization"},
    {84, "Error reading from file"},
    {86, "Error seeking in file"},
    {88, "String too long"},
    {90, "User already exists"},
    {92, "Insufficient virtual memory"},
    {94, "Error writing to file"},
    {96, "No messages added"},
    {98, "Bad hexadecimal value encountered"},
    {100, "User's password is not stored in the mailcrib"},
    {102, "Unable to memory map the file"},
    {104, "Unable to rename the file"},
    {106, "Retrieved user database record has an incorrect length"},
    {108, "Error accessing the user database"},
    {110, "No matching entry in the user database"},
    {112, "Error opening the user database"},
    {114, "Error updating a record in the user database"},
    {116, "The user database does not exist; recreate it using the X-BUILD-USER-DB command, or create a new one "
          "using the X-ADD-DEFAULT command in the interactive VORL mailcrib utility"},
    {118, "Null group list"},
    {120, "User account is not a member of a management group which you are allowed to manage"},
    {122, "Duplicate database entry"},
    {124, "Unable to set password"},
    {126, "Unable to initialize the authentication library"},
    {128, "Path to the profile directory tree is too long"},
    {130, "Operation not allowed for the specified message store type"},
    {134, "Time out while waiting for a file lock"},
    {136, "No such user domain; invalid user domain specified"},
    {138, "No user domains defined"},
    {140, "Password mechanism too weak"},
    {142, "Password expired"},
    {144, "Password too short"},
    {146, "Password did not pass reasonableness checks."},
    {148, "Account has DISMAIL flag set."},
    {150, "Account is over quota."},
};

TEST(StoreStatus, EveryCodeHasTheTextOfTheTable) {
    // Even codes from 0 to 150 make 76 numbers, and 132 has no text, which leaves 75. The check
    // also catches a code entered twice, since a map built from a list keeps one entry for each
    // key.
    ASSERT_EQ(kTexts.size(), 75u);
    int texts = 0;
    // The range runs three codes past each end, so both limits of the known codes are crossed: -1
    // and 151 must already give the out-of-range text.
    for (int code = -3; code <= 153; ++code) {
        SCOPED_TRACE(code);
        const std::string text = MAILCRIB_error_to_text(code);
        if (code < 0 || code > 150) {
            EXPECT_EQ(text, "Unknown error");
        } else if (kTexts.count(code)) {
            EXPECT_EQ(text, kTexts.at(code));
            ++texts;
        } else {
            // A gap inside the range gives an empty string, not "Unknown error", so the two kinds
            // of unassigned code stay distinct.
            EXPECT_EQ(text, "");  // odd codes, and 132
        }
    }
    // Counting the rows met proves that the whole table was compared; a key mistyped outside 0 to
    // 150 would otherwise never be looked up.
    EXPECT_EQ(texts, 75);
    // The std::string on the right makes this a comparison of characters; two plain char pointers
    // would be compared by address.
    EXPECT_EQ(MAILCRIB_error_to_text(INT32_MIN), std::string("Unknown error"));
    // One text serves 26 and 28; the constants name the codes.
    EXPECT_STREQ(MAILCRIB_error_to_text(26), MAILCRIB_error_to_text(28));
    EXPECT_EQ(MAILCRIB_ERR_SITEROUTINE, 58);
    EXPECT_EQ(MAILCRIB_ERR_NOSUCHDOMAIN, 136);
    EXPECT_EQ(MAILCRIB_ERR_OVERQUOTA, 150);
}

// ---- accounting ----

struct BlockDays {
    // The result is in whole block-days and the remainder in byte-seconds, the part too small to
    // charge yet, which the next charge takes in.
    uint32_t result, remainder;
    bool operator==(const BlockDays &) const = default;
};
// Lets a failed comparison print as "2 r 0" instead of raw bytes.
std::ostream &operator<<(std::ostream &o, const BlockDays &b) { return o << b.result << " r " << b.remainder; }

BlockDays charge(uint32_t start, uint32_t end, uint32_t size, uint32_t remainder) {
    // The remainder goes in with the old carry and comes out with the new one through the same
    // field. The result starts at 12345, a value none of the worked cases expects, so a routine
    // that left it unwritten would show.
    BlockDays b{12345, remainder};
    MAILCRIB_compute_block_days(start, end, size, &b.result, &b.remainder);
    return b;
}

constexpr uint32_t kDay = 86400;
// One block of 1024 bytes kept for 86400 seconds, in byte-seconds: 1024 x 86400 = 88473600.
constexpr uint32_t kBlockDay = 88473600;

TEST(StoreAccounting, BlockDaysOfTheWorkedCases) {
    // The first row is 86400 x 2048 = 176947200 byte-seconds, exactly two block-days. Half a day
    // of 1024 bytes is 44236800, half a block-day, so it charges nothing and is carried; given
    // back as the carry in the third row, it completes one. In the last row the product is about
    // 1.8e19 byte-seconds, some 2e11 block-days, far more than 32 bits hold.
    const struct {
        const char *what;
        uint32_t start, end, size, remainder;
        BlockDays expected;
    } cases[] = {
        {"one day, 2048 bytes", 1000, 1000 + kDay, 2048, 0, {2, 0}},
        {"half a day, 1024 bytes", 0, kDay / 2, 1024, 0, {0, 44236800}},
        {"two halves make a block-day", 0, kDay / 2, 1024, 44236800, {1, 0}},
        {"whole days carried out of the remainder", 50, 50, 0, 3 * kBlockDay + 5, {3, 5}},
        {"a start after the end charges nothing", 2 * kDay, kDay, 4096, 7, {0, 7}},
        {"... but carries the remainder", 2 * kDay, kDay, 4096, kBlockDay + 1, {1, 1}},
        {"one byte for one second", 0, 1, 1, 0, {0, 1}},
        {"saturated", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, {0xFFFFFFFFu, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const BlockDays got = charge(c.start, c.end, c.size, c.remainder);
        // For the saturated row only the bound on the remainder is tested, so the 0 in that row is
        // never compared.
        if (c.expected.result == 0xFFFFFFFFu) {
            EXPECT_EQ(got.result, 0xFFFFFFFFu);
            EXPECT_LT(got.remainder, kBlockDay);
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// The formula in real numbers: total = days x blocks + remainder / block-
// day; result its whole part, the new remainder the rest in byte-seconds.
// Long doubles hold the cases sampled here to well under a byte-second.
BlockDays model(uint32_t start, uint32_t end, uint32_t size, uint32_t remainder) {
    // The comparison comes before the subtraction because the operands are unsigned: a start after
    // the end would wrap to a huge number of seconds. Zero days still leaves the carried remainder
    // in the total.
    const long double days = end > start ? (end - start) / 86400.0L : 0.0L;
    const long double blocks = size / 1024.0L;
    const long double total = days * blocks + remainder / 88473600.0L;
    const long double whole = std::floor(total);
    // Half a day of 1024 bytes without a carry gives total 0.5, whole 0 and rest 0.5 x 88473600 =
    // 44236800.
    const long double rest = (total - whole) * 88473600.0L;
    // The cap is applied before the cast, since converting a floating value that does not fit
    // uint32_t is undefined. The rest is rounded and not cut, because a true 7 may be held as
    // 6.999.
    return {whole >= 4294967295.0L ? 0xFFFFFFFFu : static_cast<uint32_t>(whole),
            static_cast<uint32_t>(std::llround(rest))};
}

TEST(StoreAccounting, BlockDaysFollowTheFormula) {
    // The fixed seed makes a failing case come back on the next run with the same standard
    // library.
    std::mt19937 rng(1101);
    std::uniform_int_distribution<uint32_t> seconds(0, 400 * kDay), bytes(0, 1u << 30),
        carried(0, kBlockDay - 1);
    for (int i = 0; i < 20000; ++i) {
        // The divisor and the shift spread the cases over short and long spans and over small and
        // large sizes. The end is at most 800 days, 69120000 seconds, so the sum cannot wrap and
        // never falls before the start. The largest charge, 400 days of 2^20 blocks, is about 419
        // million block-days, so saturation is not reached here and is left to the worked cases.
        const uint32_t start = seconds(rng), end = start + seconds(rng) / (i % 7 + 1), size = bytes(rng) >> (i % 20);
        const uint32_t remainder = carried(rng);
        const BlockDays got = charge(start, end, size, remainder);
        BlockDays want = model(start, end, size, remainder);
        // A total that is exactly 3 may be held as a hair less, which gives whole 2 and a rest
        // that rounds to 88473600; that is the same amount as 3 and 0.
        if (want.remainder == kBlockDay) want = {want.result + 1, 0};  // the model's rounding at the boundary
        // Stops at the first mismatch instead of reporting thousands, and prints the four
        // arguments needed to repeat it with charge().
        ASSERT_EQ(got, want) << start << " " << end << " " << size << " " << remainder;
        // A carry of a full block-day or more would mean that a unit was left uncharged.
        ASSERT_LT(got.remainder, kBlockDay);
    }
}

TEST(StoreAccounting, ConnectTimeIsTheWholeSecondsFromStartToEnd) {
    EXPECT_EQ(MAILCRIB_compute_connect(100, 160), 60u);
    EXPECT_EQ(MAILCRIB_compute_connect(100, 100), 0u);
    EXPECT_EQ(MAILCRIB_compute_connect(160, 100), 0u);  // a start after the end
    // The whole unsigned range has to come through; a difference held in a signed 32-bit number
    // would turn negative here.
    EXPECT_EQ(MAILCRIB_compute_connect(0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

}  // namespace
