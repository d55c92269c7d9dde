// files_test.cc - the store's opens, created levels and owners, path
// limits, scans, database keys and counters.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "files_fixture.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/options.h"

namespace fs = std::filesystem;

namespace vorl::test {
namespace {

using Files = StoreFiles;

// Permission bits of a path with the type bits masked off. A failed stat gives 0, so a missing
// file or level cannot pass the 0600 and 0700 checks.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A failed stat gives the highest uid_t value rather than 0, so a path that is not there is not
// mistaken for one owned by root.
uid_t owner_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A path of exactly len characters under dir, in components of at most 100.
std::string path_of_length(const std::string &dir, size_t len) {
    std::string path = dir;
    // Each round needs room for a slash and at least one character. From a dir of 40 characters to
    // a len of 252 the path grows to 141, then 242, then takes a last part of 9. A gap of exactly
    // one character cannot be filled, so the caller asserts the size it got.
    while (path.size() + 1 < len) {
        size_t part = std::min<size_t>(100, len - path.size() - 1);
        path += "/" + std::string(part, 'p');
    }
    return path;
}

TEST_F(Files, PathLimitIsTheNamingLimit) {
    // 128 and 200 characters (over the old 128-byte buffer) and 252 open;
    // 253 gives 88 before anything is made on disk.
    for (size_t len : {128u, 200u, 252u, 253u}) {
        SCOPED_TRACE(len);
        std::string path = path_of_length(root() + "/long", len);
        ASSERT_EQ(path.size(), len);
        // Length of the directory part with its closing slash, as only levels that end at a slash
        // get made.
        int32_t dlen = static_cast<int32_t>(path.rfind('/') + 1);
        // Starts at -2 so that the -1 expected after a refused open must have been stored by the
        // call.
        int fd = -2;
        // The creating open has to come first: it makes the levels and the file that the two read
        // opens below expect to find.
        int32_t status = MAILCRIB_open_file_write(&fd, path.data(), static_cast<int32_t>(len), 1, dlen, 0, 0);
        int rfd = -2;
        int32_t read_status = MAILCRIB_open_file_read(&rfd, path.data(), static_cast<int32_t>(len));
        FILE *stream = nullptr;
        int32_t stream_status = MAILCRIB_fopen_file_read(&stream, path.data(), static_cast<int32_t>(len));
        lock_block lock;
        int xfd = -2;
        int32_t excl_status =
            MAILCRIB_open_file_write_excl(&xfd, &lock, path.data(), static_cast<int32_t>(len), 0, 1, 0, dlen);
        if (len <= MAILCRIB_PATH_MAX) {
            EXPECT_EQ(status, MAILCRIB_OK);
            EXPECT_EQ(read_status, MAILCRIB_OK);
            EXPECT_EQ(stream_status, MAILCRIB_OK);
            EXPECT_EQ(excl_status, MAILCRIB_OK);
            EXPECT_EQ(MAILCRIB_close_file(fd, nullptr), MAILCRIB_OK);
            EXPECT_EQ(MAILCRIB_close_file(rfd, nullptr), MAILCRIB_OK);
            EXPECT_EQ(MAILCRIB_fclose_file(stream), MAILCRIB_OK);
            EXPECT_EQ(MAILCRIB_close_file(xfd, &lock), MAILCRIB_OK);
            // Clears the tree so the next length has to create its own levels, and so the last
            // round can check that a refused path left nothing behind.
            fs::remove_all(root() + "/long");
        } else {
            EXPECT_EQ(status, MAILCRIB_ERR_TOOLONG);
            EXPECT_EQ(read_status, MAILCRIB_ERR_TOOLONG);
            EXPECT_EQ(stream_status, MAILCRIB_ERR_TOOLONG);
            EXPECT_EQ(excl_status, MAILCRIB_ERR_TOOLONG);
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(stream, nullptr);
            EXPECT_FALSE(fs::exists(root() + "/long"));
        }
    }
}

TEST_F(Files, CreationMakesPrivateLevelsAndFilesOfTheProductAccount) {
    // The closing slash lets dir.size() serve as the directory length below. None of the five
    // levels under the root exists yet, so the open has to make them all.
    std::string dir = root() + "/profiles/default/j/o/e/";
    std::string path = dir + "john$doe";
    int fd = -1;
    ASSERT_EQ(MAILCRIB_open_file_write(&fd, path.data(), static_cast<int32_t>(path.size()), 1,
                                       static_cast<int32_t>(dir.size()), 0, 1),
              MAILCRIB_OK);
    // The scope operator is needed: inside a fixture test a plain write is StoreFiles::write,
    // which hides the system call.
    ASSERT_EQ(::write(fd, "head", 4), 4);
    ASSERT_EQ(MAILCRIB_close_file(fd, nullptr), MAILCRIB_OK);
    EXPECT_EQ(mode_of(path), 0600u);
    std::vector<std::string> levels = {root() + "/profiles", root() + "/profiles/default",
                                       root() + "/profiles/default/j", root() + "/profiles/default/j/o",
                                       root() + "/profiles/default/j/o/e"};
    for (const auto &level : levels) EXPECT_EQ(mode_of(level), 0700u) << level;
    uid_t product;
    // Skipped unless the test runs as root and the account exists, since an ordinary process
    // cannot give files to another user. The mode checks above run either way.
    if (owner_checkable(&product)) {
        EXPECT_EQ(owner_of(path), product);
        for (const auto &level : levels) EXPECT_EQ(owner_of(level), product) << level;
        // The root of the installation was there already and keeps its owner.
        EXPECT_EQ(owner_of(root()), 0u);
    }
    // Exclusive creation of an existing file fails (after its one retry);
    // without excl the file opens as it is.
    EXPECT_EQ(MAILCRIB_open_file_write(&fd, path.data(), static_cast<int32_t>(path.size()), 1,
                                       static_cast<int32_t>(dir.size()), 0, 1),
              MAILCRIB_ERR_OPEN);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(MAILCRIB_open_file_write(&fd, path.data(), static_cast<int32_t>(path.size()), 1,
                                       static_cast<int32_t>(dir.size()), 0, 0),
              MAILCRIB_OK);
    EXPECT_EQ(MAILCRIB_close_file(fd, nullptr), MAILCRIB_OK);
    // The four bytes written at first are still there, so opening an existing file for writing
    // without excl does not truncate it.
    EXPECT_EQ(read_file(path), "head");
    // Descriptors do not pass to programs the store starts.
    EXPECT_EQ(MAILCRIB_open_file_read(&fd, path.data(), static_cast<int32_t>(path.size())), MAILCRIB_OK);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

TEST_F(Files, ProductAccountLookup) {
    // An empty VORL_USER leaves the account unknown and is asked again.
    inst_.set_tailor("VORL_USER", "");
    // A marker value: a failed lookup must return false and also leave the caller's variable
    // untouched.
    uid_t uid = 12345;
    EXPECT_FALSE(vorl::mailcrib::product_uid(&uid));
    EXPECT_EQ(uid, 12345u);
    inst_.set_tailor("VORL_USER", kProductAccount);
    // The tailor options stay loaded in a global, so a changed tailor file shows only after they
    // are disposed of. The pointer is then nulled so that the freed options are not used and the
    // next lookup loads them again.
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    passwd *pw = getpwnam(kProductAccount);
    // The skip comes after the unknown-account half, so that half is still checked on a machine
    // without the account.
    if (pw == nullptr) GTEST_SKIP() << "no account " << kProductAccount << " (scripts/setup-accounts)";
    ASSERT_TRUE(vorl::mailcrib::product_uid(&uid));
    EXPECT_EQ(uid, pw->pw_uid);
}

TEST_F(Files, OpenAndDirectoryFailures) {
    std::string missing = root() + "/nowhere/file";
    // A plausible descriptor number, so that the -1 below shows the failed open overwrote it.
    int fd = 7;
    EXPECT_EQ(MAILCRIB_open_file_read(&fd, missing.data(), static_cast<int32_t>(missing.size())),
              MAILCRIB_ERR_OPEN);
    EXPECT_EQ(fd, -1);
    // Without create the levels are not made.
    EXPECT_EQ(MAILCRIB_open_file_write(&fd, missing.data(), static_cast<int32_t>(missing.size()), 0,
                                       static_cast<int32_t>(missing.rfind('/') + 1), 0, 0),
              MAILCRIB_ERR_OPEN);
    EXPECT_FALSE(fs::exists(root() + "/nowhere"));
    // Both fields start non-zero, so the -1 found in lock.fd afterwards must come from the failed
    // open.
    lock_block lock{2, 5};
    EXPECT_EQ(MAILCRIB_open_file_write_excl(&fd, &lock, missing.data(), static_cast<int32_t>(missing.size()), 1, 0, 0,
                                            0),
              MAILCRIB_ERR_OPEN);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(lock.fd, -1);
    // A non-null marker that is never dereferenced; the failed open has to replace it with null.
    FILE *stream = reinterpret_cast<FILE *>(1);
    EXPECT_EQ(MAILCRIB_fopen_file_read(&stream, missing.data(), static_cast<int32_t>(missing.size())),
              MAILCRIB_ERR_OPEN);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(MAILCRIB_fclose_file(nullptr), MAILCRIB_OK);

    std::string tree = root() + "/a/b/";
    // A length of 0 names no level, so the call succeeds even without create.
    EXPECT_EQ(MAILCRIB_mkdir_tree(tree.data(), 0, 0), MAILCRIB_OK);
    // The order of the next calls matters: the tree is first reported missing without create, then
    // made with create, and then the call without create succeeds because the levels exist.
    EXPECT_EQ(MAILCRIB_mkdir_tree(tree.data(), static_cast<int32_t>(tree.size()), 0), MAILCRIB_ERR_DIRNOTFOUND);
    EXPECT_EQ(MAILCRIB_mkdir_tree(tree.data(), static_cast<int32_t>(tree.size()), 1), MAILCRIB_OK);
    EXPECT_TRUE(fs::is_directory(root() + "/a/b"));
    EXPECT_EQ(MAILCRIB_mkdir_tree(tree.data(), static_cast<int32_t>(tree.size()), 0), MAILCRIB_OK);
    // Only levels ending at a "/" are made.
    std::string unended = root() + "/c/d";
    EXPECT_EQ(MAILCRIB_mkdir_tree(unended.data(), static_cast<int32_t>(unended.size()), 1), MAILCRIB_OK);
    EXPECT_TRUE(fs::is_directory(root() + "/c"));
    EXPECT_FALSE(fs::exists(unended));
    // A plain file in the way of a level.
    write("plain", "x");
    std::string blocked = root() + "/plain/e/";
    EXPECT_EQ(MAILCRIB_mkdir_tree(blocked.data(), static_cast<int32_t>(blocked.size()), 1), MAILCRIB_ERR_DIRCREATE);
}

// Follows one lock block through init, unlock, exclusive lock, delete, shared lock and close. Each
// step starts from the state and descriptor the one before left in the block, so the calls cannot
// be reordered freely.
TEST_F(Files, CloseTruncateAndLockBlockStates) {
    // Longer than the 256 bytes it is cut to below, so the truncation has something to remove.
    std::string path = write("profile", std::string(300, 'x'));
    lock_block lock;
    EXPECT_EQ(MAILCRIB_init_lock(&lock, path.data(), static_cast<int32_t>(path.size())), MAILCRIB_OK);
    EXPECT_EQ(lock.state, 0);
    EXPECT_EQ(lock.fd, 0);
    // Unlocking a block never locked does nothing, twice.
    EXPECT_EQ(MAILCRIB_unlock(&lock, 0, 0, 0), MAILCRIB_OK);
    EXPECT_EQ(MAILCRIB_unlock(&lock, 0, 0, 0), MAILCRIB_OK);
    EXPECT_EQ(lock.state, 0);
    int fd;
    ASSERT_EQ(MAILCRIB_open_file_write(&fd, path.data(), static_cast<int32_t>(path.size()), 0, 0, 0, 0),
              MAILCRIB_OK);
    // Init leaves the descriptor at 0, which is a valid number (standard input), so the real one
    // must be put in the block before locking.
    lock.fd = fd;
    EXPECT_EQ(MAILCRIB_lock(&lock, MAILCRIB_LOCK_EXCLUSIVE, 0, 0, 0), MAILCRIB_OK);
    EXPECT_EQ(lock.state, 2);
    EXPECT_EQ(MAILCRIB_truncate_file(&lock, 256), MAILCRIB_OK);
    EXPECT_EQ(fs::file_size(path), 256u);
    EXPECT_EQ(MAILCRIB_delete_lock(&lock), MAILCRIB_OK);
    // Asked from a child process, because classic record locks of one process never conflict with
    // each other. The file is still open here, so the lock was given up by the delete and not by a
    // close.
    EXPECT_TRUE(lockable_elsewhere(path, F_WRLCK));
    EXPECT_EQ(MAILCRIB_lock(&lock, MAILCRIB_LOCK_SHARED, 0, 0, 0), MAILCRIB_OK);
    EXPECT_EQ(MAILCRIB_close_file(fd, &lock), MAILCRIB_OK);
    // Closing sets the block's descriptor to -1 but does not put its state back to 0.
    EXPECT_EQ(lock.state, 1);
    EXPECT_EQ(lock.fd, -1);
    // Closing released the lock; a closed descriptor fails to close again.
    EXPECT_TRUE(lockable_elsewhere(path, F_WRLCK));
    EXPECT_EQ(MAILCRIB_close_file(fd, nullptr), MAILCRIB_ERR_CLOSE);
    // The block's descriptor is -1 since the close, so there is no file to truncate and the call
    // reports a write error.
    EXPECT_EQ(MAILCRIB_truncate_file(&lock, 0), MAILCRIB_ERR_WRITE);
    EXPECT_EQ(MAILCRIB_lock(&lock, 3, 0, 0, 0), MAILCRIB_ERR_LOCK);
}

// Everything a scan delivers until it finishes, with the final status.
std::vector<std::string> scan_all(MAILCRIB_file_scan_context *ctx, int32_t *last) {
    std::vector<std::string> got;
    vstring path;
    int32_t status;
    while ((status = MAILCRIB_file_scan(ctx, &path)) == MAILCRIB_OK) {
        // The length leaves out the closing NUL, which must still be there for callers that use
        // the body as a C string.
        EXPECT_EQ(path.body[path.length], '\0');
        got.push_back(str(path));
        // Keeps a scan that never finishes from hanging the test. The status is then still
        // MAILCRIB_OK, so the caller's check for the end of the scan fails.
        if (got.size() > 1000) break;
    }
    *last = status;
    return got;
}

// The files below dir, as a sorted list.
std::vector<std::string> files_below(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.push_back(e.path().string());
    // Directory iteration has no fixed order; the callers sort the scan's results in the same way
    // before comparing.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Files, ScanOfTheDefaultDirectory) {
    std::string empty = root() + "/empty";
    fs::create_directories(empty);
    std::string list = root() + "/no_such_list";
    MAILCRIB_file_scan_context ctx;
    vstring path;
    // No list file and an empty default directory: finished at once, and
    // stays finished.
    MAILCRIB_file_scan_init(&ctx, list.data(), static_cast<int32_t>(list.size()), empty.data(),
                            static_cast<int32_t>(empty.size()), 1);
    // With a list file name the context starts in state 0, even though no such file exists; that
    // is found out by the first scan call.
    EXPECT_EQ(ctx.state, 0);
    EXPECT_EQ(MAILCRIB_file_scan(&ctx, &path), MAILCRIB_ERR_EOF);
    EXPECT_EQ(MAILCRIB_file_scan(&ctx, &path), MAILCRIB_ERR_EOF);
    MAILCRIB_file_scan_end(&ctx);

    // The three-level layout, walked whole with descend 1 and one level
    // (subdirectories included) with descend 0; no list file name at all.
    std::string tree = root() + "/profiles/default";
    for (const char *f : {"a/b/c/abc", "a/b/c/abd", "a/x/y/axy", "z/z/z/z"}) write("profiles/default/" + std::string(f), f);
    MAILCRIB_file_scan_init(&ctx, nullptr, 0, tree.data(), static_cast<int32_t>(tree.size()), 1);
    // Without a list name the context starts in state 2, straight at the default directory, and
    // reaches state 3 once the walk is used up.
    EXPECT_EQ(ctx.state, 2);
    int32_t last;
    std::vector<std::string> got = scan_all(&ctx, &last);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, files_below(tree));
    EXPECT_EQ(last, MAILCRIB_ERR_EOF);
    EXPECT_EQ(ctx.state, 3);

    // The same context is set up again after a finished scan; init takes it out of the finished
    // state.
    MAILCRIB_file_scan_init(&ctx, nullptr, 0, tree.data(), static_cast<int32_t>(tree.size()), 0);
    got = scan_all(&ctx, &last);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{tree + "/a", tree + "/z"}));
    // No list and no default directory.
    MAILCRIB_file_scan_init(&ctx, nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(MAILCRIB_file_scan(&ctx, &path), MAILCRIB_ERR_EOF);
}

TEST_F(Files, ScanOfAListOfThreeDirectories) {
    for (const char *f : {"one/a/1", "one/a/2", "two/b/c/3", "three/4", "unlisted/5"}) write(f, f);
    // Mixes the line forms a list may hold: an empty line, a bare carriage return, a directory
    // with a closing slash and a CRLF ending, a directory that does not exist, and a last line
    // without a newline. The empty and missing ones are passed over, and the closing slash is not
    // doubled in the paths delivered.
    std::string list = write("paths", "\n" + root() + "/one\n\r\n" + root() + "/two/\r\n" + root() +
                                          "/missing\n" + root() + "/three");
    MAILCRIB_file_scan_context ctx;
    std::string fallback = root() + "/unlisted";
    MAILCRIB_file_scan_init(&ctx, list.data(), static_cast<int32_t>(list.size()), fallback.data(),
                            static_cast<int32_t>(fallback.size()), 1);
    int32_t last;
    std::vector<std::string> got = scan_all(&ctx, &last);
    EXPECT_EQ(last, MAILCRIB_ERR_EOF);
    // Each directory's files in turn, in the list's order; the default
    // directory is not walked when the list exists.
    ASSERT_EQ(got.size(), 4u);
    // Only the first two are sorted, as they share a directory and may come in either order.
    // Sorting all four would put three before two and hide the list's order.
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(got[0], root() + "/one/a/1");
    EXPECT_EQ(got[1], root() + "/one/a/2");
    EXPECT_EQ(got[2], root() + "/two/b/c/3");
    EXPECT_EQ(got[3], root() + "/three/4");
    EXPECT_EQ(ctx.list_file, nullptr);

    // Given up early: the walk and the list file are closed.
    MAILCRIB_file_scan_init(&ctx, list.data(), static_cast<int32_t>(list.size()), nullptr, 0, 1);
    vstring path;
    ASSERT_EQ(MAILCRIB_file_scan(&ctx, &path), MAILCRIB_OK);
    // One path has been delivered and more lines remain, so the list file must still be open for
    // the end call to close.
    EXPECT_NE(ctx.list_file, nullptr);
    MAILCRIB_file_scan_end(&ctx);
    EXPECT_EQ(ctx.list_file, nullptr);
    EXPECT_EQ(ctx.fl_ctx, nullptr);
    // Scanning after an early end reports the end again instead of starting over.
    EXPECT_EQ(MAILCRIB_file_scan(&ctx, &path), MAILCRIB_ERR_EOF);
}

TEST_F(Files, ScanOfAListLongerLines) {
    // A line over 252 characters is cut there and the rest of it dropped,
    // so the next line is still the next directory.
    write("two/f", "f");
    // Of the 300 characters 252 are kept and name no directory. If the other 48 were not dropped,
    // they would be read as a line of their own.
    std::string list = write("paths", std::string(300, 'q') + "\n" + root() + "/two\n");
    MAILCRIB_file_scan_context ctx;
    MAILCRIB_file_scan_init(&ctx, list.data(), static_cast<int32_t>(list.size()), nullptr, 0, 1);
    int32_t last;
    EXPECT_EQ(scan_all(&ctx, &last), std::vector<std::string>{root() + "/two/f"});
    EXPECT_EQ(last, MAILCRIB_ERR_EOF);
}

TEST_F(Files, ScanOfAnUnreadableListFile) {
    // A list file that exists but cannot be read gives 46 and ends the
    // scan; the default directory is not walked instead.
    write("default/f", "f");
    std::string list = write("paths", root() + "/default\n");
    ASSERT_EQ(chmod(list.c_str(), 0), 0);
    // Search permission for others lets the test account reach the list file in a root-owned tree.
    // Without it the lookup itself would fail, and the case would no longer be about a file that
    // exists but cannot be read.
    ASSERT_EQ(chmod(root().c_str(), 0711), 0);
    std::string fallback = root() + "/default";
    // Returns 0 or 1 rather than asserting, so the same code can run in this process or give the
    // exit status of a child.
    auto scan = [&] {
        MAILCRIB_file_scan_context ctx;
        MAILCRIB_file_scan_init(&ctx, list.data(), static_cast<int32_t>(list.size()), fallback.data(),
                                static_cast<int32_t>(fallback.size()), 1);
        vstring path;
        bool refused = MAILCRIB_file_scan(&ctx, &path) == MAILCRIB_ERR_OPEN;
        bool ended = MAILCRIB_file_scan(&ctx, &path) == MAILCRIB_ERR_EOF;
        return refused && ended ? 0 : 1;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(scan(), 0);
        return;
    }
    // Root reads any file: the scan runs as the test account.
    passwd *pw = getpwnam(kProductAccount);
    if (pw == nullptr) GTEST_SKIP() << "no account " << kProductAccount << " (scripts/setup-accounts)";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The group is changed first, because after setuid the process has no right to change it. A
    // failed switch gives 2, which tells it apart from a wrong scan result of 1.
    EXPECT_EQ(in_child([&] { return setgid(gid) == 0 && setuid(uid) == 0 ? scan() : 2; }), 0);
}

TEST(StoreKeys, DatabaseKeyPrefixes) {
    struct Case {
        const char *domain;
        int32_t dlen;
        std::string entry, forward;
    };
    const std::string long_domain(70, 'd');
    // An empty, null or negative-length domain falls back to the default prefix for an entry and
    // to an empty prefix for a forward entry. The length decides, not the NUL: 7 of "example.com"
    // gives "example". A domain of 70 is cut to 64, so its prefix is 65 bytes with the closing
    // \x01.
    const Case cases[] = {
        {"", 0, std::string("default\x01", 8), ""},
        {nullptr, 5, std::string("default\x01", 8), ""},
        {"example.com", -3, std::string("default\x01", 8), ""},
        {"example.com", 11, std::string("example.com\x01", 12), std::string("example.com\x01", 12)},
        {"example.com", 7, std::string("example\x01", 8), std::string("example\x01", 8)},
        {long_domain.c_str(), 70, std::string(64, 'd') + '\x01', std::string(64, 'd') + '\x01'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dlen);
        char entry[80];
        // The length goes in as the domain's and comes back as the prefix's, for instance 70 in
        // and 65 out, so it has to be set again before the second call.
        int32_t dlen = c.dlen;
        init_entry(c.domain, &dlen, entry);
        EXPECT_EQ(std::string(entry, static_cast<size_t>(dlen)), c.entry);
        dlen = c.dlen;
        init_forward_entry(c.domain, &dlen, entry);
        EXPECT_EQ(std::string(entry, static_cast<size_t>(dlen)), c.forward);
    }
}

TEST(StoreKeys, CounterResultMapping) {
    // Only 1 means success; 2 is as much an access error as 0 or -6, which have no meaning of
    // their own here. Results -1 and -3 share the update error.
    const std::pair<int, int32_t> cases[] = {{1, MAILCRIB_OK},         {-5, MAILCRIB_ERR_LOCK},
                                             {-4, MAILCRIB_ERR_NODB},   {-3, MAILCRIB_ERR_DBUPDATE},
                                             {-1, MAILCRIB_ERR_DBUPDATE}, {-2, MAILCRIB_ERR_DBOPEN},
                                             {0, MAILCRIB_ERR_DBACCESS}, {2, MAILCRIB_ERR_DBACCESS},
                                             {-6, MAILCRIB_ERR_DBACCESS}};
    for (auto [result, status] : cases) EXPECT_EQ(vorl::mailcrib::db_atomic_status(result), status) << result;
}

TEST_F(Files, CountersOfTheUserDatabase) {
    // The length is given explicitly and counts both \x01 bytes: 1 + 8 + 1 = 10.
    const vstring key = vs(std::string("\x01mailcrib\x01", 10));
    // A count is never negative, so -1 cannot be mistaken for a value the call stored.
    int32_t value = -1;
    // The database is created with the first count; a count never falls
    // below 0; an offset of 0 reads.
    EXPECT_EQ(VORL_DB_ATOMIC(&key, 1, &value), MAILCRIB_OK);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(VORL_DB_ATOMIC(&key, 2, &value), MAILCRIB_OK);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(VORL_DB_ATOMIC(&key, -5, &value), MAILCRIB_OK);
    // 3 - 5 would be -2; the stored count stops at 0 and the call still succeeds.
    EXPECT_EQ(value, 0);
    const vstring other = vs(std::string("\x01native\x01", 8));
    EXPECT_EQ(VORL_DB_ATOMIC(&other, 4, &value), MAILCRIB_OK);
    // Reads the first counter after the second was raised to 4, to show that the keys are counted
    // apart.
    EXPECT_EQ(VORL_DB_ATOMIC(&key, 0, &value), MAILCRIB_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(VORL_DB_ATOMIC(&other, 0, &value), MAILCRIB_OK);
    EXPECT_EQ(value, 4);
    // A database whose lock file cannot be made beside it.
    os_close_database(mailcrib_user_database);
    // The new path runs through a plain file, so nothing can be created beside the database. The
    // old database is closed and the loaded options are dropped, since otherwise the next count
    // could go on using the earlier path.
    inst_.set_tailor("VORL_MAILCRIB_USER_DATABASE", root() + "/plain/userdb");
    write("plain", "not a directory");
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    // The lock comes before the open, so the failure shows as a lock error and not as a database
    // open error.
    EXPECT_EQ(VORL_DB_ATOMIC(&key, 1, &value), MAILCRIB_ERR_LOCK);
}

}  // namespace
}  // namespace vorl::test
