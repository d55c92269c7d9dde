/*
 * ph.h - the ph protocol client and its password challenge cipher.
 *
 * The client speaks the line protocol of CCSO nameservers (qi servers)
 * over TCP.  Every command is one line ending with a line feed; every
 * response line is an optional "-" (more lines follow), a three-digit
 * code, ":" and text, ending with a line feed (a carriage return also
 * ends a line).  Codes 100-199 are informational, 200-299 success,
 * 300-399 a request for more input (301: the login challenge), 400 and
 * above failures (501 no match, 502 too many matches).  A query response
 * carries one line per field of each matching entry:
 *   "-200:1:     name: Jane Doe"
 * that is ":", the entry number, ":", the field name right-aligned in
 * blanks, ":" and the value.
 *
 * A PH_context is one connection.  It holds, besides the socket and the
 * receive buffer, the field names in use, the field parser chosen at
 * ph_open (normal: entries anchored on the name field; OSU: on the e-mail
 * field) and the cipher state of its last login, so that connections of
 * different settings may be used side by side.  A context belongs to one
 * thread.
 *
 * Every operation leaves its outcome in ph_status: vms_status is a status
 * value of vorl/ccso/ph_status.h, vms_status2 a secondary value (a system
 * error number, the previous status, or 1).  A socket that fails, or a
 * stream that ends before a response's final line, gives SERVERDOWN with
 * the system error number (0 for the end of the stream) in vms_status2; a
 * wait that runs out gives TIMEOUT.  Every failure is an even value, so
 * the low-bit test never takes one for success.  Response texts of
 * failures stay in ph_response_first and ph_response_last.
 *
 * Refusals: a query pattern or return list holding a carriage return or
 * line feed, and a command given to ph_send_cmd that holds a NUL, a
 * carriage return or a line feed anywhere but at its end, are refused
 * before anything is sent (vms_status NONAME).  ph_change refuses values
 * holding '"', CR or LF; ph_login refuses an alias or password holding CR
 * or LF.  Commands longer than their limits (255 characters for login,
 * answer and change, 1023 for queries, including the line feed) are
 * refused the same way rather than cut.  A caller holding a counted name
 * checks it with ph_name_is_safe (which also refuses NUL) before making a
 * C string of it.
 *
 * The cipher (PH_cipher): a single rotor (t1, its inverse t2) and a
 * reflector (t3) keyed by the first 13 characters of crypt(3) of the
 * password with itself as salt, and two counters that step with every
 * byte.  The challenge answer and a new password are passed through it
 * and written in printable characters ("#" to "b"): first 35 plus the
 * byte count modulo 64, then four characters of six bits each (plus 35)
 * per group of three bytes; a short last group is filled with zero bytes.
 * An answer of n bytes therefore needs PH_ENCODED_SIZE(n) bytes.
 * Challenges of more than PH_MAX_CHALLENGE bytes are refused.  A password
 * that crypt(3) refuses (a null result, a failure token starting with "*",
 * or fewer than 13 characters: empty and one-character passwords, or a
 * first two characters outside the salt alphabet) gives LOGINFAIL and no
 * answer is sent.  The key and tables are wiped when the state is no
 * longer needed (ph_cipher_wipe, ph_close).
 *
 * crypt_start, encrypt and decrypt are the classic one-state interface
 * over a state of the calling thread; the library itself uses the
 * ph_cipher_ calls on the context's own state.  encrypt also names a
 * compatibility routine of libcrypt; ours is bound through the library's
 * symbol version, and nothing inside the library calls it by that name.
 */
#ifndef VORL_CCSO_PH_H
#define VORL_CCSO_PH_H

#include "vorl/base.h"
#include "vorl/ccso/ph_status.h"

#define PH_DEFAULT_PORT 105
#define PH_BUFFER_SIZE 1024       /* receive buffer; 1023 bytes are read at a time */
#define PH_FIELD_NAME_MAX 255     /* a field or host name */
#define PH_LINE_TEXT_MAX 132      /* the text kept of one response line */
#define PH_RESPONSE_TEXT_MAX 1023 /* a captured response text */
#define PH_SHORT_COMMAND_MAX 255  /* login, answer and change commands */
#define PH_QUERY_COMMAND_MAX 1023 /* query commands */
#define PH_MAX_CHALLENGE 4096     /* longest challenge or password encoded */

/* Bytes needed for the encoded form of n bytes with its NUL:
 * the count character, 4 per started group of three, the NUL. */
#define PH_ENCODED_SIZE(n) (4 * (((size_t)(n) + 2) / 3) + 2)

/* The cipher state of one login. */
typedef struct PH_cipher {
    unsigned char t1[256]; /* the rotor */
    unsigned char t2[256]; /* its inverse */
    unsigned char t3[256]; /* the reflector: t3[a] = b and t3[b] = a */
    int32_t n1;            /* 0..255, steps once per byte */
    int32_t n2;            /* 0..255, steps when n1 wraps */
    boolean started;       /* tables built by ph_cipher_start */
} PH_cipher;

/* The outcome of the last exchange. */
typedef struct PH_error_info {
    int32_t vms_status;
    int32_t vms_status2;
    int32_t ph_code_first; /* signed: negative for a continuation line */
    int32_t ph_code_last;
    char ph_response_first[PH_RESPONSE_TEXT_MAX + 1];
    char ph_response_last[PH_RESPONSE_TEXT_MAX + 1];
} PH_error_info;

/* Which field parser ph_query uses. */
typedef enum PH_field_parser { ph_normal_parser = 0, ph_osu_parser = 1 } PH_field_parser;

/* One connection; allocated zeroed by ph_open, freed by ph_close. */
typedef struct PH_context {
    int32_t ph_sd; /* the socket */
    struct {
        int32_t tv_sec;
        int32_t tv_usec; /* always 0 */
    } ph_timeout;        /* the wait for each piece of a response */
    int32_t ph_buflen;    /* bytes in ph_buffer */
    int32_t ph_maxbuflen; /* 1023 */
    char ph_buffer[PH_BUFFER_SIZE];
    int32_t ph_bufpos; /* bytes of ph_buffer already taken */
    char ph_host[PH_FIELD_NAME_MAX + 1];
    char ph_maildomain[PH_FIELD_NAME_MAX + 1];
    int32_t ph_maildomainlen;
    char ph_mailfield[PH_FIELD_NAME_MAX + 1];
    int32_t ph_mailfieldlen;
    char ph_alias[PH_FIELD_NAME_MAX + 1];
    int32_t ph_aliaslen;
    char ph_name[PH_FIELD_NAME_MAX + 1];
    int32_t ph_namelen;
    char ph_dept[PH_FIELD_NAME_MAX + 1];
    int32_t ph_deptlen;
    char ph_email[PH_FIELD_NAME_MAX + 1];
    int32_t ph_emaillen;
    char ph_pubemail[PH_FIELD_NAME_MAX + 1];
    int32_t ph_pubemaillen;
    PH_error_info ph_status;
    int32_t ph_chan;          /* always 0 */
    PH_field_parser ph_parser; /* chosen by ph_open */
    PH_cipher ph_cipher;      /* the state of the last login */
} PH_context;

/* One response line; a doubly linked list.  After ph_query, one record
 * per directory entry: data is the anchor field's value (the name, or
 * with the OSU parser the e-mail address), and the slots below hold the
 * entry's other field values (separately allocated, NUL-terminated, null
 * when the entry has none). */
typedef struct PH_line_data {
    struct PH_line_data *prev;
    struct PH_line_data *next;
    char line[PH_LINE_TEXT_MAX + 1]; /* text after the code, from its ":" */
    int32_t pos;                     /* length of line */
    int32_t code;                    /* the absolute response code */
    boolean first;                   /* first line of a directory entry */
    int32_t index;                   /* the entry number, from 1 */
    char *data;
    int32_t datalen;
    char *alias;
    int32_t aliaslen;
    char *name;
    int32_t namelen;
    char *dept;
    int32_t deptlen;
    char *email;
    int32_t emaillen;
    char *pubemail;
    int32_t pubemaillen;
} PH_line_data;

VORL_BEGIN_DECLS

/* Connects to host (a dotted address or a name; null: 127.0.0.1) at port
 * (105 when 0 or less) and returns a new context, or null with *stat
 * BADHOSTNAME, CANTOPENSOCK, CONNECTFAIL or VMERROR.  timeout: seconds to
 * wait for each piece of a response (0 when negative).  The field names
 * are taken with their lengths capped at 255; empty ones become "alias",
 * "name", "department" and "email", an empty public e-mail field stays
 * empty.  osu nonzero selects the OSU field parser for this context. */
VORL_API PH_context *ph_open(const char *host, int32_t port, int32_t timeout, const char *alias,
                             int32_t aliaslen, const char *name, int32_t namelen, const char *dept,
                             int32_t deptlen, const char *email, int32_t emaillen,
                             const char *pubemail, int32_t pubemaillen, int32_t *stat, int32_t osu);

/* Closes the socket, wipes the cipher state and frees qi (null is
 * ignored); returns SUCCES. */
VORL_API int32_t ph_close(PH_context *qi);

/* Sends "quit\n", reads and discards the response, closes; returns
 * SUCCES, or 0 for a null context. */
VORL_API int32_t ph_quit(PH_context *qi);

/* Writes the command (cmdlen bytes, normally ending with a line feed) and
 * reads and discards its response; returns 0, or NONAME when the command
 * was refused (above), SERVERDOWN when the write failed, NOTINITIALIZED
 * for a null context. */
VORL_API int32_t ph_send_cmd(PH_context *qi, const char *cmd, int32_t cmdlen);

/* Sends "query PATTERN return RETRN\n" ("query PATTERN\n" without a
 * return list) and returns the entry records (or null), their number in
 * *lines.  A response whose first and last codes are below 300 is
 * accepted, and so is one with a 502 (too many matches): it still returns
 * the entries sent before it, and ph_code_last tells that the list is
 * cut.  Any other response gives null with ERRORRESP (ph_code_last 501:
 * no match).  parse: hand each field to the field parser; a field is
 * recognised when its name equals a configured field name, ignoring
 * case. */
VORL_API PH_line_data *ph_query(PH_context *qi, const char *pattern, const char *retrn,
                                int32_t *lines, boolean parse);

/* Learns the mail field and mail domain ("siteinfo", then "fields" with
 * the e-mail field name); returns SUCCES, NOEMAIL (also for a server that
 * refuses siteinfo and knows no e-mail field), or the failure of the
 * exchange. */
VORL_API int32_t ph_siteinfo(PH_context *qi);

/* Logs in as alias, answering the challenge with password; returns
 * SUCCES, LOGINFAIL or VMERROR (also left in vms_status). */
VORL_API int32_t ph_login(PH_context *qi, const char *alias, const char *password);

/* Changes the e-mail address (email not null) and/or the password
 * (new_password not null, encoded with the state of the login) of the
 * entry whose key field ph_alias is alias; returns SUCCES, CHANGEEMFAIL,
 * CHANGEEMFAIL2, CHANGEPWFAIL or CHANGEPWFAIL2. */
VORL_API int32_t ph_change(PH_context *qi, const char *alias, const char *email,
                           const char *new_password);

/* Sends "logout\n" like ph_send_cmd. */
VORL_API int32_t ph_logout(PH_context *qi);

/* Frees a list of line records and every value they hold (null ignored). */
VORL_API void ph_dispose_lines(PH_line_data *l);

/* True when the len bytes of name hold no NUL, carriage return or line
 * feed, so that they may go into a command. */
VORL_API boolean ph_name_is_safe(const char *name, int32_t len);

/* The response reader: reads one whole response from qi's socket (using
 * and refilling ph_buffer) and returns its lines, or null on a time-out,
 * a read error or the end of the stream (ph_status says which). */
VORL_API PH_line_data *ph_read_resp(PH_context *qi);

/* Reduces a response read by ph_read_resp to one record per entry (in
 * place; returns the new head, possibly null, and the count in *lines).
 * mode 2: the value starts after the entry number; mode 3: after the
 * field name. */
VORL_API PH_line_data *ph_extract_fields(PH_context *qi, PH_line_data *l, int32_t mode,
                                         boolean parse, int32_t *lines);

/* --- the cipher --- */

/* Builds state from password and sets both counters to 0; returns SUCCES,
 * or LOGINFAIL (state wiped) when crypt(3) refuses the password. */
VORL_API int32_t ph_cipher_start(PH_cipher *state, const char *password);

/* Passes the len bytes of in through the cipher (advancing the counters)
 * and writes their encoded form with a NUL into response, which holds
 * size bytes (at least PH_ENCODED_SIZE(len)).  Returns the encoded length,
 * or -1 (nothing written) when the state is not started, len exceeds
 * PH_MAX_CHALLENGE or the buffer is too small. */
VORL_API int32_t ph_cipher_encrypt(PH_cipher *state, const unsigned char *in, size_t len,
                                   char *response, size_t size);

/* Decodes from and passes the bytes through the cipher into to (which
 * holds size bytes), NUL-terminated; returns the byte count, or -1. */
VORL_API int32_t ph_cipher_decrypt(PH_cipher *state, unsigned char *to, size_t size,
                                   const char *from);

/* Wipes the tables and counters. */
VORL_API void ph_cipher_wipe(PH_cipher *state);

/* The encoded form of the len bytes of in, with a NUL, into to (size at
 * least PH_ENCODED_SIZE(len)); returns its length, or -1. */
VORL_API int32_t ph_encode(char *to, size_t size, const unsigned char *in, size_t len);

/* The classic interface, over a cipher state of the calling thread.
 * crypt_start returns SUCCES or LOGINFAIL; encrypt passes the NUL-
 * terminated challenge (at most 4096 bytes) and writes the encoded form
 * into response (PH_ENCODED_SIZE(strlen(challenge)) bytes), returning its
 * length or -1; decrypt decodes from and passes it back into to,
 * returning the byte count or -1. */
VORL_API int32_t crypt_start(const char *password);
VORL_API int32_t encrypt(const char *challenge, char *response);
VORL_API int32_t decrypt(char *to, const char *from);

/* The inverse of the encoding: the bytes into to, NUL-terminated; returns
 * the byte count carried in the first character.  to must hold 64 bytes
 * (the count is below 64 plus the NUL); a text that ends before the count
 * is used up yields the bytes it carries, zero-filled. */
VORL_API int32_t decode(char *to, const char *from);

VORL_END_DECLS

#endif
