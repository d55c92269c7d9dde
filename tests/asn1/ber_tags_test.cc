// The identifier and length octets: the forms written and read, at every
// boundary, and the refusals.
#include "asn1/ber_kit.h"

namespace vorl::test {
namespace {

// Uses a fresh stream for the tag, so the text returned holds its identifier octets and nothing
// else.
std::string written_tag(class_range c, form_range f, int32_t tag) {
    Stream out;
    stream_output_buffer(out.get());
    put_tag(out.get(), c, f, tag);
    return to_hex(written(out.get()));
}

// Up to 30 the number sits in the low five bits: a0 is class 2 (80) plus the constructed bit (20).
// From 31 on those bits are all ones and digits of seven bits follow, with the top bit set on all
// but the last: 16384 is 1, 0, 0 and so 81 80 00.
TEST(BerTags, TagNumbersAreWrittenInTheShortestFormAndReadBack) {
    struct Case {
        int32_t tag;
        const char *octets;
    } cases[] = {
        {0, "a0"},         {30, "be"},          {31, "bf 1f"},          {127, "bf 7f"},
        {128, "bf 81 00"}, {16383, "bf ff 7f"}, {16384, "bf 81 80 00"}, {2097151, "bf ff ff 7f"},
        {2097152, "bf 81 80 80 00"}, {268435455, "bf ff ff ff 7f"}, {268435456, "bf 81 80 80 80 00"},
        {INT32_MAX, "bf 87 ff ff ff 7f"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(written_tag(2, 1, c.tag), c.octets) << c.tag;
        Stream in;
        bind_octets(in.get(), hex(c.octets));
        // 9 is neither a class (0 to 3) nor a form (0 or 1), and -1 is no tag, so a result that
        // get_tag left unset would be noticed.
        class_range cl = 9;
        form_range f = 9;
        int32_t t = -1;
        ASSERT_TRUE(get_tag(in.get(), &cl, &f, &t)) << c.tag;
        EXPECT_EQ(t, c.tag);
        EXPECT_EQ(cl, 2);
        EXPECT_EQ(f, 1);
        EXPECT_EQ(in->buffer_position, static_cast<int32_t>(hex(c.octets).size()));
    }
    EXPECT_EQ(written_tag(0, 0, 30), "1e");
    EXPECT_EQ(written_tag(1, 0, 31), "5f 1f");
    EXPECT_EQ(written_tag(3, 1, 5), "e5");
}

TEST(BerTags, OversizedAndTruncatedTagsAreRefused) {
    Stream in;
    // The digits are 8, 0, 0, 0, 0, which is 8 * 2^28 = 2^31, one more than INT32_MAX.
    bind_octets(in.get(), hex("1f 88 80 80 80 00"));
    class_range c;
    form_range f;
    int32_t t;
    EXPECT_FALSE(get_tag(in.get(), &c, &f, &t));
    EXPECT_EQ(x400_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "tag id too large for 32 bit integer");

    Stream cut;
    // The top bit of 81 promises another digit, but the buffer ends there.
    bind_octets(cut.get(), hex("1f 81"));
    EXPECT_FALSE(get_tag(cut.get(), &c, &f, &t));
    EXPECT_EQ(reply_text(), "stream exhausted reading buffer");

    // leading zero digits are read as the number they spell
    Stream padded;
    bind_octets(padded.get(), hex("9f 80 80 05"));
    ASSERT_TRUE(get_tag(padded.get(), &c, &f, &t));
    EXPECT_EQ(t, 5);
}

TEST(BerTags, WholeIdentifierOctetsRefuseTheExtensionForm) {
    Stream in;
    bind_octets(in.get(), hex("a3 bf 05"));
    int32_t v = 0;
    ASSERT_TRUE(peek_entire_tag(in.get(), &v));
    EXPECT_EQ(v, 0xa3);
    EXPECT_EQ(in->buffer_position, 0);
    ASSERT_TRUE(get_entire_tag(in.get(), &v));
    EXPECT_EQ(in->buffer_position, 1);
    // The low five bits of bf are all ones, which announces a number in further octets, and that
    // does not fit a result of one octet. The refused peek leaves the position at 1, whereas the
    // refused get below has consumed the octet and stands at 2.
    EXPECT_FALSE(peek_entire_tag(in.get(), &v));
    EXPECT_EQ(reply_text(), "extension id illegal in this context");
    EXPECT_EQ(in->buffer_position, 1);
    EXPECT_FALSE(get_entire_tag(in.get(), &v));
    EXPECT_EQ(x400_reply.rp_val, 201);
    EXPECT_EQ(in->buffer_position, 2);
}

TEST(BerLengths, LengthsAreWrittenShortestOrPaddedAndReadWithTheirOctetCount) {
    struct Case {
        // count is the least number of octets to write, the first one included: 3 with length 5
        // gives 82 00 05. A count of 1 gives the shortest form, 9 is held to five octets, and a
        // negative length gives 80 whatever the count.
        int32_t count, length;
        const char *octets;
    } cases[] = {
        {1, 0, "00"},          {1, 127, "7f"},          {1, 128, "81 80"},         {1, 255, "81 ff"},
        {1, 256, "82 01 00"},  {1, 65535, "82 ff ff"},  {1, 65536, "83 01 00 00"}, {1, 16777215, "83 ff ff ff"},
        {1, 16777216, "84 01 00 00 00"}, {1, INT32_MAX, "84 7f ff ff ff"}, {1, -1, "80"}, {3, -5, "80"},
        {3, 5, "82 00 05"},    {2, 5, "81 05"},         {5, 5, "84 00 00 00 05"},  {9, 300, "84 00 00 01 2c"},
    };
    for (const Case &c : cases) {
        Stream out;
        stream_output_buffer(out.get());
        put_length_length(out.get(), c.count, c.length);
        EXPECT_EQ(to_hex(written(out.get())), c.octets) << c.length;
        Stream in;
        bind_octets(in.get(), hex(c.octets));
        int32_t n = 0, len = 0;
        ASSERT_TRUE(get_length_length(in.get(), &n, &len)) << c.octets;
        // The indefinite form carries no number, so -5 comes back as -1.
        EXPECT_EQ(len, c.length < 0 ? -1 : c.length);
        EXPECT_EQ(n, static_cast<int32_t>(hex(c.octets).size()));
    }
    Stream out;
    stream_output_buffer(out.get());
    put_length(out.get(), 256);
    put_length(out.get(), -7);
    EXPECT_EQ(to_hex(written(out.get())), "82 01 00 80");
}

TEST(BerLengths, LeadingZerosAreAcceptedAndOverflowsRefusedUnconsumed) {
    int32_t len = 0;
    Stream padded;
    // Two lengths in a row, with 5 and 10 octets after the first. Since the leading ones are zero
    // the values still fit, so the limit is on the value and not on the number of octets.
    bind_octets(padded.get(), hex("85 00 00 00 00 05 8a 00 00 00 00 00 00 00 00 00 07"));
    ASSERT_TRUE(get_length(padded.get(), &len));
    EXPECT_EQ(len, 5);
    ASSERT_TRUE(get_length(padded.get(), &len));
    EXPECT_EQ(len, 7);

    // The values are 2^31, 2^32 and 2^32 - 1; the smallest is one above INT32_MAX.
    for (const char *big_length : {"84 80 00 00 00", "85 01 00 00 00 00", "84 ff ff ff ff"}) {
        Stream in;
        bind_octets(in.get(), hex(big_length));
        EXPECT_FALSE(get_length(in.get(), &len)) << big_length;
        EXPECT_EQ(x400_reply.rp_val, 201);
        EXPECT_EQ(reply_text(), "length is too large for 32 bit integer");
        EXPECT_EQ(in->buffer_position, 0) << "the length octets stay unconsumed";
    }

    Stream cut;
    bind_octets(cut.get(), hex("83 01 00"));
    EXPECT_FALSE(get_length(cut.get(), &len));
    EXPECT_EQ(reply_text(), "stream exhausted reading buffer");
}

TEST(BerLengths, GroupsAreNeverSplitByAFlush) {
    Stream out;
    stream_output_buffer(out.get());
    // Leaves room for three octets below the mark. The length 70000 (hex 11170) needs four, 83 01
    // 11 70, so the buffer goes out three octets short and the whole group opens the next one.
    for (int i = 0; i < STREAM_BUFFER_MARK - 3; ++i) put_octet(out.get(), 0);
    put_length(out.get(), 70000);  // four octets: would pass the mark
    put_tag(out.get(), 2, 0, 200); // three octets
    ASSERT_NE(out->buffer_first, nullptr);
    EXPECT_EQ(out->buffer_first->buffer->length, STREAM_BUFFER_MARK - 3);
    // Read directly from the working buffer, because written() would flush it into the chain.
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<char *>(out->buffer->body), out->buffer_position)),
              "83 01 11 70 9f 81 48");
}

}  // namespace
}  // namespace vorl::test
