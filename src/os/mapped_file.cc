// mapped_file.cc - compiled images and message files mapped into memory.
//
// os_attach_share_map_memory maps a whole compiled image read-only for the
// life of the process (its users check and relocate the content).
// os_map_file maps a message file for reading, optionally holding the
// identity-checked exclusive lock (then the file is open read-write, so
// os_map_extend can append to it); os_unmap_file undoes it, deleting the
// file when asked.  os_map_fd and os_unmap are the bare mapping calls.
//
// Every mapping is read-only and shared: a message file is data, never
// code.  The mapped length does not follow the file: text appended by
// os_map_extend is on disk but outside the mapping.
//
// Diagnostics: none; failures come back with the system's error number.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/cut_name.h"
#include "vorl/os/files.h"
#include "vorl/os/share.h"
#include "vorl/util/strings.h"

namespace {

int32_t *or_ignored(int32_t *err) {
    thread_local int32_t ignored;
    return err != nullptr ? err : &ignored;
}

// Closes the descriptor and frees the handle of a failed os_map_file.
int32_t give_up(os_mmap_handle_t *handle, int32_t *err, int32_t error_number) {
    if (handle->fd >= 0) close(handle->fd);
    free(handle);
    *err = error_number;
    return -1;
}

// The exclusive lock of os_map_file: 0, or the error number to fail with.
int32_t lock_file(int fd, const std::string &name) {
    vstring v;
    initstring(&v, name.data(), static_cast<int32_t>(name.size()));
    int32_t error_number = 0;
    int32_t status = os_excl_stat_lock(fd, &v, &error_number);
    if (status == 0) return 0;
    return error_number != 0 ? error_number : EAGAIN;
}

}  // namespace

boolean os_attach_share_map_memory(const vstring *filename, const vstring *keyname, void **address) {
    (void)keyname;  // segments of compiled images have no key on this platform
    if (address == nullptr) return FALSE;
    std::string path = vorl::os::cut_name(filename, vorl::os::kNameCut252);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return FALSE;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FALSE;
    void *p = st.st_size > 0 ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0)
                             : MAP_FAILED;
    close(fd);
    if (p == MAP_FAILED) return FALSE;
    *address = p;
    return TRUE;
}

boolean os_create_share_map_memory(const vstring *, const vstring *) { return TRUE; }

boolean os_delete_share_map_memory(const vstring *) { return TRUE; }

int32_t os_map_fd(int32_t fd, size_t size, void **address, int32_t *err) {
    err = or_ignored(err);
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *err = errno;
        return -1;
    }
    if (address != nullptr) *address = p;
    *err = 0;
    return 0;
}

int32_t os_unmap(void *address, size_t size, int32_t *err) {
    err = or_ignored(err);
    if (munmap(address, size) != 0) {
        *err = errno;
        return -1;
    }
    *err = 0;
    return 0;
}

int32_t os_map_file(os_mmap_handle_t **handle, size_t wanted, const vstring *filename, void *spare,
                    void **start, size_t *length, boolean lock, int32_t *err) {
    (void)spare;
    err = or_ignored(err);
    if (handle == nullptr || start == nullptr || length == nullptr) {
        *err = EINVAL;
        return -1;
    }
    auto *h = static_cast<os_mmap_handle_t *>(calloc(1, sizeof(os_mmap_handle_t)));
    if (h == nullptr) {
        *err = ENOMEM;
        return -1;
    }
    std::string name = vorl::os::cut_name(filename, vorl::os::kNameCut252);
    memcpy(h->filename, name.c_str(), name.size() + 1);
    h->fd = open(name.c_str(), (lock ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (h->fd < 0) {
        int error_number = errno;
        give_up(h, err, error_number);
        return error_number == ENOENT ? 0 : -1;
    }
    if (lock) {
        if (int32_t refused = lock_file(h->fd, name); refused != 0) return give_up(h, err, refused);
    }
    struct stat st;
    if (fstat(h->fd, &st) != 0) return give_up(h, err, errno);
    size_t size = static_cast<size_t>(st.st_size);
    if (wanted != 0 && wanted < size) size = wanted;
    int32_t map_error = 0;
    if (size == 0) return give_up(h, err, EINVAL);
    if (os_map_fd(h->fd, size, &h->base, &map_error) != 0) return give_up(h, err, map_error);
    h->size = size;
    *handle = h;
    *start = h->base;
    *length = size;
    *err = 0;
    return 1;
}

boolean os_unmap_file(os_mmap_handle_t **handle, boolean delete_file, boolean lock, int32_t *err) {
    (void)lock;  // closing the descriptor releases any lock
    err = or_ignored(err);
    if (handle == nullptr || *handle == nullptr) {
        *err = EINVAL;
        return FALSE;
    }
    os_mmap_handle_t *h = *handle;
    if (os_unmap(h->base, h->size, err) != 0) return FALSE;
    if (delete_file && unlink(h->filename) != 0) *err = errno;
    close(h->fd);
    free(h);
    *handle = nullptr;
    return TRUE;
}

boolean os_map_extend(os_mmap_handle_t **handle, const hugevstring *text) {
    if (handle == nullptr || *handle == nullptr || text == nullptr) return FALSE;
    int fd = (*handle)->fd;
    if (lseek(fd, 0, SEEK_END) < 0) return FALSE;
    const char *p = text->body;
    size_t left = static_cast<size_t>(vorl::text_length(*text));
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FALSE;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return TRUE;
}
