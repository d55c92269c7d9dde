// legacy_tools.cc - runs Debian's uuencode, uudecode, base64, tar,
// uudeview, binhex and hexbin on bytes and returns what they wrote.
//
// Interface (legacy_tools.h): legacy_tools_missing, run_tool and one pair
// of wrappers per format.
//
// Each wrapper works in a scratch directory of its own (mkdtemp under
// TMPDIR, removed with its contents when the wrapper returns).  A program
// runs in a child with its standard output and error in files of a second
// scratch directory, so that they never mix with the files it writes and
// no pipe can fill up.  The parent waits on a process file descriptor
// under a hard time-out and kills the child when it passes; where the
// kernel has no process descriptors it waits without one.
//
// Diagnostics: none printed; every failure is a false result with its
// reason (the program's status and error output) in *error.
#include "support/legacy_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorl::test {
namespace {

namespace fs = std::filesystem;

// A directory that exists while the object does.
class Scratch {
  public:
    // mkdtemp fills in the X characters inside pattern itself, so on success pattern holds the
    // real directory name. On failure path_ stays empty and ok() is false. An empty TMPDIR counts
    // as unset.
    Scratch() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorl-lt-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    // The error_code form keeps a failed removal from throwing out of a destructor.
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time, while the other object may still be
    // using it.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // With an empty path_ this yields "/name" at the root, so a caller checks ok() before it
    // writes there.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The flush comes before the result is taken, so an error that shows only when buffered bytes
// reach the file still gives false.
bool write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// An empty file gives "" and true: copying no characters sets the fail bit of the string stream,
// not of in. When the file cannot be opened, *bytes keeps its old value.
bool read_bytes(const std::string &path, std::string *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *bytes = all.str();
    return !in.bad();
}

// Turns the status codes of ToolRun into text: status 2 from tar gives "tar: exit status 2; "
// followed by its error output.
std::string describe(const std::vector<std::string> &argv, const ToolRun &run) {
    std::string what = argv.empty() ? std::string("(nothing)") : argv[0];
    if (run.status == -2) return what + ": could not be started";
    if (run.status == -1) return what + ": killed or timed out; " + run.err;
    return what + ": exit status " + std::to_string(run.status) + "; " + run.err;
}

// Runs argv and wants exit status 0.
bool run_ok(const std::vector<std::string> &argv, const std::string &dir, const std::string &stdin_path,
            ToolRun *run, std::string *error) {
    *run = run_tool(argv, dir, stdin_path);
    if (run->status == 0) return true;
    if (error) *error = describe(argv, *run);
    return false;
}

// The result is false in every case, so a caller can set the reason and leave in one return
// statement. error may be null.
bool fail(std::string *error, const std::string &why) {
    if (error) *error = why;
    return false;
}

// A relative name that stays below its directory.
bool safe_relative(const std::string &name) {
    // An absolute name has to go because fs::path's "/" operator drops the left side when the
    // right side is absolute: tree / "/x" is "/x".
    if (name.empty() || name[0] == '/') return false;
    // The comparison is by whole path component: "a..b" passes, while "a/../b" is refused although
    // it would resolve inside the directory.
    for (const auto &part : fs::path(name))
        if (part == "..") return false;
    return true;
}

// The regular files below dir by path relative to it, sorted by name.
bool collect_files(const std::string &dir, std::vector<NamedBytes> *files, std::string *error) {
    files->clear();
    std::error_code ec;
    // A failed increment sets ec and ends the loop, so the check after the loop tells a listing
    // error from a normal end.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        NamedBytes f;
        f.name = fs::relative(it->path(), dir).string();
        if (!read_bytes(it->path().string(), &f.bytes)) return fail(error, "cannot read " + it->path().string());
        files->push_back(std::move(f));
    }
    if (ec) return fail(error, "cannot list " + dir + ": " + ec.message());
    // Directory iteration has no defined order; sorting makes results comparable between runs.
    std::sort(files->begin(), files->end(), [](const NamedBytes &a, const NamedBytes &b) { return a.name < b.name; });
    return true;
}

// Waits for the child under the time-out; its status as ToolRun reports it.
int wait_child(pid_t pid, int timeout_seconds) {
    int status = 0;
    // A process descriptor becomes readable when the process ends, which lets poll act as a
    // waitpid with a time-out. A kernel without the call returns -1, and the plain waitpid below
    // then does the waiting.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do r = poll(&p, 1, timeout_seconds * 1000);
        while (r < 0 && errno == EINTR);
        // A result of 0 means the time ran out. The child has not been reaped yet, so its pid
        // cannot have passed to another process.
        if (r == 0) kill(pid, SIGKILL);
        close(pidfd);
    }
    // This reaps the child on each path: ended in time, just killed, or run without a descriptor.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal has no exit status, so a time-out and a crash both come back as
    // -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string legacy_tools_missing() {
    std::string missing;
    // The list has to name each program the wrappers below start; a new wrapper needs its program
    // added here.
    for (const char *tool : {"uuencode", "uudecode", "base64", "tar", "uudeview", "binhex", "hexbin"}) {
        bool found = false;
        const char *path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        // Empty PATH entries are skipped, and the search stops at the first directory that has the
        // program.
        for (std::string d; !found && std::getline(dirs, d, ':');)
            found = !d.empty() && access((d + "/" + tool).c_str(), X_OK) == 0;
        // With tar and hexbin absent the result is "tar hexbin".
        if (!found) missing += (missing.empty() ? "" : " ") + std::string(tool);
    }
    return missing;
}

ToolRun run_tool(const std::vector<std::string> &argv, const std::string &dir, const std::string &stdin_path,
                 int timeout_seconds) {
    // The status starts at -2, so each early return below reports a program that could not be
    // started.
    ToolRun run;
    Scratch outputs;
    if (argv.empty() || !outputs.ok()) return run;
    const std::string out_path = outputs.file("stdout"), err_path = outputs.file("stderr");
    const std::string in_path = stdin_path.empty() ? "/dev/null" : stdin_path;
    // The pointers refer to argv's own strings, which outlive the exec. The array is built before
    // the fork because the child of a threaded process should not allocate memory. execvp needs
    // the closing null pointer.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // The three files are opened before the chdir, so a relative stdin_path is resolved from
        // the caller's directory and not from dir.
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves out the exit handlers and stdio buffers that the child inherited, which
        // would otherwise run or be written twice.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        execvp(args[0], args.data());
        // Reached only when execvp failed; the parent looks for this 127 below.
        _exit(127);
    }
    // The output files are read after the child has ended, and before outputs goes out of scope
    // and removes them.
    run.status = wait_child(pid, timeout_seconds);
    // The results are ignored on purpose of the status: a child that stopped before opening its
    // files leaves both strings empty.
    read_bytes(out_path, &run.out);
    read_bytes(err_path, &run.err);
    // A program may also exit with 127 itself; output on stdout rules out a failed exec, so the
    // note is then left off.
    if (run.status == 127 && run.out.empty()) run.err = "not found on PATH; " + run.err;
    return run;
}

bool tool_uuencode(const std::string &bytes, const std::string &name, std::string *text, std::string *error) {
    Scratch s;
    const std::string input = s.file("input");
    // uuencode copies the file's mode to the begin line. Setting it explicitly keeps "begin 600"
    // whatever the umask is.
    if (!s.ok() || !write_bytes(input, bytes) || chmod(input.c_str(), 0600) != 0)
        return fail(error, "cannot write the input file");
    ToolRun run;
    if (!run_ok({"uuencode", input, name}, s.path(), "", &run, error)) return false;
    *text = run.out;
    return true;
}

bool tool_uudecode(const std::string &text, NamedBytes *file, std::string *error) {
    Scratch s;
    const std::string input = s.file("input.uu"), output = s.file("decoded");
    if (!s.ok() || !write_bytes(input, text)) return fail(error, "cannot write the input file");
    // The name is the rest of the first begin line after its mode.
    std::istringstream lines(text);
    std::string name;
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("begin ", 0) != 0) continue;
        // The search starts at 6, just past "begin ", to find the blank after the mode. In "begin
        // 644 a b.txt" that is index 9, and the name is "a b.txt", inner blanks kept.
        const size_t blank = l.find(' ', 6);
        if (blank != std::string::npos) name = l.substr(blank + 1);
        break;
    }
    // getline removes the line feed but leaves the carriage return of a CRLF text.
    if (!name.empty() && name.back() == '\r') name.pop_back();
    ToolRun run;
    // With -o the bytes go to a known path and the name in the text is not used as a file name,
    // which is why it is parsed above.
    if (!run_ok({"uudecode", "-o", output, input}, s.path(), "", &run, error)) return false;
    file->name = name;
    if (!read_bytes(output, &file->bytes)) return fail(error, "uudecode wrote nothing");
    return true;
}

bool tool_base64_encode(const std::string &bytes, int wrap, std::string *text, std::string *error) {
    Scratch s;
    const std::string input = s.file("input");
    if (!s.ok() || !write_bytes(input, bytes)) return fail(error, "cannot write the input file");
    ToolRun run;
    // A negative wrap is treated as 0.
    if (!run_ok({"base64", "-w", std::to_string(wrap < 0 ? 0 : wrap), input}, s.path(), "", &run, error))
        return false;
    *text = run.out;
    return true;
}

bool tool_base64_decode(const std::string &text, std::string *bytes, std::string *error) {
    Scratch s;
    const std::string input = s.file("input");
    if (!s.ok() || !write_bytes(input, text)) return fail(error, "cannot write the input file");
    ToolRun run;
    if (!run_ok({"base64", "-d", input}, s.path(), "", &run, error)) return false;
    *bytes = run.out;
    return true;
}

bool tool_tar_create(const std::vector<NamedBytes> &members, TarFormat format, std::string *archive,
                     std::string *error) {
    Scratch s;
    if (!s.ok()) return fail(error, "cannot make a scratch directory");
    // The archive lies beside the tree, not in it, so it cannot collide with a member's name.
    const std::string tree = s.file("tree"), output = s.file("archive.tar");
    std::error_code ec;
    fs::create_directories(tree, ec);
    // Fixed owner, group, mode and time make the headers independent of the account and clock. The
    // final "--" keeps a member name that begins with "-" from being read as an option.
    std::vector<std::string> argv{"tar",
                                  "-c",
                                  format == TarFormat::ustar ? "--format=ustar" : "--format=gnu",
                                  "--owner=0",
                                  "--group=0",
                                  "--numeric-owner",
                                  "--mode=644",
                                  "--mtime=@0",
                                  "--no-recursion",
                                  "-f",
                                  output,
                                  "--"};
    for (const auto &m : members) {
        if (!safe_relative(m.name)) return fail(error, "member name leaves its directory: " + m.name);
        const fs::path path = fs::path(tree) / m.name;
        // ec is not checked here, since a folder that could not be made shows up as a failed write
        // on the next step.
        fs::create_directories(path.parent_path(), ec);
        if (!write_bytes(path.string(), m.bytes)) return fail(error, "cannot write member " + m.name);
        argv.push_back(m.name);
    }
    ToolRun run;
    // tar runs inside tree because the names in argv are relative to it. With no members GNU tar
    // refuses to make an archive, and the result is false.
    if (!run_ok(argv, tree, "", &run, error)) return false;
    if (!read_bytes(output, archive)) return fail(error, "tar wrote no archive");
    return true;
}

bool tool_tar_extract(const std::string &archive, const std::string &dir, std::vector<NamedBytes> *files,
                      std::string *error) {
    Scratch s;
    const std::string input = s.file("archive.tar");
    if (!s.ok() || !write_bytes(input, archive)) return fail(error, "cannot write the archive");
    std::error_code ec;
    // dir belongs to the caller and stays afterwards; files already in it are collected too. It
    // should be an absolute path, because tar itself runs in the scratch directory and resolves -C
    // from there.
    fs::create_directories(dir, ec);
    if (ec) return fail(error, "cannot make " + dir + ": " + ec.message());
    ToolRun run;
    if (!run_ok({"tar", "-x", "--no-same-owner", "--no-same-permissions", "-f", input, "-C", dir}, s.path(), "",
                &run, error))
        return false;
    return collect_files(dir, files, error);
}

bool tool_uudeview(const std::string &path, std::vector<NamedBytes> *files, std::string *error) {
    Scratch s;
    if (!s.ok()) return fail(error, "cannot make a scratch directory");
    const std::string out = s.file("out");
    std::error_code ec;
    fs::create_directories(out, ec);
    // run_tool is used instead of run_ok because a non-zero status is not a failure by itself
    // here. path should be absolute, as the program runs in the scratch directory.
    ToolRun run = run_tool({"uudeview", "-i", "-q", "-p", out + "/", path}, s.path());
    // uudeview reports a text without attachments with a non-zero status;
    // anything it did write is what it found.
    if (run.status < 0) return fail(error, describe({"uudeview"}, run));
    if (!collect_files(out, files, error)) return false;
    // Status 1 with one file written is a success. A missing program has status 127, which passes
    // the check for negative values, and is caught here by its "not found on PATH" text.
    if (run.status != 0 && files->empty() && run.err.find("No encoded files found") == std::string::npos &&
        !run.err.empty())
        return fail(error, describe({"uudeview"}, run));
    return true;
}

bool tool_uudeview_text(const std::string &text, const std::string &name, std::vector<NamedBytes> *files,
                        std::string *error) {
    Scratch s;
    // No subdirectory is made for the input, so a name with "/" is refused.
    if (!s.ok() || !safe_relative(name) || name.find('/') != std::string::npos)
        return fail(error, "cannot write the input file " + name);
    const std::string input = s.file(name);
    if (!write_bytes(input, text)) return fail(error, "cannot write the input file " + name);
    // s lives until the inner call has returned, so the input file is there while uudeview reads
    // it.
    return tool_uudeview(input, files, error);
}

bool tool_binhex(const std::string &bytes, const std::string &name, std::string *text, std::string *error) {
    Scratch s;
    if (!s.ok() || !safe_relative(name) || name.find('/') != std::string::npos)
        return fail(error, "cannot write the input file " + name);
    if (!write_bytes(s.file(name), bytes)) return fail(error, "cannot write the input file " + name);
    ToolRun run;
    // The bare name is passed, with the scratch directory as working directory, so that no
    // directory part reaches binhex.
    if (!run_ok({"binhex", "-d", name}, s.path(), "", &run, error)) return false;
    *text = run.out;
    return true;
}

bool tool_hexbin(const std::string &text, NamedBytes *file, std::string *error) {
    Scratch s;
    if (!s.ok()) return fail(error, "cannot make a scratch directory");
    const std::string input = s.file("input.hqx"), out = s.file("out");
    std::error_code ec;
    fs::create_directories(out, ec);
    if (!write_bytes(input, text)) return fail(error, "cannot write the input file");
    ToolRun run;
    // hexbin writes into its working directory, so it runs in out; the input lies outside, and the
    // collected files are just what hexbin made.
    if (!run_ok({"hexbin", "-d", input}, out, "", &run, error)) return false;
    std::vector<NamedBytes> files;
    if (!collect_files(out, &files, error)) return false;
    if (files.size() != 1) return fail(error, "hexbin wrote " + std::to_string(files.size()) + " files");
    *file = files[0];
    const std::string suffix = ".data";
    // One suffix is cut: "notes.txt.data" becomes "notes.txt". The size test keeps a file called
    // just ".data" from ending up with an empty name.
    if (file->name.size() > suffix.size() && file->name.ends_with(suffix))
        file->name.resize(file->name.size() - suffix.size());
    return true;
}

}  // namespace vorl::test
