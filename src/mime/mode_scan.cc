/*
 * mode_scan.cc - the virus-scan pass of the content-mode engine.
 *
 * State 1 copies input stream vscan_stream into a scan file; on its last
 * block the scanner runs over the file and the conversion then reads the
 * stream back from the scanner's out-file when it wrote one, else from
 * the in-file.  State 4 does the same with output stream vscan_stream:
 * its blocks go to the scan file and are written after the scan.
 *
 * The files lie in a private directory (mode 0700) made under the
 * temporary-directory setting VORL_TMP (else /tmp/), are opened with
 * O_CREAT, O_EXCL and O_NOFOLLOW, mode 0600, and are removed with the
 * directory when the pass ends, fails or the record is set up again or
 * ended.  The scan command is split at blanks and run without a shell,
 * with the scan file's name as its last argument; its standard output is
 * discarded.
 *
 * Interface: mode_scan_setup, mode_scan_block, mode_scan_fill,
 * mode_scan_output, mode_scan_cleanup (mode_internal.h).
 * Diagnostics: "Error writing to scan temporary file", "Error reading
 * from scan temporary file", "Virus scan failed with status N", all 201.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mode_internal.h"
#include "vorl/os/names.h"
#include "vorl/os/tailor.h"

extern char **environ;

namespace vorl::mime {
namespace {

const char *cstr(vstring &v)
{
    v.body[v.length] = '\0';
    return v.body;
}

void name_in(vstring &out, const vstring &dir, const char *prefix)
{
    out = dir;
    std::strncat(out.body, prefix, VSTRING_CAPACITY - out.length);
    out.length = int32_t(std::strlen(out.body));
    catuniquestring(&out);
    std::strncat(out.body, ".tmp", VSTRING_CAPACITY - out.length);
    out.length = int32_t(std::strlen(out.body));
}

bool open_scan_file(mode_type *m)
{
    vstring &dir = m->reserved_vstring[0];
    if (mkdir(cstr(dir), 0700) != 0) return false;
    m->fd = open(cstr(m->vscan_infile), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return m->fd >= 0;
}

bool flush_block(mode_type *m)
{
    const char *p = m->block_buffer.body;
    int32_t n = m->block_buffer.length;
    while (n > 0) {
        ssize_t k = write(m->fd, p, size_t(n));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= int32_t(k);
    }
    m->block_buffer.length = 0;
    return true;
}

bool copy_in(mode_type *m, const char *p, int32_t n)
{
    while (n > 0) {
        if (m->block_buffer.length == int32_t(sizeof m->block_buffer.body) && !flush_block(m)) return false;
        int32_t k = int32_t(sizeof m->block_buffer.body) - m->block_buffer.length;
        if (k > n) k = n;
        std::memcpy(m->block_buffer.body + m->block_buffer.length, p, k);
        m->block_buffer.length += k;
        p += k;
        n -= k;
    }
    return true;
}

/* Runs the scan command over the in-file; the exit status, or 128 plus a
 * signal, or -1 when it could not start. */
int run_scanner(mode_type *m)
{
    std::string call(m->vscan_call.body, size_t(m->vscan_call.length));
    std::vector<std::string> words;
    for (size_t i = 0; i < call.size();) {
        size_t j = call.find_first_of(" \t", i);
        if (j == std::string::npos) j = call.size();
        if (j > i) words.push_back(call.substr(i, j - i));
        i = j + 1;
    }
    if (words.empty()) return -1;
    words.push_back(cstr(m->vscan_infile));
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Ends the copy: writes the rest, scans, opens the file to read back. */
rp_replyval scan_copied(mode_type *m, mode_io &io)
{
    if (!flush_block(m) || close(m->fd) != 0) {
        m->fd = -1;
        mode_scan_cleanup(m);
        return mode_fail(io, "Error writing to scan temporary file");
    }
    m->fd = -1;
    int status = run_scanner(m);
    if (status != 0) {
        mode_scan_cleanup(m);
        return mode_fail(io, "Virus scan failed with status %d", status);
    }
    m->fd = open(cstr(m->vscan_outfile), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (m->fd < 0) m->fd = open(cstr(m->vscan_infile), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (m->fd < 0) {
        mode_scan_cleanup(m);
        return mode_fail(io, "Error reading from scan temporary file");
    }
    return 9;
}

/* Takes a block of the scanned stream into the scan file; on the last one
 * the scan runs. */
rp_replyval scan_copy(mode_type *m, mode_io &io, const char *p, int32_t n, bool last)
{
    if (m->fd < 0 && !open_scan_file(m)) {
        mode_scan_cleanup(m);
        return mode_fail(io, "Error writing to scan temporary file");
    }
    if (!copy_in(m, p, n)) {
        mode_scan_cleanup(m);
        return mode_fail(io, "Error writing to scan temporary file");
    }
    return last ? scan_copied(m, io) : 9;
}

}

void mode_scan_setup(mode_type *m)
{
    vstring &dir = m->reserved_vstring[0];
    vstring opt;
    std::strcpy(opt.body, "VORL_TMP:");
    opt.length = 9;
    if (!os_get_tailor(&opt, &dir)) {
        std::strcpy(dir.body, "/tmp/");
        dir.length = 5;
    }
    if (dir.length > 0 && dir.body[dir.length - 1] != '/' && dir.length < VSTRING_CAPACITY)
        dir.body[dir.length++] = '/';
    dir.body[dir.length] = '\0';
    std::strncat(dir.body, "vorl-scan-", VSTRING_CAPACITY - dir.length);
    dir.length = int32_t(std::strlen(dir.body));
    catuniquestring(&dir);
    vstring inside = dir;
    if (inside.length < VSTRING_CAPACITY) inside.body[inside.length++] = '/';
    inside.body[inside.length] = '\0';
    name_in(m->vscan_infile, inside, "$VSIN$");
    name_in(m->vscan_outfile, inside, "$VSOUT$");
}

void mode_scan_cleanup(mode_type *m)
{
    if (m->fd >= 0) close(m->fd);
    m->fd = -1;
    if (m->vscan_infile.length > 0) unlink(cstr(m->vscan_infile));
    if (m->vscan_outfile.length > 0) unlink(cstr(m->vscan_outfile));
    if (m->reserved_vstring[0].length > 0) rmdir(cstr(m->reserved_vstring[0]));
}

rp_replyval mode_scan_block(mode_type *m, mode_io &io, const bigvstring *in, int s, bool last, bool *taken)
{
    *taken = m->vscan_state == 1 && s == m->vscan_stream;
    if (!*taken) return 9;
    rp_replyval r = scan_copy(m, io, in ? in->body : nullptr, in ? in->length : 0, last);
    if (r < 128 && last) m->vscan_state = 2;
    return r;
}

rp_replyval mode_scan_fill(mode_type *m, mode_io &io, int, bool *at_end)
{
    ssize_t k;
    do k = read(m->fd, m->block_buffer.body, sizeof m->block_buffer.body);
    while (k < 0 && errno == EINTR);
    if (k < 0) return mode_fail(io, "Error reading from scan temporary file");
    m->block_buffer.length = int32_t(k);
    if (k == 0) {
        *at_end = true;
        m->vscan_state = 3;
    }
    return 9;
}

rp_replyval mode_scan_output(mode_type *m, mode_io &io, const bigvstring *block, bool last)
{
    rp_replyval r = scan_copy(m, io, block->body, block->length, last);
    if (r >= 128 || !last) return r;
    m->vscan_state = 0;
    bigvstring b;
    for (;;) {
        ssize_t k;
        do k = read(m->fd, b.body, BIGVSTRING_CAPACITY);
        while (k < 0 && errno == EINTR);
        if (k < 0) r = mode_fail(io, "Error reading from scan temporary file");
        if (k <= 0) break;
        b.length = int32_t(k);
        r = mode_emit(m, io, &b, m->vscan_stream, false);
        if (r >= 128) break;
    }
    if (r < 128) {
        b.length = 0;
        r = mode_emit(m, io, &b, m->vscan_stream, true);
    }
    mode_scan_cleanup(m);
    m->vscan_state = 3;
    return r;
}

}
