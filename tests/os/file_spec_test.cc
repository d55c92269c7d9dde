// file_spec_test.cc - merging file specifications, operations on files by
// name and the path helpers.

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/files.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::TempDir;

using vorl::test::str;
using vorl::test::vs;


bool is_dir(const std::string &path, mode_t *mode = nullptr) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (mode) *mode = st.st_mode & 07777;
    return true;
}

std::string parse(const std::string &file, const std::string &def, const std::string &related, bool ofp,
                  boolean *nonempty = nullptr) {
    vstring f = vs(file), d = vs(def), r = vs(related), result;
    boolean got = os_parse_file(&f, &d, &r, ofp, &result);
    if (nonempty) *nonempty = got;
    return str(result);
}

TEST(FileSpecParse, MergesDirectoryNameAndType) {
    struct Case {
        const char *file, *def, *related, *result;
    } cases[] = {
        {"a/../b/c.txt", "", "/x/", "/x/b/c.txt"},
        {"c", "/d/e.dat", "", "/d/c.dat"},
        {".x", "f.y", "", "f.x"},
        {"file", ".recipe", "", "file.recipe"},
        {"sub/f", "", "/base/dir/rel.txt", "/base/dir/sub/f.txt"},
        {"/abs/f", "/d/e.dat", "/r/s.t", "/abs/f.dat"},
        {"", "/d/e.dat", "/r/s.t", "/d/e.dat"},
        {"", "", "/r/s.t", "/r/s.t"},
        {"x.tar.gz", "", "", "x.tar.gz"},
        {"a\\b\\c.d", "", "", "a/b/c.d"},
        {"/p/./q/../r.s", "", "", "/p/r.s"},
        {"/a/b/c/../../d/", "", "", "/a/d/"},
        {"/../a", "", "", "/../a"},
        {"a/../b", "", "", "a/../b"},
        {"a/b/../../c", "", "", "a/../c"},
        {"/x/../../y", "", "", "/../y"},
        {"./a/./b", "", "", "a/b"},
        {"/a/.../b", "", "", "/a/.../b"},
        {"dir.v1/name", "", "", "dir.v1/name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        boolean nonempty = FALSE;
        EXPECT_EQ(parse(c.file, c.def, c.related, true, &nonempty), c.result);
        EXPECT_TRUE(nonempty);
    }
    boolean nonempty = TRUE;
    EXPECT_EQ(parse("", "", "", true, &nonempty), "");
    EXPECT_FALSE(nonempty);
}

TEST(FileSpecParse, RelativeResultGetsTheCurrentDirectory) {
    TempDir dir;
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(parse("a/../b.c", "", "", false), std::string(cwd) + "/b.c");
    EXPECT_EQ(parse("name", ".typ", "", false), std::string(cwd) + "/name.typ");
    EXPECT_EQ(parse("/abs/x", "", "", false), "/abs/x");
    ASSERT_EQ(chdir(saved), 0);
}

TEST(FileSpecParse, TurnsBackslashesInTheCallersStringsAndCuts) {
    vstring f = vs("a\\b.c"), d = vs("\\d\\"), r = vs("e\\f"), result;
    EXPECT_TRUE(os_parse_file(&f, &d, &r, TRUE, &result));
    EXPECT_EQ(str(f), "a/b.c");
    EXPECT_EQ(str(d), "/d/");
    EXPECT_EQ(str(r), "e/f");
    EXPECT_TRUE(os_parse_file(&f, nullptr, nullptr, TRUE, &result));
    EXPECT_EQ(str(result), "a/b.c");
    // The result aliases the file specification.
    EXPECT_TRUE(os_parse_file(&f, nullptr, nullptr, TRUE, &f));
    EXPECT_EQ(str(f), "a/b.c");

    std::string long_dir = "/" + std::string(240, 'd') + "/";
    vstring big = vs(long_dir + "name"), type = vs(".extension");
    EXPECT_TRUE(os_parse_file(&big, &type, nullptr, TRUE, &result));
    EXPECT_EQ(result.length, VSTRING_CAPACITY);
    EXPECT_EQ(str(result), (long_dir + "name.extension").substr(0, VSTRING_CAPACITY));
}

TEST(FileSpecPaths, Helpers) {
    struct Case {
        const char *path, *base, *dir;  // dir null: os_get_dirname refuses
        int32_t dirlength;
    } cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b", 5},
        {"c.txt", "c.txt", nullptr, 0},
        {"/top", "top", "", 1},
        {"dir/", "", "dir", 4},
        {"a//b", "b", "a/", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        vstring name;
        EXPECT_TRUE(os_scan_filename(c.path, &name));
        EXPECT_EQ(str(name), c.base);
        char base[64];
        EXPECT_TRUE(os_get_basename(c.path, base));
        EXPECT_STREQ(base, c.base);
        char dir[64];
        errno = 0;
        if (c.dir) {
            EXPECT_EQ(os_get_dirname(c.path, dir, sizeof dir), 0);
            EXPECT_STREQ(dir, c.dir);
        } else {
            EXPECT_EQ(os_get_dirname(c.path, dir, sizeof dir), -1);
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(os_dirlength(c.path), c.dirlength);
    }
    char small[8];
    EXPECT_FALSE(os_get_basename("", small));
    EXPECT_EQ(os_get_dirname("", small, sizeof small), -1);
    // The directory text and its NUL must fit.
    EXPECT_EQ(os_get_dirname("12345678/x", small, sizeof small), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os_get_dirname("1234567/x", small, sizeof small), 0);
    EXPECT_STREQ(small, "1234567");

    std::string long_path = std::string(260, 'p') + "/tail";
    long_path[100] = '/';
    EXPECT_EQ(os_dirlength(long_path.c_str()), 101);
    vstring name;
    EXPECT_TRUE(os_scan_filename((std::string(300, 'n')).c_str(), &name));
    EXPECT_EQ(name.length, VSTRING_CAPACITY);
}

TEST(FileSpecDirs, CreateDirMakesParents) {
    TempDir t;
    struct Case {
        std::string path;
        int32_t dirlength;
        std::string made;
    } cases[] = {
        {t.file("a/b/c/"), -1, t.file("a/b/c")},
        {t.file("x/y/file.dat"), static_cast<int32_t>(t.file("x/y/").size()), t.file("x/y")},
        {t.file("p/q"), -1, t.file("p/q")},  // no final slash
        {t.file("a/b/c/"), -1, t.file("a/b/c")},  // already there
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        vstring path = vs(c.path);
        EXPECT_EQ(os_create_dir(&path, c.dirlength < 0 ? path.length : c.dirlength), 0);
        mode_t mode = 0;
        EXPECT_TRUE(is_dir(c.made, &mode));
        EXPECT_EQ(mode, 0700u);
    }
    EXPECT_FALSE(is_dir(t.file("x/y/file.dat")));
    t.write("plain", "x");
    vstring under_file = vs(t.file("plain/sub/"));
    EXPECT_EQ(os_create_dir(&under_file, under_file.length), ENOTDIR);
}

TEST(FileSpecNames, UnlinkFile) {
    TempDir t;
    std::string path = t.write("doomed", "x");
    vstring name = vs(path), empty = vs(""), toolong = vs("/" + std::string(251, 'l'));
    int32_t err = -1;
    EXPECT_TRUE(os_unlink_file(&name, &err));
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(os_unlink_file(&name, &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_TRUE(os_unlink_file(&empty, &err));
    EXPECT_FALSE(os_unlink_file(&toolong, &err));
    EXPECT_EQ(err, 7);
}

TEST(FileSpecNames, RenameAndCheckThroughLogicalNames) {
    Installation inst;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    inst.write_table("old.dat", "o");
    vstring from = vs("VORL_TABLE:old.dat"), to = vs("VORL_TABLE:new.dat"), empty = vs("");
    EXPECT_TRUE(os_check_file(&from));
    EXPECT_TRUE(os_rename_file(&from, &to));
    EXPECT_FALSE(os_check_file(&from));
    EXPECT_TRUE(os_check_file(&to));
    EXPECT_FALSE(os_rename_file(&from, &to));
    EXPECT_FALSE(os_rename_file(&empty, &to));

    // An environment variable of the name wins and is not translated again.
    std::string elsewhere = inst.write_table("elsewhere.dat", "e");
    vstring logical = vs("MY_CHECKED");
    EXPECT_FALSE(os_check_file(&logical));
    ASSERT_EQ(setenv("MY_CHECKED", elsewhere.c_str(), 1), 0);
    EXPECT_TRUE(os_check_file(&logical));
    ASSERT_EQ(setenv("MY_CHECKED", "VORL_TABLE:new.dat", 1), 0);
    EXPECT_FALSE(os_check_file(&logical));

    vstring overlong = vs("x");
    overlong.length = 400;
    os_check_file(&overlong);
    EXPECT_EQ(overlong.length, VSTRING_CAPACITY);
}

}  // namespace
