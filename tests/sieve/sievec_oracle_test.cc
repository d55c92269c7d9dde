// sievec_oracle_test.cc - the statement-mode grammar against an outside
// compiler of Sieve filters.
//
// Debian's sievec (dovecot-sieve, run with a configuration of our own in a
// throwaway directory) compiles each script of a table of RFC 5228 filters;
// our parser compiles the same text in statement mode with a resolver that
// accepts every name and every require capability.  Both must accept and
// refuse the same scripts.  A parse that finds no statement (false with an
// empty reason) counts as accepted, as sievec accepts an empty script.
//
// Each row records what each side does, so the rows where we differ by
// design say so explicitly (ours_accepts != sievec_accepts):
//  - `if` takes any statement, so braces are optional;
//  - conditions are expressions: operators (+, ==, ...) are accepted;
//  - a name followed by another name or a value is a call with juxtaposed
//    arguments, so `keep discard;` is keep called with discard;
//  - the statement before a `}` needs no `;`.
// Every other row, valid and broken, has both sides agree.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace {

struct Row {
    const char *name;
    std::string script;
    bool sievec_accepts;
    bool ours_accepts;
};

// About 100 KB of filter rules after one require line.
std::string big_script() {
    std::string s = "require [\"fileinto\", \"envelope\"];\n";
    for (int i = 0; s.size() < 100 * 1024; ++i)
        s += "if anyof (header :contains \"subject\" \"topic" + std::to_string(i) +
             "\", envelope :is \"from\" \"user" + std::to_string(i) + "@example.com\") {\n"
             "  fileinto \"folder" + std::to_string(i % 37) + "\";\n  stop;\n}\n";
    return s;
}

std::vector<Row> rows() {
    return {
        // ---- valid: both accept ----
        {"RequireList",
         "require [\"fileinto\", \"reject\"];\nif header :contains \"subject\" \"spam\" { fileinto \"Junk\"; }\n",
         true, true},
        {"RequireStringsInARow", "require \"fileinto\";\nrequire \"envelope\";\nfileinto \"INBOX.old\";\n", true,
         true},
        {"ElsifElse",
         "if header :is \"from\" \"a@example.com\" { discard; }\n"
         "elsif header :is \"from\" \"b@example.com\" { keep; }\n"
         "elsif exists \"x-list\" { keep; stop; }\nelse { stop; }\n",
         true, true},
        {"AnyofNot", "if anyof (not exists \"x-spam\", header :matches \"subject\" \"*win*\") { discard; }\n", true,
         true},
        {"AllofSizeAddress",
         "if allof (size :over 100K, address :domain :is \"from\" \"example.com\", not size :under 1M) { keep; }\n",
         true, true},
        {"StringLists", "if header :contains [\"subject\", \"comments\"] [\"offer\", \"free\"] { discard; }\n", true,
         true},
        {"TextBlock",
         "require \"reject\";\nif header :contains \"subject\" \"x\" {\n  reject text:\nNot wanted here.\n"
         "..a line that starts with a dot\n.\n;\n}\n",
         true, true},
        {"TextBlockWithComment", "require \"reject\";\nreject text: # why\nGo away.\n.\n;\n", true, true},
        {"TextBlockCrlf", "require \"reject\";\r\nreject text:\r\nline one\r\nline two\r\n.\r\n;\r\n", true, true},
        {"Comments",
         "# a hash comment\n/* a bracketed\n   comment */ keep; # trailing\nif true { /* inside */ stop; }\n", true,
         true},
        {"CommentsOnly", "# nothing here\n/* nor here */\n", true, true},
        {"TaggedComparator",
         "if header :comparator \"i;ascii-casemap\" :contains \"subject\" \"x\" { keep; }\n"
         "if address :is :comparator \"i;octet\" :localpart \"to\" \"bob\" { redirect \"bob@example.net\"; }\n",
         true, true},
        {"QuotedEscapes", "if header :is \"subject\" \"a \\\"quoted\\\" \\\\ word\" { keep; }\n", true, true},
        {"NestedIfTrueFalse", "if true { if false { keep; } else { discard; } }\nstop;\n", true, true},
        {"BigScript", big_script(), true, true},
        // ---- broken: both refuse ----
        {"MissingSemicolonBeforeIf", "keep\nif true { stop; }\n", false, false},
        {"MissingSemicolonAfterRequire", "require \"fileinto\"\nfileinto \"x\";\n", false, false},
        {"UnclosedBrace", "if true { keep;\n", false, false},
        {"UnclosedString", "if header :is \"subject\" \"abc { keep; }\n", false, false},
        {"UnclosedComment", "keep; /* never closed\n", false, false},
        {"UnclosedTextBlock", "require \"reject\";\nreject text:\nno end line\n", false, false},
        {"UnclosedList", "if header :is [\"a\", \"b\" { keep; }\n", false, false},
        // ---- recorded differences: only ours accepts ----
        {"IfWithoutBraces", "if true stop;\n", false, true},
        {"OperatorExpression", "if 1 + 2 == 3 { stop; }\n", false, true},
        {"JuxtaposedNames", "if true { keep discard; }\n", false, true},
        {"NoSemicolonBeforeBrace", "if true { keep }\n", false, true},
    };
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

boolean accept_all(void *, const vstring *, int32_t, int32_t *cref, vstring *) {
    *cref = 0;
    return true;
}

// Our statement-mode parse of text: accepted when it compiled, or when it
// found nothing to compile without an error.  reason gets the error text.
bool ours_accept(const std::string &text, std::string *reason) {
    // The text in 8192-byte pieces: the first is the expression string, the
    // rest its continuation chain.
    const size_t pieces = text.empty() ? 1 : (text.size() + BIGVSTRING_CAPACITY - 1) / BIGVSTRING_CAPACITY;
    auto nodes = std::make_unique<bigvstringl[]>(pieces);
    for (size_t i = 0; i < pieces; ++i) {
        const size_t at = i * BIGVSTRING_CAPACITY;
        const size_t n = std::min<size_t>(BIGVSTRING_CAPACITY, text.size() - at);
        biginitstring(&nodes[i].val, text.data() + at, static_cast<int32_t>(n));
        nodes[i].link = i + 1 < pieces ? &nodes[i + 1] : nullptr;
        nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
        nodes[i].index = nullptr;
    }
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring why;
    why.length = 0;
    const bool ok = sy_parse_expression(nullptr, &nodes[0].val, pieces > 1 ? &nodes[1] : nullptr, true,
                                        SY_PARSE_STATEMENTS, &exp, &list, &why, accept_all);
    *reason = vorl::test::str(why);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    return ok || why.length == 0;
}

class SievecOracle : public ::testing::TestWithParam<Row> {};

TEST_P(SievecOracle, SameVerdictUnlessRecorded) {
    const std::string sievec = vorl::test::find_program("sievec");
    VORL_REQUIRE_PEER(!sievec.empty(), "sievec (dovecot-sieve)");
    const Row &row = GetParam();
    vorl::test::TempDir dir;
    // All sievec needs: its runtime directory and log inside the throwaway tree.
    const std::string conf = dir.write("dovecot.conf", "base_dir = " + dir.file("run") + "\nlog_path = /dev/stderr\n");
    const std::string script = dir.write("script.sieve", row.script);
    int status = -1;
    const std::string out = vorl::test::run_command("mkdir -p " + dir.file("run") + " && timeout 60 " + sievec +
                                                        " -c " + conf + " " + script + " " +
                                                        dir.file("script.svbin") + " 2>&1",
                                                    &status);
    ASSERT_NE(status, 124) << "sievec timed out";
    EXPECT_EQ(status == 0, row.sievec_accepts) << "sievec said: " << out;
    std::string reason;
    EXPECT_EQ(ours_accept(row.script, &reason), row.ours_accepts) << "our parser said: " << reason;
}

INSTANTIATE_TEST_SUITE_P(Rfc5228, SievecOracle, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
