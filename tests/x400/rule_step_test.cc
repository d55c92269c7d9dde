// rule_step_test.cc - the TO-X.400 rule step on rule databases written by
// the rule database builder: the keys it tries, the controls of its
// templates, channel-match tests, and address text kept as data.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/testkit.h"
#include "vorl/x400/addr_info.h"
#include "x400/x400_822_state.h"
#include "x400_kit.h"

using namespace vorl_x400_rules;
using x400kit::List;

namespace {

// Echoes its input back, so that address text comes back as call output.
boolean echo(const vstring *name, const vstring *input, vstring *output, const charset *) {
    if (x400kit::str(*name) != "echo") return FALSE;
    *output = *input;
    return TRUE;
}

class RuleStep : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        current_channel_name.length = 0;
    }
    void TearDown() override { os_close_database(to_x400_database); }

    // Replaces the rule database by these key and template lines.
    void rules(const std::string &text) {
        os_close_database(to_x400_database);
        const std::string file = inst_.write_table("step_rules", text);
        int status = -1;
        const std::string out = vorl::test::run_command(std::string(VORL_BINARY_DIR "/tools/rulebuild ") + file +
                                                            " " + inst_.table() + "/x400_to 2>&1",
                                                        &status);
        ASSERT_EQ(status, 0) << out;
    }

    // One rule step; the list's text, the trace and the result.
    bool step(const std::string &host, const std::string &domain, const std::string &mbox,
              wildactions wild = nowild, const std::string &literal = "") {
        st_.avpl = &list_.head;
        st_.flags = &flags_;
        st_.mapping = echo;
        char *buf = nullptr;
        size_t size = 0;
        st_.trace = open_memstream(&buf, &size);
        const vstring h = x400kit::vs(host), d = x400kit::vs(domain), l = x400kit::vs(literal);
        mbox_ = x400kit::vs(mbox);
        const bool ok = rewrite_domain(st_, h, d, l, mbox_, wild);
        fclose(st_.trace);
        st_.trace = nullptr;
        trace_.assign(buf, size);
        free(buf);
        return ok;
    }

    vorl::test::Installation inst_;
    x400_822_state st_;
    List list_;
    uint32_t flags_ = 0;
    vstring mbox_{};
    std::string trace_;
};

}  // namespace

// Keys in the order the step tries them, from the trace.
TEST_F(RuleStep, WildcardKeyBeforeExactKeyAndNextEntryAfterAFailure) {
    rules("*.*.c /O=wild/$F\n.c /O=first/$F\n.c /O=second/\n");
    ASSERT_TRUE(step("a.b", ".c", "u", hostwilddomain));
    EXPECT_EQ(list_.text(), "O=second");
    const size_t wild = trace_.find("Rewrite: \"*.*.c\" - \"/O=wild/$F\""), exact = trace_.find("Rewrite: \".c\"");
    ASSERT_NE(wild, std::string::npos) << trace_;
    EXPECT_LT(wild, exact);
    EXPECT_NE(trace_.find(" [Failure forced with $F]"), std::string::npos);

    // With hostwild the wildcard key is the host's form alone.
    rules("*.* /O=w/\n");
    ASSERT_TRUE(step("john.smith", "$U", "john.smith", hostwild));
    EXPECT_EQ(list_.text(), "O=second/O=w");
    EXPECT_FALSE(step("x", "$U", "x", hostwild));
}

// Each row: template, host, domain, local part, then the attributes added
// (or, for a template that fails, its trace text).
TEST_F(RuleStep, ControlsAsRows) {
    struct Row {
        const char *tmpl, *host, *domain, *mbox;
        bool ok;
        const char *expect;
    } rows[] = {
        {"/O=$2&/", "x.y.z", ".c", "u", true, "O=z"},
        {"/O=$0!/", "x.y.z", ".c", "u", true, "O=z"},
        {"/O=$0#/", "x.y.z", ".c", "u", true, "O=c"},
        {"/O=$&1/", "x.y.z", ".c", "u", true, "O=y"},
        {"/O=$5&/", "x.y.z", ".c", "u", false, " [Failed; requested $& entry does not exist]"},
        {"/O=$&x/", "x.y.z", ".c", "u", false, " [Failed; bad argument to $&]"},
        {"/O=$+$U$-/", "h", "d", "a=b", true, "O=a=b"},
        {"/O=$U/", "h", "d", "a=b", false, " [Failed; invalid AVPL addition]"},
        // Address text stays one value: no O, no lost attribute.
        {"/S=$+$U$-/", "h", "d", "a/O=evil", true, "S=a/O=evil"},
        {"/S=$+$U$-/O=Acme/", "h", "d", "a;@x", true, "S=a;@x/O=Acme"},
        {"/S=$+$U$-/", "h", "d", "a;;b", true, "S=a;;b"},
        // Echoed by a mapping, "$" in the local part is never a control.
        {"/S=${echo,$U}/", "h", "d", "x$Tt$C$[3", true, "S=xTtC[3"},
        {"/S=$+${echo,$U}$-/", "h", "d", "x$Tt$C$[3", true, "S=x$Tt$C$[3"},
        {"/S=$+${echo,$U}$-/", "h", "d", "x${echo,y", true, "S=x${echo,y"},
        {"/O=$H/$1^/OU=$D/", "h", "d", "u", true, "O=h/OU=d"},
        {"$G", "h", "d", "u", false, " [Failed; $G and not backward]"},
        {"$V", "h", "d", "u", false, " [Failed; $V and not envelope]"},
        {"$K", "h", "d", "u", false, " [Failed; no personal name]"},
        {"$(", "h", "d", "u", false, " [Failed; no comment string]"},
        {"$[x", "h", "d", "u", false, " [Failed; bogus flag in $[]"},
        {"$]x", "h", "d", "u", false, " [Failed; bogus flag in $]]"},
        {"${echo,$A}", "h", "d", "u", false, " [Failed; illegal insert change]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tmpl);
        x400_disp_avpl(&list_.head);
        rules(std::string(row.domain) + " " + row.tmpl + "\n");
        EXPECT_EQ(step(row.host, row.domain, row.mbox), row.ok) << trace_;
        if (row.ok)
            EXPECT_EQ(list_.text(), row.expect);
        else
            EXPECT_NE(trace_.find(row.expect), std::string::npos) << trace_;
    }
    // No row's address text set a flag or a tag.
    EXPECT_EQ(flags_, 0u);
    EXPECT_EQ(st_.tag.length, 0);
}

TEST_F(RuleStep, SettingsTakenOverOnlyFromACompletedTemplate) {
    struct Row {
        const char *tmpl;
        int32_t psencode;
        uint32_t flags;
    } rows[] = {{"$E", 1, 0}, {"$3E", 3, 0}, {"$7E", 1, 0}, {"$3E$I", 0, 0}, {"$[3$[0", 0, 9}, {"$[3$]3", 0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tmpl);
        st_ = x400_822_state{};
        flags_ = 0;
        rules(std::string("d ") + row.tmpl + "\n");
        ASSERT_TRUE(step("h", "d", "u"));
        EXPECT_EQ(st_.psencode, row.psencode);
        EXPECT_EQ(flags_, row.flags);
    }
    // A failing template leaves everything as it was, the tag included.
    st_ = x400_822_state{};
    rules("d $3E$[3$TNEW$A/O=x/$F\n");
    EXPECT_FALSE(step("h", "d", "u"));
    EXPECT_EQ(st_.psencode, 0);
    EXPECT_EQ(flags_, 0u);
    EXPECT_EQ(st_.tag.length, 0);
    EXPECT_EQ(list_.head, nullptr);
    // A completed one sets the tag that prefixes later keys.
    rules("d $TT1$A/O=x/\nt1e /O=tagged/\n");
    ASSERT_TRUE(step("h", "d", "u"));
    ASSERT_TRUE(step("h", "e", "u"));
    EXPECT_EQ(list_.text(), "O=x/O=tagged");
}

// "$C" replaces what earlier rules added but keeps the caller's own.
TEST_F(RuleStep, ClearKeepsTheCallersAttributesAndDefaultsGoApart) {
    list_.head = x400kit::node({"C", "caller"});
    st_.listp = list_.head;
    rules("a /O=old/\nb $C/O=new/\nc $[O/C=us/$]O/OU=x/\n");
    ASSERT_TRUE(step("h", "a", "u"));
    ASSERT_TRUE(step("h", "b", "u"));
    EXPECT_EQ(list_.text(), "C=caller/O=new");
    ASSERT_TRUE(step("h", "c", "u"));
    EXPECT_EQ(list_.text(), "C=caller/O=new/OU=x");
    List defaults;
    defaults.head = st_.default_avpl;
    EXPECT_EQ(defaults.text(), "C=us");
    st_.default_avpl = nullptr;
}

TEST_F(RuleStep, ChannelMatchFollowsTheRunningChannel) {
    rules("d $Mtcp_*$A/C=us/\ne $Rtcp_*$A/C=gb/\nf $Mx400_*$Mtcp_*$A/C=fr/\n");
    struct Row {
        const char *channel, *domain;
        bool ok;
    } rows[] = {{"", "d", true},        {"TCP_local", "d", true},  {"x400_local", "d", false},
                {"", "e", true},        {"tcp_local", "e", false}, {"x400_local", "e", true},
                {"tcp_local", "f", true}, {"l", "f", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.channel) + " " + row.domain);
        current_channel_name.length = 0;
        x400_set_channel_name(row.channel);
        EXPECT_EQ(step("h", row.domain, "u"), row.ok) << trace_;
        if (!row.ok) {
            EXPECT_NE(trace_.find(" [Rewrite failed due to channel mismatch]"), std::string::npos) << trace_;
        }
    }
    current_channel_name.length = 0;
    x400_set_channel_name("tcp_local");
    step("h", "d", "u");
    EXPECT_NE(trace_.find("    Channel match, pattern = \"tcp_*\", current channel = \"tcp_local\", old state = "
                          "not checked, new state = succeeded."),
              std::string::npos)
        << trace_;
}

// The double-quote control quotes only a local part whose quoted form fits.
TEST_F(RuleStep, QuotingTheLocalPart) {
    rules("d $\"\n");
    const std::string long_one = std::string(240, 'a') + "\"\"\"\"\"\"@x";
    struct Row {
        std::string in, out;
    } rows[] = {{"a\"b@c", "\"a\"\"b@c\""}, {"ab", "ab"}, {"\"a@b\"", "\"a@b\""}, {long_one, long_one}};
    for (const Row &row : rows) {
        ASSERT_TRUE(step("h", "d", row.in));
        EXPECT_EQ(x400kit::str(mbox_), row.out);
    }
}
