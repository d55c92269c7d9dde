/*
 * status.h - the status codes of the public interface and their texts.
 *
 * Every public call returns a 32-bit condition value of one facility:
 *
 *   bits 0-2    severity (0 warning, 1 success, 2 error, 3 informational,
 *               4 fatal)
 *   bits 3-15   message number, 4096 + the code's index (bit 15 always set)
 *   bits 16-27  facility 0x0A9C
 *   bits 28-31  zero
 *
 * so a code is 0x0A9C8000 + 8 x index + severity.  A code is a success
 * exactly when its low bit is set (S and I); W, E and F are failures, and
 * callers test a result that way and no other.  The constants VORL__AOK ...
 * VORL__NOCHANGE are generated from the table in status_codes.def.
 *
 * VORLerrorToText gives the stored text of a code ("VORL__OK, successful,
 * normal completion"), "Unknown error message" for any value that is not
 * exactly a listed code.  VORL_error_to_rp_replyval turns a code back into
 * the reply value of the engines, where it has one.  Neither fails.
 */
#ifndef VORL_STATUS_H
#define VORL_STATUS_H

#include "vorl/base.h"

/* Severity field values, by the letters of the table. */
#define VORL_SEVERITY_W 0
#define VORL_SEVERITY_S 1
#define VORL_SEVERITY_E 2
#define VORL_SEVERITY_I 3
#define VORL_SEVERITY_F 4

/* Facility 0x0A9C with bit 15 of the message number set. */
#define VORL_STATUS_BASE 0x0A9C8000

/* The code of table index idx with severity letter sev (W, S, E, I or F). */
#define VORL_STATUS_CODE(idx, sev) (VORL_STATUS_BASE + 8 * (idx) + VORL_SEVERITY_##sev)

/* True when code reports success (severity S or I). */
#define VORL_STATUS_IS_SUCCESS(code) ((((uint32_t)(code)) & 1u) != 0)

enum {
#define VORL_STATUS(idx, name, sev, text) VORL__##name = VORL_STATUS_CODE(idx, sev),
#include "vorl/status_codes.def"
};

VORL_BEGIN_DECLS

/* The stored text of code (all 32 bits must match a listed code), else
 * "Unknown error message".  Never null; owned by the library. */
VORL_API const char *VORLerrorToText(int32_t code);

/* The reply value for the status code VORL_error.  Sets *defined (when
 * defined is not null) to 1, or to 0 and returns 0 when the code has no
 * reply value. */
VORL_API int32_t VORL_error_to_rp_replyval(int32_t VORL_error, int *defined);

VORL_END_DECLS

#endif
