// rule_scan_test.cc - the rule template reader on a small engine of the
// test's own: its only controls are "&" (a number, written "<n>"), "F"
// (fail), "{" (a mapping call) and "[" with a flag letter, of which only
// "[" (a site-routine call) exists; everything else goes to one output.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "x400/x400_rule_scan.h"

using namespace vorl_x400_rules;

namespace {

enum place { out_place = 0, mapping_place = 2, user_place = 3 };
enum state { amp_state = first_argument_state, flag_state };

std::string out;

void append(rule_scan &s, std::string_view t) {
    if (s.insertplace == mapping_place)
        rule_append(s.mapping, t);
    else if (s.insertplace == user_place)
        rule_append(s.user, t);
    else
        out.append(t);
}

control_result control(rule_scan &s, char c) {
    switch (c) {
    case '&':
        if (s.narg < 0)
            s.scanplace = amp_state;
        else
            append(s, "<" + std::to_string(s.narg) + ">");
        return control_result::done;
    case 'F': rule_scan_fail(s, " [Failure forced with $F]"); return control_result::failed;
    case '{':
        if (!rule_scan_open_call(s, '{')) append(s, "{");
        return control_result::done;
    case '[': s.scanplace = flag_state; return control_result::done;
    default: return control_result::not_control;
    }
}

bool argument(rule_scan &s, int32_t state, char c) {
    if (state == amp_state) {
        if (c < '0' || c > '9') return rule_scan_fail(s, " [Failed; bad argument to $&]");
        append(s, std::string("<") + c + ">");
        return true;
    }
    if (c != '[') return rule_scan_fail(s, " [Failed; bogus flag in $[]");
    if (!rule_scan_open_call(s, '[')) append(s, "[");
    return true;
}

const rule_scan_engine engine = {mapping_place, user_place, control, argument, append, nullptr};

struct Call {
    std::string name, input, flags;
};
std::vector<Call> calls;

// "map" brackets its input, "echo" gives it back, anything else refuses.
boolean mapping(const vstring *name, const vstring *input, vstring *output, const charset *flags) {
    std::string f;
    for (int c = 'A'; c <= 'Z'; ++c)
        if (flags->bits[c / 32] & (1u << (c % 32))) f += static_cast<char>(c);
    calls.push_back({vorl::test::str(*name), vorl::test::str(*input), f});
    const Call &call = calls.back();
    if (call.name != "map" && call.name != "echo") return FALSE;
    *output = vorl::test::vs(call.name == "map" ? "<" + call.input + ">" : call.input);
    return TRUE;
}

struct Scan {
    bool ok;
    std::string out, trace;
};

Scan scan(const std::string &tmpl, bool backward = false, bool envelope = false) {
    out.clear();
    calls.clear();
    char *buf = nullptr;
    size_t size = 0;
    FILE *trace = open_memstream(&buf, &size);
    rule_scan s;
    const vstring t = vorl::test::vs(tmpl);
    rule_scan_start(s, &engine, nullptr, t, out_place, mapping, backward, envelope, trace);
    const bool ok = rule_scan_run(s);
    fclose(trace);
    Scan r{ok, out, std::string(buf, size)};
    free(buf);
    return r;
}

// The site routines of tests/plugins, as site-a installs them.
std::string routines() {
    static vorl::test::Installation inst;
    static bool laid = (inst.lay_site_a(), true);
    (void)laid;
    return inst.root() + "/plugins/site_routines.so";
}

std::string with_library(std::string t) {
    for (size_t at; (at = t.find("LIB")) != std::string::npos;) t.replace(at, 3, routines());
    return t;
}

// A completed template leaves its output; a failed one its trace text.
void expect_scan(const Scan &r, bool ok, const std::string &expect) {
    EXPECT_EQ(r.ok, ok);
    if (ok)
        EXPECT_EQ(r.out, expect);
    else
        EXPECT_NE(r.trace.find(expect), std::string::npos) << r.trace;
}

}  // namespace

// Each row: template, whether it completes, then the output it leaves or
// the trace text it fails with.
TEST(RuleScan, ControlsNumbersAndEndStates) {
    struct Row {
        const char *tmpl;
        bool ok;
        const char *expect;
    } rows[] = {
        {"a$123&b", true, "a<123>b"},
        {"$&1", true, "<1>"},
        {"$&x", false, " [Failed; bad argument to $&]"},
        {"$0&$07&", true, "<0><7>"},
        {"$1000000&", true, "<1000000>"},
        {"$10000009&", true, "<10000009>"},
        {"$100000001&", false, " [Failed; number too large]"},
        {"$$x$q", true, "$xq"},
        {"ab$", false, " [Scan terminal state illegal]"},
        {"ab$12", false, " [Scan terminal state illegal]"},
        {"ab$&", false, " [Scan terminal state illegal]"},
        {"ab$F", false, " [Failure forced with $F]"},
        {"$[x", false, " [Failed; bogus flag in $[]"},
        {"a}b]", true, "a}b]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tmpl);
        expect_scan(scan(row.tmpl), row.ok, row.expect);
    }
}

TEST(RuleScan, MappingCalls) {
    struct Row {
        const char *tmpl;
        bool ok;
        const char *expect; // output, or failure text
        std::vector<std::string> inputs;
    } rows[] = {
        {"x${map,a,b}y", true, "x<a,b>y", {"a,b"}},
        {"${map,}", true, "<>", {""}},
        {"${map}", false, " [Failed; no mapping argument specified]", {}},
        {"${nosuch,a}", false, "Mapping: name = \"nosuch\", input = \"a\" - [failed]", {"a"}},
        {"${map,a", false, " [Mapping terminal insert state illegal]", {}},
        // The output is read as template text with its own controls.
        {"${echo,$$12&}", true, "<12>", {"$12&"}},
        // Inside the call text "${" and "$[[" do not nest.
        {"${map,${x$[[y}", true, "<{x[y>", {"{x[y"}},
        // "${" in the output with more output after it is only a "{" ...
        {"${echo,$${map,x}}", true, "{map,x}", {"${map,x"}},
        // ... but at the very end of the output it opens a call.
        {"${echo,$${}map,q}", true, "<q>", {"${", "q"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tmpl);
        expect_scan(scan(row.tmpl), row.ok, row.expect);
        std::vector<std::string> inputs;
        for (const Call &c : calls) inputs.push_back(c.input);
        EXPECT_EQ(inputs, row.inputs);
    }
}

TEST(RuleScan, MappingFlagsFollowDirectionAndEnvelope) {
    const std::pair<bool, bool> cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    const char *expect[] = {"BF", "EF", "BR", "ER"};
    for (int n = 0; n < 4; ++n) {
        scan("${map,a}", cases[n].first, cases[n].second);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].flags, expect[n]);
    }
}

TEST(RuleScan, SiteRoutineCalls) {
    struct Row {
        const char *tmpl;
        bool ok;
        std::string expect;
    } rows[] = {
        {"x$[[LIB,site_upper,abc]y", true, "xABCy"},
        {"$[[LIB,site_upper,a,b]", true, "A,B"},
        // The result is read as template text: "$N" is not a control here.
        {"$[[LIB,site_dollar,q]", true, "qN"},
        // A routine that claims 400 characters gives its 252.
        {"$[[LIB,site_long,a]", true, std::string(252, 'L')},
        {"$[[LIB,site_upper,]", false, " [Failed, cannot extract argument from \"LIB,site_upper,\"]"},
        {"$[[LIB,site_upper]", false, " [Failed, cannot extract argument from \"LIB,site_upper\"]"},
        {"$[[LIB]", false, " [Failed, cannot extract symbol from \"LIB\"]"},
        {"$[[LIB,site_refuse,a]", false, " [Failed, user routine returned FALSE]"},
        {"$[[LIB,no_such_routine,a]", false, " [Failed; routine not found, error: "},
        {"$[[/nonexistent/lib.so,site_upper,a]", false, " [Failed; routine not found, error: "},
        {"$[[LIB,site_upper,a", false, " [User routine terminal insert state illegal]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tmpl);
        expect_scan(scan(with_library(row.tmpl)), row.ok, with_library(row.expect));
    }
    const Scan r = scan(with_library("$[[LIB,site_upper,abc]"));
    EXPECT_NE(r.trace.find(with_library("User routine call: LIB\\site_upper(abc) -> returned \"ABC\"")),
              std::string::npos)
        << r.trace;
}

// Every trace line opens with the debug output's date-time stamp.
TEST(RuleScan, TraceLinesAreStamped) {
    const Scan r = scan("${map,a}\n${nosuch,b}");
    const std::regex stamped(R"(^[ 0-9]\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d\.\d\d: Mapping: name = "map")");
    EXPECT_TRUE(std::regex_search(r.trace, stamped)) << r.trace;
}
