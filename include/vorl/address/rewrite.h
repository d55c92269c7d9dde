/*
 * rewrite.h - applying the configuration's rewrite rules to one domain.
 *
 * rewrite_domain finds the rules that apply to one domain (or to one of
 * the pseudo-domains that routing uses as keys) and expands the first
 * template whose tests all pass into a new mailbox, host, route, channel
 * system, error message and rewrite tag.  The rules are those of the
 * master record (domain_hash, domain_template), read at start-up.
 *
 * The caller's state that the engine reads and updates travels in a
 * rewrite_state record.  The submission-context values the templates read
 * (channels, expected sizes, right default, transport information) are
 * given in it directly; has_context false stands for "no context".
 */
#ifndef VORL_ADDRESS_REWRITE_H
#define VORL_ADDRESS_REWRITE_H

#include "vorl/base.h"
#include "vorl/util/types.h"

/* How the host part enters the wildcard key. */
typedef enum wildactions {
    nowild = 0,          /* no wildcard phase */
    hostwild = 1,        /* the wildcard form of inputhost */
    hostwilddomain = 2,  /* that form followed by inputdomain */
    hostliteral = 3,     /* inputdomain with the dropped octets as "*" */
    hostwildliteral = 4  /* the wildcard host form, then the literal form */
} wildactions;

/* Where the host of the address was found. */
typedef enum host_locations {
    from_source_route = 0,
    from_right_side = 1,
    from_percent_hack = 2,
    from_bang_path = 3
} host_locations;

/* Channel-pattern states and checks. */
typedef enum channelmatchstatustype {
    notchecked = 0,
    succeeded = 1,
    failpending = 2,
    failed = 3
} channelmatchstatustype;

typedef enum channelchecktype { checkformatch = 0, checkfornomatch = 1 } channelchecktype;

/* The number of mailbox flags $J and $K can set and clear. */
#define REWRITE_FLAG_COUNT 256

typedef struct rewrite_state {
    /* the submission context's values (read only when has_context) */
    boolean has_context;
    const char *source_channel;      /* mm_source_rules_channel */
    const char *destination_channel; /* mm_destination_rules_channel */
    const char *destination_list;    /* mm_destination_list_name */
    int32_t expected_blocks;         /* mm_expectedblocks */
    int32_t expected_lines;          /* mm_expectedlines */
    const vstring *right_default;    /* null: none */
    const char *transport_info;      /* null: none; fields split by "|" */
    int32_t user_error;              /* mm_rewrite_user_error, out */
    /* the caller's own state */
    boolean envelope;               /* an envelope (not a header) address */
    boolean backward;               /* header addresses rewritten in reverse */
    host_locations location;
    unsigned char flags[REWRITE_FLAG_COUNT]; /* mailbox flag set, in and out */
    boolean add_route;              /* out: the template spelled a source route */
    int32_t debug;                  /* 2 and up trace on the debug stream */
    vstring tag;                    /* current rewrite tag, in and out */
    int32_t *random_seed;           /* null: the process-wide sequence */
    /* set once the domain database was found missing while rewriting this
     * address: its further domains do not look for it again */
    boolean domain_database_missing;
} rewrite_state;

VORL_BEGIN_DECLS

/* Transition table of the channel patterns: [check][matched][old status]. */
VORL_API extern const channelmatchstatustype mm_checktransitions[2][2][4];

/* True when a rule applied to inputdomain; mbox, host, route,
 * channel_system, error_message, rescan, mbox_changed and the state's
 * flags and tag are then set from it.  False (outputs untouched) when no
 * rule applies, including every inputdomain over 251 characters. */
VORL_API boolean rewrite_domain(vstring *mbox, vstring *host, vstring *route, vstring *channel_system,
                                vstring *error_message, const vstring *inputhost,
                                const vstring *inputdomain, const vstring *inputliteral,
                                boolean *rescan, boolean *mbox_changed, wildactions wildaction,
                                rewrite_state *state);

VORL_END_DECLS

#endif
