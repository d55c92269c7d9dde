/*
 * reply.h - reply values, their success test, texts and status codes.
 *
 * Nearly every internal routine reports its outcome as an rp_replyval: a
 * value below 128 (any negative value too) is success, 128 and above is
 * failure.  Callers test a reply only through rp_isgood and rp_isbad or by
 * the same comparison.  The details of a failure stay in the module's reply
 * buffer; the value itself only names the kind of outcome.
 *
 * catvorlmessage appends the English text of a reply value, rpvaluetoerror
 * gives the status code that the public interface returns for it.  Both
 * take any integer and neither fails.
 */
#ifndef VORL_UTIL_REPLY_H
#define VORL_UTIL_REPLY_H

#include "vorl/util/types.h"

/* The reply values in use. */
#define RP_DONE 8
#define RP_OK 9
#define RP_OKDLY 11
#define RP_MOK 32
#define RP_AOK 96
#define RP_HOK 97
#define RP_DEFAULT 112
#define RP_CONCAT 113
#define RP_AGN 136
#define RP_TIME 137
#define RP_NOOP 138
#define RP_EOF 139
#define RP_INCOMPLETE 140
#define RP_NET 144
#define RP_BHST 145
#define RP_DHST 146
#define RP_NIO 148
#define RP_NS 149
#define RP_CONFLICT 152
#define RP_IVQUAL 153
#define RP_IVKEYW 154
#define RP_IVQLOC 155
#define RP_IVVALU 156
#define RP_MAXPARM 157
#define RP_FIO 168
#define RP_FCRT 169
#define RP_FOPN 170
#define RP_LIO 176
#define RP_LOCK 177
#define RP_ABSENT 178
#define RP_NEGATED 179
#define RP_LOCNEG 180
#define RP_HUH 192
#define RP_NCMD 193
#define RP_PARM 194
#define RP_UCMD 195
#define RP_PARSE 197
#define RP_MECH 200
#define RP_NO 201
#define RP_BAD 202
#define RP_PROT 210
#define RP_RPLY 211
#define RP_HOST 216
#define RP_NAUTH 217
#define RP_USER 218
#define RP_SIZE 220
#define RP_LOCAL 221
#define RP_NDEL 224

/* The detailed reply of an engine or module: the reply value, its text and
 * two operating-system status values. */
typedef struct rp_bufstruct {
    rp_replyval rp_val;
    vstring rp_line;
    int32_t os_val1;
    int32_t os_val2;
} rp_bufstruct;

VORL_BEGIN_DECLS

/* True when replyval is below 128 (signed comparison). */
VORL_API boolean rp_isgood(rp_replyval replyval);

/* True when replyval is 128 or more. */
VORL_API boolean rp_isbad(rp_replyval replyval);

/* Appends the text of replyval to str, cut at the string's capacity; a
 * value without a text appends "Unknown VORL error code " and the value
 * in decimal. */
VORL_API void catvorlmessage(vstring *str, rp_replyval replyval);

/* The status code for replyval; a value without one gives VORL__RPUNKNOWN,
 * informational below 128 and an error from 128 up. */
VORL_API int32_t rpvaluetoerror(rp_replyval replyval);

VORL_END_DECLS

#endif
