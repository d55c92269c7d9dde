// access_check_test.cc - the verdicts of access mapping flags: the order
// of the deciding flags, the arguments, the list files and the traces.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "util/charset.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// Drives mm_access_check_flags with flag sets, arguments and list files, then compares its result,
// the rewritten argument, the extra argument and the trace text. SetUp installs a zeroed master
// record and a temporary stream in two globals, mm_master_table and os_environment.output_file,
// which the call works with, and TearDown takes them out again. The check helper turns plain
// strings into the call's types and returns copies of what came back. The trace helper returns the
// text gathered since SetUp, so a test that makes several calls must cut out the part it wants.
class AccessCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        m_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        ASSERT_NE(m_, nullptr);
        // The record is otherwise zero, so this is what gives the list reader its comment
        // characters; the list with a "! a comment line" entry depends on it.
        m_->comment_chars = charset_of("!#");
        mm_master_table = m_;
        trace_ = std::tmpfile();
        ASSERT_NE(trace_, nullptr);
        saved_ = os_environment.output_file;
        os_environment.output_file = trace_;
    }
    void TearDown() override {
        // The global gets its old stream back before the temporary one is closed, so it never
        // points at a closed file.
        os_environment.output_file = saved_;
        std::fclose(trace_);
        mm_master_table = nullptr;
        free(m_);
    }

    struct Verdict {
        int result;
        std::string argument, extra;
    };

    // Flags: each character a member; "0" stands for the match mark.
    Verdict check(const std::string &flags, const std::string &argument, const std::string &probe,
                  bool default_ = false, bool cookie = false, int global_flags = 1) {
        // A NUL can't be written inside these flag strings, so '0' is translated to character 0:
        // "0Y" gives a set holding 0 and 'Y'.
        charset f{};
        for (char c : flags) charset_add(&f, c == '0' ? 0 : static_cast<unsigned char>(c));
        vstring arg{}, probe_v{}, extra{};
        initstring(&arg, argument.data(), static_cast<int32_t>(argument.size()));
        initstring(&probe_v, probe.data(), static_cast<int32_t>(probe.size()));
        // Preloaded so that an expected empty extra proves the call cleared it, rather than that
        // nobody touched it.
        initstrings(&extra, "stale");
        // The last argument switches tracing on; NoTraceWithoutDebug passes FALSE there and calls
        // the function directly.
        const int r = mm_access_check_flags(global_flags, &f, &arg, &probe_v, &extra, default_ ? TRUE : FALSE,
                                            cookie ? TRUE : FALSE, TRUE);
        return {r, str(arg), str(extra)};
    }

    std::string trace() {
        // Buffered output is pushed out before the stream is read from its start.
        std::fflush(trace_);
        std::rewind(trace_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, trace_)) > 0) out.append(buf, n);
        // Going back to the end makes the next call's trace lines append, so the text only grows
        // during a test.
        std::fseek(trace_, 0, SEEK_END);
        return out;
    }

    TempDir dir_;
    mm_master_record *m_ = nullptr;
    FILE *trace_ = nullptr;
    FILE *saved_ = nullptr;
};

// One row of the verdict table. The result and extra must be equal to the call's, while trace need
// only occur somewhere in the text the call added.
struct Case {
    const char *flags, *argument;
    bool default_, cookie;
    int result;
    const char *extra, *trace;
};

TEST_F(AccessCheck, DecidingFlagsInOrder) {
    // Each row sets flags that compete. "0N<" names a list that doesn't exist, yet the trace says
    // explicit NO, so N is settled before any list is opened. "YN" lacks the match mark, so
    // neither letter counts and the default alone picks 0 or -1. "0YK" turns a success into 3,
    // whereas "0Yk" with a cookie stays 0.
    const Case cases[] = {
        {"0YN", "", false, false, 0, "", "    Succeeded; explicit YES.\n"},
        {"0yN", "", false, false, 0, "", "    Succeeded; explicit YES.\n"},
        {"0tF", "", false, false, 0, "", "    Succeeded; explicit YES.\n"},
        {"0N<", "nosuchlist", true, false, -1, "", "    Failed; explicit NO.\n"},
        {"0f", "", true, false, -1, "", "    Failed; explicit NO.\n"},
        {"YN", "", true, false, 0, "", "    No match, taking default.\n"},  // no mark: default
        {"YN", "", false, false, -1, "", "    No match, taking default.\n"},
        {"0", "", true, false, 0, "", "    No flags set, taking default.\n"},
        {"0S", "", false, false, -1, "", "    No flags set, taking default.\n"},
        {"0YK", "", false, false, 3, "", "    Succeeded; explicit YES.\n"},
        {"0Yk", "", false, true, 0, "", "    Succeeded; explicit YES.\n"},
        {"0YA", "first,second", false, false, 0, "first", "    Succeeded; explicit YES.\n"},
        {"0Ya", "", false, false, 0, "", "    Succeeded; explicit YES.\n"},
        {"0NA", "x,y", false, false, -1, "x", "    Failed; explicit NO.\n"},
        {"0Y*", "", false, false, -1, "", "    Failed; no referral address provided.\n"},
        {"0N*", "a@b", false, false, -1, "", "    Failed; explicit NO.\n"},
        {"0<", "", false, false, -1, "", "    Failed; no access filename provided.\n"},
        {"0<", "/nonexistent/list", true, false, -1, "", "    Failed; authorization list unavailable.\n"},
        {"0>", "../x/list", true, false, -1, "", "    Failed; authorization list name refused.\n"},
        {"0<", "a/../list", true, false, -1, "", "    Failed; authorization list name refused.\n"},
    };
    for (const Case &c : cases) {
        // The trace accumulates over all rows, so its length beforehand marks where this row's
        // lines begin.
        const size_t before = trace().size();
        const Verdict v = check(c.flags, c.argument, "probe", c.default_, c.cookie);
        EXPECT_EQ(v.result, c.result) << c.flags << " " << c.argument;
        EXPECT_EQ(v.extra, c.extra) << c.flags;
        const std::string t = trace().substr(before);
        EXPECT_NE(t.find(c.trace), std::string::npos) << c.flags << ": " << t;
        // The rows with '*' here all fail before a referral is accepted, so the argument must come
        // back unchanged.
        if (std::string(c.flags).find('*') != std::string::npos) {
            EXPECT_EQ(v.argument, c.argument);
        }
    }
}

TEST_F(AccessCheck, EveryTraceLineHasFourLeadingBlanks) {
    check("0<", dir_.write("l", "x\n"), "x");
    check("0Y*", "", "x");
    check("0", "", "x");
    check("", "", "x");
    const std::string t = trace();
    ASSERT_FALSE(t.empty());
    size_t start = 0;
    while (start < t.size()) {
        const size_t end = t.find('\n', start);
        EXPECT_EQ(t.compare(start, 4, "    "), 0) << t.substr(start, end - start);
        // With the comparison above, this makes the indent exactly four blanks, not at least four.
        EXPECT_NE(t[start + 4], ' ');
        start = end + 1;
    }
}

TEST_F(AccessCheck, NoTraceWithoutDebug) {
    charset f = charset_of("Y");
    charset_add(&f, 0);
    vstring arg{}, probe{}, extra{};
    EXPECT_EQ(mm_access_check_flags(1, &f, &arg, &probe, &extra, FALSE, FALSE, FALSE), 0);
    EXPECT_EQ(trace(), "");
}

TEST_F(AccessCheck, StringListsThroughIncludes) {
    dir_.write("deep5", "Found@Five\n");
    dir_.write("deep4", "<" + dir_.file("deep5") + "\n");
    dir_.write("deep3", "<" + dir_.file("deep4") + "\n");
    dir_.write("deep2", "<" + dir_.file("deep3") + "\n");
    // Found@Five is reached only through four nested includes, with this list as the fifth file in
    // the chain. The uneven blanks in "Beta   Gamma" must still match "beta gamma".
    const std::string list = dir_.write("list", "! a comment line: Commented@X\n"
                                                "alpha,  Beta   Gamma ,delta\n"
                                                "<" + dir_.file("deep2") + "\n");
    struct {
        const char *flags, *probe;
        int result;
    } cases[] = {
        {"0<", "ALPHA", 0},        {"0<", "beta gamma", 0}, {"0<", "found@five", 0},
        {"0<", "commented@x", -1}, {"0<", "nobody", -1},    {"0>", "nobody", 0},
        {"0>", "Delta", -1},       {"0<>", "nobody", -1},   {"0<K", "alpha", 3},
    };
    for (const auto &c : cases) EXPECT_EQ(check(c.flags, list, c.probe).result, c.result) << c.flags << " " << c.probe;
    EXPECT_NE(trace().find("    String matched list entry.\n"), std::string::npos);
    EXPECT_NE(trace().find("    Envelope address is not on the list.\n"), std::string::npos);
    EXPECT_NE(trace().find("    Checking authorization list " + list + ".\n"), std::string::npos);
}

TEST_F(AccessCheck, ListThenExtraArgument) {
    const std::string list = dir_.write("list", "alpha\n");
    const Verdict v = check("0<A", list + ",bonus", "alpha");
    EXPECT_EQ(v.result, 0);
    EXPECT_EQ(v.extra, "bonus");
    EXPECT_NE(trace().find("    Succeeded via authorization list.\n"), std::string::npos);
    // The extra argument is split off at the comma and returned even when the list refuses the
    // probe.
    const Verdict w = check("0>A", list + ",bonus", "alpha");
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.extra, "bonus");
    EXPECT_NE(trace().find("    Failed via authorization list.\n"), std::string::npos);
}

TEST_F(AccessCheck, MissingSublistRefuses) {
    const std::string list = dir_.write("list", "<" + dir_.file("absent") + "\nalpha\n");
    EXPECT_EQ(check("0<", list, "nobody").result, -1);
    // An unlisted probe would give -1 with '<' anyway, so only this trace line shows that the
    // absent sublist was the cause.
    EXPECT_NE(trace().find("    Failed; authorization sublist unavailable.\n"), std::string::npos);
}

TEST_F(AccessCheck, AddressListsMatchEnvelopes) {
    // Fills the four-byte field exactly, blank padded and without a terminating NUL.
    std::memcpy(m_->mailer_configuration.subaddress_char, "+   ", 4);
    const std::string list = dir_.write("list", "Someone <User+tag@Example.com>, group: a@b, c@d;\n");
    // Global flags 2 let User+tag match plain user, while 0 compares the subaddress too and
    // refuses. Case is ignored either way, and group members such as c@d count as entries.
    EXPECT_EQ(check("0<", list, "user@example.com", false, false, 2).result, 0);
    EXPECT_EQ(check("0<", list, "user@example.com", false, false, 0).result, -1);
    EXPECT_EQ(check("0<", list, "C@D", false, false, 0).result, 0);
}

TEST_F(AccessCheck, ReferralAddresses) {
    Verdict v = check("0Y*", "Someone <ref@example.com>", "x");
    EXPECT_EQ(v.result, 1);
    EXPECT_EQ(v.argument, "ref@example.com");
    // Adding S to the same flags raises the result from 1 to 2.
    v = check("0Y*S", "ref@example.com,more", "x");
    EXPECT_EQ(v.result, 2);
}

TEST_F(AccessCheck, ReferralThatIsNoSingleMailboxIsBogus) {
    const Verdict v = check("0Y*", "group: ;", "x");
    EXPECT_EQ(v.result, -1);
    // A refused referral leaves the argument as given; only an accepted one is reduced to the bare
    // address.
    EXPECT_EQ(v.argument, "group: ;");
    EXPECT_NE(trace().find("    Authorization specified a referral address.\n"), std::string::npos);
    EXPECT_NE(trace().find("    Failed; referral address is bogus.\n"), std::string::npos);
}

TEST_F(AccessCheck, AddressLinesAreRepairedAndUnparsableLinesMatchNothing) {
    const std::string list = dir_.write("list", "Joe Bloggs AT Example.ORG\n\"unclosed <x@y\n");
    EXPECT_EQ(check("0<", list, "bloggs@example.org", false, false, 0).result, 0);
    EXPECT_EQ(check("0<", list, "x@y", false, false, 0).result, -1);
    EXPECT_NE(trace().find("    Envelope matched list entry.\n"), std::string::npos);
}

TEST_F(AccessCheck, ReferralThenExtraArgument) {
    const Verdict v = check("0Y*A", "Someone <ref@example.com>,bonus", "x");
    EXPECT_EQ(v.result, 1);
    EXPECT_EQ(v.argument, "ref@example.com");
    EXPECT_EQ(v.extra, "bonus");
}

}  // namespace
}  // namespace vorl::test
