/*
 * user.h - store accounts as the address rewriter and the enqueue engine
 * see them.
 *
 * DROVENEX_user_exists (local part, length) checks whether the local part
 * (optionally followed by "%" and a user domain) names a store account
 * that may receive mail: 0 it may (or a forwarding entry takes it), 68 no
 * such account (and for "default"), 148 it is flagged so that it cannot
 * receive, 150 it is over quota (when the store refuses over-quota users),
 * 6 for a null or empty input, or the failure of opening the account.
 *
 * The rewrite routines are called from rewrite rules and mapping
 * templates with (input, in/out input length, output of 252 characters,
 * in/out output length): nonzero when the output holds the answer ("$?"
 * and an error text makes the rule fail with it; an input length set to
 * -4,005,000 asks for the temporary failure 4.5.0), 0 when they do not
 * apply.  The plain forms refuse over-quota accounts as REJECT_OVER_QUOTA
 * says, the _roq forms always, the _l forms turn unknown accounts into
 * addresses of the local host.
 */
#ifndef VORL_MAILCRIB_USER_H
#define VORL_MAILCRIB_USER_H

#include "vorl/base.h"

/* Answers of DROVENEX_user_exists. */
#define MAILCRIB_USER_OK 0
#define MAILCRIB_USER_DISABLED 148
#define MAILCRIB_USER_OVER_QUOTA 150
#define MAILCRIB_USER_DEFAULT 68

VORL_BEGIN_DECLS

VORL_API int32_t DROVENEX_user_exists(const char *user, int32_t length);

VORL_API int32_t MAILCRIB_rewrite(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen);
VORL_API int32_t MAILCRIB_rewrite_roq(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen);
VORL_API int32_t MAILCRIB_rewrite_l(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen);
VORL_API int32_t DROVENEX_rewrite(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen);
VORL_API int32_t DROVENEX_rewrite_roq(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen);
VORL_API int32_t DROVENEX_rewrite_l(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen);

/* Runs a test of the site's routines (test_type 0 message-file mapping,
 * 1 profile mapping, 2 compute_connect, 3 compute_block_days, 4 a listed
 * file scan) and writes its lines through out_proc (ctx, text, length, 1,
 * 0), which answers 0 to go on. */
typedef int32_t (*MAILCRIB_test_out_proc_t)(void *ctx, const char *text, int32_t length, int32_t newline,
                                            int32_t flags);
VORL_API int32_t MAILCRIB_test_mappings(int32_t test_type, const char *image, int32_t image_len, const int32_t *vals,
                                        int32_t *err, void *ctx, MAILCRIB_test_out_proc_t out_proc);

VORL_END_DECLS

#endif
