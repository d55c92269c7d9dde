/*
 * send.h - submitting a whole message in one call.
 *
 * VORL_send (items) reads an item list and submits the message it
 * describes: the sender (checked against the caller's identity), the
 * recipients, header fields and the sources of the content, each a file
 * or a routine of the caller, in a content mode and a transfer encoding.
 * Several body sources make a multipart/mixed message.  The result is one
 * status code; the low bit set means success.
 *
 * The list is an array of item_list_record ending at the first item of
 * code 0; item code VORL_ITEM_LIST goes on with the list at item_address
 * (a list already read there again gives VORL__BADITEMADDR).  An item's
 * value is read by its kind:
 *   string       item_length bytes at item_address, at most 252
 *                (VORL__STRTRUERR beyond); length 0 or below is the empty
 *                string; a null address with a positive length gives
 *                VORL__BADITEMADDR.  Long strings (VORL_HDR_LINE,
 *                VORL_FIRST_LINE) take up to 8190 bytes.  CR and LF in a
 *                single-line header value become blanks.
 *   integer      item_address points at a 32-bit integer, item_length 4
 *                (else VORL__BADITEMSIZE); null gives VORL__BADITEMADDR.
 *   routine      item_address is the routine; null gives
 *                VORL__BADITEMADDR.
 *   source       a file name (1 to 252 bytes) or a routine; null gives
 *                VORL__BADITEMADDR, a zero length VORL__BADITEMSIZE.
 *   switch       the value is not read.
 *
 * Result texts (VORL_RETURN_RESULTS): each recipient item's own buffer at
 * item_address receives the engine's reply, or "address is okay: " and
 * the address, NUL-terminated; item_length becomes its length, negative
 * for a refused address.  That buffer must hold 252 bytes whatever the
 * item's length.  The header-recipient buffer (VORL_HEADER_ADDRESSES) is
 * written only within its item_length, which becomes the bytes used.
 *
 * Files the caller names are opened as the caller's real user, never
 * with the product's rights.  A file that cannot be opened or read ends
 * the call with VORL__ERRPROCINP and nothing is queued; any failure of a
 * source abandons the message.
 *
 * A user other than the caller (VORL_USER) needs world privilege, or with
 * VORL_CHECK_WORLD membership of the group vorl_world (or vorl_world_
 * followed by the user's name): else VORL__INSUFPRIV.
 *
 * Content routines: status routine(char *buffer, int32_t *length), where
 * *length holds the capacity on entry (8190 for text lines, 65,535 for
 * records) and the length stored on return (cut to the capacity, a
 * negative one taken as 0); a status with the low bit clear ends the
 * source, VORL__EOF at its end.  A prompt routine gets a prompt of at
 * most 252 characters and a 253-byte result buffer, and returns nonzero
 * when it answered; the answer is read up to its NUL within the buffer.
 */
#ifndef VORL_API_SEND_H
#define VORL_API_SEND_H

#include <stdint.h>

#include "vorl/api/return.h"
#include "vorl/base.h"

/* One item of the list: code, value address (pointer-sized), unused word,
 * length (results come back in it). */
typedef api_item_list item_list_record;

typedef int32_t (*vorl_send_content_routine)(char *buffer, int32_t *length);
typedef int32_t (*vorl_send_prompt_routine)(const char *prompt, char *result);

enum vorl_send_item_codes {
    VORL_ENV_FROM = 1,
    VORL_USER = 2,
    VORL_SUBADDRESS = 3,
    VORL_TO = 4,
    VORL_CC = 5,
    VORL_BCC = 6,
    VORL_FAX_START = 7,
    VORL_FAX_CC_START = 8,
    VORL_FAX_AFTER = 9,
    VORL_FAX_AT = 10,
    VORL_FAX_AUTH = 11,
    VORL_FAX_FN = 12,
    VORL_FAX_FSI = 13,
    VORL_FAX_O = 14,
    VORL_FAX_OU = 15,
    VORL_FAX_SETUP = 16,
    VORL_FAX_SFN = 17,
    VORL_FAX_STN = 18,
    VORL_FAX_TN = 19,
    VORL_FAX_TTI = 20,
    VORL_PRT_START = 21,
    VORL_PRT_AT = 22,
    VORL_PRT_AT2 = 23,
    VORL_PRT_O = 24,
    VORL_PRT_OU1 = 25,
    VORL_PRT_OU9 = 33,
    VORL_PRT_TN = 34,
    VORL_HDR_FROM = 35,
    VORL_HDR_RESENT_FROM = 36,
    VORL_HDR_REPLY_TO = 37,
    VORL_HDR_RESENT_REPLY_TO = 38,
    VORL_HDR_COMMENTS = 39,
    VORL_HDR_ERRORS_TO = 40,
    VORL_HDR_WARNINGS_TO = 41,
    VORL_HDR_KEYWORDS = 42,
    VORL_HDR_REFERENCES = 43,
    VORL_HDR_PRIORITY = 44,
    VORL_HDR_SENSITIVITY = 45,
    VORL_HDR_IMPORTANCE = 46,
    VORL_HDR_FRUIT_OF_THE_DAY = 47,
    VORL_HDR_ORGANIZATION = 48,
    VORL_HDR_X_ORGANIZATION = 49,
    VORL_HDR_X_PS_QUALIFIERS = 50,
    VORL_HDR_DELIVERY_RECEIPT_TO = 51,
    VORL_HDR_READ_RECEIPT_TO = 52,
    VORL_HDR_SUBJECT = 53,
    VORL_HDR_LINE = 54,
    VORL_HEADER_ROUTINE = 55,
    VORL_BODY_ROUTINE = 56,
    VORL_HEADER_FILE = 57,
    VORL_BODY_FILE = 58,
    VORL_MODE_DEFAULT = 63,
    VORL_MODE_TEXT = 64,
    VORL_MODE_RECORD = 65,
    VORL_MODE_RECORD_CR = 66,
    VORL_MODE_BLOCK = 67,
    VORL_ENCODING_DEFAULT = 68,
    VORL_ENCODING_NONE = 69,
    VORL_ENCODING_8BIT = 70,
    VORL_ENCODING_7BIT = 71,
    VORL_ENCODING_QP = 72,
    VORL_ENCODING_BASE32 = 73,
    VORL_ENCODING_OLD_BASE64 = 74,
    VORL_ENCODING_BASE64 = 75,
    VORL_ENCODING_HEX = 76,
    VORL_ENCODING_UUENCODE = 77,
    VORL_ENCODING_BASE85 = 78,
    VORL_ENCODING_BINARY = 79,
    VORL_BAD_ADDR_IGNORE = 80,
    VORL_BAD_ADDR_NEVER = 81,
    VORL_BAD_ADDR_INQUIRE = 82,
    VORL_ENABLE_PRIVS_ROUTINE = 83,
    VORL_DISABLE_PRIVS_ROUTINE = 84,
    VORL_PROMPT_ROUTINE = 85,
    VORL_FAX_DOMAIN = 86,
    VORL_PRT_DOMAIN = 87,
    VORL_MODE_RECORD_LF = 88,
    VORL_MODE_RECORD_CRLF = 89,
    VORL_MAX_BLOCKS = 90,
    VORL_MAX_LINES = 91,
    VORL_EXPAND_LIMIT = 92,
    VORL_CONTENT_TYPE = 93,
    VORL_LOGGING = 94,
    VORL_CHANNEL_PROGRAM = 95,
    VORL_NOT_CHANNEL_PROGRAM = 96,
    VORL_ITEM_LIST = 97,
    VORL_SOURCE_CHANNEL = 98,
    VORL_MAX_BYTES = 99,
    VORL_NO_PRIVS_ROUTINES = 100,
    VORL_FAX_BCC_START = 101,
    VORL_PRT_CC_START = 102,
    VORL_PRT_BCC_START = 103,
    VORL_RETURN_RESULTS = 104,
    VORL_NO_RETURN_RESULTS = 105,
    VORL_ENCODING_COMPRESSED_BASE64 = 106,
    VORL_ENCODING_COMPRESSED_UUENCODE = 107,
    VORL_ENCODING_PATHWORKS = 108,
    VORL_ENCODING_BINHEX = 109,
    VORL_ENCODING_BTOA = 110,
    VORL_ENCODING_COMPRESSED_BINARY = 111,
    VORL_CHECK_WORLD = 112,
    VORL_NO_CHECK_WORLD = 113,
    VORL_MESSAGE_ROUTINE = 114,
    VORL_MESSAGE_FILE = 115,
    VORL_HEADER_ADDRESSES = 116,
    VORL_NO_HEADER_ADDRESSES = 117,
    VORL_RESENT_ADDRESSES = 118,
    VORL_NO_RESENT_ADDRESSES = 119,
    VORL_ATTACHMENT_NAME = 120,
    VORL_NO_ATTACHMENT_NAME = 121,
    VORL_AUTO_REPORT = 122,
    VORL_PRT_NOTE = 123,
    VORL_TO_HEADER_ONLY = 124,
    VORL_CC_HEADER_ONLY = 125,
    VORL_BCC_HEADER_ONLY = 126,
    VORL_TO_ENVELOPE_ONLY = 127,
    VORL_CC_ENVELOPE_ONLY = 128,
    VORL_BCC_ENVELOPE_ONLY = 129,
    VORL_FIRST_LINE = 130,
    VORL_NO_FIRST_LINE = 131,
    VORL_DEBUG = 132,
    VORL_DISPOSITION = 133,
    VORL_NO_DISPOSITION = 134,
    VORL_DOT_MODE = 135,
    VORL_NOTIFY = 136,
    VORL_USER_HEADERS = 137,
    VORL_NO_USER_HEADERS = 138
};

VORL_BEGIN_DECLS

VORL_API int32_t VORL_send(item_list_record *items);

VORL_END_DECLS

#endif
