// returns_internal.h - the format lines of a returned message: the chain
// of detail lines the last notification entry of a return carries, built
// from the detail text and the address-format files the environment
// names.
//
// The chain holds, in order: the detail text (tag 2 in the node's index)
// when it is not empty; then per format file read each of its lines (tag
// 3) followed by one empty tag-3 line.
#ifndef VORL_ENQUEUE_RETURNS_INTERNAL_H
#define VORL_ENQUEUE_RETURNS_INTERNAL_H

#include <cstdint>
#include <cstdio>

#include "vorl/enqueue/context.h"
#include "vorl/enqueue/returns.h"
#include "vorl/util/types.h"

namespace vorl::enqueue {

// The most lines taken from one format file, and the longest line (the
// rest of a longer line is dropped).
inline constexpr int32_t kFormatFileLines = 1000;
inline constexpr int32_t kFormatLineLength = BIGVSTRING_CAPACITY - 1;

// Tags of the chain's lines.
inline constexpr intptr_t kFormatDetailTag = 2;
inline constexpr intptr_t kFormatLineTag = 3;

// The chain being built; the builder owns it until handed over.
struct format_chain {
    bigvstringl *first = nullptr;
    bigvstringl *last = nullptr;
};

// Appends one line with its tag; false when no memory could be had.
bool append_format_line(format_chain *chain, const char *text, int32_t length, intptr_t tag);

// Appends every line of the stream (at most kFormatFileLines, each cut at
// kFormatLineLength) as a tag-3 line, then the empty tag-3 line.
void append_format_file(format_chain *chain, FILE *stream);

// add_format_info: the file VORL_<name>_ADDRESS_FORMAT names, where the
// environment is trusted, opened without following a symbolic link and
// read only when it is a regular file; true when it was read.
bool add_format_info(format_chain *chain, const vstring *name);

// The whole chain for the detail text and the comma-separated format
// names (the first the default).
void build_format_chain(format_chain *chain, const vstring *format_names, const vstring *detail);

// Step 4 of a return: one notification entry on the context per final
// address, walking the original addresses, the reasons (null: none) and
// the kinds beside them; the last entry takes the chain, which is then
// empty.  RP_OK, or the first failure of mmc_wnadr (138 is none), which
// ends the walk.
rp_replyval record_return_entries(mm_context *context, vstring *envelope_from, const vstringl *orig,
                                  const vstringl *bad, const vstringl *reasons, const mm_action_list *kinds,
                                  format_chain *chain);

// Frees a kind list node by node (each from malloc); the head is left
// null.
void dispose_action_list(mm_action_list **head);

// Frees the chain and empties it.
void dispose_format_chain(format_chain *chain);

}  // namespace vorl::enqueue

#endif
