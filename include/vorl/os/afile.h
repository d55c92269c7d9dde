/*
 * afile.h - the locking file layer: handles, whole-file locks, update by
 * rename, buffered output and file copy.
 *
 * An AFILE is an open file that remembers its name, its open flags, its last
 * status and an optional read-only mapping.  Whole-file shared and exclusive
 * locks hold between processes (POSIX record locks) and between threads of
 * one process: every handle that is not private goes through a per-process
 * lock table keyed by device and inode, which counts the holders of each
 * file, makes threads wait, and keeps descriptors open as orphans while
 * closing them would drop a lock still held through another handle.
 *
 * Update by rename: the writer holds the exclusive lock on NAME, writes the
 * whole new content into NAME.NEW and renames it over NAME; a reader with a
 * reopenable handle sees afchanged report 1 and afreopen moves it to the new
 * file.  NAME.NEW is created exclusively and never through a symbolic link;
 * a stale NAME.NEW left by a crashed writer is removed under the lock first.
 * The new content is flushed to disk before the rename and the directory
 * after it.
 *
 * No-follow opens: with AF_NOFOLLOW every open of the handle (the first,
 * each reopen, and the update copy of afupdateBegin) refuses a name that is
 * a symbolic link (ELOOP) and a name that is anything but a regular file
 * (EPERM; EISDIR for a directory opened for writing); opening a pipe or a
 * device never blocks.  Only the last component of the name is checked.
 * Files that a user may place beside the system's own (a history file next
 * to a user's filter) are opened this way.
 *
 * Every call returns 0 (or a count) on success and -1 with the system error
 * code in errno on failure; interrupted system calls are retried.  EINVAL
 * marks malformed requests and no-wait conflicts within the process; EBADF
 * a closed handle or one the lock table does not know; ENOMEM an exhausted
 * handle supply.  Programming errors (contradictory flags, null arguments to
 * afopen, operations on handles that lack the flag they need, inconsistent
 * lock state) stop the process with a diagnostic.
 *
 * Debug bits (afsetdebug, copied into each new handle): 1 traces failing
 * system calls, 2 opens and closes, 4 mappings, on the debug output stream.
 */
#ifndef VORL_OS_AFILE_H
#define VORL_OS_AFILE_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "vorl/base.h"

/* Open flags (values are part of the interface). */
#define AF_READ 0x1
#define AF_WRITE 0x2
#define AF_CREATE 0x4
#define AF_APPEND 0x8
#define AF_EXCL_CREATE 0x10
#define AF_TRUNCATE 0x20
#define AF_PRIVATE 0x40        /* out of the lock table; fcntl locks directly */
#define AF_EXLOCK 0x80         /* take (holds) the exclusive whole-file lock */
#define AF_SHLOCK 0x100        /* take (holds) the shared whole-file lock */
#define AF_NOWAIT 0x200        /* lock requests fail instead of waiting */
#define AF_MKPATH 0x400        /* create missing parents when the open fails */
#define AF_ALL_READ 0x800      /* new files 0044, directories 0055 */
#define AF_ALL_WRITE 0x1000    /* new files 0022, directories 0033 */
#define AF_GROUP_READ 0x2000   /* new files 0040, directories 0050 */
#define AF_GROUP_WRITE 0x4000  /* new files 0020, directories 0030 */
#define AF_REOPEN 0x8000       /* may be reopened; needed for updates */
#define AF_NOTRUNC 0x10000     /* aftruncate is refused */
#define AF_MAPPABLE 0x20000    /* afmapread may map the file */
#define AF_NOFOLLOW 0x40000    /* the name must be a regular file, no symbolic link */
#define AF_UPDATE_NEW 0x1000000 /* open NAME.NEW, exclusively locked */
#define AF_LINEBUF 0x2000000   /* the buffered writer flushes at line ends */
#define AF_NOTABLE 0x4000000   /* as AF_PRIVATE; not with AF_REOPEN */

/* The longest name a handle holds is AF_NAME_MAX - 1 characters. */
#define AF_NAME_MAX 1024

typedef struct AFILE_s {
    int fd;                  /* the descriptor, -1 when closed */
    int stat_valid;          /* 1 when st is the current status of fd */
    int flags;               /* open flags; the lock bits record the lock held */
    off_t lstart, llen;      /* range recorded by the last aflock */
    struct AFILE_s *next;    /* next handle on the file, or on the free list */
    int intern_flags;        /* debug bits; lock kind held before an update */
    void *mapaddr;           /* read-only mapping, or null */
    unsigned long maplen;    /* its length, or 0 */
    int flen;                /* length of fname */
    char fname[AF_NAME_MAX]; /* the name, NUL-terminated */
    struct stat st;          /* the last file status */
} AFILE;

typedef struct AFDIR_s {
    DIR *dir;             /* the directory stream */
    struct dirent *dent;  /* the last entry read */
    char dirname[257];    /* up to 256 characters of the name, for traces */
} AFDIR;

/* The buffered writer: output goes to buf[0 .. end) and is written to af. */
typedef struct AFILEBUF_s {
    AFILE *af;        /* the handle written to */
    int write_errno;  /* 0, or the code of the first failed write (sticky) */
    char *buf;        /* start of the buffer */
    char *pos;        /* next free byte */
    char *end;        /* one past the buffer's end */
} AFILEBUF;

VORL_BEGIN_DECLS

/* ---- handles ---- */

/* Opens fname (len characters; 0 or less: up to the NUL) with the flags and
 * stores the handle in *afp (null on failure).  A requested lock is held on
 * return; a reopenable exclusive handle is brought to the current file. */
VORL_API int afopen(const char *fname, int len, int flags, AFILE **afp);

/* Closes *afp (releasing its lock) and nulls the pointer; a null handle is
 * accepted and gives 0. */
VORL_API int afclose(AFILE **afp);

/* Takes, converts or releases the whole-file lock: 0 unlocks, AF_EXLOCK or
 * AF_SHLOCK locks, each optionally with AF_NOWAIT.  start and len are only
 * recorded. */
VORL_API int aflock(AFILE *af, int lock_type, off_t start, off_t len);

/* Moves a reopenable handle to the file its name refers to now, keeping its
 * lock kind; *did_it (when given) tells whether a reopen happened. */
VORL_API int afreopen(AFILE *af, int *did_it);

/* *changed = 1 when the name now refers to another file than the handle;
 * *mtime (when given) receives the handle's modification time. */
VORL_API int afchanged(AFILE *af, int *changed, os_system_time *mtime);

/* Duplicates oldaf (without its lock or mapping) into *newaf: an existing
 * handle there is closed and reused, else a new one is stored.  When the
 * descriptor cannot be duplicated the handle stays in *newaf with fd -1
 * (outside the lock table; afclose frees it) and -1 is returned. */
VORL_API int afdup2(AFILE *oldaf, AFILE **newaf);

/* One read; 0 at end of file (and for size 0). */
VORL_API ssize_t afread(AFILE *af, void *buf, size_t size);

/* Writes all count bytes (continuing after partial writes); the count. */
VORL_API ssize_t afwrite(AFILE *af, const void *buf, size_t count);

/* Writes every entry of the vector; the total.  The vector is modified
 * (entries written are emptied). */
VORL_API ssize_t afwritev(AFILE *af, struct iovec *iov, int iovcnt);

VORL_API int afseek(AFILE *af, off_t offset, int whence, off_t *result);
VORL_API int aftruncate(AFILE *af, off_t length);
VORL_API int afsync(AFILE *af);

/* Refreshes the status; size and modification time when the places are
 * given. */
VORL_API int afquery(AFILE *af, off_t *size, os_system_time *mtime);

/* Maps the file read-only: newlen 0 means the file's size; without bit 1 of
 * flags the length is rounded up to leave at least 8192 bytes of room.  A
 * mapping long enough is reused.  The mapped length may exceed the file. */
VORL_API int afmapread(AFILE *af, unsigned long newlen, int flags, void **addr,
                       unsigned long *len);
VORL_API int afunmap(AFILE *af);

/* ---- update by rename ---- */

/* Locks oldaf exclusively, brings it to the current file and opens the
 * update copy (NAME.NEW, created exclusively) as *newaf. */
VORL_API int afupdateBegin(AFILE *oldaf, AFILE **newaf);

/* Flushes the update copy to disk and renames it over the name.  With an
 * old handle the new handle takes the lock kind held before the update and
 * the old one is closed (with keepoldflag the new one is closed instead).
 * Without one the target must not exist (EEXIST), and a file that appears
 * there meanwhile is never replaced.  A failed flush or rename cancels the
 * update (the copy deleted, *newaf nulled, the old lock kind restored);
 * ESTALE when the copy was removed by someone else.  Once renamed, the
 * directory is flushed too: when that fails the result is -1 although the
 * new content is in place and the handles are as after success. */
VORL_API int afupdateEnd(AFILE **oldaf, AFILE **newaf, int keepoldflag);

/* Deletes and closes the update copy (when given) and puts oldaf's lock back
 * to the kind held before the update (when given). */
VORL_API void afupdateCancel(AFILE *oldaf, AFILE **newaf);

/* Opens fname.NEW for a file that must not exist yet; EEXIST when fname
 * exists.  The caller writes and calls afupdateEnd(NULL, newaf, 0). */
VORL_API int afupdateCreate(const char *fname, int len, int flags, AFILE **newaf);

/* Deletes fname under its exclusive lock. */
VORL_API int afupdateDelete(const char *fname);

/* Deletes the handle's file by name and closes the handle. */
VORL_API int afcloseDelete(AFILE **afp);

/* ---- names, paths and directories ---- */

VORL_API int afdelete(const char *fname);
VORL_API int afexists(const char *fname);
VORL_API int afrmdir(const char *dirname);
VORL_API int afgetsize(const char *fname, off_t *size);
VORL_API int afmovedir(const char *oldname, const char *newname);

/* Creates dirname and its missing parents (0700 plus the directory bits of
 * the permission flags); an existing directory gives -1 with EEXIST, an
 * existing other file ENOTDIR. */
VORL_API int afmkpath(const char *dirname, int flags);

VORL_API int afopendir(const char *dirname, AFDIR **dirp);
/* The next entry other than "." and ".."; the name stays valid until the
 * next call.  -1 at the end. */
VORL_API int afreaddir(AFDIR *dir, const char **name, int *len);
VORL_API void afclosedir(AFDIR **dirp);

/* Every handle opened afterwards is private (no lock table). */
VORL_API void afnothread(void);

/* Sets the process-wide debug bits; returns the previous ones. */
VORL_API int afsetdebug(int bits);

/* ---- buffered output ---- */

/* Sets up b over caller memory of size bytes (not freed by affree). */
VORL_API void afset(AFILEBUF *b, AFILE *af, char *buf, size_t size);

/* Allocates a record with a buffer of size bytes for af (may be null). */
VORL_API int afnew(AFILE *af, size_t size, AFILEBUF **bp);

/* Frees a record made by afnew and nulls *bp; a record set up by afset is
 * left alone. */
VORL_API void affree(AFILEBUF **bp);

/* afopen and afnew together. */
VORL_API int afbopen(const char *fname, int len, int flags, size_t size, AFILEBUF **bp);

/* Flushes, closes the handle and frees the record; the flush's failure
 * takes precedence over the close's. */
VORL_API int afbclose(AFILEBUF **bp);

VORL_API int afflush(AFILEBUF *b);
VORL_API int afputc(AFILEBUF *b, int c);
VORL_API int afputs(AFILEBUF *b, const char *text);
VORL_API int afbufwrite(AFILEBUF *b, const void *bytes, size_t count);

/* A restricted printf: "%%", "%.*s", "%s", "%v" (a vstring pointer), "%c"
 * and "%d" "%u" "%x" "%X" "%o" without flags or widths.  -1 when the record
 * holds a write error at the end. */
VORL_API int afprintf(AFILEBUF *b, const char *format, ...);

/* Copies src to dst: a hard link when possible, else a copy of the content;
 * without replace an existing dst makes the copy fail. */
VORL_API int afcopyfile(const char *src, const char *dst, int replace);

VORL_END_DECLS

#endif
