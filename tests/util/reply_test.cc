// Reply values: the success test, the texts appended by catvorlmessage and
// the status codes given by rpvaluetoerror.
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace {

// Each row holds a reply value and a status code twice, as a number and as the header's constant,
// so a changed constant shows up as a mismatch instead of quietly changing the expectation too.
struct Row {
    int32_t value;
    int32_t constant;
    const char *text;
    int32_t named_code;
    int64_t code;
};

// Value, name, text, status code and its number, for every reply value in use.
const Row kRows[] = {
    {8, RP_DONE, "Done", VORL__DONE, 178029027},
    {9, RP_OK, "OK", VORL__OK, 178028571},
    {11, RP_OKDLY, "OK but delayed", VORL__OK, 178028571},
    {32, RP_MOK, "Message OK", VORL__OK, 178028571},
    {96, RP_AOK, "Address OK", VORL__OK, 178028571},
    {97, RP_HOK, "Host processing OK", VORL__OK, 178028571},
    {112, RP_DEFAULT, "Value defaulted", VORL__DEFAULT, 178030145},
    {113, RP_CONCAT, "Value concatenated", VORL__CONCAT, 178030153},
    {136, RP_AGN, "Try again later", VORL__AGN, 178028698},
    {137, RP_TIME, "Timeout", VORL__TIME, 178028826},
    {138, RP_NOOP, "No operation performed", VORL__NOOP, 178028706},
    {139, RP_EOF, "End of file", VORL__EOF, 178028802},
    {140, RP_INCOMPLETE, "Operation incomplete", VORL__INCOMPLETE, 178030106},
    {144, RP_NET, "Network error", VORL__NET, 178029050},
    {145, RP_BHST, "Foreign host error", VORL__BHST, 178029058},
    {146, RP_DHST, "Dead (unresponsive) host", VORL__DHST, 178029066},
    {148, RP_NIO, "Temporary network I/O problem", VORL__NIO, 178029074},
    {149, RP_NS, "Temporary nameserver problem", VORL__NS, 178029082},
    {152, RP_CONFLICT, "Conflicting values", VORL__CONFLICT, 178029962},
    {153, RP_IVQUAL, "Invalid qualifier", VORL__IVQUAL, 178029970},
    {154, RP_IVKEYW, "Invalid keyword", VORL__IVKEYW, 178029978},
    {155, RP_IVQLOC, "Invalid qualifier location", VORL__IVQLOC, 178029986},
    {156, RP_IVVALU, "Invalid value", VORL__IVVALU, 178029994},
    {157, RP_MAXPARM, "Too many parameters", VORL__MAXPARM, 178030002},
    {168, RP_FIO, "File I/O error", VORL__FIO, 178029090},
    {169, RP_FCRT, "File create error", VORL__FCRT, 178028786},
    {170, RP_FOPN, "File open error", VORL__FOPN, 178028794},
    {176, RP_LIO, "Local I/O error", VORL__LIO, 178029098},
    {177, RP_LOCK, "Resource currently locked", VORL__LOCK, 178029106},
    {178, RP_ABSENT, "Value is absent", VORL__ABSENT, 178030016},
    {179, RP_NEGATED, "Value is negated", VORL__NEGATED, 178030024},
    {180, RP_LOCNEG, "Value is negated locally", VORL__LOCNEG, 178030032},
    {192, RP_HUH, "Cannot parse request", VORL__HUH, 178029114},
    {193, RP_NCMD, "No such command", VORL__NCMD, 178029122},
    {194, RP_PARM, "Bad parameter", VORL__PARM, 178029130},
    {195, RP_UCMD, "Command not implemented", VORL__UCMD, 178029138},
    {197, RP_PARSE, "Address parse error", VORL__PARSE, 178029146},
    {200, RP_MECH, "Bad mechanism or path", VORL__MECH, 178029154},
    {201, RP_NO, "Basic no", VORL__NO, 178028690},
    {202, RP_BAD, "Basic no", VORL__BAD, 178029162},
    {210, RP_PROT, "Protocol error", VORL__PROT, 178029170},
    {211, RP_RPLY, "Bad reply code", VORL__RPLY, 178029178},
    {216, RP_HOST, "No such host/domain", VORL__HOST, 178028674},
    {217, RP_NAUTH, "Not authorized", VORL__NAUTH, 178029186},
    {218, RP_USER, "No such user", VORL__USER, 178029194},
    {220, RP_SIZE, "Exceeded storage allocation", VORL__SIZE, 178030162},
    {221, RP_LOCAL, "User not local", VORL__LOCAL, 178030170},
    {224, RP_NDEL, "Couldn't deliver", VORL__NDEL, 178028682},
};

// The text must fit the body, because nothing here cuts it; the longest one passed in this file
// has 252 characters. The length field alone marks the end, and no terminator is added.
vstring make(const std::string &text) {
    vstring st{};
    st.length = static_cast<int32_t>(text.size());
    std::memcpy(st.body, text.data(), text.size());
    return st;
}

// Reads exactly length characters, so a wrong length left by catvorlmessage shows up as missing or
// extra text.
std::string text_of(const vstring &st) { return std::string(st.body, st.length); }

// catvorlmessage appends to what the string already holds, so the default empty start yields the
// bare text and a non-empty one stays in front of it.
std::string message(rp_replyval value, const std::string &before = "") {
    vstring st = make(before);
    catvorlmessage(&st, value);
    return text_of(st);
}

// The expected text for a value without one, formatted by the C library.
std::string unknown_text(int32_t value) {
    // The fixed words take 24 characters and the longest int32_t, -2147483648, takes 11, so 35
    // characters and the terminator fit well within 64.
    char buf[64];
    std::snprintf(buf, sizeof buf, "Unknown VORL error code %d", value);
    return buf;
}

// The count pins the table size, so a new reply value needs both a row and a new number here.
// Codes need not be unique: 9, 11, 32, 96 and 97 all give 178028571. Nor do texts: 201 and 202
// both read "Basic no" but have different codes.
TEST(ReplyTable, EveryValueHasItsTextAndCode) {
    EXPECT_EQ(std::size(kRows), 48u);
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.constant, r.value);
        EXPECT_EQ(message(r.value), r.text);
        EXPECT_EQ(rpvaluetoerror(r.value), r.code);
        EXPECT_EQ(r.named_code, r.code);
    }
}

TEST(ReplyTable, ValuesOutsideTheTable) {
    // Indexes the rows by value so that the sweep below can leave out the listed ones.
    std::map<int32_t, const Row *> listed;
    for (const Row &r : kRows) listed[r.value] = &r;
    // The sweep from -300 to 600 covers the gaps between rows and both sides of 0, 128 and 255;
    // the extremes are added for sign and overflow handling.
    std::vector<int32_t> values = {INT32_MIN, INT32_MIN + 1, INT32_MAX, 100000, -100000};
    for (int32_t v = -300; v <= 600; ++v) values.push_back(v);
    for (int32_t v : values) {
        if (listed.count(v)) continue;
        SCOPED_TRACE(v);
        EXPECT_EQ(message(v), unknown_text(v));
        // An unlisted value still carries success or failure: 127 gives the odd code 178029891,
        // 128 the even 178029890. The rows follow the same pattern, with odd codes below 128 and
        // even ones from 128 up.
        EXPECT_EQ(rpvaluetoerror(v), v < 128 ? 178029891 : 178029890);
    }
}

// A caller may test either the reply value or its status code and must reach the same verdict, for
// listed and unlisted values alike.
TEST(ReplyTable, CodeTestsLikeTheReply) {
    for (int32_t v : {INT32_MIN, -1, 0, 5, 127, 128, 255, 300, INT32_MAX})
        EXPECT_EQ(VORL_STATUS_IS_SUCCESS(rpvaluetoerror(v)), v < 128) << v;
    for (const Row &r : kRows)
        EXPECT_EQ(VORL_STATUS_IS_SUCCESS(rpvaluetoerror(r.value)), r.value < 128) << r.value;
}

TEST(ReplyTable, UnknownCodesDifferInSeverityAlone) {
    EXPECT_EQ(rpvaluetoerror(11), rpvaluetoerror(9));
    EXPECT_EQ(rpvaluetoerror(5), 0x0A9C8543);
    EXPECT_EQ(rpvaluetoerror(0), 0x0A9C8543);
    EXPECT_EQ(rpvaluetoerror(300), 0x0A9C8542);
    EXPECT_EQ(rpvaluetoerror(255), VORL__RPUNKNOWN);
    // Clearing the low three bits removes the severity: 0x0A9C8543 and 0x0A9C8542 both become
    // 0x0A9C8540.
    EXPECT_EQ(rpvaluetoerror(5) & ~7, rpvaluetoerror(300) & ~7);
    // Only the failing form has a message text of its own. The lookup returns it with the !UL
    // directive still unfilled.
    EXPECT_STREQ(VORLerrorToText(rpvaluetoerror(0)), "Unknown error message");
    EXPECT_STREQ(VORLerrorToText(rpvaluetoerror(255)), "VORL__RPUNKNOWN, unknown RP error code !UL");
}

// The comparison is signed, so negative values count as good, and the border lies between 127 and
// 128. Comparing with 0 accepts any non-zero result as true.
TEST(ReplyTest, GoodAndBad) {
    struct {
        rp_replyval value;
        bool good;
    } const cases[] = {
        {INT32_MIN, true}, {-1, true}, {0, true}, {9, true}, {127, true},
        {128, false}, {139, false}, {224, false}, {INT32_MAX, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rp_isgood(c.value) != 0, c.good) << c.value;
        EXPECT_EQ(rp_isbad(c.value) != 0, !c.good) << c.value;
    }
}

TEST(ReplyMessage, AppendsAndCutsAtCapacity) {
    // 250 characters leave room for two more in a vstring of 252, so only "En" or "Un" of the
    // message fits.
    const std::string full(250, 'x');
    struct {
        std::string before;
        rp_replyval value;
        std::string after;
    } const cases[] = {
        {"read: ", RP_EOF, "read: End of file"},
        {"", 57, "Unknown VORL error code 57"},
        {"", INT32_MIN, "Unknown VORL error code -2147483648"},
        {full, RP_EOF, full + "En"},
        {full, 57, full + "Un"},
        {full + "ab", RP_OK, full + "ab"},
        {std::string(230, 'y'), 123456, (std::string(230, 'y') + unknown_text(123456)).substr(0, 252)},
    };
    // In the last case 230 characters leave room for 22 of the message's 30, which ends it at
    // "cod". A full string stays unchanged.
    for (const auto &c : cases) EXPECT_EQ(message(c.value, c.before), c.after) << c.value;
    // 24 fixed characters plus two digits make 26, so the number is appended without padding.
    EXPECT_EQ(message(57).size(), 26u);
}

}  // namespace
