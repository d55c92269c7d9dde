// share_test.cc - shared-memory segments, the shared information record,
// mapped files and routines found in shared libraries.
//
// Segments are checked against what ipcs (util-linux) reports for the key
// that ftok gives for the key file; every segment a case may have made is
// removed in TearDown, also when the case fails.  Mappings are checked
// against /proc/self/maps, locks against fcntl(F_GETLK) in a forked child.
// The site library is compiled from tests/plugins/ at run time.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/share.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;
using vorl::test::run_command;

// A counted string made from a text, passed where a routine wants its address.
struct VS {
    vstring v;
    explicit VS(const std::string &text) { initstring(&v, text.data(), static_cast<int32_t>(text.size())); }
    operator vstring *() { return &v; }
};

// One installation per process, its tailor file read by the first lookup.
const Installation &installation() {
    static const Installation *inst = [] {
        auto *made = new Installation;
        made->set_tailor("VORL_SHARE_INFO_KEY", made->locks() + "/share_info");
        made->set_tailor("VORL_TEST_SEGMENT", made->locks() + "/logical_segment");
        made->set_tailor("VORL_SITE_LIBRARY", made->tmp() + "/site.so");
        made->set_tailor("VORL_SITE_ROUTINE", "site_answer");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, made->tailor_file().c_str());
        return made;
    }();
    return *inst;
}

struct IpcsSegment {
    int id;
    int perms;
    long bytes;
};

// The segments ipcs lists under the key.
std::vector<IpcsSegment> ipcs_segments(key_t key) {
    char wanted[16];
    snprintf(wanted, sizeof wanted, "0x%08x", static_cast<unsigned>(key));
    std::istringstream lines(run_command("ipcs -m"));
    std::vector<IpcsSegment> found;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string k, owner;
        IpcsSegment s{};
        if (fields >> k >> s.id >> owner >> std::oct >> s.perms >> std::dec >> s.bytes && k == wanted)
            found.push_back(s);
    }
    return found;
}

// The permissions /proc/self/maps gives the mapping that holds address.
std::string map_perms(const void *address) {
    std::ifstream maps("/proc/self/maps");
    auto a = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        uintptr_t lo = 0, hi = 0;
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
    }
    return "";
}

using vorl::test::in_child;

// The lock type another process sees on the file.
short lock_seen_by_other(const std::string &path) {
    return static_cast<short>(in_child([&] {
        int fd = open(path.c_str(), O_RDONLY);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_GETLK, &probe) != 0) return 99;
        return static_cast<int>(probe.l_type);
    }));
}

class ShareTest : public ::testing::Test {
  protected:
    // The cases of this suite run one at a time (a lock file of the build
    // tree): segment keys come from the low bits of key files' inodes, and
    // files in fresh directories often get inodes that agree in those bits,
    // so cases running side by side would share segments.
    void SetUp() override {
        const std::string lock = std::string(VORL_BINARY_DIR) + "/share_tests.lock";
        serial_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (serial_ >= 0) flock(serial_, LOCK_EX);
        installation();
    }

    void TearDown() override {
        for (const auto &path : key_files_) remember(path);
        for (key_t key : keys_)
            for (int id; (id = shmget(key, 0, 0)) >= 0;)
                if (shmctl(id, IPC_RMID, nullptr) != 0) break;
        for (const auto &path : key_files_) unlink(path.c_str());
        if (serial_ >= 0) close(serial_);
    }

    // A key file path in the case's directory, removed with its segment.
    // Key files of all cases lie in one directory: segment keys come from
    // the low bits of the key file's inode, and files in fresh directories
    // of their own often get inodes that agree in those bits, so parallel
    // cases would share one segment.
    std::string key_file(const std::string &name) {
        const std::string dir = std::string(VORL_BINARY_DIR) + "/share_keys";
        mkdir(dir.c_str(), 0700);
        std::string path = dir + "/" + std::to_string(getpid()) + "-" + name;
        unlink(path.c_str());
        key_files_.push_back(path);
        return path;
    }

    key_t remember(const std::string &path) {
        key_t key = ftok(path.c_str(), 7);
        if (key != -1) keys_.insert(key);
        return key;
    }

    vorl::test::TempDir dir_;
    std::vector<std::string> key_files_;
    std::set<key_t> keys_;
    int serial_ = -1;
};

TEST_F(ShareTest, SegmentCreatedAttachedAndDeleted) {
    std::string path = key_file("counters");
    void *made = nullptr;
    int32_t err = -1;
    ASSERT_TRUE(os_create_share_memory(VS(path), 4096, &made, &err));
    EXPECT_EQ(err, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    key_t key = remember(path);
    auto listed = ipcs_segments(key);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].perms, 0644);
    EXPECT_EQ(listed[0].bytes, 4096);

    void *attached = nullptr;
    ASSERT_TRUE(os_attach_share_memory(VS(path), &attached, &err));
    static_cast<char *>(made)[100] = 'x';
    EXPECT_EQ(static_cast<char *>(attached)[100], 'x');
    shmdt(attached);
    shmdt(made);

    const int id = listed[0].id;
    EXPECT_TRUE(os_delete_share_memory(VS(path)));
    // The segment is gone (another test's segment may come to use the key).
    for (const auto &seg : ipcs_segments(key)) EXPECT_NE(seg.id, id);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_FALSE(os_delete_share_memory(VS(path)));
}

TEST_F(ShareTest, CreatingAgainReplacesTheSegment) {
    std::string path = key_file("replaced");
    void *first = nullptr, *second = nullptr;
    int32_t err = 0;
    ASSERT_TRUE(os_create_share_memory(VS(path), 100, &first, &err));
    key_t key = remember(path);
    int old_id = ipcs_segments(key).at(0).id;
    static_cast<char *>(first)[0] = 'x';
    ASSERT_TRUE(os_create_share_memory(VS(path), 200, &second, &err));
    auto listed = ipcs_segments(key);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].bytes, 200);
    EXPECT_NE(listed[0].id, old_id);
    EXPECT_EQ(static_cast<char *>(second)[0], '\0');
    shmdt(first);
    shmdt(second);
}

TEST_F(ShareTest, KeyNameIsALogicalName) {
    std::string path = installation().locks() + "/logical_segment";
    key_files_.push_back(path);
    void *made = nullptr;
    int32_t err = 0;
    ASSERT_TRUE(os_create_share_memory(VS("VORL_TEST_SEGMENT"), 64, &made, &err));
    EXPECT_EQ(ipcs_segments(remember(path)).size(), 1u);
    shmdt(made);
    EXPECT_TRUE(os_delete_share_memory(VS("VORL_TEST_SEGMENT")));
}

TEST_F(ShareTest, AttachFailuresCarryTheSystemError) {
    std::string path = key_file("absent");
    void *p = &p;
    int32_t err = 0;
    EXPECT_FALSE(os_attach_share_memory(VS(path), &p, &err));  // no key file
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(p, nullptr);
    std::ofstream(path).put('k');
    err = 0;
    EXPECT_FALSE(os_attach_share_memory(VS(path), &p, &err));  // no segment
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(os_delete_share_memory(VS(path)));
}

TEST_F(ShareTest, OnlyThePrivilegedMayCreate) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged account";
    std::string path = key_file("refused");
    int status = in_child([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
        void *p = nullptr;
        int32_t err = -1;
        os_share_info info{1, 2, 3, 0};
        if (os_create_share_memory(VS(path), 64, &p, &err) || err != 0) return 1;
        if (os_put_share_info(&info)) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(ShareTest, ShareInfoKeepsTheLockWordOfAnExistingSegment) {
    std::string path = installation().locks() + "/share_info";
    key_files_.push_back(path);
    os_share_info got;
    EXPECT_FALSE(os_get_share_info(&got));

    os_share_info first{11, 12, 13, 1};
    ASSERT_TRUE(os_put_share_info(&first));
    auto listed = ipcs_segments(remember(path));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].bytes, 16);
    ASSERT_TRUE(os_get_share_info(&got));
    EXPECT_EQ(memcmp(&got, &first, sizeof got), 0);

    os_share_info second{21, 22, 23, 0};
    ASSERT_TRUE(os_put_share_info(&second));
    ASSERT_TRUE(os_get_share_info(&got));
    os_share_info expected{21, 22, 23, 1};
    EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0);

    os_init_share_info(&got);
    os_share_info zero{0, 0, 0, 0};
    EXPECT_EQ(memcmp(&got, &zero, sizeof got), 0);
}

// The sleeps os_wait_sem asks for, through the plugged sleep routine.
std::vector<unsigned> sleeps;
os_semaphore_type *freed_after_third = nullptr;
void record_sleep(unsigned hundredths) {
    sleeps.push_back(hundredths);
    if (freed_after_third != nullptr && sleeps.size() == 3) *freed_after_third = 0;
}

TEST(ShareWaitSem, SpinsThirtyTimesThenGivesUp) {
    os_environment.centi_sleep_routine = record_sleep;
    unsigned pause = 5 + 5 * static_cast<unsigned>(getpid() % 5);
    struct Case {
        os_semaphore_type start;
        bool free_after_three;
        boolean taken;
        size_t sleeps;
    } cases[] = {{0, false, TRUE, 0}, {1, true, TRUE, 3}, {1, false, FALSE, 29}};
    for (const auto &c : cases) {
        os_semaphore_type sem = c.start;
        sleeps.clear();
        freed_after_third = c.free_after_three ? &sem : nullptr;
        EXPECT_EQ(os_wait_sem(&sem), c.taken);
        EXPECT_EQ(sem, 1);
        EXPECT_EQ(sleeps, std::vector<unsigned>(c.sleeps, pause));
    }
    os_environment.centi_sleep_routine = nullptr;
}

// ---- mapped files ----

class ShareMapTest : public ::testing::Test {
  protected:
    std::string put(const std::string &name, const std::string &contents) { return dir_.write(name, contents); }
    vorl::test::TempDir dir_;
};

TEST_F(ShareMapTest, MapsTheWantedLengthReadOnly) {
    std::string contents(100, 'm');
    contents[99] = 'z';
    std::string path = put("message.00", contents);
    struct Case {
        size_t wanted, mapped;
    } cases[] = {{0, 100}, {10, 10}, {100, 100}, {1000, 100}};
    for (const auto &c : cases) {
        os_mmap_handle_t *handle = nullptr;
        void *start = nullptr;
        size_t length = 0;
        int32_t err = -1;
        ASSERT_EQ(os_map_file(&handle, c.wanted, VS(path), nullptr, &start, &length, FALSE, &err), 1);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(length, c.mapped);
        EXPECT_EQ(std::string(static_cast<char *>(start), length), contents.substr(0, c.mapped));
        EXPECT_EQ(map_perms(start), "r--s");
        EXPECT_STREQ(handle->filename, path.c_str());
        EXPECT_TRUE(os_unmap_file(&handle, FALSE, FALSE, &err));
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(read_file(path), contents);
}

TEST_F(ShareMapTest, MissingEmptyAndLockedFiles) {
    std::string empty = put("empty.00", "");
    std::string locked = put("locked.00", "text");
    os_mmap_handle_t *handle = nullptr;
    void *start = nullptr;
    size_t length = 0;
    int32_t err = 0;
    EXPECT_EQ(os_map_file(&handle, 0, VS(dir_.file("missing.00")), nullptr, &start, &length, FALSE, &err), 0);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(os_map_file(&handle, 0, VS(empty), nullptr, &start, &length, FALSE, &err), -1);
    EXPECT_EQ(err, EINVAL);

    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(locked.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(os_map_file(&handle, 0, VS(locked), nullptr, &start, &length, TRUE, &err), -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(os_map_file(&handle, 0, VS(locked), nullptr, &start, &length, FALSE, &err), 1);
    EXPECT_TRUE(os_unmap_file(&handle, FALSE, FALSE, &err));
    (void)!::write(release[1], "x", 1);
    waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(ShareMapTest, LockedMappingIsExtendedAtTheEndAndDeleted) {
    std::string path = put("grow.00", "0123456789");
    os_mmap_handle_t *handle = nullptr;
    void *start = nullptr;
    size_t length = 0;
    int32_t err = 0;
    ASSERT_EQ(os_map_file(&handle, 0, VS(path), nullptr, &start, &length, TRUE, &err), 1);
    EXPECT_EQ(lock_seen_by_other(path), F_WRLCK);
    EXPECT_EQ(map_perms(start), "r--s");
    hugevstring more;
    hugeinitstrings(&more, "abc");
    EXPECT_TRUE(os_map_extend(&handle, &more));
    EXPECT_EQ(read_file(path), "0123456789abc");
    EXPECT_EQ(handle->size, 10u);
    EXPECT_TRUE(os_unmap_file(&handle, TRUE, TRUE, &err));
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);

    std::string plain = put("plain.00", "0123");
    ASSERT_EQ(os_map_file(&handle, 0, VS(plain), nullptr, &start, &length, FALSE, &err), 1);
    EXPECT_EQ(lock_seen_by_other(plain), F_UNLCK);
    EXPECT_FALSE(os_map_extend(&handle, &more));  // open for reading only
    EXPECT_TRUE(os_unmap_file(&handle, FALSE, FALSE, &err));
    EXPECT_EQ(read_file(plain), "0123");
    EXPECT_FALSE(os_unmap_file(&handle, FALSE, FALSE, &err));
}

TEST_F(ShareMapTest, CompiledImageIsMappedWholeAndReadOnly) {
    std::string image(5000, 'i');
    std::string path = put("config.image", image);
    void *address = nullptr;
    ASSERT_TRUE(os_attach_share_map_memory(VS(path), nullptr, &address));
    EXPECT_EQ(std::string(static_cast<char *>(address), image.size()), image);
    EXPECT_EQ(map_perms(address), "r--s");
    munmap(address, image.size());
    EXPECT_FALSE(os_attach_share_map_memory(VS(dir_.file("absent")), nullptr, &address));
    EXPECT_FALSE(os_attach_share_map_memory(VS(put("empty.image", "")), nullptr, &address));
    EXPECT_TRUE(os_create_share_map_memory(VS(path), nullptr));
    EXPECT_TRUE(os_delete_share_map_memory(nullptr));
}

// ---- routines in shared libraries ----

// Compiles the site library into path; false when there is no compiler.
bool build_site_library(const std::string &path, const std::string &flags) {
    std::string cc = vorl::test::find_program("cc");
    if (cc.empty()) return false;
    int status = -1;
    run_command(cc + " -shared -fPIC " + flags + " -o " + path + " " VORL_SOURCE_DIR "/tests/plugins/site_routines.c",
                &status);
    return status == 0;
}

TEST(ShareImageSymbol, FindsRoutinesAndVariablesByLogicalName) {
    std::string library = installation().tmp() + "/site.so";
    ASSERT_TRUE(build_site_library(library, ""));
    void *address = nullptr;
    int32_t status = 0;
    ASSERT_TRUE(os_find_image_symbol_v(VS("VORL_SITE_LIBRARY"), VS("VORL_SITE_ROUTINE"), &address, &status));
    EXPECT_EQ(status, 1);
    auto routine = reinterpret_cast<int (*)(void)>(address);
    EXPECT_EQ(routine(), 42);
    EXPECT_EQ(os_send_anyway_to_integer(address), reinterpret_cast<intptr_t>(address));

    ASSERT_TRUE(os_find_image_symbol_v(VS(library), VS("site_counter"), &address, &status));
    EXPECT_EQ(*static_cast<int *>(address), 7);
    EXPECT_EQ(sy_get_value_to_integer(address), os_get_input_to_integer(address));

    EXPECT_FALSE(os_find_image_symbol_v(VS(library), VS("site_absent"), &address, &status));
    EXPECT_EQ(status, 4);
    EXPECT_EQ(address, nullptr);
}

TEST(ShareImageSymbol, LibraryThatCannotBeBoundIsNotLoaded) {
    std::string unbound = installation().tmp() + "/unbound.so";
    ASSERT_TRUE(build_site_library(unbound, "-DSITE_UNRESOLVED"));
    struct Case {
        std::string library;
    } cases[] = {{unbound}, {installation().tmp() + "/absent.so"}};
    for (const auto &c : cases) {
        void *address = &address;
        int32_t status = 0;
        EXPECT_FALSE(os_find_image_symbol_v(VS(c.library), VS("site_answer"), &address, &status)) << c.library;
        EXPECT_EQ(status, 2);
        EXPECT_EQ(address, nullptr);
    }
}

}  // namespace
