// smtp_params.h - the server's word reader and the parameter lists of
// MAIL FROM and RCPT TO.
//
// The command procedures read the address and the ESMTP parameters of a
// command line through these calls; the session and the submission
// context stay with the caller, who copies what a parse yields into them
// (the transaction record below is the MAIL command's own state).
//
// Every parse fills a reply only on error and returns -1 then; 0 means
// that the address stood alone, 1 that parameters were read.  Values that
// go into the envelope are refused, never cut, when they exceed their
// 252-character field, and the xtext values (ENVID, ORCPT, AUTH) are
// refused when a decoded byte is not a printable US-ASCII character other
// than the blank.  Text of the line that a reply repeats has its control
// characters blanked and is shortened so that the reply stays whole.
#ifndef VORL_SRC_SMTP_SMTP_PARAMS_H
#define VORL_SRC_SMTP_SMTP_PARAMS_H

#include <stdint.h>

#include <string_view>

#include "vorl/enqueue/context.h"
#include "vorl/util/types.h"

namespace vorl::smtp {

// Backslash modes of parameter_get.
constexpr int32_t kBackslashKept = -1;     // a backslash quotes the next character and stays
constexpr int32_t kBackslashPlain = 0;     // a backslash is an ordinary character
constexpr int32_t kBackslashDropped = 1;   // a backslash quotes the next character and goes

// Reads one word of line from the 1-based *position, which it advances:
// past the closing ">" of an angle-bracketed word, to a terminator that
// ended the word (left for the caller), or to the end of the line.
// Blanks and tabs in front are skipped.  Outside quotes, comments and
// angle brackets a character of terminators ends the word; double quotes,
// parentheses (nesting) and, with count_brackets, angle brackets
// (nesting) hold terminators in the word.  With count_brackets a leading
// "<" and its closing ">" are not part of the word, and the closing ">"
// ends it even when the word is empty ("<>").  A ">" with no "<" open is
// an ordinary character.  A backslash quotes the next character inside
// quotes and comments always, elsewhere by backslash_mode.
//
// True when a word was read: it is not empty, or it was "<>".  When the
// word is longer than a vstring holds, the reading goes on to its end,
// word keeps its first 252 characters and *too_long (when not null) is
// set; it is cleared otherwise.
boolean parameter_get(int32_t *position, vstring *word, std::string_view terminators, int32_t backslash_mode,
                      boolean count_brackets, const bigvstring *line, boolean *too_long = nullptr);

// The MAIL command's state for one transaction.  The first five fields
// are the transaction's; the last two are what the caller copies into
// the submission context: source_auth into mm_source_auth when auth_seen,
// operation_type into mm_operation_type.
struct smtp_mail_transaction {
    int32_t ok_8bit;                 // -1 no BODY, 1 BODY=8BITMIME, 0 BODY=7BIT
    int32_t size_value;              // -1 no SIZE, else the size in blocks
    vstring envelope_id;             // ENVID, xtext-decoded (display form)
    mm_return_types content_return;  // 0 not given, 1 RET=HDRS, 2 RET=FULL
    boolean auth_seen;               // an AUTH parameter was given
    vstring source_auth;             // AUTH, decoded; empty unless the client authenticated
    int32_t operation_type;          // 0 the channel's, 1 submission, 2 relay
};

// What the MAIL parameters are judged against, from the session and the
// configuration.
struct smtp_mail_limits {
    boolean submit_channel;      // the access channel has the submit keyword
    int32_t source_block_limit;  // the access channel's sourceblocklimit
    int32_t global_block_limit;  // the configuration's BLOCK_LIMIT
    int32_t block_size;          // bytes per block; below 1: the BLOCK_SIZE default
    boolean authenticated;       // the client completed AUTH in this session
};

// The default of the BLOCK_SIZE option, and the block size of the loaded
// configuration (that default when none is loaded or its value is below 1).
constexpr int32_t kDefaultBlockSize = 1024;
int32_t engine_block_size();

// Reads the address of MAIL FROM (and its variants) into address and the
// parameters after it from the 1-based *position of line.  First resets
// the transaction record: size_value -1, ok_8bit -1, envelope_id empty,
// content_return 0, auth_seen false, source_auth empty, operation_type 1
// on a submit channel, else 0.  AUTH's decoded value goes into
// source_auth only when the client authenticated; otherwise it stays
// empty, the sender unknown (AUTH=<>).
int32_t parse_mail_from_parameters(int32_t *position, vstring *address, vstring *reply,
                                   smtp_mail_transaction *transaction, const smtp_mail_limits &limits,
                                   const bigvstring *line);

// Reads the address of RCPT TO into address and the parameters after it.
// First sets *delivery_receipt to 20 (FAILURE and DELAY) and empties
// orig_to_address; NOTIFY gives 256 plus the bits of its keywords (4
// FAILURE, 8 SUCCESS, 16 DELAY, 64 NEVER), ORCPT the decoded original
// recipient.  Angle brackets still round the address stay (the caller
// removes them).
int32_t parse_rcpt_to_parameters(int32_t *position, vstring *address, vstring *reply, int32_t *delivery_receipt,
                                 vstring *orig_to_address, const bigvstring *line);

}  // namespace vorl::smtp

#endif
