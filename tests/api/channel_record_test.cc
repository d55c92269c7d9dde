// channel_record_test.cc - reading channel settings item by item and
// mapping between channels, hosts and addresses, on site-a.
//
// The expected values of the keyword query are written from site-a's
// channel lines (tests/fixtures/site-a/vorl.cnf) and the base values of a
// channel record; every mapped item is checked for every stored value on
// a record of the test's own.  The routing expectations are those of the
// host lookup and routing tests of the address subsystem.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/api/channel.h"
#include "vorl/api/descriptor.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/channel.h"
#include "vorl/status.h"

namespace {

using Value = std::variant<int32_t, std::string>;

// The value is a variant, so comparing two results also compares their kinds: a number never
// equals a text, not even 0 and the empty text. A case must therefore be queried in the form its
// expected value holds.
struct Got {
    int32_t status = 0;   // item_status
    int32_t length = -1;  // item_length
    Value value;
};

// One entry's result: a number for a buffer of 4 bytes, else the text
// up to its NUL.
Got query(const mm_channel *c, int32_t code, int32_t blength = 256, bool number = false) {
    // The array is larger than the default item_blength of 256, and it is filled with 'x' so that
    // a text delivered without its NUL comes back with a tail of x's instead of passing by luck.
    char buffer[300];
    memset(buffer, 'x', sizeof buffer);
    // A number is always asked for with 4 bytes, whatever blength says. Status and length start at
    // -1, so an entry the call did not touch cannot look like a success, and the code-0 entry ends
    // the list.
    keyword_item_list items[2] = {{code, number ? 4 : blength, buffer, -1, -1}, {0, 0, nullptr, 0, 0}};
    EXPECT_EQ(VORL_channel_get_keyword(c, items), VORL__OK);
    // The 0 only gives the variant a first alternative; one of the two branches below replaces it.
    Got g{items[0].item_status, items[0].item_length, 0};
    if (number) {
        // All four bytes are read back, also for flags that report a length of 1. The 'x' fill
        // makes a partly written number come out wrong rather than small.
        int32_t v = 0;
        memcpy(&v, buffer, sizeof v);
        g.value = v;
    } else {
        // The length limit of strnlen keeps the read inside the array when no NUL was delivered.
        g.value = std::string(buffer, strnlen(buffer, sizeof buffer));
    }
    return g;
}

// The environment belongs to the process and outlives a test, and several tests here set
// VORL_CHANNEL without taking it back. Only the switches of tcp_local are cleared per channel, so
// a test that sets one for another channel has to clear it itself or extend this function.
void unset_channel_environment() {
    unsetenv("VORL_CHANNEL");
    unsetenv("VORL_CHANNEL_DEBUG");
    for (const char *suffix : {"_MASTER_DEBUG", "_SLAVE_DEBUG", "_DEBUG"})
        unsetenv((std::string("VORL_tcp_local") + suffix).c_str());
}

// Each test gets its own installation and a library loaded from it, so changes a test makes to a
// loaded channel record or to the stored channel name are meant to end with VORL_done.
class ApiChannelRecord : public ::testing::Test {
  protected:
    // The order matters: the environment is cleared before the library starts, and the files of
    // site-a must lie in place before VORL_initialize. If the last check fails, GoogleTest skips
    // the test body but still runs TearDown.
    void SetUp() override {
        unset_channel_environment();
        inst_.lay_site_a();
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
    }
    // This runs before the members are destroyed, so the library is shut down while inst_ still
    // exists.
    void TearDown() override { VORL_done(); }

    // Looks a channel up through the public call and returns its handle. A function that returns a
    // value cannot use ASSERT_, so a failed lookup is only recorded here, and callers that go on
    // to use the handle may have to check it. An empty name would be passed as length 0, which
    // asks for the program's own channel instead.
    static mm_channel *channel(const char *name) {
        mm_channel *c = nullptr;
        EXPECT_EQ(VORLchannelGet(&c, name, static_cast<int>(strlen(name))), VORL__OK) << name;
        return c;
    }

    vorl::test::Installation inst_;
};

// Each kind of item on site-a's channels: numbers and flags from the
// channel lines, the defaults block (notices 1 2 4, logging) and the base
// record; texts of names, pool entries and character sets; one character.
TEST_F(ApiChannelRecord, SiteAChannelsGiveTheValuesOfTheirLines) {
    // The installation's root is known only at run time, so the two file texts are put together
    // here. The $U stays as it is, because the item gives the stored text without substituting
    // anything.
    const std::string filter = "file:" + inst_.root() + "/table/filters/$U.filter";
    const struct {
        const char *channel;
        int32_t code;
        Value want;
    } cases[] = {
        // integers
        {"tcp_local", VORL_KW_REMHOST, 1},                  // remotehost
        {"tcp_local", VORL_KW_HEADERLINELENGTH, 80},        // base values
        {"tcp_local", VORL_KW_HEADERLINEINCREMENT, 20},
        {"tcp_local", VORL_KW_LINELENGTH, 8000},
        {"tcp_local", VORL_KW_MAXJOBS, 100},
        {"tcp_local", VORL_KW_SUBDIRS, -1},
        {"tcp_local", VORL_KW_BLOCKLIMIT, MM_NO_LIMIT},
        {"tcp_local", VORL_KW_SUBADDRESSTRANSFER, 2},
        {"l", VORL_KW_SUBADDRESSTRANSFER, 1},               // subaddresswild
        // flags
        {"tcp_local", VORL_KW_LOGGING, 1},                  // from the defaults block
        {"dsmtp_out", VORL_KW_LOGGING, 0},                  // after nodefaults
        {"tcp_exp", VORL_KW_EXPROUTE, 1},
        {"tcp_imp", VORL_KW_IMPROUTE, 1},
        {"tcp_imp", VORL_KW_EXPROUTE, 0},
        {"tcp_grey", VORL_KW_GREY, 1},
        {"tcp_grey", VORL_KW_BANGOVERPERCENT, 1},           // stored 28
        {"tcp_exp", VORL_KW_BANGOVERPERCENT, 0},            // nobangorpercent
        {"tcp_local", VORL_KW_INTERPRET_ENCODING, 1},       // stored 7
        {"tcp_local", VORL_KW_RECEIVEDFOR, 1},
        {"tcp_local", VORL_KW_MASTER_DEBUG, 0},
        // mapped
        {"tcp_local", VORL_KW_SMTP, 0},                     // "smtp" stores 4
        {"l", VORL_KW_SMTP, 1},                             // nosmtp
        {"tcp_local", VORL_KW_MX, 2},                       // mxyes
        {"l", VORL_KW_MX, 1},                               // mxdontknow
        {"tcp_local", VORL_KW_MULTIPLICITY, 3},             // single_sys
        {"mailcrib", VORL_KW_MULTIPLICITY, 2},              // base: multiple
        {"tcp_submit", VORL_KW_OPERTYPE, 2},                // submit
        {"tcp_local", VORL_KW_OPERTYPE, 1},
        {"tcp_pct", VORL_KW_ENVELOPE_ADDRESS_TYPE, 2},      // percents
        {"uucp_bang", VORL_KW_ENVELOPE_ADDRESS_TYPE, 3},    // bangstyle
        {"tcp_local", VORL_KW_ENVELOPE_ADDRESS_TYPE, 1},
        {"tcp_grey", VORL_KW_RESTRICTED_ENCODING, 1},       // restricted
        {"tcp_local", VORL_KW_RESTRICTED_ENCODING, 2},
        {"tcp_local", VORL_KW_SENDPOST, 4},                 // base: controlled_send
        {"tcp_local", VORL_KW_WARNPOST, 4},
        {"tcp_local", VORL_KW_EXQUOTA, 3},                  // base: deliver_if_over
        {"tcp_local", VORL_KW_EIGHTBIT, 3},                 // base: eight_negotiate
        {"tcp_local", VORL_KW_IDENT, 1},                    // base: identnoneboth
        {"tcp_local", VORL_KW_CACHE, 4},                    // base 3
        {"tcp_local", VORL_KW_IMMEDIATE, 3},                // base 2
        {"tcp_local", VORL_KW_VERB, 1},                     // base -2
        {"tcp_local", VORL_KW_SWITCH, 3},                   // base 1
        {"tcp_local", VORL_KW_HEADERINC, 1},                // attop
        {"tcp_local", VORL_KW_MAXPERPRIO, 0},               // base 999: no number
        {"tcp_local", VORL_KW_SENSITIVITYLIMIT, 0},         // base 4: no number
        {"tcp_local", VORL_KW_DIRECTION, 1},
        // texts
        {"tcp_local", VORL_KW_CHANCODE, std::string("tcp_local")},
        {"tcp_local", VORL_KW_OFFICIAL_HOSTNAME, std::string("tcp-local-daemon.site-a.example")},
        {"l", VORL_KW_OFFICIAL_HOSTNAME, std::string("site-a.example")},
        {"p_fax", VORL_KW_DAEMON, std::string("Office Fax")},
        {"p_fax", VORL_KW_DESCRIPTION, std::string("Fax delivery through the office gateway")},
        {"tcp_local", VORL_KW_DAEMON, std::string()},
        {"tcp_filtered", VORL_KW_SIEVE, filter},
        {"tcp_filtered", VORL_KW_DESTINATIONSIEVE, "file:" + inst_.root() + "/table/channel.filter"},
        {"tcp_filtered", VORL_KW_FILEINTO, std::string("$U+$S@$D")},
        {"tcp_filtered", VORL_KW_CHARSET7, std::string("ISO-2022-JIS")},  // kanji_jis after US-ASCII
        {"tcp_filtered", VORL_KW_CHARSET8, std::string("ISO-2022-JIS")},
        {"tcp_local", VORL_KW_CHARSET8, std::string()},
        {"tcp_local", VORL_KW_PORT, std::string()},
        {"tcp_local", VORL_KW_AFTER, std::string()},
        {"tcp_local", VORL_KW_QUEUE, std::string()},
        {"tcp_local", VORL_KW_USER, std::string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " item " + std::to_string(c.code));
        const mm_channel *ch = channel(c.channel);
        // Stops at the first channel that is not found, since the later checks would have no
        // record to read.
        ASSERT_NE(ch, nullptr);
        // The kind of the expected value picks the form of the query: want 100 reads four bytes as
        // a number, want "tcp_local" reads text up to the NUL.
        const bool number = std::holds_alternative<int32_t>(c.want);
        const Got g = query(ch, c.code, 256, number);
        EXPECT_EQ(g.status, VORL__OK);
        EXPECT_EQ(g.value, c.want);
        if (number) {
            // Flags report a length of 1 although they are given a 4-byte buffer, while other
            // numbers report 4: VORL_KW_LOGGING gives value 1 with length 1, VORL_KW_MAXJOBS gives
            // 100 with length 4. A flag added to the table above must be added to this list too,
            // or its length is expected to be 4.
            const bool flag = c.code == VORL_KW_LOGGING || c.code == VORL_KW_EXPROUTE || c.code == VORL_KW_IMPROUTE ||
                              c.code == VORL_KW_GREY || c.code == VORL_KW_BANGOVERPERCENT ||
                              c.code == VORL_KW_INTERPRET_ENCODING || c.code == VORL_KW_RECEIVEDFOR ||
                              c.code == VORL_KW_MASTER_DEBUG;
            EXPECT_EQ(g.length, flag ? 1 : 4);
        } else {
            // The reported length leaves out the NUL, so "tcp_local" gives 9 and an empty text
            // gives 0.
            EXPECT_EQ(g.length, static_cast<int32_t>(std::get<std::string>(c.want).size()));
        }
    }
}

// The notices row and the continuation character.
TEST_F(ApiChannelRecord, FiveValuesAndTheCharacter) {
    const struct {
        const char *channel;
        int32_t row[5];
    } rows[] = {{"tcp_local", {1, 2, 4, 0, 0}},
                {"tcp_relay", {1, 2, 4, 0, 0}},  // urgentnotices leaves the first row alone
                {"dsmtp_out", {0, 0, 0, 0, 0}}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.channel);
        // Five numbers of 4 bytes make the 20 bytes offered. The sixth element lies outside them
        // and keeps -9 unless the call writes too far; the -1 in the others differs from each
        // expected value.
        int32_t got[6] = {-1, -1, -1, -1, -1, -9};
        keyword_item_list items[] = {{VORL_KW_NOTICES, 20, got, -1, -1}, {0, 0, nullptr, 0, 0}};
        ASSERT_EQ(VORL_channel_get_keyword(channel(r.channel), items), VORL__OK);
        EXPECT_EQ(items[0].item_status, VORL__OK);
        EXPECT_EQ(items[0].item_length, 20);
        EXPECT_EQ(std::vector<int32_t>(got, got + 5), std::vector<int32_t>(r.row, r.row + 5));
        EXPECT_EQ(got[5], -9) << "nothing past the five values";
        // Room for four of the five values is refused as a whole instead of being filled in part.
        // The same entry is used again, so its length has to go from 20 back to 0.
        items[0].item_blength = 16;
        ASSERT_EQ(VORL_channel_get_keyword(channel(r.channel), items), VORL__OK);
        EXPECT_EQ(items[0].item_status, VORL__BADITEMSIZE);
        EXPECT_EQ(items[0].item_length, 0);
    }
    mm_channel record;
    // The test's own record takes base values first, because the local object starts without any;
    // contchar is set afterwards or it would be overwritten.
    mm_channel_base(&record);
    record.contchar = '>';
    unsigned char byte = 0;
    // This item is a single character, not a text: one byte of room is enough and no NUL follows
    // it.
    keyword_item_list items[] = {{VORL_KW_CONTCHAR, 1, &byte, -1, -1}, {0, 0, nullptr, 0, 0}};
    ASSERT_EQ(VORL_channel_get_keyword(&record, items), VORL__OK);
    EXPECT_EQ(items[0].item_status, VORL__OK);
    EXPECT_EQ(items[0].item_length, 1);
    EXPECT_EQ(byte, '>');
    // Cleared so that the '>' of the call before cannot be taken for a new delivery.
    byte = 0;
    items[0].item_blength = 0;
    ASSERT_EQ(VORL_channel_get_keyword(&record, items), VORL__OK);
    EXPECT_EQ(items[0].item_status, VORL__OK) << "an empty buffer is no error";
    EXPECT_EQ(items[0].item_length, 0);
    EXPECT_EQ(byte, 0) << "nothing delivered";
}

// Every stored value of every mapped item, the signed one-byte fields
// written as the bytes 255 and 254, and values without a number.
TEST_F(ApiChannelRecord, EveryMappedItemNumbersEachStoredValue) {
    // One row names an item, the place of its field inside mm_channel, and pairs of stored value
    // and answered number. Offset and size let one loop write fields of different types without
    // naming them.
    struct Field {
        int32_t code;
        size_t offset, size;
        std::vector<std::pair<int32_t, int32_t>> values;  // stored (the byte for one-byte fields), number
    };
// Expands to two initializers, the offset and the size, and so fills two members of a Field from
// one field name.
#define AT(f) offsetof(mm_channel, f), sizeof(mm_channel::f)
    // The common mappings count from 1: stored 0 gives 1, stored 3 gives 4. The last pair lies
    // just outside the mapping and shows that a value without a number is answered with 0, not
    // with an error status.
    const std::vector<std::pair<int32_t, int32_t>> four = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}};
    const std::vector<std::pair<int32_t, int32_t>> five = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}, {-1, 0}};
    const std::vector<std::pair<int32_t, int32_t>> three = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    // The items below that do not count up from zero have their pairs written out. In the signed
    // one-byte fields, 255 reads as -1 and 254 as -2: VORL_KW_VERB answers 1 for byte 254, which
    // agrees with the base value -2 giving 1 on tcp_local above.
    const std::vector<Field> fields = {
        {VORL_KW_CACHE, AT(cache), four},
        {VORL_KW_COMMENTINC, AT(commentinc), {{atend, 1}, {removed, 2}, {clean, 3}, {total, 4}, {comapping, 0}}},
        {VORL_KW_DIRECTION, AT(direction), three},
        {VORL_KW_DRECEIPTS, AT(dreceipts), {{receiptheader, 1}, {receiptnotary, 2}, {receiptsuppress, 3},
                                            {receiptboth, 0}}},
        {VORL_KW_EHLO, AT(ehlo), {{0, 1}, {1, 2}, {255, 3}, {2, 4}, {254, 5}, {3, 0}}},
        {VORL_KW_EIGHTBIT, AT(eightbit), four},
        {VORL_KW_ENVELOPE_ADDRESS_TYPE, AT(envelope_address_type), three},
        {VORL_KW_HEADER_ADDRESS_TYPE, AT(header_address_type), three},
        {VORL_KW_EXQUOTA, AT(exquota), three},
        {VORL_KW_HEADERINC, AT(headerinc), three},
        {VORL_KW_IDENT, AT(ident), {{identnoneboth, 1}, {identtcpboth, 2}, {identmibboth, 3}, {identnonenumeric, 4},
                                    {identtcpnumeric, 5}, {identmibnumeric, 6}, {identnonesymbolic, 7},
                                    {identtcpsymbolic, 8}, {identmibsymbolic, 9}, {identnonelimited, 0},
                                    {identtcplimited, 0}, {identmiblimited, 0}}},
        {VORL_KW_IMMEDIATE, AT(immediate), five},
        {VORL_KW_MULTIPLICITY, AT(multiplicity), three},
        {VORL_KW_MX, AT(mx), {{mxdontknow, 1}, {mxyes, 2}, {mxno, 3}, {mxrandom, 4}, {nodns, 0}}},
        {VORL_KW_PERSONALINC, AT(personalinc), {{atfront, 1}, {strip, 2}, {omit, 3}, {pemapping, 0},
                                                {returnpathomit, 0}}},
        {VORL_KW_RESTRICTED_ENCODING, AT(restricted_encoding), {{1, 1}, {0, 2}, {2, 3}, {3, 0}}},
        {VORL_KW_SENDPOST, AT(sendpost), five},
        {VORL_KW_WARNPOST, AT(warnpost), five},
        {VORL_KW_SIGACTIONS, AT(sigactions), four},
        {VORL_KW_SMTP, AT(smtp), {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 0}}},
        {VORL_KW_SWITCH, AT(switch_), {{2, 1}, {0, 2}, {1, 3}, {3, 0}}},
        {VORL_KW_TICK, AT(tick), {{0, 1}, {255, 2}, {1, 3}, {254, 0}}},
        {VORL_KW_TURN, AT(turn), four},
        {VORL_KW_VERB, AT(verb), {{254, 1}, {255, 2}, {1, 3}, {0, 4}, {2, 0}}},
        {VORL_KW_OVRFY, AT(ovrfy), {{0, 1}, {255, 2}, {1, 3}, {254, 0}}},
        {VORL_KW_FORWARDCHECK, AT(forwardcheck), {{mm_forwardchecknone, 1}, {mm_forwardchecktag, 2},
                                                  {mm_forwardcheckdelete, 3}, {3, 0}}},
        {VORL_KW_IVRFY, AT(ivrfy), {{255, 4}, {0, 5}, {1, 6}, {254, 0}}},
        {VORL_KW_MAXPERPRIO, AT(maxperprio), five},
        {VORL_KW_MINPERPRIO, AT(minperprio), five},
        {VORL_KW_OPERTYPE, AT(opertype), three},
        {VORL_KW_SENSITIVITYLIMIT, AT(sensitivitylimit), {{1, 1}, {2, 2}, {3, 3}, {0, 4}, {4, 0}}},
        {VORL_KW_VALIDATELOCAL, AT(validatelocal), {{5, 1}, {4, 2}, {0, 3}, {3, 4}, {2, 5}, {1, 6}, {-1, 0}}},
    };
#undef AT
    for (const Field &f : fields) {
        for (const auto &[stored, number] : f.values) {
            SCOPED_TRACE("item " + std::to_string(f.code) + " stored " + std::to_string(stored));
            // A fresh base record for each pair keeps a value stored in an earlier round from
            // affecting this one.
            mm_channel record;
            mm_channel_base(&record);
            auto *at = reinterpret_cast<unsigned char *>(&record) + f.offset;
            // Writing the byte itself avoids depending on the field's signedness: 255 stored here
            // is what the library reads as -1.
            if (f.size == 1) {
                *at = static_cast<unsigned char>(stored);
            } else {
                // Copies the four bytes of stored whatever f.size says, so a field in the table
                // must be either one byte or four bytes wide; any other width would spill into its
                // neighbour or stay partly unset.
                memcpy(at, &stored, sizeof stored);
            }
            // Status and length stay those of a normal number even when the answer is 0, so a
            // caller can recognise an unmapped value by the number alone.
            const Got g = query(&record, f.code, 4, true);
            EXPECT_EQ(g.status, VORL__OK);
            EXPECT_EQ(g.length, 4);
            EXPECT_EQ(g.value, Value(number));
        }
    }
}

// A text goes out with at most item_blength - 1 characters and its NUL,
// never past the buffer; a cut is the entry's VORL__STRTRU, and the call
// still succeeds.
TEST_F(ApiChannelRecord, TextsAreCutInsideTheCallersBuffer) {
    const mm_channel *c = channel("tcp_local");
    // The name has 9 characters, so 10 bytes are the least that hold it with its NUL. With 9 bytes
    // it is cut to the 8 characters "tcp_loca", and with 1 byte only the NUL remains. A null text
    // marks the sizes where nothing at all may be written.
    const struct {
        int32_t blength;
        int32_t status;
        const char *text;
    } cases[] = {{32, VORL__OK, "tcp_local"}, {10, VORL__OK, "tcp_local"}, {9, VORL__STRTRU, "tcp_loca"},
                 {4, VORL__STRTRU, "tcp"},    {1, VORL__STRTRU, ""},          {0, VORL__STRTRU, nullptr},
                 {-5, VORL__STRTRU, nullptr}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.blength);
        char buffer[40];
        memset(buffer, '#', sizeof buffer);
        keyword_item_list items[] = {{VORL_KW_CHANCODE, k.blength, buffer, -1, -1}, {0, 0, nullptr, 0, 0}};
        EXPECT_EQ(VORL_channel_get_keyword(c, items), VORL__OK);
        EXPECT_EQ(items[0].item_status, k.status);
        // The negative size is raised to 0 before the conversion. Without that, -5 would become a
        // huge size_t and the loop below would check no byte.
        const size_t room = static_cast<size_t>(std::max(k.blength, 0));
        // Checks from the end of the offered room to the end of the array: for a size of 4, bytes
        // 4 to 39 must still hold '#'.
        for (size_t i = room; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i << " written";
        // Without room not even the NUL is written, so the buffer holds no string and must not be
        // compared as one.
        if (k.text == nullptr) {
            EXPECT_EQ(items[0].item_length, 0);
            EXPECT_EQ(buffer[0], '#');
        } else {
            EXPECT_STREQ(buffer, k.text);
            EXPECT_EQ(items[0].item_length, static_cast<int32_t>(strlen(k.text)));
        }
    }
    // An empty text fits a one-byte buffer.
    char one = '#';
    // tcp_local has no daemon text. The NUL alone fills the byte, so this is a complete delivery
    // with VORL__OK, whereas "tcp_local" in one byte was a cut.
    keyword_item_list empty[] = {{VORL_KW_DAEMON, 1, &one, -1, -1}, {0, 0, nullptr, 0, 0}};
    EXPECT_EQ(VORL_channel_get_keyword(c, empty), VORL__OK);
    EXPECT_EQ(empty[0].item_status, VORL__OK);
    EXPECT_EQ(one, '\0');
}

// Entries that fail on their own: the list goes on after each.
TEST_F(ApiChannelRecord, BadEntriesFailAloneAndTheListGoesOn) {
    const mm_channel *c = channel("tcp_local");
    // -7 is a value that no entry delivers. For the flag it also shows that the whole integer is
    // written: on a little-endian machine, a single byte stored into -7 would leave 0xffffff01,
    // not 1.
    int32_t small = -7, flag = -7, value = -7;
    char text[16];
    // The lengths start at 99 to tell the failures apart: a bad size or address sets the length to
    // 0, while an unknown code leaves it as it was.
    std::vector<keyword_item_list> items = {
        {VORL_KW_MAXJOBS, 3, &small, 99, -1},    // integer in 3 bytes
        {VORL_KW_LOGGING, 4, &flag, 99, -1},     // flag: length 1
        {VORL_KW_MAXJOBS, 4, nullptr, 99, -1},   // no address
        {VORL_KW_LOGGING, 2, &value, 99, -1},    // flag in 2 bytes
        {117, 4, &value, 99, -1},
        {125, 4, &value, 99, -1},
        {129, 4, &value, 99, -1},
        {-1, 4, &value, 99, -1},
        {0x7fffffff, 4, &value, 99, -1},
        {VORL_KW_CHANCODE, 16, text, 99, -1},    // still delivered after all of them
        {0, 0, nullptr, 0, 0},
    };
    EXPECT_EQ(VORL_channel_get_keyword(c, items.data()), VORL__OK);
    // One row for each entry before the terminator, in the same order, so the two lists must be
    // changed together.
    const struct {
        int32_t status, length;
    } want[] = {{VORL__BADITEMSIZE, 0}, {VORL__OK, 1},          {VORL__BADITEMADDR, 0}, {VORL__BADITEMSIZE, 0},
                {VORL__BADITEMCODE, 99}, {VORL__BADITEMCODE, 99}, {VORL__BADITEMCODE, 99}, {VORL__BADITEMCODE, 99},
                {VORL__BADITEMCODE, 99}, {VORL__OK, 9}};
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].item_status, want[i].status);
        EXPECT_EQ(items[i].item_length, want[i].length);
    }
    EXPECT_EQ(small, -7);
    EXPECT_EQ(flag, 1);
    // Six of the entries point at this one variable, so a single check after the call covers them
    // all.
    EXPECT_EQ(value, -7) << "no failing entry wrote its buffer";
    EXPECT_STREQ(text, "tcp_local");
}

// Chains: a code-1 entry goes on with another list, whose code-0 entry
// ends the call; a continuation without an address, a list that loops
// back into itself, a null list and a null handle end it with a status.
TEST_F(ApiChannelRecord, ChainsAndTheirLimits) {
    const mm_channel *c = channel("tcp_local");
    // never is the target of an entry that must not be reached; the other two receive one value
    // from each list.
    int32_t a = 0, b = 0, never = -3;
    keyword_item_list second[] = {{VORL_KW_MAXJOBS, 4, &b, -1, -1}, {0, 0, nullptr, 0, 0}};
    // The continuation's item_address holds the next list. It is a jump and not a call: nothing
    // returns to the entry after it, so VORL_KW_LOGGING stays unread with its status at -1.
    keyword_item_list first[] = {{VORL_KW_REMHOST, 4, &a, -1, -1},
                                 {VORL_KW_CONTINUE, 0, second, -1, -1},
                                 {VORL_KW_LOGGING, 4, &never, -1, -1},
                                 {0, 0, nullptr, 0, 0}};
    EXPECT_EQ(VORL_channel_get_keyword(c, first), VORL__OK);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 100);
    EXPECT_EQ(first[1].item_status, VORL__OK);
    EXPECT_EQ(second[0].item_status, VORL__OK);
    EXPECT_EQ(never, -3) << "the second list's end ends the call";
    EXPECT_EQ(first[2].item_status, -1);

    // Reset so that the 1 expected below can only come from the next call.
    a = 0;
    // No code-0 entry follows, because the call has to stop at the continuation that leads nowhere
    // and must not read beyond it.
    keyword_item_list dangling[] = {{VORL_KW_REMHOST, 4, &a, -1, -1}, {VORL_KW_CONTINUE, 0, nullptr, -1, -1}};
    EXPECT_EQ(VORL_channel_get_keyword(c, dangling), VORL__NO);
    EXPECT_EQ(a, 1) << "entries before it are filled";

    // Here each round passes an entry that delivers a value. The failure status is what tells the
    // caller that the chain did not reach a code-0 entry.
    keyword_item_list loop[2] = {{VORL_KW_REMHOST, 4, &a, -1, -1}, {VORL_KW_CONTINUE, 0, nullptr, -1, -1}};
    loop[1].item_address = loop;
    EXPECT_EQ(VORL_channel_get_keyword(c, loop), VORL__NO) << "a loop ends";
    // The shortest loop holds no value entry at all, so ending it cannot depend on items being
    // delivered.
    keyword_item_list self[1] = {{VORL_KW_CONTINUE, 0, nullptr, -1, -1}};
    self[0].item_address = self;
    EXPECT_EQ(VORL_channel_get_keyword(c, self), VORL__NO);

    EXPECT_EQ(VORL_channel_get_keyword(c, nullptr), VORL__NO);
    // A null handle has a status of its own, apart from the VORL__NO of a null list. The list
    // passed is the one that succeeded above, so the handle alone is the reason.
    EXPECT_EQ(VORLchannelGetKeyword(nullptr, first), VORL__NOCHANNEL);
}

// The buffer is reached through a full pointer: one mapped above 4 GiB
// receives the value.
TEST_F(ApiChannelRecord, BuffersAboveFourGigabytes) {
    // Without MAP_FIXED the address is only a wish, and the kernel may place the page elsewhere;
    // the check on the result below is what makes sure that it really lies above 4 GiB.
    void *high = mmap(reinterpret_cast<void *>(0x7e0000000000), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    ASSERT_GT(reinterpret_cast<uintptr_t>(high), 0xffffffffu);
    // The list and the text buffer share the page, so both the list pointer and the item_address
    // inside it need more than 32 bits. The text starts 1024 bytes in, clear of the two entries.
    auto *list = static_cast<keyword_item_list *>(high);
    char *text = static_cast<char *>(high) + 1024;
    list[0] = {VORL_KW_CHANCODE, 64, text, -1, -1};
    list[1] = {0, 0, nullptr, 0, 0};
    EXPECT_EQ(VORL_channel_get_keyword(channel("tcp_local"), list), VORL__OK);
    EXPECT_STREQ(text, "tcp_local");
    // Both the list and the text go away with the page, so everything is read before this.
    munmap(high, 4096);
}

// The program's own channel, its name without trailing blanks, and its
// keyword bits: from the channel's settings in both forms, with the
// environment's debug switches in the descriptor form only.
TEST_F(ApiChannelRecord, OwnChannelNameAndKeywordBits) {
    char name[40];
    // In this form the length is the room without the NUL on the way in, 39 of 40 bytes, and the
    // length of the name on the way out.
    int length = 39, bits = -1;
    EXPECT_EQ(VORLgetChannelName(name, &length, &bits), VORL__NOCHANNEL) << "no channel named";
    setenv("VORL_CHANNEL", "nosuch", 1);
    EXPECT_EQ(VORLgetChannelName(name, &length, &bits), VORL__NOCHANNEL) << "not configured";

    setenv("VORL_CHANNEL", "tcp_local", 1);
    // Asks for the same name through the descriptor form and through the plain form, and hands
    // back the bits of each so that they can be compared. The environment or the record is changed
    // between calls, and each call must show the new state without another VORL_initialize.
    const auto both = [&](int32_t *desc_bits, int *camel_bits) {
        std::string buffer(40, '\0');
        api_descriptor d{buffer.data(), 40};
        os_uword n = 0;
        EXPECT_EQ(VORL_get_channel_name(&d, &n, desc_bits), VORL__OK);
        // The text is taken by the returned count, not up to a NUL.
        EXPECT_EQ(buffer.substr(0, n), "tcp_local");
        // Needed before each call, because the call before left the name's length, 9, in it.
        length = 39;
        EXPECT_EQ(VORLgetChannelName(name, &length, camel_bits), VORL__OK);
        EXPECT_STREQ(name, "tcp_local");
        EXPECT_EQ(length, 9);
    };
    int32_t d = -1;
    int camel = -1;
    both(&d, &camel);
    // Both bits come from settings that tcp_local has without any change: the header goes at the
    // top, and mail is delivered when over quota. They are the same two that the item queries
    // number 1 and 3.
    EXPECT_EQ(d, VORL_CHANNEL_HEADER_AT_TOP | VORL_CHANNEL_DELIVER_IF_OVER);
    EXPECT_EQ(camel, d);
    both(nullptr, nullptr);  // the bits may be left out

    // The first two switches add one bit each; the channel's general switch and the one for all
    // channels add both.
    const struct {
        const char *variable;
        int32_t added;
    } switches[] = {{"VORL_tcp_local_MASTER_DEBUG", VORL_CHANNEL_MASTER_DEBUG},
                    {"VORL_tcp_local_SLAVE_DEBUG", VORL_CHANNEL_SLAVE_DEBUG},
                    {"VORL_tcp_local_DEBUG", VORL_CHANNEL_MASTER_DEBUG | VORL_CHANNEL_SLAVE_DEBUG},
                    {"VORL_CHANNEL_DEBUG", VORL_CHANNEL_MASTER_DEBUG | VORL_CHANNEL_SLAVE_DEBUG}};
    for (const auto &s : switches) {
        SCOPED_TRACE(s.variable);
        setenv(s.variable, "1", 1);
        both(&d, &camel);
        EXPECT_EQ(d, VORL_CHANNEL_HEADER_AT_TOP | VORL_CHANNEL_DELIVER_IF_OVER | s.added);
        EXPECT_EQ(camel, VORL_CHANNEL_HEADER_AT_TOP | VORL_CHANNEL_DELIVER_IF_OVER);
        // Taken back at once, or the next row would see the bits of this one as well.
        unsetenv(s.variable);
    }

    // The channel's own settings give the other bits, in both forms.
    mm_channel *own = mm_lookup_channel("tcp_local");
    ASSERT_NE(own, nullptr);
    own->headerinc = atbottom;
    own->exquota = hold_if_over;
    own->master_debug = TRUE;
    own->slave_debug = TRUE;
    both(&d, &camel);
    const int32_t settings = VORL_CHANNEL_HEADER_AT_BOTTOM | VORL_CHANNEL_HOLD_IF_OVER | VORL_CHANNEL_MASTER_DEBUG |
                             VORL_CHANNEL_SLAVE_DEBUG;
    // The debug bits now appear in the plain form too, because they come from the record and no
    // switch is set any more.
    EXPECT_EQ(d, settings);
    EXPECT_EQ(camel, settings);
    // These two settings have no bit of their own, so with debugging off the result is 0.
    own->headerinc = nowhere;
    own->exquota = return_if_over;
    own->master_debug = own->slave_debug = FALSE;
    both(&d, &camel);
    EXPECT_EQ(d, 0);

    // A name the program stored wins over the environment's; a small
    // descriptor gets it cut.
    ASSERT_EQ(VORLsetChannelName("tcp_intranet", 12), VORL__OK);
    char cut[4];
    // A descriptor gets no NUL: all four bytes carry text, "tcp_", and n is 4. That is why the
    // string below is built from a count.
    api_descriptor small{cut, 4};
    os_uword n = 0;
    EXPECT_EQ(VORL_get_channel_name(&small, &n, nullptr), VORL__STRTRU);
    EXPECT_EQ(std::string(cut, n), "tcp_");
}

// Covers both ways to a handle: a given name is looked up without regard to case, while an empty
// or blank name, or a length of 0 or less, means the program's own channel from VORL_CHANNEL.
// Failed lookups must also clear the caller's handle.
TEST_F(ApiChannelRecord, ChannelGetByNameAndOwn) {
    // A handle that is neither null nor a real record, used only to show that the failing call
    // stores null over it. It must never be followed.
    mm_channel *h = reinterpret_cast<mm_channel *>(1);
    EXPECT_EQ(VORLchannelGet(&h, "", 0), VORL__NOCHANNEL) << "no own channel";
    EXPECT_EQ(h, nullptr);
    // The text begins with a blank and counts as no name, although its length is 2. It is
    // therefore expected to fail here and to give the own channel once VORL_CHANNEL is set.
    api_descriptor blank{const_cast<char *>(" x"), 2};
    h = reinterpret_cast<mm_channel *>(1);
    EXPECT_EQ(VORL_channel_get(&h, &blank), VORL__NOCHANNEL);
    EXPECT_EQ(h, nullptr);

    setenv("VORL_CHANNEL", "tcp_local", 1);
    const mm_channel *own = mm_lookup_channel("tcp_local");
    EXPECT_EQ(VORLchannelGet(&h, "", 0), VORL__OK);
    EXPECT_EQ(h, own);
    // With a length of -3 the text plays no part, so "ignored" is not looked up.
    EXPECT_EQ(VORLchannelGet(&h, "ignored", -3), VORL__OK) << "a length of 0 or less";
    EXPECT_EQ(h, own);
    EXPECT_EQ(VORL_channel_get(&h, &blank), VORL__OK);
    EXPECT_EQ(h, own);

    api_descriptor upper{const_cast<char *>("TCP_Intranet"), 12};
    EXPECT_EQ(VORL_channel_get(&h, &upper), VORL__OK);
    EXPECT_EQ(h, mm_lookup_channel("tcp_intranet"));
    EXPECT_EQ(VORLchannelGet(&h, "nosuch", 6), VORL__NOCHANNEL);
    EXPECT_EQ(h, nullptr);

    // 32 characters is the longest name accepted: it is looked up and not found, while 33
    // characters are refused with a status of their own.
    const std::string longest(32, 'a'), too_long(33, 'a');
    EXPECT_EQ(VORLchannelGet(&h, longest.data(), 32), VORL__NOCHANNEL);
    EXPECT_EQ(VORLchannelGet(&h, too_long.data(), 33), VORL__STRTRUERR);
    // A descriptor without an address but with a length is invalid in itself, which is a different
    // answer from a name that is not found.
    api_descriptor none{nullptr, 3};
    EXPECT_EQ(VORL_channel_get(&h, &none), VORL__INVSTRDES);
    EXPECT_EQ(VORLchannelDispose(own), VORL__OK);
    EXPECT_EQ(VORL_channel_dispose(nullptr), VORL__OK);
}

// The host given for a channel is its official host name, and the channel name matches in any
// case. Unlike the lookup of a handle, an empty name is an unknown channel here and does not stand
// for the program's own.
TEST_F(ApiChannelRecord, ChannelToHost) {
    const struct {
        const char *channel;
        int32_t status;
        const char *host;
    } cases[] = {{"l", VORL__OK, "site-a.example"},
                 {"TCP_LOCAL", VORL__OK, "tcp-local-daemon.site-a.example"},
                 {"p_fax", VORL__OK, "fax-daemon.site-a.example"},
                 {"nosuch", VORL__NO, ""},
                 {"", VORL__NO, ""}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.channel);
        char host[253] = "";
        // Set again in each round, because the call uses it for both the room and the result.
        int length = 252;
        EXPECT_EQ(VORLchannelToHost(k.channel, static_cast<int>(strlen(k.channel)), host, &length), k.status);
        EXPECT_STREQ(host, k.host);
    }
    char host[8];
    // Seven characters and the NUL fill the array, so "site-a.example" is cut after the dot.
    int length = 7;
    EXPECT_EQ(VORLchannelToHost("l", 1, host, &length), VORL__STRTRU);
    EXPECT_STREQ(host, "site-a.");
    const std::string too_long(33, 'l');
    EXPECT_EQ(VORLchannelToHost(too_long.data(), 33, host, &length), VORL__STRTRUERR);
}

// The host table's answers: main and alias entries, and entries unknown.
TEST_F(ApiChannelRecord, HostToChannel) {
    const struct {
        const char *host;
        int32_t status;
        const char *channel;
    } cases[] = {{"site-a.example", VORL__OK, "l"},
                 {"MAIL.Site-A.Example", VORL__OK, "l"},
                 {"tcp-local-daemon.site-a.example", VORL__OK, "tcp_local"},
                 {"tcp-out.site-a.example", VORL__OK, "tcp_local"},
                 {"fax-gateway.site-a.example", VORL__OK, "p_fax"},
                 {"nowhere.site-a.example", VORL__NO, ""},
                 {"site-a.example.", VORL__NO, ""},
                 {"", VORL__NO, ""}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.host);
        // Starts as a non-null mark, so that the rows without a channel prove that null was
        // stored.
        mm_channel *h = reinterpret_cast<mm_channel *>(1);
        char name[40] = "";
        int length = 39;
        EXPECT_EQ(VORLhostToChannel(k.host, static_cast<int>(strlen(k.host)), &h, name, &length), k.status);
        EXPECT_STREQ(name, k.channel);
        // The handle must be the very record that the channel lookup gives, not just one with the
        // same name.
        EXPECT_EQ(h, *k.channel != '\0' ? mm_lookup_channel(k.channel) : nullptr);
    }
    // One character more than the 252 that a host name may have, the same bound as for the
    // addresses below.
    const std::string too_long(253, 'h');
    char name[40];
    int length = 39;
    EXPECT_EQ(VORLhostToChannel(too_long.data(), 253, nullptr, name, &length), VORL__STRTRUERR);
}

// Addresses routed through site-a's rewrite rules, as envelope or header
// addresses, forward and backward.
TEST_F(ApiChannelRecord, AddressToChannel) {
    // The envelope and backward columns go to the call unchanged. Addresses that do not route, an
    // empty address and a list of two addresses all end in VORL__NO with no name.
    const struct {
        const char *address;
        int envelope, backward;
        int32_t status;
        const char *channel;
    } cases[] = {
        {"u@site-a.example", 1, 0, VORL__OK, "l"},
        {"u@a.b.labels.example", 1, 0, VORL__OK, "tcp_relay"},
        {"u@hop1.example", 0, 0, VORL__OK, "l"},
        {"u@[10.20.30.40]", 1, 0, VORL__OK, "tcp_relay"},
        {"u@example.com", 1, 0, VORL__OK, "tcp_local"},
        {"u@example.com", 0, 1, VORL__OK, "tcp_local"},
        {"u@out.example", 1, 0, VORL__OK, "tcp_local"},
        {"u@exp.example", 1, 1, VORL__OK, "tcp_exp"},
        {"u@exp.example", 0, 0, VORL__OK, "tcp_exp"},
        {"u@pct.example", 1, 1, VORL__OK, "tcp_pct"},
        {"u@bang.example", 1, 0, VORL__OK, "uucp_bang"},
        {"b!a@r", 1, 0, VORL__OK, "uucp_bang"},
        {"u@r", 0, 0, VORL__OK, "tcp_rl"},
        {"Jo Bloggs <u@example.com>", 0, 0, VORL__OK, "tcp_local"},
        {"u@extra.site-a.example", 1, 0, VORL__OK, "lx"},
        {"u@loop-a.example", 1, 0, VORL__NO, ""},
        {"u@nosuch.example", 1, 0, VORL__NO, ""},
        {"a@x.example, b@y.example", 0, 0, VORL__NO, ""},
        {"", 1, 0, VORL__NO, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.address) + (k.envelope ? " envelope" : " header") +
                     (k.backward ? " backward" : " forward"));
        char name[40] = "";
        int length = 39;
        EXPECT_EQ(VORLaddressToChannel(k.address, static_cast<int>(strlen(k.address)), k.envelope, k.backward, name,
                                       &length),
                  k.status);
        EXPECT_STREQ(name, k.channel);
    }
    // "@site-a.example" has 15 characters, so 237 letters before it make exactly 252, which still
    // routes to l. One more letter gives 253, and the address is refused although its host is
    // known.
    const std::string longest = std::string(252 - 15, 'u') + "@site-a.example", too_long = "u" + longest;
    char name[40];
    int length = 39;
    EXPECT_EQ(VORLaddressToChannel(longest.data(), 252, 1, 0, name, &length), VORL__OK);
    EXPECT_STREQ(name, "l");
    EXPECT_EQ(VORLaddressToChannel(too_long.data(), 253, 1, 0, name, &length), VORL__STRTRUERR);
}

// The answer depends on the form of the name: "tcp_" in any case with something after it gives the
// protocol text. For the other names an empty text with VORL__OK is the answer, not an error.
TEST_F(ApiChannelRecord, MailProtocolOfTcpChannels) {
    const struct {
        const char *channel;
        int capacity;
        int32_t status;
        const char *oid;
    } cases[] = {{"TCP_INTERNAL", 40, VORL__OK, VORL_TCP_MAIL_PROTOCOL},
                 {"tcp_local", 24, VORL__OK, VORL_TCP_MAIL_PROTOCOL},
                 {"tcp_local", 8, VORL__STRTRU, "1.3.6.1."},
                 {"tcp_", 40, VORL__OK, ""},
                 {"l", 40, VORL__OK, ""},
                 {"", 40, VORL__OK, ""},
                 {"udp_local", 40, VORL__OK, ""}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.channel);
        char oid[41];
        // The fill leaves no NUL in the array, so the comparison only works if the call wrote one,
        // right after the text: at index 8 for a capacity of 8.
        memset(oid, '#', sizeof oid);
        int length = k.capacity;
        EXPECT_EQ(VORLchannelToMailProtocol(k.channel, static_cast<int>(strlen(k.channel)), oid, &length), k.status);
        EXPECT_STREQ(oid, k.oid);
        // After a cut the length is that of the delivered part, 8 for "1.3.6.1.", and not that of
        // the full text.
        EXPECT_EQ(length, static_cast<int>(strlen(k.oid)));
    }
    char untouched = '#';
    // With a capacity of 0 even the NUL is left out, so a caller must not read the buffer as a
    // string then.
    int zero = 0;
    EXPECT_EQ(VORLchannelToMailProtocol("l", 1, &untouched, &zero), VORL__OK);
    EXPECT_EQ(untouched, '#') << "no room: nothing stored";
}

// Before the configuration is loaded the calls find nothing and say so.
TEST(ApiChannelRecordUnloaded, CallsBeforeTheConfigurationFailWithAStatus) {
    // There is no fixture here, so VORL_initialize has not been called for this test, and the
    // environment has to be cleared by hand.
    unset_channel_environment();
    // A channel is named on purpose: VORLgetChannelName must then fail because nothing is
    // configured, and not because the name is missing.
    setenv("VORL_CHANNEL", "tcp_local", 1);
    mm_channel *h = reinterpret_cast<mm_channel *>(1);
    char name[40];
    int length = 39;
    EXPECT_EQ(VORLchannelGet(&h, "tcp_local", 9), VORL__NOCHANNEL);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(VORLgetChannelName(name, &length, nullptr), VORL__NOCHANNEL);
    EXPECT_EQ(VORLchannelToHost("tcp_local", 9, name, &length), VORL__NO);
    EXPECT_EQ(VORLhostToChannel("site-a.example", 14, &h, name, &length), VORL__NO);
    EXPECT_EQ(VORLaddressToChannel("u@site-a.example", 16, 1, 0, name, &length), VORL__NO);
    int32_t value = 0;
    keyword_item_list items[] = {{VORL_KW_MAXJOBS, 4, &value, -1, -1}, {0, 0, nullptr, 0, 0}};
    // h holds null by now, so the call is refused for its handle before it looks at the list, and
    // the entry keeps its -1.
    EXPECT_EQ(VORL_channel_get_keyword(h, items), VORL__NOCHANNEL);
    EXPECT_EQ(items[0].item_status, -1) << "nothing read";
}

}  // namespace
