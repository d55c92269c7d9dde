// cnbuild.cc - the configuration compiler: reads the configuration text of
// an installation and writes its compiled configuration image.
//
// Usage: cnbuild [-m] [-t tailor_file] output
//
// -t points the library at the tailor file of a throwaway installation
// (the test build's fixed path otherwise); -m reads
// "VORL_TABLE:maximum.dat" before the option file, as a program that sets
// maximum_options does.  The configuration is always
// read from its text files (force_config_read) with the system filter
// compiled in store mode (store_sieve), never from an existing image.  The
// image is laid out by cnbuild_image.h as config_image.h describes.
//
// The image holds what the option file holds (LDAP_PASSWORD among it), so
// it is created with the option file's permission bits, never wider, and
// 0600 when there is no option file.  It is written to a temporary file
// beside the output and renamed over it, so a process mapping the old
// image never sees a half-written one.  Exit 0 when written; 1 with the
// start-up's value and reply text, or the writing failure, on standard
// error; 2 for a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cnbuild_image.h"
#include "os/fixed_paths.h"
#include "vorl/config/master.h"
#include "vorl/os/files.h"
#include "vorl/util/strings.h"

namespace {

using vorl::tools::Image;

constexpr mode_t kNoOptionFileMode = 0600;

// The permission bits of the option file, 0600 when there is none.
mode_t option_file_mode() {
    vstring name;
    initstrings(&name, "VORL_OPTION_FILE");
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, readconfig, 0, &e1, &e2) != 1 || f == nullptr) return kNoOptionFileMode;
    struct stat st;
    const bool known = fstat(fileno(f), &st) == 0;
    os_close_file(f);
    return known ? (st.st_mode & 0777) : kNoOptionFileMode;
}

bool write_image(const Image &image, const std::string &output, mode_t mode, std::string *error) {
    std::string temp = output + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return *error = "cannot create " + temp + ": " + std::strerror(errno), false;
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < image.bytes.size()) {
        const ssize_t n = write(fd, image.bytes.data() + done, image.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    const int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), output.c_str()) == 0) return true;
    *error = "cannot write " + output + ": " + std::strerror(ok ? errno : saved);
    unlink(temp.c_str());
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; ++arg) {
        if (std::strcmp(argv[arg], "-t") == 0 && arg + 2 < argc) {
            vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, argv[arg + 1]);
            ++arg;
        } else if (std::strcmp(argv[arg], "-m") == 0) {
            mm_environment.maximum_options = TRUE;
        } else {
            break;
        }
    }
    if (arg + 1 != argc) {
        std::fprintf(stderr, "usage: cnbuild [-m] [-t tailor_file] output\n");
        return 2;
    }
    mm_environment.force_config_read = TRUE;
    mm_environment.store_sieve = TRUE;
    if (const rp_replyval r = mm_init(); r != RP_OK) {
        const rp_bufstruct &reply = mm_global_reply;
        std::fprintf(stderr, "cnbuild: %d %.*s\n", static_cast<int>(r), static_cast<int>(reply.rp_line.length),
                     reply.rp_line.body);
        return 1;
    }
    Image image;
    std::string error;
    if (!vorl::tools::build_image(*mm_master_table, &image, &error) ||
        !write_image(image, argv[arg], option_file_mode(), &error)) {
        std::fprintf(stderr, "cnbuild: %s\n", error.c_str());
        return 1;
    }
    mm_end(TRUE);
    return 0;
}
