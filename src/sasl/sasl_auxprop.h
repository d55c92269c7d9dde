// sasl_auxprop.h - the auxiliary-property plug-ins built into the library:
// "passwd" (the system account's user and group ids, full name, home
// directory, login shell and mailbox file) and "localmail" (the user's
// local mail address), with the routines the password sources call after
// their own checks.
//
// Property numbers: 1 user id, 2 group id (32-bit numbers in the entry's
// databuf, length 4), 3 full name, 4 home directory, 5 login shell, 6 local
// mail address, 7 mailbox file (texts with their NUL, lengths counting it).
// Texts of at most 4 bytes live in the entry's databuf, longer ones in the
// connection's memory.  Bit 1 of the flags overrides: entries that already
// hold a value are filled again.
#ifndef VORL_SASL_AUXPROP_H
#define VORL_SASL_AUXPROP_H

#include <pwd.h>

#include "vorl/sasl/saslplug.h"

constexpr uint32_t SASL_AUX_UID = 1;
constexpr uint32_t SASL_AUX_GID = 2;
constexpr uint32_t SASL_AUX_FULLNAME = 3;
constexpr uint32_t SASL_AUX_HOME = 4;
constexpr uint32_t SASL_AUX_SHELL = 5;
constexpr uint32_t SASL_AUX_MAILADDR = 6;
constexpr uint32_t SASL_AUX_MAILBOX = 7;
constexpr unsigned SASL_AUX_OVERRIDE = 1;

// The init routines registered as "passwd" and "localmail": SASL_BADVERS
// for a maximum version of 0 or less, else the plug-in record, version 1.
int passwd_auxprop_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                        sasl_auxprop_plug_t **plug);
int localmail_auxprop_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                           sasl_auxprop_plug_t **plug);

// Fills the requested properties 1 to 5 and 7 of user (ulen 0: up to its
// NUL; at most 255 bytes are used) from pw, or without pw from the system
// password file (read again with the name in lower case when the name as
// given is not found).  Nothing happens when no such property is wanted or
// no account is found.
void passwd_auxprop_lookup(sasl_server_params_t *sparams, unsigned flags, const char *user, unsigned ulen,
                           const struct passwd *pw);

// Fills the requested property 6 with user's address at domain (dlen 0: up
// to its NUL); without a domain, the ruleset's MAIL_DOMAIN, else the
// official local host name.  The property stays unset when the user name
// is empty or holds a byte the address could not carry, when the address
// does not fit its 512 bytes, or when no domain can be had.
void sasl_auxprop_localmail(sasl_server_params_t *sparams, unsigned flags, const char *user, unsigned ulen,
                            const char *domain, unsigned dlen);

// Writes local@domain into out (at most size - 1 characters and a NUL):
// control and 8-bit bytes of the local part dropped, the local part quoted
// when it is not a dot-atom (backslashes before double quotes and
// backslashes), the domain's ASCII letters in lower case.  Lengths of 0 or
// less count up to the NUL.  The written length goes to *outlen (when not
// null).  0 when the whole address fit, else the characters it needs
// (without the NUL); a cut address never ends in half an escape.
int create_mailaddr(char *out, int size, int *outlen, const char *local, int llen, const char *domain, int dlen);

// True when create_mailaddr keeps every byte of the local part.
bool mailaddr_keeps_all(const char *local, int llen);

// Makes text (n bytes and a NUL after them) the value of entry, in its
// databuf when it fits, else in the connection's memory; an entry that
// already holds exactly that text keeps it.  False when no memory was had
// (the entry is then left as it was).
bool auxprop_set_text(const sasl_utils_t *utils, sasl_auxprop_t *entry, const char *text, unsigned n);

#endif
