// options_test.cc - header option files: reading, applying, writing and
// reading back, and who frees the lists a record holds.
//
// Files are written into the table directory of one throwaway installation
// per process and read by logical name.  Every case runs with the string
// and line caches bypassed, so that each list node comes from the heap and
// goes back there: under the sanitizers a node freed twice, used after it
// was freed or never freed fails the case.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <ostream>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/header/options.h"
#include "vorl/os/environment.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// Removed with its files when the process ends.
Installation &installation() {
    // A function-local static is built on the first call and stays in place until the process
    // ends, so all cases share one directory and a table written by one case is still there for
    // the next.
    static Installation inst;
    // The initializer runs once, after inst exists, because it takes the path from inst. Swapping
    // the two statics would not compile, and setting the path on every call would be wasted work.
    static const bool pointed = [] {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
        return true;
    }();
    (void)pointed;
    return inst;
}

// Owns one options record and disposes it on scope exit, including when an ASSERT leaves the test
// early. Copying is deleted because two owners would free the same lists. Indexing dereferences p,
// so it needs a record that was initialized or read before.
struct Record {
    he_header_options *p = nullptr;
    Record() = default;
    Record(const Record &) = delete;
    ~Record() { he_dispose_options(&p); }
    he_header_display &operator[](he_line_types t) { return p->headers[t]; }
};

// Writes the text as a table file, then reads it back through its VORL_TABLE name. The raw status
// is returned so that a case can expect 9 for success or a particular failure code. With the
// default name each call overwrites the previous file.
rp_replyval read_file(Record &r, const std::string &text, const std::string &name = "test_headers.opt") {
    installation().write_table(name, text);
    vstring n = vs("VORL_TABLE:" + name);
    return he_read_options_file(&n, &r.p);
}

// Reads text from an open stream into the record, which may hold settings.
rp_replyval read_into(Record &r, const std::string &text) {
    // The const_cast is harmless because mode "r" never writes to the buffer. The stream does not
    // copy the text, so it must be closed before text goes away; the reader leaves closing to its
    // caller.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    const rp_replyval result = he_read_options(f, &r.p);
    fclose(f);
    return result;
}

// Copies the texts in link order, so later comparisons look at contents and not at nodes. A shared
// list and a separate list with equal texts give the same result; sharing has to be tested on the
// pointers.
std::vector<std::string> texts(const vstringl *l) {
    std::vector<std::string> out;
    for (; l != nullptr; l = l->link) out.push_back(str(l->val));
    return out;
}

// The buffer and size of a memory stream are dependable only after a flush or close, hence fclose
// before the string is built. The buffer then belongs to the caller and is freed here.
std::string written(const he_header_options *o) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    he_write_options(f, o);
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// The value of an option of a display, whole; "<none>" when absent.
std::string option_value(he_header_display &d, const std::string &name) {
    // The lookup takes the address of a head pointer. It gets a local copy, so whatever it does
    // with that pointer, the display keeps its own list head.
    vstring n = vs(name);
    bigvstring v;
    option *head = d.options;
    return get_option_bigstring(&head, &n, &v) ? str(v) : "<none>";
}

// Lists the names in chain order without merging duplicates, which lets a case check both the
// order of insertion and repeated names.
std::vector<std::string> option_names(const he_header_display &d) {
    std::vector<std::string> out;
    for (const option *o = d.options; o != nullptr; o = o->link) out.push_back(str(o->optname));
    return out;
}

// Every keyword setting of a display.
struct Settings {
    // Holds plain values and copied texts, so the defaulted comparison goes member by member over
    // contents. The dup flags and the list of other options are left out; cases that care about
    // those check them separately.
    int32_t precedence, maximum, maxlines, cutlines, maxchars, emphasis, eudora, linelength;
    bool group;
    std::vector<std::string> fill, add, relabel;
    bool operator==(const Settings &) const = default;
};
// The values are matched to the members by position, so a new member of Settings must be added
// here, in kDefaults and in the expected values at the same place. Group is reduced to zero or
// nonzero, which makes GROUP=7 equal to GROUP=1.
Settings settings(const he_header_display &d) {
    return {d.precedence, d.maximum,  d.maxlines,         d.cutlines,      d.maxchars,        d.emphasis,
            d.eudora,     d.linelength, d.group != 0, texts(d.fillin), texts(d.addin), texts(d.relabel)};
}
// Found by gtest through the stream operator, so a failed comparison prints the settings in
// readable form and not as raw bytes. The brackets around texts make blanks and empty texts
// visible.
std::ostream &operator<<(std::ostream &os, const Settings &s) {
    os << "{prec " << s.precedence << " max " << s.maximum << " maxlines " << s.maxlines << " cut " << s.cutlines
       << " chars " << s.maxchars << " emph " << s.emphasis << " eudora " << s.eudora << " len " << s.linelength
       << " group " << s.group << " fill";
    for (auto &t : s.fill) os << " [" << t << "]";
    os << " add";
    for (auto &t : s.add) os << " [" << t << "]";
    os << " relabel";
    for (auto &t : s.relabel) os << " [" << t << "]";
    return os << "}";
}

// The four limits default to HE_NO_LIMIT, not 0, since 0 is a real limit that a file can set; the
// remaining numbers default to 0 and the lists are empty.
const Settings kDefaults = {0, HE_NO_LIMIT, HE_NO_LIMIT, HE_NO_LIMIT, HE_NO_LIMIT, 0, 0, 0, false, {}, {}, {}};

// Builds a node by hand and hangs it at the end of the list, so texts keep the order of the calls.
// The node belongs to the record from then on and is freed with it. The filladd flag of the record
// is not updated here.
void append_text(vstringl **list, const std::string &text) {
    vstringl *n = nullptr;
    new_vstringl_cache(&n);
    n->link = nullptr;
    n->prev = nullptr;
    n->index = nullptr;
    n->val = vs(text);
    while (*list != nullptr) list = &(*list)->link;
    *list = n;
}

class HeaderOptions : public ::testing::Test {
  protected:
    // The flag has to be set before a case allocates its first node, and SetUp runs before the
    // test body. It is or-ed in, so other malloc_check bits are kept.
    void SetUp() override {
        os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
        installation();
    }
};

TEST_F(HeaderOptions, InitGivesDefaultsAndDisposeNullsThePointer) {
    Record r;
    he_init_options(&r.p);
    ASSERT_NE(nullptr, r.p);
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        EXPECT_EQ(kDefaults, settings(r[he_line_types(t)])) << t;
        EXPECT_EQ(nullptr, r[he_line_types(t)].options);
    }
    EXPECT_EQ(0, r.p->minprec);
    EXPECT_EQ(0, r.p->maxprec);
    EXPECT_FALSE(r.p->filladd);
    for (const vstring &s : r.p->subst) EXPECT_EQ(0, s.length);
    // A record that holds nothing but defaults makes the writer return false.
    EXPECT_FALSE(he_write_options(stdout, r.p));
    // Disposal sets the caller's pointer to null, which is what lets the destructor of Record
    // dispose again without freeing twice.
    he_dispose_options(&r.p);
    EXPECT_EQ(nullptr, r.p);
    he_dispose_options(&r.p);  // a null record is left alone
}

// The precedence range spans all types of the file: Received gives the minimum of -1 and Subject
// the maximum of 3. Keyword names match in any case, and the indented second line continues
// Subject.
TEST_F(HeaderOptions, KeywordsSetTheirTypesAndThePrecedenceRange) {
    Record r;
    ASSERT_EQ(9, read_file(r,
                           "Subject: PRECEDENCE=3, maximum=2, MaxLines=4, CUTLINES=5, MAXCHARS=60,\n"
                           "  GROUP=7, EMPHASIS=9, EUDORA=1, LINELENGTH=72\n"
                           "To: MAXIMUM=1\n"
                           "Received: PRECEDENCE=-1\n"
                           "Cc: MAX=1, MAXIMUMS=2\n"));
    EXPECT_EQ((Settings{3, 2, 4, 5, 60, 9, 1, 72, true, {}, {}, {}}), settings(r[he_subject]));
    EXPECT_EQ(1, r[he_to].maximum);
    EXPECT_EQ(-1, r[he_received].precedence);
    EXPECT_EQ(kDefaults, settings(r[he_cc]));  // names must be complete
    // MAX and MAXIMUMS are neither abbreviations nor extensions of MAXIMUM, so both are stored as
    // other options. The later one comes first because new options go to the head of the list.
    EXPECT_EQ((std::vector<std::string>{"MAXIMUMS", "MAX"}), option_names(r[he_cc]));
    EXPECT_EQ(kDefaults, settings(r[he_from]));
    EXPECT_EQ(-1, r.p->minprec);
    EXPECT_EQ(3, r.p->maxprec);
    EXPECT_FALSE(r.p->filladd);
}

TEST_F(HeaderOptions, ValuesThatAreNotNumbersGiveTheKeywordDefault) {
    // One value is tried with three keywords because their defaults differ: a bad number gives
    // HE_NO_LIMIT for MAXIMUM but 0 for PRECEDENCE and GROUP. Underscores in digits are skipped,
    // 16%ff is ff in base 16, thus 255, and 99999999999 does not fit in 32 bits and counts as bad.
    struct Case {
        std::string value;
        int32_t maximum, precedence;
        bool group;
    } cases[] = {
        {"12", 12, 12, true},           {"+3", 3, 3, true},
        {"-4", -4, -4, true},           {"1_000", 1000, 1000, true},
        {"16%ff", 255, 255, true},      {"\"5 \"", 5, 5, true},
        {"0", 0, 0, false},             {"abc", HE_NO_LIMIT, 0, false},
        {"5x", HE_NO_LIMIT, 0, false},  {"", HE_NO_LIMIT, 0, false},
        {"99999999999", HE_NO_LIMIT, 0, false},
    };
    for (const Case &c : cases) {
        Record r;
        // The Cc line sets MAXIMUM twice to show that the last setting decides even when its value
        // is bad: 3 followed by abc ends as HE_NO_LIMIT, not as 3.
        ASSERT_EQ(9, read_file(r, "To: MAXIMUM=" + c.value + ", PRECEDENCE=" + c.value + ", GROUP=" + c.value +
                                      "\nCc: MAXIMUM=3, MAXIMUM=" + c.value + "\n"));
        EXPECT_EQ(c.maximum, r[he_to].maximum) << c.value;
        EXPECT_EQ(c.precedence, r[he_to].precedence) << c.value;
        EXPECT_EQ(c.group, r[he_to].group != 0) << c.value;
        EXPECT_EQ(c.maximum, r[he_cc].maximum) << c.value;  // a later bad value resets an earlier one
    }
}

TEST_F(HeaderOptions, QuotesBackslashesCommasAndColonsInAnOptionLine) {
    // The field fill holds the expected FILL texts, options the names stored as other options.
    // Outside quotes blanks vanish and a backslash keeps the next character; inside quotes a
    // backslash is ordinary. So "a"\""b" is a, an escaped quote and b. An unescaped colon discards
    // what stood before it, a name without an equals sign is dropped, and a text is cut at 252
    // characters.
    struct Case {
        std::string line;
        std::vector<std::string> fill;
        std::vector<std::string> options;
    } cases[] = {
        {R"(FILL="a, b: c")", {"a, b: c"}, {}},
        {R"(FILL=a, b)", {"a"}, {}},
        {R"(FILL = a	b)", {"ab"}, {}},
        {R"(FILL=a\ b\,c\:d\"e)", {R"(a b,c:d"e)"}, {}},
        {R"(FILL="x\y")", {R"(x\y)"}, {}},
        {R"(FILL="a"\""b")", {R"(a"b)"}, {}},
        {R"(FILL=lost:FILL=kept)", {"kept"}, {}},
        {R"(FILL=a:b=c)", {}, {"b"}},
        {R"(FILL=one,FILL=two,,FILL)", {"one", "two"}, {}},
        {R"(FILL="open, never closed)", {"open, never closed"}, {}},
        {R"(FILL="")", {""}, {}},
        {R"(=x, FILL=1)", {"1"}, {}},
        {"FILL=" + std::string(300, 'f'), {std::string(252, 'f')}, {}},
    };
    for (const Case &c : cases) {
        Record r;
        ASSERT_EQ(9, read_file(r, "Subject: " + c.line + "\n"));
        EXPECT_EQ(c.fill, texts(r[he_subject].fillin)) << c.line;
        EXPECT_EQ(c.options, option_names(r[he_subject])) << c.line;
        // An empty text still counts: FILL="" gives a list with one empty entry and sets filladd.
        EXPECT_EQ(!c.fill.empty(), r.p->filladd != 0) << c.line;
    }
}

// Comments, blank lines and the A=B line leave the current header in force, so MAXLINES=2 still
// goes to Subject. The comment between the two ADD lines does not end To either. Foo-Bar is an
// unknown label, and its options are dropped, not given to he_other.
TEST_F(HeaderOptions, OnlyHeaderLinesAndTheirContinuationsAreRead) {
    Record r;
    ASSERT_EQ(9, read_file(r,
                           "! comment\n# comment\n; comment\n"
                           "Subject: MAXIMUM=1,\n"
                           "A=B: not a header line\n"
                           "\n"
                           "   \n"
                           "\tMAXLINES=2\n"
                           "\n\n"
                           "To: ADD=x,\n"
                           "! MAXIMUM=9\n"
                           " ADD=y\n"
                           "Foo-Bar: MAXIMUM=4\n"
                           "no colon here\n"));
    EXPECT_EQ(1, r[he_subject].maximum);
    EXPECT_EQ(2, r[he_subject].maxlines);
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), texts(r[he_to].addin));
    EXPECT_EQ(HE_NO_LIMIT, r[he_to].maximum);
    EXPECT_EQ(kDefaults, settings(r[he_other]));
    EXPECT_TRUE(r.p->filladd);
}

// Eighty characters is the last length accepted. A name of 81 is dropped with its value; it is not
// cut to 80, which could make it collide with another name.
TEST_F(HeaderOptions, OptionNamesOfEightyCharactersAtMost) {
    Record r;
    const std::string n80(80, 'n'), n81(81, 'm');
    ASSERT_EQ(9, read_file(r, "Subject: " + n80 + "=kept, " + n81 + "=dropped\n"));
    EXPECT_EQ((std::vector<std::string>{n80}), option_names(r[he_subject]));
    EXPECT_EQ("kept", option_value(r[he_subject], n80));
}

// Being named is enough to keep the defaults away, whatever the line says: From repeats a default
// value and To has no options at all, yet both keep HE_NO_LIMIT.
TEST_F(HeaderOptions, DefaultsGoToEveryTypeTheFileDoesNotName) {
    Record r;
    ASSERT_EQ(9, read_file(r, "DEFAULTS: MAXIMUM=0\nFrom: PRECEDENCE=0\nTo:\n"));
    EXPECT_EQ(HE_NO_LIMIT, r[he_from].maximum);
    EXPECT_EQ(HE_NO_LIMIT, r[he_to].maximum);
    for (he_line_types t : {he_a1_format, he_subject, he_cc, he_xother, he_contentother, he_other})
        EXPECT_EQ(0, r[t].maximum) << t;
}

// These labels select types that have no header name of their own, in singular or plural and in
// any case. NOTHING and X-Unknown are not among them, so their MAXIMUM values must not show up in
// he_other or he_xother.
TEST_F(HeaderOptions, PseudoLabelsNameTheCatchAlls) {
    Record r;
    ASSERT_EQ(9, read_file(r,
                           "others: MAXIMUM=7, FILL=x, ADD=y, RELABEL=z\n"
                           "X-Other: EMPHASIS=1, FILL=x\n"
                           "Content-Others: GROUP=1, PRECEDENCE=4\n"
                           "default: MAXIMUM=0\n"
                           "NOTHING: MAXIMUM=1\n"
                           "X-Unknown: MAXIMUM=2\n"));
    EXPECT_EQ((Settings{0, 7, HE_NO_LIMIT, HE_NO_LIMIT, HE_NO_LIMIT, 0, 0, 0, false, {}, {}, {}}),
              settings(r[he_other]));
    EXPECT_EQ(1, r[he_xother].emphasis);
    EXPECT_EQ(HE_NO_LIMIT, r[he_xother].maximum);
    EXPECT_TRUE(r[he_contentother].group);
    EXPECT_EQ(0, r[he_subject].maximum);
    // Settings on a catch-all count for the precedence range too: the 4 comes from the
    // Content-Others line.
    EXPECT_EQ(4, r.p->maxprec);
    EXPECT_FALSE(r.p->filladd);  // FILL and ADD are not kept on the catch-alls
}

TEST_F(HeaderOptions, DefaultsCopiesShareTheListsOfTheFirstType) {
    Record r;
    ASSERT_EQ(9, read_file(r,
                           "DEFAULTS: MAXIMUM=0, FILL=f, ADD=a, RELABEL=r, NAME=v, PRECEDENCE=-2\n"
                           "To: MAXIMUM=1, NAME=own\n"));
    // The first type that takes the defaults, here he_a1_format, owns the lists, and its dup flags
    // stay clear. The others point at the same nodes with the flags set, which is how disposal can
    // free each shared list once. Code that changes a list must respect these flags.
    he_header_display &owner = r[he_a1_format];
    EXPECT_FALSE(owner.optdup || owner.filldup || owner.adddup || owner.relabeldup);
    EXPECT_EQ((Settings{-2, 0, HE_NO_LIMIT, HE_NO_LIMIT, HE_NO_LIMIT, 0, 0, 0, false, {"f"}, {"a"}, {"r"}}),
              settings(owner));
    for (he_line_types t : {he_subject, he_from}) {
        he_header_display &d = r[t];
        EXPECT_TRUE(d.optdup && d.filldup && d.adddup && d.relabeldup) << t;
        EXPECT_EQ(owner.options, d.options);
        EXPECT_EQ(owner.fillin, d.fillin);
        EXPECT_EQ("v", option_value(d, "NAME"));
    }
    // The catch-alls take the defaults without their texts, which they
    // would lose when the record is written and read back.
    for (he_line_types t : {he_xother, he_contentother, he_other}) {
        he_header_display &d = r[t];
        EXPECT_EQ((Settings{-2, 0, HE_NO_LIMIT, HE_NO_LIMIT, HE_NO_LIMIT, 0, 0, 0, false, {}, {}, {}}),
                  settings(d));
        EXPECT_TRUE(d.optdup);
        EXPECT_EQ(owner.options, d.options);
    }
    // To is named in the file, so nothing is merged into it: it has no FILL from the defaults, and
    // its NAME is its own and not a second entry beside v.
    EXPECT_EQ(1, r[he_to].maximum);
    EXPECT_EQ(nullptr, r[he_to].fillin);
    EXPECT_EQ("own", option_value(r[he_to], "NAME"));
    // The file gives a precedence in the DEFAULTS line alone, so the -2 shows that defaults enter
    // the range once types have received them.
    EXPECT_EQ(-2, r.p->minprec);
    EXPECT_TRUE(r.p->filladd);
}

// Every type is named, so no type takes the defaults: their lists go, while
// the values of the other options stay readable.
TEST_F(HeaderOptions, DefaultsNoTypeReceivedAreFreed) {
    std::string file = "DEFAULTS: DNAME=dv, FILL=f\nOTHERS: B=2\nX-OTHERS:\nCONTENT-OTHERS:\n";
    // Each known label already ends in its colon, so label and newline make a complete header line
    // without options. Together with the three catch-all lines this leaves no type for the
    // defaults.
    for (int t = 0; t < HE_KNOWN_LABELS; ++t) file += str(he_text_labels[t]) + "\n";
    Record r;
    ASSERT_EQ(9, read_file(r, file));
    EXPECT_EQ("2", option_value(r[he_other], "B"));
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        EXPECT_EQ(nullptr, r[he_line_types(t)].fillin) << t;
        EXPECT_EQ("<none>", option_value(r[he_line_types(t)], "DNAME")) << t;
    }
    // The FILL of the defaults does not set the flag, because no type ended up holding it.
    EXPECT_FALSE(r.p->filladd);
}

TEST_F(HeaderOptions, OtherOptionsAreRecordsNewestFirstInOneTextChain) {
    Record r;
    ASSERT_EQ(9, read_file(r, "Subject: ONE=1, two=\"a, b\", EMPTY=, ONE=again\nTo: THREE=3\n"));
    he_header_display &s = r[he_subject];
    // A repeated name is stored again, not replaced. The lookup walks from the newest entry, so
    // ONE yields again and the older value 1 stays behind it. Names keep their spelling but are
    // compared without regard to case.
    EXPECT_EQ((std::vector<std::string>{"ONE", "EMPTY", "two", "ONE"}), option_names(s));
    EXPECT_EQ("again", option_value(s, "one"));
    EXPECT_EQ("a, b", option_value(s, "TWO"));
    vstring name = vs("THREE"), value;
    option *head = r[he_to].options;
    ASSERT_TRUE(get_option_string(&head, &name, &value));
    EXPECT_EQ("3", str(value));
    // Newest first puts EMPTY second. An empty value takes no room in the text chain, which is
    // marked by base -1 and a null pointer; code that reads values must test the length before
    // following the pointer.
    const option *empty = s.options->link;
    EXPECT_EQ(0, empty->optvallen);
    EXPECT_EQ(-1, empty->optvalbase);
    EXPECT_EQ(nullptr, empty->optvalptr);
    EXPECT_EQ(s.options->optvalptr, r[he_to].options->optvalptr);  // one chain for the file
}

TEST_F(HeaderOptions, LongValuesContinueInNewNodesOfTheChain) {
    // The lengths are chosen around the node size. A takes 8000 characters, and the first 192 of B
    // fill the node to 8192. The second node gets the other 308 of B, 1 of C and 7850 of D, which
    // makes 8159.
    const std::string a(8000, 'a'), b(500, 'b'), d(7850, 'd');
    Record r;
    ASSERT_EQ(9, read_file(r, "Subject: A=" + a + "\n ,B=" + b + ", C=c\nTo: D=" + d + ", E=e\n"));
    he_header_display &s = r[he_subject];
    EXPECT_EQ(a, option_value(s, "A"));
    EXPECT_EQ(b, option_value(s, "B"));
    EXPECT_EQ("c", option_value(s, "C"));
    EXPECT_EQ(d, option_value(r[he_to], "D"));
    EXPECT_EQ("e", option_value(r[he_to], "E"));
    // Subject's values come first: A at the start of the first node, B split
    // over it and the next, C behind B; D follows in that second node and
    // leaves it with more than 8128 characters, so E starts the third.
    const option *oc = s.options, *ob = oc->link, *oa = ob->link;
    const option *oe = r[he_to].options, *od = oe->link;
    EXPECT_EQ(0, oa->optvalbase);
    EXPECT_EQ(nullptr, oa->optvalptr->prev);
    // An option records the node in which its value starts and the offset there. B starts at 8000
    // in the node of A although most of it lies in the next one, so a reader has to follow link
    // until the length is used up.
    EXPECT_EQ(oa->optvalptr, ob->optvalptr);
    EXPECT_EQ(8000, ob->optvalbase);
    EXPECT_EQ(ob->optvalptr->link, oc->optvalptr);
    EXPECT_EQ(oc->optvalptr, od->optvalptr);
    EXPECT_EQ(8159, od->optvalptr->val.length);
    EXPECT_EQ(od->optvalptr->link, oe->optvalptr);
    EXPECT_EQ(0, oe->optvalbase);
    // The chain is linked in both directions, so a node added later must have its prev set as
    // well.
    EXPECT_EQ(od->optvalptr, oe->optvalptr->prev);
}

// The main file and inc2 to inc5 make five open files, the deepest nesting allowed. Both < and @
// include a file. The indented first line of inc2 continues Subject, which the including file
// opened, and reading resumes with Received after the includes end.
TEST_F(HeaderOptions, IncludedLinesArePartOfTheSameHeaderFiveFilesDeep) {
    installation().write_table("inc2.opt", " MAXLINES=2\nTo: MAXIMUM=2\n<VORL_TABLE:inc3.opt\n");
    installation().write_table("inc3.opt", "Cc: MAXIMUM=3\n<VORL_TABLE:inc4.opt\n");
    installation().write_table("inc4.opt", "From: MAXIMUM=4\n@VORL_TABLE:inc5.opt\n");
    installation().write_table("inc5.opt", "Date: MAXIMUM=5\n");
    Record r;
    ASSERT_EQ(9, read_file(r, "Subject: MAXIMUM=1,\n<VORL_TABLE:inc2.opt\nReceived: MAXIMUM=6\n"));
    EXPECT_EQ(1, r[he_subject].maximum);
    EXPECT_EQ(2, r[he_subject].maxlines);
    EXPECT_EQ(2, r[he_to].maximum);
    EXPECT_EQ(3, r[he_cc].maximum);
    EXPECT_EQ(4, r[he_from].maximum);
    EXPECT_EQ(5, r[he_date].maximum);
    EXPECT_EQ(6, r[he_received].maximum);

    // A sixth level is not followed: the read fails and nothing is applied.
    installation().write_table("inc5.opt", "Date: MAXIMUM=5\n<VORL_TABLE:inc6.opt\n");
    installation().write_table("inc6.opt", "Date: MAXIMUM=6\n");
    Record deep;
    // The include that fails is at the bottom, after valid settings have been read from all the
    // files above. The null record shows that those settings were held back until the whole read
    // succeeded.
    EXPECT_EQ(201, read_file(deep, "Subject: MAXIMUM=1\n<VORL_TABLE:inc2.opt\n"));
    EXPECT_EQ(nullptr, deep.p);
}

TEST_F(HeaderOptions, AFailedReadAppliesNothing) {
    Record missing;
    vstring name = vs("VORL_TABLE:no_such_file.opt");
    // A main file that cannot be opened gives 170, while a failing include gives 201, so a caller
    // can tell the two apart.
    EXPECT_EQ(170, he_read_options_file(&name, &missing.p));
    EXPECT_EQ(nullptr, missing.p);

    Record r;
    EXPECT_EQ(201, read_file(r, "Subject: MAXIMUM=1\n<VORL_TABLE:no_such_include.opt\n"));
    EXPECT_EQ(nullptr, r.p);

    // Read from an open stream: a record made for the read keeps its
    // defaults; an existing record keeps what it had.
    const std::string bad = "To: MAXIMUM=1, NAME=v\n<VORL_TABLE:no_such_include.opt\n";
    // Unlike the read by file name, the read from a stream leaves a new record behind when it
    // fails. The caller therefore has to dispose of it even after an error.
    Record fresh;
    EXPECT_EQ(201, read_into(fresh, bad));
    ASSERT_NE(nullptr, fresh.p);
    EXPECT_EQ(kDefaults, settings(fresh[he_to]));
    EXPECT_EQ(nullptr, fresh[he_to].options);

    Record kept;
    ASSERT_EQ(9, read_file(kept, "To: MAXIMUM=3\n"));
    EXPECT_EQ(201, read_into(kept, bad));
    EXPECT_EQ(3, kept[he_to].maximum);
    EXPECT_EQ(nullptr, kept[he_to].options);
}

// The writer uses a fixed keyword order. Texts go on lines of their own, indented so that they
// read as continuations, with a comma in front unless they are the first setting: To has no
// keywords, so its first FILL has none. Other options such as NAME are not written, and From,
// which has nothing else, gets no line.
TEST_F(HeaderOptions, WriterBytes) {
    Record r;
    he_init_options(&r.p);
    r[he_subject].precedence = -1;
    r[he_subject].maximum = 1;
    r[he_subject].maxlines = 2;
    r[he_subject].cutlines = 3;
    r[he_subject].maxchars = 4;
    r[he_subject].group = TRUE;
    r[he_subject].eudora = 5;
    r[he_subject].linelength = 72;
    r[he_subject].emphasis = 9;
    append_text(&r[he_subject].relabel, "Topic:");
    append_text(&r[he_to].fillin, "one");
    append_text(&r[he_to].fillin, "two");
    append_text(&r[he_to].addin, "three");
    r[he_xother].maximum = 0;
    r[he_contentother].linelength = 60;
    r[he_other].group = TRUE;
    vstring name = vs("NAME"), value = vs("not written");
    put_option_string(&r[he_from].options, &name, &value);
    EXPECT_EQ("Subject: PRECEDENCE=-1, MAXIMUM=1, MAXLINES=2, CUTLINES=3, MAXCHARS=4, GROUP=1, EUDORA=5,"
              " LINELENGTH =72, EMPHASIS=9\n"
              " ,RELABEL=\"Topic:\"\n"
              "To:\n"
              " FILL=\"one\"\n"
              " ,FILL=\"two\"\n"
              " ,ADD=\"three\"\n"
              "X-Other: MAXIMUM=0\n"
              "CONTENT-OTHER: LINELENGTH =60\n"
              "Other: GROUP=1\n",
              written(r.p));
}

// A file with every keyword, written and read back: the same settings for
// every type, whatever the texts hold.
TEST_F(HeaderOptions, WrittenFilesReadBackToTheSameSettings) {
    Record first;
    ASSERT_EQ(9, read_file(first,
                           "DEFAULTS: MAXIMUM=0, FILL=\"&//0/\"\n"
                           "Subject: PRECEDENCE=3, MAXIMUM=2, MAXLINES=4, CUTLINES=5, MAXCHARS=60,\n"
                           "  GROUP=7, EMPHASIS=9, EUDORA=1, LINELENGTH=72, RELABEL=\"Topic:\"\n"
                           R"(To: MAXIMUM=1, FILL="a "\""quote"\"" and \ a backslash", ADD="x, y: z")" "\n"
                           "Received: PRECEDENCE=-1\n"
                           "OTHERS: MAXIMUM=5\n"
                           "X-OTHERS: EMPHASIS=2\n"));
    // In the file &//0/ stands for the text &/0/. The writer has to double that slash again, or
    // the text would change on the way through.
    ASSERT_EQ((std::vector<std::string>{"&/0/"}), texts(first[he_cc].fillin));
    vstring out = vs("VORL_TABLE:written.opt");
    ASSERT_EQ(9, he_write_options_file(&out, first.p));
    Record again;
    ASSERT_EQ(9, he_read_options_file(&out, &again.p));
    for (int t = 0; t < HE_LINE_TYPES; ++t)
        EXPECT_EQ(settings(first[he_line_types(t)]), settings(again[he_line_types(t)])) << t;
    EXPECT_EQ(first.p->minprec, again.p->minprec);
    EXPECT_EQ(first.p->maxprec, again.p->maxprec);
    EXPECT_EQ(first.p->filladd, again.p->filladd);
}

TEST_F(HeaderOptions, TextsWithQuotesAndBackslashesReadBack) {
    // Includes texts that look like syntax: separators, comment and include characters, a final
    // backslash and the empty text. The last one is 252 quotes, the longest text; each quote is
    // written as four characters, so it takes 1008 and the two outer quotes.
    const std::vector<std::string> cases = {
        R"(say "hi")", R"(back\slash)", R"(ends in \)", R"(\")", R"(")", R"("")",
        "a, b", "x: y", "  blanks  ", "tab\there", "&/0/ and &//1:dflt/", ";#!<@", "",
        std::string(252, '"'),
    };
    Record r;
    he_init_options(&r.p);
    for (const std::string &c : cases) {
        append_text(&r[he_subject].fillin, c);
        append_text(&r[he_x_mailer].addin, c);
        append_text(&r[he_to].relabel, c);
    }
    vstring out = vs("VORL_TABLE:texts.opt");
    ASSERT_EQ(9, he_write_options_file(&out, r.p));
    // Checks the bytes as well, since reading back would not notice a writer and reader that agree
    // on a wrong form. A quote is written by closing the quoted part, escaping the quote and
    // opening a new part.
    EXPECT_NE(std::string::npos, vorl::test::read_file(installation().table() + "/texts.opt")
                                      .find(R"( FILL="say "\""hi"\""")" "\n"));
    Record back;
    ASSERT_EQ(9, he_read_options_file(&out, &back.p));
    EXPECT_EQ(cases, texts(back[he_subject].fillin));
    EXPECT_EQ(cases, texts(back[he_x_mailer].addin));
    EXPECT_EQ(cases, texts(back[he_to].relabel));
}

TEST_F(HeaderOptions, WriteFailures) {
    Record r;
    he_init_options(&r.p);
    r[he_to].maximum = 1;
    vstring nodir = vs("VORL_TABLE:no/such/dir/x.opt");
    EXPECT_EQ(169, he_write_options_file(&nodir, r.p));
    // A write that fails is not success: the file may grow to 10 bytes.
    vstring small = vs("VORL_TABLE:small.opt");
    // The size limit holds for a whole process, so it is set in a child and the other cases keep
    // writing freely. SIGXFSZ is ignored because it would otherwise kill the child before the
    // write could return an error. The output, To: MAXIMUM=1 with its newline, is 14 bytes and so
    // exceeds the limit of 10.
    EXPECT_EQ(168, vorl::test::in_child([&] {
                  signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{10, 10};
                  setrlimit(RLIMIT_FSIZE, &limit);
                  return he_write_options_file(&small, r.p);
              }));
}

// A second file read into the same record changes only the types it names,
// even where the first file's defaults made types share their lists.
TEST_F(HeaderOptions, ASecondFileAddsToTheRecord) {
    Record r;
    ASSERT_EQ(9, read_file(r, "DEFAULTS: MAXIMUM=0, FILL=d, NAME=dv\nTo: MAXIMUM=1, NAME=tv\n"));
    // Subject borrows its list and A1-format owns it. Each must get a list of its own before a
    // text is added, or s and a would also appear in From, which still has to read d alone.
    ASSERT_EQ(9, read_into(r, "Subject: FILL=s, MORE=m\nA1-format: FILL=a\n"));
    EXPECT_EQ((std::vector<std::string>{"d", "s"}), texts(r[he_subject].fillin));
    EXPECT_EQ((std::vector<std::string>{"d", "a"}), texts(r[he_a1_format].fillin));
    EXPECT_EQ((std::vector<std::string>{"d"}), texts(r[he_from].fillin));
    EXPECT_EQ((std::vector<std::string>{"MORE", "NAME"}), option_names(r[he_subject]));
    EXPECT_EQ("dv", option_value(r[he_from], "NAME"));
    EXPECT_EQ(1, r[he_to].maximum);

    // Defaults of a later file replace the settings of every type it does
    // not name.
    ASSERT_EQ(9, read_into(r, "DEFAULTS: MAXIMUM=4\nSubject:\n"));
    // To had its own settings from the first file, but this file does not name it, so MAXIMUM
    // becomes 4 and NAME is gone. Subject is named without options and thereby keeps everything it
    // had.
    EXPECT_EQ(4, r[he_to].maximum);
    EXPECT_EQ("<none>", option_value(r[he_to], "NAME"));
    EXPECT_EQ(0, r[he_subject].maximum);
    EXPECT_EQ((std::vector<std::string>{"d", "s"}), texts(r[he_subject].fillin));
}

}  // namespace
