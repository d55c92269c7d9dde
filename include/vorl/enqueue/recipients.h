/*
 * recipients.h - the state of one recipient's intake and the recipient
 * error codes.
 *
 * wadr_state is the call state of one recipient submission: it lives for
 * that call and is shared by the whole expansion beneath it (routing,
 * alias levels, checks and filing).  wadr_parse_state belongs to one
 * level of that expansion.  error_types lists the failures a recipient
 * can meet; convert_error turns one into its text, reply value and
 * delivery status.
 */
#ifndef VORL_ENQUEUE_RECIPIENTS_H
#define VORL_ENQUEUE_RECIPIENTS_H

#include "vorl/base.h"
#include "vorl/config/pool.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

struct mm_context;
struct mm_channel;

/* The recipient failures, numbered from 0 in this order. */
typedef enum error_types {
    no_errors_yet = 0,
    syntax_error,
    unknown_host,
    unknown_user,
    unknown_alias,
    access_failure,
    alias_locked,
    alias_auth,
    alias_fileerror,
    alias_fileexist,
    alias_temp,
    send_remote_error,
    send_unknown_error,
    block_over,
    line_over,
    list_block_over,
    list_line_over,
    sieve_access,
    sieve_syntax,
    disabled_user,
    over_quota,
    temporary_failure,
    permanent_failure,
    syntax_8bit,
    local_illegal,
    receipt_it,
    multiple_addrs,
    forced_reprocess,
    ambiguous_user,
    dir_temp
} error_types;

#define MM_ERROR_TYPES_COUNT 30

/* The call state of one recipient submission. */
typedef struct wadr_state {
    struct mm_context *context;
    vstring adr;                  /* the address as the caller gave it */
    boolean special_found;        /* a special entry matched */
    boolean good_found;           /* an address was accepted or deferred as good */
    boolean logging_needed;       /* some destination channel logs */
    int32_t dir_lookup_level;     /* inline directory lookups made so far */
    int32_t alias_level;          /* depth of the expansion (1: the recipient) */
    int32_t do_bcc;               /* 1 keep Bcc values, 2 mark records full-Bcc */
    rp_replyval error_value;      /* reply of the last failure */
    vstring orig_address;         /* address of the first routing result */
    vstring error_string;         /* error text given by a lookup or a mapping */
    vstring error_blank;          /* kept empty */
    vstring error_status_comment; /* text of the last failure */
    error_types error_type;       /* code of the last failure, 0 none */
    struct mm_channel *orig_channel; /* channel of the first routing result */
    mm_status_value returned_status_value; /* status handed in by a rewrite or mapping */
    mm_status_value error_status_value;    /* status of the last failure */
    int64_t lookups;              /* lookups made for this recipient (its work budget) */
} wadr_state;

/* The parse state of one level of the expansion. */
typedef struct wadr_parse_state {
    shortalfa initial_orig_adr_type; /* blank padded */
    vstring initial_original_address;
    vstring initial_address;
    vstring initial_envelope_from;
    boolean via_alias;
    struct mm_channel *auth_channel; /* the channel vouching for the text */
    int32_t auth_level;
} wadr_parse_state;

VORL_BEGIN_DECLS

/* The text, reply value and status of a recipient failure: text and
 * *reply are set, and state->error_status_value; the two codes that pass
 * on a foreign failure read state->error_string and
 * state->returned_status_value. */
VORL_API void convert_error(error_types code, vstring *text, rp_replyval *reply, wadr_state *state);

VORL_END_DECLS

#endif
