// Constructed elements on output: back-patched short lengths, the
// indefinite form otherwise, the flush before an opening, and the aborts of
// a misused stack.
#include "asn1/ber_kit.h"

namespace vorl::test {
namespace {

std::string element_with(int contents) {
    Stream out;
    stream_output_buffer(out.get());
    const int32_t id = put_constructor_begin(out.get(), 16);
    for (int i = 0; i < contents; ++i) put_octet(out.get(), 0x41);
    put_constructor_end(out.get(), id);
    return written(out.get());
}

TEST(BerConstructed, ShortContentsGetADefiniteLengthLongerOnesTheIndefiniteForm) {
    EXPECT_EQ(to_hex(element_with(0)), "30 00");
    const std::string e127 = element_with(127);
    EXPECT_EQ(to_hex(e127.substr(0, 2)), "30 7f");
    EXPECT_EQ(e127.size(), 129u);
    const std::string e128 = element_with(128);
    EXPECT_EQ(to_hex(e128.substr(0, 2)), "30 80");
    EXPECT_EQ(to_hex(e128.substr(e128.size() - 2)), "00 00");
    EXPECT_EQ(e128.size(), 132u);
}

TEST(BerConstructed, NestedElementsCloseInnermostFirstAndTheCallersIdentifierIsKept) {
    Stream out;
    stream_output_buffer(out.get());
    const int32_t outer = put_constructor_begin(out.get(), 17);
    put_tag(out.get(), 2, 1, 200);
    const int32_t tagged = put_constructor_begin(out.get(), -200);
    const int32_t bare = put_constructor_begin(out.get(), 0);
    EXPECT_LT(outer, tagged);
    EXPECT_LT(tagged, bare);
    EXPECT_EQ(out->stack[out->stack_index - 2].element, 200);
    put_octet(out.get(), 5);
    put_constructor_end(out.get(), bare);
    put_constructor_end(out.get(), tagged);
    put_constructor_end(out.get(), outer);
    EXPECT_EQ(to_hex(written(out.get())), "31 06 bf 81 48 02 01 05");
    EXPECT_EQ(out->stack_index, 0);
}

TEST(BerConstructed, AnOpeningNearTheMarkFlushesFirstAndAFlushInsideForcesTheIndefiniteForm) {
    for (int at : {65402, 65403}) {
        Stream out;
        stream_output_buffer(out.get());
        for (int i = 0; i < at; ++i) put_octet(out.get(), 0);
        const int32_t id = put_constructor_begin(out.get(), 0);
        EXPECT_EQ(out->buffer_id, at == 65402 ? 0 : 1) << at;
        for (int i = 0; i < 127; ++i) put_octet(out.get(), 1);
        put_constructor_end(out.get(), id);
        const std::string all = written(out.get());
        ASSERT_EQ(all.size(), static_cast<size_t>(at) + 128) << at;
        EXPECT_EQ(static_cast<unsigned char>(all[at]), 0x7f) << at;
    }
    // contents that a flush splits keep the placeholder, however short
    Stream out;
    stream_output_buffer(out.get());
    for (int i = 0; i < 65000; ++i) put_octet(out.get(), 0);
    const int32_t id = put_constructor_begin(out.get(), 16);
    for (int i = 0; i < 600; ++i) put_octet(out.get(), 1);
    put_constructor_end(out.get(), id);
    const std::string all = written(out.get());
    EXPECT_EQ(to_hex(all.substr(65000, 2)), "30 80");
    EXPECT_EQ(to_hex(all.substr(all.size() - 2)), "00 00");
    EXPECT_EQ(all.size(), 65000u + 2 + 600 + 2);
}

TEST(BerConstructed, MisusedStacksAbortThroughTheModuleWithTheirText) {
    Stream a;
    stream_output_buffer(a.get());
    const int32_t outer = put_constructor_begin(a.get(), 16);
    put_constructor_begin(a.get(), 4);
    std::string line = abort_line([&] { put_constructor_end(a.get(), outer); });
    EXPECT_NE(line.find("Id mismatch on output stack pop.\n"), std::string::npos) << line;

    Stream b;
    stream_output_buffer(b.get());
    line = abort_line([&] { put_constructor_end(b.get(), 1); });
    EXPECT_NE(line.find("Empty output stream stack popped."), std::string::npos) << line;

    Stream c;
    stream_output_null(c.get());
    line = abort_line([&] {
        for (int i = 0; i < STREAM_STACK_SIZE + 1; ++i) put_constructor_begin(c.get(), 16);
    });
    EXPECT_NE(line.find("Unsufficient ASN.1 stream stack space."), std::string::npos) << line;
    EXPECT_EQ(c->stack_index, STREAM_STACK_SIZE);
}

}  // namespace
}  // namespace vorl::test
