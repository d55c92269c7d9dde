// install_test.cc - the installed library serves programs outside the tree.
//
// Each case installs this build tree (cmake --install) into a scratch
// prefix of its own and checks what arrived: the libraries with their
// soname and version links, the public headers (each one compiles alone,
// as C and as C++), the pkg-config file and the CMake package.  The
// programs of tests/build/consumer/ are copied out of the tree and built
// against the prefix, through pkg-config and through find_package, linked
// to the shared library, to the static one, and to the whole static
// archive (so that every reference of every member must be met by the
// dependencies the package names); then they run, and their output is
// checked against coreutils (tr, sha1sum, base64).  A staged install
// (DESTDIR) is checked too.
//
// The submission program (submit.c), built the same ways, submits a
// message on a throwaway site-a installation in each name form of the
// interface; the files it queued are read back with the independent
// message-file reader and Python's email parser.
//
// In the sanitizer tree the programs are compiled and linked with the
// library's sanitizer flags, since an instrumented library can only be
// linked into an instrumented program; they then run under the sanitizers
// too.

#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixed_tailor.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/build_config.h"
#include "vorl/status.h"

namespace fs = std::filesystem;

namespace {

// A text whose base64 form needs padding and whose upper-case form differs.
const char kText[] = "Hello from outside the tree, 1+1=2?";

// The submission program's message (tests/build/consumer/submit.c): a local
// recipient and one site-a does not know, a 600-character Subject, and a
// body with a 20,000-character line, followed by a signature that ends in
// a line feed of its own.
const char kSender[] = "submitter@site-a.example";
const char kLocal[] = "postmaster@site-a.example";
const char kUnknown[] = "nosuch@site-a.example";
const char kSignature[] = "Sent through the submission interface.\n";

// Numbered words ("w0001 w0002 ...") cut to length, so that a lost or a
// repeated piece shows where it happened.
std::string numbered_words(char letter, size_t length) {
    std::string out;
    for (int i = 1; out.size() < length; ++i) {
        char word[16];
        snprintf(word, sizeof word, "%c%04d ", letter, i);
        out += word;
    }
    out.resize(length);
    if (out.back() == ' ') out.back() = '.';
    return out;
}

// Judges the two files the submission program queued, from the independent
// reader's JSON and Python's email parser: argv is the JSON, the
// underscore form's file, the camel form's file, the body's input, the
// signature, the Subject, the sender and the unknown recipient.  Prints
// one line per fault.
constexpr char kSubmissionCheck[] = R"PY(
import email, email.policy, json, re, sys, time

readings = json.load(open(sys.argv[1]))
paths = sys.argv[2:4]
plain, camel = (readings[p] for p in paths)
body = open(sys.argv[4], "rb").read() + sys.argv[5].encode() + b"\n"
subject, sender, unknown = sys.argv[6:9]

text = plain["text"]
msg = email.message_from_string("\n".join(text["header_lines"] + [""] + text["body_lines"]) + "\n",
                                policy=email.policy.default)
# The parser unfolds a folded field.
for name, want in (("Subject", subject), ("From", sender)):
    got = [str(v) for v in msg.get_all(name, [])]
    if got != [want]:
        print("%s: %r, not %r" % (name, got, want))
date = msg["Date"]
if date is None or abs(date.datetime.timestamp() - time.time()) > 3600:
    print("Date: %r is not the time of the submission" % date)
# The body as the text decodes, transfer encoding undone.
got = msg.get_payload(decode=True)
if got != body:
    at = next((i for i, (a, b) in enumerate(zip(got, body)) if a != b), min(len(got), len(body)))
    print("body differs at byte %d of %d (%d wanted): %r" % (at, len(got), len(body), got[at:at + 60]))
# site-a's postmaster is an alias of root.
if [r["address"] for r in plain["recipients"]] != ["root@site-a.example"]:
    print("recipients: %r" % plain["recipients"])
for p in paths:
    if unknown.encode() in open(p, "rb").read():
        print("%s names the unknown recipient" % p)

# The camel form's file is the underscore form's but for its identifiers,
# its dates and its boundary; the header is compared unfolded, since the
# lengths of dates and identifiers move the breaks.
def masked(r):
    env = r["envelope"]
    env.pop("start_time", None)
    env["lines"] = [l for l in env["lines"] if l[0] != "t"]
    r["text"].pop("header_lines")
    s = json.dumps(r, sort_keys=True, indent=0).replace(r["boundary"][len("\x01\x01Boundary_(ID_"):-1], "ID")
    s = re.sub(r"\b[0-9A-Z]{8,}(?=@)", "ID", s)
    return re.sub(r"\w{3}, +\d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}( \(\w+\))?", "DATE", s)
a, b = masked(plain), masked(camel)
if a != b:
    at = next(i for i, (x, y) in enumerate(zip(a + "$", b + "$")) if x != y)
    print("the camel form's file differs: %r against %r" % (b[at - 40:at + 40], a[at - 40:at + 40]))
)PY";

// Settings of this build tree, read from its cache.
struct BuildTree {
    std::string cmake, generator, make_program, c_compiler, cxx_compiler, libdir, includedir;
    bool sanitize = false;
};

BuildTree read_build_tree() {
    std::map<std::string, std::string> cache;
    const std::string cache_file = std::string(VORL_BINARY_DIR) + "/CMakeCache.txt";
    std::istringstream lines(vorl::test::read_file(cache_file));
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':'), equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '/' || colon == std::string::npos ||
            equals == std::string::npos || colon > equals)
            continue;
        cache[line.substr(0, colon)] = line.substr(equals + 1);
    }
    BuildTree tree;
    tree.cmake = cache["CMAKE_COMMAND"];
    tree.c_compiler = cache["CMAKE_C_COMPILER"];
    tree.cxx_compiler = cache["CMAKE_CXX_COMPILER"];
    tree.generator = cache["CMAKE_GENERATOR"];
    tree.make_program = cache["CMAKE_MAKE_PROGRAM"];
    tree.libdir = cache["CMAKE_INSTALL_LIBDIR"];
    tree.includedir = cache["CMAKE_INSTALL_INCLUDEDIR"];
    std::string sanitize = cache["VORL_SANITIZE"];
    for (auto &c : sanitize) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    tree.sanitize = sanitize == "ON" || sanitize == "1" || sanitize == "TRUE" || sanitize == "YES";
    return tree;
}

// A word for the shell (no path here holds a single quote).
std::string sh_quote(const std::string &s) { return "'" + s + "'"; }

// The words of a command's output.
std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The lines of a command's output, without their line feeds.
std::vector<std::string> lines_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string> &w) {
    std::string out;
    for (const auto &s : w) out += (out.empty() ? "" : " ") + s;
    return out;
}

using vorl::test::FixedTailorFile;

class BuildInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *tool : {"pkg-config", "readelf", "nm", "ldd", "sha1sum", "base64", "tr"})
            ASSERT_FALSE(vorl::test::find_program(tool).empty())
                << "the install test needs " << tool << " on PATH";
        ASSERT_FALSE(tree_.cmake.empty()) << "no CMAKE_COMMAND in " << VORL_BINARY_DIR
                                          << "/CMakeCache.txt";
        ASSERT_FALSE(tree_.libdir.empty()) << "no CMAKE_INSTALL_LIBDIR in the build cache";
        prefix_ = scratch_.file("prefix");
        libdir_ = prefix_ + "/" + tree_.libdir;
        includedir_ = prefix_ + "/" + tree_.includedir;
        run(sh_quote(tree_.cmake) + " --install " + sh_quote(VORL_BINARY_DIR) + " --prefix " +
            sh_quote(prefix_));
    }

    // Runs a shell command with its error output; a failure fails the test
    // with everything the command printed.
    std::string run(const std::string &command) {
        int status = 0;
        std::string out = vorl::test::run_command("(" + command + ") 2>&1", &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }

    std::string pkg_config(const std::string &args) {
        return run("PKG_CONFIG_PATH=" + sh_quote(libdir_ + "/pkgconfig") + " pkg-config " + args);
    }

    // What every consumer program prints for kText, from coreutils.
    std::string expected_output() {
        std::string text = sh_quote(kText);
        return run("printf %s " + text + " | tr a-z A-Z; echo") +
               run("printf %s " + text + " | sha1sum | cut -d' ' -f1 | tr a-f A-F") +
               run("printf %s " + text + " | base64 -w0; echo");
    }

    // Compile and link flags a consumer needs beyond what the package says.
    std::string sanitizer_flags() const {
        return tree_.sanitize ? "-fsanitize=address,undefined -fno-omit-frame-pointer" : "";
    }

    // Runs a built consumer and checks its output and where its library
    // came from: the prefix when linked to the shared library, nowhere when
    // linked statically.
    void check_program(const std::string &program, bool shared, const std::string &env = "") {
        SCOPED_TRACE(program);
        EXPECT_EQ(run(env + " " + sh_quote(program) + " " + sh_quote(kText)), expected_output());
        std::string needed = run("readelf -d " + sh_quote(program));
        if (!shared) {
            EXPECT_EQ(needed.find("libvorl"), std::string::npos) << needed;
            return;
        }
        EXPECT_NE(needed.find("[libvorl.so.1]"), std::string::npos) << needed;
        std::string loaded = run(env + " ldd " + sh_quote(program));
        EXPECT_NE(loaded.find("libvorl.so.1 => " + libdir_ + "/libvorl.so.1 "), std::string::npos)
            << loaded;
    }

    // Runs the submission program in the underscore form and then in the
    // camel form on a throwaway site-a installation (its tailor file where
    // the installed library looks), checks what each printed, and reads
    // the file each queued back with the independent reader and Python's
    // email parser.
    void check_submission(const std::string &program, const std::string &env = "") {
        SCOPED_TRACE(program);
        if (!VORL_TEST_BUILD) GTEST_SKIP() << "the tailor file's path is the system's in this build";
        vorl::test::Installation site;
        site.lay_site_a();
        FixedTailorFile fixed(site.tailor_file());
        const std::string body = scratch_.write("submission/body", "The first line of the body.\n" +
                                                                       numbered_words('w', 20000) +
                                                                       "\nThe last line of the body.\n");
        const std::string subject = numbered_words('s', 600), errors = scratch_.file("submission/errors");
        std::vector<std::string> files, printed;
        for (const char *form : {"", "-c"}) {
            const std::vector<std::string> before = vorl::test::msgfile_names(site.queue());
            int status = -1;
            printed.push_back(vorl::test::run_command(
                env + " " + sh_quote(program) + " " + form + " -s " + sh_quote(kSignature) + " " + kSender +
                    " " + sh_quote(subject) + " " + kLocal + " " + kUnknown + " <" + sh_quote(body) + " 2>" +
                    sh_quote(errors),
                &status));
            EXPECT_EQ(status, 0) << printed.back() << vorl::test::read_file(errors);
            std::vector<std::string> added;
            for (const std::string &f : vorl::test::msgfile_names(site.queue()))
                if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
            ASSERT_EQ(added.size(), 1u) << form << ": " << joined(added);
            files.push_back(added[0]);
        }
        // Both forms print the same: each call's status, and for the
        // unknown recipient the engine's text too.
        EXPECT_EQ(printed[0], printed[1]);
        const std::string ok = VORLerrorToText(VORL__OK);
        std::vector<std::string> expected = {
            "set mutex: " + ok, "initialize: " + ok, "start envelope: " + ok,
            std::string("recipient ") + kLocal + ": " + ok,
            std::string("recipient ") + kUnknown + ": " + VORLerrorToText(VORL__USER)};
        for (const char *step : {"start header", "date", "from", "subject", "start body", "text", "signature",
                                 "enqueue", "done"})
            expected.push_back(step + (": " + ok));
        std::vector<std::string> lines = lines_of(printed[0]);
        const auto engine = std::find_if(lines.begin(), lines.end(),
                                         [](const std::string &l) { return l.rfind("  engine: ", 0) == 0; });
        ASSERT_NE(engine, lines.end()) << printed[0];
        EXPECT_NE(engine->find(kUnknown), std::string::npos) << *engine;
        lines.erase(engine);
        EXPECT_EQ(lines, expected) << printed[0];

        std::string json;
        ASSERT_TRUE(vorl::test::msgfile_read(files, &json));
        const std::string check = scratch_.write("submission/check.py", kSubmissionCheck),
                          readings = scratch_.write("submission/files.json", json);
        EXPECT_EQ(run("python3 " + sh_quote(check) + " " + sh_quote(readings) + " " + sh_quote(files[0]) + " " +
                      sh_quote(files[1]) + " " + sh_quote(body) + " " + sh_quote(kSignature) + " " +
                      sh_quote(subject) + " " + kSender + " " + kUnknown),
                  "");
    }

    // Copies the consumer sources out of the tree into dir.
    std::string copy_consumer(const std::string &dir) {
        fs::create_directories(dir);
        const fs::path sources = fs::path(VORL_SOURCE_DIR) / "tests" / "build" / "consumer";
        for (const auto &entry : fs::directory_iterator(sources))
            fs::copy_file(entry.path(), dir + "/" + entry.path().filename().string());
        return dir;
    }

    BuildTree tree_ = read_build_tree();
    vorl::test::TempDir scratch_;
    std::string prefix_, libdir_, includedir_;
};

// The shared object with its soname and both links, the archive, every
// public header byte for byte with the generated build settings, and the
// package descriptions, which point into the prefix and never back into
// the tree.
TEST_F(BuildInstall, PutsTheLibrariesHeadersAndPackageFilesUnderThePrefix) {
    const std::string version = VORL_VERSION_TEXT;
    const std::string real = "libvorl.so." + version;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(libdir_ + "/" + real))) << real;
    EXPECT_EQ(fs::read_symlink(libdir_ + "/libvorl.so.1"), real);
    EXPECT_EQ(fs::read_symlink(libdir_ + "/libvorl.so"), "libvorl.so.1");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(libdir_ + "/libvorl.a")));

    std::string dynamic = run("readelf -d " + sh_quote(libdir_ + "/" + real));
    EXPECT_NE(dynamic.find("Library soname: [libvorl.so.1]"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
    // Installing changes nothing of what the library exports.
    EXPECT_EQ(run("nm -D --defined-only " + sh_quote(libdir_ + "/" + real) + " | cut -c18-"),
              run("nm -D --defined-only " + sh_quote(VORL_SHARED_LIBRARY) + " | cut -c18-"));

    // Headers: exactly the .h and .def files of include/vorl/ and the
    // generated build_config.h, unchanged.
    const fs::path source = fs::path(VORL_SOURCE_DIR) / "include" / "vorl";
    std::set<std::string> wanted, found;
    for (const auto &e : fs::recursive_directory_iterator(source)) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".h" || ext == ".def")) {
            std::string rel = fs::relative(e.path(), source).string();
            wanted.insert(rel);
            EXPECT_EQ(vorl::test::read_file(includedir_ + "/vorl/" + rel),
                      vorl::test::read_file(e.path().string()))
                << rel;
        }
    }
    wanted.insert("build_config.h");
    for (const auto &e : fs::recursive_directory_iterator(includedir_ + "/vorl"))
        if (!e.is_directory()) found.insert(fs::relative(e.path(), includedir_ + "/vorl").string());
    EXPECT_EQ(found, wanted);
    const std::string generated = std::string(VORL_BINARY_DIR) + "/generated/vorl/build_config.h";
    EXPECT_EQ(vorl::test::read_file(includedir_ + "/vorl/build_config.h"),
              vorl::test::read_file(generated));

    // Package descriptions.
    const std::string cmake_dir = libdir_ + "/cmake/vorl";
    std::vector<std::string> descriptions = {libdir_ + "/pkgconfig/vorl.pc"};
    for (const char *name : {"vorlConfig.cmake", "vorlConfigVersion.cmake", "vorlTargets.cmake"})
        descriptions.push_back(cmake_dir + "/" + name);
    for (const auto &path : descriptions) {
        std::string text = vorl::test::read_file(path);
        ASSERT_FALSE(text.empty()) << path;
        EXPECT_EQ(text.find(VORL_SOURCE_DIR), std::string::npos) << path << " names the sources";
        EXPECT_EQ(text.find(VORL_BINARY_DIR), std::string::npos) << path << " names the build";
    }
}

// A staged install (DESTDIR, as packagers do) puts everything under the
// stage, and the pkg-config file names the final prefix.  Both lie in the
// scratch directory, so a stage that were ignored would not reach outside.
TEST_F(BuildInstall, AStagedInstallNamesTheFinalPrefix) {
    const std::string stage = scratch_.file("stage"), final_prefix = scratch_.file("final");
    run("DESTDIR=" + sh_quote(stage) + " " + sh_quote(tree_.cmake) + " --install " +
        sh_quote(VORL_BINARY_DIR) + " --prefix " + sh_quote(final_prefix));
    EXPECT_FALSE(fs::exists(final_prefix));
    const std::string staged = stage + final_prefix + "/" + tree_.libdir;
    EXPECT_TRUE(fs::exists(staged + "/libvorl.so.1"));
    EXPECT_TRUE(fs::exists(staged + "/cmake/vorl/vorlConfig.cmake"));
    std::string pc = vorl::test::read_file(staged + "/pkgconfig/vorl.pc");
    EXPECT_NE(pc.find("\nprefix=" + final_prefix + "\n"), std::string::npos) << pc;
}

// Every installed header compiles on its own, and all of them together: as
// strict C11 with pedantic warnings, and as C++20, both with warnings as
// errors.
TEST_F(BuildInstall, EveryHeaderCompilesAloneAsCAndAsCxx) {
    std::vector<std::string> headers;
    for (const auto &e : fs::recursive_directory_iterator(includedir_ + "/vorl"))
        if (e.path().extension() == ".h")
            headers.push_back(fs::relative(e.path(), includedir_).string());
    ASSERT_GT(headers.size(), 100u);
    struct Language {
        const char *name;
        std::string command;
    };
    const Language languages[] = {
        {"C", sh_quote(tree_.c_compiler) + " -x c -std=c11 -pedantic -Wall -Wextra -Werror"},
        {"C++", sh_quote(tree_.cxx_compiler) + " -x c++ -std=c++20 -Wall -Wextra -Werror"},
    };
    for (const auto &lang : languages) {
        std::string script;
        for (const auto &h : headers)
            script += "printf '#include <%s>\\ntypedef int header_alone;\\n' " + sh_quote(h) +
                      " | " + lang.command + " -fsyntax-only -I" + sh_quote(includedir_) +
                      " - || echo 'in header " + h + "';";
        std::string out = run(script);
        EXPECT_EQ(out, "") << lang.name << ":\n" << out;
        // ... and all of them in one program: no two define a name apart.
        std::string all;
        for (const auto &h : headers) all += "#include <" + h + ">\\n";
        out = run("printf " + sh_quote(all) + " | " + lang.command + " -fsyntax-only -I" + sh_quote(includedir_) +
                  " - 2>&1");
        EXPECT_EQ(out, "") << lang.name << ", every header together:\n" << out;
    }
}

// vorl.pc: the version, the include directory, -lvorl, and for a static link
// the libraries libvorl.a needs; the C and the C++ program built with it,
// shared and with the whole archive, all run, and so does the submission
// program.
TEST_F(BuildInstall, PkgConfigBuildsACAndACxxProgram) {
    EXPECT_EQ(words(pkg_config("--modversion vorl")), words(VORL_VERSION_TEXT));
    const std::string cflags = joined(words(pkg_config("--cflags vorl")));
    EXPECT_EQ(cflags, "-I" + includedir_);
    EXPECT_EQ(joined(words(pkg_config("--libs vorl"))), "-L" + libdir_ + " -lvorl");
    EXPECT_EQ(words(pkg_config("--variable=libdir vorl")), words(libdir_));
    pkg_config("--validate vorl");
    std::vector<std::string> static_libs = words(pkg_config("--static --libs vorl"));
    for (const char *lib : {"-lz", "-lstdc++"})
        EXPECT_NE(std::find(static_libs.begin(), static_libs.end(), lib), static_libs.end())
            << lib << " missing from " << joined(static_libs);
    // A static link gives the program's SASL names our version, through the
    // installed version script.
    const std::string script_flag = "-Wl,--version-script=";
    auto script = std::find_if(static_libs.begin(), static_libs.end(),
                               [&](const std::string &w) { return w.rfind(script_flag, 0) == 0; });
    ASSERT_NE(script, static_libs.end()) << joined(static_libs);
    EXPECT_EQ(access(script->substr(script_flag.size()).c_str(), R_OK), 0) << *script;
    // libldap is loaded at the first LDAP call, never linked.
    for (const char *lib : {"-lldap", "-llber"})
        EXPECT_EQ(std::find(static_libs.begin(), static_libs.end(), lib), static_libs.end())
            << lib << " in " << joined(static_libs);
    // The static link takes the whole archive where -lvorl stands.
    for (auto &w : static_libs)
        if (w == "-lvorl")
            w = "-Wl,--whole-archive " + sh_quote(libdir_ + "/libvorl.a") +
                " -Wl,--no-whole-archive";

    const std::string dir = copy_consumer(scratch_.file("pkgconfig"));
    const std::string libs = joined(words(pkg_config("--libs vorl")));
    struct Build {
        std::string program, compiler, source;
    };
    const Build builds[] = {
        {"c", sh_quote(tree_.c_compiler) + " -std=c11 -pedantic", "consumer.c"},
        {"cxx", sh_quote(tree_.cxx_compiler) + " -std=c++17", "consumer.cc"},
    };
    auto compiling = [&](const std::string &compiler, const std::string &source) {
        return "cd " + sh_quote(dir) + " && " + compiler + " -Wall -Wextra -Werror " + sanitizer_flags() + " " +
               source + " " + cflags;
    };
    for (const auto &b : builds) {
        std::string compile = compiling(b.compiler, b.source);
        std::string program = dir + "/" + b.program;
        run(compile + " -o " + sh_quote(program + "_shared") + " " + libs);
        if (HasFailure()) return;
        check_program(program + "_shared", true, "LD_LIBRARY_PATH=" + sh_quote(libdir_));
        run(compile + " -o " + sh_quote(program + "_static") + " " + joined(static_libs));
        if (HasFailure()) return;
        check_program(program + "_static", false);
    }
    // The submission program, linked both ways.
    const std::string compile = compiling(builds[0].compiler, "submit.c");
    run(compile + " -o submit_shared " + libs);
    run(compile + " -o submit_static " + joined(static_libs));
    if (HasFailure()) return;
    check_submission(dir + "/submit_shared", "LD_LIBRARY_PATH=" + sh_quote(libdir_));
    check_submission(dir + "/submit_static");
}

// find_package(vorl): refuses another major version, gives vorl::vorl and
// vorl::vorl_static; the C and the C++ program linked to each (and to the
// whole archive) run, the shared ones finding the library in the prefix by
// their run path; so does the submission program, linked each way.
TEST_F(BuildInstall, FindPackageBuildsACAndACxxProgram) {
    const std::string dir = copy_consumer(scratch_.file("cmake"));
    std::string configure = sh_quote(tree_.cmake) + " -S " + sh_quote(dir) + " -B " +
                            sh_quote(dir + "/build") + " -G " + sh_quote(tree_.generator) +
                            " -DCMAKE_MAKE_PROGRAM=" + sh_quote(tree_.make_program) +
                            " -DCMAKE_C_COMPILER=" + sh_quote(tree_.c_compiler) +
                            " -DCMAKE_CXX_COMPILER=" + sh_quote(tree_.cxx_compiler) +
                            " -DCMAKE_PREFIX_PATH=" + sh_quote(prefix_);
    if (tree_.sanitize) {
        for (const char *flags : {"C_FLAGS", "CXX_FLAGS", "EXE_LINKER_FLAGS"})
            configure += std::string(" -DCMAKE_") + flags + "=" + sh_quote(sanitizer_flags());
    }
    std::string out = run(configure);
    if (HasFailure()) return;
    const std::string found =
        "vorl " + std::string(VORL_VERSION_TEXT) + " from " + libdir_ + "/cmake/vorl";
    EXPECT_NE(out.find(found), std::string::npos) << out;
    run(sh_quote(tree_.cmake) + " --build " + sh_quote(dir + "/build"));
    if (HasFailure()) return;
    for (const char *lang : {"c", "cxx"}) {
        check_program(dir + "/build/" + lang + "_shared", true);
        check_program(dir + "/build/" + lang + "_static", false);
        check_program(dir + "/build/" + lang + "_whole", false);
    }
    for (const char *link : {"shared", "static", "whole"}) check_submission(dir + "/build/submit_" + link);
}

}  // namespace
