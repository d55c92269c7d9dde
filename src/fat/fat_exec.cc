// fat_exec.cc - j: runs a channel's program in place of the calling
// process.
//
// FAT_ExecChannel first makes the channel's entries active (a with no
// host), then asks the job controller for the name of the channel's
// program ("j:CHANNEL:POLL", reply "j:NAME") and resolves that name through
// the tailor file.  The job controller is only trusted so far: the program
// is run only when the resolved path is absolute and names a regular file
// owned by root or the product account and writable by neither its group
// nor the world; otherwise "Refusing to run PATH for channel NAME" goes to
// standard error and the result is VORL__BAD.  An empty name writes "NULL
// command for channel NAME" and gives VORL__BAD too.  A channel holding
// "/" gives VORL__IVVALU and nothing is sent.
//
// The program gets the path as its only argument and the caller's
// environment without its VORL_CHANNEL= and VORL_CHANNEL_OPTION= entries,
// followed by VORL_CHANNEL=NAME, VORL_CHANNEL_OPTION=DIRNAME_option,
// VORL_SCRIPT_FILE=DIRNAME_script and VORL_EXECCHANNEL=YES, DIR being the
// build's VORL_EXEC_CHANNEL_TABLE_DIR.  The table holds at most 512
// entries, the four added ones and the terminating entry included; further
// inherited entries are dropped.  When the exec itself fails the process
// exits at once with status 127.  The routine returns only when it does not
// run the program.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fat/fat_internal.h"
#include "vorl/build_config.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

extern char **environ;

using namespace vorl::fat;

namespace {

constexpr size_t kEnvironmentTable = 512;
constexpr size_t kAddedEntries = 4;

bool starts_with(const char *entry, const char *prefix) { return strncmp(entry, prefix, strlen(prefix)) == 0; }

// The channel program's environment, its texts kept in added.
std::vector<char *> program_environment(name_view chan, std::vector<std::string> *added) {
    const std::string name(chan);
    const std::string dir = VORL_EXEC_CHANNEL_TABLE_DIR;
    *added = {"VORL_CHANNEL=" + name, "VORL_CHANNEL_OPTION=" + dir + name + "_option",
              "VORL_SCRIPT_FILE=" + dir + name + "_script", "VORL_EXECCHANNEL=YES"};
    std::vector<char *> table;
    const size_t inherited_room = kEnvironmentTable - kAddedEntries - 1;
    for (char **e = environ; e != nullptr && *e != nullptr && table.size() < inherited_room; ++e) {
        if (starts_with(*e, "VORL_CHANNEL=") || starts_with(*e, "VORL_CHANNEL_OPTION=")) continue;
        table.push_back(*e);
    }
    for (std::string &entry : *added) table.push_back(entry.data());
    table.push_back(nullptr);
    return table;
}

// The program may be run: an absolute path of a regular file owned by
// root or the product account, writable by neither group nor world.
bool trusted_program(const std::string &path) {
    if (path.empty() || path[0] != '/') return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (st.st_uid == 0) return true;
    uid_t product = 0;
    return os_get_ids(&product, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) && st.st_uid == product;
}

}  // namespace

int32_t FAT_ExecChannel(const char *channel, int32_t channellength, int32_t dopoll) {
    name_view chan;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    if (chan.find('/') != name_view::npos) return VORL__IVVALU;
    const std::string name(chan);
    const int32_t activated = FAT_ActivateHost(name.c_str(), 0, nullptr, 0);
    if (activated != VORL__OK) return activated;

    std::string line;
    build_line(&line, "j:%.*s:%d\n", static_cast<int>(chan.size()), chan.data(), dopoll);
    char reply[kReplySize];
    const int32_t st = command("FAT_ExecChannel", false, chan, line, reply);
    if (st != VORL__OK) return st;
    const int32_t judged = judge(reply, 'j', "Z");
    if (judged != VORL__OK) {
        if (judged == VORL__NOCHANNEL) report_undefined_channel(chan);
        return judged;
    }

    vstring program;
    initstrings(&program, strlen(reply) > 2 ? reply + 2 : "");
    vstring path{};
    if (program.length > 0) os_get_tailor(&program, &path);
    const std::string resolved(path.body, static_cast<size_t>(path.length > 0 ? path.length : 0));
    if (resolved.empty()) {
        fprintf(stderr, "NULL command for channel %.*s\n", static_cast<int>(chan.size()), chan.data());
        return VORL__BAD;
    }
    if (!trusted_program(resolved)) {
        fprintf(stderr, "Refusing to run %s for channel %s\n", resolved.c_str(), name.c_str());
        return VORL__BAD;
    }
    trace("FAT_ExecChannel", "running %s", resolved.c_str());
    std::vector<std::string> added;
    std::vector<char *> env = program_environment(chan, &added);
    char *argv[] = {const_cast<char *>(resolved.c_str()), nullptr};
    execve(resolved.c_str(), argv, env.data());
    _exit(127);
}
