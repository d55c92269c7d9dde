// tailor_test.cc - logical names through the tailor file and the environment.
//
// Each case points the library at a throwaway installation's tailor file
// before the first translation.  Home directories come from getent, file
// paths from the installation itself.  Cases that change the process
// identity run in a forked child (EXPECT_EXIT), so the test process keeps
// its own.

#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/os/fatal_exit.h"
#include "../../src/os/fixed_paths.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::vs;
using vorl::test::str;
using vorl::test::shell_line;

using vorl::os::FixedPath;
using vorl::os::set_fixed_path_for_test;
using vorl::test::Installation;
using vorl::test::run_command;

std::string home_of(const std::string &uid) { return shell_line("getent passwd " + uid + " | cut -d: -f6"); }
std::string id_of(const std::string &user, const char *flag) {
    return shell_line(std::string("id ") + flag + " " + user + " 2>/dev/null");
}

void use_tailor(const Installation &inst) {
    set_fixed_path_for_test(FixedPath::tailor_file, inst.tailor_file().c_str());
}

// Runs body in a forked child; its returned text (empty when all held) is
// the failure shown.  The text goes to a copy of the standard error taken
// first, since the library's debug output may take over the standard error.
void expect_in_child(const std::function<std::string()> &body) {
    EXPECT_EXIT(
        {
            const int report = dup(STDERR_FILENO);
            const std::string failure = body() + "\n";
            fflush(nullptr);
            if (failure.size() > 1) (void)!write(report, failure.data(), failure.size());
            _exit(failure.size() > 1 ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

bool running_as_root_with_accounts() {
    return geteuid() == 0 && !id_of("vorltest", "-u").empty() && !id_of("vorlother", "-u").empty();
}

std::string translated(const std::string &name, bool *found = nullptr) {
    vstring in = vs(name), out;
    boolean f = os_get_tailor(&in, &out);
    if (found != nullptr) *found = f != 0;
    return str(out);
}

TEST(TailorTranslate, NamesThroughTheTailorFile) {
    Installation inst;
    inst.set_tailor("HOMEY", "~/sub");
    inst.set_tailor("Mixed_Case", "/mixed/");
    use_tailor(inst);
    const std::string table = inst.table() + "/";
    const std::string home = home_of(std::to_string(getuid()));
    ASSERT_FALSE(home.empty());
    const std::string longtail(300, 'x');

    struct Case {
        std::string name, expected;
        bool found;
    } cases[] = {
        {"VORL_TABLE:maximum.dat", table + "maximum.dat", true},
        {"vorl_table:maximum.dat", table + "maximum.dat", true},
        {"MIXED_CASE:f", "/mixed/f", true},
        {"VORL_TABLE:", table, true},
        {"VORL_TABLE", table, true},
        {"NO_SUCH:file", "NO_SUCH/file", false},
        {"NO_SUCH", "NO_SUCH", false},
        {"NO_SUCH:a:b", "NO_SUCH/a:b", false},
        {":file", "/file", false},
        {"~/x", home + "/x", false},
        {"HOMEY", home + "/sub", true},
        {"VORL_TABLE:" + longtail, (table + longtail).substr(0, 252), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool found = false;
        EXPECT_EQ(translated(c.name, &found), c.expected);
        EXPECT_EQ(found, c.found);
        vstring same = vs(c.name);  // opt and val the same string
        EXPECT_EQ(os_get_tailor(&same, &same) != 0, c.found);
        EXPECT_EQ(str(same), c.expected);
        EXPECT_EQ(same.body[same.length], '\0');
    }
    vstring val;
    EXPECT_TRUE(os_get_tailors("Vorl_Table:m", &val));
    EXPECT_EQ(str(val), table + "m");
}

TEST(TailorLoad, MissingFileIsTriedAgainAndALoadedFileKept) {
    Installation inst;
    const std::string path = inst.root() + "/etc/not_yet";
    set_fixed_path_for_test(FixedPath::tailor_file, path.c_str());
    bool found = true;
    EXPECT_EQ(translated("VORL_TABLE:x", &found), "VORL_TABLE/x");
    EXPECT_FALSE(found);
    EXPECT_EQ(os_tailor_options, nullptr);

    ASSERT_EQ(symlink(inst.tailor_file().c_str(), path.c_str()), 0);
    EXPECT_EQ(translated("VORL_TABLE:x", &found), inst.table() + "/x");
    EXPECT_TRUE(found);

    inst.set_tailor("VORL_TABLE", "/changed/");  // seen only by new processes
    EXPECT_EQ(translated("VORL_TABLE:x"), inst.table() + "/x");
}

TEST(TailorLoad, IncludesAndReferencesInsideTheTailorFile) {
    Installation inst;
    const std::string extra = inst.write_table("extra.tailor", "FROM_INCLUDE=/inc/\n");
    vorl::test::TempDir dir;
    const std::string file =
        dir.write("vorl_tailor", "VORL_TABLE=" + inst.table() + "/\n" + "REFD=&/VORL_TABLE:fallback/\n" +
                                     "<" + extra + "\n" + "<VORL_TABLE:extra.tailor\n" + "LAST=/last/\n");
    set_fixed_path_for_test(FixedPath::tailor_file, file.c_str());
    // While the file loads, its own names are not yet defined.
    EXPECT_EQ(translated("REFD"), "fallback");
    EXPECT_EQ(translated("FROM_INCLUDE:y"), "/inc/y");
    EXPECT_EQ(translated("LAST"), "/last/");
}

TEST(TailorLoad, UnparsableFileIsFatal) {
    Installation inst;
    vorl::test::TempDir dir;
    const std::string file =
        dir.write("vorl_tailor", "GOOD=1\n" + std::string(100, 'N') + "=too long a name\n");
    set_fixed_path_for_test(FixedPath::tailor_file, file.c_str());
    vorl::test::OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());

    int code = 0;
    EXPECT_EQ(vorl::os::with_recovery_point([] { os_init_startup(); }, &code), 1);
    auto message = catcher.next();
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find("%VORL-W-Fatal error reading tailor options"), std::string::npos) << *message;
    EXPECT_EQ(message->substr(0, 4), "<21>");  // facility mail, priority 5
    EXPECT_EQ(os_tailor_options, nullptr);
    // Nothing is left locked: a second attempt fails the same way.
    EXPECT_EQ(vorl::os::with_recovery_point([] { os_init_startup(); }), 1);

    EXPECT_EXIT(
        {
            vstring name = vs("GOOD");
            os_get_tailor(&name, &name);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(TailorLoad, FirstTranslationsOfSeveralThreadsLoadOnce) {
    Installation inst;
    use_tailor(inst);
    constexpr int threads = 8;
    std::atomic<int> ready{0};
    std::vector<std::string> results(threads);
    std::vector<option *> lists(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            results[i] = translated("VORL_QUEUE:q");
            lists[i] = os_tailor_options;
        });
    }
    for (auto &t : pool) t.join();
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(results[i], inst.queue() + "/q");
        EXPECT_EQ(lists[i], lists[0]);  // one list, published once
    }
}

TEST(TailorResolve, EnvironmentVariableOfExactlyTheName) {
    Installation inst;
    inst.set_tailor("MYFILE", "/from/tailor");
    use_tailor(inst);
    ASSERT_TRUE(os_environment_trusted());
    unsetenv("MYFILE");

    struct Case {
        const char *env_name, *env_value;
        boolean no_env;
        std::string expected;
    } cases[] = {
        {nullptr, nullptr, FALSE, "/from/tailor"},
        {"MYFILE", "/from/env", FALSE, "/from/env"},
        {"MYFILE", "VORL_TABLE:again", FALSE, inst.table() + "/again"},  // translated again
        {"MYFILE", "/from/env", TRUE, "/from/tailor"},
        {"myfile", "/from/env", FALSE, "/from/tailor"},  // environment names match exactly
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.env_name ? c.env_name : "-") + " no_env=" + std::to_string(c.no_env));
        if (c.env_name != nullptr) setenv(c.env_name, c.env_value, 1);
        vstring name = vs("MYFILE"), out;
        resolve(&out, &name, c.no_env, FALSE);
        EXPECT_EQ(str(out), c.expected);
        resolve(&name, &name, c.no_env, FALSE);  // the same string in and out
        EXPECT_EQ(str(name), c.expected);
        if (c.env_name != nullptr) unsetenv(c.env_name);
    }
}

TEST(TailorResolve, DebugLinesNameBothForms) {
    Installation inst;
    use_tailor(inst);
    vorl::test::TempDir dir;
    const std::string trace = dir.file("trace");
    FILE *f = fopen(trace.c_str(), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    os_environment.output_file = f;
    vstring name = vs("VORL_LOG:x.log"), out;
    resolve(&out, &name, TRUE, TRUE);
    os_environment.output_file = nullptr;
    fclose(f);
    const std::string text = vorl::test::read_file(trace);
    const std::string first = "Translating the filename \"VORL_LOG:x.log\"\n";
    const std::string second = "Translated filename is \"" + inst.log() + "/x.log\"\n";
    const size_t a = text.find(first), b = text.find(second);
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_LT(a, b);
    const std::regex stamped(R"([ 0-9][0-9]-[A-Z][a-z]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{2}: )"
                             R"(Translating the filename .*\n)");
    EXPECT_TRUE(std::regex_match(text.substr(0, a + first.size()), stamped)) << text;
}

TEST(TailorEnv, GetSetAndDelete) {
    const std::string home = home_of(std::to_string(getuid()));
    const std::string big(300, 'v');
    struct Case {
        std::string value, expected;
    } cases[] = {
        {"plain", "plain"}, {"~/x", home + "/x"},      {"~", home}, {"a~b", "a~b"},
        {"", ""},           {big, big.substr(0, 252)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 20));
        vstring name = vs("VORL_ENV_T"), value = vs(c.value), out;
        ASSERT_EQ(os_set_env(&name, &value), 0);
        EXPECT_EQ(getenv("VORL_ENV_T"), c.value.substr(0, 252));
        ASSERT_TRUE(os_get_env(&name, &out));
        EXPECT_EQ(str(out), c.expected);
    }
    vstring name = vs("VORL_ENV_T"), out;
    os_del_env(&name);
    ASSERT_TRUE(os_get_env(&name, &out));
    EXPECT_EQ(out.length, 0);
    ASSERT_NE(getenv("VORL_ENV_T"), nullptr);
    EXPECT_STREQ(getenv("VORL_ENV_T"), "");

    unsetenv("VORL_ENV_T");
    EXPECT_FALSE(os_get_env(&name, &out));
    for (const char *bad : {"", "A=B"}) {
        vstring n = vs(bad), v = vs("x");
        errno = 0;
        EXPECT_EQ(os_set_env(&n, &v), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(TailorEnv, RaisedPrivilegesIgnoreTheEnvironment) {
    VORL_REQUIRE_PEER(running_as_root_with_accounts(), "root and the accounts vorltest, vorlother");
    Installation inst;
    inst.set_tailor("MYFILE", "/from/tailor");
    inst.set_tailor("VORL_USER", "vorltest");
    use_tailor(inst);
    setenv("MYFILE", "/from/env", 1);
    const uid_t other_uid = static_cast<uid_t>(std::stoul(id_of("vorlother", "-u")));
    const gid_t other_gid = static_cast<gid_t>(std::stoul(id_of("vorlother", "-g")));

    struct Case {
        const char *what;
        std::function<void()> raise;
        bool trusted;
    } cases[] = {
        {"same ids", [] {}, true},
        {"effective user differs", [&] { (void)seteuid(other_uid); }, false},
        {"effective group differs", [&] { (void)setegid(other_gid); }, false},
        {"privileged identity recorded", [] { os_init_privileges(TRUE, FALSE); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_in_child([&]() -> std::string {
            os_init_startup();  // read while the tailor file is readable
            c.raise();
            if ((os_environment_trusted() != 0) != c.trusted) return "trusted is wrong";
            vstring name = vs("MYFILE"), out;
            resolve(&out, &name, FALSE, FALSE);
            const std::string expected = c.trusted ? "/from/env" : "/from/tailor";
            return str(out) == expected ? "" : "resolved to " + str(out);
        });
    }
}

TEST(TailorTranslate, UnknownHomeDirectoryLeavesTheTilde) {
    VORL_REQUIRE_PEER(geteuid() == 0, "root");
    const uid_t nobody_known = 54321;
    ASSERT_TRUE(home_of(std::to_string(nobody_known)).empty());
    Installation inst;
    inst.set_tailor("HOMEY", "~/sub");
    use_tailor(inst);
    setenv("VORL_TILDE", "~/e", 1);
    expect_in_child([&]() -> std::string {
        os_init_startup();
        if (setresuid(nobody_known, nobody_known, nobody_known) != 0) return "setresuid failed";
        std::string failures;
        if (translated("HOMEY") != "~/sub") failures += "HOMEY gave " + translated("HOMEY") + "; ";
        if (translated("~/x") != "~/x") failures += "~/x gave " + translated("~/x") + "; ";
        vstring name = vs("VORL_TILDE"), out;
        if (!os_get_env(&name, &out) || str(out) != "~/e") failures += "env gave " + str(out);
        return failures;
    });
}

}  // namespace
