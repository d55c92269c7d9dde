// sender_rewrite_test.cc - rewriting the addresses of header lines for a
// destination on site-a: the line's forms and the overflow callback, the
// reverse translations and their settings, the mapping flags (seen through
// site-a's echoing REVERSE entries on echo.test), the result flags, the
// database entries written (read back from the files with the key-file
// checker in tools/), display names and comments.
//
// Every case names the line, the settings and the line expected, the parts
// the callback was handed and the debug lines that must appear.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "address/rewrite_kit.h"
#include "support/keyed_entries.h"
#include "support/testkit.h"
#include "vorl/address/route.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/unixdb/database.h"

namespace {

using vorl::test::big;
using vorl::test::Installation;
using vorl::test::str;
using rewrite_kit::collect;
using rewrite_kit::joined;
using rewrite_kit::limits;
using rewrite_kit::rev;
using rewrite_kit::Settings;
using rewrite_kit::treat;

// The debug hook takes no argument, so it cannot reach the fixture; the stream it returns
// therefore lives at namespace scope. SetUp opens it, and TearDown closes it and sets it back to
// null.
FILE *debug_stream = nullptr;
FILE *debug_output() { return debug_stream; }

// What one rewrite leaves behind: line is what remains after the callback took its share, parts
// are the batches handed over, in order, and debug is the text written during that one call.
struct Result {
    std::string line;
    std::vector<std::string> parts;
    std::string debug;
};

// Starts an installation for each test and sends the library's debug output to a file there, so
// that a test can check the path taken as well as the resulting line. gtest builds a new fixture
// object per test, but the cases inside one test share the installation and see each other's
// database writes.
class SenderRewrite : public ::testing::Test {
  public:
    void SetUp() override {
        // Cleared before the installation starts, so that a value inherited from the caller's
        // environment is no longer set when the configuration comes up.
        unsetenv("VORL_CONFIG_DATA");
        ASSERT_TRUE(inst_.start_site_a());
        debug_path_ = inst_.log() + "/debug.txt";
        debug_stream = fopen(debug_path_.c_str(), "w");
        ASSERT_NE(debug_stream, nullptr);
        // Unbuffered, because run() reads the file back by its path while the stream is still
        // open. With a buffer the last lines could be missing there, or turn up in the next run's
        // text.
        setvbuf(debug_stream, nullptr, _IONBF, 0);
        os_environment.output_proc = debug_output;
    }
    void TearDown() override {
        // The hook is taken out before the stream is closed, so later debug output cannot reach a
        // closed FILE.
        os_environment.output_proc = nullptr;
        if (debug_stream != nullptr) fclose(debug_stream);
        debug_stream = nullptr;
    }

    // Rewrites one line with the given settings and returns only the debug text of this call,
    // since the file is emptied first. A failed truncation is reported but does not stop the run.
    Result run(const Settings &s, const std::string &text) {
        if (ftruncate(fileno(debug_stream), 0) != 0) ADD_FAILURE() << "debug file";
        // Truncating does not move the file position. Without the rewind the next write would land
        // at the old offset and leave a gap of zero bytes at the start of the file.
        rewind(debug_stream);
        mm_environment.debug = 3;
        Result r;
        r.line = rewrite_kit::rewrite(s, text, &r.parts, 3);
        r.debug = vorl::test::read_file(debug_path_);
        return r;
    }

    // The path has no extension: a database is a set of files, and callers add .pbl, .idx or .lck
    // for the one they need.
    std::string base(const char *name) const { return inst_.table() + "/" + name; }

    // The entries of a database as the key-file checker reads its files
    // (support/keyed_entries.h), which also verifies both files.
    std::map<std::string, std::string> entries(const char *name) {
        // The checker reports trouble through this string. The expectation is not fatal, so the
        // map is returned even then and the caller's own checks still run.
        std::string failure;
        auto m = vorl::test::database_entries(base(name), &failure);
        EXPECT_EQ(failure, "");
        return m;
    }

    Installation inst_;
    std::string debug_path_;
};

// One row of a test table. parts is compared as a whole, so a row that leaves it out states that
// the callback was handed nothing; a row that leaves out debug makes no claim about the debug
// text.
struct Case {
    Case(const char *n, std::string l, Settings s, std::string e, std::vector<std::string> p = {},
         std::vector<std::string> d = {})
        : name(n), line(std::move(l)), settings(s), expected(std::move(e)), parts(std::move(p)), debug(std::move(d)) {}
    const char *name;
    std::string line;
    Settings settings;
    std::string expected;
    std::vector<std::string> parts;
    std::vector<std::string> debug;  // lines that must appear
};

// Runs the rows in the order given against one fixture, which matters where a row depends on an
// entry stored by an earlier one. The trace carries the row's name, so a failure points to its row
// and not just to this loop.
void check(SenderRewrite *t, const std::vector<Case> &cases, Result (SenderRewrite::*run)(const Settings &,
                                                                                        const std::string &)) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = (t->*run)(c.settings, c.line);
        EXPECT_EQ(r.line, c.expected);
        EXPECT_EQ(r.parts, c.parts);
        // A plain substring search, so a row may give only the stable start of a line, for example
        // up to the \"(\" in front of a date that changes with each run.
        for (const std::string &d : c.debug) EXPECT_NE(r.debug.find(d), std::string::npos) << d << "\n" << r.debug;
    }
}

// Works on a copy, so an expression such as with_context(rev(1 | 4)) leaves no trace in other
// rows.
Settings with_context(Settings s) {
    s.context = true;
    return s;
}

// Settings for an identifier line. The limit counts identifiers just as it counts addresses; it
// also decides what happens to a line that does not parse, which is deleted with a limit of 1 and
// left unchanged with 2.
Settings ids(int32_t max_addresses = 1000) {
    Settings s;
    s.ids = true;
    s.max_addresses = max_addresses;
    return s;
}

}  // namespace

// The line's forms: lists, groups, the limits and the callback, identifier
// lines and lines that do not parse.
TEST_F(SenderRewrite, LineFormsAndOverflow) {
    // The same limit of two addresses as in the second row, but with nobody to take the overflow:
    // all three addresses must then stay in the line.
    Settings no_callback = limits(2, 1000000);
    no_callback.callback = false;
    Settings def;
    def.default_form = true;
    check(this,
          {
              {"two addresses", "a@x.test, b@y.test", {}, "a@x.test, b@y.test", {}, {"Parse successful."}},
              {"three with at most two", "a@x.test, b@y.test, c@z.test", limits(2, 1000000), "c@z.test",
               {"a@x.test, b@y.test"}},
              {"seven with at most three", "a@x.test, b@x.test, c@x.test, d@x.test, e@x.test, f@x.test, g@x.test",
               limits(3, 1000000), "g@x.test", {"a@x.test, b@x.test, c@x.test", "d@x.test, e@x.test, f@x.test"}},
              // "g: a@x.test" is 11 characters: 11 + 252 must stay below the limit.
              {"group past the characters", "g: a@x.test, b@x.test;", limits(1000, 263), "g: b@x.test ;",
               {"g: a@x.test ;"}},
              {"group within the characters", "g: a@x.test, b@x.test;", limits(1000, 264),
               "g: a@x.test, b@x.test ;"},
              {"group past the addresses", "g: a@x.test, b@x.test, c@x.test;", limits(2, 1000000), "g: c@x.test ;",
               {"g: a@x.test, b@x.test ;"}},
              {"a group after an address", "a@x.test, g: b@x.test;", limits(1, 1000000), "g: b@x.test ;",
               {"a@x.test"}},
              {"group and a mailbox", "The Team: a@x.test;, c@y.test", {}, "The Team: a@x.test ;, c@y.test"},
              {"empty group", "undisclosed-recipients: ;", {}, "undisclosed-recipients: ;"},
              {"a group without a name keeps its quotes", "\"\": a@x.test;", {}, "\"\": a@x.test ;"},
              {"empty groups between mailboxes", "a@x.test, g: ;, h: ;, b@y.test", {},
               "a@x.test, g: ;, h: ;, b@y.test"},
              {"group of dropped members", "g: gone@rev-db.test;, b@y.test", rev(2 | 4), "g: ;, b@y.test"},
              {"no callback: the line grows", "a@x.test, b@y.test, c@z.test", no_callback,
               "a@x.test, b@y.test, c@z.test"},
              {"default context form", "a@x.test, b@y.test", def, "a@x.test, b@y.test"},
              {"bogus message id deleted", "<<<", ids(1), "", {},
               {"Parse unsuccessful -- bogus message id line deleted."}},
              {"bogus line unchanged with more ids", "<<<", ids(2), "<<<", {},
               {"Parse unsuccessful -- line unchanged."}},
              {"unparsable address line unchanged", "<<<", {}, "<<<", {}, {"Parse unsuccessful -- line unchanged."}},
              {"identifiers", "<a1@x.test> <b2@y.test>", ids(), "<a1@x.test> <b2@y.test>", {},
               {"Repaired result: a1@x.test", "mmc_sender_rewrite: Returning."}},
              {"identifiers through the callback", "<a1@x.test> <b2@y.test> <c3@z.test>", ids(2), "<c3@z.test>",
               {"<a1@x.test> <b2@y.test>"}},
              {"identifiers in a group", "g: <a1@x.test>, <b2@y.test>;", ids(), "<a1@x.test> <b2@y.test>"},
          },
          &SenderRewrite::run);
}

// Comments and display names, each treatment.
TEST_F(SenderRewrite, CommentsAndDisplayNames) {
    // The same comment \"(note)\" is mapped once backward and once forward. Only the backward run
    // may change it, which shows that the direction reaches the mapping.
    Settings backward = treat(comapping, atfront);
    backward.backward = true;
    // The counterpart for display names: the entry for pflags.test writes the direction it saw
    // into the name, so P becomes \"P forward\" or \"P backward\".
    Settings pback = treat(atend, pemapping);
    pback.backward = true;
    Settings idc = ids();
    idc.comments = comapping;
    // Comments come first, then names. Quotes are written only where the name needs them: \"P.
    // Q.\" gets them for its dots, while strip turns \"Joe Q. Public\" into Joe Q Public, which
    // needs none. omit drops name and brackets alike; returnpathomit drops the name but keeps the
    // brackets, and even puts them around a bare address.
    check(this,
          {
              {"comment kept", "a@x.test (Mr A)", treat(atend, atfront), "a@x.test (Mr A)"},
              {"comment removed", "a@x.test (Mr A), b@y.test", treat(removed, atfront), "a@x.test, b@y.test"},
              {"comment total", "a@x.test (Mr A)", treat(total, atfront), "a@x.test"},
              {"clean keeps the parentheses", "a@x.test (see <me@there>)", treat(clean, atfront),
               "a@x.test (see methere)"},
              {"mapped comment", "a@x.test (my secret)", treat(comapping, atfront), "a@x.test (withheld)", {},
               {"Comment string mapping result: (withheld)"}},
              {"comment mapping sees R", "a@x.test (note)", backward, "a@x.test (note backward)"},
              {"comment mapping unmatched forward", "a@x.test (note)", treat(comapping, atfront),
               "a@x.test (note)"},
              {"comment mapping sees I", "<a1@x.test> (note)", idc, "<a1@x.test> (note ids)"},
              {"name kept", "Joe Q <j@x.test>", treat(atend, atfront), "Joe Q <j@x.test>"},
              {"name stripped", "\"Joe Q. Public\" <j@x.test>", treat(atend, strip), "Joe Q Public <j@x.test>"},
              {"name omitted", "Joe Q <j@x.test>", treat(atend, omit), "j@x.test"},
              {"name omitted, brackets kept", "Joe Q <j@x.test>", treat(atend, returnpathomit), "<j@x.test>"},
              {"bare address, brackets kept", "j@x.test", treat(atend, returnpathomit), "<j@x.test>"},
              {"name mapped", "Joe <j@site-a.example>", treat(atend, pemapping),
               "Joe at Site-A <j@site-a.example>", {}, {"Personal name mapping result: Joe at Site-A"}},
              {"name mapping sees F", "P <p@pflags.test>", treat(atend, pemapping), "P forward <p@pflags.test>"},
              {"name mapping sees R", "P <p@pflags.test>", pback, "P backward <p@pflags.test>"},
              {"name mapping unmatched", "P. Q. <p@x.test>", treat(atend, pemapping), "\"P. Q.\" <p@x.test>"},
          },
          &SenderRewrite::run);
}

// The reverse database and the REVERSE mapping before and after the
// rules, under the bits of use_reverse_database.
TEST_F(SenderRewrite, ReverseTranslations) {
    // All three bits are set but the reverse switch is off: the bits alone must not start a
    // translation.
    Settings off = rev(1 | 2 | 4);
    off.reverse = false;
    // Bit 1 asks for the step after the rules and bit 2 for the one before. Forward lines also
    // need bit 4, so rev(1 | 2) changes nothing, while a backward line gets by with 2 alone.
    // Within a step the database is asked first and the mapping when there is no entry. An empty
    // result from either removes the mailbox from the line, along with its comment, and the
    // separators close up.
    check(this,
          {
              {"database before", "joe@rev-db.test", rev(2 | 4),
               "joe@site-a.example (from the reverse database)", {},
               {"Reverse before rewriting: joe@rev-db.test", "Applying reverse database to: joe@rev-db.test",
                "Matched, result is: joe@site-a.example (from the reverse database)"}},
              {"database after", "joe@rev-db.test", rev(1 | 4), "joe@site-a.example (from the reverse database)"},
              {"not asked for", "joe@rev-db.test", off, "joe@rev-db.test"},
              {"forward needs bit 4", "joe@rev-db.test", rev(1 | 2), "joe@rev-db.test"},
              {"backward without bit 4", "joe@rev-db.test", rev(2, true),
               "joe@site-a.example (from the reverse database)"},
              {"empty entry drops the mailbox", "gone@rev-db.test, b@y.test", rev(2 | 4), "b@y.test"},
              {"empty entry after", "a@x.test, gone@rev-db.test (c), b@y.test", rev(1 | 4), "a@x.test, b@y.test"},
              {"empty mapping result drops it", "a@gone.test, b@y.test", rev(1 | 4), "b@y.test"},
              {"no entry", "nobody@rev-db.test", rev(1 | 4), "nobody@rev-db.test", {},
               {"No match -- no such entry.", "Applying reverse mapping to: nobody@rev-db.test", "    No match."}},
              {"mapping", "joe@host.site-a.example", rev(1 | 4), "joe@site-a.example"},
              {"name kept before", "Joe <joe@rev-db.test>", rev(2 | 4),
               "Joe <joe@site-a.example> (from the reverse database)"},
              // 512: the result parsed again gives its display name.
              {"reparsed for its name", "named@rev-db.test", [] {
                   // The entry's value is a name with a bracketed address. Parsed again, it yields
                   // a display name that omit can act on, so only the bare address is left.
                   Settings s = rev(1 | 4 | 512);
                   s.personal = omit;
                   return s;
               }(), "named@site-a.example"},
              {"not reparsed", "named@rev-db.test", [] {
                   // The same without 512: the value goes into the line as it stands, quotes
                   // included, and omit finds no name of its own to drop.
                   Settings s = rev(1 | 4);
                   s.personal = omit;
                   return s;
               }(), "\"Named Person\" <named@site-a.example>"},
              {"a phrase of its own takes no second name", "Joe <named@rev-db.test>", rev(1 | 4),
               "\"Named Person\" <named@site-a.example>"},
              {"a return path takes only the bracketed part", "Joe <named@rev-db.test>", [] {
                   // No second parse here either, yet the name goes: a return path is cut down to
                   // the bracketed part of the value.
                   Settings s = rev(1 | 4);
                   s.personal = returnpathomit;
                   return s;
               }(), "<named@site-a.example>"},
              {"a bracket in a domain literal is no bracket of its own", "j@[127.0.<0.1]",
               treat(atend, returnpathomit), "<j@[127.0.<0.1]>"},
              {"reparsed name written", "named@rev-db.test", rev(1 | 4 | 512),
               "Named Person <named@site-a.example>"},
              // 64: the steps after rewriting on identifier lines.
              {"identifiers untouched", "<i@echo.test>", [] {
                   // ids() does not touch the reverse settings, so they are set by hand. The step
                   // after the rules is asked for, but without 64 the echoing entry must leave no
                   // mark on the identifier.
                   Settings s = ids();
                   s.reverse = true;
                   s.bits = 1 | 4;
                   return s;
               }(), "<i@echo.test>"},
              {"identifiers with bit 64", "<i@echo.test>", [] {
                   Settings s = ids();
                   s.reverse = true;
                   s.bits = 1 | 4 | 64;
                   return s;
               }(), "<i.B.F.I.s6.s8@echox.test>"},
          },
          &SenderRewrite::run);
}

// The reverse URL: its first line becomes the address.
TEST_F(SenderRewrite, ReverseUrl) {
    // Two lines, so that the first row also shows the second being ignored. The empty file below
    // has no first line to offer and must count as a failed resolution, just like a missing file.
    inst_.write_table("revurl_joe.txt", "joe@url-result.test\nsecond@line.test\n");
    inst_.write_table("revurl_empty.txt", "");
    initstrings(&mm_master_table->reverse_url, ("file:" + inst_.table() + "/revurl_$U.txt").c_str());
    // Most rows use bit 4 alone: neither step around the rules is asked for, so what changes the
    // address can only be the URL.
    Settings off = rev(4);
    off.reverse = false;
    check(this,
          {
              {"resolved", "Joe <joe@x.test>, b@y.test", rev(4), "Joe <joe@url-result.test>, b@y.test", {},
               {"Applying reverse URL pattern file:", "Resulting URL: file:" + inst_.table() + "/revurl_joe.txt",
                "URL resolution returned: joe@url-result.test"}},
              {"no such file", "nobody@x.test", rev(4), "nobody@x.test", {}, {"  URL resolution failed"}},
              {"empty file", "empty@x.test", rev(4), "empty@x.test", {}, {"  URL resolution failed"}},
              {"no file name from the address", "a/b@x.test", rev(4), "a/b@x.test", {},
               {"  URL generation failed"}},
              {"not asked for", "joe@x.test", off, "joe@x.test"},
              {"forward needs bit 4", "joe@x.test", rev(1), "joe@x.test"},
              {"then the translation after", "joe@x.test", rev(1 | 4), "joe@url-result.test"},
          },
          &SenderRewrite::run);
}

// The mapping flags, as the echoing entries write them into the address.
TEST_F(SenderRewrite, MappingFlags) {
    check(this,
          {
              {"before, forward", "e@echo.test", rev(2 | 4), "e.B.F.s0.s2@echox.test"},
              {"before, backward", "e@echo.test", rev(2, true), "e.B.R.s0.s2@echox.test"},
              {"after, forward", "e@echo.test", rev(1 | 4), "e.B.F.s6.s8@echox.test"},
              {"after, backward", "e@echo.test", rev(1, true), "e.B.R.s6.s8@echox.test"},
              // The second mapping sees the first one's match (3).
              {"both", "e@echo.test", rev(1 | 2 | 4), "e.B.F.s0.s2.B.F.s0.s2.s3.s6.s8@echoxx.test"},
              // 32: the mapping after a database match (1, 7).
              {"mapping after a match before", "db@echo.test", rev(2 | 4 | 32), "db.B.F.s0.s1.s2@echox.test"},
              {"mapping after a match after", "db@echo.test", rev(1 | 4 | 32), "db.B.F.s6.s7.s8@echox.test"},
              {"no mapping after a match", "db@echo.test", rev(1 | 4), "db@echo.test"},
              // D: the mapping result looked up again (4) and found (5).
              {"database after the mapping", "found@dlook.test", rev(1 | 2 | 4),
               "found.B.F.s0.s2.s3.s4.s5.s6.s8@echox.test"},
          },
          &SenderRewrite::run);
}

// The rules channels in front of database keys and mapping inputs.
TEST_F(SenderRewrite, ChannelPrefixes) {
    // Bit 8 puts the channels in front of the mapping input and 16 in front of the database key;
    // 256 and 128 then take the source off again, each for its own side only. The entries answer
    // with chan-none, chan-both or chan-dest, so the result names the key that matched. Without a
    // context there are no channels to add, and bit 8 has no effect.
    check(this,
          {
              {"mapping without prefix", "x@chan.test", with_context(rev(1 | 4)), "x@chan-none.test"},
              {"mapping with both channels", "x@chan.test", with_context(rev(1 | 4 | 8)), "x@chan-both.test", {},
               {"Applying reverse mapping to: tcp_local|l|x@chan.test"}},
              {"mapping without the source", "x@chan.test", with_context(rev(1 | 4 | 8 | 256)), "x@chan-dest.test"},
              {"128 is for the database", "x@chan.test", with_context(rev(1 | 4 | 8 | 128)), "x@chan-both.test"},
              {"database without prefix", "chan@rev-db.test", with_context(rev(1 | 4)), "chan-none@site-a.example"},
              {"database with both channels", "chan@rev-db.test", with_context(rev(1 | 4 | 16)),
               "chan-both@site-a.example", {}, {"Applying reverse database to: tcp_local|l|chan@rev-db.test"}},
              {"database without the source", "chan@rev-db.test", with_context(rev(1 | 4 | 16 | 128)),
               "chan-dest@site-a.example"},
              {"256 is for the mapping", "chan@rev-db.test", with_context(rev(1 | 4 | 16 | 256)),
               "chan-both@site-a.example"},
              {"no prefix without a context", "x@chan.test", rev(1 | 4 | 8), "x@chan-none.test"},
              // The forward value: the mapping input with ">", else the address.
              {"forward value is the input", "f@fwd.test", with_context(rev(1 | 4 | 8)),
               "f@rev.test (tcp_local|l|f@fwd.test)"},
              {"forward value is the address", "p@paren.test", with_context(rev(1 | 4 | 8)),
               "p@rev.test (p@paren.test)"},
          },
          &SenderRewrite::run);
}

// Result flags A and F add database entries; D looks the result up first.
TEST_F(SenderRewrite, DatabaseEntries) {
    check(this,
          {
              {"reverse entry stored", "a@addrev.test", rev(1 | 4), "a@rev.test", {},
               {"Adding reverse database entry: a@addrev.test -> a@rev.test (", "    Reverse database updated."}},
              // The entry now matches first; 32 maps it all the same.
              {"reverse entry exists", "a@addrev.test", rev(1 | 4 | 32), "a@rev.test", {},
               {"    No reverse update -- record already exists."}},
              {"forward entry stored", "b@addfwd.test", rev(1 | 4), "b@rev.test", {},
               {"Adding forward database entry: b@rev.test -> b@addfwd.test (", "    Forward database updated."}},
              {"forward entry exists", "kept@addfwd.test", rev(1 | 4), "kept@rev.test", {},
               {"    No forward update -- record already exists."}},
              {"found again: no entry", "found@dlook.test", rev(1 | 4), "found@echo.test", {},
               {"Applying reverse database to: found@rev.test", "Matched, result is: found@echo.test"}},
              {"not found again: an entry", "miss@dlook.test", rev(1 | 4), "miss@rev.test", {},
               {"Adding reverse database entry: miss@dlook.test -> miss@rev.test ("}},
          },
          &SenderRewrite::run);
    // The " (date)" suffix only up to 211 characters of value.
    const std::string at211(211 - 9, 'l'), at212(212 - 9, 'm');
    // \"@rev.test\" has 9 characters, so 202 letters make a value of exactly 211 and 203 letters
    // one of 212. The returned lines are not needed; the stored values are checked below.
    run(rev(1 | 4), at211 + "@addrev.test");
    run(rev(1 | 4), at212 + "@addrev.test");
    // Read only after the last rewrite, so that the maps hold what the table's rows and the two
    // long addresses stored.
    const auto rev_entries = entries("reverse");
    const auto fwd_entries = entries("forward");
    // An entry holds the value, " (", a date Python's email.utils reads
    // as RFC 822, and ")".
    auto dated = [&](const std::map<std::string, std::string> &m, const std::string &key, const std::string &value) {
        // Returns an AssertionResult with its own message, so a failure tells a missing key from a
        // wrong value or an unreadable date.
        auto it = m.find(key);
        if (it == m.end()) return ::testing::AssertionFailure() << "no entry " << key;
        // rfind with position 0 tests for a prefix: the value must be followed directly by \" (\".
        if (it->second.rfind(value + " (", 0) != 0) return ::testing::AssertionFailure() << it->second;
        // The slice runs from behind the first \"(\" to before the last character, leaving just
        // the date. A date Python cannot read raises an exception, and the command's status is
        // then not zero.
        const std::string check = "python3 -c 'import email.utils, sys; d = sys.argv[1]; "
                                  "print(email.utils.parsedate_to_datetime(d[d.index(\"(\") + 1:-1]).year)' '" +
                                  it->second + "'";
        int status = -1;
        const std::string year = vorl::test::run_command(check, &status);
        if (status != 0 || year.size() < 4) return ::testing::AssertionFailure() << "no date in " << it->second;
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(dated(rev_entries, "a@addrev.test", "a@rev.test"));
    EXPECT_TRUE(dated(rev_entries, "miss@dlook.test", "miss@rev.test"));
    EXPECT_TRUE(dated(rev_entries, at211 + "@addrev.test", at211 + "@rev.test"));
    // Fatal, because at() in the next check would throw if the key were missing.
    ASSERT_EQ(rev_entries.count(at212 + "@addrev.test"), 1u);
    // Compared in full: one character more than at211 and the date is left out, while the entry
    // itself is still stored.
    EXPECT_EQ(rev_entries.at(at212 + "@addrev.test"), at212 + "@rev.test");
    // The result was found again by the second lookup, so the rewrite must not have stored an
    // entry for it.
    EXPECT_EQ(rev_entries.count("found@dlook.test"), 0u);
    EXPECT_TRUE(dated(fwd_entries, "b@rev.test", "b@addfwd.test"));
    EXPECT_EQ(fwd_entries.at("kept@rev.test"), "kept@addfwd.test");  // not replaced
    // The fixture's entries are all still there.
    EXPECT_EQ(rev_entries.at("joe@rev-db.test"), "joe@site-a.example (from the reverse database)");
    // An entry with an empty value is not the same as no entry: this is the one that drops a
    // mailbox, so it must survive the writes as a key with nothing behind it.
    EXPECT_EQ(rev_entries.at("gone@rev-db.test"), "");
}

// No database: nothing is created.
TEST_F(SenderRewrite, NoDatabaseIsNotCreated) {
    // Only the forward database goes. The one rewrite asks for both entries, so it must still
    // store the reverse one and skip the other.
    for (const char *ext : {".pbl", ".idx"}) std::filesystem::remove(base("forward") + ext);
    const Result r = run(rev(1 | 4), "c@addboth.test");
    EXPECT_EQ(r.line, "c@rev.test");
    EXPECT_NE(r.debug.find("    Reverse database updated."), std::string::npos) << r.debug;
    EXPECT_NE(r.debug.find("    No forward update -- database does not exist."), std::string::npos) << r.debug;
    EXPECT_FALSE(std::filesystem::exists(base("forward") + ".pbl"));
}

// A database the process may read but not write: the put fails.  Root
// writes any file, so as root the write runs as the vorlother account.
TEST_F(SenderRewrite, ReadOnlyDatabaseFailsThePut) {
    // The process's own ids stand unless it runs as root, and only then are they replaced and
    // used.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (geteuid() == 0) {
        struct passwd *other = getpwnam("vorlother");
        // Has to come before other is used, since getpwnam returns null for an unknown account.
        VORL_REQUIRE_PEER(other != nullptr, "account vorlother");
        uid = other->pw_uid;
        gid = other->pw_gid;
        // The other account has to pass through these directories to reach the database, and run()
        // opens the debug file anew by its path to read it.
        for (const std::string &dir : {inst_.root(), inst_.table(), inst_.log()}) chmod(dir.c_str(), 0755);
        chmod(debug_path_.c_str(), 0666);
    }
    // Readable but not writable: the lookup works as usual and only the put is refused. The lock
    // file is opened to everyone, so that it is not what stands in the way.
    for (const char *ext : {".pbl", ".idx"}) ASSERT_EQ(chmod((base("reverse") + ext).c_str(), 0444), 0);
    chmod((base("reverse") + ".lck").c_str(), 0666);
    // Empties the stdio buffers, so that the child does not start with a copy of output the parent
    // has yet to write.
    fflush(nullptr);
    // The change of account cannot be undone, so it happens in a child. The parent keeps its
    // rights for the rest of the test and for the cleanup.
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups first, the user last: once the user id is given up, the process may no longer
        // change its groups. Status 90 keeps a failed switch apart from a failed check, which
        // gives 1.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(90);
        // The line must be rewritten all the same: a refused put costs the entry, not the
        // translation.
        const Result r = run(rev(1 | 4), "d@addrev.test");
        const bool ok = r.line == "d@rev.test" &&
                        r.debug.find("    No reverse update -- put operation failed.") != std::string::npos;
        if (!ok) fprintf(stderr, "%s\n%s\n", r.line.c_str(), r.debug.c_str());
        // Leaves without running destructors or TearDown, which belong to the parent. gtest
        // failures recorded in the child would be lost with it, so the verdict travels in the exit
        // status.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status means something only if the child ended by itself; one killed by a signal is
    // caught here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A long line goes out in the line and its chain; through the callback the
// parts keep every address once, in order.
TEST_F(SenderRewrite, LongLinesAndTheChain) {
    // Gives 30,888 characters: 29 for each of the first ten addresses with its separator, 30 for
    // the next ninety, 31 for the other 900, less the last separator. That is far more than the
    // 8192 one piece may hold.
    std::string text;
    for (int i = 0; i < 1000; ++i) text += (i ? ", u" : "u") + std::to_string(i) + "@long-domain-name.example";
    // The text comes in the line and its chain, each piece cut after a
    // comma (the parser takes no token across a cut).
    auto input = [&](bigvstring *line, bigvstringl **chain) {
        // tail points at the place where the next node is to be hung: first the caller's chain
        // pointer, then the link of the node just added. That way the first node needs no special
        // case.
        size_t at = 0;
        bigvstringl **tail = chain;
        bigvstringl *prev = nullptr;
        while (at < text.size()) {
            size_t cut = text.size();
            // The search accepts a separator starting at the latest at at + 8190, and the 2 steps
            // over it, so a piece has at most 8192 characters. The first cut falls at 8167, just
            // behind the separator after u266.
            if (cut - at > 8192) cut = text.rfind(", ", at + 8190) + 2;
            if (at == 0) {
                *line = big(text.substr(0, cut));
            } else {
                new_bigvstringl_cache(tail);
                (*tail)->link = nullptr;
                (*tail)->prev = prev;
                biginitstring(&(*tail)->val, text.data() + at, static_cast<int32_t>(cut - at));
                prev = *tail;
                tail = &(*tail)->link;
            }
            // The next piece starts exactly at the cut, so the pieces put together are the text
            // again, with nothing lost or doubled.
            at = cut;
        }
    };
    bigvstring line;
    bigvstringl *chain = nullptr;
    input(&line, &chain);
    // Turns the reverse steps off. The function is called directly here, because the test has to
    // build the input chain and look at the output chain itself.
    mm_master_table->use_reverse_database = 0;
    mmc_sender_rewrite(nullptr, &line, &chain, FALSE, FALSE, FALSE, sourceroute, atend, atfront, 0, 0, 100000,
                       10000000, nullptr, nullptr);
    // The output: its first 8192 characters in the line, the rest chained.
    EXPECT_EQ(line.length, 8192);
    // The output is not cut at a comma as the input was: the line is filled to the last character,
    // and the other 22,696 characters must be in the chain.
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(joined(line, chain), text);
    dispose_bigvstringl_list(&chain);

    std::vector<std::string> parts;
    input(&line, &chain);
    mmc_sender_rewrite(nullptr, &line, &chain, FALSE, FALSE, FALSE, sourceroute, atend, atfront, 0, 0, 50, 10000000,
                       &parts, collect);
    // 1000 addresses in batches of 50 make 20, and the last one stays in the line instead of going
    // to the callback.
    EXPECT_EQ(parts.size(), 19u);
    std::string all;
    // The separator between two batches belongs to neither of them, so it is put back after each
    // part. The remainder from the line and its chain then completes the text.
    for (const auto &p : parts) all += p + ", ";
    all += joined(line, chain);
    EXPECT_EQ(all, text);
    dispose_bigvstringl_list(&chain);
}

// 8-bit display names: encoded words in the header character set, decoded
// again for a destination with character sets, unless the decoded name
// would hold a line break.
TEST_F(SenderRewrite, EightBitDisplayNames) {
    // enc and dec have the step before the rules switched on, plain and plain_dec do not. The name
    // has to come out the same on both routes.
    Settings enc = with_context(rev(2 | 4));
    enc.charset8 = "utf-8";
    Settings dec = enc;
    dec.dest7 = "us-ascii";
    dec.dest8 = "utf-8";
    Settings plain;
    plain.context = true;
    plain.charset8 = "utf-8";
    Settings plain_dec = plain;
    plain_dec.dest7 = "us-ascii";
    plain_dec.dest8 = "utf-8";
    // The bytes of \"J\\xc3\\xb6rg\" in base64 are SsO2cmc=. The rows that stay encoded hide a,
    // CR, LF, b or a zero byte; they must come back exactly as they arrived, in the same Q or B
    // form. An underscore in Q form is a blank, which does no harm in a name and is decoded.
    check(this,
          {
              {"encoded", "J\xc3\xb6rg <j@x.test>", enc, "=?utf-8?B?SsO2cmc=?= <j@x.test>"},
              {"decoded for the destination", "J\xc3\xb6rg <j@x.test>", dec, "J\xc3\xb6rg <j@x.test>"},
              {"encoded by the rules", "J\xc3\xb6rg <j@x.test>", plain, "=?utf-8?B?SsO2cmc=?= <j@x.test>"},
              {"decoded after the rules", "J\xc3\xb6rg <j@x.test>", plain_dec, "J\xc3\xb6rg <j@x.test>"},
              {"line break stays encoded", "=?utf-8?Q?a=0D=0Ab?= <j@x.test>", plain_dec,
               "=?utf-8?Q?a=0D=0Ab?= <j@x.test>"},
              {"B-encoded line break stays encoded", "=?utf-8?B?YQ0KYg==?= <j@x.test>", plain_dec,
               "=?utf-8?B?YQ0KYg==?= <j@x.test>"},
              {"blank decodes", "=?utf-8?Q?a_b?= <j@x.test>", plain_dec, "a b <j@x.test>"},
              {"NUL stays encoded", "=?utf-8?Q?a=00b?= <j@x.test>", plain_dec, "=?utf-8?Q?a=00b?= <j@x.test>"},
              {"8-bit comment", "j@x.test (gr\xc3\xbc\xc3\x9f)", plain, "j@x.test (=?utf-8?B?Z3LDvMOf?=)"},
          },
          &SenderRewrite::run);
}

// Needs no installation, so it is a plain TEST without the fixture.
TEST(SenderRewriteTreatments, LargerOfTwo) {
    // All 25 pairs, in both orders and with equal values, so a result that depended on the
    // position of the arguments would show.
    for (int a = 0; a <= 4; ++a)
        for (int b = 0; b <= 4; ++b) {
            EXPECT_EQ(max_commentinc(a, b), a > b ? a : b);
            EXPECT_EQ(max_personalinc(a, b), a > b ? a : b);
        }
}
