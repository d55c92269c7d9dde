// Format files: the parser held against a model written apart from it
// (tests/mailcrib/format_model.py) over files and memory texts, and the
// cache of parsed files.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mailcrib/session_fixture.h"
#include "mailcrib/format_internal.h"
#include "vorl/mailcrib/format.h"

namespace vorl::test {
namespace {

// A small keyword table of the parser's shape, sorted by name.
const table_entry kTable[] = {
    {2, 0, 0, "", 0, 6, "!first"}, {3, 0, 0, "", 0, 5, "!last"}, {2, 1, 0, "", 0, 5, "first"},
    {10, 0, 0, "%s", 0, 4, "host"}, {3, 1, 0, "", 0, 4, "last"}, {1, 0, 0, "s", 0, 1, "s"},
    {53, 0, 0, "%-s", 0, 4, "user"}, {53, 1, 0, "%-s", 0, 8, "username"}, {0, 0, 0, nullptr, 0, 0, nullptr},
};
// Counts the closing empty row as well, as the library's own table size does. In byte order "!"
// sorts before the letters, and "user" before the longer "username".
const int32_t kTableSize = sizeof kTable / sizeof kTable[0];

std::string json_text(const char *s) {
    if (s == nullptr) return "null";
    std::string out = "\"";
    // Read as unsigned: a negative char would print as ffffffe9, fail the range test wrongly and
    // not fit the buffer of 8.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
        char u[8];
        if (*p < 0x20 || *p >= 0x7f || *p == '"' || *p == '\\') {
            snprintf(u, sizeof u, "\\u%04x", *p);
            out += u;
        } else out += static_cast<char>(*p);
    }
    return out + "\"";
}

// One row per element in list order: type, index, format, line end, condition and text. Plain text
// elements always show null as format, and a missing buffer shows as "", so these differences do
// not count in a comparison.
std::string json_list(const MAILCRIB_format_element *e) {
    std::string out = "[";
    for (; e != nullptr; e = e->next) {
        if (out.size() > 1) out += ", ";
        out += "[" + std::to_string(e->elem_type) + ", " + std::to_string(e->ptr_index) + ", " +
               json_text(e->elem_type == 0 ? nullptr : e->format) + ", " + (e->eol ? "true" : "false") + ", " +
               std::to_string(e->special) + ", " + json_text(e->buffer == nullptr ? "" : e->buffer) + "]";
    }
    return out + "]";
}

class FormatFiles : public AccountStore {
  protected:
    std::string dir() const { return store_.inst.tmp() + "/"; }
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before anyone reads it. Binary mode keeps the bytes as given.
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(dir() + name, std::ios::binary) << text;
    }
    // The model's verdict on the list the library made of text.
    std::string model(const std::string &text, const MAILCRIB_format_element *e, const std::string &opts) const {
        // Template, parsed list and keyword table go to the script as three files. It parses the
        // template by itself and answers "same" when its list agrees; opts tells it which reader
        // to imitate.
        write("model.tpl", text);
        std::ofstream(dir() + "got.json", std::ios::binary) << json_list(e);
        std::string table = "[";
        for (const auto &t : kTable) {
            // The closing row has a null name, which must not reach std::string.
            if (t.length == 0) continue;
            if (table.size() > 1) table += ", ";
            table += "[\"" + std::string(t.name) + "\", " + std::to_string(t.elem_type) + ", " +
                     std::to_string(t.ptr_index) + ", \"" + t.format + "\"]";
        }
        std::ofstream(dir() + "table.json") << table << "]";
        return shell_line("/usr/bin/python3 " VORL_SOURCE_DIR "/tests/mailcrib/format_model.py " + dir() +
                          "table.json " + dir() + "model.tpl " + opts + " --against " + dir() + "got.json");
    }
    // The caller owns one reference to the returned list. A null list can come with status 0 too,
    // as an empty file shows in the cache case, so the status has to be checked separately.
    MAILCRIB_format_element *read(const std::string &name, int32_t options = 0,
                                  MAILCRIB_format_cache *cache = nullptr, int32_t *status = nullptr) const {
        MAILCRIB_format_element *e = nullptr;
        const std::string d = dir();
        const int32_t s = format_read2(&e, name.data(), static_cast<int32_t>(name.size()), d.data(),
                                       static_cast<int32_t>(d.size()), kTable, kTableSize, cache, options);
        if (status != nullptr) *status = s;
        else EXPECT_EQ(s, 0) << name;
        return e;
    }
};

// Small texts that each press on a rule: escapes, the longest keyword that fits, names around 40
// characters, groups left open or running over a line, nested blocks, empty input and bytes above
// 0x7f. Expected lists are not written down; the model supplies them.
const std::vector<std::string> kTemplates = {
    "100%% done% \n",
    "\\%username and \\\\ and a\\\nb\n",
    "%usernamex\n%username%host\n",
    "%username{%-20s}|%username{a\\}b}|%user{%s}%host\n",
    "%username{%-20s\nrest}\n",
    "%" + std::string(40, 'u') + "\n%" + std::string(41, 'a') + "b\n%" + std::string(45, 'k') + "\n",
    "text %nokeyword\nnext line\n",
    "%host\nafter\n%host",
    "",
    "\n\n",
    "head\n\nbody\n",
    "%first{Users:}\n%username\n%last{Total}%!last{, }\n",
    "%first\n%username\n",
    "%first{%first{x}%last}%username\n",
    "caf\xe9%user\xe9t\xe9\n",
    "tab\there%user\tthere\x01\n",
    "trailing backslash \\",
    "%username{%s}\n%host{}\n%s{|s}%%\n",
    "%user{unclosed\n%user}\n",
};

TEST_F(FormatFiles, FilesParseAsTheModelSays) {
    for (const std::string &t : kTemplates) {
        write("t.tpl", t);
        // With 0 the blocks stay keywords; with 1 their content is expanded into elements. The
        // model is told which of the two to follow.
        for (int32_t blocks : {0, 1}) {
            MAILCRIB_format_element *e = read("t.tpl", blocks);
            EXPECT_EQ(model(t, e, blocks ? "blocks" : "file"), "same") << t;
            format_dispose(e);
        }
    }
}

TEST_F(FormatFiles, MemoryTextsParseAsTheModelSaysAcrossPieces) {
    std::vector<std::string> texts = kTemplates;
    // A keyword, a brace group and an escape cut by the 2047-character pieces.
    texts.push_back(std::string(2040, 'a') + "%username{%-9s}" + std::string(2030, 'b') + "\\%host\n");
    // Here 2046 + 1 = 2047: the first piece ends right after the "%". With the 2045 letters of the
    // next text it ends after "%u".
    texts.push_back(std::string(2046, 'a') + "%username");
    texts.push_back(std::string(2045, 'a') + "%username{%s}x");
    for (const std::string &t : texts) {
        MAILCRIB_format_element *e = nullptr;
        ASSERT_EQ(format_read_mem(&e, t.data(), static_cast<int32_t>(t.size()), kTable, kTableSize), 0);
        EXPECT_EQ(model(t, e, "mem"), "same") << t.substr(0, 80);
        format_dispose(e);
    }
}

TEST_F(FormatFiles, SpecificParsesShowTheirElements) {
    // Lists written out by hand, so an error shared by parser and model would show. In the second
    // row a keyword standing directly after another is taken as plain text; in the third an
    // escaped brace does not close the group.
    struct Case {
        std::string text;
        std::string list;
    } cases[] = {
        // The line end ends the token "usernamex", whose longest keyword is username.
        {"%usernamex", "[[53, 1, \"%-s\", true, 0, \"\"], [0, 0, null, false, 0, \"x\"]]"},
        {"%username%host", "[[53, 1, \"%-s\", false, 0, \"\"], [0, 0, null, true, 0, \"%host\"]]"},
        {"%username{a\\}b}", "[[53, 1, \"a}b\", true, 0, \"\"]]"},
        {"", "[[0, 0, null, true, 0, \"\"]]"},  // a memory text ends with a line feed
    };
    for (const Case &c : cases) {
        MAILCRIB_format_element *e = nullptr;
        ASSERT_EQ(format_read_mem(&e, c.text.data(), static_cast<int32_t>(c.text.size()), kTable, kTableSize), 0);
        EXPECT_EQ(json_list(e), c.list) << c.text;
        format_dispose(e);
    }
    MAILCRIB_format_element *e = nullptr;
    // Both a missing result pointer and a missing text are refused, even with a length that looks
    // valid.
    EXPECT_EQ(format_read_mem(nullptr, "x", 1, kTable, kTableSize), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(format_read_mem(&e, nullptr, 1, kTable, kTableSize), MAILCRIB_ERR_BADARG);
}

TEST_F(FormatFiles, FirstBlockIsOneEmptyLineAndBlocksAreNotExpandedTwice) {
    // The backslash keeps the first closing brace from ending the outer group, whose content is
    // therefore %first{x}.
    write("f.tpl", "%first\n%first{%first{x\\}}\n");
    MAILCRIB_format_element *e = read("f.tpl", 1);
    // The inner block stays a keyword carrying the outer block's condition.
    EXPECT_EQ(json_list(e), "[[0, 0, null, true, 1, \"\"], [2, 1, \"x\", true, 1, \"\"]]");
    format_dispose(e);
}

TEST_F(FormatFiles, NamesAreCheckedAndStayInsideTheDirectory) {
    MAILCRIB_format_element *e = nullptr;
    const std::string d = dir();
    const std::string long_name(129, 'a');
    // 129 characters are too many for a name, and a missing directory gives the same status. An
    // empty name or a missing result pointer counts as a bad argument instead.
    EXPECT_EQ(format_read2(&e, long_name.data(), 129, d.data(), static_cast<int32_t>(d.size()), kTable, kTableSize,
                           nullptr, 0),
              MAILCRIB_ERR_BADFILESPEC);
    EXPECT_EQ(format_read2(&e, "x", 1, nullptr, 0, kTable, kTableSize, nullptr, 0), MAILCRIB_ERR_BADFILESPEC);
    EXPECT_EQ(format_read2(&e, "x", 0, d.data(), 1, kTable, kTableSize, nullptr, 0), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(format_read2(nullptr, "x", 1, d.data(), 1, kTable, kTableSize, nullptr, 0), MAILCRIB_ERR_BADARG);
    int32_t status = 0;
    EXPECT_EQ(read("missing.tpl", 0, nullptr, &status), nullptr);
    EXPECT_EQ(status, MAILCRIB_ERR_OPEN);
    mkdir((d + "etc").c_str(), 0755);
    write("etc/passwd", "inside\n");
    // Each name has to lead to etc/passwd below the given directory: ".." cannot climb above it,
    // and a leading slash starts at it. The directory x does not exist, so the last name works
    // only if ".." is resolved in the text before the file is opened.
    for (const char *name : {"../../etc/passwd", "/etc/passwd", "./etc/./passwd", "etc//x/../passwd"}) {
        e = read(name);
        ASSERT_NE(e, nullptr) << name;
        // The content tells the case's own file from the system's file of that name.
        EXPECT_STREQ(e->buffer, "inside") << name;
        format_dispose(e);
    }
}

TEST_F(FormatFiles, CacheSharesListsAndSeesEveryRewrite) {
    // The caller provides the slots, and they must outlive the cache that points to them.
    MAILCRIB_format_cache_entry slots[32];
    MAILCRIB_format_cache cache;
    ASSERT_EQ(format_cache_init(&cache, slots, 32), 0);
    EXPECT_EQ(format_cache_init(&cache, slots, 0), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(format_cache_init(nullptr, slots, 1), MAILCRIB_ERR_BADARG);
    write("c.tpl", "one\n");
    MAILCRIB_format_element *a = read("c.tpl", 0, &cache);
    MAILCRIB_format_element *b = read("c.tpl", 0, &cache);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->ref_count, 3);  // two readers and the cache
    // Rewritten within the same second, same length: read again.
    struct stat before;
    stat((dir() + "c.tpl").c_str(), &before);
    write("c.tpl", "two\n");
    // Puts the old times back with the modification time moved by one nanosecond; the remainder
    // wraps 999999999 to 0. Both texts have 4 bytes, so apart from this the size and the second
    // look unchanged.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    utimensat(AT_FDCWD, (dir() + "c.tpl").c_str(), times, 0);
    MAILCRIB_format_element *c = read("c.tpl", 0, &cache);
    // a is still held, so its memory cannot have been used again: another address means another
    // list.
    ASSERT_NE(c, a);
    EXPECT_STREQ(c->buffer, "two");
    EXPECT_STREQ(a->buffer, "one");  // old holders keep theirs
    // Down from 3: the cache gave up its reference to the outdated list, and the two readers keep
    // theirs.
    EXPECT_EQ(a->ref_count, 2);
    format_dispose(a);
    format_dispose(b);
    format_dispose(c);
    // An empty file is not cached.
    write("empty.tpl", "");
    EXPECT_EQ(read("empty.tpl", 0, &cache), nullptr);
    // 33 files replace the slots in ring order: the first file's slot goes.
    for (int i = 0; i < 33; ++i) {
        write("r" + std::to_string(i), "r\n");
        // The reader's reference is returned at once, so the cache alone holds each list until its
        // slot is taken over.
        format_dispose(read("r" + std::to_string(i), 0, &cache));
    }
    // c.tpl took slots 0 and 1, so r0 went to slot 2 and r30 to slot 0.
    EXPECT_EQ(std::string(slots[0].fname), dir() + "r30");
    // r32 is the 35th list stored, counting the two of c.tpl, and replaces r0. That makes 35 - 32
    // = 3 the next slot.
    EXPECT_EQ(std::string(slots[2].fname), dir() + "r32");
    EXPECT_EQ(std::string(slots[3].fname), dir() + "r1");
    EXPECT_EQ(cache.next_slot, 3);
    EXPECT_EQ(format_cache_dispose(&cache), 0);
    for (const auto &s : slots) EXPECT_EQ(s.fname_len, 0);
    EXPECT_EQ(format_cache_dispose(nullptr), MAILCRIB_ERR_BADARG);
}

TEST(FormatTable, HoldsEveryKeywordOnceInByteOrder) {
    // An ASSERT, because the code below indexes up to row 144.
    ASSERT_EQ(mailcrib_format_table_size, 145);
    const table_entry &end = mailcrib_format_table[144];
    EXPECT_EQ(end.length, 0);
    EXPECT_EQ(end.name, nullptr);
    for (int32_t i = 0; i < 144; ++i) {
        const table_entry &t = mailcrib_format_table[i];
        EXPECT_EQ(t.length, static_cast<int32_t>(strlen(t.name))) << t.name;
        if (i > 0) {
            // Strictly less covers two things at once: the order and the absence of duplicates.
            EXPECT_LT(strcmp(mailcrib_format_table[i - 1].name, t.name), 0) << t.name;
        }
    }
}

TEST_F(FormatFiles, StoreReaderSetsUpOnceAndEndReleasesAll) {
    // 1 means there was nothing to end, so the case expects to start without a reader set up. The
    // first read sets one up, and the ends below then return 0 and 1 again.
    EXPECT_EQ(MAILCRIB_format_end(), 1);
    write("u.tpl", "%username\n");
    const std::string d = dir();
    MAILCRIB_format_element *e = nullptr;
    ASSERT_EQ(MAILCRIB_format_read(&e, "u.tpl", 5, d.data(), static_cast<int32_t>(d.size())), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->elem_type, 53);
    // One reference is the caller's and one the reader's cache. The dispose gives back the first,
    // and the end that follows gives back the second.
    EXPECT_EQ(e->ref_count, 2);
    EXPECT_EQ(MAILCRIB_format_dispose(e), 0);
    EXPECT_EQ(MAILCRIB_format_end(), 0);
    EXPECT_EQ(MAILCRIB_format_end(), 1);
}

}  // namespace
}  // namespace vorl::test
