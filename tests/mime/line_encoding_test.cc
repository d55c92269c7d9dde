// The streaming converter's choice of transfer encodings, modelled as a
// table from a part and a destination to the decision; and the plain line
// writers that deliver converted lines to the innermost output stage.
#include <gtest/gtest.h>

// The mime tests never write a charset image; the fixture names the
// writer all the same.
#ifndef VORL_CHIMAGE
#define VORL_CHIMAGE "/bin/false"
#endif
#include "charset/charset_fixture.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/debug_capture.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/header/model.h"
#include "vorl/mime/line_convert.h"
#include "vorl/os/environment.h"
#include "vorl/util/encdec.h"

namespace {

// ---- the choice of transfer encodings ----

enum : content_encodings {
    // content_encodings serves as the underlying type here, so it must be an integral type. The
    // enumerators convert to it without a cast and can stand directly in the table rows and in
    // calls such as encdec_init.
    NONE = 0, B8 = 1, B7 = 2, QP = 3, BIN8 = 4, B64 = 7, CB64 = 8, DB64 = 9, UUE = 11, CUUE = 12,
    PATHW = 14, CDATA = 18, DBIN = 20, BINARY = 21
};
// These values go into the eightbit input. Among the rows for QP text with 8-bit bytes and a limit
// of 998, only the one with always and no active service expects B8; negotiate, strict and seven
// expect the text to be encoded as QP again.
enum { seven = 0, always = 1, negotiate = 2, strict = 3 };

// The facts about a part that a row can vary, in short form. describe_of turns them into a
// da_describe; with present false the test passes a null pointer instead, whatever the other
// fields hold.
struct part_stats {
    bool present = true;
    int32_t printable = 0, low = 0, high = 0, longest = 0;
    bool nul = false, ff = false;
    // The default is -1 because 0 is already NONE, an encoding in its own right. A row that sets
    // the field expects it to win over a forced encoding: with B64 described and UUE forced, the
    // decision is B64 with da_reason_describe_list.
    content_encodings new_encoding = -1;
    // Only a length above a positive limit matters. With limit 76, BASE64 lines of 77 are decoded
    // and encoded again while lines of 76 are kept; with limit 0 or -1 even a line of 20000 is
    // kept.
    int32_t written = 0;  // the longest line as written, 0 not measured
};

// One row of the model: the inputs come first, then the decision they must lead to. The rows are
// aggregate-initialised by position, so a field added or moved here shifts the values in the whole
// table.
struct encoding_case {
    const char *name;
    content_encodings encoding;
    part_stats stats;
    // Zero and -1 are different inputs. BASE64 text with 999-byte lines is decoded for limit 0 and
    // for limit 1000, but stays coded for -1 and for 999. So a positive limit must be greater than
    // the longest line, and under limit 0 a line of 1000 is already too long.
    int32_t limit;
    int32_t eightbit;
    // Zero, which equals NONE, forces nothing. Forcing the encoding a part already has depends on
    // the encoding: UUE over UUE is decoded and written anew, while B64 over B64 is left alone
    // unless its written lines exceed the limit. A forced CB64 or DBIN is passed over and the
    // choice is made as if none were given.
    content_encodings oencoding;
    // out8bit matters together with convert: 7-bit text converted for seven stays B7 without it
    // and becomes QP with it. An active service turns the B8 that always would give into QP. A
    // multipart is decoded and labelled NONE even with UUE forced, unless its encoding is opaque.
    bool text, convert, out8bit, service, multipart;
    // Stream decoding asks for the decoded text itself: QP text with 8-bit bytes comes out as B8
    // although eightbit is seven, where da_format_mime would give QP again. It does not open
    // opaque encodings, as the CB64 row shows.
    da_format format;
    // expected
    content_encodings decode, encode, label;
    // labelled can't be derived from encode. Unlabelled 7-bit text expects encode B7 with labelled
    // false, while BASE64 decoded to B7 expects labelled true. opaque is compared with two
    // results, the decision and da_encoding_is_opaque, so it has to follow from the part's
    // encoding alone.
    bool labelled, opaque;
    // da_reason_none goes with rows that encode nothing: parts copied as they stand, and
    // multiparts that are only decoded.
    da_encoding_reason reason;
};

// A text part's statistics: printable bytes, 8-bit bytes, longest line.
part_stats text(int32_t printable, int32_t high, int32_t longest) {
    // low stays 0, so the size of such a part is printable plus high. That sum is what the size
    // rows rely on: text(1, 8191, 70) makes exactly 8192 and still expects QP, while 6000 plus
    // 3000 makes 9000 and expects B64.
    part_stats s;
    s.printable = printable;
    s.high = high;
    s.longest = longest;
    return s;
}
// The statistics come in by value, so the shared constants such as plain_999 stay as they are and
// the changed copy goes into the row. The two helpers below work the same way and can be nested.
part_stats with_bytes(part_stats s, bool nul, bool ff) {
    s.nul = nul;
    s.ff = ff;
    return s;
}
part_stats described_as(part_stats s, content_encodings e) {
    s.new_encoding = e;
    return s;
}
// The lengths used in the BASE64 rows follow from four characters for each three bytes, begun
// groups included: 15000 bytes give 20000 characters in one line, and 20000 bytes give 6667 groups
// or 26668 characters.
part_stats written_in(part_stats s, int32_t longest) {
    s.written = longest;
    return s;
}
// A part read as bytes: its byte count alone.
part_stats bytes(int32_t count) {
    // The count goes to the low characters, and longest stays 0, which also makes describe_of
    // report no lines. The rows that use it have text false.
    part_stats s;
    s.low = count;
    return s;
}
// A lambda called on the spot allows the constant to be const although one field differs from its
// default. It must stand before encoding_cases: objects in one source file are initialised in the
// order of their definitions, and the table copies this one.
const part_stats no_description = [] {
    part_stats s;
    s.present = false;
    return s;
}();

// Each word of the set holds 32 byte values. 0xE9 is 233, so it lands in word 233 / 32 = 7 at bit
// 233 % 32 = 9. The unsigned 1U is needed for bit 31, which 0xFF uses.
void set_byte(da_chars_used &set, unsigned c) { set.bits[c / 32] |= 1U << (c % 32); }

// Builds the description that the chooser reads from a row's short statistics. The caller owns the
// result and must keep it while da_encoding_inputs points to it.
std::unique_ptr<da_describe> describe_of(const part_stats &s) {
    // make_unique value-initialises the record, so the set's words begin at zero before set_byte
    // ORs bits into them, unless the type itself gives them other values.
    auto d = std::make_unique<da_describe>();
    d->printable_char_count = s.printable;
    d->low_char_count = s.low;
    d->high_char_count = s.high;
    d->max_line_length = s.longest;
    d->new_encoding = s.new_encoding;
    d->written_line_length = s.written;
    // Eight words of 32 bits cover the 256 byte values; the highest one set below, 0xFF, is the
    // last bit of word 7.
    d->chars_used.count = 8;
    set_byte(d->chars_used, '\n');
    // The line feed and the small letters are marked for every described part, even one with no
    // characters counted. The rows differ only in the bytes added after this.
    for (unsigned c = 'a'; c <= 'z'; ++c) set_byte(d->chars_used, c);
    // Keeps the set in step with the count, so that a part with 8-bit characters also shows one
    // among its used bytes.
    if (s.high > 0) set_byte(d->chars_used, 0xE9);
    // Tells only whether there are lines, not how many: plain_999 gets 1 for its 20000 characters.
    d->line_count = s.longest > 0 ? 1 : 0;
    // These two bytes keep coded text from being decoded. plain_999 in BASE64 with limit 0 becomes
    // B7, but with either byte in the set the same part stays in BASE64.
    if (s.nul) set_byte(d->chars_used, 0);
    if (s.ff) set_byte(d->chars_used, 0xFF);
    return d;
}

// 4900 plus 100 makes 5000, below the 8192 at which the rows still expect QP, so its size never
// turns the choice to B64.
const part_stats five_thousand = text(4900, 100, 70);
// 999 is the longest line that the rows for limit 0 still accept for decoding; a limit of 1000 is
// one above it and a limit of 999 just meets it, so this one constant tests both sides of the
// comparison.
const part_stats plain_999 = text(20000, 0, 999);

// clang-format off
const encoding_case encoding_cases[] = {
    // name                                    E       stats                                limit eightbit  oenc  text   conv   out8   serv   multi  format
    //                                                                                       -> decode encode label labelled opaque reason
    {"5000 8-bit chars to QP",                 B8,  five_thousand,                           80, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, QP, QP, true, false, da_reason_line_length},
    {"9000 with 6000 printable to BASE64",     B8,  text(6000, 3000, 70),                    80, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, B64, B64, true, false, da_reason_high_char_count},
    {"9000 with 8000 printable to QP",         B8,  text(8000, 1000, 70),                    80, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, QP, QP, true, false, da_reason_line_length},
    {"exactly 8192 stays QP",                  B8,  text(1, 8191, 70),                       80, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, QP, QP, true, false, da_reason_line_length},
    {"long lines for eight_always",            B8,  text(4000, 10, 1200),                   998, always,    0, true,  false, false, false, false, da_format_mime,
                                                                                             0, QP, QP, true, false, da_reason_line_length},
    {"8-bit text kept for eight_always",       B8,  five_thousand,                          998, always,    0, true,  false, false, false, false, da_format_mime,
                                                                                             0, B8, B8, true, false, da_reason_contains_8bit},
    {"8-bit text for an active service",       B8,  five_thousand,                          998, always,    0, true,  false, false, true,  false, da_format_mime,
                                                                                             0, QP, QP, true, false, da_reason_line_length},
    {"7-bit text labelled plain",              NONE, text(100, 0, 60),                       80, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, B7, B7, false, false, da_reason_plain},
    {"forced encoding for 8-bit text",         B8,  five_thousand,                           80, seven,   UUE, true,  false, false, false, false, da_format_mime,
                                                                                             0, UUE, UUE, true, false, da_reason_output_encoding},
    {"described encoding with conversion",     B8,  described_as(five_thousand, B64),        80, seven,   UUE, true,  true,  true,  false, false, da_format_mime,
                                                                                             0, B64, B64, true, false, da_reason_describe_list},
    {"no description, text",                   B8,  no_description,                          80, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, QP, QP, true, false, da_reason_multiple_factors},
    {"no description, binary",                 BINARY, no_description,                       80, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             0, B64, B64, true, false, da_reason_multiple_factors},
    {"no description, forced",                 BINARY, no_description,                       80, seven,   B64, false, false, false, false, false, da_format_mime,
                                                                                             0, B64, B64, true, false, da_reason_output_encoding},
    {"no description, no limits",              BINARY, no_description,                       -1, always,    0, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, BINARY, false, false, da_reason_none},
    {"bytes in 8BIT for seven_only",           B8,  bytes(5000),                             -1, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             0, B64, B64, true, false, da_reason_multiple_factors},
    {"bytes unlabelled for a line limit",      NONE, bytes(5000),                           998, always,    0, false, false, false, false, false, da_format_mime,
                                                                                             0, B64, B64, true, false, da_reason_multiple_factors},
    {"bytes in BINARY, no limits",             BINARY, bytes(5000),                          -1, always,    0, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, BINARY, false, false, da_reason_none},
    {"empty text part",                        NONE, text(0, 0, 0),                          80, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, B7, B7, false, false, da_reason_plain},
    // Coded text that may go out decoded.
    {"BASE64 7-bit text, limit 0",             B64, plain_999,                                0, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             B64, B7, B7, true, false, da_reason_plain},
    {"BASE64 text holding NUL",                B64, with_bytes(plain_999, true, false),       0, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"BASE64 text holding 0xFF",               B64, with_bytes(plain_999, false, true),       0, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"BASE64 text of 1000-byte lines",         B64, text(20000, 0, 1000),                     0, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"BASE64 text, no limit",                  B64, plain_999,                               -1, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"BASE64 text below the limit",            B64, plain_999,                             1000, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             B64, B7, B7, true, false, da_reason_plain},
    {"BASE64 text at the limit",               B64, plain_999,                              999, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"BASE64 binary stays",                    B64, plain_999,                                0, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"QP 8-bit text for eight_always",         QP,  five_thousand,                          998, always,    0, true,  false, false, false, false, da_format_mime,
                                                                                             QP, B8, B8, true, false, da_reason_contains_8bit},
    {"QP 8-bit text for eight_negotiate",      QP,  five_thousand,                          998, negotiate, 0, true,  false, false, false, false, da_format_mime,
                                                                                             QP, QP, QP, true, false, da_reason_line_length},
    {"QP 8-bit text for eight_strict",         QP,  five_thousand,                          998, strict,    0, true,  false, false, false, false, da_format_mime,
                                                                                             QP, QP, QP, true, false, da_reason_line_length},
    {"QP 8-bit text for seven_only",           QP,  five_thousand,                          998, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             QP, QP, QP, true, false, da_reason_contains_8bit},
    {"QP 8-bit text kept, no limit stated",   QP,  five_thousand,                            0, negotiate, 0, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, QP, false, false, da_reason_none},
    {"QP 8-bit text, eight_always, service",   QP,  five_thousand,                          998, always,    0, true,  false, false, true,  false, da_format_mime,
                                                                                             QP, QP, QP, true, false, da_reason_contains_8bit},
    // A forced output encoding.
    {"forced X-UUENCODE recodes BASE64",       B64, plain_999,                               80, seven,   UUE, false, false, false, false, false, da_format_mime,
                                                                                             B64, UUE, UUE, true, false, da_reason_output_encoding},
    {"forced X-UUENCODE recodes X-UUENCODE",   UUE, plain_999,                               80, seven,   UUE, false, false, false, false, false, da_format_mime,
                                                                                             UUE, UUE, UUE, true, false, da_reason_output_encoding},
    {"forced X-PATHWORKS recodes itself",      PATHW, plain_999,                             80, seven, PATHW, false, false, false, false, false, da_format_mime,
                                                                                             PATHW, PATHW, PATHW, true, false, da_reason_output_encoding},
    {"forced BASE64 leaves BASE64",            B64, plain_999,                               80, seven,   B64, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    // Charset conversion.
    {"conversion into a 7-bit set",            B7,  text(100, 0, 60),                        80, seven,     0, true,  true,  false, false, false, da_format_mime,
                                                                                             0, B7, B7, false, false, da_reason_convert_plain},
    {"conversion into an 8-bit set",           B7,  text(100, 0, 60),                       998, always,    0, true,  true,  true,  false, false, da_format_mime,
                                                                                             0, B8, B8, true, false, da_reason_charset_map_8bit},
    {"7-bit text converted to 8-bit for seven", B7,  text(100, 0, 60),                        80, seven,     0, true,  true,  true,  false, false, da_format_mime,
                                                                                             0, QP, QP, true, false, da_reason_line_length},
    {"conversion of coded text decodes it",    QP,  text(100, 0, 60),                        80, seven,     0, true,  true,  false, false, false, da_format_mime,
                                                                                             QP, B7, B7, true, false, da_reason_convert_plain},
    // Pure decoding.
    {"a multipart's own BASE64",               B64, no_description,                          80, seven,   UUE, false, false, false, false, true,  da_format_mime,
                                                                                             B64, 0, NONE, true, false, da_reason_none},
    {"stream decoding of QP text",             QP,  five_thousand,                           80, seven,     0, true,  false, false, false, false, da_format_stream_decode,
                                                                                             QP, B8, B8, true, false, da_reason_contains_8bit},
    // Opaque encodings are copied as they stand.
    {"COMPRESSED-BASE64 with a forced enc",    CB64, plain_999,                              80, seven,   UUE, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, CB64, false, true, da_reason_none},
    {"DEFLATE-BASE64 as decodable text",       DB64, plain_999,                               0, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, DB64, false, true, da_reason_none},
    {"X-COMPRESSED-UUENCODE with conversion",  CUUE, five_thousand,                          80, seven,     0, true,  true,  true,  false, false, da_format_mime,
                                                                                             0, 0, CUUE, false, true, da_reason_none},
    {"X-C-DATA forced to itself",              CDATA, plain_999,                             80, seven, CDATA, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, CDATA, false, true, da_reason_none},
    {"BINARY-8BIT for seven_only",             BIN8, five_thousand,                          80, seven,     0, true,  false, false, false, false, da_format_mime,
                                                                                             0, 0, BIN8, false, true, da_reason_none},
    {"DEFLATE-BINARY multipart",               DBIN, no_description,                         80, seven,     0, false, false, false, false, true,  da_format_mime,
                                                                                             0, 0, DBIN, false, true, da_reason_none},
    {"COMPRESSED-BASE64 stream decoding",      CB64, no_description,                         80, seven,     0, false, false, false, false, false, da_format_stream_decode,
                                                                                             0, 0, CB64, false, true, da_reason_none},
    // A forced encoding whose encoder writes nothing is not used.
    {"forced COMPRESSED-BASE64 not used",      B8,  five_thousand,                           80, seven,  CB64, true,  false, false, false, false, da_format_mime,
                                                                                             0, QP, QP, true, false, da_reason_line_length},
    {"forced DEFLATE-BINARY leaves BASE64",    B64, plain_999,                               80, seven,  DBIN, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    // A coded part kept goes out as written, unless its written lines are
    // longer than the destination's limit: then it is written again.
    {"BASE64 bytes in one long line, 76",      B64, written_in(bytes(15000), 20000),          76, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             B64, B64, B64, true, false, da_reason_line_length},
    {"BASE64 text in one long line, 998",      B64, written_in(text(20000, 0, 1000), 26668), 998, always,    0, true,  false, false, false, false, da_format_mime,
                                                                                             B64, B64, B64, true, false, da_reason_line_length},
    {"BASE64 lines one above the limit",       B64, written_in(bytes(5000), 77),              76, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             B64, B64, B64, true, false, da_reason_line_length},
    {"BASE64 lines at the limit kept",         B64, written_in(bytes(5000), 76),              76, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"BASE64 long line, no limit stated",      B64, written_in(bytes(15000), 20000),           0, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"BASE64 long line, no limit",             B64, written_in(bytes(15000), 20000),          -1, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, B64, false, false, da_reason_none},
    {"forced BASE64 rewrites a long line",     B64, written_in(bytes(15000), 20000),          76, seven,   B64, false, false, false, false, false, da_format_mime,
                                                                                             B64, B64, B64, true, false, da_reason_line_length},
    {"X-UUENCODE in long lines",               UUE, written_in(bytes(5000), 1000),           998, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             UUE, UUE, UUE, true, false, da_reason_line_length},
    {"COMPRESSED-BASE64 long line is opaque",  CB64, written_in(bytes(15000), 20000),         76, seven,     0, false, false, false, false, false, da_format_mime,
                                                                                             0, 0, CB64, false, true, da_reason_none},
    {"a multipart's own BASE64 in a long line", B64, written_in(bytes(15000), 20000),         76, seven,     0, false, false, false, false, true,  da_format_mime,
                                                                                             B64, 0, NONE, true, false, da_reason_none},
};
// clang-format on

class EncodingChoice : public testing::TestWithParam<encoding_case> {};

// Runs one row through da_line_choose_encoding and compares the whole decision, the reason
// included, so that a right encoding chosen on the wrong ground fails as well.
TEST_P(EncodingChoice, DecisionMatchesTheModel) {
    const encoding_case &c = GetParam();
    // Built even for rows without a description, where it simply isn't passed. It must outlive the
    // call below, since the inputs hold a plain pointer to it.
    auto d = describe_of(c.stats);
    // The empty braces zero the inputs, so a field that no row sets reaches the chooser as zero
    // and not as stack contents.
    da_encoding_inputs in{};
    in.encoding = c.encoding;
    in.describe = c.stats.present ? d.get() : nullptr;
    in.max_line_length = c.limit;
    in.eightbit = c.eightbit;
    in.oencoding = c.oencoding;
    in.format = c.format;
    in.multipart = c.multipart;
    in.do_text = c.text;
    in.do_convert = c.convert;
    in.out8bit = c.out8bit;
    in.service_active = c.service;
    da_encoding_choice out;
    // Fills the result with a pattern that is neither zero nor a value the rows expect. A field
    // the chooser forgets to write then fails the comparison, where a zeroed record would pass for
    // every expected 0 or false.
    std::memset(&out, 0x5A, sizeof out);
    da_line_choose_encoding(&in, &out);
    EXPECT_EQ(out.do_decode, c.decode);
    EXPECT_EQ(out.do_encode, c.encode);
    EXPECT_EQ(out.label, c.label);
    // The double negation reduces the flag to true or false before comparing, so it may be any
    // non-zero value when set.
    EXPECT_EQ(!!out.labelled, c.labelled);
    EXPECT_EQ(!!out.opaque, c.opaque);
    EXPECT_EQ(out.reason, c.reason);
    // Asks the separate query about the part's own encoding, not about the chosen label, so the
    // two functions can't drift apart on which encodings are opaque.
    EXPECT_EQ(!!da_encoding_is_opaque(c.encoding), c.opaque);
}

// Each row becomes a test of its own, named after the row. Test names must be unique and may not
// hold spaces or punctuation, so other characters turn into underscores: "BASE64 text, no limit"
// becomes BASE64_text__no_limit. Two row names that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Table, EncodingChoice, testing::ValuesIn(encoding_cases),
                         [](const testing::TestParamInfo<encoding_case> &info) {
                             std::string n;
                             // isalnum is defined only for EOF and values an unsigned char can
                             // hold, hence the cast for a plain char that may be negative.
                             for (const char *p = info.param.name; *p; ++p)
                                 n += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return n;
                         });

TEST(EncodingChoiceReasons, EveryReasonHasItsDebugLine) {
    // The texts are printf formats. Each has one %.*s, which takes two arguments, an int length
    // and then the pointer, so a caller that prints them must pass both. The comparison is exact,
    // with the leading space and the line feed.
    const std::pair<da_encoding_reason, const char *> texts[] = {
        {da_reason_describe_list, " encoding = %.*s, from describe list\n"},
        {da_reason_output_encoding, " encoding = %.*s, from da_line_init output_encoding\n"},
        {da_reason_high_char_count, " encoding = %.*s, due to high char count\n"},
        {da_reason_line_length, " encoding = %.*s, due to line length\n"},
        {da_reason_multiple_factors, " encoding = %.*s, due to one of multiple factors\n"},
        {da_reason_output_mode, " encoding = %.*s, from output mode\n"},
        {da_reason_charset_map_8bit, " encoding = %.*s, charset map is 8-bit\n"},
        {da_reason_convert_plain, " encoding = %.*s, do_text and enc_none and do_convert\n"},
        {da_reason_contains_8bit, " encoding = %.*s, contains 8-bit chars\n"},
        {da_reason_plain, " encoding = %.*s, decoding and encoding is plain\n"},
    };
    for (const auto &[reason, want] : texts) {
        ASSERT_NE(da_encoding_reason_text(reason), nullptr) << reason;
        EXPECT_STREQ(da_encoding_reason_text(reason), want);
    }
    // A null text means that there is no line to write, and a caller has to test for it before
    // using the result as a format. A value that names no reason gives null too.
    EXPECT_EQ(da_encoding_reason_text(da_reason_none), nullptr);
    EXPECT_EQ(da_encoding_reason_text(static_cast<da_encoding_reason>(11)), nullptr);
}

// ---- the line writers ----

using record = std::pair<std::string, int>;

// The text is counted, so it may hold any bytes, and a terminator is added that length doesn't
// include. s must fit the body with one byte to spare; the longest text passed in these tests is
// 8192 bytes.
bigvstring big(const std::string &s) {
    bigvstring b;
    std::memcpy(b.body, s.data(), s.size());
    b.length = static_cast<int32_t>(s.size());
    b.body[b.length] = '\0';
    return b;
}

// The same for the shorter string type, used here for charset names, header values and file names.
// The text and its terminator must fit the body.
vstring small(const std::string &s) {
    vstring v;
    std::memcpy(v.body, s.data(), s.size());
    v.length = static_cast<int32_t>(s.size());
    v.body[v.length] = '\0';
    return v;
}

// Reads a pending list into pairs of text and flags. Flag 0 closes a line and flag 1 says that the
// next record continues it, so a full 8192-byte line shows as {text, 1} followed by {"\n", 0}. A
// null first chunk gives an empty vector.
std::vector<record> records_of(da_chunk *first) {
    std::vector<record> out;
    // A local copy, because da_read_line moves the chunk and position on through the pointers it
    // gets. The list's own head stays put, so the same list can be read again later in a test.
    da_chunk *chunk = first;
    int32_t position = 4;
    bigvstring line;
    da_flags flags = 0;
    // The chunk is tested before each read, which covers both an empty list and the end of the
    // last chunk.
    while (chunk && da_read_line(&chunk, &position, &line, &flags))
        out.emplace_back(std::string(line.body, static_cast<size_t>(line.length)), flags);
    return out;
}

// The smallest context in which the line writers can run: a charset map as ch_init_map leaves it
// and one base service at the end of the chain. The tests make a new one for each case, so the
// pending list and char_count start empty.
struct converter {
    std::unique_ptr<da_line_context> ctx = std::make_unique<da_line_context>();
    converter() {
        ch_init_map(&ctx->charset_map);
        // 9 is the result these tests expect wherever a call succeeds. EXPECT is used because the
        // ASSERT macros return from the function and can't be used in a constructor.
        EXPECT_EQ(da_line_new_base_service(ctx.get()), 9);
    }
    ~converter() { da_line_dispose_base_service(ctx.get()); }
    // The base is the last service of the chain. push_stage adds at the front and leaves
    // service_last alone, so this finds the base however many stages stand before it.
    da_line_service *base() const { return ctx->service_last; }
    // Shows the base's lines only. Once a stage has been pushed, the writers deliver to that stage
    // and this list stays as it was.
    std::vector<record> pending() const { return records_of(base()->pending_line_first); }
    // Puts a stage of the kind in front of the chain.
    da_line_service *push_stage(int32_t kind) {
        // calloc leaves the new stage with null links, an empty pending list and no file, so only
        // the fields set here and by the test differ from zero.
        auto *s = static_cast<da_line_service *>(std::calloc(1, sizeof(da_line_service)));
        s->service = kind;
        // The old front is linked both ways before service_first is replaced, as it is reached
        // through that pointer. There has to be an old front, which the constructor provides with
        // the base service.
        s->service_next = ctx->service_first;
        ctx->service_first->service_prev = s;
        ctx->service_first = s;
        return s;
    }
};

// A line that fills the capacity exactly. It has no room for its line feed, so a complete one must
// be delivered in two records.
const std::string k8192(8192, 'a');

// want lists the records expected in the base, and counted the growth of char_count, which is the
// number of bytes in those records: the full line with its line feed gives 8192 + 1 = 8193.
struct pending_case {
    const char *name;
    std::string line;
    int flags;
    std::vector<record> want;
    int32_t counted;
};

// With flags 0 the output ends in exactly one line feed: added to "abc", not doubled for "abc\n".
// With flag 1 a line feed at the end is taken off and the record carries the flag, so "abc\n" is
// delivered as "abc" and counts 3.
TEST(ConvertLineToPending, DeliversByTheFlagRules) {
    const pending_case cases[] = {
        {"8192 bytes, complete", k8192, 0, {{k8192, 1}, {"\n", 0}}, 8193},
        {"8191 bytes and a line feed", std::string(8191, 'b') + "\n", 0, {{std::string(8191, 'b') + "\n", 0}}, 8192},
        {"three letters and a line feed", "abc\n", 0, {{"abc\n", 0}}, 4},
        {"three letters and a line feed, no break", "abc\n", 1, {{"abc", 1}}, 3},
        {"three letters without a line feed", "abc", 0, {{"abc\n", 0}}, 4},
        {"an empty line", "", 0, {{"\n", 0}}, 1},
        {"a lone line feed", "\n", 0, {{"\n", 0}}, 1},
        {"8192 bytes, no break", k8192, 1, {{k8192, 1}}, 8192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        converter conv;
        // A start other than zero shows that the writer adds to the count and doesn't set it: the
        // full line must lead to 10 + 8193 = 8203.
        conv.ctx->char_count = 10;
        bigvstring line = big(c.line);
        EXPECT_EQ(da_convert_line_to_pending(conv.ctx.get(), &line, static_cast<da_flags>(c.flags)), 9);
        EXPECT_EQ(conv.pending(), c.want);
        EXPECT_EQ(conv.ctx->char_count, 10 + c.counted);
        // The line feed is added or removed on the way out only; the caller's line keeps its
        // length and can be passed again, which the later tests do.
        EXPECT_EQ(line.length, static_cast<int32_t>(c.line.size()));
    }
}

// eol has the opposite sense of the flags above: 1 means that the line is complete and ends in a
// record with flag 0, while 0 means a piece, delivered with flag 1. The lines themselves come
// without a line feed.
struct decoded_case {
    const char *name;
    std::string line;
    int eol;
    std::vector<record> want;
    int32_t counted;
};

const decoded_case decoded_cases[] = {
    {"a complete line", "abc", 1, {{"abc\n", 0}}, 4},
    {"a piece of a line", "abc", 0, {{"abc", 1}}, 3},
    {"an empty complete line", "", 1, {{"\n", 0}}, 1},
    {"8192 bytes, complete", k8192, 1, {{k8192, 1}, {"\n", 0}}, 8193},
    {"8192 bytes, a piece", k8192, 0, {{k8192, 1}}, 8192},
};

// Passes the table through the writer for decoded text. Its third argument is eol and not a flag,
// so a value can't be carried over from a call of da_convert_line_to_pending without turning it
// round.
TEST(DecodeToPending, AppendsTheLineFeedOfACompleteLine) {
    for (const auto &c : decoded_cases) {
        SCOPED_TRACE(c.name);
        converter conv;
        bigvstring line = big(c.line);
        da_decode_to_pending_proc(conv.ctx.get(), &line, c.eol);
        EXPECT_EQ(conv.pending(), c.want);
        // Compared with counted alone, since a new context starts from zero.
        EXPECT_EQ(conv.ctx->char_count, c.counted);
    }
}

// Uses the same table as the test before. The converter leaves the map as ch_init_map set it, so
// the path through the map must deliver the same records and count the same bytes as the one
// without it.
TEST(DetranToPending, WithTheIdentityMapDeliversAsDecoded) {
    for (const auto &c : decoded_cases) {
        SCOPED_TRACE(c.name);
        converter conv;
        bigvstring line = big(c.line);
        da_detran_to_pending_proc(conv.ctx.get(), &line, c.eol);
        EXPECT_EQ(conv.pending(), c.want);
        EXPECT_EQ(conv.ctx->char_count, c.counted);
    }
}

// Drops the flags, so text split over two records compares equal to the same text in one.
std::string joined(const std::vector<record> &records) {
    std::string s;
    for (const auto &r : records) s += r.first;
    return s;
}

// Encodes lines through the sink and finishes the run; returns the
// pending output.
std::string encode_through(converter &conv, void (*sink)(void *, const bigvstring *, int32_t),
                           content_encodings encoding, const std::vector<std::pair<std::string, int>> &lines) {
    // The encoder's state lives in the base service, where the sink continues it from line to
    // line. It has to be set up before the first line, and the closing call below must get the
    // same state.
    encdec_init(&conv.base()->encdec_data_out, true, encoding, encdec_term_CRLF, 80, nullptr);
    for (const auto &[text, eol] : lines) {
        bigvstring line = big(text);
        sink(conv.ctx.get(), &line, eol);
    }
    bigvstring empty = big("");
    // An encoder may hold back bytes until a group or a line is full. This call adds no text and
    // no line end but asks for the finish, and it uses the writer that puts the rest into the
    // base's pending list.
    encode_bigvstring(&empty, false, true, conv.ctx.get(), da_convert_line_to_pending,
                      &conv.base()->encdec_data_out);
    return joined(conv.pending());
}

// Shows that pieces join: "wor" with eol 0 and "ld" with eol 1 make one source line, so no CRLF
// comes between them.
TEST(LineToEncode, EncodesWithTheBaseEncoderAndCountsBothSides) {
    converter conv;
    std::string out = encode_through(conv, da_line_to_encode, B64, {{"hello", 1}, {"wor", 0}, {"ld", 1}});
    // "hello\r\nworld\r\n" in BASE64, one encoded line.
    EXPECT_EQ(out, "aGVsbG8NCndvcmxkDQo=\n");
    // Encoded lines are complete lines in themselves, whatever the breaks of the source, so no
    // record may carry the continuation flag.
    for (const auto &r : conv.pending()) EXPECT_EQ(r.second, 0);
    // Source: 5 + 2, 3, 2 + 2; delivered: the encoded line and its line feed.
    EXPECT_EQ(conv.ctx->char_count, 14 + static_cast<int32_t>(out.size()));
}

// The two pieces make a single source line of 8192 + 5 = 8197 bytes, longer than one line buffer
// holds. The encoder has to carry the line across the calls without putting a break between them.
TEST(LineToEncode, LongSourceLinesRoundTrip) {
    converter conv;
    std::string out = encode_through(conv, da_line_to_encode, QP, {{k8192, 0}, {"\xE9tail", 1}});
    // A quoted-printable line has at most 76 characters, and the record adds its line feed.
    for (const auto &r : conv.pending()) EXPECT_LE(r.first.size(), 77U);
    // Decode the output again and compare.
    encdec_type dec;
    encdec_init(&dec, false, QP, encdec_term_UNIX, 8190, nullptr);
    std::string back;
    // The lambda captures nothing and so converts to the plain function pointer that the decoder
    // takes; the string to fill comes through ctx. A long line may arrive in several pieces, so a
    // line feed is added only where eol is set.
    auto writer = [](void *ctx, const bigvstring *line, int32_t eol) {
        auto *s = static_cast<std::string *>(ctx);
        s->append(line->body, static_cast<size_t>(line->length));
        if (eol) s->push_back('\n');
    };
    // Cuts the output into lines again and passes them without their line feeds. The step to nl +
    // 1 relies on every encoded line, the last one included, ending in a line feed.
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        bigvstring line = big(out.substr(at, nl - at));
        decode_bigvstring(&line, false, &back, writer, &dec);
        at = nl + 1;
    }
    bigvstring empty = big("");
    // The empty line with the final flag makes the decoder give out what it still holds; without
    // it the end of the text could be lacking in back.
    decode_bigvstring(&empty, true, &back, writer, &dec);
    EXPECT_EQ(back, std::string(8192, 'a') + "\xE9tail\n");
}

// Two contexts are needed because each run leaves its encoder state, pending list and count
// behind. The last line is a piece without a line end, so the equality also covers an unfinished
// line.
TEST(LineToEntran, WithTheIdentityMapEncodesAsEncode) {
    converter a, b;
    const std::vector<std::pair<std::string, int>> lines = {{"caf\xE9", 1}, {"x", 0}};
    EXPECT_EQ(encode_through(a, da_line_to_entran, QP, lines), encode_through(b, da_line_to_encode, QP, lines));
    EXPECT_EQ(a.ctx->char_count, b.ctx->char_count);
}

// A conversion map that doubles the line: Latin-1 to UTF-8.
class MappedLines : public vorl::test::CharsetDatabase {
  protected:
    // Puts a map from Latin-1 to UTF-8 into the context. The ASSERT macros leave only this
    // function, so a caller must check HasFatalFailure before going on. A caller also disposes of
    // the map itself, as the converter's destructor releases just the base service.
    void build(converter &conv) {
        VORL_CHARSET_NEED_TABLES();
        // The charset tables have to be loaded before a name can be looked up in them;
        // ch_find_charset is expected to give a negative number for a name it doesn't find.
        ASSERT_EQ(load(), 9);
        vstring latin1 = small("iso-8859-1"), utf8 = small("utf-8");
        const int src = ch_find_charset(&latin1), dst = ch_find_charset(&utf8);
        ASSERT_GE(src, 0);
        ASSERT_GE(dst, 0);
        ASSERT_EQ(ch_build_map(src, dst, &conv.ctx->charset_map, 0), 9) << conv.ctx->charset_map.reason.body;
    }
};

// Each 0xE9 becomes the two bytes C3 A9, so 8190 bytes grow to 16380, and the line feed makes
// 16381. That exceeds one record, and the line must be split, not cut short.
TEST_F(MappedLines, DetranKeepsAWholeLineThatGrowsPastTheCapacity) {
    converter conv;
    build(conv);
    if (HasFatalFailure()) return;
    bigvstring line = big(std::string(8190, '\xE9'));
    da_detran_to_pending_proc(conv.ctx.get(), &line, 1);
    std::string want;
    for (int i = 0; i < 8190; ++i) want += "\xC3\xA9";
    want += "\n";
    const auto records = conv.pending();
    EXPECT_EQ(joined(records), want);
    ASSERT_EQ(records.size(), 2U);
    // The first record is filled to 8192 bytes, which is 4096 whole characters, and its flag 1
    // says that the line goes on. The remaining 8189 bytes, with the line feed, form the second
    // record and close the line with flag 0.
    EXPECT_EQ(records[0], record(want.substr(0, 8192), 1));
    EXPECT_EQ(records[1].second, 0);
    EXPECT_EQ(conv.ctx->char_count, static_cast<int32_t>(want.size()));
    ch_dispose_map(&conv.ctx->charset_map);
}

// The same growth on the encoding side: all 16380 mapped bytes and the CRLF must reach the
// encoder, although they don't fit in one line buffer.
TEST_F(MappedLines, EntranEncodesTheWholeMappedLine) {
    converter conv;
    build(conv);
    if (HasFatalFailure()) return;
    const std::string out = encode_through(conv, da_line_to_entran, B64, {{std::string(8190, '\xE9'), 1}});
    std::string want;
    for (int i = 0; i < 8190; ++i) want += "\xC3\xA9";
    want += "\r\n";
    // Decode the BASE64 again.
    encdec_type dec;
    // With encdec_term_NONE the CRLF is expected back as ordinary bytes, which is why want ends in
    // "\r\n" and the writer below ignores its eol argument.
    encdec_init(&dec, false, B64, encdec_term_NONE, 8190, nullptr);
    std::string back;
    auto writer = [](void *ctx, const bigvstring *l, int32_t) {
        static_cast<std::string *>(ctx)->append(l->body, static_cast<size_t>(l->length));
    };
    // The same walk over lines as in the round trip above, with the same need for a line feed at
    // the end of the output.
    for (size_t at = 0; at < out.size();) {
        const size_t nl = out.find('\n', at);
        bigvstring l = big(out.substr(at, nl - at));
        decode_bigvstring(&l, false, &back, writer, &dec);
        at = nl + 1;
    }
    bigvstring empty = big("");
    decode_bigvstring(&empty, true, &back, writer, &dec);
    EXPECT_EQ(back, want);
    // The source side counts the bytes after mapping, 16380 and the CRLF, not the 8190 that were
    // passed in; the encoded output is added to that.
    EXPECT_EQ(conv.ctx->char_count, 16380 + 2 + static_cast<int32_t>(out.size()));
    ch_dispose_map(&conv.ctx->charset_map);
}

// ---- delivery to the innermost stage ----

TEST(InnermostStage, LinesGoToTheFrontStageOnly) {
    // Delivery goes to service_first alone. With a stage of kind 0 in front, lines join that
    // stage's pending list; with a stage of kind 2 in front, they go to its file. The services
    // behind it get nothing from these calls.
    converter conv;
    da_line_service *pass = conv.push_stage(0);
    bigvstring line = big("abc");
    da_convert_line_to_pending(conv.ctx.get(), &line, 0);
    // The same third argument 0 has two meanings here: for the call before it is a flag that
    // completes the line, for this one an eol that marks a piece. Hence the records {"abc\n", 0}
    // and {"abc", 1}.
    da_decode_to_pending_proc(conv.ctx.get(), &line, 0);
    EXPECT_EQ(records_of(pass->pending_line_first), (std::vector<record>{{"abc\n", 0}, {"abc", 1}}));
    EXPECT_TRUE(conv.pending().empty());

    // A service of kind 2 collects into its file, as the text stands.
    da_line_service *command = conv.push_stage(2);
    command->service_file = std::tmpfile();
    ASSERT_NE(command->service_file, nullptr);
    bigvstring longline = big(k8192);
    da_convert_line_to_pending(conv.ctx.get(), &line, 0);
    da_decode_to_pending_proc(conv.ctx.get(), &line, 0);
    da_convert_line_to_pending(conv.ctx.get(), &longline, 0);
    // The stream was written and is now to be read; C requires a flush or a repositioning between
    // the two.
    std::fflush(command->service_file);
    std::rewind(command->service_file);
    std::string file;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, command->service_file)) > 0;) file.append(buf, n);
    // The file takes the bytes without records or flags, so the piece "abc" runs straight into the
    // long line that follows it.
    EXPECT_EQ(file, "abc\nabc" + k8192 + "\n");
    EXPECT_EQ(records_of(pass->pending_line_first).size(), 2U);
    EXPECT_TRUE(conv.pending().empty());
    // Every delivery is counted, to whichever stage it went: 7 bytes to the pending list and 4 + 3
    // + 8193 to the file make 8207.
    EXPECT_EQ(conv.ctx->char_count, 4 + 3 + 4 + 3 + 8193);
}

TEST(InnermostStage, ReleasingRemovesFilesAndStagesKeepsTheBase) {
    converter conv;
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the X
    // characters.
    char name[] = "/tmp/line-encoding-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Only the name is needed from here on; the file has to exist so that its removal can be seen.
    close(fd);
    da_line_service *pass = conv.push_stage(0);
    pass->service_output_name = small(name);
    bigvstring line = big("abc");
    da_convert_line_to_pending(conv.ctx.get(), &line, 0);
    conv.ctx->service_first = pass;
    da_line_service *base = conv.base();
    // Gives the base a pending line of its own. Without it the check that the release empties the
    // base's list would pass without showing anything.
    da_write_segment(&base->pending_line_first, &base->pending_line_last, "x", 1, 0);

    // Takes down the stages in front, removes the file named by the stage and empties the base's
    // pending list, but keeps the base record linked as both first and last service.
    da_line_release_services(conv.ctx.get());
    EXPECT_EQ(conv.ctx->service_first, base);
    EXPECT_EQ(conv.ctx->service_last, base);
    EXPECT_EQ(base->service_prev, nullptr);
    EXPECT_EQ(base->pending_line_first, nullptr);
    EXPECT_NE(access(name, F_OK), 0) << "the stage's file is removed";

    // The base record serves on.
    da_convert_line_to_pending(conv.ctx.get(), &line, 0);
    // Exactly one record shows that the release left the base's list fit for use: neither the "x"
    // from before nor the stage's line turns up, and the new line starts the list afresh.
    EXPECT_EQ(conv.pending(), (std::vector<record>{{"abc\n", 0}}));
}

// Works on a bare context, without the converter, so that the calls which set up and dispose of
// the base are the test's own. A base that stands alone is first and last at once, so both links
// must be cleared together or one would point to a released record.
TEST(InnermostStage, DisposingTheBaseClearsBothLinks) {
    auto ctx = std::make_unique<da_line_context>();
    ASSERT_EQ(da_line_new_base_service(ctx.get()), 9);
    EXPECT_EQ(ctx->service_first, ctx->service_last);
    EXPECT_EQ(ctx->service_last->service, 0);
    EXPECT_EQ(ctx->service_last->service_file, nullptr);
    da_line_dispose_base_service(ctx.get());
    EXPECT_EQ(ctx->service_first, nullptr);
    EXPECT_EQ(ctx->service_last, nullptr);
    da_line_dispose_base_service(ctx.get());  // nothing left: accepted
}

// ---- entering a part ----

// Services that start are shown in the services' own tests.
TEST(NewService, RemovesContentServiceLines) {
    struct service_case {
        const char *name;
        bool describe, names_service;
        rp_replyval want;
    };
    // Both rows expect the same outcome: whether there is no description or one that names no
    // service, the service lines leave the header and the call reports 9.
    const service_case cases[] = {
        {"no description list", false, false, 9},
        {"a description naming no service", true, false, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        converter conv;
        he_header header;
        he_init_header(header);
        vstring type = small("text/plain");
        vstring service = small("virus-scan");
        he_add_vstring_header(&type, he_content_type, he_content_type, HE_ADD_APPEND, header);
        he_add_vstring_header(&service, he_content_service, he_content_service, HE_ADD_APPEND, header);
        // The same header is added twice, so that removing just the first line of that name would
        // be noticed.
        he_add_vstring_header(&service, he_content_service, he_content_service, HE_ADD_APPEND, header);
        auto d = std::make_unique<da_describe>();
        vstringl command{};
        command.val = small("/bin/true");
        if (c.names_service) d->new_service_commands = &command;
        conv.ctx->describe_list = c.describe ? d.get() : nullptr;
        // da_line_new_service takes the address of a pointer to the header lines, and an array has
        // no such pointer of its own, so a variable is needed.
        he_line_buffer **part = header;
        EXPECT_EQ(da_line_new_service(conv.ctx.get(), &part, true), c.want);
        EXPECT_EQ(header[he_content_service], nullptr);
        EXPECT_NE(header[he_content_type], nullptr);
        // Header lines hang in two structures, the slot for their name and the chain through lwnex
        // that runs over all names. Three lines were added and two must be gone from both, which
        // leaves one in the chain.
        int woven = 0;
        for (he_line_buffer *l = header[he_weave_first]; l; l = l->lwnex) ++woven;
        EXPECT_EQ(woven, 1);
        EXPECT_TRUE(conv.pending().empty());
        he_dispose_header(header);
    }
}

// ---- debug lines ----

using vorl::test::debug_capture;

// The size is tested first because the subtraction is unsigned: for a text shorter than the tail
// it would wrap round, and compare would throw for a position past the end.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(EncodingDebug, TheChoiceAndServiceEntryWriteTheirLines) {
    // Has to exist before the first debug call, as it collects what the calls write.
    debug_capture capture;
    ASSERT_NE(capture.file, nullptr);
    da_encoding_choice choice{};
    choice.do_encode = QP;
    choice.reason = da_reason_line_length;
    da_line_debug_encoding(&choice);
    choice.do_encode = B64;
    choice.reason = da_reason_none;
    da_line_debug_encoding(&choice);  // no reason: no line
    // The second call had no reason to print. As the text must end with the first call's line,
    // this also proves that nothing was written after it.
    EXPECT_TRUE(ends_with(capture.text(), " encoding = QUOTED-PRINTABLE, due to line length\n")) << capture.text();

    converter conv;
    // The service entry writes its lines under the context's debug flag, whereas
    // da_line_debug_encoding above gets the choice alone and no context.
    conv.ctx->debug = true;
    auto d = std::make_unique<da_describe>();
    conv.ctx->describe_list = d.get();
    he_header header;
    he_init_header(header);
    he_line_buffer **part = header;
    EXPECT_EQ(da_line_new_service(conv.ctx.get(), &part, true), 9);
    const std::string all = capture.text();
    // Only the presence and the order of the two lines are tested, so other debug text may stand
    // before, between or after them.
    const size_t a = all.find("  new_service called.\n"), b = all.find("  Describe list present; traversing service list.\n");
    EXPECT_NE(a, std::string::npos) << all;
    EXPECT_NE(b, std::string::npos) << all;
    EXPECT_LT(a, b);
}

}  // namespace
