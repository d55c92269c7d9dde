// fuzz_files.h - the scratch directory of a fuzz target that writes its
// input as files, and whole-file reads and writes.
//
// Each process gets one private directory, made on first use and removed
// with everything in it at exit; a target removes the files of one input
// before the next (remove_all_in), so that nothing carries over.  The
// byte-string helpers lay numbers out big-endian, as the key-file formats
// do.
#ifndef VORL_FUZZ_FUZZ_FILES_H
#define VORL_FUZZ_FUZZ_FILES_H

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "os/fixed_paths.h"

namespace vorl::fuzz {

// Removes every entry of dir (a path ending in "/"), subdirectories with
// their contents; dir itself stays.
inline void remove_all_in(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            chmod(path.c_str(), 0700);
            remove_all_in(path + "/");
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
}

// The process's scratch directory, with a trailing slash, made on first
// use as name.XXXXXX in /dev/shm (memory: the syncs of the key-file
// journal cost nothing there) or, without it, in /tmp; removed at exit.
inline const std::string &scratch_dir(const char *name) {
    static const std::string dir = [name] {
        for (const char *parent : {"/dev/shm/", "/tmp/"}) {
            std::string t = std::string(parent) + name + ".XXXXXX";
            if (mkdtemp(t.data()) != nullptr) return t + "/";
        }
        fprintf(stderr, "cannot make a scratch directory for %s\n", name);
        abort();
    }();
    static const bool cleanup = [] {
        atexit([] {
            remove_all_in(dir);
            rmdir(dir.c_str());
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

// Writes the bytes as the whole file (mode 0600); false on failure.
inline bool put_file(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    return done == bytes.size();
}

// The whole file; empty when it cannot be read.
inline std::string get_file(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[16384];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return out;
}

// Writes the tailor file of the process into dir and points the library at
// it, so that targets running side by side never share one.
inline void private_tailor(const std::string &dir, const std::string &lines) {
    static std::string path;
    path = dir + "tailor";
    if (!put_file(path, lines)) abort();
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, path.c_str());
}

inline void put_be(std::string &out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xFF);
}

// Reads the input as a sequence of numbers and byte runs; past the end
// every number is 0 and every run empty.
class Bytes {
  public:
    Bytes(const uint8_t *data, size_t size) : at_(data), end_(data + size) {}
    bool empty() const { return at_ >= end_; }
    size_t left() const { return size_t(end_ - at_); }
    uint32_t u8() { return at_ < end_ ? *at_++ : 0; }
    uint32_t u16() { return (u8() << 8) | u8(); }
    uint32_t u32() { return (u16() << 16) | u16(); }
    std::string run(size_t n) {
        if (n > left()) n = left();
        std::string s(reinterpret_cast<const char *>(at_), n);
        at_ += n;
        return s;
    }
    std::string rest() { return run(left()); }

  private:
    const uint8_t *at_;
    const uint8_t *end_;
};

}  // namespace vorl::fuzz

#endif
