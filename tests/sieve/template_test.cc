// template_test.cc - template output: name-and-value lines against
// OpenLDAP's LDIF writer (ldif_put_wrap, wrap 76), base64 read back with
// coreutils base64 -d, and the rules of plain text, lists, attributes,
// undefined lines, backquoted lines and the size limits, run from compiled
// template text.
#include <gtest/gtest.h>
#include <lber.h>
#include <ldif.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "sieve/sy_internal.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;
using vorl::test::vs;

namespace {

// What a name answers: a string (attribute attr) or a list, and the code.
struct Answer {
    std::vector<std::string> items; // one item and !list: a string
    bool list = false;
    char attr = ' ';
    // This is what answering returns along with the value: 1 for a normal answer, -1 for something
    // undefined.
    int32_t code = 1;
};

// The callback finds its answers through this map, which a test must fill before it calls run. run
// leaves the map alone, so one set of answers serves several templates.
std::map<std::string, Answer> answers;
// Names that had no entry in answers are recorded here in the order they were asked for. run
// empties it first, so a test sees the names of its latest template.
std::vector<std::string> called;

// The map is consulted first, so an entry there hides the special names below. That is why a test
// can use "fails" as a value although names starting with f otherwise just return 1. Whatever is
// left goes to the real evaluator.
int32_t answering(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc, sy_fparams *fp,
                  const char *fstore, sy_value *fresult, vstring *freason) {
    std::string name = str(*fname);
    auto it = answers.find(name);
    if (it == answers.end()) {
        called.push_back(name);
        if (name == "odd") return 5;
        // Code 0 means failure, and the text placed in freason is what run shows after its "!".
        if (name == "broken") {
            initstrings(freason, "broken call");
            return 0;
        }
        if (name.rfind("f", 0) == 0 || name.rfind("pre", 0) == 0) return 1;
        return sy_eval_function(fcontext, fop, fname, fref, argc, fp, fstore, fresult, freason);
    }
    const Answer &a = it->second;
    if (a.list) {
        fresult->tvalue = sy_list_type;
        // The list must start out empty, because the items are appended to it one at a time. Each
        // item carries the attribute, while the list as a whole keeps a blank one.
        fresult->un.lvalue = nullptr;
        fresult->un.llength = 0;
        fresult->un.lattr = ' ';
        for (const std::string &s : a.items) sy_list_append(fresult, s, a.attr);
    } else {
        sy_set_string(fresult, a.items[0]);
        // The attribute is set after the string is stored, so that storing the string cannot
        // overwrite it.
        fresult->un.sattr = a.attr;
    }
    return a.code;
}

void answer(const std::string &name, const std::string &text, char attr = ' ', int32_t code = 1) {
    answers[name] = Answer{{text}, false, attr, code};
}
void answer_list(const std::string &name, std::vector<std::string> items, char attr = ' ') {
    answers[name] = Answer{std::move(items), true, attr, 1};
}

// Compiles "template <body> endtemplate" and runs it: the text written, or
// "!" and the failure text.
std::string run(const std::string &body) {
    called.clear();
    // "endtemplate" follows the body directly, so a body has to end its last line with its own
    // newline.
    std::string text = "template " + body + "endtemplate";
    sy_eval_context *context = sy_init_eval_context(64, 3, nullptr);
    bigvstring in{};
    biginitstring(&in, text.data(), static_cast<int32_t>(text.size()));
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason = vs("");
    std::string out;
    if (!sy_parse_expression(context, &in, nullptr, false, 0, &exp, &list, &reason, sy_check_function)) {
        out = "parse: " + str(reason);
    } else {
        sy_stack stack{0, nullptr, 0};
        sy_value result;
        // The result is given a defined type before the evaluation, so it can be examined and
        // disposed of below even when the evaluation fails.
        sy_set_integer(&result, 0);
        boolean exitif = false;
        int32_t level = 0;
        int32_t code = sy_inner_eval(&stack, context, exp, 1, INT32_MAX, answering, &exitif, &level, nullptr,
                                     &result, &reason);
        // Only code 0 is a failure here. For any other code the value itself is looked at.
        if (code == 0) out = "!" + str(reason);
        else if (result.tvalue != sy_string_type) out = "?not a string";
        else out = sy_value_text(result);
        if (code != 0 && result.tvalue == sy_string_type) {
            EXPECT_EQ(static_cast<size_t>(result.un.slength), out.size());
        }
        // The stack has to be empty after a failure as well as after a success.
        EXPECT_EQ(stack.length, 0);
        sy_dispose_value(&result);
        sy_stack_release(&stack);
    }
    // The disposals stand outside the branch because a failed parse passes through here too.
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&context);
    return out;
}

// OpenLDAP's line for name and value, its LF ends made CR LF.
std::string ldif_line(const std::string &name, const std::string &value) {
    // The value is passed with its length, so NUL bytes in it survive. The line is allocated by
    // the library and has to go back through ber_memfree.
    char *line = ldif_put_wrap(LDIF_PUT_VALUE, name.c_str(), value.data(), value.size(), 76);
    std::string out;
    for (const char *c = line; *c != '\0'; ++c) {
        if (*c == '\n') out += '\r';
        out += *c;
    }
    ber_memfree(line);
    return out;
}

// The value of a base64 line, unfolded and decoded by coreutils base64 -d.
std::string decode_with_coreutils(const std::string &line) {
    size_t at = line.find(":: ");
    if (at == std::string::npos) return "<no base64>";
    std::string b64;
    for (size_t k = at + 3; k < line.size(); ++k) {
        // CR LF followed by a blank is a fold, not the end of the value. Adding 2 here and 1 in
        // the loop header skips all three characters.
        if (line.compare(k, 3, "\r\n ") == 0) {
            k += 2;
            continue;
        }
        if (line[k] == '\r' || line[k] == '\n') break;
        b64 += line[k];
    }
    // The text goes through a file because popen gives a pipe in one direction, and here it is
    // needed for reading the output. mkstemp writes the final name into this array, so it cannot
    // be a string constant.
    char path[] = "/tmp/vorl_tmpl_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "<mkstemp>";
    if (write(fd, b64.data(), b64.size()) != static_cast<ssize_t>(b64.size())) b64.clear();
    close(fd);
    std::string cmd = std::string("base64 -d ") + path;
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // A bad exit status replaces whatever was read, so partly decoded output cannot pass for
        // the value.
        if (pclose(p) != 0) out = "<base64 -d failed>";
    }
    unlink(path);
    return out;
}

class Template : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both containers are globals that outlive a test, so without this the answers of one test
        // would reach the next.
        answers.clear();
        called.clear();
    }
};

std::string repeat(const std::string &unit, size_t times) {
    std::string s;
    for (size_t k = 0; k < times; ++k) s += unit;
    return s;
}

// ---- against the LDIF writer ----

TEST_F(Template, NameAndValueLinesEqualTheLdifWriter) {
    struct Row {
        const char *what;
        std::string value;
        bool base64;
    };
    // The row of 72 characters fills a line exactly, because "cn: " adds 4 to make 76. The row of
    // 73 is the shortest plain value here that must fold.
    const std::vector<Row> rows = {
        {"plain", "Jo", false},
        {"starts with a blank", " Jo", true},
        {"starts with a colon", ":Jo", true},
        {"starts with <", "<Jo", true},
        {"a TAB", "J\to", true},
        {"byte 233", "Jos\xe9", true},
        {"empty", "", false},
        {"long plain, folded", repeat("abcdefghij", 20), false},
        {"exactly one line", std::string(72, 'x'), false},
        {"one past a line", std::string(73, 'x'), false},
        {"long base64, folded", repeat("\xe9\x01z", 90), true},
        {"base64 of one line", std::string(53, '\xff'), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        answer("v", row.value);
        std::string ours = run("cn: 'v'\n");
        EXPECT_EQ(ours, ldif_line("cn", row.value));
        // The form is checked separately from the equality, so a row also records which values are
        // expected to need base64.
        EXPECT_EQ(ours.find(":: ") != std::string::npos, row.base64);
        if (row.base64) {
            EXPECT_EQ(decode_with_coreutils(ours), row.value);
        }
    }
    // Folding: 76 characters, then a blank and 75.
    answer("v", std::string(200, 'q'));
    std::string folded = run("cn: 'v'\n");
    size_t first = folded.find("\r\n");
    EXPECT_EQ(first, 76u);
    EXPECT_EQ(folded.substr(first, 3), "\r\n ");
    // The second line begins after the CR LF, and its blank counts toward the 76, leaving 75
    // characters of value. The next fold is therefore at 76 + 2 + 1 + 75 = 154.
    EXPECT_EQ(folded.find("\r\n", first + 2), first + 2 + 1 + 75);
}

TEST_F(Template, TrailingBlankStaysPlainWhereTheLdifWriterUsesBase64) {
    answer("v", "Jo ");
    // The two writers differ on purpose here, so a value ending in a blank does not belong in the
    // table of equal lines above.
    EXPECT_EQ(run("cn: 'v'\n"), "cn: Jo \r\n");
    EXPECT_NE(ldif_line("cn", "Jo ").find("cn:: "), std::string::npos);
}

// ---- plain text, literal lines ----

TEST_F(Template, TextBeforeTheColonAndLinesWithoutOneStayPlain) {
    answer("v", "caf\xe9");
    answer("w", "\xe9\tx");
    // A hex escape in a C++ literal runs on for as long as hex digits follow. Changing the x after
    // \xe9 to a letter from a to f would change the byte itself.
    const std::string b64 = run("n\xe9x: 'v'\n");
    EXPECT_EQ(b64.substr(0, 6), "n\xe9x:: ");
    EXPECT_EQ(decode_with_coreutils(b64), "caf\xe9");
    // Without a colon in the literal text there is no name, so even a value with a TAB and byte
    // 233 is written as it is.
    EXPECT_EQ(run("no colon 'w'\n"), "no colon \xe9\tx\r\n");
    EXPECT_EQ(run("caf\xe9 literal: \xe9\n"), "caf\xe9 literal: \xe9\r\n");
    EXPECT_EQ(run("a\n\nb\n"), "a\r\n\r\nb\r\n");
    // The name, colon and an optional blank come out as one blank.
    answer("v", "x");
    EXPECT_EQ(run("a:'v'\nb: 'v'\n"), "a: x\r\nb: x\r\n");
}

TEST_F(Template, LiteralLinesFoldAt76) {
    std::string line(100, 'k');
    // The 100 characters split into 76 and 24, and the blank that opens the second line is added
    // by the fold.
    EXPECT_EQ(run(line + "\n"), std::string(76, 'k') + "\r\n " + std::string(24, 'k') + "\r\n");
}

// ---- values ----

TEST_F(Template, ValuesOfALineAreJoinedWithTheirLiterals) {
    answer("s", "x");
    answer_list("l", {"a", "b"});
    answer_list("three", {"p", "q", "r"});
    EXPECT_EQ(run("n: '3'-'s'\n"), "n: 3-x\r\n");
    EXPECT_EQ(run("n: 's'='1+1'\n"), "n: x=2\r\n");
    EXPECT_EQ(run("cn: 'three'!\n"), "cn: p!\r\ncn: q!\r\ncn: r!\r\n");
    // A list makes one line per item. The name, the literals and any plain string are repeated on
    // each, whichever side of the list they stand on.
    EXPECT_EQ(run("n: 'l'-'s'\n"), "n: a-x\r\nn: b-x\r\n");
    EXPECT_EQ(run("n: 's'-'l'\n"), "n: x-a\r\nn: x-b\r\n");
}

TEST_F(Template, AttributeCharacterIsThePrefixAndDotDropsTheLastCharacter) {
    answer("dot", "value;", '.');
    answer("plus", "value", '+');
    answer_list("dots", {"ab;", "cd;"}, '.');
    // The attribute '.' is written as '!', and it also removes the final character, here the
    // semicolon. Other attributes, such as '+', are written as themselves and leave the value
    // whole.
    EXPECT_EQ(run("cn: 'dot'\n"), "!cn: value\r\n");
    EXPECT_EQ(run("cn: 'plus'\n"), "+cn: value\r\n");
    EXPECT_EQ(run("cn: 'dots'\n"), "!cn: ab\r\n!cn: cd\r\n");
}

TEST_F(Template, LinesThatReferredToSomethingUndefinedAreLeftOut) {
    answer("gone", "x", ' ', -1);
    answer("v", "y");
    // One undefined reference drops its whole line, so c is missing although 'v' had a value. Line
    // d refers to nothing and stays.
    EXPECT_EQ(run("a: 'gone'\nb: 'v'\nc: 'v' 'gone'\nd\n"), "b: y\r\nd\r\n");
}

TEST_F(Template, BackquotedLinesCallTheirNamesAndWriteNothing) {
    answer_list("names", {"f1", "f2"});
    answer("one", "fx");
    EXPECT_EQ(run("a\n`names'\nb\n"), "a\r\nb\r\n");
    // "names" itself is not recorded, because answers supplied it. Just the names it produced were
    // called.
    EXPECT_EQ(called, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(run("pre`names'\n"), "");
    // Text before the backquote is put in front of each name, so "pre" and "f1" are called as
    // "pref1".
    EXPECT_EQ(called, (std::vector<std::string>{"pref1", "pref2"}));
    EXPECT_EQ(run("`one'\n"), "");
    EXPECT_EQ(called, (std::vector<std::string>{"fx"}));
    answer("bad", "odd");
    // "odd" makes the callback return 5, which the template does not accept as a result code. A
    // code of 0, as for "broken" below, passes the callback's own text on instead.
    EXPECT_EQ(run("`bad'\n"), "!Internal error: Illegal  template error value");
    answer("fails", "broken");
    EXPECT_EQ(run("`fails'\n"), "!broken call");
}

// ---- chunks and limits ----

TEST_F(Template, LongTemplatesJoinTheirChunks) {
    std::string body, want;
    for (int k = 0; k < 12; ++k) {
        // Each line has its own number and letter, so a chunk that was lost, doubled or out of
        // order would change the result. The twelve lines make 338 characters of template text.
        std::string line = "line" + std::to_string(k) + ": " + std::string(20, static_cast<char>('a' + k));
        body += line + "\n";
        want += line + "\r\n";
    }
    EXPECT_EQ(run(body), want);
}

TEST_F(Template, SizeLimits) {
    answer("big", std::string(40000, 'z'));
    // Each line fits alone and the output of both together does not. In the next case a single
    // line's value already reaches 80000 characters, which is reported with a different text.
    EXPECT_EQ(run("a: 'big'\nb: 'big'\n"), "!Resultant string is too long");
    EXPECT_EQ(run("a: 'big''big'\n"), "!Resultant template string is too long");
    // 60000 bytes are below the limit as they stand, but base64 turns every 3 bytes into 4
    // characters, making 80000.
    answer("b64", std::string(60000, '\xe9'));
    EXPECT_EQ(run("a: 'b64'\n"), "!Resultant string is too long");
    // Just below the limit: 40000 characters with their folds fit.
    std::string one = run("a: 'big'\n");
    ASSERT_EQ(one.substr(0, 6), "a: zzz");
    EXPECT_LE(one.size(), 65535u);
}

TEST_F(Template, LargeBase64ValuesAreEncodedInPieces) {
    std::string value;
    // Because 7 is odd, the values step through all 256 bytes, NUL, CR and LF included. 20000 is
    // not a multiple of 3, so the encoding ends in padding, which must appear at the very end and
    // not between pieces.
    for (int k = 0; k < 20000; ++k) value += static_cast<char>((k * 7 + 3) & 0xFF);
    answer("v", value);
    std::string ours = run("data: 'v'\n");
    EXPECT_EQ(ours, ldif_line("data", value));
    EXPECT_EQ(decode_with_coreutils(ours), value);
}

// Code that breaks the parser's shape (as a damaged image could hold) fails
// with a text: a target that is not a string, too few values on the stack.
TEST_F(Template, DamagedCodeFails) {
    // The code is put together by hand, without the parser: one element that pushes a number, then
    // the template operator with its text and its description.
    auto run_code = [](int32_t target, const std::string &desc) {
        sy_expression *exp = sy_new_block();
        vstringl *list = nullptr;
        sy_element &n = exp->body[exp->length++];
        n = sy_element{};
        n.token = sy_numbop;
        n.nval = target;
        sy_element &t = exp->body[exp->length++];
        t = sy_element{};
        t.token = sy_templateop;
        vstring text = vs("ab"), d = vs(desc);
        sy_copysegstring(&t.tval, &list, &text, nullptr);
        sy_copysegstring(&t.tchr, &list, &d, nullptr);
        sy_stack stack{0, nullptr, 0};
        sy_value result;
        sy_set_integer(&result, 0);
        vstring reason = vs("");
        int32_t code = sy_inner_eval(&stack, nullptr, exp, 1, INT32_MAX, answering, nullptr, nullptr, nullptr,
                                     &result, &reason);
        std::string out = code == 0 ? "!" + str(reason) : sy_value_text(result);
        EXPECT_EQ(stack.length, 0);
        sy_dispose_value(&result);
        sy_stack_release(&stack);
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
        return out;
    };
    // The lengths are given explicitly because the descriptions contain zero bytes, and a plain
    // literal would be cut at the first one.
    EXPECT_EQ(run_code(5, std::string("\x01\x00\x00\x00\x02", 5)),
              "!Internal error: Zeroeth parameter to template must be string");
    // The target is a number here too, yet the missing values are what gets reported.
    EXPECT_EQ(run_code(5, std::string("\x01\x02\x02\x00\x01\x01\x01\x02\x00", 9)),
              "!Interpreter stack underflow");
}

}  // namespace
