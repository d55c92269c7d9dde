// mm_boundary.cc - the boundary marker that closes every section of the
// message files one submission writes.
//
// Interface (enqueue/wtend_internal.h): make_boundary_marker.
//
// The marker is "Boundary_(ID_" and 22 characters of a digest.  The digest
// is seeded with "MM_WTEND_BOUNDARY", the local host's official name and
// the message's and header's byte counts in base 2, and then takes the
// submission's unique string and 16 strong random bytes, which a sender
// cannot know, so that no line of a body can be made to equal the
// boundary line; the whole header being read is folded in after the seed.
//
// Diagnostics: "  Generating boundary marker\n" and "  Boundary marker
// %.*s generated\n" at debug levels above 2.
#include <cstdint>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/header/writer.h"
#include "vorl/md.h"
#include "vorl/util/random.h"

namespace vorl::enqueue {

namespace {

void cat_binary(vstring *text, int32_t number) {
    char digits[33];
    int at = 32;
    digits[at] = '\0';
    uint32_t v = static_cast<uint32_t>(number);
    do {
        digits[--at] = static_cast<char>('0' + (v & 1));
        v >>= 1;
    } while (v != 0);
    catvstrings(text, digits + at);
}

}  // namespace

void make_boundary_marker(wtend_state *state) {
    mm_context *c = state->context;
    mm_debug(c, 2, "  Generating boundary marker\n");
    vstring seed;
    initstrings(&seed, "MM_WTEND_BOUNDARY");
    if (mm_local_channel != nullptr) catvstring(&seed, &mm_local_channel->official_hostname);
    cat_binary(&seed, c->mm_message_size.bytes);
    cat_binary(&seed, c->mm_header_size.bytes);
    md_type md;
    md_boundary_startup(&md, &seed);
    vstring secret;
    copyvstring(&secret, &c->mm_session_unique_id);
    vstring random;
    strongrandom(&random, 16);
    catvstring(&secret, &random);
    for (int32_t i = 0; i < secret.length; ++i) md_char(&md, static_cast<unsigned char>(secret.body[i]));
    (void)he_header_to_md(c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0], &md);
    md_boundary_encode(&md, &state->boundary_marker_raw);
    mm_debug(c, 2, "  Boundary marker %.*s generated\n", state->boundary_marker_raw.length,
             state->boundary_marker_raw.body);
}

}  // namespace vorl::enqueue
