// demo_expr.cc - the expression language: a Sieve filter and an
// expression compiled into postfix code and listed as the debug trace
// shows it.

#include <cstdio>
#include <cstring>
#include <string>

#include "sieve/sy_interp.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace {

// Callback for sy_dump_expression. The line is counted text, so its length is given as the
// precision instead of relying on a terminating zero.
boolean print_line(void *, const vstring *line) {
    std::printf("    %.*s\n", line->length, line->body);
    return TRUE;
}

// Compiles text and lists the code without evaluating it, so the assignments and stops in the
// samples have no effect here. With SY_PARSE_STATEMENTS in flags the text is read as a program of
// statements; the single expression is compiled with 0.
void compile_and_list(const char *title, const char *text, int32_t flags) {
    sy_eval_context *context = sy_init_eval_context(16, 1, nullptr);
    bigvstring source;
    biginitstrings(&source, text);
    sy_expression *code = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    initstrings(&reason, "");
    std::printf("  %s:\n", title);
    // Echoes the source line by line. The step skips the newline only when there is one, so text
    // without a final newline stops exactly at its terminating zero, and text with one does not
    // show an extra empty line.
    for (const char *line = text; *line != 0;) {
        const char *end = std::strchr(line, '\n');
        int n = end != nullptr ? static_cast<int>(end - line) : static_cast<int>(std::strlen(line));
        std::printf("    | %.*s\n", n, line);
        line += n + (end != nullptr ? 1 : 0);
    }
    if (sy_parse_expression(context, &source, nullptr, TRUE, flags, &code, &list, &reason, sy_check_function)) {
        std::printf("  compiled into postfix code:\n");
        sy_dump_expression(code, 1, 2147483647, nullptr, nullptr, print_line);
    } else {
        std::printf("  refused: %.*s\n", reason.length, reason.body);
    }
    // Reached after success and refusal alike. Both code and list start as null, so these calls
    // never get an indeterminate pointer.
    sy_dispose_expression(&code);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&context);
}

// The value of a program run through the quick interface, as text.
std::string value_text(const sy_value &v) {
    std::string out;
    switch (v.tvalue) {
    case sy_integer_type:
        return std::to_string(v.un.nvalue);
    case sy_string_type:
        // A string value is a chain of pieces that belong together, so they are joined with
        // nothing between them.
        for (const bigvstringl *p = v.un.svalue; p != nullptr; p = p->link) out.append(p->val.body, p->val.length);
        return "\"" + out + "\"";
    case sy_list_type:
        out = "{";
        // A list uses the same kind of chain, but here each node is an element of its own: nodes a
        // and b give {"a", "b"}. Comparing with the head keeps the separator off the first
        // element.
        for (const bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link) {
            if (p != v.un.lvalue) out += ", ";
            out += "\"" + std::string(p->val.body, p->val.length) + "\"";
        }
        return out + "}";
    default:
        // Other types show their number only, because no member of the union is known to be valid
        // for them.
        return "(value of type " + std::to_string(v.tvalue) + ")";
    }
}

// Compiles and runs text through the quick interface; the value goes to
// result (freed by the caller), the failure to why ("refused: ..." or
// "failed: ...").
bool run_quick(const char *text, sy_value *result, std::string *why) {
    // Left null for sy_parse_quick, which receives its address and sets up the context that
    // sy_eval_quick then uses; compile_and_list makes its context itself.
    sy_eval_context *context = nullptr;
    // Zeroed, so its link is null and the source is a chain of one node. The node lives on the
    // stack and must not be passed to a list disposal call.
    bigvstringl node{};
    biginitstrings(&node.val, text);
    sy_expression *code = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    initstrings(&reason, "");
    bool ok = false;
    // Evaluation is tried only after a successful parse, so reason belongs to the one step that
    // failed, and the prefix tells which it was.
    if (!sy_parse_quick(&context, &node, &code, &list, &reason))
        *why = "refused: " + std::string(reason.body, static_cast<size_t>(reason.length));
    else if (!sy_eval_quick(context, code, result, &reason))
        *why = "failed: " + std::string(reason.body, static_cast<size_t>(reason.length));
    else
        ok = true;
    // Callers read result after the code and context are gone, so the value must not depend on
    // either of them.
    sy_dispose_expression(&code);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&context);
    return ok;
}

void evaluate(const char *text) {
    sy_value result{};
    std::string why;
    if (!run_quick(text, &result, &why)) {
        std::printf("    %-52s %s\n", text, why.c_str());
        return;
    }
    std::printf("    %-52s -> %s\n", text, value_text(result).c_str());
    sy_dispose_value(&result);
}

// Runs a program whose value is a template's text and prints its lines.
void show_template(const char *text) {
    sy_value result{};
    std::string why;
    if (!run_quick(text, &result, &why)) {
        std::printf("    %s\n", why.c_str());
        return;
    }
    std::string out;
    // The pieces are joined before the split, since a line ending could lie across two of them. A
    // value of another type leaves out empty, and no lines are printed.
    if (result.tvalue == sy_string_type)
        for (const bigvstringl *p = result.un.svalue; p != nullptr; p = p->link) out.append(p->val.body, p->val.length);
    // For "a\r\nb" the first pass prints a and moves to 3; the second finds no ending, prints b
    // and moves past the size, which ends the loop. A final line ending adds no empty line.
    for (size_t at = 0; at < out.size();) {
        size_t eol = out.find("\r\n", at);
        if (eol == std::string::npos) eol = out.size();
        std::printf("    |%s\n", out.substr(at, eol - at).c_str());
        at = eol + 2;
    }
    sy_dispose_value(&result);
}

}  // namespace

void demo_expressions() {
    std::printf("Expression language\n");
    compile_and_list("a filter",
                     "if allof(length(\"abc\") == 3, !defined(\"x\")) {\n"
                     "  count = count + 1;\n"
                     "} elsif bal(\"a\", \"b\", \"c\", \"d\") {\n"
                     "  stop;\n"
                     "}\n",
                     SY_PARSE_STATEMENTS);
    compile_and_list("an expression", "abs(-5) * (2 + 3) > 20 && sign(1)", 0);
    // The block is never closed, which exercises the refusal branch.
    compile_and_list("a filter with an error", "if true { stop \n", SY_PARSE_STATEMENTS);
    std::printf("  evaluated:\n");
    // Works out as 6 * 7 - 2 = 40, then 40 / 4 = 10.
    evaluate("x = 6; y = x * 7 - 2; stop y / 4;");
    evaluate("stop {\"a\", \"b\"} * {\"1\", \"2\", \"3\"};");
    evaluate("stop \"postmaster@example.com\" matches \"*@*.com\";");
    evaluate("stop \"root@example.org\" matches \"*@*.com\";");
    evaluate("s = \"wildcard\"; stop s[1, 5];");
    evaluate("l = {\"red\", \"green\", \"blue\"}; stop l[2];");
    evaluate("stop sort({\"pear\", \"apple\", \"fig\", \"banana\"});");
    evaluate("stop split(\"alpha,beta;;gamma\", \",;\");");
    std::printf("  a template (a plain line, a value that needs base64, a long line folded at 76):\n");
    // The 8 characters of "fold me " taken 12 times make 96, more than fit on a line of 76.
    show_template("cn = \"Jo Example\"; note = \" starts with a blank\"; d = repl(\"fold me \", 12);\n"
                  "stop template cn: 'cn'\nnote: 'note'\ndescription: 'd'x\nendtemplate;");
}
