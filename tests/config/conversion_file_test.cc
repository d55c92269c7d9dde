// conversion_file_test.cc - the conversion file reader: entries, item
// syntax, continuation, numbered lists and keyword precedence as a table
// of cases read back through a decoder of the stored bytes written from the
// record's layout; the table limit and a full pool with their positions;
// the personal file; site-a's files through start-up.
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "support/testkit.h"
#include "vorl/config/conversion.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;

// The comparison against this base is strict: index 10000000 is still the last possible place in a
// system pool of ten million bytes, and 10000001 is position 1 of the personal pool.
constexpr int32_t kPersonalBase = 10000000;

// ---- a decoder of stored entries, from the record layout alone ----

enum class Kind { list, text, integer, code, reserved };
struct Field {
    const char *name;
    int offset;
    Kind kind;
    // Consulted for integers and codes only. Lists are left out by a zero count and texts by -1,
    // so their values here merely document the default.
    int32_t fallback;
};

// Every field of the 288-byte entry with its offset and default.
const Field kLayout[] = {
    {"in_parameter_name", 0, Kind::list, 0},       {"in_parameter_value", 8, Kind::list, 0},
    {"in_parameter_default", 16, Kind::list, 0},   {"in_dparameter_name", 24, Kind::list, 0},
    {"in_dparameter_value", 32, Kind::list, 0},    {"in_dparameter_default", 40, Kind::list, 0},
    {"out_parameter_name", 48, Kind::list, 0},     {"out_parameter_value", 56, Kind::list, 0},
    {"out_dparameter_name", 64, Kind::list, 0},    {"out_dparameter_value", 72, Kind::list, 0},
    {"parameter_symbol", 80, Kind::list, 0},       {"dparameter_symbol", 88, Kind::list, 0},
    {"mm_dummy12", 96, Kind::reserved, 0},         {"mm_dummy19", 104, Kind::reserved, 0},
    {"parameter_copy", 112, Kind::list, 0},        {"dparameter_copy", 120, Kind::list, 0},
    {"in_type", 128, Kind::text, -1},              {"in_subtype", 132, Kind::text, -1},
    {"in_channel", 136, Kind::text, -1},           {"out_type", 140, Kind::text, -1},
    {"out_subtype", 144, Kind::text, -1},          {"out_channel", 148, Kind::text, -1},
    {"out_separator", 152, Kind::text, -1},        {"out_a1_type", 156, Kind::text, -1},
    {"out_a1_format", 160, Kind::text, -1},        {"out_a1_function", 164, Kind::text, -1},
    {"out_disposition", 168, Kind::text, -1},      {"out_description", 172, Kind::text, -1},
    {"command", 176, Kind::text, -1},              {"call", 180, Kind::text, -1},
    {"relabel", 184, Kind::integer, -1},           {"delete_part", 188, Kind::integer, -1},
    {"fdl_override", 192, Kind::integer, 0},       {"in_a1_function", 196, Kind::text, -1},
    {"fdl_string", 200, Kind::text, -1},           {"in_subject", 204, Kind::text, -1},
    {"in_description", 208, Kind::text, -1},       {"in_disposition", 212, Kind::text, -1},
    {"in_a1_type", 216, Kind::text, -1},           {"in_a1_format", 220, Kind::text, -1},
    {"original_header_file", 224, Kind::integer, 0}, {"override_header_file", 228, Kind::integer, 0},
    {"override_option_file", 232, Kind::integer, 0}, {"service", 236, Kind::text, -1},
    {"service_call", 240, Kind::text, -1},         {"service_command", 244, Kind::text, -1},
    {"message_header_file", 248, Kind::integer, 0}, {"attachment_number", 252, Kind::text, -1},
    {"out_mode", 256, Kind::code, -1},             {"out_encoding", 260, Kind::code, -1},
    {"in_language", 264, Kind::text, -1},          {"out_language", 268, Kind::text, -1},
    {"part_number", 272, Kind::text, -1},          {"tag", 276, Kind::text, -1},
    {"mm_dummy21", 280, Kind::reserved, 0},        {"mm_dummy28", 284, Kind::reserved, 0},
};

// Copies the four bytes in the machine's own byte order instead of casting the pointer, which
// keeps the read free of alignment and aliasing assumptions about the raw entry.
int32_t word_at(const unsigned char *entry, int offset) {
    int32_t v;
    memcpy(&v, entry + offset, 4);
    return v;
}

// The text at a pool index, read from the pool bytes: a length byte, then
// the characters.  Indexes above 10,000,000 lie in the personal pool.
std::string pool_bytes(const mm_master_record *m, int32_t index, int32_t *length = nullptr) {
    const bool personal = index > kPersonalBase;
    const unsigned char *pool = personal ? m->personal_string_pool : m->string_pool;
    const int32_t at = personal ? index - kPersonalBase : index;
    const int32_t use = personal ? m->personal_string_pool_use : m->string_pool_use;
    // Positions count from 1, so 0 is refused here, and callers must treat the zero index of an
    // empty text themselves. A bad index comes back as readable text, so that a failed comparison
    // shows which index was wrong.
    if (at < 1 || at > use) return "<bad index " + std::to_string(index) + ">";
    // The length byte of position p is at pool[p - 1] and its characters start at pool[p]. With
    // the bytes 1 a 0 2 b c 1 t, index 4 reads the length 2 from pool[3] and "bc" from pool[4] on.
    const int32_t n = pool[at - 1];
    if (length != nullptr) *length = n;
    // The last character is at position at + n, which may equal the used size. In the eight-byte
    // example, index 7 with length 1 ends exactly at 8 and is accepted.
    if (at + n > use) return "<beyond pool>";
    return std::string(reinterpret_cast<const char *>(pool + at), size_t(n));
}

// Makes control and non-ASCII bytes visible, so a carriage return and line feed appear as \x0d\x0a
// in expected strings. Walking the text as unsigned char keeps bytes above 127 positive, both for
// the range test and for the two hex digits.
std::string shown(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127) out += char(c);
        else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// One entry as "field=value" words for the fields that differ from their
// defaults: texts quoted, lists as [a,b] walked from index to index.
std::string decode(const mm_master_record *m, const unsigned char *entry) {
    std::string out;
    auto word = [&](const std::string &w) { out += (out.empty() ? "" : " ") + w; };
    // Words come out in layout order, not in the order of the keywords in the file. This is why a
    // case that writes in-description before relabel still expects relabel first: offset 184
    // precedes 208.
    for (const Field &f : kLayout) {
        const int32_t v = word_at(entry, f.offset);
        switch (f.kind) {
        case Kind::list: {
            // The count lies directly behind the first index. A zero count hides the list whatever
            // its index word holds.
            const int32_t count = word_at(entry, f.offset + 4);
            if (count == 0) break;
            std::string items;
            int32_t index = v;
            for (int32_t i = 0; i < count; ++i) {
                // Starts at zero for each item because pool_bytes leaves the length alone when the
                // index is bad; the walk then moves on by one instead of reusing the previous
                // item's length.
                int32_t n = 0;
                items += (i ? "," : "") + shown(pool_bytes(m, index, &n));
                // Only the first index is stored, so each next item is found by stepping over the
                // length byte and the characters. From "a" at 1 the walk goes to 1 + 1 + 1 = 3,
                // and from an empty item at 3 to 4. This works only while the items of a list are
                // adjacent in the pool.
                index += n + 1;
            }
            word(std::string(f.name) + "=[" + items + "]");
            break;
        }
        case Kind::text:
            if (v == -1) break;
            // Zero means a keyword given with an empty value. It is shown as "" without touching
            // the pool, which keeps it distinct from an absent keyword.
            word(std::string(f.name) + "=\"" + (v == 0 ? "" : shown(pool_bytes(m, v))) + "\"");
            break;
        case Kind::integer:
        case Kind::code:
            if (v != f.fallback) word(std::string(f.name) + "=" + std::to_string(v));
            break;
        case Kind::reserved: break;
        }
    }
    return out;
}

// Memory comes zeroed from the C heap: use counts therefore start at 0, and the fixture can
// release every block with free.
template <class T>
T *alloc(int32_t n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
}

// A record with tiny conversion tables and pools, so that both grow while
// a file is read; comment lines begin with "!" or "#".
class ConversionFile : public ::testing::Test {
  protected:
    // Builds the record by hand instead of running start-up, so each test begins with empty
    // tables. The two tailor options point at files in the installation's table directory; neither
    // file exists until a test writes it.
    void SetUp() override {
        inst_.set_tailor("VORL_CONVERSION_FILE", inst_.table() + "/conversions");
        inst_.set_tailor("VORL_PERSONAL_CONVERSION_FILE", inst_.table() + "/personal_conversions");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        m_ = alloc<mm_master_record>(1);
        ASSERT_NE(m_, nullptr);
        m_->conversion_size = m_->personal_conversion_size = 1;
        m_->conversion = alloc<mm_conversion_type>(1);
        m_->personal_conversion = alloc<mm_conversion_type>(1);
        m_->string_pool_size = m_->personal_string_pool_size = 8;
        m_->string_pool = alloc<unsigned char>(8);
        m_->personal_string_pool = alloc<unsigned char>(8);
        // The set holds 32 characters per word. "!" is 33 and "#" is 35, so they become bits 1 and
        // 3 of word 1.
        for (char c : {'!', '#'}) m_->comment_chars.bits[c / 32] |= 1u << (c % 32);
        m_->comment_chars.count = 8;
        // Calls such as mm_get_pool_string are given no record, so the global must point at this
        // one before a test uses them.
        mm_master_table = m_;
        // Environment and reply are process-wide. Clearing them keeps a forced read or an error
        // text of one test from showing up in the next.
        mm_environment = {};
        mm_global_reply = {};
        os_environment.jacket_access = FALSE;
    }
    void TearDown() override {
        dispose_vstringl_list(&mm_file_member_list);
        // The pointers are taken from the record at this moment, not remembered from SetUp,
        // because a table or pool may have been replaced by a larger one since. They must be freed
        // before the record that holds them.
        for (void *p : {(void *)m_->conversion, (void *)m_->personal_conversion, (void *)m_->string_pool,
                        (void *)m_->personal_string_pool})
            free(p);
        free(m_);
        // The global would otherwise still point at the freed record when the next test begins.
        mm_master_table = nullptr;
        os_environment.jacket_access = FALSE;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
    }

    // Writes the text as the system file and reads it at once. Table, size and use count are
    // passed by address so that the reader can move the table and update all three in the record;
    // read_personal does the same with the personal set.
    bool read_system(const std::string &text) {
        inst_.write_table("conversions", text);
        return mm_read_conversion_file(FALSE, &m_->conversion, &m_->conversion_size, &m_->conversion_use) != FALSE;
    }
    bool read_personal(const std::string &text) {
        inst_.write_table("personal_conversions", text);
        return mm_read_conversion_file(TRUE, &m_->personal_conversion, &m_->personal_conversion_size,
                                       &m_->personal_conversion_use) != FALSE;
    }
    // Decodes the used part of one table, in table order. An entry whose fields all have their
    // defaults yields an empty string, so it still counts as an element of the result.
    std::vector<std::string> entries(bool personal = false) const {
        std::vector<std::string> out;
        const mm_conversion_type *t = personal ? m_->personal_conversion : m_->conversion;
        const int32_t use = personal ? m_->personal_conversion_use : m_->conversion_use;
        for (int32_t i = 0; i < use; ++i) out.push_back(decode(m_, reinterpret_cast<const unsigned char *>(t + i)));
        return out;
    }
    static std::string reply() { return str(mm_global_reply.rp_line); }
    std::vector<std::string> files_read() const {
        std::vector<std::string> names;
        for (const vstringl *n = mm_file_member_list; n != nullptr; n = n->link) names.push_back(str(n->val));
        return names;
    }

    Installation inst_;
    mm_master_record *m_ = nullptr;
};

// ---- the reader's cases ----

struct ReadCase {
    // Also serves as the suffix of the generated test's name, so it must be unique in the table
    // and made of letters and digits.
    const char *name;
    std::string text;
    std::vector<std::string> expected;  // decoded entries in order
};

// Must stand before the case table: both are built at run time, in order of definition within this
// source, and the table copies this string. Its 300 characters exceed the 252 that a stored value
// keeps.
const std::string k300(300, 'x');

// An expected {} means no entry at all, while {""} means one entry with nothing set. Names bound
// the values: three names give three places, so values 0 and 2 read as [x,,z], and a value
// numbered 2 after a single name is ignored. In 8%17 the digits are octal, 1 * 8 + 7 = 15. The
// doubled backslashes of the separator case are halved by C++ and again by the item syntax, which
// leaves \015\012 to become the two control bytes.
const ReadCase kReadCases[] = {
    {"OnlyCommentsAndEmptyLines", "! a comment\n# another\n\n   \n\t\n", {}},
    {"SemicolonAtLineEndJoinsLines", "in-type=text;\nin-subtype=plain\n",
     {"in_type=\"text\" in_subtype=\"plain\""}},
    {"WithoutSemicolonTwoEntries", "in-type=text\nin-subtype=plain\n",
     {"in_type=\"text\"", "in_subtype=\"plain\""}},
    {"UnquotedBlankTabAndPunctuationDropped", "in-type = te\txt,:<>) ; part-number=1, 2.1\n",
     {"in_type=\"text\" part_number=\"12.1\""}},
    {"QuotedPartListKeptWhole", "in-type=text; part-number=\"1, 2.1: <3>\"\n",
     {"in_type=\"text\" part_number=\"1, 2.1: <3>\""}},
    {"QuotedValueHoldsSeparators", "in-type=text; in-description=\"a;b=c d\"; tag=t\n",
     {"in_type=\"text\" in_description=\"a;b=c d\" tag=\"t\""}},
    {"BackslashMakesNextCharacterLiteral", "in-type=te\\ xt\\;x\n", {"in_type=\"te xt;x\""}},
    {"QuoteOpenAtLineEndJoinsWithNothing", "in-type=text; in-description=\"a b\nc d\"; relabel=1\n",
     {"in_type=\"text\" relabel=1 in_description=\"a bc d\""}},
    {"CommentOpenAtLineEndJoins", "in-type=text (a comment\nstill (nested)) ; in-subtype=plain\n",
     {"in_type=\"text\" in_subtype=\"plain\""}},
    {"CommentLineNeitherStartsNorEnds", "in-type=text;\n! between\nin-subtype=plain\n",
     {"in_type=\"text\" in_subtype=\"plain\""}},
    {"EmptyLineEndsOpenEntry", "in-type=text;\n\nin-subtype=plain\n",
     {"in_type=\"text\"", "in_subtype=\"plain\""}},
    {"EndOfFileEndsEntry", "in-type=text;", {"in_type=\"text\""}},
    {"ItemsWithoutKnownKeywordStillMakeAnEntry", "bogus=1\n", {""}},
    {"CommentOnlyLineMakesNoEntry", "(nothing here)\n", {}},
    {"KeywordsIgnoreCaseFirstOccurrenceCounts", "IN-TYPE=Text; In-Type=image; in-type=audio\n",
     {"in_type=\"Text\""}},
    {"EmptyValueIsZero", "in-type=; in-subtype=plain\n", {"in_type=\"\" in_subtype=\"plain\""}},
    {"LongValueCutAt252", "in-type=" + k300 + "\n", {"in_type=\"" + std::string(252, 'x') + "\""}},
    {"NamesWithValueGap",
     "in-parameter-name-0=a; in-parameter-name-1=b; in-parameter-name-2=c; "
     "in-parameter-value-0=x; in-parameter-value-2=z\n",
     {"in_parameter_name=[a,b,c] in_parameter_value=[x,,z]"}},
    {"ValueZeroAlone", "in-parameter-name-0=a; in-parameter-name-1=b; in-parameter-value-0=x\n",
     {"in_parameter_name=[a,b] in_parameter_value=[x]"}},
    {"DefaultsBelowBoundStoredEmpty", "in-dparameter-name-0=a; in-dparameter-name-1=b; in-dparameter-default-1=d\n",
     {"in_dparameter_name=[a,b] in_dparameter_default=[,d]"}},
    {"ValueAboveBoundAfterGapNotRead",
     "in-parameter-name-0=a; in-parameter-value-0=x; in-parameter-value-2=z\n",
     {"in_parameter_name=[a] in_parameter_value=[x]"}},
    {"NameOneWithoutZeroGivesNoNames", "in-parameter-name-1=b; in-parameter-value-0=x\n",
     {"in_parameter_value=[x]"}},
    {"UnboundListEndsAtFirstGap", "out-parameter-name-0=a; out-parameter-name-2=c; parameter-copy-0=*; "
                                  "parameter-copy-1=; parameter-copy-2=x*\n",
     {"out_parameter_name=[a] parameter_copy=[*,,x*]"}},
    {"NumberWithLeadingZeroIsAnotherKeyword", "out-parameter-name-00=a\n", {""}},
    {"InChanWinsEvenWhenEmpty", "in-type=t; in-channel=tcp_local; in-chan=\n", {"in_type=\"t\" in_channel=\"\""}},
    {"InChannelWhenInChanAbsent", "in-type=t; in-channel=tcp_local; out-channel=l; out-chan=p_*\n",
     {"in_type=\"t\" in_channel=\"tcp_local\" out_channel=\"p_*\""}},
    {"IntegersReadOrDefaulted",
     "relabel=yes; delete=1; fdl-override=x; message-header-file=2; override-option-file=0x; "
     "original-header-file=8%17\n",
     {"delete_part=1 original_header_file=15 message_header_file=2"}},
    {"ModeWithSeparatorAndEncoding", "out-mode=record/\\\\015\\\\012; out-encoding=base64\n",
     {"out_separator=\"\\x0d\\x0a\" out_mode=4 out_encoding=7"}},
    {"UnknownModeAndEncoding", "out-mode=nonsense; out-encoding=nonsense\n", {"out_separator=\"\""}},
    {"ModeWithoutSeparator", "out-mode=block\n", {"out_separator=\"\" out_mode=6"}},
    {"EveryTextKeyword",
     "in-type=1;in-subtype=2;in-chan=3;out-type=4;out-subtype=5;out-chan=6;out-a1-type=7;out-a1-format=8;"
     "out-a1-function=9;out-disposition=10;out-description=11;command=12;call=13;in-a1-function=14;"
     "fdl-string=15;in-subject=16;in-description=17;in-disposition=18;in-a1-type=19;in-a1-format=20;"
     "service=21;service-call=22;service-command=23;attachment-number=24;in-language=25;out-language=26;"
     "part-number=27;tag=28;parameter-symbol-0=29;dparameter-symbol-0=30;dparameter-copy-0=31;"
     "out-dparameter-name-0=32;out-dparameter-value-0=33;out-parameter-value-0=34\n",
     {"out_parameter_value=[34] out_dparameter_name=[32] out_dparameter_value=[33] parameter_symbol=[29] "
      "dparameter_symbol=[30] dparameter_copy=[31] in_type=\"1\" in_subtype=\"2\" in_channel=\"3\" "
      "out_type=\"4\" out_subtype=\"5\" out_channel=\"6\" out_a1_type=\"7\" out_a1_format=\"8\" "
      "out_a1_function=\"9\" out_disposition=\"10\" out_description=\"11\" command=\"12\" call=\"13\" "
      "in_a1_function=\"14\" fdl_string=\"15\" in_subject=\"16\" in_description=\"17\" "
      "in_disposition=\"18\" in_a1_type=\"19\" in_a1_format=\"20\" service=\"21\" service_call=\"22\" "
      "service_command=\"23\" attachment_number=\"24\" in_language=\"25\" out_language=\"26\" "
      "part_number=\"27\" tag=\"28\""}},
};

// The test framework picks this up when it prints a parameter, so a failure names the case instead
// of dumping the bytes of the struct.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

// Joins the fixture with the case parameter, so that each row runs with its own fresh record and
// files.
class ConversionRead : public ConversionFile, public ::testing::WithParamInterface<ReadCase> {};

// Odd input such as unknown keywords or unreadable numbers must still read successfully; each row
// asserts that before its entries are compared. Whole vectors are compared, so a surplus or
// missing entry fails as well.
TEST_P(ConversionRead, EntriesDecodeAsWritten) {
    const ReadCase &c = GetParam();
    ASSERT_TRUE(read_system(c.text)) << reply();
    EXPECT_EQ(entries(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversionRead, ::testing::ValuesIn(kReadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- layout ----

TEST(ConversionLayout, EntryIs288BytesAtTheListedOffsets) {
    EXPECT_EQ(sizeof(mm_conversion_type), 288u);
    EXPECT_EQ(MM_CONVERSION_TYPE_BYTES, 288);
    // Left without values on purpose of use: only the addresses of its fields are taken, never
    // their contents.
    mm_conversion_type e;
    const auto *base = reinterpret_cast<const unsigned char *>(&e);
    // Each field of the record is found at the offset the layout lists.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&e.in_parameter_name.first) - base, 0);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&e.in_parameter_name.count) - base, 4);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&e.dparameter_copy.count) - base, 124);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&e.in_type) - base, 128);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&e.relabel) - base, 184);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&e.service_command) - base, 244);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&e.tag) - base, 276);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&e.mm_dummy28) - base, 284);
    // The lists (8 bytes) fill the first 128 bytes, single words the rest.
    int expected = 0;
    // Running through the table with a rising offset shows that it has neither gaps nor overlaps:
    // 16 lists of 8 bytes make 128, and 40 words of 4 bytes make the remaining 160. The size
    // follows from the offset and not from the kind, since the reserved fields at 96 and 104 take
    // 8 bytes and those at 280 and 284 take 4.
    for (const Field &f : kLayout) {
        EXPECT_EQ(f.offset, expected) << f.name;
        expected += f.offset < 128 ? 8 : 4;
    }
    EXPECT_EQ(expected, 288);
}

TEST_F(ConversionFile, ListTextsLieConsecutivelyInThePool) {
    ASSERT_TRUE(read_system("in-type=t; parameter-copy-0=a; parameter-copy-1=; parameter-copy-2=bc\n")) << reply();
    ASSERT_EQ(m_->conversion_use, 1);
    const mm_conversion_type &e = m_->conversion[0];
    ASSERT_EQ(e.parameter_copy.count, 3);
    // The lists come first in the record, so the list is stored first:
    // 1 "a", 0, 2 "bc", then "t" at 7.
    EXPECT_EQ(e.parameter_copy.first, 1);
    // "a" occupies positions 1 and 2, the empty item only its length byte at 3, and "bc" positions
    // 4 to 6, which leaves 7 for the next text although in-type came first in the file.
    EXPECT_EQ(e.in_type, 7);
    const unsigned char expected[] = {1, 'a', 0, 2, 'b', 'c', 1, 't'};
    // No terminator or padding is stored, so the used size is exactly the eight bytes listed. The
    // size is asserted first because memcmp reads that many bytes from the pool.
    ASSERT_EQ(m_->string_pool_use, int32_t(sizeof expected));
    EXPECT_EQ(memcmp(m_->string_pool, expected, sizeof expected), 0);
}

// ---- limits and failures ----

TEST_F(ConversionFile, The2001stEntryFailsWithItsPosition) {
    std::string text = "! two thousand and one rules\n";
    for (int i = 1; i <= 2001; ++i) text += "in-type=t" + std::to_string(i) + "\n";
    EXPECT_FALSE(read_system(text));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply(), "no room in conversion table for conversion rule -- line #2002 in file VORL_CONVERSION_FILE");
    // Entries read before the failure stay in the table. This must be an assertion, since element
    // 1999 is indexed below.
    ASSERT_EQ(m_->conversion_use, 2000);
    EXPECT_EQ(m_->conversion_size, 2000);
    EXPECT_EQ(entries()[1999], "in_type=\"t2000\"");
}

TEST_F(ConversionFile, FullPoolRemovesTheHalfFilledEntry) {
    constexpr int32_t kPoolLimit = 10000000;
    // Replaces the small pool with one already at its largest size, so that the reader cannot
    // escape the shortage by growing it. TearDown frees the replacement through the record.
    free(m_->string_pool);
    m_->string_pool = alloc<unsigned char>(kPoolLimit);
    ASSERT_NE(m_->string_pool, nullptr);
    m_->string_pool_size = kPoolLimit;
    m_->string_pool_use = kPoolLimit - 10;
    EXPECT_FALSE(read_system("in-type=ab\n\nin-type=cd;\nin-subtype=xxxxxxxxxxxx\nin-type=never\n"));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply(), "no room in pool for conversion data -- line #4 in file VORL_CONVERSION_FILE");
    ASSERT_EQ(m_->conversion_use, 1);
    // The first free position is one past the used size: 9999990 + 1 = 9999991, still below the
    // personal base.
    EXPECT_EQ(m_->conversion[0].in_type, kPoolLimit - 9);
    EXPECT_EQ(pool_bytes(m_, m_->conversion[0].in_type), "ab");
}

// The option names a file that was never written. Reading succeeds with no entries, yet the file
// is listed under its option name, with a null index standing for the missing time.
TEST_F(ConversionFile, AbsentSystemFileIsRecordedWithTimeZero) {
    mm_environment.force_config_read = TRUE;
    ASSERT_TRUE(mm_read_conversion_file(FALSE, &m_->conversion, &m_->conversion_size, &m_->conversion_use));
    EXPECT_EQ(m_->conversion_use, 0);
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(files_read(), std::vector<std::string>{"VORL_CONVERSION_FILE"});
    EXPECT_EQ(mm_file_member_list->index, nullptr);
}

TEST_F(ConversionFile, IncludesAreReadInPlaceAndRecorded) {
    mm_environment.force_config_read = TRUE;
    // The include ends with a semicolon and so leaves its second entry open at its own end of
    // file.
    inst_.write_table("more", "in-type=b\n\nin-type=c;\n");
    ASSERT_TRUE(read_system("in-type=a\n<VORL_TABLE:more\nin-subtype=d\n")) << reply();
    // The include's open entry goes on in the including file.
    EXPECT_EQ(entries(), (std::vector<std::string>{"in_type=\"a\"", "in_type=\"b\"", "in_type=\"c\" in_subtype=\"d\""}));
    // The include appears before the file that names it, and each is recorded by the name used to
    // reach it, not by a resolved path.
    EXPECT_EQ(files_read(), (std::vector<std::string>{"VORL_TABLE:more", "VORL_CONVERSION_FILE"}));
    EXPECT_NE(mm_file_member_list->index, nullptr);  // the modification time
}

TEST_F(ConversionFile, MissingIncludeEndsAndKeepsTheOpenEntry) {
    // Entry a is closed by its line end and the empty line, while b is still open when the include
    // fails. The open entry is finished and counted, and the line after the include is not read.
    EXPECT_FALSE(read_system("in-type=a\n\nin-type=b;\n<VORL_TABLE:missing\nin-type=never\n"));
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply(), "cannot open conversion include file VORL_TABLE:missing");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in_type=\"a\"", "in_type=\"b\""}));
}

// ---- the personal file ----

TEST_F(ConversionFile, PersonalEntriesLiveInThePersonalPool) {
    // Recording is switched on here so that the empty file list at the end proves something about
    // the personal file.
    mm_environment.force_config_read = TRUE;
    // The same kind of line that fails the system file is harmless here: it causes no error and
    // adds no entry, and the rule after it is read normally.
    ASSERT_TRUE(read_personal("<VORL_TABLE:no_such_file\nin-type=text; in-parameter-name-0=charset; "
                              "in-parameter-name-1=format; in-parameter-value-1=flowed\n"))
        << reply();
    ASSERT_EQ(m_->personal_conversion_use, 1);
    const mm_conversion_type &e = m_->personal_conversion[0];
    EXPECT_GT(e.in_type, kPersonalBase);
    EXPECT_GT(e.in_parameter_name.first, kPersonalBase);
    EXPECT_GT(e.in_parameter_value.first, kPersonalBase);
    // The second name gives the value list two places, so the value numbered 1 keeps its position
    // behind an empty item for number 0.
    EXPECT_EQ(entries(true), (std::vector<std::string>{
                                 "in_parameter_name=[charset,format] in_parameter_value=[,flowed] in_type=\"text\""}));
    // Checks the library's own lookup against an index above the base, independently of the
    // decoder in this test.
    vstring v;
    mm_get_pool_string(&v, e.in_parameter_name.first);
    EXPECT_EQ(str(v), "charset");
    EXPECT_EQ(m_->string_pool_use, 0);
    EXPECT_EQ(m_->conversion_use, 0);
    EXPECT_TRUE(files_read().empty());  // nothing of the personal file is recorded
}

TEST_F(ConversionFile, PersonalFileNotReadByChannelPrograms) {
    os_environment.jacket_access = TRUE;
    // A stale count shows that the call resets the table even when it skips the file; had it
    // merely returned, the 5 would remain.
    m_->personal_conversion_use = 5;
    EXPECT_TRUE(read_personal("in-type=text\n"));
    EXPECT_EQ(m_->personal_conversion_use, 0);
    EXPECT_EQ(m_->personal_string_pool_use, 0);
}

TEST_F(ConversionFile, AbsentPersonalFileIsEmpty) {
    mm_environment.force_config_read = TRUE;
    EXPECT_TRUE(mm_read_conversion_file(TRUE, &m_->personal_conversion, &m_->personal_conversion_size,
                                        &m_->personal_conversion_use));
    EXPECT_EQ(m_->personal_conversion_use, 0);
    EXPECT_TRUE(files_read().empty());
}

TEST_F(ConversionFile, SiteAGrownToTheTableLimitReadsWhole) {
    const std::string dir = vorl::test::site_a_source_dir() + "/";
    // Must be written before the read, because the main file draws it in as an include.
    inst_.write_table("conversions_more", vorl::test::read_file(dir + "conversions_more"));
    const std::string grown = vorl::test::grow_conversion_file(vorl::test::read_file(dir + "conversions"), 100);
    ASSERT_TRUE(read_system(grown)) << reply();
    EXPECT_EQ(m_->conversion_use, vorl::test::site_a_conversions(100));
    // Pins the helper's count to the table limit itself: 2000 entries are accepted in full, where
    // one more is an error.
    EXPECT_EQ(m_->conversion_use, 2000);
    const std::vector<std::string> read = entries();
    EXPECT_EQ(read[8], "in_type=\"application\" in_subtype=\"ms-tnef\" delete_part=1");  // the include's last
    // Nine rules precede the generated ones, which are numbered from zero, so element 1999 carries
    // the number 1999 - 9 = 1990.
    EXPECT_EQ(read[1999], "in_type=\"application\" in_subtype=\"x-generated-01990\" out_type=\"application\" "
                          "out_subtype=\"octet-stream\" relabel=1");
}

// ---- site-a through start-up ----

class SiteAConversions : public ::testing::Test {
  protected:
    void SetUp() override {
        // A value inherited from the calling shell must not influence start-up, so it is removed
        // before the configuration is read.
        unsetenv("VORL_CONFIG_DATA");
        os_environment.jacket_access = FALSE;
        // The files have to be in place before start-up runs, since that is when they are read.
        // The record is then taken from the global, and the fixture only borrows it.
        inst_.lay_site_a();
        ASSERT_TRUE(vorl::test::start_configuration());
        m_ = mm_master_table;
        ASSERT_NE(m_, nullptr);
    }
    // Takes table and count as arguments so that one walk serves both the system and the personal
    // table of the started configuration.
    std::vector<std::string> decoded(const mm_conversion_type *t, int32_t use) const {
        std::vector<std::string> out;
        for (int32_t i = 0; i < use; ++i) out.push_back(decode(m_, reinterpret_cast<const unsigned char *>(t + i)));
        return out;
    }
    Installation inst_;
    mm_master_record *m_ = nullptr;
};

TEST_F(SiteAConversions, StartUpReadsBothFilesAndTheInclude) {
    // Nine entries in table order, the include's rule last. The reflow rule shows three effects
    // together: gaps filled with empty items up to the three names, an empty separator because a
    // mode was given without one, and a mode of 0, which is shown because the default is -1.
    const std::vector<std::string> system = {
        "in_parameter_name=[name] in_parameter_value=[*.pdf] parameter_copy=[*] in_type=\"application\" "
        "in_subtype=\"octet-stream\" in_channel=\"tcp_*\" out_type=\"application\" out_subtype=\"pdf\" relabel=1",
        "in_dparameter_name=[filename] in_dparameter_value=[*.doc] parameter_copy=[*] dparameter_copy=[filename] "
        "in_type=\"application\" in_subtype=\"octet-stream\" in_channel=\"tcp_*\" out_type=\"application\" "
        "out_subtype=\"msword\" relabel=1",
        "in_dparameter_name=[filename] in_dparameter_value=[*.exe] in_type=\"*\" in_subtype=\"*\" delete_part=1",
        "in_type=\"image\" in_subtype=\"tiff\" out_channel=\"p_fax\" service=\"fax-render\" "
        "service_call=\"VORL_TABLE:site_render.so,render_tiff\"",
        "in_type=\"*\" in_subtype=\"*\" in_channel=\"tcp_local\" out_channel=\"tcp_relay\" service=\"virus-scan\" "
        "service_command=\"VORL_COM:scan --stdin --quiet\"",
        "in_type=\"text\" in_subtype=\"plain\" in_channel=\"tcp_submit\" out_channel=\"disclaimer\" "
        "part_number=\"1, 1.1, 2\" tag=\"disclaimer\"",
        "in_parameter_name=[charset,format,delsp] in_parameter_value=[us-ascii,,no] in_parameter_default=[,,no] "
        "out_parameter_name=[charset] out_parameter_value=[utf-8] in_type=\"text\" in_subtype=\"plain\" "
        "out_type=\"text\" out_subtype=\"plain\" out_separator=\"\" command=\"VORL_COM:reflow '%s' '%s'\" "
        "relabel=1 out_mode=0 out_encoding=3",
        "in_type=\"application\" in_subtype=\"postscript\" in_channel=\"l\" out_type=\"application\" "
        "out_subtype=\"pdf\" out_channel=\"*\" out_description=\"converted from PostScript\" "
        "command=\"VORL_COM:ps2pdf\"",
        "in_type=\"application\" in_subtype=\"ms-tnef\" delete_part=1",
    };
    EXPECT_EQ(decoded(m_->conversion, m_->conversion_use), system);
    EXPECT_EQ(decoded(m_->personal_conversion, m_->personal_conversion_use),
              (std::vector<std::string>{
                  "in_parameter_name=[charset] in_parameter_value=[windows-1252] out_parameter_name=[charset] "
                  "out_parameter_value=[utf-8] in_type=\"text\" in_subtype=\"html\" out_type=\"text\" "
                  "out_subtype=\"html\" relabel=1"}));
    // The decoded text alone would look the same from either pool; the index proves that start-up
    // stored it in the personal one.
    EXPECT_GT(m_->personal_conversion[0].in_type, kPersonalBase);
}

}  // namespace
