// url_file_test.cc - file URLs through the URL contexts on site-a: every
// slash form and the quotes, plain file names, the lock companion file,
// the open flags (includes, comments, reports, open modes), missing and
// unopenable files, the free lists kept per type, running out of contexts
// at MAX_URLS and at 2048, and shut-down with contexts open and free.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/url_internal.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/list_lock.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

using Lines = std::vector<std::pair<int32_t, std::string>>;

// Gives each test a fresh site-a installation with the URL contexts set up by start(). SetUp only
// lays the files out. A test calls start() itself, so it can pass option lines first, and TearDown
// shuts down only what start() brought up.
class UrlFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // This variable would name a configuration image ahead of the tailor file, so a value
        // inherited from the caller's environment must not reach start-up.
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a();
        // The lock tests reach the list directory both by its path and through this logical name,
        // so both must lead to the same files.
        inst_.set_tailor("VORL_POSTDESK_MAIL_DIR", dir("lists") + "/");
        dispose_options(&os_tailor_options);  // read the tailor file again
        // The record is global to the process. Without this reset, a maximum_options switch set by
        // one test would still be on in the next.
        mm_environment = mm_environment_record{};
    }
    void TearDown() override {
        if (started_) mm_end(TRUE);
    }
    // Start-up, with option lines that win over site-a's (a switch of this
    // process: such a start reads the text files).
    void start(const std::string &options = "") {
        // The switch and the table must be in place before mm_init, which reads the options. A
        // failing ASSERT returns from start() alone: the test body goes on, but started_ stays
        // false and TearDown does not call mm_end.
        if (!options.empty()) {
            inst_.write_table("maximum.dat", options);
            mm_environment.maximum_options = TRUE;
            ASSERT_EQ(mm_init(), RP_OK) << str(mm_global_reply.rp_line);
        } else {
            ASSERT_TRUE(vorl::test::start_configuration());
        }
        started_ = true;
    }
    std::string dir(const std::string &name) const {
        const std::string d = inst_.root() + "/" + name;
        mkdir(d.c_str(), 0700);
        return d;
    }
    // Names are relative to the data directory beside the tables, so "../lists/staff.dis" lands in
    // the list directory that SetUp created. Returns the path of the file written.
    std::string write(const std::string &name, const std::string &text) const {
        return inst_.write_table("../data/" + name, text);
    }
    // Passes the result of mmc_open_url through. The tests here see 1 for an open file, 0 for a
    // missing one, -1 for an unopenable file or an unrecognized URL, -3 when no context is free
    // and -4 for a locked file.
    static int32_t open(const std::string &url, int32_t flags, int32_t *uind) {
        vstring u = vs(url);
        return mmc_open_url(nullptr, uind, &u, flags);
    }
    // Every read up to the end (or a failure), with its result.
    static Lines lines(int32_t uind) {
        Lines out;
        bigvstring line;
        // The bound of 100 entries keeps a reader that never reports the end from hanging the
        // test.
        for (int32_t r; out.size() < 100 && (r = mmc_read_url(uind, &line)) != 0;) {
            out.emplace_back(r, str(line));
            // A negative result with text is a report about one include file, and reading goes on
            // after it. A negative result without text would repeat on each call, so it ends the
            // loop.
            if (r < 0 && out.back().second.empty()) break;
        }
        return out;
    }
    // The lines of a URL opened, read to the end and closed.
    static Lines read_all(const std::string &url, int32_t flags) {
        int32_t uind = 0;
        const int32_t r = open(url, flags, &uind);
        // A failed open becomes one entry holding its result, so it cannot be mistaken for an
        // empty file: a missing file gives {0, "open"}, an empty one gives no entries.
        if (r != 1) return {{r, "open"}};
        Lines out = lines(uind);
        mmc_close_url(uind, mm_url_same);
        return out;
    }
    static std::vector<int32_t> free_list(int32_t type) { return vorl::test::url_free_list(type); }

    Installation inst_;
    // True from a successful start() until shut-down. A test that calls mm_end itself must clear
    // it, or TearDown would end the configuration a second time.
    bool started_ = false;
};

// ---- naming the file ----

TEST_F(UrlFile, EverySlashFormAndTheQuotesNameTheSameFile) {
    start();
    const std::string p = write("f", "the file\n");
    ASSERT_EQ(p[0], '/');
    const std::string tail = p.substr(1);  // the path without its first slash
    const std::vector<std::string> urls = {
        "file:" + p,                  "\"file:" + p + "\"",        "file://" + p,
        "file:///" + p,               "file://localhost" + p,      "FILE://LocalHost" + p,
        "file:/" + p,                 "file://" + tail,            "File:" + p};
    for (const std::string &url : urls)
        EXPECT_EQ(read_all(url, 0), (Lines{{1, "the file"}})) << url;
}

TEST_F(UrlFile, ABareNameIsRelativeAndOtherSchemesNeedFlagOne) {
    start();
    write("x", "relative\n");
    write("abc/x", "through the logical name abc\n");
    // Relative names resolve against the working directory, so the process has to stand in the
    // data directory before "x" and "abc/x" can be found.
    ASSERT_EQ(chdir((inst_.root() + "/data").c_str()), 0);
    EXPECT_EQ(read_all("file:x", 0), (Lines{{1, "relative"}}));
    EXPECT_EQ(read_all("x", MM_URL_PLAIN_FILE_NAMES), (Lines{{1, "relative"}}));

    // Starts at a value no open would give, so the check below proves that a refused URL sets the
    // index to 0 and does not merely leave it alone.
    int32_t uind = 99;
    EXPECT_EQ(open("abc://x", 0, &uind), -1);
    EXPECT_EQ(uind, 0);
    EXPECT_EQ(open("x", 0, &uind), -1);
    EXPECT_EQ(open("\"\"", MM_URL_PLAIN_FILE_NAMES, &uind), 0);  // two quotes are kept: no such file
    // "abc:" is an undefined logical prefix: the file layer reads abc/x.
    EXPECT_EQ(read_all("abc://x", MM_URL_PLAIN_FILE_NAMES), (Lines{{1, "through the logical name abc"}}));
}

TEST_F(UrlFile, AMissingFileGivesZeroAndAnUnopenableOneMinusOne) {
    start();
    const std::string p = write("plain", "x\n");
    int32_t uind = 0;
    // The index is set although nothing was opened: it tells which context was tried, and the next
    // checks use it to show that the context was released.
    EXPECT_EQ(open("file:" + p + ".missing", 0, &uind), 0);
    EXPECT_EQ(mm_url_contexts[uind].url_inuse, FALSE);
    EXPECT_EQ(free_list(mm_url_file), std::vector<int32_t>{uind});  // released, kept its type
    const std::string loop = inst_.root() + "/data/loop";
    // The name exists but resolving it fails with an error other than "not found", which separates
    // -1 from the 0 of a missing file. Unlike a file without read permission, this also fails for
    // a privileged user.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    EXPECT_EQ(open("file:" + loop, 0, &uind), -1);  // a link to itself
    EXPECT_NE(mm_url_contexts[uind].errno1, 0);
    EXPECT_EQ(mm_url_contexts[uind].url_inuse, FALSE);
    // On a context that is not open the call must return before it touches the line, so a null
    // pointer is acceptable here.
    EXPECT_EQ(mmc_read_url(uind, nullptr), -1);
    bigvstring line;
    EXPECT_EQ(mmc_read_url(uind, &line), -1);  // not open
    // Contexts are numbered from 1 to MM_URL_CONTEXTS. These two calls try the numbers just
    // outside each end of that range.
    EXPECT_EQ(mmc_read_url(0, &line), -1);
    EXPECT_EQ(mmc_read_url(MM_URL_CONTEXTS + 1, &line), -1);
}

// ---- the lock companion ----

TEST_F(UrlFile, ALockMadeByTheListLockOrAPaddedLockFileRefusesTheOpen) {
    start();
    const std::string list = write("../lists/staff.dis", "member@site-a.example\n");
    const vstring name = vs("staff");
    ASSERT_TRUE(os_lock_list(&name, TRUE, nullptr));
    ASSERT_EQ(access((list + "-LOCKED").c_str(), F_OK), 0) << "the list lock names its file so";
    int32_t uind = 0;
    EXPECT_EQ(open("file:" + list, MM_URL_REFUSE_LOCKED, &uind), -4);
    // The same file named through the logical prefix: the lock file must be looked for beside the
    // translated name, not beside the name as given.
    EXPECT_EQ(open("file:VORL_POSTDESK_MAIL_DIR:staff.dis", MM_URL_REFUSE_LOCKED | MM_URL_PLAIN_FILE_NAMES, &uind),
              -4);
    // Without the flag a lock is ignored and the list can be read while it is locked.
    EXPECT_EQ(read_all("file:" + list, 0), (Lines{{1, "member@site-a.example"}}));
    ASSERT_EQ(os_unlock_list(&name, TRUE), 0);
    EXPECT_EQ(read_all("file:" + list, MM_URL_REFUSE_LOCKED), (Lines{{1, "member@site-a.example"}}));

    // The 40-character field written out: "-LOCKED" and 33 blanks.
    const std::string other = write("other", "y\n");
    int status = 0;
    // The single quotes keep the trailing blanks as part of the file name; the shell would drop
    // them otherwise.
    vorl::test::run_command("touch '" + other + "-LOCKED" + std::string(33, ' ') + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(open("file:" + other, MM_URL_REFUSE_LOCKED, &uind), -4);
    EXPECT_EQ(open("file:" + other, 0, &uind), 1);
}

// ---- the open flags ----

TEST_F(UrlFile, CommentLinesFollowTheConfiguredCharactersOrNone) {
    start();  // site-a: COMMENT_CHARS "!", "#" and ";"
    const std::string p = write("c", "a\n! bang\n# hash\n;semi\n;;double\n  b  \n\n");
    const std::string url = "file:" + p;
    // Comment lines vanish, but an empty line is data and is returned as an empty text. Blanks at
    // the end of a line are cut while those at its start stay: "  b  " gives "  b".
    EXPECT_EQ(read_all(url, 0), (Lines{{1, "a"}, {1, "  b"}, {1, ""}}));
    EXPECT_EQ(read_all(url, MM_URL_NO_COMMENTS),
              (Lines{{1, "a"}, {1, "! bang"}, {1, "# hash"}, {1, ";semi"}, {1, ";;double"}, {1, "  b"}, {1, ""}}));
    // Together the two flags replace the configured characters by one rule: a line starting with
    // two semicolons is dropped, while ";semi" with a single one is data.
    EXPECT_EQ(read_all(url, MM_URL_NO_COMMENTS | MM_URL_SEMICOLON_COMMENTS),
              (Lines{{1, "a"}, {1, "! bang"}, {1, "# hash"}, {1, ";semi"}, {1, "  b"}, {1, ""}}));
}

TEST_F(UrlFile, IncludeLinesAreFollowedReportedOrTakenAsData) {
    start();
    const std::string inc = write("inc", "included\n");
    const std::string missing = inst_.root() + "/data/nowhere";
    const std::string p = write("top", "first\n<" + inc + "\n<" + missing + "\nlast\n");
    const std::string url = "file:" + p;
    struct Case {
        int32_t flags;
        Lines expected;
    };
    // An include that cannot be opened is passed over silently unless MM_URL_REPORT_FAILED asks
    // for a -1 entry with its name; one that opens gives a 2 with empty text under
    // MM_URL_REPORT_OPENED. Reading of the outer file continues in both cases. With
    // MM_URL_NO_INCLUDES no include is tried, so the report flags have nothing to report.
    const Case cases[] = {
        {0, {{1, "first"}, {1, "included"}, {1, "last"}}},
        {MM_URL_NO_INCLUDES, {{1, "first"}, {1, "<" + inc}, {1, "<" + missing}, {1, "last"}}},
        {MM_URL_REPORT_OPENED, {{1, "first"}, {2, ""}, {1, "included"}, {1, "last"}}},
        {MM_URL_REPORT_FAILED, {{1, "first"}, {1, "included"}, {-1, missing}, {1, "last"}}},
        {MM_URL_NO_INCLUDES | MM_URL_REPORT_FAILED | MM_URL_REPORT_OPENED,
         {{1, "first"}, {1, "<" + inc}, {1, "<" + missing}, {1, "last"}}},
    };
    for (const Case &c : cases) EXPECT_EQ(read_all(url, c.flags), c.expected) << "flags 0x" << std::hex << c.flags;
}

// Configuration mode skips the environment's translation of a name once the
// process has set up its privileges; the default mode follows it.
TEST_F(UrlFile, ConfigurationModeForTheFileAndForItsIncludes) {
    start();
    const std::string real = write("real", "from the environment\n");
    const std::string top = write("top", "<VORL_URL_TEST_INCLUDE\n");
    ASSERT_EQ(setenv("VORL_URL_TEST_INCLUDE", real.c_str(), 1), 0);
    ASSERT_EQ(setenv("VORL_URL_TEST_FILE", real.c_str(), 1), 0);
    os_environment.privileges_initialized = 1;
    ASSERT_EQ(chdir((inst_.root() + "/data").c_str()), 0);  // no such names here

    EXPECT_EQ(read_all("file:" + top, 0), (Lines{{1, "from the environment"}}));
    // The outer file is named by its path and still opens; just the include name goes
    // untranslated, so the single entry is the report of that failure.
    EXPECT_EQ(read_all("file:" + top, MM_URL_CONFIG_INCLUDES | MM_URL_REPORT_FAILED),
              (Lines{{-1, "VORL_URL_TEST_INCLUDE"}}));
    EXPECT_EQ(read_all("VORL_URL_TEST_FILE", MM_URL_PLAIN_FILE_NAMES), (Lines{{1, "from the environment"}}));
    // Left untranslated, the name is an ordinary relative file that does not exist, hence 0 and
    // not -1.
    EXPECT_EQ(read_all("VORL_URL_TEST_FILE", MM_URL_PLAIN_FILE_NAMES | MM_URL_CONFIG_MODE), (Lines{{0, "open"}}));
}

TEST_F(UrlFile, TheFlagsAreKeptInTheContext) {
    start();
    const std::string p = write("f", "x\n");
    int32_t uind = 0;
    ASSERT_EQ(open("file:" + p, 0x8000 | MM_URL_NO_COMMENTS, &uind), 1);
    EXPECT_EQ(mm_url_contexts[uind].url_flags, 0x8000 | MM_URL_NO_COMMENTS);
    EXPECT_EQ(mm_url_contexts[uind].url_type, mm_url_file);
    EXPECT_EQ(mm_url_contexts[uind].url_inuse, TRUE);
    mmc_close_url(uind, mm_url_same);
}

// ---- the free lists ----

TEST_F(UrlFile, AReleasedContextGoesToTheListOfItsTypeAndIsReusedFirstForIt) {
    start();  // site-a: MAX_URLS=8, all on the none list
    const std::string p = write("f", "x\n");
    int32_t a = 0, b = 0;
    ASSERT_EQ(open("file:" + p, 0, &a), 1);
    ASSERT_EQ(open("file:" + p, 0, &b), 1);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(1, 2));
    // Context 2 is released before context 1, yet the list reads 1, 2: the context released last
    // stands at the head and is handed out first.
    mmc_close_url(b, mm_url_same);
    mmc_close_url(a, mm_url_same);
    EXPECT_EQ(free_list(mm_url_file), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(free_list(mm_url_none), (std::vector<int32_t>{3, 4, 5, 6, 7, 8}));

    // A file context comes from the file list; another type from the none
    // list first; when that is empty, from the first non-empty list.
    EXPECT_EQ(mmc_find_url(nullptr, mm_url_file), 1);
    EXPECT_EQ(mmc_find_url(nullptr, mm_url_ldap), 3);
    // The first ldap request took 3, so these five empty the none list. Context 2 on the file list
    // is then the last one free, and after it a request gets 0, which is no context number.
    for (int32_t j : {4, 5, 6, 7, 8}) EXPECT_EQ(mmc_find_url(nullptr, mm_url_ldap), j);
    EXPECT_EQ(mmc_find_url(nullptr, mm_url_ldap), 2);  // none list empty: the file list
    EXPECT_EQ(mmc_find_url(nullptr, mm_url_file), 0);

    // Closing keeps the context taken under a new type or frees it onto
    // the list of its new type; closing a free context changes nothing.
    mmc_close_url(1, mm_url_file);
    EXPECT_EQ(mm_url_contexts[1].url_inuse, TRUE);
    mmc_close_url(1, mm_url_none);
    EXPECT_EQ(free_list(mm_url_none), std::vector<int32_t>{1});
    // Pushing a context that is already free would link it into its list twice and make the chain
    // run in a circle, so both calls must leave the list as it is.
    mmc_close_url(1, mm_url_none);
    mmc_close_url(1, mm_url_same);
    EXPECT_EQ(free_list(mm_url_none), std::vector<int32_t>{1});
    EXPECT_EQ(free_list(mm_url_file), std::vector<int32_t>{});
}

// One MAX_URLS setting, as the text for the option line, with the number of files that can then be
// open at once. A setting of 5000 still gives 2048, the size of the context table.
struct ContextLimitCase {
    const char *max_urls;
    int32_t available;
};

class UrlFileLimit : public UrlFile, public ::testing::WithParamInterface<ContextLimitCase> {};

TEST_P(UrlFileLimit, AnOpenPastTheLastContextGivesMinusThree) {
    start(std::string("MAX_URLS=") + GetParam().max_urls + "\n");
    const std::string p = write("f", "x\n");
    std::set<int32_t> taken;
    // Each open context holds a stream of its own, so the cases with 2048 contexts need a process
    // limit that allows that many descriptors and the few already in use.
    for (int32_t i = 0; i < GetParam().available; ++i) {
        int32_t uind = 0;
        ASSERT_EQ(open("file:" + p, 0, &uind), 1) << i;
        taken.insert(uind);
    }
    // As many different numbers as opens means that no context was handed out twice; the highest
    // number must then be the limit itself.
    EXPECT_EQ(taken.size(), size_t(GetParam().available));
    EXPECT_EQ(*taken.rbegin(), GetParam().available);
    int32_t uind = 0;
    EXPECT_EQ(open("file:" + p, 0, &uind), -3);
    // The released context is the only free one, so the next open must succeed and get exactly
    // this number back.
    mmc_close_url(GetParam().available, mm_url_same);
    EXPECT_EQ(open("file:" + p, 0, &uind), 1);
    EXPECT_EQ(uind, GetParam().available);
}

INSTANTIATE_TEST_SUITE_P(UrlFile, UrlFileLimit,
                         ::testing::Values(ContextLimitCase{"8", 8}, ContextLimitCase{"2048", 2048},
                                           ContextLimitCase{"5000", 2048}),
                         [](const auto &info) { return std::string("MaxUrls") + info.param.max_urls; });

// ---- debug lines ----

FILE *debug_stream = nullptr;
// The output hook is a plain function without arguments, so the stream it returns has to be kept
// at file scope.
FILE *debug_output() { return debug_stream; }

// Runs body with the debug output going to a temporary file; what was written.
template <class F>
std::string debug_written(F body) {
    // The stream is set before the hook is installed, and the hook is removed before the stream is
    // closed, so no debug line can go to a stream that is not open. A fatal assertion in body
    // leaves only the lambda, and this clean-up still runs.
    debug_stream = tmpfile();
    os_environment.output_proc = debug_output;
    body();
    os_environment.output_proc = nullptr;
    std::string text;
    // Switching one stream from writing to reading needs a repositioning call in between; it also
    // flushes what was written and goes back to the start.
    rewind(debug_stream);
    for (int ch; (ch = fgetc(debug_stream)) != EOF;) text += static_cast<char>(ch);
    fclose(debug_stream);
    return text;
}

TEST_F(UrlFile, AnOpenTellsItsStepsAboveDebugLevelOneAndOnlyThen) {
    start();
    const std::string p = write("f", "x\n");
    int32_t uind = 0;
    EXPECT_EQ(debug_written([&] {
                  ASSERT_EQ(open("file:" + p, 0, &uind), 1);
                  mmc_close_url(uind, mm_url_same);
              }),
              "");
    // The level is global, so it is put back to 0 after the traced opens. They cover one success,
    // one missing file and one unknown scheme.
    vorl::config::url_debug_level = 2;
    const std::string text = debug_written([&] {
        ASSERT_EQ(open("\"file://" + p + "\"", 0x40, &uind), 1);
        mmc_close_url(uind, mm_url_same);
        EXPECT_EQ(open("file:" + p + ".none", 0, &uind), 0);
        EXPECT_EQ(open("gopher:x", 0, &uind), -1);
    });
    vorl::config::url_debug_level = 0;
    // Each line is searched for on its own, so neither the order of the lines nor further lines
    // between them are checked.
    for (const std::string &line :
         {"mmc_open_url called to open \"file://" + p + "\", flags = 0x40\n",
          "  URL with quotes stripped: file://" + p + "\n", std::string("Determined to be a file URL.\n"),
          "  File name: " + p + "\n", "  Opening file " + p + "\n", std::string("  File URL successfully opened.\n"),
          std::string("  File URL not found.\n"), std::string("  Unrecognized URL type in: gopher:x\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
}

// ---- shut-down ----

TEST_F(UrlFile, ShutDownClosesTheOpenContextsAndPushesNoneTwice) {
    start();
    const std::string p = write("f", "x\n");
    int32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(open("file:" + p, 0, &a), 1);
    ASSERT_EQ(open("file:" + p, 0, &b), 1);
    ASSERT_EQ(open("file:" + p, 0, &c), 1);
    // Leaves a free context between two open ones, so shut-down meets both kinds: it must release
    // 1 and 3 without pushing 2 onto a list again.
    mmc_close_url(b, mm_url_same);
    // The descriptors of the two files still open name the file until
    // shut-down closes them.
    struct stat file {};
    ASSERT_EQ(stat(p.c_str(), &file), 0);
    // Device and inode are compared because a closed descriptor number can be given to another
    // file. A descriptor that is closed, or open on something else, does not count as naming the
    // file.
    const auto names_file = [&](int fd) {
        struct stat open_file {};
        return fstat(fd, &open_file) == 0 && open_file.st_dev == file.st_dev && open_file.st_ino == file.st_ino;
    };
    // The numbers have to be taken now: after mm_end the streams are closed and may no longer be
    // passed to fileno.
    const int fd_a = fileno(mm_url_contexts[a].un.file_stack.files[0]);
    const int fd_c = fileno(mm_url_contexts[c].un.file_stack.files[0]);
    ASSERT_TRUE(names_file(fd_a) && names_file(fd_c));
    mm_end(TRUE);
    started_ = false;
    EXPECT_FALSE(names_file(fd_a)) << "the first open file is closed";
    EXPECT_FALSE(names_file(fd_c)) << "the third open file is closed";
    // Counts how often each context appears over all the lists. A context pushed twice would show
    // 2 and one lost at shut-down 0, since reading a missing key of the map yields 0.
    std::map<int32_t, int> seen;
    for (int32_t type = 0; type < MM_URL_LISTS; ++type)
        for (int32_t j : free_list(type)) ++seen[j];
    for (int32_t j = 1; j <= 8; ++j) {
        EXPECT_EQ(seen[j], 1) << "context " << j;
        EXPECT_EQ(mm_url_contexts[j].url_inuse, FALSE) << j;
    }
}

}  // namespace
