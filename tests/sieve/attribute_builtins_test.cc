// attribute_builtins_test.cc - gettag and settag on strings, lists and
// elements, settag's failures; defined under the undefined-variable
// policies and with external variables; datetime against coreutils date
// in several zones; genid's form and its uniqueness within a process and
// across forked processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sieve_kit.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;
using vorl::test::vs;
using vorl::test::Prog;
using vorl::test::compile_statements;

namespace {


// A context (or none, when size is below 0) in which statements are
// compiled and run; the answer is the value as text (strings quoted) or
// "!" and the failure text.
struct Runner {
    sy_eval_context *c = nullptr;
    int32_t code = 0;
    Runner(int32_t size, int32_t policy, sy_extvars_routine ext = nullptr) {
        if (size >= 0) c = sy_init_eval_context(size, policy, ext);
    }
    ~Runner() { sy_dispose_eval_context(&c); }
    void compile(const std::string &text, Prog *p) { compile_statements(c, text, p); }
    // Runs in the context, or with none when bare.
    std::string run(const Prog &p, bool bare = false) {
        if (!p.refused.empty()) return p.refused;
        const vorl::test::Ran r = vorl::test::run_program(bare ? nullptr : c, p.exp, sy_eval_function, true);
        code = r.code;
        return r.text;
    }
    std::string eval(const std::string &text, bool bare = false) {
        Prog p;
        compile(text, &p);
        return run(p, bare);
    }
};

struct Case {
    const char *text, *want;
};

// ---- gettag and settag ----

TEST(AttributeBuiltins, SettagAndGettagTable) {
    Runner r(64, 1);
    // Each row runs after the ones before it, on the same variables.
    const Case rows[] = {
        {"s = \"abc\"; gettag(s)", "\" \""},
        {"settag(s, \"*\")", "\"*\""},
        {"gettag(s)", "\"*\""},
        {"gettag(s, 2, 3)", "\"*\""}, // the range is checked, not used
        {"gettag(s, 9)", "!Attempt to access nonexistant subrange"},
        {"gettag(s[1])", "\"*\""}, // a character carries the string's attribute
        {"gettag(42)", "\" \""},
        {"l = (\"a\", \"b\", \"c\"); gettag(l)", "\"    \""},
        {"settag(l, \"!*+\")", "\"!*+\""},
        {"gettag(l)", "\"!*+ \""},
        {"gettag(l, 2, 3)", "\"!+ \""}, // elements 2 through 3
        {"gettag(l, 1, 1)", "\"!*\""},
        {"gettag(l[1])", "\"*\""},
        {"gettag(l[3])", "\"!\""}, // a blank element reads as its list's
        {"m = (\"a\", \"b\", \"c\"); settag(m[2], \"*\"); gettag(m)", "\"* * \""},
        {"settag(m[0], \"+\"); gettag(m)", "\"*+* \""}, // the list's own stays
        {"settag(m[3], \"!\"); gettag(m)", "\"*+*!\""},
        {"settag(m, \"  \"); gettag(m)", "\"  *!\""},
        {"settag(m, \" \"); gettag(m[2])", "\"*\""},
        {"settag(m[4], \"*\")", "!Index value is outside of legal range"},
        {"settag(m[-1], \"*\")", "!Index value is outside of legal range"},
        {"settag(m[\"2\"], \"*\")", "!Index value must be an integer"},
        {"e = (); settag(e[0], \"*\")", "!Index value is outside of legal range"},
        // A subscript that changes the variable: its new value decides.
        {"q = (\"a\", \"b\"); settag(q[(q = 1)], \"*\")", "!Attempt to set the attributes of a numeric variable"},
        {"q = (\"a\", \"b\"); settag(q[(q = \"ab\") == \"\"], \"*\"); gettag(q)", "\"*\""},
        {"settag(e, \"*!\"); gettag(e)", "\"*\""},
        {"settag(s, \"x\")", "!Attribute value string contains an illegal character"},
        {"settag(s, \"* x\")", "!Attribute value string contains an illegal character"},
        {"settag(s, \"\")", "!Attribute value string cannot be empty"},
        {"settag(s, 7)", "!Attribute value must be a string"},
        {"settag(s, (\"*\", \"*\"))", "!Attribute value must be a string"},
        {"n = 5; settag(n, \"*\")", "!Attempt to set the attributes of a numeric variable"},
        {"settag(\"s\", \"*\")", "!setattrs argument must be a variable"},
        {"gettag(s)", "\"*\""}, // the failures changed nothing
        {"gettag(m)", "\"  *!\""},
    };
    for (const Case &k : rows) EXPECT_EQ(r.eval(k.text), k.want) << k.text;
}

TEST(AttributeBuiltins, SettagNeedsADefinedVariableOfItsOwn) {
    {
        Runner r(64, 3);
        EXPECT_EQ(r.eval("settag(never, \"*\")"), "!setattrs argument must be a defined variable");
    }
    {
        Runner r(0, 3);
        EXPECT_EQ(r.eval("settag(x, \"*\")"), "!No variable table to set atttibutes into");
    }
    {
        // Compiled where x is a name, run without a context.
        Runner r(64, 2);
        EXPECT_EQ(r.eval("settag(x, \"*\")", true), "!Variables not allowed");
    }
    {
        // Sets and reals can only come from outside the language.
        Runner r(64, 1);
        EXPECT_EQ(r.eval("v = 1; w = 2"), "2");
        sy_value &v = r.c->vars_values[1];
        v.tvalue = sy_charset_type;
        v.un.scvalue = charset{};
        EXPECT_EQ(r.eval("settag(v, \"*\")"), "!Attempt to set the attributes of a set variable");
        sy_value &w = r.c->vars_values[2];
        w.tvalue = sy_real_type;
        w.un.rvalue = 2.5;
        EXPECT_EQ(r.eval("settag(w, \"*\")"), "!Attempt to set the attributes of a numeric variable");
    }
}

// ---- defined and external variables ----

sy_value lent_value;

int32_t externals(sy_eval_context *, const vstring *name, sy_value *value, vstring *) {
    if (str(*name) != "ext") return 0;
    *value = lent_value; // the caller's, never to be written
    return 1;
}

TEST(AttributeBuiltins, DefinedUnderThePolicies) {
    {
        Runner r(64, 1);
        EXPECT_EQ(r.eval("defined(x)"), "0");
        EXPECT_EQ(r.eval("x = 1; defined(x)"), "1");
        EXPECT_EQ(r.eval("defined(X)"), "1"); // names fold
        EXPECT_EQ(r.eval("defined(y)"), "0");
        EXPECT_EQ(r.eval("defined(5)"), "!defined argument must be a variable");
    }
    {
        // Policy 2 enters every name the parser meets.
        Runner r(64, 2);
        EXPECT_EQ(r.eval("defined(never_assigned)"), "1");
    }
    {
        Runner r(64, 3);
        EXPECT_EQ(r.eval("defined(y)"), "0");
        EXPECT_EQ(r.eval("y = \"\"; defined(y)"), "1"); // whatever the value
    }
    {
        Runner r(0, 1);
        EXPECT_EQ(r.eval("defined(x)"), "0"); // no table: nothing is found
    }
    {
        Runner r(64, 2);
        EXPECT_EQ(r.eval("defined(x)", true), "!Variables not allowed");
    }
}

TEST(AttributeBuiltins, ExternalVariablesAreDefinedButNotTagged) {
    sy_set_string(&lent_value, "outside");
    {
        Runner r(64, 1, externals);
        EXPECT_EQ(r.eval("defined(ext)"), "1");
        EXPECT_EQ(r.eval("defined(other)"), "0");
        EXPECT_EQ(r.eval("gettag(ext)"), "\" \"");
        EXPECT_EQ(r.eval("settag(ext, \"*\")"), "!Cannot set the attributes of an external value");
        EXPECT_EQ(r.eval("settag(other, \"*\")"), "!setattrs argument must be a defined variable");
        Runner bare(0, 1, externals);
        EXPECT_EQ(bare.eval("defined(ext)"), "1");
    }
    EXPECT_EQ(sy_value_text(lent_value), "outside");
    EXPECT_EQ(lent_value.un.sattr, ' ');
    sy_dispose_value(&lent_value);
}

// ---- datetime ----

std::string command_output(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The date text of now in the zone by coreutils date, asked before and
// after ours so that a second's tick between them shows.
TEST(AttributeBuiltins, DatetimeAgreesWithCoreutilsDate) {
    // zone, and the zone part that ours writes in place of date's when the
    // offset is zero (none: the same as date's).
    struct Zone {
        const char *tz, *zero_part;
    } zones[] = {
        {"Europe/Paris", nullptr}, {"America/New_York", nullptr}, {"Asia/Kolkata", nullptr},
        {"Asia/Kathmandu", nullptr}, {"Pacific/Chatham", nullptr}, {"America/St_Johns", nullptr},
        {"CET-1", nullptr},      {"UTC", "(GMT)"},                 {"Etc/GMT", "(GMT)"},
    };
    const char *saved = std::getenv("TZ");
    std::string saved_tz = saved != nullptr ? saved : "";
    Runner r(-1, 0);
    for (const Zone &z : zones) {
        SCOPED_TRACE(z.tz);
        setenv("TZ", z.tz, 1);
        std::string date = std::string("LC_ALL=C TZ=") + z.tz + " date '+%a, %e %b %Y %H:%M:%S %z (%Z)'";
        bool agreed = false;
        for (int attempt = 0; attempt < 5 && !agreed; ++attempt) {
            std::string before = command_output(date);
            std::string ours = r.eval("datetime");
            std::string after = command_output(date);
            if (before != after) continue; // a second went by
            std::string want = "\"" + before + "\"";
            if (z.zero_part != nullptr) {
                // date names the zone as given ("UTC", "GMT"); a zero offset is "(GMT)" here.
                ASSERT_NE(want.find(" +0000 ("), std::string::npos) << want;
                want = want.substr(0, want.rfind('(')) + z.zero_part + "\"";
            }
            EXPECT_EQ(ours, want);
            agreed = true;
        }
        EXPECT_TRUE(agreed) << "the clock never held still for one comparison";
    }
    if (saved != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
}

// ---- genid ----

const std::regex kIdForm("\"[0-9A-Z]{14}\"");

// n identifiers from one compiled call.
std::vector<std::string> identifiers(int n) {
    Runner r(-1, 0);
    Prog p;
    r.compile("genid", &p);
    std::vector<std::string> out;
    for (int k = 0; k < n; ++k) out.push_back(r.run(p));
    return out;
}

TEST(AttributeBuiltins, GenidGivesDistinctBase36Identifiers) {
    std::vector<std::string> ids = identifiers(1000);
    std::set<std::string> seen;
    for (const std::string &id : ids) {
        EXPECT_TRUE(std::regex_match(id, kIdForm)) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
    Runner r(-1, 0);
    EXPECT_EQ(r.eval("gettag(genid)"), "\" \"");
}

TEST(AttributeBuiltins, GenidIsDistinctAcrossForkedProcesses) {
    constexpr int kChildren = 6, kEach = 100;
    std::vector<std::pair<pid_t, int>> children;
    for (int k = 0; k < kChildren; ++k) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string all;
            for (const std::string &id : identifiers(kEach)) all += id + "\n";
            ssize_t wrote = write(fds[1], all.data(), all.size());
            _exit(wrote == static_cast<ssize_t>(all.size()) ? 0 : 1);
        }
        close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    std::set<std::string> seen;
    for (const std::string &id : identifiers(kEach)) seen.insert(id);
    for (auto [pid, fd] : children) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        close(fd);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        size_t lines = 0;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
            std::string id = text.substr(at, nl - at);
            EXPECT_TRUE(std::regex_match(id, kIdForm)) << id;
            EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
        }
        EXPECT_EQ(lines, static_cast<size_t>(kEach));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>((kChildren + 1) * kEach));
}

}  // namespace
