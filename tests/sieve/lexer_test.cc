// lexer_test.cc - tokens, directives and the error report with its window,
// driven through the lexer's own state record.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "sieve/code_text.h"
#include "sieve/sy_lex.h"
#include "support/testkit.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

using namespace vorl::sieve;

// Every token of text as "numb 255", "str 'x'~" (~: more pieces follow),
// "func k", "kw :k" or the token's name, joined by ", "; an error gives
// "error: " and the whole reason.
std::string tokens(const std::string &text, bool directives = false) {
    bigvstring source;
    // The length is passed on its own, so the row with a NUL byte reaches the lexer with its 4
    // characters.
    biginitstring(&source, text.data(), static_cast<int32_t>(text.size()));
    vstring reason;
    reason.length = 0;
    std::string out;
    {
        // st keeps pointers to source and reason, so both are declared outside this block and
        // outlive it.
        sy_parse_state st;
        st.expstring = &source;
        st.reason = &reason;
        // Directive handling is set up before the first character is read, since a directive may
        // open the text. Without it a "%" at the start of a line stays an operator, as in the last
        // row of the table.
        if (directives) sy_init_directives(&st);
        bool ok = sy_getexpchar(&st, skip);
        // The assignment inside the condition keeps the outcome in ok, so after the loop a false
        // ok means an error and a true one means that the end was reached.
        while (ok && (ok = sy_getelement(&st)) && st.element.token != sy_eostop) {
            const sy_element &e = st.element;
            bool used = false;
            std::string t = element_text(e, nullptr, &used);
            if (e.token == sy_funcop) t = "func " + slice(e.fval);
            // sfake marks a piece that is continued: a literal of 600 characters comes as 252, 252
            // and 96, with "~" after the first two.
            if (e.token == sy_stringop && e.sfake) t += "~";
            out += (out.empty() ? "" : ", ") + t;
        }
        if (!ok) out = "error: " + str(reason);
        dispose_vstringl_list(&st.list);
    }
    return out;
}

// The number rows can be traced by hand: 16%ff is 15*16+15 = 255, 5k is 5*1024, 10%5k is 5*1000
// and 2%11M is 3*1048576 = 3145728. The largest accepted value is 2147483647, so 4G, which is
// 4*1073741824, is refused. In 16%5K the K is no hexadecimal digit and becomes a name of its own.
TEST(Lexer, Table) {
    const std::string a252(252, 'a'), b252(252, 'b'), c96(96, 'c');
    // Longer than the error window on purpose. With "@" as the last character read, the report
    // keeps the 15 characters "ghijklmnopqrst@", then "^" and the next 15, with the tab turned
    // into a blank.
    const std::string twenty = "abcdefghijklmnopqrst";
    struct row {
        std::string text;
        bool directives;
        std::string want;
    } rows[] = {
        // numbers and radix forms
        {"16%ff 2%1010 36%Z 2%1_0000 8%-17", false, "numb 255, numb 10, numb 35, numb 16, numb -15"},
        {"5k 10%5k 2%11M 2147483647", false, "numb 5120, numb 5000, numb 3145728, numb 2147483647"},
        {"16%5K", false, "numb 5, func k"},
        {"1%5", false, "error: Integer base is outside of legal range [1%^5]"},
        {"37%1", false, "error: Integer base is outside of legal range [37%^1]"},
        {"2147483648", false, "error: Integer value outside of legal range [2147483648^]"},
        {"4G", false, "error: Integer value outside of legal range [4G^]"},
        {"true false", false, "numb 1, numb 0"},
        // strings and text blocks
        {"\"" + a252 + b252 + c96 + "\"", false, "str '" + a252 + "'~, str '" + b252 + "'~, str '" + c96 + "'"},
        {"\"a\\tb\\q\\\"\\N\"", false, "str 'a\tbq\"\n'"},
        {"\"abc", false, "error: Open string at end of expression [\"abc^]"},
        {"text: # note\n..x\ny\n.\n1", false, "str '.x\ny\n', numb 1"},
        {"text:\nab", false, "error: End of expression reached in the middle of a text block [text: ab^]"},
        // names, keywords, reserved words
        {"Contains CONTAINS $x _x a: b", false, "contains c0, contains c0, func $x, func _x, func a, func b"},
        {"if elsif else loop exitif over under not", false, "if, elsif, else, loop, exitif, gt, lt, not"},
        {"header :Contains", false, "func header, kw :contains"},
        {"x then", false, "error: Attempt to use reserved word \"then\" [x then^]"},
        // operators
        {"+ ++ += - -- -= ~= <> != == := :=: <<= >>= && || ^^ ^=", false,
         "add, preinc , assadd, sub, predec , asssub, ne, ne, ne, eq, ass, exch, asslsh, assrsh, and, or, xor, "
         "assxor"},
        // comments and groups
        {"1 # c\n/* x\n */ 2", false, "numb 1, numb 2"},
        {"1 /* x", false, "error: Open comment at end of expression [1 /* x^]"},
        {"(: a + (b * (c :)", false,
         "lparen, func a, add, lparen, func b, mul, lparen, func c, rparen, rparen, rparen"},
        {"(:(:(:(:(:(:(:(:(:(:", false, "error: Too many parenthetical groups [:(:(:(:(:(:(:(:^]"},
        // the error window: 15 characters, "^", the next 15, controls as blanks
        {twenty + "@0123456789\tBCDEFGH", false,
         "error: Illegal character found in expression [ghijklmnopqrst@^0123456789 BCDE]"},
        {std::string("ab\0c", 4), false, "error: NULL characters not allowed in expressions [ab^c]"},
        // directives
        {"%DEFINE A 1\n%IFDEF A\n1\n%ENDIF\n2", true, "numb 1, numb 2"},
        {"%DEFINE A 1\n%IFNDEF A\n1\n%ENDIF\n2", true, "numb 2"},
        {"%define A\n%ifdef A\n1\n%else\n2\n%endif", true, "numb 1"},
        {"%IFDEF B\n1\n%ELIFDEF C\n2\n%ELSE\n3\n%IFDEF D\n%ENDIF\n%ENDIF", true, "numb 3"},
        {"%NODEBUG\n1", true, "error: Illegal directive nodebug found in expression [%NODEBUG ^1]"},
        {"%IF X\n1", true, "error: Illegal directive if found in expression [%IF X ^1]"},
        {"%DEFINE A\n%DEFINE A", true, "error: Duplicate definition of symbol A [INE A %DEFINE A^]"},
        {"%ELSE", true, "error: Unmatched %ELSE directive [%ELSE^]"},
        {"%IFDEF A\n%ENDIF x", true, "error: Spurious argument given to %ENDIF [FDEF A %ENDIF x^]"},
        {"%DEFINE", true, "error: %DEFINE requires an argument [%DEFINE^]"},
        {"%UNDEF Q", true, "error: No such symbol Q in %UNDEF [%UNDEF Q^]"},
        // nested conditionals: a block inside inactive text decides nothing
        {"%IFDEF A\n%IFDEF B\n1\n%ELSE\n2\n%ENDIF\n%ELSE\n3\n%ENDIF\n4", true, "numb 3, numb 4"},
        {"%DEFINE A\n%IFDEF A\n%IFDEF B\n1\n%ELSE\n2\n%ENDIF\n%ELSE\n3\n%ENDIF\n4", true, "numb 2, numb 4"},
        {"%DEFINE B\n%IFNDEF A\n%IFNDEF B\n1\n%ELIFDEF B\n2\n%ELSE\n3\n%ENDIF\n4\n%ELSE\n5\n%ENDIF", true,
         "numb 2, numb 4"},
        {"%IFDEF X\n%IFNDEF X\n1\n%ELIFNDEF Y\n2\n%ENDIF\n%ELIFNDEF X\n3\n%ENDIF", true, "numb 3"},
        {"%DEFINE A\n%DEFINE B\n%IFDEF A\n1\n%ELIFDEF B\n2\n%ELIFNDEF C\n3\n%ELSE\n4\n%ENDIF", true, "numb 1"},
        {"%IFDEF A\n1\n%ELIFNDEF A\n2\n%ELSE\n3\n%ENDIF", true, "numb 2"},
        {"%DEFINE A\n%UNDEF A\n%IFDEF A\n1\n%ELSE\n2\n%ENDIF", true, "numb 2"},
        {"%IFDEF X\n%DEFINE A\n%DEFINE A\n%UNDEF Q\n%INCLUDE /none\n%ENDIF\n%IFDEF A\n1\n%ENDIF\n2", true,
         "numb 2"},
        {"%DEFINE   A  more words\n%IFDEF A\n1\n%ENDIF", true, "numb 1"},
        {"%DEFINE A\n%IFDEF A \n1\n%ENDIF\n2", true, "numb 2"}, // the argument keeps its trailing blank
        {"%IFDEF X\na % b\n%ENDIF\n1", true, "numb 1"},
        {"%IFNDEF A\n1", true, "numb 1"},
        {"%IFDEF X\n%IFDEF\n%ENDIF", true, "error: %IFDEF requires an argument [IFDEF X %IFDEF ^%ENDIF]"},
        {"%IFNDEF", true, "error: %IFNDEF requires an argument [%IFNDEF^]"},
        {"%IFDEF A\n%ELIFDEF\n", true, "error: %ELIFDEF requires an argument [DEF A %ELIFDEF ^]"},
        {"%ELIFDEF A", true, "error: Unmatched %ELIFDEF directive [%ELIFDEF A^]"},
        {"%ELIFNDEF A", true, "error: Unmatched %ELIFNDEF directive [%ELIFNDEF A^]"},
        {"%IFDEF A\n%ENDIF\n%ENDIF", true, "error: Unmatched %ENDIF directive [A %ENDIF %ENDIF^]"},
        {"%IFDEF A\n%ELSE B", true, "error: Spurious argument given to %ELSE [IFDEF A %ELSE B^]"},
        {"%UNDEF", true, "error: %UNDEF requires an argument [%UNDEF^]"},
        // "%" begins a directive only where a read started from a line end
        {"a\n%DEFINE X\n+1", true, "func a, add, numb 1"},
        {"\"x\"\n%2", true, "str 'x', mod, numb 2"},
        {"1;\n%=2", true, "numb 1, semi, assmod, numb 2"},
        {"%DEFINE X\n%IFDEF X\n5\n%ENDIF", true, "numb 5"},
        {"a\n%2", false, "func a, mod, numb 2"},
    };
    // Directives in a branch that is not taken have no effect: under %IFDEF X with X undefined,
    // the double %DEFINE A, %UNDEF Q and %INCLUDE /none raise no error and leave A undefined, so
    // "numb 2" is the whole result. A nested %IFDEF without an argument is still reported there.
    // Once a branch has been taken, a later %ELIFDEF is skipped even if its symbol is defined.
    for (const row &r : rows) EXPECT_EQ(tokens(r.text, r.directives), r.want) << r.text.substr(0, 60);
}

TEST(Lexer, DirectiveNameTable) {
    // The order carries meaning: entry i must have code i + 4, from 4 for ELSE to 17 for NODEBUG.
    // Moving a name changes the code the test demands.
    const char *carried[] = {"ELSE", "DEBUG", "DEFINE", "ELIF", "ENDIF", "ERROR", "ELIFDEF",
                             "ELIFNDEF", "IF", "UNDEF", "INCLUDE", "IFDEF", "IFNDEF", "NODEBUG"};
    for (int i = 0; i < 14; i++) {
        vstring name = vs(carried[i]);
        EXPECT_EQ(sy_directive_code(&name), i + 4) << carried[i];
    }
    // Some of these extend or shorten a known name, so a lookup that compared just the beginning
    // would wrongly return a code instead of 0.
    for (const char *other : {"ELSEX", "IFDEFINE", "ELS", "X", "ENDIFX"}) {
        vstring name = vs(other);
        EXPECT_EQ(sy_directive_code(&name), 0) << other;
    }
}

TEST(Lexer, IncludeReadsTheFileWithItsDefaultType) {
    TempDir dir;
    dir.write("part.recipe", "%DEFINE IN\n7\n");
    // The file is written as part.recipe but named without its ending. Its tokens come where the
    // directive stood, so 7 precedes 8, and the 8 shows that IN stays defined after the file that
    // defined it has ended.
    EXPECT_EQ(tokens("%INCLUDE \"" + dir.file("part") + "\"\n%IFDEF IN\n8\n%ENDIF", true), "numb 7, numb 8");
    // The message goes on with the path of the temporary directory, so the first 34 characters are
    // compared.
    EXPECT_EQ(tokens("%INCLUDE " + dir.file("none") + "\n", true).substr(0, 34), "error: Error opening input file \"/");
}

// Each file of the chain includes the next by its bare name, found beside
// the includer; five files may be open at once.
TEST(Lexer, IncludeNestsFiveDeep) {
    for (int depth : {5, 6}) {
        TempDir dir;
        // Each file but the last includes its successor before giving its own number, so the
        // innermost number comes out first and the 0 of the outer text last.
        for (int i = 1; i <= depth; i++)
            dir.write("f" + std::to_string(i) + ".recipe",
                      (i < depth ? "%INCLUDE f" + std::to_string(i + 1) + "\n" : "") + std::to_string(i) + "\n");
        std::string got = tokens("%INCLUDE " + dir.file("f1") + "\n0", true);
        // With six files the compared 38 characters are the message itself, without what follows
        // it.
        if (depth == 5)
            EXPECT_EQ(got, "numb 5, numb 4, numb 3, numb 2, numb 1, numb 0");
        else
            EXPECT_EQ(got.substr(0, 38), "error: Include files nested too deeply");
    }
}

// A name is tried beside each open file, the innermost first.
TEST(Lexer, IncludeLooksBesideTheInnermostFileFirst) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    dir.write("outer.recipe", "%INCLUDE sub/mid\n");
    dir.write("sub/mid.recipe", "%INCLUDE leaf\n%INCLUDE \"top\"\n");
    dir.write("sub/leaf.recipe", "1\n");
    // A decoy: it has the same bare name as sub/leaf.recipe, and a 9 in the result would mean that
    // the outer directory was searched first.
    dir.write("leaf.recipe", "9\n");
    // top exists beside outer.recipe but not in sub, so the search has to go on from the innermost
    // file's directory to that of its includer.
    dir.write("top.recipe", "2\n");
    EXPECT_EQ(tokens("%INCLUDE " + dir.file("outer") + "\n3", true), "numb 1, numb 2, numb 3");
}

}  // namespace
}  // namespace vorl::test
