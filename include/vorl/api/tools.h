/*
 * tools.h - small services for separate programs and the store's
 * management requests: distinguished names, administrator logins, file
 * access checks, the site-extension hook and address lists.  Results are
 * plain integers and pointers, not status codes.
 *
 * makeDN (list): the LDAP distinguished name of a list value of the
 *   expression language, its elements taken in pairs of attribute name
 *   and value: "name=value" pairs joined by ", ", or by "+" where the
 *   name element's attribute character is "+", each value written by
 *   escapeDN.  The result is a string value of one text node whose
 *   attribute character is the first element's.  It belongs to the
 *   calling thread and stays valid until that thread's next makeDN or
 *   freemadeDN; null for anything but a list of an even, nonzero number
 *   of elements, and for a name longer than 8192 characters.
 * freemadeDN (): frees the calling thread's last DN; returns null.
 * escapeDN (target, value): writes value, NUL-terminated, into target:
 *   as it is, or, when it holds a double quote, backslash, comma,
 *   semicolon, plus, "<", ">", carriage return or line feed, begins with
 *   "#" or a blank or ends with a blank, enclosed in double quotes with a
 *   backslash before each backslash and double quote.  target must hold
 *   2 x strlen (value) + 3 bytes.  Returns the characters written.
 * admin_validate (sock, local, local_length, remote, remote_length,
 *   user, user_length, password, password_length, account, any_prived,
 *   message): 0 when user is "root" (exactly) or the product account
 *   (account, NUL-terminated) and the password sources of the SASL
 *   service "login" accept the password; 2 at once for any other user;
 *   3 when no SASL connection could be opened for the socket; 1 when the
 *   password is refused, after a pause, with the connection's error text
 *   in *message (when message is not null; the calling thread's copy,
 *   valid until its next call), else *message null.  any_prived is not
 *   read.
 * admin_check_access (cmd, user, user_length, file, file_length,
 *   write_access, mutex): whether the running identity may write
 *   (write_access nonzero) or read the file: 0 yes; 2 for reading a file
 *   that does not exist; 1 otherwise.  Writing a file that does not exist
 *   is allowed when its directory (the name up to the last "/") may be
 *   written; a name without a directory is refused.  Each refusal is
 *   reported through cmd's err_proc, when there is one, as one message in
 *   pieces ("Unable to read the file \"name\"; the file does not exist",
 *   "Write access to the file \"name\" is not permitted; " and the
 *   system's error text, and the same of "Read access to the file" and
 *   "Write access to the directory").  The answer is advice: nothing is
 *   opened, and the file may change before the caller uses it.  user,
 *   user_length and mutex are not read.
 * admin_check_access2 (ctx, err_proc, ...): the same with the message
 *   routine and its context given apart.
 * vorl_extend (): -1, no site extension is present.
 * addr_parse (text, addresses): splits text, changed in place, into
 *   addresses at commas, line feeds and carriage returns outside double
 *   quotes (a backslash escapes the next character); blanks, tabs and
 *   line ends before an address and blanks and tabs before its separator
 *   are dropped, and a line whose first character other than blanks and
 *   tabs is "#" or "!" is a comment.  *addresses receives an array
 *   (zeroed beyond the last address; the caller frees it with free) of
 *   pointers into text; the result is the number of addresses.  -1, and
 *   *addresses null, when no array can be had.
 */
#ifndef VORL_API_TOOLS_H
#define VORL_API_TOOLS_H

#include <sys/socket.h>

#include "vorl/base.h"
#include "vorl/sieve/expr.h"

struct command_info;

VORL_BEGIN_DECLS

typedef void (*admin_message_routine)(int severity, void *ctx, const char *text1, int length1, const char *text2,
                                      int length2, const char *text3, int length3, const char *text4, int length4);

VORL_API sy_value *makeDN(const sy_value *list);
VORL_API sy_value *freemadeDN(void);
VORL_API int escapeDN(char *target, const char *value);

VORL_API int admin_validate(int sock, struct sockaddr *local, socklen_t local_length, struct sockaddr *remote,
                            socklen_t remote_length, const char *user, int user_length, const char *password,
                            int password_length, const char *account, int any_prived, const char **message);
VORL_API int admin_check_access(const struct command_info *cmd, const char *user, int user_length, const char *file,
                                int file_length, int write_access, void *mutex);
VORL_API int admin_check_access2(void *ctx, admin_message_routine err_proc, const char *user, int user_length,
                                 const char *file, int file_length, int write_access, void *mutex);

VORL_API int vorl_extend(void);
VORL_API int addr_parse(char *text, char ***addresses);

VORL_END_DECLS

#endif
