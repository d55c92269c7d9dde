/*
 * share.h - memory that outlives a call or a process: compiled images,
 * System V shared-memory segments, the shared information record, mapped
 * message files and routines found in shared libraries.
 *
 * Compiled images (configuration, character sets, commands) are attached by
 * mapping their whole file read-only and shared; they stay mapped for the
 * life of the process and their users check and relocate the content.
 *
 * A shared-memory segment is named by a key file whose name is a logical
 * name (translated with os_get_tailor); the segment key is ftok of the key
 * file with project number 7.  Segments get permission 0644, key files
 * 0600.  Only root or the product account may create a segment; creating
 * replaces any segment of the same key.  Segments persist across processes
 * until os_delete_share_memory removes them with their key file.
 *
 * The shared information record (os_share_info, 16 bytes) lives in its own
 * segment whose key file is named by VORL_SHARE_INFO_KEY.  Its db_sem word
 * is a spin lock taken by os_wait_sem.
 *
 * Message files are mapped for reading only (never executable), optionally
 * under the identity-checked exclusive lock; text can be appended at the
 * file's end without changing the mapping.
 *
 * Library and symbol names are logical names; libraries are loaded with
 * immediate binding and never unloaded.
 *
 * No routine here keeps state or takes a mutex.  Failures are returned;
 * with os_environment.debug set some are traced with os_write_message.
 */
#ifndef VORL_OS_SHARE_H
#define VORL_OS_SHARE_H

#include <stddef.h>
#include <stdint.h>

#include "vorl/util/types.h"

/* A 32-bit word used as a spin lock: 0 free, 1 taken. */
typedef int32_t os_semaphore_type;

/* The shared information record, exactly 16 bytes in shared memory. */
typedef struct os_share_info {
    int32_t cache_close_time;
    int32_t post_count;
    int32_t return_count;
    os_semaphore_type db_sem;
} os_share_info;

/* The handle of a mapped message file (in process memory only). */
typedef struct os_mmap_handle_t {
    int32_t fd;                          /* the open descriptor */
    void *base;                          /* mapping address */
    size_t size;                         /* mapped length */
    char filename[VSTRING_CAPACITY + 1]; /* the name, NUL-terminated */
    int32_t lkbyte;                      /* not used by these routines */
} os_mmap_handle_t;

#ifdef __cplusplus
static_assert(sizeof(os_share_info) == 16, "os_share_info layout");
#endif

VORL_BEGIN_DECLS

/* ---- compiled images ---- */

/* Maps the whole file (name used as given, cut at 252 characters)
 * read-only and shared at an address the system chooses; the descriptor is
 * closed again.  True with *address set when mapped; false (nothing left
 * open) when the file cannot be examined, opened or mapped - an empty file
 * cannot be mapped.  keyname is not used and may be null. */
VORL_API boolean os_attach_share_map_memory(const vstring *filename, const vstring *keyname, void **address);

/* Nothing to do on this platform: true. */
VORL_API boolean os_create_share_map_memory(const vstring *filename, const vstring *keyname);
VORL_API boolean os_delete_share_map_memory(const vstring *keyname);

/* ---- shared-memory segments ---- */

/* Creates the segment of size bytes for the key file named by the logical
 * name keyname (created empty, 0600, when missing; with privileges
 * enabled), replacing any segment of that key, and attaches it read-write.
 * True with *address set.  A caller that is neither root nor the product
 * account gets false with *err 0; other failures leave the system's error
 * number in *err. */
VORL_API boolean os_create_share_memory(const vstring *keyname, size_t size, void **address, int32_t *err);

/* Attaches the existing segment of the key file read-write: true with
 * *address set, else false with the system's error number in *err. */
VORL_API boolean os_attach_share_memory(const vstring *keyname, void **address, int32_t *err);

/* Removes the segment of the key file and deletes the key file: true when
 * the segment existed and was removed. */
VORL_API boolean os_delete_share_memory(const vstring *keyname);

/* ---- the shared information record ---- */

/* Stores the record (root or the product account only).  The segment is
 * created when missing and then receives all four fields; an existing one
 * receives cache_close_time, post_count and return_count and keeps its
 * db_sem.  True on success. */
VORL_API boolean os_put_share_info(const os_share_info *info);

/* Copies the four fields of the shared record; true on success. */
VORL_API boolean os_get_share_info(os_share_info *info);

/* Zeroes the record. */
VORL_API void os_init_share_info(os_share_info *info);

/* Takes the spin lock by atomic exchange: up to 30 attempts, sleeping
 * 5 + 5 x (process id modulo 5) hundredths of a second after each failed
 * one.  True when taken; false after the 30th failure (traced when
 * debugging).  The holder frees the lock by storing 0. */
VORL_API boolean os_wait_sem(os_semaphore_type *sem);

/* ---- mapped message files ---- */

/* Opens the file (read-write with lock, else read-only; name used as given,
 * cut at 252 characters), takes the identity-checked exclusive lock without
 * waiting when lock is set, and maps it from offset 0, read-only and
 * shared: the whole file, or wanted bytes when wanted is nonzero and
 * smaller.  Returns 1 with *handle, *start and *length set and *err 0;
 * 0 when the file does not exist (*err ENOENT); -1 on any other failure
 * (*err the system's error number; a refused lock gives EAGAIN, a replaced
 * file EAGAIN as well), and an empty file cannot be mapped (EINVAL).
 * Nothing is left open or allocated after a failure.  spare carries
 * nothing.  err may be null. */
VORL_API int32_t os_map_file(os_mmap_handle_t **handle, size_t wanted, const vstring *filename, void *spare,
                             void **start, size_t *length, boolean lock, int32_t *err);

/* Unmaps, deletes the file by name when delete_file is set, closes the
 * descriptor (releasing the lock) and frees the handle (*handle becomes
 * null).  False when the unmapping fails (the handle stays valid) or for a
 * null handle.  lock carries nothing.  err may be null. */
VORL_API boolean os_unmap_file(os_mmap_handle_t **handle, boolean delete_file, boolean lock, int32_t *err);

/* Appends the text at the end of the mapped file (mapped with the lock, so
 * open for writing); the mapping and its length stay as they were.  True
 * only when the whole text was written. */
VORL_API boolean os_map_extend(os_mmap_handle_t **handle, const hugevstring *text);

/* Maps size bytes of the descriptor from offset 0, read-only and shared:
 * 0 with *address set, or -1 with *err the system's error number. */
VORL_API int32_t os_map_fd(int32_t fd, size_t size, void **address, int32_t *err);

/* Unmaps: 0, or -1 with *err the system's error number. */
VORL_API int32_t os_unmap(void *address, size_t size, int32_t *err);

/* ---- routines in shared libraries ---- */

/* Status values of os_find_image_symbol_v. */
#define OS_IMAGE_SYMBOL_FOUND 1
#define OS_IMAGE_SYMBOL_NO_LIBRARY 2
#define OS_IMAGE_SYMBOL_MISSING 4

/* Translates the library and symbol names (logical names, cut at 251
 * characters), loads the library with immediate binding and looks the
 * symbol up.  True with *address set and *status 1; otherwise *address is
 * null and *status 2 (library not loaded) or 4 (symbol missing). */
VORL_API boolean os_find_image_symbol_v(const vstring *library, const vstring *symbol, void **address,
                                        int32_t *status);

/* The address as an integer wide enough to hold it. */
VORL_API intptr_t os_send_anyway_to_integer(const void *routine);
VORL_API intptr_t os_get_input_to_integer(const void *routine);
VORL_API intptr_t sy_get_value_to_integer(const void *routine);

VORL_END_DECLS

#endif
