// mapping_file_test.cc - the mapping file reader: logical lines, fields,
// table names, includes and every failure with its position, as a table
// of cases; the byte layout of the stored entries; table growth; finding
// tables by name; site-a's mapping file through start-up.
#include <stdlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/mapping_internal.h"
#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Memory comes from calloc and starts as zero bytes, which SetUp relies on: it sets comment_chars
// bits with |= and leaves the pool use counters unset. The blocks are given back with free, so
// they must not come from new.
template <class T>
T *alloc(int32_t n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
}

// A record with the mapping tables as start-up allocates them, but tiny,
// so that every table and pool grows while the file is read.
class MappingFile : public ::testing::Test {
  protected:
    // Builds everything from scratch, because some tests call TearDown and SetUp by hand in
    // mid-test to get a fresh record. inst_ is not rebuilt by that, so table files written earlier
    // remain until they are overwritten.
    void SetUp() override {
        inst_.set_tailor("VORL_MAPPING_FILE", inst_.table() + "/mappings");
        inst_.set_tailor("SITE_X", "value");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        m_ = alloc<mm_master_record>(1);
        ASSERT_NE(m_, nullptr);
        // This size covers four allocations at once: the name table and the three arrays beside
        // it, which are indexed by table number minus one. All four have to be given the same
        // length here.
        m_->map_names_size = 2;
        m_->map_names = alloc<sy_tableentry>(2);
        sy_initialize(m_->map_names, 2, 0);
        m_->map_string_pool = alloc<int32_t>(2);
        m_->map_wild_pool = alloc<int32_t>(2);
        m_->map_count = alloc<int32_t>(2);
        m_->string_pool_size = 8;
        m_->string_pool = alloc<unsigned char>(8);
        m_->wild_pool_size = 2;
        m_->wild_pool = alloc<match_wild_element>(2);
        // The comment characters form a bit set of 32-bit words. '!' is 33, so it lands in word 1,
        // bit 1; ';' is 59, so it lands in word 1, bit 27.
        for (char c : {'!', ';'}) m_->comment_chars.bits[c / 32] |= 1u << (c % 32);
        m_->comment_chars.count = 8;
        // The reader takes no record argument and works through these globals. Clearing the reply
        // keeps the text of an earlier failure from being taken for the result of the next read.
        mm_master_table = m_;
        mm_environment = {};
        mm_global_reply = {};
    }
    // m_ keeps its old address after the free, and the fixture runs TearDown once more when the
    // test ends. A call by hand must therefore be followed by SetUp.
    void TearDown() override {
        dispose_vstringl_list(&mm_file_member_list);
        // The pointers are fetched from the record now rather than remembered from SetUp, since
        // growth may have replaced the blocks. They must be freed before the record that holds
        // them.
        for (void *p : {(void *)m_->map_names, (void *)m_->map_string_pool, (void *)m_->map_wild_pool,
                        (void *)m_->map_count, (void *)m_->string_pool, (void *)m_->wild_pool})
            free(p);
        free(m_);
        mm_master_table = nullptr;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
    }

    // Writes the text under the name that SetUp gave to VORL_MAPPING_FILE, then reads it into the
    // current record. Nothing is reset in between, so two calls in a row show what a second read
    // does to the first.
    bool read(const std::string &text) {
        inst_.write_table("mappings", text);
        return mm_read_mapping_file() != FALSE;
    }
    // The result is a table number counted from 1, or -1 when no table has that name.
    static int32_t find(const std::string &name) {
        const vstring n = vs(name);
        return mm_find_mapping(&n);
    }
    // The entries of the table so named, walked as the engine walks them;
    // every count byte is checked against a fresh compilation.
    Entries entries(const std::string &name) const {
        Entries out;
        vorl::config::map_cursor cursor;
        // If the cursor cannot be set on a table, the list is empty and the count check at the end
        // is skipped. That check indexes with the table number minus one, so it needs a real
        // number.
        if (!vorl::config::map_table_first(m_, find(name), &cursor)) return out;
        vorl::config::map_entry e;
        while (vorl::config::map_next_entry(&cursor, &e)) {
            const std::string pattern(vorl::config::map_pool_text(m_, e.pattern_index));
            out.emplace_back(pattern, std::string(vorl::config::map_pool_text(m_, e.template_index)));
            EXPECT_EQ(size_t(e.count), compiled(pattern).size()) << pattern;
        }
        // Table 1 has its count in slot 0. The comparison ties the stored count to the number of
        // entries the walk delivered.
        EXPECT_EQ(out.size(), size_t(m_->map_count[find(name) - 1]));
        return out;
    }
    // Compiles the pattern with '$' as the quoting character and trims the result to the n
    // elements produced. The vector length and the limit passed to the builder are both 253 and
    // must change together. The vector starts value-initialised, which matters because one test
    // compares the elements as raw bytes.
    static std::vector<match_wild_element> compiled(const std::string &pattern) {
        std::vector<match_wild_element> elements(253);
        int32_t n = 0;
        build_wild_pattern(pattern.data(), int32_t(pattern.size()), elements.data(), &n, 253, TRUE, '$');
        elements.resize(size_t(n));
        return elements;
    }
    static std::string reply() { return str(mm_global_reply.rp_line); }

    Installation inst_;
    mm_master_record *m_ = nullptr;
};

// Put together, the two pieces end a failure text such as "invalid mapping table entry syntax --
// line #2 in file VORL_MAPPING_FILE". The file appears under its tailor name, not its path on
// disk.
const std::string kAt = " -- line #";
const std::string kIn = " in file VORL_MAPPING_FILE";

// An empty failure selects the success branch, where table and expected are compared; otherwise
// the reply text and number are. The default of 201 serves the syntax failures, so only the
// include that does not open gives its own number, 170.
struct ReaderCase {
    const char *what;
    std::string text;
    std::string table;     // the table whose entries are compared (success only)
    Entries expected;      // its entries
    std::string failure;   // empty: the file reads; else the whole reply text
    int32_t reply = 201;
};

// The continuation cases show how lines are joined. "  ab\" followed by "cd ef" becomes "  abcd
// ef", giving the fields "abcd" and "ef". A '$' before the backslash quotes it, so "b$\" stays a
// template and the next line is an entry of its own. Tailor references are replaced before
// joining, so the second &/SITE_X/ stays as text.
std::vector<ReaderCase> reader_cases() {
    return {
        {"a quoted blank stays inside the pattern", "T\n  a$ b c\n", "T", {{"a$ b", "c"}}, ""},
        {"a quoted tab too", "T\n  a$\tb\t$$c\n", "T", {{"a$\tb", "$$c"}}, ""},
        {"an unpaired trailing $ adds a blank", "T\n  a b$\n", "T", {{"a", "b$ "}}, ""},
        {"an unpaired trailing $ after trailing blanks", "T\n  a b$   \n", "T", {{"a", "b$ "}}, ""},
        {"$ and backslash do not continue", "T\n  a b$\\\n  c d\n", "T", {{"a", "b$\\"}, {"c", "d"}}, ""},
        {"a backslash continues, leading blanks kept", "T\n  a\\\n  b\n", "T", {{"a", "b"}}, ""},
        {"a continuation without blanks joins", "T\n  ab\\\ncd ef\n", "T", {{"abcd", "ef"}}, ""},
        {"a lone backslash is no continuation", "T\n\\\n  a b\n", "\\", {{"a", "b"}}, ""},
        {"tailor references in the first physical line only", "T\n  &/SITE_X/ x\\\n&/SITE_X/\n", "T",
         {{"value", "x&/SITE_X/"}}, ""},
        {"an indented !x is an entry, comments skipped", "!comment\nT\n;other\n  !abc def\n\n", "T",
         {{"!abc", "def"}}, ""},
        {"extra fields are dropped", "T\n  pattern template extra more\n", "T", {{"pattern", "template"}}, ""},
        {"a table name has its blanks compressed", "  \nTwo   Words\t \n\tx y\n", "two words", {{"x", "y"}}, ""},
        {"a table without entries", "EMPTY\nT\n  a b\n", "EMPTY", {}, ""},
        {"one field", "T\n  pattern\n", "", {}, "invalid mapping table entry syntax" + kAt + "2" + kIn},
        {"an entry before any table", "! c\n  a b\n", "", {}, "mapping name missing before first entry" + kAt + "2" + kIn},
        {"a duplicate in another case", "FORWARD\n  a b\nforward\n", "", {},
         "duplicate mapping name found -- forward" + kAt + "3" + kIn},
        {"a name over 64 characters", std::string(65, 'n') + "\n", "", {},
         "mapping name is too long -- " + std::string(65, 'n') + kAt + "1" + kIn},
        {"a name of 64 characters", std::string(64, 'n') + "\n  a b\n", std::string(64, 'N'), {{"a", "b"}}, ""},
        {"a continuation at the end of the file", "T\n  a b\\\n", "", {},
         "bad continuation at end of mapping file" + kAt + "2" + kIn},
        {"positions count continuation lines", "T\n  a\\\n  b\\\nc\n  single\n", "", {},
         "invalid mapping table entry syntax" + kAt + "5" + kIn},
        {"an include that does not open", "T\n  a b\n<VORL_TABLE:none\n", "", {},
         "cannot open included mapping file VORL_TABLE:none" + kAt + "3" + kIn, 170},
    };
}

TEST_F(MappingFile, ReaderCases) {
    for (const ReaderCase &c : reader_cases()) {
        SCOPED_TRACE(c.what);
        // The fixture has already run SetUp for the first case, so each round disposes of the
        // record in place before building a new one. The record of the last case is left to the
        // fixture's own TearDown. Without this, names and entries of one case would still be there
        // for the next.
        TearDown();
        SetUp();
        const bool ok = read(c.text);
        // The checks are EXPECT, not ASSERT, so one failing case does not hide the ones after it;
        // the trace above names the case.
        if (c.failure.empty()) {
            EXPECT_TRUE(ok) << reply();
            EXPECT_EQ(entries(c.table), c.expected);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(reply(), c.failure);
            EXPECT_EQ(mm_global_reply.rp_val, c.reply);
        }
    }
}

// Five files open at once are read; a sixth is refused at the include
// line of the fifth, with that file's position.
TEST_F(MappingFile, IncludesNestFiveDeep) {
    // Each file has an entry before its include and one after it, so the order of the result shows
    // that reading resumes in the outer file where it left off.
    for (int k = 1; k <= 5; ++k)
        inst_.write_table("inc" + std::to_string(k), "! level " + std::to_string(k) + "\n  in" + std::to_string(k) +
                                                         " out\n<VORL_TABLE:inc" + std::to_string(k + 1) + "\n  after" +
                                                         std::to_string(k) + " x\n");
    // Replaces inc4 by a file without an include. The chain is then the mapping file plus inc1 to
    // inc4, exactly five open at once, and inc5 is not reached.
    inst_.write_table("inc4", "  in4 out\n  after4 x\n");
    ASSERT_TRUE(read("T\n<VORL_TABLE:inc1\n  last z\n")) << reply();
    // All entries belong to T although they come from five files: the current table carries over
    // into an include and back out of it.
    EXPECT_EQ(entries("T"), (Entries{{"in1", "out"}, {"in2", "out"}, {"in3", "out"}, {"in4", "out"}, {"after4", "x"},
                                     {"after3", "x"}, {"after2", "x"}, {"after1", "x"}, {"last", "z"}}));

    TearDown();
    SetUp();
    for (int k = 1; k <= 5; ++k)
        inst_.write_table("inc" + std::to_string(k), "  in" + std::to_string(k) + " out\n<VORL_TABLE:inc" +
                                                         std::to_string(k + 1) + "\n");
    EXPECT_FALSE(read("T\n<VORL_TABLE:inc1\n"));
    EXPECT_EQ(reply(), "mapping includes nested too deeply -- line #2 in file VORL_TABLE:inc4");
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    // The four are in1 to in4. The entries helper also compares the stored count, so the count has
    // to be right even after a read that failed.
    EXPECT_EQ(entries("T").size(), 4u) << "entries read before the failure stay";
}

TEST_F(MappingFile, NoFileMeansNoTables) {
    // SetUp names the mapping file but does not write it. A missing main file is a success with no
    // tables, unlike a missing include, which fails the read.
    EXPECT_TRUE(mm_read_mapping_file());
    for (const char *name : {"forward", "reverse", "send_access", ""}) EXPECT_EQ(find(name), -1) << name;
}

// The image layout: a raw count byte, then pattern and template as pool
// strings; a table starts at string_pool_use + 1 and wild_pool_use + 1;
// the compiled elements lie back to back, 44 bytes each.
TEST_F(MappingFile, EntriesAreStoredByteExact) {
    ASSERT_TRUE(read("FIRST\n  a*b $0x\n  %c$* yy\nSECOND\n  $[abc$]* $Y\n")) << reply();
    // The table numbers are asserted first because the checks at the end use slots 0 and 1
    // directly.
    ASSERT_EQ(find("first"), 1);
    ASSERT_EQ(find("second"), 2);
    const std::vector<std::pair<std::string, std::string>> stored = {{"a*b", "$0x"}, {"%c$*", "yy"},
                                                                      {"$[abc$]*", "$Y"}};
    std::string image;
    std::vector<match_wild_element> elements;
    for (const auto &[pattern, tmpl] : stored) {
        const std::vector<match_wild_element> c = compiled(pattern);
        image += char(c.size());
        // Adding a char to a string concatenates, so this appends one length byte and then the
        // text: "a*b" becomes the byte 3 followed by three characters.
        image += char(pattern.size()) + pattern;
        image += char(tmpl.size()) + tmpl;
        elements.insert(elements.end(), c.begin(), c.end());
    }
    // The lengths are asserted before the contents, so that the byte comparisons stay within the
    // part of each pool in use.
    ASSERT_EQ(m_->string_pool_use, int32_t(image.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m_->string_pool), image.size()), image);
    ASSERT_EQ(m_->wild_pool_use, int32_t(elements.size()));
    EXPECT_EQ(sizeof(match_wild_element), 44u);
    EXPECT_EQ(memcmp(m_->wild_pool, elements.data(), elements.size() * sizeof(match_wild_element)), 0);

    // Count byte, then length byte plus text for each string: 1 + 4 + 4 for "a*b $0x" and 1 + 5 +
    // 3 for "%c$* yy", 18 in all. The second table therefore starts at position 19, counted from
    // 1.
    const int32_t first_entries = 1 + 4 + 4 + 1 + 5 + 3;
    EXPECT_EQ(m_->map_string_pool[0], 1);
    EXPECT_EQ(m_->map_string_pool[1], first_entries + 1);
    EXPECT_EQ(m_->map_wild_pool[0], 1);
    // The start in the element pool is derived the same way, from the compiled sizes of the first
    // table's two patterns plus one.
    EXPECT_EQ(m_->map_wild_pool[1], int32_t(compiled("a*b").size() + compiled("%c$*").size()) + 1);
    EXPECT_EQ(m_->map_count[0], 2);
    EXPECT_EQ(m_->map_count[1], 1);
}

// Forty tables on a name table of two entries: it grows, with the three
// arrays, and every table keeps its number and its entries.
TEST_F(MappingFile, TheNameTableGrows) {
    std::string text;
    for (int k = 1; k <= 40; ++k) text += "TABLE" + std::to_string(k) + "\n  p" + std::to_string(k) + " t\n";
    ASSERT_TRUE(read(text)) << reply();
    // Strictly more than 40, so the table still has a free slot after taking forty names.
    EXPECT_GT(m_->map_names_size, 40);
    for (int k = 1; k <= 40; ++k) {
        // A table's number is its order of appearance in the file. Growth must not change it,
        // because the strings, elements and count of a table are all found through that number.
        EXPECT_EQ(find("table" + std::to_string(k)), k);
        EXPECT_EQ(entries("Table" + std::to_string(k)), (Entries{{"p" + std::to_string(k), "t"}}));
    }
    EXPECT_EQ(find("table41"), -1);
    // A name longer than the reader accepts is simply not found; the lookup answers -1 as for any
    // unknown name.
    EXPECT_EQ(find(std::string(65, 'x')), -1);
}

// A second read starts from an empty name table.
TEST_F(MappingFile, ReadingAgainForgetsTheOldNames) {
    ASSERT_TRUE(read("OLD\n  a b\n"));
    ASSERT_TRUE(read("NEW\n  a b\n"));
    EXPECT_EQ(find("old"), -1);
    // The numbering restarts as well: NEW is table 1, not 2.
    EXPECT_EQ(find("new"), 1);
}

// site-a through start-up: the well-known tables are found, by any case.
class SiteAMappings : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so the tests can use
        // m_ without checking it. The record belongs to the start-up code; this fixture only
        // borrows the pointer and does not free it.
        ASSERT_TRUE(inst_.start_site_a());
        m_ = mm_master_table;
    }
    Installation inst_;
    mm_master_record *m_ = nullptr;
};

TEST_F(SiteAMappings, WellKnownTablesAreFoundInAnyCase) {
    // Asserted first because a missing table is recorded as -1, and a failed lookup would then
    // match it in the loop below.
    ASSERT_GT(m_->forward_map_index, 0);
    for (const char *name : {"forward", "FORWARD", "Forward", "fOrWaRd"}) {
        const vstring n = vs(name);
        EXPECT_EQ(mm_find_mapping(&n), m_->forward_map_index) << name;
    }
    EXPECT_EQ(m_->forward_map_index, 1);
    EXPECT_EQ(m_->reverse_map_index, 2);
    EXPECT_EQ(m_->send_access_map_index, 3);
    EXPECT_GT(m_->orig_send_access_map_index, 3);
    EXPECT_GT(m_->port_access_map_index, 0);
    EXPECT_GT(m_->mail_access_map_index, 0);
    EXPECT_GT(m_->from_access_map_index, 0);
    EXPECT_GT(m_->conversion_map_index, 0);
    EXPECT_GT(m_->char_conversion_map_index, 0);
    // Tables that site-a does not define are recorded as -1, not 0, so code must test for a
    // positive index before subtracting one.
    EXPECT_EQ(m_->notification_lang_map_index, -1);
    EXPECT_EQ(m_->disclaimer_map_index, -1);
    for (const char *name : {"site_lookup", "strip_loop"}) {
        const vstring n = vs(name);
        EXPECT_GT(mm_find_mapping(&n), 0) << name;
    }
    // A table may exist and still have no entries: its index is positive while its count is 0.
    EXPECT_EQ(m_->map_count[m_->mail_access_map_index - 1], 0);
    EXPECT_EQ(m_->map_count[m_->send_access_map_index - 1], 8);
}

// The relay name comes from the tailor file; the root is filled in.
TEST_F(SiteAMappings, EntriesKeepTheirTextAsWritten) {
    vorl::config::map_cursor cursor;
    ASSERT_TRUE(vorl::config::map_table_first(m_, m_->forward_map_index, &cursor));
    vorl::config::map_entry e;
    std::vector<std::string> templates;
    // Each step overwrites e, so the template text is copied out before the next one.
    while (vorl::config::map_next_entry(&cursor, &e))
        templates.emplace_back(vorl::config::map_pool_text(m_, e.template_index));
    ASSERT_EQ(templates.size(), 4u);
    EXPECT_EQ(templates[3], "$0@relay.site-a.example");
    ASSERT_TRUE(vorl::config::map_table_first(m_, m_->send_access_map_index, &cursor));
    // Each call moves the cursor one entry on, so the checks below look at the first, second and
    // third entries in turn. Asserting every step keeps a check from reading the entry left by the
    // step before.
    ASSERT_TRUE(vorl::config::map_next_entry(&cursor, &e));
    EXPECT_EQ(vorl::config::map_pool_text(m_, e.template_index), "$NRelaying$ refused");
    ASSERT_TRUE(vorl::config::map_next_entry(&cursor, &e));
    EXPECT_EQ(vorl::config::map_pool_text(m_, e.pattern_index), "tcp_local|a@x|b@y");
    ASSERT_TRUE(vorl::config::map_next_entry(&cursor, &e));
    // The expected text is built from the installation's root at run time, since that directory is
    // not fixed.
    EXPECT_EQ(vorl::config::map_pool_text(m_, e.template_index), inst_.root() + "/table/list_senders$<");
}

}  // namespace
