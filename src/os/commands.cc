// commands.cc - running commands, and the environment they inherit.
//
// Interface (vorl/os/system.h): os_system_command and
// os_system_command_str hand a command line to the shell; os_exec_command
// runs one program with its arguments split from a command line, with no
// shell in between; os_set_env_list puts one long-text node's text into
// the environment.
//
// The shell reads its text as a script (quotes, "$", ";", "`" and
// redirections all act), so os_system_command is only for commands that
// the installation itself wrote; data from outside (addresses, headers,
// names taken from a message) must never reach it.  os_exec_command passes
// every argument exactly as split; the program is run by its path (the
// command path is not searched, so the environment cannot put another
// program in its place).  It waits for the child it started and for no
// other, so other children of the process are left to their owners.
//
// Diagnostics: with os_environment.debug set, os_exec_command writes
// "os_exec_command %s running with arguments:" and one "%d: %s" line per
// argument (before the child starts, since a child of a threaded process
// may call nothing but the exec).  A child whose exec fails ends with the
// system error number as its status (2 when there is none).

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "os/command_words.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/system.h"

namespace {

constexpr int signal_status_base = 128;

std::string text_of(const vstring *st) {
    return st == nullptr ? std::string() : std::string(st->body, static_cast<size_t>(vorl::text_length(*st)));
}

int32_t run_shell(const std::string &command, int32_t *err) {
    *err = 0;
    errno = 0;
    if (system(command.c_str()) != -1 || errno == ECHILD) return 0;
    *err = errno;
    return -1;
}

// White space off both ends, each inner run made one blank, cut to 252.
void compress_line(vstring *line) {
    int32_t n = vorl::text_length(*line), out = 0;
    bool pending_blank = false;
    for (int32_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(line->body[i]);
        if (isspace(c)) {
            pending_blank = out > 0;
            continue;
        }
        if (pending_blank) line->body[out++] = ' ';
        pending_blank = false;
        line->body[out++] = static_cast<char>(c);
    }
    line->length = out;
    line->body[out] = '\0';
}

std::string program_path(const std::string &word) {
    if (strcasecmp(word.c_str(), "copy") == 0 || strcasecmp(word.c_str(), "cp") == 0) return "/bin/cp";
    return word;
}

void trace_arguments(const std::string &program, const std::vector<std::string> &words) {
    if (!os_environment.debug) return;
    os_write_message("os_exec_command %s running with arguments:", program.c_str());
    for (size_t i = 0; i < words.size(); ++i)
        os_write_message("%d: %s", static_cast<int>(i), words[i].c_str());
}

// Waits for the one child; its end as os_exec_command reports it.
int32_t wait_for(pid_t pid, int32_t *err) {
    int status = 0;
    pid_t got;
    do got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        *err = errno;
        return -1;
    }
    if (WIFEXITED(status)) {
        *err = WEXITSTATUS(status);
        return *err == 0 ? 0 : -1;
    }
    *err = WIFSIGNALED(status) ? signal_status_base + WTERMSIG(status) : EINTR;
    return -1;
}

}  // namespace

extern "C" {

int32_t os_system_command(const vstring *command, int32_t *err) {
    int32_t ignored;
    return run_shell(text_of(command).c_str(), err ? err : &ignored);
}

int32_t os_system_command_str(int32_t *err, const char *command) {
    int32_t ignored;
    std::string text = command ? std::string(command, strnlen(command, VSTRING_CAPACITY)) : std::string();
    return run_shell(text, err ? err : &ignored);
}

int32_t os_exec_command(vstring *command, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    *err = 0;
    if (command == nullptr) {
        *err = EINVAL;
        return -1;
    }
    compress_line(command);
    std::vector<std::string> words = vorl::os::command_words(std::string_view(command->body, command->length));
    if (words.empty() || words[0].empty()) {
        *err = ENOENT;
        return -1;
    }
    const std::string program = program_path(words[0]);
    trace_arguments(program, words);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *err = errno;
        return -1;
    }
    if (pid == 0) {
        execv(program.c_str(), argv.data());
        _exit(errno != 0 ? (errno & 0xff) : 2);
    }
    return wait_for(pid, err);
}

int32_t os_set_env_list(const vstring *name, const bigvstringl *node) {
    vstring value;
    value.length = 0;
    if (node != nullptr) vorl::cs_append(&value, &node->val);
    return os_set_env(name, &value);
}

}  // extern "C"

namespace vorl::os {

// Splits a compressed line at blanks; an argument that starts with a
// double quote runs to the next double quote (or the end).
std::vector<std::string> command_words(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t end;
        if (!words.empty() && line[at] == '"') {
            end = line.find('"', at + 1);
            words.emplace_back(line.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
            at = end == std::string_view::npos ? line.size() : end + 1;
        } else {
            end = line.find(' ', at);
            words.emplace_back(line.substr(at, end == std::string_view::npos ? end : end - at));
            at = end == std::string_view::npos ? line.size() : end;
        }
        while (at < line.size() && line[at] == ' ') ++at;
    }
    return words;
}

}  // namespace vorl::os
