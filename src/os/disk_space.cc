// disk_space.cc - free space of a file system, and of the queue's.
//
// Interface: os_disk_space_available (vorl/os/system.h) gives the space
// that unprivileged users may still fill on the file system holding a
// path, in 512-byte units: the available fragments times the fragment size
// (statvfs f_bavail and f_frsize), so the figure is right whatever the
// file system's block size.  It saturates at the largest 32-bit value (a
// terabyte), which every caller's comparison still reads as "enough".
// os_queue_space_available (vorl/os/names.h) asks it for the queue
// directory and the scratch directory (VORL_SCRATCH, "/tmp/" when not
// defined, as for scratch files).  -1 means the space cannot be found out.
// Nothing here reports.

#include <string.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <string>

#include "util/vstring_impl.h"
#include "vorl/os/names.h"
#include "vorl/os/system.h"
#include "vorl/os/tailor.h"

namespace {

constexpr uint64_t unit_bytes = 512;

int32_t space_of(const char *path) {
    struct statvfs fs {};
    if (path[0] == '\0' || statvfs(path, &fs) != 0) return -1;
    uint64_t fragment = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    unsigned __int128 bytes = static_cast<unsigned __int128>(fs.f_bavail) * fragment;
    unsigned __int128 units = bytes / unit_bytes;
    return units > INT32_MAX ? INT32_MAX : static_cast<int32_t>(units);
}

}  // namespace

extern "C" {

int32_t os_disk_space_available(const vstring *path) {
    if (path == nullptr) return -1;
    std::string text(path->body, static_cast<size_t>(vorl::text_length(*path)));
    return space_of(text.c_str());
}

void os_queue_space_available(int32_t *queue_space, int32_t *tmp_space) {
    if (queue_space) *queue_space = space_of(os_get_vorl_queue_dir_prefix_path());
    if (tmp_space) {
        vstring scratch;
        if (!os_get_tailors("VORL_SCRATCH", &scratch)) initstrings(&scratch, "/tmp/");
        std::string text(scratch.body, static_cast<size_t>(vorl::text_length(scratch)));
        *tmp_space = space_of(text.c_str());
    }
}

}  // extern "C"
