/*
 * ident.h - reading a reply of a client host's identification service.
 *
 * rfc1413_parse takes one reply line ("port , port : USERID : system :
 * user") and, when it names a user, copies the user (blanks around it
 * removed, inner runs made one blank; not NUL-terminated) into out and
 * stores its length.  Otherwise out and its length are left alone, so the
 * caller sets the length to 0 first.  A line feed at the end of the line,
 * and a carriage return before it, are removed from the caller's text.
 *
 * The user is only information for the Received line.  A user that could
 * pass for an address or a routing text (holding "@", "[", "]", a blank
 * or a control byte) counts as none.
 *
 * Diagnostics: none.
 */
#ifndef VORL_SMTP_IDENT_H
#define VORL_SMTP_IDENT_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* The reply type that carries a user. */
VORL_API extern const shortvstring smtp_userid_string;

/* out has room for 252 characters. */
VORL_API void rfc1413_parse(vstring *reply, char *out, int32_t *out_length);

VORL_END_DECLS

#endif
