// Whole elements read and handed on: copies equal to the input but for the
// two normalisations, skips, the chunking, and the refusals, among them a
// piece that would run past its element.
#include <vector>

#include "asn1/ber_kit.h"

namespace vorl::test {
namespace {

TEST(BerGobble, CopiesReproduceEachElementButForShortestTagsAndLengthFields) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"02 01 05", "02 01 05"},
        {"30 80 04 02 41 42 30 80 00 00 a1 03 80 01 07 00 00", ""},
        {"30 0b 24 80 04 01 41 00 00 31 80 00 00", ""},
        {"24 81 03 04 01 41", ""},                          // long form kept at its width
        {"bf 80 81 00 00", "bf 81 00 00"},                  // superfluous leading digit
        {"9f 05 00", "85 00"},                              // a low number in the high form
        {"04 86 00 00 00 00 00 02 41 42", "04 84 00 00 00 02 41 42"},
        {"30 05 00 00 02 01 05", ""},                       // end-of-contents only ends indefinite elements
        {"30 80 24 80 24 80 04 00 00 00 00 00 00 00", ""},
    };
    for (const Case &c : cases) {
        Stream in;
        const std::string octets = hex(c.in);
        bind_octets(in.get(), octets + hex("ff"));
        bool ok = false;
        const std::string copy = gobbled(in.get(), &ok);
        ASSERT_TRUE(ok) << c.in << ": " << reply_text();
        EXPECT_EQ(to_hex(copy), *c.out ? c.out : to_hex(octets)) << c.in;
        EXPECT_EQ(in->buffer_position, static_cast<int32_t>(octets.size())) << c.in;
        EXPECT_EQ(in->stack_index, 0);
    }
}

TEST(BerGobble, SkipsAfterACallersIdentifierAndChecksTheExpectedTag) {
    Stream in;
    bind_octets(in.get(), hex("a3 80 02 01 05 00 00 04 01 41"));
    class_range c;
    form_range f;
    int32_t t;
    ASSERT_TRUE(get_tag(in.get(), &c, &f, &t));
    ASSERT_TRUE(get_gobble(in.get(), -1, c, t, nullptr, gobble_dummy_output));
    EXPECT_EQ(in->buffer_position, 7);
    EXPECT_FALSE(get_gobble(in.get(), 2, 0, 0, nullptr, gobble_dummy_output));
    EXPECT_EQ(x400_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "expected id 2, got id 4");
}

TEST(BerGobble, ChunksAreHandedOnFullAndOnceMoreAtTheEnd) {
    std::vector<std::pair<int, bool>> calls;
    auto record = [](void *ctx, bigvstring *chunk, boolean last) {
        static_cast<std::vector<std::pair<int, bool>> *>(ctx)->emplace_back(chunk->length, last != 0);
    };
    for (int total : {8192, 8193, 20000}) {
        calls.clear();
        const int contents = total - 4;
        std::string octets = hex("04 82") + static_cast<char>(contents >> 8) + static_cast<char>(contents & 255) +
                             std::string(static_cast<size_t>(contents), 'x');
        TempDir dir;
        vstring name = vs(dir.write("e.ber", octets));
        Stream in;
        ASSERT_EQ(stream_input_file(in.get(), &name), 9);
        ASSERT_TRUE(get_gobble(in.get(), 4, 0, 0, &calls, record));
        std::vector<std::pair<int, bool>> expected;
        for (int left = total; left > 0; left -= 8192) expected.emplace_back(std::min(left, 8192), left <= 8192);
        EXPECT_EQ(calls, expected) << total;
    }
}

TEST(BerGobble, MalformedElementsFailWithTheStackRestored) {
    struct Case {
        const char *in, *text;
    } cases[] = {
        {"24 03 04 05 41 42 43 44 45", "element runs past the end of its enclosing element"},
        {"30 80 30 02 04 05 41 42 43 44 45 00 00", "element runs past the end of its enclosing element"},
        {"30 03 24 80 00 00", "element runs past the end of its enclosing element"},
        {"30 01 04 00", "element runs past the end of its enclosing element"},
        {"30 84 7f ff ff ff 00 00", "stream exhausted reading buffer"},  // the largest definite length
        {"04 80 41 00 00", "indefinite length on primitive element"},
        {"30 80 04 80 00 00", "indefinite length on primitive element"},
        {"30 80 04 01 41", "stream exhausted reading buffer"},
        {"04 05 41 42", "stream exhausted reading buffer"},
    };
    for (const Case &c : cases) {
        Stream in;
        bind_octets(in.get(), hex(c.in));
        bool ok = true;
        gobbled(in.get(), &ok);
        EXPECT_FALSE(ok) << c.in;
        EXPECT_EQ(x400_reply.rp_val, 201) << c.in;
        EXPECT_EQ(reply_text(), c.text) << c.in;
        EXPECT_EQ(in->stack_index, 0) << c.in;
    }
    // nesting deeper than the stack
    std::string deep;
    for (int i = 0; i < STREAM_STACK_SIZE + 1; ++i) deep += hex("30 80");
    Stream in;
    bind_octets(in.get(), deep);
    EXPECT_FALSE(get_gobble(in.get(), 16, 0, 0, nullptr, gobble_dummy_output));
    EXPECT_EQ(reply_text(), "stack exceeded");
    EXPECT_EQ(in->stack_index, 0);
}

TEST(BerGobble, AnIndefiniteElementCopiedThroughPutGobbleKeepsItsEndOfContents) {
    std::string octets = hex("30 80");
    for (int i = 0; i < 300; ++i) octets += hex("a0 80 04 03 41 42 43 00 00");
    octets += hex("00 00");
    TempDir dir;
    vstring name = vs(dir.write("in.ber", octets));
    Stream in;
    ASSERT_EQ(stream_input_file(in.get(), &name), 9);
    bool ok = false;
    EXPECT_EQ(gobbled(in.get(), &ok), octets);
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vorl::test

namespace vorl::test {
namespace {

TEST(BerGobble, PositionsPastTwoGigabytesKeepTheirLengthChecks) {
    // as if 2^31 - 3 octets had been read before: the element straddles 2^31
    Stream in;
    bind_octets(in.get(), hex("30 08 04 02 41 42 24 02 04 00 30 03 04 05 41 42 43"));
    in->buffer_count = INT32_MAX - 3;
    bool ok = false;
    EXPECT_EQ(to_hex(gobbled(in.get(), &ok)), "30 08 04 02 41 42 24 02 04 00");
    EXPECT_TRUE(ok) << reply_text();
    EXPECT_EQ(in->buffer_count + in->buffer_position, int64_t{INT32_MAX} - 3 + 10);
    gobbled(in.get(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply_text(), "element runs past the end of its enclosing element");
}

}  // namespace
}  // namespace vorl::test
