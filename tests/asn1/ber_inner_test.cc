// Streams bound to one element of another stream: segments written by
// exchanging buffers, contents reassembled from nested segments, refused
// segments with the source's stack restored, and what disposal reports.
#include "asn1/ber_kit.h"

namespace vorl::test {
namespace {

// Everything an inner stream yields, read octet by octet.
std::string drain(stream_type *inner) {
    // get_char returns false both at the end of the contents and on a refused segment, so the
    // string alone does not tell the two apart. Callers look at reply_text() or at the result of
    // dispose_stream afterwards.
    std::string out;
    uint8_t c;
    while (get_char(inner, &c)) out += static_cast<char>(c);
    return out;
}

// One flush falls inside the loop: put_octet finds 65530 octets in the inner buffer and passes
// them on as the segment 04 82 ff fa. Disposal writes the remaining 70000 - 65530 = 4470 octets
// (hex 1176) as a second segment, so it has to come before put_constructor_end closes the 24 80
// element with 00 00.
TEST(BerInner, FlushesBecomeOctetStringSegmentsWithoutCopying) {
    Stream target;
    stream_output_buffer(target.get());
    const int32_t id = put_constructor_begin(target.get(), 4);
    Stream inner;
    stream_output_stream(inner.get(), target.get());
    // The address is noted before the loop because the flush exchanges the buffers, after which
    // inner->buffer no longer leads to this body.
    const uint8_t *first = inner->buffer->body;
    for (int i = 0; i < 70000; ++i) put_octet(inner.get(), static_cast<uint8_t>(i));
    EXPECT_EQ(target->buffer->body, first) << "the target took the filled buffer itself";
    EXPECT_TRUE(dispose_stream(inner.get(), TRUE));
    put_constructor_end(target.get(), id);
    const std::string all = written(target.get());
    ASSERT_EQ(all.size(), 2 + 4 + 65530 + 4 + 4470 + 2u);
    EXPECT_EQ(to_hex(all.substr(0, 6)), "24 80 04 82 ff fa");
    EXPECT_EQ(to_hex(all.substr(6 + 65530, 4)), "04 82 11 76");
    EXPECT_EQ(to_hex(all.substr(all.size() - 2)), "00 00");
    // The second segment must go on where the first stopped: its first octet is number 65530 of
    // the loop, and 65530 % 256 = 250.
    EXPECT_EQ(static_cast<unsigned char>(all[6 + 65530 + 4]), static_cast<unsigned char>(65530 % 256));
}

TEST(BerInner, NestedSegmentsAreReassembledAndTheSourceLeftAfterTheElement) {
    struct Case {
        const char *element, *contents;
        int32_t eid, elength;
    } cases[] = {
        {"24 80 24 80 04 02 41 42 00 00 04 01 43 24 03 04 01 44 00 00", "ABCD", 4, -2},
        {"24 0c 04 01 41 24 80 04 01 42 00 00 04 00", "AB", 4, -2},
        {"04 03 41 42 43", "ABC", 4, -2},
        {"24 80 00 00", "", 4, -2},
    };
    // The 02 01 07 appended to the element stands for whatever follows it in the source; the
    // position must stop just before it, with any end-of-contents octets consumed. In the second
    // case 0c counts 12 octets: 04 01 41 (3), 24 80 04 01 42 00 00 (7) and the empty segment 04 00
    // (2).
    for (const Case &c : cases) {
        Stream src;
        const std::string element = hex(c.element);
        bind_octets(src.get(), element + hex("02 01 07"));
        Stream inner;
        ASSERT_TRUE(stream_input_stream(src.get(), inner.get(), c.eid, c.elength)) << c.element;
        EXPECT_EQ(drain(inner.get()), c.contents) << c.element;
        EXPECT_EQ(reply_text(), "stream exhausted reading stream");
        EXPECT_TRUE(dispose_stream(inner.get(), TRUE)) << c.element;
        EXPECT_EQ(src->buffer_position, static_cast<int32_t>(element.size())) << c.element;
        EXPECT_EQ(src->stack_index, 0);
    }
    // the caller read the identifier (and the length) itself
    Stream src;
    bind_octets(src.get(), hex("a5 80 04 01 58 00 00"));
    class_range cl;
    form_range f;
    int32_t t, len;
    ASSERT_TRUE(get_tag(src.get(), &cl, &f, &t));
    ASSERT_TRUE(get_length(src.get(), &len));
    Stream inner;
    // Nothing of the header is left to read here, so -1 stands in place of an expected id and len,
    // itself -1 for the indefinite form, is handed over. The final position 7 takes in the 00 00
    // that closes a5.
    ASSERT_TRUE(stream_input_stream(src.get(), inner.get(), -1, len));
    EXPECT_EQ(drain(inner.get()), "X");
    EXPECT_TRUE(dispose_stream(inner.get(), TRUE));
    EXPECT_EQ(src->buffer_position, 7);
}

TEST(BerInner, BadSegmentsFailAndRestoreTheSourcesStack) {
    struct Case {
        const char *element, *text;
    } cases[] = {
        {"24 80 04 01 41 02 01 05 00 00", "stream segments must have octet id"},
        {"24 80 04 01 41 44 01 05 00 00", "class not universal for stream segment"},
        {"24 80 04 80 41 00 00 00 00", "indefinite length on primitive string"},
        {"24 03 04 05 41 42 43 44 45", "stream segment runs past the end of its enclosing element"},
        {"24 02 24 80 00 00", "stream segment runs past the end of its enclosing element"},
        {"24 80 04 01 41 04", "stream exhausted reading buffer; while getting a stream segment length"},
        {"24 80 04 01 41", "stream exhausted reading buffer; stream segment tag expected"},
        {"24 80 04 05 41", "stream exhausted reading buffer; while attempting to read stream content"},
    };
    for (const Case &c : cases) {
        Stream src;
        bind_octets(src.get(), hex("30 80") + hex(c.element));
        int32_t v, len;
        ASSERT_TRUE(get_entire_tag(src.get(), &v));
        ASSERT_TRUE(get_length(src.get(), &len));
        // With an entry already on the stack, a failure that cleared the whole stack would show as
        // index 0; the index must come back to 1, both after the failed read and after disposal.
        src->stack_index = 1;  // an outer reader's entry
        src->stack[0].left = STREAM_INDEFINITE;
        src->stack[0].limit = INT64_MAX;
        Stream inner;
        // Binding succeeds in all these cases because the outermost identifier and length are
        // sound; the fault is met when drain walks the segments.
        ASSERT_TRUE(stream_input_stream(src.get(), inner.get(), 4, -2)) << c.element;
        drain(inner.get());
        EXPECT_EQ(x400_reply.rp_val, 201) << c.element;
        EXPECT_EQ(reply_text(), c.text) << c.element;
        EXPECT_EQ(src->stack_index, 1) << c.element;
        EXPECT_FALSE(dispose_stream(inner.get(), TRUE)) << c.element;
        EXPECT_EQ(src->stack_index, 1) << c.element;
    }
}

TEST(BerInner, DisposalReportsContentsLeftOverAndTheBindingsRefusals) {
    Stream src;
    // The contents are 41 42 43 and then 02 01, which are plain octets of the second segment
    // although they look like a header. After three reads disposal skips those two and the 00 00,
    // and stops at 2 + 5 + 4 + 2 = 13, before 05 00.
    bind_octets(src.get(), hex("24 80 04 03 41 42 43 04 02 02 01 00 00 05 00"));
    Stream inner;
    ASSERT_TRUE(stream_input_stream(src.get(), inner.get(), 4, -2));
    uint8_t c;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get_char(inner.get(), &c));
    EXPECT_FALSE(dispose_stream(inner.get(), TRUE)) << "two octets were left unread";
    EXPECT_EQ(src->buffer_position, 13);
    EXPECT_EQ(src->stack_index, 0);

    struct Bind {
        const char *element, *text;
    } binds[] = {
        {"02 01 05", "expected stream id 4, got id 2"},
        {"44 01 05", "class not universal for stream value"},
        {"04", "stream exhausted reading buffer; while getting a stream length"},
        {"", "stream exhausted reading buffer; stream tag expected"},
    };
    // These faults lie in the element's own identifier or length, so the binding itself refuses
    // them and must leave no stack entry behind.
    for (const Bind &b : binds) {
        Stream s, i;
        bind_octets(s.get(), hex(b.element));
        EXPECT_FALSE(stream_input_stream(s.get(), i.get(), 4, -2)) << b.element;
        EXPECT_EQ(reply_text(), b.text);
        EXPECT_EQ(s->stack_index, 0);
    }
}

}  // namespace
}  // namespace vorl::test
