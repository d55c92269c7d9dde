// privileges_test.cc - privilege switching, identities and file attributes.
//
// Ids, names, groups and homes come from id and getent; file attributes
// from coreutils stat and du; access decisions are checked against the
// kernel by opening the file as the user.  Every case that changes the
// process identity runs in a forked child (EXPECT_EXIT), so the test
// process keeps its own.  The privileged cases need root and the accounts
// vorltest (the product account), vorlother and the group vorlworld.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../../src/os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::vs;
using vorl::test::str;
using vorl::test::shell_line;

using vorl::os::FixedPath;
using vorl::test::Installation;
using vorl::test::run_command;
using vorl::test::TempDir;

std::string id_of(const std::string &user, const char *flag) {
    return shell_line(std::string("id ") + flag + " " + user + " 2>/dev/null");
}
unsigned long number(const std::string &text) { return text.empty() ? 0 : std::stoul(text); }
uid_t uid_of(const std::string &user) { return static_cast<uid_t>(number(id_of(user, "-u"))); }
gid_t gid_of(const std::string &user) { return static_cast<gid_t>(number(id_of(user, "-g"))); }
gid_t group_id(const std::string &group) {
    return static_cast<gid_t>(number(shell_line("getent group " + group + " | cut -d: -f3")));
}

bool test_accounts() {
    return geteuid() == 0 && uid_of("vorltest") != 0 && uid_of("vorlother") != 0 &&
           group_id("vorlworld") != 0;
}
#define REQUIRE_TEST_ACCOUNTS() \
    VORL_REQUIRE_PEER(test_accounts(), "root and the accounts vorltest, vorlother, group vorlworld")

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

// Becomes the user for good: its groups, then real, effective and saved ids.
bool become(const std::string &user) {
    const uid_t uid = uid_of(user);
    const gid_t gid = gid_of(user);
    return initgroups(user.c_str(), gid) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// An installation whose tailor file the library reads, with extra options.
struct Site {
    Installation inst;
    explicit Site(std::initializer_list<std::pair<const char *, const char *>> options = {}) {
        for (const auto &[name, value] : options) inst.set_tailor(name, value);
        vorl::os::set_fixed_path_for_test(FixedPath::tailor_file, inst.tailor_file().c_str());
    }
};

// Collects the debug output of the process in a file.
struct DebugCapture {
    TempDir dir;
    std::string path = dir.file("debug");
    FILE *stream = fopen(path.c_str(), "w");
    DebugCapture() {
        if (stream != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
        os_environment.output_file = stream;
    }
    ~DebugCapture() {
        if (os_environment.output_file == stream) os_environment.output_file = nullptr;
        if (stream != nullptr) fclose(stream);
    }
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;
    std::string text() const { return vorl::test::read_file(path); }
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PrivilegesSwitch, BeforeInitialisationNothingChanges) {
    Site site;
    const uid_t euid = geteuid();
    ASSERT_FALSE(os_environment.privileges_initialized);
    EXPECT_TRUE(os_enable_privileges(TRUE));
    EXPECT_TRUE(os_environment.quota_only);
    EXPECT_EQ(os_disable_privileges(), 0);
    EXPECT_EQ(os_original_privileges(), 0);
    EXPECT_EQ(geteuid(), euid);
}

TEST(PrivilegesSwitch, RootRunsAsTheProductAccount) {
    REQUIRE_TEST_ACCOUNTS();
    Site site({{"VORL_USER", "vorltest"}});
    const uid_t vorl = uid_of("vorltest");
    const gid_t vorl_gid = gid_of("vorltest");
    expect_in_child([&]() -> std::string {
        os_init_privileges(TRUE, FALSE);
        if (geteuid() != vorl || getuid() != 0 || getegid() != vorl_gid) return "not the product account";
        if (os_environment.process_privileges != vorl || !os_environment.privileges_initialized)
            return "identity not recorded";
        if (os_disable_privileges() != 0 || geteuid() != vorl) return "disable left the product account";
        if (!os_enable_privileges(FALSE) || geteuid() != vorl) return "enable failed";
        if (!os_test_if_vorl() || !os_test_if_root()) return "test_if wrong";
        if (os_original_privileges() != 0 || geteuid() != 0) return "original privileges not root";
        os_init_privileges(TRUE, FALSE);  // the second call does nothing
        if (geteuid() != 0) return "second initialisation switched";
        if (!os_enable_privileges(FALSE) || geteuid() != vorl) return "enable after original failed";
        return "";
    });
}

TEST(PrivilegesSwitch, PermanentSwitchLeavesRootsGroups) {
    REQUIRE_TEST_ACCOUNTS();
    Site site({{"VORL_USER", "vorltest"}});
    const uid_t vorl = uid_of("vorltest");
    const std::string groups = id_of("vorltest", "-G");
    DebugCapture debug;
    expect_in_child([&]() -> std::string {
        const gid_t extra[] = {0, gid_of("vorlother")};  // groups root happens to hold
        if (setgroups(2, extra) != 0) return "setgroups failed";
        if (!os_become_vorl(TRUE)) return "permanent switch failed";
        uid_t r, e, s;
        getresuid(&r, &e, &s);
        if (r != vorl || e != vorl || s != vorl) return "ids not all the product account";
        gid_t list[64];
        const int n = getgroups(64, list);
        std::string mine;
        for (int i = 0; i < n; ++i) mine += (i ? " " : "") + std::to_string(list[i]);
        const std::string want = " " + groups + " ";
        for (int i = 0; i < n; ++i)
            if (want.find(" " + std::to_string(list[i]) + " ") == std::string::npos)
                return "kept group " + std::to_string(list[i]) + " of " + mine;
        if (os_seteuid(0, "back", "-") != EPERM) return "switch back to root was not refused";
        return "";
    });
    EXPECT_EQ(debug.text().find("RETRY"), std::string::npos) << "a refusal was retried";
}

TEST(PrivilegesSwitch, SeteuidRetriesFailuresOtherThanRefusal) {
    DebugCapture debug;
    EXPECT_EQ(os_seteuid(static_cast<uid_t>(-1), "probe", "someone"), EINVAL);
    const std::string text = debug.text();
    EXPECT_EQ(count_of(text, ": RETRY #"), 5u) << text;
    const std::string tail = "; msg=probe; user=someone; uid=" + std::to_string(getuid()) +
                             "; euid=" + std::to_string(geteuid()) + "; errno=22 (" + strerror(EINVAL) +
                             ")\n";
    EXPECT_NE(text.find("RETRY #1: seteuid(-1) returned -1" + tail), std::string::npos) << text;
    EXPECT_NE(text.find("RETRY #5: seteuid(-1) returned -1" + tail), std::string::npos) << text;
}

TEST(PrivilegesAccount, ProductAccountName) {
    struct Case {
        const char *value;  // null: the option is not defined
        int32_t len;
        const char *expected;
    } cases[] = {
        {nullptr, 64, "vorl"},  {"", 64, "vorl"},    {"vorltest", 64, "vorltest"},
        {"vorltest", 4, "vor"}, {"vorltest", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(none)") + "/" + std::to_string(c.len));
        Site site;  // read by the child only, so each case starts afresh
        if (c.value != nullptr) site.inst.set_tailor("VORL_USER", c.value);
        expect_in_child([&]() -> std::string {
            char buf[64];
            memset(buf, 'z', sizeof buf);
            const int32_t n = os_get_vorl_username(buf, c.len);
            if (std::string(buf) != c.expected || n != static_cast<int32_t>(strlen(c.expected)))
                return std::string("got ") + buf;
            return "";
        });
    }
}

TEST(PrivilegesIds, AccountsNamedInTheTailorFile) {
    REQUIRE_TEST_ACCOUNTS();
    const uid_t other = uid_of("vorlother");
    Site site({{"VORL_USER", "vorltest"}, {"VORL_USER_USERNAME", "vorlother"}});
    expect_in_child([&]() -> std::string {
        uid_t uid = 0, uuid = 0;
        gid_t gid = 0;
        vstring name, home;
        if (!os_get_ids(&uid, &uuid, &gid, nullptr, nullptr, &name, &home)) return "lookup failed";
        if (uid != uid_of("vorltest") || gid != gid_of("vorltest") || uuid != other) return "wrong ids";
        if (str(name) != "root" || str(home) != shell_line("getent passwd 0 | cut -d: -f6"))
            return "caller " + str(name) + " " + str(home);
        return "";
    });
    Site unknown({{"VORL_USER", "no_such_account_vorl"}});
    expect_in_child([&]() -> std::string {
        uid_t uid = 77, uuid = 77;
        if (os_get_ids(&uid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) || uid != 77)
            return "unknown product account found";
        if (os_get_ids(nullptr, &uuid, nullptr, nullptr, nullptr, nullptr, nullptr)) return "uuid found";
        return "";
    });
}

TEST(PrivilegesIds, WorldPrivilege) {
    REQUIRE_TEST_ACCOUNTS();
    const gid_t world = group_id("vorlworld");
    struct Case {
        const char *product, *caller;
        boolean world;
    } cases[] = {
        {"vorltest", "root", TRUE},       {"vorltest", "vorlother", FALSE},
        {"vorltest", "vorltest", TRUE},   // the product account
        {"vorlother", "vorltest", TRUE},  // a member of the world group
        {"vorlother", "vorlother", TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.product) + " as " + c.caller);
        Site site({{"VORL_USER", c.product}, {"VORL_WORLD_GROUP", "vorlworld"}});
        expect_in_child([&]() -> std::string {
            os_init_startup();  // the tailor file is readable by root only
            if (!os_has_world_priv()) return "root lacks world privilege";
            // What was found for root is not kept for another caller.
            if (std::string(c.caller) != "root" && !become(c.caller)) return "cannot become the caller";
            gid_t world_gid = 0;
            boolean has = -1;
            vstring name;
            if (!os_get_ids(nullptr, nullptr, nullptr, &world_gid, &has, &name, nullptr))
                return "lookup failed";
            if (world_gid != world) return "world group id " + std::to_string(world_gid);
            if (str(name) != c.caller) return "caller name " + str(name);
            if (has != c.world || os_has_world_priv() != c.world)
                return "world privilege " + std::to_string(has);
            return "";
        });
    }
}

// Error-checking mutexes plugged into the layer: a second lock by the same
// thread is reported instead of hanging.
int mutex_failures = 0;
void create_checked(OS_MUTEX *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(m->platform), &attr);
    pthread_mutexattr_destroy(&attr);
}
int lock_checked(OS_MUTEX *m) {
    const int rc = pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(m->platform));
    if (rc != 0) ++mutex_failures;
    return rc;
}
int unlock_checked(OS_MUTEX *m) {
    const int rc = pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(m->platform));
    if (rc != 0) ++mutex_failures;
    return rc;
}

TEST(PrivilegesIds, UnknownWorldGroupFailsAndFreesTheMutex) {
    Site site({{"VORL_WORLD_GROUP", "no_such_group_vorl"}, {"HOMEY", "~/h"}});
    expect_in_child([&]() -> std::string {
        os_environment.create_mutex = create_checked;
        os_environment.lock_mutex = lock_checked;
        os_environment.unlock_mutex = unlock_checked;
        boolean has = TRUE;
        gid_t world = 0;
        // Root has world privilege without the group; anyone else needs it.
        const bool root = getuid() == 0;
        for (int i = 0; i < 2; ++i) {
            if (os_get_ids(nullptr, nullptr, nullptr, &world, nullptr, nullptr, nullptr))
                return "found its id";
            if (os_get_ids(nullptr, nullptr, nullptr, nullptr, &has, nullptr, nullptr) != root)
                return "world privilege answered wrongly";
        }
        vstring in = vs("HOMEY"), home;  // home directory lookups take the mutex as well
        os_get_tailor(&in, &home);
        if (mutex_failures != 0) return "mutex misused " + std::to_string(mutex_failures) + " times";
        if (pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t *>(os_uid_mutex.platform)) != 0)
            return "mutex left locked";
        return "";
    });
}

TEST(PrivilegesGroups, ChangeGroupByLogicalName) {
    REQUIRE_TEST_ACCOUNTS();
    const gid_t world = group_id("vorlworld");
    Site site({{"WORLDG", "vorlworld"}});
    expect_in_child([&]() -> std::string {
        const gid_t before = getegid();
        gid_t saved = 0;
        vstring logical = vs("WORLDG"), unknown = vs("no_such_group_vorl");
        if (!os_change_group_name(FALSE, &saved, &logical) || getegid() != world) return "not switched";
        if (saved != before) return "original group not kept";
        os_restore_group_name(saved);
        if (getegid() != before) return "not restored";
        if (os_change_group_name(FALSE, &saved, &unknown) || getegid() != before) return "unknown group used";
        return "";
    });
}

struct AccessCase {
    const char *owner, *group_of;  // the file's group is that account's primary group
    mode_t mode;
    int32_t expected;
};

TEST(PrivilegesFiles, CheckAccessByOwnerAndGroupBits) {
    REQUIRE_TEST_ACCOUNTS();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const AccessCase cases[] = {
        {"vorlother", "vorltest", 0660, 0},   {"vorlother", "vorltest", 0640, -1},
        {"vorlother", "vorlother", 0660, -1}, {"vorltest", "vorlother", 0600, 0},
        {"vorltest", "vorlother", 0400, -1},  {"vorlother", "vorltest", 0606, -1},
    };
    int n = 0;
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(std::string(c.owner) + ":" + c.group_of + " " + std::to_string(c.mode));
        const std::string path = dir.write("f" + std::to_string(n++), "data");
        ASSERT_EQ(chown(path.c_str(), uid_of(c.owner), gid_of(c.group_of)), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        vstring name = vs(path), user = vs("vorltest");
        EXPECT_EQ(os_check_access(&name, &user), c.expected);
        expect_in_child([&]() -> std::string {  // the kernel agrees
            if (!become("vorltest")) return "cannot become vorltest";
            const int fd = open(path.c_str(), O_RDWR);
            if (fd >= 0) close(fd);
            return (fd >= 0) == (c.expected == 0) ? "" : "kernel disagrees";
        });
    }
    vstring missing = vs(dir.file("missing")), file = vs(dir.file("f0")), nobody = vs("no_such_account_vorl");
    vstring user = vs("vorltest");
    EXPECT_EQ(os_check_access(&missing, &user), -1);
    EXPECT_EQ(os_check_access(&file, &nobody), -1);
}

TEST(PrivilegesFiles, RefusedForAnOrdinaryUser) {
    REQUIRE_TEST_ACCOUNTS();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string roots = dir.write("roots", "r");
    const std::string theirs = dir.write("theirs", "t");
    ASSERT_EQ(chown(theirs.c_str(), uid_of("vorlother"), gid_of("vorlother")), 0);
    Site site({{"VORL_USER", "vorltest"}, {"WORLDG", "vorlworld"}});
    expect_in_child([&]() -> std::string {
        os_init_startup();
        if (!become("vorlother")) return "cannot become vorlother";
        DebugCapture debug;
        vstring r = vs(roots), t = vs(theirs), owner = vs("vorltest"), group = vs("WORLDG");
        if (os_set_file_protection(&r, 0600) != EPERM) return "protection of root's file changed";
        os_set_file_owner(&t, &owner);
        struct stat st;
        if (stat(theirs.c_str(), &st) != 0 || st.st_uid != uid_of("vorlother")) return "owner changed";
        gid_t saved = 0;
        if (os_change_group_name(FALSE, &saved, &group) || getegid() != gid_of("vorlother"))
            return "joined a group it is not in";
        if (os_become_vorl(FALSE) || geteuid() != uid_of("vorlother")) return "became the product account";
        if (debug.text().find("RETRY") != std::string::npos) return "refusals were retried";
        return "";
    });
}

TEST(PrivilegesFiles, AttributesAgreeWithCoreutils) {
    TempDir dir;
    const std::string names[] = {"empty", "one", "block", "block_and_one", "three_blocks"};
    const size_t sizes[] = {0, 1, 512, 513, 1025};
    const int32_t blocks[] = {0, 1, 1, 2, 3};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string path = dir.write(names[i], std::string(sizes[i], 'x'));
        vstring name = vs(path);
        int32_t size = -1, mode = -1;
        os_system_time changed = 0, date = 0;
        ASSERT_TRUE(os_get_file_size(&name, &size, &changed));
        EXPECT_EQ(size, blocks[i]);
        EXPECT_EQ(std::to_string(size),
                  shell_line("du --apparent-size --block-size=512 " + path + " | cut -f1"));
        EXPECT_EQ(std::to_string(changed), shell_line("stat -c %Z " + path));
        ASSERT_TRUE(os_get_file_date(&name, &date));
        EXPECT_EQ(date, changed);
        ASSERT_EQ(os_set_file_protection(&name, 0640), 0);
        EXPECT_EQ(shell_line("stat -c %a " + path), "640");
        ASSERT_TRUE(os_get_file_protection(&name, &mode));
        EXPECT_EQ(std::to_string(mode), shell_line("printf %d 0x$(stat -c %f " + path + ")"));
    }

    const std::string target = dir.file("one"), link = dir.file("link"), dangling = dir.file("dangling");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
    const bool can_chown = test_accounts();
    if (can_chown) {
        ASSERT_EQ(lchown(link.c_str(), uid_of("vorlother"), static_cast<gid_t>(-1)), 0);
    }
    struct Owner {
        std::string path;
        int32_t islink, expected_link;
        std::string stat_flags;
    } owners[] = {
        {target, 0, 0, ""},
        {link, 0, -1, "-L"},
        {link, 1, -1, ""},
        {dangling, 1, -1, ""},
    };
    for (const Owner &o : owners) {
        SCOPED_TRACE(o.path + " islink " + std::to_string(o.islink));
        vstring name = vs(o.path);
        uid_t uid = 0;
        gid_t gid = 0;
        ASSERT_EQ(os_get_file_owner(&name, &uid, &gid, o.islink), 0);
        EXPECT_EQ(std::to_string(uid) + " " + std::to_string(gid),
                  shell_line("stat " + o.stat_flags + " -c '%u %g' " + o.path));
        EXPECT_EQ(os_get_file_islink(&name), o.expected_link);
    }
    vstring missing = vs(dir.file("missing")), dangling_name = vs(dangling);
    uid_t uid;
    gid_t gid;
    int32_t size, mode;
    EXPECT_EQ(os_get_file_islink(&missing), ENOENT);
    EXPECT_EQ(os_get_file_owner(&dangling_name, &uid, &gid, 0), ENOENT);
    EXPECT_FALSE(os_get_file_size(&missing, &size, nullptr));
    EXPECT_FALSE(os_get_file_protection(&missing, &mode));
    EXPECT_EQ(os_set_file_protection(&missing, 0600), ENOENT);
}

TEST(PrivilegesFiles, AccessModeOfADescriptor) {
    TempDir dir;
    const std::string path = dir.write("f", "x");
    const struct {
        int flags;
        int32_t expected;
    } cases[] = {{O_RDONLY, 0}, {O_WRONLY, 1}, {O_RDWR, 2}, {O_RDWR | O_APPEND, 2}};
    for (const auto &c : cases) {
        const int fd = open(path.c_str(), c.flags);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(os_get_file_access(fd), c.expected) << c.flags;
        close(fd);
        EXPECT_EQ(os_get_file_access(fd), -1);  // closed
    }
}

}  // namespace
