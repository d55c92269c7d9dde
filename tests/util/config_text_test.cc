// config_text_test.cc - tailor references and the include-file line reader.
//
// Every case reads real files of a throwaway tree through the real
// file-opening and tailor layers; the tailor file is that of one throwaway
// installation per process.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "util/charset.h"
#include "support/testkit.h"
#include "vorl/os/files.h"
#include "vorl/os/tailor.h"
#include "vorl/util/config_text.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::vs;

using vorl::test::Installation;
using vorl::test::TempDir;

// Two copies make 400 characters, more than the 252 a vstring holds, while one copy plus 52 others
// fills it exactly; the capacity cases rest on both sums.
const std::string kLong(200, 'L');

// One installation per process: the tailor file is read once per process.
Installation &installation() {
    // Built on the first call and never deleted, so the tailor file outlives every fixture. The
    // fixed path must be set before anything looks up a tailor, which is why both fixtures call
    // this in SetUp.
    static Installation *inst = [] {
        auto *i = new Installation;
        i->set_tailor("DEFINED", "v");
        i->set_tailor("B", "bval");
        i->set_tailor("LONG", kLong);
        // After one expansion by the tailor file's own reader this is the
        // text of a reference; read raw it still holds one.
        i->set_tailor("HOLDSREF", "&//DEFINED/");
        i->set_tailor("HASH", "#");
        // The value begins with "<", so a line holding only "&/INC/" turns into an include line
        // once it is expanded.
        i->set_tailor("INC", "<VORL_TABLE:tailor_inc.txt");
        i->write_table("tailor_inc.txt", "from tailor include\n");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, i->tailor_file().c_str());
        return i;
    }();
    return *inst;
}

template <class S>
std::string str(const S &s) {
    // Copies by length, so the result does not depend on a terminating zero in the body.
    return std::string(s.body, static_cast<size_t>(s.length));
}

template <class S>
S make(const std::string &s);
template <>
vstring make<vstring>(const std::string &s) {
    return vs(s);
}
template <>
bigvstring make<bigvstring>(const std::string &s) {
    bigvstring b;
    biginitstring(&b, s.data(), static_cast<int32_t>(s.size()));
    return b;
}

// The overloads let the templated helper below choose the pump by string type.
void pump(const vstring *in, vstring *out) { pumpvstring(in, out); }
void pump(const bigvstring *in, bigvstring *out) { pumpbigvstring(in, out); }

template <class S>
std::string pumped(const std::string &in) {
    // Input and output are separate records here; pumping a record into itself is tried on its own
    // in ExpandsReferences.
    S a = make<S>(in), b;
    pump(&a, &b);
    return str(b);
}

// --- tailor references ------------------------------------------------------

class ConfigTextPump : public ::testing::Test {
  protected:
    void SetUp() override { installation(); }
};

// The first colon ends the name and the next slash ends the default, so "&/NOSUCH:a&b:c/." gives
// "a&b:c.". An "&" inside a name ends the attempt: in "&/A&/B/" the "&/A" stays as text and
// scanning goes on at "&/B/", giving "&/Abval". A reference without its closing slash is copied as
// it stands.
TEST_F(ConfigTextPump, ExpandsReferences) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"&/NOSUCH/x", "x"},
        {"&/NOSUCH:dflt/x", "dfltx"},
        {"&/DEFINED/x", "vx"},
        {"&/DEFINED:dflt/x", "vx"},
        {"&/defined/", "v"},  // tailor names match without regard to case
        {"a&//b", "a&/b"},
        {"&/:d/", "&/:d"},  // an empty name loses only the closing slash
        {"a&b", "a&b"},
        {"a&/open", "a&/open"},
        {"a&/NOSUCH:open", "a&/NOSUCH:open"},
        {"&/A&/B/", "&/Abval"},
        {"&&/DEFINED/", "&v"},
        {"&/NOSUCH:a&b:c/.", "a&b:c."},
        {"x&/DEFINED/&/B/y", "xvbvaly"},
        {"", ""},
        {"&", "&"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pumped<vstring>(c.in), c.out) << c.in;
        EXPECT_EQ(pumped<bigvstring>(c.in), c.out) << c.in;
        // With one record as both input and output, the pump must not overwrite characters it has
        // yet to read.
        vstring same = vs(c.in);
        pumpvstring(&same, &same);
        EXPECT_EQ(str(same), c.out) << "in place: " << c.in;
    }
}

TEST_F(ConfigTextPump, InsertedValueIsNotScannedAgain) {
    vstring value;
    ASSERT_TRUE(os_get_tailors("HOLDSREF", &value));
    // Makes sure the value still contains a reference after the lookup; without one, the
    // comparison below would hold even if the pump scanned inserted text again.
    ASSERT_NE(str(value).find("&/"), std::string::npos) << str(value);
    EXPECT_EQ(pumped<vstring>("&/HOLDSREF/"), str(value));
}

TEST_F(ConfigTextPump, CutsAtTheCapacity) {
    const std::string fill(52, 'x');
    // The output is full when "&//" arrives: no character may be taken back.
    EXPECT_EQ(pumped<vstring>("&/LONG/" + fill + "&//"), kLong + fill);
    // 200 characters come from the first reference and only 52 from the second, so a value is cut
    // in the middle rather than left out.
    EXPECT_EQ(pumped<vstring>("&/LONG/&/LONG/"), std::string(252, 'L'));
    // 1170 references of 7 characters make 8190 characters of input, which would expand to 234000;
    // the output stops at 8192.
    std::string many;
    while (many.size() + 7 <= 8192) many += "&/LONG/";
    EXPECT_EQ(pumped<bigvstring>(many), std::string(8192, 'L'));
    // Names and defaults keep 252 characters.
    EXPECT_EQ(pumped<bigvstring>("&/NOSUCH:" + std::string(300, 'd') + "/"), std::string(252, 'd'));
    // The name is cut at 252 characters, yet the colon after the dropped ones is still found, so
    // the default applies.
    EXPECT_EQ(pumped<bigvstring>("&/" + std::string(300, 'N') + ":d/"), "d");
    // The characters after the 252nd are dropped, not taken as a new name: the result is empty and
    // not "v".
    EXPECT_EQ(pumped<bigvstring>("&/" + std::string(252, 'N') + "DEFINED/"), "");
}

// --- the include-file stack -------------------------------------------------

struct Step {
    // 1 is a line of data, 2 an announced include, -1 an include that was refused or did not open,
    // and 0 the end of the reading.
    int32_t result;
    std::string text;
    // Both are taken after the call: depth is the stack's index, count the lines read so far from
    // the file then on top.
    int32_t depth, count;
    bool operator==(const Step &) const = default;
};
// gtest finds this through the argument's namespace and prints the fields when a comparison fails.
void PrintTo(const Step &s, std::ostream *os) {
    *os << "{" << s.result << ", \"" << s.text << "\", depth " << s.depth << ", count " << s.count
        << "}";
}

// Cases set only what differs, by designated initializers; these must follow the order of
// declaration, so moving a field here can stop a case from compiling.
struct StackSetup {
    int32_t trim = 0, maxind = 5, flags = 0;
    bool report = false, report_names = false;
    std::string comments = "#";
};

// Overloaded on the line type, so that one templated reading drives both the short and the long
// reader.
int32_t read_line(indirect_file_stack *fs, const charset *cc, vstring *l, int32_t *e1, int32_t *e2) {
    return read_file_stack(fs, cc, l, e1, e2);
}
int32_t read_line(indirect_file_stack *fs, const charset *cc, bigvstring *l, int32_t *e1, int32_t *e2) {
    return bigread_file_stack(fs, cc, l, e1, e2);
}

FILE *open_read(const std::string &path) {
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    vstring name = vs(path);
    EXPECT_EQ(os_open_file(&f, &name, read_only, 0, &e1, &e2), 1) << path;
    return f;
}

// A reading of one top file, closed at the end of the case.
class Reading {
  public:
    Reading(const std::string &top, const StackSetup &s) : comments_(vorl::charset_of(s.comments)) {
        fs_ = {};
        // index counts the open files, so the current one is files[index - 1] and a fresh stack
        // starts at 1 with the top file in slot 0. first_ptr stays null, which leaves the top file
        // to close_file_stack.
        fs_.files[0] = open_read(top);
        fs_.index = 1;
        // This is the name a refused include reports when its line stands in the top file,
        // whatever the file's real path.
        initstrings(&fs_.names[0], "top");
        fs_.report = s.report;
        fs_.report_names = s.report_names;
        fs_.trim = s.trim;
        fs_.maxind = s.maxind;
        fs_.flags = s.flags;
    }
    ~Reading() { close_file_stack(&fs_); }

    template <class S>
    Step next() {
        // The old text would show up in the step if the reader returned a line or a name without
        // setting it.
        S line = make<S>("stale");
        int32_t r = read_line(&fs_, &comments_, &line, &errno1, &errno2);
        int32_t depth = fs_.index;
        // The text is blanked at the end, where the line's content is not compared. The depth test
        // keeps line_count from being indexed below 0 once the stack is closed.
        return {r, r == 0 ? "" : str(line), depth, depth >= 1 ? fs_.line_count[depth - 1] : -1};
    }
    // Reads to the end of the top file.
    template <class S>
    std::vector<Step> drain() {
        std::vector<Step> steps;
        // The bound turns a reader that never returns 0 into a failed case instead of a hang. The
        // final 0 is not stored.
        for (int i = 0; i < 1000; ++i) {
            Step s = next<S>();
            if (s.result == 0) return steps;
            steps.push_back(s);
        }
        ADD_FAILURE() << "reader does not end";
        return steps;
    }

    indirect_file_stack fs_;
    charset comments_;
    // -7 shows up if the reader leaves these unset where a case expects values in them.
    int32_t errno1 = -7, errno2 = -7;
};

class ConfigTextStack : public ::testing::Test {
  protected:
    void SetUp() override { installation(); }
    TempDir dir;
};

TEST_F(ConfigTextStack, FollowsIncludesAndCountsLines) {
    installation().write_table("nest2.txt", "e\n#dropped\nf");  // no final line feed
    std::string inc1 = dir.write("inc1.txt", "c\n@VORL_TABLE:nest2.txt\nd\n");
    std::string top = dir.write("top.txt", "a\n<" + inc1 + "\n\nb\n");
    const std::vector<Step> plain = {
        {1, "a", 1, 1}, {1, "c", 2, 1}, {1, "e", 3, 1}, {1, "f", 3, 3},
        {1, "d", 2, 3}, {1, "", 1, 3},  {1, "b", 1, 4},
    };
    {
        Reading r(top, {});
        EXPECT_EQ(r.drain<vstring>(), plain);
        // The end of the top file does not pop it; only the included files leave the stack by
        // themselves.
        EXPECT_EQ(r.fs_.index, 1);
    }
    {
        Reading r(top, {});
        EXPECT_EQ(r.drain<bigvstring>(), plain);
    }
    // Announced includes: an empty line and the name as written.
    Reading r(top, {.report_names = true});
    EXPECT_EQ(r.next<vstring>(), (Step{1, "a", 1, 1}));
    // The included file is already on the stack at depth 2, but none of its lines has been read,
    // hence count 0.
    EXPECT_EQ(r.next<vstring>(), (Step{2, "", 2, 0}));
    EXPECT_EQ(str(r.fs_.names[1]), inc1);
    EXPECT_EQ(r.next<vstring>(), (Step{1, "c", 2, 1}));
    EXPECT_EQ(r.next<vstring>(), (Step{2, "", 3, 0}));
    EXPECT_EQ(str(r.fs_.names[2]), "VORL_TABLE:nest2.txt");
}

TEST_F(ConfigTextStack, AnnouncedIncludeCarriesModificationTime) {
    std::string inc = dir.write("inc.txt", "x\n");
    // The second member is the modification time; the access time differs, so a mix-up of the two
    // would be noticed.
    struct utimbuf times = {1000000000, 1234567890};
    ASSERT_EQ(utime(inc.c_str(), &times), 0);
    struct stat st;
    ASSERT_EQ(stat(inc.c_str(), &st), 0);
    Reading r(dir.write("top.txt", "<" + inc + "\n"), {.report_names = true});
    EXPECT_EQ(r.next<bigvstring>().result, 2);
    // For an announced include the two error outputs carry file facts instead: the modification
    // time and the size in blocks.
    EXPECT_EQ(r.errno1, static_cast<int32_t>(st.st_mtime));
    EXPECT_EQ(r.errno2, 1);  // 512-byte blocks, at least one
}

// A chain of files: depth k holds an include of depth k + 1, then "line k".
TEST_F(ConfigTextStack, NestingLimit) {
    std::vector<std::string> names(7);
    // Runs from the deepest file up, because each file needs the path of the next one. names[k -
    // 1] is the file of depth k, and the sixth holds no include.
    for (int k = 6; k >= 1; --k) {
        std::string next = k < 6 ? "<" + names[k] + "\n" : "";
        names[k - 1] = dir.write("f" + std::to_string(k), next + "line " + std::to_string(k) + "\n");
    }
    struct Case {
        int32_t maxind, deepest;
    } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 5}, {100, 5}};
    // Limits below 1 act as 1 and limits above 5 act as 5, so with 100 the include of the sixth
    // file is still refused.
    for (const Case &c : cases) {
        SCOPED_TRACE("maxind " + std::to_string(c.maxind));
        std::vector<Step> tail;
        // After the refusal the files unwind from the deepest to the top, each giving its second
        // line, since its first was the include.
        for (int k = c.deepest; k >= 1; --k) tail.push_back({1, "line " + std::to_string(k), k, 2});
        Reading quiet(names[0], {.maxind = c.maxind});
        EXPECT_EQ(quiet.drain<vstring>(), tail);

        Reading loud(names[0], {.maxind = c.maxind, .report = true});
        // The name of the file that holds the refused include line.
        std::string holder = c.deepest == 1 ? "top" : names[c.deepest - 1];
        // A refusal for depth names the file that holds the include, unlike an include that fails
        // to open, which gives the name it asked for.
        std::vector<Step> expect = {{-1, holder, c.deepest, 1}};
        expect.insert(expect.end(), tail.begin(), tail.end());
        EXPECT_EQ(loud.drain<bigvstring>(), expect);
    }
}

TEST_F(ConfigTextStack, IncludeThatDoesNotOpen) {
    std::string missing = dir.file("missing.txt");
    std::string top = dir.write("top.txt", "a\n<" + missing + "\nb\n");
    Reading quiet(top, {});
    EXPECT_EQ(quiet.drain<vstring>(), (std::vector<Step>{{1, "a", 1, 1}, {1, "b", 1, 3}}));

    Reading loud(top, {.report = true});
    EXPECT_EQ(loud.next<vstring>(), (Step{1, "a", 1, 1}));
    EXPECT_EQ(loud.next<vstring>(), (Step{-1, missing, 1, 2}));
    // A failed open leaves the next slot empty and the depth at 1, so reading goes on in the same
    // file.
    EXPECT_EQ(loud.fs_.files[1], nullptr);
    EXPECT_EQ(loud.next<vstring>(), (Step{1, "b", 1, 3}));
}

TEST_F(ConfigTextStack, LinesThatAreNotFollowed) {
    std::string inc = dir.write("inc.txt", "included\n");
    // An include line of 252 characters naming a file that does not exist.
    std::string missing = dir.file("missing");
    // One "<", the path and the filler make exactly 252 characters. The path must not exceed 251,
    // or the unsigned subtraction wraps.
    const std::string big_include = "<" + missing + std::string(252 - 1 - missing.size(), 'x');
    struct Case {
        std::string line;
        StackSetup setup;
        int32_t result;  // 1 returned as data, 0 dropped
        // Set for lines of 252 characters or more, which the short form would cut to 251.
        bool big_only = false;
    } cases[] = {
        {"<", {}, 1},
        {"@", {}, 1},
        {"<user@example.com>", {}, 1},
        {"@a@b", {}, 1},
        {"<user@example.com>", {.maxind = 1, .report = true}, 1},
        {"@user@example.com", {.maxind = 0}, 1},
        {"<" + inc, {.flags = FILE_STACK_NO_INCLUDES}, 1},
        {"<" + inc, {.maxind = 1}, 0},
        {"#comment", {}, 0},
        {"!comment", {.comments = "#!"}, 0},
        {"#no comment", {.comments = ""}, 1},
        {";;comment", {.flags = FILE_STACK_SEMICOLONS}, 0},
        {";;data", {}, 1},
        {";", {.flags = FILE_STACK_SEMICOLONS}, 1},
        {";;" + std::string(251, 'x'), {.flags = FILE_STACK_SEMICOLONS}, 1, true},
        {";;" + std::string(250, 'x'), {.flags = FILE_STACK_SEMICOLONS}, 0, true},
        {big_include + "x", {}, 1, true},  // longer than 252: data in the long form
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::string top = dir.write("top.txt", c.line + "\nlast\n");
        std::vector<Step> expect;
        if (c.result == 1) expect.push_back({1, c.line, 1, 1});
        // Count 2 in either case: a dropped line is counted like a returned one.
        expect.push_back({1, "last", 1, 2});
        Reading big(top, c.setup);
        EXPECT_EQ(big.drain<bigvstring>(), expect);
        if (c.big_only) continue;
        Reading small(top, c.setup);
        EXPECT_EQ(small.drain<vstring>(), expect);
    }
    // At exactly 252 characters the long form still takes it for an include.
    Reading big(dir.write("top.txt", big_include + "\nlast\n"), {.report = true});
    // The named file does not exist, so -1 proves the line was tried as an include; one more
    // character, as in the last case above, makes it data.
    EXPECT_EQ(big.next<bigvstring>().result, -1);
}

// Bit 1 strips trailing blanks and bit 2 drops empty lines, in that order: "  " survives trim 2
// but vanishes under 3. One carriage return before the line end goes first, so "a \r" trims to
// "a", while "a\r " keeps its carriage return, which was not last.
TEST_F(ConfigTextStack, TrimAndLineEnds) {
    struct Case {
        std::string text;
        int32_t trim;
        std::vector<std::string> lines;
    } cases[] = {
        {"  \n\tx \t\n\n", 0, {"  ", "\tx \t", ""}},
        {"  \n\tx \t\n\n", 1, {"", "\tx", ""}},
        {"  \n\tx \t\n\n", 2, {"  ", "\tx \t"}},
        {"  \n\tx \t\n\n", 3, {"\tx"}},
        {"a\r\nb\r\r\n\r\nc\r", 0, {"a", "b\r", "", "c"}},
        {"a \r\n", 1, {"a"}},
        {"a\r \n", 1, {"a\r"}},
        {"\r\n", 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("trim " + std::to_string(c.trim));
        Reading r(dir.write("top.txt", c.text), {.trim = c.trim});
        std::vector<std::string> got;
        for (const Step &s : r.drain<vstring>()) got.push_back(s.text);
        EXPECT_EQ(got, c.lines);
    }
}

TEST_F(ConfigTextStack, TailorReferencesFormLines) {
    // Expansion comes before a line is classified: the first becomes "# gone" and is dropped as a
    // comment, the second becomes an include and is followed, the third joins "x" and "v".
    std::string top = dir.write("top.txt", "&/HASH/ gone\n&/INC/\n&/NOSUCH:x/&/DEFINED/\n");
    Reading r(top, {});
    EXPECT_EQ(r.drain<vstring>(), (std::vector<Step>{{1, "from tailor include", 2, 1},
                                                      {1, "xv", 1, 3}}));
}

int open_descriptors() {
    // The directory entries "." and ".." and the descriptor of the listing itself are counted too,
    // so only differences between two calls mean anything.
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(ConfigTextStack, FirstPtrStreamStaysOpen) {
    std::string inc2 = dir.write("inc2.txt", "deep\nmore\n");
    std::string inc1 = dir.write("inc1.txt", "<" + inc2 + "\n");
    std::string top = dir.write("top.txt", "<" + inc1 + "\nafter\n");
    const int before = open_descriptors();
    FILE *given = open_read(top);
    indirect_file_stack fs{};
    // The stack reads the top file through the caller's variable, and files[0] stays null.
    fs.first_ptr = &given;
    fs.index = 1;
    fs.maxind = 5;
    vstring line;
    int32_t e1, e2;
    ASSERT_EQ(read_file_stack(&fs, nullptr, &line, &e1, &e2), 1);
    EXPECT_EQ(str(line), "deep");
    ASSERT_EQ(fs.index, 3);
    // The given stream and the two includes make three; closing the stack takes away only the
    // includes.
    EXPECT_EQ(open_descriptors(), before + 3);
    close_file_stack(&fs);
    EXPECT_EQ(fs.index, 0);
    EXPECT_EQ(open_descriptors(), before + 1);
    close_file_stack(&fs);  // a second close finds nothing to close
    // The next line read is "after", so the stack has consumed the given stream no further than
    // its include line.
    ASSERT_TRUE(readvstring(given, &line, 0));  // the given stream still reads
    EXPECT_EQ(str(line), "after");
    os_close_file(given);

    // Without first_ptr every file goes.
    Reading r(top, {});
    EXPECT_EQ(r.next<vstring>().depth, 3);
    close_file_stack(&r.fs_);
    // All three files are closed here; the destructor then closes an already empty stack, which
    // does nothing.
    EXPECT_EQ(open_descriptors(), before);
}

// A physical line longer than the buffer is cut; its tail never becomes a
// line of its own.
template <class S>
void check_overlong_lines(const TempDir &dir, int32_t buffer) {
    std::string inc = dir.write("inc.txt", "included\n");
    const std::string head(static_cast<size_t>(buffer), 'x');
    // The tails would act as an include, a comment or a setting if read as lines of their own. The
    // last one is longer than a whole buffer, so skipping has to continue past a second bufferful.
    const std::string physicals[] = {
        head.substr(1), head, head + "y", head + "<" + inc, head + "#comment",
        head + ";;comment", head + "NAME=value", head + head + "<" + inc,
    };
    for (const std::string &physical : physicals) {
        // The min matters for the first entry, one shorter than head: substr throws when its start
        // lies beyond the end.
        SCOPED_TRACE("length " + std::to_string(physical.size()) + " tail " +
                     physical.substr(std::min(physical.size(), head.size()), 20));
        Reading r(dir.write("top.txt", physical + "\nnext\n"), {.flags = FILE_STACK_SEMICOLONS});
        EXPECT_EQ(r.drain<S>(),
                  (std::vector<Step>{{1, physical.substr(0, buffer), 1, 1}, {1, "next", 1, 2}}));
    }
    // The line fills the buffer and the file ends without a line feed.
    Reading r(dir.write("top.txt", std::string(buffer + 5, 'z')), {});
    EXPECT_EQ(r.drain<S>(), (std::vector<Step>{{1, std::string(buffer, 'z'), 1, 1}}));
}

TEST_F(ConfigTextStack, OverlongPhysicalLinesAreCut) {
    // Each limit is one below the string's capacity, 252 and 8192.
    check_overlong_lines<vstring>(dir, 251);
    check_overlong_lines<bigvstring>(dir, 8191);
}

TEST_F(ConfigTextStack, RecordOutOfRangeReadsAsEnded) {
    // Below the first level and above the fifth, with no files set: the reader must return 0
    // without using index to reach a slot, and closing must bring index back to 0.
    for (int32_t index : {0, -3, 6}) {
        indirect_file_stack fs{};
        fs.index = index;
        vstring line;
        EXPECT_EQ(read_file_stack(&fs, nullptr, &line, nullptr, nullptr), 0) << index;
        close_file_stack(&fs);
        EXPECT_EQ(fs.index, 0);
    }
}

}  // namespace
