// bench_queue_tree.h - throwaway queue directories of empty message files
// for the queue scan benchmarks, and find(1) run over one of them.
//
// One queue root per process (the queue directory's name is translated
// once per process): a scratch directory whose tailor file names its
// queue/ as VORL_QUEUE and which becomes the tailor file of the process.
// Each tree is one channel's directory in it, filled with files named
// ZZ + 14 digits + ".00": in the channel directory itself, in its numbered
// subdirectories 000 ..., or alternately in both; every held_every-th file
// is held (".HELD", never found by a scan).  The root goes with the
// process.
#ifndef VORL_BENCH_BENCH_QUEUE_TREE_H
#define VORL_BENCH_BENCH_QUEUE_TREE_H

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../src/os/fixed_paths.h"

extern char **environ;

namespace vorl::bench {

class QueueRoot {
  public:
    static const QueueRoot &get() {
        static QueueRoot root;
        return root;
    }
    std::string queue() const { return root_ + "/queue/"; }
    ~QueueRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

  private:
    QueueRoot() {
        char templ[] = "/tmp/vorl-bench-XXXXXX";
        root_ = mkdtemp(templ) != nullptr ? templ : "/tmp/vorl-bench";
        std::filesystem::create_directories(root_ + "/queue");
        FILE *tailor = fopen((root_ + "/vorl_tailor").c_str(), "w");
        if (tailor != nullptr) {
            fprintf(tailor, "VORL_QUEUE=%s/queue/\n", root_.c_str());
            fclose(tailor);
        }
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, (root_ + "/vorl_tailor").c_str());
    }
    std::string root_;
};

enum class Layout { flat, subdirectories, mixed };

struct QueueTree {
    std::string channel_name, channel;  // the channel and its directory
    QueueTree(const std::string &name, int files, Layout layout, int subdirectories, int held_every)
        : channel_name(name), channel(QueueRoot::get().queue() + name) {
        std::filesystem::create_directories(channel);
        for (int s = 0; layout != Layout::flat && s < subdirectories; ++s)
            std::filesystem::create_directory(channel + "/" + std::to_string(s + 1000).substr(1));
        for (int i = 0; i < files; ++i) {
            char name_buf[64];
            const char *suffix = held_every > 0 && i % held_every == 0 ? "HELD" : "00";
            const bool flat = layout == Layout::flat || (layout == Layout::mixed && i % 2 == 0);
            const int sub = (layout == Layout::mixed ? i / 2 : i) % (subdirectories > 0 ? subdirectories : 1);
            if (flat)
                snprintf(name_buf, sizeof name_buf, "/ZZ%014d.%s", i, suffix);
            else
                snprintf(name_buf, sizeof name_buf, "/%03d/ZZ%014d.%s", sub, i, suffix);
            const int fd = open((channel + name_buf).c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd >= 0) close(fd);
        }
    }
};

// Runs find with the arguments after its program name and counts the
// lines it prints.
inline size_t run_find(const std::vector<std::string> &args) {
    int out[2];
    if (pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char *> argv{const_cast<char *>("find")};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    size_t lines = 0;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    close(out[0]);
    if (spawned == 0) waitpid(pid, nullptr, 0);
    return lines;
}

}  // namespace vorl::bench

#endif
