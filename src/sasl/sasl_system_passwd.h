// sasl_system_passwd.h - the passwd dialogue's reader, for the tests and
// the fuzz target only (the library reaches it through unix_pw_kludge).
//
// passwd_dialogue_read (descriptor, table, message room, its size) waits on
// the descriptor as the dialogue waits for a prompt of one table (1 the
// old-password prompts, 2 the new-password prompts after the old password,
// 3 the first new-password prompts, 4 the repeat prompts, 5 the success
// reports): 1 when one came, -1 when a read waited past the limit, 0
// otherwise; with 0 it collects the program's message up to the next
// new-password prompt, as it becomes the error detail of a refused change,
// into the room (cut to fit, NUL-terminated).  Any other table: -2.
#ifndef VORL_SASL_SASL_SYSTEM_PASSWD_H
#define VORL_SASL_SASL_SYSTEM_PASSWD_H

#include <cstddef>

int passwd_dialogue_read(int fd, int table, char *message, size_t room);

#endif
