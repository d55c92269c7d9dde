// parser_test.cc - the compiler's code, element for element, its error
// texts, the questions it puts to the resolver, its nesting limit and its
// clean-up after a failure.
#include <dirent.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sieve/code_text.h"
#include "support/testkit.h"
#include "vorl/build_config.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

constexpr int32_t expr_mode = 0;
constexpr int32_t stmt_mode = SY_PARSE_STATEMENTS;

// Accepts every name and records "name:count"; refuses names beginning
// with "bad", and "badr" with a text of its own; "one" takes at most one
// argument, as a test of one string list does.
struct resolver_log {
    // The questions stay in the order they were asked, so a test can check the order of the calls
    // as well as their counts.
    std::vector<std::string> asked;
};
boolean recording_resolver(void *ctx, const vstring *name, int32_t cargs, int32_t *ref, vstring *reason) {
    std::string n(name->body, static_cast<size_t>(name->length));
    // The log is optional: compile passes null when a test does not care about the questions.
    if (ctx != nullptr) static_cast<resolver_log *>(ctx)->asked.push_back(n + ":" + std::to_string(cargs));
    *ref = 0;
    // Setting the reason is not yet a refusal. The name also begins with "bad", so the last line
    // refuses it, and the error then shows this text where plain "bad" gets the compiler's own
    // "Unknown or illegal symbol".
    if (n == "badr") initstrings(reason, "No such thing here");
    // This refusal depends on the count and not on the name alone, which makes the compiler try
    // its second reading of a bracketed list, where "one" gets the whole list as a single
    // argument.
    if (n == "one" && cargs > 1) {
        initstrings(reason, "Excessive arguments in call to function: one");
        return false;
    }
    // rfind with start 0 can match only at the beginning, so the result is nonzero exactly for
    // names that start with "bad".
    return n.rfind("bad", 0) != 0;
}

// The outcome of one compile. On failure code repeats the reason, so a comparison that expected
// code prints the error text in its place.
struct compiled {
    bool ok = false;
    std::string code;   // the rendered code, or the reason
    std::string reason;
};

compiled compile(const std::string &text, int32_t flags, bool multiple = true, resolver_log *log = nullptr) {
    // Long texts go on in a continuation chain.
    bigvstring primary;
    // The first 8000 characters go into the primary string and the rest is cut into pieces of up
    // to 8000, so the long texts of the nesting tests also exercise reading across the joins.
    size_t first = text.size() < 8000 ? text.size() : 8000;
    biginitstring(&primary, text.data(), static_cast<int32_t>(first));
    // The division rounds up: a text of 20000 leaves 12000, and (12000 + 7999) / 8000 gives 2
    // pieces, of 8000 and 4000. A text that fits the primary gives none. The vector has its full
    // size from the start because the links point into it and growth would move the pieces.
    std::vector<bigvstringl> pieces((text.size() - first + 7999) / 8000);
    for (size_t i = 0; i < pieces.size(); i++) {
        size_t off = first + i * 8000;
        size_t n = std::min<size_t>(8000, text.size() - off);
        // Clears the fields in front of the string but not its large buffer, which biginitstring
        // fills next. The size computed here relies on val being the last member.
        std::memset(&pieces[i], 0, sizeof(bigvstringl) - sizeof(bigvstring));
        biginitstring(&pieces[i].val, text.data() + off, static_cast<int32_t>(n));
        // The last piece ends the chain with a null link.
        pieces[i].link = i + 1 < pieces.size() ? &pieces[i + 1] : nullptr;
    }
    // Both pointers start as a nonzero junk value, so the null checks after a failed parse prove
    // that the parser cleared them itself and did not just leave them alone.
    sy_expression *exp = reinterpret_cast<sy_expression *>(1);
    vstringl *list = reinterpret_cast<vstringl *>(1);
    vstring reason;
    // The old text shows whether the parser resets the reason. Tests that expect an empty reason
    // would see "stale" if it did not.
    initstrings(&reason, "stale");
    compiled c;
    c.ok = sy_parse_expression(log, &primary, pieces.empty() ? nullptr : &pieces[0], multiple, flags, &exp,
                               &list, &reason, recording_resolver);
    c.reason = str(reason);
    if (c.ok) {
        // The code is rendered while the expression still exists; it is disposed a few lines
        // below.
        c.code = code_text(exp);
    } else {
        EXPECT_EQ(exp, nullptr);
        EXPECT_EQ(list, nullptr);
        c.code = c.reason;
    }
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    return c;
}

// The reason without its window.
std::string message(const compiled &c) { return c.reason.substr(0, c.reason.find(" [")); }

// One row of the table. Whether code is taken as rendered elements or as an error message depends
// on whether the text compiled, so a row does not say which one it expects.
struct code_case {
    int32_t flags;
    std::string text;
    std::string code; // or the message of the error
};


// The text of a template element: "tmpl 'text' [d1 d2 ...]".
std::string tmpl(const std::string &text, const std::vector<int> &desc) {
    std::string out = "tmpl '" + text + "' [";
    // The numbers are separated by single blanks with none at the end, to match the form of the
    // rendered code.
    for (size_t i = 0; i < desc.size(); i++) out += (i ? " " : "") + std::to_string(desc[i]);
    return out + "]";
}

// Declared ahead because the template cases below need it; the body stands with the nesting tests.
std::string repeat(const std::string &s, int n);

TEST(ParserCode, Table) {
    // String literals are cut into slices of 252 characters, so the 600 characters of these three
    // together compile to three strings joined by two adds.
    const std::string a252(252, 'a'), b252(252, 'b'), c96(96, 'c');
    // Lengths just below, at and above 126, where a line feed starts to end the chunk. After 125
    // characters the next line still joins the same chunk; after 127 it begins a new one.
    const std::string x125(125, 'x'), x126(126, 'x'), x127(127, 'x'), y127(127, 'y');
    // 252 characters is the longest text a chunk can hold: 251 and a blank fit, as do 252 alone,
    // and 253 are refused.
    const std::string x251(251, 'x'), x252(252, 'x');
    // n one-letter lines: the descriptor grows by three bytes a line
    auto lines = [](int n) {
        // A descriptor opens with the number of lines and the number of expressions. Each line
        // then gives its own expression count, followed by an offset and a length for each stretch
        // of text around the expressions. Here line i holds no expression and one character at
        // offset i. For 41 lines that makes 2 + 41 x 3 = 125 bytes, not yet past 126; for 42 it
        // makes 128, so the next line starts a new chunk.
        std::vector<int> d{n, 0};
        for (int i = 0; i < n; i++) d.insert(d.end(), {0, i, 1});
        return d;
    };
    // one line of n embedded expressions and nothing else
    auto exprs = [](int n) {
        // One line, n expressions in all and n on this line; then n + 1 empty stretches of text,
        // since there is one before, between and after the expressions. 123 expressions take 3 +
        // 124 x 2 = 251 bytes and are accepted, while 124 would take 253 and are refused.
        std::vector<int> d{1, n, n};
        for (int i = 0; i <= n; i++) d.insert(d.end(), {0, 0});
        return d;
    };
    // The code in front of a template element holds one entry for each embedded expression and a
    // saveu for each line, so a chunk of 41 lines needs 41 of them, and 123 expressions on one
    // line need 123 calls and a single saveu.
    std::string saves41, funcs123;
    for (int i = 0; i < 41; i++) saves41 += "saveu, ";
    for (int i = 0; i < 123; i++) funcs123 += "func a/0, ";
    // The lengths in the expected code count elements and leave out the length itself. A call is
    // two elements, its name and its argument count. In "a = b = 1" the 6 after the outer ass
    // covers ass, two numbers, the 2 and the two elements of b. An argument is preceded by its
    // length in the same way. After an if the length also covers the closing else and its own
    // length: semi, b (2), else and numb make 5. After "and" or "or" it covers the right side with
    // its bool, 2 + 1 = 3.
    const code_case cases[] = {
        // precedence and association
        {expr_mode, "1+2*3", "numb 1, numb 2, numb 3, mul, add"},
        {expr_mode, "5-3-1", "numb 5, numb 3, sub, numb 1, sub"},
        {expr_mode, "1 << 2 + 3", "numb 1, numb 2, numb 3, add, lsh"},
        {expr_mode, "a | b & c ^ d", "func a/0, func b/0, func c/0, band, func d/0, bxor, bor"},
        {expr_mode, "1 < 2 == 3 over 4", "numb 1, numb 2, lt, numb 3, numb 4, gt, eq"},
        {expr_mode, "a ^^ b && c", "func a/0, func b/0, and, numb 3, func c/0, bool, xor"},
        {expr_mode, "a && b || c", "func a/0, and, numb 3, func b/0, bool, or, numb 3, func c/0, bool"},
        {expr_mode, "-a*b", "numb 0, func a/0, sub, func b/0, mul"},
        {expr_mode, "- + -a", "func a/0"},
        {expr_mode, "+-a", "numb 0, func a/0, sub"},
        {expr_mode, "!a == b", "func a/0, not, func b/0, eq"},
        {expr_mode, "not !a", "func a/0, bool"},
        {expr_mode, "~~~a", "func a/0, bnot"},
        {expr_mode, "~~a", "func a/0"},
        {expr_mode, "!~~!!a", "func a/0, bool, not"},
        // tests and comparators
        {expr_mode, "a contains b", "func a/0, func b/0, contains c1"},
        {expr_mode, "a contains_phrase b", "func a/0, func b/0, cphrase c2"},
        {expr_mode, "a CONTAINS :comparator \"i;ascii-casemap\" b", "func a/0, func b/0, contains c2"},
        {expr_mode, "a is :comparator \"i;octet\" b", "func a/0, func b/0, is c1"},
        {expr_mode, "a matches b", "func a/0, func b/0, matches c1"},
        // assignments through the save area
        {expr_mode, "a = b = 1", "ass, numb 6, ass, numb 1, numb 1, numb 2, func b/0, numb 2, func a/0"},
        {expr_mode, "x += 2", "assadd, numb 3, lparen, numb 2, add, numb 2, func x/0"},
        {expr_mode, "x <<= y", "asslsh, numb 4, lparen, func y/0, lsh, numb 2, func x/0"},
        {expr_mode, "x |= 1", "assor, numb 3, lparen, numb 1, bor, numb 2, func x/0"},
        {expr_mode, "a :=: b", "exch, numb 2, func b/0, numb 2, func a/0"},
        {expr_mode, "f(1) := 2 + 3", "ass, numb 3, numb 2, numb 3, add, numb 4, func f()/1, numb 1, numb 1"},
        // increments
        {expr_mode, "++a", "preinc a"},
        {expr_mode, "--?a", "predec a"},
        {expr_mode, "a++ + b--", "postinc a, postdec b, add"},
        {expr_mode, "++1", "Increment/decrement can only be applied to variables"},
        // argument styles
        {expr_mode, "f(1, g)", "func f()/2, numb 1, numb 1, numb 2, func g/0"},
        {expr_mode, "f[1]", "func f()/1, numb 1, numb 1"},
        {expr_mode, "f 1 \"s\"", "func f/2, numb 1, numb 1, numb 1, str 's'"},
        {expr_mode, "f g h", "func f/1, numb 5, func g/1, numb 2, func h/0"},
        {stmt_mode, "header :contains \"from\" \"x\"",
         "func header/3, numb 1, kw :contains, numb 1, str 'from', numb 1, str 'x'"},
        // a bracketed list right after a name in a filter: the call's
        // arguments where that compiles, else the first argument, a list
        {stmt_mode, "h [\"a\", \"b\"]", "func h()/2, numb 1, str 'a', numb 1, str 'b'"},
        {stmt_mode, "one [\"a\", \"b\"]", "func one/1, numb 5, str 'a', list, str 'b', list, comma"},
        {stmt_mode, "if not one [\"a\", \"b\"] {x;}",
         "func one/1, numb 5, str 'a', list, str 'b', list, comma, not, if, numb 3, semi, func x/0"},
        {stmt_mode, "h [\"a\", \"b\"] \"x\"", "func h/2, numb 5, str 'a', list, str 'b', list, comma, numb 1, str 'x'"},
        {stmt_mode, "h :k [\"a\"] \"x\"", "func h/3, numb 1, kw :k, numb 1, str 'a', numb 1, str 'x'"},
        {stmt_mode, "h [\"a\"] [\"x\", \"y\"]",
         "func h/2, numb 1, str 'a', numb 5, str 'x', list, str 'y', list, comma"},
        {stmt_mode, "allof(h [\"a\"] \"x\", one [\"b\", \"c\"])",
         "func allof()/2, numb 6, func h/2, numb 1, str 'a', numb 1, str 'x', numb 8, func one/1, numb 5, str 'b', "
         "list, str 'c', list, comma"},
        // ... but never where the text compiles as the language reads it
        {stmt_mode, "if h [\"a\"] \"x\";", "func h()/1, numb 1, str 'a', if, numb 2, semi, str 'x'"},
        {stmt_mode, "f :k h [\"a\"] \"x\"",
         "func f/3, numb 1, kw :k, numb 4, func h()/1, numb 1, str 'a', numb 1, str 'x'"},
        {stmt_mode, "f :k one [\"a\", \"b\"]", "Excessive arguments in call to function: one"},
        {stmt_mode, "one (\"a\", \"b\")", "Excessive arguments in call to function: one"},
        {expr_mode, "h [\"a\"] \"x\"", "Junk at end of expression"},
        {expr_mode, "one [\"a\", \"b\"]", "Excessive arguments in call to function: one"},
        // when both readings fail, the error found further into the text
        {stmt_mode, "h [\"a\"] \"x\"; one(1, 2)", "Excessive arguments in call to function: one"},
        {stmt_mode, "if h [\"a\"] \"x\"; one(1, 2)", "Excessive arguments in call to function: one"},
        {expr_mode, "?f", "func f/0"},
        {expr_mode, "datetime()", "Illegal terminal element found in expression"},
        {expr_mode, "f(1", "Closing \")\" is missing from f function call"},
        {expr_mode, "f[1", "Closing \"]\" is missing from f function call"},
        {expr_mode, "bad", "Unknown or illegal symbol bad"},
        {expr_mode, "badr", "No such thing here"},
        // lists
        {expr_mode, "()", "rcurl"},
        {expr_mode, "[]", "rcurl"},
        {expr_mode, "{}", "rcurl"},
        {expr_mode, "{a}", "func a/0, list"},
        {expr_mode, "(1, 2, 3)", "numb 1, list, numb 2, list, comma, numb 3, list, comma"},
        {expr_mode, "{1 2 3}", "numb 1, list, numb 2, list, numb 3, list, comma, list, comma, list"},
        {expr_mode, "{a b, \"s\" {1}}",
         "func a/0, list, func b/0, list, comma, list, str 's', list, numb 1, list, list, comma, list, comma"},
        {expr_mode, "(1", "Closing \")\" is missing from expression"},
        {expr_mode, "[1", "Closing \"]\" is missing from expression"},
        {expr_mode, "{1", "Closing \"}\" is missing from expression"},
        // long literals
        {expr_mode, "\"" + a252 + b252 + c96 + "\"",
         "str '" + a252 + "', str '" + b252 + "', add, str '" + c96 + "', add"},
        // statements
        {stmt_mode, "if a {b;} else {c;}", "func a/0, if, numb 5, semi, func b/0, else, numb 2, func c/0"},
        {stmt_mode, "if a {b;} elsif c {d;} else {e;}",
         "func a/0, if, numb 5, semi, func b/0, else, numb 11, func c/0, if, numb 5, semi, func d/0, else, "
         "numb 2, func e/0"},
        {stmt_mode, "if a {b; c}", "func a/0, if, numb 6, semi, func b/0, semi, func c/0"},
        {stmt_mode, "stop;", "str '', stop"},
        {stmt_mode, "stop 1; a", "numb 1, stop, semi, func a/0"},
        {stmt_mode, "if a {}", "Illegal terminal element found in expression"},
        {stmt_mode, "if a {b", "Improperly terminated {} structure"},
        {stmt_mode, "a b c", "func a/1, numb 5, func b/1, numb 2, func c/0"},
        {stmt_mode, "a )", "Junk at end of statement"},
        {stmt_mode | SY_PARSE_LOOPS, "loop {exitif a; b}", "loop, numb 6, func a/0, exitif, semi, func b/0"},
        {stmt_mode, "loop a;", "Loop not allowed in this context"},
        {stmt_mode, "exitif a;", "Exitif must appear inside of loop"},
        {stmt_mode, "{1}", "numb 1, list"},
        {stmt_mode, "require [\"a\", \"b\"]; require \"c\"; x", "func x/0"},
        {stmt_mode, "require 1;", "Require argument must be constant string or list"},
        {stmt_mode, "require [1];", "Require argument list must be constant strings"},
        {stmt_mode, "require [\"a\";", "Right bracket missing after require"},
        {stmt_mode, "require \"a\" x", "Semicolon missing after require"},
        {stmt_mode, "require \"badr\";", "No such thing here"},
        {stmt_mode, "x; require \"a\";", "Require not allowed in this context"},
        {expr_mode, "if", "If not allowed in this context"},
        {expr_mode, "else", "Else not allowed in this context"},
        {expr_mode, "elsif", "Elsif not allowed in this context"},
        {expr_mode, "loop", "Loop not allowed in this context"},
        {expr_mode, "exitif", "Exitif not allowed in this context"},
        {expr_mode, "a ? b : c", "Junk at end of expression"},
        {expr_mode, "a; b", "func a/0, semi, func b/0"},
        {expr_mode, "1;;2;", "numb 1, semi, numb 2"},
        {expr_mode | (2 << SY_PARSE_DEBUG_SHIFT), "1", "debug 2, numb 1"},
        // templates
        {expr_mode, "template Hello 'name'\nBye\nendtemplate",
         "clru, str '', func name/0, saveu, saveu, tmpl 'Hello Bye' [2 1 1 0 6 6 0 0 6 3]"},
        {expr_mode, "template a''b `x' \nendtemplate + 1",
         "clru, str '', setu 2, func x/0, saveu, tmpl 'a'b ' [1 1 1 0 4 4 0], numb 1, add"},
        {expr_mode, "template sendtemplate endTemplate", "clru, str '', saveu, tmpl 'sendtemplate ' [1 0 0 0 13]"},
        {expr_mode, "template 'template x endtemplate' endtemplate", "Templates cannot be nested"},
        {expr_mode, "template 'x", "Improperly terminated template expression"},
        {expr_mode, "template abc", "End of expression before end of template"},
        {expr_mode, "template " + std::string(300, 'x') + " endtemplate", "Template string is too long"},
        // chunks: a line feed ends one once the text or the descriptor is past 126 bytes
        {expr_mode, "template " + x125 + "\nb\nendtemplate",
         "clru, str '', saveu, saveu, " + tmpl(x125 + "b", {2, 0, 0, 0, 125, 0, 125, 1})},
        {expr_mode, "template " + x127 + "\n" + y127 + "\nb\nendtemplate",
         "clru, str '', saveu, " + tmpl(x127, {1, 0, 0, 0, 127}) + ", str '', saveu, " +
             tmpl(y127, {1, 0, 0, 0, 127}) + ", add, str '', saveu, " + tmpl("b", {1, 0, 0, 0, 1}) + ", add"},
        {expr_mode, "template " + x127 + "\nendtemplate",
         "clru, str '', saveu, " + tmpl(x127, {1, 0, 0, 0, 127}) + ", str '', " + tmpl("", {0, 0}) + ", add"},
        {expr_mode, "template " + repeat("x\n", 41) + "endtemplate",
         "clru, str '', " + saves41 + tmpl(std::string(41, 'x'), lines(41))},
        {expr_mode, "template " + repeat("x\n", 42) + "y\nendtemplate",
         "clru, str '', " + saves41 + "saveu, " + tmpl(std::string(42, 'x'), lines(42)) + ", str '', saveu, " +
             tmpl("y", {1, 0, 0, 0, 1}) + ", add"},
        // limits
        {expr_mode, "template " + x252 + "\nendtemplate",
         "clru, str '', saveu, " + tmpl(x252, {1, 0, 0, 0, 252}) + ", str '', " + tmpl("", {0, 0}) + ", add"},
        {expr_mode, "template " + x252 + "x\nendtemplate", "Template string is too long"},
        {expr_mode, "template " + x126 + "\n" + x127 + "\nendtemplate", "Template string is too long"},
        {expr_mode, "template " + x251 + " endtemplate",
         "clru, str '', saveu, " + tmpl(x251 + " ", {1, 0, 0, 0, 252})},
        {expr_mode, "template " + repeat("'a'", 123) + "endtemplate",
         "clru, str '', " + funcs123 + "saveu, " + tmpl("", exprs(123))},
        {expr_mode, "template " + repeat("'a'", 124) + "\nendtemplate", "Template contains too many expressions"},
        {expr_mode, "template 'f(template a endtemplate)' endtemplate", "Templates cannot be nested"},
        {expr_mode, "template 'x;' endtemplate", "Improperly terminated template expression"},
        {expr_mode, "template 'x' endtemplate + template y\nendtemplate",
         "clru, str '', func x/0, saveu, " + tmpl(" ", {1, 1, 1, 0, 0, 0, 1}) + ", clru, str '', saveu, " +
             tmpl("y", {1, 0, 0, 0, 1}) + ", add"},
        {expr_mode, "template a\nendtemplat", "End of expression before end of template"},
        // where the closing word counts
        {expr_mode, "template endtemplate", "clru, str '', " + tmpl("", {0, 0})},
        {expr_mode, "template 'x'ENDTEMPLATE", "clru, str '', func x/0, saveu, " + tmpl("", {1, 1, 1, 0, 0, 0, 0})},
        {expr_mode, "template ''endtemplate", "clru, str '', saveu, " + tmpl("'", {1, 0, 0, 0, 1})},
        {expr_mode, "template a\tendtemplate", "clru, str '', saveu, " + tmpl("a\t", {1, 0, 0, 0, 2})},
        {expr_mode, "template eendtemplate xendtemplate endtemp\nendtemplate",
         "clru, str '', saveu, " + tmpl("eendtemplate xendtemplate endtemp", {1, 0, 0, 0, 33})},
        // blanks, line ends and quotes
        {expr_mode, "template a  \t\n b \t \nendtemplate",
         "clru, str '', saveu, saveu, " + tmpl("a b", {2, 0, 0, 0, 1, 0, 1, 2})},
        {expr_mode, "template a \v \nendtemplate", "clru, str '', saveu, " + tmpl("a \v", {1, 0, 0, 0, 3})},
        {expr_mode, "template a \rb \r\nendtemplate", "clru, str '', saveu, " + tmpl("ab", {1, 0, 0, 0, 2})},
        {expr_mode, "template a\n\nendtemplate", "clru, str '', saveu, saveu, " + tmpl("a", {2, 0, 0, 0, 1, 0, 1, 0})},
        {expr_mode, "template a 'x' b`'\nendtemplate",
         "clru, str '', func x/0, saveu, " + tmpl("a  b'", {1, 1, 1, 0, 2, 2, 3})},
        {expr_mode, "template `f 1' `y = 2'\nendtemplate",
         "clru, str '', setu 2, func f/1, numb 1, numb 1, setu 2, ass, numb 1, numb 2, numb 2, func y/0, saveu, " +
             tmpl(" ", {1, 2, 2, 0, 0, 0, 1, 1, 0})},
    };
    for (const code_case &c : cases) {
        // The table runs with multiple set, so each text is compiled to its end and junk after a
        // complete expression counts as an error.
        compiled r = compile(c.text, c.flags);
        // A failed case is compared by its message without the bracketed window of source text, so
        // the rows need not repeat their input. The label is cut to 80 characters because some
        // template texts run to hundreds.
        EXPECT_EQ(r.ok ? r.code : message(r), c.code) << c.text.substr(0, 80);
    }
}

TEST(ParserCode, MultipleFalseStopsAfterTheFirst) {
    // Stopping means the rest is not even checked. The second text ends in a stray bracket that
    // would be an error if it were read, yet it compiles to the call of a alone.
    EXPECT_EQ(compile("a; b", expr_mode, false).code, "func a/0");
    EXPECT_EQ(compile("a; )", stmt_mode, false).code, "func a/0");
}

TEST(ParserCode, NothingToCompileGivesFalseWithEmptyReason) {
    // A text of blanks and comments, or one with nothing but a require, yields no code. The parser
    // answers false as it does for an error, so the empty reason is the only thing that tells a
    // caller the two apart.
    for (const char *text : {"", "  # c\n", "/* x */", "require \"a\";"}) {
        compiled r = compile(text, stmt_mode);
        EXPECT_FALSE(r.ok) << text;
        EXPECT_EQ(r.reason, "") << text;
    }
}

TEST(ParserCode, TooManyArguments) {
    // Builds the arguments 0 to 20, which is 21 of them and one too many.
    std::string args;
    for (int i = 0; i < 21; i++) args += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(message(compile("f(" + args + ")", expr_mode)), "Function f called with too many parameters");
    // Cutting at the last comma removes the 20 and leaves 0 to 19, so the same call with 20
    // arguments is accepted and the limit is fixed from both sides.
    args.erase(args.rfind(','));
    EXPECT_TRUE(compile("f(" + args + ")", expr_mode).ok);
}

// Lengths are counted across the 252-element blocks.
TEST(ParserCode, IfElseAcrossBlocks) {
    // A hundred calls with 99 separators make 299 elements, more than one block holds, so the then
    // part and the else part each run over a block boundary.
    std::string body, expect_body;
    for (int i = 0; i < 100; i++) {
        body += "b; ";
        // The source has a semicolon after each statement, but the code has one only between
        // statements, so the first is added without it.
        expect_body += std::string(i ? ", semi, " : "") + "func b/0";
    }
    compiled r = compile("if a {" + body + "} else {" + body + "}", stmt_mode);
    ASSERT_TRUE(r.ok) << r.reason;
    // then part: semi + 100 x 2 + 99 semis + else + L2 = 302; else part 299
    EXPECT_EQ(r.code, "func a/0, if, numb 302, semi, " + expect_body + ", else, numb 299, " + expect_body);
}

TEST(ParserCode, ResolverIsAskedWithTheCounts) {
    // The count also tells the resolver how a name is used: -2 for a capability in a require, -1
    // for the target of ++, and 256 added for a name written with a question mark. So ?v asks with
    // 256 and ?w with its one argument asks with 257. The keyword in "k :a 1" counts as an
    // argument, which makes 2.
    resolver_log log;
    compiled r = compile("require [\"cap\"]; f(1, ?v); ?w x; ++y; ?z--; k :a 1", stmt_mode, true, &log);
    ASSERT_TRUE(r.ok) << r.reason;
    // An argument is asked about before the call that holds it, v before f and x before w, because
    // the count of the outer call is known only once its arguments have been read.
    EXPECT_EQ(log.asked, (std::vector<std::string>{"cap:-2", "v:256", "f:2", "x:0", "w:257", "y:-1", "z:256",
                                                   "k:2"}));
}

// The second reading of a filter puts the call to the resolver first and
// takes the list as one argument only when the call is refused.
TEST(ParserCode, FilterListIsOneArgumentOnlyWhenTheCallIsRefused) {
    resolver_log log;
    compiled r = compile("one [\"a\", \"b\"]", stmt_mode, true, &log);
    ASSERT_TRUE(r.ok) << r.reason;
    // The first reading failed with a message of its own along the way; a successful second
    // reading must not leave that text behind.
    EXPECT_EQ(r.reason, "");
    // The first question comes from the ordinary reading, which fails. The second reading then
    // asks again with two arguments and, refused once more, asks with the list as one.
    EXPECT_EQ(log.asked, (std::vector<std::string>{"one:2", "one:2", "one:1"}));
}

TEST(ParserCode, StoreModeNumbersTheSlices) {
    bigvstring text;
    // Both literals are shorter than 252 characters, so each takes a single slice and the first
    // two elements of the code are the two strings.
    biginitstrings(&text, ("\"" + std::string(200, 'x') + "\" + \"" + std::string(100, 'y') + "\"").c_str());
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    // A failure must stop the test here, because the lines below read through exp.
    ASSERT_TRUE(sy_parse_expression(nullptr, &text, nullptr, true, SY_PARSE_STORE, &exp, &list, &reason,
                                    recording_resolver));
    // In this mode the link field holds a number and not an address, so it is compared as an
    // integer and must not be followed. The first slice is numbered 0 and the second 512.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(exp->body[0].sval.link), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(exp->body[1].sval.link), 512u);
    EXPECT_EQ(exp->body[1].sval.base, 0);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
}

// ---- nesting ----

// Runs body on a thread with a 256 KB stack.
template <typename F>
void on_small_stack(F body) {
    // Running off a small stack crashes the test, so recursion that grows with the input shows up
    // here even where the main thread's larger stack would hide it.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // pthread_create needs a plain function pointer; the lambda captures nothing, so it converts
    // to one, and it receives the body through the void pointer.
    auto run = [](void *p) -> void * {
        (*static_cast<F *>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    // The thread works on the parameter body of this function, so the join has to come before the
    // return.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

TEST(ParserNesting, DeepestAcceptedCompilesOnASmallStackOneMoreIsRefused) {
    // The checks run on the other thread, where an ASSERT would only leave this lambda; the test
    // function itself goes on after the join.
    on_small_stack([] {
        // In expression mode each bracket or call is one level.
        const int limit = VORL_EXPR_MAX_NESTING;
        // The last pair has no closing text: in "a = a = 1" each right side is compiled inside the
        // assignment before it, so a chain of assignments nests just as brackets do.
        for (const auto &[open, close] : std::vector<std::pair<std::string, std::string>>{
                 {"(", ")"}, {"[", "]"}, {"{", "}"}, {"f(", ")"}, {"a = ", ""}}) {
            compiled at = compile(repeat(open, limit) + "1" + repeat(close, limit), expr_mode);
            EXPECT_TRUE(at.ok) << open << at.reason.substr(0, 60);
            // One level more has to give an error message and not a crash. Trying both sides of
            // the limit also catches a count that is off by one for just one kind of bracket.
            compiled over = compile(repeat(open, limit + 1) + "1" + repeat(close, limit + 1), expr_mode);
            EXPECT_EQ(message(over), "Expression nested too deeply") << open;
        }
        // In statement mode every statement is a level as well.
        EXPECT_TRUE(compile(repeat("if a ", limit - 1) + "stop;", stmt_mode).ok);
        // The final stop is a statement and takes a level too: limit - 1 ifs and the stop reach
        // the limit exactly, and one more if goes past it.
        EXPECT_EQ(message(compile(repeat("if a ", limit) + "stop;", stmt_mode)), "Expression nested too deeply");
    });
}

TEST(ParserNesting, LongElsifChainsAndListsNeedNoDeepRecursion) {
    on_small_stack([] {
        // A hundred thousand links are far more than a call for each would allow on this stack, so
        // the chain has to be compiled by a loop. The nesting limit must not count the links
        // either, or the text would be refused. At 13 characters each they also make a text of
        // about 1.3 million characters, which compile passes on as a long continuation chain.
        const int count = 100000;
        compiled r = compile("if a {b;}" + repeat(" elsif a {b;}", count) + " else {c;}", stmt_mode);
        ASSERT_TRUE(r.ok) << r.reason;
        // each elsif adds nine elements; the first else part holds them all and c
        std::string head = "func a/0, if, numb 5, semi, func b/0, else, numb " + std::to_string(count * 9 + 2) +
                           ", func a/0, if";
        // Only the two ends are compared. The nine elements of an elsif are its condition (2), if,
        // a length, semi, the call of b (2), else and a length, so the first else part has 900000
        // elements and the two of c.
        EXPECT_EQ(r.code.substr(0, head.size()), head);
        // The expected tail is exactly 32 characters long, and the last else covers only the call
        // of c.
        EXPECT_EQ(r.code.substr(r.code.size() - 32), "func b/0, else, numb 2, func c/0");
        compiled l = compile("{" + repeat("1 ", count) + "}", expr_mode);
        ASSERT_TRUE(l.ok) << l.reason;
        // Elements separated by blanks are all put down first and joined at the end, so the code
        // begins with a plain run of values. The first 29 characters show two whole elements and
        // the start of the third.
        EXPECT_EQ(l.code.substr(0, 29), "numb 1, list, numb 1, list, n");
    });
}

// ---- failures ----

int open_descriptors() {
    // The count takes in the entries "." and ".." and the descriptor that opendir itself holds.
    // These are the same in each call, so only the difference between two counts has a meaning.
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) count++;
    closedir(d);
    return count;
}

TEST(ParserFailure, IncludeFilesAreClosedWhenTheParseFails) {
    TempDir dir;
    // The inner file stops after the operator, so the right operand must come from the text that
    // follows both includes. The expression therefore runs across the two ends of file.
    std::string inner = dir.write("inner.recipe", "1 +\n");
    std::string outer = dir.write("outer.recipe", "%INCLUDE " + inner + "\n");
    // Taken after the files are written, so that only the parser's own descriptors can make a
    // difference.
    int before = open_descriptors();
    // The bracket comes where an operand is due, so the parse fails after going through two levels
    // of include.
    compiled r = compile("%INCLUDE " + outer + "\n)", SY_PARSE_DIRECTIVES);
    EXPECT_EQ(message(r), "Illegal terminal element found in expression");
    EXPECT_EQ(open_descriptors(), before);
    // The same files in a parse that succeeds: the 1 and the plus come from the inner file and the
    // 2 from the main text. The name is quoted this time and given without its .recipe ending.
    compiled ok = compile("%INCLUDE \"" + dir.file("outer") + "\"\n2", SY_PARSE_DIRECTIVES);
    EXPECT_EQ(ok.code, "numb 1, numb 2, add");
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vorl::test
