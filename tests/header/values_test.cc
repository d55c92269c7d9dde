// values_test.cc - structured header values, whole-header copies and
// moves, the field-presence test, the named-field container and trimming
// a header in place by an option record.
//
// Headers come from the byte reader (he_push_header) or the add routines
// of the model; option records from he_read_options on text.  Dates are
// checked against python3's email.utils for the moment they denote.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "header/header_dump.h"
#include "support/testkit.h"
#include "vorl/header/options.h"
#include "vorl/header/values.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

std::string word(const headervstring &h) { return std::string(h.body, static_cast<size_t>(h.length)); }

std::vector<std::string> words(const headervstring *t, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(word(t[i]));
    return out;
}

// A header read by the byte reader from text of "Label: value" lines.
void read_header(he_line_buffer **h, const std::string &text) { push_pieces(h, text); }

// A line added at the end of its lists.
void add(he_line_buffer **h, he_line_types t, const std::string &text) {
    // Repeated calls put their lines into the woven list in call order, which the tests below rely
    // on for their starting order.
    vstring v = vs(text);
    he_add_vstring_header(&v, t, t, HE_ADD_APPEND, h);
}

// Owns one parsed option record from construction to the end of the scope.
struct Record {
    he_header_options *p = nullptr;
    explicit Record(const std::string &text) {
        // fmemopen reads straight from the string's own bytes, so text has to stay alive until
        // fclose. The const_cast only suits its parameter type; mode "r" does not write.
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        // ASSERT_EQ does not compile in a constructor, so a bad reply is recorded here and the
        // test still runs on.
        EXPECT_EQ(he_read_options(f, &p), 9);
        fclose(f);
    }
    ~Record() { he_dispose_options(&p); }
    // A copy would hold the same p, and both destructors would dispose of the one record.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
};

// ---- the value tables ----

TEST(ValueTables, WordsByteForByte) {
    // The position matches the value expected further down, third-class 0 up to urgent 4. Letter
    // case is compared exactly, although reading accepts other cases.
    EXPECT_EQ(words(he_text_priority, 5),
              (std::vector<std::string>{"third-class", "second-class", "non-urgent", "normal", "urgent"}));
    // Sensitivity values are one more than the position: Personal at index 0 is 1,
    // Company-Confidential at index 2 is 3.
    EXPECT_EQ(words(he_text_sensitivity, 3), (std::vector<std::string>{"Personal", "Private", "Company-Confidential"}));
    EXPECT_EQ(words(he_text_importance, 3), (std::vector<std::string>{"low", "normal", "high"}));
    EXPECT_EQ(words(he_text_boolean, 2), (std::vector<std::string>{"false", "true"}));
    EXPECT_EQ(words(he_text_prohibition, 2), (std::vector<std::string>{"prohibited", "allowed"}));
    EXPECT_EQ(words(he_text_autosubmitted, 4),
              (std::vector<std::string>{"Not-auto-submitted", "Auto-generated", "Auto-replied", "Auto-forwarded"}));
    EXPECT_EQ(words(he_text_content_type, 1), (std::vector<std::string>{"P2"}));
}

// Every priority word in three cases, the numbers -2..2 and beyond,
// comments beside the word, and the X-MSMail-priority fallback.
TEST(ValueTables, Priority) {
    struct Case {
        const char *header;
        int expected;
    };
    // A number n from -2 to 2 stands for n + 2: "-2" gives 0, "0" gives 2 and "2" gives 4. The
    // fallback counts only without a Priority line: a bogus Priority gives -1 even beside a
    // readable X-MSMail-priority.
    std::vector<Case> cases = {
        {"Priority: urgent\n", 4},
        {"Priority: URGENT\n", 4},
        {"Priority: Third-Class\n", 0},
        {"Priority: non-urgent\n", 2},
        {"Priority: -2\n", 0},
        {"Priority: 0\n", 2},
        {"Priority: 2\n", 4},
        {"Priority: 3\n", -1},
        {"Priority: -3\n", -1},
        {"Priority: (set by hand) urgent (really)\n", 4},
        {"Priority: urgent now\n", -1},
        {"Priority: urg\n", -1},
        {"X-MSMail-priority: normal\n", 3},
        {"X-MSMail-priority: 3\n", -1},
        {"X-MSMail-priority: Second-class (c)\n", 1},
        {"Priority: bogus\nX-MSMail-priority: normal\n", -1},
        {"Subject: none\n", -1},
    };
    for (const Case &c : cases) {
        TestHeader h;
        read_header(h, c.header);
        EXPECT_EQ(he_get_priority(h), c.expected) << c.header;
    }
    TestHeader h;
    // An integer line carries its number in lvalu instead of text, the form a table field has
    // after decoding.
    he_add_integer_header(1, he_x_msmail_priority, h);
    EXPECT_EQ(he_get_priority(h), 1) << "a decoded line gives its value";
}

TEST(ValueTables, SensitivityAndProhibition) {
    struct Case {
        const char *value;
        int sensitivity;
        int prohibition;
    };
    // The accepted numbers differ by field: "1" is read by both, "3" only as sensitivity and "0"
    // only as prohibition. A comment after the word is skipped; a second word spoils it.
    std::vector<Case> cases = {
        {"company-confidential", 3, -1}, {"PERSONAL", 1, -1}, {"Private", 2, -1}, {"1", 1, 1},
        {"3", 3, -1},                    {"0", -1, 0},         {"4", -1, -1},     {"Prohibited", -1, 0},
        {"ALLOWED (so)", -1, 1},         {"", -1, -1},         {"allowed yes", -1, -1},
    };
    for (const Case &c : cases) {
        TestHeader h;
        read_header(h, std::string("Sensitivity: ") + c.value + "\nConversion: " + c.value + "\n");
        EXPECT_EQ(he_get_sensitivity(h), c.sensitivity) << c.value;
        // Prohibition is asked of a single line, not of the header, so an absent field is a null
        // line, as tried after the loop.
        EXPECT_EQ(he_get_prohibition(h[he_conversion]), c.prohibition) << c.value;
    }
    EXPECT_EQ(he_get_prohibition(nullptr), -1);
    TestHeader h;
    read_header(h, "Sensitivity: company-confidential\n");
    // Decoding moves the value into lvalu and empties the text. he_get_sensitivity goes by the
    // text, so it has to be asked before decoding.
    he_decode_header(h);
    EXPECT_EQ(h[he_sensitivity]->lvalu, 3);
    EXPECT_EQ(he_get_sensitivity(h), -1) << "the decoded line has no text left";
}

TEST(ValueTables, PutPriorityAndSensitivity) {
    TestHeader h;
    // Both loops run one step past each end of the range. Priority -1 and 5 and sensitivity 0 and
    // 4 add no line, which leaves five lines and three.
    for (int i = -1; i <= 5; ++i) he_put_priority(i, h);
    for (int i = 0; i <= 4; ++i) he_put_sensitivity(i, h);
    // Each new line goes to the front of its type's list, so the last accepted value, 4 for
    // urgent, comes first. The number after the name is the line's lpref.
    EXPECT_EQ(dump_type(h, he_priority), "Priority:-1:urgent\nPriority:-1:normal\nPriority:-1:non-urgent\n"
                                         "Priority:-1:second-class\nPriority:-1:third-class\n");
    EXPECT_EQ(dump_type(h, he_sensitivity),
              "Sensitivity:-1:Company-Confidential\nSensitivity:-1:Private\nSensitivity:-1:Personal\n");
    EXPECT_EQ(check_links(h), "");
}

// ---- decoding and encoding a header ----

TEST(DecodeEncode, TableFieldsRoundTrip) {
    struct Case {
        he_line_types type;
        const char *label;
        const char *text;
        int value;
        const char *encoded;
    };
    // Encoding writes the table's spelling, not the text that was read: Priority "-1" decodes to
    // -1 + 2 = 1 and comes back as second-class, and quoted_printable comes back with a hyphen.
    // Hop-count and A1-forward come back as numbers.
    std::vector<Case> cases = {
        {he_importance, "Importance", "HIGH", 2, "high"},
        {he_importance, "Importance", "1", 1, "normal"},
        {he_hop_count, "Hop-count", "(hops) 17", 17, "17"},
        {he_a1_forward, "A1-forward", "0", 0, "0"},
        {he_priority, "Priority", "-1", 1, "second-class"},
        {he_sensitivity, "Sensitivity", "private", 2, "Private"},
        {he_autoforwarded, "Autoforwarded", "TRUE", 1, "true"},
        {he_service_message, "Service-message", "0", 0, "false"},
        {he_autosubmitted, "Autosubmitted", "auto-replied", 2, "Auto-replied"},
        {he_autosubmitted, "Autosubmitted", "3", 3, "Auto-forwarded"},
        {he_p1_content_type, "P1-content-type", "p2", 0, "P2"},
        {he_content_transfer_encoding, "Content-transfer-encoding", "base64 (mime)", 7, "BASE64"},
        {he_content_transfer_encoding, "Content-transfer-encoding", "quoted_printable", 3, "QUOTED-PRINTABLE"},
        {he_conversion, "Conversion", "Prohibited", 0, "prohibited"},
        {he_dl_expansion, "DL-expansion", "1", 1, "allowed"},
        {he_x400_content_return, "X400-Content-return", "allowed", 1, "allowed"},
    };
    for (const Case &c : cases) {
        TestHeader h;
        read_header(h, std::string(c.label) + ": " + c.text + "\n" + c.label + ": second\n");
        he_decode_header(h);
        he_line_buffer *first = h[c.type];
        ASSERT_NE(first, nullptr) << c.label;
        EXPECT_EQ(first->lvalu, c.value) << c.label << " " << c.text;
        EXPECT_EQ(line_text(first), "") << c.label;
        EXPECT_EQ(first->lnext->lvalu, -1) << "only the first line decodes";
        // Encoding is the reverse step: the word returns to ltext and lvalu goes back to -1, so
        // these lines hold either text or a value.
        he_encode_header(h);
        EXPECT_EQ(line_text(first), c.encoded) << c.label;
        EXPECT_EQ(first->lvalu, -1) << c.label;
        EXPECT_EQ(line_text(first->lnext), "second");
    }
}

TEST(DecodeEncode, ValuesThatDoNotDecodeStayText) {
    const char *text =
        "Importance: 3\nHop-count: -1\nAutosubmitted: yes\nP1-content-type: P1\n"
        "Content-transfer-encoding: x-unknown\nConversion: maybe\nPriority: 3\n";
    TestHeader h, before;
    read_header(h, text);
    read_header(before, text);
    he_decode_header(h);
    EXPECT_EQ(dump_woven(h), dump_woven(before));
    // The dump shows lpref but not lvalu, so a value set beside unchanged text would show only
    // here.
    for (he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex) EXPECT_EQ(l->lvalu, -1);
}

TEST(DecodeEncode, OverflowChainIsNotDecoded) {
    TestHeader h;
    bigvstring first;
    // "base64" alone would decode, as in the round trip above. What stops it is the chain, even
    // though its one element is empty.
    biginitstrings(&first, "base64");
    bigvstringl *extra = nullptr;
    new_bigvstringl_cache(&extra);
    extra->link = nullptr;
    extra->prev = nullptr;
    extra->index = nullptr;
    biginitstrings(&extra->val, "");
    he_add_bigvstring_header(&first, he_content_transfer_encoding, he_content_transfer_encoding, FALSE, extra, h);
    he_decode_header(h);
    EXPECT_EQ(h[he_content_transfer_encoding]->lvalu, -1);
    EXPECT_EQ(line_text(h[he_content_transfer_encoding]), "base64");
}

// Encoding values set by hand (out of range values are left alone).
TEST(DecodeEncode, EncodeRanges) {
    TestHeader h;
    // Priority ends at 4, sensitivity starts at 1 and the P1 content type table has only entry 0,
    // so 5, 0 and 1 have no word and remain values. Only 21 has a name here and turns back into
    // text.
    he_add_integer_header(5, he_priority, h);
    he_add_integer_header(0, he_sensitivity, h);
    he_add_integer_header(21, he_content_transfer_encoding, h);
    he_add_integer_header(1, he_p1_content_type, h);
    he_encode_header(h);
    EXPECT_EQ(h[he_priority]->lvalu, 5);
    EXPECT_EQ(h[he_sensitivity]->lvalu, 0);
    EXPECT_EQ(h[he_p1_content_type]->lvalu, 1);
    EXPECT_EQ(line_text(h[he_content_transfer_encoding]), "BINARY");
    EXPECT_EQ(h[he_content_transfer_encoding]->lvalu, -1);
}

// A date decodes into ltime and writes back in the four-digit form with the
// weekday; python3's email.utils says both texts denote the same moment.
TEST(DecodeEncode, DateRoundTrip) {
    TestHeader h;
    read_header(h, "Date: 7 jun 99 15:04:05 -0700\nExpiry-date: Tue, 1 Feb 2000 00:00 +0100 (CET)\n");
    he_decode_header(h);
    ASSERT_EQ(h[he_date]->lvalu, 1) << "the date reader did not take the date";
    EXPECT_EQ(line_text(h[he_date]), "");
    ASSERT_EQ(h[he_expiry_date]->lvalu, 1);
    he_encode_header(h);
    // Unlike the table fields, a date keeps lvalu at 1 after encoding, though its text is back.
    EXPECT_EQ(h[he_date]->lvalu, 1);
    EXPECT_EQ(line_text(h[he_date]), "Mon, 07 Jun 1999 15:04:05 -0700");
    const std::string expiry = line_text(h[he_expiry_date]);
    // mktime_tz turns both dates into seconds since the epoch, so they compare equal even if the
    // zone is written differently.
    const std::string py =
        "/usr/bin/python3 -c 'import sys,email.utils as u; "
        "print(u.mktime_tz(u.parsedate_tz(sys.argv[1])) == u.mktime_tz(u.parsedate_tz(sys.argv[2])))' "
        "'Tue, 1 Feb 2000 00:00 +0100' '" + expiry + "'";
    EXPECT_EQ(vorl::test::shell_line(py), "True") << expiry;
    EXPECT_EQ(expiry.rfind("Tue, 01 Feb 2000 00:00", 0), 0u) << expiry;
}

// ---- copies and moves ----

TEST(WholeHeaders, CopyKeepsTypesWovenByTypeNumber) {
    TestHeader src, dst;
    add(src, he_subject, "one");
    add(src, he_to, "a@b");
    add(src, he_subject, "two");
    bigvstring first;
    biginitstrings(&first, "long");
    bigvstringl *extra = nullptr;
    new_bigvstringl_cache(&extra);
    extra->link = extra->prev = nullptr;
    extra->index = nullptr;
    biginitstrings(&extra->val, " tail");
    he_add_bigvstring_header(&first, he_comments, he_comments, FALSE, extra, src);
    src.h[he_to]->lvalu = 7;
    src.h[he_to]->lpref = 3;

    he_copy_header(dst, src);
    EXPECT_EQ(check_links(dst), "");
    // Types come out by number, here Comments, Subject, To, and lines of one type keep their list
    // order. The 3 is lpref; lvalu is not in the dump and gets its own check.
    EXPECT_EQ(dump_woven(dst), "Comments:-1:long tail\nSubject:-1:one\nSubject:-1:two\nTo:3:a@b\n");
    EXPECT_EQ(dst.h[he_to]->lvalu, 7);
    ASSERT_NE(dst.h[he_comments]->lover, nullptr);
    EXPECT_NE(dst.h[he_comments]->lover, src.h[he_comments]->lover) << "the chain is copied";
    EXPECT_EQ(dump_woven(src), "Comments:-1:long tail\nSubject:-1:one\nTo:3:a@b\nSubject:-1:two\n");

    he_line_buffer *copy = nullptr;
    // he_copy_line copies the whole type list, not one line: the second Subject follows with its
    // back link set. The copies are in no woven list, so the test has to dispose of them itself.
    he_copy_line(&copy, src.h[he_subject]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->lwnex, nullptr);
    EXPECT_EQ(copy->lnext->lprev, copy);
    he_dispose_lines(&copy);
    he_copy_line(&copy, nullptr);
    EXPECT_EQ(copy, nullptr);
}

TEST(WholeHeaders, AppendAndPrependOrders) {
    {
        TestHeader dst, src;
        read_header(src, "Subject: s\nTo: a\nTo: b\n");
        // Taken before the move, since appending empties src.
        const std::string before = dump_woven(src);
        he_append_header(dst, src);
        EXPECT_EQ(dump_woven(dst), before);
        EXPECT_EQ(check_links(dst), "");
        EXPECT_EQ(check_links(src), "");
        EXPECT_EQ(src.h[he_weave_first], nullptr);
    }
    struct Case {
        bool append;
        const char *to_list;
        const char *woven;
    };
    // dst holds To 1 and Subject s1, src holds To 2 and Cc x. Append puts src's lines behind dst's
    // and prepend puts them in front, in the type list and the woven list alike; src's lines keep
    // their own order.
    for (const Case &c : {Case{true, "To:-1:1\nTo:-1:2\n", "To:-1:1\nSubject:-1:s1\nTo:-1:2\nCc:-1:x\n"},
                          Case{false, "To:-1:2\nTo:-1:1\n", "To:-1:2\nCc:-1:x\nTo:-1:1\nSubject:-1:s1\n"}}) {
        TestHeader dst, src;
        add(dst, he_to, "1");
        add(dst, he_subject, "s1");
        add(src, he_to, "2");
        add(src, he_cc, "x");
        (c.append ? he_append_header : he_prepend_header)(dst, src);
        EXPECT_EQ(dump_type(dst, he_to), c.to_list);
        EXPECT_EQ(dump_woven(dst), c.woven);
        EXPECT_EQ(check_links(dst), "");
        // The lines are moved, not copied: src keeps no pointer to them, so they belong to dst
        // alone.
        for (int t = 0; t < HE_HEADER_SLOTS; ++t) EXPECT_EQ(src.h[t], nullptr);
    }
}

// ---- the presence test ----

struct TypeSets {
    // Two bit sets in the form he_header_present takes: word 0 counts the words that follow, then
    // come 8 words of 32 bits. Set one serves types 0 to 209, set two 210 to 465.
    int32_t one[9] = {8, 0, 0, 0, 0, 0, 0, 0, 0};
    int32_t two[9] = {8, 0, 0, 0, 0, 0, 0, 0, 0};
    // Sets the bit of type t, which must lie in 0 to 465. For t = 300 that is set two, n = 90,
    // word 1 + 90 / 32 = 3 and bit 90 % 32 = 26; 465 gives the last bit of the last word.
    void exclude(int t) {
        int32_t *set = t < 210 ? one : two;
        const int n = t < 210 ? t : t - 210;
        set[1 + n / 32] = static_cast<int32_t>(static_cast<uint32_t>(set[1 + n / 32]) | (1u << (n % 32)));
    }
    void exclude_all() {
        for (int t = 0; t <= 465; ++t) exclude(t);
    }
};

TEST(WholeHeaders, HeaderPresent) {
    TestHeader empty;
    EXPECT_FALSE(he_header_present(empty, nullptr, nullptr));
    {
        // A pushed header leaves an empty catch-all line, which is no field.
        TestHeader h;
        read_header(h, "Subject: s\nTo: a\n");
        ASSERT_NE(h.h[he_other], nullptr);
        EXPECT_EQ(line_text(h.h[he_other]), "");
        TypeSets none;
        EXPECT_TRUE(he_header_present(h, none.one, none.two));
        TypeSets sets;
        // The sets name types to ignore. The header counts as present while one line with text has
        // a type outside them.
        sets.exclude(he_subject);
        EXPECT_TRUE(he_header_present(h, sets.one, sets.two)) << "To: is not excluded";
        sets.exclude(he_to);
        EXPECT_FALSE(he_header_present(h, sets.one, sets.two));
    }
    {
        // A set whose word count is short covers only its first words.
        TestHeader h;
        add(h, he_date, "d");
        add(h, he_subject, "s");
        TypeSets sets;
        sets.exclude(he_date);
        sets.exclude(he_subject);
        const int n = he_date;
        ASSERT_LT(n, 210);
        // A count of n / 32 stops just short of the word that holds he_date. For a type 40, say, a
        // count of 1 covers 0 to 31 and a count of 2 covers 0 to 63, so its bit is first ignored
        // and then honoured.
        sets.one[0] = n / 32;
        EXPECT_TRUE(he_header_present(h, sets.one, sets.two));
        sets.one[0] = n / 32 + 1;
        EXPECT_FALSE(he_header_present(h, sets.one, sets.two));
    }
    {
        // Types above 465, a catch-all line with text among them, cannot be
        // excluded.
        TypeSets all;
        all.exclude_all();
        TestHeader high;
        add(high, static_cast<he_line_types>(470), "v");
        EXPECT_TRUE(he_header_present(high, all.one, all.two));
        TestHeader other;
        read_header(other, "Unknown-field: text\n");
        EXPECT_TRUE(he_header_present(other, all.one, all.two));
        TestHeader low;
        add(low, static_cast<he_line_types>(465), "v");
        add(low, static_cast<he_line_types>(0), "v");
        EXPECT_FALSE(he_header_present(low, all.one, all.two));
    }
}

// ---- the named-field container ----

TEST(Container, ReadAndWriteAreNotProvided) {
    he_vcontainer c;
    c.vtop = reinterpret_cast<he_vfield_record **>(&c);  // anything: reading starts afresh
    // The call replies 201 and still clears the pointers, so the stray vtop does not stay behind
    // for a later dispose to follow.
    EXPECT_EQ(he_read_vcontainer(&c, nullptr, nullptr), 201);
    EXPECT_EQ(c.vtop, nullptr);
    EXPECT_EQ(c.vcurrent, nullptr);
    EXPECT_EQ(c.vcharstoreptr, nullptr);
    EXPECT_EQ(he_write_vcontainer(&c, nullptr, nullptr), 201);
}

// A container built by hand (a table, a record with a nested table, a
// store) is freed whole; the sanitizer run sees any leak.
TEST(Container, DisposeFreesTablesRecursively) {
    he_vcontainer c;
    he_init_vcontainer(&c);
    // calloc leaves unset heads and links null, so a walk over the table or the records finds its
    // end.
    auto table = [] {
        return static_cast<he_vfield_record **>(calloc(HE_VCONTAINER_HEADS, sizeof(he_vfield_record *)));
    };
    auto record = [] { return static_cast<he_vfield_record *>(calloc(1, sizeof(he_vfield_record))); };
    c.vtop = table();
    he_vfield_record *a = record(), *b = record(), *inner = record();
    a->vnext = b;
    b->vprev = a;
    // vtop[5] leads to a, a to b, and slot 63 of b's own table to inner. Freeing it all means
    // following sibling links, the nested table and slots far from the first.
    c.vtop[5] = a;
    b->vlink = table();
    b->vlink[63] = inner;
    new_bigvstringl_cache(&c.vcharstoreptr);
    c.vcharstoreptr->link = nullptr;
    he_dispose_vcontainer(&c);
    EXPECT_EQ(c.vtop, nullptr);
    EXPECT_EQ(c.vcharstoreptr, nullptr);
    // The first call left null pointers, so a second one finds nothing to free again.
    he_dispose_vcontainer(&c);
}

// ---- applying option records ----

TEST(ApplyOptions, FillAndAddAsTheyAre) {
    Record r("Subject: FILL=\"(none)\", FILL=\"a, b\"\nComments: ADD=\"added\"\nKeywords: FILL=\"k\"\n");
    TestHeader h;
    add(h, he_keywords, "mine");
    add(h, he_comments, "c");
    he_apply_options(h, r.p);
    // Both FILL values are added, although the first already gives the header a Subject, so
    // absence is judged for the type before filling. The comma inside the quotes belongs to the
    // value.
    EXPECT_EQ(dump_type(h, he_subject), "Subject:-1:(none)\nSubject:-1:a, b\n");
    EXPECT_EQ(dump_type(h, he_comments), "Comments:-1:c\nComments:-1:added\n");
    EXPECT_EQ(dump_type(h, he_keywords), "Keywords:-1:mine\n") << "FILL only for an absent type";
    EXPECT_EQ(check_links(h), "");
}

TEST(ApplyOptions, PrecedencePassesInOutputOrder) {
    Record r("Received: PRECEDENCE=-1\nMessage-id: PRECEDENCE=2\n");
    TestHeader h;
    add(h, he_message_id, "<m@x>");
    add(h, he_to, "a");
    add(h, he_subject, "s");
    add(h, he_received, "r1");
    add(h, he_from, "f");
    add(h, he_received, "r2");
    he_apply_options(h, r.p);
    // Lower precedence comes first: Received at -1, then From, Subject and To, which have no
    // entry, then Message-id at 2. Within one precedence the output order decides, not the order
    // of adding.
    EXPECT_EQ(dump_woven(h),
              "Received:-1:r1\nReceived:-1:r2\nFrom:-1:f\nSubject:-1:s\nTo:-1:a\nMessage-id:-1:<m@x>\n");
    EXPECT_EQ(check_links(h), "");

    // Without a record the lines are woven in output order alone.
    TestHeader g;
    add(g, he_to, "a");
    add(g, he_subject, "s");
    add(g, he_from, "f");
    he_apply_options(g, nullptr);
    EXPECT_EQ(dump_woven(g), "From:-1:f\nSubject:-1:s\nTo:-1:a\n");
    EXPECT_EQ(check_links(g), "");
}

TEST(ApplyOptions, MaximumAndGroup) {
    Record r("To: MAXIMUM=1\nReceived: GROUP=1, MAXIMUM=2\nSubject: GROUP=1\n");
    TestHeader h;
    add(h, he_to, "a");
    add(h, he_to, "b");
    for (const char *s : {"r1", "r2", "r3"}) add(h, he_received, s);
    for (const char *s : {"s1", "s2", "s3"}) add(h, he_subject, s);
    he_apply_options(h, r.p);
    // GROUP=1 takes one line of a type per round. Round one gives r1, s1 and To a, round two r2
    // and s2, round three s3. MAXIMUM stops Received after two lines and To after one, so r3 and b
    // are left out.
    EXPECT_EQ(dump_woven(h), "Received:-1:r1\nSubject:-1:s1\nTo:-1:a\nReceived:-1:r2\nSubject:-1:s2\n"
                             "Subject:-1:s3\n");
    // The lines beyond MAXIMUM stay in their lists, outside the woven list.
    EXPECT_EQ(dump_type(h, he_to), "To:-1:a\nTo:-1:b\n");
    EXPECT_EQ(dump_type(h, he_received), "Received:-1:r1\nReceived:-1:r2\nReceived:-1:r3\n");
    // b was woven when it was added, so both links have to be cleared; a stale one would lead back
    // into the list.
    const he_line_buffer *b = h.h[he_to]->lnext;
    EXPECT_EQ(b->lwnex, nullptr);
    EXPECT_EQ(b->lwpre, nullptr);
    EXPECT_EQ(h.h[he_weave_last]->lwnex, nullptr);
}

// DEFAULTS with MAXIMUM=0 drops every type the file does not name.
TEST(ApplyOptions, DefaultsDropTheRest) {
    // Being named is enough to escape DEFAULTS: the To entry has no options and its line still
    // stays.
    Record r("DEFAULTS: MAXIMUM=0\nFrom: PRECEDENCE=0\nTo:\n");
    TestHeader h;
    read_header(h, "Subject: s\nTo: t\nX-Mailer: m\nFrom: f\nOdd: o\n");
    he_apply_options(h, r.p);
    EXPECT_EQ(dump_woven(h), "From:-1:f\nTo:-1:t\n");
    // As with MAXIMUM on a named type, a dropped line leaves only the woven list.
    EXPECT_EQ(dump_type(h, he_subject), "Subject:-1:s\n");
}

}  // namespace
