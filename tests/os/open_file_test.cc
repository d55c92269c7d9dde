// open_file_test.cc - opening files by logical name, the record locks and
// the stream helpers.
//
// Locks are checked against the kernel from a second process: a forked
// child asks fcntl(F_GETLK) about our locks, or holds a lock of its own
// while we open.  Open flags are read back with fcntl(F_GETFL).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "os/unique_string.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/privileges.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;

// A whole second in the past that fits the int32_t errno1, so a reported time cannot be confused
// with the time of the test run.
constexpr time_t known_mtime = 1000000000;

using vorl::test::vs;

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The temporary stream is closed at the end of its statement, before utimes; a later flush would
// overwrite the chosen time. A failed ASSERT leaves only this helper, not the calling test.
void write_with_mtime(const std::string &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
    struct timeval times[2] = {{known_mtime, 0}, {known_mtime, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// A directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The lock another process sees on the file of the descriptor.
short lock_seen_by_child(int fd) {
    // F_GETLK does not report locks of the asking process, and a forked child does not inherit
    // them, so a child sees ours as foreign.
    pid_t pid = fork();
    if (pid == 0) {
        struct flock probe {};
        // A write lock conflicts with both read and write locks, so this probe finds either. l_len
        // is 0, which reaches to the end of the file however long it grows.
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &probe) != 0) _exit(99);
        // The kernel has replaced l_type with the blocking lock's type, or with F_UNLCK if there
        // is none. The exit status carries it as 0, 1 or 2; 99 means the query failed, and the
        // parent turns that into -1.
        _exit(probe.l_type == F_UNLCK ? 0 : probe.l_type == F_RDLCK ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    return code == 0 ? F_UNLCK : code == 1 ? F_RDLCK : code == 2 ? F_WRLCK : -1;
}

// A child process holding a whole-file lock on the path while it lives.
class LockHolder {
  public:
    LockHolder(const std::string &path, short type) {
        // ready carries the child's success byte to the parent; release keeps the child alive,
        // since it waits there until the parent closes its end.
        int ready[2], release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // Without this the child would hold a write end of its own pipe, and its read below
            // would never see end of file.
            close(release[1]);
            // Opened for reading and writing because F_RDLCK needs a readable descriptor and
            // F_WRLCK a writable one.
            int fd = open(path.c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            char byte;
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        // With the parent's copy closed, a child that dies early gives end of file on the read
        // below instead of a hang.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 0;
        // Waits until the child has tried its lock, so the constructor does not return while the
        // lock is still pending.
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, 1) << "the child could not take its lock";
    }
    ~LockHolder() {
        // Ends the child's read; its exit drops the lock. The wait afterwards makes sure the lock
        // is gone when the destructor returns.
        close(release_);
        int status;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_;
    int release_;
};

class OpenFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = os_environment;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
    }
    void TearDown() override {
        // Four fields go back from the snapshot. mm_fsync, for one, is reset by the test that sets
        // it.
        os_environment.debug = saved_.debug;
        os_environment.output_file = saved_.output_file;
        os_environment.process_privileges = saved_.process_privileges;
        os_environment.privileges_initialized = saved_.privileges_initialized;
    }
    std::string table(const std::string &name) const { return inst_.table() + "/" + name; }

    // Opens "VORL_TABLE:name" in the mode.
    int32_t open_table(const std::string &name, int32_t mode, FILE **f) {
        vstring fn = vs("VORL_TABLE:" + name);
        // Values no open would report, so an output that os_open_file leaves unwritten fails the
        // checks for 0.
        e1_ = e2_ = -12345;
        return os_open_file(f, &fn, mode, 0, &e1_, &e2_);
    }

    Installation inst_;
    os_environment_record saved_;
    int32_t e1_ = 0, e2_ = 0;
};

// What one mode must show from outside. The tests on existing and on missing files walk the same
// rows, so a new mode needs only one entry.
struct ModeCase {
    int32_t mode;
    int access;     // O_RDONLY, O_WRONLY or O_RDWR
    bool append;    // O_APPEND
    short lock;     // the lock another process sees
    bool truncates; // an existing file is emptied
    bool creates;   // a missing file is created
    bool mtime;     // errno1 holds the modification time
    bool size;      // errno2 holds the size in blocks
};

constexpr ModeCase mode_cases[] = {
    {read_only, O_RDONLY, false, F_RDLCK, false, false, true, true},
    {read_exclusive, O_RDWR, false, F_WRLCK, false, false, false, true},
    {create, O_WRONLY, false, F_UNLCK, true, true, false, false},
    {create_stream, O_WRONLY, false, F_UNLCK, true, true, false, false},
    {create_exclusive, O_WRONLY, false, F_WRLCK, true, true, false, false},
    {create_exclusive_stream, O_RDWR, false, F_WRLCK, true, true, false, false},
    {create_temporary, O_RDWR, false, F_WRLCK, false, true, false, false},
    {create_unformatted, O_WRONLY, false, F_UNLCK, true, true, false, false},
    {append_shared, O_WRONLY, true, F_UNLCK, false, true, true, false},
    {append_exclusive, O_WRONLY, true, F_WRLCK, false, true, true, false},
    {readdist, O_RDONLY, false, F_RDLCK, false, false, true, true},
    {replace_exclusive, O_WRONLY, false, F_WRLCK, true, true, false, false},
    {replace_exclusive_stream, O_WRONLY, false, F_WRLCK, true, true, false, false},
    {readconfig, O_RDONLY, false, F_RDLCK, false, false, true, true},
    {read_stream, O_RDWR, false, F_UNLCK, false, false, true, false},
    {create_variable, O_WRONLY, false, F_UNLCK, true, true, false, false},
    {create_exclusive_variable, O_RDWR, false, F_WRLCK, true, true, false, false},
};
// Ties the table to the 17 modes; MissingPathsAndBadModes uses 17 as a mode that must be refused.
static_assert(sizeof mode_cases / sizeof mode_cases[0] == 17);

TEST_F(OpenFileTest, EachModeOnAnExistingFile) {
    for (const ModeCase &c : mode_cases) {
        SCOPED_TRACE(c.mode);
        std::string name = "m" + std::to_string(c.mode) + ".dat", path = table(name);
        // 1025 bytes count as 2 blocks, the value expected in errno2, and a truncated file is
        // easily told from an untouched one.
        write_with_mtime(path, std::string(1025, 'x'));
        FILE *f = nullptr;
        ASSERT_EQ(open_table(name, c.mode, &f), 1);
        ASSERT_NE(f, nullptr);
        int flags = fcntl(fileno(f), F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, c.access);
        EXPECT_EQ((flags & O_APPEND) != 0, c.append);
        // Asked while the stream is open. fcntl locks vanish when the process closes any
        // descriptor of the file, so the test must not open and close the path itself before this.
        EXPECT_EQ(lock_seen_by_child(fileno(f)), c.lock);
        EXPECT_EQ(e1_, c.mtime ? static_cast<int32_t>(known_mtime) : 0);
        EXPECT_EQ(e2_, c.size ? 2 : 0);
        struct stat st;
        // Goes through the descriptor because create_temporary has already removed the name.
        EXPECT_EQ(fstat(fileno(f), &st), 0);
        EXPECT_EQ(st.st_size, c.truncates ? 0 : 1025);
        EXPECT_EQ(exists(path), c.mode != create_temporary);
        os_close_file(f);
    }
}

TEST_F(OpenFileTest, EachModeOnAMissingFile) {
    for (const ModeCase &c : mode_cases) {
        SCOPED_TRACE(c.mode);
        std::string name = "new" + std::to_string(c.mode) + ".dat", path = table(name);
        FILE *f = nullptr;
        int32_t result = open_table(name, c.mode, &f);
        // A missing file is reported as 0 with ENOENT in errno1, not as -1, and the failed open
        // must not leave a file behind.
        if (!c.creates) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(e1_, ENOENT);
            EXPECT_FALSE(exists(path));
            continue;
        }
        ASSERT_EQ(result, 1);
        struct stat st;
        ASSERT_EQ(fstat(fileno(f), &st), 0);
        // The mask 07777 includes the setuid, setgid and sticky bits, so these must be clear too;
        // only the owner may read and write.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(exists(path), c.mode != create_temporary);
        os_close_file(f);
    }
}

TEST_F(OpenFileTest, LockHeldByAnotherProcessRefusesAndKeepsTheContents) {
    // Readers get along with a held read lock but not with a write lock, and exclusive modes are
    // refused by either. read_stream and append_shared take no lock, so they open even beside a
    // writer.
    struct Case {
        int32_t mode;
        short held;
        int32_t result;
    } cases[] = {
        {read_only, F_WRLCK, -1},          {read_only, F_RDLCK, 1},
        {readconfig, F_RDLCK, 1},          {readdist, F_WRLCK, -1},
        {read_exclusive, F_RDLCK, -1},     {create_exclusive, F_WRLCK, -1},
        {create_exclusive, F_RDLCK, -1},   {create_exclusive_stream, F_WRLCK, -1},
        {create_temporary, F_WRLCK, -1},   {append_exclusive, F_RDLCK, -1},
        {replace_exclusive, F_WRLCK, -1},  {replace_exclusive_stream, F_WRLCK, -1},
        {create_exclusive_variable, F_RDLCK, -1}, {read_stream, F_WRLCK, 1},
        {append_shared, F_WRLCK, 1},
    };
    const std::string contents = "held by someone else\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = table("held.dat");
        write_with_mtime(path, contents);
        // Lives for one round of the loop; its destructor frees the file before the next round
        // rewrites it.
        LockHolder holder(path, c.held);
        // A non-null dummy, so that the null check below proves a refused open clears the caller's
        // pointer.
        FILE *f = reinterpret_cast<FILE *>(1);
        EXPECT_EQ(open_table("held.dat", c.mode, &f), c.result);
        if (c.result == -1) {
            EXPECT_EQ(f, nullptr);
            // A refused lock leaves its error in errno2, whereas a failed open is reported in
            // errno1.
            EXPECT_EQ(e2_, EAGAIN);
        } else {
            os_close_file(f);
        }
        // Locks are advisory, so the file can be read while held. The unchanged contents show that
        // truncating modes empty a file only once they have the lock.
        EXPECT_EQ(read_file(path), contents);
    }
}

TEST_F(OpenFileTest, SizeInBlocks) {
    // Whole 512-byte units, rounded down but at least 1: 513 bytes give 1, 1025 give 2, and 5000 /
    // 512 = 9.77 gives 9.
    struct Case {
        size_t bytes;
        int32_t blocks;
    } cases[] = {{0, 1}, {1, 1}, {512, 1}, {513, 1}, {1024, 2}, {1025, 2}, {5000, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        write_with_mtime(table("size.dat"), std::string(c.bytes, 'y'));
        FILE *f = nullptr;
        ASSERT_EQ(open_table("size.dat", read_only, &f), 1);
        EXPECT_EQ(e2_, c.blocks);
        os_close_file(f);
    }
}

TEST_F(OpenFileTest, MissingPathsAndBadModes) {
    FILE *f = nullptr;
    EXPECT_EQ(open_table("no/such/dir/file.dat", read_only, &f), 0);
    EXPECT_EQ(e1_, ENOENT);
    write_with_mtime(table("plain.dat"), "x");
    // A plain file used as a directory counts as a missing path: the result is 0 with ENOTDIR,
    // even in a creating mode.
    EXPECT_EQ(open_table("plain.dat/inside", create, &f), 0);
    EXPECT_EQ(e1_, ENOTDIR);
    // The file exists, so -1 can only come from the mode, on either side of the valid range.
    EXPECT_EQ(open_table("plain.dat", 17, &f), -1);
    EXPECT_EQ(open_table("plain.dat", -1, &f), -1);
    EXPECT_EQ(f, nullptr);
    vstring empty = vs("");
    // An empty name opens nothing in this mode; with create_temporary it asks for a scratch file.
    // The error pointers may be null.
    EXPECT_EQ(os_open_file(&f, &empty, read_only, 0, nullptr, nullptr), 0);
}

// Root reads everything, so the refusal is checked as an ordinary account.
TEST_F(OpenFileTest, NoReadPermissionIsAFailure) {
    std::string path = table("secret.dat");
    write_with_mtime(path, "secret");
    // Write permission only, so even the owner cannot read the file.
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (geteuid() == 0) {
        struct passwd *other = getpwnam("vorlother");
        VORL_REQUIRE_PEER(other != nullptr, "account vorlother");
        uid = other->pw_uid;
        gid = other->pw_gid;
        // Opens the way to the file for the other account. Otherwise a closed directory could give
        // the same EACCES and the test would pass for the wrong reason.
        for (std::string dir : {inst_.root(), inst_.table()}) ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Groups go first and the user last, because after setuid the process may no longer change
        // the others. Status 90 sets a failed switch apart from a failed check.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(90);
        vstring fn = vs(path);
        FILE *f = nullptr;
        int32_t e1 = 0, e2 = 0;
        int32_t result = os_open_file(&f, &fn, read_only, 0, &e1, &e2);
        // A gtest failure recorded in the child would be lost, so the verdict travels in the exit
        // status.
        _exit(result == -1 && e1 == EACCES && f == nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(OpenFileTest, ScratchFileLeavesNoDirectoryEntry) {
    ASSERT_TRUE(entries(inst_.tmp()).empty());
    vstring empty = vs("");
    FILE *f = nullptr;
    int32_t e1, e2;
    ASSERT_EQ(os_open_file(&f, &empty, create_temporary, 0, &e1, &e2), 1);
    EXPECT_TRUE(entries(inst_.tmp()).empty());
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    // No links while the stream is open: the file has no name any more, and its storage goes away
    // with the last descriptor.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(lock_seen_by_child(fileno(f)), F_WRLCK);
    // glibc's fputs returns 1 on success; the C standard promises only a non-negative value.
    ASSERT_EQ(fputs("scratch", f), 1);
    rewind(f);
    char back[16] = {};
    EXPECT_EQ(fread(back, 1, 7, f), 7u);
    EXPECT_STREQ(back, "scratch");
    os_close_file(f);
}

// The first scratch name of a process with a known clock and id can be
// foreseen; a link planted there must not be followed.
TEST_F(OpenFileTest, ScratchFileIsNeverOpenedThroughAPlantedName) {
    vorl::os::set_unique_string_source_for_test([] { return int64_t{0}; }, [] { return int64_t{1}; });
    // With both sources pinned, starting the counter afresh fixes the next scratch name, so the
    // link below can be planted under exactly that name.
    vorl::os::reset_unique_counter_for_test();
    std::string victim = table("victim.dat");
    write_with_mtime(victim, "keep me");
    std::string planted = inst_.tmp() + "/00000000100001.00";
    // An open that followed this link would write "scratch" into the victim file.
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    vstring empty = vs("");
    FILE *f = nullptr;
    ASSERT_EQ(os_open_file(&f, &empty, create_temporary, 0, nullptr, nullptr), 1);
    fputs("scratch", f);
    os_close_file(f);
    vorl::os::set_unique_string_source_for_test(nullptr, nullptr);
    EXPECT_EQ(read_file(victim), "keep me");
    // The planted link is still there and nothing else is: the open neither removed it nor left an
    // entry of its own.
    EXPECT_EQ(entries(inst_.tmp()), std::vector<std::string>{"00000000100001.00"});
}

TEST_F(OpenFileTest, AppendWithoutCreating) {
    std::string path = table("log.dat");
    vstring fn = vs("VORL_TABLE:log.dat");
    // The request not to create travels in the length of the name. The call takes it off again: 11
    // characters for "VORL_TABLE:" and 7 for "log.dat" give the 18 checked below.
    fn.length += OS_OPEN_NO_CREATE;
    FILE *f = nullptr;
    EXPECT_EQ(os_open_file(&f, &fn, append_shared, 0, nullptr, nullptr), 0);
    EXPECT_EQ(fn.length, 18);
    EXPECT_FALSE(exists(path));

    write_with_mtime(path, "abc");
    // Added anew, because the previous call restored the plain length.
    fn.length += OS_OPEN_NO_CREATE;
    ASSERT_EQ(os_open_file(&f, &fn, append_exclusive, 0, nullptr, nullptr), 1);
    // O_APPEND sends each write to the end whatever the position, so the result is "abcX" and not
    // "Xbc".
    fseek(f, 0, SEEK_SET);
    fputs("X", f);
    os_close_file(f);
    EXPECT_EQ(read_file(path), "abcX");
}

TEST_F(OpenFileTest, EnvironmentNamesFilesUnlessPrivileged) {
    std::string from_tailor = table("tailor.dat"), from_env = table("env.dat");
    write_with_mtime(from_tailor, "tailor");
    write_with_mtime(from_env, "env");
    inst_.set_tailor("MY_INPUT", from_tailor);
    // The same name now leads to two files, one by the environment and one by the tailor file; the
    // text read tells which was used.
    ASSERT_EQ(setenv("MY_INPUT", from_env.c_str(), 1), 0);
    // Returns an empty string when the open fails, which matches neither file's contents.
    auto opened = [](int32_t mode) {
        vstring fn = vs("MY_INPUT");
        FILE *f = nullptr;
        std::string text;
        if (os_open_file(&f, &fn, mode, 0, nullptr, nullptr) == 1) {
            char buf[16] = {};
            text = fgets(buf, sizeof buf, f) ? buf : "";
            os_close_file(f);
        }
        return text;
    };
    EXPECT_EQ(opened(read_only), "env");
    EXPECT_EQ(opened(readconfig), "env");
    // With only this flag set, readconfig stops listening to the environment while read_only still
    // does.
    os_environment.privileges_initialized = 1;
    EXPECT_EQ(opened(read_only), "env");
    EXPECT_EQ(opened(readconfig), "tailor");
    os_environment.privileges_initialized = 0;
    // A non-zero process_privileges turns read_only to the tailor file as well, even with the flag
    // above back at 0.
    os_environment.process_privileges = 4242;
    EXPECT_EQ(opened(read_only), "tailor");
}

int enables = 0, disables = 0;
// Returns the running count, so it is never 0 here, while count_disable returns 0.
int32_t count_enable() { return ++enables; }
int32_t count_disable() {
    ++disables;
    return 0;
}

TEST_F(OpenFileTest, PrivilegesAroundProductPathsAndExclusiveLocks) {
    os_environment.privileges_initialized = 1;
    os_set_user_privileges(count_enable, count_disable);
    // switches is the expected number of enable calls and of disable calls. A path under /vorl
    // needs one pair although the open fails, an ordinary read needs none, and an exclusive create
    // needs one.
    struct Case {
        std::string name;
        int32_t mode, result, switches;
    } cases[] = {
        {"/vorl/no/such/file", read_only, 0, 1},
        {table("p.dat"), read_only, 1, 0},
        {table("p.dat"), create_exclusive, 1, 1},
    };
    write_with_mtime(table("p.dat"), "p");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        enables = disables = 0;
        vstring fn = vs(c.name);
        FILE *f = nullptr;
        EXPECT_EQ(os_open_file(&f, &fn, c.mode, 0, nullptr, nullptr), c.result);
        os_close_file(f);
        EXPECT_EQ(enables, c.switches);
        // Equal to the enables, so privileges raised for an open are dropped again on failure too.
        EXPECT_EQ(disables, c.switches);
    }
    os_set_user_privileges(nullptr, nullptr);
}

TEST_F(OpenFileTest, TracesTheOpenWhenDebugging) {
    std::string trace = table("trace.log");
    os_environment.output_file = fopen(trace.c_str(), "w");
    ASSERT_NE(os_environment.output_file, nullptr);
    os_environment.debug = 1;
    FILE *f = nullptr;
    open_table("absent.dat", read_only, &f);
    // Tracing stops before the stream is closed, so nothing can be written to a closed FILE.
    os_environment.debug = 0;
    fclose(os_environment.output_file);
    os_environment.output_file = nullptr;
    std::string text = read_file(trace);
    std::string path = table("absent.dat");
    // Three stages of one failed open: the name as given, the path it translates to, and the
    // system's error text.
    for (std::string line : {std::string("os_open_file called: filename=\"VORL_TABLE:absent.dat\"; mode=0.\n"),
                             "  Trying to open/create the file \"" + path + "\"\n",
                             "  Cannot open() the file \"" + path + "\"; No such file or directory (errno=2).\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

// Error-checking platform mutexes: taking one twice on a thread counts as
// a self-deadlock instead of hanging.
int mutex_errors = 0;
pthread_mutex_t *platform(OS_MUTEX *m) { return reinterpret_cast<pthread_mutex_t *>(m->platform); }
// A default mutex locked twice by one thread would hang; this type returns an error instead. The
// attributes may be destroyed at once, as the initialised mutex no longer depends on them.
void checked_create(OS_MUTEX *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(platform(m), &attr);
    pthread_mutexattr_destroy(&attr);
}
int checked_lock(OS_MUTEX *m) {
    int r = pthread_mutex_lock(platform(m));
    mutex_errors += r != 0;
    return r;
}
// An error-checking mutex also refuses an unlock by a thread that does not hold it, so unbalanced
// unlocks are counted too.
int checked_unlock(OS_MUTEX *m) {
    int r = pthread_mutex_unlock(platform(m));
    mutex_errors += r != 0;
    return r;
}
void checked_delete(OS_MUTEX *m) { pthread_mutex_destroy(platform(m)); }

// Without a tailor file every translation tries to load it again, under
// the file mutex; an open must not be holding that mutex then.
TEST_F(OpenFileTest, FileMutexIsNeverTakenTwice) {
    std::string absent = inst_.root() + "/no_tailor";
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, absent.c_str());
    os_environment.create_mutex = checked_create;
    os_environment.lock_mutex = checked_lock;
    os_environment.unlock_mutex = checked_unlock;
    os_environment.delete_mutex = checked_delete;
    // The file mutex is used only while this switch is on; without it the test would check
    // nothing.
    os_use_file_mutex = 1;
    std::string path = table("mutex.dat");
    write_with_mtime(path, "m");
    // The full path is used because there is no tailor file to translate VORL_TABLE.
    vstring fn = vs(path), empty = vs("");
    for (int32_t mode : {read_only, create_exclusive, create_temporary}) {
        FILE *f = nullptr;
        EXPECT_EQ(os_open_file(&f, mode == create_temporary ? &empty : &fn, mode, 0, nullptr, nullptr), 1);
        os_close_file(f);
    }
    // Deleting by name also translates it, so it is run under the same checking mutexes.
    EXPECT_EQ(os_delete_file_with_name(nullptr, &fn), 0);
    os_use_file_mutex = 0;
    os_environment.lock_mutex = nullptr;
    os_environment.unlock_mutex = nullptr;
    EXPECT_EQ(mutex_errors, 0);
}

TEST_F(OpenFileTest, RecordLocksAgainstAnotherProcess) {
    std::string path = table("locks.dat");
    write_with_mtime(path, "l");
    // This descriptor stays open to the end of the test, as closing it would drop the process's
    // locks on the file.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t err = -1;
    {
        // Another process holds a read lock: sharing works, while an exclusive request returns 1
        // with EAGAIN. The holder ends with this block, so the exclusive lock after it succeeds.
        LockHolder holder(path, F_RDLCK);
        EXPECT_EQ(os_share_lock(fd, &err), 0);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(os_excl_lock(fd, &err), 1);
        EXPECT_EQ(err, EAGAIN);
        EXPECT_EQ(os_un_lock(fd, &err), 0);
    }
    EXPECT_EQ(os_excl_lock(fd, &err), 0);
    EXPECT_EQ(lock_seen_by_child(fd), F_WRLCK);
    EXPECT_EQ(os_un_lock(fd, &err), 0);
    EXPECT_EQ(lock_seen_by_child(fd), F_UNLCK);
    vstring name = vs(path), empty = vs("");
    // 0 means that the lock is held and the name still leads to the file behind the descriptor.
    EXPECT_EQ(os_excl_stat_lock(fd, &name, &err), 0);
    EXPECT_EQ(lock_seen_by_child(fd), F_WRLCK);
    EXPECT_EQ(os_excl_stat_lock(fd, &empty, &err), -1);
    os_un_lock(fd, nullptr);
    close(fd);
    // The descriptor is closed now. An unusable one gives -1 with EBADF, unlike the 1 for a lock
    // held elsewhere.
    EXPECT_EQ(os_share_lock(fd, &err), -1);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(os_un_lock(fd, &err), -1);
    EXPECT_EQ(os_excl_stat_lock(fd, &name, nullptr), -1);
}

TEST_F(OpenFileTest, ExclusiveLockNoticesAReplacedFile) {
    std::string path = table("replaced.dat"), fresh = table("fresh.dat");
    write_with_mtime(path, "old");
    write_with_mtime(fresh, "new");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The name now leads to a new file, while fd still refers to the old one, which has lost its
    // name.
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    vstring name = vs(path);
    int32_t err = -1;
    // 1 with error 0 reports the replaced file; a lock held elsewhere sets EAGAIN. The lock on the
    // old file must be given back, as the child's view confirms.
    EXPECT_EQ(os_excl_stat_lock(fd, &name, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(lock_seen_by_child(fd), F_UNLCK);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // With no file under the name there is nothing to compare: -1 with ENOENT, and again no lock
    // is left behind.
    EXPECT_EQ(os_excl_stat_lock(fd, &name, &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(lock_seen_by_child(fd), F_UNLCK);
    close(fd);
}

TEST_F(OpenFileTest, StreamHelpers) {
    std::string path = table("helpers.dat");
    write_with_mtime(path, "");
    vstring fn = vs(path);
    FILE *f = nullptr;
    ASSERT_EQ(os_open_file(&f, &fn, read_stream, 0, nullptr, nullptr), 1);
    fputs("first", f);
    // Returns to the start, so the read that follows sees the "f" just written.
    os_reset_file(f);
    EXPECT_EQ(fgetc(f), 'f');
    hugevstring more;
    hugeinitstrings(&more, "+more");
    // Needed between the read and the coming write on one stream. It leaves the position at the
    // start, so "first+more" shows that extendhugevstring itself goes to the end.
    os_reset_file(f);
    EXPECT_TRUE(extendhugevstring(f, &fn, &more));
    EXPECT_EQ(read_file(path), "first+more");
    // Empties the file and starts again at its beginning; "again" then stands alone, with no gap
    // before it.
    os_rewrite_file(f);
    EXPECT_EQ(read_file(path), "");
    fputs("again", f);
    os_flush_file(f);
    EXPECT_EQ(read_file(path), "again");
    // Runs one close with mm_fsync set; the setting is global, so it is put back right after.
    os_environment.mm_fsync = 1;
    os_close_file(f);
    os_environment.mm_fsync = 0;
    // The helpers accept a null stream: close and flush return quietly and extendhugevstring
    // reports false.
    os_close_file(nullptr);
    os_flush_file(nullptr);
    EXPECT_FALSE(extendhugevstring(nullptr, &fn, &more));
}

TEST_F(OpenFileTest, DeleteFileWithName) {
    std::string path = table("gone.dat");
    write_with_mtime(path, "bye");
    FILE *f = nullptr;
    ASSERT_EQ(open_table("gone.dat", read_only, &f), 1);
    vstring fn = vs("VORL_TABLE:gone.dat");
    // The logical name is translated as in an open. The result is 0 or the error number itself, so
    // the second delete returns ENOENT directly.
    EXPECT_EQ(os_delete_file_with_name(f, &fn), 0);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(os_delete_file_with_name(nullptr, &fn), ENOENT);
}

}  // namespace
