// filter_resolver_test.cc - the filter name resolver and the routing of
// the filter function callback: the mail function table, require
// capabilities and rules, mapping tables hiding other names, the common
// checks of every mail function and the mapping-table call.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "config/mapping_tables.h"
#include "sieve/sieve_kit.h"
#include "support/testkit.h"
#include "vorl/config/mapping.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/expr.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

using vorl::test::str;
using vorl::test::vs;

namespace {

// The mail function table holds this value as maxargs where a function has no upper limit, so the
// table test compares it like an ordinary count.
constexpr int32_t kAny = INT32_MAX;
// Passed where the argument count goes, this turns a resolver call into a request for a capability
// instead of a use of the name.
constexpr int32_t kRequire = -2;

// The mail functions as the filter language defines them.
struct Entry { const char *name; int32_t min, max; };
// Position matters here: entry k has the reference 65635 + k, so redirect at index 13 is 65648 and
// the last entry, vacation at index 17, is 65652. Inserting or moving an entry shifts the literal
// references written out in the tests below.
const Entry kMail[] = {
    {"address", 2, kAny}, {"bitbucket", 0, 0}, {"body", 1, kAny},    {"bodycontains", 1, kAny},
    {"debug", 1, 1},      {"discard", 0, 0},   {"envelope", 1, kAny}, {"exists", 1, 1},
    {"fileinto", 1, 1},   {"header", 1, kAny}, {"hold", 0, 0},       {"keep", 0, 0},
    {"monitor", 1, 2},    {"redirect", 1, 1},  {"reject", 1, 1},     {"size", 0, kAny},
    {"translate", 3, 3},  {"vacation", 1, kAny},
};

using Outcome = vorl::test::Resolved;

Outcome resolve(void *context, const std::string &name, int32_t cargs) {
    return vorl::test::resolve_with(mm_check_function, context, name, cargs);
}

// An evaluation context with a language context and no filter or message.
struct Context {
    // Value initialization leaves econtext and mcontext null and no capability bit set, so every
    // require rule starts out unsatisfied.
    mm_eval_context c{};
    Context() { c.scontext = sy_init_eval_context(10, 1, nullptr); }
    ~Context() { sy_dispose_eval_context(&c.scontext); }
};

// Compiles filter text (statement mode) with the given resolver; the
// parser's reason without its position.
std::string compile(void *context, const std::string &text,
                    sy_check_function_routine resolver = mm_check_function, sy_expression **out = nullptr,
                    vstringl **list = nullptr) {
    bigvstring source;
    biginitstring(&source, text.data(), static_cast<int32_t>(text.size()));
    sy_expression *exp = nullptr;
    vstringl *texts = nullptr;
    vstring why = vs("");
    bool ok = sy_parse_expression(context, &source, nullptr, true, SY_PARSE_STATEMENTS, &exp, &texts, &why,
                                  resolver);
    // Ownership splits here: a caller that passes out also has to pass list, and on success must
    // dispose of both. In every other case, a failed parse included, they are released here and
    // the caller's pointers stay untouched.
    if (out != nullptr && ok) {
        *out = exp;
        *list = texts;
    } else {
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&texts);
    }
    if (ok) return "ok";
    std::string r = str(why);
    // The position starts at the first " [" of the reason. Without one, find gives npos and substr
    // keeps the whole text.
    return r.substr(0, r.find(" ["));
}

// A direct call of the callback with an empty frame.
Outcome call(void *context, const std::string &name, int32_t fref, int32_t argc, int32_t fop = 0) {
    sy_fparams frame{};
    frame.a = argc;
    sy_value result;
    // The result gets a definite type before the call because it is disposed of afterwards even
    // when the callback refuses and stores nothing.
    result.tvalue = sy_integer_type;
    result.un.nvalue = 0;
    vstring n = vs(name), reason = vs("");
    int32_t code = mm_eval_function(context, fop, &n, fref, argc, &frame, nullptr, &result, &reason);
    sy_dispose_value(&result);
    // The return code is kept twice: as ok when it is 1, and unchanged in ref. The callback tests
    // therefore read ref as the return code, 0 for a refusal, and not as a function reference.
    return {code == 1, code, str(reason)};
}

// The stream lives at namespace scope because the output hook is a plain function pointer and
// cannot carry it as captured state.
FILE *debug_stream = nullptr;
FILE *debug_output() { return debug_stream; }

// Runs body with the debug output going to a temporary file; what was written.
template <class F>
std::string debug_written(F body) {
    debug_stream = tmpfile();
    os_environment.output_proc = debug_output;
    body();
    // The hook is taken out before the stream is read and closed, so later debug output cannot
    // reach a closed file.
    os_environment.output_proc = nullptr;
    std::string text;
    // A stream open for update must be repositioned between writing and reading; this also puts
    // the reading at the start.
    rewind(debug_stream);
    // ch is an int so that a byte of 0xFF stays distinct from EOF.
    for (int ch; (ch = fgetc(debug_stream)) != EOF;) text += static_cast<char>(ch);
    fclose(debug_stream);
    return text;
}

}  // namespace

TEST(MailFunctions, TableAndReferencesInAnyCase) {
    // Checked at compile time, because the loops here and in the callback test index kMail up to
    // MM_STANDARD_FUNCTIONS.
    static_assert(sizeof(kMail) / sizeof(kMail[0]) == MM_STANDARD_FUNCTIONS);
    for (int k = 0; k < MM_STANDARD_FUNCTIONS; ++k) {
        const sy_standard_function_info &f = mm_standard_functions[k];
        EXPECT_EQ(str(f.name), kMail[k].name);
        EXPECT_EQ(f.minargs, kMail[k].min) << kMail[k].name;
        EXPECT_EQ(f.maxargs, kMail[k].max) << kMail[k].name;
        if (k > 0) {
            // Strictly less: this rules out a duplicate name as well as a wrong order.
            EXPECT_LT(str(mm_standard_functions[k - 1].name), str(f.name));
        }
        std::string upper = kMail[k].name;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        for (const std::string &spelling : {std::string(kMail[k].name), upper}) {
            // The null context leaves the require rules out, and the smallest count passes the
            // argument check, so only the name lookup decides.
            Outcome o = resolve(nullptr, spelling, kMail[k].min);
            EXPECT_TRUE(o.ok) << spelling << ": " << o.reason;
            EXPECT_EQ(o.ref, 65635 + k) << spelling;
        }
    }
}

TEST(FilterResolver, CountsRequireAndFallback) {
    Context with;
    mm_eval_context *c = &with.c;
    // A reference is expected even from some refusals: a mail function with a wrong count or a
    // missing require still reports its number, as redirect with 2 arguments gives 65648. Rows
    // expecting -99 are unknown names and require requests, which yield no reference.
    struct Case { void *ctx; const char *name; int32_t cargs; bool ok; int32_t ref; const char *reason; } cases[] = {
        {nullptr, "redirect", 2, false, 65648, "Excessive arguments in call to function: redirect"},
        {nullptr, "translate", 2, false, 65651, "Insufficient arguments in call to function: translate"},
        {nullptr, "fileinto", 1, true, 65643, ""},      // no context: no require rules
        {c, "fileinto", 1, false, 65643, "Fileinto not listed in require clause prior to use"},
        {c, "Vacation", 1, false, 65652, "Vacation not listed in require clause prior to use"},
        {c, "envelope", 2, false, 65641, "Envelope not listed in require clause prior to use"},
        {c, "REJECT", 1, false, 65649, "Reject not listed in require clause prior to use"},
        {c, "keep", 0, true, 65646, ""},
        {c, "keep", 1, false, 65646, "Excessive arguments in call to function: keep"},
        {c, "abs", 1, true, 32768, ""},                  // a built-in
        {c, "total", 0, true, 0, ""},                    // a variable of the language context
        {nullptr, "total", 0, false, -99, "Unknown function/variable found: total"},
        {nullptr, "fileinto", kRequire, false, -99, "Context is not initialized for require check fileinto"},
        {c, "FILEINTO", kRequire, false, -99, "Unknown function required: FILEINTO"},
        // the body test and the two comparators are always there: named, they set no bit
        {c, "body", kRequire, true, -99, ""},
        {c, "comparator-i;octet", kRequire, true, -99, ""},
        {c, "comparator-i;ascii-casemap", kRequire, true, -99, ""},
        {c, "Comparator-i;octet", kRequire, false, -99, "Unknown function required: Comparator-i;octet"},
        {c, "comparator-i;ascii-numeric", kRequire, false, -99,
         "Unknown function required: comparator-i;ascii-numeric"},
    };
    for (const Case &k : cases) {
        Outcome o = resolve(k.ctx, k.name, k.cargs);
        EXPECT_EQ(o.ok, k.ok) << k.name << " " << k.cargs << ": " << o.reason;
        EXPECT_EQ(o.ref, k.ref) << k.name << " " << k.cargs;
        EXPECT_EQ(o.reason, k.reason) << k.name << " " << k.cargs;
    }
    // Checked before the first accepted capability that has a bit: neither the refused requests
    // nor the always available names above may have changed the mask.
    EXPECT_EQ(c->required, 0);
    for (const char *cap : {"envelope", "fileinto", "reject", "vacation"}) EXPECT_TRUE(resolve(c, cap, kRequire).ok);
    // The four capabilities add up to exactly these bits, 2 + 4 + 16 + 1024 = 1046; an equality
    // test also catches a stray extra one.
    EXPECT_EQ(c->required, 0x2 | 0x4 | 0x10 | 0x400);
    // The uses refused in the table above now pass, in any letter case, although the capability
    // name itself must be spelled in lower case.
    for (const char *name : {"fileinto", "VACATION", "reject"}) EXPECT_TRUE(resolve(c, name, 1).ok) << name;
    EXPECT_TRUE(resolve(c, "envelope", 2).ok);
}

TEST(FilterResolver, RequireMustComeBeforeTheUse) {
    struct Case { const char *text; const char *reason; } cases[] = {
        {"fileinto \"inbox\";", "Fileinto not listed in require clause prior to use"},
        {"require \"fileinto\"; fileinto \"inbox\";", "ok"},
        {"require [\"reject\", \"vacation\"]; reject \"no\"; vacation \"away\";", "ok"},
        {"fileinto \"inbox\"; require \"fileinto\";", "Fileinto not listed in require clause prior to use"},
        {"require \"FileInto\"; fileinto \"inbox\";", "Unknown function required: FileInto"},
        {"require \"imap4flags\";", "Unknown function required: imap4flags"},
        {"require [\"body\", \"comparator-i;octet\"]; body :comparator \"i;octet\" \"x\";", "ok"},
        {"keep; discard; KEEP;", "ok"},
    };
    for (const Case &k : cases) {
        // Each text gets a new context, since the capability bits stay set in it: a require from
        // an earlier row would let a later fileinto through. The row with require after fileinto
        // fails because the check happens while parsing, in text order.
        Context with;
        EXPECT_EQ(compile(&with.c, k.text), k.reason) << k.text;
    }
    // A mapping template compiles without a context: no require applies.
    EXPECT_EQ(compile(nullptr, "fileinto \"inbox\";"), "ok");
}

// A mapping table named filter_keep hides the mail function keep.
class FilterResolverTables : public vorl::test::MappingTables {};

TEST_F(FilterResolverTables, MappingNamedFilterKeepHidesKeep) {
    EXPECT_TRUE(resolve(nullptr, "keep", 0).ok);
    const int32_t table = add_table("filter_keep", {{"*", "$0$Y"}});
    // One argument is too many for the mail function keep but right for a mapping, so success
    // proves that the table was chosen.
    Outcome one = resolve(nullptr, "keep", 1);
    EXPECT_TRUE(one.ok) << one.reason;
    // Mapping references start after 32867: table number 1 would be 32868, the reference
    // with_table hands out below.
    EXPECT_EQ(one.ref, table + 32867);
    // A count that suits the mail function does not bring it back. The hiding is by name alone,
    // and a mapping takes one to three arguments.
    EXPECT_EQ(resolve(nullptr, "keep", 0).reason, "Insufficient arguments in call to mapping: keep");
    EXPECT_EQ(resolve(nullptr, "keep", 4).reason, "Excessive arguments in call to mapping: keep");
}

TEST(FilterCallback, WithoutContextEveryMailFunctionFailsSilently) {
    std::string written = debug_written([] {
        for (int k = 0; k < MM_STANDARD_FUNCTIONS; ++k) {
            // The smallest count gets each function past the argument check, so the missing
            // context is what stops it.
            Outcome o = call(nullptr, kMail[k].name, 65635 + k, kMail[k].min);
            EXPECT_EQ(o.ref, 0) << kMail[k].name;
            EXPECT_EQ(o.reason, std::string("No evaluation context for ") + kMail[k].name);
        }
    });
    EXPECT_EQ(written, "");
}

TEST(FilterCallback, CommonChecksInOrder) {
    // Only its presence matters to the checks; its debug level of 0 keeps debug output off.
    static mm_context placeholder{}; // an empty submission context (debug level 0)
    mm_context *message = &placeholder;
    mm_expression_eval_results results{};
    mm_expression filter{};
    mm_eval_context bare{}, no_results{}, no_message{}, full{};
    no_results.econtext = &filter;
    filter.mm_exp_eval_res = &results;
    no_message.econtext = &filter;
    full.econtext = &filter;
    full.mcontext = message;
    // This expression has no results record. The redirect row shows that this is refused with the
    // same text as having no expression at all.
    mm_expression no_record{};
    mm_eval_context message_only{};
    message_only.mcontext = message;
    message_only.econtext = &no_record;
    // The rows fix the order of the checks. With a null context, a wrong count or a store is still
    // reported first. Envelope looks for the expression before the message: bare, which has
    // neither, gets the expression text, and no_message gets the message text. Header passes the
    // common checks without a results record and fails only on its own argument count.
    struct Case { mm_eval_context *ctx; const char *name; int32_t ref, argc, fop; const char *reason; } cases[] = {
        {nullptr, "keep", 65646, 1, 0, "Excessive arguments in call to function: keep"},
        {nullptr, "Translate", 65651, 2, 0, "Insufficient arguments in call to function: Translate"},
        {nullptr, "keep", 65646, 0, 1, "Cannot store to standard function keep"},
        {&bare, "keep", 65646, 0, 0, "No expression context for keep"},
        {&message_only, "redirect", 65648, 1, 0, "No expression context for redirect"},
        {&bare, "address", 65635, 2, 0, "Address operator invalid without message context"},
        {&bare, "debug", 65639, 1, 0, "Debug operator invalid without message context"},
        {&bare, "size", 65650, 0, 0, "No message context for size"},
        {&bare, "translate", 65651, 3, 0, "No message context for translate"},
        {&bare, "envelope", 65641, 1, 0, "No expression context for envelope"},
        {&no_message, "envelope", 65641, 1, 0, "Envelope operator invalid without message context"},
        {&message_only, "header", 65644, 1, 0, "Too few arguments given to header"},
    };
    (void)no_results;
    for (const Case &k : cases) {
        Outcome o = call(k.ctx, k.name, k.ref, k.argc, k.fop);
        EXPECT_EQ(o.ref, 0) << k.name;
        EXPECT_EQ(o.reason, k.reason) << k.name;
    }
    // With every context present the routine runs.
    Outcome kept = call(&full, "keep", 65646, 0, 0);
    EXPECT_EQ(kept.ref, 1) << kept.reason;
    // The record started zeroed, so equality shows that keep set this bit and no other.
    EXPECT_EQ(results.handling, 0x8);
}

TEST(FilterCallback, OtherReferencesGoToTheBuiltins) {
    Context with;
    // The values sit at the edges of the ranges the callback handles itself: 32867 is just below
    // the first mapping, 65653 just above vacation, the last mail function.
    for (int32_t ref : {0, 5, 32768, 32867, 65653}) {
        sy_fparams frame{};
        sy_value mine{}, theirs{};
        vstring n = vs("abs"), r1 = vs(""), r2 = vs("");
        int32_t a = mm_eval_function(&with.c, 0, &n, ref, 0, &frame, nullptr, &mine, &r1);
        // The built-in evaluator takes the inner language context, where mm_eval_function takes
        // the outer one; equal codes and texts show that the callback passes such calls on.
        int32_t b = sy_eval_function(with.c.scontext, 0, &n, ref, 0, &frame, nullptr, &theirs, &r2);
        EXPECT_EQ(a, b) << ref;
        EXPECT_EQ(str(r1), str(r2)) << ref;
        sy_dispose_value(&mine);
        sy_dispose_value(&theirs);
    }
}

namespace {

// Resolves "tbl" to the first mapping table; everything else as filters do.
boolean with_table(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref, vstring *creason) {
    // The argument count is not looked at for this name, so any call of tbl compiles and its
    // arguments are judged when it runs.
    if (vstreqs(cname, "tbl")) {
        *cref = 32868;
        return true;
    }
    return mm_check_function(ccontext, cname, cargs, cref, creason);
}

std::string run_mapping(mm_eval_context *c, const std::string &text) {
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    std::string compiled = compile(c, text, with_table, &exp, &list);
    // The prefix keeps a parse failure from passing for the run-time refusal a row expects.
    // Nothing needs disposing here, as compile has already done it.
    if (compiled != "ok") return "compile: " + compiled;
    sy_value result{};
    vstring reason = vs("");
    bool ok = sy_eval_expression(c, exp, mm_eval_function, nullptr, &result, &reason);
    sy_dispose_value(&result);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    return ok ? "ok" : str(reason);
}

}  // namespace

TEST(MappingCall, ArgumentChecks) {
    Context with;
    // References 32868, 40000 and 65634, the first, an inner and the last before the mail
    // functions, all take the mapping path. Counts and stores are refused before the null context
    // is noticed; it surfaces only once three arguments call for a flags variable.
    EXPECT_EQ(call(nullptr, "tbl", 32868, 0).reason, "Insufficient arguments in call to mapping: tbl");
    EXPECT_EQ(call(nullptr, "tbl", 65634, 1, 2).reason, "Cannot store to a mapping tbl");
    EXPECT_EQ(call(nullptr, "tbl", 40000, 4).reason, "Excessive arguments in call to mapping: tbl");
    EXPECT_EQ(call(nullptr, "tbl", 32868, 3).reason, "No evaluation context for mapping return flags variable");
    // The third argument must name a variable. A literal, a sum and a built-in call share one
    // refusal, while the mail function name keep gets another.
    struct Case { const char *text; const char *reason; } cases[] = {
        {"tbl(5);", "Mapping argument must be a string"},
        {"tbl(\"a\", 5);", "Mapping flags must be a string"},
        {"tbl(\"a\", \"xy\", \"v\");", "mapping return flags argument must be a variable"},
        {"tbl(\"a\", \"xy\", 1 + 2);", "mapping return flags argument must be a variable"},
        {"tbl(\"a\", \"xy\", abs(1));", "mapping return flags argument must be a variable"},
        {"tbl(\"a\", \"xy\", keep);", "push list argument must be a defined variable"},
    };
    for (const Case &k : cases) EXPECT_EQ(run_mapping(&with.c, k.text), k.reason) << k.text;

    // A variable unknown when compiled is added at run time and receives
    // the flags as a string (none here: no table can be loaded yet).
    EXPECT_EQ(run_mapping(&with.c, "tbl(\"a\", \"xy\", flags);"), "ok");
    vstring name = vs("flags");
    int32_t n = 1;
    // An ASSERT, because n is used as an index just below and means nothing unless the name was
    // found. The sy_oldsym mode looks for an existing entry, so the lookup itself cannot create
    // the variable.
    ASSERT_EQ(sy_find(&name, with.c.scontext->vars, with.c.scontext->vars_size, sy_oldsym, &n,
                      with.c.scontext->vars_size), sy_success);
    EXPECT_EQ(with.c.scontext->vars_values[n].tvalue, sy_string_type);
    EXPECT_EQ(with.c.scontext->vars_values[n].un.slength, 0);
}
