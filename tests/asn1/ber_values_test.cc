// BER values read and written: the byte forms of integers, object
// identifiers and bit strings, every failure text of the readers, strings
// whole and in chunks, the GeneralIdentifier, times, and EXTERNAL
// positioning built by hand (pyasn1's side is in ber_values_oracle_test).
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <vector>

#include "asn1/ber_kit.h"
#include "vorl/asn1/values.h"
#include "vorl/header/dates.h"

namespace vorl::test {
namespace {

// Pins the octets, values and reply texts of the BER value routines with elements spelled out in
// hex. Most tests are tables: a row's octets are bound to a fresh stream, one reader runs, and its
// value, its reply or the stream's position is compared. For the writers, write_with runs a put
// routine on a buffer stream and returns the octets it wrote. The readers report through the
// global x400_reply, so the failure tables clear its line before each row. Many inputs go on with
// another octet or a NULL behind the element, because a reader has to stop exactly at its end.
std::string write_with(const std::function<void(stream_type *)> &put) {
    Stream out;
    stream_output_buffer(out.get());
    put(out.get());
    return written(out.get());
}

// Cuts each arc into three 32-bit digits, the lowest first: 2^32 + 5 becomes {5, 1, 0}. Bits from
// 2^96 up are lost, and the caller keeps the list within the arcs array.
oid make_oid(std::initializer_list<unsigned __int128> arcs) {
    oid o{};
    for (unsigned __int128 a : arcs) {
        oid_value &v = o.arcs[o.length++];
        v.digits[0] = static_cast<uint32_t>(a);
        v.digits[1] = static_cast<uint32_t>(a >> 32);
        v.digits[2] = static_cast<uint32_t>(a >> 64);
    }
    return o;
}
std::string dotted(const oid &o) {
    vstring t;
    x400_encode_oid(&o, &t, FALSE);
    return str(t);
}
// A bit string lies in a vstring whose length counts bits, while vs sets it to the number of
// octets. With two octets and nbits = 10 only the top two bits of the second one count.
vstring bits_of(const std::string &octets, int32_t nbits) {
    vstring v = vs(octets);
    v.length = nbits;
    return v;
}
// Rounds up to whole octets: 10 bits take (10 + 7) / 8 = 2, and 0 bits give an empty string.
std::string bit_body(const vstring &v) { return std::string(v.body, static_cast<size_t>((v.length + 7) / 8)); }

// The next octet of the stream, -1 at its end: where a reader left it.
int next_octet(stream_type *s) {
    uint8_t c;
    // Octets come back as 0 to 255, so -1 cannot be taken for one.
    return get_char(s, &c) ? c : -1;
}

TEST(BerValues, ByteFormsWrittenAndReadBack) {
    // One row drives both directions: put must produce exactly these octets, and get must read the
    // same value back from them. get returns "ok" or what it found instead, so a mismatch shows
    // the wrong value.
    struct Case {
        const char *name;
        std::function<void(stream_type *)> put;
        const char *octets;
        std::function<std::string(stream_type *)> get;  // the value read back, as text
    };
    // Both closures copy v, because they run after this helper has returned.
    auto int_case = [](int32_t v, const char *octets) {
        return Case{"integer", [v](stream_type *s) { put_integer(s, FALSE, v); }, octets, [v](stream_type *s) {
                        int32_t r = 0;
                        return get_integer(s, FALSE, &r) && r == v ? std::string("ok") : std::to_string(r);
                    }};
    };
    // Two arcs go into the first subidentifier: 2.999 is 80 + 999 = 1079 = 8 x 128 + 55, hence 88
    // 37. Later arcs stand alone: 840 = 6 x 128 + 72 gives 86 48.
    auto oid_case = [](oid o, const char *octets) {
        return Case{"oid", [o](stream_type *s) { put_oid(s, FALSE, &o); }, octets, [o](stream_type *s) {
                        oid r{};
                        return get_oid(s, FALSE, &r) && dotted(r) == dotted(o) ? std::string("ok") : dotted(r);
                    }};
    };
    // The integers lie where the content length changes. 127 fits one octet, but 128 needs a
    // leading 00 to stay positive; -128 fits in 80, but -129 needs ff 7f.
    const Case cases[] = {
        int_case(127, "02 01 7f"),
        int_case(128, "02 02 00 80"),
        int_case(-128, "02 01 80"),
        int_case(-129, "02 02 ff 7f"),
        int_case(16777216, "02 04 01 00 00 00"),
        int_case(INT32_MIN, "02 04 80 00 00 00"),
        int_case(-8388609, "02 04 ff 7f ff ff"),
        int_case(0, "02 01 00"),
        {"enumerated", [](stream_type *s) { put_enumerated(s, FALSE, 300); }, "0a 02 01 2c",
         [](stream_type *s) {
             int32_t r = 0;
             return get_enumerated(s, FALSE, &r) && r == 300 ? std::string("ok") : std::to_string(r);
         }},
        {"boolean", [](stream_type *s) { put_boolean(s, FALSE, TRUE); }, "01 01 ff",
         [](stream_type *s) {
             boolean r = FALSE;
             return get_boolean(s, FALSE, &r) && r ? std::string("ok") : reply_text();
         }},
        {"null", [](stream_type *s) { put_null(s, FALSE); }, "05 00",
         [](stream_type *s) { return get_null(s, FALSE) ? std::string("ok") : reply_text(); }},
        oid_case(make_oid({2, 6, 1, 5, 0}), "06 04 56 01 05 00"),
        oid_case(make_oid({1, 2, 840, 113556}), "06 06 2a 86 48 86 f7 14"),
        // the first subidentifier is 40 x arc 1 + arc 2 in base 128
        oid_case(make_oid({2, 999, 3}), "06 03 88 37 03"),
        oid_case(make_oid({2, 39}), "06 01 77"),
        {"bitstring 10", [](stream_type *s) {
             // Ten bits in two octets leave six unused, the 06 in front of the contents.
             vstring b = bits_of("\xa5\xc0", 10);
             put_bitstring(s, FALSE, &b);
         },
         "03 03 06 a5 c0",
         [](stream_type *s) {
             vstring r;
             return get_bitstring(s, 3, &r) && r.length == 10 && bit_body(r) == "\xa5\xc0" ? std::string("ok")
                                                                                         : std::to_string(r.length);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.octets);
        EXPECT_EQ(to_hex(write_with(c.put)), c.octets) << c.name;
        Stream in;
        // The extra 05 shows where the reader stopped: one that goes too far swallows it, one that
        // stops short leaves another octet in front of it.
        bind_octets(in.get(), hex(c.octets) + "\x05");
        EXPECT_EQ(c.get(in.get()), "ok") << c.name;
        EXPECT_EQ(next_octet(in.get()), 5) << "the stream stands after the element";
    }
}

TEST(BerValues, ReadsSignExtendedAndLooseForms) {
    Stream in;
    // Forms the writers do not produce are accepted. The first element spells -2 in four octets
    // where one would do, and the boolean 05 counts as true although the writer puts ff. In each
    // integer the top bit of the first content octet carries the sign, so ff 00 is -256 and 80 00
    // 00 is -8388608.
    bind_octets(in.get(), hex("02 04 ff ff ff fe 02 01 ff 02 02 ff 00 01 01 05 02 03 80 00 00"));
    int32_t v = 0;
    ASSERT_TRUE(get_integer(in.get(), FALSE, &v));
    EXPECT_EQ(v, -2);
    ASSERT_TRUE(get_integer(in.get(), FALSE, &v));
    EXPECT_EQ(v, -1);
    ASSERT_TRUE(get_integer(in.get(), FALSE, &v));
    EXPECT_EQ(v, -256);
    boolean b = FALSE;
    ASSERT_TRUE(get_boolean(in.get(), FALSE, &b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(get_integer(in.get(), FALSE, &v));
    EXPECT_EQ(v, -8388608);
}

// A reader's failure: its text, and how many octets it consumed.
TEST(BerValues, FailureTexts) {
    using reader = std::function<bool(stream_type *)>;
    // The wrappers give the readers one signature, so that a table row can name any of them. The
    // value read is dropped, since only the failure counts here.
    const reader integer = [](stream_type *s) { int32_t v; return get_integer(s, FALSE, &v) != FALSE; };
    const reader enumerated = [](stream_type *s) { int32_t v; return get_enumerated(s, FALSE, &v) != FALSE; };
    const reader boolean_ = [](stream_type *s) { boolean v; return get_boolean(s, FALSE, &v) != FALSE; };
    const reader null_ = [](stream_type *s) { return get_null(s, FALSE) != FALSE; };
    const reader oid_ = [](stream_type *s) { oid v; return get_oid(s, FALSE, &v) != FALSE; };
    const reader bits = [](stream_type *s) { vstring v; return get_bitstring(s, 3, &v) != FALSE; };
    const reader string19 = [](stream_type *s) { vstring v; return get_vstring(s, 19, &v) != FALSE; };
    const reader string4 = [](stream_type *s) { vstring v; return get_vstring(s, 4, &v) != FALSE; };
    const reader general = [](stream_type *s) { vstring v; return get_general(s, &v) != FALSE; };
    // The 21 content octets stand for 22 arcs, as 2a alone gives 1 and 2. Twenty arcs still fit,
    // as the next test shows.
    std::string oid21 = "06 15 2a";
    for (int i = 0; i < 20; ++i) oid21 += " 01";
    struct Case {
        const reader *read;
        // In the row for 2^96, a0 carries 2^5 and thirteen groups of 7 bits follow: 5 + 91 = 96,
        // one bit position past what three 32-bit digits hold.
        std::string octets;
        const char *text;
        // The stream's position at the failure, which tells the step that failed: 1 after the
        // identifier, 2 after a short length. Faulty contents, such as 8 unused bits or an OID
        // that ends in a continued octet, also give 2, because the position still stands in front
        // of them. -1 leaves it unchecked.
        int consumed;
    } cases[] = {
        {&integer, "02 05 00 80 00 00 00", "integer value will not fit in 32 bits", 2},
        {&integer, "02 00", "integer value will not fit in 32 bits", 2},
        {&integer, "42 01 00", "class not universal for integer value", 1},
        {&integer, "22 01 00", "form not primitive for integer value", 1},
        {&integer, "04 01 00", "expected integer id, found id = 4", 1},
        {&integer, "", "; integer tag expected", -1},
        {&enumerated, "0a 05 00 00 00 00 00", "enumerated value will not fit in 32 bits", 2},
        {&enumerated, "02 01 00", "expected enumerated id, found id = 2", 1},
        {&boolean_, "01 02 ff ff", "boolean length must be one; got length = 2", 2},
        {&boolean_, "81 01 00", "class not universal for boolean value", 1},
        {&null_, "05 01 00", "null length must be zero; got length = 1", 2},
        {&null_, "25 00", "form not primitive for null value", 1},
        {&oid_, "06 02 2a 86", "OID ends with continued number", 2},
        {&oid_, oid21, "OID contains too many numbers", 2},
        // 2^96 as the third arc
        {&oid_, "06 0f 2a a0 80 80 80 80 80 80 80 80 80 80 80 80 00", "OID number is too large", 2},
        {&oid_, "06 00", "OID will not fit in buffer, length = 0", 2},
        {&oid_, "02 01 00", "expected OID id, found id = 2", 1},
        {&bits, "03 02 08 00", "illegal unused bit count in bitstring", 2},
        // an empty piece declares no unused bits
        {&bits, "03 01 03", "illegal unused bit count in bitstring", 2},
        {&bits, "23 80 03 02 00 ff 03 01 03 00 00", "illegal unused bit count in bitstring", 8},
        {&bits, "23 00", "unused bit count field not in bitstring", 2},
        {&bits, "23 80 03 00 00 00", "unused bit count field not in bitstring", 6},
        {&bits, "23 03 04 01 00", "bitstring segments must have bitstring id", 4},
        {&bits, "23 03 43 01 00", "class not universal for bitstring segment", 3},
        {&bits, "03 80", "indefinite length on primitive bitstring", 2},
        {&bits, "04 01 00", "expected bitstring id, got id 4", 1},
        {&bits, "43 01 00", "class not universal for bitstring value", 1},
        {&bits, "23 80", "; bitstring segment tag expected", -1},
        {&string19, "0c 01 41", "expected string id 19, got id 12", 1},
        {&string19, "53 01 41", "class not universal for string value", 1},
        {&string4, "24 80 03 01 00 00 00", "string segments must have octet id", 4},
        {&string4, "24 80 44 01 00 00 00", "class not universal for string segment", 3},
        {&string4, "04 80", "indefinite length on primitive string", 2},
        {&string4, "24 80", "; string segment tag expected", -1},
        {&string4, "24 03 04 05 41", "string segment runs past the end of its enclosing element", 4},
        {&general, "03 82 01 00", "GeneralIdentifier type tag value expected, got 130", 2},
        {&general, "04 80 01 2a 00", "Expected GeneralIdentifier length 4, got 3", 4},
        {&general, "80 80 01 2a 01 00", "GeneralIdentifier EOC tag value expected, got 1", 5},
        {&general, "0a a1 08 19 03 61 62 63 0c 01 64", "GeneralIdentifier desc str segs must have octet id", 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.octets);
        Stream in;
        bind_octets(in.get(), hex(c.octets));
        // The reply outlives each call, so without this a row could match the text of the row
        // before it.
        x400_reply.rp_line.length = 0;
        EXPECT_FALSE((*c.read)(in.get()));
        // a nested step's phrase follows the failed step's text
        if (c.text[0] == ';') {
            EXPECT_TRUE(reply_text().ends_with(c.text)) << reply_text();
        } else {
            EXPECT_EQ(reply_text(), c.text);
            EXPECT_EQ(x400_reply.rp_val, RP_NO);
        }
        if (c.consumed >= 0) {
            EXPECT_EQ(in->buffer_position, c.consumed);
        }
        // Failures inside nested segments must also leave the stack index at 0.
        EXPECT_EQ(in->stack_index, 0);
    }
}

TEST(BerValues, ObjectIdentifierContentsAndLargeArcs) {
    // The largest arc an oid can hold, all ones in its three digits.
    const unsigned __int128 top = (static_cast<unsigned __int128>(1) << 96) - 1;
    // 20 arcs of 96 bits, the second under arc 2 too
    oid big_oid = make_oid({2, top});
    for (int i = 2; i < 20; ++i) big_oid.arcs[big_oid.length++] = make_oid({top}).arcs[0];
    const std::string octets = write_with([&](stream_type *s) {
        // near the mark: the identifier must still fit in the buffer whole
        for (int i = 0; i < 65500; ++i) put_octet(s, 0);
        put_oid(s, FALSE, &big_oid);
    });
    // Cuts off the 65500 filler octets and leaves the identifier, length and contents of the OID.
    const std::string element = octets.substr(65500);
    ASSERT_EQ(element.substr(0, 3), hex("06 82 01"));  // 280 content octets, the long length form
    Stream in;
    bind_octets(in.get(), element.substr(0, 4000));
    oid back{};
    ASSERT_TRUE(get_oid(in.get(), FALSE, &back)) << reply_text();
    EXPECT_EQ(back.length, 20);
    EXPECT_EQ(dotted(back), dotted(big_oid));

    // contents held in memory; a negative (marked) count writes its arcs
    oid r{};
    bigvstring b = big(hex("88 37 03"));
    ASSERT_TRUE(get_oid_string(&b, &r));
    EXPECT_EQ(dotted(r), "2.999.3");
    // Only the length is changed. Without an octet there is no first subidentifier to split into
    // two arcs.
    b.length = 0;
    EXPECT_FALSE(get_oid_string(&b, &r));
    EXPECT_EQ(reply_text(), "zero length OID is illegal");
    oid marked = make_oid({1, 3, 6});
    // The writer goes by the magnitude of the count, so the mark does not show in the octets: 2b
    // is 40 + 3 and 06 follows.
    marked.length = -3;
    EXPECT_EQ(to_hex(write_with([&](stream_type *s) { put_oid(s, FALSE, &marked); })), "06 02 2b 06");
    // a missing second arc counts as 0; a first arc above 2 is taken modulo 3
    EXPECT_EQ(to_hex(write_with([](stream_type *s) {
                  // 40 x 1 + 0 = 40, which is 28 in hex. The TRUE in the next call leaves out the
                  // identifier, so the output begins with the length.
                  oid one = make_oid({1});
                  put_oid(s, TRUE, &one);
              })),
              "01 28");
    EXPECT_EQ(to_hex(write_with([](stream_type *s) {
                  // 4 modulo 3 is 1, so the octet is 40 + 5 = 45, 2d in hex.
                  oid four = make_oid({4, 5});
                  put_oid(s, FALSE, &four);
              })),
              "06 01 2d");
}

TEST(BerValues, BitStringSegments) {
    // The body is what remains once each piece has lost its unused bits and the rest is joined. In
    // the first row a0 with 4 unused bits gives 1010 and ff gives eight ones, together af f0. In
    // the third row 111 and 11 make 11111, f8. The fourth row nests a constructed segment that
    // adds nothing.
    struct Case {
        std::string octets;
        int32_t bits;
        std::string body;
    } cases[] = {
        {"23 80 03 02 04 a0 03 02 00 ff 00 00", 12, "\xaf\xf0"},
        // unused bits in a middle piece: the next bits follow the last used one
        {"23 80 03 02 04 a0 03 02 04 f0 00 00", 8, "\xaf"},
        {"23 80 03 02 05 e0 03 02 06 c0 00 00", 5, "\xf8"},
        {"23 09 03 02 03 e0 23 03 03 01 00", 5, "\xe0"},
        {"03 01 00", 0, ""},
        {"23 80 03 00 03 01 00 00 00", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.octets);
        Stream in;
        bind_octets(in.get(), hex(c.octets));
        vstring r;
        ASSERT_TRUE(get_bitstring(in.get(), 3, &r)) << reply_text();
        EXPECT_EQ(r.length, c.bits);
        // The number of low bits in the last octet that do not count: 12 bits leave 4. The outer
        // modulo turns the 8 of a full octet into 0. These bits are masked out below, so the test
        // does not depend on what the reader leaves in them.
        const int mask_bits = (8 - c.bits % 8) % 8;
        std::string got = bit_body(r);
        if (!got.empty()) got.back() = static_cast<char>(got.back() & (0xFF << mask_bits));
        EXPECT_EQ(to_hex(got), to_hex(c.body));
    }
    // past 252 octets: the rest and its unused-bit counts are dropped
    std::string over = hex("23 80 03 81 fe 00") + std::string(253, '\x55') + hex("03 02 04 a0 00 00");
    Stream in;
    // The first segment has 254 content octets, the unused-bit count and 253 of data, one more
    // than is kept. The second would add four bits.
    bind_octets(in.get(), over);
    vstring r;
    ASSERT_TRUE(get_bitstring(in.get(), 3, &r)) << reply_text();
    EXPECT_EQ(r.length, BITSTRING_MAX_BITS);
    EXPECT_EQ(std::string(r.body, 252), std::string(252, '\x55'));
    // What was dropped has still been consumed, the closing end-of-contents pair included.
    EXPECT_EQ(next_octet(in.get()), -1);
    // the writer leaves the unused low bits as they are
    vstring odd = bits_of("\xff\xff", 9);
    EXPECT_EQ(to_hex(write_with([&](stream_type *s) { put_bitstring(s, FALSE, &odd); })), "03 03 07 ff ff");
}

TEST(BerValues, StringsKeepWhatFitsAndReadTheRest) {
    const std::string text(300, 'P');
    Stream in;
    // 01 2c is 300, more than the 252 octets a vstring keeps. The second element comes in segments
    // of "ab", nothing and "cde".
    bind_octets(in.get(), hex("13 82 01 2c") + text + hex("24 80 04 02") + "ab" + hex("04 00 04 03") + "cde" +
                              hex("00 00 05"));
    vstring v;
    ASSERT_TRUE(get_vstring(in.get(), 19, &v));
    EXPECT_EQ(str(v), text.substr(0, 252));
    // This works only because the 48 octets that did not fit were read past; otherwise the reader
    // would find a P where an identifier belongs.
    ASSERT_TRUE(get_vstring(in.get(), 4, &v));
    EXPECT_EQ(str(v), "abcde");
    EXPECT_EQ(next_octet(in.get()), 5);

    // the writers: primitive, limited, with or without the identifier
    const vstring abc = vs("abcdef");
    // The limit cuts the length along with the contents, giving 04 02 61 62. Tag 0 leaves out the
    // identifier alone, so the last value starts with its length 06.
    EXPECT_EQ(to_hex(write_with([&](stream_type *s) {
                  put_vstring(s, 19, &abc);
                  put_vstring_limit(s, 4, &abc, 2);
                  put_vstring(s, 0, &abc);
              })),
              "13 06 61 62 63 64 65 66 04 02 61 62 06 61 62 63 64 65 66");
    bigvstring long_text = big(std::string(8192, 'x'));
    const std::string w = write_with([&](stream_type *s) { put_bigvstring(s, 4, &long_text); });
    // 8192 is 20 00 in hex, a length in two octets behind 82.
    EXPECT_EQ(to_hex(w.substr(0, 4)), "04 82 20 00");
    Stream back;
    bind_octets(back.get(), w.substr(0, 4) + std::string(8188, 'x'));
    bigvstring got;
    EXPECT_FALSE(get_bigvstring(back.get(), 4, &got));  // four octets short
}

// Gathers what get_string_chunks delivers, each piece with the flag that says whether it ends a
// line. take is static so that it can be passed as a plain function; the collecting object reaches
// it through the context pointer, and its TRUE lets the reading go on.
struct Chunks {
    std::vector<std::pair<std::string, bool>> got;
    static boolean take(void *context, bigvstring *chunk, boolean eol) {
        static_cast<Chunks *>(context)->got.emplace_back(str(*chunk), eol != FALSE);
        return TRUE;
    }
};

TEST(BerValues, StringChunksByLine) {
    // Line ends stay in the chunk they close, and the flag is true there. A lone CR ends a line
    // once some other octet follows it. A CR at the very end of the string is delivered with
    // false, as in the third row, and so is text without a line end.
    struct Case {
        std::string octets;
        std::vector<std::pair<std::string, bool>> chunks;
    } cases[] = {
        {hex("04 09") + "ab\r\ncd\ref", {{"ab\r\n", true}, {"cd\r", true}, {"ef", false}}},
        // a CR ending one segment and its LF opening the next: one line end
        {hex("24 80 04 03") + "ab\r" + hex("04 03") + "\ncd" + hex("00 00"), {{"ab\r\n", true}, {"cd", false}}},
        {hex("04 03") + "\n\n\r", {{"\n", true}, {"\n", true}, {"\r", false}}},
    };
    for (const Case &c : cases) {
        Stream in;
        bind_octets(in.get(), c.octets);
        Chunks out;
        ASSERT_TRUE(get_string_chunks(in.get(), 4, 13, 10, &out, Chunks::take)) << reply_text();
        EXPECT_EQ(out.got, c.chunks);
    }
    // binary: chunks of 8,190 through a file
    TempDir dir;
    const std::string path = dir.file("big.ber");
    std::string payload(20000, '\0');
    // Multiples of 7 modulo 256 run through all octet values, CR and LF among them, so a split at
    // line ends would show up in the sizes below.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened for reading. 4e 20 is 20000, and a NULL follows the string.
    std::ofstream(path, std::ios::binary) << hex("04 82 4e 20") << payload << hex("05 00");
    Stream in;
    const vstring name = vs(path);
    ASSERT_EQ(stream_input_file(in.get(), &name), 9);
    Chunks out;
    // With -1 for both line-end characters the pieces are cut by size alone: 20000 = 8190 + 8190 +
    // 3620.
    ASSERT_TRUE(get_string_chunks(in.get(), INT32_MAX, -1, -1, &out, Chunks::take)) << reply_text();
    ASSERT_EQ(out.got.size(), 3u);
    EXPECT_EQ(out.got[0].first.size(), 8190u);
    EXPECT_EQ(out.got[1].first.size(), 8190u);
    EXPECT_EQ(out.got[2].first.size(), 3620u);
    EXPECT_EQ(out.got[0].first + out.got[1].first + out.got[2].first, payload);
    for (const auto &ch : out.got) EXPECT_FALSE(ch.second);
    EXPECT_TRUE(get_null(in.get(), FALSE));
    // a routine that stops the reading
    Stream stop;
    bind_octets(stop.get(), hex("04 03") + "a\nb");
    x400_reply.rp_line.length = 0;
    // The routine refuses the first chunk and ignores its context, which may therefore be null.
    // The refusal reaches the caller as a failure with a phrase of its own.
    EXPECT_FALSE(get_string_chunks(stop.get(), 4, 13, 10, nullptr, [](void *, bigvstring *, boolean) { return FALSE; }));
    EXPECT_EQ(reply_text(), "; error in chunk output processing");
}

TEST(BerValues, GeneralIdentifierArms) {
    // Each row begins with the length, since get_general takes up after the identifier. The 80 arm
    // holds an OID and comes out dotted. The a1 arm is a list of strings joined with one blank,
    // while the segments of a single string are joined without one: "a" and "b" are segments, "c"
    // is the next string, hence "ab c".
    struct Case {
        std::string octets;  // after the caller's identifier
        const char *text;
    } cases[] = {
        {"05 80 03 2a 86 48", "1.2.840"},
        {"80 80 03 2a 86 48 00 00", "1.2.840"},
        {"0a a1 08 19 03 61 62 63 19 01 64", "abc d"},
        // an item of segments, in an indefinite sequence
        {"11 a1 80 39 80 04 01 61 04 01 62 00 00 19 01 63 00 00", "ab c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.octets);
        Stream in;
        bind_octets(in.get(), hex(c.octets + " 05"));
        vstring v;
        ASSERT_TRUE(get_general(in.get(), &v)) << reply_text();
        EXPECT_EQ(str(v), c.text);
        EXPECT_EQ(next_octet(in.get()), 5);
    }
}

// The length is written as a single octet, so the text has to stay under 128 octets; from 80 hex
// on, that octet would announce a longer form.
std::string time_element(uint8_t tag, const std::string &text) {
    return std::string(1, static_cast<char>(tag)) + std::string(1, static_cast<char>(text.size())) + text;
}

TEST(BerValues, Times) {
    // A zone with summer time, so a GeneralizedTime that names none must come out as 120 minutes
    // in June and 60 in December.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct Case {
        uint8_t tag;
        // Twelve digits can be read in two ways: 121206011200 is taken as YYMMDDhhmmss and
        // 191206011200Z as YYYYMMDDhhmm. Two-digit years are expected through he_fix_year, so the
        // table does not depend on how that function picks the century.
        std::string text;
        // 1 is a time read and 0 a text that was refused. In this table -1 goes only with a
        // UTCTime whose length is outside the bounds; a wrong identifier gives it too, as tested
        // at the end.
        int result;
        const char *reply;  // on 0 and -1
        // Second 61 and hundredths 100 mean that the text gave none; 60 is a valid second, so the
        // mark has to lie above it. Digits are filled up or cut on the right: a lone second digit
        // 5 is 50, .5 is 50 hundredths and .123 is 12. The zone is in signed minutes, -0530 being
        // -(5 x 60 + 30) = -330.
        int year, month, day, hour, minute, second, hundredths, zone;
    } cases[] = {
        {23, "9912312359Z", 1, "", he_fix_year(99), 12, 31, 23, 59, 61, 100, 0},
        {23, "9906011200-0530", 1, "", he_fix_year(99), 6, 1, 12, 0, 61, 100, -330},
        {23, "991231235960z", 1, "", he_fix_year(99), 12, 31, 23, 59, 60, 100, 0},
        {23, "990601120030+1959", 1, "", he_fix_year(99), 6, 1, 12, 0, 30, 100, 1199},
        {23, "991231235", -1, "UTCTime length must be >10; got length = 9", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "991231235959+01000", -1, "UTCTime length must be <18; got length = 18", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "991232000000Z", 0, "UTCTime day is out of range 1-31", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "991300000000Z", 0, "UTCTime month is out of range 1-12", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "9912312400Z", 0, "UTCTime hour is out of range 0-23", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "9912312360Z", 0, "UTCTime minute is out of range 0-59", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "99123123a9Z", 0, "UTCTime contains nondigit in YYMMDDhhmm", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "991231235961Z", 0, "UTCTime second is out of range 0-60", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "9912312359/5Z", 0, "UTCTime second is out of range 0-60", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "9912312359X", 0, "UTCTime timezone letter is not Z", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "9912312359+2000", 0, "UTCTime contains bogus digit in +zzzz", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "9912312359+0160", 0, "UTCTime contains bogus digit in +zzzz", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "9912312359*0100", 0, "UTCTime contains invalid zone sign", 0, 0, 0, 0, 0, 0, 0, 0},
        {23, "991231235900", 0, "UTCTime length not valid; got length = 12", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "19990601120000.5Z", 1, "", 1999, 6, 1, 12, 0, 0, 50, 0},
        {24, "19990601120000.123-0100", 1, "", 1999, 6, 1, 12, 0, 0, 12, -60},
        {24, "199906011200", 1, "", 1999, 6, 1, 12, 0, 61, 100, 120},
        {24, "199912011200", 1, "", 1999, 12, 1, 12, 0, 61, 100, 60},
        {24, "19990601120000.", 1, "", 1999, 6, 1, 12, 0, 0, 100, 120},
        {24, "1999060112005", 1, "", 1999, 6, 1, 12, 0, 50, 100, 120},
        {24, "990601120000", 1, "", he_fix_year(99), 6, 1, 12, 0, 0, 100, 120},
        {24, "990601120000Z", 1, "", he_fix_year(99), 6, 1, 12, 0, 0, 100, 0},
        {24, "121206011200", 1, "", he_fix_year(12), 12, 6, 1, 12, 0, 100, 60},
        {24, "191206011200Z", 1, "", 1912, 6, 1, 12, 0, 61, 100, 0},
        {24, "9906011200", 0, "GeneralizedTime length must be >=12; got string \"9906011200\"", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "19990601120000.1234567+01", 0, "GeneralizedTime length must be <24; got string \"19990601120000.1234567+01\"", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "1999060112a0Z", 0, "GeneralizedTime contains nondigit in YYYYMMDDhhmm", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "199913011200Z", 0, "GeneralizedTime month is out of range 1-12", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "199906001200Z", 0, "GeneralizedTime day is out of range 1-31", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "199906012500Z", 0, "GeneralizedTime hour is out of range 0-23", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "199906011260Z", 0, "GeneralizedTime minute is out of range 0-59", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "199906011200a0Z", 0, "GeneralizedTime second contains invalid character", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "19990601120061Z", 0, "GeneralizedTime second is out of range 0-60", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "199906011200+05", 0, "GeneralizedTime contains nondigit in zone", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "199906011200+2000", 0, "GeneralizedTime contains nondigit in zone", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "19990601120000X", 0, "GeneralizedTime zone specification is not valid", 0, 0, 0, 0, 0, 0, 0, 0},
        {24, "199906011200ZZ", 0, "Spurious characters found at end of GeneralizedTime", 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Stream in;
        // an earlier value in the same buffer must not lend its octets
        bind_octets(in.get(), time_element(24, "199906011200+0530") + time_element(c.tag, c.text) + hex("05 00"));
        time_vector tv{};
        ASSERT_EQ(get_generalized_time(in.get(), 24, &tv), 1);
        ASSERT_EQ(tv.zone, 330);
        x400_reply.rp_line.length = 0;
        // Zeroed again so that no part of the first time can pass for a result of the second.
        tv = time_vector{};
        const int r = c.tag == 23 ? get_utc_time(in.get(), 23, &tv) : get_generalized_time(in.get(), 24, &tv);
        EXPECT_EQ(r, c.result);
        if (c.result != 1) {
            EXPECT_EQ(reply_text(), c.reply);
            EXPECT_EQ(x400_reply.rp_val, RP_NO);
            // After a refusal the parts and the stream's position are not checked.
            continue;
        }
        // Comparing one vector shows all eight parts when any of them differs.
        EXPECT_EQ(std::vector<int>({tv.year, tv.month, tv.day, tv.hour, tv.minute, tv.second, tv.hundredths, tv.zone}),
                  std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second, c.hundredths, c.zone}));
        EXPECT_TRUE(get_null(in.get(), FALSE));
    }
    // the identifier's own failures give -1
    Stream in;
    // 18 hex is 24, the identifier of a GeneralizedTime, where the reader asks for 23.
    bind_octets(in.get(), hex("18 01 30 57 01 30"));
    time_vector tv{};
    EXPECT_EQ(get_utc_time(in.get(), 23, &tv), -1);
    EXPECT_EQ(reply_text(), "expected UTCTime id, found id = 24");
    unsetenv("TZ");
    tzset();
}

TEST(BerValues, TimeWriters) {
    // Month, day, hour and minute are the same in each row; only the parts whose written form
    // varies are parameters.
    auto tv = [](int year, int second, int hundredths, int zone) {
        time_vector t{};
        t.year = static_cast<uint16_t>(year);
        t.month = 6;
        t.day = 1;
        t.hour = 12;
        t.minute = 0;
        t.second = static_cast<uint16_t>(second);
        t.hundredths = static_cast<uint16_t>(hundredths);
        t.zone = static_cast<int16_t>(zone);
        return t;
    };
    // Second 61 drops the seconds from a UTCTime but becomes 00 in a GeneralizedTime, while 60 is
    // written as it is. The fraction is one digit, cut and not rounded: 57 gives .5 and 9 gives
    // .0, as does the mark 100. A zone of 0 is written as Z, any other as sign, hours and minutes.
    struct Case {
        bool utc;
        time_vector t;
        std::string text;
    } cases[] = {
        {true, tv(1999, 30, 100, 60), "990601120030+0100"},
        {true, tv(1999, 61, 100, 0), "9906011200Z"},
        {true, tv(2016, 60, 100, -330), "160601120060-0530"},
        {false, tv(1999, 30, 57, 0), "19990601120030.5Z"},
        {false, tv(1999, 61, 100, -330), "19990601120000.0-0530"},
        {false, tv(2016, 60, 9, 0), "20160601120060.0Z"},
    };
    for (const Case &c : cases) {
        const std::string w = write_with([&](stream_type *s) {
            if (c.utc)
                put_utc_time(s, FALSE, &c.t);
            else
                put_generalized_time(s, FALSE, &c.t);
        });
        EXPECT_EQ(w, time_element(c.utc ? 23 : 24, c.text));
    }
}

// EXTERNAL over octets built by hand: the table's entry 2 (of 1 to 2) is
// marked as embedded BER.
struct External {
    oid table[2] = {make_oid({2, 6, 1, 5, 0}), make_oid({1, 3, 6, 1})};
    // Positions and lengths of the EXTERNAL and of the encoding in it. begin fills them and end
    // hands them back, so both must run on the same object, in that order.
    int64_t p1 = 0, p2 = 0;
    int32_t l1 = 0, l2 = 0, index = 0;
    oid ref{};
    boolean present = FALSE;
    stream_type *ext = nullptr;
    // The negated length is the mark, and the entry is still the four arcs 1.3.6.1.
    External() { table[1].length = -4; }
    boolean begin(stream_type *s) {
        // The test inputs begin with the EXTERNAL's length, its identifier being taken as read.
        // The 1 and 2 are the numbers of the table's first and last entry.
        return get_external_begin(s, TRUE, &p1, &l1, &p2, &l2, &ref, &present, &ext, 1, 2, table, &index);
    }
    boolean end(stream_type *s, boolean ok) { return get_external_end(s, p1, l1, p2, l2, ext, ok); }
};

TEST(BerValues, ExternalPositioning) {
    // marked entry: the octet string's segments read as one BER input
    {
        Stream in;
        // a1 is the octet-aligned arm in constructed form. Its segments hold an integer element
        // and a string element, and the outer length is 5 for the reference, 2 for the arm's
        // header and 12 for the segments, 19 or 13 hex.
        bind_octets(in.get(), hex("13 06 03 2b 06 01 a1 0c 04 03 02 01 05 04 05 0c 03 61 62 63 05 00"));
        External x;
        ASSERT_TRUE(x.begin(in.get())) << reply_text();
        EXPECT_TRUE(x.present);
        EXPECT_EQ(x.index, 2);
        ASSERT_NE(x.ext, in.get());
        int32_t v = 0;
        vstring t;
        ASSERT_TRUE(get_integer(x.ext, FALSE, &v));
        EXPECT_EQ(v, 5);
        ASSERT_TRUE(get_vstring(x.ext, 12, &t)) << reply_text();
        EXPECT_EQ(str(t), "abc");
        ASSERT_TRUE(x.end(in.get(), TRUE)) << reply_text();
        // Closing has taken the extra stream off the list again, and the outer stream goes on with
        // the NULL.
        EXPECT_EQ(in->stream_next, nullptr);
        EXPECT_TRUE(get_null(in.get(), FALSE));
    }
    // unmarked entry: the caller reads the OCTET STRING element itself
    {
        Stream in;
        bind_octets(in.get(), hex("0a 06 04 56 01 05 00 81 02 68 69"));
        External x;
        ASSERT_TRUE(x.begin(in.get()));
        EXPECT_EQ(x.index, 1);
        EXPECT_EQ(x.ext, in.get());
        EXPECT_EQ(next_octet(in.get()), 0x81);
        vstring t;
        // The 81 was just taken as a plain octet, so the reader is told with -2 to start at the
        // length.
        ASSERT_TRUE(get_vstring(in.get(), -2, &t));
        EXPECT_EQ(str(t), "hi");
        EXPECT_TRUE(x.end(in.get(), TRUE)) << reply_text();
    }
    // indefinite EXTERNAL and [0]: two end-of-contents pairs, the encoding's first
    {
        Stream in;
        // There is no direct reference here, only the integer 7 and a descriptor in front of the
        // encoding, so present stays false although the opening succeeds. Closing has to take both
        // end-of-contents pairs for the last NULL to be read.
        bind_octets(in.get(), hex("80 02 01 07 07 01 64 a0 80 05 00 00 00 00 00 05 00"));
        External x;
        ASSERT_TRUE(x.begin(in.get())) << reply_text();
        EXPECT_FALSE(x.present);
        EXPECT_TRUE(get_null(x.ext, FALSE));
        ASSERT_TRUE(x.end(in.get(), TRUE)) << reply_text();
        EXPECT_TRUE(get_null(in.get(), FALSE));
    }
    // at_open tells which call must fail. Otherwise the opening succeeds, the caller reads its
    // NULLs, and the closing compares the octets consumed with the lengths announced. In the
    // second row 6 octets are announced, but a0 02 and one NULL make 4; in the third the encoding
    // announces 3 and the NULL takes 2. In the indefinite rows the end-of-contents octets are
    // wrong instead.
    struct Failure {
        std::string octets;
        int read_nulls;  // NULLs the caller reads before closing
        bool at_open;
        const char *text;
    } failures[] = {
        {"04 82 02 00 00", 0, true, "expected external encoding id, found id 130"},
        {"06 a0 02 05 00 05 00", 1, false, "External length 6expected; got 4"},
        {"06 a0 03 05 00 05 00", 1, false, "External encoding length 3expected; got 2"},
        {"80 a0 80 05 00 01 00 00 00", 1, false, "External encoding EOC tag expected; got 1"},
        {"80 a0 02 05 00 00 01", 1, false, "External zero EOC length expected; got 1"},
        // the marked octet string is primitive with an indefinite length
        {"0a 06 03 2b 06 01 81 80 00 00", 0, true, "; extern octet-aligned encoding expected"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.octets);
        Stream in;
        bind_octets(in.get(), hex(f.octets));
        External x;
        x400_reply.rp_line.length = 0;
        const boolean opened = x.begin(in.get());
        if (f.at_open) {
            EXPECT_FALSE(opened);
            // The expected text may stand anywhere in the reply, since other steps can add theirs.
            EXPECT_TRUE(reply_text().find(f.text) != std::string::npos) << reply_text();
            // A failed opening must leave no extra stream behind, because the caller does not go
            // on to close it.
            EXPECT_EQ(in->stream_next, nullptr);
            continue;
        }
        ASSERT_TRUE(opened) << reply_text();
        for (int i = 0; i < f.read_nulls; ++i) ASSERT_TRUE(get_null(x.ext, FALSE));
        EXPECT_FALSE(x.end(in.get(), TRUE));
        EXPECT_EQ(reply_text(), f.text);
    }
    // 130 is the reply's number for the arbitrary encoding
    Stream in;
    bind_octets(in.get(), hex("04 82 02 00 00"));
    External x;
    EXPECT_FALSE(x.begin(in.get()));
    // The whole reply is compared here, where the table only asks that the text occur in it.
    EXPECT_EQ(reply_text(), "expected external encoding id, found id 130");
    // a closing after a failed read checks nothing more
    Stream in2;
    bind_octets(in2.get(), hex("0a 06 03 2b 06 01 a1 03 04 01 05"));
    External y;
    ASSERT_TRUE(y.begin(in2.get()));
    // FALSE reports that the caller's reading failed. The embedded octet 05 was never read, yet
    // the closing succeeds and still removes the extra stream.
    EXPECT_TRUE(y.end(in2.get(), FALSE));
    EXPECT_EQ(in2->stream_next, nullptr);
}

}  // namespace
}  // namespace vorl::test
