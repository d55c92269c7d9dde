/*
 * descriptor.h - the string descriptor of the interface's underscore name
 * form, and the interface's text calls that need no other subsystem.
 *
 * An api_descriptor names a caller's string: dsc_a_pointer is its text and
 * the low 16 bits of dsc_w_length its length (0 to 65535; the upper bits
 * are not read).  A descriptor without a pointer is invalid
 * (VORL__INVSTRDES); one of length 0 is an empty string.  On output the
 * length is the size of the caller's buffer, and the number of characters
 * delivered comes back in a separate os_uword.  No terminator is written.
 *
 * The camel-case form passes an input string as a pointer and an int
 * length (0 or less: empty) and an output string as a buffer and the
 * address of an int holding its capacity without the terminating NUL
 * (negative: 0) on entry and the length delivered on return; a NUL is
 * written behind the text, so the buffer holds capacity + 1 bytes.  An
 * output cut to the caller's size is still delivered, with VORL__STRTRU.
 *
 * VORL_get_error_text / VORLgetErrorText: the text of the detailed reply
 * the submission context *nq_context holds after its last failing step
 * (the enqueue engine's module-wide reply when *nq_context is null), at
 * most 252 characters.  VORL__OK, VORL__STRTRU when cut, VORL__INVSTRDES
 * for a descriptor without a pointer (underscore form) or a missing buffer
 * or length address (both forms).
 *
 * VORLsetChannelName: stores name, as given and padded with blanks to 32
 * characters, as the channel the program runs as from now on, in place of
 * the one the environment names.  VORL__STRTRUERR (nothing stored) for a
 * name longer than 32 characters, else VORL__OK.
 */
#ifndef VORL_API_DESCRIPTOR_H
#define VORL_API_DESCRIPTOR_H

#include <stdint.h>

#include "vorl/base.h"

struct mm_context;

/* A 16-bit unsigned string length of the underscore form. */
typedef uint16_t os_uword;

typedef struct api_descriptor {
    char *dsc_a_pointer;
    uint32_t dsc_w_length; /* only the low 16 bits are the length */
} api_descriptor;

VORL_BEGIN_DECLS

VORL_API int32_t VORL_get_error_text(struct mm_context **nq_context, api_descriptor *text, os_uword *length);
VORL_API int32_t VORLgetErrorText(struct mm_context **nq_context, char *text, int *length);

VORL_API int32_t VORLsetChannelName(const char *name, int length);

VORL_END_DECLS

#endif
