// testkit.cc - the test kit: temporary trees, installations, peers, ports.

#include "support/testkit.h"

#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/config_states.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorl::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/vorl-XXXXXX";
    const char *made = mkdtemp(templ);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = made;
}

TempDir::~TempDir() {
    // An empty path means that no directory was made, so there is nothing to remove.
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of a
    // destructor.
    fs::remove_all(path_, ec);
}

// The name may hold folders: "etc/vorl_tailor" creates etc first. An existing file is replaced,
// and the stream closes on return, so the caller gets the path of a finished file.
std::string TempDir::write(const std::string &name, const std::string &contents) const {
    std::string full = file(name);
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << contents;
    return full;
}

// An empty file and an unreadable one give the same empty result; a test that must tell them apart
// has to check for the file itself.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Installation::Installation() {
    for (const char *d : {"etc", "table", "queue", "log", "locks", "tmp", "lang", "com", "mailcrib/profiles",
                          "mailcrib/messages"})
        fs::create_directories(dir_.file(d));
    // Values that name directories end in a slash, those that name files or databases do not.
    // VORL_TMP and VORL_SCRATCH share one directory.
    tailor_ = {{"VORL_TABLE", table() + "/"}, {"VORL_QUEUE", queue() + "/"},
               {"VORL_LOG", log() + "/"},     {"VORL_LOCKS", locks() + "/"},
               {"VORL_TMP", tmp() + "/"},     {"VORL_SCRATCH", tmp() + "/"},
               {"VORL_LANG", dir_.file("lang") + "/"}, {"VORL_COM", dir_.file("com") + "/"},
               {"VORL_CONFIG_DATA", table() + "/vorl.cnf.img"},
               {"VORL_MAILCRIB_PROFILES", profiles() + "/"}, {"VORL_MAILCRIB_MESSAGES", messages() + "/"},
               {"VORL_MAILCRIB_USER_DATABASE", table() + "/mailcrib_user"},
               {"VORL_MAILCRIB_GROUP_DATABASE", table() + "/mailcrib_group"},
               {"VORL_MAILCRIB_FORWARD_DATABASE", table() + "/mailcrib_forward"}};
    write_tailor();
}

// A known name keeps its place and gets the new value, so repeated calls add no second line for
// it. Only the file changes here: options the library has already loaded stay until forget_tailor
// drops them.
void Installation::set_tailor(const std::string &name, const std::string &value) {
    for (auto &kv : tailor_) {
        if (kv.first == name) {
            kv.second = value;
            write_tailor();
            return;
        }
    }
    tailor_.emplace_back(name, value);
    write_tailor();
}

void Installation::write_tailor() const {
    std::string text;
    for (const auto &kv : tailor_) text += kv.first + "=" + kv.second + "\n";
    dir_.write("etc/vorl_tailor", text);
}

namespace {

// Drops the loaded tailor file, so the next look-up reads the one now in place.
void forget_tailor() {
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}


}  // namespace

// Just the exact value "1" turns image mode on; "true" or "yes" leaves it off.
bool config_image_mode() {
    const char *mode = getenv("VORL_TEST_CONFIG_IMAGE");
    return mode != nullptr && std::string(mode) == "1";
}

namespace {

[[maybe_unused]] std::string shell_quoted(const std::string &text) {
    std::string out = "'";
    // A quote inside closes the string, adds an escaped quote and opens the string again: it's
    // becomes 'it'\''s'.
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// The file the library maps: VORL_CONFIG_DATA from the environment, else
// from the tailor file; empty when neither names one.
std::string config_image_name() {
    // A variable that is set but empty still wins over the tailor file, and start_configuration
    // then reports that no image is named.
    if (const char *env = getenv("VORL_CONFIG_DATA")) return env;
    vstring name{};
    if (!os_get_tailors("VORL_CONFIG_DATA", &name)) return "";
    return str(name);
}

}  // namespace

::testing::AssertionResult write_config_image(const std::string &tailor_file, const std::string &image) {
#ifdef VORL_CNBUILD
    int status = -1;
    // Standard error is folded into the output because run_command captures standard output alone,
    // and the failure message below needs the writer's diagnostics.
    const std::string out = run_command(shell_quoted(VORL_CNBUILD) + " -t " + shell_quoted(tailor_file) + " " +
                                            shell_quoted(image) + " 2>&1",
                                        &status);
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the image writer exited with " << status << ": " << out;
#else
    (void)tailor_file;
    (void)image;
    return ::testing::AssertionFailure() << "this test kit was built without the image writer (VORL_CNBUILD)";
#endif
}

namespace {

// The process's installation, removed with its tree when the process ends.
Installation *process_inst = nullptr;

// Runs through atexit, so a forked child has to leave with _exit, as in_child and Peer do; a plain
// exit there would remove the tree the parent still uses.
void drop_process_installation() {
    delete process_inst;
    process_inst = nullptr;
}

}  // namespace

const Installation &process_installation() {
    // The initialiser runs on the first call only. If lay_site_a later points the tailor path at
    // another installation, calling this again does not point it back.
    static const Installation *inst = [] {
        process_inst = new Installation;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, process_inst->tailor_file().c_str());
        std::atexit(drop_process_installation);
        return process_inst;
    }();
    return *inst;
}

std::vector<int32_t> url_free_list(int32_t type) {
    std::vector<int32_t> chain;
    // Index 0 ends the list. The size test stops a list that loops back on itself after
    // MM_URL_CONTEXTS + 1 entries, so a result longer than MM_URL_CONTEXTS tells the caller of a
    // cycle.
    for (int32_t j = mm_url_lists[type]; j != 0 && chain.size() <= MM_URL_CONTEXTS; j = mm_url_contexts[j].url_next)
        chain.push_back(j);
    return chain;
}

::testing::AssertionResult start_configuration() {
    // Clears what an earlier start in this process left behind, including the config_status that
    // is checked below.
    mm_environment = mm_environment_record{};
    if (config_image_mode()) {
        const std::string image = config_image_name();
        if (image.empty())
            return ::testing::AssertionFailure() << "image mode: the tailor file names no VORL_CONFIG_DATA";
        const ::testing::AssertionResult written =
            write_config_image(vorl::os::fixed_path(vorl::os::FixedPath::tailor_file), image);
        if (written) {
            if (mm_init() != RP_OK)
                return ::testing::AssertionFailure()
                       << "start-up from the image failed: " << str(mm_global_reply.rp_line);
            // Success from mm_init is not enough here: a start that did not map the image would
            // let an image run pass without testing the image.
            if (mm_environment.config_status != config_mapped)
                return ::testing::AssertionFailure() << "image mode: the start-up did not map " << image;
            return ::testing::AssertionSuccess();
        }
        // A configuration that does not start: the text files give the
        // failure's answer.  A configuration the text files start but the
        // writer does not is a fault of the writer.
        std::remove(image.c_str());
        if (mm_init() == RP_OK) return ::testing::AssertionFailure() << "image mode: " << written.message();
        return ::testing::AssertionFailure() << "start-up failed: " << str(mm_global_reply.rp_line);
    }
    if (mm_init() == RP_OK) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "start-up failed: " << str(mm_global_reply.rp_line);
}

::testing::AssertionResult Installation::start_site_a(int scale, int ldap_port) {
    // config_image_name prefers the environment to the tailor file, so a leftover value would lead
    // away from this installation's image. The variable stays unset for the rest of the process.
    unsetenv("VORL_CONFIG_DATA");
    lay_site_a(scale, ldap_port);
    return start_configuration();
}

void Installation::lay_site_a(int scale, int ldap_port) {
    SiteAOptions options;
    options.scale = scale;
    options.ldap_port = ldap_port;
    const SiteA site = write_site_a(root(), options);
    // Returning here leaves the former tailor entries in place. The failure is only recorded, so
    // start_site_a still goes on to start the configuration.
    if (site.tailor_file.empty()) {
        ADD_FAILURE() << "site-a could not be laid out under " << root();
        return;
    }
    // The whole list is replaced, not merged: entries from the constructor or earlier set_tailor
    // calls that site-a does not name are gone.
    tailor_ = site.tailor;
    write_tailor();
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_file().c_str());
    // The order matters in each step below: name the database in the tailor file, drop the loaded
    // options, then fill it. Without the drop, the fill could still look up names from the options
    // loaded before.
    forget_tailor();
    if (!fill_site_a_database("general_entries", general_database, false))
        ADD_FAILURE() << "site-a's general database could not be written";
    // The reverse and forward databases of header rewriting.
    set_tailor("VORL_REVERSE_DATABASE", table() + "/reverse");
    set_tailor("VORL_FORWARD_DATABASE", table() + "/forward");
    forget_tailor();
    if (!fill_site_a_database("reverse_entries", reverse_database, true))
        ADD_FAILURE() << "site-a's reverse database could not be written";
    if (!fill_site_a_database("forward_entries", forward_database, true))
        ADD_FAILURE() << "site-a's forward database could not be written";
    // The system and personal alias databases.
    set_tailor("VORL_ALIAS_DATABASE", table() + "/aliasesdb");
    set_tailor("VORL_PERSONAL_ALIAS_DATABASE", table() + "/personal_aliasesdb");
    forget_tailor();
    if (!fill_site_a_database("system_alias_entries", alias_database, false, root(), ldap_port))
        ADD_FAILURE() << "site-a's system alias database could not be written";
    if (!fill_site_a_database("personal_alias_entries", personal_alias_database, false, root(), ldap_port))
        ADD_FAILURE() << "site-a's personal alias database could not be written";
    // The TO-X.400 rules, whose keys repeat, by the rule database builder.
    set_tailor("VORL_TO_X400_DATABASE", table() + "/x400_to");
    // Starts as a failure and becomes 0 only when the builder exits normally with 0; run_command
    // gives -1 when it cannot be started or dies from a signal.
    int built = -1;
    run_command(std::string(VORL_RULEBUILD) + " -s @ROOT@=" + root() + " " + site_a_source_dir() +
                    "/x400_to_rules " + table() + "/x400_to",
                &built);
    if (built != 0) ADD_FAILURE() << "site-a's TO-X.400 rules could not be written";
    // The last set_tailor came after the previous drop, so this one lets the library see
    // VORL_TO_X400_DATABASE.
    forget_tailor();
}

std::string Installation::write_table(const std::string &name, const std::string &contents) const {
    return dir_.write("table/" + name, contents);
}

Peer::Peer(std::vector<std::string> argv, std::string log_path) {
    if (argv.empty()) return;
    pid_ = fork();
    // The parent returns here, and so does a failed fork, which leaves pid_ at -1 and started()
    // false.
    if (pid_ != 0) return;
    // The child leads a process group of its own, so stop can signal it together with the helpers
    // it starts, without hitting the test program.
    setpgid(0, 0);
    int out = open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    // execvp needs a null pointer after the last argument; the others point into argv's strings,
    // which live until the exec.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when the exec fails. The parent still sees started() as true and learns of it
    // when wait_ready finds the child gone. _exit skips the exit handlers inherited from the test
    // program.
    _exit(127);
}

Peer::~Peer() { stop(); }

bool Peer::wait_ready(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
    bool exited = false;
    bool got = wait_until(
        [&] {
            int status;
            // WNOHANG makes this a poll. It also reaps an ended child, and pid_ is then reset so
            // that a later stop cannot signal a process that was given the same number.
            if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exited = true;
                // True only ends the polling early; the exited flag turns the result into false
                // below.
                return true;
            }
            return ready();
        },
        timeout);
    return got && !exited;
}

bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so even a time-out of zero gets one try, and a
        // condition met during the last sleep still counts.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool Peer::wait_port(int port, std::chrono::milliseconds timeout) {
    return wait_ready(
        [port] {
            // Each try uses a new socket, since one whose connect has failed cannot be relied on
            // for another attempt.
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (s < 0) return false;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(s);
            return ok;
        },
        timeout);
}

// Returns the raw wait status, not an exit code: on Linux an exit with 1 comes back as 256 and a
// death by SIGTERM as 15. -1 means there was no child left to stop.
int Peer::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    int status = -1;
    kill(-pid_, SIGTERM);
    // The child sets up its group itself after the fork, so a very early stop may find no such
    // group yet; the signal to the pid covers that case.
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    // This wait may block, as SIGKILL cannot be caught or ignored, and it keeps the child from
    // staying a zombie.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

bool in_ci() {
    const char *ci = getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string find_program(const std::string &name) {
    const char *path = getenv("PATH");
    // Without PATH the two standard directories are searched. The first match in PATH order wins,
    // as in a shell.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}

std::string run_command(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status) *status = -1;
        return out;
    }
    // Read to the end of the pipe; a signal that interrupts a read is not the
    // end of the output.
    char buf[4096];
    for (;;) {
        // Reads the descriptor directly, so errno belongs to this very read. An interrupted read
        // is repeated; end of file or another error ends the loop.
        ssize_t n = read(fileno(p), buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    int st = pclose(p);
    // A command ended by a signal has no exit code and gives -1, the same as one that could not be
    // started.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The exit status is not passed on, so a failed command shows only through its missing or partial
// output. Line ends inside the text stay.
std::string shell_line(const std::string &command) {
    std::string out = run_command(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace vorl::test
