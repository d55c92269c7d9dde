// system_passwd_test.cc - setting a host account's password through the
// passwd program: the prompt matcher, the dialogue's reader on a pipe, a
// scripted passwd (tests/peers/passwd_script.py) that the test build's
// program path leads to, and the host's own passwd in a private mount
// namespace over copies of the account files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sasl/sasl_system.h"
#include "sasl/sasl_system_passwd.h"
#include "vorl/build_config.h"

namespace fs = std::filesystem;

namespace {

// ---- A services table that keeps the error detail and the log -----------------------

std::string g_detail;
std::vector<std::string> g_log;

std::string vformat(const char *fmt, va_list ap) {
    char text[2048];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

void keep_log(sasl_conn_t *, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    g_log.push_back(vformat(fmt, ap));
    va_end(ap);
}

void keep_error(sasl_conn_t *, unsigned, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    g_detail = vformat(fmt, ap);
    va_end(ap);
}

sasl_utils_t recording_utils() {
    sasl_utils_t u{};
    u.log = keep_log;
    u.seterror = keep_error;
    return u;
}

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool no_child_left() {
    int status;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// ---- The prompt matcher ---------------------------------------------------------------

TEST(PasswdMatch, ComparesPromptsAsTheDialogueSeesThem) {
    struct Row {
        const char *text, *pattern;
        int want;
    } rows[] = {
        {"Old password: \n", "Old password:", 2},
        {"Old pass", "Old password:", 1},
        {"Password:", "Old password:", 0},
        {"OLD PASSWORD:", "old password:", 2},
        {"Old password: x", "Old password:", 0},
        {"", "Old password:", 1},
        {"Changing password for bob.\nOld password: ", "Changing password for *.\nOld password:", 2},
        {"Changing password for bob.\nOld", "Changing password for *.\nOld password:", 1},
        {"Changing password for bob on x.\nOld password:", "Changing password for * on *.\nOld password:", 2},
        {"Changing password for ", "Changing password for *.\nOld password:", 1},
        // What follows a "*" must be in sight: a text that stops inside
        // what the "*" covers, or never shows its end, does not match.
        {"Changing password for bo", "Changing password for *.\nOld password:", 0},
        {"Changing password for bob\nOld password:", "Changing password for *.\nOld password:", 0},
        {"bob's New password: ", "*'s New password:", 2},
        {"\nNew password: ", "\n*'s New password:", 0},
        {"\nBAD PASSWORD: too short\nNew password: ", "\n*Re-enter *'s new password:", 0},
        {"\nRe-enter new  password: ", "\nRe-enter new password:", 0},
        {"\nRe-enter new  password: ", "\nRe-enter new  password:", 2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(passwd_match(r.text, r.pattern), r.want) << '"' << r.text << "\" ~ \"" << r.pattern << '"';
}

// ---- The dialogue's reader on a pipe ------------------------------------------------

TEST(PasswdDialogue, ReadsPromptsAndCollectsMessages) {
    const std::string filler(600, 'x');
    struct Row {
        std::string output;
        int table, want;
        std::string message;
    } rows[] = {
        {"Changing password for bob.\nOld password: ", 1, 1, ""},
        {"Current password: ", 1, 1, ""},
        {"\nNew password: ", 2, 1, ""},
        {"bob's New password:", 3, 1, ""},
        {"\nRetype new password: ", 4, 1, ""},
        {"\npasswd: password updated successfully\n", 5, 1, ""},
        {"\nSorry, passwords do not match.\n\tTry again\nNew password: ", 4, 0,
         " Sorry, passwords do not match.  Try again"},
        {"\npasswd: Authentication token manipulation error\n", 2, 0,
         " passwd: Authentication token manipulation error "},
        {"Old password", 1, 0, "Old password"}, // ended before the prompt was whole
        {"", 1, 0, ""},
        {"\n" + filler, 4, 0, ("\n" + filler).substr(0, 511)}, // a full buffer keeps its line feeds
    };
    for (const Row &r : rows) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], r.output.data(), r.output.size()), static_cast<ssize_t>(r.output.size()));
        close(p[1]);
        char message[600];
        EXPECT_EQ(passwd_dialogue_read(p[0], r.table, message, sizeof message), r.want) << r.output;
        EXPECT_EQ(std::string(message), r.message) << r.output;
        close(p[0]);
    }
}

TEST(PasswdDialogue, ASilentProgramEndsTheWaitAtTheLimit) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "New pass", 8), 8);
    const auto start = std::chrono::steady_clock::now();
    char message[64];
    EXPECT_EQ(passwd_dialogue_read(p[0], 3, message, sizeof message), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(VORL_PASSWD_READ_SECONDS));
    EXPECT_LT(waited, std::chrono::seconds(VORL_PASSWD_READ_SECONDS + 5));
    close(p[0]);
    close(p[1]);
}

// ---- The scripted passwd ---------------------------------------------------------------

// Leads the test build's passwd path to the scripted program (a link,
// replaced at once, so that cases running together agree).
void install_scripted_passwd() {
    const fs::path program = VORL_PASSWD_PROGRAM;
    const fs::path script = fs::path(VORL_SOURCE_DIR) / "tests/peers/passwd_script.py";
    fs::create_directories(program.parent_path());
    std::error_code ec;
    if (fs::is_symlink(program, ec) && fs::read_symlink(program, ec) == script) return;
    const fs::path tmp = program.string() + "." + std::to_string(getpid());
    fs::create_symlink(script, tmp);
    fs::rename(tmp, program);
}

// What one run of the scripted passwd left in its record.
struct PeerRecord {
    bool ran = false;
    pid_t pid = 0;
    uid_t uid = 0;
    std::string args, fds;
    std::vector<std::string> answers;
};

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Leads the test build's passwd path to the scripted program and gives
// each case a directory that the account the child may become can use.
class ScriptedPasswd : public ::testing::Test {
  protected:
    void SetUp() override {
        install_scripted_passwd();
        char dir[] = "/tmp/vorl-pw-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        chmod(dir, 0777);
        setenv("PASSWD_PEER_SCRIPT", (dir_ / "script").c_str(), 1);
        setenv("PASSWD_PEER_RECORD", (dir_ / "record").c_str(), 1);
        const passwd *me = getpwuid(getuid());
        ASSERT_NE(me, nullptr);
        self_ = me->pw_name;
        utils_ = recording_utils();
        g_detail.clear();
        g_log.clear();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void script(const std::string &json) { std::ofstream(dir_ / "script") << json; }

    PeerRecord record() const {
        PeerRecord r;
        std::ifstream in(dir_ / "record");
        std::string line;
        while (std::getline(in, line)) {
            r.ran = true;
            const auto blank = line.find(' ');
            const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
            if (key == "pid") r.pid = std::stoi(value);
            if (key == "uid") r.uid = static_cast<uid_t>(std::stoul(value));
            if (key == "args") r.args = value;
            if (key == "fds") r.fds = value;
            if (key == "answer") r.answers.push_back(unhex(value));
        }
        return r;
    }

    int setpass(const char *user, const std::string &pass, const char *old = nullptr, int log_level = 0) {
        sasl_server_params_t sparams{};
        sparams.log_level = log_level;
        sasl_ckpass_ctx ctx{"test", &sparams, nullptr, nullptr};
        return sasl_system_setpass(&ctx, &utils_, user, pass.data(), static_cast<unsigned>(pass.size()), old, 0);
    }

    fs::path dir_;
    std::string self_;
    sasl_utils_t utils_{};
};

// Whether the account "nobody", which the child becomes when an old
// password is given, can run the program at the test build's path (the
// tree may lie below a private directory).
bool nobody_can_run_program() {
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody) return false;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
                        access(VORL_PASSWD_PROGRAM, X_OK) == 0 && access(VORL_SOURCE_DIR, X_OK) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A 255-byte password of every byte the terminal passes as typed.
std::string widest_password() {
    std::string pass;
    for (int c = 0x20; pass.size() < 255; c = c == 0x7e ? 0x80 : c == 0xff ? 0x20 : c + 1)
        pass += static_cast<char>(c);
    return pass;
}

const char *const kPlainDialogue = R"(["say", "New password: "], ["read"],
    ["say", "\nRetype new password: "], ["read"],
    ["say", "\npasswd: password updated successfully\n"])";

// Each case: the program's script, whether an old password is given, and
// what the change gives: result, error detail, answers typed.
TEST_F(ScriptedPasswd, DialoguesEndAsTheProgramDecides) {
    const std::string pass = widest_password();
    const std::string old = "old pw ~!";
    const std::string plain = kPlainDialogue;
    struct Row {
        const char *name;
        std::string steps;
        bool with_old;
        int result;
        std::string detail;
        std::vector<std::string> answers;
    } rows[] = {
        {"plain change", plain, false, SASL_OK, "", {pass + "\n", pass + "\n"}},
        {"old password asked",
         R"(["say", "Changing password for nobody.\nOld password: "], ["read"], ["say", "\nNew password: "],
            ["read"], ["say", "\nRe-enter new password: "], ["read"], ["say", "\n"])",
         true, SASL_OK, "", {old + "\n", pass + "\n", pass + "\n"}},
        {"new password refused",
         R"(["say", "New password: "], ["read"], ["say", "\nBAD PASSWORD: it is too short\nNew password: "],
            ["read"])",
         false, SASL_FAIL, "BAD PASSWORD: it is too short", {pass + "\n"}},
        {"old password wrong",
         R"(["say", "Old password: "], ["read"], ["say", "\npasswd: Authentication token manipulation error\n"],
            ["exit", 1])",
         true, SASL_FAIL, "passwd: Authentication token manipulation error ", {old + "\n"}},
        {"unknown prompt", R"(["say", "Gimme the secret> "], ["read"])", false, SASL_FAIL, "", {}},
        {"success line, failure status", plain + R"(, ["exit", 3])", false, SASL_FAIL, "",
         {pass + "\n", pass + "\n"}},
        {"killed after the first answer", R"(["say", "New password: "], ["read"], ["kill"])", false, SASL_FAIL,
         "", {pass + "\n"}},
        {"silent", R"(["hang"])", false, SASL_FAIL, "Server busy -- try again later.", {}},
        {"silent after asking", R"(["say", "New password: "], ["read"], ["hang"])", false, SASL_FAIL,
         "Server busy -- try again later.", {pass + "\n"}},
        {"never ends", plain + R"(, ["hang"])", false, SASL_FAIL, "Server busy -- try again later.",
         {pass + "\n", pass + "\n"}},
    };
    // A descriptor the child must not inherit.
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.with_old && !nobody_can_run_program()) {
            std::printf("skipped \"%s\": needs root, and the program path reachable by nobody\n", r.name);
            continue;
        }
        fs::remove(dir_ / "record");
        script("[" + r.steps + "]");
        g_detail.clear();
        const int before = open_descriptors();
        const char *user = r.with_old ? "nobody" : self_.c_str();
        EXPECT_EQ(setpass(user, pass, r.with_old ? old.c_str() : nullptr), r.result);
        EXPECT_EQ(g_detail, r.detail);
        const PeerRecord rec = record();
        ASSERT_TRUE(rec.ran);
        EXPECT_EQ(rec.answers, r.answers);
        EXPECT_EQ(rec.args, "[\"" + std::string(user) + "\"]");
        EXPECT_EQ(rec.fds, "[]");
        if (r.with_old) EXPECT_EQ(rec.uid, getpwnam("nobody")->pw_uid);
        else EXPECT_EQ(rec.uid, geteuid());
        // The child is gone and reaped, the terminal closed.
        EXPECT_TRUE(no_child_left());
        EXPECT_EQ(kill(rec.pid, 0), -1);
        EXPECT_EQ(open_descriptors(), before);
    }
    close(leak[0]);
    close(leak[1]);
}

// The dialogue's log shows that a password was sent, never the password.
TEST_F(ScriptedPasswd, TheLogNeverShowsAPassword) {
    script(std::string("[") + kPlainDialogue + "]");
    EXPECT_EQ(setpass(self_.c_str(), "Sesame-Secret-1", nullptr, 6), SASL_OK);
    bool sent = false;
    for (const std::string &line : g_log) {
        EXPECT_EQ(line.find("Sesame"), std::string::npos) << line;
        sent |= line == "writestring: X bytes; \"XXXXXXX\"";
    }
    EXPECT_TRUE(sent);
}

// Passwords the terminal would not pass as typed, names that are no
// account and a missing new password never reach the program.
TEST_F(ScriptedPasswd, RefusedArgumentsNeverRunTheProgram) {
    script(std::string("[") + kPlainDialogue + "]");
    struct Row {
        const char *name;
        std::string user, pass;
        const char *old; // null: none given
        int result;
    };
    const std::string long_old(256, 'o');
    const Row rows[] = {
        {"erase in the new password", self_, std::string("ab\x7f" "c"), nullptr, SASL_BADPARAM},
        {"interrupt", self_, "ab\x03" "c", nullptr, SASL_BADPARAM},
        {"end of file", self_, "ab\x04", nullptr, SASL_BADPARAM},
        {"kill character", self_, "\x15" "abc", nullptr, SASL_BADPARAM},
        {"line feed", self_, "ab\ncd", nullptr, SASL_BADPARAM},
        {"carriage return", self_, "ab\rcd", nullptr, SASL_BADPARAM},
        {"a NUL inside the stated length", self_, std::string("ab\0cd", 5), nullptr, SASL_BADPARAM},
        {"256 bytes", self_, std::string(256, 'p'), nullptr, SASL_BADPARAM},
        {"erase in the old password", self_, "fine", "old\x7f", SASL_BADPARAM},
        {"old password of 256 bytes", self_, "fine", long_old.c_str(), SASL_BADPARAM},
        {"option-like name", "-d", "fine", nullptr, SASL_NOUSER},
        {"unknown account", "vorl-no-such-account", "fine", nullptr, SASL_NOUSER},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(setpass(r.user.c_str(), r.pass, r.old), r.result) << r.name;
        EXPECT_FALSE(record().ran) << r.name;
    }
    EXPECT_EQ(sasl_system_setpass(nullptr, &utils_, self_.c_str(), nullptr, 0, nullptr, 0), SASL_WRONGMECH);
    EXPECT_FALSE(record().ran);
}

// ---- The host's passwd -------------------------------------------------------------------

bool hash_verifies(const std::string &pass, const std::string &hash) {
    const std::string check = "/usr/bin/python3 -c 'import crypt,sys; sys.exit(crypt.crypt(sys.argv[1], "
                              "sys.argv[2]) != sys.argv[2])' '" + pass + "' '" + hash + "' 2>/dev/null";
    return std::system(check.c_str()) == 0;
}

// In a private mount namespace a copy of /etc with a test account stands
// over the real one, and the host's passwd over the test build's program
// path (that is, over the scripted program, inside the namespace only).
// The server sets the account's password, then the account changes it
// with its old one (pam_unix asks for the current password); the hash
// left in the copy of the shadow file is checked with Python's crypt.
TEST(HostPasswd, ChangesATestAccountsPassword) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const fs::path host_passwd = "/usr/bin/passwd";
    if (!fs::exists(host_passwd)) GTEST_SKIP() << "the passwd package is not installed";
    if (std::system("/usr/bin/python3 -c 'import crypt' 2>/dev/null") != 0)
        GTEST_SKIP() << "/usr/bin/python3 has no crypt module";
    char dir[] = "/tmp/vorl-hostpw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path etc = fs::path(dir) / "etc";
    fs::copy("/etc", etc, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(etc / "passwd", std::ios::app) << "vorlpwtest:x:64999:64999::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(etc / "shadow", std::ios::app) << "vorlpwtest:!:19000:0:99999:7:::\n";
    std::ofstream(etc / "group", std::ios::app) << "vorlpwtest:x:64999:\n";
    install_scripted_passwd();
    const fs::path program = VORL_PASSWD_PROGRAM;

    const std::string first = "Tr1cky pass ~#", second = "Quite Different 42!";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        std::string text = "no namespace";
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0 &&
            mount(host_passwd.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            sasl_utils_t u = recording_utils();
            sasl_server_params_t sparams{};
            sparams.log_level = 6;
            sasl_ckpass_ctx ctx{"test", &sparams, nullptr, nullptr};
            // Each change: its result and detail, then the dialogue's log.
            text.clear();
            for (const std::string *old : {static_cast<const std::string *>(nullptr), &first}) {
                g_detail.clear();
                g_log.clear();
                const std::string &pass = old ? second : first;
                const int r = sasl_system_setpass(&ctx, &u, "vorlpwtest", pass.c_str(), 0,
                                                  old ? old->c_str() : nullptr, 0);
                text += "== " + std::to_string(r) + " \"" + g_detail + "\"";
                for (const std::string &line : g_log) text += "\n" + line;
                text += "\n";
            }
        }
        _exit(write(report[1], text.data(), text.size()) < 0);
    }
    close(report[1]);
    std::string dialogue;
    char chunk[256];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) dialogue.append(chunk, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto second_change = dialogue.find("== ", 1);
    ASSERT_EQ(dialogue.rfind("== 0 \"\"", 0), 0u) << dialogue;
    ASSERT_NE(second_change, std::string::npos) << dialogue;
    EXPECT_EQ(dialogue.substr(second_change, 7), "== 0 \"\"") << dialogue;
    // pam_unix's prompts, and its success line, which joins the reports.
    for (const char *text : {"\"New password: \"", "Retype new password: ", "Current password: ",
                             "passwd: password updated successfully"})
        EXPECT_NE(dialogue.find(text), std::string::npos) << text << " in " << dialogue;
    EXPECT_EQ(dialogue.find(first), std::string::npos);
    EXPECT_EQ(dialogue.find(second), std::string::npos);

    std::string hash;
    std::istringstream shadow(slurp(etc / "shadow"));
    for (std::string line; std::getline(shadow, line);)
        if (line.rfind("vorlpwtest:", 0) == 0) hash = line.substr(11, line.find(':', 11) - 11);
    EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    EXPECT_TRUE(hash_verifies(second, hash)) << hash;
    EXPECT_FALSE(hash_verifies(first, hash)) << hash;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
