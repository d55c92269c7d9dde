// boundary.cc - unique MIME boundary markers.
//
// Interface: md_boundary_startup, md_boundary_encode (vorl/md.h).
//
// A marker is the MD4 digest of the caller's initializer, the next value
// of the process-wide boundary counter (three bytes, least significant
// first) and the current date and time, and whatever the caller feeds in
// between, in base64 limited to boundary characters:
// "Boundary_(ID_" + 22 characters + ")", 36 in all.  The counter runs
// from 0 to 9,999,999 and wraps; it is read and advanced under
// md_boundary_mutex.
//
// Diagnostics: none.

#include <algorithm>

#include "md/md_internal.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace {
constexpr int32_t kCounterLimit = 10000000;
constexpr int kMarkerDigits = 22;
}  // namespace

using namespace vorl::md;

extern "C" {

VORL_API void md_boundary_startup(md_type *md, const vstring *initializer) {
    if (md == nullptr) return;
    md_init(md, md4);
    vstring text;
    if (initializer != nullptr) copyvstring(&text, initializer);
    else text.length = 0;
    os_lock_mutex(&md_boundary_mutex);
    int32_t count = md_boundary_count;
    if (count < 0 || count >= kCounterLimit) count = 0;
    md_boundary_count = (count + 1) % kCounterLimit;
    os_unlock_mutex(&md_boundary_mutex);
    for (int k = 0; k < 3; ++k) catchar(&text, char((count >> (8 * k)) & 0xff));
    os_catdatetime(&text);
    md_vstring(md, &text, FALSE);
}

VORL_API void md_boundary_encode(md_type *md, vstring *marker) {
    if (marker == nullptr) return;
    vstring digits;
    md_encode(md, content_encoding_base64, TRUE, &digits);
    int32_t n = std::clamp(digits.length - 2, 0, kMarkerDigits);
    initstrings(marker, "Boundary_(ID_");
    catnchar(marker, digits.body, n);
    catchar(marker, ')');
}

}  // extern "C"
