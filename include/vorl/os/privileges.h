/*
 * privileges.h - privileges, the product account and file attributes.
 *
 * The library's files belong to the product account, named by the tailor
 * option VORL_USER ("vorl" when not defined).  A process records one
 * privileged identity (os_environment.process_privileges, with
 * os_environment.privileges_initialized set) once, runs with it disabled
 * and switches the effective user id to it only around the operations that
 * need it.  The switch is process-wide: enabling privileges in one thread
 * enables them for all.  Switching failures are returned, never fatal.
 *
 * The identities (the product account's user and group id, the user id of
 * the account named by VORL_USER_USERNAME, the world group VORL_WORLD_GROUP
 * and whether the caller has world privilege) are cached process-wide under
 * os_uid_mutex; a cached id of 0 counts as not known.  World privilege: the
 * caller (by real user id) is root, the product account, or a listed member
 * of the world group.
 *
 * The file attribute routines take names as counted strings (cut at 252
 * characters, never translated).
 */
#ifndef VORL_OS_PRIVILEGES_H
#define VORL_OS_PRIVILEGES_H

#include <sys/types.h>

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* ---- switching ---- */

/* A routine that replaces the built-in enabling or disabling; its result is
 * the disabling's status (the enabling's is ignored). */
typedef int32_t (*os_privilege_routine)(void);

/* The installed routines; null, or the value -1, means built-in. */
VORL_API extern os_privilege_routine os_user_enable_address;
VORL_API extern os_privilege_routine os_user_disable_address;

/* Once per process: becomes the product account (os_become_vorl, not
 * permanent), records the effective user id as the privileged identity and
 * marks privileges initialised; with reset, then disables privileges.
 * exquota is not used. */
VORL_API void os_init_privileges(boolean reset, boolean exquota);

/* Once per process: becomes the product account, installs
 * os_original_privileges as the disable routine, records the effective user
 * id, switches the effective user id to root and marks privileges
 * initialised. */
VORL_API void os_run_as_root(void);

/* Stores quota_only in os_environment.quota_only.  True without a change
 * before initialisation; with an installed enable routine, calls it and
 * gives true; otherwise sets the effective user id to the privileged
 * identity and gives whether that took effect. */
VORL_API boolean os_enable_privileges(boolean quota_only);

/* 0 before initialisation; with an installed disable routine, its result;
 * otherwise the effective user id becomes the real user id (the privileged
 * identity when the real user id is root): 0 or the failure of
 * os_seteuid. */
VORL_API int32_t os_disable_privileges(void);

/* Once initialised, sets the effective user id to the real user id.  0, or
 * the failure of os_seteuid. */
VORL_API int32_t os_original_privileges(void);

/* Installs the enable and disable routines (null: built-in). */
VORL_API void os_set_user_privileges(os_privilege_routine enable, os_privilege_routine disable);

/* Sets the effective user id, up to 5 attempts.  A refusal for lack of
 * permission is not retried; any other failure writes a "RETRY" line with
 * os_write_message (msg and user, which may be null, name the caller) and
 * waits a second.  0, or the system error number of the last failure. */
VORL_API int32_t os_seteuid(uid_t uid, const char *msg, const char *user);

/* Switches to the product account (false when it is unknown): to root
 * first, then the group and user ids (permanent: real and effective, else
 * effective only).  True when the switch took effect (for the non-permanent
 * form, when the effective user id is the product account's). */
VORL_API boolean os_become_vorl(boolean permanent);

/* The product account's name (VORL_USER, or "vorl" when the option is not
 * defined or empty), cut to len - 1 characters and NUL-terminated; the
 * length written.  Nothing is written when len is below 1. */
VORL_API int32_t os_get_vorl_username(char *buf, int32_t len);

/* ---- identities ---- */

/* Fills each output that is not null: the product account's user id, the
 * VORL_USER_USERNAME account's user id, the product account's group id, the
 * world group's id, world privilege, the caller's login name and home
 * directory (at most 251 characters each).  False when a requested item is
 * unknown. */
VORL_API boolean os_get_ids(uid_t *uid, uid_t *uuid, gid_t *gid, gid_t *world_gid, boolean *hasworld,
                            vstring *myname, vstring *myhome);

/* The real or the effective user id is the product account's. */
VORL_API boolean os_test_if_vorl(void);
/* The real or the effective user id is 0. */
VORL_API boolean os_test_if_root(void);
/* The caller has world privilege. */
VORL_API boolean os_has_world_priv(void);

/* Remembers the effective group id in *org_egid, translates new_group with
 * the tailor file and sets the group id (permanent: real and effective,
 * else effective) to that group's.  True when it took effect; false for an
 * unknown group. */
VORL_API boolean os_change_group_name(boolean permanent, gid_t *org_egid, const vstring *new_group);
/* Sets the effective group id back. */
VORL_API void os_restore_group_name(gid_t org_egid);

/* ---- file attributes ---- */

/* Changes the permission bits: 0, or the system error number. */
VORL_API int32_t os_set_file_protection(const vstring *name, int32_t mode);

/* Makes the named account the file's owner, group unchanged; nothing
 * changes when the account is unknown. */
VORL_API void os_set_file_owner(const vstring *name, const vstring *owner);

/* 0 when the user may read and write the file by its owner or group bits
 * (owner read and write with the user as owner, or group read and write
 * with the user's primary group as the file's group), -1 otherwise (and for
 * an unknown user or a file that cannot be examined). */
VORL_API int32_t os_check_access(const vstring *name, const vstring *user);

/* The open descriptor's access mode: 0 read-only, 1 write-only,
 * 2 read-write, -1 otherwise (also for a descriptor that is not open). */
VORL_API int32_t os_get_file_access(int32_t descriptor);

/* The time of the last status change, in seconds. */
VORL_API boolean os_get_file_date(const vstring *name, os_system_time *time);

/* The whole mode word (type and permission bits). */
VORL_API boolean os_get_file_protection(const vstring *name, int32_t *mode);

/* The size in 512-byte blocks rounded up (0 for an empty file; a size
 * beyond the 32-bit range reads as the largest 32-bit value) and the time
 * of the last status change. */
VORL_API boolean os_get_file_size(const vstring *name, int32_t *size, os_system_time *time);

/* The owner and group (of a symbolic link itself when bit value 1 of islink
 * is set): 0, or the system error number. */
VORL_API int32_t os_get_file_owner(const vstring *name, uid_t *uid, gid_t *gid, int32_t islink);

/* -1 when the name is a symbolic link, 0 when not, the system error number
 * when it cannot be examined. */
VORL_API int32_t os_get_file_islink(const vstring *name);

VORL_END_DECLS

#endif
