/*
 * system.h - commands, the channel of a program or a message file, local
 * accounts and logged-in users, free disk space and three small helpers.
 *
 * Names and texts are counted strings; every text handed to the system is
 * cut to 252 characters and NUL-terminated first.  Channel names are
 * ch_chancode fields: 32 characters, lower case, blank-padded.  Failures
 * are returned as described below; nothing writes a message except the
 * debug lines of os_exec_command and os_filename_to_channel (written while
 * os_environment.debug is set).
 *
 * The environment itself (os_get_env, os_set_env, os_del_env) is in
 * environ.h.
 */
#ifndef VORL_OS_SYSTEM_H
#define VORL_OS_SYSTEM_H

#include <sys/types.h>

#include "vorl/util/types.h"

/* The local mailbox delivery settings of the configuration master record.
 * The account look-up reads user_case (1: account names keep their case;
 * else lower-cased) and the first character of subaddress_char (the
 * separator of mailbox and subaddress; NUL or a blank: none). */
typedef struct os_mailer_configuration {
    int32_t quota_checks;        /* LOCAL_QUOTA_CHECKS */
    int32_t user_case;           /* USER_CASE */
    int32_t format_restrictions; /* LOCAL_FORMAT_RESTRICTIONS */
    char subaddress_char[4];     /* SUBADDRESS_CHAR, then three blanks */
    boolean use_mail_delivery;   /* USE_MAIL_DELIVERY */
    boolean use_mta_sieve;       /* not used by the library */
    vstring mail_delivery_filename; /* MAIL_DELIVERY_FILENAME */
    vstring mta_sieve_filename;     /* not used by the library */
} os_mailer_configuration;

VORL_BEGIN_DECLS

/* ---- commands ---- */

/* Runs the command through the shell (system).  0 when the shell could be
 * started, whatever the command's own status; -1 with *err the system
 * error code otherwise.  The text is read by a shell: it must never hold
 * data from outside (addresses, headers, file names from a message).
 * err may be null. */
VORL_API int32_t os_system_command(const vstring *command, int32_t *err);
VORL_API int32_t os_system_command_str(int32_t *err, const char *command);

/* Runs a program without a shell.  The command line is compressed in place
 * (white space trimmed, inner runs made one blank) and cut to 252; it is
 * split at blanks, a blank followed by a double quote starting an argument
 * that runs to the next double quote.  The first word is the program, run
 * by its path ("copy" and "cp" in any case mean "/bin/cp").  0 when it
 * ended with status 0; -1 otherwise, *err holding its exit status (a
 * program that cannot be run ends with the system error number, 2 when
 * there is none), 128 plus the signal number when a signal ended it, or
 * the system error code when no child could be made or waited for.  Only
 * the started child is waited for.  err may be null. */
VORL_API int32_t os_exec_command(vstring *command, int32_t *err);

/* ---- channels ---- */

/* The running program's channel: name becomes 32 blanks, then receives the
 * first 32 characters of the environment variable VORL_CHANNEL,
 * lower-cased.  False (name blank) when the variable is not set, is empty,
 * or could name a directory outside the queue (holds "/", or is "." or
 * ".."). */
VORL_API boolean os_my_channel(ch_chancode name);

/* The channel whose queue directory holds a message file: nameext receives
 * the part after the last "/"; channel the first directory below the queue
 * directory (VORL_QUEUE) and subdir the number of the directory below the
 * channel's, -1 when the file lies directly in the channel's directory (or
 * the name has no directory).  nameext and subdir may be null. */
VORL_API void os_filename_to_channel(const vstring *filename, vstring *nameext, ch_chancode channel,
                                     int32_t *subdir);

/* ---- accounts and users ---- */

/* Whether a user (empty: the caller) is a listed member of the group: 1 a
 * member, 0 not, -1 no such group, 2 no group given (or no user given by a
 * channel program, os_environment.jacket_access), -2 the caller's name is
 * unknown.  Names compare without regard to case. */
VORL_API int32_t os_user_info(const vstring *group, const vstring *user);

/* The caller's home directory; false (home emptied) when unknown. */
VORL_API boolean os_get_home_dir(vstring *home);

/* Whether a mailbox name belongs to a local account.  Double quotes around
 * the name and a leading "~" are dropped; the account is the name up to
 * the subaddress separator, lower-cased unless config->user_case is 1.
 * 2 the account exists (home, at most 252 characters, and *uid filled);
 * 8 the name begins with the separator (home emptied); 0 otherwise (home
 * emptied).  reserved1 and reserved2 are not used; home and uid may be
 * null, config too (then case is folded and there is no separator). */
VORL_API int32_t os_user_exists(const vstring *name, const os_mailer_configuration *config, vstring *home,
                                void *reserved1, uid_t *uid, void *reserved2);

/* 1 when the user has a login record whose user field (not empty) begins
 * the name; -1 otherwise. */
VORL_API int32_t os_user_on_system(const vstring *user);

/* Writes the message to every terminal of the user's login records
 * ("/dev/" and the line; "/dev/console" for ":0").  Control characters
 * other than CR, LF and TAB are left out, so a message cannot drive the
 * terminal.  1 when it was written to at least one terminal, -1
 * otherwise. */
VORL_API int32_t os_user_sendterminal(const vstring *user, const bigvstring *message);

/* The account name of the caller's real user id, "nobody" when unknown. */
VORL_API void os_my_username(vstring *name);

/* The node name: always empty on this platform. */
VORL_API void os_my_node(vstring *node);

/* ---- environment ---- */

/* As os_set_env with the text of one node (the chain is not followed). */
VORL_API int32_t os_set_env_list(const vstring *name, const bigvstringl *node);

/* ---- disk space ---- */

/* The space available to unprivileged users on the file system holding
 * path, in 512-byte units (available fragments x fragment size / 512),
 * at most 2,147,483,647; -1 when it cannot be examined. */
VORL_API int32_t os_disk_space_available(const vstring *path);

/* ---- small helpers ---- */

/* Adds one to a decimal digit text in place: "00000009" becomes
 * "00000010"; all nines become all zeros.  A character above "8" counts as
 * a nine. */
VORL_API void os_increment(char *text, int32_t length);

/* Lower-cases length characters in place; returns length. */
VORL_API int32_t os_to_lower_case(char *text, int32_t length);

/* value shifted right by count modulo 32, zeros shifted in. */
VORL_API uint32_t rshift(uint32_t value, int32_t count);

VORL_END_DECLS

#endif
