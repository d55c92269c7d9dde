// host_identifiers.cc - the identifiers a channel demands of whoever
// submits to it.
//
// The channel's required identifier list (ids[required_list]) holds four
// 32-character names, blank (or NUL) where none is set.  An identifier
// that the submission context declared (mm_id_hash, entry n) passes when
// the context holds it (mm_id_set[n - 1]) and is never checked against
// the system; any other must name a group that lists the calling user
// (os_user_info above 0), and failing that sets the context's
// mm_access_failure, so that the caller can tell a system refusal from an
// unknown host.
//
// Interface: identifiers_held (host_internal.h).
// Diagnostics (debug level 2 and up):
//   Rejected because of identifier "ID"
#include <string.h>

#include "address/host_internal.h"
#include "vorl/os/system.h"
#include "vorl/util/debug.h"
#include "vorl/util/symtab.h"

namespace vorl::address {
namespace {

constexpr int kNameWidth = static_cast<int>(sizeof(ch_chancode));

// The characters of a blank- or NUL-padded 32-character name.
int name_length(const ch_chancode name) {
    int n = 0;
    while (n < kNameWidth && name[n] != ' ' && name[n] != '\0') ++n;
    return n;
}

vstring name_text(const ch_chancode name) {
    vstring v;
    v.length = name_length(name);
    memcpy(v.body, name, static_cast<size_t>(v.length));
    v.body[v.length] = '\0';
    return v;
}

// Whether one identifier lets the submission through.
bool identifier_held(mm_context *context, const ch_chancode id, int32_t level) {
    const vstring name = name_text(id);
    bool held = false;
    bool tested = false;
    if (context != nullptr) {
        int32_t entry = 1;
        if (sy_find(&name, context->mm_id_hash, MM_ID_HASH_SIZE, sy_oldsym, &entry, MM_ID_HASH_SIZE) ==
                sy_success &&
            entry >= 1 && entry < MM_ID_HASH_SIZE) {
            held = context->mm_id_set[entry - 1] != FALSE;
            tested = true;
        }
    }
    if (!tested) {
        vstring me;
        me.length = 0;
        me.body[0] = '\0';
        held = os_user_info(&name, &me) > 0;
        if (!held && context != nullptr) context->mm_access_failure = TRUE;
    }
    if (!held && level >= 2) debug_write_line("  Rejected because of identifier \"%.*s\"\n", name.length, name.body);
    return held;
}

}  // namespace

bool identifiers_held(mm_context *context, const mm_channel *channel, int32_t level) {
    bool allowed = true;
    for (const ch_chancode &id : channel->ids[required_list])
        if (name_length(id) > 0 && !identifier_held(context, id, level)) allowed = false;
    return allowed;
}

}  // namespace vorl::address
